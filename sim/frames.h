#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Deliberately its own implementation of the device side, sharing no code with
// the host's protocol/, so that a fault in the host's frame code cannot hide
// behind the same fault here.
//
// Byte layout of the bootloader link, both directions. Every frame is
//   <length L, counting itself and the checksum> <marker> <kind> ... <checksum>
// and the checksum is 0x8B plus every byte before it, modulo 256.
namespace tarnwick::sim {

inline constexpr std::uint8_t host_marker = 0xAA;
inline constexpr std::uint8_t device_marker = 0x55;

inline constexpr std::uint8_t command_kind = 0x6E;
// Size frames and data frames share this kind; only the device's state tells them apart.
inline constexpr std::uint8_t block_kind = 0xD4;
inline constexpr std::uint8_t reply_kind = 0xF2;

inline constexpr std::uint8_t checksum_seed = 0x8B;

enum class Command : std::uint8_t {
  identify = 0xD2,
  finish = 0x17,
};

enum class Reply : std::uint8_t {
  boot_encrypted = 0x4A,
  boot_plain = 0x4B,
  size_rejected = 0x87,
  block_ok = 0xA9,
  data_request = 0x1C,
  done = 0xFA,
};

inline constexpr std::size_t command_frame_length = 6;
inline constexpr std::size_t size_frame_length = 7;
inline constexpr std::size_t reply_frame_length = 6;
inline constexpr std::size_t max_block_bytes = 16;
// Length byte, marker, kind and checksum around the image bytes of a data frame.
inline constexpr std::size_t data_frame_overhead = 4;
inline constexpr std::size_t min_host_frame_length = data_frame_overhead + 1;
inline constexpr std::size_t max_host_frame_length = data_frame_overhead + max_block_bytes;

// The size frame carries 24 bits of size.
inline constexpr std::uint32_t max_announceable_size = 0xFFFFFF;

// Checksum of a frame whose checksum byte is not part of `body`.
std::uint8_t frame_checksum(std::span<const std::uint8_t> body);

// True when the last byte of `frame` is the checksum of the bytes before it.
bool checksum_matches(std::span<const std::uint8_t> frame);

std::vector<std::uint8_t> command_frame(Command command);
// Only bits 0-23 of `size` go on the line.
std::vector<std::uint8_t> size_frame(std::uint32_t size);
// 1 to 16 image bytes; anything else is a caller's bug and throws std::invalid_argument.
std::vector<std::uint8_t> data_frame(std::span<const std::uint8_t> block);
std::vector<std::uint8_t> reply_frame(Reply reply);

}  // namespace tarnwick::sim
