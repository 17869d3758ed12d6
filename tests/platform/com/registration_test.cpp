// Self-registration on an empty registry, key by key, and unregistration leaving it empty; type
// libraries by id and version; classes by ProgID; component categories.
#include <algorithm>
#include <string>
#include <vector>

#include <comcat.h>
#include <olectl.h>

#include "com/regutil.h"
#include "com_test_util.h"
#include "registry_lines.h"

namespace {

using comtest::ComTest;
using comtest::FixtureLibrary;

std::vector<std::string> ClassesRoot() { return testsupport::RegistryLines(HKEY_CLASSES_ROOT); }

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const char* const kEmptyRegistry = "Windows Registry Editor Version 5.00\n\n";

class RegistrationTest : public ComTest {};

TEST_F(RegistrationTest, RegisterOnAnEmptyRegistryKeyByKeyAndUnregisterLeavesItEmpty) {
  ASSERT_EQ(plat::RegistryExport(), kEmptyRegistry);
  FixtureLibrary lib;
  ASSERT_TRUE(lib.Loaded());
  ASSERT_EQ(lib.registerServer(), S_OK);

  const std::string ctl = "CLSID\\{5F0C7E24-3A44-4B6E-9D1A-2C3B4D5E6F70}";
  const std::string page = "CLSID\\{5F0C7E25-3A44-4B6E-9D1A-2C3B4D5E6F70}";
  const std::string lib10 = "TypeLib\\{5F0C7E21-3A44-4B6E-9D1A-2C3B4D5E6F70}\\1.0";
  const std::string libid = "\"{5F0C7E21-3A44-4B6E-9D1A-2C3B4D5E6F70}\"";
  const std::string proxy = "\"{00020420-0000-0000-C000-000000000046}\"";
  const std::string itf = "Interface\\{5F0C7E22-3A44-4B6E-9D1A-2C3B4D5E6F70}";
  const std::string evt = "Interface\\{5F0C7E23-3A44-4B6E-9D1A-2C3B4D5E6F70}";
  // The module's file name: the program folder (setting PROGRAM_DIR, "\" here) and its Windows name.
  const std::string path = "\"\\ComFixture.dll\"";
  const std::vector<std::string> expected = Sorted({
      "CLSID",
      ctl,
      ctl + " | @ = \"Fixture Control\"",
      ctl + "\\Control",
      ctl + "\\InprocServer32",
      ctl + "\\InprocServer32 | @ = " + path,
      ctl + "\\InprocServer32 | ThreadingModel = \"Apartment\"",
      ctl + "\\MiscStatus",
      ctl + "\\MiscStatus | @ = \"0\"",
      ctl + "\\MiscStatus\\1",
      ctl + "\\MiscStatus\\1 | @ = \"131217\"",  // 0x20091
      ctl + "\\ProgID",
      ctl + "\\ProgID | @ = \"FIXTURE.FixtureCtrl.1\"",
      ctl + "\\ToolboxBitmap32",
      ctl + "\\ToolboxBitmap32 | @ = \"\\ComFixture.dll, 1\"",
      ctl + "\\TypeLib",
      ctl + "\\TypeLib | @ = " + libid,
      ctl + "\\Version",
      ctl + "\\Version | @ = \"1.0\"",
      page,
      page + " | @ = \"Fixture Property Page\"",
      page + "\\InprocServer32",
      page + "\\InprocServer32 | @ = " + path,
      "FIXTURE.FixtureCtrl.1",
      "FIXTURE.FixtureCtrl.1 | @ = \"Fixture Control\"",
      "FIXTURE.FixtureCtrl.1\\CLSID",
      "FIXTURE.FixtureCtrl.1\\CLSID | @ = \"{5F0C7E24-3A44-4B6E-9D1A-2C3B4D5E6F70}\"",
      "Interface",
      itf,
      itf + " | @ = \"_DFixture\"",
      itf + "\\ProxyStubClsid",
      itf + "\\ProxyStubClsid | @ = " + proxy,
      itf + "\\ProxyStubClsid32",
      itf + "\\ProxyStubClsid32 | @ = " + proxy,
      itf + "\\TypeLib",
      itf + "\\TypeLib | @ = " + libid,
      itf + "\\TypeLib | Version = \"1.0\"",
      evt,
      evt + " | @ = \"_DFixtureEvents\"",
      evt + "\\ProxyStubClsid",
      evt + "\\ProxyStubClsid | @ = " + proxy,
      evt + "\\ProxyStubClsid32",
      evt + "\\ProxyStubClsid32 | @ = " + proxy,
      evt + "\\TypeLib",
      evt + "\\TypeLib | @ = " + libid,
      evt + "\\TypeLib | Version = \"1.0\"",
      "TypeLib",
      "TypeLib\\{5F0C7E21-3A44-4B6E-9D1A-2C3B4D5E6F70}",
      lib10,
      lib10 + " | @ = \"Fixture ActiveX Control module\"",
      lib10 + "\\0",
      lib10 + "\\0\\win32",
      lib10 + "\\0\\win32 | @ = " + path,
      lib10 + "\\FLAGS",
      lib10 + "\\FLAGS | @ = \"0\"",
      lib10 + "\\HELPDIR",
      lib10 + "\\HELPDIR | @ = \"\\\"",
  });
  const std::vector<std::string> got = ClassesRoot();
  EXPECT_EQ(got, expected);
  for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
    if (i >= got.size() || i >= expected.size() || got[i] != expected[i]) {
      ADD_FAILURE() << "first difference at line " << i << ": got '" << (i < got.size() ? got[i] : "")
                    << "', expected '" << (i < expected.size() ? expected[i] : "") << "'";
      break;
    }
  }
  // Registering again changes nothing.
  ASSERT_EQ(lib.registerServer(), S_OK);
  EXPECT_EQ(ClassesRoot(), expected);

