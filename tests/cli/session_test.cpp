// The flashing session over an in-memory line, against a scripted device.
// Time is the test's: it passes only while the session waits on a quiet line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include "flasher/session.h"
#include "protocol/frames.h"
#include "tests/support/FakePort.h"

namespace tarnwick::flasher {
namespace {

using std::chrono::milliseconds;
using testing::FakeBackend;
using testing::FakeLine;

// Builds a six-byte reply. The checksum covers the five bytes before it, so it has to be appended
// last.
ByteArray reply(std::uint8_t code) {
  ByteArray frame{0x06, protocol::device_marker, protocol::reply_kind, code, 0x00};
  frame.push_back(protocol::checksum(frame));
  return frame;
}

// The size is tested first, which keeps the indexing within short frames. The kind is needed too:
// a data frame carrying two bytes is also six long.
bool is_command(const ByteArray& frame, std::uint8_t code) {
  return frame.size() == 6 && frame[2] == protocol::command_kind && frame[3] == code;
}

// A bootloader that behaves unless told otherwise. Data frames count from 1.
struct Device {
  // The fields down to identify_delay are set by a test before its run; those from `announced` on
  // are written by Bench::answer as frames arrive.
  std::uint8_t kind = protocol::boot_plain;
  // The first this many identify frames are counted but get no answer.
  int identifies_ignored = 0;
  bool refuse_size = false;
  bool ready_after_size = false;                       // answers a size it takes with data_request
  int silent_from_data_frame = 0;                      // this and later data frames get no answer
  // 0 means never, since data frames count from 1. The frame that triggers it is neither stored
  // nor answered.
  int hang_up_at_data_frame = 0;
  std::set<int> request_again_at;                      // data frames answered with data_request
  // Called when a reply is made, after the current frame has been counted. A test can therefore
  // look at data_frames here and replace the reply altogether.
  std::function<ByteArray(const ByteArray&)> wrap = [](const ByteArray& r) { return r; };  // noise around replies
  std::size_t done_after_bytes = 0;                    // 0: when the announced size is in
  Clock::duration identify_delay{};                    // each identify is answered this long after it came

  // 0 also means that no size frame has come yet, and Bench::answer relies on that to recognise
  // one.
  std::size_t announced = 0;
  // Holds the payloads of accepted blocks in order of arrival. A block accepted twice would be in
  // here twice, so comparing with the image also catches needless repeats.
  ByteArray stored;
  int identifies = 0;
  int data_frames = 0;
};

// The line, the device behind it and the test's clock.
struct Bench {
  // Shared with the FakeBackend inside ScriptedBackend, so what the device queues here is what the
  // port reads.
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  Device device;
  Clock::time_point now{};
  // One entry per write, in step with line->writes: entry i is the time at which frame i went out.
  std::vector<Clock::time_point> written_at;
  std::vector<std::pair<Clock::time_point, ByteArray>> later;  // replies still on their way, oldest first
  bool output_buffered = true;  // what the port says of its writes: false for a pseudo-terminal

  // Lets time run to `until` at most, but stops as soon as a delayed reply comes due.
  void pass_time(Clock::time_point until) {
    // Stopping at the reply lets the session see it when it arrives. At 0 ms, with a reply due at
    // 600 ms, a wait until 1000 ms ends at 600.
    if (!later.empty() && later.front().first <= until) {
      // A reply may have come due while the session was not waiting; the clock must not go back to
      // that moment.
      now = std::max(now, later.front().first);
      while (!later.empty() && later.front().first <= now) {
        line->queue(later.front().second);
        later.erase(later.begin());
      }
      return;
    }
    now = until;
  }

