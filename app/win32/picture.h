#pragma once
// The window's picture: a JPEG stored as a resource, decoded once at start-up
// into a device-independent bitmap that painting only copies.
#include <windows.h>

#include <string>

namespace tarnwick::win32 {

class Picture {
 public:
  Picture() = default;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture();

  // Decodes the RCDATA resource `name` of `module`. COM must be initialised
  // on this thread. On failure the picture stays empty and the reason, in
  // the system's words, is returned; an empty string means success.
  std::string load(HMODULE module, const wchar_t* name);

  [[nodiscard]] bool empty() const { return bitmap_ == nullptr; }
  [[nodiscard]] SIZE size() const { return size_; }
  // At its own size from the top-left corner of `area`, never stretched;
  // what the picture does not cover is left to the caller.
  void draw(HDC target, const RECT& area) const;

 private:
  HBITMAP bitmap_ = nullptr;
  SIZE size_{0, 0};
};

}  // namespace tarnwick::win32
