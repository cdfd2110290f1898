#pragma once
// A latency timer of a USB serial adapter as the serial unit finds it in
// sysfs, for a pseudo-terminal: a fake tree that the serial unit is pointed
// at through its environment variable (give environment() to the program
// under test).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "com_port/low_latency_linux.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {

class FakeLatencyTimer {
 public:
  FakeLatencyTimer(const std::string& device_path, const std::string& text) {
    std::filesystem::permissions(folder_.path(),
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec);
    file_ = folder_.path() / usb_serial_sysfs_name(device_path) / "latency_timer";
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
  [[nodiscard]] std::string environment() const {
    return std::string(usb_serial_sysfs_variable) + "=" + folder_.path().string();
  }
  [[nodiscard]] std::string text() const {
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  // Another terminal in the same tree, as a second adapter would be.
  void add(const std::string& device_path, const std::string& text) const {
    const std::filesystem::path other = folder_.path() / usb_serial_sysfs_name(device_path) / "latency_timer";
    std::filesystem::create_directories(other.parent_path());
    std::ofstream(other) << text;
  }

 private:
  TempDir folder_;
  std::filesystem::path file_;
};

}  // namespace tarnwick::testing
