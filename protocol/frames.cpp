#include "protocol/frames.h"

#include <cassert>
#include <cstring>

namespace tarnwick::protocol {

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
  // The room of a frame built before is used again: a steady run allocates nothing.
  frame.resize(block.size() + data_frame_overhead);
  std::uint8_t* out = frame.data();
  out[0] = static_cast<std::uint8_t>(frame.size());
  out[1] = host_marker;
  out[2] = data_kind;
  // A whole block, the size the compiler knows, is two moves, not a call.
  if (block.size() == max_block_size) {
    std::memcpy(out + 3, block.data(), max_block_size);
  } else {
    std::memcpy(out + 3, block.data(), block.size());
  }
  // Summed from the block on, so that a whole block is one chunk.
  const std::uint8_t header = static_cast<std::uint8_t>(out[0] + out[1] + out[2]);
  out[frame.size() - 1] = static_cast<std::uint8_t>(checksum(block) + header);
}

}  // namespace tarnwick::protocol
