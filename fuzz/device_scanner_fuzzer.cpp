// Feeds the simulated device arbitrary host bytes mixed with whole host
// frames, at arbitrary times, and checks what its frame scanning promises:
//  - every frame it takes is laid out as a host frame (length 5 to 20 equal
//    to its size, host marker, a kind that fits the length) with a right
//    checksum, or is a damaged block; and it is a run of the bytes sent;
//  - it answers only with whole replies, at most one per frame taken;
//  - after a quiet gap longer than inter_byte_gap, a lone identify is
//    always understood and answered, whatever came before;
//  - it never stores more than the size it accepted.
//
// Input layout: a sequence of operations, each a byte whose top two bits pick
// the operation and whose low six bits are its argument.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sim/device_state_machine.h"
#include "sim/frames.h"

namespace {

using tarnwick::fuzzing::violated;

using namespace tarnwick;
using namespace tarnwick::sim;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

bool laid_out_as_host_frame(const Bytes& frame) {
  if (frame.size() < min_host_frame_length || frame.size() > max_host_frame_length) return false;
  if (frame[0] != frame.size() || frame[1] != host_marker) return false;
  if (frame[2] == command_kind) return frame.size() == command_frame_length && checksum_matches(frame);
  // A block with a wrong checksum is taken as damaged and answered.
  return frame[2] == block_kind;
}

bool is_run_of(const Bytes& frame, const Bytes& stream) {
  return std::search(stream.begin(), stream.end(), frame.begin(), frame.end()) != stream.end();
}

bool is_whole_replies(const Bytes& output) {
  static const std::vector<Bytes> replies{reply_frame(Reply::boot_plain),    reply_frame(Reply::boot_encrypted),
                                          reply_frame(Reply::size_rejected), reply_frame(Reply::block_ok),
                                          reply_frame(Reply::data_request),  reply_frame(Reply::done)};
  if (output.size() % reply_frame_length != 0) return false;
  for (std::size_t at = 0; at < output.size(); at += reply_frame_length) {
    const Bytes one(output.begin() + static_cast<std::ptrdiff_t>(at),
                    output.begin() + static_cast<std::ptrdiff_t>(at + reply_frame_length));
    if (std::find(replies.begin(), replies.end(), one) == replies.end()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::fuzzing::Input in{std::span(data, size)};

  DeviceStateMachine device({.max_size = in.small(300)});
  Clock::time_point now{};
  Bytes sent;
  Bytes output;
  const auto send = [&](std::span<const std::uint8_t> bytes) {
    device.receive(bytes, now);
    sent.insert(sent.end(), bytes.begin(), bytes.end());
  };
  const auto collect = [&] {
    const Bytes due = device.take_output(now);
    output.insert(output.end(), due.begin(), due.end());
  };

  while (!in.empty()) {
    const auto [kind, argument] = in.operation();
    switch (kind) {
      case 0: send(in.take(argument)); break;
      case 1:
        switch (argument % 4) {
          case 0: send(command_frame(argument & 0x20 ? Command::finish : Command::identify)); break;
          case 1: send(size_frame(in.small(400))); break;
          default: {
            const auto block = in.take(1 + argument % max_block_bytes);
            if (!block.empty()) send(data_frame(block));
          }
        }
        break;
      case 2: now += std::chrono::milliseconds(argument * 5); break;
      default: {
        now += device.options().inter_byte_gap + 1ms;
        collect();
        const std::size_t before = output.size();
        send(command_frame(Command::identify));
        collect();
        const Bytes answer(output.begin() + static_cast<std::ptrdiff_t>(before), output.end());
        if (answer != reply_frame(Reply::boot_plain)) {
          violated("a lone identify after a quiet gap was not answered");
        }
      }
    }
    collect();
    if (device.image().size() > device.announced_size()) violated("stored more than the accepted size");
  }
  now += device.options().inter_byte_gap + 1ms;
  collect();

  for (const Bytes& frame : device.host_frames()) {
    if (!laid_out_as_host_frame(frame)) violated("took a frame that is not laid out as a host frame");
    if (!is_run_of(frame, sent)) violated("took a frame that is no run of the bytes sent");
  }
  if (!is_whole_replies(output)) violated("answered with something other than whole replies");
  if (output.size() / reply_frame_length > device.host_frames().size()) violated("more replies than frames");
  return 0;
}
