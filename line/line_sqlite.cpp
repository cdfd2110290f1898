// The line in one SQLite file, for the stations of one PC: WAL lets them
// read while one writes, every write takes the file's write lock at its
// start (BEGIN IMMEDIATE) and waits for it up to busy_patience.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "line/line.h"
#include "line/line_backends.h"
#include "line/schema.h"

namespace tarnwick::line {
namespace {

// Milliseconds, as sqlite3_busy_timeout takes them; fail() divides by 1000 for its message, so
// 15'000 reads as 15 s.
constexpr int busy_patience_ms = 15'000;

// sqlite3_close refuses to close a connection that still has unfinalized statements, so a
// Statement must be gone before its line is. The methods keep theirs as locals.
struct DatabaseClose {
  void operator()(sqlite3* database) const { sqlite3_close(database); }
};
struct StatementFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Holds one connection to the file and, once a station is claimed, one lock file. The methods that
// change tables run their work through transaction(), while pool() and version() open none of
// their own, so that they can be called inside one.
class SqliteLine final : public Line {
 public:
  SqliteLine(const LineUrl& url, Opening opening) : path_(url.connect), shown_(url.shown) {
    sqlite3* database = nullptr;
    // Without the create flag a mistyped path fails to open instead of leaving a new empty
    // database behind.
    const int flags = SQLITE_OPEN_READWRITE | (opening == Opening::make ? SQLITE_OPEN_CREATE : 0);
    const int code = sqlite3_open_v2(path_.c_str(), &database, flags, nullptr);
    // Ownership is taken before the code is looked at, because SQLite usually hands out a
    // connection even when opening fails, and it has to be closed then too.
    database_.reset(database);
    // SQLITE_CANTOPEN also covers files that are there but cannot be opened; the access check
    // keeps the advice to run init for a path that is missing.
    if (code == SQLITE_CANTOPEN && opening == Opening::existing && access(path_.c_str(), F_OK) != 0) {
      throw LineError(shown_ + " does not exist; make it with 'tarnwick-cli line init URL'");
    }
    if (code != SQLITE_OK) {
      throw LineError(shown_ + ": " + (database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(code)));
    }
    // Set before the first statement, since the switch to WAL may itself have to wait for another
    // station's lock.
    sqlite3_busy_timeout(database, busy_patience_ms);
    // Statement::step() tells a duplicate key from other constraint failures by the extended code;
    // with plain codes both would be SQLITE_CONSTRAINT.
    sqlite3_extended_result_codes(database, 1);
    exec("PRAGMA journal_mode = WAL");
    // SQLite keeps this setting per connection, not in the file, and ignores it inside a
    // transaction, so it is made here, before the first one.
    exec("PRAGMA foreign_keys = ON");
  }

  // Closing the descriptor gives up the flock, which frees the station name for another process.
  ~SqliteLine() override {
    if (claim_ >= 0) close(claim_);
  }

  // Creates or upgrades the tables and returns the version found before, 0 for an empty file. The
  // version is read under the write lock, so of two stations that start this together the second
  // sees the finished schema and has no steps left. A failure on the way rolls back the tables
  // too.
  int init() override {
    int found = 0;
    transaction([&] {
      found = version();
      if (found > schema_version) throw newer(found);
      if (found == 0) exec("CREATE TABLE line_schema (version INTEGER NOT NULL)");
      const auto steps = schema_steps("INTEGER", "REAL");
      // steps[n] leads from version n to n + 1: a file at version 1 with a schema_version of 3
      // runs steps[1] and steps[2].
      for (int step = found; step < schema_version; ++step) {
        for (const std::string& statement : steps[step]) exec(statement);
      }
      // The old row goes before the new one comes, which leaves the table with a single row.
      exec("DELETE FROM line_schema");
      Statement set = prepare("INSERT INTO line_schema (version) VALUES (?)");
      set.bind(1, std::int64_t{schema_version});
      set.step_done();
    });
    return found;
  }

  // Changes nothing; a file that is empty, too new or too old ends in a LineError that says what
  // to do.
  void check_schema() override {
    const int found = version();
    if (found == 0) throw LineError(shown_ + " holds no line yet; make it with 'tarnwick-cli line init URL'");
    if (found > schema_version) throw newer(found);
    if (found < schema_version) {
      throw LineError(shown_ + " is at schema version " + std::to_string(found) + "; bring it to " +
                      std::to_string(schema_version) + " with 'tarnwick-cli line init URL'");
    }
  }

