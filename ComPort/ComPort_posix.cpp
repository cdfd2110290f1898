// The serial unit on Linux: termios on a terminal device.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "ComPort/ComPort.h"
#include "ComPort/custom_baud.h"
#include "common/UniqueFd.h"
#include "ComPort/sysfs_port_list.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

PortErrorKind kind_of(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return PortErrorKind::not_found;
    case EACCES:
    case EPERM: return PortErrorKind::permission_denied;
    case EBUSY: return PortErrorKind::in_use;
    case ENOTTY: return PortErrorKind::not_a_serial_port;
    case ETIMEDOUT: return PortErrorKind::timed_out;
    default: return PortErrorKind::io;
  }
}

// `error` is errno as the failed call left it, read by the caller before
// anything else could change it.
PortError os_error(const std::string& what, int error, PortErrorKind kind) {
  return {kind, what + ": " + std::strerror(error)};
}
PortError os_error(const std::string& what, int error) { return os_error(what, error, kind_of(error)); }

speed_t standard_speed(std::uint32_t rate) {
  switch (rate) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

tcflag_t character_size(int byte_size) {
  switch (byte_size) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    case 8: return CS8;
    default: return 0;
  }
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// A pseudo-terminal whose other end closed keeps reading 0 bytes and keeps
// polling readable: that is a hang-up, never a quiet line.
bool hung_up(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

class PosixBackend final : public PortBackend {
 public:
  [[nodiscard]] std::string device_path(const std::string& port) const override {
    if (port.find('/') != std::string::npos) return port;
    return "/dev/" + port;
  }

  bool open(const std::string& path, std::uint32_t baud_rate, int byte_size,
            PortError& error) override {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      error = os_error("cannot open " + path, errno);
      return false;
    }
    termios settings{};
    if (tcgetattr(fd.get(), &settings) != 0) {
      error = os_error(path + " is not a serial port", errno, PortErrorKind::not_a_serial_port);
      return false;
    }
    // No sharing, as on Windows: a port that another program holds stays its.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      error = errno == EWOULDBLOCK ? PortError{PortErrorKind::in_use, path + " is in use by another program"}
                                   : os_error("cannot lock " + path, errno);
      return false;
    }
    ioctl(fd.get(), TIOCEXCL);

    const tcflag_t size_bits = character_size(byte_size);
    if (size_bits == 0 || baud_rate == 0) {
      error = {PortErrorKind::settings_refused, "unsupported line settings: " + std::to_string(byte_size) +
                                                    " data bits at " + std::to_string(baud_rate) + " baud"};
      return false;
    }
    cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    settings.c_cflag |= size_bits | CLOCAL | CREAD;
    // With VMIN 0 an empty queue reads as 0 bytes, indistinguishable from a
    // hang-up; with VMIN 1 and O_NONBLOCK it reads as EAGAIN.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    const speed_t speed = standard_speed(baud_rate);
    if (speed != B0) {
      cfsetispeed(&settings, speed);
      cfsetospeed(&settings, speed);
    }
    if (tcsetattr(fd.get(), TCSANOW, &settings) != 0) {
      error = os_error("cannot configure " + path, errno, PortErrorKind::settings_refused);
      return false;
    }
    if (speed == B0) {
      if (int failure = set_custom_baud(fd.get(), baud_rate); failure != 0) {
        error = os_error("cannot set " + std::to_string(baud_rate) + " baud on " + path, failure,
                         PortErrorKind::settings_refused);
        return false;
      }
    }
    // tcsetattr succeeds when any part of the request took; check the parts we rely on.
    termios applied{};
    std::uint32_t applied_rate = 0;
    if (tcgetattr(fd.get(), &applied) != 0 || (applied.c_cflag & CSIZE) != size_bits ||
        (applied.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0 ||
        (speed != B0 ? cfgetospeed(&applied) != speed
                     : get_custom_baud(fd.get(), applied_rate) != 0 || applied_rate != baud_rate)) {
      error = {PortErrorKind::settings_refused, "the driver of " + path + " refused " + std::to_string(baud_rate) +
                                                    " baud, " + std::to_string(byte_size) +
                                                    " data bits, no parity, one stop bit"};
      return false;
    }
    // The unit never asserts DTR, and RTS stays low until the first write.
    // Lines without modem control (a pseudo-terminal) refuse this; that is fine.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd.get(), TIOCMBIC, &lines);

    fd_ = std::move(fd);
    // Ten bits a byte on an 8N1 line.
    byte_time_ = std::chrono::nanoseconds(10'000'000'000LL / baud_rate);
    baud_rate_ = baud_rate;
    return true;
  }

  void close() override { fd_.reset(); }

  IoResult purge(bool rx, bool tx) override {
    if (rx && tcflush(fd_.get(), TCIFLUSH) != 0) return fault("cannot purge the port");
    // Only bytes still waiting to leave are dropped. A pseudo-terminal has no
    // such queue: its flush would reach into the other end's unread input
    // and eat a frame that has already gone out.
    if (tx && pending_output() != 0 && tcflush(fd_.get(), TCOFLUSH) != 0) return fault("cannot purge the port");
    return {};
  }

  IoResult assert_rts() override {
    int lines = TIOCM_RTS;
    if (ioctl(fd_.get(), TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
      return fault("cannot raise RTS");
    }
    return {};
  }

  IoResult write(const std::uint8_t* bytes, std::int32_t count) override {
    const auto deadline = Clock::now() + write_budget(count, baud_rate_);
    IoResult result;
    while (result.count < count) {
      const ssize_t written = ::write(fd_.get(), bytes + result.count,
                                      static_cast<std::size_t>(count - result.count));
      if (written > 0) {
        result.count += static_cast<std::int32_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno != EAGAIN) return fault("cannot write to the port", result.count);
      const int wait = milliseconds_until(deadline);
      if (wait == 0) break;
      pollfd watch{fd_.get(), POLLOUT, 0};
      if (::poll(&watch, 1, wait) < 0 && errno != EINTR) return fault("cannot wait for the port", result.count);
      if (hung_up(watch.revents)) return hang_up(result.count);
    }
    // Return once the bytes have left, or the budget is spent, so that the
    // next write's purge drops only what could not go out in time.
    // Sleeping for the queued bytes' wire time keeps a fast line fast.
    for (int pending = pending_output(); result.count == count && pending > 0; pending = pending_output()) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      const auto drain = std::max<Clock::duration>(byte_time_ * pending, std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::min<Clock::duration>(drain, deadline - now));
    }
    return result;
  }

  IoResult read(std::uint8_t* bytes, std::int32_t count) override {
    const auto total_deadline = Clock::now() + std::chrono::milliseconds(port_timeouts.ReadTotalTimeoutConstant);
    const auto gap = std::chrono::milliseconds(port_timeouts.ReadIntervalTimeout);
    Clock::time_point last_byte{};
    IoResult result;
    while (result.count < count) {
      const ssize_t got = ::read(fd_.get(), bytes + result.count,
                                 static_cast<std::size_t>(count - result.count));
      if (got > 0) {
        result.count += static_cast<std::int32_t>(got);
        last_byte = Clock::now();
        continue;
      }
      if (got == 0) return hang_up(result.count);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fault("cannot read from the port", result.count);
      const auto deadline = result.count > 0 ? std::min(total_deadline, last_byte + gap) : total_deadline;
      const int wait = milliseconds_until(deadline);
      if (wait == 0) break;
      pollfd watch{fd_.get(), POLLIN, 0};
      if (::poll(&watch, 1, wait) < 0 && errno != EINTR) return fault("cannot wait for the port", result.count);
      if (hung_up(watch.revents) && (watch.revents & POLLIN) == 0) return hang_up(result.count);
    }
    return result;
  }

  std::int32_t queued_input(PortError& error) override { return queued(FIONREAD, error); }
  std::int32_t queued_output(PortError& error) override { return queued(TIOCOUTQ, error); }

  std::int32_t wait_for_input(std::chrono::milliseconds timeout, PortError& error) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      pollfd watch{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&watch, 1, milliseconds_until(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = os_error("cannot wait for the port", errno);
        return -1;
      }
      // Readiness says little on a terminal (a hang-up also polls readable),
      // so the count decides.
      return queued(FIONREAD, error);
    }
  }

  [[nodiscard]] std::intptr_t native_handle() const override { return fd_.valid() ? fd_.get() : -1; }

 private:
  // Bytes written but not yet sent; -1 when the driver cannot tell.
  int pending_output() const {
    int bytes = 0;
    return ioctl(fd_.get(), TIOCOUTQ, &bytes) == 0 ? bytes : -1;
  }

  static IoResult fault(const std::string& what, std::int32_t count = 0) {
    return {count, true, os_error(what, errno)};
  }
  static IoResult hang_up(std::int32_t count) {
    return {count, true, {PortErrorKind::hung_up, "the serial line hung up (device removed or closed)"}};
  }

  std::int32_t queued(unsigned long request, PortError& error) {
    pollfd watch{fd_.get(), 0, 0};
    if (::poll(&watch, 1, 0) < 0) {
      error = os_error("cannot query the port", errno);
      return -1;
    }
    if (hung_up(watch.revents)) {
      error = hang_up(0).error;
      return -1;
    }
    int bytes = 0;
    if (ioctl(fd_.get(), request, &bytes) != 0) {
      error = os_error("cannot query the port", errno);
      return -1;
    }
    return bytes;
  }

  UniqueFd fd_;
  std::chrono::nanoseconds byte_time_{0};
  std::uint32_t baud_rate_ = 0;
};

}  // namespace

std::unique_ptr<PortBackend> make_native_backend() { return std::make_unique<PosixBackend>(); }

std::int32_t list_com_ports(TStrings& target) { return list_com_ports_in(target, SysfsPortScan{}); }

}  // namespace tarnwick
