// The Windows serial unit against the real communications API (as Wine
// implements it) and the simulated bootloader on a real pseudo-terminal,
// which the test script maps to the COM port named by TARNWICK_TEST_PORT.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "com_port/com_port.h"
#include "common/win32_text.h"
#include "protocol/frames.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using win32::narrow;
using win32::widen;

const ByteArray plain_reply{0x06, 0x55, 0xF2, 0x4B, 0x00, 0x23};

// Wine implements the communications API on the host's terminals but checks
// share modes only for files: a serial port is never held exclusively there.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string mapped_port() {
  const char* port = std::getenv("TARNWICK_TEST_PORT");
  return port != nullptr ? port : "";
}

ByteArray identify_frame() {
  ByteArray frame;
  protocol::build_command_frame(frame, protocol::identify);
  return frame;
}

// Polls until `count` bytes wait in the driver, the line fails, or a bound
// far above any reply time passes; returns the last count seen.
std::int32_t wait_for_queued(TComPort& port, std::int32_t count) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  std::int32_t queued = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    queued = port.WaitForInput(200ms);
    if (queued < 0 || queued >= count) return queued;
  }
  return queued;
}

class SimulatedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    port_name = mapped_port();
    ASSERT_FALSE(port_name.empty()) << "TARNWICK_TEST_PORT must name the COM port mapped to tarnwick-sim";
  }

  // Opens `port` on the device at `rate`.
  void open(TComPort& port, std::uint32_t rate = 19200) const {
    port.SetPort(port_name);
    port.SetBaudRate(rate);
    ASSERT_TRUE(port.Open()) << port.FilePort() << ": " << port.LastError();
  }

  // identify out, boot_plain back: the whole path through the driver.
  static void expect_identified(TComPort& port) {
    const ByteArray frame = identify_frame();
    ASSERT_TRUE(port.WriteData(frame.data(), static_cast<std::int32_t>(frame.size()))) << port.LastError();
    ASSERT_EQ(wait_for_queued(port, 6), 6) << port.LastError();
    ByteArray reply(6);
    std::int32_t got = 0;
    EXPECT_TRUE(port.ReadData(reply.data(), 6, got)) << port.LastError();
    EXPECT_EQ(got, 6);
    EXPECT_EQ(reply, plain_reply);
    EXPECT_EQ(port.InputBuffer(), 0);
  }

  std::string port_name;
};

TEST_F(SimulatedDevice, ListingFindsTheMappedPort) {
  TStrings names;
  const std::int32_t listed = list_com_ports(names);
  EXPECT_EQ(listed, static_cast<std::int32_t>(names.size()));
  EXPECT_NE(std::find(names.begin(), names.end(), port_name), names.end())
      << "listed: " << ::testing::PrintToString(names);
}

TEST_F(SimulatedDevice, IdentifyIsAnsweredThroughTheDriver) {
  TComPort port;
  open(port);
  EXPECT_TRUE(port.Connected());
  EXPECT_EQ(port.FilePort(), "\\\\.\\" + port_name);
  EXPECT_EQ(port.InputBuffer(), 0);
  EXPECT_GE(port.OutputBuffer(), 0);
  expect_identified(port);
  // A second exchange on the same handle: RTS and the purge before every
  // write must not disturb the line.
  expect_identified(port);
}

TEST_F(SimulatedDevice, ReadsEndOnTheTimeoutsWithWhatArrived) {
  TComPort port;
  open(port);
  // Nothing on the line: the total timeout ends the read, nothing blocks.
  std::uint8_t byte = 0xEE;
  std::int32_t got = -1;
  EXPECT_FALSE(port.ReadData(&byte, 1, got));
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(port.Connected());

  // More asked than came: the read returns the reply it has.
  const ByteArray frame = identify_frame();
  ASSERT_TRUE(port.WriteData(frame.data(), static_cast<std::int32_t>(frame.size())));
  ASSERT_EQ(wait_for_queued(port, 6), 6);
  ByteArray reply(16, 0);
  EXPECT_FALSE(port.ReadData(reply.data(), 16, got));
  ASSERT_EQ(got, 6);
  reply.resize(6);
  EXPECT_EQ(reply, plain_reply);
  EXPECT_TRUE(port.Connected());
}

TEST_F(SimulatedDevice, OpenDiscardsWhatArrivedBefore) {
  TComPort port;
  open(port);
  const ByteArray frame = identify_frame();
  ASSERT_TRUE(port.WriteData(frame.data(), static_cast<std::int32_t>(frame.size())));
  ASSERT_EQ(wait_for_queued(port, 6), 6);
  port.Close();
  // The reply now waits in the terminal with no one reading it.
  open(port);
  EXPECT_EQ(port.InputBuffer(), 0);
  expect_identified(port);
}

