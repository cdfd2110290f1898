// tarnwick-sim: the simulated bootloader on a pseudo-terminal, for trying the host without
// hardware. See usage_text for what it does and how to drive it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/number_text.h"
#include "sim/replay_command.h"
#include "sim/sim_device.h"

namespace {

using tarnwick::sim::BootKind;
using tarnwick::sim::DeviceOptions;
using tarnwick::sim::PtyDevice;
using tarnwick::sim::PtyOptions;

// Returned for whatever std::exception escapes the replay or the device run, not just for failed
// system calls.
constexpr int exit_system_error = 1;
constexpr int exit_usage = 2;

// Plain text that is not generated from the parser: a new option, range or default in
// parse_command_line needs the matching edit here.
constexpr const char* usage_text = R"(Usage: tarnwick-sim [OPTION]...
Plays the bootloader at the far end of the serial line, on a pseudo-terminal,
so that the host can be run and tested without hardware.

Standard output:
  The first line is the terminal for the host to open, e.g. /dev/pts/5.
  Each image completed by finish adds exactly one line:
    image received: <size> bytes, crc32 0x<crc>
  <size> is decimal; <crc> is 8 lowercase hex digits of the image's CRC-32
  (the zlib and PNG one). Messages and errors go to standard error.

What the device does:
  identify      answer boot_plain (or boot_encrypted); forget any image and
                wait for a size. Accepted at any time.
  size          while waiting for a size: size_rejected for 0 or above
                --max-size; otherwise no answer, and data is expected from
                offset 0.
  data          while receiving: store the block at the device's own offset
                and answer block_ok, or done once the whole size is in. A
                block with a bad checksum, or one that would run past the
                size, is answered data_request and not stored. Data while
                waiting for a size is ignored.
  finish        after done: the image is complete (--save, summary line);
                then wait for a size again. Otherwise ignored.
  A 7-byte 0xAA 0xD4 frame is a size while the device waits for one and a
  3-byte block while it receives data. Bytes that cannot start a host frame
  are skipped one at a time; a partial frame with no new byte for 100 ms is
  given up. The terminal stays open, raw, while no host has it open, so the
  host may close and reopen it at will.

Device options:
  --kind plain|encrypted  which bootloader answers identify (default plain)
  --max-size N            largest size accepted, 1..16777215 (default 65535)
  --save FILE             write each completed image to FILE, replacing it,
                          before its summary line is printed
  --link PATH             also make the symbolic link PATH to the terminal;
                          an existing symbolic link is replaced, any other
                          file is refused; the link is removed at exit
  --once                  exit after the first completed image

Line model:
  --line-model            behave as the far end of a real 8N1 line at --baud
                          (10 bits per byte, 10/B s): a host byte read at
                          time r arrives at max(previous arrival, r) + 10/B s,
                          and a frame acts when its last byte has arrived;
                          reply byte k is written once it has crossed the
                          line, at ready + (k+1) * 10/B s, where ready is when
                          the frame acted plus any --write-ms; a reply ready
                          while the one before is still going out follows
                          it. Writes are paced byte by byte; bytes due
                          together are written together.
  --baud B                line speed for --line-model (default 19200)
  --write-ms N            flash write time: N ms pass between a stored block
                          and its block_ok or done (with or without
                          --line-model)

Faults (N counts from 1 since the start; replies include every kind):
  --drop N                ignore the Nth data frame: not stored, not answered
  --corrupt-reply N       send the Nth reply with a wrong checksum (its low
                          bit flipped)
  --noise N               send N random bytes after every reply
  --seed S                seed of the noise and the trouble (default 1): one
                          seed, one noise
  --trouble N             line trouble: one frame in N (drawn from --seed) is
                          lost on the way, a data frame the device never
                          hears or a reply the host never gets, or arrives as
                          a reply with a wrong checksum
  --split-ms MS           send replies (and noise) one byte at a time, MS ms
                          apart
  --request-every N       answer every Nth block that would be stored with
                          data_request, and discard it
  --done-at N             answer the Nth stored block with done, however much
                          of the image is still missing
  --pause-at N            hold the reply to the Nth data frame back for
  --pause-ms MS           MS ms more (a device that stops answering a while)
  --refuse-size           answer every size with size_rejected
  --hangup-after N        on the Nth data frame, answer nothing, hang up the
                          terminal (the host sees a hang-up) and exit
  --silent                never send anything; frames still act
  --bad-marker            send replies with 0x56 in place of the 0x55 marker
                          (checksum still right)
  --answer-after MS       act on no frame that arrives within MS ms of the
                          first byte from the host (a board that enters its
                          bootloader only when reset after the host began)
  --identify-ms MS        answer identify MS ms after it arrives, and act on
                          no later frame before then (a slow device)
  --identify-at N         answer the Nth data frame as a restarted device:
                          with its identification, holding nothing, waiting
                          for a size
  --hangup-after-done     hang up once done has gone out, before the host's
                          finish can arrive

Behaviours of real devices and lines:
  --ok-then-done          answer every stored block with block_ok; once the
                          whole size is in, done follows in the same write
  --request-after-size    answer an accepted size with data_request
  --request-after-stall   answer a data frame that stops arriving (a byte lost
                          on the line) with data_request after the 100 ms gap
  --chip                  answer as our bootloader on a PIC18F452 at 40 MHz
                          does: --request-after-size, --request-after-stall,
                          --write-ms 4 (two 8-byte flash writes per block),
                          --max-size 30720; with --line-model, its 113,636
                          baud for 115,200
  --reply-before CODE     send a reply with CODE (0..255, or 0x..) before
                          every reply, in the same write
  --reply-after-done CODE send a reply with CODE right after done, in the
                          same write (0xFA: done twice; 0xA9: block_ok)
  --adapter-latency-ms N  put a USB adapter with an N ms latency timer
                          between device and host: reply bytes reach the host
                          only when N ms have passed since the first byte it
                          holds, or once it holds 62, all together (0: none)
  --adapter-sysfs DIR     for tests of a host that lowers the adapter's timer:
                          show it as Linux shows an FTDI adapter's, in
                          DIR/<terminal>/latency_timer (<terminal> as in
                          pts!5), starting at --adapter-latency-ms (16 when
                          not given), and follow what a host writes there; at
                          exit, remove what was made and say on standard
                          error how many transfers to the host the adapter
                          made at each timer:
                            adapter transfers: <n> at <ms> ms[, ...]

Replay:
  --replay FILE           play the device's side of FILE, a trace written by
                          'tarnwick-cli flash --trace': every chunk the host
                          received goes out again as long after the host's
                          bytes before it as it did then, and a line that hung
                          up hangs up again; standard error says where the
                          host leaves the recording. Takes no other option.

