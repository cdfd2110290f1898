#pragma once
// A serial line in memory with the simulated device's own state machine at
// the far end, on the test's clock. Time passes only when the host waits on a
// quiet line (wait_for_input) or the test moves it, and then only up to the
// device's next move, so whole runs, timeouts and a USB adapter's latency
// timer take no real time. Links tarnwick_sim.
//
// What a device can do is the state machine's (sim::DeviceOptions). The line
// may add what no device state explains: replies rewritten on the way
// (noise, a confused or foreign device, a wrong rate), host frames damaged on
// the way, a slow line, and a device that says it is ready right after the
// size.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "com_port/com_port.h"
#include "sim/device_state_machine.h"
#include "tests/support/device_replies.h"
#include "tests/support/fake_port.h"

namespace tarnwick::testing {

using VirtualClock = std::chrono::steady_clock;

struct VirtualLine {
  explicit VirtualLine(sim::DeviceOptions options = {}) : device(options) {}

  // The host's clock and the simulated device's agree: both count from here.
  static constexpr VirtualClock::time_point start{};

  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  sim::DeviceStateMachine device;
  VirtualClock::time_point now = start;
  std::vector<VirtualClock::time_point> written_at;

  std::function<ByteArray(const ByteArray&)> on_the_line = [](const ByteArray& r) { return r; };
  std::set<int> damaged_data_frames;  // counting from 1; the device sees a bad checksum
  VirtualClock::duration latency{};   // every reply reaches the host this long after it left
  bool ready_after_size = false;      // a data_request follows the size at once
  std::vector<std::pair<VirtualClock::time_point, ByteArray>> later;  // replies on their way, oldest first
  bool output_buffered = true;  // what the port says of its writes: false for a pseudo-terminal

  // Data frames the host has written so far; the size frame shares their kind and comes first.
  [[nodiscard]] int data_frames() const {
    const auto frames = std::count_if(line->writes.begin(), line->writes.end(),
                                      [](const ByteArray& f) { return f.size() > 2 && f[2] == 0xD4; });
    return static_cast<int>(std::max<std::ptrdiff_t>(frames - 1, 0));
  }

  // What the device holds: the image finish completed, or else what it stored so far.
  [[nodiscard]] ByteArray stored() const {
    const auto& completed = device.last_completed_image();
    return completed ? *completed : device.image();
  }

  void from_host(const ByteArray& frame) {
    written_at.push_back(now);
    ByteArray arriving = frame;
    const bool data = frame.size() > 2 && frame[2] == 0xD4;
    if (data && damaged_data_frames.contains(data_frames())) arriving.back() ^= 0x01;
    device.receive(arriving, now);
    if (ready_after_size && data && data_frames() == 0) to_host(device_reply(0x1C));
    deliver();
  }

  // Moves the device's replies due by now onto the line, or on their way if
  // the line is slow. A device that hung up leaves what it sent readable, and
  // takes no more writes.
  void deliver() {
    ByteArray due = device.take_output(now);
    if (!due.empty()) to_host(due);
    while (!later.empty() && later.front().first <= now) {
      line->queue(later.front().second);
      later.erase(later.begin());
    }
    if (device.hang_up_requested()) line->hung_up = true;
  }

  void to_host(const ByteArray& bytes) {
    const ByteArray arriving = on_the_line(bytes);
    if (latency == VirtualClock::duration{}) {
      line->queue(arriving);
    } else {
      later.emplace_back(now + latency, arriving);
    }
  }

  // When the next reply bytes can reach the host, if any are on their way.
  [[nodiscard]] std::optional<VirtualClock::time_point> next_arrival() const {
    std::optional<VirtualClock::time_point> next = device.next_wakeup();
    if (!later.empty() && (!next || later.front().first < *next)) next = later.front().first;
    return next;
  }

  // Lets time run to `until` at most, but stops as soon as a reply reaches the host.
  void pass_time(VirtualClock::time_point until) {
    while (line->incoming.empty() && !line->hung_up) {
      const std::optional<VirtualClock::time_point> next = next_arrival();
      if (!next || *next > until) {
        now = std::max(now, until);
        return;
      }
      now = std::max(now, *next);
      deliver();
    }
  }
};

// The port over a VirtualLine: writes reach the device at once, a wait for
// input lets the line's time pass.
class VirtualBackend final : public PortBackend {
 public:
  explicit VirtualBackend(VirtualLine& line) : line_(line), inner_(line.line) {}
  [[nodiscard]] std::string device_path(const std::string& port) const override { return inner_.device_path(port); }
  PortResult<void> open(const std::string& path, std::uint32_t rate, int size) override {
    return inner_.open(path, rate, size);
  }
  void close() override { inner_.close(); }
  PortResult<void> purge(bool rx, bool tx) override { return inner_.purge(rx, tx); }
  PortResult<void> assert_rts() override { return {}; }
  PortResult<void> set_modem_line(ModemLine line, bool asserted) override {
    return inner_.set_modem_line(line, asserted);
  }
  IoResult write(const std::uint8_t* bytes, std::int32_t count) override {
    if (line_.line->hung_up) return {0, PortError{PortErrorKind::hung_up, "the device hung up"}};
    IoResult written = inner_.write(bytes, count);
    line_.from_host(line_.line->writes.back());
    return written;
  }
  IoResult read(std::uint8_t* bytes, std::int32_t count) override { return inner_.read(bytes, count); }
  PortResult<std::int32_t> queued_input() override {
    // What arrived before the hang-up is still read first.
    if (!line_.line->incoming.empty()) return static_cast<std::int32_t>(line_.line->incoming.size());
    return inner_.queued_input();
  }
  PortResult<std::int32_t> queued_output() override { return inner_.queued_output(); }
  PortResult<std::int32_t> wait_for_input(std::chrono::milliseconds timeout) override {
    line_.pass_time(line_.now + timeout);
    return queued_input();
  }
  [[nodiscard]] std::intptr_t native_handle() const override { return inner_.native_handle(); }
  [[nodiscard]] bool output_buffered() const override { return line_.output_buffered; }

 private:
  VirtualLine& line_;
  FakeBackend inner_;
};

}  // namespace tarnwick::testing
