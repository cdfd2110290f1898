#pragma once
// The line on a page: a read-only web server (on loopback unless told) that
// shows a large tile per slot and the station's counters, kept up to date in
// the browser by Server-Sent Events. The station and `line serve` fill it in;
// the page itself only shows.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::cli {

class PageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "PORT" (on 127.0.0.1) or "ADDR:PORT"; the port 0 takes a free one.
struct PageAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};
// Nothing, with `problem` saying why, for text that is neither.
std::optional<PageAddress> parse_page_address(const std::string& text, std::string& problem);

// What a failure's kind asks of the operator, in a few words for the tile.
std::string advice_for(const std::string& error_kind);

class StationPage {
 public:
  // Listens at `address`. Throws PageError when it cannot.
  StationPage(const PageAddress& address, std::string title);
  ~StationPage();
  StationPage(const StationPage&) = delete;
  StationPage& operator=(const StationPage&) = delete;

  // "http://127.0.0.1:8330/"
  [[nodiscard]] std::string url() const;

  // The whole view, as the page draws it: {"title", "stations": [{"name",
  // "tiles": [{"slot", "state", ...}], "counters": {...}, "hour": [...]}]}.
  // Each station's tile states: empty, idle, flashing, ok, failed, alone.
  void show(nlohmann::json view);

  // A station's own view, kept here and shown on every change.
  void slot(const std::string& name, const std::string& state, nlohmann::json facts = nlohmann::json::object());
  void slot_gone(const std::string& name);
  void board_done(bool ok);
  // A line across the page's head (the database away), or none for "".
  void notice(const std::string& text);

 private:
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

}  // namespace tarnwick::cli
