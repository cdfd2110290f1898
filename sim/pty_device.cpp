#include "sim/pty_device.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <system_error>

namespace tarnwick::sim {

namespace {

// Longest the device thread sleeps before looking at its stop flag again.
constexpr std::chrono::milliseconds longest_poll{10};
// While no host holds the terminal the master may report a hang-up on every poll; this pause
// keeps the thread from spinning until a host opens it again.
constexpr std::chrono::milliseconds host_absent_pause{20};

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

UniqueFd open_master() {
  UniqueFd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (!master) {
    throw_errno("cannot open a pseudo-terminal");
  }
  if (::grantpt(master.get()) != 0) {
    throw_errno("grantpt");
  }
  if (::unlockpt(master.get()) != 0) {
    throw_errno("unlockpt");
  }
  // Writes must never block the thread: a host that stops reading would stall the device.
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw_errno("cannot make the pseudo-terminal non-blocking");
  }
  return master;
}

std::string terminal_path(const UniqueFd& master) {
  std::array<char, PATH_MAX> name{};
  // ptsname() shares a static buffer between threads; several devices may start at once.
  const int error = ::ptsname_r(master.get(), name.data(), name.size());
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "ptsname");
  }
  return name.data();
}

UniqueFd open_raw_terminal(const std::string& path) {
  UniqueFd slave{::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (!slave) {
    throw_errno("cannot open " + path);
  }
  // Raw from the start, so a host that opens the port before configuring it never sees its
  // frames mangled by line discipline (echo, CR/LF translation, erase characters).
  termios settings{};
  if (::tcgetattr(slave.get(), &settings) != 0) {
    throw_errno("tcgetattr " + path);
  }
  ::cfmakeraw(&settings);
  if (::tcsetattr(slave.get(), TCSANOW, &settings) != 0) {
    throw_errno("tcsetattr " + path);
  }
  return slave;
}

void make_link(const std::filesystem::path& link, const std::string& target) {
  struct stat existing {};
  if (::lstat(link.c_str(), &existing) == 0) {
    if (!S_ISLNK(existing.st_mode)) {
      throw std::system_error(EEXIST, std::generic_category(),
                              "refusing to replace " + link.string() + ", which is not a symbolic link");
    }
    if (::unlink(link.c_str()) != 0) {
      throw_errno("cannot remove the old link " + link.string());
    }
  } else if (errno != ENOENT) {
    throw_errno("cannot look at " + link.string());
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    throw_errno("cannot make the link " + link.string());
  }
}

void remove_link_if_ours(const std::filesystem::path& link, const std::string& target) {
  std::array<char, PATH_MAX> pointee{};
  const ssize_t length = ::readlink(link.c_str(), pointee.data(), pointee.size());
  // Someone may have pointed the link elsewhere since; that link is theirs now.
  if (length > 0 && std::string(pointee.data(), static_cast<std::size_t>(length)) == target) {
    ::unlink(link.c_str());
  }
}

timespec as_timespec(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

}  // namespace

PtyDevice::PtyDevice(DeviceOptions device, PtyOptions pty)
    : pty_options_(std::move(pty)), master_(open_master()), machine_(device) {
  path_ = terminal_path(master_);
  slave_ = open_raw_terminal(path_);
  if (!pty_options_.link.empty()) {
    make_link(pty_options_.link, path_);
    link_ = pty_options_.link;
  }
  if (!pty_options_.adapter_sysfs.empty()) {
    try {
      show_latency_timer(pty_options_.adapter_sysfs);
    } catch (...) {
      remove_latency_timer();
      if (!link_.empty()) {
        remove_link_if_ours(link_, path_);
      }
      throw;
    }
  }
  thread_ = std::thread([this] { serve(); });
}

PtyDevice::~PtyDevice() {
  hang_up();
  remove_latency_timer();
  if (!link_.empty()) {
    remove_link_if_ours(link_, path_);
  }
}

void PtyDevice::show_latency_timer(const std::filesystem::path& root) {
  // As sysfs names a device: its path under /dev, with '/' as '!'.
  std::string name = path_.starts_with("/dev/") ? path_.substr(5) : std::filesystem::path(path_).filename().string();
  std::replace(name.begin(), name.end(), '/', '!');
  const std::filesystem::path folder = root / name;
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty() && ::access(at.c_str(), F_OK) != 0; at = at.parent_path()) {
    if (errno != ENOENT) {
      throw_errno("cannot look at " + at.string());
    }
    missing.push_back(at);
    if (at == at.parent_path()) {
      break;
    }
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (::mkdir(at->c_str(), 0755) != 0) {
      throw_errno("cannot make " + at->string());
    }
    made_folders_.insert(made_folders_.begin(), *at);
  }
  const std::filesystem::path file = folder / "latency_timer";
  const UniqueFd out{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (!out) {
    throw_errno("cannot create " + file.string());
  }
  latency_timer_file_ = file;
  const std::string text = std::to_string(machine_.options().adapter_latency.count()) + "\n";
  if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw_errno("cannot write " + file.string());
  }
}

