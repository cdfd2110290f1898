/*
 * Turns the text of a line's URL into a LineUrl and opens the engine it names. The scheme decides
 * in parse_line_url, and the engine stored there decides again in open_line, so the text is parsed
 * once.
 */
#include <memory>

#include "line/line.h"
#include "line/line_backends.h"

namespace tarnwick::line {

const char* state_name(NumberState state) {
  switch (state) {
    case NumberState::reserved: return "reserved";
    case NumberState::used: return "used";
    case NumberState::void_: return "void";
  }
  return "reserved";
}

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
  if (text.starts_with("postgresql://") || text.starts_with("postgres://")) return parse_postgresql_url(text);
  // Only the scheme is repeated: the rest may hold a password.
  const std::size_t colon = text.find(':');
  const std::string scheme = colon == std::string_view::npos ? "" : std::string(text.substr(0, colon + 1));
  throw LineError("the line's URL is sqlite:PATH or postgresql://[USER@]HOST[:PORT]/DATABASE" +
                  (scheme.empty() ? std::string(", and this one has no scheme") : ", not " + scheme));
}

std::unique_ptr<Line> open_line(const LineUrl& url, Opening opening) {
  // Opening has no part in this branch; it matters for SQLite, where a file may be created.
  if (url.engine == LineUrl::Engine::postgresql) return open_postgresql_line(url);
  return open_sqlite_line(url, opening);
}

}  // namespace tarnwick::line
