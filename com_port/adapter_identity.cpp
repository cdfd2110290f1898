/*
 * Asks describe_ports about this one port and keeps only its maker, product and serial.
 */
#include "com_port/adapter_identity.h"

#include "com_port/port_details.h"

namespace tarnwick {

AdapterIdentity adapter_identity(const std::string& port) {
  const PortDetails details = describe_ports({port}).front();
  return {details.maker, details.product, details.serial};
}

}  // namespace tarnwick
