#include "app/cli/station/station_line.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "app/cli/station/stamp.h"
#include "app/cli/station/station_log.h"
#include "line/line.h"
#include "line/spool.h"

namespace tarnwick::cli {
namespace {

// While records wait in the spool or the lease is short, the database is
// asked again this often.
constexpr std::chrono::seconds retry_every{1};

std::string file_name_of(const std::string& station) {
  std::string name;
  for (const char c : station) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
  return name;
}

std::string default_spool(const std::string& station) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string folder = state != nullptr && *state != '\0' ? std::string(state) + "/tarnwick"
                       : home != nullptr && *home != '\0' ? std::string(home) + "/.local/state/tarnwick"
                                                          : std::string(".");
  return folder + "/spool-" + file_name_of(station) + ".sqlite";
}

}  // namespace

struct StationLine::Held {
  std::string station;
  std::string shown;
  std::optional<std::string> pool;
  std::uint64_t highest = 0;
  int lease_size = 0;
  int voided_at_start = 0;
  int forwarded_at_start = 0;

  std::mutex database_mutex;  // the line and the spool: one question at a time
  std::unique_ptr<line::Line> line;
  std::unique_ptr<line::Spool> spool;

  std::mutex mutex;  // what follows
  std::condition_variable wake;
  std::deque<std::uint64_t> lease;
  bool away = false;     // the last question found the database away
  bool spooled = false;  // records wait in the spool
  bool used_up = false;  // the pool has no more numbers for this stamp
  std::string away_reason;
  bool closing = false;
  std::function<void(const std::string&, bool)> tell;
  std::jthread helper;  // last: stops first

  // Asks for numbers until the lease is full again. With `database_mutex` held.
  void top_up() {
    if (!pool) return;
    int wanted = 0;
    {
      const std::lock_guard lock(mutex);
      if (used_up) return;
      wanted = lease_size - static_cast<int>(lease.size());
    }
    if (wanted <= 0) return;
    const std::vector<std::uint64_t> got = line->reserve(*pool, station, "", wanted, highest);
    const std::lock_guard lock(mutex);
    lease.insert(lease.end(), got.begin(), got.end());
    if (static_cast<int>(got.size()) < wanted) used_up = true;
  }

  // Notes whether the database answered; a change is news for the
  // terminal and the page.
  void mark(bool is_away, const std::string& reason = "", const std::string& back = "the line's database is back") {
    std::function<void(const std::string&, bool)> told;
    bool changed = false;
    std::size_t held_ahead = 0;
    {
      const std::lock_guard lock(mutex);
      changed = away != is_away;
      away = is_away;
      away_reason = reason;
      told = tell;
      held_ahead = lease.size();
    }
    if (!changed || !told) return;
    if (is_away) {
      told("the line's database is away (" + reason + "); boards go on from the lease (" + std::to_string(held_ahead) +
               " numbers left), their records wait in the spool",
           true);
    } else {
      told(back, false);
    }
  }

  // Behind the boards: sends the spool and fills the lease.
  void help(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    while (!stop.stop_requested() && !closing) {
      wake.wait_for(lock, retry_every);
      if (stop.stop_requested() || closing) break;
      // Topped up in batches, once half is gone: one round trip for many boards.
      const bool short_lease = pool && !used_up && static_cast<int>(lease.size()) * 2 <= lease_size;
      if (!spooled && !short_lease) continue;
      lock.unlock();
      {
        const std::lock_guard database(database_mutex);
        // Cleared first: a record spooled while these are sent sets it again.
        {
          const std::lock_guard state(mutex);
          spooled = false;
        }
        try {
          const int sent = line::forward(*spool, *line);
          if (sent > 0 && pool) {
            // Back after an outage: what the lease held so long goes void,
            // and the lease starts again from the pool's next numbers.
            std::vector<std::uint64_t> held_back;
            {
              const std::lock_guard state(mutex);
              held_back.assign(lease.begin(), lease.end());
              lease.clear();
            }
            if (!held_back.empty()) line->void_reserved(station, *pool, held_back);
          }
          top_up();
          mark(false, "",
               "the line's database is back; sent " + std::to_string(sent) + " record" + (sent == 1 ? "" : "s") +
                   " from the spool");
        } catch (const line::LineError& error) {
          // Away, or refusing: either way the records wait and are sent again.
          {
            const std::lock_guard state(mutex);
            spooled = true;
          }
          mark(true, error.what());
        }
      }
      lock.lock();
    }
  }
};

