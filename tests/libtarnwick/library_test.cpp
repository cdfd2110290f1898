// libtarnwick through its C API alone, against the simulated bootloader run
// as a program on real pseudo-terminals, as a test rig would use it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/tarnwick.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// The simulated device as a program; it prints its terminal first.
class Sim {
 public:
  // Starts the program and waits for its first line, which is the path of the terminal to open.
  // Once the constructor returns, the port can be used and the next line to be read is about an
  // image.
  explicit Sim(std::vector<std::string> options = {}) : process_(arguments(std::move(options))) {
    const std::optional<std::string> line = process_.read_line(10s);
    // A constructor cannot use the fatal assertions of gtest, which need to return from the
    // function; gtest reports the exception as a failure of the test.
    if (!line) throw std::runtime_error("tarnwick-sim gave no terminal");
    port_ = *line;
  }
  [[nodiscard]] const std::string& port() const { return port_; }
  // The summary line of the image it received, or nothing by the timeout.
  std::optional<std::string> received(std::chrono::milliseconds timeout = 5s) { return process_.read_line(timeout); }

 private:
  static std::vector<std::string> arguments(std::vector<std::string> options) {
    // The executable has to come first, as the program to run, with the options following in their
    // order.
    options.insert(options.begin(), TARNWICK_SIM_EXECUTABLE);
    return options;
  }
  ChildProcess process_;
  std::string port_;
};

// A result that clears itself, as every caller must.
struct Result : tarnwick_result {
  // Starts out zeroed, so the destructor has something valid to clear even when no call has filled
  // the result in. As a derived struct, its address can go straight to the C functions.
  Result() : tarnwick_result{} {}
  ~Result() { tarnwick_result_clear(this); }
  // With copying off, exactly one object clears a given result.
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
};

tarnwick_options quick_options() {
  tarnwick_options options;
  // Must come before any field is set, since it fills in the defaults. Tests change fields on the
  // struct returned here, for example to allow a longer timeout.
  tarnwick_options_init(&options);
  options.timeout_ms = 500;
  options.settle_ms = 0;
  return options;
}

std::vector<std::uint8_t> image_of(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // Moving on by 16 bytes adds 16 * 7 + 1 = 113, so neighbouring blocks differ: byte 0 is 0 and
  // byte 16 is 113. A block lost or sent in place of its neighbour therefore changes the image.
  // The pattern repeats after 256 blocks, or 4096 bytes.
  for (std::size_t at = 0; at < size; ++at) bytes[at] = static_cast<std::uint8_t>(at * 7 + at / 16);
  return bytes;
}

std::string crc_line(std::size_t size, std::uint32_t crc) {
  char text[80];
  // Has to match the simulator's summary line character for character, as the tests compare whole
  // lines. The longest text possible, with a 20-digit size, is 60 characters and fits the buffer.
  std::snprintf(text, sizeof text, "image received: %zu bytes, crc32 0x%08x", size, crc);
  return text;
}

TEST(LibraryFlash, WholeImageArrivesAndTheFiguresSaySo) {
  Sim sim;
  const std::vector<std::uint8_t> image = image_of(1000);
  tarnwick_options options = quick_options();
  Result result;
  ASSERT_EQ(tarnwick_flash_image(sim.port().c_str(), image.data(), image.size(), &options, &result), TARNWICK_OK)
      << result.message;
  EXPECT_EQ(result.error, TARNWICK_OK);
  EXPECT_STREQ(result.message, "");
  EXPECT_EQ(result.bootloader, TARNWICK_BOOTLOADER_PLAIN);
  EXPECT_EQ(result.bytes, 1000);
  // The checksum from the library is compared with the one the device worked out over what it
  // received, so the two ends check each other.
  EXPECT_EQ(sim.received(), crc_line(image.size(), result.crc32));
  EXPECT_GT(result.seconds, 0);
  EXPECT_GE(result.round_trip_ms, 0);
  EXPECT_EQ(result.resends, 0);
  EXPECT_EQ(result.partial_image, 0);
}

