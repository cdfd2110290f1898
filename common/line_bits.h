#pragma once
// What one byte costs on the line. Every line the host drives is 8N1: a
// start bit, eight data bits and a stop bit, so a byte takes ten bit times.
// Wire times, write budgets and flash estimates all count with this one
// figure, so that a line of another framing would change in one place.
namespace tarnwick {

inline constexpr int bits_per_byte = 10;

}  // namespace tarnwick
