#pragma once
// What only `tarnwick-cli station` takes beside the options every command
// shares: the folder it watches, its log and the serial numbers it stamps in.
#include <optional>
#include <string>

#include "app/cli/options.h"
#include "app/cli/station/stamp.h"

namespace tarnwick::cli {

struct StationOptions final : CommandOptions {
  // A folder of links to watch instead of the system's ports.
  std::string watch_folder;
  std::string log_file;
  std::optional<StampPlan> stamp;
  std::string stamp_state;
  bool stamp_overwrite = false;
  // Flash the boards that are plugged in when the station starts, too.
  bool flash_present = false;
  bool bell = false;  // ring the terminal's bell on a failure
  // --line: the database of the line (a URL, see line/line.h), the
  // station's name on it, how many numbers it holds reserved ahead, and
  // where records wait while the database is away.
  std::string line_url;
  std::string station_name;
  int lease = 10;
  std::string spool;
  // --serve: where its page listens ("127.0.0.1:8330", "8330").
  std::string serve;

  void declare(CLI::App& parser) override;
  // A station always waits for its boards, records no trace and keeps its
  // next serial number in --stamp-state or beside --log.
  void check(Options& options) override;

 private:
  std::optional<std::string> watch_, log_, stamp_, stamp_state_;
  std::optional<std::string> line_, station_name_, lease_, spool_, serve_;
};

}  // namespace tarnwick::cli
