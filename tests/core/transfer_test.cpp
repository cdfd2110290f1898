// Loading an image and sending it, block by block, as the window does.
#include <gtest/gtest.h>

#include <numeric>

#include "image_file/image_file.h"
#include "image_file/firmware_image.h"
#include "main_form/texts.h"
#include "tests/support/form_harness.h"
#include "tests/support/hex_records.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

const ByteArray identify_frame{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B};
const ByteArray finish_frame{0x06, 0xAA, 0x6E, 0x17, 0x00, 0xC0};

ByteArray size_frame(std::int32_t size) {
  ByteArray frame;
  protocol::build_size_frame(frame, size);
  return frame;
}

ByteArray data_frame(const ByteArray& image, std::size_t offset, std::size_t length) {
  ByteArray frame;
  protocol::build_data_frame(frame, std::span(image).subspan(offset, length));
  return frame;
}

bool is_data_frame(const ByteArray& frame) {
  return frame.size() >= 5 && frame[1] == protocol::host_marker && frame[2] == protocol::data_kind &&
         frame[0] == frame.size();
}

class Transfer : public ::testing::Test {
 protected:
  TempDir files;
  FormHarness window;

  std::filesystem::path load(const ByteArray& image) {
    const auto path = files.write("image.bin", image);
    window.identify_as_plain();
    window.open_image(path.string());
    return path;
  }
};

struct RunFigures {
  std::size_t size;
  int data_frames;
  int block_oks_acted_on;
  std::int32_t sent_count_after;
  std::int32_t block_size_after;
};

// A device that answers every data frame with block_ok, and once it holds
// the whole image also with done.
TEST_F(Transfer, WholeRunsSendEveryImageByteOnceInOrder) {
  const std::vector<RunFigures> runs = {
      {0, 0, 0, 0, 0},       {1, 1, 0, 0, 1},         {15, 1, 0, 0, 15},
      {16, 1, 1, 16, 0},     {17, 2, 1, 16, 1},       {40, 3, 2, 32, 8},
      {1000, 63, 62, 992, 8}, {65535, 4096, 4095, 65520, 15},
  };
  for (const RunFigures& run : runs) {
    TempDir scratch;
    FormHarness w;
    const ByteArray image = sample_image(run.size, static_cast<unsigned>(run.size));
    w.identify_as_plain();
    w.take_writes();
    w.open_image(scratch.write("image.bin", image).string());
    ASSERT_EQ(w.take_writes(), (std::vector<ByteArray>{identify_frame, size_frame(static_cast<std::int32_t>(run.size))}))
        << run.size;
    EXPECT_EQ(w.form.Label_info.Caption, texts::ready_to_program);

    w.form.Button_progClick();
    EXPECT_FALSE(w.form.Button_prog.Enabled);
    EXPECT_FALSE(w.form.Button_open.Enabled);
    ByteArray received;
    int data_frames = 0;
    int acted_on = 0;
    for (int guard = 0; guard < 10000; ++guard) {
      auto writes = w.take_writes();
      if (writes.empty()) break;
      for (const ByteArray& frame : writes) {
        ASSERT_TRUE(is_data_frame(frame)) << run.size;
        ASSERT_EQ(frame.back(), protocol::checksum(std::span(frame).first(frame.size() - 1)));
        received.insert(received.end(), frame.begin() + 3, frame.end() - 1);
        ++data_frames;
        if (w.form.programming) ++acted_on;
        w.answer(protocol::block_ok);
        if (w.form.programming && w.form.file_size >= 16) {
          EXPECT_EQ(w.form.ProgressBar1.Max, w.form.file_size);
          EXPECT_EQ(w.form.ProgressBar1.Position, w.form.sent_count);
        }
      }
    }
    EXPECT_EQ(received, image) << run.size;
    EXPECT_EQ(data_frames, run.data_frames) << run.size;
    EXPECT_EQ(w.form.sent_count, run.sent_count_after) << run.size;
    EXPECT_EQ(w.form.block_size, run.block_size_after) << run.size;
    EXPECT_FALSE(w.form.programming) << run.size;
    EXPECT_EQ(acted_on, run.block_oks_acted_on) << run.size;

    w.answer(protocol::done);
    EXPECT_EQ(w.take_writes(), std::vector<ByteArray>{finish_frame}) << run.size;
    EXPECT_EQ(w.form.Label_info.Caption, texts::complete) << run.size;
    // The bar ends full, whatever Max an earlier run or the opening state left.
    EXPECT_EQ(w.form.ProgressBar1.Max, std::max<std::int32_t>(static_cast<std::int32_t>(run.size), 1));
    EXPECT_EQ(w.form.ProgressBar1.Position, w.form.ProgressBar1.Max);
    EXPECT_EQ(w.form.file_size, 0);
    EXPECT_FALSE(w.form.file_ready);
    EXPECT_FALSE(w.form.Button_open.Enabled);
    EXPECT_FALSE(w.form.Button_prog.Enabled);
  }
}

