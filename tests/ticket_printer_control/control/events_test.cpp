// The events: each fire function to its dispid and parameters at an advised sink, and a sink whose
// handler throws.
#include <ocidl.h>

#include <functional>
#include <stdexcept>

#include "tessaly_test_util.h"

namespace {

// Records each call as "<dispid>(<args in declared order>)"; throws on the calls it is told to.
class Sink : public IDispatch {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_DTessalyEvents) return E_NOINTERFACE;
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
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    std::string call = std::to_string(id) + "(";
    for (UINT i = params->cArgs; i-- > 0;) {
      const VARIANT& v = params->rgvarg[i];
      if (i + 1 != params->cArgs) call += ",";
      switch (v.vt) {
        case VT_I2:
          call += "I2:" + std::to_string(v.iVal);
          break;
        case VT_I4:
          call += "I4:" + std::to_string(v.lVal);
          break;
        case VT_BSTR:
          call += "BSTR:" + plat::WideToUtf8(v.bstrVal ? v.bstrVal : L"");
          break;
        default:
          call += "vt" + std::to_string(v.vt);
      }
    }
    calls.push_back(call + ")");
    if (throwOn == id) throw std::runtime_error("host handler");
    return S_OK;
  }

  ULONG refs = 1;
  DISPID throwOn = -1;
  std::vector<std::string> calls;
};

