/*
 * Drives the form from the calling thread: run_once runs a due tick, or waits for port input no
 * longer than the next tick, and run_until repeats it.
 */
#include <poll.h>

#include <algorithm>
#include <thread>

#include "main_form/form_pump.h"

namespace tarnwick {

FormPump::FormPump(TForm1& form)
    : form_(form), next_tick_(Clock::now() + std::chrono::milliseconds(form.Timer1.Interval)) {}

void FormPump::tick() {
  if (form_.Timer1.Enabled) form_.Timer1Timer();
  // Counted even while Timer1 is disabled, since the pump's schedule keeps running.
  ++ticks_;
  // With a 50 ms interval, a tick due at 100 but finished at 180 is next due at 180, not 150.
  next_tick_ = std::max(next_tick_ + std::chrono::milliseconds(form_.Timer1.Interval), Clock::now());
}

void FormPump::run_once() {
  const auto now = Clock::now();
  if (now >= next_tick_) return tick();
  // Rounded up, because a remainder under 1 ms cut to 0 would make poll spin until the tick.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick_ - now);
  const std::intptr_t handle = form_.input_handle();
  if (handle < 0) {
    std::this_thread::sleep_until(next_tick_);
    return tick();
  }
  pollfd watch{static_cast<int>(handle), POLLIN, 0};
  if (::poll(&watch, 1, static_cast<int>(wait.count())) > 0) {
    form_.port_input();
    ++wake_ups_;
  }
}

bool FormPump::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    // Checked only between events, so one wait or handler can overrun the limit.
    if (Clock::now() > give_up) return false;
    run_once();
  }
  return true;
}

}  // namespace tarnwick
