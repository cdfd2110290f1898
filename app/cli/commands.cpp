#include "app/cli/commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/cli/board.h"
#include "app/cli/doctor.h"
#include "app/cli/flash_estimate.h"
#include "app/cli/line_control.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/cli/port_details.h"
#include "app/cli/port_names.h"
#include "app/cli/progress.h"
#include "app/cli/slow_reply.h"
#include "app/cli/station.h"
#include "app/cli/terminal.h"
#include "app/cli/trace_file.h"
#include "com_port/com_port.h"
#include "common/crc32.h"
#include "flasher/image_loader.h"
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
  session.retries = options.retries;
  if (options.expect == ExpectedKind::plain) session.expected_kind = flasher::BootKind::plain;
  if (options.expect == ExpectedKind::encrypted) session.expected_kind = flasher::BootKind::encrypted;
  session.interrupted = [] { return interrupt_requested.load(); };
  session.on_retry = [&context, &board](int attempt, const std::string& why) {
    board.failed_attempts.push_back(why);
    const int allowed = context.options.retries + 1;
    board.err << program + why + "; attempt " + std::to_string(attempt) + " of " + std::to_string(allowed) +
                     ": the whole image again from identify\n";
    board.err.flush();
    const Json fields = {{"port", board.port}, {"attempt", attempt}, {"of", allowed}, {"error", why}};
    if (context.trace != nullptr) context.trace->attempt(fields);
    if (!context.options.json) return;
    Json event = {{"event", "attempt"}};
    event.update(fields);
    context.emit(event);
  };
  if (options.wait) {
    session.on_waiting = [&board] {
      board.waiting = true;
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
  if (context.trace != nullptr) {
    session.trace = [trace = context.trace, also = std::move(session.trace)](flasher::Direction direction,
                                                                             std::span<const std::uint8_t> bytes) {
      trace->bytes(direction, bytes);
      if (also) also(direction, bytes);
    };
  }
  return session;
}

// Polls for a port that is not there yet.
constexpr milliseconds port_poll_interval{100};

// With --wait, a port that does not exist yet (a USB board plugged in or
// reset by hand, whose adapter appears only then) is waited for, up to
// --timeout, as the bootloader's answer is. True once it is open.
bool open_when_it_appears(TComPort& port, const Options& options, std::ostream& err, double& waited) {
  err << "waiting for " + port.Port() + " to appear: plug in or reset the board now\n";
  err.flush();
  const auto started = SteadyClock::now();
  const auto deadline = started + options.timeout;
  for (;;) {
    const auto now = SteadyClock::now();
    waited = seconds_of(now - started);
    if (now >= deadline || interrupt_requested) return false;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(port_poll_interval, deadline - now));
    if (port.Open()) return true;
    // A new device node may still belong to root for a moment, until the
    // system gives it the group of serial ports.
    const PortErrorKind kind = port.LastErrorKind();
    if (kind != PortErrorKind::not_found && kind != PortErrorKind::permission_denied) return false;
  }
}

