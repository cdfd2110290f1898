/*
 * Turns the --stamp text into a plan, finds the stamp's place in an image, writes a value into a
 * copy of that image, and hands out values from a counter or a list. SerialNumbers keeps its
 * position in a state file and reads, checks and rewrites it under one StateLock, so that two
 * takers cannot get the same one. For a list the position is an index into the values read at
 * construction; for a counter it is the next value itself. Mistakes in the option's text come back
 * through `problem`; what fails later is thrown as StampError.
 */
#include "app/cli/station/stamp.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>

#include "common/number_text.h"
#include "image_file/image_file.h"

namespace tarnwick::cli {
namespace {

std::optional<std::uint64_t> number(std::string_view text) { return number_from_text(text); }

// The result is a view into the caller's text, which must outlive it. A carriage return counts as
// blank, so that lines ended by CR LF read like the others.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Shifts out the bytes the stamp can hold and wants nothing left: with one byte, 255 >> 8 is 0 and
// fits, 256 >> 8 is 1 and does not. A length of 8 is answered first because shifting a 64-bit
// value by 64 is undefined.
bool fits(std::uint64_t value, int length) { return length >= 8 || value >> (8 * length) == 0; }

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Turns each failure of the image file's calls into a StampError, so that load() in the station
// can refuse a bad list the same way as a bad stamp.
std::string whole_file(const std::string& path) {
  FileResult<ImageFile> opened = ImageFile::open(path_from_utf8(path));
  if (!opened) throw StampError(opened.error());
  ImageFile& file = opened.value();
  const FileResult<std::int64_t> size = file.size();
  if (!size) throw StampError(size.error());
  std::string content(static_cast<std::size_t>(size.value()), '\0');
  if (const FileResult<void> read = file.read_exact({reinterpret_cast<std::uint8_t*>(content.data()), content.size()});
      !read) {
    throw StampError(read.error());
  }
  if (const FileResult<void> closed = file.close(); !closed) throw StampError(closed.error());
  return content;
}

}  // namespace

// Cuts the text at the first '=' and then each half at its colons. "0x7ff0:4=counter:100:5" gives
// address 0x7ff0, length 4, start 100 and step 5; without ":5" the plan keeps its default step of
// 1.
std::optional<StampPlan> parse_stamp_spec(std::string_view text, std::string& problem) {
  // One way to say each mistake, built in one place.
  const auto refuse = [&problem](const char* wanted, std::string_view part) -> std::optional<StampPlan> {
    problem = std::string("--stamp wants ") + wanted + ", not '" + std::string(part) + "'";
    return std::nullopt;
  };
  StampPlan plan;
  const auto equals = text.find('=');
  // Without '=' this is the whole text. The colon is looked for in this half alone, so one in the
  // source, as in "16=file:a", is not taken for the one between ADDR and LEN.
  const std::string_view place = text.substr(0, equals);
  const auto colon = place.find(':');
  if (equals == std::string_view::npos || colon == std::string_view::npos) {
    return refuse("ADDR:LEN=counter:START[:STEP], ADDR:LEN=file:CSV or ADDR:LEN=line:POOL", text);
  }
  const auto address = number(place.substr(0, colon));
  if (!address || *address > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("an address (decimal or 0x hex) before ':'", place.substr(0, colon));
  }
  plan.address = static_cast<std::uint32_t>(*address);
  const auto length = number(place.substr(colon + 1));
  if (!length || *length < 1 || *length > 8)
    return refuse("a length of 1 to 8 bytes after ':'", place.substr(colon + 1));
  plan.length = static_cast<int>(*length);

  const std::string_view source = text.substr(equals + 1);
  if (source.starts_with("file:")) {
    plan.source = StampPlan::Source::list;
    // Everything after "file:" is the name, colons and all (C:\serials.csv).
    plan.list_file = std::string(source.substr(5));
    if (plan.list_file.empty()) return refuse("the name of a file of serial numbers after file:", source);
    return plan;
  }
  if (source.starts_with("line:")) {
    plan.source = StampPlan::Source::line;
    plan.pool = std::string(source.substr(5));
    if (plan.pool.empty()) return refuse("the name of a pool of the --line after line:", source);
    return plan;
  }
  if (!source.starts_with("counter:")) return refuse("counter:START[:STEP], file:CSV or line:POOL after '='", source);
  const std::string_view numbers = source.substr(8);
  const auto step_colon = numbers.find(':');
  const auto start = number(numbers.substr(0, step_colon));
  // The start is checked against the length parsed above, so the length has to come first. The
  // step is not checked here; a later value that outgrows the stamp is refused by value_at().
  if (!start || !fits(*start, plan.length)) {
    return refuse("a start value (decimal or 0x hex) that fits in LEN bytes", numbers.substr(0, step_colon));
  }
  plan.start = *start;
  if (step_colon != std::string_view::npos) {
    const auto step = number(numbers.substr(step_colon + 1));
    // A step of 0 would give the same number to each board.
    if (!step || *step == 0) return refuse("a step of at least 1", numbers.substr(step_colon + 1));
    plan.step = *step;
  }
  return plan;
}

std::string stamp_place(const StampPlan& plan) {
  return "address " + hex(plan.address) + ", " + std::to_string(plan.length) + (plan.length == 1 ? " byte" : " bytes");
}

std::size_t stamp_offset(const StampPlan& plan, const FirmwareImage& image, bool overwrite) {
  const std::uint64_t first = image.base;
  const std::uint64_t end = first + image.bytes.size();
  // Added in 64 bits: an address near the top of the 32-bit range plus the length would wrap in 32
  // bits and could seem to lie inside the image.
  const std::uint64_t stamp_end = std::uint64_t{plan.address} + static_cast<std::uint64_t>(plan.length);
  if (plan.address < first || stamp_end > end) {
    throw StampError("the stamp at " + stamp_place(plan) + " lies outside the image, which spans " + hex(first) +
                     " to " + hex(end - 1));
  }
  const std::size_t offset = plan.address - first;
  if (!overwrite) {
    const auto begin = image.bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    // Finds the first byte in the range that is not erased, so that the message can name its
    // address and not just the stamp's.
    const auto taken = std::find_if(begin, begin + plan.length, [](std::uint8_t byte) { return byte != 0xFF; });
    if (taken != begin + plan.length) {
      throw StampError("the stamp at " + stamp_place(plan) + " would overwrite image bytes that are not 0xFF (at " +
                       hex(first + static_cast<std::uint64_t>(taken - image.bytes.begin())) +
                       "); leave room for it in the firmware, or give --stamp-overwrite");
    }
  }
  return offset;
}

// Works on a copy, so the loaded image stays as it was for the next board. The cast keeps the low
// byte of each shift: 0x1234 over 2 bytes is written as 0x34, 0x12.
ByteArray stamped(const ByteArray& image, std::size_t offset, int length, std::uint64_t value) {
  ByteArray copy = image;
  for (int i = 0; i < length; ++i)
    copy.at(offset + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
  return copy;
}

std::vector<std::uint64_t> read_stamp_list(const std::string& path, int length) {
  const std::string content = whole_file(path);
  const std::string name = "the serial number list " + path;
  std::vector<std::uint64_t> values;
  std::set<std::uint64_t> seen;
  std::size_t line_number = 0;
  for (std::size_t at = 0; at < content.size();) {
    // A last line without a newline ends at the end of the content; `at` then goes one past it,
    // which ends the loop.
    const std::size_t end = std::min(content.find('\n', at), content.size());
    const std::string_view line = std::string_view(content).substr(at, end - at);
    at = end + 1;
    ++line_number;
    const std::string_view field = trimmed(line.substr(0, line.find(',')));
    if (field.empty() || field.starts_with('#')) continue;
    const auto value = number(field);
    if (!value && line_number == 1) continue;
    const std::string where = name + ", line " + std::to_string(line_number) + ": ";
    if (!value) throw StampError(where + "'" + std::string(field) + "' is not a number (decimal or 0x hex)");
    if (!fits(*value, length)) {
      throw StampError(where + std::string(field) + " does not fit in " + std::to_string(length) +
                       (length == 1 ? " byte" : " bytes"));
    }
    // Compares values, not their text, so 10 and 0x0a count as the same number.
    if (!seen.insert(*value).second) throw StampError(where + std::string(field) + " is there twice");
    values.push_back(*value);
  }
  if (values.empty()) throw StampError(name + " holds no serial numbers");
  return values;
}

SerialNumbers::SerialNumbers(StampPlan plan, std::string state_file, std::chrono::milliseconds patience)
    : plan_(std::move(plan)),
      state_file_(std::move(state_file)),
      lock_file_(state_file_ + ".lock"),
      patience_(patience) {
  // Read before the lock is taken, so a bad list throws without touching the state file or keeping
  // other stations waiting.
  if (plan_.source == StampPlan::Source::list) list_ = read_stamp_list(plan_.list_file, plan_.length);
  const StateLock lock(lock_file_, patience_);
  // Made now, so that a state file that cannot be written stops the station
  // before the first board rather than at it.
  write_position(read_position());
}

// The state file is one line, "next N" for a counter and "used N" for a
// list, so that a person can read it and set it.
const char* SerialNumbers::state_key() const { return plan_.source == StampPlan::Source::counter ? "next" : "used"; }

// A missing file means nothing was given out yet: a counter begins at its start, a list at index
// 0. With "next 120" in the file, a start of 100 goes on at 120 and a start of 500 jumps to 500.
// Callers that write afterwards must hold the lock from this read on.
std::uint64_t SerialNumbers::read_position() const {
  const std::optional<std::string> content = read_state_file(state_file_);
  const bool counter = plan_.source == StampPlan::Source::counter;
  if (!content) return counter ? plan_.start : 0;
  const std::string_view text = trimmed(*content);
  const auto space = std::min(text.find(' '), text.size());
  const std::string_view key = text.substr(0, space);
  const std::optional<std::uint64_t> position = number(trimmed(text.substr(space)));
  if (key != state_key() || !position) {
    if (key == (counter ? "used" : "next") && position) {
      throw StampError("the stamp state file " + state_file_ + " was kept for " +
                       (counter ? "a list of serial numbers" : "a counter") +
                       ", not for this --stamp; name another with --stamp-state");
    }
    throw StampError("the stamp state file " + state_file_ + " is damaged (it should hold '" + state_key() +
                     " N'); mend it or name another with --stamp-state");
  }
  // A new start above the counter's place begins a new batch; a start below
  // it would give numbers out again, so the counter's place wins.
  return counter ? std::max(*position, plan_.start) : *position;
}

void SerialNumbers::write_position(std::uint64_t position) const {
  replace_state_file(state_file_, std::string(state_key()) + " " + std::to_string(position) + '\n');
}

// Checks the position before it becomes a number. With one byte, start 250 and step 10, 250 is
// given and 260 is kept as next; the take() after that stops here.
std::uint64_t SerialNumbers::value_at(std::uint64_t position) const {
  if (plan_.source == StampPlan::Source::list) {
    if (position >= list_.size()) {
      throw StampError("every serial number in " + plan_.list_file + " is used (" + std::to_string(list_.size()) +
                       "); add more or name a new list");
    }
    return list_[position];
  }
  if (!fits(position, plan_.length)) {
    throw StampError("the next serial number, " + std::to_string(position) + ", does not fit in " +
                     std::to_string(plan_.length) + (plan_.length == 1 ? " byte" : " bytes") + " (state file " +
                     state_file_ + ")");
  }
  return position;
}

// The order matters. The value is checked first, so a used-up source leaves the state file as it
// was; the new position is written before the value is returned, so a crash in between skips a
// number and does not repeat it.
std::uint64_t SerialNumbers::take() {
  const StateLock lock(lock_file_, patience_);
  const std::uint64_t position = read_position();
  const std::uint64_t value = value_at(position);
  std::uint64_t next = position + 1;
  if (plan_.source == StampPlan::Source::counter) {
    // Compared by subtraction, because the sum itself could wrap past 64 bits and start again at
    // low numbers.
    if (position > std::numeric_limits<std::uint64_t>::max() - plan_.step) {
      throw StampError("the counter has no serial number left after " + std::to_string(position));
    }
    next = position + plan_.step;
  }
  write_position(next);
  return value;
}

// Takes the lock, so it can wait and time out as take() does. Nothing is written and so nothing is
// reserved: another station may take this number right after.
std::uint64_t SerialNumbers::peek() const {
  const StateLock lock(lock_file_, patience_);
  return value_at(read_position());
}

}  // namespace tarnwick::cli
