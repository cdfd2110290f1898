#pragma once
// Assembles device replies from whatever pieces the serial line delivers.
// The rules are deliberately forgiving of slow lines and strict about
// garbage: a reply may arrive over many polls, but as soon as more bytes are
// in than the first byte announces, everything collected is thrown away, and
// a reply that stops arriving is thrown away after `idle_limit` empty polls.
#include <cstdint>
#include <span>

#include "common/byte_array.h"
#include "protocol/frames.h"

namespace tarnwick::protocol {

enum class ReceiveOutcome {
  waiting,    // a reply is incomplete (or complete but not acceptable yet)
  accepted,   // `data` holds one whole reply with a good checksum
  discarded,  // more bytes than announced: everything collected was dropped
};

struct ReplyReceiver {
  static constexpr std::int32_t idle_limit = 500;

  ByteArray data;          // the reply being assembled, from offset 0
  std::int32_t count = 0;  // bytes of `data` that belong to the pending reply
  std::int32_t idle = 0;   // polls without new bytes while a reply is pending

  // Call once per poll, before reading. Returns true when the pending reply
  // has waited too long and was dropped; the caller then skips this poll's read.
  bool note_poll();

  // Appends the bytes that the line delivered and judges the result.
  ReceiveOutcome take(std::span<const std::uint8_t> bytes);

  // What take() decides when `collected` is everything it holds: discarded
  // means it throws them away, accepted that they are one whole reply.
  // Inline: the scanner asks it about every reply of a run.
  static ReceiveOutcome judge(std::span<const std::uint8_t> collected) {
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

  void reset();
};

}  // namespace tarnwick::protocol
