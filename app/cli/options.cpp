#include "app/cli/options.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "image_file/firmware_image.h"

namespace tarnwick::cli {
namespace {

constexpr const char* overview_help = R"(Usage: tarnwick-cli COMMAND [OPTION]...
Writes firmware into a PIC18 bootloader over a serial port.

Commands:
  ports      list the serial ports, one per line
  identify   ask the bootloader on a port which kind it is
  flash      write an image into the bootloader

Run 'tarnwick-cli COMMAND --help' for the options of a command.

Exit status: 0 on success; 1 when the device refused, stopped answering or
the port was lost during a run; 2 for a bad command line or a local problem
(an image that cannot be flashed, a port that cannot be opened).
)";

constexpr const char* ports_help = R"(Usage: tarnwick-cli ports
Lists the serial ports of this machine, one per line, as names that --port
accepts.
)";

constexpr const char* identify_help = R"(Usage: tarnwick-cli identify --port PORT [--baud RATE] [--timeout SECONDS]
Asks the bootloader on PORT which kind it is and prints 'plain' or
'encrypted'.

  --port PORT        serial port: a name from 'tarnwick-cli ports' or a path
  --baud RATE        line rate in baud (default 19200)
  --timeout SECONDS  longest wait for the answer (default 5; fractions allowed)
  --help             show this text
)";

constexpr const char* flash_help = R"(Usage: tarnwick-cli flash --port PORT [OPTION]... IMAGE
Writes IMAGE into the bootloader on PORT: identify, announce the size, wait
for the device to settle, then send the image in 16-byte blocks, each as soon
as the device has taken the one before.

IMAGE is an Intel HEX file (recognised by its content) or a binary image of
1 to 65535 bytes, sent as is. Of a HEX file the program memory goes out
(addresses below 0x200000), from the base address to its highest address,
gaps filled with 0xFF; user ID, configuration and EEPROM data are left out
and reported. ELF, S-record, HTML and other text files are refused.

  --port PORT        serial port: a name from 'tarnwick-cli ports' or a path
  --baud RATE        line rate in baud (default 19200)
  --timeout SECONDS  longest wait for any one reply (default 5; fractions
                     allowed)
  --settle MS        time the device gets after the size, e.g. to erase its
                     flash, in milliseconds (default 1000)
  --base ADDR        address the image starts at, decimal or 0x hex (default:
                     the lowest program memory address in the HEX file)
  --format FORMAT    auto (default), bin (send the file as it is, even if it
                     looks like text) or hex
  --quiet            no progress and no image description
  --help             show this text

Before the transfer, standard output gets a line on what goes out: format,
first and last address, size, CRC-32, and what was left out.

Progress goes to standard error: a bar when it is a terminal, otherwise a
line every 10 %. When the image is in, standard output gets one line:
  flashed <bytes> bytes in <seconds> s (<bytes per second> bytes/s)

Exit status: 0 when the device reported the whole image done; 1 when it
refused the image, stopped answering or the port was lost; 2 for a bad
command line, an image that cannot be flashed or a port that cannot be
opened (then nothing was sent).
)";

std::string command_name(Command command) {
  switch (command) {
    case Command::ports: return "ports";
    case Command::identify: return "identify";
    case Command::flash: return "flash";
    case Command::help: break;
  }
  return "";
}

[[noreturn]] void fail(Command command, const std::string& problem) {
  const std::string name = command_name(command);
  const std::string where = name.empty() ? "" : name + ": ";
  throw UsageError(where + problem + " (see 'tarnwick-cli " + (name.empty() ? "" : name + " ") + "--help')");
}

std::optional<Command> command_named(std::string_view word) {
  if (word == "ports") return Command::ports;
  if (word == "identify") return Command::identify;
  if (word == "flash") return Command::flash;
  return std::nullopt;
}

std::int64_t whole_number(Command command, std::string_view option, std::string_view text, std::int64_t lowest,
                          std::int64_t highest) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < lowest || value > highest) {
    fail(command, std::string(option) + " wants a whole number from " + std::to_string(lowest) + " to " +
                      std::to_string(highest) + ", not '" + std::string(text) + "'");
  }
  return value;
}

