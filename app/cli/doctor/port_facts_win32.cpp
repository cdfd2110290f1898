#include "app/cli/doctor/port_facts.h"
#include "com_port/ftdi_latency_win32.h"

namespace tarnwick::cli {

// Windows names no holder of a port without a driver of its own, and says
// whether a user may open it only when it is opened: the open's own error
// tells both.
PortFacts gather_port_facts(const std::string& name) {
  PortFacts facts;
  facts.device_path = name.starts_with("\\\\.\\") ? name : "\\\\.\\" + name;
  facts.latency_timer_ms = ftdi_latency_timer(name);
  return facts;
}

}  // namespace tarnwick::cli
