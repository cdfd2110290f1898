#include "com_port/port_claim_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/unique_fd.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr unsigned tty_major = 4;          // virtual consoles below minor 64, serial ports above
constexpr unsigned tty_aux_major = 5;      // /dev/tty, /dev/console, /dev/ptmx
constexpr unsigned first_pts_major = 136;  // pseudo-terminal slaves, 256 to a major
constexpr unsigned last_pts_major = 143;
constexpr unsigned virtual_console_minors = 64;
// /dev/ptmx, and /dev/pts/ptmx with it: each descriptor open on it is a master.
const dev_t pseudo_terminal_multiplexer = makedev(tty_aux_major, 2);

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

// Every process's descriptors, looked at once for several devices. The kernel
// keeps no list of who has a terminal open that a program may read, so the
// only way to a holder that took no lock is through /proc: one stat per
// descriptor. With a desktop's 15,000 descriptors that is tens of
// milliseconds of system time, so the walk is shared out over threads and
// shared between the ports that are opened while it runs.
struct WantedDevice {
  dev_t device = 0;
  std::optional<unsigned> pty_index;
};

// A folder's entries straight from getdents64 into one buffer: no DIR, whose
// opening costs two fcntl calls a folder, and no string built per entry.
class FolderEntries {
 public:
  // Calls `each` with every name but "." and "..".
  template <typename Each>
  void list(int folder, Each&& each) {
    for (;;) {
      const ssize_t filled = ::getdents64(folder, buffer_.data(), buffer_.size());
      if (filled <= 0) return;
      for (std::size_t at = 0; at < static_cast<std::size_t>(filled);) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + at);
        at += entry->d_reclen;
        if (entry->d_name[0] == '.') continue;
        each(static_cast<const char*>(entry->d_name));
      }
      // /proc fills the buffer until it has listed everything or the next
      // entry does not fit; room for a longer name than a number left over
      // means the list is complete, and saves the call that would read nothing.
      if (buffer_.size() - static_cast<std::size_t>(filled) >= end_margin) return;
    }
  }

 private:
  static constexpr std::size_t end_margin = 512;
  alignas(dirent64) std::array<char, 32 * 1024> buffer_{};
};

std::vector<pid_t> process_ids(FolderEntries& entries) {
  std::vector<pid_t> pids;
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return pids;
  entries.list(proc.get(), [&](const char* name) {
    if (const std::optional<pid_t> pid = pid_of(name)) pids.push_back(*pid);
  });
  return pids;
}

bool holds_master_of(pid_t pid, const std::vector<int>& master_fds, unsigned index) {
  const std::string wanted = "tty-index:\t" + std::to_string(index) + "\n";
  for (const int fd : master_fds) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::stringstream text;
    text << info.rdbuf();
    if (text.str().find(wanted) != std::string::npos) return true;
  }
  return false;
}

// "/proc/PID/fd" without an allocation.
struct FdFolderPath {
  explicit FdFolderPath(pid_t pid) {
    constexpr std::string_view head = "/proc/";
    constexpr std::string_view tail = "/fd";
    char* at = std::copy(head.begin(), head.end(), text.data());
    at = std::to_chars(at, text.data() + text.size() - tail.size() - 1, pid).ptr;
    *std::copy(tail.begin(), tail.end(), at) = '\0';
  }
  std::array<char, 32> text{};
};

