// The serial unit on Windows: the communications API.
//
// The port's handle is synchronous: the driver's own timeouts
// (port_timeouts_at) bound every read and write, and waiting for input is a
// one-byte read, which the driver ends the moment a byte arrives; the byte is
// held here and delivered first by the next read. (Not an overlapped handle:
// Wine serves an overlapped comm-event wait by polling the line every
// millisecond or so from a thread it starts per wait, and an overlapped read
// through its server, each several times slower than a synchronous read.)
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "com_port/com_port.h"
#include "com_port/ftdi_latency_win32.h"
#include "common/unique_handle.h"
#include "common/win32_text.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using win32::narrow;
using win32::system_message;
using win32::widen;

// Errors that say the driver does not offer a function rather than that the
// line is gone: a virtual port without modem lines still carries bytes.
bool not_offered(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER ||
         error == ERROR_CALL_NOT_IMPLEMENTED;
}

// A synchronous transfer that the comm timeouts cut short completes with the
// bytes moved so far; some drivers report that as a timeout error instead.
bool cut_short_by_timeout(DWORD error) { return error == ERROR_TIMEOUT || error == ERROR_SEM_TIMEOUT; }

PortErrorKind kind_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST: return PortErrorKind::not_found;
    // Windows answers a port that another program holds with "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: return PortErrorKind::in_use;
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT: return PortErrorKind::timed_out;
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY: return PortErrorKind::hung_up;
    default: return PortErrorKind::io;
  }
}

PortError os_error(const std::string& what, DWORD error, PortErrorKind kind) {
  return {kind, what + ": " + system_message(error)};
}
PortError os_error(const std::string& what, DWORD error) { return os_error(what, error, kind_of(error)); }

// The error a system call has just left for GetLastError. Takes no
// std::string, so that nothing runs between the failed call and the reading.
PortError last_error(const char* what) {
  const DWORD error = GetLastError();
  return os_error(what, error);
}
IoResult fault(const char* what, std::int32_t count = 0) { return {count, last_error(what)}; }

// "\\.\C:" and the like.
bool names_a_drive(const std::string& path) {
  const std::string device = path.substr(path.find_last_of('\\') + 1);
  return device.size() == 2 && device[1] == ':' && std::isalpha(static_cast<unsigned char>(device[0])) != 0;
}

class Win32Backend final : public PortBackend {
 public:
  [[nodiscard]] std::string device_path(const std::string& port) const override { return "\\\\.\\" + port; }

  PortResult<void> open(const std::string& path, std::uint32_t baud_rate, int byte_size) override {
    UniqueHandle port(
        CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!port.valid()) {
      const DWORD code = GetLastError();
      PortError error = os_error("cannot open " + path, code);
      // A drive refuses a user who may not open it raw the way a port held
      // by another program does; it is no serial port either way.
      if (names_a_drive(path)) error.kind = PortErrorKind::not_a_serial_port;
      return Failure{std::move(error)};
    }
    // Starting from the driver's own state keeps the fields we do not care
    // about at values the driver accepts; a handle that has no comm state
    // (a disk, a file, NUL typed into the port box) is refused before a
    // single byte could be written to it.
    DCB settings{};
    settings.DCBlength = sizeof(DCB);
    if (!GetCommState(port.get(), &settings)) {
      const DWORD code = GetLastError();
      return Failure{os_error(path + " is not a serial port", code, PortErrorKind::not_a_serial_port)};
    }
    settings.DCBlength = sizeof(DCB);
    settings.BaudRate = baud_rate;
    settings.ByteSize = static_cast<BYTE>(byte_size & 0xFF);
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    settings.fBinary = TRUE;
    settings.fParity = FALSE;
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDtrControl = DTR_CONTROL_DISABLE;
    settings.fRtsControl = RTS_CONTROL_DISABLE;
    settings.fDsrSensitivity = FALSE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fErrorChar = FALSE;
    settings.fNull = FALSE;
    // With abort-on-error a single framing error would fail every later read
    // and write until someone clears it; the receiver's checksum already
    // deals with damaged bytes.
    settings.fAbortOnError = FALSE;
    if (!SetCommState(port.get(), &settings)) {
      const DWORD code = GetLastError();
      return Failure{os_error("the driver of " + path + " refused " + std::to_string(baud_rate) + " baud, " +
                                  std::to_string(byte_size) + " data bits, no parity, one stop bit",
                              code, PortErrorKind::settings_refused)};
    }
    // Without them a read would wait forever for bytes that never come.
    timeouts_ = port_timeouts_at(baud_rate);
    if (!apply_timeouts(port.get(), timeouts_.ReadTotalTimeoutConstant)) {
      const DWORD code = GetLastError();
      return Failure{os_error("cannot set the timeouts of " + path, code, PortErrorKind::settings_refused)};
    }
    read_limit_applied_ = timeouts_.ReadTotalTimeoutConstant;
    port_ = std::move(port);
    held_.reset();
    rts_raised_ = false;
    latency_ = ftdi_port_latency(path);
    return {};
  }

  ~Win32Backend() override { close(); }

