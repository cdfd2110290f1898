#pragma once
// A part of the program kept in a file of its own and loaded only when a run
// asks for it: the line's PostgreSQL client and the station's web server
// bring some twenty libraries with them, which a flash or a doctor would
// otherwise load (and pay for) before its first frame. Each module exports
// one C-linkage function that hands out its table of entry points.
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_resource.h"

namespace tarnwick {

// What dlopen hands out; closed in the system's own file.
struct ModuleHandleTraits {
  using handle_type = void*;
  static void* invalid() { return nullptr; }
  static bool valid(void* handle) { return handle != nullptr; }
  static void close(void* handle);
};

class LoadedModule {
 public:
  // Loads `file` (a file name) from beside the running program, as the build
  // tree has it, or else from the folder the installation keeps modules in.
  // The failure is the system's loader's own words (its dlerror).
  static Result<std::shared_ptr<const LoadedModule>, std::string> load(const std::string& file);

  // The address of `name` in the module, or the loader's words.
  [[nodiscard]] Result<void*, std::string> symbol(const char* name) const;

 private:
  explicit LoadedModule(void* handle) : handle_(handle) {}
  UniqueResource<ModuleHandleTraits> handle_;
};

// Loads `file` and calls its C-linkage `entry`, which returns its table. A
// module stays loaded until the process ends (see load), so the table, and
// everything the module makes, serve for the rest of the run with no handle
// kept. Every table begins with the tarnwick version its module was built
// for: the classes cross between the two as they are, so a module built for
// another `version` than the program's is refused.
template <class Table>
Result<const Table*, std::string> load_module_table(const std::string& file, const char* entry,
                                                    std::string_view version) {
  Result<std::shared_ptr<const LoadedModule>, std::string> loaded = LoadedModule::load(file);
  if (!loaded) return Failure{loaded.error()};
  const Result<void*, std::string> found = loaded.value()->symbol(entry);
  if (!found) return Failure{found.error()};
  // POSIX promises that a function's address survives the trip through void*.
  const auto make = reinterpret_cast<const Table* (*)()>(found.value());
  const Table* table = make();
  if (std::string_view(table->version) != version) {
    return Failure{"its module " + file + " is of tarnwick " + table->version + ", this program of " +
                   std::string(version)};
  }
  return table;
}

}  // namespace tarnwick
