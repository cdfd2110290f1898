#pragma once
// CRC-32 with the reflected polynomial 0xEDB88320, initial value and final xor 0xFFFFFFFF:
// the one zlib and PNG use, so an image can be checked with everyday tools
// (python3 -c 'import zlib,sys; print(hex(zlib.crc32(open(sys.argv[1],"rb").read())))' FILE).
#include <array>
#include <cstdint>
#include <span>

namespace tarnwick {

namespace crc32_detail {

inline constexpr std::uint32_t reflected_polynomial = 0xEDB88320U;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t index = 0; index < table.size(); ++index) {
    std::uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1U) != 0 ? (value >> 1) ^ reflected_polynomial : value >> 1;
    }
    table[index] = value;
  }
  return table;
}

inline constexpr std::array<std::uint32_t, 256> table = make_table();

}  // namespace crc32_detail

inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const std::uint8_t byte : bytes) {
    crc = crc32_detail::table[(crc ^ byte) & 0xFFU] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFU;
}

}  // namespace tarnwick
