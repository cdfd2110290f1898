// The program entry of the Qt build: one window on the message loop until
// the user closes it.
#include <QApplication>

#include "app/qt/QtForm1.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  tarnwick::QtForm1 window;
  tarnwick::Form1 = &window.form();
  window.show();
  const int exit_code = QApplication::exec();
  tarnwick::Form1 = nullptr;
  return exit_code;
}
