#pragma once
// How a port its user names is read, and when two names are one port. One
// file per platform.
#include <string>

namespace tarnwick {

// The port a --port argument means. On Linux "./x" and "../x" are paths from
// the working folder (made absolute here, so that every message names the
// file itself); a path starting with '/' is that path, and any other name
// ("ttyUSB0", "pts/7") is left for the serial unit, which looks for it under
// /dev/. Throws std::filesystem::filesystem_error when the working folder
// cannot be told.
std::string port_from_argument(const std::string& argument);

// One text for every way of naming the same port ("pts/3", "/dev/pts/3", a
// /dev/serial/by-id link to it; "COM3" and "com3" on Windows), so that a
// port named twice is run once instead of refused as in use by ourselves.
std::string port_identity(const std::string& port);

}  // namespace tarnwick
