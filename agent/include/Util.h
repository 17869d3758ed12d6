// Helpers of the agent: fixed-width fields of host frames, token splitting and trimming, error
// texts, 14-digit time texts ("YYYYMMDDhhmmss"); the CRC-32 of file transfers; file and path
// helpers; the machine's identity; the ini reader; a wait that keeps window messages flowing.
// Failures are logged through the trace logger and reported by the result; nothing throws.
//
// Narrow texts are in the ANSI code page, wide texts UTF-16. Times are 64-bit seconds since
// 1970 UTC; local time follows the platform's time zone (TZ).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Reads a field of `len` characters (not terminated) as a signed decimal: leading blanks are
// skipped and reading stops at the first non-digit. A length outside 0..20 gives 0; a value
// beyond the type saturates.
int FieldToInt(const char* field, int len);
int64_t FieldToInt64(const char* field, int len);

// Four bytes, most significant first, as an unsigned 32-bit value. Returns 1.
int BytesToUInt32Hex(const void* bytes, uint32_t* out);

// Current UTC time in seconds since 1970 (the platform clock); also stored through `out`.
int64_t GetUnixTime(int64_t* out = nullptr);

// Splits `text` in place. Starting at *pos, finds the next character of `delims`, overwrites it
// with a terminator, stores it in *outDelim (when given), moves *pos past it and returns the
// token (empty between two adjacent delimiters). At the end of the text the rest is returned as
// the last token; once nothing is left, returns nullptr and stores 0 in *outDelim.
char* GetNextToken(char* text, const char* delims, char* outDelim, int* pos);

// Remove tab, line feed, carriage return and space at both ends, in place.
char* TrimA(char* text);
wchar_t* TrimW(wchar_t* text);
void TrimCString(std::wstring& text);

// The system's US-English text for `code`, trimmed (empty when there is none; 12003 has no
// server response text here). Leaves the thread's last error set to `code`.
std::wstring GetErrorMessage(DWORD code, std::wstring& out);
// Like GetErrorMessage, but "Unknown Error: <code>" when no table knows the code.
std::wstring GetLastErrorText(DWORD code, std::wstring& out);

// `value` in decimal, zero-padded on the left to `width` characters and cut to the first
// `width` ones ("%0*d"); writes at most min(width, bufSize - 1) characters and a terminator.
char* ZeroPadInt(int value, int width, char* buf, size_t bufSize);

// UTC to local calendar time by the platform's time-zone rules. 1 on success; 0 when the zone
// cannot be read or a conversion fails; 0 with ERROR_INVALID_PARAMETER for a missing argument.
BOOL UtcToLocalSystemTime(const SYSTEMTIME* utc, SYSTEMTIME* local);

// Writes the FILETIME (UTC) as two 14-digit texts, local first. Exactly 14 characters go into
// each buffer and no terminator: the caller's buffers are zero-filled and hold 15. A buffer is
// left untouched when its conversion fails.
void FormatFileTimeUtcLocal(const FILETIME* ft, char* localText, char* utcText);

// Replaces in `text`. mode[0]: 't' each character of `pattern` becomes `repl`; 's' each
// occurrence of the (non-empty) substring `pattern`, left to right, becomes `repl`.
// mode[1]: 'n' returns a new buffer (free it with free()); 'r' copies the result over `text`
// and returns `text`, provided it fits in `textSize` bytes (0: only strlen(text) + 1 is known
// to be there), else nullptr and `text` is unchanged. nullptr for any other mode or argument.
char* StrReplace(const char* mode, char* text, const char* pattern, const char* repl, size_t textSize = 0);

// Seconds since 1970 of a local broken-down time (year - 1900, month 0-11). The daylight flag
// is ignored: the time zone decides. -1 when the record is not a valid calendar time.
int64_t TmToTime(const struct tm* localTm);
// The local time of a moment, in a record of the calling thread (overwritten by its next call).
// Calendar fields, day of week and day of year are filled; the daylight flag is -1 (not known).
// nullptr when `t` is missing or outside the years 1601 to 30827.
struct tm* TimeToTm(const int64_t* t);

int CountCharInString(const char* text, char c);

// Adds `seconds` (> 0) to a local 14-digit time text and writes the result into `out`, which
// must be of size exactly 15 (zero-filled here). 1 on success; 0, with `out` untouched, for a
// bad argument or text.
int AddSecondsToTimeString(const char* in, char* out, int outSize, int64_t seconds);

// A decimal amount in hundredths: "12.34" 1234, "12.5" 1250, "7" 700, "1.999" 199 (further
// decimals are cut). Malformed text, a whole part longer than 19 characters, or a value that
// does not fit an int gives 0 and an "EROR" log line.
int ConvStrToDecimalInt(const char* text);

// ---- CRC-32 -------------------------------------------------------------------------------
//
// The CRC-32 of zip and IEEE 802.3 (reflected polynomial 0xEDB88320, register preset to all ones,
// result complemented). A calculator belongs to one caller; chain a computation by passing the
// previous result as the start value (0 for a new one).

struct crc32_ctx {
  uint32_t polynomial;  // 0: the table is not built yet
  uint32_t* table;      // 256 entries
};

// A zeroed calculator with its table allocated; nullptr when memory runs out.
crc32_ctx* crc32_create();
void crc32_destroy(crc32_ctx* crc);
// Builds the table for a reflected polynomial. 0 without a calculator, else 1.
int crc32_make_table(crc32_ctx* crc, uint32_t polynomial);
// Length 0 returns `start`; no calculator returns 0.
uint32_t crc32_update(crc32_ctx* crc, const void* data, size_t length, uint32_t start);

