// The C face of the flasher: each call is what `tarnwick-cli flash` (or
// `identify`) does for one port, over the same session, image reader and
// texts, with the outcome handed back as a value instead of printed. No
// exception and no C++ type leaves this file.
#include "tarnwick/tarnwick.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "com_port/com_port.h"
#include "com_port/port_details.h"
#include "com_port/port_names.h"
#include "common/crc32.h"
#include "flasher/port_opening.h"
#include "flasher/run_texts.h"
#include "flasher/session.h"
#include "image_file/firmware_image.h"
#include "image_file/image_file.h"
#include "protocol/run_defaults.h"

// The flag is the whole token: runs poll it through the caller's pointer, so the token must
// outlive every run that was given it.
struct tarnwick_canceller {
  std::atomic<bool> requested{false};
};
static_assert(std::atomic<bool>::is_always_lock_free, "tarnwick_cancel must be safe in a signal handler");

// The C structs in ports point into the strings of details, so details must not change once ports
// is filled, and both live and die together.
struct tarnwick_port_list {
  std::vector<tarnwick::PortDetails> details;
  std::vector<tarnwick_port> ports;
};

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The texts a result points at.
struct ResultTexts {
  std::string message;
  std::string advice;
};

// What a run found out, before it becomes a tarnwick_result.
struct Run {
  // The defaults describe a success with nothing measured; a path that ends early only has to call
  // fail().
  tarnwick_error error = TARNWICK_OK;
  std::string message;
  std::string advice;
  std::optional<flasher::BootKind> kind;
  std::int32_t bytes = 0;
  std::uint32_t crc = 0;
  double seconds = 0;
  double settle_seconds = 0;
  double waited_seconds = 0;
  int resends = 0;
  std::optional<Clock::duration> round_trip;
  bool partial_image = false;

  // Sets the error and its text and leaves the other fields alone, so advice, sizes and times
  // gathered before the failure still reach the caller.
  tarnwick_error fail(tarnwick_error why, std::string text) {
    error = why;
    message = std::move(text);
    return why;
  }
};

