/*
 * Creates the control object that serves one page connection and wraps it for the session. Create
 * loads an instance from the module, asks it for IObjectWithSite and gives it a HostPageSite that
 * answers the page's origin and is asked before each PIN comparison; a control without a site, or
 * whose SetSite fails, yields null with the reason. DispatchControl passes calls to the instance
 * by method name and exposes the site's keep count and PIN report. When the object also answers
 * IOpalgateWeb, it exposes a DispatchWeb that turns strings into BSTRs and back. Teardown drops
 * the web wrapper, clears the site, then releases the site's reference before the instance goes.
 */
#include "dispatch_control.h"

#include <atomic>
#include <utility>

#include "opalgate_web.h"
#include "platform/com/com.h"

namespace opalgate::bridge {

namespace {

// The page's side of the control: its origin, and the bridge's say over the
// PINs its calls make a token compare (the control asks before each one,
// holding that token's PIN lock).
class HostPageSite final : public IHostPage, public IHostPinGate {
 public:
  explicit HostPageSite(std::string origin) : origin_(std::move(origin)) {}

  // IUnknown is answered with the IHostPage pointer, so both interfaces share one identity and one
  // reference count; any other interface leaves the out pointer null.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IHostPage) {
      *object = static_cast<IHostPage*>(this);
      AddRef();
      return S_OK;
    }
    if (riid == IID_IHostPinGate) {
      *object = static_cast<IHostPinGate*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // The destructor is private, so the object is freed only here, when the last reference is
  // released.
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetOrigin(BSTR* origin) override {
    if (!origin) return E_POINTER;
    *origin = com::BstrFromUtf8(origin_);
    return *origin ? S_OK : E_OUTOFMEMORY;
  }
  // PagesMaySpend decides from the token's retries left and keep_; on a refusal, S_FALSE tells the
  // control not to compare, and the retries left are recorded for the session to read.
  HRESULT MayComparePin(BSTR, LONG, LONG retriesLeft) override {
    if (PagesMaySpend(retriesLeft, keep_)) return S_OK;
    report_.keptWith = retriesLeft;
    return S_FALSE;
  }
  // Both flags can end up set when several comparisons happen between two reports.
  HRESULT PinCompared(LONG wrong) override {
    (wrong ? report_.wrong : report_.right) = true;
    return S_OK;
  }

  void Keep(int attempts) { keep_ = attempts; }
  // Hands over the report and resets it, so each report covers only what happened since the
  // previous one.
  PinReport TakeReport() { return std::exchange(report_, PinReport{}); }

 private:
  ~HostPageSite() = default;
  std::atomic<ULONG> refs_{1};
  std::string origin_;
  // Stays at the minimum until the session calls Keep.
  int keep_ = PinGuardSettings::kMinKeepAttempts;
  PinReport report_;  // the GUI thread's only: calls run there one at a time
};

// IOpalgateWeb through BSTRs.
class DispatchWeb final : public WebControl {
 public:
  explicit DispatchWeb(com::ComPtr<IOpalgateWeb> web) : web_(std::move(web)) {}

