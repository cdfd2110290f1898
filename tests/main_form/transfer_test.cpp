// Loading an image and sending it, block by block, as the window does.
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>

#include "common/crc32.h"
#include "image_file/firmware_image.h"
#include "image_file/image_file.h"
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

std::string crc_text(const ByteArray& bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc32(bytes)));
  return text;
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
  // Where the bar stands once the last block has gone out: at that block's
  // offset, or at the end for an image of whole blocks.
  std::int32_t bar_after_last_block;
  // What the last data frame carries, when it is short.
  std::int32_t short_last_block;
};

// A device that answers every data frame with block_ok, and once it holds
// the whole image also with done.
TEST_F(Transfer, WholeRunsSendEveryImageByteOnceInOrder) {
  const std::vector<RunFigures> runs = {
      {0, 0, 0, 0},   {1, 1, 0, 1},   {15, 1, 0, 15},     {16, 1, 16, 0},
      {17, 2, 16, 1}, {40, 3, 32, 8}, {1000, 63, 992, 8}, {65535, 4096, 65520, 15},
  };
  for (const RunFigures& run : runs) {
    TempDir scratch;
    FormHarness w;
    const ByteArray image = sample_image(run.size, static_cast<unsigned>(run.size));
    w.identify_as_plain();
    w.take_writes();
    w.open_image(scratch.write("image.bin", image).string());
    ASSERT_EQ(w.take_writes(),
              (std::vector<ByteArray>{identify_frame, size_frame(static_cast<std::int32_t>(run.size))}))
        << run.size;
    EXPECT_EQ(w.form.Label_info.Caption, texts::ready_to_program);

    w.form.Button_progClick();
    EXPECT_FALSE(w.form.Button_prog.Enabled);
    EXPECT_FALSE(w.form.Button_open.Enabled);
    ByteArray received;
    int data_frames = 0;
    std::int32_t last_block = 0;
    for (int guard = 0; guard < 10000; ++guard) {
      auto writes = w.take_writes();
      if (writes.empty()) break;
      for (const ByteArray& frame : writes) {
        ASSERT_TRUE(is_data_frame(frame)) << run.size;
        ASSERT_EQ(frame.back(), protocol::checksum(std::span(frame).first(frame.size() - 1)));
        received.insert(received.end(), frame.begin() + 3, frame.end() - 1);
        last_block = static_cast<std::int32_t>(frame.size()) - 4;
        ++data_frames;
        w.answer(protocol::block_ok);
        // The bar stands where the next block starts, and stays at the last
        // block's offset once that has gone out.
        if (run.size >= 16) {
          EXPECT_EQ(w.form.Label_info.Caption, texts::upgrading) << run.size;
          EXPECT_EQ(w.form.ProgressBar1.Max, static_cast<std::int32_t>(run.size)) << run.size;
          const std::int32_t frames_out = data_frames + static_cast<std::int32_t>(w.line->writes.size());
          EXPECT_EQ(w.form.ProgressBar1.Position, std::min(16 * frames_out, run.bar_after_last_block)) << run.size;
        }
      }
    }
    EXPECT_EQ(received, image) << run.size;
    EXPECT_EQ(data_frames, run.data_frames) << run.size;
    if (run.size >= 16) {
      EXPECT_EQ(w.form.ProgressBar1.Position, run.bar_after_last_block) << run.size;
    }
    EXPECT_EQ(last_block, run.short_last_block != 0 ? run.short_last_block : run.size > 0 ? 16 : 0) << run.size;

    w.answer(protocol::done);
    EXPECT_EQ(w.take_writes(), std::vector<ByteArray>{finish_frame}) << run.size;
    EXPECT_EQ(w.form.Label_info.Caption, texts::complete) << run.size;
    // The bar ends full, whatever Max an earlier run or the opening state left.
    EXPECT_EQ(w.form.ProgressBar1.Max, std::max<std::int32_t>(static_cast<std::int32_t>(run.size), 1));
    EXPECT_EQ(w.form.ProgressBar1.Position, w.form.ProgressBar1.Max);
    EXPECT_FALSE(w.form.Button_open.Enabled);
    EXPECT_FALSE(w.form.Button_prog.Enabled);
  }
}

// What the device and the user see after each step.
struct StepState {
  std::vector<ByteArray> sent;
  std::string status;
  std::int32_t bar_max, bar_position;
  bool open_enabled, program_enabled;
};

