// The serial unit on real pseudo-terminals.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <filesystem>
#include <thread>

#include "com_port/com_port.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Counts the entries of /proc/self/fd. The iterator's own descriptor is among them on each call,
// so the number means something only when compared with another count from this function.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Bytes written on the master reach the slave's queue a moment later.
std::int32_t wait_for_queued(TComPort& port, std::int32_t count) {
  std::int32_t queued = 0;
  // Polls for up to 500 tries of 2 ms, about a second. A count of -1 (the port is closed or has
  // failed) ends the loop at once. The result may also be short of the count on a timeout, or
  // above it, so callers must check what they get.
  for (int tries = 0; tries < 500 && (queued = port.InputBuffer()) >= 0 && queued < count; ++tries) {
    std::this_thread::sleep_for(2ms);
  }
  return queued;
}

TEST(PosixPort, NewObjectDefaults) {
  TComPort port;
  EXPECT_EQ(port.BaudRate(), 9600u);
  EXPECT_EQ(port.ByteSize(), 8);
  EXPECT_EQ(port.Port(), "");
  EXPECT_FALSE(port.Connected());
  std::uint8_t byte = 0;
  // A closed port refuses through return values and does not throw. The -1 from InputBuffer keeps
  // "not open" apart from the 0 of an open port with nothing waiting.
  EXPECT_FALSE(port.WriteData(&byte, 1));
  EXPECT_FALSE(port.ReadData(&byte, 1));
  EXPECT_EQ(port.InputBuffer(), -1);
  EXPECT_TRUE(port.OutputBuffered()) << "nothing is known of a port that is not open";
  EXPECT_TRUE(port.Close());
  EXPECT_TRUE(port.Close()) << "closing twice is harmless";
}

TEST(PosixPort, WritesReadsAndCountsWaitingBytes) {
  // Declared before the port, here and in the tests below, so it is destroyed after it: locals go
  // in reverse order, and the port never outlives its line.
  PtyPair line;
  TComPort port;
  port.SetPort(line.slave_path());
  port.SetBaudRate(19200);
  ASSERT_TRUE(port.Open()) << port.LastError();
  EXPECT_TRUE(port.Connected());
  // A name that is already a path is used as it stands; ABareNameIsLookedUpUnderDev covers the
  // other case.
  EXPECT_EQ(port.FilePort(), line.slave_path());

  // The zero in fifth place matters: code that took the frame for a C string would send four bytes
  // of the six.
  const ByteArray identify{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B};
  EXPECT_TRUE(port.WriteData(identify.data(), 6));
  EXPECT_EQ(line.read_bytes(6), identify);

  const ByteArray reply{0x06, 0x55, 0xF2, 0x4B, 0x00, 0x23};
  line.write_all(reply);
  // ReadData hands over what has arrived and does not hold out for the rest, so the test waits for
  // all six bytes first. Reading too early could deliver fewer and fail at random.
  ASSERT_EQ(wait_for_queued(port, 6), 6);
  ByteArray got(6);
  std::int32_t delivered = 0;
  EXPECT_TRUE(port.ReadData(got.data(), 6, delivered));
  EXPECT_EQ(delivered, 6);
  EXPECT_EQ(got, reply);
  // Zero and not -1: the port is still open and the read took everything that was queued.
  EXPECT_EQ(port.InputBuffer(), 0);
  EXPECT_EQ(port.OutputBuffer(), 0);

  EXPECT_EQ(port.WriteStr("AB"), true);
  EXPECT_EQ(line.read_bytes(2), (ByteArray{'A', 'B'}));
  line.write_all({'x', 'y', 'z'});
  ASSERT_EQ(wait_for_queued(port, 3), 3);
  EXPECT_EQ(port.ReadStr(3), "xyz");
}

