// Stations on a line as a factory runs them: tarnwick-cli station processes,
// each watching its own folder of slots, simulated boards on real
// pseudo-terminals, one database (a SQLite file, or a PostgreSQL server
// started here) handing out the serial numbers and keeping the records.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "line/line.h"
#include "line/report.h"
#include "sim/sim_device.h"
#include "tests/support/postgres_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build supplies this path through a macro. LineModules also takes its parent folder as the
// place where the two modules were built.
const std::string cli = TARNWICK_CLI_EXECUTABLE;
// Has to agree with the 0x300 written out in the --stamp arguments below: the tests read the
// number back from here, so changing only one of the two makes them look at bytes the station did
// not stamp.
constexpr std::uint32_t stamp_address = 0x300;

// A function-local static, so the server is constructed at the first call and then shared by the
// tests of this file. They stay apart because each asks for a new database. A run of the SQLite
// cases of StationsOnALine alone does not construct it.
PostgresServer& postgres() {
  static PostgresServer server;
  return server;
}

// The serial number a board's image holds at the stamp's address.
std::uint32_t stamped_number(const std::vector<std::uint8_t>& image) {
  // The stamp is little-endian, so the loop goes from the highest address down. For 1000 (0x3E8)
  // the bytes are E8 03 00 00, and value goes 0, 0, 3, 0x3E8. An image too short to hold the stamp
  // makes at() throw.
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | image.at(stamp_address + static_cast<std::size_t>(i));
  return value;
}

// "s1   OK   0.05 s  serial number 1000", FAILED, STOPPED, or "--" for a
// board left alone: the line that ends a board, not the one that starts it.
bool ends_a_board(const std::string& line) {
  // The slot's name must stand at the very start and be followed by one of the four words and a
  // space, so an indented line does not match, nor does one whose second word is something else.
  // Being static, the expression is compiled once.
  static const std::regex ended(R"(^\S+\s+(OK|FAILED|STOPPED|--)\s.*)");
  return std::regex_match(line, ended);
}

// Every image the boards completed, whichever board.
struct Images {
  // Guards `all`: the boards' callbacks take it to add an image, and the test takes it to read
  // them.
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> all;
};

// The parameter is the engine's name. Boards and stations are locals of the test bodies, so they
// are gone before the fixture's members are destroyed; the callbacks that plug() hands out depend
// on that, since they hold `this`.
class StationsOnALine : public ::testing::TestWithParam<std::string> {
 protected:
  // Makes the line and its pool through the command itself, the schema first and then the pool.
  // Counting starts at 1000, so the tests can say which number a board should get.
  void SetUp() override {
    url_ = GetParam() == "sqlite" ? "sqlite:" + (scratch_.path() / "line.db").string() : postgres().new_database();
    ASSERT_EQ(run_process(cli, {"line", "init", url_}).exit_status, 0);
    const ProcessResult pool = run_process(cli, {"line", "pool", url_, "p", "--counter", "1000"});
    ASSERT_EQ(pool.exit_status, 0) << pool.err;
    ByteArray bytes = sample_image(1000);
    // Sets 0x300 to 0x30F to 0xFF, the value of erased flash; the stamp takes the first four of
    // these bytes. std::fill checks no bounds, so the sample image must be at least 784 bytes
    // long.
    std::fill(bytes.begin() + stamp_address, bytes.begin() + stamp_address + 16, std::uint8_t{0xFF});
    firmware_ = scratch_.write("firmware.bin", bytes);
  }

  // One folder per station, so that no station sees another's boards. start() creates it, which is
  // why a station is started before its boards are plugged in.
  fs::path slots(const std::string& station) const { return scratch_.path() / ("slots-" + station); }

