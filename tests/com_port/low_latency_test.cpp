// The low-latency request on open, and the port's latency settings coming
// back as they were: real pseudo-terminals, and a latency timer in a folder
// laid out as /sys/bus/usb-serial/devices is (a real one needs an FTDI-type
// adapter). A pseudo-terminal has no serial settings, so its driver refuses
// the low-latency mode as any driver without one does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "com_port/com_port.h"
#include "com_port/low_latency_linux.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

const std::string probe = TARNWICK_PORT_PROBE;

// Gives an empty string for a file that cannot be opened, so a missing timer and an empty one look
// the same to the caller.
std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A usb-serial tree whose entry for the test's terminal holds `timer`.
class FakeSysfs {
 public:
  // Makes the root but not the port's entry, so a tree without a call to give_timer is one where
  // the port has no timer. The entry's name comes from the function under test in
  // UsbSerialSysfsName, which checks it on its own.
  explicit FakeSysfs(const std::string& device_path) : root_(folder_.path() / "devices") {
    fs::create_directories(root_);
    entry_ = root_ / usb_serial_sysfs_name(device_path);
  }
  // Replaces whatever text was there. It is const because only the disk changes, which lets the
  // tests hold the tree as a const object.
  void give_timer(const std::string& text) const {
    fs::create_directories(entry_);
    std::ofstream(timer_file()) << text;
  }
  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] fs::path timer_file() const { return entry_ / "latency_timer"; }
  [[nodiscard]] std::string timer() const { return contents(timer_file()); }

 private:
  // Must stay ahead of root_, whose initialiser asks it for its path.
  TempDir folder_;
  fs::path root_;
  fs::path entry_;
};

// The port gets the fake root through its backend and is still closed when returned. Callers
// declare the line and the tree before the port, so that on an early return the port is destroyed
// first and can still reach its timer.
std::unique_ptr<TComPort> port_on(const PtyPair& line, const FakeSysfs& sysfs) {
  auto port = std::make_unique<TComPort>(make_native_backend(sysfs.root()));
  port->SetPort(line.slave_path());
  port->SetBaudRate(115200);
  return port;
}

TEST(UsbSerialSysfsName, IsTheDevicesNameUnderDevAsTheKernelWritesIt) {
  PtyPair line;
  // A sysfs name cannot hold a slash, so the one in the path is written as an exclamation mark:
  // /dev/pts/7 becomes pts!7.
  const std::string pts_name = "pts!" + fs::path(line.slave_path()).filename().string();
  TempDir folder;
  const fs::path link = folder.path() / "board";
  fs::create_symlink(line.slave_path(), link);
  // This file exists, so its empty name comes from lying outside /dev and not from being missing,
  // which is a case of its own below.
  const fs::path outside = folder.write("not-under-dev", {1});
  struct Case {
    std::string path;
    std::string name;
  };
  // The link has to give the name of the terminal it leads to, not its own name "board".
  for (const Case& c : {Case{line.slave_path(), pts_name}, Case{link.string(), pts_name}, Case{"/dev/null", "null"},
                        Case{outside.string(), ""}, Case{(folder.path() / "missing").string(), ""}}) {
    EXPECT_EQ(usb_serial_sysfs_name(c.path), c.name) << c.path;
  }
}