TEST(LibraryFlash, FileFromDiskAndIdentify) {
  Sim sim({"--kind", "encrypted"});
  tarnwick_options options = quick_options();
  Result identified;
  ASSERT_EQ(tarnwick_identify(sim.port().c_str(), &options, &identified), TARNWICK_OK) << identified.message;
  EXPECT_EQ(identified.bootloader, TARNWICK_BOOTLOADER_ENCRYPTED);
  // Identifying sends no image. The flash that follows uses the same device, so identifying must
  // also leave the bootloader ready for another run.
  EXPECT_EQ(identified.bytes, 0);

  Result flashed;
  const std::string hex = std::string(TARNWICK_SAMPLES_DIR) + "/blink.hex";
  ASSERT_EQ(tarnwick_flash_file(sim.port().c_str(), hex.c_str(), &options, &flashed), TARNWICK_OK) << flashed.message;
  // blink.hex's program memory, as `tarnwick-cli flash` sends it.
  EXPECT_EQ(flashed.bytes, 528);
  // Fixed figures, so this fails if the sample file or the reading of HEX files changes, even when
  // the device received just what was sent.
  EXPECT_EQ(flashed.crc32, 0x40972f36U);
  EXPECT_EQ(sim.received(), crc_line(528, 0x40972f36U));
}

TEST(LibraryFlash, ResendsAreCounted) {
  Sim sim({"--request-every", "5"});
  // Twenty blocks of 16 bytes, with a block asked for again at every fifth, make the 4 resends
  // expected below.
  const std::vector<std::uint8_t> image = image_of(16 * 20);
  tarnwick_options options = quick_options();
  Result result;
  ASSERT_EQ(tarnwick_flash_image(sim.port().c_str(), image.data(), image.size(), &options, &result), TARNWICK_OK)
      << result.message;
  EXPECT_EQ(result.resends, 4);
}

// Each way a run can end, with the device (or the call) that ends it so and
// words of the line tarnwick-cli prints for it.
struct EndCase {
  // Serves twice: as the name tarnwick_error_name must return and as the start of the test's name,
  // so it may hold letters, digits and underscores alone.
  const char* name;
  std::vector<std::string> device;
  tarnwick_error error;
  // Looked for anywhere in the message; an empty string is found in any message and so checks
  // nothing about the words.
  const char* says;
  // A plain function pointer, so a lambda given here cannot capture. Null leaves the quick options
  // as they are.
  void (*adjust)(tarnwick_options&) = nullptr;
  std::size_t image_bytes = 200;
};

// gtest finds this function through the namespace of its argument and prints the name instead of
// the raw bytes of the struct.
void PrintTo(const EndCase& end, std::ostream* out) { *out << end.name; }

class LibraryEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(LibraryEnds, EndsWithItsKindAndTheFlashersWords) {
  const EndCase& end = GetParam();
  Sim sim(end.device);
  tarnwick_options options = quick_options();
  // Runs after the quick options are in place, so a row can override any of them.
  if (end.adjust != nullptr) end.adjust(options);
  const std::vector<std::uint8_t> image = image_of(end.image_bytes);
  Result result;
  EXPECT_EQ(tarnwick_flash_image(sim.port().c_str(), image.data(), image.size(), &options, &result), end.error)
      << result.message;
  EXPECT_EQ(result.error, end.error);
  EXPECT_NE(std::string(result.message).find(end.says), std::string::npos) << result.message;
  EXPECT_STREQ(tarnwick_error_name(result.error), end.name);
  // Nothing went in whole.
  EXPECT_EQ(sim.received(200ms), std::nullopt);
}

