// Ports that come and go on Linux, from inotify: the kernel's /dev for the
// device nodes, /dev/serial/by-id for udev's names, or a folder of links.
// The port list is read again only when one of them changed, never on a timer.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "com_port/com_port.h"
#include "com_port/port_watch.h"
#include "common/unique_fd.h"

namespace tarnwick {
namespace {

const std::string dev_folder = "/dev";
const std::string serial_folder = "/dev/serial";
const std::string by_id_folder = "/dev/serial/by-id";

constexpr std::uint32_t entries_changed = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
constexpr std::uint32_t folder_gone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

std::string port_path(const std::string& port) { return port.find('/') == std::string::npos ? "/dev/" + port : port; }

}  // namespace

struct PortWatch::Impl {
  UniqueFd inotify;
  std::string folder;  // empty: the system's ports
  // A --watch folder: the folder it lives in, and its own name there.
  std::string parent;
  std::string leaf;
  int main_watch = -1;  // the folder, or /dev
  int parent_watch = -1;
  int serial_watch = -1;
  int by_id_watch = -1;

  int add(const std::string& path, std::uint32_t mask) const {
    return ::inotify_add_watch(inotify.get(), path.c_str(), mask | IN_ONLYDIR | IN_EXCL_UNLINK);
  }

  // udev makes /dev/serial and its by-id folder with the first USB serial
  // device, and removes them with the last; each is watched from the moment
  // it exists, and looked for again as soon as its parent says it was made,
  // so no link made in between is missed.
  void follow_serial_folders() {
    if (serial_watch < 0) serial_watch = add(serial_folder, IN_CREATE | IN_MOVED_TO | folder_gone);
    if (serial_watch >= 0 && by_id_watch < 0) by_id_watch = add(by_id_folder, entries_changed | folder_gone);
  }

  // A --watch folder made by udev rules comes and goes the same way.
  void follow_folder() {
    if (main_watch >= 0) return;
    main_watch = add(folder, entries_changed | folder_gone);
    if (main_watch < 0 && errno != ENOENT) {
      const int error = errno;
      throw PortWatchError("cannot watch " + folder + ": " + std::strerror(error));
    }
  }

  void read_events(Change& change);
};

PortWatch::PortWatch(const std::string& folder) : impl_(std::make_unique<Impl>()) {
  Impl& watch = *impl_;
  watch.folder = folder;
  // The serial unit takes a name without a leading slash as one under /dev.
  if (!folder.empty() && folder.front() != '/') {
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr) {
      const int error = errno;
      throw PortWatchError(std::string("cannot tell the current folder, which --watch ") + folder +
                           " is in: " + std::strerror(error));
    }
    watch.folder = std::string(here) + "/" + folder;
  }
  watch.inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.inotify) {
    const int error = errno;
    throw PortWatchError(std::string("cannot watch for serial ports (inotify): ") + std::strerror(error));
  }
  if (folder.empty()) {
    watch.main_watch = watch.add(dev_folder, entries_changed | folder_gone);
    if (watch.main_watch < 0) {
      const int error = errno;
      throw PortWatchError("cannot watch " + dev_folder + ": " + std::strerror(error));
    }
    watch.follow_serial_folders();
    return;
  }
  const auto slash = watch.folder.find_last_of('/');
  watch.parent = slash == 0 ? "/" : watch.folder.substr(0, slash);
  watch.leaf = watch.folder.substr(slash + 1);
  watch.parent_watch = watch.add(watch.parent, IN_CREATE | IN_MOVED_TO | folder_gone);
  if (watch.parent_watch < 0) {
    const int error = errno;
    throw PortWatchError("cannot watch " + watch.parent + ", where --watch " + watch.leaf +
                         " is to be: " + std::strerror(error));
  }
  watch.follow_folder();
}

PortWatch::~PortWatch() = default;

std::string PortWatch::description() const {
  if (impl_->folder.empty()) return "the serial ports in " + dev_folder + " and " + by_id_folder + " (inotify)";
  const char* there = impl_->main_watch < 0 ? ", not there yet" : "";
  return "the links in " + impl_->folder + " (inotify" + there + ")";
}

std::vector<std::string> PortWatch::ports() const {
  std::vector<std::string> found;
  if (impl_->folder.empty()) {
    list_com_ports(found);
    return found;
  }
  DIR* listing = ::opendir(impl_->folder.c_str());
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = impl_->folder + "/" + entry->d_name;
    struct stat device {};
    // A link whose device is gone leads nowhere: that port is not there.
    if (::stat(path.c_str(), &device) == 0 && S_ISCHR(device.st_mode)) found.push_back(path);
  }
  ::closedir(listing);
  std::sort(found.begin(), found.end());
  return found;
}

PortWatch::Change PortWatch::wait(std::chrono::milliseconds timeout) {
  Change change;
  pollfd ready{impl_->inotify.get(), POLLIN, 0};
  const int polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
  if (polled < 0 && errno == EINTR) return change;
  if (polled < 0) {
    const int error = errno;
    throw PortWatchError(std::string("cannot wait for serial ports: ") + std::strerror(error));
  }
  if (polled > 0) impl_->read_events(change);
  return change;
}

void PortWatch::Impl::read_events(Change& change) {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got < 0) {
      const int error = errno;
      throw PortWatchError(std::string("cannot read the serial port watch: ") + std::strerror(error));
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string name = event->len > 0 ? event->name : "";
      const bool gone = (event->mask & folder_gone) != 0;
      // Events were lost: only a fresh look tells what is there.
      if ((event->mask & IN_Q_OVERFLOW) != 0) change.ports_may_differ = true;
      if (event->wd == main_watch) {
        change.ports_may_differ = true;
        if (gone && folder.empty()) {
          throw PortWatchError(dev_folder + " went away; the station cannot see ports come and go any more");
        }
        if (gone) {
          // Its ports went with it; the folder's parent says when it is back.
          main_watch = -1;
          continue;
        }
        const std::string port = folder.empty() ? name : folder + "/" + name;
        if ((event->mask & IN_ATTRIB) != 0 && !name.empty()) change.touched.push_back(port);
        if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && !name.empty()) change.removed.push_back(port);
        if (folder.empty() && name == "serial") follow_serial_folders();
      } else if (event->wd == parent_watch) {
        if (gone) {
          throw PortWatchError(parent + " went away; the station cannot see " + folder + " come back any more");
        }
        if (name == leaf) {
          follow_folder();
          change.ports_may_differ = true;
        }
      } else if (event->wd == serial_watch) {
        if (gone) {
          serial_watch = -1;
          by_id_watch = -1;
        } else {
          follow_serial_folders();
        }
        change.ports_may_differ = true;
      } else if (event->wd == by_id_watch) {
        if (gone) by_id_watch = -1;
        change.ports_may_differ = true;
      }
    }
  }
}

bool PortWatch::may_open(const std::string& port) { return ::access(port_path(port).c_str(), R_OK | W_OK) == 0; }

std::string PortWatch::device_of(const std::string& port) {
  char resolved[PATH_MAX];
  if (::realpath(port_path(port).c_str(), resolved) == nullptr) return port;
  return resolved;
}

}  // namespace tarnwick
