#pragma once
// tarnwick-sim --replay FILE: the program around a ReplayDevice.
#include <filesystem>

namespace tarnwick::sim {

// Prints the terminal's path, plays the trace until SIGINT or SIGTERM, or
// until a replayed hang-up; says on standard error where the host left the
// recording and when everything was played. 0, or 1 on a system error or a
// trace that is not one.
int run_replay(const std::filesystem::path& trace);

}  // namespace tarnwick::sim
