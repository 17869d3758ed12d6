#include "hostlink/AgentProc.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "AgentLogger.h"
#include "AgentState.h"
#include "win/clock.h"
#include "win/text.h"
#include "win/winsock.h"

namespace {

constexpr long kDefaultHandshakeLimit = kAgtDefaultHandshakeSec;
constexpr int kResetJournalMs = 10000;
constexpr int kEJPullFloorSec = 60;

const wchar_t* SectionOf(int kind) {
  switch (kind) {
    case 1: return L"JNLAgent";
    case 2: return L"RMTCMDAgent";
    case 3: return L"EJAgent";
    default: return nullptr;
  }
}

// A port text as a number, or 0 when it is not a decimal within 1..65535.
int PortNumber(const wchar_t* text) {
  if (!text || !*text) return 0;
  long v = 0;
  for (const wchar_t* p = text; *p; ++p) {
    if (*p < L'0' || *p > L'9') return 0;
    v = v * 10 + (*p - L'0');
    if (v > 65535) return 0;
  }
  return v >= 1 ? int(v) : 0;
}

void CopyW(wchar_t* out, size_t size, const std::wstring& text) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  wmemcpy(out, text.data(), n);
  out[n] = L'\0';
}

uint64_t NowMs() { return plat::GetClock().MonotonicMs(); }

