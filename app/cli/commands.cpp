#include "app/cli/commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "com_port/com_port.h"
#include "app/cli/board.h"
#include "app/cli/line_control.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/cli/port_details.h"
#include "app/cli/progress.h"
#include "app/cli/station.h"
#include "app/cli/terminal.h"
#include "common/crc32.h"
#include "flasher/firmware_image.h"
#include "flasher/session.h"
#include "image_file/image_file.h"

namespace tarnwick::cli {
namespace {

using std::chrono::milliseconds;

std::atomic<bool> interrupt_requested{false};

const std::string program = "tarnwick-cli: ";

int complain(std::ostream& err, const std::string& message, int status) {
  err << program + message + '\n';
  err.flush();
  return status;
}

using flasher::kind_name;

int exit_status_of(flasher::Status status) {
  switch (status) {
    case flasher::Status::ok: return exit_ok;
    case flasher::Status::interrupted: return exit_interrupted;
    default: return exit_device;
  }
}

double seconds_of(SteadyClock::duration span) { return std::chrono::duration<double>(span).count(); }

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  char pair[4];
  for (const std::uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, " %02x", byte);
    text += pair;
  }
  return text;
}

flasher::SessionOptions session_options(const Context& context, Board& board) {
  const Options& options = context.options;
  flasher::SessionOptions session;
  session.reply_timeout = options.timeout;
  session.settle = options.settle;
  session.baud_rate = options.baud_rate;
  session.wait_for_device = options.wait;
  if (options.expect == ExpectedKind::plain) session.expected_kind = flasher::BootKind::plain;
  if (options.expect == ExpectedKind::encrypted) session.expected_kind = flasher::BootKind::encrypted;
  session.interrupted = [] { return interrupt_requested.load(); };
  if (options.wait) {
    session.on_waiting = [&board] {
      board.err << "waiting for the bootloader: reset the board now\n";
      board.err.flush();
    };
  }
  if (options.verbose) {
    const auto started = context.started;
    session.trace = [&board, started](flasher::Direction direction, std::span<const std::uint8_t> bytes) {
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%10.3f ms %s", seconds_of(SteadyClock::now() - started) * 1000,
                    direction == flasher::Direction::sent ? ">" : "<");
      board.err << stamp + hex_bytes(bytes) + '\n';
      board.err.flush();
    };
  }
  return session;
}

// The caller's TComPort closes the port again on every way out of a command.
// Returns exit_ok, or the status that the kind of failure calls for, said on `err`.
int open_port(TComPort& port, const std::string& name, const Options& options, std::ostream& err) {
  port.SetPort(name);
  port.SetBaudRate(options.baud_rate);
  if (port.Open()) return exit_ok;
  const PortFailureAdvice advice = port_failure_advice(port.LastErrorKind());
  const std::string reason = port.LastError().empty() ? "cannot open " + port.FilePort() : port.LastError();
  return complain(err, advice.hint.empty() ? reason : reason + "; " + advice.hint,
                  advice.device_side ? exit_device : exit_local);
}

// Restarts a board through DTR or RTS. Empty on success, else why not.
std::string pulse_reset(TComPort& port, const Options& options) {
  const bool dtr = options.reset == ResetLine::dtr || options.reset == ResetLine::dtr_inverted;
  const bool inverted = options.reset == ResetLine::dtr_inverted || options.reset == ResetLine::rts_inverted;
  const ModemLine line = dtr ? ModemLine::dtr : ModemLine::rts;
  if (std::string problem = set_modem_line(port.NativeHandle(), line, !inverted); !problem.empty()) return problem;
  std::this_thread::sleep_for(options.reset_pulse);
  return set_modem_line(port.NativeHandle(), line, inverted);
}

// Opens the board's port and resets the board if asked; false (with the
// board's status and message set, and said) when it cannot be used.
bool prepare(TComPort& port, Board& board, const Options& options) {
  if (const int status = open_port(port, board.port, options, board.err); status != exit_ok) {
    board.status = status;
    board.message = port.LastError().empty() ? "cannot open " + port.FilePort() : port.LastError();
    return false;
  }
  if (options.reset == ResetLine::none) return true;
  board.message = pulse_reset(port, options);
  if (board.message.empty()) return true;
  board.status = complain(board.err, "cannot reset the board: " + board.message, exit_local);
  return false;
}

}  // namespace

