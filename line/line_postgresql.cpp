// The line in PostgreSQL, for the stations of many PCs: a module of its own
// (see line_backends.h), with libpq's reading of the line's URL. Each question is one
// statement where it can be (a round trip), so that the database's share of
// a board stays small; the statements' own atomicity and the tables' keys
// do the rest.
#include <libpq-fe.h>
#include <sys/socket.h>

#include <pqxx/pqxx>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "line/line.h"
#include "line/line_backends.h"
#include "line/schema.h"

namespace tarnwick::line {
namespace {

// The advisory locks of this program: one space, keyed by a hash of the name.
constexpr int lock_space = 0x7461726e;  // "tarn"

// A server that holds a connection open and never answers (stopped, or
// swapping itself to death) gets this long for any one question; then the
// connection is cut from here, since libpq itself would wait for ever.
constexpr std::chrono::seconds answer_patience{10};

// An SQL expression, not a value: it is spliced into the statement's text, so the time is the
// database's and not each PC's own clock. The form is that of a board's `started_at`, at a fixed
// width, so that such texts sort in the order of time.
const char* const now_text = "to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";

// libpq ends its messages with a newline, and a connection's with a few lines.
std::string one_line(std::string text) {
  // What libpqxx says of a connection it already knows to be gone.
  if (text.starts_with("Could not obtain client encoding")) return "the connection to it was lost";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Each run of blanks becomes one space and leading ones vanish, since a blank is dropped while
  // the line is empty or already ends in a space: "a\n\t b" comes out as "a b".
  std::string line;
  for (const char c : text) {
    const bool blank = c == '\n' || c == '\t' || c == ' ';
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
  }
  return line;
}

// What libpq allocates has to go back through libpq's own functions; these let a unique_ptr do
// that on every way out, exceptions included.
struct ConninfoFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
struct TextFree {
  void operator()(char* text) const { PQfreemem(text); }
};

// Settings that keep a cut-off database from holding a board for minutes:
// a connection attempt, and a sent query that is never acknowledged, give
// up within seconds. The user's own values win.
// The server is asked the same of its end (`options`), so that a station
// cut off is let go of within seconds too: its session holds the station's
// claim on its name, which the station takes again once it is back.
constexpr const char* patience[][2] = {
    {"connect_timeout", "5"},
    {"tcp_user_timeout", "5000"},
    {"keepalives_idle", "5"},
    {"keepalives_interval", "2"},
    {"keepalives_count", "2"},
    {"application_name", "tarnwick-cli"},
    {"options",
     "-c%20tcp_keepalives_idle%3D5%20-c%20tcp_keepalives_interval%3D2%20-c%20tcp_keepalives_count%3D2%20-c%20tcp_"
     "user_timeout%3D5000"}};

// Lets libpq judge the URL, then keeps the user's text as it is and only appends the settings of
// `patience` that it does not name. The parse fills in no defaults and reads no environment, so a
// password in PGPASSWORD does not trip the check below.
LineUrl postgresql_url(std::string_view text) {
  char* problem = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfoParse(std::string(text).c_str(), &problem));
  // Taken over only after the parse, which is what sets `problem`; it stays null when there is
  // nothing to say.
  std::unique_ptr<char, TextFree> owned_problem(problem);
  if (!options) {
    std::string why = problem != nullptr ? problem : "libpq cannot read it";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    // libpq quotes the URI, which may hold a password.
    const std::string whole(text);
    for (std::size_t at = why.find(whole); at != std::string::npos; at = why.find(whole))
      why.replace(at, whole.size(), "...");
    // Where libpq introduces its quote with this phrase, the phrase and all after it go, and the
    // reason before it stays.
    if (const auto at = why.find(" in URI: \""); at != std::string::npos) why.erase(at);
    throw LineError("the line's URL does not parse: " + why);
  }
  LineUrl url;
  url.engine = LineUrl::Engine::postgresql;
  std::string user, host, port, dbname;
  std::string query;
  // One flag for each row of `patience`, set when the URL names that setting itself.
  bool has[std::size(patience)] = {};
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    // libpq lists every setting it knows, up to a null keyword; a null value means that the URL
    // does not mention it.
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "password" && *option->val != '\0') {
      throw LineError(
          "the line's URL holds a password, which the process list and the logs would show; give it in "
          "~/.pgpass, PGPASSFILE or PGPASSWORD instead");
    }
    if (keyword == "user") user = option->val;
    // The first of the two that libpq lists with a value is kept. It serves the messages only, as
    // the connection is made from the whole text.
    if (keyword == "host" || keyword == "hostaddr") host = host.empty() ? option->val : host;
    if (keyword == "port") port = option->val;
    if (keyword == "dbname") dbname = option->val;
    for (std::size_t i = 0; i < std::size(patience); ++i) has[i] = has[i] || keyword == patience[i][0];
  }
  url.connect = std::string(text);
  bool first = url.connect.find('?') == std::string::npos;
  for (std::size_t i = 0; i < std::size(patience); ++i) {
    if (has[i]) continue;
    url.connect += first ? '?' : '&';
    first = false;
    url.connect += std::string(patience[i][0]) + '=' + patience[i][1];
  }
  url.shown =
      "postgresql://" + (user.empty() ? "" : user + '@') + host + (port.empty() ? "" : ':' + port) + '/' + dbname;
  return url;
}

