/*
 * Implements the COM VARIANT lifecycle: initializing, clearing, copying, copying through a
 * reference and converting to VT_I4 or VT_BSTR. isKnownType decides which variants VariantClear
 * and VariantCopy accept. dereference turns a by-reference variant into a borrowed plain view, and
 * toI4 and toBstr convert such views. Each public copy or convert builds its result in a local
 * VARIANT first, then clears dest and assigns, so a failure part-way leaves dest as it was.
 */
#include "platform/com/variant.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/interfaces.h"

namespace {

// Types that own no memory or interface, so clearing or copying them needs nothing beyond the
// bits.
bool isPlainValue(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R8:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool isKnownType(VARTYPE vt) {
  if (vt & VT_BYREF) return true;  // references own nothing
  // Arrays pass for any element type; SafeArrayDestroy and SafeArrayCopy deal with the elements.
  if (vt & VT_ARRAY) return true;
  return isPlainValue(vt) || vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
}

// Builds in `value` a non-owning plain view of what a reference points at.
HRESULT dereference(const VARIANT* src, VARIANT* value) {
  VariantInit(value);
  if (!(src->vt & VT_BYREF)) {
    *value = *src;
    return S_OK;
  }
  // A null target is refused before anything is read through it.
  if (!src->byref) return E_INVALIDARG;
  VARTYPE base = src->vt & ~VT_BYREF;
  // For a by-reference array, pparray points at the caller's SAFEARRAY pointer, and the view
  // borrows that array.
  if (base & VT_ARRAY) {
    value->vt = base;
    value->parray = *src->pparray;
    return S_OK;
  }
  value->vt = base;
  switch (base) {
    case VT_VARIANT:
      if (src->pvarVal->vt & VT_BYREF) return E_INVALIDARG;  // one level only
      *value = *src->pvarVal;
      return S_OK;
    case VT_I2:
      value->iVal = *static_cast<int16_t*>(src->byref);
      return S_OK;
    case VT_I4:
      value->lVal = *src->plVal;
      return S_OK;
    case VT_UI4:
      value->ulVal = *static_cast<ULONG*>(src->byref);
      return S_OK;
    case VT_INT:
      value->intVal = *static_cast<INT*>(src->byref);
      return S_OK;
    case VT_UINT:
      value->uintVal = *static_cast<UINT*>(src->byref);
      return S_OK;
    case VT_R8:
      value->dblVal = *static_cast<double*>(src->byref);
      return S_OK;
    case VT_BOOL:
      value->boolVal = *static_cast<VARIANT_BOOL*>(src->byref);
      return S_OK;
    case VT_ERROR:
      value->scode = *static_cast<SCODE*>(src->byref);
      return S_OK;
    // Strings and interface pointers are taken as raw pointers, with no allocation or AddRef, so
    // the view must never be cleared; callers hand it to VariantCopy to get an owned value.
    case VT_BSTR:
      value->bstrVal = *src->pbstrVal;
      return S_OK;
    case VT_UNKNOWN:
      value->punkVal = *static_cast<IUnknown**>(src->byref);
      return S_OK;
    case VT_DISPATCH:
      value->pdispVal = *static_cast<IDispatch**>(src->byref);
      return S_OK;
    default:
      return DISP_E_BADVARTYPE;
  }
}

// Rounds half to even, as the automation conversions do.
HRESULT doubleToI4(double d, LONG* out) {
  // NaN fails every comparison, so it would slip past the range test below.
  if (std::isnan(d)) return DISP_E_OVERFLOW;
  double r = std::nearbyint(d);  // default rounding mode: to nearest, ties to even
  // The range test comes after rounding: 2147483647.4 rounds to 2147483647 and passes, while
  // 2147483647.5 rounds to 2147483648 and overflows.
  if (r < -2147483648.0 || r > 2147483647.0) return DISP_E_OVERFLOW;
  *out = static_cast<LONG>(r);
  return S_OK;
}

bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Decimal text, optionally signed and with a fraction, surrounded by blanks.
HRESULT textToI4(BSTR text, LONG* out) {
  // Blanks are trimmed first, so " -12.5 " becomes "-12.5", which strtod reads as -12.5 and which
  // rounds to -12 because ties go to even.
  std::u16string_view s = com::View(text);
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  std::string ascii;
  bool digit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= u'0' && c <= u'9') {
      digit = true;
    } else if (!((c == u'+' || c == u'-') && i == 0) && c != u'.') {
      return DISP_E_TYPEMISMATCH;
    }
    ascii.push_back(static_cast<char>(c));
  }
  // find equals rfind only when there is no dot or a single one, so "1.2.3" fails, and "." or "-"
  // fails for want of a digit.
  if (!digit || ascii.find('.') != ascii.rfind('.')) return DISP_E_TYPEMISMATCH;
  // errno is reset so that an ERANGE seen below comes from this strtod call, for example from a
  // string of hundreds of digits.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(ascii.c_str(), &end);
  if (*end != '\0') return DISP_E_TYPEMISMATCH;
  if (errno == ERANGE) return DISP_E_OVERFLOW;
  return doubleToI4(d, out);
}

