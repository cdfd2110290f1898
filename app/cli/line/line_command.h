#pragma once
// tarnwick-cli line: makes and fills the database a line of stations
// shares, and reports on it. Its words and its help are its own.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::cli {

// `arguments` after "line". Returns the exit status.
int run_line_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                     const std::function<bool()>& interrupted);

const char* line_help_text();

}  // namespace tarnwick::cli
