#pragma once
// Opening a board's port: at once, or, for a board that is plugged in or
// reset by hand after the run began (a USB board's adapter appears only
// then), once its port appears; and the reset pulse before a run.
#include <chrono>
#include <functional>

#include "com_port/com_port.h"

namespace tarnwick::flasher {

struct PortOpening {
  enum class End { opened, failed, interrupted };
  End end = End::failed;
  // How long the port was waited for; below 0 when it was not.
  double waited_seconds = -1;
};

// `port` has its name and rate. With `wait_for_port`, a port that is not
// there yet is looked for every 100 ms until `timeout` runs out, as the
// bootloader's answer is waited for; `on_waiting` hears once that the wait
// began, and `interrupted`, asked as often, ends it. On failure the port's
// LastError says why (open_failure in run_texts.h makes the line).
PortOpening open_board_port(TComPort& port, bool wait_for_port, std::chrono::milliseconds timeout,
                            const std::function<bool()>& interrupted, const std::function<void()>& on_waiting);

// Restarts a board through `line`: asserted for `pulse`, then released (the
// inverted forms the other way round). The port's result: why a move failed.
PortResult<void> pulse_modem_line(TComPort& port, ModemLine line, bool inverted, std::chrono::milliseconds pulse);

}  // namespace tarnwick::flasher
