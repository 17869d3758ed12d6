// The XFS manager: the application side of CEN/XFS 3.00 for services of the printer class.
//
// One manager thread per process does everything that may wait: it reads the registry, starts
// provider programs, connects to them (one Unix stream socket per open session), carries the
// requests, and turns completions and events into WFSRESULT chains posted to the callers' windows.
// The API calls only check their arguments, record the request and wake the thread.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XfsManagerStats.h"
#include "UnixSocket.h"
#include "XfsWire.h"
#include "win/clock.h"
#include "win/settings.h"
#include "win/text.h"
#include "xfsadmin.h"
#include "xfsptr.h"

namespace {

using Steady = std::chrono::steady_clock;
using xfswire::Message;

constexpr WORD kVersion300 = 0x0003;
// A provider program that finds its service served by another process ends with this code.
constexpr DWORD kExitAlreadyServed = 1;
constexpr int kRetryMs = 20;
constexpr int kRespawnMs = 250;
constexpr size_t kMaxNameBytes = 1024;
// How long (platform clock) a provider has to answer a request it was told to end, by a time-out
// or a cancel, before the manager ends the request itself: a provider that is alive but silent
// (or stopped) must not leave the request without its completion. The provider answers a
// time-out at once; a cancel lets a command that already runs finish, so the bound outlasts the
// longest device command.
constexpr long kConfirmMsDefault = 60000;

unsigned VersionNumber(WORD w) { return unsigned(LOBYTE(w)) << 8 | HIBYTE(w); }

uint64_t NowMs() { return plat::GetClock().MonotonicMs(); }

std::string HostName() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf, strnlen(buf, sizeof buf - 1));
}

bool OwnWindow(HWND h) {
  if (!h || !IsWindow(h)) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  return pid == GetCurrentProcessId();
}

enum class Kind { Open, Close, Lock, Unlock, GetInfo, Execute, Register, Deregister };

UINT CompletionMessage(Kind k) {
  switch (k) {
    case Kind::Open: return WFS_OPEN_COMPLETE;
    case Kind::Close: return WFS_CLOSE_COMPLETE;
    case Kind::Lock: return WFS_LOCK_COMPLETE;
    case Kind::Unlock: return WFS_UNLOCK_COMPLETE;
    case Kind::GetInfo: return WFS_GETINFO_COMPLETE;
    case Kind::Execute: return WFS_EXECUTE_COMPLETE;
    case Kind::Register: return WFS_REGISTER_COMPLETE;
    case Kind::Deregister: return WFS_DEREGISTER_COMPLETE;
  }
  return 0;
}

uint8_t WireType(Kind k) {
  switch (k) {
    case Kind::Close: return xfswire::kClose;
    case Kind::Lock: return xfswire::kLock;
    case Kind::Unlock: return xfswire::kUnlock;
    case Kind::GetInfo: return xfswire::kGetInfo;
    case Kind::Execute: return xfswire::kExecute;
    default: return 0;
  }
}

UINT EventMessage(uint8_t eventClass) {
  switch (eventClass) {
    case SERVICE_EVENTS: return WFS_SERVICE_EVENT;
    case USER_EVENTS: return WFS_USER_EVENT;
    case SYSTEM_EVENTS: return WFS_SYSTEM_EVENT;
    case EXECUTE_EVENTS: return WFS_EXECUTE_EVENT;
  }
  return 0;
}

struct Request {
  REQUESTID id = 0;
  HSERVICE service = 0;
  Kind kind = Kind::Open;
  HWND hWnd = nullptr;
  DWORD code = 0;          // category or command
  uint64_t deadline = 0;   // platform clock; 0: none
  bool sent = false;
  bool timeoutSent = false;
  uint64_t confirmBy = 0;          // platform clock; set when the provider is first told to end it
  HRESULT ending = WFS_SUCCESS;    // what it was told then: WFS_ERR_TIMEOUT or WFS_ERR_CANCELED
  bool refused = false;    // answered by the manager with `refusal`
  HRESULT refusal = WFS_SUCCESS;
  std::string payload;
  LPWFSVERSION srvcVersion = nullptr;
  LPWFSVERSION spiVersion = nullptr;
  DWORD classes = 0;       // register, deregister
  HWND hWndReg = nullptr;
};

struct Registration {
  HWND hWnd;
  DWORD classes;
};

enum class State { Resolving, Connecting, Opening, Open, Closing, Dead };

struct Session {
  HSERVICE h = 0;
  std::string name;  // the logical name as the application gave it (ANSI)
  std::string appId;
  DWORD traceLevel = 0;
  DWORD srvcVersions = 0;
  State state = State::Resolving;
  REQUESTID openReq = 0;
  int fd = -1;
  std::string out, in;
  // Finding and starting the provider.
  bool resolving = false;
  std::wstring exec;
  bool spawnWanted = false;
  HANDLE process = nullptr;
  Steady::time_point nextAttempt{};
  Steady::time_point startLimit{};
  Steady::time_point respawnAt{};
  std::vector<Registration> regs;
  // The lock as the application was told: granted and not released since.
  bool lockHeld = false;
  // The provider granted a lock the application was told had ended: it is released unless a lock
  // request of the session still on its way to the provider turns out granted (the application
  // then holds it rightly).
  bool undoLock = false;
};

// A request the provider may still answer although it has no request record: one the manager
// ended itself (it was told to end it and did not confirm in time), or the manager's own unlock.
struct Late {
  HSERVICE service;
  Kind kind;
};

struct Post {
  HWND hWnd;
  UINT msg;
  LPWFSRESULT result;
};

struct CancelOrder {
  HSERVICE h;
  REQUESTID id;
};

// ---- results ---------------------------------------------------------------------------------------

LPWFSRESULT NewResult(REQUESTID id, HSERVICE h, HRESULT hr, DWORD code) {
  LPVOID p = nullptr;
  if (WFMAllocateBuffer(sizeof(WFSRESULT), WFS_MEM_ZEROINIT, &p) != WFS_SUCCESS) return nullptr;
  auto* r = static_cast<LPWFSRESULT>(p);
  SYSTEMTIME ts;
  GetSystemTime(&ts);
  r->RequestID = id;
  r->hService = h;
  r->tsTimestamp = ts;
  r->hResult = hr;
  r->u.dwCommandCode = code;
  r->lpBuffer = nullptr;
  xfsmgr::AdoptResult(r);
  return r;
}

void* More(LPWFSRESULT r, size_t size) {
  LPVOID p = nullptr;
  if (WFMAllocateMore(ULONG(size), r, &p) != WFS_SUCCESS) return nullptr;
  return p;
}

char* Text(LPWFSRESULT r, const std::string& s) {
  char* p = static_cast<char*>(More(r, s.size() + 1));
  if (p) std::memcpy(p, s.data(), s.size());
  return p;
}

