// Device-status reporting on link 1: every minute the device data files that changed since the
// last report become one body each; they go to the host one "0700" message at a time, oldest
// first, the next one when the host has acknowledged the one before.
#include "hostlink/DeviceStatus.h"

#include <iniparser/iniparser.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "AgentLogger.h"
#include "AgentState.h"
#include "hostlink/AgentProc.h"
#include "win/file.h"
#include "win/text.h"

namespace {

constexpr char kNoTime[] = "00000000000000";

DeviceFieldDescriptor Field(uint32_t kind, const char* key, char status, int32_t defNumber, const char* defText,
                            uint32_t subCount = 0) {
  DeviceFieldDescriptor d = {};
  d.kind = kind;
  d.status = status;
  strncpy(d.key, key, sizeof d.key - 1);
  d.subCount = subCount;
  d.defNumber = defNumber;
  strncpy(d.defText, defText, sizeof d.defText - 1);
  return d;
}
DeviceFieldDescriptor Num(const char* key = "", char status = ' ', int32_t def = -1) {
  return Field(kFieldNumber, key, status, def, "");
}
DeviceFieldDescriptor Text(const char* key, const char* def = "") { return Field(kFieldText, key, ' ', -1, def); }
DeviceFieldDescriptor Array(const char* key, uint32_t subCount) { return Field(kFieldArray, key, ' ', 0, "", subCount); }
void Repeat(std::vector<DeviceFieldDescriptor>& t, int count, const DeviceFieldDescriptor& d) {
  t.insert(t.end(), size_t(count), d);
}

struct FieldTables {
  std::vector<DeviceFieldDescriptor> rows[kDeviceCount];

