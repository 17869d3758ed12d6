// The server module: its state, start and end, objects and factories, strings and registration.
#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <afxctl.h>

#include "com/regutil.h"

struct AFX_MODULE_STATE {
  std::atomic<long> objects{0};
  std::atomic<long> locks{0};
  int initState = 0;  // 0 not started, 1 InitInstance succeeded (or runs), -1 it failed
  // Held from the first entry until InitInstance has returned: a first entry on another thread
  // waits for the module to be ready; one reached from InitInstance itself (the same thread) goes on.
  std::recursive_mutex initMutex;
  std::atomic<bool> ready{false};  // InitInstance has returned
  COleObjectFactory* factories = nullptr;
  std::mutex stringsMutex;
  std::map<UINT, std::wstring> strings;
};

AFX_MODULE_STATE* AfxGetStaticModuleState() {
  static AFX_MODULE_STATE state;
  return &state;
}

namespace {

// Registered with atexit from inside the module, so it runs when the module is unloaded (or the
// process ends), before the application object's destructor, which was registered earlier.
void DetachModule() {
  AFX_MODULE_STATE* state = AfxGetStaticModuleState();
  std::lock_guard<std::recursive_mutex> lk(state->initMutex);
  if (state->initState == 1) {
    state->initState = 0;
    state->ready = false;
    if (CWinApp* app = AfxGetApp()) app->ExitInstance();
  }
}

void AttachModule(AFX_MODULE_STATE* state) {
  if (state->ready.load(std::memory_order_acquire)) return;
  std::lock_guard<std::recursive_mutex> lk(state->initMutex);
  if (state->initState != 0) return;
  state->initState = 1;  // entries reached from InitInstance itself find the module started
  CWinApp* app = AfxGetApp();
  if (app && !app->InitInstance()) {
    app->ExitInstance();
    state->initState = -1;
  } else {
    std::atexit(&DetachModule);
  }
  state->ready.store(true, std::memory_order_release);
}

std::wstring ModulePath(HINSTANCE hInstance) {
  WCHAR path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameW(hInstance, path, ARRAYSIZE(path));
  if (n == 0 || n >= ARRAYSIZE(path)) return std::wstring();
  return std::wstring(path, n);
}

bool LoadText(UINT id, std::wstring& text) {
  AFX_MODULE_STATE* state = AfxGetStaticModuleState();
  std::lock_guard<std::mutex> lk(state->stringsMutex);
  auto it = state->strings.find(id);
  if (it == state->strings.end()) return false;
  text = it->second;
  return true;
}

bool Write(const std::wstring& key, LPCWSTR name, LPCWSTR text) {
  return plat::RegWriteText(HKEY_CLASSES_ROOT, key, name, text) == ERROR_SUCCESS;
}

}  // namespace

AFX_MAINTAIN_STATE2::AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* pModuleState) {
  if (pModuleState) AttachModule(pModuleState);
}

HINSTANCE AfxGetInstanceHandle() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&AfxGetInstanceHandle), &info) || !info.dli_fname) return NULL;
  void* self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!self) return NULL;  // the program itself
  dlclose(self);           // only looked up: the module's own count stays as it was
  static void* const program = dlopen(nullptr, RTLD_LAZY);
  return self == program ? NULL : reinterpret_cast<HINSTANCE>(self);
}

namespace afx {

// This module's type library resource 1 (PLAT_TYPELIB_RESOURCE), or null: looked up in the module
// itself (or the program), not in what it links to.
const plat::TypeLibDescription* ModuleTypeLib() {
  // A module's resources do not change while it is loaded: looked up once.
  static const plat::TypeLibDescription* const lib = []() -> const plat::TypeLibDescription* {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&ModuleTypeLib), &info) || !info.dli_fname) return nullptr;
    void* self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!self) self = dlopen(nullptr, RTLD_LAZY);
    if (!self) return nullptr;
    void* entry = dlsym(self, "plat_typelib_1");
    dlclose(self);  // only looked up: the module's own count stays as it was
    Dl_info owner;
    // dlsym also searches what the module links to: only the module's own resource counts.
    if (!entry || !dladdr(entry, &owner) || !owner.dli_fbase || owner.dli_fbase != info.dli_fbase) return nullptr;
    return *static_cast<const plat::TypeLibDescription* const*>(entry);
  }();
  return lib;
}

}  // namespace afx

void AfxOleLockApp() { ++AfxGetStaticModuleState()->locks; }

void AfxOleUnlockApp() { --AfxGetStaticModuleState()->locks; }

BOOL AfxOleCanExitApp() {
  AFX_MODULE_STATE* state = AfxGetStaticModuleState();
  return state->objects == 0 && state->locks == 0;
}

