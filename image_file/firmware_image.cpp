/*
 * Turns a file or a block of bytes into one run of image bytes with a base address, or into a
 * problem that says why it cannot. firmware_image_from() and read_firmware_image() hand at most
 * the first 4096 bytes to decide(), which picks Intel HEX, a refusal or a plain binary image and
 * fetches the whole content only after a size check. HEX text becomes chunks over a shared byte
 * pool, which image_from_hex() cuts, sorts, checks for conflicts and copies into a buffer filled
 * with 0xFF. Problems travel as return values, and the first one found ends the work.
 */
#include "image_file/firmware_image.h"

#include "common/number_text.h"

#include "protocol/block_plan.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/crc32.h"
#include "common/number_text.h"
#include "image_file/image_file.h"

namespace tarnwick {
namespace {

// Enough of a file to tell what it is.
constexpr std::size_t head_size = 4096;
// A HEX file for the largest image, with configuration and EEPROM data, is
// a few hundred kilobytes; anything far beyond that is not one we can use,
// and reading it whole would only cost memory.
constexpr std::uint64_t largest_hex_file = 16 << 20;

Failure<ImageProblem> refused(ImageProblem::Kind kind, std::string message, std::uint64_t size = 0) {
  return Failure{ImageProblem{kind, std::move(message), size}};
}

// Six digits are a minimum, not a limit: 0x7FFE prints as 0x007FFE, while 0x1F00000 keeps its
// seven. The longest 64-bit value needs 18 characters and a NUL, which the buffer holds.
std::string hex_address(std::uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%06llX", static_cast<unsigned long long>(address));
  return text;
}

std::string hex_byte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFU);
  return text;
}

