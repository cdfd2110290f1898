// Pictures for the documentation: the file dialog of 需要打开 as the program
// shows it (Qt's own texts in Chinese), the window after a completed run
// against the simulated device, and the window after 连接 when nothing
// answers.
// Usage: qt_window_screenshot FINISHED.png [DIALOG.png [NO_ANSWER.png]]
// Run it on the display the pictures should come from; docs/make_screenshots.sh
// starts an X server for it.
#include <QApplication>
#include <QFileDialog>
#include <QLocale>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/qt/qt_form1.h"
#include "app/qt/qt_translation.h"
#include "main_form/texts.h"
#include "sim/sim_device.h"
#include "tests/app/qt/window_driver.h"
#include "tests/support/temp_dir.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

bool save(QWidget& window, const char* path) {
  // Let the window paint its latest state before it is captured.
  QTest::qWait(200);
  if (window.grab().save(QString::fromLocal8Bit(path))) return true;
  std::fprintf(stderr, "qt_window_screenshot: cannot write %s\n", path);
  return false;
}

}  // namespace

// Opens the file dialog of 需要打开 in a folder holding the samples,
// photographs it once it has painted, and cancels it. The folder has a
// fixed name, so that the picture does not show the build's own paths.
bool save_file_dialog(QtForm1& window, const char* path) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / "firmware";
  fs::create_directories(folder);
  for (const char* sample : {"sample-firmware.bin", "blink.hex"}) {
    fs::copy_file(fs::path(TARNWICK_SAMPLES_DIR) / sample, folder / sample, fs::copy_options::overwrite_existing);
  }
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      for (const char* sample : {"sample-firmware.bin", "blink.hex"}) fs::remove(folder / sample, ignored);
      fs::remove(folder, ignored);  // only when nothing else is in it
    }
  } cleanup{folder};
  window.form().OpenDialog1.FileName = (folder / "sample-firmware.bin").string();
  bool saved = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    watch.stop();
    saved = save(*dialog, path);
    dialog->reject();
  });
  watch.start(50);
  click(window, "Button_open");
  return saved;
}

// Connects to a device that never answers and photographs the window once
// it has said so.
bool save_no_answer(const char* path) {
  sim::PtyDevice silent(sim::DeviceOptions{.silent = true});
  QtForm1 window;
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return false;
  DeviceRun run(window, silent);
  run.connect();
  if (!wait_for([&] { return shows(window, "Label_info", texts::device_silent); })) {
    std::fprintf(stderr, "qt_window_screenshot: the window did not say that nothing answers\n");
    return false;
  }
  return save(window, path);
}

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: qt_window_screenshot FINISHED.png [DIALOG.png [NO_ANSWER.png]]\n");
    return 2;
  }
  // As the program does: Qt's own texts in the window's language.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  QString problem;
  const std::unique_ptr<QTranslator> translation = qt_translation(problem);
  if (!translation) {
    std::fprintf(stderr, "qt_window_screenshot: %s\n", problem.toLocal8Bit().constData());
    return 1;
  }
  QApplication::installTranslator(translation.get());
  sim::PtyDevice device;
  const TempDir folder;
  const auto image_path = folder.write("firmware.bin", sample_image(1000));

  // The machine's own ports, as the program lists them.
  QtForm1 window;
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;

  DeviceRun run(window, device);
  if (!run.connect()) {
    std::fprintf(stderr, "qt_window_screenshot: the device did not answer\n");
    return 1;
  }
  if (argc == 3 && !save_file_dialog(window, argv[2])) return 1;
  if (!run.open(image_path) || !run.program()) {
    std::fprintf(stderr, "qt_window_screenshot: the run stopped at \"%s\"\n",
                 text_of(window, "Label_info").toStdString().c_str());
    return 1;
  }
  if (!save(window, argv[1])) return 1;
  return argc == 4 && !save_no_answer(argv[3]) ? 1 : 0;
}
