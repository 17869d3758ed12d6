// The component categories manager: categories and the categories classes implement, in the
// registry under HKEY_CLASSES_ROOT.
#include <atomic>
#include <cwchar>
#include <string>

#include <comcat.h>

#include "com/regutil.h"
#include "com_internal.h"

namespace {

const std::wstring kCategories = L"Component Categories\\";

std::wstring ImplKey(REFCLSID clsid, REFCATID catid) {
  return L"CLSID\\" + plat::GuidText(clsid) + L"\\Implemented Categories\\" + plat::GuidText(catid);
}

HRESULT FromRegistry(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : REGDB_E_WRITEREGDB; }

class CategoriesManager final : public plat::com::SingleUnknown<ICatRegister, &IID_ICatRegister, 0> {
 public:

  STDMETHODIMP RegisterCategories(ULONG cCategories, CATEGORYINFO rgCategoryInfo[]) override {
    if (cCategories && !rgCategoryInfo) return E_INVALIDARG;
    for (ULONG i = 0; i < cCategories; ++i) {
      const CATEGORYINFO& c = rgCategoryInfo[i];
      const std::wstring description(c.szDescription, wcsnlen(c.szDescription, ARRAYSIZE(c.szDescription)));
      wchar_t lcid[16];
      swprintf(lcid, 16, L"%lx", (unsigned long)c.lcid);
      const HRESULT hr = FromRegistry(
          plat::RegWriteText(HKEY_CLASSES_ROOT, kCategories + plat::GuidText(c.catid), lcid, description.c_str()));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  STDMETHODIMP UnRegisterCategories(ULONG cCategories, CATID rgcatid[]) override {
    if (cCategories && !rgcatid) return E_INVALIDARG;
    for (ULONG i = 0; i < cCategories; ++i) {
      const HRESULT hr =
          FromRegistry(plat::RegDeleteTreeAndEmptyParents(HKEY_CLASSES_ROOT, kCategories + plat::GuidText(rgcatid[i])));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  STDMETHODIMP RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) override {
    if (cCategories && !rgcatid) return E_INVALIDARG;
    for (ULONG i = 0; i < cCategories; ++i) {
      const HRESULT hr = FromRegistry(plat::RegWriteText(HKEY_CLASSES_ROOT, ImplKey(rclsid, rgcatid[i]), nullptr, nullptr));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  STDMETHODIMP UnRegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) override {
    if (cCategories && !rgcatid) return E_INVALIDARG;
    for (ULONG i = 0; i < cCategories; ++i) {
      const HRESULT hr =
          FromRegistry(plat::RegDeleteTreeAndEmptyParents(HKEY_CLASSES_ROOT, ImplKey(rclsid, rgcatid[i])));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  STDMETHODIMP RegisterClassReqCategories(REFCLSID, ULONG, CATID[]) override { return E_NOTIMPL; }
  STDMETHODIMP UnRegisterClassReqCategories(REFCLSID, ULONG, CATID[]) override { return E_NOTIMPL; }

 private:
};

class CategoriesManagerClass final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // Static: references are not counted.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    CategoriesManager* m = new CategoriesManager;
    m->AddRef();
    const HRESULT hr = m->QueryInterface(riid, ppv);
    m->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

}  // namespace

namespace plat {
namespace com {

IClassFactory* CategoriesManagerFactory() {
  static CategoriesManagerClass* factory = new CategoriesManagerClass;
  return factory;
}

}  // namespace com
}  // namespace plat
