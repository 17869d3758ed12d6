#include "QuellitEpicDev.h"

#include <climits>
#include <cstring>
#include <string>

#include "DeviceInfo.h"
#include "Gen5Template.h"
#include "TQ6100DllLoader.h"
#include "TicketRegistry.h"
#include "TicketTrace.h"

namespace {

const char kInfo[] = "INFORMATION";

const BYTE kCmdInitialise[] = {0x1B, 0x40};
const BYTE kCmdVersion[] = {0x1B, 0x05, 0x01};
const BYTE kCmdStatus[] = {0x1D, 'S'};
const BYTE kCmdExtStatus[] = {0x1D, 'z'};

const DWORD kPaperOutHoldMs = 15000;  // a paper-out report this soon after a print is not believed
const int kMaxFailedPolls = 10;
const DWORD kLineQuietMs = 100;     // the line's character gap: an answer has ended after it
const DWORD kLineTalksMs = 5000;    // a line not quiet within this long is not asked
const DWORD kStatusAnswerMs = 600;  // how long a GS S answer is waited for: 3 reads 200 ms apart
const DWORD kLongAnswerMs = 3000;   // GS z and version answers: 7 reads 500 ms apart

const TicketErrorCode kJam = {"T040200", "Jam in device."};
const TicketErrorCode kHeadOpen = {"T010800", "Header Open Error."};
const TicketErrorCode kChassisOpen = {"T010200", "Header Connection Error."};
const TicketErrorCode kPaperOut = {"T010400", "Paper Out."};

// Values the EPIC class keeps once per process (there is one device object per process).
struct EpicProcessState {
  BYTE prevSummary[6];
  BYTE prevSBits[8];
  BYTE prevZBits[8];
  int failedPolls;
  bool polled;
  DWORD offlineSince;
  bool statusUpdateDue;
  DWORD prevMedia;
  bool linkWasUp;
};
EpicProcessState g_epic;

// Set on the EPIC status thread, whose pauses end early once its stop event is signalled.
thread_local bool t_onEpicStatusThread = false;

void ResetProcessState() {
  std::memset(g_epic.prevSummary, 0, sizeof g_epic.prevSummary);
  std::memset(g_epic.prevSBits, 0, sizeof g_epic.prevSBits);
  std::memset(g_epic.prevZBits, 0, sizeof g_epic.prevZBits);
  g_epic.failedPolls = 0;
  g_epic.polled = false;
  g_epic.offlineSince = 0;
  g_epic.statusUpdateDue = true;
  g_epic.prevMedia = WFS_PTR_MEDIAUNKNOWN;
  g_epic.linkWasUp = true;
}

void Bits(BYTE value, BYTE out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = (value >> i) & 1;
}

// The text of a firmware-version answer ends at its first control byte (its line end).
size_t TextLength(const char* reply, size_t length) {
  size_t n = 0;
  while (n < length && BYTE(reply[n]) >= 0x20 && reply[n] != 0x7F) ++n;
  return n;
}

// Blank-separated fields of the answer's text, runs of blanks counting as one.
std::vector<std::string> Fields(const char* reply, size_t length) {
  std::vector<std::string> fields;
  const size_t n = TextLength(reply, length);
  size_t i = 0;
  while (i < n) {
    if (reply[i] == ' ') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && reply[i] != ' ') ++i;
    fields.emplace_back(reply + start, i - start);
  }
  return fields;
}

// The answer is in once its line has ended or its third field is followed by a blank.
bool VersionAnswerIsWhole(const char* reply, size_t length) {
  const size_t n = TextLength(reply, length);
  if (n < length) return true;
  const size_t fields = Fields(reply, n).size();
  return fields > 3 || (fields == 3 && reply[n - 1] == ' ');
}

#define LABEL(op) "CQuellitEpicDev::" op
#define WIDEN2(s) L##s
#define WIDEN(s) WIDEN2(s)

}  // namespace

CQuellitEpicDev::CQuellitEpicDev(char* serviceName)
    : CWFPrinter(serviceName),
      m_dwTraceLevel(0),
      m_dwTraceMode(0),
      m_dwGenTemplate(0),
      m_dwOfflineTimeout(10),
      m_dwLastPrintTick(0),
      m_dwBaudRate(9600),
      m_dwDevice(WFS_PTR_DEVNODEVICE),
      m_dwMedia(WFS_PTR_MEDIAUNKNOWN),
      m_dwToner(WFS_PTR_TONERNOTSUPP),
      m_dwInk(WFS_PTR_INKNOTSUPP),
      m_dwLamp(WFS_PTR_LAMPNOTSUPP),
      m_usMediaOnStacker(0),
      m_byLastS(0),
      m_byLastZ(0),
      m_bOwed(false),
      m_bOwedZGivenUp(false),
      m_bZUnanswered(false),
      m_dwOwedSince(0),
      m_dwOwedWaitMs(0),
      m_dwLineHeard(0),
      m_bPresented(FALSE),
      m_bLinkLost(FALSE),
      m_bBusy(FALSE) {
  std::strcpy(m_szPortName, "COM5:");
  m_szFirmwareVersion[0] = '\0';
  for (auto& p : m_dwPaper) p = WFS_PTR_PAPERUNKNOWN;
  for (int i = 0; i < EPIC_FLAG_COUNT; ++i) m_bFlags[i] = m_bPrevFlags[i] = FALSE;
  std::strcpy(m_szErrorCode, kTicketOk.code);
  std::strcpy(m_szErrorText, kTicketOk.text);
  ResetProcessState();
  // The status thread's writes give up their wait for the shared mutex once it is told to end.
  g_StopEventEpic.Clear();
  m_Serial.SetStopEvent(g_StopEventEpic.Handle());
}

