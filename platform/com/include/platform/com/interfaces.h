// IUnknown and the interfaces our control implements, as abstract classes
// whose virtual tables have the COM layout: no virtual destructor, methods in
// the Windows order, so the first pointer of an object is its COM vtable.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/variant.h"

struct ITypeInfo;  // never provided: GetTypeInfoCount answers 0

struct DISPPARAMS {
  VARIANTARG* rgvarg;  // arguments in reverse order: rgvarg[cArgs - 1] is the first
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                DISPID* dispids) = 0;
  virtual HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

struct IObjectWithSite : IUnknown {
  virtual HRESULT SetSite(IUnknown* site) = 0;
  virtual HRESULT GetSite(REFIID riid, void** site) = 0;

 protected:
  ~IObjectWithSite() = default;
};

// What a host that embeds the control tells it about the page calling it,
// through the site it sets with IObjectWithSite. A browser's site answered
// the page's address; our hosts answer the page's origin so that the
// control's dialogs can name who is asking.
struct IHostPage : IUnknown {
  // The origin ("https://bank.example"); an empty string when the host has none.
  virtual HRESULT GetOrigin(BSTR* origin) = 0;

 protected:
  ~IHostPage() = default;
};

// What a host that runs calls for web pages decides about the PINs a call
// makes a token compare, answered by the site it sets with IObjectWithSite.
// The control asks right before each comparison, holding the token's PIN lock
// (plat::TokenPinLock) from reading its attempts to the end of the comparison,
// and tells the outcome after it.
struct IHostPinGate : IUnknown {
  // `retriesLeft` attempts are left of the PIN of the token with `keySerial`
  // that the call is about to make it compare (`kinds`: the control's
  // PinKinds). S_OK: a page may spend one; S_FALSE: they are the holder's,
  // and the control compares nothing.
  virtual HRESULT MayComparePin(BSTR keySerial, LONG kinds, LONG retriesLeft) = 0;
  // The token compared the PIN: `wrong` non-zero when it refused it.
  virtual HRESULT PinCompared(LONG wrong) = 0;

 protected:
  ~IHostPinGate() = default;
};

struct IObjectSafety : IUnknown {
  virtual HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) = 0;
  virtual HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) = 0;

 protected:
  ~IObjectSafety() = default;
};

// Signatures of the module exports of an in-process server.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();

namespace com {

// Owning interface pointer: Release when it goes.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // For calls that hand out a reference: T** as void**.
  void** outVoid() {
    reset();
    return reinterpret_cast<void**>(&p_);
  }
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace com
