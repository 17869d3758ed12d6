// VARIANT: init, clear, copy and the conversions a dispatch call needs.
#include <cmath>
#include <cwchar>
#include <limits>
#include <string>

#include <oleauto.h>

#include "com_internal.h"

namespace {

// Types whose value lives in the variant itself.
bool IsPlainType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_ERROR:
    case VT_BOOL:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool IsKnownType(VARTYPE vt) {
  if (vt & VT_BYREF) return true;  // not owned: nothing to free or duplicate
  if (vt & VT_ARRAY) return (vt & ~VT_ARRAY) <= VT_TYPEMASK;
  return IsPlainType(vt) || vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_UNKNOWN;
}

// A double rounded to the nearest integer, a half to the even neighbour (2.5 gives 2, 3.5 gives 4,
// -2.5 gives -2), as Automation rounds. DISP_E_OVERFLOW outside 64 bits and for NaN.
HRESULT RoundToInteger(double d, long long& out) {
  // 2^63 is exact as a double; every double below it converts without overflow.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return DISP_E_OVERFLOW;
  double whole = std::floor(d);
  const double fraction = d - whole;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  if (whole >= 9223372036854775808.0) return DISP_E_OVERFLOW;
  out = (long long)whole;
  return S_OK;
}

// The value a VT_BYREF variant refers to, as a variant of the plain type that shares (does not own)
// what it holds; a plain variant as it is. A reference to a variant leads to that variant, which
// may itself hold a reference. E_INVALIDARG for a null reference, DISP_E_TYPEMISMATCH for a
// reference to a type not read here.
HRESULT Dereference(const VARIANT& src, VARIANT& view) {
  const VARIANT* v = &src;
  for (int hops = 0; v->vt & VT_BYREF; ++hops) {
    if (!v->byref) return E_INVALIDARG;
    const VARTYPE base = VARTYPE(v->vt & ~VT_BYREF);
    if (base == VT_VARIANT) {
      if (hops >= 2) return DISP_E_TYPEMISMATCH;  // a chain no caller builds
      v = v->pvarVal;
      continue;
    }
    VariantInit(&view);
    switch (base) {
      case VT_I1: view.cVal = *v->pcVal; break;
      case VT_UI1: view.bVal = *v->pbVal; break;
      case VT_I2: view.iVal = *v->piVal; break;
      case VT_UI2: view.uiVal = *v->puiVal; break;
      case VT_I4: view.lVal = *v->plVal; break;
      case VT_UI4: view.ulVal = *v->pulVal; break;
      case VT_INT: view.intVal = *v->pintVal; break;
      case VT_UINT: view.uintVal = *v->puintVal; break;
      case VT_I8: view.llVal = *v->pllVal; break;
      case VT_UI8: view.ullVal = *v->pullVal; break;
      case VT_R4: view.fltVal = *v->pfltVal; break;
      case VT_R8: view.dblVal = *v->pdblVal; break;
      case VT_BOOL: view.boolVal = *v->pboolVal; break;
      case VT_BSTR: view.bstrVal = *v->pbstrVal; break;
      default: return DISP_E_TYPEMISMATCH;
    }
    view.vt = base;
    return S_OK;
  }
  view = *v;
  return S_OK;
}

// The integer a variant stands for. DISP_E_TYPEMISMATCH when it is no number (VT_NULL, an
// interface, a text that is not a whole decimal number), DISP_E_OVERFLOW when a text's number
// does not fit 64 bits.
HRESULT IntegerOf(const VARIANT& v, long long& out) {
  switch (v.vt) {
    case VT_EMPTY: out = 0; return S_OK;
    case VT_I1: out = v.cVal; return S_OK;
    case VT_UI1: out = v.bVal; return S_OK;
    case VT_I2: out = v.iVal; return S_OK;
    case VT_UI2: out = v.uiVal; return S_OK;
    case VT_I4: out = v.lVal; return S_OK;
    case VT_UI4: out = v.ulVal; return S_OK;
    case VT_INT: out = v.intVal; return S_OK;
    case VT_UINT: out = v.uintVal; return S_OK;
    case VT_I8: out = v.llVal; return S_OK;
    case VT_UI8:
      if (v.ullVal > ULONGLONG(std::numeric_limits<long long>::max())) return DISP_E_OVERFLOW;
      out = (long long)v.ullVal;
      return S_OK;
    case VT_BOOL: out = v.boolVal ? -1 : 0; return S_OK;
    case VT_R4: return RoundToInteger(v.fltVal, out);
    case VT_R8: return RoundToInteger(v.dblVal, out);
    case VT_BSTR: {
      const OLECHAR* s = v.bstrVal ? v.bstrVal : L"";
      const OLECHAR* end = s + SysStringLen(v.bstrVal);
      while (s < end && (*s == L' ' || *s == L'\t')) ++s;
      bool negative = false;
      if (s < end && (*s == L'+' || *s == L'-')) negative = *s++ == L'-';
      if (s == end || *s < L'0' || *s > L'9') return DISP_E_TYPEMISMATCH;
      unsigned long long magnitude = 0;
      bool overflow = false;
      while (s < end && *s >= L'0' && *s <= L'9') {
        const unsigned digit = unsigned(*s++ - L'0');
        if (magnitude > (~0ULL - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
      }
      while (s < end && (*s == L' ' || *s == L'\t')) ++s;
      if (s != end) return DISP_E_TYPEMISMATCH;
      const unsigned long long limit = negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL;
      if (overflow || magnitude > limit) return DISP_E_OVERFLOW;
      out = negative ? (long long)(0 - magnitude) : (long long)magnitude;
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace

void VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  if (!IsKnownType(vt)) return DISP_E_BADVARTYPE;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      if (pvarg->parray) {
        const HRESULT hr = SafeArrayDestroy(pvarg->parray);
        if (FAILED(hr)) return hr;
      }
    } else if (vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
      if (pvarg->punkVal) plat::com::ForeignRelease(pvarg->punkVal);
    }
  }
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  const VARTYPE vt = pvargSrc->vt;
  if (!IsKnownType(vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) return hr;
  VARIANT copy = *pvargSrc;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      copy.parray = nullptr;
      if (pvargSrc->parray && FAILED(hr = SafeArrayCopy(pvargSrc->parray, &copy.parray))) return hr;
    } else if (vt == VT_BSTR) {
      if (pvargSrc->bstrVal) {
        copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
      }
    } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
      if (copy.punkVal) plat::com::ForeignAddRef(copy.punkVal);
    }
  }
  *pvargDest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  // A reference is read through: the conversion starts from the value it refers to.
  VARIANT source;
  HRESULT hr = Dereference(*pvarSrc, source);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  if (source.vt == vt) {
    hr = VariantCopy(&result, &source);
    if (FAILED(hr)) return hr;
  } else if (vt == VT_I2 || vt == VT_I4) {
    long long value = 0;
    hr = IntegerOf(source, value);
    if (FAILED(hr)) return hr;
    if (vt == VT_I2) {
      if (value < -32768 || value > 32767) return DISP_E_OVERFLOW;
      result.iVal = SHORT(value);
    } else {
      if (value < std::numeric_limits<LONG>::min() || value > std::numeric_limits<LONG>::max()) return DISP_E_OVERFLOW;
      result.lVal = LONG(value);
    }
    result.vt = vt;
  } else if (vt == VT_BSTR) {
    long long value = 0;
    if (source.vt == VT_EMPTY) {
      result.bstrVal = SysAllocString(L"");
    } else {
      // A fraction's text is not written here: only whole numbers become text.
      hr = source.vt == VT_BSTR || source.vt == VT_R4 || source.vt == VT_R8 ? DISP_E_TYPEMISMATCH
                                                                            : IntegerOf(source, value);
      if (FAILED(hr)) return hr;
      result.bstrVal = SysAllocString(std::to_wstring(value).c_str());
    }
    if (!result.bstrVal) return E_OUTOFMEMORY;
    result.vt = VT_BSTR;
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  // The source may be the destination: it is cleared only now that the result stands.
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *pvargDest = result;
  return S_OK;
}
