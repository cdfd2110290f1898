#pragma once
// The main window's behaviour, free of any GUI toolkit. Handlers change the
// control models and the form state; a face shows the models and calls the
// handlers on clicks, mouse-enter and timer ticks. A handler that fails throws
// (EConvertError, EInOutError); the face shows the text in a message box and
// the window stays usable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "com_port/com_port.h"
#include "common/byte_array.h"
#include "main_form/controls.h"
#include "main_form/form_layout.h"
#include "protocol/reply_receiver.h"
#include "protocol/block_plan.h"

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
};

// How long a run may hear nothing before the window says the device stopped answering.
inline constexpr std::chrono::seconds silence_before_stall_text{10};

class TForm1 {
 public:
  explicit TForm1(FormServices services = {});
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Controls, in declaration order.
  TImage Image1;
  TLabel Label_info;
  TLabel Label_reason;
  TButton Button_prog;
  TButton Button_open;
  TOpenDialog OpenDialog1;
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

  // Operations.
  void update_comport();
  void create_crc(std::uint8_t& crc_);
  void send_command(std::uint8_t comm_);
  void send_size_data(std::int32_t size_);
  void send_data();
  void send_next_data();
  void recive_comport();
  void resive_of_com();

  // Form state, shared by every operation of the window.
  std::unique_ptr<TComPort> com_port;
  ByteArray file_data;

 private:
  protocol::ReplyReceiver receiver_;

 public:
  ByteArray& rx_data = receiver_.data;
  ByteArray tx_data;
  std::int32_t block_size = 0;
  std::int32_t sent_count = 0;
  std::int32_t file_size = 0;
  bool connected = false;
  bool file_ready = false;
  bool frame_ok = false;
  bool programming = false;
  std::int32_t& rx_count = receiver_.count;
  std::int32_t& rx_idle = receiver_.idle;
  std::int32_t port_count = 0;

 private:
  void write_frame();
  // Sends `length` image bytes from `offset`, cut at the end of the image;
  // returns how many went out.
  std::int32_t send_block(std::int32_t offset, std::int32_t length);
  void ended_early();
  void end_run();
  void heard_reply();
  void check_for_stall();
  // `poll_tick`: counts towards the receiver's idle limit (a timer tick).
  void read_waiting(bool poll_tick);
  void show_reason(std::string_view reason, const std::string& detail = {});
  void show_disconnected();
  void show_port_lost();
  void identified(std::string_view kind);
  void transfer_reply(std::uint8_t code);

  FormServices services_;
  // The data frame that went out last, for data_request; reset by the size frame.
  protocol::SentBlock last_sent_;
  // The last block has gone out and the run waits for done.
  bool awaiting_done_ = false;
  std::chrono::steady_clock::time_point last_heard_{};
  bool stalled_ = false;
  std::string text_before_stall_;
};

// The one window, set by the program entry.
extern TForm1* Form1;

}  // namespace tarnwick
