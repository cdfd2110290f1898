#pragma once
// The command line of tarnwick-cli: what each command takes, and its help.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::cli {

enum class Command { help, ports, identify, flash };

struct Options {
  Command command = Command::help;
  // With Command::help: the command whose help was asked for (help itself for
  // the overview).
  Command help_topic = Command::help;
  std::string port;
  std::uint32_t baud_rate = 19200;
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds settle{1000};
  bool quiet = false;
  std::string image;
  // Where the image starts (Intel HEX); the file's lowest program address
  // when not given.
  std::optional<std::uint32_t> base;
  // auto, bin or hex: how to take the image file.
  std::string format = "auto";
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

}  // namespace tarnwick::cli
