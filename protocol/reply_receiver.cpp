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

ReceiveOutcome ReplyReceiver::judge(std::span<const std::uint8_t> collected) {
  if (collected.empty()) return ReceiveOutcome::waiting;
  const std::size_t announced = collected[0];
  if (announced < collected.size()) return ReceiveOutcome::discarded;
  if (announced == collected.size() && announced >= min_reply_length &&
      checksum(collected.first(announced - 1)) == collected[announced - 1]) {
    return ReceiveOutcome::accepted;
  }
  // Too short or a bad checksum with the count exactly met is kept: the next
  // byte overflows it and the overflow rule discards it, as does the idle limit.
  return ReceiveOutcome::waiting;
}

void ReplyReceiver::reset() {
  count = 0;
  idle = 0;
  release(data);
}

}  // namespace tarnwick::protocol
