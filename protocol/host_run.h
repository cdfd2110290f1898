#pragma once
// The host's side of the bootloader link, decided in one place: what a reply
// means, when a frame goes out, when a run has succeeded or failed. It does
// no I/O and reads no clock. Its driver hands it the user's commands
// (connect, identify, load, program, stop, disconnect), the bytes read from
// the line and the time, writes the frames it hands out, tells it whether
// each write went out whole, and shows or reports the events it raises.
// The window and the command-line flasher are two such drivers; the
// differences between them (the window waits for Program, keeps polling a
// device that stays silent, and lets an identification reply end a run) are
// options here, not second copies of the rules.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_array.h"
#include "protocol/block_plan.h"
#include "protocol/reply_scanner.h"
#include "protocol/run_defaults.h"

namespace tarnwick::protocol {

using Clock = std::chrono::steady_clock;

enum class BootKind { plain, encrypted };

// "plain" or "encrypted", as messages, options and JSON name the kinds.
const char* kind_name(BootKind kind);

// How a run ended.
enum class RunEnd {
  complete,          // done after every image byte, and finish went out whole
  size_refused,      // the device answered size_rejected
  early_done,        // done before every image byte went out
  endless_requests,  // data_request for one block more often than requests_per_block
  restarted,         // the device identified itself while a run was on (identification_ends_run)
  no_reply,          // no reply within reply_timeout, or identify unanswered within identify_timeout
  line_lost,         // the port closed itself or a write did not go out whole
  wrong_kind,        // the bootloader is not of the expected kind; nothing was written
  interrupted,       // stop()
};

// The defaults are the command-line flasher's; the window changes what it
// does otherwise.
struct HostOptions {
  // The line's rate, for the time a frame takes on the wire.
  std::uint32_t baud_rate = default_baud_rate;
  // A frame handed to the port may still wait in buffers on its way (a serial
  // port's queue, a USB adapter) where the next write's purge would drop it;
  // false where a write lands at the far end at once (a pseudo-terminal).
  bool output_buffered = true;

  // identify goes out up to this many times, spaced so that an answer has
  // time to come back first; 0: until the device answers.
  int identify_attempts = default_identify_attempts;
  // A repeat goes out only this long after the identify before it; nothing:
  // as soon as an answer could have crossed the line (a board reset by hand
  // answers whichever identify it hears first). A slow device answers every
  // identify it is sent, one after the other, so repeats sent sooner keep it
  // busy answering them while the image waits.
  std::optional<std::chrono::milliseconds> identify_repeat_after;
  // No answer by then ends the attempt with no_reply; nothing: keep asking.
  std::optional<std::chrono::milliseconds> identify_timeout = default_reply_timeout;
  // No answer by then is said once (HostEvent::unanswered) while identify
  // goes on.
  std::optional<std::chrono::milliseconds> unanswered_notice;
  // A bootloader of the other kind ends the attempt before anything is written.
  std::optional<BootKind> expected_kind;

  // After the size frame the first block goes out by itself once this has
  // passed, or at once when the device asks with data_request (a device may
  // erase its flash once it knows the size and answers nothing meanwhile);
  // nothing: only program() starts the run.
  std::optional<std::chrono::milliseconds> settle = default_settle;

  // Once blocks go out, no reply for this long ends the run with no_reply.
  std::optional<std::chrono::milliseconds> reply_timeout = default_reply_timeout;
  // Once blocks go out, no reply for this long is said (HostEvent::stalled),
  // and a later reply says the device answers again.
  std::optional<std::chrono::milliseconds> stall_notice;

  // A device that asks for one block this many times in a row and once more
  // is not going to take it.
  int requests_per_block = default_requests_per_block;
  // Bytes that make no whole reply are dropped after this many poll() calls
  // without a new byte; 0: only when a frame that wants a new answer goes out.
  int idle_polls = 0;
  // An identification reply that is no answer to our identify, while an
  // image is announced or a run is on, means the device restarted: the run
  // ends (restarted). Otherwise such a reply is ignored.
  bool identification_ends_run = false;
  // The port takes a write at once and says only later whether it reached
  // the line (a browser's writable stream): the run is complete once the
  // port reports finish gone (output_drained), not when finish was handed over.
  bool writes_confirmed_later = false;
  // With writes_confirmed_later: no confirmation of finish by then (beyond
  // its time on the wire) ends the run with line_lost.
  std::chrono::milliseconds finish_confirm_timeout = default_finish_confirm_timeout;

