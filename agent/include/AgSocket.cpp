/*
 * Client side of the agent's TLS link. A CAgtSocket owns a Winsock startup, an OpenSSL client
 * context built from the program folder's root and client certificate files, send and receive
 * buffers, and at most one TLS session over m_hSocket. TLSHandShake starts the session on that
 * socket and drives SSL_connect with select waits that all share one deadline. It then requires
 * the peer certificate to name kAgtPeerName and, under TLS 1.3, waits briefly in HostAccepted for
 * the host's reaction before it marks the link connected and wakes the socket thread. Close tears
 * down the session and the socket under the same recursive lock, and the destructor stops the
 * socket thread first. The free callbacks log certificate failures and TLS alerts.
 */
#include "AgSocket.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <cstring>
#include <mutex>
#include <string>

#include "AgentLogger.h"
#include "AgentState.h"
#include "Util.h"
#include "win/clock.h"
#include "win/file.h"
#include "win/text.h"
#include "win/winsock.h"

// The name the host's certificate must carry. A DNS subject-alternative name has to match it byte
// for byte; otherwise the first common name has to match it, ignoring ASCII case.
const char kAgtPeerName[] = "VigilonServerCert";

namespace {

// Default pass phrase of the client key in "cert_cli.pem"; deployments set their own.
const char kDefaultClientKeyPass[] = "vg7351";
// Applied to the shared context on every handshake; if OpenSSL rejects it, that handshake fails.
const char kCipherList[] = "TLSv1.2:!DSS:!aNULL:!eNULL:!EXPORT:!DSS:!DES:!RC4:!3DES:!MD5:!PSK@STRENGTH";
// Caps how many queued OpenSSL errors one failure logs; the rest of the queue is cleared unlogged.
constexpr int kMaxLoggedErrors = 20;
// Longest single select wait in a handshake, and Close's wait for the peer after shutdown. A 10 s
// handshake limit waits in slices of 3, 3, 3 and 1 s.
constexpr DWORD kSelectWaitMs = 3000;
// Longest wait for the host's word on our certificate after a TLS 1.3 handshake.
constexpr uint64_t kAcceptWaitMs = 2000;

// The information callback's last text, shared by every link; it only decides whether an
// alert is logged again.
std::mutex g_infoMutex;
// Compared as a whole text: an event identical to the previous one, from any link, is neither
// stored again nor logged.
char g_szLastInfo[256];


// Monotonic, so a change of the wall clock cannot stretch or cut a handshake deadline.
uint64_t NowMs() { return plat::GetClock().MonotonicMs(); }

// A file of the program folder, open through the device root while the TLS library reads it by
// `name`, the open file's own name.
struct ModuleFile {
  // OpenForHostName fills `name` through its output parameter while `h` is being initialised; the
  // handle stays open for the object's lifetime.
  explicit ModuleFile(const char* file)
      : h(plat::OpenForHostName(g_strModuleDir.Get() + plat::AnsiToWide(file), name)) {}
  // A failed open leaves INVALID_HANDLE_VALUE, which is never closed.
  ~ModuleFile() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // A copy would close the same handle twice.
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;
  // Must stay declared before `h`: members are built in declaration order, and the initialiser of
  // `h` writes into `name`.
  std::string name;
  HANDLE h;
};

// Every constructor calls this, but call_once sets the handler only once per process.
void IgnoreSigpipe() {
  // OpenSSL writes to the descriptor itself; a peer that has gone must give an error, not a signal.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// ---- construction -----------------------------------------------------------------------------

CAgtSocket::CAgtSocket()
    : m_pSSL(nullptr),
      m_pSSLCtx(nullptr),
      m_hSocket(INVALID_SOCKET),
      m_bConnected(0),
      m_nAgentID(0),
      m_bCloseWatchdog(0),
      m_dwWatchdogTick(0),
      m_hNotifyWnd(nullptr),
      m_uNotifyMsg(0),
      m_pSendBuff(nullptr),
      m_nSendBuffSize(kAgtBuffSize),
      m_pRcvBuff(nullptr),
      m_nRcvBuffSize(kAgtBuffSize),
      m_nRecvRetryLimit(1000),
      m_hSockThread(nullptr) {
  // One byte more than the capacity: the scrambler and the replies end their text there.
  m_pSendBuff = static_cast<BYTE*>(calloc(size_t(m_nSendBuffSize) + 1, 1));
  // Unlike the send buffer, no extra terminator byte.
  m_pRcvBuff = static_cast<BYTE*>(calloc(size_t(m_nRcvBuffSize), 1));
  // A failed allocation leaves a capacity of zero, so the size never claims storage that does not
  // exist.
  if (!m_pSendBuff) m_nSendBuffSize = 0;
  if (!m_pRcvBuff) m_nRcvBuffSize = 0;
  // Each object starts Winsock once; the WSACleanup in the destructor balances it.
  Start_WinSock();
  IgnoreSigpipe();
  // The repeated init calls add cipher, digest and error-string loading; OpenSSL initialisation is
  // idempotent.
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // May be null. TLSHandShake then skips SSL_new and fails.
  m_pSSLCtx = setup_client_ctx();
}

CAgtSocket::~CAgtSocket() {
  // The socket thread stops first, so it cannot use the session or socket that Close frees.
  StopSocketThread();
  CAgtSocket::Close();
  // Freed after Close has released the session made from it.
  if (m_pSSLCtx) SSL_CTX_free(m_pSSLCtx);
  m_pSSLCtx = nullptr;
  free(m_pSendBuff);
  free(m_pRcvBuff);
  m_pSendBuff = m_pRcvBuff = nullptr;
  // Pairs with the WSAStartup in Start_WinSock; a nonzero result is only logged.
  if (WSACleanup() != 0)
    AGENT_LOG(L"EROR", L"CAgtSocket::~CAgtSocket", L"[CAgtSocket::~CAgtSocket] unable to load Winsock!");
}

// Only stores the window and message; nothing here sends to it.
void CAgtSocket::SetNotifyWindow(HWND hWnd, UINT uMsg) {
  m_hNotifyWnd = hWnd;
  m_uNotifyMsg = uMsg;
}

// Asks for Winsock 2.2. A different granted version is logged and the startup undone; known error
// codes get their own text, and every failure gets the generic line.
void CAgtSocket::Start_WinSock() {
  WSADATA data;
  const int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc == 0) {
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
      AGENT_LOG(L"EROR", L"CAgtSocket::Start_WinSock", L"[Start_WinSock] Invalid socket version[%d:%d]",
                LOBYTE(data.wVersion), HIBYTE(data.wVersion));
      WSACleanup();
    }
    return;
  }
  const wchar_t* text = nullptr;
  switch (rc) {
    case WSAEFAULT: text = L"[Start_WinSock] The lpWSAData parameter is not a valid pointer"; break;
    case WSAEINPROGRESS: text = L"[Start_WinSock] A blocking Windows Sockets 1.1 operation is in progress"; break;
    case WSAEPROCLIM:
      text = L"[Start_WinSock] A limit on the number of tasks supported by the Windows Sockets implementation has "
             L"been reached";
      break;
    case WSASYSNOTREADY:
      text = L"[Start_WinSock] The underlying network subsystem is not ready for network communication";
      break;
    case WSAVERNOTSUPPORTED:
      text = L"[Start_WinSock] The version of Windows Sockets support requested is not provided by this particular "
             L"Windows Sockets implementation";
      break;
    default: break;
  }
  if (text) AGENT_LOG(L"EROR", L"CAgtSocket::Start_WinSock", L"%s", text);
  AGENT_LOG(L"EROR", L"CAgtSocket::Start_WinSock", L"WSAStartup : error");
}

