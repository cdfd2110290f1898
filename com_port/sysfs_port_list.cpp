/*
 * Collects the names of serial ports from a sysfs folder, keeping entries that have a driver and
 * probing ttyS names before listing them. Names are gathered in a local list, sorted and then
 * moved into the caller's, so an early return leaves the caller's list as it was.
 */
#include "com_port/sysfs_port_list.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "common/unique_fd.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

bool less_ignoring_case(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values other than EOF, so each char is made unsigned
    // first.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

bool backed_by_driver(const fs::path& entry) {
  std::error_code ignored;
  return fs::exists(entry / "device" / "driver", ignored);
}

}  // namespace

bool legacy_serial_port_present(const fs::path& device) {
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming our controlling terminal.
  UniqueFd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  serial_struct info{};
  return ioctl(fd.get(), TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
}

std::int32_t list_com_ports_in(TStrings& target, const SysfsPortScan& scan) {
  std::error_code error;
  fs::directory_iterator entries(scan.sysfs_root, error);
  if (error) return 0;
  // The two choices differ in type, so this makes a temporary std::function, which the reference
  // keeps alive until the function ends.
  const auto& present = scan.legacy_port_present ? scan.legacy_port_present : legacy_serial_port_present;

  TStrings found;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return 0;
    const std::string name = entries->path().filename().string();
    if (!backed_by_driver(entries->path())) continue;  // virtual consoles, ptmx, console...
    const fs::path device = scan.dev_root / name;
    if (name.starts_with("ttyS") && !present(device)) continue;
    // Listed as the user types it; the backend looks a bare name up under /dev.
    found.push_back(name);
  }
  std::sort(found.begin(), found.end(), less_ignoring_case);
  target = std::move(found);
  return static_cast<std::int32_t>(target.size());
}

}  // namespace tarnwick
