#pragma once
// A file that a command writes as it goes (a trace), opened the way the
// platform takes a path of any characters. One file per platform.
#include <cstdio>
#include <filesystem>

namespace tarnwick::cli {

// Creates or replaces `path` for writing bytes; null with errno set when it
// cannot.
std::FILE* open_for_writing(const std::filesystem::path& path);

}  // namespace tarnwick::cli
