#include "binding.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "control_log.h"
#include "last_error.h"
#include "module_state.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "wow64.h"

namespace opalgate {
namespace fs = std::filesystem;

namespace {

void anchor() {}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// The system folder with exactly one trailing separator.
std::string systemDirWithSeparator() {
  std::string dir = plat::SystemDir().string();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + '/';
}

// The provider's "realPath", read the way the deployment reads it: a value
// that does not fit its 128-byte buffer counts as unreadable.
bool readProviderRealPath(std::string* out) {
  std::string key = std::string(RunsUnderWow64() ? kProviderKeyPrefixWow64 : kProviderKeyPrefix) + kProviderName;
  auto reg = plat::RegKey::Open(plat::Hive::LocalMachine, key);
  if (!reg) return false;
  std::string value;
  if (reg->GetString("realPath", &value) != plat::RegStatus::Ok) return false;
  if (value.size() + 1 > 128) return false;
  *out = value;
  return true;
}

}  // namespace

ControlNames ControlNames::FromPath(std::string_view controlPath) {
  ControlNames n;
  n.path = std::string(controlPath);
  size_t slash = n.path.rfind('/');
  n.directory = slash == std::string::npos ? std::string() : n.path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? n.path : n.path.substr(slash + 1);
  size_t dot = file.rfind('.');
  std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  n.suffix = dot == std::string::npos ? std::string() : file.substr(dot);
  n.shortTag = stem.size() > 5 ? stem.substr(stem.size() - 5) : stem;
  n.moduleTag = n.shortTag + n.suffix;
  n.bankCspName = "RUCSP" + n.moduleTag;
  return n;
}

const ControlNames& ControlNames::OfThisModule() {
  static const ControlNames names = FromPath(plat::ModulePathOf(reinterpret_cast<const void*>(&anchor)));
  return names;
}

int FindBankCspLibrary(const ControlNames& names, std::string* path) {
  path->clear();
  const std::string sysDir = systemDirWithSeparator();

  // 1. Beside the control (when its own path is known); 2. in the system folder.
  if (!names.directory.empty() && fileExists(names.directory + names.bankCspName)) {
    *path = names.directory + names.bankCspName;
    return kCspFound;
  }
  if (fileExists(sysDir + names.bankCspName)) {
    *path = sysDir + names.bankCspName;
    return kCspFound;
  }

  // 3. The package folder under program files (the 32-bit one for a 32-bit
  // process on a 64-bit system).
  fs::path programFiles = RunsUnderWow64() ? ProgramFilesX86Dir() : plat::ProgramFilesDir();
  if (programFiles.empty()) return kCspNoProgramFiles;
  std::string pf = programFiles.string();
  while (!pf.empty() && pf.back() == '/') pf.pop_back();
  std::string candidate = pf + "/RUCSP" + names.shortTag + "/RUCSP" + names.moduleTag;
  if (fileExists(candidate)) {
    *path = candidate;
    return kCspFound;
  }

  // 4. The package folder under the system folder.
  candidate = sysDir + "RUCSP" + names.shortTag + "/RUCSP" + names.moduleTag;
  if (fileExists(candidate)) {
    *path = candidate;
    return kCspFound;
  }

  // 5. Where the provider's registration says the package is.
  std::string realPath;
  if (readProviderRealPath(&realPath) && fileExists(realPath)) {
    *path = realPath;
    return kCspFound;
  }
  return kCspNotFound;
}

int FindReaderLibrary(const ControlNames& names, std::string_view cspPath, std::string* path,
                      size_t capacity) {
  path->clear();
  size_t slash = cspPath.rfind('/');
  if (slash == std::string_view::npos) return 1;
  std::string dir(cspPath.substr(0, slash + 1));
  const std::string candidates[] = {
      dir + "BXCommandLCD_" + names.shortTag + names.suffix,
      dir + "BXCommandLCD" + names.suffix,
      dir + "BXCommand" + names.suffix,
  };
  for (const std::string& candidate : candidates) {
    if (fileExists(candidate)) {
      if (candidate.size() >= capacity) return 1;
      *path = candidate;
      return 0;
    }
  }
  return 1;
}

uint32_t ReadPressButtonTimeout(const ControlNames& names) {
  constexpr int32_t kDefaultSeconds = 300;
  std::string csp;
  if (FindBankCspLibrary(names, &csp) != kCspFound) return kDefaultSeconds;
  size_t dot = csp.rfind('.');
  std::string folder = dot == std::string::npos ? csp : csp.substr(0, dot);
  return plat::GetProfileInt("RUControl", "PressButtonOverTime", kDefaultSeconds,
                             folder + "/RUControl.ini");
}

namespace {
MiddlewareBinding* moduleBinding = nullptr;
std::once_flag moduleBindingOnce;

// Once the vendor libraries are loaded the binding lives as long as the
// process: their callbacks may run until it ends. A module that never loaded
// them can be unloaded, and then takes its binding along.
__attribute__((destructor)) void dropUnusedBinding() {
  if (CanUnloadNow() == S_OK) {
    delete moduleBinding;
    moduleBinding = nullptr;
  }
}
}  // namespace

MiddlewareBinding& MiddlewareBinding::Instance() {
  std::call_once(moduleBindingOnce,
                 [] { moduleBinding = new MiddlewareBinding(ControlNames::OfThisModule(), true); });
  return *moduleBinding;
}

bool MiddlewareBinding::coreBound() const {
  return api_.BXListReaders && api_.BXDisconnectDev && api_.BXGetDevState && api_.HC_GetSerial &&
         api_.HC_GetUserPinRetryNum;
}

void MiddlewareBinding::BindMiddleware() {
  middleware_ = nullptr;
  reader_ = nullptr;

  std::string cspPath;
  FindBankCspLibrary(names_, &cspPath);  // on failure the path stays empty
  std::string readerPath;
  if (!cspPath.empty()) FindReaderLibrary(names_, cspPath, &readerPath);

  // Reader first, then the CSP module; each finds its own dependencies in its
  // own folder (RUNPATH $ORIGIN).
  std::optional<plat::Module> reader, middleware;
  if (!readerPath.empty()) reader = plat::Module::Load(readerPath, nullptr);
  if (!cspPath.empty()) middleware = plat::Module::Load(cspPath, nullptr);

  EntryPoints api;
#define OPALGATE_RESOLVE_READER(name, ret, params) \
  api.name = reader ? reinterpret_cast<PFN_##name>(reader->Resolve(#name)) : nullptr;
#define OPALGATE_RESOLVE_MIDDLEWARE(name, ret, params) \
  api.name = middleware ? reinterpret_cast<PFN_##name>(middleware->Resolve(#name)) : nullptr;
  BX_READER_ENTRY_POINTS(OPALGATE_RESOLVE_READER)
  MIDDLEWARE_ENTRY_POINTS(OPALGATE_RESOLVE_MIDDLEWARE)
#undef OPALGATE_RESOLVE_READER
#undef OPALGATE_RESOLVE_MIDDLEWARE
  api_ = api;

  // Loaded libraries are never freed: their entry points and threads live on,
  // and so must this module, which their callbacks reach.
  if (pinsModule_ && (reader || middleware)) PinModuleForProcess();
  if (reader) {
    reader_ = reader->Handle();
    reader->Release();
  }
  if (middleware) {
    middleware_ = middleware->Handle();
    middleware->Release();
  }
}

bool MiddlewareBinding::EnsureMiddleware() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!coreBound()) {
    BindMiddleware();
    // The range stays as it was when the module cannot report it.
    uint32_t minimum = 0, maximum = 0;
    if (api_.HRGetPinLen && api_.HRGetPinLen(&minimum, &maximum) == VR_OK) {
      pinMin_ = minimum;
      pinMax_ = maximum;
    }
  }
  if (coreBound()) return true;
  qCInfo(lcOpalgateControl, "the bank package's modules cannot be bound");
  SetLastErrorCode(kErrToolNotInstalled);
  return false;
}

uint32_t MiddlewareBinding::PinMinLength() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pinMin_;
}

uint32_t MiddlewareBinding::PinMaxLength() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pinMax_;
}

void* MiddlewareBinding::MiddlewareHandle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return middleware_;
}

void* MiddlewareBinding::ReaderHandle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reader_;
}

}  // namespace opalgate
