#pragma once
// The commands of tarnwick-cli, from parsed arguments to an exit status.
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/exit_status.h"

namespace tarnwick::cli {

// `arguments` without the program name. Results go to `out`; progress and
// the one line that explains a failure go to `err`.
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli
