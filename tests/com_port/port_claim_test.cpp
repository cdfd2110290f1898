// Letting go of a port as it was found, refusing what is no device's line, and
// knowing who else holds a port: on real pseudo-terminals, with real other
// programs (socat, script, another user) at the other end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "com_port/com_port.h"
#include "com_port/port_claim_linux.h"
#include "common/unique_fd.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string probe = TARNWICK_PORT_PROBE;

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A program that runs beside the test, silent, until the test lets it go.
class Background : public ChildProcess {
 public:
  explicit Background(const std::vector<std::string>& arguments)
      : ChildProcess(arguments, {.capture_output = false, .stop_signal = SIGTERM}) {}
};

bool holds(pid_t pid, const std::string& path) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

ProcessResult probe_as_nobody(const std::string& port) {
  return run_process("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", probe, port});
}

bool running_as_root() { return ::geteuid() == 0; }

termios settings_of(int fd) {
  termios settings{};
  tcgetattr(fd, &settings);
  return settings;
}

void expect_same_settings(const termios& found, const termios& left, const std::string& how) {
  EXPECT_EQ(found.c_iflag, left.c_iflag) << how;
  EXPECT_EQ(found.c_oflag, left.c_oflag) << how;
  EXPECT_EQ(found.c_cflag, left.c_cflag) << how;
  EXPECT_EQ(found.c_lflag, left.c_lflag) << how;
  EXPECT_EQ(found.c_line, left.c_line) << how;
  EXPECT_EQ(0, std::memcmp(found.c_cc, left.c_cc, sizeof found.c_cc)) << how;
  EXPECT_EQ(cfgetispeed(&found), cfgetispeed(&left)) << how;
  EXPECT_EQ(cfgetospeed(&found), cfgetospeed(&left)) << how;
}

TEST(PortRelease, TheTerminalsSettingsComeBackAsTheyWere) {
  // A terminal as a shell leaves it: cooked, echoing, at 38,400 baud.
  struct Case {
    const char* how;
    std::function<void(TComPort&)> use_and_let_go;
  };
  const std::vector<Case> cases = {
      {"Close after a write and a read",
       [](TComPort& port) {
         ASSERT_TRUE(port.Open()) << port.LastError();
         const ByteArray frame{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B};
         EXPECT_TRUE(port.WriteData(frame.data(), 6));
         port.ReadStr(1);
         port.Close();
       }},
      {"the object going while open", [](TComPort& port) { ASSERT_TRUE(port.Open()) << port.LastError(); }},
      {"a rate outside the classic table",
       [](TComPort& port) {
         port.SetBaudRate(250000);
         ASSERT_TRUE(port.Open()) << port.LastError();
       }},
      {"a failed Open",
       [](TComPort& port) {
         port.SetByteSize(9);
         EXPECT_FALSE(port.Open());
       }},
  };
  for (const Case& c : cases) {
    PtyPair line;
    {
      const TerminalHost user(line.slave_path());
      termios cooked = settings_of(user.fd());
      cooked.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
      cooked.c_iflag |= ICRNL | IXON;
      cooked.c_oflag |= OPOST | ONLCR;
      cooked.c_cflag |= HUPCL;
      cooked.c_cc[VMIN] = 4;
      cfsetspeed(&cooked, B38400);
      ASSERT_EQ(tcsetattr(user.fd(), TCSANOW, &cooked), 0);
    }
    const termios found = settings_of(line.master());
    {
      TComPort port;
      port.SetPort(line.slave_path());
      port.SetBaudRate(115200);
      c.use_and_let_go(port);
    }
    expect_same_settings(found, settings_of(line.master()), c.how);
  }
}

TEST(PortRelease, AnotherUserOpensThePortAfterConnectAndDisconnect) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  PtyPair line;
  // The far end keeps the terminal open, as a device program does.
  const TerminalHost far_end(line.slave_path());
  ASSERT_EQ(::chmod(line.slave_path().c_str(), 0666), 0);
  TComPort port;
  port.SetPort(line.slave_path());
  ASSERT_TRUE(port.Open()) << port.LastError();
  const ProcessResult while_held = probe_as_nobody(line.slave_path());
  EXPECT_EQ(while_held.exit_status, 1) << while_held.out << while_held.err;
  EXPECT_TRUE(while_held.out.starts_with("in use: ")) << while_held.out;
  port.Close();
  const ProcessResult after = probe_as_nobody(line.slave_path());
  EXPECT_EQ(after.exit_status, 0) << after.out << after.err;
  EXPECT_EQ(after.out, "opened\n");
}

