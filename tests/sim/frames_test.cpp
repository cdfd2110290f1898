/*
 * Checks the byte-level building blocks that both ends of the simulated line rely on: frame
 * builders, the frame checksum, the image CRC and the summary text. Expected frames are mostly
 * written out as literal bytes, so a mistake in a builder can't hide by also appearing in the
 * expectation.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim/sim_device.h"

namespace tarnwick::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Holds a builder's result beside the bytes it should equal; both are computed when the case table
// is set up.
struct FrameCase {
  const char* name;
  Bytes built;
  Bytes on_the_line;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameBytes : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameBytes, MatchTheLineLayout) { EXPECT_EQ(GetParam().built, GetParam().on_the_line); }

// The first byte is the length of the whole frame, itself included: 6 for commands and replies, 7
// for sizes, 4 more than the payload for data. Sizes travel low byte first, so 1000, or 0x3E8,
// becomes E8 03 00.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameBytes,
    ::testing::Values(FrameCase{"identify", command_frame(Command::identify), {0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B}},
                      FrameCase{"finish", command_frame(Command::finish), {0x06, 0xAA, 0x6E, 0x17, 0x00, 0xC0}},
                      FrameCase{"size_0", size_frame(0), {0x07, 0xAA, 0xD4, 0x00, 0x00, 0x00, 0x10}},
                      FrameCase{"size_1000", size_frame(1000), {0x07, 0xAA, 0xD4, 0xE8, 0x03, 0x00, 0xFB}},
                      FrameCase{"size_65535", size_frame(65535), {0x07, 0xAA, 0xD4, 0xFF, 0xFF, 0x00, 0x0E}},
                      // Bits 24-31 never travel.
                      FrameCase{"size_keeps_24_bits", size_frame(0x01000000 + 1000), size_frame(1000)},
                      FrameCase{"data_one_byte", data_frame(Bytes{0x5A}), {0x05, 0xAA, 0xD4, 0x5A, 0x68}},
                      FrameCase{"data_sixteen_ff", data_frame(Bytes(16, 0xFF)),
                                [] {
                                  // Three leading bytes, sixteen of data and a checksum make 20,
                                  // which is the 0x14 in front.
                                  Bytes frame{0x14, 0xAA, 0xD4};
                                  frame.insert(frame.end(), 16, 0xFF);
                                  frame.push_back(0x0D);
                                  return frame;
                                }()},
                      FrameCase{"boot_plain", reply_frame(Reply::boot_plain), {0x06, 0x55, 0xF2, 0x4B, 0x00, 0x23}},
                      FrameCase{
                          "boot_encrypted", reply_frame(Reply::boot_encrypted), {0x06, 0x55, 0xF2, 0x4A, 0x00, 0x22}}),
    [](const ::testing::TestParamInfo<FrameCase>& case_info) { return std::string(case_info.param.name); });

TEST(FrameChecksum, OneFlippedBitFailsTheFrame) {
  Bytes frame = reply_frame(Reply::done);
  ASSERT_TRUE(checksum_matches(frame));
  // Changes a byte in the middle and leaves the checksum as it was, so the two no longer agree.
  frame[3] ^= 0x10;
  EXPECT_FALSE(checksum_matches(frame));
}

// Tests 0 and 17, the nearest lengths outside the range. The builder throws rather than sending an
// empty frame or cutting the block short.
TEST(DataFrame, RefusesBlocksOutsideOneToSixteenBytes) {
  EXPECT_THROW(data_frame(Bytes{}), std::invalid_argument);
  EXPECT_THROW(data_frame(Bytes(17, 0)), std::invalid_argument);
}

// The 32 zero bytes must not give 0 as empty input does, which shows that the CRC depends on
// length even when the data is all zeros.
TEST(Crc32, MatchesTheStandardCheckValues) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(std::span{reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xCBF43926U);
  EXPECT_EQ(crc32({}), 0U);
  EXPECT_EQ(crc32(Bytes(32, 0x00)), 0x190A55ADU);
}

TEST(ImageSummary, IsTheDocumentedLine) {
  const std::string check = "123456789";
  const Bytes image(check.begin(), check.end());
  // The CRC is the same check value as above, here in lowercase hex. The executable's tests parse
  // this line, so its wording and digit count must stay fixed.
  EXPECT_EQ(image_summary(image), "image received: 9 bytes, crc32 0xcbf43926");
  // Leading zeros are kept so that the field always has 8 digits.
  EXPECT_EQ(image_summary(Bytes{}), "image received: 0 bytes, crc32 0x00000000");
}

}  // namespace
}  // namespace tarnwick::sim