// ---- TLS context and callbacks --------------------------------------------------------------

SSL_CTX* setup_client_ctx() {
  // Both files stay open until the function returns, which covers every load below that uses their
  // names.
  const ModuleFile caFile("rootcert_cli.pem"), certFile("cert_cli.pem");
  const std::string& ca = caFile.name;
  const std::string& cert = certFile.name;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    AGENT_LOG(L"EROR", L"setup_client_ctx", L"[setup_client_ctx] SSL_CTX error");
    return nullptr;
  }
  // Every SSL made from this context reports its state changes to ssl_info_callback.
  SSL_CTX_set_info_callback(ctx, ssl_info_callback);
  // A peer that drops the TCP connection without close notification reads as a close, like recv's 0.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Load failures are only logged: the context is still returned, and a missing file shows up as a
  // failing handshake.
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
    AGENT_LOG(L"EROR", L"setup_client_ctx", L"[setup_client_ctx] Error loading CA file and/or directory");
  // Adds OpenSSL's default trust locations to the root file loaded above.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    AGENT_LOG(L"EROR", L"setup_client_ctx", L"[setup_client_ctx] Error loading default CA file and/or directory");
  // The chain and the private key are both read from the same cert_cli.pem.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
    AGENT_LOG(L"EROR", L"setup_client_ctx", L"[setup_client_ctx] Error loading certificate from file");
  // The pass phrase is only needed while the key is loaded; it is wiped right after.
  std::string pass = GetAgentSetting("CLIENT_KEY_PASS", kDefaultClientKeyPass);
  SSL_CTX_set_default_passwd_cb(ctx, pem_passwd_callback);
  // `pass` outlives the key load, so the callback reads live storage.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &pass[0]);
  if (SSL_CTX_use_PrivateKey_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1)
    AGENT_LOG(L"EROR", L"setup_client_ctx", L"[setup_client_ctx] Error loading private key from file");
  // Unhooked before the wipe, so the context keeps no pointer into the string once it is
  // destroyed.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  OPENSSL_cleanse(&pass[0], pass.size());
  // With SSL_VERIFY_PEER a client handshake fails when the server chain does not verify; the
  // callback only logs. Chains deeper than 4 are refused.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_callback);
  SSL_CTX_set_verify_depth(ctx, 4);
  ERR_clear_error();  // what failed above is logged; keep it out of the handshake's error list
  return ctx;
}

