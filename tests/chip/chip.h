#pragma once
// A simulated PIC18 with our bootloader, on a pseudo-terminal: gpsim runs the
// part headless with our bridge module on its USART pins. The part starts as
// a new one programmed with the bootloader alone: everything above it erased.
// The terminal is the fixture's and outlives the part, as a board's serial
// adapter outlives the power of its chip.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/byte_array.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace tarnwick::testing {

struct Part {
  std::string name;  // as the firmware files name it: 18f452
  std::string gpsim_name;
  std::uint32_t clock_hz;
  std::uint32_t flash_end;
};

inline const Part p18f452{"18f452", "p18f452", 40'000'000, 0x8000};
inline const Part p18f4550{"18f4550", "p18f4550", 48'000'000, 0x8000};
inline const Part p18f4620{"18f4620", "p18f4620", 40'000'000, 0x10000};

inline constexpr std::uint32_t application_start = 0x0800;

inline std::string firmware_hex(const Part& part, std::uint32_t baud) {
  return std::string(TARNWICK_FIRMWARE_DIR) + "/tarnwick-boot-" + part.name + "-" + std::to_string(baud) + ".hex";
}

inline std::string test_app_hex(const Part& part, std::uint32_t baud) {
  return std::string(TARNWICK_CHIP_APP_DIR) + "/test-app-" + part.name + "-" + std::to_string(baud) + ".hex";
}

// What the test application says once it runs.
inline const std::string app_line = "tarnwick test application running\r\n";

// The program memory a HEX file gives from `from` up to `to`, gaps erased,
// by srec_cat rather than our own reader.
inline ByteArray hex_image(const std::string& hex, std::uint32_t from, std::uint32_t to, const TempDir& dir) {
  const auto out = dir.path() / "reference.bin";
  const ProcessResult converted =
      run_process(TARNWICK_SREC_CAT_EXECUTABLE,
                  {"(", hex, "-intel", "-fill", "0xFF", "-over", hex, "-intel", ")", "-crop", std::to_string(from),
                   std::to_string(to), "-offset", "-" + std::to_string(from), "-o", out.string(), "-binary"});
  if (converted.exit_status != 0) throw std::runtime_error("srec_cat: " + converted.err);
  std::ifstream in(out, std::ios::binary);
  return ByteArray(std::istreambuf_iterator<char>(in), {});
}

struct ChipSetup {
  Part part = p18f452;
  std::uint32_t baud = 115200;
  bool realtime = false;
  // TARNWICK_BRIDGE_... settings: faults injected on the way to the chip.
  std::vector<std::pair<std::string, std::string>> bridge;
  // Where the terminal's link goes; empty: in the chip's own folder.
  std::string link;
  // An application already in the part at power-up (a HEX file), as after an
  // earlier run; empty: the bootloader alone.
  std::string preloaded;
};

class Chip {
 public:
  explicit Chip(ChipSetup setup) : setup_(std::move(setup)) {
    const auto& dir = folder_.path();
    const std::string loaded = (dir / "chip.hex").string();
    // Erased flash reads 0xFF on the part; gpsim leaves memory that no file
    // gave as 0x3FFF, which our bootloader would take for an application.
    std::vector<std::string> merge = {"(", firmware_hex(setup_.part, setup_.baud), "-intel"};
    if (!setup_.preloaded.empty()) {
      merge.insert(merge.end(), {setup_.preloaded, "-intel", "-crop", std::to_string(application_start),
                                 std::to_string(setup_.part.flash_end)});
    }
    merge.insert(merge.end(),
                 {")", "-fill", "0xFF", "0", std::to_string(setup_.part.flash_end), "-o", loaded, "-intel"});
    const ProcessResult filled = run_process(TARNWICK_SREC_CAT_EXECUTABLE, merge);
    if (filled.exit_status != 0) throw std::runtime_error("srec_cat: " + filled.err);
    link_ = setup_.link.empty() ? (dir / "port").string() : setup_.link;
    dump_ = (dir / "program-memory.bin").string();
    make_terminal();
    std::ofstream(dir / "chip.stc") << "load " << loaded << "\n"
                                    << "frequency " << setup_.part.clock_hz << "\n"
                                    << "module library " << TARNWICK_GPSIM_BRIDGE << "\n"
                                    << "module load tarnwick_bridge bridge\n"
                                    << "node tx\nattach tx portc6 bridge.from_chip\n"
                                    << "node rx\nattach rx portc7 bridge.to_chip\n"
                                    << "node mclr\nattach mclr MCLR bridge.reset\n"
                                    << "run\n";
    start();
  }

