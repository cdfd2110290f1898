// A whole programming run through the real window against the simulated
// bootloader on a pseudo-terminal: typed port, clicks, the 50 ms poll, the
// file dialog answered by the test, and the image the device ends up with.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <filesystem>

#include "app/qt/qt_form1.h"
#include "app/qt/quit_on_signal.h"
#include "main_form/texts.h"
#include "sim/sim_device.h"
#include "tests/app/qt/window_driver.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

// On a pseudo-terminal each reply arrives alone and at once; behind a USB
// adapter with a 16 ms latency timer, block_ok and done for the last block
// arrive together.
class QtWindowOnDevice : public ::testing::TestWithParam<sim::DeviceOptions> {};

TEST_P(QtWindowOnDevice, ProgramsAThousandByteImageThroughTheButtons) {
  sim::PtyDevice device(GetParam());
  const TempDir folder;
  const ByteArray image = sample_image(1000);
  const auto image_path = folder.write("firmware.bin", image);

  std::vector<QString> errors;
  // A machine port is listed, as on a real desktop; the user types the device's instead.
  QtForm1 window(FormServices{[](TStrings& ports) {
                   ports = {"/dev/ttyS0"};
                   return std::int32_t{1};
                 }},
                 [&](QWidget&, const QString& message) { errors.push_back(message); });
  window.show();
  DeviceRun run(window, device);

  ASSERT_TRUE(run.connect()) << "status: " << text_of(window, "Label_info").toStdString();
  EXPECT_EQ(text_of(window, "Label_code"), qt(texts::plain_bootloader));
  EXPECT_EQ(text_of(window, "Label_info"), qt(texts::choose_firmware));

  ASSERT_TRUE(run.open(image_path)) << "status: " << text_of(window, "Label_info").toStdString();
  ASSERT_TRUE(widget(window, "Button_prog").isEnabled());

  ASSERT_TRUE(run.program()) << "status: " << text_of(window, "Label_info").toStdString();
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, patience));
  EXPECT_EQ(*device.saved_image(), image);
  const auto& bar = widget<QProgressBar>(window, "ProgressBar1");
  EXPECT_EQ(bar.maximum(), 1000);
  EXPECT_EQ(bar.value(), 1000);
  EXPECT_FALSE(widget(window, "Button_open").isEnabled());
  EXPECT_FALSE(widget(window, "Button_prog").isEnabled());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(overlapping_controls(window), QStringList());

  click(window, "Button_connect");
  EXPECT_EQ(text_of(window, "Label_info"), qt(texts::disconnected));
}

INSTANTIATE_TEST_SUITE_P(Lines, QtWindowOnDevice,
                         ::testing::Values(sim::DeviceOptions{},
                                           sim::DeviceOptions{.ok_then_done = true,
                                                              .adapter_latency = std::chrono::milliseconds(16)}),
                         [](const ::testing::TestParamInfo<sim::DeviceOptions>& line) {
                           return line.param.adapter_latency.count() == 0 ? std::string("pseudo_terminal")
                                                                          : std::string("adapter_16_ms_ok_then_done");
                         });

TEST(QtWindowOnDeviceInput, AnswersEachReplyWhenItArrivesNotAtTheNextTick) {
  sim::PtyDevice device;
  const TempDir folder;
  const ByteArray image = sample_image(4000);
  QtForm1 window(FormServices{[](TStrings&) { return std::int32_t{0}; }},
                 [](QWidget&, const QString& message) { ADD_FAILURE() << message.toStdString(); });
  window.show();
  DeviceRun run(window, device);
  ASSERT_TRUE(run.connect());
  ASSERT_TRUE(run.open(folder.write("firmware.bin", image)));

  // With the poll slowed to once a minute, 250 blocks can only go out if the
  // window wakes on the port's input.
  window.form().Timer1.Interval = 60'000;
  click(window, "Button_prog");
  ASSERT_TRUE(wait_for([&] { return shows(window, "Label_info", texts::complete); }))
      << "status: " << text_of(window, "Label_info").toStdString() << ", bar at "
      << window.form().ProgressBar1.Position;
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, patience));
  EXPECT_EQ(*device.saved_image(), image);
}

