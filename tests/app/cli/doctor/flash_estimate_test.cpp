// The time a flash takes, predicted from one measured identify round trip:
// the line's floor, and every exchange waiting as long as identify did.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "app/cli/doctor/flash_estimate.h"
#include "app/cli/options.h"
#include "app/cli/station/station.h"

namespace tarnwick::cli {
namespace {

using std::chrono::milliseconds;

TEST(FlashEstimate, EveryExchangeWaitsAsLongBeyondItsWireTimeAsIdentifyDid) {
  // 10,000 baud: a byte is 1 ms on the wire.
  constexpr std::uint32_t baud = 10000;
  struct Case {
    std::int32_t image_bytes;
    double round_trip_ms;
    std::int64_t settle_ms;
    double floor_s;      // identify 6+6, size 7, blocks (n+4)+6 each, finish 6
    double predicted_s;  // floor, settle, and (1 + blocks) times the wait
  };
  for (const Case& c : {
           Case{1, 12, 0, (12 + 7 + 11 + 6) / 1000.0, (12 + 7 + 11 + 6) / 1000.0},
           Case{1, 28, 1000, 0.036, 0.036 + 1 + 2 * 0.016}, Case{16, 12, 0, (12 + 7 + 26 + 6) / 1000.0, 0.051},
           Case{17, 13, 0, (12 + 7 + 26 + 11 + 6) / 1000.0, 0.062 + 3 * 0.001},
           Case{65535, 28, 1000, 106.52, 106.52 + 1 + 4097 * 0.016},
           Case{65535, 5, 0, 106.52, 106.52},  // a round trip below the wire time waits nothing
       }) {
    const FlashEstimate estimate =
        estimate_flash(c.image_bytes, baud, Seconds(c.round_trip_ms / 1000), milliseconds(c.settle_ms));
    EXPECT_NEAR(estimate.floor.count(), c.floor_s, 1e-9) << c.image_bytes;
    EXPECT_NEAR(estimate.predicted.count(), c.predicted_s, 1e-9) << c.image_bytes << " " << c.round_trip_ms;
  }
  EXPECT_NEAR(identify_wire_time(baud).count(), 0.012, 1e-12);
}

TEST(FlashEstimate, TheHelpSaysWhatTheDefaultSettleCostsAsTheLineModelHasIt) {
  // The help's words with its line breaks and indents folded into spaces.
  const auto folded = [](const std::string& text) {
    std::istringstream words(text);
    std::string joined, word;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    return joined;
  };
  const std::string flash = folded(help_text(Command::flash));
  const std::string station = folded(station_help_text());
  struct Case {
    std::uint32_t baud;
    const char* flash_words;    // as the flash help puts it
    const char* station_words;  // nullptr: the station's help leaves the rate out
  };
  for (const Case& c : {Case{19200, "2 % of a 65535-byte flash at 19200 baud", nullptr},
                        Case{115200, "10 % at 115200", "10 % of a 65535-byte flash at 115200 baud"},
                        Case{460800, "30 % at 460800", nullptr}, Case{1000000, "48 % at 1000000", "48 % at 1000000"}}) {
    const double share = settle_share(65535, c.baud, Options{}.settle);
    const std::string percent = std::to_string(std::lround(share * 100)) + " % ";
    EXPECT_TRUE(std::string(c.flash_words).starts_with(percent)) << c.baud << ": the model says " << share;
    EXPECT_NE(flash.find(c.flash_words), std::string::npos) << c.flash_words;
    if (c.station_words) {
      EXPECT_NE(station.find(c.station_words), std::string::npos) << c.station_words;
    }
  }
  EXPECT_NE(flash.find("--settle 0"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli
