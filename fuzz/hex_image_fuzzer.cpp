// Feeds arbitrary files to the firmware image reader, as found and as HEX
// forced, and checks what no file may cause: a crash, undefined behaviour,
// an error other than a refusal, an image the device cannot take, a
// left-out report that does not add up, or an image that reads differently
// once written back out as HEX.
//
// Input layout: the first byte picks a base address (0 = the file's own),
// the rest is the file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "image_file/firmware_image.h"

namespace {

using namespace tarnwick;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "violated: %s\n", what);
  std::abort();
}

// The image as a HEX file of its own: 16-byte records under linear addressing.
std::string as_hex(const FirmwareImage& image) {
  std::string text;
  const auto record = [&text](std::uint8_t type, std::uint16_t offset, std::span<const std::uint8_t> data) {
    std::uint8_t sum = static_cast<std::uint8_t>(data.size() + (offset >> 8) + (offset & 0xFF) + type);
    char digits[16];
    std::snprintf(digits, sizeof digits, ":%02zX%04X%02X", data.size(), static_cast<unsigned>(offset), type);
    text += digits;
    for (const std::uint8_t byte : data) {
      std::snprintf(digits, sizeof digits, "%02X", byte);
      text += digits;
      sum = static_cast<std::uint8_t>(sum + byte);
    }
    std::snprintf(digits, sizeof digits, "%02X\n", static_cast<unsigned>(static_cast<std::uint8_t>(-sum)));
    text += digits;
  };
  std::uint32_t upper = 0xFFFFFFFF;
  std::size_t at = 0;
  while (at < image.bytes.size()) {
    const std::uint32_t address = image.base + static_cast<std::uint32_t>(at);
    if (address >> 16 != upper) {
      upper = address >> 16;
      const std::uint8_t value[] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
      record(0x04, 0, value);
    }
    // A record never crosses a 64 KiB boundary.
    const std::size_t length =
        std::min({std::size_t{16}, image.bytes.size() - at, std::size_t{0x10000 - (address & 0xFFFF)}});
    record(0x00, static_cast<std::uint16_t>(address & 0xFFFF), std::span(image.bytes).subspan(at, length));
    at += length;
  }
  return text + ":00000001FF\n";
}

void check(const FirmwareImage& image) {
  if (image.bytes.size() > largest_image) violated("an image larger than the device takes");
  if (image.format == ImageFormat::binary) {
    if (!image.left_out.empty()) violated("a binary image with data left out");
    return;
  }
  if (image.bytes.empty()) violated("an empty image from a HEX file");
  if (image.base >= program_memory_end) violated("a base outside program memory");
  std::uint64_t counted = 0;
  std::uint64_t previous_last = 0;
  for (const AddressRange& range : image.left_out) {
    if (range.first < program_memory_end || range.last < range.first) violated("a left-out range in program memory");
    if (counted > 0 && range.first <= previous_last + 1) violated("left-out ranges out of order or touching");
    counted += range.last - range.first + 1;
    previous_last = range.last;
  }
  if (counted != image.left_out_bytes) violated("left-out bytes that do not add up");

  const std::string again = as_hex(image);
  const Result<FirmwareImage, ImageProblem> reread =
      firmware_image_from(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()), "again");
  if (!reread || reread.value().bytes != image.bytes || reread.value().base != image.base) {
    violated("the image reads differently as HEX");
  }
}

void read_as(std::span<const std::uint8_t> file, const ImageOptions& options) {
  const Result<FirmwareImage, ImageProblem> read = firmware_image_from(file, "image", options);
  if (read) {
    check(read.value());
  } else if (read.error().kind == ImageProblem::Kind::too_large && read.error().size <= largest_image) {
    violated("refused as too large at a size the device takes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  ImageOptions options;
  if (data[0] != 0) options.base = static_cast<std::uint32_t>(data[0] - 1) << 4;
  read_as(file, options);
  options.format = FormatChoice::intel_hex;
  read_as(file, options);
  return 0;
}
