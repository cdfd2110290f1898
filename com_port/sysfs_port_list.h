#pragma once
// Linux lists its terminals under /sys/class/tty. Only the ones backed by a
// device with a driver are serial ports; the legacy 8250 driver also
// registers ports that may not exist, so those are asked for their type.
#include <filesystem>
#include <functional>
#include <string>

#include "com_port/com_port.h"

namespace tarnwick {

struct SysfsPortScan {
  std::filesystem::path sysfs_root = "/sys/class/tty";
  std::filesystem::path dev_root = "/dev";
  // Whether a legacy ttyS port really exists; by default asks the driver.
  std::function<bool(const std::filesystem::path& device)> legacy_port_present;
};

std::int32_t list_com_ports_in(TStrings& target, const SysfsPortScan& scan);

bool legacy_serial_port_present(const std::filesystem::path& device);

}  // namespace tarnwick
