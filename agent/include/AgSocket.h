// The client end of one TLS link to the monitoring host: the link's socket, its TLS context and
// connection, the send and receive buffers and the socket thread that reads the frames.
//
// Wire form of a frame: a 5-digit decimal length (on receipt also 'H' and a 32-bit big-endian
// length), then that many bytes: the 55-byte header and the body. In both buffers the prefix sits
// at offset 0, the header at 5 and the body at 60.
//
// One TLS connection is never used by two threads at once: every TLS call, and every frame built
// in the send buffer and sent, runs under the link's lock (LinkLock, recursive). The socket
// thread reads; the UI thread and the socket thread both send. The thread is started by the
// owner once the object is complete (StartSocketThread) and joined by StopSocketThread or the
// destructor; stopping one link leaves the others running.
//
// Settings (environment variables):
//   OSPREL_CLIENT_KEY_PASS   pass phrase of the client key in "cert_cli.pem" (never logged)
//   OSPREL_TLS_HANDSHAKE_SEC longest TLS handshake in seconds (ConnectToServer's limit), 30
//   OSPREL_MAX_FRAME_LEN     largest frame accepted in the 'H' form, 4194304 bytes
//   OSPREL_SEND_STALL_MS     a send that makes no progress for this long fails, 30000
//   OSPREL_SCRAMBLE_TABLE / OSPREL_SCRAMBLE_ROT: see ScrambleSendData.
#pragma once

#include <windows.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

// Sizes and limits of the transport.
constexpr int kAgtBuffSize = 16384;        // send buffer, and the first receive buffer
constexpr int kAgtPrefixLen = 5;           // length prefix
constexpr int kAgtHeaderLen = 55;          // message header
constexpr int kAgtBodyOffset = kAgtPrefixLen + kAgtHeaderLen;  // 60
constexpr int kAgtMinRcvBuff = 99999;      // a receive buffer is never smaller
constexpr int kAgtSendPiece = 10240;       // largest single TLS write
constexpr DWORD kAgtWatchdogMs = 5000;     // the close watchdog's delay
constexpr int kAgtDefaultHandshakeSec = 30;
extern const char kAgtPeerName[];          // "VigilonServerCert"

class CAgtSocket {
 public:
  CAgtSocket();
  virtual ~CAgtSocket();
  CAgtSocket(const CAgtSocket&) = delete;
  CAgtSocket& operator=(const CAgtSocket&) = delete;

  // Slots in the order the host-link code relies on.
  virtual void Close();             // TLS close notification, socket shut down and closed
  virtual void Reserved2() {}
  virtual int OnReceive();          // reads one frame: OnReceive_CORE's result, 0 without socket
  virtual void OnClose();           // Close
  virtual void Reserved5() {}
  virtual BOOL IsJnlReplyOverdue() { return FALSE; }
  virtual BOOL IsRmtCmdReplyOverdue() { return FALSE; }

  void SetNotifyWindow(HWND hWnd, UINT uMsg);
  void SetAgentID(int kind) { m_nAgentID = kind; }
  int GetAgentID() const { return m_nAgentID; }

  // WSAStartup 2.2; failures are logged.
  static void Start_WinSock();

  // Handshake on the connected, non-blocking m_hSocket, at most `limitSec` seconds in all; host
  // and port only name the peer in log lines. TRUE only once the host has accepted our
  // certificate: m_pSSL set and m_bConnected 1. FALSE: the caller closes.
  BOOL TLSHandShake(SSL_CTX* ctx, const char* host, int port, int limitSec);

  // Sends the prefixed frame in the send buffer (scrambling its body when header byte 45 is
  // '1'). 1 when all of it was written; 0 when it failed, the link then closed through Close.
  int Send_CORE();
  // 1: a whole frame is in m_pRcvBuff; 2: no data yet, nothing changed; 0: peer closed or error.
  int OnReceive_CORE();

  // Starts the socket thread (once); FALSE when it could not be started.
  BOOL StartSocketThread();
  // Ends and joins the socket thread. Must not be called from that thread.
  void StopSocketThread();
  // Arms the close watchdog: the socket thread closes the link kAgtWatchdogMs later.
  void ArmCloseWatchdog();
  BOOL IsCloseWatchdogArmed() const { return m_bCloseWatchdog.load() == 1; }

  std::recursive_mutex& LinkLock() { return m_csLink; }
  BOOL IsConnected() const { return m_bConnected.load() == 1; }
  SOCKET GetSocket() const { return m_hSocket.load(); }
  SSL_CTX* GetSSLCtx() const { return m_pSSLCtx; }
  BYTE* SendBuffer() { return m_pSendBuff; }
  int SendBufferSize() const { return m_nSendBuffSize; }
  const BYTE* RcvBuffer() const { return m_pRcvBuff; }
  int RcvBufferSize() const { return m_nRcvBuffSize; }

