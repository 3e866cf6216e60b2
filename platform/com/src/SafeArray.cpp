// One-dimensional SAFEARRAYs. The element type is kept in front of the
// descriptor, where the original keeps it too.
#include "oleauto.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct Block {
  VARTYPE vt;
  SAFEARRAY array;
};

Block* BlockOf(SAFEARRAY* a) {
  return reinterpret_cast<Block*>(reinterpret_cast<char*>(a) - offsetof(Block, array));
}

ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: return 8;
    case VT_BSTR: return sizeof(BSTR);
    case VT_UNKNOWN: case VT_DISPATCH: return sizeof(IUnknown*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

USHORT FeaturesOf(VARTYPE vt) {
  USHORT f = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) f |= FADF_BSTR;
  if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
  if (vt == VT_VARIANT) f |= FADF_VARIANT;
  return f;
}

// Destroys element i's content (not its storage).
void ClearElement(SAFEARRAY* a, VARTYPE vt, ULONG i) {
  char* p = static_cast<char*>(a->pvData) + size_t(i) * a->cbElements;
  if (vt == VT_BSTR) {
    SysFreeString(*reinterpret_cast<BSTR*>(p));
    *reinterpret_cast<BSTR*>(p) = nullptr;
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    auto** u = reinterpret_cast<IUnknown**>(p);
    if (*u) (*u)->Release();
    *u = nullptr;
  } else if (vt == VT_VARIANT) {
    VariantClear(reinterpret_cast<VARIANT*>(p));
  }
}

HRESULT CopyElement(VARTYPE vt, ULONG size, void* dest, const void* src) {
  if (vt == VT_BSTR) {
    BSTR s = *static_cast<const BSTR*>(src);
    BSTR copy = nullptr;
    if (s) {
      copy = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
      if (!copy) return E_OUTOFMEMORY;
    }
    SysFreeString(*static_cast<BSTR*>(dest));
    *static_cast<BSTR*>(dest) = copy;
    return S_OK;
  }
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    IUnknown* u = *static_cast<IUnknown* const*>(src);
    if (u) u->AddRef();
    auto** d = static_cast<IUnknown**>(dest);
    if (*d) (*d)->Release();
    *d = u;
    return S_OK;
  }
  if (vt == VT_VARIANT) return VariantCopy(static_cast<VARIANT*>(dest), static_cast<const VARIANT*>(src));
  std::memcpy(dest, src, size);
  return S_OK;
}

HRESULT Locate(SAFEARRAY* a, LONG* indices, char** where) {
  if (!a || !indices) return E_INVALIDARG;
  LONG lb = a->rgsabound[0].lLbound;
  if (indices[0] < lb || LONGLONG(indices[0]) - lb >= LONGLONG(a->rgsabound[0].cElements)) return DISP_E_BADINDEX;
  *where = static_cast<char*>(a->pvData) + size_t(indices[0] - lb) * a->cbElements;
  return S_OK;
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  ULONG size = ElementSize(vt);
  if (size == 0 || elements > (1u << 28)) return nullptr;
  auto* block = new (std::nothrow) Block{};
  if (!block) return nullptr;
  block->vt = vt;
  SAFEARRAY* a = &block->array;
  a->cDims = 1;
  a->fFeatures = FeaturesOf(vt);
  a->cbElements = size;
  a->rgsabound[0].cElements = elements;
  a->rgsabound[0].lLbound = lowerBound;
  a->pvData = std::calloc(elements ? elements : 1, size);
  if (!a->pvData) {
    delete block;
    return nullptr;
  }
  return a;
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (!a) return S_OK;
  if (a->cLocks) return DISP_E_ARRAYISLOCKED;
  Block* block = BlockOf(a);
  for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) ClearElement(a, block->vt, i);
  std::free(a->pvData);
  delete block;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* a, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!a) return S_OK;
  VARTYPE vt = BlockOf(a)->vt;
  SAFEARRAY* copy = SafeArrayCreateVector(vt, a->rgsabound[0].lLbound, a->rgsabound[0].cElements);
  if (!copy) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) {
    HRESULT hr = CopyElement(vt, a->cbElements, static_cast<char*>(copy->pvData) + size_t(i) * a->cbElements,
                             static_cast<char*>(a->pvData) + size_t(i) * a->cbElements);
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
  if (!a || !vt) return E_INVALIDARG;
  *vt = BlockOf(a)->vt;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* a) { return a ? a->cDims : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (!a || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = a->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (!a || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = LONG(LONGLONG(a->rgsabound[0].lLbound) + a->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* a, LONG* indices, void* value) {
  char* where = nullptr;
  HRESULT hr = Locate(a, indices, &where);
  if (FAILED(hr)) return hr;
  if (!value) return E_INVALIDARG;
  VARTYPE vt = BlockOf(a)->vt;
  // A BSTR element is given as the BSTR itself, interfaces as the pointer.
  if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) return CopyElement(vt, a->cbElements, where, &value);
  return CopyElement(vt, a->cbElements, where, value);
}

HRESULT SafeArrayGetElement(SAFEARRAY* a, LONG* indices, void* value) {
  char* where = nullptr;
  HRESULT hr = Locate(a, indices, &where);
  if (FAILED(hr)) return hr;
  if (!value) return E_INVALIDARG;
  VARTYPE vt = BlockOf(a)->vt;
  // The caller's slot is uninitialised: start it empty before the copy.
  if (vt == VT_BSTR) *static_cast<BSTR*>(value) = nullptr;
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) *static_cast<IUnknown**>(value) = nullptr;
  if (vt == VT_VARIANT) VariantInit(static_cast<VARIANT*>(value));
  return CopyElement(vt, a->cbElements, value, where);
}

HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
  if (!a || !data) return E_INVALIDARG;
  ++a->cLocks;
  *data = a->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
  if (!a) return E_INVALIDARG;
  if (a->cLocks == 0) return E_UNEXPECTED;
  --a->cLocks;
  return S_OK;
}
