// Stand-in for the maker's trace logger "JQTraceLogger.dll": one entry, ordinal 1, taking module,
// sub-module, category, function label and text (all ANSI).
//
// Each call appends one line to "\JQTrace\<module>.log" below the device root (the folder is
// created on demand; setting JQTRACE_DIR names another Windows folder, "none" writes no file):
//   2024-05-01 12:00:00.123 [TICKET:SP] [INFORMATION] CQuellitDev::Poll: Start
// A line is written by one append, so lines of several processes never mix. Tests install a
// capture with JQTraceSetCapture, which receives the five texts of every call.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "win/dll.h"
#include "win/file.h"
#include "win/settings.h"
#include "win/text.h"
#include "win/time.h"

#define JQ_EXPORT extern "C" __attribute__((visibility("default")))

typedef void (*JQTraceCapture)(void* context, const char* module, const char* subModule, const char* category,
                               const char* label, const char* text);

namespace {

std::mutex& CaptureMutex() {
  static std::mutex m;
  return m;
}
JQTraceCapture g_capture = nullptr;
void* g_captureContext = nullptr;

const char* OrEmpty(const char* s) { return s ? s : ""; }

// Keeps the module usable as a file name.
std::string FileStem(const char* module) {
  std::string stem;
  for (const char* p = OrEmpty(module); *p; ++p) {
    const char c = *p;
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    stem += plain ? c : '_';
  }
  return stem.empty() ? "TRACE" : stem;
}

void AppendLine(const char* module, const std::string& line) {
  std::string dir = plat::GetSetting("JQTRACE_DIR", "\\JQTrace");
  if (_stricmp(dir.c_str(), "none") == 0) return;
  CreateDirectoryW(plat::AnsiToWide(dir).c_str(), nullptr);
  const std::string path = dir + "\\" + FileStem(module) + ".log";
  FILE* f = plat::FOpenA(path.c_str(), "ab");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace

JQ_EXPORT int JQTraceWrite(const char* module, const char* subModule, const char* category, const char* label,
                           const char* text) {
  {
    std::lock_guard<std::mutex> lk(CaptureMutex());
    if (g_capture) g_capture(g_captureContext, OrEmpty(module), OrEmpty(subModule), OrEmpty(category), OrEmpty(label),
                             OrEmpty(text));
  }
  SYSTEMTIME st;
  GetLocalTime(&st);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
  std::string line = stamp;
  line += "[";
  line += OrEmpty(module);
  line += ":";
  line += OrEmpty(subModule);
  line += "] [";
  line += OrEmpty(category);
  line += "] ";
  line += OrEmpty(label);
  line += ": ";
  line += OrEmpty(text);
  line += "\r\n";
  AppendLine(module, line);
  return 0;
}
// Ordinal 1 as a function rather than PLAT_EXPORT_ORDINAL's pointer: quellit links libWFPtr30.so,
// whose ordinal 1 is such a pointer, and two instrumented globals of one name in one process are an
// ODR violation to AddressSanitizer.
JQ_EXPORT int plat_ordinal_1(const char* module, const char* subModule, const char* category, const char* label,
                             const char* text) {
  return JQTraceWrite(module, subModule, category, label, text);
}

// Installs (or, with nullptr, removes) the capture; it is called under a lock, one call at a time.
JQ_EXPORT void JQTraceSetCapture(JQTraceCapture capture, void* context) {
  std::lock_guard<std::mutex> lk(CaptureMutex());
  g_capture = capture;
  g_captureContext = context;
}
