#include "binding.h"

#include <optional>

#include "control_log.h"
#include "last_error.h"
#include "module_state.h"
#include "platform/module.h"
#include "platform/profile.h"

namespace opalgate {

namespace {

void anchor() {}

}  // namespace

const ControlNames& ControlNames::OfThisModule() {
  static const ControlNames names =
      FromPath(plat::ModulePathOf(reinterpret_cast<const void*>(&anchor)));
  return names;
}

uint32_t ReadPressButtonTimeout(const ControlNames& names) {
  constexpr int32_t kDefaultSeconds = 300;
  const std::string ini = RUControlIniPath(names);
  if (ini.empty()) return kDefaultSeconds;
  return plat::GetProfileInt("RUControl", "PressButtonOverTime", kDefaultSeconds, ini);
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
  LogInfo("the bank package's modules cannot be bound");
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
