// Prints the table of device behaviours (tests/behaviour/device_behaviours.h)
// as JSON for the web page's tests, so that the page runs the very rows the
// engine, the window's core and tarnwick-cli run, with the same image:
//   {"image": "<hex>", "rows": [{"name", "sim_arguments", "status", "reason"}, ...]}
// `status` and `reason` are how the window ends: its status line, and the
// start of its reason line.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/behaviour/device_behaviours.h"
#include "tests/support/temp_dir.h"

int main() {
  using tarnwick::testing::behaviour_image_size;
  using tarnwick::testing::device_behaviours;
  using tarnwick::testing::sample_image;

  std::string image;
  for (const std::uint8_t byte : sample_image(behaviour_image_size)) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    image += digits;
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : device_behaviours()) {
    nlohmann::json each;
    each["name"] = row.name;
    each["sim_arguments"] = row.sim_arguments;
    each["status"] = std::string(row.window_status);
    each["reason"] = std::string(row.window_reason);
    rows.push_back(std::move(each));
  }
  nlohmann::json table;
  table["image"] = image;
  table["rows"] = std::move(rows);
  std::puts(table.dump().c_str());
  return 0;
}
