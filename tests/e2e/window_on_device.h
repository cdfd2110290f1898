#pragma once
// The window's core on a real serial line: TForm1 with the real serial unit,
// opened on the pseudo-terminal of a simulated device, ticked like the 50 ms
// timer (faster, so the suite stays quick).
#include <chrono>
#include <functional>
#include <thread>

#include "main_form/form_pump.h"
#include "main_form/texts.h"
#include "main_form/tform1.h"
#include "sim/sim_device.h"
#include "tests/support/identify_answer.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {

using namespace std::chrono_literals;

struct WindowOnDevice {
  using PortMaker = std::function<std::unique_ptr<TComPort>()>;

  sim::PtyDevice device;
  TempDir files;
  TForm1 form;

  explicit WindowOnDevice(
      sim::DeviceOptions options = {}, PortMaker make_port = [] { return std::make_unique<TComPort>(); })
      : device(options), form(FormServices{[](TStrings&) { return 0; }, std::move(make_port)}) {
    form.FormCreate();
  }

  void connect(const std::string& port = "") {
    form.ComboBox_com.Text = port.empty() ? device.path() : port;
    form.ComboBox_baud.Text = "19200";
    form.Button_connectClick();
  }

  // Ticks while the timer runs, until `done` holds or the deadline passes.
  bool tick_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (form.Timer1.Enabled) form.Timer1Timer();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Runs the core as a face does: Timer1 every 50 ms, and port_input the
  // moment the port's handle turns readable in between.
  bool run_like_a_face(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    FormPump pump(form);
    return pump.run_until(done, limit);
  }

  bool status_is(std::string_view text) const { return form.Label_info.Caption == text; }

  bool connect_and_identify() {
    connect();
    return tick_until([this] { return identify_answered(form); });
  }

  // Open, with the dialog choosing `path` once the device's answer to Open's
  // own identify has been dispatched, as it is while a real dialog is up.
  bool open(const std::filesystem::path& path) {
    bool answered = false;
    form.OpenDialog1.run = [&](TOpenDialog& dialog) {
      const IdentifyProbe identify(form);
      answered = tick_until([&] { return identify.answered(); });
      dialog.FileName = path.string();
      return true;
    };
    form.Button_openClick();
    return answered;
  }

  // Program, and tick until the device says done (or the run stalls).
  bool program(std::chrono::milliseconds limit = 60s) {
    form.Button_progClick();
    return tick_until([this] { return status_is(texts::complete); }, limit);
  }

  ByteArray saved_image() const { return device.saved_image().value_or(ByteArray{}); }
  bool device_saved_an_image() {
    return device.wait_until([this] { return device.saved_image().has_value(); }, 5s);
  }
};

}  // namespace tarnwick::testing