// The rows reach their end in three ways: by options that make the device misbehave, by options of
// the call, or by the size of the image. The reset fails because a pseudo-terminal has no DTR line
// to raise, and the wrong kind comes from expecting a plain bootloader on an encrypted one. Bases
// from 0x200000 up lie past program memory.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, LibraryEnds,
    ::testing::Values(
        EndCase{"refused", {"--refuse-size"}, TARNWICK_REFUSED, "refused"},
        EndCase{"no_reply",
                {"--silent"},
                TARNWICK_NO_REPLY,
                "is the board in its bootloader? use --wait and reset it by hand"},
        EndCase{"line_lost", {"--hangup-after", "3"}, TARNWICK_LINE_LOST, "lost the serial line after block"},
        EndCase{"device_fault", {"--done-at", "2"}, TARNWICK_DEVICE_FAULT, "the device reported done after"},
        EndCase{"wrong_kind",
                {"--kind", "encrypted"},
                TARNWICK_WRONG_KIND,
                "encrypted",
                [](tarnwick_options& options) { options.expect = TARNWICK_BOOTLOADER_PLAIN; }},
        EndCase{"reset_failed",
                {},
                TARNWICK_RESET_FAILED,
                "cannot reset the board: cannot raise DTR",
                [](tarnwick_options& options) { options.reset = TARNWICK_RESET_DTR; }},
        EndCase{"image_refused",
                {},
                TARNWICK_IMAGE_REFUSED,
                "has 70000 bytes; the device takes at most 65535",
                nullptr,
                70000},
        EndCase{"image_refused", {}, TARNWICK_IMAGE_REFUSED, "", nullptr, 0},
        EndCase{"bad_argument",
                {},
                TARNWICK_BAD_ARGUMENT,
                "baud wants a whole number from 1 to 4000000, not 0",
                [](tarnwick_options& options) { options.baud = 0; }},
        EndCase{"bad_argument",
                {},
                TARNWICK_BAD_ARGUMENT,
                "after_reset pulses the reset line",
                [](tarnwick_options& options) { options.after_reset = 1; }},
        EndCase{"bad_argument",
                {},
                TARNWICK_BAD_ARGUMENT,
                "base wants an address below 0x200000",
                [](tarnwick_options& options) { options.base = 0x200000; }}),
    [](const ::testing::TestParamInfo<EndCase>& param) {
      // gtest needs a different name for each row, and image_refused and bad_argument occur more
      // than once; the index sets them apart, as in image_refused_6 and image_refused_7.
      return std::string(param.param.name) + "_" + std::to_string(param.index);
    });

TEST(LibraryRefusals, PortsThatCannotBeUsed) {
  tarnwick_options options = quick_options();
  Result missing;
  EXPECT_EQ(tarnwick_identify("/dev/tarnwick-no-such-port", &options, &missing), TARNWICK_CANNOT_OPEN);
  EXPECT_NE(std::string(missing.message).find("/dev/tarnwick-no-such-port"), std::string::npos) << missing.message;

  Result no_port;
  EXPECT_EQ(tarnwick_identify(nullptr, &options, &no_port), TARNWICK_BAD_ARGUMENT);
  // The result may be left out with a null pointer; the error is still the return value. A null
  // port and an empty one count as the same mistake.
  EXPECT_EQ(tarnwick_identify("", &options, nullptr), TARNWICK_BAD_ARGUMENT);

  TempDir folder;
  const std::string absent = (folder.path() / "absent.hex").string();
  Result no_file;
  // A working device is there, so the refusal below can be blamed on the file alone.
  Sim sim;
  EXPECT_EQ(tarnwick_flash_file(sim.port().c_str(), absent.c_str(), &options, &no_file), TARNWICK_IMAGE_REFUSED);
  EXPECT_NE(std::string(no_file.message).find("absent.hex"), std::string::npos) << no_file.message;
}

// A port another program holds is busy, with that program named as
// tarnwick-cli names it.
TEST(LibraryRefusals, PortHeldByAnotherProgramIsBusy) {
  Sim sim;
  // The shell opens the port as descriptor 3 and then replaces itself with sleep. The exec keeps
  // both the process number and the open descriptor, so the holder's PID is the one to look for
  // and its name is sleep.
  ChildProcess holder({"sh", "-c", "exec 3<" + sim.port() + "; echo held; exec sleep 30"});
  // The line is printed after the port has been opened, so reading it here makes sure the port is
  // held before the library tries it.
  ASSERT_EQ(holder.read_line(5s), "held");
  Result result;
  // Null options are taken too, and stand for the defaults.
  EXPECT_EQ(tarnwick_identify(sim.port().c_str(), nullptr, &result), TARNWICK_PORT_BUSY);
  const std::string message = result.message;
  EXPECT_NE(message.find("in use by PID " + std::to_string(holder.pid()) + " (sleep)"), std::string::npos) << message;
  EXPECT_NE(message.find("close the program that holds it"), std::string::npos) << message;
}

