// The serial unit in a web page: Web Serial, reached through
// com_port_web.js, which the link step puts beside this file's code.
//
// The page's thread must never block, so nothing here waits. Opening is the
// one call that takes as long as it must (the browser's port chooser, then the
// port's own open): it suspends the caller until the browser has answered,
// while the page goes on handling its timer and input. What the port's
// readable stream delivers collects in a receive buffer that InputBuffer
// counts and ReadData serves; writes are queued to the writable stream and
// leave in order. A read returns what has arrived without waiting: the window
// reads only what InputBuffer counted, and its wake-up on input comes from the
// stream itself (see the page's port watch).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "com_port/com_port.h"
#include "common/unique_resource.h"

extern "C" {
// Every text these hand over is allocated with malloc and belongs to the caller.
char* tarnwick_serial_list();
int tarnwick_serial_open(const char* name, std::uint32_t baud_rate, int data_bits, char** picked, char** error_name,
                         char** error_text);
void tarnwick_serial_close(int session);
int tarnwick_serial_queued_input(int session);
int tarnwick_serial_read(int session, std::uint8_t* bytes, int count);
void tarnwick_serial_drop_input(int session);
int tarnwick_serial_write(int session, const std::uint8_t* bytes, int count);
int tarnwick_serial_queued_output(int session);
int tarnwick_serial_raise_rts(int session);
int tarnwick_serial_set_line(int session, int line, int asserted);
void tarnwick_serial_failure(int session, char** error_name, char** error_text);
}

namespace tarnwick {
namespace {

// The port box's first item: the port the browser lets the user choose when
// 连接 is pressed, or the one port it granted this page before. Ports this
// page was given before follow it by name.
constexpr std::string_view browser_chosen_port = "选择串口…";

std::string take_text(char* text) {
  if (text == nullptr) return {};
  std::string copy(text);
  std::free(text);
  return copy;
}

// What the browser's error names say about the port.
PortErrorKind kind_of(std::string_view error_name) {
  if (error_name == "NotFoundError") return PortErrorKind::not_found;
  if (error_name == "SecurityError" || error_name == "NotAllowedError") return PortErrorKind::permission_denied;
  // The port is open already, in this page or in another one.
  if (error_name == "InvalidStateError") return PortErrorKind::in_use;
  if (error_name == "TypeError" || error_name == "RangeError") return PortErrorKind::settings_refused;
  if (error_name == "LostError") return PortErrorKind::hung_up;
  return PortErrorKind::io;
}

PortError browser_error(char* error_name, char* error_text) {
  const std::string name = take_text(error_name);
  return {kind_of(name), take_text(error_text)};
}

// A session of com_port_web.js: one opened port with its streams.
struct SessionTraits {
  using handle_type = int;
  static int invalid() { return 0; }
  static bool valid(int session) { return session > 0; }
  static void close(int session) { tarnwick_serial_close(session); }
};
using UniqueSession = UniqueResource<SessionTraits>;

class WebSerialBackend final : public PortBackend {
 public:
  // The port box holds names, not paths: the browser picks the port.
  [[nodiscard]] std::string device_path(const std::string& port) const override { return port; }

  PortResult<void> open(const std::string& path, std::uint32_t baud_rate, int byte_size) override {
    // Web Serial carries 7 or 8 data bits.
    if (baud_rate == 0 || (byte_size != 7 && byte_size != 8)) {
      return Failure{
          PortError{PortErrorKind::settings_refused, "unsupported line settings: " + std::to_string(byte_size) +
                                                         " data bits at " + std::to_string(baud_rate) + " baud"}};
    }
    char* picked = nullptr;
    char* error_name = nullptr;
    char* error_text = nullptr;
    const int session = tarnwick_serial_open(path.c_str(), baud_rate, byte_size, &picked, &error_name, &error_text);
    picked_ = take_text(picked);
    if (session <= 0) return Failure{browser_error(error_name, error_text)};
    session_.reset(session);
    rts_raised_ = false;
    return {};
  }

  void close() override {
    session_.reset();
    picked_.clear();
  }

  [[nodiscard]] std::string picked_port() const override { return picked_; }
  // The writable stream settles each write after the browser wrote it.
  [[nodiscard]] bool writes_confirmed_later() const override { return true; }

  // Bytes handed to the writable stream are beyond reach: Web Serial offers no
  // way to take them back short of closing the port.
  PortResult<void> purge(bool rx, bool) override {
    if (rx) tarnwick_serial_drop_input(session_.get());
    return {};
  }

  PortResult<void> assert_rts() override {
    // Once per open, as the other backends do: nothing else moves the line.
    if (rts_raised_) return {};
    if (tarnwick_serial_raise_rts(session_.get()) < 0) return Failure{failure()};
    rts_raised_ = true;
    return {};
  }

  // Web Serial sets the lines without saying whether the port has them.
  PortResult<void> set_modem_line(ModemLine line, bool asserted) override {
    if (tarnwick_serial_set_line(session_.get(), line == ModemLine::dtr ? 0 : 1, asserted ? 1 : 0) < 0) {
      return Failure{failure()};
    }
    if (line == ModemLine::rts) rts_raised_ = asserted;
    return {};
  }

  IoResult write(const std::uint8_t* bytes, std::int32_t count) override {
    if (tarnwick_serial_write(session_.get(), bytes, count) < 0) return {0, failure()};
    return {count, {}};
  }

  IoResult read(std::uint8_t* bytes, std::int32_t count) override {
    const int got = tarnwick_serial_read(session_.get(), bytes, count);
    if (got < 0) return {0, failure()};
    return {got, {}};
  }

  PortResult<std::int32_t> queued_input() override {
    return count_or_failure(tarnwick_serial_queued_input(session_.get()));
  }
  PortResult<std::int32_t> queued_output() override {
    return count_or_failure(tarnwick_serial_queued_output(session_.get()));
  }
  // The page cannot wait: it answers what has arrived, and a caller that
  // wants to wake on input watches native_handle through the page instead.
  PortResult<std::int32_t> wait_for_input(std::chrono::milliseconds) override { return queued_input(); }

  // The session number, which the page's port watch wakes the window for.
  [[nodiscard]] std::intptr_t native_handle() const override { return session_ ? session_.get() : -1; }

 private:
  [[nodiscard]] PortError failure() const {
    char* error_name = nullptr;
    char* error_text = nullptr;
    tarnwick_serial_failure(session_.get(), &error_name, &error_text);
    return browser_error(error_name, error_text);
  }
  [[nodiscard]] PortResult<std::int32_t> count_or_failure(int count) const {
    if (count < 0) return Failure{failure()};
    return count;
  }

  UniqueSession session_;
  bool rts_raised_ = false;
  // The granted port that the open took without the chooser.
  std::string picked_;
};

}  // namespace

std::unique_ptr<PortBackend> make_native_backend() { return std::make_unique<WebSerialBackend>(); }

std::int32_t list_com_ports(TStrings& target) {
  TStrings ports{std::string(browser_chosen_port)};
  const std::string granted = take_text(tarnwick_serial_list());
  TStrings named;
  for (std::size_t begin = 0; begin < granted.size();) {
    const std::size_t end = std::min(granted.find('\n', begin), granted.size());
    if (end > begin) named.push_back(granted.substr(begin, end - begin));
    begin = end + 1;
  }
  std::sort(named.begin(), named.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  });
  ports.insert(ports.end(), named.begin(), named.end());
  target = std::move(ports);
  return static_cast<std::int32_t>(target.size());
}

}  // namespace tarnwick
