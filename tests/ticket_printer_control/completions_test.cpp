// Command completions, lock completions, events and the error policy, through the real XFS
// manager against the scripted provider; every result is freed exactly once.
#include <afxwin.h>

#include "control_test_util.h"

namespace {

using ctltest::ControlFixture;
using ctltest::Instance;
using ctltest::PumpUntil;

class Completions : public ControlFixture {
 protected:
  void Open(Instance& inst) {
    ASSERT_EQ(inst->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);
    ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
  }
  bool Drained() { return xfsmgr::LiveResults() == 0 && CContextMgr::GetInstance()->OutstandingDeliveries() == 0; }
};

struct CommandCase {
  DWORD command;
  std::string rule;  // how the provider answers
  std::vector<std::string> events;
  const char* place;  // the recorded error code, if any
  const char* value;
};

TEST_F(Completions, CommandTable) {
  auto& a = NewInstance();
  auto& other = NewInstance();
  Open(a);
  const CommandCase cases[] = {
      {WFS_CMD_PTR_CONTROL_MEDIA, "", {"ControlMediaComplete(EJECT,CUT)"}, nullptr, nullptr},
      {WFS_CMD_PTR_CONTROL_MEDIA, "hr=-14", {"FatalError(CMD_PTR_CONTROL_MEDIA,-14)"}, "6K", "[-14]"},
      {WFS_CMD_PTR_PRINT_FORM, "", {"PrintFormComplete"}, nullptr, nullptr},
      {WFS_CMD_PTR_PRINT_FORM, "hr=-48", {"Timeout"}, nullptr, nullptr},
      {WFS_CMD_PTR_PRINT_FORM, "hr=-14", {"FatalError(CMD_PTR_PRINT_FORM,-14)"}, "6L", "[-14]"},
      {WFS_CMD_PTR_READ_FORM, "fields=Name=Ann|Sum=1,5", {"ReadFormComplete(Name=Ann,Sum=1,5)"}, nullptr, nullptr},
      {WFS_CMD_PTR_READ_FORM, "hr=-4", {"AcceptCancelled"}, nullptr, nullptr},
      {WFS_CMD_PTR_READ_FORM, "hr=-48", {"Timeout"}, nullptr, nullptr},
      {WFS_CMD_PTR_READ_FORM, "nopayload", {"FatalError(CMD_PTR_READ_FORM,-15)"}, "6M", "[-15]"},
      {WFS_CMD_PTR_READ_FORM, "hr=-14", {"FatalError(CMD_PTR_READ_FORM,-14)"}, "6M", "[-14]"},
      {WFS_CMD_PTR_RAW_DATA, "raw=0AFF", {"SendRawDataComplete( AFF)"}, nullptr, nullptr},
      {WFS_CMD_PTR_RAW_DATA, "nopayload", {"SendRawDataComplete()"}, nullptr, nullptr},
      {WFS_CMD_PTR_RAW_DATA, "hr=-48", {"FatalError(CMD_PTR_RAW_DATA,-48)"}, "6N", "[-48]"},
      {WFS_CMD_PTR_MEDIA_EXTENTS, "ext=300,200", {"MediaExtentsComplete(300,200)"}, nullptr, nullptr},
      {WFS_CMD_PTR_MEDIA_EXTENTS, "nopayload", {}, nullptr, nullptr},
      {WFS_CMD_PTR_MEDIA_EXTENTS, "hr=-52", {"FatalError(CMD_PTR_MEDIA_EXTENTS,-52)"}, "6O", "[-52]"},
      {WFS_CMD_PTR_RESET_COUNT, "", {"ResetCountComplete"}, nullptr, nullptr},
      {WFS_CMD_PTR_RESET_COUNT, "hr=-14", {"FatalError(CMD_PTR_RESET_COUNT,-14)"}, nullptr, nullptr},
      {WFS_CMD_PTR_READ_IMAGE, "", {"FatalError(CMD_PTR_READ_IMAGE,0)"}, "6Q", "[0]"},
      {WFS_CMD_PTR_RESET, "", {"ResetComplete"}, nullptr, nullptr},
      {WFS_CMD_PTR_RESET, "hr=-14", {"FatalError(CMD_PTR_RESET,-14)"}, "6R", "[-14]"},
      {WFS_CMD_PTR_RETRACT_MEDIA, "bin=2", {"RetractMediaComplete(2)"}, nullptr, nullptr},
      {WFS_CMD_PTR_RETRACT_MEDIA, "hr=-48", {"Timeout"}, nullptr, nullptr},
      {WFS_CMD_PTR_RETRACT_MEDIA, "nopayload", {"FatalError(CMD_PTR_RETRACT_MEDIA,-15)"}, "6S", "[-15]"},
      {WFS_CMD_PTR_RETRACT_MEDIA, "hr=-114", {"FatalError(CMD_PTR_RETRACT_MEDIA,-114)"}, "6S", "[-114]"},
      {WFS_CMD_PTR_DISPENSE_PAPER, "", {"DispensePaperComplete"}, nullptr, nullptr},
      {WFS_CMD_PTR_DISPENSE_PAPER, "hr=-48", {"Timeout"}, nullptr, nullptr},
      {WFS_CMD_PTR_DISPENSE_PAPER, "hr=-14", {"FatalError(CMD_PTR_DISPENSE_PAPER,-14)"}, "6T", "[-14]"},
      // Execute events go to the issuing instance, before its completion.
      {WFS_CMD_PTR_PRINT_FORM, "events=exe:102", {"MediaInserted", "PrintFormComplete"}, nullptr, nullptr},
      {WFS_CMD_PTR_PRINT_FORM, "events=exe:103",
       {"FatalError(EXEE_PTR_FIELDERROR,-15)", "PrintFormComplete"}, "65", "[NULL]"},
      {WFS_CMD_PTR_PRINT_FORM, "events=exe:101", {"FatalError(,-15)", "PrintFormComplete"}, "65", "[101]"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + " " + c.rule);
    Script("rule once execute " + std::to_string(c.command) + " " + c.rule);
    a.control.events.clear();
    const size_t records = c.place ? CountErrorCodes(c.place, c.value) : 0;
    DWORD word = WFS_PTR_CTRLEJECT | WFS_PTR_CTRLCUT;
    LPVOID data = c.command == WFS_CMD_PTR_CONTROL_MEDIA ? &word : nullptr;
    ASSERT_EQ(a->Execute(c.command, &data, 60000), WFS_SUCCESS);
    EXPECT_EQ(a->GetRunningCommandCount(), 1u);
    ASSERT_TRUE(PumpUntil([&] { return a->GetRunningCommandCount() == 0 && Drained(); }));
    // An execute event's handler refreshes first, and the completion, already queued, is handled
    // inside that refresh: the order of the two is not the point here.
    std::vector<std::string> got = a.control.events, want = c.events;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    if (c.place) {
      EXPECT_EQ(CountErrorCodes(c.place, c.value), records + 1);
    }
  }
  // Cancelling the running read form: the provider answers the cancel.
  a.control.events.clear();
  EXPECT_EQ(a->Execute(PTR_CMD_CANCEL_READ_FORM, nullptr, 0), WFS_SUCCESS);  // none runs: nothing
  const size_t before = CountRequests("execute 103");
  Script("rule once execute 103 hold");
  ASSERT_EQ(a->Execute(WFS_CMD_PTR_READ_FORM, nullptr, 300000), WFS_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return CountRequests("execute 103") > before; }));
  EXPECT_EQ(a->Execute(PTR_CMD_CANCEL_READ_FORM, nullptr, 0), WFS_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return a->GetRunningCommandCount() == 0 && Drained(); }));
  EXPECT_EQ(a.control.events, std::vector<std::string>{"AcceptCancelled"});
  EXPECT_EQ(CountRequests("cancel"), 1u);

  // The command events reached the issuing instance only; each completion refreshed the status.
  EXPECT_TRUE(other.control.events.empty());
  EXPECT_GE(CountRequests("getinfo 101"), std::size(cases));
  // A read form's values are kept; the reset-count failure was neither traced nor recorded.
  EXPECT_EQ(CountTraces("WFS_CMD_PTR_RESET_COUNT"), 0u);
  EXPECT_EQ(CountTraces("[ERROR] PTRService::HandleReadImage: A fatal error occured while processing "
                        "WFS_CMD_PTR_READ_IMAGE. Error Code {0}."),
            1u);
}