TEST(PosixPort, AppliesRawEightBitLineSettingsAndTheRate) {
  PtyPair line;
  // termios has no B constant for 250000, so this rate needs another way of being set than the
  // other three. Only the success of Open is checked for the rates here;
  // ReopensWithANewNameAndRate reads a rate back.
  for (const std::uint32_t rate : {300u, 19200u, 115200u, 250000u}) {
    TComPort port;
    port.SetPort(line.slave_path());
    port.SetBaudRate(rate);
    ASSERT_TRUE(port.Open()) << rate << ": " << port.LastError();
    termios settings{};
    // On Linux, asking the master of a pseudo-terminal gives the settings of its slave side, so
    // this sees what Open applied without a second open of the port.
    ASSERT_EQ(tcgetattr(line.master(), &settings), 0);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << rate;
    // No parity, one stop bit and no hardware flow control. HUPCL must be off as well, or the last
    // close would drop the modem control lines.
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u) << rate;
    // Frames are binary. With IXON the line would swallow 0x11 and 0x13 as flow control, and with
    // ICRNL a received 0x0D would turn into 0x0A.
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL), 0u) << rate;
    // ICANON would hold input back until a line end came, which a binary reply need not contain,
    // and ECHO would send each reply back to the device.
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u) << rate;
    // The next pass opens the same slave path, and a path that is still held is refused.
    port.Close();
  }
}

TEST(PosixPort, BackToBackFramesAllReachTheOtherEnd) {
  // Each write first drops output still pending from the last one; a frame
  // that already left must not be dropped with it.
  PtyPair line;
  TComPort port;
  port.SetPort(line.slave_path());
  ASSERT_TRUE(port.Open());
  const ByteArray size_frame{0x07, 0xAA, 0xD4, 0x28, 0x00, 0x00, 0x38};
  const ByteArray finish{0x06, 0xAA, 0x6E, 0x17, 0x00, 0xC0};
  EXPECT_TRUE(port.WriteData(size_frame.data(), 7));
  // Nothing is read from the master between the two writes, so the second write's purge runs while
  // the first frame is still unread at the other end.
  EXPECT_TRUE(port.WriteData(finish.data(), 6));
  ByteArray both = size_frame;
  both.insert(both.end(), finish.begin(), finish.end());
  // 7 + 6 = 13 bytes, in the order sent. A purge that reached too far would leave only the last
  // six.
  EXPECT_EQ(line.read_bytes(13), both);
  // So a sender need not hold the next frame back for buffers on the way.
  EXPECT_FALSE(port.OutputBuffered());
}

TEST(PosixPort, OpenTwiceKeepsTheFirstConnection) {
  PtyPair line;
  TComPort port;
  port.SetPort(line.slave_path());
  ASSERT_TRUE(port.Open());
  // The second Open reports failure, but it must not close or replace the working connection. The
  // byte sent below proves that the first one still carries data.
  EXPECT_FALSE(port.Open());
  EXPECT_TRUE(port.Connected());
  const ByteArray byte{0x42};
  EXPECT_TRUE(port.WriteData(byte.data(), 1));
  EXPECT_EQ(line.read_bytes(1), byte);
}

TEST(PosixPort, ReopensWithANewNameAndRate) {
  PtyPair first, second;
  TComPort port;
  port.SetPort(first.slave_path());
  ASSERT_TRUE(port.Open());
  // The new name and rate are set while the port is closed and take effect at the next Open.
  port.Close();
  port.SetPort(second.slave_path());
  port.SetBaudRate(115200);
  ASSERT_TRUE(port.Open()) << port.LastError();
  termios settings{};
  ASSERT_EQ(tcgetattr(second.master(), &settings), 0);
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B115200));
  const ByteArray byte{0x17};
  port.WriteData(byte.data(), 1);
  // Arriving on the second pair shows that the write went to the new port and not to a descriptor
  // left from the first.
  EXPECT_EQ(second.read_bytes(1), byte);
}

TEST(PosixPort, APortHeldByAnotherOpenIsRefused) {
  PtyPair line;
  // Both objects live in this one process, so the hold has to work between two opens and not just
  // between two programs.
  TComPort holder, other;
  holder.SetPort(line.slave_path());
  other.SetPort(line.slave_path());
  ASSERT_TRUE(holder.Open());
  EXPECT_FALSE(other.Open());
  EXPECT_NE(other.LastError().find("in use"), std::string::npos) << other.LastError();
  holder.Close();
  // The same object that was refused can open once the holder closes: the hold ends with Close,
  // and a failed Open leaves the object usable.
  EXPECT_TRUE(other.Open()) << other.LastError();
}

