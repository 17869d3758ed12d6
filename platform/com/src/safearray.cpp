// One-dimensional SAFEARRAYs of variants, strings and small integers.
#include <cstdlib>
#include <limits>

#include <oleauto.h>

namespace {

// The descriptor is preceded by 16 bytes, as published; the element type (FADF_HAVEVARTYPE) is
// the 32-bit word just before it.
constexpr size_t kPrefix = 16;

bool ElementLayout(VARTYPE vt, ULONG& size, USHORT& features) {
  features = FADF_HAVEVARTYPE;
  switch (vt) {
    case VT_VARIANT: size = sizeof(VARIANT); features |= FADF_VARIANT; return true;
    case VT_BSTR: size = sizeof(BSTR); features |= FADF_BSTR; return true;
    case VT_I4: size = sizeof(LONG); return true;
    case VT_I2: size = sizeof(SHORT); return true;
    case VT_BOOL: size = sizeof(VARIANT_BOOL); return true;
    case VT_UI1: size = sizeof(BYTE); return true;
    default: return false;
  }
}

DWORD* VartypeWord(SAFEARRAY* psa) { return reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(psa) - sizeof(DWORD)); }

VARTYPE ElementType(SAFEARRAY* psa) { return VARTYPE(*VartypeWord(psa)); }

BYTE* Element(SAFEARRAY* psa, ULONG i) { return static_cast<BYTE*>(psa->pvData) + size_t(i) * psa->cbElements; }

// The element's position, or DISP_E_BADINDEX.
HRESULT Offset(SAFEARRAY* psa, const LONG* rgIndices, ULONG& i) {
  if (!rgIndices) return E_INVALIDARG;
  const long long rel = (long long)rgIndices[0] - psa->rgsabound[0].lLbound;
  if (rel < 0 || rel >= (long long)psa->rgsabound[0].cElements) return DISP_E_BADINDEX;
  i = ULONG(rel);
  return S_OK;
}

void ClearElements(SAFEARRAY* psa) {
  const VARTYPE vt = ElementType(psa);
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
    if (vt == VT_BSTR) {
      BSTR* s = reinterpret_cast<BSTR*>(Element(psa, i));
      SysFreeString(*s);
      *s = nullptr;
    } else if (vt == VT_VARIANT) {
      VariantClear(reinterpret_cast<VARIANT*>(Element(psa, i)));
    }
  }
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  ULONG size = 0;
  USHORT features = 0;
  if (cDims != 1 || !rgsabound || !ElementLayout(vt, size, features)) return nullptr;
  const ULONG count = rgsabound[0].cElements;
  if (count > std::numeric_limits<size_t>::max() / size) return nullptr;
  BYTE* block = static_cast<BYTE*>(std::calloc(1, kPrefix + sizeof(SAFEARRAY)));
  if (!block) return nullptr;
  SAFEARRAY* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
  psa->pvData = count ? std::calloc(count, size) : nullptr;
  if (count && !psa->pvData) {
    std::free(block);
    return nullptr;
  }
  psa->cDims = 1;
  psa->fFeatures = features;
  psa->cbElements = size;
  psa->cLocks = 0;
  psa->rgsabound[0] = rgsabound[0];
  *VartypeWord(psa) = vt;
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  ClearElements(psa);
  std::free(psa->pvData);
  std::free(reinterpret_cast<BYTE*>(psa) - kPrefix);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  const VARTYPE vt = ElementType(psa);
  SAFEARRAY* copy = SafeArrayCreate(vt, 1, psa->rgsabound);
  if (!copy) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
    if (vt == VT_BSTR) {
      BSTR s = *reinterpret_cast<BSTR*>(Element(psa, i));
      if (s && !(*reinterpret_cast<BSTR*>(Element(copy, i)) = SysAllocStringLen(s, SysStringLen(s)))) {
        SafeArrayDestroy(copy);
        return E_OUTOFMEMORY;
      }
    } else if (vt == VT_VARIANT) {
      const HRESULT hr =
          VariantCopy(reinterpret_cast<VARIANT*>(Element(copy, i)), reinterpret_cast<VARIANT*>(Element(psa, i)));
      if (FAILED(hr)) {
        SafeArrayDestroy(copy);
        return hr;
      }
    } else {
      std::memcpy(Element(copy, i), Element(psa, i), psa->cbElements);
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  *pvt = ElementType(psa);
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *plUbound = LONG((long long)psa->rgsabound[0].lLbound + psa->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0xFFFF) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  const HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa) return E_INVALIDARG;
  ULONG i = 0;
  HRESULT hr = Offset(psa, rgIndices, i);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = ElementType(psa);
  if (vt == VT_BSTR) {
    BSTR src = static_cast<BSTR>(pv);
    BSTR copy = nullptr;
    if (src && !(copy = SysAllocStringLen(src, SysStringLen(src)))) return E_OUTOFMEMORY;
    BSTR* slot = reinterpret_cast<BSTR*>(Element(psa, i));
    SysFreeString(*slot);
    *slot = copy;
    return S_OK;
  }
  if (!pv) return E_INVALIDARG;
  if (vt == VT_VARIANT) return VariantCopy(reinterpret_cast<VARIANT*>(Element(psa, i)), static_cast<VARIANT*>(pv));
  std::memcpy(Element(psa, i), pv, psa->cbElements);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !pv) return E_INVALIDARG;
  ULONG i = 0;
  HRESULT hr = Offset(psa, rgIndices, i);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = ElementType(psa);
  if (vt == VT_BSTR) {
    BSTR s = *reinterpret_cast<BSTR*>(Element(psa, i));
    BSTR copy = nullptr;
    if (s && !(copy = SysAllocStringLen(s, SysStringLen(s)))) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(pv) = copy;
    return S_OK;
  }
  if (vt == VT_VARIANT) {
    VARIANT* out = static_cast<VARIANT*>(pv);
    VariantInit(out);
    return VariantCopy(out, reinterpret_cast<VARIANT*>(Element(psa, i)));
  }
  std::memcpy(pv, Element(psa, i), psa->cbElements);
  return S_OK;
}
