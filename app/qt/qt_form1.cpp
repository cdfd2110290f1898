#include "app/qt/qt_form1.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick {

namespace {

const QString picture_resource = QStringLiteral(":/tarnwick/picture.jpg");
const QString icon_resource = QStringLiteral(":/tarnwick/tarnwick.png");

QString to_qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QStringList to_qt(const TStrings& items) {
  QStringList list;
  list.reserve(static_cast<qsizetype>(items.size()));
  for (const std::string& item : items) list << to_qt(item);
  return list;
}

// The layout's heights are negative: the character height in pixels, which is
// Qt's pixel size. A family the machine lacks falls back to its closest match,
// and glyphs it lacks (the Chinese texts) come from a font that has them.
QFont make_font(const layout::Font& wanted) {
  QFont font(to_qt(wanted.name));
  font.setPixelSize(-wanted.height);
  font.setBold(wanted.bold);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

// Windows reads "*.*" as "every file"; Qt would list only names with a dot.
QString qt_pattern(const std::string& pattern) { return pattern == "*.*" ? QStringLiteral("*") : to_qt(pattern); }

template <class Model>
struct WidgetFor;
template <>
struct WidgetFor<TImage> {
  using type = QLabel;
};
template <>
struct WidgetFor<TLabel> {
  using type = QLabel;
};
template <>
struct WidgetFor<TButton> {
  using type = QPushButton;
};
template <>
struct WidgetFor<TComboBox> {
  using type = QComboBox;
};
template <>
struct WidgetFor<TProgressBar> {
  using type = QProgressBar;
};

// Labels size themselves to their text, as auto-sized labels do; a wrapped
// label keeps its width and grows to the height of its lines. The layout's
// widths fit the design font; where a fallback font makes a single word wider,
// the label widens rather than cut the word.
void fit_label(QLabel& label, const layout::Control& place) {
  if (place.word_wrap) {
    const int width = std::max(place.width, label.minimumSizeHint().width());
    label.resize(width, label.heightForWidth(width));
  } else {
    label.resize(label.sizeHint());
  }
}

void prepare(QLabel& picture, const TImage&, const layout::Control&) {
  picture.setPixmap(QPixmap(picture_resource));
  picture.setAlignment(Qt::AlignLeft | Qt::AlignTop);
  picture.setScaledContents(false);
}

void prepare(QLabel& label, const TLabel&, const layout::Control& place) {
  label.setTextFormat(Qt::PlainText);
  label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label.setWordWrap(place.word_wrap);
}

void prepare(QPushButton& button, const TButton&, const layout::Control&) { button.setAutoDefault(false); }

void prepare(QComboBox& box, const TComboBox&, const layout::Control&) {
  box.setEditable(true);
  box.setMaxVisibleItems(layout::combo_visible_rows);
  // The list is whatever the form put there: Enter must not add the typed text.
  box.setInsertPolicy(QComboBox::NoInsert);
}

void prepare(QProgressBar& bar, const TProgressBar&, const layout::Control&) {
  bar.setOrientation(Qt::Horizontal);
  bar.setTextVisible(false);
}

void show_model(QLabel&, const TImage&, const layout::Control&) {}

// A one-line label with a hint is cut in its middle to its place, so the
// start and the end of a long reason stay in view; the hint shows it whole.
QString shown_caption(const QLabel& label, const TLabel& model, const layout::Control& place) {
  if (place.word_wrap || model.Hint.empty()) return to_qt(model.Caption);
  const QFontMetrics metrics(label.font());
  return to_qt(elide_middle(
      model.Caption, [&](const std::string& text) { return metrics.horizontalAdvance(to_qt(text)) <= place.width; }));
}

void show_model(QLabel& label, const TLabel& model, const layout::Control& place) {
  const QString caption = shown_caption(label, model, place);
  const QString hint = to_qt(model.Hint);
  if (label.toolTip() != hint) label.setToolTip(hint);
  if (label.text() == caption) return;
  label.setText(caption);
  fit_label(label, place);
}

void show_model(QPushButton& button, const TButton& model, const layout::Control&) {
  const QString caption = to_qt(model.Caption);
  if (button.text() != caption) button.setText(caption);
  button.setEnabled(model.Enabled);
}

// Only what differs is touched: rewriting the text would move the caret of a
// user who is typing, and refilling the list would reset the text.
void show_model(QComboBox& box, const TComboBox& model, const layout::Control&) {
  if (const QString hint = to_qt(model.Hint); box.toolTip() != hint) box.setToolTip(hint);
  const QStringList items = to_qt(model.Items);
  QStringList shown_items;
  for (int row = 0; row < box.count(); ++row) shown_items << box.itemText(row);
  const bool refill = shown_items != items;
  if (refill) {
    box.clear();
    box.addItems(items);
    // The box is narrow; its list opens as wide as its longest name.
    const QFontMetrics metrics(box.view()->font());
    int widest = 0;
    for (const QString& item : items) widest = std::max(widest, metrics.horizontalAdvance(item));
    box.view()->setMinimumWidth(widest + 4 * metrics.averageCharWidth());
  }
  const QString text = to_qt(model.Text);
  if (refill || box.currentText() != text) {
    box.setCurrentIndex(model.ItemIndex());
    box.setEditText(text);
    // A name wider than the box shows its start, as a native box does.
    box.lineEdit()->setCursorPosition(0);
  }
  // A box locked while connected shows the start of what was typed into it.
  if (box.isEnabled() && !model.Enabled) box.lineEdit()->setCursorPosition(0);
  box.setEnabled(model.Enabled);
}

// A native progress bar clamps the position into its range; QProgressBar
// ignores a value outside it, and with an empty range it turns into a busy
// indicator, which the form never asks for.
void show_model(QProgressBar& bar, const TProgressBar& model, const layout::Control&) {
  if (model.Max > model.Min) {
    bar.setRange(model.Min, model.Max);
    bar.setValue(std::clamp(model.Position, model.Min, model.Max));
  } else {
    bar.setRange(0, 1);
    bar.setValue(0);
  }
}

// The dialog Open shows: the model's filters, its FilterIndex preselected.
void prepare_open_dialog(QFileDialog& dialog, const TOpenDialog& model) {
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Each entry shows its own label; the pattern in brackets is what Qt matches.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  QStringList filters;
  for (const TOpenDialog::Entry& entry : model.entries()) {
    filters << QStringLiteral("%1 (%2)").arg(to_qt(entry.label), qt_pattern(entry.pattern));
  }
  dialog.setNameFilters(filters);
  const auto preselected = static_cast<qsizetype>(model.ShownFilterIndex()) - 1;
  if (preselected >= 0 && preselected < filters.size()) dialog.selectNameFilter(filters.at(preselected));
}

template <class Model>
auto& widget_of(QWidget* widget) {
  return *static_cast<typename WidgetFor<Model>::type*>(widget);
}

}  // namespace

void QtForm1::show_error_box(QWidget& window, const QString& message) {
  QMessageBox::critical(&window, window.windowTitle(), message);
}

QtForm1::QtForm1(FormServices services, ErrorReporter report_error)
    : form_(std::move(services)), report_error_(std::move(report_error)), loop_(form_, *this), timer_(this) {
  setObjectName(QStringLiteral("Form1"));
  setAcceptDrops(true);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setWindowTitle(to_qt(layout::window.caption));
  setWindowIcon(QIcon(icon_resource));
  setFont(make_font(layout::window.font));
  setFixedSize(layout::window.client_width, layout::window.client_height);

  build_controls();
  set_tab_order();
  centre_on_desktop();
  bind_events();

  run(&TForm1::FormCreate);
}

QtForm1::~QtForm1() {
  timer_.stop();
  if (port_box_ != nullptr) port_box_->removeEventFilter(this);
}

void QtForm1::build_controls() {
  for (const TForm1::ControlBinding& binding : form_.controls()) {
    QWidget* widget = std::visit(
        [&](auto* model) -> QWidget* {
          using Model = std::remove_pointer_t<decltype(model)>;
          auto* created = new typename WidgetFor<Model>::type(this);
          prepare(*created, *model, binding.layout);
          return created;
        },
        binding.model);
    widget->setObjectName(to_qt(binding.layout.name));
    widget->setFont(make_font(binding.layout.font));
    widget->setGeometry(binding.layout.left, binding.layout.top, binding.layout.width, binding.layout.height);
    shown_.push_back({binding.layout, binding.model, widget});
  }
  // The models hold the opening texts already; labels take their size from them.
  show_models();

  port_box_ = findChild<QComboBox*>(QStringLiteral("ComboBox_com"));
  port_box_->installEventFilter(this);
}

void QtForm1::bind_events() {
  for (const ClickBinding& binding : click_bindings) {
    connect(findChild<QPushButton*>(to_qt(binding.control)), &QPushButton::clicked, this,
            [this, handler = binding.handler] { run(handler); });
  }
  // Enter in the port or the rate box presses Connect, as a person who has
  // just typed the port expects; not while Connect is disabled.
  for (const char* name : {"ComboBox_com", "ComboBox_baud"}) {
    connect(findChild<QComboBox*>(QString::fromLatin1(name))->lineEdit(), &QLineEdit::returnPressed, this, [this] {
      if (form_.Button_connect.Enabled) run(&TForm1::Button_connectClick);
    });
  }
  timer_.setObjectName(QStringLiteral("Timer1"));
  connect(&timer_, &QTimer::timeout, this, [this] { run(&TForm1::Timer1Timer); });
  form_.OpenDialog1.run = [this](TOpenDialog& dialog) { return run_open_dialog(dialog); };
  // 否 is the default button: Enter, pressed out of habit, sends nothing.
  form_.QuestionBox1.run = [this](const std::string& question) {
    return QMessageBox::question(this, windowTitle(), QString::fromUtf8(question), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  };
}

void QtForm1::set_tab_order() {
  QWidget* previous = nullptr;
  for (const layout::Control* control : tab_order()) {
    QWidget* widget = findChild<QWidget*>(to_qt(control->name));
    if (previous != nullptr) setTabOrder(previous, widget);
    previous = widget;
  }
}

void QtForm1::centre_on_desktop() {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect frame = frameGeometry();
  const ScreenRect placed =
      centred_in({area.left(), area.top(), area.width(), area.height()}, frame.width(), frame.height());
  move(placed.left, placed.top);
}

bool QtForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == port_box_ && event->type() == QEvent::Enter) run(&TForm1::ComboBox_comMouseEnter);
  return QWidget::eventFilter(watched, event);
}

