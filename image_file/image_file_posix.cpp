/*
 * Reads an image through one POSIX descriptor held from construction until close. The constructor
 * opens the path first and checks the type on that open descriptor, so the file checked is the
 * file later read. Failed calls on it become EInOutError with the errno text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "image_file/image_file.h"

namespace tarnwick {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& name, int error) {
  throw EInOutError(what + " \"" + name + "\": " + std::strerror(error));
}

}  // namespace

struct ImageFile::Impl {
  UniqueFd fd;
};

std::filesystem::path path_from_utf8(const std::string& text) { return text; }

// A FIFO or device passes here and is refused by the constructor; a failed stat counts as no file.
bool names_a_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

ImageFile::ImageFile(const std::filesystem::path& path) : name_(path.string()), impl_(std::make_unique<Impl>()) {
  // Non-blocking so that opening a FIFO cannot wait for a writer.
  impl_->fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!impl_->fd.valid()) fail("Cannot open file", name_, errno);
  struct stat info {};
  if (::fstat(impl_->fd.get(), &info) != 0) fail("Cannot open file", name_, errno);
  if (!S_ISREG(info.st_mode)) throw EInOutError("Cannot open file \"" + name_ + "\": not a regular file");
}

// Defaulted where Impl is complete, which unique_ptr needs to delete it.
ImageFile::~ImageFile() = default;

std::int64_t ImageFile::size() const {
  struct stat info {};
  if (::fstat(impl_->fd.get(), &info) != 0) fail("Cannot get the size of", name_, errno);
  return info.st_size;
}

void ImageFile::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got =
        ::pread(impl_->fd.get(), buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(filled));
    // A signal before any byte arrived is no failure; the same range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("Cannot read file", name_, errno);
    // The loop never asks for zero bytes, so zero means the end of the file.
    if (got == 0) {
      throw short_read_error(name_, filled, buffer.size());
    }
    filled += static_cast<std::size_t>(got);
  }
}

void ImageFile::close() {
  if (!impl_->fd.close()) fail("Cannot close file", name_, errno);
}

}  // namespace tarnwick
