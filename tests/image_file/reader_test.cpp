// The firmware image reader: which files it takes, how it makes the image of
// a HEX file, and how it says why it refuses the rest.
#include <gtest/gtest.h>

#include "image_file/firmware_image.h"
#include "image_file/image_file.h"
#include "tests/support/hex_records.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

ImageOptions based_at(std::uint32_t base) {
  ImageOptions options;
  options.base = base;
  return options;
}

ImageOptions taken_as(FormatChoice format) {
  ImageOptions options;
  options.format = format;
  return options;
}

using Read = Result<FirmwareImage, ImageProblem>;

// The description passed here is the text that every refusal has to begin with, which the tests
// below check.
Read read_of(const std::string& text, const ImageOptions& options = {}) {
  const ByteArray content = bytes_of(text);
  return firmware_image_from(content, "image \"t.hex\"", options);
}

// The image the reader made; a refusal fails the test.
FirmwareImage taken(Read read) {
  if (!read) {
    ADD_FAILURE() << "refused: " << read.error().message;
    // An empty image lets a loop over cases go on to its next row after a refusal; the test has
    // failed by then.
    return {};
  }
  // The parameter is taken by value, so the image can be moved out of it instead of copied.
  return std::move(read).value();
}

FirmwareImage image_of(const std::string& text, const ImageOptions& options = {}) {
  return taken(read_of(text, options));
}

struct Refusal {
  const char* name;
  std::string text;
  ImageProblem::Kind reason;
  // Matched as a substring anywhere in the message, so a row quotes just the part that matters to
  // it.
  std::string says;
  ImageOptions options = {};
};

TEST(FirmwareImageReader, BrokenHexFilesAreRefusedWithTheLine) {
  using enum ImageProblem::Kind;
  // The checksum makes all bytes of a record add up to zero modulo 256: 04 + 20 + EF + F0 is
  // 0x203, whose low byte 0x03 needs 0xFD. The first row below ends in 0xFE instead.
  const std::string first = data_record(0x0000, {0x20, 0xEF, 0x00, 0xF0});  // :0400000020EF00F0FD
  const std::vector<Refusal> cases = {
      {"bad checksum", ":0400000020EF00F0FE\n" + end_record, bad_content,
       "line 1: bad checksum 0xFE (the record's bytes call for 0xFD)"},
      {"bad hex digit", first + ":04001000G0EF00F0ED\n" + end_record, bad_content,
       "line 2: 'G' at column 10 is not a hex digit"},
      {"a control character",
       first +
           ":04001000\x01"
           "0EF00F0ED\n" +
           end_record,
       bad_content, "line 2: byte 0x01 at column 10 is not a hex digit"},
      {"short record", first + ":0400100020EF00\n" + end_record, bad_content,
       "line 2: short record: it announces 4 data bytes but carries 2"},
      {"shorter than any record", ":0000\n" + end_record, bad_content, "line 1: short record"},
      {"odd number of digits", ":0400000020EF00F0FD0\n" + end_record, bad_content, "line 1: odd number of hex digits"},
      {"bytes after the checksum", ":0400000020EF00F0FD00\n" + end_record, bad_content,
       "line 1: record longer than its length"},
      {"data after the end", first + end_record + "\n" + data_record(0x10, {1}), bad_content,
       "line 4: data after the end record of line 2"},
      {"no end record", first + data_record(0x10, {1}), bad_content, "has no end record"},
      {"a line that is no record", first + "hello\n" + end_record, bad_content,
       "line 2: not a record: it does not start with ':'"},
      {"unknown record type", first + hex_record(0x06, 0, {}) + end_record, bad_content,
       "line 2: unknown record type 0x06"},
      {"short extended address", first + hex_record(0x04, 0, {0x01}) + end_record, bad_content,
       "line 2: an extended address record carries 2 data bytes"},
      {"one address, two bytes", first + data_record(0x10, {1, 2}) + data_record(0x0002, {0x00, 0x99}) + end_record,
       bad_content, "line 3: address 0x000003 gets 0x99, but line 1 gave it 0xF0"},
      {"the same conflict, later line first in memory",
       data_record(0x0011, {7}) + data_record(0x0010, {1, 2}) + end_record, bad_content,
       "line 2: address 0x000011 gets 0x02, but line 1 gave it 0x07"},
      {"only an end record", end_record, bad_content, "holds no program memory data"},
      {"only configuration words", linear_record(0x0030) + data_record(0, {0x22, 0x0C}) + end_record, bad_content,
       "holds no program memory data"},
      {"data below the base", first + data_record(0x0100, {1}) + end_record, bad_content,
       "line 1: data at 0x000000 lies below the base address 0x000040", based_at(0x40)},
      {"span over 65,535 bytes",
       data_record(0x0000, {1}) + linear_record(0x0001) + data_record(0x0000, {2}) + end_record, too_large,
       "spans 0x000000 to 0x010000, 65537 bytes; the device takes at most 65535"},
      // Wrapped within its segment the second byte lands at 0x000000, a
      // whole segment below the first; carried on, it would make a 2-byte image.
      {"a segment wraps at 64 KiB", segment_record(0x0000) + data_record(0xFFFF, {1, 2}) + end_record, too_large,
       "spans 0x000000 to 0x00FFFF, 65536 bytes"},
      {"not HEX at all, forced", std::string("\x01\x02\x03", 3), bad_content, "line 1: not a record",
       taken_as(FormatChoice::intel_hex)},
  };
  for (const Refusal& c : cases) {
    const Read read = read_of(c.text, c.options);
    if (read) {
      ADD_FAILURE() << c.name << ": taken";
      // There is no error to look at when the file was taken, so the checks below must be skipped
      // for this row.
      continue;
    }
    const ImageProblem& refused = read.error();
    EXPECT_EQ(refused.kind, c.reason) << c.name;
    EXPECT_NE(refused.message.find(c.says), std::string::npos) << c.name << ": " << refused.message;
    // Searching backwards from position 0 can match just at the very start, which makes this a
    // test for a prefix.
    EXPECT_EQ(refused.message.rfind("image \"t.hex\"", 0), 0u) << c.name << ": " << refused.message;
  }
}

