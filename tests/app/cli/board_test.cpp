// The per-board run's reset pulse, on a port in memory that records every
// move of a modem line.
#include <gtest/gtest.h>

#include <vector>

#include "app/cli/board.h"
#include "tests/support/fake_port.h"

namespace tarnwick::cli {
namespace {

using testing::FakeLine;
using Move = FakeLine::ModemLineMove;

// Drives pulse_reset() through an ordinary port whose far end is a FakeLine, which logs modem-line
// moves in order and can be told to refuse them. Opened keeps a shared handle on the line beside
// the open port, so a test can set refusals and read the log while the code under test sees only
// the port.
struct Opened {
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  std::unique_ptr<TComPort> port = testing::make_fake_port(line);
  Opened() {
    port->SetPort("ttyUSB0");
    EXPECT_TRUE(port->Open());
  }
};

TEST(ResetPulse, EachLineIsAssertedThenReleasedOrTheOtherWayRoundWhenInverted) {
  const struct {
    ResetLine reset;
    std::vector<Move> moves;
  } cases[] = {
      {ResetLine::dtr, {{ModemLine::dtr, true}, {ModemLine::dtr, false}}},
      {ResetLine::rts, {{ModemLine::rts, true}, {ModemLine::rts, false}}},
      {ResetLine::dtr_inverted, {{ModemLine::dtr, false}, {ModemLine::dtr, true}}},
      {ResetLine::rts_inverted, {{ModemLine::rts, false}, {ModemLine::rts, true}}},
  };
  for (const auto& each : cases) {
    Opened opened;
    Options options;
    options.reset = each.reset;
    options.reset_pulse = std::chrono::milliseconds(1);
    // One millisecond keeps the run short; the log is compared for lines, levels and order, not
    // for the time between moves.
    EXPECT_TRUE(pulse_reset(*opened.port, options));
    EXPECT_EQ(opened.line->modem_lines, each.moves) << static_cast<int>(each.reset);
  }
}

TEST(ResetPulse, APortWithoutModemLinesSaysWhichMoveItRefusedAndStaysOpen) {
  Opened opened;
  opened.line->refuse_modem_lines = true;
  Options options;
  options.reset = ResetLine::rts_inverted;
  options.reset_pulse = std::chrono::milliseconds(1);
  const PortResult<void> reset = pulse_reset(*opened.port, options);
  ASSERT_FALSE(reset);
  // An inverted pulse begins by lowering its line, so the first refused move reads "lower", not
  // "raise".
  EXPECT_EQ(reset.error().text, "cannot lower RTS: Inappropriate ioctl for device");
  EXPECT_TRUE(opened.line->modem_lines.empty());
  EXPECT_TRUE(opened.port->Connected()) << "the line still carries bytes";
}

}  // namespace
}  // namespace tarnwick::cli
