/*
 * Starts a program with empty standard input and both outputs on pipes, gathers what it writes and
 * returns its exit status. The short run_process only puts the guard into options and hands on to
 * the full one. That one spawns the child, closes its own write ends and polls both streams until
 * they end, killing the child when the guard runs out. The child is waited for last, after its
 * output has been collected.
 */
#include "tests/cli/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/UniqueFd.h"

extern char** environ;

namespace tarnwick::testing {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int ends[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the copies dup2 makes as its
  // stdout and stderr do not carry the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::seconds guard) {
  ProcessOptions options;
  options.guard = guard;
  return run_process(program, arguments, options);
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const ProcessOptions& options) {
  const std::chrono::seconds guard = options.guard;
  Pipe out = make_pipe();
  if (options.stdout_unread) out.read_end.reset();
  Pipe err = make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "cannot start " + program);
  // With a write end still open here, read would never report the end of the stream after the
  // child exits.
  out.write_end.reset();
  err.write_end.reset();
  // Joined when this function returns, so the options it borrows outlive it, and a `meanwhile`
  // that does not return holds up the result.
  std::jthread beside;
  if (options.meanwhile) beside = std::jthread([&options, pid] { options.meanwhile(pid); });

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + guard;
  bool killed = false;
  std::array<pollfd, 2> watched{pollfd{out.read_end.get(), POLLIN, 0}, pollfd{err.read_end.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = options.stdout_unread ? 1 : 2;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // After the kill the time left is zero or less, and poll takes a negative timeout as no limit,
    // hence the fixed second.
    if (::poll(watched.data(), watched.size(), killed ? 1000 : static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    for (std::size_t index = 0; index < watched.size(); ++index) {
      if (watched[index].fd < 0 || watched[index].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(watched[index].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[index]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll passes over a negative descriptor, so an ended stream is not watched again.
        watched[index].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A run that hit the guard gives -1 whatever the child's own status was, as does an end by
  // signal.
  result.exit_status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tarnwick::testing
