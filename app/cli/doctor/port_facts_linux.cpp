/*
 * Gathers what Linux tells about a serial device from its file status, the user and group
 * databases, the lock file and sysfs, without opening the device. gather_port_facts resolves the
 * path and stops early when nothing is there; otherwise it fills in the holders, the access right,
 * the group and the latency timer. Only when access is denied does it ask rights_advice, which
 * compares the group database with the groups of this process to choose between joining a group,
 * logging in again and asking an administrator.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "app/cli/doctor/port_facts.h"
#include "com_port/low_latency_linux.h"
#include "com_port/port_claim_linux.h"

namespace tarnwick::cli {
namespace {

struct GroupEntry {
  std::string name;
  std::vector<std::string> members;
};

std::optional<GroupEntry> group_entry(gid_t id) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  // The strings behind `found` lie in `buffer`, which ends with this function, so the name and
  // members are copied out.
  GroupEntry group{found->gr_name, {}};
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
    group.members.emplace_back(*member);
  return group;
}

// The pointers in the returned passwd, pw_name among them, point into `buffer`: the caller must
// keep it alive and unchanged while using the entry.
std::optional<passwd> user_entry(uid_t id, std::vector<char>& buffer) {
  buffer.resize(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return entry;
}

// Asks about the groups this process runs with, which were set at login. The group database may
// already list the user while this still says false.
bool in_this_login(gid_t group) {
  if (getegid() == group) return true;
  // A size of 0 makes getgroups return the count without writing anything, which sizes the vector
  // for the second call.
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

std::string mode_text(mode_t mode) {
  std::array<char, 8> text{};
  // The mask drops the file type bits: a character device with st_mode 020660 reads "0660".
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

// What a user who may not open the device can do about it: serial devices
// are given to a group (dialout on Debian, uucp on Arch), so the group the
// device has here is the one to join.
std::string rights_advice(const std::string& path, const struct stat& status) {
  const std::optional<GroupEntry> group = group_entry(status.st_gid);
  // Both bits are needed, since a port is opened for reading and writing: 0660 passes, 0640 does
  // not, and joining the group would then not help.
  const bool group_may_use = (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (!group || !group_may_use) {
    std::vector<char> buffer;
    const std::optional<passwd> owner = user_entry(status.st_uid, buffer);
    return "only its owner" + (owner ? " '" + std::string(owner->pw_name) + "'" : std::string()) + " may open " + path +
           " (mode " + mode_text(status.st_mode) +
           "): an administrator can give it to a group of yours with a udev rule";
  }
  std::vector<char> buffer;
  const std::optional<passwd> user = user_entry(getuid(), buffer);
  // The primary group stands in the user's own entry and is often absent from the group's member
  // list, so both places are looked at.
  const bool listed = user && (user->pw_gid == status.st_gid || std::find(group->members.begin(), group->members.end(),
                                                                          user->pw_name) != group->members.end());
  if (listed && !in_this_login(status.st_gid)) {
    return "you are in the group '" + group->name + "' that " + path +
           " belongs to, but this login began before you joined it: log out and in again (or run 'newgrp " +
           group->name + "')";
  }
  return path + " belongs to the group '" + group->name + "': join it with 'sudo usermod -aG " + group->name +
         " $USER', then log out and in again";
}

}  // namespace

PortFacts gather_port_facts(const std::string& name) {
  PortFacts facts;
  facts.device_path = name.starts_with('/') ? name : "/dev/" + name;
  struct stat status {};
  if (::stat(facts.device_path.c_str(), &status) != 0) {
    facts.exists = false;
    return facts;
  }
  // st_rdev names a device only for a device file, so the search for holders is skipped for
  // anything else.
  if (S_ISCHR(status.st_mode)) {
    for (const PortHolder& holder : find_other_holders(status.st_rdev)) {
      facts.holders.push_back({holder.pid, holder.name, "has it open"});
    }
  }
  if (const std::optional<PortHolder> locker = lock_file_holder(facts.device_path)) {
    // A program often has the port open and its lock file too; it is listed once, by pid, with the
    // open taking precedence. This process's own lock is left out.
    const bool known = std::any_of(facts.holders.begin(), facts.holders.end(),
                                   [&](const OtherHolder& holder) { return holder.pid == locker->pid; });
    if (!known && locker->pid != getpid()) facts.holders.push_back({locker->pid, locker->name, "holds its lock file"});
  }
  facts.user_may_open = ::access(facts.device_path.c_str(), R_OK | W_OK) == 0;
  if (const std::optional<GroupEntry> group = group_entry(status.st_gid)) facts.group = group->name;
  if (!*facts.user_may_open) facts.rights_advice = rights_advice(facts.device_path, status);
  facts.latency_timer_ms = read_latency_timer(latency_timer_file(usb_serial_sysfs_root(), facts.device_path));
  return facts;
}

}  // namespace tarnwick::cli
