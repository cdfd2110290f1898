#pragma once
// What a run does when nobody says otherwise. The engine's options, the
// flasher's session and the command line all start from these, so that a
// default changed here is changed for every way in.
#include <chrono>
#include <cstdint>

namespace tarnwick::protocol {

inline constexpr std::uint32_t default_baud_rate = 19200;
// Longest wait for any one reply.
inline constexpr std::chrono::milliseconds default_reply_timeout{5000};
// Time the device gets after the size frame, e.g. to erase its flash.
inline constexpr std::chrono::milliseconds default_settle{1000};
// How long a port is asked whether a bootloader is there at all, when many
// are asked (doctor, a flash that looks for its port): one that answers does
// so within a few frames' time.
inline constexpr std::chrono::milliseconds default_probe_timeout{1000};
// How long the flasher holds a modem line for --reset.
inline constexpr std::chrono::milliseconds default_reset_pulse{100};
// How long a port that confirms writes later may take, beyond finish's own
// time on the wire, to say that finish went out: a few bytes, so a port
// that has said nothing by then is not going to.
inline constexpr std::chrono::milliseconds default_finish_confirm_timeout{3000};
// identify goes out up to this many times before the run gives up.
inline constexpr int default_identify_attempts = 4;
// A device that asks for one block this many times in a row and once more is
// not going to take it.
inline constexpr int default_requests_per_block = 16;

// The window's own: how long Connect waits for the bootloader's answer
// before it says there is none, and how long a run may hear nothing before
// it says the device stopped answering (it goes on waiting either way).
inline constexpr std::chrono::seconds window_unanswered_notice{3};
inline constexpr std::chrono::seconds window_stall_notice{10};

}  // namespace tarnwick::protocol
