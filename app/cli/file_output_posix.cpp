/*
 * Passes the path's own bytes to fopen, closed on exec.
 */
#include "app/cli/file_output.h"

namespace tarnwick::cli {

std::FILE* open_for_writing(const std::filesystem::path& path) { return std::fopen(path.c_str(), "wbe"); }

}  // namespace tarnwick::cli
