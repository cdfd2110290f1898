#pragma once
// Real pseudo-terminals for tests. PtyPair: the test plays the device on the
// master side while the code under test opens slave_path() like any serial
// port. TerminalHost: the test plays the host on a terminal path that some
// device (the simulated one) serves.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "common/byte_array.h"
#include "common/unique_fd.h"

namespace tarnwick::testing {

inline constexpr std::chrono::milliseconds terminal_io_timeout{5000};

// One end of a terminal, read and written as the other side of the line sees it.
class TerminalEnd {
 public:
  [[nodiscard]] int fd() const { return fd_.get(); }

  void write_all(const ByteArray& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t count = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw std::system_error(errno, std::generic_category(), "write to the pseudo-terminal");
      done += static_cast<std::size_t>(count);
    }
  }

  // Up to `count` bytes; fewer when `timeout` passes or the line hangs up first.
  [[nodiscard]] ByteArray read_bytes(std::size_t count, std::chrono::milliseconds timeout = terminal_io_timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ByteArray bytes;
    while (bytes.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd watched{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (watched.revents & POLLIN) == 0) break;
      std::uint8_t buffer[256];
      const ssize_t got = ::read(fd_.get(), buffer, std::min(sizeof buffer, count - bytes.size()));
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }

 protected:
  explicit TerminalEnd(UniqueFd fd) : fd_(std::move(fd)) {}
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

class PtyPair : public TerminalEnd {
 public:
  PtyPair() : TerminalEnd(UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))) {
    if (fd() < 0 || grantpt(fd()) != 0 || unlockpt(fd()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot make a pseudo-terminal");
    }
    slave_path_ = ptsname(fd());
    // Raw from the start, so nothing the test writes is echoed or cooked
    // before the code under test configures the line.
    const UniqueFd slave(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    tcgetattr(slave.get(), &raw);
    cfmakeraw(&raw);
    tcsetattr(slave.get(), TCSANOW, &raw);
  }

  [[nodiscard]] const std::string& slave_path() const { return slave_path_; }
  [[nodiscard]] int master() const { return fd(); }

  void hang_up() { close(); }

 private:
  std::string slave_path_;
};

// The host end of a terminal, opened the way a serial port is.
class TerminalHost : public TerminalEnd {
 public:
  explicit TerminalHost(const std::string& path)
      : TerminalEnd(UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))) {
    if (fd() < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  }
};

// Closing the master hangs the line up only once the master's last reference
// goes, and another process looking through /proc for a port's holders at
// that moment (a test running beside this one) holds one for a while: true
// once `host`, a descriptor open on the slave, sees the hang-up, within `limit`.
inline bool sees_hang_up(int host, std::chrono::milliseconds limit = terminal_io_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd watch{host, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(&watch, 1, static_cast<int>(left.count())) > 0 && (watch.revents & POLLHUP) != 0) return true;
  }
}

}  // namespace tarnwick::testing