// Every question goes through run(), which finds or remakes the connection, sets a deadline for
// the watchdog thread and turns libpqxx's exceptions into LineError or LineUnreachable. Only the
// fields after `watch_mutex_` are shared with that thread. The connection has no lock and there is
// just one deadline, so an object serves one calling thread at a time.
class PostgresqlLine final : public Line {
 public:
  // Connects at once, so that a database out of reach is told when the line is opened, before
  // there is a thread to stop.
  explicit PostgresqlLine(const LineUrl& url) : url_(url) {
    connection();
    watchdog_ = std::jthread([this](const std::stop_token& stop) { watch(stop); });
  }

  ~PostgresqlLine() override {
    {
      // Under the lock, so that the watchdog cannot miss it between its
      // look at the stop and its wait.
      const std::lock_guard lock(watch_mutex_);
      watchdog_.request_stop();
    }
    // The watchdog waits on a plain condition variable, which a stop request alone does not wake.
    // The thread is joined when `watchdog_` is destroyed, right after this body.
    watch_wake_.notify_all();
  }

  int init() override {
    int found = 0;
    run([&](pqxx::connection& connection) {
      pqxx::work work(connection);
      // Two inits at once make the tables once.
      work.exec_params("SELECT pg_advisory_xact_lock($1, 0)", lock_space);
      // Read only once the lock is held: an init that had to wait for another then sees the
      // finished tables and has no step left to run.
      found = version(work);
      if (found > schema_version) throw newer(found);
      if (found == 0) work.exec("CREATE TABLE line_schema (version INTEGER NOT NULL)");
      const auto steps = schema_steps("BIGINT", "DOUBLE PRECISION");
      // steps[n] leads from version n to n + 1, so an empty database (0) runs them all and one at
      // schema_version runs none.
      for (int step = found; step < schema_version; ++step) {
        for (const std::string& statement : steps[step]) work.exec(statement);
      }
      // Leaves a single row, whatever version was there before.
      work.exec("DELETE FROM line_schema");
      work.exec_params("INSERT INTO line_schema (version) VALUES ($1)", schema_version);
      // PostgreSQL makes tables inside the transaction too, so an exception before this line
      // leaves the database as it was. The advisory lock goes with the transaction.
      work.commit();
    });
    return found;
  }

  void check_schema() override {
    run([&](pqxx::connection& connection) {
      pqxx::read_transaction work(connection);
      const int found = version(work);
      if (found == 0) throw LineError(url_.shown + " holds no line yet; make it with 'tarnwick-cli line init URL'");
      if (found > schema_version) throw newer(found);
      if (found < schema_version) {
        throw LineError(url_.shown + " is at schema version " + std::to_string(found) + "; bring it to " +
                        std::to_string(schema_version) + " with 'tarnwick-cli line init URL'");
      }
    });
  }