  --help                  show this text and exit
  --version               show the version and exit

Options take their value as the next argument or after '='.
Exit status: 0 after SIGINT, SIGTERM, --once, --hangup-after or
--hangup-after-done; 1 on a
system error; 2 on a bad command line.
)";

// A bad command line, which main answers with exit_usage and a hint. It does not derive from
// CLI::ParseError, so one thrown inside an option's callback passes through the catch in
// parse_command_line with its text unchanged.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The checked command line. An empty path stands for an option that was not given. The line model
// has no field of its own, because it ends up as device.line_baud.
struct CommandLine {
  DeviceOptions device;
  std::filesystem::path link;
  std::filesystem::path save;
  std::filesystem::path replay;
  std::filesystem::path adapter_sysfs;
  bool once = false;
  bool help = false;
  bool version = false;
};

// Parses a decimal number and requires the whole text to be used up. from_chars takes no leading
// space, plus sign or 0x, and for an unsigned type no minus sign, so "12ms", "+5", "-1" and an
// empty text are all refused. A number too big for 64 bits comes back as an error, not as a
// wrapped value.
std::uint64_t parse_number(std::string_view option, std::string_view text, std::uint64_t lowest,
                           std::uint64_t highest) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < lowest || value > highest) {
    throw UsageError(std::string(option) + " wants a whole number from " + std::to_string(lowest) + " to " +
                     std::to_string(highest) + ", not '" + std::string(text) + "'");
  }
  return value;
}

