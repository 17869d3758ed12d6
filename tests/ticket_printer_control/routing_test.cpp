// The context window's routing of results to the instances' message windows, the synchronous
// wait, and what happens when a result cannot be delivered (results made as the manager makes
// them, posted to the context window as the manager posts them).
#include <cstring>

#include "control_test_util.h"

namespace {

using ctltest::ControlFixture;
using ctltest::Instance;
using ctltest::NewResult;
using ctltest::PumpUntil;
using ctltest::Watchdog;

class Routing : public ControlFixture {
 protected:
  HWND Context() { return CContextMgr::GetInstance()->GetContextWindow(); }
  void Post(UINT msg, LPWFSRESULT r) { ASSERT_TRUE(PostMessageW(Context(), msg, 0, reinterpret_cast<LPARAM>(r))); }
  // A status result with device state `device`, every other state unknown.
  LPWFSRESULT StatusResult(ULONG id, WORD device) {
    void* buf = nullptr;
    LPWFSRESULT r = NewResult(id, WFS_SUCCESS, WFS_INF_PTR_STATUS, sizeof(WFSPTRSTATUS), &buf);
    auto* st = static_cast<WFSPTRSTATUS*>(buf);
    st->fwDevice = device;
    st->fwMedia = 4;
    for (WORD& p : st->fwPaper) p = 4;
    st->fwToner = st->fwInk = st->fwLamp = 4;
    return r;
  }
  bool Drained() { return xfsmgr::LiveResults() == 0 && CContextMgr::GetInstance()->OutstandingDeliveries() == 0; }
  // The manager's report that session `service` is lost.
  LPWFSRESULT Disconnect(HSERVICE service) {
    LPWFSRESULT r = NewResult(0, WFS_ERR_CONNECTION_LOST, WFS_SYSE_APP_DISCONNECT);
    r->hService = service;
    return r;
  }
};

TEST_F(Routing, ContextWindowAndMessageWindowsAsTheControlMakesThem) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  ASSERT_NE(Context(), nullptr);
  wchar_t text[64] = {0};
  GetClassNameW(Context(), text, 64);
  EXPECT_STREQ(text, L"TicketPrinterContextWindow");
  GetWindowTextW(Context(), text, 64);
  EXPECT_STREQ(text, L"TicketPrinterContextWindow");
  EXPECT_FALSE(IsWindowVisible(Context()));
  EXPECT_EQ(ctx->GetSrvMode(), 0u);
  EXPECT_EQ(ctx->GetErrHandle(), 1u);
  EXPECT_FALSE(ctx->IsOpened());
  // Indexes are never reused.
  auto* first = new Instance;
  EXPECT_EQ(first->index(), 1);
  delete first;
  auto& second = NewInstance();
  EXPECT_EQ(second.index(), 2);
  GetWindowTextW(second.hwnd(), text, 64);
  EXPECT_STREQ(text, L"PTRMsgWnd2");
  CContextMgr::WindowEntry e{};
  EXPECT_FALSE(ctx->LookupWindow(1, &e));
  ASSERT_TRUE(ctx->LookupWindow(2, &e));
  EXPECT_EQ(e.hWnd, second.hwnd());
  EXPECT_EQ(e.dwReserved, 0u);
}

TEST_F(Routing, PolicyValuesComeFromTheRegistry) {
  SetPolicy(1, 0);
  CContextMgr* ctx = CContextMgr::GetInstance();
  EXPECT_EQ(ctx->GetSrvMode(), 1u);
  EXPECT_EQ(ctx->GetErrHandle(), 0u);
}

