/*
 * Runs the line commands: making the tables, setting up pools of serial numbers, reporting figures
 * and serving a live page. run_line_command answers help and unknown commands itself, then hands
 * the words to run_line, which parses them and carries out one subcommand. Bad arguments are
 * reported as LineUsage and troubles with the line as LineError; both travel up as exceptions and
 * become one message and an exit status at the top. Apart from init, the subcommands check the
 * schema right after opening the line and before using it.
 */
#include "app/cli/line/line_command.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <thread>

#include "app/cli/station/stamp.h"
#include "app/cli/station/station_log.h"
#include "app/cli/station/station_page.h"
#include "common/number_text.h"
#include "line/line.h"
#include "line/report.h"

namespace tarnwick::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr int status_ok = 0;
// Covers bad arguments as well as a failing line; the message, not the status, tells them apart.
constexpr int status_refused = 2;

// A mistake in the command line. run_line_command catches it apart from LineError because it adds
// the pointer to --help to this kind only.
class LineUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fits the parser's message into the middle of an error line: newlines become spaces, and the
// first letter is lowered only when the second is lower case.
std::string one_line_of(const CLI::ParseError& error) {
  std::string text = error.what();
  std::replace(text.begin(), text.end(), '\n', ' ');
  // "URL is required" keeps its capitals; "The following..." loses its one.
  if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::unique_ptr<line::Line> open_checked(const std::string& url_text) {
  const line::LineUrl url = line::parse_line_url(url_text);
  auto opened = line::open_line(url);
  // Runs before the caller gets the line, so no command reads or writes tables whose version has
  // not been checked.
  opened->check_schema();
  return opened;
}

// "2024-06-11", "2024-06-11T09:00", "2024-06-11T09:00:00Z"...: the records'
// own form or a start of it, which compares as text.
std::string since_text(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}(T\d{2}(:\d{2}(:\d{2}(\.\d{1,3})?)?)?)?Z?)");
  if (!std::regex_match(text, form)) {
    throw LineUsage("--since wants a UTC time such as 2024-06-11 or 2024-06-11T09:00, not '" + text + "'");
  }
  std::string since = text;
  // Records are compared as text, and 'Z' sorts after ':' and 'T'. With the Z kept,
  // "2024-06-11T09:00Z" would sort after "2024-06-11T09:00:30" and drop that whole minute.
  if (!since.empty() && since.back() == 'Z') since.pop_back();
  return since;
}

// Writes one JSON object per row and line, or a table. A figure without a basis is null in JSON
// and "-" in the table: yield needs a board, the mean needs a good board, and the hourly rate
// needs two boards.
void print_report(const std::vector<line::SlotFigures>& rows, bool json, std::ostream& out) {
  if (json) {
    for (const auto& row : rows) {
      Json line;
      line["station"] = row.station;
      // Rows without a slot exist; they show as null here and as "(ahead)" in the table.
      line["slot"] = row.slot.empty() ? Json() : Json(row.slot);
      line["boards"] = row.boards;
      line["ok"] = row.ok;
      line["failed"] = row.failed;
      line["failed_by_kind"] = row.failed_by_kind;
      // Yield is a fraction here, kept to four places, so 0.98765 becomes 0.9877; the table prints
      // the same value as 98.8%.
      line["yield"] = row.boards > 0 ? Json(std::round(row.yield * 10000) / 10000) : Json();
      line["boards_per_hour"] = row.boards >= 2 ? Json(std::round(row.boards_per_hour * 10) / 10) : Json();
      line["mean_seconds"] = row.ok > 0 ? Json(std::round(row.mean_seconds * 1000) / 1000) : Json();
      line["reserved"] = row.reserved;
      line["used"] = row.used;
      line["voids"] = row.voids;
      out << line.dump() << '\n';
    }
    return;
  }
  char text[512];
  std::snprintf(text, sizeof text, "%-24s %-14s %6s %6s %6s %6s %8s %7s %8s %5s  %s\n", "station", "slot", "boards",
                "ok", "failed", "yield", "boards/h", "mean s", "reserved", "voids", "failed by kind");
  out << text;
  for (const auto& row : rows) {
    std::string kinds;
    for (const auto& [kind, count] : row.failed_by_kind) {
      if (!kinds.empty()) kinds += ", ";
      kinds += kind + ' ' + std::to_string(count);
    }
    // The dash stays in place when the condition after it does not hold; the same goes for the two
    // buffers below.
    char yield[16] = "-";
    if (row.boards > 0) std::snprintf(yield, sizeof yield, "%.1f%%", row.yield * 100);
    char rate[16] = "-";
    if (row.boards >= 2) std::snprintf(rate, sizeof rate, "%.1f", row.boards_per_hour);
    char mean[16] = "-";
    if (row.ok > 0) std::snprintf(mean, sizeof mean, "%.2f", row.mean_seconds);
    std::snprintf(text, sizeof text, "%-24s %-14s %6d %6d %6d %6s %8s %7s %8d %5d  %s\n", row.station.c_str(),
                  row.slot.empty() ? "(ahead)" : row.slot.c_str(), row.boards, row.ok, row.failed, yield, rate, mean,
                  row.reserved, row.voids, kinds.c_str());
    out << text;
  }
  if (rows.empty()) out << "no boards and no numbers on this line yet\n";
}