struct StepState {
  std::vector<ByteArray> sent;
  std::string status;
  std::int32_t sent_count, block_size;
  bool programming, file_ready;
  std::int32_t bar_max, bar_position;
};

StepState snapshot(FormHarness& w) {
  const TForm1& f = w.form;
  return {w.take_writes(), f.Label_info.Caption, f.sent_count, f.block_size, f.programming,
          f.file_ready, f.ProgressBar1.Max, f.ProgressBar1.Position};
}

void expect_step(const StepState& got, const StepState& want, int step) {
  EXPECT_EQ(got.sent, want.sent) << "step " << step;
  EXPECT_EQ(got.status, want.status) << "step " << step;
  EXPECT_EQ(got.sent_count, want.sent_count) << "step " << step;
  EXPECT_EQ(got.block_size, want.block_size) << "step " << step;
  EXPECT_EQ(got.programming, want.programming) << "step " << step;
  EXPECT_EQ(got.file_ready, want.file_ready) << "step " << step;
  EXPECT_EQ(got.bar_max, want.bar_max) << "step " << step;
  EXPECT_EQ(got.bar_position, want.bar_position) << "step " << step;
}

TEST_F(Transfer, FortyByteWalkthroughStepByStep) {
  const ByteArray image = sample_image(40);
  const auto path = files.write("forty.bin", image);
  window.identify_as_plain();
  window.take_writes();
  const std::string ready(texts::ready_to_program), chosen(texts::choose_firmware),
      upgrading(texts::upgrading), complete(texts::complete);

  std::vector<StepState> inside_dialog;
  window.form.OpenDialog1.run = [&](TOpenDialog& dialog) {
    inside_dialog.push_back(snapshot(window));  // step 1: Open pressed
    window.answer(protocol::boot_plain);         // step 2: the reply, while the dialog is up
    inside_dialog.push_back(snapshot(window));
    dialog.FileName = path.string();
    return true;
  };
  window.form.Button_openClick();
  expect_step(inside_dialog.at(0), {{identify_frame}, chosen, 0, 0, false, false, 100, 0}, 1);
  expect_step(inside_dialog.at(1), {{}, chosen, 0, 0, false, false, 100, 0}, 2);
  expect_step(snapshot(window), {{{0x07, 0xAA, 0xD4, 0x28, 0x00, 0x00, 0x38}}, ready, 0, 0, false, true, 100, 0}, 3);

  window.form.Button_progClick();
  expect_step(snapshot(window), {{data_frame(image, 0, 16)}, ready, 16, 16, true, true, 100, 0}, 4);
  window.answer(protocol::block_ok);
  expect_step(snapshot(window), {{data_frame(image, 16, 16)}, upgrading, 32, 16, true, true, 40, 32}, 5);
  window.answer(protocol::block_ok);
  const StepState step6 = snapshot(window);
  expect_step(step6, {{data_frame(image, 32, 8)}, upgrading, 32, 8, false, true, 40, 32}, 6);
  EXPECT_EQ(step6.sent.at(0).size(), 12u);
  EXPECT_EQ(step6.sent.at(0)[0], 0x0C);

  window.answer(protocol::block_ok);  // after the last block: ignored
  expect_step(snapshot(window), {{}, upgrading, 32, 8, false, true, 40, 32}, 6);
  window.answer(protocol::data_request);  // between the last block and done: the last block again
  expect_step(snapshot(window), {{data_frame(image, 32, 8)}, upgrading, 32, 8, false, true, 40, 32}, 6);

  window.answer(protocol::done);
  expect_step(snapshot(window), {{finish_frame}, complete, 32, 8, false, false, 40, 40}, 7);
  EXPECT_EQ(window.form.file_size, 0);
  EXPECT_FALSE(window.form.Button_open.Enabled);
  EXPECT_FALSE(window.form.Button_prog.Enabled);

  for (std::uint8_t code : {protocol::done, protocol::block_ok, protocol::data_request, protocol::size_rejected}) {
    window.answer(code);
  }
  expect_step(snapshot(window), {{}, complete, 32, 8, false, false, 40, 40}, 8);
  EXPECT_FALSE(window.form.Button_open.Enabled);
}

