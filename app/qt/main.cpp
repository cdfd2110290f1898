// The program entry of the Qt build: one window on the message loop until
// the user closes it. `tarnwick PORT IMAGE` opens it with PORT typed into the
// port box and IMAGE preselected in the file dialog of 需要打开.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <string_view>

#include "app/qt/qt_form1.h"
#include "app/qt/qt_translation.h"
#include "app/qt/quit_on_signal.h"

namespace {

constexpr int exit_usage = 2;

constexpr const char* usage_text = R"(Usage: tarnwick [PORT [IMAGE]]
Opens the window that writes firmware into a PIC18 microcontroller over its
serial bootloader.

  PORT           typed into the port box, e.g. /dev/ttyUSB0; press 连接
                 (Connect) to open it
  IMAGE          preselected in the file dialog of 需要打开 (Open); press
                 Enter there to load it, then 需要刷新 (Program)
  -h, --help     show this text and exit
  -V, --version  show the version and exit

Qt's own options, such as -platform, are accepted too.
Exit status: 0 when the window was closed; 2 for a bad command line.
)";

// Answered before Qt starts, so that they work without a display.
bool answered_at_once(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--help" || argument == "-h") {
      std::fputs(usage_text, stdout);
      return true;
    }
    if (argument == "--version" || argument == "-V") {
      std::puts("tarnwick " TARNWICK_VERSION);
      return true;
    }
  }
  return false;
}

int usage_error(const QString& problem) {
  std::fprintf(stderr, "tarnwick: %s\nTry 'tarnwick --help'.\n", problem.toLocal8Bit().constData());
  return exit_usage;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (answered_at_once(argc, argv)) return 0;
  QApplication application(argc, argv);
  // The window speaks Chinese, so Qt's own dialogs and buttons do too.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  QString translation_problem;
  const std::unique_ptr<QTranslator> translation = tarnwick::qt_translation(translation_problem);
  if (translation) {
    QApplication::installTranslator(translation.get());
  } else {
    std::fprintf(stderr, "tarnwick: %s\n", translation_problem.toLocal8Bit().constData());
  }

  // Qt has taken its own options out of the arguments by now.
  const QStringList arguments = QApplication::arguments().mid(1);
  for (const QString& argument : arguments) {
    if (argument.startsWith(QLatin1Char('-'))) return usage_error(QStringLiteral("unknown option '%1'").arg(argument));
  }
  if (arguments.size() > 2) return usage_error(QStringLiteral("at most a port and an image may be given"));
  if (arguments.size() == 2) {
    QFile image(arguments.at(1));
    if (!image.open(QIODevice::ReadOnly)) {
      return usage_error(QStringLiteral("cannot read %1: %2").arg(arguments.at(1), image.errorString()));
    }
  }

  // Made before the window so that it outlives it: a signal quits the loop,
  // and the window, going out of scope, lets go of the port and its lock.
  const tarnwick::QuitOnSignals quit_on_signals;
  tarnwick::QtForm1 window;
  if (!arguments.empty()) {
    // As if the user had typed it: the form takes the box's text when a button
    // is pressed. A long name shows its start, as the window shows any name.
    auto* port_box = window.findChild<QComboBox*>(QStringLiteral("ComboBox_com"));
    port_box->setEditText(arguments.at(0));
    port_box->lineEdit()->setCursorPosition(0);
  }
  if (arguments.size() == 2) {
    const QString image = QFileInfo(arguments.at(1)).absoluteFilePath();
    window.form().OpenDialog1.FileName = QFile::encodeName(image).toStdString();
  }
  tarnwick::Form1 = &window.form();
  window.show();
  const int exit_code = QApplication::exec();
  tarnwick::Form1 = nullptr;
  return exit_code;
}
