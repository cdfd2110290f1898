/*
 * Pins the identify command's frame byte for byte.
 */
#include <gtest/gtest.h>

#include "protocol/frames.h"
#include "protocol/ReplyReceiver.h"

namespace tarnwick::protocol {
namespace {

TEST(Frames, Placeholder) {
  ByteArray frame;
  build_command_frame(frame, identify);
  // The leading 0x06 is the whole frame's length, itself included.
  EXPECT_EQ(frame, (ByteArray{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B}));
}

}  // namespace
}  // namespace tarnwick::protocol