TEST_F(Transfer, AnImageOfMoreThan65535BytesIsRefusedAndNothingSent) {
  load(sample_image(65536));
  EXPECT_EQ(window.take_writes(), (std::vector<ByteArray>{{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B}, identify_frame}));
  EXPECT_EQ(window.form.Label_info.Caption, texts::file_too_large);
  EXPECT_FALSE(window.form.file_ready);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
  EXPECT_TRUE(window.form.Button_open.Enabled);
  EXPECT_EQ(window.form.file_size, 65536);
  EXPECT_TRUE(window.form.file_data.empty());
}

TEST_F(Transfer, SizeRejectedReopensTheWayToAnotherImage) {
  load(sample_image(100));
  window.answer(protocol::size_rejected);
  EXPECT_EQ(window.form.Label_info.Caption, texts::size_refused);
  EXPECT_FALSE(window.form.file_ready);
  EXPECT_TRUE(window.form.Button_open.Enabled);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
}

TEST_F(Transfer, DataRequestResendsTheBlockTheDeviceCouldNotStore) {
  const ByteArray image = sample_image(64);
  load(image);
  window.take_writes();
  window.form.Button_progClick();
  window.take_writes();
  window.answer(protocol::data_request);
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{data_frame(image, 0, 16)});
  EXPECT_EQ(window.form.sent_count, 16);
  EXPECT_EQ(window.form.block_size, 16);
  EXPECT_TRUE(window.form.programming);
  window.answer(protocol::block_ok);
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{data_frame(image, 16, 16)});
  EXPECT_EQ(window.form.sent_count, 32);
}

TEST_F(Transfer, DataRequestSendsOnlyTheLastDataFrameAgain) {
  struct Case {
    const char* name;
    std::size_t size;
    std::function<void(FormHarness&)> before;  // after the image is loaded
    std::size_t expected_offset, expected_length;  // length 0: nothing sent
  };
  const std::vector<Case> cases = {
      {"before the first Program since start", 40, [](FormHarness&) {}, 0, 0},
      {"during a run with 8 bytes left", 40,
       [](FormHarness& w) {
         w.form.Button_progClick();
         w.answer(protocol::block_ok);  // sent_count 32, block_size 16
       },
       16, 16},
      {"after the last, short block", 40,
       [](FormHarness& w) {
         w.form.Button_progClick();
         w.answer(protocol::block_ok);
         w.answer(protocol::block_ok);
       },
       32, 8},
      {"after the last full block of a multiple of 16", 32,
       [](FormHarness& w) {
         w.form.Button_progClick();
         w.answer(protocol::block_ok);
         w.answer(protocol::block_ok);  // finds 0 bytes left
       },
       16, 16},
      {"empty image", 0, [](FormHarness& w) { w.form.Button_progClick(); }, 0, 0},
      {"block size left from a larger earlier image", 5,
       [](FormHarness& w) { w.form.block_size = 16; }, 0, 0},
  };
  for (const Case& c : cases) {
    TempDir scratch;
    FormHarness w;
    const ByteArray image = sample_image(c.size);
    w.identify_as_plain();
    w.open_image(scratch.write("i.bin", image).string());
    c.before(w);
    const std::int32_t sent_count = w.form.sent_count, block_size = w.form.block_size;
    const bool programming = w.form.programming;
    const std::string status = w.form.Label_info.Caption;
    const std::int32_t position = w.form.ProgressBar1.Position;
    w.take_writes();
    w.answer(protocol::data_request);
    const auto writes = w.take_writes();
    if (c.expected_length == 0) {
      EXPECT_TRUE(writes.empty()) << c.name;
    } else {
      EXPECT_EQ(writes, std::vector<ByteArray>{data_frame(image, c.expected_offset, c.expected_length)}) << c.name;
    }
    EXPECT_EQ(w.form.sent_count, sent_count) << c.name;
    EXPECT_EQ(w.form.block_size, block_size) << c.name;
    EXPECT_EQ(w.form.programming, programming) << c.name;
    EXPECT_EQ(w.form.Label_info.Caption, status) << c.name;
    EXPECT_EQ(w.form.ProgressBar1.Position, position) << c.name;
  }
}

