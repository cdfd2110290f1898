#pragma once
// Picks the device's replies out of whatever the serial line delivers.
//
// A line hands over bytes in whatever pieces it likes: a USB adapter holds
// replies until its latency timer runs out and delivers two or three in one
// read, with a stray byte between them now and then. Fed all at once to the
// receiver, a reply followed by a stray byte in the same read would be lost,
// and a stray byte in front of a reply would make it wait for a length that
// never comes; either way the device sends nothing more until it is
// answered. So the scanner offers the receiver one candidate at a time,
// exactly as many bytes as its first byte announces, and whenever a candidate
// fails it moves on by one byte. What counts as a reply is still only the
// receiver's decision.
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_array.h"
#include "protocol/frames.h"
#include "protocol/reply_receiver.h"

namespace tarnwick::protocol {

class ReplyScanner {
 public:
  // Bytes as read from the line, in order.
  void add(std::span<const std::uint8_t> bytes);

  // The code of the oldest complete reply, which is consumed along with
  // anything before it; nothing while no complete reply is in.
  std::optional<std::uint8_t> next();

  // The way of a steady run, where each read brings one reply: when nothing
  // is held and `bytes` are exactly one whole reply, its code, as add(bytes)
  // and next() would give it, without holding the bytes. Otherwise nothing,
  // and nothing has changed: add(bytes) and next() then.
  std::optional<std::uint8_t> lone_reply(std::span<const std::uint8_t> bytes) {
    if (!pending_.empty() || bytes.empty() || std::size_t{bytes[0]} != bytes.size() ||
        ReplyReceiver::judge(bytes) != ReceiveOutcome::accepted || !has_reply_markers(bytes)) {
      return std::nullopt;
    }
    bytes_since_reply_ = 0;
    return bytes[3];
  }

  // Forgets every byte held: nothing that arrived before a frame went out can
  // be the answer to that frame. The room stays, so that a steady run does
  // not allocate on every frame.
  void clear() { pending_.clear(); }

  // Frames that passed the receiver but do not carry the reply markers, as
  // far as they were seen first in line; enough to tell that some came.
  [[nodiscard]] std::uint32_t foreign_frames() const { return foreign_frames_; }
  [[nodiscard]] std::size_t held_bytes() const { return pending_.size(); }
  // Bytes added since the last reply was taken that were no part of it:
  // noise, foreign frames, replies at another rate.
  [[nodiscard]] std::uint64_t bytes_since_reply() const { return bytes_since_reply_; }

 private:
  enum class Verdict { reply, foreign, incomplete, rejected };
  [[nodiscard]] Verdict judge(std::size_t start) const;

  ByteArray pending_;
  std::uint32_t foreign_frames_ = 0;
  std::uint64_t bytes_since_reply_ = 0;
};

}  // namespace tarnwick::protocol
