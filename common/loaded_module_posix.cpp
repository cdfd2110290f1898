#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/loaded_module.h"

namespace tarnwick {
namespace {

std::string loader_words() {
  const char* said = dlerror();
  return said != nullptr ? said : "the system's loader gave no reason";
}

// The folder of the running program: the link the kernel keeps resolves
// every symbolic link on the way, so a program started through one still
// finds its modules.
Result<std::string, std::string> program_folder() {
  std::vector<char> path(4096);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0)
      return Failure{std::string("cannot find the running program (/proc/self/exe: ") + std::strerror(errno) + ")"};
    if (static_cast<std::size_t>(length) < path.size()) {
      std::string folder(path.data(), static_cast<std::size_t>(length));
      return folder.substr(0, folder.rfind('/') + 1);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

Result<std::shared_ptr<const LoadedModule>, std::string> LoadedModule::load(const std::string& file) {
  const Result<std::string, std::string> folder = program_folder();
  if (!folder) return Failure{folder.error()};
  // Beside the program in the build tree; where install() puts modules,
  // relative to the installed program's folder, otherwise.
  const std::string beside = folder.value() + file;
  const std::string installed =
      (std::filesystem::path(folder.value()) / TARNWICK_MODULE_DIR / file).lexically_normal().string();
  struct stat seen {};
  const std::string& chosen = ::stat(beside.c_str(), &seen) == 0 ? beside : installed;
  // RTLD_NOW: a symbol the module lacks is said here, in words, not met
  // mid-run. RTLD_NODELETE: once loaded it stays mapped until the process
  // ends, so that its table and what it made outlive this handle. Its libraries (libpq's TLS and Kerberos stack among
  // them) keep exit handlers and thread keys that must not outlive their code, the leak check at exit still names them,
  // and a second line or page of the same process finds them loaded.
  void* handle = dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return Failure{loader_words()};
  return std::shared_ptr<const LoadedModule>(new LoadedModule(handle));
}

void ModuleHandleTraits::close(void* handle) { dlclose(handle); }

Result<void*, std::string> LoadedModule::symbol(const char* name) const {
  dlerror();
  void* found = dlsym(handle_.get(), name);
  if (found == nullptr) return Failure{loader_words()};
  return found;
}

}  // namespace tarnwick
