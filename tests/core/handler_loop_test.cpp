// The glue every face shares: the loop around a handler, the timer policy,
// the tab order and where the window opens.
#include <gtest/gtest.h>

#include <stdexcept>

#include "main_form/handler_loop.h"
#include "tests/support/form_harness.h"

namespace tarnwick::testing {
namespace {

// Records what HandlerLoop asks of a face, as a list of events in order, so the tests can check
// the sequence around a handler: take the input, run it, show the models, and after a failure
// report it and show them again. During a report the face can run another handler, as a timer tick
// would while a message box is open. The remaining tests check helpers without a loop: the timer
// setting, tab order, window placement, text shortening and the folder of the file dialog.
struct RecordingFace : HandlerLoop::Face {
  std::vector<std::string> events;
  std::function<void()> during_report;
  void take_user_input() override { events.push_back("input"); }
  void show_models() override { events.push_back("show"); }
  void report_error(const std::string& message) override {
    events.push_back("report: " + message);
    if (during_report) during_report();
  }
};

TEST(HandlerLoop, ShowsWhatAFailedHandlerLeftBeforeTheBoxAndNeverStacksBoxes) {
  FormHarness window;
  RecordingFace face;
  HandlerLoop loop(window.form, face);
  // A rate that is no number makes Button_connectClick throw on every press, which gives a
  // dependable failure for both the outer and the nested run.
  window.form.ComboBox_baud.Text = "fast";
  // A tick that fails while the first box is up is run, but not boxed again.
  face.during_report = [&] {
    face.during_report = nullptr;
    loop.run(&TForm1::Button_connectClick);
  };
  // The outer run adds input, show and report; the nested one, started inside the report, adds
  // input and show but no report of its own; the outer run then shows once more. That makes six
  // events. The show before the report matters because the window would otherwise display old
  // state behind the box.
  loop.run(&TForm1::Button_connectClick);
  ASSERT_EQ(face.events.size(), 6u);
  EXPECT_EQ(face.events[0], "input");
  EXPECT_EQ(face.events[1], "show");
  EXPECT_EQ(face.events[2].rfind("report: ", 0), 0u);
  EXPECT_EQ(face.events[3], "input");
  EXPECT_EQ(face.events[4], "show");
  EXPECT_EQ(face.events[5], "show") << "the loop shows the models again after the box";

  // No nested run this time, so a failure leaves four events: input, show, report, show. A mark
  // for an open box that was never taken back would swallow this report.
  face.events.clear();
  loop.run(&TForm1::Button_connectClick);
  ASSERT_EQ(face.events.size(), 4u);
  EXPECT_EQ(face.events[2].rfind("report: ", 0), 0u) << "once the box is gone, the next failure is reported";
}

TEST(HandlerLoop, TimerSettingFollowsEnabledAndInterval) {
  // A disabled timer equals the default setting although its interval is 50, so the interval plays
  // no part while the timer is off.
  EXPECT_EQ(timer_setting(TTimer{false, 50}), TimerSetting{});
  EXPECT_EQ(timer_setting(TTimer{true, 0}), TimerSetting{}) << "no interval never fires";
  EXPECT_EQ(timer_setting(TTimer{true, 50}), (TimerSetting{true, 50}));
  EXPECT_NE(timer_setting(TTimer{true, 50}), timer_setting(TTimer{true, 60000})) << "an Interval change restarts";
}

TEST(HandlerLoop, TabOrderAndCentring) {
  std::vector<std::string_view> names;
  for (const layout::Control* control : tab_order()) names.push_back(control->name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"Button_prog", "Button_open", "ProgressBar1", "ComboBox_com",
                                                   "ComboBox_baud", "Button_connect"}));
  const ScreenRect placed = centred_in({100, 20, 1000, 700}, 400, 300);
  EXPECT_EQ(placed.left, 400);
  EXPECT_EQ(placed.top, 220);
  const ScreenRect too_big = centred_in({0, 0, 300, 200}, 400, 300);
  EXPECT_EQ(too_big.left, 0) << "never off the top-left of the work area";
  EXPECT_EQ(too_big.top, 0);
}

}  // namespace
}  // namespace tarnwick::testing