// The line's page: every station's slots with their last board, and each
// station's counters and hour, from the records of the last day.
nlohmann::json line_view(line::Line& opened, const std::string& title) {
  // One reading of the clock serves the day's limit, the hour's limit and the ages, so they agree
  // with each other.
  const auto now = std::chrono::system_clock::now();
  const auto records = opened.records(utc_timestamp(now - std::chrono::hours(24)));
  struct Station {
    std::map<std::string, nlohmann::json> tiles;
    int boards = 0;
    int ok = 0;
    std::vector<std::pair<int, bool>> hour;  // minutes ago, ok
  };
  // Ordered maps for stations and for slots keep the page in the same order from one refresh to
  // the next.
  std::map<std::string, Station> stations;
  const std::string hour_ago = utc_timestamp(now - std::chrono::hours(1));
  for (const auto& record : records) {
    Station& station = stations[record.station];
    ++station.boards;
    const bool ok = record.result == "ok";
    if (ok) ++station.ok;
    nlohmann::json tile;
    tile["slot"] = record.slot;
    tile["state"] = ok ? "ok" : "failed";
    tile["seconds"] = record.seconds;
    if (record.serial_number) tile["serial_number"] = *record.serial_number;
    if (!ok) {
      // Parsing without exceptions gives a discarded value for broken JSON. That is not an object,
      // so the reason falls back to the kind of error instead of ending the whole view.
      const auto full = nlohmann::json::parse(record.json, nullptr, false);
      tile["reason"] = full.is_object() && full.value("error", nlohmann::json()).is_string()
                           ? full["error"].get<std::string>()
                           : record.error_kind;
      tile["advice"] = advice_for(record.error_kind);
    }
    // A later record of the same slot replaces the earlier tile, so the tile shown is the last one
    // in the order that records() returns.
    station.tiles[record.slot] = tile;
    // Timestamps compare as text because both sides are in the same year-first form.
    if (record.finished_at >= hour_ago) {
      // Age in seconds: the record's UTC time is taken apart and turned into epoch seconds. tm
      // counts years from 1900 and months from 0, and timegm reads the parts as UTC where mktime
      // would apply the local zone. The fraction of a second is added afterwards, since tm has no
      // place for it.
      const double age = std::chrono::duration<double>(now.time_since_epoch()).count() - [&] {
        std::tm parts{};
        int year = 0, month = 0, day = 0, hour = 0, minute = 0;
        double second = 0;
        std::sscanf(record.finished_at.c_str(), "%d-%d-%dT%d:%d:%lf", &year, &month, &day, &hour, &minute, &second);
        parts.tm_year = year - 1900;
        parts.tm_mon = month - 1;
        parts.tm_mday = day;
        parts.tm_hour = hour;
        parts.tm_min = minute;
        return static_cast<double>(timegm(&parts)) + second;
      }();
      station.hour.emplace_back(static_cast<int>(age / 60), ok);
    }
  }
  nlohmann::json view;
  view["title"] = title;
  view["stations"] = nlohmann::json::array();
  for (const auto& [name, station] : stations) {
    nlohmann::json shown;
    shown["name"] = name;
    shown["tiles"] = nlohmann::json::array();
    for (const auto& [slot, tile] : station.tiles) shown["tiles"].push_back(tile);
    // A station enters the map only along with a record that counts as a board, so the division
    // for the yield never meets zero.
    shown["counters"] = {{"boards", station.boards},
                         {"ok", station.ok},
                         {"failed", station.boards - station.ok},
                         {"yield", static_cast<double>(station.ok) / station.boards}};
    // Twelve bars of five minutes, oldest first.
    std::vector<int> all(12), good(12);
    for (const auto& [minutes, ok] : station.hour) {
      // A board 7 minutes old gives 7 / 5 = 1 and lands in bar 10. The clamp keeps one exactly 60
      // minutes old in bar 0, and one stamped slightly in the future in bar 11.
      const int bar = 11 - std::clamp(minutes / 5, 0, 11);
      ++all[static_cast<std::size_t>(bar)];
      if (ok) ++good[static_cast<std::size_t>(bar)];
    }
    shown["hour"] = nlohmann::json::array();
    for (std::size_t i = 0; i < all.size(); ++i) shown["hour"].push_back({{"boards", all[i]}, {"ok", good[i]}});
    view["stations"].push_back(shown);
  }
  return view;
}

