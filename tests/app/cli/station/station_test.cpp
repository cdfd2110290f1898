// tarnwick-cli station as a production line runs it: the real program
// watching a folder of links, simulated boards on real pseudo-terminals
// plugged in (a link appears) and pulled (it goes), Ctrl-C to end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_device.h"
#include "tests/support/fake_latency_timer.h"
#include "tests/support/subprocess.h"
#include "tests/support/system_ports_lock.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using sim::DeviceOptions;
using sim::PtyDevice;
using sim::PtyOptions;
using namespace std::chrono_literals;

const std::string cli = TARNWICK_CLI_EXECUTABLE;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::uint8_t> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A board on the line: a simulated device whose link in the slot folder is
// its port, and how many images it completed.
struct Plugged {
  std::shared_ptr<std::atomic<int>> images = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<PtyDevice> device;
};

// What the station said once it ended.
struct Ended {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

class Station : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(slots_); }

  // 1,000 bytes (63 blocks), erased from 0x300 to 0x30F so a serial number fits.
  fs::path image(std::size_t size = 1000) const {
    ByteArray bytes = sample_image(size);
    if (size > 0x310) std::fill(bytes.begin() + 0x300, bytes.begin() + 0x310, std::uint8_t{0xFF});
    return scratch_.write("firmware.bin", bytes);
  }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& extra, const fs::path& firmware) {
    std::vector<std::string> arguments{cli, "station", "--watch", slots_.string(), "--timeout", "1", "--settle", "20"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(firmware.string());
    auto station = std::make_unique<ChildProcess>(arguments);
    // Boards plugged in from here on are seen come.
    for (;;) {
      const auto line = station->read_line(20s);
      if (!line) {
        ADD_FAILURE() << "the station did not start watching: " << station->err();
        break;
      }
      if (line->starts_with("station: watching ") || line->starts_with("{\"event\":\"station\"")) break;
    }
    return station;
  }

  Plugged plug(const std::string& slot, DeviceOptions options = {}) {
    Plugged board;
    PtyOptions pty;
    pty.link = slots_ / slot;
    pty.on_image_completed = [images = board.images](const std::vector<std::uint8_t>&) { ++*images; };
    board.device = std::make_unique<PtyDevice>(options, pty);
    return board;
  }

  // The next `count` boards' texts (anything but the station's own lines,
  // and the line saying a board started): each board's first line, with the
  // indented lines under it (its whole reason, what to do next) after "\n".
  std::vector<std::string> board_lines(ChildProcess& station, std::size_t count) {
    std::vector<std::string> lines;
    const auto next = [&](std::chrono::milliseconds wait) -> std::optional<std::string> {
      if (held_) return std::exchange(held_, std::nullopt);
      return station.read_line(wait);
    };
    while (lines.size() < count) {
      const auto line = next(30s);
      if (!line) {
        ADD_FAILURE() << "only " << lines.size() << " of " << count << " board lines came; stderr: " << station.err();
        break;
      }
      if (line->starts_with("station: ") || std::regex_match(*line, started_line) ||
          line->starts_with(R"({"event":"board_start")") || line->starts_with(R"({"event":"progress")")) {
        passed_over_.push_back(*line);
        continue;
      }
      std::string text = *line;
      // A board's lines are written in one piece: those under it are there already.
      while (const auto more = next(100ms)) {
        if (!more->starts_with(" ")) {
          held_ = more;
          break;
        }
        text += "\n" + *more;
      }
      lines.push_back(text);
    }
    return lines;
  }

  static Ended interrupt(ChildProcess& station) {
    station.send_signal(SIGINT);
    return finish(station);
  }

  static Ended finish(ChildProcess& station) {
    Ended ended;
    station.read_to_end(std::chrono::steady_clock::now() + 30s);
    ended.status = station.wait_for_exit(10s).value_or(-1);
    ended.out = lines_of(station.out());
    ended.err = station.err();
    return ended;
  }

  // The records of boards that ended, or with `started` those written
  // before each board got its image.
  std::vector<Json> log_records(bool started = false) const {
    std::vector<Json> records;
    for (const std::string& line :
         lines_of(std::string(reinterpret_cast<const char*>(contents(log_).data()), contents(log_).size()))) {
      Json record = Json::parse(line);
      if ((record["result"] == "started") == started) records.push_back(std::move(record));
    }
    return records;
  }

  static void expect_saved(const Plugged& board, const fs::path& firmware) {
    ASSERT_TRUE(board.device->wait_until([&] { return board.device->saved_image().has_value(); }, 10s));
    EXPECT_EQ(*board.device->saved_image(), contents(firmware));
  }

  inline static const std::regex started_line{"[^ ]+ +started( .*)?"};
  std::optional<std::string> held_;
  // What board_lines passed over: the station's own lines, starts, progress.
  std::vector<std::string> passed_over_;
  TempDir scratch_;
  const fs::path slots_ = scratch_.path() / "slots";
  const fs::path log_ = scratch_.path() / "station.log";
};

