// The program quellit behind the XFS manager, against the GEN5 printer simulator on a
// pseudo-terminal: the manager finds the service through quellit's own registration and starts
// "quellit SERVICE:TicketPrinter"; the tests are XFS applications in this process.
#include <signal.h>

#include <string>
#include <vector>

#include "../printer_test_util.h"
#include "QuellitEntry.h"
#include "XfsManagerStats.h"
#include "xfs_app.h"

namespace {

using xfstest::App;

const char kTemplate[] = "^P|0|1|00-0000-0000-0001-0042|TEST VENUE|TEST STREET|TEST CITY|||^";
const std::string kQuellit = std::string(TEST_BIN_DIR) + "/quellit";

class QuellitXfsTest : public ::testing::Test {
 protected:
  explicit QuellitXfsTest(int busyMs = 300) : sim_(5, busyMs) {}
  void SetUp() override {
    ASSERT_TRUE(sim_.Ok());
    ASSERT_EQ(WFSStartUp(0x00030003, &version_), WFS_SUCCESS);
  }
  void TearDown() override {
    xfstest::Pump(0);
    xfstest::FreeInbox();
    StopProviders();
    WFSCleanUp();
    EXPECT_EQ(xfsmgr::LiveResults(), 0u) << "every result is freed once";
  }
  // The provider's trace lines, for failure messages.
  std::string ProviderTrace() const { return testsupport::ReadHostFile(root_.Host("JQTrace/TICKET.log")); }
  std::vector<pid_t> Providers() const { return ptest::ProgramsOfRoot(kQuellit, root_.path()); }
  // Asks the providers of this device root to stop, as the machine's shutdown would.
  void StopProviders() {
    for (pid_t pid : Providers()) kill(pid, SIGTERM);
    EXPECT_TRUE(testsupport::PollUntil([&] { return Providers().empty(); }, 60000, 20)) << "a provider went on";
  }
  // Raw data as the application hands it over.
  static WFSPTRRAWDATA Raw(std::string& bytes) {
    WFSPTRRAWDATA raw{};
    raw.wInputData = WFS_PTR_NOINPUTDATA;
    raw.ulSize = ULONG(bytes.size());
    raw.lpbData = reinterpret_cast<LPBYTE>(&bytes[0]);
    return raw;
  }
  // Waits (polling the status through the manager) until the media state is `media`.
  bool WaitMedia(App& app, WORD media) {
    return testsupport::PollUntil(
        [&] {
          xfstest::PtrStatus s;
          return app.Status(s) && s.media == media;
        },
        20000, 50);
  }

