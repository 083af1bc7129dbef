#include "class_factory.h"

#include "chopalgate.h"
#include "module_state.h"
#include "opalgate_ids.h"

namespace opalgate {
namespace {

// One factory per process. Every reference handed out counts as a module
// lock, as LockServer does, so the module cannot be unloaded under a caller
// that still holds the factory.
class HOpalgateFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    LockModule();
    return 2;
  }
  ULONG Release() override {
    UnlockModule();
    return 1;
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // An aggregating creator must ask for the inner unknown.
    if (outer && !(riid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    CHOpalgate* created = CHOpalgate::Create(outer);
    if (!created) return E_OUTOFMEMORY;
    IUnknown* inner = created->InnerUnknown();
    // The query adds its own reference; dropping the creation reference then
    // destroys the object when the query failed.
    HRESULT hr = inner->QueryInterface(riid, object);
    inner->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      LockModule();
    else
      UnlockModule();
    return S_OK;
  }
};

HOpalgateFactory factory;

}  // namespace

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(clsid == CLSID_HOpalgate)) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(riid, object);
}

}  // namespace opalgate