StationLine::StationLine(const StationOptions& options, const std::string& host) : held_(std::make_unique<Held>()) {
  Held& held = *held_;
  held.station = options.station_name.empty() ? host : host + '/' + options.station_name;
  if (held.station.empty()) held.station = "station";
  held.lease_size = options.lease;
  if (options.stamp && options.stamp->source == StampPlan::Source::line) {
    held.pool = options.stamp->pool;
    held.highest = options.stamp->length >= 8 ? std::numeric_limits<std::uint64_t>::max()
                                              : (std::uint64_t{1} << (8 * options.stamp->length)) - 1;
  }
  try {
    const line::LineUrl url = line::parse_line_url(options.line_url);
    held.shown = url.shown;
    held.line = line::open_line(url);
    held.line->check_schema();
    held.line->claim_station(held.station);
    held.spool = std::make_unique<line::Spool>(options.spool.empty() ? default_spool(held.station) : options.spool);
    // Records first: a board flashed before a crash keeps its number as used.
    held.forwarded_at_start = line::forward(*held.spool, *held.line);
    held.voided_at_start = held.line->void_reserved(held.station, "", {});
    if (held.pool) {
      if (!held.line->pool(*held.pool)) {
        throw line::LineError("the line " + held.shown + " has no pool '" + *held.pool +
                              "'; make it with 'tarnwick-cli line pool' or 'tarnwick-cli line import-serials'");
      }
      held.top_up();
      if (held.lease.empty()) {
        throw line::LineError("the pool '" + *held.pool + "' of " + held.shown + " is used up" +
                              " (or its next number does not fit the stamp's " + std::to_string(options.stamp->length) +
                              " bytes)");
      }
    }
  } catch (const line::LineError& error) {
    throw StampError(error.what());
  }
  held.helper = std::jthread([&held](const std::stop_token& stop) { held.help(stop); });
}

StationLine::~StationLine() {
  if (!held_) return;
  {
    const std::lock_guard lock(held_->mutex);
    held_->closing = true;
  }
  held_->wake.notify_all();
}

std::string StationLine::description() const { return held_->shown + " as " + held_->station; }
const std::string& StationLine::station() const { return held_->station; }
int StationLine::voided_at_start() const { return held_->voided_at_start; }
int StationLine::forwarded_at_start() const { return held_->forwarded_at_start; }
int StationLine::lease_held() const {
  const std::lock_guard lock(held_->mutex);
  return static_cast<int>(held_->lease.size());
}

LineNumber StationLine::take(const std::string&) {
  Held& held = *held_;
  {
    const std::lock_guard lock(held.mutex);
    if (!held.lease.empty()) {
      const std::uint64_t value = held.lease.front();
      held.lease.pop_front();
      held.wake.notify_all();
      return {value, "", false};
    }
    if (held.used_up) {
      return {std::nullopt, "the pool '" + *held.pool + "' of " + held.shown + " is used up", true};
    }
  }
  // The lease is gone: this board waits for the database itself.
  const std::lock_guard database(held.database_mutex);
  try {
    held.top_up();
    held.mark(false);
  } catch (const line::LineUnreachable& error) {
    held.mark(true, error.what());
    return {std::nullopt,
            "no serial number: the line's database is away and the lease of " + std::to_string(held.lease_size) +
                " numbers is used up (" + error.what() + ")",
            false};
  } catch (const line::LineError& error) {
    return {std::nullopt, error.what(), true};
  }
  const std::lock_guard lock(held.mutex);
  if (held.lease.empty()) return {std::nullopt, "the pool '" + *held.pool + "' of " + held.shown + " is used up", true};
  const std::uint64_t value = held.lease.front();
  held.lease.pop_front();
  return {value, "", false};
}