// Broadcasts reach every instance and are freed once, after the last; targeted results reach
// only their own instance; a result nobody asked for is freed.
TEST_F(Routing, BroadcastsTargetsAndStrays) {
  auto& a = NewInstance();
  auto& b = NewInstance();
  CContextMgr* ctx = CContextMgr::GetInstance();
  ctx->SetRegistered(TRUE);

  Post(WFS_GETINFO_COMPLETE, StatusResult(900, 0));
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
  EXPECT_EQ(a.control.events, std::vector<std::string>{"DeviceStatusChanged(DEVONLINE)"});
  EXPECT_EQ(b.control.events, std::vector<std::string>{"DeviceStatusChanged(DEVONLINE)"});

  // Freed only after the second window has processed it.
  Post(WFS_GETINFO_COMPLETE, StatusResult(901, 4));
  EXPECT_TRUE(PumpUntil([&] { return a.control.events.size() == 2; }));
  EXPECT_EQ(xfsmgr::LiveResults(), 1u);
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
  EXPECT_EQ(b.control.events.size(), 2u);

  // A command completion and an execute event reach the issuing instance only (the execute
  // event keeps the request entry for the completion).
  ctx->SetRequestWindow(902, b.index());
  Post(WFS_EXECUTE_EVENT, NewResult(902, WFS_SUCCESS, WFS_EXEE_PTR_MEDIAINSERTED));
  Post(WFS_EXECUTE_COMPLETE, NewResult(902, WFS_SUCCESS, WFS_CMD_PTR_RESET));
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
  EXPECT_EQ(b.control.Count("MediaInserted"), 1u);
  EXPECT_EQ(b.control.Count("ResetComplete"), 1u);
  EXPECT_EQ(a.control.Count("MediaInserted") + a.control.Count("ResetComplete"), 0u);
  EXPECT_FALSE(ctx->LookupRequest(902, nullptr));

  // A service event reaches everyone; a completion of an unknown request is freed unseen.
  Post(WFS_SERVICE_EVENT, NewResult(0, WFS_SUCCESS, WFS_SRVE_PTR_MEDIAINSERTED));
  Post(WFS_EXECUTE_COMPLETE, NewResult(903, WFS_SUCCESS, WFS_CMD_PTR_RESET));
  Post(WFS_LOCK_COMPLETE, NewResult(904, WFS_SUCCESS, 0));
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
  EXPECT_EQ(a.control.Count("ResetComplete") + b.control.Count("ResetComplete"), 1u);
  EXPECT_EQ(CountTraces("WFS_SRVE_PTR_MEDIAINSERTED event occurred."), 2u);
  EXPECT_EQ(CountTraces("message=" + std::to_string(WFS_SERVICE_EVENT)), 1u);
  EXPECT_EQ(a.control.Count("LockGranted") + b.control.Count("LockGranted"), 0u);
}

TEST_F(Routing, BroadcastWithoutWindowsIsFreedAtOnce) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  Post(WFS_USER_EVENT, NewResult(0, WFS_SUCCESS, WFS_USRE_PTR_PAPERTHRESHOLD));
  Post(WFS_GETINFO_COMPLETE, StatusResult(905, 0));
  EXPECT_TRUE(PumpUntil([&] { return xfsmgr::LiveResults() == 0; }));
  EXPECT_EQ(ctx->OutstandingDeliveries(), 0u);
}

// A register (or deregister) completion that no wait announced is not waited for inside the
// window procedure: it is routed like the others.
TEST_F(Routing, RegisterCompletionWithoutItsHandshakeDoesNotBlock) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  const UINT messages[] = {WFS_REGISTER_COMPLETE, WFS_DEREGISTER_COMPLETE};
  for (UINT msg : messages) {
    Post(msg, NewResult(906, WFS_SUCCESS, 0));
    HANDLE handshake = ctx->GetEvent();
    Watchdog dog(ctltest::kWaitMs, [handshake] { SetEvent(handshake); });
    ctltest::PumpQueued();
    dog.Disarm();
    EXPECT_FALSE(dog.fired()) << "the window procedure waited for a handshake nobody gives: " << msg;
    EXPECT_TRUE(PumpUntil([&] { return xfsmgr::LiveResults() == 0; }));
  }
}

