#pragma once
// A Windows handle that closes itself, so that every early return releases
// what it opened. Both "nothing" values of the API count as empty.
#include <windows.h>

#include "common/unique_resource.h"

namespace tarnwick {

struct HandleTraits {
  using handle_type = HANDLE;
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE handle) { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
  static bool close(HANDLE handle) { return CloseHandle(handle) != 0; }
};

using UniqueHandle = UniqueResource<HandleTraits>;

// A registry key opened with RegOpenKey*.
struct RegistryKeyTraits {
  using handle_type = HKEY;
  static HKEY invalid() { return nullptr; }
  static bool valid(HKEY key) { return key != nullptr; }
  static void close(HKEY key) { RegCloseKey(key); }
};

using UniqueRegistryKey = UniqueResource<RegistryKeyTraits>;

// A font, bitmap, brush or other GDI object made by the program.
template <class Object>
struct GdiObjectTraits {
  using handle_type = Object;
  static Object invalid() { return nullptr; }
  static bool valid(Object object) { return object != nullptr; }
  static void close(Object object) { DeleteObject(object); }
};

template <class Object>
using UniqueGdiObject = UniqueResource<GdiObjectTraits<Object>>;

// A memory device context made with CreateCompatibleDC (DeleteDC, not
// ReleaseDC, gives it back).
struct MemoryDcTraits {
  using handle_type = HDC;
  static HDC invalid() { return nullptr; }
  static bool valid(HDC context) { return context != nullptr; }
  static void close(HDC context) { DeleteDC(context); }
};

using UniqueMemoryDc = UniqueResource<MemoryDcTraits>;

// A window's device context from GetDC; ReleaseDC needs the window as well.
struct WindowDc {
  HWND window = nullptr;
  HDC context = nullptr;
};

struct WindowDcTraits {
  using handle_type = WindowDc;
  static WindowDc invalid() { return {}; }
  static bool valid(WindowDc dc) { return dc.context != nullptr; }
  static void close(WindowDc dc) { ReleaseDC(dc.window, dc.context); }
};

using UniqueWindowDc = UniqueResource<WindowDcTraits>;

}  // namespace tarnwick
