#pragma once
// The program memory image of a HEX file as srec_cat, an independent and
// long-established converter, makes it: everything below 0x200000, moved
// down by the base, gaps filled with 0xFF up to the highest address.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/ByteArray.h"
#include "tests/support/TempDir.h"

namespace tarnwick::testing {

inline bool srec_cat_available() { return std::system("srec_cat -version >/dev/null 2>&1") == 0; }

inline std::optional<ByteArray> srec_cat_image(const std::filesystem::path& hex, std::uint32_t base) {
  const TempDir scratch;
  const auto out = scratch.path() / "image.bin";
  char offset[16];
  std::snprintf(offset, sizeof offset, "-0x%X", base);
  const std::string input = "'" + hex.string() + "' -intel -crop 0 0x200000 -offset " + offset;
  const std::string command = "srec_cat " + input + " -fill 0xFF 0 -maximum-addr '(' " + input + " ')' -o '" +
                              out.string() + "' -binary 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return ByteArray(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarnwick::testing
