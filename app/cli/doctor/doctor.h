#pragma once
// tarnwick-cli doctor: everything that decides whether and how fast a port
// flashes, found out port by port and said in words, with what to do.
#include <functional>
#include <ostream>

#include "app/cli/options.h"

namespace tarnwick::cli {

const char* doctor_help_text();

// Exit status 0 when a bootloader answered on some port, 1 when none did.
// `interrupted` is asked while a port is waited on.
int run_doctor(const Options& options, std::ostream& out, std::ostream& err, const std::function<bool()>& interrupted);

}  // namespace tarnwick::cli
