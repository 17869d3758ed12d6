// Class objects of in-process servers found through the registry.
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <comcat.h>

#include "com/regutil.h"
#include "com_internal.h"

namespace {

typedef HRESULT (*GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*CanUnloadNowFn)();

// The servers CoGetClassObject loaded, by the library path as registered (one reference each).
struct Servers {
  std::mutex m;
  std::map<std::wstring, HMODULE> byPath;
};

Servers& TheServers() {
  static Servers* s = new Servers;  // servers may still be asked during exit
  return *s;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid == CLSID_StdComponentCategoriesMgr) return plat::com::CategoriesManagerFactory()->QueryInterface(riid, ppv);
  if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::wstring path;
  if (!plat::RegReadText(HKEY_CLASSES_ROOT, L"CLSID\\" + plat::GuidText(rclsid) + L"\\InprocServer32", nullptr, &path) ||
      path.empty())
    return REGDB_E_CLASSNOTREG;
  HMODULE module = nullptr;
  {
    Servers& s = TheServers();
    std::lock_guard<std::mutex> lk(s.m);
    auto it = s.byPath.find(path);
    if (it != s.byPath.end()) {
      module = it->second;
    } else {
      module = LoadLibraryW(path.c_str());
      if (!module) return CO_E_DLLNOTFOUND;
      s.byPath[path] = module;
    }
  }
  auto entry = reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
  if (!entry) return CO_E_ERRORINDLL;
  return entry(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  return hr;
}

void CoFreeUnusedLibraries() {
  std::vector<HMODULE> unload;
  {
    Servers& s = TheServers();
    std::lock_guard<std::mutex> lk(s.m);
    for (auto it = s.byPath.begin(); it != s.byPath.end();) {
      auto canUnload = reinterpret_cast<CanUnloadNowFn>(GetProcAddress(it->second, "DllCanUnloadNow"));
      if (canUnload && canUnload() == S_OK) {
        unload.push_back(it->second);
        it = s.byPath.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: a server's clean-up may create objects of its own.
  for (HMODULE m : unload) FreeLibrary(m);
}

LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

void CoTaskMemFree(LPVOID pv) { std::free(pv); }
