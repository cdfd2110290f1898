/*
 * Checks serial ports and reports, as text or JSON, what stands between each of them and a fast
 * flash. run_doctor() gives each port its own thread, in which diagnose() fills one Diagnosis:
 * system facts first, then the open port's latency, then identify timings, then the advice drawn
 * from all of these. Reports are written only after every thread has joined, in the order of the
 * ports. print_text() and as_json() read the same Diagnosis and pick fallbacks by the same rules,
 * so the two have to be changed together. The exit status depends on whether some bootloader
 * answered, unless the run was interrupted.
 */
#include "app/cli/doctor/doctor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/doctor/flash_estimate.h"
#include "app/cli/doctor/port_facts.h"
#include "app/cli/doctor/slow_reply.h"
#include "com_port/com_port.h"
#include "com_port/port_details.h"
#include "common/number_text.h"
#include "flasher/session.h"
#include "protocol/frames.h"

namespace tarnwick::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* doctor_help = R"(Usage: tarnwick-cli doctor [OPTION]...
Checks each serial port (or the ones named) for what decides whether and how
fast a flash runs, and says what to do about what stands in the way:

  the port's names (by-id on Linux, the device's name on Windows), its USB
  adapter (vendor:product, maker,
  product, serial number) and driver; the adapter's latency timer and
  whether Tarnwick could lower it; other programs that hold the port (with
  their PID); whether this user may open it, and the group to join if not;
  whether a bootloader answers identify and which kind; the round trip of
  identify and its reply, measured; and the time a 65535-byte image will
  take at the chosen rate, beside the line's floor, and how much of it is
  the default 1 s settle wait after the size frame (the host cannot see when
  a device is ready; a bootloader that erases each row as its first bytes
  arrive needs no wait: flash with --settle 0).

  -p, --port PORT    a port to check: a name from 'tarnwick-cli ports' or a
                     path; may be given several times; without it, every
                     listed port
  -b, --baud RATE    line rate in baud, 50 to 4000000 (default {baud})
  -t, --timeout SECONDS
                     longest wait for identify's answer on each port
                     (default {timeout}; fractions allowed)
      --json         one JSON object per port on standard output
  -h, --help         show this text

Exit status: 0 when a bootloader answered on some port; 1 when none did; 2
for a bad command line.
)";

// Identify exchanges timed after the first answer: enough for a median that
// one slow wake-up does not move.
constexpr int timed_round_trips = 5;

// The default settle wait's share of the predicted flash.
double settle_share_of(const FlashEstimate& estimate) {
  // Dividing two durations gives a plain ratio: 1 s of settling in a 4 s flash is 0.25. The guard
  // returns 0 for a prediction of zero instead of dividing by it.
  return estimate.predicted.count() > 0 ? Seconds(protocol::default_settle) / estimate.predicted : 0.0;
}

std::string settle_text(const FlashEstimate& estimate) {
  char share[16];
  std::snprintf(share, sizeof share, "%.0f %%", settle_share_of(estimate) * 100);
  return seconds_text(Seconds(protocol::default_settle), 2) + " after the size frame by default, " + share +
         " of that flash; a bootloader that erases each row as its first bytes arrive needs none (--settle 0)";
}

// Filled in stages, and an empty field means that its stage was not reached or found nothing. kind
// is set only once identify has succeeded, round_trips only after kind, and estimate only if at
// least one round trip was timed. opened without kind therefore means that the port could be
// opened but no bootloader answered.
struct Diagnosis {
  std::string port;
  PortDetails details;
  PortFacts facts;
  bool opened = false;
  std::string open_error;  // why the port could not be opened
  PortLatency latency;     // of the open port
  std::optional<flasher::BootKind> kind;
  std::string identify_error;
  std::vector<Seconds> round_trips;  // sorted
  std::optional<FlashEstimate> estimate;
  std::vector<std::string> advice;
};

std::optional<Seconds> median(const std::vector<Seconds>& sorted) {
  if (sorted.empty()) return std::nullopt;
  // Takes the upper middle without averaging: five values give index 2, the true middle, and four
  // give index 2 as well, the third smallest. The input has to be sorted already.
  return sorted[sorted.size() / 2];
}