std::chrono::milliseconds seconds(Command command, std::string_view option, std::string_view text) {
  constexpr double longest = 3600;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value <= 0 ||
      value > longest) {
    fail(command, std::string(option) + " wants a number of seconds above 0 and up to 3600, not '" +
                      std::string(text) + "'");
  }
  return std::chrono::milliseconds(std::max<std::int64_t>(1, std::llround(value * 1000)));
}

}  // namespace

Options parse_command_line(const std::vector<std::string>& arguments) {
  Options options;
  if (arguments.empty()) fail(Command::help, "no command given");
  const std::string_view first = arguments[0];
  if (first == "--help" || first == "-h" || first == "help") {
    if (arguments.size() > 1) {
      const auto topic = command_named(arguments[1]);
      if (!topic || arguments.size() > 2) fail(Command::help, "help takes one command name");
      options.help_topic = *topic;
    }
    return options;
  }
  const auto command = command_named(first);
  if (!command) fail(Command::help, "unknown command '" + std::string(first) + "'");
  options.command = *command;

  bool port_given = false;
  bool options_ended = false;
  std::vector<std::string> operands;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    std::string_view argument = arguments[index];
    if (options_ended || !argument.starts_with("-") || argument == "-") {
      operands.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    std::optional<std::string_view> attached;
    if (const auto equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
      attached = argument.substr(equals + 1);
      argument = argument.substr(0, equals);
    }
    const auto value = [&]() -> std::string_view {
      if (attached) return *attached;
      if (index + 1 >= arguments.size()) fail(*command, std::string(argument) + " needs a value");
      return arguments[++index];
    };
    const auto flag = [&] {
      if (attached) fail(*command, std::string(argument) + " takes no value");
    };
    const bool talks_to_device = *command != Command::ports;
    if (argument == "--help" || argument == "-h") {
      flag();
      options.command = Command::help;
      options.help_topic = *command;
      return options;
    } else if (talks_to_device && argument == "--port") {
      options.port = std::string(value());
      if (options.port.empty()) fail(*command, "--port wants a port name");
      port_given = true;
    } else if (talks_to_device && argument == "--baud") {
      options.baud_rate = static_cast<std::uint32_t>(whole_number(*command, argument, value(), 1, 4'000'000));
    } else if (talks_to_device && argument == "--timeout") {
      options.timeout = seconds(*command, argument, value());
    } else if (*command == Command::flash && argument == "--settle") {
      options.settle = std::chrono::milliseconds(whole_number(*command, argument, value(), 0, 600'000));
    } else if (*command == Command::flash && argument == "--base") {
      const std::string_view text = value();
      options.base = parse_base_address(text);
      if (!options.base) {
        fail(*command, "--base wants " + std::string(base_address_expected) + ", not '" + std::string(text) + "'");
      }
    } else if (*command == Command::flash && argument == "--format") {
      options.format = std::string(value());
      if (!format_choice_named(options.format)) {
        fail(*command, "--format wants " + std::string(format_names) + ", not '" + options.format + "'");
      }
    } else if (*command == Command::flash && argument == "--quiet") {
      flag();
      options.quiet = true;
    } else {
      fail(*command, "unknown option '" + std::string(argument) + "'");
    }
  }

  if (*command == Command::flash) {
    if (operands.size() != 1) fail(*command, operands.empty() ? "no image given" : "more than one image given");
    options.image = operands[0];
  } else if (!operands.empty()) {
    fail(*command, "unexpected argument '" + operands[0] + "'");
  }
  if (*command != Command::ports && !port_given) fail(*command, "--port is required");
  return options;
}

const char* help_text(Command topic) {
  switch (topic) {
    case Command::ports: return ports_help;
    case Command::identify: return identify_help;
    case Command::flash: return flash_help;
    case Command::help: break;
  }
  return overview_help;
}

}  // namespace tarnwick::cli
