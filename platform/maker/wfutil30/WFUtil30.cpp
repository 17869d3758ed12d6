// Stand-in for the maker's utility library "WFUtil30.dll" (see maker/WFUtil30.h): the trace
// writer (ordinal 10) and the error-code recorder (ordinal 13), writing lines below the device root.
#include "maker/WFUtil30.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "win/dll.h"
#include "win/file.h"
#include "win/settings.h"
#include "win/text.h"
#include "win/time.h"

#define WFU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char* OrEmpty(const char* s) { return s ? s : ""; }

std::string Stamp() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
  return stamp;
}

std::string Format(const char* format, va_list ap) { return format ? plat::VFormatA(format, ap) : std::string(); }

// One append of the whole line, so that lines of several processes never interleave.
void AppendLine(const char* file, const std::string& line) {
  const std::string dir = plat::GetSetting("WFUTIL30_DIR", "\\WFUtil30");
  if (_stricmp(dir.c_str(), "none") == 0) return;
  // The folder and those above it, as far as they are missing.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '\\' || dir[i] == '/')
      CreateDirectoryW(plat::AnsiToWide(dir.substr(0, i)).c_str(), nullptr);
  }
  FILE* f = plat::FOpenA((dir + "\\" + file).c_str(), "ab");
  if (!f) return;
  std::setvbuf(f, nullptr, _IOFBF, line.size() + 1);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace

WFU_EXPORT int WFUtilTraceWrite(int level, const char* area, const char* module, const char* category,
                                const char* function, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string text = Format(format, ap);
  va_end(ap);
  std::string line = Stamp();
  line += "[" + std::to_string(level) + "] [" + OrEmpty(area) + ":" + OrEmpty(module) + "] [" + OrEmpty(category) +
          "] " + OrEmpty(function) + ": " + text + "\r\n";
  AppendLine("trace.log", line);
  return 0;
}
PLAT_EXPORT_ORDINAL(10, WFUtilTraceWrite);

WFU_EXPORT int WFUtilRecordErrorCode(const char* device, const char* place, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string text = Format(format, ap);
  va_end(ap);
  std::string line = Stamp();
  line += std::string(OrEmpty(device)) + " " + OrEmpty(place) + " " + text + "\r\n";
  AppendLine("errorcode.log", line);
  return 0;
}
PLAT_EXPORT_ORDINAL(13, WFUtilRecordErrorCode);
