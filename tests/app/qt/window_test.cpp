// The Qt window over an in-memory serial line: what it shows when it opens,
// and how clicks, the mouse entering the port box, the file dialog and
// handler errors reach the form and come back to the widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <optional>

#include "app/qt/qt_form1.h"
#include "app/qt/qt_translation.h"
#include "main_form/texts.h"
#include "protocol/frames.h"
#include "tests/app/qt/window_driver.h"
#include "tests/support/fake_port.h"
#include "tests/support/form_harness.h"
#include "tests/support/hex_records.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

class QtWindowTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  // Deliberately not in sorted order: the box shows the list as given.
  TStrings ports{"/dev/ttyUSB1", "/dev/ttyS0"};
  std::vector<QString> errors;
  QtForm1 window{FormServices{[this](TStrings& target) {
                                target = ports;
                                return static_cast<std::int32_t>(target.size());
                              },
                              [this] { return make_fake_port(line); }},
                 [this](QWidget&, const QString& message) { errors.push_back(message); }};

  QTimer& poll() { return widget<QTimer>(window, "Timer1"); }
  QComboBox& box(std::string_view name) { return widget<QComboBox>(window, name); }

  void connect_and_identify() {
    click(window, "Button_connect");
    line->queue(device_reply(protocol::boot_plain));
    ASSERT_TRUE(wait_for([&] { return text_of(window, "Label_code") == qt(texts::plain_bootloader); }));
  }

  // Opens `path` through a test-supplied dialog answer, as a person would.
  void open_through_hook(const std::string& path) {
    window.form().OpenDialog1.run = [path](TOpenDialog& dialog) {
      dialog.FileName = path;
      return true;
    };
    click(window, "Button_open");
  }

  static QStringList items_of(QComboBox& box) {
    QStringList items;
    for (int row = 0; row < box.count(); ++row) items << box.itemText(row);
    return items;
  }
};

struct ExpectedControl {
  std::string_view name;
  const char* widget_class;
  int left, top;
  std::optional<QSize> fixed_size;  // labels size themselves to their text
  std::string_view text;
  bool enabled;
  int pixel_size;
  bool bold;
};

