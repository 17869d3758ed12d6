// End to end: libtessaly.so loaded as a host loads it, its XFS manager, the provider program
// quellit and the GEN5 printer simulator on a pseudo-terminal: a ticket printed, ejected and taken.
#include <dirent.h>
#include <limits.h>
#include <ocidl.h>
#include <signal.h>

#include "../../../ticket_printer/printer_test_util.h"
#include "../tessaly_test_util.h"

namespace {

const std::string kQuellit = std::string(TEST_BIN_DIR) + "/quellit";
const char kTemplate[] = "^P|0|1|00-0000-0000-0001-0042|TEST VENUE|TEST STREET|TEST CITY|||^";

// The quellit processes of this device root.
std::vector<pid_t> Providers(const std::string& root) { return ptest::ProgramsOfRoot(kQuellit, root); }

// Counts the events by dispid.
class Sink : public IDispatch {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_DTessalyEvents) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    std::string e = std::to_string(id);
    if (params->cArgs == 1 && params->rgvarg[0].vt == VT_BSTR)
      e += "(" + plat::WideToUtf8(params->rgvarg[0].bstrVal ? params->rgvarg[0].bstrVal : L"") + ")";
    events.push_back(e);
    return S_OK;
  }
  size_t Count(const std::string& e) const { return size_t(std::count(events.begin(), events.end(), e)); }
  std::vector<std::string> events;
};

class LibraryEndToEnd : public ::testing::Test {
 protected:
  LibraryEndToEnd() : sim_(5) {}
  ~LibraryEndToEnd() override {
    for (pid_t pid : Providers(root_.path())) kill(pid, SIGTERM);
    EXPECT_TRUE(testsupport::PollUntil([&] { return Providers(root_.path()).empty(); }, 60000, 20));
  }

  ptest::TempRoot root_{"tessaly-lib-e2e"};
  testsupport::ScopedSetting rootForChildren_{"DEVICE_ROOT", root_.path()};
  testsupport::ScopedSetting debugOut_{"DEBUG_OUTPUT", root_.Host("debug.log")};
  ptest::Simulator sim_;
};

TEST_F(LibraryEndToEnd, PrintATicketAndSeeItTaken) {
  ASSERT_TRUE(sim_.Ok());
  ASSERT_EQ(testsupport::RunCommand(testsupport::ShellQuote(kQuellit)).status, 0);

  // The library stays loaded to the end of the process (its module ends with it).
  HMODULE lib = LoadLibraryW(L"Tessaly.dll");
  ASSERT_NE(lib, nullptr);
  auto getClassObject =
      reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(GetProcAddress(lib, "DllGetClassObject"));
  ASSERT_NE(getClassObject, nullptr);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(getClassObject(CLSID_TessalyCtrl, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IDispatch* disp = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  factory->Release();
  Sink sink;
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(disp->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  IConnectionPoint* cp = nullptr;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_DTessalyEvents, &cp), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);

  auto call = [&](DISPID id, WORD flags, std::vector<VARIANT> args) {
    std::vector<VARIANT> rev(args.rbegin(), args.rend());
    DISPPARAMS params{rev.empty() ? nullptr : rev.data(), nullptr, UINT(rev.size()), 0};
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(disp->Invoke(id, IID_NULL, 0, flags, &params, &r, nullptr, nullptr), S_OK);
    for (VARIANT& a : args) VariantClear(&a);
    const std::string shown = tsltest::Show(r);
    VariantClear(&r);
    return shown;
  };
  ASSERT_EQ(call(70, DISPATCH_METHOD, {tsltest::I4(ctltest::kWaitMs)}), "I4:0");
  EXPECT_EQ(call(1, DISPATCH_PROPERTYGET, {}), "BSTR:DEVONLINE");
  EXPECT_EQ(call(65, DISPATCH_PROPERTYGET, {}), "BOOL:1");

  sim_.Command("clear");
  std::wstring hex;
  for (unsigned char c : std::string(kTemplate)) {
    static const wchar_t* d = L"0123456789ABCDEF";
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  ASSERT_EQ(call(82, DISPATCH_METHOD, {tsltest::I4(0), tsltest::Str(hex)}), "I4:0");
  ASSERT_TRUE(ctltest::PumpUntil([&] { return sink.Count("11()") == 1; }));
  EXPECT_EQ(sim_.Command("commands"), std::string("OK ") + kTemplate);

  ASSERT_EQ(call(76, DISPATCH_METHOD, {tsltest::Str(L"EJECT"), tsltest::I4(60000)}), "I4:0");
  ASSERT_TRUE(ctltest::PumpUntil([&] { return sink.Count("6(EJECT)") == 1; }));
  EXPECT_EQ(sink.Count("23"), 0u);
  sim_.Command("ticket off");
  EXPECT_TRUE(ctltest::PumpUntil([&] { return sink.Count("23") == 1; }));
  EXPECT_EQ(sink.Count("10"), 0u);  // no Timeout
  EXPECT_EQ(sink.Count("1"), 0u);   // no FatalError

  EXPECT_EQ(call(71, DISPATCH_METHOD, {}), "I4:0");
  cp->Unadvise(cookie);
  cp->Release();
  cpc->Release();
  disp->Release();
}

}  // namespace
