// Type libraries: a module's description, its registration and its lookup by id and version.
#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <oleauto.h>

#include "com/regutil.h"
#include "com_internal.h"

namespace {

// The proxy of automation interfaces, under which dispatch interfaces are registered.
const CLSID kPSDispatch = {0x00020420, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class TypeLib final : public plat::com::TypeLibBase {
 public:
  TypeLib(HMODULE module, const plat::TypeLibDescription* d) : module_(module), d_(d) {}
  ~TypeLib() { FreeLibrary(module_); }
  TypeLib(const TypeLib&) = delete;
  TypeLib& operator=(const TypeLib&) = delete;

  const plat::TypeLibDescription& Description() const { return *d_; }

  STDMETHODIMP_(UINT) GetTypeInfoCount() override { return d_->count; }
  STDMETHODIMP GetTypeInfo(UINT, ITypeInfo** pp) override { return NotBuilt(pp); }
  STDMETHODIMP GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
    if (!pTKind) return E_INVALIDARG;
    if (index >= d_->count) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = d_->types[index].kind;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfoOfGuid(REFGUID, ITypeInfo** pp) override { return NotBuilt(pp); }
  STDMETHODIMP GetLibAttr(TLIBATTR** pp) override {
    if (!pp) return E_INVALIDARG;
    TLIBATTR* a = static_cast<TLIBATTR*>(std::calloc(1, sizeof(TLIBATTR)));
    if (!a) return E_OUTOFMEMORY;
    a->guid = d_->libid;
    a->lcid = d_->lcid;
    a->syskind = d_->syskind;
    a->wMajorVerNum = d_->wMajorVerNum;
    a->wMinorVerNum = d_->wMinorVerNum;
    *pp = a;
    return S_OK;
  }
  STDMETHODIMP GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* context, BSTR* helpFile) override {
    LPCOLESTR n = nullptr;
    LPCOLESTR h = nullptr;
    if (index == -1) {
      n = d_->name;
      h = d_->doc;
    } else if (index >= 0 && UINT(index) < d_->count) {
      n = d_->types[index].name;
      h = d_->types[index].doc;
    } else {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    if (name) *name = SysAllocString(n);
    if (doc) *doc = SysAllocString(h);
    if (context) *context = 0;
    if (helpFile) *helpFile = nullptr;
    return S_OK;
  }

 private:
  static HRESULT NotBuilt(ITypeInfo** pp) {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }

  HMODULE module_;
  const plat::TypeLibDescription* d_;
};

std::wstring Hex(unsigned long v) {
  wchar_t buf[16];
  swprintf(buf, 16, L"%lx", v);
  return buf;
}

std::wstring VersionText(WORD major, WORD minor) { return Hex(major) + L"." + Hex(minor); }

LPCWSTR SyskindName(SYSKIND k) {
  switch (k) {
    case SYS_WIN16: return L"win16";
    case SYS_WIN32: return L"win32";
    case SYS_MAC: return L"mac";
    case SYS_WIN64: return L"win64";
  }
  return L"win32";
}

std::vector<std::wstring> Subkeys(HKEY root, const std::wstring& path) {
  std::vector<std::wstring> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, len);
  }
  RegCloseKey(key);
  return names;
}

// "1.a" -> 1 and 10; false for anything else.
bool ParseVersion(const std::wstring& s, unsigned long& major, unsigned long& minor) {
  wchar_t* end = nullptr;
  const size_t dot = s.find(L'.');
  if (dot == 0 || dot == std::wstring::npos || dot + 1 == s.size()) return false;
  major = wcstoul(s.c_str(), &end, 16);
  if (end != s.c_str() + dot) return false;
  minor = wcstoul(s.c_str() + dot + 1, &end, 16);
  return *end == 0 && major <= 0xFFFF && minor <= 0xFFFF;
}

}  // namespace

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  if (!pptlib) return E_INVALIDARG;
  *pptlib = nullptr;
  if (!szFile || !*szFile) return E_INVALIDARG;
  HMODULE module = LoadLibraryW(szFile);
  if (!module) return TYPE_E_CANTLOADLIBRARY;
  FARPROC entry = GetProcAddress(module, "plat_typelib_1");
  const plat::TypeLibDescription* d =
      entry ? *reinterpret_cast<const plat::TypeLibDescription* const*>(reinterpret_cast<void*>(entry)) : nullptr;
  if (!d) {
    FreeLibrary(module);
    return TYPE_E_CANTLOADLIBRARY;
  }
  *pptlib = new TypeLib(module, d);
  return S_OK;
}

HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
  if (!pptlib) return E_INVALIDARG;
  *pptlib = nullptr;
  const std::wstring base = L"TypeLib\\" + plat::GuidText(rguid);
  std::wstring best;
  unsigned long bestMinor = 0;
  for (const std::wstring& v : Subkeys(HKEY_CLASSES_ROOT, base)) {
    unsigned long major = 0;
    unsigned long minor = 0;
    if (!ParseVersion(v, major, minor) || major != wVerMajor || minor < wVerMinor) continue;
    if (best.empty() || minor > bestMinor) {
      best = v;
      bestMinor = minor;
    }
  }
  if (best.empty()) return TYPE_E_LIBNOTREGISTERED;
  std::wstring path;
  bool found = false;
  for (unsigned long l : {(unsigned long)lcid, (unsigned long)(lcid & 0x3FF), 0UL}) {
    if ((found = plat::RegReadText(HKEY_CLASSES_ROOT, base + L"\\" + best + L"\\" + Hex(l) + L"\\win32", nullptr, &path)))
      break;
  }
  if (!found) return TYPE_E_LIBNOTREGISTERED;
  return LoadTypeLib(path.c_str(), pptlib);
}

HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  TypeLib* lib = dynamic_cast<TypeLib*>(ptlib);
  if (!lib || !szFullPath || !*szFullPath) return E_INVALIDARG;
  const plat::TypeLibDescription& d = lib->Description();
  const std::wstring libid = plat::GuidText(d.libid);
  const std::wstring version = VersionText(d.wMajorVerNum, d.wMinorVerNum);
  const std::wstring key = L"TypeLib\\" + libid + L"\\" + version;
  const std::wstring flags = std::to_wstring(0);
  LONG rc = plat::RegWriteText(HKEY_CLASSES_ROOT, key, nullptr, d.doc ? d.doc : d.name);
  if (rc == ERROR_SUCCESS)
    rc = plat::RegWriteText(HKEY_CLASSES_ROOT, key + L"\\" + Hex(d.lcid) + L"\\" + SyskindName(d.syskind), nullptr,
                            szFullPath);
  if (rc == ERROR_SUCCESS) rc = plat::RegWriteText(HKEY_CLASSES_ROOT, key + L"\\FLAGS", nullptr, flags.c_str());
  if (rc == ERROR_SUCCESS)
    rc = plat::RegWriteText(HKEY_CLASSES_ROOT, key + L"\\HELPDIR", nullptr, szHelpDir ? szHelpDir : L"");
  const std::wstring proxy = plat::GuidText(kPSDispatch);
  for (UINT i = 0; rc == ERROR_SUCCESS && i < d.count; ++i) {
    const plat::TypeDescription& t = d.types[i];
    if (t.kind != TKIND_DISPATCH) continue;
    const std::wstring itf = L"Interface\\" + plat::GuidText(t.guid);
    rc = plat::RegWriteText(HKEY_CLASSES_ROOT, itf, nullptr, t.name);
    if (rc == ERROR_SUCCESS) rc = plat::RegWriteText(HKEY_CLASSES_ROOT, itf + L"\\ProxyStubClsid", nullptr, proxy.c_str());
    if (rc == ERROR_SUCCESS)
      rc = plat::RegWriteText(HKEY_CLASSES_ROOT, itf + L"\\ProxyStubClsid32", nullptr, proxy.c_str());
    if (rc == ERROR_SUCCESS) rc = plat::RegWriteText(HKEY_CLASSES_ROOT, itf + L"\\TypeLib", nullptr, libid.c_str());
    if (rc == ERROR_SUCCESS)
      rc = plat::RegWriteText(HKEY_CLASSES_ROOT, itf + L"\\TypeLib", L"Version", version.c_str());
  }
  return rc == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  const std::wstring libid = plat::GuidText(libID);
  const std::wstring version = VersionText(wVerMajor, wVerMinor);
  const std::wstring key = L"TypeLib\\" + libid + L"\\" + version;
  const std::wstring lcidKey = key + L"\\" + Hex(lcid);
  HKEY probe = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (lcidKey + L"\\" + SyskindName(syskind)).c_str(), 0, KEY_READ, &probe) !=
      ERROR_SUCCESS)
    return TYPE_E_REGISTRYACCESS;
  RegCloseKey(probe);
  if (plat::RegDeleteTreeAndEmptyParents(HKEY_CLASSES_ROOT, lcidKey + L"\\" + SyskindName(syskind)) != ERROR_SUCCESS)
    return TYPE_E_REGISTRYACCESS;
  // Another language keeps the version and its interfaces.
  for (const std::wstring& sub : Subkeys(HKEY_CLASSES_ROOT, key)) {
    if (_wcsicmp(sub.c_str(), L"FLAGS") != 0 && _wcsicmp(sub.c_str(), L"HELPDIR") != 0) return S_OK;
  }
  std::vector<std::wstring> interfaces;
  for (const std::wstring& iid : Subkeys(HKEY_CLASSES_ROOT, L"Interface")) {
    std::wstring owner;
    std::wstring ownerVersion;
    const std::wstring tl = L"Interface\\" + iid + L"\\TypeLib";
    if (plat::RegReadText(HKEY_CLASSES_ROOT, tl, nullptr, &owner) && _wcsicmp(owner.c_str(), libid.c_str()) == 0 &&
        plat::RegReadText(HKEY_CLASSES_ROOT, tl, L"Version", &ownerVersion) &&
        _wcsicmp(ownerVersion.c_str(), version.c_str()) == 0)
      interfaces.push_back(iid);
  }
  LONG rc = ERROR_SUCCESS;
  for (const std::wstring& iid : interfaces) {
    const LONG r = plat::RegDeleteTreeAndEmptyParents(HKEY_CLASSES_ROOT, L"Interface\\" + iid);
    if (rc == ERROR_SUCCESS) rc = r;
  }
  const LONG r = plat::RegDeleteTreeAndEmptyParents(HKEY_CLASSES_ROOT, key);
  if (rc == ERROR_SUCCESS) rc = r;
  return rc == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}
