// The stamp's state file on POSIX: a lock file held with flock, and a state
// written beside its place, flushed and renamed over it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/cli/station/stamp.h"
#include "common/unique_fd.h"

namespace tarnwick::cli {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw StampError(what + " " + path + ": " + std::strerror(error));
}

void write_all(int fd, const std::string& text, const std::string& path) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("cannot write the stamp state file", path, errno);
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace

struct StateLock::Held {
  UniqueFd fd;
};

StateLock::StateLock(const std::string& path, std::chrono::milliseconds patience) : held_(std::make_unique<Held>()) {
  held_->fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!held_->fd) fail("cannot open the stamp lock file", path, errno);
  // flock is held per open file, so slots of one station exclude each other
  // as much as two stations do. A holder keeps it for one read and one write;
  // one that keeps it longer has stopped, and must not stop this station too.
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (::flock(held_->fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) fail("cannot lock", path, errno);
    if (std::chrono::steady_clock::now() >= give_up) {
      throw StampError("another program has held the lock on " + path + " for over " +
                       std::to_string(patience.count()) + " ms; is a station stopped halfway?");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Closing the file drops the lock.
StateLock::~StateLock() = default;

std::optional<std::string> read_state_file(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Only a file that is not there starts afresh: any other failure must not
  // look like a new counter and hand out numbers again.
  if (!file && errno == ENOENT) return std::nullopt;
  if (!file) fail("cannot read the stamp state file", path, errno);
  std::string content;
  char chunk[512];
  for (;;) {
    const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("cannot read the stamp state file", path, errno);
    if (count == 0) return content;
    content.append(chunk, static_cast<std::size_t>(count));
  }
}

void replace_state_file(const std::string& path, const std::string& text) {
  const std::string fresh = path + ".new";
  UniqueFd file(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) fail("cannot write the stamp state file", fresh, errno);
  write_all(file.get(), text, fresh);
  if (::fsync(file.get()) != 0) fail("cannot flush the stamp state file", fresh, errno);
  if (!file.close()) fail("cannot close the stamp state file", fresh, errno);
  if (::rename(fresh.c_str(), path.c_str()) != 0) fail("cannot replace the stamp state file", path, errno);
  // The rename itself is only safe from a power cut once the folder is on disk.
  const std::filesystem::path place(path);
  const std::string folder = place.has_parent_path() ? place.parent_path().string() : std::string(".");
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) fail("cannot open the folder of the stamp state file", folder, errno);
  if (::fsync(directory.get()) != 0) fail("cannot flush the folder of the stamp state file", folder, errno);
}

}  // namespace tarnwick::cli
