#pragma once
// What a station shows of its boards, read from two metres away. On a
// terminal: a live table at the bottom, one row per board under way (its
// port or slot, what it is doing, how far, how long), with each board's end
// written above it, the result in colour. Anywhere else (a file, a pipe):
// one line when a board starts and one when it ends, never an escape code.
// Either way a board's end is a first line of at most 80 columns, the whole
// reason on an indented line under it and, for a board that failed, what to
// do next.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/cli/output.h"

namespace tarnwick::cli {

struct StationLook {
  bool live_table = false;  // a person watches a terminal
  bool colour = false;      // the terminal shows colour and NO_COLOR is not set
  bool bell = false;        // --bell: ring on a failure
};

// How a station's standard output is shown: a live table and colour only on
// a terminal, colour only where NO_COLOR is unset or empty.
StationLook station_look(bool out_is_terminal, const char* no_colour, bool bell);

class StationDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  StationDisplay(SharedStream& out, StationLook look, std::function<Clock::time_point()> now = Clock::now);

  // A port appeared and is asked who it is.
  void asking(const std::string& name);
  // Its bootloader answered: a board, which now gets its image.
  void started(const std::string& name, const std::string& detail);
  void progress(const std::string& name, std::int32_t confirmed_bytes, std::int32_t image_bytes);
  // `result`: ok, failed or stopped. `short_reason` goes on the first line,
  // cut to fit; `reason`, when the first line does not hold it whole, on the
  // line under it.
  void ended(const std::string& name, const std::string& result, double seconds, const std::string& short_reason,
             const std::string& reason);
  // Not a board: no bootloader answered.
  void left_alone(const std::string& name, const std::string& reason);
  // A port that never answered, now gone: its row goes.
  void forget(const std::string& name);
  // Redraws the table (the seconds move on) no more than ten times a second.
  void tick();
  // Takes the table away before the station's own last lines.
  void close();
  // Writes `text` (whole lines) to `other`, standard error, which shares the
  // terminal: the table goes first and comes back under it.
  void aside(SharedStream& other, const std::string& text);

  // The first line of a board's end, as it is written without colour.
  static std::string end_line(const std::string& name, const std::string& result, double seconds,
                              const std::string& short_reason);

 private:
  struct Row {
    std::string state;
    std::int32_t confirmed = 0;
    std::int32_t total = 0;
    Clock::time_point since{};
  };
  void write_above(const std::string& text);
  [[nodiscard]] std::string table() const;
  void redraw();

  SharedStream& out_;
  StationLook look_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Row>> rows_;
  int drawn_lines_ = 0;
  Clock::time_point drawn_at_{};
};

}  // namespace tarnwick::cli
