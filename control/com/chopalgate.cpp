/*
 * Implements the control's COM object. A non-delegating Inner unknown owns the reference count and
 * the interface map, and the IUnknown of every other interface forwards to the controlling
 * unknown: the aggregator when aggregated, else Inner. Script calls enter through Invoke, which
 * sets up per-call scopes for the page origin, the site's PIN gate, the page's own error slot and
 * the dialog language, then hands the call to the method-table-driven DispInvoke. SetSite
 * refreshes the origin, error ownership and PIN gate from each new site, so later calls see the
 * latest site.
 */
#include "chopalgate.h"

#include <new>

#include "control_log.h"
#include "dialog_text.h"
#include "last_error.h"
#include "method_table.h"
#include "module_state.h"
#include "opalgate_ids.h"
#include "page_origin.h"
#include "pin_gate.h"

namespace {
// The only options reported as supported, and the only bits SetInterfaceSafetyOptions accepts in
// its mask.
constexpr DWORD kSupportedSafety =
    INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
}

CHOpalgate* CHOpalgate::Create(IUnknown* outer) {
  auto* object = new (std::nothrow) CHOpalgate(outer);
  if (!object) return nullptr;
  // Counted on Inner directly: AddRef through outer_ would raise the aggregator's count instead of
  // this object's, which starts at zero.
  object->inner_.AddRef();
  return object;
}

CHOpalgate::CHOpalgate(IUnknown* outer) : inner_(this), outer_(outer ? outer : &inner_) {
  opalgate::ObjectCreated();
}

CHOpalgate::~CHOpalgate() {
  if (pinGate_) pinGate_->Release();
  if (site_) site_->Release();
  newUserPin_.Wipe();
  opalgate::ObjectDestroyed();
}

// --- the non-delegating unknown -------------------------------------------

HRESULT CHOpalgate::Inner::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  CHOpalgate* self = owner();
  // The design's order: IHOpalgate, IDispatch (same vtable), IObjectWithSite,
  // IObjectSafety. IUnknown is answered too, as COM identity requires: the
  // inner unknown when aggregated, else the first interface.
  if (riid == opalgate::IID_IHOpalgate || riid == IID_IDispatch) {
    *object = static_cast<IHOpalgate*>(self);
  } else if (riid == IID_IObjectWithSite) {
    *object = static_cast<IObjectWithSite*>(self);
  } else if (riid == IID_IObjectSafety) {
    *object = static_cast<IObjectSafety*>(self);
  } else if (riid == opalgate::IID_IOpalgateWeb) {
    *object = static_cast<opalgate::IOpalgateWeb*>(self);
  } else if (riid == IID_IUnknown) {
    *object = self->outer_ == this ? static_cast<void*>(static_cast<IHOpalgate*>(self))
                                   : static_cast<void*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // For the object's own interfaces this AddRef goes through the controlling unknown; for IUnknown
  // when aggregated it goes to Inner itself.
  static_cast<IUnknown*>(*object)->AddRef();
  return S_OK;
}

ULONG CHOpalgate::Inner::AddRef() { return static_cast<ULONG>(++owner()->refCount_); }

ULONG CHOpalgate::Inner::Release() {
  CHOpalgate* self = owner();
  LONG left = --self->refCount_;
  // The count is returned from the local, because the object is gone once it reaches zero.
  if (left == 0) delete self;
  return static_cast<ULONG>(left);
}

// --- IUnknown of every interface: the controlling unknown ------------------

HRESULT CHOpalgate::QueryInterface(REFIID riid, void** object) {
  // When aggregated, the aggregator decides which interfaces exist and how long the object lives.
  return outer_->QueryInterface(riid, object);
}
ULONG CHOpalgate::AddRef() { return outer_->AddRef(); }
ULONG CHOpalgate::Release() { return outer_->Release(); }

// --- IDispatch --------------------------------------------------------------

HRESULT CHOpalgate::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;  // no type library object here; the method table describes the interface
  return S_OK;
}

HRESULT CHOpalgate::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  // Matches the count of zero given by GetTypeInfoCount.
  return DISP_E_BADINDEX;
}

HRESULT CHOpalgate::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* dispids) {
  // Names come from the method table, so the locale is not consulted.
  return opalgate::DispGetIDsOfNames(riid, names, count, dispids);
}