  void make_counter_pool(const std::string& name, std::uint64_t start, std::uint64_t step) override {
    run([&](pqxx::connection& connection) {
      pqxx::nontransaction work(connection);
      // A name that is taken gives no error but zero affected rows, which the next line turns into
      // words. In a nontransaction each statement commits by itself, so there is no commit to
      // call.
      const pqxx::result made = work.exec_params(
          "INSERT INTO pools (name, kind, start, step) VALUES ($1, 'counter', $2, $3) ON CONFLICT DO NOTHING", name,
          static_cast<std::int64_t>(start), static_cast<std::int64_t>(step));
      if (made.affected_rows() != 1) throw LineError("the line " + url_.shown + " has a pool '" + name + "' already");
    });
  }

  void import_serials(const std::string& name, const std::vector<std::uint64_t>& values) override {
    run([&](pqxx::connection& connection) {
      pqxx::work work(connection);
      work.exec_params("INSERT INTO pools (name, kind) VALUES ($1, 'list') ON CONFLICT DO NOTHING", name);
      // FOR UPDATE holds the pool's row until the commit. A second import, or a reserve, which
      // updates the same row, waits here, so the position read next cannot go stale before the
      // values are in.
      const pqxx::row pool_row = work.exec_params1("SELECT kind FROM pools WHERE name = $1 FOR UPDATE", name);
      if (pool_row[0].as<std::string>() != "list") {
        throw LineError("the pool '" + name + "' of " + url_.shown + " counts; it takes no list");
      }
      // After every position already given out, so that numbers added to a
      // used-up list are handed out too.
      const pqxx::row next = work.exec_params1(
          "SELECT greatest(coalesce((SELECT max(position) + 1 FROM pool_values WHERE pool = $1), 0), next_position) "
          "FROM pools WHERE name = $1",
          name);
      // The values travel as one PostgreSQL array literal, such as {901,902}, in one round trip
      // however long the list is. An empty list gives {}: the pool is made and no value is added.
      std::string array = "{";
      for (const std::uint64_t value : values) {
        if (array.size() > 1) array += ',';
        array += std::to_string(value);
      }
      array += '}';
      try {
        // Ordinality counts from 1, hence the - 1. With three values at positions 0 to 2 and a
        // next_position of 10, because reserve() counted past the end, the new values 901 and 902
        // go to positions 10 and 11, where the next reserve looks.
        work.exec_params(
            "INSERT INTO pool_values (pool, position, value) SELECT $1, $2 + ordinality - 1, value FROM "
            "unnest($3::bigint[]) WITH ORDINALITY AS list (value, ordinality)",
            name, next[0].as<std::int64_t>(), array);
      } catch (const pqxx::unique_violation& error) {
        // Caught here since run() would pass on only the database's words. Leaving with `work`
        // uncommitted rolls everything back, a pool made just above included.
        throw LineError("the pool '" + name + "' of " + url_.shown +
                        " holds a number of the list already, or the list has one twice (" + one_line(error.what()) +
                        "); nothing was imported");
      }
      work.commit();
    });
  }

  std::optional<Pool> pool(const std::string& name) override {
    std::optional<Pool> found;
    run([&](pqxx::connection& connection) {
      pqxx::nontransaction work(connection);
      const pqxx::result rows = work.exec_params(
          "SELECT kind, start, step, next_position, (SELECT count(*) FROM pool_values WHERE pool = $1) FROM pools "
          "WHERE name = $1",
          name);
      // Leaves the lambda only; `found` stays empty, which is the answer for an unknown name.
      if (rows.empty()) return;
      Pool pool;
      pool.name = name;
      pool.counter = rows[0][0].as<std::string>() == "counter";
      pool.start = static_cast<std::uint64_t>(rows[0][1].as<std::int64_t>());
      pool.step = static_cast<std::uint64_t>(rows[0][2].as<std::int64_t>());
      // For a list this can be more than `size`, as reserve() also counts positions past the end.
      pool.handed_out = static_cast<std::uint64_t>(rows[0][3].as<std::int64_t>());
      if (!pool.counter) pool.size = static_cast<std::uint64_t>(rows[0][4].as<std::int64_t>());
      found = pool;
    });
    return found;
  }

