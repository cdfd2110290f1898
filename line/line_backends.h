#pragma once
// One maker per engine, each in its own file.
#include <memory>
#include <string_view>

#include "line/line.h"

namespace tarnwick::line {

std::unique_ptr<Line> open_sqlite_line(const LineUrl& url, Opening opening);

// PostgreSQL's client (libpqxx over libpq) is a module of its own
// (line_postgresql.cpp), loaded by these two on the first postgresql:// URL
// of a run. Both throw LineError, saying why when the module cannot be
// loaded.
LineUrl parse_postgresql_url(std::string_view text);
std::unique_ptr<Line> open_postgresql_line(const LineUrl& url);

// What the module hands out. `version` is the tarnwick version it was built
// for: the classes cross between the two as they are, so only a module of the
// program's own version is used.
struct PostgresqlModule {
  const char* version;
  LineUrl (*parse_url)(std::string_view text);
  std::unique_ptr<Line> (*open)(const LineUrl& url);
};

inline constexpr const char* postgresql_module_file = "tarnwick-line-postgresql.so";
inline constexpr const char* postgresql_module_entry = "tarnwick_line_postgresql_module";

}  // namespace tarnwick::line

// The module's one exported function.
extern "C" [[gnu::visibility("default")]] const tarnwick::line::PostgresqlModule* tarnwick_line_postgresql_module();