  void make_counter_pool(const std::string& name, std::uint64_t start, std::uint64_t step) override {
    // The look for the name and the insert share one write lock, so no other station can make the
    // same pool in between.
    transaction([&] {
      if (pool(name)) throw LineError("the line " + shown_ + " has a pool '" + name + "' already");
      Statement insert = prepare("INSERT INTO pools (name, kind, start, step) VALUES (?, 'counter', ?, ?)");
      insert.bind(1, name);
      // SQLite integers are signed. The cast keeps the bits, so 2^64 - 1 is stored as -1, and the
      // cast back in pool() gives the same number again.
      insert.bind(2, static_cast<std::int64_t>(start));
      insert.bind(3, static_cast<std::int64_t>(step));
      insert.step_done();
    });
  }

  // Appends the values to a list pool in their given order, making the pool if the name is new. It
  // is all or nothing: a throw at a late value also takes back the earlier ones and a pool made
  // here.
  void import_serials(const std::string& name, const std::vector<std::uint64_t>& values) override {
    transaction([&] {
      const auto found = pool(name);
      if (found && found->counter)
        throw LineError("the pool '" + name + "' of " + shown_ + " counts; it takes no list");
      if (!found) {
        Statement insert = prepare("INSERT INTO pools (name, kind) VALUES (?, 'list')");
        insert.bind(1, name);
        insert.step_done();
      }
      // After every position already given out, so that numbers added to a
      // used-up list are handed out too.
      Statement next = prepare(
          "SELECT max(coalesce((SELECT max(position) + 1 FROM pool_values WHERE pool = ?1), 0), next_position) "
          "FROM pools WHERE name = ?1");
      // With positions 0 to 4 filled, the first term is 5; if next_position is 3, the new values
      // start at 5 and the two waiting ones keep their turn.
      next.bind(1, name);
      // The pool was found or inserted above in this transaction, so there is a row.
      next.step_row();
      std::int64_t position = next.integer(0);
      Statement insert = prepare("INSERT INTO pool_values (pool, position, value) VALUES (?, ?, ?)");
      for (const std::uint64_t value : values) {
        // A statement that has been stepped must be reset before SQLite accepts new bindings.
        insert.reset();
        insert.bind(1, name);
        insert.bind(2, position++);
        insert.bind(3, static_cast<std::int64_t>(value));
        // step() returns a clash instead of throwing, which lets the message name the value at
        // fault.
        if (insert.step() == SQLITE_CONSTRAINT_UNIQUE) {
          throw LineError("the pool '" + name + "' of " + shown_ + " holds " + std::to_string(value) +
                          " already (or the list has it twice); nothing was imported");
        }
      }
    });
  }

  std::optional<Pool> pool(const std::string& name) override {
    Statement select = prepare(
        "SELECT kind, start, step, next_position, (SELECT count(*) FROM pool_values WHERE pool = ?1) FROM pools "
        "WHERE name = ?1");
    select.bind(1, name);
    // An unknown name is an ordinary answer here, not an error; reserve() turns it into one, the
    // two pool makers build on it.
    if (select.step() != SQLITE_ROW) return std::nullopt;
    Pool found;
    found.name = name;
    found.counter = select.text(0) == "counter";
    found.start = static_cast<std::uint64_t>(select.integer(1));
    found.step = static_cast<std::uint64_t>(select.integer(2));
    found.handed_out = static_cast<std::uint64_t>(select.integer(3));
    // The number of stored values is a size for a list only; a counter leaves the field as Pool
    // sets it.
    if (!found.counter) found.size = static_cast<std::uint64_t>(select.integer(4));
    return found;
  }