  std::vector<std::uint64_t> reserve(const std::string& pool_name, const std::string& station, const std::string& slot,
                                     int count, std::uint64_t highest) override {
    std::vector<std::uint64_t> taken;
    // The database's BIGINT is signed, so a higher limit is brought down to the largest number it
    // can hold.
    const auto top = static_cast<std::int64_t>(std::min<std::uint64_t>(highest, INT64_MAX));
    run([&](pqxx::connection& connection) {
      // One statement: the pool's row is locked by its update until the
      // numbers are in, and a number already in the table fails it whole.
      // Positions past the end of a list, or past a number too large for the
      // stamp, are counted as taken; nothing after them could be used either
      // way, and numbers imported later go after them.
      pqxx::nontransaction work(connection);
      // A counter with start 1000, step 2 and next_position 5, asked for 3: `p` moves
      // next_position to 8 and gives first = 5, and `g` lists 1010, 1012 and 1014. With `highest`
      // at 1013, `cut` gives n = 2, so 1010 and 1012 are inserted and position 7 is passed over.
      // In a list, a position without a value is NULL and cuts at the same place. The numbers come
      // back in the order of `i`.
      const pqxx::result rows = work.exec_params(
          std::string("WITH p AS (UPDATE pools SET next_position = next_position + $4 WHERE name = $1 "
                      "RETURNING kind, start, step, next_position - $4 AS first), "
                      "g AS (SELECT i, CASE WHEN p.kind = 'counter' THEN p.start + p.step * (p.first + i) "
                      "ELSE v.value END AS value FROM p CROSS JOIN generate_series(0, $4 - 1) AS i "
                      "LEFT JOIN pool_values v ON v.pool = $1 AND v.position = p.first + i), "
                      "cut AS (SELECT coalesce(min(i), $4) AS n FROM g WHERE value IS NULL OR value > $5), "
                      "ins AS (INSERT INTO serials (pool, value, state, station, slot, reserved_at) "
                      "SELECT $1, value, 'reserved', $2, NULLIF($3, ''), ") +
              now_text +
              " FROM g, cut WHERE g.i < cut.n ORDER BY g.i RETURNING value) "
              "SELECT value FROM (SELECT g.i, ins.value FROM ins JOIN g USING (value) UNION ALL SELECT -1, NULL FROM p "
              "WHERE NOT EXISTS (SELECT 1 FROM ins)) AS taken ORDER BY i",
          pool_name, station, slot, count, top);
      // The statement tells two cases apart: no row at all means there is no such pool, while one
      // row holding NULL means the pool is there but gave nothing.
      if (rows.empty()) throw no_pool(pool_name);
      for (const auto& row : rows) {
        if (!row[0].is_null()) taken.push_back(static_cast<std::uint64_t>(row[0].as<std::int64_t>()));
      }
    });
    return taken;
  }

  Finished finish(const BoardRecord& record) override {
    Finished finished = Finished::kept;
    // A number counts only together with its pool. Otherwise both are sent as empty texts, which
    // NULLIF stores as NULL and which match no row of serials.
    const bool numbered = record.pool && record.serial_number;
    run([&](pqxx::connection& connection) {
      pqxx::nontransaction work(connection);
      // The update of the number depends on `r`, the row just inserted. When the record_id is
      // there already, `r` is empty and the number is left alone, so the same record can be sent
      // again after a lost answer. Any result but "ok" voids the number.
      const pqxx::row counts = work.exec_params1(
          "WITH r AS (INSERT INTO records (record_id, station, slot, pool, serial_number, result, error_kind, "
          "seconds, started_at, finished_at, record) VALUES ($1, $2, $3, NULLIF($4, ''), NULLIF($5, '')::bigint, $6, "
          "NULLIF($7, ''), $8, $9, $10, $11) ON CONFLICT (record_id) DO NOTHING RETURNING record_id), "
          "s AS (UPDATE serials SET state = $12, slot = $3, record_id = $1, finished_at = $10 WHERE pool = "
          "NULLIF($4, '') AND value = NULLIF($5, '')::bigint AND station = $2 AND state = 'reserved' AND EXISTS "
          "(SELECT 1 FROM r) RETURNING 1) "
          "SELECT (SELECT count(*) FROM r), (SELECT count(*) FROM s)",
          record.record_id, record.station, record.slot, numbered ? *record.pool : std::string(),
          numbered ? std::to_string(*record.serial_number) : std::string(), record.result, record.error_kind,
          record.seconds, record.started_at, record.finished_at, record.json,
          std::string(record.result == "ok" ? "used" : "void"));
      // The record's count comes first: a repeated record touches no number either, and would
      // otherwise be reported as one that is no longer reserved.
      if (counts[0].as<int>() == 0) {
        finished = Finished::kept_before;
      } else if (numbered && counts[1].as<int>() == 0) {
        finished = Finished::number_not_reserved;
      }
    });
    return finished;
  }

