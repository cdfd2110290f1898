// Rules of the host engine that no device in the behaviour table shows on
// its own: replies that answer no frame, answers that come too late to
// belong to an identify, the round trip it measures, and frames held while
// the one before may still be on its way.
#include <gtest/gtest.h>

#include <algorithm>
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

// The device answers frames in order, so an identification answers the
// oldest identify still waiting for one, however late: Open's identify
// answered after the file was chosen, even seconds into the run, leaves the
// image loaded. Only an identification that no identify waits for (Open's
// was answered already) is the device restarting, and with the window's
// options the run ends.
TEST(HostRun, AnIdentificationAnswersTheIdentifyStillWaitingOrIsARestart) {
  HostOptions options = unbuffered();
  options.settle.reset();
  options.reply_timeout.reset();
  options.identification_ends_run = true;
  struct Case {
    Clock::duration delay;
    bool open_answered_first;
    bool kept;
  };
  for (const Case c : {Case{100ms, false, true}, Case{2s, false, true}, Case{30s, false, true},
                       Case{100ms, true, false}, Case{5s, true, false}}) {
    Driven host(options);
    host.run.connect(host.now);
    host.write_due();
    host.hear(device_reply(boot_plain));
    host.run.identify(host.now);  // Open's identify ...
    host.write_due();
    if (c.open_answered_first) host.hear(device_reply(boot_plain));
    host.run.load(image_of(40), host.now);  // ... and the image chosen
    host.write_due();
    host.run.program(host.now);
    host.write_due();
    host.events.clear();
    host.pass(c.delay);
    host.hear(device_reply(boot_plain));
    const auto seconds = std::chrono::duration<double>(c.delay).count();
    EXPECT_EQ(host.run.phase() == Phase::sending, c.kept) << seconds << " s, answered first " << c.open_answered_first;
    EXPECT_EQ(host.run.last_end() == RunEnd::restarted, !c.kept) << seconds << " s";
    const bool said_kept = std::any_of(host.events.begin(), host.events.end(), [](const HostEvent& event) {
      return event.kind == HostEvent::Kind::identified && event.image_kept;
    });
    EXPECT_EQ(said_kept, c.kept) << seconds << " s";
  }
}

// A reply to a frame written after an identify means that identify was lost
// on the way: an identification after it is the device restarting, not the
// lost identify's answer.
TEST(HostRun, AReplyToALaterFrameRetiresTheIdentifiesStillWaiting) {
  HostOptions options = unbuffered();
  options.settle.reset();
  options.reply_timeout.reset();
  options.identification_ends_run = true;
  Driven host(options);
  host.run.connect(host.now);
  host.write_due();
  host.hear(device_reply(boot_plain));
  host.run.identify(host.now);  // never reaches the device
  host.write_due();
  host.run.load(image_of(40), host.now);
  host.run.program(host.now);
  host.write_due();
  host.hear(device_reply(block_ok));
  ASSERT_EQ(host.data_frames(), 2u);
  host.pass(3s);
  host.hear(device_reply(boot_plain));
  EXPECT_EQ(host.run.last_end(), RunEnd::restarted);
}

// Without --wait the flasher's device is in its bootloader already: one
// identify at a time, a repeat only once the reply timeout has passed.
TEST(HostRun, RepeatsIdentifyOnlyAfterTheChosenSpacing) {
  HostOptions options = unbuffered();
  options.identify_attempts = 3;
  options.identify_timeout = 12s;
  options.identify_repeat_after = 5s;
  Driven host(options);
  host.run.connect(host.now);
  host.write_due();
  host.pass(4999ms);
  EXPECT_EQ(host.writes.size(), 1u);
  host.pass(1ms);
  EXPECT_EQ(host.writes.size(), 2u);
  host.pass(5s);
  EXPECT_EQ(host.writes.size(), 3u);
  host.pass(2s);
  EXPECT_EQ(host.run.last_end(), RunEnd::no_reply);
  EXPECT_EQ(host.run.last_message(), "no reply to identify (sent 3 times in 12 s)");
}