// Appends `text` left-aligned in `width` characters, blank-padded, cut at the width.
void Field(std::wstring& out, const std::wstring& text, size_t width) {
  std::wstring f = text.substr(0, width);
  f.resize(width, L' ');
  out += f;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

CAgentProc::CAgentProc(int kind, bool startThread)
    : m_szSVR_IP{},
      m_szCON_PORT{},
      m_szLocalIP{},
      m_bLoggedIn(0),
      m_bLoginDone(0),
      m_bWaitReply(0),
      m_nReconnectSec(0),
      m_nSvcModeSec(0),
      m_nBizInfoSec(0),
      m_bSWVersionAcked(0),
      m_bPublicKeySent(0),
      m_tSendTime(-1),
      m_szSendAsUTC{},
      m_szDeviceFileDir{},
      m_nFilePhase(0),
      m_nUploadPos(0),
      m_nUploadBlockSize(0),
      m_nUploadFileSize(0),
      m_pCRC32(nullptr),
      m_dwDevStatusCursor(6),
      m_szDownloadCRC{},
      m_hDownloadFile(INVALID_HANDLE_VALUE),
      m_nDownloadExpected(0),
      m_nDownloadWritten(0),
      m_qwSendMonoMs(0) {
  SetAgentID(kind);
  m_bConnected = 0;
  g_bEJPullNeedConnect = 0;
  g_bRmtCmdNeedConnect = 0;
  g_bRmtCmdPending = 0;
  m_pCRC32 = crc32_create();
  if (m_pCRC32) crc32_make_table(m_pCRC32, 0xEDB88320u);
  GetOSVersionString(m_strOSVersion);
  if (startThread) StartSocketThread();
}

CAgentProc::~CAgentProc() {
  StopSocketThread();
  CAgtSocket::Close();
  if (m_hDownloadFile != INVALID_HANDLE_VALUE) CloseHandle(m_hDownloadFile);
  crc32_destroy(m_pCRC32);
  m_pCRC32 = nullptr;
}

// ---- settings of the link -------------------------------------------------------------------

void CAgentProc::ReadJnlAgentConfig() {
  const std::wstring ini = plat::AnsiToWide(g_szIniPath.Get());
  ReadIniValue(L"JNLAgent", L"SEND_AS_UTC", L"0", m_szSendAsUTC, 2, ini.c_str());
  ReadIniValue(L"JNLAgent", L"DEVICE_FILE_DIR", L"\\", m_szDeviceFileDir, 261, ini.c_str());
  const size_t len = wcslen(m_szDeviceFileDir);
  if (len < 260 && (len == 0 || (m_szDeviceFileDir[len - 1] != L'/' && m_szDeviceFileDir[len - 1] != L'\\'))) {
    m_szDeviceFileDir[len] = L'\\';
    m_szDeviceFileDir[len + 1] = L'\0';
  }
  m_strAppVersion = m_ATMInfo.Get_SWVersion(0);
}

BOOL CAgentProc::GetSVRIP() {
  m_szSVR_IP[0] = m_szCON_PORT[0] = L'\0';
  const wchar_t* section = SectionOf(m_nAgentID);
  if (!section) return FALSE;
  const std::wstring ini = plat::AnsiToWide(g_szIniPath.Get());
  ReadIniValue(section, L"SVR_IP", L"", m_szSVR_IP, 129, ini.c_str());
  ReadIniValue(section, L"CON_PORT", L"", m_szCON_PORT, 6, ini.c_str());
  if (m_szSVR_IP[0] && PortNumber(m_szCON_PORT)) return TRUE;
  AGENT_LOG(L"EROR", L"CAgentProc::GetSVRIP", L"m_szSVR_IP[0]=[0x%08X] m_szCON_PORT[0]=[0x%08X]",
            unsigned(m_szSVR_IP[0]), unsigned(m_szCON_PORT[0]));
  m_szSVR_IP[0] = m_szCON_PORT[0] = L'\0';
  return FALSE;
}

// ---- connecting -----------------------------------------------------------------------------

int CAgentProc::ConnectToServer(HWND hWnd, UINT uMsg, const wchar_t* host, const wchar_t* port) {
  static const wchar_t kWhere[] = L"CAgentProc::ConnectToServer";
  const int kind = m_nAgentID;
  if (kind == 1) m_nReconnectSec = 60;
  SetNotifyWindow(hWnd, uMsg);
  {
    std::lock_guard<std::recursive_mutex> lock(LinkLock());
    ++m_nConnGen;
    if (m_pSSL) {  // left from a link that was never closed: its socket goes below
      SSL_free(m_pSSL);
      m_pSSL = nullptr;
    }
    const SOCKET old = m_hSocket.exchange(INVALID_SOCKET);
    if (old != INVALID_SOCKET) {
      shutdown(old, SD_BOTH);
      closesocket(old);
    }
    m_bConnected = 0;
  }
  if (!host) host = L"";
  const int portNo = PortNumber(port);
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    const int err = WSAGetLastError();
    std::wstring text;
    GetErrorMessage(DWORD(err), text);
    AGENT_LOG(L"EROR", kWhere, L"(%d)[ConnectToServer] failed to create Socket (%d)[%s]", kind, err, text.c_str());
    return 0;
  }
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)failed to set nonblocking (%d)", kind, WSAGetLastError());
    closesocket(s);
    return 0;
  }
  WSAEVENT ev = WSACreateEvent();
  if (ev == WSA_INVALID_EVENT) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)Event creation failed (%d)", kind, WSAGetLastError());
    closesocket(s);
    return 0;
  }
  auto fail = [&]() {
    WSAEventSelect(s, nullptr, 0);
    WSACloseEvent(ev);
    closesocket(s);
    return 0;
  };
  if (WSAEventSelect(s, ev, FD_CONNECT | FD_READ | FD_CLOSE) == SOCKET_ERROR) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)Event select failed (%d)", kind, WSAGetLastError());
    return fail();
  }
  char address[16] = {0};
  if (!portNo || !LookUp_HOST(host, address, sizeof address)) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)Connect failed immediately [%s][%S](%d) (%d)", kind, host, address, portNo,
              WSAHOST_NOT_FOUND);
    if (kind == 1) m_nReconnectSec = 300;
    return fail();
  }
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(portNo));
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == SOCKET_ERROR) {
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      AGENT_LOG(L"EROR", kWhere, L"(%d)Connect failed immediately [%s][%S](%d) (%d)", kind, host, address, portNo, err);
      if (kind == 1) m_nReconnectSec = 300;
      return fail();
    }
  }
  if (kind == 1) m_nReconnectSec = 300;
  const DWORD wr = WSAWaitForMultipleEvents(1, &ev, FALSE, kConnectWaitMs, FALSE);
  if (wr == WSA_WAIT_TIMEOUT) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)Connection timeout [%s][%S](%d) for (%d) seconds (%d)", kind, host, address,
              portNo, int(kConnectWaitMs / 1000), WSAGetLastError());
    return fail();
  }
  if (wr != WSA_WAIT_EVENT_0) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)Connection wait failed [%s][%S](%d) (%p)(%d)(%d)", kind, host, address, portNo,
              ev, int(wr), WSAGetLastError());
    return fail();
  }
  WSANETWORKEVENTS events = {};
  if (WSAEnumNetworkEvents(s, ev, &events) == SOCKET_ERROR) {
    AGENT_LOG(L"EROR", kWhere, L"(%d)Enum network events failed [%s][%S](%d) (%d)", kind, host, address, portNo,
              WSAGetLastError());
    return fail();
  }
  if (!(events.lNetworkEvents & FD_CONNECT) || events.iErrorCode[FD_CONNECT_BIT] != 0) {
    if (events.lNetworkEvents & FD_CONNECT)
      AGENT_LOG(L"EROR", kWhere, L"(%d)Connection failed with error [%s][%S](%d) (%d)", kind, host, address, portNo,
                events.iErrorCode[FD_CONNECT_BIT]);
    return fail();
  }
  WSAEventSelect(s, nullptr, 0);  // the socket stays non-blocking
  WSACloseEvent(ev);
  BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR)
    AGENT_LOG(L"EROR", kWhere, L"(%d)[ConnectToServer] setsockopt SO_KEEPALIVE failed (%d)", kind, WSAGetLastError());
  tcp_keepalive ka = {1, 55000, 1000};
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr) == SOCKET_ERROR)
    AGENT_LOG(L"INFO", kWhere, L"(%d)[ConnectToServer] WSAIoctl SIO_KEEPALIVE_VALS failed (%d)", kind,
              WSAGetLastError());

  m_hSocket = s;
  const int limit = int(GetAgentSettingInt("TLS_HANDSHAKE_SEC", kDefaultHandshakeLimit, 1, 3600));
  if (!TLSHandShake(m_pSSLCtx, address, portNo, limit)) {
    Close();
    return 0;
  }
  std::wstring ip = m_ATMInfo.Get_IPAddress();
  if (ip.empty()) ip = L"127.0.0.1";
  CopyW(m_szLocalIP, 16, ip);
  AGENT_LOG(L"INFO", kWhere, L"(%d)[ConnectToServer] Connection to ATMS server established [%s][%S](%d)[%s] Compiled[%S] DLL[%S]",
            kind, host, address, portNo, m_szLocalIP, OPENSSL_VERSION_TEXT, OpenSSL_version(OPENSSL_VERSION));
  m_nReconnectSec = 1;
  if (kind == 2) m_strFilePath.clear();
  m_bConnected = 1;
  return 1;
}

