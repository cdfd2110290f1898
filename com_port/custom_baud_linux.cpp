/*
 * Moves line settings between a port and the caller with the termios2 ioctls. A rate change starts
 * from the driver's current settings, so only the speed differs; saving and restoring carry the
 * whole struct as raw bytes.
 */
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "com_port/custom_baud.h"

namespace tarnwick {

int set_custom_baud(int fd, std::uint32_t rate) {
  struct termios2 settings {};
  if (ioctl(fd, TCGETS2, &settings) != 0) return errno;
  // Clears the old speed codes for output and, shifted by IBSHIFT, for input, so that BOTHER
  // stands there alone and the kernel takes the numeric c_ispeed and c_ospeed.
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = rate;
  settings.c_ospeed = rate;
  if (ioctl(fd, TCSETS2, &settings) != 0) return errno;
  return 0;
}

int get_custom_baud(int fd, std::uint32_t& rate) {
  struct termios2 settings {};
  if (ioctl(fd, TCGETS2, &settings) != 0) return errno;
  rate = settings.c_ospeed;
  return 0;
}

static_assert(sizeof(termios2) <= sizeof(SavedLineSettings::bytes));

int save_line_settings(int fd, SavedLineSettings& saved) {
  struct termios2 settings {};
  if (ioctl(fd, TCGETS2, &settings) != 0) return errno;
  std::memcpy(saved.bytes.data(), &settings, sizeof settings);
  return 0;
}

int restore_line_settings(int fd, const SavedLineSettings& saved) {
  struct termios2 settings {};
  std::memcpy(&settings, saved.bytes.data(), sizeof settings);
  if (ioctl(fd, TCSETS2, &settings) != 0) return errno;
  return 0;
}

}  // namespace tarnwick