TEST(PosixPort, PathsThatAreNotSerialPortsFailAndStayClosed) {
  TempDir files;
  const auto regular = files.write("not-a-port", {1, 2, 3});
  // Counted after the file is written and before any Open, so that a difference at the end can
  // only come from the failed opens.
  const std::size_t before = open_descriptors();
  // The reason is a part of the message to look for, not the whole text, so the wording around it
  // may change.
  struct Case {
    std::string port;
    std::string reason;
  };
  // /dev/null is a character device that opens without trouble but is no terminal. Refusing it
  // takes a check on the opened descriptor, and that descriptor then has to be closed again.
  for (const Case& c :
       {Case{regular.string(), "not a serial port"}, Case{files.path().string(), ""}, Case{"", ""},
        Case{"/dev/null", "not a serial port"}, Case{files.path().string() + "/missing", "No such file"}}) {
    TComPort port;
    port.SetPort(c.port);
    EXPECT_FALSE(port.Open()) << c.port;
    EXPECT_FALSE(port.Connected()) << c.port;
    EXPECT_FALSE(port.LastError().empty()) << c.port;
    EXPECT_NE(port.LastError().find(c.reason), std::string::npos) << port.LastError();
  }
  // Each refused path must give back what it opened. One leaked descriptor in any of the five
  // cases makes this count higher.
  EXPECT_EQ(open_descriptors(), before);
  // The file had three bytes, so this catches truncation as well as writing.
  EXPECT_EQ(std::filesystem::file_size(regular), 3u) << "nothing was written to the file";
}

TEST(PosixPort, ABareNameIsLookedUpUnderDev) {
  TComPort port;
  port.SetPort("ttyNoSuchPort0");
  EXPECT_FALSE(port.Open());
  // The looked-up path can be read even though Open failed, so a message can name the file that
  // was tried.
  EXPECT_EQ(port.FilePort(), "/dev/ttyNoSuchPort0");
}

TEST(PosixPort, UnsupportedCharacterSizeFailsOpen) {
  PtyPair line;
  TComPort port;
  port.SetPort(line.slave_path());
  port.SetByteSize(9);
  // The size is refused at Open, and the port must not stay half open with some other size in its
  // place.
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.Connected());
}

