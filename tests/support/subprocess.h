#pragma once
// Other programs run from a test the way a script or a shell runs them, so
// tests see the real exit status, the real lines on both streams and the
// real signals.
#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace tarnwick::testing {

struct ChildOptions {
  // Standard output and error on pipes the test reads; otherwise both go to /dev/null.
  bool capture_output = true;
  // Standard output is a pipe that nobody reads any more, as after `| head -1` has exited.
  bool stdout_unread = false;
  // What a child still running when its object goes is stopped with.
  int stop_signal = SIGKILL;
};

// A program running beside the test, standard input on /dev/null; stopped
// and reaped if the test leaves it running. arguments[0] is looked up on
// PATH unless it holds a slash. Throws std::system_error when it cannot start.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void send_signal(int number) const;

  // The next line of standard output without its newline; nothing if none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Standard output up to its end, or what came by the deadline.
  std::string read_rest(std::chrono::milliseconds timeout);
  // Reads both streams until both end or the deadline passes; whether both ended.
  bool read_to_end(std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const std::string& err() const { return err_; }

  // The exit code, 128 + the signal for a killed program, or nothing if it
  // still runs when `timeout` passes.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // Stops it (stop_signal) and reaps it; the wait status, as waitpid gives it.
  int stop();
  // Reaps it however long it takes; the wait status.
  int wait_status();

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  ChildOptions options_;
  UniqueFd out_pipe_;
  UniqueFd err_pipe_;
  std::string out_;
  std::string err_;
};

struct ProcessResult {
  int exit_status = -1;  // the exit code, or -1 when the program did not exit by itself
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Kills the program if it is still running after this: a hung program
  // fails its test instead of hanging the suite.
  std::chrono::seconds guard{60};
  bool stdout_unread = false;
  // Runs on its own thread beside the program, e.g. to signal it once it is under way.
  std::function<void(int pid)> meanwhile;
};

// Runs `program` to its end and keeps what it said.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::seconds guard = std::chrono::seconds(60));
ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const ProcessOptions& options);

}  // namespace tarnwick::testing
