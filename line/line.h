#pragma once
// A line of stations shares one database: the pools its serial numbers come
// from, each number's state (reserved, used, void), and one record per board.
// The database's own constraints keep a number from being handed out twice;
// this code only asks. One backend per engine, chosen by the URL.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::line {

// The schema this program writes; a database at a newer one is refused.
inline constexpr int schema_version = 1;

// Something the line cannot do, in words for the user. Never holds a password.
class LineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database could not be reached (refused, cut off, timed out): worth
// trying again later, unlike a refusal of what was asked.
class LineUnreachable : public LineError {
 public:
  using LineError::LineError;
};

struct LineUrl {
  enum class Engine { sqlite, postgresql };
  Engine engine = Engine::sqlite;
  std::string connect;  // what the engine is given
  std::string shown;    // what messages say
};

// `sqlite:PATH` or a libpq URI (`postgresql://` or `postgres://`). Throws
// LineError for a URL that does not parse or that holds a password: the
// password belongs in ~/.pgpass, PGPASSFILE or PGPASSWORD, where the process
// list and the logs do not show it.
LineUrl parse_line_url(std::string_view text);

// A reserved number that was not used yet goes back as void; a board's
// number ends as used when the board ended ok.
enum class NumberState { reserved, used, void_ };
const char* state_name(NumberState state);

// What the database keeps of one board.
struct BoardRecord {
  std::string record_id;  // made by the station; a unique key, so a record forwarded twice is kept once
  std::string station;
  std::string slot;
  std::optional<std::string> pool;
  std::optional<std::uint64_t> serial_number;
  std::string result;  // ok, failed, stopped
  std::string error_kind;
  double seconds = 0;
  std::string started_at;   // UTC, "2024-06-11T09:41:07.123Z"
  std::string finished_at;  // likewise
  std::string json;         // the station's whole record, as its log has it
};

struct Pool {
  std::string name;
  bool counter = true;
  std::uint64_t start = 0;
  std::uint64_t step = 1;
  std::uint64_t handed_out = 0;       // numbers taken so far
  std::optional<std::uint64_t> size;  // a list's length
};

// One row of a number's life, for the report.
struct NumberRow {
  std::string station;
  std::string slot;
  NumberState state = NumberState::reserved;
};

class Line {
 public:
  virtual ~Line() = default;

  // Makes the schema, or brings an older one up to schema_version. Returns
  // the version found (0 for an empty database). Throws LineError for a
  // newer one.
  virtual int init() = 0;
  // Throws LineError unless the schema is this program's.
  virtual void check_schema() = 0;

  // Throws LineError when a pool of that name exists.
  virtual void make_counter_pool(const std::string& name, std::uint64_t start, std::uint64_t step) = 0;
  // Makes the list pool or adds to it, all or nothing. Throws LineError
  // naming a value that is already in it (or twice in `values`), or a pool
  // of that name that counts.
  virtual void import_serials(const std::string& name, const std::vector<std::uint64_t>& values) = 0;
  virtual std::optional<Pool> pool(const std::string& name) = 0;

  // Up to `count` next numbers of `pool`, reserved for `station` (and
  // `slot`, when one board takes them) in one transaction. Fewer, or none,
  // when the pool is used up or its next number is above `highest`. Throws
  // LineError when the pool does not exist.
  virtual std::vector<std::uint64_t> reserve(const std::string& pool, const std::string& station,
                                             const std::string& slot, int count, std::uint64_t highest) = 0;
  // The board's record, and its number (reserved by this station) used when
  // the board ended ok and void otherwise, in one transaction. A record
  // whose id is there already changes nothing. A number that is not reserved
  // for the station any more keeps its state; the record is kept all the
  // same, since the board was flashed with it, and the answer says so.
  enum class Finished { kept, kept_before, number_not_reserved };
  virtual Finished finish(const BoardRecord& record) = 0;
  // Voids `station`'s reserved numbers of `pool` in `values`, or all of them
  // (every pool) when `values` is empty. Returns how many.
  virtual int void_reserved(const std::string& station, const std::string& pool,
                            const std::vector<std::uint64_t>& values) = 0;

  // Holds `station` for this process, so that no second process with the
  // same name voids the numbers this one reserved. Throws LineError when
  // another holds it.
  virtual void claim_station(const std::string& station) = 0;

  // Records finished at or after `since` (all when empty), oldest first.
  virtual std::vector<BoardRecord> records(const std::string& since) = 0;
  virtual std::vector<NumberRow> numbers(const std::string& since) = 0;
};

// Whether opening a line's SQLite file may make it: only `line init` does,
// so that a mistyped path is said, not made.
enum class Opening { existing, make };

// Opens the line at `url` (see parse_line_url). Throws LineError.
std::unique_ptr<Line> open_line(const LineUrl& url, Opening opening = Opening::existing);

}  // namespace tarnwick::line
