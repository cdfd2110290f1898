#pragma once
// What the system says about a serial port without opening it, for
// 'tarnwick-cli doctor': who else holds it, whether this user may open it and
// what to do if not, and the adapter's latency timer. One file per platform.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::cli {

struct OtherHolder {
  long pid = 0;
  std::string name;  // the program's name as the system knows it
  std::string how;   // "has it open" or "holds its lock file"
};

struct PortFacts {
  std::string device_path;  // what an open of the port opens
  bool exists = true;
  std::vector<OtherHolder> holders;
  // Whether this user may open it for reading and writing; nothing when the
  // system cannot tell without opening it (Windows).
  std::optional<bool> user_may_open;
  // The group the device belongs to (dialout on Debian, uucp on Arch), when
  // the system has one.
  std::string group;
  // What to do when the user may not open it: join the group, log in again,
  // or ask for other rights. Empty when nothing is needed.
  std::string rights_advice;
  // The adapter's latency timer as the system shows it now.
  std::optional<std::uint32_t> latency_timer_ms;
};

// `name` as list_com_ports gives it or as the user typed it.
PortFacts gather_port_facts(const std::string& name);

}  // namespace tarnwick::cli