  FieldTables() {
    auto& ptr = rows[0];
    ptr = {Text("", "ReceiptPrinter"), Num("PTR_DEVICE_DATA:Device_Status", '6'),
           Num("PTR_DEVICE_DATA:Media_Status", 'A'), Num("PTR_DEVICE_DATA:Paper_Status", 'C', 3)};
    Repeat(ptr, 18, Num("", ' ', 3));
    ptr.insert(ptr.end(), {Array("", 2), Num("", ' ', 3), Num(), Text("")});

    rows[1] = {Text("", "CardReader"), Num("IDC_DEVICE_DATA:Device_Status", '6'),
               Num("IDC_DEVICE_DATA:Media_Status", 'A'), Num("", ' ', 2), Num("", ' ', 1), Num(), Num("", ' ', 6),
               Text("")};

    auto& cdm = rows[2];
    cdm = {Text("", "CashDispenser"), Num("CDM_DEVICE_DATA:Device_Status", '6')};
    Repeat(cdm, 3, Num());
    cdm.push_back(Array("CDM_DEVICE_DATA:sub_status_count", 5));
    Repeat(cdm, 5, Num());
    cdm.push_back(Text(""));

    rows[3] = {Text("", "CashDispenser"),
               Text(""),
               Array("CDM_CASHUNIT_DATA:Logical_Cassette_Count", 14),
               Num("CDM_CASHUNIT_DATA:LCU_Number_#"),
               Num("CDM_CASHUNIT_DATA:LCU_Type_#", 't'),
               Text(""),
               Text("CDM_CASHUNIT_DATA:LCU_UnitID_#"),
               Text("CDM_CASHUNIT_DATA:LCU_CurrencyID_#"),
               Num("CDM_CASHUNIT_DATA:LCU_Values_#"),
               Num("CDM_CASHUNIT_DATA:LCU_InitialCount_#"),
               Num("CDM_CASHUNIT_DATA:LCU_Count_#"),
               Num("CDM_CASHUNIT_DATA:LCU_RejectCount_#"),
               Num("CDM_CASHUNIT_DATA:LCU_Minimum_#"),
               Num("CDM_CASHUNIT_DATA:LCU_Maximum_#"),
               Num(),
               Num("CDM_CASHUNIT_DATA:LCU_Status_#", 's'),
               Array("CDM_CASHUNIT_DATA:PCU_PhysicalNum_#", 8),
               Text("CDM_CASHUNIT_DATA:PCU_PositionName_#"),
               Text("CDM_CASHUNIT_DATA:PCU_UnitID_#"),
               Num("CDM_CASHUNIT_DATA:PCU_InitialCount_#"),
               Num("CDM_CASHUNIT_DATA:PCU_Count_#"),
               Num("CDM_CASHUNIT_DATA:PCU_RejectCount_#"),
               Num("CDM_CASHUNIT_DATA:PCU_Maximum_#"),
               Num("CDM_CASHUNIT_DATA:PCU_Status_#", 's'),
               Num("CDM_CASHUNIT_DATA:PCU_HWSensor_#", 'w')};

    rows[4] = {Text("", "Encryptor"), Num("PIN_DEVICE_DATA:Device_Status", '6'), Num(), Text("")};

    auto& siu = rows[5];
    siu = {Text("", "Sensors"), Num("", '6'), Num("", ' ', 32), Num("SENSORS_DEVICE_DATA:OPERATORSWITCH", 'O')};
    Repeat(siu, 4, Num());  // 4 to 7
    siu.push_back(Num("SENSORS_DEVICE_DATA:PROXIMITY", 'p'));
    siu.push_back(Num());
    siu.push_back(Num("SENSORS_DEVICE_DATA:ENHANCEDAUDIO", 'u'));
    Repeat(siu, 24, Num());  // 11 to 34
    siu.push_back(Num("", ' ', 16));
    siu.push_back(Num("DOORS_DEVICE_DATA:CABINET", 'P'));
    siu.push_back(Num("DOORS_DEVICE_DATA:SAFE", 'G'));
    Repeat(siu, 14, Num());  // 38 to 51
    for (int block = 0; block < 3; ++block) {  // 52, 69 and 86, each followed by 16 empty numbers
      siu.push_back(Num("", ' ', 16));
      Repeat(siu, 16, Num());
    }
    siu.push_back(Text(""));
  }
};

const FieldTables& Tables() {
  static const FieldTables tables;
  return tables;
}

struct StatusName {
  char cls;
  char field;
  const char* name;
  int code;
};

#define DEVICE_STATES(c)                                                                                       \
  {c, '6', "DEVONLINE", 0}, {c, '6', "DEVOFFLINE", 1}, {c, '6', "DEVPOWEROFF", 2}, {c, '6', "DEVNODEVICE", 3}, \
      {c, '6', "DEVHWERROR", 4}, {c, '6', "DEVUSERERROR", 5}, {c, '6', "DEVBUSY", 6},                           \
      {c, '6', "DEVFRAUDATTEMPT", 7}

const StatusName kStatusNames[] = {
    DEVICE_STATES('1'), DEVICE_STATES('6'), DEVICE_STATES('7'), DEVICE_STATES('9'),
    {'1', 'A', "PRESENT", 0}, {'1', 'A', "NOTPRESENT", 1}, {'1', 'A', "JAMMED", 2}, {'1', 'A', "NOTSUPP", 3},
    {'1', 'A', "UNKNOWN", 4}, {'1', 'A', "ENTERING", 5},
    {'1', 'C', "FULL", 0}, {'1', 'C', "LOW", 1}, {'1', 'C', "OUT", 2}, {'1', 'C', "NOTSUPP", 3},
    {'1', 'C', "UNKNOWN", 4},
    {'6', 'A', "PRESENT", 1}, {'6', 'A', "NOTPRESENT", 2}, {'6', 'A', "JAMMED", 3}, {'6', 'A', "NOTSUPP", 4},
    {'6', 'A', "UNKNOWN", 5}, {'6', 'A', "ENTERING", 6}, {'6', 'A', "LATCHED", 7},
    {'D', 'O', "NOTAVAILABLE", 0}, {'D', 'O', "RUN", 1}, {'D', 'O', "MAINTENANCE", 2}, {'D', 'O', "SUPERVISOR", 4},
    {'D', 'p', "NOTAVAILABLE", 0}, {'D', 'p', "PRESENT", 1}, {'D', 'p', "NOTPRESENT", 2},
    {'D', 'u', "NOTAVAILABLE", 0}, {'D', 'u', "PRESENT", 1}, {'D', 'u', "NOTPRESENT", 2},
    {'D', 'P', "NOTAVAILABLE", 0}, {'D', 'P', "CLOSED", 1}, {'D', 'P', "OPEN", 2}, {'D', 'P', "LOCKED", 4},
    {'D', 'P', "BOLTED", 8},
    {'D', 'G', "NOTAVAILABLE", 0}, {'D', 'G', "CLOSED", 1}, {'D', 'G', "OPEN", 2}, {'D', 'G', "LOCKED", 4},
    {'D', 'G', "BOLTED", 8},
    {'7', 't', "NOTAVAILABLE", 1}, {'7', 't', "REJECTCASSETTE", 2}, {'7', 't', "BILLCASSETTE", 3},
    {'7', 't', "RETRACTCASSETTE", 6}, {'7', 't', "RECYCLING", 12},
    {'7', 's', "OK", 0}, {'7', 's', "FULL", 1}, {'7', 's', "HIGH", 2}, {'7', 's', "LOW", 3}, {'7', 's', "EMPTY", 4},
    {'7', 's', "FATAL", 5}, {'7', 's', "MISSING", 6}, {'7', 's', "UNKNOWN", 7},
    {'7', 'w', "FALSE", 0}, {'7', 'w', "TRUE", 1},
};
#undef DEVICE_STATES
static_assert(sizeof kStatusNames / sizeof kStatusNames[0] == 85, "the status-name table has 85 rows");

struct DeviceTable {
  DeviceStatusRecord rows[kDeviceCount];
  PendingDeviceReport pending[kDeviceCount];
};

void Copy(char* out, size_t size, const char* text) {
  const size_t n = strnlen(text, size - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

void FillTables(DeviceTable& t) {
  static const struct {
    char cls;
    int32_t subType;
    const char* name;
    const char* file;
  } kDevices[kDeviceCount] = {
      {'1', 1, "ReceiptPrinter", "DEV_MONITOR_PTR.dat"},     {'6', 1, "CardReader", "DEV_MONITOR_IDC.dat"},
      {'7', 1, "CashDispenser", "DEV_MONITOR_CDM.dat"},      {'7', 3, "CashDispenser", "DEV_MONITOR_CASHUNIT.dat"},
      {'9', 1, "Encryptor", "DEV_MONITOR_PIN.dat"},          {'D', 1, "Sensors", "DEV_MONITOR_SIU.dat"},
  };
  memset(&t, 0, sizeof t);
  for (int i = 0; i < kDeviceCount; ++i) {
    DeviceStatusRecord& r = t.rows[i];
    r.cls = kDevices[i].cls;
    r.subType = kDevices[i].subType;
    Copy(r.name, sizeof r.name, kDevices[i].name);
    Copy(r.file, sizeof r.file, kDevices[i].file);
    Copy(r.lastLocal, sizeof r.lastLocal, kInitialReportTime);
    Copy(r.lastUtc, sizeof r.lastUtc, kInitialReportTime);
    t.pending[i].cls = r.cls;
    t.pending[i].subType = r.subType;
  }
}

// Never destroyed: a link may still report while the program ends.
DeviceTable& State() {
  static DeviceTable* table = [] {
    DeviceTable* t = new DeviceTable;
    FillTables(*t);
    return t;
  }();
  return *table;
}

// The decimal value of a text as the run-time reads it, within the int range; 0 for no number.
long long DecimalValue(const char* text) {
  const long long v = strtoll(text, nullptr, 10);
  return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v;
}

// Appends a whole field or nothing.
BOOL AppendPiece(std::string& body, size_t capacity, const std::string& piece) {
  if (capacity == 0 || body.size() + piece.size() > capacity - 1) return FALSE;
  body += piece;
  return TRUE;
}

bool HasTimes(const PendingDeviceReport& p) { return p.local[0] && p.utc[0]; }

}  // namespace

std::recursive_mutex& DeviceStatusMutex() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

DeviceStatusRecord* DeviceStatusRows() { return State().rows; }
PendingDeviceReport* PendingDeviceReports() { return State().pending; }

const DeviceFieldDescriptor* DeviceFieldTable(int row, int* count) {
  if (row < 0 || row >= kDeviceCount) {
    if (count) *count = 0;
    return nullptr;
  }
  const auto& t = Tables().rows[row];
  if (count) *count = int(t.size());
  return t.data();
}

void ResetDeviceStatusTables() {
  DeviceStatusLock lock;
  FillTables(State());
}

// ---- formatting -----------------------------------------------------------------------------

int CAgentProc::LookupStatusCode(char cls, char field, const char* name) {
  if (!cls || cls == ' ' || !field || field == ' ' || !name || !*name) return -1;
  for (const StatusName& s : kStatusNames) {
    if (s.cls == cls && s.field == field && strcmp(s.name, name) == 0) return s.code;
  }
  return -1;
}

BOOL CAgentProc::AppendDefaultField(const DeviceFieldDescriptor& field, std::string& body, size_t capacity,
                                    std::string& value) {
  if (field.kind == kFieldText) {
    value = field.defText;
    return AppendPiece(body, capacity, value + "|");
  }
  value = std::to_string(field.defNumber);
  return AppendPiece(body, capacity, field.defNumber == -1 ? std::string("|") : value + "|");
}

BOOL CAgentProc::FormatDeviceField(const DeviceFieldDescriptor* table, int f, const _dictionary_* dict, char cls,
                                   std::string& body, size_t capacity, std::string& value, int element) {
  const DeviceFieldDescriptor& d = table[f];
  if (d.key[0] && dict) {
    std::string key(d.key, strnlen(d.key, sizeof d.key));
    const std::string index = std::to_string(element);
    for (size_t at = key.find('#'); at != std::string::npos; at = key.find('#', at + index.size()))
      key.replace(at, 1, index);
    const char* v = iniparser_getstring(dict, key.c_str(), "");
    if (v && *v) {
      if (d.kind == kFieldText) {
        value = v;
        return AppendPiece(body, capacity, value + "|");
      }
      const long long code =
          d.kind == kFieldNumber && d.status != ' ' ? LookupStatusCode(cls, d.status, v) : DecimalValue(v);
      value = std::to_string(code);
      return AppendPiece(body, capacity, code == -1 ? std::string("|") : value + "|");
    }
  }
  return AppendDefaultField(d, body, capacity, value);
}

int CAgentProc::FormatDeviceFieldTree(const DeviceFieldDescriptor* table, int f, const _dictionary_* dict, char cls,
                                      std::string& body, size_t capacity, int depth, int counters[5],
                                      unsigned subCounts[5]) {
  if (depth < 0 || depth >= kDeviceDepths) return 1;
  std::string value;
  if (!FormatDeviceField(table, f, dict, cls, body, capacity, value, counters[depth])) return 0;
  if (table[f].kind != kFieldArray) return 1;
  subCounts[depth] = table[f].subCount;
  // A count from the file is only as good as the room left: the loop ends when the body is full.
  const long long n = DecimalValue(value.c_str());
  for (long long e = 0; e < n; ++e) {
    for (int j = f + 1; j <= f + int(table[f].subCount); ++j) {
      if (!FormatDeviceFieldTree(table, j, dict, cls, body, capacity, depth + 1, counters, subCounts)) return 0;
    }
    if (depth + 1 < kDeviceDepths) ++counters[depth + 1];
  }
  return 1;
}

void CAgentProc::SortDeviceRecords(int first, int last) {
  if (first < 0 || last >= kDeviceCount || first >= last) return;
  PendingDeviceReport* p = PendingDeviceReports();
  const std::string pivot = p[(first + last) / 2].local;
  int i = first, j = last;
  while (i <= j) {
    while (strcmp(p[i].local, pivot.c_str()) < 0) ++i;
    while (strcmp(p[j].local, pivot.c_str()) > 0) --j;
    if (i <= j) {
      if (i != j) std::swap(p[i], p[j]);
      ++i;
      --j;
    }
  }
  if (first < j) SortDeviceRecords(first, j);
  if (i < last) SortDeviceRecords(i, last);
}

std::string BuildDeviceBody(CAgentProc& link, int row, const _dictionary_* dict, size_t capacity) {
  int fieldCount = 0;
  const DeviceFieldDescriptor* table = DeviceFieldTable(row, &fieldCount);
  std::string body;
  if (!table) return body;
  const char cls = DeviceStatusRows()[row].cls;
  int counters[kDeviceDepths] = {0};
  for (int f = 0; f < fieldCount;) {
    unsigned subCounts[kDeviceDepths] = {0};
    if (!link.FormatDeviceFieldTree(table, f, dict, cls, body, capacity, 0, counters, subCounts)) {
      AGENT_LOG(L"EROR", L"CAgentProc::BizInformationBatchProc",
                L"[BizInformationBatchProc] body of [%S] full at %d characters, ends before field %d",
                DeviceStatusRows()[row].file, int(body.size()), f);
      break;
    }
    unsigned skip = 0;
    for (unsigned s : subCounts) skip += s;
    f += 1 + int(skip);
  }
  return body;
}

// ---- the batch, the message and the acknowledgement -----------------------------------------

namespace {

// What is sent of one pending report, taken out under the lock.
struct Outgoing {
  char cls = 0;
  DWORD subType = 0;
  std::string time;
  std::string body;
};

Outgoing TakeReport(const PendingDeviceReport& p, bool utc) {
  Outgoing o;
  o.cls = p.cls;
  o.subType = DWORD(p.subType);
  o.time = utc ? p.utc : p.local;
  o.body = p.body;
  return o;
}

}  // namespace

int CAgentProc::BizInformationBatchProc() {
  static const wchar_t kWhere[] = L"CAgentProc::BizInformationBatchProc";
  const bool sendUtc = wcscmp(m_szSendAsUTC, L"1") == 0;
  Outgoing out;
  bool found = false;
  {
    DeviceStatusLock lock;
    DeviceStatusRecord* rows = DeviceStatusRows();
    PendingDeviceReport* pending = PendingDeviceReports();
    // The local high-water mark only keeps the reports in order; which files are read is decided
    // per device below.
    char markLocal[15];
    Copy(markLocal, sizeof markLocal, kNoTime);
    for (int i = 0; i < kDeviceCount; ++i) {
      if (strcmp(rows[i].lastLocal, markLocal) > 0) Copy(markLocal, sizeof markLocal, rows[i].lastLocal);
    }
    for (int i = 0; i < kDeviceCount; ++i) {
      pending[i].local[0] = pending[i].utc[0] = pending[i].body[0] = '\0';
    }
    m_dwDevStatusCursor = kDeviceCount;

    for (int i = 0; i < kDeviceCount; ++i) {
      const DeviceStatusRecord& row = rows[i];
      const std::wstring path = std::wstring(m_szDeviceFileDir) + plat::AnsiToWide(row.file);
      char local[15] = {0}, utc[15] = {0};
      if (!GetFileLastWriteTime(path.c_str(), local, utc) || !utc[0]) continue;
      // Every file is read: its time may equal that of the last report (written again within the
      // same second) or lie before it (the clock was set back). The body comparison keeps an
      // unchanged device from being reported twice.
      // Read as opened through the device root: the parser gets the open file's own name.
      std::string name;
      const HANDLE file = plat::OpenForHostName(path, name);
      dictionary* dict = file != INVALID_HANDLE_VALUE ? iniparser_load(name.c_str()) : nullptr;
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      if (!dict) {
        AGENT_LOG(L"EROR", kWhere, L"[BizInformationBatchProc] iniparser_load ERROR [%s](%d)", path.c_str(),
                  int(GetLastError()));
        continue;
      }
      const std::string body = BuildDeviceBody(*this, i, dict);
      iniparser_freedict(dict);
      if (body == row.lastBody) continue;

      for (int k = 0; k < kDeviceCount; ++k) {
        PendingDeviceReport& p = pending[k];
        if (p.cls != row.cls || p.subType != row.subType) continue;
        // A file older than the last report still goes after it.
        if (strcmp(local, markLocal) < 0) {
          char later[15] = {0};
          if (AddSecondsToTimeString(markLocal, later, sizeof later, 1)) Copy(local, sizeof local, later);
        }
        Copy(p.local, sizeof p.local, local);
        Copy(p.utc, sizeof p.utc, utc);
        Copy(p.body, sizeof p.body, body.c_str());
        break;
      }
    }
    SortDeviceRecords(0, kDeviceCount - 1);
    for (int k = 0; k < kDeviceCount && !found; ++k) {
      if (!HasTimes(pending[k])) continue;
      out = TakeReport(pending[k], sendUtc);
      m_dwDevStatusCursor = DWORD(k);
      found = true;
    }
  }
  if (!found) return 0;
  SendDeviceStatus(out.cls, out.subType, out.time.c_str(), out.body.c_str());
  return 1;
}

int CAgentProc::SendDeviceStatus(char cls, DWORD subType, const char* timeStamp, const char* body) {
  const std::wstring tran = plat::FormatW(L"0%C0%d", cls, int(subType));
  const std::wstring text = plat::FormatW(L"%S0000|%S", timeStamp ? timeStamp : "", body ? body : "");
  std::lock_guard<std::recursive_mutex> lock(LinkLock());
  const std::wstring header = MakeHeader(L"0700", tran.c_str(), 0, L'1', L"03.02");
  const int rc = SendFrame(header, text, 1);
  const std::string frame = plat::WideToAnsi(header + text);
  AGENT_LOG(L"INFO", L"CAgentProc::SendDeviceStatus", L"(%d)[SendDeviceStatus] Real Data (%d)[%S]", m_nAgentID,
            int(frame.size()) + kAgtPrefixLen, frame.c_str());
  return rc;
}

int CAgentProc::OnDeviceStatusAck() {
  if (m_nAgentID != 1) return 1;
  const bool sendUtc = wcscmp(m_szSendAsUTC, L"1") == 0;
  Outgoing out;
  bool next = false;
  {
    DeviceStatusLock lock;
    const DWORD i = m_dwDevStatusCursor;
    if (i < DWORD(kDeviceCount)) {
      PendingDeviceReport* pending = PendingDeviceReports();
      DeviceStatusRecord* rows = DeviceStatusRows();
      const PendingDeviceReport& done = pending[i];
      for (int r = 0; r < kDeviceCount; ++r) {
        if (rows[r].cls != done.cls || rows[r].subType != done.subType) continue;
        Copy(rows[r].lastLocal, sizeof rows[r].lastLocal, done.local);
        Copy(rows[r].lastUtc, sizeof rows[r].lastUtc, done.utc);
        Copy(rows[r].lastBody, sizeof rows[r].lastBody, done.body);
        break;
      }
      for (int k = int(i) + 1; k < kDeviceCount && !next; ++k) {
        if (!HasTimes(pending[k])) continue;
        out = TakeReport(pending[k], sendUtc);
        m_dwDevStatusCursor = DWORD(k);
        next = true;
      }
    }
    // A second acknowledgement of the same report must not mark it again.
    if (!next) m_dwDevStatusCursor = kDeviceCount;
  }
  if (next) {
    SendDeviceStatus(out.cls, out.subType, out.time.c_str(), out.body.c_str());
    return 1;
  }
  m_nBizInfoSec = 60;
  ArmLinkTimer(IDT_BIZINFOPROC, 60000);
  return 1;
}
