#pragma once
// The bootloader's frame formats. Every frame, in either direction, is
//   [length] [marker] [kind] ... [checksum]
// where length counts the whole frame and the checksum is 0x8B plus every
// byte before it, modulo 256. The window and the command-line flasher both
// build their frames here so the two can never disagree on a byte.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_array.h"

namespace tarnwick::protocol {

inline constexpr std::uint8_t host_marker = 0xAA;
inline constexpr std::uint8_t device_marker = 0x55;
inline constexpr std::uint8_t command_kind = 0x6E;
inline constexpr std::uint8_t data_kind = 0xD4;  // size frames and data frames alike
inline constexpr std::uint8_t reply_kind = 0xF2;
inline constexpr std::uint8_t checksum_seed = 0x8B;

inline constexpr int command_frame_length = 6;
inline constexpr int size_frame_length = 7;
inline constexpr int data_frame_overhead = 4;
inline constexpr int min_reply_length = 6;
inline constexpr int max_block_size = 16;
inline constexpr std::int32_t max_image_size = 0xFFFF;

enum Command : std::uint8_t {
  identify = 0xD2,
  finish = 0x17,
};

enum Reply : std::uint8_t {
  boot_encrypted = 0x4A,
  boot_plain = 0x4B,
  size_rejected = 0x87,
  block_ok = 0xA9,
  data_request = 0x1C,
  done = 0xFA,
};

// 0x8B plus every byte given, modulo 256. Inline: every frame and every
// reply is summed, and the count is often known where it is called.
inline std::uint8_t checksum(std::span<const std::uint8_t> bytes_before_checksum) {
  const std::uint8_t* byte = bytes_before_checksum.data();
  const std::size_t size = bytes_before_checksum.size();
  // Sixteen bytes at a time, a count the compiler knows, which it sums in a
  // few vector instructions (a whole block at once); byte by byte a data
  // frame cost a hundred instructions.
  constexpr std::size_t chunk = 16;
  std::uint8_t sum = checksum_seed;
  std::size_t at = 0;
  for (; at + chunk <= size; at += chunk) {
    std::uint8_t part = 0;
    for (std::size_t i = 0; i < chunk; ++i) part = static_cast<std::uint8_t>(part + byte[at + i]);
    sum = static_cast<std::uint8_t>(sum + part);
  }
  // Then fours, as the five bytes before a reply's checksum mostly are.
  for (; at + 4 <= size; at += 4)
    sum = static_cast<std::uint8_t>(sum + byte[at] + byte[at + 1] + byte[at + 2] + byte[at + 3]);
  for (; at < size; ++at) sum = static_cast<std::uint8_t>(sum + byte[at]);
  return sum;
}

// Each builder replaces the content of `frame` with the complete frame.
void build_command_frame(ByteArray& frame, std::uint8_t code);
// Only bits 0-23 of the size travel; images never come near that limit.
void build_size_frame(ByteArray& frame, std::int32_t size);
// `block` must hold 1 to 251 bytes so that the length byte does not wrap.
void build_data_frame(ByteArray& frame, std::span<const std::uint8_t> block);

// A reply frame from the device: device marker, reply kind.
inline bool has_reply_markers(std::span<const std::uint8_t> frame) {
  return frame.size() >= 3 && frame[1] == device_marker && frame[2] == reply_kind;
}

}  // namespace tarnwick::protocol
