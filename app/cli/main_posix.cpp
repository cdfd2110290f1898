// tarnwick-cli: the scriptable flasher. See app/cli/options.cpp for its
// command line.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/cli/board.h"
#include "app/cli/commands.h"

namespace {

void on_stop_signal(int) { tarnwick::cli::request_interrupt(); }

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (| head -1) must not end a run mid-image: the
  // write fails instead, and the flash goes on.
  signal(SIGPIPE, SIG_IGN);
  // Ctrl-C ends the run at its next wait, with a word on where it stopped; a
  // second one ends the program at once.
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  stop.sa_flags = SA_RESETHAND;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return tarnwick::cli::run(arguments, std::cout, std::cerr);
}