  // After a run that got no reply in time (a reply lost or damaged on the
  // way, a device that stopped answering), the whole image goes again from
  // identify and the size frame, up to this many times, as long as the
  // device still answers identify. Safe because a bootloader that takes a
  // new size starts the image over; one that does not says done too early
  // or never, which ends the run as a failure anyway.
  int retries = 0;
};

// The two drivers' runs, named. The flasher's is HostOptions as it stands:
// it gives up on a silent device and starts sending once the device settled.
HostOptions flasher_host_options(std::uint32_t baud_rate, bool output_buffered);
// The window waits for Program, keeps asking a silent device and says so
// after window_unanswered_notice, shows a stall text instead of failing a
// silent run, drops a half reply after idle_polls polls, and takes an
// identification mid-run as the end of the run.
HostOptions window_host_options(std::uint32_t baud_rate, bool output_buffered);

enum class Phase {
  closed,       // no port: connect() starts
  identifying,  // identify sent, no answer yet
  identified,   // the device answered; no image announced
  announced,    // the size frame is out; blocks go out after program() or the settle time
  sending,      // blocks are going out; done completes the run
  finished,     // the run ended (see last_end()); a new identify or load starts over
};

struct HostEvent {
  enum class Kind {
    identify_repeated,  // the first identify went unanswered; more follow
    unanswered,         // unanswered_notice passed without an answer; identify goes on
    identified,         // the device said which kind it is
    block_confirmed,    // a block_ok moved the run on (or confirmed its last block)
    stalled,            // stall_notice passed without a reply during a run
    answering_again,    // a reply after stalled
    retrying,           // the attempt failed (see `message`); `attempt` starts with identify
    run_ended,          // see `end` and `message`
  };
  Kind kind;
  BootKind boot = BootKind::plain;
  // identified: the reply answers an identify sent before the image now
  // announced was loaded, so that image stays.
  bool image_kept = false;
  // block_confirmed: the block_ok started the next block or confirmed that
  // every block has gone out; false for a confirmation of the last block
  // once it had gone out.
  bool moved_run = false;
  RunEnd end = RunEnd::complete;
  // run_ended: data frames went out but the device holds no complete image.
  bool partial_image = false;
  // run_ended, retrying: one line for the user saying what happened and how far the run got.
  std::string message{};
  // retrying: the attempt that starts now, counting from 1.
  int attempt = 1;
};

// Where the run stands, for a progress display.
struct RunProgress {
  std::int32_t image_bytes = 0;
  // Image bytes the device has confirmed taking.
  std::int32_t confirmed_bytes = 0;
  // The offset of the block to send next; it stays at the last block's
  // offset once that block has gone out.
  std::int32_t next_offset = 0;
  // Blocks written again because the device asked for one again.
  int resends = 0;
};

class HostRun {
 public:
  explicit HostRun(HostOptions options = {});

  // ---- Commands ---------------------------------------------------------
  // The port is open: forget everything and ask the device who it is.
  void connect(Clock::time_point now);
  // Ask again, once; the answer does not undo an image loaded after this.
  void identify(Clock::time_point now);
  // Announce `image` (a copy is kept) with the size frame; the run starts as
  // the options say. A load ends any run that is on.
  void load(std::span<const std::uint8_t> image, Clock::time_point now);
  // Start sending the announced image; ignored in any other phase.
  void program(Clock::time_point now);
  // The announced image is not wanted any more (another file was chosen and
  // refused); ignored once blocks have gone out.
  void forget_image();
  // End what is going on (interrupted); nothing more goes out.
  void stop(Clock::time_point now);
  // The port was closed by the user: forget the device and the image.
  void disconnect();

