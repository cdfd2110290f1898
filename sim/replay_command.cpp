/*
 * Runs a replay as a command: it loads the trace, blocks the stop signals, starts the device and
 * prints the terminal's path. The device thread then does the playing and reports through the
 * callbacks, while the main thread waits for a signal or a hang-up.
 */
#include "sim/replay_command.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "sim/replay.h"

namespace tarnwick::sim {

sigset_t take_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop_signals;
}

int run_replay(const std::filesystem::path& trace) {
  ReplayScript script;
  try {
    script = load_replay_script(trace);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarnwick-sim: %s\n", error.what());
    return 1;
  }
  // Taken now because the script is moved into the device below.
  const std::size_t replies = script.steps.size();
  const std::string outcome = script.outcome.empty() ? "the trace does not say" : script.outcome;

  const sigset_t stop_signals = take_stop_signals();

  ReplayEvents events;
  events.on_divergence = [](const std::string& difference) {
    std::fprintf(stderr, "tarnwick-sim: %s\n", difference.c_str());
  };
  // outcome is held by reference. It is declared before the device, whose destructor joins the
  // thread, so it outlives each call.
  events.on_finished = [replies, &outcome] {
    std::fprintf(stderr, "tarnwick-sim: replayed all %zu steps of the trace; the recorded run ended: %s\n", replies,
                 outcome.c_str());
  };
  ReplayDevice device(std::move(script), std::move(events));
  std::printf("%s\n", device.path().c_str());
  // Output to a pipe is buffered, and a script needs the path before it can open the terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "tarnwick-sim: replaying %s (%zu steps)\n", trace.c_str(), replies);

  const timespec check_interval{0, 20'000'000};
  while (true) {
    // Times out every 20 ms so that a hang-up is noticed without a signal.
    const int signal_number = sigtimedwait(&stop_signals, nullptr, &check_interval);
    if (signal_number == SIGINT || signal_number == SIGTERM || device.hung_up()) return 0;
  }
}

}  // namespace tarnwick::sim
