#pragma once
// Where a station keeps the records the line's database could not take yet:
// a SQLite file of its own, on its own disk. A record is on the disk before
// the board's line is shown, and leaves only once the database has it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "line/line.h"

struct sqlite3;

namespace tarnwick::line {

class Spool {
 public:
  // Opens or makes the file (and its folder). Throws LineError.
  explicit Spool(const std::string& path);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void add(const BoardRecord& record);
  // Oldest first.
  std::vector<BoardRecord> waiting();
  void remove(const std::string& record_id);
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::mutex mutex_;  // a station's boards and its sender use it at once
  sqlite3* database_ = nullptr;
};

// Sends every record waiting in `spool` to `line`, oldest first, each
// leaving the spool once the line has it (a record it had already, sent
// before an answer was lost, counts as had). Returns how many went; throws
// LineUnreachable when the line went away on the way, LineError otherwise.
int forward(Spool& spool, Line& line);

}  // namespace tarnwick::line
