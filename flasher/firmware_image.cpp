#include "flasher/firmware_image.h"

#include "image_file/image_file.h"

namespace tarnwick::flasher {

FirmwareImage load_firmware_image(const std::filesystem::path& path, const ImageOptions& options) {
  try {
    ImageOptions flashable = options;
    // The device refuses an empty image, and there would be nothing to write.
    flashable.accept_empty = false;
    return read_firmware_image(path, flashable);
  } catch (const EInOutError& error) {
    throw ImageError(error.what());
  } catch (const ImageRefused& error) {
    throw ImageError(error.what());
  }
}

}  // namespace tarnwick::flasher