// A double-null list; its texts may be neither empty nor hold a zero byte.
bool TextList(LPWFSRESULT r, const std::vector<std::string>& list, char*& out) {
  size_t total = 1;
  for (const auto& s : list) {
    if (s.empty() || s.find('\0') != std::string::npos) return false;
    total += s.size() + 1;
  }
  if (list.empty()) total = 2;
  char* p = static_cast<char*>(More(r, total));
  if (!p) return false;
  size_t at = 0;
  for (const auto& s : list) {
    std::memcpy(p + at, s.data(), s.size());
    at += s.size() + 1;
  }
  out = p;
  return true;
}

bool OptionalTextList(LPWFSRESULT r, xfswire::Reader& rd, char*& out) {
  out = nullptr;
  if (!rd.Flag()) return rd.Ok();
  auto list = rd.Texts();
  return rd.Ok() && TextList(r, list, out);
}

// Rebuilds a completion's output below `r`. False: the payload is malformed.
bool BuildOutput(Kind kind, DWORD code, const std::string& payload, LPWFSRESULT r) {
  if (payload.empty()) return true;
  xfswire::Reader rd(payload);
  if (kind == Kind::GetInfo && code == WFS_INF_PTR_STATUS) {
    auto* st = static_cast<WFSPTRSTATUS*>(More(r, sizeof(WFSPTRSTATUS)));
    if (!st) return false;
    st->fwDevice = rd.U16();
    st->fwMedia = rd.U16();
    for (int i = 0; i < WFS_PTR_SUPPLYSIZE; ++i) st->fwPaper[i] = rd.U16();
    st->fwToner = rd.U16();
    st->fwInk = rd.U16();
    st->fwLamp = rd.U16();
    const uint32_t bins = rd.U32();
    if (bins > xfswire::kMaxTexts) return false;
    LPWFSPTRRETRACTBINS* list = nullptr;
    if (bins) {
      list = static_cast<LPWFSPTRRETRACTBINS*>(More(r, (bins + 1) * sizeof(LPWFSPTRRETRACTBINS)));
      if (!list) return false;
      for (uint32_t i = 0; i < bins; ++i) {
        auto* bin = static_cast<WFSPTRRETRACTBINS*>(More(r, sizeof(WFSPTRRETRACTBINS)));
        if (!bin) return false;
        bin->wRetractBin = rd.U16();
        bin->usRetractCount = rd.U16();
        list[i] = bin;
      }
    }
    st->lppRetractBins = list;
    st->usMediaOnStacker = rd.U16();
    char* extra = nullptr;
    if (!OptionalTextList(r, rd, extra)) return false;
    st->lpszExtra = extra;
    r->lpBuffer = st;
  } else if (kind == Kind::GetInfo && code == WFS_INF_PTR_CAPABILITIES) {
    auto* c = static_cast<WFSPTRCAPS*>(More(r, sizeof(WFSPTRCAPS)));
    if (!c) return false;
    c->wClass = rd.U16();
    c->fwType = rd.U16();
    c->bCompound = BOOL(rd.U32());
    c->wResolution = rd.U16();
    c->fwReadForm = rd.U16();
    c->fwWriteForm = rd.U16();
    c->fwExtents = rd.U16();
    c->fwControl = rd.U16();
    c->usMaxMediaOnStacker = rd.U16();
    c->bAcceptMedia = BOOL(rd.U32());
    c->bMultiPage = BOOL(rd.U32());
    c->fwPaperSources = rd.U16();
    c->bMediaTaken = BOOL(rd.U32());
    c->usRetractBins = rd.U16();
    c->lpusMaxRetract = nullptr;
    if (rd.Flag()) {
      const uint32_t n = rd.U32();
      if (!rd.Ok() || n != c->usRetractBins) return false;
      auto* max = static_cast<USHORT*>(More(r, (n ? n : 1) * sizeof(USHORT)));
      if (!max) return false;
      for (uint32_t i = 0; i < n; ++i) {
        const USHORT v = rd.U16();
        std::memcpy(max + i, &v, sizeof v);
      }
      c->lpusMaxRetract = max;
    }
    c->fwImageType = rd.U16();
    c->fwFrontImageColorFormat = rd.U16();
    c->fwBackImageColorFormat = rd.U16();
    c->fwCodelineFormat = rd.U16();
    c->fwImageSource = rd.U16();
    c->fwCharSupport = rd.U16();
    c->bDispensePaper = BOOL(rd.U32());
    char* extra = nullptr;
    if (!OptionalTextList(r, rd, extra)) return false;
    c->lpszExtra = extra;
    r->lpBuffer = c;
  } else if (kind == Kind::GetInfo && (code == WFS_INF_PTR_FORM_LIST || code == WFS_INF_PTR_MEDIA_LIST)) {
    auto list = rd.Texts();
    char* out = nullptr;
    if (!rd.Ok() || !TextList(r, list, out)) return false;
    r->lpBuffer = out;
  } else if (kind == Kind::Execute && code == WFS_CMD_PTR_RAW_DATA) {
    auto* in = static_cast<WFSPTRRAWDATAIN*>(More(r, sizeof(WFSPTRRAWDATAIN)));
    if (!in) return false;
    std::string bytes = rd.Bytes();
    if (!rd.Ok()) return false;
    in->ulSize = ULONG(bytes.size());
    in->lpbData = nullptr;
    if (!bytes.empty()) {
      auto* data = static_cast<BYTE*>(More(r, bytes.size()));
      if (!data) return false;
      std::memcpy(data, bytes.data(), bytes.size());
      in->lpbData = data;
    }
    r->lpBuffer = in;
  } else if (kind == Kind::Execute && code == WFS_CMD_PTR_MEDIA_EXTENTS) {
    auto* ext = static_cast<WFSPTRMEDIAEXT*>(More(r, sizeof(WFSPTRMEDIAEXT)));
    if (!ext) return false;
    ext->ulSizeX = rd.U32();
    ext->ulSizeY = rd.U32();
    r->lpBuffer = ext;
  } else if (kind == Kind::Execute && code == WFS_CMD_PTR_READ_IMAGE) {
    const uint32_t n = rd.U32();
    if (!rd.Ok() || n > xfswire::kMaxTexts) return false;
    auto* list = static_cast<LPWFSPTRIMAGE*>(More(r, (n + 1) * sizeof(LPWFSPTRIMAGE)));
    if (!list) return false;
    for (uint32_t i = 0; i < n; ++i) {
      auto* img = static_cast<WFSPTRIMAGE*>(More(r, sizeof(WFSPTRIMAGE)));
      if (!img) return false;
      img->wImageSource = rd.U16();
      img->wStatus = rd.U16();
      std::string bytes = rd.Bytes();
      if (!rd.Ok()) return false;
      img->ulDataLength = ULONG(bytes.size());
      img->lpbData = nullptr;
      if (!bytes.empty()) {
        auto* data = static_cast<BYTE*>(More(r, bytes.size()));
        if (!data) return false;
        std::memcpy(data, bytes.data(), bytes.size());
        img->lpbData = data;
      }
      list[i] = img;
    }
    r->lpBuffer = list;
  } else if (kind == Kind::Execute && code == WFS_CMD_PTR_RETRACT_MEDIA) {
    auto* bin = static_cast<USHORT*>(More(r, sizeof(USHORT)));
    if (!bin) return false;
    const USHORT v = rd.U16();
    std::memcpy(bin, &v, sizeof v);
    r->lpBuffer = bin;
  } else if (kind == Kind::Execute && code == WFS_CMD_PTR_READ_FORM) {
    auto* out = static_cast<WFSPTRREADFORMOUT*>(More(r, sizeof(WFSPTRREADFORMOUT)));
    if (!out) return false;
    auto list = rd.Texts();
    char* fields = nullptr;
    if (!rd.Ok() || !TextList(r, list, fields)) return false;
    out->lpszFields = fields;
    out->lpszUNICODEFields = nullptr;
    r->lpBuffer = out;
  } else {
    return false;  // nothing else carries output
  }
  return rd.Done();
}

