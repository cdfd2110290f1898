// Rules of the host engine that no device in the behaviour table shows on
// its own: replies that answer no frame, answers that come too late to
// belong to an identify, the round trip it measures, and frames held while
// the one before may still be on its way.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/frames.h"
#include "protocol/host_run.h"
#include "tests/support/device_replies.h"

namespace tarnwick::protocol {
namespace {

using namespace std::chrono_literals;
using testing::device_reply;
using testing::joined;

const Clock::time_point start{};

ByteArray image_of(std::size_t size) {
  ByteArray image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}

// The engine with a line that delivers at once, and everything it wrote.
struct Driven {
  explicit Driven(HostOptions options) : run(options) {}

  HostRun run;
  Clock::time_point now = start;
  std::vector<ByteArray> writes;
  std::vector<HostEvent> events;

  void write_due() {
    while (const ByteArray* frame = run.next_write(now)) {
      writes.push_back(*frame);
      run.written(true, now);
    }
    for (HostEvent& event : run.take_events()) events.push_back(std::move(event));
  }
  void hear(const ByteArray& bytes) {
    run.received(bytes, now);
    write_due();
  }
  void pass(Clock::duration span) {
    now += span;
    run.advance(now);
    write_due();
  }
  [[nodiscard]] std::size_t data_frames() const {
    return static_cast<std::size_t>(std::count_if(writes.begin(), writes.end(), [](const ByteArray& frame) {
      return frame[2] == data_kind && frame.size() != size_frame_length;
    }));
  }
};

HostOptions unbuffered(HostOptions options = {}) {
  options.output_buffered = false;
  options.settle = 0ms;
  return options;
}

// A confused device, or an adapter that delivers a reply twice: the copies
// answer no frame. Acted on, each would send another block; a done among
// them would then find blocks queued that never went out.
TEST(HostRun, RepliesThatAnswerNoFrameMoveNothing) {
  Driven host(unbuffered());
  host.run.connect(host.now);
  host.write_due();
  host.hear(device_reply(boot_plain));
  host.run.load(image_of(40), host.now);
  host.write_due();
  ASSERT_EQ(host.data_frames(), 1u);

  const ByteArray ok = device_reply(block_ok);
  host.hear(joined({ok, ok, ok}));
  EXPECT_EQ(host.data_frames(), 2u) << "one block for the one block_ok that answers a frame";
  // The device says done with two of three blocks out, the third queued.
  host.run.received(joined({ok, device_reply(done)}), host.now);
  host.write_due();
  EXPECT_EQ(host.data_frames(), 2u);
  ASSERT_TRUE(host.run.last_end().has_value());
  EXPECT_EQ(*host.run.last_end(), RunEnd::early_done);
  for (const ByteArray& frame : host.writes) EXPECT_NE(frame[3], finish) << "no finish";
}

// An identification long after the last identify answers none of them: the
// device restarted, and with the window's options the run ends.
// The engine counts the blocks it wrote again for a data_request, so that a
// station logs the run's resends without reading the frames a second time;
// the next load starts the count afresh with the rest of the run.
TEST(HostRun, CountsTheBlocksTheDeviceAskedForAgainPerRun) {
  Driven host(unbuffered());
  host.run.connect(host.now);
  host.write_due();
  host.hear(device_reply(boot_plain));
  host.run.load(image_of(40), host.now);
  host.write_due();
  host.hear(device_reply(block_ok));
  ASSERT_EQ(host.data_frames(), 2u);
  host.hear(device_reply(data_request));
  host.hear(device_reply(data_request));
  EXPECT_EQ(host.data_frames(), 4u) << "the second block, twice more";
  EXPECT_EQ(host.run.progress().resends, 2);
  host.hear(device_reply(block_ok));
  host.hear(device_reply(block_ok));
  EXPECT_EQ(host.run.progress().resends, 2) << "blocks that move the run on are no resends";

  host.run.load(image_of(20), host.now);
  EXPECT_EQ(host.run.progress().resends, 0);
  EXPECT_EQ(host.run.progress().confirmed_bytes, 0);
  EXPECT_FALSE(host.run.last_end().has_value());
}

TEST(HostRun, AnIdentificationLongAfterTheLastIdentifyIsARestart) {
  HostOptions options = unbuffered();
  options.settle.reset();
  options.reply_timeout.reset();
  options.identification_ends_run = true;
  for (const Clock::duration delay : {Clock::duration(100ms), Clock::duration(5s)}) {
    Driven host(options);
    host.run.connect(host.now);
    host.write_due();
    host.hear(device_reply(boot_plain));
    host.run.identify(host.now);  // Open's identify ...
    host.write_due();
    host.run.load(image_of(40), host.now);  // ... and the image chosen before its answer
    host.write_due();
    host.run.program(host.now);
    host.write_due();
    host.pass(delay);
    host.hear(device_reply(boot_plain));
    const bool kept = delay < 1s;
    EXPECT_EQ(host.run.phase() == Phase::sending, kept) << "after " << std::chrono::duration<double>(delay).count();
    EXPECT_EQ(host.run.last_end() == RunEnd::restarted, !kept);
  }
}

// The round trip of identify is what a reply costs on this line: a USB
// adapter's latency timer shows in it.
TEST(HostRun, MeasuresTheRoundTripOfTheAnsweredIdentify) {
  Driven host(unbuffered());
  host.run.connect(host.now);
  host.write_due();
  host.pass(17ms);
  host.hear(device_reply(boot_plain));
  ASSERT_TRUE(host.run.identify_round_trip().has_value());
  EXPECT_EQ(*host.run.identify_round_trip(), 17ms);
}

// After several identifies an answer that comes at once (a board reset by
// hand) could as well be a late answer to an earlier one: no round trip is
// claimed rather than a spacing's worth of a slow line.
TEST(HostRun, ClaimsNoRoundTripAfterRepeatedIdentifies) {
  HostOptions options = unbuffered();
  options.identify_attempts = 0;
  Driven host(options);
  host.run.connect(host.now);
  host.write_due();
  for (int spacing = 0; spacing < 3; ++spacing) host.pass(300ms);
  ASSERT_GE(host.writes.size(), 3u);
  host.pass(1ms);
  host.hear(device_reply(boot_plain));
  EXPECT_EQ(host.run.kind(), BootKind::plain);
  EXPECT_FALSE(host.run.identify_round_trip().has_value());
}

// Every write first drops what still waits to go out, so on a line that
// buffers, a frame that follows another without a reply in between waits
// for the first to cross; a pseudo-terminal buffers nothing.
TEST(HostRun, AFrameWaitsForTheOneBeforeToCrossABufferedLine) {
  for (const bool buffered : {true, false}) {
    HostOptions options;
    options.output_buffered = buffered;
    options.settle = 0ms;
    options.baud_rate = 9600;
    Driven host(options);
    host.run.connect(host.now);
    host.write_due();
    host.hear(device_reply(boot_plain));
    host.run.load(image_of(40), host.now);
    host.write_due();
    // The size frame (7 bytes at 9600 baud: 7.3 ms) and a 10 ms margin.
    EXPECT_EQ(host.data_frames(), buffered ? 0u : 1u) << buffered;
    host.pass(17ms);
    EXPECT_EQ(host.data_frames(), buffered ? 0u : 1u) << buffered;
    host.pass(1ms);
    EXPECT_EQ(host.data_frames(), 1u) << buffered;
  }
}

// A port that says only later whether a write reached the line (a browser's
// writable stream): finish handed over is not yet a finished image.
TEST(HostRun, FinishOnAPortThatConfirmsLaterCompletesOnlyOnceItHasGone) {
  for (const bool gone : {true, false}) {
    HostOptions options = unbuffered();
    options.writes_confirmed_later = true;
    Driven host(options);
    host.run.connect(host.now);
    host.write_due();
    host.hear(device_reply(boot_plain));
    host.run.load(image_of(16), host.now);
    host.write_due();
    ASSERT_EQ(host.data_frames(), 1u);
    host.hear(device_reply(done));
    ASSERT_EQ(host.writes.back()[3], finish);
    EXPECT_TRUE(host.run.awaiting_output());
    const auto ends = [&host] {
      return std::count_if(host.events.begin(), host.events.end(),
                           [](const HostEvent& event) { return event.kind == HostEvent::Kind::run_ended; });
    };
    EXPECT_EQ(ends(), 0) << "handed over, not yet gone";
    if (gone) {
      host.run.output_drained(host.now);
    } else {
      host.run.line_lost("The device has been lost.", host.now);
    }
    host.write_due();
    ASSERT_EQ(ends(), 1) << gone;
    const HostEvent& ended = host.events.back();
    EXPECT_EQ(ended.end, gone ? RunEnd::complete : RunEnd::line_lost);
    EXPECT_EQ(ended.partial_image, !gone);
    EXPECT_FALSE(host.run.awaiting_output());
  }
}

}  // namespace
}  // namespace tarnwick::protocol
