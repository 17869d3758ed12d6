// The network bring-up: the echo probe, name resolution, the wait on the replaceable clock and
// the order of the LAN settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "NetworkHelper.h"
#include "states_fixture.h"
#include "win/icmp.h"

namespace statestest {
namespace {

// An address of the documentation range: nothing there answers an echo.
const char kSilent[] = "203.0.113.1";

// The status an echo to the silent address ends with here: a time-out, or a refusal on the way.
ULONG SilentStatus() {
  HANDLE h = IcmpCreateFile();
  if (h == INVALID_HANDLE_VALUE) return IP_GENERAL_FAILURE;
  ICMP_ECHO_REPLY reply{};
  in_addr a{};
  inet_pton(AF_INET, kSilent, &a);
  IcmpSendEcho(h, a.s_addr, nullptr, 0, nullptr, &reply, sizeof reply, 1000);
  IcmpCloseHandle(h);
  return reply.Status;
}

void SeedNvram(bool valid, const char* dhcp = "0") {
  TobrelSetNvramParam(17, 4500, L"10.1.2.3");
  TobrelSetNvramParam(17, 4501, L"255.255.255.0");
  TobrelSetNvramParam(17, 4502, L"10.1.2.1");
  TobrelSetNvramParam(17, 4503, L"10.1.2.53");
  TobrelSetNvramParam(22, 6723, L"10.9.9.53");
  TobrelSetNvramParam(17, 4504, plat::Utf8ToWide(dhcp));
  TobrelSetNvramValid(valid);
}

const std::vector<std::wstring> kStatic = {L"AtmSetIpAddress(10.1.2.3)", L"AtmSetSubnetMask(255.255.255.0)",
                                           L"AtmSetGateWay(10.1.2.1)", L"AtmSetDNS(10.1.2.53,10.9.9.53)"};

std::vector<std::wstring> Join(std::initializer_list<std::vector<std::wstring>> parts) {
  std::vector<std::wstring> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::wstring> Repeat(const std::wstring& s, int n) { return std::vector<std::wstring>(size_t(n), s); }

TEST_F(StatesTest, AProbeThatGetsNoAnswerPausesUnlessItTimedOut) {
  const ULONG silent = SilentStatus();
  struct Row {
    const char* address;
    uint64_t elapsed;
  } rows[] = {
      {"not.an.address", 1000}, {"256.1.1.1", 1000}, {"10.1.2", 1000}, {"", 1000},
      // The echo cannot be sent: it fails at once, and the probe pauses.
      {"255.255.255.255", 1000},
      // A time-out has spent the second already; a refusal on the way pauses instead.
      {kSilent, 1000},
  };
  for (const Row& r : rows) {
    const uint64_t start = Now();
    EXPECT_NE(ping_host(r.address), 0) << r.address;
    EXPECT_EQ(Now() - start, r.elapsed) << r.address << " (echo status here " << silent << ")";
  }
  EXPECT_NE(ping_host(nullptr), 0);
}

// An ICMP checksum over `n` bytes.
uint16_t IcmpChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// A host that answers echoes with an ICMP error ("host unreachable") or with an echo reply: a
// raw socket in a network namespace of the test's own whose kernel ignores echoes.
int ProbeAgainstAnsweringHost() {
  if (unshare(CLONE_NEWNET) != 0) return 77;
  // The host's socket(), not the Winsock layer's.
  const int ctl = (socket)(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (ctl < 0 || ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) return 77;
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  if (ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) return 77;
  close(ctl);
  if (!testsupport::WriteHostFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1")) return 77;
  const int raw = (socket)(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (raw < 0) return 77;
  setenv("PLATFORM_ICMP_SOCKET", "raw", 1);
  // The answer comes from a thread of this process, which a loaded machine may hold back for far
  // longer than the manual clock's usual grace; only the answered echoes wait.
  setenv("PLATFORM_ICMP_MANUAL_GRACE_MS", "5000", 1);
  std::atomic<bool> asError{true}, stop{false};
  std::thread responder([&] {
    uint8_t in[1500];
    while (!stop) {
      pollfd p{raw, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(raw, in, sizeof in, 0);
      if (n < 28) continue;
      const size_t ihl = size_t(in[0] & 0x0F) * 4;
      if (size_t(n) < ihl + 8 || in[ihl] != 8) continue;  // echo requests only
      std::vector<uint8_t> out;
      if (asError) {
        // Destination unreachable, code 1 (host): the request's IP header and 8 bytes quoted.
        out = {3, 1, 0, 0, 0, 0, 0, 0};
        out.insert(out.end(), in, in + ihl + 8);
      } else {
        out.assign(in + ihl, in + n);
        out[0] = 0;
        out[2] = out[3] = 0;
      }
      const uint16_t sum = IcmpChecksum(out.data(), out.size());
      out[2] = uint8_t(sum >> 8);
      out[3] = uint8_t(sum);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sendto(raw, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  });
  int result = 0;
  // The error arrives as the echo's reply, with its status.
  HANDLE h = IcmpCreateFile();
  ICMP_ECHO_REPLY reply{};
  if (h == INVALID_HANDLE_VALUE) {
    result = 10;
  } else {
    IcmpSendEcho(h, htonl(INADDR_LOOPBACK), nullptr, 0, nullptr, &reply, sizeof reply, 1000);
    IcmpCloseHandle(h);
    if (reply.Status != IP_DEST_HOST_UNREACHABLE) result = 11;
  }
  // Not answered, and the probe pauses its second.
  const uint64_t start = plat::GetClock().MonotonicMs();
  if (!result && ping_host("127.0.0.1") == 0) result = 12;
  if (!result && plat::GetClock().MonotonicMs() - start != 1000) result = 13;
  // The same host answering with an echo reply is answered.
  asError = false;
  if (!result && ping_host("127.0.0.1") != 0) result = 14;
  stop = true;
  responder.join();
  return result;
}

TEST_F(StatesTest, AnEchoAnsweredWithAnErrorStatusCountsAsNotAnswered) {
  testsupport::ChildProcess child([] { return ProbeAgainstAnsweringHost(); });
  const int code = child.Wait();
  if (code == 77) GTEST_SKIP() << "no network namespace with a raw ICMP socket here";
  EXPECT_EQ(code, 0) << "10 no ICMP handle, 11 no error status, 12 answered, 13 no pause, 14 the reply unanswered";
}

TEST_F(StatesTest, AWaitForASilentHostEndsAfterItsTimeOnTheMonotonicClock) {
  struct Row {
    DWORD timeout;
    int64_t jump;  // moves the local time by this much at the first pause (100 ns units)
    uint64_t elapsed;
    int rounds;
  } rows[] = {
      // Each round: the echo's 1000 ms (or the probe's pause) and the wait's own 1000 ms.
      {60000, 0, 60000, 30},
      {60000, 3600LL * 10000000, 60000, 30},
      {60000, -3600LL * 10000000, 60000, 30},
      {5000, 0, 6000, 3},
      {0, 0, 0, 0},
  };
  NetworkHelper net;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "timeout " << r.timeout << " jump " << r.jump);
    bool jumped = false;
    clock.onSleep = [&](uint64_t) {
      if (!jumped && r.jump) clock.SetUtc(clock.UtcNow100ns() + r.jump);
      jumped = true;
    };
    TobrelClearLanCalls();
    debug.lines.clear();
    const uint64_t start = Now();
    EXPECT_FALSE(net.WaitForIpAddressOrNetworkConnection(r.timeout, plat::Utf8ToWide(kSilent)));
    clock.onSleep = nullptr;
    EXPECT_EQ(Now() - start, r.elapsed);
    EXPECT_EQ(TobrelLanCalls(), Repeat(L"AtmGetDhcpIpAddress", r.rounds));
    int timedOut = 0;
    for (const auto& l : debug.Lines()) timedOut += l == L"IP acquisition timed out\r\n";
    EXPECT_EQ(timedOut, 1);
  }
}

TEST_F(StatesTest, AnUnknownNameIsLoggedAndNeverAnswers) {
  EXPECT_EQ(resolve_host("no-such-host.invalid"), 1);
  bool logged = false;
  for (const auto& l : debug.Lines())
    logged = logged ||
             l.rfind(L"Hostname resolution for no-such-host.invalid failed with error code: 1100", 0) == 0;
  EXPECT_TRUE(logged) << Narrow(debug.Text());
  EXPECT_EQ(resolve_host(nullptr), 1);
}

// Runs in a process of its own whose ANSI code page is UTF-8 (below).
TEST(NetworkCodePage, EveryCharacterOfTheHostNameReachesTheResolver) {
  if (!getenv("UPDATE_TEST_UTF8_CHILD")) GTEST_SKIP() << "runs in its own process";
  testsupport::TempDeviceRoot root("upstates-cp");
  plat::ManualClock clock;
  plat::SetClock(&clock);
  CapturedDebug debug;
  NetworkHelper net;
  const std::wstring host = L"\u00fcn\u00efc\u00f6d\u00e9-h\u00f4st.invalid";
  EXPECT_FALSE(net.WaitForIpAddressOrNetworkConnection(1000, host));
  plat::SetClock(nullptr);
  bool whole = false;
  for (const auto& l : debug.Lines())
    whole = whole || l.rfind(L"Hostname resolution for " + host + L" failed", 0) == 0;
  EXPECT_TRUE(whole) << Narrow(debug.Text());
}

TEST(NetworkCodePageDriver, EveryCharacterOfTheHostNameReachesTheResolver) {
  const auto r = testsupport::RunCommand("PLATFORM_CODEPAGE=65001 UPDATE_TEST_UTF8_CHILD=1 " + std::string(TEST_BIN_DIR) +
                                         "/test_update_states --gtest_filter=NetworkCodePage.* 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(StatesTest, LanSettingsAreMadeInTheirOrder) {
  SeedNvram(true, "1");
  NetworkHelper net;
  struct Row {
    std::function<void()> call;
    std::vector<std::wstring> calls;
  } rows[] = {
      {[&] { net.SetStaticNetwork(); }, Join({{L"AtmSetDHCP(0)"}, kStatic, {L"ReloadLanCard"}})},
      {[&] { net.EnableDhcp(); }, {L"AtmSetDHCP(1)", L"ReloadLanCard"}},
      {[&] { net.ApplyNvramNetwork(); }, Join({kStatic, {L"AtmSetDHCP(1)", L"ReloadLanCard"}})},
  };
  for (const Row& r : rows) {
    TobrelClearLanCalls();
    r.call();
    EXPECT_EQ(TobrelLanCalls(), r.calls);
  }
  // The DHCP switch defaults to off.
  TobrelSetNvramParam(17, 4504, L"");
  TobrelClearLanCalls();
  net.ApplyNvramNetwork();
  EXPECT_EQ(TobrelLanCalls(), Join({kStatic, {L"AtmSetDHCP(0)", L"ReloadLanCard"}}));
}

TEST_F(StatesTest, TheRecoveryTriesNvramThenStaticThenDhcp) {
  struct Row {
    bool valid;
    std::vector<std::wstring> calls;
    uint64_t elapsed;
  } rows[] = {
      {true,
       Join({kStatic, {L"AtmSetDHCP(0)", L"ReloadLanCard"}, Repeat(L"AtmGetDhcpIpAddress", 30), {L"AtmSetDHCP(0)"},
             kStatic, {L"ReloadLanCard"}, Repeat(L"AtmGetDhcpIpAddress", 30), {L"AtmSetDHCP(1)", L"ReloadLanCard"},
             Repeat(L"AtmGetDhcpIpAddress", 30)}),
       180000},
      {false, Join({{L"AtmSetDHCP(1)", L"ReloadLanCard"}, Repeat(L"AtmGetDhcpIpAddress", 30)}), 60000},
  };
  for (const Row& r : rows) {
    SeedNvram(r.valid);
    g_upEmergency.m_bValidNvram = CheckNvramValid();
    EXPECT_EQ(g_upEmergency.m_bValidNvram, r.valid ? 1 : 0);
    TobrelClearLanCalls();
    const uint64_t start = Now();
    EXPECT_FALSE(g_upEmergency.WaitForNetwork(plat::Utf8ToWide(kSilent)));
    EXPECT_EQ(Now() - start, r.elapsed);
    EXPECT_EQ(TobrelLanCalls(), r.calls);
  }
}

// Real time: the loopback answers, and the probe's pause after an answer is a real second.
TEST_F(StatesTest, TheLoopbackAnswers) {
  REQUIRE_ICMP();
  plat::SetClock(nullptr);
  EXPECT_EQ(ping_host("127.0.0.1"), 0);
  SeedNvram(true);
  g_upEmergency.m_bValidNvram = CheckNvramValid();
  TobrelClearLanCalls();
  EXPECT_TRUE(g_upEmergency.WaitForNetwork(L"localhost"));
  // The first wait succeeded: the NVRAM settings and one round.
  EXPECT_EQ(TobrelLanCalls(), Join({kStatic, {L"AtmSetDHCP(0)", L"ReloadLanCard", L"AtmGetDhcpIpAddress"}}));
}

}  // namespace
}  // namespace statestest
