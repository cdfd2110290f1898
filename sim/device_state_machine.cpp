#include "sim/device_state_machine.h"

#include <algorithm>
#include <utility>

#include "sim/line_model.h"

namespace tarnwick::sim {

namespace {

constexpr std::uint8_t wrong_device_marker = 0x56;

std::uint32_t announced_size_of(std::span<const std::uint8_t> size_frame_bytes) {
  return static_cast<std::uint32_t>(size_frame_bytes[3]) | (static_cast<std::uint32_t>(size_frame_bytes[4]) << 8) |
         (static_cast<std::uint32_t>(size_frame_bytes[5]) << 16);
}

}  // namespace

DeviceStateMachine::DeviceStateMachine(DeviceOptions options)
    : options_(options),
      byte_time_(options.line_baud == 0 ? std::chrono::nanoseconds{0} : byte_time(options.line_baud)),
      noise_(options.noise_seed),
      // Its own stream, so that trouble and noise on one seed do not shift each other.
      trouble_(options.noise_seed ^ 0x9e3779b97f4a7c15ULL) {}

bool DeviceStateMachine::troubled() {
  return options_.trouble_one_in != 0 && trouble_() % options_.trouble_one_in == 0;
}

void DeviceStateMachine::receive(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (state_ == DeviceState::hung_up) {
    return;
  }
  if (!first_host_byte_at_ && !bytes.empty()) {
    first_host_byte_at_ = now;
  }
  for (const std::uint8_t byte : bytes) {
    const Clock::time_point arrival = std::max(host_line_free_at_, now) + byte_time_;
    host_line_free_at_ = arrival;
    in_flight_.push_back({arrival, byte});
  }
  advance(now);
}

std::vector<std::uint8_t> DeviceStateMachine::take_output(Clock::time_point now, Pace pace) {
  advance(now);
  std::vector<std::uint8_t> due;
  for (std::optional<Delivery> next = next_delivery(pace); next && next->at <= now; next = next_delivery(pace)) {
    if (options_.adapter_latency.count() > 0) {
      ++adapter_transfers_[options_.adapter_latency];
    }
    for (std::size_t i = 0; i < next->count; ++i) {
      due.push_back(output_.front().byte);
      const bool hang_up = output_.front().last_before_hang_up;
      output_.pop_front();
      if (hang_up) {
        state_ = DeviceState::hung_up;
        output_.clear();
        in_flight_.clear();
        partial_frame_.clear();
        return due;
      }
    }
  }
  return due;
}

std::optional<DeviceStateMachine::Delivery> DeviceStateMachine::next_delivery(Pace pace) const {
  if (output_.empty()) {
    return std::nullopt;
  }
  if (options_.adapter_latency.count() > 0) {
    // The adapter's timer starts with the first byte it holds; a full packet leaves at once.
    const Clock::time_point timer_ends = output_.front().at + options_.adapter_latency;
    std::size_t held = 0;
    while (held < output_.size() && held < adapter_packet_bytes && output_[held].at <= timer_ends) {
      ++held;
    }
    const Clock::time_point leaves = held == adapter_packet_bytes ? output_[held - 1].at : timer_ends;
    return Delivery{held, leaves};
  }
  const std::size_t count = pace == Pace::byte_by_byte ? 1 : run_length(output_, true);
  return Delivery{count, output_[count - 1].at};
}

std::optional<Clock::time_point> DeviceStateMachine::next_wakeup(Pace pace) const {
  std::optional<Clock::time_point> wakeup;
  const auto consider = [&wakeup](Clock::time_point at) {
    if (!wakeup || at < *wakeup) {
      wakeup = at;
    }
  };
  if (!in_flight_.empty()) {
    if (pace == Pace::byte_by_byte) {
      consider(in_flight_.front().at);
    } else {
      // Looking at a frame's effect the moment it arrives and again when its reply has
      // crossed the line costs a wake-up per frame that the host never sees. Nothing the
      // host writes later can change what the bytes in flight do (they arrive first, at
      // times already fixed), so the caller may wait for the end of the reply they usually
      // get; every effect still keeps its own time, and a frame answered later (flash
      // write time, a reply queued behind another) gets a wake-up of its own then.
      consider(in_flight_[run_length(in_flight_, false) - 1].at +
               byte_time_ * static_cast<std::int64_t>(reply_frame_length));
    }
  }
  if (const std::optional<Delivery> next = next_delivery(pace)) {
    consider(next->at);
  }
  if (!partial_frame_.empty() && state_ != DeviceState::hung_up) {
    // The gap must be exceeded, not just reached, before the partial frame is given up.
    consider(partial_frame_last_byte_at_ + options_.inter_byte_gap + std::chrono::nanoseconds{1});
  }
  return wakeup;
}

std::size_t DeviceStateMachine::run_length(const std::deque<TimedByte>& bytes, bool stop_at_reply_end) const {
  // Bytes that follow each other at the line's pace form a run. A gap ends it: a reply
  // dribbled slower than the line (split_reply_gap) must show its gaps, and host bytes read
  // apart are separate writes. A run of reply bytes also ends with its reply, so that one
  // reply never waits for the next.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if ((stop_at_reply_end && bytes[i].ends_reply) || bytes[i + 1].at - bytes[i].at > byte_time_) {
      return i + 1;
    }
  }
  return bytes.size();
}

