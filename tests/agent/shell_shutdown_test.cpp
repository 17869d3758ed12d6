// The main dialog's shutdown against links whose socket threads are busy with a job: no job may
// still run when the link's ATM information accessor is closed under it.
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "AgentLogger.h"
#include "AgentState.h"
#include "VigilonWinCEAgentDlg.h"
#include "test_support.h"

namespace {

// A link whose socket thread runs one long job: a byte from the peer makes the thread call
// OnReceive, which holds the thread (as a journal export would) until the thread is asked to stop,
// and then notes whether the link's accessor was still open.
class BusyLink : public CAgentProc {
 public:
  explicit BusyLink(int kind) : CAgentProc(kind, false) {}
  ~BusyLink() override {
    StopSocketThread();
    if (peer_ != INVALID_SOCKET) closesocket(peer_);
  }

  // Connects the link to a loopback peer, starts its thread and hands it a byte.
  bool StartJob() {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == INVALID_SOCKET) return false;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    SOCKET client = INVALID_SOCKET;
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (ok) client = socket(AF_INET, SOCK_STREAM, 0);
    ok = ok && client != INVALID_SOCKET && connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) peer_ = accept(listener, nullptr, nullptr);
    closesocket(listener);
    if (!ok || peer_ == INVALID_SOCKET) {
      if (client != INVALID_SOCKET) closesocket(client);
      return false;
    }
    m_hSocket = client;
    m_bConnected = 1;
    return StartSocketThread() && send(peer_, "J", 1, 0) == 1;
  }

  int OnReceive() override {
    char byte;
    recv(m_hSocket.load(), &byte, 1, 0);
    if (started.exchange(true)) return 1;
    // Held until the thread is asked to stop; the limit only keeps a broken shutdown from hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (IdleWait(10) && std::chrono::steady_clock::now() < limit) {
    }
    accessorOpenAtEnd = !m_ATMInfo.Get_OperationMode(0).empty();
    done = true;
    return 1;
  }

  std::atomic<bool> started{false}, done{false}, accessorOpenAtEnd{false};

 private:
  SOCKET peer_ = INVALID_SOCKET;
};

class ShutdownDlg : public CVigilonWinCEAgentDlg {
 protected:
  void EndProcess(UINT) override {}
  void LinkClose(CAgentProc*) override {}
};

template <class Pred>
bool WaitFor(Pred pred, int seconds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ShellShutdown, SocketThreadsEndBeforeTheAccessorsClose) {
  testsupport::TempDeviceRoot root("shutdown");
  testsupport::ScopedSetting lib("LIBRARY_DIR", TEST_BIN_DIR);
  const std::string cmd = "python3 " TEST_SOURCE_DIR "/tools/devroot/build_devroot.py " + root.path() + " >/dev/null";
  ASSERT_EQ(testsupport::RunCommand(cmd).status, 0);
  CAgentLogger::Shutdown();
  ResetAgentWideState();

  ShutdownDlg dlg;
  ASSERT_TRUE(dlg.CreateEx(0, NULL, L"Osprel", 0, 0, 0, 1, 1, NULL, NULL));
  BusyLink* links[3] = {new BusyLink(1), new BusyLink(2), new BusyLink(3)};
  dlg.m_pAgentJNL = links[0];
  dlg.m_pRMTCMD = links[1];
  dlg.m_pEJPULL = links[2];
  for (BusyLink* link : links) {
    SCOPED_TRACE(link->GetAgentID());
    link->m_ATMInfo.Open();
    ASSERT_FALSE(link->m_ATMInfo.Get_OperationMode(0).empty()) << "accessor not mapped";
    ASSERT_TRUE(link->StartJob());
  }
  for (BusyLink* link : links) ASSERT_TRUE(WaitFor([&] { return link->started.load(); }, 30));

  dlg.SendMessage(WM_CLOSE);
  for (BusyLink* link : links) {
    SCOPED_TRACE(link->GetAgentID());
    ASSERT_TRUE(WaitFor([&] { return link->done.load(); }, 30));
    EXPECT_TRUE(link->accessorOpenAtEnd) << "the accessor was closed while the job still ran";
    EXPECT_TRUE(link->m_ATMInfo.Get_OperationMode(0).empty()) << "the accessor stays open after shutdown";
  }
  dlg.DestroyWindow();
  CAgentLogger::Shutdown();
  ResetAgentWideState();
}

}  // namespace