// A second run on a port that a run of this process holds is refused at
// once, naming this program rather than some other holder to look for.
TEST(LibraryRefusals, SecondRunOnTheSamePortIsBusy) {
  Sim sim;
  // Carries the port into the callback and the outcome back out. The callback is a C function
  // pointer and can capture nothing, so all it needs travels through the user pointer.
  struct Seen {
    std::string port;
    tarnwick_error second = TARNWICK_OK;
    std::string said;
  } seen{sim.port(), TARNWICK_OK, {}};
  tarnwick_options options = quick_options();
  options.user = &seen;
  options.on_progress = [](const tarnwick_progress* progress, void* user) {
    auto& inner = *static_cast<Seen*>(user);
    // At this stage the outer run has the port open and is not yet finished. Other stages are
    // passed over, so the second run is tried once.
    if (progress->stage != TARNWICK_STAGE_IDENTIFIED) return;
    Result again;
    inner.second = tarnwick_identify(inner.port.c_str(), nullptr, &again);
    // Copied into a string because the inner result is cleared when the callback returns.
    inner.said = again.message;
  };
  const std::vector<std::uint8_t> image = image_of(64);
  Result result;
  // The refused second run must not disturb the first, which still has to finish.
  EXPECT_EQ(tarnwick_flash_image(sim.port().c_str(), image.data(), image.size(), &options, &result), TARNWICK_OK);
  EXPECT_EQ(seen.second, TARNWICK_PORT_BUSY);
  EXPECT_NE(seen.said.find("in use by another run of this program"), std::string::npos) << seen.said;
  // Once the first run is over the port is free again.
  Result after;
  EXPECT_EQ(tarnwick_identify(sim.port().c_str(), nullptr, &after), TARNWICK_OK) << after.message;
}

struct Step {
  tarnwick_stage stage;
  std::int32_t confirmed;
  std::int32_t total;
  tarnwick_bootloader kind;
};

// The user pointer has to be a vector of Step, as the cast cannot check it. The fields are copied,
// so the steps can be looked at after the run is over.
void record(const tarnwick_progress* progress, void* user) {
  static_cast<std::vector<Step>*>(user)->push_back(
      {progress->stage, progress->bytes_confirmed, progress->bytes_total, progress->bootloader});
}

TEST(LibraryProgress, IdentifiedThenEveryBlockInOrderToTheWholeImage) {
  Sim sim;
  std::vector<Step> steps;
  tarnwick_options options = quick_options();
  options.on_progress = record;
  options.user = &steps;
  const std::vector<std::uint8_t> image = image_of(16 * 10 + 5);
  Result result;
  ASSERT_EQ(tarnwick_flash_image(sim.port().c_str(), image.data(), image.size(), &options, &result), TARNWICK_OK);
  // 165 bytes are ten blocks of 16 and one of 5, so there are at least 11 reports of writing after
  // the one for the identified bootloader. This is fatal because front() below needs a step to
  // exist.
  ASSERT_GE(steps.size(), 12U);
  EXPECT_EQ(steps.front().stage, TARNWICK_STAGE_IDENTIFIED);
  EXPECT_EQ(steps.front().kind, TARNWICK_BOOTLOADER_PLAIN);
  std::int32_t before = 0;
  for (std::size_t at = 1; at < steps.size(); ++at) {
    EXPECT_EQ(steps[at].stage, TARNWICK_STAGE_WRITING) << at;
    EXPECT_EQ(steps[at].total, 165);
    // Equal counts in a row are allowed, but the figure may not go back; together with the last
    // check it has to climb to all 165 bytes.
    EXPECT_GE(steps[at].confirmed, before) << at;
    before = steps[at].confirmed;
  }
  EXPECT_EQ(steps.back().confirmed, 165);
}

TEST(LibraryProgress, WaitingComesFirstWhenTheBoardIsResetLate) {
  Sim sim({"--answer-after", "400"});
  std::vector<Step> steps;
  tarnwick_options options = quick_options();
  // The device keeps quiet for 400 ms, so the timeout must be well above that or the run would end
  // before the answer.
  options.timeout_ms = 3000;
  options.wait = 1;
  options.on_progress = record;
  options.user = &steps;
  Result result;
  ASSERT_EQ(tarnwick_identify(sim.port().c_str(), &options, &result), TARNWICK_OK) << result.message;
  // Waiting is reported once, however long it lasts, so there are exactly two steps.
  ASSERT_EQ(steps.size(), 2U);
  EXPECT_EQ(steps[0].stage, TARNWICK_STAGE_WAITING);
  EXPECT_EQ(steps[1].stage, TARNWICK_STAGE_IDENTIFIED);
  // In seconds, and set below the 0.4 of the device's silence to leave some room for the time the
  // run takes to begin.
  EXPECT_GT(result.waited_seconds, 0.3);
}