CQuellitEpicDev::~CQuellitEpicDev() {
  // The status thread uses this object: it ends (Stop signals its stop event and waits) first.
  m_StatusThread.Stop();
  if (g_pSystemArea) {
    if (g_pMainBoardDll) g_pMainBoardDll->FreeSystemAddr(g_pSystemArea);
    g_pSystemArea = nullptr;
  }
}

// Sleeps through the platform clock. On the status thread the pause ends early, returning false,
// once the EPIC stop event is signalled, so that closing never waits for a whole poll round.
bool CQuellitEpicDev::Pause(DWORD ms) {
  if (!t_onEpicStatusThread) {
    Sleep(ms);
    return true;
  }
  while (ms > 0) {
    if (g_StopEventEpic.IsSignalled()) return false;
    DWORD step = ms < 50 ? ms : 50;
    Sleep(step);
    ms -= step;
  }
  return !g_StopEventEpic.IsSignalled();
}

// The status thread has been told to end (its pauses have stopped waiting).
bool CQuellitEpicDev::Stopping() const { return t_onEpicStatusThread && g_StopEventEpic.IsSignalled(); }

// Opens the port for the printer. Its status answers are raw bytes of any value, XON and XOFF
// among them: in-band flow control would swallow those (and stop our output at an XOFF), so the
// line runs without it.
BOOL CQuellitEpicDev::OpenLine(BOOL logFailures) {
  if (!m_Serial.OpenPort(m_szPortName, m_dwBaudRate, 8, NOPARITY, ONESTOPBIT, logFailures)) return FALSE;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (GetCommState(m_Serial.PortHandle(), &dcb)) {
    dcb.fInX = 0;
    dcb.fOutX = 0;
    if (SetCommState(m_Serial.PortHandle(), &dcb)) {
      // Nothing was heard before the port was open: quiet is measured from here.
      m_dwLineHeard = GetTickCount();
      return TRUE;
    }
  }
  if (logFailures)
    TraceLogFormat(kInfo, LABEL("OpenLine"), L"SetCommState fail, Win32ErrorCode = %d", int(GetLastError()));
  m_Serial.ClosePort();
  return FALSE;
}

// ---- status --------------------------------------------------------------------------------

DWORD CQuellitEpicDev::ReadLine(void* buffer, DWORD size) {
  const DWORD n = m_Serial.ReadComm(buffer, size);
  if (n) m_dwLineHeard = GetTickCount();
  return n;
}

// The printer answers in order: an answer that did not come in time, or the rest of one that
// filled its read, comes before the answer to the next request. It is waited for once more, as
// long as its request waited, and dropped. A GS z answer given up on is not owed while the printer
// leaves GS z unanswered (one such wait ran out with nothing, and no GS z answer came since): it
// would cost every poll that wait again.
void CQuellitEpicDev::Owe(DWORD waitMs, bool zGivenUp) {
  if (zGivenUp && m_bZUnanswered) return;
  m_bOwed = true;
  m_bOwedZGivenUp = zGivenUp;
  m_dwOwedSince = GetTickCount();
  m_dwOwedWaitMs = waitMs;
}

// Makes the line ready for a request, so that only the answer to it is read. An owed answer comes
// first and is let run out. Then the line must be quiet: no byte for kLineQuietMs, counted from
// the last byte taken from it, across reads, and never judged by one look at an empty queue just
// after a read. What comes meanwhile is dropped. FALSE when the line is still talking after
// kLineTalksMs (or the status thread is told to end).
bool CQuellitEpicDev::ClearLine() {
  if (m_bOwed) {
    m_bOwed = false;
    while (m_Serial.InputQueued() == 0) {
      const DWORD waited = GetTickCount() - m_dwOwedSince;
      if (waited >= m_dwOwedWaitMs) {
        // Not coming after all.
        if (m_bOwedZGivenUp) m_bZUnanswered = true;
        break;
      }
      const DWORD left = m_dwOwedWaitMs - waited;
      if (!Pause(left < kLineQuietMs ? left : kLineQuietMs)) return false;
    }
  }
  const DWORD start = GetTickCount();
  for (;;) {
    if (m_Serial.InputQueued() > 0) {
      m_Serial.PurgeInput();
      m_dwLineHeard = GetTickCount();
    }
    const DWORD quiet = GetTickCount() - m_dwLineHeard;
    if (quiet >= kLineQuietMs) {
      m_Serial.PurgeInput();
      return true;
    }
    if (GetTickCount() - start >= kLineTalksMs) return false;
    if (!Pause(kLineQuietMs - quiet)) return false;
  }
}