  // Only rows still in the state reserved are touched, so a used number stays used and a second
  // call with the same values returns 0.
  int void_reserved(const std::string& station, const std::string& pool_name,
                    const std::vector<std::uint64_t>& values) override {
    int voided = 0;
    std::string array = "{";
    for (const std::uint64_t value : values) {
      if (array.size() > 1) array += ',';
      array += std::to_string(value);
    }
    array += '}';
    run([&](pqxx::connection& connection) {
      pqxx::nontransaction work(connection);
      const pqxx::result done =
          values.empty()
              ? work.exec_params(std::string("UPDATE serials SET state = 'void', finished_at = ") + now_text +
                                     " WHERE station = $1 AND state = 'reserved'",
                                 station)
              : work.exec_params(std::string("UPDATE serials SET state = 'void', finished_at = ") + now_text +
                                     " WHERE station = $1 AND pool = $2 AND value = ANY ($3::bigint[]) AND state = "
                                     "'reserved'",
                                 station, pool_name, array);
      voided = static_cast<int>(done.affected_rows());
    });
    return voided;
  }

  void claim_station(const std::string& station) override {
    // Set before run(), because connection() may have to connect anew and then takes the claim by
    // this name itself. Taking it once more in the same session succeeds, as a PostgreSQL advisory
    // lock can be held several times by its owner.
    claimed_ = station;
    run([&](pqxx::connection& connection) { take_claim(connection); });
  }

  std::vector<BoardRecord> records(const std::string& since) override {
    std::vector<BoardRecord> found;
    run([&](pqxx::connection& connection) {
      pqxx::nontransaction work(connection);
      const pqxx::result rows = work.exec_params(
          "SELECT record_id, station, slot, pool, serial_number, result, coalesce(error_kind, ''), seconds, "
          "started_at, finished_at, record FROM records WHERE finished_at >= $1 ORDER BY finished_at",
          since);
      found.clear();
      for (const auto& row : rows) {
        BoardRecord& record = found.emplace_back();
        record.record_id = row[0].as<std::string>();
        record.station = row[1].as<std::string>();
        record.slot = row[2].as<std::string>();
        // NULL in either column leaves the optional empty: a board that was recorded without a
        // number.
        if (!row[3].is_null()) record.pool = row[3].as<std::string>();
        if (!row[4].is_null()) record.serial_number = static_cast<std::uint64_t>(row[4].as<std::int64_t>());
        record.result = row[5].as<std::string>();
        record.error_kind = row[6].as<std::string>();
        record.seconds = row[7].as<double>();
        record.started_at = row[8].as<std::string>();
        record.finished_at = row[9].as<std::string>();
        record.json = row[10].as<std::string>();
      }
    });
    return found;
  }

