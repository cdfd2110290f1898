// port-probe [--latency] PORT: opens PORT with the serial unit, as another
// program or another user would, and says what happened: "opened" (exit 0),
// or the kind and the reason (exit 1). With --latency, an opened port's
// latency report follows, one field a line.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "com_port/com_port.h"

namespace {

std::string milliseconds(const std::optional<std::uint32_t>& value) { return value ? std::to_string(*value) : "none"; }

}  // namespace

int main(int argc, char** argv) {
  const bool latency = argc == 3 && std::strcmp(argv[1], "--latency") == 0;
  if (argc != 2 && !latency) {
    std::fputs("usage: port-probe [--latency] PORT\n", stderr);
    return 2;
  }
  tarnwick::TComPort port;
  port.SetPort(argv[argc - 1]);
  if (!port.Open()) {
    std::printf("%s: %s\n", tarnwick::describe(port.LastErrorKind()), port.LastError().c_str());
    return 1;
  }
  std::puts("opened");
  if (latency) {
    const tarnwick::PortLatency report = port.Latency();
    std::printf("found: %s\nnow: %s\nrequested: %d\nlow latency: %d\nrefused: %s\nadvice: %s\n",
                milliseconds(report.timer_found_ms).c_str(), milliseconds(report.timer_ms).c_str(),
                report.requested ? 1 : 0, report.low_latency ? 1 : 0, report.refused.c_str(), report.advice.c_str());
  }
  return 0;
}
