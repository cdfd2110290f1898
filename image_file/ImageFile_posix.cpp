/*
 * Opens a path for reading as one regular file and serves its size and content through a single
 * descriptor. The constructor must succeed first, and close() ends the object's use. Failures it
 * detects throw EInOutError with the file's name in the message, except that the destructor
 * ignores a failed close.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image_file/ImageFile.h"

namespace tarnwick {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& name, int error) {
  throw EInOutError(what + " \"" + name + "\": " + std::strerror(error));
}

}  // namespace

std::filesystem::path path_from_utf8(const std::string& text) { return text; }

bool names_a_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

ImageFile::ImageFile(const std::filesystem::path& path) : name_(path.string()), handle_(-1) {
  // Non-blocking so that opening a FIFO cannot wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fail("Cannot open file", name_, errno);
  handle_ = fd;
  struct stat info {};
  // Asks the open descriptor, not the path, so the answer concerns the very file that will be
  // read.
  if (::fstat(fd, &info) != 0) {
    // close() may overwrite errno, so the reason is kept first.
    const int error = errno;
    ::close(fd);
    fail("Cannot open file", name_, error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw EInOutError("Cannot open file \"" + name_ + "\": not a regular file");
  }
}

ImageFile::~ImageFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::int64_t ImageFile::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) fail("Cannot get the size of", name_, errno);
  return info.st_size;
}

// Reads from offset 0 on each call, whatever was read before. Short reads continue at `filled`,
// and an empty buffer returns at once.
void ImageFile::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::pread(static_cast<int>(handle_), buffer.data() + filled,
                                buffer.size() - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("Cannot read file", name_, errno);
    if (got == 0) {
      throw EInOutError("Cannot read file \"" + name_ + "\": it ended after " +
                        std::to_string(filled) + " of " + std::to_string(buffer.size()) + " bytes");
    }
    filled += static_cast<std::size_t>(got);
  }
}

void ImageFile::close() {
  const int fd = static_cast<int>(handle_);
  // Cleared before closing, so the destructor does not close the descriptor again when fail()
  // throws.
  handle_ = -1;
  if (::close(fd) != 0) fail("Cannot close file", name_, errno);
}

}  // namespace tarnwick
