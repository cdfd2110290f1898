// tarnwick-cli as a script runs it: the real executable, a real
// pseudo-terminal, the simulated bootloader at the other end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ComPort/ComPort.h"
#include "sim/sim_device.h"
#include "tests/cli/subprocess.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using sim::DeviceOptions;
using sim::PtyDevice;

// The path is a macro that the build has to define, so the tests start the executable it names and
// do not search for one.
const std::string cli = TARNWICK_CLI_EXECUTABLE;

// Short waits keep failing runs quick; nothing here depends on how long anything took.
const std::vector<std::string> fast = {"--timeout", "0.5", "--settle", "20"};

// Splits at newlines and drops them. "a\nb" and "a\nb\n" both give two lines, and empty text gives
// none, so a line count cannot show whether the last newline was written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each test a folder of its own and helpers that write an image, run a flash and read a file
// back. The devices belong to the tests, since their options differ.
class CliProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run at the same time out
    // of each other's files.
    folder_ = fs::temp_directory_path() /
              ("tarnwick-cli-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown can leave a folder behind, and process ids are reused.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  // Runs after a failed ASSERT too, because that only leaves the test body.
  void TearDown() override { fs::remove_all(folder_); }

  // Byte i is (i * 31 + 7) mod 256: 7, 38, 69 and so on. Neighbouring 16-byte blocks therefore
  // differ, and a lost or swapped one shows in a comparison. Writing the same name again replaces
  // the file, and the stream is closed before the caller gets the path.
  fs::path image_file(std::size_t size, const std::string& name = "image.bin") const {
    const fs::path path = folder_ / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 31 + 7) & 0xFF));
    return path;
  }

  // A file that cannot be opened reads as empty here, not as an error.
  static std::vector<std::uint8_t> contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The image goes last, after the options. Without `extra` the short waits apply and --quiet is
  // absent, so progress appears on stderr.
  static ProcessResult flash(const PtyDevice& device, const fs::path& image, std::vector<std::string> extra = fast) {
    std::vector<std::string> arguments{"flash", "--port", device.path()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(image.string());
    return run_process(cli, arguments);
  }

  fs::path folder_;
};

TEST_F(CliProcess, FlashesTheWholeImage) {
  // One byte, one 16-byte block plus a byte, a size that ends in a half block, and the largest
  // size accepted.
  for (std::size_t size : {1, 17, 1000, 65535}) {
    // A new device for each size, so an image saved in the previous round cannot satisfy the wait
    // below.
    PtyDevice device;
    const fs::path image = image_file(size);
    const ProcessResult result = flash(device, image, {"--timeout", "2", "--settle", "20", "--quiet"});
    ASSERT_EQ(result.exit_status, 0) << size << ": " << result.err;
    EXPECT_EQ(result.err, "") << size;
    const auto out = lines_of(result.out);
    ASSERT_EQ(out.size(), 1u) << size;
    // Only the start is compared, because the time taken follows it.
    EXPECT_EQ(out[0].rfind("flashed " + std::to_string(size) + " bytes in ", 0), 0u) << out[0];
    // The process can end before the simulated device has saved the image, so this waits for it
    // instead of reading at once.
    ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(5))) << size;
    EXPECT_EQ(*device.saved_image(), contents(image)) << size;
  }
}

TEST_F(CliProcess, ReportsProgressToALogEveryTenth) {
  PtyDevice device;
  const ProcessResult result = flash(device, image_file(1000));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto err = lines_of(result.err);
  ASSERT_EQ(err.size(), 10u) << result.err;
  // Progress moves in 16-byte blocks: six make 96 bytes, still short of a tenth, and the seventh
  // makes 112. The line names the tenth that was passed, not the exact 11.2%.
  EXPECT_EQ(err.front(), "flashing: 10% (112 of 1000 bytes)");
  EXPECT_EQ(err.back(), "flashing: 100% (1000 of 1000 bytes)");
}

