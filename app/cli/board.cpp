#include "app/cli/board.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "app/cli/doctor/flash_estimate.h"
#include "app/cli/doctor/slow_reply.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/cli/progress.h"
#include "app/cli/terminal.h"
#include "app/cli/trace_file.h"
#include "com_port/com_port.h"
#include "com_port/port_details.h"
#include "common/crc32.h"
#include "flasher/port_opening.h"
#include "flasher/run_texts.h"
#include "flasher/session.h"
#include "image_file/image_file.h"

namespace tarnwick::cli {
namespace {

using std::chrono::milliseconds;

std::atomic<bool> interrupt_requested{false};

const std::string program = "tarnwick-cli: ";

}  // namespace

int complain(std::ostream& err, const std::string& message, int status) {
  err << program + message + '\n';
  err.flush();
  return status;
}

namespace {

using flasher::kind_name;

int exit_status_of(const flasher::Outcome& outcome) {
  if (outcome.ok()) return exit_ok;
  return outcome.end == protocol::RunEnd::interrupted ? exit_interrupted : exit_device;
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
  session.set_reply_timeout(options.timeout);
  session.run.settle = options.settle;
  session.run.baud_rate = options.baud_rate;
  session.wait_for_device = options.wait;
  session.run.retries = options.retries;
  if (options.expect == ExpectedKind::plain) session.run.expected_kind = flasher::BootKind::plain;
  if (options.expect == ExpectedKind::encrypted) session.run.expected_kind = flasher::BootKind::encrypted;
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

// The caller's TComPort closes the port again on every way out of a command.
// Returns exit_ok, or the status that the kind of failure calls for, said on
// `err`; `message` is the failure's line without the advice.
int open_port(TComPort& port, const std::string& name, const Options& options, bool wait_for_port, std::ostream& err,
              std::string& message) {
  port.SetPort(name);
  port.SetBaudRate(options.baud_rate);
  // With --wait, a port that does not exist yet (a USB board plugged in or
  // reset by hand) is waited for, up to --timeout, as the bootloader's answer is.
  const flasher::PortOpening opening = flasher::open_board_port(
      port, options.wait && wait_for_port, options.timeout, [] { return interrupt_requested.load(); },
      [&] {
        err << flasher::waiting_for_port(name) + '\n';
        err.flush();
      });
  if (opening.end == flasher::PortOpening::End::opened) return exit_ok;
  if (opening.end == flasher::PortOpening::End::interrupted) {
    message = flasher::interrupted_waiting_for_port(name);
    return complain(err, message, exit_interrupted);
  }
  const flasher::OpenFailure failure = flasher::open_failure(port, opening.waited_seconds);
  message = failure.message;
  return complain(err, failure.line, failure.device_side ? exit_device : exit_local);
}

}  // namespace

PortResult<void> pulse_reset(TComPort& port, const Options& options) {
  const bool dtr = options.reset == ResetLine::dtr || options.reset == ResetLine::dtr_inverted;
  const bool inverted = options.reset == ResetLine::dtr_inverted || options.reset == ResetLine::rts_inverted;
  return flasher::pulse_modem_line(port, dtr ? ModemLine::dtr : ModemLine::rts, inverted, options.reset_pulse);
}

namespace {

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
  const PortResult<void> reset = pulse_reset(port, options);
  if (reset) return true;
  board.message = reset.error().text;
  board.status = complain(board.err, flasher::reset_failure(board.message), exit_local);
  return false;
}

// What to try when nothing answered identify, for the command and --wait given.
std::string no_answer_advice(const Options& options, const std::string& failure) {
  const flasher::AdviceFor who = options.command == Command::station ? flasher::AdviceFor::station
                                 : options.wait                      ? flasher::AdviceFor::flash_waiting
                                                                     : flasher::AdviceFor::flash;
  return flasher::no_answer_advice(who, options.baud_rate, failure);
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
  board.ran = true;
  board.end = outcome.end;
  board.status = exit_status_of(outcome);
  board.message = outcome.message;
  if (outcome.ok() || outcome.end == protocol::RunEnd::wrong_kind) {
    board.kind = outcome.kind;
    board.identified = true;
  }
  if (outcome.end == protocol::RunEnd::no_reply && !board.identified) {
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
  outcome["status"] = board.ran ? end_name(board.end) : "not_opened";
  outcome["exit_status"] = board.status;
  outcome["message"] = board.message;
  outcome["attempts"] = board.failed_attempts.size() + 1;
  if (port.LastErrorKind() != PortErrorKind::none) outcome["port_error"] = describe(port.LastErrorKind());
  if (board.kind) outcome["bootloader"] = kind_name(*board.kind);
  context.trace->outcome(outcome);
}

}  // namespace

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

namespace {

std::string summary_line(const Board& board, std::size_t bytes, const Options& options) {
  const double sending = std::max(board.seconds - board.settle_seconds - board.waited_seconds, 1e-9);
  char text[128];
  std::snprintf(text, sizeof text, "flashed %zu bytes in %.3f s (%.1f bytes/s", bytes, board.seconds,
                static_cast<double>(bytes) / sending);
  std::string line = text;
  std::string left_out;
  // Left unsaid when it would print as 0.000 s (--settle 0, or a device
  // that asked for its first block at once).
  if (board.settle_seconds >= 0.0005) {
    std::snprintf(text, sizeof text, "the %.3f s settle wait", board.settle_seconds);
    left_out = text;
  }
  if (board.waited_seconds >= 0.0005) {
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
  std::optional<ByteArray> own_image;
  // What goes out: the image, or the board's own copy that before_flash made.
  const ByteArray* to_send = &image;
  if (prepare(port, board, options)) {
    // From the first identify: opening the port (the search for other holders
    // of it) and a reset pulse are not the flash, and would make a fast line's
    // rate look slower than it ran.
    started = SteadyClock::now();
    flasher::SessionOptions session = session_options(context, board);
    // Once the right bootloader answered, before the size goes out.
    session.on_identified = [&](flasher::BootKind kind, std::optional<flasher::Clock::duration> round_trip) {
      const ByteArray& sent = *to_send;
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
    flasher::Session run(port, std::move(session));
    // The one identify of the board: what before_flash decides rests on its answer.
    flasher::Outcome outcome = run.identify();
    bool flash = outcome.ok();
    if (board.before_flash) {
      own_image = board.before_flash(port, outcome);
      board.seconds = seconds_of(SteadyClock::now() - started);
      if (own_image) to_send = &*own_image;
      // Nothing after a bootloader answered: before_flash said why.
      flash = flash && own_image.has_value();
    }
    const bool refused_by_board = outcome.ok() && !flash;
    if (flash) {
      outcome = run.flash_identified(*to_send, [&](const flasher::Progress& progress) {
        display.update(progress);
        if (board.on_progress) board.on_progress(progress);
        // At most ten a second, however fast the line.
        if (!options.json || SteadyClock::now() - last_event < milliseconds(100)) return;
        last_event = SteadyClock::now();
        context.emit({{"event", "progress"},
                      {"port", board.port},
                      {"bytes", progress.confirmed_bytes},
                      {"total", progress.image_bytes}});
      });
    }
    if (!refused_by_board) {
      board.seconds = seconds_of(SteadyClock::now() - started);
      board.settle_seconds = seconds_of(outcome.settle_waited);
      board.resends = outcome.resends;
      display.end();
      finish_board(board, outcome, options);
      if (board.status == exit_ok && options.reset_after) {
        if (const PortResult<void> reset = pulse_reset(port, options); !reset) {
          board.message = flasher::after_reset_failure(reset.error().text);
          board.status = complain(board.err, board.message, exit_device);
        }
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

Result<FirmwareImage, ImageProblem> load_image(const Options& options) {
  ImageOptions image_options;
  image_options.format = format_choice_named(options.format).value_or(FormatChoice::automatic);
  image_options.base = options.base;
  // The device refuses an empty image, and there would be nothing to write.
  image_options.accept_empty = false;
  return read_firmware_image(path_from_utf8(options.image), image_options);
}

int image_exit_status(const ImageProblem&) { return exit_local; }

void request_interrupt() { interrupt_requested = true; }

}  // namespace tarnwick::cli