// --retries ends as the run would have without them when the retries are
// used up, or when the device no longer answers identify; other failures
// (a done too early) are the device's and never retried.
TEST(HostRun, RetriesEndWhenUsedUpOrTheDeviceNoLongerAnswers) {
  HostOptions options = unbuffered();
  options.retries = 1;
  options.reply_timeout = 1s;
  options.identify_timeout = 1s;
  struct Case {
    const char* name;
    bool answers_identify_again;
    RunEnd end;
    const char* message;
  };
  for (const Case c :
       {Case{"used up", true, RunEnd::no_reply, "no reply after block 1 of 3 (offset 0)"},
        Case{"no answer", false, RunEnd::no_reply,
             "no reply after block 1 of 3 (offset 0); then no reply to identify (sent 1 time in 1 s)"}}) {
    Driven host(options);
    host.run.connect(host.now);
    host.write_due();
    host.hear(device_reply(boot_plain));
    host.run.load(image_of(40), host.now);
    host.write_due();
    host.pass(1s);  // the first block's reply never comes
    ASSERT_FALSE(host.run.last_end().has_value()) << c.name;
    EXPECT_EQ(host.run.phase(), Phase::identifying) << c.name;
    EXPECT_TRUE(std::any_of(host.events.begin(), host.events.end(), [](const HostEvent& event) {
      return event.kind == HostEvent::Kind::retrying && event.attempt == 2;
    })) << c.name;
    if (c.answers_identify_again) {
      const std::size_t before = host.writes.size();
      host.hear(device_reply(boot_plain));
      ASSERT_GE(host.writes.size(), before + 2) << "the size frame and the first block again";
      EXPECT_EQ(host.writes[before].size(), size_frame_length);
      host.pass(1s);
    } else {
      host.pass(1s);
    }
    EXPECT_EQ(host.run.last_end(), c.end) << c.name;
    EXPECT_EQ(host.run.last_message(), c.message) << c.name;
    EXPECT_TRUE(host.run.last_partial_image()) << c.name;
    EXPECT_EQ(host.run.attempt(), 2) << c.name;
  }

  Driven early(options);
  early.run.connect(early.now);
  early.write_due();
  early.hear(device_reply(boot_plain));
  early.run.load(image_of(40), early.now);
  early.write_due();
  early.hear(device_reply(done));
  EXPECT_EQ(early.run.last_end(), RunEnd::early_done);
  EXPECT_EQ(early.run.attempt(), 1);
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
// writable stream): finish handed over is not yet a finished image, and a
// port that never says is a lost line, not a run waiting for ever.
TEST(HostRun, FinishOnAPortThatConfirmsLaterCompletesOnlyOnceItHasGone) {
  enum class Then { gone, lost, never };
  for (const Then then : {Then::gone, Then::lost, Then::never}) {
    HostOptions options = unbuffered();
    options.writes_confirmed_later = true;
    options.baud_rate = 9600;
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
    // finish's 6 bytes take 6.25 ms at 9600 baud; the port then has 3 s to confirm them.
    const Clock::time_point confirm_by = host.now + 6250us + options.finish_confirm_timeout;
    EXPECT_EQ(host.run.next_deadline(), confirm_by) << "a driver that sleeps until the next deadline wakes for it";
    host.pass(confirm_by - host.now - 1us);
    EXPECT_EQ(ends(), 0) << "still within its time";
    switch (then) {
      case Then::gone: host.run.output_drained(host.now); break;
      case Then::lost: host.run.line_lost("The device has been lost.", host.now); break;
      case Then::never: host.pass(1us); break;
    }
    host.write_due();
    ASSERT_EQ(ends(), 1);
    const HostEvent& ended = host.events.back();
    EXPECT_EQ(ended.end, then == Then::gone ? RunEnd::complete : RunEnd::line_lost);
    EXPECT_EQ(ended.partial_image, then != Then::gone);
    if (then == Then::never) {
      EXPECT_EQ(ended.message,
                "lost the serial line before finish: the port did not confirm within 3 s that finish went out");
      EXPECT_EQ(host.run.phase(), Phase::closed);
    }
    EXPECT_FALSE(host.run.awaiting_output());
    EXPECT_EQ(host.run.next_deadline(), std::nullopt);
    // A confirmation after the end changes nothing.
    host.run.output_drained(host.now);
    host.pass(10s);
    EXPECT_EQ(ends(), 1);
  }
}

}  // namespace
}  // namespace tarnwick::protocol
