#pragma once
// Runs a program the way a script would and keeps what it said, so tests see
// the real exit status and the real lines on both streams.
#include <chrono>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct ProcessResult {
  int exit_status = -1;  // the exit code, or -1 when the program did not exit by itself
  std::string out;
  std::string err;
};

// Kills the program if it is still running after `guard`: a hung program
// fails its test instead of hanging the suite.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::seconds guard = std::chrono::seconds(60));

}  // namespace tarnwick::testing
