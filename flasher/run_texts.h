#pragma once
// The lines a face shows about one board's run beyond what the engine says:
// a port that would not open, a reset that failed, and what to try when no
// bootloader answered. tarnwick-cli and libtarnwick both show them, so that
// a script reads the same words whichever way it flashes.
#include <cstdint>
#include <string>

#include "com_port/com_port.h"

namespace tarnwick::flasher {

// Who will try the advice: the options it names are the flasher's.
enum class AdviceFor {
  flash,          // one run, identify asked a few times
  flash_waiting,  // --wait: identify asked until the timeout, for a board reset by hand
  station,        // a station asks each port once and leaves it until it is plugged in again
};

// What to try when nothing answered identify: the board is not in its
// bootloader (it needs a reset), or the rate is not the bootloader's. The
// rate is left out where `failure` already points at it (bytes came that
// were no reply).
std::string no_answer_advice(AdviceFor who, std::uint32_t baud_rate, const std::string& failure);

// A port that the last Open of `port` could not open.
struct OpenFailure {
  std::string message;       // the port's own reason (names the port)
  std::string line;          // the message with what to do about it, as the user is told
  bool device_side = false;  // the device or its line failed, not a choice made on this machine
};
// `waited_seconds` is how long the port was waited for to appear; below 0
// when it was not.
OpenFailure open_failure(const TComPort& port, double waited_seconds = -1);

// With --wait, the port is not there yet and is waited for.
std::string waiting_for_port(const std::string& name);
// The wait for the port ended by an interruption.
std::string interrupted_waiting_for_port(const std::string& name);

// The board could not be reset through the chosen line before the run.
std::string reset_failure(const std::string& problem);
// The image is in, but the reset after it failed.
std::string after_reset_failure(const std::string& problem);

}  // namespace tarnwick::flasher
