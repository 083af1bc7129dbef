#include "reader_link.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace mw {
namespace {

// The folder of this module, with its trailing slash ("" when unknown).
std::string ownFolder() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<const void*>(&ownFolder), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct Loaded {
  void* module = nullptr;
  ReaderLink link;
  bool complete = false;

  Loaded() {
    const std::string folder = ownFolder();
    if (folder.empty()) return;
    // The manager's folder holds BXCommand.so, the bank package only the LCD
    // variant; both are the same reader and share one handle table.
    for (const char* name : {"BXCommand.so", "BXCommandLCD.so"}) {
      module = ::dlopen((folder + name).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module) break;
    }
    if (!module) return;
    complete = true;
#define MW_READER_RESOLVE(name, ret, params)                        \
  link.name = reinterpret_cast<PFN_##name>(::dlsym(module, #name)); \
  complete = complete && link.name != nullptr;
    BX_READER_ENTRY_POINTS(MW_READER_RESOLVE)
#undef MW_READER_RESOLVE
  }
  // No dlclose here: this runs while the loader unloads us or the process
  // ends, and a nested unload from there can take our own code away under
  // the destructor. The reference lives as long as the process.
};

}  // namespace

const ReaderLink* Reader() {
  static Loaded loaded;
  return loaded.complete ? &loaded.link : nullptr;
}

}  // namespace mw