StepState snapshot(FormHarness& w) {
  const TForm1& f = w.form;
  return {w.take_writes(),         f.Label_info.Caption,  f.ProgressBar1.Max,
          f.ProgressBar1.Position, f.Button_open.Enabled, f.Button_prog.Enabled};
}

void expect_step(const StepState& got, const StepState& want, int step) {
  EXPECT_EQ(got.sent, want.sent) << "step " << step;
  EXPECT_EQ(got.status, want.status) << "step " << step;
  EXPECT_EQ(got.bar_max, want.bar_max) << "step " << step;
  EXPECT_EQ(got.bar_position, want.bar_position) << "step " << step;
  EXPECT_EQ(got.open_enabled, want.open_enabled) << "step " << step;
  EXPECT_EQ(got.program_enabled, want.program_enabled) << "step " << step;
}

TEST_F(Transfer, FortyByteWalkthroughStepByStep) {
  const ByteArray image = sample_image(40);
  const auto path = files.write("forty.bin", image);
  window.identify_as_plain();
  window.take_writes();
  const std::string ready(texts::ready_to_program), chosen(texts::choose_firmware), upgrading(texts::upgrading),
      complete(texts::complete);

  std::vector<StepState> inside_dialog;
  window.form.OpenDialog1.run = [&](TOpenDialog& dialog) {
    inside_dialog.push_back(snapshot(window));  // step 1: Open pressed
    window.answer(protocol::boot_plain);        // step 2: the reply, while the dialog is up
    inside_dialog.push_back(snapshot(window));
    dialog.FileName = path.string();
    return true;
  };
  window.form.Button_openClick();
  expect_step(inside_dialog.at(0), {{identify_frame}, chosen, 100, 0, true, false}, 1);
  expect_step(inside_dialog.at(1), {{}, chosen, 100, 0, true, false}, 2);
  expect_step(snapshot(window), {{{0x07, 0xAA, 0xD4, 0x28, 0x00, 0x00, 0x38}}, ready, 100, 0, true, true}, 3);

  window.form.Button_progClick();
  expect_step(snapshot(window), {{data_frame(image, 0, 16)}, ready, 100, 0, false, false}, 4);
  window.answer(protocol::block_ok);
  expect_step(snapshot(window), {{data_frame(image, 16, 16)}, upgrading, 40, 32, false, false}, 5);
  window.answer(protocol::block_ok);
  const StepState step6 = snapshot(window);
  expect_step(step6, {{data_frame(image, 32, 8)}, upgrading, 40, 32, false, false}, 6);
  EXPECT_EQ(step6.sent.at(0).size(), 12u);
  EXPECT_EQ(step6.sent.at(0)[0], 0x0C);

  window.answer(protocol::data_request);  // between the last block and done: the last block again
  expect_step(snapshot(window), {{data_frame(image, 32, 8)}, upgrading, 40, 32, false, false}, 6);
  window.answer(protocol::block_ok);  // after the last block: nothing more to send
  expect_step(snapshot(window), {{}, upgrading, 40, 32, false, false}, 6);
  // The device has answered every frame: a request now answers none, and
  // resending would put the last block into the device twice.
  window.answer(protocol::data_request);
  expect_step(snapshot(window), {{}, upgrading, 40, 32, false, false}, 6);

  window.answer(protocol::done);
  expect_step(snapshot(window), {{finish_frame}, complete, 40, 40, false, false}, 7);

  for (std::uint8_t code : {protocol::done, protocol::block_ok, protocol::data_request, protocol::size_rejected}) {
    window.answer(code);
  }
  expect_step(snapshot(window), {{}, complete, 40, 40, false, false}, 8);
}

TEST_F(Transfer, AnImageOfMoreThan65535BytesIsRefusedAndNothingSent) {
  load(sample_image(65536));
  EXPECT_EQ(window.take_writes(), (std::vector<ByteArray>{{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B}, identify_frame}));
  EXPECT_EQ(window.form.Label_info.Caption, texts::file_too_large);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
  EXPECT_TRUE(window.form.Button_open.Enabled);
  // The reason line says by how much.
  const std::string& reason = window.form.Label_reason.Caption;
  EXPECT_EQ(reason.rfind(texts::file_too_large, 0), 0u) << reason;
  EXPECT_NE(reason.find("65536"), std::string::npos) << reason;
  EXPECT_NE(reason.find("65535"), std::string::npos) << reason;
}