// The upper limit of 0xFFFFFFFF is what makes the narrowing cast lossless. Zero is refused unless
// the caller passes 0 as the lowest value.
std::uint32_t parse_count(std::string_view option, std::string_view text, std::uint32_t lowest = 1) {
  return static_cast<std::uint32_t>(parse_number(option, text, lowest, 0xFFFFFFFFU));
}

// Works in two stages. The options are registered with callbacks that write straight into `line`
// while CLI11 parses; after that come the rules that involve several options at once, which need
// to know everything that was given. Throws UsageError on bad input.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  DeviceOptions& device = line.device;
  bool line_model = false;
  // Stays empty unless --baud is given, so that the check after parsing can tell an explicit speed
  // from the default.
  std::optional<std::uint32_t> baud;
  // Values arrive as text and are checked here, so every bad one is told the same way.
  CLI::App parser;
  // Without arguments this removes CLI11's built-in help option, which would otherwise clash with
  // the --help flag registered below.
  parser.set_help_flag();
  // The stored callback holds copies of name and take, because it runs inside parser.parse, when
  // the parameters of this helper are long gone.
  const auto value = [&parser](const std::string& name, std::function<void(std::string_view)> take) {
    parser.add_option_function<std::string>(name, [name, take](const std::string& text) { take(text); });
  };
  // A flag is either present or absent: with the override disabled, --once=false is an error
  // instead of a way to switch the flag off.
  const auto flag = [&parser](const std::string& name, bool& target) {
    parser.add_flag(name, target)->disable_flag_override();
  };
  // `target` is captured by reference and written during parsing, so it has to be something that
  // outlives parser.parse, such as a field of `line`.
  const auto count = [&value](const std::string& name, std::uint32_t& target, std::uint32_t lowest) {
    value(name, [name, &target, lowest](std::string_view text) { target = parse_count(name, text, lowest); });
  };
  // Zero is accepted here, unlike for most counts: it is a valid duration and lets a user ask for
  // no delay explicitly.
  const auto milliseconds = [&value](const std::string& name, std::chrono::milliseconds& target) {
    value(name,
          [name, &target](std::string_view text) { target = std::chrono::milliseconds{parse_count(name, text, 0)}; });
  };
  // Help and version only set a flag. The rest of the command line is still checked, so --help
  // next to --baud 0 ends in a usage error and not in the help text.
  flag("--help", line.help);
  flag("--version", line.version);
  value("--kind", [&device](std::string_view kind) {
    if (kind == "plain") {
      device.kind = BootKind::plain;
    } else if (kind == "encrypted") {
      device.kind = BootKind::encrypted;
    } else {
      throw UsageError("--kind is plain or encrypted, not '" + std::string(kind) + "'");
    }
  });
  // The upper bound is the largest size that fits the 24 bits of a size frame; a larger limit
  // could not be reached by any host.
  value("--max-size", [&device](std::string_view text) {
    device.max_size =
        static_cast<std::uint32_t>(parse_number("--max-size", text, 1, tarnwick::sim::max_announceable_size));
  });
  value("--save", [&line](std::string_view text) { line.save = std::string(text); });
  value("--link", [&line](std::string_view text) { line.link = std::string(text); });
  flag("--once", line.once);
  flag("--line-model", line_model);
  value("--baud", [&baud](std::string_view text) { baud = parse_count("--baud", text); });
  milliseconds("--write-ms", device.flash_write_time);
  count("--drop", device.drop_nth_data_frame, 1);
  count("--corrupt-reply", device.corrupt_nth_reply, 1);
  count("--noise", device.noise_bytes_after_reply, 0);
  // Uses parse_number directly because a seed may take the full 64 bits, where parse_count stops
  // at 32, and because 0 is a valid seed.
  value("--seed",
        [&device](std::string_view text) { device.noise_seed = parse_number("--seed", text, 0, UINT64_MAX); });
  milliseconds("--split-ms", device.split_reply_gap);
  count("--request-every", device.request_every_nth_block, 1);
  count("--done-at", device.done_at_nth_block, 1);
  count("--pause-at", device.pause_at_nth_data_frame, 1);
  milliseconds("--pause-ms", device.pause);
  flag("--refuse-size", device.refuse_every_size);
  count("--hangup-after", device.hang_up_at_nth_data_frame, 1);
  flag("--silent", device.silent);
  flag("--bad-marker", device.bad_marker);
  milliseconds("--answer-after", device.answer_after);
  milliseconds("--identify-ms", device.identify_delay);
  count("--trouble", device.trouble_one_in, 1);
  count("--identify-at", device.identify_at_nth_data_frame, 1);
  flag("--hangup-after-done", device.hang_up_after_done);
  flag("--ok-then-done", device.ok_then_done);
  flag("--request-after-size", device.request_after_size);
  flag("--request-after-stall", device.request_after_stalled_block);
  // Only noted during parsing and applied afterwards, since its effect depends on which other
  // options were given, whatever their order on the command line.
  bool like_chip = false;
  flag("--chip", like_chip);
  // Reply codes go through number_from_text and not parse_number, because they may also be written
  // in hexadecimal. The target is an optional, so that code 0 remains distinct from an option that
  // was not given.
  const auto code = [&value](const std::string& name, std::optional<std::uint8_t>& target) {
    value(name, [name, &target](std::string_view text) {
      const std::optional<std::uint64_t> parsed = tarnwick::number_from_text(text);
      if (!parsed || *parsed > 0xFF) {
        throw UsageError(name + " wants a reply code from 0 to 255 (or 0x00 to 0xFF), not '" + std::string(text) + "'");
      }
      target = static_cast<std::uint8_t>(*parsed);
    });
  };
  code("--reply-before", device.reply_before_each);
  code("--reply-after-done", device.reply_after_done);
  milliseconds("--adapter-latency-ms", device.adapter_latency);
  value("--adapter-sysfs", [&line](std::string_view text) { line.adapter_sysfs = std::string(text); });
  value("--replay", [&line](std::string_view text) { line.replay = std::string(text); });
  try {
    parser.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    std::string text = error.what();
    // A parser message may span several lines; joining them keeps the report to one line ahead of
    // the hint that main prints.
    std::replace(text.begin(), text.end(), '\n', ' ');
    throw UsageError(text);
  }
  // A replay takes its behaviour from the recording, so another option is refused instead of being
  // silently ignored. --help is let through and wins in main; --version is not exempt and counts
  // as a conflict.
  if (!line.replay.empty()) {
    for (const CLI::Option* option : parser.get_options()) {
      if (option->count() > 0 && option->get_name() != "--replay" && option->get_name() != "--help") {
        throw UsageError("--replay plays a recorded device and takes no other option, not " + option->get_name());
      }
    }
  }
  // Without the line model the speed would have no effect, so it is reported and not dropped.
  if (baud && !line_model) {
    throw UsageError("--baud only sets the speed of --line-model");
  }
  // line_baud is set only here, so without --line-model it keeps the default it has in
  // DeviceOptions.
  if (line_model) {
    line.device.line_baud = baud.value_or(19200);
  }
  // Comes after line_baud has been set, because the chip's rate is worked out from the requested
  // one.
  if (like_chip) {
    // What our bootloader showed on a simulated PIC18F452 (tests/chip); an option given
    // beside --chip wins over its part.
    line.device.request_after_size = true;
    line.device.request_after_stalled_block = true;
    // count() tells whether the option appeared, not what it was set to, so an explicit --write-ms
    // 0 stays 0 and does not become 4.
    if (parser.get_option("--write-ms")->count() == 0) line.device.flash_write_time = std::chrono::milliseconds{4};
    if (parser.get_option("--max-size")->count() == 0) line.device.max_size = 30720;
    if (line_model) {
      // The part's rate generator at 40 MHz: 40 MHz / (16 * (SPBRG + 1)), SPBRG rounded.
      constexpr std::uint64_t clock_hz = 40'000'000;
      // Adding half the divisor, 8 * baud, rounds the division to the nearest whole number. For
      // 115200 this is 40921600 / 1843200 = 22, and the line below then gives 40000000 / 352 =
      // 113636 baud. The ULL factors keep the products from overflowing 32 bits at high rates.
      const std::uint64_t generator = (clock_hz + 8ULL * line.device.line_baud) / (16ULL * line.device.line_baud);
      // Above 5000000 baud the rounded divisor is 0. Raising it to 1 avoids a division by zero and
      // caps the rate at 2500000.
      line.device.line_baud = static_cast<std::uint32_t>(clock_hz / (16 * std::max<std::uint64_t>(generator, 1)));
    }
  }
  // Only a missing option gets this default: --adapter-latency-ms 0 given with --adapter-sysfs
  // stays 0.
  if (!line.adapter_sysfs.empty() && parser.get_option("--adapter-latency-ms")->count() == 0) {
    // What an FTDI adapter's timer is until someone lowers it.
    line.device.adapter_latency = std::chrono::milliseconds{16};
  }
  return line;
}

