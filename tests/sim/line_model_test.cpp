#include <gtest/gtest.h>

#include <string>

#include "sim_test_support.h"

namespace tarnwick::sim {
namespace {

using namespace std::chrono_literals;
using testing::block_at;
using testing::joined;
using testing::pattern_image;
using testing::reply;
using Bytes = std::vector<std::uint8_t>;

const Clock::time_point start{};
const Bytes identify = command_frame(Command::identify);

// 10,000 baud: one byte is exactly 1 ms on the line, so expected times read plainly.
constexpr std::uint32_t one_ms_per_byte = 10000;

struct FloorCase {
  const char* name;
  std::size_t image_size;
  std::uint32_t baud;
  std::chrono::milliseconds write_time;
  std::uint64_t data_frames;
  std::chrono::nanoseconds floor;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FloorCase& c, std::ostream* os) { *os << c.name; }

class FlashFloorOf : public ::testing::TestWithParam<FloorCase> {};

TEST_P(FlashFloorOf, CountsEveryFrameAndWrite) {
  const FloorCase& c = GetParam();
  const FlashFloor floor = flash_floor(c.image_size, c.baud, c.write_time);
  EXPECT_EQ(floor.data_frames, c.data_frames);
  EXPECT_EQ(floor.duration, c.floor);
}

// identify 6 + its reply 6 + size 7 + finish 6 = 25 bytes, plus per data frame its bytes + 4
// and a 6-byte reply.
INSTANTIATE_TEST_SUITE_P(
    Floors, FlashFloorOf,
    ::testing::Values(FloorCase{"one_byte", 1, one_ms_per_byte, 0ms, 1, 36ms},
                      FloorCase{"one_full_block", 16, one_ms_per_byte, 0ms, 1, 51ms},
                      FloorCase{"short_last_block_and_writes", 17, one_ms_per_byte, 5ms, 2, 62ms + 2 * 5ms},
                      FloorCase{"empty_image_is_refused", 0, one_ms_per_byte, 5ms, 0, 25ms},
                      // 106,520 bytes on the line; 10 bits each at 115,200 baud, rounded down.
                      FloorCase{"largest_image_115200", 65535, 115200, 0ms, 4096, 9'246'527'777ns},
                      FloorCase{"largest_image_19200_with_writes", 65535, 19200, 2ms, 4096,
                                55'479'166'666ns + 4096 * 2ms}),
    [](const ::testing::TestParamInfo<FloorCase>& case_info) { return std::string(case_info.param.name); });

struct TimedRead {
  std::chrono::milliseconds at;
  Bytes bytes;
};

struct ReplyTimingCase {
  const char* name;
  DeviceOptions options;
  std::vector<TimedRead> reads;
  Bytes replies;
  std::chrono::milliseconds first_reply_byte;
  std::chrono::milliseconds last_reply_byte;
};

void PrintTo(const ReplyTimingCase& c, std::ostream* os) { *os << c.name; }

struct TakenReplies {
  Bytes bytes;
  std::vector<Clock::time_point> at;
  std::vector<Bytes> takes;  // what each take_output that gave anything gave
};

// Plays the reads against the device, stepping from one wake-up to the next so that each
// byte is taken exactly when the pace says it falls due.
TakenReplies play(const ReplyTimingCase& c, DeviceStateMachine::Pace pace) {
  DeviceStateMachine device(c.options);
  TakenReplies taken;
  const auto run_until = [&](Clock::time_point limit) {
    for (auto wakeup = device.next_wakeup(pace); wakeup && *wakeup <= limit; wakeup = device.next_wakeup(pace)) {
      const Bytes due = device.take_output(*wakeup, pace);
      if (due.empty()) {
        continue;
      }
      taken.takes.push_back(due);
      for (const std::uint8_t byte : due) {
        taken.bytes.push_back(byte);
        taken.at.push_back(*wakeup);
      }
    }
  };
  for (const TimedRead& read : c.reads) {
    run_until(start + read.at);
    device.receive(read.bytes, start + read.at);
  }
  run_until(start + 1s);
  return taken;
}

class LineTiming : public ::testing::TestWithParam<ReplyTimingCase> {};

TEST_P(LineTiming, RepliesLeaveWhenTheLineAllows) {
  const ReplyTimingCase& c = GetParam();
  const TakenReplies taken = play(c, DeviceStateMachine::Pace::byte_by_byte);
  EXPECT_EQ(taken.bytes, c.replies);
  ASSERT_FALSE(taken.at.empty());
  EXPECT_EQ(taken.at.front() - start, c.first_reply_byte);
  EXPECT_EQ(taken.at.back() - start, c.last_reply_byte);
}

// The simulated device's thread takes whole replies, and wakes for a frame only when its
// reply can be complete: no byte may leave before the line allows it, the last one still
// leaves on time, and a reply sent at the line's pace goes out in one write.
TEST_P(LineTiming, WholeRepliesAreNeverEarlyAndEndOnTime) {
  const ReplyTimingCase& c = GetParam();
  const TakenReplies by_byte = play(c, DeviceStateMachine::Pace::byte_by_byte);
  const TakenReplies whole = play(c, DeviceStateMachine::Pace::whole_replies);
  ASSERT_EQ(whole.bytes, c.replies);
  ASSERT_EQ(whole.at.size(), by_byte.at.size());
  for (std::size_t i = 0; i < whole.at.size(); ++i) {
    EXPECT_GE(whole.at[i], by_byte.at[i]) << "byte " << i;
  }
  EXPECT_EQ(whole.at.back() - start, c.last_reply_byte);
  if (c.options.split_reply_gap == 0ms) {
    for (const Bytes& take : whole.takes) {
      EXPECT_EQ(take.size() % reply_frame_length, 0U) << "a reply was split across writes";
    }
  }
}

std::vector<TimedRead> dribbled(const Bytes& frame, std::chrono::milliseconds apart) {
  std::vector<TimedRead> reads;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    reads.push_back({apart * static_cast<int>(i), Bytes{frame[i]}});
  }
  return reads;
}

const Bytes sixteen = pattern_image(16);

INSTANTIATE_TEST_SUITE_P(
    LineModel, LineTiming,
    ::testing::Values(
        // Written at once: the 6 bytes queue on the line and arrive at 1..6 ms; the reply's
        // bytes have crossed it at 7..12 ms.
        ReplyTimingCase{
            "burst", {.line_baud = one_ms_per_byte}, {{0ms, identify}}, reply(Reply::boot_plain), 7ms, 12ms},
        // A host slower than the line: each byte arrives 1 ms after it was read.
        ReplyTimingCase{"dribbled_host",
                        {.line_baud = one_ms_per_byte},
                        dribbled(identify, 5ms),
                        reply(Reply::boot_plain),
                        27ms,
                        32ms},
        // The first reply is dribbled 3 ms a byte and still going out (7..22 ms) when the
        // second identify acts at 12 ms: the second reply follows it instead of mixing in.
        ReplyTimingCase{"a_reply_waits_for_the_one_before",
                        {.line_baud = one_ms_per_byte, .split_reply_gap = 3ms},
                        {{0ms, joined({identify, identify})}},
                        joined({reply(Reply::boot_plain), reply(Reply::boot_plain)}),
                        7ms,
                        40ms},
        // Size (7 bytes) and a 16-byte block (20 bytes) arrive by 27 ms; 3 ms of flash writing
        // come before done.
        ReplyTimingCase{"flash_write_before_the_reply",
                        {.line_baud = one_ms_per_byte, .flash_write_time = 3ms},
                        {{0ms, joined({size_frame(16), data_frame(sixteen)})}},
                        reply(Reply::done),
                        31ms,
                        36ms},
        ReplyTimingCase{"split_slower_than_the_line",
                        {.line_baud = one_ms_per_byte, .split_reply_gap = 3ms},
                        {{0ms, identify}},
                        reply(Reply::boot_plain),
                        7ms,
                        22ms}),
    [](const ::testing::TestParamInfo<ReplyTimingCase>& case_info) { return std::string(case_info.param.name); });

struct InstantFlash {
  Clock::time_point done_at;      // when the last reply had crossed the line
  Clock::time_point finished_at;  // when the caller saw finish take effect
  std::size_t wakeups = 0;
};

// Plays the host against the modelled line, answering each reply the moment its last byte is
// in, with the caller waking when the pace says.
InstantFlash flash_instantly_answering(DeviceStateMachine& device, const Bytes& image,
                                       DeviceStateMachine::Pace pace = DeviceStateMachine::Pace::byte_by_byte) {
  InstantFlash run;
  Clock::time_point now = start;
  const auto wake = [&] {
    const auto wakeup = device.next_wakeup(pace);
    if (!wakeup) {
      ADD_FAILURE() << "the device went quiet";
      return false;
    }
    now = *wakeup;
    ++run.wakeups;
    return true;
  };
  const auto next_reply = [&] {
    Bytes got;
    while (got.size() < reply_frame_length && wake()) {
      const Bytes out = device.take_output(now, pace);
      got.insert(got.end(), out.begin(), out.end());
    }
    return got;
  };
  device.receive(command_frame(Command::identify), now);
  EXPECT_EQ(next_reply(), reply(Reply::boot_plain));
  device.receive(size_frame(static_cast<std::uint32_t>(image.size())), now);
  for (std::size_t offset = 0;; offset += max_block_bytes) {
    device.receive(block_at(image, offset), now);
    const Bytes answer = next_reply();
    if (answer == reply(Reply::done) || answer.size() < reply_frame_length) {
      break;
    }
    EXPECT_EQ(answer, reply(Reply::block_ok));
  }
  run.done_at = now;
  device.receive(command_frame(Command::finish), now);
  while (device.take_completed_images().empty() && wake()) {
    device.take_output(now, pace);
  }
  run.finished_at = now;
  return run;
}

struct WholeFlashCase {
  std::size_t image_size;
  std::uint32_t baud;
  std::chrono::milliseconds write_time;
  std::chrono::milliseconds adapter_latency{0};
};

void PrintTo(const WholeFlashCase& c, std::ostream* os) {
  *os << c.image_size << " bytes at " << c.baud << " baud, " << c.write_time.count() << " ms writes, "
      << c.adapter_latency.count() << " ms adapter";
}

class WholeFlash : public ::testing::TestWithParam<WholeFlashCase> {};

void expect_the_floor(const WholeFlashCase& c) {
  DeviceStateMachine device(
      {.line_baud = c.baud, .flash_write_time = c.write_time, .adapter_latency = c.adapter_latency});
  const Bytes image = pattern_image(c.image_size);
  const auto modelled = flash_instantly_answering(device, image).finished_at - start;
  EXPECT_EQ(device.last_completed_image(), image);

  const FlashFloor floor = flash_floor(c.image_size, c.baud, c.write_time, c.adapter_latency);
  // The model rounds each byte's time up to a whole nanosecond; the floor rounds the total down.
  EXPECT_GE(modelled, floor.duration);
  EXPECT_LE(modelled, floor.duration + std::chrono::nanoseconds(floor.line_bytes));
}

TEST_P(WholeFlash, TakesTheFloorWhenTheHostNeverWaits) { expect_the_floor(GetParam()); }

// Behind an adapter too, the floor is what the fastest host pays: no more and no less.
class WholeFlashBehindAnAdapter : public WholeFlash {};

TEST_P(WholeFlashBehindAnAdapter, TakesTheFloorWhenTheHostNeverWaits) { expect_the_floor(GetParam()); }

INSTANTIATE_TEST_SUITE_P(LineModel, WholeFlashBehindAnAdapter,
                         ::testing::Values(WholeFlashCase{1000, 115200, 0ms, 16ms},
                                           WholeFlashCase{1000, 115200, 1ms, 1ms},
                                           // Timers shorter than a reply pass it on in batches.
                                           WholeFlashCase{40, 9600, 0ms, 1ms}, WholeFlashCase{40, 9600, 0ms, 2ms}));

// Every wake-up of the device's thread risks a scheduling delay the host pays for: taking
// whole replies, a block and its reply cost one (two with a flash write time, which the
// thread cannot know before it has looked at the frame), and the line keeps its pace.
TEST_P(WholeFlash, WholeRepliesCostOneWakeUpPerBlockAndKeepThePace) {
  const WholeFlashCase& c = GetParam();
  const DeviceOptions options{.line_baud = c.baud, .flash_write_time = c.write_time};
  DeviceStateMachine by_byte(options);
  DeviceStateMachine whole(options);
  const Bytes image = pattern_image(c.image_size);
  const InstantFlash paced = flash_instantly_answering(by_byte, image);
  const InstantFlash taken = flash_instantly_answering(whole, image, DeviceStateMachine::Pace::whole_replies);
  EXPECT_EQ(whole.last_completed_image(), image);
  EXPECT_EQ(taken.done_at, paced.done_at);
  // finish gets no reply: its effect is looked at one reply's wire time after it arrived.
  EXPECT_EQ(taken.finished_at, paced.finished_at + byte_time(c.baud) * static_cast<int>(reply_frame_length));
  const std::size_t blocks = flash_floor(c.image_size, c.baud, c.write_time).data_frames;
  // identify, every block, finish.
  EXPECT_EQ(taken.wakeups, 1 + blocks * (c.write_time == 0ms ? 1 : 2) + 1);
}

INSTANTIATE_TEST_SUITE_P(LineModel, WholeFlash,
                         ::testing::Values(WholeFlashCase{1, 9600, 0ms}, WholeFlashCase{16, 115200, 0ms},
                                           WholeFlashCase{40, 19200, 4ms}, WholeFlashCase{1000, 57600, 1ms}));

}  // namespace
}  // namespace tarnwick::sim
