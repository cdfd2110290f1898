#pragma once
// Runs a program the way a script would and keeps what it said, so tests see
// the real exit status and the real lines on both streams.
#include <chrono>
#include <functional>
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

struct ProcessOptions {
  std::chrono::seconds guard{60};
  // Standard output is a pipe that nobody reads any more, as after `| head -1` has exited.
  bool stdout_unread = false;
  // Runs on its own thread beside the program, e.g. to signal it once it is under way.
  std::function<void(int pid)> meanwhile;
};
ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const ProcessOptions& options);

}  // namespace tarnwick::testing