TEST_F(SimulatedDevice, ASecondOpenOfAHeldPortFails) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine does not hold serial devices exclusively (it checks share modes for files only); "
                    "this case needs Windows";
  }
  TComPort holder;
  open(holder);
  TComPort intruder;
  intruder.SetPort(port_name);
  EXPECT_FALSE(intruder.Open());
  EXPECT_FALSE(intruder.Connected());
  EXPECT_NE(intruder.LastError(), "") << "the refusal carries the system's message";
  EXPECT_EQ(intruder.LastErrorKind(), PortErrorKind::in_use) << intruder.LastError();
  // The holder's line is untouched.
  expect_identified(holder);
  // Once the holder lets go, the port is free again.
  holder.Close();
  open(intruder);
  expect_identified(intruder);
}

// The settings the driver holds after Open, read back on a handle of our own.
DCB line_settings(const std::string& port_name) {
  const HANDLE handle = CreateFileW(widen("\\\\.\\" + port_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  DCB settings{};
  settings.DCBlength = sizeof(settings);
  if (handle == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot reopen " << port_name << ": " << win32::last_error_message();
    return settings;
  }
  if (!GetCommState(handle, &settings)) ADD_FAILURE() << "GetCommState: " << win32::last_error_message();
  CloseHandle(handle);
  return settings;
}

TEST_F(SimulatedDevice, EachOpenAppliesTheRateSetBeforeIt) {
  // One object through several connects, as the window keeps it.
  TComPort port;
  for (const std::uint32_t rate : {115200u, 9600u, 19200u}) {
    SCOPED_TRACE(rate);
    open(port, rate);
    expect_identified(port);
    port.Close();
    // The terminal keeps its settings while the simulated device holds it.
    const DCB applied = line_settings(port_name);
    EXPECT_EQ(applied.BaudRate, rate);
    EXPECT_EQ(applied.ByteSize, 8);
    EXPECT_EQ(applied.Parity, NOPARITY);
    EXPECT_EQ(applied.StopBits, ONESTOPBIT);
    EXPECT_EQ(applied.fOutxCtsFlow, 0u);
    EXPECT_EQ(applied.fOutX, 0u);
    EXPECT_EQ(applied.fInX, 0u);
  }
}

TEST_F(SimulatedDevice, WritesMayTakeTheirWireTimeAtEveryRate) {
  // At 300 baud a byte is 33.4 ms on the wire: a write limited to 15 ms a
  // byte would end every frame early. Faster rates keep the usual limits.
  struct Case {
    std::uint32_t rate;
    DWORD multiplier;
  };
  for (const Case& each : {Case{300, 34}, Case{600, 17}, Case{1200, 15}, Case{115200, 15}}) {
    SCOPED_TRACE(each.rate);
    TComPort port;
    open(port, each.rate);
    COMMTIMEOUTS applied{};
    ASSERT_TRUE(GetCommTimeouts(reinterpret_cast<HANDLE>(port.NativeHandle()), &applied))
        << win32::last_error_message();
    EXPECT_EQ(applied.WriteTotalTimeoutMultiplier, each.multiplier);
    EXPECT_EQ(applied.WriteTotalTimeoutConstant, port_timeouts.WriteTotalTimeoutConstant);
    EXPECT_EQ(applied.ReadIntervalTimeout, port_timeouts.ReadIntervalTimeout);
    EXPECT_EQ(applied.ReadTotalTimeoutConstant, port_timeouts.ReadTotalTimeoutConstant);
    // The budget the POSIX unit keeps is the same limit: a 20-byte frame.
    EXPECT_EQ(write_budget(20, each.rate), std::chrono::milliseconds(each.multiplier * 20 + 60));
    expect_identified(port);
  }
}

TEST_F(SimulatedDevice, WaitingForInputWakesOnTheFirstByteAndLosesNothing) {
  TComPort port;
  open(port, 115200);
  // Nothing comes: the wait ends at its timeout, short or long.
  for (const auto timeout : {0ms, 5ms, 150ms}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(port.WaitForInput(timeout), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, timeout);
    EXPECT_TRUE(port.Connected());
  }
  // The byte that woke the wait is counted and read first, once, in order,
  // whatever the sizes of the reads afterwards.
  for (const std::int32_t piece : {1, 2, 6}) {
    SCOPED_TRACE(piece);
    const ByteArray frame = identify_frame();
    ASSERT_TRUE(port.WriteData(frame.data(), static_cast<std::int32_t>(frame.size())));
    ByteArray reply;
    while (reply.size() < plain_reply.size()) {
      const std::int32_t queued = port.WaitForInput(10s);
      ASSERT_GT(queued, 0) << port.LastError();
      const std::int32_t take = std::min(queued, piece);
      ByteArray part(static_cast<std::size_t>(take));
      std::int32_t got = 0;
      ASSERT_TRUE(port.ReadData(part.data(), take, got)) << got << " of " << take;
      reply.insert(reply.end(), part.begin(), part.end());
    }
    EXPECT_EQ(reply, plain_reply);
    EXPECT_EQ(port.InputBuffer(), 0);
  }
  // A purge of the input drops a byte the wait is holding.
  const ByteArray frame = identify_frame();
  ASSERT_TRUE(port.WriteData(frame.data(), static_cast<std::int32_t>(frame.size())));
  ASSERT_GT(port.WaitForInput(10s), 0);
  ASSERT_EQ(wait_for_queued(port, 6), 6);
  port.ClearBuffer(true, false);
  EXPECT_EQ(port.InputBuffer(), 0);
  expect_identified(port);
}

// A wait of a few milliseconds leaves its short limit on the handle, but a
// read that must wait for bytes still to come waits the port's own limit:
// it gets the whole answer that comes meanwhile, and on a quiet line it
// gives up no sooner than that limit allows.
TEST_F(SimulatedDevice, AReadAfterAShortWaitWaitsThePortsOwnLimit) {
  TComPort port;
  open(port, 115200);
  const std::chrono::milliseconds own_limit{port_timeouts.ReadTotalTimeoutConstant};
  EXPECT_EQ(port.WaitForInput(5ms), 0);
  std::uint8_t byte = 0xEE;
  std::int32_t got = -1;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(port.ReadData(&byte, 1, got));
  // Half the limit: far above the wait's 5 ms, clear of the timer's grain.
  EXPECT_GE(std::chrono::steady_clock::now() - started, own_limit / 2);
  EXPECT_EQ(got, 0);

  EXPECT_EQ(port.WaitForInput(5ms), 0);
  const ByteArray frame = identify_frame();
  ASSERT_TRUE(port.WriteData(frame.data(), static_cast<std::int32_t>(frame.size())));
  ByteArray reply(6);
  EXPECT_TRUE(port.ReadData(reply.data(), 6, got)) << got;
  EXPECT_EQ(reply, plain_reply);
}

// Closing lets go of everything the port used, with or without a byte that a
// wait holds, and that byte does not come back after the next open.
TEST_F(SimulatedDevice, ClosingLetsGoOfThePortAndTheByteAWaitHeld) {
  TComPort port;
  open(port, 115200);
  DWORD handles_before = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_before));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 1) {
      const ByteArray frame = identify_frame();
      ASSERT_TRUE(port.WriteData(frame.data(), static_cast<std::int32_t>(frame.size())));
      ASSERT_GT(port.WaitForInput(10s), 0) << port.LastError();
      ASSERT_EQ(wait_for_queued(port, 6), 6) << port.LastError();
    }
    EXPECT_TRUE(port.Close());
    EXPECT_EQ(port.NativeHandle(), -1);
    open(port, 115200);
    EXPECT_EQ(port.InputBuffer(), 0);
  }
  DWORD handles_after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_after));
  EXPECT_EQ(handles_after, handles_before);
  expect_identified(port);
}

