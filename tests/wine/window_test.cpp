// The Windows program as a user meets it: tarnwick.exe is started as its own
// process and driven from outside through its controls (found by their
// identifiers) and the system's own file dialog and message box, the way
// assistive tools drive a program. Nothing in the program knows it is being
// tested.
//
// Environment, set by run_under_wine.sh:
//   TARNWICK_TEST_PORT          the COM port served by tarnwick-sim
//   TARNWICK_TEST_SAVED         where the simulated device writes the image it received
//   TARNWICK_TEST_DPI           the display's resolution the script set up
//   TARNWICK_TEST_SHOT_REQUEST  (optional) where to ask for a screenshot
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/win32/window_contract.h"
#include "common/win32_text.h"
#include "main_form/form_layout.h"
#include "main_form/texts.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using win32::control_id;
using win32::narrow;
using win32::widen;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::wstring own_folder() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// Re-checks `condition` until it holds or a bound far above any honest wait
// passes. Returns whether it held; the bound is a hang guard, not a measure.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = 30s) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < give_up) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::string text_of(HWND window) {
  wchar_t buffer[4096] = {};
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, std::size(buffer), reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG,
                           5000, &copied)) {
    return "<no answer>";
  }
  return narrow(buffer);
}

std::wstring class_of(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, static_cast<int>(std::size(name)));
  return name;
}

LRESULT send(HWND window, UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, message, wparam, lparam, SMTO_ABORTIFHUNG, 5000, &result);
  return static_cast<LRESULT>(result);
}

// A click that does not wait for the handler: Open and a failing handler
// run modal loops of their own until the test answers them.
void click(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

std::vector<std::string> combo_items(HWND box) {
  std::vector<std::string> items;
  const auto count = send(box, CB_GETCOUNT);
  for (LRESULT index = 0; index < count; ++index) {
    wchar_t item[512] = {};
    if (send(box, CB_GETLBTEXTLEN, static_cast<WPARAM>(index)) >= static_cast<LRESULT>(std::size(item))) continue;
    send(box, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item));
    items.push_back(narrow(item));
  }
  return items;
}