// ---- closing and reset ----------------------------------------------------------------------

// One step under the link lock: nobody sees the link closed while its socket is still open, and a
// reconnect waits for the close to finish. The connected flag goes last.
void CAgentProc::Close() {
  std::lock_guard<std::recursive_mutex> lock(LinkLock());
  AGENT_LOG(L"INFO", L"CAgentProc::Close", L"(%d)[CAgentProc::Close] m_szSVR_IP[%s] m_szCON_PORT[%s]", m_nAgentID,
            m_szSVR_IP, m_szCON_PORT);
  ResetLinkState();
  CAgtSocket::Close();
  m_bConnected = 0;
}

void CAgentProc::OnClose() {
  std::lock_guard<std::recursive_mutex> lock(LinkLock());
  ResetLinkState();
  CAgtSocket::Close();
  m_bConnected = 0;
}

void CAgentProc::KillLinkTimer(UINT_PTR id) {
  if (m_hNotifyWnd) KillTimer(m_hNotifyWnd, id);
}

void CAgentProc::ArmLinkTimer(UINT_PTR id, UINT ms) {
  if (m_hNotifyWnd) ArmAgentTimer(m_hNotifyWnd, id, ms);
}

void CAgentProc::ResetState() {
  std::lock_guard<std::recursive_mutex> lock(LinkLock());
  ResetLinkState();
  m_bConnected = 0;
}

