// The ticket-printer device library over the shared serial port, settings, trace helpers and
// GEN5 status decoding. Every export runs under one reentrant lock; every write also takes the
// named mutex that the service provider shares.
#include "KVTicketPrinterSDK.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include <windows.h>

#include "Gen5ReplyLine.h"
#include "Gen5Status.h"
#include "ScopedLock.h"
#include "SerialCommunication.h"
#include "TQ6100DllLoader.h"
#include "TicketRegistry.h"
#include "TicketSync.h"
#include "TicketTrace.h"

namespace {

const char kInfo[] = "INFORMATION";
const char kErrorCodeOk[] = "0000000";
const int kReads = 7;           // reads of one reply
const DWORD kReadPauseMs = 500;  // between reads that found nothing
const int kTestTicketSize = 1024;
// The template test ticket, sent with its terminating zero.
const char kTemplateTicket[] =
    "^P|0|1|00-0000-0000-5366-8153|YOUR ESTABLISHMENT TEST|YOUR LOCATION TEST|CITY TEST/ STATE TEST/ ZIP|||"
    "00-0000-0000-5366-8153|01/01/1991|00:02:21|TICKET # 0010|FIFTY DOLLARS AND NO CENTS||$50.00||30 days|"
    "MACHINE# 0|000000000053668153|^";

#define WIDEN2(s) L##s
#define WIDEN(s) WIDEN2(s)

// The main-board library and its mapping of area 5, made when the library is loaded; the mapping
// is neither written nor released here.
struct MainBoard {
  CTQ6100DllLoader loader;
  MainBoard() {
    g_pMainBoardDll = &loader;
    g_pSystemArea = loader.GetSystemAddr(TicketNvramEntries::kArea, TicketNvramEntries::kAreaSize);
  }
  ~MainBoard() {
    g_pMainBoardDll = nullptr;
    g_pSystemArea = nullptr;
  }
};

CCriticalSection g_ApiLock;
CSerialCommunication g_SerialPort;
MainBoard g_MainBoardDll;
BOOL g_bOpen = FALSE;
BOOL g_bVersionTracePending = TRUE;
char g_szPortName[20] = "";
DWORD g_dwBaudRate = 38400;
char g_szFirmwareVersion[20] = "";
BYTE g_Status[5] = {0, 0, 0, 0, 0};
BYTE g_PrevRawStatus[5] = {0, 0, 0, 0, 0};
char g_szLastErrorCode[8] = "0000000";

void SetLastErrorCode(const char* code) {
  std::strncpy(g_szLastErrorCode, code, sizeof g_szLastErrorCode - 1);
  g_szLastErrorCode[sizeof g_szLastErrorCode - 1] = '\0';
}

std::wstring Wide(const char* s) { return plat::AnsiToWide(s ? s : ""); }

BOOL OpenStoredPort() {
  return g_SerialPort.OpenPort(g_szPortName, g_dwBaudRate, 8, NOPARITY, ONESTOPBIT, TRUE);
}

void TraceOpenFailed(const char* category, const char* label, DWORD error) {
  TraceLogFormat(category, label, L"OpenPort Failed COM[%s] GetLastError=[%d]", Wide(g_szPortName).c_str(),
                 int(error));
}

// The status replies on the line, across requests.
Gen5ReplyLine g_Line;

// Sends the status request and reads until its reply has ended: whole, or, once the line has been
// silent for a pause, as far as it came. Replies still owed to earlier requests come first and are
// skipped; with none owed, what waits at the port is stale and dropped. A reply that has not ended
// when the reads are used up is no answer, and stays owed; one that has ended at its eighth field
// answers then, with nothing owed, even while bytes after that field are still coming.
bool RequestReply(std::string* reply) {
  if (g_Line.Start()) g_SerialPort.PurgeInput();
  const BYTE enq = GEN5_ENQ;
  if (g_SerialPort.WriteComm(&enq, 1) == 1) g_Line.Requested();
  char chunk[GEN5_REPLY_SIZE];
  bool paused = false, silent = false;
  for (int attempt = 0; attempt < kReads; ++attempt) {
    const DWORD n = g_SerialPort.ReadComm(chunk, sizeof chunk);
    silent = n == 0 && paused;
    Gen5LineReply ended;
    if (g_Line.Add(chunk, n, silent, &ended)) {
      if (!ended.usable) return false;
      *reply = std::move(ended.text);
      return true;
    }
    paused = n == 0 && attempt + 1 < kReads;
    if (paused) Sleep(kReadPauseMs);
  }
  Gen5LineReply ended;
  if (!g_Line.GiveUp(silent, &ended) || !ended.usable) return false;
  *reply = std::move(ended.text);
  return true;
}

void ReadEPVersion() {
  std::string reply;
  if (!RequestReply(&reply)) return;
  const Gen5Reply r = Gen5ParseReply(reply.data(), reply.size());
  if (r.hasVersion) {
    std::strncpy(g_szFirmwareVersion, r.version.c_str(), sizeof g_szFirmwareVersion - 1);
    g_szFirmwareVersion[sizeof g_szFirmwareVersion - 1] = '\0';
  }
}

// The printer's status bits in the exported form: paper present instead of paper out, and every
// bit without a meaning cleared.
void ExportStatus(const BYTE raw[5]) {
  g_Status[0] = BYTE((raw[0] & 0x3B) | ((raw[0] & 0x04) ? 0 : 0x04));
  g_Status[1] = BYTE(raw[1] & 0x3F);
  g_Status[2] = BYTE(raw[2] & 0x3F);
  g_Status[3] = BYTE(raw[3] & 0x03);
}

// The error code of the exported status by the printer's priority; kept when nothing applies.
void UpdateLastErrorCode() {
  BYTE raw[5] = {BYTE(g_Status[0] ^ 0x04), g_Status[1], g_Status[2], g_Status[3], 0};
  BOOL flags[GEN5_FLAG_COUNT] = {};
  Gen5DecodeStatus(raw, flags);
  flags[GEN5_LINK_UP] = (g_Status[4] & 0x01) ? TRUE : FALSE;
  if (const TicketErrorCode* code = Gen5SelectErrorCode(flags)) SetLastErrorCode(code->code);
}

BOOL PollStatus() {
  std::string reply;
  BYTE raw[5] = {0, 0, 0, 0, 0};
  // Status bytes come only from a reply that carries status bytes 1 to 4: any other is no answer.
  const bool answered = RequestReply(&reply) && Gen5ReplyStatus(reply, raw);
  if (answered) {
    g_Status[4] = 0x01;
    ExportStatus(raw);
    if (std::memcmp(raw, g_PrevRawStatus, 5) != 0) {
      const BYTE* o = g_PrevRawStatus;
      const BYTE* n = raw;
      TraceLogFormat(kInfo, "POLL2", L"Status Changed...[%02X %02X %02X %02X %02X] -> [%02X %02X %02X %02X %02X]", o[0],
                     o[1], o[2], o[3], o[4], n[0], n[1], n[2], n[3], n[4]);
      std::memcpy(g_PrevRawStatus, raw, 5);
    }
  } else {
    g_Status[4] = 0;
  }
  UpdateLastErrorCode();
  return answered ? TRUE : FALSE;
}

class Ticket {
 public:
  explicit Ticket(BYTE* buffer) : buf_(buffer) {}
  Ticket& Bytes(std::initializer_list<int> bytes) {
    for (int b : bytes) Put(BYTE(b));
    return *this;
  }
  Ticket& Text(const char* text) {
    while (*text) Put(BYTE(*text++));
    return *this;
  }
  Ticket& Repeat(char c, int n) {
    while (n-- > 0) Put(BYTE(c));
    return *this;
  }
  Ticket& Range(int first, int last) {
    for (int c = first; c <= last; ++c) Put(BYTE(c));
    return *this;
  }

