/*
 * Loads shared libraries with dlopen and hands out their symbols, owning each handle until the
 * Module is destroyed or Release is called. Load turns a name ending in ".dll" into a ".so"
 * candidate tried ahead of the name itself. For a bare name it tries the folder of the module
 * holding this code before the loader's own search. ModulePathOf and ExecutablePath find files on
 * disk, from an address or from /proc.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

namespace plat {

namespace {

// The letters compare without case, so "x.DLL" and "x.Dll" match as well.
bool endsWithDll(const std::string& s) {
  if (s.size() < 4) return false;
  const std::string tail = s.substr(s.size() - 4);
  return (tail[0] == '.') && (tail[1] == 'd' || tail[1] == 'D') &&
         (tail[2] == 'l' || tail[2] == 'L') && (tail[3] == 'l' || tail[3] == 'L');
}

}  // namespace

std::optional<Module> Module::Load(const std::string& nameOrPath, std::string* error) {
  if (nameOrPath.empty()) {
    if (error) *error = "empty module name";
    return std::nullopt;
  }
  std::vector<std::string> candidates;
  if (endsWithDll(nameOrPath)) {
    candidates.push_back(nameOrPath.substr(0, nameOrPath.size() - 4) + ".so");
  }
  // Example: "crypto.DLL" gives the candidates "crypto.so", then "crypto.DLL".
  candidates.push_back(nameOrPath);

  // A bare name is looked for beside our own module first. RUNPATH $ORIGIN
  // would do the same, but sanitizer runtimes intercept dlopen and so hide
  // which module called it.
  const bool bare = nameOrPath.find('/') == std::string::npos;
  const std::string ownPath =
      bare ? ModulePathOf(reinterpret_cast<const void*>(&ModulePathOf)) : "";
  const std::filesystem::path ownFolder = std::filesystem::path(ownPath).parent_path();

  // Each failed dlopen adds its message, joined by "; ", so the reported error covers every try,
  // not just the last.
  std::string errors;
  auto attempt = [&](const std::string& file, const std::string& name) -> void* {
    // Clears any earlier error so that the dlerror() after a failure reports this call.
    dlerror();
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) return h;
    const char* e = dlerror();
    if (!errors.empty()) errors += "; ";
    errors += e ? e : (name + ": cannot load");
    return nullptr;
  };
  for (const auto& name : candidates) {
    if (bare && !ownPath.empty()) {
      std::error_code ec;
      const std::filesystem::path beside = ownFolder / name;
      if (std::filesystem::is_regular_file(beside, ec)) {
        // The Module records the candidate name, not the full path it came from.
        if (void* h = attempt(beside.string(), name)) return Module(h, name);
      }
    }
    if (void* h = attempt(name, name)) return Module(h, name);
  }
  if (error) *error = errors;
  return std::nullopt;
}

Module::Module(Module&& other) noexcept
    : handle_(other.handle_), loadedName_(std::move(other.loadedName_)) {
  other.handle_ = nullptr;
}

// The handle held before is closed before the other's is taken, and the moved-from object ends
// with none, so its destructor closes nothing.
Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = other.handle_;
    loadedName_ = std::move(other.loadedName_);
    other.handle_ = nullptr;
  }
  return *this;
}

Module::~Module() {
  if (handle_) dlclose(handle_);
}

void* Module::Resolve(const char* exportedName) const {
  if (!handle_ || !exportedName) return nullptr;
  return dlsym(handle_, exportedName);
}

// Forgets the handle without dlclose, so the library stays loaded for the rest of the process.
void Module::Release() { handle_ = nullptr; }

std::string ModulePathOf(const void* addressInModule) {
  Dl_info info{};
  struct link_map* map = nullptr;
  if (!addressInModule ||
      dladdr1(addressInModule, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return "";
  }
  // The main program has an empty link-map name; dladdr would report argv[0].
  if (!map || !map->l_name || map->l_name[0] == '\0') return ExecutablePath();
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(map->l_name, ec);
  // l_name is made absolute against the current directory; if that fails, the raw link-map name is
  // returned.
  return ec ? std::string(map->l_name) : abs.lexically_normal().string();
}

std::string ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    // readlink neither NUL-terminates nor reports truncation, so a result that fills the buffer is
    // treated as possibly cut and the buffer doubles until the path fits.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace plat
