// Wide and narrow text: conversions, the ANSI code page, and printf-style formatting that
// follows the Windows rule for %s/%S and %c/%C.
#pragma once

#include <cstdarg>
#include <string>

#include "win/error.h"
#include "win/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define MB_ERR_INVALID_CHARS 0x00000008

namespace plat {

// UTF-8 <-> wide. Each ill-formed UTF-8 sequence (its longest valid beginning, or one stray byte)
// becomes one U+FFFD, as Windows does; `invalid`, when given, tells whether that happened.
// Unpaired surrogates and values above U+10FFFF in wide text become U+FFFD in UTF-8.
std::wstring Utf8ToWide(const std::string& s);
std::wstring Utf8ToWide(const char* s, size_t n, bool* invalid = nullptr);
std::string WideToUtf8(const std::wstring& s);

// UTF-16LE bytes <-> wide (characters above U+FFFF become surrogate pairs). Unpaired surrogates
// and a dangling odd byte read as U+FFFD.
std::string WideToUtf16Le(const std::wstring& s);
std::wstring Utf16LeToWide(const std::string& bytes);

// The ANSI code page (setting CODEPAGE, default 1252; read once, an unusable value falls back to
// 1252). Narrow text of the system is in this code page. Characters it cannot hold become '?'
// (no "best fit" look-alikes); bytes it does not define read as '?'. In the Windows 125x pages the
// bytes 0x80..0x9F that have no character map to U+0080..U+009F both ways, as on Windows.
unsigned AnsiCodePage();
std::string WideToAnsi(const std::wstring& s);
// The same conversion of `n` characters, appended to `out`.
void AppendAnsi(std::string& out, const wchar_t* s, size_t n);
std::wstring AnsiToWide(const std::string& s);

// Names of files and registry keys compare as the machine does: each character by its Unicode
// simple upper-case mapping, whatever the process locale ("Données" equals "DONNÉES").
wchar_t FoldCase(wchar_t c);
bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b);
// <0, 0 or >0 by the folded characters.
int CompareIgnoringCase(const std::wstring& a, const std::wstring& b);

// Formatting with the Windows rule: in a wide format %s and %c take wide arguments (wchar_t*,
// wchar_t passed as int) and %S and %C narrow ones (char*, char); in a narrow format the reverse.
// %hs/%hc are always narrow, %ls/%lc/%ws/%wc always wide. Narrow arguments are ANSI text: they are
// converted when the output is wide, and wide arguments are converted to ANSI in a narrow output.
// A null string prints "(null)". Width and precision of %s count characters of the output.
//
// Integers: d i u x X o with sizes hh, h, l, ll, I64, I32, I, z, j, t. Sizes follow Windows, where
// `long` is 32 bits: %ld %lu %lx take a 32-bit LONG/DWORD (an int), not a host `long`, which is
// 64 bits here; pass 64-bit values with %lld or %I64d. %I, %z, %j and %t take 64-bit values.
// %p prints the pointer as 16 upper-case hex digits. Floating e E f F g G a A (double; %Lf takes a
// long double) print as the C library does (two-digit exponents, "inf", "nan"). Flags "-+ #0",
// '*' width and precision (a negative '*' width left-justifies, a negative precision is none), %%.
// %n is refused: its argument is consumed but never written through, and the directive prints as it
// stands; so does any unknown conversion (which consumes nothing).
std::wstring VFormatW(const wchar_t* fmt, va_list ap);
// The same, appended to `out` (whose capacity a caller can keep from one text to the next).
void VFormatAppendW(std::wstring& out, const wchar_t* fmt, va_list ap);
std::wstring FormatW(const wchar_t* fmt, ...);
std::string VFormatA(const char* fmt, va_list ap);
std::string FormatA(const char* fmt, ...);

// Formats into a caller's buffer of `count` characters: at most count-1 characters and a
// terminator are written (nothing when count is 0). Returns the length of the full result.
size_t VFormatBufW(wchar_t* buf, size_t count, const wchar_t* fmt, va_list ap);
size_t VFormatBufA(char* buf, size_t count, const char* fmt, va_list ap);

namespace detail {
// For precisions of string conversions: the first `maxChars` characters at most of a terminated
// text, reading no byte (or wide character) beyond the last one needed.
std::wstring Utf8ToWideN(const char* s, size_t maxChars);
std::wstring AnsiToWideN(const char* s, size_t maxChars);
// The ANSI form of a terminated wide text, cut to `maxBytes` without splitting a character.
std::string WideToAnsiN(const wchar_t* s, size_t maxBytes);
}  // namespace detail

}  // namespace plat

// Win32 conversion entry points. Code pages CP_ACP/CP_OEMCP (the ANSI code page), CP_UTF8, or any
// code page number iconv knows ("CP<n>"); another fails with ERROR_INVALID_PARAMETER. Sizes in
// bytes/characters; -1 means "terminated" and then the terminator is converted and counted. An
// output size of 0 asks for the needed size; a smaller non-zero one fails with
// ERROR_INSUFFICIENT_BUFFER (122). MB_ERR_INVALID_CHARS fails on ill-formed input with
// ERROR_NO_UNICODE_TRANSLATION (1113). With CP_UTF8 only MB_ERR_INVALID_CHARS (or 0) is a valid
// flag (else ERROR_INVALID_FLAGS), and lpDefaultChar/lpUsedDefaultChar must be null (else
// ERROR_INVALID_PARAMETER). lpDefaultChar replaces '?' for unmappable characters.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

// Windows-rule printf family, with the formatting of plat::VFormatW/VFormatA.
// _sn forms: write at most `count` characters; the terminator only when there is room. They return
// the length when it fits (also an exact fit of `count`, then unterminated), and -1 when the result
// was longer (`count` characters written, unterminated). A null buffer with count 0 returns the
// length needed. A null format, or a null buffer with a count, returns -1 with errno EINVAL.
int _snwprintf(wchar_t* buf, size_t count, const wchar_t* fmt, ...);
int _vsnwprintf(wchar_t* buf, size_t count, const wchar_t* fmt, va_list ap);
int _snprintf(char* buf, size_t count, const char* fmt, ...);
int _vsnprintf(char* buf, size_t count, const char* fmt, va_list ap);
// _s forms always terminate: they return the length, or -1 when the result was cut to count-1
// characters (the buffer then holds the cut text). A null buffer, count 0 or a null format
// returns -1 with errno EINVAL.
int swprintf_s(wchar_t* buf, size_t count, const wchar_t* fmt, ...);
int sprintf_s(char* buf, size_t count, const char* fmt, ...);
// wsprintf writes at most 1024 characters and a terminator, as on Windows, and returns the number
// of characters written.
int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...);
#define wsprintf wsprintfW

// The run-time's number parsers: leading white space and a sign, decimal digits, stopping at the
// first other character. _wtoi and _wtol saturate at the 32-bit limits (Windows `long` is 32
// bits), the 64-bit forms at the 64-bit ones.
int _wtoi(const wchar_t* s);
long _wtol(const wchar_t* s);
int64_t _wtoi64(const wchar_t* s);
int64_t _atoi64(const char* s);
// Case-insensitive comparisons (<0, 0, >0) and in-place case changes of the C locale.
int _wcsicmp(const wchar_t* a, const wchar_t* b);
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n);
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t n);
wchar_t* _wcsupr(wchar_t* s);
wchar_t* _wcslwr(wchar_t* s);
char* _strupr(char* s);
char* _strlwr(char* s);
