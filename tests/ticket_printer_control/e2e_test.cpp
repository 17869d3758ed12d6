// End to end: the control's session through the XFS manager and the real provider program
// quellit, which drives the GEN5 printer simulator on a pseudo-terminal.
#include <dirent.h>
#include <limits.h>
#include <signal.h>

#include "../ticket_printer/printer_test_util.h"
#include "control_test_util.h"

namespace {

using ctltest::Instance;
using ctltest::PumpUntil;

const std::string kQuellit = std::string(TEST_BIN_DIR) + "/quellit";
const char kTemplate[] = "^P|0|1|00-0000-0000-0001-0042|TEST VENUE|TEST STREET|TEST CITY|||^";

// The quellit processes of this device root.
std::vector<pid_t> Providers(const std::string& root) { return ptest::ProgramsOfRoot(kQuellit, root); }

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() : sim_(5) {}
  ~EndToEnd() override {
    ctltest::PumpUntil([] { return xfsmgr::LiveResults() == 0; }, 2000);
    instances_.clear();
    CContextMgr::DestroyInstance();
    WFSCleanUp();
    for (pid_t pid : Providers(root_.path())) kill(pid, SIGTERM);
    EXPECT_TRUE(testsupport::PollUntil([&] { return Providers(root_.path()).empty(); }, 60000, 20));
    EXPECT_EQ(xfsmgr::LiveResults(), 0u) << "results not freed";
  }
  Instance& NewInstance() {
    instances_.push_back(std::make_unique<Instance>());
    return *instances_.back();
  }
  bool Drained() { return xfsmgr::LiveResults() == 0 && CContextMgr::GetInstance()->OutstandingDeliveries() == 0; }

  ptest::TempRoot root_{"tessaly-e2e"};
  testsupport::ScopedSetting rootForChildren_{"DEVICE_ROOT", root_.path()};
  testsupport::ScopedSetting debugOut_{"DEBUG_OUTPUT", root_.Host("debug.log")};
  ptest::Simulator sim_;
  std::vector<std::unique_ptr<Instance>> instances_;
};

TEST_F(EndToEnd, StatusQueryAndMediaTakenThroughQuellit) {
  ASSERT_TRUE(sim_.Ok());
  // quellit without "SERVICE:" writes its registration, which the manager then follows.
  ASSERT_EQ(testsupport::RunCommand(testsupport::ShellQuote(kQuellit)).status, 0);

  auto& a = NewInstance();
  a.control.mediaTakenWait = 60000;
  ASSERT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);
  ASSERT_EQ(Providers(root_.path()).size(), 1u);
  EXPECT_EQ(g_PtrCaps.wClass, WFS_SERVICE_CLASS_PTR);
  EXPECT_EQ(g_PtrStatus.GetDevice(), WFS_PTR_DEVONLINE);
  EXPECT_EQ(g_PtrStatus.GetMedia(), WFS_PTR_MEDIAPRESENT);
  EXPECT_EQ(g_PtrStatus.GetPaper(0), WFS_PTR_PAPERFULL);

  // A ticket: the template reaches the printer, whose status then shows it at the exit.
  sim_.Command("clear");
  std::string ticket = kTemplate;
  WFSPTRRAWDATA raw{WFS_PTR_NOINPUTDATA, ULONG(ticket.size()), reinterpret_cast<LPBYTE>(&ticket[0])};
  LPVOID data = &raw;
  ASSERT_EQ(a->Execute(WFS_CMD_PTR_RAW_DATA, &data, 300000), WFS_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return a.control.CountPrefix("SendRawDataComplete") == 1 && Drained(); }));
  EXPECT_EQ(sim_.Command("commands"), std::string("OK ") + kTemplate);
  EXPECT_TRUE(PumpUntil([&] {
    a->GetInfo(WFS_INF_PTR_STATUS, nullptr, 300000);
    return g_PtrStatus.GetMedia() == WFS_PTR_MEDIAENTERING;
  }));
  EXPECT_EQ(a.control.Count("MediaStatusChanged(ENTERING)"), 1u);

  // Eject and wait for the ticket to be taken.
  DWORD word = WFS_PTR_CTRLEJECT;
  data = &word;
  ASSERT_EQ(a->Execute(WFS_CMD_PTR_CONTROL_MEDIA, &data, 300000), WFS_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return a.control.Count("ControlMediaComplete(EJECT)") == 1; }));
  EXPECT_TRUE(a->IsWaitingForMediaTaken());
  EXPECT_EQ(a.control.Count("MediaTaken"), 0u);
  sim_.Command("ticket off");
  EXPECT_TRUE(PumpUntil([&] { return a.control.Count("MediaTaken") == 1; }));
  EXPECT_FALSE(a->IsWaitingForMediaTaken());
  EXPECT_EQ(a.control.Count("Timeout"), 0u);
  EXPECT_EQ(a.control.CountPrefix("FatalError"), 0u);

  EXPECT_EQ(a->CloseSessionSync(), WFS_SUCCESS);
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
}

}  // namespace
