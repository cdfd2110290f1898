#pragma once
// Tests that change or watch the machine's own serial ports (/dev and
// /dev/serial/by-id) hold this lock while they do: run side by side, one
// test's by-id link would be a board plugged into the other's station.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarnwick::testing {

class SystemPortsLock {
 public:
  SystemPortsLock() : fd_(::open("/tmp/tarnwick-tests-system-ports.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~SystemPortsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SystemPortsLock(const SystemPortsLock&) = delete;
  SystemPortsLock& operator=(const SystemPortsLock&) = delete;

 private:
  int fd_;
};

}  // namespace tarnwick::testing
