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
using testing::with_bad_checksum;
using Bytes = std::vector<std::uint8_t>;

const Clock::time_point start{};
// Forty bytes split into blocks of 16, 16 and 8, so a full transfer includes a short last block.
const Bytes image = pattern_image(40);
const Bytes identify = command_frame(Command::identify);
const Bytes finish = command_frame(Command::finish);
// Expected where the device must stay silent; comparing with it fails on any stray byte.
const Bytes none{};

// One exchange: the bytes handed over in a single receive call, and exactly what the device must
// have to say right after it.
struct Step {
  Bytes host_sends;
  Bytes device_answers;
};

// Sends each step 1 ms after the previous one, far inside the inter-byte gap, and takes what
// the device has to say at once. Returns the time of the last step.
Clock::time_point play(DeviceStateMachine& device, const std::vector<Step>& steps, Clock::time_point now = start) {
  // Bytes and question carry the same time, which works because the cases played here set no line
  // speed or write time that would hold a reply back. A mismatch does not stop the run, so later
  // steps can fail as a consequence of the first.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now += 1ms;
    device.receive(steps[i].host_sends, now);
    EXPECT_EQ(device.take_output(now), steps[i].device_answers) << "step " << i;
  }
  // A caller that goes on with the same device passes this to its next play, so that time does not
  // jump back to the start.
  return now;
}

