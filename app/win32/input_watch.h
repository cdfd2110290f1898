#pragma once
// Wakes the window's thread when the port has input, so that each reply is
// answered the moment it is whole rather than at the next tick.
//
// A helper thread waits on the port's input signal and posts one message to
// the window; it waits again only after resume(), which the window's thread
// calls once it has read the input and armed the signal again. The helper
// touches nothing but its own handles: the window's thread alone runs the
// form and the port.
#include <windows.h>

#include "common/unique_handle.h"

namespace tarnwick::win32 {

class InputWatch {
 public:
  InputWatch() = default;
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;
  ~InputWatch() { stop(); }

  // Watches `signal` (a copy of the handle is kept), posting `message` to
  // `window` for each input; replaces any earlier watch. False, with the
  // system's error for GetLastError, when the helper cannot start.
  bool start(HWND window, UINT message, HANDLE signal);
  // The window handled the last message and armed the signal again.
  void resume();
  // Ends the helper and waits for it; a message it posted may still come.
  void stop();
  [[nodiscard]] bool running() const { return thread_.valid(); }

 private:
  static DWORD WINAPI watch(void* self);

  HWND window_ = nullptr;
  UINT message_ = 0;
  UniqueHandle signal_;
  UniqueHandle stop_;
  UniqueHandle resume_;
  UniqueHandle thread_;
};

}  // namespace tarnwick::win32