void CQuellitEpicDev::EvaluateS(BYTE s) {
  m_byLastS = s;
  if (s & 0x02)
    m_bFlags[EPIC_PAPER_OUT] = FALSE;
  else if (GetTickCount() - m_dwLastPrintTick > kPaperOutHoldMs)
    m_bFlags[EPIC_PAPER_OUT] = TRUE;
  m_bFlags[EPIC_HEAD_OPEN] = (s & 0x08) ? TRUE : FALSE;
  m_bFlags[EPIC_CHASSIS_OPEN] = (s & 0x10) ? TRUE : FALSE;
}

void CQuellitEpicDev::EvaluateZ(BYTE z) {
  m_byLastZ = z;
  m_bFlags[EPIC_PAPER_LOW] = (z & 0x01) ? TRUE : FALSE;
  m_bFlags[EPIC_TICKET_AT_EXIT] = (z & 0x40) ? TRUE : FALSE;
  m_bFlags[EPIC_JAM] = (z & 0x80) ? TRUE : FALSE;
}

void CQuellitEpicDev::Poll() {
  TraceLog(kInfo, LABEL("Poll"), "Start");
  if (!g_epic.polled || g_epic.failedPolls == 0) g_epic.offlineSince = GetTickCount();
  g_epic.polled = true;

  BYTE reply[EPIC_REPLY_SIZE];
  bool answered = false;
  bool timedOut = false;
  for (int round = 0; round < 3; ++round) {
    // Anything still arriving is an earlier answer: never read it as this one. A line that does
    // not fall quiet is not asked.
    if (!ClearLine()) {
      if (Stopping()) return;
      TraceLog("Error", LABEL("Poll"), "Line does not fall quiet.");
    } else if (m_Serial.WriteComm(kCmdStatus, sizeof kCmdStatus) == sizeof kCmdStatus) {
      TraceLog(kInfo, LABEL("Poll"), "WriteComm Success.");
      for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD n = ReadLine(reply, sizeof reply);
        if (n) {
          TraceLog(kInfo, LABEL("Poll"), "ReadComm Success.");
          // The answer went on past the read: its rest is still to come.
          if (n == sizeof reply) Owe(kStatusAnswerMs);
          answered = true;
          break;
        }
        TraceLog(kInfo, LABEL("Poll"), "ReadComm Fail.");
        if (!Pause(200)) return;
      }
      if (!answered) Owe(kStatusAnswerMs);
    } else {
      TraceLog(kInfo, LABEL("Poll"), "WriteComm Fail.");
    }
    if (answered) break;
    if (!Pause(3000)) return;
    m_bLinkLost = TRUE;
    Reconnect();
    if (GetTickCount() - g_epic.offlineSince > m_dwOfflineTimeout * 1000) {
      timedOut = true;
      break;
    }
  }

  if (!answered) {
    if (++g_epic.failedPolls > kMaxFailedPolls || timedOut) {
      g_epic.failedPolls = kMaxFailedPolls;
      m_bFlags[EPIC_LINK_UP] = FALSE;
      if (std::strcmp(m_szErrorCode, kTicketNotConnected.code) != 0) {
        SetErrorCode(kTicketNotConnected);
        SaveErrorCode();
      }
    }
  } else {
    g_epic.failedPolls = 0;
    m_bFlags[EPIC_LINK_UP] = TRUE;
    EvaluateS(reply[0]);

    // The rest of a long status answer must not be read as the extended status; while the line
    // does not fall quiet, Z is not asked and its flags stay.
    bool zAnswered = false;
    if (ClearLine()) {
      const bool asked = m_Serial.WriteComm(kCmdExtStatus, sizeof kCmdExtStatus) == sizeof kCmdExtStatus;
      for (int attempt = 0; attempt < 7; ++attempt) {
        if (attempt > 0 && !Pause(500)) return;
        const DWORD n = ReadLine(reply, sizeof reply);
        if (n) {
          if (n == sizeof reply) Owe(kLongAnswerMs);
          m_bZUnanswered = false;
          zAnswered = true;
          break;
        }
      }
      if (asked && !zAnswered) Owe(kLongAnswerMs, true);
    } else if (Stopping()) {
      return;
    }
    // Without an answer the flags of Z stay as they were.
    if (zAnswered) {
      EvaluateZ(reply[0]);
      const BYTE s = m_byLastS, z = m_byLastZ;
      const BYTE summary[6] = {BYTE(s & 0x01),     BYTE((s >> 1) & 1), BYTE((s >> 3) & 1),
                               BYTE((s >> 4) & 1), BYTE(z & 0x01),     BYTE((z >> 7) & 1)};
      if (std::memcmp(summary, g_epic.prevSummary, sizeof summary) != 0) {
        const BYTE* o = g_epic.prevSummary;
        const BYTE* n = summary;
        TraceLogFormat(kInfo, "POLL",
                       L"Device Status Poll Result Changed...[Ready:%02X Paper:%02X Head:%02X Chassis:%02X Low:%02X "
                       L"Jam:%02X] -> [%02X %02X %02X %02X %02X %02X]",
                       o[0], o[1], o[2], o[3], o[4], o[5], n[0], n[1], n[2], n[3], n[4], n[5]);
        std::memcpy(g_epic.prevSummary, summary, sizeof summary);
      }
      BYTE bits[8];
      Bits(s, bits);
      if (std::memcmp(bits, g_epic.prevSBits, 8) != 0) {
        TraceLogFormat(kInfo, "POLL", L"GS S Result [%02X %02X %02X %02X %02X %02X %02X %02X]", bits[0], bits[1],
                       bits[2], bits[3], bits[4], bits[5], bits[6], bits[7]);
        std::memcpy(g_epic.prevSBits, bits, 8);
      }
      Bits(z, bits);
      if (std::memcmp(bits, g_epic.prevZBits, 8) != 0) {
        TraceLogFormat(kInfo, "POLL", L"GS Z Result [%02X %02X %02X %02X %02X %02X %02X %02X]", bits[0], bits[1],
                       bits[2], bits[3], bits[4], bits[5], bits[6], bits[7]);
        std::memcpy(g_epic.prevZBits, bits, 8);
      }
    }
    // Every condition the flags hold now is an error, also those kept from an earlier answer.
    m_bFlags[EPIC_ERROR] =
        (m_bFlags[EPIC_HEAD_OPEN] || m_bFlags[EPIC_CHASSIS_OPEN] || m_bFlags[EPIC_PAPER_OUT] || m_bFlags[EPIC_JAM])
            ? TRUE
            : FALSE;
  }

  if (std::memcmp(m_bFlags, m_bPrevFlags, sizeof m_bFlags) != 0 || g_epic.statusUpdateDue) {
    g_epic.statusUpdateDue = false;
    UpdateStatus();
  }
  std::memcpy(m_bPrevFlags, m_bFlags, sizeof m_bFlags);
}