// A quit that arrives while a wait pumps ends the wait as failed and stays for the outer loop.
TEST_F(Routing, QuitInsideAWaitIsPostedAgainAndTheWaitFails) {
  auto& a = NewInstance();
  PostQuitMessage(7);
  Watchdog dog(ctltest::kWaitMs, ctltest::QuitThisThread());
  const LONG r = a->WaitForCompletion(908, FALSE);
  dog.Disarm();
  EXPECT_FALSE(dog.fired());
  EXPECT_EQ(r, WFS_ERR_CANCELED);
  MSG m{};
  ASSERT_TRUE(PeekMessageW(&m, NULL, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit was swallowed";
  EXPECT_EQ(m.wParam, 7u);
  // The wait is over: the request no longer counts as pending.
  CContextMgr::GetInstance()->AddPendingRequest(1);
  EXPECT_TRUE(CContextMgr::GetInstance()->IsRequestDone(908));
}

// A completion that cannot reach its instance's window ends that instance's wait (as failed)
// and is freed: an instance without a window, a window gone with the result still queued.
TEST_F(Routing, UndeliverableCompletionsSettleTheirWaiterAndAreFreed) {
  auto& windowless = NewInstance(false);
  CContextMgr* ctx = CContextMgr::GetInstance();
  struct Case {
    UINT msg;
    DWORD code;
  };
  const Case cases[] = {{WFS_OPEN_COMPLETE, 0},
                        {WFS_CLOSE_COMPLETE, 0},
                        {WFS_REGISTER_COMPLETE, 0},
                        {WFS_GETINFO_COMPLETE, WFS_INF_PTR_STATUS}};
  ULONG id = 910;
  for (const Case& c : cases) {
    ++id;
    Post(c.msg, c.msg == WFS_GETINFO_COMPLETE ? StatusResult(id, 0) : NewResult(id, WFS_SUCCESS, c.code));
    Watchdog dog(ctltest::kWaitMs, ctltest::QuitThisThread());
    const LONG r = windowless->WaitForCompletion(id, c.msg == WFS_REGISTER_COMPLETE);
    dog.Disarm();
    EXPECT_FALSE(dog.fired()) << "message " << c.msg;
    EXPECT_EQ(r, WFS_ERR_INTERNAL_ERROR) << "message " << c.msg;
    EXPECT_EQ(xfsmgr::LiveResults(), 0u) << "message " << c.msg;
  }

  // A window that is gone while its instance is still listed: nothing can be posted to it.
  auto& gone = NewInstance();
  ASSERT_TRUE(DestroyWindow(gone.hwnd()));
  Post(WFS_SERVICE_EVENT, NewResult(0, WFS_SUCCESS, WFS_SRVE_PTR_MEDIAINSERTED));
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));

  // The window goes while a broadcast and a completion for it are still queued.
  auto& a = NewInstance();
  auto& b = NewInstance();
  ctx->SetRequestWindow(920, b.index());
  Post(WFS_GETINFO_COMPLETE, StatusResult(921, 0));
  Post(WFS_CLOSE_COMPLETE, NewResult(920, WFS_SUCCESS, 0));
  ASSERT_TRUE(PumpUntil([&] { return ctx->OutstandingDeliveries() == 2; }));
  b.Destroy();
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
  (void)a;
}

// An instance destroyed by its host inside one of its own waits: the wait, the handler and the
// message window all return without touching it, and the result is still freed once.
TEST_F(Routing, InstanceDestroyedInsideItsOwnWait) {
  auto& a = NewInstance();
  auto& b = NewInstance();
  CContextMgr* ctx = CContextMgr::GetInstance();
  a.control.onEvent = [&](const std::string& e) {
    if (e.rfind("SendRawDataComplete", 0) == 0) a.Destroy();
  };
  // A raw-data command of A completes while A waits for something else.
  LPVOID data = nullptr;
  ctx->SetRequestWindow(930, a.index());
  void* buf = nullptr;
  LPWFSRESULT done = NewResult(930, WFS_SUCCESS, WFS_CMD_PTR_RAW_DATA, sizeof(WFSPTRRAWDATAIN), &buf);
  (void)data;
  Post(WFS_EXECUTE_COMPLETE, done);
  Watchdog dog(ctltest::kWaitMs, ctltest::QuitThisThread());
  const LONG r = a->WaitForCompletion(931, FALSE);
  dog.Disarm();
  EXPECT_FALSE(dog.fired()) << "the wait went on for a destroyed instance";
  EXPECT_EQ(r, WFS_ERR_CANCELED);
  EXPECT_FALSE(a.alive());
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
  // The other instance goes on as before.
  ctx->SetRegistered(TRUE);
  Post(WFS_GETINFO_COMPLETE, StatusResult(932, 0));
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
  EXPECT_EQ(b.control.Count("DeviceStatusChanged(DEVONLINE)"), 1u);
}

}  // namespace