  ~Chip() {
    stop();
    std::filesystem::remove(link_);
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  [[nodiscard]] const std::string& port() const { return link_; }

  // What gpsim and the bridge said so far.
  [[nodiscard]] std::string log() const {
    std::ifstream in(folder_.path() / "gpsim.log", std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // gpsim's prompt, once per command, says nothing a reader needs.
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
      if (text.compare(at, 9, "**gpsim> ") == 0) {
        at += 9;
      } else {
        shown.push_back(text[at++]);
      }
    }
    return shown.size() > 4000 ? shown.substr(0, 4000) + "\n..." : shown;
  }

  // The part's whole program memory, as it is now.
  [[nodiscard]] ByteArray program_memory() const {
    std::filesystem::remove(dump_);
    ::kill(pid_, SIGUSR2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(dump_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the chip did not write its program memory; gpsim said:\n" + log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(dump_, std::ios::binary);
    return ByteArray(std::istreambuf_iterator<char>(in), {});
  }

  // After the bridge cut the part's power (POWER_OFF_AT), powers it up again
  // with the flash it kept, on the same terminal.
  void power_up_again() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the part did not lose its power");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (stdin_writer_ >= 0) ::close(stdin_writer_);
    stdin_writer_ = -1;
    std::erase_if(setup_.bridge, [](const auto& setting) { return setting.first == "POWER_OFF_AT"; });
    const ProcessResult kept = run_process(TARNWICK_SREC_CAT_EXECUTABLE,
                                           {dump_, "-binary", "-o", (folder_.path() / "chip.hex").string(), "-intel"});
    if (kept.exit_status != 0) throw std::runtime_error("srec_cat: " + kept.err);
    start();
  }

  [[nodiscard]] ByteArray application_memory(std::size_t size) const {
    const ByteArray all = program_memory();
    if (all.size() < application_start + size) throw std::runtime_error("program memory is smaller than the image");
    return ByteArray(all.begin() + application_start,
                     all.begin() + static_cast<std::ptrdiff_t>(application_start + size));
  }

 private:
  void start() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back("TARNWICK_BRIDGE_FD=3");
    ready_ = (folder_.path() / "running").string();
    std::filesystem::remove(ready_);
    environment.push_back("TARNWICK_BRIDGE_READY=" + ready_);
    environment.push_back("TARNWICK_BRIDGE_DUMP=" + dump_);
    environment.push_back("TARNWICK_BRIDGE_BAUD=" + std::to_string(setup_.baud));
    environment.push_back(std::string("TARNWICK_BRIDGE_REALTIME=") + (setup_.realtime ? "1" : "0"));
    for (const auto& [name, value] : setup_.bridge) environment.push_back("TARNWICK_BRIDGE_" + name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // gpsim's command line reads standard input once the script has started
    // the part; at the end of a file it would spin, so it gets a pipe that
    // stays open while the chip runs.
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stdin_writer_ = input[1];
    const std::string log_path = (folder_.path() / "gpsim.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, master_, 3);
    std::vector<std::string> arguments = {TARNWICK_GPSIM_EXECUTABLE, "-i", "-p",
                                          setup_.part.gpsim_name,    "-c", (folder_.path() / "chip.stc").string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (failed != 0)
      throw std::runtime_error("the chip cannot start: gpsim did not run: " + std::string(strerror(failed)));

    try {
      wait_until_running();
    } catch (...) {
      stop();
      throw;
    }
  }

  void make_terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("the chip cannot start: no pseudo-terminal: " + std::string(strerror(errno)));
    }
    const std::string slave_path = ::ptsname(master_);
    // Held open so that the terminal never hangs up between two hosts, and
    // raw so that nothing the host writes is echoed back before it sets the line.
    slave_ = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(slave_path, link_);
  }

  // The bridge makes its ready file once the simulation runs: the script has
  // loaded the part and the bridge.
  void wait_until_running() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(ready_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the chip cannot start: gpsim ended before it ran the part:\n" + log());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the chip cannot start: gpsim did not run the part within 10 s:\n" + log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stdin_writer_ >= 0) ::close(stdin_writer_);
    stdin_writer_ = -1;
  }

  ChipSetup setup_;
  TempDir folder_;
  std::string link_;
  std::string dump_;
  std::string ready_;
  pid_t pid_ = -1;
  int stdin_writer_ = -1;
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace tarnwick::testing
