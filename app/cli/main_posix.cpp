// tarnwick-cli: the scriptable flasher. See app/cli/options.cpp for its
// command line.
#include <iostream>
#include <string>
#include <vector>

#include "app/cli/commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return tarnwick::cli::run(arguments, std::cout, std::cerr);
}
