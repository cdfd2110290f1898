// The serial unit on Linux: termios on a terminal device.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "com_port/com_port.h"
#include "com_port/custom_baud.h"
#include "com_port/low_latency_linux.h"
#include "com_port/port_claim_linux.h"
#include "com_port/sysfs_port_list.h"
#include "common/line_bits.h"
#include "common/unique_fd.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

PortErrorKind kind_of(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENOTDIR:
    case ENXIO: return PortErrorKind::not_found;
    case EACCES:
    case EPERM: return PortErrorKind::permission_denied;
    case EBUSY: return PortErrorKind::in_use;
    case ENOTTY:
    case EISDIR: return PortErrorKind::not_a_serial_port;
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

// The error a system call has just left in errno. `what` is a plain text,
// so that nothing runs between the failed call and this reading of errno.
PortError errno_error(const char* what) {
  const int failure = errno;
  return os_error(what, failure);
}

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

// The three calls of every block, straight to the kernel. glibc makes read,
// write and poll cancellation points, and once the process has started a
// thread (opening a port on a busy machine searches /proc on several) every
// such call switches cancellation on and off around the system call: some
// 45 instructions each, 135 a block. No thread of this program is ever
// cancelled, so there is nothing for that to guard.
ssize_t line_read(int fd, void* bytes, std::size_t count) { return ::syscall(SYS_read, fd, bytes, count); }
ssize_t line_write(int fd, const void* bytes, std::size_t count) { return ::syscall(SYS_write, fd, bytes, count); }
int line_poll(pollfd* watch, int timeout_ms) {
  timespec limit{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000};
  return static_cast<int>(::syscall(SYS_ppoll, watch, nfds_t{1}, &limit, nullptr, std::size_t{0}));
}

// A pseudo-terminal whose other end closed keeps reading 0 bytes and keeps
// polling readable: that is a hang-up, never a quiet line.
bool hung_up(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

// Everything Open changed on a terminal, undone in reverse when the line is
// let go, whether by Close or by a failure half-way through Open: a port
// shared with a console, or the user's own terminal, is left as it was found.
class HeldLine {
 public:
  explicit HeldLine(UniqueFd fd) : fd_(std::move(fd)) {}
  ~HeldLine() {
    low_latency_.reset();
    if (modem_lines_) ioctl(fd_.get(), TIOCMSET, &*modem_lines_);
    if (settings_) restore_line_settings(fd_.get(), *settings_);
    // While any other descriptor keeps the terminal open the flag would stay,
    // and every later open by a user without privileges would fail as busy.
    if (exclusive_) ioctl(fd_.get(), TIOCNXCL);
  }
  HeldLine(const HeldLine&) = delete;
  HeldLine& operator=(const HeldLine&) = delete;

  [[nodiscard]] int fd() const { return fd_.get(); }
  void set_exclusive() {
    if (ioctl(fd_.get(), TIOCEXCL) == 0) exclusive_ = true;
  }
  // Call before the first change to the settings.
  void remember_settings(const SavedLineSettings& settings) { settings_ = settings; }
  void remember_modem_lines() {
    int lines = 0;
    if (ioctl(fd_.get(), TIOCMGET, &lines) == 0) modem_lines_ = lines;
  }
  void take_lock(PortLockFile lock) { lock_ = std::move(lock); }
  void request_low_latency(const std::string& path, const std::filesystem::path& usb_serial_sysfs) {
    low_latency_.emplace(fd_.get(), path, usb_serial_sysfs);
  }
  [[nodiscard]] PortLatency latency() const { return low_latency_ ? low_latency_->report() : PortLatency{}; }

 private:
  // Declared first, so removed last: after the descriptor is closed.
  PortLockFile lock_;
  UniqueFd fd_;
  bool exclusive_ = false;
  std::optional<SavedLineSettings> settings_;
  std::optional<int> modem_lines_;
  std::optional<LowLatencyRequest> low_latency_;
};

class PosixBackend final : public PortBackend {
 public:
  explicit PosixBackend(std::filesystem::path usb_serial_sysfs) : usb_serial_sysfs_(std::move(usb_serial_sysfs)) {}

  // A name without a leading slash lives under /dev: "ttyUSB0", "pts/7".
  [[nodiscard]] std::string device_path(const std::string& port) const override {
    if (port.starts_with('/')) return port;
    return "/dev/" + port;
  }

  PortResult<void> open(const std::string& path, std::uint32_t baud_rate, int byte_size) override {
    // Checked before the device is touched: opening a real port can already
    // move its modem lines, and a holder must not see that.
    PortLockFile lock;
    if (struct stat status{};
        ::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode) && is_terminal_device(status.st_rdev)) {
      if (is_console_alias(status.st_rdev)) {
        return Failure{PortError{PortErrorKind::not_a_serial_port,
                                 path + " is not a serial port (it is a console or the controlling terminal)"}};
      }
      if (const std::optional<PortHolder> holder = find_other_holder(status.st_rdev)) {
        return Failure{PortError{PortErrorKind::in_use, path + " is in use by " + describe(*holder)}};
      }
      if (const std::optional<PortHolder> holder = lock.take(path)) {
        return Failure{PortError{PortErrorKind::in_use, path + " is in use by " + describe(*holder)}};
      }
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      const int failure = errno;
      return Failure{os_error("cannot open " + path, failure)};
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
      const int failure = errno;
      return Failure{os_error("cannot look at " + path, failure)};
    }
    if (!S_ISCHR(opened.st_mode) || is_console_alias(opened.st_rdev)) {
      return Failure{
          PortError{PortErrorKind::not_a_serial_port, path + " is not a serial port: " + std::strerror(ENOTTY)}};
    }
    termios settings{};
    if (tcgetattr(fd.get(), &settings) != 0) {
      const int failure = errno;
      return Failure{os_error(path + " is not a serial port", failure, PortErrorKind::not_a_serial_port)};
    }
    SavedLineSettings found_settings;
    if (int failure = save_line_settings(fd.get(), found_settings); failure != 0) {
      return Failure{os_error("cannot read the settings of " + path, failure, PortErrorKind::not_a_serial_port)};
    }
    // No sharing, as on Windows: a port that another program holds stays its.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int failure = errno;
      if (failure != EWOULDBLOCK) return Failure{os_error("cannot lock " + path, failure)};
      // The lock table names its holder even where the search before the
      // open could not look (another user's program).
      const std::optional<PortHolder> holder = lock_table_holder(opened.st_dev, opened.st_ino);
      return Failure{
          PortError{PortErrorKind::in_use, path + " is in use by " + (holder ? describe(*holder) : "another program")}};
    }
    auto line = std::make_unique<HeldLine>(std::move(fd));
    line->take_lock(std::move(lock));
    line->set_exclusive();
    // Before the line settings, so that a failure in them shows that the
    // request is taken back as well.
    line->request_low_latency(path, usb_serial_sysfs_);

    const tcflag_t size_bits = character_size(byte_size);
    if (size_bits == 0 || baud_rate == 0) {
      return Failure{
          PortError{PortErrorKind::settings_refused, "unsupported line settings: " + std::to_string(byte_size) +
                                                         " data bits at " + std::to_string(baud_rate) + " baud"}};
    }
    line->remember_settings(found_settings);
    line->remember_modem_lines();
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
    if (tcsetattr(line->fd(), TCSANOW, &settings) != 0) {
      const int failure = errno;
      return Failure{os_error("cannot configure " + path, failure, PortErrorKind::settings_refused)};
    }
    if (speed == B0) {
      if (int failure = set_custom_baud(line->fd(), baud_rate); failure != 0) {
        return Failure{os_error("cannot set " + std::to_string(baud_rate) + " baud on " + path, failure,
                                PortErrorKind::settings_refused)};
      }
    }
    // tcsetattr succeeds when any part of the request took; check the parts we rely on.
    termios applied{};
    std::uint32_t applied_rate = 0;
    if (tcgetattr(line->fd(), &applied) != 0 || (applied.c_cflag & CSIZE) != size_bits ||
        (applied.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0 ||
        (speed != B0 ? cfgetospeed(&applied) != speed
                     : get_custom_baud(line->fd(), applied_rate) != 0 || applied_rate != baud_rate)) {
      return Failure{PortError{PortErrorKind::settings_refused,
                               "the driver of " + path + " refused " + std::to_string(baud_rate) + " baud, " +
                                   std::to_string(byte_size) + " data bits, no parity, one stop bit"}};
    }
    // The unit never asserts DTR, and RTS stays low until the first write.
    // Lines without modem control (a pseudo-terminal) refuse this; that is fine.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(line->fd(), TIOCMBIC, &lines);

    line_ = std::move(line);
    has_output_queue_ = !is_pseudo_terminal(opened.st_rdev);
    output_may_be_pending_ = has_output_queue_;
    rts_raised_ = false;
    ahead_begin_ = ahead_end_ = 0;
    byte_time_ = std::chrono::nanoseconds(bits_per_byte * 1'000'000'000LL / baud_rate);
    baud_rate_ = baud_rate;
    return {};
  }

  void close() override { line_.reset(); }

  PortResult<void> purge(bool rx, bool tx) override {
    if (rx) {
      ahead_begin_ = ahead_end_ = 0;
      if (tcflush(fd(), TCIFLUSH) != 0) return Failure{errno_error("cannot purge the port")};
    }
    // Only bytes still waiting to leave are dropped. A pseudo-terminal has no
    // such queue: its flush would reach into the other end's unread input
    // and eat a frame that has already gone out.
    if (tx && output_may_be_pending_) {
      const int pending = pending_output();
      if (pending != 0 && tcflush(fd(), TCOFLUSH) != 0) return Failure{errno_error("cannot purge the port")};
      output_may_be_pending_ = pending < 0;
    }
    return {};
  }

  PortResult<void> assert_rts() override {
    // Once per open: nothing else moves the line, and a pseudo-terminal
    // would refuse the request on every block.
    if (rts_raised_) return {};
    int lines = TIOCM_RTS;
    if (ioctl(fd(), TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
      return Failure{errno_error("cannot raise RTS")};
    }
    rts_raised_ = true;
    return {};
  }

  PortResult<void> set_modem_line(ModemLine line, bool asserted) override {
    int bits = line == ModemLine::dtr ? TIOCM_DTR : TIOCM_RTS;
    if (ioctl(fd(), asserted ? TIOCMBIS : TIOCMBIC, &bits) != 0) {
      return Failure{errno_error(modem_line_failure(line, asserted))};
    }
    // The first write raises RTS only while it is not raised already.
    if (line == ModemLine::rts) rts_raised_ = asserted;
    return {};
  }

  IoResult send(const std::uint8_t* bytes, std::int32_t count) override {
    // Once RTS is up and the driver is known to hold nothing unsent, as on
    // every frame of a run over a pseudo-terminal, the write is the one step.
    if (output_may_be_pending_ || !rts_raised_) {
      if (PortResult<void> purged = purge(false, true); !purged) return {0, purged.error()};
      if (PortResult<void> raised = assert_rts(); !raised) return {0, raised.error()};
    }
    if (count <= 0) return {};
    return write(bytes, count);
  }

  IoResult write(const std::uint8_t* bytes, std::int32_t count) override {
    if (count <= 0) return write_rest(bytes, count, 0);
    // A frame nearly always goes in whole at once, and where the driver
    // queues nothing (a pseudo-terminal) there is nothing to wait for after
    // it: one system call and back.
    const ssize_t written = line_write(fd(), bytes, static_cast<std::size_t>(count));
    if (written == count && !has_output_queue_) return {count, std::nullopt, true};
    return write_rest(bytes, count, written);
  }

  IoResult read(std::uint8_t* bytes, std::int32_t count) override {
    // What wait_for_input announced is all in the read-ahead: no system call.
    if (count <= ahead_count()) return {take_ahead(bytes, count), std::nullopt};
    return read_rest(bytes, count);
  }

  PortResult<std::int32_t> queued_input() override {
    PortResult<std::int32_t> in_driver = queued(FIONREAD);
    if (!in_driver) return in_driver;
    return in_driver.value() + ahead_count();
  }
  PortResult<std::int32_t> queued_output() override { return queued(TIOCOUTQ); }

  // What poll announces is read at once into the read-ahead, so the caller's
  // ReadData of that many bytes needs no further system call.
  PortResult<std::int32_t> wait_for_input(std::chrono::milliseconds timeout) override {
    if (ahead_count() > 0) return ahead_count();
    IoResult got = wait_and_read(ahead_.data(), static_cast<std::int32_t>(ahead_.size()), timeout);
    if (got.fault) return Failure{std::move(*got.fault)};
    ahead_begin_ = 0;
    ahead_end_ = static_cast<std::size_t>(got.count);
    return got.count;
  }

  // Straight into the caller's buffer: a reply costs the poll and the read.
  // After a quiet wait 0 bytes, and also after a signal or a wake-up whose
  // bytes another reader took: the caller, which knows its deadline, waits
  // again then, so that no wait reads the clock.
  IoResult wait_and_read(std::uint8_t* bytes, std::int32_t count, std::chrono::milliseconds timeout) override {
    if (count <= 0) return {};
    if (ahead_count() > 0) return {take_ahead(bytes, count), std::nullopt};
    pollfd watch{fd(), POLLIN, 0};
    const int ready = line_poll(
        &watch, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, std::numeric_limits<int>::max())));
    if (ready < 0) return errno == EINTR ? IoResult{} : fault("cannot wait for the port");
    if (ready == 0) return {};
    const ssize_t got = line_read(fd(), bytes, static_cast<std::size_t>(count));
    if (got > 0) return {static_cast<std::int32_t>(got), std::nullopt};
    const int failure = errno;
    // A pseudo-terminal whose other end closed reads 0 or EIO and polls as hung up.
    if (got == 0 || hung_up(watch.revents)) return hang_up(0);
    if (failure != EAGAIN && failure != EINTR) return {0, os_error("cannot read from the port", failure)};
    return {};
  }

  [[nodiscard]] std::intptr_t native_handle() const override { return line_ ? line_->fd() : -1; }
  [[nodiscard]] bool output_buffered() const override { return has_output_queue_; }
  [[nodiscard]] PortLatency latency() const override { return line_ ? line_->latency() : PortLatency{}; }

 private:
  [[nodiscard]] int fd() const { return line_->fd(); }

  // The ways of write and read that wait, from where their first step left
  // off. The clock is read only once the driver makes us wait.
  IoResult write_rest(const std::uint8_t* bytes, std::int32_t count, ssize_t first) {
    std::optional<Clock::time_point> deadline;
    const auto budget_end = [&] {
      if (!deadline) deadline = Clock::now() + write_budget(count, baud_rate_);
      return *deadline;
    };
    IoResult result;
    // `written` is what the write before returned, errno still its.
    for (ssize_t written = first; result.count < count;
         written = ::write(fd(), bytes + result.count, static_cast<std::size_t>(count - result.count))) {
      if (written > 0) {
        result.count += static_cast<std::int32_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno != EAGAIN) return fault("cannot write to the port", result.count);
      const int wait = milliseconds_until(budget_end());
      if (wait == 0) break;
      pollfd watch{fd(), POLLOUT, 0};
      if (::poll(&watch, 1, wait) < 0 && errno != EINTR) return fault("cannot wait for the port", result.count);
      if (hung_up(watch.revents)) return hang_up(result.count);
    }
    if (!has_output_queue_) return result;
    // Return once the bytes have left, or the budget is spent, so that the
    // next write's purge drops only what could not go out in time.
    // Sleeping for the queued bytes' wire time keeps a fast line fast.
    output_may_be_pending_ = true;
    for (int pending = pending_output(); result.count == count; pending = pending_output()) {
      if (pending == 0) {
        output_may_be_pending_ = false;
        break;
      }
      const auto now = Clock::now();
      if (pending < 0 || now >= budget_end()) break;
      const auto drain = std::max<Clock::duration>(byte_time_ * pending, std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::min<Clock::duration>(drain, budget_end() - now));
    }
    return result;
  }

  IoResult read_rest(std::uint8_t* bytes, std::int32_t count) {
    // As in write, the clock only once there is something to wait for; the
    // gap after the last byte is then counted from the first empty read,
    // microseconds after that byte.
    std::optional<Clock::time_point> total_deadline;
    const auto gap = std::chrono::milliseconds(port_timeouts.ReadIntervalTimeout);
    std::optional<Clock::time_point> last_byte;
    bool byte_since_wait = false;
    IoResult result;
    result.count = take_ahead(bytes, count);
    byte_since_wait = result.count > 0;
    while (result.count < count) {
      const ssize_t got = ::read(fd(), bytes + result.count, static_cast<std::size_t>(count - result.count));
      if (got > 0) {
        result.count += static_cast<std::int32_t>(got);
        byte_since_wait = true;
        continue;
      }
      if (got == 0) return hang_up(result.count);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fault("cannot read from the port", result.count);
      const auto now = Clock::now();
      if (!total_deadline) total_deadline = now + std::chrono::milliseconds(port_timeouts.ReadTotalTimeoutConstant);
      if (std::exchange(byte_since_wait, false)) last_byte = now;
      const auto deadline = last_byte ? std::min(*total_deadline, *last_byte + gap) : *total_deadline;
      const int wait = milliseconds_until(deadline);
      if (wait == 0) break;
      pollfd watch{fd(), POLLIN, 0};
      if (::poll(&watch, 1, wait) < 0 && errno != EINTR) return fault("cannot wait for the port", result.count);
      if (hung_up(watch.revents) && (watch.revents & POLLIN) == 0) return hang_up(result.count);
    }
    return result;
  }

  // Bytes written but not yet sent; -1 when the driver cannot tell.
  int pending_output() const {
    int bytes = 0;
    return ioctl(fd(), TIOCOUTQ, &bytes) == 0 ? bytes : -1;
  }

  [[nodiscard]] std::int32_t ahead_count() const { return static_cast<std::int32_t>(ahead_end_ - ahead_begin_); }

  std::int32_t take_ahead(std::uint8_t* bytes, std::int32_t count) {
    const auto taken = static_cast<std::size_t>(std::min(count, ahead_count()));
    std::memcpy(bytes, ahead_.data() + ahead_begin_, taken);
    ahead_begin_ += taken;
    return static_cast<std::int32_t>(taken);
  }

  static IoResult fault(const char* what, std::int32_t count = 0) { return {count, errno_error(what)}; }
  static PortError line_hung_up() {
    return {PortErrorKind::hung_up, "the serial line hung up (device removed or closed)"};
  }
  static IoResult hang_up(std::int32_t count) { return {count, line_hung_up()}; }

  PortResult<std::int32_t> queued(unsigned long request) {
    pollfd watch{fd(), 0, 0};
    if (::poll(&watch, 1, 0) < 0) return Failure{errno_error("cannot query the port")};
    if (hung_up(watch.revents)) return Failure{line_hung_up()};
    int bytes = 0;
    if (ioctl(fd(), request, &bytes) != 0) return Failure{errno_error("cannot query the port")};
    return bytes;
  }

  std::filesystem::path usb_serial_sysfs_;
  std::unique_ptr<HeldLine> line_;
  bool has_output_queue_ = true;
  // False only while the driver is known to hold no unsent bytes, so that a
  // write's purge may skip asking.
  bool output_may_be_pending_ = true;
  bool rts_raised_ = false;
  std::array<std::uint8_t, 4096> ahead_{};
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
  std::chrono::nanoseconds byte_time_{0};
  std::uint32_t baud_rate_ = 0;
};

}  // namespace

std::unique_ptr<PortBackend> make_native_backend() { return std::make_unique<PosixBackend>(usb_serial_sysfs_root()); }

std::unique_ptr<PortBackend> make_native_backend(const std::filesystem::path& usb_serial_sysfs) {
  return std::make_unique<PosixBackend>(usb_serial_sysfs);
}

std::int32_t list_com_ports(TStrings& target) { return list_com_ports_in(target, SysfsPortScan{}); }

}  // namespace tarnwick
