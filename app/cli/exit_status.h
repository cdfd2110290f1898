#pragma once
// What tarnwick-cli's exit status means, shared by every command.
namespace tarnwick::cli {

inline constexpr int exit_ok = 0;
// The device refused, stopped answering, or the line went during a run.
inline constexpr int exit_device = 1;
// A bad command line or a local problem; nothing was sent.
inline constexpr int exit_local = 2;
// Stopped by the user (Ctrl-C), as a shell reports SIGINT.
inline constexpr int exit_interrupted = 130;

}  // namespace tarnwick::cli
