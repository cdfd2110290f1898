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

enum class Direction { sent, received };

struct SessionOptions {
  // Longest wait for any one reply.
  std::chrono::milliseconds reply_timeout = protocol::default_reply_timeout;
  // Time given to the device after the size frame: it may erase its flash
  // once it knows the size, and it answers only a size it refuses.
  std::chrono::milliseconds settle = protocol::default_settle;
  // identify goes out up to this many times, each repeat only once
  // reply_timeout has passed since the one before (never two unanswered at
  // a time: a slow device answers each one it is sent, in order), and the
  // whole identification within reply_timeout.
  int identify_attempts = protocol::default_identify_attempts;
  // Spaces the identify attempts so that a slow line is not sent another
  // identify while the answer to the last one is still on the wire.
  std::uint32_t baud_rate = protocol::default_baud_rate;
  // A device that asks for the same block this many times in a row is not
  // going to take it.
  int requests_per_block = protocol::default_requests_per_block;
  // Keep sending identify, spaced by the line's exchange time (about every
  // quarter second), until the device answers or reply_timeout runs out: a board that is reset by hand after the run
  // began answers only then.
  bool wait_for_device = false;
  // A bootloader of the other kind ends the run before anything is written.
  std::optional<BootKind> expected_kind;
  // After a reply that did not come in time, the whole image again from
  // identify, up to this many times (see protocol::HostOptions::retries).
  int retries = 0;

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
  // starts with identify.
  std::function<void(int attempt, const std::string& why)> on_retry;
  // Asked at least every 100 ms while waiting; true ends the run at once.
  std::function<bool()> interrupted;
};

enum class Status {
  ok,
  refused,       // the device answered size_rejected
  no_reply,      // a reply did not come within reply_timeout
  line_lost,     // the port closed itself (hang-up, removal, I/O error) or a write stalled
  device_fault,  // done before the whole image went out, or endless requests for one block
  wrong_kind,    // the bootloader is not of the expected kind; nothing was written
  interrupted,   // the interrupted hook said so
};

struct Outcome {
  Status status = Status::ok;
  // When status is not ok: one line for the user, saying how far the run got.
  std::string message;
  BootKind kind = BootKind::plain;
  // How long the first block waited for the device to settle after the size.
  Clock::duration settle_waited{};
  // From the write of the identify that was answered to its answer: what a
  // USB adapter's latency timer adds shows here.
  std::optional<Clock::duration> round_trip{};
  // The run ended with the device holding part of the image.
  bool partial_image = false;
  // Attempts at the image, counting the last.
  int attempts = 1;
};

struct Progress {
  std::int32_t confirmed_bytes = 0;  // image bytes the device has taken
  std::int32_t image_bytes = 0;
};

// Drives the host engine (protocol/host_run.h) over an open port: writes what
// it hands out, waits on the port until its next deadline, and feeds it what
// arrives. Every rule of the protocol is the engine's; the session only
// moves bytes and time.
class Session {
 public:
  // `port` must be open; the session writes and reads it and leaves it open.
  Session(TComPort& port, SessionOptions options, std::function<Clock::time_point()> now = Clock::now);

  Outcome identify();

  // identify, the size frame, the settle time, then one data frame per
  // block_ok, and finish once done arrives after the last block. `image`
  // holds 1 to 65,535 bytes. `progress` hears of every block the device takes.
  Outcome flash(std::span<const std::uint8_t> image, const std::function<void(const Progress&)>& progress = {});

 private:
  [[nodiscard]] protocol::HostOptions engine_options() const;
  // Runs the engine until `enough` holds or the run has ended.
  void pump(const std::function<bool()>& enough, const std::function<void(const Progress&)>& progress);
  void write_due_frames();
  // One wait on the port until the engine's next deadline at most; what came
  // goes to the engine.
  void wait_for_line();
  [[nodiscard]] Outcome outcome() const;

  TComPort& port_;
  SessionOptions options_;
  std::function<Clock::time_point()> now_;
  protocol::HostRun run_;
  ByteArray incoming_;
};

}  // namespace tarnwick::flasher
