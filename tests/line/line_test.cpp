// The line's database as the stations use it, on a SQLite file and on a real
// PostgreSQL server (Debian's, started here): what the tables' keys must
// guarantee whatever the stations do, and what is refused in words.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <thread>

#include "line/line.h"
#include "line/report.h"
#include "line/spool.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

using line::Line;
using line::LineError;

// In an unnamed namespace, so this file has a server of its own, constructed when the first
// PostgreSQL test asks for a database.
PostgresServer& postgres() {
  static PostgresServer server;
  return server;
}

// A fresh, empty line of the engine under test.
class LineOfEngine : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      // Only names the file; nothing is created yet, and the schema test relies on that. For
      // PostgreSQL the database exists already but is empty.
      url_ = "sqlite:" + (folder_.path() / "line.db").string();
    } else {
      url_ = postgres().new_database();
    }
  }

  // By default the line must exist already. A test can call this several times to get independent
  // connections, as several stations would have.
  std::unique_ptr<Line> open(line::Opening opening = line::Opening::existing) const {
    return line::open_line(line::parse_line_url(url_), opening);
  }
  // Opens with permission to create and then makes the tables, leaving a line without pools or
  // records.
  std::unique_ptr<Line> made() const {
    auto opened = open(line::Opening::make);
    opened->init();
    return opened;
  }

  // Runs `sql` in the line's database behind the program's back.
  void raw(const std::string& sql) const {
    if (GetParam() == "sqlite") {
      sqlite3* database = nullptr;
      // The ASSERTs end only this function, not the test that called it, and they need it to
      // return void.
      ASSERT_EQ(sqlite3_open((folder_.path() / "line.db").c_str(), &database), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(database);
      sqlite3_close(database);
    } else {
      // The database's name is what follows the last slash of the URL, so this works only while
      // new_database() returns a URL that ends in the name.
      const std::string database = url_.substr(url_.rfind('/') + 1);
      const ProcessResult done = postgres().psql(database, sql);
      ASSERT_EQ(done.exit_status, 0) << done.err;
    }
  }

  // A record with fixed times, 1.5 s apart to agree with `seconds`. Without a number the pool
  // stays unset too, and a result other than "ok" gets the error kind "no_reply".
  static line::BoardRecord board(const std::string& id, std::optional<std::uint64_t> number, const std::string& result,
                                 const std::string& station = "pc1/a") {
    line::BoardRecord record;
    record.record_id = id;
    record.station = station;
    record.slot = "s1";
    if (number) {
      record.pool = "p";
      record.serial_number = number;
    }
    record.result = result;
    record.error_kind = result == "ok" ? "" : "no_reply";
    record.seconds = 1.5;
    record.started_at = "2027-01-02T03:00:00.000Z";
    record.finished_at = "2027-01-02T03:00:01.500Z";
    record.json = "{\"result\":\"" + result + "\"}";
    return record;
  }

  TempDir folder_;
  std::string url_;
};

TEST_P(LineOfEngine, SchemaIsMadeOnceAndANewerOneIsRefused) {
  // Only for SQLite: there opening could create the file, while the PostgreSQL database was made
  // by SetUp.
  if (GetParam() == "sqlite") {
    // A mistyped path is said, not made.
    EXPECT_THROW(open(), LineError);
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "line.db"));
  }
  auto line = open(line::Opening::make);
  try {
    line->check_schema();
    // FAIL leaves the test at once and throws no LineError, so the handler below sees only the
    // refusal itself.
    FAIL() << "an empty database passed as a line";
  } catch (const LineError& error) {
    EXPECT_NE(std::string(error.what()).find("line init"), std::string::npos) << error.what();
  }
  // init() returns the version it found: 0 when there were no tables, and the current version the
  // second time, when there is nothing to do.
  EXPECT_EQ(line->init(), 0);
  EXPECT_EQ(line->init(), line::schema_version);
  line->check_schema();

  // Changed while `line` is still open and has just passed its check, so a check that remembered
  // the earlier answer would fail here.
  raw("UPDATE line_schema SET version = " + std::to_string(line::schema_version + 1));
  // The unary plus turns both lambdas into plain function pointers; without it they have different
  // types and cannot stand in one list. init() must refuse as well, or it could write an older
  // schema over a newer one.
  for (const auto& step : {+[](Line& l) { l.check_schema(); }, +[](Line& l) { l.init(); }}) {
    try {
      step(*line);
      FAIL() << "a newer schema was taken";
    } catch (const LineError& error) {
      EXPECT_NE(std::string(error.what()).find("newer than this program's"), std::string::npos) << error.what();
    }
  }
}

