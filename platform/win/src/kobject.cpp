#include "win/kobject.h"

#include <pthread.h>

#include <chrono>
#include <new>
#include <unordered_map>

#include "win/clock.h"
#include "win/error.h"

namespace plat {

KObject::~KObject() = default;

namespace {

struct HandleTable {
  std::mutex m;
  std::unordered_map<uintptr_t, std::shared_ptr<KObject>> map;
  uintptr_t next = 0x1000;
};

HandleTable& Table() {
  static HandleTable* t = new HandleTable;  // never destroyed: handles may be closed during exit
  return *t;
}

struct Hub {
  std::mutex m;
  std::condition_variable cv;
};

Hub& TheHub() {
  static Hub* h = new Hub;
  return *h;
}

// A fork child has only the forking thread: a lock held by another thread of the parent would
// never be released, and a condition variable with waiters of the parent may hang the child.
void ForkPrepare() { Table().m.lock(); }
void ForkParent() { Table().m.unlock(); }
void ForkChild() {
  // The child's one thread is the one that took the lock in ForkPrepare: it releases it, rather
  // than building a new mutex over a held one (which race checkers take for a second lock).
  Table().m.unlock();
  new (&TheHub().cv) std::condition_variable();
}

struct ForkHooks {
  ForkHooks() { pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild); }
} g_forkHooks;

}  // namespace

HANDLE HandleNew(std::shared_ptr<KObject> obj) {
  if (!obj) return nullptr;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lk(t.m);
  // Multiples of 4, like real handles, and never INVALID_HANDLE_VALUE or 0.
  uintptr_t v = t.next;
  t.next += 4;
  t.map.emplace(v, std::move(obj));
  return reinterpret_cast<HANDLE>(v);
}

std::shared_ptr<KObject> HandleGet(HANDLE h) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lk(t.m);
  auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.map.end()) return nullptr;
  return it->second;
}

bool HandleClose(HANDLE h) {
  std::shared_ptr<KObject> victim;  // released outside the table lock
  {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lk(t.m);
    auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.map.end()) return false;
    victim = std::move(it->second);
    t.map.erase(it);
  }
  return true;
}

std::mutex& HubMutex() { return TheHub().m; }

void HubNotify() { TheHub().cv.notify_all(); }

DWORD WaitObjects(const std::vector<std::shared_ptr<KObject>>& objs, bool waitAll, DWORD timeoutMs,
                  const std::function<bool()>& extra) {
  for (const auto& o : objs) {
    if (!o || !o->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  bool poll = false;
  for (const auto& o : objs) poll = poll || o->NeedsPolling();

  using Steady = std::chrono::steady_clock;
  const bool forever = timeoutMs == INFINITE;
  const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  Hub& hub = TheHub();
  std::unique_lock<std::mutex> lk(hub.m);
  for (;;) {
    if (waitAll && !objs.empty()) {
      bool all = true;
      for (const auto& o : objs) all = all && o->Ready();
      if (all) {
        DWORD r = WAIT_OBJECT_0;
        for (size_t i = 0; i < objs.size(); ++i) {
          if (objs[i]->TryAcquire() == WAIT_ABANDONED && r == WAIT_OBJECT_0) r = WAIT_ABANDONED_0 + DWORD(i);
        }
        return r;
      }
    } else {
      for (size_t i = 0; i < objs.size(); ++i) {
        DWORD r = objs[i]->TryAcquire();
        if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + DWORD(i);
        if (r == WAIT_ABANDONED) return WAIT_ABANDONED_0 + DWORD(i);
      }
    }
    if (extra && extra()) return WAIT_OBJECT_0 + DWORD(objs.size());
    if (!forever && Steady::now() >= deadline) return WAIT_TIMEOUT;
    // Cross-process objects cannot wake us: look again every 2 ms while one is involved.
    Steady::time_point until = forever ? Steady::time_point::max() : deadline;
    if (poll) until = std::min(until, Steady::now() + std::chrono::milliseconds(2));
    if (until == Steady::time_point::max())
      hub.cv.wait(lk);
    else
      hub.cv.wait_until(lk, until);
  }
}

}  // namespace plat

BOOL CloseHandle(HANDLE h) {
  if (!plat::HandleClose(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL DuplicateHandle(HANDLE, HANDLE hSource, HANDLE, LPHANDLE lpTarget, DWORD, BOOL, DWORD) {
  auto obj = plat::HandleGet(hSource);
  if (!obj || !lpTarget) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *lpTarget = plat::HandleNew(obj);
  return TRUE;
}
