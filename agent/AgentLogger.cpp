#include "AgentLogger.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

CCritSecLock::CCritSecLock() { InitializeCriticalSection(&m_cs); }
CCritSecLock::~CCritSecLock() { DeleteCriticalSection(&m_cs); }
void CCritSecLock::Lock() { EnterCriticalSection(&m_cs); }
void CCritSecLock::Unlock() { LeaveCriticalSection(&m_cs); }

namespace {

constexpr size_t kTextChars = 16384;  // header and message buffers, terminator included
constexpr size_t kDebugChars = 4096;
// A queue of this many characters is written without waiting for the rest of the pause.
constexpr size_t kEarlyChars = 64 * 1024;
constexpr size_t kNameChars = 40;
constexpr DWORD kMutexWaitMs = 100;
// The writer's pace and its pause after a dropped batch are real time, not the platform clock:
// a test that drives a manual clock must not see the logger move it.
constexpr std::chrono::milliseconds kBatchPause(10);
constexpr std::chrono::milliseconds kDropPause(10);
const wchar_t kLogPath[] = L"\\Osprel.LOG";
const wchar_t kMutexName[] = L"KVDbgApi";

// Process-wide state behind every logger object.
struct LoggerState {
  CCritSecLock queueLock;
  // The queue: the bytes of whole lines (a header and message piece each, or a lone piece) in
  // their order, already in the ANSI code page the file holds. Callers build a line in a buffer
  // of their own and only copy it in here; the writer takes the queue by a swap with its emptied
  // last batch, so the two buffers take turns and a log call allocates nothing once they are
  // grown.
  std::string queue;       // guarded by queueLock
  bool earlyWake = false;  // the writer was told the queue is large; guarded by queueLock
  uint64_t queued = 0;     // pieces ever queued; guarded by queueLock
  std::wstring logPath;  // set when the writer first starts

  // Start and stop. Lock order: startMutex, then queueLock, then wakeMutex.
  std::mutex startMutex;
  std::atomic<bool> running{false};
  std::atomic<bool> exiting{false};
  bool hooksInstalled = false;
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  // Opened with the writer and kept open for the life of the process: exit-time appends take it
  // too. Only Shutdown closes it (in the append turn), for a writer restarted in another root.
  std::atomic<HANDLE> fileMutex{nullptr};
  // The file may end inside a line (a new run, an append that did not go in whole, or a holder of
  // the file mutex that died in its append): the next append looks at its last byte and ends that
  // line first. Not before every append: a read beside another program's large write (one without
  // the mutex) may see it half done and add a line end where none is missing. Used in the append
  // turn.
  bool checkEnd = true;

  // The writer's pacing, Flush and stop.
  std::mutex wakeMutex;
  std::condition_variable wake;
  std::condition_variable progress;
  bool stop = false;
  bool flushRequested = false;
  bool wakeRequested = false;  // a line came while the writer slept
  uint64_t done = 0;           // pieces written or dropped
  // The append turn, held from taking a batch off the queue to the end of its append by the
  // writer and by threads that append for themselves at exit, so that batches reach the file one
  // at a time and in queue order. A flag rather than a mutex held across the file calls: a fork
  // never waits for an append, and the child starts with the turn free. `closed`: taken for good
  // at the very end of the process.
  bool appending = false;
  bool closed = false;
  // The writer found nothing and sleeps until a line comes (no 10 ms wake-ups while idle).
  std::atomic<bool> writerIdle{false};
};

LoggerState& State() {
  static LoggerState* state = new LoggerState;  // never destroyed: threads may log during exit
  return *state;
}

// This thread's buffers, kept from call to call with their capacity: the header waiting for its
// message, the message text, the line and the debugger copy. A thread's thread-local objects are
// destroyed when it ends, the main thread's before the static destructors run, which may still
// log: from then on the thread's calls use buffers of their own, and a header waits in a string
// of its own on the heap.
struct ThreadBuffers {
  std::string header;
  std::wstring message;
  std::string line;
  std::wstring debug;
};
thread_local bool t_buffersGone = false;  // trivially destructible: readable to the thread's end
struct ThreadBuffersHolder {
  ThreadBuffers b;
  ~ThreadBuffersHolder() { t_buffersGone = true; }
};
thread_local ThreadBuffersHolder t_buffers;
thread_local bool t_hasHeader = false;
thread_local std::string* t_lateHeader = nullptr;  // the header of a thread whose buffers are gone

std::wstring FormatCut(const wchar_t* format, va_list ap, size_t chars) {
  if (!format) return std::wstring();
  std::wstring text = plat::VFormatW(format, ap);
  if (text.size() > chars - 1) text.resize(chars - 1);
  return text;
}

// Appends "[%02d/%02d %02d:%02d:%02d.%03d] " of the local time.
void AppendStamp(std::string& out) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char stamp[] = "[00/00 00:00:00.000] ";
  auto put = [&stamp](size_t at, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) stamp[at + size_t(i)] = char('0' + value % 10);
  };
  put(1, st.wMonth % 100u, 2);
  put(4, st.wDay % 100u, 2);
  put(7, st.wHour % 100u, 2);
  put(10, st.wMinute % 100u, 2);
  put(13, st.wSecond % 100u, 2);
  put(16, st.wMilliseconds % 1000u, 3);
  out.append(stamp, 21);
}

