// The control object in the test process: made as its factory makes it, driven through its
// dispatch interface, released at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../control_test_util.h"
#include "TessalyCtl.h"
#include "TessalyIds.h"
#include "win/text.h"

namespace tsltest {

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
inline VARIANT Str(const std::wstring& s) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
  return x;
}

// A result as text: "I4:-52", "I2:3", "BOOL:1", "BSTR:DEVONLINE", "ARRAY:[LOW,HIGH]", "EMPTY".
inline std::string Show(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2:
      return "I2:" + std::to_string(v.iVal);
    case VT_I4:
      return "I4:" + std::to_string(v.lVal);
    case VT_BOOL:
      return std::string("BOOL:") + (v.boolVal ? "1" : "0");
    case VT_BSTR:
      return "BSTR:" + plat::WideToUtf8(std::wstring(v.bstrVal, SysStringLen(v.bstrVal)));
    case VT_EMPTY:
      return "EMPTY";
    case VT_ARRAY | VT_VARIANT: {
      std::string out = "ARRAY:[";
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(v.parray, 1, &lo);
      SafeArrayGetUBound(v.parray, 1, &hi);
      if (lo != 0) return "ARRAY:lower bound " + std::to_string(lo);
      for (LONG i = lo; i <= hi; ++i) {
        VARIANT e;
        VariantInit(&e);
        SafeArrayGetElement(v.parray, &i, &e);
        if (i != lo) out += ",";
        out += e.vt == VT_BSTR ? plat::WideToUtf8(e.bstrVal ? e.bstrVal : L"") : "vt" + std::to_string(e.vt);
        VariantClear(&e);
      }
      return out + "]";
    }
    default:
      return "vt" + std::to_string(v.vt);
  }
}

// One control through IDispatch.
class Control {
 public:
  Control() {
    ctrl_ = static_cast<COrvanelCtrl*>(COrvanelCtrl::CreateObject());
    EXPECT_EQ(ctrl_->ExternalQueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp_)), S_OK);
    // The object starts with no reference: the dispatch interface holds the only one.
  }
  ~Control() { Release(); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  void Release() {
    if (disp_) disp_->Release();
    disp_ = nullptr;
    ctrl_ = nullptr;
  }

  // Invokes `id` with the arguments in published order; the HRESULT, and the result as text.
  HRESULT Invoke(DISPID id, WORD flags, std::vector<VARIANT> args, std::string* shown = nullptr) {
    std::vector<VARIANT> rev(args.rbegin(), args.rend());
    DISPPARAMS params{rev.empty() ? nullptr : rev.data(), nullptr, UINT(rev.size()), 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    UINT argErr = 0;
    const HRESULT hr = disp_->Invoke(id, IID_NULL, 0, flags, &params, &result, &excep, &argErr);
    if (shown) *shown = Show(result);
    VariantClear(&result);
    for (VARIANT& a : args) VariantClear(&a);
    return hr;
  }
  std::string Call(DISPID id, std::vector<VARIANT> args = {}) {
    std::string shown;
    EXPECT_EQ(Invoke(id, DISPATCH_METHOD, std::move(args), &shown), S_OK) << "dispid " << id;
    return shown;
  }
  std::string Get(DISPID id, std::vector<VARIANT> args = {}) {
    std::string shown;
    EXPECT_EQ(Invoke(id, DISPATCH_PROPERTYGET, std::move(args), &shown), S_OK) << "dispid " << id;
    return shown;
  }

  COrvanelCtrl* operator->() { return ctrl_; }
  COrvanelCtrl* get() { return ctrl_; }
  IDispatch* dispatch() { return disp_; }

 private:
  COrvanelCtrl* ctrl_ = nullptr;
  IDispatch* disp_ = nullptr;
};

// An information completion, delivered to the control's service as the message window delivers it.
inline void Deliver(Control& c, DWORD category, void* buffer) {
  WFSRESULT r{};
  r.RequestID = 77;
  r.u.dwCommandCode = category;
  r.lpBuffer = buffer;
  LPWFSRESULT p = &r;
  c->GetService()->NotifyMessage(WFS_GETINFO_COMPLETE, &p);
}

}  // namespace tsltest
