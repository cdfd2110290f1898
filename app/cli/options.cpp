/*
 * Turns the words after the program name into a checked Options, and supplies the help and version
 * texts. The first word picks the command; help, version and line return early, while the others
 * go through a CLI11 parser built for that command. The parser writes flags, the image and the
 * format straight into Options, but leaves numbers and similar values as text in Texts, to be
 * converted and range-checked after the parse. Problems are thrown as UsageError, so a caller gets
 * a complete Options or none. A command's own CommandOptions takes part twice: it declares before
 * the parse and checks last.
 */
#include "app/cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

#include "com_port/com_port.h"
#include "common/number_text.h"
#include "image_file/firmware_image.h"

namespace tarnwick::cli {
namespace {

// Printed as it stands by help_text, so a marker like {baud} added here would show up literally. A
// new command needs a line here as well as entries in command_name and command_named.
constexpr const char* overview_help = R"(Usage: tarnwick-cli COMMAND [OPTION]...
Writes firmware into a PIC18 bootloader over a serial port.

Commands:
  ports      list the serial ports, one per line
  identify   ask the bootloader on a port which kind it is
  flash      write an image into the bootloader
  doctor     check each port: adapter, driver, rights, other programs,
             bootloader, round trip and the time a flash will take
  station    flash every board that is plugged in, until Ctrl-C
  line       the database a line of stations shares: serial numbers, records

Run 'tarnwick-cli COMMAND --help' for the options of a command.

  -h, --help     show this text
  -V, --version  show the version

Exit status: 0 on success; 1 when the device refused, stopped answering or
the port was lost during a run; 2 for a bad command line or a local problem
(an image that cannot be flashed, a port that cannot be opened); 130 when
interrupted (Ctrl-C).
)";

constexpr const char* ports_help = R"(Usage: tarnwick-cli ports [-l]
Lists the serial ports of this machine, one per line, as names that --port
accepts.

  -l, --long  add what is known of each port's device: the USB
              vendor:product id, maker, product and serial number, and the
              /dev/serial/by-id name on Linux or the device's name on
              Windows
  -h, --help  show this text
)";

// The braces mark defaults that with_defaults fills in, so this text must go through it before it
// is shown. The baud range is typed in, and must be changed by hand along with the limits that
// --baud is checked against.
constexpr const char* identify_help = R"(Usage: tarnwick-cli identify [OPTION]...
Asks the bootloader which kind it is and prints 'plain' or 'encrypted'.

  -p, --port PORT    serial port: a name from 'tarnwick-cli ports', or a
                     path (on Linux ./NAME and ../NAME start from the working
                     folder); may be given several times, or 'all' for every
                     port that answers; without it, the one port that answers
  -b, --baud RATE    line rate in baud, 50 to 4000000 (default {baud})
  -t, --timeout SECONDS
                     longest wait for the answer (default {timeout}; fractions allowed)
      --wait         keep asking about every 250 ms until the bootloader
                     answers or the timeout runs out, e.g. while the board is
                     reset by hand; a port that is not there yet (a USB board
                     still to be plugged in) is waited for as long
      --reset LINE   pulse LINE (dtr, rts, dtr-inverted or rts-inverted) first,
                     for a board whose bootloader runs after a reset
      --reset-ms MS  length of the reset pulse in milliseconds (default {reset_ms})
      --expect KIND  fail with status 1 unless the bootloader is KIND (plain
                     or encrypted)
      --json         one JSON object per line on standard output
  -v, --verbose      show every frame both ways, with the time in ms
  -h, --help         show this text
)";

// The defaults come from markers, but the percentages under --settle are fixed text worked out for
// a settle wait of 1 s, so a new default for that wait needs them worked out again.
constexpr const char* flash_help = R"(Usage: tarnwick-cli flash [OPTION]... IMAGE
Writes IMAGE into the bootloader: identify, announce the size, wait for the
device to settle, then send the image in 16-byte blocks, each as soon as the
device has taken the one before.