// Top-level windows of one process with a given class, visible ones only.
std::vector<HWND> windows_of(DWORD process, const wchar_t* class_name) {
  struct Search {
    DWORD process;
    const wchar_t* class_name;
    std::vector<HWND> found;
  } search{process, class_name, {}};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto& wanted = *reinterpret_cast<Search*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == wanted.process && IsWindowVisible(window) && class_of(window) == wanted.class_name) {
          wanted.found.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::vector<HWND> descendants(HWND parent) {
  std::vector<HWND> found;
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM context) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(context)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

RECT rect_in_client(HWND control, HWND parent) {
  RECT rect{};
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

UINT dpi_of(HWND window) {
  using Fn = UINT(WINAPI*)(HWND);
  const auto for_window = reinterpret_cast<Fn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (for_window != nullptr) return for_window(window);
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return static_cast<UINT>(dpi);
}

int scaled(int length, UINT dpi) { return MulDiv(length, static_cast<int>(dpi), 96); }

std::wstring temp_folder() {
  std::wstring folder(MAX_PATH + 1, L'\0');
  folder.resize(GetTempPathW(static_cast<DWORD>(folder.size()), folder.data()));
  return folder;
}

std::string read_file(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  HANDLE* out() { return &handle_; }
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// tarnwick.exe, started fresh for each test and closed like a user closes it.
class RunningProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring program = own_folder() + L"tarnwick.exe";
    ASSERT_NE(GetFileAttributesW(program.c_str()), INVALID_FILE_ATTRIBUTES) << narrow(program) << " is missing";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    std::wstring command_line = L"\"" + program + L"\"";
    ASSERT_TRUE(CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &started))
        << win32::last_error_message();
    *process_.out() = started.hProcess;
    CloseHandle(started.hThread);
    process_id_ = started.dwProcessId;
    ASSERT_TRUE(eventually([&] {
      const auto found = windows_of(process_id_, win32::main_window_class);
      if (!found.empty()) main_ = found.front();
      return main_ != nullptr;
    })) << "the window did not appear";
    WaitForInputIdle(process_.get(), 30000);
  }

  void TearDown() override {
    if (process_.get() == nullptr) return;
    // Whatever modal box a failed test left open goes first.
    for (HWND box : windows_of(process_id_, L"#32770")) PostMessageW(box, WM_CLOSE, 0, 0);
    if (main_ != nullptr) PostMessageW(main_, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process_.get(), 20000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the program did not end when its window was closed";
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), 10000);
    }
  }

  [[nodiscard]] HWND control(std::string_view name) const { return GetDlgItem(main_, control_id(name)); }
  [[nodiscard]] std::string text(std::string_view name) const { return text_of(control(name)); }
  [[nodiscard]] bool enabled(std::string_view name) const { return IsWindowEnabled(control(name)) != FALSE; }
  void type(std::string_view box, const std::string& text) const {
    send(control(box), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(widen(text).c_str()));
  }

  // A modal box of the program: the file dialog or a message box.
  HWND wait_for_dialog() const {
    HWND dialog = nullptr;
    eventually([&] {
      const auto found = windows_of(process_id_, L"#32770");
      dialog = found.empty() ? nullptr : found.front();
      return dialog != nullptr;
    });
    return dialog;
  }

  void connect(const std::string& port, const std::string& rate = "19200") {
    type("ComboBox_com", port);
    type("ComboBox_baud", rate);
    click(control("Button_connect"));
    ASSERT_TRUE(eventually([&] { return text("Label_code") == texts::plain_bootloader; }))
        << "status: " << text("Label_info");
    EXPECT_EQ(text("Label_info"), texts::choose_firmware);
    EXPECT_EQ(text("Button_connect"), texts::disconnect);
    EXPECT_TRUE(enabled("Button_open"));
    EXPECT_FALSE(enabled("ComboBox_com"));
    EXPECT_FALSE(enabled("ComboBox_baud"));
  }

  // Presses Open and answers the system's file dialog with `path`.
  void choose_image(const std::wstring& path) {
    click(control("Button_open"));
    const HWND dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr) << "the open dialog did not appear";
    // The file types, "*.bin" first and chosen, Intel HEX after the two.
    // On a busy machine the dialog shows before it has filled its boxes.
    HWND types = nullptr;
    eventually([&] {
      types = GetDlgItem(dialog, 0x470 /* cmb1 */);
      return types != nullptr && !combo_items(types).empty();
    });
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(combo_items(types), (std::vector<std::string>{"*.bin", "*.*", "Intel HEX (*.hex)"}));
    EXPECT_EQ(send(types, CB_GETCURSEL), 0);
    // The file name field is an edit control inside the name box (cmb13) or,
    // in older layouts, edt1.
    HWND name_field = nullptr;
    if (const HWND name_box = GetDlgItem(dialog, 0x47C /* cmb13 */); name_box != nullptr) {
      for (HWND child : descendants(name_box)) {
        if (_wcsicmp(class_of(child).c_str(), L"Edit") == 0) name_field = child;
      }
    }
    if (name_field == nullptr) name_field = GetDlgItem(dialog, 0x480 /* edt1 */);
    ASSERT_NE(name_field, nullptr) << "no file name field in the open dialog";
    // A user reads the dialog before choosing: the program's ticks go on
    // meanwhile and take in the reply to the identify that Open sent. The
    // dialog delivers no tick while it is still setting itself up, so a
    // choice made before it settles leaves that reply to the first tick after
    // the dialog, which then clears file_ready behind the loaded image.
    WaitForInputIdle(process_.get(), 30000);
    std::this_thread::sleep_for(1s);
    send(name_field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
    click(GetDlgItem(dialog, IDOK));
    ASSERT_TRUE(eventually([&] { return windows_of(process_id_, L"#32770").empty(); })) << "the dialog stayed open";
  }

  // Asks the test script for a picture of the window, if it offers one.
  void screenshot() const {
    const std::string request = environment("TARNWICK_TEST_SHOT_REQUEST");
    if (request.empty()) return;
    RECT frame{};
    GetWindowRect(main_, &frame);
    const std::string geometry = std::to_string(frame.right - frame.left) + "x" +
                                 std::to_string(frame.bottom - frame.top) + "+" + std::to_string(frame.left) + "+" +
                                 std::to_string(frame.top);
    // Written whole under another name first: the script must never read half of it.
    const std::wstring final_name = widen(request);
    const std::wstring partial = final_name + L".partial";
    {
      std::ofstream out(partial.c_str(), std::ios::binary);
      out << geometry << "\n";
    }
    ASSERT_TRUE(MoveFileExW(partial.c_str(), final_name.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(eventually([&] { return GetFileAttributesW(final_name.c_str()) == INVALID_FILE_ATTRIBUTES; }))
        << "no screenshot was taken";
  }

  Handle process_;
  DWORD process_id_ = 0;
  HWND main_ = nullptr;
};

// ---- the window as it opens --------------------------------------------------------

TEST_F(RunningProgram, OpensAsAFixedWindowCentredOnTheScreen) {
  EXPECT_EQ(text_of(main_), "Tarnwick");
  const UINT dpi = dpi_of(main_);
  // Otherwise a run meant to check the scaling would quietly check 96 DPI again.
  if (const std::string wanted = environment("TARNWICK_TEST_DPI"); !wanted.empty()) {
    EXPECT_EQ(dpi, static_cast<UINT>(std::stoul(wanted)));
  }
  RECT client{};
  GetClientRect(main_, &client);
  EXPECT_EQ(client.right, scaled(layout::window.client_width, dpi));
  EXPECT_EQ(client.bottom, scaled(layout::window.client_height, dpi));

  const auto style = static_cast<DWORD>(GetWindowLongPtrW(main_, GWL_STYLE));
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX) << "maximising is not offered";
  EXPECT_FALSE(style & WS_THICKFRAME) << "the frame cannot be resized";

  RECT frame{};
  GetWindowRect(main_, &frame);
  EXPECT_NEAR((frame.left + frame.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
  EXPECT_NEAR((frame.top + frame.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);

  // The manifest made the program aware of each monitor's DPI.
  using ContextOf = DPI_AWARENESS_CONTEXT(WINAPI*)(HWND);
  using AwarenessOf = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  const auto context_of =
      reinterpret_cast<ContextOf>(reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetWindowDpiAwarenessContext")));
  const auto awareness_of = reinterpret_cast<AwarenessOf>(
      reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
  ASSERT_NE(context_of, nullptr);
  ASSERT_NE(awareness_of, nullptr);
  EXPECT_EQ(awareness_of(context_of(main_)), DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST_F(RunningProgram, EveryControlIsAtItsPlace) {
  const UINT dpi = dpi_of(main_);
  for (const layout::Control& entry : layout::controls) {
    SCOPED_TRACE(std::string(entry.name));
    const HWND window = control(entry.name);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindowVisible(window));
    const std::wstring kind = class_of(window);
    switch (entry.kind) {
      case layout::Kind::image:
      case layout::Kind::label: EXPECT_EQ(_wcsicmp(kind.c_str(), L"Static"), 0); break;
      case layout::Kind::button: EXPECT_EQ(_wcsicmp(kind.c_str(), L"Button"), 0); break;
      case layout::Kind::combo_box:
        EXPECT_EQ(_wcsicmp(kind.c_str(), L"ComboBox"), 0);
        EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE) & 0x3, CBS_DROPDOWN) << "an editable drop-down";
        break;
      case layout::Kind::progress_bar: EXPECT_EQ(_wcsicmp(kind.c_str(), PROGRESS_CLASSW), 0); break;
    }
    const RECT place = rect_in_client(window, main_);
    EXPECT_EQ(place.left, scaled(entry.left, dpi));
    EXPECT_EQ(place.top, scaled(entry.top, dpi));
    // Labels size themselves to their text; a wrapping one keeps its width.
    // A drop-down box's closed height follows its font.
    if (entry.kind != layout::Kind::label || entry.word_wrap) {
      EXPECT_EQ(place.right - place.left, scaled(entry.width, dpi));
    }
    if (entry.kind != layout::Kind::label && entry.kind != layout::Kind::combo_box) {
      EXPECT_EQ(place.bottom - place.top, scaled(entry.height, dpi));
    }
  }
  // No two controls overlap.
  for (std::size_t a = 0; a < layout::controls.size(); ++a) {
    for (std::size_t b = a + 1; b < layout::controls.size(); ++b) {
      const RECT first = rect_in_client(control(layout::controls[a].name), main_);
      const RECT second = rect_in_client(control(layout::controls[b].name), main_);
      RECT common{};
      EXPECT_FALSE(IntersectRect(&common, &first, &second))
          << layout::controls[a].name << " overlaps " << layout::controls[b].name;
    }
  }
}

// A wrapping label cuts what does not fit its width: the version must fit
// whole in the window's font, as this prefix's Tahoma measures it.
TEST_F(RunningProgram, TheVersionLabelHoldsItsWholeText) {
  const UINT dpi = dpi_of(main_);
  const layout::Control& place = *std::find_if(layout::controls.begin(), layout::controls.end(),
                                               [](const layout::Control& each) { return each.name == "Label3"; });
  const HFONT font = CreateFontW(scaled(place.font.height, dpi), 0, 0, 0, place.font.bold ? FW_BOLD : FW_NORMAL, FALSE,
                                 FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                 DEFAULT_QUALITY, DEFAULT_PITCH, win32::widen(place.font.name).c_str());
  ASSERT_NE(font, nullptr);
  const HDC screen = GetDC(nullptr);
  const HGDIOBJ before = SelectObject(screen, font);
  const std::wstring version = win32::widen(texts::version);
  SIZE extent{};
  GetTextExtentPoint32W(screen, version.c_str(), static_cast<int>(version.size()), &extent);
  SelectObject(screen, before);
  ReleaseDC(nullptr, screen);
  DeleteObject(font);
  const RECT shown = rect_in_client(control("Label3"), main_);
  EXPECT_LE(extent.cx, shown.right - shown.left) << "\"v1.00\" needs " << extent.cx << " px";
  EXPECT_EQ(text("Label3"), texts::version);
}

TEST_F(RunningProgram, OpensWithTheTextsAndStatesOfAFreshStart) {
  EXPECT_EQ(text("Label_info"), texts::disconnected);
  EXPECT_EQ(text("Label1"), texts::description);
  EXPECT_EQ(text("Label3"), texts::version);
  EXPECT_EQ(text("Label5"), texts::title);
  EXPECT_EQ(text("Label_code"), "");
  EXPECT_EQ(text("Button_prog"), texts::program_button);
  EXPECT_EQ(text("Button_open"), texts::open_button);
  EXPECT_EQ(text("Button_connect"), texts::connect);
  EXPECT_FALSE(enabled("Button_prog"));
  EXPECT_FALSE(enabled("Button_open"));
  EXPECT_TRUE(enabled("Button_connect"));
  EXPECT_EQ(send(control("ProgressBar1"), PBM_GETPOS), 0);
  EXPECT_EQ(send(control("ProgressBar1"), PBM_GETRANGE, FALSE), 100);

  // The simulated device's port is registered, so the lists are filled.
  const std::vector<std::string> ports = combo_items(control("ComboBox_com"));
  ASSERT_FALSE(ports.empty());
  EXPECT_NE(std::find(ports.begin(), ports.end(), environment("TARNWICK_TEST_PORT")), ports.end());
  EXPECT_EQ(text("ComboBox_com"), ports.front());
  EXPECT_EQ(
      combo_items(control("ComboBox_baud")),
      (std::vector<std::string>{"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}));
  EXPECT_EQ(text("ComboBox_baud"), "19200");
}

TEST_F(RunningProgram, TheRateListDropsDownEightRows) {
  // Ten rates, eight rows: the list scrolls instead of running off the window.
  const HWND rates = control("ComboBox_baud");
  send(rates, CB_SHOWDROPDOWN, TRUE);
  ASSERT_TRUE(eventually([&] { return send(rates, CB_GETDROPPEDSTATE) != 0; }, 10s));
  // The dropped list is a top-level window of its own.
  const std::vector<HWND> lists = windows_of(process_id_, L"ComboLBox");
  ASSERT_EQ(lists.size(), 1u);
  RECT list{};
  GetClientRect(lists.front(), &list);
  const auto row = static_cast<int>(send(rates, CB_GETITEMHEIGHT, 0));
  ASSERT_GT(row, 0);
  EXPECT_EQ(list.bottom / row, layout::combo_visible_rows);
  send(rates, CB_SHOWDROPDOWN, FALSE);
}

TEST_F(RunningProgram, TabVisitsTheControlsInTheLayoutsOrder) {
  std::vector<std::string> order;
  for (HWND child = GetWindow(main_, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    if (!(GetWindowLongPtrW(child, GWL_STYLE) & WS_TABSTOP)) continue;
    for (const layout::Control& entry : layout::controls) {
      if (GetDlgCtrlID(child) == control_id(entry.name)) order.emplace_back(entry.name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Button_prog", "Button_open", "ComboBox_com", "ComboBox_baud",
                                             "Button_connect"}));
  // The first control that can take the keyboard has it.
  EXPECT_TRUE(eventually(
      [&] {
        GUITHREADINFO state{};
        state.cbSize = sizeof(state);
        if (!GetGUIThreadInfo(GetWindowThreadProcessId(main_, nullptr), &state)) return false;
        return state.hwndFocus != nullptr &&
               (state.hwndFocus == control("ComboBox_com") || IsChild(control("ComboBox_com"), state.hwndFocus));
      },
      10s));
}

TEST_F(RunningProgram, ShowsThePicture) {
  // The picture is decoded from the program's own JPEG: a photo-like area has
  // many colours where a failed decode leaves one flat face colour.
  const RECT area = rect_in_client(control("Image1"), main_);
  POINT origin{area.left, area.top};
  ClientToScreen(main_, &origin);
  const HDC screen = GetDC(nullptr);
  std::set<COLORREF> colours;
  for (int y = 10; y < 300; y += 15) {
    for (int x = 5; x < 155; x += 15) colours.insert(GetPixel(screen, origin.x + x, origin.y + y));
  }
  // At any DPI the picture fills its whole slot: along the right and bottom
  // edges no pixel shows the window's face colour.
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  int bare = 0;
  for (int y = 2; y < height - 2; y += 7) bare += GetPixel(screen, origin.x + width - 2, origin.y + y) == face;
  for (int x = 2; x < width - 2; x += 7) bare += GetPixel(screen, origin.x + x, origin.y + height - 2) == face;
  ReleaseDC(nullptr, screen);
  EXPECT_GE(colours.size(), 8u);
  EXPECT_EQ(bare, 0) << "pixels of the bare face along the picture's right and bottom edges";
}

// ---- driven through its controls -----------------------------------------------

TEST_F(RunningProgram, ProgramsAWholeImage) {
  const std::string port = environment("TARNWICK_TEST_PORT");
  const std::string saved = environment("TARNWICK_TEST_SAVED");
  ASSERT_FALSE(port.empty()) << "TARNWICK_TEST_PORT must name the port of tarnwick-sim";
  ASSERT_FALSE(saved.empty()) << "TARNWICK_TEST_SAVED must name the file tarnwick-sim saves to";

  std::string image(1000, '\0');
  std::mt19937 bytes(20240611);
  for (char& byte : image) byte = static_cast<char>(bytes() & 0xFF);
  const std::wstring image_path = temp_folder() + L"tarnwick-window-test.bin";
  {
    std::ofstream out(image_path.c_str(), std::ios::binary | std::ios::trunc);
    out << image;
  }

  connect(port);

  choose_image(image_path);
  ASSERT_TRUE(eventually([&] { return text("Label_info") == texts::ready_to_program; }))
      << "status: " << text("Label_info");
  EXPECT_TRUE(enabled("Button_prog"));

  click(control("Button_prog"));
  ASSERT_TRUE(eventually([&] { return text("Label_info") == texts::complete; }, 120s))
      << "status: " << text("Label_info");
  EXPECT_EQ(send(control("ProgressBar1"), PBM_GETRANGE, FALSE), 1000);
  EXPECT_EQ(send(control("ProgressBar1"), PBM_GETPOS), 1000);
  EXPECT_FALSE(enabled("Button_prog"));
  EXPECT_FALSE(enabled("Button_open"));

  const std::wstring saved_path = widen(saved);
  ASSERT_TRUE(eventually([&] { return read_file(saved_path).size() == image.size(); }))
      << "the device saved no image of " << image.size() << " bytes";
  EXPECT_TRUE(read_file(saved_path) == image) << "the device received other bytes than the file holds";
  screenshot();

  // Disconnect brings the opening state back.
  click(control("Button_connect"));
  ASSERT_TRUE(eventually([&] { return text("Label_info") == texts::disconnected; }));
  EXPECT_EQ(text("Button_connect"), texts::connect);
  EXPECT_TRUE(enabled("ComboBox_com"));
  EXPECT_EQ(send(control("ProgressBar1"), PBM_GETPOS), 0);
  DeleteFileW(image_path.c_str());
}

// Not a test: bench/wine_speed runs it (--gtest_also_run_disabled_tests)
// to time a whole image through the window; it checks only that the run is
// right, never how fast it was.
TEST_F(RunningProgram, DISABLED_FlashForTheBenchmark) {
  const std::string image_path = environment("TARNWICK_BENCH_IMAGE");
  const std::string rate = environment("TARNWICK_BENCH_BAUD");
  ASSERT_FALSE(image_path.empty() || rate.empty()) << "TARNWICK_BENCH_IMAGE and TARNWICK_BENCH_BAUD are required";
  const std::string image = read_file(widen(image_path));
  ASSERT_FALSE(image.empty());
  connect(environment("TARNWICK_TEST_PORT"), rate);
  choose_image(widen(image_path));
  ASSERT_TRUE(eventually([&] { return enabled("Button_prog"); })) << "status: " << text("Label_info");
  // The size frame is long gone after the dialog: the clock starts at the click.
  const auto started = std::chrono::steady_clock::now();
  click(control("Button_prog"));
  ASSERT_TRUE(eventually([&] { return text("Label_info") == texts::complete; }, 600s))
      << "status: " << text("Label_info");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(send(control("ProgressBar1"), PBM_GETPOS), static_cast<LRESULT>(image.size()));
  std::printf("window: %zu bytes in %.3f s\n", image.size(), seconds);
}

TEST_F(RunningProgram, AFailedConnectSaysWhyInTheReasonLineAndItsTooltip) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // A short name and one far longer than the line: its reason is cut in the
  // middle, so that what failed and the system's words at the end stay in
  // view, and the tooltip shows it whole.
  for (const std::string port : {"COM199", "USB serial adapter on the docking station, channel 2"}) {
    SCOPED_TRACE(port);
    const std::string before = text("Label_reason");
    type("ComboBox_com", port);
    click(control("Button_connect"));
    ASSERT_TRUE(eventually([&] {
      const std::string now = text("Label_reason");
      return !now.empty() && now != before;
    })) << text("Label_reason");
    EXPECT_EQ(text("Label_info"), texts::port_not_found);
    const std::string reason = text("Label_reason");
    const std::string expected = std::string(texts::port_not_found) + "\xEF\xBC\x9A";  // the full-width colon
    ASSERT_EQ(reason.substr(0, expected.size()), expected) << reason;
    EXPECT_GT(reason.size(), expected.size()) << "the system's own words follow";
    EXPECT_TRUE(IsWindowVisible(control("Label_reason")));
    EXPECT_TRUE(enabled("Button_connect"));
    const RECT line = rect_in_client(control("Label_reason"), main_);
    const layout::Control& place =
        *std::find_if(layout::controls.begin(), layout::controls.end(),
                      [](const layout::Control& entry) { return entry.name == "Label_reason"; });
    EXPECT_LE(line.right, scaled(place.left + place.width, dpi_of(main_))) << "the line stays in its place";

    // The pointer resting on the line shows the whole text as a tooltip.
    SetForegroundWindow(main_);
    RECT on_screen{};
    GetWindowRect(control("Label_reason"), &on_screen);
    SetCursorPos(on_screen.left + 5, (on_screen.top + on_screen.bottom) / 2);
    INPUT nudge{};
    nudge.type = INPUT_MOUSE;
    nudge.mi.dx = 1;
    nudge.mi.dwFlags = MOUSEEVENTF_MOVE;
    SendInput(1, &nudge, sizeof(nudge));
    std::string whole;
    const auto cut = reason.find(ellipsis);
    EXPECT_TRUE(eventually(
        [&] {
          for (HWND tip : windows_of(process_id_, TOOLTIPS_CLASSW)) whole = text_of(tip);
          if (cut == std::string::npos) return whole == reason;
          return whole != reason && whole.starts_with(reason.substr(0, cut)) &&
                 whole.ends_with(reason.substr(cut + ellipsis.size()));
        },
        10s))
        << "line: " << reason << "\ntooltip: " << whole;
    if (port.size() > 20) {
      ASSERT_NE(cut, std::string::npos) << "a reason this long is cut: " << reason;
      EXPECT_NE(whole.find(port), std::string::npos) << whole;
    }
    // Away from the line, so the next tooltip is shown afresh.
    SetCursorPos(0, 0);
  }
}

// The narrow port box cuts long names; the pointer resting on it shows the
// whole name (Wine's mapped port has no adapter the system could name).
TEST_F(RunningProgram, ThePortBoxTooltipNamesTheWholePort) {
  SetForegroundWindow(main_);
  RECT on_screen{};
  GetWindowRect(control("ComboBox_com"), &on_screen);
  SetCursorPos(on_screen.left + 5, (on_screen.top + on_screen.bottom) / 2);
  INPUT nudge{};
  nudge.type = INPUT_MOUSE;
  nudge.mi.dx = 1;
  nudge.mi.dwFlags = MOUSEEVENTF_MOVE;
  SendInput(1, &nudge, sizeof(nudge));
  const std::string port_label = std::string(texts::port_label) + "\xEF\xBC\x9A";
  std::string shown;
  EXPECT_TRUE(eventually(
      [&] {
        for (HWND tip : windows_of(process_id_, TOOLTIPS_CLASSW)) {
          if (text_of(tip).starts_with(port_label)) shown = text_of(tip);
        }
        return !shown.empty();
      },
      10s))
      << "no tooltip on the port box";
  EXPECT_EQ(shown, port_label + text("ComboBox_com"));
  SetCursorPos(0, 0);
}

TEST_F(RunningProgram, LoadsAnImageWhosePathIsChinese) {
  // Most users keep their files under Chinese folder and file names.
  const std::wstring folder = temp_folder() + L"\u56FA\u4EF6";  // 固件
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring image_path = folder + L"\\\u7A0B\u5E8F v2.bin";  // 程序 v2.bin
  {
    std::ofstream out(image_path.c_str(), std::ios::binary | std::ios::trunc);
    out << std::string(48, '\x5A');
  }
  connect(environment("TARNWICK_TEST_PORT"));
  choose_image(image_path);
  EXPECT_TRUE(eventually([&] { return text("Label_info") == texts::ready_to_program; }, 10s))
      << "status: " << text("Label_info");
  EXPECT_TRUE(enabled("Button_prog"));

  // The next Open shows that folder again.
  click(control("Button_open"));
  const HWND dialog = wait_for_dialog();
  ASSERT_NE(dialog, nullptr) << "the open dialog did not appear";
  const HWND look_in = GetDlgItem(dialog, 0x471 /* cmb2 */);
  ASSERT_NE(look_in, nullptr);
  std::string shown;
  EXPECT_TRUE(eventually(
      [&] {
        const LRESULT chosen = send(look_in, CB_GETCURSEL);
        const std::vector<std::string> folders = combo_items(look_in);
        shown = chosen >= 0 && chosen < static_cast<LRESULT>(folders.size()) ? folders[static_cast<std::size_t>(chosen)]
                                                                             : "";
        return shown == "\xE5\x9B\xBA\xE4\xBB\xB6";  // 固件
      },
      10s))
      << "the dialog shows the folder " << shown;
  click(GetDlgItem(dialog, IDCANCEL));
  ASSERT_TRUE(eventually([&] { return windows_of(process_id_, L"#32770").empty(); }));
  DeleteFileW(image_path.c_str());
  RemoveDirectoryW(folder.c_str());
}

// Files dropped on the window as the shell hands them over: a DROPFILES
// block in the program's own memory, named by WM_DROPFILES.
void drop_files(HANDLE process, HWND window, const std::vector<std::wstring>& paths) {
  std::vector<char> block(sizeof(DROPFILES));
  auto* header = reinterpret_cast<DROPFILES*>(block.data());
  header->pFiles = sizeof(DROPFILES);
  header->fWide = TRUE;
  for (const std::wstring& path : paths) {
    const auto* bytes = reinterpret_cast<const char*>(path.c_str());
    block.insert(block.end(), bytes, bytes + (path.size() + 1) * sizeof(wchar_t));
  }
  block.insert(block.end(), sizeof(wchar_t), '\0');
  void* remote = VirtualAllocEx(process, nullptr, block.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(remote, nullptr) << win32::last_error_message();
  ASSERT_TRUE(WriteProcessMemory(process, remote, block.data(), block.size(), nullptr)) << win32::last_error_message();
  ASSERT_TRUE(PostMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(remote), 0));
}

TEST_F(RunningProgram, AFileDroppedOnTheWindowIsOpenedWhileOpenIsEnabled) {
  // Text files: the drop that is taken ends in a message box naming its file.
  const std::wstring folder = temp_folder();
  std::vector<std::wstring> notes;
  for (const wchar_t* name : {L"tarnwick-notes-a.bin", L"tarnwick-notes-b.bin", L"tarnwick-notes-c.bin"}) {
    notes.push_back(folder + name);
    std::ofstream(notes.back().c_str(), std::ios::binary | std::ios::trunc)
        << "Flash the HEX file beside this one, not me.\n";
  }
  const auto takes_files = [&] { return (GetWindowLongPtrW(main_, GWL_EXSTYLE) & WS_EX_ACCEPTFILES) != 0; };

  // Before Connect, Open is disabled: the window takes no files, and one that
  // arrives all the same is left alone. The click behind it in the queue
  // comes after it, so once connected the drop has been dealt with.
  EXPECT_FALSE(takes_files());
  drop_files(process_.get(), main_, {notes[0]});
  connect(environment("TARNWICK_TEST_PORT"));
  EXPECT_TRUE(windows_of(process_id_, L"#32770").empty());
  EXPECT_TRUE(takes_files());

  // Two files at once are not one image; the one file after them is taken
  // as Open takes the dialog's answer, up to the reading of the file.
  drop_files(process_.get(), main_, {notes[0], notes[1]});
  drop_files(process_.get(), main_, {notes[2]});
  const HWND box = wait_for_dialog();
  ASSERT_NE(box, nullptr) << "no message box";
  std::string said;
  for (HWND child : descendants(box)) {
    if (_wcsicmp(class_of(child).c_str(), L"Static") == 0) said += text_of(child);
  }
  EXPECT_NE(said.find(std::string(texts::not_firmware) + "\xEF\xBC\x9Aimage \""), std::string::npos)
      << "box says: " << said;
  EXPECT_NE(said.find("tarnwick-notes-c.bin"), std::string::npos) << "box says: " << said;
  // Text may be a binary image after all: the box asks, 否 the default.
  EXPECT_NE(said.find(texts::send_as_is_question), std::string::npos) << "box says: " << said;
  const HWND no = GetDlgItem(box, IDNO);
  ASSERT_NE(no, nullptr) << "no 否 button";
  EXPECT_NE(GetWindowLongPtrW(no, GWL_STYLE) & BS_DEFPUSHBUTTON, 0) << "否 is not the default";
  click(no);
  ASSERT_TRUE(eventually([&] { return windows_of(process_id_, L"#32770").empty(); }));
  EXPECT_FALSE(enabled("Button_prog"));
  for (const std::wstring& path : notes) DeleteFileW(path.c_str());
}

TEST_F(RunningProgram, EnterInThePortOrRateBoxPressesConnect) {
  const std::string port = environment("TARNWICK_TEST_PORT");
  for (const std::string_view box : {"ComboBox_com", "ComboBox_baud"}) {
    SCOPED_TRACE(std::string(box));
    type("ComboBox_com", port);
    type("ComboBox_baud", "19200");
    // The key reaches the box's own field, where the user types.
    const HWND field = FindWindowExW(control(box), nullptr, L"Edit", nullptr);
    ASSERT_NE(field, nullptr);
    PostMessageW(field, WM_KEYDOWN, VK_RETURN, 0x001C0001);
    PostMessageW(field, WM_KEYUP, VK_RETURN, static_cast<LPARAM>(0xC01C0001));
    ASSERT_TRUE(eventually([&] { return text("Label_code") == texts::plain_bootloader; }))
        << "status: " << text("Label_info");
    EXPECT_EQ(text("Button_connect"), texts::disconnect);
    click(control("Button_connect"));
    ASSERT_TRUE(eventually([&] { return text("Label_info") == texts::disconnected; }));
  }
}

TEST_F(RunningProgram, AHandlerErrorIsShownAndTheWindowStaysUsable) {
  type("ComboBox_com", environment("TARNWICK_TEST_PORT"));
  // Not a number, or a rate no port takes (the one rule of every face).
  for (const auto& [rate, says] : {std::pair<std::string, std::string>{"fast", std::string(texts::not_an_integer)},
                                   {"0", std::string(texts::rate_out_of_range) + " 50 - 4000000"},
                                   {"99999999", std::string(texts::rate_out_of_range) + " 50 - 4000000"}}) {
    SCOPED_TRACE(rate);
    type("ComboBox_baud", rate);
    click(control("Button_connect"));
    const HWND box = wait_for_dialog();
    ASSERT_NE(box, nullptr) << "no message box";
    std::string shown;
    for (HWND child : descendants(box)) {
      if (_wcsicmp(class_of(child).c_str(), L"Static") == 0) shown += text_of(child);
    }
    // In the window's language, quoting what was typed.
    EXPECT_NE(shown.find("“" + rate + "”" + says), std::string::npos) << "box says: " << shown;
    click(GetDlgItem(box, IDOK));
    ASSERT_TRUE(eventually([&] { return windows_of(process_id_, L"#32770").empty(); }));
    EXPECT_EQ(text("Label_info"), texts::disconnected);
  }

  connect(environment("TARNWICK_TEST_PORT"));
}

TEST_F(RunningProgram, ThePointerEnteringThePortBoxRefreshesTheList) {
  const HWND port_box = control("ComboBox_com");
  const std::vector<std::string> before = combo_items(port_box);
  HKEY map = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_SET_VALUE, &map),
            ERROR_SUCCESS);
  const std::wstring added = L"COM66";
  RegSetValueExW(map, L"\\Device\\TarnwickPlugged", 0, REG_SZ, reinterpret_cast<const BYTE*>(added.c_str()),
                 static_cast<DWORD>((added.size() + 1) * sizeof(wchar_t)));
  // A driver that names its port at length: the open list must show it whole.
  const std::wstring long_name = L"USB serial adapter on the docking station, channel 2";
  RegSetValueExW(map, L"\\Device\\TarnwickLongName", 0, REG_SZ, reinterpret_cast<const BYTE*>(long_name.c_str()),
                 static_cast<DWORD>((long_name.size() + 1) * sizeof(wchar_t)));

  // From the picture onto the box, as a hand on the mouse would.
  auto move_to = [](HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = MulDiv((rect.left + rect.right) / 2, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
    input.mi.dy = MulDiv((rect.top + rect.bottom) / 2, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &input, sizeof(input));
  };
  SetForegroundWindow(main_);
  move_to(control("Image1"));
  std::this_thread::sleep_for(100ms);
  move_to(port_box);
  const bool refreshed = eventually([&] { return combo_items(port_box).size() == before.size() + 2; });

  RegDeleteValueW(map, L"\\Device\\TarnwickPlugged");
  RegDeleteValueW(map, L"\\Device\\TarnwickLongName");
  RegCloseKey(map);
  ASSERT_TRUE(refreshed) << "the list was not refreshed: " << ::testing::PrintToString(combo_items(port_box));
  const std::vector<std::string> after = combo_items(port_box);
  EXPECT_NE(std::find(after.begin(), after.end(), "COM66"), after.end());
  // The count changed, so the first port is selected again.
  EXPECT_EQ(text("ComboBox_com"), after.front());
  // Far wider than the box: the list opens as wide as its longest entry.
  const auto dropped = static_cast<int>(send(port_box, CB_GETDROPPEDWIDTH));
  RECT box{};
  GetWindowRect(port_box, &box);
  EXPECT_GT(dropped, 3 * (box.right - box.left)) << "dropped width " << dropped;
}

// ---- what the program file carries ---------------------------------------------

class ProgramFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = own_folder() + L"tarnwick.exe";
    module_ = LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << win32::last_error_message();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  [[nodiscard]] std::string resource(const wchar_t* name, const wchar_t* type) const {
    const HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    const void* bytes = LockResource(LoadResource(module_, found));
    return {static_cast<const char*>(bytes), SizeofResource(module_, found)};
  }

  std::wstring path_;
  HMODULE module_ = nullptr;
};

TEST_F(ProgramFile, CarriesTheIconAndThePicture) {
  // The icon group: the 32 x 32 image at 4 bits per pixel, and 32-bit
  // images for the caption, the taskbar and Explorer at higher DPI (a
  // width of 0 means 256).
  const std::string group = resource(L"MAINICON", MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
  ASSERT_GE(group.size(), 6u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(group.data());
  const int count = bytes[4] | (bytes[5] << 8);
  ASSERT_EQ(group.size(), 6u + 14u * static_cast<unsigned>(count));
  std::set<std::pair<int, int>> images;  // width, bits per pixel
  for (int index = 0; index < count; ++index) {
    const unsigned char* entry = bytes + 6 + 14 * index;
    EXPECT_EQ(entry[0], entry[1]) << "square";
    images.emplace(entry[0] == 0 ? 256 : entry[0], entry[6] | (entry[7] << 8));
  }
  EXPECT_EQ(images, (std::set<std::pair<int, int>>{{32, 4}, {16, 32}, {24, 32}, {32, 32}, {48, 32}, {256, 32}}));

  const std::string picture = resource(L"PICTURE", MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  ASSERT_GE(picture.size(), 4u);
  EXPECT_EQ(picture.substr(0, 3), "\xFF\xD8\xFF") << "a JPEG";
}

TEST_F(ProgramFile, CarriesItsVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &ignored);
  ASSERT_GT(size, 0u) << win32::last_error_message();
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);

  WORD* translation = nullptr;
  ASSERT_TRUE(
      VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0419);
  EXPECT_EQ(translation[1], 1251);

  const std::pair<const wchar_t*, const char*> strings[] = {
      {L"FileDescription", "Tarnwick"},
      {L"FileVersion", "1.0.0.0"},
      {L"ProductName", "Tarnwick"},
      {L"ProductVersion", "1.0.0.0"},
  };
  for (const auto& [key, expected] : strings) {
    SCOPED_TRACE(narrow(key));
    wchar_t* value = nullptr;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\041904E3\\") + key;
    ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
    EXPECT_EQ(narrow(value), expected);
  }
}

TEST_F(ProgramFile, CarriesItsManifest) {
  // What the loader reads when the process starts; its effect on DPI is
  // checked on the running window.
  const std::string manifest = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
  ASSERT_FALSE(manifest.empty());
  for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "level=\"asInvoker\""}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace tarnwick
