// libtessaly.so's module: self-registration on an empty registry key by key, unregistration leaving
// it empty, creation by ProgID through the class factory.
#include <comcat.h>
#include <ocidl.h>
#include <olectl.h>

#include <algorithm>

#include "../tessaly_test_util.h"
#include "registry_lines.h"

namespace {

std::vector<std::string> ClassesRoot() { return testsupport::RegistryLines(HKEY_CLASSES_ROOT); }

// The library stays loaded once a control was made from it (CoCreateInstance keeps its reference):
// its windows and context go at the process's end, with the module's ExitInstance. Its copy of the
// control's context shares the process's window classes, which is why these tests have a program
// of their own, without the control linked in.
class Module : public ctltest::ControlFixture {};

template <class F>
F Export(HMODULE m, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(m, name));
}

TEST_F(Module, RegisterOnAnEmptyRegistryKeyByKeyAndUnregisterLeavesItEmpty) {
  ASSERT_EQ(ClassesRoot(), std::vector<std::string>{});
  HMODULE lib = LoadLibraryW(L"Tessaly.dll");
  ASSERT_NE(lib, nullptr);
  auto reg = Export<HRESULT (*)()>(lib, "DllRegisterServer");
  auto unreg = Export<HRESULT (*)()>(lib, "DllUnregisterServer");
  ASSERT_TRUE(reg && unreg && GetProcAddress(lib, "DllGetClassObject") && GetProcAddress(lib, "DllCanUnloadNow"));
  ASSERT_EQ(reg(), S_OK);

  const std::string ctl = "CLSID\\{3C6B1A43-7E52-4D19-A861-5B0E9427C310}";
  const std::string page = "CLSID\\{3C6B1A44-7E52-4D19-A861-5B0E9427C310}";
  const std::string lib10 = "TypeLib\\{3C6B1A40-7E52-4D19-A861-5B0E9427C310}\\1.0";
  const std::string libid = "\"{3C6B1A40-7E52-4D19-A861-5B0E9427C310}\"";
  const std::string proxy = "\"{00020420-0000-0000-C000-000000000046}\"";
  const std::string itf = "Interface\\{3C6B1A41-7E52-4D19-A861-5B0E9427C310}";
  const std::string evt = "Interface\\{3C6B1A42-7E52-4D19-A861-5B0E9427C310}";
  const std::string path = "\"\\Tessaly.dll\"";
  std::vector<std::string> expected = {
      "CLSID",
      ctl,
      ctl + " | @ = \"Tessaly Control\"",
      ctl + "\\Control",
      ctl + "\\InprocServer32",
      ctl + "\\InprocServer32 | @ = " + path,
      ctl + "\\InprocServer32 | ThreadingModel = \"Apartment\"",
      ctl + "\\MiscStatus",
      ctl + "\\MiscStatus | @ = \"0\"",
      ctl + "\\MiscStatus\\1",
      ctl + "\\MiscStatus\\1 | @ = \"131217\"",  // 0x20091
      ctl + "\\ProgID",
      ctl + "\\ProgID | @ = \"TESSALY.TessalyCtrl.1\"",
      ctl + "\\ToolboxBitmap32",
      ctl + "\\ToolboxBitmap32 | @ = \"\\Tessaly.dll, 1\"",
      ctl + "\\TypeLib",
      ctl + "\\TypeLib | @ = " + libid,
      ctl + "\\Version",
      ctl + "\\Version | @ = \"1.0\"",
      page,
      page + " | @ = \"Tessaly Property Page\"",
      page + "\\InprocServer32",
      page + "\\InprocServer32 | @ = " + path,
      "TESSALY.TessalyCtrl.1",
      "TESSALY.TessalyCtrl.1 | @ = \"Tessaly Control\"",
      "TESSALY.TessalyCtrl.1\\CLSID",
      "TESSALY.TessalyCtrl.1\\CLSID | @ = \"{3C6B1A43-7E52-4D19-A861-5B0E9427C310}\"",
      "Interface",
      itf,
      itf + " | @ = \"_DTessaly\"",
      itf + "\\ProxyStubClsid",
      itf + "\\ProxyStubClsid | @ = " + proxy,
      itf + "\\ProxyStubClsid32",
      itf + "\\ProxyStubClsid32 | @ = " + proxy,
      itf + "\\TypeLib",
      itf + "\\TypeLib | @ = " + libid,
      itf + "\\TypeLib | Version = \"1.0\"",
      evt,
      evt + " | @ = \"_DTessalyEvents\"",
      evt + "\\ProxyStubClsid",
      evt + "\\ProxyStubClsid | @ = " + proxy,
      evt + "\\ProxyStubClsid32",
      evt + "\\ProxyStubClsid32 | @ = " + proxy,
      evt + "\\TypeLib",
      evt + "\\TypeLib | @ = " + libid,
      evt + "\\TypeLib | Version = \"1.0\"",
      "TypeLib",
      "TypeLib\\{3C6B1A40-7E52-4D19-A861-5B0E9427C310}",
      lib10,
      lib10 + " | @ = \"Tessaly ActiveX Control module\"",
      lib10 + "\\0",
      lib10 + "\\0\\win32",
      lib10 + "\\0\\win32 | @ = " + path,
      lib10 + "\\FLAGS",
      lib10 + "\\FLAGS | @ = \"0\"",
      lib10 + "\\HELPDIR",
      lib10 + "\\HELPDIR | @ = \"\\\"",
  };
  std::sort(expected.begin(), expected.end());
  const std::vector<std::string> got = ClassesRoot();
  EXPECT_EQ(got, expected);
  // The page's class has no ProgID of its own.
  EXPECT_EQ(
      std::count_if(got.begin(), got.end(), [&](const std::string& l) { return l.rfind(page + "\\ProgID", 0) == 0; }),
      0);

  // Created by its ProgID: the control answers its dispatch interface and lists exactly one page.
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(L"TESSALY.TessalyCtrl.1", &clsid), S_OK);
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_TessalyCtrl));
  ISpecifyPropertyPages* pages = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ISpecifyPropertyPages,
                             reinterpret_cast<void**>(&pages)),
            S_OK);
  CAUUID ids{};
  ASSERT_EQ(pages->GetPages(&ids), S_OK);
  ASSERT_EQ(ids.cElems, 1u);
  EXPECT_TRUE(IsEqualGUID(ids.pElems[0], CLSID_TessalyPropPage));
  CoTaskMemFree(ids.pElems);
  IDispatch* disp = nullptr;
  EXPECT_EQ(pages->QueryInterface(IID_DTessaly, reinterpret_cast<void**>(&disp)), S_OK);
  if (disp) disp->Release();
  // The module stays while an object lives.
  auto canUnload = Export<HRESULT (*)()>(lib, "DllCanUnloadNow");
  EXPECT_EQ(canUnload(), S_FALSE);
  pages->Release();
  EXPECT_EQ(canUnload(), S_OK);

  ASSERT_EQ(unreg(), S_OK);
  EXPECT_EQ(ClassesRoot(), std::vector<std::string>{});
  EXPECT_EQ(unreg(), SELFREG_E_TYPELIB);
  FreeLibrary(lib);
}

}  // namespace
