#pragma once
// The station's log: one JSON object per board, appended and on the disk
// before the board's line is shown, so that a crash or a power cut loses at
// most the board in progress. The file itself is written by one file per
// platform.
#include <chrono>
#include <string>

#include "common/result.h"

namespace tarnwick::cli {

// "2024-06-11T09:41:07.123Z"
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// This machine's name, or "" when the system does not say.
std::string host_name();

// Opens `path` for appending (making it if missing) and closes it again, so
// that a log that cannot be written is found before the first board; the
// error says why not, with the system's reason.
Result<void, std::string> try_log_file(const std::string& path);

// Appends `line` (a whole line, newline included) to `path` and returns once
// it is on the disk; the error says why not, with the system's reason.
Result<void, std::string> append_to_log(const std::string& path, const std::string& line);

}  // namespace tarnwick::cli