TEST_F(CliProcess, NoiseOnTheLineDoesNotDerailARun) {
  DeviceOptions noisy;
  // Both disturbances are set at once, so a reader that expects whole replies back to back would
  // fail here.
  noisy.noise_bytes_after_reply = 3;
  noisy.split_reply_gap = std::chrono::milliseconds(1);
  PtyDevice device(noisy);
  const fs::path image = image_file(300);
  const ProcessResult result = flash(device, image, {"--timeout", "2", "--settle", "20", "--quiet"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*device.saved_image(), contents(image));
}

TEST_F(CliProcess, DeviceTroubleEndsWithStatus1AndSaysWhere) {
  struct Case {
    const char* name;
    DeviceOptions device;
    std::string message;
  };
  // The entries are filled by index below, so a new case needs a larger count here first.
  std::vector<Case> cases(4);
  cases[0].name = "size refused";
  // One byte less than the 1000-byte image used for all the cases.
  cases[0].device.max_size = 999;
  cases[0].message = "tarnwick-cli: the device refused the image size (1000 bytes)";
  cases[1].name = "stops answering";
  // 1000 bytes make 63 blocks, the last of 8 bytes. Block 37 starts at (37 - 1) * 16 = 576.
  cases[1].device.drop_nth_data_frame = 37;
  cases[1].message = "tarnwick-cli: no reply after block 37 of 63 (offset 576)";
  cases[2].name = "hangs up";
  cases[2].device.hang_up_at_nth_data_frame = 5;
  cases[2].message =
      "tarnwick-cli: lost the serial line after block 5 of 63 (offset 64): "
      "the serial line hung up (device removed or closed)";
  cases[3].name = "silent";
  cases[3].device.silent = true;
  // How many identify frames fit in the timeout depends on the clock.
  cases[3].message = "tarnwick-cli: no reply to identify (sent ";
  for (const Case& c : cases) {
    PtyDevice device(c.device);
    const ProcessResult result = flash(device, image_file(1000), {"--timeout", "0.5", "--settle", "20", "--quiet"});
    EXPECT_EQ(result.exit_status, 1) << c.name;
    const auto err = lines_of(result.err);
    // With --quiet the error is the only thing on stderr, so a second line of any kind fails the
    // case.
    ASSERT_EQ(err.size(), 1u) << c.name << ": " << result.err;
    // Compares just the length of the expected text, which lets the "silent" case stop before its
    // varying count.
    EXPECT_EQ(err[0].substr(0, c.message.size()), c.message) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
  }
}

TEST_F(CliProcess, LocalProblemsEndWithStatus2BeforeAnythingIsSent) {
  PtyDevice device;
  const fs::path empty = image_file(0, "empty.bin");
  // One byte over the limit, so this fails on size alone.
  const fs::path largest_plus_one = image_file(65536, "big.bin");
  const fs::path missing = folder_ / "missing.bin";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing image", {"flash", "--port", device.path(), missing.string()},
       "tarnwick-cli: Cannot open file \"" + missing.string() + "\": No such file or directory"},
      {"65,536-byte image", {"flash", "--port", device.path(), largest_plus_one.string()},
       "tarnwick-cli: image \"" + largest_plus_one.string() + "\" has 65536 bytes; the device takes at most 65535"},
      {"empty image", {"flash", "--port", device.path(), empty.string()},
       "tarnwick-cli: image \"" + empty.string() + "\" is empty"},
      {"a folder", {"flash", "--port", device.path(), folder_.string()},
       "tarnwick-cli: Cannot open file \"" + folder_.string() + "\": not a regular file"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run_process(cli, c.arguments);
    EXPECT_EQ(result.exit_status, 2) << c.name;
    // Comparing whole vectors checks the text and that nothing else was printed.
    EXPECT_EQ(lines_of(result.err), std::vector<std::string>{c.message}) << c.name;
  }
  // Checked after all the cases, so a byte sent by any one of them fails the test.
  EXPECT_TRUE(device.host_bytes().empty()) << "the device heard something";
}

