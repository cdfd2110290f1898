#include "flasher/session.h"

#include <algorithm>
#include <stdexcept>

#include "protocol/block_plan.h"
#include "protocol/frames.h"

namespace tarnwick::flasher {
namespace {

using protocol::HostEvent;
using protocol::RunEnd;
using std::chrono::milliseconds;

}  // namespace

Session::Session(TComPort& port, SessionOptions options, std::function<Clock::time_point()> now)
    : port_(port), options_(std::move(options)), now_(std::move(now)), run_(engine_options()), incoming_(read_room) {}

protocol::HostOptions Session::engine_options() const {
  protocol::HostOptions engine = options_.run;
  engine.output_buffered = port_.OutputBuffered();
  if (options_.wait_for_device) engine.identify_attempts = 0;
  // Without --wait the board is in its bootloader already: a repeat only
  // once the reply timeout has passed, so a slow device is never still
  // answering old identifies when the image goes.
  if (!options_.wait_for_device) engine.identify_repeat_after = engine.reply_timeout;
  return engine;
}

Outcome Session::identify() {
  run_ = protocol::HostRun(engine_options());
  run_.connect(clock_now());
  pump(true, {});
  return outcome();
}

Outcome Session::flash(std::span<const std::uint8_t> image, const std::function<void(const Progress&)>& progress) {
  if (image.empty() || !protocol::image_size_fits(static_cast<std::int64_t>(image.size()))) {
    throw std::invalid_argument("an image holds 1 to 65535 bytes");
  }
  if (Outcome identified = identify(); !identified.ok()) return identified;
  return flash_identified(image, progress);
}

Outcome Session::flash_identified(std::span<const std::uint8_t> image,
                                  const std::function<void(const Progress&)>& progress) {
  if (image.empty() || !protocol::image_size_fits(static_cast<std::int64_t>(image.size()))) {
    throw std::invalid_argument("an image holds 1 to 65535 bytes");
  }
  if (!run_.kind() || run_.last_end() || run_.phase() != protocol::Phase::identified) {
    throw std::logic_error("flash_identified wants a device that identify() found");
  }
  if (options_.on_identified) options_.on_identified(*run_.kind(), run_.identify_round_trip());
  run_.load(image, clock_now());
  pump(false, progress);
  return outcome();
}

Outcome Session::outcome() const {
  Outcome result;
  result.kind = run_.kind().value_or(BootKind::plain);
  result.settle_waited = run_.settle_waited();
  result.round_trip = run_.identify_round_trip();
  result.resends = run_.progress().resends;
  result.attempts = run_.attempt();
  result.end = run_.last_end();
  if (!result.ok()) {
    result.message = run_.last_message();
    result.partial_image = run_.last_partial_image();
  }
  return result;
}

void Session::pump(bool until_identified, const std::function<void(const Progress&)>& progress) {
  // The clock is read once after each wait and after each write that had
  // to wait, and that reading serves until the next: a block's turn over a
  // pseudo-terminal reads it once.
  Clock::time_point now = clock_now();
  for (;;) {
    run_.take_events(events_);
    for (const HostEvent& event : events_) {
      switch (event.kind) {
        case HostEvent::Kind::identify_repeated:
          // A retry's identify is no board reset by hand.
          if (options_.on_waiting && run_.attempt() == 1) options_.on_waiting();
          break;
        case HostEvent::Kind::retrying:
          if (options_.on_retry) options_.on_retry(event.attempt, event.message);
          break;
        case HostEvent::Kind::block_confirmed:
          if (progress) {
            const protocol::RunProgress now_at = run_.progress();
            progress({now_at.confirmed_bytes, now_at.image_bytes, now_at.resends});
          }
          break;
        case HostEvent::Kind::run_ended:
          // A run that completed has every byte confirmed.
          if (event.end == RunEnd::complete && progress) {
            const protocol::RunProgress now_at = run_.progress();
            progress({now_at.image_bytes, now_at.image_bytes, now_at.resends});
          }
          break;
        default: break;
      }
    }
    if (run_.last_end()) return;
    if (until_identified && run_.phase() != protocol::Phase::identifying && !run_.draining()) return;
    now = write_due_frames(now);
    if (run_.has_events() || run_.last_end()) continue;
    if (options_.interrupted && options_.interrupted()) {
      now = clock_now();
      run_.stop(now);
      continue;
    }
    now = wait_for_line(now);
  }
}

inline Clock::time_point Session::write_due_frames(Clock::time_point now) {
  while (const ByteArray* frame = run_.next_write(now)) {
    if (options_.trace) options_.trace(Direction::sent, *frame);
    const bool whole = port_.WriteData(frame->data(), static_cast<std::int32_t>(frame->size()));
    // The time of a write that went in at once is the time before it.
    if (!port_.LastWriteAtOnce()) now = clock_now();
    run_.written(whole, now, port_.LastError());
    if (!whole) break;
  }
  return now;
}

inline Clock::time_point Session::wait_for_line(Clock::time_point now) {
  // An interruption is noticed within a slice; input ends any wait at once.
  constexpr milliseconds slice{100};
  milliseconds wait = slice;
  if (const std::optional<Clock::time_point> deadline = run_.next_deadline()) {
    const Clock::duration left = std::max(*deadline - now, Clock::duration::zero());
    // A run's silence deadline is seconds off: a slice then, with no division.
    wait = options_.interrupted && left >= slice ? slice : std::chrono::ceil<milliseconds>(left);
  }
  const std::int32_t read = port_.WaitAndRead(incoming_.data(), static_cast<std::int32_t>(incoming_.size()), wait);
  if (read < 0) {
    const Clock::time_point lost = clock_now();
    run_.line_lost(port_.LastError(), lost);
    return lost;
  }
  if (read == 0) {
    const Clock::time_point waited = clock_now();
    run_.advance(waited);
    return waited;
  }
  const Clock::time_point arrived = clock_now();
  const auto received = std::span(incoming_).first(static_cast<std::size_t>(read));
  if (options_.trace) options_.trace(Direction::received, received);
  run_.received(received, arrived);
  if (!port_.Connected()) run_.line_lost(port_.LastError(), arrived);
  return arrived;
}

}  // namespace tarnwick::flasher
