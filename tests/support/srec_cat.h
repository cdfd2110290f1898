#pragma once
// The program memory image of a HEX file as srec_cat, an independent and
// long-established converter, makes it: everything below 0x200000, moved
// down by the base, gaps filled with 0xFF up to the highest address.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/byte_array.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {

inline bool srec_cat_available() {
  try {
    return run_process("srec_cat", {"-version"}).exit_status == 0;
  } catch (const std::system_error&) {
    return false;  // not on PATH
  }
}

inline std::optional<ByteArray> srec_cat_image(const std::filesystem::path& hex, std::uint32_t base) {
  const TempDir scratch;
  const auto out = scratch.path() / "image.bin";
  char offset[16];
  std::snprintf(offset, sizeof offset, "-0x%X", base);
  const std::vector<std::string> input{hex.string(), "-intel", "-crop", "0", "0x200000", "-offset", offset};
  std::vector<std::string> arguments = input;
  arguments.insert(arguments.end(), {"-fill", "0xFF", "0", "-maximum-addr", "("});
  arguments.insert(arguments.end(), input.begin(), input.end());
  arguments.insert(arguments.end(), {")", "-o", out.string(), "-binary"});
  if (run_process("srec_cat", arguments).exit_status != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return ByteArray(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarnwick::testing