TEST_F(Transfer, DoneBeforeTheWholeImageWentOutIsNotCompletion) {
  struct Case {
    const char* name;
    std::size_t size;
    int block_oks;  // before the done
    bool complete;
  };
  const std::vector<Case> cases = {
      {"before Program", 40, -1, false},
      {"after the first of three blocks", 40, 0, false},
      {"after two of three blocks", 40, 1, false},
      {"after the last, short block", 40, 2, true},
      {"after the last full block, before its block_ok", 32, 1, true},
      {"after the last full block and its block_ok", 32, 2, true},
  };
  for (const Case& c : cases) {
    TempDir scratch;
    FormHarness w;
    w.identify_as_plain();
    w.open_image(scratch.write("i.bin", sample_image(c.size)).string());
    if (c.block_oks >= 0) w.form.Button_progClick();
    for (int i = 0; i < c.block_oks; ++i) w.answer(protocol::block_ok);
    const std::int32_t position = w.form.ProgressBar1.Position;
    w.take_writes();
    w.answer(protocol::done);
    const auto writes = w.take_writes();
    EXPECT_EQ(writes, c.complete ? std::vector<ByteArray>{finish_frame} : std::vector<ByteArray>{}) << c.name;
    EXPECT_EQ(w.form.Label_info.Caption, c.complete ? texts::complete : texts::ended_early) << c.name;
    EXPECT_EQ(w.form.ProgressBar1.Position, c.complete ? static_cast<std::int32_t>(c.size) : position) << c.name;
    EXPECT_FALSE(w.form.file_ready) << c.name;
    EXPECT_FALSE(w.form.programming) << c.name;
    EXPECT_FALSE(w.form.Button_open.Enabled) << c.name;
    EXPECT_FALSE(w.form.Button_prog.Enabled) << c.name;
    // Whatever the device says next changes nothing until a new connection.
    w.answer(protocol::done);
    w.answer(protocol::block_ok);
    EXPECT_TRUE(w.take_writes().empty()) << c.name;
  }
}

TEST_F(Transfer, CancelledDialogSendsOnlyIdentifyAndItsReplyDisablesProgram) {
  load(sample_image(40));
  window.take_writes();
  window.form.OpenDialog1.run = [this](TOpenDialog&) {
    window.answer(protocol::boot_plain);
    return false;
  };
  window.form.Button_openClick();
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{identify_frame});
  EXPECT_FALSE(window.form.file_ready);
  EXPECT_FALSE(window.form.Button_prog.Enabled) << "a device waiting for a size must not be sent a block";
  EXPECT_TRUE(window.form.Button_open.Enabled);
}