  ptest::TempRoot root_;
  testsupport::ScopedSetting rootForChildren_{"DEVICE_ROOT", root_.path()};
  testsupport::ScopedSetting debugOut_{"DEBUG_OUTPUT", root_.Host("debug.log")};
  ptest::Simulator sim_;
  WFSVERSION version_{};
};

// One application: the registration by the program itself, then open, status, capabilities, raw
// data, eject and media taken, reset and close; every result freed once.
TEST_F(QuellitXfsTest, OneApplicationThroughTheManager) {
  // quellit without "SERVICE:" registers itself, shows its message box and ends with 0.
  const auto reg = testsupport::RunCommand(testsupport::ShellQuote(kQuellit));
  ASSERT_EQ(reg.status, 0);
  EXPECT_NE(testsupport::ReadHostFile(root_.Host("debug.log")).find("Cannot launch command console."),
            std::string::npos);
  EXPECT_STREQ(GetRegString("SOFTWARE\\ATM\\DEVINFO\\TicketPrinter", "ComPort", ""), "COM5");
  EXPECT_TRUE(Providers().empty()) << "registration starts no service";

  App app;
  app.OpenAndWait();
  ASSERT_EQ(Providers().size(), 1u);
  app.RegisterAndWait();

  xfstest::PtrStatus s;
  ASSERT_TRUE(app.Status(s));
  EXPECT_EQ(s.device, WFS_PTR_DEVONLINE);
  EXPECT_EQ(s.media, WFS_PTR_MEDIAPRESENT);
  EXPECT_EQ(s.paper, WFS_PTR_PAPERFULL);
  EXPECT_EQ(s.toner, 3);  // not supported
  EXPECT_EQ(s.ink, 3);
  EXPECT_EQ(s.lamp, 3);

  REQUESTID id = 0;
  ASSERT_EQ(app.GetInfo(WFS_INF_PTR_CAPABILITIES, id), WFS_SUCCESS);
  LPWFSRESULT caps = app.Completion(WFS_GETINFO_COMPLETE, id);
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(HRESULT(caps->hResult), WFS_SUCCESS);
  EXPECT_EQ(DWORD(caps->u.dwCommandCode), DWORD(WFS_INF_PTR_CAPABILITIES));
  const void* capsBuffer = caps->lpBuffer;
  ASSERT_NE(capsBuffer, nullptr);
  EXPECT_EQ(WORD(static_cast<const WFSPTRCAPS*>(capsBuffer)->wClass), WFS_SERVICE_CLASS_PTR);
  EXPECT_EQ(WFSFreeResult(caps), WFS_SUCCESS);
  EXPECT_EQ(WFSFreeResult(caps), WFS_ERR_INVALID_RESULT) << "a result is freed once";

  // The template reaches the printer unchanged; the ticket then waits at the exit.
  sim_.Command("clear");
  std::string ticket = kTemplate;
  WFSPTRRAWDATA raw = Raw(ticket);
  ASSERT_EQ(app.Execute(WFS_CMD_PTR_RAW_DATA, &raw, id), WFS_SUCCESS);
  app.Expect(WFS_EXECUTE_COMPLETE, id, WFS_SUCCESS);
  EXPECT_EQ(sim_.Command("commands"), std::string("OK ") + kTemplate);
  EXPECT_TRUE(WaitMedia(app, WFS_PTR_MEDIAENTERING));

  DWORD control = WFS_PTR_CTRLEJECT;
  ASSERT_EQ(app.Execute(WFS_CMD_PTR_CONTROL_MEDIA, &control, id), WFS_SUCCESS);
  app.Expect(WFS_EXECUTE_COMPLETE, id, WFS_SUCCESS);
  EXPECT_FALSE(app.Event(WFS_SERVICE_EVENT, WFS_SRVE_PTR_MEDIATAKEN, 0)) << "the ticket is still there";
  sim_.Command("ticket off");
  EXPECT_TRUE(app.Event(WFS_SERVICE_EVENT, WFS_SRVE_PTR_MEDIATAKEN, 20000)) << ProviderTrace();

  // Reset without media control: the printer gets the reset command, the code is "System OK.".
  sim_.Command("clear");
  WFSPTRRESET reset{};
  reset.dwMediaControl = 0;
  ASSERT_EQ(app.Execute(WFS_CMD_PTR_RESET, &reset, id), WFS_SUCCESS);
  app.Expect(WFS_EXECUTE_COMPLETE, id, WFS_SUCCESS);
  EXPECT_EQ(sim_.Command("commands"), "OK ^r|^");
  EXPECT_STREQ(GetRegString(TICKET_REG_ERRORCODE, "TicketPrinter", ""), "0000000");
  // The provider mapped area 5 of its device root while it started, and publishes there.
  const std::string area = testsupport::ReadHostFile(root_.Host(".platform/nvram/area05.bin"));
  ASSERT_EQ(area.size(), 4096u);
  EXPECT_EQ(area.substr(1170, 8), std::string("0000000\0", 8));
  EXPECT_EQ(area.substr(1178, 11), std::string("V 06.00.03\0", 11));

  app.CloseAndWait();
}

// Two applications at once on one provider; a lock held by one of them. The framework's own poll
// does not come round during this test: its events come from the status requests, each of which
// is a poll as well, so a ticket taken between two of its own polls is still reported.
TEST_F(QuellitXfsTest, TwoApplicationsAndALock) {
  testsupport::ScopedSetting noOwnPoll("XFS_STATUS_POLL_MS", "3600000");
  QuellitRegister();
  App a, b;
  a.OpenAndWait();
  b.OpenAndWait();
  EXPECT_EQ(Providers().size(), 1u) << "one provider serves both";
  a.RegisterAndWait();
  b.RegisterAndWait();

  REQUESTID id = 0, bLock = 0;
  ASSERT_EQ(a.Lock(id), WFS_SUCCESS);
  a.Expect(WFS_LOCK_COMPLETE, id, WFS_SUCCESS);
  // While A holds the lock, B's command is refused and nothing reaches the printer; its query is
  // answered.
  sim_.Command("clear");
  std::string t1 = kTemplate;
  WFSPTRRAWDATA raw1 = Raw(t1);
  ASSERT_EQ(b.Execute(WFS_CMD_PTR_RAW_DATA, &raw1, id), WFS_SUCCESS);
  b.Expect(WFS_EXECUTE_COMPLETE, id, WFS_ERR_LOCKED);
  xfstest::PtrStatus s;
  EXPECT_TRUE(b.Status(s));
  EXPECT_EQ(sim_.Command("commands"), "OK ");
  // B's own lock waits for A's unlock.
  ASSERT_EQ(b.Lock(bLock), WFS_SUCCESS);
  std::string t2 = kTemplate;
  WFSPTRRAWDATA raw2 = Raw(t2);
  ASSERT_EQ(a.Execute(WFS_CMD_PTR_RAW_DATA, &raw2, id), WFS_SUCCESS);
  a.Expect(WFS_EXECUTE_COMPLETE, id, WFS_SUCCESS);
  EXPECT_EQ(b.Completion(WFS_LOCK_COMPLETE, bLock, 0), nullptr) << "A still holds the lock";
  ASSERT_EQ(a.Unlock(id), WFS_SUCCESS);
  a.Expect(WFS_UNLOCK_COMPLETE, id, WFS_SUCCESS);
  b.Expect(WFS_LOCK_COMPLETE, bLock, WFS_SUCCESS);
  // Now A is the one refused.
  DWORD control = WFS_PTR_CTRLEJECT;
  ASSERT_EQ(a.Execute(WFS_CMD_PTR_CONTROL_MEDIA, &control, id), WFS_SUCCESS);
  a.Expect(WFS_EXECUTE_COMPLETE, id, WFS_ERR_LOCKED);
  ASSERT_EQ(b.Execute(WFS_CMD_PTR_CONTROL_MEDIA, &control, id), WFS_SUCCESS);
  b.Expect(WFS_EXECUTE_COMPLETE, id, WFS_SUCCESS);
  EXPECT_EQ(sim_.Command("commands"), std::string("OK ") + kTemplate);

  // Both applications see the ticket taken.
  EXPECT_TRUE(WaitMedia(a, WFS_PTR_MEDIAENTERING));
  sim_.Command("ticket off");
  EXPECT_TRUE(WaitMedia(b, WFS_PTR_MEDIAPRESENT));
  EXPECT_TRUE(a.Event(WFS_SERVICE_EVENT, WFS_SRVE_PTR_MEDIATAKEN, 20000));
  EXPECT_TRUE(b.Event(WFS_SERVICE_EVENT, WFS_SRVE_PTR_MEDIATAKEN, 20000));

  ASSERT_EQ(b.Unlock(id), WFS_SUCCESS);
  b.Expect(WFS_UNLOCK_COMPLETE, id, WFS_SUCCESS);
  a.CloseAndWait();
  b.CloseAndWait();
}

// A printer that stays busy for a minute after each command holds a raw-data request for its
// whole wait, long enough to cancel the request queued behind it and to kill the provider.
class QuellitXfsBusyPrinterTest : public QuellitXfsTest {
 protected:
  QuellitXfsBusyPrinterTest() : QuellitXfsTest(60000) {}
};

TEST_F(QuellitXfsBusyPrinterTest, CancelAndAProviderKilledInTheMiddleOfARequest) {
  QuellitRegister();
  App app;
  app.OpenAndWait();
  app.RegisterAndWait();
  const std::vector<pid_t> first = Providers();
  ASSERT_EQ(first.size(), 1u);

  sim_.Command("clear");
  std::string t1 = kTemplate, t2 = kTemplate;
  WFSPTRRAWDATA raw1 = Raw(t1), raw2 = Raw(t2);
  REQUESTID running = 0, queued = 0;
  ASSERT_EQ(app.Execute(WFS_CMD_PTR_RAW_DATA, &raw1, running), WFS_SUCCESS);
  ASSERT_EQ(app.Execute(WFS_CMD_PTR_RAW_DATA, &raw2, queued), WFS_SUCCESS);
  ASSERT_TRUE(testsupport::PollUntil([&] { return sim_.Command("commands") != "OK "; }, 20000, 20));

  // The queued request ends as cancelled; the running one goes on.
  ASSERT_EQ(WFSCancelAsyncRequest(app.Service(), queued), WFS_SUCCESS);
  app.Expect(WFS_EXECUTE_COMPLETE, queued, WFS_ERR_CANCELED);
  EXPECT_EQ(sim_.Command("commands"), std::string("OK ") + kTemplate)
      << "the cancelled data never reached the printer";

  // The provider dies in the middle of the running request: it completes with an error.
  ASSERT_EQ(kill(first[0], SIGKILL), 0);
  app.Expect(WFS_EXECUTE_COMPLETE, running, WFS_ERR_CONNECTION_LOST);
  EXPECT_TRUE(app.Event(WFS_SYSTEM_EVENT, WFS_SYSE_APP_DISCONNECT, 20000));

  // The next open starts the provider again.
  App again;
  again.OpenAndWait();
  const std::vector<pid_t> second = Providers();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  xfstest::PtrStatus s;
  EXPECT_TRUE(again.Status(s));
  again.CloseAndWait();
}

}  // namespace
