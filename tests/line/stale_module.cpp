// A module of another tarnwick version under both modules' names: its tables
// say so, and nothing of it may be called.
#include "app/cli/station/station_page_module.h"
#include "line/line_backends.h"

const tarnwick::line::PostgresqlModule* tarnwick_line_postgresql_module() {
  static const tarnwick::line::PostgresqlModule module{"0.0.0", nullptr, nullptr};
  return &module;
}

const tarnwick::cli::PageModule* tarnwick_station_page_module() {
  static const tarnwick::cli::PageModule module{"0.0.0", nullptr};
  return &module;
}
