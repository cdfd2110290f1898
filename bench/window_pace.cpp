// tarnwick-window-pace: the window's own pace, measured without a screen.
// Drives the window's core exactly as a face does, with its real event
// sources (a 50 ms timer and a wake-up on port input): Connect, Open (the file
// dialog answered at once by this program), Program, then events until the
// window shows the firmware complete.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "main_form/form_pump.h"
#include "main_form/texts.h"
#include "main_form/tform1.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* usage = "usage: tarnwick-window-pace PORT BAUD IMAGE\n";
// Without a reply for this long the run has stalled and is given up.
constexpr std::chrono::seconds stall_limit{10};

int run(const std::string& port, const std::string& baud, const std::string& image) {
  tarnwick::FormServices services;
  services.list_ports = [port](tarnwick::TStrings& ports) {
    ports = {port};
    return 1;
  };
  tarnwick::TForm1 form(services);
  form.FormCreate();
  form.ComboBox_com.Text = port;
  form.ComboBox_baud.Text = baud;
  tarnwick::FormPump ticker(form);
  const auto until = [&](auto done) { return ticker.run_until(done, stall_limit); };

  const auto started = Clock::now();
  form.Button_connectClick();
  if (form.input_handle() < 0) {
    std::fprintf(stderr, "tarnwick-window-pace: %s: %s\n", form.Label_info.Caption.c_str(),
                 form.Label_reason.Caption.c_str());
    return 1;
  }
  if (!until([&] { return form.Button_open.Enabled; })) {
    std::fprintf(stderr, "tarnwick-window-pace: the device did not identify itself\n");
    return 1;
  }
  // The user takes the dialog while the window goes on ticking; the answer to
  // Open's own identify is dispatched before the dialog returns, as it is for
  // a person, who is never quicker than one tick.
  form.OpenDialog1.run = [&](tarnwick::TOpenDialog& dialog) {
    form.Label_code.Caption.clear();
    until([&] { return !form.Label_code.Caption.empty(); });
    dialog.FileName = image;
    return true;
  };
  form.Button_openClick();
  if (!form.Button_prog.Enabled) {
    std::fprintf(stderr, "tarnwick-window-pace: the window did not take the image: %s\n",
                 form.Label_info.Caption.c_str());
    return 1;
  }
  // A person's click on Program comes a tick later at the soonest. It must:
  // every write first purges what still waits to go out, and the size frame
  // may still be on its way.
  const long ticks_before = ticker.ticks();
  until([&] { return ticker.ticks() > ticks_before; });
  form.Button_progClick();

  auto last_change = Clock::now();
  std::int32_t last_position = form.ProgressBar1.Position;
  while (form.Label_info.Caption != tarnwick::texts::complete) {
    ticker.run_once();
    if (form.ProgressBar1.Position != last_position) {
      last_position = form.ProgressBar1.Position;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > stall_limit) {
      std::fprintf(stderr, "tarnwick-window-pace: stalled at %d of %d bytes\n", form.ProgressBar1.Position,
                   form.ProgressBar1.Max);
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto size = static_cast<double>(form.ProgressBar1.Position);
  std::printf("window: %.0f bytes in %.3f s (%.1f bytes/s), %ld ticks, %ld wake-ups\n", size, seconds, size / seconds,
              ticker.ticks(), ticker.wake_ups());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs(usage, stderr);
    return 2;
  }
  try {
    return run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarnwick-window-pace: %s\n", error.what());
    return 1;
  }
}
