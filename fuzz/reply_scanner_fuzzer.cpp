// Feeds the host's reply scanner arbitrary line bytes mixed with whole
// replies, and checks each answer against a plain model of what it promises:
// next() yields the earliest complete reply among the bytes it holds (length
// of at least 6, device marker, reply kind, right checksum), consumes it and
// everything before it, and yields nothing only while no complete reply is
// held. A reply added after clear() is always found. lone_reply() takes a
// read that is exactly one reply while nothing is held, and no other.
//
// Input layout: a sequence of operations, each a byte whose top two bits pick
// the operation and whose low six bits are its argument.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/reply_scanner.h"

namespace {

using tarnwick::fuzzing::violated;

using Bytes = std::vector<std::uint8_t>;

// Written from the line format, not from the code under test.
std::uint8_t checksum_of(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0x8B;
  for (const std::uint8_t byte : bytes) sum += byte;
  return static_cast<std::uint8_t>(sum);
}

bool is_reply_at(const Bytes& held, std::size_t start) {
  const std::size_t length = held[start];
  if (length < 6 || start + length > held.size()) return false;
  const auto frame = std::span(held).subspan(start, length);
  return frame[1] == 0x55 && frame[2] == 0xF2 && checksum_of(frame.first(length - 1)) == frame.back();
}

std::optional<std::size_t> earliest_reply(const Bytes& held) {
  for (std::size_t start = 0; start < held.size(); ++start) {
    if (is_reply_at(held, start)) return start;
  }
  return std::nullopt;
}

Bytes reply(std::uint8_t code, std::uint8_t spare) {
  Bytes frame{6, 0x55, 0xF2, code, spare};
  frame.push_back(checksum_of(frame));
  return frame;
}

struct Model {
  tarnwick::protocol::ReplyScanner scanner;
  Bytes held;  // what the scanner should hold, oldest first

  void add(std::span<const std::uint8_t> bytes) {
    scanner.add(bytes);
    held.insert(held.end(), bytes.begin(), bytes.end());
  }

  // As add(), but the way of a steady run first: a read that is exactly one
  // reply while nothing is held is taken whole, and nothing else is.
  void add_or_take(std::span<const std::uint8_t> bytes) {
    const Bytes read(bytes.begin(), bytes.end());
    const bool lone = held.empty() && !read.empty() && std::size_t{read[0]} == read.size() && is_reply_at(read, 0);
    const std::uint64_t since_before = scanner.bytes_since_reply();
    const std::optional<std::uint8_t> code = scanner.lone_reply(bytes);
    if (code.has_value() != lone) violated(lone ? "a lone reply was not taken" : "took a read that is no lone reply");
    if (!code) {
      if (scanner.bytes_since_reply() != since_before) violated("a read not taken changed the count of stray bytes");
      add(bytes);
      return;
    }
    if (*code != read[3]) violated("took another code than the lone reply's");
    if (scanner.held_bytes() != 0 || scanner.bytes_since_reply() != 0) violated("a lone reply left something held");
  }

  std::optional<std::uint8_t> next_checked() {
    const std::optional<std::size_t> expected = earliest_reply(held);
    const std::optional<std::uint8_t> code = scanner.next();
    if (scanner.held_bytes() > held.size()) violated("holds bytes it was never given");
    if (!code) {
      if (expected) violated("a complete reply was held but not yielded");
      // Only bytes from the front may go, and only those that start no reply.
      held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(scanner.held_bytes()));
      return std::nullopt;
    }
    if (!expected) violated("yielded a reply that is not among the bytes");
    const std::size_t end = *expected + held[*expected];
    if (held.size() - scanner.held_bytes() != end) violated("did not consume exactly up to the reply's end");
    if (*code != held[*expected + 3]) violated("yielded another code than the reply's");
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(end));
    return code;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::fuzzing::Input in{std::span(data, size)};
  Model model;
  while (!in.empty()) {
    const auto [kind, argument] = in.operation();
    switch (kind) {
      case 0: model.add_or_take(in.take(argument)); break;
      case 1: {
        const auto fields = in.take(2);
        model.add(reply(fields.empty() ? argument : fields[0], fields.size() < 2 ? 0 : fields[1]));
        break;
      }
      case 2:
        for (int i = 0; i <= argument % 4 && model.next_checked(); ++i) {
        }
        break;
      default: {
        model.scanner.clear();
        if (model.scanner.held_bytes() != 0) violated("clear kept bytes");
        model.held.clear();
        model.add(reply(argument, 0));
        if (model.next_checked() != argument) violated("a lone reply after clear was not found");
        if (model.scanner.held_bytes() != 0) violated("a lone reply left bytes behind");
      }
    }
  }
  while (model.next_checked()) {
  }
  return 0;
}