 private:
  void Put(BYTE b) {
    if (size_ < kTestTicketSize) buf_[size_++] = b;
  }
  BYTE* buf_;
  size_t size_ = 0;
};

const int ESC = 0x1B, LF = 0x0A, TAB = 0x09;

// The text test ticket, into kTestTicketSize zeroed bytes.
void BuildTestTicket(BYTE* buffer) {
  Ticket t(buffer);
  t.Text("^j|^").Bytes({ESC, 'M', ESC, 'w', 0x01, ESC, 'E'});
  t.Repeat('-', 27).Bytes({LF}).Repeat(' ', 8).Text("TEST TICKET").Bytes({LF}).Repeat('-', 27).Bytes({ESC, 'w', 0x00});
  t.Bytes({LF, LF, 0x12, ESC, 'E'}).Text("PRINTER INFORMATION").Bytes({LF, 0x0F, ESC, 'F'});
  t.Text("Firmware:").Repeat(' ', 7).Text(g_szFirmwareVersion);
  t.Bytes({LF, LF, 0x12, ESC, 'E'}).Text("PRINTER COMMUNICATION").Bytes({LF, 0x0F, ESC, 'F'});
  t.Text("Serial Port:").Repeat(' ', 4).Text("RS-232").Bytes({LF});
  t.Text("Baud Rate:").Repeat(' ', 6).Text("57600").Bytes({LF});
  t.Text("Data Bits:").Repeat(' ', 6).Text("8").Bytes({LF});
  t.Text("Parity:").Repeat(' ', 9).Text("None").Bytes({LF});
  t.Text("Stop Bit:").Repeat(' ', 7).Text("One").Bytes({LF});
  t.Bytes({LF, 0x12, ESC, 'E'}).Text("CHARACTER TEST PRINTING").Bytes({LF, 0x0F, ESC, 'F'});
  t.Range(0x21, 0x4D).Bytes({LF}).Range(0x4E, 0x5D).Range(0x5F, 0x7B).Bytes({'}', LF});
  t.Bytes({LF, 0x12, ESC, 'E'}).Text("BARCODE TEST PRINTING").Bytes({LF, 0x0F, ESC, 'F', TAB}).Repeat(' ', 5);
  t.Bytes({ESC}).Text("[b]l|100|2|6|1234567890|").Bytes({LF, LF, 0x12, LF, 0x0C, ESC}).Text("[^]").Bytes({ESC});
}

// What both test prints do after sending: let the printer work, then judge its status (a printer
// that does not answer leaves the block clear). A ticket sent only in part was not printed.
int AfterPrint(const char* label, DWORD written, DWORD size) {
  Sleep(5000);
  unsigned char status[KVTP_STATUS_SIZE] = {0, 0, 0, 0, 0};
  TicketPrinter_GetStatus(status);
  const int error = (status[0] & 0x10) ? 1 : 0;
  const int jam = (status[3] & 0x02) ? 1 : 0;
  if (error || jam || written != size) {
    TraceLogFormat(kInfo, label, L"After Print, Device NG!!! bError=[%d], bJam=[%d], dwRet=[%d]", error, jam,
                   int(written));
    return KVTP_FAIL;
  }
  TraceLog(kInfo, label, "After Print, Device OK and Not JAM!!!");
  return 0;
}

}  // namespace