// Copies the phrase, cut to size-1 bytes, and returns its length. A 10-byte phrase with size 8
// yields 7 bytes and returns 7; a null userdata gives an empty phrase.
int pem_passwd_callback(char* buf, int size, int /*rwflag*/, void* userdata) {
  if (!buf || size <= 0) return 0;
  const char* pass = static_cast<const char*>(userdata);
  if (!pass) pass = "";
  strncpy(buf, pass, size_t(size));
  buf[size - 1] = '\0';
  return int(strlen(buf));
}

int verify_callback(int ok, X509_STORE_CTX* store) {
  // Returns `ok` unchanged on every path, so it never overrides OpenSSL's verdict; it only logs
  // failures.
  if (ok) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  const int err = X509_STORE_CTX_get_error(store);
  char issuer[256] = {0};
  char subject[256] = {0};
  if (cert) {
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  }
  AGENT_LOG(L"EROR", L"verify_callback", L"[verify_callback] Error with certificate at depth[%d]", depth);
  AGENT_LOG(L"EROR", L"verify_callback", L"[verify_callback] issuer[%S]", issuer);
  AGENT_LOG(L"EROR", L"verify_callback", L"[verify_callback] subject[%S] err[%d][%S]", subject, err,
            X509_verify_cert_error_string(err));
  return ok;
}

