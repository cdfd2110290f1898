#pragma once
// A station on a line (--line URL): its serial numbers from the line's pool,
// a lease of them held ahead, and every board's record in the line's
// database, through a spool on this PC while the database is away. The
// platforms without the line's database say so when one is asked for.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/cli/station/station_options.h"

namespace tarnwick::cli {

// One board as the line keeps it.
struct LineBoard {
  std::string record_id;
  std::string slot;
  std::optional<std::uint64_t> serial_number;
  std::string result;  // ok, failed, stopped
  std::string error_kind;
  double seconds = 0;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point finished;
  std::string json;  // the log's record
};

// A number for a board, or why there is none: `fatal` when no board can
// have one (the pool is used up, the line refused), else for this board
// only (the database is away and the lease is used up).
struct LineNumber {
  std::optional<std::uint64_t> value;
  std::string problem;
  bool fatal = false;
};

class StationLine {
 public:
  // Opens the line, checks its schema, claims the station's name on it,
  // sends what an earlier run left in the spool, voids the numbers that run
  // left reserved, and reserves the first lease. Throws StampError with the
  // line's reason: nothing of this is worth starting without.
  StationLine(const StationOptions& options, const std::string& host);
  ~StationLine();
  StationLine(const StationLine&) = delete;
  StationLine& operator=(const StationLine&) = delete;

  // "postgresql://line@db/line as pc7/left": for the station's first lines.
  [[nodiscard]] std::string description() const;
  [[nodiscard]] const std::string& station() const;
  [[nodiscard]] int voided_at_start() const;
  [[nodiscard]] int forwarded_at_start() const;
  [[nodiscard]] int lease_held() const;

  // A number for the board in `slot`, from the lease (topped up behind it).
  LineNumber take(const std::string& slot);
  // Keeps the board's record: in the database, or in the spool when the
  // database is away. Returns a warning for the user, or "".
  std::string finish(const LineBoard& board);
  // Sends the spool, voids the lease left; says what it could not do.
  std::string close();

  // Where the line's own news goes (the database away, or back with the
  // spool sent): a whole line of text and whether the database is away now,
  // from any of the station's threads.
  void on_news(std::function<void(const std::string&, bool away)> tell);

  // A record id no other board of any station has.
  static std::string new_record_id();

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

}  // namespace tarnwick::cli
