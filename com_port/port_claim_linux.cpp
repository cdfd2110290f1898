/*
 * Finds the processes that hold a terminal device and manages lock files that name their owner's
 * PID. The search walks the numeric entries of /proc and compares the device number behind each
 * open descriptor with the wanted one. Lock files go by a name derived from the device path, in
 * the first folder that exists, so taking and checking a lock agree on the place. Processes this
 * user may not look into are skipped, so an empty answer means that no holder was seen, not that
 * there is none.
 */
#include "com_port/port_claim_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/unique_fd.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr unsigned tty_major = 4;          // virtual consoles below minor 64, serial ports above
constexpr unsigned tty_aux_major = 5;      // /dev/tty, /dev/console, /dev/ptmx
constexpr unsigned first_pts_major = 136;  // pseudo-terminal slaves, 256 to a major
constexpr unsigned last_pts_major = 143;
constexpr unsigned virtual_console_minors = 64;

std::optional<pid_t> pid_of(const std::string& name) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be a number: "self" and "12a" are refused, and so are zero and negatives,
  // which from_chars would accept.
  if (error != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string program_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "unknown program" : name;
}

std::optional<unsigned> pseudo_terminal_index(dev_t device) {
  const unsigned device_major = major(device);
  if (device_major < first_pts_major || device_major > last_pts_major) return std::nullopt;
  // Each major covers 256 terminals: major 137, minor 5 gives (137 - 136) * 256 + 5 = 261.
  return (device_major - first_pts_major) * 256 + minor(device);
}

// Calls `visit` with each open descriptor's /proc entry and link target;
// stops when it returns true. Processes this user may not look into are skipped.
template <typename Visit>
bool any_descriptor(const fs::path& process, Visit visit) {
  std::error_code error;
  // A folder that cannot be opened sets `error`, so the loop never starts and the process counts
  // as holding nothing.
  fs::directory_iterator entries(process / "fd", error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path target = fs::read_symlink(entries->path(), error);
    if (error) {
      // The loop condition tests `error` too; left set, one descriptor closed in the meantime
      // would end the whole scan.
      error.clear();
      continue;
    }
    if (visit(entries->path(), target.native())) return true;
  }
  return false;
}

bool holds_device(const fs::path& process, dev_t device) {
  return any_descriptor(process, [device](const fs::path& entry, const std::string& target) {
    // Sockets, pipes and anonymous files are named "socket:[...]" and so on;
    // only what has a path can be the device, and only that is worth a stat.
    struct stat status {};
    // The stat goes through the /proc entry rather than the target's text, so it reaches the open
    // file itself even if its path has since been removed. st_rdev means something only for device
    // files, hence the S_ISCHR test before it.
    return target.starts_with('/') && ::stat(entry.c_str(), &status) == 0 && S_ISCHR(status.st_mode) &&
           status.st_rdev == device;
  });
}

bool holds_master_of(const fs::path& process, unsigned index) {
  // The kernel reports a master's slave number in fdinfo. The closing newline keeps index 1 from
  // matching 12.
  const std::string wanted = "tty-index:\t" + std::to_string(index) + "\n";
  return any_descriptor(process, [&](const fs::path& entry, const std::string& target) {
    if (!target.ends_with("/ptmx")) return false;
    std::ifstream info(process / "fdinfo" / entry.filename());
    std::stringstream text;
    text << info.rdbuf();
    return text.str().find(wanted) != std::string::npos;
  });
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM means it does, but
// belongs to another user.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Extraction with >> skips the blanks that pad the PID, which pid_of would refuse. A missing or
// empty file gives empty text and so no owner.
std::optional<pid_t> read_lock_owner(const fs::path& path) {
  std::ifstream lock(path);
  std::string text;
  lock >> text;
  return pid_of(text);
}

}  // namespace

std::string describe(const PortHolder& holder) {
  return "PID " + std::to_string(holder.pid) + " (" + holder.name + ")";
}

bool is_pseudo_terminal(dev_t device) { return pseudo_terminal_index(device).has_value(); }

bool is_terminal_device(dev_t device) {
  if (is_pseudo_terminal(device) || major(device) == tty_major || major(device) == tty_aux_major) return true;
  // Every other terminal driver registers its devices in the tty class.
  std::error_code error;
  // The subsystem link's last component is the class name, so a device without such a link is not
  // a terminal.
  const fs::path subsystem = fs::read_symlink(
      "/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/subsystem", error);
  return !error && subsystem.filename() == "tty";
}

