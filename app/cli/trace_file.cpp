#include "app/cli/trace_file.h"

#include <cerrno>
#include <cstring>

#include "app/cli/file_output.h"

namespace tarnwick::cli {

const char* end_name(std::optional<protocol::RunEnd> end) {
  using protocol::RunEnd;
  if (!end) return "ok";
  switch (*end) {
    case RunEnd::complete: return "ok";
    case RunEnd::size_refused: return "refused";
    case RunEnd::no_reply: return "no_reply";
    case RunEnd::line_lost: return "line_lost";
    case RunEnd::wrong_kind: return "wrong_kind";
    case RunEnd::interrupted: return "interrupted";
    // Logs and traces name the device's faults as one.
    case RunEnd::early_done:
    case RunEnd::endless_requests:
    case RunEnd::restarted: return "device_fault";
  }
  return "device_fault";
}

bool TraceFile::open(const std::filesystem::path& path) {
  path_ = path;
  file_.reset(open_for_writing(path));
  if (!file_) {
    // Saved first, because building the message allocates memory and may change errno.
    const int failure = errno;
    problem_ = "cannot write the trace " + path.string() + ": " + std::strerror(failure);
    return false;
  }
  started_ = Clock::now();
  return true;
}

std::int64_t TraceFile::microseconds_since_start() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
}

namespace {

// "event" and the time first, for a person reading along.
TraceFile::Json event_line(const char* event, std::int64_t time_us, const TraceFile::Json& fields) {
  TraceFile::Json line = TraceFile::Json::object();
  line["event"] = event;
  line["time_us"] = time_us;
  // A field called event or time_us would replace the value set above but keep its place at the
  // front.
  for (auto field = fields.begin(); field != fields.end(); ++field) line[field.key()] = *field;
  return line;
}

}  // namespace

void TraceFile::options(const Json& fields) { write_line(event_line("options", microseconds_since_start(), fields)); }

void TraceFile::bytes(flasher::Direction direction, std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first, so the byte 0xA6 becomes "a6".
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0F];
  }
  Json line = Json::object();
  line["direction"] = direction == flasher::Direction::sent ? "sent" : "received";
  line["time_us"] = microseconds_since_start();
  line["hex"] = std::move(hex);
  write_line(line);
}

void TraceFile::outcome(const Json& fields) { write_line(event_line("outcome", microseconds_since_start(), fields)); }

void TraceFile::attempt(const Json& fields) { write_line(event_line("attempt", microseconds_since_start(), fields)); }

void TraceFile::write_line(const Json& line) {
  // After the first failure the trace has a hole; nothing later is worth writing.
  if (!file_ || !problem_.empty()) return;
  // Invalid UTF-8, say in a path, is replaced instead of making dump throw; the indent of -1 keeps
  // the object on one line.
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
  // fwrite may only fill the buffer, so a full disk can first show up in fflush.
  if (std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size() || std::fflush(file_.get()) != 0) {
    const int failure = errno;
    problem_ = "the trace " + path_.string() + " is incomplete: " + std::strerror(failure);
  }
}

}  // namespace tarnwick::cli
