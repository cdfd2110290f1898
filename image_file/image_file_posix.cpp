/*
 * Reads a regular file through a POSIX descriptor. open() yields an ImageFile only once the type
 * is checked; size() and read_exact() then work on that same descriptor until close(). A failed
 * system call comes back as a text naming the file.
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

// Takes the error number by value, since the string building here could change errno.
Failure<std::string> fail(const std::string& what, const std::string& name, int error) {
  return Failure{what + " \"" + name + "\": " + std::strerror(error)};
}

}  // namespace

struct ImageFile::Impl {
  UniqueFd fd;
};

std::filesystem::path path_from_utf8(const std::string& text) { return text; }

bool names_a_file(const std::filesystem::path& path) {
  struct stat info {};
  // True for a FIFO or a device too; open() is what turns those away.
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

ImageFile::ImageFile(std::string name, std::unique_ptr<Impl> impl) : name_(std::move(name)), impl_(std::move(impl)) {}
ImageFile::~ImageFile() = default;
ImageFile::ImageFile(ImageFile&&) noexcept = default;
ImageFile& ImageFile::operator=(ImageFile&&) noexcept = default;

FileResult<ImageFile> ImageFile::open(const std::filesystem::path& path) {
  const std::string name = path.string();
  auto impl = std::make_unique<Impl>();
  // Non-blocking so that opening a FIFO cannot wait for a writer.
  impl->fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!impl->fd.valid()) return fail("Cannot open file", name, errno);
  struct stat info {};
  // Asks the open descriptor rather than the path, so the type checked is that of the very file to
  // be read.
  if (::fstat(impl->fd.get(), &info) != 0) return fail("Cannot open file", name, errno);
  if (!S_ISREG(info.st_mode)) return Failure{"Cannot open file \"" + name + "\": not a regular file"};
  return ImageFile(name, std::move(impl));
}

FileResult<std::int64_t> ImageFile::size() const {
  struct stat info {};
  if (::fstat(impl_->fd.get(), &info) != 0) return fail("Cannot get the size of", name_, errno);
  return static_cast<std::int64_t>(info.st_size);
}

FileResult<void> ImageFile::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // Reads at an explicit offset: if 6 of 10 bytes arrive, the next turn asks for 4 at offset 6.
    const ssize_t got =
        ::pread(impl_->fd.get(), buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("Cannot read file", name_, errno);
    if (got == 0) return Failure{short_read_error(name_, filled, buffer.size())};
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

FileResult<void> ImageFile::close() {
  if (!impl_->fd.close()) return fail("Cannot close file", name_, errno);
  return {};
}

}  // namespace tarnwick