// The stamp, then the header text in the ANSI code page.
std::string StampedHeader(const std::wstring& text) {
  std::string piece;
  piece.reserve(21 + text.size());
  AppendStamp(piece);
  plat::AppendAnsi(piece, text.data(), text.size());
  return piece;
}

// Waits for the append turn and holds it while it lives; none is had once the process is ending.
class AppendTurn {
 public:
  AppendTurn() {
    LoggerState& s = State();
    std::unique_lock<std::mutex> lk(s.wakeMutex);
    s.progress.wait(lk, [&s] { return !s.appending || s.closed; });
    held_ = !s.closed;
    s.appending = held_;
  }
  ~AppendTurn() {
    if (!held_) return;
    LoggerState& s = State();
    {
      std::lock_guard<std::mutex> lk(s.wakeMutex);
      s.appending = false;
    }
    s.progress.notify_all();
  }
  AppendTurn(const AppendTurn&) = delete;
  AppendTurn& operator=(const AppendTurn&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Takes every queued piece into `batch` (emptied again after, its capacity kept) and appends it;
// returns the number of pieces taken.
uint64_t Drain(std::string& batch) {
  LoggerState& s = State();
  AppendTurn turn;
  if (!turn.held()) return 0;  // the process is ending: what is queued stays there
  uint64_t taken;
  {
    CCritSecLock::Scoped guard(s.queueLock);
    batch.swap(s.queue);
    s.earlyWake = false;
    std::lock_guard<std::mutex> lk(s.wakeMutex);
    taken = s.queued - s.done;
  }
  // The file is touched without the queue lock.
  if (!batch.empty()) CAgentLogger::WriteToFile(batch);
  batch.clear();
  {
    std::lock_guard<std::mutex> lk(s.wakeMutex);
    s.done += taken;
  }
  return taken;  // the turn's end tells Flush
}

// Pieces left behind by the writer at exit, and those logged after it: written by the caller.
void DrainDirect() {
  std::string batch;
  Drain(batch);
}

void StopWriterLocked();

// Threads may go on logging until the process is gone, so the file mutex stays open.
void OnExit() {
  LoggerState& s = State();
  s.exiting.store(true);
  {
    std::lock_guard<std::mutex> lk(s.startMutex);
    StopWriterLocked();
  }
  DrainDirect();
}

#if defined(__GNUC__)
// Runs after every exit handler and static destructor, just before the process ends (other
// threads still run until then): waits for an append under way and lets none start, so that no
// line is cut by the end of the process. A line queued from here on is lost whole.
__attribute__((destructor)) void CloseAtProcessEnd() {
  LoggerState& s = State();
  if (!s.exiting.load()) return;  // the logger never ran, or the process ends without exit()
  std::unique_lock<std::mutex> lk(s.wakeMutex);
  s.progress.wait(lk, [&s] { return !s.appending; });
  s.appending = true;  // never given back
  s.closed = true;
  s.progress.notify_all();
}
#endif

// A forked child has no writer thread; the parent's queued lines are the parent's to write.
void BeforeFork() {
  LoggerState& s = State();
  s.startMutex.lock();
  s.queueLock.Lock();
  s.wakeMutex.lock();
}
void AfterForkParent() {
  LoggerState& s = State();
  s.wakeMutex.unlock();
  s.queueLock.Unlock();
  s.startMutex.unlock();
}
void AfterForkChild() {
  LoggerState& s = State();
  s.queue.clear();
  s.done = s.queued;
  s.stop = false;
  s.flushRequested = false;
  s.wakeRequested = false;
  s.appending = false;  // a thread of the parent's was appending
  s.writerIdle.store(false);
  s.checkEnd = true;
  s.thread = nullptr;
  s.threadId = 0;
  s.fileMutex.store(nullptr);  // the child opens its own
  s.running.store(false);
  AfterForkParent();
}

void EnsureWriter() {
  LoggerState& s = State();
  if (s.running.load(std::memory_order_acquire) || s.exiting.load()) return;
  std::lock_guard<std::mutex> lk(s.startMutex);
  if (s.running.load() || s.exiting.load()) return;
  s.logPath = kLogPath;
  if (!s.hooksInstalled) {
    // Build the platform state that the writer uses (device root, file gate, code page) before
    // the exit handler is installed: state built after it would be destroyed before the handler
    // has drained the queue.
    if (FILE* f = _wfopen(kLogPath, L"a")) std::fclose(f);
    (void)plat::WideToAnsi(L"\u00e9");
  }
  {
    std::lock_guard<std::mutex> wk(s.wakeMutex);
    s.stop = false;
  }
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, &CAgentLogger::WriterThreadProc, nullptr, 0, &id);
  if (!h) return;  // the next header call tries again
  s.thread = h;
  s.threadId = id;
  if (!s.fileMutex.load()) s.fileMutex.store(CreateMutexW(nullptr, FALSE, kMutexName));
  if (s.fileMutex.load()) {
    char line[96];
    std::snprintf(line, sizeof line, "Osprel Logger Created [%d][%d]\n", int(id),
                  int(uint32_t(reinterpret_cast<uintptr_t>(&s.queue))));
    CCritSecLock::Scoped guard(s.queueLock);
    s.queue += line;
    ++s.queued;
  }
  s.running.store(true, std::memory_order_release);
  if (!s.hooksInstalled) {
    // Installed after the first thread start, so that the platform state it uses outlives it.
    s.hooksInstalled = true;
    std::atexit(OnExit);
    pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
  }
}

// Queues `text`, `pieces` pieces making whole lines, and wakes a writer that sleeps.
void Enqueue(const std::string& text, int pieces) {
  LoggerState& s = State();
  EnsureWriter();
  bool full;
  {
    CCritSecLock::Scoped guard(s.queueLock);
    s.queue += text;
    s.queued += uint64_t(pieces);
    // The writer's core read this buffer last: ask for the next lines' ownership now, so that the
    // next call's copy does not wait for them.
#if defined(__GNUC__)
    const size_t ahead = std::min(s.queue.capacity() - s.queue.size(), size_t(4 * 64));
    for (size_t at = 0; at < ahead; at += 64) __builtin_prefetch(s.queue.data() + s.queue.size() + at, 1);
#endif
    full = s.queue.size() > kEarlyChars && !s.earlyWake;
    if (full) s.earlyWake = true;  // once per batch
  }
  // The writer sets writerIdle before it looks at the queue a last time under queueLock, so
  // either it saw this line or this load sees it idle. A queue that grew large is taken before
  // the pause is over.
  if (full || s.writerIdle.load()) {
    {
      std::lock_guard<std::mutex> lk(s.wakeMutex);
      s.wakeRequested = true;
    }
    s.wake.notify_all();
  }
  if (s.exiting.load()) DrainDirect();
}

}  // namespace

