/*
 * Two events steer a helper thread that alternates between waiting for input and waiting for
 * resume; since it starts last and is joined before any member changes, the members need no lock.
 */
#include "app/win32/input_watch.h"

namespace tarnwick::win32 {

bool InputWatch::start(HWND window, UINT message, HANDLE signal) {
  stop();
  window_ = window;
  message_ = message;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), signal, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0)) return false;
  signal_.reset(copy);
  // Manual reset keeps stop set for whichever wait the helper reaches; resume resets itself, so
  // one call permits one further round.
  stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  resume_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!stop_.valid() || !resume_.valid()) return false;
  thread_.reset(CreateThread(nullptr, 0, &InputWatch::watch, this, 0, nullptr));
  return thread_.valid();
}

void InputWatch::resume() {
  if (resume_.valid()) SetEvent(resume_.get());
}

void InputWatch::stop() {
  if (thread_.valid()) {
    SetEvent(stop_.get());
    WaitForSingleObject(thread_.get(), INFINITE);
    thread_.reset();
  }
  signal_.reset();
  stop_.reset();
  resume_.reset();
}

DWORD WINAPI InputWatch::watch(void* self) {
  auto& watch = *static_cast<InputWatch*>(self);
  const HANDLE input[] = {watch.stop_.get(), watch.signal_.get()};
  const HANDLE handled[] = {watch.stop_.get(), watch.resume_.get()};
  for (;;) {
    // With both handles signalled the lower index is reported, so stop wins over input; a failed
    // wait ends the helper too.
    if (WaitForMultipleObjects(2, input, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
    PostMessageW(watch.window_, watch.message_, 0, 0);
    if (WaitForMultipleObjects(2, handled, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
  }
}

}  // namespace tarnwick::win32
