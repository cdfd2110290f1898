// tarnwick-cli against a simulated PIC18 running our bootloader. A run counts
// only when the bytes are in the chip: its program memory from 0x0800 equals
// the image, and the flashed application starts and answers on the USART.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/chip/chip.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

const std::string cli = TARNWICK_CLI_EXECUTABLE;

ProcessResult flash(const Chip& chip, std::uint32_t baud, const std::string& image,
                    std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = {"flash", "--port", chip.port(), "--baud", std::to_string(baud)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(image);
  return run_process(cli, arguments, std::chrono::seconds(90));
}

// Whether the application the chip runs says its line when asked.
bool application_answers(const Chip& chip) {
  TerminalHost host(chip.port());
  termios raw{};
  tcgetattr(host.fd(), &raw);
  cfmakeraw(&raw);
  tcsetattr(host.fd(), TCSANOW, &raw);
  host.write_all({'?'});
  std::string heard;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (heard.find(app_line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const ByteArray got = host.read_bytes(64, std::chrono::milliseconds(200));
    heard.append(got.begin(), got.end());
  }
  return heard.find(app_line) != std::string::npos;
}

// How many size and data frames (kind 0xD4) a --verbose run says it sent.
std::ptrdiff_t data_kind_frames_sent(const ProcessResult& run) {
  const std::regex data_kind_frame(R"(> [0-9a-f]{2} aa d4 )");
  std::ptrdiff_t sent = 0;
  for (const std::string* text : {&run.out, &run.err}) {
    sent += std::distance(std::sregex_iterator(text->begin(), text->end(), data_kind_frame), std::sregex_iterator());
  }
  return sent;
}

ChipSetup chip_setup(const Part& part, std::uint32_t baud,
                     std::vector<std::pair<std::string, std::string>> bridge = {}) {
  ChipSetup setup;
  setup.part = part;
  setup.baud = baud;
  setup.bridge = std::move(bridge);
  return setup;
}

std::string described(const ProcessResult& run, const Chip& chip) {
  return "exit " + std::to_string(run.exit_status) + "\nstdout: " + run.out + "\nstderr: " + run.err + "\ngpsim:\n" +
         chip.log();
}

// An image of `size` bytes: the test application, then bytes that differ
// from block to block, so that a block written at the wrong place shows.
std::string padded_application(const Part& part, std::uint32_t baud, std::size_t size, const TempDir& dir) {
  ByteArray image = hex_image(test_app_hex(part, baud), application_start, part.flash_end, dir);
  image.resize(std::max(image.size(), std::size_t{0x100}), 0xFF);
  for (std::size_t i = image.size(); i < size; ++i) image.push_back(static_cast<std::uint8_t>((i * 7 + i / 16) & 0xFF));
  image.resize(size);
  return dir.write("image.bin", image).string();
}

struct WholeImage {
  const Part* part;
  std::uint32_t baud;
};

class ChipWholeImage : public ::testing::TestWithParam<WholeImage> {};

TEST_P(ChipWholeImage, TheApplicationIsInTheChipAndRuns) {
  const auto [part, baud] = GetParam();
  TempDir dir;
  Chip chip(chip_setup(*part, baud));
  const std::string app = test_app_hex(*part, baud);
  // No --settle: the bootloader asks for the first block as soon as it has the size.
  const ProcessResult run = flash(chip, baud, app);
  ASSERT_EQ(run.exit_status, 0) << described(run, chip);
  const ByteArray image = hex_image(app, application_start, part->flash_end, dir);
  EXPECT_EQ(chip.application_memory(image.size()), image);
  EXPECT_TRUE(application_answers(chip)) << chip.log();
}

INSTANTIATE_TEST_SUITE_P(Parts, ChipWholeImage,
                         ::testing::Values(WholeImage{&p18f452, 19200}, WholeImage{&p18f452, 115200},
                                           WholeImage{&p18f4550, 115200}, WholeImage{&p18f4620, 115200}),
                         [](const ::testing::TestParamInfo<WholeImage>& row) {
                           return row.param.part->name + "_" + std::to_string(row.param.baud);
                         });

// With no settle time the first block leaves at once and crosses the chip's
// data_request for the size: the chip must take it while it answers, or its
// two-byte receive buffer overruns and the block has to go again.
TEST(ChipWholeImageAtOnce, TheFirstBlockCrossingTheAnswerToTheSizeIsTakenOnce) {
  TempDir dir;
  Chip chip(chip_setup(p18f452, 115200));
  const std::string app = test_app_hex(p18f452, 115200);
  const ProcessResult run = flash(chip, 115200, app, {"--settle", "0", "--verbose"});
  ASSERT_EQ(run.exit_status, 0) << described(run, chip);
  const ByteArray image = hex_image(app, application_start, p18f452.flash_end, dir);
  // The size and each block once.
  EXPECT_EQ(data_kind_frames_sent(run), static_cast<std::ptrdiff_t>(1 + (image.size() + 15) / 16))
      << run.out << run.err;
  EXPECT_EQ(chip.application_memory(image.size()), image);
}

TEST(ChipImageSize, TheLargestImageFillsTheChipAndOneByteMoreIsRefused) {
  TempDir dir;
  Chip chip(chip_setup(p18f452, 115200));
  const std::size_t largest = p18f452.flash_end - application_start;

  const std::string too_large = padded_application(p18f452, 115200, largest + 1, dir);
  const ProcessResult refused = flash(chip, 115200, too_large, {"--format", "bin"});
  EXPECT_NE(refused.exit_status, 0) << described(refused, chip);
  EXPECT_NE(refused.err.find("refused the image size (" + std::to_string(largest + 1) + " bytes)"), std::string::npos)
      << refused.err;

  const std::string image_file = padded_application(p18f452, 115200, largest, dir);
  const ProcessResult run = flash(chip, 115200, image_file, {"--format", "bin"});
  ASSERT_EQ(run.exit_status, 0) << described(run, chip);
  std::ifstream in(image_file, std::ios::binary);
  const ByteArray image(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(chip.application_memory(image.size()), image);
  EXPECT_TRUE(application_answers(chip)) << chip.log();
}

// Host bytes counted from the first: identify is 1-6, the size 7-13, the
// first data frame 14-33, the second 34-53.
struct LineFault {
  std::string name;
  std::vector<std::pair<std::string, std::string>> bridge;
  bool recovers;  // the chip asks again and the run completes; otherwise it fails in words
};

class ChipLineFault : public ::testing::TestWithParam<LineFault> {};

TEST_P(ChipLineFault, ResendsOrFailsClearlyButNeverClaimsAWrongImage) {
  const LineFault& fault = GetParam();
  TempDir dir;
  Chip chip(chip_setup(p18f452, 115200, fault.bridge));
  const std::string app = test_app_hex(p18f452, 115200);
  const ProcessResult run = flash(chip, 115200, app, {"--timeout", "1", "--verbose"});
  const ByteArray image = hex_image(app, application_start, p18f452.flash_end, dir);
  if (fault.recovers) {
    ASSERT_EQ(run.exit_status, 0) << described(run, chip);
    // The damaged block went again: the fault was met, not missed.
    EXPECT_EQ(data_kind_frames_sent(run), static_cast<std::ptrdiff_t>(1 + (image.size() + 15) / 16 + 1))
        << run.out << run.err;
  } else {
    ASSERT_NE(run.exit_status, 0) << described(run, chip);
    EXPECT_NE(run.err.find("tarnwick-cli: "), std::string::npos) << run.err;
    // The block that went in is written but for the application's first 8
    // bytes, its reset vector, which waits for done: those read as erased, as
    // the rest of the row does (0xFF on the part; gpsim 0.31 erases to 0x00).
    const ByteArray written = chip.application_memory(32);
    const ByteArray erased(written.begin() + 16, written.begin() + 24);
    EXPECT_EQ(ByteArray(written.begin(), written.begin() + 8), erased);
    EXPECT_NE(ByteArray(image.begin(), image.begin() + 8), erased);
    EXPECT_EQ(ByteArray(written.begin() + 8, written.begin() + 16), ByteArray(image.begin() + 8, image.begin() + 16));
    return;
  }
  EXPECT_EQ(chip.application_memory(image.size()), image);
  EXPECT_TRUE(application_answers(chip)) << chip.log();
}

INSTANTIATE_TEST_SUITE_P(Faults, ChipLineFault,
                         ::testing::Values(
                             // The frame arrives short: the silence after it makes the chip ask again.
                             LineFault{"byte_lost_in_a_block", {{"DROP", "40"}}, true},
                             // The checksum fails: data_request, and the host sends the block again.
                             LineFault{"bit_flipped_in_a_block", {{"FLIP", "45:3"}}, true},
                             LineFault{"bit_flipped_in_a_checksum", {{"FLIP", "53:0"}}, true},
                             // A length byte beyond any frame: nothing the chip can read as a block, no reply.
                             LineFault{"bit_flipped_in_a_length", {{"FLIP", "34:4"}}, false}),
                         [](const ::testing::TestParamInfo<LineFault>& row) { return row.param.name; });

// gpsim 0.31 halts the simulation at an MCLR reset, so what the chip does
// after it is not seen here; ChipPowerLoss shows it after a loss of power.
TEST(ChipReset, AResetMidRunFailsInWords) {
  TempDir dir;
  // MCLR pulled low once the third data frame is in: part of the image is written.
  Chip chip(chip_setup(p18f452, 115200, {{"RESET_AT", "73"}}));
  const std::string image_file = padded_application(p18f452, 115200, 1024, dir);
  const ProcessResult cut = flash(chip, 115200, image_file, {"--format", "bin", "--timeout", "1"});
  EXPECT_NE(cut.exit_status, 0) << described(cut, chip);
  EXPECT_NE(cut.err.find("tarnwick-cli: no reply after block 3 of 64"), std::string::npos) << cut.err;
  EXPECT_EQ(cut.out.find("flashed"), std::string::npos) << cut.out;
}

// The part loses its power mid-run and comes back with the flash it kept,
// the host's port open throughout: the run fails in words, the half image
// has no reset vector, so the bootloader stays after its wait, and the next
// run flashes the chip.
TEST(ChipPowerLoss, MidRunFailsInWordsAndTheNextRunFlashesTheChip) {
  TempDir dir;
  // The power goes once the third data frame is in.
  Chip chip(chip_setup(p18f452, 115200, {{"POWER_OFF_AT", "73"}}));
  const std::string image_file = padded_application(p18f452, 115200, 1024, dir);
  const ProcessResult cut = flash(chip, 115200, image_file, {"--format", "bin", "--timeout", "1"});
  ASSERT_NE(cut.exit_status, 0) << described(cut, chip);
  EXPECT_NE(cut.err.find("tarnwick-cli: no reply after block 3 of 64"), std::string::npos) << cut.err;
  EXPECT_EQ(cut.out.find("flashed"), std::string::npos) << cut.out;

  chip.power_up_again();
  std::ifstream in(image_file, std::ios::binary);
  const ByteArray image(std::istreambuf_iterator<char>(in), {});
  // Two blocks were in when the power went; the third had not been handled.
  const ByteArray kept = chip.application_memory(64);
  EXPECT_EQ(ByteArray(kept.begin() + 8, kept.begin() + 32), ByteArray(image.begin() + 8, image.begin() + 32));
  EXPECT_EQ(ByteArray(kept.begin(), kept.begin() + 8), ByteArray(kept.begin() + 32, kept.begin() + 40))
      << "the reset vector reads as erased, as the rest of the row does";
  // Well after the bootloader's wait: it is still there for the host.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProcessResult run = flash(chip, 115200, image_file, {"--format", "bin"});
  ASSERT_EQ(run.exit_status, 0) << described(run, chip);
  EXPECT_EQ(chip.application_memory(image.size()), image);
  EXPECT_TRUE(application_answers(chip)) << chip.log();
}

// After power-up the bootloader waits 1 s for identify: without one it starts
// the application that is there, and with one it stays for the host.
TEST(ChipPowerUp, StartsTheApplicationThereWhenNobodyAsks) {
  ChipSetup setup = chip_setup(p18f452, 115200);
  setup.preloaded = test_app_hex(p18f452, 115200);
  const Chip chip(setup);
  EXPECT_TRUE(application_answers(chip)) << chip.log();
}

TEST(ChipPowerUp, StaysInTheBootloaderForAHostThatAsksInTime) {
  TempDir dir;
  ChipSetup setup = chip_setup(p18f452, 115200);
  setup.preloaded = test_app_hex(p18f452, 115200);
  // Paced to real time, so that the host's first identify comes within the part's second.
  setup.realtime = true;
  const Chip chip(setup);
  const std::string image_file = padded_application(p18f452, 115200, 1024, dir);
  const ProcessResult run = flash(chip, 115200, image_file, {"--format", "bin"});
  ASSERT_EQ(run.exit_status, 0) << described(run, chip);
  std::ifstream in(image_file, std::ios::binary);
  const ByteArray image(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(chip.application_memory(image.size()), image);
}

// The simulated device with --chip answers as the chip does: the same host
// bytes get the same reply bytes from both, faults included.
std::vector<ByteArray> conversation(const std::string& port) {
  TerminalHost host(port);
  termios raw{};
  tcgetattr(host.fd(), &raw);
  cfmakeraw(&raw);
  tcsetattr(host.fd(), TCSANOW, &raw);
  const auto frame = [](ByteArray bytes) {
    unsigned sum = 0x8B;
    for (const std::uint8_t byte : bytes) sum += byte;
    bytes.push_back(static_cast<std::uint8_t>(sum));
    return bytes;
  };
  const auto size = [&](std::uint32_t bytes) {
    return frame({0x07, 0xAA, 0xD4, static_cast<std::uint8_t>(bytes), static_cast<std::uint8_t>(bytes >> 8), 0x00});
  };
  ByteArray block = {0x14, 0xAA, 0xD4};
  for (std::uint8_t i = 0; i < 16; ++i) block.push_back(static_cast<std::uint8_t>(0x30 + i));
  block = frame(block);
  const std::vector<ByteArray> host_sends = {
      frame({0x06, 0xAA, 0x6E, 0xD2, 0x00}),      // identify
      size(30721),                                // one byte more than the 18F452 takes
      size(32),                                   // ready at once: data_request
      ByteArray(block.begin(), block.end() - 1),  // a byte lost: asked for again after the silence
      block,
      block,  // the last block: done
  };
  std::vector<ByteArray> replies;
  for (const ByteArray& bytes : host_sends) {
    host.write_all(bytes);
    replies.push_back(host.read_bytes(6, std::chrono::seconds(3)));
  }
  return replies;
}

TEST(ChipAndSimulatedDevice, AnswerTheSameBytesWithTheSameReplies) {
  const Chip chip(chip_setup(p18f452, 115200));
  const std::vector<ByteArray> from_chip = conversation(chip.port());

  ChildProcess sim({TARNWICK_SIM_EXECUTABLE, "--chip"});
  const std::optional<std::string> terminal = sim.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(terminal.has_value()) << sim.err();
  const std::vector<ByteArray> from_sim = conversation(*terminal);
  EXPECT_EQ(from_sim, from_chip);
  const std::vector<ByteArray> expected = {{0x06, 0x55, 0xF2, 0x4B, 0x00, 0x23}, {0x06, 0x55, 0xF2, 0x87, 0x00, 0x5F},
                                           {0x06, 0x55, 0xF2, 0x1C, 0x00, 0xF4}, {0x06, 0x55, 0xF2, 0x1C, 0x00, 0xF4},
                                           {0x06, 0x55, 0xF2, 0xA9, 0x00, 0x81}, {0x06, 0x55, 0xF2, 0xFA, 0x00, 0xD2}};
  EXPECT_EQ(from_chip, expected);
}

// The production station watching a folder of links, two chips plugged in
// side by side: each gets the image, and each runs it.
TEST(ChipStation, TwoChipsAtOnceEachRunTheImage) {
  TempDir dir;
  const std::filesystem::path slots = dir.path() / "slots";
  std::filesystem::create_directories(slots);
  const std::string app = test_app_hex(p18f452, 115200);
  ChildProcess station({cli, "station", "--watch", slots.string(), "--baud", "115200", "--timeout", "2", app});
  std::optional<std::string> line;
  while ((line = station.read_line(std::chrono::seconds(20))) && !line->starts_with("station: watching ")) {
  }
  ASSERT_TRUE(line.has_value()) << station.err();

  ChipSetup first = chip_setup(p18f452, 115200);
  first.link = (slots / "a").string();
  ChipSetup second = chip_setup(p18f452, 115200);
  second.link = (slots / "b").string();
  const Chip a(first);
  const Chip b(second);
  std::vector<std::string> boards;
  // A board's end is its line with OK, FAILED or STOPPED; a line also says
  // when each starts, and a long reason follows indented.
  const std::regex board_end(R"(^\S+ +(OK|FAILED|STOPPED) )");
  while (boards.size() < 2 && (line = station.read_line(std::chrono::seconds(60)))) {
    if (std::regex_search(*line, board_end)) boards.push_back(*line);
  }
  ASSERT_EQ(boards.size(), 2u) << station.err() << "\ngpsim a:\n" << a.log() << "\ngpsim b:\n" << b.log();
  station.send_signal(SIGINT);
  station.read_to_end(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(station.wait_for_exit(std::chrono::seconds(10)), 0) << station.err();
  EXPECT_NE(station.out().find("station: 2 boards: 2 flashed, 0 failed"), std::string::npos) << station.out();

  const ByteArray image = hex_image(app, application_start, p18f452.flash_end, dir);
  for (const Chip* chip : {&a, &b}) {
    EXPECT_EQ(chip->application_memory(image.size()), image) << chip->port();
    EXPECT_TRUE(application_answers(*chip)) << chip->port() << "\n" << chip->log();
  }
}

}  // namespace
}  // namespace tarnwick::testing
