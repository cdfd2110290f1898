#pragma once
// The growable byte buffer that the window, the serial unit and the frame
// builders share: resizing keeps the old bytes and zero-fills new ones,
// emptying gives the memory back.
#include <cstdint>
#include <vector>

namespace tarnwick {

using ByteArray = std::vector<std::uint8_t>;

inline void release(ByteArray& bytes) { ByteArray().swap(bytes); }

}  // namespace tarnwick
