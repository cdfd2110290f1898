#pragma once
// The window's core over a VirtualLine, driven as a face drives it: Timer1
// every 50 ms and port_input the moment reply bytes reach the host, all on
// the line's clock, so a run that waits ten seconds for a silent device takes
// none.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "main_form/texts.h"
#include "main_form/tform1.h"
#include "tests/support/identify_answer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_line.h"

namespace tarnwick::testing {

struct VirtualWindow {
  explicit VirtualWindow(sim::DeviceOptions options = {}) : line(options) { form.FormCreate(); }

  VirtualLine line;
  TempDir files;
  TForm1 form{FormServices{[](TStrings& target) {
                             target = {"COM1"};
                             return 1;
                           },
                           [this] { return std::make_unique<TComPort>(std::make_unique<VirtualBackend>(line)); },
                           [this] { return line.now; }}};

  // Runs ticks and port input until `done` holds (true) or `limit` of the
  // line's time passes, or nothing can happen any more (false).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const VirtualClock::time_point end = line.now + limit;
    VirtualClock::time_point next_tick = line.now + std::chrono::milliseconds(form.Timer1.Interval);
    while (!done()) {
      if (!line.line->incoming.empty() && form.Timer1.Enabled) {
        form.port_input();
        continue;
      }
      std::optional<VirtualClock::time_point> next = line.next_arrival();
      if (form.Timer1.Enabled && (!next || next_tick < *next)) next = next_tick;
      if (!next || *next > end) return false;
      line.now = std::max(line.now, *next);
      line.deliver();
      if (form.Timer1.Enabled && line.now >= next_tick) {
        form.Timer1Timer();
        next_tick += std::chrono::milliseconds(form.Timer1.Interval);
      }
    }
    return true;
  }

  bool connect_and_identify() {
    form.ComboBox_com.Text = "COM1";
    form.ComboBox_baud.Text = "19200";
    form.Button_connectClick();
    return run_until([this] { return form.Button_open.Enabled; }, std::chrono::seconds(10));
  }

  // Open with the dialog choosing `path` once the answer to Open's own
  // identify is in, as it is while a person looks for the file.
  bool open(const std::filesystem::path& path) {
    bool answered = false;
    form.OpenDialog1.run = [&](TOpenDialog& dialog) {
      const IdentifyProbe identify(form);
      answered = run_until([&] { return identify.answered(); }, std::chrono::seconds(5));
      dialog.FileName = path.string();
      return true;
    };
    form.Button_openClick();
    return answered;
  }

  // Program, and run until the window shows how the run ended.
  bool program(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    form.Button_progClick();
    return run_until([this] { return run_has_ended(); }, limit);
  }

  [[nodiscard]] bool run_has_ended() const {
    const std::string& status = form.Label_info.Caption;
    return status == texts::complete || status == texts::ended_early || status == texts::endless_requests ||
           status == texts::size_refused || status == texts::disconnected || status == texts::device_not_answering ||
           status == texts::choose_firmware;
  }

  // The image the device took whole, finish included.
  [[nodiscard]] std::optional<ByteArray> completed_image() const { return line.device.last_completed_image(); }
};

}  // namespace tarnwick::testing