  // Takes up to count numbers and marks them reserved for the station. It returns fewer, possibly
  // none, when a list runs out or the next number lies above highest, so the caller must look at
  // the size of the result.
  std::vector<std::uint64_t> reserve(const std::string& pool_name, const std::string& station, const std::string& slot,
                                     int count, std::uint64_t highest) override {
    std::vector<std::uint64_t> taken;
    transaction([&] {
      const auto found = pool(pool_name);
      if (!found) throw no_pool(pool_name);
      // Read inside the transaction: two stations that reserve at once run one after the other,
      // and the second starts where the first stopped.
      std::uint64_t position = found->handed_out;
      Statement value_at = prepare("SELECT value FROM pool_values WHERE pool = ? AND position = ?");
      Statement insert = prepare(
          "INSERT INTO serials (pool, value, state, station, slot, reserved_at) VALUES (?, ?, 'reserved', ?, ?, "
          "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
      for (int i = 0; i < count; ++i) {
        std::uint64_t value = 0;
        if (found->counter) {
          // With start 1000, step 5 and 3 handed out, the first value is 1015. If highest is 1020
          // and count is 4, the call yields 1015 and 1020, and stops at 1025.
          value = found->start + found->step * position;
          if (value > highest || value < found->start) break;
        } else {
          value_at.reset();
          value_at.bind(1, pool_name);
          value_at.bind(2, static_cast<std::int64_t>(position));
          if (value_at.step() != SQLITE_ROW) break;
          value = static_cast<std::uint64_t>(value_at.integer(0));
          // The position has not moved yet, so the number stays next in line for a later call with
          // a higher limit.
          if (value > highest) break;
        }
        insert.reset();
        insert.bind(1, pool_name);
        insert.bind(2, static_cast<std::int64_t>(value));
        insert.bind(3, station);
        // No slot is stored as NULL; numbers() turns it back into an empty string.
        if (slot.empty()) {
          insert.bind_null(4);
        } else {
          insert.bind(4, slot);
        }
        // The key refuses a number that is in the table already.
        insert.step_done();
        taken.push_back(value);
        ++position;
      }
      // Moves past the numbers taken and no further. It commits together with their rows, so a
      // crash cannot leave one without the other.
      Statement advance = prepare("UPDATE pools SET next_position = ? WHERE name = ?");
      advance.bind(1, static_cast<std::int64_t>(position));
      advance.bind(2, pool_name);
      advance.step_done();
    });
    return taken;
  }

  // Stores a board's record and settles its number in one transaction. A record_id that is there
  // already changes nothing, so a caller unsure whether its first try arrived can send the record
  // again.
  Finished finish(const BoardRecord& record) override {
    Finished finished = Finished::kept;
    transaction([&] {
      Statement insert = prepare(
          "INSERT INTO records (record_id, station, slot, pool, serial_number, result, error_kind, seconds, "
          "started_at, finished_at, record) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (record_id) DO "
          "NOTHING");
      insert.bind(1, record.record_id);
      insert.bind(2, record.station);
      insert.bind(3, record.slot);
      // Pool and number are stored as a pair; if one is missing, both columns are NULL and no
      // serial is touched below.
      if (record.pool && record.serial_number) {
        insert.bind(4, *record.pool);
        insert.bind(5, static_cast<std::int64_t>(*record.serial_number));
      } else {
        insert.bind_null(4);
        insert.bind_null(5);
      }
      insert.bind(6, record.result);
      if (record.error_kind.empty()) {
        insert.bind_null(7);
      } else {
        insert.bind(7, record.error_kind);
      }
      insert.bind(8, record.seconds);
      insert.bind(9, record.started_at);
      insert.bind(10, record.finished_at);
      insert.bind(11, record.json);
      insert.step_done();
      // DO NOTHING is no error, so the count of changed rows is what tells a new record from a
      // repeated one.
      if (sqlite3_changes(database_.get()) != 1) {
        finished = Finished::kept_before;
        // Leaves the body only; transaction() still commits.
        return;
      }
      if (!record.pool || !record.serial_number) return;
      Statement update = prepare(
          "UPDATE serials SET state = ?, slot = ?, record_id = ?, finished_at = ? WHERE pool = ? AND value = ? AND "
          "station = ? AND state = 'reserved'");
      // A result other than "ok" uses up the number as well: it becomes void and does not return
      // to the pool.
      update.bind(1, std::string(record.result == "ok" ? "used" : "void"));
      update.bind(2, record.slot);
      update.bind(3, record.record_id);
      update.bind(4, record.finished_at);
      update.bind(5, *record.pool);
      update.bind(6, static_cast<std::int64_t>(*record.serial_number));
      update.bind(7, record.station);
      update.step_done();
      // The condition on station and state spares numbers of other stations and those settled
      // before. The new record is kept even then, and the return value reports the mismatch.
      if (sqlite3_changes(database_.get()) != 1) finished = Finished::number_not_reserved;
    });
    return finished;
  }

  // Voids the station's reserved numbers and returns how many changed. An empty list means all of
  // them, in whichever pool, and pool_name is not looked at.
  int void_reserved(const std::string& station, const std::string& pool_name,
                    const std::vector<std::uint64_t>& values) override {
    int voided = 0;
    transaction([&] {
      // SQL text, not a value: bound as a parameter it would be stored as this string instead of
      // being evaluated.
      const char* now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
      if (values.empty()) {
        Statement update = prepare(std::string("UPDATE serials SET state = 'void', finished_at = ") + now +
                                   " WHERE station = ? AND state = 'reserved'");
        update.bind(1, station);
        update.step_done();
        voided = sqlite3_changes(database_.get());
        return;
      }
      Statement update = prepare(std::string("UPDATE serials SET state = 'void', finished_at = ") + now +
                                 " WHERE station = ? AND pool = ? AND value = ? AND state = 'reserved'");
      for (const std::uint64_t value : values) {
        update.reset();
        update.bind(1, station);
        update.bind(2, pool_name);
        update.bind(3, static_cast<std::int64_t>(value));
        update.step_done();
        // Adds 1 or 0 per value where pool and value are a key: of three values, one of them used
        // already, two are counted.
        voided += sqlite3_changes(database_.get());
      }
    });
    return voided;
  }

  void claim_station(const std::string& station) override {
    // SQLite has no session locks; a lock file beside the database, held
    // while this process lives, stands in. The stations of one SQLite file
    // share one PC, where flock can be trusted.
    std::string name;
    // Replaces characters such as a slash, which would point into another directory: "Bench 3/A"
    // gives "Bench_3_A". The cast is needed because isalnum is undefined for negative char values.
    for (const char c : station) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
    const std::string lock_path = path_ + ".station-" + name + ".lock";
    // O_CLOEXEC keeps programs started by this process from inheriting the descriptor, which would
    // hold the lock after the station has ended.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw LineError("cannot make " + lock_path + ": " + std::strerror(errno));
    // LOCK_NB makes a taken name fail at once instead of waiting for the other station to end.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      throw LineError("another station on this PC runs as '" + station +
                      "' on this line; give each station its own --station-name");
    }
    claim_ = fd;
  }

