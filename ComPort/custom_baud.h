#pragma once
// Rates outside the classic Bnnn table need the Linux termios2 interface,
// whose header cannot share a translation unit with <termios.h>.
#include <cstdint>

namespace tarnwick {

// Sets input and output speed to `rate`; returns 0 or an errno value.
int set_custom_baud(int fd, std::uint32_t rate);
// Reads the output speed back; returns 0 or an errno value.
int get_custom_baud(int fd, std::uint32_t& rate);

}  // namespace tarnwick
