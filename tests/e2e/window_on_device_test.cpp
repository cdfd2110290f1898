// The window's behaviour against the simulated device over a real
// pseudo-terminal: connection, identification, whole programming runs.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <string>
#include <utility>

#include "image_file/firmware_image.h"
#include "protocol/frames.h"
#include "tests/e2e/window_on_device.h"
#include "tests/support/hex_records.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/srec_cat.h"

namespace tarnwick::testing {
namespace {

// The first byte equals the frame's length in bytes, 6 here. Both constants are spelled out
// instead of built by the protocol code, so a change in its encoding shows up as a mismatch.
const ByteArray identify_frame{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B};
const ByteArray finish_frame{0x06, 0xAA, 0x6E, 0x17, 0x00, 0xC0};

// The bytes come from the protocol's own builder, so comparing against them pins how the image is
// cut and in what order it goes out, not the encoding. offset + length must stay within the image,
// because subspan does not check its range.
ByteArray data_frame(const ByteArray& image, std::size_t offset, std::size_t length) {
  ByteArray frame;
  protocol::build_data_frame(frame, std::span(image).subspan(offset, length));
  return frame;
}

TEST(WindowOnDevice, ConnectSendsIdentifyAndShowsTheBootloaderKind) {
  struct Case {
    sim::BootKind kind;
    std::string_view shown;
  };
  for (const Case& c : {Case{sim::BootKind::plain, texts::plain_bootloader},
                        Case{sim::BootKind::encrypted, texts::encrypted_bootloader}}) {
    // The kind is fixed when the simulated device is built, so each case needs a window of its
    // own.
    WindowOnDevice window(sim::DeviceOptions{.kind = c.kind});
    window.connect();
    // Nothing has ticked yet, so the answer cannot have been dispatched and the label still shows
    // the connecting text.
    EXPECT_EQ(window.form.Label_info.Caption, texts::connecting);
    ASSERT_TRUE(window.tick_until([&] { return window.form.Label_code.Caption == c.shown; }));
    EXPECT_EQ(window.form.Label_info.Caption, texts::choose_firmware);
    EXPECT_TRUE(window.form.Button_open.Enabled);
    // Exact equality also rules out a second identify sent while waiting for the answer.
    EXPECT_EQ(window.device.host_bytes(), identify_frame);

    // The same button disconnects when the window is connected; everything the identification
    // filled in or enabled must be undone.
    window.form.Button_connectClick();
    EXPECT_EQ(window.form.Label_info.Caption, texts::disconnected);
    EXPECT_EQ(window.form.Button_connect.Caption, texts::connect);
    EXPECT_EQ(window.form.Label_code.Caption, "");
    EXPECT_FALSE(window.form.Button_open.Enabled);
    EXPECT_EQ(window.form.input_handle(), -1);
  }
}

// The status names the cause: busy for a port another program holds, not
// found for a missing one.
TEST(WindowOnDevice, MissingOrHeldPortsSayWhichAndChangeNothing) {
  WindowOnDevice window;
  const TerminalHost holder(window.device.path());
  ASSERT_EQ(flock(holder.fd(), LOCK_EX | LOCK_NB), 0);
  for (const auto& [port, heading] : {std::pair{window.device.path(), texts::port_busy},
                                      std::pair{std::string("/dev/ttyNoSuchPort9"), texts::port_not_found}}) {
    window.connect(port);
    EXPECT_EQ(window.form.Label_info.Caption, heading) << port;
    EXPECT_EQ(window.form.Button_connect.Caption, texts::connect) << port;
    EXPECT_TRUE(window.form.ComboBox_com.Enabled) << port;
    EXPECT_FALSE(window.form.Timer1.Enabled) << port;
    EXPECT_EQ(window.form.Button_connect.Caption, texts::connect) << port;
  }
  EXPECT_TRUE(window.device.host_bytes().empty());
}

TEST(WindowOnDevice, PortNamesThatAreNotSerialPortsSaySoAndSendNothing) {
  WindowOnDevice window;
  const auto regular = window.files.write("not-a-port", {0x01, 0x02});
  for (const std::string& port :
       {regular.string(), window.files.path().string(), std::string("/dev/null"), std::string("/dev/../dev/null"),
        regular.parent_path().string() + "/../" + regular.parent_path().filename().string() + "/not-a-port",
        std::string("")}) {
    window.form.ComboBox_com.Text = port;
    window.form.ComboBox_baud.Text = "19200";
    window.form.Button_connectClick();
    if (port.empty()) {
      EXPECT_EQ(window.form.Label_reason.Caption, texts::choose_port);
    } else {
      // Not 该端口现在很忙: nothing holds it; the status says what it is.
      EXPECT_NE(window.form.Label_info.Caption, texts::port_busy) << "'" << port << "'";
      EXPECT_TRUE(window.form.Label_reason.Caption.starts_with(window.form.Label_info.Caption))
          << "'" << port << "': " << window.form.Label_reason.Caption;
    }
    EXPECT_EQ(window.form.Button_connect.Caption, texts::connect) << port;
    EXPECT_EQ(window.form.input_handle(), -1) << port;
  }
  EXPECT_EQ(std::filesystem::file_size(regular), 2u) << "nothing was written into the file";
  EXPECT_TRUE(window.device.host_bytes().empty());
}

TEST(WindowOnDevice, ImagesThatCannotBeFlashed) {
  // A folder or a broken link names no file: Open stops quietly. An empty
  // image goes to the device, which refuses the size.
  WindowOnDevice window;
  ASSERT_TRUE(window.connect_and_identify());
  const auto broken = window.files.path() / "broken.bin";
  // The target is never created; a symbolic link can be made without one.
  std::filesystem::create_symlink(window.files.path() / "gone.bin", broken);
  for (const auto& path : {window.files.path(), broken}) {
    // open() returns whether Open's identify was answered, not whether the file was accepted, so
    // it holds for these paths too.
    ASSERT_TRUE(window.open(path)) << path;
    EXPECT_FALSE(window.form.Button_prog.Enabled) << path;
  }
  ASSERT_TRUE(window.open(window.files.write("empty.bin", {})));
  EXPECT_TRUE(window.tick_until([&] { return window.status_is(texts::size_refused); }));
  EXPECT_FALSE(window.form.Button_prog.Enabled);
  const auto frames = window.device.host_frames();
  // One identify for Connect, three for the folder, the link and the empty file, and one size
  // frame: 1 + 3 + 1 = 5. The folder and the link therefore sent no size.
  ASSERT_EQ(frames.size(), 5u) << "an identify for Connect and each Open, and one size frame";
  EXPECT_EQ(frames.back(), (ByteArray{0x07, 0xAA, 0xD4, 0x00, 0x00, 0x00, 0x10}));
}

TEST(WindowOnDevice, TheAssembledSampleLeavesTheSrecCatImageOnTheDevice) {
  if (!srec_cat_available()) GTEST_SKIP() << "srec_cat is not installed (Debian package srecord)";
  const std::filesystem::path sample = std::filesystem::path(TARNWICK_SAMPLES_DIR) / "blink.hex";
  const std::optional<ByteArray> expected = srec_cat_image(sample, 0);
  ASSERT_TRUE(expected.has_value());
  WindowOnDevice window;
  ASSERT_TRUE(window.connect_and_identify());
  ASSERT_TRUE(window.open(sample));
  EXPECT_EQ(window.form.Label_info.Caption, texts::ready_to_program);
  EXPECT_NE(window.form.Label_reason.Caption.find("未发送程序存储器以外的"), std::string::npos)
      << window.form.Label_reason.Caption;
  ASSERT_TRUE(window.program());
  ASSERT_TRUE(window.device_saved_an_image());
  EXPECT_EQ(window.saved_image(), *expected);
}

TEST(WindowOnDevice, FilesThatAreNotFirmwareAreRefusedAndNothingFollowsTheIdentify) {
  WindowOnDevice window;
  ASSERT_TRUE(window.connect_and_identify());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"firmware.elf", elf_header},
      {"firmware.s19", s_records},
      {"firmware.bin", html_page},
  };
  for (const auto& [name, content] : files) {
    const auto path = window.files.write(name, ByteArray(content.begin(), content.end()));
    // The refusal is thrown out of the click after the dialog has returned, so Open's identify has
    // already gone out and counts in the total below.
    EXPECT_THROW(window.open(path), ImageRefused) << name;
    // rfind with position 0 matches only at the start: the label must begin with this text and may
    // go on with details.
    EXPECT_EQ(window.form.Label_reason.Caption.rfind(texts::not_firmware, 0), 0u) << name;
    EXPECT_FALSE(window.form.Button_prog.Enabled) << name;
    EXPECT_TRUE(window.form.Button_open.Enabled) << name;
  }
  // The condition never holds, so this just ticks for 200 ms to give a stray frame time to appear;
  // the false result is expected.
  window.tick_until([] { return false; }, 200ms);
  EXPECT_EQ(window.device.host_frames(), std::vector<ByteArray>(4, identify_frame))
      << "an identify for Connect and each Open, nothing else";
}

