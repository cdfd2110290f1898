// The window's checksum operation, which reads the frame in tx_data.
#include <gtest/gtest.h>

#include <optional>

#include "tests/support/form_harness.h"

namespace tarnwick::testing {
namespace {

constexpr std::uint8_t untouched = 0x5C;

struct CrcCase {
  const char* name;
  ByteArray tx_data;
  std::optional<std::uint8_t> crc;  // nothing: crc_ keeps its value
};

void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

class CreateCrc : public ::testing::TestWithParam<CrcCase> {};

TEST_P(CreateCrc, SumsTheFrameBeforeItsChecksumByte) {
  FormHarness harness;
  harness.form.tx_data = GetParam().tx_data;
  std::uint8_t crc = untouched;
  harness.form.create_crc(crc);
  EXPECT_EQ(crc, GetParam().crc.value_or(untouched));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CreateCrc,
    ::testing::Values(
        CrcCase{"identify", {0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x00}, 0x7B},
        CrcCase{"size_1000", {0x07, 0xAA, 0xD4, 0xE8, 0x03, 0x00, 0x00}, 0xFB},
        // The checksum's own place and anything after the frame are not read.
        CrcCase{"checksum_place_ignored", {0x06, 0xAA, 0x6E, 0xD2, 0x00, 0xFF}, 0x7B},
        CrcCase{"bytes_after_the_frame_ignored", {0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x00, 0x42, 0x42}, 0x7B},
        CrcCase{"sum_wraps_modulo_256", {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0x8D},
        // Only the six- and seven-byte frames come here; shorter ones are left alone.
        CrcCase{"length_below_six", {0x05, 0xAA, 0xD4, 0x5A, 0x00}, std::nullopt},
        CrcCase{"empty_buffer", {}, std::nullopt},
        // A length byte past the end of the buffer must not make it read beyond.
        CrcCase{"length_past_the_buffer", {0x09, 0xAA, 0x6E, 0xD2}, std::nullopt}),
    [](const ::testing::TestParamInfo<CrcCase>& case_info) { return std::string(case_info.param.name); });

TEST(CreateCrcOnSentFrames, AgreesWithTheChecksumOfEveryCommandSent) {
  FormHarness harness;
  harness.connect();
  for (const std::uint8_t command : {protocol::identify, protocol::finish}) {
    harness.form.send_command(command);
    std::uint8_t crc = untouched;
    harness.form.create_crc(crc);
    EXPECT_EQ(crc, harness.line->writes.back().back()) << int{command};
  }
}

}  // namespace
}  // namespace tarnwick::testing