std::optional<QString> QtForm1::droppable_file(const QMimeData* dragged) const {
  if (!form_.Button_open.Enabled || dragged == nullptr || !dragged->hasUrls()) return std::nullopt;
  const QList<QUrl> urls = dragged->urls();
  if (urls.size() != 1 || !urls.first().isLocalFile()) return std::nullopt;
  return urls.first().toLocalFile();
}

void QtForm1::dragEnterEvent(QDragEnterEvent* event) {
  // Refused here, the pointer shows that a drop would do nothing.
  if (droppable_file(event->mimeData())) event->acceptProposedAction();
}

void QtForm1::dragMoveEvent(QDragMoveEvent* event) {
  if (droppable_file(event->mimeData())) event->acceptProposedAction();
}

void QtForm1::dropEvent(QDropEvent* event) {
  const std::optional<QString> file = droppable_file(event->mimeData());
  if (!file) return;
  event->acceptProposedAction();
  // After the drop has ended: Open may show a message box, which must not
  // keep the program the file came from waiting for the end of its drag.
  const std::string path = QFile::encodeName(*file).toStdString();
  QTimer::singleShot(0, this, [this, path] { loop_.run([&path](TForm1& form) { form.open_dropped_file(path); }); });
}

bool QtForm1::run_open_dialog(TOpenDialog& model) {
  QFileDialog dialog(this);
  prepare_open_dialog(dialog, model);
  // Where the last image was: a user who builds and flashes again finds it there.
  if (const std::string folder = model.InitialDir(); !folder.empty()) {
    dialog.setDirectory(QFile::decodeName(folder.c_str()));
  }
  // The file named before (on the command line, or opened last) is preselected.
  if (!model.FileName.empty()) dialog.selectFile(QFile::decodeName(model.FileName.c_str()));
  // exec() spins an event loop, so Timer1 keeps polling the port meanwhile.
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  model.FileName = QFile::encodeName(chosen.first()).toStdString();
  return true;
}