// Writes the whole image or reports why not, with the system's reason.
void save_image(const std::filesystem::path& path, const std::vector<std::uint8_t>& image) {
  // O_TRUNC empties an existing file as soon as it is opened, so a write that fails later leaves a
  // partial file and not the previous image. UniqueFd closes the descriptor on the throwing paths
  // too.
  const tarnwick::UniqueFd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (!file) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  }
  std::size_t written = 0;
  // write may accept fewer bytes than it was offered, so the loop goes on from what was taken. An
  // empty image skips the loop and leaves an empty file.
  while (written < image.size()) {
    const ssize_t count = ::write(file.get(), image.data() + written, image.size() - written);
    if (count < 0) {
      // Interrupted before anything was written: `written` has not moved, so the same bytes are
      // offered again.
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    written += static_cast<std::size_t>(count);
  }
}

// The device thread reports completed images; the path must be on standard output first.
class Reporter {
 public:
  // Called once the device exists, since the path comes from it. It releases an image_completed
  // call that is already waiting.
  void print_path(const std::string& path) {
    const std::lock_guard lock(mutex_);
    std::printf("%s\n", path.c_str());
    // Standard output is fully buffered when it goes to a pipe, so without the flush a script
    // waiting for the path would see nothing while the simulator runs.
    std::fflush(stdout);
    // Set under the mutex, so a waiter cannot test the flag, find it false and then miss the
    // notification.
    path_printed_ = true;
    path_printed_changed_.notify_all();
  }