// The stored field is compared with the bytes the device holds for the transfer under way, not
// with finished images, so it is empty again after a successful finish.
struct ProtocolCase {
  const char* name;
  DeviceOptions options;
  std::vector<Step> steps;
  DeviceState final_state;
  Bytes stored;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

class DeviceAnswers : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(DeviceAnswers, AsTheHostExpects) {
  const ProtocolCase& c = GetParam();
  DeviceStateMachine device(c.options);
  play(device, c.steps);
  // Silence alone does not tell an accepted size from an ignored frame, since neither is answered.
  // The state does: receiving for the one, waiting_for_size for the other.
  EXPECT_EQ(device.state(), c.final_state);
  EXPECT_EQ(device.image(), c.stored);
}

// A 7-byte 0xD4 frame carrying 05 00 00: a size of 5, or a block of three bytes.
const Bytes ambiguous = size_frame(5);

// Rows worth tracing: after size 10 a 16-byte block is refused whole, so nothing is stored. With a
// limit of 1000, size 1001 is rejected and the device still takes 1000 next. A damaged block
// leaves no bytes behind, so sending it again stores 16, not 32. An identify in mid transfer drops
// the size, which is why the block at 16 then gets no answer, and after a new size the image
// starts from offset 0 again.
INSTANTIATE_TEST_SUITE_P(
    Protocol, DeviceAnswers,
    ::testing::Values(
        ProtocolCase{"identify_plain", {}, {{identify, reply(Reply::boot_plain)}}, DeviceState::waiting_for_size, {}},
        ProtocolCase{"identify_encrypted",
                     {.kind = BootKind::encrypted},
                     {{identify, reply(Reply::boot_encrypted)}},
                     DeviceState::waiting_for_size,
                     {}},
        ProtocolCase{
            "size_0_rejected", {}, {{size_frame(0), reply(Reply::size_rejected)}}, DeviceState::waiting_for_size, {}},
        ProtocolCase{"size_1_accepted_silently", {}, {{size_frame(1), none}}, DeviceState::receiving, {}},
        ProtocolCase{"size_65535_accepted", {}, {{size_frame(65535), none}}, DeviceState::receiving, {}},
        ProtocolCase{"size_65536_rejected",
                     {},
                     {{size_frame(65536), reply(Reply::size_rejected)}},
                     DeviceState::waiting_for_size,
                     {}},
        ProtocolCase{"max_size_is_the_limit",
                     {.max_size = 1000},
                     {{size_frame(1001), reply(Reply::size_rejected)}, {size_frame(1000), none}},
                     DeviceState::receiving,
                     {}},
        ProtocolCase{"blocks_then_done",
                     {},
                     {{size_frame(40), none},
                      {block_at(image, 0), reply(Reply::block_ok)},
                      {block_at(image, 16), reply(Reply::block_ok)},
                      {block_at(image, 32), reply(Reply::done)}},
                     DeviceState::complete,
                     image},
        ProtocolCase{"damaged_block_is_requested_again",
                     {},
                     {{size_frame(40), none},
                      {with_bad_checksum(block_at(image, 0)), reply(Reply::data_request)},
                      {block_at(image, 0), reply(Reply::block_ok)}},
                     DeviceState::receiving,
                     Bytes(image.begin(), image.begin() + 16)},
        ProtocolCase{"block_past_the_size_is_refused",
                     {},
                     {{size_frame(10), none}, {block_at(image, 0), reply(Reply::data_request)}},
                     DeviceState::receiving,
                     {}},
        ProtocolCase{"block_after_done_is_refused",
                     {},
                     {{size_frame(1), none},
                      {data_frame(Bytes{0x5A}), reply(Reply::done)},
                      {data_frame(Bytes{0x5B}), reply(Reply::data_request)}},
                     DeviceState::complete,
                     {0x5A}},
        ProtocolCase{"seven_byte_frame_is_a_size_while_waiting", {}, {{ambiguous, none}}, DeviceState::receiving, {}},
        ProtocolCase{"seven_byte_frame_is_a_block_while_receiving",
                     {},
                     {{size_frame(3), none}, {ambiguous, reply(Reply::done)}},
                     DeviceState::complete,
                     {0x05, 0x00, 0x00}},
        ProtocolCase{"finish_after_done_waits_for_a_size",
                     {},
                     {{size_frame(1), none}, {data_frame(Bytes{0x5A}), reply(Reply::done)}, {finish, none}},
                     DeviceState::waiting_for_size,
                     {}},
        ProtocolCase{"finish_before_done_is_ignored",
                     {},
                     {{size_frame(40), none}, {block_at(image, 0), reply(Reply::block_ok)}, {finish, none}},
                     DeviceState::receiving,
                     Bytes(image.begin(), image.begin() + 16)},
        ProtocolCase{"identify_mid_transfer_starts_over",
                     {},
                     {{size_frame(40), none},
                      {block_at(image, 0), reply(Reply::block_ok)},
                      {identify, reply(Reply::boot_plain)},
                      {block_at(image, 16), none},
                      {size_frame(40), none},
                      {block_at(image, 0), reply(Reply::block_ok)}},
                     DeviceState::receiving,
                     Bytes(image.begin(), image.begin() + 16)},
        ProtocolCase{
            "data_without_a_size_is_ignored", {}, {{block_at(image, 0), none}}, DeviceState::waiting_for_size, {}},
        ProtocolCase{"unknown_command_is_ignored",
                     {},
                     {{Bytes{0x06, 0xAA, 0x6E, 0x33, 0x00, 0xDC}, none}},
                     DeviceState::waiting_for_size,
                     {}}),
    [](const ::testing::TestParamInfo<ProtocolCase>& case_info) { return std::string(case_info.param.name); });

// Follows one image past done to finish. The first play ends 5 ms after the start, and finish
// arrives 1 ms later.
TEST(DeviceStateMachine, FinishHandsOverTheWholeImage) {
  DeviceStateMachine device;
  const Clock::time_point done_at = play(device, {{identify, reply(Reply::boot_plain)},
                                                  {size_frame(40), none},
                                                  {block_at(image, 0), reply(Reply::block_ok)},
                                                  {block_at(image, 16), reply(Reply::block_ok)},
                                                  {block_at(image, 32), reply(Reply::done)}});
  // Done was answered, but the image is handed over on finish and not before.
  EXPECT_TRUE(device.take_completed_images().empty()) << "the image is only complete at finish";

  play(device, {{finish, none}}, done_at);
  EXPECT_EQ(device.take_completed_images(), std::vector<Bytes>{image});
  // Still readable after take_completed_images has handed the image out.
  EXPECT_EQ(device.last_completed_image(), image);
  // Identify, the size, three blocks and finish make six.
  EXPECT_EQ(device.host_frames().size(), 6U);
  EXPECT_EQ(device.host_frames().back(), finish);
}

// Bytes that form no host frame must cost nothing but themselves.
struct ResyncCase {
  const char* name;
  Bytes host_sends;
  Bytes device_answers;
};

void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.name; }

class Resynchronisation : public ::testing::TestWithParam<ResyncCase> {};

TEST_P(Resynchronisation, SkipsWhatIsNoFrame) {
  DeviceStateMachine device;
  // The answer is asked for at the very time the bytes came in: skipping garbage must not depend
  // on the gap running out.
  device.receive(GetParam().host_sends, start);
  EXPECT_EQ(device.take_output(start), GetParam().device_answers);
}