bool BuildEvent(uint8_t eventClass, DWORD id, const std::string& payload, LPWFSRESULT r) {
  if (payload.empty()) return true;
  xfswire::Reader rd(payload);
  if (eventClass == USER_EVENTS && id == WFS_USRE_PTR_PAPERTHRESHOLD) {
    auto* t = static_cast<WFSPTRPAPERTHRESHOLD*>(More(r, sizeof(WFSPTRPAPERTHRESHOLD)));
    if (!t) return false;
    t->wPaperSource = rd.U16();
    t->wPaperThreshold = rd.U16();
    r->lpBuffer = t;
  } else if (eventClass == SYSTEM_EVENTS && id == WFS_SYSE_DEVICE_STATUS) {
    auto* d = static_cast<WFSDEVSTATUS*>(More(r, sizeof(WFSDEVSTATUS)));
    if (!d) return false;
    std::string physical = rd.Bytes();
    std::string workstation = rd.Bytes();
    d->dwState = rd.U32();
    if (!rd.Ok()) return false;
    d->lpszPhysicalName = Text(r, physical);
    d->lpszWorkstationName = Text(r, workstation);
    if (!d->lpszPhysicalName || !d->lpszWorkstationName) return false;
    r->lpBuffer = d;
  } else {
    return false;
  }
  return rd.Done();
}

// ---- the registry --------------------------------------------------------------------------------

std::wstring RegText(HKEY root, const std::wstring& key, const wchar_t* value) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::wstring();
  wchar_t buf[512];
  DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
  std::wstring out;
  if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    size_t n = size / sizeof(wchar_t);
    buf[n] = 0;
    out = buf;  // up to the first terminator
  }
  RegCloseKey(k);
  return out;
}

// The provider program of a logical service of the printer class, empty when there is none.
std::wstring ResolveService(const std::string& ansiName) {
  const std::wstring name = plat::AnsiToWide(ansiName);
  if (name.empty() || name.find_first_of(L"\\/") != std::wstring::npos || xfswire::ServiceStem(name).empty())
    return std::wstring();
  const std::wstring logical = L".DEFAULT\\XFS\\LOGICAL_SERVICES\\" + name;
  if (!plat::EqualIgnoringCase(RegText(HKEY_USERS, logical, L"Class"), L"PTR")) return std::wstring();
  const std::wstring provider = RegText(HKEY_USERS, logical, L"Provider");
  if (provider.empty() || provider.find_first_of(L"\\/") != std::wstring::npos) return std::wstring();
  return RegText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\XFS\\SERVICE_PROVIDERS\\" + provider, L"exec");
}

// ---- the manager ---------------------------------------------------------------------------------

class Manager {
 public:
  static Manager& Get() {
    static Manager* m = Made() = new Manager;  // its thread is stopped by the guard below, never destroyed
    return *m;
  }
  // The manager if it was ever made, else null.
  static Manager*& Made() {
    static Manager* made = nullptr;
    return made;
  }
  // The wake-up descriptor and the clock listener live as long as the process: a listener may
  // still be running when it is removed.
  Manager() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // A manual clock moves only when told to: its moves must wake the thread for the time-outs.
    plat::AddClockListener([this] { Wake(); });
  }

  HRESULT StartUp(DWORD required, LPWFSVERSION v);
  HRESULT CleanUp();
  void Shutdown();
  HRESULT CreateApp(LPHAPP out);
  HRESULT DestroyApp(HAPP app);
  HRESULT Open(LPSTR name, HAPP app, LPSTR appId, DWORD trace, DWORD timeout, LPHSERVICE lphService, HWND hWnd,
               DWORD versions, LPWFSVERSION srvc, LPWFSVERSION spi, LPREQUESTID out);
  HRESULT Simple(Kind kind, HSERVICE h, DWORD code, const void* data, DWORD timeout, HWND hWnd, LPREQUESTID out);
  HRESULT Register(Kind kind, HSERVICE h, DWORD classes, HWND hWndReg, HWND hWnd, LPREQUESTID out);
  HRESULT Cancel(HSERVICE h, REQUESTID id);
  HRESULT SetTraceLevel(HSERVICE h, DWORD level);
  size_t Sessions() {
    std::lock_guard<std::mutex> lk(m_);
    return sessions_.size();
  }

 private:
  void Wake();
  REQUESTID Accept(Request rq, LPREQUESTID out);
  void Loop();
  void Step(std::unique_lock<std::mutex>& lk);
  void HandleFresh(REQUESTID id);
  void HandleCancel(const CancelOrder& c);
  void AskToEnd(Session& s, Request& rq, HRESULT code);
  void EndUnconfirmed(REQUESTID id);
  void Closed(HSERVICE h);
  void LateAnswer(Session& s, const Message& m);
  void SettleLock(Session& s);
  REQUESTID NewId();
  void TryConnect(Session& s);
  void SendOpen(Session& s);
  void Send(Session& s, const Message& m);
  void Flush(Session& s);
  void Read(Session& s);
  bool Handle(Session& s, const Message& m);
  void Finish(REQUESTID id, HRESULT hr, LPWFSRESULT ready = nullptr);
  void FailOpen(HSERVICE h, HRESULT hr);
  void Lost(HSERVICE h, bool malformed = false);
  void Drop(Session& s);
  int Timeout();
  void TakePosts(std::vector<Post>& out) {
    out.swap(posts_);
    posts_.clear();
  }
  static void Deliver(std::vector<Post>& posts);

  std::mutex m_;
  bool started_ = false;
  bool stop_ = false;
  std::thread thread_;
  const int wake_;
  pid_t owner_ = 0;
  std::vector<HAPP> apps_;
  uintptr_t nextApp_ = 0;
  std::map<HSERVICE, Session> sessions_;
  std::map<REQUESTID, Request> requests_;
  std::map<REQUESTID, Late> late_;
  REQUESTID nextReq_ = 0;
  std::vector<REQUESTID> fresh_;
  std::vector<CancelOrder> cancels_;
  std::vector<Post> posts_;
};

void Manager::Deliver(std::vector<Post>& posts) {
  for (const auto& p : posts) {
    if (!PostMessageW(p.hWnd, p.msg, 0, reinterpret_cast<LPARAM>(p.result))) WFSFreeResult(p.result);
  }
  posts.clear();
}

