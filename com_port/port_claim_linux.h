#pragma once
// Who else holds a terminal device, and the lock files by which programs that
// share a serial port tell each other so. flock() alone only stops programs
// that take the same lock; a terminal program or a modem manager does not.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

struct PortHolder {
  pid_t pid = 0;
  std::string name;  // the program's name as the kernel knows it
};

// "PID 1234 (socat)"
std::string describe(const PortHolder& holder);

// A terminal device, known as one without opening it.
bool is_terminal_device(dev_t device);

// Pseudo-terminal slaves: their writes land straight in the other end's
// input, so there is no output queue of their own to wait for or to purge.
bool is_pseudo_terminal(dev_t device);

// The controlling terminal, the system console, the pseudo-terminal
// multiplexer and the virtual consoles are terminals, but never a device's line.
bool is_console_alias(dev_t device);

// Another process that has the character device `device` open, as far as this
// user may look into /proc. A process that also holds the master of the same
// pseudo-terminal is the line's other end, not a competitor, and is passed over.
std::optional<PortHolder> find_other_holder(dev_t device);
// Every such process, for a report on the port.
std::vector<PortHolder> find_other_holders(dev_t device);

// The live process that holds an flock() on the file `inode` of the file
// system `file_system` (a stat's st_dev and st_ino), from the system's lock
// table: the device's side, readable by everyone, so that a holder is named
// even where this user may not look into its descriptors.
std::optional<PortHolder> lock_table_holder(dev_t file_system, ino_t inode,
                                            const std::filesystem::path& table = "/proc/locks");

// The live process whose lock file in the first of `folders` that exists
// names the device at `device_path`; nothing when there is none, or its
// process is gone.
std::optional<PortHolder> lock_file_holder(const std::string& device_path,
                                           const std::vector<std::filesystem::path>& folders = {"/run/lock",
                                                                                                "/var/lock"});

// A UUCP-style lock file (LCK..name holding the owner's PID as ten ASCII
// digits and a newline), removed again when the object goes.
class PortLockFile {
 public:
  PortLockFile() = default;
  ~PortLockFile() { release(); }
  PortLockFile(PortLockFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PortLockFile& operator=(PortLockFile&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  PortLockFile(const PortLockFile&) = delete;
  PortLockFile& operator=(const PortLockFile&) = delete;

  // Takes the lock of the device at `device_path` in the first of `folders`
  // that exists. A lock whose process is gone is taken over. Returns the holder
  // when a live process has the lock; without a lock folder that this user may
  // write, goes on without a lock and returns nothing.
  std::optional<PortHolder> take(const std::string& device_path,
                                 const std::vector<std::filesystem::path>& folders = {"/run/lock", "/var/lock"});
  void release();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The lock file's name for a device: LCK..ttyUSB0, LCK..pts_7.
std::string lock_file_name(const std::string& device_path);

}  // namespace tarnwick