HRESULT toI4(const VARIANT& v, LONG* out) {
  switch (v.vt) {
    case VT_EMPTY:
      *out = 0;
      return S_OK;
    case VT_I2:
      *out = v.iVal;
      return S_OK;
    case VT_I4:
      *out = v.lVal;
      return S_OK;
    case VT_INT:
      *out = v.intVal;
      return S_OK;
    case VT_UI4:
      // Values above LONG's maximum overflow, for example 0x80000000.
      if (v.ulVal > 0x7FFFFFFFu) return DISP_E_OVERFLOW;
      *out = static_cast<LONG>(v.ulVal);
      return S_OK;
    case VT_UINT:
      if (v.uintVal > 0x7FFFFFFFu) return DISP_E_OVERFLOW;
      *out = static_cast<LONG>(v.uintVal);
      return S_OK;
    case VT_R8:
      return doubleToI4(v.dblVal, out);
    case VT_BOOL:
      *out = v.boolVal ? -1 : 0;
      return S_OK;
    case VT_BSTR:
      return textToI4(v.bstrVal, out);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT toBstr(const VARIANT& v, BSTR* out) {
  char text[64];
  switch (v.vt) {
    case VT_EMPTY:
      text[0] = '\0';
      break;
    case VT_I2:
      std::snprintf(text, sizeof text, "%d", v.iVal);
      break;
    case VT_I4:
      std::snprintf(text, sizeof text, "%d", static_cast<int>(v.lVal));
      break;
    case VT_INT:
      std::snprintf(text, sizeof text, "%d", static_cast<int>(v.intVal));
      break;
    case VT_UI4:
      std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(v.ulVal));
      break;
    case VT_UINT:
      std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(v.uintVal));
      break;
    case VT_R8:
      // Fifteen significant digits with an upper-case exponent: 0.1 gives "0.1" and 1e20 gives
      // "1E+20".
      std::snprintf(text, sizeof text, "%.15G", v.dblVal);
      break;
    case VT_BOOL:
      std::snprintf(text, sizeof text, "%d", v.boolVal ? -1 : 0);
      break;
    case VT_BSTR:
      *out = SysAllocStringByteLen(reinterpret_cast<const char*>(v.bstrVal),
                                   SysStringByteLen(v.bstrVal));
      return *out ? S_OK : E_OUTOFMEMORY;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  *out = com::BstrFromUtf8(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

void VariantInit(VARIANT* v) {
  if (!v) return;
  // The whole union is zeroed, so no stale pointer survives in an unused member.
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!isKnownType(v->vt)) return DISP_E_BADVARTYPE;
  // A by-reference variant owns nothing, so it is only reset.
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(v->parray);
      // If the array cannot be destroyed, the variant is returned unchanged, still holding it.
      if (FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) {
      v->punkVal->Release();
    }
  }
  // Resetting to VT_EMPTY makes a second VariantClear a harmless no-op.
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!isKnownType(src->vt)) return DISP_E_BADVARTYPE;
  // The shallow copy carries vt and plain values; owned members are replaced below with their own
  // copies.
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      copy.parray = nullptr;
      if (src->parray) {
        HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
        if (FAILED(hr)) return hr;
      }
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                           SysStringByteLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
      // The copy shares the same object, so AddRef counts the second owner.
      src->punkVal->AddRef();
    }
  }
  // dest is cleared only once the copy exists; if clearing fails, the copy is released and dest
  // stays as it was.
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  VARIANT view;
  HRESULT hr = dereference(src, &view);
  if (FAILED(hr)) return hr;
  VARIANT copy;
  VariantInit(&copy);
  // The borrowed view becomes an owned copy here; the view itself is never cleared.
  hr = VariantCopy(&copy, &view);
  if (FAILED(hr)) return hr;
  // When dest is src, it is a reference that owns nothing, so it is overwritten without clearing.
  if (dest != src) {
    hr = VariantClear(dest);
    if (FAILED(hr)) {
      VariantClear(&copy);
      return hr;
    }
  }
  *dest = copy;
  return S_OK;
}

// The flags argument is never read; conversion goes through the dereferenced view, so a
// by-reference source is converted by what it points at.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT /*flags*/, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  VARIANT view;
  HRESULT hr = dereference(src, &view);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  if (view.vt == vt) {
    hr = VariantCopy(&result, &view);
  } else if (vt == VT_I4) {
    result.vt = VT_I4;
    hr = toI4(view, &result.lVal);
  } else if (vt == VT_BSTR) {
    result.vt = VT_BSTR;
    hr = toBstr(view, &result.bstrVal);
  } else if (isKnownType(vt)) {
    hr = DISP_E_TYPEMISMATCH;
  } else {
    hr = DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) return hr;  // `result` owns nothing on failure
  // Clearing `dest` may free what `src` refers to, so the result is complete first.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}
