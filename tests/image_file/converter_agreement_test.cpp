// The reader's image of HEX files beside srec_cat's for the same files: real
// assembler output, gaps, segment addressing, records out of order, CRLF.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "image_file/firmware_image.h"
#include "tests/support/hex_records.h"
#include "tests/support/srec_cat.h"

namespace tarnwick::testing {
namespace {

const std::filesystem::path sample_hex = std::filesystem::path(TARNWICK_SAMPLES_DIR) / "blink.hex";

// Binary mode keeps the line ends as they are on disk. A file that cannot be opened gives an empty
// string rather than an error, so the caller has to check for that.
std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts a CR before each LF and leaves the rest alone, so the input must have plain LF ends: a CRLF
// already there would become CR CR LF.
std::string with_crlf(const std::string& text) {
  std::string result;
  for (const char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

TEST(ConverterAgreement, ImagesMatchSrecCat) {
  if (!srec_cat_available()) GTEST_SKIP() << "srec_cat is not installed (Debian package srecord)";
  const std::string sample = text_of(sample_hex);
  ASSERT_FALSE(sample.empty()) << sample_hex;
  // The linear record sets the upper address half to 0x0030, so these four bytes lie at 0x300000,
  // outside program memory, and must not show up in the image.
  const std::string configuration = linear_record(0x0030) + data_record(0x0000, {0x00, 0x22, 0x0C, 0x0E});
  struct Case {
    const char* name;
    std::string text;
    ImageOptions options = {};
  };
  // Segment values count in units of 16 bytes: segment 0x0100 puts its data at 0x1000, and segment
  // 0x0180 with offset 0x0010 puts the next at 0x1810, leaving a gap between.
  const std::vector<Case> cases = {
      {"the assembled sample", sample},
      {"the sample with CRLF line ends", with_crlf(sample)},
      {"gaps, configuration words", data_record(0x0100, sample_image(16, 1)) + data_record(0x0180, sample_image(7, 2)) +
                                        data_record(0x1000, sample_image(16, 3)) + configuration + end_record},
      {"gaps from an earlier base", data_record(0x0100, sample_image(16, 1)) + data_record(0x0400, {1}) + end_record,
       [] {
         ImageOptions options;
         // With the first data at 0x0100, a base of 0x40 asks for 0xC0 bytes of fill in front of
         // it.
         options.base = 0x40;
         return options;
       }()},
      {"segment addressing", segment_record(0x0100) + data_record(0x0000, sample_image(16, 4)) +
                                 segment_record(0x0180) + data_record(0x0010, sample_image(9, 5)) + end_record},
      {"records out of order", data_record(0x0220, sample_image(16, 6)) + data_record(0x0200, sample_image(16, 7)) +
                                   linear_record(0x00F0) + data_record(0, {1, 2}) + linear_record(0x0000) +
                                   data_record(0x0210, sample_image(16, 8)) + end_record},
      // Nothing after the last record: the line end is a separator, not a part of it.
      {"no line end after the end record", data_record(0x0000, sample_image(16, 10)) + ":00000001FF"},
      {"CRLF and no line end after the end record",
       with_crlf(data_record(0x0040, sample_image(16, 11)) + data_record(0x0060, {1})) + ":00000001FF"},
      {"the largest image",
       [] {
         std::string text;
         // The last offset here is 0xFFE0, so 4095 records give 65520 bytes, and the 15 added
         // below make 65535.
         for (std::uint16_t offset = 0; offset < 0xFFF0; offset += 16)
           text += data_record(offset, sample_image(16, offset));
         return text + data_record(0xFFF0, sample_image(15, 9)) + end_record;
       }()},
  };
  const TempDir files;
  for (const Case& c : cases) {
    const auto path = files.write("case.hex", bytes_of(c.text));
    const Result<FirmwareImage, ImageProblem> read = read_firmware_image(path, c.options);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    const FirmwareImage& image = read.value();
    EXPECT_EQ(image.format, ImageFormat::intel_hex) << c.name;
    // Both sides read the same file, and the base the reader settled on is handed over so that the
    // two images start at the same address.
    const std::optional<ByteArray> expected = srec_cat_image(path, image.base);
    ASSERT_TRUE(expected.has_value()) << c.name << ": srec_cat failed";
    EXPECT_EQ(image.bytes, *expected) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::testing
