// Control objects on two threads of one host process, as a host with instances on several threads
// makes them: made at the same moment, and reading the printer caches while an instance on the
// other thread handles information results. The context is the main thread's, made first, as the
// module makes it at load.
#include <algorithm>

#include "tessaly_test_util.h"

namespace {

using ctltest::Outcome;
using ctltest::Returned;
using tsltest::Control;
using tsltest::Deliver;
using HostThread = ctltest::HostThread<Control>;
using Controls = std::vector<std::unique_ptr<Control>>;

class ControlThreads : public ctltest::ControlFixture {
 protected:
  ControlThreads() : ctx_(CContextMgr::GetInstance()) {}

  static bool WaitFor(const std::shared_ptr<Outcome>& o) {
    return testsupport::PollUntil([&] { return Returned(o); }, ctltest::kWaitMs);
  }

  CContextMgr* ctx_;
};

// Controls made at the same moment on two threads each take an index of their own: the first ones
// of the process get 1, 2, 3 ... each with its window "PTRMsgWnd<index>" in the context's map.
TEST_F(ControlThreads, ControlsMadeAtOnceOnTwoThreadsTakeIndexesOfTheirOwn) {
  constexpr int kEach = 16;
  HostThread a(0);
  HostThread b(0);
  HostThread* threads[] = {&a, &b};
  struct Made {
    int index;
    HWND window;
    std::wstring name;
  };
  std::vector<Made> made[2];
  ctltest::StartLine line(2);
  std::shared_ptr<Outcome> done[2];
  for (int t = 0; t < 2; ++t) {
    done[t] = threads[t]->Run([&line, &made, t](Controls& mine) {
      line.ArriveAndWait();
      for (int i = 0; i < kEach; ++i) mine.push_back(std::make_unique<Control>());
      for (auto& c : mine) {
        wchar_t name[64] = L"";
        GetWindowTextW((*c)->GetMsgWndHandle(), name, 64);
        made[t].push_back({(*c)->GetService()->GetIndex(), (*c)->GetMsgWndHandle(), name});
      }
      return LONG(0);
    });
  }
  ASSERT_TRUE(WaitFor(done[0]) && WaitFor(done[1]));

  std::vector<int> indexes;
  for (const auto& list : made) {
    for (const Made& m : list) {
      indexes.push_back(m.index);
      EXPECT_EQ(m.name, L"PTRMsgWnd" + std::to_wstring(m.index));
      CContextMgr::WindowEntry entry{};
      EXPECT_TRUE(ctx_->LookupWindow(m.index, &entry)) << m.index;
      EXPECT_EQ(entry.hWnd, m.window) << "index " << m.index << " names another control's window";
    }
  }
  std::sort(indexes.begin(), indexes.end());
  std::vector<int> expected;
  for (int i = 1; i <= 2 * kEach; ++i) expected.push_back(i);
  EXPECT_EQ(indexes, expected);
  EXPECT_EQ(ctx_->GetLastIndex(), 2 * kEach);
}

// Capabilities and status with `bins` retract bins (1 to 3): the handlers reassign the bin lists
// whenever the count changes.
void DeliverCapsAndStatus(Control& c, USHORT bins) {
  USHORT maxRetract[3] = {USHORT(bins * 10 + 1), USHORT(bins * 10 + 2), USHORT(bins * 10 + 3)};
  WFSPTRCAPS caps{};
  caps.wClass = WFS_SERVICE_CLASS_PTR;
  caps.wResolution = WORD(bins);
  caps.fwControl = 0x0001;
  caps.usMaxMediaOnStacker = bins;
  caps.usRetractBins = bins;
  caps.lpusMaxRetract = maxRetract;
  Deliver(c, WFS_INF_PTR_CAPABILITIES, &caps);

  // States FULL, NOTSUPP and HIGH; each count is the bin count.
  WFSPTRRETRACTBINS records[3] = {{1, bins}, {2, bins}, {4, bins}};
  LPWFSPTRRETRACTBINS list[4] = {&records[0], &records[1], &records[2], nullptr};
  list[bins] = nullptr;
  WFSPTRSTATUS status{};
  status.fwDevice = WORD(bins % 2);
  status.usMediaOnStacker = bins;
  status.lppRetractBins = list;
  Deliver(c, WFS_INF_PTR_STATUS, &status);
}

// The getters of a control on one thread read the process's caches while the information handlers
// of an instance on another thread change them: each getter reads them as one handler left them
// (under the context's lock, which the handlers hold while they change them). The methods that
// check their arguments against the capabilities read them the same way.
TEST_F(ControlThreads, GettersReadTheCachesWhileAnotherThreadsHandlerChangesThem) {
  Control writer;
  DeliverCapsAndStatus(writer, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  HostThread reader(1);
  // The session flag alone: the methods get as far as their checks against the capabilities,
  // which refuse these arguments without a request.
  ctx_->SetOpened(TRUE);

  // The reader ends however the test does, before its thread is joined.
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
  } stopOnExit{stop};
  auto reading = reader.Run([&stop, &passes](Controls& mine) {
    Control& c = *mine[0];
    const DISPID plain[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69};
    while (!stop.load()) {
      for (DISPID id : plain) c.Get(id);
      c.Get(93, {tsltest::Str(L"UPPER")});
      for (SHORT bin = 1; bin <= 3; ++bin) {
        c.Get(94, {tsltest::I2(bin)});
        c.Get(95, {tsltest::I2(bin)});
        c.Get(96, {tsltest::I2(bin)});
      }
      EXPECT_EQ(c.Call(88, {tsltest::I2(9)}), "I4:-52");                        // RetractMedia
      EXPECT_EQ(c.Call(87, {tsltest::Str(L"RETRACT"), tsltest::I2(9)}), "I4:-52");  // Reset
      EXPECT_EQ(c.Call(90, {tsltest::I2(9)}), "I4:-56");                        // ResetRetractCount
      EXPECT_EQ(c.Call(76, {tsltest::Str(L"STAMP"), tsltest::I4(0)}), "I4:-50");   // ControlMedia
      passes.fetch_add(1);
    }
    return LONG(0);
  });

  // Each change is read by whole passes of the reader before the next one.
  USHORT last = 1;
  for (int round = 0; round < 30; ++round) {
    last = USHORT(1 + (round + 1) % 3);
    DeliverCapsAndStatus(writer, last);
    const int seen = passes.load();
    ASSERT_TRUE(testsupport::PollUntil([&] { return passes.load() >= seen + 2; }, ctltest::kWaitMs)) << round;
  }
  stop = true;
  ASSERT_TRUE(WaitFor(reading));

  // What the last results left, read on the reader's thread.
  std::vector<std::string> got;
  auto final = reader.Run([&got, last](Controls& mine) {
    Control& c = *mine[0];
    got = {c.Get(63), c.Get(11), c.Get(6), c.Get(96, {tsltest::I2(SHORT(last))}),
           c.Get(95, {tsltest::I2(SHORT(last))}), c.Get(94, {tsltest::I2(SHORT(last))})};
    return LONG(0);
  });
  ASSERT_TRUE(WaitFor(final));
  const std::string n = std::to_string(last);
  const char* const states[] = {"BSTR:FULL", "BSTR:NOTSUPP", "BSTR:HIGH"};
  const std::vector<std::string> want = {"I2:" + n, "I2:" + n, "I2:" + n, "I2:" + std::to_string(last * 10 + last),
                                         "I2:" + n, states[last - 1]};
  EXPECT_EQ(got, want);
  ctx_->SetOpened(FALSE);
}

}  // namespace
