#include "flasher/session.h"

#include <algorithm>
#include <stdexcept>

#include "protocol/block_plan.h"
#include "protocol/frames.h"

namespace tarnwick::flasher {
namespace {

using std::chrono::milliseconds;

using protocol::BlockPlan;

// How the user is told where a run stopped: blocks count from 1.
std::string position(const BlockPlan& plan, std::int32_t index) {
  return "block " + std::to_string(index + 1) + " of " + std::to_string(plan.count()) + " (offset " +
         std::to_string(plan.offset(index)) + ")";
}

// Identify and its reply take 12 bytes of 10 bits; a second identify is only
// worth sending once the first one's answer has had time to cross the line
// twice over.
milliseconds identify_spacing(std::uint32_t baud_rate) {
  constexpr std::int64_t round_trip_bits = 12 * 10;
  const std::int64_t wire_ms = (round_trip_bits * 1000 + baud_rate - 1) / std::max<std::uint32_t>(baud_rate, 1);
  return milliseconds(250 + 4 * wire_ms);
}

// How long a written frame can still be caught by the purge before the next
// write: its own time on the line plus a margin for the buffers on the way
// (the driver's queue, a USB adapter). A pseudo-terminal queues nothing and
// is never purged, so there a frame is safe the moment it is written; waiting
// would only delay the first block.
Clock::duration crossing_time(std::size_t bytes, std::uint32_t baud_rate, bool buffered) {
  if (!buffered) return Clock::duration::zero();
  const auto bits = static_cast<std::int64_t>(bytes) * 10;
  return std::chrono::microseconds(bits * 1'000'000 / std::max<std::uint32_t>(baud_rate, 1)) + milliseconds(10);
}

// 5000 ms as "5 s", 250 ms as "0.25 s".
std::string seconds_text(milliseconds span) {
  std::string fraction = std::to_string(1000 + span.count() % 1000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return std::to_string(span.count() / 1000) + (fraction.empty() ? "" : "." + fraction) + " s";
}

}  // namespace

const char* kind_name(BootKind kind) { return kind == BootKind::encrypted ? "encrypted" : "plain"; }

Session::Session(TComPort& port, SessionOptions options, std::function<Clock::time_point()> now)
    : port_(port), options_(options), now_(std::move(now)) {}

Outcome Session::failure(Status status, const std::string& message) const {
  std::string text = message;
  if (status == Status::no_reply && scanner_.foreign_frames() > 0) {
    text += "; frames without the reply markers came and were ignored";
  }
  // Bytes that make no frame at all are what a line at another rate delivers;
  // once the device has answered, the rate is right and they are only noise.
  if (status == Status::no_reply && scanner_.foreign_frames() == 0 && scanner_.bytes_since_reply() > 0) {
    const std::uint64_t stray = scanner_.bytes_since_reply();
    text += "; " + std::to_string(stray) + (stray == 1 ? " byte came that was" : " bytes came that were") +
            " not a reply";
    if (!answered_) text += ": check that --baud matches the device";
  }
  return {status, text, BootKind::plain};
}

Outcome Session::line_lost(const std::string& where) const {
  const std::string reason = port_.LastError().empty() ? "the port closed" : port_.LastError();
  return failure(Status::line_lost, "lost the serial line " + where + ": " + reason);
}

bool Session::send(const ByteArray& frame, bool answer) {
  // Every write first drops whatever still waits to go out, so a frame that
  // follows another without a reply in between (the first block after a short
  // settle time, a repeated identify) must not catch it on the line.
  while (now_() < line_busy_until_) {
    if (!collect(line_busy_until_)) return false;
  }
  if (answer) scanner_.clear();
  if (options_.trace) options_.trace(Direction::sent, frame);
  if (!port_.WriteData(frame.data(), static_cast<std::int32_t>(frame.size()))) return false;
  line_busy_until_ = now_() + crossing_time(frame.size(), options_.baud_rate, port_.OutputBuffered());
  return true;
}

bool Session::collect(Clock::time_point deadline) {
  const Clock::time_point now = now_();
  if (now >= deadline) return true;
  // An interruption is noticed within a slice; input ends any wait at once.
  constexpr milliseconds slice{100};
  auto wait = std::chrono::ceil<milliseconds>(deadline - now);
  if (options_.interrupted) wait = std::min(wait, slice);
  const std::int32_t queued = port_.WaitForInput(wait);
  if (queued <= 0) return queued == 0;
  incoming_.resize(static_cast<std::size_t>(queued));
  std::int32_t read = 0;
  port_.ReadData(incoming_.data(), queued, read);
  const auto received = std::span(incoming_).first(static_cast<std::size_t>(read));
  if (options_.trace && !received.empty()) options_.trace(Direction::received, received);
  scanner_.add(received);
  return port_.Connected();
}

Session::Wait Session::await_reply(Clock::time_point deadline) {
  for (;;) {
    if (const auto code = scanner_.next()) {
      answered_ = true;
      return {Wait::reply, *code};
    }
    if (options_.interrupted && options_.interrupted()) return {Wait::stopped};
    if (now_() >= deadline) return {Wait::timeout};
    if (!collect(deadline)) return {Wait::lost};
  }
}

Outcome Session::identify() {
  protocol::build_command_frame(frame_, protocol::identify);
  const milliseconds spacing = identify_spacing(options_.baud_rate);
  const Clock::time_point deadline = now_() + options_.reply_timeout;
  Clock::time_point next_attempt = now_();
  Clock::time_point first_sent{};
  Clock::time_point last_sent{};
  int attempts = 0;
  const auto may_send_again = [&] { return options_.wait_for_device || attempts < options_.identify_attempts; };
  const std::string where = "while identifying the device";
  for (;;) {
    if (may_send_again() && now_() >= next_attempt) {
      if (attempts == 1 && options_.on_waiting) options_.on_waiting();
      if (!send(frame_, attempts == 0)) return line_lost(where);
      last_sent = now_();
      if (attempts == 0) first_sent = last_sent;
      ++attempts;
      next_attempt = now_() + spacing;
    }
    const Wait wait = await_reply(may_send_again() ? std::min(next_attempt, deadline) : deadline);
    if (wait.kind == Wait::lost) return line_lost(where);
    if (wait.kind == Wait::stopped) return failure(Status::interrupted, "interrupted " + where + "; nothing was written");
    if (wait.kind == Wait::reply) {
      // Anything else is left over from an earlier run and says nothing about the device now.
      if (wait.code != protocol::boot_plain && wait.code != protocol::boot_encrypted) continue;
      // After a single identify the answer proves the line free; after
      // several, the device may still be answering the later ones.
      if (attempts == 1) line_busy_until_ = {};
      if (attempts > 1) {
        const Wait drained = drain_identify_replies(now_(), last_sent - first_sent, attempts - 1, spacing);
        if (drained.kind == Wait::lost) return line_lost(where);
        if (drained.kind == Wait::stopped) {
          return failure(Status::interrupted, "interrupted " + where + "; nothing was written");
        }
      }
      const BootKind kind = wait.code == protocol::boot_encrypted ? BootKind::encrypted : BootKind::plain;
      if (options_.expected_kind && *options_.expected_kind != kind) {
        return {Status::wrong_kind,
                std::string("the bootloader is ") + kind_name(kind) + ", not " + kind_name(*options_.expected_kind) +
                    " as expected; nothing was written",
                kind};
      }
      return {Status::ok, {}, kind};
    }
    if (now_() >= deadline) {
      return failure(Status::no_reply, "no reply to identify (sent " + std::to_string(attempts) +
                                           (attempts == 1 ? " time" : " times") + " in " +
                                           seconds_text(options_.reply_timeout) + ")");
    }
  }
}

Session::Wait Session::drain_identify_replies(Clock::time_point answered_at, Clock::duration sending_span,
                                              int outstanding, milliseconds spacing) {
  // A device answers each identify after the same delay, so the replies
  // still to come follow the first one as the frames followed each other:
  // all are in by the time the frames took to go out, and once none came
  // for one and a half spacings the device did not hear the rest.
  const Clock::time_point all_in = answered_at + sending_span;
  Clock::time_point quiet_until = answered_at + spacing + spacing / 2;
  while (outstanding > 0) {
    const Clock::time_point until = std::min(all_in, quiet_until);
    if (now_() >= until) break;
    const Wait wait = await_reply(until);
    if (wait.kind == Wait::lost || wait.kind == Wait::stopped) return wait;
    if (wait.kind == Wait::reply && (wait.code == protocol::boot_plain || wait.code == protocol::boot_encrypted)) {
      --outstanding;
      quiet_until = now_() + spacing + spacing / 2;
    }
  }
  return {Wait::timeout};
}

Outcome Session::flash(std::span<const std::uint8_t> image, const std::function<void(const Progress&)>& progress) {
  if (image.empty() || !protocol::image_size_fits(static_cast<std::int64_t>(image.size()))) {
    throw std::invalid_argument("an image holds 1 to 65535 bytes");
  }
  Outcome identified = identify();
  if (identified.status != Status::ok) return identified;
  if (options_.on_identified) options_.on_identified(identified.kind);

  const BlockPlan plan{static_cast<std::int32_t>(image.size())};
  const std::string size_text = std::to_string(plan.image_bytes) + " bytes";
  const auto report = [&](std::int32_t confirmed) {
    if (progress) progress({confirmed, plan.image_bytes});
  };
  const auto interrupted_at = [&](std::int32_t index) {
    return failure(Status::interrupted, "interrupted at block " + std::to_string(index + 1) + " of " +
                                            std::to_string(plan.count()) +
                                            ": the device holds a partial image; program again");
  };

  protocol::build_size_frame(frame_, plan.image_bytes);
  if (!send(frame_, true)) return line_lost("after the size frame");

  // A refusal ends the run as soon as it comes; a data_request means the
  // device is ready sooner than the settle time.
  const Clock::time_point size_sent = now_();
  const Clock::time_point settled = std::max(size_sent + options_.settle, line_busy_until_);
  for (bool waiting = true; waiting;) {
    const Wait wait = await_reply(settled);
    if (wait.kind == Wait::lost) return line_lost("after the size frame");
    if (wait.kind == Wait::stopped) return interrupted_at(0);
    if (wait.kind == Wait::timeout) break;
    switch (wait.code) {
      case protocol::size_rejected:
        return failure(Status::refused, "the device refused the image size (" + size_text + ")");
      case protocol::done:
        return failure(Status::device_fault, "the device reported done before any block was sent");
      case protocol::data_request:
        line_busy_until_ = {};
        waiting = false;
        break;
      default:
        break;
    }
  }

  const Clock::duration settle_waited = now_() - size_sent;
  std::int32_t current = 0;
  const auto send_current = [&] {
    protocol::build_data_frame(
        frame_, image.subspan(static_cast<std::size_t>(plan.offset(current)),
                              static_cast<std::size_t>(plan.end(current) - plan.offset(current))));
    return send(frame_, true);
  };
  if (!send_current()) return line_lost("at " + position(plan, current));

  const std::int32_t last = plan.count() - 1;
  bool last_confirmed = false;
  int requests = 0;
  Clock::time_point deadline = now_() + options_.reply_timeout;
  for (;;) {
    const Wait wait = await_reply(deadline);
    if (wait.kind == Wait::timeout) return failure(Status::no_reply, "no reply after " + position(plan, current));
    if (wait.kind == Wait::lost) return line_lost("after " + position(plan, current));
    if (wait.kind == Wait::stopped) return interrupted_at(current);
    switch (wait.code) {
      case protocol::block_ok:
        // It answers the one frame on its way, so that frame has arrived.
        line_busy_until_ = {};
        if (current < last) {
          ++current;
          requests = 0;
          if (!send_current()) return line_lost("at " + position(plan, current));
          deadline = now_() + options_.reply_timeout;
          report(plan.offset(current));
        } else if (!last_confirmed) {
          // Some devices confirm the last block before they report done.
          last_confirmed = true;
          deadline = now_() + options_.reply_timeout;
          report(plan.image_bytes);
        }
        break;
      case protocol::data_request:
        // The device did not take the block it was sent last; it gets that
        // block again, never the one after it.
        line_busy_until_ = {};
        if (++requests > options_.requests_per_block) {
          return failure(Status::device_fault, "the device asked for " + position(plan, current) + " " +
                                                   std::to_string(requests) + " times in a row");
        }
        if (!send_current()) return line_lost("at " + position(plan, current));
        deadline = now_() + options_.reply_timeout;
        break;
      case protocol::size_rejected:
        return failure(Status::refused,
                       "the device refused the image size (" + size_text + ") after " + position(plan, current));
      case protocol::done:
        if (!protocol::done_completes(plan.end(current), plan.image_bytes)) {
          return failure(Status::device_fault,
                         "the device reported done after " + position(plan, current) + ", before the whole image");
        }
        line_busy_until_ = {};
        protocol::build_command_frame(frame_, protocol::finish);
        if (!send(frame_, true)) return line_lost("before finish");
        report(plan.image_bytes);
        return {Status::ok, {}, identified.kind, settle_waited};
      default:
        // Identification replies and unknown codes come from a confused or
        // restarted device; they neither answer a block nor extend the wait.
        break;
    }
  }
}

}  // namespace tarnwick::flasher