// "a             OK          0.05 s  ...", and any lines under it.
std::regex board_line(const std::string& slot, const std::string& result) {
  return std::regex(slot + " +" + result + " +[0-9]+\\.[0-9]{2} s([ \n][\\s\\S]*)?");
}

TEST_F(Station, FlashesBoardsPluggedInOneAfterAnotherAndLogsEach) {
  const fs::path firmware = image();
  auto station = start({"--log", log_.string()}, firmware);
  std::vector<Plugged> boards;
  for (const std::string slot : {"a", "b", "c"}) {
    boards.push_back(plug(slot));
    const auto line = board_lines(*station, 1);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_TRUE(std::regex_match(line[0], board_line(slot, "OK"))) << line[0];
    expect_saved(boards.back(), firmware);
  }
  const Ended ended = interrupt(*station);
  EXPECT_EQ(ended.status, 0) << ended.err;
  ASSERT_FALSE(ended.out.empty());
  EXPECT_TRUE(ended.out.back().starts_with("station: 3 boards: 3 flashed, 0 failed, 0 stopped; 3 attempts; "))
      << ended.out.back();
  // The summary says how much of the boards' time the 20 ms settle wait took.
  std::smatch settle;
  ASSERT_TRUE(std::regex_search(ended.out.back(), settle,
                                std::regex("s per board flashed on average, ([0-9]+) % of it the settle wait "
                                           "\\(--settle 20; a bootloader that erases each row as its first "
                                           "bytes arrive needs --settle 0\\)$")))
      << ended.out.back();

  const ProcessResult sum = run_process("sha256sum", {firmware.string()});
  ASSERT_EQ(sum.exit_status, 0);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const auto records = log_records();
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json& record = records[i];
    SCOPED_TRACE(record.dump());
    EXPECT_TRUE(std::regex_match(record["time"].get<std::string>(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z")));
    EXPECT_EQ(record["station"], host);
    EXPECT_EQ(record["tool"], "tarnwick-cli");
    EXPECT_TRUE(std::regex_match(record["version"].get<std::string>(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
    EXPECT_EQ(record["port"], (slots_ / std::string(1, static_cast<char>('a' + i))).string());
    EXPECT_EQ(record["image"]["path"], firmware.string());
    EXPECT_EQ(record["image"]["bytes"], 1000);
    EXPECT_EQ(record["image"]["sha256"], sum.out.substr(0, 64));
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08x", sim::crc32(contents(firmware)));
    EXPECT_EQ(record["image"]["crc32"], crc);
    EXPECT_TRUE(record["stamp"].is_null());
    EXPECT_EQ(record["bootloader"], "plain");
    EXPECT_GT(record["seconds"].get<double>(), 0);
    EXPECT_EQ(record["result"], "ok");
    EXPECT_TRUE(record["error_kind"].is_null());
    EXPECT_TRUE(record["error"].is_null());
    EXPECT_EQ(record["resends"], 0);
  }
  double board_seconds = 0;
  for (const Json& record : records) board_seconds += record["seconds"].get<double>();
  // Each board waited at least its 20 ms, and not much more.
  const int percent = std::stoi(settle[1]);
  EXPECT_GE(percent, static_cast<int>(100 * 0.060 / board_seconds) - 1) << board_seconds;
  EXPECT_LE(percent, static_cast<int>(100 * 0.090 / board_seconds) + 1) << board_seconds;
}

TEST_F(Station, FlashesBoardsSideBySideAndCountsTheBlocksSentAgain) {
  const fs::path firmware = image();
  auto station = start({"--log", log_.string()}, firmware);
  DeviceOptions asks_again;
  asks_again.request_every_nth_block = 5;
  const Plugged a = plug("a");
  const Plugged b = plug("b", asks_again);
  const auto lines = board_lines(*station, 2);
  for (const std::string slot : {"a", "b"}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return std::regex_match(line, board_line(slot, "OK")); }),
              1)
        << slot;
  }
  expect_saved(a, firmware);
  expect_saved(b, firmware);
  EXPECT_EQ(interrupt(*station).status, 0);

  // The device took every frame whole: the size, then each block as often as it was sent.
  const auto frames = b.device->host_frames();
  const auto data_frames = std::count_if(frames.begin(), frames.end(), [](const auto& frame) {
    return frame.size() >= 3 && frame[1] == 0xAA && frame[2] == 0xD4;
  });
  const auto records = log_records();
  ASSERT_EQ(records.size(), 2u);
  for (const Json& record : records) {
    const bool is_b = record["port"] == (slots_ / "b").string();
    EXPECT_EQ(record["resends"], is_b ? data_frames - 1 - 63 : 0) << record.dump();
  }
  EXPECT_GT(data_frames - 1 - 63, 0) << "the device asked for no block again";
}

// The station's question whether a bootloader is there is the run's own
// identify: each board is asked once, on the line and in the -v trace.
TEST_F(Station, EachBoardIsIdentifiedOnce) {
  const fs::path firmware = image();
  auto station = start({"-v"}, firmware);
  const Plugged a = plug("a");
  const Plugged b = plug("b");
  const auto lines = board_lines(*station, 2);
  ASSERT_EQ(lines.size(), 2u);
  expect_saved(a, firmware);
  expect_saved(b, firmware);
  const Ended ended = interrupt(*station);
  EXPECT_EQ(ended.status, 0) << ended.err;
  const auto is_identify = [](const std::vector<std::uint8_t>& frame) {
    return frame.size() == 6 && frame[1] == 0xAA && frame[2] == 0x6E && frame[3] == 0xD2;
  };
  for (const Plugged* board : {&a, &b}) {
    const auto frames = board->device->host_frames();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), is_identify), 1);
  }
  for (const std::string slot : {"a", "b"}) {
    const std::regex traced_identify(slot + ": +[0-9]+\\.[0-9]{3} ms > 06 aa 6e d2 00 [0-9a-f]{2}");
    std::size_t traced = 0;
    for (const std::string& line : lines_of(ended.err)) traced += std::regex_match(line, traced_identify) ? 1 : 0;
    EXPECT_EQ(traced, 1u) << slot << ":\n" << ended.err;
  }
}

