// The socket thread and the frame transport of CAgtSocket: reading one length-prefixed frame
// into the receive buffer, writing the frame in the send buffer over TLS.
#include <openssl/err.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "AgSocket.h"
#include "AgentLogger.h"
#include "Util.h"
#include "win/clock.h"
#include "win/winsock.h"

namespace {

constexpr int kPrefixTries = 10;        // prefix reads before "no data yet"
constexpr DWORD kPrefixWaitMs = 20;
constexpr DWORD kBodyWaitMs = 10;
constexpr DWORD kThreadPauseMs = 100;
constexpr DWORD kReadWaitMs = 1000;
constexpr long kDefaultMaxFrame = 4L * 1024 * 1024;
constexpr long kDefaultSendStallMs = 30000;

// atoi over the five prefix bytes: leading white space and a sign allowed, stops at a non-digit.
long PrefixDecimal(const BYTE* p) {
  int i = 0;
  while (i < kAgtPrefixLen && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < kAgtPrefixLen && (p[i] == '+' || p[i] == '-')) neg = p[i++] == '-';
  long v = 0;
  while (i < kAgtPrefixLen && p[i] >= '0' && p[i] <= '9') v = v * 10 + (p[i++] - '0');
  return neg ? -v : v;
}

// A job frame ("0600") whose control block marks a data block: segment 'M' or 'E' at its byte 0
// and a blank at its byte 7. Returns the segment or 0. The control block follows the body's
// 3-digit length L and L bytes.
char JobDataSegment(const BYTE* buf, long total, long* controlEnd) {
  if (total < kAgtBodyOffset + 3 || memcmp(buf + kAgtPrefixLen, "0600", 4) != 0) return 0;
  const long l = FieldToInt(reinterpret_cast<const char*>(buf) + kAgtBodyOffset, 3);
  const long cb = kAgtBodyOffset + 3 + l;
  if (l < 0 || cb + 19 > total) return 0;
  if (buf[cb + 7] != ' ' || (buf[cb] != 'M' && buf[cb] != 'E')) return 0;
  *controlEnd = cb + 19;
  return char(buf[cb]);
}

unsigned HandleValue(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// ---- TLS calls under the link lock -----------------------------------------------------------

int CAgtSocket::SslRecv(char* buf, int len) {
  std::lock_guard<std::recursive_mutex> lock(m_csLink);
  if (!m_pSSL) {
    WSASetLastError(WSAENOTCONN);
    return -1;
  }
  ERR_clear_error();
  errno = 0;
  const int n = SSL_read(m_pSSL, buf, len);
  if (n > 0) return n;
  switch (SSL_get_error(m_pSSL, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: WSASetLastError(WSAEWOULDBLOCK); return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_SYSCALL:
      if (errno == 0) return 0;  // the peer dropped the connection
      WSASetLastError(int(plat::ErrnoToWsa(errno)));
      return -1;
    default: WSASetLastError(WSAECONNABORTED); return -1;
  }
}

bool CAgtSocket::SslHasPending() {
  std::lock_guard<std::recursive_mutex> lock(m_csLink);
  return m_pSSL && SSL_has_pending(m_pSSL);
}

bool CAgtSocket::IdleWait(DWORD ms) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_bRun.load(); });
  return m_bRun.load() || !m_hSockThread;
}

void CAgtSocket::WakeSocketThread() {
  { std::lock_guard<std::mutex> lock(m_stopMutex); }
  m_stopCv.notify_all();
}

bool CAgtSocket::WaitForLink(DWORD ms) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] {
    return !m_bRun.load() || (m_bConnected.load() == 1 && m_nAgentID != 0 && m_hSocket.load() != INVALID_SOCKET);
  });
  return m_bRun.load() || !m_hSockThread;
}

bool CAgtSocket::WaitReadable(DWORD ms) {
  if (SslHasPending()) return true;
  const SOCKET s = m_hSocket.load();
  if (s == INVALID_SOCKET) return false;
  // A manual clock only moves when told: look without waiting, then pass the time as Sleep does.
  const bool manual = plat::GetClock().IsManual();
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(s, &rd);
  timeval tv = {manual ? 0 : long(ms / 1000), manual ? 0 : long(ms % 1000) * 1000};
  if (select(0, &rd, nullptr, nullptr, &tv) > 0) return true;
  if (manual) Sleep(ms);
  return false;
}

