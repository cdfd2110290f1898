// This build has no database client: a station is a station of its own.
#include "app/cli/station/stamp.h"
#include "app/cli/station/station_line.h"

namespace tarnwick::cli {

struct StationLine::Held {};

StationLine::StationLine(const StationOptions&, const std::string&) {
  throw StampError("this build of tarnwick-cli has no line database (--line); run the station on Linux");
}
StationLine::~StationLine() = default;
std::string StationLine::description() const { return ""; }
const std::string& StationLine::station() const {
  static const std::string none;
  return none;
}
int StationLine::voided_at_start() const { return 0; }
int StationLine::forwarded_at_start() const { return 0; }
int StationLine::lease_held() const { return 0; }
LineNumber StationLine::take(const std::string&) { return {std::nullopt, "no line", true}; }
std::string StationLine::finish(const LineBoard&) { return ""; }
std::string StationLine::close() { return ""; }
std::string StationLine::new_record_id() { return ""; }
void StationLine::on_news(std::function<void(const std::string&, bool)>) {}

}  // namespace tarnwick::cli
