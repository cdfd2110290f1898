#pragma once
// The tables every engine keeps, written once with the engine's words for a
// 64-bit integer and a double filled in.
#include <string>
#include <vector>

namespace tarnwick::line {

// The statements that bring a database from version i to i + 1, in order:
// steps[0] makes version 1 from nothing.
std::vector<std::vector<std::string>> schema_steps(const std::string& integer, const std::string& real);

}  // namespace tarnwick::line
