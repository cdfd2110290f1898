// Every row of the device behaviour table against the host engine with the
// flasher's options and against the window's core, both on a virtual clock.
#include <gtest/gtest.h>

#include <string>

#include "protocol/host_run.h"
#include "tests/behaviour/device_behaviours.h"
#include "tests/behaviour/virtual_window.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

using protocol::HostEvent;
using protocol::HostRun;
using protocol::Phase;
using protocol::RunEnd;

// end stays empty when the run stopped without the engine reporting an ending.
struct EngineEnding {
  std::optional<RunEnd> end;
  std::string message;
  std::optional<ByteArray> device_image;
};

// The engine alone, driven the way the flasher drives it: load once the
// device is identified, then let the options run the show.
EngineEnding run_engine(const DeviceBehaviour& row, const ByteArray& image) {
  VirtualLine line(row.device);
  protocol::HostOptions options;  // the flasher's defaults
  HostRun run(options);
  run.connect(line.now);
  bool loaded = false;
  // The step limit turns a run that goes round forever into a failed test instead of a hung one.
  for (int step = 0; step < 1'000'000 && !run.last_end(); ++step) {
    while (const ByteArray* frame = run.next_write(line.now)) {
      // A frame written after the hang-up never reaches the device, and the engine is told that
      // the write failed.
      const bool whole = !line.line->hung_up;
      if (whole) {
        line.line->writes.push_back(*frame);
        line.from_host(*frame);
      }
      run.written(whole, line.now, "the device hung up");
    }
    run.take_events();
    // A failed write can end the run, so this is checked before any time passes.
    if (run.last_end()) break;
    // Loads once only. The continue goes back to the writes, so that frames the engine now has
    // ready go out before the clock moves.
    if (!loaded && run.phase() == Phase::identified && !run.draining()) {
      run.load(image, line.now);
      loaded = true;
      continue;
    }
    const std::optional<VirtualClock::time_point> deadline = run.next_deadline();
    // No deadline, nothing on its way and nothing unread: no later step could change anything, so
    // the loop gives up with end possibly empty.
    if (!deadline && !line.next_arrival() && line.line->incoming.empty()) break;
    line.pass_time(deadline.value_or(line.now + std::chrono::hours(1)));
    // Bytes come before the hang-up, so a last reply that arrived with it is still delivered; the
    // loss is reported in a later round. The engine's timers are advanced only when neither
    // happened.
    if (!line.line->incoming.empty()) {
      const ByteArray bytes(line.line->incoming.begin(), line.line->incoming.end());
      line.line->incoming.clear();
      run.received(bytes, line.now);
    } else if (line.line->hung_up) {
      run.line_lost("the device hung up", line.now);
    } else {
      run.advance(line.now);
    }
  }
  return {run.last_end(), run.last_message(), line.device.last_completed_image()};
}

// Each row of the table runs through both tests below, once with the engine alone and once with
// the window.
class Behaviour : public ::testing::TestWithParam<DeviceBehaviour> {};

TEST_P(Behaviour, TheEngineEndsAsTheRowSays) {
  const DeviceBehaviour& row = GetParam();
  const ByteArray image = sample_image(behaviour_image_size);
  const EngineEnding ending = run_engine(row, image);
  // An assertion that stops the test, because the next line dereferences end.
  ASSERT_TRUE(ending.end.has_value()) << "the run never ended";
  EXPECT_EQ(*ending.end, row.flasher_end) << ending.message;
  if (row.flashes()) {
    EXPECT_EQ(ending.device_image, image);
  } else {
    // A failing row must give its reason and must also leave the device without a completed image.
    EXPECT_NE(ending.message.find(row.flasher_says), std::string::npos) << ending.message;
    EXPECT_FALSE(ending.device_image.has_value()) << "finish went out";
  }
}

TEST_P(Behaviour, TheWindowCoreEndsAsTheRowSays) {
  const DeviceBehaviour& row = GetParam();
  VirtualWindow window(row.device);
  const ByteArray image = sample_image(behaviour_image_size);
  // The order matters to the test: the device is identified first, then the file is opened, then
  // programming starts.
  ASSERT_TRUE(window.connect_and_identify());
  ASSERT_TRUE(window.open(window.files.write("image.bin", image)));
  ASSERT_TRUE(window.program()) << "still " << window.form.Label_info.Caption;
  EXPECT_EQ(window.form.Label_info.Caption, row.window_status);
  if (row.window_status == texts::complete) {
    EXPECT_EQ(window.completed_image(), image);
    EXPECT_EQ(window.form.ProgressBar1.Position, window.form.ProgressBar1.Max);
    EXPECT_EQ(window.form.ProgressBar1.Max, static_cast<std::int32_t>(image.size()));
    return;
  }
  EXPECT_FALSE(window.completed_image().has_value()) << "finish went out";
  // rfind from position 0 matches only at the start, so the caption may go on after the expected
  // reason.
  EXPECT_EQ(window.form.Label_reason.Caption.rfind(row.window_reason, 0), 0u) << window.form.Label_reason.Caption;
  // Whatever the device does from now on, the window claims nothing.
  window.run_until([] { return false; }, std::chrono::seconds(30));
  EXPECT_NE(window.form.Label_info.Caption, texts::complete);
  EXPECT_FALSE(window.completed_image().has_value());
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Devices, Behaviour, ::testing::ValuesIn(device_behaviours()),
                         [](const ::testing::TestParamInfo<DeviceBehaviour>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace tarnwick::testing
