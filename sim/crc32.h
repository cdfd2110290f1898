#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarnwick::sim {

// CRC-32 with the reflected polynomial 0xEDB88320, initial value and final xor 0xFFFFFFFF:
// the one zlib and PNG use, so a saved image can be checked with everyday tools
// (python3 -c 'import zlib,sys; print(hex(zlib.crc32(open(sys.argv[1],"rb").read())))' FILE).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The one line printed for every completed image, without the newline:
//   image received: <size in decimal> bytes, crc32 0x<8 lowercase hex digits>
// Scripts and tests parse it, so the format never changes.
std::string image_summary(std::span<const std::uint8_t> image);

}  // namespace tarnwick::sim
