/*
 * Implements one-dimensional SAFEARRAY vectors of VARIANT, BSTR or LONG elements. Each array is a
 * Block allocated with new, holding the element type just before the descriptor, plus a separate
 * calloc'd data buffer. Callers get a pointer to the descriptor, and blockOf steps back from it to
 * reach the type. Put and Get copy elements in and out, deep for VARIANT and BSTR. Destroy frees
 * the elements, the data and the block, but does nothing while the lock count is non-zero. Copy
 * builds a new vector element by element through PutElement.
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/com/variant.h"

namespace {

// The element type is kept in the four bytes before the descriptor, where
// Windows keeps it for FADF_HAVEVARTYPE arrays.
struct Block {
  DWORD reserved[3];
  DWORD vt;
  SAFEARRAY array;
};
// This proves the type word sits immediately before the descriptor handed out.
static_assert(offsetof(Block, array) - offsetof(Block, vt) == sizeof(DWORD));

// This is valid only for descriptors made by SafeArrayCreateVector, which live inside a Block.
Block* blockOf(SAFEARRAY* a) {
  return reinterpret_cast<Block*>(reinterpret_cast<char*>(a) - offsetof(Block, array));
}

// A result of 0 marks an unsupported element type, and SafeArrayCreateVector refuses it.
ULONG elementSize(VARTYPE vt) {
  switch (vt) {
    case VT_VARIANT:
      return sizeof(VARIANT);
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_I4:
      return sizeof(LONG);
    default:
      return 0;
  }
}

VARTYPE vartypeOf(SAFEARRAY* a) { return static_cast<VARTYPE>(blockOf(a)->vt); }

void* elementAt(SAFEARRAY* a, LONG* indices) {
  const SAFEARRAYBOUND& b = a->rgsabound[0];
  // Only the first index is read. The offset is computed in 64 bits so extreme bounds cannot
  // overflow: with lLbound 1 and 3 elements, index 3 gives offset 2, and index 4 gives 3, which is
  // out of range and returns null.
  int64_t offset = int64_t(indices[0]) - b.lLbound;
  if (offset < 0 || offset >= int64_t(b.cElements)) return nullptr;
  return static_cast<char*>(a->pvData) + offset * a->cbElements;
}

void clearElements(SAFEARRAY* a) {
  VARTYPE vt = vartypeOf(a);
  // LONG elements own nothing, so only VARIANT and BSTR slots need freeing.
  for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) {
    char* e = static_cast<char*>(a->pvData) + size_t(i) * a->cbElements;
    if (vt == VT_VARIANT) VariantClear(reinterpret_cast<VARIANT*>(e));
    if (vt == VT_BSTR) SysFreeString(*reinterpret_cast<BSTR*>(e));
  }
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  ULONG size = elementSize(vt);
  if (!size) return nullptr;
  // The upper bound must fit a LONG so GetUBound can report it. For example, lowerBound 0x7FFFFFFF
  // with 2 elements would end at 0x80000000 and is refused.
  if (int64_t(lowerBound) + int64_t(elements) - 1 > 0x7FFFFFFF) return nullptr;
  auto* block = new (std::nothrow) Block{};
  if (!block) return nullptr;
  // calloc zero-fills: VT_EMPTY variants, null BSTRs, zero numbers.
  void* data = std::calloc(elements ? elements : 1, size);
  if (!data) {
    delete block;
    return nullptr;
  }
  block->vt = vt;
  SAFEARRAY& a = block->array;
  a.cDims = 1;
  // FADF_HAVEVARTYPE declares that the type word in front of the descriptor is valid.
  a.fFeatures = FADF_HAVEVARTYPE | (vt == VT_VARIANT ? FADF_VARIANT
                                    : vt == VT_BSTR  ? FADF_BSTR
                                                     : 0);
  a.cbElements = size;
  a.cLocks = 0;
  a.pvData = data;
  a.rgsabound[0].cElements = elements;
  a.rgsabound[0].lLbound = lowerBound;
  return &a;
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (!a) return S_OK;
  // A locked array is left untouched; nothing is freed.
  if (a->cLocks) return DISP_E_ARRAYISLOCKED;
  clearElements(a);
  std::free(a->pvData);
  delete blockOf(a);
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* a) { return a ? a->cDims : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
  if (!a || !vt) return E_INVALIDARG;
  *vt = vartypeOf(a);
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (!a || !bound) return E_INVALIDARG;
  // cDims is always 1 here, so only dimension 1 is accepted.
  if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
  *bound = a->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (!a || !bound) return E_INVALIDARG;
  if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
  *bound = static_cast<LONG>(int64_t(a->rgsabound[0].lLbound) + a->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* a, LONG* indices, void* value) {
  if (!a || !indices) return E_INVALIDARG;
  void* e = elementAt(a, indices);
  if (!e) return DISP_E_BADINDEX;
  switch (vartypeOf(a)) {
    case VT_VARIANT:
      if (!value) return E_INVALIDARG;
      return VariantCopy(static_cast<VARIANT*>(e), static_cast<const VARIANT*>(value));
    case VT_BSTR: {
      BSTR src = static_cast<BSTR>(value);  // the BSTR itself, as on Windows
      BSTR copy = nullptr;
      if (src) {
        // The copy is made by byte length, so embedded NULs and an odd byte count survive; a null
        // source stores null.
        copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src));
        if (!copy) return E_OUTOFMEMORY;
      }
      // The old element is freed only after the copy succeeded, so running out of memory leaves
      // the slot unchanged.
      SysFreeString(*static_cast<BSTR*>(e));
      *static_cast<BSTR*>(e) = copy;
      return S_OK;
    }
    case VT_I4:
      if (!value) return E_INVALIDARG;
      std::memcpy(e, value, sizeof(LONG));
      return S_OK;
    default:
      return DISP_E_BADVARTYPE;
  }
}

HRESULT SafeArrayGetElement(SAFEARRAY* a, LONG* indices, void* value) {
  if (!a || !indices || !value) return E_INVALIDARG;
  void* e = elementAt(a, indices);
  if (!e) return DISP_E_BADINDEX;
  switch (vartypeOf(a)) {
    case VT_VARIANT: {
      auto* out = static_cast<VARIANT*>(value);
      // The output is emptied first, so VariantCopy starts from a defined variant, not the
      // caller's uninitialised memory.
      VariantInit(out);
      return VariantCopy(out, static_cast<const VARIANT*>(e));
    }
    case VT_BSTR: {
      BSTR src = *static_cast<BSTR*>(e);
      BSTR copy = nullptr;
      if (src) {
        copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src));
        if (!copy) return E_OUTOFMEMORY;
      }
      *static_cast<BSTR*>(value) = copy;
      return S_OK;
    }
    case VT_I4:
      std::memcpy(value, e, sizeof(LONG));
      return S_OK;
    default:
      return DISP_E_BADVARTYPE;
  }
}

HRESULT SafeArrayLock(SAFEARRAY* a) {
  if (!a) return E_INVALIDARG;
  // The lock count stops at 0xFFFF.
  if (a->cLocks == 0xFFFF) return E_UNEXPECTED;
  ++a->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* a) {
  if (!a) return E_INVALIDARG;
  if (a->cLocks == 0) return E_UNEXPECTED;
  --a->cLocks;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* src, SAFEARRAY** dest) {
  if (!src || !dest) return E_INVALIDARG;
  *dest = nullptr;
  VARTYPE vt = vartypeOf(src);
  SAFEARRAY* copy =
      SafeArrayCreateVector(vt, src->rgsabound[0].lLbound, src->rgsabound[0].cElements);
  if (!copy) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < src->rgsabound[0].cElements; ++i) {
    LONG index = static_cast<LONG>(src->rgsabound[0].lLbound + int64_t(i));
    void* e = elementAt(src, &index);
    // For BSTR arrays PutElement wants the BSTR itself, so the slot is read. VARIANT and LONG
    // elements pass the slot's address.
    void* value = vt == VT_BSTR ? static_cast<void*>(*static_cast<BSTR*>(e)) : e;
    HRESULT hr = SafeArrayPutElement(copy, &index, value);
    if (FAILED(hr)) {
      // Destroying the partial copy also frees the elements already copied into it.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *dest = copy;
  return S_OK;
}
