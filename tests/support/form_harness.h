#pragma once
// The window's core on an in-memory line, with a port list the test controls.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main_form/tform1.h"
#include "protocol/frames.h"
#include "tests/support/device_replies.h"
#include "tests/support/fake_port.h"

namespace tarnwick::testing {

struct FormHarness {
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  // What the next refresh lists; nullopt = the list cannot be read.
  std::optional<TStrings> ports = TStrings{};
  int ports_made = 0;
  // The window's clock; a test moves it by hand.
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  // What the system tells of the adapter behind any port, and the ports asked about.
  AdapterIdentity adapter;
  std::vector<std::string> adapters_asked;
  TForm1 form{FormServices{[this](TStrings& target) -> std::int32_t {
                             if (!ports) return 0;
                             target = *ports;
                             return static_cast<std::int32_t>(target.size());
                           },
                           [this] {
                             ++ports_made;
                             return make_fake_port(line);
                           },
                           [this] { return clock; },
                           [this](const std::string& port) {
                             adapters_asked.push_back(port);
                             return adapter;
                           }}};

  explicit FormHarness(std::optional<TStrings> at_start = TStrings{"COM1"}) : ports(std::move(at_start)) {
    form.FormCreate();
  }

  void connect(const std::string& port = "COM1", const std::string& rate = "19200") {
    form.ComboBox_com.Text = port;
    form.ComboBox_baud.Text = rate;
    form.Button_connectClick();
  }

  // The device answers; the next tick assembles and dispatches it.
  void answer(std::uint8_t code) {
    line->queue(device_reply(code));
    form.Timer1Timer();
  }

  void identify_as_plain() {
    connect();
    answer(protocol::boot_plain);
  }

  // Open with the dialog answering `path`; the device answers Open's identify
  // while the dialog is up, as it does on a real line.
  void open_image(const std::string& path, bool answer_identify = true) {
    form.OpenDialog1.run = [this, path, answer_identify](TOpenDialog& dialog) {
      if (answer_identify) answer(protocol::boot_plain);
      dialog.FileName = path;
      return true;
    };
    form.Button_openClick();
  }

  std::vector<ByteArray> take_writes() { return std::exchange(line->writes, {}); }
};

}  // namespace tarnwick::testing
