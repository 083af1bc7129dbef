// IDispatch::Invoke driven by the method table: the argument handling a
// typelib-driven dispatch implementation gives a dual interface.
#include <array>
#include <new>

#include "method_table.h"
#include "opalgate_ids.h"

namespace opalgate {
namespace {

// The most parameters any method has (three inputs and a result).
constexpr size_t kMaxParams = 4;

// Frees whatever a slot owns, according to its parameter type; a long owns nothing.
void clearSlot(const ParamInfo& p, ArgSlot& s) {
  switch (p.type) {
    case ArgType::Long:
      break;
    case ArgType::Bstr:
      SysFreeString(s.bstr);
      s.bstr = nullptr;
      break;
    case ArgType::Variant:
      VariantClear(&s.v);
      break;
  }
}

void initSlot(const ParamInfo& p, ArgSlot& s) {
  switch (p.type) {
    case ArgType::Long:
      // A retval long starts at kResultNotWritten so takeResult can tell whether the method wrote
      // it. A method that writes exactly that value therefore counts as writing none.
      s.l = (p.flags & kRetval) ? kResultNotWritten : 0;
      break;
    case ArgType::Bstr:
      s.bstr = nullptr;
      break;
    case ArgType::Variant:
      VariantInit(&s.v);
      break;
  }
}

bool isMissing(const VARIANT& v) {
  const VARIANT* arg = &v;
  // A missing argument passed by reference is followed one level, so it is still seen as missing.
  if (arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal) arg = arg->pvarVal;
  return arg->vt == VT_ERROR && arg->scode == DISP_E_PARAMNOTFOUND;
}

// Converts one in-argument into its slot; the slot then owns what it holds.
HRESULT convertArg(const ParamInfo& p, const VARIANT& arg, ArgSlot& s) {
  VARIANT converted;
  VariantInit(&converted);
  VARTYPE want = p.type == ArgType::Long ? VT_I4 : p.type == ArgType::Bstr ? VT_BSTR : VT_VARIANT;
  // Variant parameters get a copy with any reference resolved. Longs and strings are coerced, so a
  // string "12" becomes the long 12, and a non-numeric string fails.
  HRESULT hr = want == VT_VARIANT ? VariantCopyInd(&converted, &arg)
                                  : VariantChangeType(&converted, &arg, 0, want);
  if (FAILED(hr)) return hr;
  switch (p.type) {
    case ArgType::Long:
      s.l = converted.lVal;
      break;
    case ArgType::Bstr:
      s.bstr = converted.bstrVal;
      break;
    case ArgType::Variant:
      // The slot takes over what converted holds, and converted is not cleared afterwards.
      s.v = converted;
      break;
  }
  return S_OK;
}

// Moves the [out,retval] value into the caller's result; answers false when
// the method wrote none.
bool takeResult(const ParamInfo& p, ArgSlot& s, VARIANT* result) {
  switch (p.type) {
    case ArgType::Long:
      if (s.l == kResultNotWritten) return false;
      if (result) {
        result->vt = VT_I4;
        result->lVal = s.l;
      }
      return true;
    case ArgType::Bstr:
      if (!s.bstr) return false;
      if (result) {
        result->vt = VT_BSTR;
        result->bstrVal = s.bstr;
        // Ownership passes to the caller's result; nulling the slot keeps release() from freeing
        // it.
        s.bstr = nullptr;
      }
      return true;
    case ArgType::Variant:
      if (s.v.vt == VT_EMPTY) return false;
      if (result) {
        *result = s.v;
        // The caller now owns the variant, and re-initialising the slot keeps release() from
        // clearing it.
        VariantInit(&s.v);
      }
      return true;
  }
  return false;
}

void fillException(EXCEPINFO* info, HRESULT code) {
  if (!info) return;
  *info = EXCEPINFO{};
  // Only the source and the code are filled in; the caller frees the source string.
  info->bstrSource = com::BstrFromUtf8(kVersionIndependentProgId);
  info->scode = code;
}

}  // namespace

HRESULT DispInvoke(IHOpalgate* target, DISPID dispid, REFIID riid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  const MethodInfo* m = FindMethod(dispid);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  // Property gets and puts are not served; only method calls are.
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  if (!params || (params->cArgs && !params->rgvarg)) return E_INVALIDARG;
  if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
  // The result starts empty, so a failure or an unwritten retval leaves it VT_EMPTY.
  if (result) VariantInit(result);

  const auto info = m->Params();
  if (info.size() > kMaxParams) return E_UNEXPECTED;  // the table never has such a row
  const size_t inputs = m->InputCount();
  const UINT given = params->cArgs;
  // Fewer arguments than inputs pass this check; the loop decides whether the missing trailing
  // ones are optional.
  if (given > inputs) return DISP_E_BADPARAMCOUNT;

  std::array<ArgSlot, kMaxParams> slots;
  for (size_t i = 0; i < info.size(); ++i) initSlot(info[i], slots[i]);
  auto release = [&] {
    for (size_t i = 0; i < info.size(); ++i) clearSlot(info[i], slots[i]);
  };

  for (size_t i = 0; i < inputs; ++i) {
    const ParamInfo& p = info[i];
    // For example, with three given arguments, input 0 sits at position 2 and input 2 at position
    // 0. Position is read only when i is below given.
    const UINT position = static_cast<UINT>(given - 1 - i);  // arguments come last-first
    bool missing = i >= given || isMissing(params->rgvarg[position]);
    if (missing) {
      if (p.flags & kOptional) continue;  // stays null / 0
      release();
      // A required input beyond those given is a count error, while a required input passed as
      // missing is reported at its position.
      if (i >= given) return DISP_E_BADPARAMCOUNT;
      if (argErr) *argErr = position;
      return DISP_E_PARAMNOTOPTIONAL;
    }
    HRESULT hr = convertArg(p, params->rgvarg[position], slots[i]);
    if (FAILED(hr)) {
      release();
      if (argErr) *argErr = position;
      // Any conversion failure other than overflow is reported as a type mismatch.
      return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    }
  }

  HRESULT hr;
  try {
    hr = m->call(target, slots.data());
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_UNEXPECTED;  // nothing may leave through the COM boundary
  }

  // A failing method's own code reaches the caller only in excepInfo's scode, and anything it
  // wrote to its outputs is freed.
  if (FAILED(hr)) {
    release();
    fillException(excepInfo, hr);
    return DISP_E_EXCEPTION;
  }
  // The retval is always the last slot; a method result such as S_FALSE is passed through
  // unchanged.
  if (const ParamInfo* r = m->Retval()) takeResult(*r, slots[info.size() - 1], result);
  release();
  return hr;
}

}  // namespace opalgate
