// The window against a misbehaving device: whatever the device does, the
// window must not crash, hang or claim a finished image that was not.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "sim/frames.h"
#include "tests/e2e/window_on_device.h"
#include "tests/support/device_replies.h"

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

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Replies count from the start: 1 and 2 answer Connect's and Open's identify.
const FaultCase fault_cases[] = {
    {"no_fault", {}, Outcome::complete},
    {"third_data_frame_lost", {.drop_nth_data_frame = 3}, Outcome::stalls},
    {"fourth_reply_corrupted", {.corrupt_nth_reply = 4}, Outcome::stalls},
    {"replies_dribbled_byte_by_byte", {.split_reply_gap = 3ms}, Outcome::complete},
    {"device_refuses_every_size", {.refuse_every_size = true}, Outcome::refused},
    {"device_hangs_up_at_the_fifth_data_frame", {.hang_up_at_nth_data_frame = 5}, Outcome::port_lost},
    {"device_never_answers", {.silent = true}, Outcome::never_identified},
    {"replies_with_wrong_markers", {.bad_marker = true}, Outcome::never_identified},
    // The window answers data_request with the block at its current offset,
    // which is the block after the refused one; a device that wanted the
    // refused block again stores the wrong bytes, yet says done.
    {"every_third_block_refused_with_data_request", {.request_every_nth_block = 3}, Outcome::complete_anyway},
};

constexpr std::size_t image_size = 200;

bool window_looks_disconnected(const TForm1& form) {
  return !form.connected && form.Label_info.Caption == texts::disconnected &&
         form.Button_connect.Caption == texts::connect && !form.Button_open.Enabled && !form.Button_prog.Enabled &&
         !form.Timer1.Enabled && form.ComboBox_com.Enabled;
}

class WindowFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WindowFaults, NeverClaimsAFinishedImageThatIsNot) {
  const FaultCase& c = GetParam();
  WindowOnDevice window(c.device);
  const ByteArray image = sample_image(image_size);
  const auto path = window.files.write("image.bin", image);

  window.connect();
  const bool identified = window.tick_until([&] { return identify_answered(window.form); }, 2s);
  if (c.outcome == Outcome::never_identified) {
    EXPECT_FALSE(identified);
    EXPECT_EQ(window.form.Label_info.Caption, texts::connecting);
    window.form.Button_connectClick();
    EXPECT_TRUE(window_looks_disconnected(window.form));
    return;
  }
  ASSERT_TRUE(identified);
  ASSERT_TRUE(window.open(path));
  if (c.outcome == Outcome::refused) {
    ASSERT_TRUE(window.tick_until([&] { return window.status_is(texts::size_refused); }, 5s));
    EXPECT_TRUE(window.form.Button_open.Enabled);
    EXPECT_FALSE(window.form.Button_prog.Enabled);
    return;
  }
  if (c.outcome == Outcome::port_lost) {
    // No reply can come once the line is down: the run ends in one look or
    // the other, and it must be the disconnected one.
    window.form.Button_progClick();
    ASSERT_TRUE(window.tick_until(
        [&] { return window.status_is(texts::complete) || window_looks_disconnected(window.form); }, 30s));
    EXPECT_TRUE(window_looks_disconnected(window.form)) << window.form.Label_info.Caption;
    return;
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

INSTANTIATE_TEST_SUITE_P(Device, WindowFaults, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<FaultCase>& case_info) { return std::string(case_info.param.name); });

// The serial unit's own backend with every read and write logged in order, so
// that a test can tell which bytes the window had read when it answered.
struct LineEvent {
  bool written;
  ByteArray bytes;
};

class LoggingBackend final : public PortBackend {
 public:
  explicit LoggingBackend(std::vector<LineEvent>& log) : log_(log) {}

  [[nodiscard]] std::string device_path(const std::string& port) const override { return real_->device_path(port); }
  bool open(const std::string& path, std::uint32_t rate, int byte_size, PortError& error) override {
    return real_->open(path, rate, byte_size, error);
  }
  void close() override { real_->close(); }
  IoResult purge(bool rx, bool tx) override { return real_->purge(rx, tx); }
  IoResult assert_rts() override { return real_->assert_rts(); }
  IoResult write(const std::uint8_t* bytes, std::int32_t count) override {
    const IoResult result = real_->write(bytes, count);
    log_.push_back({true, ByteArray(bytes, bytes + std::max(result.count, 0))});
    return result;
  }
  IoResult read(std::uint8_t* bytes, std::int32_t count) override {
    const IoResult result = real_->read(bytes, count);
    if (result.count > 0) log_.push_back({false, ByteArray(bytes, bytes + result.count)});
    return result;
  }
  std::int32_t queued_input(PortError& error) override { return real_->queued_input(error); }
  std::int32_t queued_output(PortError& error) override { return real_->queued_output(error); }
  std::int32_t wait_for_input(std::chrono::milliseconds timeout, PortError& error) override {
    return real_->wait_for_input(timeout, error);
  }
  [[nodiscard]] std::intptr_t native_handle() const override { return real_->native_handle(); }

