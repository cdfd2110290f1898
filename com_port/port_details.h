#pragma once
// What the system knows of the device behind each serial port, without
// opening it: the USB ids, maker, product, serial number, by-id name and
// driver, for any face that shows ports ('ports -l', doctor, a station's log)
// and for trying USB adapters first. One file per platform.
#include <string>
#include <vector>

#include "com_port/com_port.h"

namespace tarnwick {

struct PortDetails {
  std::string name;  // as list_com_ports gives it
  bool usb = false;
  std::string usb_id;  // vendor:product, four hex digits each
  std::string maker;
  std::string product;
  std::string serial;
  // The Linux /dev/serial/by-id link, or the Windows device's friendly name.
  std::string alias;
  // The driver that serves the port: the Linux kernel driver (ftdi_sio,
  // cdc_acm, ch341, cp210x) or the Windows service (FTDIBUS, usbser).
  std::string driver;
};

// One entry per name, in the same order; unknown fields stay empty.
std::vector<PortDetails> describe_ports(const TStrings& names);

}  // namespace tarnwick
