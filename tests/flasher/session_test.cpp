// The flashing session over an in-memory line, against the simulated
// device's own state machine. Time is the test's: it passes only while the
// session waits on a quiet line, and then only up to the device's next move.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "flasher/session.h"
#include "protocol/frames.h"
#include "sim/device_state_machine.h"
#include "tests/support/device_replies.h"
#include "tests/support/virtual_line.h"

namespace tarnwick::flasher {
namespace {

using std::chrono::milliseconds;
using testing::device_reply;

bool is_command(const ByteArray& frame, std::uint8_t code) {
  return frame.size() == 6 && frame[2] == protocol::command_kind && frame[3] == code;
}

// The line, the device behind it and the test's clock.
using Bench = testing::VirtualLine;
using ScriptedBackend = testing::VirtualBackend;

ByteArray image_of(std::size_t size) {
  ByteArray image(size);
  // Never 0xEE, the byte that fills memory beyond the image in these tests.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 % 239);
  return image;
}

struct FlashRun {
  Outcome outcome;
  std::vector<ByteArray> frames;
  std::vector<Progress> progress;
};

class FlashSession : public ::testing::Test {
 protected:
  SessionOptions options() const {
    SessionOptions chosen;
    chosen.set_reply_timeout(milliseconds(5000));
    chosen.run.settle = milliseconds(1000);
    return chosen;
  }

  FlashRun flash(std::span<const std::uint8_t> image, SessionOptions chosen) {
    TComPort port(std::make_unique<ScriptedBackend>(bench));
    port.SetPort("fake");
    EXPECT_TRUE(port.Open());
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
      const auto at = std::search(image.begin(), image.end(), block.begin(), block.end());
      found.push_back(static_cast<std::size_t>(at - image.begin()));
    }
    return found;
  }

  Bench bench;
};

// What a caller decides between the two halves (a station's serial number)
// rests on the one identify: the device is asked once, and the image that
// goes out is the one chosen after the answer.
TEST_F(FlashSession, FlashesTheDeviceItIdentifiedWithoutAskingAgain) {
  TComPort port(std::make_unique<ScriptedBackend>(bench));
  port.SetPort("fake");
  ASSERT_TRUE(port.Open());
  SessionOptions chosen = options();
  int identified = 0;
  chosen.on_identified = [&identified](BootKind, std::optional<Clock::duration>) { ++identified; };
  Session session(port, chosen, [this] { return bench.now; });
  const Outcome answer = session.identify();
  ASSERT_TRUE(answer.ok()) << answer.message;
  EXPECT_FALSE(answer.end.has_value()) << "an answered identify ends no run";
  const ByteArray image = image_of(100);
  const Outcome flashed = session.flash_identified(image);
  ASSERT_TRUE(flashed.ok()) << flashed.message;
  EXPECT_EQ(flashed.end, RunEnd::complete);
  EXPECT_EQ(bench.stored(), image);
  EXPECT_EQ(identified, 1);
  const auto& frames = bench.line->writes;
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const ByteArray& frame) { return is_command(frame, protocol::identify); }),
            1);
  EXPECT_THROW((void)session.flash_identified(image), std::logic_error) << "a finished run identified nothing";
}

template <typename Case>
class FlashSessionWith : public FlashSession, public ::testing::WithParamInterface<Case> {};

using FlashSessionSizes = FlashSessionWith<std::size_t>;

TEST_P(FlashSessionSizes, SendsTheImageOneBlockPerConfirmation) {
  const std::size_t size = GetParam();
  const ByteArray image = image_of(size);
  const FlashRun run = flash(image);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
  EXPECT_EQ(bench.stored(), image);

  const std::size_t blocks = (size + 15) / 16;
  ASSERT_EQ(run.frames.size(), blocks + 3);
  EXPECT_TRUE(is_command(run.frames.front(), protocol::identify));
  ByteArray size_frame;
  protocol::build_size_frame(size_frame, static_cast<std::int32_t>(size));
  EXPECT_EQ(run.frames[1], size_frame);
  EXPECT_TRUE(is_command(run.frames.back(), protocol::finish));
  for (std::size_t i = 2; i + 1 < run.frames.size(); ++i) {
    const std::size_t expected = std::min<std::size_t>(16, size - (i - 2) * 16) + 4;
    EXPECT_EQ(run.frames[i].size(), expected) << "frame " << i;
  }
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back().confirmed_bytes, static_cast<std::int32_t>(size));
  EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end(), [](const Progress& a, const Progress& b) {
    return a.confirmed_bytes < b.confirmed_bytes;
  }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FlashSessionSizes, ::testing::Values(1, 15, 16, 17, 1000, 65535));

