/*
 * Carries a serial port's reads, counts and control calls to a PortBackend and turns the results
 * into return values and FLastError. Open has the backend resolve and open the device, then clears
 * both buffers; the other calls reach the backend only while FConnected is true. A fault in a
 * purge, read, write or count goes through lose_line, which records the error and closes the port,
 * so the object is then disconnected until Open is called again. The remaining functions derive
 * write timeouts from the baud rate and put errors into words.
 */
#include "com_port/com_port.h"

#include <algorithm>

#include "com_port/platform_advice.h"
#include "common/line_bits.h"

namespace tarnwick {

// Only the per-byte write multiplier changes, and it is only ever raised above its value in
// port_timeouts. A baud rate of 0 keeps the defaults and avoids a division by zero.
PortTimeouts port_timeouts_at(std::uint32_t baud_rate) {
  constexpr std::uint64_t bit_milliseconds_per_byte = std::uint64_t{bits_per_byte} * 1000;
  PortTimeouts timeouts = port_timeouts;
  if (baud_rate > 0) {
    // Rounded up, so the allowance is never shorter than the byte itself: with 10 bits per byte,
    // 9600 baud gives 2 ms and 300 baud gives 34 ms.
    const std::uint64_t byte_ms = (bit_milliseconds_per_byte + baud_rate - 1) / baud_rate;
    timeouts.WriteTotalTimeoutMultiplier =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(timeouts.WriteTotalTimeoutMultiplier, byte_ms));
  }
  return timeouts;
}

std::chrono::milliseconds write_budget(std::int32_t byte_count, std::uint32_t baud_rate) {
  const PortTimeouts timeouts = port_timeouts_at(baud_rate);
  // The product is formed in 64 bits, so a large count does not overflow; a negative count leaves
  // just the constant part.
  return std::chrono::milliseconds(std::int64_t{timeouts.WriteTotalTimeoutMultiplier} * std::max(byte_count, 0) +
                                   timeouts.WriteTotalTimeoutConstant);
}

const char* modem_line_failure(ModemLine line, bool asserted) {
  if (line == ModemLine::dtr) return asserted ? "cannot raise DTR" : "cannot lower DTR";
  return asserted ? "cannot raise RTS" : "cannot lower RTS";
}

const char* describe(PortErrorKind kind) {
  switch (kind) {
    case PortErrorKind::none: return "no error";
    case PortErrorKind::not_found: return "no such port";
    case PortErrorKind::permission_denied: return "permission denied";
    case PortErrorKind::in_use: return "in use";
    case PortErrorKind::not_a_serial_port: return "not a serial port";
    case PortErrorKind::settings_refused: return "settings refused";
    case PortErrorKind::hung_up: return "hung up";
    case PortErrorKind::timed_out: return "timed out";
    case PortErrorKind::io: return "I/O error";
  }
  return "I/O error";
}

// The second field is true for hung_up, timed_out and io alone; only permission_denied and in_use
// can bring a text.
PortFailureAdvice port_failure_advice(PortErrorKind kind) {
  switch (kind) {
    case PortErrorKind::permission_denied: return {permission_denied_hint(), false};
    case PortErrorKind::in_use: return {"close the program that holds it, or choose another port", false};
    case PortErrorKind::hung_up:
    case PortErrorKind::timed_out:
    case PortErrorKind::io: return {"", true};
    case PortErrorKind::none:
    case PortErrorKind::not_found:
    case PortErrorKind::not_a_serial_port:
    case PortErrorKind::settings_refused: return {"", false};
  }
  return {"", false};
}

TComPort::TComPort() : TComPort(make_native_backend()) {}

TComPort::TComPort(std::unique_ptr<PortBackend> backend) : backend_(std::move(backend)) {}

TComPort::~TComPort() { Close(); }

// Calling this on an open port returns false and leaves the connection and FLastError as they
// were.
bool TComPort::Open() {
  if (FConnected) return false;
  FFilePort = backend_->device_path(FPort);
  FLastError = {};
  if (PortResult<void> opened = backend_->open(FFilePort, FBaudRate, FByteSize & 0xFF); !opened) {
    FLastError = opened.error();
    return false;
  }
  // Must come before ClearBuffer, which does nothing while FConnected is false.
  FConnected = true;
  ClearBuffer(true, true);
  // A failed purge has closed the port again by now, so the flag is returned rather than true.
  return FConnected;
}

bool TComPort::Close() {
  if (FConnected) {
    backend_->close();
    FConnected = false;
  }
  return true;
}

// Close leaves FLastError alone, so the reason can still be read once the port is closed.
void TComPort::lose_line(PortError error) {
  FLastError = std::move(error);
  Close();
}

bool TComPort::worked(PortResult<void> step) {
  if (step) return true;
  lose_line(step.error());
  return false;
}

