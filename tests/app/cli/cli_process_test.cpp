// tarnwick-cli as a script runs it: the real executable, a real
// pseudo-terminal, the simulated bootloader at the other end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com_port/com_port.h"
#include "sim/sim_device.h"
#include "tests/support/hex_records.h"
#include "tests/support/srec_cat.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using sim::DeviceOptions;
using sim::PtyDevice;

// Runs the built program as a child process against PtyDevice terminals and judges it by exit
// status, both output streams and what the device took in. A typical test starts a device, writes
// an image into the fixture's folder, runs the program to its end and then waits for the device,
// whose own thread may still be reading when the program has exited. Tests that expect silence
// send a marker of their own and look at what came before it. Expected statuses are 0 for success,
// 1 for trouble with the device, 2 for a local problem or bad usage, and 130 for an interrupt.
// Later tests replay terminal output into a small screen model.
const std::string cli = TARNWICK_CLI_EXECUTABLE;

// Short waits keep failing runs quick; nothing here depends on how long anything took.
const std::vector<std::string> fast = {"--timeout", "0.5", "--settle", "20"};

// Splits on newlines and drops them, so "a" and "a\n" both give one line and empty text gives
// none. Checks of size() == 1 below therefore count lines without saying whether the last one was
// ended.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lets a table of cases set one or two fields of the options inside an expression. The callable is
// handed the local object itself, so its parameter has to be a reference (auto&); taken by value,
// the change would be lost and the case would run without its fault.
template <typename Fault>
DeviceOptions device_with(Fault fault) {
  DeviceOptions options;
  fault(options);
  return options;
}

// Everything the device read before `port` (open on its terminal) wrote a
// marker. The terminal keeps order and the device acts on bytes as it reads
// them, so once the marker is in, whatever a program that has already exited
// sent has been heard and acted on.
std::vector<std::uint8_t> heard_before_marker(const PtyDevice& device, TComPort& port) {
  // No frame starts with these bytes, so the device skips them.
  const std::vector<std::uint8_t> marker = {0x00, 0xFF, 0x00, 0xFF, 0x00};
  // The size test comes first because bytes.end() - marker.size() would point before the start of
  // a shorter vector. The whole history is looked at, not the latest read, so a marker that
  // arrives in pieces is still found.
  const auto ends_with_marker = [&](const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= marker.size() && std::equal(marker.begin(), marker.end(), bytes.end() - marker.size());
  };
  EXPECT_TRUE(port.WriteData(marker.data(), static_cast<std::int32_t>(marker.size()))) << port.LastError();
  EXPECT_TRUE(device.wait_until([&] { return ends_with_marker(device.host_bytes()); }, std::chrono::seconds(10)))
      << "the marker did not reach the device";
  // Taken again after the wait, since the condition worked on copies. If the wait ran out, the
  // failure is already recorded and the bytes come back untrimmed.
  std::vector<std::uint8_t> heard = device.host_bytes();
  if (ends_with_marker(heard)) heard.resize(heard.size() - marker.size());
  return heard;
}

// Fixture with a scratch folder, image files of known content and a shorthand for running the
// flash command. The devices are locals of the test bodies, so they are gone, with any link they
// made in the folder, before the folder itself is removed.
class CliProcess : public ::testing::Test {
 protected:
  // Byte i is (i * 31 + 7) mod 256: 7, 38, 69 and so on. As 31 is odd, all 256 values come before
  // the pattern repeats, so neighbouring 16-byte blocks differ and a swapped, lost or doubled
  // block shows in the comparison. Size 0 still creates the file. The stream closes on return, so
  // the bytes are written before a child process opens the file.
  fs::path image_file(std::size_t size, const std::string& name = "image.bin") const {
    const fs::path path = folder_ / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 31 + 7) & 0xFF));
    return path;
  }

  // A file that cannot be opened reads as empty here, with no error of its own; a comparison with
  // a non-empty image then fails.
  static std::vector<std::uint8_t> contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Options given in `extra` replace `fast`, they are not added to it: a test that passes its own
  // list must name its own --timeout and --settle or it gets the program's defaults. The image
  // always goes last, after the options.
  static ProcessResult flash(const PtyDevice& device, const fs::path& image, std::vector<std::string> extra = fast) {
    std::vector<std::string> arguments{"flash", "--port", device.path()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(image.string());
    return run_process(cli, arguments);
  }

  // Has to stay above folder_: members are initialised in the order they are declared, and folder_
  // is bound to what scratch_.path() returns.
  TempDir scratch_;
  const fs::path& folder_ = scratch_.path();
};

class FlashesTheWholeImage : public CliProcess, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FlashesTheWholeImage, OfThisSize) {
  const std::size_t size = GetParam();
  PtyDevice device;
  const fs::path image = image_file(size);
  const ProcessResult result = flash(device, image, {"--timeout", "2", "--settle", "20", "--quiet"});
  // An assertion, not an expectation: after a failed run the summary line and the image checked
  // below would only add misleading failures.
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto out = lines_of(result.out);
  ASSERT_EQ(out.size(), 1u);
  // rfind(text, 0) == 0 asks whether the line starts with the text. The rest of the line holds the
  // measured time and rate, which differ from run to run.
  EXPECT_EQ(out[0].rfind("flashed " + std::to_string(size) + " bytes in ", 0), 0u) << out[0];
  // Exit status 0 only says that the program has sent everything; the device completes the image
  // on its own thread, perhaps a moment later. Dereferencing saved_image() without this wait could
  // meet an empty optional.
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*device.saved_image(), contents(image));
}

// Block edges and limits, with 16-byte blocks: 1 is less than a block, 17 is one byte into the
// second, 1000 is 62 blocks and 8 bytes, and 65535 is the largest image accepted, whose last block
// has 15 bytes.
INSTANTIATE_TEST_SUITE_P(CliProcess, FlashesTheWholeImage, ::testing::Values(1, 17, 1000, 65535));

TEST_F(CliProcess, ReportsProgressToALogEveryTenth) {
  PtyDevice device;
  const ProcessResult result = flash(device, image_file(1000));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto err = lines_of(result.err);
  // Standard error is no terminal here, so progress comes as separate lines, one for each tenth. A
  // line appears at the first block that reaches its tenth: six blocks are 96 bytes, short of 100,
  // and the seventh makes 112, which is why the 10% line says 112 of 1000 bytes.
  ASSERT_EQ(err.size(), 10u) << result.err;
  EXPECT_EQ(err.front(), "flashing: 10% (112 of 1000 bytes)");
  EXPECT_EQ(err.back(), "flashing: 100% (1000 of 1000 bytes)");
}

TEST_F(CliProcess, NoiseOnTheLineDoesNotDerailARun) {
  // Stray bytes between replies together with replies that arrive in pieces: the host has to
  // collect a reply over several reads and also skip what is not one. Either fault alone would
  // leave the combination untested.
  DeviceOptions noisy;
  noisy.noise_bytes_after_reply = 3;
  noisy.split_reply_gap = std::chrono::milliseconds(1);
  PtyDevice device(noisy);
  const fs::path image = image_file(300);
  const ProcessResult result = flash(device, image, {"--timeout", "2", "--settle", "20", "--quiet"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*device.saved_image(), contents(image));
}

// Seeded line trouble on a 115,200-baud line: one frame or reply in 1,500
// lost or damaged, so that about one attempt in four meets some. With
// --retries 3 most runs end with exactly the image, each attempt shows in
// --json, and no run says ok over anything else.
TEST_F(CliProcess, RetriesCarryMostRunsThroughLineTroubleAndNoneFalsely) {
  const fs::path image = image_file(4096);
  // `exact` counts the runs that reported success, each of them compared with the file as well;
  // `retried` counts the runs that needed more than one attempt, whatever their end.
  int exact = 0;
  int retried = 0;
  constexpr int runs = 10;
  for (int seed = 1; seed <= runs; ++seed) {
    DeviceOptions troubled;
    troubled.line_baud = 115200;
    // Each run has its own fixed seed, and the failure messages name it, so a failing seed can be
    // run alone.
    troubled.noise_seed = static_cast<std::uint64_t>(seed);
    troubled.trouble_one_in = 1500;
    PtyDevice device(troubled);
    const ProcessResult result =
        flash(device, image,
              {"--baud", "115200", "--timeout", "0.3", "--settle", "0", "--retries", "3", "--json", "--quiet"});
    int attempts_said = 0;
    // Stays null until a result event is seen, which the is_object() check below turns into a
    // failure that shows the output.
    nlohmann::json last;
    for (const std::string& line : lines_of(result.out)) {
      // parse() throws on text that is not JSON, so this also checks that nothing else is mixed
      // into standard output under --json. value() with a default copes with objects that have no
      // "event" key.
      const nlohmann::json event = nlohmann::json::parse(line);
      if (event.value("event", "") == "attempt") ++attempts_said;
      if (event.value("event", "") == "result") last = event;
    }
    ASSERT_TRUE(last.is_object()) << "seed " << seed << ": " << result.out;
    // The first attempt is not announced, only the later ones. A run that succeeds at its third
    // attempt has two attempt events and reports 3; with --retries 3 the most is three events and
    // 4 attempts.
    EXPECT_EQ(last["attempts"], attempts_said + 1) << "seed " << seed;
    if (attempts_said > 0) ++retried;
    if (result.exit_status == 0) {
      EXPECT_EQ(last["ok"], true);
      ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(5)));
      // The point of the test: success may be reported only when the device holds exactly the
      // file, however many attempts it took.
      EXPECT_EQ(*device.saved_image(), contents(image)) << "seed " << seed << " said ok over another image";
      ++exact;
    } else {
      EXPECT_EQ(result.exit_status, 1) << "seed " << seed << ": " << result.err;
      EXPECT_EQ(last["ok"], false);
    }
  }
  // With 10 runs the bar is 10 * 8 / 10 = 8. The remaining two may use up their attempts, but then
  // they must have ended with status 1 and "ok": false, as checked above.
  EXPECT_GE(exact, runs * 8 / 10);
  EXPECT_GT(retried, 0) << "no run met trouble: the test shows nothing";
}

