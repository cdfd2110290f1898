#pragma once
// Notices serial ports that appear and go away (a station's hot-plug). Linux
// watches /dev and /dev/serial/by-id with inotify; Windows re-reads the port
// list when the system reports a device change (or every half second where
// it cannot). Either may watch a folder of links instead, e.g. links a udev
// rule makes per hub slot. One file per platform.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick {

// The watch cannot start or cannot go on; the text carries the system's reason.
class PortWatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PortWatch {
 public:
  // The system's serial ports when `folder` is empty, else the entries of
  // `folder` that lead to a character device. Throws PortWatchError.
  explicit PortWatch(const std::string& folder);
  ~PortWatch();
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;

  // What is watched and how, for the user.
  [[nodiscard]] std::string description() const;

  // The ports there now, as names the serial unit opens.
  [[nodiscard]] std::vector<std::string> ports() const;

  struct Change {
    bool ports_may_differ = false;
    // Ports whose entry went away, even if one of that name is back by now:
    // a board pulled and plugged in again at once is a new board.
    std::vector<std::string> removed;
    // Ports whose device node changed its owner or permissions: one that
    // could not be opened may be worth another try.
    std::vector<std::string> touched;
  };
  // Waits up to `timeout` for something to change. Throws PortWatchError
  // when the watch itself fails (the watched folder went away).
  Change wait(std::chrono::milliseconds timeout);

  // Whether this program may open `port` now. A port that has just appeared
  // may still be getting its group and permissions from udev.
  [[nodiscard]] static bool may_open(const std::string& port);

  // The device behind a port's name (a link's target), where the system's
  // details of the port (USB serial number, by-id name) are found.
  [[nodiscard]] static std::string device_of(const std::string& port);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