std::vector<std::vector<std::uint8_t>> DeviceStateMachine::take_completed_images() {
  return std::exchange(completed_images_, {});
}

void DeviceStateMachine::advance(Clock::time_point now) {
  while (!in_flight_.empty() && in_flight_.front().at <= now && state_ != DeviceState::hung_up) {
    const TimedByte arrived = in_flight_.front();
    in_flight_.pop_front();
    accept(arrived.byte, arrived.at);
  }
  // Bytes still in flight arrive after `now`, so they cannot rescue a partial frame that has
  // already stalled.
  if (!partial_frame_.empty() && now - partial_frame_last_byte_at_ > options_.inter_byte_gap) {
    give_up_stalled_frame();
  }
}

void DeviceStateMachine::accept(std::uint8_t byte, Clock::time_point arrival) {
  if (!partial_frame_.empty() && arrival - partial_frame_last_byte_at_ > options_.inter_byte_gap) {
    give_up_stalled_frame();
  }
  partial_frame_.push_back(byte);
  partial_frame_last_byte_at_ = arrival;
  scan(arrival);
}

void DeviceStateMachine::give_up_stalled_frame() {
  // The device decides at a fixed time after the last byte, not whenever it is next asked,
  // so replies to frames recovered here do not depend on the caller's polling.
  const Clock::time_point decided_at = partial_frame_last_byte_at_ + options_.inter_byte_gap;
  const bool receiving = state_ == DeviceState::receiving;
  if (options_.request_after_stalled_block && receiving && partial_frame_.size() >= 3 &&
      partial_frame_[1] == host_marker && partial_frame_[2] == block_kind) {
    partial_frame_.clear();
    send(Reply::data_request, decided_at);
    return;
  }
  while (!partial_frame_.empty() && state_ != DeviceState::hung_up) {
    partial_frame_.erase(partial_frame_.begin());
    scan(decided_at);
  }
  partial_frame_.clear();
}

DeviceStateMachine::Scan DeviceStateMachine::classify() const {
  const std::size_t length = partial_frame_[0];
  if (length < min_host_frame_length || length > max_host_frame_length) {
    return Scan::garbage;
  }
  if (partial_frame_.size() >= 2 && partial_frame_[1] != host_marker) {
    return Scan::garbage;
  }
  if (partial_frame_.size() >= 3) {
    const std::uint8_t kind = partial_frame_[2];
    const bool fits = (kind == command_kind && length == command_frame_length) || kind == block_kind;
    if (!fits) {
      return Scan::garbage;
    }
  }
  if (partial_frame_.size() < length) {
    return Scan::incomplete;
  }
  if (checksum_matches(std::span{partial_frame_}.first(length))) {
    return Scan::frame;
  }
  const bool receiving = state_ == DeviceState::receiving || state_ == DeviceState::complete;
  if (partial_frame_[2] == block_kind && receiving) {
    return Scan::damaged_block;
  }
  return Scan::garbage;
}

void DeviceStateMachine::scan(Clock::time_point at) {
  while (!partial_frame_.empty() && state_ != DeviceState::hung_up) {
    const Scan verdict = classify();
    if (verdict == Scan::incomplete) {
      return;
    }
    if (verdict == Scan::garbage) {
      partial_frame_.erase(partial_frame_.begin());
      continue;
    }
    const auto frame_end = partial_frame_.begin() + partial_frame_[0];
    const std::vector<std::uint8_t> frame(partial_frame_.begin(), frame_end);
    partial_frame_.erase(partial_frame_.begin(), frame_end);
    act_on_frame(frame, verdict == Scan::damaged_block, at);
  }
}

void DeviceStateMachine::act_on_frame(std::span<const std::uint8_t> frame, bool damaged, Clock::time_point at) {
  host_frames_.emplace_back(frame.begin(), frame.end());
  if (first_host_byte_at_ && at < *first_host_byte_at_ + options_.answer_after) {
    return;
  }
  at = std::max(at, busy_until_);
  if (frame[2] == command_kind) {
    const auto code = static_cast<Command>(frame[3]);
    if (code == Command::identify || code == Command::finish) {
      act_on_command(code, at);
    }
    return;
  }
  if (state_ == DeviceState::waiting_for_size) {
    if (frame.size() == size_frame_length) {
      act_on_size(frame, at);
    }
    return;
  }
  act_on_data(frame, damaged, at);
}

