// The glue every face shares: the loop around a handler, the timer policy,
// the tab order and where the window opens.
#include <gtest/gtest.h>

#include <stdexcept>

#include "image_file/firmware_image.h"
#include "image_file/image_file.h"
#include "main_form/handler_loop.h"
#include "main_form/texts.h"
#include "tests/support/form_harness.h"
#include "tests/support/hex_records.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

// Checks the loop that surrounds the form's handlers, along with small rules for timers, layout
// and the file dialog. RecordingFace takes the place of a visible window: the loop calls it to
// take input, show the models and report an error, and it appends each call to one list, so a test
// can check order and wording by index. A run that fails leaves input, show, report, show, which
// is why the message is looked for at index 2. The Controls tests need neither loop nor face: they
// pass plain values in and compare what comes back.
struct RecordingFace : HandlerLoop::Face {
  std::vector<std::string> events;
  // Runs inside report_error, while the box counts as open. Left empty, the box closes at once.
  std::function<void()> during_report;
  void take_user_input() override { events.push_back("input"); }
  void show_models() override { events.push_back("show"); }
  void report_error(const std::string& message) override {
    // Recorded before the hook runs, so whatever a nested run adds comes after its report in the
    // list.
    events.push_back("report: " + message);
    if (during_report) during_report();
  }
};

TEST(HandlerLoop, ShowsWhatAFailedHandlerLeftBeforeTheBoxAndNeverStacksBoxes) {
  FormHarness window;
  RecordingFace face;
  HandlerLoop loop(window.form, face);
  // Not a number, so the connect handler throws on each run below.
  window.form.ComboBox_baud.Text = "fast";
  // A tick that fails while the first box is up is run, but not boxed again.
  face.during_report = [&] {
    face.during_report = nullptr;
    loop.run(&TForm1::Button_connectClick);
  };
  loop.run(&TForm1::Button_connectClick);
  // The outer run gives input, show and report; the nested one adds only input and show, its own
  // report being held back; the last show is the outer run's again.
  ASSERT_EQ(face.events.size(), 6u);
  EXPECT_EQ(face.events[0], "input");
  EXPECT_EQ(face.events[1], "show");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(face.events[2].rfind("report: ", 0), 0u);
  EXPECT_EQ(face.events[3], "input");
  EXPECT_EQ(face.events[4], "show");
  EXPECT_EQ(face.events[5], "show") << "the loop shows the models again after the box";

  face.events.clear();
  loop.run(&TForm1::Button_connectClick);
  ASSERT_EQ(face.events.size(), 4u);
  EXPECT_EQ(face.events[2].rfind("report: ", 0), 0u) << "once the box is gone, the next failure is reported";
}

// The box speaks the window's language first, then gives the program's and
// the system's own words, which name the file and the reason.
TEST(HandlerLoop, TheBoxSaysWhatFailedInChineseWithTheDetailAfterIt) {
  const std::string colon = "：";
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string heading;  // empty: the text as thrown
  };
  // The heading follows the exception's type, and for ImageRefused its Reason as well: the same
  // type appears twice with different headings.
  const std::vector<Case> cases = {
      {"a file the system would not read", [] { throw EInOutError("Cannot open file \"a.bin\": Permission denied"); },
       std::string(texts::file_unreadable)},
      {"not firmware", [] { throw ImageRefused(ImageRefused::Reason::not_firmware, "image \"a.txt\" is a text file"); },
       std::string(texts::not_firmware)},
      {"a broken HEX file",
       [] { throw ImageRefused(ImageRefused::Reason::bad_content, "image \"a.hex\", line 2: bad checksum"); },
       std::string(texts::bad_hex_file)},
      {"any other failure", [] { throw std::runtime_error("the file dialog failed with code 12290"); },
       std::string(texts::operation_failed)},
      {"a rate that is no number, said by the form itself", [] { throw EConvertError("'fast' is no number"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormHarness window;
    RecordingFace face;
    HandlerLoop loop(window.form, face);
    std::string thrown;
    loop.run([&](TForm1&) {
      try {
        c.fail();
      } catch (const std::exception& error) {
        thrown = error.what();
        // A bare throw passes on the same exception object. Throwing error instead would slice it
        // to std::exception, and the loop could no longer choose the heading by type.
        throw;
      }
    });
    ASSERT_EQ(face.events.size(), 4u);
    EXPECT_EQ(face.events[2], "report: " + (c.heading.empty() ? thrown : c.heading + colon + thrown));
  }
}

TEST(HandlerLoop, AFileOpenedThatIsNotFirmwareIsBoxedWithTheReadersWords) {
  const TempDir folder;
  // A saved web page: refused outright (text that may be an image asks instead; see transfer_test.cpp).
  const auto notes = folder.write("notes.bin", bytes_of(html_page));
  // One data record with no end record after it: recognised as HEX, but incomplete.
  const auto cut = folder.write("cut.hex", bytes_of(data_record(0, {1, 2, 3})));
  for (const auto& [path, heading] : {std::pair{notes, texts::not_firmware}, std::pair{cut, texts::bad_hex_file}}) {
    SCOPED_TRACE(path.string());
    FormHarness window;
    window.identify_as_plain();
    RecordingFace face;
    HandlerLoop loop(window.form, face);
    // path is a structured binding, so the lambda takes its own named copy of it.
    window.form.OpenDialog1.run = [&, path = path](TOpenDialog& dialog) {
      dialog.FileName = path.string();
      return true;
    };
    loop.run(&TForm1::Button_openClick);
    ASSERT_EQ(face.events.size(), 4u);
    const std::string expected = "report: " + std::string(heading) + "：image \"" + path.string() + "\"";
    // Only the beginning is compared, because the reader's reason follows the quoted path.
    EXPECT_EQ(face.events[2].rfind(expected, 0), 0u) << face.events[2];
  }
}

TEST(HandlerLoop, TimerSettingFollowsEnabledAndInterval) {
  // A timer that cannot fire equals the default setting whatever its other field holds: the 50 is
  // dropped here, as the true is on the next line.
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
  // The work area is given as left, top, width and height: 100 + (1000 - 400) / 2 = 400 and 20 +
  // (700 - 300) / 2 = 220.
  const ScreenRect placed = centred_in({100, 20, 1000, 700}, 400, 300);
  EXPECT_EQ(placed.left, 400);
  EXPECT_EQ(placed.top, 220);
  // Plain centring would give (300 - 400) / 2 = -50 on both axes, so the result is held at the
  // area's corner.
  const ScreenRect too_big = centred_in({0, 0, 300, 200}, 400, 300);
  EXPECT_EQ(too_big.left, 0) << "never off the top-left of the work area";
  EXPECT_EQ(too_big.top, 0);
}

}  // namespace
}  // namespace tarnwick::testing