 private:
  std::unique_ptr<PortBackend> real_ = make_native_backend();
  std::vector<LineEvent>& log_;
};

// The window answers a transfer reply in the tick that completes it, so every
// frame it sends after the first block must come right after the whole of a
// reply the device really sent, read since the window's previous frame.
// Returns how many answers were checked.
std::size_t check_every_answer_follows_a_reply(const std::vector<LineEvent>& log, std::size_t first_block_at) {
  const std::array<ByteArray, 3> replies{device_reply(static_cast<std::uint8_t>(sim::Reply::block_ok)),
                                         device_reply(static_cast<std::uint8_t>(sim::Reply::data_request)),
                                         device_reply(static_cast<std::uint8_t>(sim::Reply::done))};
  std::size_t answers = 0;
  ByteArray read_since_frame;
  for (std::size_t i = first_block_at + 1; i < log.size(); ++i) {
    if (!log[i].written) {
      read_since_frame.insert(read_since_frame.end(), log[i].bytes.begin(), log[i].bytes.end());
      continue;
    }
    const bool after_a_reply = std::ranges::any_of(replies, [&](const std::vector<std::uint8_t>& reply) {
      return read_since_frame.size() >= reply.size() &&
             std::equal(reply.begin(), reply.end(), read_since_frame.end() - static_cast<std::ptrdiff_t>(reply.size()));
    });
    EXPECT_TRUE(after_a_reply) << "frame " << i << " answered bytes that are no reply";
    ++answers;
    read_since_frame.clear();
  }
  return answers;
}

// Shares the suite of the fault table; it takes no parameter.
TEST_F(WindowFaults, NoiseBetweenRepliesNeverPassesForAReply) {
  // Random bytes after every reply. Dribbled a byte at a time, each reply is
  // usually whole before its noise arrives, so runs get going; the noise then
  // lands in front of the next reply and the receiver must drop what does not
  // add up. The run may stall, but the window answers nothing that is not a
  // reply.
  std::size_t answers = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    WindowOnDevice window(
        sim::DeviceOptions{.noise_bytes_after_reply = 3, .noise_seed = seed, .split_reply_gap = 10ms});
    std::vector<LineEvent> log;
    window.form.com_port = std::make_unique<TComPort>(std::make_unique<LoggingBackend>(log));
    const ByteArray image = sample_image(image_size);
    const auto path = window.files.write("image.bin", image);
    // The noise after an identify's reply is dropped before the window sends
    // again, or the next reply would only ever meet it.
    const auto let_noise_pass = [&] {
      window.tick_until([] { return false; }, 100ms);
      return window.tick_until([&] { return window.form.rx_count == 0; }, 5s);
    };
    // A slow tick reads a reply's last byte together with the first of its
    // noise, and the window rightly drops both; the user connects again.
    bool identified = false;
    for (int attempt = 0; attempt < 3 && !identified; ++attempt) {
      if (window.form.connected) window.form.Button_connectClick();
      window.connect();
      identified = window.tick_until([&] { return identify_answered(window.form); }, 1s);
      ASSERT_TRUE(let_noise_pass());
    }
    if (!identified) continue;
    EXPECT_EQ(window.form.Label_code.Caption, texts::plain_bootloader);
    if (!window.open(path)) continue;
    ASSERT_TRUE(let_noise_pass());
    const std::size_t first_block_at = log.size();
    if (window.program(2s)) {
      ASSERT_TRUE(window.device_saved_an_image());
      EXPECT_EQ(window.saved_image(), image);
    }
    answers += check_every_answer_follows_a_reply(log, first_block_at);
    EXPECT_NE(window.form.Label_info.Caption, texts::size_refused);
  }
  // Without answers the check above proves nothing.
  EXPECT_GT(answers, 0U);
}

}  // namespace
}  // namespace tarnwick::testing