// What helps against a program known to take serial ports by itself.
std::string holder_advice(const OtherHolder& holder) {
  const std::string who = holder.name + " (PID " + std::to_string(holder.pid) + ")";
  if (holder.name == "ModemManager") {
    return who +
           " probes serial ports for modems: stop it with 'sudo systemctl stop ModemManager', or keep it "
           "off this adapter with a udev rule that sets ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
  }
  if (holder.name == "brltty") {
    return who +
           " takes some USB serial adapters for braille displays: remove the package brltty unless a "
           "braille display is in use";
  }
  return who + " " + holder.how + ": close it, or choose another port";
}

// The identify round trip: from the first frame written to the last byte of
// the reply read, as the session reports both.
std::optional<Seconds> timed_identify(TComPort& port, flasher::SessionOptions options, flasher::Outcome& outcome) {
  flasher::Clock::time_point first_sent{};
  flasher::Clock::time_point last_received{};
  // options is a copy, so this callback sets the trace only for this exchange and may refer to the
  // locals above, which outlive the temporary session. The start is kept from the first sent frame
  // alone, while the end moves on with each piece received: sent at 0 ms, received at 3 and 5 ms
  // gives 5 ms.
  options.trace = [&](flasher::Direction direction, std::span<const std::uint8_t>) {
    const auto now = flasher::Clock::now();
    if (direction == flasher::Direction::sent && first_sent == flasher::Clock::time_point{}) first_sent = now;
    if (direction == flasher::Direction::received) last_received = now;
  };
  outcome = flasher::Session(port, std::move(options)).identify();
  // If nothing was received, last_received still has its zero value and lies before first_sent, so
  // no time is returned. outcome has been set by then, and the caller reads the reason from it.
  if (!outcome.ok() || last_received < first_sent) return std::nullopt;
  return std::chrono::duration_cast<Seconds>(last_received - first_sent);
}

void ask_bootloader(TComPort& port, Diagnosis& diagnosis, const DoctorOptions& options,
                    const std::function<bool()>& interrupted) {
  flasher::SessionOptions session;
  session.set_reply_timeout(options.timeout);
  session.run.baud_rate = options.baud_rate;
  session.interrupted = interrupted;
  flasher::Outcome outcome;
  // The first answer may come late from a device that was just woken or a
  // line that just came up; it says which kind, the later ones time the line.
  timed_identify(port, session, outcome);
  if (!outcome.ok()) {
    diagnosis.identify_error = outcome.message;
    return;
  }
  diagnosis.kind = outcome.kind;
  for (int exchange = 0; exchange < timed_round_trips; ++exchange) {
    const std::optional<Seconds> trip = timed_identify(port, session, outcome);
    // A failed exchange ends the timing but keeps the trips already taken and the kind found
    // above, so a line that drops out later still counts as answered.
    if (!trip) break;
    diagnosis.round_trips.push_back(*trip);
  }
  // median() needs sorted input, and the text report takes the first and last entries as the
  // shortest and longest trip.
  std::sort(diagnosis.round_trips.begin(), diagnosis.round_trips.end());
  if (const std::optional<Seconds> trip = median(diagnosis.round_trips)) {
    diagnosis.estimate = estimate_flash(protocol::max_image_size, options.baud_rate, *trip, protocol::default_settle);
  }
}

// Turns the finished findings into advice, so it has to run after the port was asked. The order of
// the checks is the order shown: holders, rights, latency, a silent bootloader, then slow replies.
// It appends, which keeps a hint that diagnose() has already put first.
void add_advice(Diagnosis& diagnosis) {
  auto& advice = diagnosis.advice;
  for (const OtherHolder& holder : diagnosis.facts.holders) advice.push_back(holder_advice(holder));
  if (!diagnosis.facts.rights_advice.empty()) advice.push_back(diagnosis.facts.rights_advice);
  if (!diagnosis.latency.advice.empty()) advice.push_back(diagnosis.latency.advice);
  if (diagnosis.opened && !diagnosis.kind) {
    advice.push_back(
        "nothing answered: check that --baud is the bootloader's rate, that the board runs its "
        "bootloader (reset it, or use identify --wait and reset it then), and that the adapter's TX "
        "goes to the board's RX and RX to TX");
  }
  // Skipped when the latency check has advice already, as both concern late replies and the reader
  // would be told twice.
  if (diagnosis.estimate && diagnosis.latency.advice.empty() && replies_are_slow(*diagnosis.estimate)) {
    advice.push_back("each reply comes " + milliseconds_text(diagnosis.estimate->wait_per_exchange) +
                     " later than the line needs, and every block of a flash waits that long: " +
                     slow_reply_remedy(diagnosis.details, diagnosis.latency));
  }
}

