#pragma once
// What to tell a user whose replies come well after their wire time. Every
// block of a flash waits for a reply, so a wait of a few milliseconds in a USB
// adapter (its latency timer) or in whatever else sits on the line makes the
// run several times slower than the line; the round trip of identify shows
// it before the first block goes out.
#include <cstdint>
#include <string>

#include "app/cli/doctor/flash_estimate.h"
#include "com_port/com_port.h"
#include "com_port/port_details.h"

namespace tarnwick::cli {

// Whether replies wait so long beyond their wire time that the user should
// hear of it: more than slow_reply_margin, which no scheduling delay of a
// quiet machine reaches.
bool replies_are_slow(const FlashEstimate& estimate);

// What the user can do about slow replies on this port, from what the
// system shows of it: its driver, and the latency timer as the serial unit
// found and left it.
std::string slow_reply_remedy(const PortDetails& details, const PortLatency& latency);

// The port as a user recognises it: its name, with the adapter's maker,
// product, USB id and driver where the system shows them.
std::string port_with_adapter(const std::string& port, const PortDetails& details);

// One line (without the program's name) for a flash of `image_bytes` whose
// identify was answered late: who answered late, what the run will cost if
// every block waits as long, and what to do. Empty when the replies come in time, or when the serial unit
// has already given its own advice about this port's timer (PortLatency::
// advice), which says the same.
std::string slow_reply_advice(const std::string& port, const PortDetails& details, const PortLatency& latency,
                              std::int32_t image_bytes, const FlashEstimate& estimate);

}  // namespace tarnwick::cli