TEST_F(Transfer, SizeRejectedReopensTheWayToAnotherImage) {
  load(sample_image(100));
  window.answer(protocol::size_rejected);
  EXPECT_EQ(window.form.Label_info.Caption, texts::size_refused);
  EXPECT_TRUE(window.form.Button_open.Enabled);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
}

TEST_F(Transfer, DataRequestResendsTheBlockTheDeviceCouldNotStore) {
  const ByteArray image = sample_image(64);
  load(image);
  window.take_writes();
  window.form.Button_progClick();
  window.answer(protocol::block_ok);
  window.take_writes();
  window.answer(protocol::data_request);
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{data_frame(image, 16, 16)});
  window.answer(protocol::block_ok);
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{data_frame(image, 32, 16)});
  EXPECT_EQ(window.form.ProgressBar1.Position, 48);
}

// A device may answer the size with data_request once it is ready. Read
// only after Program's first block went out, that answer looks like a
// request for the first block again; resent at once, the block would be
// stored twice. The first block is resent only when no other reply follows.
TEST_F(Transfer, ADataRequestForTheFirstBlockWaitsToTellALateReadyFromARequest) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> replies;  // all in one read, after the first block
    bool first_block_again;
  };
  const std::vector<Case> cases = {
      {"the size's late answer, then the first block's", {protocol::data_request, protocol::block_ok}, false},
      {"the first block's own request", {protocol::data_request}, true},
  };
  for (const Case& c : cases) {
    TempDir scratch;
    FormHarness w;
    const ByteArray image = sample_image(64);
    w.identify_as_plain();
    w.open_image(scratch.write("i.bin", image).string());
    w.form.Button_progClick();
    w.take_writes();
    for (const std::uint8_t code : c.replies) w.line->queue(device_reply(code));
    w.form.Timer1Timer();
    w.clock += std::chrono::milliseconds(500);
    w.form.Timer1Timer();
    const ByteArray expected = c.first_block_again ? data_frame(image, 0, 16) : data_frame(image, 16, 16);
    EXPECT_EQ(w.take_writes(), std::vector<ByteArray>{expected}) << c.name;
  }
}

// A device that will not take a block does not keep the window resending it
// for ever: after 16 requests in a row the run ends, without finish.
TEST_F(Transfer, EndlessDataRequestsEndTheRunWithoutFinish) {
  const ByteArray image = sample_image(64);
  load(image);
  window.form.Button_progClick();
  window.answer(protocol::block_ok);
  window.take_writes();
  for (int request = 1; request <= 16; ++request) {
    window.answer(protocol::data_request);
    ASSERT_EQ(window.take_writes(), std::vector<ByteArray>{data_frame(image, 16, 16)}) << request;
  }
  EXPECT_EQ(window.form.Label_info.Caption, texts::upgrading);
  window.answer(protocol::data_request);
  EXPECT_TRUE(window.take_writes().empty());
  EXPECT_EQ(window.form.Label_info.Caption, texts::endless_requests);
  EXPECT_EQ(window.form.Label_reason.Caption, texts::run_stopped_partial);
  EXPECT_FALSE(window.form.Button_open.Enabled);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
  window.answer(protocol::done);
  EXPECT_TRUE(window.take_writes().empty()) << "the run is over: no finish";
}

