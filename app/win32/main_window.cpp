#include "app/win32/main_window.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

#include "app/win32/dpi.h"
#include "app/win32/window_contract.h"
#include "common/unique_resource.h"
#include "common/win32_text.h"
#include "main_form/texts.h"

namespace tarnwick::win32 {
namespace {

constexpr DWORD window_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD window_ex_style = WS_EX_CONTROLPARENT;
constexpr UINT_PTR timer_id = 1;
// Runs while the window is moved or sized, or its menu is open, whose loops
// send WM_ENTERIDLE never or only once.
constexpr UINT_PTR modal_port_timer_id = 2;
// How long one wait in the port may keep the window's messages waiting.
constexpr std::chrono::milliseconds port_slice{10};
constexpr UINT_PTR port_box_subclass = 1;

template <typename... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

std::string window_text(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  const int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(std::max(length, 0)));
  return narrow(text);
}

// The bar paints itself at once on every new position, which under Wine costs
// about half a block's time on the line at 115,200 baud, and several round
// trips to the Wine server. A position that fills the bar to the same pixel
// as the one shown looks the same and is left out, and between the ends the
// bar moves at most every bar_interval: a position held back is shown by a
// later handler, the timer's ticks among them, so the bar is never more than
// about two ticks behind. The ends are always shown at once, so a run starts
// and finishes exact.
constexpr std::chrono::milliseconds bar_interval{40};

bool draws_differently(HWND bar, std::pair<std::int32_t, std::int32_t> range, std::int32_t shown, std::int32_t wanted,
                       std::chrono::steady_clock::time_point drawn) {
  const auto [low, high] = range;
  if (wanted <= low || wanted >= high || shown <= low || shown >= high) return true;
  if (std::chrono::steady_clock::now() - drawn < bar_interval) return false;
  RECT inside{};
  GetClientRect(bar, &inside);
  const auto filled = [&, low = low, high = high](std::int32_t position) {
    return (std::int64_t{position} - low) * (inside.right - inside.left) / (std::int64_t{high} - low);
  };
  return filled(shown) != filled(wanted);
}

bool same_font(const layout::Font& a, const layout::Font& b) {
  return a.name == b.name && a.height == b.height && a.bold == b.bold;
}

// The files of a drop belong to the window until it lets go of them.
struct DropTraits {
  using handle_type = HDROP;
  static HDROP invalid() { return nullptr; }
  static bool valid(HDROP files) { return files != nullptr; }
  static void close(HDROP files) { DragFinish(files); }
};
using UniqueDrop = UniqueResource<DropTraits>;

struct WindowClass {
  const wchar_t* name;
  DWORD style;
};

WindowClass class_of(const layout::Control& control) {
  switch (control.kind) {
    case layout::Kind::image: return {L"STATIC", SS_OWNERDRAW};
    case layout::Kind::label:
      // SS_NOTIFY: the pointer over a label reaches its tooltip.
      return {L"STATIC",
              static_cast<DWORD>(SS_NOPREFIX | SS_NOTIFY | (control.word_wrap ? SS_LEFT : SS_LEFTNOWORDWRAP))};
    case layout::Kind::button: return {L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP};
    case layout::Kind::combo_box: return {L"COMBOBOX", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP};
    case layout::Kind::progress_bar: return {PROGRESS_CLASSW, 0};
  }
  return {L"STATIC", 0};
}

}  // namespace

MainWindow::MainWindow(TForm1& form) : form_(form) {
  form_.OpenDialog1.run = [this](TOpenDialog& dialog) { return run_open_dialog(dialog); };
  // 否 is the default button: Enter, pressed out of habit, sends nothing.
  form_.QuestionBox1.run = [this](const std::string& question) {
    return MessageBoxW(window_, widen(question).c_str(), widen(layout::window.caption).c_str(),
                       MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION) == IDYES;
  };
}

MainWindow::~MainWindow() {
  form_.OpenDialog1.run = nullptr;
  form_.QuestionBox1.run = nullptr;
  // The controls go before the fonts they show.
  if (window_ != nullptr) DestroyWindow(window_);
}

