#pragma once
// A serial line in memory: what the window writes is recorded frame by frame,
// what the test queues is what the window reads. Lets the core run without
// a terminal, deterministically, tick by tick.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "com_port/com_port.h"

namespace tarnwick::testing {

struct FakeLine {
  bool open = false;
  bool refuse_open = false;   // Open fails, as for a busy or missing port
  bool hung_up = false;       // status queries fail from now on
  bool writes_fail = false;   // every write faults, as on a line that went away mid-write
  bool writes_short = false;  // every write takes one byte less than it was given, without a fault
  // The port settles each write later (a browser's writable stream), and
  // this much output is still unconfirmed whenever it is asked.
  bool confirms_later = false;
  std::int32_t unconfirmed_output = 0;
  std::string opened_path;
  std::uint32_t opened_rate = 0;
  std::vector<ByteArray> writes;  // each WriteData call
  std::deque<std::uint8_t> incoming;
  std::int32_t deliver_at_most = 1 << 30;  // a read that brings fewer bytes than queued
  // Whether a write may still sit in buffers after it returned; the memory
  // line delivers at once, as a pseudo-terminal does.
  bool buffered = false;
  // What the adapter's latency timer looks like to the serial unit.
  PortLatency latency;
  // Each move of a modem line, in order.
  struct ModemLineMove {
    ModemLine line;
    bool asserted;
    bool operator==(const ModemLineMove&) const = default;
  };
  std::vector<ModemLineMove> modem_lines;
  bool refuse_modem_lines = false;  // as a port without modem control
  // The port an open takes by itself (a browser's one granted port).
  std::string picked_port;
  int opens = 0;
  int closes = 0;

  void queue(std::initializer_list<std::uint8_t> bytes) { incoming.insert(incoming.end(), bytes); }
  void queue(const ByteArray& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }
};

class FakeBackend final : public PortBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}

  [[nodiscard]] std::string device_path(const std::string& port) const override { return "fake:" + port; }
  PortResult<void> open(const std::string& path, std::uint32_t rate, int) override {
    if (line_->refuse_open || line_->open) return Failure{PortError{PortErrorKind::in_use, "busy"}};
    line_->open = true;
    line_->opened_path = path;
    line_->opened_rate = rate;
    ++line_->opens;
    return {};
  }
  void close() override {
    line_->open = false;
    ++line_->closes;
  }
  PortResult<void> purge(bool rx, bool) override {
    if (rx) line_->incoming.clear();
    return {};
  }
  PortResult<void> assert_rts() override { return {}; }
  PortResult<void> set_modem_line(ModemLine line, bool asserted) override {
    if (line_->refuse_modem_lines) {
      return Failure{PortError{PortErrorKind::settings_refused,
                               std::string(modem_line_failure(line, asserted)) + ": Inappropriate ioctl for device"}};
    }
    line_->modem_lines.push_back({line, asserted});
    return {};
  }
  IoResult write(const std::uint8_t* bytes, std::int32_t count) override {
    if (line_->writes_fail) return {0, PortError{PortErrorKind::io, "write failed"}};
    line_->writes.emplace_back(bytes, bytes + count);
    return {line_->writes_short ? count - 1 : count, std::nullopt};
  }
  IoResult read(std::uint8_t* bytes, std::int32_t count) override {
    std::int32_t got = 0;
    while (got < count && got < line_->deliver_at_most && !line_->incoming.empty()) {
      bytes[got++] = line_->incoming.front();
      line_->incoming.pop_front();
    }
    return {got, std::nullopt};
  }
  PortResult<std::int32_t> queued_input() override {
    if (line_->hung_up) return Failure{PortError{PortErrorKind::hung_up, "hung up"}};
    return static_cast<std::int32_t>(line_->incoming.size());
  }
  PortResult<std::int32_t> queued_output() override { return line_->unconfirmed_output; }
  [[nodiscard]] bool writes_confirmed_later() const override { return line_->confirms_later; }
  PortResult<std::int32_t> wait_for_input(std::chrono::milliseconds) override { return queued_input(); }
  [[nodiscard]] std::intptr_t native_handle() const override { return line_->open ? 0 : -1; }
  [[nodiscard]] bool output_buffered() const override { return line_->buffered; }
  [[nodiscard]] PortLatency latency() const override { return line_->latency; }
  [[nodiscard]] std::string picked_port() const override { return line_->picked_port; }

 private:
  std::shared_ptr<FakeLine> line_;
};

inline std::unique_ptr<TComPort> make_fake_port(const std::shared_ptr<FakeLine>& line) {
  return std::make_unique<TComPort>(std::make_unique<FakeBackend>(line));
}

}  // namespace tarnwick::testing
