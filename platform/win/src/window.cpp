// Window classes, window objects and their properties, FindWindow/EnumWindows.
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>

#include "window_internal.h"
#include "win/path.h"
#include "win/text.h"

namespace plat {
namespace wnd {

namespace {

// HWND values: the pid above bit 20, a per-process sequence below, so that they are unique across
// the processes of one host and tell at once which process owns the window.
constexpr int kSeqBits = 20;
constexpr uintptr_t kSeqMask = (uintptr_t(1) << kSeqBits) - 1;

State* g_state = nullptr;
std::once_flag g_stateOnce;

// A forked child starts afresh. Nothing is locked around the fork: the hub lock is taken there by
// the synchronisation objects, and taking State::m as well would invert the order that waits use
// (hub, then State::m). So the child leaves the parent's state as it is, possibly locked by a
// thread it does not have, and builds a new one. The parent's windows belong to threads that do
// not exist here; classes stay registered, as the child's code already believes them to be.
void ForkChild() {
  static auto* leftovers = new std::vector<State*>;
  State* old = g_state;
  State* fresh = new State;
  fresh->classes = old->classes;
  fresh->nextAtom = old->nextAtom;
  fresh->nextThreadTimerId = old->nextThreadTimerId;
  fresh->queueLimit = old->queueLimit;
  g_state = fresh;
  leftovers->push_back(old);
  QueueForkChild();
  ReceiverForkChild();
}

uint64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && _wcsicmp(a.c_str(), b.c_str()) == 0;
}

bool IsAtom(LPCWSTR p) { return reinterpret_cast<uintptr_t>(p) < 0x10000; }

// Resolves a class given by name or atom; call with S().m held.
const WindowClass* FindClassLocked(LPCWSTR name) {
  State& s = S();
  if (!name) return nullptr;
  if (IsAtom(name)) {
    ATOM atom = ATOM(reinterpret_cast<uintptr_t>(name));
    for (const auto& kv : s.classes)
      if (kv.second.atom == atom) return &kv.second;
    return nullptr;
  }
  auto it = s.classes.find(name);
  return it == s.classes.end() ? nullptr : &it->second;
}

int CopyOut(const std::wstring& text, LPWSTR buf, int max) {
  if (!buf || max <= 0) return 0;
  size_t n = std::min(text.size(), size_t(max - 1));
  std::wmemcpy(buf, text.data(), n);
  buf[n] = L'\0';
  return int(n);
}

// A snapshot of a local window for the directory, taken under the lock.
bool Snapshot(HWND h, Window& out) {
  std::lock_guard<std::mutex> lk(S().m);
  auto w = FindLocked(h);
  if (!w) return false;
  out = *w;
  return true;
}

void Republish(HWND h) {
  Window snap;
  if (Snapshot(h, snap)) PublishWindow(snap);
}

// Fails a call on a handle that is not a live local window: 1400 for no window at all,
// ERROR_ACCESS_DENIED for a window of another process.
void SetForeignError(HWND h) {
  Entry e;
  SetLastError(h && !IsLocalHwnd(h) && ReadRemote(h, e) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
}

struct Listed {
  HWND hwnd;
  uint64_t created;
  std::wstring cls;
  std::wstring title;
};

// Top-level windows of the device root: this process's from memory, the others' from the directory.
std::vector<Listed> ListTopLevel() {
  std::vector<Listed> all;
  const std::string dir = WindowsDir();
  {
    std::lock_guard<std::mutex> lk(S().m);
    for (const auto& kv : S().windows) {
      const Window& w = *kv.second;
      if (w.TopLevel() && !w.destroying && w.dir == dir) all.push_back({w.hwnd, w.created, w.cls, w.title});
    }
  }
  for (const Entry& e : ListRemote())
    if (e.topLevel) all.push_back({e.hwnd, e.created, e.cls, e.title});
  std::stable_sort(all.begin(), all.end(), [](const Listed& a, const Listed& b) { return a.created > b.created; });
  return all;
}

bool ReadLong(const Window& w, int index, bool ptrSized, LONG_PTR& out) {
  switch (index) {
    case GWL_WNDPROC:
    case GWL_HINSTANCE:
    case GWL_HWNDPARENT:
      if (!ptrSized) return false;  // a pointer does not fit a LONG here
      out = index == GWL_WNDPROC      ? reinterpret_cast<LONG_PTR>(w.proc)
            : index == GWL_HINSTANCE ? reinterpret_cast<LONG_PTR>(w.instance)
                                     : reinterpret_cast<LONG_PTR>(w.parent);
      return true;
    case GWL_ID:
      out = w.id;
      return true;
    case GWL_STYLE:
      out = LONG_PTR(LONG(w.style));
      return true;
    case GWL_EXSTYLE:
      out = LONG_PTR(LONG(w.exStyle));
      return true;
    case GWL_USERDATA:
      out = w.userData;
      return true;
    default:
      break;
  }
  size_t size = ptrSized ? sizeof(LONG_PTR) : sizeof(LONG);
  if (index < 0 || size_t(index) + size > w.extra.size()) return false;
  if (ptrSized) {
    std::memcpy(&out, &w.extra[size_t(index)], size);
  } else {
    LONG v;
    std::memcpy(&v, &w.extra[size_t(index)], size);
    out = v;
  }
  return true;
}

bool WriteLong(Window& w, int index, bool ptrSized, LONG_PTR value) {
  switch (index) {
    case GWL_WNDPROC:
    case GWL_HINSTANCE:
    case GWL_HWNDPARENT:
      if (!ptrSized) return false;
      if (index == GWL_WNDPROC)
        w.proc = reinterpret_cast<WNDPROC>(value);
      else if (index == GWL_HINSTANCE)
        w.instance = reinterpret_cast<HINSTANCE>(value);
      else
        w.parent = reinterpret_cast<HWND>(value);
      return true;
    case GWL_ID:
      w.id = value;
      return true;
    case GWL_STYLE:
      w.style = DWORD(value);
      return true;
    case GWL_EXSTYLE:
      w.exStyle = DWORD(value);
      return true;
    case GWL_USERDATA:
      w.userData = value;
      return true;
    default:
      break;
  }
  size_t size = ptrSized ? sizeof(LONG_PTR) : sizeof(LONG);
  if (index < 0 || size_t(index) + size > w.extra.size()) return false;
  if (ptrSized) {
    std::memcpy(&w.extra[size_t(index)], &value, size);
  } else {
    LONG v = LONG(value);
    std::memcpy(&w.extra[size_t(index)], &v, size);
  }
  return true;
}

LONG_PTR GetLongImpl(HWND h, int index, bool ptrSized) {
  if (h && !IsLocalHwnd(h)) {
    Entry e;
    if (ReadRemote(h, e)) {
      if (index == GWL_STYLE) return LONG_PTR(LONG(e.style));
      SetLastError(ERROR_ACCESS_DENIED);
    } else {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    return 0;
  }
  std::lock_guard<std::mutex> lk(S().m);
  auto w = FindLocked(h);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR v = 0;
  if (!ReadLong(*w, index, ptrSized, v)) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  return v;
}

LONG_PTR SetLongImpl(HWND h, int index, LONG_PTR value, bool ptrSized) {
  if (!h || !IsLocalHwnd(h)) {
    SetForeignError(h);
    return 0;
  }
  LONG_PTR old = 0;
  bool republish = false;
  {
    std::lock_guard<std::mutex> lk(S().m);
    auto w = FindLocked(h);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (!ReadLong(*w, index, ptrSized, old) || !WriteLong(*w, index, ptrSized, value)) {
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
    }
    republish = index == GWL_STYLE;
  }
  if (republish) Republish(h);
  return old;
}

bool LocalVisibleLocked(const Window& w) {
  const Window* cur = &w;
  for (int depth = 0; cur && depth < 64; ++depth) {
    if (!(cur->style & WS_VISIBLE)) return false;
    if (!(cur->style & WS_CHILD) || !cur->parent) return true;
    auto p = FindLocked(cur->parent);
    cur = p.get();
  }
  return true;
}

// Sets or clears the visible flag; returns the old state, or -1 for no such local window.
int SetVisible(HWND h, bool visible) {
  bool was;
  {
    std::lock_guard<std::mutex> lk(S().m);
    auto w = FindLocked(h);
    if (!w) return -1;
    was = (w->style & WS_VISIBLE) != 0;
    if (visible)
      w->style |= WS_VISIBLE;
    else
      w->style &= ~DWORD(WS_VISIBLE);
  }
  if (was != visible) {
    Republish(h);
    SendMessageW(h, WM_SHOWWINDOW, visible ? TRUE : FALSE, 0);
  }
  return was ? 1 : 0;
}

}  // namespace

bool CaseLess::operator()(const std::wstring& a, const std::wstring& b) const {
  return _wcsicmp(a.c_str(), b.c_str()) < 0;
}

State& S() {
  std::call_once(g_stateOnce, [] {
    g_state = new State;  // never destroyed: windows may be touched during exit
    pthread_atfork(nullptr, nullptr, ForkChild);
  });
  return *g_state;
}

DWORD CurrentTid() { return DWORD(gettid()); }
DWORD CurrentPid() { return DWORD(getpid()); }
DWORD PidOfHwnd(HWND h) { return DWORD(reinterpret_cast<uintptr_t>(h) >> kSeqBits); }
bool IsLocalHwnd(HWND h) { return h && h != DesktopHwnd() && PidOfHwnd(h) == CurrentPid(); }
HWND DesktopHwnd() { return reinterpret_cast<HWND>(uintptr_t(0x10010)); }

std::shared_ptr<Window> FindLocked(HWND h) {
  auto& ws = S().windows;
  auto it = ws.find(reinterpret_cast<uintptr_t>(h));
  return it == ws.end() ? nullptr : it->second;
}

}  // namespace wnd
}  // namespace plat

using namespace plat::wnd;

ATOM RegisterClassW(const WNDCLASSW* wc) {
  if (!wc || !wc->lpszClassName || IsAtom(wc->lpszClassName) || !*wc->lpszClassName || !wc->lpfnWndProc ||
      wc->cbWndExtra < 0 || wc->cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = S();
  std::lock_guard<std::mutex> lk(s.m);
  if (s.classes.count(wc->lpszClassName)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  WindowClass c;
  c.name = wc->lpszClassName;
  c.proc = wc->lpfnWndProc;
  c.style = wc->style;
  c.cbWndExtra = wc->cbWndExtra;
  c.instance = wc->hInstance;
  c.atom = s.nextAtom++;
  if (s.nextAtom == 0) s.nextAtom = 0xC000;
  s.classes.emplace(c.name, c);
  return c.atom;
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.m);
  const WindowClass* c = FindClassLocked(lpClassName);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  for (const auto& kv : s.windows) {
    if (SameText(kv.second->cls, c->name)) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
  }
  s.classes.erase(c->name);
  return TRUE;
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  const bool messageOnly = hWndParent == HWND_MESSAGE;
  HWND parent = (messageOnly || hWndParent == DesktopHwnd()) ? nullptr : hWndParent;
  if (parent && !IsLocalHwnd(parent)) {
    SetForeignError(parent);
    return nullptr;
  }
  const std::string dir = WindowsDir();
  MyQueue();  // the owner thread's queue exists before anything can be posted to the window
  auto w = std::make_shared<Window>();
  State& s = S();
  {
    std::lock_guard<std::mutex> lk(s.m);
    if (parent && !FindLocked(parent)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    const WindowClass* c = FindClassLocked(lpClassName);
    if (!c) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    uintptr_t base = uintptr_t(CurrentPid()) << kSeqBits;
    uintptr_t v = 0;
    for (uint32_t tries = 0; tries <= kSeqMask; ++tries) {
      uint32_t seq = s.nextSeq++ & uint32_t(kSeqMask);
      if (seq == 0) continue;
      if (!s.windows.count(base | seq)) {
        v = base | seq;
        break;
      }
    }
    if (!v) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    w->hwnd = reinterpret_cast<HWND>(v);
    w->tid = CurrentTid();
    w->cls = c->name;
    w->proc = c->proc;
    w->title = lpWindowName ? lpWindowName : L"";
    w->style = dwStyle;
    w->exStyle = dwExStyle;
    w->parent = parent;
    w->messageOnly = messageOnly;
    w->instance = hInstance;
    w->id = (dwStyle & WS_CHILD) ? reinterpret_cast<LONG_PTR>(hMenu) : 0;
    w->rect.left = X == CW_USEDEFAULT ? 0 : X;
    w->rect.top = X == CW_USEDEFAULT ? 0 : Y;
    w->rect.right = w->rect.left + (nWidth == CW_USEDEFAULT ? 0 : nWidth);
    w->rect.bottom = w->rect.top + (nWidth == CW_USEDEFAULT ? 0 : nHeight);
    w->extra.assign(size_t(c->cbWndExtra), 0);
    w->dir = dir;
    w->created = RealtimeNs();
    s.windows.emplace(v, w);
  }
  // Findable and reachable from other processes from the moment WM_CREATE runs, as on Windows.
  EnsureReceiver(dir);
  Republish(w->hwnd);
  std::wstring clsName = w->cls;
  CREATESTRUCTW cs{};
  cs.lpCreateParams = lpParam;
  cs.hInstance = hInstance;
  cs.hMenu = hMenu;
  cs.hwndParent = parent;
  cs.cy = nHeight;
  cs.cx = nWidth;
  cs.y = Y;
  cs.x = X;
  cs.style = LONG(dwStyle);
  cs.lpszName = lpWindowName;
  cs.lpszClass = clsName.c_str();
  cs.dwExStyle = dwExStyle;
  HWND h = w->hwnd;
  if (CallProc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    return nullptr;
  }
  if (!IsWindow(h)) return nullptr;  // destroyed while being created
  return h;
}

BOOL DestroyWindow(HWND hWnd) {
  if (!IsLocalHwnd(hWnd)) {
    if (hWnd == DesktopHwnd())
      SetLastError(ERROR_ACCESS_DENIED);
    else
      SetForeignError(hWnd);
    return FALSE;
  }
  State& s = S();
  std::shared_ptr<Window> w;
  {
    std::lock_guard<std::mutex> lk(s.m);
    w = FindLocked(hWnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (w->tid != CurrentTid()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (w->destroying) return TRUE;  // called again from its own WM_DESTROY
    w->destroying = true;
    w->style &= ~DWORD(WS_VISIBLE);
  }
  CallProc(hWnd, WM_DESTROY, 0, 0);
  // Children and owned windows go with their parent, after the parent's WM_DESTROY.
  std::vector<std::shared_ptr<Window>> kids;
  {
    std::lock_guard<std::mutex> lk(s.m);
    for (const auto& kv : s.windows)
      if (kv.second->parent == hWnd) kids.push_back(kv.second);
  }
  std::vector<std::shared_ptr<Window>> dropped;
  for (const auto& k : kids) {
    if (k->tid == CurrentTid()) {
      DestroyWindow(k->hwnd);
    } else {
      // A child owned by another thread cannot get its messages from here: it just goes.
      std::lock_guard<std::mutex> lk(s.m);
      if (FindLocked(k->hwnd)) {
        s.windows.erase(reinterpret_cast<uintptr_t>(k->hwnd));
        ForgetWindowLocked(k->hwnd);
        dropped.push_back(k);
      }
    }
  }
  for (const auto& k : dropped) UnpublishWindow(k->dir, k->hwnd);
  {
    std::lock_guard<std::mutex> lk(s.m);
    s.windows.erase(reinterpret_cast<uintptr_t>(hWnd));
    ForgetWindowLocked(hWnd);
  }
  UnpublishWindow(w->dir, hWnd);
  Wake();  // senders waiting on this window get their answer
  return TRUE;
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    case WM_SETTEXT: {
      {
        std::lock_guard<std::mutex> lk(S().m);
        auto w = FindLocked(hWnd);
        if (!w) return FALSE;
        LPCWSTR text = reinterpret_cast<LPCWSTR>(lParam);
        w->title = text ? text : L"";
      }
      Republish(hWnd);
      return TRUE;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      std::lock_guard<std::mutex> lk(S().m);
      auto w = FindLocked(hWnd);
      if (!w) return 0;
      if (Msg == WM_GETTEXTLENGTH) return LRESULT(w->title.size());
      return CopyOut(w->title, reinterpret_cast<LPWSTR>(lParam), int(std::min<WPARAM>(wParam, 0x7FFFFFFF)));
    }
    default:
      return 0;
  }
}

BOOL IsWindow(HWND hWnd) {
  if (!hWnd) return FALSE;
  if (hWnd == DesktopHwnd()) return TRUE;
  if (IsLocalHwnd(hWnd)) {
    std::lock_guard<std::mutex> lk(S().m);
    return FindLocked(hWnd) ? TRUE : FALSE;
  }
  Entry e;
  return ReadRemote(hWnd, e) ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  if (!IsLocalHwnd(hWnd)) {
    SetForeignError(hWnd);
    return FALSE;
  }
  int was = SetVisible(hWnd, nCmdShow != SW_HIDE);
  if (was < 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hWnd) {
  if (hWnd == DesktopHwnd()) return TRUE;
  if (hWnd && !IsLocalHwnd(hWnd)) {
    Entry e;
    return ReadRemote(hWnd, e) && e.visible ? TRUE : FALSE;
  }
  std::lock_guard<std::mutex> lk(S().m);
  auto w = FindLocked(hWnd);
  return w && LocalVisibleLocked(*w) ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hWnd) {
  if (IsWindow(hWnd)) return TRUE;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

BOOL SetWindowPos(HWND hWnd, HWND, int X, int Y, int cx, int cy, UINT uFlags) {
  if (!IsLocalHwnd(hWnd)) {
    SetForeignError(hWnd);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lk(S().m);
    auto w = FindLocked(hWnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    RECT& r = w->rect;
    if (!(uFlags & SWP_NOMOVE)) {
      LONG width = r.right - r.left, height = r.bottom - r.top;
      r.left = X;
      r.top = Y;
      r.right = X + width;
      r.bottom = Y + height;
    }
    if (!(uFlags & SWP_NOSIZE)) {
      r.right = r.left + cx;
      r.bottom = r.top + cy;
    }
  }
  if (uFlags & SWP_SHOWWINDOW) SetVisible(hWnd, true);
  if (uFlags & SWP_HIDEWINDOW) SetVisible(hWnd, false);
  return TRUE;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  if (!lpRect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hWnd == DesktopHwnd()) {
    *lpRect = RECT{0, 0, 0, 0};
    return TRUE;
  }
  if (!IsLocalHwnd(hWnd)) {
    SetForeignError(hWnd);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(S().m);
  auto w = FindLocked(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *lpRect = w->rect;
  return TRUE;
}

HWND GetDesktopWindow() { return DesktopHwnd(); }

BOOL SetForegroundWindow(HWND hWnd) { return IsWindow(hWnd); }

HWND GetParent(HWND hWnd) {
  std::lock_guard<std::mutex> lk(S().m);
  auto w = FindLocked(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return w->parent;
}

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  if (!IsLocalHwnd(hWnd)) {
    SetForeignError(hWnd);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  LRESULT r = SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString));
  return r ? TRUE : FALSE;
}

namespace {

// The title and class of a window of this process or of another; false with
// ERROR_INVALID_WINDOW_HANDLE when there is no such window.
bool ReadTitleAndClass(HWND hWnd, std::wstring& title, std::wstring& cls) {
  if (hWnd && !IsLocalHwnd(hWnd)) {
    Entry e;
    if (!ReadRemote(hWnd, e)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    title = e.title;
    cls = e.cls;
    return true;
  }
  std::lock_guard<std::mutex> lk(S().m);
  auto w = FindLocked(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  title = w->title;
  cls = w->cls;
  return true;
}

}  // namespace

int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  if (lpString && nMaxCount > 0) lpString[0] = L'\0';
  if (hWnd == DesktopHwnd()) return 0;
  std::wstring title, cls;
  if (!ReadTitleAndClass(hWnd, title, cls)) return 0;
  return CopyOut(title, lpString, nMaxCount);
}

int GetWindowTextLengthW(HWND hWnd) {
  std::wstring title, cls;
  return ReadTitleAndClass(hWnd, title, cls) ? int(title.size()) : 0;
}

int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
  if (!lpClassName || nMaxCount <= 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  lpClassName[0] = L'\0';
  std::wstring title, cls;
  if (hWnd == DesktopHwnd()) {
    cls = L"#32769";
  } else if (!ReadTitleAndClass(hWnd, title, cls)) {
    return 0;
  }
  return CopyOut(cls, lpClassName, nMaxCount);
}

LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) { return LONG(SetLongImpl(hWnd, nIndex, dwNewLong, false)); }
LONG GetWindowLongW(HWND hWnd, int nIndex) { return LONG(GetLongImpl(hWnd, nIndex, false)); }
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  return SetLongImpl(hWnd, nIndex, dwNewLong, true);
}
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) { return GetLongImpl(hWnd, nIndex, true); }

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  DWORD tid = 0, pid = 0;
  if (hWnd && !IsLocalHwnd(hWnd)) {
    Entry e;
    if (ReadRemote(hWnd, e)) {
      tid = e.tid;
      pid = e.pid;
    }
  } else {
    std::lock_guard<std::mutex> lk(S().m);
    auto w = FindLocked(hWnd);
    if (w) {
      tid = w->tid;
      pid = CurrentPid();
    }
  }
  if (!tid) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  if (lpdwProcessId) *lpdwProcessId = pid;
  return tid;
}

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  std::wstring cls;
  if (lpClassName && IsAtom(lpClassName)) {
    std::lock_guard<std::mutex> lk(S().m);
    const WindowClass* c = FindClassLocked(lpClassName);
    if (!c) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    cls = c->name;
  } else if (lpClassName) {
    cls = lpClassName;
  }
  for (const Listed& w : ListTopLevel()) {
    if (lpClassName && !SameText(w.cls, cls)) continue;
    if (lpWindowName && !SameText(w.title, lpWindowName)) continue;
    return w.hwnd;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  if (!lpEnumFunc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const Listed& w : ListTopLevel())
    if (!lpEnumFunc(w.hwnd, lParam)) return FALSE;
  return TRUE;
}