  // Returns once the station says it is watching, so a board plugged in afterwards arrives at a
  // running station. The lines read until then go to said_, where a test can look for what the
  // station did at its start.
  std::unique_ptr<ChildProcess> start(const std::string& station, const std::vector<std::string>& extra = {}) {
    fs::create_directories(slots(station));
    std::vector<std::string> arguments{cli,
                                       "station",
                                       "--watch",
                                       slots(station).string(),
                                       "--timeout",
                                       "1",
                                       "--settle",
                                       "20",
                                       "--line",
                                       url_,
                                       "--station-name",
                                       station,
                                       "--spool",
                                       (scratch_.path() / (station + ".spool")).string(),
                                       "--stamp",
                                       "0x300:4=line:p",
                                       "--lease",
                                       "3"};
    // Further options go in before the firmware's path, which stays the last argument.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(firmware_.string());
    auto process = std::make_unique<ChildProcess>(arguments);
    for (;;) {
      const auto line = process->read_line(20s);
      // If the lines end or stay away, the test is marked failed with the station's stderr, but
      // the process is still returned: callers dereference the pointer without a check.
      if (!line) {
        ADD_FAILURE() << station << " did not start watching: " << process->err();
        break;
      }
      // Appends, so a station started twice in one test has the lines of both starts under its
      // name.
      said_[station] += *line + '\n';
      if (line->starts_with("station: watching ")) break;
    }
    return process;
  }

  // Puts a simulated board into a slot by linking its pseudo-terminal into the station's folder.
  // The board is there as long as the returned object lives; resetting the pointer unplugs it.
  std::unique_ptr<sim::PtyDevice> plug(const std::string& station, const std::string& slot,
                                       sim::DeviceOptions options = {}) {
    sim::PtyOptions pty;
    pty.link = slots(station) / slot;
    // Called for a completed image only, so a board that refused or was cut off adds nothing to
    // images_. The accounting below relies on this.
    pty.on_image_completed = [this](const std::vector<std::uint8_t>& image) {
      const std::lock_guard lock(images_.mutex);
      images_.all.push_back(image);
    };
    return std::make_unique<sim::PtyDevice>(options, pty);
  }

  // The next `count` lines about boards.
  static std::vector<std::string> board_lines(ChildProcess& station, std::size_t count) {
    // Lines that do not end a board are read and dropped. The 30 s count for one line, not for the
    // whole call, and on a failure the lines found so far are returned, so callers must not assume
    // there are `count` of them.
    std::vector<std::string> lines;
    while (lines.size() < count) {
      const auto line = station.read_line(30s);
      if (!line) {
        ADD_FAILURE() << "only " << lines.size() << " of " << count << " board lines; stderr: " << station.err();
        break;
      }
      if (ends_a_board(*line)) lines.push_back(*line);
    }
    return lines;
  }

  // Asks the station to end in its orderly way, in which it voids what is left of its lease. Its
  // output is read to the end before the wait, because a child with more to write could block if
  // nobody read it. The result is -1 if it has not exited within 10 s.
  static int interrupt(ChildProcess& station) {
    station.send_signal(SIGINT);
    station.read_to_end(std::chrono::steady_clock::now() + 30s);
    return station.wait_for_exit(10s).value_or(-1);
  }

  // A connection of the test's own, beside those of the stations. The function shares its name
  // with the namespace, which is no conflict: a name before :: is looked up among namespaces and
  // types only.
  std::unique_ptr<line::Line> line() const { return line::open_line(line::parse_line_url(url_)); }

  // What must hold after any run: every number handed out is used or void
  // once, a used number belongs to exactly one ok record and one image, a
  // failed board's number is void.
  void expect_every_number_accounted_for(std::size_t boards, std::size_t ok) {
    // Call this after the stations have ended: while one runs, its lease is still reserved, and
    // the check for reserved numbers fails.
    auto opened = line();
    // The empty string sets no earliest time, so all records come back.
    const auto records = opened->records("");
    EXPECT_EQ(records.size(), boards);
    std::set<std::string> ids;
    std::map<std::uint64_t, std::string> record_of_number;
    std::size_t ok_records = 0;
    for (const auto& record : records) {
      EXPECT_TRUE(ids.insert(record.record_id).second) << "record " << record.record_id << " twice";
      // An ASSERT, because the number is dereferenced next. It leaves only this function; the test
      // that called it goes on.
      ASSERT_TRUE(record.serial_number.has_value()) << record.json;
      EXPECT_TRUE(record_of_number.emplace(*record.serial_number, record.result).second)
          << "number " << *record.serial_number << " in two records";
      if (record.result == "ok") ++ok_records;
    }
    EXPECT_EQ(ok_records, ok);
    // A multiset, so that a number flashed into two boards counts twice and is caught below; a set
    // would hide it.
    std::multiset<std::uint64_t> in_images;
    {
      const std::lock_guard lock(images_.mutex);
      for (const auto& image : images_.all) in_images.insert(stamped_number(image));
    }
    EXPECT_EQ(in_images.size(), ok);
    // A number whose record is ok must be in exactly one image, and one whose record is not ok in
    // none. Together with the size check above, this also excludes an image with a number that no
    // record has.
    for (const auto& [number, result] : record_of_number) {
      EXPECT_EQ(in_images.count(number), result == "ok" ? 1u : 0u) << "number " << number;
    }
    const auto numbers = opened->numbers("");
    for (const auto& row : numbers) {
      EXPECT_NE(row.state, line::NumberState::reserved) << "a number left reserved by " << row.station;
    }
    // Per slot: a number used for each board flashed, one void for each that failed.
    for (const auto& row : line::line_figures(records, numbers)) {
      if (row.slot.empty()) continue;  // the lease's numbers, void at the station's end
      // For three stations with two good boards and a refusing one, s1 and s2 come to used 1 and
      // ok 1, and s3 to voids 1 and failed 1.
      EXPECT_EQ(row.used, row.ok) << row.station << ' ' << row.slot;
      EXPECT_EQ(row.voids, row.failed) << row.station << ' ' << row.slot;
    }
  }

