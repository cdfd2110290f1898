#pragma once
// tarnwick-sim --replay FILE: the program around a ReplayDevice.
#include <signal.h>

#include <filesystem>

namespace tarnwick::sim {

// Blocks SIGINT and SIGTERM, so that only the program's own wait on the
// returned set takes them (call it before the device thread starts), and
// ignores SIGPIPE: a script that stops reading the output must not kill the
// device mid-transfer.
sigset_t take_stop_signals();

// Prints the terminal's path, plays the trace until SIGINT or SIGTERM, or
// until a replayed hang-up; says on standard error where the host left the
// recording and when everything was played. 0, or 1 on a system error or a
// trace that is not one.
int run_replay(const std::filesystem::path& trace);

}  // namespace tarnwick::sim
