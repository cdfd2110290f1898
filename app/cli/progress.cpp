#include "app/cli/progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace tarnwick::cli {
namespace {

// Often enough to look alive, rarely enough that a fast line is not slowed
// by a terminal that is slow to draw.
constexpr std::chrono::milliseconds redraw_interval{100};
constexpr int fallback_columns = 80;
// A log of a slow line (a tenth of a 65,535-byte image takes 27 s at 2,400
// baud) still shows that the run moves.
constexpr std::chrono::seconds longest_silence{5};

std::string rate_text(double bytes_per_second) {
  char text[32];
  if (bytes_per_second >= 10'000) {
    std::snprintf(text, sizeof text, "%.1f kB/s", bytes_per_second / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.0f B/s", bytes_per_second);
  }
  return text;
}

std::string duration_text(double seconds) {
  const auto whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::ostream& out, ProgressStyle style, std::function<int()> columns,
                                 std::function<Clock::time_point()> now)
    : out_(out), style_(style), columns_(std::move(columns)), now_(std::move(now)) {}

ProgressDisplay::~ProgressDisplay() { end(); }

void ProgressDisplay::start(std::int32_t image_bytes) {
  image_bytes_ = std::max(image_bytes, 1);
  started_ = now_();
  line_at_ = started_;
  tenths_shown_ = 0;
  complete_ = false;
  if (style_ == ProgressStyle::bar) draw_bar(0);
}

void ProgressDisplay::update(const flasher::Progress& progress) {
  if (style_ == ProgressStyle::none || complete_) return;
  const std::int32_t confirmed = std::clamp(progress.confirmed_bytes, 0, image_bytes_);
  complete_ = confirmed == image_bytes_;
  if (style_ == ProgressStyle::bar) {
    if (complete_ || now_() - drawn_at_ >= redraw_interval) draw_bar(confirmed);
    return;
  }
  // A line whenever the count enters a new tenth; a block that spans several
  // tenths (a tiny image) gives one line, at the tenth it reached.
  const int tenths = static_cast<int>(std::int64_t{confirmed} * 10 / image_bytes_);
  const Clock::time_point now = now_();
  const bool new_tenth = tenths > tenths_shown_;
  if (!new_tenth && now - line_at_ < longest_silence) return;
  line_at_ = now;
  if (new_tenth) tenths_shown_ = tenths;
  const auto percent = new_tenth ? std::int64_t{tenths} * 10 : std::int64_t{confirmed} * 100 / image_bytes_;
  // One write per line, so a log that others also write to never splits it.
  out_ << "flashing: " + std::to_string(percent) + "% (" + std::to_string(confirmed) + " of " +
              std::to_string(image_bytes_) + " bytes)\n";
  out_.flush();
}

void ProgressDisplay::draw_bar(std::int32_t confirmed) {
  drawn_at_ = now_();
  const double elapsed = std::chrono::duration<double>(drawn_at_ - started_).count();
  const int percent = static_cast<int>(std::int64_t{confirmed} * 100 / image_bytes_);
  char percent_text[8];
  std::snprintf(percent_text, sizeof percent_text, " %3d%%", percent);
  std::string tail = percent_text;
  if (confirmed > 0 && elapsed > 0) {
    const double rate = confirmed / elapsed;
    tail += "  " + rate_text(rate);
    tail += complete_ ? "  " + duration_text(elapsed) + " total"
                      : "  " + duration_text((image_bytes_ - confirmed) / rate) + " left";
  }
  const int columns = columns_ ? columns_() : 0;
  // One column stays free: writing into the last one wraps some terminals.
  const int width = (columns > 0 ? columns : fallback_columns) - 1;
  const int bar_width = std::min(50, width - static_cast<int>(tail.size()) - 2);
  std::string line;
  if (bar_width >= 10) {
    const int filled = static_cast<int>(std::int64_t{confirmed} * bar_width / image_bytes_);
    line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(bar_width - filled), '.') + "]";
  }
  line += tail;
  // Cut to the width, or padded to it to wipe what a longer line left behind.
  line.resize(static_cast<std::size_t>(std::max(width, 0)), ' ');
  out_ << '\r' + line;
  out_.flush();
  bar_open_ = true;
}

void ProgressDisplay::end() {
  if (!bar_open_) return;
  out_ << '\n';
  out_.flush();
  bar_open_ = false;
}

}  // namespace tarnwick::cli