  TempDir scratch_;
  std::string url_;
  fs::path firmware_;
  Images images_;
  // What each station printed up to and including its "watching" line, by station name.
  std::map<std::string, std::string> said_;
};

TEST_P(StationsOnALine, ThreeStationsShareOnePoolAndKeepOneRecordPerBoard) {
  const std::vector<std::string> names = {"a", "b", "c"};
  std::vector<std::unique_ptr<ChildProcess>> stations;
  // All three stations are up before the first board is plugged in, so their leases are taken from
  // the pool side by side.
  for (const auto& name : names) stations.push_back(start(name));
  std::vector<std::unique_ptr<sim::PtyDevice>> boards;
  sim::DeviceOptions refusing;
  // Such a board answers but accepts no image size, so its flashing fails with the kind "refused",
  // which the report counts further down.
  refusing.refuse_every_size = true;
  for (const auto& name : names) {
    boards.push_back(plug(name, "s1"));
    boards.push_back(plug(name, "s2"));
    boards.push_back(plug(name, "s3", refusing));
  }
  for (std::size_t i = 0; i < stations.size(); ++i) {
    const auto lines = board_lines(*stations[i], 3);
    int failed = 0;
    // Counts the failures instead of expecting them in a certain place, since the three slots work
    // at once and may end in whatever order.
    for (const auto& line : lines) failed += line.find("FAILED") != std::string::npos ? 1 : 0;
    EXPECT_EQ(failed, 1) << names[i];
  }
  // All stations end before the database is looked at, so that their unused lease numbers are void
  // by then.
  for (auto& station : stations) EXPECT_EQ(interrupt(*station), 0) << station->err();
  expect_every_number_accounted_for(9, 6);

  const ProcessResult report = run_process(cli, {"line", "report", url_, "--json"});
  ASSERT_EQ(report.exit_status, 0) << report.err;
  int boards_reported = 0, ok_reported = 0, refused = 0;
  // With --json the report is one JSON object to a line, for a station and slot. Summing over the
  // rows gives 3 stations times 3 boards, 9; rows without boards add nothing.
  std::istringstream rows(report.out);
  for (std::string row; std::getline(rows, row);) {
    const auto figures = nlohmann::json::parse(row);
    boards_reported += figures["boards"].get<int>();
    ok_reported += figures["ok"].get<int>();
    // The contains() check has to come first: on a const object, operator[] with a missing key is
    // undefined behaviour in nlohmann::json.
    if (figures["failed_by_kind"].contains("refused")) refused += figures["failed_by_kind"]["refused"].get<int>();
    EXPECT_EQ(figures["reserved"], 0);
  }
  EXPECT_EQ(boards_reported, 9);
  EXPECT_EQ(ok_reported, 6);
  EXPECT_EQ(refused, 3) << report.out;
}

