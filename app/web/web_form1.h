#pragma once
// The main window drawn in a web page. It only shows TForm1: it builds one
// element for every control of the layout (through web_page.js), hands
// clicks, the pointer entering the port box, a file dropped on the window,
// the page's timer and input on the connected port to TForm1's handlers, and
// after each of them shows the control models again. Behaviour belongs in
// TForm1, not here.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main_form/handler_loop.h"
#include "main_form/tform1.h"

namespace tarnwick::web {

class WebForm1 : private HandlerLoop::Face {
 public:
  // Builds the window in the page and runs FormCreate.
  WebForm1();
  ~WebForm1() override;
  WebForm1(const WebForm1&) = delete;
  WebForm1& operator=(const WebForm1&) = delete;

  // What the page reports; `control` is the control's place in the layout.
  void click(int control);
  void pointer_entered(int control);
  void tick();
  void port_input();
  // A file dropped on the window, already in the page's file system.
  void drop(const std::string& path);

 private:
  // One control with what the page shows of it now: a model that did not
  // change costs no call into the page, which matters on a fast line, where
  // every reply runs a handler.
  struct ShownControl {
    const layout::Control& layout;
    TForm1::ControlModel model;
    int index;
    std::optional<std::string> text;
    std::optional<std::string> hint;
    std::optional<std::string> items;
    std::optional<bool> enabled;
    std::optional<std::array<std::int32_t, 3>> range_and_position;
  };
  static void show_model(ShownControl& shown, const TImage& model);
  static void show_model(ShownControl& shown, const TLabel& model);
  static void show_model(ShownControl& shown, const TButton& model);
  static void show_model(ShownControl& shown, const TComboBox& model);
  static void show_model(ShownControl& shown, const TProgressBar& model);

  void take_user_input() override;
  void show_models() override;
  void report_error(const std::string& message) override;
  void show_timer();
  void watch_port();
  bool run_open_dialog(TOpenDialog& dialog);

  TForm1 form_;
  HandlerLoop loop_;
  std::vector<ShownControl> shown_;
  TimerSetting timer_;
  std::intptr_t watched_handle_ = -1;
};

}  // namespace tarnwick::web
