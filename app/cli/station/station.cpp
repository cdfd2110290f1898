/*
 * Watches the serial ports and flashes the boards that appear, until Ctrl-C or a failure ends the
 * run. The main thread owns the table of ports and moves each through waiting, running and done; a
 * running port has a Slot, whose own thread talks to the board and fills its outcome. The main
 * thread reads that outcome after joining the thread. Board threads share the counts, the last
 * results and the log under one mutex, and ask for the end of the run through one atomic flag.
 * Loading, the opening lines and the look into the old log come before the first board.
 */
#include "app/cli/station/station.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/cli/board.h"
#include "app/cli/station/stamp.h"
#include "app/cli/station/station_display.h"
#include "app/cli/station/station_line.h"
#include "app/cli/station/station_log.h"
#include "app/cli/station/station_page.h"
#include "app/cli/terminal.h"
#include "app/cli/trace_file.h"
#include "com_port/port_details.h"
#include "com_port/port_watch.h"
#include "common/crc32.h"
#include "common/sha256.h"

namespace tarnwick::cli {
namespace {

const std::string program = "tarnwick-cli: ";

// The names in braces, such as {baud}, stay in this text until station_help_text() passes it
// through with_defaults.
constexpr const char* station_help = R"(Usage: tarnwick-cli station [OPTION]... IMAGE
Flashes IMAGE into every board that is plugged in, until Ctrl-C. A serial
port that appears (or, with --flash-present, is there at the start) is
asked with identify for up to --timeout; a bootloader that answers gets the
image, a port that never answers is left alone and said so once. A port is
flashed again only after it has gone away and come back. Boards run side
by side, each at its own pace. Linux watches /dev and /dev/serial/by-id,
Windows the COM port list.