void Manager::Wake() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  ssize_t r = write(wake_, &one, sizeof one);
  (void)r;
}

HRESULT Manager::StartUp(DWORD required, LPWFSVERSION v) {
  if (!v) return WFS_ERR_INVALID_POINTER;
  std::lock_guard<std::mutex> lk(m_);
  if (started_) return WFS_ERR_ALREADY_STARTED;
  std::memset(v, 0, sizeof *v);
  v->wVersion = kVersion300;
  v->wLowVersion = kVersion300;
  v->wHighVersion = kVersion300;
  std::strcpy(v->szDescription, "XFS manager 3.00");
  if (VersionNumber(HIWORD(required)) > VersionNumber(kVersion300)) return WFS_ERR_API_VER_TOO_HIGH;
  if (VersionNumber(LOWORD(required)) < VersionNumber(kVersion300)) return WFS_ERR_API_VER_TOO_LOW;
  if (wake_ < 0) return WFS_ERR_INTERNAL_ERROR;
  stop_ = false;
  owner_ = getpid();
  thread_ = std::thread([this] { Loop(); });
  started_ = true;
  return WFS_SUCCESS;
}

HRESULT Manager::CleanUp() {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (!started_) return WFS_ERR_NOT_STARTED;
  }
  Shutdown();
  return WFS_SUCCESS;
}

// Ends every session (the providers see their connections close and release what they held),
// completes what is pending with WFS_ERR_CANCELED and stops the thread.
void Manager::Shutdown() {
  std::vector<Post> posts;
  {
    std::unique_lock<std::mutex> lk(m_);
    if (!started_ || owner_ != getpid()) return;
    stop_ = true;
    Wake();
    lk.unlock();
    thread_.join();
    lk.lock();
    std::vector<REQUESTID> ids;
    for (auto& [id, rq] : requests_) ids.push_back(id);
    for (REQUESTID id : ids) Finish(id, WFS_ERR_CANCELED);
    for (auto& [h, s] : sessions_) Drop(s);
    sessions_.clear();
    fresh_.clear();
    cancels_.clear();
    apps_.clear();
    started_ = false;
    TakePosts(posts);
  }
  Deliver(posts);
}

HRESULT Manager::CreateApp(LPHAPP out) {
  if (!out) return WFS_ERR_INVALID_POINTER;
  std::lock_guard<std::mutex> lk(m_);
  if (!started_) return WFS_ERR_NOT_STARTED;
  HAPP app = reinterpret_cast<HAPP>(uintptr_t(0x10000) + ++nextApp_);
  apps_.push_back(app);
  *out = app;
  return WFS_SUCCESS;
}

HRESULT Manager::DestroyApp(HAPP app) {
  std::lock_guard<std::mutex> lk(m_);
  if (!started_) return WFS_ERR_NOT_STARTED;
  for (auto it = apps_.begin(); it != apps_.end(); ++it) {
    if (*it == app) {
      apps_.erase(it);
      return WFS_SUCCESS;
    }
  }
  return WFS_ERR_INVALID_APP_HANDLE;
}

// An id that names nothing the provider may still answer.
REQUESTID Manager::NewId() {
  do {
    ++nextReq_;
  } while (nextReq_ == 0 || requests_.count(nextReq_) || late_.count(nextReq_));
  return nextReq_;
}

REQUESTID Manager::Accept(Request rq, LPREQUESTID out) {
  rq.id = NewId();
  requests_[rq.id] = rq;
  fresh_.push_back(rq.id);
  *out = rq.id;
  Wake();
  return rq.id;
}

HRESULT Manager::Open(LPSTR name, HAPP app, LPSTR appId, DWORD trace, DWORD timeout, LPHSERVICE lphService,
                      HWND hWnd, DWORD versions, LPWFSVERSION srvc, LPWFSVERSION spi, LPREQUESTID out) {
  std::lock_guard<std::mutex> lk(m_);
  if (!started_) return WFS_ERR_NOT_STARTED;
  if (!name || !lphService || !out) return WFS_ERR_INVALID_POINTER;
  if (app != WFS_DEFAULT_HAPP) {
    bool known = false;
    for (HAPP a : apps_) known = known || a == app;
    if (!known) return WFS_ERR_INVALID_APP_HANDLE;
  }
  if (!OwnWindow(hWnd)) return WFS_ERR_INVALID_HWND;
  HSERVICE h = 0;
  for (unsigned i = 1; i <= 0xFFFF && !h; ++i) {
    if (!sessions_.count(HSERVICE(i))) h = HSERVICE(i);
  }
  if (!h) return WFS_ERR_INTERNAL_ERROR;
  Session s;
  s.h = h;
  s.name.assign(name, strnlen(name, kMaxNameBytes));
  if (appId) s.appId.assign(appId, strnlen(appId, kMaxNameBytes));
  s.traceLevel = trace;
  s.srvcVersions = versions;
  Request rq;
  rq.kind = Kind::Open;
  rq.service = h;
  rq.hWnd = hWnd;
  rq.srvcVersion = srvc;
  rq.spiVersion = spi;
  rq.deadline = timeout == WFS_INDEFINITE_WAIT ? 0 : NowMs() + timeout;
  sessions_[h] = s;
  sessions_[h].openReq = Accept(rq, out);
  *lphService = h;
  return WFS_SUCCESS;
}

HRESULT Manager::Simple(Kind kind, HSERVICE h, DWORD code, const void* data, DWORD timeout, HWND hWnd,
                        LPREQUESTID out) {
  std::lock_guard<std::mutex> lk(m_);
  if (!started_) return WFS_ERR_NOT_STARTED;
  if (!out) return WFS_ERR_INVALID_POINTER;
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return WFS_ERR_INVALID_HSERVICE;
  Session& s = it->second;
  if (s.state == State::Dead) {
    // The application learns here that the session is gone; its handle goes with a close.
    if (kind == Kind::Close) sessions_.erase(it);
    return WFS_ERR_CONNECTION_LOST;
  }
  if (s.state != State::Open) return WFS_ERR_INVALID_HSERVICE;
  if (!OwnWindow(hWnd)) return WFS_ERR_INVALID_HWND;
  Request rq;
  rq.kind = kind;
  rq.service = h;
  rq.hWnd = hWnd;
  rq.code = code;
  if ((kind == Kind::Lock || kind == Kind::GetInfo || kind == Kind::Execute) && timeout != WFS_INDEFINITE_WAIT)
    rq.deadline = NowMs() + timeout;
  if (kind == Kind::Execute && !xfswire::EncodeCommand(code, data, rq.payload)) {
    rq.refused = true;
    rq.refusal = WFS_ERR_INVALID_DATA;
  }
  if (kind == Kind::Close) s.state = State::Closing;
  Accept(rq, out);
  return WFS_SUCCESS;
}