// The devices of `wanted` that process `pid` holds, as indices into it; the
// far end of a pseudo-terminal (a holder of its master too) is left out.
// Processes this user may not look into hold nothing that can be seen.
std::vector<std::size_t> held_by(pid_t pid, const std::vector<WantedDevice>& wanted, FolderEntries& entries) {
  std::vector<std::size_t> held;
  const UniqueFd descriptors(::open(FdFolderPath(pid).text.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptors.valid()) return held;
  std::vector<int> master_fds;
  entries.list(descriptors.get(), [&](const char* name) {
    // Through the link to what is open: sockets and pipes are no character
    // devices, and a device node is found wherever it was opened from.
    struct stat status {};
    if (::fstatat(descriptors.get(), name, &status, 0) != 0 || !S_ISCHR(status.st_mode)) return;
    if (status.st_rdev == pseudo_terminal_multiplexer) {
      master_fds.push_back(std::atoi(name));
      return;
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i].device == status.st_rdev && std::find(held.begin(), held.end(), i) == held.end()) held.push_back(i);
    }
  });
  std::erase_if(held, [&](std::size_t i) {
    return wanted[i].pty_index && !master_fds.empty() && holds_master_of(pid, master_fds, *wanted[i].pty_index);
  });
  return held;
}

// Ports asked about while a walk runs join it at once, for the processes it
// has yet to claim; its list of processes was read before they asked, so it
// might miss a holder that came since, and they take part in the next walk
// from its start as well, which passes over the processes already looked into
// for them since they asked. Ports asked about at once so share nearly all of
// one walk, and a walk that begins after a port was asked about has the last
// word on it.
class HolderWalks {
 public:
  std::vector<PortHolder> holders_of(dev_t device) {
    auto request = std::make_shared<Request>();
    request->wanted.device = device;
    request->wanted.pty_index = pseudo_terminal_index(device);
    std::unique_lock lock(mutex_);
    waiting_.push_back(request);
    while (!request->done) {
      if (walk_ != nullptr) {
        walked_.wait(lock);
        continue;
      }
      lead_walk(lock, request);
    }
    std::sort(request->holders.begin(), request->holders.end(),
              [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return std::move(request->holders);
  }

 private:
  struct Request {
    WantedDevice wanted;
    std::vector<PortHolder> holders;
    // Processes looked into for it since it asked, sorted; changed only
    // between walks, so that walkers may read it without the lock.
    std::vector<pid_t> looked_into;
    // Those of the running walk, added under the lock.
    std::vector<pid_t> looked_into_now;
    bool done = false;
  };
  struct Walk {
    std::vector<pid_t> pids;
    std::size_t next = 0;  // the first process no walker has claimed
    // Asked about before the list of processes was read.
    std::vector<std::shared_ptr<Request>> from_start;
    // Asked about while the walk ran.
    std::vector<std::shared_ptr<Request>> joined;
  };

  // A few processes at a time, so that threads that started late still share.
  static constexpr std::size_t step = 8;
  // A thread costs about as much as looking into a few dozen processes.
  static constexpr std::size_t processes_per_thread = 64;
  static constexpr std::size_t most_threads = 8;

  // Called and left with `lock` held.
  void lead_walk(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Request>& own) {
    Walk walk;
    walk.from_start = std::exchange(waiting_, {});
    walk_ = &walk;
    lock.unlock();
    try {
      FolderEntries entries;
      walk.pids = process_ids(entries);
      std::erase(walk.pids, ::getpid());
      const std::size_t threads =
          std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), most_threads), 1,
                                  walk.pids.size() / processes_per_thread + 1);
      std::vector<std::jthread> helpers;
      helpers.reserve(threads);
      try {
        for (std::size_t i = 1; i < threads; ++i) {
          helpers.emplace_back([this, &walk] {
            FolderEntries own_entries;
            walk_part(walk, own_entries);
          });
        }
      } catch (const std::system_error&) {
        // No thread to be had (a process or thread limit): the ones that did
        // start and this one share the walk all the same.
      }
      walk_part(walk, entries);
    } catch (...) {
      // The others ask again in a walk of their own.
      lock.lock();
      end_walk(walk, false);
      std::erase(waiting_, own);
      throw;
    }
    lock.lock();
    end_walk(walk, true);
  }

  // Called with the lock held, once every walker is done.
  void end_walk(Walk& walk, bool complete) {
    for (auto* requests : {&walk.from_start, &walk.joined}) {
      for (const std::shared_ptr<Request>& request : *requests) {
        if (complete && requests == &walk.from_start) {
          request->done = true;
          continue;
        }
        request->looked_into.insert(request->looked_into.end(), request->looked_into_now.begin(),
                                    request->looked_into_now.end());
        request->looked_into_now.clear();
        std::sort(request->looked_into.begin(), request->looked_into.end());
        waiting_.push_back(request);
      }
    }
    walk_ = nullptr;
    walked_.notify_all();
  }

  void walk_part(Walk& walk, FolderEntries& entries) {
    std::vector<std::shared_ptr<Request>> taking_part;
    std::vector<WantedDevice> wanted;
    std::vector<Request*> whose;
    std::vector<std::pair<Request*, pid_t>> looked;
    std::vector<std::pair<Request*, PortHolder>> found;
    for (;;) {
      std::size_t first = 0;
      std::size_t last = 0;
      {
        const std::lock_guard lock(mutex_);
        for (auto& [request, pid] : looked) request->looked_into_now.push_back(pid);
        for (auto& [request, holder] : found) request->holders.push_back(std::move(holder));
        looked.clear();
        found.clear();
        if (walk.next >= walk.pids.size()) return;
        first = walk.next;
        last = std::min(first + step, walk.pids.size());
        walk.next = last;
        for (std::shared_ptr<Request>& request : waiting_) walk.joined.push_back(std::move(request));
        waiting_.clear();
        taking_part = walk.from_start;
        taking_part.insert(taking_part.end(), walk.joined.begin(), walk.joined.end());
      }
      for (std::size_t i = first; i < last; ++i) {
        const pid_t pid = walk.pids[i];
        wanted.clear();
        whose.clear();
        for (const std::shared_ptr<Request>& request : taking_part) {
          if (std::binary_search(request->looked_into.begin(), request->looked_into.end(), pid)) continue;
          wanted.push_back(request->wanted);
          whose.push_back(request.get());
        }
        if (wanted.empty()) continue;
        const std::vector<std::size_t> held = held_by(pid, wanted, entries);
        for (Request* request : whose) looked.emplace_back(request, pid);
        if (held.empty()) continue;
        const PortHolder holder{pid, program_name(pid)};
        for (std::size_t device : held) found.emplace_back(whose[device], holder);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable walked_;
  Walk* walk_ = nullptr;  // the running walk, if any
  std::vector<std::shared_ptr<Request>> waiting_;
};

HolderWalks& holder_walks() {
  static HolderWalks walks;
  return walks;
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
  std::vector<PortHolder> found = holder_walks().holders_of(device);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<PortHolder> find_other_holders(dev_t device) { return holder_walks().holders_of(device); }

// Only looks and changes nothing: a stale lock file stays where it is. This process is not
// excluded, so its own lock is reported as well.
std::optional<PortHolder> lock_file_holder(const std::string& device_path, const std::vector<fs::path>& folders) {
  const fs::path folder = lock_folder(folders);
  if (folder.empty()) return std::nullopt;
  const std::optional<pid_t> owner = read_lock_owner(folder / lock_file_name(device_path));
  if (!owner || !process_alive(*owner)) return std::nullopt;
  return PortHolder{*owner, program_name(*owner)};
}

std::optional<PortHolder> lock_table_holder(dev_t file_system, ino_t inode, const fs::path& table) {
  // "1: FLOCK  ADVISORY  WRITE 1234 00:1e:27 0 EOF": the file as major and
  // minor in hex and the inode in decimal.
  std::ifstream locks(table);
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long long pid = 0;
    if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK" || pid <= 0) continue;
    unsigned file_major = 0, file_minor = 0;
    unsigned long long file_inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &file_major, &file_minor, &file_inode) != 3) continue;
    if (makedev(file_major, file_minor) != file_system || file_inode != inode) continue;
    const auto holder = static_cast<pid_t>(pid);
    if (holder == ::getpid() || !process_alive(holder)) continue;
    return PortHolder{holder, program_name(holder)};
  }
  return std::nullopt;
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
