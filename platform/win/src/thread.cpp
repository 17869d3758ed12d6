#include "win/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "win/error.h"

namespace plat {
namespace {

thread_local DWORD t_tid = 0;
std::atomic<uint32_t> g_forkGeneration{0};

// Threads whose handles were all closed before they ended. Each one hands itself over here as it
// returns; they are joined by the next CreateThread or at exit, whichever comes first.
struct Reaper {
  std::mutex m;
  std::vector<std::thread> threads;
  bool atExitSet = false;
};

Reaper& TheReaper() {
  static Reaper* r = new Reaper;  // never destroyed: used from atexit
  return *r;
}

void JoinReaped() {
  std::vector<std::thread> done;
  {
    Reaper& r = TheReaper();
    std::lock_guard<std::mutex> lk(r.m);
    done.swap(r.threads);
  }
  for (auto& t : done) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // only from that thread's own exit code: it cannot join itself
    else
      t.join();
  }
}

void ReapLater(std::thread t) {
  Reaper& r = TheReaper();
  std::lock_guard<std::mutex> lk(r.m);
  r.threads.push_back(std::move(t));
  if (!r.atExitSet) {
    r.atExitSet = true;
    std::atexit(&JoinReaped);
  }
}

// Keeps, unjoined, a host thread that this process cannot join: it lives only in the parent of a
// fork. Kept reachable so that leak checks of the child stay quiet.
std::vector<std::thread>* g_forsaken = nullptr;
void Forsake(std::thread t) {
  static std::mutex m;
  std::lock_guard<std::mutex> lk(m);
  if (!g_forsaken) g_forsaken = new std::vector<std::thread>;
  g_forsaken->push_back(std::move(t));
}

void ForkPrepare() { TheReaper().m.lock(); }
void ForkParent() { TheReaper().m.unlock(); }
void ForkChild() {
  t_tid = 0;
  ++g_forkGeneration;
  Reaper& r = TheReaper();
  for (auto& t : r.threads) Forsake(std::move(t));
  r.threads.clear();
  r.m.unlock();
}

struct ForkHooks {
  ForkHooks() { pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild); }
} g_forkHooks;

struct ThreadState {
  LPTHREAD_START_ROUTINE fn = nullptr;
  LPVOID arg = nullptr;
  uint32_t forkGeneration = 0;
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};

  // Start-up hand-shake and suspension.
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  DWORD tid = 0;
  DWORD suspendCount = 0;

  // Under the hub lock.
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  std::thread orphan;  // handed over when the last handle closes before the thread ends
};

thread_local ThreadState* t_self = nullptr;
thread_local int t_priority = THREAD_PRIORITY_NORMAL;  // threads not made by CreateThread

class ThreadObject : public KObject {
 public:
  ThreadObject(std::shared_ptr<ThreadState> st) : st_(std::move(st)) {}

  ~ThreadObject() override {
    if (!th_.joinable()) return;
    if (st_->forkGeneration != detail::ForkGeneration()) {
      Forsake(std::move(th_));
      return;
    }
    {
      std::lock_guard<std::mutex> lk(HubMutex());
      if (!st_->ended) {
        st_->orphan = std::move(th_);  // it runs on and hands itself to the reaper
        return;
      }
    }
    if (th_.get_id() == std::this_thread::get_id())
      ReapLater(std::move(th_));
    else
      th_.join();  // it has ended its routine; only its exit is left
  }

