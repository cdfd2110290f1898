#pragma once
// What the fuzzers share: reading the input as a sequence of operations, and
// stopping loudly when a promise is broken.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace tarnwick::fuzzing {

[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "violated: %s\n", what);
  std::abort();
}

// The fuzzer's input, consumed from the front; reads past the end give less.
struct Input {
  std::span<const std::uint8_t> rest;

  [[nodiscard]] bool empty() const { return rest.empty(); }
  std::span<const std::uint8_t> take(std::size_t count) {
    const auto taken = rest.first(std::min(count, rest.size()));
    rest = rest.subspan(taken.size());
    return taken;
  }
  // An operation byte: the top two bits pick it, the low six are its argument.
  struct Operation {
    std::uint8_t kind;
    std::uint8_t argument;
  };
  Operation operation() {
    const std::uint8_t op = take(1)[0];
    return {static_cast<std::uint8_t>(op >> 6), static_cast<std::uint8_t>(op & 0x3F)};
  }
  // Two bytes modulo `limit`; 0 when the input has run out.
  std::uint32_t small(std::uint32_t limit) {
    const auto bytes = take(2);
    return bytes.size() < 2 ? 0 : static_cast<std::uint32_t>(bytes[0] << 8 | bytes[1]) % limit;
  }
};

}  // namespace tarnwick::fuzzing