// The caller's TComPort closes the port again on every way out of a command.
// Returns exit_ok, or the status that the kind of failure calls for, said on
// `err`; `message` is the failure's line without the advice.
int open_port(TComPort& port, const std::string& name, const Options& options, bool wait_for_port, std::ostream& err,
              std::string& message) {
  port.SetPort(name);
  port.SetBaudRate(options.baud_rate);
  if (port.Open()) return exit_ok;
  double waited = -1;
  if (options.wait && wait_for_port && port.LastErrorKind() == PortErrorKind::not_found) {
    waited = 0;
    if (open_when_it_appears(port, options, err, waited)) return exit_ok;
    if (interrupt_requested) {
      message = "interrupted while waiting for " + name + " to appear; nothing was written";
      return complain(err, message, exit_interrupted);
    }
  }
  const PortFailureAdvice advice = port_failure_advice(port.LastErrorKind());
  message = port.LastError().empty() ? "cannot open " + port.FilePort() : port.LastError();
  if (waited >= 0) {
    char text[64];
    std::snprintf(text, sizeof text, " (waited %.1f s for it)", waited);
    message += text;
  }
  return complain(err, advice.hint.empty() ? message : message + "; " + advice.hint,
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
  if (const int status = open_port(port, board.port, options, board.wait_for_port, board.err, board.message);
      status != exit_ok) {
    board.status = status;
    return false;
  }
  // Once a run: the serial unit could not get the adapter to pass replies on at once.
  if (const std::string advice = port.Latency().advice; !advice.empty() && !options.quiet) {
    board.err << program + advice + '\n';
    board.err.flush();
  }
  if (options.reset == ResetLine::none) return true;
  board.message = pulse_reset(port, options);
  if (board.message.empty()) return true;
  board.status = complain(board.err, "cannot reset the board: " + board.message, exit_local);
  return false;
}

// What to try when nothing answered identify: the board is not in its
// bootloader (it needs a reset), or the rate is not the bootloader's. The
// rate is left out where the failure already points at it (bytes came that
// were no reply).
std::string no_answer_advice(const Options& options, const std::string& failure) {
  const bool names_rate = failure.find("check that the rate") != std::string::npos;
  const std::string rate =
      names_rate ? "" : "check that --baud is the bootloader's rate (now " + std::to_string(options.baud_rate) + ")";
  // A station asks a port once, for --timeout, and then leaves it until it
  // is plugged in again.
  if (options.command == Command::station) {
    return "is the board in its bootloader? put it there and plug it in again (or have the station pulse a line "
           "with --reset dtr|rts)" +
           (rate.empty() ? "" : ", and " + rate);
  }
  if (options.wait) {
    return "is the board in its bootloader? reset it while tarnwick-cli waits (or pulse a line with --reset "
           "dtr|rts)" +
           (rate.empty() ? "" : ", " + rate) + ", or give it longer with --timeout";
  }
  return "is the board in its bootloader? use --wait and reset it by hand (or pulse a line with --reset dtr|rts)" +
         (rate.empty() ? "" : ", and " + rate);
}

}  // namespace

bool interrupt_requested_now() { return interrupt_requested.load(); }

int complain_to_all(std::ostream& out, std::ostream& err, bool json, const std::string& message, int status) {
  if (json) {
    const Json result = {{"event", "result"}, {"ok", false}, {"error", message}};
    out << result.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
    out.flush();
  }
  return complain(err, message, status);
}

void finish_board(Board& board, const flasher::Outcome& outcome, const Options& options) {
  board.ended = outcome.status;
  board.status = exit_status_of(outcome.status);
  board.message = outcome.message;
  if (outcome.status == flasher::Status::ok || outcome.status == flasher::Status::wrong_kind) {
    board.kind = outcome.kind;
    board.identified = true;
  }
  if (outcome.status == flasher::Status::no_reply && !board.identified) {
    board.message += "; " + no_answer_advice(options, outcome.message);
  }
  if (board.status != exit_ok && outcome.attempts > 1) {
    board.message +=
        " (attempt " + std::to_string(outcome.attempts) + " of " + std::to_string(options.retries + 1) + ")";
  }
  if (board.status != exit_ok) complain(board.err, board.message, board.status);
}

