// The control's trace helpers and its error-code recorder, over the maker's utility library
// "WFUtil30.dll" (imported by ordinal: 10 the trace writer, 13 the error-code recorder).
//
// Formats are narrow and follow the Windows rule (%s narrow, %S wide). Each trace is formatted
// here into 4096 bytes at most and handed to the writer as data, never as a format. Nothing is
// traced or recorded when the library or an ordinal is missing; no result is relied on.
#pragma once

#include <windows.h>

// Area and module of every trace of the control.
#define TESSALY_TRACE_AREA "SPR"
#define TESSALY_TRACE_MODULE "ACTIVEX"
// Device code of every recorded error of the control.
#define TESSALY_DEVICE_CODE "21"

void TraceInformation(int level, const char* function, const char* format, ...);
void TraceEvent(const char* function, const char* format, ...);
void TraceMethod(const char* function, const char* format, ...);
void TraceProperty(const char* function, const char* format, ...);
// The text becomes "<text> ==> Line = <line>", again at most 4096 bytes.
void TraceError(int line, const char* function, const char* format, ...);
// Hands the two-character place code and the value text (format and arguments as given) to the
// recorder with the device code "21".
void RecordErrorCode(const char* place, const char* format, ...);