void QtForm1::run(void (TForm1::*handler)()) { loop_.run(handler); }

void QtForm1::report_error(const std::string& message) { report_error_(*this, QString::fromUtf8(message)); }

void QtForm1::watch_port() {
  const std::intptr_t handle = form_.input_handle();
  if (handle == watched_handle_) return;
  // The old descriptor is closed or about to be: never leave it watched.
  delete port_watch_;
  port_watch_ = nullptr;
  watched_handle_ = handle;
  if (handle < 0) return;
  port_watch_ = new QSocketNotifier(static_cast<qintptr>(handle), QSocketNotifier::Read, this);
  connect(port_watch_, &QSocketNotifier::activated, this, [this] { run(&TForm1::port_input); });
}

void QtForm1::take_user_input() {
  for (const ShownControl& each : shown_) {
    if (auto* const* box = std::get_if<TComboBox*>(&each.model)) {
      (*box)->Text = widget_of<TComboBox>(each.widget).currentText().toStdString();
    }
  }
}

void QtForm1::show_models() {
  for (const ShownControl& each : shown_) {
    std::visit(
        [&](auto* model) {
          using Model = std::remove_pointer_t<decltype(model)>;
          show_model(widget_of<Model>(each.widget), *model, each.layout);
        },
        each.model);
  }
  show_timer();
  watch_port();
}

void QtForm1::show_timer() {
  const TimerSetting wanted = timer_setting(form_.Timer1);
  if (!wanted.running) {
    timer_.stop();
    return;
  }
  const auto interval = static_cast<int>(std::min<std::uint32_t>(wanted.interval, std::numeric_limits<int>::max()));
  if (!timer_.isActive() || timer_.interval() != interval) timer_.start(interval);
}

}  // namespace tarnwick