TEST_F(FlashSession, FirstBlockWaitsForTheDeviceToSettle) {
  const ByteArray image = image_of(40);
  const FlashRun run = flash(image);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
  EXPECT_GE(bench.written_at[2] - bench.written_at[1], *options().run.settle);
}

TEST_F(FlashSession, ADeviceThatAsksForDataEndsTheSettleTime) {
  bench.ready_after_size = true;
  const ByteArray image = image_of(40);
  const FlashRun run = flash(image);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
  EXPECT_LT(bench.written_at[2] - bench.written_at[1], *options().run.settle);
  EXPECT_EQ(bench.stored(), image);
}

TEST_F(FlashSession, WithoutSettleTimeTheSizeFrameStillCrossesTheLineFirst) {
  // Every write drops what still waits to go out: on a port with a queue the
  // first block must not follow the size frame before the size frame can
  // have left and the buffers on the way passed it on. A pseudo-terminal
  // queues nothing and is never purged, so there the block goes at once.
  const milliseconds size_frame_on_line{7 * 10 * 1000 / 300};
  const milliseconds buffer_margin{10};
  for (const bool buffered : {true, false}) {
    bench = Bench{};
    bench.output_buffered = buffered;
    SessionOptions chosen = options();
    chosen.run.settle = milliseconds(0);
    chosen.run.baud_rate = 300;
    const FlashRun run = flash(image_of(40), chosen);
    ASSERT_TRUE(run.outcome.ok()) << buffered << ": " << run.outcome.message;
    const Clock::duration gap = bench.written_at[2] - bench.written_at[1];
    if (buffered) {
      EXPECT_GE(gap, size_frame_on_line + buffer_margin);
    } else {
      EXPECT_LT(gap, size_frame_on_line);
    }
  }
}

TEST_F(FlashSession, AfterARepeatedIdentifyTheSizeFrameWaitsForItToCross) {
  // The answer may be to the first identify while the second is still on the line.
  SessionOptions chosen = options();
  chosen.run.baud_rate = 300;
  chosen.wait_for_device = true;
  // The board enters its bootloader between the first identify and the second, 1850 ms apart at 300 baud.
  bench = Bench({.answer_after = milliseconds(1000)});
  const FlashRun run = flash(image_of(40), chosen);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
  ASSERT_TRUE(is_command(run.frames[1], protocol::identify));
  EXPECT_GE(bench.written_at[2] - bench.written_at[1], milliseconds(6 * 10 * 1000 / 300));
}

struct RequestCase {
  std::size_t size;
  std::set<int> damaged;  // these data frames reach the device damaged, and it asks for them again
  std::vector<std::size_t> offsets;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.size << " bytes, damaged:";
  for (const int frame : c.damaged) *os << ' ' << frame;
}

using FlashSessionRequests = FlashSessionWith<RequestCase>;

TEST_P(FlashSessionRequests, DataRequestGetsTheBlockLastSentAgain) {
  const RequestCase& c = GetParam();
  bench.damaged_data_frames = c.damaged;
  // Memory past the end of the image holds bytes the image never has.
  ByteArray memory = image_of(c.size);
  memory.resize(c.size + 32, 0xEE);
  const auto image = std::span(memory).first(c.size);
  const FlashRun run = flash(image);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
  EXPECT_EQ(offsets(run.frames, memory), c.offsets);
  EXPECT_EQ(bench.stored(), ByteArray(image.begin(), image.end()));
}

INSTANTIATE_TEST_SUITE_P(Requests, FlashSessionRequests,
                         ::testing::Values(RequestCase{64, {2}, {0, 16, 16, 32, 48}},
                                           RequestCase{64, {1, 2}, {0, 0, 0, 16, 32, 48}},
                                           // The last block, shorter than the rest, goes out again exactly as it was.
                                           RequestCase{40, {3}, {0, 16, 32, 32}},
                                           RequestCase{40, {3, 4}, {0, 16, 32, 32, 32}}));

