/*
 * Builds the host's outgoing frames in the caller's buffer, filling in the checksum last, and
 * tests incoming frames for the device's markers.
 */
#include "protocol/frames.h"

#include <cassert>

namespace tarnwick::protocol {

std::uint8_t checksum(std::span<const std::uint8_t> bytes_before_checksum) {
  unsigned sum = checksum_seed;
  for (std::uint8_t byte : bytes_before_checksum) sum += byte;
  return static_cast<std::uint8_t>(sum);
}

namespace {
// Overwrites the last byte, so each builder reserves one there and calls this after all other
// bytes are set.
void seal(ByteArray& frame) { frame.back() = checksum(std::span(frame).first(frame.size() - 1)); }
}  // namespace

void build_command_frame(ByteArray& frame, std::uint8_t code) {
  frame.assign({command_frame_length, host_marker, command_kind, code, 0x00, 0x00});
  seal(frame);
}

void build_size_frame(ByteArray& frame, std::int32_t size) {
  const auto bits = static_cast<std::uint32_t>(size);
  // Low byte first: 300 (0x012C) travels as 2C 01 00.
  frame.assign({size_frame_length, host_marker, data_kind, static_cast<std::uint8_t>(bits),
                static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16), 0x00});
  seal(frame);
}

void build_data_frame(ByteArray& frame, std::span<const std::uint8_t> block) {
  assert(!block.empty() && block.size() <= 0xFF - data_frame_overhead);
  // `block` must not point into `frame`, since resizing may move its storage.
  frame.resize(block.size() + data_frame_overhead);
  frame[0] = static_cast<std::uint8_t>(frame.size());
  frame[1] = host_marker;
  frame[2] = data_kind;
  std::copy(block.begin(), block.end(), frame.begin() + 3);
  seal(frame);
}

bool has_reply_markers(std::span<const std::uint8_t> frame) {
  // The size test comes first so that short input is never indexed; the checksum is not checked
  // here.
  return frame.size() >= 3 && frame[1] == device_marker && frame[2] == reply_kind;
}

}  // namespace tarnwick::protocol
