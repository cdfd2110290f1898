#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "sim_test_support.h"

extern char** environ;

namespace tarnwick::sim {
namespace {

using namespace std::chrono_literals;
using testing::block_at;
using testing::io_timeout;
using testing::pattern_image;
using testing::reply;
using testing::TerminalHost;
using Bytes = std::vector<std::uint8_t>;

// tarnwick-sim run as a child with its standard output on a pipe; killed if a test leaves it.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    output_ = UniqueFd(pipe_ends[0]);
    const UniqueFd write_end(pipe_ends[1]);

    std::vector<std::string> words{TARNWICK_SIM_EXECUTABLE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      throw std::system_error(error, std::generic_category(), "posix_spawn");
    }
  }

  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The next line of standard output without its newline; nothing if none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      if (!read_more(deadline)) {
        return std::nullopt;
      }
    }
  }

  // Everything up to end of output.
  std::string read_rest(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_more(deadline)) {
    }
    return std::exchange(buffered_, {});
  }

  void send_signal(int number) const { ::kill(pid_, number); }

  // The exit status, or nothing if the process is still running when `timeout` passes.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{output_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char chunk[256];
    const ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
    if (got <= 0) {
      return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  UniqueFd output_;
  std::string buffered_;
};

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnwick-sim-exe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

class StopSignal : public TempFolder, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, PrintsTheTerminalFirstAndExitsCleanly) {
  const std::filesystem::path link = folder_ / "port";
  SimProcess sim({"--link", link.string()});
  const std::optional<std::string> first_line = sim.read_line(io_timeout);
  ASSERT_TRUE(first_line.has_value());
  struct stat terminal {};
  ASSERT_EQ(::stat(first_line->c_str(), &terminal), 0) << *first_line << ": " << std::strerror(errno);
  EXPECT_TRUE(S_ISCHR(terminal.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(link), *first_line);

  sim.send_signal(GetParam());
  EXPECT_EQ(sim.wait_for_exit(io_timeout), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(link)));
}

INSTANTIATE_TEST_SUITE_P(Executable, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& case_info) {
                           return std::string(case_info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(Executable, HelpExitsZero) {
  SimProcess sim({"--help"});
  const std::string help = sim.read_rest(io_timeout);
  EXPECT_EQ(sim.wait_for_exit(io_timeout), 0);
  EXPECT_TRUE(help.starts_with("Usage: tarnwick-sim")) << help;
  EXPECT_NE(help.find("image received: <size> bytes, crc32 0x<crc>"), std::string::npos);
}

class BadCommandLine : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadCommandLine, ExitsTwoWithoutOpeningATerminal) {
  SimProcess sim(GetParam());
  EXPECT_EQ(sim.wait_for_exit(io_timeout), 2);
  EXPECT_EQ(sim.read_rest(io_timeout), "");
}

INSTANTIATE_TEST_SUITE_P(
    Executable, BadCommandLine,
    ::testing::Values(std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--kind", "secret"},
                      std::vector<std::string>{"--drop", "0"}, std::vector<std::string>{"--max-size"},
                      std::vector<std::string>{"--once=yes"}, std::vector<std::string>{"--baud", "9600"}));

class FlashOnce : public TempFolder, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(FlashOnce, SavesTheImageAndPrintsItsSummary) {
  const std::filesystem::path saved = folder_ / "image.bin";
  std::vector<std::string> arguments{"--once", "--save", saved.string()};
  arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
  SimProcess sim(arguments);
  const std::optional<std::string> terminal = sim.read_line(io_timeout);
  ASSERT_TRUE(terminal.has_value());

  const Bytes image = pattern_image(40);
  {
    TerminalHost host(*terminal);
    host.write_all(command_frame(Command::identify));
    ASSERT_EQ(host.read_bytes(6, io_timeout), reply(Reply::boot_plain));
    host.write_all(size_frame(40));
    for (std::size_t offset = 0; offset < image.size(); offset += max_block_bytes) {
      host.write_all(block_at(image, offset));
      ASSERT_EQ(host.read_bytes(6, io_timeout).size(), 6U) << "block at " << offset;
    }
    host.write_all(command_frame(Command::finish));
  }

  const std::optional<std::string> summary = sim.read_line(io_timeout);
  ASSERT_TRUE(summary.has_value());
  std::smatch fields;
  ASSERT_TRUE(
      std::regex_match(*summary, fields, std::regex(R"(image received: (\d+) bytes, crc32 0x([0-9a-f]{8}))")))
      << *summary;
  EXPECT_EQ(std::stoul(fields[1]), image.size());
  EXPECT_EQ(std::stoul(fields[2], nullptr, 16), crc32(image));

  EXPECT_EQ(sim.wait_for_exit(io_timeout), 0);
  std::ifstream file(saved, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), {}), image);
}

INSTANTIATE_TEST_SUITE_P(Executable, FlashOnce,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--line-model", "--baud", "115200",
                                                                    "--write-ms", "1"}));

}  // namespace
}  // namespace tarnwick::sim
