#include <fstream>
#include <system_error>

#include "com_port/adapter_identity_linux.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

AdapterIdentity adapter_identity_in(const std::string& port, const fs::path& tty_class, const fs::path& dev_root) {
  // A typed path may be a link (a by-id name, a --watch slot): its target
  // names the terminal.
  const fs::path path = port.starts_with('/') ? fs::path(port) : dev_root / port;
  std::error_code error;
  fs::path device = fs::canonical(path, error);
  if (error) device = path;
  fs::path at = fs::canonical(tty_class / device.filename() / "device", error);
  if (error) return {};
  // The USB device is the nearest folder above the terminal's device that
  // has a vendor id; an interface and a serial driver sit in between.
  for (; at.has_relative_path() && at != at.parent_path(); at = at.parent_path()) {
    if (!fs::exists(at / "idVendor", error)) continue;
    return {first_line(at / "manufacturer"), first_line(at / "product"), first_line(at / "serial")};
  }
  return {};
}

AdapterIdentity adapter_identity(const std::string& port) {
  return adapter_identity_in(port, "/sys/class/tty", "/dev");
}

}  // namespace tarnwick