  // One socket-thread turn (watchdog, wait for data, read or time-out checks); the thread runs
  // it until stopped. Public for tests that drive a link without its thread.
  void SocketThreadTurn();

 protected:
  // The TLS read and write of one call each, under the link lock, shaped like recv/send:
  // bytes, 0 when the peer closed, -1 with WSAGetLastError set (WSAEWOULDBLOCK: try later).
  int SslRecv(char* buf, int len);
  // True when TLS holds received bytes not yet read, so the socket need not be waited on.
  bool SslHasPending();
  // Waits up to `ms` (real time) for the socket to become readable; false when it did not. Under a
  // manual clock it looks once and then sleeps `ms` on that clock.
  bool WaitReadable(DWORD ms);
  // Sleeps `ms` of real time unless the thread is asked to stop; false when it was.
  bool IdleWait(DWORD ms);
  // Like IdleWait, but also ends as soon as the link is connected.
  bool WaitForLink(DWORD ms);
  // Ends the socket thread's current WaitForLink (the link has just connected).
  void WakeSocketThread();
  // Reads until `len` bytes are in `buf`, starting with `got` already there, waiting for the
  // socket between reads. Returns the count reached; when short, *why is 0 (peer closed), a
  // socket error, or WSAEWOULDBLOCK (no data for m_nRecvRetryLimit + 2 waits of 10 ms in a row, or
  // stopping).
  int ReadRest(char* buf, int len, int got, int* why);

  SSL* m_pSSL;
  SSL_CTX* m_pSSLCtx;
  std::atomic<SOCKET> m_hSocket;
  std::atomic<BYTE> m_bConnected;
  int m_nAgentID;
  std::atomic<BYTE> m_bCloseWatchdog;
  std::atomic<DWORD> m_dwWatchdogTick;
  HWND m_hNotifyWnd;
  UINT m_uNotifyMsg;
  BYTE* m_pSendBuff;
  int m_nSendBuffSize;
  BYTE* m_pRcvBuff;
  int m_nRcvBuffSize;
  int m_nRecvRetryLimit;
  HANDLE m_hSockThread;  // non-zero once the thread was started

 private:
  friend DWORD WINAPI AgentSock_ThreadHandlerProc(LPVOID link);
  // After the client's side of the handshake: true unless the host refuses us (TLS 1.3).
  bool HostAccepted(const char* host, int port, uint64_t deadlineMs);
  std::recursive_mutex m_csLink;
  std::atomic<bool> m_bRun{false};
  std::mutex m_stopMutex;
  std::condition_variable m_stopCv;
};

// The TLS client context: version-flexible client method, "rootcert_cli.pem" and the default
// locations as trust, the chain and encrypted key of "cert_cli.pem", peer verification to depth 4.
// Files come from the program's folder (g_strModuleDir). nullptr when no context could be made.
SSL_CTX* setup_client_ctx();
// X509_V_OK (0) when the peer certificate names `expected` (SAN DNS exactly, else the first
// common name ignoring case) and the chain verified; 50 otherwise.
long post_connection_check(SSL* ssl, const char* expected);
// The name test of post_connection_check on one certificate; compares whole lengths, so a name
// with an embedded zero byte never matches. Logs "compare ERR 1" for a wrong common name.
bool CertificateNamesPeer(X509* cert, const char* expected);
int verify_callback(int ok, X509_STORE_CTX* store);
void ssl_info_callback(const SSL* ssl, int where, int ret);
int pem_passwd_callback(char* buf, int size, int rwflag, void* userdata);
// The information callback's last text (tests).
std::string LastSslInfoText();

DWORD WINAPI AgentSock_ThreadHandlerProc(LPVOID link);

// The body scrambler: rotates letters, digits and bytes of 0x80 and above by the amounts of
// OSPREL_SCRAMBLE_ROT ("letters,digits,high", default "9,4,0"), then replaces every byte below
// 0x80 by its entry in the send scramble table (OSPREL_SCRAMBLE_TABLE, 256 hex digits, entry c
// at c; it must be a permutation of 0..127 that keeps 0, so the host can undo it), and writes the
// result to `dst` as text: up to its first zero byte, or all `count` bytes and a terminator
// (`dst` needs count + 1 bytes). `src` and `dst` may be the same. Returns the text length, or -1
// when a setting is malformed (logged; nothing written).
int ScrambleSendData(const BYTE* src, BYTE* dst, int count);
// The effective table and amounts (tests, the simulator's counterpart).
bool GetScrambleSettings(BYTE table[128], int* letters, int* digits, int* high);
