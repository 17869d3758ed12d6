// The session through the real XFS manager against the scripted provider: open, queries, close,
// and the state the context keeps.
#include "control_test_util.h"

namespace {

using ctltest::ControlFixture;
using ctltest::PumpUntil;

class Session : public ControlFixture {
 protected:
  bool Drained() { return xfsmgr::LiveResults() == 0 && CContextMgr::GetInstance()->OutstandingDeliveries() == 0; }
};

TEST_F(Session, OpenQueryBroadcastAndClose) {
  Script(
      "status dev=0 media=1 paper=0,1,4,4,4,4,4,4,4,4,4,4,4,4,4,2 toner=0 ink=3 lamp=3 stacker=2 bins=0:4 "
      "extra=Firmware=2.1|Serial=77\n"
      "caps fwControl=0x0095 usRetractBins=1 maxretract=40 wResolution=3 extra=Model=Fake");
  auto& a = NewInstance();
  auto& b = NewInstance();
  CContextMgr* ctx = CContextMgr::GetInstance();
  ASSERT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);
  EXPECT_TRUE(ctx->IsOpened());
  EXPECT_TRUE(ctx->IsRegistered());
  EXPECT_NE(ctx->GetService(), 0);
  EXPECT_FALSE(ctx->m_bStatusStale);
  EXPECT_FALSE(ctx->m_bCapsStale);
  // Capabilities first, then the status; the caches hold both and nothing was fired.
  std::vector<std::string> infos;
  for (const auto& r : Requests()) {
    std::istringstream in(r);
    std::string kind, code;
    in >> kind >> code;
    if (kind == "getinfo" || kind == "open") infos.push_back(kind + " " + code);
  }
  ASSERT_GE(infos.size(), 3u);
  EXPECT_EQ(infos[0], "open 0");
  EXPECT_EQ(infos[1], "getinfo 102");
  EXPECT_EQ(infos[2], "getinfo 101");
  EXPECT_EQ(g_PtrCaps.fwControl, 0x0095);
  EXPECT_EQ(g_PtrCaps.usMaxRetract, std::vector<USHORT>{40});
  EXPECT_EQ(g_PtrStatus.GetDevice(), 0);
  EXPECT_EQ(g_PtrStatus.GetPaper(15), 2);
  EXPECT_EQ(g_PtrStatus.GetRetractBin(0).usRetractCount, 4);
  EXPECT_EQ(b->GetStatus().GetMedia(), 1);
  EXPECT_TRUE(a.control.events.empty());
  EXPECT_TRUE(b.control.events.empty());
  EXPECT_EQ(CountTraces("[INFORMATION] CPTRService::GetLogicalName: LogicalName[TicketPrinter]"), 1u);

  // Open again, by either instance: nothing happens.
  EXPECT_EQ(b->OpenSessionSync(1000), WFS_SUCCESS);
  EXPECT_EQ(CountRequests("open"), 1u);

  // A status query of one instance updates both and fires on both; its result is freed once.
  Script("status dev=4 media=1 paper=0,1,4,4,4,4,4,4,4,4,4,4,4,4,4,2 toner=0 ink=3 lamp=3 stacker=2 bins=0:4");
  EXPECT_EQ(b->GetInfo(WFS_INF_PTR_STATUS, nullptr, 5000), WFS_SUCCESS);
  EXPECT_EQ(b->GetLastResult(), WFS_SUCCESS);
  EXPECT_EQ(a.control.events, std::vector<std::string>{"DeviceStatusChanged(DEVHWERROR)"});
  EXPECT_EQ(b.control.events, std::vector<std::string>{"DeviceStatusChanged(DEVHWERROR)"});
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));

  // Extra data of the last status or capabilities result.
  EXPECT_EQ(a->GetExtraStatus(L"Serial"), L"77");
  EXPECT_EQ(a->GetExtraCaps(L"Model"), L"Fake");
  EXPECT_EQ(a->GetExtraCaps(L"Serial"), L"");

  // Close: deregister and close; the flags and caches go back.
  EXPECT_EQ(b->CloseSessionSync(), WFS_SUCCESS);
  EXPECT_FALSE(ctx->IsOpened());
  EXPECT_FALSE(ctx->IsRegistered());
  EXPECT_EQ(ctx->GetService(), 0);
  EXPECT_EQ(g_PtrStatus.GetDevice(), 1);
  EXPECT_EQ(g_PtrCaps.fwControl, 0);
  EXPECT_EQ(CountRequests("close"), 1u);
  EXPECT_EQ(a->CloseSessionSync(), WFS_SUCCESS);
  EXPECT_EQ(a->Execute(WFS_CMD_PTR_RESET, nullptr, 1000), WFS_ERR_NOT_STARTED);
  EXPECT_EQ(a->RequestLock(1000), WFS_ERR_NOT_STARTED);
  EXPECT_EQ(a->ReleaseLock(), WFS_ERR_NOT_STARTED);
  EXPECT_EQ(a->GetInfo(WFS_INF_PTR_STATUS, nullptr, 1000), WFS_ERR_NOT_STARTED);
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
}

}  // namespace