namespace tarnwick::testing {
namespace {

// A stand-in for a face's measure: every character one unit wide.
std::function<bool(const std::string&)> at_most(std::size_t characters) {
  // The limit is captured by value, since the returned function outlives this call.
  return [characters](const std::string& text) {
    std::size_t count = 0;
    // UTF-8 continuation bytes have 10 as their top two bits and are skipped, so a three-byte
    // Chinese character counts once.
    for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count <= characters;
  };
}

TEST(Controls, ALongLineIsCutInTheMiddleKeepingItsStartAndItsEnd) {
  const std::string reason = "找不到该端口：cannot open /dev/ttyUSB7: No such file or directory";
  struct Case {
    const char* name;
    std::string text;
    std::size_t room;
    std::string shown;
  };
  // The mark uses one unit of the room and the start gets the odd one left over: room 6 leaves 5,
  // split as abc and fg; room 21 leaves 20, split ten and ten. Text that fits is returned
  // unchanged, which is why an empty line gets no mark even with no room.
  const std::vector<Case> cases = {
      {"it fits", reason, 200, reason},
      {"exactly as wide as its place", "abcdef", 6, "abcdef"},
      {"one too many", "abcdefg", 6, "abc\u2026fg"},
      {"Chinese characters stay whole", reason, 21, "找不到该端口：can\u2026 directory"},
      {"room for the mark only", "abcdef", 1, "\u2026"},
      {"no room at all", "abcdef", 0, "\u2026"},
      {"empty", "", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elide_middle(c.text, at_most(c.room)), c.shown) << c.name;
  }
}

TEST(Controls, TheFileDialogOpensInTheFolderOfTheLastImage) {
  // The folder ends before the last slash or backslash. At a root the separator stays, since on
  // Windows C: alone means the drive's current folder. A name without a separator gives no folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/ann/firmware/blink.hex", "/home/ann/firmware"},
      {"/blink.hex", "/"},
      {"C:\\Users\\ann\\固件\\blink.hex", "C:\\Users\\ann\\固件"},
      {"C:\\blink.hex", "C:\\"},
      {"C:/work/blink.hex", "C:/work"},
      {"blink.hex", ""},
      {"", ""},
  };
  for (const auto& [file, folder] : cases) {
    TOpenDialog dialog;
    dialog.FileName = file;
    EXPECT_EQ(dialog.InitialDir(), folder) << file;
  }
}

// The image named on the command line (./run's blink.hex) is listed by the
// filter the dialog opens with, never hidden under *.bin.
TEST(Controls, TheFileDialogOpensWithAFilterThatListsTheFileNamed) {
  struct Case {
    std::string file;
    int chosen;  // FilterIndex before
    int shown;
  };
  // The extension picks the filter, ignoring case: 3 for .hex, 1 for .bin, 2 for a name without
  // one. A chosen filter 2 stays even for a .hex file, and an empty name leaves the choice alone.
  const std::vector<Case> cases = {
      {"/home/ann/samples/blink.hex", 1, 3}, {"C:\\fw\\BLINK.HEX", 1, 3},
      {"/home/ann/image.bin", 1, 1},         {"/home/ann/image.bin", 3, 1},
      {"/home/ann/firmware", 1, 2},          {"/home/ann/firmware", 2, 2},
      {"/home/ann/blink.hex", 2, 2},         {"", 3, 3},
  };
  for (const Case& c : cases) {
    TOpenDialog dialog;
    dialog.FileName = c.file;
    dialog.FilterIndex = c.chosen;
    EXPECT_EQ(dialog.ShownFilterIndex(), c.shown) << c.file << " under filter " << c.chosen;
  }
}

}  // namespace
}  // namespace tarnwick::testing