int CAgtSocket::ReadRest(char* buf, int len, int got, int* why) {
  int retries = 0;
  *why = 0;
  while (got < len) {
    const int n = SslRecv(buf + got, len - got);
    if (n > 0) {
      got += n;
      retries = 0;
      continue;
    }
    if (n == 0) {
      *why = 0;
      return got;
    }
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      *why = err;
      return got;
    }
    // Only waits that end without socket data count against the limit: a slow but moving peer
    // is not cut off, a silent one is after about m_nRecvRetryLimit x 10 ms. The read gives up
    // once the retries already made exceed the limit, so after m_nRecvRetryLimit + 2 such waits.
    if (!WaitReadable(kBodyWaitMs)) {
      if (retries > m_nRecvRetryLimit) {
        *why = WSAEWOULDBLOCK;
        return got;
      }
      ++retries;
    }
    if (m_hSockThread && !m_bRun.load()) {
      *why = WSAEWOULDBLOCK;
      return got;
    }
  }
  return got;
}

// ---- receiving ------------------------------------------------------------------------------

int CAgtSocket::OnReceive_CORE() {
  static const wchar_t kWhere[] = L"CAgtSocket::OnReceive_CORE";
  {
    std::lock_guard<std::recursive_mutex> lock(m_csLink);
    if (!m_pSSL) {
      AGENT_LOG(L"INFO", kWhere, L"(%d)[OnReceive_CORE] Connection Close ErrMsg=(%d)", m_nAgentID, WSAGetLastError());
      return 0;
    }
  }
  BYTE prefix[kAgtPrefixLen + 1] = {0};
  int got = -1;
  for (int i = 0; i < kPrefixTries; ++i) {
    got = SslRecv(reinterpret_cast<char*>(prefix), kAgtPrefixLen);
    if (got >= 0) break;
    if (WSAGetLastError() != WSAEWOULDBLOCK) break;
    WaitReadable(kPrefixWaitMs);
  }
  if (got < 0) {
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return 2;
    std::wstring text;
    GetErrorMessage(DWORD(err), text);
    AGENT_LOG(L"EROR", kWhere, L"(%d)[OnReceive_CORE] recv error ErrMsg=(%d)[%s]", m_nAgentID, err, text.c_str());
    return 0;
  }
  if (got == 0) {
    AGENT_LOG(L"INFO", kWhere, L"(%d)[OnReceive_CORE] Connection Close ErrMsg=(%d)", m_nAgentID, WSAGetLastError());
    return 0;
  }
  if (got < kAgtPrefixLen) {
    // The prefix came split over TLS records: complete it rather than drop a healthy link.
    int why = 0;
    got = ReadRest(reinterpret_cast<char*>(prefix), kAgtPrefixLen, got, &why);
  }
  if (got != kAgtPrefixLen) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)[OnReceive_CORE] data length mismatch[%d:%.*S]", m_nAgentID, got, kAgtPrefixLen,
              reinterpret_cast<const char*>(prefix));
    return 0;
  }
  long length;
  if (prefix[0] == 'H') {
    uint32_t v = 0;
    BytesToUInt32Hex(prefix + 1, &v);
    length = long(int32_t(v));  // 2^31 and above read as negative
  } else {
    length = PrefixDecimal(prefix);
  }
  const long maxFrame = GetAgentSettingInt("MAX_FRAME_LEN", kDefaultMaxFrame, 99999, 0x7FFFFFF0L);
  if (length < 1 || length > maxFrame) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)[OnReceive_CORE] invalid receive length : [%d] [%S]", m_nAgentID, int(length),
              reinterpret_cast<const char*>(prefix));
    return 0;
  }
  const long size = length + 6 > kAgtMinRcvBuff ? length + 6 : kAgtMinRcvBuff;
  free(m_pRcvBuff);
  m_pRcvBuff = static_cast<BYTE*>(calloc(size_t(size), 1));
  if (!m_pRcvBuff) {
    m_nRcvBuffSize = 0;
    AGENT_LOG(L"EROR", kWhere, L"(%d)[OnReceive_CORE] m_pRcvBuff malloc Error size=(%d)[%S] err=(%d)", m_nAgentID,
              int(size), reinterpret_cast<const char*>(prefix), GetLastError());
    return 0;
  }
  m_nRcvBuffSize = int(size);
  memcpy(m_pRcvBuff, prefix, kAgtPrefixLen);
  char* body = reinterpret_cast<char*>(m_pRcvBuff) + kAgtPrefixLen;
  int why = 0;
  const int received = ReadRest(body, int(length), 0, &why);
  if (received < length) {
    // A closed peer or a socket error ends the read with its own line; only a read that ran out
    // of retries goes on to the length check.
    if (why == 0) {
      AGENT_LOG(L"EROR", kWhere, L"(%d)[OnReceive_CORE] no more socket data.[%.*S][%.200S]", m_nAgentID, kAgtPrefixLen,
                reinterpret_cast<const char*>(prefix), reinterpret_cast<const char*>(m_pRcvBuff));
      return 0;
    }
    if (why != WSAEWOULDBLOCK) {
      AGENT_LOG(L"EROR", kWhere, L"(%d)[OnReceive_CORE] recv error2 [%d]", m_nAgentID, why);
      return 0;
    }
    AGENT_LOG(L"EROR", kWhere, L"(%d)[OnReceive_CORE] recv error, Over loop %d [%d]", m_nAgentID, m_nRecvRetryLimit,
              WSAEWOULDBLOCK);
    AGENT_LOG(L"EROR", kWhere, L"(%d)[OnReceive_CORE] receive length mismatch (%d:%d:%d) [%.500S]", m_nAgentID,
              int(length), int(strnlen(reinterpret_cast<char*>(m_pRcvBuff), size_t(size))), received,
              reinterpret_cast<const char*>(m_pRcvBuff));
    return 0;
  }
  long controlEnd = 0;
  if (!JobDataSegment(m_pRcvBuff, length + kAgtPrefixLen, &controlEnd)) {
    unsigned handle;
    {
      // The UI thread may be closing the link meanwhile.
      std::lock_guard<std::recursive_mutex> lock(m_csLink);
      handle = HandleValue(m_pSSL);
    }
    AGENT_LOG(L"INFO", kWhere, L"(%d)[RECV] (0x%08X)(%d)[%.*S]", m_nAgentID, handle, int(length + 5), int(length + 5),
              reinterpret_cast<const char*>(m_pRcvBuff));
  }
  return 1;
}