  // The device's turn for one frame. It runs inside the port's write, so an immediate reply is
  // already queued when that write returns. Identify is handled first, then the size frame, then
  // data; other frames, such as finish, get no answer.
  void answer(const ByteArray& frame) {
    // Recorded before the hang-up check, so that written_at stays in step with the frames even on
    // a dead line.
    written_at.push_back(now);
    if (line->hung_up) return;
    const auto send = [&](std::uint8_t code) { line->queue(device.wrap(reply(code))); };
    if (is_command(frame, protocol::identify)) {
      // With identifies_ignored at 2, the counts 1 and 2 return here and the third identify is
      // answered.
      if (++device.identifies <= device.identifies_ignored) return;
      if (device.identify_delay == Clock::duration{}) {
        send(device.kind);
      } else {
        // Appending keeps the list oldest first, because the delay is the same throughout a run
        // and the clock does not go back.
        later.emplace_back(now + device.identify_delay, device.wrap(reply(device.kind)));
      }
      return;
    }
    // A data frame with three bytes of payload is seven long as well, so length alone is not
    // enough: only the first such frame, before a size is known, announces the size.
    if (frame.size() == 7 && device.announced == 0) {
      // Low byte first: 1000 arrives as 0xE8, 0x03, 0x00, which is 232 + 3 * 256.
      device.announced = frame[3] | frame[4] << 8 | frame[5] << 16;
      // A size that is taken gets no answer by default, which leaves the session to its settle
      // time.
      if (device.refuse_size) send(protocol::size_rejected);
      if (device.ready_after_size) send(protocol::data_request);
      return;
    }
    if (frame[2] != protocol::data_kind) return;
    const int number = ++device.data_frames;
    if (number == device.hang_up_at_data_frame) line->hung_up = true;
    if (line->hung_up || (device.silent_from_data_frame != 0 && number >= device.silent_from_data_frame)) return;
    // The frame is counted but not stored. The repeat is a new data frame with the next number, so
    // it is accepted unless that number is in the set too.
    if (device.request_again_at.contains(number)) {
      send(protocol::data_request);
      return;
    }
    // Leaves out the three bytes in front of the payload and the checksum behind it.
    device.stored.insert(device.stored.end(), frame.begin() + 3, frame.end() - 1);
    const std::size_t done_at = device.done_after_bytes != 0 ? device.done_after_bytes : device.announced;
    // The block that completes the image is answered with done in place of block_ok, not in
    // addition to it.
    send(device.stored.size() >= done_at ? protocol::done : protocol::block_ok);
  }
};

// Puts the scripted device between the port and the in-memory line. A write triggers the device's
// answer and a wait moves the test's clock; most other calls go straight to the FakeBackend.
class ScriptedBackend final : public PortBackend {
 public:
  // The line is handed over here, so a test has to replace its Bench before the port is built.
  // Replaced later, the writes would go to the old line while the device looked at the new one.
  explicit ScriptedBackend(Bench& bench) : bench_(bench), inner_(bench.line) {}
  [[nodiscard]] std::string device_path(const std::string& port) const override { return inner_.device_path(port); }
  bool open(const std::string& path, std::uint32_t rate, int size, PortError& error) override {
    return inner_.open(path, rate, size, error);
  }
  void close() override { inner_.close(); }
  IoResult purge(bool rx, bool tx) override { return inner_.purge(rx, tx); }
  IoResult assert_rts() override { return {}; }
  IoResult write(const std::uint8_t* bytes, std::int32_t count) override {
    IoResult written = inner_.write(bytes, count);
    // The inner write comes first, so the last entry in writes is this frame. The device takes
    // each write as one whole frame.
    bench_.answer(bench_.line->writes.back());
    return written;
  }
  IoResult read(std::uint8_t* bytes, std::int32_t count) override { return inner_.read(bytes, count); }
  std::int32_t queued_input(PortError& error) override { return inner_.queued_input(error); }
  std::int32_t queued_output(PortError& error) override { return inner_.queued_output(error); }
  std::int32_t wait_for_input(milliseconds timeout, PortError& error) override {
    // Waiting costs time only on an empty line; with input queued the call returns at the same
    // moment.
    if (bench_.line->incoming.empty()) bench_.pass_time(bench_.now + timeout);
    return inner_.queued_input(error);
  }
  [[nodiscard]] std::intptr_t native_handle() const override { return inner_.native_handle(); }
  [[nodiscard]] bool output_buffered() const override { return bench_.output_buffered; }