// ---- files and paths ----------------------------------------------------------------------

// Full Windows path of the running program; empty when there is none or it has 260 characters
// or more.
std::wstring GetModulePath(std::wstring& out);
// CRC-32 of the whole file as "%08X" into `out` (at most outSize - 1 characters and a
// terminator); "00000000" when the file cannot be read.
void GetFileCRC32(const wchar_t* path, wchar_t* out, size_t outSize = 9);
// The path up to and including its last '/' (or, when it has none, its last '\'); empty when it
// has neither.
std::wstring GetPathDirectory(std::wstring& out, const std::wstring& path);
// The part after that separator; the whole path when it has none.
std::wstring GetPathFileName(std::wstring& out, const std::wstring& path);
// Ends the text at the last occurrence of `c`; nothing happens when it does not occur.
std::wstring& CutAtLastChar(std::wstring& text, wchar_t c);
wchar_t* CutAtLastChar(wchar_t* text, wchar_t c);
// Creates the folder and every missing folder above it. A folder that exists counts as created.
// 1, or 0 at the first other failure (last error set).
int CreateDirectoryTree(const wchar_t* path);
// 1 folder, 2 file, 0 absent (logged) or anything else.
int GetDirORFile(const wchar_t* path);
// Size of an existing file, opened for reading shared only with readers; 0 on failure (logged).
ULONGLONG GetFileSize(const wchar_t* path);
// Reads up to `count` bytes (the size of `buffer`) from byte `offset`. Returns the bytes read;
// 0 for a count of 0 or less; -1 when the file cannot be opened, positioned or read (logged).
int GetBinaryFromFile(const wchar_t* path, void* buffer, LONG offset, LONG count);
// The whole file into `bytes`; false when it cannot be opened or read, or holds more than
// `limit` bytes (then `bytes` holds what was read so far).
bool ReadWholeFile(const wchar_t* path, size_t limit, std::string& bytes);
// Last-write time of the first match of `path` (wildcards allowed) as two 14-digit texts,
// written through FormatFileTimeUtcLocal into buffers of 15 zero-filled characters. 1, or 0 when
// nothing matches (logged).
int GetFileLastWriteTime(const wchar_t* path, char* localText, char* utcText);
// Deletes a file. Nonzero on success; 0 on failure with the last error set (an empty path logs).
BOOL DeleteFileVG(const wchar_t* path);
// Moves `source` to `target`, creating `targetFolder` first. When the move fails (the target
// exists, or another volume) the file is copied over the target and the source deleted.
// Returns the host-protocol result character: '1' done, 'D' failed (logged).
char MoveFileVG(const wchar_t* source, const wchar_t* target, const wchar_t* targetFolder);

// ---- system identity ----------------------------------------------------------------------

// The module's file version as "%02d%02d%02d%02d" (major, minor, build, revision): exactly
// min(8, outSize) characters, never terminated and never more. The running program's version is
// built in (OSPREL_FILE_VERSION); other files carry none here. When the version cannot be read,
// logs and leaves `out` unchanged.
void GetVersionInfo(const wchar_t* modulePath, char* out, size_t outSize = 8);
// "<platform> <major>.<minor> <build> <service pack>", trimmed. 1, or 0 when unknown.
int GetOSVersionString(std::wstring& out);
// The value "Name" of HKEY_LOCAL_MACHINE\Ident (at most 128 characters). 1, or 0 when missing.
int GetDeviceName(std::wstring& out);
// "XX-XX-XX-XX-XX-XX" of the network adapter: the last Ethernet adapter, else the last
// wireless one, else the first other, in interface order. Loopback is never one, nor an adapter
// that is switched off while another is up. 1, or 0 with `out` empty.
// Setting MAC_ADDRESS replaces the host's adapters by one with that address ("none": no adapter).
int GetMacAddress(std::wstring& out);
// Resolves a host (a name or dotted address; "http://", "https://" and anything from the first
// '/' on are dropped) to dotted IPv4 text in `out` (at most outSize - 1 characters; the caller
// zero-fills it). 1 on success; 0 when the name cannot be resolved (logged), `out` then as it was.
int LookUp_HOST(const wchar_t* server, char* out, size_t outSize = 16);

// ---- other --------------------------------------------------------------------------------

// Waits `ms` milliseconds (at least 5) of the platform clock while dispatching the calling
// thread's window messages. A WM_QUIT ends the wait early and is posted again for the outer loop.
// With a manual clock the wait advances the clock itself, in steps of 10 ms, like Sleep.
void WaitWithMessagePump(DWORD ms);
// Reads `key` of `section` from an ini file (ANSI code page; names compared ignoring case; lines
// starting with ';' skipped). The value is the text after the first '=', lower-cased and trimmed,
// cut to size - 1 characters. 1 when found; 0 with the default copied when the section or key
// is missing; 0 with `out` untouched when the file cannot be opened.
int ReadIniValue(const wchar_t* section, const wchar_t* key, const wchar_t* def, wchar_t* out, int size,
                 const wchar_t* iniPath);

// ---- settings -----------------------------------------------------------------------------

// A system setting of the agent: environment variable OSPREL_<name>, or `def` when it is unset
// or empty. Secrets read this way are never logged by their callers.
std::string GetAgentSetting(const char* name, const char* def);
// The same as a decimal number; `def` when unset, malformed or outside [lo, hi].
long GetAgentSettingInt(const char* name, long def, long lo, long hi);
