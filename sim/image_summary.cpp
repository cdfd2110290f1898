/*
 * Turns an image's size and CRC-32 into its one-line summary, built in a stack buffer and returned
 * as a string.
 */
#include "sim/image_summary.h"

#include <cstdio>

namespace tarnwick::sim {

std::string image_summary(std::span<const std::uint8_t> image) {
  char line[80];
  std::snprintf(line, sizeof line, "image received: %zu bytes, crc32 0x%08x", image.size(),
                static_cast<unsigned>(crc32(image)));
  return line;
}

}  // namespace tarnwick::sim
