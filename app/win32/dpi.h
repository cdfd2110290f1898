#pragma once
// Per-monitor DPI without tying the program to Windows 10: the calls that
// only newer systems have are looked up at run time, and older systems get
// the system-wide DPI, which is all they know anyway.
#include <windows.h>

namespace tarnwick::win32 {

inline constexpr UINT design_dpi = 96;

UINT dpi_of(HWND window);
// AdjustWindowRectEx for the given DPI.
void adjust_window_rect(RECT& rect, DWORD style, DWORD ex_style, UINT dpi);
int system_metric(int index, UINT dpi);

// A length of the layout (pixels at 96 DPI) at `dpi`.
inline int scaled(int length, UINT dpi) { return MulDiv(length, static_cast<int>(dpi), design_dpi); }

}  // namespace tarnwick::win32
