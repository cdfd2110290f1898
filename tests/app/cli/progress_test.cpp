// What the progress display writes, for a log and for a terminal.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/cli/progress.h"

namespace tarnwick::cli {
namespace {

using Clock = ProgressDisplay::Clock;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProgressDisplay, LogGetsOneLineForEachTenthReached) {
  struct Case {
    const char* name;
    std::int32_t image_bytes;
    std::vector<std::int32_t> updates;
    std::vector<std::string> lines;
  };
  // The line names the tenth reached, not the exact share: 55 of 100 prints 50%, and 16 of 17,
  // about 94%, prints 90%. The jump from 20 to 55 passes three tenths and still gives one line.
  const std::vector<Case> cases = {
      {"steady blocks",
       100,
       {5, 9, 10, 19, 20, 55, 99, 100},
       {"flashing: 10% (10 of 100 bytes)", "flashing: 20% (20 of 100 bytes)", "flashing: 50% (55 of 100 bytes)",
        "flashing: 90% (99 of 100 bytes)", "flashing: 100% (100 of 100 bytes)"}},
      // The last block is confirmed and then done reports the whole image again.
      {"completion reported twice",
       17,
       {16, 17, 17},
       {"flashing: 90% (16 of 17 bytes)", "flashing: 100% (17 of 17 bytes)"}},
      {"a one-block image", 1, {1}, {"flashing: 100% (1 of 1 bytes)"}},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    // No clock is passed in, and the updates follow one another at once, so the lines expected
    // here come from the tenths alone.
    ProgressDisplay display(out, ProgressStyle::lines, [] { return 0; });
    display.start(c.image_bytes);
    for (std::int32_t confirmed : c.updates) display.update({confirmed, c.image_bytes});
    display.end();
    EXPECT_EQ(lines_of(out.str()), c.lines) << c.name;
  }
}

// On a slow line a tenth takes long: a log still gets a line at least every
// 5 s while blocks are confirmed, with the percentage reached.
TEST(ProgressDisplay, LogHearsAtLeastEveryFiveSecondsOnASlowLine) {
  Clock::time_point now{};
  std::ostringstream out;
  // The display reads the time through this reference, so moving now moves its clock and the test
  // need not wait.
  ProgressDisplay display(
      out, ProgressStyle::lines, [] { return 0; }, [&now] { return now; });
  display.start(65535);
  // 16 bytes every 0.1 s: 2,400 baud's pace, about 27 s a tenth.
  for (std::int32_t confirmed = 16; confirmed <= 16 * 130; confirmed += 16) {
    // The clock moves before the update, so the 50th update comes at exactly 5 s with 800 bytes
    // and the 100th at 10 s with 1600. The 130 updates end at 13 s, before a third line is due,
    // and their 2080 bytes are well short of the first tenth.
    now += std::chrono::milliseconds(100);
    display.update({confirmed, 65535});
  }
  EXPECT_EQ(lines_of(out.str()),
            (std::vector<std::string>{"flashing: 1% (800 of 65535 bytes)", "flashing: 2% (1600 of 65535 bytes)"}));
}

TEST(ProgressDisplay, BarFitsTheTerminalAndEndsItsLine) {
  for (int columns : {0, 12, 30, 80, 200}) {
    std::ostringstream out;
    Clock::time_point now{};
    ProgressDisplay display(
        out, ProgressStyle::bar, [columns] { return columns; }, [&now] { return now; });
    display.start(65535);
    for (std::int32_t confirmed = 16; confirmed < 65535; confirmed += 4096) {
      now += std::chrono::seconds(1);
      display.update({confirmed, 65535});
    }
    now += std::chrono::seconds(1);
    display.update({65535, 65535});
    display.end();

    const std::string text = out.str();
    ASSERT_FALSE(text.empty()) << columns;
    EXPECT_EQ(text.back(), '\n') << columns;
    std::size_t draws = 0;
    // A width of 0 is taken as 80 columns. The last column stays free: a terminal may wrap a full
    // line, and the carriage return would then go back to the start of the wrong row.
    const int width = (columns > 0 ? columns : 80) - 1;
    // A draw starts with a carriage return and lasts to the next one or to the closing newline.
    // The piece between them is measured, so at 12 columns it may hold 11 characters.
    for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
      ++draws;
      const std::size_t next = text.find_first_of("\r\n", at + 1);
      EXPECT_LE(static_cast<int>(next - at - 1), width) << columns;
    }
    EXPECT_GT(draws, 2u) << columns;
    if (columns >= 30) {
      EXPECT_NE(text.find("100%"), std::string::npos) << columns;
    }
  }
}

TEST(ProgressDisplay, QuietWritesNothing) {
  std::ostringstream out;
  {
    ProgressDisplay display(out, ProgressStyle::none, [] { return 80; });
    display.start(100);
    display.update({100, 100});
  }
  // The display's destructor has run by now, without a call to end(), so anything written on that
  // path would show up here too.
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace tarnwick::cli