// With wait, a port that is not there yet (a USB board still to be plugged
// in) is waited for, as tarnwick-cli --wait waits for it; without, it cannot
// be opened.
TEST(LibraryProgress, WaitingForAPortThatAppearsLater) {
  TempDir folder;
  // Nothing is at this path yet; the simulator started further down makes it through its --link
  // option.
  const std::string link = (folder.path() / "board").string();
  tarnwick_options options = quick_options();
  Result absent;
  EXPECT_EQ(tarnwick_identify(link.c_str(), &options, &absent), TARNWICK_CANNOT_OPEN);

  std::vector<Step> steps;
  options.wait = 1;
  options.timeout_ms = 5000;
  options.on_progress = record;
  options.user = &steps;
  // Created empty out here so that the device, once the thread has started it, lives on until the
  // end of the test instead of ending with the thread.
  std::optional<Sim> sim;
  std::thread plug_in([&] {
    // The delay lets the call below begin while the path is still absent, which is what makes it
    // report waiting for the port.
    std::this_thread::sleep_for(300ms);
    sim.emplace(std::vector<std::string>{"--link", link});
  });
  Result result;
  // Not a fatal assertion: returning before the join below would destroy a running thread, which
  // ends the whole program.
  EXPECT_EQ(tarnwick_identify(link.c_str(), &options, &result), TARNWICK_OK) << result.message;
  plug_in.join();
  ASSERT_EQ(steps.size(), 2U);
  // Waiting for the port to appear is a stage apart from waiting for an answer on an open port,
  // which the test above sees.
  EXPECT_EQ(steps[0].stage, TARNWICK_STAGE_PORT_WAITING);
  EXPECT_EQ(steps[1].stage, TARNWICK_STAGE_IDENTIFIED);

  // A port that never comes says how long it was waited for.
  options.timeout_ms = 300;
  const std::string never = (folder.path() / "never").string();
  Result missing;
  EXPECT_EQ(tarnwick_identify(never.c_str(), &options, &missing), TARNWICK_CANNOT_OPEN);
  EXPECT_NE(std::string(missing.message).find("(waited 0.3 s for it)"), std::string::npos) << missing.message;
}

// A run cancelled from another thread ends at its next wait, says where it
// stopped, and leaves the port for the next run.
TEST(LibraryCancel, FromAnotherThreadMidRun) {
  // Both sides use 19200 baud. At ten bits a byte, the 8192 bytes below need over four seconds,
  // which leaves plenty of time to cancel in the middle.
  Sim sim({"--line-model", "--baud", "19200"});
  tarnwick_canceller* cancel = tarnwick_canceller_new();
  ASSERT_NE(cancel, nullptr);
  struct Watch {
    // Atomic because the callback counts up in one thread while the cancelling thread reads it.
    std::atomic<int> blocks{0};
  } watch;
  tarnwick_options options = quick_options();
  options.baud = 19200;
  options.cancel = cancel;
  options.user = &watch;
  options.on_progress = [](const tarnwick_progress* progress, void* user) {
    if (progress->stage == TARNWICK_STAGE_WRITING) ++static_cast<Watch*>(user)->blocks;
  };
  std::thread canceller([&] {
    while (watch.blocks < 5) std::this_thread::sleep_for(1ms);
    tarnwick_cancel(cancel);
  });
  const std::vector<std::uint8_t> image = image_of(8192);
  Result result;
  // As with any thread still to be joined, a failure here must not leave the test early.
  EXPECT_EQ(tarnwick_flash_image(sim.port().c_str(), image.data(), image.size(), &options, &result),
            TARNWICK_INTERRUPTED);
  canceller.join();
  EXPECT_EQ(result.partial_image, 1);
  EXPECT_NE(std::string(result.message).find("interrupted"), std::string::npos) << result.message;
  // The whole image is 512 blocks and the cancel comes after about 5, so a count under 100 shows
  // the run stopped soon and did not play on to the end.
  EXPECT_LT(watch.blocks, 100);

  // A set canceller ends a run at once, before the port is opened.
  Result at_once;
  // The options still point to the canceller, which stays set after the run it ended.
  EXPECT_EQ(tarnwick_identify(sim.port().c_str(), &options, &at_once), TARNWICK_INTERRUPTED);
  // Resetting makes the same canceller fit for further runs, and the device answers again although
  // its last image was cut short.
  tarnwick_canceller_reset(cancel);
  Result next;
  EXPECT_EQ(tarnwick_identify(sim.port().c_str(), &options, &next), TARNWICK_OK) << next.message;
  // Freed last, since the options of each run above refer to it.
  tarnwick_canceller_free(cancel);
}

