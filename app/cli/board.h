#pragma once
// One board's run, shared by everything that flashes boards: `flash` on one
// port or several at once, and the station, which starts a run for every
// board that is plugged in.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/cli/exit_status.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "com_port/com_port.h"
#include "common/byte_array.h"
#include "common/result.h"
#include "flasher/session.h"
#include "image_file/firmware_image.h"

namespace tarnwick::cli {

class TraceFile;

using SteadyClock = std::chrono::steady_clock;
// Keys in the order written: "event" first, for a person reading along.
using Json = nlohmann::ordered_json;

// One board's run: where its lines go and what came of it.
struct Board {
  Board(std::string name, std::ostream& board_out, std::ostream& board_err, bool beside_others = false)
      : port(std::move(name)), out(board_out), err(board_err), several(beside_others) {}

  std::string port;
  std::ostream& out;
  std::ostream& err;
  bool several = false;  // other boards run beside it
  int status = exit_local;
  std::string message;  // why it failed
  std::optional<flasher::BootKind> kind;
  // The bootloader answered identify: whatever failed after it, the line and
  // the rate were right.
  bool identified = false;
  // A session ran on the board: the port opened (and the reset worked).
  bool ran = false;
  // How it ended, as the engine decided; nothing after an answered identify.
  std::optional<protocol::RunEnd> end;
  double seconds = 0;
  double settle_seconds = 0;
  // --retries: why each attempt before the last failed, oldest first.
  std::vector<std::string> failed_attempts;
  // With --wait, once the first identify went unanswered: from the first
  // identify to the answer, while the user reset the board. Not part of the
  // flash, so not part of its rate.
  bool waiting = false;
  double waited_seconds = 0;
  // With --wait, a port that is not there yet is waited for as the
  // bootloader's answer is. A station sees its ports come and go itself: to
  // it a port that went away is a board that left, and one that comes back
  // is a new board.
  bool wait_for_port = true;

  // Blocks written again because the device asked for them again.
  int resends = 0;

  // A station's part of the run; a plain flash leaves it empty. Called with
  // the port open (and the board reset) once the board's one identify has
  // ended, with its outcome, whatever it came to. After an answer it returns
  // the image this board gets (its own copy, e.g. with a serial number
  // written in), or nothing when the board is not to be flashed, after
  // setting status and message; what it returns after no answer is not used.
  std::function<std::optional<ByteArray>(TComPort&, const flasher::Outcome& identified)> before_flash;
  // A station's view of the run: every block the device takes.
  std::function<void(const flasher::Progress&)> on_progress;
};

// What every board of one command shares.
struct Context {
  const Options& options;
  SharedStream& events;  // --json lines
  SteadyClock::time_point started = SteadyClock::now();
  TraceFile* trace = nullptr;  // --trace

  void emit(const Json& event) const {
    // A port name that is not UTF-8 must not end the run.
    events.write(event.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n');
  }
};

// Ends every run in progress at its next wait, as Ctrl-C does. Safe to call
// from a signal handler.
void request_interrupt();

// Whether Ctrl-C (or SIGTERM) has asked every run to end.
bool interrupt_requested_now();

// Says `message` as the program's one line on `err`; returns `status`.
int complain(std::ostream& err, const std::string& message, int status);

// A script reading --json learns of every failure from a result object,
// also of one that came before any board was tried (a refused image, a bad
// command line, no port answering). Says `message` on `err` too, and
// returns `status`.
int complain_to_all(std::ostream& out, std::ostream& err, bool json, const std::string& message, int status);

// The image of options.image, read as options.format and options.base say,
// or why it cannot be flashed.
Result<FirmwareImage, ImageProblem> load_image(const Options& options);

// What a refused image ends the command with: nothing was sent, so it is a
// local problem, whichever the reason.
int image_exit_status(const ImageProblem& problem);

// Takes a session's outcome into the board (status, message, kind) and says
// a failure on the board's error stream; to a bootloader that never answered
// it adds what to try, as `options` (the command, --wait) call for.
void finish_board(Board& board, const flasher::Outcome& outcome, const Options& options);

// Runs one board's work, on whatever thread: anything it throws ends that
// board as a local failure, said on its error stream, instead of the whole
// program.
void run_guarded(Board& board, const std::function<void()>& work);

// Restarts a board through the --reset line: asserts it for --reset-ms and
// releases it (the inverted forms the other way round).
PortResult<void> pulse_reset(TComPort& port, const Options& options);

// Opens the board's port, resets the board if asked, and asks the bootloader
// which kind it is; says the kind (or, with --json, a result object).
void identify_board(Board& board, const Context& context);

// Opens the board's port, resets the board if asked, and writes the image
// (or the one before_flash gives); the board's lines go to its streams.
void flash_board(Board& board, const Context& context, const FirmwareImage& firmware);

}  // namespace tarnwick::cli