  // ---- What the line did --------------------------------------------------
  // Bytes read; every whole reply among them is acted on, in order.
  void received(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // The port closed itself (hang-up, removal, I/O error); `reason` is the
  // system's text.
  void line_lost(std::string_view reason, Clock::time_point now);
  // The port has no output pending any more, none of it lost: with
  // writes_confirmed_later, a finish handed over has now gone out.
  void output_drained(Clock::time_point now);
  // A poll of the port by a window's timer: counts towards idle_polls.
  // Returns true when held bytes were dropped for it: the poll should not
  // read the port this time.
  bool poll(Clock::time_point now);
  // Time passed: acts on every deadline that has come.
  void advance(Clock::time_point now) {
    // A steady run comes here three times a block, with only the silence
    // after the last reply to watch, and that far off: answered here, in the
    // driver's own code.
    if (!steady() || (!run_.stalled && now >= run_.silence_at)) advance_all(now);
  }

  // ---- What to do ---------------------------------------------------------
  // The next frame to write, once it is due (acts on deadlines first). The
  // driver writes it and calls written() before asking again.
  const ByteArray* next_write(Clock::time_point now) {
    // Between a block's write and its reply nothing is due in a steady run.
    if (steady() && outbox_.empty() && (run_.stalled || now < run_.silence_at)) return nullptr;
    return next_write_all(now);
  }
  // Whether the frame from next_write went out whole; `reason` says why not.
  void written(bool whole, Clock::time_point now, std::string_view reason = {});
  // The earliest time at which advance() or next_write() has something to do.
  [[nodiscard]] std::optional<Clock::time_point> next_deadline() const {
    // Between the blocks of a steady run, the silence is all there is to wait for.
    if (steady() && outbox_.empty()) return silence_deadline();
    return next_deadline_all();
  }
  // Events since the last call, oldest first.
  std::vector<HostEvent> take_events();
  // The same into `events`, whose room the next events get: a driver that
  // keeps its vector allocates nothing for events in a steady run.
  void take_events(std::vector<HostEvent>& events) {
    events.clear();
    events.swap(events_);
  }

  // ---- Where things stand -------------------------------------------------
  [[nodiscard]] Phase phase() const { return phase_; }
  // Late answers to repeated identifies are still awaited; nothing goes out
  // until then.
  [[nodiscard]] bool draining() const { return drain_.has_value(); }
  // A finish was handed to a port that confirms writes later, which has not
  // confirmed it yet: ask the port for its pending output.
  [[nodiscard]] bool awaiting_output() const { return run_.finish_unconfirmed; }
  [[nodiscard]] std::optional<BootKind> kind() const { return kind_; }
  [[nodiscard]] RunProgress progress() const {
    return {run_.plan.image_bytes, run_.confirmed, run_.next_offset, run_.resends};
  }
  [[nodiscard]] std::optional<RunEnd> last_end() const { return run_.end; }
  // The message and partial_image of the last run_ended event.
  [[nodiscard]] const std::string& last_message() const { return run_.message; }
  [[nodiscard]] bool last_partial_image() const { return run_.partial_image; }
  [[nodiscard]] bool has_events() const { return !events_.empty(); }
  // The attempt at the image under way or last made, counting from 1.
  [[nodiscard]] int attempt() const { return attempt_; }
  // From the size frame's write to the first block's.
  [[nodiscard]] Clock::duration settle_waited() const { return run_.settle_waited; }
  // From the write of identify to its answer, when only one went out before
  // the answer came.
  [[nodiscard]] std::optional<Clock::duration> identify_round_trip() const { return round_trip_; }
  [[nodiscard]] const ReplyScanner& scanner() const { return scanner_; }

 private:
  enum class FrameRole { identify, repeated_identify, size, block, finish };
  // A frame to write, by what it is: its bytes are built only as it is
  // handed out, into the one buffer kept for that.
  struct Outgoing {
    FrameRole role;
    Clock::time_point not_before;
    std::int32_t block_offset = 0;
    std::int32_t block_length = 0;
    bool resent = false;  // a block the device asked for again
  };
  struct Drain {
    Clock::time_point all_in;
    Clock::time_point quiet_until;
    int outstanding;
  };

  void act_on(std::uint8_t code, Clock::time_point now);
  void identification(BootKind kind, Clock::time_point now);
  void transfer_reply(std::uint8_t code, Clock::time_point now);
  // block_ok, as transfer_reply takes it.
  void block_confirmed(Clock::time_point now);
  void start_sending(Clock::time_point now);
  void send_next_block(Clock::time_point now);
  void queue_block(std::int32_t offset, std::int32_t length, Clock::time_point now, bool resent = false);
  void queue(FrameRole role, Clock::time_point not_before);
  // The bytes of `out` into wire_.
  void build(const Outgoing& out);
  void queue_identify(bool repeated, Clock::time_point now);
  void heard(Clock::time_point now);
  void end_run(RunEnd end, std::string message);
  // A run that got no reply in time: again from identify while retries are
  // left, else it ends.
  void no_reply_during_run(std::string message, Clock::time_point now);
  // The size frame of `image` and a run afresh: load() and each retry.
  void announce(std::span<const std::uint8_t> image, Clock::time_point now);
  // The port is gone: nothing more goes out or comes in until connect().
  void close();
  void raise(HostEvent event) { events_.push_back(std::move(event)); }
  // An event of `kind` made in place, for its other fields to be set.
  HostEvent& raise(HostEvent::Kind kind) {
    HostEvent& event = events_.emplace_back();
    event.kind = kind;
    return event;
  }
  [[nodiscard]] std::string no_reply_detail() const;
  [[nodiscard]] std::string position(std::int32_t offset) const;
  [[nodiscard]] std::string where() const;
  [[nodiscard]] bool run_on() const { return phase_ == Phase::announced || phase_ == Phase::sending; }
  [[nodiscard]] std::optional<Clock::time_point> silence_deadline() const {
    if (phase_ != Phase::sending || run_.stalled || run_.silence_at == Clock::time_point::max()) return std::nullopt;
    return run_.silence_at;
  }
  // Blocks go out and no other deadline is set than the silence after the
  // last reply: the way of nearly every turn of a run.
  [[nodiscard]] bool steady() const { return phase_ == Phase::sending && !drain_ && !run_.undecided_request_at; }
  // A block was written or the device answered: the silence is counted afresh.
  void progress_at(Clock::time_point now);
  // advance, next_write and next_deadline beyond a steady run's turn.
  void advance_all(Clock::time_point now);
  const ByteArray* next_write_all(Clock::time_point now);
  [[nodiscard]] std::optional<Clock::time_point> next_deadline_all() const;
  [[nodiscard]] Clock::duration identify_spacing() const;
  // How long after one identify the next may go while identifying.
  [[nodiscard]] Clock::duration repeat_spacing() const;
  // How long the first block's own reply may take behind a late answer to
  // the size frame.
  [[nodiscard]] Clock::duration reply_grace() const;
  void resend_requested_block(Clock::time_point now);

  HostOptions options_;
  // The shorter of reply_timeout and stall_notice: how long a run may be
  // silent before advance() has something to do.
  std::optional<Clock::duration> silence_limit_;
  Phase phase_ = Phase::closed;
  ReplyScanner scanner_;
  int idle_polls_ = 0;
  // Rarely more than one frame: a vector, whose room stays, rather than a
  // deque, which allocates as its front moves on.
  std::vector<Outgoing> outbox_;
  // Handed out by next_write and not yet reported by written().
  std::optional<Outgoing> in_write_;
  // The bytes of the frame handed out last; its room serves every frame.
  ByteArray wire_;
  std::vector<HostEvent> events_;
  // Until then the last frame may still be crossing the line, where the
  // purge before the next write would catch it.
  Clock::time_point line_free_at_{};
  std::optional<BootKind> kind_;
  bool answered_ = false;  // the device has sent a reply since connect()

  // identify
  int identifies_sent_ = 0;  // since connect(); each one's number is its count before it
  struct Asked {
    int number;
    Clock::time_point at;
  };
  // Identifies written and not answered yet, oldest first. The device answers
  // frames in order, so an identification answers the oldest of them however
  // late it comes, and a reply to a later frame means those still waiting
  // were lost.
  std::deque<Asked> unanswered_;
  int attempts_ = 0;  // of the identify being repeated while identifying
  Clock::time_point first_identify_at_{};
  Clock::time_point last_identify_at_{};
  std::optional<Clock::time_point> next_attempt_at_;
  // What the scanner had counted as no reply when the last identify went
  // out: as many bytes more make an answer that came garbled.
  std::uint64_t junk_before_identify_ = 0;
  bool unanswered_said_ = false;
  std::optional<Drain> drain_;
  std::optional<Clock::duration> round_trip_;

  // Attempts at the image, across the runs that retries start.
  int attempt_ = 1;
  // The device is being asked to identify for another attempt: once it
  // answers, the image goes again.
  bool retry_pending_ = false;
  // Everything one run keeps, from load() to its end: load() starts it
  // afresh as a whole, so nothing of a run leaks into the next.
  struct Run {
    ByteArray image;
    BlockPlan plan;
    // Identify frames handed out before the image was loaded (their numbers
    // are below this): an answer to one of them does not undo the image.
    int identifies_before_load = 0;
    std::optional<Clock::time_point> size_written_at;
    std::optional<Clock::time_point> settle_ends_at;
    Clock::duration settle_waited{};
    bool blocks_started = false;
    // finish went out whole after done: the device has the image.
    bool image_complete = false;
    // finish was handed to a port that confirms writes later, and it has
    // not confirmed it yet.
    bool finish_unconfirmed = false;
    std::optional<Clock::time_point> finish_confirm_by;
    bool first_block_written = false;
    // The size frame may still get its one reply, a data_request saying the
    // device is ready. Once the first block is out, a data_request is then
    // either that late answer or the first block's: only the next reply, or
    // the lack of one, tells which.
    bool size_answer_possible = false;
    std::optional<Clock::time_point> undecided_request_at;
    // The block the run sends next, and whether every block has gone out.
    std::int32_t next_offset = 0;
    std::int32_t block_length = 0;
    bool sending_blocks = false;
    // The data frame written last, for data_request, and whether the device
    // still owes its one answer to it. A reply that answers no frame (a
    // duplicate, one left over) moves nothing: acted on, it would send a
    // block twice or one the device did not ask for.
    SentBlock last_written;
    bool answer_owed = false;
    std::int32_t confirmed = 0;
    int requests = 0;
    // Blocks written again because the device asked for them again.
    int resends = 0;
    Clock::time_point last_progress_at{};
    // When reply_timeout or stall_notice runs out after last_progress_at,
    // whichever comes first; max() when neither is set.
    Clock::time_point silence_at = Clock::time_point::max();
    bool stalled = false;
    // How it ended (also a run that ended while identifying).
    std::optional<RunEnd> end;
    std::string message;
    bool partial_image = false;
  };
  Run run_;
};

}  // namespace tarnwick::protocol