void PtyDevice::remove_latency_timer() {
  if (!latency_timer_file_.empty()) {
    ::unlink(latency_timer_file_.c_str());
  }
  // Innermost first; a folder that someone else has put something into stays.
  for (const std::filesystem::path& folder : made_folders_) {
    ::rmdir(folder.c_str());
  }
  made_folders_.clear();
}

std::optional<std::chrono::milliseconds> PtyDevice::read_latency_timer() const {
  const UniqueFd in{::open(latency_timer_file_.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!in) {
    return std::nullopt;
  }
  std::array<char, 32> text{};
  const ssize_t count = ::read(in.get(), text.data(), text.size());
  std::uint32_t milliseconds = 0;
  if (count <= 0 || std::from_chars(text.data(), text.data() + count, milliseconds).ec != std::errc{}) {
    return std::nullopt;
  }
  return std::chrono::milliseconds{milliseconds};
}

std::vector<std::vector<std::uint8_t>> PtyDevice::host_frames() const {
  const std::lock_guard lock(mutex_);
  return machine_.host_frames();
}

std::vector<std::uint8_t> PtyDevice::host_bytes() const {
  const std::lock_guard lock(mutex_);
  return host_bytes_;
}

std::optional<std::vector<std::uint8_t>> PtyDevice::saved_image() const {
  const std::lock_guard lock(mutex_);
  return machine_.last_completed_image();
}

DeviceState PtyDevice::state() const {
  const std::lock_guard lock(mutex_);
  return machine_.state();
}

std::map<std::chrono::milliseconds, std::uint64_t> PtyDevice::adapter_transfers() const {
  const std::lock_guard lock(mutex_);
  return machine_.adapter_transfers();
}

bool PtyDevice::wait_until(std::function<bool()> condition, std::chrono::milliseconds timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    std::uint64_t seen = 0;
    {
      const std::lock_guard lock(mutex_);
      seen = generation_;
    }
    if (condition()) {
      return true;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, std::min(deadline, now + longest_poll), [&] { return generation_ != seen; });
  }
}

void PtyDevice::hang_up() {
  const std::lock_guard lifecycle(lifecycle_mutex_);
  stop_serving();
  close_terminal();
}