namespace {

// Event data that the manager does not carry for this provider, as published, and a completion
// that matches no running command.
TEST_F(Routing, EventDataAndCompletionsWithoutTheirCommand) {
  auto& a = NewInstance();
  auto& b = NewInstance();
  CContextMgr* ctx = CContextMgr::GetInstance();

  // Field error and warning: the names (cut to 1023 characters) and the failure code.
  std::string longName(1500, 'n');
  struct Field {
    DWORD id;
    const char* form;
    std::string field;
    WORD failure;
    std::string event;
  };
  const Field fields[] = {
      {WFS_EXEE_PTR_FIELDERROR, "Ticket", "Amount", 2, "FieldError(Ticket,Amount,2)"},
      {WFS_EXEE_PTR_FIELDWARNING, "Ticket", longName, 5, "FieldWarning(Ticket," + longName.substr(0, 1023) + ",5)"},
  };
  ULONG id = 940;
  for (const Field& f : fields) {
    ++id;
    ctx->SetRequestWindow(id, a.index());
    void* buf = nullptr;
    LPWFSRESULT r = NewResult(id, WFS_SUCCESS, f.id, sizeof(WFSPTRFIELDFAIL), &buf);
    LPVOID form = nullptr, field = nullptr;
    ASSERT_EQ(WFMAllocateMore(ULONG(std::strlen(f.form) + 1), r, &form), WFS_SUCCESS);
    ASSERT_EQ(WFMAllocateMore(ULONG(f.field.size() + 1), r, &field), WFS_SUCCESS);
    std::memcpy(form, f.form, std::strlen(f.form) + 1);
    std::memcpy(field, f.field.c_str(), f.field.size() + 1);
    auto* fail = static_cast<WFSPTRFIELDFAIL*>(buf);
    fail->lpszFormName = static_cast<LPSTR>(form);
    fail->lpszFieldName = static_cast<LPSTR>(field);
    fail->wFailure = f.failure;
    Post(WFS_EXECUTE_EVENT, r);
    ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
    EXPECT_EQ(a.control.events, std::vector<std::string>{f.event});
    a.control.events.clear();
  }
  EXPECT_EQ(CountTraces("FireFieldError {FormName[Ticket], FieldName[Amount], Failure[2]}"), 1u);

  // Media detected: the position's name and the bin, on every instance.
  void* buf = nullptr;
  LPWFSRESULT detected = NewResult(0, WFS_SUCCESS, WFS_SRVE_PTR_MEDIADETECTED, sizeof(WFSPTRMEDIADETECTED), &buf);
  static_cast<WFSPTRMEDIADETECTED*>(buf)->wPosition = 2;
  static_cast<WFSPTRMEDIADETECTED*>(buf)->usRetractBinNumber = 1;
  Post(WFS_SERVICE_EVENT, detected);
  ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
  EXPECT_EQ(a.control.events, std::vector<std::string>{"MediaDetected(JAMMED,1)"});
  EXPECT_EQ(b.control.events, std::vector<std::string>{"MediaDetected(JAMMED,1)"});

  // A control-media completion whose command is not known here: dispatched, with no actions.
  a.control.events.clear();
  ctx->SetRequestWindow(950, a.index());
  Post(WFS_EXECUTE_COMPLETE, NewResult(950, WFS_SUCCESS, WFS_CMD_PTR_CONTROL_MEDIA));
  ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
  EXPECT_EQ(a.control.events, std::vector<std::string>{"ControlMediaComplete()"});

  // A raw-data answer that claims bytes but has none gives the empty response.
  a.control.events.clear();
  ctx->SetRequestWindow(951, a.index());
  void* rawBuf = nullptr;
  LPWFSRESULT raw = NewResult(951, WFS_SUCCESS, WFS_CMD_PTR_RAW_DATA, sizeof(WFSPTRRAWDATAIN), &rawBuf);
  static_cast<WFSPTRRAWDATAIN*>(rawBuf)->ulSize = 5;
  Post(WFS_EXECUTE_COMPLETE, raw);
  ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
  EXPECT_EQ(a.control.events, std::vector<std::string>{"SendRawDataComplete()"});

  // A disconnect reaches every instance; both report it and the session is closed for all.
  a.control.events.clear();
  b.control.events.clear();
  ctx->SetOpened(TRUE);
  ctx->SetRegistered(TRUE);
  ctx->SetService(9);
  Post(WFS_SYSTEM_EVENT, Disconnect(9));
  ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
  EXPECT_EQ(a.control.events, std::vector<std::string>{"FatalError(SYSE_APP_DISCONNECT,-54)"});
  EXPECT_EQ(b.control.events, std::vector<std::string>{"FatalError(SYSE_APP_DISCONNECT,-54)"});
  EXPECT_FALSE(ctx->IsOpened());
  EXPECT_FALSE(ctx->IsRegistered());
  EXPECT_EQ(ctx->GetService(), 0);
}

// A disconnect reports the loss of the process's open session, and only that: not of a session
// closed since, nor of another session than the open one. The first instance's report closes the
// session; a session opened again meanwhile is not closed by the other instances' reports.
TEST_F(Routing, DisconnectOfTheOpenSessionOnly) {
  auto& a = NewInstance();
  auto& b = NewInstance();
  CContextMgr* ctx = CContextMgr::GetInstance();
  const struct {
    const char* what;
    BOOL opened;
    HSERVICE open;
    HSERVICE lost;
    size_t reports;
  } rows[] = {
      {"closed", FALSE, 0, 9, 0},
      {"closed, same handle as before", FALSE, 0, 0, 0},
      {"another session lost", TRUE, 9, 8, 0},
      {"the open session lost", TRUE, 9, 9, 1},
  };
  for (const auto& r : rows) {
    a.control.events.clear();
    b.control.events.clear();
    ctx->SetOpened(r.opened);
    ctx->SetRegistered(r.opened);
    ctx->SetService(r.open);
    Post(WFS_SYSTEM_EVENT, Disconnect(r.lost));
    ASSERT_TRUE(PumpUntil([&] { return Drained(); })) << r.what;
    EXPECT_EQ(a.control.Count("FatalError(SYSE_APP_DISCONNECT,-54)"), r.reports) << r.what;
    EXPECT_EQ(b.control.Count("FatalError(SYSE_APP_DISCONNECT,-54)"), r.reports) << r.what;
    EXPECT_EQ(a.control.events.size(), r.reports) << r.what;
    EXPECT_EQ(ctx->IsOpened(), r.opened && !r.reports) << r.what;
  }

  // The first instance's handler opens a session again (handle 10) before the second reports.
  a.control.events.clear();
  b.control.events.clear();
  ctx->SetOpened(TRUE);
  ctx->SetRegistered(TRUE);
  ctx->SetService(9);
  a.control.onEvent = [ctx](const std::string&) {
    ctx->SetService(10);
    ctx->SetOpened(TRUE);
    ctx->SetRegistered(TRUE);
  };
  Post(WFS_SYSTEM_EVENT, Disconnect(9));
  ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
  a.control.onEvent = nullptr;
  EXPECT_EQ(b.control.events, std::vector<std::string>{"FatalError(SYSE_APP_DISCONNECT,-54)"});
  EXPECT_TRUE(ctx->IsOpened());
  EXPECT_TRUE(ctx->IsRegistered());
  EXPECT_EQ(ctx->GetService(), 10);
  ctx->SetOpened(FALSE);
  ctx->SetRegistered(FALSE);
  ctx->SetService(0);
}

// Results still queued at the context window when the context goes are freed with it.
TEST_F(Routing, ResultsQueuedForTheContextWindowGoWithIt) {
  NewInstance();
  Post(WFS_SERVICE_EVENT, NewResult(0, WFS_SUCCESS, WFS_SRVE_PTR_MEDIAINSERTED));
  Post(WFS_GETINFO_COMPLETE, StatusResult(960, 0));
  EXPECT_EQ(xfsmgr::LiveResults(), 2u);
  CContextMgr::DestroyInstance();
  EXPECT_EQ(xfsmgr::LiveResults(), 0u);
}

// A message window takes only what the context window routed to it: the same message numbers
// from anywhere else (another process, a stray post) are left alone.
TEST_F(Routing, MessageWindowsIgnoreWhatWasNotRoutedToThem) {
  auto& a = NewInstance();
  auto& b = NewInstance();
  ASSERT_TRUE(PostMessageW(a.hwnd(), WFS_SERVICE_EVENT, 0x1234, 0));
  ASSERT_TRUE(PostMessageW(a.hwnd(), WFS_GETINFO_COMPLETE, 0, 0x5678));
  LPWFSRESULT r = NewResult(0, WFS_SUCCESS, WFS_SRVE_PTR_MEDIAINSERTED);
  ASSERT_TRUE(PostMessageW(a.hwnd(), WFS_SERVICE_EVENT, 0, reinterpret_cast<LPARAM>(r)));
  ctltest::PumpQueued();
  EXPECT_TRUE(a.control.events.empty());
  EXPECT_EQ(CountTraces("WFS_SRVE_PTR_MEDIAINSERTED event occurred."), 0u);
  // Not ours to free either: the stray result is still the poster's.
  EXPECT_EQ(xfsmgr::LiveResults(), 1u);
  WFSFreeResult(r);
  // A delivery meant for one window does not count for another.
  CContextMgr* ctx = CContextMgr::GetInstance();
  ctx->SetRequestWindow(961, a.index());
  Post(WFS_EXECUTE_COMPLETE, NewResult(961, WFS_SUCCESS, WFS_CMD_PTR_RESET));
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
  EXPECT_EQ(a.control.Count("ResetComplete"), 1u);
  EXPECT_TRUE(b.control.events.empty());
}

}  // namespace
