// A gpsim module that joins a simulated PIC's USART pins to a
// pseudo-terminal: bytes the host writes to the terminal leave on the
// chip's RX pin as 8N1 bit times, and the chip's TX pin is sampled in the
// middle of each bit and its bytes written back. Both are timed on gpsim's
// cycle counter, so the chip sees the line at its own clock whether the
// simulation runs free or paced to real time.
//
// It is set up from the environment of the gpsim process:
//   TARNWICK_BRIDGE_LINK      the path made a link to the terminal it makes
//   TARNWICK_BRIDGE_FD        N: serve the terminal whose master is open on descriptor N
//                             instead (one that outlives the part, as an adapter does)
//   TARNWICK_BRIDGE_READY     a file made once the simulation runs
//   TARNWICK_BRIDGE_BAUD      the line's rate (115200)
//   TARNWICK_BRIDGE_REALTIME  1: hold the simulation back to real time
//   TARNWICK_BRIDGE_DROP      N: the Nth host byte never reaches the chip
//   TARNWICK_BRIDGE_FLIP      N:B: bit B of the Nth host byte arrives flipped
//   TARNWICK_BRIDGE_RESET_AT  N: MCLR goes low for a bit time once the Nth host byte is in
//   TARNWICK_BRIDGE_POWER_OFF_AT  N: once the Nth host byte is in, program memory is
//                             written to TARNWICK_BRIDGE_DUMP and gpsim ends: the part
//                             loses its power, and its flash is what it kept
//   TARNWICK_BRIDGE_TRACE     1: every byte both ways on standard error; 2: the chip's
//                             TX edges too; 3: the USART's registers at each dump
//   TARNWICK_BRIDGE_DUMP      where SIGUSR2 writes program memory (a binary image from 0)
//   TARNWICK_BRIDGE_DUMP_AT_DONE  1: write it too as each done reply leaves the chip,
//                             before the host's finish starts what was flashed
// and in a gpsim script:
//   module library libtarnwick_gpsim_bridge.so
//   module load tarnwick_bridge bridge
//   node tx
//   attach tx portc6 bridge.from_chip
//   node rx
//   attach rx portc7 bridge.to_chip
//   node mclr
//   attach mclr MCLR bridge.reset
#define IN_MODULE

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gpsim/gpsim_time.h>
#include <gpsim/modules.h>
#include <gpsim/processor.h>
#include <gpsim/stimuli.h>
#include <gpsim/trigger.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t dump_requested = 0;

void on_dump_signal(int) { dump_requested = 1; }

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 0);
}

class Bridge;

// The chip's TX pin, as the bridge hears it.
class FromChipPin : public IOPIN {
 public:
  FromChipPin(const char* name, Bridge* bridge) : IOPIN(name), bridge_(bridge) {}
  void setDrivenState(bool state) override;

 private:
  Bridge* bridge_;
};

// Runs `action` at a cycle; one pending cycle at a time.
class Alarm : public TriggerObject {
 public:
  template <typename Action>
  explicit Alarm(Action action) : action_(std::move(action)) {}
  // gpsim refuses a break at the present cycle or before: a bit time that
  // has come already is taken at the next cycle.
  void at(guint64 cycle) { get_cycles().set_break(std::max(cycle, get_cycles().get() + 1), this); }
  void callback() override { action_(); }

 private:
  std::function<void()> action_;
};