// What a retry leaves for the user: a line on stderr saying why and which
// attempt starts, the attempt in the trace, and the count in the summary.
TEST_F(CliProcess, ARetryIsSaidOnStderrInTheTraceAndInTheSummary) {
  DeviceOptions loses_one;
  // The third data frame goes unanswered once. The device's count runs on into the second attempt,
  // so the frames sent again are not dropped and that attempt succeeds.
  loses_one.drop_nth_data_frame = 3;
  PtyDevice device(loses_one);
  const fs::path image = image_file(100);
  const fs::path trace = folder_ / "run.jsonl";
  const ProcessResult result = flash(
      device, image, {"--timeout", "0.5", "--settle", "0", "--retries", "2", "--quiet", "--trace", trace.string()});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // The numbers follow from the image: 100 bytes make 7 blocks of 16, block 3 starts at 2 * 16 =
  // 32, and --retries 2 allows 3 attempts in all. The line appears although --quiet was given.
  EXPECT_EQ(result.err,
            "tarnwick-cli: no reply after block 3 of 7 (offset 32); attempt 2 of 3: the whole image again from "
            "identify\n");
  EXPECT_NE(result.out.find(", 2 attempts) to "), std::string::npos) << result.out;
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*device.saved_image(), contents(image));
  std::vector<nlohmann::json> attempts;
  nlohmann::json outcome;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // The trace mixes records of bytes sent and received with events. The byte records have no
    // "event" key, so they give the default "" and are passed over.
    const nlohmann::json record = nlohmann::json::parse(line);
    if (record.value("event", "") == "attempt") attempts.push_back(record);
    if (record.value("event", "") == "outcome") outcome = record;
  }
  ASSERT_EQ(attempts.size(), 1u);
  // The record carries the number of the attempt that is starting, along with the error that ended
  // the one before it. That is why the only record of a two-attempt run says 2.
  EXPECT_EQ(attempts[0]["attempt"], 2);
  EXPECT_EQ(attempts[0]["error"], "no reply after block 3 of 7 (offset 32)");
  EXPECT_EQ(outcome["attempts"], 2);
}

// A device option set and the start of the one error line it must lead to. `name` is also used as
// the test's name, so it may hold only letters, digits and underscores.
struct TroubleCase {
  const char* name;
  DeviceOptions device;
  std::string message;
};

// GoogleTest finds this overload through the argument's type, so it has to stay in the same
// namespace as TroubleCase. Without it, failure messages would show the object's raw bytes.
void PrintTo(const TroubleCase& c, std::ostream* os) { *os << c.name; }

// Blocks are counted from 1 and offsets from 0, so block n starts at (n - 1) * 16: block 37 at
// 576, block 5 at 64. The 1,000-byte image has 63 blocks, and max_size = 999 is one byte too small
// for it.
const TroubleCase trouble_cases[] = {
    {"size_refused", device_with([](auto& d) { d.max_size = 999; }),
     "tarnwick-cli: the device refused the image size (1000 bytes)"},
    {"stops_answering", device_with([](auto& d) { d.drop_nth_data_frame = 37; }),
     "tarnwick-cli: no reply after block 37 of 63 (offset 576)"},
    {"hangs_up", device_with([](auto& d) { d.hang_up_at_nth_data_frame = 5; }),
     "tarnwick-cli: lost the serial line after block 5 of 63 (offset 64): "
     "the serial line hung up (device removed or closed)"},
    // How many identify frames fit in the timeout depends on the clock.
    {"silent", device_with([](auto& d) { d.silent = true; }), "tarnwick-cli: no reply to identify (sent "},
};

class DeviceTrouble : public CliProcess, public ::testing::WithParamInterface<TroubleCase> {};

