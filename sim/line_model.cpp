#include "sim/line_model.h"

#include <stdexcept>

#include "sim/frames.h"

namespace tarnwick::sim {

namespace {

constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;

void require_baud(std::uint32_t baud) {
  if (baud == 0) {
    throw std::invalid_argument("the line model needs a baud rate above 0");
  }
}

}  // namespace

std::chrono::nanoseconds byte_time(std::uint32_t baud) {
  require_baud(baud);
  const std::uint64_t numerator = bits_per_byte * nanoseconds_per_second;
  return std::chrono::nanoseconds{static_cast<std::int64_t>((numerator + baud - 1) / baud)};
}

std::chrono::nanoseconds wire_time(std::uint64_t bytes, std::uint32_t baud) {
  require_baud(baud);
  // Whole-image products stay far below 2^64: 10^10 ns per baud-byte times ~10^5 bytes.
  return std::chrono::nanoseconds{static_cast<std::int64_t>(bytes * bits_per_byte * nanoseconds_per_second / baud)};
}

std::chrono::nanoseconds adapter_hold(std::size_t reply_bytes, std::uint32_t baud,
                                      std::chrono::milliseconds adapter_latency) {
  if (adapter_latency.count() <= 0 || reply_bytes == 0) {
    return std::chrono::nanoseconds{0};
  }
  // Byte k has crossed the line k byte times after the first. The adapter passes on what it
  // holds when the timer started by the first byte it holds runs out, so the reply is whole
  // at the host one timer after the first byte of its last such batch.
  const std::chrono::nanoseconds byte = byte_time(baud);
  const std::chrono::nanoseconds timer{adapter_latency};
  std::chrono::nanoseconds batch_start{0};
  for (std::size_t k = 1; k < reply_bytes; ++k) {
    const std::chrono::nanoseconds at = byte * static_cast<std::int64_t>(k);
    if (at > batch_start + timer) {
      batch_start = at;
    }
  }
  return batch_start + timer - byte * static_cast<std::int64_t>(reply_bytes - 1);
}

FlashFloor flash_floor(std::size_t image_size, std::uint32_t baud, std::chrono::milliseconds write_time,
                       std::chrono::milliseconds adapter_latency) {
  const std::chrono::nanoseconds held_per_reply = adapter_hold(reply_frame_length, baud, adapter_latency);
  FlashFloor floor;
  floor.line_bytes = command_frame_length + reply_frame_length + size_frame_length;
  if (image_size == 0) {
    floor.line_bytes += reply_frame_length;
    floor.duration = wire_time(floor.line_bytes, baud) + 2 * held_per_reply;
    return floor;
  }
  floor.data_frames = (image_size + max_block_bytes - 1) / max_block_bytes;
  floor.line_bytes += image_size + floor.data_frames * (data_frame_overhead + reply_frame_length);
  floor.line_bytes += command_frame_length;
  const auto replies = static_cast<std::int64_t>(1 + floor.data_frames);
  floor.duration =
      wire_time(floor.line_bytes, baud) +
      std::chrono::duration_cast<std::chrono::nanoseconds>(write_time) * static_cast<std::int64_t>(floor.data_frames) +
      held_per_reply * replies;
  return floor;
}

}  // namespace tarnwick::sim
