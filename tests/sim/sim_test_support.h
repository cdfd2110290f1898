#pragma once
// Helpers shared by the simulated-device tests: an image pattern, a scripted host that drives
// the state machine the way the real host does, and the host end of a real terminal.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "sim/sim_device.h"

namespace tarnwick::sim::testing {

inline std::vector<std::uint8_t> pattern_image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) {
    image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return image;
}

// The data frame the host sends for the block at `offset`: 16 bytes, fewer for the last.
inline std::vector<std::uint8_t> block_at(const std::vector<std::uint8_t>& image, std::size_t offset) {
  const std::size_t length = std::min(max_block_bytes, image.size() - offset);
  return data_frame(std::span{image}.subspan(offset, length));
}

inline std::vector<std::uint8_t> reply(Reply code) { return reply_frame(code); }

inline std::vector<std::uint8_t> with_bad_checksum(std::vector<std::uint8_t> frame) {
  frame.back() ^= 0x01;
  return frame;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> joined;
  for (const auto& part : parts) {
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

// The host end of a pseudo-terminal, opened the way a serial port is.
class TerminalHost {
 public:
  explicit TerminalHost(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!fd_) {
      throw std::system_error(errno, std::generic_category(), "open " + path);
    }
  }

  void write_all(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t count = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (count < 0) {
        throw std::system_error(errno, std::generic_category(), "write");
      }
      done += static_cast<std::size_t>(count);
    }
  }

  // Up to `count` bytes; fewer when `timeout` passes first.
  std::vector<std::uint8_t> read_bytes(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      pollfd watched{fd_.get(), POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0 || (watched.revents & POLLIN) == 0) {
        break;
      }
      std::uint8_t buffer[64];
      const ssize_t got = ::read(fd_.get(), buffer, std::min(sizeof buffer, count - bytes.size()));
      if (got <= 0) {
        break;
      }
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

inline constexpr std::chrono::milliseconds io_timeout{5000};

}  // namespace tarnwick::sim::testing
