#pragma once
// The command line of tarnwick-cli: what each command takes, and its help.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/run_defaults.h"

namespace CLI {
class App;
}  // namespace CLI

namespace tarnwick::cli {

enum class Command { help, version, ports, identify, flash, doctor, station, line };

// A line of the port that restarts the board. The plain forms pulse the line
// asserted and leave it released; the inverted forms release it for the pulse
// and leave it asserted.
enum class ResetLine { none, dtr, rts, dtr_inverted, rts_inverted };

enum class ExpectedKind { any, plain, encrypted };

struct Options {
  Command command = Command::help;
  // With Command::help: the command whose help was asked for (help itself for
  // the overview).
  Command help_topic = Command::help;
  // Each --port in order; empty means: find the one port that answers.
  std::vector<std::string> ports;
  // --port all: every listed port whose bootloader answers.
  bool all_ports = false;
  std::uint32_t baud_rate = protocol::default_baud_rate;
  std::chrono::milliseconds timeout = protocol::default_reply_timeout;
  std::chrono::milliseconds settle = protocol::default_settle;
  // flash, station: attempts at the whole image after the first one.
  int retries = 0;
  bool quiet = false;
  bool verbose = false;
  bool json = false;
  bool wait = false;
  ResetLine reset = ResetLine::none;
  std::chrono::milliseconds reset_pulse = protocol::default_reset_pulse;
  bool reset_after = false;
  ExpectedKind expect = ExpectedKind::any;
  // ports -l: what is known of each port's device.
  bool long_listing = false;
  std::string image;
  // Where the image starts (Intel HEX); the file's lowest program address
  // when not given.
  std::optional<std::uint32_t> base;
  // auto, bin or hex: how to take the image file.
  std::string format = "auto";
  // flash --trace: the file that gets every byte of the run both ways.
  std::string trace;
  // line: its words after "line", which its own parser reads.
  std::vector<std::string> line_arguments;
};

// What a command takes beyond the options above: it declares its own options
// on the parser, and checks them once the shared ones are read (throwing
// UsageError through usage_error).
struct CommandOptions {
  virtual ~CommandOptions() = default;
  virtual void declare(CLI::App& parser) = 0;
  virtual void check(Options& options) = 0;
};

// A command line that cannot be run; the text says what is wrong and where
// the help is.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `arguments` without the program name; `own` is the command's own options,
// when it has any.
Options parse_command_line(const std::vector<std::string>& arguments, CommandOptions* own = nullptr);

// Throws the UsageError of `command` that says `problem` and where the help is.
[[noreturn]] void usage_error(Command command, const std::string& problem);

// `text` with the run's defaults written in where it says {baud}, {timeout}
// (in seconds), {settle} and {reset_ms} (in milliseconds): every help states
// the defaults of protocol/run_defaults.h, never a copy of them.
std::string with_defaults(std::string_view text);

// The overview, and the help of the commands whose code is in app/cli/;
// the station and the doctor carry their own.
std::string help_text(Command topic);

// "tarnwick-cli X.Y.Z" and the lines that follow it.
std::string version_text();

}  // namespace tarnwick::cli