void CAgentLogger::WriteHeader(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  try {
    EnsureWriter();
    std::string header = StampedHeader(FormatCut(format, ap, kTextChars));
    if (t_buffersGone) {
      delete t_lateHeader;
      t_lateHeader = new std::string(std::move(header));
    } else {
      t_buffers.b.header = std::move(header);
    }
    t_hasHeader = true;
  } catch (...) {
    // The logger never throws to its callers.
  }
  va_end(ap);
}

void CAgentLogger::WriteMessage(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  try {
    const std::wstring message = FormatCut(format, ap, kTextChars);
    const bool hasHeader = t_hasHeader;
    t_hasHeader = false;
    std::string line;
    if (hasHeader && t_lateHeader) {
      line = std::move(*t_lateHeader);
      delete t_lateHeader;
      t_lateHeader = nullptr;
    } else if (hasHeader && !t_buffersGone) {
      line = std::move(t_buffers.b.header);
      t_buffers.b.header.clear();
    }
    plat::AppendAnsi(line, message.data(), message.size());
    if (message.empty() || message.back() != L'\n') line += '\n';
    Enqueue(line, hasHeader ? 2 : 1);
  } catch (...) {
  }
  va_end(ap);
}

void CAgentLogger::Log(const wchar_t* level, const wchar_t* where, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  VLog(level, where, format, ap);
  va_end(ap);
}