void CQuellitEpicDev::UpdateStatus() {
  TraceLog(kInfo, LABEL("UpdateStatus"), "Start");
  const BOOL* f = m_bFlags;
  if (f[EPIC_LINK_UP])
    m_dwDevice = f[EPIC_ERROR] ? WFS_PTR_DEVHWERROR : f[EPIC_PRINTING] ? WFS_PTR_DEVBUSY : WFS_PTR_DEVONLINE;
  else if (m_dwDevice != WFS_PTR_DEVNODEVICE)
    m_dwDevice = WFS_PTR_DEVOFFLINE;

  DWORD media = WFS_PTR_MEDIAPRESENT;
  if (f[EPIC_JAM])
    media = WFS_PTR_MEDIAJAMMED;
  else if (f[EPIC_TICKET_AT_EXIT])
    media = WFS_PTR_MEDIAENTERING;
  else if (f[EPIC_PAPER_OUT])
    media = WFS_PTR_MEDIANOTPRESENT;
  m_dwMedia = media;
  if (m_bPresented && g_epic.prevMedia == WFS_PTR_MEDIAENTERING &&
      (media == WFS_PTR_MEDIAPRESENT || media == WFS_PTR_MEDIANOTPRESENT)) {
    m_bPresented = FALSE;
    TraceLog(kInfo, LABEL("UpdateStatus"), "Send");
  }
  g_epic.prevMedia = media;

  DWORD paper = WFS_PTR_PAPERFULL;
  if (f[EPIC_JAM])
    paper = WFS_PTR_PAPERJAMMED;
  else if (f[EPIC_PAPER_OUT])
    paper = WFS_PTR_PAPEROUT;
  else if (f[EPIC_PAPER_LOW])
    paper = WFS_PTR_PAPERLOW;
  m_dwPaper[0] = paper;

  if (m_dwDevice == WFS_PTR_DEVNODEVICE) {
    m_dwMedia = WFS_PTR_MEDIAUNKNOWN;
    m_dwPaper[0] = WFS_PTR_PAPERUNKNOWN;
  }
  SelectErrorCode();
}

void CQuellitEpicDev::SelectErrorCode() {
  const TicketErrorCode* code = nullptr;
  if (m_bFlags[EPIC_JAM])
    code = &kJam;
  else if (m_bFlags[EPIC_HEAD_OPEN])
    code = &kHeadOpen;
  else if (m_bFlags[EPIC_CHASSIS_OPEN])
    code = &kChassisOpen;
  else if (m_bFlags[EPIC_PAPER_OUT])
    code = &kPaperOut;
  if (code && std::strcmp(code->code, m_szErrorCode) != 0) {
    SetErrorCode(*code);
    SaveErrorCode();
  }
}