bool is_console_alias(dev_t device) {
  const unsigned device_major = major(device);
  const unsigned device_minor = minor(device);
  // Covers 5:0 to 5:2 and 4:0 to 4:63; 4:64 is the first serial port and is not an alias.
  return (device_major == tty_aux_major && device_minor <= 2) ||
         (device_major == tty_major && device_minor < virtual_console_minors);
}

namespace {

// Calls `visit` with each other process that holds `device`; stops when it
// returns true.
template <typename Visit>
void visit_other_holders(dev_t device, Visit visit) {
  const pid_t self = ::getpid();
  const std::optional<unsigned> pty_index = pseudo_terminal_index(device);
  std::error_code error;
  fs::directory_iterator processes("/proc", error);
  for (; !error && processes != fs::directory_iterator(); processes.increment(error)) {
    const std::optional<pid_t> pid = pid_of(processes->path().filename().string());
    if (!pid || *pid == self) continue;
    if (!holds_device(processes->path(), device)) continue;
    // Checked only for processes already known to hold the slave, since it reads a file for each
    // ptmx descriptor.
    if (pty_index && holds_master_of(processes->path(), *pty_index)) continue;
    if (visit(PortHolder{*pid, program_name(*pid)})) return;
  }
}

// The first of `folders` that exists, or an empty path.
fs::path lock_folder(const std::vector<fs::path>& folders) {
  for (const fs::path& candidate : folders) {
    std::error_code error;
    if (fs::is_directory(candidate, error)) return candidate;
  }
  return {};
}

}  // namespace

std::optional<PortHolder> find_other_holder(dev_t device) {
  std::optional<PortHolder> found;
  visit_other_holders(device, [&found](PortHolder holder) {
    found = std::move(holder);
    return true;
  });
  return found;
}

std::vector<PortHolder> find_other_holders(dev_t device) {
  std::vector<PortHolder> found;
  visit_other_holders(device, [&found](PortHolder holder) {
    found.push_back(std::move(holder));
    return false;
  });
  return found;
}

// Only looks and changes nothing: a stale lock file stays where it is. This process is not
// excluded, so its own lock is reported as well.
std::optional<PortHolder> lock_file_holder(const std::string& device_path, const std::vector<fs::path>& folders) {
  const fs::path folder = lock_folder(folders);
  if (folder.empty()) return std::nullopt;
  const std::optional<pid_t> owner = read_lock_owner(folder / lock_file_name(device_path));
  if (!owner || !process_alive(*owner)) return std::nullopt;
  return PortHolder{*owner, program_name(*owner)};
}

std::string lock_file_name(const std::string& device_path) {
  std::error_code error;
  // Resolving symbolic links gives every alias of a port the same lock name. For example,
  // /dev/pts/7 loses "/dev/" and its slash, and ends as LCK..pts_7.
  std::string name = fs::weakly_canonical(device_path, error).string();
  if (error || name.empty()) name = device_path;
  if (name.starts_with("/dev/")) name.erase(0, 5);
  while (name.starts_with('/')) name.erase(0, 1);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return "LCK.." + name;
}

std::optional<PortHolder> PortLockFile::take(const std::string& device_path, const std::vector<fs::path>& folders) {
  // Drops an earlier lock first; otherwise taking the same device again would find our own live
  // PID and report it as the holder.
  release();
  const fs::path folder = lock_folder(folders);
  if (folder.empty()) return std::nullopt;
  const fs::path path = folder / lock_file_name(device_path);
  // Twice at most: once more after removing a stale lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_EXCL makes checking and creating one step, so two programs cannot both create the file.
    UniqueFd lock(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (lock.valid()) {
      char text[16];
      // Ten characters, a newline and the terminator need 12 bytes, which fit the 16.
      const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
      // A lock without a complete PID would mislead its readers, so it is removed and path_ stays
      // empty.
      if (::write(lock.get(), text, static_cast<std::size_t>(length)) != length) {
        ::unlink(path.c_str());
        return std::nullopt;
      }
      path_ = path;
      return std::nullopt;
    }
    // Any failure other than an existing file, such as a folder we may not write to, means going
    // on without a lock.
    if (errno != EEXIST) return std::nullopt;
    if (const std::optional<pid_t> owner = read_lock_owner(path); owner && process_alive(*owner)) {
      return PortHolder{*owner, program_name(*owner)};
    }
    // Reached when the file names no live process. If it cannot be removed, a second attempt would
    // fail the same way.
    if (::unlink(path.c_str()) != 0) return std::nullopt;
  }
  return std::nullopt;
}

void PortLockFile::release() {
  if (path_.empty()) return;
  // Only while it still names us: someone may have taken a lock they judged stale.
  if (read_lock_owner(path_) == ::getpid()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace tarnwick