TEST_P(StationsOnALine, AStationKilledMidBoardVoidsItsNumbersWhenItStartsAgain) {
  auto station = start("a");
  sim::DeviceOptions slow;
  // The board stops at its fifth data frame for 20 s, far longer than the test waits before the
  // kill, so it cannot be finished by then.
  slow.pause_at_nth_data_frame = 5;
  slow.pause = 20s;
  auto stuck = plug("a", "s1", slow);
  // Under way: the board holds its number, two more wait in the lease (it
  // is topped up once half of it is gone).
  ASSERT_TRUE(stuck->wait_until([&] { return !stuck->saved_image(); }, 1s));
  // Gives the station time to take its lease and begin on the board.
  std::this_thread::sleep_for(500ms);
  // SIGKILL cannot be caught, so the station gets no chance to void its numbers or to write a
  // record. That is left to the next start under the same name.
  station->send_signal(SIGKILL);
  station->wait_for_exit(10s);
  // Unplugged before the restart; otherwise the new station would find the board in s1 and spend a
  // number on it.
  stuck.reset();

  station = start("a");
  // The lease of three was 1000 to 1002: one with the board, two waiting. With only one gone it
  // had not been topped up, so exactly three are void, and the next board gets 1003.
  EXPECT_NE(said_["a"].find("voided 3 serial numbers"), std::string::npos) << said_["a"];
  auto good = plug("a", "s2");
  const auto lines = board_lines(*station, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("serial number 1003"), std::string::npos) << lines[0];
  EXPECT_EQ(interrupt(*station), 0) << station->err();
  // The killed board left no record, so one record is expected, not two. It also follows that its
  // number may not be counted as void under s1, where no failed board would match it.
  expect_every_number_accounted_for(1, 1);
}

