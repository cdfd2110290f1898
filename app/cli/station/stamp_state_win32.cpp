// The stamp's state file on Windows: a lock file held with LockFileEx, and a
// state written beside its place, flushed and moved over it.
#include <windows.h>

#include "app/cli/station/stamp.h"
#include "common/unique_handle.h"
#include "common/win32_text.h"

namespace tarnwick::cli {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  const std::string reason = win32::last_error_message();
  throw StampError(what + " " + path + ": " + reason);
}

}  // namespace

struct StateLock::Held {
  UniqueHandle file;
};

StateLock::StateLock(const std::string& path, std::chrono::milliseconds patience) : held_(std::make_unique<Held>()) {
  held_->file.reset(CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held_->file.valid()) fail("cannot open the stamp lock file", path);
  // Each handle locks on its own, so slots of one station exclude each other
  // as much as two stations do. A holder keeps it for one read and one write;
  // one that keeps it longer has stopped, and must not stop this station too.
  const ULONGLONG give_up = GetTickCount64() + static_cast<ULONGLONG>(patience.count());
  for (;;) {
    OVERLAPPED whole{};
    if (LockFileEx(held_->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole)) {
      return;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) fail("cannot lock", path);
    if (GetTickCount64() >= give_up) {
      throw StampError("another program has held the lock on " + path + " for over " +
                       std::to_string(patience.count()) + " ms; is a station stopped halfway?");
    }
    Sleep(10);
  }
}

StateLock::~StateLock() {
  OVERLAPPED whole{};
  UnlockFileEx(held_->file.get(), 0, MAXDWORD, MAXDWORD, &whole);
}

std::optional<std::string> read_state_file(const std::string& path) {
  const UniqueHandle file(CreateFileW(win32::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Only a file that is not there starts afresh: any other failure must not
  // look like a new counter and hand out numbers again.
  if (!file.valid() && GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (!file.valid()) fail("cannot read the stamp state file", path);
  std::string content;
  char chunk[512];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file.get(), chunk, sizeof chunk, &count, nullptr)) fail("cannot read the stamp state file", path);
    if (count == 0) return content;
    content.append(chunk, count);
  }
}

void replace_state_file(const std::string& path, const std::string& text) {
  const std::string fresh = path + ".new";
  const std::wstring fresh_name = win32::widen(fresh);
  UniqueHandle file(
      CreateFileW(fresh_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail("cannot write the stamp state file", fresh);
  DWORD written = 0;
  if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    fail("cannot write the stamp state file", fresh);
  }
  if (written != text.size())
    throw StampError("cannot write the stamp state file " + fresh + ": the disk took part of it");
  if (!FlushFileBuffers(file.get())) fail("cannot flush the stamp state file", fresh);
  if (!file.close()) fail("cannot close the stamp state file", fresh);
  if (!MoveFileExW(fresh_name.c_str(), win32::widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("cannot replace the stamp state file", path);
  }
}

}  // namespace tarnwick::cli
