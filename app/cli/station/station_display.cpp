#include "app/cli/station/station_display.h"

#include <algorithm>
#include <cstdio>

namespace tarnwick::cli {
namespace {

constexpr std::size_t name_width = 12;
constexpr std::size_t line_width = 80;
constexpr std::chrono::milliseconds redraw_every{100};
const std::string indent(name_width + 2, ' ');

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Cut to `width` bytes at a character's start, with "..." when cut.
std::string fitted(const std::string& text, std::size_t width) {
  if (text.size() <= width) return text;
  if (width <= 3) return std::string(width, '.');
  std::size_t end = width - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return text.substr(0, end) + "...";
}

std::string result_word(const std::string& result) {
  return result == "ok" ? "OK" : result == "stopped" ? "STOPPED" : "FAILED";
}

std::string coloured(const std::string& word, const std::string& result) {
  const char* colour = result == "ok" ? "\x1b[1;32m" : result == "stopped" ? "\x1b[1;33m" : "\x1b[1;31m";
  return colour + word + "\x1b[0m";
}

}  // namespace

StationLook station_look(bool out_is_terminal, const char* no_colour, bool bell) {
  StationLook look;
  look.live_table = out_is_terminal;
  look.colour = out_is_terminal && (no_colour == nullptr || *no_colour == '\0');
  look.bell = bell;
  return look;
}

StationDisplay::StationDisplay(SharedStream& out, StationLook look, std::function<Clock::time_point()> now)
    : out_(out), look_(look), now_(std::move(now)) {}

std::string StationDisplay::end_line(const std::string& name, const std::string& result, double seconds,
                                     const std::string& short_reason) {
  char figures[32];
  std::snprintf(figures, sizeof figures, "%7.2f s", seconds);
  const std::string head = padded(name, name_width) + "  " + padded(result_word(result), 7) + "  " + figures;
  if (short_reason.empty()) return head;
  return head + "  " + fitted(short_reason, line_width > head.size() + 2 ? line_width - head.size() - 2 : 0);
}

void StationDisplay::asking(const std::string& name) {
  const std::lock_guard lock(mutex_);
  if (!look_.live_table) return;
  rows_.emplace_back(name, Row{"asking", 0, 0, now_()});
  redraw();
}

void StationDisplay::started(const std::string& name, const std::string& detail) {
  const std::lock_guard lock(mutex_);
  if (!look_.live_table) {
    std::string line = padded(name, name_width) + "  started";
    if (!detail.empty()) line += "  " + detail;
    out_.write(fitted(line, line_width) + '\n');
    return;
  }
  auto row = std::find_if(rows_.begin(), rows_.end(), [&](const auto& each) { return each.first == name; });
  if (row == rows_.end()) row = rows_.insert(rows_.end(), {name, Row{"", 0, 0, now_()}});
  row->second.state = "flashing";
  redraw();
}

void StationDisplay::progress(const std::string& name, std::int32_t confirmed_bytes, std::int32_t image_bytes) {
  const std::lock_guard lock(mutex_);
  if (!look_.live_table) return;
  for (auto& [row_name, row] : rows_) {
    if (row_name != name) continue;
    row.confirmed = confirmed_bytes;
    row.total = image_bytes;
  }
  if (now_() - drawn_at_ >= redraw_every) redraw();
}

void StationDisplay::ended(const std::string& name, const std::string& result, double seconds,
                           const std::string& short_reason, const std::string& reason) {
  const std::lock_guard lock(mutex_);
  std::erase_if(rows_, [&](const auto& row) { return row.first == name; });
  std::string first = end_line(name, result, seconds, short_reason);
  if (look_.colour) {
    const std::string word = result_word(result);
    first.replace(first.find(word, name.size()), word.size(), coloured(word, result));
  }
  // The whole reason under a first line that could not hold it.
  std::string text = first + '\n';
  if (!reason.empty() && first.find(reason) == std::string::npos) text += indent + reason + '\n';
  if (result == "failed") text += indent + "what now: plug it in again to retry\n";
  // A bell is for a person at a terminal, not a byte in a file.
  if (result == "failed" && look_.bell && look_.live_table) text += '\a';
  write_above(text);
}

void StationDisplay::left_alone(const std::string& name, const std::string& reason) {
  const std::lock_guard lock(mutex_);
  std::erase_if(rows_, [&](const auto& row) { return row.first == name; });
  const std::string first = padded(name, name_width) + "  " + padded("--", 7) + "  " + std::string(9, ' ') +
                            "  left alone until it is plugged in again";
  write_above(first + '\n' + indent + reason + '\n');
}

void StationDisplay::forget(const std::string& name) {
  const std::lock_guard lock(mutex_);
  const auto before = rows_.size();
  std::erase_if(rows_, [&](const auto& row) { return row.first == name; });
  if (rows_.size() != before) redraw();
}

void StationDisplay::tick() {
  const std::lock_guard lock(mutex_);
  if (look_.live_table && !rows_.empty() && now_() - drawn_at_ >= redraw_every) redraw();
}

void StationDisplay::close() {
  const std::lock_guard lock(mutex_);
  rows_.clear();
  redraw();
}

void StationDisplay::aside(SharedStream& other, const std::string& text) {
  const std::lock_guard lock(mutex_);
  if (look_.live_table && drawn_lines_ > 0) {
    out_.write("\x1b[" + std::to_string(drawn_lines_) + "F\x1b[J");
    drawn_lines_ = 0;
  }
  other.write(text);
  redraw();
}

std::string StationDisplay::table() const {
  std::string text;
  const auto now = now_();
  for (const auto& [name, row] : rows_) {
    char figures[64];
    const double seconds = std::chrono::duration<double>(now - row.since).count();
    if (row.total > 0) {
      const int percent = static_cast<int>(100LL * row.confirmed / row.total);
      std::snprintf(figures, sizeof figures, "%3d%%  %7.1f s", percent, seconds);
    } else {
      std::snprintf(figures, sizeof figures, "      %7.1f s", seconds);
    }
    // Each row is cleared first: a shorter row leaves nothing of the longer one.
    text += "\x1b[2K" + padded(name, name_width) + "  " + padded(row.state, 9) + figures + '\n';
  }
  return text;
}

// Back up over the table, clear it, and draw it again below `above`.
void StationDisplay::write_above(const std::string& above) {
  if (!look_.live_table) {
    out_.write(above);
    return;
  }
  std::string text;
  if (drawn_lines_ > 0) text += "\x1b[" + std::to_string(drawn_lines_) + "F\x1b[J";
  text += above + table();
  drawn_lines_ = static_cast<int>(rows_.size());
  drawn_at_ = now_();
  out_.write(text);
}

void StationDisplay::redraw() {
  if (!look_.live_table) return;
  if (drawn_lines_ == 0 && rows_.empty()) return;
  write_above("");
}

}  // namespace tarnwick::cli
