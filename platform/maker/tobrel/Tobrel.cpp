// Stand-in for the maker's common library (see maker/Tobrel.h for where its state lives).
#include "maker/Tobrel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "ZipArchive.h"
#include "win/debug.h"
#include "win/error.h"
#include "win/path.h"
#include "win/settings.h"
#include "win/text.h"
#include "win/time.h"

// ---- logging ----------------------------------------------------------------------------------

void KVDebugTimeStampPrint() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  OutputDebugStringW(plat::FormatW(L"[%02u:%02u:%02u.%03u] ", unsigned(t.wHour), unsigned(t.wMinute),
                                   unsigned(t.wSecond), unsigned(t.wMilliseconds))
                         .c_str());
}

void KVDebugPrintf(LPCWSTR format, ...) {
  if (!format) return;
  va_list ap;
  va_start(ap, format);
  const std::wstring text = plat::VFormatW(format, ap);
  va_end(ap);
  OutputDebugStringW(text.c_str());
}

// ---- pause ------------------------------------------------------------------------------------

void Delay_Msg(DWORD milliseconds) { Sleep(milliseconds); }

// ---- function keys ----------------------------------------------------------------------------

namespace {

std::string KeyQueuePath() { return plat::PlatformStateDir("tobrel") + "/fdk.queue"; }

// Runs `fn` on the queue file held under an exclusive flock; false when it cannot be opened.
template <class Fn>
bool WithKeyQueue(Fn fn) {
  const int fd = open(KeyQueuePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    plat::SetLastErrorFromErrno(errno);
    return false;
  }
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  const bool ok = fn(fd);
  flock(fd, LOCK_UN);
  close(fd);
  return ok;
}

bool ReadAll(int fd, std::string& out) {
  out.clear();
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  char buf[256];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, size_t(n));
  }
}

}  // namespace

BOOL FDKInit() { return TRUE; }
BOOL SIUInit() { return TRUE; }

void ClearFunctionKeyBuffer() {
  WithKeyQueue([](int fd) { return ftruncate(fd, 0) == 0; });
}

BYTE GetFunctionKeyCode() {
  BYTE code = 0;
  WithKeyQueue([&code](int fd) {
    std::string keys;
    if (!ReadAll(fd, keys) || keys.empty()) return false;
    code = BYTE(keys[0]);
    // The rest moves to the front; the queue is a few bytes at most.
    const std::string rest = keys.substr(1);
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) < 0) return false;
    return rest.empty() || write(fd, rest.data(), rest.size()) == ssize_t(rest.size());
  });
  return code;
}

BOOL TobrelPressFunctionKey(BYTE code) {
  return WithKeyQueue([code](int fd) {
    return lseek(fd, 0, SEEK_END) >= 0 && write(fd, &code, 1) == 1;
  }) ? TRUE : FALSE;
}

// ---- thread base ------------------------------------------------------------------------------

CKVCtrlThread::CKVCtrlThread() : m_running(false) {}

CKVCtrlThread::~CKVCtrlThread() { Join(); }

BOOL CKVCtrlThread::Resume() {
  if (m_thread.joinable()) return FALSE;
  m_running = true;
  try {
    m_thread = std::thread([this] {
      Run();
      m_running = false;
    });
  } catch (...) {
    m_running = false;
    return FALSE;
  }
  return TRUE;
}

void CKVCtrlThread::Join() {
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

// ---- NVRAM parameters -------------------------------------------------------------------------

namespace {

std::mutex& ParamMutex() {
  static std::mutex m;
  return m;
}

std::string ParamPath() { return plat::PlatformStateDir("nvram") + "/params.txt"; }

struct ParamFile {
  bool exists = false;
  bool valid = true;
  std::map<std::pair<int, int>, std::wstring> values;
};

ParamFile LoadParams() {
  ParamFile pf;
  std::ifstream in(ParamPath(), std::ios::binary);
  if (!in) return pf;
  pf.exists = true;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "valid") {
      pf.valid = value != "0";
      continue;
    }
    int section = 0, id = 0;
    char comma = 0;
    std::istringstream ks(key);
    if (ks >> section >> comma >> id && comma == ',') pf.values[{section, id}] = plat::Utf8ToWide(value);
  }
  return pf;
}

