// Opening images on Windows: each way the system refuses a file, in its own
// words, and a handle given back as soon as the file is closed.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "common/win32_text.h"
#include "image_file/image_file.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

// Opens `path` for reading and shares it with nobody, so that any other
// handle to it, open or opened later, shows.
UniqueHandle open_alone(const std::filesystem::path& path) {
  return UniqueHandle(
      CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(ImageFileWin32, EachFailedOpenSaysWhy) {
  TempDir files;
  const auto held = files.write("held.bin", sample_image(16));
  const UniqueHandle holder = open_alone(held);
  ASSERT_TRUE(holder.valid()) << win32::last_error_message();
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a missing file", files.path() / "none.bin", win32::system_message(ERROR_FILE_NOT_FOUND)},
      {"a missing folder", files.path() / "none" / "image.bin", win32::system_message(ERROR_PATH_NOT_FOUND)},
      {"a file another program holds alone", held, win32::system_message(ERROR_SHARING_VIOLATION)},
      {"a folder", files.path(), win32::system_message(ERROR_ACCESS_DENIED)},
      {"the null device", L"NUL", "not a regular file"},
  };
  for (const Case& c : cases) {
    const FileResult<ImageFile> file = ImageFile::open(c.path);
    if (file) {
      ADD_FAILURE() << c.name << ": opened";
    } else {
      EXPECT_EQ(file.error(), "Cannot open file \"" + win32::narrow(c.path.wstring()) + "\": " + c.reason) << c.name;
    }
  }
}

// What the file dialog may hand over that is no file on a disk: the null
// device, and under Wine the host's own devices and pipes (/dev/zero as
// Z:\dev\zero). Each names a file, so that Open goes on to read it and
// says why it cannot, as the Linux window does, instead of doing nothing.
TEST(ImageFileWin32, ADeviceChosenInTheDialogIsOpenedAndRefusedWithAReason) {
  std::vector<std::filesystem::path> devices = {L"NUL"};
  const bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (under_wine) devices.push_back(L"Z:\\dev\\zero");
  for (const std::filesystem::path& device : devices) {
    SCOPED_TRACE(win32::narrow(device.wstring()));
    EXPECT_TRUE(names_a_file(device));
    const FileResult<ImageFile> file = ImageFile::open(device);
    if (file) {
      ADD_FAILURE() << "opened";
    } else {
      EXPECT_EQ(file.error().rfind("Cannot open file \"" + win32::narrow(device.wstring()) + "\": ", 0), 0u)
          << file.error();
    }
  }
}

TEST(ImageFileWin32, CloseAndTheEndEachGiveTheHandleBack) {
  TempDir files;
  const auto path = files.write("image.bin", sample_image(16));
  {
    ImageFile file = ImageFile::open(path).value();
    EXPECT_FALSE(open_alone(path).valid()) << "the image is not open";
    EXPECT_TRUE(file.close());
    EXPECT_TRUE(open_alone(path).valid()) << "close kept the handle: " << win32::last_error_message();
  }
  { const FileResult<ImageFile> file = ImageFile::open(path); }
  EXPECT_TRUE(open_alone(path).valid()) << "the end of the file kept its handle: " << win32::last_error_message();
}

}  // namespace
}  // namespace tarnwick::testing
