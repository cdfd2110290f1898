#include "main_form/tform1.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>

#include "common/crc32.h"
#include "image_file/firmware_image.h"
#include "image_file/image_file.h"
#include "main_form/texts.h"
#include "protocol/frames.h"
#include "protocol/reply_receiver.h"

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
  throw EConvertError("“" + text + "”" + std::string(texts::not_an_integer));
}

namespace {

std::string address_text(std::uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%06llX", static_cast<unsigned long long>(address));
  return text;
}

}  // namespace

std::string loaded_image_text(const FirmwareImage& image, const std::string& file) {
  using std::string;
  string text = string(texts::hex_loaded) + " " + file;
  if (image.format == ImageFormat::intel_hex) text += "（Intel HEX）";
  text += "：";
  if (image.format == ImageFormat::intel_hex && !image.bytes.empty()) {
    text += string(texts::image_sent_range) + " " + address_text(image.base) + " " + string(texts::address_to) + " " +
            address_text(image.base + image.bytes.size() - 1) + "，";
  }
  char crc[24];
  std::snprintf(crc, sizeof crc, "CRC-32 0x%08x", static_cast<unsigned>(crc32(image.bytes)));
  text += std::to_string(image.bytes.size()) + " " + string(texts::bytes_unit) + "，" + crc;
  if (!image.left_out.empty()) {
    text += "；" + string(texts::left_out_prefix) + " " + std::to_string(image.left_out_bytes) + " " +
            string(texts::bytes_unit) + "（";
    for (std::size_t i = 0; i < image.left_out.size(); ++i) {
      if (i > 0) text += "，";
      text += address_text(image.left_out[i].first) + "-" + address_text(image.left_out[i].last);
    }
    text += "）";
  }
  return text;
}

