// The VARIANT subset the control's dispatch interface needs, and
// one-dimensional SAFEARRAYs, laid out as on Windows.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/guid.h"

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;
struct VARIANT;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_UI4 = 19,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    int16_t iVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    LONG* plVal;
    BSTR* pbstrVal;
    VARIANT* pvarVal;
    SAFEARRAY** pparray;
    void* byref;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecVal;
  };
};
using VARIANTARG = VARIANT;
static_assert(sizeof(void*) != 8 || sizeof(VARIANT) == 24, "VARIANT keeps the Windows x64 layout");

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

void VariantInit(VARIANT* v);
// Frees what the variant owns (BSTR, array, interface reference) and empties it.
HRESULT VariantClear(VARIANT* v);
// Deep copy; a by-reference source is copied as the same reference.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Deep copy that follows one level of reference.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// Conversions to VT_I4 and VT_BSTR (and a plain copy to the source's own
// type); `dest` may equal `src`. Sources: empty, I2, I4, UI4, INT, UINT, R8,
// BOOL, BSTR and references to these. Others give DISP_E_TYPEMISMATCH, values
// that do not fit DISP_E_OVERFLOW, unsupported targets DISP_E_BADVARTYPE.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// One-dimensional arrays of VT_VARIANT, VT_BSTR or VT_I4.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
UINT SafeArrayGetDim(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
// Copies in: a VARIANT through VariantCopy, a BSTR through SysAllocStringLen.
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value);
// Copies out; the caller owns the copy.
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value);
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
HRESULT SafeArrayCopy(SAFEARRAY* src, SAFEARRAY** dest);

namespace com {

// Owner of one VARIANT; clears it when it goes.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }
  VARIANT* get() { return &v_; }
  const VARIANT* get() const { return &v_; }
  VARIANT* operator->() { return &v_; }
  const VARIANT* operator->() const { return &v_; }

 private:
  VARIANT v_;
};

}  // namespace com
