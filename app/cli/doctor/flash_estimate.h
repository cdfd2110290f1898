#pragma once
// How long a flash takes on a given line, from the wire time of its frames and
// the round trip that identify measured. An exchange that takes longer than
// its bytes' wire time waits somewhere: in the device, or in a USB adapter
// that holds replies back (its latency timer); every block pays that wait
// once, so it is what makes a slow line slow.
#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwick::cli {

using Seconds = std::chrono::duration<double>;

// The wire time of `bytes` bytes at `baud_rate`, bits_per_byte a byte (8N1).
Seconds wire_time(std::int64_t bytes, std::uint32_t baud_rate);

// identify and its reply on the wire: the least an identify round trip takes.
Seconds identify_wire_time(std::uint32_t baud_rate);

struct FlashEstimate {
  // The wire time of every frame and reply of the run: no host beats it.
  Seconds floor{};
  // What the run takes when every exchange waits as long beyond its wire
  // time as the measured identify did, plus the settle wait.
  Seconds predicted{};
  // How long each exchange waits beyond its wire time.
  Seconds wait_per_exchange{};
};

FlashEstimate estimate_flash(std::int32_t image_bytes, std::uint32_t baud_rate, Seconds identify_round_trip,
                             std::chrono::milliseconds settle);

// The share of a run that the settle wait takes when everything else goes at
// the line's pace (the floor): what --settle costs at most at that rate, for
// an image of that size. A device that answers late makes the share smaller.
double settle_share(std::int32_t image_bytes, std::uint32_t baud_rate, std::chrono::milliseconds settle);

// A span as the user reads it: "2.3 ms", and "12.3 s" with `decimals` digits
// after the point.
std::string milliseconds_text(Seconds span);
std::string seconds_text(Seconds span, int decimals);

// Replies that wait this much beyond their wire time point at the adapter.
inline constexpr std::chrono::milliseconds slow_reply_margin{4};

}  // namespace tarnwick::cli