  void close() override {
    port_.reset();
    held_.reset();
    latency_ = {};
  }

  PortResult<void> purge(bool rx, bool tx) override {
    if (rx) held_.reset();
    if (rx && !PurgeComm(port_.get(), PURGE_RXABORT | PURGE_RXCLEAR))
      return Failure{last_error("cannot purge the input")};
    if (tx) {
      // Only bytes still queued to leave are dropped. With nothing queued
      // the purge has nothing to do on a real port, but on a terminal-backed
      // port (Wine on a pseudo-terminal) it would reach into the far end's
      // unread input and take the previous frame with it.
      DWORD line_errors = 0;
      COMSTAT status{};
      if (ClearCommError(port_.get(), &line_errors, &status) && status.cbOutQue == 0) return {};
      if (!PurgeComm(port_.get(), PURGE_TXABORT | PURGE_TXCLEAR)) return Failure{last_error("cannot purge the output")};
    }
    return {};
  }

  PortResult<void> assert_rts() override {
    // Once per open: nothing else moves the line, and a port without modem
    // lines (Wine's on a pseudo-terminal) would refuse the request, through
    // the Wine server, on every block.
    if (rts_raised_) return {};
    if (!EscapeCommFunction(port_.get(), SETRTS) && !not_offered(GetLastError())) {
      return Failure{last_error("cannot raise RTS")};
    }
    rts_raised_ = true;
    return {};
  }

  PortResult<void> set_modem_line(ModemLine line, bool asserted) override {
    const DWORD function = line == ModemLine::dtr ? (asserted ? SETDTR : CLRDTR) : (asserted ? SETRTS : CLRRTS);
    if (!EscapeCommFunction(port_.get(), function)) return Failure{last_error(modem_line_failure(line, asserted))};
    // The first write raises RTS only while it is not raised already.
    if (line == ModemLine::rts) rts_raised_ = asserted;
    return {};
  }

  IoResult write(const std::uint8_t* bytes, std::int32_t count) override {
    DWORD written = 0;
    if (!WriteFile(port_.get(), bytes, static_cast<DWORD>(count), &written, nullptr) &&
        !cut_short_by_timeout(GetLastError())) {
      return fault("cannot write to the port", static_cast<std::int32_t>(written));
    }
    return {static_cast<std::int32_t>(written), std::nullopt};
  }

  IoResult read(std::uint8_t* bytes, std::int32_t count) override {
    std::int32_t delivered = 0;
    if (held_ && count > 0) {
      bytes[delivered++] = *held_;
      held_.reset();
    }
    if (delivered == count) return {delivered, std::nullopt};
    if (!use_own_read_limit(static_cast<DWORD>(count - delivered))) {
      return fault("cannot set the timeouts of the port", delivered);
    }
    DWORD got = 0;
    if (!ReadFile(port_.get(), bytes + delivered, static_cast<DWORD>(count - delivered), &got, nullptr) &&
        !cut_short_by_timeout(GetLastError())) {
      return fault("cannot read from the port", delivered + static_cast<std::int32_t>(got));
    }
    return {delivered + static_cast<std::int32_t>(got), std::nullopt};
  }

  PortResult<std::int32_t> queued_input() override {
    const PortResult<COMSTAT> status = query();
    if (!status) return Failure{status.error()};
    return clamp(status.value().cbInQue + (held_ ? 1u : 0u));
  }

  PortResult<std::int32_t> queued_output() override {
    const PortResult<COMSTAT> status = query();
    if (!status) return Failure{status.error()};
    return clamp(status.value().cbOutQue);
  }