 private:
  // Not owned: the bench must outlive the port that holds this backend.
  Bench& bench_;
  FakeBackend inner_;
};

ByteArray image_of(std::size_t size) {
  ByteArray image(size);
  // Never 0xEE, the byte that fills memory beyond the image in these tests.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 % 239);
  return image;
}

struct FlashRun {
  Outcome outcome;
  // A copy of the line's writes, so it stays valid when the bench is replaced.
  std::vector<ByteArray> frames;
  std::vector<Progress> progress;
};

class FlashSession : public ::testing::Test {
 protected:
  SessionOptions options() const {
    SessionOptions chosen;
    // These seconds pass on the bench's clock alone, so long waits do not slow the tests.
    chosen.reply_timeout = milliseconds(5000);
    chosen.settle = milliseconds(1000);
    return chosen;
  }

  // Builds a new port and session on the current bench and drops them on return. The bench stays
  // behind for the test to inspect.
  FlashRun flash(std::span<const std::uint8_t> image, SessionOptions chosen) {
    TComPort port(std::make_unique<ScriptedBackend>(bench));
    port.SetPort("fake");
    // An ASSERT would not compile here, since it returns without a value.
    EXPECT_TRUE(port.Open());
    // The session gets the bench's clock, which is why the tests can compare times exactly.
    Session session(port, chosen, [this] { return bench.now; });
    FlashRun run;
    run.outcome = session.flash(image, [&run](const Progress& p) { run.progress.push_back(p); });
    run.frames = bench.line->writes;
    return run;
  }
  FlashRun flash(std::span<const std::uint8_t> image) { return flash(image, options()); }

  // The image offsets of the data frames, in the order they went out.
  static std::vector<std::size_t> offsets(const std::vector<ByteArray>& frames, const ByteArray& image) {
    std::vector<std::size_t> found;
    bool size_seen = false;
    for (const ByteArray& frame : frames) {
      if (frame[2] != protocol::data_kind) continue;
      // The size frame shares the data frames' kind and comes first.
      if (!std::exchange(size_seen, true)) continue;
      const auto block = std::span(frame).subspan(3, frame.size() - 4);
      // Finds the first match, so an offset is reliable only while the blocks differ. image_of
      // repeats after 239 bytes, and the images used with this are shorter. A block that is not
      // found gives image.size().
      const auto at = std::search(image.begin(), image.end(), block.begin(), block.end());
      found.push_back(static_cast<std::size_t>(at - image.begin()));
    }
    return found;
  }

