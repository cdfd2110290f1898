/*
 * Runs the simulator executable as a child process and checks what a user or script sees of it:
 * output, exit code, and the files and links it leaves or removes. Tests that need a terminal
 * first read one line from the child, which is the terminal's path, and then open that path as the
 * host to exchange frames. The child ends by a signal, by finishing a --once transfer, or by
 * itself after an informational or rejected command line. Waits are bounded by io_timeout so that
 * a stuck child fails the test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "sim_test_support.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::sim {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::ChildProcess;
using tarnwick::testing::TempDir;
using testing::block_at;
using testing::io_timeout;
using testing::pattern_image;
using testing::reply;
using testing::TerminalHost;
using Bytes = std::vector<std::uint8_t>;

// tarnwick-sim run as a child with its output on pipes; killed if a test leaves it.
class SimProcess : public ChildProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& arguments) : ChildProcess(with_program(arguments)) {}

 private:
  // Static because it runs while the base class's argument is being built, before any SimProcess
  // exists. The executable's path goes first, as the child's argv[0].
  static std::vector<std::string> with_program(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{TARNWICK_SIM_EXECUTABLE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
  }
};

class TempFolder : public ::testing::Test {
 protected:
  // Must stay declared before folder_, which is initialized from it; members are constructed in
  // declaration order.
  TempDir scratch_;
  const std::filesystem::path& folder_ = scratch_.path();
};

class StopSignal : public TempFolder, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, PrintsTheTerminalFirstAndExitsCleanly) {
  const std::filesystem::path link = folder_ / "port";
  SimProcess sim({"--link", link.string()});
  // Waiting for this line is also the synchronization: the terminal and the link are inspected
  // right after it, so both must exist by the time the path is printed.
  const std::optional<std::string> first_line = sim.read_line(io_timeout);
  ASSERT_TRUE(first_line.has_value());
  struct stat terminal {};
  ASSERT_EQ(::stat(first_line->c_str(), &terminal), 0) << *first_line << ": " << std::strerror(errno);
  EXPECT_TRUE(S_ISCHR(terminal.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(link), *first_line);

  sim.send_signal(GetParam());
  // Exit code 0 means the child handled the signal and ended normally rather than being killed by
  // it.
  EXPECT_EQ(sim.wait_for_exit(io_timeout), 0);
  // symlink_status looks at the link itself, so a leftover link whose terminal is gone would still
  // be noticed; following it would hide that.
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(link)));
}

INSTANTIATE_TEST_SUITE_P(Executable, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& case_info) {
                           return std::string(case_info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(Executable, HelpExitsZero) {
  SimProcess sim({"--help"});
  // Output is drained before waiting for the exit, since a child blocks when it writes to a full
  // pipe.
  const std::string help = sim.read_rest(io_timeout);
  EXPECT_EQ(sim.wait_for_exit(io_timeout), 0);
  EXPECT_TRUE(help.starts_with("Usage: tarnwick-sim")) << help;
  EXPECT_NE(help.find("image received: <size> bytes, crc32 0x<crc>"), std::string::npos);
}

TEST(Executable, VersionExitsZeroWithoutOpeningATerminal) {
  SimProcess sim({"--version"});
  const std::string version = sim.read_rest(io_timeout);
  EXPECT_EQ(sim.wait_for_exit(io_timeout), 0);
  // regex_match must cover the whole output, so a terminal path printed before or after the
  // version would fail here.
  EXPECT_TRUE(std::regex_match(version, std::regex("tarnwick-sim [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version;
}

class BadCommandLine : public ::testing::TestWithParam<std::vector<std::string>> {};

// Empty output shows that no terminal path was announced before the arguments were rejected.
TEST_P(BadCommandLine, ExitsTwoWithoutOpeningATerminal) {
  SimProcess sim(GetParam());
  EXPECT_EQ(sim.wait_for_exit(io_timeout), 2);
  EXPECT_EQ(sim.read_rest(io_timeout), "");
}

// In order: an unknown option, an unknown value, a zero count, a missing value, a value given to a
// flag, and --baud without --line-model. FlashOnce passes those last two together and succeeds.
INSTANTIATE_TEST_SUITE_P(
    Executable, BadCommandLine,
    ::testing::Values(std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--kind", "secret"},
                      std::vector<std::string>{"--drop", "0"}, std::vector<std::string>{"--max-size"},
                      std::vector<std::string>{"--once=yes"}, std::vector<std::string>{"--baud", "9600"}));

// --adapter-sysfs, for tests of a host that lowers an FTDI adapter's timer.
class AdapterSysfs : public TempFolder {};

TEST_F(AdapterSysfs, ShowsTheTimerAndSaysWhatTheTransfersWaitedFor) {
  const std::filesystem::path root = folder_ / "devices";
  SimProcess sim({"--adapter-sysfs", root.string()});
  const std::optional<std::string> terminal = sim.read_line(io_timeout);
  ASSERT_TRUE(terminal.has_value());
  // Sysfs names can't hold a slash, so it is written as an exclamation mark: /dev/pts/5 becomes
  // pts!5.
  std::string name = terminal->substr(std::string("/dev/").size());
  std::replace(name.begin(), name.end(), '/', '!');
  {
    std::ifstream file(root / name / "latency_timer");
    std::string timer;
    std::getline(file, timer);
    EXPECT_EQ(timer, "16") << "an FTDI adapter's timer until someone lowers it";
    // The inner scope ends the host before the child is told to stop. Its single identify gets a
    // single reply, which is the one transfer at 16 ms in the final message.
    TerminalHost host(*terminal);
    host.write_all(command_frame(Command::identify));
    EXPECT_EQ(host.read_bytes(6, io_timeout), reply(Reply::boot_plain));
  }
  sim.send_signal(SIGTERM);
  EXPECT_EQ(sim.wait_for_exit(io_timeout), 0);
  // Collects the rest of the output before err() is compared; the deadline is an absolute time,
  // unlike the timeouts elsewhere.
  sim.read_to_end(std::chrono::steady_clock::now() + io_timeout);
  EXPECT_EQ(sim.err(), "tarnwick-sim: adapter transfers: 1 at 16 ms\n");
  EXPECT_FALSE(std::filesystem::exists(root));
}

class FlashOnce : public TempFolder, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(FlashOnce, SavesTheImageAndPrintsItsSummary) {
  const std::filesystem::path saved = folder_ / "image.bin";
  std::vector<std::string> arguments{"--once", "--save", saved.string()};
  arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
  SimProcess sim(arguments);
  const std::optional<std::string> terminal = sim.read_line(io_timeout);
  ASSERT_TRUE(terminal.has_value());

  // Not a multiple of the 16-byte block: offsets 0, 16 and 32 leave 8 bytes for the last block.
  const Bytes image = pattern_image(40);
  {
    TerminalHost host(*terminal);
    host.write_all(command_frame(Command::identify));
    ASSERT_EQ(host.read_bytes(6, io_timeout), reply(Reply::boot_plain));
    host.write_all(size_frame(40));
    for (std::size_t offset = 0; offset < image.size(); offset += max_block_bytes) {
      host.write_all(block_at(image, offset));
      // Only the length is checked because the reply differs: the block that completes the image
      // is answered with done, earlier ones with block_ok. Waiting for each reply keeps the host
      // in step with the device.
      ASSERT_EQ(host.read_bytes(6, io_timeout).size(), 6U) << "block at " << offset;
    }
    host.write_all(command_frame(Command::finish));
  }

  const std::optional<std::string> summary = sim.read_line(io_timeout);
  ASSERT_TRUE(summary.has_value());
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(*summary, fields, std::regex(R"(image received: (\d+) bytes, crc32 0x([0-9a-f]{8}))")))
      << *summary;
  EXPECT_EQ(std::stoul(fields[1]), image.size());
  EXPECT_EQ(std::stoul(fields[2], nullptr, 16), crc32(image));

  // No signal is sent: --once has to end the child by itself. The saved file is read only after
  // the exit, when the child can no longer be writing it.
  EXPECT_EQ(sim.wait_for_exit(io_timeout), 0);
  std::ifstream file(saved, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), {}), image);
}

INSTANTIATE_TEST_SUITE_P(Executable, FlashOnce,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--line-model", "--baud", "115200", "--write-ms",
                                                                    "1"}));

}  // namespace
}  // namespace tarnwick::sim