TEST(FirmwareImageReader, FilesThatAreNotFirmwareAreRefusedWithWhatTheyLookLike) {
  using enum ImageProblem::Kind;
  // The format is left to the reader here, so these rows pin how it tells other files from
  // firmware by their content. The second HTML row starts with blanks and writes its tag in
  // capitals, so neither a doctype nor lower case may be required. The hex dump has digits and
  // white space but no colons, and the Chinese text shows that bytes above 0x7F do not by
  // themselves make a file binary.
  const std::vector<Refusal> cases = {
      {"ELF", elf_header, not_firmware, "is an ELF file"},
      {"S-records", s_records, not_firmware, "is a Motorola S-record file: convert it to Intel HEX"},
      {"HTML page", "<!DOCTYPE html>\n<html><head><title>firmware.hex</title></head><body></body></html>\n",
       not_firmware, "is an HTML page"},
      {"HTML without a doctype", "\n  <HTML>\n<BODY>Not Found</BODY></HTML>\n", not_firmware, "is an HTML page"},
      {"hex dump", "20 EF 00 F0 11 00 10 00\n8A 6A 93 90 02 6A 00 0E\n", not_firmware, "hex dump"},
      {"README", "This is the firmware for the board.\nFlash it with the tool.\n", not_firmware,
       "is a text file, not a firmware image"},
      {"UTF-8 text", "固件说明：请用工具写入设备。这个文件不是固件。\n", not_firmware, "is a text file"},
  };
  for (const Refusal& c : cases) {
    // Rows of this table run with the default options, which leave the choice of format to the
    // content.
    const Read read = read_of(c.text);
    if (read) {
      ADD_FAILURE() << c.name << ": taken";
      continue;
    }
    EXPECT_EQ(read.error().kind, c.reason) << c.name;
    EXPECT_NE(read.error().message.find(c.says), std::string::npos) << c.name << ": " << read.error().message;
  }
}

