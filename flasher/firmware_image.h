#pragma once
// Reading the image to flash. Everything that could stop a run for a local
// reason is found here, before a port is opened or a byte is sent.
#include <filesystem>
#include <stdexcept>

#include "image_file/firmware_image.h"

namespace tarnwick::flasher {

// The image cannot be flashed; the text names the file and, where the
// operating system refused something, carries its message.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The image of a regular, readable file: a binary image of 1 to 65,535
// bytes, or the program memory of an Intel HEX file.
FirmwareImage load_firmware_image(const std::filesystem::path& path, const ImageOptions& options = {});

}  // namespace tarnwick::flasher