class Bridge : public Module {
 public:
  explicit Bridge(const char* name)
      : Module(name, "joins the USART pins to a pseudo-terminal"),
        receiver_([this] { sample_from_chip(); }),
        transmitter_([this] { next_bit_to_chip(); }),
        poller_([this] { poll(); }),
        releaser_([this] { reset_->putState(true); }) {
    create_pkg(3);
    from_chip_ = new FromChipPin("from_chip", this);
    to_chip_ = new IO_bi_directional("to_chip");
    to_chip_->update_direction(IOPIN::DIR_OUTPUT, true);
    to_chip_->putState(true);
    reset_ = new IO_bi_directional("reset");
    reset_->update_direction(IOPIN::DIR_OUTPUT, true);
    reset_->putState(true);
    addSymbol(from_chip_);
    addSymbol(to_chip_);
    addSymbol(reset_);
    assign_pin(1, from_chip_);
    assign_pin(2, to_chip_);
    assign_pin(3, reset_);

    baud_ = static_cast<double>(env_number("TARNWICK_BRIDGE_BAUD", 115200));
    realtime_ = env_number("TARNWICK_BRIDGE_REALTIME", 0) != 0;
    trace_ = static_cast<int>(env_number("TARNWICK_BRIDGE_TRACE", 0));
    dump_at_done_ = env_number("TARNWICK_BRIDGE_DUMP_AT_DONE", 0) != 0;
    drop_nth_ = env_number("TARNWICK_BRIDGE_DROP", 0);
    reset_at_nth_ = env_number("TARNWICK_BRIDGE_RESET_AT", 0);
    power_off_at_nth_ = env_number("TARNWICK_BRIDGE_POWER_OFF_AT", 0);
    if (const char* flip = std::getenv("TARNWICK_BRIDGE_FLIP"); flip != nullptr && *flip != '\0') {
      char* rest = nullptr;
      flip_nth_ = std::strtoull(flip, &rest, 0);
      if (rest != nullptr && *rest == ':')
        flip_mask_ = static_cast<std::uint8_t>(1U << (std::strtoul(rest + 1, nullptr, 0) & 7U));
    }
    if (const char* dump = std::getenv("TARNWICK_BRIDGE_DUMP")) dump_path_ = dump;
    open_terminal();
    // gpsim halts the simulation on a reset unless told otherwise; a board runs on.
    if (Processor* cpu = get_active_cpu()) cpu->setBreakOnReset(false);
    std::signal(SIGUSR2, on_dump_signal);
    poller_.at(get_cycles().get() + 1);
  }

