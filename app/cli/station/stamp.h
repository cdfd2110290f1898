#pragma once
// Serial numbers written into each board's image by a station: where they
// go, where they come from, and the state file that hands each one out once,
// however many slots or stations take numbers at the same time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_array.h"
#include "image_file/firmware_image.h"

namespace tarnwick::cli {

// --stamp ADDR:LEN=counter:START[:STEP], ADDR:LEN=file:CSV or ADDR:LEN=line:POOL
struct StampPlan {
  enum class Source { counter, list, line };

  std::uint32_t address = 0;  // in the image's address space (a HEX file's addresses)
  int length = 0;             // bytes, 1 to 8, least significant first
  Source source = Source::counter;
  std::uint64_t start = 0;
  std::uint64_t step = 1;
  std::string list_file;  // Source::list: one value per line, in its first column
  std::string pool;       // Source::line: the pool of the station's --line
};

// The plan, or nothing with `problem` saying what is wrong with the text.
std::optional<StampPlan> parse_stamp_spec(std::string_view text, std::string& problem);

// "ADDR 0x7ff0, 4 bytes": how messages and the log name the place.
std::string stamp_place(const StampPlan& plan);

// A stamp that cannot be used with this image, or a state or list file that
// cannot be read or written; the text says which and why, with the operating
// system's reason where there is one.
class StampError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the stamp lands in `image`. Throws StampError when the range lies
// outside the image, or covers bytes that are not 0xFF (erased flash, so no
// code or data is overwritten) unless `overwrite`.
std::size_t stamp_offset(const StampPlan& plan, const FirmwareImage& image, bool overwrite);

// `image` with `value` written at `offset`, little-endian over `length` bytes.
ByteArray stamped(const ByteArray& image, std::size_t offset, int length, std::uint64_t value);

// The values of a list file: a number (decimal or 0x hex) at the start of
// each line, up to the first comma; blank lines, lines starting with '#',
// and a first line that holds no number (a header) are skipped. Throws
// StampError naming the line of a value that is not a number, does not fit
// `length` bytes, or repeats an earlier one.
std::vector<std::uint64_t> read_stamp_list(const std::string& path, int length);

// Paths below are UTF-8 text, as the user typed them; each is made the
// platform's path only where the system is called, and messages name it as typed.

// Longest wait for the lock on the state, which a holder keeps only for a
// moment.
inline constexpr std::chrono::milliseconds lock_patience{10'000};

// A file that is held exclusively while a number is taken; the platform
// files say how (flock, LockFileEx).
class StateLock {
 public:
  // Waits for the lock on `path` (made if missing), up to `patience`.
  // Throws StampError.
  explicit StateLock(const std::string& path, std::chrono::milliseconds patience = lock_patience);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// The whole content of `path`, or nothing when it does not exist. Throws StampError.
std::optional<std::string> read_state_file(const std::string& path);
// Replaces `path` with `text` so that a crash or a power cut leaves either
// the old content or the new one, never a part: written beside it, flushed
// to the disk, then renamed over it. Throws StampError.
void replace_state_file(const std::string& path, const std::string& text);

// Hands out the serial numbers. The state file holds what comes next ("next
// N", the next counter value, or "used N", how many list values are gone); a number is taken
// under the lock and the file is written before the number is used, so a
// board that fails keeps its number and no number is ever given twice.
class SerialNumbers {
 public:
  // Reads or makes the state file and checks that it fits the plan. Throws StampError.
  SerialNumbers(StampPlan plan, std::string state_file, std::chrono::milliseconds patience = lock_patience);

  // The next number. Throws StampError when none is left (the list is used
  // up, the counter no longer fits the stamp) or the state cannot be kept.
  std::uint64_t take();

  // The number the next take() would give, as the state file says now.
  [[nodiscard]] std::uint64_t peek() const;
  [[nodiscard]] const std::string& state_file() const { return state_file_; }

 private:
  [[nodiscard]] const char* state_key() const;
  // The position the state file holds; throws StampError when it is damaged
  // or was kept for the other kind of source.
  std::uint64_t read_position() const;
  void write_position(std::uint64_t position) const;
  std::uint64_t value_at(std::uint64_t position) const;

  StampPlan plan_;
  std::string state_file_;
  std::string lock_file_;
  std::chrono::milliseconds patience_;
  std::vector<std::uint64_t> list_;
};

}  // namespace tarnwick::cli