TEST_F(Completions, MediaControlNamesAndRawDataOnTheWire) {
  auto& a = NewInstance();
  Open(a);
  // A set bit without a name gives an empty element.
  DWORD word = WFS_PTR_CTRLEJECT | WFS_PTR_CTRLPARK | 0x4000;
  LPVOID data = &word;
  ASSERT_EQ(a->Execute(WFS_CMD_PTR_CONTROL_MEDIA, &data, 60000), WFS_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return a->GetRunningCommandCount() == 0 && Drained(); }));
  EXPECT_EQ(a.control.events, std::vector<std::string>{"ControlMediaComplete(EJECT,PARK,)"});
  BYTE bytes[] = {0x1B, 0x40};
  WFSPTRRAWDATA raw{WFS_PTR_INPUTDATA, 2, bytes};
  data = &raw;
  ASSERT_EQ(a->Execute(WFS_CMD_PTR_RAW_DATA, &data, 60000), WFS_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return a->GetRunningCommandCount() == 0 && Drained(); }));
  bool seen = false;
  // Present, wInputData 1, four-byte length 2, the bytes.
  for (const auto& r : Requests()) {
    seen = seen || (r.rfind("execute 104 ", 0) == 0 && r.size() > 18 && r.substr(r.size() - 18) == "010100020000001B40");
  }
  EXPECT_TRUE(seen) << "raw data request not as sent";
}

