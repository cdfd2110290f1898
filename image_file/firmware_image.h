#pragma once
// The one reader of firmware images, for the window and the flasher alike.
// It takes what firmware developers have: a raw binary image, or an Intel HEX
// file (recognised by its content, not by its name) turned into the program
// memory image the bootloader writes. It refuses what is plainly not
// firmware (ELF, S-records, HTML, other text), so that no text file is ever
// written into a device as if it were machine code.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_array.h"
#include "common/result.h"
#include "protocol/frames.h"

namespace tarnwick {

// Program memory: every address below this. User ID (0x200000),
// configuration (0x300000) and EEPROM data (0xF00000) lie above it; the
// bootloader protocol carries program memory only.
inline constexpr std::uint32_t program_memory_end = 0x200000;
// The largest image the device takes, as the protocol has it.
inline constexpr std::uint32_t largest_image = protocol::max_image_size;

enum class ImageFormat { binary, intel_hex };
// How to take a file: by its content, or as the user insists.
enum class FormatChoice { automatic, binary, intel_hex };

// "auto", "bin" or "hex"; nothing for any other word.
std::optional<FormatChoice> format_choice_named(std::string_view name);
inline constexpr std::string_view format_names = "auto, bin or hex";

// A program memory address as a user types it: decimal, or hex after 0x;
// nothing unless it is below program_memory_end.
std::optional<std::uint32_t> parse_base_address(std::string_view text);
inline constexpr std::string_view base_address_expected = "an address below 0x200000, decimal or 0x hex";

struct ImageOptions {
  FormatChoice format = FormatChoice::automatic;
  // Where the image starts; by default the lowest program memory address in
  // a HEX file (0 for a binary image, which carries no addresses).
  std::optional<std::uint32_t> base;
  // The window announces an empty file like any other; the flasher has
  // nothing to write and refuses it.
  bool accept_empty = false;
};

// Both ends included.
struct AddressRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const AddressRange&) const = default;
};

struct FirmwareImage {
  ImageFormat format = ImageFormat::binary;
  std::uint32_t base = 0;
  ByteArray bytes;
  // Data of the file that is not in the image (above program memory).
  std::vector<AddressRange> left_out;
  std::uint64_t left_out_bytes = 0;
};

// Why a file cannot be flashed.
struct ImageProblem {
  enum class Kind {
    unreadable,    // a file operation failed; the text carries the system's message
    too_large,     // more than largest_image bytes; `size` says how many
    not_firmware,  // ELF, S-records, HTML, text: the text says how to convert it
    bad_content,   // a broken HEX file, data below the base, no program memory data, an empty file
  };
  Kind kind = Kind::unreadable;
  // Names the file and says why, for the user; for a HEX file it gives the line.
  std::string message;
  std::uint64_t size = 0;  // too_large: the bytes the image would have
  // not_firmware: text that may still be a binary image which happens to
  // look like text (not ELF, S-records, HTML); FormatChoice::binary sends it
  // as it is.
  bool sendable_as_is = false;
  // The message without the flasher's option that sends such a file (the
  // window asks instead).
  std::string message_without_hint{};
};

// A short English name of the kind, for JSON and logs.
const char* describe(ImageProblem::Kind kind);

// A window's Open shows a refused image in a message box: the exception that
// carries an ImageProblem other than unreadable there (an unreadable file is
// an EInOutError, as every failed file operation of the window is).
class ImageRefused : public std::runtime_error {
 public:
  enum class Reason {
    too_large,     // more than largest_image bytes; `size` says how many
    not_firmware,  // ELF, S-records, HTML, text: the text says how to convert it
    bad_content,   // a broken HEX file, data below the base, no program memory data, an empty file
  };
  ImageRefused(Reason reason, const std::string& text, std::uint64_t size = 0)
      : std::runtime_error(text), reason_(reason), size_(size) {}
  [[nodiscard]] Reason reason() const { return reason_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  Reason reason_;
  std::uint64_t size_;
};

// Reads the file and makes its image, or says why there is none. A binary
// image's size is checked before its content is read.
Result<FirmwareImage, ImageProblem> read_firmware_image(const std::filesystem::path& path,
                                                        const ImageOptions& options = {});

// The same decision on content already in memory; `name` is how messages
// name the file ("image \"firmware.hex\"").
Result<FirmwareImage, ImageProblem> firmware_image_from(std::span<const std::uint8_t> content, const std::string& name,
                                                        const ImageOptions& options = {});

// One line for the user on what goes to the device: format, first and last
// address, size, CRC-32, and what was left out.
std::string describe(const FirmwareImage& image);
// Just the part on what was left out; empty when nothing was.
std::string describe_left_out(const FirmwareImage& image);

}  // namespace tarnwick
