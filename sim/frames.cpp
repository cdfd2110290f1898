/*
 * Builds frames for both directions and verifies received ones. Each builder lays out length,
 * marker, kind and payload, then ends in one shared step that appends the same checksum the check
 * recomputes.
 */
#include "sim/frames.h"

#include <stdexcept>

namespace tarnwick::sim {

std::uint8_t frame_checksum(std::span<const std::uint8_t> body) {
  unsigned sum = checksum_seed;
  for (const std::uint8_t byte : body) {
    sum += byte;
  }
  return static_cast<std::uint8_t>(sum & 0xFFU);
}

bool checksum_matches(std::span<const std::uint8_t> frame) {
  // Without this, size() - 1 would wrap around and back() would read past an empty span.
  if (frame.empty()) {
    return false;
  }
  return frame_checksum(frame.first(frame.size() - 1)) == frame.back();
}

namespace {

// The length byte in body must already count the checksum added here: a command has 5 body bytes
// but announces 6.
std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> body) {
  body.push_back(frame_checksum(body));
  return body;
}

}  // namespace

std::vector<std::uint8_t> command_frame(Command command) {
  return sealed({static_cast<std::uint8_t>(command_frame_length), host_marker, command_kind,
                 static_cast<std::uint8_t>(command), 0x00});
}

// Low byte first, 24 bits: 0x012345 goes out as 45 23 01, and higher bits are dropped.
std::vector<std::uint8_t> size_frame(std::uint32_t size) {
  return sealed({static_cast<std::uint8_t>(size_frame_length), host_marker, block_kind,
                 static_cast<std::uint8_t>(size & 0xFFU), static_cast<std::uint8_t>((size >> 8) & 0xFFU),
                 static_cast<std::uint8_t>((size >> 16) & 0xFFU)});
}

std::vector<std::uint8_t> data_frame(std::span<const std::uint8_t> block) {
  if (block.empty() || block.size() > max_block_bytes) {
    throw std::invalid_argument("a data frame carries 1 to 16 image bytes");
  }
  // A 16-byte block announces 20; a 3-byte one announces 7 like a size frame, so only the
  // receiver's state tells them apart.
  std::vector<std::uint8_t> body{static_cast<std::uint8_t>(block.size() + data_frame_overhead), host_marker,
                                 block_kind};
  body.insert(body.end(), block.begin(), block.end());
  return sealed(std::move(body));
}

std::vector<std::uint8_t> reply_frame(Reply reply) {
  // The host never reads byte 4; zero keeps the frames of the worked examples.
  return sealed({static_cast<std::uint8_t>(reply_frame_length), device_marker, reply_kind,
                 static_cast<std::uint8_t>(reply), 0x00});
}

}  // namespace tarnwick::sim
