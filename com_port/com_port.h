#pragma once
// The serial unit: the one way the program reaches a serial line, plus the
// lists of ports and rates that the window offers.
//
// TComPort holds the behaviour every platform shares (when a call is allowed,
// when the port closes itself, what the results mean); a PortBackend does the
// operating-system calls. Exactly one backend file is compiled per platform,
// and make_native_backend() returns it, so nothing above this folder knows
// which one runs.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_array.h"
#include "common/result.h"

namespace tarnwick {

using TStrings = std::vector<std::string>;

// Timeouts in milliseconds, with the meaning of the Windows communications API:
// a read ends when its bytes are in, ReadTotalTimeoutConstant after it began,
// or ReadIntervalTimeout after the last byte once one arrived; a write of n
// bytes may take WriteTotalTimeoutMultiplier * n + WriteTotalTimeoutConstant.
struct PortTimeouts {
  std::uint32_t ReadIntervalTimeout;
  std::uint32_t ReadTotalTimeoutMultiplier;
  std::uint32_t ReadTotalTimeoutConstant;
  std::uint32_t WriteTotalTimeoutMultiplier;
  std::uint32_t WriteTotalTimeoutConstant;
};
inline constexpr PortTimeouts port_timeouts{15, 0, 70, 15, 60};
// port_timeouts with the write multiplier raised to one byte's wire time at
// `baud_rate` (bits_per_byte a byte, whole milliseconds rounded up) where that is
// longer: at 300 baud a byte takes 33.4 ms, and a write limited to 15 ms a
// byte would time out on every frame.
PortTimeouts port_timeouts_at(std::uint32_t baud_rate);

// The rates a port is opened at, whether chosen or typed, in every face:
// no UART runs slower than 50 baud, no adapter faster than 4,000,000.
inline constexpr std::int64_t lowest_baud_rate = 50;
inline constexpr std::int64_t highest_baud_rate = 4'000'000;

inline constexpr std::array<std::int32_t, 10> baud_rates{300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// How long a write of `byte_count` bytes may take at `baud_rate`, as the
// write timeouts of port_timeouts_at(baud_rate) allow it.
std::chrono::milliseconds write_budget(std::int32_t byte_count, std::uint32_t baud_rate);

// Why a port operation failed. Each backend maps its system's error codes
// to a kind once; the window's reason line and the flasher's exit status and
// advice come from the kind, the text carries the system's own words.
enum class PortErrorKind {
  none,
  not_found,
  permission_denied,
  in_use,
  not_a_serial_port,
  settings_refused,
  hung_up,
  timed_out,
  io,
};

struct PortError {
  PortErrorKind kind = PortErrorKind::none;
  std::string text;  // names what failed, with the operating system's message
};

// A short English name of the kind, for messages and test output.
const char* describe(PortErrorKind kind);

// What a tool tells its user about a port that failed this way.
struct PortFailureAdvice {
  // One sentence on what the user can do, or empty when the system's own
  // text says it all.
  std::string hint;
  // The device or its line is at fault (it went away, stopped taking bytes,
  // failed), not the name, the rights or the settings chosen on this machine.
  bool device_side = false;
};
PortFailureAdvice port_failure_advice(PortErrorKind kind);

// What the serial unit knows of how long a USB serial adapter holds a reply
// before passing it on, and what it did about it when it opened the port. An
// FTDI-type adapter waits for its latency timer (16 ms unless lowered) after
// the last byte it received; every block of a run pays that wait once.
struct PortLatency {
  // The adapter's latency timer as the open found it; empty when the port's
  // driver has none that the system shows (a CDC-ACM adapter, a mainboard
  // port, a pseudo-terminal).
  std::optional<std::uint32_t> timer_found_ms;
  // The timer while the port is open, after the host's request (Linux only;
  // Windows cannot change it without elevation).
  std::optional<std::uint32_t> timer_ms;
  // The host asked the driver for low latency on this open.
  bool requested = false;
  // Replies leave the adapter within low_latency_limit_ms now.
  bool low_latency = false;
  // What refused a part of the request, with the system's reason; empty when
  // nothing did.
  std::string refused;
  // One sentence for the user when replies still wait longer than
  // low_latency_limit_ms: what it costs and how to change it; shown once.
  std::string advice;
};
inline constexpr std::uint32_t low_latency_limit_ms = 2;

// The modem-control lines a port drives; boards restart through DTR or RTS.
enum class ModemLine { dtr, rts };
// "cannot raise DTR", "cannot lower RTS": what a failed move of `line` says
// before the system's reason. A fixed text, so that nothing runs between the
// failed call and the reading of its error.
const char* modem_line_failure(ModemLine line, bool asserted);

// What a backend's step or query gives back: its value (or nothing) or why
// it failed, with the operating system's own words. The one way the serial
// unit's backends report; TComPort turns it into the results and LastError
// its callers know.
template <class Value>
using PortResult = Result<Value, PortError>;

// What one read or write moved, and why it stopped early when it did: a
// line can fail after some bytes went through, and those bytes still count.
struct IoResult {
  std::int32_t count = 0;          // bytes moved
  std::optional<PortError> fault;  // the line is unusable (device gone, hang-up, I/O error)
  // The bytes went through with no wait at all (no poll, no sleep): the
  // call took no time that a caller who read the clock just before it need
  // read again for. False whenever that is not known.
  bool at_once = false;
};

class PortBackend {
 public:
  virtual ~PortBackend() = default;
  // The path the platform opens for a listed port name.
  [[nodiscard]] virtual std::string device_path(const std::string& port) const = 0;
  // Opens exclusively and applies 8N1-style settings with `byte_size` data
  // bits, no flow control, DTR and RTS low. On failure nothing stays open
  // or changed.
  virtual PortResult<void> open(const std::string& path, std::uint32_t baud_rate, int byte_size) = 0;
  // Hands the port back as open found it (settings, modem lines, sharing).
  virtual void close() = 0;
  virtual PortResult<void> purge(bool rx, bool tx) = 0;
  virtual PortResult<void> assert_rts() = 0;
  // Asserts or releases `line`. The error names the line ("cannot raise
  // DTR") and carries the system's reason; a port without modem control (a
  // pseudo-terminal) refuses, and stays usable.
  virtual PortResult<void> set_modem_line(ModemLine line, bool asserted) = 0;
  // Writes within write_budget(count, the rate it was opened at); fewer
  // bytes on timeout.
  virtual IoResult write(const std::uint8_t* bytes, std::int32_t count) = 0;
  // TComPort::WriteData's steps in one call: drops output still pending
  // (purge of tx), raises RTS, writes `count` bytes (none when 0). A failed
  // step is the fault, and the steps after it are not taken. A backend
  // that knows a step has nothing to do skips it; this one takes all three.
  virtual IoResult send(const std::uint8_t* bytes, std::int32_t count);
  // Reads with the limits of port_timeouts.
  virtual IoResult read(std::uint8_t* bytes, std::int32_t count) = 0;
  // Bytes waiting in the driver's queue; a failed query includes a line that
  // has hung up.
  virtual PortResult<std::int32_t> queued_input() = 0;
  virtual PortResult<std::int32_t> queued_output() = 0;
  // Waits until input is queued, the line hangs up, or `timeout` passes;
  // the queued count as queued_input gives it (0 after a quiet timeout). A
  // signal, or a wake-up that brought nothing, may end the wait early with
  // 0 as well: the caller's loop waits again for what is left.
  virtual PortResult<std::int32_t> wait_for_input(std::chrono::milliseconds timeout) = 0;
  // wait_for_input and read in one: waits as wait_for_input does and reads
  // what has come, at most `count` bytes (none after a quiet wait). This one
  // makes the two calls; a backend may do it without the read-ahead.
  virtual IoResult wait_and_read(std::uint8_t* bytes, std::int32_t count, std::chrono::milliseconds timeout);
  // The open port's descriptor (POSIX), which an event loop may watch to
  // wake when input arrives, or handle (Windows, where a comm handle does
  // not show input: wait_for_input waits for it); -1 when closed.
  [[nodiscard]] virtual std::intptr_t native_handle() const = 0;
  // Bytes a write has handed over may still wait on their way to the line
  // (in the driver's queue, in a USB adapter) where the next write's purge
  // could reach them. False where a write lands in the far end's input at
  // once and no purge ever touches it (a pseudo-terminal).
  [[nodiscard]] virtual bool output_buffered() const { return true; }
  // The adapter's reply latency as open found and left it; empty when closed
  // or when the port has no adapter timer that the system shows.
  [[nodiscard]] virtual PortLatency latency() const { return {}; }
  // The port an open took by itself, by the name the user knows it by, when
  // the name given left the choice to the system and the system had only one
  // port to give (a browser that granted this page one port before); empty
  // otherwise, and when closed.
  [[nodiscard]] virtual std::string picked_port() const { return {}; }
  // A write hands the bytes over at once and its failure shows only later
  // (queued_output, a lost port): whether bytes reached the line is known
  // once queued_output is 0 with the port still open.
  [[nodiscard]] virtual bool writes_confirmed_later() const { return false; }
};

std::unique_ptr<PortBackend> make_native_backend();

// The advice of PortLatency: what a timer of `timer_ms` on `port` costs, and
// `what_to_do` about it.
std::string latency_advice(const std::string& port, std::uint32_t timer_ms, const std::string& what_to_do);

class TComPort {
 public:
  TComPort();
  explicit TComPort(std::unique_ptr<PortBackend> backend);
  ~TComPort();
  TComPort(const TComPort&) = delete;
  TComPort& operator=(const TComPort&) = delete;

  [[nodiscard]] std::uint32_t BaudRate() const { return FBaudRate; }
  void SetBaudRate(std::uint32_t rate) { FBaudRate = rate; }
  [[nodiscard]] const std::string& Port() const { return FPort; }
  void SetPort(std::string port) { FPort = std::move(port); }
  [[nodiscard]] std::int32_t ByteSize() const { return FByteSize; }
  void SetByteSize(std::int32_t size) { FByteSize = size; }
  [[nodiscard]] bool Connected() const { return FConnected; }
  // The device path the last Open used.
  [[nodiscard]] const std::string& FilePort() const { return FFilePort; }
  // Why the last failed operation failed, in the operating system's words.
  [[nodiscard]] const std::string& LastError() const { return FLastError.text; }
  [[nodiscard]] PortErrorKind LastErrorKind() const { return FLastError.kind; }
  // The open port's descriptor, for an event loop to watch (readable means
  // input may be waiting), or on Windows its handle (WaitForInput waits for
  // input there); -1 when not open.
  [[nodiscard]] std::intptr_t NativeHandle() const;

  // True when this call opened the port; false when it was open already or
  // could not be opened with our settings (then nothing stays open).
  bool Open();
  // Closing a port that is not open does nothing.
  bool Close();
  // Drops output still pending, raises RTS, writes. True only when every
  // byte was taken; a fault closes the port.
  // Inline, as WaitAndRead: a run makes one of each a block.
  bool WriteData(const void* Arr, std::int32_t Count) {
    FWroteAtOnce = false;
    if (!FConnected) return false;
    IoResult written = backend_->send(static_cast<const std::uint8_t*>(Arr), std::max(Count, 0));
    if (written.fault || written.count != Count) return write_failed(std::move(written), Count);
    FWroteAtOnce = written.at_once;
    return true;
  }
  // The last WriteData took every byte at once, without waiting for the
  // driver or the line (a frame into a pseudo-terminal, nearly always): a
  // caller that read the clock just before it has the time after it too.
  [[nodiscard]] bool LastWriteAtOnce() const { return FWroteAtOnce; }
  // True only when Count bytes arrived; BytesRead says how many did.
  bool ReadData(void* Arr, std::int32_t Count, std::int32_t& BytesRead);
  bool ReadData(void* Arr, std::int32_t Count);
  void ClearBuffer(bool RX, bool TX);
  // Asserts or releases a modem line, e.g. to restart a board. A refusal
  // leaves the port open and LastError as it was: the line still carries
  // bytes.
  PortResult<void> SetModemLine(ModemLine line, bool asserted);
  std::string ReadStr(std::int32_t Len);
  bool WriteStr(const std::string& S);
  // Bytes received and not yet read, or -1 when the port is not open or the
  // status query failed; a failed query closes the port.
  std::int32_t InputBuffer();
  std::int32_t OutputBuffer();
  // Like InputBuffer, but waits up to `timeout` for the first byte, so a
  // tool can answer a reply the moment it arrives instead of polling (a
  // signal may end the wait early with 0, as a quiet one). The
  // bytes it counts may already be off the descriptor (read ahead so that
  // ReadData needs no further system call): read them all before waiting on
  // NativeHandle again.
  std::int32_t WaitForInput(std::chrono::milliseconds timeout);
  // WaitForInput and ReadData in one, for a tool that reads whatever comes:
  // waits as WaitForInput does and reads what has come into `Arr`, at most
  // `Count` bytes. Returns how many (0 when none came), or -1 when the port
  // is not open or failed before a byte came. Bytes that came before a
  // failure are returned, and the port is closed then (Connected() says so).
  std::int32_t WaitAndRead(void* Arr, std::int32_t Count, std::chrono::milliseconds timeout) {
    if (!FConnected) return -1;
    IoResult got = backend_->wait_and_read(static_cast<std::uint8_t*>(Arr), Count, timeout);
    if (!got.fault) return got.count;
    lose_line(std::move(*got.fault));
    return got.count == 0 ? -1 : got.count;
  }
  // Whether a frame just written may still sit in buffers on its way to the
  // line, so that a sender must give it time before the next write; true
  // when not open, since nothing is known then.
  [[nodiscard]] bool OutputBuffered() const;
  // How long the port's USB adapter holds each reply, whether Open lowered
  // it, and the advice for the user when it could not; empty when not open.
  [[nodiscard]] PortLatency Latency() const;
  // The port Open took by itself when the port name left the choice to the
  // system (see PortBackend::picked_port); empty when it asked or is closed.
  [[nodiscard]] std::string PickedPort() const;
  // See PortBackend::writes_confirmed_later.
  [[nodiscard]] bool WritesConfirmedLater() const { return backend_->writes_confirmed_later(); }

 private:
  void lose_line(PortError error);
  // WriteData's result when `written` is not every byte of `count` taken.
  bool write_failed(IoResult written, std::int32_t count);
  // A backend query's count, or -1 when not open or when it failed; a failed
  // query closes the port, as every other fault does.
  std::int32_t count_or_lose_line(PortResult<std::int32_t> counted);
  // Whether the step worked; a failed one closes the port.
  bool worked(PortResult<void> step);

  std::uint32_t FBaudRate = 9600;
  std::string FPort;
  std::string FFilePort;
  std::int32_t FByteSize = 8;
  bool FConnected = false;
  bool FWroteAtOnce = false;
  ByteArray Data;
  PortError FLastError;
  std::unique_ptr<PortBackend> backend_;
};

// Replaces `target` with the machine's serial ports, sorted case-insensitively,
// and returns how many there are; returns 0 and leaves `target` alone when the
// ports cannot be listed.
std::int32_t list_com_ports(TStrings& target);
void list_baud_rates(TStrings& target);

}  // namespace tarnwick