TEST_F(Station, APortThatNeverAnswersIsLeftAloneAndNotedOnce) {
  const fs::path firmware = image();
  auto station = start({"--log", log_.string(), "--json"}, firmware);
  DeviceOptions silent;
  silent.silent = true;
  const Plugged quiet = plug("quiet", silent);
  const auto noted = board_lines(*station, 1);
  const Plugged good = plug("good");
  const auto flashed = board_lines(*station, 1);
  expect_saved(good, firmware);
  // Other boards come and go meanwhile: the silent port is not asked again.
  {
    const Plugged passing = plug("passing");
    board_lines(*station, 1);
  }
  std::this_thread::sleep_for(1500ms);
  const Ended ended = interrupt(*station);
  EXPECT_EQ(ended.status, 0) << ended.err;

  ASSERT_EQ(noted.size(), 1u);
  const Json left = Json::parse(noted[0]);
  EXPECT_EQ(left["event"], "left_alone");
  EXPECT_EQ(left["port"], (slots_ / "quiet").string());
  EXPECT_TRUE(left["reason"].get<std::string>().starts_with("no bootloader answered (no reply to identify")) << left;
  const Json board = Json::parse(flashed.at(0));
  EXPECT_EQ(board["event"], "board");
  EXPECT_EQ(board["port"], (slots_ / "good").string());
  EXPECT_EQ(board["result"], "ok");
  for (const std::string& line : ended.out) EXPECT_EQ(line.find("quiet"), std::string::npos) << line;
  ASSERT_FALSE(ended.out.empty());
  const Json summary = Json::parse(ended.out.back());
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["boards"], 2);
  EXPECT_EQ(summary["ok"], 2);
  EXPECT_EQ(summary["failed"], 0);
  EXPECT_GT(summary["settle_share"].get<double>(), 0);
  EXPECT_LT(summary["settle_share"].get<double>(), 1);
  // Only boards are logged.
  EXPECT_EQ(log_records().size(), 2u);
  EXPECT_EQ(*quiet.images, 0);
}

TEST_F(Station, ABoardThatHangsUpFailsAndTheNextIsStillFlashed) {
  const fs::path firmware = image();
  auto station = start({"--log", log_.string()}, firmware);
  DeviceOptions hangs_up;
  hangs_up.hang_up_at_nth_data_frame = 5;
  const Plugged lost = plug("lost", hangs_up);
  const auto failed = board_lines(*station, 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(std::regex_match(failed[0], board_line("lost", "FAILED"))) << failed[0];
  EXPECT_NE(failed[0].find("lost the serial line after block 5 of 63 (offset 64)"), std::string::npos) << failed[0];
  const Plugged next = plug("next");
  const auto flashed = board_lines(*station, 1);
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_TRUE(std::regex_match(flashed[0], board_line("next", "OK"))) << flashed[0];
  expect_saved(next, firmware);
  const Ended ended = interrupt(*station);
  EXPECT_EQ(ended.status, 0);
  EXPECT_TRUE(
      ended.out.back().starts_with("station: 2 boards: 1 flashed, 1 failed (line_lost 1), 0 stopped; 2 attempts; "))
      << ended.out.back();
  const auto records = log_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["result"], "failed");
  EXPECT_EQ(records[0]["error_kind"], "line_lost");
  EXPECT_TRUE(records[0]["error"].get<std::string>().starts_with("lost the serial line after block 5")) << records[0];
  EXPECT_EQ(records[1]["result"], "ok");
}