void MainWindow::create(HINSTANCE instance, int show_command) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &MainWindow::window_proc;
  window_class.hInstance = instance;
  window_class.hIcon = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                     GetSystemMetrics(SM_CYICON), LR_SHARED));
  window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                       GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  window_class.lpszClassName = main_window_class;
  if (RegisterClassExW(&window_class) == 0) {
    throw std::runtime_error("cannot register the window class: " + last_error_message());
  }

  // Placed and sized for its monitor below, once the window knows its DPI.
  const HWND created =
      CreateWindowExW(window_ex_style, main_window_class, widen(layout::window.caption).c_str(), window_style, 0, 0,
                      layout::window.client_width, layout::window.client_height, nullptr, nullptr, instance, this);
  if (created == nullptr) throw std::runtime_error("cannot create the window: " + last_error_message());

  if (const std::string problem = picture_.load(instance, L"PICTURE"); !problem.empty()) {
    // The window works without its picture; say why it is missing to a
    // debugger rather than stop the user.
    OutputDebugStringW(widen(problem + "\n").c_str());
  }
  dpi_ = dpi_of(window_);
  show_icons();
  create_controls();
  apply_dpi(dpi_);

  // Centred in the primary monitor's work area, where the desktop starts.
  RECT frame{0, 0, scaled(layout::window.client_width, dpi_), scaled(layout::window.client_height, dpi_)};
  adjust_window_rect(frame, window_style, window_ex_style, dpi_);
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const ScreenRect placed = centred_in({work.left, work.top, work.right - work.left, work.bottom - work.top},
                                       frame.right - frame.left, frame.bottom - frame.top);
  SetWindowPos(window_, nullptr, placed.left, placed.top, placed.width, placed.height, SWP_NOZORDER | SWP_NOACTIVATE);

  run(&TForm1::FormCreate);
  ShowWindow(window_, show_command);
  UpdateWindow(window_);
}

bool MainWindow::preprocess(MSG& message) {
  if (window_ == nullptr) return false;
  if (enter_in_box(message)) return true;
  return IsDialogMessageW(window_, &message) != FALSE;
}

bool MainWindow::enter_in_box(const MSG& message) {
  if (message.message != WM_KEYDOWN || message.wParam != VK_RETURN) return false;
  for (const std::string_view name : {"ComboBox_com", "ComboBox_baud"}) {
    const HWND box = find(name)->window;
    if (message.hwnd != box && !IsChild(box, message.hwnd)) continue;
    // With its list open, Enter chooses the item, as in any drop-down.
    if (SendMessageW(box, CB_GETDROPPEDSTATE, 0, 0) != FALSE) return false;
    if (form_.Button_connect.Enabled) run(&TForm1::Button_connectClick);
    return true;
  }
  return false;
}

MainWindow::Control* MainWindow::find(std::string_view name) {
  for (Control& control : controls_) {
    if (control.layout->name == name) return &control;
  }
  return nullptr;
}

