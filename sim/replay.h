#pragma once
// The device's side of a recorded run, played back on a pseudo-terminal so
// that a failure seen in the field can be run again at a desk: every chunk of
// bytes the host received goes out again, as long after the host's bytes
// before it as it came in the recording, and a line that hung up hangs up
// again. The recording is the host's trace (tarnwick-cli flash --trace): one
// JSON object a line, {"direction":"sent"|"received","time_us":T,"hex":H},
// and {"event":"outcome",...} at the end.
//
// Timing follows the host rather than the clock: a chunk that came D after
// the host's last frame before it (or after the chunk before it, whichever
// was later) goes out D after the replayed host has sent as many bytes. A
// host that runs at another pace still sees every reply answer its frame.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace tarnwick::sim {

struct ReplayStep {
  std::size_t after_host_bytes = 0;   // due once the host has sent this many bytes
  std::chrono::microseconds delay{};  // and this long after that, or after the step before
  std::vector<std::uint8_t> bytes;    // empty: hang up
};

struct ReplayScript {
  std::vector<ReplayStep> steps;         // the last one may be the hang-up
  std::vector<std::uint8_t> host_bytes;  // what the recorded host sent, in order
  std::string outcome;                   // how the recorded run ended, for the user
};

// A trace that is not one: the text names the line and what is wrong.
class ReplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

ReplayScript parse_replay_script(std::istream& trace, const std::string& name);
ReplayScript load_replay_script(const std::filesystem::path& trace);

struct ReplayEvents {
  // Run on the device thread: the host's bytes left the recording's path
  // (once), every step was played, the line was hung up.
  std::function<void(const std::string&)> on_divergence;
  std::function<void()> on_finished;
};

// The replay on a real pseudo-terminal, served from a background thread
// until it hangs up or goes. Construction failures throw std::system_error
// with the system's reason.
class ReplayDevice {
 public:
  explicit ReplayDevice(ReplayScript script, ReplayEvents events = {});
  ~ReplayDevice();
  ReplayDevice(const ReplayDevice&) = delete;
  ReplayDevice& operator=(const ReplayDevice&) = delete;

  // The terminal for the host to open.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool hung_up() const;

 private:
  void serve();
  // Reads what the host sent; false when the thread should stop.
  bool take_host_bytes();
  bool write_all(const std::vector<std::uint8_t>& bytes);
  void note_host_byte(std::uint8_t byte);

  ReplayScript script_;
  ReplayEvents events_;
  std::string path_;
  UniqueFd master_;
  UniqueFd slave_;  // held, so that the terminal outlives a host that closes it
  std::size_t host_count_ = 0;
  // When the host's count reached each value it passed: (count, time) per read.
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> host_reads_;
  bool diverged_ = false;
  mutable std::mutex mutex_;
  bool hung_up_ = false;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::thread thread_;
};

}  // namespace tarnwick::sim
