// The station's log on POSIX: O_APPEND, so that two stations sharing one log
// never write over each other's lines, and fsync before a board counts as logged.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "app/cli/station/station_log.h"
#include "common/unique_fd.h"

namespace tarnwick::cli {
namespace {

Failure<std::string> failure(const std::string& what, const std::string& path, int error) {
  return Failure{what + " the station log " + path + ": " + std::strerror(error)};
}

UniqueFd open_for_append(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
}

}  // namespace

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

Result<void, std::string> try_log_file(const std::string& path) {
  UniqueFd file = open_for_append(path);
  if (!file) return failure("cannot open", path, errno);
  if (!file.close()) return failure("cannot close", path, errno);
  return {};
}

Result<void, std::string> append_to_log(const std::string& path, const std::string& line) {
  UniqueFd file = open_for_append(path);
  if (!file) return failure("cannot open", path, errno);
  // One write, so that the line goes in whole beside another station's.
  const ssize_t written = ::write(file.get(), line.data(), line.size());
  if (written < 0) return failure("cannot write", path, errno);
  if (static_cast<std::size_t>(written) != line.size()) {
    return Failure{"cannot write the station log " + path + ": the disk took only part of a line"};
  }
  // EINVAL: a pipe or a terminal, where the line is already out of our hands.
  if (::fsync(file.get()) != 0 && errno != EINVAL) return failure("cannot flush", path, errno);
  if (!file.close()) return failure("cannot close", path, errno);
  return {};
}

}  // namespace tarnwick::cli
