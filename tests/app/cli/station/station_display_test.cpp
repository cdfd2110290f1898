// What a station shows of its boards: on a terminal and in a file or pipe.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/cli/station/station_display.h"

namespace tarnwick::cli {
namespace {

using Clock = StationDisplay::Clock;

// A closing newline adds no empty string at the end, so a text of whole lines gives one entry for
// each, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the station says of two boards that fail and one that is left alone,
// and one flashed; the reasons are as long as the flasher's own.
const std::string lost =
    "lost the serial line after block 9 of 33 (offset 128): the serial line hung up (device removed or closed)";
const std::string silent =
    "no bootloader answered (no reply to identify (sent 18 times in 5 s); is the board in its bootloader? put it "
    "there and plug it in again (or have the station pulse a line with --reset dtr|rts), and check that --baud is "
    "the bootloader's rate (now 19200))";

// Takes four slots through different ends: flashed, failed after its start, stopped before any
// start, and left alone. The stopped slot never gets started(), so the expected text has no
// "started" line for it, and asking() alone leaves no line in a file.
void session(StationDisplay& display) {
  display.asking("slot1");
  display.started("slot1", "serial number 1000");
  display.ended("slot1", "ok", 1.02, "serial number 1000", "");
  display.asking("slot3");
  display.started("slot3", "");
  // The reason goes in twice: the fourth argument shares the result's line and may be cut there,
  // the fifth is written whole underneath. For slot1 the fifth is empty, so nothing follows its
  // line.
  display.ended("slot3", "failed", 1.01, lost, lost);
  // At 38 characters the name overruns the 14-column slot field and pushes the rest right. The
  // line still ends at 80: 38 for the name, 2 spaces, 18 for result and time, 2 spaces, and 20
  // left for the reason, its "..." included.
  display.asking("a-slot-with-a-very-long-name-from-udev");
  display.ended("a-slot-with-a-very-long-name-from-udev", "stopped", 0.5, "interrupted at block 3 of 33",
                "interrupted at block 3 of 33");
  display.asking("slot4");
  display.left_alone("slot4", silent);
}

TEST(StationDisplay, InAFileEachBoardStartsAndEndsInLinesOfAtMost80ColumnsWithTheReasonUnder) {
  std::ostringstream written;
  SharedStream out(written);
  // The bell is asked for here (third argument), so its absence from the text comes from the
  // output not being a terminal.
  StationDisplay display(out, station_look(false, nullptr, true));
  session(display);
  const std::string text = written.str();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no escape codes into a file or a pipe";
  EXPECT_EQ(text.find('\a'), std::string::npos) << "the bell rings on a terminal only";
  const std::vector<std::string> lines = lines_of(text);
  const std::vector<std::string> expected = {
      "slot1         started  serial number 1000",
      "slot1         OK          1.02 s  serial number 1000",
      "slot3         started",
      "slot3         FAILED      1.01 s  lost the serial line after block 9 of 33 (o...",
      "              " + lost,
      "              what now: plug it in again to retry",
      "a-slot-with-a-very-long-name-from-udev  STOPPED     0.50 s  interrupted at bl...",
      "              interrupted at block 3 of 33",
      "slot4         --                  left alone until it is plugged in again",
      "              " + silent,
  };
  EXPECT_EQ(lines, expected);
  for (const std::string& line : lines) {
    // Indented lines hold the whole reason and are exempt from the limit: `lost` alone is longer
    // than 80 characters.
    if (!line.starts_with(" ")) {
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
}

TEST(StationDisplay, OnATerminalRowsShowTheBoardsUnderWayAndResultsAreInColour) {
  Clock::time_point now{std::chrono::hours(1)};
  std::ostringstream written;
  SharedStream out(written);
  // The clock reads `now` by reference, so moving `now` moves the display's time and the seconds
  // shown are exact.
  StationDisplay display(out, station_look(true, nullptr, true), [&] { return now; });
  display.asking("slot1");
  display.asking("slot2");
  display.started("slot1", "");
  // Time must move before progress() draws. Both slots were asked at the same instant, so both
  // rows show 1.5 s, though only slot1 reports: 264 of 528 bytes is 50%.
  now += std::chrono::milliseconds(1500);
  display.progress("slot1", 264, 528);
  // Each redraw is appended to the stream, so the text holds every drawing so far; the search from
  // the end finds the latest.
  const std::string table = written.str();
  // The last drawing: both rows, slot1 halfway after 1.5 s.
  const std::string last = table.substr(table.rfind("\x1b[2Kslot1"));
  EXPECT_EQ(last,
            "\x1b[2Kslot1         flashing  50%      1.5 s\n"
            "\x1b[2Kslot2         asking             1.5 s\n");
  // Emptied so that the next check sees only what ended() writes.
  written.str("");
  display.ended("slot1", "failed", 1.5, lost, lost);
  const std::string ended = written.str();
  // Back over the two rows, clear them, the end above the row left.
  EXPECT_TRUE(ended.starts_with("\x1b[2F\x1b[J")) << ended;
  // The padding comes after the colour reset and is as wide as in a file, so escape codes do not
  // shift the columns.
  EXPECT_NE(ended.find("slot1         \x1b[1;31mFAILED\x1b[0m      1.50 s  lost"), std::string::npos) << ended;
  EXPECT_NE(ended.find('\a'), std::string::npos) << "--bell rings on a failure";
  EXPECT_TRUE(ended.ends_with("\x1b[2Kslot2         asking             1.5 s\n")) << ended;
  written.str("");
  // Only slot2's row is left, hence one line up and clear, with nothing drawn again.
  display.close();
  EXPECT_EQ(written.str(), "\x1b[1F\x1b[J") << "the table goes before the summary";
}

// Standard error shares the terminal: what goes there comes above the table.
TEST(StationDisplay, ALineOnStandardErrorGoesAboveTheTable) {
  std::ostringstream written;
  std::ostringstream errors;
  SharedStream out(written);
  SharedStream err(errors);
  // No clock is passed, so the checks on the row stop short of its elapsed time.
  StationDisplay display(out, station_look(true, nullptr, false));
  display.asking("slot1");
  written.str("");
  // The line goes to `err` while the table is cleared and redrawn through the display's own
  // stream; the two buffers show each part apart.
  display.aside(err, "tarnwick-cli: slot1: an adapter that holds replies\n");
  EXPECT_EQ(errors.str(), "tarnwick-cli: slot1: an adapter that holds replies\n");
  EXPECT_TRUE(written.str().starts_with("\x1b[1F\x1b[J")) << "the table is gone before the line";
  EXPECT_NE(written.str().find("\x1b[2Kslot1         asking"), std::string::npos) << "and back after it";

  std::ostringstream file;
  SharedStream plain(file);
  StationDisplay lines(plain, station_look(false, nullptr, false));
  lines.aside(err, "tarnwick-cli: another\n");
  EXPECT_EQ(file.str(), "") << "nothing to move in a file";
}

TEST(StationDisplay, ColourOnlyOnATerminalAndNeverWithNoColour) {
  struct Case {
    bool terminal;
    const char* no_colour;
    bool table;
    bool colour;
  };
  // An empty value counts as unset and keeps colour. "1" takes away the colour but not the live
  // table.
  const std::vector<Case> cases = {
      {true, nullptr, true, true},    {true, "", true, true},    {true, "1", true, false},
      {false, nullptr, false, false}, {false, "", false, false},
  };
  for (const Case& c : cases) {
    const StationLook look = station_look(c.terminal, c.no_colour, false);
    // A null `no_colour` must not be streamed as a string, so the message names it "(unset)".
    EXPECT_EQ(look.live_table, c.table) << c.terminal << " " << (c.no_colour ? c.no_colour : "(unset)");
    EXPECT_EQ(look.colour, c.colour) << c.terminal << " " << (c.no_colour ? c.no_colour : "(unset)");
  }
  std::ostringstream written;
  SharedStream out(written);
  StationDisplay display(out, station_look(true, "1", false));
  // Ended without asking() first: there is no row to clear, so no cursor codes come out, and with
  // no reason the line stops after the time without trailing spaces.
  display.ended("slot1", "ok", 1.0, "", "");
  EXPECT_EQ(written.str(), "slot1         OK          1.00 s\n");
}

}  // namespace
}  // namespace tarnwick::cli
