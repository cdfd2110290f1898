// Feeds arbitrary byte streams, split across polls, into the window's receiver
// and dispatcher with arbitrary form state, and checks what no input may cause:
// a crash, undefined behaviour, a frame carrying bytes from outside the image,
// or a block that is not the image's own bytes.
//
// Input layout: a small header sets the form state, the rest is a sequence of
// [length byte][that many line bytes] chunks, one chunk per poll, with an
// occasional button press chosen by the length byte's top bits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "main_form/tform1.h"
#include "protocol/frames.h"
#include "tests/support/fake_port.h"

namespace {

using namespace tarnwick;

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::uint8_t byte() {
    if (bytes.empty()) return 0;
    const std::uint8_t value = bytes.front();
    bytes = bytes.subspan(1);
    return value;
  }
  std::int32_t small(std::int32_t limit) { return static_cast<std::int32_t>((byte() << 8 | byte()) % limit); }
};

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "violated: %s\n", what);
  std::abort();
}

// The image's byte at offset i is 7 * i + 3 (mod 256): a block of it is a
// run with steps of 7, and its first byte fixes the offset modulo 256, which
// makes "is this a run of the image?" a linear check.
std::uint8_t image_byte(std::size_t offset) { return static_cast<std::uint8_t>(offset * 7 + 3); }

bool is_run_of_image(std::span<const std::uint8_t> block, std::size_t image_size) {
  for (std::size_t i = 1; i < block.size(); ++i) {
    if (static_cast<std::uint8_t>(block[i] - block[i - 1]) != 7) return false;
  }
  // 183 is the inverse of 7 modulo 256.
  const std::size_t lowest_offset = static_cast<std::uint8_t>((block[0] - 3) * 183);
  return lowest_offset + block.size() <= image_size;
}

// Every data frame must be well formed and carry at most 16 of the image's
// own consecutive bytes.
void check_frames(const testing::FakeLine& line, std::size_t image_size) {
  for (const ByteArray& frame : line.writes) {
    // The fuzzer never presses Open, so every 0xD4 frame is a data frame.
    if (frame.size() < 3 || frame[2] != protocol::data_kind) continue;
    if (frame.size() < 5) violated("data frame without a byte");
    if (frame[0] != frame.size()) violated("length byte");
    if (frame.back() != protocol::checksum(std::span(frame).first(frame.size() - 1))) violated("checksum");
    const auto block = std::span(frame).subspan(3, frame.size() - 4);
    if (block.size() > static_cast<std::size_t>(protocol::max_block_size)) violated("block larger than 16 bytes");
    if (!is_run_of_image(block, image_size)) violated("block is not a run of the image");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{std::span(data, size)};
  auto line = std::make_shared<testing::FakeLine>();
  TForm1 form(FormServices{[](TStrings& target) {
                             target = {"COM1"};
                             return 1;
                           },
                           [line] { return testing::make_fake_port(line); }});
  form.FormCreate();
  form.ComboBox_baud.Text = "19200";
  form.Button_connectClick();

  const std::int32_t image_size = in.small(600);
  form.file_data.resize(static_cast<std::size_t>(image_size));
  for (std::size_t i = 0; i < form.file_data.size(); ++i) form.file_data[i] = image_byte(i);
  // file_size may disagree with the image, as after a refused oversize file.
  const std::uint8_t flags = in.byte();
  form.file_size = (flags & 0x01) ? in.small(70000) : image_size;
  form.file_ready = flags & 0x02;
  form.programming = flags & 0x04;
  form.sent_count = in.small(700);
  form.block_size = in.small(25) - 8;  // the window never sets more than 16

  while (!in.bytes.empty()) {
    const std::uint8_t header = in.byte();
    switch (header >> 5) {
      case 0: form.Button_progClick(); break;
      case 1:
        for (int idle = 0; idle < (header & 0x1F) * 20; ++idle) form.Timer1Timer();
        break;
      default: {
        const std::size_t length = std::min<std::size_t>(header & 0x1F, in.bytes.size());
        line->incoming.insert(line->incoming.end(), in.bytes.begin(), in.bytes.begin() + static_cast<long>(length));
        in.bytes = in.bytes.subspan(length);
        form.Timer1Timer();
      }
    }
    if (form.rx_count < 0 || form.rx_count > 255 || form.rx_data.size() < static_cast<std::size_t>(form.rx_count)) {
      violated("receive buffer out of step");
    }
    if (form.rx_count == 0 && form.rx_idle != 0) violated("idle count without a pending reply");
  }
  check_frames(*line, static_cast<std::size_t>(image_size));
  return 0;
}
