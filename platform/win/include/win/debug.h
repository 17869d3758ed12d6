// Debug output and the message box.
//
// Debug output goes to one sink: a function installed by plat::SetDebugSink (tests), otherwise
// where the setting DEBUG_OUTPUT says: "stderr" (default), "none", or a host file appended to.
// Text is passed on as given; OutputDebugString adds no line end.
//
// A message box never waits for a person: it is recorded, written to the debug sink as one line,
// and answered with its default button.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "win/types.h"

void OutputDebugStringW(LPCWSTR lpOutputString);
// Narrow text is taken in the ANSI code page.
void OutputDebugStringA(LPCSTR lpOutputString);
// Kernel debug print; the format follows the Windows rule (%s wide, %S narrow).
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

#define OutputDebugString OutputDebugStringW

// Windows CE debug macros: RETAILMSG(cond, (TEXT("fmt"), args...)) prints in every build,
// DEBUGMSG only when DEBUG is defined.
#define RETAILMSG(cond, printf_exp) ((cond) ? (void)(NKDbgPrintfW printf_exp) : (void)0)
#ifdef DEBUG
#define DEBUGMSG(cond, printf_exp) RETAILMSG(cond, printf_exp)
#else
#define DEBUGMSG(cond, printf_exp) ((void)0)
#endif

// Buttons.
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_CANCELTRYCONTINUE 0x00000006u
// Icons.
#define MB_ICONHAND 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK
// Default button.
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFBUTTON4 0x00000300u
// Modality and placement.
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_HELP 0x00004000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_DEFAULT_DESKTOP_ONLY 0x00020000u
#define MB_TOPMOST 0x00040000u
#define MB_RIGHT 0x00080000u
#define MB_RTLREADING 0x00100000u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONMASK 0x000000F0u
#define MB_DEFMASK 0x00000F00u
#define MB_MODEMASK 0x00003000u
#define MB_MISCMASK 0x0000C000u

// Answers (also the dialog command ids).
#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDCANCEL
#define IDCANCEL 2
#endif
#ifndef IDABORT
#define IDABORT 3
#endif
#ifndef IDRETRY
#define IDRETRY 4
#endif
#ifndef IDIGNORE
#define IDIGNORE 5
#endif
#ifndef IDYES
#define IDYES 6
#endif
#ifndef IDNO
#define IDNO 7
#endif
#ifndef IDCLOSE
#define IDCLOSE 8
#endif
#ifndef IDHELP
#define IDHELP 9
#endif
#ifndef IDTRYAGAIN
#define IDTRYAGAIN 10
#endif
#ifndef IDCONTINUE
#define IDCONTINUE 11
#endif

// Returns the default button's id (MB_DEFBUTTONn, the first button when n is beyond the set);
// 0 with ERROR_INVALID_PARAMETER for an unknown button set. A NULL caption reads "Error".
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
#define MessageBox MessageBoxW

namespace plat {

// OutputDebugStringW of a text already held in a string (up to its end, zeros included), without
// copying it first.
void OutputDebugText(const std::wstring& text);

// Replaces the debug sink for the whole process; nullptr returns to the setting. Calls into the
// sink are serialised, and SetDebugSink waits for one in progress.
void SetDebugSink(std::function<void(const std::wstring&)> sink);

struct MessageBoxRecord {
  std::wstring caption;
  std::wstring text;
  UINT type;
  int answer;
};
// The message boxes shown so far, oldest first (the last 1000 are kept).
std::vector<MessageBoxRecord> MessageBoxRecords();
void ClearMessageBoxRecords();

}  // namespace plat