HRESULT Manager::Register(Kind kind, HSERVICE h, DWORD classes, HWND hWndReg, HWND hWnd, LPREQUESTID out) {
  std::lock_guard<std::mutex> lk(m_);
  if (!started_) return WFS_ERR_NOT_STARTED;
  if (!out) return WFS_ERR_INVALID_POINTER;
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return WFS_ERR_INVALID_HSERVICE;
  if (it->second.state == State::Dead) return WFS_ERR_CONNECTION_LOST;
  if (it->second.state != State::Open) return WFS_ERR_INVALID_HSERVICE;
  const DWORD all = SERVICE_EVENTS | USER_EVENTS | SYSTEM_EVENTS | EXECUTE_EVENTS;
  if ((classes & ~all) || (kind == Kind::Register && classes == 0)) return WFS_ERR_INVALID_EVENT_CLASS;
  if (kind == Kind::Register ? !OwnWindow(hWndReg) : (hWndReg && !IsWindow(hWndReg))) return WFS_ERR_INVALID_HWNDREG;
  if (!OwnWindow(hWnd)) return WFS_ERR_INVALID_HWND;
  Request rq;
  rq.kind = kind;
  rq.service = h;
  rq.hWnd = hWnd;
  rq.classes = classes;
  rq.hWndReg = hWndReg;
  Accept(rq, out);
  return WFS_SUCCESS;
}

HRESULT Manager::Cancel(HSERVICE h, REQUESTID id) {
  std::lock_guard<std::mutex> lk(m_);
  if (!started_) return WFS_ERR_NOT_STARTED;
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return WFS_ERR_INVALID_HSERVICE;
  if (it->second.state == State::Dead) return WFS_ERR_CONNECTION_LOST;
  if (id != 0) {
    auto r = requests_.find(id);
    if (r == requests_.end() || r->second.service != h) return WFS_ERR_INVALID_REQ_ID;
  }
  cancels_.push_back({h, id});
  Wake();
  return WFS_SUCCESS;
}

HRESULT Manager::SetTraceLevel(HSERVICE h, DWORD level) {
  std::lock_guard<std::mutex> lk(m_);
  if (!started_) return WFS_ERR_NOT_STARTED;
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return WFS_ERR_INVALID_HSERVICE;
  if (it->second.state == State::Dead) return WFS_ERR_CONNECTION_LOST;
  if (it->second.state != State::Open) return WFS_ERR_INVALID_HSERVICE;
  if (level & ~DWORD(WFS_TRACE_API | WFS_TRACE_ALL_API | WFS_TRACE_SPI | WFS_TRACE_ALL_SPI | WFS_TRACE_MGR))
    return WFS_ERR_INVALID_TRACELEVEL;
  it->second.traceLevel = level;
  return WFS_SUCCESS;
}

// ---- the thread ----------------------------------------------------------------------------------

void Manager::Loop() {
  std::unique_lock<std::mutex> lk(m_);
  std::vector<Post> posts;
  while (!stop_) {
    Step(lk);
    if (stop_) break;
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    std::vector<HSERVICE> owners{0};
    for (auto& [h, s] : sessions_) {
      if (s.fd < 0) continue;
      fds.push_back({s.fd, short(POLLIN | (s.out.empty() ? 0 : POLLOUT)), 0});
      owners.push_back(h);
    }
    const int timeout = Timeout();
    TakePosts(posts);
    lk.unlock();
    Deliver(posts);
    ::poll(fds.data(), fds.size(), timeout);
    lk.lock();
    uint64_t drained;
    while (read(wake_, &drained, sizeof drained) > 0) {
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = sessions_.find(owners[i]);
      if (it == sessions_.end() || it->second.fd != fds[i].fd) continue;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(it->second);
      it = sessions_.find(owners[i]);
      if (it != sessions_.end() && it->second.fd >= 0 && (fds[i].revents & POLLOUT)) Flush(it->second);
    }
  }
  TakePosts(posts);
  lk.unlock();
  Deliver(posts);
}

int Manager::Timeout() {
  long ms = 1000;
  const auto now = Steady::now();
  for (auto& [h, s] : sessions_) {
    if (s.state == State::Connecting && s.fd < 0) {
      long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(s.nextAttempt - now).count());
      ms = std::min(ms, std::max(0L, left));
    }
    if (s.resolving || s.spawnWanted) ms = 0;
  }
  if (!fresh_.empty() || !cancels_.empty()) ms = 0;
  if (!plat::GetClock().IsManual()) {
    const uint64_t t = NowMs();
    for (auto& [id, rq] : requests_) {
      for (uint64_t due : {rq.timeoutSent ? 0 : rq.deadline, rq.confirmBy}) {
        if (due) ms = std::min(ms, due <= t ? 0L : long(std::min<uint64_t>(due - t, 1000)));
      }
    }
  }
  return int(ms);
}

void Manager::Step(std::unique_lock<std::mutex>& lk) {
  // New requests and cancels, in the order they came.
  std::vector<REQUESTID> fresh;
  fresh.swap(fresh_);
  for (REQUESTID id : fresh) HandleFresh(id);
  std::vector<CancelOrder> cancels;
  cancels.swap(cancels_);
  for (const auto& c : cancels) HandleCancel(c);

  // Registry reads and program starts may wait: they run without the lock.
  std::vector<std::pair<HSERVICE, std::string>> resolve;
  std::vector<std::pair<HSERVICE, std::wstring>> spawn;
  for (auto& [h, s] : sessions_) {
    if (s.state == State::Resolving && !s.resolving) {
      s.resolving = true;
      resolve.push_back({h, s.name});
    }
    if (s.spawnWanted) {
      s.spawnWanted = false;
      spawn.push_back({h, s.exec});
    }
  }
  if (!resolve.empty() || !spawn.empty()) {
    std::vector<std::wstring> execs;
    std::vector<HANDLE> processes;
    std::vector<std::string> names;
    for (auto& r : spawn) names.push_back(sessions_[r.first].name);
    lk.unlock();
    for (auto& r : resolve) execs.push_back(ResolveService(r.second));
    for (size_t i = 0; i < spawn.size(); ++i) {
      std::wstring cmd = L"SERVICE:" + plat::AnsiToWide(names[i]);
      PROCESS_INFORMATION pi{};
      if (CreateProcessW(spawn[i].second.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         nullptr, &pi)) {
        CloseHandle(pi.hThread);
        processes.push_back(pi.hProcess);
      } else {
        processes.push_back(nullptr);
      }
    }
    lk.lock();
    for (size_t i = 0; i < resolve.size(); ++i) {
      auto it = sessions_.find(resolve[i].first);
      if (it == sessions_.end() || it->second.state != State::Resolving) continue;
      Session& s = it->second;
      s.resolving = false;
      if (execs[i].empty()) {
        FailOpen(s.h, WFS_ERR_SERVICE_NOT_FOUND);
        continue;
      }
      s.exec = execs[i];
      s.state = State::Connecting;
      s.nextAttempt = Steady::now();
      s.startLimit = Steady::now() + std::chrono::milliseconds(plat::GetSettingInt("XFS_START_TIMEOUT_MS", 30000));
    }
    for (size_t i = 0; i < spawn.size(); ++i) {
      auto it = sessions_.find(spawn[i].first);
      if (it == sessions_.end() || it->second.state != State::Connecting) {
        if (processes[i]) CloseHandle(processes[i]);
        continue;
      }
      if (!processes[i]) {
        FailOpen(it->first, WFS_ERR_INVALID_SERVPROV);
        continue;
      }
      it->second.process = processes[i];
      it->second.nextAttempt = Steady::now();
    }
  }

  // Connect attempts.
  const auto now = Steady::now();
  std::vector<HSERVICE> due;
  for (auto& [h, s] : sessions_) {
    if (s.state == State::Connecting && s.fd < 0 && !s.spawnWanted && now >= s.nextAttempt) due.push_back(h);
  }
  for (HSERVICE h : due) {
    auto it = sessions_.find(h);
    if (it != sessions_.end()) TryConnect(it->second);
  }

  // Time-outs on the platform clock.
  const uint64_t t = NowMs();
  std::vector<REQUESTID> expired;
  for (auto& [id, rq] : requests_) {
    if (rq.deadline && !rq.timeoutSent && t >= rq.deadline) expired.push_back(id);
  }
  for (REQUESTID id : expired) {
    auto r = requests_.find(id);
    if (r == requests_.end()) continue;
    Request& rq = r->second;
    if (rq.kind == Kind::Open) {
      FailOpen(rq.service, WFS_ERR_TIMEOUT);
      continue;
    }
    auto it = sessions_.find(rq.service);
    if (it == sessions_.end() || !rq.sent) continue;
    rq.timeoutSent = true;
    AskToEnd(it->second, rq, WFS_ERR_TIMEOUT);
  }

  // The provider was told to end these and has not answered within the bound.
  std::vector<REQUESTID> unconfirmed;
  for (auto& [id, rq] : requests_) {
    if (rq.confirmBy && t >= rq.confirmBy) unconfirmed.push_back(id);
  }
  for (REQUESTID id : unconfirmed) EndUnconfirmed(id);
}

