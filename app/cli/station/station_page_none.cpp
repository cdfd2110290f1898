// This build has no web server: the station says so when a page is asked for.
#include "app/cli/station/station_page.h"

namespace tarnwick::cli {

struct StationPage::Serving {};

std::optional<PageAddress> parse_page_address(const std::string&, std::string& problem) {
  problem = "this build of tarnwick-cli has no page (--serve); run the station on Linux";
  return std::nullopt;
}
std::string advice_for(const std::string&) { return ""; }
StationPage::StationPage(const PageAddress&, std::string) { throw PageError("this build has no page"); }
StationPage::~StationPage() = default;
std::string StationPage::url() const { return ""; }
void StationPage::show(nlohmann::json) {}
void StationPage::slot(const std::string&, const std::string&, nlohmann::json) {}
void StationPage::slot_gone(const std::string&) {}
void StationPage::board_done(bool) {}
void StationPage::notice(const std::string&) {}

}  // namespace tarnwick::cli
