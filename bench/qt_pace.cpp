// tarnwick-qt-pace: one programming run through the real Qt window, driven by
// its own buttons and event loop (the timer and the wake-up on port input),
// for bench/flash_speed to time beside the flasher. Run it on a display
// (Xvfb will do): usage tarnwick-qt-pace PORT BAUD IMAGE
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/qt/qt_form1.h"
#include "main_form/texts.h"

namespace {

using tarnwick::QtForm1;

// Spins the window's event loop until `done` holds; false after `limit_ms`
// without the progress bar moving.
template <typename Done>
bool spin_until(QtForm1& window, Done done, int limit_ms = 10'000) {
  QElapsedTimer quiet;
  quiet.start();
  std::int32_t position = window.form().ProgressBar1.Position;
  while (!done()) {
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (window.form().ProgressBar1.Position != position) {
      position = window.form().ProgressBar1.Position;
      quiet.restart();
    } else if (quiet.elapsed() > limit_ms) {
      return false;
    }
  }
  return true;
}

void type_into(QtForm1& window, const char* box, const QString& text) {
  window.findChild<QComboBox*>(QString::fromLatin1(box))->lineEdit()->setText(text);
}

void click(QtForm1& window, const char* button) {
  window.findChild<QPushButton*>(QString::fromLatin1(button))->click();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "tarnwick-qt-pace: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 4) {
    std::fputs("usage: tarnwick-qt-pace PORT BAUD IMAGE\n", stderr);
    return 2;
  }
  QString error;
  QtForm1 window({}, [&](QWidget&, const QString& message) { error = message; });
  window.show();
  tarnwick::TForm1& form = window.form();
  const auto status_is = [&](std::string_view text) { return form.Label_info.Caption == text; };

  QElapsedTimer clock;
  clock.start();
  type_into(window, "ComboBox_com", QString::fromLocal8Bit(argv[1]));
  type_into(window, "ComboBox_baud", QString::fromLocal8Bit(argv[2]));
  click(window, "Button_connect");
  if (!spin_until(window, [&] { return form.Button_open.Enabled; })) {
    return fail("no identification: " + form.Label_info.Caption + " " + form.Label_reason.Caption);
  }
  // The dialog is answered once the reply to Open's identify has been
  // dispatched, as it is for a person, who is never that quick.
  const std::string image = argv[3];
  form.OpenDialog1.run = [&](tarnwick::TOpenDialog& dialog) {
    form.Label_code.Caption.clear();
    spin_until(window, [&] { return !form.Label_code.Caption.empty(); });
    dialog.FileName = image;
    return true;
  };
  click(window, "Button_open");
  if (!form.Button_prog.Enabled) return fail("the window did not take the image: " + error.toStdString());
  click(window, "Button_prog");
  if (!spin_until(window, [&] { return status_is(tarnwick::texts::complete); })) {
    return fail("stalled at " + std::to_string(form.ProgressBar1.Position) + " bytes: " + form.Label_info.Caption);
  }
  const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  std::printf("window: %d bytes in %.3f s\n", form.ProgressBar1.Position, seconds);
  return 0;
}
