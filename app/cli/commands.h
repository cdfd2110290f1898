#pragma once
// The commands of tarnwick-cli, from parsed arguments to an exit status.
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::cli {

inline constexpr int exit_ok = 0;
// The device refused, stopped answering, or the line went during a run.
inline constexpr int exit_device = 1;
// A bad command line or a local problem; nothing was sent.
inline constexpr int exit_local = 2;
// Stopped by the user (Ctrl-C), as a shell reports SIGINT.
inline constexpr int exit_interrupted = 130;

// `arguments` without the program name. Results go to `out`; progress and
// the one line that explains a failure go to `err`.
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// Ends every run in progress at its next wait, as Ctrl-C does. Safe to call
// from a signal handler.
void request_interrupt();

}  // namespace tarnwick::cli