  // Tests that run more than once assign a new Bench first; otherwise counters, stored bytes and
  // the time would carry over.
  Bench bench;
};

TEST_F(FlashSession, SendsTheImageOneBlockPerConfirmation) {
  for (std::size_t size : {1, 15, 16, 17, 1000, 65535}) {
    bench = Bench{};
    const ByteArray image = image_of(size);
    const FlashRun run = flash(image);
    ASSERT_EQ(run.outcome.status, Status::ok) << size << ": " << run.outcome.message;
    EXPECT_EQ(bench.device.stored, image) << size;

    // Rounds up: 17 bytes give 32 / 16 = 2 blocks. The three further frames are identify, size and
    // finish.
    const std::size_t blocks = (size + 15) / 16;
    ASSERT_EQ(run.frames.size(), blocks + 3) << size;
    EXPECT_TRUE(is_command(run.frames.front(), protocol::identify)) << size;
    ByteArray size_frame;
    protocol::build_size_frame(size_frame, static_cast<std::int32_t>(size));
    EXPECT_EQ(run.frames[1], size_frame) << size;
    EXPECT_TRUE(is_command(run.frames.back(), protocol::finish)) << size;
    for (std::size_t i = 2; i + 1 < run.frames.size(); ++i) {
      // The payload plus four bytes of framing. For 17 bytes, frame 2 has 16 + 4 = 20 bytes and
      // frame 3 has 1 + 4 = 5.
      const std::size_t expected = std::min<std::size_t>(16, size - (i - 2) * 16) + 4;
      EXPECT_EQ(run.frames[i].size(), expected) << size << " frame " << i;
    }
    ASSERT_FALSE(run.progress.empty()) << size;
    EXPECT_EQ(run.progress.back().confirmed_bytes, static_cast<std::int32_t>(size)) << size;
    // Equal neighbours pass; what must not happen is a confirmed count that goes down.
    EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end(),
                               [](const Progress& a, const Progress& b) { return a.confirmed_bytes < b.confirmed_bytes; }))
        << size;
  }
}

TEST_F(FlashSession, FirstBlockWaitsForTheDeviceToSettle) {
  const ByteArray image = image_of(40);
  const FlashRun run = flash(image);
  ASSERT_EQ(run.outcome.status, Status::ok) << run.outcome.message;
  // Identify is answered the first time, so entry 1 is the size frame and entry 2 the first block.
  EXPECT_GE(bench.written_at[2] - bench.written_at[1], options().settle);
}

TEST_F(FlashSession, ADeviceThatAsksForDataEndsTheSettleTime) {
  bench.device.ready_after_size = true;
  const ByteArray image = image_of(40);
  const FlashRun run = flash(image);
  ASSERT_EQ(run.outcome.status, Status::ok) << run.outcome.message;
  EXPECT_LT(bench.written_at[2] - bench.written_at[1], options().settle);
  // A request that comes before any block must not count as a request for a repeat: block 1 would
  // be stored twice.
  EXPECT_EQ(bench.device.stored, image);
}

TEST_F(FlashSession, WithoutSettleTimeTheSizeFrameStillCrossesTheLineFirst) {
  // Every write drops what still waits to go out: the first block must not
  // follow the size frame before the size frame can have left, nor, on a
  // port with buffers on the way, before they can have passed it on. Where
  // nothing lingers (a pseudo-terminal) the block goes once the size frame's
  // own time on the line is over, without that margin.
  const milliseconds size_frame_on_line{7 * 10 * 1000 / 300};
  // Seven bytes of ten bits at 300 baud take 233 ms. The gap must reach 243 ms on a buffered port
  // and lie between 233 and 243 ms on the other.
  const milliseconds buffer_margin{10};
  for (const bool buffered : {true, false}) {
    bench = Bench{};
    bench.output_buffered = buffered;
    SessionOptions chosen = options();
    // With no settle time, only the line's own speed can hold the first block back.
    chosen.settle = milliseconds(0);
    chosen.baud_rate = 300;
    const FlashRun run = flash(image_of(40), chosen);
    ASSERT_EQ(run.outcome.status, Status::ok) << buffered << ": " << run.outcome.message;
    const Clock::duration gap = bench.written_at[2] - bench.written_at[1];
    EXPECT_GE(gap, size_frame_on_line) << buffered;
    if (buffered) {
      EXPECT_GE(gap, size_frame_on_line + buffer_margin);
    } else {
      EXPECT_LT(gap, size_frame_on_line + buffer_margin);
    }
  }
}