// With --retries a board whose run met a silence gets the whole image again;
// the log has each attempt that failed and how many it took.
TEST_F(Station, RetriesAreInTheLog) {
  const fs::path firmware = image();
  auto station = start({"--log", log_.string(), "--retries", "2"}, firmware);
  DeviceOptions loses_one;
  loses_one.drop_nth_data_frame = 9;
  const Plugged board = plug("a", loses_one);
  const auto line = board_lines(*station, 1);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_TRUE(std::regex_match(line[0], board_line("a", "OK"))) << line[0];
  EXPECT_TRUE(line[0].ends_with(" (2 attempts)")) << line[0];
  expect_saved(board, firmware);
  EXPECT_EQ(interrupt(*station).status, 0);
  const auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "ok");
  EXPECT_EQ(records[0]["attempts"], 2);
  ASSERT_EQ(records[0]["failed_attempts"].size(), 1u);
  EXPECT_EQ(records[0]["failed_attempts"][0], "no reply after block 9 of 63 (offset 128)") << records[0];
}

// A board that is plugged in when the station starts may have been flashed
// (or been under way) by the station before: it is left alone, said so,
// until it is plugged in again, unless --flash-present says otherwise.
TEST_F(Station, ABoardPresentAtTheStartIsFlashedOnlyWhenAskedOrPluggedInAgain) {
  const fs::path firmware = image();
  for (const bool flash_present : {false, true}) {
    SCOPED_TRACE(flash_present ? "--flash-present" : "by default");
    const Plugged present = plug("present");
    std::vector<std::string> extra;
    if (flash_present) extra.push_back("--flash-present");
    auto station = start(extra, firmware);
    const auto first = board_lines(*station, 1);
    ASSERT_EQ(first.size(), 1u);
    if (flash_present) {
      EXPECT_TRUE(std::regex_match(first[0], board_line("present", "OK"))) << first[0];
      expect_saved(present, firmware);
    } else {
      EXPECT_EQ(first[0],
                "present       --                  left alone until it is plugged in again\n"
                "              it was there when the station started (start the station with --flash-present to "
                "flash such boards too)");
      EXPECT_EQ(*present.images, 0);
      // Plugged in again: now it is a new board.
      fs::remove(slots_ / "present");
      fs::create_symlink(present.device->path(), slots_ / "present");
      const auto again = board_lines(*station, 1);
      ASSERT_EQ(again.size(), 1u);
      EXPECT_TRUE(std::regex_match(again[0], board_line("present", "OK"))) << again[0];
      expect_saved(present, firmware);
    }
    EXPECT_EQ(interrupt(*station).status, 0);
    fs::remove(slots_ / "present");
  }
}

// A station killed while a board is under way: the log already has the
// board's `started` record with its serial number, and the next start says
// which board was left under way with which number, closes it in the log and
// does not flash the board still plugged in.
TEST_F(Station, AKilledStationLeavesATraceOfTheBoardUnderWay) {
  DeviceOptions slow;
  slow.line_baud = 19200;
  const fs::path firmware = image(4000);
  const std::vector<std::string> extra = {"--log", log_.string(), "--stamp", "0x300:4=counter:1001"};
  auto station = start(extra, firmware);
  const Plugged board = plug("slot3", slow);
  ASSERT_TRUE(board.device->wait_until([&] { return board.device->host_bytes().size() > 300; }, 20s));
  station->send_signal(SIGKILL);
  station->wait_for_exit(10s);
  const auto started = log_records(true);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["port"], (slots_ / "slot3").string());
  EXPECT_EQ(started[0]["stamp"]["value"], 1001);
  EXPECT_TRUE(log_records().empty());

  const std::size_t heard = board.device->host_bytes().size();
  auto restarted = start(extra, firmware);
  const Ended ended = interrupt(*restarted);
  EXPECT_EQ(ended.status, 0) << ended.err;
  const auto said = std::find_if(ended.out.begin(), ended.out.end(), [](const std::string& line) {
    return line.starts_with("station: under way when the station last stopped, never finished: ");
  });
  ASSERT_NE(said, ended.out.end()) << station->out();
  EXPECT_NE(said->find("slot3 (serial number 1001, started "), std::string::npos) << *said;
  EXPECT_EQ(board.device->host_bytes().size(), heard) << "the board left plugged in was not asked again";
  const auto closed = log_records();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["result"], "abandoned");
  EXPECT_EQ(closed[0]["stamp"]["value"], 1001);

  // Closed: a third start has nothing to say of it.
  auto third = start(extra, firmware);
  const Ended quiet = interrupt(*third);
  for (const std::string& line : quiet.out) EXPECT_FALSE(line.starts_with("station: under way")) << line;
}