bool interrupt_requested_now() { return interrupt_requested.load(); }

void finish_board(Board& board, const flasher::Outcome& outcome) {
  board.status = exit_status_of(outcome.status);
  board.session_status = outcome.status;
  board.message = outcome.message;
  if (outcome.status == flasher::Status::ok || outcome.status == flasher::Status::wrong_kind) board.kind = outcome.kind;
  if (board.status != exit_ok) complain(board.err, outcome.message, board.status);
}

namespace {

void identify_board(Board& board, const Context& context) {
  TComPort port;
  if (prepare(port, board, context.options)) {
    finish_board(board, flasher::Session(port, session_options(context, board)).identify());
  }
  if (context.options.json) {
    Json result = {{"event", "result"}, {"port", board.port}, {"ok", board.status == exit_ok}};
    if (board.kind) result["bootloader"] = kind_name(*board.kind);
    if (board.status != exit_ok) result["error"] = board.message;
    context.emit(result);
  } else if (board.status == exit_ok) {
    board.out << kind_name(*board.kind) << '\n';
    board.out.flush();
  }
}

std::string summary_line(const Board& board, std::size_t bytes, const Options& options) {
  const double sending = std::max(board.seconds - board.settle_seconds, 1e-9);
  char text[128];
  std::snprintf(text, sizeof text, "flashed %zu bytes in %.3f s (%.1f bytes/s", bytes, board.seconds,
                static_cast<double>(bytes) / sending);
  std::string line = text;
  if (board.settle_seconds > 0) {
    std::snprintf(text, sizeof text, ", not counting the %.3f s settle wait", board.settle_seconds);
    line += text;
  }
  return line + ") to " + board.port + " at " + std::to_string(options.baud_rate) + " baud, " +
         kind_name(*board.kind) + " bootloader";
}

}  // namespace

void flash_board(Board& board, const Context& context, const FirmwareImage& firmware) {
  const Options& options = context.options;
  const ByteArray& image = firmware.bytes;
  const ProgressStyle style = options.quiet               ? ProgressStyle::none
                              : !board.several && stderr_is_terminal() ? ProgressStyle::bar
                                                                        : ProgressStyle::lines;
  ProgressDisplay display(board.err, style, stderr_columns);
  SteadyClock::time_point last_event{};
  TComPort port;
  SteadyClock::time_point started{};
  flasher::SessionOptions session;
  std::optional<ByteArray> own_image;
  const auto ready = [&] {
    if (!prepare(port, board, options)) return false;
    // From the first identify: opening the port (the search for other holders
    // of it) and a reset pulse are not the flash, and would make a fast line's
    // rate look slower than it ran.
    started = SteadyClock::now();
    session = session_options(context, board);
    if (!board.before_flash) return true;
    own_image = board.before_flash(port, session);
    board.seconds = seconds_of(SteadyClock::now() - started);
    return own_image.has_value();
  };
  if (ready()) {
    const ByteArray& sent = own_image ? *own_image : image;
    // Once the right bootloader answered, before the size goes out.
    session.on_identified = [&](flasher::BootKind kind) {
      if (!options.quiet && !options.json) {
        board.out << "sending " << describe(firmware) << '\n';
        board.out.flush();
      }
      if (!options.json) return;
      char crc[16];
      std::snprintf(crc, sizeof crc, "0x%08x", crc32(sent));
      context.emit({{"event", "start"},
                    {"port", board.port},
                    {"baud", options.baud_rate},
                    {"bootloader", kind_name(kind)},
                    {"format", firmware.format == ImageFormat::intel_hex ? "hex" : "bin"},
                    {"bytes", image.size()},
                    {"crc32", crc}});
    };
    display.start(static_cast<std::int32_t>(image.size()));
    const flasher::Outcome outcome =
        flasher::Session(port, session).flash(sent, [&](const flasher::Progress& progress) {
          display.update(progress);
          // At most ten a second, however fast the line.
          if (!options.json || SteadyClock::now() - last_event < milliseconds(100)) return;
          last_event = SteadyClock::now();
          context.emit({{"event", "progress"},
                        {"port", board.port},
                        {"bytes", progress.confirmed_bytes},
                        {"total", progress.image_bytes}});
        });
    board.seconds = seconds_of(SteadyClock::now() - started);
    board.settle_seconds = seconds_of(outcome.settle_waited);
    display.end();
    finish_board(board, outcome);
    if (board.status == exit_ok && options.reset_after) {
      if (const std::string problem = pulse_reset(port, options); !problem.empty()) {
        board.message = "the image is in, but the board could not be reset: " + problem;
        board.status = complain(board.err, board.message, exit_device);
      }
    }
  }
  if (options.json) {
    Json result = {{"event", "result"}, {"port", board.port}, {"ok", board.status == exit_ok}};
    if (board.status == exit_ok) {
      result["bytes"] = image.size();
      result["seconds"] = board.seconds;
      result["seconds_without_settle"] = board.seconds - board.settle_seconds;
    } else {
      result["error"] = board.message;
    }
    context.emit(result);
  } else if (board.status == exit_ok) {
    board.out << summary_line(board, image.size(), options) + '\n';
    board.out.flush();
  }
}

