// Loading images from files only a POSIX system makes: links and FIFOs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "image_file/ImageFile.h"
#include "main_form/texts.h"
#include "tests/support/FormHarness.h"
#include "tests/support/TempDir.h"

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
  window.open_image(link.string());
  EXPECT_TRUE(window.form.file_ready);
  EXPECT_EQ(window.form.file_data, image);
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
  EXPECT_EQ(window.form.file_size, 0);
}

}  // namespace
}  // namespace tarnwick::testing
