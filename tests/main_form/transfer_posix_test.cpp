// Loading images from files only a POSIX system makes: links and FIFOs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>
#include <optional>
#include <string>

#include "image_file/image_file.h"
#include "main_form/texts.h"
#include "tests/support/form_harness.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

const ByteArray identify_frame{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B};

TEST(TransferPosix, AnImageReachedThroughALinkLoads) {
  TempDir files;
  const ByteArray image = sample_image(33);
  const auto target = files.write("target.bin", image);
  const auto link = files.path() / "link.bin";
  std::filesystem::create_symlink(target, link);
  FormHarness window;
  window.identify_as_plain();
  window.take_writes();
  window.open_image(link.string());
  EXPECT_TRUE(window.form.Button_prog.Enabled);
  ByteArray size_frame;
  protocol::build_size_frame(size_frame, 33);
  EXPECT_EQ(window.take_writes(), (std::vector<ByteArray>{identify_frame, size_frame}));
}

TEST(TransferPosix, AFifoIsRefusedWithAnErrorInsteadOfBlocking) {
  TempDir files;
  FormHarness window;
  const auto fifo = files.path() / "image.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  window.identify_as_plain();
  window.take_writes();
  try {
    window.open_image(fifo.string());
    ADD_FAILURE() << "a FIFO was accepted";
  } catch (const EInOutError& error) {
    EXPECT_NE(std::string(error.what()).find("not a regular file"), std::string::npos) << error.what();
  }
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{identify_frame});
  EXPECT_FALSE(window.form.Button_prog.Enabled);
}

// How many descriptors the process holds now, so that a test can see one
// left open.
std::ptrdiff_t open_descriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return std::distance(begin(entries), end(entries));
}

// Each way opening an image fails for any user, root included, with the
// words the user reads. Whatever was opened before the refusal is given back.
TEST(ImageFilePosix, EachFailedOpenSaysWhyAndKeepsNoDescriptor) {
  TempDir files;
  const auto image = files.write("image.bin", sample_image(16));
  const auto fifo = files.path() / "image.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto dangling = files.path() / "dangling.bin";
  std::filesystem::create_symlink(files.path() / "gone.bin", dangling);
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a missing file", files.path() / "none.bin", "No such file or directory"},
      {"a link to nothing", dangling, "No such file or directory"},
      {"a file taken for a folder", image / "inner.bin", "Not a directory"},
      {"a name too long for the system", files.path() / std::string(300, 'x'), "File name too long"},
      {"a folder", files.path(), "not a regular file"},
      {"a FIFO nobody writes to", fifo, "not a regular file"},
      {"a device", "/dev/null", "not a regular file"},
  };
  for (const Case& c : cases) {
    const std::ptrdiff_t before = open_descriptors();
    {
      const FileResult<ImageFile> file = ImageFile::open(c.path);
      if (file) {
        ADD_FAILURE() << c.name << ": opened";
      } else {
        EXPECT_EQ(file.error(), "Cannot open file \"" + c.path.string() + "\": " + c.reason) << c.name;
      }
    }
    EXPECT_EQ(open_descriptors(), before) << c.name << ": a descriptor was left open";
  }
}

TEST(ImageFilePosix, CloseAndTheEndEachGiveTheDescriptorBackOnce) {
  TempDir files;
  const auto path = files.write("image.bin", sample_image(16));
  const std::ptrdiff_t before = open_descriptors();
  {
    std::optional<ImageFile> closed(ImageFile::open(path).value());
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_TRUE(closed->close());
    EXPECT_EQ(open_descriptors(), before);
    // The next file gets the number just freed; the end of the closed one
    // must leave it alone.
    ImageFile next = ImageFile::open(path).value();
    closed.reset();
    EXPECT_EQ(next.size().value(), 16);
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace tarnwick::testing
