// The window as it opens and the refresh of the port and rate lists.
#include <gtest/gtest.h>

#include <functional>

#include "main_form/texts.h"
#include "tests/support/form_harness.h"

namespace tarnwick::testing {
namespace {

// Checks the window's state right after it opens, how its port and rate lists follow the ports the
// system reports, and how its controls are laid out. The harness supplies the port list; a test
// replaces it and then lets the pointer enter the port box, which triggers the refresh. The
// refresh reacts to the number of ports and not to their names, and the cases table pins what that
// means for the shown port, the rate and the port object. Connections and replies play a part only
// where a refresh must not disturb them.
const TStrings ten_rates{"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};

TEST(FormCreate, OpensDisconnectedWithTheFirstPortAndUsualRate) {
  // COM10 stands before COM3, and the window must keep the order it is given instead of sorting by
  // number.
  FormHarness window(TStrings{"COM1", "COM10", "COM3"});
  TForm1& form = window.form;
  EXPECT_EQ(form.ComboBox_com.Items, (TStrings{"COM1", "COM10", "COM3"}));
  EXPECT_EQ(form.ComboBox_com.Text, "COM1");
  EXPECT_EQ(form.ComboBox_baud.Items, ten_rates);
  EXPECT_EQ(form.ComboBox_baud.Text, "19200");
  // Counted from 0: 300 is item 0, 9600 item 5 and 19200 item 6.
  EXPECT_EQ(form.ComboBox_baud.ItemIndex(), 6);
  // The port object is made while the window opens, but it stays closed until Connect.
  EXPECT_EQ(window.ports_made, 1);
  EXPECT_FALSE(window.line->open);

  EXPECT_EQ(form.Label_info.Caption, texts::disconnected);
  EXPECT_EQ(form.Label_code.Caption, "");
  EXPECT_EQ(form.Button_connect.Caption, texts::connect);
  EXPECT_TRUE(form.Button_connect.Enabled);
  EXPECT_FALSE(form.Button_open.Enabled);
  EXPECT_FALSE(form.Button_prog.Enabled);
  EXPECT_FALSE(form.Timer1.Enabled);
  EXPECT_EQ(form.Timer1.Interval, 50u);
  EXPECT_EQ(form.ProgressBar1.Max, 100);
  EXPECT_EQ(form.ProgressBar1.Position, 0);
  // ASSERT, because the lines below index entries 0 to 2 and must not run on a shorter list.
  ASSERT_EQ(form.OpenDialog1.entries().size(), 3u);
  EXPECT_EQ(form.OpenDialog1.entries()[0].pattern, "*.bin");
  EXPECT_EQ(form.OpenDialog1.entries()[1].pattern, "*.*");
  EXPECT_EQ(form.OpenDialog1.entries()[2].label, "Intel HEX (*.hex)");
  EXPECT_EQ(form.OpenDialog1.entries()[2].pattern, "*.hex");
  EXPECT_EQ(form.OpenDialog1.FilterIndex, 1);
  EXPECT_EQ(form.Label1.Caption.rfind(
                "该程序旨在通过COM端口对PIC18单片机进行编程。 注意。 在微控制器中需要引导加载程序。", 0),
            0u);
  EXPECT_EQ(form.Label1.Caption.back(), ' ');
}

struct RefreshCase {
  const char* name;
  // nullopt means that the list could not be read, which is different from an empty list: later
  // on, the first changes nothing while the second empties the box.
  std::optional<TStrings> at_start;
  std::function<void(FormHarness&)> then;  // what happens after the window opened
  TStrings port_items;
  std::string port_text;
  std::string rate_text;
  std::size_t rate_items;
  // Port objects made by the end of the case. It stays 0 while no port has been seen and must not
  // exceed 1, since a refresh reuses the object.
  int ports_made;
};

// Changes what the system reports, then refreshes the way a user would, by moving the pointer onto
// the port box.
void enter_with(FormHarness& window, std::optional<TStrings> ports) {
  window.ports = std::move(ports);
  window.form.ComboBox_comMouseEnter();
}

TEST(Refresh, FollowsThePortListWithoutLosingTheUsersChoices) {
  const std::vector<RefreshCase> cases = {
      {"no ports at start", TStrings{}, [](FormHarness&) {}, {}, "", "", 0, 0},
      {"list unreadable at start", std::nullopt, [](FormHarness&) {}, {}, "", "", 0, 0},
      {"three ports",
       TStrings{"COM1", "COM10", "COM3"},
       [](FormHarness&) {},
       {"COM1", "COM10", "COM3"},
       "COM1",
       "19200",
       10,
       1},
      {"count unchanged keeps the shown port and the typed rate",
       TStrings{"COM1", "COM3"},
       [](FormHarness& w) {
         w.form.ComboBox_com.Text = "COM3";
         w.form.ComboBox_baud.Text = "115200";
         enter_with(w, TStrings{"COM1", "COM3"});
       },
       {"COM1", "COM3"},
       "COM3",
       "115200",
       10,
       1},
      {"one unplugged and another plugged in: old name stays",
       TStrings{"COM1", "COM3"},
       [](FormHarness& w) {
         w.form.ComboBox_com.Text = "COM3";
         // Still two ports, so the list is updated but the shown name stays, although COM3 is no
         // longer in it.
         enter_with(w, TStrings{"COM1", "COM4"});
       },
       {"COM1", "COM4"},
       "COM3",
       "19200",
       10,
       1},
      {"count changed selects the first port",
       TStrings{"COM3", "COM5"},
       [](FormHarness& w) {
         w.form.ComboBox_com.Text = "COM5";
         // Two ports become three, and COM2 is selected even though the chosen COM5 is still
         // present.
         enter_with(w, TStrings{"COM2", "COM3", "COM5"});
       },
       {"COM2", "COM3", "COM5"},
       "COM2",
       "19200",
       10,
       1},
      {"every port gone: list empties, the rest stays",
       TStrings{"COM1", "COM3"},
       [](FormHarness& w) { enter_with(w, TStrings{}); },
       {},
       "COM1",
       "19200",
       10,
       1},
      {"list unreadable later changes nothing",
       TStrings{"COM1", "COM3"},
       [](FormHarness& w) { enter_with(w, std::nullopt); },
       {"COM1", "COM3"},
       "COM1",
       "19200",
       10,
       1},
      {"ports appear later",
       TStrings{},
       [](FormHarness& w) { enter_with(w, TStrings{"/dev/ttyUSB0"}); },
       {"/dev/ttyUSB0"},
       "/dev/ttyUSB0",
       "19200",
       10,
       1},
      {"emptied rate box gets the usual rate again",
       TStrings{"COM1"},
       [](FormHarness& w) {
         // The number of ports does not change here, so an empty rate box is refilled
         // independently of the count.
         w.form.ComboBox_baud.Text.clear();
         enter_with(w, TStrings{"COM1"});
       },
       {"COM1"},
       "COM1",
       "19200",
       10,
       1},
      {"refresh while connected keeps the open port object",
       TStrings{"COM1"},
       [](FormHarness& w) {
         w.connect("COM1", "9600");
         // COM1 is first in the new list too, so the telling results are the kept rate of 9600 and
         // the single port object.
         enter_with(w, TStrings{"COM1", "COM2"});
       },
       {"COM1", "COM2"},
       "COM1",
       "9600",
       10,
       1},
  };
  for (const auto& c : cases) {
    FormHarness window(c.at_start);
    c.then(window);
    const TForm1& form = window.form;
    EXPECT_EQ(form.ComboBox_com.Items, c.port_items) << c.name;
    EXPECT_EQ(form.ComboBox_com.Text, c.port_text) << c.name;
    EXPECT_EQ(form.ComboBox_baud.Text, c.rate_text) << c.name;
    EXPECT_EQ(form.ComboBox_baud.Items.size(), c.rate_items) << c.name;
    EXPECT_EQ(window.ports_made, c.ports_made) << c.name;
  }
}

TEST(Refresh, WhileConnectedTheConnectionGoesOn) {
  FormHarness window(TStrings{"COM1"});
  window.connect();
  // Both the names and the count change and the connected COM1 vanishes from the list, yet the
  // open line must not be touched.
  enter_with(window, TStrings{"COM2", "COM3"});
  EXPECT_EQ(window.ports_made, 1);
  EXPECT_TRUE(window.line->open);
  EXPECT_EQ(window.line->closes, 0);
  EXPECT_EQ(window.form.Button_connect.Caption, texts::disconnect);
}

TEST(Layout, EveryControlIsBoundOnceWithItsOwnModel) {
  FormHarness window;
  auto bindings = window.form.controls();
  // The loop indexes layout::controls by the size of bindings, so the sizes have to agree first.
  // The names are then compared position by position, which fixes the order as well.
  ASSERT_EQ(bindings.size(), layout::controls.size());
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    EXPECT_EQ(bindings[i].layout.name, layout::controls[i].name);
  }
  // No two controls overlap.
  for (const auto& a : layout::controls) {
    for (const auto& b : layout::controls) {
      if (&a == &b) continue;
      // Two rectangles are apart if one ends before the other begins, across or down. Touching
      // edges are allowed: left 10 with width 20 ends at 30, and a neighbour may start at 30.
      const bool apart = a.left + a.width <= b.left || b.left + b.width <= a.left || a.top + a.height <= b.top ||
                         b.top + b.height <= a.top;
      EXPECT_TRUE(apart) << a.name << " overlaps " << b.name;
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