Diagnosis diagnose(const std::string& name, const DoctorOptions& options, const std::function<bool()>& interrupted) {
  Diagnosis diagnosis;
  diagnosis.port = name;
  // Takes the one entry for the one name; front() needs a non-empty list, so describe_ports has to
  // return an entry even for a port it knows nothing about.
  diagnosis.details = describe_ports({name}).front();
  // Gathered before the port is opened below, so the facts show its state without this check's own
  // hold on it or changes to its timer.
  diagnosis.facts = gather_port_facts(name);
  // A missing port ends here, without advice or an attempt to open it; the text report then shows
  // the error line alone.
  if (!diagnosis.facts.exists) {
    diagnosis.open_error = diagnosis.facts.device_path + " does not exist";
    return diagnosis;
  }
  TComPort port;
  port.SetPort(name);
  port.SetBaudRate(options.baud_rate);
  if (!port.Open()) {
    diagnosis.open_error = port.LastError().empty() ? "cannot open " + port.FilePort() : port.LastError();
    const PortFailureAdvice failure = port_failure_advice(port.LastErrorKind());
    // The facts name the holders and the group to join; the general hint
    // only where they have nothing to say.
    if (!failure.hint.empty() && diagnosis.facts.holders.empty() && diagnosis.facts.rights_advice.empty()) {
      diagnosis.advice.push_back(failure.hint);
    }
  } else {
    diagnosis.opened = true;
    diagnosis.latency = port.Latency();
    ask_bootloader(port, diagnosis, options, interrupted);
  }
  add_advice(diagnosis);
  return diagnosis;
}

std::string latency_text(const Diagnosis& diagnosis) {
  const PortLatency& latency = diagnosis.latency;
  // The value seen by the open port is preferred; the figure from the port facts stands in when
  // there is none, as for a port that would not open. as_json() makes the same choice.
  const std::optional<std::uint32_t> found =
      latency.timer_found_ms ? latency.timer_found_ms : diagnosis.facts.latency_timer_ms;
  if (!found) return "none that the system shows";
  std::string text = std::to_string(*found) + " ms";
  if (!diagnosis.opened) return text;
  // With 16 ms found and 1 ms now, the text reads "16 ms, 1 ms while Tarnwick has the port (low
  // latency took)". If the value did not change, the flags decide: low latency is on, or it was
  // requested in vain, and then the refusal reason, if there is one, follows in brackets.
  if (latency.timer_ms && *latency.timer_ms != *found) {
    text += ", " + std::to_string(*latency.timer_ms) + " ms while Tarnwick has the port (low latency took)";
  } else if (latency.low_latency) {
    text += " (low latency)";
  } else if (latency.requested) {
    text += "; could not be lowered";
  }
  if (!latency.refused.empty() && !latency.low_latency) text += " (" + latency.refused + ")";
  return text;
}

std::string usb_text(const PortDetails& details) {
  if (!details.usb) return "no";
  std::string text = details.usb_id;
  for (const std::string* part : {&details.maker, &details.product}) {
    if (!part->empty()) text += ", " + *part;
  }
  if (!details.serial.empty()) text += ", serial " + details.serial;
  return text;
}

std::string holders_text(const std::vector<OtherHolder>& holders) {
  if (holders.empty()) return "none";
  std::string text;
  for (const OtherHolder& holder : holders) {
    text += (text.empty() ? "" : ", ") + holder.name + " (PID " + std::to_string(holder.pid) + ") " + holder.how;
  }
  return text;
}

std::string access_text(const Diagnosis& diagnosis) {
  const PortFacts& facts = diagnosis.facts;
  std::string text;
  // The system's answer wins when there is one. Without it, having opened the port proves that
  // access is allowed, but failing to open it proves nothing, hence "unknown".
  if (facts.user_may_open) {
    text = *facts.user_may_open ? "this user may open it" : "this user may not open it";
  } else {
    text = diagnosis.opened ? "this user may open it" : "unknown";
  }
  if (!facts.group.empty()) text += " (group " + facts.group + ")";
  return text;
}

