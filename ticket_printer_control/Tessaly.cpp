// The module of libtessaly.so ("Tessaly.dll" to its hosts): the application object, the type library resource
// and the four COM exports.
#include <afxctl.h>

#include "ContextMgr.h"
#include "TessalyIds.h"

namespace {

// As Tessaly.idl declares them (the dispatch interface hidden, the class a creatable control).
const plat::TypeDescription kTypes[] = {
    {TKIND_DISPATCH, IID_DTessaly, L"_DTessaly", L"Dispatch interface for Tessaly Control",
     TYPEFLAG_FDISPATCHABLE | TYPEFLAG_FHIDDEN},
    {TKIND_DISPATCH, IID_DTessalyEvents, L"_DTessalyEvents", L"Event interface for Tessaly Control",
     TYPEFLAG_FDISPATCHABLE},
    {TKIND_COCLASS, CLSID_TessalyCtrl, L"Tessaly", L"Tessaly Control", TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL},
};
const plat::TypeLibDescription kTypeLib = {
    LIBID_TESSALYLib, 1, 0, 0, SYS_WIN32, L"TESSALYLib", L"Tessaly ActiveX Control module", kTypes, 3};

class CTessalyApp : public COleControlModule {
 public:
  BOOL InitInstance() override {
    const BOOL ok = COleControlModule::InitInstance();
    if (ok) {
      // The resource strings of the module.
      plat::SetResourceString(1, L"Tessaly Control");
      plat::SetResourceString(2, L"Tessaly Property Page");
      plat::SetResourceString(200, L"General");
      CContextMgr::GetInstance();
    }
    return ok;
  }
  int ExitInstance() override {
    CContextMgr::DestroyInstance();
    return COleControlModule::ExitInstance();
  }
};

CTessalyApp theApp;

}  // namespace

PLAT_TYPELIB_RESOURCE(1, kTypeLib);

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  return AfxDllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  return AfxDllCanUnloadNow();
}

STDAPI DllRegisterServer() {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (!AfxOleRegisterTypeLib(AfxGetInstanceHandle(), LIBID_TESSALYLib)) return SELFREG_E_TYPELIB;
  if (!COleObjectFactoryEx::UpdateRegistryAll(TRUE)) return SELFREG_E_CLASS;
  return S_OK;
}

STDAPI DllUnregisterServer() {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (!AfxOleUnregisterTypeLib(LIBID_TESSALYLib, 1, 0)) return SELFREG_E_TYPELIB;
  if (!COleObjectFactoryEx::UpdateRegistryAll(FALSE)) return SELFREG_E_CLASS;
  return S_OK;
}