// Formats one text per event and stores it as the last information text. Only alerts are logged,
// except the TLS version on handshake completion.
void ssl_info_callback(const SSL* ssl, int where, int ret) {
  const char* state = (where & SSL_ST_CONNECT)             ? "SSL_connect"
                      : (where & SSL_ST_ACCEPT)            ? "SSL_accept"
                      : (where & SSL_CB_HANDSHAKE_START)   ? "SSL_handshake_started"
                      : (where & SSL_CB_HANDSHAKE_DONE)    ? "SSL_handshake_completed"
                                                           : "undefined";
  const char* longState = ssl ? SSL_state_string_long(ssl) : "";
  char text[256] = {0};
  bool alert = false;
  if (where & (SSL_CB_LOOP | SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) {
    // When several bits are set, the loop bit wins over start, and start over done.
    const int bit = (where & SSL_CB_LOOP) ? SSL_CB_LOOP : (where & SSL_CB_HANDSHAKE_START) ? SSL_CB_HANDSHAKE_START
                                                                                           : SSL_CB_HANDSHAKE_DONE;
    snprintf(text, sizeof text, "%d:%d:%s:%s", where & bit, ret, state, longState);
    // Logged before the duplicate check, so every completed handshake reports its version.
    if (bit == SSL_CB_HANDSHAKE_DONE && ssl)
      AGENT_LOG(L"INFO", L"ssl_info_callback", L"[ssl_info_callback] TLS version[%S]", SSL_get_version(ssl));
  } else if (where & SSL_CB_ALERT) {
    alert = true;
    snprintf(text, sizeof text, "%d:%d:%s:%s:%s", where & SSL_CB_ALERT, ret, (where & SSL_CB_READ) ? "read" : "write",
             SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
  } else if (where & SSL_CB_EXIT) {
    // A zero ret is labelled failure, a positive one success; a negative ret gets no label.
    const char* fmt = ret == 0  ? "SSL state (exit with failure):%d:%d:%s:%s"
                      : ret < 0 ? "%d:%d:%s:%s"
                                : "SSL state (exit with success):%d:%d:%s:%s";
    snprintf(text, sizeof text, fmt, where & SSL_CB_EXIT, ret, state, longState);
  } else {
    // Other event kinds are neither stored nor logged.
    return;
  }
  std::lock_guard<std::mutex> lock(g_infoMutex);
  // The same text twice in a row ends here, so a repeated alert is logged once.
  if (strcmp(text, g_szLastInfo) == 0) return;
  memcpy(g_szLastInfo, text, sizeof g_szLastInfo);
  if (!alert) return;
  // SSL_alert_type_string_long yields "fatal" for fatal alerts, which are logged as errors;
  // warnings go out as INFO.
  if (strstr(text, "fatal"))
    AGENT_LOG(L"EROR", L"ssl_info_callback", L"[ssl_info_callback] fatal SSL_CB_ALERT[%S]", text);
  else
    AGENT_LOG(L"INFO", L"ssl_info_callback", L"[ssl_info_callback] SSL_CB_ALERT[%S]", text);
}

// Returns a copy taken under the lock, so callers never read the buffer while a callback writes
// it.
std::string LastSslInfoText() {
  std::lock_guard<std::mutex> lock(g_infoMutex);
  return g_szLastInfo;
}

// ---- peer name ------------------------------------------------------------------------------

namespace {

// Exact byte comparison over the whole length; an embedded zero never equals the name.
bool SameBytes(const unsigned char* data, int len, const char* expected) {
  // Length must match exactly: data "abc\0" of length 4 never equals "abc".
  const size_t n = strlen(expected);
  return data && len >= 0 && size_t(len) == n && memcmp(data, expected, n) == 0;
}

// Only ASCII A–Z are folded; every other byte must match as it is, and the lengths must be equal.
bool SameIgnoringCase(const unsigned char* data, int len, const char* expected) {
  const size_t n = strlen(expected);
  if (!data || len < 0 || size_t(len) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = data[i], b = static_cast<unsigned char>(expected[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

// Tries each DNS name of each subject-alternative-name extension, then falls back to the common
// name even when such names exist but none matched.
bool CertificateNamesPeer(X509* cert, const char* expected) {
  if (!cert || !expected) return false;
  const int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    // Without a handler no later extension can be decoded, so the search moves on to the common
    // name.
    if (!X509V3_EXT_get(ext)) break;  // no handler: the search ends
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    if (!names) continue;  // undecodable: look at the next extension
    bool match = false;
    for (int j = 0; j < sk_GENERAL_NAME_num(names) && !match; ++j) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type != GEN_DNS) continue;
      match = SameBytes(ASN1_STRING_get0_data(gn->d.dNSName), ASN1_STRING_length(gn->d.dNSName), expected);
    }
    GENERAL_NAMES_free(names);
    if (match) return true;
  }
  X509_NAME* subject = X509_get_subject_name(cert);
  // Passing -1 finds the first common-name entry only; later ones are never compared.
  const int idx = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (idx < 0) return false;
  ASN1_STRING* cnData = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  unsigned char* cn = nullptr;
  // Allocates `cn`, freed below on both outcomes; a negative length means conversion failed and
  // counts as no match.
  const int cnLen = ASN1_STRING_to_UTF8(&cn, cnData);
  const bool ok = cnLen >= 0 && SameIgnoringCase(cn, cnLen, expected);
  if (!ok) {
    const std::string shown = cnLen >= 0 ? std::string(reinterpret_cast<char*>(cn), size_t(cnLen)) : std::string();
    AGENT_LOG(L"EROR", L"post_connection_check", L"[post_connection_check] compare ERR 1 [%S:%S]", shown.c_str(),
              expected);
  }
  OPENSSL_free(cn);
  return ok;
}

long post_connection_check(SSL* ssl, const char* expected) {
  // get1 takes a reference, which each path below releases.
  X509* cert = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
  if (!cert || !expected) {
    AGENT_LOG(L"EROR", L"post_connection_check", L"[post_connection_check] SSL_get_peer_certificate[%S]",
              expected ? expected : "");
  } else if (CertificateNamesPeer(cert, expected)) {
    X509_free(cert);
    // The chain's verify result is returned only after the name matched, so X509_V_OK means both
    // checks passed.
    return SSL_get_verify_result(ssl);
  }
  if (cert) X509_free(cert);
  AGENT_LOG(L"EROR", L"post_connection_check", L"[post_connection_check] END with ERR");
  // A missing certificate and a wrong name give the same code.
  return X509_V_ERR_APPLICATION_VERIFICATION;
}

// ---- handshake ------------------------------------------------------------------------------

BOOL CAgtSocket::TLSHandShake(SSL_CTX* ctx, const char* host, int port, int limitSec) {
  static const wchar_t kWhere[] = L"CAgtSocket::TLSHandShake";
  // Recursive, so Close, which takes the same lock, can run from a path that already holds it.
  std::lock_guard<std::recursive_mutex> lock(m_csLink);
  if (!host) host = "";
  const uint64_t start = NowMs();
  // A limit of zero or less puts the deadline at the start: the first wait finds no time left, so
  // only a handshake that never waits can succeed.
  const uint64_t limitMs = uint64_t(limitSec > 0 ? limitSec : 0) * 1000;
  // A repeated handshake starts from a fresh session.
  if (m_pSSL) {
    SSL_free(m_pSSL);
    m_pSSL = nullptr;
  }
  // Clears the queue so SSL_get_error reflects only this attempt.
  ERR_clear_error();
  m_pSSL = ctx ? SSL_new(ctx) : nullptr;
  if (!m_pSSL) {
    AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] SSL_new() FAIL (%d)", GetLastError());
    return FALSE;
  }
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
    AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] SSL_CTX_set_cipher_list FAIL");
    return FALSE;
  }
  SSL_set_connect_state(m_pSSL);
  // Read once: Close swaps INVALID_SOCKET in atomically.
  const SOCKET s = m_hSocket.load();
  if (s == INVALID_SOCKET || SSL_set_fd(m_pSSL, int(s)) != 1) {
    AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] SSL_set_fd FAIL");
    return FALSE;
  }
  // Request and reply: a frame's later TLS records must not wait for the peer's acknowledgement
  // of the earlier ones (Nagle's algorithm against a delayed ACK costs up to 40 ms a frame).
  // Without it the link still works, only slower.
  const BOOL noDelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  // Logs up to kMaxLoggedErrors queued errors, then drops the rest.
  auto logQueued = [&](auto&& logOne) {
    unsigned long e;
    for (int pos = 0; pos < kMaxLoggedErrors && (e = ERR_get_error()) != 0; ++pos) logOne(pos, e);
    ERR_clear_error();
  };
  // The limit is on the whole handshake: every wait is for what is left of it, so a peer that
  // trickles bytes cannot hold the caller longer.
  const uint64_t deadline = start + limitMs;
  // Example: with a 7.5 s limit and 4 s spent, 3.5 s is left; once the deadline passes it stays at
  // 0.
  auto leftMs = [&]() -> uint64_t {
    const uint64_t now = NowMs();
    return now >= deadline ? 0 : deadline - now;
  };
  // Waits for the socket as the last step asked. 1 ready, 0 the limit has passed, -1 failed.
  auto waitSocket = [&](bool forRead) -> int {
    // Time of the last progress report; after 60 s without readiness one line is logged and the
    // clock restarts.
    uint64_t progress = NowMs();
    for (;;) {
      const uint64_t left = leftMs();
      if (left == 0) {
        AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] SSL Connection Timeout!! [%S:%d]", host, port);
        return 0;
      }
      // Never more than 3 s in one select: 7.5 s left gives waits of 3, 3 and 1.5 s.
      const uint64_t waitMs = left < kSelectWaitMs ? left : kSelectWaitMs;
      fd_set rd, wr;
      FD_ZERO(&rd);
      FD_ZERO(&wr);
      FD_SET(s, forRead ? &rd : &wr);
      timeval tv = {long(waitMs / 1000), long(waitMs % 1000) * 1000};
      // Winsock ignores the first argument; only the sets matter.
      const int n = select(0, &rd, &wr, nullptr, &tv);
      if (n == SOCKET_ERROR) {
        AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] select() failure !!! [%S:%d] ERR=(%d)", host, port,
                  WSAGetLastError());
        return -1;
      }
      if (n > 0 && (FD_ISSET(s, &rd) || FD_ISSET(s, &wr))) return 1;
      if (leftMs() == 0) {
        AGENT_LOG(L"EROR", kWhere,
                  n == 0 ? L"[CAgtSocket::TLSHandShake] SSL Connection Timeout!! [%S:%d]"
                         : L"[CAgtSocket::TLSHandShake] SSL FD_ISSET Timeout!! [%S:%d]",
                  host, port);
        return 0;
      }
      const uint64_t now = NowMs();
      // Ready but not for our socket: logged and waited again.
      if (n > 0) {
        AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] FD_ISSET Error [%S:%d]", host, port);
      } else if (now - progress > 60000) {
        AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] check select()... [%S:%d]", host, port);
        progress = now;
      }
    }
  };
  bool failed = false;
  while (!failed) {
    ERR_clear_error();
    errno = 0;
    // Retried after each want-read or want-write once the socket is ready, until success, a hard
    // error or the deadline.
    const int rc = SSL_connect(m_pSSL);
    const int cls = SSL_get_error(m_pSSL, rc);
    if (cls == SSL_ERROR_NONE) {
      // Success still needs the name check, then the host's acceptance, before the link counts as
      // connected.
      const long check = post_connection_check(m_pSSL, kAgtPeerName);
      if (check != X509_V_OK) {
        AGENT_LOG(L"EROR", kWhere,
                  L"[CAgtSocket::TLSHandShake] Error checking SSL object after connection : peer certificate:[%d:%S]",
                  int(check), X509_verify_cert_error_string(check));
        return FALSE;
      }
      // Shares the handshake deadline, so the total wait never exceeds the limit.
      if (!HostAccepted(host, port, deadline)) {
        failed = true;
        break;
      }
      m_bConnected = 1;
      WakeSocketThread();
      return TRUE;
    }
    if (cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE) {
      if (waitSocket(cls == SSL_ERROR_WANT_READ) != 1) failed = true;
      continue;
    }
    failed = true;
    switch (cls) {
      case SSL_ERROR_SSL:
        // An empty error queue means OpenSSL gave no reason, so the return code tells EOF from an
        // I/O failure.
        if (ERR_peek_error() == 0) {
          AGENT_LOG(L"EROR", kWhere,
                    rc == 0 ? L"[CAgtSocket::TLSHandShake] ssl handshake failure!! got bad EOF [%S:%d]"
                            : L"[CAgtSocket::TLSHandShake] ssl handshake failure!! got socket I/O [%S:%d]",
                    host, port);
        }
        logQueued([&](int pos, unsigned long e) {
          AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] ssl handshake failure!! [%S:%d] ERR level=[%d] SSLERR=[%d]",
                    host, port, pos, int(e));
        });
        break;
      case SSL_ERROR_SYSCALL: {
        // Converted to a Winsock code for the log; zero when errno was not set.
        const int err = errno ? int(plat::ErrnoToWsa(errno)) : 0;
        if (ERR_peek_error() == 0) {
          if (rc == 0)
            AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] system call level error - got EOF [%S:%d]", host,
                      port);
          else
            AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] system call level error [%S:%d](%d) ERRMSG=(%d)",
                      host, port, rc, err);
        }
        logQueued([&](int pos, unsigned long e) {
          AGENT_LOG(L"EROR", kWhere,
                    L"[CAgtSocket::TLSHandShake] system call level error [%S:%d](%d) ERR level=[%d] SSLERR=[%d]", host,
                    port, rc, pos, int(e));
        });
        break;
      }
      case SSL_ERROR_ZERO_RETURN:
        AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] The TLS/SSL connection has been closed!! [%S:%d]", host,
                  port);
        break;
      case SSL_ERROR_WANT_CONNECT:
        AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] want connect. sleep a while, try again.[%S:%d]", host,
                  port);
        break;
      default:
        AGENT_LOG(L"EROR", kWhere,
                  L"[CAgtSocket::TLSHandShake] Unexpected error during SSL handshake,status!! [%S:%d] SSLERR=[%d]", host,
                  port, cls);
        logQueued([&](int pos, unsigned long e) {
          AGENT_LOG(L"EROR", kWhere,
                    L"[CAgtSocket::TLSHandShake] Unexpected error during SSL handshake,status!! [%S:%d] ERR level=[%d] "
                    L"SSLERR=[%d] err2=[%d] Reason=[%d]",
                    host, port, pos, cls, int(e), int(e & 0xFFF));
        });
        break;
    }
  }
  // Every loop failure ends with this line; the name-check and setup failures return before it.
  AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] SSL connect fail!! [%S:%d]", host, port);
  return FALSE;
}

// Under TLS 1.3 the client's side of the handshake ends before the host has checked our
// certificate; a refusal comes as an alert after it. Read until the host's first word after the
// handshake (session tickets or data: accepted; an alert or a close: refused), at most
// kAcceptWaitMs and never past the handshake's deadline. A host that says nothing in that time
// has not refused.
bool CAgtSocket::HostAccepted(const char* host, int port, uint64_t deadlineMs) {
  static const wchar_t kWhere[] = L"CAgtSocket::TLSHandShake";
  // Earlier versions send a refusal inside the handshake, so it has already been seen.
  if (SSL_version(m_pSSL) < TLS1_3_VERSION) return true;  // earlier versions refuse inside the handshake
  const SOCKET s = m_hSocket.load();
  bool heard = false;
  // Any incoming handshake record, such as a session ticket, sets `heard`; the capture-free lambda
  // converts to the plain callback pointer.
  SSL_set_msg_callback(m_pSSL, [](int writeP, int, int contentType, const void*, size_t, SSL*, void* arg) {
    if (!writeP && contentType == SSL3_RT_HANDSHAKE) *static_cast<bool*>(arg) = true;
  });
  SSL_set_msg_callback_arg(m_pSSL, &heard);
  const uint64_t startMs = NowMs();
  // The earlier of the handshake deadline and 2 s from now: with 500 ms left of the deadline, the
  // wait is 500 ms.
  const uint64_t until = deadlineMs < startMs + kAcceptWaitMs ? deadlineMs : startMs + kAcceptWaitMs;
  int verdict = 0;  // 1 accepted, -1 refused
  while (verdict == 0) {
    char byte;
    ERR_clear_error();
    errno = 0;
    // Peeking leaves any application data for the link's normal reads.
    const int rc = SSL_peek(m_pSSL, &byte, 1);
    const int cls = SSL_get_error(m_pSSL, rc);
    if (rc > 0 || heard) {
      verdict = 1;
    } else if (cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE) {
      const uint64_t now = NowMs();
      // Silence until the end of the wait counts as acceptance.
      if (now >= until) {
        verdict = 1;
        break;
      }
      const uint64_t waitMs = until - now;
      fd_set rd, wr;
      FD_ZERO(&rd);
      FD_ZERO(&wr);
      FD_SET(s, cls == SSL_ERROR_WANT_READ ? &rd : &wr);
      timeval tv = {long(waitMs / 1000), long(waitMs % 1000) * 1000};
      const int n = select(0, &rd, &wr, nullptr, &tv);
      if (n == SOCKET_ERROR) {
        AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] select() failure !!! [%S:%d] ERR=(%d)", host, port,
                  WSAGetLastError());
        verdict = -1;
      } else if (n == 0) {
        verdict = 1;  // the whole wait passed without a word
      }
    } else {
      // Any other result, an alert or a close, is a refusal; an empty error queue is logged as a
      // close.
      unsigned long e;
      int pos = 0;
      while (pos < kMaxLoggedErrors && (e = ERR_get_error()) != 0)
        AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] ssl handshake failure!! [%S:%d] ERR level=[%d] SSLERR=[%d]",
                  host, port, pos++, int(e));
      ERR_clear_error();
      if (pos == 0)
        AGENT_LOG(L"EROR", kWhere, L"[CAgtSocket::TLSHandShake] The TLS/SSL connection has been closed!! [%S:%d]", host,
                  port);
      verdict = -1;
    }
  }
  // Unhooked before `heard` goes out of scope, so the callback cannot write to a dead variable.
  SSL_set_msg_callback(m_pSSL, nullptr);
  SSL_set_msg_callback_arg(m_pSSL, nullptr);
  return verdict == 1;
}