std::optional<FirmwareImage> load_image(const Options& options, std::ostream& err) {
  try {
    ImageOptions image_options;
    image_options.format = format_choice_named(options.format).value_or(FormatChoice::automatic);
    image_options.base = options.base;
    return flasher::load_firmware_image(path_from_utf8(options.image), image_options);
  } catch (const flasher::ImageError& error) {
    complain(err, error.what(), exit_local);
    return std::nullopt;
  }
}

namespace {

// The listed ports, USB adapters first: a board on the desk is far more
// likely behind one than behind a mainboard's own port.
TStrings ports_to_try() {
  TStrings names;
  list_com_ports(names);
  std::vector<PortDetails> details = describe_ports(names);
  std::stable_partition(details.begin(), details.end(), [](const PortDetails& port) { return port.usb; });
  TStrings ordered;
  for (const PortDetails& port : details) ordered.push_back(port.name);
  return ordered;
}

// Every port in `candidates` whose bootloader answers identify, all asked at
// once so that a dead port costs no more than one timeout.
TStrings answering_ports(const TStrings& candidates, const Options& options) {
  std::vector<char> answered(candidates.size(), 0);
  {
    std::vector<std::jthread> probes;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
      probes.emplace_back([&, index] {
        TComPort port;
        port.SetPort(candidates[index]);
        port.SetBaudRate(options.baud_rate);
        if (!port.Open()) return;
        // A board whose bootloader runs only after a reset would not answer otherwise.
        if (options.reset != ResetLine::none && !pulse_reset(port, options).empty()) return;
        flasher::SessionOptions probe;
        probe.baud_rate = options.baud_rate;
        probe.reply_timeout = std::min(options.timeout, milliseconds(1000));
        probe.interrupted = [] { return interrupt_requested.load(); };
        answered[index] = flasher::Session(port, probe).identify().status == flasher::Status::ok;
      });
    }
  }
  TStrings found;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (answered[index] != 0) found.push_back(candidates[index]);
  }
  return found;
}

std::string joined(const TStrings& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none listed" : text;
}

// The ports to run on when --port did not name them; empty after saying why
// there are none.
TStrings find_ports(const Options& options, std::ostream& err) {
  const TStrings tried = ports_to_try();
  const TStrings found = answering_ports(tried, options);
  const std::string rate = " at " + std::to_string(options.baud_rate) + " baud";
  if (interrupt_requested) return {};
  if (found.empty()) {
    complain(err, "no bootloader answered identify" + rate + " on any port (tried: " + joined(tried) +
                      "); name the port with --port, or check --baud",
             exit_local);
    return {};
  }
  if (options.all_ports) return found;
  if (found.size() > 1) {
    complain(err, "bootloaders answered" + rate + " on several ports (" + joined(found) +
                      "); choose one with --port, or use --port all for every one",
             exit_local);
    return {};
  }
  if (!options.quiet && !options.json) {
    err << program + "using " + found[0] + ", the only port whose bootloader answered (tried: " + joined(tried) +
               ")\n";
    err.flush();
  }
  return found;
}

