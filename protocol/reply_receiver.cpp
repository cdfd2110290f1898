#include "protocol/reply_receiver.h"

#include <algorithm>

#include "protocol/frames.h"

namespace tarnwick::protocol {

bool ReplyReceiver::note_poll() {
  if (count > 0) ++idle;
  if (idle > idle_limit) {
    reset();
    return true;
  }
  return false;
}

ReceiveOutcome ReplyReceiver::take(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ReceiveOutcome::waiting;
  data.resize(static_cast<std::size_t>(count));
  data.insert(data.end(), bytes.begin(), bytes.end());
  count += static_cast<std::int32_t>(bytes.size());
  idle = 0;
  const ReceiveOutcome outcome = judge(data);
  if (outcome == ReceiveOutcome::discarded) reset();
  if (outcome == ReceiveOutcome::accepted) count = 0;
  return outcome;
}

void ReplyReceiver::reset() {
  count = 0;
  idle = 0;
  release(data);
}

}  // namespace tarnwick::protocol
