// Run-time loading of our modules and the vendor's (LoadLibrary /
// GetProcAddress / FreeLibrary / GetModuleFileName). One owner per handle:
// a Module unloads its library when destroyed unless Release() was called.
#pragma once

#include <optional>
#include <string>

namespace plat {

class Module {
 public:
  // Loads a library, resolving all its symbols now.
  //  - A name ending in ".dll" (any case) is tried with ".so" in its place
  //    first, then as given, since settings written for Windows name ".dll".
  //  - A name without '/' is looked for in the folder of the module holding
  //    this code (the program, or our shared module that links platform), then
  //    through the normal library search (LD_LIBRARY_PATH, system folders).
  //    A path is loaded as is. Our modules carry RUNPATH $ORIGIN, so their own
  //    dependencies come from their own folder.
  // On failure returns nullopt and, when `error` is given, the loader's text.
  static std::optional<Module> Load(const std::string& nameOrPath, std::string* error);

  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  // The address of an exported symbol, or nullptr when it is not exported
  // (or nothing is loaded).
  void* Resolve(const char* exportedName) const;

  bool IsLoaded() const { return handle_ != nullptr; }
  void* Handle() const { return handle_; }
  // The candidate name that loaded (e.g. "Kessavic.so" for "Kessavic.dll").
  const std::string& LoadedName() const { return loadedName_; }

  // Keeps the library loaded for the rest of the process (for modules whose
  // threads or callbacks may outlive this owner) and gives up the handle.
  void Release();

 private:
  Module(void* handle, std::string loadedName)
      : handle_(handle), loadedName_(std::move(loadedName)) {}
  void* handle_ = nullptr;
  std::string loadedName_;
};

// Full path of the loaded file that contains `addressInModule` (an address of
// a function or object of that module), or "" when none does. Pass an address
// of your own module's code to learn where it was loaded from.
std::string ModulePathOf(const void* addressInModule);

// Full path of the running program (/proc/self/exe), or "" if unknown.
std::string ExecutablePath();

}  // namespace plat
