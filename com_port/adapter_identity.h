#pragma once
// Who made the adapter behind a serial port, as the system tells it without
// opening the port: for the window's port box, which shows it beside the
// port's whole name. One file per platform.
#include <string>

namespace tarnwick {

struct AdapterIdentity {
  std::string maker;
  std::string product;
  std::string serial;
  [[nodiscard]] bool empty() const { return maker.empty() && product.empty() && serial.empty(); }
};

// `port` as list_com_ports gives it or as the user typed it. Fields the
// system does not know stay empty (a built-in port, a pseudo-terminal, a
// browser's port).
AdapterIdentity adapter_identity(const std::string& port);

}  // namespace tarnwick