// ---- closing --------------------------------------------------------------------------------

void CAgtSocket::Close() {
  // Same lock as the handshake, so a session is never freed mid-handshake.
  std::lock_guard<std::recursive_mutex> lock(m_csLink);
  if (m_pSSL) {
    // A result below 1 means the bidirectional shutdown did not finish; the session is cleared
    // before it is freed.
    if (SSL_shutdown(m_pSSL) < 1) SSL_clear(m_pSSL);
    SSL_free(m_pSSL);
    m_pSSL = nullptr;
  }
  // Exchange lets only one caller close a given socket; a second Close finds INVALID_SOCKET and
  // returns.
  const SOCKET s = m_hSocket.exchange(INVALID_SOCKET);
  if (s == INVALID_SOCKET) return;
  // After shutdown, waits up to 3 s for the socket to turn readable or report an error, giving the
  // peer time to see the end before closesocket; the select result is ignored.
  if (shutdown(s, SD_BOTH) == SOCKET_ERROR) {
    AGENT_LOG(L"EROR", L"CAgtSocket::Close", L"(%d)[CAgtSocket::Close] shutdown(SD_BOTH) fail ErrCode=(%d)", m_nAgentID,
              WSAGetLastError());
  } else {
    fd_set rd, ex;
    FD_ZERO(&rd);
    FD_ZERO(&ex);
    FD_SET(s, &rd);
    FD_SET(s, &ex);
    timeval tv = {long(kSelectWaitMs / 1000), 0};
    select(0, &rd, nullptr, &ex, &tv);
  }
  closesocket(s);
}

// Same teardown as Close, under the same lock.
void CAgtSocket::OnClose() { Close(); }
