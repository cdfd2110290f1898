// The window's core against devices that misbehave in ways a real line
// allows, driven as a face drives it, on a virtual clock. Whatever the device
// does, the window shows 固件完成 only over a whole, correct image, and never
// waits without a word.
#include <gtest/gtest.h>

#include <string>

#include "tests/behaviour/virtual_window.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

enum class Outcome {
  complete,          // 固件完成, and the device holds exactly the image
  ended_early,       // the device said done too soon: no finish
  stalls,            // blocks stop; the window says so and waits, usable
  refused,           // 文件大小不适合
  port_lost,         // the disconnected look, with the reason
  never_identified,  // Connect keeps asking and says the device does not answer
};

struct FaultCase {
  const char* name;
  sim::DeviceOptions device;
  std::size_t image_size;
  Outcome outcome;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

bool looks_disconnected(const TForm1& form) {
  return form.Label_info.Caption == texts::disconnected && form.Button_connect.Caption == texts::connect &&
         !form.Button_open.Enabled && !form.Button_prog.Enabled && !form.Timer1.Enabled && form.ComboBox_com.Enabled;
}

class WindowFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WindowFaults, NeverClaimsAFinishedImageThatIsNot) {
  const FaultCase& c = GetParam();
  VirtualWindow window(c.device);
  const ByteArray image = sample_image(c.image_size);
  const auto path = window.files.write("image.bin", image);

  const bool identified = window.connect_and_identify();
  if (c.outcome == Outcome::never_identified) {
    EXPECT_FALSE(identified);
    EXPECT_EQ(window.form.Label_info.Caption, texts::device_silent);
    EXPECT_GT(window.line.line->writes.size(), 20u) << "identify goes out again and again";
    window.form.Button_connectClick();
    EXPECT_TRUE(looks_disconnected(window.form));
    return;
  }
  ASSERT_TRUE(identified);
  ASSERT_TRUE(window.open(path));
  if (c.outcome == Outcome::refused) {
    ASSERT_TRUE(window.run_until([&] { return window.form.Label_info.Caption == texts::size_refused; }, 5s));
    EXPECT_TRUE(window.form.Button_open.Enabled);
    EXPECT_FALSE(window.form.Button_prog.Enabled);
    return;
  }

  bool saw_stall_text = false;
  window.form.Button_progClick();
  ASSERT_TRUE(window.run_until(
                  [&] {
                    saw_stall_text = saw_stall_text || window.form.Label_info.Caption == texts::device_not_answering;
                    return window.run_has_ended() && window.form.Label_info.Caption != texts::device_not_answering;
                  },
                  c.outcome == Outcome::stalls ? 15s : 120s) ||
              c.outcome == Outcome::stalls);
  if (c.device.pause_at_nth_data_frame != 0) {
    EXPECT_TRUE(saw_stall_text) << "a long silence must be told";
  }

  switch (c.outcome) {
    case Outcome::complete:
      EXPECT_EQ(window.form.Label_info.Caption, texts::complete);
      EXPECT_EQ(window.completed_image(), image);
      EXPECT_EQ(window.form.ProgressBar1.Position, window.form.ProgressBar1.Max) << "the bar ends full";
      break;
    case Outcome::ended_early:
      EXPECT_EQ(window.form.Label_info.Caption, texts::ended_early);
      EXPECT_FALSE(window.completed_image().has_value()) << "no finish went out";
      EXPECT_LT(window.form.ProgressBar1.Position, static_cast<std::int32_t>(c.image_size));
      break;
    case Outcome::port_lost:
      EXPECT_TRUE(looks_disconnected(window.form)) << window.form.Label_info.Caption;
      EXPECT_EQ(window.form.Label_reason.Caption.rfind(texts::run_stopped_partial, 0), 0u);
      EXPECT_FALSE(window.completed_image().has_value());
      break;
    case Outcome::stalls: {
      EXPECT_TRUE(saw_stall_text);
      EXPECT_EQ(window.form.Label_info.Caption, texts::device_not_answering);
      EXPECT_FALSE(window.completed_image().has_value());
      // The user disconnects, connects again and programs: the device,
      // asked to identify, starts over, and this time the run completes.
      window.form.Button_connectClick();
      EXPECT_TRUE(looks_disconnected(window.form));
      ASSERT_TRUE(window.connect_and_identify());
      ASSERT_TRUE(window.open(path));
      ASSERT_TRUE(window.program());
      EXPECT_EQ(window.form.Label_info.Caption, texts::complete);
      EXPECT_EQ(window.completed_image(), image);
      break;
    }
    default: FAIL() << "unhandled outcome";
  }
  EXPECT_FALSE(window.form.Button_open.Enabled);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
}

