#pragma once
// The window's picture: a JPEG stored as a resource, decoded once at start-up
// into a device-independent bitmap that painting only copies.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_handle.h"

namespace tarnwick::win32 {

class Picture {
 public:
  Picture() = default;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // Decodes the RCDATA resource `name` of `module`. COM must be initialised
  // on this thread. On failure the picture stays empty and the reason, in
  // the system's words, is returned; an empty string means success.
  std::string load(HMODULE module, const wchar_t* name);

  [[nodiscard]] bool empty() const { return !bitmap_.valid(); }
  [[nodiscard]] SIZE size() const { return size_; }
  // Fills `area`: pixel for pixel when it has the picture's own size (96
  // DPI), otherwise resampled smoothly to it once and kept for later paints.
  void draw(HDC target, const RECT& area);

 private:
  static HBITMAP make_bitmap(SIZE size, void*& pixels);
  void scale_to(SIZE size);

  UniqueGdiObject<HBITMAP> bitmap_;
  SIZE size_{0, 0};
  std::vector<std::uint32_t> pixels_;  // the decoded picture, rows top-down
  UniqueGdiObject<HBITMAP> scaled_;
  SIZE scaled_size_{0, 0};
};

}  // namespace tarnwick::win32