bool is_blank(std::uint8_t byte) { return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n'; }

std::span<const std::uint8_t> without_bom(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return bytes.subspan(3);
  return bytes;
}

// The view shares the caller's bytes, so they must outlive it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first character that is not white space, or 0.
std::uint8_t first_visible(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : without_bom(bytes)) {
    if (!is_blank(byte)) return byte;
  }
  return 0;
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence of several bytes at `at`, or 0.
std::size_t utf8_sequence(std::span<const std::uint8_t> bytes, std::size_t at) {
  const std::uint8_t lead = bytes[at];
  const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  // A character cut off by the end of the bytes counts as none. looks_like_text() then sees its
  // bytes as unprintable and relies on its five percent of slack to absorb them.
  if (length == 0 || at + length > bytes.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((bytes[at + i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Text a person wrote or a tool printed: no NUL, some white space (unless
// `needs_blank` is false), and nearly every byte a printable character,
// white space or part of a UTF-8 character. Files shorter than `shortest` do
// not count: a few bytes of code can look like anything, and so can a run of
// one byte.
bool looks_like_text(std::span<const std::uint8_t> head, std::size_t shortest = 16, bool needs_blank = true) {
  if (head.empty() || head.size() < shortest) return false;
  if (needs_blank && std::none_of(head.begin(), head.end(), is_blank)) return false;
  std::size_t printable = 0;
  for (std::size_t at = 0; at < head.size();) {
    const std::uint8_t byte = head[at];
    if (byte == 0) return false;
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f') {
      ++printable;
      ++at;
    } else if (const std::size_t length = utf8_sequence(head, at); length > 0) {
      printable += length;
      at += length;
    } else {
      ++at;
    }
  }
  // In whole numbers, a full head of 4096 bytes may hold 204 unprintable ones, while a text of 16
  // bytes may hold none: 15 * 100 is less than 16 * 95.
  return printable * 100 >= head.size() * 95;
}

bool first_line_is_s_record(std::span<const std::uint8_t> head) {
  const std::string_view text = as_text(without_bom(head));
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  // Without a line end find_first_of() gives npos, and npos - start is still larger than what
  // remains, so substr() takes the rest of the text.
  const std::string_view line = text.substr(start, text.find_first_of("\r\n", start) - start);
  // Ten characters make the shortest record: S, the type digit, two digits of count, four of
  // address and two of checksum.
  if (line.size() < 10 || line[0] != 'S' || line[1] < '0' || line[1] > '9') return false;
  return std::all_of(line.begin() + 2, line.end(), [](char c) { return hex_value(c) >= 0; });
}

bool looks_like_html(std::span<const std::uint8_t> head) {
  // The tag may stand anywhere in the head, since comments or an XML line can precede it, but the
  // first visible character has to open a tag.
  if (first_visible(head) != '<') return false;
  std::string lower(as_text(head));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const char* tag : {"<!doctype html", "<html", "<head", "<body"}) {
    if (lower.find(tag) != std::string::npos) return true;
  }
  return false;
}

// Mostly hex digits between white space and a few separators: bytes
// written out as text by a dump tool or a person.
bool looks_like_hex_dump(std::span<const std::uint8_t> head) {
  std::size_t visible = 0;
  std::size_t digits = 0;
  for (const std::uint8_t byte : head) {
    if (is_blank(byte)) continue;
    ++visible;
    if (hex_value(static_cast<char>(byte)) >= 0) ++digits;
  }
  // For "00000010: 3A 10" there are 13 visible characters and 12 hex digits, and 1200 >= 1105
  // passes. Ordinary prose falls short because most letters lie beyond F.
  return visible > 0 && digits * 100 >= visible * 85;
}

// Why the file is plainly not a firmware image, or nothing when it may be one.
struct NotFirmware {
  std::string why;
  // For text that may be a binary image after all: how the flasher sends it as it is.
  std::string as_is_hint;
};
// The order of the tests matters. ELF is matched by its magic before the text test, because binary
// content would leave there with no verdict. S-records are tested before hex dumps, since they
// consist almost wholly of hex digits and would otherwise get the wrong advice. The last return
// catches all remaining text. A filled as_is_hint also tells decide() that the file may be sent as
// it is.
std::optional<NotFirmware> not_firmware(std::span<const std::uint8_t> head, const std::string& name) {
  static constexpr std::uint8_t elf_magic[] = {0x7F, 'E', 'L', 'F'};
  const std::string raw_hint = " (--format bin sends a file as it is)";
  if (head.size() >= 4 && std::equal(std::begin(elf_magic), std::end(elf_magic), head.begin())) {
    return NotFirmware{name +
                           " is an ELF file (a linker's output), not a firmware image: flash the Intel HEX file the "
                           "toolchain writes beside it, or convert it with objcopy -O ihex",
                       {}};
  }
  if (!looks_like_text(head)) return std::nullopt;
  if (first_line_is_s_record(head)) {
    return NotFirmware{name +
                           " is a Motorola S-record file: convert it to Intel HEX first, e.g. srec_cat FILE -motorola "
                           "-o FILE.hex -intel",
                       {}};
  }
  if (looks_like_html(head)) {
    return NotFirmware{name +
                           " is an HTML page, not a firmware image: a web page was probably saved instead of the "
                           "file it links to; download the firmware file itself",
                       {}};
  }
  if (looks_like_hex_dump(head)) {
    return NotFirmware{name +
                           " is text of hex digits (a hex dump?), not a firmware image: flash the Intel HEX or "
                           "binary file the toolchain writes, or turn the dump into binary first (e.g. xxd -r -p)",
                       raw_hint};
  }
  return NotFirmware{
      name + " is a text file, not a firmware image: flash the Intel HEX or binary file the toolchain writes",
      raw_hint};
}

// ---- Intel HEX ---------------------------------------------------------------

// Bytes from one data record at consecutive addresses.
struct Chunk {
  // 64 bits wide because a record can run past the 32-bit range: two bytes at 0xFFFFFFFF end at
  // 0x100000001.
  std::uint64_t start;
  // Line of the record, counted from 1. Both parts keep it when a record is cut in two, so that
  // messages still point at the source.
  std::size_t line;
  std::size_t offset;  // into HexContent::pool
  std::size_t length;
  [[nodiscard]] std::uint64_t end() const { return start + length; }
};

// Chunks refer to the pool by offset, not by pointer, so they stay valid while the pool grows and
// when the whole content is moved.
struct HexContent {
  ByteArray pool;
  std::vector<Chunk> chunks;
};

// Good for one parse() only: the address mode and base carry over from record to record, and the
// result and the problem are moved out at the end. It keeps a reference to the name, which must
// outlive it.
class HexParser {
 public:
  explicit HexParser(const std::string& name) : name_(name) {}

  Result<HexContent, ImageProblem> parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Doubles as a flag: lines count from 1, so 0 means that no end record has been met.
    std::size_t end_line = 0;
    std::size_t line_number = 0;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t newline = text.find('\n', start);
      std::string_view line = text.substr(start, newline == std::string_view::npos ? newline : newline - start);
      start = newline == std::string_view::npos ? text.size() : newline + 1;
      ++line_number;
      const auto first = line.find_first_not_of(" \t\r");
      // Blank lines are skipped before the end record is considered, so empty lines after it are
      // accepted while anything else there is refused.
      if (first == std::string_view::npos) continue;
      line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
      if (end_line != 0) {
        fail(line_number, "data after the end record of line " + std::to_string(end_line));
        return Failure{std::move(problem_)};
      }
      const Step step = record(line, line_number);
      if (step == Step::refused) return Failure{std::move(problem_)};
      if (step == Step::end) end_line = line_number;
    }
    if (end_line == 0) {
      return refused(ImageProblem::Kind::bad_content,
                     name_ + " has no end record (:00000001FF): the file is cut short or not Intel HEX");
    }
    return std::move(content_);
  }

 private:
  enum class Step { more, end, refused };

  // Keeps the first problem; the record it was found in is refused.
  Step fail(std::size_t line, const std::string& problem) {
    problem_ = {ImageProblem::Kind::bad_content, name_ + ", line " + std::to_string(line) + ": " + problem};
    return Step::refused;
  }

  // One record.
  Step record(std::string_view line, std::size_t number) {
    // Reading line[0] needs a line that is not empty; parse() passes only trimmed lines with
    // something visible in them.
    if (line[0] != ':') return fail(number, "not a record: it does not start with ':'");
    bytes_.clear();
    for (std::size_t at = 1; at < line.size(); at += 2) {
      const int high = hex_value(line[at]);
      // A missing second digit stands in as 0 so that a bad first digit is reported first. The odd
      // count is then caught below, before the made-up value reaches bytes_.
      const int low = at + 1 < line.size() ? hex_value(line[at + 1]) : 0;
      if (high < 0 || low < 0) {
        // Columns count from 1 in the trimmed line. With at = 3, a bad high digit is column 4 and
        // a bad low digit column 5.
        const std::size_t column = high < 0 ? at + 1 : at + 2;
        const char found = line[column - 1];
        const std::string shown = found > 0x20 && found < 0x7F ? "'" + std::string(1, found) + "'"
                                                               : "byte " + hex_byte(static_cast<std::uint8_t>(found));
        return fail(number, shown + " at column " + std::to_string(column) + " is not a hex digit");
      }
      if (at + 1 >= line.size()) return fail(number, "odd number of hex digits: the record is cut short");
      bytes_.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    constexpr std::size_t overhead = 5;  // length, address (2), type, checksum
    // Has to precede the use of the length byte, which an empty record ":" would not have. The two
    // length tests that follow then leave exactly 5 + length bytes, which the fixed indexes and
    // the data span below depend on.
    if (bytes_.size() < overhead) {
      return fail(number, "short record: " + std::to_string(bytes_.size()) + " bytes, fewer than the 5 of any record");
    }
    const std::size_t length = bytes_[0];
    if (bytes_.size() < overhead + length) {
      return fail(number, "short record: it announces " + std::to_string(length) + " data bytes but carries " +
                              std::to_string(bytes_.size() - overhead));
    }
    if (bytes_.size() > overhead + length) {
      return fail(number, "record longer than its length: " + std::to_string(bytes_.size() - overhead - length) +
                              " bytes after the checksum");
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes_.size(); ++i) sum += bytes_[i];
    // The checksum makes all bytes add up to 0 modulo 256. In :00000001FF the bytes before it sum
    // to 1, so 0x100 - 1 = 0xFF is expected. The outer mask turns 0x100 into 0 when the sum's low
    // byte is 0.
    const unsigned expected = (0x100U - (sum & 0xFFU)) & 0xFFU;
    if (bytes_.back() != expected) {
      return fail(number, "bad checksum " + hex_byte(bytes_.back()) + " (the record's bytes call for " +
                              hex_byte(expected) + ")");
    }
    const std::uint32_t offset = static_cast<std::uint32_t>(bytes_[1] << 8 | bytes_[2]);
    const std::uint8_t type = bytes_[3];
    const std::span<const std::uint8_t> data(bytes_.data() + 4, length);
    switch (type) {
      case 0x00: add_data(offset, data, number); return Step::more;
      case 0x01: return Step::end;
      case 0x02:
      case 0x04: {
        if (length != 2) {
          return fail(number, "an extended address record carries 2 data bytes, this one " + std::to_string(length));
        }
        const std::uint32_t value = static_cast<std::uint32_t>(data[0] << 8 | data[1]);
        // Each extended address record replaces the mode and base of the one before, and the
        // unused base is reset. A value of 0x1000 in type 02 gives base 0x10000; in type 04 a
        // value of 0x0001 gives the same base. Until the first such record, offsets are linear
        // from 0.
        segmented_ = type == 0x02;
        segment_base_ = segmented_ ? value << 4 : 0;
        linear_base_ = segmented_ ? 0 : value << 16;
        return Step::more;
      }
      case 0x03:  // start addresses: nothing to write
      case 0x05: return Step::more;
      default: return fail(number, "unknown record type " + hex_byte(type));
    }
  }

  void add_data(std::uint32_t offset, std::span<const std::uint8_t> data, std::size_t line) {
    // An empty record would otherwise leave a chunk of no length, whose end() - 1 lies before its
    // start; the range computations in image_from_hex() count on at least one byte.
    if (data.empty()) return;
    if (segmented_) {
      // Segment addressing wraps the offset within its 64 KiB segment.
      const std::size_t before_wrap = std::min<std::size_t>(data.size(), 0x10000 - offset);
      // With offset 0xFFF8 and 16 bytes, 8 go to the base + 0xFFF8 and the other 8 to the base
      // itself.
      add_chunk(std::uint64_t{segment_base_} + offset, data.first(before_wrap), line);
      if (before_wrap < data.size()) add_chunk(segment_base_, data.subspan(before_wrap), line);
    } else {
      // Linear data does not wrap: a record that crosses a 64 KiB boundary runs on into the
      // following addresses.
      add_chunk(std::uint64_t{linear_base_} + offset, data, line);
    }
  }

  void add_chunk(std::uint64_t start, std::span<const std::uint8_t> data, std::size_t line) {
    // The pool's size is the new chunk's offset only until the bytes are appended, so the chunk
    // has to be recorded first.
    content_.chunks.push_back({start, line, content_.pool.size(), data.size()});
    content_.pool.insert(content_.pool.end(), data.begin(), data.end());
  }

  const std::string& name_;
  HexContent content_;
  ByteArray bytes_;
  bool segmented_ = false;
  std::uint32_t segment_base_ = 0;
  std::uint32_t linear_base_ = 0;
  ImageProblem problem_;
};

// Two records that give one address different bytes cannot both be meant.
std::optional<ImageProblem> conflict(const HexContent& content, const std::string& name) {
  // Needs the chunks sorted by start. An earlier chunk that ends at or before the current start
  // cannot touch a later one either, so it is dropped for good, and records in sequence are
  // compared with few others.
  std::vector<const Chunk*> reaching;  // earlier chunks that may reach the current start
  for (const Chunk& chunk : content.chunks) {
    std::erase_if(reaching, [&](const Chunk* earlier) { return earlier->end() <= chunk.start; });
    for (const Chunk* earlier : reaching) {
      // Since the earlier chunk starts no later than this one, the overlap runs from this chunk's
      // start to the nearer of the two ends. Equal bytes there are accepted, so a repeated record
      // does no harm.
      const std::uint64_t last = std::min(earlier->end(), chunk.end());
      for (std::uint64_t address = chunk.start; address < last; ++address) {
        // Indexes within the pool, which fits in memory: narrowing is safe where size_t is 32 bits.
        const std::uint8_t mine = content.pool[static_cast<std::size_t>(chunk.offset + (address - chunk.start))];
        const std::uint8_t theirs =
            content.pool[static_cast<std::size_t>(earlier->offset + (address - earlier->start))];
        if (mine == theirs) continue;
        // Chunks come in address order, which need not be file order. The message names the record
        // further down the file as the one that contradicts, so lines and bytes are swapped
        // together where necessary.
        const Chunk& later = chunk.line > earlier->line ? chunk : *earlier;
        const Chunk& first = chunk.line > earlier->line ? *earlier : chunk;
        return ImageProblem{ImageProblem::Kind::bad_content,
                            name + ", line " + std::to_string(later.line) + ": address " + hex_address(address) +
                                " gets " + hex_byte(later.line == chunk.line ? mine : theirs) + ", but line " +
                                std::to_string(first.line) + " gave it " +
                                hex_byte(later.line == chunk.line ? theirs : mine)};
      }
    }
    reaching.push_back(&chunk);
  }
  return std::nullopt;
}

Result<FirmwareImage, ImageProblem> image_from_hex(std::string_view text, const std::string& name,
                                                   const ImageOptions& options) {
  Result<HexContent, ImageProblem> parsed = HexParser(name).parse(text);
  if (!parsed) return Failure{parsed.error()};
  HexContent content = std::move(parsed).value();
  // Program memory and the rest are cut apart where one record spans both.
  std::vector<Chunk> split;
  for (const Chunk& chunk : content.chunks) {
    // A 16-byte record that starts 8 bytes below the limit becomes two chunks of 8, the second
    // with its pool offset moved on by 8. After this a chunk's start alone tells on which side it
    // lies.
    if (chunk.start < program_memory_end && chunk.end() > program_memory_end) {
      const std::size_t below = static_cast<std::size_t>(program_memory_end - chunk.start);
      split.push_back({chunk.start, chunk.line, chunk.offset, below});
      split.push_back({program_memory_end, chunk.line, chunk.offset + below, chunk.length - below});
    } else {
      split.push_back(chunk);
    }
  }
  // The sort is what conflict(), the merging of left-out ranges, the choice of the lowest chunk
  // and the early end of the copy loop rest on.
  std::stable_sort(split.begin(), split.end(), [](const Chunk& a, const Chunk& b) { return a.start < b.start; });
  content.chunks = std::move(split);
  if (std::optional<ImageProblem> problem = conflict(content, name)) return Failure{std::move(*problem)};

  FirmwareImage image;
  image.format = ImageFormat::intel_hex;
  const Chunk* lowest = nullptr;
  std::uint64_t program_end = 0;
  for (const Chunk& chunk : content.chunks) {
    if (chunk.start < program_memory_end) {
      if (lowest == nullptr) lowest = &chunk;
      // A maximum, because the chunk that starts last need not reach furthest when chunks overlap.
      program_end = std::max(program_end, chunk.end());
    } else if (!image.left_out.empty() && chunk.start <= image.left_out.back().last + 1) {
      // Overlapping or adjoining ranges are joined and only the newly covered bytes counted. After
      // 0x10-0x13, a chunk 0x12-0x17 moves the last address to 0x17 and adds 4, for 8 bytes in
      // all; one that lies wholly inside adds 0.
      const std::uint64_t before = image.left_out.back().last;
      image.left_out.back().last = std::max(before, chunk.end() - 1);
      image.left_out_bytes += image.left_out.back().last - before;
    } else {
      image.left_out.push_back({chunk.start, chunk.end() - 1});
      image.left_out_bytes += chunk.length;
    }
  }
  if (lowest == nullptr) {
    return refused(ImageProblem::Kind::bad_content,
                   name + " holds no program memory data (nothing below " + hex_address(program_memory_end) + ")");
  }
  image.base = options.base.value_or(static_cast<std::uint32_t>(lowest->start));
  // Data below a chosen base has no place in the image. Refusing it here also keeps the
  // subtraction for the span and the copy offsets below from going negative.
  if (lowest->start < image.base) {
    return refused(ImageProblem::Kind::bad_content, name + ", line " + std::to_string(lowest->line) + ": data at " +
                                                        hex_address(lowest->start) + " lies below the base address " +
                                                        hex_address(image.base));
  }
  // Measured from the base, not from the first data. With base 0, data from 0x100 and an end of
  // 0x200, the image has 0x200 bytes, the first 0x100 of them filler.
  const std::uint64_t span = program_end - image.base;
  if (!protocol::image_size_fits(static_cast<std::int64_t>(span))) {
    return refused(ImageProblem::Kind::too_large,
                   name + " spans " + hex_address(image.base) + " to " + hex_address(program_end - 1) + ", " +
                       std::to_string(span) + " bytes; the device takes at most " + std::to_string(largest_image),
                   span);
  }
  // Erased flash reads 0xFF: gaps stay as the device has them after erasing.
  image.bytes.assign(static_cast<std::size_t>(span), 0xFF);
  // Chunks may still overlap, but conflict() has shown that they agree there, so the order of
  // copying does not change the result.
  for (const Chunk& chunk : content.chunks) {
    // In sorted order the first chunk outside program memory is followed only by others outside
    // it.
    if (chunk.start >= program_memory_end) break;
    std::copy_n(content.pool.begin() + static_cast<std::ptrdiff_t>(chunk.offset), chunk.length,
                image.bytes.begin() + static_cast<std::ptrdiff_t>(chunk.start - image.base));
  }
  return image;
}

Failure<ImageProblem> refuse_size(const std::string& name, std::uint64_t size) {
  return refused(
      ImageProblem::Kind::too_large,
      name + " has " + std::to_string(size) + " bytes; the device takes at most " + std::to_string(largest_image),
      size);
}

// Text that starts with ':' is meant as records, however many lines it has:
// a file of one record, or one without a line end, has no white space at
// all, and sending its characters as machine code would be the worst answer.
// A broken one is refused with its line; code that merely starts with 0x3A
// is not text and stays a binary image.
bool takes_as_hex(std::span<const std::uint8_t> head, const ImageOptions& options) {
  return options.format == FormatChoice::intel_hex ||
         (options.format == FormatChoice::automatic && first_visible(head) == ':' && looks_like_text(head, 1, false));
}

// What the file is, from its first bytes and its size; the whole content is
// read (through `read_all`) only once it is known to be worth reading: a
// binary image's size is checked first, so a large file is never loaded.
template <class ReadAll>
Result<FirmwareImage, ImageProblem> decide(std::span<const std::uint8_t> head, std::uint64_t size,
                                           const std::string& name, const ImageOptions& options, ReadAll read_all) {
  if (takes_as_hex(head, options)) {
    // Judged by the size of the text, which says little about the image; the image's own limit is
    // applied after parsing, to the span of its addresses.
    if (size > largest_hex_file) {
      return refused(
          ImageProblem::Kind::too_large,
          name + " is a HEX file of " + std::to_string(size) + " bytes, far more than any image the device takes needs",
          size);
    }
    const ByteArray text = read_all();
    // The view into `text` is needed only during this call, as the image gets bytes of its own.
    return image_from_hex(as_text(text), name, options);
  }
  // An explicit choice of binary skips this, which is how text can be sent as it is.
  if (options.format == FormatChoice::automatic) {
    if (auto refusal = not_firmware(head, name)) {
      // The full message carries the hint about --format, while message_without_hint keeps the
      // bare reason for callers to whom that option means nothing. The reason is moved only after
      // the full message has been built from it.
      Failure<ImageProblem> failure = refused(ImageProblem::Kind::not_firmware, refusal->why + refusal->as_is_hint);
      failure.error.sendable_as_is = !refusal->as_is_hint.empty();
      failure.error.message_without_hint = std::move(refusal->why);
      return failure;
    }
  }
  // Comes before read_all(), so an oversized binary is refused on its size alone.
  if (!protocol::image_size_fits(static_cast<std::int64_t>(size))) return refuse_size(name, size);
  if (size == 0 && !options.accept_empty) return refused(ImageProblem::Kind::bad_content, name + " is empty");
  FirmwareImage image;
  // Raw bytes carry no address, so the base is 0 unless one was given.
  image.base = options.base.value_or(0);
  image.bytes = read_all();
  return image;
}

}  // namespace

std::optional<FormatChoice> format_choice_named(std::string_view name) {
  if (name == "auto") return FormatChoice::automatic;
  if (name == "bin") return FormatChoice::binary;
  if (name == "hex") return FormatChoice::intel_hex;
  return std::nullopt;
}

// The end of program memory is itself refused, since an image based there would have no room for a
// single byte. Text that number_from_text() does not accept also gives nothing.
std::optional<std::uint32_t> parse_base_address(std::string_view text) {
  const std::optional<std::uint64_t> value = number_from_text(text);
  if (!value || *value >= program_memory_end) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

const char* describe(ImageProblem::Kind kind) {
  switch (kind) {
    case ImageProblem::Kind::unreadable: return "unreadable";
    case ImageProblem::Kind::too_large: return "too large";
    case ImageProblem::Kind::not_firmware: return "not firmware";
    case ImageProblem::Kind::bad_content: return "bad content";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about a kind left out.
  return "bad content";
}

Result<FirmwareImage, ImageProblem> firmware_image_from(std::span<const std::uint8_t> content, const std::string& name,
                                                        const ImageOptions& options) {
  // The head is a view of the content, and the bytes are copied only if decide() asks for them.
  return decide(content.first(std::min(content.size(), head_size)), content.size(), name, options,
                [&] { return ByteArray(content.begin(), content.end()); });
}

Result<FirmwareImage, ImageProblem> read_firmware_image(const std::filesystem::path& path,
                                                        const ImageOptions& options) {
  const std::u8string utf8 = path.u8string();
  const std::string name = "image \"" + std::string(utf8.begin(), utf8.end()) + "\"";
  const auto unreadable = [](const std::string& why) { return refused(ImageProblem::Kind::unreadable, why); };
  FileResult<ImageFile> opened = ImageFile::open(path);
  if (!opened) return unreadable(opened.error());
  ImageFile file = std::move(opened).value();
  const FileResult<std::int64_t> file_size = file.size();
  if (!file_size) return unreadable(file_size.error());
  // A negative size is treated as 0, since the cast would turn it into an enormous unsigned
  // number.
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(file_size.value(), 0));
  // No longer than the file itself, because read_exact() is asked to fill the whole buffer.
  ByteArray head(static_cast<std::size_t>(std::min<std::uint64_t>(size, head_size)));
  if (const FileResult<void> read = file.read_exact(head); !read) return unreadable(read.error());
  // What the whole read left unsaid, for decide's read_all, which only hands bytes back.
  std::optional<std::string> read_problem;
  // The lambda works on `file`, `size` and `read_problem` by reference; decide() calls it before
  // returning, while they all exist.
  Result<FirmwareImage, ImageProblem> image = decide(head, size, name, options, [&] {
    ByteArray bytes(static_cast<std::size_t>(size));
    if (const FileResult<void> read = file.read_exact(bytes); !read) read_problem = read.error();
    return bytes;
  });
  // Must be looked at before the image: after a failed read decide() worked on an incomplete
  // buffer, so both its image and its refusal would be misleading.
  if (read_problem) return unreadable(*read_problem);
  // A refused image leaves the file to its destructor: the refusal is the news.
  if (!image) return image;
  // For an accepted image a failed close is reported too, and the image is then withheld.
  if (const FileResult<void> closed = file.close(); !closed) return unreadable(closed.error());
  return image;
}

// Empty when nothing was left out, which describe() uses to drop the clause. Ranges include their
// last address: one range of 8 bytes from 0x400000 reads "left out 8 bytes outside program memory
// (0x400000-0x400007)".
std::string describe_left_out(const FirmwareImage& image) {
  if (image.left_out.empty()) return {};
  std::string text = "left out " + std::to_string(image.left_out_bytes) + " bytes outside program memory (";
  for (std::size_t i = 0; i < image.left_out.size(); ++i) {
    if (i > 0) text += ", ";
    text += hex_address(image.left_out[i].first) + "-" + hex_address(image.left_out[i].last);
  }
  return text + ")";
}

std::string describe(const FirmwareImage& image) {
  std::string text = image.format == ImageFormat::intel_hex ? "Intel HEX" : "binary";
  text += ", " + hex_address(image.base);
  // The last address is inclusive, so an empty image shows only its base; base 0 with no bytes
  // would otherwise wrap below zero.
  if (!image.bytes.empty()) text += " to " + hex_address(image.base + image.bytes.size() - 1);
  char crc[40];
  // The CRC covers the assembled bytes, including the 0xFF in gaps, and not the text of the HEX
  // file. Two HEX files laid out differently can therefore show the same value.
  std::snprintf(crc, sizeof crc, ", crc32 0x%08x", static_cast<unsigned>(crc32(image.bytes)));
  text += ", " + std::to_string(image.bytes.size()) + " bytes" + crc;
  if (const std::string left_out = describe_left_out(image); !left_out.empty()) text += "; " + left_out;
  return text;
}

}  // namespace tarnwick
