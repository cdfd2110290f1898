// Frames byte for byte, and the reply receiver fed arrival by arrival.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/frames.h"
#include "protocol/reply_receiver.h"

namespace tarnwick::protocol {
namespace {

// Checks outgoing frames against spelled-out bytes and drives a ReplyReceiver through replies that
// come whole, split, merged or damaged. The small builders let a case name a frame in one
// expression. The receiver keeps state between calls: count is the number of bytes held, idle the
// polls spent waiting on them. Tests therefore call note_poll before take when they play out
// polling, and each case starts with a fresh receiver.
ByteArray data_frame_of(const ByteArray& block) {
  ByteArray frame;
  build_data_frame(frame, block);
  return frame;
}

ByteArray size_frame_of(std::int32_t size) {
  ByteArray frame;
  build_size_frame(frame, size);
  return frame;
}

ByteArray command_frame_of(std::uint8_t code) {
  ByteArray frame;
  build_command_frame(frame, code);
  return frame;
}

struct FrameCase {
  const char* name;
  ByteArray built;
  ByteArray expected;
};

// The first byte counts the whole frame, itself and the checksum included: one data byte gives 5,
// sixteen give 20, or 0x14. The checksum is the low byte of the seed plus all bytes before it. A
// size travels low byte first, so 1000, or 0x3E8, becomes E8 03 00.
TEST(Frames, MatchTheBootloaderByteForByte) {
  const std::vector<FrameCase> cases = {
      {"identify", command_frame_of(identify), {0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B}},
      {"finish", command_frame_of(finish), {0x06, 0xAA, 0x6E, 0x17, 0x00, 0xC0}},
      {"size 0", size_frame_of(0), {0x07, 0xAA, 0xD4, 0x00, 0x00, 0x00, 0x10}},
      {"size 1000", size_frame_of(1000), {0x07, 0xAA, 0xD4, 0xE8, 0x03, 0x00, 0xFB}},
      {"size 65535", size_frame_of(65535), {0x07, 0xAA, 0xD4, 0xFF, 0xFF, 0x00, 0x0E}},
      {"size above 24 bits keeps bits 0-23",
       size_frame_of(0x01234567),
       {0x07, 0xAA, 0xD4, 0x67, 0x45, 0x23, checksum(ByteArray{0x07, 0xAA, 0xD4, 0x67, 0x45, 0x23})}},
      {"data 1 byte", data_frame_of({0x5A}), {0x05, 0xAA, 0xD4, 0x5A, 0x68}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;

  ByteArray sixteen_ff(16, 0xFF);
  ByteArray expected{0x14, 0xAA, 0xD4};
  expected.insert(expected.end(), 16, 0xFF);
  expected.push_back(0x0D);
  EXPECT_EQ(data_frame_of(sixteen_ff), expected);
}

// The sum runs sixteen bytes at a time and then byte by byte: every length
// across those steps, and a data frame of every block length, against a plain sum.
TEST(Frames, EveryLengthIsSummedAsTheSeedPlusEveryByte) {
  ByteArray bytes;
  for (std::size_t length = 0; length <= 49; ++length) {
    unsigned plain = checksum_seed;
    for (std::uint8_t byte : bytes) plain += byte;
    EXPECT_EQ(checksum(bytes), static_cast<std::uint8_t>(plain)) << length << " bytes";
    // The subtraction may wrap and the cast keeps the low byte: 0xF1, 0xCC, 0xA7 and so on. None
    // of the fifty bytes is zero, so skipping one would show in the sum.
    bytes.push_back(static_cast<std::uint8_t>(0xF1 - length * 37));
  }
  // Blocks are cut from the fifty bytes the loop above leaves behind, so max_block_size must not
  // exceed 50.
  for (std::size_t length = 1; length <= max_block_size; ++length) {
    const ByteArray frame =
        data_frame_of(ByteArray(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
    unsigned plain = checksum_seed;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) plain += frame[i];
    EXPECT_EQ(frame.back(), static_cast<std::uint8_t>(plain)) << length << "-byte block";
  }
}

TEST(Frames, ReplyMarkers) {
  EXPECT_TRUE(has_reply_markers(ByteArray{0x06, 0x55, 0xF2, 0x4B, 0x00, 0x23}));
  EXPECT_FALSE(has_reply_markers(ByteArray{0x06, 0xAA, 0xF2, 0x4B, 0x00, 0x23}));
  EXPECT_FALSE(has_reply_markers(ByteArray{0x06, 0x55, 0xF3, 0x4B, 0x00, 0x23}));
}

// One poll: the bytes that arrived since the last one (none = an idle poll).
using Arrivals = std::vector<ByteArray>;

struct ReceiverCase {
  const char* name;
  Arrivals polls;
  std::vector<ReceiveOutcome> outcomes;  // per poll that brought bytes
  // Bytes still held after the last poll; 0 once a reply was accepted or discarded.
  std::int32_t count_after;
};

std::vector<ReceiveOutcome> feed(ReplyReceiver& receiver, const Arrivals& polls) {
  std::vector<ReceiveOutcome> outcomes;
  for (const auto& bytes : polls) {
    // note_poll stands first so that empty polls are counted too. When it returns true it has
    // dropped a stalled reply, and that poll's bytes are not passed on.
    if (receiver.note_poll() || bytes.empty()) continue;
    outcomes.push_back(receiver.take(bytes));
  }
  return outcomes;
}

const ByteArray plain_reply{0x06, 0x55, 0xF2, 0x4B, 0x00, 0x23};

TEST(ReplyReceiver, AssemblesAndDiscardsByItsRules) {
  using enum ReceiveOutcome;
  // The first byte held sets the expected length, and more bytes than that discard everything: two
  // replies in one read make 12 against 6. A full count with a bad checksum keeps waiting, so the
  // next good reply overflows it and is lost. Five bytes wait even with a right checksum, and
  // markers do not affect acceptance.
  const std::vector<ReceiverCase> cases = {
      {"whole reply", {plain_reply}, {accepted}, 0},
      {"split over two polls", {{0x06, 0x55, 0xF2}, {0x4B, 0x00, 0x23}}, {waiting, accepted}, 0},
      {"split with idle polls between", {{0x06, 0x55}, {}, {}, {0xF2, 0x4B, 0x00, 0x23}}, {waiting, accepted}, 0},
      {"two replies in one read",
       {{0x06, 0x55, 0xF2, 0x4B, 0x00, 0x23, 0x06, 0x55, 0xF2, 0x4B, 0x00, 0x23}},
       {discarded},
       0},
      {"end of one and start of the next", {{0x06, 0x55, 0xF2}, {0x4B, 0x00, 0x23, 0x06}}, {waiting, discarded}, 0},
      {"first byte 0", {{0x00}}, {discarded}, 0},
      {"short frame equal to its count waits", {{0x05, 0x55, 0xF2, 0x4B, 0x22}}, {waiting}, 5},
      {"short frame then anything discards", {{0x05, 0x55, 0xF2, 0x4B, 0x22}, {0x06}}, {waiting, discarded}, 0},
      {"bad checksum waits", {{0x06, 0x55, 0xF2, 0x4B, 0x00, 0x24}}, {waiting}, 6},
      {"bad checksum then a good reply is lost too",
       {{0x06, 0x55, 0xF2, 0x4B, 0x00, 0x24}, plain_reply},
       {waiting, discarded},
       0},
      {"stray 0x40 waits for 64 bytes", {{0x40}, ByteArray(63, 0x00)}, {waiting, waiting}, 64},
      {"stray 0x40 then 64 more bytes discards", {{0x40}, ByteArray(64, 0x00)}, {waiting, discarded}, 0},
      {"good checksum, wrong markers, still a frame", {{0x06, 0xAA, 0xF2, 0x4B, 0x00, 0x78}}, {accepted}, 0},
  };
  for (const auto& c : cases) {
    ReplyReceiver receiver;
    EXPECT_EQ(feed(receiver, c.polls), c.outcomes) << c.name;
    EXPECT_EQ(receiver.count, c.count_after) << c.name;
    if (receiver.count == 0) {
      EXPECT_EQ(receiver.idle, 0) << c.name;
    }
  }
}

TEST(ReplyReceiver, DropsAStalledReplyOnThe501stIdlePoll) {
  ReplyReceiver receiver;
  ASSERT_EQ(receiver.take(ByteArray{0x06, 0x55, 0xF2}), ReceiveOutcome::waiting);
  // Polls 1 to idle_limit must keep the three bytes; only the one after that drops them.
  for (int poll = 1; poll <= ReplyReceiver::idle_limit; ++poll) ASSERT_FALSE(receiver.note_poll()) << poll;
  EXPECT_EQ(receiver.count, 3);
  EXPECT_TRUE(receiver.note_poll());
  EXPECT_EQ(receiver.count, 0);
  EXPECT_TRUE(receiver.data.empty());
  // A reply after the drop is understood from its first byte.
  EXPECT_EQ(receiver.take(plain_reply), ReceiveOutcome::accepted);
}

TEST(ReplyReceiver, IdlePollsBetweenRepliesCountNothing) {
  ReplyReceiver receiver;
  for (int poll = 0; poll < 2 * ReplyReceiver::idle_limit; ++poll) EXPECT_FALSE(receiver.note_poll());
  EXPECT_EQ(receiver.idle, 0);
}

TEST(ReplyReceiver, EveryCorruptedBitOfAReplyIsRefused) {
  for (std::size_t byte = 0; byte < plain_reply.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      ByteArray corrupted = plain_reply;
      // One flipped bit moves the sum by less than 256, so the checksum cannot fit. In the first
      // byte it also changes the length: 0x04 makes six bytes too many, 0x07 leaves one lacking.
      // Hence the check allows both waiting and discarded.
      corrupted[byte] ^= static_cast<std::uint8_t>(1u << bit);
      ReplyReceiver receiver;
      EXPECT_NE(receiver.take(corrupted), ReceiveOutcome::accepted) << "byte " << byte << " bit " << bit;
    }
  }
}

}  // namespace
}  // namespace tarnwick::protocol