  // Waits for the path, saves, prints the summary and counts, in that order. The mutex is held
  // throughout except during the wait, so the lines of two reports cannot mix.
  void image_completed(const std::filesystem::path& save_path, const std::vector<std::uint8_t>& image) {
    std::unique_lock lock(mutex_);
    // A host could finish an image between the construction of the device and print_path. The
    // predicate returns at once when the path is already out, and also guards against spurious
    // wake-ups.
    path_printed_changed_.wait(lock, [this] { return path_printed_; });
    if (!save_path.empty()) {
      try {
        save_image(save_path, image);
      } catch (const std::system_error& error) {
        // A failed save is reported but does not stop the simulator: the summary line is still
        // printed and the image still counts, so --once ends with status 0 even then.
        std::fprintf(stderr, "tarnwick-sim: %s\n", error.what());
      }
    }
    std::printf("%s\n", tarnwick::sim::image_summary(image).c_str());
    std::fflush(stdout);
    // Incremented last, because run leaves its loop under --once when it sees the count above 0;
    // by then the file has been written and the summary flushed.
    ++images_completed_;
  }

  // Reads the atomic without the mutex, so the loop in run does not block while an image is being
  // saved.
  int images_completed() const { return images_completed_; }

 private:
  std::mutex mutex_;
  std::condition_variable path_printed_changed_;
  bool path_printed_ = false;
  std::atomic<int> images_completed_{0};
};

