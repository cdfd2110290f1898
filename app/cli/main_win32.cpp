// tarnwick-cli on Windows: the arguments arrive as UTF-16, so an image in a
// folder with a Chinese name reaches the flasher intact rather than through
// the system's narrow code page.
#include <iostream>
#include <string>
#include <vector>

#include "app/cli/commands.h"
#include "common/win32_text.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(tarnwick::win32::narrow(argv[i]));
  return tarnwick::cli::run(arguments, std::cout, std::cerr);
}
