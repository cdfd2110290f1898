// The window's core on a real terminal, driven as a face drives it (50 ms
// ticks plus a wake-up on port input), where a run depends on the timing of a
// real line: an adapter that batches replies, and a dialog cancelled while the
// device waits for a size. (Faults that need the clock to run fast are in
// tests/behaviour/, on a virtual clock.)
#include <gtest/gtest.h>

#include "tests/e2e/window_on_device.h"

namespace tarnwick::testing {
namespace {

// Through an adapter that holds replies for 16 ms, block_ok and done for the
// last block arrive in one read; the window acts on both.
TEST(WindowRunFaults, AnAdapterThatBatchesRepliesStillFinishesTheRun) {
  WindowOnDevice window(sim::DeviceOptions{.ok_then_done = true, .adapter_latency = 16ms});
  const ByteArray image = sample_image(200);
  ASSERT_TRUE(window.connect_and_identify());
  ASSERT_TRUE(window.open(window.files.write("image.bin", image)));
  window.form.Button_progClick();
  ASSERT_TRUE(window.run_like_a_face([&] { return window.status_is(texts::complete); }, 20s))
      << window.form.Label_info.Caption;
  ASSERT_TRUE(window.device_saved_an_image());
  EXPECT_EQ(window.saved_image(), image);
}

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