// Replies count from the start: 1 and 2 answer Connect's and Open's identify.
INSTANTIATE_TEST_SUITE_P(
    Device, WindowFaults,
    ::testing::Values(
        FaultCase{"no_fault", {}, 200, Outcome::complete},
        FaultCase{"third_data_frame_lost", {.drop_nth_data_frame = 3}, 200, Outcome::stalls},
        FaultCase{"fourth_reply_corrupted", {.corrupt_nth_reply = 4}, 200, Outcome::stalls},
        FaultCase{"replies_dribbled_byte_by_byte", {.split_reply_gap = 3ms}, 200, Outcome::complete},
        FaultCase{"device_refuses_every_size", {.refuse_every_size = true}, 200, Outcome::refused},
        FaultCase{"device_hangs_up_at_the_fifth_data_frame", {.hang_up_at_nth_data_frame = 5}, 200, Outcome::port_lost},
        FaultCase{"device_never_answers", {.silent = true}, 200, Outcome::never_identified},
        FaultCase{"replies_with_wrong_markers", {.bad_marker = true}, 200, Outcome::never_identified},
        FaultCase{
            "every_third_block_refused_with_data_request", {.request_every_nth_block = 3}, 200, Outcome::complete},
        FaultCase{"every_fifth_block_refused", {.request_every_nth_block = 5}, 1000, Outcome::complete},
        FaultCase{"done_after_three_of_sixty_three_blocks", {.done_at_nth_block = 3}, 1000, Outcome::ended_early},
        FaultCase{"silent_for_eleven_seconds_mid_run",
                  {.pause_at_nth_data_frame = 4, .pause = 11000ms},
                  100,
                  Outcome::complete},
        FaultCase{"one_byte_image", {}, 1, Outcome::complete},
        FaultCase{"fifteen_byte_image", {}, 15, Outcome::complete},
        FaultCase{"thirty_two_byte_image", {}, 32, Outcome::complete},
        FaultCase{"noise_after_every_reply", {.noise_bytes_after_reply = 3}, 200, Outcome::complete},
        FaultCase{"noise_dribbled_after_every_reply",
                  {.noise_bytes_after_reply = 3, .split_reply_gap = 10ms},
                  200,
                  Outcome::complete}),
    [](const ::testing::TestParamInfo<FaultCase>& case_info) { return std::string(case_info.param.name); });

// A device (or link) that takes seconds over each identify: the file is
// chosen before the answer to Open's identify comes, and that answer, however
// late, leaves the image loaded and 需要刷新 enabled; Program then writes it.
class WindowSlowIdentify : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(WindowSlowIdentify, TheLateAnswerToOpenKeepsTheImage) {
  VirtualWindow window({.identify_delay = GetParam()});
  const ByteArray image = sample_image(100);
  const auto path = window.files.write("image.bin", image);
  ASSERT_TRUE(window.connect_and_identify());
  window.form.OpenDialog1.run = [&](TOpenDialog& dialog) {
    dialog.FileName = path.string();
    return true;
  };
  window.form.Button_openClick();
  ASSERT_EQ(window.form.Label_info.Caption, texts::ready_to_program);
  // Until every identify sent so far has had its answer, and then some.
  bool stayed_ready = true;
  window.run_until(
      [&] {
        stayed_ready = stayed_ready && window.form.Label_info.Caption == texts::ready_to_program &&
                       window.form.Button_prog.Enabled;
        return false;
      },
      GetParam() * 12);
  EXPECT_TRUE(stayed_ready) << window.form.Label_info.Caption;
  ASSERT_TRUE(window.program());
  EXPECT_EQ(window.form.Label_info.Caption, texts::complete);
  EXPECT_EQ(window.completed_image(), image);
}

INSTANTIATE_TEST_SUITE_P(Device, WindowSlowIdentify, ::testing::Values(700ms, 2000ms, 3000ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& case_info) {
                           return std::to_string(case_info.param.count()) + "ms";
                         });

}  // namespace
}  // namespace tarnwick::testing