void CAgentProc::ResetLinkState() {
  m_bWaitReply = 0;
  m_bLoggedIn = 0;
  m_bSWVersionAcked = 0;
  m_bPublicKeySent = 0;
  m_tSendTime = -1;
  m_bCloseWatchdog = 0;
  switch (m_nAgentID) {
    case 1:
      g_szLastSvcMode.Set("NODATA");
      KillLinkTimer(IDT_REQ_EJPULLMASTER);
      KillLinkTimer(IDT_SVCMODEPROC);
      KillLinkTimer(IDT_BIZINFOPROC);
      KillLinkTimer(IDT_JOURNALPROC);
      ArmLinkTimer(IDT_JOURNALPROC, kResetJournalMs);
      break;
    case 2:
      m_nFilePhase = 0;
      g_bRmtCmdPending = 0;
      KillLinkTimer(IDT_REQ_RMTCMDPROC);
      break;
    case 3: {
      g_bEJPullNeedConnect = 1;
      int interval;
      {
        AgentStateLock lock;
        if (g_nEJPullInterval <= kEJPullFloorSec) g_nEJPullInterval = kEJPullFloorSec;
        interval = g_nEJPullInterval;
      }
      if (m_hNotifyWnd) ArmAgentTimerSeconds(m_hNotifyWnd, IDT_REQ_EJPULLMASTER, interval);
      break;
    }
    default: break;
  }
}

// ---- frames ---------------------------------------------------------------------------------

std::wstring CAgentProc::FormatHeader(const wchar_t* code, const wchar_t* tran, const wchar_t* ip, const char* id,
                                      wchar_t fixed, wchar_t result, wchar_t scramble, const wchar_t* version) {
  std::wstring h;
  h.reserve(kAgtHeaderLen);
  Field(h, code ? code : L"", hdr::kCodeLen);
  Field(h, tran ? tran : L"", hdr::kTranLen);
  Field(h, ip ? ip : L"", hdr::kIpLen);
  Field(h, plat::AnsiToWide(id ? id : ""), hdr::kIdLen);
  h += fixed ? fixed : L' ';
  h += result ? result : L' ';
  h += scramble ? scramble : L' ';
  Field(h, version ? version : L"", hdr::kVersionLen);
  h.append(hdr::kTailLen, L' ');
  return h;
}

std::wstring CAgentProc::MakeHeader(const wchar_t* code, const wchar_t* tran, wchar_t result, wchar_t scramble,
                                    const wchar_t* version) {
  return FormatHeader(code, tran, m_szLocalIP, g_szHeaderID.Get().c_str(), L'1', result, scramble, version);
}

int CAgentProc::SendFrame(const std::wstring& header, const std::wstring& body, int wait) {
  std::lock_guard<std::recursive_mutex> lock(LinkLock());
  const std::string text = plat::WideToAnsi(header + body);
  const size_t len = text.size();
  if (!m_pSendBuff || len > 99999 || len + kAgtPrefixLen > size_t(m_nSendBuffSize)) {
    AGENT_LOG(L"EROR", L"CAgentProc::SendFrame", L"(%d)[CAgentProc::SendFrame] frame of %d bytes does not fit (%d)",
              m_nAgentID, int(len), m_nSendBuffSize);
    return 0;
  }
  memset(m_pSendBuff, 0, size_t(m_nSendBuffSize) + 1);
  ZeroPadInt(int(len), kAgtPrefixLen, reinterpret_cast<char*>(m_pSendBuff), kAgtPrefixLen + 1);
  memcpy(m_pSendBuff + kAgtPrefixLen, text.data(), len);
  return Send_CORE(wait);
}

int CAgentProc::SendRequest(const wchar_t* code, const wchar_t* tran, const std::wstring& body,
                            const wchar_t* version) {
  std::lock_guard<std::recursive_mutex> lock(LinkLock());
  return SendFrame(MakeHeader(code, tran, 0, L'1', version), body, 1);
}

int CAgentProc::Send_CORE(int wait) {
  std::lock_guard<std::recursive_mutex> lock(LinkLock());
  if (wait == 1) {
    m_qwSendMonoMs = NowMs();
    m_tSendTime = GetUnixTime();
    m_bWaitReply = 1;
  }
  const int rc = CAgtSocket::Send_CORE();
  if (rc == 1) return rc;
  if (wait == 1) m_bWaitReply = 0;
  AGENT_LOG(L"EROR", L"CAgentProc::Send_CORE", L"(%d)[CAgentProc::Send_CORE] send FALSE (%d)", m_nAgentID, wait);
  return rc;
}