int CAgtSocket::OnReceive() {
  if (m_hSocket.load() == INVALID_SOCKET) return 0;
  try {
    return OnReceive_CORE();
  } catch (const std::exception&) {
    AGENT_LOG(L"EROR", L"CAgtSocket::OnReceive", L"[CAgtSocket::OnReceive] Exception !!(%d)", WSAGetLastError());
    return 0;
  }
}

// ---- sending --------------------------------------------------------------------------------

int CAgtSocket::Send_CORE() {
  static const wchar_t kWhere[] = L"CAgtSocket::Send_CORE";
  std::lock_guard<std::recursive_mutex> lock(m_csLink);
  if (!m_pSendBuff) return 0;
  const long length = FieldToInt(reinterpret_cast<const char*>(m_pSendBuff), kAgtPrefixLen);
  const long total = length + kAgtPrefixLen;
  if (length < 0 || total > m_nSendBuffSize) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)[CAgtSocket::Send_CORE] frame length (%d) does not fit the send buffer (%d)",
              m_nAgentID, int(length), m_nSendBuffSize);
    Close();
    return 0;
  }
  if (total > kAgtBodyOffset && m_pSendBuff[kAgtPrefixLen + 45] == '1') {
    if (ScrambleSendData(m_pSendBuff + kAgtBodyOffset, m_pSendBuff + kAgtBodyOffset, int(length - kAgtHeaderLen)) < 0) {
      Close();
      return 0;
    }
  }
  const long stallMs = GetAgentSettingInt("SEND_STALL_MS", kDefaultSendStallMs, 1, 3600000);
  long sent = 0;
  bool failed = false;
  uint64_t lastProgress = plat::GetClock().MonotonicMs();
  while (sent < total && !failed) {
    if (!m_pSSL) break;
    const int piece = int(total - sent > kAgtSendPiece ? kAgtSendPiece : total - sent);
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(m_pSSL, m_pSendBuff + sent, piece);
    if (n > 0) {
      sent += n;
      lastProgress = plat::GetClock().MonotonicMs();
      if (n < piece) Sleep(1);
      continue;
    }
    if (n == 0) break;
    const int cls = SSL_get_error(m_pSSL, n);
    const int sockErr = errno ? int(plat::ErrnoToWsa(errno)) : 0;
    DWORD pause = 0;
    if (cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE) {
      pause = 10;
    } else if (cls == SSL_ERROR_SYSCALL) {
      AGENT_LOG(L"EROR", kWhere, L"[Send_CORE] SSL_write: SYSCALL error (%d)(%d)", GetLastError(), sockErr);
      if (sockErr == WSAEWOULDBLOCK) pause = 10;
      else if (sockErr == WSAEINTR) pause = 0;
      else if (sockErr == WSAENOBUFS) pause = 50;
      else failed = true;
    } else if (cls == SSL_ERROR_SSL) {
      AGENT_LOG(L"EROR", kWhere, L"[Send_CORE] SSL_write: SSL error (%d)(%d)", GetLastError(), sockErr);
      failed = true;
    } else {
      AGENT_LOG(L"EROR", kWhere, L"[Send_CORE] SSL_write: Unexpected error err(%d) (%d)(%d)", cls, GetLastError(),
                sockErr);
      failed = true;
    }
    if (!failed && plat::GetClock().MonotonicMs() - lastProgress > uint64_t(stallMs)) {
      AGENT_LOG(L"EROR", kWhere, L"(%d)[CAgtSocket::Send_CORE] no progress for %d ms", m_nAgentID, int(stallMs));
      failed = true;
    }
    if (!failed && pause) Sleep(pause);
    if (failed) {
      AGENT_LOG(L"EROR", kWhere, L"(%d)[CAgtSocket::Send_CORE] Send Socket Error ERRCODE=(%d)(%d)", m_nAgentID,
                GetLastError(), sockErr);
      Close();
      return 0;
    }
  }
  if (sent == total) {
    long controlEnd = 0;
    const char seg = JobDataSegment(m_pSendBuff, total, &controlEnd);
    if (seg != 'M') {
      const long shown = seg == 'E' ? controlEnd : total;
      AGENT_LOG(L"INFO", kWhere, L"(%d)[SENT] (0x%08X)(%d)[%.*S]", m_nAgentID, HandleValue(m_pSSL), int(total),
                int(shown), reinterpret_cast<const char*>(m_pSendBuff));
    }
    return 1;
  }
  AGENT_LOG(L"EROR", kWhere, L"(%d)[CAgtSocket::Send_CORE] Send Error ERRCODE=(%d)(%d)", m_nAgentID, GetLastError(),
            WSAGetLastError());
  Close();
  return 0;
}

