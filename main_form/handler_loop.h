#pragma once
// What every face does around the window's handlers, written once: which
// control starts which handler, the tab order, how the face's timer follows
// Timer1, where the window opens, and the loop that runs one handler between
// taking the user's input and showing the models again. A face keeps only
// drawing and event plumbing.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "main_form/form_layout.h"
#include "main_form/tform1.h"

namespace tarnwick {

struct ClickBinding {
  std::string_view control;
  void (TForm1::*handler)();
};

// The buttons and the handler each click runs.
inline constexpr std::array<ClickBinding, 3> click_bindings{{
    {"Button_connect", &TForm1::Button_connectClick},
    {"Button_open", &TForm1::Button_openClick},
    {"Button_prog", &TForm1::Button_progClick},
}};

// The controls that take the focus, in the order Tab visits them.
std::vector<const layout::Control*> tab_order();

// How a face's own timer must run to match Timer1: a timer with no interval
// never fires, as on Windows. A face restarts its timer whenever this
// differs from what it runs, so an Interval change takes effect at once.
struct TimerSetting {
  bool running = false;
  std::uint32_t interval = 0;
  friend bool operator==(const TimerSetting&, const TimerSetting&) = default;
};
TimerSetting timer_setting(const TTimer& model);

struct ScreenRect {
  int left, top, width, height;
};
// Where a window of `width` × `height` opens: centred in the work area of the
// primary screen (given by the face), never above or left of it.
ScreenRect centred_in(const ScreenRect& work_area, int width, int height);

// What the message box says about a failed handler: in the window's
// language, with the program's and the system's own words after it (which
// file, and why the system refused it).
std::string failure_text(const std::exception& failure);

// The handler loop. A face hands every event to run(); the loop takes the
// user's edits into the models, runs the handler, shows the models again and
// reports a failure. Ticks and port input go on while an error box is up (the
// window stays usable); a failure while a box is already up is not stacked
// on it as a second box.
class HandlerLoop {
 public:
  struct Face {
    virtual ~Face() = default;
    virtual void take_user_input() = 0;
    // Every control, the timer (see timer_setting) and the port watch.
    virtual void show_models() = 0;
    // May block (a modal box) but must not throw. `message` is the whole
    // text for the box (see failure_text).
    virtual void report_error(const std::string& message) = 0;
  };

  HandlerLoop(TForm1& form, Face& face) : form_(form), face_(face) {}

  void run(void (TForm1::*handler)());
  // The same for a handler that takes more than the form, such as the path
  // of a file dropped on the window.
  void run(const std::function<void(TForm1&)>& handler);

 private:
  TForm1& form_;
  Face& face_;
  bool reporting_ = false;
};

}  // namespace tarnwick
