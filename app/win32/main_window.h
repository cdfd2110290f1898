#pragma once
// The main window drawn with plain Win32 controls. It only shows TForm1: it
// builds one control for every entry of the layout table, hands clicks, the
// pointer entering the port box, Enter in the port and rate boxes, a file
// dropped on the window and timer ticks to TForm1's handlers, and after each
// of them shows the control models again. Behaviour belongs in TForm1, not
// here.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/win32/picture.h"
#include "common/unique_handle.h"
#include "main_form/handler_loop.h"
#include "main_form/tform1.h"

namespace tarnwick::win32 {

class MainWindow : private HandlerLoop::Face {
 public:
  explicit MainWindow(TForm1& form);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window and its controls, runs FormCreate and shows the
  // window. Throws std::runtime_error with the system's message when the
  // window cannot be made.
  void create(HINSTANCE instance, int show_command);
  [[nodiscard]] HWND handle() const { return window_; }
  // Tab and arrow keys between the controls, and Enter in the port or rate
  // box; true when `message` was used.
  bool preprocess(MSG& message);
  // While connected, waits a short slice for the port's input and hands it
  // to the form; false at once when no port runs, so that the message loop
  // waits for messages instead. The wait is the port's own one-byte read,
  // which ends on the first byte.
  bool serve_port();

 private:
  // One control with what it shows now, so that a model that did not change
  // costs no repaint and never moves the caret of a box the user types in.
  struct Control {
    Control(const layout::Control& entry, TForm1::ControlModel shown, HWND handle)
        : layout(&entry), model(shown), window(handle) {}
    const layout::Control* layout;
    TForm1::ControlModel model;
    HWND window;
    std::optional<std::string> text;
    // A label's caption as the model has it; `text` is what fits its place.
    std::optional<std::string> caption;
    std::optional<std::string> hint;
    std::optional<bool> enabled;
    std::optional<TStrings> items;
    std::optional<std::pair<std::int32_t, std::int32_t>> range;
    std::optional<std::int32_t> position;
    std::chrono::steady_clock::time_point drawn;  // when the bar last moved
  };
  struct Font {
    layout::Font look;
    UniqueGdiObject<HFONT> handle;
  };

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK port_box_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                        DWORD_PTR self);
  LRESULT handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  void create_controls();
  void watch_port_box(HWND port_box);
  void apply_dpi(UINT dpi);
  void show_icons();
  void place_controls();
  void fit_label(Control& control);
  // Shows a label's caption, cut in its middle to its place when it has a
  // hint that keeps it whole (see TLabel); again after a change of DPI.
  void show_label(Control& control, const TLabel& label);
  // A file dropped on the window, taken as Open takes the dialog's answer.
  void dropped(HDROP files);
  // Enter in the port or rate box presses Connect while it is enabled.
  bool enter_in_box(const MSG& message);
  HFONT font_for(const layout::Font& look);

  // Runs one handler through the shared handler loop.
  void run(void (TForm1::*handler)());
  // In a modal loop of the system's (a message box, the file dialog, a menu,
  // moving the window) the message loop does not run: serves the port from
  // there until a message waits.
  void serve_port_while_idle();
  void take_user_input() override;
  void show_models() override;
  void report_error(const std::string& message) override;
  // The window takes dropped files while Open is enabled.
  void show_drop_target();
  void show_timer();
  void show_hint(Control& control, const std::string& hint);
  // The windows that show a control's tooltip: the control, and a box's edit field.
  static std::vector<HWND> tooltip_parts(const Control& control);
  void fit_drop_down(Control& control);
  bool run_open_dialog(TOpenDialog& dialog);

  void pointer_moved(HWND part);
  void pointer_left(HWND part);
  Control* find(std::string_view name);

  TForm1& form_;
  HandlerLoop loop_{form_, *this};
  HWND window_ = nullptr;
  UINT dpi_ = 96;
  std::vector<Control> controls_;
  std::vector<Font> fonts_;
  Picture picture_;
  HWND focus_ = nullptr;
  HWND tooltip_ = nullptr;
  // What the window's own timer does now.
  TimerSetting timer_;
  std::optional<bool> accepts_files_;
  // The pointer is over the port box or its edit field; the parts each
  // track their own leaving.
  bool pointer_inside_ = false;
  std::vector<HWND> tracked_parts_;
};

}  // namespace tarnwick::win32