TEST(PortHolders, AUserWhoMayStartNoThreadStillOpensAFreePort) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  // A user of its own (no account, so no other process of it runs) limited
  // to two processes: the probe may start one more thread at most (a
  // sanitizer's runtime may take that one), too few for the search for
  // holders to share out.
  const std::string user = std::to_string(3'900'000 + ::getpid() % 100'000);
  PtyPair line;
  const TerminalHost far_end(line.slave_path());
  ASSERT_EQ(::chmod(line.slave_path().c_str(), 0666), 0);
  const ProcessResult result =
      run_process("/usr/bin/prlimit", {"--nproc=2:2", "/usr/bin/setpriv", "--reuid=" + user, "--regid=nogroup",
                                       "--clear-groups", probe, line.slave_path()});
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "opened\n") << result.err;
}

TEST(PortHolders, AnotherUsersLockIsNamedFromTheLockTable) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as other users";
  // flock(1) holds the port's lock as nobody; the probe runs as a user of
  // its own, who may not look into nobody's descriptors, so only the
  // system's lock table can say who holds it.
  PtyPair line;
  const TerminalHost far_end(line.slave_path());
  ASSERT_EQ(::chmod(line.slave_path().c_str(), 0666), 0);
  Background locker({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/flock",
                     "--exclusive", "--nonblock", line.slave_path(), "sleep", "60"});
  ASSERT_TRUE(wait_for([&] {
    std::ifstream locks("/proc/locks");
    std::string entry;
    while (std::getline(locks, entry)) {
      if (entry.find(" " + std::to_string(locker.pid()) + " ") != std::string::npos) return true;
    }
    return false;
  })) << "flock never took the lock";
  const std::string user = std::to_string(3'900'000 + ::getpid() % 100'000);
  const ProcessResult result = run_process(
      "/usr/bin/setpriv", {"--reuid=" + user, "--regid=nogroup", "--clear-groups", probe, line.slave_path()});
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_EQ(result.out,
            "in use: " + line.slave_path() + " is in use by PID " + std::to_string(locker.pid()) + " (flock)\n");
}

TEST(PortRefusal, TheControllingTerminalIsRefusedAndLeftAlone) {
  // script gives the probe a terminal of its own, as a user's shell has;
  // stty shows its settings before and after.
  const ProcessResult result =
      run_process("/usr/bin/script", {"-qec", "stty -g; " + probe + " /dev/tty; stty -g", "/dev/null"});
  std::vector<std::string> lines;
  std::string current;
  for (char c : result.out) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else if (c != '\r') {
      current += c;
    }
  }
  ASSERT_EQ(lines.size(), 3u) << result.out << result.err;
  EXPECT_EQ(lines[1], "not a serial port: /dev/tty is not a serial port (it is a console or the controlling terminal)");
  EXPECT_EQ(lines[0], lines[2]) << "the terminal's settings changed";
}

