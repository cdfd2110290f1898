#pragma once
// The commands of tarnwick-cli, from parsed arguments to an exit status.
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/exit_status.h"
#include "app/cli/options.h"
#include "app/cli/station/station_options.h"

namespace tarnwick::cli {

// A command line as read: what every command shares, and the options of
// the command that has its own.
struct CommandLine {
  Options options;
  StationOptions station;
};

// `arguments` without the program name; throws UsageError.
CommandLine read_command_line(const std::vector<std::string>& arguments);

// `arguments` without the program name. Results go to `out`; progress and
// the one line that explains a failure go to `err`.
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli
