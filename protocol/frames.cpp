#include "protocol/frames.h"

#include <cassert>

namespace tarnwick::protocol {

std::uint8_t checksum(std::span<const std::uint8_t> bytes_before_checksum) {
  unsigned sum = checksum_seed;
  for (std::uint8_t byte : bytes_before_checksum) sum += byte;
  return static_cast<std::uint8_t>(sum);
}

namespace {
void seal(ByteArray& frame) { frame.back() = checksum(std::span(frame).first(frame.size() - 1)); }
}  // namespace

void build_command_frame(ByteArray& frame, std::uint8_t code) {
  frame.assign({command_frame_length, host_marker, command_kind, code, 0x00, 0x00});
  seal(frame);
}

void build_size_frame(ByteArray& frame, std::int32_t size) {
  const auto bits = static_cast<std::uint32_t>(size);
  frame.assign({size_frame_length, host_marker, data_kind, static_cast<std::uint8_t>(bits),
                static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16), 0x00});
  seal(frame);
}

void build_data_frame(ByteArray& frame, std::span<const std::uint8_t> block) {
  assert(!block.empty() && block.size() <= 0xFF - data_frame_overhead);
  // Built once a block: the bytes go in and the checksum is summed in one pass.
  frame.resize(block.size() + data_frame_overhead);
  std::uint8_t* out = frame.data();
  out[0] = static_cast<std::uint8_t>(frame.size());
  out[1] = host_marker;
  out[2] = data_kind;
  unsigned sum = checksum_seed + out[0] + out[1] + out[2];
  for (std::size_t i = 0; i < block.size(); ++i) {
    out[3 + i] = block[i];
    sum += block[i];
  }
  out[frame.size() - 1] = static_cast<std::uint8_t>(sum);
}

bool has_reply_markers(std::span<const std::uint8_t> frame) {
  return frame.size() >= 3 && frame[1] == device_marker && frame[2] == reply_kind;
}

}  // namespace tarnwick::protocol
