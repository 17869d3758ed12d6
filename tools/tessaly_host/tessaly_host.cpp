// tessaly_host: loads the control library "Tessaly.dll" (libtessaly.so), creates the control
// through DllGetClassObject, opens "TicketPrinter", prints a ticket, ejects it and shows the
// control's events as they fire, until the ticket is taken.
//
//   tessaly_host [--template TEXT] [--timeout-ms N]
//
// Before it waits for the ticket to be taken it prints the line "waiting for the ticket to be
// taken". Exit code 0 when every call returned 0 and the media-taken event came.
#include <ocidl.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TessalyIds.h"
#include "win/text.h"

namespace {

const char kUsage[] = "usage: tessaly_host [--template TEXT] [--timeout-ms N]\n";
// A GEN5 template command: template id, copies, then the field texts.
const char kTemplate[] =
    "^P|0|1|00-0000-0000-0001-0042|DEMO VENUE|DEMO STREET 1|DEMO CITY|||00-0000-0000-0001-0042|01/01/2024|"
    "12:00:00|TICKET # 0001|TEN UNITS AND NO CENTS||10.00||30 days|MACHINE# 1|000000000100010042|^";

// The names of the control's events, by dispid, for the display.
const char* const kEvents[] = {"",
                               "FatalError",
                               "DeviceError",
                               "LockGranted",
                               "LockReleased",
                               "LockTimeout",
                               "ControlMediaComplete",
                               "PrintFormComplete",
                               "FieldWarning",
                               "FieldError",
                               "Timeout",
                               "SendRawDataComplete",
                               "DeviceStatusChanged",
                               "MediaStatusChanged",
                               "TonerStatusChanged",
                               "InkStatusChanged",
                               "LampStatusChanged",
                               "ResetComplete",
                               "MediaDetected",
                               "DispensePaperComplete",
                               "PaperStatusChanged",
                               "MediaInserted",
                               "AcceptCancelled",
                               "MediaTaken",
                               "WaitCancelled",
                               "ResetCountComplete",
                               "RetractMediaComplete",
                               "RetractBinStatusChanged",
                               "ReadFormComplete",
                               "MediaExtentsComplete"};
constexpr DISPID kSendRawDataComplete = 11, kMediaTaken = 23, kTimeout = 10, kFatalError = 1;

std::string Text(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2:
      return std::to_string(v.iVal);
    case VT_I4:
      return std::to_string(v.lVal);
    case VT_BOOL:
      return v.boolVal ? "TRUE" : "FALSE";
    case VT_BSTR:
      return "\"" + plat::WideToUtf8(v.bstrVal ? v.bstrVal : L"") + "\"";
    case VT_EMPTY:
      return "(empty)";
    default:
      return "(vt " + std::to_string(v.vt) + ")";
  }
}

// The event sink: prints each event with its arguments and remembers which came.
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
    std::string line = "  event ";
    line += id >= 1 && id <= 29 ? kEvents[id] : std::to_string(id);
    line += "(";
    for (UINT i = params->cArgs; i-- > 0;) line += Text(params->rgvarg[i]) + (i ? ", " : "");
    std::printf("%s)\n", line.c_str());
    if (id >= 0 && size_t(id) < seen.size()) ++seen[size_t(id)];
    return S_OK;
  }
  std::vector<int> seen = std::vector<int>(30, 0);
};

class Host {
 public:
  explicit Host(DWORD timeoutMs) : timeoutMs_(timeoutMs) {}
  ~Host() {
    if (disp_) disp_->Release();
  }