bool SaveParams(const ParamFile& pf) {
  const std::string path = ParamPath();
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "valid=" << (pf.valid ? 1 : 0) << "\n";
    for (const auto& kv : pf.values)
      out << kv.first.first << "," << kv.first.second << "=" << plat::WideToUtf8(kv.second) << "\n";
    out.flush();
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

void* GetMemoryAddress() {
  static char marker;
  return &marker;
}

BOOL CheckNVRam() {
  std::lock_guard<std::mutex> lk(ParamMutex());
  const ParamFile pf = LoadParams();
  return pf.exists && pf.valid ? TRUE : FALSE;
}

std::wstring MemGetStr(int section, int id, LPCWSTR defaultText) {
  std::lock_guard<std::mutex> lk(ParamMutex());
  const ParamFile pf = LoadParams();
  auto it = pf.values.find({section, id});
  if (it != pf.values.end()) return it->second;
  return defaultText ? std::wstring(defaultText) : std::wstring();
}

int32_t MemGetInt(int section, int id, int32_t defaultValue) {
  std::lock_guard<std::mutex> lk(ParamMutex());
  const ParamFile pf = LoadParams();
  auto it = pf.values.find({section, id});
  if (it == pf.values.end() || it->second.empty()) return defaultValue;
  wchar_t* end = nullptr;
  errno = 0;
  const long long v = std::wcstoll(it->second.c_str(), &end, 10);
  if (end == it->second.c_str() || *end != L'\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    return defaultValue;
  return int32_t(v);
}

BOOL TobrelSetNvramParam(int section, int id, const std::wstring& value) {
  std::lock_guard<std::mutex> lk(ParamMutex());
  ParamFile pf = LoadParams();
  if (value.find_first_of(L"\r\n") != std::wstring::npos) return FALSE;  // one line a parameter
  pf.values[{section, id}] = value;
  return SaveParams(pf) ? TRUE : FALSE;
}

BOOL TobrelSetNvramValid(BOOL valid) {
  std::lock_guard<std::mutex> lk(ParamMutex());
  ParamFile pf = LoadParams();
  pf.valid = valid != FALSE;
  return SaveParams(pf) ? TRUE : FALSE;
}

// ---- LAN settings -----------------------------------------------------------------------------

namespace {

struct LanState {
  std::mutex m;
  std::vector<std::wstring> calls;
  bool dhcp = false;
  std::wstring address;        // pending static address
  std::wstring appliedAddress; // after the last reload
  bool appliedDhcp = false;
};

LanState& Lan() {
  static LanState s;
  return s;
}

std::wstring Text(LPCWSTR s) { return s ? std::wstring(s) : std::wstring(); }

}  // namespace

BOOL AtmSetDHCP(BOOL enable, int) {
  LanState& s = Lan();
  std::lock_guard<std::mutex> lk(s.m);
  s.dhcp = enable != FALSE;
  s.calls.push_back(plat::FormatW(L"AtmSetDHCP(%d)", enable ? 1 : 0));
  return TRUE;
}

BOOL AtmSetIpAddress(LPCWSTR address) {
  LanState& s = Lan();
  std::lock_guard<std::mutex> lk(s.m);
  s.address = Text(address);
  s.calls.push_back(L"AtmSetIpAddress(" + s.address + L")");
  return TRUE;
}

BOOL AtmSetSubnetMask(LPCWSTR mask) {
  LanState& s = Lan();
  std::lock_guard<std::mutex> lk(s.m);
  s.calls.push_back(L"AtmSetSubnetMask(" + Text(mask) + L")");
  return TRUE;
}

BOOL AtmSetGateWay(LPCWSTR gateway) {
  LanState& s = Lan();
  std::lock_guard<std::mutex> lk(s.m);
  s.calls.push_back(L"AtmSetGateWay(" + Text(gateway) + L")");
  return TRUE;
}

BOOL AtmSetDNS(LPCWSTR primary, LPCWSTR secondary) {
  LanState& s = Lan();
  std::lock_guard<std::mutex> lk(s.m);
  s.calls.push_back(L"AtmSetDNS(" + Text(primary) + L"," + Text(secondary) + L")");
  return TRUE;
}

BOOL ReloadLanCard() {
  LanState& s = Lan();
  std::lock_guard<std::mutex> lk(s.m);
  s.appliedDhcp = s.dhcp;
  s.appliedAddress = s.address;
  s.calls.push_back(L"ReloadLanCard");
  return TRUE;
}

BOOL AtmGetDhcpIpAddress(std::wstring& address, int) {
  LanState& s = Lan();
  std::lock_guard<std::mutex> lk(s.m);
  address = s.appliedDhcp ? plat::Utf8ToWide(plat::GetSetting("TOBREL_DHCP_ADDRESS")) : s.appliedAddress;
  s.calls.push_back(L"AtmGetDhcpIpAddress");
  return address.empty() ? FALSE : TRUE;
}

int WideToMulti(char* output, LPCWSTR text, int length) {
  if (!output || length <= 0) return 0;
  const std::string ansi = plat::detail::WideToAnsiN(text ? text : L"", size_t(length - 1));
  std::memcpy(output, ansi.data(), ansi.size());
  output[ansi.size()] = '\0';
  return int(ansi.size());
}

std::vector<std::wstring> TobrelLanCalls() {
  LanState& s = Lan();
  std::lock_guard<std::mutex> lk(s.m);
  return s.calls;
}

void TobrelClearLanCalls() {
  LanState& s = Lan();
  std::lock_guard<std::mutex> lk(s.m);
  s.calls.clear();
}

// ---- zip extraction ---------------------------------------------------------------------------

struct TobrelZip {
  ZipHandle* reader;
};

HUZIP uzOpenZip(LPCWSTR path, const char* password) {
  if (!path) return nullptr;
  ZipHandle* h = OpenZip(path, password);
  if (!h) return nullptr;
  return new TobrelZip{h};
}

DWORD uzGetZipItem(HUZIP handle, int index, UZ_ZIPENTRY* entry) {
  if (!handle || !entry) return ZR_ARGS;
  ZipEntryInfo info{};
  const DWORD rc = GetZipItem(handle->reader, index, &info);
  if (rc != ZR_OK) return rc;
  UZ_ZIPENTRY e{};
  e.index = info.index;
  static_assert(sizeof e.name == sizeof info.name, "item names have one size");
  std::memcpy(e.name, info.name, sizeof e.name);
  e.name[MAX_PATH - 1] = L'\0';
  e.attr = info.attributes;
  e.atime = info.accessTime;
  e.ctime = info.creationTime;
  e.mtime = info.modificationTime;
  e.comp_size = info.compressedSize;
  e.unc_size = info.uncompressedSize;
  *entry = e;
  return ZR_OK;
}

DWORD uzUnzipItem(HUZIP handle, int index, LPCWSTR target) {
  if (!handle || !target) return ZR_ARGS;
  return UnzipItem(handle->reader, index, target);
}

DWORD uzCloseZip(HUZIP handle) {
  if (!handle) return ZR_ARGS;
  const DWORD rc = CloseZipReader(handle->reader);
  delete handle;
  return rc;
}
