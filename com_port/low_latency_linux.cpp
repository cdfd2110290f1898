/*
 * Lowers a USB serial adapter's latency timer for as long as a LowLatencyRequest lives. The
 * constructor finds the timer file from the device path, notes its value, asks the driver for
 * low-latency mode and, if that was not enough, writes the file itself, then completes the report.
 * Refusals are gathered as text in the report, and the destructor goes back over just the changes
 * that succeeded. The descriptor is borrowed and must stay open until then.
 */
#include "com_port/low_latency_linux.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/unique_fd.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

void add_reason(std::string& reasons, const std::string& reason) { reasons += (reasons.empty() ? "" : "; ") + reason; }

// Writes `milliseconds` into a latency timer file; 0 or the errno value.
int write_number(const fs::path& file, std::uint32_t milliseconds) {
  const UniqueFd out(::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!out.valid()) return errno;
  const std::string text = std::to_string(milliseconds) + "\n";
  ssize_t written = -1;
  do {
    written = ::write(out.get(), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return errno;
  // A short write may have passed on only part of the number, so it counts as a failure.
  return written == static_cast<ssize_t>(text.size()) ? 0 : EIO;
}

}  // namespace

const fs::path& usb_serial_sysfs_root() {
  static const fs::path root = [] {
    const char* chosen = std::getenv(usb_serial_sysfs_variable);
    // An empty variable counts as unset, since an empty root would make the timer paths relative
    // to the working directory.
    return fs::path(chosen != nullptr && *chosen != '\0' ? chosen : default_usb_serial_sysfs);
  }();
  return root;
}

std::string usb_serial_sysfs_name(const std::string& device_path) {
  std::error_code error;
  const fs::path device = fs::canonical(device_path, error);
  if (error) return {};
  const fs::path below_dev = device.lexically_relative("/dev");
  // A target outside /dev, such as /tmp/x, comes out as ../tmp/x and is turned away.
  if (below_dev.empty() || below_dev.native().starts_with("..")) return {};
  std::string name = below_dev.string();
  for (char& c : name) {
    if (c == '/') c = '!';
  }
  return name;
}

fs::path latency_timer_file(const fs::path& root, const std::string& device_path) {
  const std::string name = usb_serial_sysfs_name(device_path);
  return name.empty() ? fs::path() : root / name / "latency_timer";
}

std::optional<std::uint32_t> read_latency_timer(const fs::path& file, std::string* error) {
  if (file.empty()) return std::nullopt;
  const UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    // Saved at once, since building the message may change errno. A missing file sets no error
    // text: it is the ordinary case of a port without a latency timer.
    const int failure = errno;
    if (error != nullptr && failure != ENOENT && failure != ENOTDIR) {
      *error = "cannot read " + file.string() + ": " + std::strerror(failure);
    }
    return std::nullopt;
  }
  char text[32] = {};
  ssize_t got = 0;
  do {
    got = ::read(in.get(), text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int failure = errno;
    if (error != nullptr) *error = "cannot read " + file.string() + ": " + std::strerror(failure);
    return std::nullopt;
  }
  std::uint32_t milliseconds = 0;
  // Parsing stops at the first character that is not a digit, so "16" with its newline gives 16.
  // An empty file or a number beyond 32 bits ends in the error below.
  const auto [end, problem] = std::from_chars(text, text + got, milliseconds);
  if (problem != std::errc{} || end == text) {
    if (error != nullptr) *error = file.string() + " holds no number";
    return std::nullopt;
  }
  return milliseconds;
}

LowLatencyRequest::LowLatencyRequest(int fd, const std::string& device_path, const fs::path& root)
    : fd_(fd), timer_file_(latency_timer_file(root, device_path)) {
  std::error_code ignored;
  // Only a driver with a latency timer holds replies back; any other port is
  // not touched at all.
  if (timer_file_.empty() || !fs::exists(timer_file_, ignored)) return;
  report_.requested = true;
  std::string unreadable;
  // Read before the mode is requested, because the mode itself may change what the file shows;
  // this is the value to put back later.
  report_.timer_found_ms = read_latency_timer(timer_file_, &unreadable);
  if (!unreadable.empty()) add_reason(report_.refused, unreadable);

  request_low_latency_mode(device_path);
  // In low-latency mode the driver runs the adapter at 1 ms and says so in
  // the file; without the mode, or with a driver that ignores it, the timer
  // itself is lowered where this user may write it.
  std::optional<std::uint32_t> now = read_latency_timer(timer_file_);
  // A timer whose value is unknown could not be put back.
  if (report_.timer_found_ms && (!now || *now > 1)) {
    write_timer(1, device_path);
    // Read again so that the report holds what the driver took, not what was asked: with 16 found
    // and the mode refused, this is 1 after a write that took effect, or still 16 if it failed.
    now = read_latency_timer(timer_file_);
  }
  report_.timer_ms = now;
  report_.low_latency = now && *now <= low_latency_limit_ms;
  if (now && !report_.low_latency) {
    const std::string port = usb_serial_sysfs_name(device_path);
    report_.advice = latency_advice(port, *now,
                                    "lower it to 1 ms as root with 'echo 1 | sudo tee " + timer_file_.string() +
                                        "', or for good with a udev rule: ACTION==\"add\", "
                                        "SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"");
  }
}

void LowLatencyRequest::request_low_latency_mode(const std::string& device_path) {
  serial_struct info{};
  if (ioctl(fd_, TIOCGSERIAL, &info) != 0) {
    const int failure = errno;
    add_reason(report_.refused, "the driver of " + device_path + " has no low-latency mode: " + std::strerror(failure));
    return;
  }
  // The mode was on before this object came, so mode_set_here_ stays false and the destructor
  // leaves the flag alone.
  if ((info.flags & ASYNC_LOW_LATENCY) != 0) return;
  info.flags |= ASYNC_LOW_LATENCY;
  if (ioctl(fd_, TIOCSSERIAL, &info) != 0) {
    const int failure = errno;
    add_reason(report_.refused,
               "the driver of " + device_path + " refused low-latency mode: " + std::strerror(failure));
    return;
  }
  mode_set_here_ = true;
}

void LowLatencyRequest::write_timer(std::uint32_t milliseconds, const std::string& device_path) {
  if (const int failure = write_number(timer_file_, milliseconds); failure != 0) {
    add_reason(report_.refused, "cannot lower the latency timer of " + device_path + " (" + timer_file_.string() +
                                    "): " + std::strerror(failure));
    return;
  }
  // Reached only after a successful write, so a refused one leaves nothing to restore. The value
  // kept is the one first found, not the one read after the mode request.
  if (!timer_to_restore_) timer_to_restore_ = report_.timer_found_ms;
}

LowLatencyRequest::~LowLatencyRequest() {
  // In the reverse order of the request. Nothing here can tell anyone of a
  // failure: the adapter may be gone, and then there is nothing to restore.
  if (timer_to_restore_) write_number(timer_file_, *timer_to_restore_);
  if (mode_set_here_) {
    serial_struct info{};
    // The settings are fetched afresh so that only this flag is cleared and other changes made in
    // the meantime are kept.
    if (ioctl(fd_, TIOCGSERIAL, &info) == 0) {
      info.flags &= ~ASYNC_LOW_LATENCY;
      ioctl(fd_, TIOCSSERIAL, &info);
    }
  }
}

}  // namespace tarnwick
