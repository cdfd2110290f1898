// The station names its image by the SHA-256 that sha256sum prints; the
// lengths around the padding's block edges are where a mistake would hide.
#include <gtest/gtest.h>

#include <string>

#include "common/sha256.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {
namespace {

TEST(Sha256, StandardVectors) {
  // The span only points at the characters and does not copy them. That is enough here, because
  // string literals live as long as the program.
  const auto text = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(text("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 characters: with the 0x80 byte and the eight-byte length that makes 65, one too many for a
  // 64-byte block, so the padding spills into a second.
  EXPECT_EQ(sha256_hex(text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15625 blocks of 64, so the padding forms a block of its own.
  EXPECT_EQ(sha256_hex(ByteArray(1'000'000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, AgreesWithSha256sum) {
  TempDir scratch;
  // 55 is the longest input whose padding fits in the same block (55 + 1 + 8 = 64) and 56 the
  // first that needs another; 119 and 120 repeat that edge one block later.
  for (const std::size_t size : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 65535u}) {
    const ByteArray bytes = sample_image(size, static_cast<unsigned>(size));
    const auto file = scratch.write("image-" + std::to_string(size) + ".bin", bytes);
    const ProcessResult result = run_process("sha256sum", {file.string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // The tool prints 64 hex digits and then the file name, which is cut off here.
    EXPECT_EQ(result.out.substr(0, 64), sha256_hex(bytes)) << size << " bytes";
  }
}

}  // namespace
}  // namespace tarnwick::testing
