// A picture of the window after a completed run against the simulated
// device, for the documentation. Usage: qt_window_screenshot FINISHED.png
// Run it on the display the picture should come from; docs/make_screenshots.sh
// starts an X server for it.
#include <QApplication>
#include <QPixmap>
#include <cstdio>

#include "app/qt/qt_form1.h"
#include "sim/sim_device.h"
#include "tests/qt/window_driver.h"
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

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: qt_window_screenshot FINISHED.png\n");
    return 2;
  }
  sim::PtyDevice device;
  const TempDir folder;
  const auto image_path = folder.write("firmware.bin", sample_image(1000));

  // The machine's own ports, as the program lists them.
  QtForm1 window;
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;

  DeviceRun run(window, device);
  if (!run.connect() || !run.open(image_path) || !run.program()) {
    std::fprintf(stderr, "qt_window_screenshot: the run stopped at \"%s\"\n",
                 text_of(window, "Label_info").toStdString().c_str());
    return 1;
  }
  return save(window, argv[1]) ? 0 : 1;
}