void print_text(const Diagnosis& diagnosis, const DoctorOptions& options, std::ostream& out) {
  std::string text = diagnosis.port;
  if (diagnosis.facts.device_path != diagnosis.port) text += " (" + diagnosis.facts.device_path + ")";
  text += '\n';
  const auto line = [&text](const char* label, const std::string& value) {
    char head[32];
    std::snprintf(head, sizeof head, "  %-16s", label);
    text += head + value + '\n';
  };
  const PortDetails& details = diagnosis.details;
  if (!diagnosis.facts.exists) {
    line("error", diagnosis.open_error);
    out << text;
    return;
  }
  // The by-id link on Linux, the device's friendly name on Windows.
  line("known as", details.alias.empty() ? "nothing else" : details.alias);
  line("usb", usb_text(details));
  line("driver", details.driver.empty() ? "unknown" : details.driver);
  line("latency timer", latency_text(diagnosis));
  line("other programs", holders_text(diagnosis.facts.holders));
  line("access", access_text(diagnosis));
  const std::string rate = " at " + std::to_string(options.baud_rate) + " baud";
  if (!diagnosis.opened) {
    line("bootloader", "not asked: " + diagnosis.open_error);
  } else if (!diagnosis.kind) {
    line("bootloader", "none answered" + rate + ": " + diagnosis.identify_error);
  } else {
    line("bootloader", std::string(flasher::kind_name(*diagnosis.kind)) + rate);
  }
  // Trips of 4, 4, 5, 6 and 9 ms give 5 ms as the round trip and 4 to 9 ms as the range; the
  // sorted list supplies both.
  if (const std::optional<Seconds> trip = median(diagnosis.round_trips)) {
    line("round trip", milliseconds_text(*trip) + " (" + milliseconds_text(identify_wire_time(options.baud_rate)) +
                           " of it on the wire; " + milliseconds_text(diagnosis.round_trips.front()) + " to " +
                           milliseconds_text(diagnosis.round_trips.back()) + " over " +
                           std::to_string(diagnosis.round_trips.size()) + " identifies)");
  }
  if (diagnosis.estimate) {
    line("65535 bytes", "about " + seconds_text(diagnosis.estimate->predicted, 2) + rate + ", with the " +
                            seconds_text(Seconds(protocol::default_settle), 2) +
                            " settle wait (the line's floor: " + seconds_text(diagnosis.estimate->floor, 2) + ")");
    line("settle", settle_text(*diagnosis.estimate));
  }
  for (const std::string& advice : diagnosis.advice) line("advice", advice);
  out << text;
}

// Built key by key: one call per field keeps the Windows program small,
// where a braced list instantiates the library's code for every element.
Json as_json(const Diagnosis& diagnosis, const DoctorOptions& options) {
  const PortDetails& details = diagnosis.details;
  const PortLatency& latency = diagnosis.latency;
  // Every top-level key is written for each port, with null where nothing is known, so a reader
  // can rely on the keys being there; ordered_json keeps them in this order.
  Json report = Json::object();
  const auto set = [](Json& object, const char* key, Json value) { object[key] = std::move(value); };
  const auto set_text = [&set](Json& object, const char* key, const std::string& value) {
    set(object, key, value.empty() ? Json(nullptr) : Json(value));
  };
  const auto set_number = [&set](Json& object, const char* key, const std::optional<double>& value) {
    set(object, key, value ? Json(*value) : Json(nullptr));
  };
  const auto set_milliseconds = [&set](Json& object, const char* key, const std::optional<std::uint32_t>& value) {
    set(object, key, value ? Json(*value) : Json(nullptr));
  };
  set(report, "event", "port");
  set(report, "port", diagnosis.port);
  set(report, "path", diagnosis.facts.device_path);
  set(report, "exists", diagnosis.facts.exists);
  set_text(report, "alias", details.alias);
  Json usb = nullptr;
  if (details.usb) {
    usb = Json::object();
    set(usb, "id", details.usb_id);
    set_text(usb, "maker", details.maker);
    set_text(usb, "product", details.product);
    set_text(usb, "serial", details.serial);
  }
  set(report, "usb", std::move(usb));
  set_text(report, "driver", details.driver);
  const std::optional<std::uint32_t> found =
      latency.timer_found_ms ? latency.timer_found_ms : diagnosis.facts.latency_timer_ms;
  set_milliseconds(report, "latency_timer_ms", found);
  set_milliseconds(report, "latency_timer_open_ms", latency.timer_ms);
  set(report, "low_latency", latency.low_latency);
  set_text(report, "low_latency_refused", latency.refused);
  Json holders = Json::array();
  for (const OtherHolder& holder : diagnosis.facts.holders) {
    Json entry = Json::object();
    set(entry, "pid", holder.pid);
    set(entry, "name", holder.name);
    set(entry, "how", holder.how);
    holders.push_back(std::move(entry));
  }
  set(report, "holders", std::move(holders));
  // Three states: true, false, or null for unknown. Opening the port counts as true only when the
  // system gave no answer, as in access_text().
  const std::optional<bool> may_open = diagnosis.facts.user_may_open
                                           ? diagnosis.facts.user_may_open
                                           : (diagnosis.opened ? std::optional<bool>(true) : std::nullopt);
  set(report, "may_open", may_open ? Json(*may_open) : Json(nullptr));
  set_text(report, "group", diagnosis.facts.group);
  set(report, "opened", diagnosis.opened);
  set_text(report, "open_error", diagnosis.open_error);
  set(report, "baud", options.baud_rate);
  set_text(report, "bootloader", diagnosis.kind ? flasher::kind_name(*diagnosis.kind) : "");
  set_text(report, "identify_error", diagnosis.identify_error);
  const std::optional<Seconds> trip = median(diagnosis.round_trips);
  // Seconds become milliseconds: 0.0042 gives 4.2. wire_ms on the next line is worked out from the
  // baud rate alone, so it is present even if nothing answered.
  set_number(report, "round_trip_ms", trip ? std::optional<double>(trip->count() * 1000) : std::nullopt);
  set_number(report, "wire_ms", identify_wire_time(options.baud_rate).count() * 1000);
  const std::optional<FlashEstimate>& estimate = diagnosis.estimate;
  set_number(report, "predicted_seconds", estimate ? std::optional<double>(estimate->predicted.count()) : std::nullopt);
  set_number(report, "floor_seconds", estimate ? std::optional<double>(estimate->floor.count()) : std::nullopt);
  set_number(report, "settle_share", estimate ? std::optional<double>(settle_share_of(*estimate)) : std::nullopt);
  set(report, "advice", diagnosis.advice);
  return report;
}

}  // namespace

