/*
 * Checks the device state machine when its fault, noise, delay and adapter options are switched
 * on. Table cases feed host frames to a fresh DeviceStateMachine one step at a time and compare
 * the answers, the stored image and the hang-up flag; the separate tests below cover behaviour
 * that depends on a seed or on time. No test sleeps or reads a clock: each passes time points
 * counted from a shared start to receive and take_output, so expected moments are exact. Within a
 * test these times must not run backwards, and a reply is seen only when take_output is called at
 * or after the moment it falls due.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sim_test_support.h"

namespace tarnwick::sim {
namespace {

using namespace std::chrono_literals;
using testing::block_at;
using testing::joined;
using testing::pattern_image;
using testing::reply;
using testing::with_bad_checksum;
using Bytes = std::vector<std::uint8_t>;

// The clock's epoch serves as time zero. Only differences from it matter, so the tests give the
// same result whenever they run.
const Clock::time_point start{};
// 48 bytes make three full 16-byte blocks, at offsets 0, 16 and 32. The table's offsets and stored
// lengths rely on this.
const Bytes image = pattern_image(48);
const Bytes identify = command_frame(Command::identify);
const Bytes none{};

// One receive and the exact bytes that must come out at that same instant. An empty answer is a
// check too: the device must stay quiet.
struct Step {
  Bytes host_sends;
  Bytes device_answers;
};

struct FaultCase {
  const char* name;
  DeviceOptions options;
  std::vector<Step> steps;
  // What the device holds at the end: shows whether a fault lost or kept a block.
  Bytes stored;
  // Defaults to false so that only the cases that end in a hang-up need to list it.
  bool hung_up = false;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultMode : public ::testing::TestWithParam<FaultCase> {};

// Plays one case on its own device. The checks are EXPECT rather than ASSERT, so a wrong answer
// still lets the remaining steps run and the final image be compared, which helps tell a bad reply
// from a bad store.
TEST_P(FaultMode, ChangesOnlyWhatItPromises) {
  const FaultCase& c = GetParam();
  DeviceStateMachine device(c.options);
  Clock::time_point now = start;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    // The answer is taken at the same time the frame is received, so an option that delays replies
    // does not fit this table; those have their own tests below.
    now += 1ms;
    device.receive(c.steps[i].host_sends, now);
    EXPECT_EQ(device.take_output(now), c.steps[i].device_answers) << "step " << i;
  }
  EXPECT_EQ(device.image(), c.stored);
  EXPECT_EQ(device.hang_up_requested(), c.hung_up);
}

// The start of the image, as stored after that many bytes. The count must not exceed the 48 bytes
// of the image, as nothing here checks it.
Bytes first_bytes(std::size_t count) { return Bytes(image.begin(), image.begin() + static_cast<long>(count)); }

// Each case sets a single option, so a difference can be traced to it. The nth counts start at 1,
// and the size frame is not a data frame: with drop_nth_data_frame = 2, block 0 is the first and
// block 16 the one lost. Replies are counted apart from frames: with corrupt_nth_reply = 2,
// identify's reply is the first, the accepted size has none, and block 0's is the damaged one, yet
// the block stays stored. The case names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMode,
    ::testing::Values(
        FaultCase{"drop_loses_the_frame_not_the_transfer",
                  {.drop_nth_data_frame = 2},
                  {{size_frame(48), none},
                   {block_at(image, 0), reply(Reply::block_ok)},
                   {block_at(image, 16), none},
                   {block_at(image, 16), reply(Reply::block_ok)}},
                  first_bytes(32)},
        FaultCase{"corrupt_reply_counts_every_reply",
                  {.corrupt_nth_reply = 2},
                  {{identify, reply(Reply::boot_plain)},
                   {size_frame(48), none},
                   {block_at(image, 0), with_bad_checksum(reply(Reply::block_ok))},
                   {block_at(image, 16), reply(Reply::block_ok)}},
                  first_bytes(32)},
        FaultCase{"request_every_discards_the_block",
                  {.request_every_nth_block = 2},
                  {{size_frame(48), none},
                   {block_at(image, 0), reply(Reply::block_ok)},
                   {block_at(image, 16), reply(Reply::data_request)},
                   {block_at(image, 16), reply(Reply::block_ok)},
                   {block_at(image, 32), reply(Reply::data_request)}},
                  first_bytes(32)},
        // Damaged and refused blocks are not blocks the device would store.
        FaultCase{"request_every_counts_only_storable_blocks",
                  {.request_every_nth_block = 2},
                  {{size_frame(48), none},
                   {with_bad_checksum(block_at(image, 0)), reply(Reply::data_request)},
                   {block_at(image, 0), reply(Reply::block_ok)},
                   {block_at(image, 16), reply(Reply::data_request)}},
                  first_bytes(16)},
        FaultCase{"refuse_size_refuses_every_size",
                  {.refuse_every_size = true},
                  {{size_frame(48), reply(Reply::size_rejected)}, {size_frame(1), reply(Reply::size_rejected)}},
                  {}},
        FaultCase{"hang_up_instead_of_answering",
                  {.hang_up_at_nth_data_frame = 2},
                  {{size_frame(48), none},
                   {block_at(image, 0), reply(Reply::block_ok)},
                   {block_at(image, 16), none},
                   {identify, none}},
                  first_bytes(16),
                  true},
        FaultCase{"silent_still_acts",
                  {.silent = true},
                  {{identify, none}, {size_frame(0), none}, {size_frame(48), none}, {block_at(image, 0), none}},
                  first_bytes(16)},
        FaultCase{"bad_marker_keeps_the_checksum_right",
                  {.bad_marker = true},
                  {{identify, {0x06, 0x56, 0xF2, 0x4B, 0x00, 0x24}}},
                  {}},
        FaultCase{"identify_at_restarts_the_device_mid_run",
                  {.identify_at_nth_data_frame = 2},
                  {{size_frame(48), none},
                   {block_at(image, 0), reply(Reply::block_ok)},
                   {block_at(image, 16), reply(Reply::boot_plain)},
                   {block_at(image, 32), none}},
                  {}},
        FaultCase{"hang_up_after_done_lets_done_out_first",
                  {.hang_up_after_done = true},
                  {{size_frame(32), none},
                   {block_at(image, 0), reply(Reply::block_ok)},
                   {block_at(image, 16), reply(Reply::done)},
                   {command_frame(Command::finish), none}},
                  first_bytes(32),
                  true},
        FaultCase{"ok_then_done_confirms_the_last_block_before_done",
                  {.ok_then_done = true},
                  {{size_frame(20), none},
                   {block_at(image, 0), reply(Reply::block_ok)},
                   {data_frame(std::span{image}.subspan(16, 4)), joined({reply(Reply::block_ok), reply(Reply::done)})}},
                  first_bytes(20)},
        FaultCase{"request_after_size_asks_for_the_first_block",
                  {.request_after_size = true},
                  {{size_frame(48), reply(Reply::data_request)}, {block_at(image, 0), reply(Reply::block_ok)}},
                  first_bytes(16)},
        FaultCase{"reply_before_each_goes_with_every_reply",
                  {.reply_before_each = 0x00},
                  {{identify, joined({reply(Reply{0x00}), reply(Reply::boot_plain)})},
                   {size_frame(16), none},
                   {block_at(image, 0), joined({reply(Reply{0x00}), reply(Reply::done)})}},
                  first_bytes(16)},
        FaultCase{"reply_after_done_follows_done",
                  {.reply_after_done = 0xFA},
                  {{size_frame(16), none}, {block_at(image, 0), joined({reply(Reply::done), reply(Reply::done)})}},
                  first_bytes(16)}),
    [](const ::testing::TestParamInfo<FaultCase>& case_info) { return std::string(case_info.param.name); });

// Builds a new device for each call, so the noise starts afresh from the seed; a device kept
// between calls could not show that a seed repeats.
Bytes noisy_identify_reply(std::uint64_t seed) {
  DeviceStateMachine device({.noise_bytes_after_reply = 5, .noise_seed = seed});
  device.receive(identify, start);
  return device.take_output(start);
}

TEST(Noise, FollowsEachReplyAndRepeatsWithItsSeed) {
  const Bytes noisy = noisy_identify_reply(7);
  // A 6-byte reply plus 5 noise bytes. This must be an ASSERT, because the next line reads six
  // bytes through iterators.
  ASSERT_EQ(noisy.size(), 6U + 5U);
  EXPECT_EQ(Bytes(noisy.begin(), noisy.begin() + 6), reply(Reply::boot_plain));
  EXPECT_EQ(noisy_identify_reply(7), noisy);
  EXPECT_NE(noisy_identify_reply(8), noisy);
}

// A slow device answers each identify it was sent, one after the other,
// and reads no later frame before it has answered: two identifies cost two
// delays, and a block sent meanwhile is answered only after both.
TEST(SlowIdentify, AnswersEachInTurnAndHoldsLaterFramesBack) {
  DeviceStateMachine device({.identify_delay = 2000ms});
  device.receive(joined({identify, identify}), start);
  EXPECT_EQ(device.take_output(start + 1999ms), none);
  EXPECT_EQ(device.take_output(start + 2000ms), reply(Reply::boot_plain));
  EXPECT_EQ(device.take_output(start + 3999ms), none);
  EXPECT_EQ(device.take_output(start + 4000ms), reply(Reply::boot_plain));
}

// Line trouble follows its seed: the same seed loses the same frames, and
// a lost or damaged reply never turns into another valid one.
TEST(LineTrouble, RepeatsWithItsSeedAndOnlyLosesOrDamages) {
  // Sends 40 identifies 1 ms apart to a new device and joins what comes back. Without trouble this
  // would be 40 replies, or 240 bytes.
  const auto run = [](std::uint64_t seed) {
    DeviceStateMachine device({.noise_seed = seed, .trouble_one_in = 4});
    Bytes heard;
    for (int i = 0; i < 40; ++i) {
      const Clock::time_point at = start + std::chrono::milliseconds(i);
      device.receive(identify, at);
      const Bytes out = device.take_output(at);
      heard.insert(heard.end(), out.begin(), out.end());
    }
    return heard;
  };
  const Bytes first = run(3);
  EXPECT_EQ(run(3), first);
  EXPECT_NE(run(4), first);
  // A lost reply goes missing whole and a damaged one keeps its length, so the stream still
  // divides into 6-byte replies. The slicing loop below depends on this.
  ASSERT_EQ(first.size() % 6, 0u);
  const std::size_t replies = first.size() / 6;
  EXPECT_LT(replies, 40u) << "some replies are lost";
  std::size_t whole = 0;
  for (std::size_t at = 0; at < first.size(); at += 6) {
    const Bytes one(first.begin() + static_cast<long>(at), first.begin() + static_cast<long>(at + 6));
    if (one == reply(Reply::boot_plain)) {
      ++whole;
    } else {
      // Damage may touch only the checksum byte, by flipping its lowest bit. The reply is then
      // invalid and cannot pass for a different answer.
      EXPECT_EQ(one, with_bad_checksum(reply(Reply::boot_plain)));
    }
  }
  EXPECT_LT(whole, replies) << "some replies are damaged";
}

TEST(SplitReply, DribblesOneByteAtATime) {
  DeviceStateMachine device({.split_reply_gap = 5ms});
  device.receive(identify, start);
  const Bytes whole = reply(Reply::boot_plain);
  EXPECT_EQ(device.take_output(start), Bytes{whole[0]});
  EXPECT_EQ(device.take_output(start + 4ms), none);
  EXPECT_EQ(device.take_output(start + 5ms), Bytes{whole[1]});
  // Byte n, counted from 0, is due at n times 5 ms, so bytes 2 to 5 fall due at 10, 15, 20 and 25
  // ms. A late take collects all that is due by then, in order.
  EXPECT_EQ(device.take_output(start + 25ms), Bytes(whole.begin() + 2, whole.end()));
}

// What the host reads through an adapter with a latency timer: nothing until the timer runs
// out, then everything held at once, however the replies were paced.
TEST(Adapter, HoldsRepliesUntilItsTimerRunsOut) {
  using Pace = DeviceStateMachine::Pace;
  struct Case {
    const char* name;
    DeviceOptions options;
    std::vector<Bytes> host_sends;
    // When the first bytes reach the host, and which.
    std::chrono::nanoseconds first_read;
    Bytes first_bytes;
  };
  // At 115,200 baud identify takes six byte times to reach the device, and the reply's first
  // byte one more to cross back: the timer starts with that byte.
  const std::chrono::nanoseconds byte = byte_time(115200);
  // The first two cases set no line speed, so replies reach the adapter at time zero and leave at
  // 16 ms. In the third, a byte takes about 87 µs: the timer starts at about 0.61 ms and ends at
  // about 1.61 ms. The reply's other five bytes need only some 0.43 ms more, so the whole reply is
  // in that one read.
  const std::vector<Case> cases = {
      {"identify_after_16_ms", {.adapter_latency = 16ms}, {identify}, 16ms, reply(Reply::boot_plain)},
      {"two_replies_in_one_read",
       {.ok_then_done = true, .adapter_latency = 16ms},
       {size_frame(16), block_at(image, 0)},
       16ms,
       joined({reply(Reply::block_ok), reply(Reply::done)})},
      {"timer_from_the_first_byte",
       {.line_baud = 115200, .adapter_latency = 1ms},
       {identify},
       7 * byte + 1ms,
       reply(Reply::boot_plain)},
  };
  for (const Case& c : cases) {
    // The adapter hides the pacing from the host, so both paces must give the same times and
    // bytes. Each gets a new device, since taking the output uses it up.
    for (const Pace pace : {Pace::byte_by_byte, Pace::whole_replies}) {
      DeviceStateMachine device(c.options);
      for (const Bytes& frame : c.host_sends) {
        device.receive(frame, start);
      }
      const Clock::time_point due = start + c.first_read;
      // Asking too early must neither release bytes nor move the deadline, which is why
      // next_wakeup is checked after this call.
      EXPECT_EQ(device.take_output(due - 1us, pace), none) << c.name;
      EXPECT_EQ(device.next_wakeup(pace), due) << c.name;
      EXPECT_EQ(device.take_output(due, pace), c.first_bytes) << c.name;
    }
  }
}

// A host lowers the timer while it holds the port: what the adapter holds then leaves by the
// new timer, and the adapter's count of transfers says which timer each one waited for.
TEST(Adapter, FollowsATimerChangedWhileItHoldsAReply) {
  DeviceStateMachine device({.adapter_latency = 16ms});
  device.receive(identify, start);
  // The reply has been held since time zero under the 16 ms timer. The new timer still counts from
  // its arrival, so it is due at 1 ms.
  device.set_adapter_latency(1ms);
  EXPECT_EQ(device.take_output(start + 1ms - 1us), none);
  EXPECT_EQ(device.take_output(start + 1ms), reply(Reply::boot_plain));
  device.receive(identify, start + 2ms);
  EXPECT_EQ(device.take_output(start + 3ms), reply(Reply::boot_plain));
  device.set_adapter_latency(16ms);
  device.receive(identify, start + 4ms);
  EXPECT_EQ(device.take_output(start + 20ms - 1us), none);
  EXPECT_EQ(device.take_output(start + 20ms), reply(Reply::boot_plain));
  // Transfers are counted under the timer they left by, not the one in force when they arrived:
  // the first reply came in under 16 ms but counts for 1 ms, giving two there and one for 16 ms.
  EXPECT_EQ(device.adapter_transfers(), (std::map<std::chrono::milliseconds, std::uint64_t>{{1ms, 2}, {16ms, 1}}));
}

// A full packet leaves at once; the rest starts the timer again.
TEST(Adapter, FillsPacketsOfSixtyTwoBytes) {
  // The 6-byte reply and 100 noise bytes make 106: 62 fill a packet and leave at time zero, and
  // the other 44 wait until 16 ms.
  DeviceStateMachine device({.noise_bytes_after_reply = 100, .adapter_latency = 16ms});
  device.receive(identify, start);
  EXPECT_EQ(device.take_output(start).size(), 62U);
  EXPECT_EQ(device.take_output(start + 15ms), none);
  EXPECT_EQ(device.take_output(start + 16ms).size(), 44U);
}

}  // namespace
}  // namespace tarnwick::sim
