#include "QuellitDev.h"

#include <cstring>
#include <string>

#include "DeviceInfo.h"
#include "TQ6100DllLoader.h"
#include "TicketRegistry.h"
#include "TicketTrace.h"

namespace {

const char kInfo[] = "INFORMATION";

// Values the GEN5 class keeps once per process (there is one device object per process).
struct Gen5ProcessState {
  BYTE prevStatus[5];
  int failedPolls;
  bool statusUpdateDue;
  DWORD prevMedia;
  bool linkWasUp;
};
Gen5ProcessState g_gen5;

// Set on the status thread, whose pauses end early once the stop event is signalled.
thread_local bool t_onStatusThread = false;

void ResetProcessState() {
  std::memset(g_gen5.prevStatus, 0, sizeof g_gen5.prevStatus);
  g_gen5.failedPolls = 0;
  g_gen5.statusUpdateDue = true;
  g_gen5.prevMedia = WFS_PTR_MEDIAUNKNOWN;
  g_gen5.linkWasUp = true;
}

#define LABEL(op) "CQuellitDev::" op
#define WIDEN2(s) L##s
#define WIDEN(s) WIDEN2(s)

}  // namespace

CQuellitDev::CQuellitDev(char* serviceName)
    : CWFPrinter(serviceName),
      m_dwTraceLevel(0),
      m_dwTraceMode(0),
      m_dwBaudRate(38400),
      m_bVersionPending(TRUE),
      m_dwDevice(WFS_PTR_DEVNODEVICE),
      m_dwMedia(WFS_PTR_MEDIAUNKNOWN),
      m_dwToner(WFS_PTR_TONERNOTSUPP),
      m_dwInk(WFS_PTR_INKNOTSUPP),
      m_dwLamp(WFS_PTR_LAMPNOTSUPP),
      m_usMediaOnStacker(0),
      m_bPresented(FALSE),
      m_bLinkLost(FALSE),
      m_bBusy(FALSE) {
  std::strcpy(m_szPortName, "COM5:");
  m_szFirmwareVersion[0] = '\0';
  for (auto& p : m_dwPaper) p = WFS_PTR_PAPERUNKNOWN;
  for (int i = 0; i < GEN5_FLAG_COUNT; ++i) m_bFlags[i] = m_bPrevFlags[i] = FALSE;
  std::strcpy(m_szErrorCode, kTicketOk.code);
  std::strcpy(m_szErrorText, kTicketOk.text);
  ResetProcessState();
  // The status thread's writes give up their wait for the shared mutex once it is told to end. A
  // new device starts with that event clear (it is set from the last close until the next open).
  g_StopEventGen5.Clear();
  m_Serial.SetStopEvent(g_StopEventGen5.Handle());
}

CQuellitDev::~CQuellitDev() {
  // The status thread uses this object and publishes to area 5: it ends (Stop signals its stop
  // event and waits) before either goes.
  m_StatusThread.Stop();
  if (g_pSystemArea) {
    if (g_pMainBoardDll) g_pMainBoardDll->FreeSystemAddr(g_pSystemArea);
    g_pSystemArea = nullptr;
  }
}

// Sleeps through the platform clock. On the status thread the pause ends early, returning false,
// once the stop event is signalled, so that closing never waits for a whole poll round.
bool CQuellitDev::Pause(DWORD ms) {
  if (!t_onStatusThread) {
    Sleep(ms);
    return true;
  }
  while (ms > 0) {
    if (g_StopEventGen5.IsSignalled()) return false;
    DWORD step = ms < 50 ? ms : 50;
    Sleep(step);
    ms -= step;
  }
  return !g_StopEventGen5.IsSignalled();
}

// ---- status --------------------------------------------------------------------------------

