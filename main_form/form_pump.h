#pragma once
// The window's two event sources without a toolkit: Timer1 on its interval,
// and port_input the moment the connected port turns readable. The faces get
// the same from their own event loops (a QSocketNotifier, a wait on the port);
// this one runs the core for the benchmark and the tests exactly that way.
#include <chrono>
#include <functional>

#include "main_form/tform1.h"

namespace tarnwick {

class FormPump {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FormPump(TForm1& form);

  // Waits for the next tick or for port input, whichever comes first, and
  // runs it. A late tick is not made up with a burst, as a window's timer
  // does not queue missed ticks.
  void run_once();
  // Runs events until `done` holds; false when `limit` passes first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  [[nodiscard]] long ticks() const { return ticks_; }
  [[nodiscard]] long wake_ups() const { return wake_ups_; }

 private:
  void tick();

  TForm1& form_;
  Clock::time_point next_tick_;
  long ticks_ = 0;
  long wake_ups_ = 0;
};

}  // namespace tarnwick