  std::vector<NumberRow> numbers(const std::string& since) override {
    std::vector<NumberRow> found;
    run([&](pqxx::connection& connection) {
      pqxx::nontransaction work(connection);
      // Chosen by when the number was reserved, not by when its board finished, and in no
      // particular order.
      const pqxx::result rows =
          work.exec_params("SELECT station, coalesce(slot, ''), state FROM serials WHERE reserved_at >= $1", since);
      found.clear();
      for (const auto& row : rows) {
        const std::string state = row[2].as<std::string>();
        // Any state text other than "used" and "void" is read as reserved.
        found.push_back({row[0].as<std::string>(), row[1].as<std::string>(),
                         state == "used"   ? NumberState::used
                         : state == "void" ? NumberState::void_
                                           : NumberState::reserved});
      }
    });
    return found;
  }

 private:
  // The connection, made again after it was lost (with the station's claim
  // taken again). Throws LineUnreachable when it cannot be made.
  pqxx::connection& connection() {
    // libpqxx learns of a lost connection only by using it, so one that looks open here can still
    // fail in the question that follows; run() then drops it, and the next call arrives at the
    // lines below.
    if (connection_ && connection_->is_open()) return *connection_;
    connection_.reset();
    try {
      auto made = std::make_unique<pqxx::connection>(url_.connect);
      // The claim comes before the connection is stored. If another station took the name in the
      // meantime, the exception discards the new connection, `connection_` stays empty, and no
      // question is asked without the claim.
      if (!claimed_.empty()) take_claim(*made);
      connection_ = std::move(made);
    } catch (const pqxx::broken_connection& error) {
      throw LineUnreachable(url_.shown + ": " + one_line(error.what()));
    }
    return *connection_;
  }

  void take_claim(pqxx::connection& connection) {
    pqxx::nontransaction work(connection);
    // The "try" form answers false at once instead of waiting for the other holder. The lock
    // belongs to the session, so it lasts as long as the connection and is gone with it. Two names
    // with the same hash count as one.
    const pqxx::row held = work.exec_params1("SELECT pg_try_advisory_lock($1, hashtext($2))", lock_space, claimed_);
    if (!held[0].as<bool>()) {
      throw LineError("another station runs as '" + claimed_ + "' on " + url_.shown +
                      "; give each station its own --station-name");
    }
  }

  // Cuts the connection whose question is past its deadline.
  void watch(const std::stop_token& stop) {
    std::unique_lock lock(watch_mutex_);
    while (!stop.stop_requested()) {
      if (!deadline_) {
        // No question is out: sleeps until run() sets a deadline or the destructor asks for the
        // stop.
        watch_wake_.wait(lock);
        continue;
      }
      // The deadline is looked at again after the timeout, since a question may have ended, and
      // another begun with a later deadline, before this thread had the mutex back. Any other
      // wake-up just goes round the loop.
      if (watch_wake_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
          std::chrono::steady_clock::now() >= *deadline_) {
        ::shutdown(watched_, SHUT_RDWR);
        // shutdown() ends the wait of the thread stuck in libpq but leaves the descriptor to
        // libpq, which still has to close it. The flag tells run() why the question failed.
        cut_ = true;
        deadline_.reset();
      }
    }
  }

