/*
 * Condenses board records and serial numbers into one row of figures per station and slot.
 * line_figures first adds up counts and the time span of each pair, then derives yield, mean time
 * and hourly rate from the sums. Rows come out ordered by station, then slot, as the map sorts
 * them.
 */
#include "line/report.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarnwick::line {
namespace {

// Seconds since 1970 of "2024-06-11T09:41:07.123Z", or -1.
double seconds_of(const std::string& text) {
  std::tm parts{};
  double fraction = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  // %lf reads "07.123" whole, and the Z after it is not checked.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &year, &month, &day, &hour, &minute, &second) != 6) return -1;
  // std::tm counts years from 1900 and months from 0.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = static_cast<int>(second);
  fraction = second - parts.tm_sec;
  // timegm takes the parts as UTC, where mktime would apply the PC's time zone.
  return static_cast<double>(timegm(&parts)) + fraction;
}

struct Span {
  // -1 means no readable time yet.
  double first = -1;
  double last = -1;
  double ok_seconds = 0;
};

}  // namespace

std::vector<SlotFigures> line_figures(const std::vector<BoardRecord>& records, const std::vector<NumberRow>& numbers) {
  std::map<std::pair<std::string, std::string>, SlotFigures> rows;
  std::map<std::pair<std::string, std::string>, Span> spans;
  const auto row = [&](const std::string& station, const std::string& slot) -> SlotFigures& {
    SlotFigures& figures = rows[{station, slot}];
    figures.station = station;
    figures.slot = slot;
    return figures;
  };
  for (const BoardRecord& record : records) {
    SlotFigures& figures = row(record.station, record.slot);
    Span& span = spans[{record.station, record.slot}];
    ++figures.boards;
    if (record.result == "ok") {
      ++figures.ok;
      span.ok_seconds += record.seconds;
    } else {
      ++figures.failed;
      // A failure without an error kind is counted under its result.
      ++figures.failed_by_kind[record.error_kind.empty() ? record.result : record.error_kind];
    }
    const double start = seconds_of(record.started_at);
    const double end = seconds_of(record.finished_at);
    if (start >= 0 && (span.first < 0 || start < span.first)) span.first = start;
    if (end >= 0 && end > span.last) span.last = end;
  }
  for (const NumberRow& number : numbers) {
    SlotFigures& figures = row(number.station, number.state == NumberState::reserved ? number.slot : number.slot);
    if (number.state == NumberState::reserved) ++figures.reserved;
    if (number.state == NumberState::void_) ++figures.voids;
    if (number.state == NumberState::used) ++figures.used;
  }
  std::vector<SlotFigures> figures;
  for (auto& [key, slot] : rows) {
    // A pair with numbers but no boards gets an empty Span here; the checks below then leave its
    // rates unset.
    const Span& span = spans[key];
    if (slot.boards > 0) slot.yield = static_cast<double>(slot.ok) / slot.boards;
    if (slot.ok > 0) slot.mean_seconds = span.ok_seconds / slot.ok;
    // One board's own pace is no rate of a slot.
    if (slot.boards >= 2 && span.first >= 0 && span.last > span.first) {
      // Three boards between a first start and a last finish 1800 s apart give 3 * 3600 / 1800 = 6
      // per hour, pauses included.
      slot.boards_per_hour = slot.boards * 3600.0 / (span.last - span.first);
    }
    figures.push_back(slot);
  }
  return figures;
}

}  // namespace tarnwick::line
