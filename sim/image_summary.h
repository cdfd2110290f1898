#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/crc32.h"

namespace tarnwick::sim {

using tarnwick::crc32;

// The one line printed for every completed image, without the newline:
//   image received: <size in decimal> bytes, crc32 0x<8 lowercase hex digits>
// Scripts and tests parse it, so the format never changes.
std::string image_summary(std::span<const std::uint8_t> image);

}  // namespace tarnwick::sim