  bool Waitable() const override { return true; }
  DWORD TryAcquire() override { return st_->ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  bool Ready() override { return st_->ended; }

  const std::shared_ptr<ThreadState>& State() const { return st_; }
  void Start(std::thread t) { th_ = std::move(t); }

 private:
  std::shared_ptr<ThreadState> st_;
  std::thread th_;
};

void RunThread(std::shared_ptr<ThreadState> st) {
  {
    std::unique_lock<std::mutex> lk(st->m);
    st->tid = GetCurrentThreadId();
    st->started = true;
    st->cv.notify_all();
    st->cv.wait(lk, [&] { return st->suspendCount == 0; });
  }
  t_self = st.get();
  DWORD rc = st->fn(st->arg);
  t_self = nullptr;
  // Mutexes first, so that whoever sees the thread ended also sees them abandoned.
  detail::AbandonOwnedMutexes();
  std::thread self;
  {
    std::lock_guard<std::mutex> lk(HubMutex());
    st->exitCode = rc;
    st->ended = true;
    self = std::move(st->orphan);
  }
  HubNotify();
  if (self.joinable()) ReapLater(std::move(self));
}

HANDLE PseudoCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

bool ValidPriority(int p) { return p >= THREAD_PRIORITY_TIME_CRITICAL && p <= THREAD_PRIORITY_IDLE; }

// The priority slot of a thread handle; nullptr (last error set) for anything else.
std::atomic<int>* PrioritySlot(HANDLE h, int*& plain) {
  plain = nullptr;
  if (h == PseudoCurrentThread()) {
    if (t_self) return &t_self->priority;
    plain = &t_priority;
    return nullptr;
  }
  auto t = HandleAs<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &t->State()->priority;
}

// A recursive lock of its own rather than a host recursive mutex: the owner is known by its
// thread handle, which, unlike the kernel thread id, stays the same in a fork child. So a section
// entered in a fork "prepare" handler can be left in the child's handler.
// A cache line of its own: a section is taken often and by several threads, and heap neighbours
// that other threads write would make every take a cache miss.
struct alignas(64) CsImpl {
  std::mutex m;
  // Only ever compared with the calling thread's own id, which no other thread stores: relaxed
  // loads and stores suffice, and the mutex orders everything else.
  std::atomic<std::thread::id> owner{};
  LONG depth = 0;  // touched only by the owner
};

CsImpl* Cs(LPCRITICAL_SECTION cs) {
  void* p = __atomic_load_n(&cs->Impl, __ATOMIC_ACQUIRE);
  if (p) return static_cast<CsImpl*>(p);
  // A zero-filled section that was never initialised: initialise it once rather than crash.
  CsImpl* fresh = new CsImpl;
  void* expected = nullptr;
  if (__atomic_compare_exchange_n(&cs->Impl, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return fresh;
  delete fresh;
  return static_cast<CsImpl*>(expected);
}

}  // namespace

namespace detail {
uint32_t ForkGeneration() { return g_forkGeneration.load(); }
}  // namespace detail

}  // namespace plat

using namespace plat;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  JoinReaped();
  auto st = std::make_shared<ThreadState>();
  st->fn = lpStartAddress;
  st->arg = lpParameter;
  st->forkGeneration = detail::ForkGeneration();
  st->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
  auto obj = std::make_shared<ThreadObject>(st);
  try {
    obj->Start(std::thread(RunThread, st));
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD tid;
  {
    // The id is the host's, known once the thread runs.
    std::unique_lock<std::mutex> lk(st->m);
    st->cv.wait(lk, [&] { return st->started; });
    tid = st->tid;
  }
  if (lpThreadId) *lpThreadId = tid;
  SetLastError(ERROR_SUCCESS);
  return HandleNew(obj);
}

DWORD ResumeThread(HANDLE hThread) {
  if (hThread == PseudoCurrentThread()) return 0;  // a running thread is not suspended
  auto t = HandleAs<ThreadObject>(hThread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  ThreadState& st = *t->State();
  std::lock_guard<std::mutex> lk(st.m);
  DWORD previous = st.suspendCount;
  if (st.suspendCount > 0 && --st.suspendCount == 0) st.cv.notify_all();
  return previous;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hThread == PseudoCurrentThread()) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto t = HandleAs<ThreadObject>(hThread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(HubMutex());
  *lpExitCode = t->State()->exitCode;
  return TRUE;
}

BOOL TerminateThread(HANDLE, DWORD) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

DWORD GetCurrentThreadId() {
  if (!t_tid) t_tid = static_cast<DWORD>(syscall(SYS_gettid));
  return t_tid;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE GetCurrentThread() { return PseudoCurrentThread(); }

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  int* plain;
  std::atomic<int>* slot = PrioritySlot(hThread, plain);
  if (!slot && !plain) return FALSE;
  if (!ValidPriority(nPriority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (slot)
    slot->store(nPriority);
  else
    *plain = nPriority;
  return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
  int* plain;
  std::atomic<int>* slot = PrioritySlot(hThread, plain);
  if (slot) return slot->load();
  if (plain) return *plain;
  return THREAD_PRIORITY_ERROR_RETURN;
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->Impl = new CsImpl; }

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  CsImpl* c = Cs(cs);
  const std::thread::id me = std::this_thread::get_id();
  if (c->owner.load(std::memory_order_relaxed) != me) {
    c->m.lock();
    c->owner.store(me, std::memory_order_relaxed);
  }
  ++c->depth;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  CsImpl* c = Cs(cs);
  const std::thread::id me = std::this_thread::get_id();
  if (c->owner.load(std::memory_order_relaxed) != me) {
    if (!c->m.try_lock()) return FALSE;
    c->owner.store(me, std::memory_order_relaxed);
  }
  ++c->depth;
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  CsImpl* c = Cs(cs);
  // Leaving a section the thread does not hold would unlock someone else's: ignore it.
  if (c->owner.load(std::memory_order_relaxed) != std::this_thread::get_id() || c->depth == 0) return;
  if (--c->depth == 0) {
    c->owner.store(std::thread::id(), std::memory_order_relaxed);
    c->m.unlock();
  }
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete static_cast<CsImpl*>(cs->Impl);
  cs->Impl = nullptr;
}

LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