// ---- names that are not serial ports ------------------------------------------

std::wstring temp_file_path() {
  std::wstring folder(MAX_PATH + 1, L'\0');
  folder.resize(GetTempPathW(static_cast<DWORD>(folder.size()), folder.data()));
  std::wstring file(MAX_PATH + 1, L'\0');
  if (GetTempFileNameW(folder.c_str(), L"twk", 0, file.data()) == 0) return {};
  file.resize(wcslen(file.c_str()));
  return file;
}

std::string file_bytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening succeeds for all of these at the file level; only the comm state
// tells them from a serial port, and nothing may reach them.
TEST(NotASerialPort, OpenFailsAndNothingIsWritten) {
  const std::wstring file = temp_file_path();
  ASSERT_FALSE(file.empty()) << win32::last_error_message();
  const std::string content = "firmware bytes that must stay";
  {
    std::ofstream out(file.c_str(), std::ios::binary);
    out << content;
  }
  for (const std::string& name : {narrow(file), std::string("NUL"), std::string("C:")}) {
    SCOPED_TRACE(name);
    TComPort port;
    port.SetPort(name);
    EXPECT_FALSE(port.Open());
    EXPECT_FALSE(port.Connected());
    EXPECT_NE(port.LastError(), "");
    const ByteArray frame = identify_frame();
    EXPECT_FALSE(port.WriteData(frame.data(), static_cast<std::int32_t>(frame.size())));
    EXPECT_EQ(port.InputBuffer(), -1);
  }
  EXPECT_EQ(file_bytes(file), content);
  DeleteFileW(file.c_str());
}

