/*
 * Pulses a modem-control line, blocking the calling thread for the pulse.
 */
#include <thread>

#include "app/cli/line_control.h"

namespace tarnwick::cli {

std::string pulse_modem_line(std::intptr_t handle, ModemLine line, bool inverted, std::chrono::milliseconds pulse) {
  // A failed first step returns at once, without the wait.
  if (std::string problem = set_modem_line(handle, line, !inverted); !problem.empty()) return problem;
  std::this_thread::sleep_for(pulse);
  return set_modem_line(handle, line, inverted);
}

}  // namespace tarnwick::cli