TEST_F(Transfer, ARunThatHearsNothingSaysSoAndGoesOnWhenTheDeviceAnswers) {
  const ByteArray image = sample_image(40);
  load(image);
  window.form.Button_progClick();
  window.answer(protocol::block_ok);
  ASSERT_EQ(window.form.Label_info.Caption, texts::upgrading);
  window.take_writes();

  window.clock += silence_before_stall_text - std::chrono::milliseconds(50);
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_info.Caption, texts::upgrading) << "not yet";
  window.clock += std::chrono::milliseconds(50);
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_info.Caption, texts::device_not_answering);
  EXPECT_TRUE(window.form.Button_connect.Enabled);
  EXPECT_TRUE(window.form.programming);

  window.answer(protocol::block_ok);
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{data_frame(image, 32, 8)});
  EXPECT_EQ(window.form.Label_info.Caption, texts::upgrading);

  // Waiting for done after the last block is a wait too.
  window.clock += silence_before_stall_text;
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_info.Caption, texts::device_not_answering);
  window.answer(protocol::done);
  EXPECT_EQ(window.form.Label_info.Caption, texts::complete);
  window.clock += silence_before_stall_text * 2;
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_info.Caption, texts::complete) << "a finished run waits for nothing";
}

TEST_F(Transfer, OpenAndProgramNeedAConnection) {
  const auto path = files.write("image.bin", sample_image(40));
  window.open_image(path.string(), false);
  EXPECT_FALSE(window.form.file_ready);
  window.form.Button_progClick();
  EXPECT_FALSE(window.form.programming);
  EXPECT_TRUE(window.take_writes().empty()) << "no port is open, nothing can go out";
}

TEST_F(Transfer, ReadOnlyImagesAndNonAsciiPathsLoad) {
  const ByteArray image = sample_image(33);
  const auto read_only = files.write("ro.bin", image);
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                              std::filesystem::perms::others_read);
  const auto chinese = files.path() / std::filesystem::path(u8"固件 映像.bin");
  std::filesystem::copy_file(read_only, chinese);
  for (const auto& path : {read_only, chinese}) {
    const std::u8string utf8 = path.u8string();
    FormHarness w;
    w.identify_as_plain();
    w.open_image(std::string(utf8.begin(), utf8.end()));
    EXPECT_TRUE(w.form.file_ready) << path;
    EXPECT_EQ(w.form.file_data, image) << path;
  }
}

TEST_F(Transfer, PathsThatNameNoFileStopQuietly) {
  load(sample_image(20));
  for (const auto& path : {files.path() / "missing.bin", files.path()}) {
    window.take_writes();
    window.open_image(path.string());
    EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{identify_frame}) << path;
    EXPECT_FALSE(window.form.file_ready) << path;
    EXPECT_EQ(window.form.file_size, 20) << path;
  }
}

TEST_F(Transfer, OpenLoadsTheProgramMemoryOfAHexFileAndSaysWhatWasLeftOut) {
  const auto hex = files.write("firmware.hex", bytes_of(data_record(0x0040, {1, 2}) + data_record(0x0044, {3}) +
                                                        linear_record(0x0030) + data_record(0, {0x00, 0x22}) +
                                                        end_record));
  window.identify_as_plain();
  window.take_writes();
  window.open_image(hex.string());
  const ByteArray image{1, 2, 0xFF, 0xFF, 3};
  EXPECT_EQ(window.take_writes(), (std::vector<ByteArray>{identify_frame, size_frame(5)}));
  EXPECT_EQ(window.form.file_data, image);
  EXPECT_EQ(window.form.file_size, 5);
  EXPECT_TRUE(window.form.file_ready);
  EXPECT_EQ(window.form.Label_info.Caption, texts::ready_to_program);
  const std::string& reason = window.form.Label_reason.Caption;
  EXPECT_EQ(reason.rfind(texts::hex_loaded, 0), 0u) << reason;
  EXPECT_NE(reason.find("0x000040 to 0x000044, 5 bytes"), std::string::npos) << reason;
  EXPECT_NE(reason.find("left out 2 bytes outside program memory (0x300000-0x300001)"), std::string::npos) << reason;
  EXPECT_EQ(window.form.Label_reason.Hint, reason);

  // The image goes out as it was loaded.
  window.form.Button_progClick();
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{data_frame(image, 0, 5)});

  // A binary image clears what was said about the HEX file.
  window.form.Button_connectClick();
  window.identify_as_plain();
  window.open_image(files.write("plain.bin", sample_image(20)).string());
  EXPECT_EQ(window.form.Label_reason.Caption, "");
}

