// Whole programming runs of the window's core against devices that misbehave
// in ways a real line allows, driven as a face drives it (50 ms ticks plus a
// wake-up on port input). Whatever the device does, the window shows 固件完成
// only over a whole, correct image, and never waits without a word.
#include <gtest/gtest.h>

#include "tests/e2e/window_on_device.h"

namespace tarnwick::testing {
namespace {

struct RunCase {
  const char* name;
  sim::DeviceOptions device;
  std::size_t image_size;
  std::string_view final_text;
  bool device_gets_the_image;
};

std::ostream& operator<<(std::ostream& out, const RunCase& c) { return out << c.name; }

class WindowRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(WindowRun, EndsInTheTruth) {
  const RunCase& c = GetParam();
  WindowOnDevice window(c.device);
  const ByteArray image = sample_image(c.image_size);
  ASSERT_TRUE(window.connect_and_identify());
  ASSERT_TRUE(window.open(window.files.write("image.bin", image)));
  ASSERT_TRUE(window.form.Button_prog.Enabled);

  window.form.Button_progClick();
  bool saw_stall_text = false;
  const bool ended = window.run_like_a_face(
      [&] {
        saw_stall_text = saw_stall_text || window.status_is(texts::device_not_answering);
        return window.status_is(texts::complete) || window.status_is(texts::ended_early);
      },
      60s);
  ASSERT_TRUE(ended) << "stuck at: " << window.form.Label_info.Caption;
  EXPECT_EQ(window.form.Label_info.Caption, c.final_text);
  EXPECT_FALSE(window.form.Button_open.Enabled);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
  if (c.device.pause_at_nth_data_frame != 0) {
    EXPECT_TRUE(saw_stall_text) << "a long silence must be told";
  }

  if (c.device_gets_the_image) {
    ASSERT_TRUE(window.device_saved_an_image());
    EXPECT_EQ(window.saved_image(), image);
    EXPECT_EQ(window.form.ProgressBar1.Position, window.form.ProgressBar1.Max) << "the bar ends full";
  } else {
    // No finish went out: the device keeps waiting in its bootloader.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(window.device.saved_image().has_value());
    EXPECT_LT(window.form.ProgressBar1.Position, static_cast<std::int32_t>(c.image_size));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WindowRun,
    ::testing::Values(
        RunCase{"every_fifth_block_refused", sim::DeviceOptions{.request_every_nth_block = 5}, 1000,
                texts::complete, true},
        RunCase{"done_after_three_of_sixty_three_blocks", sim::DeviceOptions{.done_at_nth_block = 3}, 1000,
                texts::ended_early, false},
        RunCase{"silent_for_eleven_seconds_mid_run",
                sim::DeviceOptions{.pause_at_nth_data_frame = 4, .pause = std::chrono::milliseconds(11000)}, 100,
                texts::complete, true},
        RunCase{"one_byte_image", sim::DeviceOptions{}, 1, texts::complete, true},
        RunCase{"fifteen_byte_image", sim::DeviceOptions{}, 15, texts::complete, true},
        RunCase{"thirty_two_byte_image", sim::DeviceOptions{}, 32, texts::complete, true}),
    [](const ::testing::TestParamInfo<RunCase>& run) { return std::string(run.param.name); });

TEST(WindowRunFaults, ACancelledOpenLeavesNoWayToProgramIntoADeviceWaitingForASize) {
  WindowOnDevice window;
  ASSERT_TRUE(window.connect_and_identify());
  ASSERT_TRUE(window.open(window.files.write("image.bin", sample_image(40))));
  ASSERT_TRUE(window.form.Button_prog.Enabled);
  window.form.OpenDialog1.run = [&](TOpenDialog&) {
    const IdentifyProbe identify(window.form);
    window.run_like_a_face([&] { return identify.answered(); });
    return false;
  };
  window.form.Button_openClick();
  EXPECT_EQ(window.form.Label_info.Caption, texts::choose_firmware);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
  EXPECT_TRUE(window.form.Button_open.Enabled);
}

}  // namespace
}  // namespace tarnwick::testing
