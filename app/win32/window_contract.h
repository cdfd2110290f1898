#pragma once
// What a program outside the window may rely on to find it and its controls:
// the window class, and one control identifier per entry of the layout table.
// The window tests drive the real program through these, the way assistive
// tools do, so the program carries no test hook of its own.
#include <cstddef>
#include <string_view>

#include "main_form/form_layout.h"

namespace tarnwick::win32 {

inline constexpr wchar_t main_window_class[] = L"TarnwickMainWindow";

inline constexpr int first_control_id = 1000;

// The identifier of a control of layout::controls, by its name.
constexpr int control_id(std::string_view name) {
  for (std::size_t index = 0; index < layout::controls.size(); ++index) {
    if (layout::controls[index].name == name) return first_control_id + static_cast<int>(index);
  }
  return -1;
}

}  // namespace tarnwick::win32
