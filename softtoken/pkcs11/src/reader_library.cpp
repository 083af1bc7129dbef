/*
 * Loads the reader library at most once per process under a static mutex and resolves every entry
 * point the vendor header lists into a ReaderLibrary. A failed load caches nothing, so the next
 * call tries again.
 */
#include "reader_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace kp11 {

namespace {

std::string ownFolder() {
  Dl_info info{};
  // The address of LoadReaderLibrary finds the shared object this code came from. Its folder is
  // returned with the trailing slash, or empty when unknown.
  if (dladdr(reinterpret_cast<void*>(&LoadReaderLibrary), &info) == 0 || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

const ReaderLibrary* LoadReaderLibrary(std::string& error) {
  static std::mutex m;
  static ReaderLibrary library;
  static bool loaded = false;
  std::lock_guard<std::mutex> lock(m);
  if (loaded) return &library;
  const char* configured = std::getenv("KS_PKCS11_READER");
  const std::string file = configured && *configured ? configured : ownFolder() + "BXCommand.so";
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    error = "cannot load the reader library " + file + ": " + (why ? why : "unknown reason");
    return nullptr;
  }
  ReaderLibrary candidate;
#define KP11_RESOLVE(name, ret, params)                                \
  candidate.name = reinterpret_cast<PFN_##name>(dlsym(handle, #name)); \
  if (!candidate.name) {                                               \
    error = "the reader library " + file + " has no entry " #name;     \
    return nullptr;                                                    \
  }
  BX_READER_ENTRY_POINTS(KP11_RESOLVE)
#undef KP11_RESOLVE
  library = candidate;
  loaded = true;
  return &library;
}

}  // namespace kp11
