// Ports that come and go on Windows: the COM port list is read again when
// the system reports that a device arrived or left. The reports come to a
// window, so a console program keeps a message-only window on a thread of
// its own for them; where none can be had, the list is read every half second.
#include <windows.h>
// After windows.h, whose types it uses.
#include <dbt.h>

#include "com_port/com_port.h"
#include "com_port/port_watch.h"
#include "common/unique_handle.h"
#include "common/win32_text.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds reread_interval{500};
constexpr wchar_t window_class[] = L"tarnwick-cli port watch";

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DEVICECHANGE) {
    SetEvent(reinterpret_cast<HANDLE>(GetWindowLongPtrW(window, GWLP_USERDATA)));
    return TRUE;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

struct PortWatch::Impl {
  UniqueHandle changed;  // set by the window on every device change
  UniqueHandle set_up;   // set once the thread knows whether reports will come
  UniqueHandle listener;
  DWORD listener_id = 0;
  bool notified = false;
  std::string problem;  // why no reports come
  Clock::time_point next_read{};

  void listen() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW kind{};
    kind.cbSize = sizeof kind;
    kind.lpfnWndProc = on_message;
    kind.hInstance = instance;
    kind.lpszClassName = window_class;
    // A class left registered by an earlier watch in this process is as good.
    if (RegisterClassExW(&kind) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return give_up("RegisterClassEx");
    const HWND window = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (window == nullptr) return give_up("CreateWindowEx");
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(changed.get()));
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // Every interface class: a USB serial adapter announces its USB device
    // even where its driver registers no COM port interface.
    const HDEVNOTIFY registration =
        RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    if (registration == nullptr) {
      give_up("RegisterDeviceNotification");
      DestroyWindow(window);
      return;
    }
    notified = true;
    SetEvent(set_up.get());
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    UnregisterDeviceNotification(registration);
    DestroyWindow(window);
  }

  void give_up(const char* call) {
    const std::string reason = win32::last_error_message();
    problem = std::string(call) + ": " + reason;
    SetEvent(set_up.get());
  }
};

PortWatch::PortWatch(const std::string& folder) : impl_(std::make_unique<Impl>()) {
  if (!folder.empty()) {
    throw PortWatchError(
        "--watch takes a folder of links to serial devices, which Windows does not have; "
        "without it the station watches every COM port");
  }
  impl_->changed.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  impl_->set_up.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl_->changed.valid() || !impl_->set_up.valid()) {
    throw PortWatchError("cannot watch for serial ports: " + win32::last_error_message());
  }
  impl_->listener.reset(CreateThread(
      nullptr, 0,
      [](void* impl) -> DWORD {
        static_cast<Impl*>(impl)->listen();
        return 0;
      },
      impl_.get(), 0, &impl_->listener_id));
  if (!impl_->listener.valid()) {
    impl_->problem = "CreateThread: " + win32::last_error_message();
    return;
  }
  WaitForSingleObject(impl_->set_up.get(), INFINITE);
}

PortWatch::~PortWatch() {
  if (!impl_->listener.valid()) return;
  if (impl_->notified) PostThreadMessageW(impl_->listener_id, WM_QUIT, 0, 0);
  WaitForSingleObject(impl_->listener.get(), INFINITE);
}

std::string PortWatch::description() const {
  if (impl_->notified) return "the COM ports (read again on every device change)";
  return "the COM ports (read again every 0.5 s: no device change reports, " + impl_->problem + ")";
}

std::vector<std::string> PortWatch::ports() const {
  TStrings names;
  list_com_ports(names);
  return names;
}

PortWatch::Change PortWatch::wait(std::chrono::milliseconds timeout) {
  Change change;
  if (impl_->notified) {
    change.ports_may_differ =
        WaitForSingleObject(impl_->changed.get(), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
    return change;
  }
  const Clock::time_point now = Clock::now();
  if (now < impl_->next_read) {
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(impl_->next_read - now);
    Sleep(static_cast<DWORD>(std::min(rest, timeout).count()));
  }
  if (Clock::now() < impl_->next_read) return change;
  impl_->next_read = Clock::now() + reread_interval;
  change.ports_may_differ = true;
  return change;
}

bool PortWatch::may_open(const std::string&) { return true; }

std::string PortWatch::device_of(const std::string& port) { return port; }

}  // namespace tarnwick