IMAGE is an Intel HEX file (recognised by its content) or a binary image of
1 to 65535 bytes, sent as is. Of a HEX file the program memory goes out
(addresses below 0x200000), from the base address to its highest address,
gaps filled with 0xFF; user ID, configuration and EEPROM data are left out
and reported. ELF, S-record, HTML and other text files are refused.

  -p, --port PORT    serial port: a name from 'tarnwick-cli ports', or a
                     path (on Linux ./NAME and ../NAME start from the working
                     folder); give it several times (or 'all' for every port
                     that answers) to flash several boards at once; without
                     it, the one port that answers is used
  -b, --baud RATE    line rate in baud, 50 to 4000000 (default {baud})
  -t, --timeout SECONDS
                     longest wait for any one reply (default {timeout}; fractions
                     allowed)
      --settle MS    time the device gets after the size, e.g. to erase its
                     flash, in milliseconds (default {settle}). The host cannot
                     see when the device is ready, so every board waits this
                     long: the default's 1 s is up to 2 % of a 65535-byte
                     flash at 19200 baud, 10 % at 115200, 30 % at 460800 and
                     48 % at 1000000 (more of a smaller image). A bootloader
                     that erases each row as its first bytes arrive needs
                     none: --settle 0
      --wait         keep asking about every 250 ms until the bootloader
                     answers or the timeout runs out, e.g. while the board is
                     reset by hand; a port that is not there yet (a USB board
                     still to be plugged in) is waited for as long
      --reset LINE   pulse LINE (dtr, rts, dtr-inverted or rts-inverted) before
                     the first identify, for a board whose bootloader runs
                     after a reset; the flasher raises RTS before every frame
      --reset-ms MS  length of the reset pulse in milliseconds (default {reset_ms})
      --after-reset  pulse the --reset line again after the image is in, to
                     start the new firmware
      --expect KIND  fail with status 1, before anything is written, unless
                     the bootloader is KIND (plain or encrypted)
      --retries N    when a reply does not come in time (lost or damaged on
                     the line), send the whole image again from identify and
                     the size, up to N times, as long as the device answers
                     identify (default 0)
      --format FORMAT
                     auto (default), bin (send the file as it is, even if it
                     looks like text) or hex
      --base ADDR    address the image starts at, decimal or 0x hex (default:
                     the lowest program memory address in the HEX file)
  -q, --quiet        no progress and no image description
      --json         one JSON object per line on standard output instead of
                     the summary: start, progress, result
      --trace FILE   write every byte of the run both ways into FILE, with
                     its time, the options and the outcome (one JSON object
                     a line), for 'tarnwick-sim --replay FILE'; one port only
  -v, --verbose      show every frame both ways, with the time in ms
  -h, --help         show this text

Before the transfer, standard output gets a line on what goes out: format,
first and last address, size, CRC-32, and what was left out.

Progress goes to standard error: a bar when it is a terminal, otherwise a
line every 10 %, and at least one every 5 s while the device takes blocks.
When the identify before it showed replies waiting more than
4 ms beyond their wire time (most often in a USB adapter's latency timer),
standard error first gets one line naming the adapter, what the run will
cost and what to do. When the image is in, standard output gets one line:
  flashed <bytes> bytes in <seconds> s (<bytes per second> bytes/s ...)
The rate leaves out the settle wait and, with --wait, the time until the
bootloader answered; the line states both apart. With several ports every
line starts with its port, and a table ends the run. With --json every
failure, also one before any port was tried, ends in a result object, and
the start object carries round_trip_ms (identify's, as measured) and
predicted_seconds (what the run will take at that pace, settle wait
included), both null when identify had to be repeated, since its answer may
belong to any of them.

Exit status: 0 when the device reported the whole image done (with several
ports: every device); 1 when it refused the image, stopped answering or the
port was lost; 2 for a bad command line, an image that cannot be flashed or
a port that cannot be opened (then nothing was sent); 130 when interrupted.
)";

// Gives an empty string for help and version, which usage_error takes as a problem that belongs to
// no single command. There is no default label, so a compiler that checks enum switches can point
// out a new Command left out here.
std::string command_name(Command command) {
  switch (command) {
    case Command::ports: return "ports";
    case Command::identify: return "identify";
    case Command::flash: return "flash";
    case Command::doctor: return "doctor";
    case Command::station: return "station";
    case Command::line: return "line";
    case Command::help:
    case Command::version: break;
  }
  return "";
}

// Being [[noreturn]], it lets the code after a failed check rely on that check, such as reading
// *command once an unknown word has been refused.
[[noreturn]] void fail(Command command, const std::string& problem) { usage_error(command, problem); }

}  // namespace

