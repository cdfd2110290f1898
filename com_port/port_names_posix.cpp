#include <filesystem>
#include <system_error>

#include "com_port/com_port.h"
#include "com_port/port_names.h"

namespace tarnwick {

std::string port_from_argument(const std::string& argument) {
  const bool relative =
      argument == "." || argument == ".." || argument.starts_with("./") || argument.starts_with("../");
  if (!relative) return argument;
  return (std::filesystem::current_path() / argument).lexically_normal().string();
}

std::string port_identity(const std::string& port) {
  const std::filesystem::path path = make_native_backend()->device_path(port);
  std::error_code error;
  // Links (by-id names, a simulated device's --link) lead to the one device;
  // a path that does not exist yet still compares by its text.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return (error ? path.lexically_normal() : resolved).string();
}

}  // namespace tarnwick
