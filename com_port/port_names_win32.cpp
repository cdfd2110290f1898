#include <algorithm>

#include "com_port/port_names.h"

namespace tarnwick {

// Windows names its ports (COM3); they are no paths of the file system.
std::string port_from_argument(const std::string& argument) { return argument; }

std::string port_identity(const std::string& port) {
  std::string name = port;
  // "\\.\COM3" is how the system spells COM3 for CreateFile.
  if (name.starts_with("\\\\.\\")) name.erase(0, 4);
  // The system's names are not case-sensitive.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return name;
}

}  // namespace tarnwick
