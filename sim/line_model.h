#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Timing of a real serial line, 8N1: every byte is a start bit, 8 data bits and a stop bit.
//
// The device model uses it in both directions:
//  - a host byte read at time r arrives at max(previous arrival, r) + byte_time: a byte that
//    finds the line idle still takes its own 10 bits to cross it, and bytes written in one
//    burst queue behind each other;
//  - a host frame takes effect when its last byte has arrived;
//  - reply byte k is written once its bits have crossed the line: at
//    ready + (k + 1) * byte_time, where ready is the frame's effect plus any flash write time;
//    a reply that is ready while the one before is still going out starts one byte time
//    after that one's last byte.
// A frame therefore costs exactly its wire time, and the whole-flash floor below is a true
// lower bound of a modelled run.
namespace tarnwick::sim {

inline constexpr std::uint64_t bits_per_byte = 10;

// One byte's time on the line, rounded up to whole nanoseconds so that the modelled line is
// never faster than the real one.
std::chrono::nanoseconds byte_time(std::uint32_t baud);

// Time that `bytes` bytes take on the line, rounded down to whole nanoseconds.
std::chrono::nanoseconds wire_time(std::uint64_t bytes, std::uint32_t baud);

// How much later a reply of `reply_bytes` bytes is whole at the host when a USB adapter with
// this latency timer sits between device and host (see DeviceOptions::adapter_latency): the
// adapter holds what it receives until the timer, started by the first byte it holds, runs
// out. A timer longer than the reply's time on the line costs the timer less that time.
std::chrono::nanoseconds adapter_hold(std::size_t reply_bytes, std::uint32_t baud,
                                      std::chrono::milliseconds adapter_latency);

struct FlashFloor {
  std::uint64_t data_frames = 0;
  // Every byte of every host frame and every reply of the run.
  std::uint64_t line_bytes = 0;
  std::chrono::nanoseconds duration{0};
};

// The fastest possible flash of an image of `image_size` bytes over the modelled line: identify
// and its reply, the size frame, every data frame with its reply and the flash write time
// of its block, and finish. Host and device are taken to answer instantly, so a real run can
// only be slower. An empty image is refused by the device: its floor is identify, its reply,
// the size frame and the size_rejected reply.
//
// Behind a USB adapter with a latency timer (DeviceOptions::adapter_latency) every reply also
// waits adapter_hold in the adapter, which the fastest host pays as well.
FlashFloor flash_floor(std::size_t image_size, std::uint32_t baud, std::chrono::milliseconds write_time,
                       std::chrono::milliseconds adapter_latency = std::chrono::milliseconds{0});

}  // namespace tarnwick::sim
