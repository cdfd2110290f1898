#pragma once
// How an image travels: in data frames of max_block_size bytes, the last one
// shorter, each sent once the device has answered the one before. The window
// and the command-line flasher both decide here what a block is, what a
// data_request asks for and when a done means the device has the whole image,
// so the two can never disagree on the wire.
#include <algorithm>
#include <cstdint>

#include "protocol/frames.h"

namespace tarnwick::protocol {

struct BlockPlan {
  std::int32_t image_bytes = 0;

  [[nodiscard]] std::int32_t count() const { return (image_bytes + max_block_size - 1) / max_block_size; }
  [[nodiscard]] std::int32_t offset(std::int32_t index) const { return index * max_block_size; }
  [[nodiscard]] std::int32_t end(std::int32_t index) const { return std::min(offset(index + 1), image_bytes); }
};

// Whether the bootloader can take an image of `bytes` bytes: its size frame
// carries more, but the device's flash and our data frames stop here.
[[nodiscard]] constexpr bool image_size_fits(std::int64_t bytes) { return bytes <= max_image_size; }

// The data frame that went out last, kept so that a data_request can be
// answered with it: the device asks again for the block it could not store,
// never for the one after it.
struct SentBlock {
  std::int32_t offset = 0;
  std::int32_t length = 0;  // 0: no data frame since the size frame

  [[nodiscard]] bool any() const { return length > 0; }
  [[nodiscard]] std::int64_t end() const { return std::int64_t{offset} + length; }
};

// A done completes the run only once every image byte has gone out: the
// blocks leave in order, so the end of the last one sent is how far the image
// got. A done before that is the device giving up, not a finished image.
[[nodiscard]] constexpr bool done_completes(std::int64_t sent_end, std::int64_t image_bytes) {
  return sent_end >= image_bytes;
}

}  // namespace tarnwick::protocol
