// The TLS client end of a link against real peers: which host certificates are accepted, that a
// wrong name, an untrusted root or a listener that never speaks TLS are refused in time, and
// that a host refusing our certificate is a failed connect.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostlink_fixture.h"
#include "test_support.h"

namespace hostlink_test {
namespace {

class TlsTest : public LinkFixture {};

const char kHoldScript[] = R"({"connections": [[{"sleep": 3}, {"close": true}]]})";

struct CertCase {
  const char* cert;
  bool accepted;
};

// The name must be a SAN DNS entry (exact) or the first common name (any case).
TEST_F(TlsTest, HostCertificateNames) {
  const CertCase cases[] = {
      {"host_san", true},        {"host_cn", true},      {"host_cnlower", true},    {"host_sanlower", false},
      {"host_wrong", false},     {"host_none", false},   {"host_untrusted", false},
  };
  CAgentProc link(1, false);
  for (const auto& c : cases) {
    HostSim sim;
    const std::string dir = MakeTempDir("hostlink-sim");
    ASSERT_GT(sim.Start(dir, c.cert, kHoldScript), 0) << c.cert;
    EXPECT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim.PortText().c_str()), c.accepted ? 1 : 0) << c.cert;
    EXPECT_EQ(link.IsConnected(), c.accepted ? TRUE : FALSE) << c.cert;
    if (c.accepted) {
      EXPECT_EQ(link.m_nReconnectSec.load(), 1);
      EXPECT_STREQ(link.m_szLocalIP, L"127.0.0.1");
      // The host saw our chain through the client CA and accepted it.
      EXPECT_NE(sim.WaitFor("\"connected\""), "") << c.cert;
      link.Close();
    } else {
      EXPECT_EQ(link.m_nReconnectSec.load(), 300) << c.cert;
    }
    EXPECT_EQ(link.GetSocket(), INVALID_SOCKET) << c.cert;
    sim.Stop();
    RemoveTree(dir);
  }
}

TEST_F(TlsTest, OpenSslServerIsAPeer) {
  Peer server;
  const std::string line = server.Start({"openssl", "s_server", "-accept", "0", "-naccept", "1", "-cert",
                                         PkiFile("host_san.pem"), "-key", PkiFile("host_san.key"), "-Verify", "4",
                                         "-CAfile", PkiFile("root.pem")},
                                        "ACCEPT");
  ASSERT_NE(line, "");
  const std::string port = line.substr(line.rfind(':') + 1);
  CAgentProc link(1, false);
  ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", std::wstring(port.begin(), port.end() - 1).c_str()), 1);
  link.Close();
}

// The handshake limit is on the whole handshake: a listener that never answers, and one that
// sends a byte every 0.3 s and never completes a record, are both refused once the 2 s are up.
TEST_F(TlsTest, HandshakeLimitHoldsAgainstSilentAndSlowPeers) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"silent", {"--notls"}},
      {"one byte every 0.3 s", {"--notls", "--trickle", "0.3"}},
  };
  testsupport::ScopedEnv limit("OSPREL_TLS_HANDSHAKE_SEC", "2");
  for (const auto& c : cases) {
    HostSim sim;
    const std::string dir = MakeTempDir("hostlink-sim");
    ASSERT_GT(sim.Start(dir, "", "{}", c.args), 0) << c.what;
    CAgentProc link(1, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim.PortText().c_str()), 0) << c.what;
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(secs, 2.0) << c.what;
    // The trickle goes on for as long as the simulator lives (600 s): a limit per read would
    // never end the connect. The margin is for a loaded machine, not for the limit.
    EXPECT_LT(secs, 10.0) << c.what;
    EXPECT_FALSE(link.IsConnected()) << c.what;
    EXPECT_EQ(link.m_nReconnectSec.load(), 300) << c.what;
    sim.Stop();
    RemoveTree(dir);
  }
}

TEST_F(TlsTest, NothingListening) {
  CAgentProc link(1, false);
  // A port of the loopback that nobody holds: refused at once, reconnect in 300 s.
  Peer none;
  EXPECT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", L"1"), 0);
  EXPECT_EQ(link.m_nReconnectSec.load(), 300);
  // A port outside 1..65535 counts as not set: nothing was started.
  EXPECT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", L"70000"), 0);
  EXPECT_EQ(link.m_nReconnectSec.load(), 300);
}

