#include "app/cli/station/station_options.h"

#include <CLI/CLI.hpp>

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
  if (stamp_) {
    std::string problem;
    stamp = parse_stamp_spec(*stamp_, problem);
    if (!stamp) usage_error(Command::station, problem);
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
