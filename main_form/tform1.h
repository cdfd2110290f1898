#pragma once
// The main window's behaviour, free of any GUI toolkit. Handlers change the
// control models; a face shows the models and calls the handlers on clicks,
// mouse-enter, timer ticks and port input. A handler that fails throws
// (EConvertError, EInOutError, ImageRefused); the face shows the text in a
// message box and the window stays usable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "com_port/adapter_identity.h"
#include "com_port/com_port.h"
#include "common/byte_array.h"
#include "main_form/controls.h"
#include "main_form/form_layout.h"
#include "protocol/host_run.h"
#include "protocol/run_defaults.h"

namespace tarnwick {

// A text that is not a whole number in the signed 32-bit range.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::int32_t StrToInt(const std::string& text);

// What the window needs from the machine; tests replace these.
struct FormServices {
  std::function<std::int32_t(TStrings&)> list_ports = list_com_ports;
  std::function<std::unique_ptr<TComPort>()> make_port = [] { return std::make_unique<TComPort>(); };
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<AdapterIdentity(const std::string& port)> identify_adapter = adapter_identity;
};

struct FirmwareImage;
// The line under the status after Open, in the window's language: the
// file's name, size and CRC-32, and for a HEX file what goes and what was
// left out. `file` is the name shown (the caption takes the file's name, the
// tooltip its whole path).
std::string loaded_image_text(const FirmwareImage& image, const std::string& file);
// The port box's tooltip: the port as typed or listed, whole, and the
// adapter's maker, product and serial number where the system knows them.
std::string port_hint_text(const std::string& port, const AdapterIdentity& adapter);

// How long a run may hear nothing before the window says the device stopped answering.
inline constexpr std::chrono::seconds silence_before_stall_text = protocol::window_stall_notice;
// How long Connect waits for the bootloader's answer before it says there is none.
inline constexpr std::chrono::seconds silence_before_unanswered_text = protocol::window_unanswered_notice;

// The window: it shows what the host engine (protocol/host_run.h) decides and
// hands it the user's clicks, the port's bytes and the time. No rule of the
// wire is decided here.
class TForm1 {
 public:
  explicit TForm1(FormServices services = {});
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Controls, in declaration order.
  TImage Image1;
  TLabel Label_info;
  TLabel Label_reason;
  TButton Button_prog;
  TButton Button_open;
  TOpenDialog OpenDialog1;
  // Asks whether a file that looks like text goes out as it is.
  TQuestionBox QuestionBox1;
  TProgressBar ProgressBar1;
  TLabel Label1;
  TLabel Label3;
  TLabel Label5;
  TLabel Label_code;
  TComboBox ComboBox_com;
  TComboBox ComboBox_baud;
  TButton Button_connect;
  TTimer Timer1;

  using ControlModel = std::variant<TImage*, TLabel*, TButton*, TComboBox*, TProgressBar*>;
  struct ControlBinding {
    const layout::Control& layout;
    ControlModel model;
  };
  // Each visible control with its layout and model, in creation order.
  std::array<ControlBinding, layout::controls.size()> controls();

  // Handlers.
  void FormCreate();
  void ComboBox_comMouseEnter();
  void Button_connectClick();
  void Timer1Timer();
  void Button_openClick();
  void Button_progClick();
  // A file dropped on the window: what Open does with the file the dialog
  // would have returned (identify, load, size frame), without the dialog.
  // Nothing happens while Open is disabled, as for a click.
  void open_dropped_file(const std::string& path);

  // The port has input waiting: the receive and dispatch of a tick, at once,
  // so that each reply is answered the moment it is whole instead of at the
  // next tick. It does not count as a tick for the receiver's idle limit.
  // Does nothing while the timer is off (not connected).
  void port_input();
  // What a face's event loop watches for port_input: the open port's
  // descriptor (POSIX) or handle (Windows) while connected, else -1.
  [[nodiscard]] std::intptr_t input_handle() const;
  // For a face whose event loop waits in the port itself (Windows, where a
  // port's handle cannot be watched cheaply): waits at most `limit` for
  // input while connected; true when input is waiting or the line was lost,
  // either of which port_input then handles. False when nothing came, and
  // at once while the timer is off.
  bool wait_for_input(std::chrono::milliseconds limit);

  // The refresh of the port and rate lists (mouse-enter and window creation).
  void update_comport();

 private:
  // The receiver: reads what the port has waiting and hands it to the engine.
  // `poll_tick`: a timer tick, which counts towards the idle limit.
  void recive_comport(bool poll_tick);
  // The dispatcher: writes what the engine decided to send and shows what
  // happened.
  void resive_of_com();
  void send_command(std::uint8_t comm_);
  void send_size_data(std::int32_t size_);
  void send_next_data();
  void write_due_frames();
  void show(const protocol::HostEvent& event);
  void identified(const protocol::HostEvent& event);
  void run_ended(const protocol::HostEvent& event);
  void show_reason(std::string_view reason, const std::string& detail = {});
  // A reason-line text that only informs, which a lost line replaces.
  void show_note(std::string_view note, const std::string& detail = {});
  void show_disconnected();
  void show_port_lost(const std::string& reason);
  void show_port_hint();
  [[nodiscard]] protocol::HostOptions engine_options() const;
  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return services_.now(); }

  FormServices services_;
  // Form state, shared by every operation of the window.
  std::unique_ptr<TComPort> com_port;
  ByteArray file_data;
  std::int32_t file_size = 0;
  bool connected = false;
  bool file_ready = false;
  std::int32_t port_count = 0;

  protocol::HostRun run_;
  std::string text_before_stall_;
  // The reason line holds a note (see show_note), not why something failed.
  bool reason_is_note_ = false;
};

// The one window, set by the program entry.
extern TForm1* Form1;

}  // namespace tarnwick