TEST_F(FlashSession, ADeviceThatKeepsAskingForTheSameBlockIsGivenUp) {
  SessionOptions chosen = options();
  chosen.run.requests_per_block = 3;
  for (int frame = 3; frame < 20; ++frame) bench.damaged_data_frames.insert(frame);
  const FlashRun run = flash(image_of(64), chosen);
  EXPECT_EQ(run.outcome.end, RunEnd::endless_requests);
  EXPECT_EQ(run.outcome.message, "the device asked for block 3 of 4 (offset 32) 4 times in a row");
}

TEST_F(FlashSession, RefusedSizeEndsTheRunAtOnce) {
  bench = Bench({.refuse_every_size = true});
  const FlashRun run = flash(image_of(1000));
  EXPECT_EQ(run.outcome.end, RunEnd::size_refused);
  EXPECT_EQ(run.outcome.message, "the device refused the image size (1000 bytes)");
  EXPECT_EQ(run.frames.size(), 2u) << "no data frame after a refusal";
  EXPECT_LT(bench.now - bench.written_at[1], *options().run.settle)
      << "the refusal is not held back by the settle time";
}

TEST_F(FlashSession, RefusalDuringTheTransferNamesTheBlock) {
  bench.on_the_line = [this](const ByteArray& r) {
    return bench.data_frames() == 3 ? device_reply(protocol::size_rejected) : r;
  };
  const FlashRun run = flash(image_of(1000));
  EXPECT_EQ(run.outcome.end, RunEnd::size_refused);
  EXPECT_EQ(run.outcome.message, "the device refused the image size (1000 bytes) after block 3 of 63 (offset 32)");
}

TEST_F(FlashSession, SilenceEndsTheRunAfterTheTimeoutNamingTheBlock) {
  // The device never hears block 37, and the session does not send it again.
  bench = Bench({.drop_nth_data_frame = 37});
  const FlashRun run = flash(image_of(1000));
  EXPECT_EQ(run.outcome.end, RunEnd::no_reply);
  EXPECT_EQ(run.outcome.message, "no reply after block 37 of 63 (offset 576)");
  EXPECT_EQ(bench.now - bench.written_at.back(), *options().run.reply_timeout);
  EXPECT_FALSE(is_command(run.frames.back(), protocol::finish));
}

TEST_F(FlashSession, IdentificationRepliesDoNotAnswerABlock) {
  // A confused device answers with identification replies only.
  bench.on_the_line = [this](const ByteArray& r) {
    return bench.data_frames() >= 2 ? device_reply(protocol::boot_plain) : r;
  };
  const FlashRun run = flash(image_of(100));
  EXPECT_EQ(run.outcome.end, RunEnd::no_reply);
  EXPECT_EQ(run.outcome.message, "no reply after block 2 of 7 (offset 16)");
}

TEST_F(FlashSession, DoneBeforeTheLastBlockIsAFault) {
  bench = Bench({.done_at_nth_block = 2});
  const FlashRun run = flash(image_of(100));
  EXPECT_EQ(run.outcome.end, RunEnd::early_done);
  EXPECT_EQ(run.outcome.message, "the device reported done after block 2 of 7 (offset 16), before the whole image");
  EXPECT_FALSE(is_command(run.frames.back(), protocol::finish)) << "an incomplete image is never finished";
}

TEST_F(FlashSession, LosingTheLineNamesTheBlock) {
  bench = Bench({.hang_up_at_nth_data_frame = 5});
  const FlashRun run = flash(image_of(1000));
  EXPECT_EQ(run.outcome.end, RunEnd::line_lost);
  EXPECT_EQ(run.outcome.message, "lost the serial line after block 5 of 63 (offset 64): hung up");
}