// Tells the provider to end a request it holds; it answers with the request's completion.
void Manager::AskToEnd(Session& s, Request& rq, HRESULT code) {
  if (!rq.confirmBy) {
    rq.confirmBy = NowMs() + uint64_t(std::max(0L, plat::GetSettingInt("XFS_CANCEL_CONFIRM_MS", kConfirmMsDefault)));
    rq.ending = code;
  }
  Message m;
  m.type = xfswire::kCancel;
  m.reqId = rq.id;
  m.hResult = code;
  Send(s, m);
}

// The manager ends the request as the provider should have; the provider's late answer is
// expected (LateAnswer). A close ends its session as an answered close does.
void Manager::EndUnconfirmed(REQUESTID id) {
  auto r = requests_.find(id);
  if (r == requests_.end()) return;
  const HSERVICE h = r->second.service;
  const Kind kind = r->second.kind;
  Finish(id, r->second.ending);
  if (kind == Kind::Close) {
    Closed(h);
    return;
  }
  late_[id] = Late{h, kind};
}

// The provider answers a request the manager ended itself, or the manager's own unlock. The
// application had its one completion, so the answer goes nowhere; what it established at the
// provider must not stay behind the application's back: a granted lock is released. An execute
// has done its work at the device, which nothing takes back.
void Manager::LateAnswer(Session& s, const Message& m) {
  auto l = late_.find(m.reqId);
  if (l == late_.end() || l->second.service != s.h) return;
  const Late late = l->second;
  late_.erase(l);
  if (late.kind != Kind::Lock) return;
  if (m.hResult == WFS_SUCCESS && !s.lockHeld) s.undoLock = true;
  SettleLock(s);
}

// Releases a lock the provider granted behind the application's back, once no lock request of
// the session is still on its way: the provider grants a holder's further locks at once, so such
// a request would be granted on the strength of the lock released here.
void Manager::SettleLock(Session& s) {
  if (!s.undoLock) return;
  // A close under way releases it, and the provider takes no request after the close.
  if (s.state != State::Open) {
    s.undoLock = false;
    return;
  }
  for (const auto& [id, rq] : requests_) {
    if (rq.service == s.h && rq.kind == Kind::Lock && rq.sent) return;
  }
  for (const auto& [id, late] : late_) {
    if (late.service == s.h && late.kind == Kind::Lock) return;
  }
  s.undoLock = false;
  const REQUESTID id = NewId();
  late_[id] = Late{s.h, Kind::Unlock};
  Message m;
  m.type = xfswire::kUnlock;
  m.reqId = id;
  Send(s, m);
}

// A close has completed: whatever the provider had not answered before it is over now.
void Manager::Closed(HSERVICE h) {
  std::vector<REQUESTID> left;
  for (auto& [id, other] : requests_) {
    if (other.service == h) left.push_back(id);
  }
  for (REQUESTID id : left) Finish(id, WFS_ERR_CANCELED);
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return;
  Drop(it->second);
  sessions_.erase(it);
}

void Manager::HandleFresh(REQUESTID id) {
  auto r = requests_.find(id);
  if (r == requests_.end()) return;  // cancelled already
  Request& rq = r->second;
  auto it = sessions_.find(rq.service);
  if (rq.kind == Kind::Open) return;  // the session's state drives it
  if (it == sessions_.end() || it->second.state == State::Dead) {
    Finish(id, WFS_ERR_CONNECTION_LOST);
    return;
  }
  Session& s = it->second;
  if (rq.refused) {
    Finish(id, rq.refusal);
    return;
  }
  if (rq.kind == Kind::Register) {
    bool found = false;
    for (auto& reg : s.regs) {
      if (reg.hWnd == rq.hWndReg) {
        reg.classes |= rq.classes;
        found = true;
      }
    }
    if (!found) s.regs.push_back({rq.hWndReg, rq.classes});
    Finish(id, WFS_SUCCESS);
    return;
  }
  if (rq.kind == Kind::Deregister) {
    const DWORD mask = rq.classes ? rq.classes : DWORD(SERVICE_EVENTS | USER_EVENTS | SYSTEM_EVENTS | EXECUTE_EVENTS);
    bool matched = false;
    for (auto& reg : s.regs) {
      if ((!rq.hWndReg || reg.hWnd == rq.hWndReg) && (reg.classes & mask)) {
        matched = true;
        reg.classes &= ~mask;
      }
    }
    std::vector<Registration> keep;
    for (auto& reg : s.regs) {
      if (reg.classes) keep.push_back(reg);
    }
    s.regs.swap(keep);
    Finish(id, matched ? WFS_SUCCESS : WFS_ERR_NOT_REGISTERED);
    return;
  }
  Message m;
  m.type = WireType(rq.kind);
  m.reqId = id;
  m.code = rq.code;
  m.payload = std::move(rq.payload);
  rq.payload.clear();
  rq.sent = true;
  Send(s, m);
}