void MainWindow::create_controls() {
  const HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window_, GWLP_HINSTANCE));
  for (const TForm1::ControlBinding& binding : form_.controls()) {
    const WindowClass kind = class_of(binding.layout);
    const HWND control = CreateWindowExW(0, kind.name, L"", WS_CHILD | WS_VISIBLE | kind.style, 0, 0, 0, 0, window_,
                                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(control_id(binding.layout.name))),
                                         instance, nullptr);
    if (control == nullptr) {
      throw std::runtime_error("cannot create " + std::string(binding.layout.name) + ": " + last_error_message());
    }
    controls_.emplace_back(binding.layout, binding.model, control);
    if (binding.layout.kind == layout::Kind::combo_box) {
      SendMessageW(control, CB_SETMINVISIBLE, layout::combo_visible_rows, 0);
    }
  }
  watch_port_box(find("ComboBox_com")->window);

  // Every label and box shows its Hint as a tooltip; an empty hint shows
  // none. A drop-down box is mostly its edit field, which gets the pointer.
  tooltip_ =
      CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr, instance, nullptr);
  if (tooltip_ != nullptr) {
    // Lines of a port's tooltip (its name, maker, product, serial) break at "\n".
    SendMessageW(tooltip_, TTM_SETMAXTIPWIDTH, 0, scaled(400, dpi_));
    for (const Control& control : controls_) {
      if (control.layout->kind != layout::Kind::label && control.layout->kind != layout::Kind::combo_box) continue;
      for (const HWND part : tooltip_parts(control)) {
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof(tool);
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = window_;
        tool.uId = reinterpret_cast<UINT_PTR>(part);
        tool.lpszText = const_cast<wchar_t*>(L"");
        SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
      }
    }
  }

  // Tab order is the order of the windows among their siblings: chain the
  // controls that take part in it behind each other in the layout's order.
  HWND previous = nullptr;
  for (const layout::Control* entry : tab_order()) {
    const HWND window = find(entry->name)->window;
    if (previous != nullptr) SetWindowPos(window, previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    previous = window;
  }
}

void MainWindow::watch_port_box(HWND port_box) {
  SetWindowSubclass(port_box, &MainWindow::port_box_proc, port_box_subclass, reinterpret_cast<DWORD_PTR>(this));
  COMBOBOXINFO parts{};
  parts.cbSize = sizeof(parts);
  if (GetComboBoxInfo(port_box, &parts) && parts.hwndItem != nullptr && parts.hwndItem != port_box) {
    SetWindowSubclass(parts.hwndItem, &MainWindow::port_box_proc, port_box_subclass, reinterpret_cast<DWORD_PTR>(this));
  }
}

HFONT MainWindow::font_for(const layout::Font& look) {
  for (const Font& font : fonts_) {
    if (same_font(font.look, look)) return font.handle.get();
  }
  LOGFONTW description{};
  // Negative: the character height without internal leading, as the layout gives it.
  description.lfHeight = scaled(look.height, dpi_);
  description.lfWeight = look.bold ? FW_BOLD : FW_NORMAL;
  description.lfCharSet = DEFAULT_CHARSET;
  description.lfOutPrecision = OUT_DEFAULT_PRECIS;
  description.lfClipPrecision = CLIP_DEFAULT_PRECIS;
  description.lfQuality = DEFAULT_QUALITY;
  description.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
  const std::wstring face = widen(look.name);
  face.copy(description.lfFaceName, LF_FACESIZE - 1);
  HFONT font = CreateFontIndirectW(&description);
  // Deleting a stock object does no harm, so the fallback may be owned too.
  if (font == nullptr) font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  fonts_.push_back({look, decltype(Font::handle)(font)});
  return font;
}

void MainWindow::show_icons() {
  // The window's own icons, not only its class's: the caption, the taskbar
  // and Alt+Tab ask the window. Sized for its DPI, the icon group's nearest
  // image is taken instead of a blurred 32 x 32 one.
  const HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window_, GWLP_HINSTANCE));
  const std::pair<WPARAM, std::pair<int, int>> kinds[] = {{ICON_BIG, {SM_CXICON, SM_CYICON}},
                                                          {ICON_SMALL, {SM_CXSMICON, SM_CYSMICON}}};
  for (const auto& [kind, metrics] : kinds) {
    const auto icon =
        static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, system_metric(metrics.first, dpi_),
                                      system_metric(metrics.second, dpi_), LR_SHARED));
    if (icon != nullptr) SendMessageW(window_, WM_SETICON, kind, reinterpret_cast<LPARAM>(icon));
  }
}

void MainWindow::apply_dpi(UINT dpi) {
  dpi_ = dpi;
  // The controls let go of the old fonts before those are deleted.
  std::vector<Font> old_fonts = std::move(fonts_);
  fonts_.clear();
  for (Control& control : controls_) {
    SendMessageW(control.window, WM_SETFONT, reinterpret_cast<WPARAM>(font_for(control.layout->font)), TRUE);
  }
  old_fonts.clear();
  place_controls();
  // A label cut to its place is cut anew for the new font.
  for (Control& control : controls_) {
    if (auto* const* label = std::get_if<TLabel*>(&control.model); label != nullptr && control.caption) {
      control.text.reset();
      show_label(control, **label);
    }
  }
}

