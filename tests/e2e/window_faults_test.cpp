// The window on a real terminal against a device whose replies come with
// noise: it answers nothing that is not a reply. (The table of faults runs on
// a virtual clock in tests/behaviour/.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "sim/frames.h"
#include "tests/e2e/window_on_device.h"
#include "tests/support/device_replies.h"

namespace tarnwick::testing {
namespace {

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
  PortResult<void> open(const std::string& path, std::uint32_t rate, int byte_size) override {
    return real_->open(path, rate, byte_size);
  }
  void close() override { real_->close(); }
  PortResult<void> purge(bool rx, bool tx) override { return real_->purge(rx, tx); }
  PortResult<void> assert_rts() override { return real_->assert_rts(); }
  PortResult<void> set_modem_line(ModemLine line, bool asserted) override {
    return real_->set_modem_line(line, asserted);
  }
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
  PortResult<std::int32_t> queued_input() override { return real_->queued_input(); }
  PortResult<std::int32_t> queued_output() override { return real_->queued_output(); }
  PortResult<std::int32_t> wait_for_input(std::chrono::milliseconds timeout) override {
    return real_->wait_for_input(timeout);
  }
  [[nodiscard]] std::intptr_t native_handle() const override { return real_->native_handle(); }

 private:
  std::unique_ptr<PortBackend> real_ = make_native_backend();
  std::vector<LineEvent>& log_;
};

// The window answers a transfer reply in the read that completes it, so every
// frame it sends after the first block must come after the whole of a reply
// the device really sent, read since the window's previous frame.
// Returns how many answers were checked.
std::size_t check_every_answer_follows_a_reply(const std::vector<LineEvent>& log, std::size_t first_block_at) {
  const std::array<ByteArray, 3> replies{device_reply(static_cast<std::uint8_t>(sim::Reply::block_ok)),
                                         device_reply(static_cast<std::uint8_t>(sim::Reply::data_request)),
                                         device_reply(static_cast<std::uint8_t>(sim::Reply::done))};
  std::size_t answers = 0;
  ByteArray read_since_frame;
  // Noise after the answer to Open's identify may still be read before the
  // first block goes out; the first block answers nothing.
  while (first_block_at < log.size() && !log[first_block_at].written) ++first_block_at;
  for (std::size_t i = first_block_at + 1; i < log.size(); ++i) {
    if (!log[i].written) {
      read_since_frame.insert(read_since_frame.end(), log[i].bytes.begin(), log[i].bytes.end());
      continue;
    }
    // Noise read together with the reply may follow it in the same read.
    const bool after_a_reply = std::ranges::any_of(replies, [&](const std::vector<std::uint8_t>& reply) {
      return !std::ranges::search(read_since_frame, reply).empty();
    });
    EXPECT_TRUE(after_a_reply) << "frame " << i << " answered bytes that are no reply";
    ++answers;
    read_since_frame.clear();
  }
  return answers;
}

TEST(WindowOnNoisyLine, NoiseBetweenRepliesNeverPassesForAReply) {
  // Random bytes after every reply, dribbled a byte at a time: the noise
  // lands beside the replies in every way a read can cut them, and the
  // window must pick the replies out.
  std::size_t answers = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<LineEvent> log;
    WindowOnDevice window(sim::DeviceOptions{.noise_bytes_after_reply = 3, .noise_seed = seed, .split_reply_gap = 10ms},
                          [&log] { return std::make_unique<TComPort>(std::make_unique<LoggingBackend>(log)); });
    const ByteArray image = sample_image(200);
    const auto path = window.files.write("image.bin", image);
    ASSERT_TRUE(window.connect_and_identify());
    EXPECT_EQ(window.form.Label_code.Caption, texts::plain_bootloader);
    ASSERT_TRUE(window.open(path));
    const std::size_t first_block_at = log.size();
    ASSERT_TRUE(window.program(30s)) << window.form.Label_info.Caption;
    ASSERT_TRUE(window.device_saved_an_image());
    EXPECT_EQ(window.saved_image(), image);
    answers += check_every_answer_follows_a_reply(log, first_block_at);
  }
  // Without answers the check above proves nothing.
  EXPECT_GT(answers, 0U);
}

}  // namespace
}  // namespace tarnwick::testing
