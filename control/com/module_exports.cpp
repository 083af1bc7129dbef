// The four exports of an in-process COM server. Nothing may throw through
// them: each answers with a result code.
#include "class_factory.h"
#include "module_start.h"
#include "module_state.h"
#include "platform/module.h"
#include "registration.h"

#define OPALGATE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string thisModulePath() {
  return plat::ModulePathOf(reinterpret_cast<const void*>(&opalgate::CanUnloadNow));
}
}  // namespace

OPALGATE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  try {
    opalgate::StartModule();
    return opalgate::GetClassObject(clsid, riid, object);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

OPALGATE_EXPORT HRESULT DllCanUnloadNow() { return opalgate::CanUnloadNow(); }

OPALGATE_EXPORT HRESULT DllRegisterServer() {
  try {
    return opalgate::RegisterServer(thisModulePath());
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

OPALGATE_EXPORT HRESULT DllUnregisterServer() {
  try {
    return opalgate::UnregisterServer();
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}
