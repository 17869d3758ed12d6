#include "AgentLogger.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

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
  // The queue: whole lines (a header and message piece each, or a lone piece) in their order.
  // The writer takes the queue by a swap and hands the emptied line buffers back as spares,
  // which callers build their next lines in: once warm, a log call allocates next to nothing
  // and the writer frees little memory that other threads allocated.
  std::vector<std::wstring> queue;   // guarded by queueLock
  size_t queueChars = 0;             // guarded by queueLock
  bool earlyWake = false;            // the writer was told the queue is large; guarded by queueLock
  std::vector<std::wstring> spares;  // guarded by queueLock
  size_t spareChars = 0;             // capacity held by the spares; guarded by queueLock
  uint64_t queued = 0;               // pieces ever queued; guarded by queueLock
  std::wstring logPath;  // set when the writer first starts

  // Start and stop. Lock order: startMutex, then queueLock, then wakeMutex.
  std::mutex startMutex;
  std::atomic<bool> running{false};
  std::atomic<bool> exiting{false};
  bool hooksInstalled = false;
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  std::atomic<HANDLE> fileMutex{nullptr};

  // The writer's pacing, Flush and stop.
  std::mutex wakeMutex;
  std::condition_variable wake;
  std::condition_variable progress;
  bool stop = false;
  bool flushRequested = false;
  bool wakeRequested = false;  // a line came while the writer slept
  uint64_t done = 0;           // pieces written or dropped
  // The writer found nothing and sleeps until a line comes (no 10 ms wake-ups while idle).
  std::atomic<bool> writerIdle{false};

  // The writer's side of the file: the log ends inside a line that a failed append left behind
  // (and could not take back), so the next append first ends it.
  bool lineOpen = false;
};

LoggerState& State() {
  static LoggerState* state = new LoggerState;  // never destroyed: threads may log during exit
  return *state;
}

// This thread's header, waiting for its message.
thread_local std::wstring t_header;
thread_local bool t_hasHeader = false;

std::wstring FormatCut(const wchar_t* format, va_list ap, size_t chars) {
  if (!format) return std::wstring();
  std::wstring text = plat::VFormatW(format, ap);
  if (text.size() > chars - 1) text.resize(chars - 1);
  return text;
}

// Appends "[%02d/%02d %02d:%02d:%02d.%03d] " of the local time.
void AppendStamp(std::wstring& out) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  wchar_t stamp[] = L"[00/00 00:00:00.000] ";
  auto put = [&stamp](size_t at, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) stamp[at + size_t(i)] = wchar_t(L'0' + value % 10);
  };
  put(1, st.wMonth % 100u, 2);
  put(4, st.wDay % 100u, 2);
  put(7, st.wHour % 100u, 2);
  put(10, st.wMinute % 100u, 2);
  put(13, st.wSecond % 100u, 2);
  put(16, st.wMilliseconds % 1000u, 3);
  out.append(stamp, 21);
}

// The stamp, then the header text.
std::wstring StampedHeader(const std::wstring& text) {
  std::wstring piece;
  piece.reserve(21 + text.size());
  AppendStamp(piece);
  piece += text;
  return piece;
}

// The batch in the ANSI code page, appended to `out`.
void AppendAnsi(std::string& out, const std::wstring& text) { out += plat::WideToAnsi(text); }

// Appends the bytes to the log file under the file mutex, or drops them when the mutex stays taken
// for 100 ms.
void WriteBytes(const std::string& bytes);

void EndLine(std::wstring& message) {
  if (message.empty() || message.back() != L'\n') message += L'\n';
}

// Pieces left behind by the writer at exit, and those logged after it: written by the caller.
void DrainDirect() {
  LoggerState& s = State();
  std::vector<std::wstring> batch;
  {
    CCritSecLock::Scoped guard(s.queueLock);
    batch.swap(s.queue);
    s.queueChars = 0;
    std::lock_guard<std::mutex> lk(s.wakeMutex);
    s.done = s.queued;
  }
  std::string bytes;
  for (const auto& piece : batch) AppendAnsi(bytes, piece);
  if (!bytes.empty()) WriteBytes(bytes);
}