// ---- the socket thread ----------------------------------------------------------------------

void CAgtSocket::ArmCloseWatchdog() {
  m_dwWatchdogTick = GetTickCount();
  m_bCloseWatchdog = 1;
}

void CAgtSocket::SocketThreadTurn() {
  static const wchar_t kWhere[] = L"AgentSock_ThreadHandlerProc";
  if (m_bCloseWatchdog.load() == 1 && m_nAgentID != 0 && DWORD(GetTickCount() - m_dwWatchdogTick.load()) > kAgtWatchdogMs) {
    m_bCloseWatchdog = 0;
    Close();
  }
  const SOCKET s = m_hSocket.load();
  if (m_bConnected.load() != 1 || m_nAgentID == 0 || s == INVALID_SOCKET) {
    // Nothing to read until the link connects, and the handshake wakes the thread when it does:
    // an idle link costs one wake-up a turn, not ten.
    WaitForLink(kReadWaitMs);
    return;
  }
  int ready = SslHasPending() ? 1 : 0;
  if (!ready) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    timeval tv = {long(kReadWaitMs / 1000), 0};
    ready = select(0, &rd, nullptr, nullptr, &tv);
    if (ready == SOCKET_ERROR) {
      // A close by the other thread ends the wait this way; only a live socket's failure is news.
      if (m_hSocket.load() == s)
        AGENT_LOG(L"EROR", kWhere, L"(%d)[AgentSock_ThreadHandlerProc] select socket error (%d)", m_nAgentID,
                  WSAGetLastError());
      IdleWait(kThreadPauseMs);
      return;
    }
    if (ready == 0) {
      if (IsJnlReplyOverdue() == 1)
        Close();
      else if (IsRmtCmdReplyOverdue() == 1)
        Close();
      IdleWait(kThreadPauseMs);
      return;
    }
    if (!FD_ISSET(s, &rd)) {
      AGENT_LOG(L"EROR", kWhere, L"(%d)[AgentSock_ThreadHandlerProc] FD_ISSET error (%d)", m_nAgentID, WSAGetLastError());
      IdleWait(kThreadPauseMs);
      return;
    }
  }
  if (m_bConnected.load() != 0) {
    OnReceive();
    IdleWait(kThreadPauseMs);
  }
}

DWORD WINAPI AgentSock_ThreadHandlerProc(LPVOID link) {
  CAgtSocket* self = static_cast<CAgtSocket*>(link);
  do {
    self->SocketThreadTurn();
  } while (self->m_bRun.load());
  return 0;
}

BOOL CAgtSocket::StartSocketThread() {
  if (m_hSockThread) return TRUE;
  m_bRun = true;
  DWORD id = 0;
  m_hSockThread = CreateThread(nullptr, 0, AgentSock_ThreadHandlerProc, this, 0, &id);
  if (!m_hSockThread) {
    m_bRun = false;
    AGENT_LOG(L"EROR", L"CAgtSocket::CAgtSocket", L"(%d)[CAgtSocket::StartSocketThread] CreateThread failed (%d)",
              m_nAgentID, GetLastError());
    return FALSE;
  }
  return TRUE;
}

void CAgtSocket::StopSocketThread() {
  if (!m_hSockThread) return;
  {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_bRun = false;
  }
  m_stopCv.notify_all();
  // A wait on the socket ends within its 1-second limit.
  WaitForSingleObject(m_hSockThread, INFINITE);
  CloseHandle(m_hSockThread);
  m_hSockThread = nullptr;
}
