// Every row of the device behaviour table against tarnwick-cli as a program,
// with tarnwick-sim as a program at the other end of a real pseudo-terminal,
// each given the row's options on its command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crc32.h"
#include "tests/behaviour/device_behaviours.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

class CliBehaviour : public ::testing::TestWithParam<DeviceBehaviour> {};

TEST_P(CliBehaviour, EndsAsTheRowSays) {
  const DeviceBehaviour& row = GetParam();
  const TempDir folder;
  const ByteArray image = sample_image(behaviour_image_size);
  const auto image_path = folder.write("image.bin", image);

  std::vector<std::string> device{TARNWICK_SIM_EXECUTABLE};
  device.insert(device.end(), row.sim_arguments.begin(), row.sim_arguments.end());
  ChildProcess sim(device, {.stop_signal = SIGTERM});
  const std::optional<std::string> port = sim.read_line(10s);
  ASSERT_TRUE(port.has_value()) << "tarnwick-sim did not start";

  // Short waits keep the failing rows quick; the rows do not depend on them.
  const ProcessResult flash = run_process(TARNWICK_CLI_EXECUTABLE, {"flash", "--port", *port, "--timeout", "1",
                                                                    "--settle", "20", "--quiet", image_path.string()});
  if (row.flashes()) {
    EXPECT_EQ(flash.exit_status, 0) << flash.err;
    // The device prints one line per image that finish completed.
    char summary[64];
    std::snprintf(summary, sizeof summary, "image received: %zu bytes, crc32 0x%08x", image.size(), crc32(image));
    EXPECT_EQ(sim.read_line(5s), std::string(summary));
    return;
  }
  EXPECT_EQ(flash.exit_status, 1) << flash.err;
  EXPECT_NE(flash.err.find(row.flasher_says), std::string::npos) << flash.err;
  sim.stop();
  sim.read_to_end(std::chrono::steady_clock::now() + 2s);
  EXPECT_EQ(sim.out().find("image received"), std::string::npos) << "finish went out: " << sim.out();
}

INSTANTIATE_TEST_SUITE_P(Devices, CliBehaviour, ::testing::ValuesIn(device_behaviours()),
                         [](const ::testing::TestParamInfo<DeviceBehaviour>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace tarnwick::testing