TEST_F(CliProcess, PortsThatCannotBeOpenedEndWithStatus2) {
  PtyDevice device;
  TComPort holder;
  // This process keeps the port open until the test ends, which is what makes it busy for the
  // child process. It writes nothing itself, so the check on host_bytes still holds.
  holder.SetPort(device.path());
  ASSERT_TRUE(holder.Open());
  const fs::path image = image_file(100);
  struct Case {
    const char* name;
    std::string port;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing port", (folder_ / "ttyNONE").string(),
       "tarnwick-cli: cannot open " + (folder_ / "ttyNONE").string() + ": No such file or directory"},
      {"busy port", device.path(), "tarnwick-cli: " + device.path() + " is in use by another program"},
  };
  for (const Case& c : cases) {
    // The loop variable is a std::string, so the == below compares text and not pointers.
    for (const std::string command : {"flash", "identify"}) {
      std::vector<std::string> arguments{command, "--port", c.port, "--timeout", "0.5"};
      if (command == "flash") arguments.push_back(image.string());
      const ProcessResult result = run_process(cli, arguments);
      EXPECT_EQ(result.exit_status, 2) << c.name << ", " << command;
      EXPECT_EQ(lines_of(result.err), std::vector<std::string>{c.message}) << c.name << ", " << command;
    }
  }
  EXPECT_TRUE(device.host_bytes().empty()) << "the device heard something";
}

TEST_F(CliProcess, BadCommandLinesEndWithStatus2AndOneLine) {
  const std::string image = image_file(10).string();
  // The entries cover missing, surplus, malformed and unknown arguments, and options given to a
  // command that does not take them. Nothing here needs ttyS0 to exist.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"program"},
      {"flash", image},
      {"flash", "--port", "ttyS0"},
      {"flash", "--port", "ttyS0", image, image},
      {"flash", "--port", "ttyS0", "--baud", "fast", image},
      {"flash", "--port", "ttyS0", "--baud", "0", image},
      {"flash", "--port", "ttyS0", "--timeout", "0", image},
      {"flash", "--port", "ttyS0", "--settle", "-1", image},
      {"flash", "--port", "ttyS0", "--quiet=yes", image},
      {"flash", "--port", "ttyS0", "--colour", image},
      {"identify", "--port"},
      {"identify", "--port", "ttyS0", "--settle", "5"},
      {"ports", "--port", "ttyS0"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    for (const std::string& word : arguments) shown += word + " ";
    const ProcessResult result = run_process(cli, arguments);
    EXPECT_EQ(result.exit_status, 2) << shown;
    const auto err = lines_of(result.err);
    ASSERT_EQ(err.size(), 1u) << shown << ": " << result.err;
    EXPECT_EQ(err[0].rfind("tarnwick-cli: ", 0), 0u) << err[0];
    // Failing to open a port also ends with status 2. The pointer to --help is what shows that the
    // command line itself was rejected.
    EXPECT_NE(err[0].find("--help"), std::string::npos) << err[0];
  }
}

TEST_F(CliProcess, HelpForEveryCommand) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "Usage: tarnwick-cli COMMAND"},
      {{"help", "flash"}, "Usage: tarnwick-cli flash"},
      {{"flash", "--help"}, "Usage: tarnwick-cli flash"},
      {{"identify", "--help"}, "Usage: tarnwick-cli identify"},
      {{"ports", "--help"}, "Usage: tarnwick-cli ports"},
  };
  // Help has to win over missing arguments: "flash --help" names neither a port nor an image and
  // still ends with status 0.
  for (const auto& [arguments, first_words] : cases) {
    const ProcessResult result = run_process(cli, arguments);
    EXPECT_EQ(result.exit_status, 0) << first_words;
    EXPECT_EQ(result.out.rfind(first_words, 0), 0u) << result.out;
  }
}

TEST_F(CliProcess, IdentifyPrintsTheKind) {
  for (const auto& [kind, word] : {std::pair{sim::BootKind::plain, "plain"}, std::pair{sim::BootKind::encrypted, "encrypted"}}) {
    DeviceOptions options;
    options.kind = kind;
    PtyDevice device(options);
    const ProcessResult result = run_process(cli, {"identify", "--port", device.path(), "--timeout", "2"});
    EXPECT_EQ(result.exit_status, 0) << word << ": " << result.err;
    // The whole output is compared, so a script can read the word without parsing.
    EXPECT_EQ(result.out, std::string(word) + "\n");
  }
}

TEST_F(CliProcess, PortsRuns) {
  // Which ports exist depends on the machine, so stdout is not compared; a machine with none has
  // to pass as well.
  const ProcessResult result = run_process(cli, {"ports"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace tarnwick::testing