TEST(FirmwareImageReader, BinaryImagesGoAsTheyAre) {
  struct Case {
    const char* name;
    ByteArray content;
    ImageOptions options = {};
  };
  // These rows mark the near side of the border with text and HEX. Four printable bytes, or 48
  // without white space, still go as binary, while the README sentence of the test above is
  // refused as text unless binary is asked for. A leading colon does not make a file HEX when
  // bytes such as 0x00 and 0xEF follow it.
  const std::vector<Case> cases = {
      {"code", sample_image(1000)},
      {"a few printable bytes", bytes_of("ABC\n")},
      {"printable bytes without white space", ByteArray(48, 'Z')},
      {"text, sent as it is on request", bytes_of("This is the firmware for the board.\n"),
       taken_as(FormatChoice::binary)},
      {"starts with a colon but is code",
       ByteArray{':', 0x00, 0xEF, 0xF0, 0x12, 0x00, 0x80, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}},
      {"ELF magic, sent as it is on request", ByteArray{0x7F, 'E', 'L', 'F', 0x01}, taken_as(FormatChoice::binary)},
      {"the largest", sample_image(65535)},
  };
  for (const Case& c : cases) {
    const FirmwareImage image = taken(firmware_image_from(c.content, "image", c.options));
    EXPECT_EQ(image.format, ImageFormat::binary) << c.name;
    EXPECT_EQ(image.bytes, c.content) << c.name;
    // A binary file carries no addresses, so its base is 0 when the options give none, and there
    // is nothing to leave out.
    EXPECT_EQ(image.base, 0u) << c.name;
    EXPECT_TRUE(image.left_out.empty()) << c.name;
  }
  // Asking for binary skips the look at the content but not the size limit, so both choices must
  // refuse an image one byte over 65535.
  for (const ImageOptions& options : {ImageOptions{}, taken_as(FormatChoice::binary)}) {
    const Read read = firmware_image_from(sample_image(65536), "image", options);
    ASSERT_FALSE(read) << "65,536 bytes taken";
    EXPECT_EQ(read.error().kind, ImageProblem::Kind::too_large);
    EXPECT_EQ(read.error().size, 65536u);
    EXPECT_EQ(read.error().message, "image has 65536 bytes; the device takes at most 65535");
  }
  // An empty file is refused by default; accept_empty turns the same input into an image of no
  // bytes.
  EXPECT_FALSE(firmware_image_from({}, "image"));
  ImageOptions empty_too;
  empty_too.accept_empty = true;
  EXPECT_TRUE(taken(firmware_image_from({}, "image", empty_too)).bytes.empty());
}

TEST(FirmwareImageReader, HexImagesSpanProgramMemoryFromTheBase) {
  struct Case {
    const char* name;
    std::string text;
    ImageOptions options;
    // The base expected in the image: the lowest program memory address with data, unless the
    // options set one.
    std::uint32_t base;
    ByteArray bytes;
    // Both ends of a range belong to it, so two bytes at 0x200000 are written {0x200000,
    // 0x200001}, and a single byte has equal ends.
    std::vector<AddressRange> left_out = {};
    // Counts addresses, not the bytes carried by records. In the row with configuration data, two
    // records both give 0x22 to 0x300001, so that area counts 3 bytes, and 2 + 3 + 4 makes the 9
    // expected.
    std::uint64_t left_out_bytes = 0;
  };
  // Addresses below come from the record in force. Segment 0x1000 with offset 0x0010 is 0x10010.
  // Linear 0x001F with offset 0xFFFF is 0x1FFFFF, the last byte of program memory, and the record
  // then runs on to 0x200000 and 0x200001 instead of wrapping to the start of its 64 KiB, so one
  // byte is kept and two are left out. Bytes that no record gives are 0xFF, both between records
  // and between the base and the first data.
  const std::vector<Case> cases = {
      {"a gap is erased flash",
       data_record(0x0100, {1, 2}) + data_record(0x0104, {3}) + end_record,
       {},
       0x100,
       {1, 2, 0xFF, 0xFF, 3}},
      {"records out of order",
       data_record(0x0104, {3}) + data_record(0x0100, {1, 2}) + end_record,
       {},
       0x100,
       {1, 2, 0xFF, 0xFF, 3}},
      {"a base below the data", data_record(0x0002, {1}) + end_record, based_at(0), 0, {0xFF, 0xFF, 1}},
      {"the same byte twice", data_record(0x0000, {1, 2}) + data_record(0x0001, {2, 3}) + end_record, {}, 0, {1, 2, 3}},
      {"segment addressing", segment_record(0x1000) + data_record(0x0010, {5}) + end_record, {}, 0x10010, {5}},
      {"start addresses are ignored",
       hex_record(0x03, 0, {0, 0, 0, 0}) + data_record(0, {9}) + hex_record(0x05, 0, {0, 0, 0, 0x40}) + end_record,
       {},
       0,
       {9}},
      {"CRLF, lowercase, blank lines, a byte order mark",
       "\xEF\xBB\xBF:0400000020ef00f0fd\r\n\r\n  :00000001FF \r\n\r\n",
       {},
       0,
       {0x20, 0xEF, 0x00, 0xF0}},
      {"user ID, configuration and EEPROM are left out",
       data_record(0, {1}) + linear_record(0x0020) + data_record(0, {1, 2}) + linear_record(0x0030) +
           data_record(0x0001, {0x22, 0x0C}) + data_record(0x0000, {0x00, 0x22}) + linear_record(0x00F0) +
           data_record(0, {0, 0, 0, 0}) + end_record,
       {},
       0,
       {1},
       {{0x200000, 0x200001}, {0x300000, 0x300002}, {0xF00000, 0xF00003}},
       9},
      {"a record across the end of program memory",
       linear_record(0x001F) + data_record(0xFFFF, {7, 8, 9}) + end_record,
       {},
       0x1FFFFF,
       {7},
       {{0x200000, 0x200001}},
       2},
  };
  for (const Case& c : cases) {
    const FirmwareImage image = image_of(c.text, c.options);
    EXPECT_EQ(image.format, ImageFormat::intel_hex) << c.name;
    EXPECT_EQ(image.base, c.base) << c.name;
    EXPECT_EQ(image.bytes, c.bytes) << c.name;
    // Ranges are compared in ascending order with touching bytes merged, even where the file gave
    // them out of order.
    EXPECT_EQ(image.left_out, c.left_out) << c.name;
    EXPECT_EQ(image.left_out_bytes, c.left_out_bytes) << c.name;
  }
}

