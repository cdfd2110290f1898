// flash --trace and tarnwick-sim --replay as a user at a desk runs them: a
// run against the simulated device with a fault is recorded, the recording
// is played back by the real tarnwick-sim, and the same flash against the
// replay ends the same way.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sim_device.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Both names are macros that the build has to define as string literals. The tests start these
// programs as separate processes, so exit statuses, stderr and signals are those of real runs.
const std::string cli = TARNWICK_CLI_EXECUTABLE;
const std::string sim_program = TARNWICK_SIM_EXECUTABLE;

// Takes one JSON value per line; a blank or cut-off line makes the parse throw, which fails the
// test. A file that cannot be opened gives an empty vector, on which front() and back() must not
// be called.
std::vector<Json> trace_lines(const fs::path& trace) {
  std::vector<Json> lines;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// The hex of every line going `direction`, joined.
std::string bytes_going(const std::vector<Json>& lines, const std::string& direction) {
  std::string hex;
  for (const Json& line : lines) {
    // The default makes a line without a direction read as an empty string, so it is skipped.
    if (line.value("direction", "") == direction) hex += line["hex"].get<std::string>();
  }
  return hex;
}

class TraceAndReplay : public ::testing::Test {
 protected:
  // Byte i is (7i + 3) mod 256: 3, 10, 17 and so on, with 255 at i = 36 and then 6. Since 7 is
  // odd, no value repeats within 256 bytes, so lost or swapped blocks of a 200-byte image change
  // the data. Each call rewrites the same image.bin, and the stream closes on return, before a
  // process reads it.
  fs::path image(std::size_t size) const {
    const fs::path path = scratch_.path() / "image.bin";
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7 + 3) & 0xFF));
    return path;
  }
  // The 0.5 s timeout has to stay above the 300 ms pause in the timing test, or that run would end
  // without a reply. The first test expects these values in the trace as 500 and 20 milliseconds.
  ProcessResult flash(const std::string& port, const fs::path& trace, const fs::path& image_file) const {
    return run_process(cli, {"flash", "--port", port, "--timeout", "0.5", "--settle", "20", "--quiet", "--trace",
                             trace.string(), image_file.string()});
  }
  TempDir scratch_;
};

TEST_F(TraceAndReplay, TheTraceHoldsTheOptionsEveryByteBothWaysAndTheOutcome) {
  sim::PtyDevice device;
  const fs::path trace = scratch_.path() / "run.jsonl";
  const ProcessResult result = flash(device.path(), trace, image(40));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::vector<Json> lines = trace_lines(trace);
  ASSERT_GE(lines.size(), 3u);
  const Json& options = lines.front();
  EXPECT_EQ(options["event"], "options");
  EXPECT_EQ(options["port"], device.path());
  EXPECT_EQ(options["baud"], 19200);
  EXPECT_EQ(options["timeout_ms"], 500);
  EXPECT_EQ(options["settle_ms"], 20);
  EXPECT_EQ(options["bytes"], 40);
  EXPECT_EQ(options["image"], (scratch_.path() / "image.bin").string());
  const Json& outcome = lines.back();
  EXPECT_EQ(outcome["event"], "outcome");
  EXPECT_EQ(outcome["status"], "ok");
  EXPECT_EQ(outcome["exit_status"], 0);
  EXPECT_EQ(outcome["bootloader"], "plain");
  // Starting at -1 lets the first line carry time 0. Equal times pass; only a step backwards
  // fails.
  std::int64_t last = -1;
  for (const Json& line : lines) {
    EXPECT_GE(line["time_us"].get<std::int64_t>(), last) << line;
    last = line["time_us"].get<std::int64_t>();
  }
  // What the device heard is what the trace says went out, finish included
  // (the flasher may exit before the device has read it).
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(5)));
  std::string heard;
  char pair[3];
  for (const std::uint8_t byte : device.host_bytes()) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    heard += pair;
  }
  EXPECT_EQ(bytes_going(lines, "sent"), heard);
  // identify, size, three blocks (16 + 16 + 8), finish.
  EXPECT_EQ(bytes_going(lines, "sent").size() / 2, 6u + 7u + 20u + 20u + 12u + 6u);
  // Two hex digits stand for one byte, hence the halving.
  EXPECT_EQ(bytes_going(lines, "received").size() / 2, 4u * 6u);
}

TEST_F(TraceAndReplay, ATraceThatCannotBeWrittenStopsTheRunBeforeAnythingIsSent) {
  sim::PtyDevice device;
  // The parent folder does not exist, so opening the trace fails with the system reason expected
  // at the end of the message.
  const fs::path trace = scratch_.path() / "missing-folder" / "run.jsonl";
  const ProcessResult result = flash(device.path(), trace, image(40));
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, "tarnwick-cli: cannot write the trace " + trace.string() + ": No such file or directory\n");
  EXPECT_TRUE(device.host_bytes().empty());
  // Calls run_process directly because flash() passes a single port.
  const ProcessResult two_ports = run_process(
      cli, {"flash", "-p", device.path(), "-p", device.path(), "--trace", trace.string(), image(40).string()});
  EXPECT_EQ(two_ports.exit_status, 2);
  EXPECT_NE(two_ports.err.find("--trace records the run of one port"), std::string::npos) << two_ports.err;
}