TEST_P(DeviceTrouble, EndsWithStatus1AndSaysWhere) {
  const TroubleCase& c = GetParam();
  PtyDevice device(c.device);
  const ProcessResult result = flash(device, image_file(1000), {"--timeout", "0.5", "--settle", "20", "--quiet"});
  EXPECT_EQ(result.exit_status, 1);
  const auto err = lines_of(result.err);
  // One line exactly: with --quiet there is no progress, so anything more would be a second
  // message about the same failure.
  ASSERT_EQ(err.size(), 1u) << result.err;
  // Compares only the first part, cut to the length of the expected text; unlike a starts_with
  // test, a mismatch then prints both strings.
  EXPECT_EQ(err[0].substr(0, c.message.size()), c.message);
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(CliProcess, DeviceTrouble, ::testing::ValuesIn(trouble_cases),
                         [](const ::testing::TestParamInfo<TroubleCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

// Every fault the device can show, one at a time, on a 1,000-byte image (63
// blocks of 16). Whatever the fault, status 0 must mean the device holds
// exactly the file; any other end is status 1 with one line that says what
// went wrong and, once blocks were going out, at which block.
struct DeviceFaultCase {
  // Free text for the listing; the instantiation below turns it into a valid test name.
  const char* name;
  DeviceOptions device;
  // The exit status the program must end with. With 0 the two texts below are not used, because
  // standard error then has to be empty.
  int status;
  // The one line on standard error, by its start and its end: how many
  // identify frames fit in the timeout depends on the clock.
  std::string starts = {};
  // Left empty, either text matches any line, since every string starts and ends with the empty
  // string.
  std::string ends = {};
};

// Names the case in test listings instead of dumping its options.
void PrintTo(const DeviceFaultCase& c, std::ostream* os) { *os << c.name; }

// This and the advice below have to be defined above the table: its entries copy them while the
// file's constants are being set up, which happens from top to bottom.
const std::string silent_start = "tarnwick-cli: no reply to identify (sent ";
// What a failed identify suggests: the board may need a reset, or the rate
// may not be the bootloader's.
const std::string no_answer_advice =
    "; is the board in its bootloader? use --wait and reset it by hand (or pulse a line with --reset dtr|rts), "
    "and check that --baud is the bootloader's rate (now 19200)";
// Expected offsets are (block - 1) * 16. A corrupted tenth reply is the answer to block 9, at 8 *
// 16 = 128; the lost frame 37 is at 576, and the hang-up at frame 5 is at 64. The rows with status
// 0 are faults the host must get over within a single attempt, as no --retries is passed.
const DeviceFaultCase device_fault_cases[] = {
    {"no fault", {}, 0},
    // The host asks again within the timeout and takes the second answer.
    {"the answer to identify corrupted", device_with([](auto& d) { d.corrupt_nth_reply = 1; }), 0},
    // Reply 1 answers identify, the size gets none, reply n answers block n - 1.
    {"a block_ok corrupted", device_with([](auto& d) { d.corrupt_nth_reply = 10; }), 1,
     "tarnwick-cli: no reply after block 9 of 63 (offset 128)", "offset 128); 6 bytes came that were not a reply"},
    {"a data frame lost", device_with([](auto& d) { d.drop_nth_data_frame = 37; }), 1,
     "tarnwick-cli: no reply after block 37 of 63 (offset 576)", "offset 576)"},
    {"noise after every reply", device_with([](auto& d) {
       d.noise_bytes_after_reply = 4;
       d.noise_seed = 20240611;
     }),
     0},
    {"replies dribbled a byte at a time",
     device_with([](auto& d) { d.split_reply_gap = std::chrono::milliseconds(2); }), 0},
    // Each asks for the block just sent; sending the next one instead would leave a hole.
    {"data_request for every 5th block", device_with([](auto& d) { d.request_every_nth_block = 5; }), 0},
    {"every size refused", device_with([](auto& d) { d.refuse_every_size = true; }), 1,
     "tarnwick-cli: the device refused the image size (1000 bytes)", "(1000 bytes)"},
    {"hangs up at the 5th data frame", device_with([](auto& d) { d.hang_up_at_nth_data_frame = 5; }), 1,
     "tarnwick-cli: lost the serial line after block 5 of 63 (offset 64): ", "(device removed or closed)"},
    {"silent", device_with([](auto& d) { d.silent = true; }), 1, silent_start, " in 1 s)" + no_answer_advice},
    {"replies with the wrong marker", device_with([](auto& d) { d.bad_marker = true; }), 1, silent_start,
     " in 1 s); frames without the reply markers came and were ignored" + no_answer_advice},
};

class EveryDeviceFault : public CliProcess, public ::testing::WithParamInterface<DeviceFaultCase> {};

TEST_P(EveryDeviceFault, EndsWithTheWholeImageOrOneLineSayingWhere) {
  const DeviceFaultCase& c = GetParam();
  PtyDevice device(c.device);
  const fs::path image = image_file(1000);
  const ProcessResult result = flash(device, image, {"--timeout", "1", "--settle", "20", "--quiet"});
  // -1 stands for a program that had to be ended from outside. Checked first, so a hang is
  // reported as such and not as a wrong status.
  ASSERT_NE(result.exit_status, -1) << "tarnwick-cli did not end by itself";
  EXPECT_EQ(result.exit_status, c.status) << result.err;
  // Branches on the status the program gave, not on the expected one. A run that wrongly reports
  // success is thus still held to the file comparison, and one that wrongly fails still has its
  // message checked.
  if (result.exit_status == 0) {
    EXPECT_EQ(result.err, "");
    const auto out = lines_of(result.out);
    ASSERT_EQ(out.size(), 1u) << result.out;
    EXPECT_EQ(out[0].rfind("flashed 1000 bytes in ", 0), 0u) << out[0];
    // finish is the last thing sent; the device may still be reading it.
    ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(10)))
        << "status 0, but the device never completed the image";
    EXPECT_EQ(*device.saved_image(), contents(image));
    return;
  }
  EXPECT_EQ(result.out, "");
  const auto err = lines_of(result.err);
  ASSERT_EQ(err.size(), 1u) << result.err;
  // Start and end are compared separately, which leaves the middle free: "(sent N times in 1 s)"
  // may hold any count.
  EXPECT_EQ(err[0].substr(0, c.starts.size()), c.starts);
  EXPECT_TRUE(err[0].ends_with(c.ends)) << err[0];
  // Whatever the program sent before it gave up is in once the marker is.
  if (!device.hung_up()) {
    // A hung-up device has no terminal left to open, hence the condition. Otherwise the marker
    // goes in through a port of the test's own, opened after the program has exited and let go of
    // it. Only the waiting inside heard_before_marker() matters here, so the bytes it returns are
    // dropped.
    TComPort port;
    port.SetPort(device.path());
    ASSERT_TRUE(port.Open()) << port.LastError();
    heard_before_marker(device, port);
  }
  // Without the marker this could pass merely because the device had not yet read a finish still
  // under way.
  EXPECT_FALSE(device.saved_image().has_value()) << "the run failed, yet the device completed an image";
}

INSTANTIATE_TEST_SUITE_P(CliProcess, EveryDeviceFault, ::testing::ValuesIn(device_fault_cases),
                         [](const ::testing::TestParamInfo<DeviceFaultCase>& case_info) {
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name, so "a block_ok corrupted" becomes "a_block_ok_corrupted". Case
                           // names must still differ after this replacement, since test names have
                           // to be unique.
                           std::string name = case_info.param.name;
                           std::replace_if(
                               name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                           return name;
                         });

TEST_F(CliProcess, LocalProblemsEndWithStatus2BeforeAnythingIsSent) {
  // One working device serves all cases. The port gives no cause for complaint, so each message
  // must be about the image, and a single look at the end covers every run.
  PtyDevice device;
  const fs::path empty = image_file(0, "empty.bin");
  // One byte more than the 65,535 the device takes.
  const fs::path largest_plus_one = image_file(65536, "big.bin");
  const fs::path missing = folder_ / "missing.bin";
  const fs::path dangling = folder_ / "dangling.bin";
  // create_symlink() does not require its target to exist; gone.bin is not created, so the link
  // leads nowhere.
  fs::create_symlink(folder_ / "gone.bin", dangling);
  // Opening a FIFO for reading waits for a writer unless the program takes
  // care; nobody ever writes to this one.
  const fs::path fifo = folder_ / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  };
  // No --timeout or --settle is passed: these runs are to end at the image, before any waiting on
  // the line begins.
  const std::vector<Case> cases = {
      {"missing image",
       {"flash", "--port", device.path(), missing.string()},
       "tarnwick-cli: Cannot open file \"" + missing.string() + "\": No such file or directory"},
      {"65,536-byte image",
       {"flash", "--port", device.path(), largest_plus_one.string()},
       "tarnwick-cli: image \"" + largest_plus_one.string() + "\" has 65536 bytes; the device takes at most 65535"},
      {"empty image",
       {"flash", "--port", device.path(), empty.string()},
       "tarnwick-cli: image \"" + empty.string() + "\" is empty"},
      {"a folder",
       {"flash", "--port", device.path(), folder_.string()},
       "tarnwick-cli: Cannot open file \"" + folder_.string() + "\": not a regular file"},
      {"a broken symbolic link",
       {"flash", "--port", device.path(), dangling.string()},
       "tarnwick-cli: Cannot open file \"" + dangling.string() + "\": No such file or directory"},
      {"a FIFO",
       {"flash", "--port", device.path(), fifo.string()},
       "tarnwick-cli: Cannot open file \"" + fifo.string() + "\": not a regular file"},
  };
  for (const Case& c : cases) {
    // A program stuck on its image is killed long before the suite's limit.
    const ProcessResult result = run_process(cli, c.arguments, std::chrono::seconds(20));
    EXPECT_EQ(result.exit_status, 2) << c.name;
    // Comparing the whole list checks two things at once: the exact words, and that there is no
    // second line.
    EXPECT_EQ(lines_of(result.err), std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
  }
  // Opened only after the runs. Held open during them, it would make the port busy, and the
  // program would have a second reason to refuse.
  TComPort port;
  port.SetPort(device.path());
  ASSERT_TRUE(port.Open()) << port.LastError();
  // The marker is the first thing the device may hear. Any byte before it was sent by one of the
  // runs above.
  EXPECT_TRUE(heard_before_marker(device, port).empty()) << "the device heard something";
}

// Only a user the file's permissions apply to can meet an unreadable image:
// root (or anyone allowed to override file permissions) opens a mode-000 file
// all the same, so there the case cannot be made and is skipped, not faked.
TEST_F(CliProcess, UnreadableImageEndsWithStatus2BeforeAnythingIsSent) {
  const fs::path image = image_file(100, "locked.bin");
  fs::permissions(image, fs::perms::none);
  // Asks the system by trying to open the file, so that special rights count as well as the user
  // id. It comes before the device is made, so a skipped test starts no thread.
  if (const int probe = ::open(image.c_str(), O_RDONLY | O_CLOEXEC); probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "this user reads a mode-000 file anyway (euid " << ::geteuid() << ")";
  }
  PtyDevice device;
  const ProcessResult result = run_process(cli, {"flash", "--port", device.path(), image.string()});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(lines_of(result.err),
            std::vector<std::string>{"tarnwick-cli: Cannot open file \"" + image.string() + "\": Permission denied"});
  TComPort port;
  port.SetPort(device.path());
  ASSERT_TRUE(port.Open()) << port.LastError();
  EXPECT_TRUE(heard_before_marker(device, port).empty()) << "the device heard something";
}

// Reads the name the kernel keeps for this process, which it cuts to 15 characters. The busy-port
// message is compared with this form; for a longer program name, argv[0] would not match.
std::string this_program_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST_F(CliProcess, PortsThatCannotBeOpenedEndWithStatus2) {
  PtyDevice device;
  // Kept open to the end of the test. It makes the port busy with this very process, whose PID and
  // name the message must give, and it later sends the marker.
  TComPort holder;
  holder.SetPort(device.path());
  ASSERT_TRUE(holder.Open());
  const fs::path image = image_file(100);
  // Paths that open but are no terminal: nothing may be written to them.
  const fs::path plain_file = image_file(40, "not-a-port");
  // Taken before any run, so that the comparison at the end shows whether a file named as a port
  // was written to.
  const auto plain_file_bytes = contents(plain_file);
  const fs::path subfolder = folder_ / "ports";
  // The folder has to exist for the path through it to resolve: ports/../not-a-port then leads
  // back to the plain file. It also serves as the "a folder" case.
  fs::create_directories(subfolder);
  const std::string around = (subfolder / ".." / "not-a-port").string();
  struct Case {
    const char* name;
    std::string port;
    std::string message;  // %c stands for the command
  };
  // Two kinds of refusal: a missing path or a folder fails when it is opened, while a regular file
  // and /dev/null do open and are turned away because they do not answer as a terminal. The paths
  // with ".." must appear in the message as they were typed.
  const std::vector<Case> cases = {
      {"missing port", (folder_ / "ttyNONE").string(),
       "tarnwick-cli: cannot open " + (folder_ / "ttyNONE").string() + ": No such file or directory"},
      {"busy port", device.path(),
       "tarnwick-cli: " + device.path() + " is in use by PID " + std::to_string(::getpid()) + " (" +
           this_program_name() + "); close the program that holds it, or choose another port"},
      {"a regular file", plain_file.string(),
       "tarnwick-cli: " + plain_file.string() + " is not a serial port: Inappropriate ioctl for device"},
      {"a folder", subfolder.string(), "tarnwick-cli: cannot open " + subfolder.string() + ": Is a directory"},
      {"/dev/null", "/dev/null", "tarnwick-cli: /dev/null is not a serial port: Inappropriate ioctl for device"},
      {"/dev/null by way of ..", "/dev/../dev/null",
       "tarnwick-cli: /dev/../dev/null is not a serial port: Inappropriate ioctl for device"},
      {"a regular file by way of ..", around,
       "tarnwick-cli: " + around + " is not a serial port: Inappropriate ioctl for device"},
      {"an empty name", "", "tarnwick-cli: %c: --port wants a port name (see 'tarnwick-cli %c --help')"},
  };
  const auto expected = [](std::string message, const std::string& command) {
    // Replaces every %c, as the message for an empty name has two of them. The loop ends because
    // neither command name contains "%c" itself. `message` is a copy, so the table stays as it is
    // for the next command.
    for (std::size_t at; (at = message.find("%c")) != std::string::npos;) message.replace(at, 2, command);
    return message;
  };
  for (const Case& c : cases) {
    for (const std::string command : {"flash", "identify"}) {
      std::vector<std::string> arguments{command, "--port", c.port, "--timeout", "0.5"};
      // Of the two commands only flash takes an image; everything else on the line is the same for
      // both.
      if (command == "flash") arguments.push_back(image.string());
      const ProcessResult result = run_process(cli, arguments);
      EXPECT_EQ(result.exit_status, 2) << c.name << ", " << command;
      EXPECT_EQ(lines_of(result.err), std::vector<std::string>{expected(c.message, command)})
          << c.name << ", " << command;
      EXPECT_EQ(result.out, "") << c.name << ", " << command;
    }
  }
  EXPECT_EQ(contents(plain_file), plain_file_bytes) << "the file named as a port was written";
  // The port held since the start sends the marker, so this covers all runs of both commands.
  EXPECT_TRUE(heard_before_marker(device, holder).empty()) << "the device heard something";
}

TEST_F(CliProcess, FlashesTheProgramMemoryOfHexFilesAsSrecCatSeesIt) {
  if (!srec_cat_available()) GTEST_SKIP() << "srec_cat is not installed (Debian package srecord)";
  const fs::path sample = fs::path(TARNWICK_SAMPLES_DIR) / "blink.hex";
  const fs::path moved = folder_ / "moved.hex";
  // Six bytes of program memory at 0x0800 and 0x0810, then an upper address half of 0x0030, which
  // puts the last two bytes at 0x300000, outside what is to be sent. The temporary stream closes
  // at the end of the statement, so the file is whole before the program reads it.
  std::ofstream(moved) << data_record(0x0800, {0x12, 0xEF, 0x04, 0xF0}) + data_record(0x0810, {0x00, 0x00}) +
                              linear_record(0x0030) + data_record(0x0000, {0x00, 0x22}) + end_record;
  struct Case {
    fs::path hex;
    std::vector<std::string> base;
    // Where the image must start. It is also handed to srec_cat_image(), so the reference covers
    // the same range, whatever way the case asked for the base.
    std::uint32_t expected_base;
    std::string says;
  };
  // Lengths run from the base to the last byte: 0x800 to 0x811 is 18 bytes with the gap between
  // the records included, and 0x700 to 0x811 is 0x112 = 274. 1792 is 0x700 in decimal, so the last
  // two cases ask for the same base in two notations.
  for (const Case& c : {Case{sample, {}, 0, "sending Intel HEX, 0x000000 to 0x00020F, 528 bytes, crc32 0x"},
                        Case{moved, {}, 0x800, "sending Intel HEX, 0x000800 to 0x000811, 18 bytes, crc32 0x"},
                        Case{moved, {"--base", "0x700"}, 0x700, "sending Intel HEX, 0x000700 to 0x000811, 274 bytes"},
                        Case{moved, {"--base", "1792", "--format", "hex"}, 0x700, "sending Intel HEX, 0x000700"}}) {
    PtyDevice device;
    std::vector<std::string> extra = {"--timeout", "2", "--settle", "20"};
    extra.insert(extra.end(), c.base.begin(), c.base.end());
    const ProcessResult result = flash(device, c.hex, extra);
    ASSERT_EQ(result.exit_status, 0) << c.hex << ": " << result.err;
    const auto out = lines_of(result.out);
    // Without --quiet, standard output has two lines: what is about to be sent, then the summary.
    // Progress goes to standard error.
    ASSERT_EQ(out.size(), 2u) << result.out;
    EXPECT_EQ(out[0].rfind(c.says, 0), 0u) << out[0];
    EXPECT_NE(out[0].find("; left out "), std::string::npos) << out[0];
    ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(5)));
    // The expected bytes come from another program's reading of the same file, so a misreading in
    // tarnwick-cli cannot hide in the expectation.
    EXPECT_EQ(*device.saved_image(), srec_cat_image(c.hex, c.expected_base)) << c.hex;
  }
}