// A file of records is Intel HEX however many lines it has: one record, or
// no line end, leaves it without white space, and it must never go out as
// its characters. Each is then judged as HEX: refused with its reason, or
// its image made.
TEST(FirmwareImageReader, RecordsAreHexHoweverManyLinesTheyHave) {
  // Sixteen data bytes adding up to 0x88, with the length 0x10, make 0x98, so the checksum is
  // 0x68. The line has 43 characters, which puts the colon of a second record on the same line at
  // column 44.
  const std::string record = ":100000000102030405060708090A0B0C0D0E0F1068";
  const std::string end = ":00000001FF";
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;  // what the refusal says, or empty for an image
    // Left empty in rows that expect a refusal, so an image made by mistake also fails the
    // comparison of bytes.
    ByteArray bytes = {};
  };
  const ByteArray sixteen{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<Case> cases = {
      {"one data record, no line end", record, "has no end record"},
      {"one data record and its line end", record + "\n", "has no end record"},
      {"the end record alone, no line end", end, "holds no program memory data"},
      {"the end record alone, with CRLF", end + "\r\n", "holds no program memory data"},
      {"the end record after blanks and a byte order mark", "\xEF\xBB\xBF \t\r\n" + end,
       "holds no program memory data"},
      {"two records on one line", record + end, "line 1: ':' at column 44 is not a hex digit"},
      {"one line of text after a colon", ":firmware_v2", "line 1: 'i' at column 3 is not a hex digit"},
      {"a short line of digits", ":0000", "line 1: short record"},
      {"a colon alone", ":", "line 1: short record"},
      {"two records, no line end after the last", record + "\n" + end, "", sixteen},
      {"two records, CRLF, no line end after the last", record + "\r\n" + end, "", sixteen},
  };
  for (const Case& c : cases) {
    // Each text goes through both ways in, from memory and from disk, which must judge it alike.
    for (const bool from_file : {false, true}) {
      // The trace adds the row and the way in to any failure below, so the checks need not name
      // them.
      SCOPED_TRACE(std::string(c.name) + (from_file ? ", read from a file" : ""));
      const TempDir files;
      const Read read = from_file ? read_firmware_image(files.write("one.hex", bytes_of(c.text))) : read_of(c.text);
      if (read) {
        const FirmwareImage& image = read.value();
        EXPECT_TRUE(c.refusal.empty()) << "taken as " << describe(image);
        EXPECT_EQ(image.format, ImageFormat::intel_hex);
        EXPECT_EQ(image.bytes, c.bytes);
      } else {
        const ImageProblem& refused = read.error();
        EXPECT_FALSE(c.refusal.empty()) << refused.message;
        EXPECT_EQ(refused.kind, ImageProblem::Kind::bad_content) << refused.message;
        EXPECT_NE(refused.message.find(c.refusal), std::string::npos) << refused.message;
      }
    }
  }
}

