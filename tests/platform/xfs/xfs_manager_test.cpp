// The XFS manager and the framework's run entry, through the published API, against the scripted
// provider program. Each case starts its own provider; the cases group what shares one.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

#include "xfs_test_util.h"

namespace {

using namespace xfstest;

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

class ServeTest : public XfsFixture {};

TEST_F(ServeTest, OneProviderAnswersEveryRequestOfTheService) {
  Start();
  Inbox& in = NewInbox();
  HSERVICE h = Open(in);
  ASSERT_NE(h, 0);
  EXPECT_EQ(CountCalls("DeviceOpen"), 1u);

  // Status: the device's block, as WFSPTRSTATUS.
  SetStatus("6 5 1 2 0 4");
  LPWFSRESULT r = GetInfo(in, h, WFS_INF_PTR_STATUS);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  EXPECT_EQ(+r->u.dwCommandCode, 101u);
  auto* st = static_cast<WFSPTRSTATUS*>(r->lpBuffer);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(+st->fwDevice, 6);
  EXPECT_EQ(+st->fwMedia, 5);
  EXPECT_EQ(+st->fwPaper[0], 1);
  EXPECT_EQ(+st->fwPaper[1], 2);
  EXPECT_EQ(+st->fwPaper[2], 0);
  EXPECT_EQ(+st->fwPaper[3], 4);
  EXPECT_EQ(+st->fwPaper[15], 0);
  EXPECT_EQ(+st->fwToner, 3);
  EXPECT_EQ(+st->fwInk, 3);
  EXPECT_EQ(+st->fwLamp, 3);
  EXPECT_EQ(+st->usMediaOnStacker, 3);
  EXPECT_EQ(+st->lppRetractBins, nullptr);
  EXPECT_EQ(+st->lpszExtra, nullptr);

  // Capabilities: block A position -> WFSPTRCAPS field, as the architecture document gives them.
  ClearCalls();
  r = GetInfo(in, h, WFS_INF_PTR_CAPABILITIES);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(+r->hResult, WFS_SUCCESS);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"FillInfoBlockA", "FillInfoBlockB", "FillInfoBlockC"}));
  auto* c = static_cast<WFSPTRCAPS*>(r->lpBuffer);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(+c->wClass, 1);
  EXPECT_EQ(+c->fwType, 0x0001);            // A+0
  EXPECT_EQ(+c->bCompound, 1);              // A+4
  EXPECT_EQ(+c->fwReadForm, 0x0040);        // A+12
  EXPECT_EQ(+c->fwWriteForm, 0x0003);       // A+16
  EXPECT_EQ(+c->fwExtents, 0x0002);         // A+20
  EXPECT_EQ(+c->usMaxMediaOnStacker, 7);    // A+24
  EXPECT_EQ(+c->bAcceptMedia, 1);           // A+28
  EXPECT_EQ(+c->bMultiPage, 0);             // A+32
  EXPECT_EQ(+c->fwPaperSources, 0x0006);    // A+36
  EXPECT_EQ(+c->fwImageType, 0x0004);       // A+40
  EXPECT_EQ(+c->fwFrontImageColorFormat, 0x0002);  // A+44
  EXPECT_EQ(+c->fwBackImageColorFormat, 0x0001);   // A+48
  EXPECT_EQ(+c->fwCodelineFormat, 0x0004);  // A+52
  EXPECT_EQ(+c->fwImageSource, 0x0003);     // A+56
  EXPECT_EQ(+c->bDispensePaper, 1);         // A+60
  EXPECT_EQ(+c->fwControl, 0x2015);         // A+104
  EXPECT_EQ(+c->usRetractBins, 2);          // A+156, 16 bits
  ASSERT_NE(+c->lpusMaxRetract, nullptr);   // A+160, the list
  USHORT max[2];
  std::memcpy(max, c->lpusMaxRetract, sizeof max);
  EXPECT_EQ(max[0], 50);
  EXPECT_EQ(max[1], 60);
  EXPECT_EQ(+c->bMediaTaken, 1);            // A+168
  EXPECT_EQ(+c->fwCharSupport, 0x0001);     // A+192
  EXPECT_EQ(+c->wResolution, 0x0005);       // A+264
  ASSERT_NE(+c->lpszExtra, nullptr);        // B+208
  EXPECT_EQ(std::string(c->lpszExtra, 8), std::string("A=1\0B=2\0", 8));
  EXPECT_EQ(+c->lpszExtra[8], '\0');

  // Raw data reaches the device unchanged, zero bytes and all, inside a job.
  ClearCalls();
  const std::string bytes("^P|1|x\0\x01\xFF|^", 12);
  WFSPTRRAWDATA raw{WFS_PTR_NOINPUTDATA, ULONG(bytes.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data()))};
  r = Execute(in, h, WFS_CMD_PTR_RAW_DATA, &raw);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  EXPECT_EQ(+r->u.dwCommandCode, 104u);
  EXPECT_EQ(+r->lpBuffer, nullptr);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"CanPrintRaw", "BeginJob", "WriteRawData 12 " + Hex(bytes), "EndJob"}));
  // With input data asked for, an empty WFSPTRRAWDATAIN comes back.
  raw.wInputData = WFS_PTR_INPUTDATA;
  r = Execute(in, h, WFS_CMD_PTR_RAW_DATA, &raw);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(+r->lpBuffer, nullptr);
  EXPECT_EQ(+static_cast<WFSPTRRAWDATAIN*>(r->lpBuffer)->ulSize, 0u);

  // Raw data beyond what a message carries (1 MiB) never reaches the device.
  std::string huge(2u << 20, 'x');
  WFSPTRRAWDATA big{WFS_PTR_NOINPUTDATA, ULONG(huge.size()), reinterpret_cast<LPBYTE>(&huge[0])};
  ClearCalls();
  EXPECT_EQ(+Execute(in, h, WFS_CMD_PTR_RAW_DATA, &big)->hResult, WFS_ERR_INVALID_DATA);
  EXPECT_TRUE(Calls().empty());

  // Reset hands the media control over.
  ClearCalls();
  WFSPTRRESET reset{WFS_PTR_CTRLEJECT, 0};
  r = Execute(in, h, WFS_CMD_PTR_RESET, &reset);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  r = Execute(in, h, WFS_CMD_PTR_RESET, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"CanReset", "Reset 1", "CanReset", "Reset null"}));

  // Control media: every flag, in the framework's order, eject last.
  ClearCalls();
  DWORD control = 0x3FDF;  // every flag but retract
  r = Execute(in, h, WFS_CMD_PTR_CONTROL_MEDIA, &control);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"CanEject", "Flush", "Perforate", "PartialCut", "Cut", "Skip",
                                               "Stamp", "TurnMedia", "ForwardPage", "BackwardPage", "Alarm", "Stack",
                                               "Park", "Eject"}));
  // The first failure ends the sequence with its result.
  ClearCalls();
  Write("result.Cut", "7");
  control = WFS_PTR_CTRLCUT | WFS_PTR_CTRLFLUSH | WFS_PTR_CTRLEJECT;
  r = Execute(in, h, WFS_CMD_PTR_CONTROL_MEDIA, &control);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_ERR_UNSUPP_COMMAND);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"CanEject", "Flush", "Cut"}));
  Remove("result.Cut");
  control = WFS_PTR_CTRLRETRACT | WFS_PTR_CTRLCUT;
  ClearCalls();
  r = Execute(in, h, WFS_CMD_PTR_CONTROL_MEDIA, &control);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Cut", "RetractMedia 0 36"}));
  control = WFS_PTR_CTRLRETRACT | WFS_PTR_CTRLEJECT;
  r = Execute(in, h, WFS_CMD_PTR_CONTROL_MEDIA, &control);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_ERR_INVALID_DATA);

  // The other commands reach their operations.
  ClearCalls();
  USHORT bin = 2;
  r = Execute(in, h, WFS_CMD_PTR_RETRACT_MEDIA, &bin);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(+r->lpBuffer, nullptr);
  USHORT got;
  std::memcpy(&got, r->lpBuffer, sizeof got);
  EXPECT_EQ(got, 2);
  Execute(in, h, WFS_CMD_PTR_RESET_COUNT, &bin);
  WORD source = WFS_PTR_PAPERLOWER;
  Execute(in, h, WFS_CMD_PTR_DISPENSE_PAPER, &source);
  WFSPTRMEDIAUNIT unit{WFS_FRM_MM, 10, 10};
  r = Execute(in, h, WFS_CMD_PTR_MEDIA_EXTENTS, &unit);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(+r->lpBuffer, nullptr);
  EXPECT_EQ(+static_cast<WFSPTRMEDIAEXT*>(r->lpBuffer)->ulSizeX, 0u);
  WFSPTRIMAGEREQUEST image{};
  image.fwImageSource = WFS_PTR_IMAGEFRONT;
  r = Execute(in, h, WFS_CMD_PTR_READ_IMAGE, &image);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(+r->lpBuffer, nullptr);
  EXPECT_EQ(static_cast<LPWFSPTRIMAGE*>(r->lpBuffer)[0], nullptr);
  WFSPTRREADFORM form{};
  form.dwMediaControl = WFS_PTR_CTRLEJECT;
  Execute(in, h, WFS_CMD_PTR_READ_FORM, &form);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"RetractMedia 2 0", "ResetCount 2", "DispensePaper 4", "MediaExtents 1",
                                               "ReadImage 1", "ReadForm 1"}));

  // Device results -> XFS results.
  struct Row {
    const char* result;
    HRESULT want;
  };
  for (const Row& row : {Row{"0", WFS_SUCCESS}, Row{"6", WFS_ERR_HARDWARE_ERROR}, Row{"7", WFS_ERR_UNSUPP_COMMAND},
                         Row{"10", WFS_ERR_INVALID_DATA}, Row{"22", WFS_ERR_PTR_FORMNOTFOUND},
                         Row{"99", WFS_ERR_INTERNAL_ERROR}}) {
    Write("result.WriteRawData", row.result);
    raw.wInputData = WFS_PTR_NOINPUTDATA;
    r = Execute(in, h, WFS_CMD_PTR_RAW_DATA, &raw);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(+r->hResult, row.want) << "device result " << row.result;
    EXPECT_EQ(+r->lpBuffer, nullptr);
  }
  Remove("result.WriteRawData");

  // No forms are loaded; unknown commands and categories.
  r = GetInfo(in, h, WFS_INF_PTR_FORM_LIST);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  ASSERT_NE(+r->lpBuffer, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(r->lpBuffer), 2), std::string("\0\0", 2));
  r = GetInfo(in, h, WFS_INF_PTR_MEDIA_LIST);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(static_cast<char*>(r->lpBuffer)[0], '\0');
  EXPECT_EQ(+GetInfo(in, h, WFS_INF_PTR_QUERY_FORM)->hResult, -100);
  EXPECT_EQ(+GetInfo(in, h, WFS_INF_PTR_QUERY_MEDIA)->hResult, -108);
  EXPECT_EQ(+GetInfo(in, h, WFS_INF_PTR_QUERY_FIELD)->hResult, -100);
  EXPECT_EQ(+GetInfo(in, h, 108)->hResult, WFS_ERR_UNSUPP_CATEGORY);
  WFSPTRPRINTFORM print{};
  EXPECT_EQ(+Execute(in, h, WFS_CMD_PTR_PRINT_FORM, &print)->hResult, -100);
  EXPECT_EQ(+Execute(in, h, 111, nullptr)->hResult, WFS_ERR_UNSUPP_COMMAND);
  EXPECT_EQ(+Execute(in, h, WFS_CMD_PTR_RAW_DATA, nullptr)->hResult, WFS_ERR_INVALID_DATA);

  // A second start of the provider program is refused and leaves the first serving.
  const pid_t first = ProviderPid();
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"SERVICE:TestPrinter";
  ASSERT_TRUE(CreateProcessW(L"\\ATM\\XFS_TEST_PROVIDER.EXE", &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             nullptr, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 1u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  Write("pid", std::to_string(first));
  r = GetInfo(in, h, WFS_INF_PTR_STATUS);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  EXPECT_EQ(CountCalls("DeviceOpen"), 0u) << "the refused program never opened the device";

  // Each result is freed once; a second free or a stranger is refused.
  LPWFSRESULT once = GetInfo(in, h, WFS_INF_PTR_STATUS);
  ASSERT_NE(once, nullptr);
  in.FreeAll();
  EXPECT_EQ(xfsmgr::LiveResults(), 0u);
  EXPECT_EQ(WFSFreeResult(once), WFS_ERR_INVALID_RESULT);
  WFSRESULT stranger{};
  EXPECT_EQ(WFSFreeResult(&stranger), WFS_ERR_INVALID_RESULT);
  EXPECT_EQ(WFSFreeResult(nullptr), WFS_ERR_INVALID_RESULT);

  EXPECT_EQ(Close(in, h), WFS_SUCCESS);
  REQUESTID id;
  EXPECT_EQ(WFSAsyncGetInfo(h, WFS_INF_PTR_STATUS, nullptr, 0, in.hwnd(), &id), WFS_ERR_INVALID_HSERVICE);

  // Asked to stop, the provider closes the device.
  CleanUp();
  StopProviders();
  EXPECT_EQ(CountCalls("DeviceClose"), 1u);
}

// The manager counts the sessions it holds a handle for: each open adds one, each close and each
// open that fails takes one away.
TEST_F(ServeTest, TheLiveSessionCountFollowsOpensAndCloses) {
  Start();
  Inbox& in = NewInbox();
  EXPECT_EQ(xfsmgr::LiveSessions(), 0u);
  const HSERVICE first = Open(in);
  ASSERT_NE(first, 0);
  EXPECT_EQ(xfsmgr::LiveSessions(), 1u);
  const HSERVICE second = Open(in);
  ASSERT_NE(second, 0);
  EXPECT_EQ(xfsmgr::LiveSessions(), 2u);
  EXPECT_EQ(Open(in, "NoSuchPrinter", WFS_ERR_SERVICE_NOT_FOUND), 0);
  EXPECT_EQ(xfsmgr::LiveSessions(), 2u);
  EXPECT_EQ(Close(in, first), WFS_SUCCESS);
  EXPECT_EQ(xfsmgr::LiveSessions(), 1u);
  EXPECT_EQ(Close(in, second), WFS_SUCCESS);
  EXPECT_EQ(xfsmgr::LiveSessions(), 0u);
}

TEST_F(ServeTest, EventsReachTheWindowsRegisteredForTheirClass) {
  Start();
  Inbox& a = NewInbox();
  Inbox& b = NewInbox();
  HSERVICE h1 = Open(a);
  HSERVICE h2 = Open(b);  // a second session: another application of the same provider
  ASSERT_NE(h1, 0);
  ASSERT_NE(h2, 0);
  EXPECT_EQ(CountCalls("DeviceOpen"), 1u);
  Inbox& a2 = NewInbox();
  EXPECT_EQ(Register(a, h1, SERVICE_EVENTS), WFS_SUCCESS);
  EXPECT_EQ(Register(a, h1, USER_EVENTS | SYSTEM_EVENTS, a2.hwnd()), WFS_SUCCESS);
  EXPECT_EQ(Register(b, h2, SERVICE_EVENTS | USER_EVENTS | SYSTEM_EVENTS), WFS_SUCCESS);
  REQUESTID refused = 0;
  EXPECT_EQ(WFSAsyncRegister(h1, 16, a.hwnd(), a.hwnd(), &refused), WFS_ERR_INVALID_EVENT_CLASS);
  WaitForPolls();

  // A ticket at the exit, then taken: media taken, a service event.
  SetStatus("0 5 0");
  WaitForPolls();
  EXPECT_EQ(a.Count(WFS_SERVICE_EVENT), 0u);
  SetStatus("0 1 0");
  LPWFSRESULT e = a.WaitEvent(WFS_SERVICE_EVENT, WFS_SRVE_PTR_MEDIATAKEN);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(+e->hService, h1);
  EXPECT_EQ(+e->RequestID, 0u);
  EXPECT_EQ(+e->lpBuffer, nullptr);
  ASSERT_NE(b.WaitEvent(WFS_SERVICE_EVENT, WFS_SRVE_PTR_MEDIATAKEN), nullptr);
  EXPECT_EQ(+b.Events(WFS_SERVICE_EVENT, WFS_SRVE_PTR_MEDIATAKEN).front()->hService, h2);

  // Paper low: a user event with the supply and its state.
  SetStatus("0 1 1");
  e = a2.WaitEvent(WFS_USER_EVENT, WFS_USRE_PTR_PAPERTHRESHOLD);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(+e->lpBuffer, nullptr);
  auto* t = static_cast<WFSPTRPAPERTHRESHOLD*>(e->lpBuffer);
  EXPECT_EQ(+t->wPaperSource, WFS_PTR_PAPERUPPER);
  EXPECT_EQ(+t->wPaperThreshold, WFS_PTR_PAPERLOW);
  // The device state changes: a system event with the new state.
  SetStatus("4 1 1");
  e = a2.WaitEvent(WFS_SYSTEM_EVENT, WFS_SYSE_DEVICE_STATUS);
  ASSERT_NE(e, nullptr);
  auto* d = static_cast<WFSDEVSTATUS*>(e->lpBuffer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(+d->dwState, 4u);
  EXPECT_STREQ(d->lpszPhysicalName, "TestProvider");
  EXPECT_EQ(a.Count(WFS_USER_EVENT) + a.Count(WFS_SYSTEM_EVENT), 0u) << "a is registered for service events only";
  EXPECT_EQ(a2.Count(WFS_SERVICE_EVENT), 0u);

  // Deregistering user events (all windows of the session): paper out reaches b but not a2; the
  // system event that follows it shows that a2 would have had it by then.
  EXPECT_EQ(Simple(a, WFS_DEREGISTER_COMPLETE,
                   [&](REQUESTID* id) { return WFSAsyncDeregister(h1, USER_EVENTS, nullptr, a.hwnd(), id); }),
            WFS_SUCCESS);
  SetStatus("4 1 2");
  ASSERT_NE(b.WaitEvent(WFS_USER_EVENT, WFS_USRE_PTR_PAPERTHRESHOLD, 2), nullptr);
  SetStatus("0 1 2");
  ASSERT_NE(a2.WaitEvent(WFS_SYSTEM_EVENT, WFS_SYSE_DEVICE_STATUS, 2), nullptr);
  EXPECT_EQ(a2.Count(WFS_USER_EVENT), 1u);
  EXPECT_EQ(Simple(a, WFS_DEREGISTER_COMPLETE,
                   [&](REQUESTID* id) { return WFSAsyncDeregister(h1, USER_EVENTS, a2.hwnd(), a.hwnd(), id); }),
            WFS_ERR_NOT_REGISTERED);
  // Everything off for every window of the session.
  EXPECT_EQ(Simple(a, WFS_DEREGISTER_COMPLETE,
                   [&](REQUESTID* id) { return WFSAsyncDeregister(h1, 0, nullptr, a.hwnd(), id); }),
            WFS_SUCCESS);
  SetStatus("4 1 2");
  ASSERT_NE(b.WaitEvent(WFS_SYSTEM_EVENT, WFS_SYSE_DEVICE_STATUS, 3), nullptr);
  EXPECT_EQ(a2.Count(WFS_SYSTEM_EVENT), 2u);

  EXPECT_EQ(Close(a, h1), WFS_SUCCESS);
  EXPECT_EQ(Close(b, h2), WFS_SUCCESS);
}

}  // namespace

namespace {

using namespace xfstest;

class LockTest : public XfsFixture {
 protected:
  // A lock asked for; its completion is awaited by the caller.
  REQUESTID AsyncLock(Inbox& in, HSERVICE h, DWORD timeout) {
    REQUESTID id = 0;
    EXPECT_EQ(WFSAsyncLock(h, timeout, in.hwnd(), &id), WFS_SUCCESS);
    return id;
  }
  HRESULT Unlock(Inbox& in, HSERVICE h) {
    return Simple(in, WFS_UNLOCK_COMPLETE, [&](REQUESTID* id) { return WFSAsyncUnlock(h, in.hwnd(), id); });
  }
};

// The lock is the service's, across applications: another process holds it, then two sessions
// of this one; requests of other sessions meet WFS_ERR_LOCKED, locks wait for the holder, a
// close or the holder's death releases it, and a lock's wait ends at its time-out.
TEST_F(LockTest, OneHolderAtATimeAcrossApplications) {
  Start();
  HAPP appA = nullptr, appB = nullptr;
  ASSERT_EQ(WFSCreateAppHandle(&appA), WFS_SUCCESS);
  ASSERT_EQ(WFSCreateAppHandle(&appB), WFS_SUCCESS);
  EXPECT_NE(appA, appB);
  Inbox& a = NewInbox();
  Inbox& b = NewInbox();
  HSERVICE ha = Open(a, "TestPrinter", WFS_SUCCESS, appA);
  ASSERT_NE(ha, 0);
  // The other application, a program of its own, takes the lock.
  PROCESS_INFORMATION other{};
  std::wstring service = L"TestPrinter";
  ASSERT_TRUE(CreateProcessW(L"\\xfs_test_app.exe", &service[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             nullptr, &other));
  ASSERT_TRUE(Inbox::Pump([&] { return testsupport::HostPathExists(File("app_locked")) ||
                                       WaitForSingleObject(other.hProcess, 0) == WAIT_OBJECT_0; }));
  ASSERT_TRUE(testsupport::HostPathExists(File("app_locked")));

  // Anything answered later than an earlier request would have been: a status query.
  auto sync = [&](Inbox& in, HSERVICE h) { EXPECT_EQ(+GetInfo(in, h, WFS_INF_PTR_STATUS)->hResult, WFS_SUCCESS); };
  const std::string data = "^r|^";
  WFSPTRRAWDATA raw{WFS_PTR_NOINPUTDATA, ULONG(data.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(data.data()))};

  // The other process holds it.
  EXPECT_EQ(+Execute(a, ha, WFS_CMD_PTR_RAW_DATA, &raw)->hResult, WFS_ERR_LOCKED);
  sync(a, ha);  // queries are not locked out
  EXPECT_EQ(Unlock(a, ha), WFS_ERR_NOT_LOCKED);
  const REQUESTID waitA = AsyncLock(a, ha, WFS_INDEFINITE_WAIT);
  sync(a, ha);
  EXPECT_TRUE(a.Completions(WFS_LOCK_COMPLETE, waitA).empty());
  // Its death releases the lock to the waiter.
  Write("app_exit", "1");
  EXPECT_EQ(WaitForSingleObject(other.hProcess, kWaitMs), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(other.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(other.hProcess);
  CloseHandle(other.hThread);
  LPWFSRESULT r = a.Wait(WFS_LOCK_COMPLETE, waitA);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  EXPECT_EQ(+Execute(a, ha, WFS_CMD_PTR_RAW_DATA, &raw)->hResult, WFS_SUCCESS);
  EXPECT_EQ(Simple(a, WFS_LOCK_COMPLETE, [&](REQUESTID* id) { return WFSAsyncLock(ha, 0, a.hwnd(), id); }),
            WFS_SUCCESS)
      << "locking again what one holds";

  // A second application in this process: locked out, and its lock waits until its time-out.
  HSERVICE hb = Open(b, "TestPrinter", WFS_SUCCESS, appB);
  ASSERT_NE(hb, 0);
  EXPECT_EQ(+Execute(b, hb, WFS_CMD_PTR_RAW_DATA, &raw)->hResult, WFS_ERR_LOCKED);
  plat::ManualClock manual;
  plat::SetClock(&manual);
  const REQUESTID timed = AsyncLock(b, hb, 1000);
  sync(b, hb);
  manual.Advance(999);
  sync(b, hb);
  EXPECT_TRUE(b.Completions(WFS_LOCK_COMPLETE, timed).empty());
  manual.Advance(1);
  r = b.Wait(WFS_LOCK_COMPLETE, timed);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_ERR_TIMEOUT);
  plat::SetClock(nullptr);

  // Handed over by an unlock.
  const REQUESTID waitB = AsyncLock(b, hb, WFS_INDEFINITE_WAIT);
  sync(b, hb);
  EXPECT_TRUE(b.Completions(WFS_LOCK_COMPLETE, waitB).empty());
  EXPECT_EQ(Unlock(a, ha), WFS_SUCCESS);
  r = b.Wait(WFS_LOCK_COMPLETE, waitB);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  EXPECT_EQ(+Execute(a, ha, WFS_CMD_PTR_RAW_DATA, &raw)->hResult, WFS_ERR_LOCKED);
  EXPECT_EQ(+Execute(b, hb, WFS_CMD_PTR_RAW_DATA, &raw)->hResult, WFS_SUCCESS);

  // Released by the holder's close.
  const REQUESTID waitA2 = AsyncLock(a, ha, WFS_INDEFINITE_WAIT);
  EXPECT_EQ(Close(b, hb), WFS_SUCCESS);
  r = a.Wait(WFS_LOCK_COMPLETE, waitA2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  EXPECT_EQ(Close(a, ha), WFS_SUCCESS);
  EXPECT_EQ(WFSDestroyAppHandle(appA), WFS_SUCCESS);
  EXPECT_EQ(WFSDestroyAppHandle(appA), WFS_ERR_INVALID_APP_HANDLE);
  for (Inbox* in : {&a, &b}) {
    for (const auto& g : in->got()) {
      if (g.msg == WFS_OPEN_COMPLETE || g.msg == WFS_CLOSE_COMPLETE || g.msg == WFS_LOCK_COMPLETE ||
          g.msg == WFS_UNLOCK_COMPLETE || g.msg == WFS_GETINFO_COMPLETE || g.msg == WFS_EXECUTE_COMPLETE) {
        EXPECT_EQ(in->Completions(g.msg, g.res->RequestID).size(), 1u) << "one completion per request";
      }
    }
  }
}

// The state letter of a process: 'T' once a SIGSTOP has taken effect.
char ProcessState(pid_t pid) {
  const std::string stat = testsupport::ReadHostFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// The provider is stopped (SIGSTOP) past the bound in which it should confirm a lock's time-out,
// so the manager ends the lock itself; continued, the provider grants it after all. The
// application was told it holds no lock: the manager releases that grant, unless the application
// holds the lock anyway (granted by a later or an earlier request).
TEST_F(LockTest, AGrantAfterTheManagerEndedTheLockIsReleased) {
  testsupport::ScopedSetting bound("XFS_CANCEL_CONFIRM_MS", "4000");
  Start();
  Inbox& a = NewInbox();
  Inbox& b = NewInbox();
  const HSERVICE ha = Open(a);
  const HSERVICE hb = Open(b);
  ASSERT_NE(ha, 0);
  ASSERT_NE(hb, 0);
  const pid_t provider = ProviderPid();
  ASSERT_GT(provider, 0);
  plat::ManualClock manual;
  plat::SetClock(&manual);
  struct Restore {
    pid_t pid;
    ~Restore() {
      kill(pid, SIGCONT);
      plat::SetClock(nullptr);
    }
  } restore{provider};

  const std::string data = "^r|^";
  WFSPTRRAWDATA raw{WFS_PTR_NOINPUTDATA, ULONG(data.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(data.data()))};
  auto exec = [&](Inbox& in, HSERVICE h) {
    LPWFSRESULT r = Execute(in, h, WFS_CMD_PTR_RAW_DATA, &raw);
    return r ? HRESULT(r->hResult) : HRESULT(1);
  };
  // Done by the manager's thread alone: it has seen the clock as it is now, and has sent what was
  // asked for before.
  auto managerSync = [&] { EXPECT_EQ(Register(a, ha, SERVICE_EVENTS), WFS_SUCCESS); };
  // A query answered later than everything sent before on the connection of `ha` (the provider
  // answers locks and unlocks as it reads them, queries on a thread of their own).
  auto providerSync = [&] { EXPECT_EQ(+GetInfo(a, ha, WFS_INF_PTR_STATUS)->hResult, WFS_SUCCESS); };
  // A lock of `ha` with a time-out of 2 s, ended by the manager while the provider is stopped.
  auto lockEndedByTheManager = [&] {
    EXPECT_EQ(kill(provider, SIGSTOP), 0);
    EXPECT_TRUE(testsupport::PollUntil([&] { return ProcessState(provider) == 'T'; }, kWaitMs));
    const REQUESTID id = AsyncLock(a, ha, 2000);
    manual.Advance(2000);  // the time-out: the provider is asked to end it
    managerSync();
    EXPECT_TRUE(a.Completions(WFS_LOCK_COMPLETE, id).empty());
    manual.Advance(4000);  // the bound
    LPWFSRESULT r = a.Wait(WFS_LOCK_COMPLETE, id);
    EXPECT_EQ(r ? HRESULT(r->hResult) : HRESULT(1), WFS_ERR_TIMEOUT);
    return id;
  };

  // Nobody else holds it: the late grant is released, and the other application gets the lock.
  const REQUESTID ended = lockEndedByTheManager();
  ASSERT_EQ(kill(provider, SIGCONT), 0);
  providerSync();  // the provider has granted the lock by now
  const REQUESTID other = AsyncLock(b, hb, WFS_INDEFINITE_WAIT);
  LPWFSRESULT r = b.Wait(WFS_LOCK_COMPLETE, other);
  ASSERT_NE(r, nullptr) << "the lock ended by the manager is still held";
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  EXPECT_EQ(exec(a, ha), WFS_ERR_LOCKED);
  EXPECT_EQ(exec(b, hb), WFS_SUCCESS);
  EXPECT_EQ(Unlock(b, hb), WFS_SUCCESS);

  // The application locks again before the provider has answered: that lock is granted on the
  // strength of the late one, and stays.
  lockEndedByTheManager();
  const REQUESTID again = AsyncLock(a, ha, WFS_INDEFINITE_WAIT);
  managerSync();  // it has gone out behind the first
  ASSERT_EQ(kill(provider, SIGCONT), 0);
  r = a.Wait(WFS_LOCK_COMPLETE, again);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  providerSync();
  EXPECT_EQ(exec(b, hb), WFS_ERR_LOCKED);
  EXPECT_EQ(exec(a, ha), WFS_SUCCESS);

  // It holds the lock and locks again: the late grant of that changes nothing.
  lockEndedByTheManager();
  ASSERT_EQ(kill(provider, SIGCONT), 0);
  providerSync();  // the late grant has reached the manager
  providerSync();  // and whatever the manager sent on it has reached the provider
  EXPECT_EQ(exec(b, hb), WFS_ERR_LOCKED);
  EXPECT_EQ(exec(a, ha), WFS_SUCCESS);
  EXPECT_EQ(Unlock(a, ha), WFS_SUCCESS);
  EXPECT_EQ(exec(b, hb), WFS_SUCCESS);

  EXPECT_EQ(a.Completions(WFS_LOCK_COMPLETE, ended).size(), 1u);
  EXPECT_EQ(Close(a, ha), WFS_SUCCESS);
  EXPECT_EQ(Close(b, hb), WFS_SUCCESS);
  for (Inbox* in : {&a, &b}) {
    for (const auto& g : in->got()) {
      if (g.msg != WFS_SERVICE_EVENT) {
        EXPECT_EQ(in->Completions(g.msg, g.res->RequestID).size(), 1u) << "one completion per request";
      }
    }
  }
}

class CancelTest : public XfsFixture {};

TEST_F(CancelTest, CancelsAndTimeOutsEndEachRequestOnce) {
  Start();
  Inbox& in = NewInbox();
  HSERVICE h = Open(in);
  ASSERT_NE(h, 0);
  const std::string data = "AB";
  WFSPTRRAWDATA raw{WFS_PTR_NOINPUTDATA, 2, reinterpret_cast<LPBYTE>(const_cast<char*>(data.data()))};
  DWORD flush = WFS_PTR_CTRLFLUSH;
  auto exec = [&](DWORD cmd, void* d, DWORD timeout) {
    REQUESTID id = 0;
    EXPECT_EQ(WFSAsyncExecute(h, cmd, d, timeout, in.hwnd(), &id), WFS_SUCCESS);
    return id;
  };
  auto sync = [&] { EXPECT_EQ(+GetInfo(in, h, WFS_INF_PTR_STATUS)->hResult, WFS_SUCCESS); };
  auto result = [&](REQUESTID id) {
    LPWFSRESULT r = in.Wait(WFS_EXECUTE_COMPLETE, id);
    return r ? HRESULT(r->hResult) : HRESULT(1);
  };

  // A command that runs cannot be cancelled; those queued behind it can.
  Write("gate.WriteRawData", "1");
  const REQUESTID running = exec(WFS_CMD_PTR_RAW_DATA, &raw, 0);
  WaitForCall("WriteRawData 2 4142");
  const REQUESTID queued1 = exec(WFS_CMD_PTR_RAW_DATA, &raw, 0);
  const REQUESTID queued2 = exec(WFS_CMD_PTR_CONTROL_MEDIA, &flush, 0);
  const REQUESTID queued3 = exec(WFS_CMD_PTR_CONTROL_MEDIA, &flush, 0);
  EXPECT_EQ(WFSCancelAsyncRequest(h, queued1), WFS_SUCCESS);
  EXPECT_EQ(result(queued1), WFS_ERR_CANCELED);
  EXPECT_EQ(WFSCancelAsyncRequest(h, running), WFS_SUCCESS);
  EXPECT_EQ(WFSCancelAsyncRequest(h, 0), WFS_SUCCESS);  // all of the session
  EXPECT_EQ(result(queued2), WFS_ERR_CANCELED);
  EXPECT_EQ(result(queued3), WFS_ERR_CANCELED);
  EXPECT_EQ(WFSCancelAsyncRequest(h, queued1), WFS_ERR_INVALID_REQ_ID) << "it has ended";
  EXPECT_EQ(WFSCancelAsyncRequest(HSERVICE(h + 100), 0), WFS_ERR_INVALID_HSERVICE);
  sync();
  EXPECT_TRUE(in.Completions(WFS_EXECUTE_COMPLETE, running).empty());
  Remove("gate.WriteRawData");
  EXPECT_EQ(result(running), WFS_SUCCESS);
  EXPECT_EQ(CountCalls("Flush"), 0u) << "cancelled commands never reach the device";

  // Time-outs on the platform clock: one that runs, and one queued behind it.
  plat::ManualClock manual;
  plat::SetClock(&manual);
  Write("gate.WriteRawData", "1");
  const REQUESTID slow = exec(WFS_CMD_PTR_RAW_DATA, &raw, 5000);
  WaitForCall("WriteRawData 2 4142", 2);
  const REQUESTID behind = exec(WFS_CMD_PTR_CONTROL_MEDIA, &flush, 3000);
  sync();
  manual.Advance(2999);
  sync();
  EXPECT_TRUE(in.Completions(WFS_EXECUTE_COMPLETE, behind).empty());
  manual.Advance(1);
  EXPECT_EQ(result(behind), WFS_ERR_TIMEOUT);
  manual.Advance(1999);
  sync();
  EXPECT_TRUE(in.Completions(WFS_EXECUTE_COMPLETE, slow).empty());
  manual.Advance(1);
  EXPECT_EQ(result(slow), WFS_ERR_TIMEOUT);
  // The device finishes later; its answer is dropped.
  Remove("gate.WriteRawData");
  EXPECT_EQ(result(exec(WFS_CMD_PTR_CONTROL_MEDIA, &flush, 0)), WFS_SUCCESS);
  EXPECT_EQ(in.Completions(WFS_EXECUTE_COMPLETE, slow).size(), 1u);
  EXPECT_EQ(in.Completions(WFS_EXECUTE_COMPLETE, behind).size(), 1u);
  EXPECT_EQ(CountCalls("Flush"), 1u);

  // An open whose provider never comes to serve: its time-out, and a cancel.
  Write("hang", "1");
  RegisterService(L"HangPrinter", L"TestProvider", L"\\ATM\\xfs_test_provider.exe");
  HSERVICE hh = 0;
  REQUESTID openId = 0;
  WFSVERSION v1, v2;
  char name[] = "HangPrinter";
  ASSERT_EQ(WFSAsyncOpen(name, WFS_DEFAULT_HAPP, nullptr, 0, 2000, &hh, in.hwnd(), 0x0103, &v1, &v2, &openId),
            WFS_SUCCESS);
  EXPECT_NE(hh, 0);
  EXPECT_NE(hh, h);
  EXPECT_TRUE(testsupport::PollUntil([&] { return ProviderPid() != providers_.front(); }, kWaitMs))
      << "the provider program was started";
  manual.Advance(2000);
  LPWFSRESULT r = in.Wait(WFS_OPEN_COMPLETE, openId);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_ERR_TIMEOUT);
  REQUESTID id;
  EXPECT_EQ(WFSAsyncGetInfo(hh, WFS_INF_PTR_STATUS, nullptr, 0, in.hwnd(), &id), WFS_ERR_INVALID_HSERVICE);
  ASSERT_EQ(WFSAsyncOpen(name, WFS_DEFAULT_HAPP, nullptr, 0, 0, &hh, in.hwnd(), 0x0103, &v1, &v2, &openId),
            WFS_SUCCESS);
  EXPECT_EQ(WFSCancelAsyncRequest(hh, openId), WFS_SUCCESS);
  r = in.Wait(WFS_OPEN_COMPLETE, openId);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_ERR_CANCELED);
  plat::SetClock(nullptr);

  EXPECT_EQ(Close(in, h), WFS_SUCCESS);
  for (const auto& g : in.got()) EXPECT_EQ(in.Completions(g.msg, g.res->RequestID).size(), 1u);
}

// A provider never outlives the test that started it, whatever it is doing: also while it waits
// before serving, and when the test has ended but is not yet reaped (a runner may reap only once
// the test's output is closed, which the provider holds open).
TEST_F(ServeTest, AProviderEndsOnceItsOwnerHasEndedUnreaped) {
  Write("hang", "1");
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) _exit(0);
  testsupport::ScopedEnv ownerPid("XFS_TEST_OWNER_PID", std::to_string(owner));
  const std::string program = std::string(TEST_BIN_DIR) + "/xfs_test_provider";
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("SERVICE:TestPrinter"), nullptr};
  pid_t provider = 0;
  ASSERT_EQ(posix_spawn(&provider, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  const bool ended = testsupport::PollUntil([&] { return waitpid(provider, &status, WNOHANG) == provider; }, kWaitMs);
  if (!ended) {
    kill(provider, SIGKILL);
    waitpid(provider, &status, 0);
  }
  EXPECT_TRUE(ended) << "the provider still runs beside its ended owner";
  waitpid(owner, &status, 0);
}

class ProviderDeathTest : public XfsFixture {};

TEST_F(ProviderDeathTest, PendingRequestsEndAndTheNextOpenStartsItAgain) {
  Start();
  Inbox& in = NewInbox();
  HSERVICE h = Open(in);
  ASSERT_NE(h, 0);
  ASSERT_EQ(Register(in, h, SYSTEM_EVENTS), WFS_SUCCESS);
  const pid_t first = ProviderPid();
  const std::string data = "AB";
  WFSPTRRAWDATA raw{WFS_PTR_NOINPUTDATA, 2, reinterpret_cast<LPBYTE>(const_cast<char*>(data.data()))};
  Write("gate.WriteRawData", "1");
  REQUESTID running = 0, queued = 0, lockId = 0;
  ASSERT_EQ(WFSAsyncExecute(h, WFS_CMD_PTR_RAW_DATA, &raw, 0, in.hwnd(), &running), WFS_SUCCESS);
  WaitForCall("WriteRawData 2 4142");
  ASSERT_EQ(WFSAsyncExecute(h, WFS_CMD_PTR_RAW_DATA, &raw, 0, in.hwnd(), &queued), WFS_SUCCESS);
  ASSERT_EQ(WFSAsyncLock(h, 0, in.hwnd(), &lockId), WFS_SUCCESS);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  for (REQUESTID id : {running, queued}) {
    LPWFSRESULT r = in.Wait(WFS_EXECUTE_COMPLETE, id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(+r->hResult, WFS_ERR_CONNECTION_LOST);
  }
  LPWFSRESULT r = in.Wait(WFS_LOCK_COMPLETE, lockId);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_ERR_CONNECTION_LOST);
  r = in.WaitEvent(WFS_SYSTEM_EVENT, WFS_SYSE_APP_DISCONNECT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_ERR_CONNECTION_LOST);
  EXPECT_EQ(+r->hService, h);
  auto* disc = static_cast<WFSAPPDISC*>(r->lpBuffer);
  ASSERT_NE(disc, nullptr);
  EXPECT_STREQ(disc->lpszLogicalName, "TestPrinter");

  // The session is gone; its handle goes with the close that learns it.
  REQUESTID id = 0;
  EXPECT_EQ(WFSAsyncGetInfo(h, WFS_INF_PTR_STATUS, nullptr, 0, in.hwnd(), &id), WFS_ERR_CONNECTION_LOST);
  EXPECT_EQ(WFSAsyncClose(h, in.hwnd(), &id), WFS_ERR_CONNECTION_LOST);
  EXPECT_EQ(WFSAsyncClose(h, in.hwnd(), &id), WFS_ERR_INVALID_HSERVICE);

  // The next open starts the provider again.
  Remove("gate.WriteRawData");
  HSERVICE again = Open(in);
  ASSERT_NE(again, 0);
  EXPECT_NE(ProviderPid(), first);
  EXPECT_EQ(CountCalls("DeviceOpen"), 2u);
  r = Execute(in, again, WFS_CMD_PTR_RAW_DATA, &raw);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  EXPECT_EQ(Close(in, again), WFS_SUCCESS);
  for (const auto& g : in.got()) {
    if (g.msg != WFS_SYSTEM_EVENT) {
      EXPECT_EQ(in.Completions(g.msg, g.res->RequestID).size(), 1u);
    }
  }
}

class OpenErrorTest : public XfsFixture {};

TEST_F(OpenErrorTest, CallsAndOpensThatCannotSucceed) {
  Inbox& in = NewInbox();
  HSERVICE h = 0;
  REQUESTID id = 0;
  HAPP app = nullptr;
  WFSVERSION v, s1, s2;
  char name[] = "TestPrinter";
  EXPECT_EQ(WFSAsyncOpen(name, WFS_DEFAULT_HAPP, nullptr, 0, 0, &h, in.hwnd(), 0x0103, &s1, &s2, &id),
            WFS_ERR_NOT_STARTED);
  EXPECT_EQ(WFSCreateAppHandle(&app), WFS_ERR_NOT_STARTED);
  EXPECT_EQ(WFSCleanUp(), WFS_ERR_NOT_STARTED);
  EXPECT_EQ(WFSStartUp(3, nullptr), WFS_ERR_INVALID_POINTER);
  // Versions: high word the lowest the application takes, low word the highest; 3.00 here.
  EXPECT_EQ(WFSStartUp(0x00040004, &v), WFS_ERR_API_VER_TOO_HIGH);
  EXPECT_EQ(WFSStartUp(0x00000002, &v), WFS_ERR_API_VER_TOO_LOW);
  EXPECT_EQ(+v.wVersion, 0x0003);
  EXPECT_EQ(WFSStartUp(0x00000A03, &v), WFS_SUCCESS);  // up to 3.10
  started_ = true;
  EXPECT_EQ(+v.wVersion, 0x0003);
  EXPECT_EQ(WFSStartUp(3, &v), WFS_ERR_ALREADY_STARTED);

  EXPECT_EQ(WFSAsyncOpen(nullptr, WFS_DEFAULT_HAPP, nullptr, 0, 0, &h, in.hwnd(), 0x0103, &s1, &s2, &id),
            WFS_ERR_INVALID_POINTER);
  EXPECT_EQ(WFSAsyncOpen(name, WFS_DEFAULT_HAPP, nullptr, 0, 0, &h, nullptr, 0x0103, &s1, &s2, &id),
            WFS_ERR_INVALID_HWND);
  EXPECT_EQ(WFSAsyncOpen(name, reinterpret_cast<HAPP>(1234), nullptr, 0, 0, &h, in.hwnd(), 0x0103, &s1, &s2, &id),
            WFS_ERR_INVALID_APP_HANDLE);
  EXPECT_EQ(WFSAsyncGetInfo(77, WFS_INF_PTR_STATUS, nullptr, 0, in.hwnd(), &id), WFS_ERR_INVALID_HSERVICE);

  // Through the open's completion: no such logical service, another class, no program, a
  // program that ends without serving, a device that does not open.
  RegisterService(L"CashUnit", L"TestProvider", L"\\ATM\\xfs_test_provider.exe", L"CDM");
  RegisterService(L"GonePrinter", L"Gone", L"\\ATM\\NoSuchProgram.exe");
  RegisterService(L"QuitPrinter", L"TestProvider", L"\\ATM\\xfs_test_provider.exe");
  EXPECT_EQ(Open(in, "NoSuchPrinter", WFS_ERR_SERVICE_NOT_FOUND), 0);
  EXPECT_EQ(Open(in, "CashUnit", WFS_ERR_SERVICE_NOT_FOUND), 0);
  EXPECT_EQ(Open(in, "Test\\Printer", WFS_ERR_SERVICE_NOT_FOUND), 0);
  EXPECT_EQ(Open(in, "GonePrinter", WFS_ERR_INVALID_SERVPROV), 0);
  Write("exit_code", "5");
  EXPECT_EQ(Open(in, "QuitPrinter", WFS_ERR_INVALID_SERVPROV), 0);
  Remove("exit_code");
  Write("result.DeviceOpen", "6");
  EXPECT_EQ(Open(in, "TestPrinter", WFS_ERR_HARDWARE_ERROR), 0);
  EXPECT_EQ(Open(in, "testprinter", WFS_ERR_HARDWARE_ERROR), 0) << "the same service, whatever the case";
  EXPECT_EQ(CountCalls("DeviceOpen"), 1u);
  EXPECT_EQ(kill(ProviderPid(), 0), 0) << "it stays and answers";
}

}  // namespace