TEST_F(QtWindowTest, OpensWithEveryControlInPlaceWithItsTextAndState) {
  const ExpectedControl expected[] = {
      {"Image1", "QLabel", 0, 0, QSize(161, 313), "", true, 11, false},
      {"Label_info", "QLabel", 184, 294, std::nullopt, texts::disconnected, true, 11, false},
      {"Label1", "QLabel", 184, 37, std::nullopt, texts::description, true, 11, false},
      {"Label3", "QLabel", 333, 16, std::nullopt, texts::version, true, 11, false},
      {"Label5", "QLabel", 184, 8, std::nullopt, texts::title, true, 19, false},
      {"Label_code", "QLabel", 187, 216, std::nullopt, "", true, 13, true},
      {"Label_reason", "QLabel", 184, 232, std::nullopt, "", true, 11, false},
      {"Button_prog", "QPushButton", 307, 248, QSize(138, 33), texts::program_button, false, 11, false},
      {"Button_open", "QPushButton", 184, 248, QSize(97, 33), texts::open_button, false, 11, false},
      {"ProgressBar1", "QProgressBar", 8, 319, QSize(448, 11), "", true, 11, false},
      {"ComboBox_com", "QComboBox", 184, 181, QSize(65, 21), "/dev/ttyUSB1", true, 11, false},
      {"ComboBox_baud", "QComboBox", 272, 181, QSize(73, 21), "19200", true, 11, false},
      {"Button_connect", "QPushButton", 360, 179, QSize(85, 25), texts::connect, true, 11, false},
  };
  ASSERT_EQ(std::size(expected), layout::controls.size());

  for (const ExpectedControl& control : expected) {
    SCOPED_TRACE(std::string(control.name));
    QWidget& shown = widget(window, control.name);
    EXPECT_TRUE(shown.inherits(control.widget_class));
    EXPECT_EQ(shown.pos(), QPoint(control.left, control.top));
    EXPECT_EQ(text_of(window, control.name), qt(control.text));
    EXPECT_EQ(shown.isEnabled(), control.enabled);
    EXPECT_EQ(shown.font().pixelSize(), control.pixel_size);
    EXPECT_EQ(shown.font().bold(), control.bold);

    const QFontMetrics metrics(shown.font());
    // Every character has a glyph, the Chinese ones included: no empty boxes.
    for (const char32_t character : qt(control.text).toUcs4()) {
      EXPECT_TRUE(metrics.inFontUcs4(character)) << "no glyph for U+" << std::hex << unsigned(character);
    }

    if (control.fixed_size) {
      EXPECT_EQ(shown.size(), *control.fixed_size);
      continue;
    }
    const auto& label = static_cast<QLabel&>(shown);
    if (label.text().isEmpty()) continue;
    // The text is never cut off: a wrapped label holds all its lines, any
    // other label the whole line.
    if (label.wordWrap()) {
      const QRect lines = metrics.boundingRect(QRect(0, 0, label.width(), 10'000), Qt::TextWordWrap, label.text());
      EXPECT_GE(label.width(), layout::control(control.name).width);
      EXPECT_GE(label.width(), lines.width());  // a word wider than the design font's is not cut
      EXPECT_GE(label.height(), lines.height());
    } else {
      EXPECT_GE(label.width(), metrics.horizontalAdvance(label.text()));
      EXPECT_GE(label.height(), metrics.height());
    }
  }
  // The description is far longer than its width: it must wrap, not run on.
  const auto& description = widget<QLabel>(window, "Label1");
  EXPECT_EQ(description.width(), 244);
  EXPECT_GE(description.height(), 2 * QFontMetrics(description.font()).lineSpacing());
  EXPECT_EQ(overlapping_controls(window), QStringList());

  const auto& bar = widget<QProgressBar>(window, "ProgressBar1");
  EXPECT_EQ(std::tuple(bar.minimum(), bar.maximum(), bar.value()), std::tuple(0, 100, 0));
  EXPECT_FALSE(bar.isTextVisible());
  EXPECT_FALSE(poll().isActive());
}

TEST_F(QtWindowTest, IsAFixedSizeTitledWindowCentredOnTheDesktop) {
  EXPECT_EQ(window.windowTitle(), "Tarnwick");
  EXPECT_EQ(window.size(), QSize(467, 336));
  EXPECT_EQ(window.minimumSize(), QSize(467, 336));
  EXPECT_EQ(window.maximumSize(), QSize(467, 336));

  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));

  const QPoint desktop_centre = window.screen()->availableVirtualGeometry().center();
  EXPECT_LE((window.frameGeometry().center() - desktop_centre).manhattanLength(), 1);

  const QIcon icon = window.windowIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.pixmap(32, 32).size(), QSize(32, 32));
}

TEST_F(QtWindowTest, DrawsThePictureAtItsOwnSizeFromTheTopLeft) {
  const QImage picture = QImage(":/tarnwick/picture.jpg").convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(picture.size(), QSize(161, 313));
  const QImage drawn = window.grab(QRect(0, 0, 161, 313)).toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(drawn, picture);
}

TEST_F(QtWindowTest, TabGoesThroughTheControlsInLayoutOrder) {
  QStringList order;
  QWidget* start = &widget(window, "Button_prog");
  QWidget* next = start;
  do {
    if (!next->objectName().isEmpty() && next->focusPolicy() & Qt::TabFocus) order << next->objectName();
    next = next->nextInFocusChain();
  } while (next != start);
  EXPECT_EQ(order, QStringList({"Button_prog", "Button_open", "ComboBox_com", "ComboBox_baud", "Button_connect"}));
}

