/*
 * Turns the argument list into one command, runs it and yields the exit status. run() catches what
 * escapes run_command(), which parses the line and hands each command to its handler. For identify
 * and flash, talk_to_boards() loads the image, settles which ports to use, either those named or
 * those found by probing, and then runs one Board per port. A single board writes straight to the
 * caller's streams; several run in parallel threads behind port prefixes and are joined before the
 * table and the combined status are made.
 */
#include "app/cli/commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/cli/board.h"
#include "app/cli/doctor/doctor.h"
#include "app/cli/line/line_command.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/cli/station/station.h"
#include "app/cli/trace_file.h"
#include "com_port/com_port.h"
#include "com_port/port_details.h"
#include "com_port/port_names.h"
#include "common/crc32.h"
#include "flasher/session.h"
#include "image_file/image_file.h"

namespace tarnwick::cli {
namespace {

const std::string program = "tarnwick-cli: ";

// The listed ports, USB adapters first: a board on the desk is far more
// likely behind one than behind a mainboard's own port.
TStrings ports_to_try() {
  TStrings names;
  list_com_ports(names);
  std::vector<PortDetails> details = describe_ports(names);
  // stable_partition keeps the listed order inside each group: S0, USB0, S1, USB1 comes out as
  // USB0, USB1, S0, S1.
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
  if (options.reset != ResetLine::none && !pulse_reset(port, options)) return false;
  flasher::SessionOptions probe;
  probe.run.baud_rate = options.baud_rate;
  // Takes the shorter of the user's timeout and the probe default, so a long --timeout does not
  // hold up the search, while a shorter one is still honoured.
  probe.set_reply_timeout(std::min(options.timeout, protocol::default_probe_timeout));
  probe.interrupted = [] { return interrupt_requested_now(); };
  return flasher::Session(port, probe).identify().ok();
}

// Every port in `candidates` whose bootloader answers identify, all asked at
// once so that a dead port costs no more than one timeout.
TStrings answering_ports(const TStrings& candidates, const Options& options) {
  // char rather than bool: vector<bool> packs several flags into one byte, so threads writing
  // neighbouring flags would race. The vector has its full size before any thread starts and each
  // thread writes only its own index, so no lock is needed.
  std::vector<char> answered(candidates.size(), 0);
  {
    // Declared in an inner block because a jthread joins in its destructor: leaving the block
    // waits for every probe, and only then are the flags read.
    std::vector<std::jthread> probes;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
      // index is captured by value since the loop goes on changing it while the thread runs; the
      // other names outlive the threads and are taken by reference.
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
  // Comes before the empty check because an interrupted probe can look like a silent port. why
  // stays unset here, so the caller has to test for the interrupt before it reports why.
  if (interrupt_requested_now()) return {};
  if (found.empty()) {
    why = "no bootloader answered identify" + rate + " on any port (tried: " + joined(tried) +
          "); name the port with --port, or check --baud";
    return {};
  }
  // Several answers are an error unless all ports were asked for, since picking one by guess could
  // flash the wrong board.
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

// Prints one row per board and needs all runs to have ended. A board with exit_ok must have its
// kind set, because the row dereferences it; a failed board shows its message instead.
void print_table(const std::vector<std::unique_ptr<Board>>& boards, std::size_t bytes, std::ostream& out) {
  // Starts at 4, the length of the heading "port", and grows to the longest name: with
  // /dev/ttyUSB0 the column is 12 wide.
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
      // Appended to the string directly, not through the 256-byte line buffer, so a long message
      // is not cut.
      table += board->message;
    }
    table += '\n';
  }
  out << table;
  out.flush();
}

// The image is loaded before the ports are settled, so an unreadable file ends the command before
// any board is opened or reset. Returns the status of a single board, or the largest status of
// several.
int talk_to_boards(const Options& options, std::ostream& out, std::ostream& err) {
  FirmwareImage firmware;
  if (options.command == Command::flash) {
    Result<FirmwareImage, ImageProblem> loaded = load_image(options);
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
    if (ports.empty() && interrupt_requested_now()) {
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
      // Padded to eight digits, so 0x1a2b is written as 0x00001a2b; the ten characters and the
      // terminator fit in 16 bytes.
      std::snprintf(crc, sizeof crc, "0x%08x", crc32(image));
      recorded["image"] = options.image;
      recorded["bytes"] = image.size();
      recorded["crc32"] = crc;
    }
    trace.options(recorded);
  }
  SharedStream shared_out(out);
  SharedStream shared_err(err);
  // The clock is read once, before any board starts, so all boards get the same starting point. A
  // null trace pointer means no recording.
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
    // A trace that failed is reported after the run, but the status stays the board's: a flash
    // that succeeded does not turn into a failure because its record is incomplete.
    if (!trace.problem().empty()) complain(err, trace.problem(), board.status);
    return board.status;
  }

  // Streams are held by pointer so that the references given to each Board stay valid when the
  // vector grows, and are declared before boards so that they are destroyed after them.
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
  // The numerically largest status wins: boards ending with 0, 1 and 3 make the command end with
  // 3.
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
    // Skips empty values, so a port with only a USB id and a serial number prints as "COM3  usb
    // 1234:5678  serial: A1" with no empty labels.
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

namespace {

// Each command's help lives beside its code.
std::string command_help(Command topic) {
  switch (topic) {
    case Command::doctor: return doctor_help_text();
    case Command::station: return station_help_text();
    case Command::line: return line_help_text();
    default: return help_text(topic);
  }
}

int run_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  CommandLine line;
  try {
    line = read_command_line(arguments);
  } catch (const UsageError& error) {
    // The line could not be read, but a script that asked for JSON still
    // gets its result object.
    const auto end = std::find(arguments.begin(), arguments.end(), "--");
    const bool json = std::find(arguments.begin(), end, "--json") != end;
    return complain_to_all(out, err, json, error.what(), exit_local);
  }
  const Options& options = line.options;
  switch (options.command) {
    case Command::help: out << command_help(options.help_topic); return exit_ok;
    case Command::version: out << version_text(); return exit_ok;
    case Command::ports: return list_ports(options, out);
    case Command::identify:
    case Command::flash: return talk_to_boards(options, out, err);
    case Command::doctor: {
      const DoctorOptions doctor{options.ports, options.baud_rate, options.timeout, options.json};
      return run_doctor(doctor, out, err, [] { return interrupt_requested_now(); });
    }
    case Command::station: return run_station(options, line.station, out, err);
    case Command::line:
      return run_line_command(options.line_arguments, out, err, [] { return interrupt_requested_now(); });
  }
  return exit_local;
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& arguments) {
  CommandLine line;
  // Each command that has options of its own gets them read with the rest.
  const bool station = !arguments.empty() && arguments[0] == "station";
  // Only the station command gets a place to store its own options; for the others the parser
  // receives null and line.station keeps its defaults.
  line.options = parse_command_line(arguments, station ? &line.station : nullptr);
  return line;
}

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
