// The FTDI driver's latency timer as the Windows serial unit reads it from
// the registry, under Wine with a made-up FTDIBUS device whose port is the
// COM port that the test script maps to the simulated bootloader.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "com_port/com_port.h"
#include "com_port/ftdi_latency_win32.h"
#include "common/unique_handle.h"
#include "common/win32_text.h"

namespace tarnwick {
namespace {

using win32::widen;

constexpr const wchar_t* ftdi_bus = L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
// As the driver names a device: ids, serial number and interface.
constexpr const wchar_t* made_up_device = L"VID_0403+PID_6001+TW000001A";

// One device as a test wants it in the registry: add_device turns the fields into the PortName and
// LatencyTimer values, and an empty latency_timer writes no value at all rather than a zero.
struct FtdiDevice {
  std::string port_name;
  std::optional<DWORD> latency_timer;  // none: the value is missing
};

// Writes the made-up device's Device Parameters key, and takes the whole
// device away again when the test ends.
class FtdiRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("TARNWICK_TEST_PORT");
    ASSERT_NE(port, nullptr) << "TARNWICK_TEST_PORT must name the COM port mapped to tarnwick-sim";
    port_name = port;
    // A run that was cut off before TearDown leaves its device behind, and the "no FTDI device"
    // case would then find it.
    remove_device();
  }
  void TearDown() override { remove_device(); }

  void add_device(const FtdiDevice& device, const wchar_t* instance = L"0000") const {
    const std::wstring path =
        std::wstring(ftdi_bus) + L"\\" + made_up_device + L"\\" + instance + L"\\Device Parameters";
    UniqueRegistryKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.out(), nullptr),
              ERROR_SUCCESS);
    const std::wstring name = widen(device.port_name);
    // The size of a REG_SZ value counts bytes and includes the closing null: "COM99" is (5 + 1) *
    // 2 = 12 bytes.
    ASSERT_EQ(RegSetValueExW(key.get(), L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                             static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    if (device.latency_timer) {
      const DWORD timer = *device.latency_timer;
      ASSERT_EQ(
          RegSetValueExW(key.get(), L"LatencyTimer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&timer), sizeof timer),
          ERROR_SUCCESS);
    }
  }

  // Deletes the device key with every instance below it. The result is ignored because a missing
  // key is normal here, as on the first call in a fresh registry.
  static void remove_device() {
    const std::wstring path = std::wstring(ftdi_bus) + L"\\" + made_up_device;
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  }

  std::string port_name;
};

TEST_F(FtdiRegistry, TheTimerIsFoundByTheDevicesPortName) {
  struct Case {
    const char* name;
    std::optional<FtdiDevice> device;
    std::optional<std::uint32_t> timer;
  };
  // The fourth case swaps the first three letters, so COM5 becomes com5 and must still match. The
  // COM99 case relies on the test port having another number.
  const std::vector<Case> cases = {
      {"no FTDI device", std::nullopt, std::nullopt},
      {"the default timer", FtdiDevice{port_name, 16}, 16},
      {"a lowered timer", FtdiDevice{port_name, 1}, 1},
      {"the name in other letters", FtdiDevice{"com" + port_name.substr(3), 16}, 16},
      {"another port's device", FtdiDevice{"COM99", 16}, std::nullopt},
      {"no LatencyTimer value", FtdiDevice{port_name, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty key. Otherwise the last one would inherit LatencyTimer 16
    // from the COM99 device before it and report 16 instead of nothing.
    remove_device();
    if (c.device) add_device(*c.device);
    EXPECT_EQ(ftdi_latency_timer(port_name), c.timer) << c.name;
    // Unescaped, the prefix is \\.\, so COM5 is also asked for as \\.\COM5 and must give the same
    // answer.
    EXPECT_EQ(ftdi_latency_timer("\\\\.\\" + port_name), c.timer) << c.name << ", as a device path";
  }
}

TEST_F(FtdiRegistry, TheOpenPortReportsTheTimerAndAdvisesAboveTwoMilliseconds) {
  struct Case {
    DWORD timer;
    bool advice;
  };
  // 3 and 2 sit on either side of the limit: 3 ms still brings advice, 2 ms no longer does.
  for (const Case& c : {Case{16, true}, Case{3, true}, Case{2, false}, Case{1, false}}) {
    remove_device();
    add_device({port_name, c.timer});
    TComPort port;
    port.SetPort(port_name);
    EXPECT_EQ(port.Latency().timer_ms, std::nullopt) << "nothing is known before Open";
    ASSERT_TRUE(port.Open()) << port.LastError();
    const PortLatency latency = port.Latency();
    EXPECT_EQ(latency.timer_found_ms, c.timer);
    EXPECT_EQ(latency.timer_ms, c.timer);
    EXPECT_FALSE(latency.requested) << "Windows lets only an administrator change it";
    // Low latency is the exact opposite of advice: false at 16 and 3, true at 2 and 1.
    EXPECT_EQ(latency.low_latency, !c.advice) << c.timer;
    if (c.advice) {
      EXPECT_NE(latency.advice.find(port_name + " holds every reply up to " + std::to_string(c.timer) + " ms"),
                std::string::npos)
          << latency.advice;
      EXPECT_NE(latency.advice.find("Device Manager"), std::string::npos) << latency.advice;
      EXPECT_NE(latency.advice.find("Advanced"), std::string::npos) << latency.advice;
      EXPECT_NE(latency.advice.find("Latency Timer (msec) to 1"), std::string::npos) << latency.advice;
    } else {
      EXPECT_EQ(latency.advice, "") << c.timer;
    }
    // Closed by hand, not left to the destructor, so that the state after Close can be checked
    // while the object still exists.
    port.Close();
    EXPECT_EQ(port.Latency().timer_ms, std::nullopt) << "nothing is known after Close";
  }
}

}  // namespace
}  // namespace tarnwick
