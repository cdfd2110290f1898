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
#include "flasher/reply_scanner.h"

namespace tarnwick::flasher {

using Clock = std::chrono::steady_clock;

enum class BootKind { plain, encrypted };

// "plain" or "encrypted", as messages, --expect and --json name the kinds.
const char* kind_name(BootKind kind);

enum class Direction { sent, received };

struct SessionOptions {
  // Longest wait for any one reply.
  std::chrono::milliseconds reply_timeout{5000};
  // Time given to the device after the size frame: it may erase its flash
  // once it knows the size, and it answers only a size it refuses.
  std::chrono::milliseconds settle{1000};
  // identify goes out up to this many times within reply_timeout: a device
  // that is still starting up, or a first frame garbled while the line came
  // up, would otherwise cost the whole timeout.
  int identify_attempts = 4;
  // Spaces the identify attempts so that a slow line is not sent another
  // identify while the answer to the last one is still on the wire.
  std::uint32_t baud_rate = 19200;
  // A device that asks for the same block this many times in a row is not
  // going to take it.
  int requests_per_block = 16;
  // Keep sending identify, spaced as above, until the device answers or
  // reply_timeout runs out: a board that is reset by hand after the run
  // began answers only then.
  bool wait_for_device = false;
  // A bootloader of the other kind ends the run before anything is written.
  std::optional<BootKind> expected_kind;

  // Hooks for whoever shows the run; each may be empty.
  // The first identify went unanswered and more will follow.
  std::function<void()> on_waiting;
  // The device said which kind it is; the image goes out next.
  std::function<void(BootKind)> on_identified;
  // Every frame written and every chunk of bytes read, as it happens.
  std::function<void(Direction, std::span<const std::uint8_t>)> trace;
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
};

struct Progress {
  std::int32_t confirmed_bytes = 0;  // image bytes the device has taken
  std::int32_t image_bytes = 0;
};

class Session {
 public:
  // `port` must be open; the session writes and reads it and leaves it open.
  Session(TComPort& port, SessionOptions options, std::function<Clock::time_point()> now = Clock::now);

  Outcome identify();

  // identify, the size frame, the settle time, then one data frame per
  // block_ok, and finish once done arrives after the last block. `image`
  // holds 1 to 65,535 bytes. `progress` hears of every block the device takes.
  Outcome flash(std::span<const std::uint8_t> image,
                const std::function<void(const Progress&)>& progress = {});

 private:
  struct Wait {
    enum Kind { reply, timeout, lost, stopped } kind;
    std::uint8_t code = 0;
  };
  Wait await_reply(Clock::time_point deadline);
  // One wait for input until `deadline` at most; what came goes to the
  // scanner. False once the line is lost.
  bool collect(Clock::time_point deadline);
  // After several identify frames the device may still be answering the
  // later ones; their replies must be in before a frame that wants a new
  // reply goes out. False once the line is lost or the run is interrupted.
  Wait drain_identify_replies(Clock::time_point answered_at, Clock::duration sending_span, int outstanding,
                              std::chrono::milliseconds spacing);
  // `answer` marks a frame that asks for a new reply: whatever arrived before
  // it is stale. A repeated identify is no such frame, since the answer to an
  // earlier one may already be half in.
  bool send(const ByteArray& frame, bool answer);
  [[nodiscard]] Outcome failure(Status status, const std::string& message) const;
  [[nodiscard]] Outcome line_lost(const std::string& where) const;

  TComPort& port_;
  SessionOptions options_;
  std::function<Clock::time_point()> now_;
  ReplyScanner scanner_;
  // Until then the last frame may still be crossing the line.
  Clock::time_point line_busy_until_{};
  ByteArray frame_;
  ByteArray incoming_;
  bool answered_ = false;  // the device has sent a reply in this session
};

}  // namespace tarnwick::flasher
