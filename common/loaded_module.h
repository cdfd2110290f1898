#pragma once
// A part of the program kept in a file of its own and loaded only when a run
// asks for it: the line's PostgreSQL client and the station's web server
// bring some twenty libraries with them, which a flash or a doctor would
// otherwise load (and pay for) before its first frame. Each module exports
// one C-linkage function that hands out its table of entry points.
#include <memory>
#include <string>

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

// A module's table and the module that must stay loaded while anything it
// made lives: whoever keeps an object of the module keeps `module` too, and
// lets go of it after the object.
template <class Table>
struct ModuleTable {
  std::shared_ptr<const LoadedModule> module;
  const Table* table = nullptr;
};

// Loads `file` and calls its C-linkage `entry`, which returns its table.
template <class Table>
Result<ModuleTable<Table>, std::string> load_module_table(const std::string& file, const char* entry) {
  Result<std::shared_ptr<const LoadedModule>, std::string> loaded = LoadedModule::load(file);
  if (!loaded) return Failure{loaded.error()};
  const Result<void*, std::string> found = loaded.value()->symbol(entry);
  if (!found) return Failure{found.error()};
  // POSIX promises that a function's address survives the trip through void*.
  const auto make = reinterpret_cast<const Table* (*)()>(found.value());
  return ModuleTable<Table>{std::move(loaded).value(), make()};
}

}  // namespace tarnwick
