#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "sim/frames.h"

namespace tarnwick::sim {

using Clock = std::chrono::steady_clock;

enum class BootKind { plain, encrypted };

// Everything that shapes the simulated device. Counters named "nth" count from 1 since the
// device started; 0 turns the fault off.
struct DeviceOptions {
  BootKind kind = BootKind::plain;
  // Largest size the device accepts; size 0 is always refused.
  std::uint32_t max_size = 65535;

  // Line model: 0 means bytes take effect the moment they are read and replies leave at
  // once; otherwise the line runs at this many baud (see line_model.h).
  std::uint32_t line_baud = 0;
  // Time the device spends writing a stored block to flash before it answers it.
  std::chrono::milliseconds flash_write_time{0};
  // A partial frame with no byte for longer than this is given up, so that a later host
  // frame is understood. Far above a byte time at any usable rate, far below a human's
  // reaction when reconnecting.
  std::chrono::milliseconds inter_byte_gap{100};

  // Faults.
  std::uint32_t drop_nth_data_frame = 0;      // ignored as if lost on the line: not stored, not answered
  std::uint32_t corrupt_nth_reply = 0;        // sent with its checksum's low bit flipped
  std::uint32_t noise_bytes_after_reply = 0;  // random bytes following every reply
  std::uint64_t noise_seed = 1;
  std::chrono::milliseconds split_reply_gap{0};  // reply bytes leave one at a time, this far apart
  std::uint32_t request_every_nth_block = 0;     // every nth storable block is discarded with data_request
  std::uint32_t done_at_nth_block = 0;           // that stored block is answered done, however much is missing
  std::uint32_t pause_at_nth_data_frame = 0;     // the reply to that frame waits `pause` longer
  std::chrono::milliseconds pause{0};
  bool refuse_every_size = false;
  std::uint32_t hang_up_at_nth_data_frame = 0;  // that frame is not answered; the device hangs up instead
  bool silent = false;                          // frames still act, but nothing is ever sent
  bool bad_marker = false;                      // replies carry 0x56 in place of 0x55, checksum still right
  // Frames that arrive within this time of the first host byte are heard but not acted on, as
  // by a board that enters its bootloader only when reset after the host began.
  std::chrono::milliseconds answer_after{0};
  // A slow device: identify is answered this long after it arrived, and no frame that
  // arrives meanwhile is acted on before then (the device reads its frames one at a time).
  std::chrono::milliseconds identify_delay{0};
  // Line trouble: one frame in this many, drawn from noise_seed, is lost on the way (a data
  // frame the device never hears, a reply the host never gets) or arrives damaged (a reply
  // whose checksum fails). 0: none.
  std::uint32_t trouble_one_in = 0;

  // Behaviours real devices and lines have, beside the faults above.
  // Every stored block is answered block_ok; once the whole size is in, done follows in the
  // same write (the last block is confirmed like any other before the device says done).
  bool ok_then_done = false;
  // An accepted size is answered data_request: the device is ready before any settle time.
  bool request_after_size = false;
  // A data frame that stops arriving while the device takes image bytes (a byte was lost on
  // the line) is answered data_request once inter_byte_gap has passed, and dropped whole, as
  // our bootloader on a chip does; otherwise it is given up without a word.
  bool request_after_stalled_block = false;
  // A reply with this code goes out before every reply, in the same write (a device that
  // reports its status with each answer).
  std::optional<std::uint8_t> reply_before_each{};
  // A reply with this code follows done in the same write (done twice, block_ok after done).
  std::optional<std::uint8_t> reply_after_done{};
  // The nth data frame finds the device restarted: it answers with its identification and
  // waits for a size, holding nothing.
  std::uint32_t identify_at_nth_data_frame = 0;
  // Once done has gone out, the device hangs up before the host's finish can reach it.
  bool hang_up_after_done = false;

  // A USB serial adapter of the kind with a latency timer between the device and the host:
  // reply bytes reach the host only when this long has passed since the first byte it holds,
  // or once it holds adapter_packet_bytes, all of them together. 0: no adapter.
  std::chrono::milliseconds adapter_latency{0};
};

// What such an adapter hands the host at most in one transfer.
inline constexpr std::size_t adapter_packet_bytes = 62;

enum class DeviceState {
  waiting_for_size,
  receiving,
  // Every announced byte is in and done went out; finish completes the image.
  complete,
  hung_up,
};

// The bootloader's side of the link, with no I/O and no clock of its own: the caller hands it
// host bytes with the time they were read and asks for the reply bytes due by a given time.
// Times passed in must not go backwards.
//
// How the device reads the host's bytes:
//  - A frame is recognised by its length byte (5..20), the host marker 0xAA and a kind that
//    fits the length (0x6E with length 6, 0xD4 with any length). A byte that cannot start
//    such a frame is skipped, and the bytes after it are looked at again.
//  - A complete frame whose checksum fails is skipped the same way, except a 0xD4 frame while
//    the device receives data: that is a damaged block, answered with data_request.
//  - 0xD4 frames of length 7 are sizes while the device waits for a size and 3-byte blocks
//    while it receives data; the host always sends identify before a new size, which puts the
//    device back to waiting for a size.
//  - A partial frame that gets no byte for inter_byte_gap is given up: any complete frame
//    hidden behind a bad leading byte is still taken, the rest is dropped.
//
// What it answers:
//  - identify: boot_plain or boot_encrypted, from any state; forget the image, wait for a size.
//  - size while waiting: size_rejected for 0, above max_size or with refuse_every_size;
//    otherwise no answer (the real device erases its flash) and data is received from offset 0.
//  - data while receiving: stored at the device's own offset and answered block_ok, or done
//    once the announced size is in. A damaged block, or one that would run past the announced
//    size, is answered data_request and not stored. Data while waiting for a size is ignored.
//  - finish after done: the image is complete (see take_completed_images); wait for a size.
//    finish at any other time is ignored.
class DeviceStateMachine {
 public:
  explicit DeviceStateMachine(DeviceOptions options = {});