// A device that takes 2 s over each identify: the file is chosen at once,
// before Open's identify has its answer. That answer, when it comes, leaves
// the image loaded and 需要刷新 enabled, and Program writes the image.
TEST(QtWindowOnDeviceInput, ALateAnswerToOpenKeepsTheImageLoaded) {
  sim::PtyDevice device({.identify_delay = std::chrono::milliseconds(2000)});
  const TempDir folder;
  const ByteArray image = sample_image(300);
  const auto image_path = folder.write("firmware.bin", image);
  QtForm1 window(FormServices{[](TStrings&) { return std::int32_t{0}; }},
                 [](QWidget&, const QString& message) { ADD_FAILURE() << message.toStdString(); });
  window.show();
  DeviceRun run(window, device);
  ASSERT_TRUE(run.connect());
  window.form().OpenDialog1.run = [&](TOpenDialog& dialog) {
    dialog.FileName = image_path.string();
    return true;
  };
  click(window, "Button_open");
  ASSERT_TRUE(shows(window, "Label_info", texts::ready_to_program));
  // The device answers every identify the window sent, Connect's repeats
  // first, then Open's; the image must stay ready through all of them.
  bool stayed_ready = true;
  wait_for(
      [&] {
        stayed_ready = stayed_ready && shows(window, "Label_info", texts::ready_to_program) &&
                       widget(window, "Button_prog").isEnabled();
        return !stayed_ready;
      },
      std::chrono::milliseconds(5000));
  EXPECT_TRUE(stayed_ready) << "status: " << text_of(window, "Label_info").toStdString();
  ASSERT_TRUE(run.program()) << "status: " << text_of(window, "Label_info").toStdString();
  ASSERT_TRUE(device.wait_until([&] { return device.saved_image().has_value(); }, patience));
  EXPECT_EQ(*device.saved_image(), image);
}

// SIGTERM or SIGINT while connected ends the event loop as closing the
// window does, and the window lets go of its port: the lock file that
// names this process goes with it.
TEST(QtWindowOnDeviceInput, ATerminationSignalReleasesThePortLock) {
  const std::filesystem::path lock_folder = "/run/lock";
  if (::access(lock_folder.c_str(), W_OK) != 0) {
    FAIL() << lock_folder << " is not writable here: the window takes no lock file";
  }
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    sim::PtyDevice device;
    std::string lock = device.path().substr(std::string("/dev/").size());
    std::replace(lock.begin(), lock.end(), '/', '_');
    const std::filesystem::path lock_file = lock_folder / ("LCK.." + lock);
    {
      const QuitOnSignals quit;
      QtForm1 window(FormServices{[](TStrings&) { return std::int32_t{0}; }},
                     [](QWidget&, const QString& message) { ADD_FAILURE() << message.toStdString(); });
      window.show();
      DeviceRun run(window, device);
      ASSERT_TRUE(run.connect());
      ASSERT_TRUE(std::filesystem::exists(lock_file)) << lock_file;
      QTimer::singleShot(0, [signal] { ::kill(::getpid(), signal); });
      QTimer guard;
      guard.setSingleShot(true);
      QObject::connect(&guard, &QTimer::timeout, [] {
        ADD_FAILURE() << "the signal did not end the event loop";
        QCoreApplication::quit();
      });
      guard.start(10'000);
      QApplication::exec();
    }
    EXPECT_FALSE(std::filesystem::exists(lock_file)) << "the lock stayed after the window went";
  }
}

TEST(QtWindow, AFailedConnectShowsTheReasonWithItsWholeTextAsTooltip) {
  const QString long_name = QStringLiteral("/dev/serial/by-id/usb-Maker_Product_0123456789-if00-port0");
  QtForm1 window(FormServices{[&](TStrings& ports) {
                   ports = {"ttyS0", long_name.toStdString()};
                   return std::int32_t{2};
                 }},
                 [](QWidget&, const QString& message) { ADD_FAILURE() << message.toStdString(); });
  window.show();
  type_into(window, "ComboBox_com", QStringLiteral("/dev/ttyNoSuchPort9"));
  click(window, "Button_connect");
  EXPECT_EQ(text_of(window, "Label_info"), qt(texts::port_not_found));
  // Longer than its place: cut in the middle, so that what failed and the
  // system's reason at the end both stay in view; the tooltip has it whole.
  const auto& reason = widget<QLabel>(window, "Label_reason");
  const QString whole = reason.toolTip();
  EXPECT_TRUE(whole.startsWith(qt(texts::port_not_found))) << whole.toStdString();
  EXPECT_TRUE(whole.contains(QStringLiteral("/dev/ttyNoSuchPort9")));
  EXPECT_TRUE(whole.endsWith(QStringLiteral("No such file or directory"))) << whole.toStdString();
  const QStringList parts = reason.text().split(QChar(0x2026));
  ASSERT_EQ(parts.size(), 2) << reason.text().toStdString();
  EXPECT_TRUE(whole.startsWith(parts[0]) && whole.endsWith(parts[1])) << reason.text().toStdString();
  EXPECT_GT(parts[1].size(), 10) << "the end of the reason is in view";
  EXPECT_LE(reason.x() + reason.width(), layout::control("Label_reason").left + layout::control("Label_reason").width);
  EXPECT_EQ(overlapping_controls(window), QStringList());

  // The narrow port box opens a list wide enough for its longest name.
  auto& box = widget<QComboBox>(window, "ComboBox_com");
  EXPECT_GE(box.view()->minimumWidth(), QFontMetrics(box.view()->font()).horizontalAdvance(long_name));
}

}  // namespace
}  // namespace tarnwick::testing
