#pragma once
// A real pseudo-terminal: the test plays the device on the master side while
// the code under test opens the slave path like any serial port.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/UniqueFd.h"
#include "common/ByteArray.h"

namespace tarnwick::testing {

class PtyPair {
 public:
  PtyPair() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!master_.valid() || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) {
      throw std::runtime_error("cannot make a pseudo-terminal");
    }
    slave_path_ = ptsname(master_.get());
    // Raw from the start, so nothing the test writes is echoed or cooked
    // before the code under test configures the line.
    UniqueFd slave(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    tcgetattr(slave.get(), &raw);
    cfmakeraw(&raw);
    tcsetattr(slave.get(), TCSANOW, &raw);
  }

  [[nodiscard]] const std::string& slave_path() const { return slave_path_; }
  [[nodiscard]] int master() const { return master_.get(); }

  void send(const ByteArray& bytes) const {
    if (::write(master_.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("short write to the pseudo-terminal");
    }
  }

  // Whatever the other side wrote, waiting until `count` bytes or a deadline.
  [[nodiscard]] ByteArray receive(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    ByteArray bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd watch{master_.get(), POLLIN, 0};
      if (::poll(&watch, 1, 20) <= 0) continue;
      std::uint8_t buffer[256];
      const ssize_t got = ::read(master_.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }

  void hang_up() { master_.reset(); }

 private:
  UniqueFd master_;
  std::string slave_path_;
};

}  // namespace tarnwick::testing
