#pragma once
// Advice that differs by platform, one file per platform behind this header.
namespace tarnwick {

// What a user lacking the right to open a serial port can do about it.
const char* permission_denied_hint();

}  // namespace tarnwick