TEST_F(FlashSession, AfterARepeatedIdentifyTheSizeFrameWaitsForItToCross) {
  // The answer may be to the first identify while the second is still on the line.
  SessionOptions chosen = options();
  chosen.baud_rate = 300;
  bench.device.identifies_ignored = 1;
  const FlashRun run = flash(image_of(40), chosen);
  ASSERT_EQ(run.outcome.status, Status::ok) << run.outcome.message;
  // Makes sure that entry 1 is the second identify, so that the gap below is the one before the
  // size frame.
  ASSERT_TRUE(is_command(run.frames[1], protocol::identify));
  // Six bytes of ten bits at 300 baud take 200 ms.
  EXPECT_GE(bench.written_at[2] - bench.written_at[1], milliseconds(6 * 10 * 1000 / 300));
}

TEST_F(FlashSession, DataRequestGetsTheBlockLastSentAgain) {
  // `requests` numbers the data frames, repeats included, not the blocks. With {1, 2}, frames 1
  // and 2 both carry block 1 and are turned down, frame 3 is accepted, and offset 0 appears three
  // times.
  struct Case {
    std::size_t size;
    std::set<int> requests;
    std::vector<std::size_t> offsets;
  };
  const std::vector<Case> cases = {
      {64, {2}, {0, 16, 16, 32, 48}},
      {64, {1, 2}, {0, 0, 0, 16, 32, 48}},
      // The last block, shorter than the rest, goes out again exactly as it was.
      {40, {3}, {0, 16, 32, 32}},
      {40, {3, 4}, {0, 16, 32, 32, 32}},
  };
  for (const Case& c : cases) {
    bench = Bench{};
    bench.device.request_again_at = c.requests;
    // Memory past the end of the image holds bytes the image never has.
    ByteArray memory = image_of(c.size);
    memory.resize(c.size + 32, 0xEE);
    // The session sees the image only, though the memory goes on behind it. If the last block of
    // 40 bytes were repeated at full length, 48 bytes would be stored.
    const auto image = std::span(memory).first(c.size);
    const FlashRun run = flash(image);
    ASSERT_EQ(run.outcome.status, Status::ok) << c.size << ": " << run.outcome.message;
    EXPECT_EQ(offsets(run.frames, memory), c.offsets) << c.size;
    EXPECT_EQ(bench.device.stored, ByteArray(image.begin(), image.end())) << c.size;
  }
}

TEST_F(FlashSession, ADeviceThatKeepsAskingForTheSameBlockIsGivenUp) {
  SessionOptions chosen = options();
  chosen.requests_per_block = 3;
  // Frame 3 is the first sending of block 3, and frames 4 to 6 are the three repeats allowed. The
  // fourth request in a row, at frame 6, is one too many.
  for (int frame = 3; frame < 20; ++frame) bench.device.request_again_at.insert(frame);
  const FlashRun run = flash(image_of(64), chosen);
  EXPECT_EQ(run.outcome.status, Status::device_fault);
  EXPECT_EQ(run.outcome.message, "the device asked for block 3 of 4 (offset 32) 4 times in a row");
}

TEST_F(FlashSession, RefusedSizeEndsTheRunAtOnce) {
  bench.device.refuse_size = true;
  const FlashRun run = flash(image_of(1000));
  EXPECT_EQ(run.outcome.status, Status::refused);
  EXPECT_EQ(run.outcome.message, "the device refused the image size (1000 bytes)");
  // Just the identify and the size frame.
  EXPECT_EQ(run.frames.size(), 2u) << "no data frame after a refusal";
  EXPECT_LT(bench.now - bench.written_at[1], options().settle) << "the refusal is not held back by the settle time";
}

TEST_F(FlashSession, RefusalDuringTheTransferNamesTheBlock) {
  bench.device.wrap = [this](const ByteArray& r) {
    // The counter already includes the frame being answered, so this turns the reply to block 3,
    // at offset 2 * 16 = 32, into a refusal.
    return bench.device.data_frames == 3 ? reply(protocol::size_rejected) : r;
  };
  const FlashRun run = flash(image_of(1000));
  EXPECT_EQ(run.outcome.status, Status::refused);
  EXPECT_EQ(run.outcome.message, "the device refused the image size (1000 bytes) after block 3 of 63 (offset 32)");
}

