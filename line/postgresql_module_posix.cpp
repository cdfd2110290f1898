// Loads the PostgreSQL line's module on the first postgresql:// URL of a run,
// so that no other run loads libpqxx, libpq and what they bring.
#include <string>

#include "common/loaded_module.h"
#include "line/line.h"
#include "line/line_backends.h"

namespace tarnwick::line {
namespace {

ModuleTable<PostgresqlModule> postgresql_module() {
  Result<ModuleTable<PostgresqlModule>, std::string> loaded =
      load_module_table<PostgresqlModule>(postgresql_module_file, postgresql_module_entry);
  if (!loaded) throw LineError("cannot use the PostgreSQL line: " + loaded.error());
  if (std::string(loaded.value().table->version) != TARNWICK_VERSION) {
    throw LineError(std::string("cannot use the PostgreSQL line: its module ") + postgresql_module_file +
                    " is of tarnwick " + loaded.value().table->version + ", this program of " + TARNWICK_VERSION);
  }
  return std::move(loaded).value();
}

// The module's line, with the module held until the line is gone: its code
// runs in the line's destructor.
class ModuleLine final : public Line {
 public:
  ModuleLine(std::shared_ptr<const LoadedModule> module, std::unique_ptr<Line> line)
      : module_(std::move(module)), line_(std::move(line)) {}

  int init() override { return line_->init(); }
  void check_schema() override { line_->check_schema(); }
  void make_counter_pool(const std::string& name, std::uint64_t start, std::uint64_t step) override {
    line_->make_counter_pool(name, start, step);
  }
  void import_serials(const std::string& name, const std::vector<std::uint64_t>& values) override {
    line_->import_serials(name, values);
  }
  std::optional<Pool> pool(const std::string& name) override { return line_->pool(name); }
  std::vector<std::uint64_t> reserve(const std::string& pool, const std::string& station, const std::string& slot,
                                     int count, std::uint64_t highest) override {
    return line_->reserve(pool, station, slot, count, highest);
  }
  Finished finish(const BoardRecord& record) override { return line_->finish(record); }
  int void_reserved(const std::string& station, const std::string& pool,
                    const std::vector<std::uint64_t>& values) override {
    return line_->void_reserved(station, pool, values);
  }
  void claim_station(const std::string& station) override { line_->claim_station(station); }
  std::vector<BoardRecord> records(const std::string& since) override { return line_->records(since); }
  std::vector<NumberRow> numbers(const std::string& since) override { return line_->numbers(since); }

 private:
  std::shared_ptr<const LoadedModule> module_;  // first: let go of last
  std::unique_ptr<Line> line_;
};

}  // namespace

LineUrl parse_postgresql_url(std::string_view text) { return postgresql_module().table->parse_url(text); }

std::unique_ptr<Line> open_postgresql_line(const LineUrl& url) {
  ModuleTable<PostgresqlModule> loaded = postgresql_module();
  std::unique_ptr<Line> line = loaded.table->open(url);
  return std::make_unique<ModuleLine>(std::move(loaded.module), std::move(line));
}

}  // namespace tarnwick::line