struct NoiseCase {
  const char* name;
  std::function<ByteArray(const ByteArray&)> around_each_reply;
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

using FlashSessionNoise = FlashSessionWith<NoiseCase>;

TEST_P(FlashSessionNoise, NoiseAroundRepliesDoesNotDerailTheRun) {
  bench.on_the_line = GetParam().around_each_reply;
  const ByteArray image = image_of(200);
  const FlashRun run = flash(image);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
  EXPECT_EQ(bench.stored(), image);
  EXPECT_EQ(run.frames.size(), 13u + 3u) << "every block exactly once";
}

INSTANTIATE_TEST_SUITE_P(
    Noise, FlashSessionNoise,
    ::testing::Values(
        NoiseCase{"bytes_after",
                  [](const ByteArray& r) {
                    return testing::joined({r, {0x40, 0x00, 0x13}});
                  }},
        NoiseCase{"bytes_before",
                  [](const ByteArray& r) {
                    return testing::joined({{0x40, 0x09}, r});
                  }},
        NoiseCase{"a_foreign_frame_before",
                  [](const ByteArray& r) {
                    return testing::joined({device_reply(protocol::block_ok, testing::foreign_device_marker), r});
                  }}),
    [](const ::testing::TestParamInfo<NoiseCase>& case_info) { return std::string(case_info.param.name); });

class IdentifySession : public FlashSession {
 protected:
  Outcome identify(SessionOptions chosen) {
    TComPort port(std::make_unique<ScriptedBackend>(bench));
    port.SetPort("fake");
    EXPECT_TRUE(port.Open());
    return Session(port, chosen, [this] { return bench.now; }).identify();
  }
};

template <typename Case>
class IdentifySessionWith : public IdentifySession, public ::testing::WithParamInterface<Case> {};

using IdentifySessionKinds = IdentifySessionWith<BootKind>;

TEST_P(IdentifySessionKinds, TellsTheKind) {
  const BootKind kind = GetParam();
  bench = Bench({.kind = kind == BootKind::encrypted ? sim::BootKind::encrypted : sim::BootKind::plain});
  const Outcome outcome = identify(options());
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(outcome.kind, kind);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IdentifySessionKinds, ::testing::Values(BootKind::plain, BootKind::encrypted),
                         [](const ::testing::TestParamInfo<BootKind>& case_info) {
                           return std::string(case_info.param == BootKind::plain ? "plain" : "encrypted");
                         });

TEST_F(IdentifySession, IsRepeatedUntilTheDeviceAnswers) {
  // With --wait identifies go out 278 ms apart at 19200 baud: the third is the first the board hears.
  bench = Bench({.answer_after = milliseconds(400)});
  SessionOptions chosen = options();
  chosen.wait_for_device = true;
  const Outcome outcome = identify(chosen);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(bench.line->writes.size(), 3u);
  EXPECT_LT(bench.now, Clock::time_point{} + *options().run.reply_timeout);
}

// Without --wait one identify waits the whole reply timeout: a repeat would
// only come after it. With --wait they go about every quarter second.
TEST_F(IdentifySession, GivesUpAfterTheTimeout) {
  for (const bool wait : {false, true}) {
    bench = Bench({.silent = true});
    SessionOptions chosen = options();
    chosen.run.identify_attempts = 4;
    chosen.wait_for_device = wait;
    const Outcome outcome = identify(chosen);
    EXPECT_EQ(outcome.end, RunEnd::no_reply);
    EXPECT_EQ(outcome.message,
              wait ? "no reply to identify (sent 18 times in 5 s)" : "no reply to identify (sent 1 time in 5 s)");
    EXPECT_EQ(bench.line->writes.size(), wait ? 18u : 1u);
    EXPECT_EQ(bench.now, Clock::time_point{} + *chosen.run.reply_timeout);
  }
}

TEST_F(IdentifySession, ForeignFramesAreIgnoredAndMentioned) {
  bench = Bench({.bad_marker = true});
  const Outcome outcome = identify(options());
  EXPECT_EQ(outcome.end, RunEnd::no_reply);
  EXPECT_EQ(outcome.message,
            "no reply to identify (sent 4 times in 5 s); frames without the reply markers came and were ignored");
}

// A board reset by hand some seconds after the run began.
struct WaitCase {
  const char* name;
  bool wait;
  // The board hears identifies from this long after the first one; 278 ms
  // apart at 19200 baud, 3200 ms lets the thirteenth be the first it answers.
  milliseconds reset_after;
  std::optional<RunEnd> end;  // nothing: the device answered
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

using IdentifySessionWaiting = IdentifySessionWith<WaitCase>;

TEST_P(IdentifySessionWaiting, KeepsAskingUntilTheDeviceAnswersOrTheTimeoutEnds) {
  const WaitCase& c = GetParam();
  bench = Bench({.answer_after = c.reset_after});
  SessionOptions chosen = options();
  chosen.wait_for_device = c.wait;
  int waiting_said = 0;
  chosen.on_waiting = [&waiting_said] { ++waiting_said; };
  const Outcome outcome = identify(chosen);
  EXPECT_EQ(outcome.end, c.end) << outcome.message;
  // Without --wait the one identify has the whole timeout: nothing to say while it waits.
  EXPECT_EQ(waiting_said, c.wait ? 1 : 0);
  if (!c.wait) {
    EXPECT_EQ(bench.line->writes.size(), 1u);
  }
  if (c.wait && !c.end) {
    EXPECT_EQ(bench.line->writes.size(), 13u);
  }
  // About every quarter second while it lasts, never faster.
  for (std::size_t i = 1; i < bench.written_at.size(); ++i) {
    EXPECT_GE(bench.written_at[i] - bench.written_at[i - 1], milliseconds(250));
    EXPECT_LE(bench.written_at[i] - bench.written_at[i - 1], milliseconds(300));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waiting, IdentifySessionWaiting,
    ::testing::Values(WaitCase{"not_waiting_gives_up", false, milliseconds(3200), RunEnd::no_reply},
                      WaitCase{"waiting_meets_the_reset_board", true, milliseconds(3200), std::nullopt},
                      WaitCase{"waiting_ends_with_the_timeout", true, std::chrono::hours(1), RunEnd::no_reply}),
    [](const ::testing::TestParamInfo<WaitCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(IdentifySession, ABootloaderOfTheOtherKindIsRefused) {
  bench = Bench({.kind = sim::BootKind::encrypted});
  SessionOptions chosen = options();
  chosen.run.expected_kind = BootKind::plain;
  const Outcome outcome = identify(chosen);
  EXPECT_EQ(outcome.end, RunEnd::wrong_kind);
  EXPECT_EQ(outcome.message, "the bootloader is encrypted, not plain as expected; nothing was written");
}

TEST_F(IdentifySession, BytesThatAreNoReplyAreCountedWithAHintAtTheRate) {
  // What a reply looks like when the two ends run at different rates.
  bench.on_the_line = [](const ByteArray&) { return ByteArray{0x80, 0x00, 0xF8}; };
  const Outcome outcome = identify(options());
  EXPECT_EQ(outcome.end, RunEnd::no_reply);
  EXPECT_EQ(outcome.message,
            "no reply to identify (sent 1 time in 5 s); 3 bytes came that were not a reply: check that the rate "
            "matches the device");
}

// However late identify's answer, no second identify goes out while the
// first may still be answered, and the size frame follows the answer.
using FlashSessionLatency = FlashSessionWith<milliseconds>;

TEST_P(FlashSessionLatency, OneIdentifyAtATimeHoweverLateTheAnswer) {
  const milliseconds delay = GetParam();
  bench.latency = delay;
  const ByteArray image = image_of(100);
  const FlashRun run = flash(image);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
  EXPECT_EQ(bench.stored(), image);
  EXPECT_TRUE(bench.later.empty()) << "replies still on their way after the run";
  const auto identifies = static_cast<int>(std::count_if(
      run.frames.begin(), run.frames.end(), [](const ByteArray& f) { return is_command(f, protocol::identify); }));
  EXPECT_EQ(identifies, 1);
  // The identify's reply reached the host before the size frame went out.
  const auto size_index = static_cast<std::size_t>(identifies);
  EXPECT_GE(bench.written_at[size_index], bench.written_at[size_index - 1] + delay);
}

INSTANTIATE_TEST_SUITE_P(Latency, FlashSessionLatency,
                         ::testing::Values(milliseconds(600), milliseconds(1600), milliseconds(2600)),
                         [](const ::testing::TestParamInfo<milliseconds>& case_info) {
                           return std::to_string(case_info.param.count()) + "ms";
                         });

// A device that takes 2 s over each identify, answering every one it was
// sent before it reads the size: flooded with identifies, it would still be
// answering them when the first block's reply is due.
TEST_F(FlashSession, ASlowDeviceGetsOneIdentifyAndTheWholeImage) {
  for (const milliseconds settle : {milliseconds(0), milliseconds(1000)}) {
    bench = Bench({.identify_delay = milliseconds(2000)});
    SessionOptions chosen = options();
    chosen.run.settle = settle;
    const ByteArray image = image_of(100);
    const FlashRun run = flash(image, chosen);
    ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
    EXPECT_EQ(bench.stored(), image);
    EXPECT_EQ(std::count_if(run.frames.begin(), run.frames.end(),
                            [](const ByteArray& f) { return is_command(f, protocol::identify); }),
              1);
  }
}

// --retries: a reply that does not come in time (the data frame or its
// reply lost, a reply damaged, a device that answers too late) sends the
// whole image again from identify and the size, and the device ends with
// exactly the image, in the attempt the outcome names. A reply that comes
// late from the attempt before is in before identify's answer, since the
// device answers in order, and moves nothing.
struct RetryCase {
  const char* name;
  sim::DeviceOptions device;
  int retries;
  std::optional<RunEnd> end;  // nothing: the whole image went in
  int attempts;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

using FlashSessionRetries = FlashSessionWith<RetryCase>;

TEST_P(FlashSessionRetries, SendsTheWholeImageAgainAfterASilence) {
  const RetryCase& c = GetParam();
  bench = Bench(c.device);
  SessionOptions chosen = options();
  chosen.run.retries = c.retries;
  std::vector<std::pair<int, std::string>> retried;
  chosen.on_retry = [&retried](int attempt, const std::string& why) { retried.emplace_back(attempt, why); };
  const ByteArray image = image_of(200);
  const FlashRun run = flash(image, chosen);
  EXPECT_EQ(run.outcome.end, c.end.value_or(RunEnd::complete)) << run.outcome.message;
  EXPECT_EQ(run.outcome.attempts, c.attempts);
  ASSERT_EQ(retried.size(), static_cast<std::size_t>(c.attempts - 1));
  for (std::size_t i = 0; i < retried.size(); ++i) {
    EXPECT_EQ(retried[i].first, static_cast<int>(i) + 2);
    EXPECT_EQ(retried[i].second.rfind("no reply after block ", 0), 0u) << retried[i].second;
  }
  if (!c.end) {
    EXPECT_EQ(bench.stored(), image);
  } else {
    EXPECT_TRUE(run.outcome.partial_image);
  }
  // Every attempt after the first begins with identify and the size frame.
  const auto identifies = std::count_if(run.frames.begin(), run.frames.end(),
                                        [](const ByteArray& f) { return is_command(f, protocol::identify); });
  EXPECT_EQ(identifies, c.attempts);
}

INSTANTIATE_TEST_SUITE_P(
    Retries, FlashSessionRetries,
    ::testing::Values(RetryCase{"data_frame_lost_no_retries", {.drop_nth_data_frame = 3}, 0, RunEnd::no_reply, 1},
                      RetryCase{"data_frame_lost", {.drop_nth_data_frame = 3}, 1, std::nullopt, 2},
                      RetryCase{"block_ok_damaged", {.corrupt_nth_reply = 5}, 2, std::nullopt, 2},
                      RetryCase{"answer_later_than_the_timeout",
                                {.pause_at_nth_data_frame = 4, .pause = milliseconds(7000)},
                                1,
                                std::nullopt,
                                2}),
    [](const ::testing::TestParamInfo<RetryCase>& case_info) { return std::string(case_info.param.name); });

// What the flasher tells of a slow adapter before the first block rests on
// this: the hook hears the round trip as the outcome reports it.
TEST_F(FlashSession, TheDeviceIdentifiedHookHearsTheRoundTrip) {
  for (const milliseconds adapter : {milliseconds(0), milliseconds(16)}) {
    bench = Bench({.adapter_latency = adapter});
    std::optional<Clock::duration> heard;
    int calls = 0;
    SessionOptions chosen = options();
    chosen.on_identified = [&](BootKind, std::optional<Clock::duration> round_trip) {
      heard = round_trip;
      ++calls;
      EXPECT_TRUE(std::none_of(bench.line->writes.begin(), bench.line->writes.end(), [](const ByteArray& frame) {
        return frame[2] == protocol::data_kind;
      })) << "before the size and the blocks";
    };
    const FlashRun run = flash(image_of(40), chosen);
    ASSERT_TRUE(run.outcome.ok()) << run.outcome.message;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(heard, std::optional<Clock::duration>(adapter)) << adapter.count() << " ms adapter";
    EXPECT_EQ(run.outcome.round_trip, heard);
  }
}

TEST_F(FlashSession, AnInterruptionSaysWhichBlockTheDeviceStoppedAt) {
  const ByteArray image = image_of(1000);
  SessionOptions chosen = options();
  chosen.interrupted = [this] { return bench.data_frames() >= 5; };
  const FlashRun run = flash(image, chosen);
  EXPECT_EQ(run.outcome.end, RunEnd::interrupted);
  EXPECT_EQ(run.outcome.message, "interrupted at block 5 of 63: the device holds a partial image; program again");
  EXPECT_FALSE(is_command(run.frames.back(), protocol::finish));
}

}  // namespace
}  // namespace tarnwick::flasher
