// Who made the adapter behind a port, read from a sysfs tree the test builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "com_port/adapter_identity.h"
#include "com_port/port_details_linux.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Ends the text with a newline, while the test expects names without one, so the reader has to
// strip it. The stream is a temporary, so the file is flushed and closed before the next statement
// runs.
void write_line(const fs::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }

// /sys/class/tty/ttyUSB0/device leads to the USB interface, below the USB
// device that carries the ids and names; ttyS0 is a built-in port.
struct SysfsTree {
  // Declared first because the two paths below are built from it, and members are initialised in
  // order of declaration.
  TempDir folder;
  fs::path tty_class = folder.path() / "sys/class/tty";
  fs::path dev = folder.path() / "dev";

  SysfsTree() {
    const fs::path usb = folder.path() / "sys/devices/pci0000:00/usb1/1-2";
    // The terminal's folder sits two levels below the one with the names: 1-2/1-2:1.0/ttyUSB0
    // against 1-2. The names are therefore found only by climbing from where the `device` link
    // leads.
    const fs::path interface = usb / "1-2:1.0" / "ttyUSB0";
    fs::create_directories(interface);
    write_line(usb / "idVendor", "0403");
    write_line(usb / "manufacturer", "FTDI");
    write_line(usb / "product", "FT232R USB UART");
    write_line(usb / "serial", "A50285BI");
    const fs::path platform = folder.path() / "sys/devices/platform/serial8250/ttyS0";
    fs::create_directories(platform);
    fs::create_directories(tty_class / "ttyUSB0");
    fs::create_directories(tty_class / "ttyS0");
    fs::create_directory_symlink(interface, tty_class / "ttyUSB0" / "device");
    fs::create_directory_symlink(platform, tty_class / "ttyS0" / "device");
    fs::create_directories(dev / "serial/by-id");
    // Plain files are enough here: they give the by-id link below something to resolve to.
    write_line(dev / "ttyUSB0", "");
    write_line(dev / "ttyS0", "");
    fs::create_symlink(dev / "ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  }
};

TEST(AdapterIdentity, NamesTheUsbDeviceAboveTheTerminalHoweverThePortIsNamed) {
  const SysfsTree tree;
  const AdapterIdentity ftdi{"FTDI", "FT232R USB UART", "A50285BI"};
  struct Case {
    std::string port;
    AdapterIdentity expected;
  };
  // The first three spell one port as a bare name, a full path and a by-id link, and must agree.
  // ttyS0 has an entry but no names above it; the last two have no entry at all.
  const std::vector<Case> cases = {
      {"ttyUSB0", ftdi},
      {(tree.dev / "ttyUSB0").string(), ftdi},
      {(tree.dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").string(), ftdi},
      {"ttyS0", {}},
      {"pts/3", {}},
      {"ttyUSB9", {}},
  };
  for (const Case& c : cases) {
    // Taking the front needs a result for each port asked about, so even an unknown port has to
    // come back, with blank fields.
    const PortDetails found = describe_ports_in({c.port}, tree.tty_class, tree.dev).front();
    EXPECT_EQ(found.maker, c.expected.maker) << c.port;
    EXPECT_EQ(found.product, c.expected.product) << c.port;
    EXPECT_EQ(found.serial, c.expected.serial) << c.port;
  }
}

}  // namespace
}  // namespace tarnwick::testing