  ASSERT_EQ(lib.unregisterServer(), S_OK);
  EXPECT_EQ(ClassesRoot(), std::vector<std::string>{});
  EXPECT_EQ(plat::RegistryExport(), kEmptyRegistry);
  // A second unregistration finds no type library: the first stage's code.
  EXPECT_EQ(lib.unregisterServer(), SELFREG_E_TYPELIB);
}

// Unregistration removes only what is the control's: other classes and interfaces stay.
TEST_F(RegistrationTest, UnregisterLeavesOtherServersAlone) {
  ASSERT_TRUE(plat::RegistryImport(
      "[HKEY_CLASSES_ROOT\\CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32]\n"
      "@=\"\\\\Other.dll\"\n"
      "[HKEY_CLASSES_ROOT\\Interface\\{00000000-1111-2222-3333-555555555555}\\TypeLib]\n"
      "@=\"{5F0C7E21-3A44-4B6E-9D1A-2C3B4D5E6F70}\"\n"
      "\"Version\"=\"2.0\"\n"));
  const std::vector<std::string> before = ClassesRoot();
  FixtureLibrary lib;
  ASSERT_EQ(lib.registerServer(), S_OK);
  ASSERT_EQ(lib.unregisterServer(), S_OK);
  EXPECT_EQ(ClassesRoot(), before);
}

// A class that cannot be registered: the first failing stage's code; the type library and the
// class registered before it stay.
TEST_F(RegistrationTest, AFailingClassReportsItsStageAndKeepsEarlierStages) {
  FixtureLibrary lib;
  lib.configure(0, 1);  // the control's type name string is missing
  EXPECT_EQ(lib.registerServer(), SELFREG_E_CLASS);
  ITypeLib* tl = nullptr;
  EXPECT_EQ(LoadRegTypeLib(LIBID_FIXTURELib, 1, 0, 0, &tl), S_OK);
  if (tl) tl->Release();
  std::wstring text;
  EXPECT_TRUE(plat::RegReadText(HKEY_CLASSES_ROOT, L"CLSID\\{5F0C7E25-3A44-4B6E-9D1A-2C3B4D5E6F70}", nullptr, &text));
  EXPECT_EQ(text, L"Fixture Property Page");
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{5F0C7E24-3A44-4B6E-9D1A-2C3B4D5E6F70}", 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
  if (k) RegCloseKey(k);
  EXPECT_EQ(lib.unregisterServer(), S_OK);
  EXPECT_EQ(plat::RegistryExport(), kEmptyRegistry);
}

