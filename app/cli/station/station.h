#pragma once
// The production station: flashes every board that is plugged in, one line
// and one log record each, until Ctrl-C.
#include <ostream>

#include "app/cli/options.h"
#include "app/cli/station/station_options.h"

namespace tarnwick::cli {

std::string station_help_text();

// Runs until Ctrl-C (status 0, after a summary), or until the log, the
// serial numbers or the watch fail (status 2, once the boards under way are done).
int run_station(const Options& options, const StationOptions& own, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli
