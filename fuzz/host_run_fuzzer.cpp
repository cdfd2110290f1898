// Feeds the host engine arbitrary replies, noise, commands and passing time,
// with the window's options or the flasher's, and checks what no device may
// make it do: crash, send a frame that carries bytes from outside the image
// or not the image's own bytes, send finish without a done, or end a run as
// complete while any image byte has not gone out in order.
//
// Input layout: a header (image size, which options), then operations. An
// operation byte's top two bits pick it: 0 a command or passing time, 1 a
// whole reply with a chosen code, 2 and 3 that many raw line bytes.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/frames.h"
#include "protocol/host_run.h"

namespace {

using namespace tarnwick;
using fuzzing::violated;

// The image's byte at offset i is 7 * i + 3 (mod 256): a block of it is a
// run with steps of 7, and its first byte fixes the offset modulo 256.
std::uint8_t image_byte(std::size_t offset) { return static_cast<std::uint8_t>(offset * 7 + 3); }

ByteArray reply_with(std::uint8_t code) {
  ByteArray frame{0x06, protocol::device_marker, protocol::reply_kind, code, 0x00};
  frame.push_back(protocol::checksum(frame));
  return frame;
}

// What went out since the last load, checked frame by frame.
struct Wire {
  std::size_t image_size = 0;
  // The next frame of the data kind is the size frame of a new load.
  bool size_due = false;
  bool size_sent = false;
  // The end of the last new block: blocks go out in order, and a repeat is
  // always of the block sent last.
  std::size_t covered = 0;
  std::size_t last_offset = 0;
  std::size_t last_length = 0;
  bool done_heard = false;
  bool finish_sent = false;

  void loaded() {
    size_due = true;
    done_heard = false;
    finish_sent = false;
  }

  void frame(const ByteArray& frame) {
    if (frame.size() < 5) violated("frame shorter than any host frame");
    if (frame[0] != frame.size()) violated("length byte");
    if (frame.back() != protocol::checksum(std::span(frame).first(frame.size() - 1))) violated("checksum");
    if (frame[2] == protocol::command_kind) {
      if (frame[3] != protocol::finish) return;
      if (!done_heard) violated("finish without a done");
      if (covered != image_size) violated("finish before every image byte went out");
      finish_sent = true;
      return;
    }
    if (std::exchange(size_due, false)) {
      if (frame.size() != 7) violated("a load that is not announced with a size frame");
      size_sent = true;
      covered = last_offset = last_length = 0;
      return;
    }
    if (!size_sent) violated("a data frame before any size");
    const auto block = std::span(frame).subspan(3, frame.size() - 4);
    if (block.size() > static_cast<std::size_t>(protocol::max_block_size)) violated("block larger than 16 bytes");
    // 183 is the inverse of 7 modulo 256: the first byte gives the offset modulo 256.
    const std::size_t offset_low = static_cast<std::uint8_t>((block[0] - 3) * 183);
    const bool repeat = last_length != 0 && offset_low == last_offset % 256 && block.size() == last_length;
    const std::size_t offset = repeat ? last_offset : covered;
    if (!repeat && offset_low != covered % 256) violated("a block out of order");
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (block[i] != image_byte(offset + i)) violated("block is not a run of the image");
    }
    if (offset + block.size() > image_size) violated("a block past the end of the image");
    if (!repeat) covered = offset + block.size();
    last_offset = offset;
    last_length = block.size();
  }
};

// Whether a done can have reached the engine since the last load, judged from
// every byte heard as a device frames a reply, not as the engine reads one: a
// length byte of at least six, the reply markers, the done code and a
// checksum over the bytes before it. A reply may come split over reads, and
// the bytes between its code and its checksum carry nothing the host reads.
// It errs towards "heard" (a done the engine may have dropped as stale still
// counts), so it never fails a correct engine, and still catches a finish
// that no done could have asked for.
class DoneWatch {
 public:
  void loaded() { load_mark_ = line_.size(); }

  bool heard(const ByteArray& bytes) {
    const std::size_t before = line_.size();
    line_.insert(line_.end(), bytes.begin(), bytes.end());
    // Only frames whose last byte came in this read are new.
    const std::size_t first = before > 255 ? before - 255 : 0;
    bool found = false;
    for (std::size_t start = first; start < line_.size(); ++start) {
      const std::size_t length = line_[start];
      const std::size_t end = start + length;
      if (length < protocol::min_reply_length || end > line_.size() || end <= before || end <= load_mark_) continue;
      const auto frame = std::span(line_).subspan(start, length);
      found = found || (frame[1] == protocol::device_marker && frame[2] == protocol::reply_kind &&
                        frame[3] == protocol::done && frame.back() == protocol::checksum(frame.first(length - 1)));
    }
    return found;
  }

 private:
  ByteArray line_;
  std::size_t load_mark_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in{std::span(data, size)};
  const auto image_size = static_cast<std::size_t>(in.small(600));
  const auto flag_byte = in.take(1);
  const std::uint8_t flags = flag_byte.empty() ? 0 : flag_byte[0];
  const bool window = (flags & 0x01) != 0;

  protocol::HostOptions options;
  options.output_buffered = (flags & 0x02) != 0;
  if (window) {
    options.identify_attempts = 0;
    options.identify_timeout.reset();
    options.unanswered_notice = std::chrono::seconds(3);
    options.settle.reset();
    options.reply_timeout.reset();
    options.stall_notice = std::chrono::seconds(10);
    options.idle_polls = 500;
    options.identification_ends_run = true;
  }
  protocol::HostRun run(options);
  protocol::Clock::time_point now{};
  ByteArray image(image_size);
  for (std::size_t i = 0; i < image_size; ++i) image[i] = image_byte(i);

  Wire wire;
  wire.image_size = image_size;
  const auto drain = [&] {
    while (const ByteArray* frame = run.next_write(now)) {
      wire.frame(*frame);
      run.written(true, now);
    }
    for (const protocol::HostEvent& event : run.take_events()) {
      if (event.kind != protocol::HostEvent::Kind::run_ended || event.end != protocol::RunEnd::complete) continue;
      if (!wire.finish_sent || wire.covered != image_size) violated("complete without the whole image and finish");
    }
  };
  DoneWatch done_watch;
  const auto hear = [&](const ByteArray& bytes) {
    if (done_watch.heard(bytes)) wire.done_heard = true;
    run.received(bytes, now);
  };
  const auto load = [&] {
    wire.loaded();
    done_watch.loaded();
    run.load(image, now);
  };

  run.connect(now);
  drain();
  hear(reply_with(protocol::boot_plain));
  drain();
  load();
  drain();
  while (!in.empty()) {
    const auto [kind, argument] = in.operation();
    switch (kind) {
      case 0:
        switch (argument & 0x07) {
          case 0: run.program(now); break;
          case 1: load(); break;
          case 2: run.identify(now); break;
          case 3: run.poll(now); break;
          default:
            now += std::chrono::milliseconds(argument * 37);
            run.advance(now);
            break;
        }
        break;
      case 1: {
        static constexpr std::uint8_t codes[] = {
            protocol::block_ok,   protocol::data_request,   protocol::done, protocol::size_rejected,
            protocol::boot_plain, protocol::boot_encrypted, 0x00,           0xFF};
        hear(reply_with(codes[argument % std::size(codes)]));
        break;
      }
      default: {
        const auto bytes = in.take(argument);
        hear(ByteArray(bytes.begin(), bytes.end()));
      }
    }
    now += std::chrono::microseconds(300);
    drain();
  }
  return 0;
}
