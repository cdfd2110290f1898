// The Qt window's real widgets, offscreen, programming a simulated chip
// running our bootloader: Connect, Open, Program until 固件完成, and then the
// image is in the chip and the application runs.
#include <gtest/gtest.h>
#include <termios.h>

#include <QString>

#include "app/qt/qt_form1.h"
#include "main_form/texts.h"
#include "tests/app/qt/window_driver.h"
#include "tests/chip/chip.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

TEST(ChipWindow, ProgramsTheChipThroughTheButtons) {
  TempDir dir;
  ChipSetup setup;
  setup.part = p18f452;
  // The rate has to agree in three places: here, in the application picked by test_app_hex, and in
  // the text given to connect.
  setup.baud = 115200;
  Chip chip(setup);
  const std::string app = test_app_hex(p18f452, 115200);

  // Declared before the window, whose error handler holds a reference to it, so it is destroyed
  // after the window.
  std::vector<QString> errors;
  QtForm1 window(FormServices{[](TStrings&) { return std::int32_t{0}; }},
                 [&](QWidget&, const QString& message) { errors.push_back(message); });
  window.show();
  DeviceRun run(window, chip.port());
  // Each step needs the one before it, so a failure ends the test here.
  ASSERT_TRUE(run.connect(QStringLiteral("115200"))) << text_of(window, "Label_info").toStdString() << chip.log();
  EXPECT_EQ(text_of(window, "Label_code"), qt(texts::plain_bootloader));
  ASSERT_TRUE(run.open(app)) << text_of(window, "Label_info").toStdString();
  ASSERT_TRUE(run.program()) << text_of(window, "Label_info").toStdString() << chip.log();
  EXPECT_TRUE(errors.empty());
  // Comes before the test opens the same port itself below.
  click(window, "Button_connect");

  const ByteArray image = hex_image(app, application_start, p18f452.flash_end, dir);
  EXPECT_EQ(chip.application_memory(image.size()), image);
  TerminalHost host(chip.port());
  // Raw mode passes bytes on without waiting for a newline and without echo.
  termios raw{};
  tcgetattr(host.fd(), &raw);
  cfmakeraw(&raw);
  tcsetattr(host.fd(), TCSANOW, &raw);
  host.write_all({'?'});
  std::string heard;
  // At most 50 reads of 200 ms, about 10 s of silence; text accumulates because the line may
  // arrive split across reads.
  for (int i = 0; i < 50 && heard.find(app_line) == std::string::npos; ++i) {
    const ByteArray got = host.read_bytes(64, std::chrono::milliseconds(200));
    heard.append(got.begin(), got.end());
  }
  EXPECT_NE(heard.find(app_line), std::string::npos) << heard;
}

}  // namespace
}  // namespace tarnwick::testing