TEST(LowLatency, AWritableTimerIsLoweredWhileOpenAndPutBackOnClose) {
  PtyPair line;
  const FakeSysfs sysfs(line.slave_path());
  sysfs.give_timer("16\n");
  const auto opened = port_on(line, sysfs);
  TComPort& port = *opened;
  EXPECT_FALSE(port.Latency().requested) << "nothing is known before Open";
  ASSERT_TRUE(port.Open()) << port.LastError();
  EXPECT_EQ(sysfs.timer(), "1\n");
  const PortLatency latency = port.Latency();
  EXPECT_TRUE(latency.requested);
  EXPECT_EQ(latency.timer_found_ms, 16u);
  EXPECT_EQ(latency.timer_ms, 1u);
  // True although the driver refuses its mode below: the timer brought down to 1 ms is enough to
  // count as low latency.
  EXPECT_TRUE(latency.low_latency);
  EXPECT_EQ(latency.advice, "");
  // The terminal's driver has no serial settings: the mode is refused, and
  // the port is used all the same.
  EXPECT_NE(latency.refused.find("has no low-latency mode: Inappropriate ioctl for device"), std::string::npos)
      << latency.refused;
  const ByteArray frame{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B};
  EXPECT_TRUE(port.WriteData(frame.data(), 6)) << port.LastError();
  // Read at the other end of the terminal, which shows that the refused mode did not stop the
  // bytes from going out.
  EXPECT_EQ(line.read_bytes(6), frame);
  port.Close();
  EXPECT_EQ(sysfs.timer(), "16\n");
  EXPECT_FALSE(port.Latency().requested) << "nothing is known after Close";
}

TEST(LowLatency, TheTimerComesBackOnEveryWayOfLettingGo) {
  struct Case {
    const char* how;
    // Takes the optional and not the port itself, so that a case can destroy the port with
    // reset().
    std::function<void(std::optional<TComPort>&, PtyPair&)> use_and_let_go;
  };
  // A failed ASSERT returns from this lambda only; the case that called it carries on with its
  // next step.
  const auto open = [](std::optional<TComPort>& port) { ASSERT_TRUE(port->Open()) << port->LastError(); };
  const std::vector<Case> cases = {
      {"Close",
       [&](std::optional<TComPort>& port, PtyPair&) {
         open(port);
         port->Close();
       }},
      {"the object going while open",
       [&](std::optional<TComPort>& port, PtyPair&) {
         open(port);
         port.reset();
       }},
      {"an Open that fails after the request",
       [](std::optional<TComPort>& port, PtyPair&) {
         // Nine data bits are refused, so Open fails, and the timer must be back without any Close
         // from the caller.
         port->SetByteSize(9);
         EXPECT_FALSE(port->Open());
       }},
      {"the line hanging up",
       [&](std::optional<TComPort>& port, PtyPair& line) {
         open(port);
         line.hang_up();
         // This call is where the port meets the hang-up: it returns -1 and the port counts as
         // disconnected from then on.
         EXPECT_EQ(port->InputBuffer(), -1);
         EXPECT_FALSE(port->Connected());
       }},
  };
  for (const Case& c : cases) {
    PtyPair line;
    const FakeSysfs sysfs(line.slave_path());
    sysfs.give_timer("16\n");
    // Built in place inside the optional, so no port has to be moved into it.
    std::optional<TComPort> port(std::in_place, make_native_backend(sysfs.root()));
    port->SetPort(line.slave_path());
    c.use_and_let_go(port, line);
    // Except in the reset case, the port object still exists here, so its destructor cannot be
    // what restored the timer.
    EXPECT_EQ(sysfs.timer(), "16\n") << c.how;
  }
}

