// tarnwick-cli doctor, and the adapter advice of the other commands, as a
// user runs them: the real program on real pseudo-terminals with the
// simulated bootloader at the other end, other programs holding the port,
// another user, and a latency timer of its own (a folder laid out as
// /sys/bus/usb-serial/devices, named in the program's environment).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com_port/low_latency_linux.h"
#include "sim/sim_device.h"
#include "tests/support/fake_latency_timer.h"
#include "tests/support/subprocess.h"
#include "tests/support/system_ports_lock.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string cli = TARNWICK_CLI_EXECUTABLE;

// Looks at the effective user id, since that is what decides whether chown, links under /dev and
// the switch to nobody will work; tests that need those skip when it is not 0.
bool running_as_root() { return ::geteuid() == 0; }

// `arguments` for tarnwick-cli, run with `environment` (NAME=VALUE), as
// nobody when asked.
ProcessResult run_cli(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                      bool as_nobody = false) {
  // The order of the words matters to env: it takes leading NAME=VALUE words as variables and runs
  // the first other word as the command. The environment therefore comes first, then setpriv if
  // asked for, then the program, which inherits the variables through both.
  std::vector<std::string> command = environment;
  if (as_nobody) {
    // --clear-groups drops the supplementary groups that root's session may carry; with them kept,
    // the child could still reach a file through one of its groups and would not stand for an
    // ordinary user.
    for (const char* word : {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}) {
      command.emplace_back(word);
    }
  }
  command.push_back(cli);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_process("/usr/bin/env", command);
}

