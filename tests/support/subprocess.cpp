/*
 * Starts a program with its output on pipes, gathers what it writes and reaps it. Every read goes
 * through read_some, which moves whatever is ready from either pipe into out_ or err_ and closes a
 * pipe at its end, so waiting for one stream never lets the other fill up and block the child. A
 * positive pid_ means a child not yet reaped; both waiting methods set it to -1 once waitpid has
 * taken the status, which stops later signals and waits. run_process drives the whole sequence:
 * start, read to the end or kill, then reap.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tarnwick::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Close-on-exec keeps these descriptors out of started programs; the copies dup2 makes for the
// child's standard streams do not carry the flag. A write end leaked into another child would hold
// back end-of-file.
Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Never negative, since poll takes a negative timeout as waiting forever.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, ChildOptions options) : options_(options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Pipe out;
  Pipe err;
  if (options_.capture_output) {
    out = make_pipe();
    err = make_pipe();
    posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), STDERR_FILENO);
    // With no reader left before the child even starts, its first write to standard output already
    // meets a broken pipe.
    if (options_.stdout_unread) out.read_end.reset();
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (spawned != 0) {
    pid_ = -1;
    throw std::system_error(spawned, std::generic_category(), "cannot start " + arguments.at(0));
  }
  // Only the read ends are kept. The parent's write ends close when this constructor returns, so
  // end-of-file arrives once the child's side has closed its own.
  out_pipe_ = std::move(out.read_end);
  err_pipe_ = std::move(err.read_end);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop();
}

void ChildProcess::send_signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

bool ChildProcess::read_some(Clock::time_point deadline) {
  // poll skips negative descriptors, so a closed stream keeps its slot and the indexes still match
  // those in streams.
  std::array<pollfd, 2> watched{pollfd{out_pipe_.valid() ? out_pipe_.get() : -1, POLLIN, 0},
                                pollfd{err_pipe_.valid() ? err_pipe_.get() : -1, POLLIN, 0}};
  if (watched[0].fd < 0 && watched[1].fd < 0) return false;
  const int ready = ::poll(watched.data(), watched.size(), milliseconds_until(deadline));
  // An interrupted poll counts as progress; the callers check their deadline before trying again.
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  const std::array<std::pair<UniqueFd*, std::string*>, 2> streams{std::pair{&out_pipe_, &out_},
                                                                  std::pair{&err_pipe_, &err_}};
  for (std::size_t index = 0; index < watched.size(); ++index) {
    // Any event leads to a read, not just POLLIN: a hang-up may still have data before it, and
    // only a read of 0 bytes shows the end.
    if (watched[index].fd < 0 || watched[index].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(watched[index].fd, buffer, sizeof buffer);
    if (got > 0) {
      streams[index].second->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      streams[index].first->reset();
    }
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto newline = out_.find('\n'); newline != std::string::npos) {
      std::string line = out_.substr(0, newline);
      out_.erase(0, newline + 1);
      return line;
    }
    // Reached only when out_ holds no full line, so buffered lines still come out after the pipe
    // has closed. A last line without a newline stays in out_ for read_rest.
    if (!out_pipe_.valid() || Clock::now() >= deadline || !read_some(deadline)) return std::nullopt;
  }
}

std::string ChildProcess::read_rest(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_pipe_.valid() && Clock::now() < deadline && read_some(deadline)) {
  }
  // Empties out_, so out() afterwards shows only what is read later.
  return std::exchange(out_, {});
}

bool ChildProcess::read_to_end(Clock::time_point deadline) {
  while ((out_pipe_.valid() || err_pipe_.valid()) && Clock::now() < deadline) {
    read_some(deadline);
  }
  return !out_pipe_.valid() && !err_pipe_.valid();
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by SIGKILL, signal 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Keeps its pipes from filling while it winds down.
    if (!read_some(std::min(deadline, Clock::now() + std::chrono::milliseconds(5)))) {
      // Once both pipes are closed read_some returns at once, and without this pause the loop
      // would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return std::nullopt;
}

// Blocks until the child has ended, however long it takes to act on the signal.
int ChildProcess::stop() {
  send_signal(options_.stop_signal);
  return wait_status();
}

int ChildProcess::wait_status() {
  int status = 0;
  if (pid_ <= 0) return status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::seconds guard) {
  ProcessOptions options;
  options.guard = guard;
  return run_process(program, arguments, options);
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const ProcessOptions& options) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  ChildProcess child(words, {.stdout_unread = options.stdout_unread});
  std::jthread beside;
  // The jthread joins when this function returns, so the captured options stay valid and a slow
  // meanwhile delays the result.
  if (options.meanwhile) beside = std::jthread([&options, pid = child.pid()] { options.meanwhile(pid); });

  const bool ended = child.read_to_end(Clock::now() + options.guard);
  if (!ended) {
    child.send_signal(SIGKILL);
    // Collects output still in the pipes, but only for a second, since a grandchild may hold them
    // open after the kill.
    child.read_to_end(Clock::now() + std::chrono::seconds(1));
  }
  const int status = child.wait_status();
  return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.out(), child.err()};
}

}  // namespace tarnwick::testing
