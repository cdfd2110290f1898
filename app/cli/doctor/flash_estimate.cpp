/*
 * Turns byte counts into seconds on a serial line and forecasts a whole flash from one measured
 * identify round trip. The arithmetic rests on wire_time. estimate_flash adds up the frames of a
 * block plan for the floor, then charges the wait seen on identify to each exchange that awaits a
 * reply; settle_share reuses it with that wait at zero.
 */
#include "app/cli/doctor/flash_estimate.h"

#include <algorithm>
#include <cstdio>

#include "common/line_bits.h"
#include "protocol/block_plan.h"
#include "protocol/frames.h"

namespace tarnwick::cli {

Seconds wire_time(std::int64_t bytes, std::uint32_t baud_rate) {
  // A rate of 0 gives 0 s instead of a division by zero. At 10 bits a byte, 1152 bytes at 115200
  // baud take 0.1 s.
  return Seconds(baud_rate == 0 ? 0.0 : static_cast<double>(bytes) * tarnwick::bits_per_byte / baud_rate);
}

Seconds identify_wire_time(std::uint32_t baud_rate) {
  return wire_time(protocol::command_frame_length + protocol::min_reply_length, baud_rate);
}

FlashEstimate estimate_flash(std::int32_t image_bytes, std::uint32_t baud_rate, Seconds identify_round_trip,
                             std::chrono::milliseconds settle) {
  const protocol::BlockPlan plan{image_bytes};
  // identify and its reply, the size (answered only when refused), every
  // block and its reply, finish.
  std::int64_t line_bytes = protocol::command_frame_length + protocol::min_reply_length + protocol::size_frame_length +
                            protocol::command_frame_length;
  // The blocks hold the image between them; each adds its frame and its reply.
  line_bytes +=
      plan.image_bytes + std::int64_t{plan.count()} * (protocol::data_frame_overhead + protocol::min_reply_length);
  FlashEstimate estimate;
  estimate.floor = wire_time(line_bytes, baud_rate);
  // A round trip measured shorter than its wire time counts as no wait, so it cannot pull the
  // prediction below the floor.
  estimate.wait_per_exchange = std::max(Seconds(0), identify_round_trip - identify_wire_time(baud_rate));
  // The 1 is identify. The size and finish frames add bytes above but no wait, as a good run
  // awaits no reply to them.
  const std::int64_t exchanges = 1 + plan.count();
  estimate.predicted = estimate.floor + estimate.wait_per_exchange * static_cast<double>(exchanges) + Seconds(settle);
  return estimate;
}

double settle_share(std::int32_t image_bytes, std::uint32_t baud_rate, std::chrono::milliseconds settle) {
  const Seconds wait(settle);
  // With identify's own wire time as the round trip the wait is 0, which leaves floor plus settle:
  // 4 s and 1 s give 0.2.
  const Seconds run = estimate_flash(image_bytes, baud_rate, identify_wire_time(baud_rate), settle).predicted;
  return run.count() > 0 ? wait / run : 0.0;
}

std::string milliseconds_text(Seconds span) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", span.count() * 1000);
  return text;
}

std::string seconds_text(Seconds span, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f s", decimals, span.count());
  return text;
}

}  // namespace tarnwick::cli
