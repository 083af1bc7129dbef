// A stand-in for the control behind the dispatch path: every method records
// the arguments it received and writes a configurable result.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ihopalgate.h"

namespace kstest {

class RecordingTarget : public IHOpalgate {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> args;  // "null", "text:..." or "long:..."
  };

  std::vector<Call> calls;
  HRESULT answer = S_OK;     // what every method returns
  bool writeResult = true;   // whether methods write their result
  bool throwInside = false;  // whether methods throw instead
  LONG longResult = 42;
  std::string textResult = "answer";

  // IUnknown and IDispatch are not what these tests look at.
  HRESULT QueryInterface(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // Every method records its name and inputs and writes its result.
#define OPALGATE_METHOD(slot, dispid, name, pins, ...)     \
  HRESULT name(OG_PARAMETERS(__VA_ARGS__)) override {      \
    return Record(#name, OG_PARAMETER_NAMES(__VA_ARGS__)); \
  }
#include "opalgate_methods.def"

 private:
  static std::string Describe(BSTR s) { return s ? "text:" + com::Utf8FromBstr(s) : "null"; }
  static std::string Describe(LONG n) { return "long:" + std::to_string(n); }

  void Write(LONG* out) { *out = longResult; }
  void Write(BSTR* out) { *out = com::BstrFromUtf8(textResult); }
  void Write(VARIANT* out) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT first;
    VariantInit(&first);
    first.vt = VT_BSTR;
    first.bstrVal = com::BstrFromUtf8(textResult);
    LONG index = 0;
    SafeArrayPutElement(a, &index, &first);
    VariantClear(&first);
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = a;
  }

  // Inputs are described in order; the pointer of the [out,retval]
  // parameter, when there is one, is where the result goes.
  template <typename... Params>
  HRESULT Record(const char* method, Params... params) {
    Call call{method, {}};
    std::function<void()> write;
    (take(call.args, write, params), ...);
    calls.push_back(std::move(call));
    if (throwInside) throw std::runtime_error("inside");
    if (write && writeResult) write();
    return answer;
  }
  static void take(std::vector<std::string>& args, std::function<void()>&, BSTR s) {
    args.push_back(Describe(s));
  }
  static void take(std::vector<std::string>& args, std::function<void()>&, LONG n) {
    args.push_back(Describe(n));
  }
  template <typename Out>
  void take(std::vector<std::string>&, std::function<void()>& write, Out* out) {
    write = [this, out] { Write(out); };
  }
};

}  // namespace kstest
