/*
 * Reads a disk file through the wide-character Win32 calls. open() gives out an ImageFile only
 * after the handle proves to be a disk file; size(), read_exact() and close() then use that
 * handle. A failed call becomes a text with the file's name and the system's reason.
 */
#include <windows.h>

#include <algorithm>

#include "common/unique_handle.h"
#include "common/win32_text.h"
#include "image_file/image_file.h"

namespace tarnwick {
namespace {

Failure<std::string> fail(const std::string& what, const std::string& name) {
  // Fetched before the text is built, because a later system call could replace the thread's last
  // error.
  const std::string reason = win32::last_error_message();
  return Failure{what + " \"" + name + "\": " + reason};
}

}  // namespace

struct ImageFile::Impl {
  UniqueHandle file;
};

std::filesystem::path path_from_utf8(const std::string& text) { return win32::widen(text); }

bool names_a_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // A device or a pipe (under Wine a FIFO or /dev/zero of the host) may show
  // no attributes and still be there: opening it says what it is.
  const DWORD error = GetLastError();
  // Only a missing or malformed name counts as no file; access denied, for one, still answers
  // true.
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME;
}

ImageFile::ImageFile(std::string name, std::unique_ptr<Impl> impl) : name_(std::move(name)), impl_(std::move(impl)) {}
ImageFile::~ImageFile() = default;
ImageFile::ImageFile(ImageFile&&) noexcept = default;
ImageFile& ImageFile::operator=(ImageFile&&) noexcept = default;

FileResult<ImageFile> ImageFile::open(const std::filesystem::path& path) {
  const std::string name = win32::narrow(path.wstring());
  auto impl = std::make_unique<Impl>();
  // Others may go on reading and writing the file, but without FILE_SHARE_DELETE they cannot
  // delete or rename it while it is open.
  impl->file.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!impl->file.valid()) return fail("Cannot open file", name);
  if (GetFileType(impl->file.get()) != FILE_TYPE_DISK) {
    return Failure{"Cannot open file \"" + name + "\": not a regular file"};
  }
  return ImageFile(name, std::move(impl));
}

FileResult<std::int64_t> ImageFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(impl_->file.get(), &size)) return fail("Cannot get the size of", name_);
  return static_cast<std::int64_t>(size.QuadPart);
}

FileResult<void> ImageFile::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    DWORD got = 0;
    // At most 1 MiB at a time, so the count fits the 32-bit DWORD.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - filled, 1u << 20));
    // Each read names its offset, as pread does: the file position left by
    // an earlier read (of the first bytes, say) does not matter.
    OVERLAPPED at{};
    // Offset 0x100000005 goes out as Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(filled & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(filled) >> 32);
    if (!ReadFile(impl_->file.get(), buffer.data() + filled, want, &got, &at)) {
      // With an OVERLAPPED given, a read at the end of the file fails with this code instead of
      // succeeding with zero bytes.
      if (GetLastError() == ERROR_HANDLE_EOF) return Failure{short_read_error(name_, filled, buffer.size())};
      return fail("Cannot read file", name_);
    }
    if (got == 0) return Failure{short_read_error(name_, filled, buffer.size())};
    filled += got;
  }
  return {};
}

FileResult<void> ImageFile::close() {
  if (!impl_->file.close()) return fail("Cannot close file", name_);
  return {};
}

}  // namespace tarnwick
