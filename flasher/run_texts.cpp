/*
 * Builds the lines a user reads when a port will not open, no bootloader answers or a reset fails.
 * The functions keep no state and return new strings. open_failure reads the error the port holds
 * at that moment, so call it before another operation on the port can replace it.
 */
#include "flasher/run_texts.h"

#include <cstdio>

namespace tarnwick::flasher {

std::string no_answer_advice(AdviceFor who, std::uint32_t baud_rate, const std::string& failure) {
  // Matches the wording of the failure text: if that phrase changes where it is written, the rate
  // is advised twice. On a match rate stays empty, and the returns below drop its comma too.
  const bool names_rate = failure.find("check that the rate") != std::string::npos;
  const std::string rate =
      names_rate ? "" : "check that --baud is the bootloader's rate (now " + std::to_string(baud_rate) + ")";
  switch (who) {
    case AdviceFor::station:
      return "is the board in its bootloader? put it there and plug it in again (or have the station pulse a line "
             "with --reset dtr|rts)" +
             (rate.empty() ? "" : ", and " + rate);
    case AdviceFor::flash_waiting:
      return "is the board in its bootloader? reset it while tarnwick-cli waits (or pulse a line with --reset "
             "dtr|rts)" +
             (rate.empty() ? "" : ", " + rate) + ", or give it longer with --timeout";
    // Shares the return after the switch, which also covers a value outside the enumerators.
    case AdviceFor::flash: break;
  }
  return "is the board in its bootloader? use --wait and reset it by hand (or pulse a line with --reset dtr|rts)" +
         (rate.empty() ? "" : ", and " + rate);
}

OpenFailure open_failure(const TComPort& port, double waited_seconds) {
  const PortFailureAdvice advice = port_failure_advice(port.LastErrorKind());
  OpenFailure failure;
  failure.message = port.LastError().empty() ? "cannot open " + port.FilePort() : port.LastError();
  // Zero counts as waited: 0 adds " (waited 0.0 s for it)", the default -1 adds nothing.
  if (waited_seconds >= 0) {
    char text[64];
    std::snprintf(text, sizeof text, " (waited %.1f s for it)", waited_seconds);
    failure.message += text;
  }
  // Built after the wait is appended, so message and line both carry it.
  failure.line = advice.hint.empty() ? failure.message : failure.message + "; " + advice.hint;
  failure.device_side = advice.device_side;
  return failure;
}

std::string waiting_for_port(const std::string& name) {
  return "waiting for " + name + " to appear: plug in or reset the board now";
}

std::string interrupted_waiting_for_port(const std::string& name) {
  return "interrupted while waiting for " + name + " to appear; nothing was written";
}

std::string reset_failure(const std::string& problem) { return "cannot reset the board: " + problem; }

std::string after_reset_failure(const std::string& problem) {
  return "the image is in, but the board could not be reset: " + problem;
}

}  // namespace tarnwick::flasher