TEST_F(QtWindowTest, BoxesAreEditableDropDownsOfEightRowsKeepingTheFormsOrder) {
  for (const std::string_view name : {"ComboBox_com", "ComboBox_baud"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(box(name).isEditable());
    EXPECT_EQ(box(name).maxVisibleItems(), 8);
  }
  EXPECT_EQ(items_of(box("ComboBox_com")), QStringList({"/dev/ttyUSB1", "/dev/ttyS0"}));
  EXPECT_EQ(items_of(box("ComboBox_baud")),
            QStringList({"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}));

  // Enter in the box must not slip the typed name into the form's list.
  type_into(window, "ComboBox_com", "/dev/pts/7");
  QTest::keyClick(box("ComboBox_com").lineEdit(), Qt::Key_Return);
  EXPECT_EQ(items_of(box("ComboBox_com")), QStringList({"/dev/ttyUSB1", "/dev/ttyS0"}));
  EXPECT_EQ(box("ComboBox_com").currentText(), "/dev/pts/7");
}

TEST_F(QtWindowTest, MouseEnteringThePortBoxRefreshesTheLists) {
  QComboBox& port_box = box("ComboBox_com");
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto mouse_enters = [&] {
    QTest::mouseMove(&window, QPoint(300, 100));  // over the window, away from the box
    QTest::mouseMove(&port_box, QPoint(10, 10));
  };

  // A port was plugged in: the count changed, so the first name is shown.
  ports = {"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB1"};
  mouse_enters();
  EXPECT_EQ(items_of(port_box), QStringList({"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB1"}));
  EXPECT_EQ(port_box.currentText(), "/dev/ttyACM0");

  // Same count: the box keeps what the user typed, not what it showed last.
  type_into(window, "ComboBox_com", "/dev/pts/3");
  ports = {"/dev/ttyACM1", "/dev/ttyS0", "/dev/ttyUSB1"};
  mouse_enters();
  EXPECT_EQ(items_of(port_box), QStringList({"/dev/ttyACM1", "/dev/ttyS0", "/dev/ttyUSB1"}));
  EXPECT_EQ(port_box.currentText(), "/dev/pts/3");
  // The narrow box cuts the name; its tooltip, made as the pointer entered, has it whole.
  EXPECT_TRUE(port_box.toolTip().startsWith(QStringLiteral("端口：/dev/pts/3"))) << port_box.toolTip().toStdString();
  EXPECT_TRUE(errors.empty());
}

TEST_F(QtWindowTest, ABadRateIsReportedAndTheWindowStaysUsable) {
  // Not a number, or no rate a port takes (50 to 4,000,000 baud).
  for (const QString& rate :
       {QString("abc"), QString(""), QString("99999999999"), QString("0"), QString("99999999"), QString("49")}) {
    SCOPED_TRACE(rate.toStdString());
    errors.clear();
    type_into(window, "ComboBox_baud", rate);
    click(window, "Button_connect");

    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors.front().contains(rate)) << errors.front().toStdString();
    EXPECT_EQ(text_of(window, "Button_connect"), qt(texts::connect));
    EXPECT_EQ(text_of(window, "Label_info"), qt(texts::disconnected));
    EXPECT_EQ(text_of(window, "Label_code"), "");
    EXPECT_TRUE(box("ComboBox_com").isEnabled());
    EXPECT_TRUE(box("ComboBox_baud").isEnabled());
    EXPECT_FALSE(poll().isActive());
    EXPECT_EQ(line->opens, 0);
  }

  // Corrected, the same window connects.
  errors.clear();
  type_into(window, "ComboBox_baud", "115200");
  click(window, "Button_connect");
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(line->opens, 1);
  EXPECT_EQ(line->opened_rate, 115200u);
  EXPECT_EQ(text_of(window, "Button_connect"), qt(texts::disconnect));
}

TEST_F(QtWindowTest, ConnectAndDisconnectShowEveryChangeOfTheForm) {
  type_into(window, "ComboBox_com", "/dev/pts/9");
  click(window, "Button_connect");
  EXPECT_EQ(line->opened_path, "fake:/dev/pts/9");
  EXPECT_EQ(text_of(window, "Button_connect"), qt(texts::disconnect));
  EXPECT_EQ(text_of(window, "Label_info"), qt(texts::connecting));
  EXPECT_FALSE(box("ComboBox_com").isEnabled());
  EXPECT_FALSE(box("ComboBox_baud").isEnabled());
  ASSERT_TRUE(poll().isActive());
  EXPECT_EQ(poll().interval(), 50);

  // The poll picks up the reply without anything else happening.
  line->queue(device_reply(protocol::boot_encrypted));
  ASSERT_TRUE(wait_for([&] { return text_of(window, "Label_code") == qt(texts::encrypted_bootloader); }));
  EXPECT_EQ(text_of(window, "Label_info"), qt(texts::choose_firmware));
  EXPECT_TRUE(widget(window, "Button_open").isEnabled());
  EXPECT_EQ(overlapping_controls(window), QStringList());

  click(window, "Button_connect");
  EXPECT_EQ(text_of(window, "Button_connect"), qt(texts::connect));
  EXPECT_EQ(text_of(window, "Label_info"), qt(texts::disconnected));
  EXPECT_EQ(text_of(window, "Label_code"), "");
  EXPECT_TRUE(box("ComboBox_com").isEnabled());
  EXPECT_FALSE(widget(window, "Button_open").isEnabled());
  EXPECT_FALSE(poll().isActive());
  EXPECT_EQ(line->closes, 1);
}

// The patterns in brackets of a Qt name filter, as the dialog matches them.
QStringList patterns_of(const QString& name_filter) {
  const QRegularExpressionMatch match = QRegularExpression(R"(\(([^)]*)\)$)").match(name_filter);
  return match.captured(1).split(' ', Qt::SkipEmptyParts);
}

// Plays the person at the window's own file dialog: as soon as a modal file
// dialog is up, `act` deals with it. Polls instead of blocking, so a click that
// shows no dialog fails the test rather than hanging it.
class AtTheFileDialog {
 public:
  explicit AtTheFileDialog(std::function<void(QFileDialog&)> act) : act_(std::move(act)) {
    QObject::connect(&watch_, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      watch_.stop();
      answered_ = true;
      act_(*dialog);
    });
    watch_.start(10);
  }
  [[nodiscard]] bool answered() const { return answered_; }

 private:
  std::function<void(QFileDialog&)> act_;
  QTimer watch_;
  bool answered_ = false;
};

TEST_F(QtWindowTest, OpenShowsAModalFileDialogWhileThePollGoesOn) {
  connect_and_identify();
  const TempDir folder;
  const auto earlier = folder.write("earlier.bin", sample_image(40, 1));
  const auto chosen = folder.write("firmware", sample_image(40, 2));  // no extension
  const auto window_dialog = window.form().OpenDialog1.run;
  open_through_hook(earlier.string());
  ASSERT_EQ(text_of(window, "Label_info"), qt(texts::ready_to_program));
  window.form().OpenDialog1.run = window_dialog;
  line->writes.clear();

  QStringList filters;
  QString preselected;
  bool modal = false;
  QString status_while_open;
  const AtTheFileDialog person([&](QFileDialog& dialog) {
    filters = dialog.nameFilters();
    preselected = dialog.selectedNameFilter();
    modal = dialog.isModal();
    // The device answers Open's identify while the dialog is still up.
    line->queue(device_reply(protocol::boot_plain));
    wait_for([&] { return line->incoming.empty(); });
    status_while_open = text_of(window, "Label_info");
    // The name box has the focus: type the path there and accept, as a person would.
    auto* name_box = qobject_cast<QLineEdit*>(dialog.focusWidget());
    ASSERT_NE(name_box, nullptr);
    QTest::keyClicks(name_box, QString::fromStdString(chosen.string()));
    static_cast<QDialog&>(dialog).accept();  // QFileDialog hides it; the dialog still runs its own
  });
  click(window, "Button_open");

  ASSERT_TRUE(person.answered());
  EXPECT_TRUE(modal);
  ASSERT_EQ(filters.size(), 3);
  EXPECT_TRUE(filters[0].startsWith("*.bin"));
  EXPECT_TRUE(filters[1].startsWith("*.*"));
  EXPECT_TRUE(filters[2].startsWith("Intel HEX"));
  EXPECT_TRUE(QDir::match(patterns_of(filters[2]), "blink.hex"));
  EXPECT_FALSE(QDir::match(patterns_of(filters[2]), "image.bin"));
  EXPECT_EQ(preselected, "*.bin");  // shown by its label, the pattern hidden
  // "*.*" means every file, as on Windows, the name without a dot included.
  EXPECT_TRUE(QDir::match(patterns_of(filters[0]), "image.bin"));
  EXPECT_FALSE(QDir::match(patterns_of(filters[0]), "firmware"));
  EXPECT_TRUE(QDir::match(patterns_of(filters[1]), "firmware"));
  EXPECT_TRUE(QDir::match(patterns_of(filters[1]), "image.bin"));

  // Ticks ran during the dialog: the identification reply was dispatched and shown.
  EXPECT_EQ(status_while_open, qt(texts::choose_firmware));
  // Then the chosen file was loaded and announced.
  EXPECT_EQ(text_of(window, "Label_info"), qt(texts::ready_to_program));
  EXPECT_TRUE(widget(window, "Button_prog").isEnabled());
  ASSERT_EQ(line->writes.size(), 2u);
  EXPECT_EQ(line->writes[1], (ByteArray{0x07, 0xAA, 0xD4, 0x28, 0x00, 0x00, 0x38}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(QtWindowTest, CancellingTheFileDialogLoadsNothing) {
  connect_and_identify();
  line->writes.clear();
  const AtTheFileDialog person([](QFileDialog& dialog) { dialog.reject(); });
  click(window, "Button_open");
  ASSERT_TRUE(person.answered());

  ASSERT_EQ(line->writes.size(), 1u);  // only Open's identify
  EXPECT_EQ(text_of(window, "Label_info"), qt(texts::choose_firmware));
  EXPECT_FALSE(widget(window, "Button_prog").isEnabled());
  EXPECT_TRUE(widget(window, "Button_open").isEnabled());
}

// `tarnwick PORT IMAGE` names the image in OpenDialog1.FileName before the
// window shows; so does a file opened before. The dialog comes up with that
// file chosen, and accepting it as it stands loads exactly that file.
TEST_F(QtWindowTest, OpenPreselectsTheFileNamedBeforeAndAcceptingLoadsIt) {
  const TempDir folder;
  const auto named = folder.write("named firmware.bin", sample_image(24, 3));
  window.form().OpenDialog1.FileName = named.string();
  connect_and_identify();
  line->writes.clear();

  QStringList chosen;
  const AtTheFileDialog person([&](QFileDialog& dialog) {
    chosen = dialog.selectedFiles();
    line->queue(device_reply(protocol::boot_plain));
    wait_for([&] { return line->incoming.empty(); });
    static_cast<QDialog&>(dialog).accept();
  });
  click(window, "Button_open");

  ASSERT_TRUE(person.answered());
  EXPECT_EQ(chosen, QStringList{QString::fromStdString(named.string())});
  EXPECT_EQ(text_of(window, "Label_info"), qt(texts::ready_to_program));
  ASSERT_EQ(line->writes.size(), 2u);
  EXPECT_EQ(line->writes[1], (ByteArray{0x07, 0xAA, 0xD4, 0x18, 0x00, 0x00, 0x28}));
  EXPECT_EQ(window.form().OpenDialog1.FileName, named.string());
}

// Files dragged from a file manager, as Qt hands them to the window.
QMimeData* dragged_files(const std::vector<std::filesystem::path>& paths) {
  auto* data = new QMimeData;
  QList<QUrl> urls;
  for (const auto& path : paths) urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
  data->setUrls(urls);
  return data;
}

// Drags `paths` over the window and drops them; whether the window took them.
bool drop_on(QWidget& window, const std::vector<std::filesystem::path>& paths) {
  const std::unique_ptr<QMimeData> data(dragged_files(paths));
  const QPoint centre = window.rect().center();
  QDragEnterEvent enter(centre, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(centre), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &drop);
  // Open runs once the drop has ended.
  QTest::qWait(50);
  return drop.isAccepted();
}

TEST_F(QtWindowTest, AFileDroppedOnTheWindowIsOpenedWhileOpenIsEnabled) {
  const TempDir folder;
  const auto image = folder.write("dropped.bin", sample_image(40, 4));
  const auto other = folder.write("other.bin", sample_image(40, 5));
  // A saved web page: refused outright, where text that may be an image asks.
  const auto notes = folder.write("notes.bin", bytes_of(html_page));

  // Before Connect, Open is disabled: the window refuses the drag.
  EXPECT_FALSE(drop_on(window, {image}));
  EXPECT_EQ(line->opens, 0);

  connect_and_identify();
  line->writes.clear();
  // Two files at once are not one image.
  EXPECT_FALSE(drop_on(window, {image, other}));
  EXPECT_TRUE(line->writes.empty());

  // What Open does with the dialog's answer: identify, load, size frame.
  ASSERT_TRUE(drop_on(window, {image}));
  ASSERT_TRUE(wait_for([&] { return text_of(window, "Label_info") == qt(texts::ready_to_program); }))
      << text_of(window, "Label_info").toStdString();
  ASSERT_EQ(line->writes.size(), 2u);
  EXPECT_EQ(line->writes[1], (ByteArray{0x07, 0xAA, 0xD4, 0x28, 0x00, 0x00, 0x38}));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(window.form().OpenDialog1.FileName, image.string()) << "the dialog opens there next time";

  // A file that is no firmware is refused in words, as from the dialog.
  ASSERT_TRUE(drop_on(window, {notes}));
  ASSERT_TRUE(wait_for([&] { return !errors.empty(); }));
  EXPECT_TRUE(errors.front().startsWith(qt(texts::not_firmware) + QStringLiteral("：image \"")))
      << errors.front().toStdString();
  EXPECT_FALSE(widget(window, "Button_prog").isEnabled());
}

// Presses a button of the next message box from inside the box's own event
// loop, as a person would, and keeps what the box showed.
struct BoxAnswerer {
  QMessageBox::StandardButton press;
  QString text;
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
  bool answered = false;
  QTimer timer;

  explicit BoxAnswerer(QMessageBox::StandardButton to_press) : press(to_press) {
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || answered || box->button(press) == nullptr) return;
      text = box->text();
      default_button = box->standardButton(box->defaultButton());
      answered = true;
      box->button(press)->click();
    });
    timer.start();
  }
};

TEST_F(QtWindowTest, AFileThatLooksLikeTextAsksWhetherToSendItAsItIsWithNoAsTheDefault) {
  const TempDir folder;
  const ByteArray content = bytes_of("Flash the HEX file beside this one, not me.\n");
  const auto notes = folder.write("notes.bin", content);
  connect_and_identify();
  window.form().OpenDialog1.run = [&](TOpenDialog& dialog) {
    dialog.FileName = notes.string();
    return true;
  };
  for (const auto press : {QMessageBox::No, QMessageBox::Yes}) {
    SCOPED_TRACE(press == QMessageBox::Yes ? "是" : "否");
    line->writes.clear();
    BoxAnswerer person(press);
    click(window, "Button_open");
    ASSERT_TRUE(wait_for([&] { return person.answered; }));
    EXPECT_EQ(person.default_button, QMessageBox::No);
    EXPECT_TRUE(person.text.startsWith(qt(texts::not_firmware) + QStringLiteral("：image \"")))
        << person.text.toStdString();
    EXPECT_TRUE(person.text.endsWith(qt(texts::send_as_is_question))) << person.text.toStdString();
    EXPECT_TRUE(errors.empty()) << "no second box after the question";
    if (press == QMessageBox::No) {
      EXPECT_FALSE(widget(window, "Button_prog").isEnabled());
      ASSERT_EQ(line->writes.size(), 1u) << "Open's identify, nothing more";
      continue;
    }
    ASSERT_TRUE(wait_for([&] { return text_of(window, "Label_info") == qt(texts::ready_to_program); }));
    EXPECT_TRUE(widget(window, "Button_prog").isEnabled());
    ByteArray size;
    protocol::build_size_frame(size, static_cast<std::int32_t>(content.size()));
    ASSERT_EQ(line->writes.size(), 2u);
    EXPECT_EQ(line->writes[1], size);
  }
}

TEST_F(QtWindowTest, EnterInThePortOrRateBoxPressesConnectWhenItIsEnabled) {
  struct Case {
    const char* box;
    bool connect_enabled;
  };
  for (const Case& c : {Case{"ComboBox_com", true}, Case{"ComboBox_baud", true}, Case{"ComboBox_com", false},
                        Case{"ComboBox_baud", false}}) {
    SCOPED_TRACE(std::string(c.box) + (c.connect_enabled ? "" : ", Connect disabled"));
    line = std::make_shared<FakeLine>();
    QtForm1 fresh(FormServices{[this](TStrings& target) {
                                 target = ports;
                                 return static_cast<std::int32_t>(target.size());
                               },
                               [this] { return make_fake_port(line); }},
                  [this](QWidget&, const QString& message) { errors.push_back(message); });
    fresh.form().Button_connect.Enabled = c.connect_enabled;
    type_into(fresh, "ComboBox_com", "/dev/pts/4");
    type_into(fresh, "ComboBox_baud", "57600");
    QTest::keyClick(widget<QComboBox>(fresh, c.box).lineEdit(), Qt::Key_Return);
    if (c.connect_enabled) {
      EXPECT_EQ(line->opens, 1);
      EXPECT_EQ(line->opened_path, "fake:/dev/pts/4");
      EXPECT_EQ(line->opened_rate, 57600u);
      EXPECT_EQ(text_of(fresh, "Button_connect"), qt(texts::disconnect));
    } else {
      EXPECT_EQ(line->opens, 0);
      EXPECT_EQ(text_of(fresh, "Button_connect"), qt(texts::connect));
    }
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(QtWindowTest, TheFileDialogOpensWhereTheLastImageWas) {
  const TempDir first;
  const TempDir second;
  const auto opened = first.write("opened.bin", sample_image(24, 6));
  const auto dropped = second.write("dropped.bin", sample_image(24, 7));
  connect_and_identify();
  const auto window_dialog = window.form().OpenDialog1.run;
  open_through_hook(opened.string());
  window.form().OpenDialog1.run = window_dialog;
  const auto folder_shown = [&] {
    QString folder;
    const AtTheFileDialog person([&](QFileDialog& dialog) {
      folder = dialog.directory().absolutePath();
      dialog.reject();
    });
    click(window, "Button_open");
    EXPECT_TRUE(person.answered());
    return folder.toStdString();
  };
  EXPECT_EQ(folder_shown(), first.path().string());

  ASSERT_TRUE(drop_on(window, {dropped}));
  EXPECT_EQ(folder_shown(), second.path().string());
}

// Qt's own texts come from Qt's translation, which the program installs as
// here; the dialog and the buttons of a message box then speak Chinese.
TEST_F(QtWindowTest, QtsOwnDialogsAndButtonsSpeakChinese) {
  QString problem;
  const std::unique_ptr<QTranslator> translation = qt_translation(problem);
  ASSERT_NE(translation, nullptr) << problem.toStdString();
  ASSERT_TRUE(QApplication::installTranslator(translation.get()));
  const auto chinese = [](const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
  };

  connect_and_identify();
  QStringList buttons;
  QString title;
  const AtTheFileDialog person([&](QFileDialog& dialog) {
    title = dialog.windowTitle();
    for (const QPushButton* button : dialog.findChildren<QPushButton*>()) {
      if (button->isVisible()) buttons << button->text();
    }
    dialog.reject();
  });
  click(window, "Button_open");
  ASSERT_TRUE(person.answered());
  EXPECT_TRUE(chinese(title)) << title.toStdString();
  ASSERT_GE(buttons.size(), 2) << buttons.join(", ").toStdString();
  for (const QString& text : buttons) EXPECT_TRUE(chinese(text)) << text.toStdString();

  QString ok;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    watch.stop();
    ok = box->button(QMessageBox::Ok)->text();
    box->accept();
  });
  watch.start(10);
  QtForm1::show_error_box(window, QStringLiteral("%1：test").arg(qt(texts::operation_failed)));
  EXPECT_TRUE(chinese(ok)) << ok.toStdString();
  QApplication::removeTranslator(translation.get());
}

}  // namespace
}  // namespace tarnwick::testing
