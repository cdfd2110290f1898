#pragma once
// One table of what devices and lines really do, and how every face must
// end against each: the whole image in the device and success, or a named
// failure and no finish. The engine, the window's core, tarnwick-cli as a
// program and the real windows all run these rows.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "main_form/texts.h"
#include "protocol/host_run.h"
#include "sim/device_state_machine.h"

namespace tarnwick::testing {

using namespace std::chrono_literals;

struct DeviceBehaviour {
  const char* name;
  // The device in-process, and the same device as tarnwick-sim's options.
  sim::DeviceOptions device;
  std::vector<std::string> sim_arguments;

  // How the flasher ends: complete, or this failure with these words.
  protocol::RunEnd flasher_end = protocol::RunEnd::complete;
  std::string flasher_says{};
  // How the window ends: 固件完成, or this status line and reason line.
  std::string_view window_status = texts::complete;
  std::string_view window_reason{};

  [[nodiscard]] bool flashes() const { return flasher_end == protocol::RunEnd::complete; }
};

// Names the row in test listings instead of dumping its bytes.
inline void PrintTo(const DeviceBehaviour& row, std::ostream* os) { *os << row.name; }

// The image every row sends: seven blocks, the last one short.
inline constexpr std::size_t behaviour_image_size = 100;

inline const std::vector<DeviceBehaviour>& device_behaviours() {
  using protocol::RunEnd;
  static const std::vector<DeviceBehaviour> rows = {
      {"plain_run", {}, {}},
      {"ok_then_done", {.ok_then_done = true}, {"--ok-then-done"}},
      {"adapter_16_ms", {.adapter_latency = 16ms}, {"--adapter-latency-ms", "16"}},
      {"adapter_16_ms_ok_then_done",
       {.ok_then_done = true, .adapter_latency = 16ms},
       {"--ok-then-done", "--adapter-latency-ms", "16"}},
      {"stray_byte_after_every_reply", {.noise_bytes_after_reply = 1}, {"--noise", "1"}},
      {"two_replies_in_one_read", {.reply_before_each = 0x00}, {"--reply-before", "0"}},
      {"done_twice", {.reply_after_done = 0xFA}, {"--reply-after-done", "0xFA"}},
      {"block_ok_after_done", {.reply_after_done = 0xA9}, {"--reply-after-done", "0xA9"}},
      {"data_request_right_after_the_size", {.request_after_size = true}, {"--request-after-size"}},
      // The device restarted: it holds part of the image and waits for a size.
      // The window takes the identification as the end of the run; the
      // flasher waits for the block's answer and gives up.
      {"identification_mid_run",
       {.identify_at_nth_data_frame = 3},
       {"--identify-at", "3"},
       RunEnd::no_reply,
       "no reply after block 3 of 7",
       texts::choose_firmware,
       texts::device_restarted},
      {"endless_data_request",
       {.request_every_nth_block = 1},
       {"--request-every", "1"},
       RunEnd::endless_requests,
       "the device asked for block 1 of 7 (offset 0) 17 times in a row",
       texts::endless_requests,
       texts::run_stopped_partial},
      // The window says the device does not answer, and keeps waiting for the
      // user; the flasher gives up.
      {"silence",
       {.drop_nth_data_frame = 3},
       {"--drop", "3"},
       RunEnd::no_reply,
       "no reply after block 3 of 7",
       texts::device_not_answering},
      {"hang_up_before_finish",
       {.hang_up_after_done = true},
       {"--hangup-after-done"},
       RunEnd::line_lost,
       "lost the serial line",
       texts::disconnected,
       texts::run_stopped_partial},
  };
  return rows;
}

}  // namespace tarnwick::testing