// The operator does what the FAILED line says: plugs the board in again.
// It is one board, flashed at its second attempt.
TEST_F(Station, ABoardPluggedInAgainAfterAFailureIsOneBoardWithTwoAttempts) {
  const fs::path firmware = image();
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "lines");
    auto station = start(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{}, firmware);
    DeviceOptions hangs_up;
    hangs_up.hang_up_at_nth_data_frame = 5;
    std::optional<Plugged> board = plug("slot3", hangs_up);
    const auto failed = board_lines(*station, 1);
    ASSERT_EQ(failed.size(), 1u);
    if (!json) {
      EXPECT_TRUE(std::regex_match(failed[0], board_line("slot3", "FAILED"))) << failed[0];
      EXPECT_NE(failed[0].find("\n              what now: plug it in again to retry"), std::string::npos) << failed[0];
    }
    board.reset();
    fs::remove(slots_ / "slot3");
    board = plug("slot3");
    board_lines(*station, 1);
    expect_saved(*board, firmware);
    const Ended ended = interrupt(*station);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(std::string(station->out()).find('\x1b'), std::string::npos) << "no escape codes into a pipe";
    if (!json) {
      EXPECT_TRUE(ended.out.back().starts_with("station: 1 board: 1 flashed, 0 failed, 0 stopped; 2 attempts; "))
          << ended.out.back();
      EXPECT_EQ(std::count(passed_over_.begin(), passed_over_.end(), "slot3         started"), 2)
          << "a line as each starts";
      passed_over_.clear();
      continue;
    }
    const Json summary = Json::parse(ended.out.back());
    EXPECT_EQ(summary["boards"], 1);
    EXPECT_EQ(summary["ok"], 1);
    EXPECT_EQ(summary["failed"], 0);
    EXPECT_EQ(summary["attempts"], 2);
    // Each attempt starts with board_start and goes on in progress events, the last at the whole image.
    std::vector<Json> events;
    for (const std::string& line : passed_over_) {
      if (line.starts_with("{")) events.push_back(Json::parse(line));
    }
    for (const std::string& line : ended.out) events.push_back(Json::parse(line));
    const auto count = [&](const std::string& kind) {
      return std::count_if(events.begin(), events.end(), [&](const Json& event) { return event["event"] == kind; });
    };
    EXPECT_EQ(count("board_start"), 2);
    const auto start =
        std::find_if(events.begin(), events.end(), [](const Json& e) { return e["event"] == "board_start"; });
    ASSERT_NE(start, events.end());
    EXPECT_EQ((*start)["port"], (slots_ / "slot3").string());
    EXPECT_EQ((*start)["bootloader"], "plain");
    EXPECT_GE(count("progress"), 2);
    const auto last_progress =
        std::find_if(events.rbegin(), events.rend(), [](const Json& e) { return e["event"] == "progress"; });
    ASSERT_NE(last_progress, events.rend());
    EXPECT_EQ((*last_progress)["bytes"], 1000);
    EXPECT_EQ((*last_progress)["total"], 1000);
  }
}

