#pragma once
// The device's six-byte replies as the tests expect them on the line, built
// here from the byte layout alone: neither the host's frame code nor the
// simulated device's, so a checksum fault in either cannot agree with itself.
#include <cstdint>
#include <initializer_list>

#include "common/byte_array.h"

namespace tarnwick::testing {

inline constexpr std::uint8_t reply_device_marker = 0x55;
// What a different device on the same line marks its replies with.
inline constexpr std::uint8_t foreign_device_marker = 0x56;

inline std::uint8_t frame_checksum_of(const ByteArray& bytes_before_checksum) {
  std::uint8_t sum = 0x8B;
  for (const std::uint8_t byte : bytes_before_checksum) sum = static_cast<std::uint8_t>(sum + byte);
  return sum;
}

inline ByteArray device_reply(std::uint8_t code, std::uint8_t marker = reply_device_marker) {
  ByteArray frame{0x06, marker, 0xF2, code, 0x00};
  frame.push_back(frame_checksum_of(frame));
  return frame;
}

inline ByteArray joined(std::initializer_list<ByteArray> parts) {
  ByteArray all;
  for (const ByteArray& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace tarnwick::testing
