#include "TraceHelper.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "maker/WFUtil30.h"
#include "win/dll.h"
#include "win/text.h"

namespace {

constexpr size_t kTraceBuffer = 4096;

// Loaded once for the life of the process; the control never unloads it.
struct WFUtil30 {
  PFN_WFUTIL30_TRACE trace = nullptr;
  PFN_WFUTIL30_ERRORCODE record = nullptr;
};

const WFUtil30& Library() {
  static const WFUtil30 lib = [] {
    WFUtil30 l;
    HMODULE mod = LoadLibraryW(L"WFUtil30.dll");
    if (mod) {
      l.trace = reinterpret_cast<PFN_WFUTIL30_TRACE>(
          GetProcAddress(mod, MAKEINTRESOURCEA(WFUTIL30_ORDINAL_TRACE)));
      l.record = reinterpret_cast<PFN_WFUTIL30_ERRORCODE>(
          GetProcAddress(mod, MAKEINTRESOURCEA(WFUTIL30_ORDINAL_ERRORCODE)));
    }
    return l;
  }();
  return lib;
}

void Write(int level, const char* category, const char* function, const char* text) {
  const WFUtil30& lib = Library();
  if (lib.trace) lib.trace(level, TESSALY_TRACE_AREA, TESSALY_TRACE_MODULE, category, function, "%s", text);
}

void VTrace(int level, const char* category, const char* function, const char* format, va_list ap) {
  char text[kTraceBuffer];
  plat::VFormatBufA(text, sizeof text, format ? format : "", ap);
  Write(level, category, function, text);
}

}  // namespace

void TraceInformation(int level, const char* function, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VTrace(level, "INFORMATION", function, format, ap);
  va_end(ap);
}

void TraceEvent(const char* function, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VTrace(0, "EVENT", function, format, ap);
  va_end(ap);
}

void TraceMethod(const char* function, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VTrace(0, "METHOD", function, format, ap);
  va_end(ap);
}

void TraceProperty(const char* function, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VTrace(0, "PROPERTY", function, format, ap);
  va_end(ap);
}

void TraceError(int line, const char* function, const char* format, ...) {
  char text[kTraceBuffer];
  va_list ap;
  va_start(ap, format);
  plat::VFormatBufA(text, sizeof text, format ? format : "", ap);
  va_end(ap);
  // Again bounded: a full text loses its tail, not the line.
  const std::string withLine = plat::FormatA("%s ==> Line = %d", text, line);
  Write(0, "ERROR", function, withLine.substr(0, kTraceBuffer - 1).c_str());
}

void RecordErrorCode(const char* place, const char* format, ...) {
  const WFUtil30& lib = Library();
  if (!lib.record) return;
  char text[kTraceBuffer];
  va_list ap;
  va_start(ap, format);
  plat::VFormatBufA(text, sizeof text, format ? format : "", ap);
  va_end(ap);
  lib.record(TESSALY_DEVICE_CODE, place, "%s", text);
}
