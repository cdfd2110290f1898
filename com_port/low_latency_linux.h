#pragma once
// A USB serial adapter of the FTDI kind holds the bytes it receives until its
// latency timer runs out (16 ms unless someone lowered it) or its buffer
// fills. Our device answers every 16-byte block with a 6-byte reply, so each
// block waits for the timer: several times the line's own time. The ftdi_sio
// driver shows the timer as /sys/bus/usb-serial/devices/<tty>/latency_timer,
// and drops it to 1 ms while the port is in low-latency mode, which a port's
// owner may ask for (ASYNC_LOW_LATENCY through TIOCSSERIAL).
//
// LowLatencyRequest asks for both on an open port and puts back what it
// changed when it goes, so that the port is left as it was found.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "com_port/com_port.h"

namespace tarnwick {

inline constexpr const char* default_usb_serial_sysfs = "/sys/bus/usb-serial/devices";
// Names another folder laid out like default_usb_serial_sysfs, so that tests
// can give the host a latency timer of their own (a real one needs an adapter
// and root). Read once, when the first port is opened.
inline constexpr const char* usb_serial_sysfs_variable = "TARNWICK_USB_SERIAL_SYSFS";

// default_usb_serial_sysfs, or what usb_serial_sysfs_variable names.
const std::filesystem::path& usb_serial_sysfs_root();

// The name of the port's folder in such a tree: the device's path under /dev
// with '/' as '!', as sysfs writes kernel names ("ttyUSB0", "pts!3"); empty
// for a path that is not under /dev once its links are followed.
std::string usb_serial_sysfs_name(const std::string& device_path);

// The file of the port's latency timer in the tree at `root`.
std::filesystem::path latency_timer_file(const std::filesystem::path& root, const std::string& device_path);

// The timer in milliseconds as the file says it; nothing when there is no
// such file or it holds no number. `error` gets the system's reason when the
// file exists but cannot be read.
std::optional<std::uint32_t> read_latency_timer(const std::filesystem::path& file, std::string* error = nullptr);

// The serial unit's backend with the latency timers of the tree at `root`
// instead of usb_serial_sysfs_root().
std::unique_ptr<PortBackend> make_native_backend(const std::filesystem::path& usb_serial_sysfs);

class LowLatencyRequest {
 public:
  // Asks the driver of the port open on `fd` for low latency, when the
  // port's driver has a latency timer under `root`; a port without one is
  // left alone, and a refusal leaves the port usable as it is.
  LowLatencyRequest(int fd, const std::string& device_path, const std::filesystem::path& root);
  ~LowLatencyRequest();
  LowLatencyRequest(const LowLatencyRequest&) = delete;
  LowLatencyRequest& operator=(const LowLatencyRequest&) = delete;

  // What was found, what took and what was refused.
  [[nodiscard]] const PortLatency& report() const { return report_; }

 private:
  void request_low_latency_mode(const std::string& device_path);
  void write_timer(std::uint32_t milliseconds, const std::string& device_path);

  int fd_;
  std::filesystem::path timer_file_;
  bool mode_set_here_ = false;  // ASYNC_LOW_LATENCY was off and this object turned it on
  std::optional<std::uint32_t> timer_to_restore_;
  PortLatency report_;
};

}  // namespace tarnwick