// Two boards flashed side by side from two threads: both complete, and each
// was under way while the other was.
TEST(LibraryThreads, TwoPortsAtOnce) {
  Sim first({"--line-model", "--baud", "115200"});
  Sim second({"--line-model", "--baud", "115200"});
  // At 115200 baud and ten bits a byte, 4096 bytes take over a third of a second, which gives the
  // two runs time to overlap.
  const std::vector<std::uint8_t> image = image_of(4096);
  struct Board {
    std::string port;
    // Begins as an error, so a run that never stored its outcome cannot pass for a success.
    tarnwick_error error = TARNWICK_INTERNAL;
    std::uint32_t crc = 0;
    // The zero time stands for no block seen yet; the callback sets the first time once and moves
    // the last one on with each report.
    std::chrono::steady_clock::time_point first_block{}, last_block{};
  };
  Board boards[2] = {{first.port()}, {second.port()}};
  // Each thread has its own options, result and board. The image is shared by reference, but
  // nothing writes to it, so no lock is needed.
  const auto flash = [&image](Board& board) {
    tarnwick_options options = quick_options();
    options.baud = 115200;
    options.user = &board;
    options.on_progress = [](const tarnwick_progress* progress, void* user) {
      auto& mine = *static_cast<Board*>(user);
      if (progress->stage != TARNWICK_STAGE_WRITING) return;
      if (mine.first_block == std::chrono::steady_clock::time_point{})
        mine.first_block = std::chrono::steady_clock::now();
      mine.last_block = std::chrono::steady_clock::now();
    };
    Result result;
    board.error = tarnwick_flash_image(board.port.c_str(), image.data(), image.size(), &options, &result);
    board.crc = result.crc32;
  };
  // A std::thread copies its arguments; std::ref makes it work on the board in the array, where
  // the outcome is read after the join.
  std::thread one(flash, std::ref(boards[0]));
  std::thread two(flash, std::ref(boards[1]));
  one.join();
  two.join();
  for (const Board& board : boards) EXPECT_EQ(board.error, TARNWICK_OK) << board.port;
  EXPECT_EQ(first.received(), crc_line(image.size(), boards[0].crc));
  EXPECT_EQ(second.received(), crc_line(image.size(), boards[1].crc));
  // Two spans overlap when each starts before the other ends, so it takes both comparisons; runs
  // done one after the other would fail one of them.
  EXPECT_LT(boards[0].first_block, boards[1].last_block);
  EXPECT_LT(boards[1].first_block, boards[0].last_block);
}

TEST(LibraryPorts, ListIsWellFormed) {
  tarnwick_port_list* list = tarnwick_ports();
  ASSERT_NE(list, nullptr);
  // The machine may have no serial ports, in which case the loop does nothing and an empty list
  // still passes.
  for (std::size_t at = 0; at < tarnwick_port_count(list); ++at) {
    const tarnwick_port* port = tarnwick_port_at(list, at);
    ASSERT_NE(port, nullptr);
    EXPECT_STRNE(port->name, "");
    // The driver has to be a string but may be an empty one, while the name may not.
    EXPECT_NE(port->driver, nullptr);
  }
  // The index just past the last port gives null, so a caller can also walk the list until null.
  EXPECT_EQ(tarnwick_port_at(list, tarnwick_port_count(list)), nullptr);
  tarnwick_port_list_free(list);
  // The header a program was built with names the version of the library
  // built beside it (the project's).
  EXPECT_EQ(tarnwick_version(), std::to_string(TARNWICK_VERSION_MAJOR) + "." + std::to_string(TARNWICK_VERSION_MINOR) +
                                    "." + std::to_string(TARNWICK_VERSION_PATCH));
}

}  // namespace
}  // namespace tarnwick::testing