int CQuellitEpicDev::GetFirmWareVersion() {
  TraceLog(kInfo, LABEL("GetFirmWareVersion"), "START");
  char reply[EPIC_REPLY_SIZE];
  DWORD got = 0;
  // A line that does not fall quiet is not asked: what it says is no version.
  if (!ClearLine()) {
    if (Stopping()) return 0;
    TraceLog("Error", LABEL("GetFirmWareVersion"), "Line does not fall quiet.");
  } else {
    const bool asked = m_Serial.WriteComm(kCmdVersion, sizeof kCmdVersion) == sizeof kCmdVersion;
    // An answer may come in pieces with pauses between them: gather it over the reads.
    bool whole = false;
    for (int attempt = 0; attempt < 7 && got < sizeof reply; ++attempt) {
      const DWORD n = ReadLine(reply + got, DWORD(sizeof reply) - got);
      if (n) {
        got += n;
        if ((whole = VersionAnswerIsWhole(reply, got))) break;
        continue;
      }
      if (attempt < 6 && !Pause(500)) return 0;
    }
    // An answer that did not come, did not end or went on past the read is owed (or its rest).
    if (asked && (!whole || got == sizeof reply)) Owe(kLongAnswerMs);
  }
  if (got) {
    const std::vector<std::string> fields = Fields(reply, got);
    if (fields.size() >= 3) {
      TraceLogFormat(kInfo, LABEL("GetFirmWareVersion"), L"EP_Version=%s", plat::AnsiToWide(fields[2].c_str()).c_str());
      std::lock_guard<std::mutex> lk(m_TextMutex);
      std::strncpy(m_szFirmwareVersion, fields[2].c_str(), sizeof m_szFirmwareVersion - 1);
      m_szFirmwareVersion[sizeof m_szFirmwareVersion - 1] = '\0';
    }
  } else {
    TraceLog(kInfo, LABEL("GetFirmWareVersion"), "Version Read Fail");
  }
  SaveVersionInfo();
  return 0;
}

void CQuellitEpicDev::Reconnect() {
  if (g_epic.linkWasUp) TraceLog(kInfo, LABEL("Reconnect"), "Start.");
  m_Serial.ClosePort();
  if (!Pause(1000)) return;
  if (OpenLine(FALSE)) {
    TraceLog(kInfo, LABEL("Reconnect"), "Reconnect OK!!!");
    g_epic.linkWasUp = true;
    if (!Pause(500)) return;
    GetFirmWareVersion();
  } else {
    if (g_epic.linkWasUp) TraceLog("Error", LABEL("Reconnect"), "Reconnect Fail.");
    g_epic.linkWasUp = false;
  }
}

DWORD WINAPI CQuellitEpicDev::ThreadDeviceStatus(LPVOID pParam) {
  auto* dev = static_cast<CQuellitEpicDev*>(pParam);
  t_onEpicStatusThread = true;
  TraceLog(kInfo, "ThreadDeviceStatus", "Run!!!");
  for (;;) {
    if (g_StopEventEpic.IsSignalled()) break;
    if (!dev->m_bBusy) {
      CScopedLock lock(&dev->m_Lock);
      dev->Poll();
      if (!g_StopEventEpic.IsSignalled() &&
          (dev->m_dwDevice == WFS_PTR_DEVOFFLINE || dev->m_dwDevice == WFS_PTR_DEVNODEVICE)) {
        TraceLog(kInfo, "ThreadDeviceStatus", "Reconnect Call!!!");
        dev->Reconnect();
      }
    }
    // The pause watches the stop event, so DeviceClose never waits for it to run out.
    if (!dev->Pause(500)) break;
  }
  TraceLog(kInfo, "ThreadDeviceStatus", "Terminate!!!");
  return 0;
}

// ---- publication -------------------------------------------------------------------------

std::string CQuellitEpicDev::ErrorCode() const {
  std::lock_guard<std::mutex> lk(m_TextMutex);
  return m_szErrorCode;
}

std::string CQuellitEpicDev::ErrorText() const {
  std::lock_guard<std::mutex> lk(m_TextMutex);
  return m_szErrorText;
}

std::string CQuellitEpicDev::FirmwareVersion() const {
  std::lock_guard<std::mutex> lk(m_TextMutex);
  return m_szFirmwareVersion;
}

void CQuellitEpicDev::SetErrorCode(const TicketErrorCode& code) {
  std::lock_guard<std::mutex> lk(m_TextMutex);
  std::strcpy(m_szErrorCode, code.code);
  std::strncpy(m_szErrorText, code.text, sizeof m_szErrorText - 1);
  m_szErrorText[sizeof m_szErrorText - 1] = '\0';
}

