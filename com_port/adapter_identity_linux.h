#pragma once
// Linux tells of a USB adapter in sysfs, above the terminal's device.
#include <filesystem>
#include <string>

#include "com_port/adapter_identity.h"

namespace tarnwick {

// adapter_identity from a sysfs tree: `tty_class` stands for /sys/class/tty,
// `dev_root` for /dev.
AdapterIdentity adapter_identity_in(const std::string& port, const std::filesystem::path& tty_class,
                                    const std::filesystem::path& dev_root);

}  // namespace tarnwick