  ~Bridge() override {
    if (!link_.empty()) ::unlink(link_.c_str());
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  static Module* construct(const char* name) { return new Bridge(name); }

  void line_from_chip(bool level) {
    if (trace_ > 1)
      std::fprintf(stderr, "tarnwick_bridge: chip line %d at %llu\n", level,
                   static_cast<unsigned long long>(get_cycles().get()));
    if (receiving_ || level) return;
    // A falling edge on an idle line is a start bit: sample each bit in its middle.
    receiving_ = true;
    rx_start_ = get_cycles().get();
    rx_bit_ = 0;
    rx_byte_ = 0;
    receiver_.at(rx_start_ + cycles_for(1.5));
  }

 private:
  double bit_cycles() const { return get_cycles().instruction_cps() / baud_; }
  guint64 cycles_for(double bits) const { return static_cast<guint64>(bits * bit_cycles() + 0.5); }

  void open_terminal() {
    if (const char* given = std::getenv("TARNWICK_BRIDGE_FD"); given != nullptr && *given != '\0') {
      master_ = static_cast<int>(std::strtol(given, nullptr, 10));
      if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) {
        std::perror("tarnwick_bridge: TARNWICK_BRIDGE_FD names no open terminal");
        std::exit(2);
      }
      return;
    }
    const char* link = std::getenv("TARNWICK_BRIDGE_LINK");
    if (link == nullptr || *link == '\0') {
      std::fprintf(stderr, "tarnwick_bridge: TARNWICK_BRIDGE_LINK names no path for the terminal\n");
      std::exit(2);
    }
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      std::perror("tarnwick_bridge: cannot make a pseudo-terminal");
      std::exit(2);
    }
    const std::string slave_path = ::ptsname(master_);
    // Held open so that the terminal never hangs up between two hosts, and
    // raw so that nothing the host writes is echoed back before it sets the line.
    slave_ = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    ::unlink(link);
    if (::symlink(slave_path.c_str(), link) != 0) {
      std::perror("tarnwick_bridge: cannot make the terminal's link");
      std::exit(2);
    }
    link_ = link;
  }

  void sample_from_chip() {
    const bool level = from_chip_->getDrivenState();
    if (rx_bit_ < 8) {
      if (level) rx_byte_ |= static_cast<std::uint8_t>(1U << rx_bit_);
      ++rx_bit_;
      receiver_.at(rx_start_ + cycles_for(1.5 + rx_bit_));
      return;
    }
    receiving_ = false;
    // A low stop bit is a framing error: no byte the host could use.
    if (trace_) std::fprintf(stderr, "tarnwick_bridge: chip -> host %02x%s\n", rx_byte_, level ? "" : " (no stop bit)");
    if (level) {
      const ssize_t written = ::write(master_, &rx_byte_, 1);
      (void)written;
      from_chip_tail_.push_back(rx_byte_);
      if (from_chip_tail_.size() > done_reply.size()) from_chip_tail_.pop_front();
      if (dump_at_done_ &&
          std::equal(done_reply.begin(), done_reply.end(), from_chip_tail_.begin(), from_chip_tail_.end())) {
        dump_program_memory();
      }
    }
    if (!from_chip_->getDrivenState()) line_from_chip(false);
  }

  void start_byte_to_chip() {
    while (!to_send_.empty() && !sending_) {
      std::uint8_t byte = to_send_.front();
      to_send_.pop_front();
      const std::uint64_t nth = ++host_bytes_;
      if (nth == drop_nth_) continue;
      if (nth == flip_nth_) byte ^= flip_mask_;
      if (trace_)
        std::fprintf(stderr, "tarnwick_bridge: host -> chip %02x (byte %llu)\n", byte,
                     static_cast<unsigned long long>(nth));
      sending_ = true;
      tx_byte_ = byte;
      tx_bit_ = 0;
      tx_start_ = get_cycles().get();
      tx_nth_ = nth;
      next_bit_to_chip();
    }
  }

  void next_bit_to_chip() {
    // Bit 0 is the start bit, 1-8 the data, 9 the stop bit; at 10 the byte is over.
    if (tx_bit_ == 10) {
      sending_ = false;
      if (tx_nth_ == reset_at_nth_) reset_chip();
      if (tx_nth_ == power_off_at_nth_) power_off();
      start_byte_to_chip();
      return;
    }
    const bool level = tx_bit_ == 0 ? false : tx_bit_ == 9 ? true : ((tx_byte_ >> (tx_bit_ - 1)) & 1U) != 0;
    to_chip_->putState(level);
    ++tx_bit_;
    transmitter_.at(tx_start_ + cycles_for(tx_bit_));
  }

  void power_off() {
    std::fprintf(stderr, "tarnwick_bridge: the part loses its power after host byte %llu\n",
                 static_cast<unsigned long long>(tx_nth_));
    dump_program_memory();
    std::fflush(nullptr);
    std::_Exit(0);
  }

  // A reset as a board's button gives it: MCLR low for a few microseconds.
  void reset_chip() {
    std::fprintf(stderr, "tarnwick_bridge: resetting the chip after host byte %llu\n",
                 static_cast<unsigned long long>(tx_nth_));
    reset_->putState(false);
    releaser_.at(get_cycles().get() + cycles_for(1.0) + 50);
  }

  void poll() {
    const guint64 now = get_cycles().get();
    if (first_poll_) {
      first_poll_ = false;
      wall_start_ = std::chrono::steady_clock::now();
      cycle_start_ = now;
      // Often enough that the host's next frame follows its reply within a
      // couple of byte times, seldom enough that the terminal costs little.
      poll_cycles_ = std::max<guint64>(1, cycles_for(2.0));
      if (const char* ready = std::getenv("TARNWICK_BRIDGE_READY"); ready != nullptr && *ready != '\0') {
        std::ofstream{ready};
      }
    }
    // The host's bytes wait in the terminal for the part's first millisecond, in
    // which its bootloader sets up the USART: a host that opens the port the
    // moment it appears is not racing the part's start.
    std::uint8_t buffer[512];
    const bool started = static_cast<double>(now - cycle_start_) * get_cycles().seconds_per_cycle() >= 1e-3;
    for (; started;) {
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      to_send_.insert(to_send_.end(), buffer, buffer + got);
    }
    start_byte_to_chip();
    if (dump_requested) {
      dump_requested = 0;
      dump_program_memory();
    }
    if (realtime_) hold_to_real_time(now);
    poller_.at(now + poll_cycles_);
  }

  void hold_to_real_time(guint64 now) {
    const double chip_seconds = static_cast<double>(now - cycle_start_) * get_cycles().seconds_per_cycle();
    const auto chip_time = wall_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(chip_seconds));
    const auto ahead = chip_time - std::chrono::steady_clock::now();
    if (ahead > std::chrono::microseconds(200)) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ahead).count();
      const timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      ::nanosleep(&pause, nullptr);
    }
  }

  void dump_program_memory() {
    Processor* cpu = get_active_cpu();
    if (cpu == nullptr || dump_path_.empty()) return;
    if (trace_ > 2) {
      for (unsigned a : {0xFABu, 0xFACu, 0xF9Eu, 0xF94u, 0xFAFu, 0xFD5u, 0xFF2u, 0x0u, 0x1u, 0x2u, 0x3u})
        std::fprintf(stderr, "reg %03x = %02x\n", a, cpu->registers[a]->get_value());
    }
    if (trace_ > 0)
      std::fprintf(stderr, "tarnwick_bridge: program memory written to %s at pc 0x%04x\n", dump_path_.c_str(),
                   cpu->pc->get_value());
    std::vector<char> image;
    const unsigned words = cpu->program_memory_size();
    image.reserve(words * 2);
    for (unsigned index = 0; index < words; ++index) {
      const unsigned word = cpu->get_program_memory_at_address(cpu->map_pm_index2address(index));
      image.push_back(static_cast<char>(word & 0xFF));
      image.push_back(static_cast<char>((word >> 8) & 0xFF));
    }
    // Written whole under another name first: a reader never sees half of it.
    const std::string partial = dump_path_ + ".part";
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    std::filesystem::rename(partial, dump_path_);
  }

  FromChipPin* from_chip_ = nullptr;
  IO_bi_directional* to_chip_ = nullptr;
  IO_bi_directional* reset_ = nullptr;
  Alarm receiver_;
  Alarm transmitter_;
  Alarm poller_;
  Alarm releaser_;

  double baud_ = 115200;
  bool realtime_ = false;
  int trace_ = 0;
  bool dump_at_done_ = false;
  // The bootloader's done, as it sends it.
  static constexpr std::array<std::uint8_t, 6> done_reply{0x06, 0x55, 0xF2, 0xFA, 0x00, 0xD2};
  std::deque<std::uint8_t> from_chip_tail_;
  std::uint64_t drop_nth_ = 0;
  std::uint64_t flip_nth_ = 0;
  std::uint8_t flip_mask_ = 0;
  std::uint64_t reset_at_nth_ = 0;
  std::uint64_t power_off_at_nth_ = 0;
  std::string dump_path_;

  int master_ = -1;
  int slave_ = -1;
  std::string link_;

  bool receiving_ = false;
  guint64 rx_start_ = 0;
  unsigned rx_bit_ = 0;
  std::uint8_t rx_byte_ = 0;

  std::deque<std::uint8_t> to_send_;
  std::uint64_t host_bytes_ = 0;
  bool sending_ = false;
  std::uint8_t tx_byte_ = 0;
  unsigned tx_bit_ = 0;
  guint64 tx_start_ = 0;
  std::uint64_t tx_nth_ = 0;

  bool first_poll_ = true;
  guint64 poll_cycles_ = 1;
  guint64 cycle_start_ = 0;
  std::chrono::steady_clock::time_point wall_start_;
};

void FromChipPin::setDrivenState(bool state) {
  IOPIN::setDrivenState(state);
  bridge_->line_from_chip(state);
}

Module_Types bridge_types[] = {
    {{"tarnwick_bridge", "tarnwick_bridge"}, Bridge::construct},
    {{nullptr, nullptr}, nullptr},
};

}  // namespace

extern "C" Module_Types* get_mod_list() { return bridge_types; }