// A host that refuses our certificate refuses the connect, also under TLS 1.3 where the refusal
// comes after our side of the handshake is done: not connected, and the failed-connect delay
// (300 s) applies. A host that accepts us without a word after the handshake (no session
// tickets) is taken as accepting.
TEST_F(TlsTest, HostRefusingOurCertificate) {
  const std::string otherRoot = PkiFile("other_root.pem");
  struct Case {
    const char* what;
    bool simPeer;                   // the simulator, else openssl s_server
    std::vector<std::string> args;  // the simulator's --ca, or s_server's options
    const char* keyPass;            // nullptr: the right one
    bool accepted;
  } cases[] = {
      {"simulator, client CA not ours", true, {"--ca", otherRoot}, nullptr, false},
      {"simulator, no client key", true, {"--ca", PkiFile("root.pem")}, "zz0000", false},
      {"s_server TLS 1.3, client CA not ours", false, {"-Verify", "4", "-verify_return_error", "-CAfile", otherRoot}, nullptr, false},
      {"s_server TLS 1.2, client CA not ours", false, {"-tls1_2", "-Verify", "4", "-verify_return_error", "-CAfile", otherRoot}, nullptr,
       false},
      {"s_server TLS 1.3, no tickets, accepts", false,
       {"-num_tickets", "0", "-Verify", "4", "-CAfile", PkiFile("root.pem")}, nullptr, true},
  };
  for (const auto& c : cases) {
    if (c.keyPass) setenv("OSPREL_CLIENT_KEY_PASS", c.keyPass, 1);
    CAgentProc link(1, false);
    unsetenv("OSPREL_CLIENT_KEY_PASS");
    HostSim sim;
    Peer server;
    std::string dir, port;
    if (c.simPeer) {
      dir = MakeTempDir("hostlink-sim");
      // The simulator's own --ca comes after the fixture's and replaces it.
      ASSERT_GT(sim.Start(dir, "host_san", kHoldScript, c.args), 0) << c.what;
      port = std::to_string(sim.Port());
    } else {
      std::vector<std::string> argv = {"openssl", "s_server", "-accept", "0", "-naccept", "1", "-cert",
                                       PkiFile("host_san.pem"), "-key", PkiFile("host_san.key")};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const std::string line = server.Start(argv, "ACCEPT");
      ASSERT_NE(line, "") << c.what;
      port = line.substr(line.rfind(':') + 1);
      while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", std::wstring(port.begin(), port.end()).c_str()),
              c.accepted ? 1 : 0)
        << c.what;
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(secs, 10.0) << c.what;
    EXPECT_EQ(link.IsConnected(), c.accepted ? TRUE : FALSE) << c.what;
    EXPECT_EQ(link.m_nReconnectSec.load(), c.accepted ? 1 : 300) << c.what;
    if (c.simPeer) {
      EXPECT_NE(sim.WaitFor("handshake_failed"), "") << c.what;
      EXPECT_EQ(sim.WaitFor("\"connected\"", 100), "") << c.what;
    }
    link.Close();
    EXPECT_EQ(link.GetSocket(), INVALID_SOCKET) << c.what;
    sim.Stop();
    server.Stop();
    if (!dir.empty()) RemoveTree(dir);
  }
}

// A self-signed certificate built in memory with the given SAN DNS and common-name bytes.
X509* MakeCert(const std::string* san, const std::string* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  if (cn)
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn->data()),
                               int(cn->size()), -1, 0);
  if (san) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, san->data(), int(san->size()));
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(names, gn);
    X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, 0);
    GENERAL_NAMES_free(names);
  }
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  EVP_PKEY_free(key);
  return x;
}

// Names compare over their whole length: an embedded zero byte never passes.
TEST(PeerNameTest, NamesCompareWithTheirLength) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    bool hasSan;
    std::string san;
    bool hasCn;
    std::string cn;
    bool accepted;
  } cases[] = {
      {"san exact", true, "VigilonServerCert", true, "other", true},
      {"san other case, no fitting cn", true, "vigilonservercert", true, "other", false},
      {"san with zero byte", true, "VigilonServerCert\0.evil"s, false, "", false},
      {"san prefix only", true, "VigilonServerCer", false, "", false},
      {"cn any case", false, "", true, "VIGILONSERVERCERT", true},
      {"cn with zero byte", false, "", true, "VigilonServerCert\0x"s, false},
      {"neither", false, "", false, "", false},
  };
  for (const auto& c : cases) {
    X509* x = MakeCert(c.hasSan ? &c.san : nullptr, c.hasCn ? &c.cn : nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(CertificateNamesPeer(x, kAgtPeerName), c.accepted) << c.what;
    X509_free(x);
  }
}

TEST(PassPhraseTest, CallbackCutsToTheBuffer) {
  char pass[] = "ab1234";
  char buf[16];
  EXPECT_EQ(pem_passwd_callback(buf, sizeof buf, 0, pass), 6);
  EXPECT_STREQ(buf, "ab1234");
  char small[4];
  EXPECT_EQ(pem_passwd_callback(small, sizeof small, 0, pass), 3);
  EXPECT_STREQ(small, "ab1");
}

}  // namespace
}  // namespace hostlink_test