TEST_F(Completions, LocksAndEvents) {
  auto& a = NewInstance();
  auto& b = NewInstance();
  Open(a);
  struct LockCase {
    bool lock;
    std::string rule;
    std::string event;
  };
  const LockCase locks[] = {
      {true, "", "LockGranted"},
      {false, "", "LockReleased"},
      {true, "hr=-48", "LockTimeout"},
      {true, "hr=-14", "FatalError(LOCK,-14)"},
      {false, "hr=-37", "FatalError(UNLOCK,-37)"},
  };
  for (const LockCase& c : locks) {
    SCOPED_TRACE(c.event);
    Script(std::string("rule once ") + (c.lock ? "lock" : "unlock") + " * " + c.rule);
    a.control.events.clear();
    ASSERT_EQ(c.lock ? a->RequestLock(60000) : a->ReleaseLock(), WFS_SUCCESS);
    ASSERT_TRUE(PumpUntil([&] { return !a.control.events.empty() && Drained(); }));
    EXPECT_EQ(a.control.events, std::vector<std::string>{c.event});
  }
  EXPECT_TRUE(b.control.events.empty());

  // Service, user and system events reach both instances; each reports an error for itself.
  struct EventCase {
    const char* cls;
    DWORD id;
    std::vector<std::string> events;
    const char* trace;
    const char* place;
    const char* value;
  };
  const EventCase events[] = {
      {"svc", WFS_SRVE_PTR_MEDIAINSERTED, {}, "WFS_SRVE_PTR_MEDIAINSERTED event occurred.", nullptr, nullptr},
      {"svc", WFS_SRVE_PTR_MEDIATAKEN, {}, nullptr, nullptr, nullptr},  // nobody waits
      {"svc", WFS_SRVE_PTR_MEDIADETECTED, {"FatalError(,-15)"}, "WFS_SRVE_PTR_MEDIADETECTED event occured.", "64",
       "[NULL]"},
      {"svc", 150, {"FatalError(,-15)"}, "There is no matched service event. lpResult->u.dwEventID {150}", "64",
       "[150]"},
      {"usr", WFS_USRE_PTR_PAPERTHRESHOLD, {}, "WFS_USRE_PTR_PAPERTHRESHOLD event occurred. But, it isn't passed",
       nullptr, nullptr},
      {"usr", WFS_USRE_PTR_TONERTHRESHOLD, {}, "WFS_USRE_PTR_TONERTHRESHOLD event occurred.", nullptr, nullptr},
      {"usr", WFS_USRE_PTR_LAMPTHRESHOLD, {"FatalError(,-15)"}, "There is no matched user event.", "63", "[110]"},
      {"sys", WFS_SYSE_DEVICE_STATUS, {}, nullptr, nullptr, nullptr},
  };
  for (const EventCase& e : events) {
    SCOPED_TRACE(std::string(e.cls) + " " + std::to_string(e.id));
    a.control.events.clear();
    b.control.events.clear();
    const size_t traces = e.trace ? CountTraces(e.trace) : 0;
    const size_t records = e.place ? CountErrorCodes(e.place, e.value) : 0;
    const size_t refreshes = CountRequests("getinfo 101");
    Script(std::string("inject ") + e.cls + " " + std::to_string(e.id));
    // Each instance refreshes the status first.
    ASSERT_TRUE(PumpUntil([&] { return CountRequests("getinfo 101") >= refreshes + 2 && Drained(); }));
    EXPECT_EQ(a.control.events, e.events);
    EXPECT_EQ(b.control.events, e.events);
    if (e.trace) {
      EXPECT_EQ(CountTraces(e.trace), traces + 2);
    }
    if (e.place) {
      EXPECT_EQ(CountErrorCodes(e.place, e.value), records + 2);
    }
  }
}

// A recording main window for the WM_CLOSE of the policy.
class MainWindow : public CWnd {
 public:
  int closes = 0;

 protected:
  void OnClose() override { ++closes; }
};

class ErrorPolicy : public ControlFixture {};

TEST_F(ErrorPolicy, SrvModeAndErrHandleTable) {
  struct Case {
    DWORD srvMode, errHandle;
    bool fatal, close;
  };
  const Case cases[] = {{0, 1, true, false},  {1, 1, true, false},  {0, 0, false, true},
                        {1, 0, false, false}, {2, 1, false, false}, {0, 2, false, false}};
  CWinApp app(L"Host");
  MainWindow main;
  ASSERT_TRUE(main.CreateEx(0, NULL, L"HostMain", 0, 0, 0, 0, 0, NULL, NULL));
  app.m_pMainWnd = &main;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.srvMode) + "/" + std::to_string(c.errHandle));
    SetPolicy(c.srvMode, c.errHandle);
    CContextMgr::DestroyInstance();
    Instance inst(false);
    main.closes = 0;
    inst->DoErrorStatus(WFS_EXECUTE_COMPLETE, WFS_CMD_PTR_PRINT_FORM, WFS_ERR_HARDWARE_ERROR);
    ctltest::PumpQueued();
    EXPECT_EQ(inst.control.events, c.fatal ? std::vector<std::string>{"FatalError(CMD_PTR_PRINT_FORM,-14)"}
                                           : std::vector<std::string>{});
    EXPECT_EQ(main.closes, c.close ? 1 : 0);
  }
  app.m_pMainWnd = nullptr;
  EXPECT_EQ(CountTraces("FireFatalError {Action[CMD_PTR_PRINT_FORM], Result[-14]"), 2u);
}

}  // namespace
