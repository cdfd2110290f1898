#include "flasher/port_opening.h"

#include <algorithm>
#include <thread>

namespace tarnwick::flasher {
namespace {

using Clock = std::chrono::steady_clock;
// How often a port that is not there yet is looked for.
constexpr std::chrono::milliseconds port_poll_interval{100};

}  // namespace

PortOpening open_board_port(TComPort& port, bool wait_for_port, std::chrono::milliseconds timeout,
                            const std::function<bool()>& interrupted, const std::function<void()>& on_waiting) {
  PortOpening opening;
  if (port.Open()) {
    opening.end = PortOpening::End::opened;
    return opening;
  }
  if (!wait_for_port || port.LastErrorKind() != PortErrorKind::not_found) return opening;
  if (on_waiting) on_waiting();
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + timeout;
  for (;;) {
    const Clock::time_point now = Clock::now();
    opening.waited_seconds = std::chrono::duration<double>(now - started).count();
    if (interrupted && interrupted()) {
      opening.end = PortOpening::End::interrupted;
      return opening;
    }
    if (now >= deadline) return opening;
    std::this_thread::sleep_for(std::min<Clock::duration>(port_poll_interval, deadline - now));
    if (port.Open()) {
      opening.end = PortOpening::End::opened;
      return opening;
    }
    // A new device node may still belong to root for a moment, until the
    // system gives it the group of serial ports.
    const PortErrorKind kind = port.LastErrorKind();
    if (kind != PortErrorKind::not_found && kind != PortErrorKind::permission_denied) return opening;
  }
}

PortResult<void> pulse_modem_line(TComPort& port, ModemLine line, bool inverted, std::chrono::milliseconds pulse) {
  if (PortResult<void> moved = port.SetModemLine(line, !inverted); !moved) return moved;
  std::this_thread::sleep_for(pulse);
  return port.SetModemLine(line, inverted);
}

}  // namespace tarnwick::flasher
