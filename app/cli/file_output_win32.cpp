#include "app/cli/file_output.h"

namespace tarnwick::cli {

// The narrow fopen would take the path in the ANSI code page.
std::FILE* open_for_writing(const std::filesystem::path& path) { return _wfopen(path.c_str(), L"wb"); }

}  // namespace tarnwick::cli
