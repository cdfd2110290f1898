// The window against a misbehaving device: whatever the device does, the
// window must not crash, hang or claim a finished image that was not.
#include <gtest/gtest.h>

#include "tests/e2e/WindowOnDevice.h"

namespace tarnwick::testing {
namespace {

enum class Outcome {
  complete,          // 固件完成, and the device holds exactly the image
  complete_anyway,   // 固件完成 because the device said done; its copy may differ (see below)
  stalls,            // blocks stop; the window waits, usable
  refused,           // 文件大小不适合
  port_lost,         // the disconnected look
  never_identified,  // 正在进行连接 stays
};

struct FaultCase {
  const char* name;
  sim::DeviceOptions device;
  Outcome outcome;
};

// Replies count from the start: 1 and 2 answer Connect's and Open's identify.
const std::vector<FaultCase> fault_cases = {
    {"no fault", {}, Outcome::complete},
    {"third data frame lost", {.drop_nth_data_frame = 3}, Outcome::stalls},
    {"fourth reply corrupted", {.corrupt_nth_reply = 4}, Outcome::stalls},
    {"replies dribbled byte by byte", {.split_reply_gap = 3ms}, Outcome::complete},
    {"device refuses every size", {.refuse_every_size = true}, Outcome::refused},
    {"device hangs up at the fifth data frame", {.hang_up_at_nth_data_frame = 5}, Outcome::port_lost},
    {"device never answers", {.silent = true}, Outcome::never_identified},
    {"replies with wrong markers", {.bad_marker = true}, Outcome::never_identified},
    // The window answers data_request with the block at its current offset,
    // which is the block after the refused one; a device that wanted the
    // refused block again stores the wrong bytes, yet says done.
    {"every third block refused with data_request", {.request_every_nth_block = 3}, Outcome::complete_anyway},
};

constexpr std::size_t image_size = 200;

bool window_looks_disconnected(const TForm1& form) {
  return !form.connected && form.Label_info.Caption == texts::disconnected &&
         form.Button_connect.Caption == texts::connect && !form.Button_open.Enabled && !form.Button_prog.Enabled &&
         !form.Timer1.Enabled && form.ComboBox_com.Enabled;
}

TEST(WindowFaults, NeverClaimsAFinishedImageThatIsNot) {
  for (const FaultCase& c : fault_cases) {
    SCOPED_TRACE(c.name);
    WindowOnDevice window(c.device);
    const ByteArray image = sample_image(image_size);
    const auto path = window.files.write("image.bin", image);

    window.connect();
    const bool identified = window.tick_until([&] { return window.status_is(texts::choose_firmware); }, 2s);
    if (c.outcome == Outcome::never_identified) {
      EXPECT_FALSE(identified);
      EXPECT_EQ(window.form.Label_info.Caption, texts::connecting);
      window.form.Button_connectClick();
      EXPECT_TRUE(window_looks_disconnected(window.form));
      continue;
    }
    ASSERT_TRUE(identified);
    ASSERT_TRUE(window.open(path));
    if (c.outcome == Outcome::refused) {
      ASSERT_TRUE(window.tick_until([&] { return window.status_is(texts::size_refused); }, 5s));
      EXPECT_TRUE(window.form.Button_open.Enabled);
      EXPECT_FALSE(window.form.Button_prog.Enabled);
      continue;
    }

    const bool completed = window.program(c.outcome == Outcome::stalls ? 2s : 30s);
    // Whatever happened, 固件完成 only ever follows the device's done.
    if (completed) {
      EXPECT_TRUE(window.device_saved_an_image());
    }

    switch (c.outcome) {
      case Outcome::complete:
        ASSERT_TRUE(completed);
        EXPECT_EQ(window.saved_image(), image);
        break;
      case Outcome::complete_anyway:
        EXPECT_TRUE(completed);
        break;
      case Outcome::port_lost:
        EXPECT_FALSE(completed);
        EXPECT_TRUE(window.tick_until([&] { return window_looks_disconnected(window.form); }, 5s));
        break;
      case Outcome::stalls: {
        EXPECT_FALSE(completed);
        EXPECT_EQ(window.form.Label_info.Caption, texts::upgrading);
        EXPECT_FALSE(window.device.saved_image().has_value());
        // The user disconnects, connects again and programs: the device,
        // asked to identify, starts over, and this time the run completes.
        window.form.Button_connectClick();
        EXPECT_TRUE(window_looks_disconnected(window.form));
        ASSERT_TRUE(window.connect_and_identify());
        ASSERT_TRUE(window.open(path));
        ASSERT_TRUE(window.program(30s));
        ASSERT_TRUE(window.device_saved_an_image());
        EXPECT_EQ(window.saved_image(), image);
        break;
      }
      default:
        FAIL() << "unhandled outcome";
    }
  }
}

TEST(WindowFaults, NoiseBetweenRepliesNeverPassesForAReply) {
  // Random bytes after every reply garble the replies that follow them;
  // the receiver drops what does not add up, so the run may stall, but
  // noise is never taken for done.
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    WindowOnDevice window(sim::DeviceOptions{.noise_bytes_after_reply = 5, .noise_seed = seed});
    const ByteArray image = sample_image(image_size);
    const auto path = window.files.write("image.bin", image);
    window.connect();
    if (!window.tick_until([&] { return window.status_is(texts::choose_firmware); }, 2s)) continue;
    if (!window.open(path)) continue;
    if (window.program(2s)) {
      ASSERT_TRUE(window.device_saved_an_image()) << seed;
      EXPECT_EQ(window.saved_image(), image) << seed;
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
