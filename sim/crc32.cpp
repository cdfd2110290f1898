/*
 * Checksums a received image bytewise through a table built at compile time, and formats the line
 * that reports it.
 */
#include "sim/crc32.h"

#include <array>
#include <cstdio>

namespace tarnwick::sim {

namespace {

constexpr std::uint32_t reflected_polynomial = 0xEDB88320U;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t index = 0; index < table.size(); ++index) {
    std::uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit) {
      // Index 0x80 shifts down to 1 in seven rounds, and the eighth leaves 0xEDB88320.
      value = (value & 1U) != 0 ? (value >> 1) ^ reflected_polynomial : value >> 1;
    }
    table[index] = value;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> crc_table = make_table();

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const std::uint8_t byte : bytes) {
    // One lookup on the low byte replaces eight single-bit steps.
    crc = crc_table[(crc ^ byte) & 0xFFU] ^ (crc >> 8);
  }
  // Empty input gives 0, as the two inversions cancel.
  return crc ^ 0xFFFFFFFFU;
}

std::string image_summary(std::span<const std::uint8_t> image) {
  // Even a 20-digit size makes only 60 characters plus the terminator, so nothing is cut.
  char line[80];
  std::snprintf(line, sizeof line, "image received: %zu bytes, crc32 0x%08x", image.size(),
                static_cast<unsigned>(crc32(image)));
  return line;
}

}  // namespace tarnwick::sim