// One JSON value per line of output. Json::parse throws on a line that is not JSON, blank ones
// included, so stray text on standard output fails the calling test. Empty output gives an empty
// vector.
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// Polls every 5 ms for up to 20 s. The condition is tried before the clock is looked at, so one
// that already holds returns true without a sleep, and it is tried at least once. The steady clock
// keeps a change of the system time from stretching or cutting the wait.
bool wait_for(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Compares the link behind each entry of /proc/PID/fd with `path`, so `path` must be spelled as
// the kernel shows it, not as another link to the same device. A process whose folder cannot be
// opened counts as not holding it.
bool holds(pid_t pid, const std::string& path) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    // A descriptor closed between the listing and this call gives an empty path through `error`
    // instead of an exception, and the search goes on.
    if (fs::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

TEST(Doctor, AnAnsweringPortIsDescribedWithItsRoundTripAndTheTimeAFlashWillTake) {
  sim::PtyDevice device;
  const ProcessResult result = run_cli({"doctor", "--port", device.path(), "--baud", "115200"});
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  // Each expected line is searched for on its own, with its line end, so the text must match to
  // the end of the line while the order of the lines stays free.
  for (const std::string& line :
       {device.path() + "\n", std::string("  bootloader      plain at 115200 baud\n"),
        std::string("  other programs  none\n"), std::string("  latency timer   none that the system shows\n")}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << " in:\n" << result.out;
  }
  EXPECT_NE(result.out.find("  round trip      "), std::string::npos) << result.out;
  // 106,520 bytes on the line for 65,535 image bytes, ten bits each.
  EXPECT_NE(result.out.find("settle wait (the line's floor: 9.25 s)"), std::string::npos) << result.out;
  // The percentage is left open because it depends on the round trip measured in this run; the
  // 1.00 s default is fixed.
  EXPECT_TRUE(std::regex_search(result.out, std::regex("\n  settle          1\\.00 s after the size frame by default, "
                                                       "[0-9]+ % of that flash; a bootloader that erases each row "
                                                       "as its first bytes arrive needs none \\(--settle 0\\)\n")))
      << result.out;
  EXPECT_EQ(result.out.find("advice"), std::string::npos) << result.out;
}

// One simulated device and what doctor must report about it. An empty `bootloader` means that no
// reply is expected, which selects the null checks in the test. `name` becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct DoctorCase {
  const char* name;
  sim::DeviceOptions device;
  int exit_status;
  std::optional<std::string> bootloader;
};

class DoctorOnDevice : public ::testing::TestWithParam<DoctorCase> {};

TEST_P(DoctorOnDevice, SaysWhichBootloaderAnsweredInJson) {
  const DoctorCase& c = GetParam();
  sim::PtyDevice device(c.device);
  // The short timeout keeps the silent case quick. No --baud is given, so the 19200 expected below
  // is the program's default.
  const ProcessResult result = run_cli({"doctor", "--port", device.path(), "--json", "--timeout", "0.5"});
  ASSERT_EQ(result.exit_status, c.exit_status) << result.out << result.err;
  const std::vector<Json> reports = json_lines(result.out);
  ASSERT_EQ(reports.size(), 1u) << result.out;
  const Json& report = reports[0];
  EXPECT_EQ(report["event"], "port");
  EXPECT_EQ(report["port"], device.path());
  EXPECT_EQ(report["opened"], true);
  EXPECT_EQ(report["may_open"], true);
  EXPECT_EQ(report["holders"], Json::array());
  EXPECT_EQ(report["baud"], 19200);
  // 12 bytes of ten bits at 19200 baud: 120,000 / 19,200 = 6.25 ms.
  EXPECT_DOUBLE_EQ(report["wire_ms"].get<double>(), 12 * 10 * 1000.0 / 19200);
  if (c.bootloader) {
    EXPECT_EQ(report["bootloader"], *c.bootloader);
    EXPECT_GT(report["round_trip_ms"].get<double>(), 0);
    // At 19200 baud the floor is 1,065,200 / 19,200, about 55.48 s, so with the one-second settle
    // wait the prediction cannot be below about 56.48 s. What it adds beyond that varies with the
    // measured round trip, hence a lower bound and not an equality.
    EXPECT_GE(report["predicted_seconds"].get<double>(), report["floor_seconds"].get<double>() + 1.0)
        << "the settle wait is part of the run";
    EXPECT_NEAR(report["settle_share"].get<double>(), 1.0 / report["predicted_seconds"].get<double>(), 1e-9);
    EXPECT_NEAR(report["floor_seconds"].get<double>(), 106520 * 10 / 19200.0, 1e-9);
    EXPECT_TRUE(report["identify_error"].is_null());
  } else {
    // `report` is const, and operator[] on a const Json needs the key to exist, so a port without
    // an answer must still carry these fields, as null, rather than leave them out.
    EXPECT_TRUE(report["bootloader"].is_null());
    EXPECT_TRUE(report["round_trip_ms"].is_null());
    EXPECT_TRUE(report["predicted_seconds"].is_null());
    EXPECT_TRUE(report["settle_share"].is_null());
    EXPECT_NE(report["identify_error"].get<std::string>().find("no reply to identify"), std::string::npos) << report;
    EXPECT_FALSE(report["advice"].empty()) << "a silent port gets something to check";
  }
}

INSTANTIATE_TEST_SUITE_P(Doctor, DoctorOnDevice,
                         ::testing::Values(DoctorCase{"plain", {}, 0, "plain"},
                                           DoctorCase{"encrypted", {.kind = sim::BootKind::encrypted}, 0, "encrypted"},
                                           DoctorCase{"silent", {.silent = true}, 1, std::nullopt}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Doctor, APortHeldBySocatNamesItWithItsPid) {
  sim::PtyDevice device;
  // Opened read-only and one way, so socat itself sends nothing to the device, which the last
  // check of this test relies on; noctty keeps the terminal from becoming socat's controlling one.
  ChildProcess socat({"socat", "-u", "OPEN:" + device.path() + ",rdonly,noctty", "STDOUT"},
                     {.capture_output = false, .stop_signal = SIGTERM});
  // The child starts on its own time. Running doctor before socat has the port open would find it
  // free and fail the test at random.
  ASSERT_TRUE(wait_for([&] { return holds(socat.pid(), device.path()); })) << "socat never opened the port";
  const ProcessResult result = run_cli({"doctor", "--port", device.path(), "--json"});
  ASSERT_EQ(result.exit_status, 1) << result.out << result.err;
  const Json report = json_lines(result.out).at(0);
  EXPECT_EQ(report["opened"], false);
  // The whole array is compared, so socat must be the one holder listed: a second entry, or
  // another wording of `how`, fails.
  EXPECT_EQ(report["holders"],
            Json::parse(R"([{"pid":)" + std::to_string(socat.pid()) + R"(,"name":"socat","how":"has it open"}])"));
  EXPECT_NE(report["open_error"].get<std::string>().find("in use by PID " + std::to_string(socat.pid())),
            std::string::npos)
      << report;
  EXPECT_EQ(report["advice"], Json::array({"socat (PID " + std::to_string(socat.pid()) +
                                           ") has it open: close it, or choose another port"}));
  EXPECT_TRUE(device.host_bytes().empty()) << "nothing was sent to a port that another program holds";
}

TEST(Doctor, AUserWhoMayNotOpenThePortIsToldWhichGroupToJoin) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  sim::PtyDevice device;
  // As Debian gives out serial devices.
  const group* dialout = ::getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "this system has no group dialout";
  // Owner root, the group dialout and mode 0660 leave nobody, stripped of its groups, with the
  // permission bits for others, which are none. Opening then fails with the "Permission denied"
  // expected below.
  ASSERT_EQ(::chown(device.path().c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(::chmod(device.path().c_str(), 0660), 0);
  const ProcessResult result = run_cli({"doctor", "--port", device.path()}, {}, true);
  ASSERT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("  access          this user may not open it (group dialout)\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  bootloader      not asked: cannot open " + device.path() + ": Permission denied\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  advice          " + device.path() +
                            " belongs to the group 'dialout': join it with 'sudo usermod -aG dialout $USER', "
                            "then log out and in again\n"),
            std::string::npos)
      << result.out;
}

TEST(Doctor, AListedNameFindsItsByIdLink) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to make a link in /dev/serial/by-id";
  // Declared first, so it is released last, after the device is gone and the links and folders
  // made below are removed.
  const SystemPortsLock ports_of_this_machine;
  sim::PtyDevice device;
  // A name as the port list gives it: relative to /dev.
  const std::string name = device.path().substr(std::string("/dev/").size());
  const fs::path by_id = "/dev/serial/by-id";
  std::vector<fs::path> made;
  for (const fs::path& folder : {by_id.parent_path(), by_id}) {
    // create_directory returns false for a folder that was already there, so only folders made
    // here are noted. Each goes to the front, which puts by-id before its parent: the order in
    // which they can be removed again.
    if (fs::create_directory(folder)) made.insert(made.begin(), folder);
  }
  const fs::path link = by_id / ("usb-Tarnwick_Test_" + std::to_string(::getpid()) + "-if00-port0");
  // The target is relative to the link's own folder: from /dev/serial/by-id, ../../pts/3 leads to
  // /dev/pts/3. The process id in the link's name keeps runs side by side apart.
  fs::create_symlink(fs::path("../..") / name, link);
  const ProcessResult result = run_cli({"doctor", "--port", name, "--json"});
  // Cleaned up before the first assertion, because a failed ASSERT returns from the test at once
  // and would leave the link in /dev.
  fs::remove(link);
  for (const fs::path& folder : made) fs::remove(folder);
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  const Json report = json_lines(result.out).at(0);
  EXPECT_EQ(report["path"], device.path());
  EXPECT_EQ(report["alias"], link.string());
}

TEST(Doctor, BadArgumentsEndWithStatus2AndAMissingPortWithStatus1) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string says;
  };
  // Status 2 stands for a command line that is refused, status 1 for a well-formed one whose port
  // cannot be used. --settle is refused here although doctor's own text mentions it, as an option
  // for flashing.
  for (const Case& c : {Case{{"doctor", "--baud", "fast"}, 2, "--baud wants a whole number"},
                        Case{{"doctor", "--timeout", "0"}, 2, "--timeout wants a number of seconds"},
                        Case{{"doctor", "--settle", "0"}, 2, "--settle"}, Case{{"doctor", "extra"}, 2, "extra"},
                        Case{{"doctor", "--port", "/dev/ttyNoSuchPort0"}, 1, "does not exist"}}) {
    const ProcessResult result = run_cli(c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status) << c.arguments.back() << ": " << result.out << result.err;
    // Both streams are searched together, so the test does not fix which of them carries the
    // message.
    EXPECT_NE((result.out + result.err).find(c.says), std::string::npos) << result.out << result.err;
  }
}

