#pragma once
// The line's figures per station and slot, from its records and numbers.
#include <map>
#include <string>
#include <vector>

#include "line/line.h"

namespace tarnwick::line {

struct SlotFigures {
  std::string station;
  std::string slot;
  int boards = 0;
  int ok = 0;
  int failed = 0;  // stopped boards included
  std::map<std::string, int> failed_by_kind;
  double yield = 0;  // ok / boards, 0 to 1
  // Over the span from the first board's start to the last one's end; 0
  // with fewer than two boards.
  double boards_per_hour = 0;
  double mean_seconds = 0;  // of the ok boards
  int reserved = 0;         // numbers reserved and not yet used or void
  int voids = 0;
  int used = 0;
};

// One row per station and slot, in name order. Numbers reserved ahead (no
// slot yet) are counted in a row of their station with an empty slot.
std::vector<SlotFigures> line_figures(const std::vector<BoardRecord>& records, const std::vector<NumberRow>& numbers);

}  // namespace tarnwick::line
