/*
 * Keeps board records in a local SQLite table until the line's database has them. add() writes a
 * row, waiting() reads all rows back in the order they were added, and forward() passes each one
 * to Line::finish before remove() deletes it. The three methods share one connection and take the
 * mutex for their whole run. A failing SQLite call in them becomes a LineError with SQLite's own
 * message.
 */
#include "line/spool.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

namespace tarnwick::line {
namespace {

// The order matters twice: add() binds these as parameters 1 to 11 and waiting() reads them as
// columns 0 to 10, so pool is 4 there and 3 here. A change to the list needs both methods changed
// with it.
constexpr const char* columns =
    "record_id, station, slot, pool, serial_number, result, error_kind, seconds, started_at, finished_at, record";

// Ends a statement on every way out, a thrown LineError included. An unfinalized statement would
// keep sqlite3_close from closing the connection.
struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

}  // namespace

Spool::Spool(const std::string& path) : path_(path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ignored;
  // A failure here is dropped because opening the file below then fails too and reports it. A bare
  // file name has no folder to make.
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  if (sqlite3_open_v2(path.c_str(), &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite can hand back a connection even when opening fails. Its message is copied before the
    // close that frees it, and the close is done here because a throwing constructor never reaches
    // the destructor.
    const std::string why = database_ != nullptr ? sqlite3_errmsg(database_) : "out of memory";
    sqlite3_close(database_);
    database_ = nullptr;
    throw LineError("the spool " + path + " cannot be opened: " + why);
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(database_, 5000);
  char* problem = nullptr;
  // FULL: a record in the spool survives a power cut as the log's line does.
  const std::string make = std::string(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
      "CREATE TABLE IF NOT EXISTS spool (record_id TEXT PRIMARY KEY, station TEXT, slot TEXT, "
      "pool TEXT, serial_number INTEGER, result TEXT, error_kind TEXT, seconds REAL, "
      "started_at TEXT, finished_at TEXT, record TEXT, added INTEGER)");
  if (sqlite3_exec(database_, make.c_str(), nullptr, nullptr, &problem) != SQLITE_OK) {
    const std::string why = problem != nullptr ? problem : "unknown";
    sqlite3_free(problem);
    sqlite3_close(database_);
    database_ = nullptr;
    throw LineError("the spool " + path + " cannot be used: " + why);
  }
}

Spool::~Spool() { sqlite3_close(database_); }

void Spool::add(const BoardRecord& record) {
  const std::lock_guard lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  // A record id already in the spool changes nothing and raises no error, so the first row and its
  // place stay. added is one above the largest present: 1 in an empty table, 4 when 2 and 3 are
  // waiting.
  const std::string sql = std::string("INSERT OR IGNORE INTO spool (") + columns +
                          ", added) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, (SELECT coalesce(max(added), 0) + 1 FROM "
                          "spool))";
  if (sqlite3_prepare_v2(database_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw LineError("the spool " + path_ + ": " + sqlite3_errmsg(database_));
  }
  Statement insert(raw);
  const auto text = [&](int index, const std::string& value) {
    sqlite3_bind_text(raw, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  };
  text(1, record.record_id);
  text(2, record.station);
  text(3, record.slot);
  // A parameter left unbound is stored as NULL, which waiting() turns back into an absent value.
  if (record.pool) text(4, *record.pool);
  if (record.serial_number) sqlite3_bind_int64(raw, 5, static_cast<sqlite3_int64>(*record.serial_number));
  text(6, record.result);
  text(7, record.error_kind);
  sqlite3_bind_double(raw, 8, record.seconds);
  text(9, record.started_at);
  text(10, record.finished_at);
  text(11, record.json);
  if (sqlite3_step(raw) != SQLITE_DONE) throw LineError("the spool " + path_ + ": " + sqlite3_errmsg(database_));
}

// Returns copies and lets go of the mutex, so forward() can call remove() while going through
// them, and add() is not held up by a slow send.
std::vector<BoardRecord> Spool::waiting() {
  const std::lock_guard lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  const std::string sql = std::string("SELECT ") + columns + " FROM spool ORDER BY added";
  if (sqlite3_prepare_v2(database_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw LineError("the spool " + path_ + ": " + sqlite3_errmsg(database_));
  }
  Statement select(raw);
  const auto text = [&](int column) {
    // The text is fetched before its byte count, since fetching may convert the value and change
    // its length.
    const auto* bytes = sqlite3_column_text(raw, column);
    return bytes == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(bytes),
                                          static_cast<std::size_t>(sqlite3_column_bytes(raw, column)));
  };
  std::vector<BoardRecord> records;
  int code = 0;
  while ((code = sqlite3_step(raw)) == SQLITE_ROW) {
    BoardRecord& record = records.emplace_back();
    record.record_id = text(0);
    record.station = text(1);
    record.slot = text(2);
    if (sqlite3_column_type(raw, 3) != SQLITE_NULL) record.pool = text(3);
    if (sqlite3_column_type(raw, 4) != SQLITE_NULL) {
      record.serial_number = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 4));
    }
    record.result = text(5);
    record.error_kind = text(6);
    record.seconds = sqlite3_column_double(raw, 7);
    record.started_at = text(8);
    record.finished_at = text(9);
    record.json = text(10);
  }
  // The loop also ends on an error; throwing here keeps a partly read list from passing as the
  // whole spool.
  if (code != SQLITE_DONE) throw LineError("the spool " + path_ + ": " + sqlite3_errmsg(database_));
  return records;
}

void Spool::remove(const std::string& record_id) {
  const std::lock_guard lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(database_, "DELETE FROM spool WHERE record_id = ?", -1, &raw, nullptr) != SQLITE_OK) {
    throw LineError("the spool " + path_ + ": " + sqlite3_errmsg(database_));
  }
  Statement remove(raw);
  sqlite3_bind_text(raw, 1, record_id.data(), static_cast<int>(record_id.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE) throw LineError("the spool " + path_ + ": " + sqlite3_errmsg(database_));
}

// Sending before removing means a failure can repeat a record but not lose it. With three waiting
// and the second refused by an exception, the first is gone from the spool, the other two stay for
// the next call, and no count is returned.
int forward(Spool& spool, Line& line) {
  int sent = 0;
  for (const BoardRecord& record : spool.waiting()) {
    line.finish(record);
    spool.remove(record.record_id);
    ++sent;
  }
  return sent;
}

}  // namespace tarnwick::line