  -b, --baud RATE    line rate in baud, 50 to 4000000 (default {baud})
  -t, --timeout SECONDS
                     how long a new port is asked, and the longest wait for
                     any one reply (default {timeout}; fractions allowed)
      --settle MS    time the device gets after the size (default {settle}), as
                     for 'flash': up to 10 % of a 65535-byte flash at 115200
                     baud and 48 % at 1000000; --settle 0 for a bootloader
                     that erases each row as its first bytes arrive
      --reset LINE   pulse LINE (dtr, rts, dtr-inverted or rts-inverted)
                     before the first identify
      --reset-ms MS  length of the reset pulse in milliseconds (default {reset_ms})
      --after-reset  pulse the --reset line again after the image is in
      --expect KIND  fail a bootloader that is not KIND (plain or encrypted)
      --retries N    send the whole image again after a reply that did not
                     come in time, up to N times, as for 'flash' (default 0)
      --format FORMAT
                     auto (default), bin or hex, as for 'flash'
      --base ADDR    address the image starts at, as for 'flash'
      --watch DIR    watch the links in DIR instead, e.g. names that udev
                     rules give the slots of a hub
      --flash-present
                     flash the boards already plugged in when the station
                     starts too; without it they are left alone until they
                     are plugged in again, so that a restarted station does
                     not flash a board twice
      --log FILE     append one JSON object per board to FILE, on the disk
                     before the board's line is shown, and a 'started' one
                     before the board gets its image; at the start, say
                     which boards of this machine the log shows started and
                     never ended
      --stamp ADDR:LEN=counter:START[:STEP]
      --stamp ADDR:LEN=file:CSV
      --stamp ADDR:LEN=line:POOL
                     write a serial number into each board's image, LEN bytes
                     (1 to 8) least significant first at address ADDR: from a
                     counter that starts at START and grows by STEP (default
                     1), from the first column of the lines of CSV, or from
                     the pool POOL of the --line
      --stamp-state FILE
                     where the next number is kept (default: the log's name
                     with .stamp added); it is taken under a lock and written
                     before the board is flashed, so no number is given twice
      --stamp-overwrite
                     allow the serial number over bytes that are not 0xFF
      --line URL     keep every board's record in the line's database too
                     (sqlite:PATH, or postgresql://[USER@]HOST[:PORT]/DB
                     with the password in ~/.pgpass, PGPASSFILE or
                     PGPASSWORD, never in the URL)
      --station-name NAME
                     this station's name on the line, after the host's name
                     (give each station of one PC its own)
      --lease K      serial numbers of a line:POOL held reserved ahead, so
                     that boards go on while the database is away (default 10)
      --spool FILE   where records wait while the database is away (default
                     ~/.local/state/tarnwick/ with the station's name)
      --serve [ADDR:]PORT
                     show the station on a page at http://ADDR:PORT/, a large
                     tile per slot, live; read-only, and on 127.0.0.1 unless
                     ADDR is given (0.0.0.0 for every network)
      --bell         ring the terminal's bell when a board fails
      --json         one JSON object per line on standard output
  -v, --verbose      show every frame both ways, with the time in ms
  -h, --help         show this text

On a terminal a table at the bottom shows every board under way; elsewhere
a line says when a board starts. Each board ends in a line: its port (or its
name in the --watch folder), OK, FAILED or STOPPED, seconds, and the serial
number or what went wrong, with the whole reason on the line under it.
Ctrl-C stops the boards under way and ends with a summary.

Exit status: 0 when Ctrl-C ended the station; 2 for a bad command line, an
image, stamp or log that cannot be used, or a log or serial number that
fails during the run (the boards under way finish first).
)";

// Ctrl-C and boards that ended are noticed within this, whatever the ports do.
constexpr std::chrono::milliseconds tick{100};
// udev gives a new device node its group and permissions a moment after the
// kernel made it; a port this program may not open yet is given that long.
constexpr std::chrono::seconds permission_grace{2};

// Padded to eight digits, so that checksums in the log have one width and compare as text.
std::string crc_text(std::span<const std::uint8_t> bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", crc32(bytes));
  return text;
}

std::string hex_text(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Takes and returns seconds, rounded to three decimals: 1.23456 becomes 1235 / 1000, which is
// 1.235.
double milliseconds_rounded(double seconds) { return std::round(seconds * 1000) / 1000; }

// What one appearance of a port came to.
struct BoardOutcome {
  bool answered = false;  // a bootloader answered: a board, counted and logged
  std::string result;     // ok, failed, stopped
  // The key under which the summary counts failures. One set while the flash is prepared, such as
  // no_log, is kept; otherwise run_board() derives it from how the run ended.
  std::string error_kind;
  std::string error;
  // Not a board: why it is left alone.
  std::string note;
  bool may_retry_when_touched = false;
  double seconds = 0;
  double settle_seconds = 0;  // of `seconds`, the wait after the size frame
  std::optional<std::uint64_t> serial_number;
  // --line: no number could be had for this board now, and why.
  std::string no_number;
  std::string record_id;
  // --line: the seconds this board waited for the line (its number, its record).
  double line_seconds = 0;
  std::chrono::system_clock::time_point started{};
  std::optional<flasher::BootKind> kind;
  ByteArray sent;  // the image as this board got it
  int resends = 0;
  // --retries: why each attempt before the last failed.
  std::vector<std::string> failed_attempts;
  PortDetails details;
  // What the serial unit says of the port's adapter when its latency timer
  // could not be lowered; told once per port.
  std::string adapter_advice;
};

// A board under way on its own thread.
struct Slot {
  Slot(std::string port_name, std::string shown_name) : port(std::move(port_name)), shown(std::move(shown_name)) {}
  std::string port;
  std::string shown;
  BoardOutcome outcome;
  // Set as the thread's last act, after board_ended(), so that reap() joins a thread with no work
  // left and does not hold up the main loop.
  std::atomic<bool> finished{false};
  std::jthread thread;  // last: joined before the rest goes
};

// A port the station knows, from its appearance until it goes away.
struct PortState {
  enum class Phase { waiting, running, done };
  explicit PortState(std::string name) : port(std::move(name)) {}
  std::string port;
  Phase phase = Phase::waiting;
  // Start of the permission grace. It is set anew when the port gets another try, which gives that
  // try the full grace too.
  SteadyClock::time_point appeared{};
  std::unique_ptr<Slot> slot;
  // Whether the last look at the port list found it. When a board ends whose port went away
  // meanwhile, this chooses between forgetting the port and starting a new board.
  bool present = true;
  // It went away while its board ran; if it is back, it is a new board.
  bool replugged = false;
  bool retry_when_touched = false;
  bool forget = false;  // gone: dropped at the next sweep
};

class Station {
 public:
  Station(const Options& options, const StationOptions& station, std::ostream& out, std::ostream& err)
      : options_(options),
        station_(station),
        out_(out),
        err_(err),
        shared_out_(out),
        shared_err_(err),
        display_(shared_out_, station_look(!options.json && &out == &std::cout && stdout_takes_escapes(),
                                           std::getenv("NO_COLOR"), station.bell)) {
    // The context that flashes the boards gets this changed copy, quiet and without JSON, because
    // the line or object for each board comes from the station itself. What the user chose stays
    // in options_ and decides the station's own output.
    board_options_ = options;
    board_options_.quiet = true;
    board_options_.json = false;
    board_options_.wait = true;
  }

  int run();

 private:
  // Says why the station cannot start (with --json, in a result object
  // too, as every command does) and returns its status.
  int refuse(const std::string& why);
  bool load();
  void announce(const PortWatch& watch);
  // The boards of this machine that the log shows started and never ended:
  // the station was killed or the machine went down while they ran.
  [[nodiscard]] std::vector<Json> boards_left_under_way() const;
  void tell_left_under_way();
  // `at_start`: the ports that are there when the station starts.
  void look_at(const std::vector<std::string>& ports, bool at_start = false);
  PortState* known(const std::string& port);
  void forget_gone();
  void try_start(PortState& state, bool deadline_passed);
  void reap();
  void run_board(Slot& slot);
  void board_started(const Slot& slot);
  void board_ended(Slot& slot);
  void left_alone(const Slot& slot);
  void left_alone(const std::string& port, const std::string& shown, const std::string& note);
  // The `started` record, on the disk before the board gets its image.
  [[nodiscard]] std::string log_started(const Slot& slot);
  // An adapter that holds every reply back is said once per port: the
  // operator can fix it, and every board behind it is slower until then.
  void tell_adapter_advice(const Slot& slot);
  Json record(const Slot& slot) const;
  [[nodiscard]] Json image_facts() const;
  void stop(const std::string& why);
  [[nodiscard]] bool stopping() const { return stop_requested_.load(); }
  void summary();
  [[nodiscard]] std::string shown_name(const std::string& port) const;

  const Options& options_;
  const StationOptions& station_;
  Options board_options_;
  std::ostream& out_;
  std::ostream& err_;
  SharedStream shared_out_;
  SharedStream shared_err_;
  StationDisplay display_;
  std::unique_ptr<Context> context_;

  FirmwareImage firmware_;
  std::string image_sha256_;
  std::string image_crc32_;
  std::size_t stamp_offset_ = 0;
  std::unique_ptr<SerialNumbers> numbers_;
  std::unique_ptr<StationLine> line_;
  std::unique_ptr<StationPage> page_;
  std::string host_;

  std::mutex mutex_;  // the log, the counts
  // Set by board threads as well as the main one and read by the main loop, hence atomic and
  // outside the mutex.
  std::atomic<bool> stop_requested_{false};
  int attempts_ = 0;
  int ok_ = 0;
  // Sums over the boards that ended ok, so that a board that failed early does not pull the
  // averages down.
  double ok_seconds_ = 0;
  double ok_settle_seconds_ = 0;
  // How the last board on each port ended: one that failed or stopped and is
  // plugged in again is the same board's next attempt, not another board.
  std::map<std::string, std::pair<std::string, std::string>> last_result_;  // port: result, error kind
  // Guarded by mutex_ like the counts, since board threads add to it. A port stays in it after it
  // goes away, so its advice is not repeated for the next board.
  std::set<std::string> advised_ports_;

  // Few enough to look through; last, so that its boards end before the rest goes.
  std::vector<std::unique_ptr<PortState>> known_;
};

// Writes to the plain streams and not through context_, which run() makes only after load() has
// succeeded.
int Station::refuse(const std::string& why) { return complain_to_all(out_, err_, options_.json, why, exit_local); }

// False means that refuse() has already said why. The image comes first, because the stamp's place
// is checked against its range, and the log is tried before SerialNumbers is made, so a log that
// cannot be used stops the run before a state file is written.
bool Station::load() {
  Result<FirmwareImage, ImageProblem> loaded = load_image(options_);
  if (!loaded) {
    refuse(loaded.error().message);
    return false;
  }
  firmware_ = std::move(loaded).value();
  image_sha256_ = sha256_hex(firmware_.bytes);
  image_crc32_ = crc_text(firmware_.bytes);
  host_ = host_name();
  if (!station_.log_file.empty()) {
    if (const Result<void, std::string> tried = try_log_file(station_.log_file); !tried) {
      refuse(tried.error());
      return false;
    }
  }
  try {
    if (station_.stamp) {
      stamp_offset_ = stamp_offset(*station_.stamp, firmware_, station_.stamp_overwrite);
      // Numbers from a pool come from the line's database, so numbers_ stays null for them. Code
      // that tests numbers_ therefore means a counter or a list, not any stamp.
      if (station_.stamp->source != StampPlan::Source::line) {
        numbers_ = std::make_unique<SerialNumbers>(*station_.stamp, station_.stamp_state);
      }
    }
    if (!station_.line_url.empty()) {
      line_ = std::make_unique<StationLine>(station_, host_);
      line_->on_news([this](const std::string& news, bool away) {
        display_.aside(shared_err_, "station: " + news + '\n');
        if (page_) page_->notice(away ? news : "");
      });
    }
  } catch (const StampError& error) {
    refuse(error.what());
    return false;
  }
  if (!station_.serve.empty()) {
    std::string problem;
    const auto address = parse_page_address(station_.serve, problem);
    if (!address) {
      refuse(problem);
      return false;
    }
    try {
      page_ = std::make_unique<StationPage>(*address, line_ ? line_->station() : host_);
    } catch (const PageError& error) {
      refuse(error.what());
      return false;
    }
  }
  return true;
}

void Station::announce(const PortWatch& watch) {
  if (options_.json) {
    Json start;
    start["event"] = "station";
    start["watching"] = watch.description();
    start["image"] = image_facts();
    // Null when no log is kept, so a reader finds the key either way.
    start["log"] = station_.log_file.empty() ? Json() : Json(station_.log_file);
    if (numbers_) {
      Json& stamp = start["stamp"];
      stamp["address"] = hex_text(station_.stamp->address);
      stamp["bytes"] = station_.stamp->length;
      stamp["next"] = numbers_->peek();
      stamp["state"] = numbers_->state_file();
    }
    if (line_) {
      Json& line = start["line"];
      line["url"] = line_->description();
      line["station"] = line_->station();
      line["voided"] = line_->voided_at_start();
      line["forwarded"] = line_->forwarded_at_start();
    }
    if (page_) start["page"] = page_->url();
    if (line_) {
      // Does not clash with the stamp object above: load() makes no numbers_ for a pool, so just
      // one of the two blocks fills it.
      if (station_.stamp && station_.stamp->source == StampPlan::Source::line) {
        Json& stamp = start["stamp"];
        stamp["address"] = hex_text(station_.stamp->address);
        stamp["bytes"] = station_.stamp->length;
        stamp["pool"] = station_.stamp->pool;
        stamp["lease"] = line_->lease_held();
      }
    }
    context_->emit(start);
    return;
  }
  std::string text = "station: sending " + describe(firmware_);
  text += "\nstation: image sha256 ";
  text += image_sha256_;
  if (numbers_) {
    text += "\nstation: serial numbers at " + stamp_place(*station_.stamp);
    text += ", next " + std::to_string(numbers_->peek());
    text += " (kept in " + numbers_->state_file();
    text += ')';
  }
  if (line_) {
    text += "\nstation: on the line " + line_->description();
    if (line_->forwarded_at_start() > 0) {
      text +=
          "\nstation: sent " + std::to_string(line_->forwarded_at_start()) + " records the last run left in the spool";
    }
    if (line_->voided_at_start() > 0) {
      text += "\nstation: voided " + std::to_string(line_->voided_at_start()) +
              " serial numbers the last run left reserved";
    }
    if (station_.stamp && station_.stamp->source == StampPlan::Source::line) {
      text += "\nstation: serial numbers at " + stamp_place(*station_.stamp) + " from the pool '" +
              station_.stamp->pool + "', " + std::to_string(line_->lease_held()) + " held ahead";
    }
  }
  if (!station_.log_file.empty()) text += "\nstation: logging every board to " + station_.log_file;
  if (page_) text += "\nstation: the page is at " + page_->url();
  text += "\nstation: watching " + watch.description();
  text += "; Ctrl-C ends\n";
  shared_out_.write(text);
}

// A link's own name is what the slot is called.
std::string Station::shown_name(const std::string& port) const {
  // With --watch the path is cut after its last slash, so /dev/hub/slot3 is shown as slot3. The
  // display and the page know a board by this name, while the log and the counts use the full
  // port.
  if (station_.watch_folder.empty()) return port;
  return port.substr(port.rfind('/') + 1);
}

// Each round waits up to one tick for a change, then collects ended boards, drops removed ports,
// takes in new ones and tries the waiting ones. The loop starts threads but does no board work
// itself, so a slow board does not delay the others.
int Station::run() {
  if (!load()) return exit_local;
  context_ = std::make_unique<Context>(Context{board_options_, shared_out_});
  std::unique_ptr<PortWatch> watch;
  try {
    watch = std::make_unique<PortWatch>(station_.watch_folder);
  } catch (const PortWatchError& error) {
    return refuse(error.what());
  }
  // Taken before the station says it watches: a port that comes after that
  // line is plugged in, not present at the start.
  const std::vector<std::string> present = watch->ports();
  announce(*watch);
  tell_left_under_way();
  look_at(present, true);
  while (!interrupt_requested_now() && !stopping()) {
    PortWatch::Change change;
    try {
      // Returns after a tick even when no port changes, so that ended boards, the display and
      // Ctrl-C get their turn.
      change = watch->wait(tick);
    } catch (const PortWatchError& error) {
      stop(error.what());
      break;
    }
    // Comes before the removals, so that a port whose board has just ended is already done and can
    // be dropped at once, not marked as replugged.
    reap();
    display_.tick();
    for (const std::string& port : change.removed) {
      PortState* gone = known(port);
      if (gone == nullptr) continue;
      // The entry cannot go while its thread still uses the Slot inside it. The mark makes reap()
      // decide once the board has ended.
      if (gone->phase == PortState::Phase::running) {
        gone->replugged = true;
      } else {
        gone->forget = true;
      }
    }
    // Removed ports must be gone from the table before look_at() runs. A port that went and came
    // back within one round would otherwise still be known, and its new board would be passed
    // over.
    forget_gone();
    if (change.ports_may_differ) look_at(watch->ports());
    const auto now = SteadyClock::now();
    for (const auto& owned : known_) {
      PortState& state = *owned;
      const bool touched = std::find(change.touched.begin(), change.touched.end(), state.port) != change.touched.end();
      // Gives a port that could not be opened another try when something about its device changed.
      // Other ports that are done stay done until they are plugged in again.
      if (touched && state.phase == PortState::Phase::done && state.retry_when_touched) {
        state.phase = PortState::Phase::waiting;
        state.appeared = now;
      }
      // A change is a reason to look at the permissions early. Once two seconds have passed the
      // port is started whatever they are, so that the operator gets to hear why it cannot be
      // opened.
      if (state.phase == PortState::Phase::waiting && (touched || now - state.appeared >= permission_grace)) {
        try_start(state, now - state.appeared >= permission_grace);
      }
    }
  }
  // Ctrl-C has told the boards under way to stop; after a failure they finish.
  for (const auto& state : known_) {
    // A slot that is still there has not been reaped, so its thread can be joined. From here on
    // the main thread is alone with the counts and results.
    if (state->slot) state->slot->thread.join();
  }
  if (line_) {
    // Closed after the joins, because each board's thread hands its record to the line in
    // board_ended().
    if (const std::string said = line_->close(); !said.empty()) display_.aside(shared_err_, program + said + '\n');
  }
  summary();
  // Ctrl-C is the normal end and gives success; the stop flag is set by failures and not by
  // Ctrl-C.
  return stopping() ? exit_local : exit_ok;
}

// The pointer stays good while the table grows, since each entry is allocated on its own, but not
// past forget_gone().
PortState* Station::known(const std::string& port) {
  for (const auto& state : known_) {
    if (state->port == port) return state.get();
  }
  return nullptr;
}

void Station::forget_gone() {
  // The page is told first, while the entries still hold the port's name.
  if (page_) {
    for (const auto& state : known_) {
      if (state->forget) page_->slot_gone(shown_name(state->port));
    }
  }
  std::erase_if(known_, [](const auto& state) { return state->forget; });
}

// Compares the table with the full list in both directions: entries missing from the list are
// dropped, or marked if their board still runs, and names missing from the table become new
// entries.
void Station::look_at(const std::vector<std::string>& ports, bool at_start) {
  for (const auto& owned : known_) {
    PortState& state = *owned;
    if (std::find(ports.begin(), ports.end(), state.port) != ports.end()) {
      state.present = true;
    } else if (state.phase == PortState::Phase::running) {
      state.present = false;
      state.replugged = true;
    } else {
      state.forget = true;
    }
  }
  forget_gone();
  if (stopping() || interrupt_requested_now()) return;
  for (const std::string& port : ports) {
    // A known port is left as it is, also when it is done. This is what keeps a board that stays
    // plugged in from being flashed again.
    if (known(port) != nullptr) continue;
    PortState& state = *known_.emplace_back(std::make_unique<PortState>(port));
    state.appeared = SteadyClock::now();
    if (page_) page_->slot(shown_name(port), "idle");
    if (at_start && !station_.flash_present) {
      // It may be a board a station before this one flashed, or was flashing
      // when it was stopped: flashed again, it would get a second number.
      state.phase = PortState::Phase::done;
      left_alone(port, shown_name(port),
                 "it was there when the station started (start the station with --flash-present to flash such "
                 "boards too)");
      continue;
    }
    try_start(state, false);
  }
}

// Leaves the port waiting if it may not be opened yet; the main loop calls again with
// `deadline_passed` set once the grace is over.
void Station::try_start(PortState& state, bool deadline_passed) {
  // Past the grace the run goes ahead and says why the port cannot be opened.
  if (!deadline_passed && !PortWatch::may_open(state.port)) return;
  // Set before the thread exists, so that the rest of the main loop already sees the port as
  // running and does not start it twice.
  state.phase = PortState::Phase::running;
  state.replugged = false;
  state.slot = std::make_unique<Slot>(state.port, shown_name(state.port));
  Slot& slot = *state.slot;
  if (!options_.json) display_.asking(slot.shown);
  // The thread keeps a reference to the Slot, which has its own allocation and is released by
  // reap() after the join. Growth of the table therefore does not move it.
  slot.thread = std::jthread([this, &slot] {
    run_board(slot);
    board_ended(slot);
    slot.finished = true;
  });
}

// Joins ended boards and settles what their port is now: done, gone, or holding a new board. The
// entries to forget are erased after the loop, because erasing inside it would upset the
// iteration.
void Station::reap() {
  const auto now = SteadyClock::now();
  for (const auto& owned : known_) {
    PortState& state = *owned;
    if (state.phase != PortState::Phase::running || !state.slot->finished) continue;
    if (state.slot->thread.joinable()) state.slot->thread.join();
    // Read after the join and before the reset: earlier the thread could still be writing it,
    // later the outcome is gone.
    state.retry_when_touched = state.slot->outcome.may_retry_when_touched;
    state.slot.reset();
    state.phase = PortState::Phase::done;
    if (!state.replugged) continue;
    if (!state.present) {
      state.forget = true;
      continue;
    }
    // Unplugged and plugged in again while its board ran: a new board.
    state.phase = PortState::Phase::waiting;
    state.appeared = now;
    state.replugged = false;
    if (!stopping() && !interrupt_requested_now()) try_start(state, false);
  }
  forget_gone();
}

// Fills the outcome in three steps: it sets up the callbacks, runs the flash, then sorts the
// result into not a board (a note, or nothing after Ctrl-C), ok, stopped or failed. It runs on the
// board's own thread; reporting is left to board_ended().
void Station::run_board(Slot& slot) {
  BoardOutcome& outcome = slot.outcome;
  outcome.started = std::chrono::system_clock::now();
  // Takes the board's own lines, which the station's one line per board replaces.
  std::ostream discard(nullptr);
  std::unique_ptr<PrefixedStream> trace;
  if (options_.verbose) trace = std::make_unique<PrefixedStream>(shared_err_, slot.shown + ": ");
  Board board(slot.port, discard, trace ? static_cast<std::ostream&>(*trace) : discard, true);
  board.wait_for_port = false;
  outcome.details = describe_ports({PortWatch::device_of(slot.port)}).front();

  // Called between identify and the image. Returning bytes lets the flash go on with them;
  // returning nothing ends it, with the reason left in the board or the outcome.
  board.before_flash = [&](TComPort& port, const flasher::Outcome& identified) -> std::optional<ByteArray> {
    outcome.adapter_advice = port.Latency().advice;
    // The board's one identify came first, so that a port without a
    // bootloader gets no serial number.
    if (!identified.ok()) {
      // A bootloader of the wrong kind did answer, so it is counted and logged as a failed board.
      // Any other failure here leaves the port alone.
      outcome.answered = identified.end == protocol::RunEnd::wrong_kind;
      return std::nullopt;
    }
    outcome.answered = true;
    board.identified = true;
    outcome.kind = identified.kind;
    if (page_) page_->slot(slot.shown, "flashing", {{"progress", 0.0}});
    if (line_ && station_.stamp && station_.stamp->source == StampPlan::Source::line) {
      const auto asked = SteadyClock::now();
      LineNumber number = line_->take(slot.shown);
      outcome.line_seconds += std::chrono::duration<double>(SteadyClock::now() - asked).count();
      if (!number.value) {
        // A fatal problem fails this board and stops the station. Otherwise the board is turned
        // back into one that did not answer, so that it is neither counted nor logged and only its
        // note is shown.
        if (number.fatal) {
          board.status = exit_local;
          board.message = number.problem;
          outcome.error_kind = "no_serial_number";
          stop(number.problem);
        } else {
          // Never an invented number: the board waits to be plugged in again.
          outcome.answered = false;
          outcome.no_number = number.problem;
        }
        return std::nullopt;
      }
      outcome.serial_number = number.value;
      board_started(slot);
      return stamped(firmware_.bytes, stamp_offset_, station_.stamp->length, *outcome.serial_number);
    }
    if (numbers_) {
      try {
        // The number is used up from here on, even if the log or the flash then fails, because
        // take() has already written the next position.
        outcome.serial_number = numbers_->take();
      } catch (const StampError& error) {
        board.status = exit_local;
        board.message = error.what();
        outcome.error_kind = "no_serial_number";
        stop(error.what());
        return std::nullopt;
      }
      // Kept in the outcome before log_started() runs, since record() reads the serial number and
      // the checksum of the sent image from there.
      outcome.sent = stamped(firmware_.bytes, stamp_offset_, station_.stamp->length, *outcome.serial_number);
    } else {
      outcome.sent = firmware_.bytes;
    }
    if (const std::string problem = log_started(slot); !problem.empty()) {
      // A board the log does not know of must not get an image.
      board.status = exit_local;
      board.message = problem;
      outcome.error_kind = "no_log";
      stop(problem);
      return std::nullopt;
    }
    board_started(slot);
    return outcome.sent;
  };
  // Local to this board's thread, so the limit of ten updates a second holds for each board and
  // needs no lock.
  SteadyClock::time_point last_event{};
  SteadyClock::time_point last_tile{};
  board.on_progress = [&](const flasher::Progress& progress) {
    display_.progress(slot.shown, progress.confirmed_bytes, progress.image_bytes);
    if (page_ && (progress.confirmed_bytes == progress.image_bytes ||
                  SteadyClock::now() - last_tile >= std::chrono::milliseconds(100))) {
      // The tile's bar, at most ten times a second too.
      last_tile = SteadyClock::now();
      Json facts;
      // Guards the division against an image size of 0. Otherwise it is a fraction: 16384 of 65536
      // bytes gives 0.25.
      facts["progress"] = progress.image_bytes > 0 ? static_cast<double>(progress.confirmed_bytes) /
                                                         static_cast<double>(progress.image_bytes)
                                                   : 0.0;
      if (outcome.serial_number) facts["serial_number"] = *outcome.serial_number;
      page_->slot(slot.shown, "flashing", facts);
    }
    // At most ten a second per board, and the last one always.
    const bool last = progress.confirmed_bytes == progress.image_bytes;
    if (!options_.json || (!last && SteadyClock::now() - last_event < std::chrono::milliseconds(100))) return;
    last_event = SteadyClock::now();
    context_->emit({{"event", "progress"},
                    {"port", slot.port},
                    {"bytes", progress.confirmed_bytes},
                    {"total", progress.image_bytes}});
  };
  run_guarded(board, [&] { flash_board(board, *context_, firmware_); });

  outcome.seconds = board.seconds;
  outcome.settle_seconds = board.settle_seconds;
  outcome.resends = board.resends;
  outcome.failed_attempts = board.failed_attempts;
  if (outcome.details.alias.empty() && outcome.details.serial.empty()) {
    // udev names the device a moment after the node appears.
    outcome.details = describe_ports({PortWatch::device_of(slot.port)}).front();
  }
  // Nothing in this branch sets a result; board_ended() sees that no board answered and passes the
  // note on.
  if (!outcome.answered) {
    if (!outcome.no_number.empty()) {
      outcome.note = outcome.no_number;
      return;
    }
    // Ctrl-C while the port was still being asked. The note stays empty, which tells left_alone()
    // to take the port off the display without a line.
    if (board.ran && board.end == protocol::RunEnd::interrupted) return;
    if (!board.ran) {
      outcome.note = board.message;
      // The port may be waiting for its permissions; a change to them is worth another try.
      outcome.may_retry_when_touched = !PortWatch::may_open(slot.port);
    } else if (board.end == protocol::RunEnd::no_reply) {
      outcome.note = "no bootloader answered (" + board.message + ")";
    } else {
      outcome.note = "went away before a bootloader answered (" + board.message + ")";
    }
    return;
  }
  // The kind found by identify is the fallback when the run left none, so that the record still
  // names it.
  outcome.kind = board.kind ? board.kind : outcome.kind;
  if (board.status == exit_ok) {
    outcome.result = "ok";
    return;
  }
  outcome.error = board.message;
  outcome.result = board.ran && board.end == protocol::RunEnd::interrupted ? "stopped" : "failed";
  // A kind set by before_flash says more than the way the run ended, so it must not be overwritten
  // below.
  if (!outcome.error_kind.empty()) return;
  if (!board.ran) {
    outcome.error_kind = "cannot_open";
  } else if (!board.end || *board.end == protocol::RunEnd::complete) {
    // The image is in; the reset after it failed.
    outcome.error_kind = "reset_failed";
  } else {
    outcome.error_kind = end_name(board.end);
  }
}

Json Station::image_facts() const {
  Json image;
  image["path"] = options_.image;
  image["bytes"] = firmware_.bytes.size();
  image["sha256"] = image_sha256_;
  image["crc32"] = image_crc32_;
  return image;
}

// Builds the one object that the log, the JSON event and the line's database share. log_started()
// uses it too, before there is a result, and then replaces the fields that are not known yet.
Json Station::record(const Slot& slot) const {
  const BoardOutcome& outcome = slot.outcome;
  // Writes an unknown text as null, so that a reader can tell it from an empty one and the keys
  // stay the same in each record.
  const auto known = [](const std::string& text) { return text.empty() ? Json() : Json(text); };
  Json line;
  line["time"] = utc_timestamp(std::chrono::system_clock::now());
  line["station"] = known(host_);
  line["tool"] = "tarnwick-cli";
  line["version"] = TARNWICK_VERSION;
  line["port"] = slot.port;
  line["by_id"] = known(outcome.details.alias);
  line["usb_serial"] = known(outcome.details.serial);
  line["image"] = image_facts();
  // Naming the key already creates it as null, so a board without a number has a stamp entry too.
  Json& stamp = line["stamp"];
  if (outcome.serial_number) {
    stamp["address"] = hex_text(station_.stamp->address);
    stamp["bytes"] = station_.stamp->length;
    stamp["value"] = *outcome.serial_number;
    stamp["crc32"] = crc_text(outcome.sent);
  }
  line["bootloader"] = outcome.kind ? Json(flasher::kind_name(*outcome.kind)) : Json();
  line["seconds"] = milliseconds_rounded(outcome.seconds);
  line["result"] = outcome.result;
  line["error_kind"] = known(outcome.error_kind);
  line["error"] = known(outcome.error);
  line["resends"] = outcome.resends;
  // Counts the last attempt, which is not in the list: two failed ones before it make 3.
  line["attempts"] = outcome.failed_attempts.size() + 1;
  line["failed_attempts"] = outcome.failed_attempts;
  if (line_) {
    line["line_station"] = line_->station();
    line["slot"] = slot.shown;
    line["record_id"] = outcome.record_id;
  }
  return line;
}

void Station::board_started(const Slot& slot) {
  const BoardOutcome& outcome = slot.outcome;
  if (options_.json) {
    Json event;
    event["event"] = "board_start";
    event["port"] = slot.port;
    event["bootloader"] = outcome.kind ? Json(flasher::kind_name(*outcome.kind)) : Json();
    event["serial_number"] = outcome.serial_number ? Json(*outcome.serial_number) : Json();
    context_->emit(event);
    return;
  }
  display_.started(slot.shown, outcome.serial_number ? "serial number " + std::to_string(*outcome.serial_number) : "");
}

// Runs on the board's thread. The order is counts and log, the line's database, the page, then the
// line or event the user sees, so that what is on the screen is already in the log unless the log
// could not be written.
void Station::board_ended(Slot& slot) {
  BoardOutcome& outcome = slot.outcome;
  if (!outcome.answered) {
    left_alone(slot);
    return;
  }
  // Made before record(), which puts it into the object; the log and the database thus name the
  // board by the same id.
  if (line_) outcome.record_id = StationLine::new_record_id();
  const Json line = record(slot);
  // Written without line breaks, since the log is read back line by line. Bytes that are not valid
  // UTF-8, as in a system's message, are replaced; the default handling would throw.
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
  {
    // Held over the append too, so that lines from boards that end together do not mix in the log.
    const std::lock_guard lock(mutex_);
    ++attempts_;
    if (outcome.result == "ok") {
      ++ok_;
      ok_seconds_ += outcome.seconds;
      ok_settle_seconds_ += outcome.settle_seconds;
    }
    // Overwrites the port's earlier result, which makes a retry replace its failure in the
    // summary. Successes are counted apart in ok_, so they are not lost this way.
    last_result_[slot.port] = {outcome.result, outcome.error_kind};
    // On the disk before the board's line says it ended.
    if (!station_.log_file.empty()) {
      if (const Result<void, std::string> appended = append_to_log(station_.log_file, text); !appended) {
        stop(appended.error());
      }
    }
  }
  if (line_) {
    LineBoard board;
    board.record_id = outcome.record_id;
    board.slot = slot.shown;
    board.serial_number = outcome.serial_number;
    board.result = outcome.result;
    board.error_kind = outcome.error_kind;
    board.seconds = outcome.seconds;
    board.started = outcome.started;
    board.finished = std::chrono::system_clock::now();
    // The log's own text without its newline, so that both places hold the same record.
    board.json = text.substr(0, text.size() - 1);
    const auto asked = SteadyClock::now();
    if (const std::string said = line_->finish(board); !said.empty())
      display_.aside(shared_err_, program + said + '\n');
    // Added after `line` was built, so only the JSON event below reports this time, not the log.
    outcome.line_seconds += std::chrono::duration<double>(SteadyClock::now() - asked).count();
  }
  tell_adapter_advice(slot);
  if (page_) {
    Json facts;
    facts["seconds"] = milliseconds_rounded(outcome.seconds);
    if (outcome.serial_number) facts["serial_number"] = *outcome.serial_number;
    if (outcome.result != "ok") {
      facts["reason"] = outcome.error;
      facts["advice"] = advice_for(outcome.result == "stopped" ? "stopped" : outcome.error_kind);
    }
    // A stopped board gets the failed tile too: it is not finished and needs another go. Its
    // advice above differs, though.
    page_->slot(slot.shown, outcome.result == "ok" ? "ok" : "failed", facts);
    page_->board_done(outcome.result == "ok");
  }
  if (options_.json) {
    Json event;
    event["event"] = "board";
    event.update(line);
    if (line_) event["line_seconds"] = std::round(outcome.line_seconds * 1e6) / 1e6;
    context_->emit(event);
    return;
  }
  std::string detail = outcome.error;
  if (outcome.result == "ok" && outcome.serial_number)
    detail = "serial number " + std::to_string(*outcome.serial_number);
  // Says when a success took more than one go: with number 7 and one failed attempt the detail
  // reads "serial number 7 (2 attempts)".
  if (outcome.result == "ok" && !outcome.failed_attempts.empty()) {
    detail += (detail.empty() ? "" : " ") + ("(" + std::to_string(outcome.failed_attempts.size() + 1) + " attempts)");
  }
  display_.ended(slot.shown, outcome.result, outcome.seconds, detail, outcome.error);
}

void Station::tell_adapter_advice(const Slot& slot) {
  const std::string& advice = slot.outcome.adapter_advice;
  {
    const std::lock_guard lock(mutex_);
    // The insert reports whether the port is new, so looking and marking are one step under the
    // lock. Empty advice is tested first and leaves the port unmarked, so that later advice can
    // still be told.
    if (advice.empty() || !advised_ports_.insert(slot.port).second) return;
  }
  if (options_.json) {
    Json event;
    event["event"] = "adapter";
    event["port"] = slot.port;
    event["advice"] = advice;
    context_->emit(event);
    return;
  }
  display_.aside(shared_err_, program + slot.shown + ": " + advice + '\n');
}

void Station::left_alone(const Slot& slot) {
  if (slot.outcome.note.empty()) {
    display_.forget(slot.shown);
    return;
  }
  left_alone(slot.port, slot.shown, slot.outcome.note);
}

void Station::left_alone(const std::string& port, const std::string& shown, const std::string& note) {
  // Shared by ports that were asked in vain and, through look_at(), by those present at the start,
  // which never had a Slot.
  if (page_) page_->slot(shown, "alone", {{"reason", note}, {"advice", "Plug it in again once the reason is gone"}});
  if (options_.json) {
    Json event;
    event["event"] = "left_alone";
    event["port"] = port;
    event["reason"] = note;
    context_->emit(event);
    return;
  }
  display_.left_alone(shown, note);
}

// Returns an empty text when the record is written or no log is kept, and otherwise the reason;
// the caller must then not send the image.
std::string Station::log_started(const Slot& slot) {
  if (station_.log_file.empty()) return {};
  Json line = record(slot);
  line["result"] = "started";
  // Null, not 0, because the board has not ended yet.
  line["seconds"] = nullptr;
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
  const std::lock_guard lock(mutex_);
  const Result<void, std::string> appended = append_to_log(station_.log_file, text);
  return appended ? std::string() : appended.error();
}

// Reads the log from the top and keeps the latest record per port. A port whose records run
// started, ok, started is reported; one that ends in started, failed is not.
std::vector<Json> Station::boards_left_under_way() const {
  std::vector<Json> under_way;
  // Only a file holds records; a device (/dev/full reads as endless zeros) or
  // a pipe has none to read back.
  std::error_code error;
  if (station_.log_file.empty() || !std::filesystem::is_regular_file(station_.log_file, error)) return under_way;
  std::ifstream in(station_.log_file);
  // The last record of each port of this machine; other stations sharing
  // the log may be running now.
  std::vector<std::pair<std::string, Json>> last;
  for (std::string text; std::getline(in, text);) {
    // A line cut short by a power cut says nothing.
    const Json line = Json::parse(text, nullptr, false);
    if (!line.is_object() || line.value("station", Json()) != Json(host_) || !line.contains("port")) continue;
    const std::string port = line["port"].is_string() ? line["port"].get<std::string>() : "";
    const auto found = std::find_if(last.begin(), last.end(), [&](const auto& seen) { return seen.first == port; });
    if (found == last.end()) {
      last.emplace_back(port, line);
    } else {
      found->second = line;
    }
  }
  for (const auto& [port, line] : last) {
    if (line.value("result", "") == "started") under_way.push_back(line);
  }
  return under_way;
}

// Runs before the first board starts, so it appends to the log without the mutex, and no record of
// this run can be mistaken for one left behind.
void Station::tell_left_under_way() {
  const std::vector<Json> under_way = boards_left_under_way();
  if (under_way.empty()) return;
  std::string names;
  for (const Json& started : under_way) {
    const std::string port = started["port"].get<std::string>();
    // A record written without a number has a null stamp, and calling value() on that would throw,
    // hence the test for an object.
    const Json value =
        started.contains("stamp") && started["stamp"].is_object() ? started["stamp"].value("value", Json()) : Json();
    names += (names.empty() ? "" : ", ") + shown_name(port) + " (" +
             (value.is_number() ? "serial number " + value.dump() : std::string("no serial number")) + ", started " +
             started.value("time", std::string("at an unknown time")) + ")";
    // Closed in the log, so that the next start does not name it again.
    Json closing = started;
    closing["time"] = utc_timestamp(std::chrono::system_clock::now());
    closing["result"] = "abandoned";
    closing["error_kind"] = "station_stopped";
    closing["error"] = "the station stopped while this board was under way; it holds a partial image";
    const std::string text = closing.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
    // A failed append sets the stop flag, so look_at() starts no board, but the remaining boards
    // are still named.
    if (const Result<void, std::string> appended = append_to_log(station_.log_file, text); !appended) {
      stop(appended.error());
    }
    if (options_.json) {
      Json event;
      event["event"] = "left_under_way";
      event.update(closing);
      context_->emit(event);
    }
  }
  if (!options_.json) {
    display_.aside(shared_out_, "station: under way when the station last stopped, never finished: " + names +
                                    "; each holds a partial image and needs flashing again\n");
  }
}

// The exchange lets the first caller through, so that several boards failing at once give one
// message. It does not interrupt boards under way; the main loop sees the flag and starts no more.
void Station::stop(const std::string& why) {
  if (stop_requested_.exchange(true)) return;
  display_.aside(shared_err_, program + why + "; the station starts no more boards\n");
}

// Reads the counts without the mutex, which is sound only because run() has joined the board
// threads. The display is closed first, so that the summary comes after its last output.
void Station::summary() {
  display_.close();
  // A board is a port's boards counted once, whatever attempts it took:
  // flashed each time one ended ok, failed or stopped as its last attempt ended.
  int failed = 0;
  int stopped = 0;
  std::vector<std::pair<std::string, int>> failures_by_kind;
  // Example: port A ends ok, ok, failed and port B failed, ok. That is 5 attempts, 3 ok from ok_
  // and 1 failed from A's last result, so 4 boards; B's first failure counts only as an attempt.
  for (const auto& [port, last] : last_result_) {
    if (last.first == "stopped") ++stopped;
    if (last.first != "failed") continue;
    ++failed;
    const auto kind = std::find_if(failures_by_kind.begin(), failures_by_kind.end(),
                                   [&](const auto& counted) { return counted.first == last.second; });
    if (kind == failures_by_kind.end()) {
      failures_by_kind.emplace_back(last.second, 1);
    } else {
      ++kind->second;
    }
  }
  const int boards = ok_ + failed + stopped;
  // Boards that ended ok alone make up the mean; the test avoids dividing by zero when there were
  // none, and the JSON then has null.
  const double mean = ok_ > 0 ? ok_seconds_ / ok_ : 0;
  if (options_.json) {
    Json kinds = Json::object();
    for (const auto& [kind, count] : failures_by_kind) kinds[kind] = count;
    Json event;
    event["event"] = "summary";
    event["boards"] = boards;
    event["ok"] = ok_;
    event["failed"] = failed;
    event["stopped"] = stopped;
    event["attempts"] = attempts_;
    event["failures"] = kinds;
    event["mean_seconds"] = ok_ > 0 ? Json(milliseconds_rounded(mean)) : Json();
    // A share from 0 to 1 with three decimals: 5 s of settling in 20 s of flashing gives 0.25.
    event["settle_share"] = ok_seconds_ > 0 ? Json(std::round(ok_settle_seconds_ / ok_seconds_ * 1000) / 1000) : Json();
    context_->emit(event);
    return;
  }
  char figures[160];
  std::snprintf(figures, sizeof figures, "station: %d board%s: %d flashed, %d failed", boards, boards == 1 ? "" : "s",
                ok_, failed);
  std::string text = figures;
  // Lists the kinds in brackets after the failed count, for example " (cannot_open 2, reset_failed
  // 1)", in the order the ports' names bring them up. The bracket is closed below only if one was
  // opened.
  for (std::size_t i = 0; i < failures_by_kind.size(); ++i) {
    text += i == 0 ? " (" : ", ";
    text += failures_by_kind[i].first;
    text += ' ' + std::to_string(failures_by_kind[i].second);
  }
  if (!failures_by_kind.empty()) text += ')';
  std::snprintf(figures, sizeof figures, ", %d stopped; %d attempt%s", stopped, attempts_, attempts_ == 1 ? "" : "s");
  text += figures;
  if (ok_ > 0) {
    std::snprintf(figures, sizeof figures, "; %.2f s per board flashed on average", mean);
    text += figures;
    // The host cannot tell when a device is ready after the size frame, so
    // the wait is the same on every board; where it is most of the time,
    // the user should hear that a bootloader that needs none can skip it.
    if (ok_seconds_ > 0 && ok_settle_seconds_ > 0) {
      // The same share as in the JSON, here in percent: 5 s of 20 s is shown as 25 %.
      std::snprintf(figures, sizeof figures, ", %.0f %% of it the settle wait (--settle %lld",
                    ok_settle_seconds_ / ok_seconds_ * 100, static_cast<long long>(options_.settle.count()));
      text += figures;
      text += "; a bootloader that erases each row as its first bytes arrive needs --settle 0)";
    }
  }
  shared_out_.write(text + '\n');
}

}  // namespace

std::string station_help_text() { return with_defaults(station_help); }

// The Station keeps references to the options and streams, so they must live until run() returns;
// the boards' threads are joined before the object goes.
int run_station(const Options& options, const StationOptions& own, std::ostream& out, std::ostream& err) {
  Station station(options, own, out, err);
  return station.run();
}

}  // namespace tarnwick::cli
