#include "flasher/firmware_image.h"

#include "image_file/ImageFile.h"
#include "protocol/frames.h"

namespace tarnwick::flasher {

ByteArray load_firmware_image(const std::filesystem::path& path) {
  try {
    ImageFile file(path);
    const std::int64_t size = file.size();
    const std::u8string utf8 = path.u8string();
    const std::string name = "image \"" + std::string(utf8.begin(), utf8.end()) + "\"";
    if (size > protocol::max_image_size) {
      throw ImageError(name + " has " + std::to_string(size) + " bytes; the device takes at most " +
                       std::to_string(protocol::max_image_size));
    }
    // The device refuses an empty image, and there would be nothing to write.
    if (size == 0) throw ImageError(name + " is empty");
    ByteArray image(static_cast<std::size_t>(size));
    file.read_exact(image);
    file.close();
    return image;
  } catch (const EInOutError& error) {
    throw ImageError(error.what());
  }
}

}  // namespace tarnwick::flasher
