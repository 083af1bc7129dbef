#include "dispatch_control.h"

#include <atomic>

#include "platform/com/com.h"

namespace opalgate::bridge {

namespace {

class HostPageSite final : public IHostPage {
 public:
  explicit HostPageSite(std::string origin) : origin_(std::move(origin)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IHostPage) {
      *object = static_cast<IHostPage*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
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

 private:
  ~HostPageSite() = default;
  std::atomic<ULONG> refs_{1};
  std::string origin_;
};

class DispatchControl final : public BridgeControl {
 public:
  DispatchControl(client::ControlInstance instance, com::ComPtr<IObjectWithSite> withSite)
      : instance_(std::move(instance)), withSite_(std::move(withSite)) {}
  ~DispatchControl() override {
    // As a browser tears a control down: the site goes first, then the object.
    withSite_->SetSite(nullptr);
  }
  client::CallResult Call(const MethodInfo& method, const std::vector<client::Arg>& args) override {
    return instance_.Call(method.name, args);
  }

 private:
  client::ControlInstance instance_;
  com::ComPtr<IObjectWithSite> withSite_;  // released before instance_
};

}  // namespace

IUnknown* NewHostPageSite(const std::string& origin) { return new HostPageSite(origin); }

std::unique_ptr<BridgeControl> DispatchControlMaker::Create(const std::string& origin,
                                                            std::string* error) {
  auto instance = client::ControlInstance::Create(modulePath_, error);
  if (!instance) return nullptr;
  com::ComPtr<IObjectWithSite> withSite;
  HRESULT hr = instance->Dispatch()->QueryInterface(IID_IObjectWithSite, withSite.outVoid());
  if (FAILED(hr) || !withSite) {
    // Without a site its dialogs could not name the page: no calls then.
    if (error) *error = "the control has no IObjectWithSite: " + client::FormatHResult(hr);
    return nullptr;
  }
  IUnknown* site = NewHostPageSite(origin);
  hr = withSite->SetSite(site);
  site->Release();
  if (FAILED(hr)) {
    if (error) *error = "SetSite failed: " + client::FormatHResult(hr);
    return nullptr;
  }
  return std::make_unique<DispatchControl>(std::move(*instance), std::move(withSite));
}

}  // namespace opalgate::bridge