// When the reply that came after `frames` host frames arrived, counted from
// the frame's start.
std::int64_t reply_delay_us(const std::vector<Json>& lines, int frames) {
  std::int64_t sent_at = -1;
  for (const Json& line : lines) {
    const std::string direction = line.value("direction", "");
    // Only sent lines lower the count, and it passes zero once, so sent_at is set once. With
    // frames = 6 the sixth sent line sets it; replies before that are skipped because sent_at is
    // still -1.
    if (direction == "sent" && --frames == 0) sent_at = line["time_us"].get<std::int64_t>();
    if (direction == "received" && sent_at >= 0) return line["time_us"].get<std::int64_t>() - sent_at;
  }
  // No such reply: -1 also fails the callers' lower bound of 300,000.
  return -1;
}

TEST_F(TraceAndReplay, TheReplayKeepsTheDevicesTiming) {
  const fs::path image_file = image(200);
  const fs::path recorded = scratch_.path() / "recorded.jsonl";
  {
    // The fourth block's reply comes 300 ms late: within the host's timeout.
    sim::PtyDevice device({.pause_at_nth_data_frame = 4, .pause = std::chrono::milliseconds(300)});
    ASSERT_EQ(flash(device.path(), recorded, image_file).exit_status, 0);
  }
  // identify, size, then blocks: the fourth block is the sixth frame.
  ASSERT_GE(reply_delay_us(trace_lines(recorded), 6), 300'000);
  // The device above has gone out of scope by now, so the second flash can only be answered by the
  // replay.
  ChildProcess replay({sim_program, "--replay", recorded.string()});
  const std::optional<std::string> port = replay.read_line(5s);
  ASSERT_TRUE(port) << "tarnwick-sim --replay printed no terminal";
  const fs::path replayed = scratch_.path() / "replayed.jsonl";
  ASSERT_EQ(flash(*port, replayed, image_file).exit_status, 0);
  // Only a lower bound is checked, since a busy machine can lengthen the delay.
  EXPECT_GE(reply_delay_us(trace_lines(replayed), 6), 300'000);
}

// One fault and the ending it must produce, as exit status and as the trace's status. The name
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct FaultCase {
  const char* name;
  sim::DeviceOptions device;
  int exit_status;
  const char* status;
};

// Adds the parameter through WithParamInterface because TraceAndReplay is already a Test;
// TestWithParam would bring in a second Test base.
class ReplayedFault : public TraceAndReplay, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ReplayedFault, EndsAsTheRecordedRunDid) {
  const FaultCase& c = GetParam();
  // 200 bytes make 13 blocks, twelve of 16 and one of 8, so the faults set for blocks 3, 5 and 6
  // are all reached.
  const fs::path image_file = image(200);
  const fs::path recorded = scratch_.path() / "recorded.jsonl";
  ProcessResult first;
  {
    sim::PtyDevice device(c.device);
    first = flash(device.path(), recorded, image_file);
  }
  // The recording is checked first: two runs that agreed on the wrong ending would otherwise pass
  // the comparisons below.
  ASSERT_EQ(first.exit_status, c.exit_status) << first.err;
  const std::vector<Json> recorded_lines = trace_lines(recorded);
  ASSERT_EQ(recorded_lines.back()["status"], c.status) << recorded_lines.back();

  ChildProcess replay({sim_program, "--replay", recorded.string()});
  const std::optional<std::string> port = replay.read_line(5s);
  ASSERT_TRUE(port) << "tarnwick-sim --replay printed no terminal";
  const fs::path replayed = scratch_.path() / "replayed.jsonl";
  const ProcessResult second = flash(*port, replayed, image_file);
  EXPECT_EQ(second.exit_status, first.exit_status) << second.err;
  // The whole stderr must match although the second run uses the replay's own terminal.
  EXPECT_EQ(second.err, first.err);
  const std::vector<Json> replayed_lines = trace_lines(replayed);
  EXPECT_EQ(replayed_lines.back()["status"], recorded_lines.back()["status"]);
  EXPECT_EQ(replayed_lines.back()["message"], recorded_lines.back()["message"]);
  EXPECT_EQ(bytes_going(replayed_lines, "sent"), bytes_going(recorded_lines, "sent"));
  EXPECT_EQ(bytes_going(replayed_lines, "received"), bytes_going(recorded_lines, "received"));

  replay.send_signal(SIGTERM);
  // Exit status 0 means the replay handles SIGTERM and leaves normally; the signal's default
  // action would kill it.
  ASSERT_EQ(replay.wait_for_exit(5s), 0);
  // Reads the remaining output before err() is searched; otherwise the missing "the host" could
  // just mean text not yet read.
  ASSERT_TRUE(replay.read_to_end(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(replay.err().find("the host"), std::string::npos) << "the host left the recording: " << replay.err();
  EXPECT_NE(replay.err().find("the recorded run ended: " + std::string(c.status)), std::string::npos) << replay.err();
}

// "whole" sets no fault and is the control case. Options not named in a case keep their defaults.
INSTANTIATE_TEST_SUITE_P(TraceAndReplay, ReplayedFault,
                         ::testing::Values(FaultCase{"whole", {}, 0, "ok"},
                                           FaultCase{"size_refused", {.refuse_every_size = true}, 1, "refused"},
                                           FaultCase{"dropped_frame", {.drop_nth_data_frame = 5}, 1, "no_reply"},
                                           FaultCase{"done_too_early", {.done_at_nth_block = 3}, 1, "device_fault"},
                                           FaultCase{"noise_and_a_bad_reply",
                                                     {.corrupt_nth_reply = 4, .noise_bytes_after_reply = 2},
                                                     1,
                                                     "no_reply"},
                                           FaultCase{"hung_up", {.hang_up_at_nth_data_frame = 6}, 1, "line_lost"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tarnwick::testing
