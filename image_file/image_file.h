#pragma once
// Reading a firmware image from disk. The image is opened for reading only
// (a read-only file is as good an image as any), and anything that is not a
// regular file is refused before a byte is read, so a FIFO or a device node
// chosen by mistake can never block the program.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "common/result.h"

namespace tarnwick {

// A failed file operation as the window's handlers throw it, for its message
// box; the text names the file and carries the operating system's own message.
class EInOutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program keeps paths as UTF-8 text; this makes the platform's path of
// one without going through the system's narrow code page (which on Windows
// would garble a Chinese folder name).
std::filesystem::path path_from_utf8(const std::string& text);

// Follows links; a folder is not a file.
bool names_a_file(const std::filesystem::path& path);

// What a failed file operation says: it names the file and carries the
// operating system's own message ("Cannot open file \"a.bin\": ...").
template <class Value>
using FileResult = Result<Value, std::string>;

// The failure of a read that ended before the file's size was reached.
std::string short_read_error(const std::string& name, std::size_t filled, std::size_t wanted);

class ImageFile {
 public:
  // Opens for reading only; anything but a regular file is refused.
  static FileResult<ImageFile> open(const std::filesystem::path& path);
  ~ImageFile();
  ImageFile(ImageFile&&) noexcept;
  ImageFile& operator=(ImageFile&&) noexcept;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  [[nodiscard]] FileResult<std::int64_t> size() const;
  // Fills `buffer` from the start of the file; fewer bytes is a failure.
  FileResult<void> read_exact(std::span<std::uint8_t> buffer);
  // Closes now, so that a failed close is reported; the file stays closed
  // whether or not it succeeded.
  FileResult<void> close();

 private:
  // The open file as this operating system holds it; image_file_posix.cpp and
  // image_file_win32.cpp each define their own.
  struct Impl;
  ImageFile(std::string name, std::unique_ptr<Impl> impl);

  std::string name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