TEST(FirmwareImageReader, TheDescriptionSaysWhatGoesOutAndWhatWasLeftOut) {
  // The end addresses printed are inclusive: 0x10 to 0x12 are the 3 bytes sent. The bytes left out
  // are 2 configuration bytes and 1 of EEPROM, and a range of one byte is still printed with both
  // ends.
  const FirmwareImage hex =
      image_of(data_record(0x0010, {1, 2, 3}) + linear_record(0x0030) + data_record(0, {0x22, 0x0C}) +
               linear_record(0x00F0) + data_record(0, {7}) + end_record);
  EXPECT_EQ(describe(hex),
            "Intel HEX, 0x000010 to 0x000012, 3 bytes, crc32 0x55bc801d; left out 3 bytes outside program memory "
            "(0x300000-0x300001, 0xF00000-0xF00000)");
  // These nine digits are the usual check input for CRC-32, whose known answer is 0xcbf43926, so
  // this pins the variant of the checksum. The base moves the addresses printed and has no part in
  // the sum.
  const ByteArray nine = bytes_of("123456789");
  EXPECT_EQ(describe(taken(firmware_image_from(nine, "image", based_at(0x800)))),
            "binary, 0x000800 to 0x000808, 9 bytes, crc32 0xcbf43926");
}

TEST(FirmwareImageReader, FilesAreReadAsTheirContentSays) {
  TempDir files;
  const std::string hex = data_record(0x0040, {1, 2, 3}) + end_record;
  // A HEX file's text may be larger than any image.
  std::string long_hex;
  // 8192 records of 4 bytes each. A record takes at least 19 characters for its 4 bytes, so the
  // text comes to more than 150,000 characters while the image has 32768 bytes.
  for (std::uint16_t offset = 0; offset < 0x8000; offset += 4) long_hex += data_record(offset, {1, 2, 3, 4});
  long_hex += end_record;
  // Without this the case below would prove nothing, since the point is a file over the limit
  // whose image is under it.
  ASSERT_GT(long_hex.size(), 65535u);
  // The extension has no say: HEX records in a .bin file are decoded, and code in a .hex file
  // further down goes as binary.
  EXPECT_EQ(taken(read_firmware_image(files.write("named.bin", bytes_of(hex)))).bytes, (ByteArray{1, 2, 3}));
  EXPECT_EQ(taken(read_firmware_image(files.write("long.hex", bytes_of(long_hex)))).bytes.size(), 0x8000u);
  EXPECT_EQ(taken(read_firmware_image(files.write("code.hex", sample_image(300)))).format, ImageFormat::binary);
  const Read notes = read_firmware_image(files.write("notes.bin", bytes_of("Flash the HEX file, not this one.\n")));
  ASSERT_FALSE(notes);
  // The message opens with the quoted full path, so a user with several files can tell which one
  // was meant.
  EXPECT_EQ(notes.error().message.rfind("image \"" + (files.path() / "notes.bin").string() + "\" is a text", 0), 0u)
      << notes.error().message;
  const Read missing = read_firmware_image(files.path() / "missing.hex");
  ASSERT_FALSE(missing);
  // A file that cannot be read has a kind of its own, apart from files whose content is at fault.
  EXPECT_EQ(missing.error().kind, ImageProblem::Kind::unreadable);
}

TEST(FirmwareImageReader, BaseAddressesAndFormatNamesAsUsersTypeThem) {
  // The last address taken is 0x1FFFFF. The first one refused appears in both notations, since
  // 2097152 is 0x200000. The whole text has to be the number, so blanks, signs, a bare 0x and
  // trailing letters are refused, and the last row is too large for 32 bits.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> addresses = {
      {"0", 0},
      {"2048", 2048},
      {"0x800", 0x800},
      {"0X1fffff", 0x1FFFFF},
      {"0x200000", std::nullopt},
      {"2097152", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"0x-1", std::nullopt},
      {"12ab", std::nullopt},
      {" 1", std::nullopt},
      {"0x1 ", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& [text, expected] : addresses) EXPECT_EQ(parse_base_address(text), expected) << "'" << text << "'";
  EXPECT_EQ(format_choice_named("auto"), FormatChoice::automatic);
  EXPECT_EQ(format_choice_named("bin"), FormatChoice::binary);
  EXPECT_EQ(format_choice_named("hex"), FormatChoice::intel_hex);
  // Names are matched in their exact case, unlike the 0X prefix of an address above, which may be
  // a capital.
  EXPECT_EQ(format_choice_named("HEX"), std::nullopt);
  EXPECT_EQ(format_choice_named("ihex"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::testing