HRESULT AfxDllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  AFX_MODULE_STATE* state = AfxGetStaticModuleState();
  AttachModule(state);
  if (state->initState != 1) return CLASS_E_CLASSNOTAVAILABLE;
  for (COleObjectFactory* f = state->factories; f; f = f->m_pNextFactory) {
    if (f->m_clsid == rclsid) return f->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT AfxDllCanUnloadNow() { return AfxOleCanExitApp() ? S_OK : S_FALSE; }

int AfxLoadString(UINT nIDS, LPTSTR lpszBuf, UINT nMaxBuf) {
  std::wstring text;
  if (!lpszBuf || nMaxBuf == 0) return 0;
  if (!LoadText(nIDS, text)) {
    lpszBuf[0] = 0;
    return 0;
  }
  const size_t n = text.size() < nMaxBuf - 1 ? text.size() : nMaxBuf - 1;
  std::memcpy(lpszBuf, text.data(), n * sizeof(WCHAR));
  lpszBuf[n] = 0;
  return int(n);
}

void plat::SetResourceString(UINT nID, LPCWSTR lpszText) {
  AFX_MODULE_STATE* state = AfxGetStaticModuleState();
  std::lock_guard<std::mutex> lk(state->stringsMutex);
  state->strings[nID] = lpszText ? lpszText : L"";
}

BOOL COleControlModule::InitInstance() { return CWinApp::InitInstance(); }

int COleControlModule::ExitInstance() { return CWinApp::ExitInstance(); }

// ---- objects and factories ----------------------------------------------------------------------

CCmdTarget::CCmdTarget() : m_dwRef(0) { ++AfxGetStaticModuleState()->objects; }

CCmdTarget::~CCmdTarget() { --AfxGetStaticModuleState()->objects; }

DWORD CCmdTarget::ExternalAddRef() { return DWORD(++m_dwRef); }

DWORD CCmdTarget::ExternalRelease() {
  const LONG left = --m_dwRef;
  if (left == 0) OnFinalRelease();
  return DWORD(left);
}

HRESULT CCmdTarget::ExternalQueryInterface(REFIID iid, LPVOID* ppvObj) {
  if (!ppvObj) return E_POINTER;
  LPUNKNOWN itf = GetInterface(iid);
  *ppvObj = itf;
  if (!itf) return E_NOINTERFACE;
  ExternalAddRef();
  return S_OK;
}

void CCmdTarget::OnFinalRelease() { delete this; }

HRESULT CCmdTarget::GetClassID(LPCLSID pclsid) {
  if (pclsid) *pclsid = CLSID_NULL;
  return E_NOTIMPL;
}

LPUNKNOWN CCmdTarget::GetInterface(REFIID) { return nullptr; }

CCmdTarget* CRuntimeClass::CreateObject() const {
  if (!m_pfnCreateObject) return nullptr;
  // A constructor's exception never reaches the host: the factory answers E_OUTOFMEMORY.
  try {
    return m_pfnCreateObject();
  } catch (...) {
    return nullptr;
  }
}

COleObjectFactory::COleObjectFactory(REFCLSID clsid, const CRuntimeClass* pRuntimeClass, BOOL bMultiInstance,
                                     LPCTSTR lpszProgID)
    : m_clsid(clsid),
      m_pRuntimeClass(pRuntimeClass),
      m_bMultiInstance(bMultiInstance),
      m_lpszProgID(lpszProgID),
      m_pNextFactory(nullptr) {
  COleObjectFactory** tail = &AfxGetStaticModuleState()->factories;
  while (*tail) tail = &(*tail)->m_pNextFactory;
  *tail = this;
}

COleObjectFactory::~COleObjectFactory() {
  for (COleObjectFactory** p = &AfxGetStaticModuleState()->factories; *p; p = &(*p)->m_pNextFactory) {
    if (*p == this) {
      *p = m_pNextFactory;
      break;
    }
  }
}

BOOL COleObjectFactory::UpdateRegistry(BOOL) { return FALSE; }

BOOL COleObjectFactory::UpdateRegistryAll(BOOL bRegister) {
  for (COleObjectFactory* f = AfxGetStaticModuleState()->factories; f; f = f->m_pNextFactory) {
    if (!f->UpdateRegistry(bRegister)) return FALSE;
  }
  return TRUE;
}

HRESULT COleObjectFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  *ppv = static_cast<IClassFactory*>(this);
  return S_OK;
}

ULONG COleObjectFactory::AddRef() { return 2; }

ULONG COleObjectFactory::Release() { return 1; }

CCmdTarget* COleObjectFactory::OnCreateObject() { return m_pRuntimeClass ? m_pRuntimeClass->CreateObject() : nullptr; }

HRESULT COleObjectFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  CCmdTarget* object = OnCreateObject();
  if (!object) return E_OUTOFMEMORY;
  // Held across the query, so an interface the object lacks leaves nothing behind.
  object->ExternalAddRef();
  const HRESULT hr = object->ExternalQueryInterface(riid, ppv);
  object->ExternalRelease();
  return hr;
}

