#pragma once
// One conversation with the bootloader over an open port: identify it, or
// write an image into it. The session knows the protocol and the deadlines;
// it never touches a file or a terminal, and it learns the time only through
// `now`, so a test can run it over an in-memory line without real waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "com_port/com_port.h"
#include "common/byte_array.h"
#include "protocol/host_run.h"
#include "protocol/run_defaults.h"

namespace tarnwick::flasher {

using Clock = std::chrono::steady_clock;

using protocol::BootKind;
using protocol::kind_name;
using protocol::RunEnd;

enum class Direction { sent, received };

struct SessionOptions {
  // The engine's run: the flasher's (protocol/host_run.h) with its defaults
  // from protocol/run_defaults.h, unless a caller changes them. Whether the
  // line buffers what is written the session asks the port.
  protocol::HostOptions run = protocol::flasher_host_options(protocol::default_baud_rate, true);
  // Keep sending identify, spaced for the line's rate (about every quarter
  // second), until the device answers or identify_timeout runs out: a board
  // that is reset by hand after the run began answers only then. Without
  // it, a repeat goes only once the reply timeout has passed since the
  // identify before, so that no two are unanswered at a time: a slow device
  // answers each one it was sent, in order, before it reads the size.
  bool wait_for_device = false;

  // The longest wait for any one reply, identify's answer included.
  void set_reply_timeout(std::chrono::milliseconds timeout) {
    run.reply_timeout = timeout;
    run.identify_timeout = timeout;
  }

  // Hooks for whoever shows the run; each may be empty.
  // The first identify went unanswered and more will follow.
  std::function<void()> on_waiting;
  // The device said which kind it is; the image goes out next. The round
  // trip is Outcome::round_trip's, known before the first block, so that a
  // slow adapter can be told of while there is still time to stop.
  std::function<void(BootKind, std::optional<Clock::duration> round_trip)> on_identified;
  // Every frame written and every chunk of bytes read, as it happens.
  std::function<void(Direction, std::span<const std::uint8_t>)> trace;
  // An attempt failed with `why` and attempt number `attempt` (from 2)
  // starts with identify (run.retries).
  std::function<void(int attempt, const std::string& why)> on_retry;
  // Asked at least every 100 ms while waiting; true ends the run at once.
  std::function<bool()> interrupted;
};

struct Outcome {
  // How the run ended, as the engine decided; nothing after an identify that
  // was answered (by a bootloader of the expected kind).
  std::optional<RunEnd> end;
  // When it did not end well: one line for the user, saying how far the run got.
  std::string message;
  BootKind kind = BootKind::plain;
  // How long the first block waited for the device to settle after the size.
  Clock::duration settle_waited{};
  // From the write of the identify that was answered to its answer: what a
  // USB adapter's latency timer adds shows here.
  std::optional<Clock::duration> round_trip{};
  // The run ended with the device holding part of the image.
  bool partial_image = false;
  // Blocks written again because the device asked for them again.
  int resends = 0;
  // Attempts at the image, counting the last.
  int attempts = 1;

  // The device answered identify, or took the whole image.
  [[nodiscard]] bool ok() const { return !end || *end == RunEnd::complete; }
};

struct Progress {
  std::int32_t confirmed_bytes = 0;  // image bytes the device has taken
  std::int32_t image_bytes = 0;
  int resends = 0;  // blocks written again so far
};

// Drives the host engine (protocol/host_run.h) over an open port: writes what
// it hands out, waits on the port until its next deadline, and feeds it what
// arrives. Every rule of the protocol is the engine's; the session only
// moves bytes and time.
class Session {
 public:
  // `port` must be open; the session writes and reads it and leaves it open.
  // Without `now` the time is the steady clock's.
  Session(TComPort& port, SessionOptions options, std::function<Clock::time_point()> now = {});

  Outcome identify();

  // identify, then flash_identified.
  Outcome flash(std::span<const std::uint8_t> image, const std::function<void(const Progress&)>& progress = {});

  // After an identify() that answered ok, on the device it identified: the
  // size frame, the settle time, then one data frame per block_ok, and finish
  // once done arrives after the last block; on_identified hears first.
  // `image` holds 1 to 65,535 bytes. `progress` hears of every block the
  // device takes. A caller may decide between the two what the device gets
  // (a station stamps a serial number in only once a bootloader answered).
  Outcome flash_identified(std::span<const std::uint8_t> image,
                           const std::function<void(const Progress&)>& progress = {});

 private:
  [[nodiscard]] protocol::HostOptions engine_options() const;
  // Runs the engine until the run has ended, or with `until_identified`
  // until identifying is over and no late answer is awaited.
  void pump(bool until_identified, const std::function<void(const Progress&)>& progress);
  // Writes every frame that is due at `now`; the time of the last write.
  Clock::time_point write_due_frames(Clock::time_point now);
  // One wait on the port until the engine's next deadline at most (counted
  // from `now`); what came goes to the engine. The time after the wait.
  Clock::time_point wait_for_line(Clock::time_point now);
  [[nodiscard]] Outcome outcome() const;
  // Read once or twice a block: the steady clock at first hand, unless one
  // was given.
  [[nodiscard]] Clock::time_point clock_now() const { return now_ ? now_() : Clock::now(); }

  TComPort& port_;
  SessionOptions options_;
  std::function<Clock::time_point()> now_;
  protocol::HostRun run_;
  // As much as one read takes, kept from one turn to the next, so that a
  // steady run allocates nothing.
  static constexpr std::size_t read_room = 4096;
  ByteArray incoming_;
  std::vector<protocol::HostEvent> events_;
};

}  // namespace tarnwick::flasher