TEST_F(FlashSession, SilenceEndsTheRunAfterTheTimeoutNamingTheBlock) {
  bench.device.silent_from_data_frame = 37;
  const FlashRun run = flash(image_of(1000));
  EXPECT_EQ(run.outcome.status, Status::no_reply);
  EXPECT_EQ(run.outcome.message, "no reply after block 37 of 63 (offset 576)");
  // Block 37 was the last write, and the run has to end exactly one reply timeout after it,
  // neither sooner nor later.
  EXPECT_EQ(bench.now - bench.written_at.back(), options().reply_timeout);
  EXPECT_FALSE(is_command(run.frames.back(), protocol::finish));
}

TEST_F(FlashSession, IdentificationRepliesDoNotAnswerABlock) {
  // A confused device answers with identification replies only.
  bench.device.wrap = [this](const ByteArray& r) {
    // Block 1 is confirmed normally. From block 2 on, well-formed replies arrive that do not
    // answer a block, and the session has to run into its timeout instead of moving on.
    return bench.device.data_frames >= 2 ? reply(protocol::boot_plain) : r;
  };
  const FlashRun run = flash(image_of(100));
  EXPECT_EQ(run.outcome.status, Status::no_reply);
  EXPECT_EQ(run.outcome.message, "no reply after block 2 of 7 (offset 16)");
}

TEST_F(FlashSession, DoneBeforeTheLastBlockIsAFault) {
  // 32 bytes are in after block 2, while the image needs 7 blocks.
  bench.device.done_after_bytes = 32;
  const FlashRun run = flash(image_of(100));
  EXPECT_EQ(run.outcome.status, Status::device_fault);
  EXPECT_EQ(run.outcome.message, "the device reported done after block 2 of 7 (offset 16), before the whole image");
  EXPECT_FALSE(is_command(run.frames.back(), protocol::finish)) << "an incomplete image is never finished";
}

TEST_F(FlashSession, LosingTheLineNamesTheBlock) {
  // The line goes down while block 5 is being written, so the error names that block, at offset 4
  // * 16 = 64, and not the last one confirmed.
  bench.device.hang_up_at_data_frame = 5;
  const FlashRun run = flash(image_of(1000));
  EXPECT_EQ(run.outcome.status, Status::line_lost);
  EXPECT_EQ(run.outcome.message, "lost the serial line after block 5 of 63 (offset 64): hung up");
}

TEST_F(FlashSession, NoiseAroundRepliesDoesNotDerailTheRun) {
  const std::vector<std::pair<const char*, std::function<ByteArray(const ByteArray&)>>> noises = {
      {"bytes after", [](const ByteArray& r) { ByteArray b = r; b.insert(b.end(), {0x40, 0x00, 0x13}); return b; }},
      {"bytes before", [](const ByteArray& r) { ByteArray b{0x40, 0x09}; b.insert(b.end(), r.begin(), r.end()); return b; }},
      {"a foreign frame before", [](const ByteArray& r) {
         // Has the shape of a block confirmation and a correct checksum; just the second byte
         // differs from the device marker. A session that checked only the checksum would take it
         // as an answer.
         ByteArray b{0x06, 0x56, protocol::reply_kind, protocol::block_ok, 0x00};
         b.push_back(protocol::checksum(b));
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }},
  };
  for (const auto& [name, noise] : noises) {
    bench = Bench{};
    bench.device.wrap = noise;
    const ByteArray image = image_of(200);
    const FlashRun run = flash(image);
    ASSERT_EQ(run.outcome.status, Status::ok) << name << ": " << run.outcome.message;
    EXPECT_EQ(bench.device.stored, image) << name;
    // 200 bytes make 13 blocks. One more frame would mean that noise had caused a repeat.
    EXPECT_EQ(run.frames.size(), 13u + 3u) << name << ": every block exactly once";
  }
}