void CQuellitEpicDev::SaveErrorCode() {
  SetRegString(TICKET_REG_ERRORCODE, "TicketPrinter", m_szErrorCode, __FILE__);
  SetDeviceInfo("ErrorCode", m_szErrorCode);
  SetDeviceInfo("Description", m_szErrorText);
}

void CQuellitEpicDev::SaveVersionInfo() {
  // DeviceOpen publishes while the status thread may be taking the version.
  const std::string version = FirmwareVersion();
  StoreVersions("TicketPrinter", TICKET_SP_VERSION, version.c_str());
  SetDeviceInfo("SP_Version", TICKET_SP_VERSION);
  SetDeviceInfo("EP_Version", version.c_str());
  SetDeviceInfo("Model", "EPIC");
  SetVersionInfo("SP_Version", TICKET_SP_VERSION);
  SetVersionInfo("EP_Version", version.c_str());
}

// ---- open and close ------------------------------------------------------------------------

int CQuellitEpicDev::DeviceOpen() {
  // Set from the last close on; while it is, every write gives up at once.
  g_StopEventEpic.Clear();
  DWORD value = 0;
  GetRegDword(TICKET_REG_SETTINGS, "TraceLevel", &value, __FILE__);
  m_dwTraceLevel = value;
  m_dwTraceMode = 0;
  SetTraceMode(m_dwTraceMode);
  SetTraceLevel(m_dwTraceLevel);
  value = 0;
  m_dwGenTemplate = GetRegDword(TICKET_REG_SETTINGS, "GenTemplate", &value, __FILE__) ? value : 0;
  value = 0;
  const BOOL haveTimeout = GetRegDword(TICKET_REG_SETTINGS, "OfflineTimeout", &value, __FILE__);
  m_dwOfflineTimeout = (haveTimeout && value >= 11 && value <= 60) ? value : 10;
  TraceLogFormat(kInfo, LABEL("DeviceOpen"), L"SP_VERSION=[%s] Build=[%s %s]", WIDEN(TICKET_SP_VERSION),
                 WIDEN(__DATE__), WIDEN(__TIME__));
  TraceLogFormat(kInfo, LABEL("DeviceOpen"), L"GenTemplate=[%d]", int(m_dwGenTemplate));
  TraceLogFormat(kInfo, LABEL("DeviceOpen"), L"OfflineTimeout=[%d]", int(m_dwOfflineTimeout));

  std::string port = GetRegString(TICKET_REG_SETTINGS, "Comport", "COM5", __FILE__);
  if (port.empty())
    port = "COM5:";
  else if (port.find(':') == std::string::npos)
    port += ':';
  // A name that does not fit cannot be a port: keep it recognisably wrong so that opening fails.
  if (port.size() >= sizeof m_szPortName) port = "?";
  std::strcpy(m_szPortName, port.c_str());
  DWORD baud = 0;
  m_dwBaudRate = GetRegDword(TICKET_REG_SETTINGS, "Baudrate", &baud, __FILE__) ? baud : 9600;
  TraceLogFormat(kInfo, LABEL("DeviceOpen"), L"Use Registry=[%s] Baudrate=[%d]", plat::AnsiToWide(m_szPortName).c_str(),
                 int(m_dwBaudRate));

  if (OpenLine(TRUE)) {
    SetErrorCode(kTicketOk);
    SaveErrorCode();
    TraceLog(kInfo, LABEL("DeviceOpen"), "OpenPort Success.");
    m_dwDevice = WFS_PTR_DEVONLINE;
    m_bFlags[EPIC_LINK_UP] = TRUE;
  } else {
    SetErrorCode(kTicketNotConnected);
    SaveErrorCode();
    TraceLog("Error", LABEL("DeviceOpen"), "OpenPort Fail.");
  }

  GetFirmWareVersion();
  Sleep(500);
  Poll();
  Sleep(300);
  m_bBusy = FALSE;
  g_StopEventEpic.Clear();
  m_StatusThread.Create(ThreadDeviceStatus, this, g_StopEventEpic.Handle());
  Sleep(500);
  return DEVRESULT_SUCCESS;
}

int CQuellitEpicDev::DeviceClose() {
  TraceLog(kInfo, LABEL("DeviceClose"), "Start");
  g_StopEventEpic.Set();
  BOOL ended = TRUE;
  // Stop waits until the thread has really ended; the port is never closed under it.
  if (m_StatusThread.IsRunning() && m_StatusThread.Wait(60000) != WAIT_OBJECT_0) ended = m_StatusThread.Stop();
  m_StatusThread.Close();
  if (ended) {
    CScopedLock lock(&m_Lock);
    m_Serial.ClosePort();
  }
  return DEVRESULT_SUCCESS;
}

// ---- information ---------------------------------------------------------------------------

void CQuellitEpicDev::GetStatus(DeviceStatusBlock* pStatus) {
  if (!pStatus) return;
  pStatus->dwDevice = m_dwDevice;
  pStatus->dwMedia = m_dwMedia;
  for (int i = 0; i < WFS_PTR_SUPPLYSIZE; ++i) pStatus->dwPaper[i] = m_dwPaper[i];
  pStatus->dwToner = m_dwToner;
  pStatus->dwInk = m_dwInk;
  pStatus->dwLamp = m_dwLamp;
  pStatus->usMediaOnStacker = m_usMediaOnStacker;
}

