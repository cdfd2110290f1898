#pragma once
// The FTDI driver on Windows keeps each port's latency timer (how long the
// adapter holds received bytes before passing them on; 16 ms unless lowered)
// in the registry beside the port's name:
//   HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\<device>\<instance>\Device Parameters
//     PortName      REG_SZ     COM5
//     LatencyTimer  REG_DWORD  16
// Only an administrator may change it there, and the driver reads it when the
// adapter is plugged in, so the serial unit reads it and tells the user.
#include <cstdint>
#include <optional>
#include <string>

#include "com_port/com_port.h"

namespace tarnwick {

// The LatencyTimer of the FTDI port named `port` (COM5, or \\.\COM5), or
// nothing when no FTDI device has that port.
std::optional<std::uint32_t> ftdi_latency_timer(const std::string& port);

// What PortLatency says of `port`: the timer as the registry has it, and the
// advice when it is above low_latency_limit_ms.
PortLatency ftdi_port_latency(const std::string& port);

}  // namespace tarnwick
