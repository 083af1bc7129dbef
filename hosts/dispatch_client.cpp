/*
 * Loads the control module, obtains its class factory through DllGetClassObject, creates an
 * IDispatch, and calls methods by name. Arguments are converted to VARIANTs and the result is
 * converted back to JSON. ControlInstance owns both the module and the dispatch reference. A
 * moved-from instance holds no dispatch pointer, and the destructor releases the dispatch before
 * deciding whether the module may be unloaded. RegisterModule uses the same loading path for the
 * register and unregister entry points.
 */
#include "dispatch_client.h"

#include "host_log.h"
#include "platform/codepage.h"

#include <cstdio>

namespace opalgate::client {

namespace {
// The control's class, as registered.
constexpr CLSID kClsidHOpalgate = com::MakeGuid("{1D8CF72F-DFB8-42DE-B215-2A37CC4C407B}");
}  // namespace

// Any other value is written as "0x" plus eight upper-case hex digits, which fits the 16-byte
// buffer with its terminator.
std::string FormatHResult(HRESULT hr) {
  if (hr == S_OK) return "S_OK";
  if (hr == S_FALSE) return "S_FALSE";
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

nlohmann::ordered_json VariantToJson(const VARIANT& v) {
  const VARIANT* value = &v;
  // One level of a by-reference variant is unwrapped; with a null pvarVal the outer variant is
  // converted as it is.
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) value = v.pvarVal;
  switch (value->vt) {
    case VT_EMPTY:
    case VT_NULL:
      return nullptr;
    case VT_I4:
      return value->lVal;
    case VT_BSTR:
      return com::Utf8FromBstr(value->bstrVal);
    // Only the first dimension is read. When the bounds cannot be read, upper stays -1 against
    // lower 0 and the array is empty. Elements that cannot be read become null, and nested arrays
    // recurse.
    case VT_ARRAY | VT_VARIANT: {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      SAFEARRAY* a = value->parray;
      LONG lower = 0, upper = -1;
      if (a && SUCCEEDED(SafeArrayGetLBound(a, 1, &lower)) &&
          SUCCEEDED(SafeArrayGetUBound(a, 1, &upper))) {
        for (LONG i = lower; i <= upper; ++i) {
          com::Variant element;
          if (SUCCEEDED(SafeArrayGetElement(a, &i, element.get())))
            list.push_back(VariantToJson(*element.get()));
          else
            list.push_back(nullptr);
        }
      }
      return list;
    }
    // Other types become their text through VariantChangeType, and those that cannot convert
    // become null.
    default: {
      com::Variant text;
      if (SUCCEEDED(VariantChangeType(text.get(), value, 0, VT_BSTR)))
        return com::Utf8FromBstr(text->bstrVal);
      return nullptr;
    }
  }
}

// Each failing step fills `error` when it is given and returns nullopt.
std::optional<ControlInstance> ControlInstance::Create(const std::string& modulePath,
                                                       std::string* error) {
  std::string loadError;
  auto module = plat::Module::Load(modulePath, &loadError);
  if (!module) {
    if (error) *error = "cannot load " + modulePath + ": " + loadError;
    return std::nullopt;
  }
  auto getClassObject =
      reinterpret_cast<PFN_DllGetClassObject>(module->Resolve("DllGetClassObject"));
  if (!getClassObject) {
    if (error) *error = modulePath + " exports no DllGetClassObject";
    return std::nullopt;
  }
  com::ComPtr<IClassFactory> factory;
  HRESULT hr = getClassObject(kClsidHOpalgate, IID_IClassFactory, factory.outVoid());
  if (FAILED(hr)) {
    if (error) *error = "DllGetClassObject failed: " + FormatHResult(hr);
    return std::nullopt;
  }
  IDispatch* dispatch = nullptr;
  hr = factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  if (FAILED(hr) || !dispatch) {
    if (error) *error = "CreateInstance failed: " + FormatHResult(hr);
    return std::nullopt;
  }
  qCInfo(lcOpalgateHost, "control object created from %s", modulePath.c_str());
  // The dispatch reference from CreateInstance moves into the instance, which releases it in its
  // destructor.
  return ControlInstance(std::move(*module), dispatch);
}

// The source's pointer is nulled so the reference is released only once.
ControlInstance::ControlInstance(ControlInstance&& o) noexcept
    : module_(std::move(o.module_)), dispatch_(o.dispatch_) {
  o.dispatch_ = nullptr;
}

ControlInstance::~ControlInstance() {
  if (dispatch_) dispatch_->Release();
  // Unload only when the module agrees, as the COM runtime does; otherwise
  // its threads or callbacks may still run, so it stays for the process.
  if (module_.IsLoaded()) {
    auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(module_.Resolve("DllCanUnloadNow"));
    if (!canUnload || canUnload() != S_OK) module_.Release();
  }
}

// IDispatch expects arguments in reverse order, so [a, b, c] becomes [c, b, a]. Missing becomes
// VT_ERROR with DISP_E_PARAMNOTFOUND, the usual form of an omitted optional argument.
std::vector<VARIANT> ArgsToVariants(const std::vector<Arg>& args) {
  std::vector<VARIANT> argv(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    VARIANT& v = argv[args.size() - 1 - i];  // last argument first
    VariantInit(&v);
    const Arg& a = args[i];
    switch (a.kind) {
      case Arg::Kind::Missing:
        v.vt = VT_ERROR;
        v.scode = DISP_E_PARAMNOTFOUND;
        break;
      case Arg::Kind::NullText:
        v.vt = VT_BSTR;
        v.bstrVal = nullptr;
        break;
      case Arg::Kind::Text:
        v.vt = VT_BSTR;
        v.bstrVal = com::BstrFromUtf8(a.text);
        break;
      case Arg::Kind::Number:
        v.vt = VT_I4;
        v.lVal = a.number;
        break;
      case Arg::Kind::Real:
        v.vt = VT_R8;
        v.dblVal = a.real;
        break;
      case Arg::Kind::Bool:
        v.vt = VT_BOOL;
        v.boolVal = a.flag ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    }
  }
  return argv;
}

// SysStringByteLen gives the length in bytes, so the whole UTF-16 text is zeroed before
// VariantClear frees it.
void ClearArgVariants(std::vector<VARIANT>& argv) {
  for (VARIANT& v : argv) {
    // Text arguments may be PINs: wiped before their blocks are freed.
    if (v.vt == VT_BSTR && v.bstrVal) plat::SecureZero(v.bstrVal, SysStringByteLen(v.bstrVal));
    VariantClear(&v);
  }
}

// When the name cannot be resolved, its HRESULT goes into both fields and Invoke is not called.
CallResult ControlInstance::Call(std::string_view method, const std::vector<Arg>& args) const {
  CallResult out;
  std::u16string name = plat::Utf8ToUtf16(method);
  LPOLESTR names[] = {name.data()};
  DISPID dispid = DISPID_UNKNOWN;
  out.invokeHr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
  if (FAILED(out.invokeHr)) {
    out.hr = out.invokeHr;
    return out;
  }

  std::vector<VARIANT> argv = ArgsToVariants(args);
  // There are no named arguments, so the call is purely positional.
  DISPPARAMS params{argv.data(), nullptr, static_cast<UINT>(argv.size()), 0};
  com::Variant result;
  EXCEPINFO exception{};
  UINT argErr = 0;
  out.invokeHr = dispatch_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                   result.get(), &exception, &argErr);
  // Cleared right after Invoke, before the result is converted, so text arguments do not outlive
  // the call.
  ClearArgVariants(argv);
  out.hr = out.invokeHr;
  // invokeHr stays DISP_E_EXCEPTION while hr takes the exception's scode after any deferred fill;
  // with a zero scode, hr stays DISP_E_EXCEPTION too.
  if (out.invokeHr == DISP_E_EXCEPTION) {
    if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
    if (exception.scode) out.hr = exception.scode;
  }
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  // Invoke counts argErr from the last argument, so with three arguments an argErr of 0 becomes
  // position 2; this is set only for these three codes.
  if (out.invokeHr == DISP_E_TYPEMISMATCH || out.invokeHr == DISP_E_PARAMNOTOPTIONAL ||
      out.invokeHr == DISP_E_OVERFLOW)
    out.argErr = static_cast<UINT>(args.size() - 1 - argErr);  // as a position from the first
  // A VT_EMPTY result means the method returned nothing, and hasResult stays false.
  if (SUCCEEDED(out.invokeHr) && result->vt != VT_EMPTY) {
    out.hasResult = true;
    out.result = VariantToJson(*result.get());
  }
  return out;
}

// Returns the entry point's own HRESULT, or E_FAIL when the module cannot be loaded or the entry
// point is not exported.
HRESULT RegisterModule(const std::string& modulePath, bool unregister, std::string* error) {
  std::string loadError;
  auto module = plat::Module::Load(modulePath, &loadError);
  if (!module) {
    if (error) *error = "cannot load " + modulePath + ": " + loadError;
    return E_FAIL;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<PFN_DllRegisterServer>(module->Resolve(entry));
  if (!call) {
    if (error) *error = modulePath + " exports no " + entry;
    return E_FAIL;
  }
  HRESULT hr = call();
  if (FAILED(hr) && error) *error = std::string(entry) + " failed: " + FormatHResult(hr);
  return hr;
}

}  // namespace opalgate::client