TEST_F(Transfer, AHexFileSpanningMoreThan65535BytesIsRefusedLikeALargeFile) {
  load(sample_image(40));
  window.take_writes();
  window.open_image(
      files.write("wide.hex", bytes_of(data_record(0, {1}) + linear_record(1) + data_record(0, {2}) + end_record))
          .string());
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{identify_frame});
  EXPECT_EQ(window.form.Label_info.Caption, texts::file_too_large);
  EXPECT_EQ(window.form.file_size, 65537);
  EXPECT_FALSE(window.form.file_ready);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
}

// A refused file is an error the face shows in a message box; the reason
// line keeps it in view, and nothing goes out after Open's identify.
TEST_F(Transfer, OpenRefusesFilesThatAreNotFirmwareAndSendsNothingMore) {
  struct Case {
    const char* name;
    std::string content;
    std::string_view shown;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"ELF", elf_header, texts::not_firmware,
       "is an ELF file"},
      {"S-records", s_records, texts::not_firmware,
       "S-record"},
      {"HTML", html_page, texts::not_firmware, "HTML page"},
      {"bad checksum", ":0400000020EF00F0FE\n:00000001FF\n", texts::bad_hex_file, "line 1: bad checksum"},
  };
  for (const Case& c : cases) {
    FormHarness w;
    w.identify_as_plain();
    // An image loaded before is no longer offered for Program.
    w.open_image(files.write("good.bin", sample_image(40)).string());
    ASSERT_TRUE(w.form.Button_prog.Enabled);
    w.take_writes();
    const auto path = files.write("refused", bytes_of(c.content));
    try {
      w.open_image(path.string());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ImageRefused& refused) {
      EXPECT_NE(std::string(refused.what()).find(c.says), std::string::npos) << c.name << ": " << refused.what();
    }
    EXPECT_EQ(w.take_writes(), std::vector<ByteArray>{identify_frame}) << c.name;
    EXPECT_FALSE(w.form.file_ready) << c.name;
    EXPECT_FALSE(w.form.Button_prog.Enabled) << c.name;
    EXPECT_TRUE(w.form.Button_open.Enabled) << c.name;
    EXPECT_EQ(w.form.Label_reason.Caption.rfind(c.shown, 0), 0u) << c.name;
    EXPECT_NE(w.form.Label_reason.Caption.find(c.says), std::string::npos) << c.name;
  }
}

TEST(ImageFile, AFileThatShrinksAfterItsSizeWasTakenFailsTheRead) {
  TempDir files;
  const auto path = files.write("shrinks.bin", sample_image(100));
  ImageFile file(path);
  ByteArray buffer(static_cast<std::size_t>(file.size()));
  std::filesystem::resize_file(path, 60);
  try {
    file.read_exact(buffer);
    ADD_FAILURE() << "a short read passed";
  } catch (const EInOutError& error) {
    EXPECT_NE(std::string(error.what()).find("60 of 100"), std::string::npos) << error.what();
  }
}

// The reader looks at the first bytes before it reads the whole file.
TEST(ImageFile, EveryReadStartsAtTheStartOfTheFile) {
  TempDir files;
  const ByteArray content = sample_image(100);
  ImageFile file(files.write("twice.bin", content));
  ByteArray head(10);
  file.read_exact(head);
  ByteArray whole(content.size());
  file.read_exact(whole);
  EXPECT_EQ(head, ByteArray(content.begin(), content.begin() + 10));
  EXPECT_EQ(whole, content);
}

TEST(ImageFile, ErrorsNameTheFileAndCarryTheSystemMessage) {
  TempDir files;
  try {
    ImageFile file(files.path() / "none.bin");
    ADD_FAILURE();
  } catch (const EInOutError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("none.bin"), std::string::npos) << text;
    EXPECT_GT(text.size(), text.find("none.bin") + std::string("none.bin\": ").size()) << "no system message: " << text;
  }
}

}  // namespace
}  // namespace tarnwick::testing
