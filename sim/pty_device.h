#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "sim/device_state_machine.h"

namespace tarnwick::sim {

struct PtyOptions {
  // Also make this symbolic link to the terminal. An existing symbolic link is replaced;
  // anything else there is refused. The destructor removes the link if it still points to
  // this device's terminal.
  std::filesystem::path link{};
  // Run on the device thread, with no lock held, after finish completes an image.
  std::function<void(const std::vector<std::uint8_t>& image)> on_image_completed{};
  // Run on the device thread after the device hung up by itself (hang_up_at_nth_data_frame,
  // hang_up_after_done).
  std::function<void()> on_hang_up{};
  // Also show the adapter's latency timer (DeviceOptions::adapter_latency) as Linux shows an
  // FTDI adapter's: in the file <adapter_sysfs>/<terminal>/latency_timer, where <terminal> is
  // the terminal's name under /dev with '/' as '!' ("pts!5"). The adapter then follows what a
  // host writes there, read whenever host bytes arrive: for tests of a host that lowers the
  // timer through a folder laid out as /sys/bus/usb-serial/devices. The destructor removes
  // what it made.
  std::filesystem::path adapter_sysfs{};
};

// The simulated bootloader behind a real pseudo-terminal: a host opens path() as its serial
// port. The device keeps a descriptor of the terminal side open (and never reads it), so the
// terminal keeps its raw settings and stays usable while no host has it open; a host may close
// and reopen it at will. A background thread serves the protocol until hang_up() or
// destruction. Every member function is safe to call from any thread.
//
// Construction failures throw std::system_error carrying the operating system's message.
class PtyDevice {
 public:
  explicit PtyDevice(DeviceOptions device = {}, PtyOptions pty = {});
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  // The terminal for the host to open, e.g. /dev/pts/5.
  const std::string& path() const { return path_; }

  // Every frame the device took whole, in order; see DeviceStateMachine::host_frames.
  std::vector<std::vector<std::uint8_t>> host_frames() const;
  // Every byte read from the host, in order, frame or not.
  std::vector<std::uint8_t> host_bytes() const;
  // The image completed by the last finish, if any.
  std::optional<std::vector<std::uint8_t>> saved_image() const;
  DeviceState state() const;
  // See DeviceStateMachine::adapter_transfers.
  std::map<std::chrono::milliseconds, std::uint64_t> adapter_transfers() const;
  // The file of PtyOptions::adapter_sysfs; empty without one.
  const std::filesystem::path& latency_timer_file() const { return latency_timer_file_; }

  // Re-checks `condition` whenever the device's state changes (and at least every 10 ms)
  // until it holds or `timeout` passes; returns whether it held. `condition` may call the
  // members above.
  bool wait_until(std::function<bool()> condition, std::chrono::milliseconds timeout) const;

  // Closes both sides of the terminal: the host's reads and polls report a hang-up. The
  // device serves nothing afterwards.
  void hang_up();
  bool hung_up() const { return hung_up_; }

 private:
  void serve();
  void stop_serving();
  void close_terminal();
  void note_change();
  void show_latency_timer(const std::filesystem::path& root);
  void remove_latency_timer();
  // The timer a host left in latency_timer_file_, if it holds a number.
  std::optional<std::chrono::milliseconds> read_latency_timer() const;

  std::string path_;
  std::filesystem::path link_;
  std::filesystem::path latency_timer_file_;
  // The folders made for latency_timer_file_, innermost first.
  std::vector<std::filesystem::path> made_folders_;
  PtyOptions pty_options_;
  UniqueFd master_;
  // Held open so that the terminal survives the host closing it.
  UniqueFd slave_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  DeviceStateMachine machine_;
  std::vector<std::uint8_t> host_bytes_;

  std::mutex lifecycle_mutex_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> hung_up_{false};
  std::thread thread_;
};

}  // namespace tarnwick::sim