std::string port_hint_text(const std::string& port, const AdapterIdentity& adapter) {
  if (port.empty()) return {};
  std::string text = std::string(texts::port_label) + "：" + port;
  const auto add = [&text](std::string_view label, const std::string& value) {
    if (!value.empty()) text += "\n" + std::string(label) + "：" + value;
  };
  add(texts::adapter_maker, adapter.maker);
  add(texts::adapter_product, adapter.product);
  add(texts::adapter_serial, adapter.serial);
  return text;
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

std::array<TForm1::ControlBinding, layout::controls.size()> TForm1::controls() {
  auto bind = [](std::string_view name, ControlModel model) { return ControlBinding{layout::control(name), model}; };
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
  show_port_hint();
  file_size = 0;
  file_ready = false;
}

void TForm1::ComboBox_comMouseEnter() {
  update_comport();
  show_port_hint();
}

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

void TForm1::show_port_hint() {
  // Asked of the system only here (the pointer entering the box, Connect),
  // never on a tick.
  const std::string& port = ComboBox_com.Text;
  ComboBox_com.Hint = port_hint_text(
      port, port.empty() || !services_.identify_adapter ? AdapterIdentity{} : services_.identify_adapter(port));
}

// ---- connection -------------------------------------------------------------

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

protocol::HostOptions TForm1::engine_options() const {
  protocol::HostOptions options = protocol::window_host_options(com_port->BaudRate(), com_port->OutputBuffered());
  options.writes_confirmed_later = com_port->WritesConfirmedLater();
  return options;
}

void TForm1::show_reason(std::string_view reason, const std::string& detail) {
  Label_reason.Caption = std::string(reason);
  if (!detail.empty()) Label_reason.Caption += "：" + detail;
  Label_reason.Hint = Label_reason.Caption;
  reason_is_note_ = false;
}

void TForm1::show_note(std::string_view note, const std::string& detail) {
  show_reason(note, detail);
  reason_is_note_ = true;
}

void TForm1::Button_connectClick() {
  Timer1.Enabled = false;
  Label_code.Caption.clear();
  Label_reason = {};
  reason_is_note_ = false;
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
  show_port_hint();
  const std::int32_t rate = StrToInt(ComboBox_baud.Text);
  if (rate < lowest_baud_rate || rate > highest_baud_rate) {
    throw EConvertError("“" + ComboBox_baud.Text + "”" + std::string(texts::rate_out_of_range) + " " +
                        std::to_string(lowest_baud_rate) + " - " + std::to_string(highest_baud_rate));
  }
  com_port->SetBaudRate(static_cast<std::uint32_t>(rate));

  if (com_port->Connected()) {
    com_port->Close();
    show_disconnected();
    return;
  }
  if (!com_port->Open()) {
    // Busy only when another program holds it; a missing port, a file or a
    // device that is no serial port is named for what it is.
    const PortErrorKind kind = com_port->LastErrorKind();
    Label_info.Caption = kind == PortErrorKind::in_use ? texts::port_busy : port_failure_text(kind);
    show_reason(port_failure_text(kind), com_port->LastError());
    return;
  }
  Button_connect.Caption = texts::disconnect;
  ComboBox_com.Enabled = false;
  ComboBox_baud.Enabled = false;
  Label_info.Caption = texts::connecting;
  // Which port it is, when nobody chose it on this click.
  if (const std::string picked = com_port->PickedPort(); !picked.empty()) show_note(texts::granted_port, picked);
  // Said once per connection: an adapter whose latency timer the host could
  // not lower makes every block wait for it.
  if (const std::string advice = com_port->Latency().advice; !advice.empty()) show_note(texts::slow_adapter, advice);
  connected = true;
  Timer1.Enabled = true;
  run_ = protocol::HostRun(engine_options());
  run_.connect(now());
  resive_of_com();
}

void TForm1::show_disconnected() {
  run_.disconnect();
  Button_connect.Caption = texts::connect;
  ComboBox_com.Enabled = true;
  ComboBox_baud.Enabled = true;
  Label_info.Caption = texts::disconnected;
  connected = false;
  Button_open.Enabled = false;
  ProgressBar1.Position = 0;
  Button_prog.Enabled = false;
  // An image announced on this connection means nothing to the next one.
  file_ready = false;
}

void TForm1::show_port_lost(const std::string& reason) {
  // The port closed itself (device removed, line hung up, a write failed):
  // show it as disconnected rather than keep a connected look over a dead port.
  if (!connected) return;
  Timer1.Enabled = false;
  Label_code.Caption.clear();
  show_disconnected();
  // A note (the port's name, the adapter's advice, the file loaded) gives
  // way to the loss, which the user must read; why a run stopped stays.
  if (Label_reason.Caption.empty() || reason_is_note_) show_reason(texts::line_lost, reason);
}

// ---- reception ----------------------------------------------------------------

void TForm1::Timer1Timer() {
  recive_comport(true);
  resive_of_com();
}

void TForm1::port_input() {
  if (!Timer1.Enabled) return;
  recive_comport(false);
  resive_of_com();
}

std::intptr_t TForm1::input_handle() const { return Timer1.Enabled && com_port ? com_port->NativeHandle() : -1; }

bool TForm1::wait_for_input(std::chrono::milliseconds limit) {
  if (!Timer1.Enabled || !com_port) return false;
  return com_port->WaitForInput(limit) != 0;
}

void TForm1::recive_comport(bool poll_tick) {
  if (!com_port || !com_port->Connected()) {
    run_.line_lost(com_port ? com_port->LastError() : std::string{}, now());
    return;
  }
  // 固件完成 only once finish has left, where the port says so only later.
  if (run_.awaiting_output()) {
    const std::int32_t pending = com_port->OutputBuffer();
    if (pending < 0) {
      run_.line_lost(com_port->LastError(), now());
      return;
    }
    if (pending == 0) run_.output_drained(now());
  }
  // A reply that stopped arriving halfway is dropped after the idle limit;
  // the port is not read in that tick.
  if (poll_tick && run_.poll(now())) return;
  const std::int32_t waiting = com_port->InputBuffer();
  if (waiting < 0) {
    run_.line_lost(com_port->LastError(), now());
    return;
  }
  if (waiting < 1) return;
  ByteArray incoming(static_cast<std::size_t>(waiting));
  std::int32_t delivered = 0;
  com_port->ReadData(incoming.data(), waiting, delivered);
  run_.received(std::span(incoming).first(static_cast<std::size_t>(delivered)), now());
  if (!com_port->Connected()) run_.line_lost(com_port->LastError(), now());
}

void TForm1::resive_of_com() {
  write_due_frames();
  for (const protocol::HostEvent& event : run_.take_events()) show(event);
}

void TForm1::write_due_frames() {
  if (!com_port) return;
  while (const ByteArray* frame = run_.next_write(now())) {
    const bool whole = com_port->WriteData(frame->data(), static_cast<std::int32_t>(frame->size()));
    run_.written(whole, now(), com_port->LastError());
  }
}

void TForm1::send_command(std::uint8_t comm_) {
  // The only command the window asks for itself; finish is the engine's
  // answer to done.
  if (comm_ == protocol::identify) run_.identify(now());
  resive_of_com();
}

void TForm1::send_size_data(std::int32_t size_) {
  run_.load(std::span(file_data).first(static_cast<std::size_t>(size_)), now());
  resive_of_com();
}

void TForm1::send_next_data() {
  run_.program(now());
  resive_of_com();
}

// ---- what the engine says -------------------------------------------------------

void TForm1::show(const protocol::HostEvent& event) {
  using Kind = protocol::HostEvent::Kind;
  switch (event.kind) {
    case Kind::unanswered:
      if (Label_info.Caption == texts::connecting) Label_info.Caption = texts::device_silent;
      break;
    case Kind::identified: identified(event); break;
    case Kind::block_confirmed:
      if (!event.moved_run) break;
      Label_info.Caption = texts::upgrading;
      ProgressBar1.Max = file_size;
      ProgressBar1.Position = run_.progress().next_offset;
      break;
    case Kind::stalled:
      text_before_stall_ = Label_info.Caption;
      Label_info.Caption = texts::device_not_answering;
      break;
    case Kind::answering_again:
      // The device answers again: the run goes on under the text it had.
      Label_info.Caption = text_before_stall_;
      break;
    case Kind::run_ended: run_ended(event); break;
    case Kind::identify_repeated:
    // The window makes one attempt: it leaves another to the user.
    case Kind::retrying: break;
  }
}

void TForm1::identified(const protocol::HostEvent& event) {
  const std::string_view kind =
      event.boot == protocol::BootKind::encrypted ? texts::encrypted_bootloader : texts::plain_bootloader;
  Label_code.Caption = kind;
  // The answer to Open's identify that came after the file was loaded: the
  // image stays announced and ready.
  if (event.image_kept) return;
  Label_info.Caption = texts::choose_firmware;
  file_ready = false;
  // Without a loaded image a run cannot start: the device waits for a size.
  Button_prog.Enabled = false;
  Button_open.Enabled = true;
}

void TForm1::run_ended(const protocol::HostEvent& event) {
  using protocol::RunEnd;
  file_ready = false;
  switch (event.end) {
    case RunEnd::complete:
      Label_info.Caption = texts::complete;
      // A finished image shows a full bar, whatever an earlier run left in Max.
      ProgressBar1.Max = std::max(file_size, 1);
      ProgressBar1.Position = ProgressBar1.Max;
      file_size = 0;
      return;
    case RunEnd::size_refused:
      Button_open.Enabled = true;
      Button_prog.Enabled = false;
      Label_info.Caption = texts::size_refused;
      return;
    case RunEnd::restarted:
      // The identification that follows shows the window ready for a new image.
      show_reason(texts::device_restarted);
      return;
    case RunEnd::line_lost: {
      // The engine may give up on a line that the port still holds open (a
      // write that went out short, or one the port never confirmed): it is
      // closed here, so that the disconnected look is true and 连接 opens it
      // again, and the engine's words say why where the port has none.
      std::string reason = com_port ? com_port->LastError() : std::string{};
      if (com_port && com_port->Connected()) com_port->Close();
      if (reason.empty()) reason = event.message;
      if (event.partial_image) show_reason(texts::run_stopped_partial, reason);
      show_port_lost(reason);
      return;
    }
    case RunEnd::early_done:
    case RunEnd::endless_requests:
    case RunEnd::no_reply:
    case RunEnd::wrong_kind:
    case RunEnd::interrupted:
      // No finish: the device stays in its bootloader, so the user can
      // program again after reconnecting. The buttons end as after a
      // finished run.
      Label_info.Caption = event.end == RunEnd::endless_requests ? texts::endless_requests : texts::ended_early;
      if (event.partial_image) show_reason(texts::run_stopped_partial);
      file_size = 0;
      Button_open.Enabled = false;
      Button_prog.Enabled = false;
      return;
  }
}

// ---- loading and transfer ---------------------------------------------------

void TForm1::Button_openClick() {
  send_command(protocol::identify);
  if (!OpenDialog1.Execute()) return;
  if (!connected) return;
  const std::filesystem::path path = path_from_utf8(OpenDialog1.FileName);
  if (!names_a_file(path)) return;

  Label_reason = {};
  reason_is_note_ = false;
  ImageOptions options;
  // An empty file is announced like any other; the device decides.
  options.accept_empty = true;
  // At most twice: a file that looks like text is read again as it is when
  // the user says it is a binary image after all.
  Result<FirmwareImage, ImageProblem> read = read_firmware_image(path, options);
  while (!read) {
    const ImageProblem& problem = read.error();
    // A file that cannot be read fails as every other file operation of the
    // window does: the face says it in a box.
    if (problem.kind == ImageProblem::Kind::unreadable) throw EInOutError(problem.message);
    Button_prog.Enabled = false;
    file_ready = false;
    run_.forget_image();
    if (problem.kind == ImageProblem::Kind::too_large) {
      file_size =
          static_cast<std::int32_t>(std::min<std::uint64_t>(problem.size, std::numeric_limits<std::int32_t>::max()));
      Label_info.Caption = texts::file_too_large;
      show_reason(texts::file_too_large, std::string(texts::file_bytes) + " " + std::to_string(problem.size) + " " +
                                             std::string(texts::bytes_unit) + "，" + std::string(texts::at_most) + " " +
                                             std::to_string(protocol::max_image_size) + " " +
                                             std::string(texts::bytes_unit));
      return;
    }
    if (problem.sendable_as_is && options.format == FormatChoice::automatic) {
      // The question is the refusal's box; 否 leaves the reason line as a refusal does.
      show_reason(texts::not_firmware, problem.message_without_hint);
      if (!QuestionBox1.Ask(Label_reason.Caption + "\n\n" + std::string(texts::send_as_is_question))) return;
      if (!connected) return;
      Label_reason = {};
      options.format = FormatChoice::binary;
      read = read_firmware_image(path, options);
      continue;
    }
    // The face shows the whole text in a message box; the reason line keeps
    // it in view once the box is gone.
    const bool not_firmware = problem.kind == ImageProblem::Kind::not_firmware;
    show_reason(not_firmware ? texts::not_firmware : texts::bad_hex_file, problem.message);
    throw ImageRefused(not_firmware ? ImageRefused::Reason::not_firmware : ImageRefused::Reason::bad_content,
                       problem.message, problem.size);
  }
  const FirmwareImage image = std::move(read).value();
  file_size = static_cast<std::int32_t>(image.bytes.size());
  file_data = image.bytes;
  file_ready = true;
  Button_prog.Enabled = true;
  Label_info.Caption = texts::ready_to_program;
  // The dialog's name for the file, whole in the tooltip; the caption, cut
  // in its middle by the face, names the file alone. It is only news, so a
  // lost line takes its place.
  const std::u8string file_name = path.filename().u8string();
  show_note(loaded_image_text(image, std::string(file_name.begin(), file_name.end())));
  Label_reason.Hint = loaded_image_text(image, OpenDialog1.FileName);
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
  Button_prog.Enabled = false;
  Button_open.Enabled = false;
  send_next_data();
}

}  // namespace tarnwick