TEST_F(CliProcess, FilesThatAreNotFirmwareEndWithStatus2BeforeAnythingIsSent) {
  PtyDevice device;
  // Writes the file and returns its path, so a table row can create its own input. The rows are
  // built before the loop, so all the files exist when the first run starts.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
    return folder_ / name;
  };
  struct Case {
    fs::path file;
    std::vector<std::string> options;
    std::string says;
  };
  // The first three are recognised as other kinds of file, and the message has to name the kind.
  // The last two are Intel HEX but cannot be used: one stops without an end record, the other has
  // a byte at 0x10, below the requested base 0x20.
  const std::vector<Case> cases = {
      {write("firmware.elf", elf_header), {}, "is an ELF file"},
      {write("firmware.s19", s_records), {}, "is a Motorola S-record file"},
      {write("firmware.bin", html_page), {}, "is an HTML page"},
      {write("cut.hex", data_record(0, {1, 2, 3})), {}, "has no end record"},
      {write("low.hex", data_record(0x10, {1}) + end_record),
       {"--base", "0x20"},
       "line 1: data at 0x000010 lies below the base address 0x000020"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra = fast;
    extra.insert(extra.end(), c.options.begin(), c.options.end());
    const ProcessResult result = flash(device, c.file, extra);
    EXPECT_EQ(result.exit_status, 2) << c.file;
    const auto err = lines_of(result.err);
    ASSERT_EQ(err.size(), 1u) << result.err;
    // The message names the image first; the reason is looked for anywhere after it, which leaves
    // the remaining words free.
    EXPECT_EQ(err[0].rfind("tarnwick-cli: image \"" + c.file.string() + "\"", 0), 0u) << err[0];
    EXPECT_NE(err[0].find(c.says), std::string::npos) << err[0];
    EXPECT_EQ(result.out, "") << c.file;
  }
  TComPort port;
  port.SetPort(device.path());
  ASSERT_TRUE(port.Open()) << port.LastError();
  EXPECT_TRUE(heard_before_marker(device, port).empty()) << "the device heard something";
}

