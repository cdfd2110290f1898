#include "app/cli/station/station_options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <system_error>

namespace tarnwick::cli {

void StationOptions::declare(CLI::App& parser) {
  const auto value = [&](const std::string& names, std::optional<std::string>& target) {
    parser.add_option_function<std::string>(names, [&target](const std::string& text) { target = text; });
  };
  value("--watch", watch_);
  value("--log", log_);
  value("--stamp", stamp_);
  value("--stamp-state", stamp_state_);
  parser.add_flag("--stamp-overwrite", stamp_overwrite)->disable_flag_override();
  parser.add_flag("--flash-present", flash_present)->disable_flag_override();
  parser.add_flag("--bell", bell)->disable_flag_override();
  value("--line", line_);
  value("--station-name", station_name_);
  value("--lease", lease_);
  value("--spool", spool_);
  value("--serve", serve_);
}

void StationOptions::check(Options& options) {
  options.wait = true;
  // A trace is one run of one port and its replay plays one device; a
  // station runs every board that comes, side by side.
  if (!options.trace.empty()) {
    usage_error(Command::station,
                "--trace records the run of one port, and a station flashes every board that comes; "
                "to record a board, flash it with 'tarnwick-cli flash --port PORT --trace FILE IMAGE'");
  }
  const auto name = [](const char* option, const std::optional<std::string>& text) {
    if (text && text->empty()) usage_error(Command::station, std::string(option) + " wants a name");
    return text.value_or("");
  };
  watch_folder = name("--watch", watch_);
  // A slash at the end would double in the ports' names.
  while (watch_folder.size() > 1 && watch_folder.back() == '/') watch_folder.pop_back();
  log_file = name("--log", log_);
  stamp_state = name("--stamp-state", stamp_state_);
  line_url = name("--line", line_);
  station_name = name("--station-name", station_name_);
  spool = name("--spool", spool_);
  serve = name("--serve", serve_);
  if (lease_) {
    int value = 0;
    const auto [end, error] = std::from_chars(lease_->data(), lease_->data() + lease_->size(), value);
    if (lease_->empty() || error != std::errc{} || end != lease_->data() + lease_->size() || value < 1 ||
        value > 1000) {
      usage_error(Command::station, "--lease wants a whole number from 1 to 1000, not '" + *lease_ + "'");
    }
    lease = value;
  }
  if (line_url.empty() && (station_name_ || lease_ || spool_)) {
    usage_error(Command::station, "--station-name, --lease and --spool go with --line");
  }
  if (stamp_) {
    std::string problem;
    stamp = parse_stamp_spec(*stamp_, problem);
    if (!stamp) usage_error(Command::station, problem);
    if (stamp->source == StampPlan::Source::line) {
      if (line_url.empty()) {
        usage_error(Command::station, "--stamp ...=line:POOL takes its numbers from --line URL; give it");
      }
      if (!stamp_state.empty()) {
        usage_error(Command::station, "a line:POOL keeps its state in the line, not in --stamp-state");
      }
      return;
    }
    if (stamp_state.empty() && log_file.empty()) {
      usage_error(Command::station,
                  "--stamp keeps its next number in --stamp-state FILE, or beside --log FILE; give one");
    }
    if (stamp_state.empty()) stamp_state = log_file + ".stamp";
  } else if (!stamp_state.empty() || stamp_overwrite) {
    usage_error(Command::station, "--stamp-state and --stamp-overwrite go with --stamp");
  }
}

}  // namespace tarnwick::cli
