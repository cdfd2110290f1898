#include <libpq-fe.h>

#include <memory>

#include "line/line.h"

namespace tarnwick::line {

const char* state_name(NumberState state) {
  switch (state) {
    case NumberState::reserved: return "reserved";
    case NumberState::used: return "used";
    case NumberState::void_: return "void";
  }
  return "reserved";
}

namespace {

struct ConninfoFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
struct TextFree {
  void operator()(char* text) const { PQfreemem(text); }
};

// Settings that keep a cut-off database from holding a board for minutes:
// a connection attempt, and a sent query that is never acknowledged, give
// up within seconds. The user's own values win.
// The server is asked the same of its end (`options`), so that a station
// cut off is let go of within seconds too: its session holds the station's
// claim on its name, which the station takes again once it is back.
constexpr const char* patience[][2] = {
    {"connect_timeout", "5"},
    {"tcp_user_timeout", "5000"},
    {"keepalives_idle", "5"},
    {"keepalives_interval", "2"},
    {"keepalives_count", "2"},
    {"application_name", "tarnwick-cli"},
    {"options",
     "-c%20tcp_keepalives_idle%3D5%20-c%20tcp_keepalives_interval%3D2%20-c%20tcp_keepalives_count%3D2%20-c%20tcp_"
     "user_timeout%3D5000"}};

LineUrl postgresql_url(std::string_view text) {
  char* problem = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfoParse(std::string(text).c_str(), &problem));
  std::unique_ptr<char, TextFree> owned_problem(problem);
  if (!options) {
    std::string why = problem != nullptr ? problem : "libpq cannot read it";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    // libpq quotes the URI, which may hold a password.
    const std::string whole(text);
    for (std::size_t at = why.find(whole); at != std::string::npos; at = why.find(whole))
      why.replace(at, whole.size(), "...");
    if (const auto at = why.find(" in URI: \""); at != std::string::npos) why.erase(at);
    throw LineError("the line's URL does not parse: " + why);
  }
  LineUrl url;
  url.engine = LineUrl::Engine::postgresql;
  std::string user, host, port, dbname;
  std::string query;
  bool has[std::size(patience)] = {};
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "password" && *option->val != '\0') {
      throw LineError(
          "the line's URL holds a password, which the process list and the logs would show; give it in "
          "~/.pgpass, PGPASSFILE or PGPASSWORD instead");
    }
    if (keyword == "user") user = option->val;
    if (keyword == "host" || keyword == "hostaddr") host = host.empty() ? option->val : host;
    if (keyword == "port") port = option->val;
    if (keyword == "dbname") dbname = option->val;
    for (std::size_t i = 0; i < std::size(patience); ++i) has[i] = has[i] || keyword == patience[i][0];
  }
  url.connect = std::string(text);
  bool first = url.connect.find('?') == std::string::npos;
  for (std::size_t i = 0; i < std::size(patience); ++i) {
    if (has[i]) continue;
    url.connect += first ? '?' : '&';
    first = false;
    url.connect += std::string(patience[i][0]) + '=' + patience[i][1];
  }
  url.shown =
      "postgresql://" + (user.empty() ? "" : user + '@') + host + (port.empty() ? "" : ':' + port) + '/' + dbname;
  return url;
}

}  // namespace

LineUrl parse_line_url(std::string_view text) {
  if (text.starts_with("sqlite:")) {
    std::string_view path = text.substr(7);
    if (path.starts_with("//")) path.remove_prefix(2);
    if (path.empty()) throw LineError("the line's URL names no file: sqlite:PATH");
    LineUrl url;
    url.engine = LineUrl::Engine::sqlite;
    url.connect = std::string(path);
    url.shown = "sqlite:" + url.connect;
    return url;
  }
  if (text.starts_with("postgresql://") || text.starts_with("postgres://")) return postgresql_url(text);
  // Only the scheme is repeated: the rest may hold a password.
  const std::size_t colon = text.find(':');
  const std::string scheme = colon == std::string_view::npos ? "" : std::string(text.substr(0, colon + 1));
  throw LineError("the line's URL is sqlite:PATH or postgresql://[USER@]HOST[:PORT]/DATABASE" +
                  (scheme.empty() ? std::string(", and this one has no scheme") : ", not " + scheme));
}

}  // namespace tarnwick::line
