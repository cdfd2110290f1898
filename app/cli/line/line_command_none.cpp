// This build has no database client.
#include "app/cli/line/line_command.h"

namespace tarnwick::cli {

int run_line_command(const std::vector<std::string>&, std::ostream&, std::ostream& err, const std::function<bool()>&) {
  err << "tarnwick-cli: line: this build has no line database; run it on Linux\n";
  return 2;
}

}  // namespace tarnwick::cli
