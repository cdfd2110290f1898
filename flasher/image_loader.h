#pragma once
// Reading the image to flash. Everything that could stop a run for a local
// reason is found here, before a port is opened or a byte is sent.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/result.h"
#include "image_file/firmware_image.h"

namespace tarnwick::flasher {

// Why an image cannot be flashed.
struct ImageProblem {
  enum class Kind {
    unreadable,    // a file operation failed; the text carries the system's message
    too_large,     // more than 65,535 bytes from base to end
    not_firmware,  // ELF, S-records, HTML, text: the text says how to convert it
    bad_content,   // a broken HEX file, data below the base, nothing to send
  };
  Kind kind = Kind::unreadable;
  // Names the file and says why, for the user.
  std::string message;
};

// A short English name of the kind, for JSON and logs.
const char* describe(ImageProblem::Kind kind);

// The image of a regular, readable file: a binary image of 1 to 65,535
// bytes, or the program memory of an Intel HEX file.
Result<FirmwareImage, ImageProblem> load_firmware_image(const std::filesystem::path& path,
                                                        const ImageOptions& options = {});

// The same for content already in memory; `name` is how messages name it.
Result<FirmwareImage, ImageProblem> firmware_image_in_memory(std::span<const std::uint8_t> content,
                                                             const std::string& name, const ImageOptions& options = {});

}  // namespace tarnwick::flasher