TEST(LowLatency, APortWithoutATimerOrWithAnUnknownOneIsLeftAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> timer;  // the file's text; none: no entry for the port
    std::string refused;
    std::string left;
  };
  for (const Case& c : {Case{"no entry", std::nullopt, "", ""}, Case{"low already", "1\n", "", "1\n"},
                        Case{"not a number", "fast\n", "holds no number", "fast\n"}}) {
    PtyPair line;
    const FakeSysfs sysfs(line.slave_path());
    if (c.timer) sysfs.give_timer(*c.timer);
    const auto opened = port_on(line, sysfs);
    TComPort& port = *opened;
    ASSERT_TRUE(port.Open()) << c.name << ": " << port.LastError();
    const PortLatency latency = port.Latency();
    // A timer that is already low or unreadable still counts as requested; only a port with no
    // timer does not.
    EXPECT_EQ(latency.requested, c.timer.has_value()) << c.name;
    EXPECT_EQ(latency.advice, "") << c.name;
    // The row with a timer already at 1 leaves this text empty, which means its refusal is not
    // checked, not that there is none.
    if (!c.refused.empty()) {
      EXPECT_NE(latency.refused.find(c.refused), std::string::npos) << latency.refused;
    }
    if (!c.timer) {
      EXPECT_EQ(latency.refused, "") << "a port without a timer is not asked anything";
      EXPECT_TRUE(fs::is_empty(sysfs.root())) << "nothing is made in the tree";
    } else {
      EXPECT_EQ(sysfs.timer(), c.left) << c.name << " while open";
    }
    port.Close();
    if (c.timer) {
      // Checked again after Close, since putting back a value that was never changed could spoil
      // the file, above all the text that is no number.
      EXPECT_EQ(sysfs.timer(), c.left) << c.name;
    }
  }
}

TEST(LowLatency, ATreeThatDoesNotExistIsNoFault) {
  PtyPair line;
  // Unlike the "no entry" case above, here even the root folder is absent, and Open must still
  // succeed.
  TComPort port(make_native_backend("/nonexistent/usb-serial/devices"));
  port.SetPort(line.slave_path());
  ASSERT_TRUE(port.Open()) << port.LastError();
  EXPECT_FALSE(port.Latency().requested);
  EXPECT_FALSE(port.Latency().timer_found_ms);
}

TEST(LowLatency, AUserWhoMayNotWriteTheTimerIsToldHowToLowerIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // As on a real system: the timer belongs to root, mode 0644, and the
  // program learns of the tree from its environment.
  PtyPair line;
  // Keeps the terminal open at the device's side while the probe opens and closes it.
  const TerminalHost far_end(line.slave_path());
  // Lets the other user open the terminal itself, so that the timer is the only thing denied.
  ASSERT_EQ(::chmod(line.slave_path().c_str(), 0666), 0);
  const FakeSysfs sysfs(line.slave_path());
  sysfs.give_timer("16\n");
  // The other user must be able to pass through each folder above the timer. For
  // /tmp/a/devices/pts!7/latency_timer this opens up pts!7, devices and a, then stops before
  // changing /tmp itself. The timer's own mode is left as it was.
  for (fs::path folder = sysfs.timer_file().parent_path(); folder != "/tmp" && folder.has_relative_path();
       folder = folder.parent_path()) {
    ::chmod(folder.c_str(), 0755);
  }
  // The order matters: env sets the variable, setpriv then gives up root and its extra groups, and
  // the probe starts last with both in effect.
  const ProcessResult result = run_process(
      "/usr/bin/env", {std::string(usb_serial_sysfs_variable) + "=" + sysfs.root().string(), "/usr/bin/setpriv",
                       "--reuid=nobody", "--regid=nogroup", "--clear-groups", probe, "--latency", line.slave_path()});
  // Being denied the timer must not fail the probe: the port opens and only the report differs.
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  // Matched as one string, so the four lines must follow each other in this order. Found and now
  // are both 16 because nothing was lowered.
  EXPECT_NE(result.out.find("found: 16\nnow: 16\nrequested: 1\nlow latency: 0\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Permission denied"), std::string::npos) << result.out;
  // Stops before the terminal's number, which differs from run to run.
  EXPECT_NE(result.out.find("advice: the USB serial adapter of pts!"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("holds every reply up to 16 ms"), std::string::npos) << result.out;
  // The suggested command has to name the timer in the tree given by the environment, not one at a
  // fixed path.
  EXPECT_NE(result.out.find("echo 1 | sudo tee " + sysfs.timer_file().string()), std::string::npos) << result.out;
  EXPECT_EQ(sysfs.timer(), "16\n");
}

}  // namespace
}  // namespace tarnwick::testing