HRESULT COleObjectFactory::LockServer(BOOL fLock) {
  if (fLock)
    AfxOleLockApp();
  else
    AfxOleUnlockApp();
  return S_OK;
}

// ---- registration -------------------------------------------------------------------------------

BOOL AfxOleRegisterControlClass(HINSTANCE hInstance, REFCLSID clsid, LPCTSTR pszProgID, UINT idTypeName,
                                UINT idBitmap, int nRegFlags, DWORD dwMiscStatus, REFGUID tlid, WORD wVerMajor,
                                WORD wVerMinor) {
  std::wstring typeName;
  const std::wstring path = ModulePath(hInstance);
  if (!LoadText(idTypeName, typeName) || path.empty()) return FALSE;
  const std::wstring cls = L"CLSID\\" + plat::GuidText(clsid);
  const std::wstring bitmap = path + L", " + std::to_wstring(idBitmap);
  const std::wstring misc = std::to_wstring(dwMiscStatus);
  const std::wstring version = std::to_wstring(wVerMajor) + L"." + std::to_wstring(wVerMinor);
  const std::wstring clsidText = plat::GuidText(clsid);
  const std::wstring tlidText = plat::GuidText(tlid);
  bool ok = Write(cls, nullptr, typeName.c_str());
  if (ok && pszProgID) ok = Write(cls + L"\\ProgID", nullptr, pszProgID);
  ok = ok && Write(cls + L"\\InprocServer32", nullptr, path.c_str());
  if (ok && (nRegFlags & afxRegApartmentThreading)) ok = Write(cls + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
  ok = ok && Write(cls + L"\\ToolboxBitmap32", nullptr, bitmap.c_str());
  ok = ok && Write(cls + L"\\MiscStatus", nullptr, L"0");
  ok = ok && Write(cls + L"\\MiscStatus\\1", nullptr, misc.c_str());
  ok = ok && Write(cls + L"\\Control", nullptr, nullptr);
  ok = ok && Write(cls + L"\\TypeLib", nullptr, tlidText.c_str());
  ok = ok && Write(cls + L"\\Version", nullptr, version.c_str());
  if (ok && pszProgID) {
    ok = Write(pszProgID, nullptr, typeName.c_str()) && Write(std::wstring(pszProgID) + L"\\CLSID", nullptr, clsidText.c_str());
  }
  return ok ? TRUE : FALSE;
}

BOOL AfxOleRegisterPropertyPageClass(HINSTANCE hInstance, REFCLSID clsid, UINT idTypeName, int nRegFlags) {
  std::wstring typeName;
  const std::wstring path = ModulePath(hInstance);
  if (!LoadText(idTypeName, typeName) || path.empty()) return FALSE;
  const std::wstring cls = L"CLSID\\" + plat::GuidText(clsid);
  bool ok = Write(cls, nullptr, typeName.c_str()) && Write(cls + L"\\InprocServer32", nullptr, path.c_str());
  if (ok && (nRegFlags & afxRegApartmentThreading)) ok = Write(cls + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
  return ok ? TRUE : FALSE;
}

BOOL AfxOleUnregisterClass(REFCLSID clsid, LPCTSTR pszProgID) {
  bool ok = plat::RegDeleteTreeAndEmptyParents(HKEY_CLASSES_ROOT, L"CLSID\\" + plat::GuidText(clsid)) == ERROR_SUCCESS;
  if (pszProgID && *pszProgID)
    ok = plat::RegDeleteTreeAndEmptyParents(HKEY_CLASSES_ROOT, pszProgID) == ERROR_SUCCESS && ok;
  return ok ? TRUE : FALSE;
}

BOOL AfxOleRegisterTypeLib(HINSTANCE hInstance, REFGUID tlid, LPCTSTR pszFileName, LPCTSTR pszHelpDir) {
  std::wstring path = ModulePath(hInstance);
  if (path.empty()) return FALSE;
  const size_t cut = path.rfind(L'\\');
  std::wstring folder = cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
  if (folder.empty()) folder = L"\\";
  if (pszFileName) path = (folder == L"\\" ? folder : folder + L"\\") + pszFileName;
  ITypeLib* lib = nullptr;
  if (FAILED(LoadTypeLib(path.c_str(), &lib))) return FALSE;
  TLIBATTR* attr = nullptr;
  bool ok = SUCCEEDED(lib->GetLibAttr(&attr)) && attr->guid == tlid;
  if (attr) lib->ReleaseTLibAttr(attr);
  ok = ok && SUCCEEDED(RegisterTypeLib(lib, path.c_str(), pszHelpDir ? pszHelpDir : folder.c_str()));
  lib->Release();
  return ok ? TRUE : FALSE;
}

BOOL AfxOleUnregisterTypeLib(REFGUID tlid, WORD wVerMajor, WORD wVerMinor, LCID lcid) {
  return SUCCEEDED(UnRegisterTypeLib(tlid, wVerMajor, wVerMinor, lcid, SYS_WIN32)) ? TRUE : FALSE;
}
