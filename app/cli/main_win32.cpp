// tarnwick-cli on Windows: the arguments arrive as UTF-16, so an image in a
// folder with a Chinese name reaches the flasher intact rather than through
// the system's narrow code page.
#include <windows.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/cli/board.h"
#include "app/cli/commands.h"
#include "common/win32_text.h"

namespace {

// Ctrl-C ends the run at its next wait, with a word on where it stopped.
BOOL WINAPI on_console_stop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  tarnwick::cli::request_interrupt();
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetConsoleCtrlHandler(on_console_stop, TRUE);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(tarnwick::win32::narrow(argv[i]));
  return tarnwick::cli::run(arguments, std::cout, std::cerr);
}
