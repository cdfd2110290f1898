#pragma once
// One maker per engine, each in its own file.
#include <memory>

#include "line/line.h"

namespace tarnwick::line {

std::unique_ptr<Line> open_sqlite_line(const LineUrl& url, Opening opening);
std::unique_ptr<Line> open_postgresql_line(const LineUrl& url);

}  // namespace tarnwick::line
