/*
 * Turns a host's trace into steps, each tied to a count of host bytes, and plays them on the
 * master side of a pseudo-terminal. The constructor sets up the terminal and a stop pipe before it
 * starts the thread that runs serve. In each round serve works out when the next step is due,
 * waits for host bytes, the stop pipe or that moment, then writes the step's bytes or hangs up.
 * take_host_bytes keeps the count and read times that serve goes by. Only hung_up_ needs the
 * mutex, since the counts and times stay on the device thread.
 */
#include "sim/replay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

namespace tarnwick::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Two digits make a byte, high half first: "3f" gives 3, then 3 * 16 + 15 = 63. An odd length or
// any other character gives nullopt, while an empty string gives an empty vector.
std::optional<std::vector<std::uint8_t>> bytes_of(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    unsigned value = 0;
    for (const char digit : {hex[at], hex[at + 1]}) {
      value <<= 4;
      if (digit >= '0' && digit <= '9') {
        value |= static_cast<unsigned>(digit - '0');
      } else if (digit >= 'a' && digit <= 'f') {
        value |= static_cast<unsigned>(digit - 'a' + 10);
      } else if (digit >= 'A' && digit <= 'F') {
        value |= static_cast<unsigned>(digit - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

std::string hex_byte(std::uint8_t byte) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "0x%02X", static_cast<unsigned>(byte));
  return text.data();
}

}  // namespace

ReplayScript parse_replay_script(std::istream& trace, const std::string& name) {
  ReplayScript script;
  // The later of the host's last frame and the last chunk played: what the
  // next chunk's delay counts from.
  std::optional<std::int64_t> anchor_us;
  int number = 0;
  for (std::string text; std::getline(trace, text);) {
    ++number;
    const std::string where = name + ", line " + std::to_string(number);
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json line;
    try {
      line = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
      throw ReplayError(where + " is not a JSON object");
    }
    if (!line.is_object()) throw ReplayError(where + " is not a JSON object");
    const auto time = line.find("time_us");
    if (time == line.end() || !time->is_number_integer()) throw ReplayError(where + " has no whole time_us");
    const std::int64_t time_us = time->get<std::int64_t>();
    // With sent at 1000, received at 1500 and received at 1800, the delays are 500 and 300. A time
    // that runs backwards counts as no delay.
    const microseconds delay{anchor_us ? std::max<std::int64_t>(time_us - *anchor_us, 0) : 0};

    if (const auto direction = line.find("direction"); direction != line.end()) {
      const auto hex = line.find("hex");
      const auto bytes = hex != line.end() && hex->is_string() ? bytes_of(hex->get<std::string>()) : std::nullopt;
      if (!bytes) throw ReplayError(where + " has no hex bytes");
      if (*direction == "sent") {
        script.host_bytes.insert(script.host_bytes.end(), bytes->begin(), bytes->end());
      } else if (*direction == "received") {
        // The bytes sent so far are the step's threshold: after frames of 8 and 4 bytes, the reply
        // waits for 12.
        script.steps.push_back({script.host_bytes.size(), delay, *bytes});
      } else {
        throw ReplayError(where + ": direction is sent or received, not " + direction->dump());
      }
      anchor_us = time_us;
      continue;
    }
    // Other events add no step and leave the anchor alone, so the next chunk's delay still spans
    // them.
    if (line.value("event", "") != "outcome") continue;
    script.outcome = line.value("status", "unknown");
    if (const std::string message = line.value("message", ""); !message.empty()) script.outcome += ": " + message;
    // The host noticed the hang-up at the end of its run; the device had
    // hung up by then.
    if (line.value("port_error", "") == "hung up") script.steps.push_back({script.host_bytes.size(), delay, {}});
  }
  return script;
}

ReplayScript load_replay_script(const std::filesystem::path& trace) {
  std::ifstream in(trace);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + trace.string());
  return parse_replay_script(in, trace.string());
}

ReplayDevice::ReplayDevice(ReplayScript script, ReplayEvents events)
    : script_(std::move(script)), events_(std::move(events)) {
  // Non-blocking, because take_host_bytes reads until nothing is left and write_all does its own
  // waiting.
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
    throw_errno("cannot make a pseudo-terminal");
  }
  std::array<char, PATH_MAX> name{};
  // ptsname_r returns its error number, so that value is thrown rather than errno.
  if (const int error = ::ptsname_r(master_.get(), name.data(), name.size()); error != 0) {
    throw std::system_error(error, std::generic_category(), "ptsname");
  }
  path_ = name.data();
  slave_.reset(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave_) throw_errno("cannot open " + path_);
  // Raw from the start, as a serial line is: nothing echoed or translated.
  termios settings{};
  if (::tcgetattr(slave_.get(), &settings) != 0) throw_errno("tcgetattr " + path_);
  ::cfmakeraw(&settings);
  if (::tcsetattr(slave_.get(), TCSANOW, &settings) != 0) throw_errno("tcsetattr " + path_);
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) throw_errno("cannot make a pipe");
  stop_read_.reset(stop[0]);
  stop_write_.reset(stop[1]);
  // Started last, because serve uses the descriptors and the script at once.
  thread_ = std::thread([this] { serve(); });
}

