#pragma once
// Drives the real Qt window the way a person does: finds widgets by their
// control names, types into boxes, clicks buttons, and lets the event loop
// (and with it Timer1) run until something shows up or a deadline passes.
// Free of the test framework, so the screenshot tool drives the window too.
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/qt/qt_form1.h"
#include "main_form/form_layout.h"
#include "main_form/texts.h"
#include "sim/sim_device.h"
#include "tests/support/identify_answer.h"

// Failures show texts, not UTF-16 code units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tarnwick::testing {

using namespace std::chrono_literals;

// Generous: the machine is shared, and a wait ends as soon as its condition holds.
inline constexpr std::chrono::milliseconds patience = 30s;

inline QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Runs the event loop until `done` holds; false when the deadline passed first.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = patience) {
  const QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(10);
  }
  return true;
}

template <class Widget = QWidget>
Widget& widget(QWidget& window, std::string_view name) {
  auto* found = window.findChild<Widget*>(qt(name));
  if (found == nullptr) throw std::runtime_error("no widget named " + std::string(name));
  return *found;
}

inline QString text_of(QWidget& window, std::string_view name) {
  QWidget& shown = widget(window, name);
  if (auto* label = qobject_cast<QLabel*>(&shown)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(&shown)) return button->text();
  if (auto* box = qobject_cast<QComboBox*>(&shown)) return box->currentText();
  return {};
}

inline bool shows(QWidget& window, std::string_view name, std::string_view text) {
  return text_of(window, name) == qt(text);
}

// Replaces the box's text by typing, keystroke by keystroke.
inline void type_into(QWidget& window, std::string_view box_name, const QString& text) {
  QLineEdit* edit = widget<QComboBox>(window, box_name).lineEdit();
  edit->selectAll();
  if (text.isEmpty()) {
    QTest::keyClick(edit, Qt::Key_Delete);
  } else {
    QTest::keyClicks(edit, text);
  }
}

inline void click(QWidget& window, std::string_view button_name) {
  QTest::mouseClick(&widget<QPushButton>(window, button_name), Qt::LeftButton);
}

// Pairs of controls that overlap; none may, whatever texts the auto-sized
// labels hold and whichever font stands in for the design font.
inline QStringList overlapping_controls(QWidget& window) {
  std::vector<QWidget*> shown;
  for (const layout::Control& control : layout::controls) shown.push_back(&widget(window, control.name));
  QStringList overlaps;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    for (std::size_t j = i + 1; j < shown.size(); ++j) {
      if (shown[i]->geometry().intersects(shown[j]->geometry())) {
        overlaps << shown[i]->objectName() + " / " + shown[j]->objectName();
      }
    }
  }
  return overlaps;
}

// A programming run against the simulated device (or any device on a
// terminal, such as a simulated chip), step by step, each step telling
// whether the window got where a person would expect it to.
class DeviceRun {
 public:
  DeviceRun(QtForm1& window, const sim::PtyDevice& device) : DeviceRun(window, device.path()) {}
  DeviceRun(QtForm1& window, std::string port) : window_(window), port_(std::move(port)) {}

  // Types the device's terminal and a rate into the boxes and connects.
  bool connect(const QString& rate = QStringLiteral("19200")) {
    type_into(window_, "ComboBox_com", QString::fromStdString(port_));
    type_into(window_, "ComboBox_baud", rate);
    click(window_, "Button_connect");
    return wait_for([&] { return identify_answered(window_.form()); });
  }

  // Opens `image` through the dialog hook, answered the way a person does.
  bool open(const std::filesystem::path& image) {
    TForm1& form = window_.form();
    form.OpenDialog1.run = [&](TOpenDialog& dialog) {
      // Picking a file takes longer than the device takes to answer Open's
      // identify, and that answer must be dispatched before the image loads or
      // it would cancel the image.
      const IdentifyProbe identify(form);
      const bool answered = wait_for([&] { return identify.answered(); });
      dialog.FileName = image.string();
      return answered;
    };
    click(window_, "Button_open");
    return shows(window_, "Label_info", texts::ready_to_program);
  }

  // Programs the loaded image and waits for the device's done.
  bool program() {
    click(window_, "Button_prog");
    return wait_for([&] { return shows(window_, "Label_info", texts::complete); });
  }

 private:
  QtForm1& window_;
  std::string port_;
};

}  // namespace tarnwick::testing
