// tarnwick-flash-floor: the simulated line's lower bound for one flash, so
// the benchmark script and the device model can never disagree on it.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sim/line_model.h"

namespace {

bool parse(std::string_view text, unsigned long long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long size = 0, baud = 0, write_ms = 0, adapter_ms = 0;
  // The adapter's timer, as tarnwick-sim --adapter-latency-ms models it, is optional.
  if ((argc != 4 && argc != 5) || !parse(argv[1], size) || !parse(argv[2], baud) || !parse(argv[3], write_ms) ||
      (argc == 5 && !parse(argv[4], adapter_ms)) || baud == 0 || baud > 0xFFFFFFFF || adapter_ms > 0xFFFFFFFF) {
    std::fputs("usage: tarnwick-flash-floor IMAGE_BYTES BAUD WRITE_MS [ADAPTER_LATENCY_MS]\n", stderr);
    return 2;
  }
  const tarnwick::sim::FlashFloor floor = tarnwick::sim::flash_floor(
      static_cast<std::size_t>(size), static_cast<std::uint32_t>(baud), std::chrono::milliseconds(write_ms),
      std::chrono::milliseconds(static_cast<std::int64_t>(adapter_ms)));
  std::printf("floor: %.6f s, %llu line bytes, %llu data frames\n",
              std::chrono::duration<double>(floor.duration).count(), static_cast<unsigned long long>(floor.line_bytes),
              static_cast<unsigned long long>(floor.data_frames));
  return 0;
}