// Serves the page until interrupted. Trouble with the address, the URL, the schema or the first
// opening ends the command; once the loop runs, a LineError only leaves the page as it was, and
// the next round tries again.
int serve_line(const std::string& url_text, const std::string& serve, std::ostream& out,
               const std::function<bool()>& interrupted) {
  std::string problem;
  const auto address = parse_page_address(serve, problem);
  if (!address) throw LineUsage(problem);
  const line::LineUrl url = line::parse_line_url(url_text);
  auto opened = line::open_line(url);
  opened->check_schema();
  StationPage page(*address, "line " + url.shown);
  out << "line: the page of " << url.shown << " is at " << page.url() << "; Ctrl-C ends\n" << std::flush;
  std::string said;
  while (!interrupted()) {
    try {
      page.show(line_view(*opened, "line " + url.shown));
      // Forgets the last error after a good round, so the same trouble is announced again if it
      // returns.
      said.clear();
    } catch (const line::LineError& error) {
      // The page keeps the last view; the terminal says why it is old, once.
      if (said != error.what()) out << "line: " << error.what() << "; the page shows the last view\n" << std::flush;
      said = error.what();
    }
    // Waits about two seconds between views in steps of 100 ms, so that Ctrl-C takes effect
    // quickly.
    for (int tick = 0; tick < 20 && !interrupted(); ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return status_ok;
}

// Parses the words after "line" and runs the one subcommand among them. Failures leave as
// exceptions; a return means success.
int run_line(const std::vector<std::string>& arguments, std::ostream& out, const std::function<bool()>& interrupted) {
  CLI::App parser("line");
  // Removes the parser's own help option, since run_line_command has answered --help before this
  // is reached.
  parser.set_help_flag();
  parser.require_subcommand(1);
  // The subcommands share these variables. That works because exactly one subcommand is required,
  // so only its options are filled in.
  std::string url, pool_name, csv, counter, since;
  bool json = false;
  CLI::App* init = parser.add_subcommand("init");
  init->add_option("URL", url)->required();
  CLI::App* pool = parser.add_subcommand("pool");
  pool->add_option("URL", url)->required();
  pool->add_option("POOL", pool_name)->required();
  pool->add_option("--counter", counter)->required();
  CLI::App* import = parser.add_subcommand("import-serials");
  import->add_option("URL", url)->required();
  import->add_option("POOL", pool_name)->required();
  import->add_option("CSV", csv)->required();
  CLI::App* report = parser.add_subcommand("report");
  report->add_option("URL", url)->required();
  report->add_option("--since", since);
  report->add_flag("--json", json);
  std::string serve = "127.0.0.1:8330";
  CLI::App* served = parser.add_subcommand("serve");
  served->add_option("URL", url)->required();
  served->add_option("--serve", serve);
  // CLI11 takes a vector of arguments from the back, so the words go in reversed.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    parser.parse(reversed);
  } catch (const CLI::ParseError& error) {
    throw LineUsage(one_line_of(error));
  }

  if (init->parsed()) {
    const line::LineUrl parsed = line::parse_line_url(url);
    // Opens with Opening::make and without open_checked, because the tables may not exist or may
    // be at an older version. init returns the version it found, and 0 means there were no tables.
    const int found = line::open_line(parsed, line::Opening::make)->init();
    if (found == line::schema_version) {
      out << "line: " << parsed.shown << " is at schema version " << found << " already\n";
    } else if (found == 0) {
      out << "line: made the line's tables in " << parsed.shown << " (schema version " << line::schema_version << ")\n";
    } else {
      out << "line: brought " << parsed.shown << " from schema version " << found << " to " << line::schema_version
          << '\n';
    }
    return status_ok;
  }
  if (served->parsed()) return serve_line(url, serve, out, interrupted);
  // required() is satisfied by an empty argument such as '', so the name itself is tested here.
  if ((pool->parsed() || import->parsed()) && pool_name.empty()) throw LineUsage("a pool wants a name");
  if (pool->parsed()) {
    // "1000:5" splits at index 4 into start 1000 and step 5. Without a colon substr takes the
    // whole text as the start, and the step stays 1.
    const auto colon = counter.find(':');
    const auto start = number_from_text(std::string_view(counter).substr(0, colon));
    std::optional<std::uint64_t> step = std::uint64_t{1};
    if (colon != std::string::npos) step = number_from_text(std::string_view(counter).substr(colon + 1));
    // The line keeps numbers as signed 64-bit values, so anything above 2^63 - 1 is refused before
    // the line is opened. A step of 0 is refused too, as it would hand out the same number again
    // and again.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!start || !step || *step == 0 || *start > largest || *step > largest) {
      throw LineUsage(
          "--counter wants START[:STEP], whole numbers (decimal or 0x hex) with a STEP of at least 1, not '" + counter +
          "'");
    }
    auto opened = open_checked(url);
    opened->make_counter_pool(pool_name, *start, *step);
    out << "line: pool '" << pool_name << "' counts from " << *start << " by " << *step << '\n';
    return status_ok;
  }
  if (import->parsed()) {
    std::vector<std::uint64_t> values;
    try {
      // Eight bytes: the stamp's length is the station's to check.
      values = read_stamp_list(csv, 8);
    } catch (const StampError& error) {
      // Rethrown as a LineError, which run_line_command catches and reports without the hint about
      // --help: the fault is in the file, not in the arguments.
      throw line::LineError(error.what());
    }
    // All values are checked before the line is opened, so one that is too large stops the import
    // before any number is stored.
    for (const std::uint64_t value : values) {
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw line::LineError(csv + ": " + std::to_string(value) + " is larger than the line keeps (2^63 - 1)");
      }
    }
    if (values.empty()) throw line::LineError(csv + " holds no serial numbers");
    auto opened = open_checked(url);
    opened->import_serials(pool_name, values);
    // Read back after the import because the pool may have held numbers before; its size can then
    // be larger than the count just taken. If the pool reports no size, the count from the file is
    // shown.
    const auto now = opened->pool(pool_name);
    out << "line: pool '" << pool_name << "' took " << values.size() << " numbers from " << csv << "; it holds "
        << (now && now->size ? *now->size : values.size()) << ", " << (now ? now->handed_out : 0)
        << " of them handed out\n";
    return status_ok;
  }
  // report
  const std::string from = since.empty() ? "" : since_text(since);
  auto opened = open_checked(url);
  print_report(line::line_figures(opened->records(from), opened->numbers(from)), json, out);
  return status_ok;
}

}  // namespace