void CAgentLogger::VLog(const wchar_t* level, const wchar_t* where, const wchar_t* format, va_list ap) {
  try {
    EnsureWriter();
    std::unique_ptr<ThreadBuffers> own;
    if (t_buffersGone) own.reset(new ThreadBuffers);
    ThreadBuffers& buffers = own ? *own : t_buffers.b;
    std::wstring& message = buffers.message;
    message.clear();
    if (format) plat::VFormatAppendW(message, format, ap);
    if (message.size() > kTextChars - 1) message.resize(kTextChars - 1);
    // "[%s] [%-40.40s] " without a trip through the formatter, behind the stamp.
    std::string& line = buffers.line;
    line.clear();
    line.reserve(21 + 8 + kNameChars + 3 + message.size() + 1);
    AppendStamp(line);
    line += '[';
    if (level) plat::AppendAnsi(line, level, wcslen(level));
    line += "] [";
    // The name is cut or padded to 40 characters, counted before conversion.
    const size_t nameChars = where ? wcsnlen(where, kNameChars) : 0;
    if (nameChars) plat::AppendAnsi(line, where, nameChars);
    line.append(kNameChars - nameChars, ' ');
    line += "] ";
    plat::AppendAnsi(line, message.data(), message.size());
    if (message.empty() || message.back() != L'\n') line += '\n';
    Enqueue(line, 2);
    // The debugger gets the bare message as its own smaller buffer holds it, up to a zero.
    size_t debugChars = message.find(L'\0');
    if (debugChars > kDebugChars - 1) debugChars = std::min(message.size(), kDebugChars - 1);
    if (debugChars == message.size()) {
      plat::OutputDebugText(message);
    } else {
      buffers.debug.assign(message, 0, debugChars);
      plat::OutputDebugText(buffers.debug);
    }
    if (message.capacity() > kEarlyChars) std::wstring().swap(message);
    if (line.capacity() > kEarlyChars) std::string().swap(line);
  } catch (...) {
  }
}

DWORD WINAPI CAgentLogger::WriterThreadProc(LPVOID) {
  LoggerState& s = State();
  // The batch buffer goes back to the callers at the next swap. One that a burst grew beyond a
  // few large batches is freed rather than kept.
  constexpr size_t kKeptChars = 4 * kEarlyChars;
  std::string batch;
  for (;;) {
    bool stopping;
    {
      std::lock_guard<std::mutex> lk(s.wakeMutex);
      stopping = s.stop;
      s.flushRequested = false;
      s.wakeRequested = false;
    }
    const uint64_t taken = Drain(batch);
    if (batch.capacity() > kKeptChars) std::string().swap(batch);
    if (stopping) return 0;
    if (taken) {
      // Lines keep coming: the next batch in 10 ms, or once the queue is large.
      std::unique_lock<std::mutex> lk(s.wakeMutex);
      s.wake.wait_for(lk, kBatchPause, [&s] { return s.stop || s.flushRequested || s.wakeRequested; });
      continue;
    }
    // Nothing came for a whole pause: sleep until a line does (see Enqueue). Both buffers are
    // freed, so that an idle agent does not hold what the last burst grew.
    s.writerIdle.store(true);
    bool empty;
    std::string queueBuffer;
    {
      CCritSecLock::Scoped guard(s.queueLock);
      empty = s.queue.empty();
      if (empty) queueBuffer.swap(s.queue);
    }
    std::string().swap(queueBuffer);  // freed now, not after the sleep
    std::string().swap(batch);
    if (empty) {
      std::unique_lock<std::mutex> lk(s.wakeMutex);
      s.wake.wait(lk, [&s] { return s.stop || s.flushRequested || s.wakeRequested; });
    }
    s.writerIdle.store(false);
  }
}