TEST(AdapterLatency, TheTimerIsLoweredForTheRunAndPutBackAfterIt) {
  sim::PtyDevice device;
  const FakeLatencyTimer timer(device.path(), "16\n");
  const ProcessResult doctor = run_cli({"doctor", "--port", device.path(), "--json"}, {timer.environment()});
  ASSERT_EQ(doctor.exit_status, 0) << doctor.out << doctor.err;
  const Json report = json_lines(doctor.out).at(0);
  // The value found before the port was opened, next to the value while it was open.
  EXPECT_EQ(report["latency_timer_ms"], 16);
  EXPECT_EQ(report["latency_timer_open_ms"], 1);
  EXPECT_EQ(report["low_latency"], true);
  EXPECT_EQ(report["advice"], Json::array());
  // Checked before the next command runs, so a doctor that left the timer at 1 is caught here and
  // not blamed on identify.
  EXPECT_EQ(timer.text(), "16\n");

  const ProcessResult identify = run_cli({"identify", "--port", device.path()}, {timer.environment()});
  ASSERT_EQ(identify.exit_status, 0) << identify.err;
  EXPECT_EQ(identify.out, "plain\n");
  EXPECT_EQ(identify.err, "") << "low latency took: nothing to advise";
  EXPECT_EQ(timer.text(), "16\n");
}