TEST_F(CliProcess, FormatBinSendsAnImageThatLooksLikeTextAsItIs) {
  PtyDevice device;
  const fs::path image = folder_ / "text-like.bin";
  // The text is 50 bytes with its newline, so the last address is 49, or 0x31. Without --format
  // bin, a text file named .bin is refused: the JSON test further down has such a case.
  std::ofstream(image, std::ios::binary) << "A table of messages, kept as an image of its own.\n";
  const ProcessResult result = flash(device, image, {"--timeout", "2", "--settle", "20", "--format", "bin"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(lines_of(result.out)[0].rfind("sending binary, 0x000000 to 0x000031, 50 bytes, crc32 0x", 0), 0u)
      << result.out;
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*device.saved_image(), contents(image));
}

TEST_F(CliProcess, BadCommandLinesEndWithStatus2AndOneLine) {
  // A real, non-empty image, so that the command line is the only thing wrong in each row.
  const std::string image = image_file(10).string();
  // The rows cover missing and surplus words, values that are no number or out of range, options
  // given to a command that does not take them, and options left without their value. ttyS0 need
  // not exist: these lines must be refused before a port is opened.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"program"},
      {"flash", "--port", "ttyS0"},
      {"flash", "--port", "ttyS0", image, image},
      {"flash", "--port", "ttyS0", "--baud", "fast", image},
      {"flash", "--port", "ttyS0", "--baud", "0", image},
      {"flash", "--port", "ttyS0", "--baud", "49", image},
      {"flash", "--port", "ttyS0", "--baud", "4000001", image},
      {"flash", "--port", "ttyS0", "--retries", "-1", image},
      {"flash", "--port", "ttyS0", "--retries", "101", image},
      {"identify", "--port", "ttyS0", "--retries", "1"},
      {"station", "--flash-present=yes", image},
      {"flash", "--port", "ttyS0", "--timeout", "0", image},
      {"flash", "--port", "ttyS0", "--settle", "-1", image},
      {"flash", "--port", "ttyS0", "--quiet=yes", image},
      {"flash", "--port", "ttyS0", "--colour", image},
      {"flash", "--port", "ttyS0", "--base", "0x200000", image},
      {"flash", "--port", "ttyS0", "--base", "start", image},
      {"flash", "--port", "ttyS0", "--format", "elf", image},
      {"identify", "--port", "ttyS0", "--base", "0"},
      {"identify", "--port"},
      {"identify", "--port", "ttyS0", "--settle", "5"},
      {"ports", "--port", "ttyS0"},
      {"ports", "--long=yes"},
      {"flash", "-p"},
      {"flash", "-p", "ttyS0", "-b", "9600", "-t"},
      {"flash", "--port", "all", "--port", "ttyS0", image},
      {"flash", "--port", "ttyS0", "--reset", "dsr", image},
      {"flash", "--port", "ttyS0", "--reset-ms", "0", "--reset", "dtr", image},
      {"flash", "--port", "ttyS0", "--after-reset", image},
      {"flash", "--port", "ttyS0", "--expect", "any", image},
      {"flash", "--port", "ttyS0", "--json=1", image},
      {"flash", "--port", "ttyS0", "--format", "elf", image},
      {"flash", "--port", "ttyS0", "--base", "0xG", image},
      {"identify", "--port", "ttyS0", "--after-reset"},
      {"--version", "flash"},
  };
  for (const auto& arguments : cases) {
    // The arguments joined into one string, only to show in a failure message which row it was.
    std::string shown;
    for (const std::string& word : arguments) shown += word + " ";
    const ProcessResult result = run_process(cli, arguments);
    EXPECT_EQ(result.exit_status, 2) << shown;
    const auto err = lines_of(result.err);
    ASSERT_EQ(err.size(), 1u) << shown << ": " << result.err;
    EXPECT_EQ(err[0].rfind("tarnwick-cli: ", 0), 0u) << err[0];
    // The pointer to --help tells a usage error from the other ends with status 2, such as a
    // missing image or port, whose expected lines elsewhere have no such hint.
    EXPECT_NE(err[0].find("--help"), std::string::npos) << err[0];
  }
}

TEST_F(CliProcess, HelpForEveryCommand) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "Usage: tarnwick-cli COMMAND"},        {{"help", "flash"}, "Usage: tarnwick-cli flash"},
      {{"flash", "--help"}, "Usage: tarnwick-cli flash"}, {{"identify", "--help"}, "Usage: tarnwick-cli identify"},
      {{"ports", "--help"}, "Usage: tarnwick-cli ports"}, {{"help", "station"}, "Usage: tarnwick-cli station"},
      {{"help", "line"}, "Usage: tarnwick-cli line"},     {{"line", "report", "--help"}, "Usage: tarnwick-cli line"},
  };
  for (const auto& [arguments, first_words] : cases) {
    // Help goes to standard output with status 0, whichever way it is asked for. Only the opening
    // words are compared, so the pages can be reworded freely.
    const ProcessResult result = run_process(cli, arguments);
    EXPECT_EQ(result.exit_status, 0) << first_words;
    EXPECT_EQ(result.out.rfind(first_words, 0), 0u) << result.out;
  }
}

TEST_F(CliProcess, IdentifyPrintsTheKind) {
  for (const auto& [kind, word] :
       {std::pair{sim::BootKind::plain, "plain"}, std::pair{sim::BootKind::encrypted, "encrypted"}}) {
    DeviceOptions options;
    options.kind = kind;
    PtyDevice device(options);
    const ProcessResult result = run_process(cli, {"identify", "--port", device.path(), "--timeout", "2"});
    EXPECT_EQ(result.exit_status, 0) << word << ": " << result.err;
    // Compared whole: a single word and a newline, which a script can use without parsing.
    EXPECT_EQ(result.out, std::string(word) + "\n");
  }
}

// `message` is the whole of standard error in one line: a notice when the run succeeds, the error
// when it fails.
struct ResetCase {
  const char* name;
  std::vector<std::string> options;
  int status;
  std::string message;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class BoardResetAfterTheRunBegan : public CliProcess, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(BoardResetAfterTheRunBegan, IsWaitedForOnlyWhenAsked) {
  const ResetCase& c = GetParam();
  // The board stays mute for 3 seconds. That lies inside the 10 seconds allowed with --wait and
  // beyond the 2 seconds of the case without it, so one gets its answer and the other gives up.
  PtyDevice device(device_with([](auto& d) { d.answer_after = std::chrono::milliseconds(3000); }));
  const fs::path image = image_file(300);
  std::vector<std::string> options = c.options;
  options.insert(options.end(), {"--settle", "20", "--quiet"});
  const ProcessResult result = flash(device, image, options);
  EXPECT_EQ(result.exit_status, c.status) << result.err;
  // The notice to reset the board must appear despite --quiet, since the run cannot go on until
  // the user acts.
  EXPECT_EQ(lines_of(result.err), std::vector<std::string>{c.message});
  if (c.status == 0) {
    ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*device.saved_image(), contents(image));
  }
}

INSTANTIATE_TEST_SUITE_P(
    CliProcess, BoardResetAfterTheRunBegan,
    ::testing::Values(
        ResetCase{"wait", {"--wait", "--timeout", "10"}, 0, "waiting for the bootloader: reset the board now"},
        ResetCase{"no_wait",
                  {"--timeout", "2"},
                  1,
                  "tarnwick-cli: no reply to identify (sent 1 time in 2 s)" + no_answer_advice}),
    [](const ::testing::TestParamInfo<ResetCase>& case_info) { return std::string(case_info.param.name); });

