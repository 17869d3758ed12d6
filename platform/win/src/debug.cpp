#include "win/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <deque>
#include <mutex>

#include "win/error.h"
#include "win/settings.h"
#include "win/text.h"

namespace {

// Recursive: a sink may itself write debug output, and holding the lock across the call keeps
// pieces of text from interleaving and lets SetDebugSink wait for a call in progress.
std::recursive_mutex& SinkMutex() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

std::function<void(const std::wstring&)>& Sink() {
  static auto* s = new std::function<void(const std::wstring&)>;
  return *s;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

void Emit(const std::wstring& text) {
  const int savedErrno = errno;
  const DWORD savedError = GetLastError();
  {
    std::lock_guard<std::recursive_mutex> lk(SinkMutex());
    if (Sink()) {
      Sink()(text);
    } else {
      const std::string where = plat::GetSetting("DEBUG_OUTPUT", "stderr");
      if (where == "stderr") {
        WriteAll(2, plat::WideToUtf8(text));
      } else if (where != "none") {
        // Opened per call so that several processes can share the file and it may be rotated.
        int fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
          WriteAll(fd, plat::WideToUtf8(text));
          ::close(fd);
        }
      }
    }
  }
  // Debug output never disturbs the caller's error state.
  SetLastError(savedError);
  errno = savedErrno;
}

struct Records {
  std::mutex m;
  std::deque<plat::MessageBoxRecord> list;
};
Records& TheRecords() {
  static Records* r = new Records;
  return *r;
}
constexpr size_t kMaxRecords = 1000;

// The buttons of each MB_TYPEMASK value, left to right.
int DefaultAnswer(UINT type) {
  static const int kButtons[][3] = {
      {IDOK, 0, 0},                     // MB_OK
      {IDOK, IDCANCEL, 0},              // MB_OKCANCEL
      {IDABORT, IDRETRY, IDIGNORE},     // MB_ABORTRETRYIGNORE
      {IDYES, IDNO, IDCANCEL},          // MB_YESNOCANCEL
      {IDYES, IDNO, 0},                 // MB_YESNO
      {IDRETRY, IDCANCEL, 0},           // MB_RETRYCANCEL
      {IDCANCEL, IDTRYAGAIN, IDCONTINUE}, // MB_CANCELTRYCONTINUE
  };
  const UINT set = type & MB_TYPEMASK;
  if (set >= sizeof kButtons / sizeof kButtons[0]) return 0;
  const UINT index = (type & MB_DEFMASK) >> 8;
  if (index < 3 && kButtons[set][index] != 0) return kButtons[set][index];
  return kButtons[set][0];
}

}  // namespace

void OutputDebugStringW(LPCWSTR lpOutputString) {
  if (!lpOutputString) return;
  Emit(lpOutputString);
}

namespace plat {
void OutputDebugText(const std::wstring& text) { Emit(text); }
}  // namespace plat

void OutputDebugStringA(LPCSTR lpOutputString) {
  if (!lpOutputString) return;
  Emit(plat::AnsiToWide(lpOutputString));
}

void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  if (!lpszFmt) return;
  va_list ap;
  va_start(ap, lpszFmt);
  std::wstring text = plat::VFormatW(lpszFmt, ap);
  va_end(ap);
  Emit(text);
}

int MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  const int answer = DefaultAnswer(uType);
  if (answer == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  plat::MessageBoxRecord rec{lpCaption ? lpCaption : L"Error", lpText ? lpText : L"", uType, answer};
  Emit(plat::FormatW(L"MessageBox \"%s\": %s [type 0x%X, answered %d]\n", rec.caption.c_str(), rec.text.c_str(),
                     uType, answer));
  Records& r = TheRecords();
  std::lock_guard<std::mutex> lk(r.m);
  r.list.push_back(std::move(rec));
  if (r.list.size() > kMaxRecords) r.list.pop_front();
  return answer;
}

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  std::wstring text = lpText ? plat::AnsiToWide(lpText) : std::wstring();
  std::wstring caption = lpCaption ? plat::AnsiToWide(lpCaption) : std::wstring();
  return MessageBoxW(hWnd, text.c_str(), lpCaption ? caption.c_str() : nullptr, uType);
}

namespace plat {

void SetDebugSink(std::function<void(const std::wstring&)> sink) {
  std::lock_guard<std::recursive_mutex> lk(SinkMutex());
  Sink() = std::move(sink);
}

std::vector<MessageBoxRecord> MessageBoxRecords() {
  Records& r = TheRecords();
  std::lock_guard<std::mutex> lk(r.m);
  return std::vector<MessageBoxRecord>(r.list.begin(), r.list.end());
}

void ClearMessageBoxRecords() {
  Records& r = TheRecords();
  std::lock_guard<std::mutex> lk(r.m);
  r.list.clear();
}

}  // namespace plat
