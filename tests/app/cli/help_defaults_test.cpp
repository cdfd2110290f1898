// Every default a help states is the one the command line starts from, and
// both are protocol/run_defaults.h's: a default changed there must show in
// every help (and so in the man pages made from them), never stay behind in
// a copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli/doctor/doctor.h"
#include "app/cli/options.h"
#include "app/cli/station/station.h"
#include "common/number_text.h"
#include "protocol/run_defaults.h"

namespace tarnwick::cli {
namespace {

// The option's paragraph: its line and the indented lines that carry on its text.
std::string paragraph_of(const std::string& help, const std::string& option) {
  // A hit counts only if a space or newline follows the option at once, so a search for "--settle
  // MS" would pass over "--settle MSEC" and go on one character further. When no hit qualifies the
  // result is an empty string, which the caller asserts against.
  auto at = help.find("  " + option);
  while (at != std::string::npos && help.find_first_of(" \n", at + 2 + option.size()) != at + 2 + option.size()) {
    at = help.find("  " + option, at + 1);
  }
  if (at == std::string::npos) return {};
  auto end = help.find('\n', at);
  // The text goes on as long as the next line begins with at least 21 spaces. When the newline is
  // the help's last character, compare starts at the string's end, which is allowed, and finds an
  // unequal empty piece, so the loop stops there.
  while (end != std::string::npos && help.compare(end + 1, 21, std::string(21, ' ')) == 0) {
    end = help.find('\n', end + 1);
  }
  return help.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(HelpDefaults, EachHelpStatesTheDefaultTheCommandStartsFrom) {
  using namespace protocol;
  const std::string baud = std::to_string(default_baud_rate);
  const std::string timeout = seconds_number(default_reply_timeout);
  const std::string settle = std::to_string(default_settle.count());
  const std::string reset_ms = std::to_string(default_reset_pulse.count());
  // Doctor starts from a timeout of its own, so its row below expects this one and not the reply
  // timeout.
  const std::string probe = seconds_number(default_probe_timeout);
  const std::string identify = help_text(Command::identify);
  const std::string flash = help_text(Command::flash);
  const std::string station = station_help_text();
  const std::string doctor = doctor_help_text();
  // The help member is a reference, so the strings above must stay named variables that outlive
  // the table.
  const struct {
    const char* where;
    const std::string& help;
    std::string option;
    std::string value;
  } cases[] = {
      {"identify", identify, "-b, --baud RATE", baud},
      {"identify", identify, "-t, --timeout SECONDS", timeout},
      {"identify", identify, "--reset-ms MS", reset_ms},
      {"flash", flash, "-b, --baud RATE", baud},
      {"flash", flash, "-t, --timeout SECONDS", timeout},
      {"flash", flash, "--settle MS", settle},
      {"flash", flash, "--reset-ms MS", reset_ms},
      {"station", station, "-b, --baud RATE", baud},
      {"station", station, "-t, --timeout SECONDS", timeout},
      {"station", station, "--settle MS", settle},
      {"station", station, "--reset-ms MS", reset_ms},
      {"doctor", doctor, "-b, --baud RATE", baud},
      {"doctor", doctor, "-t, --timeout SECONDS", probe},
  };
  for (const auto& each : cases) {
    const std::string text = paragraph_of(each.help, each.option);
    ASSERT_FALSE(text.empty()) << each.where << " has no " << each.option;
    // The closing bracket or semicolon is part of the match: without it a default of 5 would also
    // be found in "(default 50)". The paragraph keeps its line breaks, so these words must stand
    // on one line of the help.
    const bool stated = text.find("(default " + each.value + ")") != std::string::npos ||
                        text.find("(default " + each.value + ";") != std::string::npos;
    EXPECT_TRUE(stated) << each.where << ", " << each.option << ": " << text;
  }
  // Any brace counts as a placeholder that was not filled in, so a help cannot use one as plain
  // text.
  for (const std::string* help : {&identify, &flash, &station, &doctor}) {
    EXPECT_EQ(help->find('{'), std::string::npos) << "a default left unwritten:\n" << *help;
  }

  // What the commands start from when the line names nothing.
  for (const std::vector<std::string>& line :
       std::vector<std::vector<std::string>>{{"identify"}, {"flash", "image.bin"}, {"station", "image.bin"}}) {
    const Options options = parse_command_line(line);
    EXPECT_EQ(options.baud_rate, default_baud_rate) << line[0];
    EXPECT_EQ(options.timeout, default_reply_timeout) << line[0];
    EXPECT_EQ(options.settle, default_settle) << line[0];
    EXPECT_EQ(options.reset_pulse, default_reset_pulse) << line[0];
  }
  const Options doctor_line = parse_command_line({"doctor"});
  EXPECT_EQ(doctor_line.baud_rate, default_baud_rate);
  EXPECT_EQ(doctor_line.timeout, default_probe_timeout);
  // The struct's own initial value is checked apart from the parser, since code can make a
  // DoctorOptions without a command line.
  EXPECT_EQ(DoctorOptions{}.timeout, default_probe_timeout);
}

TEST(HelpDefaults, SecondsAreWrittenAsTheyAreTyped) {
  using std::chrono::milliseconds;
  // Whole seconds carry no decimal point and fractions no trailing zeros: 1500 ms is "1.5", not
  // "1.500".
  EXPECT_EQ(seconds_number(milliseconds(5000)), "5");
  EXPECT_EQ(seconds_number(milliseconds(250)), "0.25");
  EXPECT_EQ(seconds_number(milliseconds(1500)), "1.5");
  EXPECT_EQ(seconds_number(milliseconds(1)), "0.001");
}

}  // namespace
}  // namespace tarnwick::cli