// Each refusal says why in the kind the window and the flasher explain.
TEST(NotASerialPort, EachFailureHasItsKind) {
  const std::wstring file = temp_file_path();
  ASSERT_FALSE(file.empty()) << win32::last_error_message();
  struct Case {
    std::string name;
    PortErrorKind kind;
  };
  const Case cases[] = {
      {"COM199", PortErrorKind::not_found},
      {"", PortErrorKind::not_found},
      {"NoSuchDevice", PortErrorKind::not_found},
      {"NUL", PortErrorKind::not_a_serial_port},
      {narrow(file), PortErrorKind::not_a_serial_port},
      {"C:", PortErrorKind::not_a_serial_port},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    TComPort port;
    port.SetPort(each.name);
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.LastErrorKind(), each.kind) << describe(port.LastErrorKind()) << ": " << port.LastError();
    // The system's own words follow what failed.
    EXPECT_NE(port.LastError().find(": "), std::string::npos) << port.LastError();
  }
  DeleteFileW(file.c_str());
}

TEST(NotASerialPort, AnEmptyNameFails) {
  TComPort port;
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.FilePort(), "\\\\.\\");
  EXPECT_NE(port.LastError(), "");
}

// ---- the port list ---------------------------------------------------------------

// Adds values to the system's serial port map for one test and takes them
// out again, leaving the ports that the system put there alone.
class SerialPortMap : public ::testing::Test {
 protected:
  static constexpr const wchar_t* map_path = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

  void TearDown() override {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, map_path, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    for (const std::wstring& name : added_) RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
  }

  void add(const std::wstring& name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, map_path, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    const LSTATUS status = RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    ASSERT_EQ(status, ERROR_SUCCESS) << win32::system_message(static_cast<unsigned long>(status));
    added_.push_back(name);
  }
  void add_port(const std::wstring& name, const std::wstring& port) {
    add(name, REG_SZ, port.c_str(), static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
  }

  std::vector<std::wstring> added_;
};

std::ptrdiff_t position(const TStrings& names, const std::string& name) {
  const auto found = std::find(names.begin(), names.end(), name);
  return found == names.end() ? -1 : found - names.begin();
}

TEST_F(SerialPortMap, ListsEveryNameWholeInTheUsersOrder) {
  const std::string long_name = "Virtual serial port on a docking station, channel 12";
  add_port(L"\\Device\\TarnwickTest0", L"COM10");
  add_port(L"\\Device\\TarnwickTest1", L"com2");
  add_port(L"\\Device\\TarnwickTest2", L"COM1234");
  add_port(L"\\Device\\TarnwickTest3", widen(long_name));
  // A value name far past the 256 characters some listings allow for.
  add_port(L"\\Device\\" + std::wstring(300, L'x'), L"COM77");
  // Data without its terminating NUL, as a careless driver writes it.
  const std::wstring unterminated = L"COM88";
  add(L"\\Device\\TarnwickTest4", REG_SZ, unterminated.c_str(),
      static_cast<DWORD>(unterminated.size() * sizeof(wchar_t)));
  // Not a name at all.
  const DWORD number = 3;
  add(L"\\Device\\TarnwickTest5", REG_DWORD, &number, sizeof(number));

  TStrings names{"stale entry"};
  const std::int32_t listed = list_com_ports(names);
  ASSERT_EQ(listed, static_cast<std::int32_t>(names.size()));
  EXPECT_EQ(position(names, "stale entry"), -1);
  const std::vector<std::string> expected_order{"COM10", "COM1234", "com2", "COM77", "COM88", long_name};
  std::ptrdiff_t previous = -1;
  for (const std::string& name : expected_order) {
    SCOPED_TRACE(name);
    const std::ptrdiff_t at = position(names, name);
    ASSERT_NE(at, -1) << "listed: " << ::testing::PrintToString(names);
    EXPECT_GT(at, previous) << "listed: " << ::testing::PrintToString(names);
    previous = at;
  }
  // The list is sorted as a whole, the system's own ports included.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::wstring wide_a = widen(a);
    const std::wstring wide_b = widen(b);
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, wide_a.c_str(), -1, wide_b.c_str(), -1) ==
           CSTR_LESS_THAN;
  })) << ::testing::PrintToString(names);
}

TEST_F(SerialPortMap, EqualNamesAreBothListed) {
  TStrings before;
  const std::int32_t system_ports = list_com_ports(before);
  add_port(L"\\Device\\TarnwickTwinA", L"COM42");
  add_port(L"\\Device\\TarnwickTwinB", L"COM42");
  TStrings names;
  EXPECT_EQ(list_com_ports(names), system_ports + 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "COM42"), 2);
}

}  // namespace
}  // namespace tarnwick