double seconds_of(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

tarnwick_bootloader bootloader_of(std::optional<flasher::BootKind> kind) {
  if (!kind) return TARNWICK_BOOTLOADER_UNKNOWN;
  return *kind == flasher::BootKind::encrypted ? TARNWICK_BOOTLOADER_ENCRYPTED : TARNWICK_BOOTLOADER_PLAIN;
}

double round_trip_ms(std::optional<Clock::duration> round_trip) {
  // -1 stands for "not measured", so that a true round trip near 0 ms stays distinguishable;
  // 0.0125 s becomes 12.5.
  return round_trip ? seconds_of(*round_trip) * 1000 : -1.0;
}

// Fills `result` whole; a result that cannot hold its texts still says why it ended.
void hand_back(const Run& run, tarnwick_result* result) {
  // The old content of the result is overwritten without being read, so texts from an earlier run
  // must have been released with tarnwick_result_clear() first.
  if (result == nullptr) return;
  *result = tarnwick_result{};
  result->error = run.error;
  result->bootloader = bootloader_of(run.kind);
  result->bytes = run.bytes;
  result->crc32 = run.crc;
  result->seconds = run.seconds;
  result->settle_seconds = run.settle_seconds;
  result->waited_seconds = run.waited_seconds;
  result->resends = run.resends;
  result->round_trip_ms = round_trip_ms(run.round_trip);
  result->partial_image = run.partial_image ? 1 : 0;
  // Allocated without throwing, because this runs after guarded()'s try block, where an exception
  // would escape into the C caller.
  auto* texts = new (std::nothrow) ResultTexts;
  if (texts == nullptr) {
    // String literals need no owner: internal_ stays null here, and a later clear has nothing to
    // delete.
    result->message = run.message.empty() ? "" : "out of memory for the run's message";
    result->advice = "";
    return;
  }
  try {
    texts->message = run.message;
    texts->advice = run.advice;
  } catch (const std::bad_alloc&) {
    // The copies are dropped together; the error code and the numbers set above still tell how the
    // run ended.
    texts->message.clear();
    texts->advice.clear();
  }
  // The pointers are taken only after both strings have their final content, since an assignment
  // may move a string's buffer. They stay valid until the clear deletes internal_.
  result->message = texts->message.c_str();
  result->advice = texts->advice.c_str();
  result->internal_ = texts;
}

tarnwick_error error_of(const flasher::Outcome& outcome) {
  if (outcome.ok()) return TARNWICK_OK;
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a new RunEnd is added; the return below the switch catches any value outside the list.
  switch (*outcome.end) {
    case protocol::RunEnd::complete: return TARNWICK_OK;
    case protocol::RunEnd::size_refused: return TARNWICK_REFUSED;
    case protocol::RunEnd::no_reply: return TARNWICK_NO_REPLY;
    case protocol::RunEnd::line_lost: return TARNWICK_LINE_LOST;
    case protocol::RunEnd::wrong_kind: return TARNWICK_WRONG_KIND;
    case protocol::RunEnd::interrupted: return TARNWICK_INTERRUPTED;
    // These three ends share one public code; the run's message is what tells them apart.
    case protocol::RunEnd::early_done:
    case protocol::RunEnd::endless_requests:
    case protocol::RunEnd::restarted: return TARNWICK_DEVICE_FAULT;
  }
  return TARNWICK_INTERNAL;
}

// The options checked as tarnwick-cli checks its command line; empty when
// they are sound, else the first that is not.
std::string option_problem(const tarnwick_options& options) {
  // Both ends are allowed. The 64-bit parameters hold the unsigned baud and the signed times alike
  // without a change of value: baud 4000001 gives "baud wants a whole number from 1 to 4000000,
  // not 4000001".
  const auto range = [](const char* name, std::int64_t value, std::int64_t lowest, std::int64_t highest) {
    if (value >= lowest && value <= highest) return std::string();
    return std::string(name) + " wants a whole number from " + std::to_string(lowest) + " to " +
           std::to_string(highest) + ", not " + std::to_string(value);
  };
  // All four checks are made first, then the first text that is not empty wins, so baud is
  // reported ahead of timeout_ms when both are out of range.
  for (std::string problem : {range("baud", options.baud, TARNWICK_BAUD_MIN, TARNWICK_BAUD_MAX),
                              range("timeout_ms", options.timeout_ms, TARNWICK_TIMEOUT_MS_MIN, TARNWICK_TIMEOUT_MS_MAX),
                              range("settle_ms", options.settle_ms, TARNWICK_SETTLE_MS_MIN, TARNWICK_SETTLE_MS_MAX),
                              range("reset_ms", options.reset_ms, TARNWICK_RESET_MS_MIN, TARNWICK_RESET_MS_MAX)}) {
    if (!problem.empty()) return problem;
  }
  // A C caller can store any integer in an enum field, so each enum is checked against its first
  // and last value; this relies on the values having no gaps.
  if (options.reset < TARNWICK_RESET_NONE || options.reset > TARNWICK_RESET_RTS_INVERTED) {
    return "reset is none, dtr, rts, dtr-inverted or rts-inverted";
  }
  // Without this check a run with after_reset and no line would reach pulse(), which has no case
  // for TARNWICK_RESET_NONE.
  if (options.after_reset != 0 && options.reset == TARNWICK_RESET_NONE) {
    return "after_reset pulses the reset line; choose the line too";
  }
  if (options.expect < TARNWICK_BOOTLOADER_UNKNOWN || options.expect > TARNWICK_BOOTLOADER_ENCRYPTED) {
    return "expect is any, plain or encrypted";
  }
  if (options.format < TARNWICK_FORMAT_AUTO || options.format > TARNWICK_FORMAT_HEX) {
    return "format is " + std::string(format_names);
  }
  // The C header spells the limit out as its own number; this stops the build if it and the image
  // reader's limit ever differ.
  static_assert(TARNWICK_BASE_LIMIT == program_memory_end);
  // Only the upper end is checked, as any negative base means "not given": 0x1FFFFF passes,
  // 0x200000 is refused, -1 passes.
  if (options.base >= static_cast<std::int64_t>(program_memory_end)) {
    return "base wants " + std::string(base_address_expected) + ", not " + std::to_string(options.base);
  }
  return {};
}

// Expects options that option_problem() has passed: the format then can only be one of three, and
// a base that is not negative fits 32 bits.
ImageOptions image_options(const tarnwick_options& options) {
  ImageOptions image;
  image.format = options.format == TARNWICK_FORMAT_BIN   ? FormatChoice::binary
                 : options.format == TARNWICK_FORMAT_HEX ? FormatChoice::intel_hex
                                                         : FormatChoice::automatic;
  // A negative base leaves the optional empty, which has the reader start a HEX image at its
  // lowest address.
  if (options.base >= 0) image.base = static_cast<std::uint32_t>(options.base);
  // The device refuses an empty image, and there would be nothing to write.
  image.accept_empty = false;
  return image;
}

// The ports this process is running on, by identity: the serial unit's own
// lock would refuse a second open too, but naming our own process as the
// holder would send the user looking for another program.
class PortClaims {
 public:
  // True only for the caller that put the identity in; insert() reports false when it is already
  // there, and the set is left as it was.
  bool claim(const std::string& identity) {
    const std::lock_guard lock(mutex_);
    return busy_.insert(identity).second;
  }
  void release(const std::string& identity) {
    const std::lock_guard lock(mutex_);
    busy_.erase(identity);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> busy_;
};

// One set for the whole process, made on first use; C++ guarantees that threads racing to that
// first call still construct it once.
PortClaims& claims() {
  static PortClaims instance;
  return instance;
}

// Holds a port's identity for the length of a scope, so that every way out of a run, an exception
// included, gives it back.
class PortClaim {
 public:
  explicit PortClaim(std::string identity) : identity_(std::move(identity)), held_(claims().claim(identity_)) {}
  ~PortClaim() {
    // A refused claim must not release: that would erase the entry of the run that does hold the
    // port and let a third one in.
    if (held_) claims().release(identity_);
  }
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  // Must stay declared before held_: members are initialised in this order, and held_ is computed
  // from identity_.
  std::string identity_;
  bool held_;
};

// Carries out one run on one port. The callbacks handed to the opening and the session capture
// this object and record what they learn in run_, so it must stay in place while run() works. The
// flags are not reset between runs, so each run needs a Runner of its own.
class Runner {
 public:
  Runner(std::string port, const tarnwick_options& options) : name_(std::move(port)), options_(options) {}

  // identify alone when `image` is empty.
  tarnwick_error run(const FirmwareImage* image) {
    const std::string port_name = port_from_argument(name_);
    // Claimed by identity and not by the name typed, before the port is opened. Being declared
    // ahead of the port object, the claim is destroyed after it, so the identity is not given up
    // while that object still exists.
    const PortClaim claim(port_identity(port_name));
    if (!claim.held()) {
      return run_.fail(TARNWICK_PORT_BUSY, port_name + " is in use by another run of this program");
    }
    // A token that was set beforehand ends the run here, before the port or its control lines are
    // touched.
    if (cancelled())
      return run_.fail(TARNWICK_INTERRUPTED, "interrupted before " + port_name + " was opened; nothing was written");
    TComPort port;
    port.SetPort(port_name);
    port.SetBaudRate(options_.baud);
    // With wait set, this may go on for up to timeout_ms; it polls stop_asked() meanwhile and
    // calls the second function to tell the user that the port is not there yet.
    const flasher::PortOpening opening = flasher::open_board_port(
        port, options_.wait != 0, milliseconds(options_.timeout_ms), [this] { return stop_asked(); },
        [this] {
          tell({TARNWICK_STAGE_PORT_WAITING, 0, run_.bytes, TARNWICK_BOOTLOADER_UNKNOWN, -1.0});
        });
    if (opening.end == flasher::PortOpening::End::interrupted) {
      return run_.fail(TARNWICK_INTERRUPTED, flasher::interrupted_waiting_for_port(port_name));
    }
    if (opening.end != flasher::PortOpening::End::opened) {
      const flasher::OpenFailure failure = flasher::open_failure(port, opening.waited_seconds);
      return run_.fail(port.LastErrorKind() == PortErrorKind::in_use ? TARNWICK_PORT_BUSY : TARNWICK_CANNOT_OPEN,
                       failure.line);
    }
    // Kept even if the run fails later, since fail() does not touch the advice.
    run_.advice = port.Latency().advice;
    if (options_.reset != TARNWICK_RESET_NONE) {
      if (const PortResult<void> reset = pulse(port); !reset) {
        return run_.fail(TARNWICK_RESET_FAILED, flasher::reset_failure(reset.error().text));
      }
    }
    // The clock starts after the opening and the reset pulse, so neither counts towards seconds or
    // waited_seconds.
    const Clock::time_point started = Clock::now();
    flasher::SessionOptions session = session_options(started);
    flasher::Outcome outcome;
    if (image == nullptr) {
      outcome = flasher::Session(port, session).identify();
      // The session tells of the answer only before a flash's image goes out.
      if (outcome.ok()) session.on_identified(outcome.kind, outcome.round_trip);
    } else {
      // Set before the flash starts, because the waiting and identified callbacks report
      // run_.bytes as the total.
      run_.bytes = static_cast<std::int32_t>(image->bytes.size());
      run_.crc = crc32(image->bytes);
      outcome = flasher::Session(port, session).flash(image->bytes, [this](const flasher::Progress& progress) {
        // The kind and round trip come from run_, where on_identified stored them before the first
        // block went out.
        tell({TARNWICK_STAGE_WRITING, progress.confirmed_bytes, progress.image_bytes, bootloader_of(run_.kind),
              round_trip_ms(run_.round_trip)});
      });
    }
    run_.seconds = seconds_of(Clock::now() - started);
    run_.settle_seconds = seconds_of(outcome.settle_waited);
    run_.round_trip = outcome.round_trip;
    run_.partial_image = outcome.partial_image;
    run_.resends = outcome.resends;
    // On other failures the kind that on_identified stored, if any, is left standing: a line lost
    // halfway still reports which bootloader answered.
    if (outcome.ok() || outcome.end == protocol::RunEnd::wrong_kind) run_.kind = outcome.kind;
    if (!outcome.ok()) {
      std::string message = outcome.message;
      // The hints on a silent board are added only when no bootloader ever answered; once one has,
      // a missing reply is a failure in the middle of the run and the hints would mislead.
      if (outcome.end == protocol::RunEnd::no_reply && !identified_) {
        message += "; " + flasher::no_answer_advice(
                              options_.wait != 0 ? flasher::AdviceFor::flash_waiting : flasher::AdviceFor::flash,
                              options_.baud, outcome.message);
      }
      return run_.fail(error_of(outcome), message);
    }
    // Reached only when the whole image is in. A failed pulse still makes the call fail, but the
    // size, CRC and times recorded above stay in the result.
    if (image != nullptr && options_.after_reset != 0) {
      if (const PortResult<void> reset = pulse(port); !reset) {
        return run_.fail(TARNWICK_RESET_FAILED, flasher::after_reset_failure(reset.error().text));
      }
    }
    return TARNWICK_OK;
  }

  // Handed out by reference so that the caller can move the outcome away; the Runner is of no use
  // after that.
  Run& result() { return run_; }

 private:
  [[nodiscard]] bool cancelled() const {
    // Relaxed order is enough, as the flag announces no other data; a run only has to see it at
    // one of its next looks.
    return options_.cancel != nullptr && options_.cancel->requested.load(std::memory_order_relaxed);
  }

  // The session asks on every turn of its loop; the caller's own question
  // (which may take a lock of its language's runtime) goes out a few times a
  // second at most.
  bool stop_asked() {
    // The token is looked at on every call, ahead of the time limit below, so a cancel is not held
    // up by it.
    if (cancelled()) return true;
    if (options_.should_stop == nullptr) return false;
    const Clock::time_point now = Clock::now();
    // Less than 50 ms after the last question the answer is "go on" without asking: after a
    // question at 0 ms, calls at 20 and 40 ms return false, and one at 50 ms asks again.
    if (now - last_asked_ < milliseconds(50)) return false;
    last_asked_ = now;
    return options_.should_stop(options_.user) != 0;
  }

  void tell(const tarnwick_progress& progress) const {
    if (options_.on_progress != nullptr) options_.on_progress(&progress, options_.user);
  }

  // Used for both the pulse before the run and the one after it. The reset option must name a
  // line, because anything that is not DTR is taken as RTS; run() checks this for the first pulse
  // and option_problem() for the second.
  PortResult<void> pulse(TComPort& port) const {
    // The option packs two choices into one value: RTS_INVERTED gives dtr false and inverted true,
    // so RTS is pulsed the other way round.
    const bool dtr = options_.reset == TARNWICK_RESET_DTR || options_.reset == TARNWICK_RESET_DTR_INVERTED;
    const bool inverted =
        options_.reset == TARNWICK_RESET_DTR_INVERTED || options_.reset == TARNWICK_RESET_RTS_INVERTED;
    return flasher::pulse_modem_line(port, dtr ? ModemLine::dtr : ModemLine::rts, inverted,
                                     milliseconds(options_.reset_ms));
  }

  flasher::SessionOptions session_options(Clock::time_point started) {
    flasher::SessionOptions session;
    session.run.baud_rate = options_.baud;
    session.set_reply_timeout(milliseconds(options_.timeout_ms));
    session.run.settle = milliseconds(options_.settle_ms);
    session.wait_for_device = options_.wait != 0;
    // When expect is UNKNOWN neither line applies and expected_kind keeps its default.
    if (options_.expect == TARNWICK_BOOTLOADER_PLAIN) session.run.expected_kind = flasher::BootKind::plain;
    if (options_.expect == TARNWICK_BOOTLOADER_ENCRYPTED) session.run.expected_kind = flasher::BootKind::encrypted;
    session.interrupted = [this] { return stop_asked(); };
    session.on_waiting = [this] {
      // Remembered so that on_identified knows whether there was a wait to measure.
      waiting_ = true;
      tell({TARNWICK_STAGE_WAITING, 0, run_.bytes, TARNWICK_BOOTLOADER_UNKNOWN, -1.0});
    };
    // Captures started by value, since the parameter is gone by the time the session calls this.
    session.on_identified = [this, started](flasher::BootKind kind, std::optional<Clock::duration> round_trip) {
      identified_ = true;
      // Stored before the caller is told, because the writing callbacks and the final result read
      // them from run_.
      run_.kind = kind;
      run_.round_trip = round_trip;
      // Stays 0 when the first identify was answered at once, as on_waiting was then not called.
      if (waiting_) run_.waited_seconds = seconds_of(Clock::now() - started);
      tell({TARNWICK_STAGE_IDENTIFIED, 0, run_.bytes, bootloader_of(kind), round_trip_ms(round_trip)});
    };
    return session;
  }

  std::string name_;
  tarnwick_options options_;
  Run run_;
  bool waiting_ = false;
  bool identified_ = false;
  Clock::time_point last_asked_{};
};

tarnwick_options given_or_default(const tarnwick_options* options) {
  // Works on a copy, so the caller's struct is read once and its fields cannot change between the
  // checks and the run.
  if (options != nullptr) return *options;
  tarnwick_options defaults;
  tarnwick_options_init(&defaults);
  return defaults;
}

// Everything a call does, with every exception turned into its end.
template <class Work>
tarnwick_error guarded(tarnwick_result* result, Work&& work) {
  // Lives outside the try block so that the handlers can record the failure in it and the result
  // can still be filled afterwards. C callers cannot handle a C++ exception, so whatever work
  // throws has to end here.
  Run run;
  try {
    work(run);
  } catch (const std::bad_alloc&) {
    // This handler comes first because std::bad_alloc is itself a std::exception and would
    // otherwise be caught by the next one.
    run.fail(TARNWICK_INTERNAL, "out of memory");
  } catch (const std::exception& error) {
    run.fail(TARNWICK_INTERNAL, error.what());
  } catch (...) {
    run.fail(TARNWICK_INTERNAL, "an unknown failure inside libtarnwick");
  }
  hand_back(run, result);
  return run.error;
}

// Checks what every call takes; false (with `run` failed) when it is not sound.
bool sound(Run& run, const char* port, const tarnwick_options& options) {
  // Has to come before a Runner is made: its constructor builds a std::string from the port, which
  // a null pointer must not reach.
  if (port == nullptr || *port == '\0') {
    run.fail(TARNWICK_BAD_ARGUMENT, "a port is needed: a name from tarnwick_ports() or a path");
    return false;
  }
  if (std::string problem = option_problem(options); !problem.empty()) {
    run.fail(TARNWICK_BAD_ARGUMENT, std::move(problem));
    return false;
  }
  return true;
}

// Takes the image already read, so a refused file ends the call before the port is opened. Owning
// loaded by value keeps the image alive for the whole run, which only borrows a pointer to it.
tarnwick_error flash_loaded(Run& run, const char* port, const tarnwick_options& options,
                            Result<FirmwareImage, ImageProblem> loaded) {
  if (!loaded) return run.fail(TARNWICK_IMAGE_REFUSED, loaded.error().message);
  Runner runner(port, options);
  // The return value can be ignored: the same error is in the Run moved out on the next line.
  runner.run(&loaded.value());
  run = std::move(runner.result());
  return run.error;
}

}  // namespace

extern "C" {

const char* tarnwick_version(void) { return TARNWICK_VERSION; }

// The texts are literals, so the caller neither frees them nor has to copy them.
const char* tarnwick_error_name(tarnwick_error error) {
  switch (error) {
    case TARNWICK_OK: return "ok";
    case TARNWICK_REFUSED: return "refused";
    case TARNWICK_NO_REPLY: return "no_reply";
    case TARNWICK_LINE_LOST: return "line_lost";
    case TARNWICK_DEVICE_FAULT: return "device_fault";
    case TARNWICK_WRONG_KIND: return "wrong_kind";
    case TARNWICK_INTERRUPTED: return "interrupted";
    case TARNWICK_CANNOT_OPEN: return "cannot_open";
    case TARNWICK_PORT_BUSY: return "port_busy";
    case TARNWICK_RESET_FAILED: return "reset_failed";
    case TARNWICK_IMAGE_REFUSED: return "image_refused";
    case TARNWICK_BAD_ARGUMENT: return "bad_argument";
    case TARNWICK_INTERNAL: return "internal";
  }
  return "unknown";
}

tarnwick_canceller* tarnwick_canceller_new(void) { return new (std::nothrow) tarnwick_canceller; }

void tarnwick_cancel(tarnwick_canceller* canceller) {
  // A single lock-free store, with no lock and no allocation, which is what lets a signal handler
  // make this call.
  if (canceller != nullptr) canceller->requested.store(true, std::memory_order_relaxed);
}

// Makes a used token fit for the next run. Resetting while a run still uses it can wipe out a
// cancel that the run has not seen yet.
void tarnwick_canceller_reset(tarnwick_canceller* canceller) {
  if (canceller != nullptr) canceller->requested.store(false, std::memory_order_relaxed);
}

void tarnwick_canceller_free(tarnwick_canceller* canceller) { delete canceller; }

void tarnwick_options_init(tarnwick_options* options) {
  if (options == nullptr) return;
  *options = tarnwick_options{};
  // The struct was zeroed just before, which leaves wait and after_reset off and the callbacks,
  // user and cancel null. Zeroing alone would not do for a caller, as baud 0 is below the lowest
  // rate and gets refused.
  options->baud = protocol::default_baud_rate;
  options->timeout_ms = static_cast<std::int32_t>(protocol::default_reply_timeout.count());
  options->settle_ms = static_cast<std::int32_t>(protocol::default_settle.count());
  options->reset = TARNWICK_RESET_NONE;
  options->reset_ms = static_cast<std::int32_t>(protocol::default_reset_pulse.count());
  options->expect = TARNWICK_BOOTLOADER_UNKNOWN;
  // Zero is a real address, so "not given" has to be negative.
  options->base = -1;
  options->format = TARNWICK_FORMAT_AUTO;
}

void tarnwick_result_clear(tarnwick_result* result) {
  if (result == nullptr) return;
  // The cast restores the type that hand_back() allocated, without which the strings would not be
  // destroyed. The result must have been filled by a call or zeroed, since internal_ is deleted as
  // it stands.
  delete static_cast<ResultTexts*>(result->internal_);
  *result = tarnwick_result{};
  // With internal_ null and the texts pointing at literals, a second clear does no harm and the
  // fields can still be read as strings.
  result->message = "";
  result->advice = "";
}

tarnwick_error tarnwick_identify(const char* port, const tarnwick_options* options, tarnwick_result* result) {
  return guarded(result, [&](Run& run) {
    const tarnwick_options chosen = given_or_default(options);
    if (!sound(run, port, chosen)) return;
    Runner runner(port, chosen);
    // A null image makes the Runner stop after the identify.
    runner.run(nullptr);
    run = std::move(runner.result());
  });
}

tarnwick_error tarnwick_flash_file(const char* port, const char* path, const tarnwick_options* options,
                                   tarnwick_result* result) {
  return guarded(result, [&](Run& run) {
    const tarnwick_options chosen = given_or_default(options);
    if (!sound(run, port, chosen)) return;
    // Checked before the path becomes a std::string, which a null pointer must not reach.
    if (path == nullptr || *path == '\0') {
      run.fail(TARNWICK_BAD_ARGUMENT, "an image file is needed");
      return;
    }
    // The file is read and judged in full before flash_loaded() is entered, so the port is not
    // held while the disk is busy.
    flash_loaded(run, port, chosen, read_firmware_image(path_from_utf8(path), image_options(chosen)));
  });
}

tarnwick_error tarnwick_flash_image(const char* port, const void* content, size_t size, const tarnwick_options* options,
                                    tarnwick_result* result) {
  return guarded(result, [&](Run& run) {
    const tarnwick_options chosen = given_or_default(options);
    if (!sound(run, port, chosen)) return;
    // A null pointer with size 0 goes on to the reader, which is told not to accept an empty
    // image.
    if (content == nullptr && size > 0) {
      run.fail(TARNWICK_BAD_ARGUMENT, "the image's content is missing");
      return;
    }
    const std::span bytes(static_cast<const std::uint8_t*>(content), size);
    flash_loaded(run, port, chosen, firmware_image_from(bytes, "the image in memory", image_options(chosen)));
  });
}

tarnwick_port_list* tarnwick_ports(void) {
  try {
    // Held by a unique_ptr while it is filled, so an exception halfway frees it; release() then
    // hands it to the caller, who frees it with tarnwick_port_list_free().
    auto list = std::make_unique<tarnwick_port_list>();
    TStrings names;
    list_com_ports(names);
    list->details = describe_ports(names);
    // Runs only after details is complete, and by reference: pointers into a copy of the element
    // would dangle as soon as the loop moved on.
    for (const PortDetails& port : list->details) {
      list->ports.push_back({port.name.c_str(), port.usb ? 1 : 0, port.usb_id.c_str(), port.maker.c_str(),
                             port.product.c_str(), port.serial.c_str(), port.alias.c_str(), port.driver.c_str()});
    }
    return list.release();
  } catch (...) {
    return nullptr;
  }
}

size_t tarnwick_port_count(const tarnwick_port_list* list) { return list == nullptr ? 0 : list->ports.size(); }

const tarnwick_port* tarnwick_port_at(const tarnwick_port_list* list, size_t index) {
  // Null for an index past the end lets a caller loop until it gets null, without asking for the
  // count.
  if (list == nullptr || index >= list->ports.size()) return nullptr;
  return &list->ports[index];
}

// Every tarnwick_port and text taken from the list ends with it; a null list is fine, as deleting
// null does nothing.
void tarnwick_port_list_free(tarnwick_port_list* list) { delete list; }

}  // extern "C"