  // Asks once and never repeats `body` itself; trying again is up to the caller. The deadline
  // covers the whole body, so the several statements of an import share the ten seconds. A
  // LineError thrown by the body passes through as it is, since only libpqxx's exceptions are
  // caught.
  void run(const std::function<void(pqxx::connection&)>& body) {
    pqxx::connection& open = [&]() -> pqxx::connection& {
      try {
        return connection();
      } catch (const pqxx::failure& error) {
        connection_.reset();
        throw LineUnreachable(url_.shown + ": " + one_line(error.what()));
      }
    }();
    {
      const std::lock_guard lock(watch_mutex_);
      // Set together under the lock, so that the watchdog never pairs a new deadline with an old
      // socket. A `cut_` left over from an earlier question would give the wrong reason for the
      // next failure.
      watched_ = open.sock();
      cut_ = false;
      deadline_ = std::chrono::steady_clock::now() + answer_patience;
    }
    // The watchdog may be in its wait without a time limit and would not see the deadline
    // otherwise.
    watch_wake_.notify_all();
    // Takes the deadline away however the body ends, by return or by exception, so that an idle
    // connection is not cut ten seconds later.
    struct Unwatch {
      PostgresqlLine& line;
      ~Unwatch() {
        const std::lock_guard lock(line.watch_mutex_);
        line.deadline_.reset();
      }
    } unwatch{*this};
    // Drops the connection, so that the next question makes a new one; `open` must not be used
    // after this. When the watchdog did the cutting, the message says "no answer for 10 s" in
    // place of libpqxx's words about a lost connection.
    const auto unanswered = [&](const std::string& why) {
      connection_.reset();
      const std::lock_guard lock(watch_mutex_);
      return LineUnreachable(url_.shown + ": " +
                             (cut_ ? "no answer for " + std::to_string(answer_patience.count()) + " s" : why));
    };
    try {
      body(open);
    } catch (const pqxx::broken_connection& error) {
      throw unanswered(one_line(error.what()));
    } catch (const pqxx::in_doubt_error& error) {
      // The connection went during a commit, so nobody here knows whether it took effect.
      throw unanswered(one_line(error.what()));
    } catch (const pqxx::sql_error& error) {
      // A statement cut short by a lost connection is not the statement's fault.
      bool cut = false;
      {
        const std::lock_guard lock(watch_mutex_);
        cut = cut_;
      }
      if (cut || (connection_ && !connection_->is_open())) throw unanswered(one_line(error.what()));
      // The server answered and refused. The connection stays for the next question, and the plain
      // LineError tells the caller that waiting will not help.
      throw LineError(url_.shown + ": " + one_line(error.what()));
    } catch (const pqxx::failure& error) {
      throw unanswered(one_line(error.what()));
    }
  }

  int version(pqxx::transaction_base& work) {
    // to_regclass gives NULL for a missing table, where naming the table in a query would be an
    // error and end the transaction that init() still needs.
    const pqxx::row table = work.exec1("SELECT to_regclass('line_schema') IS NOT NULL");
    if (!table[0].as<bool>()) {
      // Without line_schema only an empty schema counts as version 0; tables of some other program
      // are refused before init() could add its own beside them.
      const pqxx::row any = work.exec1("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()");
      if (any[0].as<int>() != 0) throw LineError(url_.shown + " holds tables of something else than a line");
      return 0;
    }
    return work.exec1("SELECT coalesce(max(version), 0) FROM line_schema")[0].as<int>();
  }

  [[nodiscard]] LineError newer(int found) const {
    return LineError(url_.shown + " is at schema version " + std::to_string(found) + ", newer than this program's " +
                     std::to_string(schema_version) + "; use the tarnwick-cli that made it, or a newer one");
  }
  [[nodiscard]] LineError no_pool(const std::string& name) const {
    return LineError("the line " + url_.shown + " has no pool '" + name +
                     "'; make it with 'tarnwick-cli line pool' or 'tarnwick-cli line import-serials'");
  }

  LineUrl url_;
  // Empty until claim_station(); it outlives the connection so that a new one can take the claim
  // again.
  std::string claimed_;
  std::unique_ptr<pqxx::connection> connection_;
  std::mutex watch_mutex_;  // what follows
  std::condition_variable watch_wake_;
  // Set only while a question is out.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // A copy of the socket's number, so that the watchdog never touches the connection object, which
  // belongs to the calling thread.
  int watched_ = -1;
  bool cut_ = false;
  std::jthread watchdog_;  // last: stops first
};

}  // namespace

}  // namespace tarnwick::line

const tarnwick::line::PostgresqlModule* tarnwick_line_postgresql_module() {
  using namespace tarnwick::line;
  // Lambdas without captures turn into the plain function pointers the struct asks for, and the
  // second also turns the unique_ptr into one of the base class. The table is static, so the
  // caller gets a pointer it must not free. The code of every Line made here lives in this module,
  // which therefore has to stay loaded as long as one exists.
  static const PostgresqlModule module{
      TARNWICK_VERSION, [](std::string_view text) { return postgresql_url(text); },
      [](const LineUrl& url) -> std::unique_ptr<Line> { return std::make_unique<PostgresqlLine>(url); }};
  return &module;
}