TEST_F(Transfer, DataRequestSendsOnlyTheLastDataFrameAgain) {
  struct Case {
    const char* name;
    std::size_t size;
    std::function<void(FormHarness&)> before;      // after the image is loaded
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
       },
       16, 16},
      // Its block_ok answered the last block: there is nothing to send again.
      {"after the last full block's block_ok", 32,
       [](FormHarness& w) {
         w.form.Button_progClick();
         w.answer(protocol::block_ok);
         w.answer(protocol::block_ok);  // finds 0 bytes left
       },
       0, 0},
      {"empty image", 0, [](FormHarness& w) { w.form.Button_progClick(); }, 0, 0},
      {"a new image after a run of a larger one, before Program", 5,
       [](FormHarness& w) {
         TempDir earlier;
         w.open_image(earlier.write("large.bin", sample_image(40)).string());
         w.form.Button_progClick();
         w.answer(protocol::block_ok);
         w.form.Button_connectClick();
         w.identify_as_plain();
         w.open_image(earlier.write("small.bin", sample_image(5)).string());
       },
       0, 0},
  };
  for (const Case& c : cases) {
    TempDir scratch;
    FormHarness w;
    const ByteArray image = sample_image(c.size);
    w.identify_as_plain();
    w.open_image(scratch.write("i.bin", image).string());
    c.before(w);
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
  EXPECT_FALSE(window.form.Button_prog.Enabled) << "a device waiting for a size must not be sent a block";
  // The image is no longer announced: replies for it change nothing.
  window.answer(protocol::done);
  EXPECT_TRUE(window.take_writes().empty());
  EXPECT_EQ(window.form.Label_info.Caption, texts::choose_firmware);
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

// The device restarted mid-run: it holds part of the image and waits for a
// size. The run is over; a block_ok that strays in sends nothing.
TEST_F(Transfer, AnIdentificationReplyMidRunEndsTheRun) {
  load(sample_image(64));
  window.form.Button_progClick();
  window.answer(protocol::block_ok);
  window.take_writes();
  window.answer(protocol::boot_plain);
  EXPECT_EQ(window.form.Label_info.Caption, texts::choose_firmware);
  EXPECT_EQ(window.form.Label_reason.Caption, texts::device_restarted);
  EXPECT_TRUE(window.form.Button_open.Enabled);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
  for (std::uint8_t code : {protocol::block_ok, protocol::data_request, protocol::done}) window.answer(code);
  EXPECT_TRUE(window.take_writes().empty());
  EXPECT_EQ(window.form.Label_info.Caption, texts::choose_firmware);
}

// What was announced on one connection means nothing on the next: a stale
// done there is not answered with finish, and nothing says 固件完成.
TEST_F(Transfer, DisconnectForgetsTheAnnouncedImage) {
  load(sample_image(0));
  window.form.Button_connectClick();
  window.identify_as_plain();
  window.take_writes();
  window.answer(protocol::done);
  EXPECT_TRUE(window.take_writes().empty());
  EXPECT_EQ(window.form.Label_info.Caption, texts::choose_firmware);
}

// finish is what tells the device the image is complete; one that did not
// go out whole is a lost line, not 固件完成.
TEST_F(Transfer, AFinishThatDoesNotGoOutIsALostLineNotCompletion) {
  load(sample_image(16));
  window.form.Button_progClick();
  window.answer(protocol::block_ok);
  window.take_writes();
  window.line->writes_fail = true;
  window.answer(protocol::done);
  EXPECT_NE(window.form.Label_info.Caption, texts::complete);
  EXPECT_EQ(window.form.Label_info.Caption, texts::disconnected);
  EXPECT_EQ(window.form.Label_reason.Caption, std::string(texts::run_stopped_partial) + "：write failed");
  EXPECT_NE(window.form.ProgressBar1.Position, 16);
  EXPECT_EQ(window.form.Button_connect.Caption, texts::connect);
}

// A finish the port took but did not pass on whole, or never confirmed,
// leaves the port open underneath the engine's lost line: the window closes
// it, so that its disconnected look is true and 连接 opens the port again,
// and says why in the engine's words where the port has none.
TEST(TransferOnAnOpenPort, AFinishThatIsCutShortOrNeverConfirmedClosesThePortAndSaysWhy) {
  struct Case {
    const char* name;
    bool short_write;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"went out short", true, "write timed out after 5 of 6 bytes"},
      {"never confirmed", false,
       "lost the serial line before finish: the port did not confirm within 3 s that finish went out"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    FormHarness window;
    window.line->confirms_later = !each.short_write;
    TempDir files;
    window.identify_as_plain();
    window.open_image(files.write("image.bin", sample_image(16)).string());
    window.form.Button_progClick();
    window.line->writes_short = each.short_write;
    window.line->unconfirmed_output = 6;
    window.answer(protocol::block_ok);
    window.answer(protocol::done);
    ASSERT_EQ(window.take_writes().back(), finish_frame);
    if (!each.short_write) {
      window.clock += protocol::default_finish_confirm_timeout - std::chrono::milliseconds(1);
      window.form.Timer1Timer();
      EXPECT_EQ(window.form.Label_info.Caption, texts::upgrading) << "waiting, within the time";
      window.clock += std::chrono::seconds(1);
      window.form.Timer1Timer();
    }
    EXPECT_EQ(window.form.Label_info.Caption, texts::disconnected);
    EXPECT_EQ(window.form.Label_reason.Caption, std::string(texts::run_stopped_partial) + "：" + each.reason);
    EXPECT_FALSE(window.line->open) << "the port is closed with the look";
    EXPECT_EQ(window.form.Button_connect.Caption, texts::connect);
    window.line->writes_short = false;
    window.form.Button_connectClick();
    EXPECT_TRUE(window.line->open) << "连接 opens it again";
    EXPECT_EQ(window.line->opens, 2);
  }
}

// A run that loses its port says that programming stopped with part of the
// image in the device, with the system's reason.
TEST_F(Transfer, APortLostMidRunSaysTheDeviceHoldsAPartialImage) {
  load(sample_image(64));
  window.form.Button_progClick();
  window.answer(protocol::block_ok);
  window.line->hung_up = true;
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_info.Caption, texts::disconnected);
  EXPECT_EQ(window.form.Label_reason.Caption, std::string(texts::run_stopped_partial) + "：hung up");
  EXPECT_EQ(window.form.ProgressBar1.Position, 0);
}