// The byte makes the pipe readable, which ends the wait in serve. The join comes before any member
// is destroyed, as the thread uses them until it returns.
ReplayDevice::~ReplayDevice() {
  const char byte = 0;
  if (::write(stop_write_.get(), &byte, 1) < 0) {
    // The thread also ends at its next look at the pipe's other end closing.
    stop_write_.reset();
  }
  thread_.join();
}

bool ReplayDevice::hung_up() const {
  const std::lock_guard lock(mutex_);
  return hung_up_;
}

void ReplayDevice::note_host_byte(std::uint8_t byte) {
  // Counted even after a divergence, because the steps wait for a number of bytes, whatever their
  // values. The index starts at 0 and the message at 1.
  const std::size_t at = host_count_++;
  if (diverged_) return;
  std::string difference;
  if (at >= script_.host_bytes.size()) {
    difference = "the host sent more than the recorded host did (" + std::to_string(script_.host_bytes.size()) +
                 " bytes); the replay goes on";
  } else if (script_.host_bytes[at] != byte) {
    difference = "the host's byte " + std::to_string(at + 1) + " is " + hex_byte(byte) +
                 " where the recorded host sent " + hex_byte(script_.host_bytes[at]) + "; the replay goes on";
  }
  if (difference.empty()) return;
  diverged_ = true;
  if (events_.on_divergence) events_.on_divergence(difference);
}

bool ReplayDevice::take_host_bytes() {
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(master_.get(), buffer.data(), buffer.size());
    if (got > 0) {
      for (ssize_t at = 0; at < got; ++at) note_host_byte(buffer[static_cast<std::size_t>(at)]);
      // One entry per read, with the running total: reads of 8 and 4 bytes leave counts 8 and 12.
      // Counts only grow, so the first entry that is large enough is the earliest.
      host_reads_.emplace_back(host_count_, Clock::now());
      continue;
    }
    // EIO while no host holds the terminal: nothing to read yet.
    return got == 0 || errno == EAGAIN || errno == EINTR || errno == EIO;
  }
}

// The terminal may take only part of the bytes, so the rest is offered again from where it
// stopped. When it is full, the poll waits up to 10 ms for room before the next try. False means
// an error that waiting does not cure.
bool ReplayDevice::write_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd writable{master_.get(), POLLOUT, 0};
    ::poll(&writable, 1, 10);
  }
  return true;
}

void ReplayDevice::serve() {
  std::size_t next = 0;
  Clock::time_point last_played = Clock::now();
  while (true) {
    // Worked out afresh each round, since host bytes read in the last one may have reached the
    // step's threshold. It stays empty while the host has sent too little.
    std::optional<Clock::time_point> due;
    if (next < script_.steps.size() && host_count_ >= script_.steps[next].after_host_bytes) {
      const ReplayStep& step = script_.steps[next];
      // When the host's count first reached what the step waits for.
      Clock::time_point reached = last_played;
      for (const auto& [count, time] : host_reads_) {
        if (count >= step.after_host_bytes) {
          // The later of the two moments counts: bytes reached at 40 ms, the previous step played
          // at 50 ms and a delay of 5 ms make the step due at 55 ms.
          reached = std::max(reached, time);
          break;
        }
      }
      due = reached + step.delay;
    }
    // A step already overdue waits zero, as ppoll refuses a negative time. With nothing due the
    // wait is 100 ms, which host bytes or the stop pipe cut short.
    const auto wait = due ? std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(*due - Clock::now()),
                                     std::chrono::nanoseconds(0))
                          : std::chrono::nanoseconds(std::chrono::milliseconds(100));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    // The nanosecond field must stay below one second, so 2.5 s becomes 2 and 500,000,000.
    const timespec limit{static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
    std::array<pollfd, 2> watched{pollfd{master_.get(), POLLIN, 0}, pollfd{stop_read_.get(), POLLIN, 0}};
    // An interrupted wait leaves both revents at zero, so the round carries on as if nothing had
    // arrived.
    if (::ppoll(watched.data(), watched.size(), &limit, nullptr) < 0 && errno != EINTR) return;
    if (watched[1].revents != 0) return;
    if ((watched[0].revents & POLLIN) != 0 && !take_host_bytes()) return;
    // While no host holds the terminal the master reports a hang-up at once.
    if ((watched[0].revents & POLLHUP) != 0 && !due) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Host bytes can end the wait early. The next round then computes the due time again, with
    // those bytes counted.
    if (!due || Clock::now() < *due) continue;

    const ReplayStep& step = script_.steps[next++];
    last_played = Clock::now();
    if (step.bytes.empty()) {
      // The host sees its line hang up, as the recorded host did.
      master_.reset();
      // The device's own hold on the terminal side goes too, so neither descriptor outlives the
      // hang-up.
      slave_.reset();
      {
        const std::lock_guard lock(mutex_);
        hung_up_ = true;
      }
      // Called after the lock is released, so the callback may itself call hung_up().
      if (events_.on_finished) events_.on_finished();
      return;
    }
    if (!write_all(step.bytes)) return;
    // When the last step carries bytes, the loop goes on reading the host until the destructor
    // stops it.
    if (next == script_.steps.size() && events_.on_finished) events_.on_finished();
  }
}

}  // namespace tarnwick::sim