// The database goes away mid-run (its server shut down) and comes back:
// boards go on from the lease, their records wait in the spool and reach
// the database once each; with the lease used up a board is left alone.
TEST(StationThroughAnOutage, FlashesFromItsLeaseAndForwardsEachRecordOnce) {
  // A server of its own, because this test shuts it down; the shared one would be taken away from
  // the other tests.
  PostgresServer server;
  TempDir scratch;
  const std::string url = server.new_database();
  ASSERT_EQ(run_process(cli, {"line", "init", url}).exit_status, 0);
  ASSERT_EQ(run_process(cli, {"line", "pool", url, "p", "--counter", "1"}).exit_status, 0);
  ByteArray bytes = sample_image(1000);
  std::fill(bytes.begin() + stamp_address, bytes.begin() + stamp_address + 16, std::uint8_t{0xFF});
  const fs::path firmware = scratch.write("firmware.bin", bytes);
  const fs::path slots = scratch.path() / "slots";
  fs::create_directories(slots);
  // With a lease of 4 and the pool starting at 1, the station holds numbers 1 to 4 before the
  // first board.
  ChildProcess station({cli, "station", "--watch", slots.string(), "--timeout", "1", "--settle", "20", "--line", url,
                        "--spool", (scratch.path() / "spool.sqlite").string(), "--stamp", "0x300:4=line:p", "--lease",
                        "4", firmware.string()});
  while (const auto line = station.read_line(20s)) {
    if (line->starts_with("station: watching ")) break;
  }
  // Declared before the boards, so destroyed after them: their callbacks hold a reference to it.
  Images images;
  std::vector<std::unique_ptr<sim::PtyDevice>> boards;
  const auto plug = [&](const std::string& slot) {
    sim::PtyOptions pty;
    pty.link = slots / slot;
    pty.on_image_completed = [&images](const std::vector<std::uint8_t>& image) {
      const std::lock_guard lock(images.mutex);
      images.all.push_back(image);
    };
    // Kept until the test ends, so the boards stay in their slots through the outage and after it.
    boards.push_back(std::make_unique<sim::PtyDevice>(sim::DeviceOptions{}, pty));
  };
  const auto next_board_line = [&] {
    while (const auto line = station.read_line(30s)) {
      if (ends_a_board(*line)) return *line;
    }
    ADD_FAILURE() << "no board line; stderr: " << station.err();
    // Spelled as a std::string because a lambda with a deduced return type needs the same type
    // from both returns. An empty line matches none of the texts looked for, so the caller's check
    // fails too.
    return std::string();
  };
  // The one board flashed while the database is there. It takes number 1, and its record needs no
  // spool.
  plug("s0");
  EXPECT_NE(next_board_line().find("OK"), std::string::npos);

  // Three numbers of the lease of four are left: the lease is topped up
  // only once half of it is gone.
  server.stop();
  // These three take 2, 3 and 4, the rest of the lease, and their records go to the spool.
  for (int i = 1; i <= 3; ++i) {
    plug("s" + std::to_string(i));
    EXPECT_NE(next_board_line().find("OK"), std::string::npos) << "board " << i << " while the database is away";
  }
  plug("s4");
  // No number is left and none can be fetched, so the board must not be touched: flashing it would
  // mean an image without a serial number of its own.
  const std::string alone = next_board_line();
  EXPECT_NE(alone.find("left alone"), std::string::npos) << alone;
  const std::string why = station.read_line(10s).value_or("");  // the reason, under it
  EXPECT_NE(why.find("the line's database is away"), std::string::npos) << why;

  server.start();
  auto opened = line::open_line(line::parse_line_url(url));
  // Waits up to 200 times 100 ms, 20 s, for four records: one sent directly and three from the
  // spool. The station is interrupted only afterwards, so that forwarding happens while it runs
  // and not at its end.
  for (int wait = 0; wait < 200 && opened->records("").size() < 4; ++wait) std::this_thread::sleep_for(100ms);
  station.send_signal(SIGINT);
  station.read_to_end(std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(station.wait_for_exit(10s).value_or(-1), 0) << station.err();
  EXPECT_NE(station.err().find("waits in"), std::string::npos) << station.err();
  // Said after the first board of the outage: it took 2, which leaves 3 and 4.
  EXPECT_NE(station.err().find("boards go on from the lease (2 numbers left)"), std::string::npos) << station.err();
  EXPECT_NE(station.err().find("the line's database is back; sent 3 records from the spool"), std::string::npos)
      << station.err();

  const auto records = opened->records("");
  // Four and not five: the board in s4 leaves no record, and it is not flashed by itself once the
  // database is back.
  ASSERT_EQ(records.size(), 4u) << station.err();
  std::set<std::uint64_t> numbers;
  // A record without a number goes in as 0, which is not in the expected set, so it cannot pass
  // unnoticed.
  for (const auto& record : records) numbers.insert(record.serial_number.value_or(0));
  std::set<std::uint64_t> stamped;
  {
    const std::lock_guard lock(images.mutex);
    for (const auto& image : images.all) stamped.insert(stamped_number(image));
  }
  EXPECT_EQ(numbers, stamped);
  // Four records with four different numbers: no number was recorded twice, and no record went in
  // a second time from the spool.
  EXPECT_EQ(numbers, (std::set<std::uint64_t>{1, 2, 3, 4}));
  for (const auto& row : opened->numbers("")) EXPECT_NE(row.state, line::NumberState::reserved);
}

// The lambda makes the engine's name the end of the test's name, so one engine can be picked with
// a filter. GoogleTest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Engines, StationsOnALine, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& engine) { return engine.param; });

// What the station and the line command refuse before any board, and how.
TEST(LineRefusals, AreSaidBeforeAnyBoard) {
  TempDir scratch;
  const std::string sqlite = "sqlite:" + (scratch.path() / "line.db").string();
  ASSERT_EQ(run_process(cli, {"line", "init", sqlite}).exit_status, 0);
  ASSERT_EQ(run_process(cli, {"line", "pool", sqlite, "counted", "--counter", "0xfffe"}).exit_status, 0);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // command reads it.
  std::ofstream(scratch.path() / "one.csv") << "serial\n7\n";
  ASSERT_EQ(
      run_process(cli, {"line", "import-serials", sqlite, "one", (scratch.path() / "one.csv").string()}).exit_status,
      0);
  std::ofstream(scratch.path() / "twice.csv") << "serial\n1\n2\n1\n";
  const std::string newer = "sqlite:" + (scratch.path() / "newer.db").string();
  ASSERT_EQ(run_process(cli, {"line", "init", newer}).exit_status, 0);
  // Needs the sqlite3 shell on the PATH. It sets the schema's version far above what the program
  // knows.
  ASSERT_EQ(run_process("sqlite3", {(scratch.path() / "newer.db").string(), "UPDATE line_schema SET version = 99"})
                .exit_status,
            0);
  ByteArray bytes = sample_image(1000);
  std::fill(bytes.begin() + stamp_address, bytes.begin() + stamp_address + 16, std::uint8_t{0xFF});
  const std::string firmware = scratch.write("firmware.bin", bytes).string();
  const std::string slots = (scratch.path() / "slots").string();
  fs::create_directories(slots);
  const std::string spool = (scratch.path() / "spool.sqlite").string();
  // Builds a station's arguments without the program, which run_process takes separately. Only the
  // URL and the stamp differ between these cases.
  const auto station = [&](const std::string& url, const std::string& stamp) {
    return std::vector<std::string>{"station", "--watch", slots,     "--line", url,
                                    "--spool", spool,     "--stamp", stamp,    firmware};
  };
  // A database whose user must give a password, so that a wrong one is really refused by the
  // server.
  const std::string guarded = postgres().new_database(PostgresServer::guarded_user);
  struct Case {
    std::vector<std::string> arguments;
    std::string password;  // PGPASSWORD
    std::string said;
  };
  // The texts are parts of the messages on stderr. typo.db is not made on purpose, "reprot" is
  // misspelled on purpose, and 99999 is above the highest port, 65535.
  const std::vector<Case> cases = {
      {station("postgresql://[line", "0x300:4=line:p"), "", "does not parse"},
      {station("postgresql://line:hunter2@db/line", "0x300:4=line:p"), "", "~/.pgpass"},
      {station(sqlite, "0x300:4=line:missing"), "", "has no pool 'missing'"},
      // 0xfffe and 0xffff fit two bytes, and the lease wants three: the pool
      // still starts; one byte holds neither.
      {station(sqlite, "0x300:1=line:counted"), "", "is used up"},
      {station(newer, "0x300:4=line:p"), "", "newer than this program's"},
      {station(guarded, "0x300:4=line:p"), "wrong-password", "password authentication failed"},
      {{"line", "import-serials", sqlite, "dup", (scratch.path() / "twice.csv").string()},
       "",
       "line 4: 1 is there twice"},
      {{"line", "pool", sqlite, "counted", "--counter", "5"}, "", "has a pool 'counted' already"},
      {{"line", "report", sqlite, "--since", "yesterday"}, "", "--since wants a UTC time"},
      {{"line", "report", newer}, "", "newer than this program's"},
      {{"line", "report", "sqlite:" + (scratch.path() / "typo.db").string()}, "", "does not exist; make it with"},
      {{"line", "reprot", sqlite}, "", "unknown command 'reprot'"},
      {{"station", "--watch", slots, "--stamp", "0x300:4=line:p", firmware}, "", "takes its numbers from --line URL"},
      {{"station", "--watch", slots, "--station-name", "a", firmware}, "", "go with --line"},
      {{"station", "--watch", slots, "--line", sqlite, "--lease", "0", firmware}, "", "--lease wants a whole number"},
      {{"station", "--watch", slots, "--serve", "localhost:99999", firmware}, "", "--serve wants ADDR:PORT"},
  };
  for (const Case& c : cases) {
    if (c.password.empty()) {
      // Removed, not set to an empty string, so that neither the case before nor the environment
      // of whoever runs the tests supplies a password.
      unsetenv("PGPASSWORD");
    } else {
      setenv("PGPASSWORD", c.password.c_str(), 1);
    }
    const ProcessResult result = run_process(cli, c.arguments, 30s);
    EXPECT_EQ(result.exit_status, 2) << c.said << ": " << result.out << result.err;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    // The exit status alone would not tell a station that refused at once from one that began to
    // watch and then gave up.
    EXPECT_EQ(result.out.find("station: watching"), std::string::npos) << "the station started: " << result.out;
    // Both passwords are looked for in both streams in each case: one comes in through the URL,
    // the other through the environment.
    for (const std::string secret : {"hunter2", "wrong-password"}) {
      EXPECT_EQ((result.out + result.err).find(secret), std::string::npos) << "a password was shown: " << result.err;
    }
  }
  // The right password, from libpq's own means, gets in.
  setenv("PGPASSWORD", PostgresServer::guarded_password, 1);
  // Shows that the refusal above was about the password and not about the database or its user.
  const ProcessResult made = run_process(cli, {"line", "init", guarded});
  unsetenv("PGPASSWORD");
  EXPECT_EQ(made.exit_status, 0) << made.err;
}

// A module that cannot be loaded is said in the loader's words, before any
// board: a copy of tarnwick-cli in a folder of its own, with no module
// beside it, with files that are no module, with each module's file holding
// the other module (which lacks the entry), and with a module of another
// version.
TEST(LineModules, OneThatCannotBeLoadedIsSaidBeforeAnyBoard) {
  TempDir scratch;
  // The modules are taken from beside the built program; only the copies made below lack them.
  const fs::path built = fs::path(cli).parent_path();
  const std::string firmware = scratch.write("firmware.bin", sample_image(1000)).string();
  const std::string sqlite = "sqlite:" + (scratch.path() / "line.db").string();
  ASSERT_EQ(run_process(cli, {"line", "init", sqlite}).exit_status, 0);
  const std::string postgresql_file = "tarnwick-line-postgresql.so";
  const std::string page_file = "tarnwick-station-page.so";
  struct Folder {
    std::string name;
    std::function<void(const fs::path&)> lay_out;  // what goes beside the copy
    std::string said;                              // the loader's words, in part
  };
  // copy_file throws if the target exists. That does not happen here, as each case has a bin
  // folder of its own.
  const auto copy = [](const fs::path& from, const fs::path& to) { fs::copy_file(from, to); };
  const std::vector<Folder> folders = {
      {"none", [](const fs::path&) {}, "/lib/tarnwick/"},
      {"not modules",
       [&](const fs::path& folder) {
         for (const auto& file : {postgresql_file, page_file}) {
           // Two hundred bytes are more than an ELF header, so the loader reads them and finds no
           // ELF file. A much shorter file would be refused in other words, as too short.
           std::ofstream(folder / file) << std::string(200, 'x');
         }
       },
       "invalid ELF header"},
      {"swapped",
       [&](const fs::path& folder) {
         // Both are real libraries that load, so the failure comes one step later, when the entry
         // is looked up by name.
         copy(built / page_file, folder / postgresql_file);
         copy(built / postgresql_file, folder / page_file);
       },
       "undefined symbol: tarnwick_"},
      {"stale",
       [&](const fs::path& folder) {
         // The same file serves for both modules, so the version has to be refused before it
         // matters which entry the module offers.
         copy(TARNWICK_STALE_MODULE, folder / postgresql_file);
         copy(TARNWICK_STALE_MODULE, folder / page_file);
       },
       "is of tarnwick 0.0.0, this program of "},
  };
  for (const Folder& folder : folders) {
    const fs::path bin = scratch.path() / folder.name / "bin";
    fs::create_directories(bin);
    copy(cli, bin / "tarnwick-cli");
    folder.lay_out(bin);
    const std::string copied = (bin / "tarnwick-cli").string();
    const fs::path slots = bin.parent_path() / "slots";
    fs::create_directories(slots);
    // A board waits in the station's slot: it must hear nothing.
    int images = 0;
    sim::PtyOptions pty;
    pty.link = slots / "s1";
    // The board is plugged in before the runs, so a station that started in spite of the refusal
    // would find it at once, and a completed image would be counted here.
    pty.on_image_completed = [&images](const std::vector<std::uint8_t>&) { ++images; };
    sim::PtyDevice board({}, pty);
    // Nothing is expected to listen on this port. The module is to fail before any connection is
    // tried, and a connection error would not contain the loader's words.
    const std::string postgresql = "postgresql://nobody@127.0.0.1:1/line";
    struct Run {
      std::vector<std::string> arguments;
      std::string said;
    };
    // The first two runs need only the PostgreSQL module and the last two only the page's: the
    // third names no line at all, the fourth a SQLite one.
    const std::vector<Run> runs = {
        {{"station", "--watch", slots.string(), "--line", postgresql, firmware}, "cannot use the PostgreSQL line: "},
        {{"line", "report", postgresql}, "cannot use the PostgreSQL line: "},
        {{"station", "--watch", slots.string(), "--serve", "0", firmware}, "cannot serve the station's page: "},
        {{"line", "serve", sqlite, "--serve", "0"}, "cannot serve the station's page: "},
    };
    for (const Run& run : runs) {
      const ProcessResult result = run_process(copied, run.arguments, 30s);
      const std::string& err = result.err;
      EXPECT_EQ(result.exit_status, 2) << folder.name << ": " << result.out << err;
      // The search for the loader's words starts where the program's own sentence was found, so
      // they must follow it; the same words earlier in the output do not count.
      const auto at = err.find(run.said);
      EXPECT_TRUE(at != std::string::npos && err.find(folder.said, at) != std::string::npos)
          << folder.name << ": " << err;
      EXPECT_EQ(result.out.find("station: watching"), std::string::npos) << folder.name << ": " << result.out;
      EXPECT_EQ(result.out.find("the page is at"), std::string::npos) << folder.name << ": " << result.out;
    }
    // One check after all four runs: the count is not reset between them.
    EXPECT_EQ(images, 0) << folder.name;
  }
}

}  // namespace
}  // namespace tarnwick::testing
