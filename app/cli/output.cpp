/*
 * Gathers each stream's characters in its own unlocked buffer until a newline, then passes the
 * finished line to a shared target whose mutex keeps lines whole.
 */
#include "app/cli/output.h"

namespace tarnwick::cli {

void SharedStream::write(const std::string& text) {
  const std::lock_guard lock(mutex_);
  target_ << text;
  target_.flush();
}

PrefixedStream::PrefixedStream(SharedStream& target, std::string prefix)
    : std::ostream(nullptr), buffer_(target, std::move(prefix)) {
  // The base is built before buffer_, so it starts with null; attaching the buffer here also
  // clears the badbit that null set.
  rdbuf(&buffer_);
}

PrefixedStream::~PrefixedStream() { rdbuf(nullptr); }

PrefixedStream::Buffer::int_type PrefixedStream::Buffer::overflow(int_type character) {
  if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(character);
  const char c = traits_type::to_char_type(character);
  if (c == '\n') {
    target_.write(prefix_ + line_ + '\n');
    line_.clear();
  } else if (c == '\r') {
    line_.clear();
  } else {
    line_ += c;
  }
  return character;
}

}  // namespace tarnwick::cli
