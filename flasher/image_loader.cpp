/*
 * Loads a firmware image from a path or from bytes in memory and returns either the image or an
 * ImageProblem. Both public loaders wrap their reader call in a lambda and hand it to one
 * template, which forces an option, runs the reader and turns two exception types into a kind and
 * a message. Any other exception passes through to the caller.
 */
#include "flasher/image_loader.h"

#include "image_file/image_file.h"

namespace tarnwick::flasher {
namespace {

ImageProblem::Kind kind_of(ImageRefused::Reason reason) {
  switch (reason) {
    case ImageRefused::Reason::too_large: return ImageProblem::Kind::too_large;
    case ImageRefused::Reason::not_firmware: return ImageProblem::Kind::not_firmware;
    case ImageRefused::Reason::bad_content: return ImageProblem::Kind::bad_content;
  }
  // Reached only by a value outside the enumerators. No reason maps to unreadable, which comes
  // from EInOutError alone.
  return ImageProblem::Kind::bad_content;
}

// The reader throws, as the window's Open expects of it; here its reasons
// become values.
template <class Read>
Result<FirmwareImage, ImageProblem> loaded(const ImageOptions& options, Read&& read) {
  try {
    // Works on a copy because options is const; a caller's accept_empty of true is overridden.
    ImageOptions flashable = options;
    // The device refuses an empty image, and there would be nothing to write.
    flashable.accept_empty = false;
    return read(flashable);
  } catch (const EInOutError& error) {
    return Failure{ImageProblem{ImageProblem::Kind::unreadable, error.what()}};
  } catch (const ImageRefused& error) {
    return Failure{ImageProblem{kind_of(error.reason()), error.what()}};
  }
}

}  // namespace

const char* describe(ImageProblem::Kind kind) {
  switch (kind) {
    case ImageProblem::Kind::unreadable: return "unreadable";
    case ImageProblem::Kind::too_large: return "too large";
    case ImageProblem::Kind::not_firmware: return "not firmware";
    case ImageProblem::Kind::bad_content: return "bad content";
  }
  return "bad content";
}

Result<FirmwareImage, ImageProblem> load_firmware_image(const std::filesystem::path& path,
                                                        const ImageOptions& options) {
  // Capturing path by reference holds because loaded calls the lambda before it returns.
  return loaded(options, [&](const ImageOptions& flashable) { return read_firmware_image(path, flashable); });
}

Result<FirmwareImage, ImageProblem> firmware_image_in_memory(std::span<const std::uint8_t> content,
                                                             const std::string& name, const ImageOptions& options) {
  return loaded(options, [&](const ImageOptions& flashable) { return firmware_image_from(content, name, flashable); });
}

}  // namespace tarnwick::flasher