  std::vector<BoardRecord> records(const std::string& since) override {
    Statement select = prepare(
        "SELECT record_id, station, slot, pool, serial_number, result, coalesce(error_kind, ''), seconds, "
        "started_at, finished_at, record FROM records WHERE finished_at >= ? ORDER BY finished_at");
    // The comparison is one of text, and includes since itself. It follows time only if since is
    // written in the same form as finished_at.
    select.bind(1, since);
    std::vector<BoardRecord> found;
    while (select.step() == SQLITE_ROW) {
      BoardRecord& record = found.emplace_back();
      record.record_id = select.text(0);
      record.station = select.text(1);
      record.slot = select.text(2);
      if (!select.null(3)) record.pool = select.text(3);
      if (!select.null(4)) record.serial_number = static_cast<std::uint64_t>(select.integer(4));
      record.result = select.text(5);
      record.error_kind = select.text(6);
      record.seconds = sqlite3_column_double(select.get(), 7);
      record.started_at = select.text(8);
      record.finished_at = select.text(9);
      record.json = select.text(10);
    }
    return found;
  }

  std::vector<NumberRow> numbers(const std::string& since) override {
    // Selects by the time of reservation, so a number reserved before since is left out even if
    // its board finished later.
    Statement select = prepare("SELECT station, coalesce(slot, ''), state FROM serials WHERE reserved_at >= ?");
    select.bind(1, since);
    std::vector<NumberRow> found;
    while (select.step() == SQLITE_ROW) {
      const std::string state = select.text(2);
      found.push_back({select.text(0), select.text(1),
                       state == "used"   ? NumberState::used
                       : state == "void" ? NumberState::void_
                                         : NumberState::reserved});
    }
    return found;
  }

