/*
 * Everything goes through hex_record, which lays out count, offset, type and data, adds the
 * checksum and prints each byte as two upper-case digits after a colon. The address records are
 * thin wrappers that pass offset 0 and put their 16-bit value in the data, high byte first.
 */
#pragma once
// Intel HEX records written out for tests, checksums included, so that a
// fixture shows addresses and bytes instead of opaque lines.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "common/byte_array.h"

namespace tarnwick::testing {

// Data may hold at most 255 bytes, because the count field is a single byte.
inline std::string hex_record(std::uint8_t type, std::uint16_t offset, const ByteArray& data,
                              const char* line_end = "\n") {
  ByteArray bytes{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                  static_cast<std::uint8_t>(offset & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (const std::uint8_t byte : bytes) sum += byte;
  // Makes all bytes of the record add up to 0 modulo 256. linear_record(0x0020) sums to 0x26, so
  // it ends in DA; a sum of 0x00 gives 0x100, which the cast turns into 00.
  bytes.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  std::string line = ":";
  for (const std::uint8_t byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", byte);
    line += digits;
  }
  return line + line_end;
}

inline std::string data_record(std::uint16_t offset, const ByteArray& data) { return hex_record(0x00, offset, data); }
inline std::string linear_record(std::uint16_t upper) {
  return hex_record(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}
inline std::string segment_record(std::uint16_t segment) {
  return hex_record(0x02, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}
inline const std::string end_record = ":00000001FF\n";

// Copies by the string's length, so the zero bytes inside elf_header are kept.
inline ByteArray bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The start of files people take for firmware by mistake.
inline const std::string elf_header(
    "\x7F"
    "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x08\0",
    20);
inline const std::string s_records = "S00600004844521B\nS1130000285F245F2212226A000424290008237C2A\nS9030000FC\n";
inline const std::string html_page = "<!DOCTYPE html>\n<html><body>Download firmware.bin</body></html>\n";

}  // namespace tarnwick::testing