void OnExit() {
  State().exiting.store(true);
  CAgentLogger::Shutdown();
  DrainDirect();
}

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
  s.queueChars = 0;
  s.done = s.queued;
  s.stop = false;
  s.flushRequested = false;
  s.wakeRequested = false;
  s.writerIdle.store(false);
  s.lineOpen = false;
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
    wchar_t line[96];
    std::swprintf(line, 96, L"Osprel Logger Created [%d][%d]\n", int(id),
                  int(uint32_t(reinterpret_cast<uintptr_t>(&s.queue))));
    CCritSecLock::Scoped guard(s.queueLock);
    s.queue.emplace_back(line);
    s.queueChars += s.queue.back().size();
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

// The buffer this thread builds its next line in: a spare the writer handed back, taken along
// with the queueing of the line before, so a log call takes the queue lock once.
thread_local std::wstring t_next;

// Queues `text`, `pieces` pieces making whole lines, and wakes a writer that sleeps.
void Enqueue(std::wstring&& text, int pieces) {
  LoggerState& s = State();
  EnsureWriter();
  bool full;
  {
    CCritSecLock::Scoped guard(s.queueLock);
    s.queueChars += text.size();
    s.queue.push_back(std::move(text));
    s.queued += uint64_t(pieces);
    if (t_next.capacity() == std::wstring().capacity() && !s.spares.empty()) {
      t_next = std::move(s.spares.back());
      s.spares.pop_back();
      s.spareChars -= t_next.capacity();
    }
    full = s.queueChars > kEarlyChars && !s.earlyWake;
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
    t_header = StampedHeader(FormatCut(format, ap, kTextChars));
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
    std::wstring message = FormatCut(format, ap, kTextChars);
    EndLine(message);
    const bool hasHeader = t_hasHeader;
    t_hasHeader = false;
    if (hasHeader) {
      std::wstring line = std::move(t_header);
      line += message;
      Enqueue(std::move(line), 2);
    } else {
      Enqueue(std::move(message), 1);
    }
    t_header.clear();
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

// This thread's message text and debugger copy, kept from call to call with their capacity.
thread_local std::wstring t_message;
thread_local std::wstring t_debug;

void CAgentLogger::VLog(const wchar_t* level, const wchar_t* where, const wchar_t* format, va_list ap) {
  try {
    EnsureWriter();
    std::wstring& message = t_message;
    message.clear();
    if (format) plat::VFormatAppendW(message, format, ap);
    if (message.size() > kTextChars - 1) message.resize(kTextChars - 1);
    // "[%s] [%-40.40s] " without a trip through the formatter, behind the stamp.
    std::wstring line = std::move(t_next);
    line.clear();
    line.reserve(21 + 8 + kNameChars + 3 + message.size() + 1);
    AppendStamp(line);
    line += L'[';
    line += level ? level : L"";
    line += L"] [";
    const size_t nameAt = line.size();
    line += where ? where : L"";
    if (line.size() - nameAt > kNameChars) line.resize(nameAt + kNameChars);
    line.append(nameAt + kNameChars - line.size(), L' ');
    line += L"] ";
    line += message;
    if (message.empty() || message.back() != L'\n') line += L'\n';
    Enqueue(std::move(line), 2);
    // The debugger gets the bare message as its own smaller buffer holds it, up to a zero.
    size_t debugChars = message.find(L'\0');
    if (debugChars > kDebugChars - 1) debugChars = std::min(message.size(), kDebugChars - 1);
    if (debugChars == message.size()) {
      plat::OutputDebugText(message);
    } else {
      t_debug.assign(message, 0, debugChars);
      plat::OutputDebugText(t_debug);
    }
    if (message.capacity() > kEarlyChars) std::wstring().swap(message);
  } catch (...) {
  }
}

DWORD WINAPI CAgentLogger::WriterThreadProc(LPVOID) {
  LoggerState& s = State();
  // Spares kept for the callers: up to a large batch's worth, so that a steady stream of lines
  // allocates nothing; none longer than the longest line; the rest is freed.
  constexpr size_t kMaxSpares = 1024;
  constexpr size_t kMaxSpareChars = kEarlyChars;
  constexpr size_t kIdleSpares = 8;
  std::vector<std::wstring> batch, give;
  std::string bytes;
  for (;;) {
    bool stopping;
    {
      std::lock_guard<std::mutex> lk(s.wakeMutex);
      stopping = s.stop;
      s.flushRequested = false;
      s.wakeRequested = false;
    }
    uint64_t taken;
    {
      CCritSecLock::Scoped guard(s.queueLock);
      batch.swap(s.queue);
      s.queueChars = 0;
      s.earlyWake = false;
      std::lock_guard<std::mutex> lk(s.wakeMutex);
      taken = s.queued - s.done;
    }
    // The file is touched without the queue lock.
    if (!batch.empty()) {
      bytes.clear();
      for (const auto& piece : batch) AppendAnsi(bytes, piece);
      WriteBytes(bytes);
      if (bytes.capacity() > kEarlyChars) std::string().swap(bytes);
      // The spares are picked without the lock, which callers are waiting for meanwhile; under it
      // they only change hands (a swap when the callers have used up the last ones).
      give.clear();
      size_t giveChars = 0;
      for (auto& piece : batch) {
        if (give.size() >= kMaxSpares) break;
        if (piece.capacity() > kTextChars + 256 || giveChars + piece.capacity() > kMaxSpareChars) continue;
        piece.clear();
        giveChars += piece.capacity();
        give.push_back(std::move(piece));
      }
      CCritSecLock::Scoped guard(s.queueLock);
      if (s.spares.empty()) {
        s.spares.swap(give);
        s.spareChars = giveChars;
      } else {
        for (auto& piece : give) {
          if (s.spares.size() >= kMaxSpares || s.spareChars + piece.capacity() > kMaxSpareChars) break;
          s.spareChars += piece.capacity();
          s.spares.push_back(std::move(piece));
        }
      }
    }
    batch.clear();  // frees what did not go back
    {
      std::lock_guard<std::mutex> lk(s.wakeMutex);
      s.done += taken;
    }
    s.progress.notify_all();
    if (stopping) return 0;
    if (taken) {
      // Lines keep coming: the next batch in 10 ms, or once the queue is large.
      std::unique_lock<std::mutex> lk(s.wakeMutex);
      s.wake.wait_for(lk, kBatchPause, [&s] { return s.stop || s.flushRequested || s.wakeRequested; });
      continue;
    }
    // Nothing came for a whole pause: sleep until a line does (see Enqueue). The spares a burst
    // left behind are freed but a few, so that an idle agent does not hold them.
    s.writerIdle.store(true);
    bool empty;
    {
      CCritSecLock::Scoped guard(s.queueLock);
      empty = s.queue.empty();
      if (s.spares.size() > kIdleSpares) {
        give.clear();
        for (size_t i = kIdleSpares; i < s.spares.size(); ++i) {
          s.spareChars -= s.spares[i].capacity();
          give.push_back(std::move(s.spares[i]));
        }
        s.spares.resize(kIdleSpares);
      }
    }
    give.clear();
    give.shrink_to_fit();
    if (empty) {
      std::unique_lock<std::mutex> lk(s.wakeMutex);
      s.wake.wait(lk, [&s] { return s.stop || s.flushRequested || s.wakeRequested; });
    }
    s.writerIdle.store(false);
  }
}

namespace {

void WriteBytes(const std::string& bytes) {
  LoggerState& s = State();
  HANDLE mutex = s.fileMutex.load();
  if (mutex) {
    DWORD r = WaitForSingleObject(mutex, kMutexWaitMs);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
      std::this_thread::sleep_for(kDropPause);
      return;  // another writer holds the file: this batch is dropped
    }
  }
  // Below the device root, shared for reading and writing with other openers.
  HANDLE file = CreateFileW(s.logPath.empty() ? kLogPath : s.logPath.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER end{};
  if (file != INVALID_HANDLE_VALUE && SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END)) {
    std::string text;
    const std::string* out = &bytes;
    if (s.lineOpen) {
      text = "\n" + bytes;
      out = &text;
    }
    DWORD written = 0;
    if (WriteFile(file, out->data(), DWORD(out->size()), &written, nullptr) && written == out->size()) {
      s.lineOpen = false;
    } else if (written) {
      // Cut short (a full disk): the batch is lost, and so is the part of it that went in, or the
      // next batch would continue its cut line.
      if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file))
        s.lineOpen = (*out)[written - 1] != '\n';
    }
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (mutex) ReleaseMutex(mutex);
}

}  // namespace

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

void CAgentLogger::Shutdown() {
  LoggerState& s = State();
  std::lock_guard<std::mutex> lk(s.startMutex);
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
  // The mutex is named per device root: a restart opens it again where the root then is.
  if (HANDLE m = s.fileMutex.exchange(nullptr)) CloseHandle(m);
  s.running.store(false);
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
