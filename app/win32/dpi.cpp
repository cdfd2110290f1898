/*
 * Each function looks up its newer user32 call once, keeps the answer in a local static, null
 * included, and uses the older API when the call is absent.
 */
#include "app/win32/dpi.h"

#include "common/unique_handle.h"

namespace tarnwick::win32 {
namespace {

// Function must match the export's real signature and calling convention, because the casts check
// nothing; null means this system lacks the call.
template <typename Function>
Function user32_function(const char* name) {
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  // GetProcAddress knows no signatures; the detour through a plain function
  // pointer type is the sanctioned way to name the real one.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(user32, name)));
}

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);

}  // namespace

UINT dpi_of(HWND window) {
  static const auto for_window = user32_function<GetDpiForWindowFn>("GetDpiForWindow");
  if (for_window != nullptr) {
    // Zero means the window handle was invalid; the screen's DPI is used then as well.
    if (const UINT dpi = for_window(window); dpi != 0) return dpi;
  }
  const UniqueWindowDc screen({nullptr, GetDC(nullptr)});
  const int dpi = GetDeviceCaps(screen.get().context, LOGPIXELSY);
  return dpi > 0 ? static_cast<UINT>(dpi) : design_dpi;
}

void adjust_window_rect(RECT& rect, DWORD style, DWORD ex_style, UINT dpi) {
  static const auto for_dpi = user32_function<AdjustWindowRectExForDpiFn>("AdjustWindowRectExForDpi");
  // A failed call also falls through, and the frame is then computed without regard to dpi.
  if (for_dpi != nullptr && for_dpi(&rect, style, FALSE, ex_style, dpi)) return;
  AdjustWindowRectEx(&rect, style, FALSE, ex_style);
}

int system_metric(int index, UINT dpi) {
  static const auto for_dpi = user32_function<GetSystemMetricsForDpiFn>("GetSystemMetricsForDpi");
  return for_dpi != nullptr ? for_dpi(index, dpi) : GetSystemMetrics(index);
}

}  // namespace tarnwick::win32