extern "C" {

int TicketPrinter_OpenConnectionEx(uint32_t, uint32_t) {
  static const char kLabel[] = "TicketPrinter_OpenConnectionEx";
  CScopedLock lock(&g_ApiLock);
  TraceLog(kInfo, kLabel, "Start");
  if (g_bOpen) {
    TraceLog(kInfo, kLabel, "Already Opened !!");
    return 0;
  }
  SetTraceMode(0);
  SetTraceLevel(0);
  if (g_bVersionTracePending) {
    TraceLogFormat(kInfo, kLabel, L"SDK DLL VERSION = [V%s] TIME = [%s %s]", WIDEN(TICKET_SP_VERSION),
                   WIDEN(__DATE__), WIDEN(__TIME__));
    g_bVersionTracePending = FALSE;
  }

  std::string port = GetRegString(TICKET_REG_SETTINGS, "Comport", "COM5", __FILE__);
  if (port.empty())
    port = "COM5:";
  else if (port.find(':') == std::string::npos)
    port += ':';
  // A name that does not fit cannot be a port: keep it recognisably wrong so that opening fails.
  if (port.size() >= sizeof g_szPortName) port = "?";
  std::strcpy(g_szPortName, port.c_str());
  DWORD baud = 0;
  g_dwBaudRate = GetRegDword(TICKET_REG_SETTINGS, "Baudrate", &baud, __FILE__) ? baud : 38400;
  TraceLogFormat(kInfo, kLabel, L"Use Comport=[%s] Baudrate=[%d]", Wide(g_szPortName).c_str(), int(g_dwBaudRate));

  if (!OpenStoredPort()) {
    TraceOpenFailed(kInfo, kLabel, GetLastError());
    SetLastErrorCode(kTicketNotConnected.code);
    return KVTP_FAIL;
  }
  TraceLogFormat(kInfo, kLabel, L"OpenPort Success COM[%s]", Wide(g_szPortName).c_str());
  g_bOpen = TRUE;
  g_Line.Reopened();
  ReadEPVersion();
  PollStatus();
  return 0;
}

int TicketPrinter_OpenConnection(void) { return TicketPrinter_OpenConnectionEx(0, 0) == 0 ? 1 : 0; }

int TicketPrinter_CloseConnection(void) {
  CScopedLock lock(&g_ApiLock);
  TraceLog(kInfo, "TicketPrinter_CloseConnection", "Start");
  if (g_bOpen) {
    g_SerialPort.ClosePort();
    g_bVersionTracePending = TRUE;
    g_bOpen = FALSE;
  }
  return 0;
}

int TicketPrinter_GetStatus(unsigned char* status) {
  CScopedLock lock(&g_ApiLock);
  TraceLog(kInfo, "TicketPrinter_GetStatus", "Start");
  if (!status || !g_bOpen || !PollStatus()) return KVTP_FAIL;
  std::memcpy(status, g_Status, KVTP_STATUS_SIZE);
  return 0;
}

int TicketPrinter_GetEPVersion(wchar_t* version) {
  static const char kLabel[] = "TicketPrinter_GetEPVersion";
  CScopedLock lock(&g_ApiLock);
  TraceLog(kInfo, kLabel, "Start");
  if (!version || !g_bOpen) return KVTP_FAIL;
  ReadEPVersion();
  if (!g_szFirmwareVersion[0]) {
    // Nothing to hand out: the printer never told its version.
    TraceLog("ERROR", kLabel, "Version Read Fail");
    return KVTP_FAIL;
  }
  std::wstring wide = Wide(g_szFirmwareVersion);
  if (wide.size() > KVTP_VERSION_CHARS - 1) wide.resize(KVTP_VERSION_CHARS - 1);
  TraceLogFormat(kInfo, kLabel, L"Version Read Success. Version=[%s]", wide.c_str());
  std::wmemcpy(version, wide.c_str(), wide.size() + 1);
  return 0;
}

int TicketPrinter_GetLastErrorCode(wchar_t* code, int* length) {
  CScopedLock lock(&g_ApiLock);
  if (!code || !length) return KVTP_FAIL;
  for (int i = 0; i < KVTP_ERROR_CHARS; ++i) code[i] = wchar_t(static_cast<unsigned char>(g_szLastErrorCode[i]));
  *length = KVTP_ERROR_CHARS;
  return 1;
}

int TicketPrinter_WriteRawData(const unsigned char* data, int length) {
  static const char kLabel[] = "TicketPrinter_WriteRawData";
  CScopedLock lock(&g_ApiLock);
  TraceLog(kInfo, kLabel, "Start");
  if (!data || length <= 0 || !g_bOpen) return KVTP_FAIL;
  const DWORD written = g_SerialPort.WriteComm(data, DWORD(length));
  TraceLogFormat(kInfo, kLabel, L"End, dwRet=[%d]", int(written));
  // Data sent only in part was not sent.
  return written == DWORD(length) ? 0 : KVTP_FAIL;
}

int TicketPrinter_Initialize(void) {
  static const char kLabel[] = "TicketPrinter_Initialize";
  CScopedLock lock(&g_ApiLock);
  TraceLog(kInfo, kLabel, "Start");
  int result = KVTP_FAIL;
  g_SerialPort.ClosePort();
  Sleep(500);
  if (!OpenStoredPort()) {
    TraceOpenFailed("Error", kLabel, GetLastError());
    SetLastErrorCode(kTicketNotConnected.code);
  } else {
    TraceLog(kInfo, kLabel, "First close/open port success");
    Sleep(3000);
    const DWORD resetSize = DWORD(std::strlen(GEN5_CMD_RESET));
    if (g_SerialPort.WriteComm(GEN5_CMD_RESET, resetSize) == resetSize) {
      TraceLog(kInfo, kLabel, "Hardware Reset Success...! Port Rconnect.");
      // The printer starts afresh: the replies it owed before the reset do not come.
      g_Line.Reset();
      Sleep(3000);
      g_SerialPort.ClosePort();
      Sleep(500);
      if (!OpenStoredPort()) {
        TraceOpenFailed("Error", kLabel, GetLastError());
        SetLastErrorCode(kTicketNotConnected.code);
      } else {
        TraceLog(kInfo, kLabel, "OpenPort Success.");
        Sleep(3000);
        if (!PollStatus()) {
          TraceLog("ERRROR", kLabel, "Device Error.");
        } else if (g_Status[0] & 0x10) {
          TraceLog("ERROR", kLabel, "Device in Error State.");
        } else {
          TraceLog(kInfo, kLabel, "Device OK.");
          SetLastErrorCode(kErrorCodeOk);
          result = 0;
        }
      }
    }
  }
  // The open flag tells whether the port is usable: after a reopen it is, after a failed one not.
  g_bOpen = g_SerialPort.IsOpen();
  return result;
}

int TicketPrinter_TestPrint1(void) {
  static const char kLabel[] = "TicketPrinter_TestPrint1";
  CScopedLock lock(&g_ApiLock);
  TraceLog(kInfo, kLabel, "Start");
  if (!g_bOpen) return KVTP_FAIL;
  BYTE ticket[kTestTicketSize];
  std::memset(ticket, 0, sizeof ticket);
  BuildTestTicket(ticket);
  const DWORD written = g_SerialPort.WriteComm(ticket, sizeof ticket);
  return AfterPrint(kLabel, written, sizeof ticket);
}

int TicketPrinter_TestPrint2(void) {
  static const char kLabel[] = "TicketPrinter_TestPrint2";
  CScopedLock lock(&g_ApiLock);
  TraceLog(kInfo, kLabel, "Start");
  if (!g_bOpen) return KVTP_FAIL;
  const DWORD written = g_SerialPort.WriteComm(kTemplateTicket, sizeof kTemplateTicket);
  return AfterPrint(kLabel, written, sizeof kTemplateTicket);
}

}  // extern "C"
