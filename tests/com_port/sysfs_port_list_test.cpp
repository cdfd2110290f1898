// Listing serial ports from a sysfs tree that the test builds.
#include <gtest/gtest.h>

#include <filesystem>

#include "com_port/sysfs_port_list.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// The three shapes an entry of the tree can have: a device folder with a driver in it, no device
// folder at all, or a device folder without a driver. Only the first can be listed.
enum class Entry { with_driver, without_device, device_without_driver };

struct ListCase {
  const char* name;
  std::vector<std::pair<std::string, Entry>> entries;
  std::vector<std::string> present_legacy;  // ttyS ports whose driver says they exist
  std::int32_t expected_count;
  TStrings expected;  // as listed: names under /dev without the folder
};

void make_tree(const fs::path& root, const std::vector<std::pair<std::string, Entry>>& entries) {
  // Made even when there are no entries, so that the "none" case is a tree that can be read and is
  // empty. A missing tree is a different case with a different result.
  fs::create_directories(root);
  for (const auto& [name, kind] : entries) {
    fs::create_directories(root / name);
    if (kind == Entry::without_device) continue;
    fs::create_directories(root / name / "device");
    if (kind == Entry::with_driver) fs::create_directories(root / name / "device" / "driver");
  }
}

TEST(ListComPorts, KeepsOnlyRealSerialPortsSortedByName) {
  // In the last case "ttyS10" comes before "ttyS2" because '1' sorts before '2'; numbers are not
  // compared as numbers. Ignoring case puts "ttyacm1" right after "ttyACM0", where a plain byte
  // order would put it last.
  const std::vector<ListCase> cases = {
      {"none", {}, {}, 0, {}},
      {"three",
       {{"ttyUSB0", Entry::with_driver}, {"ttyACM0", Entry::with_driver}, {"ttyUSB1", Entry::with_driver}},
       {},
       3,
       {"ttyACM0", "ttyUSB0", "ttyUSB1"}},
      {"virtual terminals and friends",
       {{"tty0", Entry::without_device},
        {"tty63", Entry::without_device},
        {"ptmx", Entry::without_device},
        {"console", Entry::without_device},
        {"ttyUSB0", Entry::with_driver}},
       {},
       1,
       {"ttyUSB0"}},
      {"device without a driver", {{"ttyUSB3", Entry::device_without_driver}}, {}, 0, {}},
      {"legacy ports only when the driver knows them",
       {{"ttyS0", Entry::with_driver}, {"ttyS1", Entry::with_driver}, {"ttyS2", Entry::without_device}},
       {"ttyS1"},
       1,
       {"ttyS1"}},
      {"textual order ignoring case",
       {{"ttyS10", Entry::with_driver},
        {"ttyS2", Entry::with_driver},
        {"ttyacm1", Entry::with_driver},
        {"ttyACM0", Entry::with_driver}},
       {"ttyS10", "ttyS2"},
       4,
       {"ttyACM0", "ttyacm1", "ttyS10", "ttyS2"}},
  };
  for (const ListCase& c : cases) {
    TempDir root;
    make_tree(root.path() / "class" / "tty", c.entries);
    // Answers for the driver in place of real hardware. It says no to the ttyUSB and ttyACM names
    // as well, and those are still expected in the list, so the answer counts for ttyS ports only.
    SysfsPortScan scan{root.path() / "class" / "tty", "/dev", [&](const fs::path& device) {
                         const auto name = device.filename().string();
                         return std::find(c.present_legacy.begin(), c.present_legacy.end(), name) !=
                                c.present_legacy.end();
                       }};
    // A tree that can be read replaces the old contents, even when it holds no ports.
    TStrings target{"left over"};
    EXPECT_EQ(list_com_ports_in(target, scan), c.expected_count) << c.name;
    EXPECT_EQ(target, c.expected) << c.name;
  }
}

TEST(ListComPorts, AnUnreadableTreeLeavesTheListAlone) {
  TempDir root;
  TStrings target{"/dev/ttyUSB0"};
  SysfsPortScan scan;
  scan.sysfs_root = root.path() / "missing";
  // The 0 is the same as for an empty tree; the difference is that the list keeps its earlier
  // entry.
  EXPECT_EQ(list_com_ports_in(target, scan), 0);
  EXPECT_EQ(target, TStrings{"/dev/ttyUSB0"});
}

TEST(ListComPorts, ThisMachinesListIsWellFormed) {
  TStrings target;
  // Runs against the real system, so no count or name can be expected. A machine without serial
  // ports passes with an empty list.
  const std::int32_t count = list_com_ports(target);
  EXPECT_EQ(count, static_cast<std::int32_t>(target.size()));
  for (const auto& name : target) {
    EXPECT_FALSE(name.starts_with('/')) << name;
    EXPECT_TRUE(fs::exists("/dev/" + name)) << name;
  }
}

TEST(ListBaudRates, ReplacesEarlierEntriesWithTheTenRates) {
  TStrings target{"1", "2"};
  list_baud_rates(target);
  // The order is by value and not textual as for ports: "1200" follows "600".
  EXPECT_EQ(target, (TStrings{"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}));
}

}  // namespace
}  // namespace tarnwick::testing