BOOL CAgentProc::ReplyOverdue(int kind) {
  if (m_nAgentID != kind || m_bWaitReply.load() != 1) return FALSE;
  return (NowMs() - m_qwSendMonoMs.load()) / 1000 > uint64_t(kReplyTimeoutSec) ? TRUE : FALSE;
}

BOOL CAgentProc::IsJnlReplyOverdue() { return ReplyOverdue(1); }
BOOL CAgentProc::IsRmtCmdReplyOverdue() { return ReplyOverdue(2); }

int CAgentProc::OnReceive() {
  uint64_t gen;
  {
    std::lock_guard<std::recursive_mutex> lock(LinkLock());
    if (m_hSocket.load() == INVALID_SOCKET) return 0;
    gen = m_nConnGen;
  }
  SetLastError(0);
  const int rc = CAgtSocket::OnReceive();
  if (rc == 1) return AnalysisData() == 1 ? 1 : 0;
  if (rc == 2) return 2;
  // The UI thread may have closed the link meanwhile and connected again: that connection is not
  // the one that failed.
  std::lock_guard<std::recursive_mutex> lock(LinkLock());
  if (m_nConnGen == gen) Close();
  return 0;
}

int CAgentProc::AnalysisData() {
  if (!m_pRcvBuff) {
    AGENT_LOG(L"EROR", L"CAgentProc::AnalysisData", L"(%d)[AnalysisData] m_pRcvBuff NULL", m_nAgentID);
    return 0;
  }
  m_bWaitReply = 0;
  m_tSendTime = -1;
  // The message code picks the handler: "0500" notices, "0600" jobs, "9999" retry later and
  // unknown codes go to the jobs (AgentJobs.cpp), which check the transaction code first and
  // hand "0400" login and acknowledgements and "0700" device-status acknowledgements back here.
  const int handled = AnalysisJobFrame();
  if (handled != kFrameNotMine) return handled;
  // Answers to link 1's requests (AgentRequests.cpp, DeviceStatus.cpp).
  const char* code = reinterpret_cast<const char*>(m_pRcvBuff) + kAgtPrefixLen;
  if (ReceivedFrameLength() >= hdr::kCodeLen) {
    if (memcmp(code, "0400", 4) == 0) return OnRequestReply();
    if (memcmp(code, "0700", 4) == 0) return OnDeviceStatusAck();
  }
  return 1;
}

// ---- timers of the other links --------------------------------------------------------------

int CAgentProc::StartRmtCmdTimer() {
  g_bRmtCmdNeedConnect = 1;
  g_bRmtCmdPending = 1;
  ArmLinkTimer(IDT_REQ_RMTCMDPROC, 1000);
  return 1;
}

int CAgentProc::SetEJPullSchedule(const char* schedule) {
  g_bEJPullNeedConnect = 1;
  std::vector<char> text(schedule ? schedule : "", schedule ? schedule + strlen(schedule) + 1 : nullptr);
  if (text.empty()) text.push_back('\0');
  std::string fields[4];
  int pos = 0;
  for (auto& f : fields) {
    const char* tok = GetNextToken(text.data(), "|", nullptr, &pos);
    if (!tok) break;
    f = tok;
  }
  int interval = 3600;
  if (!fields[0].empty()) {
    interval = atoi(fields[0].c_str());
    if (interval < 11) interval = 10;
  }
  const std::string start = fields[2].empty() ? "000000" : fields[2].substr(0, 6);
  const std::string end = fields[3].empty() ? "235959" : fields[3].substr(0, 6);
  {
    AgentStateLock lock;
    g_nEJPullInterval = interval;
    g_nEJPullScheduleOn = fields[1].empty() ? 0 : atoi(fields[1].c_str());
    g_szEJPullStart.Set(start);
    g_szEJPullEnd.Set(end);
  }
  if (m_hNotifyWnd) ArmAgentTimerSeconds(m_hNotifyWnd, IDT_REQ_EJPULLMASTER, interval);
  return 1;
}
