// The station's page, served by cpp-httplib: the module of the runs that
// ask for a page (see station_page_module.h).
#include "app/cli/station/station_page.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app/cli/station/station_page_html.h"
#include "app/cli/station/station_page_module.h"

namespace tarnwick::cli {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

// A browser whose view did not change hears a comment this often, so that
// a proxy or the browser itself does not give up on the stream.
constexpr std::chrono::seconds keep_alive{10};
// The chart's span and its bars.
constexpr std::chrono::minutes chart_span{60};
constexpr std::chrono::minutes chart_bar{5};

struct Serving {
  httplib::Server server;
  std::thread listening;
  std::string title;
  PageAddress address;

  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t version = 1;
  bool stopping = false;
  Json view;  // shown as it is when set from outside
  bool own_view = true;
  // The station's own view.
  std::map<std::string, Json> tiles;
  int boards = 0;
  int ok = 0;
  std::deque<std::pair<Clock::time_point, bool>> finished;
  std::string notice;

  Json station_view() const {
    Json station;
    station["name"] = title;
    station["tiles"] = Json::array();
    for (const auto& [name, tile] : tiles) station["tiles"].push_back(tile);
    Json counters;
    counters["boards"] = boards;
    counters["ok"] = ok;
    counters["failed"] = boards - ok;
    counters["yield"] = boards > 0 ? Json(static_cast<double>(ok) / boards) : Json();
    station["counters"] = counters;
    // Boards and yield per bar over the last hour, oldest first.
    const auto now = Clock::now();
    const int bars = static_cast<int>(chart_span / chart_bar);
    std::vector<int> all(static_cast<std::size_t>(bars)), good(static_cast<std::size_t>(bars));
    for (const auto& [when, passed] : finished) {
      const auto age = now - when;
      if (age >= chart_span || age < Clock::duration::zero()) continue;
      const auto bar = static_cast<std::size_t>(bars - 1 - static_cast<int>(age / chart_bar));
      ++all[bar];
      if (passed) ++good[bar];
    }
    Json hour = Json::array();
    for (std::size_t i = 0; i < all.size(); ++i) hour.push_back({{"boards", all[i]}, {"ok", good[i]}});
    station["hour"] = hour;
    Json whole;
    whole["title"] = title;
    if (!notice.empty()) whole["notice"] = notice;
    whole["stations"] = Json::array({station});
    return whole;
  }

  void touch() {
    ++version;
    changed.notify_all();
  }
};

class Page final : public ServedPage {
 public:
  Page(const PageAddress& address, std::string title);
  ~Page() override;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  [[nodiscard]] std::string url() const override;
  void show(nlohmann::json view) override;
  void slot(const std::string& name, const std::string& state, nlohmann::json facts) override;
  void slot_gone(const std::string& name) override;
  void board_done(bool ok) override;
  void notice(const std::string& text) override;

 private:
  std::unique_ptr<Serving> serving_;
};

Page::Page(const PageAddress& address, std::string title) : serving_(std::make_unique<Serving>()) {
  Serving& serving = *serving_;
  serving.title = std::move(title);
  serving.address = address;
  // Shows, never takes: only GET, nothing the page sends changes anything.
  serving.server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(station_page_html, "text/html; charset=utf-8");
  });
  serving.server.Get("/view", [&serving](const httplib::Request&, httplib::Response& response) {
    const std::lock_guard lock(serving.mutex);
    const Json view = serving.own_view ? serving.station_view() : serving.view;
    response.set_header("Cache-Control", "no-store");
    response.set_content(view.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  });
  serving.server.Get("/events", [&serving](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    auto seen = std::make_shared<std::uint64_t>(0);
    response.set_chunked_content_provider("text/event-stream", [&serving, seen](std::size_t, httplib::DataSink& sink) {
      std::unique_lock lock(serving.mutex);
      serving.changed.wait_for(lock, keep_alive, [&] { return serving.stopping || serving.version != *seen; });
      if (serving.stopping) return false;
      std::string message;
      if (serving.version == *seen) {
        message = ": still here\n\n";
      } else {
        *seen = serving.version;
        const Json view = serving.own_view ? serving.station_view() : serving.view;
        message = "data: " + view.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
      }
      lock.unlock();
      return sink.write(message.data(), message.size());
    });
  });
  const int port = address.port == 0 ? serving.server.bind_to_any_port(address.host)
                                     : (serving.server.bind_to_port(address.host, address.port) ? address.port : -1);
  if (port < 0) {
    throw PageError("the page cannot listen at " + address.host + ':' + std::to_string(address.port) +
                    " (in use, or not an address of this machine)");
  }
  serving.address.port = port;
  serving.listening = std::thread([&serving] { serving.server.listen_after_bind(); });
}

Page::~Page() {
  {
    const std::lock_guard lock(serving_->mutex);
    serving_->stopping = true;
    serving_->changed.notify_all();
  }
  serving_->server.stop();
  if (serving_->listening.joinable()) serving_->listening.join();
}

std::string Page::url() const {
  const std::string& host = serving_->address.host;
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? '[' + host + ']' : host) + ':' + std::to_string(serving_->address.port) + '/';
}

void Page::show(nlohmann::json view) {
  const std::lock_guard lock(serving_->mutex);
  serving_->own_view = false;
  serving_->view = std::move(view);
  serving_->touch();
}

void Page::slot(const std::string& name, const std::string& state, nlohmann::json facts) {
  const std::lock_guard lock(serving_->mutex);
  facts["slot"] = name;
  facts["state"] = state;
  // The time since it started counts in the browser, from this.
  if (state == "flashing" && !facts.contains("started_ms")) {
    const auto& old = serving_->tiles[name];
    facts["started_ms"] =
        old.contains("started_ms") && old.value("state", "") == "flashing"
            ? old["started_ms"]
            : Json(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  }
  serving_->tiles[name] = std::move(facts);
  serving_->touch();
}

void Page::slot_gone(const std::string& name) {
  const std::lock_guard lock(serving_->mutex);
  auto found = serving_->tiles.find(name);
  if (found == serving_->tiles.end()) return;
  found->second = Json{{"slot", name}, {"state", "empty"}};
  serving_->touch();
}

void Page::notice(const std::string& text) {
  const std::lock_guard lock(serving_->mutex);
  serving_->notice = text;
  serving_->touch();
}

void Page::board_done(bool ok) {
  const std::lock_guard lock(serving_->mutex);
  ++serving_->boards;
  if (ok) ++serving_->ok;
  serving_->finished.emplace_back(Clock::now(), ok);
  while (!serving_->finished.empty() && Clock::now() - serving_->finished.front().first > chart_span) {
    serving_->finished.pop_front();
  }
  serving_->touch();
}

}  // namespace
}  // namespace tarnwick::cli

const tarnwick::cli::PageModule* tarnwick_station_page_module() {
  using namespace tarnwick::cli;
  static const PageModule module{TARNWICK_VERSION,
                                 [](const PageAddress& address, std::string title) -> std::unique_ptr<ServedPage> {
                                   return std::make_unique<Page>(address, std::move(title));
                                 }};
  return &module;
}