class Events : public ctltest::ControlFixture {
 protected:
  static DWORD Advise(tsltest::Control& c, Sink& sink) {
    IConnectionPointContainer* cpc = nullptr;
    EXPECT_EQ(c.dispatch()->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
    IConnectionPoint* cp = nullptr;
    EXPECT_EQ(cpc->FindConnectionPoint(IID_DTessalyEvents, &cp), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(&sink, &cookie), S_OK);
    cp->Release();
    cpc->Release();
    return cookie;
  }
};

TEST_F(Events, EachFireFunctionReachesTheSinkWithItsDispidAndParameters) {
  Sink sink;  // outlives the control, which releases it
  tsltest::Control c;
  Advise(c, sink);
  COrvanelCtrl* x = c.get();
  const struct {
    std::function<void()> fire;
    const char* want;
  } rows[] = {
      {[x] { x->FireFatalError(L"CMD_PTR_RESET", -14); }, "1(BSTR:CMD_PTR_RESET,I4:-14)"},
      {[x] { x->FireLockGranted(); }, "3()"},
      {[x] { x->FireLockReleased(); }, "4()"},
      {[x] { x->FireLockTimeout(); }, "5()"},
      {[x] { x->FireControlMediaComplete(L"EJECT,CUT"); }, "6(BSTR:EJECT,CUT)"},
      {[x] { x->FirePrintFormComplete(); }, "7()"},
      {[x] { x->FireFieldWarning(L"Ticket", L"Amount", 2); }, "8(BSTR:Ticket,BSTR:Amount,I2:2)"},
      {[x] { x->FireFieldError(L"Ticket", L"Date", 3); }, "9(BSTR:Ticket,BSTR:Date,I2:3)"},
      {[x] { x->FireTimeout(); }, "10()"},
      {[x] { x->FireSendRawDataComplete(L"1B40"); }, "11(BSTR:1B40)"},
      {[x] { x->FireDeviceStatusChanged(L"DEVONLINE"); }, "12(BSTR:DEVONLINE)"},
      {[x] { x->FireMediaStatusChanged(L"PRESENT"); }, "13(BSTR:PRESENT)"},
      {[x] { x->FireTonerStatusChanged(L"LOW"); }, "14(BSTR:LOW)"},
      {[x] { x->FireInkStatusChanged(L"OUT"); }, "15(BSTR:OUT)"},
      {[x] { x->FireLampStatusChanged(L"OK"); }, "16(BSTR:OK)"},
      {[x] { x->FireResetComplete(); }, "17()"},
      {[x] { x->FireMediaDetected(L"BIN", 2); }, "18(BSTR:BIN,I2:2)"},
      {[x] { x->FireDispensePaperComplete(); }, "19()"},
      {[x] { x->FirePaperStatusChanged(L"UPPER", L"LOW"); }, "20(BSTR:UPPER,BSTR:LOW)"},
      {[x] { x->FireMediaInserted(); }, "21()"},
      {[x] { x->FireAcceptCancelled(); }, "22()"},
      {[x] { x->FireMediaTaken(); }, "23()"},
      {[x] { x->FireWaitCancelled(); }, "24()"},
      {[x] { x->FireResetCountComplete(); }, "25()"},
      {[x] { x->FireRetractMediaComplete(1); }, "26(I2:1)"},
      {[x] { x->FireRetractBinStatusChanged(2, L"FULL"); }, "27(I2:2,BSTR:FULL)"},
      {[x] { x->FireReadFormComplete(L"a=1"); }, "28(BSTR:a=1)"},
      {[x] { x->FireMediaExtentsComplete(70000, 12); }, "29(I4:70000,I4:12)"},
  };
  for (const auto& r : rows) {
    sink.calls.clear();
    r.fire();
    EXPECT_EQ(sink.calls, std::vector<std::string>{r.want});
  }
}

TEST_F(Events, AHandlerThatThrowsIsTracedRecordedAndTheNextEventStillArrives) {
  Sink thrower, other;
  tsltest::Control c;
  thrower.throwOn = 23;
  Advise(c, thrower);
  Advise(c, other);
  c->FireMediaTaken();  // no exception reaches the caller
  EXPECT_EQ(thrower.calls, std::vector<std::string>{"23()"});
  EXPECT_EQ(other.calls, std::vector<std::string>{"23()"});
  EXPECT_EQ(CountErrorCodes("42", "[Exception]"), 1u);
  EXPECT_EQ(CountTraces("Ctrl::FireEvent: Exception raised in EventID = [23] , Exception Code = [0xE06D7363]"), 1u);
  c->FireResetComplete();
  EXPECT_EQ(thrower.calls, (std::vector<std::string>{"23()", "17()"}));
  EXPECT_EQ(other.calls, (std::vector<std::string>{"23()", "17()"}));
  EXPECT_EQ(CountErrorCodes("42", "[Exception]"), 1u);
}

// Through the service: a media-taken event of the provider while the control waits for it; the
// throwing handler does not stop the XFS message handling.
TEST_F(Events, AThrowingHandlerInsideTheMessageHandling) {
  Script(
      "status dev=0 media=0 paper=0,0,0,4,4,4,4,4,4,4,4,4,4,4,4,4 toner=0 ink=3 lamp=3 stacker=0 bins=none\n"
      "caps fwControl=0x0001 bMediaTaken=1");
  Sink sink;
  tsltest::Control c;
  sink.throwOn = 6;  // ControlMediaComplete
  Advise(c, sink);
  ASSERT_EQ(c.Call(70, {tsltest::I4(ctltest::kWaitMs)}), "I4:0");
  ASSERT_EQ(c.Call(76, {tsltest::Str(L"EJECT"), tsltest::I4(-1)}), "I4:0");
  ASSERT_TRUE(ctltest::PumpUntil(
      [&] { return std::find(sink.calls.begin(), sink.calls.end(), "6(BSTR:EJECT)") != sink.calls.end(); }));
  EXPECT_EQ(CountErrorCodes("42", "[Exception]"), 1u);
  // The wait for the media to be taken still runs: the provider's event ends it.
  Script("inject svc 106");
  ASSERT_TRUE(
      ctltest::PumpUntil([&] { return std::find(sink.calls.begin(), sink.calls.end(), "23()") != sink.calls.end(); }));
  EXPECT_EQ(c.Call(71), "I4:0");
}

}  // namespace
