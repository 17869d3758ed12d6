// Event sinks, variants and the test control library, shared by the COM tests.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ocidl.h>

#include "ComFixtureIds.h"
#include "test_support.h"

namespace comtest {

// An event sink: records each call as "<dispid>(<args in declared order>)", then answers as told.
class Sink : public IDispatch {
 public:
  enum Behaviour { kOk, kFail, kThrow };

  explicit Sink(const IID& events, Behaviour b = kOk) : events_(events), behaviour_(b) {}
  virtual ~Sink() = default;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != events_) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    std::string call = std::to_string(id) + "(";
    for (UINT i = params->cArgs; i-- > 0;) {
      const VARIANT& v = params->rgvarg[i];
      if (i + 1 != params->cArgs) call += ",";
      switch (v.vt) {
        case VT_I2: call += "I2:" + std::to_string(v.iVal); break;
        case VT_I4: call += "I4:" + std::to_string(v.lVal); break;
        case VT_BOOL: call += "BOOL:" + std::to_string(v.boolVal); break;
        case VT_BSTR:
          call += v.bstrVal ? "BSTR:" + plat::WideToUtf8(std::wstring(v.bstrVal, SysStringLen(v.bstrVal))) : "BSTR:null";
          break;
        default: call += "vt" + std::to_string(v.vt);
      }
    }
    call += ")";
    if (riid != IID_NULL || flags != DISPATCH_METHOD) call += "!";
    calls.push_back(call);
    if (onCall) onCall();
    if (behaviour_ == kThrow) throw std::runtime_error("sink");
    return behaviour_ == kFail ? E_FAIL : S_OK;
  }

  ULONG refs = 1;
  std::vector<std::string> calls;
  std::function<void()> onCall;

 private:
  IID events_;
  Behaviour behaviour_;
};

inline VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}
inline VARIANT I2(SHORT v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I2;
  x.iVal = v;
  return x;
}
inline VARIANT Str(const wchar_t* s) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = SysAllocString(s);
  return x;
}

// The test control library, loaded by its Windows name, and its exports.
class FixtureLibrary {
 public:
  FixtureLibrary() {
    module_ = LoadLibraryW(L"ComFixture.dll");
    EXPECT_NE(module_, nullptr) << GetLastError();
    if (!module_) return;
    getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(GetProcAddress(module_, "DllGetClassObject"));
    canUnloadNow = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllCanUnloadNow"));
    registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllUnregisterServer"));
    setObserver = reinterpret_cast<void (*)(void (*)(const char*))>(GetProcAddress(module_, "ComFixture_SetObserver"));
    configure = reinterpret_cast<void (*)(int, int)>(GetProcAddress(module_, "ComFixture_Configure"));
  }
  ~FixtureLibrary() { Free(); }
  FixtureLibrary(const FixtureLibrary&) = delete;
  FixtureLibrary& operator=(const FixtureLibrary&) = delete;

  bool Loaded() const { return module_ != nullptr; }
  void Free() {
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
  }

  // A new control through the class factory, as the interface asked for.
  template <class T>
  T* Create(const IID& iid) {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(getClassObject(CLSID_FixtureCtrl, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    if (!factory) return nullptr;
    T* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object)), S_OK);
    factory->Release();
    return object;
  }

  HRESULT (*getClassObject)(REFCLSID, REFIID, LPVOID*) = nullptr;
  HRESULT (*canUnloadNow)() = nullptr;
  HRESULT (*registerServer)() = nullptr;
  HRESULT (*unregisterServer)() = nullptr;
  void (*setObserver)(void (*)(const char*)) = nullptr;
  void (*configure)(int, int) = nullptr;

 private:
  HMODULE module_ = nullptr;
};

// Every test runs in a device root of its own (the registry lives there) and leaves no server
// loaded by CoCreateInstance behind.
class ComTest : public testsupport::DeviceRootFixture {
 protected:
  ComTest() : DeviceRootFixture("com") {}
  ~ComTest() override { CoFreeUnusedLibraries(); }
};

}  // namespace comtest