void MainWindow::place_controls() {
  for (Control& control : controls_) {
    const layout::Control& entry = *control.layout;
    int height = scaled(entry.height, dpi_);
    if (entry.kind == layout::Kind::combo_box) {
      // A drop-down box's window height is its closed field plus the list;
      // the field itself follows the font.
      const auto row = static_cast<int>(SendMessageW(control.window, CB_GETITEMHEIGHT, 0, 0));
      height += layout::combo_visible_rows * std::max(row, 1) + 2;
    }
    SetWindowPos(control.window, nullptr, scaled(entry.left, dpi_), scaled(entry.top, dpi_), scaled(entry.width, dpi_),
                 height, SWP_NOZORDER | SWP_NOACTIVATE);
    if (entry.kind == layout::Kind::label) fit_label(control);
  }
}

void MainWindow::fit_label(Control& control) {
  // Labels size themselves to their text; a wrapping one keeps its width
  // and takes the height its lines need.
  const layout::Control& entry = *control.layout;
  const int width = scaled(entry.width, dpi_);
  int new_width = width;
  int new_height = scaled(entry.height, dpi_);
  const std::wstring text = widen(window_text(control.window));
  if (!text.empty()) {
    const UniqueWindowDc dc({control.window, GetDC(control.window)});
    const HDC context = dc.get().context;
    const HGDIOBJ previous = SelectObject(context, font_for(entry.font));
    RECT bounds{0, 0, entry.word_wrap ? width : 0, 0};
    DrawTextW(context, text.c_str(), static_cast<int>(text.size()), &bounds,
              DT_CALCRECT | DT_NOPREFIX | (entry.word_wrap ? DT_WORDBREAK : DT_SINGLELINE));
    SelectObject(context, previous);
    if (!entry.word_wrap) new_width = bounds.right - bounds.left;
    new_height = bounds.bottom - bounds.top;
  }
  SetWindowPos(control.window, nullptr, 0, 0, new_width, new_height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(control.window, nullptr, TRUE);
}

void MainWindow::run(void (TForm1::*handler)()) { loop_.run(handler); }

bool MainWindow::serve_port() {
  if (window_ == nullptr || form_.input_handle() == -1) return false;
  if (form_.wait_for_input(port_slice)) run(&TForm1::port_input);
  return true;
}

void MainWindow::serve_port_while_idle() {
  while (HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0 && serve_port()) {
  }
}

std::vector<HWND> MainWindow::tooltip_parts(const Control& control) {
  std::vector<HWND> parts{control.window};
  if (control.layout->kind == layout::Kind::combo_box) {
    if (const HWND field = FindWindowExW(control.window, nullptr, L"Edit", nullptr); field != nullptr) {
      parts.push_back(field);
    }
  }
  return parts;
}

void MainWindow::show_hint(Control& control, const std::string& hint) {
  if (tooltip_ == nullptr || control.hint == hint) return;
  const std::wstring text = widen(hint);
  for (const HWND part : tooltip_parts(control)) {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = window_;
    tool.uId = reinterpret_cast<UINT_PTR>(part);
    tool.lpszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  control.hint = hint;
}

void MainWindow::fit_drop_down(Control& control) {
  // The open list is as wide as its longest entry, never narrower than the box.
  const UniqueWindowDc dc({control.window, GetDC(control.window)});
  const HDC context = dc.get().context;
  const HGDIOBJ previous = SelectObject(context, font_for(control.layout->font));
  int widest = 0;
  const auto count = static_cast<int>(SendMessageW(control.window, CB_GETCOUNT, 0, 0));
  for (int index = 0; index < count; ++index) {
    const auto length = static_cast<int>(SendMessageW(control.window, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0));
    if (length <= 0) continue;
    std::wstring item(static_cast<std::size_t>(length) + 1, L'\0');
    SendMessageW(control.window, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item.data()));
    SIZE extent{};
    GetTextExtentPoint32W(context, item.c_str(), length, &extent);
    widest = std::max(widest, static_cast<int>(extent.cx));
  }
  SelectObject(context, previous);
  const int margins = system_metric(SM_CXVSCROLL, dpi_) + 2 * system_metric(SM_CXEDGE, dpi_) + scaled(6, dpi_);
  SendMessageW(control.window, CB_SETDROPPEDWIDTH,
               static_cast<WPARAM>(std::max(widest + margins, scaled(control.layout->width, dpi_))), 0);
}

void MainWindow::take_user_input() {
  for (Control& control : controls_) {
    auto* const* box = std::get_if<TComboBox*>(&control.model);
    // A disabled box takes no typing or choosing, so it still shows what it
    // showed when last read or set. Not asking it again matters while the
    // port runs (the boxes are disabled then): under Wine the two queries
    // on every reply cost a good part of a block's time on the line.
    if (box == nullptr || control.enabled == false) continue;
    control.text = window_text(control.window);
    (*box)->Text = *control.text;
  }
}

void MainWindow::show_models() {
  for (Control& control : controls_) {
    const HWND window = control.window;
    auto show_enabled = [&](bool enabled) {
      if (control.enabled == enabled) return;
      EnableWindow(window, enabled ? TRUE : FALSE);
      control.enabled = enabled;
    };
    auto show_text = [&](const std::string& text) {
      if (control.text == text) return false;
      SetWindowTextW(window, widen(text).c_str());
      control.text = text;
      return true;
    };
    std::visit(Overloaded{
                   [](TImage*) {},
                   [&](TLabel* label) {
                     show_label(control, *label);
                     show_hint(control, label->Hint);
                   },
                   [&](TButton* button) {
                     show_text(button->Caption);
                     show_enabled(button->Enabled);
                   },
                   [&](TComboBox* box) {
                     show_hint(control, box->Hint);
                     bool refilled = false;
                     if (control.items != box->Items) {
                       SendMessageW(window, CB_RESETCONTENT, 0, 0);
                       for (const std::string& item : box->Items) {
                         SendMessageW(window, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(item).c_str()));
                       }
                       control.items = box->Items;
                       refilled = true;
                       fit_drop_down(control);
                     }
                     // Emptying the list empties the field as well; the model
                     // says what the field shows. control.text is what it
                     // shows: take_user_input has just read it, or it is
                     // disabled and nothing changed it since it was set.
                     if (refilled || control.text != box->Text) {
                       const int index = box->ItemIndex();
                       SendMessageW(window, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
                       if (index < 0) SetWindowTextW(window, widen(box->Text).c_str());
                       control.text = window_text(window);
                     }
                     show_enabled(box->Enabled);
                   },
                   [&](TProgressBar* bar) {
                     const std::pair range{bar->Min, bar->Max};
                     if (control.range != range) {
                       SendMessageW(window, PBM_SETRANGE32, static_cast<WPARAM>(bar->Min), bar->Max);
                       control.range = range;
                       control.position.reset();
                     }
                     if (control.position != bar->Position &&
                         (!control.position ||
                          draws_differently(window, range, *control.position, bar->Position, control.drawn))) {
                       SendMessageW(window, PBM_SETPOS, static_cast<WPARAM>(bar->Position), 0);
                       control.position = bar->Position;
                       control.drawn = std::chrono::steady_clock::now();
                     }
                   },
               },
               control.model);
  }
  show_timer();
  show_drop_target();
}

void MainWindow::show_label(Control& control, const TLabel& label) {
  control.caption = label.Caption;
  std::string shown = label.Caption;
  const layout::Control& entry = *control.layout;
  if (!entry.word_wrap && !label.Hint.empty()) {
    const int room = scaled(entry.width, dpi_);
    const UniqueWindowDc dc({control.window, GetDC(control.window)});
    const HDC context = dc.get().context;
    const HGDIOBJ previous = SelectObject(context, font_for(entry.font));
    shown = elide_middle(label.Caption, [&](const std::string& text) {
      const std::wstring wide = widen(text);
      SIZE extent{};
      GetTextExtentPoint32W(context, wide.c_str(), static_cast<int>(wide.size()), &extent);
      return extent.cx <= room;
    });
    SelectObject(context, previous);
  }
  if (control.text == shown) return;
  SetWindowTextW(control.window, widen(shown).c_str());
  control.text = shown;
  fit_label(control);
}

void MainWindow::show_drop_target() {
  const bool accepts = form_.Button_open.Enabled;
  if (accepts_files_ == accepts) return;
  // While Open is disabled the pointer shows that a drop would do nothing.
  DragAcceptFiles(window_, accepts ? TRUE : FALSE);
  accepts_files_ = accepts;
}

void MainWindow::dropped(HDROP files) {
  const UniqueDrop drop(files);
  // One image at a time: several files are not one image.
  if (DragQueryFileW(drop.get(), 0xFFFFFFFF, nullptr, 0) != 1) return;
  const UINT length = DragQueryFileW(drop.get(), 0, nullptr, 0);
  std::wstring path(static_cast<std::size_t>(length) + 1, L'\0');
  path.resize(DragQueryFileW(drop.get(), 0, path.data(), length + 1));
  if (path.empty()) return;
  const std::string utf8 = narrow(path);
  loop_.run([&utf8](TForm1& form) { form.open_dropped_file(utf8); });
}

void MainWindow::show_timer() {
  const TimerSetting wanted = timer_setting(form_.Timer1);
  if (wanted == timer_) return;
  if (wanted.running) {
    // SetTimer on a running timer's id replaces it: a new Interval takes effect at once.
    if (SetTimer(window_, timer_id, wanted.interval, nullptr) == 0) {
      const std::string problem = last_error_message();
      KillTimer(window_, timer_id);
      timer_ = {};
      report_error(std::string(texts::operation_failed) + "：cannot start the timer: " + problem);
      return;
    }
  } else {
    KillTimer(window_, timer_id);
  }
  timer_ = wanted;
}

void MainWindow::report_error(const std::string& message) {
  MessageBoxW(window_, widen(message).c_str(), widen(layout::window.caption).c_str(), MB_OK | MB_ICONERROR);
}

bool MainWindow::run_open_dialog(TOpenDialog& dialog) {
  std::wstring filter;
  for (const TOpenDialog::Entry& entry : dialog.entries()) {
    filter += widen(entry.label);
    filter.push_back(L'\0');
    filter += widen(entry.pattern);
    filter.push_back(L'\0');
  }
  filter.push_back(L'\0');
  // Room for the longest path the system accepts.
  std::wstring file(32768, L'\0');
  widen(dialog.FileName).copy(file.data(), file.size() - 1);

  OPENFILENAMEW request{};
  request.lStructSize = sizeof(request);
  request.hwndOwner = window_;
  request.lpstrFilter = filter.c_str();
  request.nFilterIndex = static_cast<DWORD>(std::max(dialog.ShownFilterIndex(), 1));
  request.lpstrFile = file.data();
  request.nMaxFile = static_cast<DWORD>(file.size());
  // Where the last image was: a user who builds and flashes again finds it there.
  const std::wstring folder = widen(dialog.InitialDir());
  if (!folder.empty()) request.lpstrInitialDir = folder.c_str();
  request.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING;
  if (!GetOpenFileNameW(&request)) {
    // Cancel is no error; anything else is the dialog's own code, which has
    // no system text.
    if (const DWORD error = CommDlgExtendedError(); error != 0) {
      throw std::runtime_error("the file dialog failed with code " + std::to_string(error));
    }
    return false;
  }
  dialog.FileName = narrow(file.c_str());
  dialog.FilterIndex = static_cast<int>(request.nFilterIndex);
  return true;
}

void MainWindow::pointer_moved(HWND part) {
  if (std::find(tracked_parts_.begin(), tracked_parts_.end(), part) == tracked_parts_.end()) {
    TRACKMOUSEEVENT tracking{};
    tracking.cbSize = sizeof(tracking);
    tracking.dwFlags = TME_LEAVE;
    tracking.hwndTrack = part;
    if (TrackMouseEvent(&tracking)) tracked_parts_.push_back(part);
  }
  if (pointer_inside_) return;
  pointer_inside_ = true;
  run(&TForm1::ComboBox_comMouseEnter);
}

void MainWindow::pointer_left(HWND part) {
  std::erase(tracked_parts_, part);
  // Moving between the box's frame and its edit field, or onto its open
  // list, is not leaving the box.
  const HWND port_box = find("ComboBox_com")->window;
  POINT pointer{};
  GetCursorPos(&pointer);
  const HWND under = WindowFromPoint(pointer);
  COMBOBOXINFO parts{};
  parts.cbSize = sizeof(parts);
  GetComboBoxInfo(port_box, &parts);
  if (under == port_box || (under != nullptr && under == parts.hwndItem) ||
      (under != nullptr && under == parts.hwndList)) {
    return;
  }
  pointer_inside_ = false;
}

LRESULT CALLBACK MainWindow::port_box_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                           DWORD_PTR self) {
  auto* const owner = reinterpret_cast<MainWindow*>(self);
  switch (message) {
    case WM_MOUSEMOVE: owner->pointer_moved(window); break;
    case WM_MOUSELEAVE: owner->pointer_left(window); break;
    case WM_NCDESTROY:
      std::erase(owner->tracked_parts_, window);
      RemoveWindowSubclass(window, &MainWindow::port_box_proc, id);
      break;
    default: break;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

LRESULT CALLBACK MainWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* const self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* const self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  // Nothing may unwind through the system's frames.
  try {
    return self->handle_message(window, message, wparam, lparam);
  } catch (const std::exception& error) {
    self->report_error(failure_text(error));
    return 0;
  }
}

LRESULT MainWindow::handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wparam) == BN_CLICKED) {
        for (const ClickBinding& click : click_bindings) {
          if (LOWORD(wparam) == control_id(click.control)) {
            run(click.handler);
            return 0;
          }
        }
      }
      break;
    case WM_DROPFILES: dropped(reinterpret_cast<HDROP>(wparam)); return 0;
    case WM_TIMER:
      if (wparam == timer_id) {
        if (timer_.running) run(&TForm1::Timer1Timer);
        return 0;
      }
      if (wparam == modal_port_timer_id) {
        serve_port_while_idle();
        return 0;
      }
      break;
    case WM_ENTERIDLE: serve_port_while_idle(); return 0;
    case WM_ENTERSIZEMOVE:
    case WM_ENTERMENULOOP: SetTimer(window_, modal_port_timer_id, USER_TIMER_MINIMUM, nullptr); break;
    case WM_EXITSIZEMOVE:
    case WM_EXITMENULOOP: KillTimer(window_, modal_port_timer_id); break;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      if (static_cast<int>(wparam) != control_id("Image1")) break;
      FillRect(item->hDC, &item->rcItem, GetSysColorBrush(COLOR_BTNFACE));
      picture_.draw(item->hDC, item->rcItem);
      return TRUE;
    }
    case WM_ACTIVATE:
      // Keyboard focus comes back to the control that had it.
      if (LOWORD(wparam) == WA_INACTIVE) {
        const HWND focused = GetFocus();
        if (focused != nullptr && IsChild(window_, focused)) focus_ = focused;
      } else {
        HWND target = focus_ != nullptr && IsWindow(focus_) ? focus_ : GetNextDlgTabItem(window_, nullptr, FALSE);
        if (target != nullptr) SetFocus(target);
      }
      return 0;
    case WM_DPICHANGED: {
      apply_dpi(HIWORD(wparam));
      show_icons();
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      KillTimer(window_, timer_id);
      KillTimer(window_, modal_port_timer_id);
      timer_ = {};
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      window_ = nullptr;
      break;
    default: break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace tarnwick::win32
