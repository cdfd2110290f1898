// Serial numbers for a station: where a number lands in the image, where the
// numbers come from, and the state file that must never give one out twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/commands.h"
#include "app/cli/options.h"
#include "app/cli/station/stamp.h"
#include "app/cli/station/station_log.h"
#include "common/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps line endings as they are on disk, so comparisons are exact to the byte. A file
// that cannot be opened reads as an empty string, the same as an empty file.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is on hand for whoever opens the file next.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The source is left at StampPlan's initial value, which the tests rely on being the counter; a
// test that wants a list sets source and list_file afterwards.
StampPlan counter(std::uint32_t address, int length, std::uint64_t start, std::uint64_t step = 1) {
  StampPlan plan;
  plan.address = address;
  plan.length = length;
  plan.start = start;
  plan.step = step;
  return plan;
}

TEST(StampPlan, ReadsBothFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool valid;
    std::uint32_t address = 0;
    int length = 0;
    StampPlan::Source source = StampPlan::Source::counter;
    std::uint64_t start = 0;
    std::uint64_t step = 1;
    std::string list = {};
  };
  // A valid length is 1 to 8 bytes and the start must fit in it: 256 is refused for one byte,
  // while the largest 64-bit value fits in eight. A step of 0 would give the same number again and
  // again. What follows "file:" is taken whole, so the colon in a Windows path does not split it.
  const std::vector<Case> cases = {
      {"0x7ff0:4=counter:1000", true, 0x7FF0, 4, StampPlan::Source::counter, 1000, 1},
      {"32752:2=counter:0x10:5", true, 0x7FF0, 2, StampPlan::Source::counter, 16, 5},
      {"0:8=counter:18446744073709551615", true, 0, 8, StampPlan::Source::counter, UINT64_MAX, 1},
      {"0x10:1=file:C:\\serials.csv", true, 0x10, 1, StampPlan::Source::list, 0, 1, "C:\\serials.csv"},
      {"0x7ff0=counter:1", false},
      {"0x7ff0:4", false},
      {"0x7ff0:0=counter:1", false},
      {"0x7ff0:9=counter:1", false},
      {"x:4=counter:1", false},
      {"0x100000000:4=counter:1", false},
      {"0:4=count:1", false},
      {"0:4=counter:", false},
      {"0:4=counter:1:0", false},
      {"0:4=counter:-1", false},
      {"0:1=counter:256", false},
      {"0:4=file:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string problem;
    const auto plan = parse_stamp_spec(c.text, problem);
    ASSERT_EQ(plan.has_value(), c.valid) << problem;
    if (!c.valid) {
      EXPECT_TRUE(problem.starts_with("--stamp wants ")) << problem;
      // A refused spec leaves the optional empty, so the checks below must not be reached for it.
      continue;
    }
    EXPECT_EQ(plan->address, c.address);
    EXPECT_EQ(plan->length, c.length);
    EXPECT_EQ(plan->source, c.source);
    // Start and step mean something for a counter only; the list name is compared for both sources
    // and is empty for a counter.
    if (c.source == StampPlan::Source::counter) {
      EXPECT_EQ(plan->start, c.start);
      EXPECT_EQ(plan->step, c.step);
    }
    EXPECT_EQ(plan->list_file, c.list);
  }
}

