// The station's page on Linux: its address and advice are read here, and
// its server is loaded from the page's module (station_page.cpp) when a run
// asks for a page.
#include <charconv>
#include <string>

#include "app/cli/station/station_page.h"
#include "app/cli/station/station_page_module.h"
#include "common/loaded_module.h"

namespace tarnwick::cli {

std::optional<PageAddress> parse_page_address(const std::string& text, std::string& problem) {
  PageAddress address;
  std::string port_text = text;
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    address.host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']') {
      address.host = address.host.substr(1, address.host.size() - 2);
    }
    if (address.host.empty()) {
      problem = "--serve wants ADDR:PORT or PORT, and no address before ':' in '" + text + "'";
      return std::nullopt;
    }
  }
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), address.port);
  if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() || address.port < 0 ||
      address.port > 65535) {
    problem = "--serve wants ADDR:PORT or PORT with a port from 0 to 65535, not '" + text + "'";
    return std::nullopt;
  }
  return address;
}

std::string advice_for(const std::string& error_kind) {
  if (error_kind == "no_reply") return "Reset the board or reseat it, then plug it in again";
  if (error_kind == "refused" || error_kind == "size_rejected") {
    return "The board refused the image: is it the right board? Plug it in again";
  }
  if (error_kind == "wrong_kind") return "The board has the other bootloader: set it aside";
  if (error_kind == "cannot_open") return "Check the slot's cable and hub, then plug it in again";
  if (error_kind == "port_lost" || error_kind == "hung_up") return "The board went away: reseat it";
  if (error_kind == "no_serial_number") return "No serial number: call the line's supervisor";
  if (error_kind == "stopped") return "The station stopped: plug it in again";
  return "Plug the board in again; if it fails again, set it aside";
}

struct StationPage::Serving {
  std::unique_ptr<ServedPage> page;
};

StationPage::StationPage(const PageAddress& address, std::string title) {
  const Result<const PageModule*, std::string> loaded =
      load_module_table<PageModule>(page_module_file, page_module_entry, TARNWICK_VERSION);
  if (!loaded) throw PageError("cannot serve the station's page: " + loaded.error());
  serving_ = std::make_unique<Serving>(Serving{loaded.value()->serve(address, std::move(title))});
}

StationPage::~StationPage() = default;

std::string StationPage::url() const { return serving_->page->url(); }
void StationPage::show(nlohmann::json view) { serving_->page->show(std::move(view)); }
void StationPage::slot(const std::string& name, const std::string& state, nlohmann::json facts) {
  serving_->page->slot(name, state, std::move(facts));
}
void StationPage::slot_gone(const std::string& name) { serving_->page->slot_gone(name); }
void StationPage::board_done(bool ok) { serving_->page->board_done(ok); }
void StationPage::notice(const std::string& text) { serving_->page->notice(text); }

}  // namespace tarnwick::cli