// For flash and "no image given" the text is "flash: no image given (see 'tarnwick-cli flash
// --help')". For Command::help the name is empty, so the prefix goes and the hint reads
// 'tarnwick-cli --help'. It stands outside the unnamed namespace because options.h offers it to
// other code.
void usage_error(Command command, const std::string& problem) {
  const std::string name = command_name(command);
  const std::string where = name.empty() ? "" : name + ": ";
  throw UsageError(where + problem + " (see 'tarnwick-cli " + (name.empty() ? "" : name + " ") + "--help')");
}

namespace {

// Matches exactly, case included. help and version are absent because parse_command_line handles
// their words first, so 'help version' is refused as no command name.
std::optional<Command> command_named(std::string_view word) {
  if (word == "ports") return Command::ports;
  if (word == "identify") return Command::identify;
  if (word == "flash") return Command::flash;
  if (word == "doctor") return Command::doctor;
  if (word == "station") return Command::station;
  if (word == "line") return Command::line;
  return std::nullopt;
}

// Takes decimal or 0x hex, so 0x10 is 16, and both limits are themselves allowed. It does not
// return on bad text, so callers can cast the result to any type that holds their limits.
std::int64_t whole_number(Command command, std::string_view option, std::string_view text, std::int64_t lowest,
                          std::int64_t highest) {
  std::int64_t value = 0;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character that does not fit and reports no error for it, so the
  // end check is what refuses '12x'. A number too large for 64 bits comes back as an error, not as
  // a wrapped value.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < lowest || value > highest) {
    fail(command, std::string(option) + " wants a whole number from " + std::to_string(lowest) + " to " +
                      std::to_string(highest) + ", not '" + std::string(text) + "'");
  }
  return value;
}

// Rounds to whole milliseconds and never gives 0: '0.25' is 250 ms, while '0.0001' rounds to 0 and
// is raised to 1 ms.
std::chrono::milliseconds seconds(Command command, std::string_view option, std::string_view text) {
  constexpr double longest = 3600;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads 'nan' and 'inf'. A NaN makes both range comparisons false, so without
  // isfinite it would get through to llround.
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value <= 0 ||
      value > longest) {
    fail(command,
         std::string(option) + " wants a number of seconds above 0 and up to 3600, not '" + std::string(text) + "'");
  }
  return std::chrono::milliseconds(std::max<std::int64_t>(1, std::llround(value * 1000)));
}

// CLI11 says "The following argument was not expected: x"; one line, in the
// same voice as the rest.
std::string parse_problem(const CLI::ParseError& error) {
  std::string text = error.what();
  // Line breaks become spaces because usage_error puts its hint right behind this text; those left
  // at the end are then trimmed.
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // The text follows a prefix such as "flash: ", hence the small letter. tolower is defined only
  // for EOF and the values of unsigned char, so a negative char has to be converted first.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The words of an option with a fixed set of values, as typed.
struct Texts {
  std::vector<std::string> ports;
  // No value means the option was not typed, and the default in Options stays. An empty word still
  // counts as typed and goes to that option's check.
  std::optional<std::string> baud, timeout, settle, reset, reset_ms, expect, base, trace, retries;
};

}  // namespace