TEST(StampPlace, OnlyInsideTheImageAndOnlyOverErasedBytes) {
  // A HEX image from 0x800, erased (0xFF) from 0x8F0 on.
  FirmwareImage image;
  // The image covers 0x800 to 0x8FF, and an address turns into an offset by taking off the base:
  // 0x8F0 becomes 0xF0.
  image.format = ImageFormat::intel_hex;
  image.base = 0x800;
  image.bytes.assign(0x100, 0x12);
  std::fill(image.bytes.begin() + 0xF0, image.bytes.end(), std::uint8_t{0xFF});
  struct Case {
    std::uint32_t address;
    int length;
    bool overwrite;
    std::optional<std::size_t> offset;  // nothing: refused
    std::string says = {};
  };
  // Four bytes at 0x8FC end exactly at the image's end, and one address higher the last byte falls
  // outside. At 0x8EE the first two bytes are still 0x12, and the message names the first of them.
  // The overwrite flag lifts only the rule about erased bytes: 0x7FF and 0x900 are refused in
  // spite of it.
  const std::vector<Case> cases = {
      {0x8F0, 4, false, 0xF0},
      {0x8FC, 4, false, 0xFC},  // the last four bytes
      {0x8FD, 4, false, std::nullopt, "lies outside the image, which spans 0x800 to 0x8ff"},
      {0x7FF, 2, true, std::nullopt, "lies outside the image"},
      {0x900, 1, true, std::nullopt, "lies outside the image"},
      {0x8EE, 4, false, std::nullopt,
       "not 0xFF (at 0x8ee); leave room for it in the firmware, or give --stamp-overwrite"},
      {0x800, 8, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.address));
    StampPlan plan = counter(c.address, c.length, 1);
    if (c.offset) {
      EXPECT_EQ(stamp_offset(plan, image, c.overwrite), *c.offset);
      continue;
    }
    try {
      stamp_offset(plan, image, c.overwrite);
      ADD_FAILURE() << "not refused";
    } catch (const StampError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

TEST(StampPlace, ValueGoesInLeastSignificantByteFirst) {
  const ByteArray image(8, 0xFF);
  // Three bytes at offset 2 fill offsets 2 to 4, and their neighbours keep 0xFF. The next case
  // fills the whole image, so it covers both ends at once.
  EXPECT_EQ(stamped(image, 2, 3, 0x0A0B0C), (ByteArray{0xFF, 0xFF, 0x0C, 0x0B, 0x0A, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(stamped(image, 0, 8, 0x0102030405060708), (ByteArray{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(image, ByteArray(8, 0xFF)) << "the file's image itself stays as it was";
}

TEST(StampList, TakesTheFirstColumnAndRefusesWhatCannotBeUsedOnce) {
  TempDir scratch;
  const fs::path list = scratch.path() / "serials.csv";
  // The header, the empty line and the line starting with # give no number. In the others the text
  // after the comma is dropped, hexadecimal is read (0x3ea is 1002) and a carriage return before
  // the newline does no harm.
  write(list, "serial,batch\n1001,A\n\n# spare ones\n0x3ea, B\r\n1003\n");
  EXPECT_EQ(read_stamp_list(list.string(), 2), (std::vector<std::uint64_t>{1001, 1002, 1003}));

  struct Case {
    std::string text;
    std::string says;
  };
  // Lines are counted from 1. Text that is no number passes as a header on the first line but is
  // refused on the second, and a list with nothing but a header is refused as empty. Two bytes
  // hold at most 65535.
  const std::vector<Case> refused = {
      {"1\n2\n1\n", "line 3: 1 is there twice"},
      {"1\nabc\n", "line 2: 'abc' is not a number"},
      {"1\n65536\n", "line 2: 65536 does not fit in 2 bytes"},
      {"serial\n", "holds no serial numbers"},
  };
  for (const Case& c : refused) {
    write(list, c.text);
    try {
      read_stamp_list(list.string(), 2);
      ADD_FAILURE() << c.text;
    } catch (const StampError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
  try {
    read_stamp_list((scratch.path() / "missing.csv").string(), 2);
    ADD_FAILURE() << "a missing list was read";
  } catch (const StampError& error) {
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
  }
}

class SerialNumberState : public ::testing::Test {
 protected:
  // This must be declared before state_, whose initial value uses its path: members are
  // initialised in the order of declaration. GoogleTest makes a new fixture for each test, so no
  // state carries over from one to the next.
  TempDir scratch_;
  const std::string state_ = (scratch_.path() / "station.log.stamp").string();
};

TEST_F(SerialNumberState, CounterIsWrittenBeforeTheNumberIsUsedAndResumedByTheNextStation) {
  {
    SerialNumbers numbers(counter(0, 4, 1000, 5), state_);
    // Made at the start, so a state file that cannot be written is found before any board.
    EXPECT_EQ(contents(state_), "next 1000\n");
    // The file holds the next number to give out, and by the time take() returns it has already
    // moved on. A station that stops right after this loses a number at worst and does not repeat
    // it.
    EXPECT_EQ(numbers.take(), 1000u);
    EXPECT_EQ(contents(state_), "next 1005\n");
    EXPECT_EQ(numbers.take(), 1005u);
  }
  // A station started again goes on where the last one stopped.
  SerialNumbers again(counter(0, 4, 1000, 5), state_);
  // Peeking spends nothing, as the take() after it returns the same number. The kept 1010 wins
  // over the plan's start of 1000.
  EXPECT_EQ(again.peek(), 1010u);
  EXPECT_EQ(again.take(), 1010u);
  // A start above the kept place begins a new batch; one below it would repeat numbers.
  EXPECT_EQ(SerialNumbers(counter(0, 4, 5000), state_).take(), 5000u);
  // The line before left "next 5001" behind, so a start of 1 is passed over in favour of 5001.
  EXPECT_EQ(SerialNumbers(counter(0, 4, 1), state_).take(), 5001u);
}

TEST_F(SerialNumberState, NoNumberBeyondTheStampOrTheList) {
  // One byte ends at 255, so there are two numbers to take. The file then says 256, and the
  // refused third take leaves it at that.
  SerialNumbers numbers(counter(0, 1, 254), state_);
  EXPECT_EQ(numbers.take(), 254u);
  EXPECT_EQ(numbers.take(), 255u);
  EXPECT_THROW(numbers.take(), StampError);
  EXPECT_EQ(contents(state_), "next 256\n");

  const fs::path list = scratch_.path() / "serials.csv";
  write(list, "7\n9\n");
  StampPlan listed = counter(0, 2, 0);
  listed.source = StampPlan::Source::list;
  listed.list_file = list.string();
  // The list gets a state file of its own because the two kinds differ: a counter keeps "next"
  // with a number, a list keeps "used" with how many entries are gone.
  const std::string list_state = state_ + ".list";
  SerialNumbers from_list(listed, list_state);
  EXPECT_EQ(from_list.take(), 7u);
  EXPECT_EQ(from_list.take(), 9u);
  try {
    from_list.take();
    ADD_FAILURE() << "a used-up list gave a number";
  } catch (const StampError& error) {
    EXPECT_NE(std::string(error.what()).find("every serial number in " + list.string() + " is used (2)"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(contents(list_state), "used 2\n");
}

TEST_F(SerialNumberState, ADamagedOrForeignStateIsRefusedNotRestarted) {
  // An empty file is not treated like a missing one, which would be created with the plan's start;
  // starting over could repeat numbers. Digits followed by other text are refused as well, rather
  // than read as 12.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "is damaged (it should hold 'next N')"},
      {"next\n", "is damaged"},
      {"next 12abc\n", "is damaged"},
      {"used 3\n", "was kept for a list of serial numbers"},
  };
  for (const auto& [text, says] : cases) {
    write(state_, text);
    try {
      // The refusal comes from the constructor, so a station learns of it before it takes a
      // number.
      SerialNumbers numbers(counter(0, 4, 1), state_);
      ADD_FAILURE() << "'" << text << "' was taken";
    } catch (const StampError& error) {
      EXPECT_NE(std::string(error.what()).find(says), std::string::npos) << error.what();
    }
    EXPECT_EQ(contents(state_), text) << "a refused state file is left as it was";
  }
}

TEST_F(SerialNumberState, SlotsTakingNumbersAtOnceNeverShareOne) {
  constexpr int slots = 8;
  constexpr int each = 25;
  // One object per slot, as separate stations would hold: only the lock keeps them apart.
  std::vector<std::vector<std::uint64_t>> taken(slots);
  {
    // The jthreads join when this block closes, so every number is in place before the sets below
    // are built. Without the block, taken would be read while threads still write to it.
    std::vector<std::jthread> threads;
    for (int slot = 0; slot < slots; ++slot) {
      threads.emplace_back([&, slot] {
        SerialNumbers numbers(counter(0, 4, 100), state_);
        for (int i = 0; i < each; ++i) taken[slot].push_back(numbers.take());
      });
    }
  }
  std::set<std::uint64_t> all;
  for (const auto& values : taken) all.insert(values.begin(), values.end());
  // A set drops duplicates, so a full count of 200 shows that no number was given twice. With 100
  // as the lowest and 299 as the highest there is no gap either, and the file ends at 300.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(slots * each));
  EXPECT_EQ(*all.begin(), 100u);
  EXPECT_EQ(*all.rbegin(), 100u + slots * each - 1);
  EXPECT_EQ(contents(state_), "next " + std::to_string(100 + slots * each) + "\n");
}

TEST_F(SerialNumberState, ALockHeldOnAndOnFailsTheBoardInsteadOfHangingIt) {
  // The short wait of 100 ms keeps the test quick. This object has to come before the holder,
  // which opens the lock file without O_CREAT and so needs it to exist already.
  SerialNumbers numbers(counter(0, 4, 1), state_, std::chrono::milliseconds(100));
  // Another station, stopped halfway through taking a number.
  const UniqueFd holder(::open((state_ + ".lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  // A flock lock belongs to the open file description, so this separate open shuts out numbers
  // within one process just as another program would.
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  try {
    numbers.take();
    ADD_FAILURE() << "a number was taken past the lock";
  } catch (const StampError& error) {
    EXPECT_NE(std::string(error.what()).find("another program has held the lock on " + state_ + ".lock"),
              std::string::npos)
        << error.what();
  }
  // The failed take spent nothing: the file still offers the first number.
  EXPECT_EQ(contents(state_), "next 1\n");
}

TEST(StationLog, TimesAreUtcIso8601WithMilliseconds) {
  using namespace std::chrono;
  // A default time point is the epoch. Its zero milliseconds are still written with three digits,
  // so every stamp has the same width.
  EXPECT_EQ(utc_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // 2024-02-29 23:59:59.987, a leap day.
  const auto leap = sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} + milliseconds{987};
  EXPECT_EQ(utc_timestamp(leap), "2024-02-29T23:59:59.987Z");
}

TEST(StationCommandLine, DefaultsAndRefusals) {
  const CommandLine plain = read_command_line({"station", "image.bin"});
  EXPECT_EQ(plain.options.command, Command::station);
  EXPECT_TRUE(plain.options.wait) << "a station always waits for the bootloader";
  EXPECT_FALSE(plain.station.stamp.has_value());

  // No --stamp-state is given, so the path is made from the log's name with ".stamp" added. The
  // watched folder loses its trailing slash.
  const CommandLine stamped_run = read_command_line(
      {"station", "--log", "/srv/line3.log", "--stamp", "0x7ff0:4=counter:1", "--watch", "slots/", "image.bin"});
  EXPECT_EQ(stamped_run.station.stamp_state, "/srv/line3.log.stamp") << "kept beside the log";
  EXPECT_EQ(stamped_run.station.watch_folder, "slots");

  // Most rows break one rule each: no image or two, options a station does not take, --stamp
  // without a log to keep its state beside, a malformed spec, stamp options without --stamp, empty
  // names, and a station option given to flash.
  const std::vector<std::vector<std::string>> refused = {
      {"station"},
      {"station", "a.bin", "b.bin"},
      {"station", "--port", "ttyS0", "a.bin"},
      {"station", "--wait", "a.bin"},
      {"station", "--quiet", "a.bin"},
      {"station", "--stamp", "0:4=counter:1", "a.bin"},
      {"station", "--log", "l", "--stamp", "0:4=counter", "a.bin"},
      {"station", "--stamp-state", "s", "a.bin"},
      {"station", "--stamp-overwrite", "a.bin"},
      {"station", "--log", "", "a.bin"},
      {"station", "--watch", "", "a.bin"},
      {"flash", "--port", "ttyS0", "--log", "l", "a.bin"},
  };
  for (const auto& arguments : refused) {
    std::string shown;
    for (const std::string& word : arguments) shown += word + " ";
    try {
      (void)read_command_line(arguments);
      ADD_FAILURE() << shown << "was taken";
    } catch (const UsageError& error) {
      // Each refusal must also point the user to the help.
      EXPECT_NE(std::string(error.what()).find("--help"), std::string::npos) << error.what();
    }
  }
}

TEST(StationCommandLine, TraceIsRefusedWithWhereToRecordOneBoard) {
  // A trace is one port's run; a station runs every board that comes.
  try {
    (void)read_command_line({"station", "--trace", "run.trace", "image.bin"});
    ADD_FAILURE() << "a station took --trace";
  } catch (const UsageError& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with("station: --trace records the run of one port")) << text;
    EXPECT_NE(text.find("tarnwick-cli flash --port PORT --trace FILE IMAGE"), std::string::npos) << text;
  }
  // The other side of the rule: the same option is accepted by flash, the command that the refusal
  // sends the user to.
  EXPECT_EQ(read_command_line({"flash", "--port", "ttyS0", "--trace", "run.trace", "image.bin"}).options.trace,
            "run.trace")
      << "flash on one port still records";
}

}  // namespace
}  // namespace tarnwick::cli
