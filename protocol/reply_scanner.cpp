#include "protocol/reply_scanner.h"

#include <algorithm>

#include "protocol/frames.h"
#include "protocol/reply_receiver.h"

namespace tarnwick::protocol {

void ReplyScanner::add(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  bytes_since_reply_ += bytes.size();
}

ReplyScanner::Verdict ReplyScanner::judge(std::size_t start) const {
  const std::size_t announced = pending_[start];
  const std::size_t available = pending_.size() - start;
  // A length byte of 0 is offered alone: the receiver throws it out at once.
  const std::size_t offered = std::max<std::size_t>(1, std::min(announced, available));
  const auto candidate = std::span(pending_).subspan(start, offered);
  switch (ReplyReceiver::judge(candidate)) {
    case protocol::ReceiveOutcome::accepted:
      return protocol::has_reply_markers(candidate) ? Verdict::reply : Verdict::foreign;
    case protocol::ReceiveOutcome::discarded: return Verdict::rejected;
    case protocol::ReceiveOutcome::waiting: break;
  }
  // Every announced byte is in and the receiver still waits: too short or a
  // bad checksum, which no later byte can mend.
  return offered == announced ? Verdict::rejected : Verdict::incomplete;
}

std::optional<std::uint8_t> ReplyScanner::next() {
  while (!pending_.empty()) {
    std::size_t start = 0;
    Verdict verdict = judge(0);
    if (verdict == Verdict::incomplete) {
      // A stray byte announcing a long frame would hold up a whole reply
      // behind it until the line went quiet; look past it for one.
      for (start = 1; start < pending_.size(); ++start) {
        if (start + pending_[start] <= pending_.size() && judge(start) == Verdict::reply) {
          verdict = Verdict::reply;
          break;
        }
      }
      if (verdict != Verdict::reply) return std::nullopt;
    }
    if (verdict == Verdict::reply) {
      const std::size_t end = start + pending_[start];
      const std::uint8_t code = pending_[start + 3];
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end));
      // Whatever is still held came after the reply.
      bytes_since_reply_ = pending_.size();
      return code;
    }
    // A well-formed frame without the reply markers is not ours, but it is
    // given up byte by byte like any garbage: if its checksum only matched by
    // chance, a real reply may start inside it.
    if (verdict == Verdict::foreign) ++foreign_frames_;
    pending_.erase(pending_.begin());
  }
  return std::nullopt;
}

}  // namespace tarnwick::protocol
