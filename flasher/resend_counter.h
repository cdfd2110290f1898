#pragma once
// How many blocks a run sent again, counted from the frames a session
// traces: tarnwick-cli's station logs it per board, libtarnwick returns it.
#include <cstdint>
#include <span>

#include "protocol/frames.h"
#include "protocol/reply_scanner.h"

namespace tarnwick::flasher {

// Counts the blocks the device asked for again (data_request), from the
// frames the session traces: a data frame that follows such a request goes
// out again.
class ResendCounter {
 public:
  void sent(std::span<const std::uint8_t> frame) {
    const bool data_kind = frame.size() >= 3 && frame[1] == protocol::host_marker && frame[2] == protocol::data_kind;
    if (!data_kind) return;
    // The first is the size frame; blocks follow.
    if (!size_sent_) {
      size_sent_ = true;
      return;
    }
    if (asked_again_) ++resends_;
    asked_again_ = false;
    block_sent_ = true;
  }

  void received(std::span<const std::uint8_t> bytes) {
    replies_.add(bytes);
    while (const auto code = replies_.next()) {
      // One after the size frame only ends the settle time.
      if (*code == protocol::data_request && block_sent_) asked_again_ = true;
      if (*code == protocol::block_ok) asked_again_ = false;
    }
  }

  [[nodiscard]] int resends() const { return resends_; }

 private:
  protocol::ReplyScanner replies_;
  bool size_sent_ = false;
  bool block_sent_ = false;
  bool asked_again_ = false;
  int resends_ = 0;
};

}  // namespace tarnwick::flasher
