/*
 * Decides whether a port's replies are late and words the advice for it. slow_reply_advice is the
 * whole path: it returns nothing unless replies_are_slow agrees, then joins the adapter's
 * description from port_with_adapter, the forecast from the FlashEstimate and the remedy from
 * slow_reply_remedy. The remedy depends on the timer first, then on the driver, then on whether
 * the port is on USB at all.
 */
#include "app/cli/doctor/slow_reply.h"

namespace tarnwick::cli {
namespace {

// Serves as the last remedy and also as a marker: slow_reply_advice compares against this text to
// decide whether to point to doctor, so both uses must share the one constant.
const std::string no_adapter_shown =
    "the system shows no USB adapter behind it, so a serial server on the network, an adapter that holds replies "
    "(a latency timer), or the device itself is slow to answer";

}  // namespace

// The comparison is strict: a wait of exactly 4 ms is not yet slow, 4.1 ms is.
bool replies_are_slow(const FlashEstimate& estimate) { return estimate.wait_per_exchange > slow_reply_margin; }

std::string slow_reply_remedy(const PortDetails& details, const PortLatency& latency) {
  // This has to come before the driver tests, or an ftdi_sio port whose timer is already low would
  // be told to lower it again.
  if (latency.low_latency && latency.timer_ms) {
    // The timer is not what holds the replies, so another adapter is the way
    // to tell whether the adapter or the device is slow.
    return "its latency timer is " + std::to_string(*latency.timer_ms) +
           " ms already, so the wait lies in the adapter's chip or in the device: try the board on another "
           "adapter (CDC-ACM, or FTDI with its timer at 1 ms) to tell which";
  }
  if (details.driver == "ftdi_sio") {
    return "lower its latency timer to 1 ms: as root, write 1 into latency_timer in the port's folder under "
           "/sys/bus/usb-serial/devices, or for good with a udev rule: ACTION==\"add\", "
           "SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"";
  }
  if (details.driver == "FTDIBUS") {
    return "in Device Manager open the port's Properties, Port Settings, Advanced, and set Latency Timer (msec) "
           "to 1 (it takes an administrator, once per adapter)";
  }
  // Reached only by USB adapters under a driver other than the two above.
  if (details.usb) {
    return "its driver has no latency timer that Tarnwick can lower: an adapter that passes replies on at once "
           "(CDC-ACM, or FTDI with its timer at 1 ms) flashes faster";
  }
  return no_adapter_shown;
}

std::string port_with_adapter(const std::string& port, const PortDetails& details) {
  std::string adapter;
  // Skips empty parts and puts the comma only between parts, so a port with just a driver reads
  // "ttyUSB0 (driver ftdi_sio)" and one with nothing known stays "ttyUSB0".
  const auto add = [&adapter](const std::string& part) {
    if (!part.empty()) adapter += (adapter.empty() ? "" : ", ") + part;
  };
  std::string name = details.maker;
  if (!details.product.empty()) name += (name.empty() ? "" : " ") + details.product;
  add(name);
  if (!details.usb_id.empty()) add("USB " + details.usb_id);
  if (!details.driver.empty()) add("driver " + details.driver);
  return adapter.empty() ? port : port + " (" + adapter + ")";
}

std::string slow_reply_advice(const std::string& port, const PortDetails& details, const PortLatency& latency,
                              std::int32_t image_bytes, const FlashEstimate& estimate) {
  // Advice already given by the serial unit silences this one, so the user does not read the same
  // thing twice.
  if (!replies_are_slow(estimate) || !latency.advice.empty()) return {};
  // One reply measured: what it says of the others is a forecast, and said as one.
  const std::string cost = "these " + std::to_string(image_bytes) + " bytes will take about " +
                           seconds_text(estimate.predicted, 1) + " where the line needs " +
                           seconds_text(estimate.floor, 1);
  return "identify's reply from " + port_with_adapter(port, details) + " came " +
         milliseconds_text(estimate.wait_per_exchange) + " later than the line needs; if every block waits as long, " +
         cost + ": " + slow_reply_remedy(details, latency) +
         // Doctor itself gives the remedy alone: it is what this points to.
         (slow_reply_remedy(details, latency) == no_adapter_shown
              ? "; 'tarnwick-cli doctor' shows what is known of the port"
              : "");
}

}  // namespace tarnwick::cli
