#pragma once
// Linux tells of a USB adapter in sysfs, above the terminal's device.
#include <filesystem>
#include <vector>

#include "com_port/port_details.h"

namespace tarnwick {

// describe_ports over another tree: `tty_class` stands for /sys/class/tty,
// `dev_root` for /dev.
std::vector<PortDetails> describe_ports_in(const TStrings& names, const std::filesystem::path& tty_class,
                                           const std::filesystem::path& dev_root);

}  // namespace tarnwick
