#include "main_form/tform1.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "image_file/image_file.h"
#include "image_file/firmware_image.h"
#include "main_form/texts.h"
#include "protocol/frames.h"

namespace tarnwick {

TForm1* Form1 = nullptr;

namespace {
constexpr int default_rate_item = 6;  // "19200"
}

std::int32_t StrToInt(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  std::int32_t value = 0;
  if (first != std::string::npos) {
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    if (*begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error == std::errc() && stop == end) return value;
  }
  throw EConvertError("'" + text + "' is not a valid integer value");
}

TForm1::TForm1(FormServices services) : services_(std::move(services)) {
  Label_info.Caption = texts::disconnected;
  Label1.Caption = texts::description;
  Label3.Caption = texts::version;
  Label5.Caption = texts::title;
  Button_prog = {std::string(texts::program_button), false};
  Button_open = {std::string(texts::open_button), false};
  Button_connect = {std::string(texts::connect), true};
}

TForm1::~TForm1() {
  release(file_data);
  release(rx_data);
  release(tx_data);
}

std::array<TForm1::ControlBinding, layout::controls.size()> TForm1::controls() {
  auto bind = [](std::string_view name, ControlModel model) {
    return ControlBinding{layout::control(name), model};
  };
  return {bind("Image1", &Image1),
          bind("Label_info", &Label_info),
          bind("Label_reason", &Label_reason),
          bind("Label1", &Label1),
          bind("Label3", &Label3),
          bind("Label5", &Label5),
          bind("Label_code", &Label_code),
          bind("Button_prog", &Button_prog),
          bind("Button_open", &Button_open),
          bind("ProgressBar1", &ProgressBar1),
          bind("ComboBox_com", &ComboBox_com),
          bind("ComboBox_baud", &ComboBox_baud),
          bind("Button_connect", &Button_connect)};
}

// ---- window and port lists ------------------------------------------------

void TForm1::FormCreate() {
  port_count = 0;
  update_comport();
  file_size = 0;
  rx_count = 0;
  file_ready = false;
  programming = false;
}

void TForm1::ComboBox_comMouseEnter() { update_comport(); }

void TForm1::update_comport() {
  if (services_.list_ports(ComboBox_com.Items) <= 0) return;
  const auto listed = static_cast<std::int32_t>(ComboBox_com.Items.size());
  if (listed != port_count) ComboBox_com.select(0);
  list_baud_rates(ComboBox_baud.Items);
  // A rate the user picked or typed stays; an empty box gets the usual one.
  if (ComboBox_baud.Text.empty()) ComboBox_baud.select(default_rate_item);
  if (!com_port) com_port = services_.make_port();
  port_count = listed;
}

// ---- frames -----------------------------------------------------------------

void TForm1::create_crc(std::uint8_t& crc_) {
  if (tx_data.empty()) return;
  const std::size_t length = tx_data[0];
  if (length < protocol::min_reply_length || length > tx_data.size()) return;
  crc_ = protocol::checksum(std::span(tx_data).first(length - 1));
}

void TForm1::write_frame() {
  // A closed or missing port sends nothing; the user sees it as no reply.
  if (com_port) com_port->WriteData(tx_data.data(), static_cast<std::int32_t>(tx_data.size()));
}

void TForm1::send_command(std::uint8_t comm_) {
  protocol::build_command_frame(tx_data, comm_);
  write_frame();
}

void TForm1::send_size_data(std::int32_t size_) {
  protocol::build_size_frame(tx_data, size_);
  write_frame();
  release(tx_data);
  sent_count = 0;
  last_sent_ = {};
}

void TForm1::send_data() {
  if (const std::int32_t sent = send_block(sent_count, block_size); sent > 0) last_sent_ = {sent_count, sent};
}

std::int32_t TForm1::send_block(std::int32_t offset, std::int32_t length) {
  // Only image bytes ever go out: a block that would reach past the end of
  // the image is cut there, and nothing is sent when no byte is left.
  const std::int64_t image_end = std::min<std::int64_t>(file_size, static_cast<std::int64_t>(file_data.size()));
  if (offset < 0) return 0;
  const std::int64_t bytes = std::min<std::int64_t>(length, image_end - offset);
  if (bytes < 1) return 0;
  protocol::build_data_frame(tx_data, std::span(file_data).subspan(static_cast<std::size_t>(offset),
                                                                   static_cast<std::size_t>(bytes)));
  write_frame();
  release(tx_data);
  return static_cast<std::int32_t>(bytes);
}

// ---- connection and reception ----------------------------------------------

namespace {

std::string_view port_failure_text(PortErrorKind kind) {
  switch (kind) {
    case PortErrorKind::not_found: return texts::port_not_found;
    case PortErrorKind::permission_denied: return texts::port_permission_denied;
    case PortErrorKind::in_use: return texts::port_in_use;
    case PortErrorKind::not_a_serial_port: return texts::port_not_serial;
    case PortErrorKind::settings_refused: return texts::port_settings_refused;
    default: return texts::port_failed;
  }
}

}  // namespace

void TForm1::show_reason(std::string_view reason, const std::string& detail) {
  Label_reason.Caption = std::string(reason);
  if (!detail.empty()) Label_reason.Caption += "：" + detail;
  Label_reason.Hint = Label_reason.Caption;
}

void TForm1::Button_connectClick() {
  Timer1.Enabled = false;
  Label_code.Caption.clear();
  Label_reason = {};
  // Until a refresh finds a port there is no port object; one typed into the
  // box (a new adapter, a pseudo-terminal) is still worth trying.
  if (!com_port) com_port = services_.make_port();
  // With nothing to choose from and nothing typed, a hint helps more than a
  // conversion error about an empty text.
  const bool connecting_now = !com_port->Connected();
  if (connecting_now && ComboBox_com.Text.empty()) return show_reason(texts::choose_port);
  if (connecting_now && ComboBox_baud.Text.empty() && ComboBox_baud.Items.empty()) {
    return show_reason(texts::choose_rate);
  }
  com_port->SetPort(ComboBox_com.Text);
  com_port->SetBaudRate(static_cast<std::uint32_t>(StrToInt(ComboBox_baud.Text)));

  if (com_port->Connected()) {
    com_port->Close();
    show_disconnected();
    return;
  }
  if (!com_port->Open()) {
    Label_info.Caption = texts::port_busy;
    show_reason(port_failure_text(com_port->LastErrorKind()), com_port->LastError());
    return;
  }
  Button_connect.Caption = texts::disconnect;
  ComboBox_com.Enabled = false;
  ComboBox_baud.Enabled = false;
  Label_info.Caption = texts::connecting;
  connected = true;
  Timer1.Enabled = true;
  rx_count = 0;
  rx_idle = 0;
  send_command(protocol::identify);
}

void TForm1::show_disconnected() {
  end_run();
  Button_connect.Caption = texts::connect;
  ComboBox_com.Enabled = true;
  ComboBox_baud.Enabled = true;
  Label_info.Caption = texts::disconnected;
  connected = false;
  Button_open.Enabled = false;
  ProgressBar1.Position = 0;
  Button_prog.Enabled = false;
  programming = false;
}

void TForm1::Timer1Timer() {
  recive_comport();
  resive_of_com();
  if (rx_count == 0) release(rx_data);
  check_for_stall();
}

void TForm1::check_for_stall() {
  const bool run_waits = file_ready && (programming || awaiting_done_);
  if (!run_waits || stalled_ || services_.now() - last_heard_ < silence_before_stall_text) return;
  stalled_ = true;
  text_before_stall_ = Label_info.Caption;
  Label_info.Caption = texts::device_not_answering;
}

void TForm1::heard_reply() {
  last_heard_ = services_.now();
  if (!stalled_) return;
  stalled_ = false;
  // The device answers again: the run goes on under the text it had.
  if (programming || awaiting_done_) Label_info.Caption = text_before_stall_;
}

void TForm1::port_input() {
  if (!Timer1.Enabled) return;
  frame_ok = false;
  read_waiting(false);
  resive_of_com();
  if (rx_count == 0) release(rx_data);
}

std::intptr_t TForm1::input_handle() const {
  return Timer1.Enabled && com_port ? com_port->NativeHandle() : -1;
}

void TForm1::recive_comport() {
  frame_ok = false;
  read_waiting(true);
}

void TForm1::read_waiting(bool poll_tick) {
  if (!com_port || !com_port->Connected()) {
    show_port_lost();
    return;
  }
  if (poll_tick && receiver_.note_poll()) return;
  const std::int32_t waiting = com_port->InputBuffer();
  if (waiting < 0) {
    show_port_lost();
    return;
  }
  if (waiting < 1) return;

  ByteArray incoming(static_cast<std::size_t>(waiting));
  std::int32_t delivered = 0;
  com_port->ReadData(incoming.data(), waiting, delivered);
  frame_ok = receiver_.take(std::span(incoming).first(static_cast<std::size_t>(delivered))) ==
             protocol::ReceiveOutcome::accepted;
}

void TForm1::show_port_lost() {
  // The port closed itself (device removed, line hung up, a write failed):
  // show it as disconnected rather than keep a connected look over a dead port.
  if (!connected) return;
  Timer1.Enabled = false;
  Label_code.Caption.clear();
  show_disconnected();
}

void TForm1::resive_of_com() {
  if (!frame_ok || !protocol::has_reply_markers(rx_data)) return;
  heard_reply();
  const std::uint8_t code = rx_data[3];
  if (code == protocol::boot_encrypted) identified(texts::encrypted_bootloader);
  if (code == protocol::boot_plain) identified(texts::plain_bootloader);
  if (!file_ready) return;
  transfer_reply(code);
}

void TForm1::identified(std::string_view kind) {
  Label_info.Caption = texts::choose_firmware;
  file_ready = false;
  // Without a loaded image a run cannot start: the device waits for a size.
  Button_prog.Enabled = false;
  end_run();
  Button_open.Enabled = true;
  Label_code.Caption = kind;
}

// ---- loading and transfer ---------------------------------------------------

void TForm1::Button_openClick() {
  send_command(protocol::identify);
  if (!OpenDialog1.Execute()) return;
  if (!connected) return;
  const std::filesystem::path path = path_from_utf8(OpenDialog1.FileName);
  if (!names_a_file(path)) return;

  Label_reason = {};
  FirmwareImage image;
  ImageOptions options;
  // An empty file is announced like any other; the device decides.
  options.accept_empty = true;
  try {
    image = read_firmware_image(path, options);
  } catch (const ImageRefused& refused) {
    Button_prog.Enabled = false;
    file_ready = false;
    if (refused.reason() == ImageRefused::Reason::too_large) {
      file_size = static_cast<std::int32_t>(
          std::min<std::uint64_t>(refused.size(), std::numeric_limits<std::int32_t>::max()));
      Label_info.Caption = texts::file_too_large;
      return;
    }
    // The face shows the whole text in a message box; the reason line keeps
    // it in view once the box is gone.
    show_reason(refused.reason() == ImageRefused::Reason::not_firmware ? texts::not_firmware : texts::bad_hex_file,
                refused.what());
    throw;
  }
  file_size = static_cast<std::int32_t>(image.bytes.size());
  file_data = image.bytes;
  file_ready = true;
  Button_prog.Enabled = true;
  Label_info.Caption = texts::ready_to_program;
  if (image.format == ImageFormat::intel_hex) show_reason(texts::hex_loaded, describe(image));
  send_size_data(file_size);
}

void TForm1::open_dropped_file(const std::string& path) {
  if (!Button_open.Enabled) return;
  // The dialog answers with the dropped file; the face's own dialog comes
  // back however Open ends, a refused file included.
  auto face_dialog = std::exchange(OpenDialog1.run, [&path](TOpenDialog& dialog) {
    dialog.FileName = path;
    return true;
  });
  struct Restore {
    TOpenDialog& dialog;
    decltype(dialog.run) run;
    ~Restore() { dialog.run = std::move(run); }
  } restore{OpenDialog1, std::move(face_dialog)};
  Button_openClick();
}

void TForm1::Button_progClick() {
  if (!connected) return;
  block_size = protocol::max_block_size;
  Button_prog.Enabled = false;
  Button_open.Enabled = false;
  programming = true;
  end_run();
  last_heard_ = services_.now();
  send_next_data();
}

void TForm1::end_run() {
  awaiting_done_ = false;
  stalled_ = false;
}

void TForm1::send_next_data() {
  const bool last_block = std::int64_t{sent_count} + block_size > file_size;
  if (last_block) block_size = file_size - sent_count;
  send_data();
  if (last_block) {
    programming = false;
    awaiting_done_ = true;
  } else {
    sent_count += block_size;
  }
}

void TForm1::transfer_reply(std::uint8_t code) {
  switch (code) {
    case protocol::size_rejected:
      end_run();
      file_ready = false;
      Button_open.Enabled = true;
      Button_prog.Enabled = false;
      Label_info.Caption = texts::size_refused;
      break;
    case protocol::block_ok:
      if (!programming) break;
      Label_info.Caption = texts::upgrading;
      send_next_data();
      ProgressBar1.Max = file_size;
      ProgressBar1.Position = sent_count;
      break;
    case protocol::data_request:
      // The device could not store the block it was sent last: that block
      // again, same offset and bytes, and the run stays where it is.
      if (last_sent_.any()) send_block(last_sent_.offset, last_sent_.length);
      break;
    case protocol::done:
      if (!protocol::done_completes(last_sent_.end(), file_size)) {
        ended_early();
        break;
      }
      end_run();
      send_command(protocol::finish);
      Label_info.Caption = texts::complete;
      // A finished image shows a full bar, whatever an earlier run left in Max.
      ProgressBar1.Max = std::max(file_size, 1);
      ProgressBar1.Position = ProgressBar1.Max;
      file_size = 0;
      rx_count = 0;
      file_ready = false;
      programming = false;
      break;
    default:
      break;
  }
}

void TForm1::ended_early() {
  // No finish: the device stays in its bootloader, so the user can program
  // again after reconnecting. The buttons end as after a finished run.
  end_run();
  Label_info.Caption = texts::ended_early;
  file_size = 0;
  rx_count = 0;
  file_ready = false;
  programming = false;
  Button_open.Enabled = false;
  Button_prog.Enabled = false;
}

}  // namespace tarnwick
