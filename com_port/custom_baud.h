#pragma once
// Rates outside the classic Bnnn table need the Linux termios2 interface,
// whose header cannot share a translation unit with <termios.h>.
#include <array>
#include <cstdint>

namespace tarnwick {

// Sets input and output speed to `rate`; returns 0 or an errno value.
int set_custom_baud(int fd, std::uint32_t rate);
// Reads the output speed back; returns 0 or an errno value.
int get_custom_baud(int fd, std::uint32_t& rate);

// Every termios setting as the driver holds it, custom rates included, so
// that a port can be handed back exactly as it was found.
struct SavedLineSettings {
  alignas(8) std::array<unsigned char, 64> bytes{};
};
// Return 0 or an errno value.
int save_line_settings(int fd, SavedLineSettings& saved);
int restore_line_settings(int fd, const SavedLineSettings& saved);

}  // namespace tarnwick