  // Bytes from the host, read at `now`. Acts on whatever has arrived by `now`.
  void receive(std::span<const std::uint8_t> bytes, Clock::time_point now);

  // How a caller takes the reply bytes: each at its own time, or a reply whose bytes follow
  // each other at the line's pace all at once when its last byte is due (one write, so the
  // host reads it whole). With whole_replies the host bytes of one write are also looked at
  // together, when a reply to the last of them could have crossed the line: a reply to the
  // first of two frames written together comes late (never early), and a frame with no
  // reply (size, finish, a hang-up) shows its effect to the caller one reply's wire time
  // after it took effect.
  enum class Pace { byte_by_byte, whole_replies };

  // Acts on every frame that has arrived by `now` and gives up stalled partial frames, then
  // removes and returns the reply bytes due by `now`, in order; with whole_replies, only
  // runs whose last byte is due.
  std::vector<std::uint8_t> take_output(Clock::time_point now, Pace pace = Pace::byte_by_byte);

  // The next time at which take_output would act or return bytes (with whole_replies: when
  // a reply to the host bytes in flight could be complete, or the run of reply bytes at the
  // head has crossed the line); nothing when only new host bytes can change anything.
  std::optional<Clock::time_point> next_wakeup(Pace pace = Pace::byte_by_byte) const;

  // Images completed by finish since the last call, oldest first.
  std::vector<std::vector<std::uint8_t>> take_completed_images();
  const std::optional<std::vector<std::uint8_t>>& last_completed_image() const { return last_completed_; }

  // Every frame the device took whole, damaged blocks included, in order of effect.
  const std::vector<std::vector<std::uint8_t>>& host_frames() const { return host_frames_; }

  DeviceState state() const { return state_; }
  bool hang_up_requested() const { return state_ == DeviceState::hung_up; }
  std::uint32_t announced_size() const { return announced_size_; }
  // The image bytes stored so far in the current transfer.
  const std::vector<std::uint8_t>& image() const { return image_; }
  const DeviceOptions& options() const { return options_; }

  // The adapter's latency timer changed, as when a host lowers it while it holds the port;
  // bytes the adapter holds already leave by the new timer. 0: no adapter.
  void set_adapter_latency(std::chrono::milliseconds latency) { options_.adapter_latency = latency; }
  // How many times the adapter handed reply bytes on, by the latency timer in effect then:
  // what a host's request for low latency did, counted at the device's end.
  const std::map<std::chrono::milliseconds, std::uint64_t>& adapter_transfers() const { return adapter_transfers_; }

 private:
  struct TimedByte {
    Clock::time_point at;
    std::uint8_t byte;
    bool ends_reply = false;
    // The device hangs up once this byte has left.
    bool last_before_hang_up = false;
  };
  // The reply bytes the host gets together next, and when.
  struct Delivery {
    std::size_t count;
    Clock::time_point at;
  };
  std::optional<Delivery> next_delivery(Pace pace) const;
  enum class Scan { incomplete, garbage, frame, damaged_block };

  void advance(Clock::time_point now);
  std::size_t run_length(const std::deque<TimedByte>& bytes, bool stop_at_reply_end) const;
  void accept(std::uint8_t byte, Clock::time_point arrival);
  void scan(Clock::time_point at);
  void give_up_stalled_frame();
  Scan classify() const;
  void act_on_frame(std::span<const std::uint8_t> frame, bool damaged, Clock::time_point at);
  void act_on_command(Command command, Clock::time_point at);
  void act_on_size(std::span<const std::uint8_t> frame, Clock::time_point at);
  void act_on_data(std::span<const std::uint8_t> frame, bool damaged, Clock::time_point at);
  // `joined`: the next reply leaves in the same write as this one.
  void send(Reply reply, Clock::time_point ready, bool joined = false);
  void send_code(std::uint8_t code, Clock::time_point ready, bool joined);
  // One draw of the line trouble: true when this frame is hit.
  bool troubled();

  DeviceOptions options_;
  std::chrono::nanoseconds byte_time_{0};

  DeviceState state_ = DeviceState::waiting_for_size;
  std::uint32_t announced_size_ = 0;
  std::vector<std::uint8_t> image_;

  // Host bytes read but not yet arrived at the device's end of the modelled line.
  std::deque<TimedByte> in_flight_;
  Clock::time_point host_line_free_at_{};
  std::optional<Clock::time_point> first_host_byte_at_;
  std::vector<std::uint8_t> partial_frame_;
  Clock::time_point partial_frame_last_byte_at_{};

  std::deque<TimedByte> output_;
  std::optional<Clock::time_point> last_byte_sent_at_;

  std::uint64_t data_frames_seen_ = 0;
  std::uint64_t storable_blocks_seen_ = 0;
  std::uint64_t replies_sent_ = 0;
  std::mt19937_64 noise_;
  std::mt19937_64 trouble_;
  // A slow identify holds every later frame back until its answer has gone out.
  Clock::time_point busy_until_{};

  std::vector<std::vector<std::uint8_t>> host_frames_;
  std::map<std::chrono::milliseconds, std::uint64_t> adapter_transfers_;
  std::vector<std::vector<std::uint8_t>> completed_images_;
  std::optional<std::vector<std::uint8_t>> last_completed_;
};

}  // namespace tarnwick::sim