  PortResult<std::int32_t> wait_for_input(std::chrono::milliseconds timeout) override {
    // The driver wakes a one-byte read on the first byte, where a loop of
    // status queries and sleeps would answer a sleep's length late (up to a
    // whole timer period on Windows).
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      PortResult<std::int32_t> queued = queued_input();
      if (!queued || queued.value() != 0) return queued;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return 0;
      const auto limit = static_cast<DWORD>(
          std::min<std::chrono::milliseconds::rep>(left.count(), timeouts_.ReadTotalTimeoutConstant));
      if (PortResult<void> read = read_first_byte(limit); !read) return Failure{read.error()};
    }
  }

  [[nodiscard]] PortLatency latency() const override { return latency_; }

  [[nodiscard]] std::intptr_t native_handle() const override {
    return port_.valid() ? reinterpret_cast<std::intptr_t>(port_.get()) : -1;
  }

 private:
  PortResult<COMSTAT> query() {
    DWORD line_errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port_.get(), &line_errors, &status)) return Failure{last_error("cannot query the port")};
    return status;
  }

  // The timeouts of this port, with `read_limit` as the total read timeout.
  bool apply_timeouts(HANDLE port, DWORD read_limit) const {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = timeouts_.ReadIntervalTimeout;
    timeouts.ReadTotalTimeoutMultiplier = timeouts_.ReadTotalTimeoutMultiplier;
    timeouts.ReadTotalTimeoutConstant = read_limit;
    timeouts.WriteTotalTimeoutMultiplier = timeouts_.WriteTotalTimeoutMultiplier;
    timeouts.WriteTotalTimeoutConstant = timeouts_.WriteTotalTimeoutConstant;
    return SetCommTimeouts(port, &timeouts) != FALSE;
  }

  // `read_limit` as the handle's total read timeout; leaves the system's
  // error for GetLastError when it fails.
  bool use_read_limit(DWORD read_limit) {
    if (read_limit_applied_ == read_limit) return true;
    if (!apply_timeouts(port_.get(), read_limit)) return false;
    read_limit_applied_ = read_limit;
    return true;
  }

  // The port's own read limit for a read of `count` bytes that may have to
  // wait. Queued bytes are delivered at once under any limit, so reading
  // what the queue holds after a wait, as both programs do for each reply,
  // leaves the wait's shorter limit in place and costs no call to set it.
  bool use_own_read_limit(DWORD count) {
    if (read_limit_applied_ == timeouts_.ReadTotalTimeoutConstant) return true;
    if (const PortResult<COMSTAT> status = query(); status && status.value().cbInQue >= count) return true;
    return use_read_limit(timeouts_.ReadTotalTimeoutConstant);
  }

  // Reads one byte into held_, waiting up to `limit` ms for it.
  PortResult<void> read_first_byte(DWORD limit) {
    if (!use_read_limit(limit)) return Failure{last_error("cannot set the timeouts of the port")};
    std::uint8_t byte = 0;
    DWORD got = 0;
    const bool read = ReadFile(port_.get(), &byte, 1, &got, nullptr) != FALSE;
    const DWORD code = read ? ERROR_SUCCESS : GetLastError();
    if (!read && !cut_short_by_timeout(code)) return Failure{os_error("cannot read from the port", code)};
    if (got == 1) held_ = byte;
    return {};
  }

  static std::int32_t clamp(DWORD bytes) {
    return static_cast<std::int32_t>(std::min<DWORD>(bytes, static_cast<DWORD>(INT32_MAX)));
  }

  UniqueHandle port_;
  PortTimeouts timeouts_ = port_timeouts;
  DWORD read_limit_applied_ = port_timeouts.ReadTotalTimeoutConstant;  // on the open handle now
  // A byte that a wait took off the line and no read has delivered yet.
  std::optional<std::uint8_t> held_;
  bool rts_raised_ = false;  // since this open
  PortLatency latency_;      // of the open port's adapter
};

// The registry's maximum sizes, taken again whenever a value outgrew them
// between the query and the enumeration (a driver may add a port meanwhile).
struct ValueBuffers {
  std::vector<wchar_t> name;
  std::vector<BYTE> data;

  bool fit(HKEY key) {
    DWORD longest_name = 0;
    DWORD largest_data = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest_name,
                         &largest_data, nullptr, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    // The name length leaves out the terminating NUL; the data may lack one.
    name.assign(std::max<std::size_t>(name.size(), longest_name + 1u), L'\0');
    data.assign(std::max<std::size_t>(data.size(), largest_data + sizeof(wchar_t)), 0);
    return true;
  }
};

// A string value's text up to its first NUL, or nothing for other types.
bool port_name(DWORD type, const BYTE* data, DWORD size, std::wstring& name) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  const auto* text = reinterpret_cast<const wchar_t*>(data);
  const std::size_t chars = size / sizeof(wchar_t);
  name.assign(text, std::find(text, text + chars, L'\0'));
  return !name.empty();
}

}  // namespace

std::unique_ptr<PortBackend> make_native_backend() { return std::make_unique<Win32Backend>(); }

std::int32_t list_com_ports(TStrings& target) {
  UniqueRegistryKey key;
  if (RegOpenKeyW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", key.out()) != ERROR_SUCCESS) return 0;
  ValueBuffers buffers;
  if (!buffers.fit(key.get())) return 0;

  std::vector<std::wstring> names;
  constexpr int refits_allowed = 4;
  int refits = 0;
  for (DWORD index = 0;;) {
    auto name_length = static_cast<DWORD>(buffers.name.size());
    auto data_size = static_cast<DWORD>(buffers.data.size() - sizeof(wchar_t));
    DWORD type = REG_NONE;
    const LSTATUS status = RegEnumValueW(key.get(), index, buffers.name.data(), &name_length, nullptr, &type,
                                         buffers.data.data(), &data_size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA && refits++ < refits_allowed) {
      if (!buffers.fit(key.get())) return 0;
      continue;
    }
    if (status != ERROR_SUCCESS) return 0;
    if (std::wstring name; port_name(type, buffers.data.data(), data_size, name)) names.push_back(std::move(name));
    ++index;
  }

  // The order users know from other Windows tools: the user's locale,
  // ignoring case, textual (COM10 before COM2). Stable, so equal names keep
  // the registry's order.
  std::stable_sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.c_str(), static_cast<int>(a.size()), b.c_str(),
                          static_cast<int>(b.size())) == CSTR_LESS_THAN;
  });
  TStrings listed;
  listed.reserve(names.size());
  for (const std::wstring& name : names) listed.push_back(narrow(name));
  target = std::move(listed);
  return static_cast<std::int32_t>(target.size());
}

}  // namespace tarnwick