void Manager::HandleCancel(const CancelOrder& c) {
  auto it = sessions_.find(c.h);
  if (it == sessions_.end()) return;
  std::vector<REQUESTID> targets;
  for (auto& [id, rq] : requests_) {
    if (rq.service == c.h && (c.id == 0 || c.id == id)) targets.push_back(id);
  }
  for (REQUESTID id : targets) {
    auto r = requests_.find(id);
    if (r == requests_.end()) continue;
    if (r->second.kind == Kind::Open) {
      FailOpen(c.h, WFS_ERR_CANCELED);
      return;
    }
    if (!r->second.sent) {
      Finish(id, WFS_ERR_CANCELED);
      continue;
    }
    auto s = sessions_.find(c.h);
    if (s == sessions_.end()) return;
    AskToEnd(s->second, r->second, WFS_ERR_CANCELED);
  }
}

void Manager::TryConnect(Session& s) {
  const std::string path = xfswire::ServiceFile(plat::AnsiToWide(s.name), "sock");
  if (path.empty()) {
    FailOpen(s.h, WFS_ERR_SERVICE_NOT_FOUND);
    return;
  }
  const int fd = xfswire::UnixConnect(path);
  const int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    s.fd = fd;
    if (s.process) {
      CloseHandle(s.process);
      s.process = nullptr;
    }
    SendOpen(s);
    return;
  }
  const auto now = Steady::now();
  if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN) {
    FailOpen(s.h, WFS_ERR_INTERNAL_ERROR);
    return;
  }
  if (now >= s.startLimit) {
    FailOpen(s.h, WFS_ERR_INVALID_SERVPROV);
    return;
  }
  if (s.process && WaitForSingleObject(s.process, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(s.process, &code);
    CloseHandle(s.process);
    s.process = nullptr;
    if (code != kExitAlreadyServed) {
      FailOpen(s.h, WFS_ERR_INVALID_SERVPROV);
      return;
    }
    // Another process holds the service: it may be about to listen, or about to end. Wait a
    // little, then start one again if nobody listens by then.
    s.respawnAt = now + std::chrono::milliseconds(kRespawnMs);
  }
  if (!s.process && err != EAGAIN && now >= s.respawnAt) {
    s.spawnWanted = true;  // nobody serves it
    return;
  }
  s.nextAttempt = now + std::chrono::milliseconds(kRetryMs);
}

void Manager::SendOpen(Session& s) {
  s.state = State::Opening;
  auto r = requests_.find(s.openReq);
  if (r != requests_.end()) r->second.sent = true;
  xfswire::Writer w;
  w.U32(s.srvcVersions);
  w.Text(s.appId);
  w.U32(s.traceLevel);
  Message m;
  m.type = xfswire::kOpen;
  m.reqId = s.openReq;
  m.payload = std::move(w.Out());
  Send(s, m);
}

void Manager::Send(Session& s, const Message& m) {
  if (s.fd < 0) return;
  s.out += xfswire::Frame(m);
  Flush(s);
}

void Manager::Flush(Session& s) {
  while (!s.out.empty()) {
    ssize_t n = xfswire::SendSome(s.fd, s.out.data(), s.out.size());
    if (n > 0) {
      s.out.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    Lost(s.h);
    return;
  }
}

void Manager::Read(Session& s) {
  const HSERVICE h = s.h;
  char buf[65536];
  for (;;) {
    auto it = sessions_.find(h);
    if (it == sessions_.end() || it->second.fd < 0) return;
    Session& cur = it->second;
    ssize_t n = xfswire::RecvSome(cur.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Lost(h);
      return;
    }
    cur.in.append(buf, size_t(n));
    for (;;) {
      auto again = sessions_.find(h);
      if (again == sessions_.end() || again->second.fd < 0) return;
      Message m;
      int got = xfswire::Unframe(again->second.in, m);
      if (got == 0) break;
      if (got < 0 || !Handle(again->second, m)) {
        Lost(h, true);
        return;
      }
    }
  }
}

// False: the message is malformed and costs the connection.
bool Manager::Handle(Session& s, const Message& m) {
  if (m.type == xfswire::kComplete) {
    auto r = requests_.find(m.reqId);
    // A late answer to something already ended is not an error.
    if (r == requests_.end() || r->second.service != s.h || !r->second.sent) {
      LateAnswer(s, m);
      return true;
    }
    Request& rq = r->second;
    if (rq.kind == Kind::Open) {
      WFSVERSION srvc{}, spi{};
      if (!m.payload.empty()) {
        xfswire::Reader rd(m.payload);
        if (!xfswire::DecodeVersion(rd, srvc) || !xfswire::DecodeVersion(rd, spi) || !rd.Done()) return false;
        if (rq.srvcVersion) *rq.srvcVersion = srvc;
        if (rq.spiVersion) *rq.spiVersion = spi;
      }
      if (m.hResult != WFS_SUCCESS) {
        FailOpen(s.h, m.hResult);
        return true;
      }
      s.state = State::Open;
      Finish(m.reqId, WFS_SUCCESS);
      return true;
    }
    LPWFSRESULT res = NewResult(rq.id, s.h, m.hResult, rq.code);
    if (!res) {
      Finish(m.reqId, WFS_ERR_OUT_OF_MEMORY);
      return true;
    }
    if (!BuildOutput(rq.kind, rq.code, m.payload, res)) {
      WFSFreeResult(res);
      return false;
    }
    const Kind kind = rq.kind;
    Finish(m.reqId, m.hResult, res);
    if (kind == Kind::Close) {
      Closed(s.h);
    } else if (kind == Kind::Lock) {
      if (m.hResult == WFS_SUCCESS) {
        s.lockHeld = true;
        s.undoLock = false;  // the application holds the lock the provider granted
      }
      SettleLock(s);
    } else if (kind == Kind::Unlock && (m.hResult == WFS_SUCCESS || m.hResult == WFS_ERR_NOT_LOCKED)) {
      s.lockHeld = false;
    }
    return true;
  }
  if (m.type == xfswire::kEvent) {
    const UINT msg = EventMessage(m.eventClass);
    if (!msg) return false;
    if (s.state != State::Open && s.state != State::Closing) return true;
    REQUESTID reqId = 0;
    if (m.eventClass == EXECUTE_EVENTS) {
      auto r = requests_.find(m.reqId);
      if (r == requests_.end() || r->second.service != s.h || r->second.kind != Kind::Execute) return true;
      reqId = m.reqId;
    }
    for (const auto& reg : s.regs) {
      if (!(reg.classes & m.eventClass)) continue;
      LPWFSRESULT res = NewResult(reqId, s.h, m.hResult, m.code);
      if (!res) continue;
      if (!BuildEvent(m.eventClass, m.code, m.payload, res)) {
        WFSFreeResult(res);
        return false;
      }
      posts_.push_back({reg.hWnd, msg, res});
    }
    return true;
  }
  return false;
}

// Posts the completion of a request (building a plain result unless one is given) and forgets it.
void Manager::Finish(REQUESTID id, HRESULT hr, LPWFSRESULT ready) {
  auto r = requests_.find(id);
  if (r == requests_.end()) {
    if (ready) WFSFreeResult(ready);
    return;
  }
  Request& rq = r->second;
  LPWFSRESULT res = ready ? ready : NewResult(id, rq.service, hr, rq.code);
  if (res) posts_.push_back({rq.hWnd, CompletionMessage(rq.kind), res});
  requests_.erase(r);
}

void Manager::FailOpen(HSERVICE h, HRESULT hr) {
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return;
  Finish(it->second.openReq, hr);
  Drop(it->second);
  sessions_.erase(it);
}

// The connection is gone: what was pending ends with WFS_ERR_CONNECTION_LOST, and the windows
// registered for system events learn it from WFS_SYSE_APP_DISCONNECT.
void Manager::Lost(HSERVICE h, bool malformed) {
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return;
  Session& s = it->second;
  if (s.state != State::Open && s.state != State::Closing) {
    // A provider that was ending still took the connection: the open starts over, within the
    // time a start may take.
    if (!malformed && Steady::now() < s.startLimit) {
      Drop(s);
      s.state = State::Connecting;
      s.nextAttempt = Steady::now() + std::chrono::milliseconds(kRetryMs);
      auto r = requests_.find(s.openReq);
      if (r != requests_.end()) r->second.sent = false;
      return;
    }
    FailOpen(h, WFS_ERR_CONNECTION_LOST);
    return;
  }
  std::vector<REQUESTID> pending;
  for (auto& [id, rq] : requests_) {
    if (rq.service == h) pending.push_back(id);
  }
  for (REQUESTID id : pending) Finish(id, WFS_ERR_CONNECTION_LOST);
  if (s.state == State::Open) {
    const std::string host = HostName();
    for (const auto& reg : s.regs) {
      if (!(reg.classes & SYSTEM_EVENTS)) continue;
      LPWFSRESULT res = NewResult(0, h, WFS_ERR_CONNECTION_LOST, WFS_SYSE_APP_DISCONNECT);
      if (!res) continue;
      auto* disc = static_cast<WFSAPPDISC*>(More(res, sizeof(WFSAPPDISC)));
      if (disc) {
        disc->lpszLogicalName = Text(res, s.name);
        disc->lpszWorkstationName = Text(res, host);
        disc->lpszAppID = Text(res, s.appId);
        res->lpBuffer = disc;
      }
      posts_.push_back({reg.hWnd, WFS_SYSTEM_EVENT, res});
    }
  }
  const bool closing = s.state == State::Closing;
  Drop(s);
  if (closing) {
    sessions_.erase(it);
  } else {
    s.state = State::Dead;
    s.regs.clear();
  }
}

void Manager::Drop(Session& s) {
  // Whatever the provider still owes on this connection goes with it.
  for (auto l = late_.begin(); l != late_.end();) l = l->second.service == s.h ? late_.erase(l) : std::next(l);
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.out.clear();
  s.in.clear();
  if (s.process) CloseHandle(s.process);
  s.process = nullptr;
}

// Stops the thread when the program ends without WFSCleanUp (the control never calls it).
struct ShutdownAtExit {
  ~ShutdownAtExit() {
    if (Manager* m = Manager::Made()) m->Shutdown();
  }
} g_shutdownAtExit;

}  // namespace