TEST_P(LineOfEngine, CounterAndListPoolsHandOutEachNumberOnceAndEnd) {
  auto line = made();
  // Starts at 100 and goes up by 5, so the calls below continue one series: 100, then 105, 110,
  // 115, then 120 and 125.
  line->make_counter_pool("c", 100, 5);
  EXPECT_THROW(line->make_counter_pool("c", 1, 1), LineError);
  EXPECT_EQ(line->reserve("c", "pc1/a", "s1", 1, 1000), (std::vector<std::uint64_t>{100}));
  EXPECT_EQ(line->reserve("c", "pc1/a", "", 3, 1000), (std::vector<std::uint64_t>{105, 110, 115}));
  // Past what the stamp holds: nothing, and no number above it ever.
  EXPECT_EQ(line->reserve("c", "pc1/a", "", 4, 125), (std::vector<std::uint64_t>{120, 125}));
  // The next number would be 130, above the limit of 125. A pool with nothing to give returns an
  // empty list, while a pool that does not exist throws, as checked below.
  EXPECT_TRUE(line->reserve("c", "pc1/a", "", 1, 125).empty());

  line->import_serials("list", {7, 3, 9});
  // In the list's order.
  EXPECT_EQ(line->reserve("list", "pc1/a", "", 2, 1000), (std::vector<std::uint64_t>{7, 3}));
  // Five are asked for and one is left: the call gives what there is and does not fail.
  EXPECT_EQ(line->reserve("list", "pc1/a", "", 5, 1000), (std::vector<std::uint64_t>{9}));
  EXPECT_TRUE(line->reserve("list", "pc1/a", "", 1, 1000).empty());
  // Numbers added to a used-up list are handed out next.
  line->import_serials("list", {11});
  EXPECT_EQ(line->reserve("list", "pc1/a", "", 1, 1000), (std::vector<std::uint64_t>{11}));

  EXPECT_THROW(line->reserve("missing", "pc1/a", "", 1, 1000), LineError);
  // A counter pool takes no list, even though the name exists.
  EXPECT_THROW(line->import_serials("c", {1}), LineError);
}

TEST_P(LineOfEngine, AListWithANumberTwiceOrAlreadyThereImportsNothing) {
  auto line = made();
  line->import_serials("p", {1, 2});
  // The first list repeats a number within itself; the second has a new number, 7, before one that
  // the pool holds already.
  for (const std::vector<std::uint64_t>& list : {std::vector<std::uint64_t>{5, 6, 5}, {7, 2}}) {
    try {
      line->import_serials("p", list);
      FAIL() << "a list with a number twice was taken";
    } catch (const LineError& error) {
      EXPECT_NE(std::string(error.what()).find("nothing was imported"), std::string::npos) << error.what();
    }
  }
  // Still the two from the start. Had the numbers before the repeated one been kept, 5 and 6 or 7
  // would count here.
  EXPECT_EQ(line->pool("p")->size, 2u);
}

