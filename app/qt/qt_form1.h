#pragma once
// The main window drawn with Qt Widgets. It only shows TForm1: it builds a
// widget for every control of the layout, hands clicks, the mouse entering the
// port box, Enter in the port and rate boxes, a file dropped on the window,
// timer ticks and input on the connected port to TForm1's handlers, and after
// each of them shows the control models again. Behaviour belongs in TForm1,
// not here.
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "main_form/handler_loop.h"
#include "main_form/tform1.h"

class QComboBox;
class QDropEvent;
class QMimeData;
class QSocketNotifier;

namespace tarnwick {

class QtForm1 : public QWidget, private HandlerLoop::Face {
 public:
  // Tells the user what a failed handler threw. The window must stay usable
  // afterwards, so a reporter may block (a modal box) but must not throw.
  using ErrorReporter = std::function<void(QWidget& window, const QString& message)>;
  static void show_error_box(QWidget& window, const QString& message);

  // Builds the window and runs FormCreate, as creating the form does.
  explicit QtForm1(FormServices services = {}, ErrorReporter report_error = show_error_box);
  ~QtForm1() override;
  QtForm1(const QtForm1&) = delete;
  QtForm1& operator=(const QtForm1&) = delete;

  // The models and handlers behind the widgets. Tests replace
  // form().OpenDialog1.run to answer the file dialog themselves.
  TForm1& form() { return form_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A file dragged over the window is taken, as Open takes the file the
  // dialog returns, only while Open is enabled and only one file at a time.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  struct ShownControl {
    const layout::Control& layout;
    TForm1::ControlModel model;
    QWidget* widget;
  };

  void build_controls();
  void set_tab_order();
  void bind_events();
  void centre_on_desktop();
  bool run_open_dialog(TOpenDialog& dialog);
  // The one local file being dragged, when the window takes it now.
  std::optional<QString> droppable_file(const QMimeData* dragged) const;

  // Runs one handler through the shared handler loop.
  void run(void (TForm1::*handler)());
  void take_user_input() override;
  void show_models() override;
  void report_error(const std::string& message) override;
  void show_timer();
  // Wakes the form the moment the connected port has input (port_input),
  // so a reply is answered without waiting for the next tick.
  void watch_port();

  TForm1 form_;
  ErrorReporter report_error_;
  HandlerLoop loop_;
  std::vector<ShownControl> shown_;
  QComboBox* port_box_ = nullptr;
  QTimer timer_;
  QSocketNotifier* port_watch_ = nullptr;
  std::intptr_t watched_handle_ = -1;
};

}  // namespace tarnwick