// After a finished run the device holds the whole image: a port lost then
// is a lost port, not a stopped run.
TEST_F(Transfer, APortLostAfterAFinishedRunIsNoPartialImage) {
  load(sample_image(16));
  window.form.Button_progClick();
  window.answer(protocol::done);
  ASSERT_EQ(window.form.Label_info.Caption, texts::complete);
  window.line->hung_up = true;
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_info.Caption, texts::disconnected);
  EXPECT_EQ(window.form.Label_reason.Caption, std::string(texts::line_lost) + "：hung up");
}

// A dropped file has no dialog for the answer to Open's identify to arrive
// in: it comes after the image went out, and the image stays.
TEST_F(Transfer, ADroppedFileIsOpenedAndKeptWhenTheAnswerComesAfterIt) {
  const ByteArray image = sample_image(20);
  window.identify_as_plain();
  window.take_writes();
  window.form.open_dropped_file(files.write("dropped.bin", image).string());
  EXPECT_EQ(window.take_writes(), (std::vector<ByteArray>{identify_frame, size_frame(20)}));
  window.answer(protocol::boot_plain);
  EXPECT_EQ(window.form.Label_info.Caption, texts::ready_to_program);
  EXPECT_TRUE(window.form.Button_prog.Enabled);
  window.form.Button_progClick();
  window.answer(protocol::block_ok);
  window.answer(protocol::done);
  EXPECT_EQ(window.take_writes(),
            (std::vector<ByteArray>{data_frame(image, 0, 16), data_frame(image, 16, 4), finish_frame}));
  EXPECT_EQ(window.form.Label_info.Caption, texts::complete);

  // While Open is disabled a drop does nothing, as a click would.
  window.form.open_dropped_file(files.write("late.bin", image).string());
  EXPECT_TRUE(window.take_writes().empty());
}

TEST_F(Transfer, OpenAndProgramNeedAConnection) {
  const auto path = files.write("image.bin", sample_image(40));
  window.open_image(path.string(), false);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
  EXPECT_EQ(window.form.Label_info.Caption, texts::disconnected);
  window.form.Button_progClick();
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
    w.take_writes();
    w.open_image(std::string(utf8.begin(), utf8.end()));
    EXPECT_TRUE(w.form.Button_prog.Enabled) << path;
    EXPECT_EQ(w.take_writes(), (std::vector<ByteArray>{identify_frame, size_frame(33)})) << path;
    w.form.Button_progClick();
    w.answer(protocol::block_ok);
    w.answer(protocol::block_ok);
    EXPECT_EQ(w.take_writes(),
              (std::vector<ByteArray>{data_frame(image, 0, 16), data_frame(image, 16, 16), data_frame(image, 32, 1)}))
        << path;
  }
}