// Throws at the first problem, so one call reports one mistake. When the result says help or
// version, the options of a run still hold their defaults, even if others were typed.
Options parse_command_line(const std::vector<std::string>& arguments, CommandOptions* own) {
  Options options;
  if (arguments.empty()) fail(Command::help, "no command given");
  const std::string_view first = arguments[0];
  if (first == "--help" || first == "-h" || first == "help") {
    if (arguments.size() > 1) {
      // 'help flash' gives the topic flash, and so does '--help flash'. With nothing after it the
      // topic stays Command::help, for which help_text gives the overview.
      const auto topic = command_named(arguments[1]);
      if (!topic || arguments.size() > 2) fail(Command::help, "help takes one command name");
      options.help_topic = *topic;
    }
    return options;
  }
  if (first == "--version" || first == "-V") {
    if (arguments.size() > 1) fail(Command::help, std::string(first) + " takes nothing after it");
    options.command = Command::version;
    return options;
  }
  const auto command = command_named(first);
  if (!command) fail(Command::help, "unknown command '" + std::string(first) + "'");
  options.command = *command;
  // The line's commands read their own words (app/cli/line/).
  if (*command == Command::line) {
    // begin() + 1 drops only the word 'line'. Returning before the scan for help lets 'line
    // --help' reach the line's own code with --help still in it.
    options.line_arguments.assign(arguments.begin() + 1, arguments.end());
    return options;
  }

  // Help wins over anything else on the line, even a missing image.
  for (std::size_t index = 1; index < arguments.size() && arguments[index] != "--"; ++index) {
    // Compares words without knowing which are option values, so '--trace -h' asks for help too.
    // Words after -- are not looked at, which leaves room for an image named -h.
    if (arguments[index] == "--help" || arguments[index] == "-h") {
      options.command = Command::help;
      options.help_topic = *command;
      return options;
    }
  }

  CLI::App parser;
  // Called without arguments, this removes CLI11's built-in help flag; help has been answered
  // above with this program's own texts.
  parser.set_help_flag();
  Texts texts;
  const auto value = [&](const std::string& names, std::optional<std::string>& target) {
    // The callback holds a reference to its target and runs during parser.parse, so the target
    // must live that long. The text is kept unconverted, so that a bad value is reported after the
    // parse in this program's own words.
    return parser.add_option_function<std::string>(names, [&target](const std::string& text) { target = text; });
  };
  const auto flag = [&](const std::string& names, bool& target) {
    // disable_flag_override refuses forms such as --json=false: a flag is either given or left
    // out.
    parser.add_flag(names, target)->disable_flag_override();
  };
  if (*command == Command::ports) {
    flag("-l,--long", options.long_listing);
  } else if (*command == Command::doctor) {
    // A vector option would otherwise go on taking the words that follow, so in 'flash -p A
    // image.hex' the image would be read as a second port. With extra arguments off, here and
    // below, each -p takes one word.
    parser.add_option("-p,--port", texts.ports)->allow_extra_args(false);
    value("-b,--baud", texts.baud);
    value("-t,--timeout", texts.timeout);
    flag("--json", options.json);
  } else {
    // A station finds its ports itself, and always waits for them.
    if (*command != Command::station) parser.add_option("-p,--port", texts.ports)->allow_extra_args(false);
    value("-b,--baud", texts.baud);
    value("-t,--timeout", texts.timeout);
    value("--reset", texts.reset);
    value("--reset-ms", texts.reset_ms);
    value("--expect", texts.expect);
    if (*command != Command::station) flag("--wait", options.wait);
    flag("--json", options.json);
    flag("-v,--verbose", options.verbose);
  }
  if (*command == Command::flash || *command == Command::station) {
    value("--settle", texts.settle);
    value("--retries", texts.retries);
    value("--base", texts.base);
    // CLI11 takes an empty string from a check as acceptance and other text as the reason for
    // refusal. A refusal is thrown as a ParseError, so the catch below reports it.
    parser.add_option("--format", options.format)->check([](const std::string& name) {
      return format_choice_named(name) ? std::string() : "--format wants " + std::string(format_names);
    });
    flag("--after-reset", options.reset_after);
    if (*command == Command::flash) flag("-q,--quiet", options.quiet);
    // A station takes --trace only to say why it cannot have one.
    value("--trace", texts.trace);
    // A name without dashes makes this positional. It is not marked as required, so that a missing
    // image is reported after the parse with the message chosen there.
    parser.add_option("IMAGE", options.image);
  }
  // Must come before the parse, or the command's own options would be refused as unexpected.
  if (own != nullptr) own->declare(parser);
  // CLI11 reads a vector from its back, so the words go in reversed: 'flash -q a.hex' becomes
  // 'a.hex', '-q'. rend() - 1 leaves out the command word, which stands first in arguments.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
  try {
    parser.parse(reversed);
  } catch (const CLI::ParseError& error) {
    if (error.get_name() == "ExtrasError" && (*command == Command::flash || *command == Command::station)) {
      fail(*command, "more than one image given");
    }
    fail(*command, parse_problem(error));
  }

  for (const std::string& port : texts.ports) {
    if (port.empty()) fail(*command, "--port wants a port name");
    if (port == "all") options.all_ports = true;
  }
  if (options.all_ports && texts.ports.size() > 1) fail(*command, "--port all stands alone");
  // With 'all' the list stays empty, which otherwise means that one port is to be found, so code
  // that uses ports has to look at all_ports as well.
  if (!options.all_ports) options.ports = texts.ports;
  if (texts.baud)
    options.baud_rate =
        static_cast<std::uint32_t>(whole_number(*command, "--baud", *texts.baud, lowest_baud_rate, highest_baud_rate));
  if (texts.timeout) options.timeout = seconds(*command, "--timeout", *texts.timeout);
  // A port that answers does so within a few frames' time; doctor asks every port.
  if (*command == Command::doctor && !texts.timeout) options.timeout = protocol::default_probe_timeout;
  if (texts.trace) {
    if (texts.trace->empty()) fail(*command, "--trace wants a file name");
    // Needs the ports settled above. Giving no --port passes, because the run then uses the one
    // port that answers.
    if (options.all_ports || options.ports.size() > 1) fail(*command, "--trace records the run of one port");
    options.trace = *texts.trace;
  }

  // 0 is allowed and means no wait; the upper limit of 600'000 ms is ten minutes.
  if (texts.settle)
    options.settle = std::chrono::milliseconds(whole_number(*command, "--settle", *texts.settle, 0, 600'000));
  if (texts.retries) options.retries = static_cast<int>(whole_number(*command, "--retries", *texts.retries, 0, 100));
  if (texts.reset_ms) {
    options.reset_pulse = std::chrono::milliseconds(whole_number(*command, "--reset-ms", *texts.reset_ms, 1, 10'000));
  }
  if (texts.base) {
    // A refused address leaves base without a value, so it has to end here: passed on, it would
    // look as if --base had not been given, and the image would start at its lowest address.
    options.base = parse_base_address(*texts.base);
    if (!options.base) {
      fail(*command, "--base wants " + std::string(base_address_expected) + ", not '" + *texts.base + "'");
    }
  }
  if (texts.reset) {
    const std::vector<std::pair<std::string_view, ResetLine>> lines = {{"dtr", ResetLine::dtr},
                                                                       {"rts", ResetLine::rts},
                                                                       {"dtr-inverted", ResetLine::dtr_inverted},
                                                                       {"rts-inverted", ResetLine::rts_inverted}};
    const auto found =
        std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.first == *texts.reset; });
    if (found == lines.end()) {
      fail(*command, "--reset is dtr, rts, dtr-inverted or rts-inverted, not '" + *texts.reset + "'");
    }
    options.reset = found->second;
  }
  // Tests the translated value, so it has to follow the --reset block; moved above it, it would
  // refuse every --after-reset.
  if (options.reset_after && options.reset == ResetLine::none) {
    fail(*command, "--after-reset pulses the --reset line; give --reset too");
  }
  if (texts.expect) {
    if (*texts.expect == "plain") {
      options.expect = ExpectedKind::plain;
    } else if (*texts.expect == "encrypted") {
      options.expect = ExpectedKind::encrypted;
    } else {
      fail(*command, "--expect is plain or encrypted, not '" + *texts.expect + "'");
    }
  }
  if ((*command == Command::flash || *command == Command::station) && options.image.empty()) {
    fail(*command, "no image given");
  }
  // Runs last so that the command sees shared values already converted and checked. It gets
  // Options by reference and may still change them.
  if (own != nullptr) own->check(options);
  return options;
}

std::string with_defaults(std::string_view text) {
  // A marker that is not in this table stays in the text as typed, so a new one needs an entry
  // here.
  const std::pair<std::string_view, std::string> defaults[] = {
      {"{baud}", std::to_string(protocol::default_baud_rate)},
      {"{timeout}", seconds_number(protocol::default_reply_timeout)},
      {"{settle}", std::to_string(protocol::default_settle.count())},
      {"{reset_ms}", std::to_string(protocol::default_reset_pulse.count())},
  };
  std::string written(text);
  for (const auto& [name, value] : defaults) {
    // The search goes on behind the inserted value, so that value is not searched again. Were it
    // 19200, a {baud} found at position 10 would be followed by a search from 15.
    for (auto at = written.find(name); at != std::string::npos; at = written.find(name, at + value.size())) {
      written.replace(at, name.size(), value);
    }
  }
  return written;
}

// The default branch gives the overview for doctor, station and line too, so a caller has to serve
// their own help before asking here.
std::string help_text(Command topic) {
  switch (topic) {
    case Command::ports: return ports_help;
    case Command::identify: return with_defaults(identify_help);
    case Command::flash: return with_defaults(flash_help);
    default: break;
  }
  return overview_help;
}

std::string version_text() {
  // Starting from a std::string makes each + join text; two string literals cannot be added to
  // each other.
  return std::string("tarnwick-cli ") + TARNWICK_VERSION +
         "\nWrites firmware into a PIC18 bootloader over a serial port.\n";
}

}  // namespace tarnwick::cli
