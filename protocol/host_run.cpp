#include "protocol/host_run.h"

#include <algorithm>
#include <utility>

#include "common/line_bits.h"
#include "protocol/frames.h"
#include "protocol/reply_receiver.h"

namespace tarnwick::protocol {
namespace {

using std::chrono::milliseconds;

// The time `bytes` take on the wire at `baud_rate`.
Clock::duration wire_time(std::size_t bytes, std::uint32_t baud_rate) {
  const auto bits = static_cast<std::int64_t>(bytes) * bits_per_byte;
  return std::chrono::microseconds(bits * 1'000'000 / std::max<std::uint32_t>(baud_rate, 1));
}

// How long a written frame can still be caught by the purge before the next
// write: its own time on the line plus a margin for the buffers on the way
// (the driver's queue, a USB adapter). A pseudo-terminal queues nothing and
// is never purged, so there a frame is safe the moment it is written.
Clock::duration crossing_time(std::size_t bytes, std::uint32_t baud_rate, bool buffered) {
  if (!buffered) return Clock::duration::zero();
  return wire_time(bytes, baud_rate) + milliseconds(10);
}

// 5000 ms as "5 s", 250 ms as "0.25 s".
std::string seconds_text(milliseconds span) {
  std::string fraction = std::to_string(1000 + span.count() % 1000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return std::to_string(span.count() / 1000) + (fraction.empty() ? "" : "." + fraction) + " s";
}

bool is_identification(std::uint8_t code) { return code == boot_plain || code == boot_encrypted; }

}  // namespace

const char* kind_name(BootKind kind) { return kind == BootKind::encrypted ? "encrypted" : "plain"; }

HostOptions flasher_host_options(std::uint32_t baud_rate, bool output_buffered) {
  HostOptions options;
  options.baud_rate = baud_rate;
  options.output_buffered = output_buffered;
  return options;
}

HostOptions window_host_options(std::uint32_t baud_rate, bool output_buffered) {
  HostOptions options = flasher_host_options(baud_rate, output_buffered);
  // A board that is reset by hand, or put into its bootloader late, answers
  // whenever it is ready; the window keeps asking until it does.
  options.identify_attempts = 0;
  options.identify_timeout.reset();
  options.unanswered_notice = window_unanswered_notice;
  // The run starts when the user presses Program, and a silent device gets a
  // text, not a failure: the user decides when to give up.
  options.settle.reset();
  options.reply_timeout.reset();
  options.stall_notice = window_stall_notice;
  options.idle_polls = ReplyReceiver::idle_limit;
  options.identification_ends_run = true;
  return options;
}

HostRun::HostRun(HostOptions options) : options_(options) {
  if (options_.reply_timeout) silence_limit_ = *options_.reply_timeout;
  if (options_.stall_notice)
    silence_limit_ = std::min<Clock::duration>(silence_limit_.value_or(Clock::duration::max()), *options_.stall_notice);
}

// ---- commands ----------------------------------------------------------------

void HostRun::connect(Clock::time_point now) {
  *this = HostRun(options_);
  phase_ = Phase::identifying;
  queue_identify(false, now);
}

void HostRun::identify(Clock::time_point now) {
  if (phase_ == Phase::closed) return;
  queue_identify(false, now);
}

void HostRun::load(std::span<const std::uint8_t> image, Clock::time_point now) {
  if (phase_ == Phase::closed) return;
  attempt_ = 1;
  retry_pending_ = false;
  announce(image, now);
}

void HostRun::announce(std::span<const std::uint8_t> image, Clock::time_point now) {
  // Frames of an earlier run that have not gone out yet never will.
  std::erase_if(outbox_, [](const Outgoing& out) {
    return out.role == FrameRole::size || out.role == FrameRole::block || out.role == FrameRole::finish;
  });
  const auto identify_queued = std::count_if(outbox_.begin(), outbox_.end(), [](const Outgoing& out) {
    return out.role == FrameRole::identify || out.role == FrameRole::repeated_identify;
  });
  run_ = Run{};
  run_.identifies_before_load = identifies_sent_ + static_cast<int>(identify_queued);
  run_.image.assign(image.begin(), image.end());
  run_.plan = BlockPlan{static_cast<std::int32_t>(run_.image.size())};
  phase_ = Phase::announced;
  queue(FrameRole::size, now);
}

void HostRun::program(Clock::time_point now) {
  if (phase_ == Phase::announced && !run_.blocks_started) start_sending(now);
}

void HostRun::forget_image() {
  if (!run_on() || run_.blocks_started) return;
  std::erase_if(outbox_, [](const Outgoing& out) { return out.role == FrameRole::size; });
  phase_ = Phase::identified;
}

void HostRun::stop(Clock::time_point) {
  if (phase_ == Phase::closed || (phase_ == Phase::finished && run_.end)) return;
  if (!run_.blocks_started) {
    const bool sized = phase_ == Phase::announced && run_.size_written_at;
    end_run(RunEnd::interrupted, sized ? "interrupted at block 1 of " + std::to_string(run_.plan.count()) +
                                             ": the device holds a partial image; program again"
                                       : "interrupted while identifying the device; nothing was written");
    return;
  }
  const std::int32_t block = run_.last_written.offset / max_block_size;
  end_run(RunEnd::interrupted, "interrupted at block " + std::to_string(block + 1) + " of " +
                                   std::to_string(run_.plan.count()) +
                                   ": the device holds a partial image; program again");
}

void HostRun::disconnect() { *this = HostRun(options_); }

// ---- the line ------------------------------------------------------------------

void HostRun::received(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (phase_ == Phase::closed || bytes.empty()) return;
  idle_polls_ = 0;
  if (const std::optional<std::uint8_t> code = scanner_.lone_reply(bytes)) {
    if (*code == block_ok && steady() && run_.first_block_written && !run_.size_answer_possible) {
      // The reply of nearly every turn of a run, straight to where
      // transfer_reply takes it: with no late answer to the size frame
      // possible or undecided, none of its other checks applies.
      answered_ = true;
      block_confirmed(now);
    } else {
      act_on(*code, now);
      if (phase_ == Phase::closed) return;
    }
  } else {
    scanner_.add(bytes);
    // Every whole reply in the read counts, in order: a line that batches
    // replies (a USB adapter) delivers block_ok and done together.
    while (const std::optional<std::uint8_t> next = scanner_.next()) {
      act_on(*next, now);
      if (phase_ == Phase::closed) return;
    }
  }
  if (phase_ == Phase::identifying && next_attempt_at_ && !unanswered_.empty() &&
      scanner_.bytes_since_reply() >= junk_before_identify_ + static_cast<std::uint64_t>(min_reply_length)) {
    // A reply's worth of bytes that make no reply: the device answered the
    // identify, garbled on the way, so asking again at once leaves no
    // identify of ours unanswered twice.
    unanswered_.pop_front();
    junk_before_identify_ = scanner_.bytes_since_reply();
    next_attempt_at_ = now;
  }
  advance(now);
}

void HostRun::line_lost(std::string_view reason, Clock::time_point) {
  if (phase_ == Phase::closed) return;
  const std::string at = where();
  end_run(RunEnd::line_lost, "lost the serial line" + (at.empty() ? "" : " " + at) + ": " +
                                 (reason.empty() ? std::string("the port closed") : std::string(reason)));
  close();
}

void HostRun::close() {
  phase_ = Phase::closed;
  run_.finish_unconfirmed = false;
  outbox_.clear();
  in_write_.reset();
  drain_.reset();
  next_attempt_at_.reset();
}

bool HostRun::poll(Clock::time_point now) {
  bool dropped = false;
  if (scanner_.held_bytes() > 0 && options_.idle_polls > 0 && ++idle_polls_ > options_.idle_polls) {
    // An incomplete reply that stopped arriving: whatever comes next starts afresh.
    scanner_.clear();
    idle_polls_ = 0;
    dropped = true;
  }
  advance(now);
  return dropped;
}

void HostRun::advance_all(Clock::time_point now) {
  if (run_.finish_unconfirmed && run_.finish_confirm_by && now >= *run_.finish_confirm_by) {
    // A write the port never settles would otherwise keep the run waiting
    // for ever, neither complete nor failed.
    end_run(RunEnd::line_lost, "lost the serial line before finish: the port did not confirm within " +
                                   seconds_text(options_.finish_confirm_timeout) + " that finish went out");
    close();
    return;
  }
  if (phase_ == Phase::identifying && attempts_ > 0) {
    if (options_.identify_timeout && now >= first_identify_at_ + *options_.identify_timeout) {
      std::string message = "no reply to identify (sent " + std::to_string(attempts_) +
                            (attempts_ == 1 ? " time" : " times") + " in " + seconds_text(*options_.identify_timeout) +
                            ")" + no_reply_detail();
      // The device that took part of the image answers no more: what it
      // holds is what the attempt before left.
      if (retry_pending_) message = run_.message + "; then " + message;
      end_run(RunEnd::no_reply, std::move(message));
      return;
    }
    if (options_.unanswered_notice && !unanswered_said_ && now >= first_identify_at_ + *options_.unanswered_notice) {
      unanswered_said_ = true;
      raise(HostEvent::Kind::unanswered);
    }
    if (next_attempt_at_ && now >= *next_attempt_at_) {
      next_attempt_at_.reset();
      if (attempts_ == 1) raise(HostEvent::Kind::identify_repeated);
      queue_identify(true, now);
    }
  }
  if (drain_ && (drain_->outstanding == 0 || now >= std::min(drain_->all_in, drain_->quiet_until))) drain_.reset();
  if (phase_ == Phase::announced && run_.settle_ends_at && now >= *run_.settle_ends_at) start_sending(now);
  if (run_.undecided_request_at && now >= *run_.undecided_request_at + reply_grace()) {
    // No other reply came: the request was the first block's own.
    run_.undecided_request_at.reset();
    run_.size_answer_possible = false;
    run_.answer_owed = false;
    resend_requested_block(now);
    if (phase_ != Phase::sending) return;
  }
  if (phase_ == Phase::sending && !run_.stalled) {
    if (options_.reply_timeout && now >= run_.last_progress_at + *options_.reply_timeout) {
      no_reply_during_run("no reply after " + position(run_.last_written.offset) + no_reply_detail(), now);
      return;
    }
    if (options_.stall_notice && now >= run_.last_progress_at + *options_.stall_notice) {
      run_.stalled = true;
      raise(HostEvent::Kind::stalled);
    }
  }
}

// ---- writes --------------------------------------------------------------------

const ByteArray* HostRun::next_write_all(Clock::time_point now) {
  advance(now);
  if (in_write_ || drain_ || outbox_.empty()) return nullptr;
  if (now < std::max(outbox_.front().not_before, line_free_at_)) return nullptr;
  in_write_ = outbox_.front();
  outbox_.erase(outbox_.begin());
  build(*in_write_);
  // Nothing that arrived before a frame that asks for a new answer can be
  // that answer. A repeated identify is no such frame: the answer to an
  // earlier one may be half in.
  if (in_write_->role != FrameRole::repeated_identify) {
    scanner_.clear();
    idle_polls_ = 0;
  }
  return &wire_;
}

inline void HostRun::build(const Outgoing& out) {
  switch (out.role) {
    case FrameRole::identify:
    case FrameRole::repeated_identify: build_command_frame(wire_, protocol::identify); break;
    case FrameRole::size: build_size_frame(wire_, run_.plan.image_bytes); break;
    case FrameRole::block:
      build_data_frame(
          wire_, std::span(run_.image)
                     .subspan(static_cast<std::size_t>(out.block_offset), static_cast<std::size_t>(out.block_length)));
      break;
    case FrameRole::finish: build_command_frame(wire_, protocol::finish); break;
  }
}

void HostRun::written(bool whole, Clock::time_point now, std::string_view reason) {
  if (!in_write_) return;
  const Outgoing out = *in_write_;
  in_write_.reset();
  if (!whole) {
    const std::string why = reason.empty() ? "the port closed" : std::string(reason);
    std::string at;
    switch (out.role) {
      case FrameRole::identify:
      case FrameRole::repeated_identify: at = phase_ == Phase::identifying ? "while identifying the device" : ""; break;
      case FrameRole::size: at = "after the size frame"; break;
      case FrameRole::block: at = "at " + position(out.block_offset); break;
      case FrameRole::finish: at = "before finish"; break;
    }
    // Only a finish that reached the device ends the run as complete.
    end_run(RunEnd::line_lost, "lost the serial line" + (at.empty() ? "" : " " + at) + ": " + why);
    close();
    return;
  }
  line_free_at_ = now + crossing_time(wire_.size(), options_.baud_rate, options_.output_buffered);
  switch (out.role) {
    case FrameRole::identify:
    case FrameRole::repeated_identify:
      unanswered_.push_back({identifies_sent_++, now});
      junk_before_identify_ = scanner_.bytes_since_reply();
      if (phase_ == Phase::identifying) {
        if (attempts_ == 0) first_identify_at_ = now;
        last_identify_at_ = now;
        ++attempts_;
        if (options_.identify_attempts == 0 || attempts_ < options_.identify_attempts) {
          next_attempt_at_ = now + repeat_spacing();
        }
      }
      break;
    case FrameRole::size:
      run_.size_written_at = now;
      run_.size_answer_possible = true;
      if (options_.settle) run_.settle_ends_at = now + *options_.settle;
      break;
    case FrameRole::block:
      if (out.resent) ++run_.resends;
      run_.last_written = {out.block_offset, out.block_length};
      run_.answer_owed = true;
      if (!run_.first_block_written && run_.size_written_at) run_.settle_waited = now - *run_.size_written_at;
      run_.first_block_written = true;
      progress_at(now);
      break;
    case FrameRole::finish:
      if (options_.writes_confirmed_later) {
        run_.finish_unconfirmed = true;
        run_.finish_confirm_by = now + wire_time(wire_.size(), options_.baud_rate) + options_.finish_confirm_timeout;
      } else {
        end_run(RunEnd::complete, {});
      }
      break;
  }
}

void HostRun::output_drained(Clock::time_point) {
  if (!run_.finish_unconfirmed) return;
  end_run(RunEnd::complete, {});
}

std::optional<Clock::time_point> HostRun::next_deadline_all() const {
  std::optional<Clock::time_point> soonest;
  const auto consider = [&soonest](std::optional<Clock::time_point> at) {
    if (at && (!soonest || *at < *soonest)) soonest = at;
  };
  if (phase_ == Phase::identifying && attempts_ > 0) {
    if (options_.identify_timeout) consider(first_identify_at_ + *options_.identify_timeout);
    if (options_.unanswered_notice && !unanswered_said_) consider(first_identify_at_ + *options_.unanswered_notice);
    consider(next_attempt_at_);
  }
  if (drain_) consider(std::min(drain_->all_in, drain_->quiet_until));
  if (run_.finish_unconfirmed) consider(run_.finish_confirm_by);
  if (run_.undecided_request_at) consider(*run_.undecided_request_at + reply_grace());
  if (phase_ == Phase::announced && !run_.blocks_started) consider(run_.settle_ends_at);
  consider(silence_deadline());
  if (!in_write_ && !drain_ && !outbox_.empty()) consider(std::max(outbox_.front().not_before, line_free_at_));
  return soonest;
}

std::vector<HostEvent> HostRun::take_events() { return std::exchange(events_, {}); }

// ---- replies -------------------------------------------------------------------

inline void HostRun::act_on(std::uint8_t code, Clock::time_point now) {
  answered_ = true;
  if (is_identification(code)) {
    identification(code == boot_encrypted ? BootKind::encrypted : BootKind::plain, now);
    return;
  }
  // Transfer replies count only while an image is announced: anything else
  // is left over from an earlier run and says nothing about this one.
  if (run_on()) transfer_reply(code, now);
}

void HostRun::identification(BootKind kind, Clock::time_point now) {
  // Which identify this answers: the oldest one still waiting, however late
  // (a slow device or link); none when the device speaks up by itself.
  std::optional<Asked> answered;
  if (!unanswered_.empty()) {
    answered = unanswered_.front();
    unanswered_.pop_front();
  }

  if (phase_ == Phase::identifying) {
    kind_ = kind;
    // Only the answer to a lone identify says how long a reply takes: after
    // several, an instant answer to the last (a board just reset) cannot be
    // told from a late one to an earlier.
    if (answered && attempts_ == 1) round_trip_ = now - answered->at;
    next_attempt_at_.reset();
    phase_ = Phase::identified;
    if (attempts_ > 1) {
      // A device answers each identify after the same delay, so the replies
      // still to come follow this one as the frames followed each other: all
      // are in by the time the frames took to go out, and once none came for
      // one and a half spacings the device did not hear the rest.
      const Clock::duration spacing = identify_spacing();
      drain_ = Drain{now + (last_identify_at_ - first_identify_at_), now + spacing + spacing / 2, attempts_ - 1};
      if (now >= drain_->all_in) drain_.reset();
    } else {
      // The answer to a single identify proves the line free.
      line_free_at_ = {};
    }
    if (retry_pending_) {
      // The device still answers: the whole image again, as the first time.
      retry_pending_ = false;
      const ByteArray image = run_.image;
      announce(image, now);
      return;
    }
    raise({HostEvent::Kind::identified, kind});
    if (options_.expected_kind && *options_.expected_kind != kind) {
      end_run(RunEnd::wrong_kind, std::string("the bootloader is ") + kind_name(kind) + ", not " +
                                      kind_name(*options_.expected_kind) + " as expected; nothing was written");
    }
    return;
  }
  if (drain_ && drain_->outstanding > 0) {
    // A late answer to one of the repeated identifies.
    --drain_->outstanding;
    const Clock::duration spacing = identify_spacing();
    drain_->quiet_until = now + spacing + spacing / 2;
    return;
  }
  if (run_on()) {
    // The answer to an identify that went out before the image was loaded
    // (Open's, answered after the file was chosen): the image stays. Not
    // while an identify written after the load is on its way or answered:
    // the device forgets the size when it reads that one.
    const int newest =
        unanswered_.empty() ? (answered ? answered->number : run_.identifies_before_load) : unanswered_.back().number;
    if (answered && newest < run_.identifies_before_load) {
      kind_ = kind;
      HostEvent kept{HostEvent::Kind::identified, kind};
      kept.image_kept = true;
      raise(std::move(kept));
      return;
    }
    if (!options_.identification_ends_run) return;
    if (run_.blocks_started) {
      end_run(RunEnd::restarted, "the device restarted after " + position(run_.last_written.offset) +
                                     " and holds a partial image; program again");
    }
    std::erase_if(outbox_, [](const Outgoing& out) { return out.role != FrameRole::identify; });
  }
  kind_ = kind;
  phase_ = Phase::identified;
  raise({HostEvent::Kind::identified, kind});
}

void HostRun::transfer_reply(std::uint8_t code, Clock::time_point now) {
  if (phase_ == Phase::sending && run_.first_block_written) {
    if (run_.undecided_request_at) {
      // Another reply after the undecided data_request: that one answered
      // the size frame late, and this one answers the first block.
      run_.undecided_request_at.reset();
      heard(now);
    }
    if (code == data_request && run_.answer_owed && run_.size_answer_possible && run_.last_written.offset == 0 &&
        run_.requests == 0) {
      // Resending the first block on the size frame's late answer would
      // store it twice in a device that has it already; wait for the next
      // reply to tell.
      run_.undecided_request_at = now;
      run_.size_answer_possible = false;
      return;
    }
    run_.size_answer_possible = false;
  }
  switch (code) {
    case size_rejected:
      unanswered_.clear();
      end_run(RunEnd::size_refused, "the device refused the image size (" + std::to_string(run_.plan.image_bytes) +
                                        " bytes)" +
                                        (run_.blocks_started ? " after " + position(run_.last_written.offset) : ""));
      return;
    case block_ok: block_confirmed(now); return;
    case data_request:
      if (phase_ == Phase::announced) {
        run_.size_answer_possible = false;
        unanswered_.clear();
        // The device is ready before the settle time is up.
        if (options_.settle && run_.size_written_at) {
          line_free_at_ = {};
          start_sending(now);
        }
        return;
      }
      // A request before the first block is even out can only be the size
      // frame's answer; the block goes out anyway.
      if (!std::exchange(run_.answer_owed, false)) return;
      unanswered_.clear();
      resend_requested_block(now);
      return;
    case done: {
      // A done completes the run only once every image byte has gone out:
      // a block still waiting to be written has not.
      // Iterators, not std::ranges: the web page's C++ library (Debian's
      // Emscripten) has no ranges algorithms yet.
      const bool block_waiting = std::any_of(outbox_.begin(), outbox_.end(),
                                             [](const Outgoing& out) { return out.role == FrameRole::block; }) ||
                                 (in_write_ && in_write_->role == FrameRole::block);
      run_.answer_owed = false;
      if (block_waiting || !done_completes(run_.last_written.end(), run_.plan.image_bytes)) {
        end_run(RunEnd::early_done, run_.blocks_started && run_.last_written.any()
                                        ? "the device reported done after " + position(run_.last_written.offset) +
                                              ", before the whole image"
                                        : "the device reported done before any block was sent");
        return;
      }
      heard(now);
      unanswered_.clear();
      line_free_at_ = {};
      run_.confirmed = run_.plan.image_bytes;
      // The gate closes at once: a second done, or a block_ok behind this
      // one, belongs to a run that is over. The run is complete only once
      // finish has gone out whole.
      phase_ = Phase::finished;
      outbox_.clear();
      queue(FrameRole::finish, now);
      return;
    }
    default:
      // Unknown codes neither answer a block nor extend the wait.
      return;
  }
}

// ---- the run -------------------------------------------------------------------

inline void HostRun::block_confirmed(Clock::time_point now) {
  if (phase_ != Phase::sending || !std::exchange(run_.answer_owed, false)) return;
  // It answers a frame written after every identify: none of them is
  // answered any more.
  if (!unanswered_.empty()) unanswered_.clear();
  heard(now);
  // It answers the one frame on its way, so that frame has arrived.
  line_free_at_ = {};
  run_.requests = 0;
  if (run_.sending_blocks) {
    run_.confirmed = std::max<std::int32_t>(run_.confirmed, static_cast<std::int32_t>(run_.last_written.end()));
    send_next_block(now);
    raise(HostEvent::Kind::block_confirmed).moved_run = true;
  } else if (run_.confirmed < run_.plan.image_bytes && run_.last_written.end() >= run_.plan.image_bytes) {
    // Some devices confirm the last block before they report done.
    run_.confirmed = run_.plan.image_bytes;
    raise(HostEvent::Kind::block_confirmed);
  }
}

void HostRun::resend_requested_block(Clock::time_point now) {
  if (!run_.last_written.any()) return;
  // The device did not take the block it was sent last; it gets that block
  // again, never the one after it.
  heard(now);
  line_free_at_ = {};
  if (++run_.requests > options_.requests_per_block) {
    end_run(RunEnd::endless_requests, "the device asked for " + position(run_.last_written.offset) + " " +
                                          std::to_string(run_.requests) + " times in a row");
    return;
  }
  queue_block(run_.last_written.offset, run_.last_written.length, now, true);
}

void HostRun::start_sending(Clock::time_point now) {
  phase_ = Phase::sending;
  run_.blocks_started = true;
  run_.block_length = max_block_size;
  run_.sending_blocks = true;
  run_.requests = 0;
  progress_at(now);
  send_next_block(now);
}

inline void HostRun::send_next_block(Clock::time_point now) {
  // A block that ends exactly at the end of the image is not the last one:
  // the block_ok that answers it finds nothing left and ends the sending.
  const bool last = std::int64_t{run_.next_offset} + run_.block_length > run_.plan.image_bytes;
  if (last) run_.block_length = run_.plan.image_bytes - run_.next_offset;
  if (run_.block_length > 0) queue_block(run_.next_offset, run_.block_length, now);
  if (last) {
    run_.sending_blocks = false;
  } else {
    run_.next_offset += run_.block_length;
  }
}

inline void HostRun::queue_block(std::int32_t offset, std::int32_t length, Clock::time_point now, bool resent) {
  outbox_.push_back({FrameRole::block, now, offset, length, resent});
}

void HostRun::queue(FrameRole role, Clock::time_point not_before) { outbox_.push_back({role, not_before}); }

void HostRun::queue_identify(bool repeated, Clock::time_point now) {
  queue(repeated ? FrameRole::repeated_identify : FrameRole::identify, now);
}

inline void HostRun::heard(Clock::time_point now) {
  progress_at(now);
  if (!run_.stalled) return;
  run_.stalled = false;
  raise(HostEvent::Kind::answering_again);
}

void HostRun::no_reply_during_run(std::string message, Clock::time_point now) {
  if (attempt_ > options_.retries) {
    end_run(RunEnd::no_reply, std::move(message));
    return;
  }
  ++attempt_;
  HostEvent retrying{HostEvent::Kind::retrying};
  retrying.message = message;
  retrying.attempt = attempt_;
  retrying.partial_image = true;
  run_.message = std::move(message);
  run_.partial_image = true;
  raise(std::move(retrying));
  // Nothing of this attempt goes out any more; the device is asked who it is,
  // which also puts it back to waiting for a size. The run's image stays for
  // the next attempt.
  outbox_.clear();
  drain_.reset();
  run_.stalled = false;
  run_.undecided_request_at.reset();
  run_.answer_owed = false;
  run_.sending_blocks = false;
  phase_ = Phase::identifying;
  attempts_ = 0;
  unanswered_said_ = false;
  next_attempt_at_.reset();
  retry_pending_ = true;
  queue_identify(false, now);
}

void HostRun::end_run(RunEnd end, std::string message) {
  run_.end = end;
  run_.finish_unconfirmed = false;
  phase_ = Phase::finished;
  outbox_.clear();
  drain_.reset();
  next_attempt_at_.reset();
  run_.stalled = false;
  HostEvent ended{HostEvent::Kind::run_ended};
  ended.end = end;
  ended.boot = kind_.value_or(BootKind::plain);
  // A port lost after a finished run leaves the whole image in the device.
  if (end == RunEnd::complete) run_.image_complete = true;
  ended.partial_image = run_.blocks_started && !run_.image_complete;
  ended.message = std::move(message);
  run_.message = ended.message;
  run_.partial_image = ended.partial_image;
  raise(std::move(ended));
}

// ---- texts and times -----------------------------------------------------------

std::string HostRun::position(std::int32_t offset) const {
  const std::int32_t index = offset / max_block_size;
  return "block " + std::to_string(index + 1) + " of " + std::to_string(run_.plan.count()) + " (offset " +
         std::to_string(run_.plan.offset(index)) + ")";
}

std::string HostRun::where() const {
  switch (phase_) {
    case Phase::identifying: return "while identifying the device";
    case Phase::announced:
      return run_.blocks_started ? "after " + position(run_.last_written.offset) : "after the size frame";
    case Phase::sending: return "after " + position(run_.last_written.offset);
    case Phase::finished: return run_.end ? "" : "before finish";
    default: return "";
  }
}

std::string HostRun::no_reply_detail() const {
  std::string text;
  if (scanner_.foreign_frames() > 0) text += "; frames without the reply markers came and were ignored";
  // Bytes that make no frame at all are what a line at another rate delivers;
  // once the device has answered, the rate is right and they are only noise.
  if (scanner_.foreign_frames() == 0 && scanner_.bytes_since_reply() > 0) {
    const std::uint64_t stray = scanner_.bytes_since_reply();
    text +=
        "; " + std::to_string(stray) + (stray == 1 ? " byte came that was" : " bytes came that were") + " not a reply";
    if (!answered_) text += ": check that the rate matches the device";
  }
  return text;
}

inline void HostRun::progress_at(Clock::time_point now) {
  run_.last_progress_at = now;
  if (silence_limit_) run_.silence_at = now + *silence_limit_;
}

Clock::duration HostRun::reply_grace() const {
  // The measured round trip carries whatever an adapter holds replies for;
  // twice that, the frames' own wire time and a margin for a busy machine.
  const Clock::duration round_trip = round_trip_.value_or(milliseconds(50));
  return 2 * round_trip + wire_time(max_block_size + data_frame_overhead + min_reply_length, options_.baud_rate) +
         milliseconds(20);
}

Clock::duration HostRun::repeat_spacing() const {
  if (options_.identify_repeat_after) {
    return std::max<Clock::duration>(*options_.identify_repeat_after, identify_spacing());
  }
  return identify_spacing();
}

Clock::duration HostRun::identify_spacing() const {
  // Identify and its reply take 12 bytes; another identify is only worth
  // sending once the first one's answer has had time to cross the line
  // twice over.
  const auto exchange =
      std::chrono::ceil<milliseconds>(wire_time(command_frame_length + min_reply_length, options_.baud_rate));
  return milliseconds(250) + 4 * exchange;
}

}  // namespace tarnwick::protocol