TEST_F(Station, ABoardIsFlashedOnceUntilItIsPluggedInAgain) {
  const fs::path firmware = image();
  auto station = start({}, firmware);
  const Plugged stays = plug("stays");
  board_lines(*station, 1);
  // Other ports come and go while it stays plugged in.
  const Plugged other = plug("other");
  board_lines(*station, 1);
  {
    const Plugged passing = plug("passing");
    board_lines(*station, 1);
  }
  expect_saved(stays, firmware);
  EXPECT_EQ(*stays.images, 1);

  // Pulled and plugged in again: a new board in the same slot.
  fs::remove(slots_ / "stays");
  fs::create_symlink(stays.device->path(), slots_ / "stays");
  const auto again = board_lines(*station, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(std::regex_match(again[0], board_line("stays", "OK"))) << again[0];
  ASSERT_TRUE(stays.device->wait_until([&] { return *stays.images == 2; }, 10s));
  const Ended ended = interrupt(*station);
  EXPECT_EQ(ended.status, 0);
  EXPECT_TRUE(ended.out.back().starts_with("station: 4 boards: 4 flashed, 0 failed, 0 stopped; 4 attempts"))
      << ended.out.back();
  EXPECT_EQ(*other.images, 1);
}

TEST_F(Station, EightBoardsAtOnceEachGetTheirOwnSerialNumber) {
  const fs::path firmware = image();
  const fs::path state = scratch_.path() / "serial.state";
  auto station =
      start({"--log", log_.string(), "--stamp", "0x302:4=counter:5000", "--stamp-state", state.string()}, firmware);
  std::map<std::string, Plugged> boards;
  for (int i = 0; i < 8; ++i) boards.emplace("slot" + std::to_string(i), plug("slot" + std::to_string(i)));
  const auto lines = board_lines(*station, 8);
  const Ended ended = interrupt(*station);
  EXPECT_EQ(ended.status, 0) << ended.err;

  const std::vector<std::uint8_t> file = contents(firmware);
  std::set<std::uint64_t> values;
  std::map<std::string, std::uint64_t> value_of_port;
  for (const auto& [slot, board] : boards) {
    ASSERT_TRUE(board.device->wait_until([&] { return board.device->saved_image().has_value(); }, 10s)) << slot;
    const std::vector<std::uint8_t> got = *board.device->saved_image();
    ASSERT_EQ(got.size(), file.size());
    std::uint64_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | got[0x302 + i];
    values.insert(value);
    value_of_port[(slots_ / slot).string()] = value;
    // Everything else is the file's image, byte for byte.
    std::vector<std::uint8_t> rest = got;
    std::copy(file.begin() + 0x302, file.begin() + 0x306, rest.begin() + 0x302);
    EXPECT_EQ(rest, file) << slot;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return std::regex_match(line, board_line(slot, "OK")) &&
                                     line.ends_with("serial number " + std::to_string(value));
                            }),
              1)
        << slot;
  }
  EXPECT_EQ(values, (std::set<std::uint64_t>{5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(contents(state).data()), contents(state).size()), "next 5008\n");
  const auto records = log_records();
  ASSERT_EQ(records.size(), 8u);
  for (const Json& record : records) {
    EXPECT_EQ(record["stamp"]["value"], value_of_port.at(record["port"])) << record.dump();
    EXPECT_EQ(record["stamp"]["address"], "0x302");
    EXPECT_EQ(record["stamp"]["bytes"], 4);
  }
}

TEST_F(Station, StampRefusedAtTheStartWhereItWouldNotFit) {
  const fs::path firmware = image();
  const fs::path state = scratch_.path() / "serial.state";
  struct Case {
    std::string stamp;
    std::vector<std::string> more;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"0x3e6:4=counter:1",
       {},
       "tarnwick-cli: the stamp at address 0x3e6, 4 bytes lies outside the image, which spans 0x0 to 0x3e7"},
      {"0x2fe:4=counter:1",
       {},
       "tarnwick-cli: the stamp at address 0x2fe, 4 bytes would overwrite image bytes that are not 0xFF (at 0x2fe); "
       "leave room for it in the firmware, or give --stamp-overwrite"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"station", "--watch",       slots_.string(), "--stamp",
                                       c.stamp,   "--stamp-state", state.string()};
    arguments.push_back(firmware.string());
    const ProcessResult result = run_process(cli, arguments, 20s);
    EXPECT_EQ(result.exit_status, 2) << c.stamp;
    EXPECT_EQ(lines_of(result.err), std::vector<std::string>{c.message});
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fs::exists(state)) << "nothing was taken";
}

