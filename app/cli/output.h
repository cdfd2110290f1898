#pragma once
// Output shared by several boards' runs: each line is written whole, with
// its board's port in front, so lines from parallel runs never mix.
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace tarnwick::cli {

class SharedStream {
 public:
  explicit SharedStream(std::ostream& target) : target_(target) {}
  // `text` is one or more whole lines; written and flushed in one piece.
  void write(const std::string& text);

 private:
  std::mutex mutex_;
  std::ostream& target_;
};

// A stream whose every completed line goes to `target` with `prefix` in
// front; a carriage return starts the line afresh (a progress bar's redraw).
class PrefixedStream : public std::ostream {
 public:
  PrefixedStream(SharedStream& target, std::string prefix);
  ~PrefixedStream() override;

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(SharedStream& target, std::string prefix) : target_(target), prefix_(std::move(prefix)) {}

   protected:
    int_type overflow(int_type character) override;

   private:
    SharedStream& target_;
    std::string prefix_;
    std::string line_;
  };
  Buffer buffer_;
};

}  // namespace tarnwick::cli