void print_table(const std::vector<std::unique_ptr<Board>>& boards, std::size_t bytes, std::ostream& out) {
  std::size_t width = 4;
  for (const auto& board : boards) width = std::max(width, board->port.size());
  const int port_width = static_cast<int>(width);
  char line[256];
  std::snprintf(line, sizeof line, "%-*s  %-8s  %7s  %8s  %s\n", port_width, "port", "result", "status", "seconds",
                "detail");
  std::string table = line;
  for (const auto& board : boards) {
    const bool ok = board->status == exit_ok;
    std::snprintf(line, sizeof line, "%-*s  %-8s  %7d  %8.3f  ", port_width, board->port.c_str(),
                  ok ? "flashed" : "failed", board->status, board->seconds);
    table += line;
    if (ok) {
      std::snprintf(line, sizeof line, "%zu bytes, %s bootloader, %.3f s settle wait", bytes,
                    kind_name(*board->kind), board->settle_seconds);
      table += line;
    } else {
      table += board->message;
    }
    table += '\n';
  }
  out << table;
  out.flush();
}

int talk_to_boards(const Options& options, std::ostream& out, std::ostream& err) {
  FirmwareImage firmware;
  if (options.command == Command::flash) {
    std::optional<FirmwareImage> loaded = load_image(options, err);
    if (!loaded) return exit_local;
    firmware = std::move(*loaded);
  }
  const ByteArray& image = firmware.bytes;
  TStrings ports = options.ports;
  if (ports.empty()) {
    ports = find_ports(options, err);
    if (ports.empty() && interrupt_requested) {
      return complain(err, "interrupted while looking for the port; nothing was written", exit_interrupted);
    }
    if (ports.empty()) return exit_local;
  }
  SharedStream shared_out(out);
  SharedStream shared_err(err);
  const Context context{options, shared_out};
  const auto run_board = [&](Board& board) {
    if (options.command == Command::flash) {
      flash_board(board, context, firmware);
    } else {
      identify_board(board, context);
    }
  };
  if (ports.size() == 1) {
    Board board(ports[0], out, err);
    run_board(board);
    return board.status;
  }

  std::vector<std::unique_ptr<PrefixedStream>> streams;
  std::vector<std::unique_ptr<Board>> boards;
  for (const std::string& port : ports) {
    PrefixedStream& board_out = *streams.emplace_back(std::make_unique<PrefixedStream>(shared_out, port + ": "));
    PrefixedStream& board_err = *streams.emplace_back(std::make_unique<PrefixedStream>(shared_err, port + ": "));
    boards.push_back(std::make_unique<Board>(port, board_out, board_err, true));
  }
  {
    std::vector<std::jthread> runs;
    for (auto& board : boards) runs.emplace_back([&run_board, &board] { run_board(*board); });
  }
  if (options.command == Command::flash && !options.json) print_table(boards, image.size(), out);
  int worst = exit_ok;
  for (const auto& board : boards) worst = std::max(worst, board->status);
  return worst;
}

int list_ports(const Options& options, std::ostream& out) {
  TStrings names;
  list_com_ports(names);
  if (!options.long_listing) {
    for (const std::string& name : names) out << name << '\n';
    return exit_ok;
  }
  for (const PortDetails& port : describe_ports(names)) {
    std::string line = port.name;
    const auto add = [&line](const char* label, const std::string& value) {
      if (!value.empty()) line += std::string("  ") + label + value;
    };
    add("usb ", port.usb_id);
    add("maker: ", port.maker);
    add("product: ", port.product);
    add("serial: ", port.serial);
    add("", port.alias);
    out << line << '\n';
  }
  return exit_ok;
}

}  // namespace

void request_interrupt() { interrupt_requested = true; }

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  Options options;
  try {
    options = parse_command_line(arguments);
  } catch (const UsageError& error) {
    return complain(err, error.what(), exit_local);
  }
  switch (options.command) {
    case Command::help:
      out << help_text(options.help_topic);
      return exit_ok;
    case Command::version:
      out << version_text();
      return exit_ok;
    case Command::ports:
      return list_ports(options, out);
    case Command::identify:
    case Command::flash:
      return talk_to_boards(options, out, err);
    case Command::station: return run_station(options, out, err);
  }
  return exit_local;
}

}  // namespace tarnwick::cli
