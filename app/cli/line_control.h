#pragma once
// The modem-control lines of an open port, for boards that restart through
// DTR or RTS. One file per platform answers it.
#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwick::cli {

enum class ModemLine { dtr, rts };

// Asserts or releases `line` on the port behind `handle` (TComPort's
// NativeHandle). Empty on success, else the system's reason.
std::string set_modem_line(std::intptr_t handle, ModemLine line, bool asserted);

// Restarts a board through `line`: asserted for `pulse`, then released (the
// inverted forms the other way round). Empty on success, else why not.
std::string pulse_modem_line(std::intptr_t handle, ModemLine line, bool inverted, std::chrono::milliseconds pulse);

}  // namespace tarnwick::cli
