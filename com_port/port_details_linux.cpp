#include <filesystem>
#include <fstream>

#include "com_port/port_details_linux.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Listed names are bare ("ttyUSB0"); a typed one may be a path, or a link
// to the device (a by-id name).
fs::path device_of(const std::string& name, const fs::path& dev_root) {
  const fs::path path = name.starts_with('/') ? fs::path(name) : dev_root / name;
  std::error_code error;
  fs::path device = fs::canonical(path, error);
  return error ? path : device;
}

// The USB device is the nearest folder above the tty's device that has a
// vendor id; an interface or a serial driver sits in between.
void add_usb_details(PortDetails& details, const fs::path& tty_class, const fs::path& dev_root) {
  std::error_code error;
  const fs::path tty_device = tty_class / device_of(details.name, dev_root).filename() / "device";
  const fs::path driver = fs::canonical(tty_device / "driver", error);
  if (!error) details.driver = driver.filename().string();
  fs::path at = fs::canonical(tty_device, error);
  if (error) return;
  for (; at.has_relative_path() && at != at.parent_path(); at = at.parent_path()) {
    if (!fs::exists(at / "idVendor", error)) continue;
    details.usb = true;
    details.usb_id = first_line(at / "idVendor") + ":" + first_line(at / "idProduct");
    details.maker = first_line(at / "manufacturer");
    details.product = first_line(at / "product");
    details.serial = first_line(at / "serial");
    return;
  }
}

void add_by_id_name(PortDetails& details, const fs::path& dev_root) {
  std::error_code error;
  const fs::path device = device_of(details.name, dev_root);
  for (fs::directory_iterator entries(dev_root / "serial/by-id", error), end; !error && entries != end;
       entries.increment(error)) {
    std::error_code link_error;
    if (fs::canonical(entries->path(), link_error) == device && !link_error) {
      details.alias = entries->path().string();
      return;
    }
  }
}

}  // namespace

std::vector<PortDetails> describe_ports_in(const TStrings& names, const fs::path& tty_class, const fs::path& dev_root) {
  std::vector<PortDetails> found;
  for (const std::string& name : names) {
    PortDetails details;
    details.name = name;
    add_usb_details(details, tty_class, dev_root);
    add_by_id_name(details, dev_root);
    found.push_back(std::move(details));
  }
  return found;
}

std::vector<PortDetails> describe_ports(const TStrings& names) {
  return describe_ports_in(names, "/sys/class/tty", "/dev");
}

}  // namespace tarnwick