TEST(WindowOnDevice, LettersInTheRateBoxAreAnErrorAndTheWindowStaysDisconnected) {
  WindowOnDevice window;
  // connect() would write 19200 into the rate box, so the fields are filled directly.
  window.form.ComboBox_com.Text = window.device.path();
  window.form.ComboBox_baud.Text = "fast";
  EXPECT_THROW(window.form.Button_connectClick(), EConvertError);
  EXPECT_FALSE(window.form.Timer1.Enabled);
  EXPECT_EQ(window.form.Label_info.Caption, texts::disconnected);
  EXPECT_TRUE(window.device.host_bytes().empty());
}

TEST(WindowOnDevice, ADeviceThatHangsUpLeavesTheWindowDisconnected) {
  WindowOnDevice window;
  ASSERT_TRUE(window.connect_and_identify());
  window.device.hang_up();
  // No button is clicked: the window has to notice the hang-up during its own ticks and stop its
  // timer.
  ASSERT_TRUE(window.tick_until([&] { return !window.form.Timer1.Enabled; }, 5s));
  EXPECT_EQ(window.form.Label_info.Caption, texts::disconnected);
  EXPECT_EQ(window.form.Button_connect.Caption, texts::connect);
  EXPECT_TRUE(window.form.ComboBox_com.Enabled);
  EXPECT_FALSE(window.form.Timer1.Enabled);
  EXPECT_FALSE(window.form.Button_open.Enabled);
}