// The entry point: settles help and the command's name, then turns the exceptions of run_line into
// a message on `err` and a status.
int run_line_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                     const std::function<bool()>& interrupted) {
  // Help is looked for among all words before any parsing, so it works even when the rest is
  // incomplete. A "--" ends the search, because what follows it is plain arguments.
  for (const std::string& word : arguments) {
    if (word == "--") break;
    if (word == "--help" || word == "-h") {
      out << line_help_text();
      return status_ok;
    }
  }
  if (arguments.empty()) {
    err << "tarnwick-cli: line: no command given (see 'tarnwick-cli line --help')\n";
    return status_refused;
  }
  static const std::vector<std::string> commands = {"init", "pool", "import-serials", "report", "serve"};
  // Checked ahead of the parser so that an unknown first word gets a message listing the commands.
  if (std::find(commands.begin(), commands.end(), arguments[0]) == commands.end()) {
    err << "tarnwick-cli: line: unknown command '" << arguments[0]
        << "'; it is init, pool, import-serials, report or serve (see 'tarnwick-cli line --help')\n";
    return status_refused;
  }
  try {
    return run_line(arguments, out, interrupted);
  } catch (const LineUsage& error) {
    err << "tarnwick-cli: line: " << error.what() << " (see 'tarnwick-cli line --help')\n";
  } catch (const line::LineError& error) {
    err << "tarnwick-cli: line: " << error.what() << '\n';
  } catch (const PageError& error) {
    err << "tarnwick-cli: line: " << error.what() << '\n';
  }
  // Reached only after one of the handlers above has written its message; a good run has returned
  // from inside the try.
  return status_refused;
}

}  // namespace tarnwick::cli
