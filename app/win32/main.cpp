// The program entry of the Windows build: one window on one thread, driven
// by its message loop until the user closes it.
#include <windows.h>

#include <commctrl.h>
#include <ole2.h>
#include <shellapi.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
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

constexpr std::string_view usage_text =
    "Usage: tarnwick.exe\r\n"
    "Opens the window that writes firmware into a PIC18 microcontroller over its\r\n"
    "serial bootloader: choose the COM port and the rate, press 连接 (Connect),\r\n"
    "需要打开 (Open) and 需要刷新 (Program).\r\n"
    "\r\n"
    "  -h, --help     show this text and exit\r\n"
    "  -V, --version  show the version and exit\r\n"
    "\r\n"
    "tarnwick-cli.exe is the command-line flasher for scripts.\r\n";

// Where a text for the user goes: the console the program was started from
// (a window program has none of its own), else a message box.
void tell(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    out = GetStdHandle(STD_OUTPUT_HANDLE);
  }
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    const std::wstring wide = tarnwick::win32::widen(std::string(text));
    DWORD mode = 0;
    DWORD written = 0;
    // A console takes UTF-16 whatever its code page; a pipe or a file gets UTF-8.
    if (GetConsoleMode(out, &mode) != 0) {
      if (WriteConsoleW(out, wide.c_str(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0) return;
    } else if (WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0) {
      return;
    }
  }
  MessageBoxW(nullptr, tarnwick::win32::widen(std::string(text)).c_str(), L"Tarnwick", MB_OK | MB_ICONINFORMATION);
}

// --help and --version are answered before any window opens, as the Linux
// window answers them.
bool answered_at_once() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return false;
  bool answered = false;
  for (int index = 1; index < count && !answered; ++index) {
    const std::wstring_view argument = arguments[index];
    if (argument == L"--help" || argument == L"-h") {
      tell(usage_text);
      answered = true;
    } else if (argument == L"--version" || argument == L"-V") {
      tell("tarnwick " TARNWICK_VERSION "\r\n");
      answered = true;
    }
  }
  LocalFree(arguments);
  return answered;
}

// The window's messages, and while connected its port: the thread waits in
// the port's own read between two looks at its messages (see serve_port),
// as the command-line flasher waits, because under Wine every wake-up
// passed on from another thread costs the window several round trips to
// the Wine server per block. A message that comes during a wait is handled
// once the wait ends, within a slice. The system's modal loops leave the
// port to the window (see serve_port_while_idle).
void run_messages(tarnwick::win32::MainWindow& window) {
  // Each look at the messages is a round trip to the Wine server even when
  // none waits; replies that follow each other closely are served without
  // a look in between, which keeps a message waiting no longer than this.
  constexpr std::chrono::milliseconds look_interval{2};
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) return;
      if (window.preprocess(message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    const auto looked = std::chrono::steady_clock::now();
    bool serving = false;
    do {
      serving = window.serve_port();
    } while (serving && std::chrono::steady_clock::now() - looked < look_interval);
    if (!serving) WaitMessage();
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
  if (answered_at_once()) return 0;
  const OleSession ole;
  INITCOMMONCONTROLSEX classes{};
  classes.dwSize = sizeof(classes);
  classes.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
  InitCommonControlsEx(&classes);

  tarnwick::TForm1 form;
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
    run_messages(window);
  }
  tarnwick::Form1 = nullptr;
  return 0;
}
