// Interface ids, GUID text, ProgIDs.
#include <cwctype>

#include <comcat.h>
#include <ocidl.h>

#include "com/regutil.h"

EXTERN_C const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
EXTERN_C const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_C const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_C const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_C const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_C const IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_C const IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_C const IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
EXTERN_C const IID IID_IEnumConnectionPoints = {0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
EXTERN_C const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
EXTERN_C const IID IID_IEnumConnections = {0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
EXTERN_C const IID IID_ISpecifyPropertyPages = {0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
EXTERN_C const IID IID_ICatRegister = {0x0002E012, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_C const CLSID CLSID_StdComponentCategoriesMgr = {0x0002E005, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at s; false at anything else.
bool ReadHex(const OLECHAR*& s, int digits, unsigned long& out) {
  out = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = HexValue(s[i]);
    if (v < 0) return false;
    out = (out << 4) | unsigned(v);
  }
  s += digits;
  return true;
}

// "{8-4-4-4-12}" and nothing after it.
bool ParseBracedGuid(const OLECHAR* s, GUID& g) {
  if (!s || *s++ != L'{') return false;
  unsigned long v;
  if (!ReadHex(s, 8, v) || *s++ != L'-') return false;
  g.Data1 = DWORD(v);
  if (!ReadHex(s, 4, v) || *s++ != L'-') return false;
  g.Data2 = WORD(v);
  if (!ReadHex(s, 4, v) || *s++ != L'-') return false;
  g.Data3 = WORD(v);
  for (int i = 0; i < 8; ++i) {
    if (i == 2 && *s++ != L'-') return false;
    if (!ReadHex(s, 2, v)) return false;
    g.Data4[i] = BYTE(v);
  }
  return s[0] == L'}' && s[1] == 0;
}

}  // namespace

int StringFromGUID2(REFGUID g, LPOLESTR lpsz, int cchMax) {
  if (!lpsz || cchMax < 39) return 0;
  swprintf(lpsz, size_t(cchMax), L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
           unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
           g.Data4[5], g.Data4[6], g.Data4[7]);
  return 39;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_INVALIDARG;
  if (!lpsz) {
    *pclsid = CLSID_NULL;
    return S_OK;
  }
  GUID g;
  if (ParseBracedGuid(lpsz, g)) {
    *pclsid = g;
    return S_OK;
  }
  return CLSIDFromProgID(lpsz, pclsid) == S_OK ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (!lpiid) return E_INVALIDARG;
  GUID g;
  if (!ParseBracedGuid(lpsz, g)) return CO_E_IIDSTRING;
  *lpiid = g;
  return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  std::wstring text;
  GUID g;
  if (!*lpszProgID || !plat::RegReadText(HKEY_CLASSES_ROOT, std::wstring(lpszProgID) + L"\\CLSID", nullptr, &text) ||
      !ParseBracedGuid(text.c_str(), g))
    return CO_E_CLASSSTRING;
  *lpclsid = g;
  return S_OK;
}

namespace plat {

std::wstring GuidText(REFGUID guid) {
  OLECHAR buf[39];
  StringFromGUID2(guid, buf, 39);
  return buf;
}

}  // namespace plat