void CQuellitDev::Poll() {
  TraceLog(kInfo, LABEL("Poll"), "Start");
  char reply[GEN5_REPLY_SIZE + 1] = {0};
  DWORD got = 0;
  for (int round = 0; round < 3; ++round) {
    // Anything still queued is the rest of an earlier reply: never read it as this one.
    m_Serial.PurgeInput();
    got = 0;
    std::memset(reply, 0, sizeof reply);
    const BYTE enq = GEN5_ENQ;
    if (m_Serial.WriteComm(&enq, 1)) {
      TraceLog(kInfo, LABEL("Poll"), "WriteComm Success.");
      // A reply may come in pieces with pauses between them: gather it over the reads.
      for (int attempt = 0; attempt < 10; ++attempt) {
        const DWORD n = m_Serial.ReadComm(reply + got, GEN5_REPLY_SIZE - got);
        if (n) {
          got += n;
          TraceLog(kInfo, LABEL("Poll"), "ReadComm Success.");
          if (got == GEN5_REPLY_SIZE || Gen5ReplyIsWhole(reply, got)) break;
          continue;
        }
        TraceLog(kInfo, LABEL("Poll"), "ReadComm Fail.");
        if (!Pause(300)) return;
      }
    } else {
      TraceLog(kInfo, LABEL("Poll"), "WriteComm Fail.");
    }
    if (got) {
      m_bLinkLost = FALSE;
      break;
    }
    if (!Pause(3000)) return;
    m_bLinkLost = TRUE;
    Reconnect();
  }
  // A reply that filled the buffer before its status fields were in is not parsed: the printer
  // answered, but its status is unknown, which counts like no answer.
  if (got == GEN5_REPLY_SIZE && !Gen5ReplyIsWhole(reply, got)) {
    TraceLog("Error", LABEL("Poll"), "Reply longer than the buffer.");
    got = 0;
  }

  if (got) {
    g_gen5.failedPolls = 0;
    m_bFlags[GEN5_LINK_UP] = TRUE;
    const Gen5Reply r = Gen5ParseReply(reply, got);
    if (m_bVersionPending) {
      if (r.hasVersion) {
        std::lock_guard<std::mutex> lk(m_TextMutex);
        std::strncpy(m_szFirmwareVersion, r.version.c_str(), sizeof m_szFirmwareVersion - 1);
        m_szFirmwareVersion[sizeof m_szFirmwareVersion - 1] = '\0';
      }
      m_bVersionPending = FALSE;
      SaveVersionInfo();
    }
    Gen5DecodeStatus(r.status, m_bFlags);
    if (std::memcmp(r.status, g_gen5.prevStatus, 5) != 0) {
      const BYTE* o = g_gen5.prevStatus;
      const BYTE* n = r.status;
      TraceLogFormat(kInfo, "POLL",
                     L"Device Status Poll Result Changed...[%02X %02X %02X %02X %02X] -> [%02X %02X %02X %02X %02X]",
                     o[0], o[1], o[2], o[3], o[4], n[0], n[1], n[2], n[3], n[4]);
      std::memcpy(g_gen5.prevStatus, r.status, 5);
    }
  } else if (++g_gen5.failedPolls > 5) {
    g_gen5.failedPolls = 5;
    m_bFlags[GEN5_LINK_UP] = FALSE;
    if (std::strcmp(m_szErrorCode, kTicketNotConnected.code) != 0) {
      SetErrorCode(kTicketNotConnected);
      SaveErrorCode();
    }
  }

  if (std::memcmp(m_bFlags, m_bPrevFlags, sizeof m_bFlags) != 0 || g_gen5.statusUpdateDue) {
    g_gen5.statusUpdateDue = false;
    UpdateStatus();
  }
  std::memcpy(m_bPrevFlags, m_bFlags, sizeof m_bFlags);
}

