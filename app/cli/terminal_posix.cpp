/*
 * Asks the system about standard error; a failed size query gives 0 columns, meaning unknown.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "app/cli/terminal.h"

namespace tarnwick::cli {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

int stderr_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace tarnwick::cli