TEST_P(LineOfEngine, StationsAtOnceNeverShareANumber) {
  // This connection is closed at the end of the statement; the pool stays in the database for the
  // threads.
  made()->make_counter_pool("p", 1, 1);
  constexpr int stations = 3;
  constexpr int each = 60;
  // Sized before the threads start and not resized after, and each thread writes to its own entry
  // only, so no lock is needed.
  std::vector<std::vector<std::uint64_t>> taken(stations);
  {
    // The inner scope matters: a jthread joins when it is destroyed, so all threads have ended
    // before `taken` is read.
    std::vector<std::jthread> threads;
    for (int s = 0; s < stations; ++s) {
      threads.emplace_back([&, s] {
        // A connection for each thread, as separate stations would have, so it is the database
        // that must keep them apart.
        auto line = open();
        for (int i = 0; i < each; ++i) {
          // Asks for one and two in turn, so a thread takes 30 times 1 and 30 times 2, 90 in all,
          // and the three together 270.
          for (const auto value : line->reserve("p", "pc" + std::to_string(s), "s1", 1 + i % 2, 100000)) {
            taken[s].push_back(value);
          }
        }
      });
    }
  }
  std::set<std::uint64_t> all;
  std::size_t count = 0;
  for (const auto& values : taken) {
    all.insert(values.begin(), values.end());
    count += values.size();
  }
  EXPECT_EQ(all.size(), count) << "a number was handed out twice";
  EXPECT_EQ(*all.begin(), 1u);
  // With no number twice and 1 the lowest, a highest number equal to the count means there is no
  // gap: 270 numbers must end at 270.
  EXPECT_EQ(*all.rbegin(), count) << "numbers were skipped";
}

TEST_P(LineOfEngine, ARecordIsKeptOnceWithItsNumberUsedOrVoid) {
  auto line = made();
  line->make_counter_pool("p", 1, 1);
  const auto values = line->reserve("p", "pc1/a", "", 4, 100);
  ASSERT_EQ(values.size(), 4u);
  line->reserve("p", "pc2/b", "", 1, 100);  // 5, another station's

  EXPECT_EQ(line->finish(board("r1", 1, "ok")), Line::Finished::kept);
  // Sent again after a lost answer: kept once.
  EXPECT_EQ(line->finish(board("r1", 1, "ok")), Line::Finished::kept_before);
  // The failed board's number 2 becomes void. A board that had no number, as in the next call, is
  // recorded all the same.
  EXPECT_EQ(line->finish(board("r2", 2, "failed")), Line::Finished::kept);
  EXPECT_EQ(line->finish(board("r3", std::nullopt, "failed")), Line::Finished::kept);
  // A number not reserved for this station keeps its state, the record is kept.
  EXPECT_EQ(line->finish(board("r4", 5, "ok")), Line::Finished::number_not_reserved);
  // Unlike r1 sent again, this is a new record id with a number that belongs to r1 already, so it
  // is an error and nothing is kept.
  EXPECT_THROW(line->finish(board("r5", 1, "ok")), LineError) << "a second record took number 1";

  // The station starts again: what it left reserved is void, nobody else's.
  EXPECT_EQ(line->void_reserved("pc1/a", "", {}), 2);
  // Names the pool and the number, where the call above gave neither and voided all the station
  // had left, 3 and 4. The 1 returned also shows that r4 had left 5 reserved.
  EXPECT_EQ(line->void_reserved("pc2/b", "p", {5}), 1);

  const auto records = line->records("");
  ASSERT_EQ(records.size(), 4u);
  const auto figures = line::line_figures(records, line->numbers(""));
  int used = 0, voids = 0, reserved = 0, boards = 0, ok = 0;
  for (const auto& row : figures) {
    used += row.used;
    voids += row.voids;
    reserved += row.reserved;
    boards += row.boards;
    ok += row.ok;
  }
  // Only number 1 is used, although two boards are ok: r4 was recorded as ok with number 5, which
  // was not reserved for its station.
  EXPECT_EQ(used, 1);
  EXPECT_EQ(voids, 4);  // 2 failed, 3 and 4 left over, 5 voided by its own station
  EXPECT_EQ(reserved, 0);
  EXPECT_EQ(boards, 4);
  EXPECT_EQ(ok, 2);
  // All the records are from 2027-01-02, so none is left when the report starts a day later.
  EXPECT_TRUE(line->records("2027-01-03").empty());
}

