// The station's log on Windows: opened for appending only, so that two
// stations sharing one log never write over each other's lines, and flushed
// before a board counts as logged.
#include <windows.h>

#include "app/cli/station/station_log.h"
#include "common/unique_handle.h"
#include "common/win32_text.h"

namespace tarnwick::cli {
namespace {

Failure<std::string> failure(const std::string& what, const std::string& path) {
  const std::string reason = win32::last_error_message();
  return Failure{what + " the station log " + path + ": " + reason};
}

UniqueHandle open_for_append(const std::string& path) {
  return UniqueHandle(CreateFileW(win32::widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return win32::narrow(name);
}

Result<void, std::string> try_log_file(const std::string& path) {
  UniqueHandle file = open_for_append(path);
  if (!file.valid()) return failure("cannot open", path);
  if (!file.close()) return failure("cannot close", path);
  return {};
}

Result<void, std::string> append_to_log(const std::string& path, const std::string& line) {
  UniqueHandle file = open_for_append(path);
  if (!file.valid()) return failure("cannot open", path);
  DWORD written = 0;
  if (!WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    return failure("cannot write", path);
  }
  if (written != line.size())
    return Failure{"cannot write the station log " + path + ": the disk took only part of a line"};
  if (!FlushFileBuffers(file.get())) return failure("cannot flush", path);
  if (!file.close()) return failure("cannot close", path);
  return {};
}

}  // namespace tarnwick::cli