std::string StationLine::finish(const LineBoard& board) {
  Held& held = *held_;
  line::BoardRecord record;
  record.record_id = board.record_id;
  record.station = held.station;
  record.slot = board.slot;
  if (board.serial_number && held.pool) {
    record.pool = held.pool;
    record.serial_number = board.serial_number;
  }
  record.result = board.result;
  record.error_kind = board.error_kind;
  record.seconds = board.seconds;
  record.started_at = utc_timestamp(board.started);
  record.finished_at = utc_timestamp(board.finished);
  record.json = board.json;
  bool straight = false;
  {
    const std::lock_guard lock(held.mutex);
    // Behind records that wait, so that none overtakes another.
    straight = !held.away && !held.spooled;
  }
  // While the database is away the record goes to the spool at once, not
  // after the helper's next attempt to reach it.
  std::unique_lock database(held.database_mutex, std::defer_lock);
  if (straight) {
    database.lock();
    try {
      const auto finished = held.line->finish(record);
      if (finished == line::Line::Finished::number_not_reserved) {
        return "the line had the serial number " + std::to_string(*record.serial_number) + " no longer reserved for " +
               held.station + "; the board's record is kept, the number's state is not";
      }
      return "";
    } catch (const line::LineUnreachable& error) {
      held.mark(true, error.what());
    } catch (const line::LineError& error) {
      held.mark(true, error.what());
    }
  }
  try {
    held.spool->add(record);
  } catch (const line::LineError& error) {
    return std::string("the board's record reached neither the line nor the spool: ") + error.what();
  }
  {
    const std::lock_guard lock(held.mutex);
    held.spooled = true;
  }
  held.wake.notify_all();
  const std::lock_guard lock(held.mutex);
  return "the line's database is away (" + held.away_reason + "); the record waits in " + held.spool->path();
}

std::string StationLine::close() {
  Held& held = *held_;
  {
    const std::lock_guard lock(held.mutex);
    held.closing = true;
  }
  held.wake.notify_all();
  if (held.helper.joinable()) held.helper.join();
  const std::lock_guard database(held.database_mutex);
  std::string said;
  bool sent_all = false;
  try {
    line::forward(*held.spool, *held.line);
    sent_all = true;
  } catch (const line::LineError& error) {
    said =
        std::string("records wait in ") + held.spool->path() + " until the station starts again (" + error.what() + ")";
  }
  std::vector<std::uint64_t> left;
  {
    const std::lock_guard lock(held.mutex);
    left.assign(held.lease.begin(), held.lease.end());
    held.lease.clear();
  }
  // With every record in, any number still reserved for this station is
  // unused: the lease, and numbers a reservation took whose answer was lost
  // on the way. Otherwise only the lease is surely unused.
  if (sent_all || (!left.empty() && held.pool)) {
    try {
      if (sent_all) {
        held.line->void_reserved(held.station, "", {});
      } else {
        held.line->void_reserved(held.station, *held.pool, left);
      }
    } catch (const line::LineError& error) {
      if (!said.empty()) said += "; ";
      said += std::to_string(left.size()) + " numbers of the lease stay reserved until the station starts again (" +
              error.what() + ")";
    }
  }
  return said;
}

void StationLine::on_news(std::function<void(const std::string&, bool)> tell) {
  const std::lock_guard lock(held_->mutex);
  held_->tell = std::move(tell);
}

std::string StationLine::new_record_id() {
  static std::mutex mutex;
  static std::mt19937_64 bits{std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32)};
  const std::lock_guard lock(mutex);
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(bits()),
                static_cast<unsigned long long>(bits()));
  return text;
}

}  // namespace tarnwick::cli