void CQuellitEpicDev::FillInfoBlockA(void* pBlock) { FillTicketInfoBlockA(pBlock); }
void CQuellitEpicDev::FillInfoBlockB(void* pBlock) { FillTicketInfoBlockB(pBlock); }
void CQuellitEpicDev::FillInfoBlockC(void* pBlock) { FillTicketInfoBlockC(pBlock); }

BOOL CQuellitEpicDev::IsExitClear() { return FALSE; }

// ---- commands ------------------------------------------------------------------------------

int CQuellitEpicDev::Flush() {
  TraceLog(kInfo, LABEL("Flush"), "Start");
  return DEVRESULT_SUCCESS;
}

int CQuellitEpicDev::Eject() {
  CScopedLock lock(&m_Lock);
  TraceLog(kInfo, LABEL("Eject"), "Start");
  m_bLinkLost = FALSE;
  if (m_dwDevice == WFS_PTR_DEVOFFLINE || m_dwDevice == WFS_PTR_DEVNODEVICE) {
    TraceLog("Error", LABEL("Eject"), "Device not connected!!!");
    return DEVRESULT_NOTUSABLE;
  }
  if (m_dwDevice == WFS_PTR_DEVHWERROR) {
    TraceLog("Error", LABEL("Eject"), "Device HWERROR!!!");
    return DEVRESULT_NOTUSABLE;
  }
  m_bPresented = TRUE;
  m_bBusy = FALSE;
  return DEVRESULT_SUCCESS;
}

BOOL CQuellitEpicDev::GetTemplateData(const char* data, int size) { return ::GetTemplateData(data, size, m_Converted); }

int CQuellitEpicDev::WriteRawData(const char* data, DWORD ulSize) {
  CScopedLock lock(&m_Lock);
  TraceLog(kInfo, LABEL("WriteRawData"), "Start");
  m_bLinkLost = FALSE;
  if (!data || ulSize == 0) {
    TraceLog("Error", LABEL("WriteRawData"), "Invalid Data!!!");
    return DEVRESULT_INVALIDDATA;
  }
  TraceLogHex(kInfo, LABEL("WriteRawData"), "Data : ", data, ulSize);

  // Every condition that the error flag stands for is named by its own refusal; the plain
  // hardware error is what is left.
  const char* refusal = nullptr;
  if (m_dwDevice == WFS_PTR_DEVOFFLINE || m_dwDevice == WFS_PTR_DEVNODEVICE)
    refusal = "Device not connected!!!";
  else if (m_bFlags[EPIC_CHASSIS_OPEN])
    refusal = "Device Chassis Open!!!";
  else if (m_bFlags[EPIC_HEAD_OPEN])
    refusal = "Device HeadOpen!!!";
  else if (m_bFlags[EPIC_PAPER_OUT])
    refusal = "Paper Out!!!";
  else if (m_bFlags[EPIC_JAM])
    refusal = "Device Jam Status!!";
  else if (m_dwDevice == WFS_PTR_DEVHWERROR)
    refusal = "Device HWERROR!!!";
  if (refusal) {
    TraceLog("Error", LABEL("WriteRawData"), refusal);
    return DEVRESULT_NOTUSABLE;
  }

  if (ulSize > DWORD(INT_MAX)) {
    TraceLogFormat("Error", LABEL("WriteRawData"), L"Data too long: %u bytes!!!", unsigned(ulSize));
    return DEVRESULT_INVALIDDATA;
  }
  if (!GetTemplateData(data, int(ulSize))) {
    TraceLog("Error", LABEL("WriteRawData"), "Template NotSuff");
    return DEVRESULT_TEMPLATESHORT;
  }
  // One print sends at most 8000 bytes; more is refused rather than cut.
  if (m_Converted.size() > EPIC_PRINT_DATA_MAX) {
    TraceLogFormat("Error", LABEL("WriteRawData"), L"Data too long: %d bytes, at most %d!!!", int(m_Converted.size()),
                   EPIC_PRINT_DATA_MAX);
    return DEVRESULT_INVALIDDATA;
  }

  int result = DEVRESULT_SUCCESS;
  m_bBusy = TRUE;
  const DWORD size = DWORD(m_Converted.size());
  TraceLogHex(kInfo, LABEL("WriteRawData"), "Data : ", reinterpret_cast<const char*>(m_Converted.data()), size);
  // A write cut short by its time-out did not send the job.
  if (m_Serial.WriteComm(m_Converted.data(), size) == size) {
    TraceLog("Normal", LABEL("WriteRawData"), "WriteComm Success.");
    m_bFlags[EPIC_PRINTING] = TRUE;
    UpdateStatus();
    Sleep(10000);
    m_dwLastPrintTick = GetTickCount();
    Poll();
    if (m_bFlags[EPIC_JAM]) {
      TraceLog(kInfo, LABEL("WriteRawData"), "After send data, jam occured.");
      result = DEVRESULT_NOTUSABLE;
    } else if (m_dwDevice == WFS_PTR_DEVOFFLINE || m_dwDevice == WFS_PTR_DEVNODEVICE || m_bLinkLost) {
      TraceLog("Error", LABEL("WriteRawData"), "Device not connected!!!");
      if (std::strcmp(m_szErrorCode, kTicketNotConnected.code) != 0) {
        SetErrorCode(kTicketNotConnected);
        SaveErrorCode();
      }
      m_bFlags[EPIC_LINK_UP] = FALSE;
      result = DEVRESULT_NOTUSABLE;
    }
    UpdateStatus();
    Sleep(1000);
  } else {
    TraceLog("Error", LABEL("WriteRawData"), "WriteComm Fail.");
    result = DEVRESULT_NOTUSABLE;
  }
  m_bFlags[EPIC_PRINTING] = FALSE;
  m_bPresented = TRUE;
  m_bBusy = FALSE;
  TraceLog(kInfo, LABEL("WriteRawData"), "End");
  return result;
}