TEST_F(Transfer, PathsThatNameNoFileStopQuietly) {
  load(sample_image(20));
  for (const auto& path : {files.path() / "missing.bin", files.path()}) {
    window.take_writes();
    window.open_image(path.string());
    EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{identify_frame}) << path;
    EXPECT_FALSE(window.form.Button_prog.Enabled) << path;
    EXPECT_EQ(window.form.Label_info.Caption, texts::choose_firmware) << path;
  }
}

TEST_F(Transfer, OpenLoadsTheProgramMemoryOfAHexFileAndSaysWhatWasLeftOut) {
  const auto hex =
      files.write("firmware.hex", bytes_of(data_record(0x0040, {1, 2}) + data_record(0x0044, {3}) +
                                           linear_record(0x0030) + data_record(0, {0x00, 0x22}) + end_record));
  window.identify_as_plain();
  window.take_writes();
  window.open_image(hex.string());
  const ByteArray image{1, 2, 0xFF, 0xFF, 3};
  EXPECT_EQ(window.take_writes(), (std::vector<ByteArray>{identify_frame, size_frame(5)}));
  EXPECT_TRUE(window.form.Button_prog.Enabled);
  EXPECT_EQ(window.form.Label_info.Caption, texts::ready_to_program);
  // In the window's language: the file, what goes, its size and CRC-32, and what was left out.
  const std::string& reason = window.form.Label_reason.Caption;
  EXPECT_EQ(reason, "已载入 firmware.hex（Intel HEX）：发送 0x000040 至 0x000044，5 字节，CRC-32 0x" + crc_text(image) +
                        "；未发送程序存储器以外的 2 字节（0x300000-0x300001）");
  // The tooltip names the file by its whole path.
  EXPECT_EQ(window.form.Label_reason.Hint,
            "已载入 " + hex.string() + reason.substr(std::string_view("已载入 firmware.hex").size()));

  // The image goes out as it was loaded.
  window.form.Button_progClick();
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{data_frame(image, 0, 5)});

  // A binary image is named with its size and CRC-32, and nothing of the HEX file stays.
  window.form.Button_connectClick();
  window.identify_as_plain();
  const ByteArray plain = sample_image(20);
  window.open_image(files.write("plain.bin", plain).string());
  EXPECT_EQ(window.form.Label_reason.Caption, "已载入 plain.bin：20 字节，CRC-32 0x" + crc_text(plain));
}

TEST_F(Transfer, AHexFileSpanningMoreThan65535BytesIsRefusedLikeALargeFile) {
  load(sample_image(40));
  window.take_writes();
  window.open_image(
      files.write("wide.hex", bytes_of(data_record(0, {1}) + linear_record(1) + data_record(0, {2}) + end_record))
          .string());
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{identify_frame});
  EXPECT_EQ(window.form.Label_info.Caption, texts::file_too_large);
  EXPECT_NE(window.form.Label_reason.Caption.find("65537"), std::string::npos) << window.form.Label_reason.Caption;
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
      {"ELF", elf_header, texts::not_firmware, "is an ELF file"},
      {"S-records", s_records, texts::not_firmware, "S-record"},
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
    EXPECT_FALSE(w.form.Button_prog.Enabled) << c.name;
    EXPECT_TRUE(w.form.Button_open.Enabled) << c.name;
    EXPECT_EQ(w.form.Label_reason.Caption.rfind(c.shown, 0), 0u) << c.name;
    EXPECT_NE(w.form.Label_reason.Caption.find(c.says), std::string::npos) << c.name;
  }
}