TEST(PortErrorKinds, EachFailedOpenSaysWhyByKind) {
  TempDir files;
  const fs::path regular = files.write("not-a-port", {1, 2, 3});
  PtyPair held_line;
  TComPort holder;
  holder.SetPort(held_line.slave_path());
  ASSERT_TRUE(holder.Open()) << holder.LastError();
  PtyPair free_line;

  struct Case {
    std::string port;
    PortErrorKind kind;
    std::int32_t byte_size = 8;
  };
  std::vector<Case> cases = {
      {(files.path() / "missing").string(), PortErrorKind::not_found},
      {(regular / "below-a-file").string(), PortErrorKind::not_found},
      {files.path().string(), PortErrorKind::not_a_serial_port},
      {regular.string(), PortErrorKind::not_a_serial_port},
      {"/dev/null", PortErrorKind::not_a_serial_port},
      {"/dev/tty", PortErrorKind::not_a_serial_port},
      {"/dev/console", PortErrorKind::not_a_serial_port},
      {"/dev/ptmx", PortErrorKind::not_a_serial_port},
      {"tty", PortErrorKind::not_a_serial_port},
      {held_line.slave_path(), PortErrorKind::in_use},
      {free_line.slave_path(), PortErrorKind::settings_refused, 9},
  };
  if (fs::exists("/dev/tty1")) cases.push_back({"/dev/tty1", PortErrorKind::not_a_serial_port});
  for (const Case& c : cases) {
    TComPort port;
    port.SetPort(c.port);
    port.SetByteSize(c.byte_size);
    EXPECT_FALSE(port.Open()) << c.port;
    EXPECT_EQ(port.LastErrorKind(), c.kind) << c.port << ": " << port.LastError();
    EXPECT_FALSE(port.LastError().empty()) << c.port;
  }

  if (running_as_root()) {
    ASSERT_EQ(::chmod(free_line.slave_path().c_str(), 0600), 0);
    const ProcessResult denied = probe_as_nobody(free_line.slave_path());
    EXPECT_EQ(denied.out, "permission denied: cannot open " + free_line.slave_path() + ": Permission denied\n");
  }

  TComPort lost;
  lost.SetPort(free_line.slave_path());
  ASSERT_TRUE(lost.Open()) << lost.LastError();
  free_line.hang_up();
  EXPECT_EQ(lost.WaitForInput(5s), -1);
  EXPECT_EQ(lost.LastErrorKind(), PortErrorKind::hung_up) << lost.LastError();
}

TEST(PortHolders, AProgramHoldingThePortIsNamedWithItsPid) {
  PtyPair line;
  Background socat({"socat", "-u", "OPEN:" + line.slave_path() + ",rdonly,noctty", "STDOUT"});
  ASSERT_TRUE(wait_for([&] { return holds(socat.pid(), line.slave_path()); })) << "socat never opened the port";
  TComPort port;
  port.SetPort(line.slave_path());
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.LastErrorKind(), PortErrorKind::in_use);
  EXPECT_EQ(port.LastError(), line.slave_path() + " is in use by PID " + std::to_string(socat.pid()) + " (socat)");
  socat.stop();
  EXPECT_TRUE(port.Open()) << port.LastError();
}

TEST(PortHolders, AHolderWhosePortComesAfterThousandsOfItsDescriptorsIsNamed) {
  // Its descriptors take several reads of its fd folder to list.
  PtyPair line;
  Background holder({"/bin/bash", "-c",
                     "ulimit -n 4096 && for fd in $(seq 10 3009); do eval \"exec $fd</dev/null\"; done && "
                     "exec 3500<'" +
                         line.slave_path() + "' && exec sleep 1000"});
  ASSERT_TRUE(wait_for([&] { return holds(holder.pid(), line.slave_path()); })) << "the holder never opened the port";
  TComPort port;
  port.SetPort(line.slave_path());
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.LastError(), line.slave_path() + " is in use by PID " + std::to_string(holder.pid()) + " (sleep)");
}

TEST(PortHolders, EveryProgramHoldingThePortIsListed) {
  PtyPair line;
  Background first({"socat", "-u", "OPEN:" + line.slave_path() + ",rdonly,noctty", "STDOUT"});
  Background second({"socat", "-u", "OPEN:" + line.slave_path() + ",rdonly,noctty", "STDOUT"});
  ASSERT_TRUE(wait_for([&] { return holds(first.pid(), line.slave_path()) && holds(second.pid(), line.slave_path()); }))
      << "socat never opened the port";
  struct stat status {};
  ASSERT_EQ(::stat(line.slave_path().c_str(), &status), 0);
  std::vector<pid_t> pids;
  for (const PortHolder& holder : find_other_holders(status.st_rdev)) {
    EXPECT_EQ(holder.name, "socat");
    pids.push_back(holder.pid);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t> expected = {first.pid(), second.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);
  first.stop();
  second.stop();
  EXPECT_TRUE(find_other_holders(status.st_rdev).empty());
}

TEST(PortHolders, PortsOpenedAtOnceEachNameTheirOwnHolder) {
  // Ports opened while another open looks for holders share one look; each
  // must still get its own holders, and a free port none.
  constexpr int held_ports = 3;
  std::vector<std::unique_ptr<PtyPair>> lines;
  std::vector<std::unique_ptr<Background>> holders;
  for (int i = 0; i < held_ports; ++i) {
    lines.push_back(std::make_unique<PtyPair>());
    holders.push_back(std::make_unique<Background>(
        std::vector<std::string>{"socat", "-u", "OPEN:" + lines.back()->slave_path() + ",rdonly,noctty", "STDOUT"}));
  }
  lines.push_back(std::make_unique<PtyPair>());
  for (int i = 0; i < held_ports; ++i) {
    ASSERT_TRUE(wait_for([&] { return holds(holders[i]->pid(), lines[i]->slave_path()); }))
        << "socat never opened the port";
  }
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> errors(lines.size());
    // One whole element per thread: a vector<bool> would share words between them.
    std::vector<int> opened(lines.size());
    {
      std::vector<std::jthread> opens;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        opens.emplace_back([&, i] {
          TComPort port;
          port.SetPort(lines[i]->slave_path());
          opened[i] = port.Open();
          errors[i] = port.LastError();
        });
      }
    }
    for (int i = 0; i < held_ports; ++i) {
      EXPECT_FALSE(opened[i]) << "round " << round;
      EXPECT_EQ(errors[i],
                lines[i]->slave_path() + " is in use by PID " + std::to_string(holders[i]->pid()) + " (socat)")
          << "round " << round;
    }
    EXPECT_TRUE(opened.back()) << "round " << round << ": " << errors.back();
  }
}

