#pragma once
// Helpers shared by the simulated-device tests: an image pattern and the frames a host sends.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "sim/sim_device.h"
#include "tests/support/device_replies.h"
#include "tests/support/pseudo_terminal.h"

namespace tarnwick::sim::testing {

inline std::vector<std::uint8_t> pattern_image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) {
    image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return image;
}

// The data frame the host sends for the block at `offset`: 16 bytes, fewer for the last.
inline std::vector<std::uint8_t> block_at(const std::vector<std::uint8_t>& image, std::size_t offset) {
  const std::size_t length = std::min(max_block_bytes, image.size() - offset);
  return data_frame(std::span{image}.subspan(offset, length));
}

// Built apart from the device's own reply_frame, so that the tests check it.
inline std::vector<std::uint8_t> reply(Reply code) {
  return tarnwick::testing::device_reply(static_cast<std::uint8_t>(code));
}

inline std::vector<std::uint8_t> with_bad_checksum(std::vector<std::uint8_t> frame) {
  frame.back() ^= 0x01;
  return frame;
}

using tarnwick::testing::joined;
using tarnwick::testing::TerminalHost;

inline constexpr std::chrono::milliseconds io_timeout = tarnwick::testing::terminal_io_timeout;

}  // namespace tarnwick::sim::testing