void TComPort::ClearBuffer(bool RX, bool TX) {
  if (!FConnected || (!RX && !TX)) return;
  worked(backend_->purge(RX, TX));
}

// A refusal is handed back to the caller without lose_line, so the port stays open and FLastError
// is unchanged.
PortResult<void> TComPort::SetModemLine(ModemLine line, bool asserted) {
  if (!FConnected) return Failure{PortError{PortErrorKind::io, "the port is not open"}};
  return backend_->set_modem_line(line, asserted);
}

// Output still waiting from an earlier send is discarded first, so a caller must let one frame
// drain before sending the next. The count is checked last: an empty send still purges and raises
// RTS.
IoResult PortBackend::send(const std::uint8_t* bytes, std::int32_t count) {
  if (PortResult<void> purged = purge(false, true); !purged) return {0, purged.error()};
  if (PortResult<void> raised = assert_rts(); !raised) return {0, raised.error()};
  if (count <= 0) return {};
  return write(bytes, count);
}

// Reads no more than is already queued: with 3 bytes waiting and room for 6, it asks for 3. A
// timeout gives a count of 0 and no fault.
IoResult PortBackend::wait_and_read(std::uint8_t* bytes, std::int32_t count, std::chrono::milliseconds timeout) {
  PortResult<std::int32_t> queued = wait_for_input(timeout);
  if (!queued) return {0, queued.error()};
  if (queued.value() <= 0 || count <= 0) return {};
  return read(bytes, std::min(queued.value(), count));
}

// Sorts out a write that did not complete. A fault closes the port, while a short write only
// records timed_out and leaves it open.
bool TComPort::write_failed(IoResult written, std::int32_t count) {
  if (written.fault) {
    lose_line(std::move(*written.fault));
    return false;
  }
  // Nothing to write is no failure; a negative count is.
  if (count <= 0) return count == 0;
  FLastError = {PortErrorKind::timed_out,
                "write timed out after " + std::to_string(written.count) + " of " + std::to_string(count) + " bytes"};
  return false;
}

bool TComPort::ReadData(void* Arr, std::int32_t Count, std::int32_t& BytesRead) {
  BytesRead = 0;
  if (!FConnected) return false;
  if (Count <= 0) return Count == 0;
  IoResult got = backend_->read(static_cast<std::uint8_t*>(Arr), Count);
  BytesRead = got.count;
  if (got.fault) {
    lose_line(std::move(*got.fault));
    return false;
  }
  // A short read returns false with the port still open and no error recorded; BytesRead tells how
  // much came.
  return got.count == Count;
}

bool TComPort::ReadData(void* Arr, std::int32_t Count) {
  std::int32_t ignored = 0;
  return ReadData(Arr, Count, ignored);
}

// The result is always Len characters long, and bytes that did not arrive stay zero. Data is
// shared with WriteStr, so each call replaces what the other left there.
std::string TComPort::ReadStr(std::int32_t Len) {
  Data.assign(static_cast<std::size_t>(std::max(Len, 0)), 0);
  ReadData(Data.data(), static_cast<std::int32_t>(Data.size()));
  return {Data.begin(), Data.end()};
}

bool TComPort::WriteStr(const std::string& S) {
  Data.assign(S.begin(), S.end());
  return WriteData(Data.data(), static_cast<std::int32_t>(Data.size()));
}

// Callers see -1 both for a closed port and for a fault that has just closed it; 0 is a real
// count.
std::int32_t TComPort::count_or_lose_line(PortResult<std::int32_t> counted) {
  if (counted) return counted.value();
  lose_line(counted.error());
  return -1;
}

std::int32_t TComPort::InputBuffer() { return FConnected ? count_or_lose_line(backend_->queued_input()) : -1; }

std::int32_t TComPort::OutputBuffer() { return FConnected ? count_or_lose_line(backend_->queued_output()) : -1; }

std::int32_t TComPort::WaitForInput(std::chrono::milliseconds timeout) {
  return FConnected ? count_or_lose_line(backend_->wait_for_input(timeout)) : -1;
}

bool TComPort::OutputBuffered() const { return !FConnected || backend_->output_buffered(); }

PortLatency TComPort::Latency() const { return FConnected ? backend_->latency() : PortLatency{}; }

std::string TComPort::PickedPort() const { return FConnected ? backend_->picked_port() : std::string{}; }

std::string latency_advice(const std::string& port, std::uint32_t timer_ms, const std::string& what_to_do) {
  return "the USB serial adapter of " + port + " holds every reply up to " + std::to_string(timer_ms) +
         " ms (its latency timer), which makes flashing several times slower: " + what_to_do;
}

std::intptr_t TComPort::NativeHandle() const { return FConnected ? backend_->native_handle() : -1; }

void list_baud_rates(TStrings& target) {
  target.clear();
  for (std::int32_t rate : baud_rates) target.push_back(std::to_string(rate));
}

}  // namespace tarnwick
