/*
 * Runs a simulated device behind a real pseudo-terminal and talks to it as a host would, opening
 * its path and exchanging raw bytes. PtyDevice takes its protocol and timing options first, its
 * callbacks and file system paths second. It works alongside the test, so replies are read with a
 * timeout, and effects that bring no reply, such as a finished image, are awaited through
 * wait_until. Two tests keep the device in an inner scope so that they can check, once it is
 * destroyed, that what it put in the file system is gone.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "sim_test_support.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::sim {
namespace {

using namespace std::chrono_literals;
using testing::block_at;
using testing::io_timeout;
using testing::pattern_image;
using testing::reply;
using testing::TerminalHost;
using Bytes = std::vector<std::uint8_t>;

const Bytes identify = command_frame(Command::identify);

TEST(PtyDevice, AnswersIdentifyOnARealTerminal) {
  PtyDevice device;
  TerminalHost host(device.path());
  host.write_all(identify);
  // Written out instead of built by reply(), so this check does not depend on that helper.
  EXPECT_EQ(host.read_bytes(6, io_timeout), (Bytes{0x06, 0x55, 0xF2, 0x4B, 0x00, 0x23}));
  // No wait is needed here: the reply has been read, so the device has already taken the frame.
  EXPECT_EQ(device.host_frames(), std::vector<Bytes>{identify});
  EXPECT_EQ(device.host_bytes(), identify);
}

TEST(PtyDevice, OnTheModelledLineEveryReplyByteWaitsForItsTime) {
  // 1,000 baud: a millisecond a byte. The identify frame arrives 6 ms after
  // it is written and its reply's bytes cross the line at 7..12 ms, so no
  // byte may be read before then, however the device's timer is armed.
  for (int run = 0; run < 3; ++run) {
    PtyDevice device({.line_baud = 1000});
    TerminalHost host(device.path());
    // Read before the write, so the measured time can only be longer than the device's own. A slow
    // machine therefore cannot fail the lower bound below.
    const auto written = Clock::now();
    host.write_all(identify);
    for (std::size_t count = 1; count <= reply_frame_length; ++count) {
      ASSERT_EQ(host.read_bytes(1, io_timeout).size(), 1u);
      EXPECT_GE(Clock::now() - written, std::chrono::milliseconds(6 + count)) << "reply byte " << count;
    }
  }
}

TEST(PtyDevice, TakesAWholeImageAndReportsIt) {
  // Declared before the device because the callback refers to it and may run for as long as the
  // device lives. It is atomic because the callback does not run on the test's thread.
  std::atomic<int> completions{0};
  PtyDevice device({.kind = BootKind::encrypted}, {.on_image_completed = [&](const Bytes&) { ++completions; }});
  TerminalHost host(device.path());
  const Bytes image = pattern_image(40);

  host.write_all(identify);
  ASSERT_EQ(host.read_bytes(6, io_timeout), reply(Reply::boot_encrypted));
  host.write_all(size_frame(40));
  // A size that is accepted gets no reply, so the first block follows at once. The 40 bytes go out
  // as 16, 16 and 8: at offsets 0 and 16 more is left and block_ok is due, at 32 the sum 48 passes
  // the end and done is due.
  for (std::size_t offset = 0; offset < image.size(); offset += max_block_bytes) {
    host.write_all(block_at(image, offset));
    const Bytes expected = offset + max_block_bytes < image.size() ? reply(Reply::block_ok) : reply(Reply::done);
    ASSERT_EQ(host.read_bytes(6, io_timeout), expected) << "block at " << offset;
  }
  host.write_all(command_frame(Command::finish));

  // Finish is not answered, so there is nothing to read that would show it has been handled.
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, io_timeout));
  EXPECT_EQ(device.saved_image(), image);
  // Awaited on its own, because the saved image can be visible before the callback has run.
  EXPECT_TRUE(device.wait_until([&] { return completions == 1; }, io_timeout));
  EXPECT_EQ(device.state(), DeviceState::waiting_for_size);
}

TEST(PtyDevice, KeepsServingAfterTheHostClosesTheTerminal) {
  PtyDevice device;
  {
    // The scope ends this host before the second one opens the same path.
    TerminalHost first(device.path());
    first.write_all(identify);
    ASSERT_EQ(first.read_bytes(6, io_timeout), reply(Reply::boot_plain));
  }
  TerminalHost second(device.path());
  second.write_all(identify);
  EXPECT_EQ(second.read_bytes(6, io_timeout), reply(Reply::boot_plain));
}

// What a host sees on its end once the device has hung up.
void expect_hang_up_seen_by(const TerminalHost& host) {
  // poll reports POLLHUP and POLLERR whether or not they are asked for, so asking for POLLIN is
  // enough.
  pollfd watched{host.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&watched, 1, static_cast<int>(io_timeout.count())), 1);
  EXPECT_NE(watched.revents & (POLLHUP | POLLERR), 0) << "revents " << watched.revents;
  std::uint8_t byte = 0;
  const ssize_t got = ::read(host.fd(), &byte, 1);
  // Linux reports the closed master as end of file or EIO, depending on the kernel.
  EXPECT_TRUE(got == 0 || (got < 0 && errno == EIO)) << "read gave " << got;
}

TEST(PtyDevice, HangUpReachesTheHost) {
  PtyDevice device;
  TerminalHost host(device.path());
  device.hang_up();
  expect_hang_up_seen_by(host);
  EXPECT_TRUE(device.hung_up());
}

TEST(PtyDevice, HangsUpByItselfOnTheChosenDataFrame) {
  std::atomic<bool> told{false};
  PtyDevice device({.hang_up_at_nth_data_frame = 1}, {.on_hang_up = [&] { told = true; }});
  TerminalHost host(device.path());
  // The size has to come first: without one the device takes no blocks.
  host.write_all(size_frame(40));
  host.write_all(block_at(pattern_image(40), 0));
  expect_hang_up_seen_by(host);
  EXPECT_TRUE(device.wait_until([&] { return told.load(); }, io_timeout));
}

// The adapter's timer where a host looks for an FTDI adapter's, in a folder laid out as
// /sys/bus/usb-serial/devices: a host that lowers it there gets its replies by the new timer.
TEST(PtyDevice, ShowsTheAdaptersTimerAndFollowsWhatAHostWritesThere) {
  const tarnwick::testing::TempDir folder;
  // Not created here. The device makes this folder itself, which is why it must be gone at the end
  // while its parent stays.
  const std::filesystem::path root = folder.path() / "devices";
  {
    PtyDevice device({.adapter_latency = 16ms}, {.adapter_sysfs = root});
    // A folder name cannot hold a slash, so /dev/pts/3 is looked up as pts!3, the way sysfs writes
    // such names.
    std::string name = device.path().substr(std::string("/dev/").size());
    std::replace(name.begin(), name.end(), '/', '!');
    const std::filesystem::path file = root / name / "latency_timer";
    EXPECT_EQ(device.latency_timer_file(), file);
    const auto timer = [&file] {
      std::ifstream in(file);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(timer(), "16\n");
    TerminalHost host(device.path());
    host.write_all(identify);
    EXPECT_EQ(host.read_bytes(6, io_timeout), reply(Reply::boot_plain));
    // The temporary stream closes at the end of this statement, so the new value is in the file
    // before the next identify is sent.
    std::ofstream(file) << "1\n";
    host.write_all(identify);
    EXPECT_EQ(host.read_bytes(6, io_timeout), reply(Reply::boot_plain));
    // Each six-byte reply counts as one transfer, filed under the timer in force when it was
    // passed on: one at 16 ms, one at 1 ms.
    EXPECT_EQ(device.adapter_transfers(), (std::map<std::chrono::milliseconds, std::uint64_t>{{1ms, 1}, {16ms, 1}}));
  }
  EXPECT_FALSE(std::filesystem::exists(root)) << "what the device made goes with it";
  EXPECT_TRUE(std::filesystem::exists(folder.path())) << "and nothing else";
}

// The link lets scripts name the device by a fixed path.
class PtyDeviceLink : public ::testing::Test {
 protected:
  // Must stay above link_, whose initialiser reads it; members are initialised in the order they
  // are declared.
  tarnwick::testing::TempDir folder_;
  std::filesystem::path link_ = folder_.path() / "port";
};

TEST_F(PtyDeviceLink, PointsToTheTerminalAndIsRemovedAfterwards) {
  {
    PtyDevice device({}, {.link = link_});
    EXPECT_EQ(std::filesystem::read_symlink(link_), device.path());
    TerminalHost host(link_.string());
    host.write_all(identify);
    EXPECT_EQ(host.read_bytes(6, io_timeout), reply(Reply::boot_plain));
  }
  // symlink_status looks at the link itself. A check that followed it could not tell a removed
  // link from one left dangling.
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(link_)));
}

TEST_F(PtyDeviceLink, ReplacesAStaleLink) {
  // The target does not exist, so the link dangles, as one left behind by an earlier run would.
  std::filesystem::create_symlink("/dev/pts/nonexistent", link_);
  PtyDevice device({}, {.link = link_});
  EXPECT_EQ(std::filesystem::read_symlink(link_), device.path());
}

TEST_F(PtyDeviceLink, RefusesToReplaceARegularFile) {
  std::ofstream(link_) << "keep me";
  // The refusal comes from the constructor, so no device exists afterwards and the file must be
  // untouched.
  EXPECT_THROW(PtyDevice({}, {.link = link_}), std::system_error);
  std::ifstream kept(link_);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
}

}  // namespace
}  // namespace tarnwick::sim