TEST_F(Station, WithJsonARefusalAtTheStartEndsInAResult) {
  // A script reading --json learns why the station never started from a
  // result object, as from every other command's failures.
  const fs::path firmware = image();
  const fs::path trace = scratch_.path() / "run.trace";
  struct Case {
    std::string why;
    std::vector<std::string> arguments;
    std::string error_starts;
  };
  const std::vector<Case> cases = {
      {"missing image", {(scratch_.path() / "missing.bin").string()}, "Cannot open file"},
      {"stamp outside the image",
       {"--stamp", "0x3e6:4=counter:1", "--stamp-state", (scratch_.path() / "s").string(), firmware.string()},
       "the stamp at address 0x3e6"},
      {"log in a missing folder",
       {"--log", (scratch_.path() / "none" / "l.log").string(), firmware.string()},
       "cannot open the station log"},
      {"trace", {"--trace", trace.string(), firmware.string()}, "station: --trace records the run of one port"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"station", "--json", "--watch", slots_.string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = run_process(cli, arguments, 20s);
    EXPECT_EQ(result.exit_status, 2) << c.why;
    const std::vector<std::string> out = lines_of(result.out);
    ASSERT_EQ(out.size(), 1u) << c.why << ": " << result.out;
    const Json object = Json::parse(out[0]);
    EXPECT_EQ(object["event"], "result") << c.why;
    EXPECT_EQ(object["ok"], false) << c.why;
    const std::string error = object["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.error_starts)) << c.why << ": " << error;
    EXPECT_EQ(lines_of(result.err), std::vector<std::string>{"tarnwick-cli: " + error}) << c.why;
  }
  EXPECT_FALSE(fs::exists(trace)) << "a refused trace is not begun";
}

TEST_F(Station, ALogThatCannotBeWrittenStopsTheStation) {
  const fs::path firmware = image();
  // A folder this user may not write in. Root writes anywhere, so the
  // station then runs as nobody, who may still read the image.
  const fs::path locked = scratch_.path() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(scratch_.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  std::vector<std::string> arguments{
      cli, "station", "--watch", slots_.string(), "--log", (locked / "station.log").string(), firmware.string()};
  if (::geteuid() == 0)
    arguments.insert(arguments.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  const ProcessResult refused = run_process(arguments[0], {arguments.begin() + 1, arguments.end()}, 20s);
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(lines_of(refused.err), std::vector<std::string>{"tarnwick-cli: cannot open the station log " +
                                                            (locked / "station.log").string() + ": Permission denied"});
  EXPECT_EQ(refused.out, "");

  // A log that fails once the station runs (a full disk): the board's line
  // still says what happened to it, and no other board is started.
  auto station = start({"--log", "/dev/full"}, firmware);
  const Plugged board = plug("a");
  const Ended ended = finish(*station);
  EXPECT_EQ(ended.status, 2);
  EXPECT_EQ(lines_of(ended.err), std::vector<std::string>{"tarnwick-cli: cannot write the station log /dev/full: No "
                                                          "space left on device; the station starts no more boards"});
  // The board's `started` record could not be written: it gets no image.
  ASSERT_GE(ended.out.size(), 2u);
  // Its end spans lines (the reason, what now); the first says FAILED.
  EXPECT_TRUE(std::any_of(ended.out.begin(), ended.out.end(), [](const std::string& line) {
    return std::regex_match(line, board_line("a", "FAILED"));
  })) << station->out();
  EXPECT_TRUE(ended.out.back().starts_with("station: 1 board: 0 flashed, 1 failed (no_log 1)")) << ended.out.back();
  EXPECT_EQ(*board.images, 0);
}

TEST_F(Station, AWatchedFolderMayComeAndGoAsUdevMakesIt) {
  // udev makes a folder of links with its first link and removes it with its last.
  const fs::path line = slots_ / "line3";
  ChildProcess station(
      {cli, "station", "--watch", line.string(), "--timeout", "1", "--settle", "20", image().string()});
  std::optional<std::string> watching;
  while ((watching = station.read_line(20s)) && !watching->starts_with("station: watching ")) {
  }
  ASSERT_TRUE(watching.has_value()) << station.err();
  EXPECT_EQ(*watching, "station: watching the links in " + line.string() + " (inotify, not there yet); Ctrl-C ends");
  for (int round = 0; round < 2; ++round) {
    fs::create_directory(line);
    Plugged board;
    PtyOptions pty;
    pty.link = line / "slot1";
    board.device = std::make_unique<PtyDevice>(DeviceOptions{}, pty);
    const auto flashed = board_lines(station, 1);
    ASSERT_EQ(flashed.size(), 1u);
    EXPECT_TRUE(std::regex_match(flashed[0], board_line("slot1", "OK"))) << flashed[0];
    board.device.reset();
    fs::remove(line);
  }
  const Ended ended = interrupt(station);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out.back().rfind("station: 2 boards: 2 flashed", 0), 0u) << ended.out.back();
}

TEST_F(Station, APortStillGettingItsPermissionsIsGivenAMoment) {
  // udev gives a new node its group a moment after it appears. Only a user
  // other than the terminal's owner can see that, so the station runs as nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the station as another user than the terminal's owner";
  fs::permissions(scratch_.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const fs::path firmware = image();
  ChildProcess station({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", cli, "station", "--watch",
                        slots_.string(), "--timeout", "1", "--settle", "20", firmware.string()});
  std::optional<std::string> watching;
  while ((watching = station.read_line(20s)) && !watching->starts_with("station: watching ")) {
  }
  ASSERT_TRUE(watching.has_value()) << station.err();
  const Plugged board = plug("late");
  ASSERT_NE(::access(board.device->path().c_str(), F_OK), -1);
  std::this_thread::sleep_for(300ms);
  fs::permissions(board.device->path(), fs::perms::others_read | fs::perms::others_write, fs::perm_options::add);
  const auto flashed = board_lines(station, 1);
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_TRUE(std::regex_match(flashed[0], board_line("late", "OK"))) << flashed[0];
  expect_saved(board, firmware);
  EXPECT_EQ(interrupt(station).status, 0);
}

// An adapter whose latency timer the station may not lower slows every board
// behind it: the operator is told once for that port, not once a board.
TEST_F(Station, ASlowAdapterIsToldOncePerPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the station as a user who may not lower the timer";
  fs::permissions(scratch_.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(slots_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const fs::path firmware = image();
  Plugged board = plug("slow");
  ASSERT_EQ(::chmod(board.device->path().c_str(), 0666), 0);
  const FakeLatencyTimer timer(board.device->path(), "16\n");
  ChildProcess station({"env", timer.environment(), "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", cli,
                        "station", "--watch", slots_.string(), "--timeout", "1", "--settle", "20", "--flash-present",
                        firmware.string()});
  const auto first = board_lines(station, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::regex_match(first[0], board_line("slow", "OK"))) << first[0];
  // The same board plugged in again on the same port.
  board.device.reset();
  std::this_thread::sleep_for(200ms);
  board = plug("slow");
  ASSERT_EQ(::chmod(board.device->path().c_str(), 0666), 0);
  timer.add(board.device->path(), "16\n");
  const auto second = board_lines(station, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::regex_match(second[0], board_line("slow", "OK"))) << second[0];
  const Ended ended = interrupt(station);
  EXPECT_EQ(ended.status, 0);
  const std::string advice = "holds every reply up to 16 ms (its latency timer)";
  const auto said = [&](const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = text.find(advice); at != std::string::npos; at = text.find(advice, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(said(ended.err), 1u) << ended.err;
  EXPECT_EQ(timer.text(), "16\n") << "the station may not change it";
}

TEST_F(Station, WithoutAFolderItWatchesTheSystemsOwnPorts) {
  // The machine's real ports are asked too; none of them holds a bootloader here.
  const SystemPortsLock ports_of_this_machine;
  ChildProcess station({cli, "station", "--timeout", "0.5", image().string()});
  std::optional<std::string> line;
  while ((line = station.read_line(20s)) && !line->starts_with("station: watching ")) {
  }
  ASSERT_TRUE(line.has_value()) << station.err();
  EXPECT_EQ(*line, "station: watching the serial ports in /dev and /dev/serial/by-id (inotify); Ctrl-C ends");
  // Ctrl-C once the station has said what it does with the ports present at
  // its start: under ThreadSanitizer on a busy machine a signal that came
  // while it described them was at times never handled.
  while (station.read_line(1s)) {
  }
  const Ended ended = interrupt(station);
  EXPECT_EQ(ended.status, 0) << ended.err;
  ASSERT_FALSE(ended.out.empty());
  EXPECT_EQ(ended.out.back(), "station: 0 boards: 0 flashed, 0 failed, 0 stopped; 0 attempts");
}

TEST_F(Station, CtrlCStopsTheBoardUnderWayLogsItAndSumsUp) {
  // At 19,200 baud a 4,000-byte image takes seconds: time to stop it halfway.
  DeviceOptions slow;
  slow.line_baud = 19200;
  const fs::path firmware = image(4000);
  auto station = start({"--log", log_.string()}, firmware);
  const Plugged board = plug("slow", slow);
  ASSERT_TRUE(board.device->wait_until([&] { return board.device->host_bytes().size() > 300; }, 20s));
  const Ended ended = interrupt(*station);
  EXPECT_EQ(ended.status, 0) << ended.err;
  ASSERT_GE(ended.out.size(), 2u) << ended.err;
  // The board's line, then the whole reason under it, then the summary.
  const auto stopped_line = std::find_if(ended.out.begin(), ended.out.end(), [](const std::string& each) {
    return each.starts_with("slow ") && each.find("STOPPED") != std::string::npos;
  });
  ASSERT_NE(stopped_line, ended.out.end()) << ended.err;
  const std::string line = *stopped_line + (stopped_line + 1 != ended.out.end() ? "\n" + *(stopped_line + 1) : "");
  EXPECT_TRUE(std::regex_match(line, board_line("slow", "STOPPED"))) << line;
  EXPECT_NE(line.find("interrupted at block "), std::string::npos) << line;
  EXPECT_EQ(ended.out.back(), "station: 1 board: 0 flashed, 0 failed, 1 stopped; 1 attempt");
  const auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "stopped");
  EXPECT_EQ(records[0]["error_kind"], "interrupted");
  EXPECT_FALSE(board.device->saved_image().has_value());
}

}  // namespace
}  // namespace tarnwick::testing
