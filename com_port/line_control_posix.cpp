#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "com_port/line_control.h"

namespace tarnwick::cli {

std::string set_modem_line(std::intptr_t handle, ModemLine line, bool asserted) {
  int bits = line == ModemLine::dtr ? TIOCM_DTR : TIOCM_RTS;
  if (::ioctl(static_cast<int>(handle), asserted ? TIOCMBIS : TIOCMBIC, &bits) == 0) return {};
  // Read before the message is built: building it may change errno.
  const int failure = errno;
  return std::string("cannot ") + (asserted ? "raise " : "lower ") + (line == ModemLine::dtr ? "DTR" : "RTS") + ": " +
         std::strerror(failure);
}

}  // namespace tarnwick::cli