size_t xfsmgr::LiveSessions() {
  Manager* m = Manager::Made();
  return m ? m->Sessions() : 0;
}

HRESULT WINAPI WFSStartUp(DWORD dwVersionsRequired, LPWFSVERSION lpWFSVersion) {
  return Manager::Get().StartUp(dwVersionsRequired, lpWFSVersion);
}

HRESULT WINAPI WFSCleanUp() { return Manager::Get().CleanUp(); }

HRESULT WINAPI WFSCreateAppHandle(LPHAPP lphApp) { return Manager::Get().CreateApp(lphApp); }

HRESULT WINAPI WFSDestroyAppHandle(HAPP hApp) { return Manager::Get().DestroyApp(hApp); }

HRESULT WINAPI WFSAsyncOpen(LPSTR lpszLogicalName, HAPP hApp, LPSTR lpszAppID, DWORD dwTraceLevel, DWORD dwTimeOut,
                            LPHSERVICE lphService, HWND hWnd, DWORD dwSrvcVersionsRequired,
                            LPWFSVERSION lpSrvcVersion, LPWFSVERSION lpSPIVersion, LPREQUESTID lpRequestID) {
  return Manager::Get().Open(lpszLogicalName, hApp, lpszAppID, dwTraceLevel, dwTimeOut, lphService, hWnd,
                             dwSrvcVersionsRequired, lpSrvcVersion, lpSPIVersion, lpRequestID);
}

HRESULT WINAPI WFSAsyncClose(HSERVICE hService, HWND hWnd, LPREQUESTID lpRequestID) {
  return Manager::Get().Simple(Kind::Close, hService, 0, nullptr, 0, hWnd, lpRequestID);
}

HRESULT WINAPI WFSAsyncLock(HSERVICE hService, DWORD dwTimeOut, HWND hWnd, LPREQUESTID lpRequestID) {
  return Manager::Get().Simple(Kind::Lock, hService, 0, nullptr, dwTimeOut, hWnd, lpRequestID);
}

HRESULT WINAPI WFSAsyncUnlock(HSERVICE hService, HWND hWnd, LPREQUESTID lpRequestID) {
  return Manager::Get().Simple(Kind::Unlock, hService, 0, nullptr, 0, hWnd, lpRequestID);
}

HRESULT WINAPI WFSAsyncGetInfo(HSERVICE hService, DWORD dwCategory, LPVOID lpQueryDetails, DWORD dwTimeOut,
                               HWND hWnd, LPREQUESTID lpRequestID) {
  return Manager::Get().Simple(Kind::GetInfo, hService, dwCategory, lpQueryDetails, dwTimeOut, hWnd, lpRequestID);
}

HRESULT WINAPI WFSAsyncExecute(HSERVICE hService, DWORD dwCommand, LPVOID lpCmdData, DWORD dwTimeOut, HWND hWnd,
                               LPREQUESTID lpRequestID) {
  return Manager::Get().Simple(Kind::Execute, hService, dwCommand, lpCmdData, dwTimeOut, hWnd, lpRequestID);
}

HRESULT WINAPI WFSAsyncRegister(HSERVICE hService, DWORD dwEventClass, HWND hWndReg, HWND hWnd,
                                LPREQUESTID lpRequestID) {
  return Manager::Get().Register(Kind::Register, hService, dwEventClass, hWndReg, hWnd, lpRequestID);
}

HRESULT WINAPI WFSAsyncDeregister(HSERVICE hService, DWORD dwEventClass, HWND hWndReg, HWND hWnd,
                                  LPREQUESTID lpRequestID) {
  return Manager::Get().Register(Kind::Deregister, hService, dwEventClass, hWndReg, hWnd, lpRequestID);
}

HRESULT WINAPI WFSCancelAsyncRequest(HSERVICE hService, REQUESTID RequestID) {
  return Manager::Get().Cancel(hService, RequestID);
}

HRESULT WINAPI WFMSetTraceLevel(HSERVICE hService, DWORD dwTraceLevel) {
  return Manager::Get().SetTraceLevel(hService, dwTraceLevel);
}