// The first row's noise ends in 0x06, the byte identify itself begins with, so a frame seems to
// start one byte early. In the cut-short row the four stray bytes claim a frame of six. Dropping
// six bytes there would take the first two of the real identify, so the search has to resume
// inside the failed frame. A command with a bad checksum gets no answer, unlike a damaged block,
// which is requested again.
INSTANTIATE_TEST_SUITE_P(
    Garbage, Resynchronisation,
    ::testing::Values(
        ResyncCase{"noise_before_a_frame", joined({{0x00, 0xFF, 0x13, 0xAA, 0x55, 0x06}, identify}),
                   reply(Reply::boot_plain)},
        // A well-formed frame with the device's marker is the device's own echo, not a command.
        ResyncCase{"wrong_marker", joined({{0x06, 0x55, 0x6E, 0xD2, 0x00, 0x26}, identify}), reply(Reply::boot_plain)},
        ResyncCase{"unknown_kind", joined({{0x06, 0xAA, 0x11, 0xD2, 0x00, 0x1E}, identify}), reply(Reply::boot_plain)},
        ResyncCase{"command_with_bad_checksum", with_bad_checksum(identify), none},
        ResyncCase{"frame_cut_short_then_a_whole_one",
                   joined({Bytes(identify.begin(), identify.begin() + 4), identify}), reply(Reply::boot_plain)},
        ResyncCase{"two_frames_in_one_read", joined({identify, identify}),
                   joined({reply(Reply::boot_plain), reply(Reply::boot_plain)})}),
    [](const ::testing::TestParamInfo<ResyncCase>& case_info) { return std::string(case_info.param.name); });

// A partial frame that stops arriving must not swallow the host's next frame for good.
struct StallCase {
  const char* name;
  // Counted from when the partial frame was read, 10 ms after the start.
  std::chrono::milliseconds identify_after;
  // When the answer to identify is due, counted from when identify was read.
  std::chrono::milliseconds answered_after;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledFrame : public ::testing::TestWithParam<StallCase> {};

// Traced for the row inside the gap: five bytes of a block arrive at 10 ms and identify at 60 ms,
// giving 11 of the 20 bytes claimed. Nothing more comes, so the partial frame stalls at 160 ms:
// silence is expected at 159 ms and the answer at 161 ms. In the other row identify comes at 160
// ms, 150 ms after the partial frame, and is answered without a further wait.
TEST_P(StalledFrame, IsGivenUpAfterTheGap) {
  const StallCase& c = GetParam();
  DeviceStateMachine device;
  // A size has to be accepted first, so that the device is receiving and a block is what it
  // expects.
  play(device, {{size_frame(40), none}});
  // The start of a block that claims 20 bytes; the identify behind it would be read as its
  // tail while the partial frame is still alive.
  const Bytes first_block = block_at(image, 0);
  device.receive(Bytes(first_block.begin(), first_block.begin() + 5), start + 10ms);

  const Clock::time_point identify_read = start + 10ms + c.identify_after;
  device.receive(identify, identify_read);
  const Clock::time_point answer_due = identify_read + c.answered_after;
  // Skipped when the answer is due at once, since the moment before would lie ahead of the
  // identify itself.
  if (c.answered_after > 0ms) {
    EXPECT_EQ(device.take_output(answer_due - 1ms), none);
    // No further byte will arrive to prompt the device. Without a wake-up, a caller that sleeps
    // until the next one would never collect the answer.
    ASSERT_TRUE(device.next_wakeup().has_value());
  }
  // Asked 1 ms late, so the test does not depend on whether the gap ends on or just after its last
  // millisecond.
  EXPECT_EQ(device.take_output(answer_due + 1ms), reply(Reply::boot_plain));
  // The identify was carried out as a command and ended the transfer of 40 bytes, not merely
  // answered.
  EXPECT_EQ(device.state(), DeviceState::waiting_for_size);
}

INSTANTIATE_TEST_SUITE_P(Gap, StalledFrame,
                         ::testing::Values(
                             // Read after the gap: the stale bytes are gone before identify arrives.
                             StallCase{"identify_after_the_gap", 150ms, 0ms},
                             // Read inside the gap: held with the partial frame until that stalls 100 ms
                             // later, then found behind the bytes that are given up.
                             StallCase{"identify_inside_the_gap", 50ms, 100ms}),
                         [](const ::testing::TestParamInfo<StallCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

// As our bootloader on a chip: a block cut short (a byte lost on the line) is asked for
// again once the gap has passed, and the block sent again is stored once. Without the
// option the device says nothing and the host waits for its reply timeout.
TEST(StalledBlock, IsAskedForAgainAfterTheGapWhenTheDeviceSaysSo) {
  for (const bool asks : {false, true}) {
    DeviceStateMachine device({.request_after_stalled_block = asks});
    play(device, {{size_frame(32), none}});
    const Bytes block = block_at(image, 0);
    device.receive(Bytes(block.begin(), block.end() - 1), start + 10ms);
    EXPECT_EQ(device.take_output(start + 10ms + 100ms), none) << asks;
    EXPECT_EQ(device.take_output(start + 10ms + 101ms), asks ? reply(Reply::data_request) : none) << asks;
    device.receive(block, start + 200ms);
    EXPECT_EQ(device.take_output(start + 200ms), reply(Reply::block_ok)) << asks;
    EXPECT_EQ(device.image(), Bytes(image.begin(), image.begin() + 16)) << asks;
  }
}

}  // namespace
}  // namespace tarnwick::sim