TEST(AdapterLatency, AUserWhoMayNotLowerTheTimerGetsOneLineOfAdvice) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  sim::PtyDevice device;
  // Everyone may open the port, so the timer is the one thing this user is kept from changing:
  // identify still succeeds and only the advice is added.
  ASSERT_EQ(::chmod(device.path().c_str(), 0666), 0);
  const FakeLatencyTimer timer(device.path(), "16\n");
  const std::string advice = "tarnwick-cli: the USB serial adapter of " + usb_serial_sysfs_name(device.path()) +
                             " holds every reply up to 16 ms (its latency timer), which makes flashing several "
                             "times slower: lower it to 1 ms as root with 'echo 1 | sudo tee " +
                             timer.file().string() + "', or for good with a udev rule";
  const ProcessResult identify = run_cli({"identify", "--port", device.path()}, {timer.environment()}, true);
  ASSERT_EQ(identify.exit_status, 0) << identify.err;
  EXPECT_EQ(identify.out, "plain\n");
  // rfind from position 0 can only match at the start, so this asks whether the output begins with
  // the advice. The newline count after it makes sure nothing follows on a second line.
  EXPECT_EQ(identify.err.rfind(advice, 0), 0u) << identify.err;
  EXPECT_EQ(std::count(identify.err.begin(), identify.err.end(), '\n'), 1) << identify.err;

  const ProcessResult doctor = run_cli({"doctor", "--port", device.path()}, {timer.environment()}, true);
  ASSERT_EQ(doctor.exit_status, 0) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("  latency timer   16 ms; could not be lowered ("), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("Permission denied"), std::string::npos) << doctor.out;
  // doctor gives the same sentence under its own label, so the program name in front is cut off.
  EXPECT_NE(doctor.out.find("  advice          " + advice.substr(std::string("tarnwick-cli: ").size())),
            std::string::npos)
      << doctor.out;
  EXPECT_EQ(timer.text(), "16\n");
}