std::string doctor_help_text() {
  // Doctor's own defaults, which start from protocol/run_defaults.h.
  const DoctorOptions defaults;
  std::string text = doctor_help;
  // A placeholder missing from the text is passed over, since find then gives npos and replace
  // would throw on it.
  const auto put = [&text](std::string_view name, const std::string& value) {
    if (const auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
  };
  put("{baud}", std::to_string(defaults.baud_rate));
  put("{timeout}", seconds_number(defaults.timeout));
  return text;
}

int run_doctor(const DoctorOptions& options, std::ostream& out, std::ostream& err,
               const std::function<bool()>& interrupted) {
  TStrings ports = options.ports;
  if (ports.empty()) list_com_ports(ports);
  if (ports.empty()) {
    err << "tarnwick-cli: no serial ports are listed on this machine; name one with --port\n";
    err.flush();
    return 1;
  }
  // All at once, so that a silent port costs one timeout, not one each.
  std::vector<Diagnosis> diagnoses(ports.size());
  {
    std::vector<std::jthread> checks;
    for (std::size_t index = 0; index < ports.size(); ++index) {
      // The vector has its full size before the first thread starts, and each thread writes only
      // its own element, so no lock is needed. index is copied because the loop changes it. The
      // results are read after the block has joined the threads.
      checks.emplace_back([&, index] {
        // A check that fails in a way nobody foresaw still says so for its port.
        try {
          diagnoses[index] = diagnose(ports[index], options, interrupted);
        } catch (const std::exception& error) {
          // An exception leaving a thread would end the whole program, so it becomes this port's
          // error; the other ports still get their reports.
          diagnoses[index].port = ports[index];
          diagnoses[index].open_error = error.what();
        }
      });
    }
  }
  bool answered = false;
  for (const Diagnosis& diagnosis : diagnoses) {
    answered = answered || diagnosis.kind.has_value();
    if (options.json) {
      // Compact output keeps each object on one line, and the replace handler puts a substitute
      // character in place of invalid UTF-8, which dump() would otherwise answer with an
      // exception. Device texts come from outside and may hold such bytes.
      out << as_json(diagnosis, options).dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    } else {
      if (&diagnosis != &diagnoses.front()) out << '\n';
      print_text(diagnosis, options, out);
    }
  }
  out.flush();
  // Tested after the reports are written, so what was found is still shown; an interrupt then
  // takes precedence over the answered result.
  if (interrupted()) {
    err << "tarnwick-cli: interrupted\n";
    err.flush();
    return 130;
  }
  return answered ? 0 : 1;
}

}  // namespace tarnwick::cli