TEST(PosixPort, BytesSentBeforeOpenAreNeverDelivered) {
  PtyPair line;
  line.write_all({0xDE, 0xAD, 0xBE, 0xEF});
  {
    // Make sure they are really waiting in the slave's queue before Open.
    UniqueFd peek(::open(line.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    int queued = 0;
    // Up to 1000 tries of 1 ms. Without the assertion after the loop, a slow line could let the
    // test pass with nothing stale to drop.
    for (int tries = 0; tries < 1000 && queued < 4; ++tries) {
      ioctl(peek.get(), FIONREAD, &queued);
      if (queued < 4) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(queued, 4);
  }
  // The block above has ended, so peek is closed and does not hold the slave while the port opens
  // it.
  TComPort port;
  port.SetPort(line.slave_path());
  ASSERT_TRUE(port.Open());
  line.write_all({0x01});
  // At least one and not exactly one: stale bytes that survived Open are left for the check on the
  // delivered count to catch.
  ASSERT_GE(wait_for_queued(port, 1), 1);
  ByteArray got(8);
  std::int32_t delivered = 0;
  port.ReadData(got.data(), 8, delivered);
  // Had Open kept the old input, the read would deliver five bytes starting with 0xDE instead of
  // the single 0x01.
  ASSERT_EQ(delivered, 1);
  EXPECT_EQ(got[0], 0x01);
}

TEST(PosixPort, ReadDataReturnsWhatArrivedWhenFewerBytesCome) {
  PtyPair line;
  TComPort port;
  port.SetPort(line.slave_path());
  ASSERT_TRUE(port.Open());
  line.write_all({1, 2, 3});
  ASSERT_EQ(wait_for_queued(port, 3), 3);
  ByteArray got(10);
  std::int32_t delivered = 0;
  // The result and the count say different things: false means the ten bytes asked for did not all
  // come, while the count still gives the three that did and are valid in the buffer.
  EXPECT_FALSE(port.ReadData(got.data(), 10, delivered)) << "fewer bytes than asked is not a full read";
  EXPECT_EQ(delivered, 3);
  EXPECT_TRUE(port.Connected()) << "a quiet line is not a fault";
  EXPECT_FALSE(port.ReadData(got.data(), 4, delivered));
  // The count is set again on each call; the 3 from the read before must not linger.
  EXPECT_EQ(delivered, 0);
}

TEST(PosixPort, AHangUpClosesThePortAndReportsMinusOne) {
  PtyPair line;
  TComPort port;
  port.SetPort(line.slave_path());
  ASSERT_TRUE(port.Open());
  line.hang_up();
  // No call has failed before this one, so InputBuffer itself has to notice the hang-up, close the
  // port and record the reason.
  EXPECT_EQ(port.InputBuffer(), -1);
  EXPECT_FALSE(port.Connected());
  EXPECT_NE(port.LastError().find("hung up"), std::string::npos) << port.LastError();
  EXPECT_EQ(port.LastErrorKind(), PortErrorKind::hung_up);
  // Now the port is simply closed, and the answer stays -1. Callers may keep polling a lost port
  // without handling a new case.
  EXPECT_EQ(port.InputBuffer(), -1);
  const ByteArray byte{1};
  EXPECT_FALSE(port.WriteData(byte.data(), 1));
}

TEST(PosixPort, AWriteOrWaitAfterAHangUpFailsAndCloses) {
  // 0 is WriteData, 1 is WaitForInput and 2 is WaitAndRead. Each gets a new pair and port, since
  // the first call to meet the hang-up closes the port for the others.
  for (int operation = 0; operation < 3; ++operation) {
    PtyPair line;
    TComPort port;
    port.SetPort(line.slave_path());
    ASSERT_TRUE(port.Open());
    line.hang_up();
    // Looks at the descriptor directly. Asking through InputBuffer would close the port, and the
    // operation under test would then fail merely for being closed.
    ASSERT_TRUE(sees_hang_up(static_cast<int>(port.NativeHandle())));
    const ByteArray bytes(20, 0x55);
    ByteArray room(20);
    if (operation == 0) {
      EXPECT_FALSE(port.WriteData(bytes.data(), 20));
    } else if (operation == 1) {
      // The -1 keeps a lost line apart from the 0 of a quiet one, after which the port stays open.
      EXPECT_EQ(port.WaitForInput(std::chrono::seconds(5)), -1);
    } else {
      EXPECT_EQ(port.WaitAndRead(room.data(), 20, std::chrono::seconds(5)), -1);
    }
    EXPECT_FALSE(port.Connected()) << operation;
  }
}

// The session's one call a reply: what came, at most the room given, the
// rest on the next call; what WaitForInput read ahead comes first.
TEST(PosixPort, WaitAndReadTakesWhatCameUpToTheRoomGiven) {
  PtyPair line;
  TComPort port;
  port.SetPort(line.slave_path());
  ASSERT_TRUE(port.Open());
  ByteArray room(64);
  EXPECT_EQ(port.WaitAndRead(room.data(), 64, 0ms), 0) << "a quiet line";
  EXPECT_TRUE(port.Connected());

  const ByteArray reply{0x06, 0x55, 0xF2, 0x4B, 0x00, 0x23};
  // The delay gives the call below time to be waiting already when the reply comes, so that it is
  // woken by input and does not just find it.
  std::thread device([&] {
    std::this_thread::sleep_for(30ms);
    line.write_all(reply);
  });
  const std::int32_t got = port.WaitAndRead(room.data(), 64, std::chrono::seconds(10));
  // Joined before the next ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  device.join();
  ASSERT_GE(got, 1);
  ByteArray arrived(room.begin(), room.begin() + got);
  // The reply may come in pieces, say two bytes and then four, so the calls are added up until all
  // six are there.
  while (arrived.size() < reply.size()) {
    const std::int32_t more = port.WaitAndRead(room.data(), 64, std::chrono::seconds(10));
    // Stops the test on a timeout (0) or a failure (-1); otherwise the loop could go on forever.
    ASSERT_GT(more, 0);
    arrived.insert(arrived.end(), room.begin(), room.begin() + more);
  }
  EXPECT_EQ(arrived, reply);

  line.write_all({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  ASSERT_EQ(wait_for_queued(port, 10), 10);
  // Waiting takes nothing away from the caller: all ten bytes are still due, 4 to the first call
  // below and 10 - 4 = 6 to the second, in order.
  EXPECT_EQ(port.WaitForInput(0ms), 10);
  EXPECT_EQ(port.WaitAndRead(room.data(), 4, 0ms), 4);
  EXPECT_EQ(ByteArray(room.begin(), room.begin() + 4), (ByteArray{1, 2, 3, 4}));
  EXPECT_EQ(port.WaitAndRead(room.data(), 64, 0ms), 6);
  EXPECT_EQ(ByteArray(room.begin(), room.begin() + 6), (ByteArray{5, 6, 7, 8, 9, 10}));
}

// A frame into a pseudo-terminal goes in at once, and says so: the session
// then reads no clock for it. A write that failed did not.
TEST(PosixPort, AWriteThatWentInAtOnceSaysSo) {
  PtyPair line;
  TComPort port;
  port.SetPort(line.slave_path());
  ASSERT_TRUE(port.Open());
  EXPECT_FALSE(port.LastWriteAtOnce()) << "nothing written yet";
  const ByteArray identify{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B};
  ASSERT_TRUE(port.WriteData(identify.data(), 6));
  EXPECT_TRUE(port.LastWriteAtOnce());
  EXPECT_EQ(line.read_bytes(6), identify);
  line.hang_up();
  ASSERT_TRUE(sees_hang_up(static_cast<int>(port.NativeHandle())));
  EXPECT_FALSE(port.WriteData(identify.data(), 6));
  // The earlier write set this to true, so the failed write has to clear it and not leave the old
  // answer standing.
  EXPECT_FALSE(port.LastWriteAtOnce());
}

// What every other backend (Windows, the browser, the tests' lines) does
// for WriteData and WaitAndRead: the single steps, in order, and nothing
// after a failed one.
class StepsBackend final : public PortBackend {
 public:
  // The calls in the order made, a failed one included. It is public so that a test can empty it
  // after Open and compare only what follows.
  std::vector<std::string> steps;
  std::string failing;  // "purge", "rts", "write", "wait" or "read"
  // Both the wait and queued_input answer with this number, so it stands for the bytes on the
  // line.
  std::int32_t queued = 0;

  [[nodiscard]] std::string device_path(const std::string& port) const override { return port; }
  PortResult<void> open(const std::string&, std::uint32_t, int) override { return {}; }
  void close() override { steps.push_back("close"); }
  // Only purges that touch output are recorded. Purging input alone succeeds silently and stays
  // out of the expected steps.
  PortResult<void> purge(bool, bool tx) override {
    if (!tx) return {};
    return step("purge") ? PortResult<void>{} : Failure{PortError{PortErrorKind::io, "purge failed"}};
  }
  PortResult<void> assert_rts() override {
    return step("rts") ? PortResult<void>{} : Failure{PortError{PortErrorKind::io, "rts failed"}};
  }
  PortResult<void> set_modem_line(ModemLine, bool) override { return {}; }
  IoResult write(const std::uint8_t*, std::int32_t count) override {
    if (!step("write")) return {0, PortError{PortErrorKind::io, "write failed"}};
    return {count, std::nullopt};
  }
  IoResult read(std::uint8_t*, std::int32_t count) override {
    // The count is part of the step's name, so the expected steps also show how many bytes were
    // asked for.
    if (!step("read " + std::to_string(count))) return {0, PortError{PortErrorKind::io, "read failed"}};
    return {count, std::nullopt};
  }
  PortResult<std::int32_t> queued_input() override { return queued; }
  PortResult<std::int32_t> queued_output() override { return 0; }
  PortResult<std::int32_t> wait_for_input(std::chrono::milliseconds) override {
    if (!step("wait")) return Failure{PortError{PortErrorKind::hung_up, "wait failed"}};
    return queued;
  }
  [[nodiscard]] std::intptr_t native_handle() const override { return 0; }

 private:
  // Records the name before deciding, so the failing step itself is in the list. Matching by
  // prefix lets "read" fail "read 6". Every name starts with an empty text, hence the extra check
  // that makes an empty one mean that nothing fails.
  bool step(const std::string& name) {
    steps.push_back(name);
    return !name.starts_with(failing) || failing.empty();
  }
};

TEST(PortBackendDefaults, WriteDataPurgesRaisesRtsAndWritesStoppingAtAFailure) {
  // What makes WriteData fail, then the steps expected. With "rts" failing, the purge and the RTS
  // step are recorded, the write never happens, and the port closes.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {"purge", "rts", "write"}},
      {"purge", {"purge", "close"}},
      {"rts", {"purge", "rts", "close"}},
      {"write", {"purge", "rts", "write", "close"}},
  };
  for (const auto& [failing, expected] : cases) {
    auto backend = std::make_unique<StepsBackend>();
    // Taken before the pointer is moved into the port, which owns the backend from then on. The
    // reference is good only as long as the port lives.
    StepsBackend& steps = *backend;
    TComPort port(std::move(backend));
    ASSERT_TRUE(port.Open());
    // Open makes backend calls of its own; emptying the list here and setting the failure only
    // afterwards keeps them out of the result.
    steps.steps.clear();
    steps.failing = failing;
    const ByteArray frame(6, 0x55);
    EXPECT_EQ(port.WriteData(frame.data(), 6), failing.empty()) << failing;
    EXPECT_EQ(steps.steps, expected) << failing;
    EXPECT_FALSE(port.LastWriteAtOnce()) << "a backend that does not say so never went in at once";
    EXPECT_EQ(port.Connected(), failing.empty()) << failing;
  }
}

TEST(PortBackendDefaults, WaitAndReadWaitsThenReadsWhatIsQueuedUpToTheRoom) {
  struct Case {
    const char* name;
    std::int32_t queued;
    std::string failing;
    std::int32_t result;
    std::vector<std::string> steps;
  };
  // The read asks for the smaller of what is queued and the room: 100 queued with room for 64
  // gives "read 64". With nothing queued there is no read at all, and the result is 0.
  const std::vector<Case> cases = {
      {"quiet", 0, "", 0, {"wait"}},
      {"fewer than the room", 6, "", 6, {"wait", "read 6"}},
      {"more than the room", 100, "", 64, {"wait", "read 64"}},
      {"the wait fails", 6, "wait", -1, {"wait", "close"}},
      {"the read fails", 6, "read", -1, {"wait", "read 6", "close"}},
  };
  for (const Case& c : cases) {
    auto backend = std::make_unique<StepsBackend>();
    StepsBackend& steps = *backend;
    steps.queued = c.queued;
    TComPort port(std::move(backend));
    ASSERT_TRUE(port.Open());
    steps.steps.clear();
    steps.failing = c.failing;
    ByteArray room(64);
    EXPECT_EQ(port.WaitAndRead(room.data(), 64, 10ms), c.result) << c.name;
    EXPECT_EQ(steps.steps, c.steps) << c.name;
  }
}

TEST(PosixPort, WaitForInputWakesOnTheFirstByte) {
  PtyPair line;
  TComPort port;
  port.SetPort(line.slave_path());
  ASSERT_TRUE(port.Open());
  std::thread device([&] {
    std::this_thread::sleep_for(30ms);
    line.write_all({0x06});
  });
  EXPECT_GE(port.WaitForInput(std::chrono::seconds(10)), 1);
  device.join();
  // The byte that ended the first wait was counted but not consumed, so a wait of no length still
  // reports it.
  EXPECT_EQ(port.WaitForInput(0ms), 1);
}

}  // namespace
}  // namespace tarnwick::testing
