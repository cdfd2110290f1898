// Loads the PostgreSQL line's module on the first postgresql:// URL of a run,
// so that no other run loads libpqxx, libpq and what they bring.
#include <string>

#include "common/loaded_module.h"
#include "line/line.h"
#include "line/line_backends.h"

namespace tarnwick::line {
namespace {

const PostgresqlModule& postgresql_module() {
  const Result<const PostgresqlModule*, std::string> loaded =
      load_module_table<PostgresqlModule>(postgresql_module_file, postgresql_module_entry, TARNWICK_VERSION);
  if (!loaded) throw LineError("cannot use the PostgreSQL line: " + loaded.error());
  return *loaded.value();
}

}  // namespace

LineUrl parse_postgresql_url(std::string_view text) { return postgresql_module().parse_url(text); }

std::unique_ptr<Line> open_postgresql_line(const LineUrl& url) { return postgresql_module().open(url); }

}  // namespace tarnwick::line