// End to end: the simulated device shows its adapter's timer where the host
// looks for an FTDI adapter's and follows what the host writes there. Told
// of the timer, the flasher lowers it to 1 ms on open, so every reply of the
// run waits 1 ms in the adapter instead of 16, as the device counts them, and
// the timer reads 16 again after the run. Not told, the run waits 16 ms a
// reply, and the flasher says so before the first block, from the round trip
// it measured.
TEST(AdapterLatency, TheHostsLowLatencyRequestTurnsA16MsRunIntoA1MsRun) {
  struct Case {
    const char* name;
    bool host_sees_the_timer;
    std::chrono::milliseconds every_reply_waited;
  };
  const TempDir folder;
  const fs::path image = folder.path() / "image.bin";
  // The temporary stream is closed at the end of this statement, so all 1,000 bytes are in the
  // file before the program reads it.
  std::ofstream(image, std::ios::binary) << std::string(1000, '\x5A');
  // identify's reply and one per block of 1,000 bytes.
  const std::uint64_t replies = 1 + 63;
  for (const Case& c : {Case{"told of the timer", true, 1ms}, Case{"not told", false, 16ms}}) {
    const fs::path sysfs = folder.path() / "devices";
    sim::PtyDevice device({.line_baud = 115200, .adapter_latency = 16ms}, {.adapter_sysfs = sysfs});
    std::vector<std::string> environment;
    // The only difference between the two runs: the device shows its timer in the folder both
    // times, but the program learns of the folder only through this variable.
    if (c.host_sees_the_timer) environment.push_back(std::string(usb_serial_sysfs_variable) + "=" + sysfs.string());
    const ProcessResult run =
        run_cli({"flash", "--port", device.path(), "--baud", "115200", "--json", image.string()}, environment);
    ASSERT_EQ(run.exit_status, 0) << c.name << ": " << run.err;
    // The whole map is compared: {1 ms: 64} when told, {16 ms: 64} when not. A single reply sent
    // before the timer was lowered would add a second key and fail.
    EXPECT_EQ(device.adapter_transfers(),
              (std::map<std::chrono::milliseconds, std::uint64_t>{{c.every_reply_waited, replies}}))
        << c.name;
    std::ifstream timer(device.latency_timer_file());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(timer), {}), "16\n") << c.name << ": left as it was found";

    const std::vector<Json> events = json_lines(run.out);
    ASSERT_FALSE(events.empty()) << c.name;
    const Json& start = events.front();
    ASSERT_EQ(start["event"], "start") << c.name;
    ASSERT_TRUE(start["round_trip_ms"].is_number()) << start;
    ASSERT_TRUE(start["predicted_seconds"].is_number()) << start;
    // What follows concerns the slow run alone; the run that was told of the timer is done here.
    if (c.host_sees_the_timer) continue;
    // Whatever the machine's load, identify's reply waited 16 ms in the
    // adapter, and each of the 64 replies will.
    EXPECT_GE(start["round_trip_ms"].get<double>(), 16.0) << start;
    // One second of settle wait plus 64 replies of at least 15.5 ms each, half a millisecond being
    // allowed as slack: 1.0 + 0.992 = 1.992 s.
    EXPECT_GE(start["predicted_seconds"].get<double>(), 1.0 + 64 * (16 - 0.5) / 1000) << start;
    const std::string slow = "tarnwick-cli: identify's reply from " + device.path() + " came ";
    EXPECT_EQ(run.err.rfind(slow, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" ms later than the line needs; if every block waits as long, these 1000 bytes will "
                           "take about "),
              std::string::npos)
        << run.err;
    // The newline in front keeps the first message's own prefix from matching, so only a second
    // message would be found.
    EXPECT_EQ(run.err.find("\ntarnwick-cli: "), std::string::npos) << "said once, and nothing else: " << run.err;
  }
}

}  // namespace
}  // namespace tarnwick::testing
