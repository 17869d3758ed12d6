// Osprel's trace logger: every source file logs through its own CAgentLogger, and all of them
// share one queue, one lock and one file ("\Osprel.LOG" below the device root). Callers only
// format and queue; a writer thread appends the queued lines to the file every 10 ms, each
// append serialised with other writers by the named mutex "KVDbgApi".
//
// Log sites use AGENT_LOG, which writes the line and sends the bare message to the debugger
// output in one go:
//
//   AGENT_LOG(L"EROR", L"CAgtSocket::Connect", L"connect failed (%d)[%s]", err, text.c_str());
//
// A line is "[MM/DD hh:mm:ss.mmm] [LEVL] [<name cut or padded to 40>] <message>\n".
#pragma once

#include <windows.h>

#include "CritSecLock.h"

#include <cstdarg>
#include <string>

class CAgentLogger {
 public:
  CAgentLogger() = default;
  virtual ~CAgentLogger() = default;

  // Formats the header text ("[%s] [%-40.40s] " with level and name, by convention) behind the
  // local time stamp and keeps it for this thread's next WriteMessage. Starts the writer on the
  // first call of the process. A header that no message follows is replaced by the next one.
  virtual void WriteHeader(const wchar_t* format, ...);
  // Formats the message, ends it with a line feed unless it has one, and queues this thread's
  // header and the message together, so no other thread's piece can fall between them.
  virtual void WriteMessage(const wchar_t* format, ...);

  // One log line plus its debugger copy: header, message and OutputDebugTrace in one call.
  void Log(const wchar_t* level, const wchar_t* where, const wchar_t* format, ...);
  void VLog(const wchar_t* level, const wchar_t* where, const wchar_t* format, va_list ap);

  // The writer thread: drains the queue every 10 ms while lines come, sleeps until the next line
  // when idle, until Shutdown.
  static DWORD WINAPI WriterThreadProc(LPVOID unused);
  // Appends one batch of whole lines, already in the ANSI code page the file holds, under the
  // file mutex; drops it when the mutex stays taken for 100 ms. A log that ends inside a line gets
  // a line end first. Called by one thread at a time: the writer, or at exit the logging threads.
  static void WriteToFile(std::string batch);

  // Waits until every piece queued before the call has been written or dropped. False when that
  // did not happen within the time-out, or pieces are queued and no writer runs.
  static bool Flush(DWORD timeoutMs = 5000);
  // Stops the writer after it has drained the queue, joins it and closes the file mutex. The next
  // header call starts a new writer (and writes a new creation line). At process exit the writer
  // is stopped the same way but the mutex stays open: threads that still log append themselves.
  static void Shutdown();
};

// Formats into 4096 characters and sends the text to the debugger output.
void OutputDebugTrace(const wchar_t* format, ...);

// The calling source file's logger: one instance per translation unit, made on first use and
// never destroyed, so that static destructors can still log.
static inline CAgentLogger& GetLogger() {
  static CAgentLogger* logger = new CAgentLogger;
  return *logger;
}

#define AGENT_LOG(level, where, ...) GetLogger().Log((level), (where), __VA_ARGS__)
