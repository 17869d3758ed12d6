#include "UpdateLog.h"

#include <cstdarg>
#include <mutex>

#include "maker/Tobrel.h"
#include "win/debug.h"
#include "win/text.h"

void UpdateLog(LPCWSTR level, LPCWSTR func, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::wstring message = plat::VFormatW(format, ap);
  va_end(ap);
  // The three pieces of an entry stay together when the key thread logs at the same time.
  static std::mutex lock;
  std::lock_guard<std::mutex> lk(lock);
  KVDebugTimeStampPrint();
  NKDbgPrintfW(L"[%s] %s >> ", level, func);
  KVDebugPrintf(L"%s", message.c_str());
}