class SeveralBoardsAtOnce : public CliProcess, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SeveralBoardsAtOnce, EachGetTheImageOrSayWhyNot) {
  const std::size_t boards = GetParam();
  // Held through pointers because a PtyDevice can be neither copied nor moved, which a vector of
  // plain objects would need in order to grow.
  std::vector<std::unique_ptr<PtyDevice>> devices;
  for (std::size_t i = 0; i < boards; ++i) {
    // The last board stops answering at its third block.
    devices.push_back(
        std::make_unique<PtyDevice>(device_with([&](auto& d) { d.drop_nth_data_frame = i + 1 == boards ? 3 : 0; })));
  }
  const fs::path image = image_file(1000);
  std::vector<std::string> arguments{"flash", "--timeout", "2", "--settle", "20", "--quiet"};
  for (const auto& device : devices) arguments.insert(arguments.end(), {"-p", device->path()});
  arguments.push_back(image.string());
  const ProcessResult result = run_process(cli, arguments);
  // One failed board makes the whole run end with 1, although the others are flashed completely,
  // as the loop below checks.
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const std::string& failing = devices.back()->path();
  EXPECT_EQ(lines_of(result.err),
            std::vector<std::string>{failing + ": tarnwick-cli: no reply after block 3 of 63 (offset 32)"});
  const auto out = lines_of(result.out);
  // A line per board flashed, then the table: a header and a row per board.
  ASSERT_EQ(out.size(), (boards - 1) + 1 + boards) << result.out;
  for (std::size_t i = 0; i + 1 < boards; ++i) {
    const std::string& port = devices[i]->path();
    // The boards may finish in any order, so each port's line is searched for among the first
    // boards - 1 lines and must be there exactly once. The colon after the name keeps /dev/pts/1
    // from matching a line for /dev/pts/10.
    EXPECT_EQ(
        std::count_if(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(boards - 1),
                      [&](const std::string& line) { return line.starts_with(port + ": flashed 1000 bytes in "); }),
        1)
        << port << "\n"
        << result.out;
    ASSERT_TRUE(
        devices[i]->wait_until([&] { return devices[i]->saved_image().has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*devices[i]->saved_image(), contents(image)) << port;
  }
  EXPECT_TRUE(out[boards - 1].starts_with("port ")) << out[boards - 1];
  // The failing port was named last on the command line and its row is last in the table, so the
  // rows follow the order of the arguments.
  EXPECT_TRUE(out.back().starts_with(failing + " ") && out.back().find("failed") != std::string::npos) << out.back();
  EXPECT_FALSE(devices.back()->saved_image().has_value());
}

INSTANTIATE_TEST_SUITE_P(CliProcess, SeveralBoardsAtOnce, ::testing::Values(2, 8));

TEST_F(CliProcess, JsonLinesTellAScriptWhatHappened) {
  using Json = nlohmann::json;
  // At 19,200 baud a 2,000-byte image takes over a second: several progress events.
  PtyDevice good(device_with([](auto& d) { d.line_baud = 19200; }));
  PtyDevice silent(device_with([](auto& d) { d.silent = true; }));
  const fs::path image = image_file(2000);
  const ProcessResult result = flash(good, image, {"--json", "--settle", "200", "--timeout", "2", "--quiet"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<Json> events;
  for (const std::string& line : lines_of(result.out)) events.push_back(Json::parse(line));
  // At least start, one progress event and the result. The range for `progress` below leaves out
  // the first and last event and would be invalid for a shorter list.
  ASSERT_GE(events.size(), 3u) << result.out;
  const Json& start = events.front();
  EXPECT_EQ(start["event"], "start");
  EXPECT_EQ(start["port"], good.path());
  EXPECT_EQ(start["baud"], 19200);
  EXPECT_EQ(start["bootloader"], "plain");
  EXPECT_EQ(start["format"], "bin");
  EXPECT_EQ(start["bytes"], 2000);
  char crc[16];
  // The expected checksum is computed from the file on disk with the simulator's function, in the
  // same 0x and eight-digit form as the event.
  std::snprintf(crc, sizeof crc, "0x%08x", sim::crc32(contents(image)));
  EXPECT_EQ(start["crc32"], crc);
  const Json& end = events.back();
  EXPECT_EQ(end["event"], "result");
  EXPECT_EQ(end["ok"], true);
  EXPECT_EQ(end["bytes"], 2000);
  const double seconds = end["seconds"];
  const double sending = end["seconds_without_settle"];
  // --settle 200 is in milliseconds. The full time includes that wait and the other figure does
  // not, so they must be at least 0.2 s apart.
  EXPECT_GE(seconds - sending, 0.2);
  EXPECT_GT(sending, 0);
  const auto progress = std::vector<Json>(events.begin() + 1, events.end() - 1);
  ASSERT_FALSE(progress.empty());
  // At most ten a second.
  EXPECT_LE(progress.size(), static_cast<std::size_t>(seconds * 10) + 1);
  for (const Json& event : progress) EXPECT_EQ(event["event"], "progress");

  const ProcessResult failed = flash(silent, image, {"--json", "--timeout", "0.5", "--quiet"});
  EXPECT_EQ(failed.exit_status, 1);
  const auto lines = lines_of(failed.out);
  // A start event states the bootloader's kind, which is known only once identify is answered. A
  // silent device therefore leads to the result event alone.
  ASSERT_EQ(lines.size(), 1u) << failed.out;
  const Json result_event = Json::parse(lines[0]);
  EXPECT_EQ(result_event["ok"], false);
  EXPECT_TRUE(result_event["error"].get<std::string>().starts_with("no reply to identify")) << lines[0];
}

TEST_F(CliProcess, AReaderThatGoesAwayDoesNotEndTheRun) {
  PtyDevice device;
  const fs::path image = image_file(2000);
  ProcessOptions options;
  // Nobody takes the program's output in this run, so there is nothing on standard output to
  // compare. Success is judged by the exit status and by the image in the device.
  options.stdout_unread = true;
  const ProcessResult result =
      run_process(cli, {"flash", "-p", device.path(), "--json", "--settle", "20", image.string()}, options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(*device.saved_image(), contents(image));
}

TEST_F(CliProcess, CtrlCSaysWhereTheRunStopped) {
  // The slow line gives the signal time to land in mid-transfer: at ten bits a byte, 19,200 baud
  // carries 1,920 bytes a second, so 4,000 bytes take over two seconds.
  PtyDevice device(device_with([](auto& d) { d.line_baud = 19200; }));
  const fs::path image = image_file(4000);
  ProcessOptions options;
  options.meanwhile = [&device](int pid) {
    // Some blocks in: the device holds part of the image.
    device.wait_until([&] { return device.host_bytes().size() > 300; }, std::chrono::seconds(20));
    ::kill(pid, SIGINT);
  };
  const ProcessResult result =
      run_process(cli, {"flash", "-p", device.path(), "--settle", "20", "-q", image.string()}, options);
  // 128 plus the number of SIGINT, 2: the status by which shells report a program stopped with
  // Ctrl-C.
  EXPECT_EQ(result.exit_status, 130);
  const auto err = lines_of(result.err);
  ASSERT_EQ(err.size(), 1u) << result.err;
  // Which block was under way depends on when the signal arrived, so any number will do. The total
  // is fixed: 4000 / 16 = 250.
  EXPECT_TRUE(std::regex_match(
      err[0], std::regex("tarnwick-cli: interrupted at block [0-9]+ of 250: the device holds a partial image; "
                         "program again")))
      << err[0];
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(device.saved_image().has_value());
}

TEST_F(CliProcess, OptionsThatStopARunEarlySayWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  // Both end before any data goes out but with different statuses: a bootloader of the wrong kind
  // is the device's answer and gives 1, a port that cannot pulse a line is a local problem and
  // gives 2.
  const std::vector<Case> cases = {
      {"another kind",
       {"--expect", "encrypted"},
       1,
       "tarnwick-cli: the bootloader is plain, not encrypted as expected; nothing was written"},
      // A pseudo-terminal has no modem lines.
      {"no line to reset with",
       {"--reset", "dtr"},
       2,
       "tarnwick-cli: cannot reset the board: cannot raise DTR: Inappropriate ioctl for device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, so an image left by one cannot be mistaken for the other's.
    PtyDevice device;
    const ProcessResult result = flash(device, image_file(100), c.options);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(lines_of(result.err), std::vector<std::string>{c.message});
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(device.saved_image().has_value());
  }
}

TEST_F(CliProcess, VerboseShowsEveryFrameWithItsTime) {
  PtyDevice device;
  const ProcessResult result = run_process(cli, {"identify", "-v", "-p", device.path()});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto err = lines_of(result.err);
  ASSERT_EQ(err.size(), 2u) << result.err;
  // The first group is the direction, the second all the byte pairs with their leading spaces. The
  // inner group does not capture, because a repeated capture would keep only the last pair.
  const std::regex frame(" *[0-9]+\\.[0-9]{3} ms ([<>])((?: [0-9a-f]{2})+)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(err[0], parts, frame)) << err[0];
  EXPECT_EQ(parts[1], ">");
  // The sent frame is compared byte for byte; of the reply only the direction is checked, and its
  // time and bytes just have to fit the pattern.
  EXPECT_EQ(parts[2], " 06 aa 6e d2 00 7b");
  ASSERT_TRUE(std::regex_match(err[1], parts, frame)) << err[1];
  EXPECT_EQ(parts[1], "<");
}

TEST_F(CliProcess, WithoutAPortTheOneThatAnswersIsLookedFor) {
  // The simulated devices are not among the machine's listed ports, so none answers here.
  const ProcessResult result = run_process(cli, {"identify", "--timeout", "0.5"});
  EXPECT_EQ(result.exit_status, 2);
  const auto err = lines_of(result.err);
  ASSERT_EQ(err.size(), 1u) << result.err;
  // What follows "tried:" depends on the ports of the machine running the test, so the comparison
  // stops there.
  EXPECT_TRUE(err[0].starts_with("tarnwick-cli: no bootloader answered identify at 19200 baud on any port (tried: "))
      << err[0];
}

TEST_F(CliProcess, VersionForPeopleAndManPages) {
  for (const std::string option : {"--version", "-V"}) {
    const ProcessResult result = run_process(cli, {option});
    EXPECT_EQ(result.exit_status, 0);
    // Three numbers and the end of the line, with no particular version, so a release does not
    // break the test.
    EXPECT_TRUE(std::regex_search(result.out, std::regex("^tarnwick-cli [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << result.out;
  }
}

// ---- a person at a terminal ----------------------------------------------------

// What a terminal `columns` wide shows after `output`, as lines: rows that
// a long line wrapped onto are joined again. As in a real terminal, a
// character in the last column leaves the cursor there and the next one
// wraps to a new row; '\r' returns to the row's start.
std::vector<std::string> screen_of(const std::string& output, std::size_t columns) {
  struct Row {
    std::string text;
    bool wrapped_on = false;  // the row below continues it
  };
  std::vector<Row> rows(1);
  std::size_t row = 0;
  std::size_t column = 0;
  // Set once the last column is filled. With 80 columns, 80 characters stay on one row and the
  // 81st starts the next; a '\r' in between clears the flag, so a line exactly as wide as the
  // terminal can be redrawn in place. Wrapping at once would put each redraw on a new row.
  bool wrap_pending = false;
  for (const char c : output) {
    // These two are the only characters that move the cursor specially. Anything else, an escape
    // sequence included, is put on the screen as ordinary characters.
    if (c == '\r' || c == '\n') {
      column = 0;
      wrap_pending = false;
      if (c == '\n' && ++row == rows.size()) rows.emplace_back();
      continue;
    }
    if (wrap_pending) {
      wrap_pending = false;
      column = 0;
      // Marks the row being left, before `row` moves on, so that the joining step below knows that
      // the next row belongs to the same line.
      rows[row].wrapped_on = true;
      if (++row == rows.size()) rows.emplace_back();
    }
    // Grows the row only when the cursor is past its end. After a '\r' the old characters are
    // overwritten one by one, and the tail of a longer old line stays visible, as on a real
    // screen.
    if (rows[row].text.size() <= column) rows[row].text.resize(column + 1, ' ');
    rows[row].text[column] = c;
    if (column + 1 == columns) {
      wrap_pending = true;
    } else {
      ++column;
    }
  }
  // A wrapped row is full to the last column, so appending the next one restores the line exactly.
  // A new line is begun after each row that does not wrap, which leaves an empty one at the end
  // for the loop below to remove.
  std::vector<std::string> lines(1);
  for (const Row& each : rows) {
    lines.back() += each.text;
    if (!each.wrapped_on) lines.emplace_back();
  }
  // For a line of blanks only, find_last_not_of() returns npos, and npos + 1 is 0, so the whole
  // line is erased.
  for (std::string& text : lines) text.erase(text.find_last_not_of(' ') + 1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Wraps a word in single quotes for the shell. A quote inside has to close the string, add an
// escaped quote and open it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string text = "'";
  for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

// `arguments` of tarnwick-cli run on a pseudo-terminal 80 columns wide, with
// `script`, as a person at a terminal runs them; the lines on its screen.
std::vector<std::string> on_a_terminal(const std::vector<std::string>& arguments, int& status, std::string& output) {
  // The size is set from inside the new terminal, before the program starts, and exec then puts
  // the program in the shell's place. If stty fails, && keeps the program from running at a width
  // the screen model does not expect.
  std::string command = "stty cols 80 rows 24 && exec " + quoted(cli);
  for (const std::string& argument : arguments) command += " " + quoted(argument);
  // --return passes on the command's exit status in place of script's own, and /dev/null takes the
  // recording script would otherwise keep. Standard output and standard error of the program share
  // the terminal, so both arrive in result.out in the order they were written.
  const ProcessResult result = run_process("script", {"--quiet", "--return", "--command", command, "/dev/null"});
  status = result.exit_status;
  output = result.out;
  // Has to be the same width as in the stty command above, or lines would be wrapped and joined in
  // the wrong places.
  return screen_of(result.out, 80);
}

TEST_F(CliProcess, OnATerminalTheBarRunsOnItsOwnLineAfterWhatGoesOut) {
  const fs::path blink = fs::path(TARNWICK_SAMPLES_DIR) / "blink.hex";
  struct Case {
    const char* name;
    DeviceOptions device;
    std::vector<std::string> options;
    fs::path image;
    // The lines before the bar: each one whole on the screen, the one on
    // what goes out last.
    std::vector<std::string> before;
  };
  // Last addresses are one less than the sizes: 3000 bytes end at 0xBB7, 528 at 0x20F, 100 at
  // 0x63. The third device starts answering after 600 ms, so the notice about the reset is on the
  // screen before the line on what goes out.
  const std::vector<Case> cases = {
      {"a binary image",
       {},
       {},
       image_file(3000, "3000.bin"),
       {"sending binary, 0x000000 to 0x000BB7, 3000 bytes, crc32 0x"}},
      // Longer than the terminal is wide: it wraps, and the bar still starts a row of its own.
      {"a HEX file", {}, {}, blink, {"sending Intel HEX, 0x000000 to 0x00020F, 528 bytes, crc32 0x40972f36; left out"}},
      {"a board reset by hand",
       device_with([](auto& d) { d.answer_after = std::chrono::milliseconds(600); }),
       {"--wait"},
       image_file(100, "100.bin"),
       {"waiting for the bootloader: reset the board now", "sending binary, 0x000000 to 0x000063, 100 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyDevice device(c.device);
    std::vector<std::string> arguments{"flash", "--port", device.path(), "--settle", "20", "--timeout", "5"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(c.image.string());
    int status = -1;
    std::string output;
    const std::vector<std::string> lines = on_a_terminal(arguments, status, output);
    ASSERT_EQ(status, 0) << output;
    std::string shown;
    for (const std::string& line : lines) shown += "\n  " + line;
    SCOPED_TRACE("the screen:" + shown);
    // The expected lines, the bar and the summary. However often the bar is redrawn, it has to
    // stay a single line; a redraw that moved down a row would raise the count.
    ASSERT_EQ(lines.size(), c.before.size() + 2);
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.before[i])) << lines[i];
      // The bar is the only thing that opens with '[', so finding one here means it was drawn on
      // the same line as the text.
      EXPECT_EQ(lines[i].find('['), std::string::npos) << "the bar ran into: " << lines[i];
    }
    EXPECT_TRUE(std::regex_match(lines[c.before.size()], std::regex("\\[#+\\] 100% .* total")))
        << lines[c.before.size()];
    EXPECT_TRUE(lines.back().starts_with("flashed ")) << lines.back();
    // What is printed before the bar is never drawn over: the first bar
    // comes after the last line on what goes out.
    EXPECT_LT(output.find(c.before.back()), output.find('[')) << output;
  }
}

// ---- what a script learns ---------------------------------------------------------

TEST_F(CliProcess, JsonGivesAResultObjectForEveryFailure) {
  using Json = nlohmann::json;
  PtyDevice silent(device_with([](auto& d) { d.silent = true; }));
  const fs::path image = image_file(100);
  const fs::path text = folder_ / "notes.bin";
  std::ofstream(text) << "Flash the HEX file beside this one.\n";
  const fs::path one_line = folder_ / "one.hex";
  // A single data record without the end record an Intel HEX file must have.
  std::ofstream(one_line) << ":100000000102030405060708090A0B0C0D0E0F1068";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
  };
  const std::vector<Case> cases = {
      {"an image that is text", {"flash", "--port", silent.path(), text.string()}, 2},
      {"a HEX file of one line", {"flash", "--port", silent.path(), one_line.string()}, 2},
      {"a missing image", {"flash", "--port", silent.path(), (folder_ / "missing.bin").string()}, 2},
      {"a missing port", {"flash", "--port", (folder_ / "ttyNONE").string(), image.string()}, 2},
      {"a bad command line", {"flash", "--port", silent.path(), "--baud", "fast", image.string()}, 2},
      {"no port answers", {"identify", "--timeout", "0.5"}, 2},
      {"no answer to identify", {"flash", "--port", silent.path(), "--timeout", "0.5", image.string()}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    // Goes straight after the command, ahead of the options under test. Even the bad command line
    // has to give its result as JSON.
    arguments.insert(arguments.begin() + 1, "--json");
    const ProcessResult result = run_process(cli, arguments);
    EXPECT_EQ(result.exit_status, c.status) << result.err;
    const auto lines = lines_of(result.out);
    // One object and nothing else, at whatever stage the run failed: reading the command line, the
    // image, the port or the device.
    ASSERT_EQ(lines.size(), 1u) << result.out;
    const Json event = Json::parse(lines[0]);
    EXPECT_EQ(event["event"], "result");
    EXPECT_EQ(event["ok"], false);
    const std::string error = event["error"];
    // The same words as the line on standard error.
    const auto err = lines_of(result.err);
    ASSERT_FALSE(err.empty());
    EXPECT_FALSE(error.empty());
    // Standard error may say more than the event: the last case adds advice on resetting the board
    // after the error itself. Hence a comparison of the beginning.
    EXPECT_TRUE(err.back().starts_with("tarnwick-cli: " + error)) << err.back() << "\n" << error;
  }
  EXPECT_TRUE(silent.host_frames().size() <= 4u) << "only the identify frames of the last case went out";
}

TEST_F(CliProcess, APortNamedTwiceIsOneBoard) {
  const fs::path link = folder_ / "ttyBOARD";
  sim::PtyOptions pty;
  pty.link = link;
  PtyDevice device({}, pty);
  // The terminal's name without its folder, "pts/5" for /dev/pts/5, which the program takes as a
  // name under /dev.
  const std::string under_dev = device.path().substr(std::string("/dev/").size());
  const fs::path image = image_file(300);
  // Three ways to name one terminal twice: the same words, the short name under /dev, and a
  // symbolic link. Comparing the names as text would catch only the first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {device.path(), device.path()}, {device.path(), under_dev}, {link.string(), device.path()}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(first + " and " + second);
    const ProcessResult result = run_process(
        cli, {"flash", "-p", first, "-p", second, "--settle", "20", "--timeout", "2", "-q", image.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(lines_of(result.err),
              std::vector<std::string>{"tarnwick-cli: warning: --port " + second + " names the same port as --port " +
                                       first + "; it is used once"});
    const auto out = lines_of(result.out);
    // Just the summary of a single board: no port name in front and no table, as there would be if
    // the port counted twice.
    ASSERT_EQ(out.size(), 1u) << result.out;
    EXPECT_TRUE(out[0].starts_with("flashed 300 bytes in ")) << out[0];
    ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(*device.saved_image(), contents(image));
  }
}

TEST_F(CliProcess, PortNamesAreReadAsTheirUserMeansThem) {
  const fs::path link = folder_ / "ttyBOARD";
  sim::PtyOptions pty;
  pty.link = link;
  PtyDevice device({}, pty);
  const fs::path below = folder_ / "work";
  fs::create_directories(below);
  struct Case {
    const char* name;
    fs::path working_folder;
    std::string port;
    std::string err;  // empty when the bootloader answers
  };
  // The bare ttyBOARD case runs in the folder that does hold a link of that name, so an answer
  // there would show that the working folder was searched. The last case expects the full path in
  // the message, not "./ttyNONE" as typed.
  const std::vector<Case> cases = {
      {"./ from the working folder", folder_, "./ttyBOARD", ""},
      {"../ from the working folder", below, "../ttyBOARD", ""},
      {"a path as it is", below, link.string(), ""},
      {"a name under /dev", below, device.path().substr(std::string("/dev/").size()), ""},
      {"a bare name is under /dev, not here", folder_, "ttyBOARD",
       "tarnwick-cli: cannot open /dev/ttyBOARD: No such file or directory"},
      {"./ names the working folder's file in messages", below, "./ttyNONE",
       "tarnwick-cli: cannot open " + (below / "ttyNONE").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // env -C changes the folder for the child alone; the test process keeps its own, on which
    // other relative paths may depend.
    const ProcessResult result =
        run_process("env", {"-C", c.working_folder.string(), cli, "identify", "--port", c.port, "--timeout", "2"});
    if (c.err.empty()) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, "plain\n");
    } else {
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(lines_of(result.err), std::vector<std::string>{c.err});
    }
  }
}

TEST_F(CliProcess, WaitAlsoWaitsForAPortThatIsNotThereYet) {
  PtyDevice device;
  const fs::path late = folder_ / "ttyLATE";
  const fs::path image = image_file(300);
  ProcessOptions options;
  // A board plugged in after the run began: its port appears only then.
  options.meanwhile = [&](int) {
    // Gives the program time to find the port missing and say so; the device itself has been
    // running all along, only its name is late.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    fs::create_symlink(device.path(), late);
  };
  const ProcessResult result = run_process(
      cli, {"flash", "--port", late.string(), "--wait", "--timeout", "10", "--settle", "20", "-q", image.string()},
      options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // Only the notice about the missing port: the bootloader answers as soon as the port is there,
  // so no second request to reset the board may follow.
  EXPECT_EQ(lines_of(result.err),
            std::vector<std::string>{"waiting for " + late.string() + " to appear: plug in or reset the board now"});
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*device.saved_image(), contents(image));

  // The same wait without an end to it: when the timeout has passed, the usual error for a missing
  // port comes with status 2, and with the time spent waiting added.
  const fs::path never = folder_ / "ttyNEVER";
  const ProcessResult gone = run_process(cli, {"identify", "--port", never.string(), "--wait", "--timeout", "0.5"});
  EXPECT_EQ(gone.exit_status, 2);
  EXPECT_EQ(lines_of(gone.err),
            (std::vector<std::string>{
                "waiting for " + never.string() + " to appear: plug in or reset the board now",
                "tarnwick-cli: cannot open " + never.string() + ": No such file or directory (waited 0.5 s for it)"}));
}

// A wait that took no time is not one to leave out of the rate.
TEST_F(CliProcess, WithoutASettleWaitTheSummarySaysNothingOfOne) {
  const fs::path image = image_file(200);
  PtyDevice device(device_with([](auto&) {}));
  const ProcessResult result = flash(device, image, {"--settle", "0", "-q"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto out = lines_of(result.out);
  ASSERT_EQ(out.size(), 1u) << result.out;
  // After the rate the pattern closes the bracket at once, so a summary that went on with "not
  // counting" would not match.
  EXPECT_TRUE(std::regex_match(out[0], std::regex("flashed 200 bytes in [0-9.]+ s \\([0-9.]+ bytes/s\\) to .* at "
                                                  "19200 baud, plain bootloader")))
      << out[0];
}

TEST_F(CliProcess, TheRateLeavesOutTheWaitForAReset) {
  using Json = nlohmann::json;
  const fs::path image = image_file(2000);
  // The line takes about half a second for the image, long enough that the
  // printed times measure it to well within a per cent.
  PtyDevice device(device_with([](auto& d) {
    d.answer_after = std::chrono::milliseconds(1500);
    d.line_baud = 57600;
  }));
  const ProcessResult result =
      flash(device, image, {"--wait", "--timeout", "10", "--settle", "20", "-q", "--baud", "57600"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto out = lines_of(result.out);
  ASSERT_EQ(out.size(), 1u) << result.out;
  std::smatch parts;
  // The four groups are the total time, the rate, the settle wait and the wait for the bootloader,
  // all as printed and so rounded.
  ASSERT_TRUE(std::regex_search(out[0], parts,
                                std::regex("^flashed 2000 bytes in ([0-9.]+) s \\(([0-9.]+) bytes/s, not counting the "
                                           "([0-9.]+) s settle wait and ([0-9.]+) s waiting for the bootloader\\)")))
      << out[0];
  const double total = std::stod(parts[1]);
  const double rate = std::stod(parts[2]);
  const double settle = std::stod(parts[3]);
  const double waited = std::stod(parts[4]);
  // The device counts its 1.5 s from its own start, a little before the program begins to wait, so
  // the program may see less than that. 1.0 leaves room for a slow start.
  EXPECT_GE(waited, 1.0);
  EXPECT_GT(total, settle + waited);
  // The rate is that of the bytes on their way, with neither wait in it.
  EXPECT_NEAR(rate * (total - settle - waited), 2000, 2000 * 0.1) << out[0];

  PtyDevice again(device_with([](auto& d) { d.answer_after = std::chrono::milliseconds(1500); }));
  const ProcessResult json = flash(again, image, {"--wait", "--timeout", "10", "--settle", "20", "-q", "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  // The result is the last event of a run, after start and progress.
  const Json end = Json::parse(lines_of(json.out).back());
  EXPECT_EQ(end["event"], "result");
  EXPECT_GE(end["seconds_waiting"].get<double>(), 1.0);
  EXPECT_GT(end["seconds"].get<double>(), end["seconds_waiting"].get<double>());
}

// Compares two listings of the same machine, so it needs no particular port and also holds where
// there is none: both lists are then empty.
TEST_F(CliProcess, PortsRuns) {
  const ProcessResult result = run_process(cli, {"ports"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The long listing names the same ports, each at the start of its line.
  const ProcessResult long_listing = run_process(cli, {"ports", "-l"});
  EXPECT_EQ(long_listing.exit_status, 0) << long_listing.err;
  const auto names = lines_of(result.out);
  const auto described = lines_of(long_listing.out);
  // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(described.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(described[i].starts_with(names[i])) << described[i];
}

}  // namespace
}  // namespace tarnwick::testing