void CQuellitDev::UpdateStatus() {
  TraceLog(kInfo, LABEL("UpdateStatus"), "Start");
  m_dwDevice = Gen5DeviceState(m_bFlags, m_dwDevice);
  m_dwMedia = Gen5MediaState(m_bFlags);
  if (m_bPresented && g_gen5.prevMedia == WFS_PTR_MEDIAENTERING &&
      (m_dwMedia == WFS_PTR_MEDIAPRESENT || m_dwMedia == WFS_PTR_MEDIANOTPRESENT)) {
    m_bPresented = FALSE;
    TraceLog(kInfo, LABEL("UpdateStatus"), "Media Taken !!!");
  }
  g_gen5.prevMedia = m_dwMedia;
  m_dwPaper[0] = Gen5PaperState(m_bFlags);
  if (m_dwDevice == WFS_PTR_DEVNODEVICE) {
    m_dwMedia = WFS_PTR_MEDIAUNKNOWN;
    m_dwPaper[0] = WFS_PTR_PAPERUNKNOWN;
  }
  SelectErrorCode();
}

void CQuellitDev::SelectErrorCode() {
  const TicketErrorCode* code = Gen5SelectErrorCode(m_bFlags);
  if (code && std::strcmp(code->code, m_szErrorCode) != 0) {
    SetErrorCode(*code);
    SaveErrorCode();
  }
}

void CQuellitDev::Reconnect() {
  if (g_gen5.linkWasUp) TraceLog(kInfo, LABEL("Reconnect"), "Start.");
  m_Serial.ClosePort();
  if (!Pause(1000)) return;
  if (m_Serial.OpenPort(m_szPortName, m_dwBaudRate, 8, NOPARITY, ONESTOPBIT, FALSE)) {
    TraceLog(kInfo, LABEL("Reconnect"), "Reconnect OK!!!");
    g_gen5.linkWasUp = true;
  } else {
    if (g_gen5.linkWasUp) TraceLog("Error", LABEL("Reconnect"), "Reconnect Fail.");
    g_gen5.linkWasUp = false;
  }
}

DWORD WINAPI CQuellitDev::ThreadDeviceStatus(LPVOID pParam) {
  auto* dev = static_cast<CQuellitDev*>(pParam);
  t_onStatusThread = true;
  TraceLog(kInfo, "ThreadDeviceStatus", "Run!!!");
  for (;;) {
    if (g_StopEventGen5.IsSignalled()) break;
    // A command that holds the device is never waited for, also when it took the device just
    // after the busy flag was read: the round is skipped.
    if (!dev->m_bBusy && dev->m_Lock.TryLock()) {
      dev->Poll();
      if (!g_StopEventGen5.IsSignalled() &&
          (dev->m_dwDevice == WFS_PTR_DEVOFFLINE || dev->m_dwDevice == WFS_PTR_DEVNODEVICE)) {
        TraceLog(kInfo, "ThreadDeviceStatus", "Reconnect Call!!!");
        dev->Reconnect();
      }
      dev->m_Lock.Unlock();
    }
    // The pause watches the stop event, so DeviceClose never waits for it to run out.
    if (!dev->Pause(500)) break;
  }
  TraceLog(kInfo, "ThreadDeviceStatus", "Terminate!!!");
  return 0;
}

// ---- publication -------------------------------------------------------------------------

std::string CQuellitDev::ErrorCode() const {
  std::lock_guard<std::mutex> lk(m_TextMutex);
  return m_szErrorCode;
}

std::string CQuellitDev::ErrorText() const {
  std::lock_guard<std::mutex> lk(m_TextMutex);
  return m_szErrorText;
}

std::string CQuellitDev::FirmwareVersion() const {
  std::lock_guard<std::mutex> lk(m_TextMutex);
  return m_szFirmwareVersion;
}

void CQuellitDev::SetErrorCode(const TicketErrorCode& code) {
  std::lock_guard<std::mutex> lk(m_TextMutex);
  std::strcpy(m_szErrorCode, code.code);
  std::strncpy(m_szErrorText, code.text, sizeof m_szErrorText - 1);
  m_szErrorText[sizeof m_szErrorText - 1] = '\0';
}

void CQuellitDev::SaveErrorCode() {
  SetRegString(TICKET_REG_ERRORCODE, "TicketPrinter", m_szErrorCode, __FILE__);
  StoreSystemArea(TicketNvramEntries::kErrorCode, m_szErrorCode, 8);
  SetDeviceInfo("ErrorCode", m_szErrorCode);
  SetDeviceInfo("Description", m_szErrorText);
}