// A binary image can happen to look like text; the window cannot take an
// option as the flasher does, so the refusal asks, 否 by default.
TEST_F(Transfer, AFileThatLooksLikeTextIsSentAsItIsOnlyWhenTheUserSaysYes) {
  struct Case {
    const char* name;
    std::string content;
    bool asked;  // ELF, S-records and HTML are plainly not an image: no question
  };
  const std::vector<Case> cases = {
      {"text", "This is the firmware for the board.\nFlash it with the tool.\n", true},
      {"hex dump", "20 EF 00 F0 11 00 10 00\n8A 6A 93 90 02 6A 00 0E\n", true},
      {"ELF", elf_header, false},
      {"S-records", s_records, false},
      {"HTML", html_page, false},
  };
  for (const Case& c : cases) {
    for (const bool yes : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (yes ? ", 是" : ", 否"));
      FormHarness w;
      w.identify_as_plain();
      std::vector<std::string> questions;
      w.form.QuestionBox1.run = [&](const std::string& question) {
        questions.push_back(question);
        return yes;
      };
      w.take_writes();
      const ByteArray content = bytes_of(c.content);
      const auto path = files.write("notes.bin", content);
      bool refused = false;
      try {
        w.open_image(path.string());
      } catch (const ImageRefused&) {
        refused = true;
      }
      ASSERT_EQ(questions.size(), c.asked ? 1u : 0u);
      if (!c.asked) {
        EXPECT_TRUE(refused) << "refused in a message box, as before";
        EXPECT_EQ(w.take_writes(), std::vector<ByteArray>{identify_frame});
        continue;
      }
      EXPECT_FALSE(refused) << "the question is the refusal's box: no second box";
      const std::string& question = questions.front();
      EXPECT_EQ(question.rfind(std::string(texts::not_firmware) + "：image \"", 0), 0u) << question;
      EXPECT_NE(question.find(texts::send_as_is_question), std::string::npos) << question;
      EXPECT_EQ(question.find("--format"), std::string::npos) << "the window has no such option: " << question;
      if (!yes) {
        EXPECT_EQ(w.take_writes(), std::vector<ByteArray>{identify_frame});
        EXPECT_FALSE(w.form.Button_prog.Enabled);
        EXPECT_EQ(w.form.Label_reason.Caption.rfind(texts::not_firmware, 0), 0u) << w.form.Label_reason.Caption;
        continue;
      }
      // 是: byte for byte, as `--format bin` sends it.
      const auto size = static_cast<std::int32_t>(content.size());
      EXPECT_EQ(w.take_writes(), (std::vector<ByteArray>{identify_frame, size_frame(size)}));
      ASSERT_TRUE(w.form.Button_prog.Enabled);
      EXPECT_EQ(w.form.Label_info.Caption, texts::ready_to_program);
      w.form.Button_progClick();
      EXPECT_EQ(w.take_writes(), std::vector<ByteArray>{data_frame(content, 0, 16)});
    }
  }
}

// A HEX file and a binary image that merely starts like text are loaded
// without a question.
TEST_F(Transfer, HexAndBinaryImagesAreLoadedWithoutAQuestion) {
  const std::vector<ByteArray> images = {bytes_of(data_record(0, {1, 2, 3}) + end_record), sample_image(40)};
  for (const ByteArray& content : images) {
    FormHarness w;
    w.identify_as_plain();
    int asked = 0;
    w.form.QuestionBox1.run = [&](const std::string&) { return ++asked, true; };
    w.open_image(files.write("image", content).string());
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(w.form.Button_prog.Enabled);
  }
}

TEST(ImageFile, AFileThatShrinksAfterItsSizeWasTakenFailsTheRead) {
  TempDir files;
  const auto path = files.write("shrinks.bin", sample_image(100));
  ImageFile file = ImageFile::open(path).value();
  ByteArray buffer(static_cast<std::size_t>(file.size().value()));
  std::filesystem::resize_file(path, 60);
  const FileResult<void> read = file.read_exact(buffer);
  ASSERT_FALSE(read) << "a short read passed";
  EXPECT_NE(read.error().find("60 of 100"), std::string::npos) << read.error();
}

// The reader looks at the first bytes before it reads the whole file.
TEST(ImageFile, EveryReadStartsAtTheStartOfTheFile) {
  TempDir files;
  const ByteArray content = sample_image(100);
  ImageFile file = ImageFile::open(files.write("twice.bin", content)).value();
  ByteArray head(10);
  EXPECT_TRUE(file.read_exact(head));
  ByteArray whole(content.size());
  EXPECT_TRUE(file.read_exact(whole));
  EXPECT_EQ(head, ByteArray(content.begin(), content.begin() + 10));
  EXPECT_EQ(whole, content);
}

TEST(ImageFile, ErrorsNameTheFileAndCarryTheSystemMessage) {
  TempDir files;
  const FileResult<ImageFile> file = ImageFile::open(files.path() / "none.bin");
  ASSERT_FALSE(file);
  const std::string& text = file.error();
  EXPECT_NE(text.find("none.bin"), std::string::npos) << text;
  EXPECT_GT(text.size(), text.find("none.bin") + std::string("none.bin\": ").size()) << "no system message: " << text;
}

}  // namespace
}  // namespace tarnwick::testing