// The claim belongs to the open Line object: a second connection is refused the name but may take
// another, and the name is free again once the first is destroyed. The last statement has no
// EXPECT, as an exception would fail the test.
TEST_P(LineOfEngine, OneStationNameIsHeldByOneProcess) {
  auto first = made();
  first->claim_station("pc1/a");
  auto second = open();
  EXPECT_THROW(second->claim_station("pc1/a"), LineError);
  second->claim_station("pc1/b");
  first.reset();
  open()->claim_station("pc1/a");
}

TEST_P(LineOfEngine, TheSpoolForwardsEachRecordExactlyOnce) {
  auto line = made();
  line->make_counter_pool("p", 1, 1);
  line->reserve("p", "pc1/a", "", 2, 100);
  // The folder "state" does not exist yet; the spool has to make it.
  line::Spool spool((folder_.path() / "state" / "spool.sqlite").string());
  spool.add(board("r1", 1, "ok"));
  spool.add(board("r2", 2, "failed"));
  spool.add(board("r1", 1, "ok"));  // the same board twice stays one
  EXPECT_EQ(line::forward(spool, *line), 2);
  EXPECT_TRUE(spool.waiting().empty());
  // As after a crash between the database's answer and the spool's removal.
  spool.add(board("r1", 1, "ok"));
  // The database has r1 already, yet the record counts as forwarded and leaves the spool.
  // Otherwise it would be sent again for ever.
  EXPECT_EQ(line::forward(spool, *line), 1);
  EXPECT_EQ(line->records("").size(), 2u);
}

// A server that keeps the connection and never answers (its process
// stopped) is given up on, and the next question reaches it again.
TEST(PostgresqlLine, AServerThatNeverAnswersIsGivenUpOn) {
  const std::string url = postgres().new_database();
  auto line = line::open_line(line::parse_line_url(url));
  line->init();
  line->make_counter_pool("p", 1, 1);
  const std::string database = url.substr(url.rfind('/') + 1);
  // PostgreSQL serves each connection with a process of its own. The database is new and only this
  // test uses it, so name and database together pick out the one process behind `line`.
  const ProcessResult backend = postgres().psql(
      "postgres",
      "SELECT pid FROM pg_stat_activity WHERE application_name = 'tarnwick-cli' AND datname = '" + database + "'");
  ASSERT_EQ(backend.exit_status, 0) << backend.err;
  // stoi reads the digits and ignores the line break that follows them.
  const pid_t pid = std::stoi(backend.out);
  // Stops that one process only. The system keeps its socket open, so the client sees no broken
  // connection, just silence, and only a time limit of its own can end the wait.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  try {
    line->reserve("p", "pc1/a", "", 1, 100);
    // ADD_FAILURE and not FAIL, which would leave the test before SIGCONT and the process would
    // stay stopped.
    ADD_FAILURE() << "a stopped server answered";
  } catch (const line::LineUnreachable& error) {
    EXPECT_NE(std::string(error.what()).find("no answer for 10 s"), std::string::npos) << error.what();
  }
  kill(pid, SIGCONT);
  // The same object must work again without being opened anew. Only the count is checked, since
  // the first request may or may not have taken a number.
  EXPECT_EQ(line->reserve("p", "pc1/a", "", 1, 100).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, LineOfEngine, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& engine) { return engine.param; });