HRESULT CHOpalgate::Invoke(DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  // Keep the object alive for the call even if a method releases the page's reference.
  AddRef();
  // These scopes are built in this order and last until Invoke returns, so what they set up is in
  // force for the DispInvoke call.
  opalgate::RequestingOriginScope origin(siteOrigin_);
  opalgate::PinGateScope pins(pinGate_);
  // Null unless SetSite found a host page, so only a page's object gets its own error slot.
  opalgate::PageErrorScope errors(pageOwnsErrors_ ? &pageLastError_ : nullptr);
  opalgate::DialogLanguageScope language(dialogLanguage_);
  HRESULT hr = opalgate::DispInvoke(this, dispid, riid, flags, params, result, excepInfo, argErr);
  if (hr != S_OK && opalgate::LogInfoEnabled()) {
    // The method and its codes only: arguments and results may be PINs.
    const opalgate::MethodInfo* m = opalgate::FindMethod(dispid);
    opalgate::LogInfo("%s: hr=0x%08X last error %d", m ? m->name : "(unknown DISPID)",
                      static_cast<unsigned>(hr),
                      static_cast<int>(opalgate::LastErrorRecord::Instance().GetLastErrorCode()));
  }
  // Balances the AddRef above; if a method dropped the page's last reference, the object is
  // destroyed here.
  Release();
  return hr;
}

// --- IObjectWithSite --------------------------------------------------------

HRESULT CHOpalgate::SetSite(IUnknown* site) {
  // The new site is referenced before the old one is released, so passing the same site again
  // never drops its count to zero in between.
  if (site) site->AddRef();
  if (site_) site_->Release();
  site_ = site;
  // A host that embeds us for web pages tells which page each object serves.
  siteOrigin_.clear();
  pageOwnsErrors_ = false;
  IHostPage* page = nullptr;
  if (site_ && SUCCEEDED(site_->QueryInterface(IID_IHostPage, reinterpret_cast<void**>(&page))) &&
      page) {
    // Set even when GetOrigin fails, which leaves the origin empty.
    pageOwnsErrors_ = true;
    BSTR origin = nullptr;
    if (SUCCEEDED(page->GetOrigin(&origin))) siteOrigin_ = com::Utf8FromBstr(origin);
    // SysFreeString accepts null, so a failed GetOrigin needs no separate branch.
    SysFreeString(origin);
    page->Release();
  }
  // ... and may want a say over the PINs its pages make the token compare.
  if (pinGate_) pinGate_->Release();
  pinGate_ = nullptr;
  // A site without IID_IHostPinGate, or a null site, leaves pinGate_ null; the result of the query
  // is deliberately not checked.
  if (site_) site_->QueryInterface(IID_IHostPinGate, reinterpret_cast<void**>(&pinGate_));
  return S_OK;
}

HRESULT CHOpalgate::GetSite(REFIID riid, void** site) {
  if (!site) return E_POINTER;
  if (!site_) {
    *site = nullptr;
    // With no site, the out pointer is set to null and E_FAIL is returned.
    return E_FAIL;
  }
  return site_->QueryInterface(riid, site);
}

// --- IObjectSafety ----------------------------------------------------------

HRESULT CHOpalgate::GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) {
  if (!supported || !enabled) return E_POINTER;
  IUnknown* answered = nullptr;
  // The query goes through the controlling unknown, so only interfaces the object or its
  // aggregator answers get options.
  HRESULT hr = QueryInterface(riid, reinterpret_cast<void**>(&answered));
  if (FAILED(hr)) {
    *supported = 0;
    *enabled = 0;
    return hr;
  }
  answered->Release();
  *supported = kSupportedSafety;
  *enabled = currentSafety_;
  return S_OK;
}

HRESULT CHOpalgate::SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) {
  IUnknown* answered = nullptr;
  if (FAILED(QueryInterface(riid, reinterpret_cast<void**>(&answered)))) return E_NOINTERFACE;
  answered->Release();
  // A mask with any unsupported bit fails without changing the current options.
  if (mask & ~kSupportedSafety) return E_FAIL;
  // The bits in the mask take their values from enabled, and the others keep their old values. For
  // example, mask with both options, enabled with only UNTRUSTED_DATA and current with only
  // UNTRUSTED_CALLER gives only UNTRUSTED_DATA.
  currentSafety_ = (mask & enabled) | (~mask & currentSafety_);
  return S_OK;
}
