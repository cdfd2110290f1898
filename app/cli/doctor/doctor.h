#pragma once
// tarnwick-cli doctor: everything that decides whether and how fast a port
// flashes, found out port by port and said in words, with what to do.
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/run_defaults.h"

namespace tarnwick::cli {

// What doctor is asked: every listed port when `ports` is empty.
struct DoctorOptions {
  std::vector<std::string> ports;
  std::uint32_t baud_rate = protocol::default_baud_rate;
  std::chrono::milliseconds timeout = protocol::default_probe_timeout;
  bool json = false;
};

std::string doctor_help_text();

// Exit status 0 when a bootloader answered on some port, 1 when none did.
// `interrupted` is asked while a port is waited on.
int run_doctor(const DoctorOptions& options, std::ostream& out, std::ostream& err,
               const std::function<bool()>& interrupted);

}  // namespace tarnwick::cli
