#include "TicketTrace.h"

#include <cstdarg>
#include <mutex>
#include <string>

namespace {

typedef int (*PFN_JQTRACE)(const char*, const char*, const char*, const char*, const char*);

DWORD g_dwTraceMode = 0;
DWORD g_dwTraceLevel = 0;

PFN_JQTRACE Logger() {
  static std::once_flag once;
  static PFN_JQTRACE fn = nullptr;
  std::call_once(once, [] {
    HMODULE lib = LoadLibraryW(L"JQTraceLogger.dll");
    if (lib) fn = reinterpret_cast<PFN_JQTRACE>(GetProcAddress(lib, MAKEINTRESOURCEA(1)));
  });
  return fn;
}

// A trace line leaves the caller's last error as it was, so that the error can still be traced
// or handed on after the lines written on the way.
void Send(const char* category, const char* label, const char* text) {
  const DWORD lastError = GetLastError();
  if (PFN_JQTRACE fn = Logger()) fn("TICKET", "SP", category ? category : "", label ? label : "", text ? text : "");
  SetLastError(lastError);
}

// The ANSI form cut to the line limit.
std::string Bounded(const std::wstring& text) {
  std::string s = plat::WideToAnsi(text);
  if (s.size() > TICKET_TRACE_MAX) s.resize(TICKET_TRACE_MAX);
  return s;
}

}  // namespace

void TraceLog(const char* category, const char* label, const char* text, DWORD) { Send(category, label, text); }

void TraceLogFormat(const char* category, const char* label, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::wstring text = plat::VFormatW(format ? format : L"", ap);
  va_end(ap);
  Send(category, label, Bounded(text).c_str());
}

void TraceLogHex(const char* category, const char* label, const char* prefix, const char* data, unsigned length) {
  std::string text = prefix ? prefix : "";
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned shown = data ? (length < TICKET_TRACE_HEX_MAX ? length : TICKET_TRACE_HEX_MAX) : 0;
  for (unsigned i = 0; i < shown; ++i) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    text += kHex[b >> 4];
    text += kHex[b & 15];
    text += ' ';
  }
  if (text.size() > TICKET_TRACE_MAX) text.resize(TICKET_TRACE_MAX);
  Send(category, label, text.c_str());
}

void SetTraceMode(DWORD mode) { g_dwTraceMode = mode; }
void SetTraceLevel(DWORD level) { g_dwTraceLevel = level; }