// Uses the same bench and options, but runs identify alone, without a size or data frames.
class IdentifySession : public FlashSession {
 protected:
  Outcome identify(SessionOptions chosen) {
    TComPort port(std::make_unique<ScriptedBackend>(bench));
    port.SetPort("fake");
    EXPECT_TRUE(port.Open());
    return Session(port, chosen, [this] { return bench.now; }).identify();
  }
};

TEST_F(IdentifySession, TellsTheKind) {
  for (const auto& [code, kind] : {std::pair{protocol::boot_plain, BootKind::plain},
                                   std::pair{protocol::boot_encrypted, BootKind::encrypted}}) {
    bench = Bench{};
    bench.device.kind = code;
    const Outcome outcome = identify(options());
    ASSERT_EQ(outcome.status, Status::ok) << outcome.message;
    EXPECT_EQ(outcome.kind, kind);
  }
}

TEST_F(IdentifySession, IsRepeatedUntilTheDeviceAnswers) {
  bench.device.identifies_ignored = 2;
  const Outcome outcome = identify(options());
  ASSERT_EQ(outcome.status, Status::ok) << outcome.message;
  // Two that were ignored and the one that was answered.
  EXPECT_EQ(bench.line->writes.size(), 3u);
  EXPECT_LT(bench.now, Clock::time_point{} + options().reply_timeout);
}

TEST_F(IdentifySession, GivesUpAfterTheTimeout) {
  bench.device.identifies_ignored = 1000;
  SessionOptions chosen = options();
  chosen.identify_attempts = 4;
  const Outcome outcome = identify(chosen);
  EXPECT_EQ(outcome.status, Status::no_reply);
  EXPECT_EQ(outcome.message, "no reply to identify (sent 4 times in 5 s)");
  EXPECT_EQ(bench.line->writes.size(), 4u);
  // Using up the attempts does not end the run early: after the fourth frame the session goes on
  // listening until the timeout.
  EXPECT_EQ(bench.now, Clock::time_point{} + chosen.reply_timeout);
}

TEST_F(IdentifySession, ForeignFramesAreIgnoredAndMentioned) {
  bench.device.wrap = [](const ByteArray& r) {
    ByteArray foreign = r;
    foreign[1] = 0x56;
    // The checksum is made anew over the changed bytes, so the marker is the only thing wrong with
    // the frame.
    foreign.back() = protocol::checksum(std::span(foreign).first(5));
    return foreign;
  };
  const Outcome outcome = identify(options());
  EXPECT_EQ(outcome.status, Status::no_reply);
  EXPECT_EQ(outcome.message,
            "no reply to identify (sent 4 times in 5 s); frames without the reply markers came and were ignored");
}

// A board reset by hand some seconds after the run began.
TEST_F(IdentifySession, WaitingKeepsAskingUntilTheDeviceAnswersOrTheTimeoutEnds) {
  struct Case {
    bool wait;
    int ignored;
    Status status;
  };
  // Twelve ignored frames are more than the four a run sends without waiting. With waiting, the
  // thirteenth goes out after 12 gaps of 250 to 300 ms, at 3 to 3.6 s, inside the 5 s timeout. A
  // thousand cannot be reached in that time.
  for (const Case& c : {Case{false, 12, Status::no_reply}, Case{true, 12, Status::ok},
                        Case{true, 1000, Status::no_reply}}) {
    SCOPED_TRACE(std::to_string(c.wait) + " " + std::to_string(c.ignored));
    bench = Bench{};
    bench.device.identifies_ignored = c.ignored;
    SessionOptions chosen = options();
    chosen.wait_for_device = c.wait;
    int waiting_said = 0;
    chosen.on_waiting = [&waiting_said] { ++waiting_said; };
    const Outcome outcome = identify(chosen);
    EXPECT_EQ(outcome.status, c.status) << outcome.message;
    // Expected once in every case, including the one that does not wait for the device.
    EXPECT_EQ(waiting_said, 1);
    if (!c.wait) {
      EXPECT_EQ(bench.line->writes.size(), 4u);
    }
    if (c.wait && c.status == Status::ok) {
      EXPECT_EQ(bench.line->writes.size(), 13u);
    }
    // About every quarter second while it lasts, never faster.
    for (std::size_t i = 1; i < bench.written_at.size(); ++i) {
      EXPECT_GE(bench.written_at[i] - bench.written_at[i - 1], milliseconds(250));
      EXPECT_LE(bench.written_at[i] - bench.written_at[i - 1], milliseconds(300));
    }
  }
}

