// Replies picked out of what a noisy line delivers, piece by piece.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "protocol/frames.h"
#include "protocol/reply_scanner.h"
#include "tests/support/device_replies.h"

namespace tarnwick::protocol {
namespace {

// Feeds a ReplyScanner reads that mix replies with noise and checks which reply codes come out.
// Bytes go in through add, and next is called until it gives nothing, since one read can hold
// several replies. The scanner keeps unfinished bytes between reads, so a reply may be spread over
// several. lone_reply is a shortcut past that pair, and it is tested by running a second scanner
// the general way and comparing their state.
ByteArray reply(std::uint8_t code) { return testing::device_reply(code); }
ByteArray join(std::initializer_list<ByteArray> parts) { return testing::joined(parts); }

struct ScanCase {
  const char* name;
  std::vector<ByteArray> arrivals;  // one read each
  std::vector<std::uint8_t> codes;  // every reply found, in order
  std::uint32_t foreign = 0;
};

TEST(ReplyScanner, FindsEveryReplyAndNothingElse) {
  const ByteArray ok = reply(protocol::block_ok);
  ByteArray bad_checksum = ok;
  bad_checksum.back() ^= 0x01;
  const ByteArray wrong_marker = testing::device_reply(protocol::block_ok, testing::foreign_device_marker);
  // Right checksum for its length, but shorter than any reply.
  const ByteArray too_short{0x05, 0x55, 0xF2, 0x4B, 0x22};

  // A length byte cannot be trusted here. The stray 0x40 announces 64 bytes while only seven come,
  // yet the reply behind it must be found without waiting. The stray 0x07 is harder: with the six
  // reply bytes it makes exactly seven, but the checksum fails, and dropping all seven would lose
  // the reply.
  const std::vector<ScanCase> cases = {
      {"whole reply in one read", {ok}, {protocol::block_ok}},
      {"reply in three pieces", {{0x06}, {0x55, 0xF2, 0xA9}, {0x00, ok.back()}}, {protocol::block_ok}},
      {"noise after the reply in the same read", {join({ok, {0x40, 0x13, 0x00}})}, {protocol::block_ok}},
      {"a stray length byte announcing more than ever comes", {join({{0x40}, ok})}, {protocol::block_ok}},
      {"stray bytes of every kind first", {join({{0x00, 0x03, 0xFF, 0x07}, ok})}, {protocol::block_ok}},
      {"two replies in one read",
       {join({reply(protocol::data_request), ok})},
       {protocol::data_request, protocol::block_ok}},
      {"bad checksum, then the real reply", {bad_checksum, ok}, {protocol::block_ok}},
      {"too short to be a reply", {too_short, ok}, {protocol::block_ok}},
      {"wrong marker is counted, not taken", {join({wrong_marker, ok})}, {protocol::block_ok}, 1},
      {"an incomplete reply waits", {{0x06, 0x55, 0xF2}}, {}},
      {"noise alone gives nothing", {{0x13, 0x88, 0x02, 0x00, 0x9C}}, {}},
  };
  for (const ScanCase& c : cases) {
    ReplyScanner scanner;
    // Collects codes across all reads of a case, so the result does not depend on which read
    // completed a reply.
    std::vector<std::uint8_t> found;
    for (const ByteArray& bytes : c.arrivals) {
      scanner.add(bytes);
      while (const auto code = scanner.next()) found.push_back(*code);
    }
    EXPECT_EQ(found, c.codes) << c.name;
    EXPECT_EQ(scanner.foreign_frames(), c.foreign) << c.name;
  }
}

struct LoneCase {
  const char* name;
  ByteArray held;  // added before, still held
  ByteArray read;
  bool taken;  // lone_reply takes the read
};

// The steady run's way must give what add() and next() give, or nothing and
// leave everything as it was, so that they can take the read instead.
TEST(ReplyScanner, ALoneReplyIsTakenAsAddAndNextTakeIt) {
  const ByteArray ok = reply(protocol::block_ok);
  ByteArray bad_checksum = ok;
  bad_checksum.back() ^= 0x01;
  ByteArray longer{0x07, 0x55, 0xF2, protocol::done, 0x00, 0x00};
  // The first byte counts the checksum too, so it is already 7 while only six bytes are there to
  // be summed.
  longer.push_back(checksum(longer));
  const std::vector<LoneCase> cases = {
      {"one whole reply", {}, ok, true},
      {"one whole reply of seven bytes", {}, longer, true},
      {"a reply while a half reply is held", {0x06, 0x55, 0xF2}, ok, false},
      {"a reply with noise after it", {}, join({ok, {0x13}}), false},
      {"a stray byte, then the reply", {}, join({{0x40}, ok}), false},
      {"two replies", {}, join({reply(protocol::data_request), ok}), false},
      {"half a reply", {}, ByteArray(ok.begin(), ok.begin() + 3), false},
      {"bad checksum", {}, bad_checksum, false},
      {"wrong marker", {}, testing::device_reply(protocol::block_ok, testing::foreign_device_marker), false},
      {"too short to be a reply", {}, {0x05, 0x55, 0xF2, 0x4B, 0x22}, false},
      {"nothing", {}, {}, false},
  };
  // Both scanners start with the same held bytes. If lone_reply takes the read, the general one
  // gets it too and must yield that code and no second one. If it refuses, the general one is left
  // alone, so equal counters show that the refusal changed none of them.
  for (const LoneCase& c : cases) {
    ReplyScanner lone;
    ReplyScanner general;
    lone.add(c.held);
    general.add(c.held);
    const std::optional<std::uint8_t> code = lone.lone_reply(c.read);
    EXPECT_EQ(code.has_value(), c.taken) << c.name;
    if (code) {
      general.add(c.read);
      EXPECT_EQ(general.next(), code) << c.name;
      EXPECT_FALSE(general.next()) << c.name;
    }
    EXPECT_EQ(lone.held_bytes(), general.held_bytes()) << c.name;
    EXPECT_EQ(lone.bytes_since_reply(), general.bytes_since_reply()) << c.name;
    EXPECT_EQ(lone.foreign_frames(), general.foreign_frames()) << c.name;
  }
}

TEST(ReplyScanner, ClearForgetsAHalfReply) {
  ReplyScanner scanner;
  scanner.add(ByteArray{0x06, 0x55, 0xF2});
  scanner.clear();
  const ByteArray ok = reply(protocol::block_ok);
  // These are the last three bytes of a reply, just what the cleared half lacked. Had clear kept
  // that half, next would now return a code.
  scanner.add(std::span(ok).subspan(3));
  EXPECT_FALSE(scanner.next());
  // The leftover tail may still be held in front of this reply, which must be found all the same.
  scanner.add(ok);
  EXPECT_EQ(scanner.next(), protocol::block_ok);
}

}  // namespace
}  // namespace tarnwick::protocol