void PtyDevice::stop_serving() {
  stop_requested_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

void PtyDevice::close_terminal() {
  // Closing the master is what the host notices; the held slave goes too, or the terminal
  // would linger with nobody serving it.
  master_.reset();
  slave_.reset();
  hung_up_ = true;
  note_change();
}

void PtyDevice::note_change() {
  {
    const std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

void PtyDevice::serve() {
  // The line model's deadlines are exact; the default timer slack (50 us) would stretch
  // every wait by five byte times at 921,600 baud.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::array<std::uint8_t, 4096> buffer{};
  std::vector<std::uint8_t> unwritten;
  while (!stop_requested_) {
    std::optional<Clock::time_point> wakeup;
    {
      const std::lock_guard lock(mutex_);
      // One wake-up per reply, when its last byte has crossed the line, instead of one per
      // byte: on a busy machine every wake-up risks a scheduling delay, and the host cannot
      // use a reply before its last byte anyway.
      wakeup = machine_.next_wakeup(DeviceStateMachine::Pace::whole_replies);
    }
    // The poll's timeout also bounds how long a stop request waits. Taken from the absolute
    // deadline just before the call, it can only end at or after that deadline (the poll
    // counts its timeout on the same monotonic clock).
    static_assert(Clock::is_steady);
    std::chrono::nanoseconds wait = longest_poll;
    if (wakeup) {
      wait = std::clamp<std::chrono::nanoseconds>(*wakeup - Clock::now(), std::chrono::nanoseconds{0}, wait);
    }
    const timespec poll_timeout = as_timespec(wait);
    pollfd watched{master_.get(), static_cast<short>(POLLIN | (unwritten.empty() ? 0 : POLLOUT)), 0};
    if (::ppoll(&watched, 1, &poll_timeout, nullptr) < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "tarnwick-sim: poll on %s failed: %s\n", path_.c_str(), std::strerror(errno));
      return;
    }

    bool host_absent = false;
    std::span<const std::uint8_t> received;
    if ((watched.revents & POLLIN) != 0) {
      const ssize_t count = ::read(master_.get(), buffer.data(), buffer.size());
      if (count > 0) {
        received = std::span(buffer).first(static_cast<std::size_t>(count));
      } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
        // EIO: no terminal-side descriptor is open.
        host_absent = true;
      }
    } else if ((watched.revents & (POLLHUP | POLLERR)) != 0) {
      host_absent = true;
    }

    std::vector<std::vector<std::uint8_t>> completed;
    bool must_hang_up = false;
    bool changed = !received.empty();
    // A host changes the timer while it holds the port, before the bytes it is to act on.
    const std::optional<std::chrono::milliseconds> timer =
        received.empty() || latency_timer_file_.empty() ? std::nullopt : read_latency_timer();
    {
      const std::lock_guard lock(mutex_);
      const std::size_t frames_before = machine_.host_frames().size();
      if (timer) {
        machine_.set_adapter_latency(*timer);
      }
      if (!received.empty()) {
        host_bytes_.insert(host_bytes_.end(), received.begin(), received.end());
        machine_.receive(received, Clock::now());
      }
      const std::vector<std::uint8_t> due = machine_.take_output(Clock::now(), DeviceStateMachine::Pace::whole_replies);
      unwritten.insert(unwritten.end(), due.begin(), due.end());
      completed = machine_.take_completed_images();
      must_hang_up = machine_.hang_up_requested();
      changed = changed || !completed.empty() || must_hang_up || machine_.host_frames().size() != frames_before;
    }

    if (must_hang_up) {
      // The line goes before the host can answer the last reply: with the
      // terminal's output stopped, nothing the host writes after reading it
      // can go out before the hang-up, however the two processes are
      // scheduled.
      ::tcflow(slave_.get(), TCOOFF);
    }
    while (!unwritten.empty()) {
      const ssize_t written = ::write(master_.get(), unwritten.data(), unwritten.size());
      if (written > 0) {
        unwritten.erase(unwritten.begin(), unwritten.begin() + written);
        continue;
      }
      if (written < 0 && errno == EINTR) {
        continue;
      }
      // EAGAIN: the terminal's input queue is full; POLLOUT says when to go on.
      break;
    }

    if (changed) {
      note_change();
    }
    for (const std::vector<std::uint8_t>& image : completed) {
      if (pty_options_.on_image_completed) {
        pty_options_.on_image_completed(image);
      }
    }
    if (must_hang_up) {
      close_terminal();
      if (pty_options_.on_hang_up) {
        pty_options_.on_hang_up();
      }
      return;
    }
    if (host_absent) {
      std::this_thread::sleep_for(host_absent_pause);
    }
  }
}

}  // namespace tarnwick::sim
