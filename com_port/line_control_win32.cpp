/*
 * Drives DTR or RTS on an open port handle with one EscapeCommFunction call; an empty string means
 * success, other text says what failed.
 */
#include <windows.h>

#include "com_port/line_control.h"
#include "common/win32_text.h"

namespace tarnwick::cli {

std::string set_modem_line(std::intptr_t handle, ModemLine line, bool asserted) {
  // Line and level together pick one code: rts with asserted false gives CLRRTS.
  const DWORD function = line == ModemLine::dtr ? (asserted ? SETDTR : CLRDTR) : (asserted ? SETRTS : CLRRTS);
  if (EscapeCommFunction(reinterpret_cast<HANDLE>(handle), function)) return {};
  return std::string("cannot ") + (asserted ? "raise " : "lower ") + (line == ModemLine::dtr ? "DTR" : "RTS") + ": " +
         win32::last_error_message();
}

}  // namespace tarnwick::cli