  void SetLanguage(const std::string& tag) override {
    com::Bstr t(tag);
    web_->SetDialogLanguage(t.get());
  }
  Outcome ChooseCertificate() override {
    Outcome o;
    BSTR cert = nullptr;
    LONG status = kWebTokenError;
    // When the call itself fails, status keeps kWebTokenError, but a certificate it returned is
    // still passed on.
    if (SUCCEEDED(web_->ChooseSigningCertificate(&cert, &status))) o.status = status;
    o.value = cert ? com::Utf8FromBstr(cert) : std::string();
    // SysFreeString does nothing for a null BSTR, so this runs whether or not a certificate came
    // back.
    SysFreeString(cert);
    return o;
  }
  Outcome RetriesFor(const std::string& certificate) override {
    Outcome o;
    com::Bstr cert(certificate);
    LONG left = -1, status = kWebTokenError;
    if (SUCCEEDED(web_->PinRetriesFor(cert.get(), &left, &status))) o.status = status;
    // Stays -1 when the control did not set it.
    o.retriesLeft = static_cast<int>(left);
    return o;
  }
  Outcome Sign(const std::string& certificate, const std::string& hashFunction,
               const std::string& padding, const std::string& digest, long purpose) override {
    Outcome o;
    com::Bstr cert(certificate), hash(hashFunction), pad(padding), value(digest);
    BSTR signature = nullptr;
    LONG left = -1, status = kWebTokenError;
    if (SUCCEEDED(web_->SignDigest(cert.get(), hash.get(), pad.get(), value.get(),
                                   static_cast<LONG>(purpose), &signature, &left, &status)))
      o.status = status;
    o.value = signature ? com::Utf8FromBstr(signature) : std::string();
    o.retriesLeft = static_cast<int>(left);
    SysFreeString(signature);
    return o;
  }
  void Abort() override { web_->AbortDialogs(); }

 private:
  com::ComPtr<IOpalgateWeb> web_;
};

class DispatchControl final : public BridgeControl {
 public:
  DispatchControl(client::ControlInstance instance, com::ComPtr<IObjectWithSite> withSite,
                  HostPageSite* site)
      : instance_(std::move(instance)), withSite_(std::move(withSite)), site_(site) {
    com::ComPtr<IOpalgateWeb> web;
    // Web() stays null unless the object answers IOpalgateWeb.
    if (SUCCEEDED(instance_.Dispatch()->QueryInterface(IID_IOpalgateWeb, web.outVoid())) && web)
      web_ = std::make_unique<DispatchWeb>(std::move(web));
  }
  ~DispatchControl() override {
    web_.reset();
    // As a browser tears a control down: the site goes first, then the object.
    withSite_->SetSite(nullptr);
    // Drops the one reference taken when the site was created in Create.
    site_->Release();
  }
  client::CallResult Call(const MethodInfo& method, const std::vector<client::Arg>& args) override {
    return instance_.Call(method.name, args);
  }
  void KeepPinAttempts(int attempts) override { site_->Keep(attempts); }
  PinReport TakePinReport() override { return site_->TakeReport(); }
  WebControl* Web() override { return web_.get(); }

 private:
  client::ControlInstance instance_;
  com::ComPtr<IObjectWithSite> withSite_;  // released before instance_
  HostPageSite* site_;                     // one reference held
  std::unique_ptr<DispatchWeb> web_;       // released first
};

}  // namespace

// The site starts with one reference, and that reference belongs to the caller.
IUnknown* NewHostPageSite(const std::string& origin) {
  return static_cast<IHostPage*>(new HostPageSite(origin));
}

std::unique_ptr<BridgeControl> DispatchControlMaker::Create(const std::string& origin,
                                                            std::string* error) {
  // On failure, error keeps whatever ControlInstance::Create wrote there.
  auto instance = client::ControlInstance::Create(modulePath_, error);
  if (!instance) return nullptr;
  com::ComPtr<IObjectWithSite> withSite;
  HRESULT hr = instance->Dispatch()->QueryInterface(IID_IObjectWithSite, withSite.outVoid());
  if (FAILED(hr) || !withSite) {
    // Without a site its dialogs could not name the page: no calls then.
    if (error) *error = "the control has no IObjectWithSite: " + client::FormatHResult(hr);
    return nullptr;
  }
  // The new site holds one reference, ours; if SetSite fails, Release frees it, and on success
  // that reference passes to DispatchControl.
  auto* site = new HostPageSite(origin);
  hr = withSite->SetSite(static_cast<IHostPage*>(site));
  if (FAILED(hr)) {
    site->Release();
    if (error) *error = "SetSite failed: " + client::FormatHResult(hr);
    return nullptr;
  }
  return std::make_unique<DispatchControl>(std::move(*instance), std::move(withSite), site);
}

}  // namespace opalgate::bridge