TEST(LineFigures, ArePerStationAndSlot) {
  const auto record = [](const std::string& slot, const std::string& result, double seconds, const std::string& start,
                         const std::string& end) {
    line::BoardRecord made;
    made.station = "pc1/a";
    made.slot = slot;
    made.result = result;
    made.error_kind = result == "ok" ? "" : "no_reply";
    made.seconds = seconds;
    made.started_at = start;
    made.finished_at = end;
    return made;
  };
  // For s1 the first board starts at 08:00:00 and the last ends at 09:00:00, exactly one hour,
  // which gives the rate checked below.
  const std::vector<line::BoardRecord> records = {
      record("s1", "ok", 10, "2027-01-02T08:00:00.000Z", "2027-01-02T08:00:10.000Z"),
      record("s1", "failed", 3, "2027-01-02T08:30:00.000Z", "2027-01-02T08:30:03.000Z"),
      record("s1", "ok", 20, "2027-01-02T08:59:40.000Z", "2027-01-02T09:00:00.000Z"),
      record("s2", "ok", 12, "2027-01-02T08:10:00.000Z", "2027-01-02T08:10:12.000Z"),
  };
  const std::vector<line::NumberRow> numbers = {{"pc1/a", "s1", line::NumberState::used},
                                                {"pc1/a", "s1", line::NumberState::void_},
                                                {"pc1/a", "", line::NumberState::reserved}};
  const auto rows = line::line_figures(records, numbers);
  // The row for the empty slot comes from the numbers alone, the one for s2 from the records
  // alone; they are ordered by slot.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].slot, "");  // the lease
  EXPECT_EQ(rows[0].reserved, 1);
  const auto& s1 = rows[1];
  EXPECT_EQ(s1.boards, 3);
  EXPECT_EQ(s1.ok, 2);
  EXPECT_EQ(s1.failed_by_kind.at("no_reply"), 1);
  EXPECT_NEAR(s1.yield, 2.0 / 3, 1e-9);
  // The mean is over the ok boards only: (10 + 20) / 2 = 15. With the failed board's 3 s it would
  // be 11.
  EXPECT_NEAR(s1.mean_seconds, 15, 1e-9);
  EXPECT_NEAR(s1.boards_per_hour, 3, 1e-9);  // three boards in the hour from 08:00 to 09:00
  EXPECT_EQ(s1.used, 1);
  EXPECT_EQ(s1.voids, 1);
  // Going by its own 12 s, this one board would make 300 an hour.
  EXPECT_EQ(rows[2].boards_per_hour, 0) << "one board's own pace is no rate";
}

TEST(LineUrl, IsReadOrRefusedWithoutEverShowingAPassword) {
  struct Case {
    std::string text;
    bool ok;
    std::string said;  // in the shown URL, or in the refusal
  };
  const std::vector<Case> cases = {
      {"sqlite:/var/lib/line.db", true, "sqlite:/var/lib/line.db"},
      {"sqlite:", false, "names no file"},
      {"postgresql://line@db.example:5433/plant", true, "postgresql://line@db.example:5433/plant"},
      {"postgres://db/plant?sslmode=require", true, "postgresql://db/plant"},
      {"postgresql://line:secret@db/plant", false, "~/.pgpass"},
      {"postgresql://line@db/plant?password=secret", false, "PGPASSWORD"},
      {"postgresql://line:secret@[db/plant", false, "does not parse"},
      {"mysql://line:secret@db/plant", false, "not mysql:"},
      {"line.db", false, "no scheme"},
  };
  for (const Case& c : cases) {
    try {
      // Either returns or throws, so `ok` is checked on both paths: a URL wrongly taken fails
      // here, one wrongly refused fails in the handler.
      const line::LineUrl url = line::parse_line_url(c.text);
      EXPECT_TRUE(c.ok) << c.text;
      EXPECT_EQ(url.shown, c.said) << c.text;
    } catch (const LineError& error) {
      EXPECT_FALSE(c.ok) << c.text << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(c.said), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
  }
}

TEST(LineUrl, ACutOffDatabaseIsGivenUpOnWithinSeconds) {
  const auto url = line::parse_line_url("postgresql://db/plant?connect_timeout=2");
  // The user's 2 s must be kept and no second value put beside it, while the limit for unanswered
  // TCP data is added even though the URL does not ask for it.
  EXPECT_NE(url.connect.find("connect_timeout=2"), std::string::npos);
  EXPECT_EQ(url.connect.find("connect_timeout=5"), std::string::npos) << "the user's value was overridden";
  EXPECT_NE(url.connect.find("tcp_user_timeout="), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::testing