TEST(PortHolders, APortAskedAboutWhileALookRunsNamesItsHolderOnce) {
  // A port asked about while a look for another one runs joins it for the
  // processes it has yet to look into, and only a look that begins after it
  // asked has the last word: the holder may have been looked into before it
  // opened the port, or before the port was asked about. Each holder is
  // named once, however the looks shared the processes between them.
  PtyPair free_line;
  PtyPair held_line;
  TempDir folder;
  const fs::path go = folder.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Opens the port once the fifo is opened for writing; listed before the
  // crowd, so looked into before the second port joins.
  Background holder({"/bin/bash", "-c",
                     "exec 4<'" + go.string() + "' && exec 3<'" + held_line.slave_path() + "' && exec sleep 1000"});
  // Enough processes with enough descriptors that the look at them is
  // claimed a few at a time for tens of milliseconds; they inherit their
  // descriptors, so making them is quick.
  ChildProcess crowd({"/bin/bash", "-c",
                      "for fd in $(seq 10 259); do eval \"exec $fd</dev/null\"; done; "
                      "for i in $(seq 255); do sleep 120 & done; trap 'kill $(jobs -p); exit' TERM; echo ready; wait"},
                     {.capture_output = true, .stop_signal = SIGTERM});
  ASSERT_EQ(crowd.read_line(20s), "ready");
  // Listed after the crowd, so looked into after the second port joined.
  Background late_holder({"socat", "-u", "OPEN:" + held_line.slave_path() + ",rdonly,noctty", "STDOUT"});
  ASSERT_TRUE(wait_for([&] { return holds(late_holder.pid(), held_line.slave_path()); }))
      << "socat never opened the port";
  struct stat free_status {};
  struct stat held_status {};
  ASSERT_EQ(::stat(free_line.slave_path().c_str(), &free_status), 0);
  ASSERT_EQ(::stat(held_line.slave_path().c_str(), &held_status), 0);
  for (int round = 0; round < 4; ++round) {
    std::vector<PortHolder> free_holders;
    std::jthread first([&] { free_holders = find_other_holders(free_status.st_rdev); });
    std::this_thread::sleep_for(1ms);
    if (round == 0) {
      const UniqueFd writer(::open(go.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(writer.valid());
      ASSERT_TRUE(wait_for([&] { return holds(holder.pid(), held_line.slave_path()); }, 5s));
    }
    const std::vector<PortHolder> held_holders = find_other_holders(held_status.st_rdev);
    first.join();
    EXPECT_TRUE(free_holders.empty()) << "round " << round;
    std::vector<pid_t> pids;
    for (const PortHolder& found : held_holders) pids.push_back(found.pid);
    EXPECT_EQ(pids, (std::vector<pid_t>{holder.pid(), late_holder.pid()})) << "round " << round;
  }
}

TEST(PortHolders, TheFarEndOfALinePairIsNoCompetitor) {
  // socat holds both ends of each terminal it makes: the master it serves
  // and the terminal itself. Its pair is one line for two programs.
  TempDir links;
  const fs::path near = links.path() / "near", far = links.path() / "far";
  Background socat({"socat", "PTY,link=" + near.string() + ",raw,echo=0", "PTY,link=" + far.string() + ",raw,echo=0"});
  ASSERT_TRUE(wait_for([&] { return fs::exists(near) && fs::exists(far); })) << "socat made no pair";
  TComPort host, device;
  host.SetPort(near.string());
  device.SetPort(far.string());
  ASSERT_TRUE(host.Open()) << host.LastError();
  ASSERT_TRUE(device.Open()) << device.LastError();
  EXPECT_TRUE(host.WriteStr("hello"));
  ASSERT_TRUE(wait_for([&] { return device.InputBuffer() >= 5; }));
  EXPECT_EQ(device.ReadStr(5), "hello");
}

TEST(PortLockFiles, NamesFollowTheDevicesPathUnderDev) {
  EXPECT_EQ(lock_file_name("/dev/ttyUSB0"), "LCK..ttyUSB0");
  EXPECT_EQ(lock_file_name("/dev/pts/7"), "LCK..pts_7");
}

TEST(PortLockFiles, TheHolderOfALockIsALiveProcessNamedInIt) {
  TempDir folder;
  pid_t gone = 0;
  {
    Background finished({"true"});
    gone = finished.pid();
  }
  const auto pid_text = [](pid_t pid) {
    return std::string(10 - std::to_string(pid).size(), ' ') + std::to_string(pid) + "\n";
  };
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<pid_t> holder;
  };
  const std::vector<Case> cases = {
      {"a live owner", pid_text(1), 1},
      {"an owner that is gone", pid_text(gone), std::nullopt},
      {"no PID at all", "garbage\n", std::nullopt},
      {"no lock", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string device = "/dev/ttyTEST0";
    const fs::path lock = folder.path() / lock_file_name(device);
    fs::remove(lock);
    if (c.content) std::ofstream(lock) << *c.content;
    const std::optional<PortHolder> holder = lock_file_holder(device, {folder.path() / "missing", folder.path()});
    EXPECT_EQ(holder ? std::optional<pid_t>(holder->pid) : std::nullopt, c.holder) << c.name;
    EXPECT_EQ(fs::exists(lock), c.content.has_value()) << c.name << ": looking changed the lock";
  }
}

TEST(PortLockFiles, ALiveOwnerKeepsThePortAndAStaleLockIsTakenOver) {
  const fs::path folder = "/run/lock";
  if (!fs::is_directory(folder) || ::access(folder.c_str(), W_OK) != 0) GTEST_SKIP() << "no lock folder to write";
  pid_t gone = 0;
  {
    Background finished({"true"});
    gone = finished.pid();
  }
  struct Case {
    const char* name;
    std::string content;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"a live owner", "         1\n", false},
      {"an owner that is gone", std::string(10 - std::to_string(gone).size(), ' ') + std::to_string(gone) + "\n", true},
      {"no PID at all", "garbage\n", true},
      {"no lock", "", true},
  };
  for (const Case& c : cases) {
    PtyPair line;
    const fs::path lock = folder / lock_file_name(line.slave_path());
    if (!c.content.empty()) std::ofstream(lock) << c.content;
    TComPort port;
    port.SetPort(line.slave_path());
    EXPECT_EQ(port.Open(), c.opens) << c.name << ": " << port.LastError();
    if (c.opens) {
      std::ifstream text(lock);
      std::string owner;
      std::getline(text, owner);
      EXPECT_EQ(owner, std::string(10 - std::to_string(::getpid()).size(), ' ') + std::to_string(::getpid())) << c.name;
      port.Close();
      EXPECT_FALSE(fs::exists(lock)) << c.name << ": the lock stayed after Close";
    } else {
      EXPECT_EQ(
          port.LastError(), line.slave_path() + " is in use by PID 1 (" + [] {
            std::ifstream comm("/proc/1/comm");
            std::string name;
            std::getline(comm, name);
            return name;
          }() + ")");
      EXPECT_TRUE(fs::exists(lock)) << c.name << ": someone else's lock was removed";
      fs::remove(lock);
    }
  }
  // A failure after the lock was taken leaves no lock behind.
  PtyPair line;
  TComPort port;
  port.SetPort(line.slave_path());
  port.SetByteSize(9);
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(fs::exists(folder / lock_file_name(line.slave_path())));
}

}  // namespace
}  // namespace tarnwick::testing
