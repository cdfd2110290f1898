#pragma once
// A whole number as users type it on a command line or in a file: decimal,
// or hex after 0x. Nothing else is taken: no sign, no blanks, nothing after
// the digits.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick {

inline std::optional<std::uint64_t> number_from_text(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tarnwick