namespace {

// The end of the run in the trace, with what the port said when it was lost.
void trace_outcome(const Context& context, const Board& board, const TComPort& port) {
  if (context.trace == nullptr) return;
  TraceFile::Json outcome = TraceFile::Json::object();
  outcome["status"] = board.ended ? status_name(*board.ended) : "not_opened";
  outcome["exit_status"] = board.status;
  outcome["message"] = board.message;
  outcome["attempts"] = board.failed_attempts.size() + 1;
  if (port.LastErrorKind() != PortErrorKind::none) outcome["port_error"] = describe(port.LastErrorKind());
  if (board.kind) outcome["bootloader"] = kind_name(*board.kind);
  context.trace->outcome(outcome);
}

void identify_board(Board& board, const Context& context) {
  TComPort port;
  if (prepare(port, board, context.options)) {
    finish_board(board, flasher::Session(port, session_options(context, board)).identify(), context.options);
  }
  trace_outcome(context, board, port);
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
  const double sending = std::max(board.seconds - board.settle_seconds - board.waited_seconds, 1e-9);
  char text[128];
  std::snprintf(text, sizeof text, "flashed %zu bytes in %.3f s (%.1f bytes/s", bytes, board.seconds,
                static_cast<double>(bytes) / sending);
  std::string line = text;
  std::string left_out;
  if (board.settle_seconds > 0) {
    std::snprintf(text, sizeof text, "the %.3f s settle wait", board.settle_seconds);
    left_out = text;
  }
  if (board.waited_seconds > 0) {
    std::snprintf(text, sizeof text, "%.3f s waiting for the bootloader", board.waited_seconds);
    left_out += (left_out.empty() ? "" : " and ") + std::string(text);
  }
  if (!left_out.empty()) line += ", not counting " + left_out;
  if (!board.failed_attempts.empty()) {
    line += ", " + std::to_string(board.failed_attempts.size() + 1) + " attempts";
  }
  return line + ") to " + board.port + " at " + std::to_string(options.baud_rate) + " baud, " + kind_name(*board.kind) +
         " bootloader";
}

}  // namespace

void flash_board(Board& board, const Context& context, const FirmwareImage& firmware) {
  const Options& options = context.options;
  const ByteArray& image = firmware.bytes;
  // A bar redraws its one line in place, so nothing else may write to the
  // terminal while it runs: not another board, not the frames of -v, not
  // JSON lines on a standard output that may be the same terminal.
  const bool bar_alone = !board.several && !options.verbose && !options.json && stderr_is_terminal();
  const ProgressStyle style = options.quiet ? ProgressStyle::none
                              : bar_alone   ? ProgressStyle::bar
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
    session.on_identified = [&](flasher::BootKind kind, std::optional<flasher::Clock::duration> round_trip) {
      board.identified = true;
      if (board.waiting) board.waited_seconds = seconds_of(SteadyClock::now() - started);
      if (!options.quiet && !options.json) {
        board.out << "sending " << describe(firmware) << '\n';
        board.out.flush();
      }
      const auto image_bytes = static_cast<std::int32_t>(sent.size());
      std::optional<FlashEstimate> estimate;
      if (round_trip) {
        estimate = estimate_flash(image_bytes, options.baud_rate, *round_trip, options.settle);
        if (!options.quiet && replies_are_slow(*estimate)) {
          const std::string advice = slow_reply_advice(board.port, describe_ports({board.port}).front(), port.Latency(),
                                                       image_bytes, *estimate);
          if (!advice.empty()) {
            board.err << program + advice + '\n';
            board.err.flush();
          }
        }
      }
      // The bar starts on the line after what goes out, never inside it.
      display.start(image_bytes);
      if (!options.json) return;
      char crc[16];
      std::snprintf(crc, sizeof crc, "0x%08x", crc32(sent));
      Json start = {{"event", "start"},
                    {"port", board.port},
                    {"baud", options.baud_rate},
                    {"bootloader", kind_name(kind)},
                    {"format", firmware.format == ImageFormat::intel_hex ? "hex" : "bin"},
                    {"bytes", image.size()},
                    {"crc32", crc}};
      start["round_trip_ms"] = round_trip ? Json(seconds_of(*round_trip) * 1000) : Json(nullptr);
      start["predicted_seconds"] = estimate ? Json(estimate->predicted.count()) : Json(nullptr);
      context.emit(start);
    };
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
    finish_board(board, outcome, options);
    if (board.status == exit_ok && options.reset_after) {
      if (const std::string problem = pulse_reset(port, options); !problem.empty()) {
        board.message = "the image is in, but the board could not be reset: " + problem;
        board.status = complain(board.err, board.message, exit_device);
      }
    }
  }
  trace_outcome(context, board, port);
  if (options.json) {
    Json result = {{"event", "result"}, {"port", board.port}, {"ok", board.status == exit_ok}};
    result["attempts"] = board.failed_attempts.size() + 1;
    if (board.status == exit_ok) {
      result["bytes"] = image.size();
      result["seconds"] = board.seconds;
      result["seconds_without_settle"] = board.seconds - board.settle_seconds;
      result["seconds_waiting"] = board.waited_seconds;
    } else {
      result["error"] = board.message;
    }
    context.emit(result);
  } else if (board.status == exit_ok) {
    board.out << summary_line(board, image.size(), options) + '\n';
    board.out.flush();
  }
}