  bool Create() {
    HMODULE lib = LoadLibraryW(L"Tessaly.dll");
    std::printf("LoadLibraryW(Tessaly.dll) -> %s\n", lib ? "loaded" : "failed");
    if (!lib) return false;
    auto getClassObject =
        reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(GetProcAddress(lib, "DllGetClassObject"));
    if (!getClassObject) return false;
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(CLSID_TessalyCtrl, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    std::printf("DllGetClassObject -> 0x%08X\n", unsigned(hr));
    if (FAILED(hr)) return false;
    hr = factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&disp_));
    factory->Release();
    std::printf("IClassFactory::CreateInstance -> 0x%08X\n", unsigned(hr));
    if (FAILED(hr)) return false;
    IConnectionPointContainer* cpc = nullptr;
    IConnectionPoint* cp = nullptr;
    DWORD cookie = 0;
    hr = disp_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
    if (SUCCEEDED(hr)) hr = cpc->FindConnectionPoint(IID_DTessalyEvents, &cp);
    if (SUCCEEDED(hr)) hr = cp->Advise(&sink_, &cookie);
    if (cp) cp->Release();
    if (cpc) cpc->Release();
    std::printf("IConnectionPoint::Advise -> 0x%08X\n", unsigned(hr));
    return SUCCEEDED(hr);
  }

  // A method or property by name, with the arguments in published order.
  bool Call(const wchar_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT hr = disp_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (SUCCEEDED(hr)) {
      std::vector<VARIANT> rev(args.rbegin(), args.rend());
      DISPPARAMS params{rev.empty() ? nullptr : rev.data(), nullptr, UINT(rev.size()), 0};
      VariantInit(result);
      hr = disp_->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
    }
    for (VARIANT& a : args) VariantClear(&a);
    if (FAILED(hr)) std::printf("%s -> HRESULT 0x%08X\n", plat::WideToUtf8(name).c_str(), unsigned(hr));
    return SUCCEEDED(hr);
  }
  // A method that answers an XFS result: true for 0.
  bool Method(const wchar_t* name, std::vector<VARIANT> args, const std::string& shown) {
    VARIANT r;
    if (!Call(name, DISPATCH_METHOD, std::move(args), &r)) return false;
    std::printf("%s(%s) -> %s\n", plat::WideToUtf8(name).c_str(), shown.c_str(), Text(r).c_str());
    const bool ok = r.vt == VT_I4 && r.lVal == 0;
    VariantClear(&r);
    return ok;
  }
  void Property(const wchar_t* name) {
    VARIANT r;
    if (!Call(name, DISPATCH_PROPERTYGET, {}, &r)) return;
    std::printf("%s = %s\n", plat::WideToUtf8(name).c_str(), Text(r).c_str());
    VariantClear(&r);
  }

  // Dispatches the thread's messages (the control's events fire from them) until `id` was fired
  // `count` times, or the time-out or a failure event.
  bool WaitFor(DISPID id, int count) {
    const DWORD start = GetTickCount();
    for (;;) {
      MSG m;
      while (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      if (sink_.seen[size_t(id)] >= count) return true;
      if (sink_.seen[kTimeout] || sink_.seen[kFatalError]) return false;
      if (GetTickCount() - start >= timeoutMs_) {
        std::printf("no %s within %lu ms\n", kEvents[id], static_cast<unsigned long>(timeoutMs_));
        return false;
      }
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
  }

  static VARIANT Long(long v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
  }
  static VARIANT Str(const std::wstring& s) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = SysAllocString(s.c_str());
    return x;
  }

  DWORD timeoutMs_;
  IDispatch* disp_ = nullptr;
  Sink sink_;
};

std::wstring Hex(const std::string& bytes) {
  static const wchar_t* d = L"0123456789ABCDEF";
  std::wstring out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ticket = kTemplate;
  DWORD timeoutMs = 60000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (a == "--template") {
      ticket = argv[++i];
    } else if (a == "--timeout-ms") {
      timeoutMs = DWORD(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  bool ok = false;
  {
    Host host(timeoutMs);
    if (!host.Create()) return 1;
    ok = host.Method(L"OpenSessionSync", {Host::Long(long(timeoutMs))}, std::to_string(timeoutMs));
    if (ok) {
      host.Property(L"DeviceStatus");
      host.Property(L"MediaStatus");
      host.Property(L"CanDetectMediaTaken");
      ok = host.Method(L"SendRawData", {Host::Long(0), Host::Str(Hex(ticket))},
                       "0, " + std::to_string(ticket.size()) + " bytes") &&
           host.WaitFor(kSendRawDataComplete, 1);
      ok = ok && host.Method(L"ControlMedia", {Host::Str(L"EJECT"), Host::Long(long(timeoutMs))},
                             "\"EJECT\", " + std::to_string(timeoutMs));
      if (ok) std::printf("waiting for the ticket to be taken\n");
      ok = ok && host.WaitFor(kMediaTaken, 1);
      host.Property(L"MediaStatus");
    }
    ok = host.Method(L"CloseSessionSync", {}, "") && ok;
  }
  std::printf("%s\n", ok ? "done" : "FAILED");
  return ok ? 0 : 1;
}
