#pragma once
// flash --trace: a record of one run that 'tarnwick-sim --replay' can play
// again at a desk. One JSON object a line, times in microseconds since the
// recording began, on a monotonic clock:
//   {"event":"options", ...}                              the run's settings
//   {"direction":"sent","time_us":1200,"hex":"06aa6ed2007b"}      a frame out
//   {"direction":"received","time_us":2300,"hex":"0655f24b0023"}  bytes in
//   {"event":"attempt","time_us":...,"attempt":2,"error":"..."}  --retries: the image again
//   {"event":"outcome","time_us":...,"status":"no_reply", ...}    how it ended
// Every line is flushed as it is written, so that a run that is killed
// leaves everything up to then.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "flasher/session.h"

namespace tarnwick::cli {

// "ok", "no_reply", "line_lost"...: how the trace and the station's log name
// a run's end (nothing: identify was answered).
const char* end_name(std::optional<protocol::RunEnd> end);

class TraceFile {
 public:
  using Json = nlohmann::ordered_json;
  using Clock = std::chrono::steady_clock;

  // Creates or replaces `path`; false, with the system's reason in
  // problem(), when it cannot.
  bool open(const std::filesystem::path& path);
  // `fields` after "event":"options".
  void options(const Json& fields);
  void bytes(flasher::Direction direction, std::span<const std::uint8_t> bytes);
  // `fields` after "event":"outcome" and the time.
  void outcome(const Json& fields);
  // `fields` after "event":"attempt" and the time.
  void attempt(const Json& fields);
  // Why the trace could not be written, or is incomplete; empty when it is whole.
  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  void write_line(const Json& line);
  [[nodiscard]] std::int64_t microseconds_since_start() const;

  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::filesystem::path path_;
  Clock::time_point started_ = Clock::now();
  std::string problem_;
};

}  // namespace tarnwick::cli