// Runs the device until a stop signal, the first image under --once, or a hang-up. The device
// works through the callbacks set here, while this thread only watches for a reason to leave.
// Setup failures leave as exceptions for main to report.
int run(const CommandLine& line) {
  // Comes before the device is built: sigtimedwait needs the signals blocked, and a new thread
  // inherits the signal mask of the thread that creates it.
  const sigset_t stop_signals = tarnwick::sim::take_stop_signals();

  // reporter and hung_up are declared before `device` and so are destroyed after it. The callbacks
  // hold references to both, so this order must be kept.
  Reporter reporter;
  std::atomic<bool> hung_up{false};
  PtyOptions pty;
  pty.link = line.link;
  pty.adapter_sysfs = line.adapter_sysfs;
  pty.on_image_completed = [&reporter, &line](const std::vector<std::uint8_t>& image) {
    reporter.image_completed(line.save, image);
  };
  // Only raises a flag; the message and the exit are left to the loop below, which runs in the
  // main thread.
  pty.on_hang_up = [&hung_up] { hung_up = true; };

  // The callbacks can run from here on, which is why `pty` is filled in completely first and why
  // image_completed has to wait for the path.
  PtyDevice device(line.device, pty);
  reporter.print_path(device.path());

  // 20 ms. A signal ends the wait at once, while a completed image or a hang-up is noticed at the
  // next check, up to about this much later.
  const timespec check_interval{0, 20'000'000};
  while (true) {
    // Returns -1 when the interval runs out or the wait is interrupted. That matches neither
    // signal, so control falls through to the other two checks.
    const int signal_number = sigtimedwait(&stop_signals, nullptr, &check_interval);
    if (signal_number == SIGINT || signal_number == SIGTERM) {
      break;
    }
    // Checked before the hang-up, so if both have happened by the same pass, the simulator ends
    // without the hang-up message.
    if (line.once && reporter.images_completed() > 0) {
      break;
    }
    if (hung_up) {
      // The parser refuses 0 for --hangup-after, so a nonzero value means that the option was
      // given.
      if (line.device.hang_up_at_nth_data_frame != 0) {
        std::fprintf(stderr, "tarnwick-sim: hung up on data frame %u\n", line.device.hang_up_at_nth_data_frame);
      } else {
        std::fputs("tarnwick-sim: hung up after done\n", stderr);
      }
      break;
    }
  }
  // Read while `device` still exists; it is destroyed when run returns. With two timers the line
  // reads, for example, "adapter transfers: 12 at 16 ms, 300 at 1 ms", and with no transfers
  // "none".
  if (!line.adapter_sysfs.empty()) {
    std::string counts;
    for (const auto& [latency, transfers] : device.adapter_transfers()) {
      counts +=
          (counts.empty() ? "" : ", ") + std::to_string(transfers) + " at " + std::to_string(latency.count()) + " ms";
    }
    std::fprintf(stderr, "tarnwick-sim: adapter transfers: %s\n", counts.empty() ? "none" : counts.c_str());
  }
  // Every way out of the loop is a normal end, so the status is 0 for signals and hang-ups alike.
  return 0;
}

}  // namespace

// Picks one mode in a fixed order: help, version, replay, then the live device. Help therefore
// wins over --version and --replay. Errors are turned into a message on standard error and an exit
// status here.
int main(int argc, char** argv) {
  CommandLine line;
  try {
    line = parse_command_line(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "tarnwick-sim: %s\nTry 'tarnwick-sim --help'.\n", error.what());
    return exit_usage;
  }
  if (line.help) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (line.version) {
    // TARNWICK_VERSION has to be defined as a string literal, since it is joined to the text at
    // compile time.
    std::puts("tarnwick-sim " TARNWICK_VERSION);
    return 0;
  }
  if (!line.replay.empty()) {
    try {
      // The replay's own result becomes the exit status; only an exception is mapped to
      // exit_system_error.
      return tarnwick::sim::run_replay(line.replay);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tarnwick-sim: %s\n", error.what());
      return exit_system_error;
    }
  }
  try {
    // By the time a handler below runs, unwinding has already destroyed what run had built,
    // including the device if its construction had succeeded.
    return run(line);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarnwick-sim: %s\n", error.what());
    return exit_system_error;
  }
}
