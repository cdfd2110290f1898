#pragma once
// The station's page is served from a module of its own (station_page.cpp,
// on cpp-httplib), loaded by the runs that ask for a page: the web server
// brings TLS and compression libraries that every other run would load
// before its first frame. StationPage holds what the module makes.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/cli/station/station_page.h"

namespace tarnwick::cli {

// A page being served; StationPage's calls, one for one.
class ServedPage {
 public:
  virtual ~ServedPage() = default;
  [[nodiscard]] virtual std::string url() const = 0;
  virtual void show(nlohmann::json view) = 0;
  virtual void slot(const std::string& name, const std::string& state, nlohmann::json facts) = 0;
  virtual void slot_gone(const std::string& name) = 0;
  virtual void board_done(bool ok) = 0;
  virtual void notice(const std::string& text) = 0;
};

// What the module hands out. `version` is the tarnwick version it was built
// for: the classes cross between the two as they are, so only a module of the
// program's own version is used.
struct PageModule {
  const char* version;
  // Listens at `address`. Throws PageError when it cannot.
  std::unique_ptr<ServedPage> (*serve)(const PageAddress& address, std::string title);
};

inline constexpr const char* page_module_file = "tarnwick-station-page.so";
inline constexpr const char* page_module_entry = "tarnwick_station_page_module";

}  // namespace tarnwick::cli

// The module's one exported function.
extern "C" [[gnu::visibility("default")]] const tarnwick::cli::PageModule* tarnwick_station_page_module();
