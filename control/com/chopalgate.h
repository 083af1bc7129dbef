// CHOpalgate: the control's one creatable class. It answers IHOpalgate (and
// IDispatch on the same vtable), IObjectWithSite and IObjectSafety, and can be
// created aggregated.
//
// The methods of IHOpalgate are declared here once; each service implements
// its own in its own source file.
#pragma once

#include <string>

#include <atomic>

#include "ihopalgate.h"
#include "opalgate_web.h"
#include "platform/com/com.h"
#include "platform/secure.h"

class CHOpalgate final : public IHOpalgate,
                         public IObjectWithSite,
                         public IObjectSafety,
                         public opalgate::IOpalgateWeb {
 public:
  // Creates an object with one reference on its controlling unknown: `outer`
  // when aggregated, else its own. Null when memory runs out.
  static CHOpalgate* Create(IUnknown* outer);
  // The non-delegating unknown that owns the object's lifetime.
  IUnknown* InnerUnknown() { return &inner_; }

  // IUnknown (delegates to the controlling unknown)
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDispatch, driven by the method table
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                        DISPID* dispids) override;
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override;

  // IObjectWithSite
  HRESULT SetSite(IUnknown* site) override;
  HRESULT GetSite(REFIID riid, void** site) override;

  // IObjectSafety
  HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override;
  HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override;

  // IHOpalgate, as opalgate_methods.def lists it
#define OPALGATE_METHOD(slot, dispid, name, pins, ...) \
  HRESULT name(OG_PARAMETERS(__VA_ARGS__)) override;
#include "opalgate_methods.def"

  // IOpalgateWeb (web/web_methods.cpp)
  HRESULT SetDialogLanguage(BSTR tag) override;
  HRESULT ChooseSigningCertificate(BSTR* certificate, LONG* status) override;
  HRESULT PinRetriesFor(BSTR certificate, LONG* retriesLeft, LONG* status) override;
  HRESULT SignDigest(BSTR certificate, BSTR hashFunction, BSTR padding, BSTR digest, LONG purpose,
                     BSTR* signature, LONG* retriesLeft, LONG* status) override;
  HRESULT AbortDialogs() override;

  // The user PIN of this object's last successful login to a token (reader
  // name and key serial); the PIN methods record it right after the token
  // accepted it, ChangeLable uses it as its credential. Kept in a buffer
  // wiped when replaced or freed. The token's attempt counter is read here
  // too: just after an accepted PIN it stands at its maximum.
  void RememberUserPin(const std::string& readerName, const std::string& keySerial,
                       const char* pin);
  void ForgetUserPin();

 private:
  // The non-delegating unknown: reference counting and the interface map.
  struct Inner final : IUnknown {
    explicit Inner(CHOpalgate* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    CHOpalgate* owner() { return owner_; }

   private:
    CHOpalgate* owner_;
  };

  explicit CHOpalgate(IUnknown* outer);
  ~CHOpalgate();

  // Fields of one object, in the order the design gives them.
  IUnknown* site_ = nullptr;         // the container's site, one reference held
  DWORD currentSafety_ = 0;          // options enabled through IObjectSafety
  LONG refCount_ = 0;                // single-threaded: the class is apartment-threaded
  std::string siteOrigin_;           // the page's origin, when the site is a host page
  IHostPinGate* pinGate_ = nullptr;  // the site's say over PIN comparisons, one reference held
  std::string selectedCertName_;     // common name chosen by HWSelectCert / HWSelectCertBySN
  std::string selectedToken_;        // reader name chosen by HWSelectKey
  plat::SecureString newUserPin_;    // the PIN last set by InitKeyWithPin; wiped when freed
  std::string loginReader_;          // token of the remembered login: reader name
  std::string loginKeySerial_;  // ... and key serial, so another token in that reader never gets it
  plat::SecureString loginPin_;    // the PIN of that login; wiped when freed
  uint32_t loginFullCounter_ = 0;  // the token's user-PIN attempts just after that login
  // A page's object (its site is a host page) keeps its own last error, so
  // one page never reads what another page's calls caused.
  bool pageOwnsErrors_ = false;
  std::atomic<int32_t> pageLastError_{0};
  uint16_t dialogLanguage_ = 0;              // 0: the holder's own
  std::atomic<bool> abortRequested_{false};  // AbortDialogs during a call

  // Aggregation machinery.
  Inner inner_;
  IUnknown* outer_;  // the controlling unknown: `outer` when aggregated, else &inner_
};