void CQuellitDev::SaveVersionInfo() {
  // DeviceOpen publishes while the status thread may be taking the version.
  const std::string version = FirmwareVersion();
  StoreVersions("TicketPrinter", TICKET_SP_VERSION, version.c_str());
  SetDeviceInfo("SP_Version", TICKET_SP_VERSION);
  SetDeviceInfo("EP_Version", version.c_str());
  SetDeviceInfo("MODEL", "GEN5");
  SetVersionInfo("SP_Version", TICKET_SP_VERSION);
  SetVersionInfo("EP_Version", version.c_str());
}

// ---- open and close ------------------------------------------------------------------------

int CQuellitDev::DeviceOpen() {
  DWORD level = 0;
  GetRegDword(TICKET_REG_SETTINGS, "TraceLevel", &level, __FILE__);
  m_dwTraceLevel = level;
  m_dwTraceMode = 0;
  SetTraceMode(m_dwTraceMode);
  SetTraceLevel(m_dwTraceLevel);
  TraceLogFormat(kInfo, LABEL("DeviceOpen"), L"SP_VERSION=[%s] Build=[%s %s]", WIDEN(TICKET_SP_VERSION),
                 WIDEN(__DATE__), WIDEN(__TIME__));

  std::string port = GetRegString(TICKET_REG_SETTINGS, "Comport", "COM5", __FILE__);
  if (port.empty())
    port = "COM5:";
  else if (port.find(':') == std::string::npos)
    port += ':';
  // A name that does not fit cannot be a port: keep it recognisably wrong so that opening fails.
  if (port.size() >= sizeof m_szPortName) port = "?";
  std::strcpy(m_szPortName, port.c_str());
  DWORD baud = 0;
  m_dwBaudRate = GetRegDword(TICKET_REG_SETTINGS, "Baudrate", &baud, __FILE__) ? baud : 38400;
  TraceLogFormat(kInfo, LABEL("DeviceOpen"), L"Use Comport=[%s] Baudrate=[%d]", plat::AnsiToWide(m_szPortName).c_str(),
                 int(m_dwBaudRate));

  if (m_Serial.OpenPort(m_szPortName, m_dwBaudRate, 8, NOPARITY, ONESTOPBIT, TRUE)) {
    SetErrorCode(kTicketOk);
    SaveErrorCode();
    TraceLog(kInfo, LABEL("DeviceOpen"), "OpenPort Success.");
  } else {
    SetErrorCode(kTicketNotConnected);
    SaveErrorCode();
    TraceLog("Error", LABEL("DeviceOpen"), "OpenPort Fail.");
  }

  // A close before this open left the stop event set, which would end this open's own writes.
  g_StopEventGen5.Clear();
  Poll();
  m_bBusy = FALSE;
  m_StatusThread.Create(ThreadDeviceStatus, this, g_StopEventGen5.Handle());
  Sleep(1000);
  SaveVersionInfo();
  return DEVRESULT_SUCCESS;
}

