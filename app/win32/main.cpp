// The program entry of the Windows build: one window on one thread, driven
// by its message loop until the user closes it.
#include <windows.h>

#include <commctrl.h>
#include <ole2.h>

#include <exception>
#include <memory>
#include <utility>

#include "app/win32/main_window.h"
#include "common/win32_text.h"
#include "main_form/tform1.h"

namespace {

// COM for the picture decoder and the file dialog, which hosts shell
// components; released on every way out of the entry.
class OleSession {
 public:
  OleSession() : started_(SUCCEEDED(OleInitialize(nullptr))) {}
  ~OleSession() {
    if (started_) OleUninitialize();
  }
  OleSession(const OleSession&) = delete;
  OleSession& operator=(const OleSession&) = delete;

 private:
  bool started_;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
  const OleSession ole;
  INITCOMMONCONTROLSEX classes{};
  classes.dwSize = sizeof(classes);
  classes.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
  InitCommonControlsEx(&classes);

  // The window's thread must never block on the port: its port signals
  // input to a helper thread instead (MainWindow's input watch).
  tarnwick::FormServices services;
  services.make_port = [] {
    auto port = std::make_unique<tarnwick::TComPort>();
    port->SetInputSignal(true);
    return port;
  };
  tarnwick::TForm1 form(std::move(services));
  tarnwick::Form1 = &form;
  {
    tarnwick::win32::MainWindow window(form);
    try {
      window.create(instance, show_command);
    } catch (const std::exception& error) {
      MessageBoxW(nullptr, tarnwick::win32::widen(error.what()).c_str(), L"Tarnwick", MB_OK | MB_ICONERROR);
      tarnwick::Form1 = nullptr;
      return 0;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (window.preprocess(message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  tarnwick::Form1 = nullptr;
  return 0;
}
