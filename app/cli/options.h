#pragma once
// The command line of tarnwick-cli: what each command takes, and its help.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/cli/stamp.h"
#include "protocol/run_defaults.h"

namespace tarnwick::cli {

enum class Command { help, version, ports, identify, flash, doctor, station };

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
  std::chrono::milliseconds reset_pulse{100};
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
  // station: a folder of links to watch instead of the system's ports.
  std::string watch_folder;
  std::string log_file;
  std::optional<StampPlan> stamp;
  std::string stamp_state;
  bool stamp_overwrite = false;
  // station: flash the boards that are plugged in when it starts, too.
  bool flash_present = false;
};

// A command line that cannot be run; the text says what is wrong and where
// the help is.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `arguments` without the program name.
Options parse_command_line(const std::vector<std::string>& arguments);

const char* help_text(Command topic);

// "tarnwick-cli X.Y.Z" and the lines that follow it.
std::string version_text();

}  // namespace tarnwick::cli