TEST_F(RegistrationTest, TypeLibrariesByIdVersionAndLanguage) {
  FixtureLibrary lib;
  ITypeLib* tl = nullptr;
  EXPECT_EQ(LoadRegTypeLib(LIBID_FIXTURELib, 1, 0, 0, &tl), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(tl, nullptr);
  ASSERT_EQ(lib.registerServer(), S_OK);

  struct Row {
    WORD major, minor;
    LCID lcid;
    HRESULT hr;
  };
  const Row rows[] = {{1, 0, 0, S_OK},
                      {1, 0, 0x409, S_OK},  // falls back to language neutral
                      {1, 1, 0, TYPE_E_LIBNOTREGISTERED},
                      {2, 0, 0, TYPE_E_LIBNOTREGISTERED},
                      {0, 0, 0, TYPE_E_LIBNOTREGISTERED}};
  for (const Row& r : rows) {
    tl = nullptr;
    EXPECT_EQ(LoadRegTypeLib(LIBID_FIXTURELib, r.major, r.minor, r.lcid, &tl), r.hr) << r.major << "." << r.minor;
    if (!tl) continue;
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(tl->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == LIBID_FIXTURELib);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->lcid, 0u);
    EXPECT_EQ(attr->syskind, SYS_WIN32);
    tl->ReleaseTLibAttr(attr);
    BSTR name = nullptr, doc = nullptr;
    EXPECT_EQ(tl->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"FIXTURELib");
    EXPECT_STREQ(doc, L"Fixture ActiveX Control module");
    SysFreeString(name);
    SysFreeString(doc);
    EXPECT_EQ(tl->GetTypeInfoCount(), 3u);
    TYPEKIND kind = TKIND_MAX;
    EXPECT_EQ(tl->GetTypeInfoType(1, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_DISPATCH);
    EXPECT_EQ(tl->GetTypeInfoType(2, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_COCLASS);
    EXPECT_EQ(tl->GetTypeInfoType(3, &kind), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(tl->GetDocumentation(0, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"_DFixture");
    SysFreeString(name);
    EXPECT_EQ(tl->Release(), 0u);
  }
  EXPECT_EQ(LoadTypeLib(L"\\NoSuchModule.dll", &tl), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(LoadTypeLib(L"\\DllFixture.dll", &tl), TYPE_E_CANTLOADLIBRARY);  // a library without one
  ASSERT_EQ(lib.unregisterServer(), S_OK);
  EXPECT_EQ(LoadRegTypeLib(LIBID_FIXTURELib, 1, 0, 0, &tl), TYPE_E_LIBNOTREGISTERED);
}

// What a host does: the class id by ProgID, the control through CoCreateInstance, which loads the
// registered library, and its one property page.
TEST_F(RegistrationTest, HostCreatesTheControlThroughItsProgId) {
  CLSID cls{};
  EXPECT_EQ(CLSIDFromProgID(L"FIXTURE.FixtureCtrl.1", &cls), CO_E_CLASSSTRING);
  IUnknown* unk = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_FixtureCtrl, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&unk)),
            REGDB_E_CLASSNOTREG);
  {
    FixtureLibrary lib;
    ASSERT_EQ(lib.registerServer(), S_OK);
  }
  ASSERT_EQ(CLSIDFromProgID(L"FIXTURE.FixtureCtrl.1", &cls), S_OK);
  EXPECT_TRUE(cls == CLSID_FixtureCtrl);
  CLSID viaString{};
  EXPECT_EQ(CLSIDFromString(L"FIXTURE.FixtureCtrl.1", &viaString), S_OK);
  EXPECT_TRUE(viaString == CLSID_FixtureCtrl);
  EXPECT_EQ(CoCreateInstance(cls, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
            REGDB_E_CLASSNOTREG);

  ISpecifyPropertyPages* pages = nullptr;
  ASSERT_EQ(CoCreateInstance(cls, nullptr, CLSCTX_INPROC_SERVER, IID_ISpecifyPropertyPages,
                             reinterpret_cast<void**>(&pages)),
            S_OK);
  CAUUID ca{};
  ASSERT_EQ(pages->GetPages(&ca), S_OK);
  ASSERT_EQ(ca.cElems, 1u);
  IUnknown* page = nullptr;
  EXPECT_EQ(CoCreateInstance(ca.pElems[0], nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&page)),
            S_OK);
  CoTaskMemFree(ca.pElems);
  // Loaded while objects live; unloaded once none do.
  CoFreeUnusedLibraries();
  EXPECT_NE(GetModuleHandleW(L"ComFixture.dll"), nullptr);
  EXPECT_EQ(pages->Release(), 0u);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->Release(), 0u);
  CoFreeUnusedLibraries();
  EXPECT_EQ(GetModuleHandleW(L"ComFixture.dll"), nullptr);

  // A registered library that is not there.
  ASSERT_EQ(plat::RegWriteText(HKEY_CLASSES_ROOT, L"CLSID\\{5F0C7E24-3A44-4B6E-9D1A-2C3B4D5E6F70}\\InprocServer32",
                               nullptr, L"\\Missing.dll"),
            ERROR_SUCCESS);
  EXPECT_EQ(CoCreateInstance(cls, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
            CO_E_DLLNOTFOUND);
  EXPECT_EQ(unk, nullptr);
}

TEST_F(RegistrationTest, ComponentCategoriesKeyByKey) {
  ICatRegister* cr = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                             reinterpret_cast<void**>(&cr)),
            S_OK);
  IUnknown* other = nullptr;
  EXPECT_EQ(cr->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
  IClassFactory* aggregated = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_StdComponentCategoriesMgr, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&aggregated)),
            S_OK);
  EXPECT_EQ(aggregated->CreateInstance(cr, IID_IUnknown, reinterpret_cast<void**>(&other)), CLASS_E_NOAGGREGATION);
  aggregated->Release();

  const CATID safe = {0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
  const CATID full = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
  CATEGORYINFO info[2] = {};
  info[0].catid = safe;
  info[0].lcid = 0x409;
  wcscpy(info[0].szDescription, L"Controls safely scriptable!");
  // A description that fills all 128 characters without a terminator is read no further.
  info[1].catid = full;
  info[1].lcid = 0x409;
  for (OLECHAR& c : info[1].szDescription) c = L'x';
  ASSERT_EQ(cr->RegisterCategories(2, info), S_OK);
  CATID both[2] = {safe, full};
  ASSERT_EQ(cr->RegisterClassImplCategories(CLSID_FixtureCtrl, 1, both), S_OK);
  EXPECT_EQ(cr->RegisterClassReqCategories(CLSID_FixtureCtrl, 1, both), E_NOTIMPL);

  const std::string cls = "CLSID\\{5F0C7E24-3A44-4B6E-9D1A-2C3B4D5E6F70}";
  EXPECT_EQ(ClassesRoot(), Sorted({
                               "CLSID",
                               cls,
                               cls + "\\Implemented Categories",
                               cls + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}",
                               "Component Categories",
                               "Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}",
                               "Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4} | 409 = "
                               "\"Controls safely scriptable!\"",
                               "Component Categories\\{01020304-0506-0708-0102-030405060708}",
                               "Component Categories\\{01020304-0506-0708-0102-030405060708} | 409 = \"" +
                                   std::string(128, 'x') + "\"",
                           }));
  ASSERT_EQ(cr->UnRegisterClassImplCategories(CLSID_FixtureCtrl, 1, both), S_OK);
  ASSERT_EQ(cr->UnRegisterCategories(2, both), S_OK);
  EXPECT_EQ(plat::RegistryExport(), kEmptyRegistry);
  EXPECT_EQ(cr->Release(), 0u);
}

}  // namespace