void run_guarded(Board& board, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    board.message = error.what();
    board.status = complain(board.err, board.message, exit_local);
  }
}

Result<FirmwareImage, flasher::ImageProblem> load_image(const Options& options) {
  ImageOptions image_options;
  image_options.format = format_choice_named(options.format).value_or(FormatChoice::automatic);
  image_options.base = options.base;
  return flasher::load_firmware_image(path_from_utf8(options.image), image_options);
}

int image_exit_status(const flasher::ImageProblem&) { return exit_local; }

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

// Whether the bootloader on `name` answers identify.
bool bootloader_answers(const std::string& name, const Options& options) {
  TComPort port;
  port.SetPort(name);
  port.SetBaudRate(options.baud_rate);
  if (!port.Open()) return false;
  // A board whose bootloader runs only after a reset would not answer otherwise.
  if (options.reset != ResetLine::none && !pulse_reset(port, options).empty()) return false;
  flasher::SessionOptions probe;
  probe.baud_rate = options.baud_rate;
  probe.reply_timeout = std::min(options.timeout, milliseconds(1000));
  probe.interrupted = [] { return interrupt_requested.load(); };
  return flasher::Session(port, probe).identify().status == flasher::Status::ok;
}

// Every port in `candidates` whose bootloader answers identify, all asked at
// once so that a dead port costs no more than one timeout.
TStrings answering_ports(const TStrings& candidates, const Options& options) {
  std::vector<char> answered(candidates.size(), 0);
  {
    std::vector<std::jthread> probes;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
      probes.emplace_back([&, index] {
        // A probe that fails in any way found no bootloader there.
        try {
          answered[index] = bootloader_answers(candidates[index], options);
        } catch (const std::exception&) {
          answered[index] = 0;
        }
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

// The ports to run on when --port did not name them. Empty when there are
// none, and `why` says why; otherwise `why` lists the ports tried.
TStrings find_ports(const Options& options, std::string& why) {
  const TStrings tried = ports_to_try();
  const TStrings found = answering_ports(tried, options);
  const std::string rate = " at " + std::to_string(options.baud_rate) + " baud";
  if (interrupt_requested) return {};
  if (found.empty()) {
    why = "no bootloader answered identify" + rate + " on any port (tried: " + joined(tried) +
          "); name the port with --port, or check --baud";
    return {};
  }
  if (found.size() > 1 && !options.all_ports) {
    why = "bootloaders answered" + rate + " on several ports (" + joined(found) +
          "); choose one with --port, or use --port all for every one";
    return {};
  }
  why = joined(tried);
  return found;
}

// The ports --port named, each once: a port named twice (perhaps once as
// "pts/3" and once as "/dev/pts/3") is one board, and a second run on it
// would only find it held by the first.
TStrings named_ports(const Options& options, std::ostream& err) {
  TStrings ports;
  std::vector<std::pair<std::string, std::string>> seen;  // identity, as named
  for (const std::string& argument : options.ports) {
    const std::string port = port_from_argument(argument);
    const std::string identity = port_identity(port);
    const auto earlier =
        std::find_if(seen.begin(), seen.end(), [&](const auto& named) { return named.first == identity; });
    if (earlier != seen.end()) {
      err << program + "warning: --port " + argument + " names the same port as --port " + earlier->second +
                 "; it is used once\n";
      err.flush();
      continue;
    }
    seen.emplace_back(identity, argument);
    ports.push_back(port);
  }
  return ports;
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
      std::snprintf(line, sizeof line, "%zu bytes, %s bootloader, %.3f s settle wait", bytes, kind_name(*board->kind),
                    board->settle_seconds);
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
    Result<FirmwareImage, flasher::ImageProblem> loaded = load_image(options);
    if (!loaded) {
      return complain_to_all(out, err, options.json, loaded.error().message, image_exit_status(loaded.error()));
    }
    firmware = std::move(loaded).value();
  }
  const ByteArray& image = firmware.bytes;
  TStrings ports;
  try {
    ports = named_ports(options, err);
  } catch (const std::filesystem::filesystem_error& error) {
    return complain_to_all(out, err, options.json,
                           "cannot tell the working folder for a port named from it: " + error.code().message(),
                           exit_local);
  }
  if (ports.empty()) {
    std::string why;
    ports = find_ports(options, why);
    if (ports.empty() && interrupt_requested) {
      return complain_to_all(out, err, options.json, "interrupted while looking for the port; nothing was written",
                             exit_interrupted);
    }
    if (ports.empty()) return complain_to_all(out, err, options.json, why, exit_local);
    if (!options.quiet && !options.json) {
      err << program + "using " + ports[0] + ", the only port whose bootloader answered (tried: " + why + ")\n";
      err.flush();
    }
  }
  TraceFile trace;
  if (!options.trace.empty()) {
    if (ports.size() > 1)
      return complain(err, "--trace records the run of one port, not of " + joined(ports), exit_local);
    if (!trace.open(path_from_utf8(options.trace))) return complain(err, trace.problem(), exit_local);
    TraceFile::Json recorded = TraceFile::Json::object();
    recorded["tarnwick"] = version_text().substr(0, version_text().find('\n'));
    recorded["command"] = options.command == Command::flash ? "flash" : "identify";
    recorded["port"] = ports[0];
    recorded["baud"] = options.baud_rate;
    recorded["timeout_ms"] = options.timeout.count();
    recorded["settle_ms"] = options.settle.count();
    recorded["wait"] = options.wait;
    if (options.command == Command::flash) {
      char crc[16];
      std::snprintf(crc, sizeof crc, "0x%08x", crc32(image));
      recorded["image"] = options.image;
      recorded["bytes"] = image.size();
      recorded["crc32"] = crc;
    }
    trace.options(recorded);
  }
  SharedStream shared_out(out);
  SharedStream shared_err(err);
  const Context context{options, shared_out, SteadyClock::now(), options.trace.empty() ? nullptr : &trace};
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
    if (!trace.problem().empty()) complain(err, trace.problem(), board.status);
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
    for (auto& board : boards) {
      runs.emplace_back([&run_board, &board] { run_guarded(*board, [&] { run_board(*board); }); });
    }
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

namespace {

int run_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  Options options;
  try {
    options = parse_command_line(arguments);
  } catch (const UsageError& error) {
    // The line could not be read, but a script that asked for JSON still
    // gets its result object.
    const auto end = std::find(arguments.begin(), arguments.end(), "--");
    const bool json = std::find(arguments.begin(), end, "--json") != end;
    return complain_to_all(out, err, json, error.what(), exit_local);
  }
  switch (options.command) {
    case Command::help: out << help_text(options.help_topic); return exit_ok;
    case Command::version: out << version_text(); return exit_ok;
    case Command::ports: return list_ports(options, out);
    case Command::identify:
    case Command::flash: return talk_to_boards(options, out, err);
    case Command::doctor: return run_doctor(options, out, err, [] { return interrupt_requested.load(); });
    case Command::station: return run_station(options, out, err);
  }
  return exit_local;
}

}  // namespace

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  // Every failure ends as one line and a status, never as an abort: what is
  // not said nearer to where it happened is said here.
  try {
    return run_command(arguments, out, err);
  } catch (const std::exception& error) {
    return complain(err, error.what(), exit_local);
  }
}

}  // namespace tarnwick::cli