namespace {

// Takes back the bytes from `start` to `end` of an append cut short, but only while the file still
// ends where that append ended: what another program appended behind it stays (only an append
// made between the size read and the cut could still be lost).
void CutBack(const wchar_t* path, int64_t start, int64_t end) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER size{}, at{};
  at.QuadPart = start;
  if (GetFileSizeEx(file, &size) && size.QuadPart == end && SetFilePointerEx(file, at, nullptr, FILE_BEGIN))
    SetEndOfFile(file);
  CloseHandle(file);
}

// Appends the batch in the run-time's append mode, as one write: it lands at the end of the file
// as it is at that moment, whatever a program without the file mutex wrote just before. With
// `checkEnd` a log that ends inside a line gets a line end first. Under the file mutex an append
// cut short (a full disk) is taken back; without it nothing is (that could cut what others
// added). True when the whole batch went in.
bool Append(const wchar_t* path, std::string& batch, bool owned, bool checkEnd) {
  FILE* f = _wfopen(path, L"a+b");
  if (!f) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);  // the batch in one write, not in buffer-sized pieces
  if (checkEnd && std::fseek(f, -1, SEEK_END) == 0) {
    const int c = std::fgetc(f);
    if (c != EOF && c != '\n') batch.insert(0, 1, '\n');
  }
  std::fseek(f, 0, SEEK_END);  // between a read and a write
  const size_t written = std::fwrite(batch.data(), 1, batch.size(), f);
  const long end = written ? std::ftell(f) : -1L;  // where this append ended
  std::fclose(f);
  if (written == batch.size()) return true;
  if (owned && end >= long(written)) CutBack(path, int64_t(end) - int64_t(written), end);
  return false;
}

}  // namespace

void CAgentLogger::WriteToFile(std::string batch) {
  LoggerState& s = State();
  HANDLE mutex = s.fileMutex.load();
  if (mutex) {
    DWORD r = WaitForSingleObject(mutex, kMutexWaitMs);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
      std::this_thread::sleep_for(kDropPause);
      return;  // another writer holds the file: this batch is dropped
    }
    if (r == WAIT_ABANDONED) s.checkEnd = true;  // its holder died, maybe inside a line
  }
  // Below the device root, shared for reading and writing with other openers.
  const wchar_t* path = s.logPath.empty() ? kLogPath : s.logPath.c_str();
  s.checkEnd = !Append(path, batch, mutex != nullptr, s.checkEnd);
  if (mutex) ReleaseMutex(mutex);
}

bool CAgentLogger::Flush(DWORD timeoutMs) {
  LoggerState& s = State();
  uint64_t target;
  {
    CCritSecLock::Scoped guard(s.queueLock);
    if (!s.running.load()) return s.queue.empty();
    target = s.queued;
  }
  std::unique_lock<std::mutex> lk(s.wakeMutex);
  s.flushRequested = true;
  s.wake.notify_all();
  auto reached = [&s, target] { return s.done >= target; };
  if (timeoutMs == INFINITE) {
    s.progress.wait(lk, reached);
    return true;
  }
  return s.progress.wait_for(lk, std::chrono::milliseconds(timeoutMs), reached);
}

namespace {

// Stops the writer after it has drained the queue and joins it; startMutex is held.
void StopWriterLocked() {
  LoggerState& s = State();
  if (!s.running.load()) return;
  {
    std::lock_guard<std::mutex> wk(s.wakeMutex);
    s.stop = true;
  }
  s.wake.notify_all();
  WaitForSingleObject(s.thread, INFINITE);
  CloseHandle(s.thread);
  s.thread = nullptr;
  s.threadId = 0;
  s.running.store(false);
}

}  // namespace

void CAgentLogger::Shutdown() {
  LoggerState& s = State();
  std::lock_guard<std::mutex> lk(s.startMutex);
  StopWriterLocked();
  // The mutex is named per device root: a restart opens it again where the root then is, and
  // looks at the end of the file it then writes.
  AppendTurn turn;
  if (HANDLE m = s.fileMutex.exchange(nullptr)) CloseHandle(m);
  s.checkEnd = true;
}

void OutputDebugTrace(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  try {
    std::wstring text = FormatCut(format, ap, kDebugChars);
    OutputDebugStringW(text.c_str());
  } catch (...) {
  }
  va_end(ap);
}