 private:
  // One prepared statement, finalized at the end of its scope. Parameters count from 1 and columns
  // from 0, as in SQLite. It refers to its line and must not outlive it.
  class Statement {
   public:
    Statement(SqliteLine& line, const std::string& sql) : line_(line) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(line.database_.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) line.fail();
      statement_.reset(statement);
    }
    [[nodiscard]] sqlite3_stmt* get() const { return statement_.get(); }
    void bind(int index, const std::string& text) {
      // SQLITE_TRANSIENT has SQLite copy the text at once, so temporaries can be bound, as
      // finish() does with the state.
      sqlite3_bind_text(get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(get(), index, value); }
    void bind(int index, double value) { sqlite3_bind_double(get(), index, value); }
    void bind_null(int index) { sqlite3_bind_null(get(), index); }
    void reset() {
      sqlite3_reset(get());
      // sqlite3_reset alone keeps the old values; after this a parameter not bound again is NULL.
      sqlite3_clear_bindings(get());
    }
    // SQLITE_ROW, SQLITE_DONE or SQLITE_CONSTRAINT_UNIQUE; anything else throws.
    int step() {
      const int code = sqlite3_step(get());
      if (code == SQLITE_ROW || code == SQLITE_DONE) return code;
      // Callers test for one code, whether the clash was on a primary key or on another unique
      // key.
      if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) return SQLITE_CONSTRAINT_UNIQUE;
      line_.fail();
    }
    // For writes where a duplicate is an error with no message of its own.
    void step_done() {
      if (step() == SQLITE_CONSTRAINT_UNIQUE) line_.fail();
    }
    void step_row() {
      if (step() != SQLITE_ROW) throw LineError(line_.shown_ + ": no answer to a question that always has one");
    }
    [[nodiscard]] std::int64_t integer(int column) const { return sqlite3_column_int64(get(), column); }
    [[nodiscard]] bool null(int column) const { return sqlite3_column_type(get(), column) == SQLITE_NULL; }
    [[nodiscard]] std::string text(int column) const {
      // The text is fetched before its length, because the fetch may convert the value and so
      // change the byte count. NULL becomes an empty string; ask null() first where the difference
      // matters.
      const auto* bytes = sqlite3_column_text(get(), column);
      return bytes == nullptr ? std::string()
                              : std::string(reinterpret_cast<const char*>(bytes),
                                            static_cast<std::size_t>(sqlite3_column_bytes(get(), column)));
    }

   private:
    SqliteLine& line_;
    std::unique_ptr<sqlite3_stmt, StatementFinalize> statement_;
  };

  Statement prepare(const std::string& sql) { return Statement(*this, sql); }

  // Reads the connection's latest error, so it has to be called before anything else is run on the
  // connection.
  [[noreturn]] void fail() const {
    const std::string why = sqlite3_errmsg(database_.get());
    const int code = sqlite3_extended_errcode(database_.get());
    // An extended code carries its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and
    // 517 & 0xff is 5, SQLITE_BUSY.
    if (code == SQLITE_BUSY || (code & 0xff) == SQLITE_BUSY) {
      throw LineUnreachable(shown_ + " stayed locked by another station for " +
                            std::to_string(busy_patience_ms / 1000) + " s: " + why);
    }
    throw LineError(shown_ + ": " + why);
  }

  void exec(const std::string& sql) {
    char* problem = nullptr;
    if (sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, &problem) != SQLITE_OK) {
      // Copied first, since the next line frees SQLite's buffer.
      const std::string why = problem != nullptr ? problem : sqlite3_errmsg(database_.get());
      sqlite3_free(problem);
      const int code = sqlite3_extended_errcode(database_.get());
      if ((code & 0xff) == SQLITE_BUSY) throw LineUnreachable(shown_ + " stayed locked by another station: " + why);
      throw LineError(shown_ + ": " + why);
    }
  }

  // Runs body under the write lock, commits when it returns and rolls back when it throws. It must
  // not be nested: SQLite refuses a BEGIN inside a transaction.
  void transaction(const std::function<void()>& body) {
    // Stands outside the try, because after a failed BEGIN there is nothing to roll back.
    exec("BEGIN IMMEDIATE");
    try {
      body();
    } catch (...) {
      exec("ROLLBACK");
      throw;
    }
    exec("COMMIT");
  }

  // Returns 0 for a file without tables. One with tables but no line_schema is refused, which
  // keeps init() from adding a line to some other program's database.
  int version() {
    Statement table = prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'line_schema'");
    table.step_row();
    if (table.integer(0) == 0) {
      Statement any = prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
      any.step_row();
      if (any.integer(0) != 0) throw LineError(shown_ + " holds tables of something else than a line");
      return 0;
    }
    Statement select = prepare("SELECT max(version) FROM line_schema");
    select.step_row();
    return static_cast<int>(select.integer(0));
  }

  [[nodiscard]] LineError newer(int found) const {
    return LineError(shown_ + " is at schema version " + std::to_string(found) + ", newer than this program's " +
                     std::to_string(schema_version) + "; use the tarnwick-cli that made it, or a newer one");
  }
  [[nodiscard]] LineError no_pool(const std::string& name) const {
    return LineError("the line " + shown_ + " has no pool '" + name + "'; make it with 'tarnwick-cli line pool' or " +
                     "'tarnwick-cli line import-serials'");
  }

  std::string path_;
  std::string shown_;
  std::unique_ptr<sqlite3, DatabaseClose> database_;
  // -1 while no station is claimed.
  int claim_ = -1;
};

}  // namespace

std::unique_ptr<Line> open_sqlite_line(const LineUrl& url, Opening opening) {
  return std::make_unique<SqliteLine>(url, opening);
}

}  // namespace tarnwick::line