int CQuellitEpicDev::Reset(DWORD* dwMediaControl) {
  CScopedLock lock(&m_Lock);
  TraceLog(kInfo, LABEL("Reset"), "Start");
  if (dwMediaControl) TraceLogFormat(kInfo, LABEL("Reset"), L"dwMediaControl=[%d]", int(*dwMediaControl));

  const char* refusal = nullptr;
  if (m_bFlags[EPIC_CHASSIS_OPEN])
    refusal = "Device Chassis Open!!!";
  else if (m_bFlags[EPIC_HEAD_OPEN])
    refusal = "Device HeadOpen!!!";
  else if (m_bFlags[EPIC_PAPER_OUT])
    refusal = "Paper Out!!!";
  else if (m_dwDevice == WFS_PTR_DEVHWERROR)
    refusal = "Device HWERROR!!!";
  if (refusal) {
    TraceLog("Error", LABEL("Reset"), refusal);
    return DEVRESULT_NOTUSABLE;
  }

  int result;
  m_bBusy = TRUE;
  if (m_Serial.WriteComm(kCmdInitialise, sizeof kCmdInitialise) == sizeof kCmdInitialise) {
    TraceLog(kInfo, LABEL("Reset"), "Hardware Reset Success...! Port Rconnect.");
    Sleep(500);
    Reconnect();
    Sleep(500);
    Poll();
    Sleep(500);
    if (m_dwDevice != WFS_PTR_DEVONLINE) {
      TraceLog("ERROR", LABEL("Reset"), "Reconnect Fail.");
      result = DEVRESULT_NOTUSABLE;
    } else {
      TraceLog(kInfo, LABEL("Reset"), "Reconnect Success");
      SetErrorCode(kTicketOk);
      SaveErrorCode();
      result = DEVRESULT_SUCCESS;
    }
  } else {
    TraceLog("ERROR", LABEL("Reset"), "Hardware Reset Fail...");
    result = DEVRESULT_NOTUSABLE;
  }
  m_bBusy = FALSE;
  return result;
}

// ---- operations the EPIC printer does not offer ---------------------------------------------

void CQuellitEpicDev::DeviceIdle() {}
void CQuellitEpicDev::DeviceTimer(DWORD) {}
int CQuellitEpicDev::Perforate() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::Cut() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::Skip() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::Stack() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::PartialCut() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::Alarm() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::ForwardPage() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::BackwardPage() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::TurnMedia() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::Stamp() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::Park() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::RetractMedia(DWORD, DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::ReadForm(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::ReadImage(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::MediaExtents(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::PrintField(DWORD, DWORD) { return DEVRESULT_SUCCESS; }
int CQuellitEpicDev::ResetCount(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::DispensePaper(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::SetPaperSource(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitEpicDev::BeginJob() { return DEVRESULT_SUCCESS; }
int CQuellitEpicDev::EndJob() { return DEVRESULT_SUCCESS; }
int CQuellitEpicDev::BeginForm() { return DEVRESULT_SUCCESS; }
int CQuellitEpicDev::EndForm() { return DEVRESULT_SUCCESS; }
int CQuellitEpicDev::BeginPage() { return DEVRESULT_SUCCESS; }
int CQuellitEpicDev::EndPage() { return DEVRESULT_SUCCESS; }
int CQuellitEpicDev::BeginMedia() { return DEVRESULT_SUCCESS; }
int CQuellitEpicDev::EndMedia() { return DEVRESULT_SUCCESS; }
int CQuellitEpicDev::CanPrintForm() { return 1; }
int CQuellitEpicDev::CanPrintRaw() { return 1; }
int CQuellitEpicDev::CanEject() { return 1; }
int CQuellitEpicDev::CanReset() { return 1; }
