// The one line that tells a user of slow replies before the first block: it
// names the port's adapter and gives the remedy that fits it, and stays
// quiet when the replies come in time or the serial unit has already said
// what to do about the adapter's timer.
#include <gtest/gtest.h>

#include "app/cli/doctor/slow_reply.h"

namespace tarnwick::cli {
namespace {

using std::chrono::milliseconds;

TEST(SlowReply, NamesTheAdapterAndTheRemedyThatFitsIt) {
  // 115,200 baud: identify and its reply are 1.04 ms on the wire, so a round
  // trip of 17 ms waits 16 ms beyond it, for each of the 4,097 exchanges of a
  // 65,535-byte flash.
  const auto usb_adapter = [](const char* name, const char* id, const char* maker, const char* product,
                              const char* driver) {
    PortDetails details;
    details.name = name;
    details.usb = true;
    details.usb_id = id;
    details.maker = maker;
    details.product = product;
    details.driver = driver;
    return details;
  };
  const PortDetails ftdi = usb_adapter("ttyUSB0", "0403:6001", "FTDI", "FT232R USB UART", "ftdi_sio");
  const PortDetails ftdi_on_windows = usb_adapter("COM3", "0403:6001", "FTDI", "FT232R USB UART", "FTDIBUS");
  const PortDetails ch340 = usb_adapter("ttyUSB1", "1a86:7523", "", "", "ch341");
  PortDetails terminal;
  terminal.name = "/dev/pts/3";
  PortLatency lowered;
  lowered.timer_found_ms = 16;
  lowered.timer_ms = 1;
  lowered.requested = lowered.low_latency = true;
  const PortLatency not_shown;
  PortLatency refused;
  refused.timer_found_ms = refused.timer_ms = 16;
  refused.requested = true;
  refused.refused = "cannot lower the latency timer: Permission denied";
  refused.advice = "the USB serial adapter of ttyUSB0 holds every reply up to 16 ms";
  struct Case {
    const char* name;
    PortDetails details;
    PortLatency latency;
    double round_trip_ms;
    std::string names;   // how the line begins; empty: no line
    std::string remedy;  // how it ends
  };
  const std::string slow =
      " came 16.0 ms later than the line needs; if every block waits as long, these 65535 bytes will take about "
      "75.6 s where the line needs 9.2 s: ";
  for (const Case& c : {
           Case{"in time", terminal, not_shown, 1.5, "", ""},
           Case{"at the margin", terminal, not_shown, 1.04 + 4.0, "", ""},
           Case{"a timer already lowered", ftdi, lowered, 17,
                "identify's reply from ttyUSB0 (FTDI FT232R USB UART, USB 0403:6001, driver ftdi_sio)",
                "its latency timer is 1 ms already, so the wait lies in the adapter's chip or in the device: try "
                "the board on another adapter (CDC-ACM, or FTDI with its timer at 1 ms) to tell which"},
           Case{"an FTDI timer the system does not show", ftdi, not_shown, 17,
                "identify's reply from ttyUSB0 (FTDI FT232R USB UART, USB 0403:6001, driver ftdi_sio)",
                "ATTR{latency_timer}=\"1\""},
           Case{"FTDI on Windows", ftdi_on_windows, not_shown, 17,
                "identify's reply from COM3 (FTDI FT232R USB UART, USB 0403:6001, driver FTDIBUS)",
                "set Latency Timer (msec) to 1 (it takes an administrator, once per adapter)"},
           Case{"an adapter without a timer", ch340, not_shown, 17,
                "identify's reply from ttyUSB1 (USB 1a86:7523, driver ch341)",
                "its driver has no latency timer that Tarnwick can lower: an adapter that passes replies on at once "
                "(CDC-ACM, or FTDI with its timer at 1 ms) flashes faster"},
           Case{"no adapter that the system shows", terminal, not_shown, 17, "identify's reply from /dev/pts/3",
                "'tarnwick-cli doctor' shows what is known of the port"},
           Case{"the serial unit has said it", ftdi, refused, 17, "", ""},
       }) {
    const FlashEstimate estimate = estimate_flash(65535, 115200, Seconds(c.round_trip_ms / 1000), milliseconds(1000));
    const std::string line = slow_reply_advice(c.details.name, c.details, c.latency, 65535, estimate);
    if (c.names.empty()) {
      EXPECT_EQ(line, "") << c.name;
      continue;
    }
    EXPECT_EQ(line.rfind(c.names + slow, 0), 0u) << c.name << ": " << line;
    EXPECT_TRUE(line.ends_with(c.remedy)) << c.name << ": " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
    // The same remedy is doctor's advice, which must not send the user to doctor.
    EXPECT_EQ(slow_reply_remedy(c.details, c.latency).find("doctor"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::cli