void DeviceStateMachine::act_on_command(Command command, Clock::time_point at) {
  if (command == Command::identify) {
    state_ = DeviceState::waiting_for_size;
    announced_size_ = 0;
    image_.clear();
    if (options_.identify_delay.count() > 0) {
      at += options_.identify_delay;
      busy_until_ = at;
    }
    send(options_.kind == BootKind::encrypted ? Reply::boot_encrypted : Reply::boot_plain, at);
    return;
  }
  if (state_ != DeviceState::complete) {
    return;
  }
  completed_images_.push_back(image_);
  last_completed_ = image_;
  state_ = DeviceState::waiting_for_size;
  announced_size_ = 0;
  image_.clear();
}

void DeviceStateMachine::act_on_size(std::span<const std::uint8_t> frame, Clock::time_point at) {
  const std::uint32_t size = announced_size_of(frame);
  if (options_.refuse_every_size || size == 0 || size > options_.max_size) {
    send(Reply::size_rejected, at);
    return;
  }
  announced_size_ = size;
  image_.clear();
  image_.reserve(size);
  state_ = DeviceState::receiving;
  if (options_.request_after_size) {
    send(Reply::data_request, at);
  }
}

void DeviceStateMachine::act_on_data(std::span<const std::uint8_t> frame, bool damaged, Clock::time_point at) {
  ++data_frames_seen_;
  if (data_frames_seen_ == options_.hang_up_at_nth_data_frame) {
    state_ = DeviceState::hung_up;
    // Whatever had not yet crossed the line when it went down is lost, both ways.
    std::erase_if(output_, [at](const TimedByte& queued) { return queued.at > at; });
    in_flight_.clear();
    partial_frame_.clear();
    return;
  }
  if (data_frames_seen_ == options_.drop_nth_data_frame || troubled()) {
    return;
  }
  if (damaged) {
    send(Reply::data_request, at);
    return;
  }
  if (data_frames_seen_ == options_.identify_at_nth_data_frame) {
    act_on_command(Command::identify, at);
    return;
  }
  const auto block = frame.subspan(3, frame.size() - data_frame_overhead);
  if (state_ == DeviceState::complete || image_.size() + block.size() > announced_size_) {
    send(Reply::data_request, at);
    return;
  }
  ++storable_blocks_seen_;
  if (options_.request_every_nth_block != 0 && storable_blocks_seen_ % options_.request_every_nth_block == 0) {
    send(Reply::data_request, at);
    return;
  }
  image_.insert(image_.end(), block.begin(), block.end());
  Clock::time_point written_at = at + options_.flash_write_time;
  if (data_frames_seen_ == options_.pause_at_nth_data_frame) written_at += options_.pause;
  const bool whole = image_.size() == announced_size_;
  if (!whole && storable_blocks_seen_ != options_.done_at_nth_block) {
    send(Reply::block_ok, written_at);
    return;
  }
  state_ = DeviceState::complete;
  if (whole && options_.ok_then_done) {
    send(Reply::block_ok, written_at, true);
  }
  send(Reply::done, written_at, options_.reply_after_done.has_value());
  if (options_.reply_after_done) {
    send_code(*options_.reply_after_done, written_at, false);
  }
  if (options_.hang_up_after_done && !output_.empty()) {
    output_.back().last_before_hang_up = true;
  }
}

void DeviceStateMachine::send(Reply reply, Clock::time_point ready, bool joined) {
  if (options_.reply_before_each) {
    send_code(*options_.reply_before_each, ready, true);
  }
  send_code(static_cast<std::uint8_t>(reply), ready, joined);
}

void DeviceStateMachine::send_code(std::uint8_t code, Clock::time_point ready, bool joined) {
  if (options_.silent) {
    return;
  }
  ++replies_sent_;
  std::vector<std::uint8_t> bytes = reply_frame(static_cast<Reply>(code));
  if (options_.bad_marker) {
    bytes[1] = wrong_device_marker;
    bytes.back() = frame_checksum(std::span{bytes}.first(bytes.size() - 1));
  }
  if (replies_sent_ == options_.corrupt_nth_reply) {
    bytes.back() ^= 0x01;
  }
  if (troubled()) {
    // Lost or damaged, one as likely as the other.
    if (trouble_() % 2 == 0) {
      return;
    }
    bytes.back() ^= 0x01;
  }
  for (std::uint32_t i = 0; i < options_.noise_bytes_after_reply; ++i) {
    // The top byte of each draw: the engine's output is fixed by the standard, so a seed
    // gives the same noise with any library, unlike the distributions.
    bytes.push_back(static_cast<std::uint8_t>(noise_() >> 56));
  }
  const std::chrono::nanoseconds spacing =
      std::max(byte_time_, std::chrono::duration_cast<std::chrono::nanoseconds>(options_.split_reply_gap));
  // One transmitter: a reply that is ready while the previous one is still going out follows
  // it, paced like its own bytes.
  Clock::time_point at = ready + byte_time_;
  if (last_byte_sent_at_) {
    at = std::max(at, *last_byte_sent_at_ + spacing);
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      at += spacing;
    }
    output_.push_back({at, bytes[i], i + 1 == bytes.size() && !joined});
  }
  last_byte_sent_at_ = at;
}

}  // namespace tarnwick::sim