int CQuellitDev::DeviceClose() {
  TraceLog(kInfo, LABEL("DeviceClose"), "Start");
  g_StopEventGen5.Set();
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

void CQuellitDev::GetStatus(DeviceStatusBlock* pStatus) {
  if (!pStatus) return;
  pStatus->dwDevice = m_dwDevice;
  pStatus->dwMedia = m_dwMedia;
  for (int i = 0; i < WFS_PTR_SUPPLYSIZE; ++i) pStatus->dwPaper[i] = m_dwPaper[i];
  pStatus->dwToner = m_dwToner;
  pStatus->dwInk = m_dwInk;
  pStatus->dwLamp = m_dwLamp;
  pStatus->usMediaOnStacker = m_usMediaOnStacker;
}

void CQuellitDev::FillInfoBlockA(void* pBlock) { FillTicketInfoBlockA(pBlock); }
void CQuellitDev::FillInfoBlockB(void* pBlock) { FillTicketInfoBlockB(pBlock); }
void CQuellitDev::FillInfoBlockC(void* pBlock) { FillTicketInfoBlockC(pBlock); }

BOOL CQuellitDev::IsExitClear() { return m_dwMedia != WFS_PTR_MEDIAENTERING; }

// ---- commands ------------------------------------------------------------------------------

int CQuellitDev::Flush() {
  TraceLog(kInfo, LABEL("Flush"), "Start");
  return DEVRESULT_SUCCESS;
}

int CQuellitDev::Eject() {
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

void CQuellitDev::PollWhileBusy(DWORD sinceTick, DWORD limitMs) {
  do {
    Sleep(500);
    Poll();
  } while (m_bFlags[GEN5_BUSY] && GetTickCount() - sinceTick <= limitMs);
}

int CQuellitDev::WriteRawData(const char* data, DWORD ulSize) {
  CScopedLock lock(&m_Lock);
  TraceLogFormat(kInfo, LABEL("WriteRawData"), L"Start ulSize=%d", int(ulSize));
  m_bLinkLost = FALSE;
  if (!data || ulSize == 0) {
    TraceLog("Error", LABEL("WriteRawData"), "Invalid Data!!!");
    return DEVRESULT_INVALIDDATA;
  }
  TraceLogHex(kInfo, LABEL("WriteRawData"), "Data : ", data, ulSize);
  const DWORD shown = ulSize < GEN5_RAW_DATA_MAX ? ulSize : GEN5_RAW_DATA_MAX;
  TraceLogFormat(kInfo, LABEL("WriteRawData"), L"(%s) ", plat::AnsiToWide(std::string(data, shown).c_str()).c_str());
  // The printer takes one block; more is refused rather than cut.
  if (ulSize > GEN5_RAW_DATA_MAX) {
    TraceLogFormat("Error", LABEL("WriteRawData"), L"Data too long: %d bytes, at most %d!!!", int(ulSize),
                   GEN5_RAW_DATA_MAX);
    return DEVRESULT_INVALIDDATA;
  }
  if (m_dwDevice == WFS_PTR_DEVOFFLINE || m_dwDevice == WFS_PTR_DEVNODEVICE) {
    TraceLog(kInfo, LABEL("WriteRawData"), "Device not connected!!!");
    return DEVRESULT_NOTUSABLE;
  }
  if (m_dwDevice == WFS_PTR_DEVHWERROR) {
    TraceLog(kInfo, LABEL("WriteRawData"), "Device HWERROR!!!");
    return DEVRESULT_NOTUSABLE;
  }

  int result = DEVRESULT_SUCCESS;
  m_bBusy = TRUE;
  // A write cut short by its time-out did not send the job.
  if (m_Serial.WriteComm(data, ulSize) == ulSize) {
    TraceLog("Normal", LABEL("WriteRawData"), "WriteComm Success.");
    PollWhileBusy(GetTickCount(), 10000);
    if (m_dwPaper[0] == WFS_PTR_PAPERJAMMED) {
      TraceLog(kInfo, LABEL("WriteRawData"), "After send data, jam occured.");
      result = DEVRESULT_NOTUSABLE;
    } else if (m_dwDevice == WFS_PTR_DEVOFFLINE || m_dwDevice == WFS_PTR_DEVNODEVICE || m_bLinkLost) {
      TraceLog(kInfo, LABEL("WriteRawData"), "Device not connected!!!");
      if (std::strcmp(m_szErrorCode, kTicketNotConnected.code) != 0) {
        SetErrorCode(kTicketNotConnected);
        SaveErrorCode();
      }
      m_bFlags[GEN5_LINK_UP] = FALSE;
      UpdateStatus();
      result = DEVRESULT_NOTUSABLE;
    }
  } else {
    TraceLog("Error", LABEL("WriteRawData"), "WriteComm Fail.");
    result = DEVRESULT_NOTUSABLE;
  }
  m_bPresented = TRUE;
  m_bBusy = FALSE;
  return result;
}

int CQuellitDev::Reset(DWORD* dwMediaControl) {
  CScopedLock lock(&m_Lock);
  TraceLog(kInfo, LABEL("Reset"), "Start");
  const DWORD control = dwMediaControl ? *dwMediaControl : 0;
  if (dwMediaControl) TraceLogFormat(kInfo, LABEL("Reset"), L"dwMediaControl=[%d]", int(control));
  m_bBusy = TRUE;
  int result;
  if (m_Serial.WriteComm(GEN5_CMD_RESET, DWORD(std::strlen(GEN5_CMD_RESET))) == std::strlen(GEN5_CMD_RESET)) {
    TraceLog(kInfo, LABEL("Reset"), "Hardware Reset Success...! Port Rconnect.");
    Sleep(3000);
    Reconnect();
    Sleep(500);
    Poll();
    if (m_dwDevice != WFS_PTR_DEVONLINE) {
      TraceLog("ERROR", LABEL("Reset"), "Reconnect Fail.");
      result = DEVRESULT_NOTUSABLE;
    } else {
      TraceLog(kInfo, LABEL("Reset"), "Reconnect Success");
      if (control != 1) {
        SetErrorCode(kTicketOk);
        SaveErrorCode();
      }
      result = DEVRESULT_SUCCESS;
    }
  } else {
    TraceLog("ERROR", LABEL("Reset"), "Hardware Reset Fail...");
    result = DEVRESULT_NOTUSABLE;
  }

  if (result == DEVRESULT_SUCCESS && control == 1) {
    if (m_Serial.WriteComm(GEN5_CMD_FEED, DWORD(std::strlen(GEN5_CMD_FEED))) == std::strlen(GEN5_CMD_FEED)) {
      TraceLog("Normal", LABEL("Reset"), "Eject Success.");
      PollWhileBusy(GetTickCount(), 5000);
      if (m_dwDevice == WFS_PTR_DEVHWERROR) {
        TraceLog(kInfo, LABEL("Reset"), "After initialize and eject fail.");
        result = DEVRESULT_NOTUSABLE;
      } else {
        TraceLog(kInfo, LABEL("Reset"), "initialize and eject success.");
        SetErrorCode(kTicketOk);
        SaveErrorCode();
      }
    } else {
      TraceLog("Error", LABEL("Reset"), "Eject Fail.");
      result = DEVRESULT_NOTUSABLE;
    }
    m_bPresented = TRUE;
  }
  m_bBusy = FALSE;
  return result;
}

// ---- operations the GEN5 printer does not offer ---------------------------------------------

void CQuellitDev::DeviceIdle() {}
void CQuellitDev::DeviceTimer(DWORD) {}
int CQuellitDev::Perforate() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::Cut() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::Skip() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::Stack() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::PartialCut() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::Alarm() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::ForwardPage() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::BackwardPage() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::TurnMedia() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::Stamp() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::Park() { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::RetractMedia(DWORD, DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::ReadForm(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::ReadImage(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::MediaExtents(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::PrintField(DWORD, DWORD) { return DEVRESULT_SUCCESS; }
int CQuellitDev::ResetCount(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::DispensePaper(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::SetPaperSource(DWORD) { return DEVRESULT_NOTSUPPORTED; }
int CQuellitDev::BeginJob() { return DEVRESULT_SUCCESS; }
int CQuellitDev::EndJob() { return DEVRESULT_SUCCESS; }
int CQuellitDev::BeginForm() { return DEVRESULT_SUCCESS; }
int CQuellitDev::EndForm() { return DEVRESULT_SUCCESS; }
int CQuellitDev::BeginPage() { return DEVRESULT_SUCCESS; }
int CQuellitDev::EndPage() { return DEVRESULT_SUCCESS; }
int CQuellitDev::BeginMedia() { return DEVRESULT_SUCCESS; }
int CQuellitDev::EndMedia() { return DEVRESULT_SUCCESS; }
int CQuellitDev::CanPrintForm() { return 1; }
int CQuellitDev::CanPrintRaw() { return 1; }
int CQuellitDev::CanEject() { return 1; }
int CQuellitDev::CanReset() { return 1; }
