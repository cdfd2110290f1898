#pragma once
// Progress of a flash on standard error: a bar that redraws itself when a
// person watches a terminal, a line per tenth (and at least one every 5 s
// while blocks go) when a log or a script reads it, nothing when asked to be
// quiet.
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>

#include "flasher/session.h"

namespace tarnwick::cli {

enum class ProgressStyle { bar, lines, none };

class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  // `columns` gives the terminal's width at each redraw (0 when unknown), so
  // a resized window gets a bar that fits.
  ProgressDisplay(std::ostream& out, ProgressStyle style, std::function<int()> columns,
                  std::function<Clock::time_point()> now = Clock::now);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void start(std::int32_t image_bytes);
  void update(const flasher::Progress& progress);
  // Ends the bar's line, so that whatever is printed next starts on its own.
  void end();

 private:
  void draw_bar(std::int32_t confirmed);

  std::ostream& out_;
  ProgressStyle style_;
  std::function<int()> columns_;
  std::function<Clock::time_point()> now_;
  std::int32_t image_bytes_ = 0;
  Clock::time_point started_{};
  Clock::time_point drawn_at_{};
  int tenths_shown_ = 0;
  Clock::time_point line_at_{};
  bool bar_open_ = false;
  bool complete_ = false;
};

}  // namespace tarnwick::cli