TEST(WindowOnDevice, FortyByteRunFrameForFrame) {
  WindowOnDevice window;
  const ByteArray image = sample_image(40);
  const auto path = window.files.write("forty.bin", image);
  ASSERT_TRUE(window.connect_and_identify());
  ASSERT_TRUE(window.open(path));
  EXPECT_EQ(window.form.Label_info.Caption, texts::ready_to_program);
  EXPECT_TRUE(window.form.Button_prog.Enabled);
  ASSERT_TRUE(window.program());
  // program() returns as soon as the label says complete. The stored image is waited for
  // separately, because saved_image() gives an empty array when there is none yet.
  ASSERT_TRUE(window.device_saved_an_image());
  EXPECT_EQ(window.saved_image(), image);
  // Identify goes out twice, for Connect and for Open. The size frame carries 40 as 0x28, and the
  // image follows as 16 + 16 + 8 bytes, the last block short and not padded, before the finish
  // frame.
  EXPECT_EQ(window.device.host_frames(), (std::vector<ByteArray>{identify_frame,
                                                                 identify_frame,
                                                                 {0x07, 0xAA, 0xD4, 0x28, 0x00, 0x00, 0x38},
                                                                 data_frame(image, 0, 16),
                                                                 data_frame(image, 16, 16),
                                                                 data_frame(image, 32, 8),
                                                                 finish_frame}));
  // Progress counts image bytes, not blocks: 40 rather than 3.
  EXPECT_EQ(window.form.ProgressBar1.Max, 40);
  EXPECT_EQ(window.form.ProgressBar1.Position, 40);
  EXPECT_FALSE(window.form.Button_open.Enabled);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
}

TEST(WindowOnDevice, TheDeviceReceivesExactlyTheImage) {
  // With blocks of 16 these sizes give a single one-byte block, one full block plus 1 byte, 62
  // full blocks plus 8, and 4095 full blocks plus 15.
  for (const std::size_t size : {1u, 17u, 1000u, 65535u}) {
    WindowOnDevice window;
    const ByteArray image = sample_image(size, static_cast<unsigned>(size));
    const auto path = window.files.write("image.bin", image);
    ASSERT_TRUE(window.connect_and_identify()) << size;
    ASSERT_TRUE(window.open(path)) << size;
    // tick_until sleeps at least 1 ms per pass and the largest image takes 4096 blocks, hence a
    // limit above program()'s default of 60 s.
    ASSERT_TRUE(window.program(120s)) << size << ": " << window.form.Label_info.Caption;
    ASSERT_TRUE(window.device_saved_an_image()) << size;
    EXPECT_EQ(window.saved_image(), image) << size;
    EXPECT_EQ(window.form.ProgressBar1.Position, static_cast<std::int32_t>(size)) << size;
  }
}

TEST(WindowOnDevice, AnImageTheDeviceRefusesShowsTheRefusal) {
  // The image is one byte over the limit, the smallest size that must be refused.
  WindowOnDevice window(sim::DeviceOptions{.max_size = 100});
  const auto path = window.files.write("big.bin", sample_image(101));
  ASSERT_TRUE(window.connect_and_identify());
  ASSERT_TRUE(window.open(path));
  // open() succeeds because its identify was answered; the refusal is a later reply and may need
  // further ticks to show.
  ASSERT_TRUE(window.tick_until([&] { return window.status_is(texts::size_refused); }));
  EXPECT_TRUE(window.form.Button_open.Enabled);
  EXPECT_FALSE(window.form.Button_prog.Enabled);
}

}  // namespace
}  // namespace tarnwick::testing