TEST_F(IdentifySession, ABootloaderOfTheOtherKindIsRefused) {
  bench.device.kind = protocol::boot_encrypted;
  SessionOptions chosen = options();
  // The device answers correctly here, so the result must be a status of its own and not no_reply.
  chosen.expected_kind = BootKind::plain;
  const Outcome outcome = identify(chosen);
  EXPECT_EQ(outcome.status, Status::wrong_kind);
  EXPECT_EQ(outcome.message, "the bootloader is encrypted, not plain as expected; nothing was written");
}

TEST_F(IdentifySession, BytesThatAreNoReplyAreCountedWithAHintAtTheRate) {
  // What a reply looks like when the two ends run at different rates.
  bench.device.wrap = [](const ByteArray&) { return ByteArray{0x80, 0x00, 0xF8}; };
  const Outcome outcome = identify(options());
  EXPECT_EQ(outcome.status, Status::no_reply);
  EXPECT_EQ(outcome.message,
            "no reply to identify (sent 4 times in 5 s); 12 bytes came that were not a reply: check that --baud "
            "matches the device");
}

// Replies to identify frames sent earlier must not be taken for answers to
// the size or a block: each run here ends with the whole image or a fault.
TEST_F(FlashSession, LateAnswersToRepeatedIdentifiesAreInBeforeTheSizeGoesOut) {
  // Each delay is long enough for identify to be repeated before the first answer arrives, so
  // several answers are on their way at once.
  for (const auto delay : {milliseconds(600), milliseconds(1600), milliseconds(2600)}) {
    SCOPED_TRACE(delay.count());
    bench = Bench{};
    bench.device.identify_delay = delay;
    const ByteArray image = image_of(100);
    const FlashRun run = flash(image);
    ASSERT_EQ(run.outcome.status, Status::ok) << run.outcome.message;
    EXPECT_EQ(bench.device.stored, image);
    EXPECT_TRUE(bench.later.empty()) << "identify replies still on their way after the run";
    const int identifies = bench.device.identifies;
    EXPECT_GT(identifies, 1);
    // The last identify's reply reached the host before the size frame went out.
    const auto size_index = static_cast<std::size_t>(identifies);
    // The last identify's answer comes due at its own time plus the delay. A size frame sent
    // before that could meet an identify reply where an answer to the size is expected.
    EXPECT_GE(bench.written_at[size_index], bench.written_at[size_index - 1] + delay);
  }
}

TEST_F(FlashSession, AnInterruptionSaysWhichBlockTheDeviceStoppedAt) {
  const ByteArray image = image_of(1000);
  SessionOptions chosen = options();
  // Turns true as soon as the fifth data frame has been written, so the run must stop with block 5
  // as the one it names.
  chosen.interrupted = [this] { return bench.device.data_frames >= 5; };
  const FlashRun run = flash(image, chosen);
  EXPECT_EQ(run.outcome.status, Status::interrupted);
  EXPECT_EQ(run.outcome.message, "interrupted at block 5 of 63: the device holds a partial image; program again");
  // Finish must not follow, since the device has only part of the image.
  EXPECT_FALSE(is_command(run.frames.back(), protocol::finish));
}

}  // namespace
}  // namespace tarnwick::flasher
