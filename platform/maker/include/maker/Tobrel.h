// Stand-in for the maker's common library "Tobrel": the logging, pause, function-key and SIU,
// thread, NVRAM-parameter, LAN and zip-extraction calls that the update program links against.
//
// Where the state lives, so that tests and the screen viewer (tools/screen_view) reach it:
// - log entries go to the platform's debug output;
// - the function-key queue is the file "<device root>/.platform/tobrel/fdk.queue", one key code
//   a byte, appended and consumed under an flock of the file, so another process can press keys;
// - NVRAM parameters are "<device root>/.platform/nvram/params.txt", lines "section,id=value";
//   a line "valid=0" marks the parameters invalid (CheckNVRam then gives 0), and so does a
//   missing file;
// - LAN settings are kept in the process; TobrelLanCalls tells which calls were made, in order.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#define TOBREL_API __attribute__((visibility("default")))

// ---- logging ----------------------------------------------------------------------------------
// The time stamp of a log entry ("[hh:mm:ss.mmm] ", local time) on the debug output.
TOBREL_API void KVDebugTimeStampPrint();
// The entry's message; the format follows the Windows rule (%s wide, %S narrow).
TOBREL_API void KVDebugPrintf(LPCWSTR format, ...);

// ---- pause ------------------------------------------------------------------------------------
// Returns after about that many milliseconds of the platform clock.
TOBREL_API void Delay_Msg(DWORD milliseconds);

// ---- function keys and SIU --------------------------------------------------------------------
TOBREL_API BOOL FDKInit();
TOBREL_API BOOL SIUInit();
// Drops every key waiting in the queue.
TOBREL_API void ClearFunctionKeyBuffer();
// The code of the next key pressed, 0 when none waits.
TOBREL_API BYTE GetFunctionKeyCode();
// Presses a key: appends its code to the queue (the stand-in's way in for tests and the viewer).
TOBREL_API BOOL TobrelPressFunctionKey(BYTE code);

// ---- thread base ------------------------------------------------------------------------------
// A thread object whose body is the derived class's Run. Resume starts it once; Join waits for
// the body to return. The derived class must make Run return before it is destroyed.
class TOBREL_API CKVCtrlThread {
 public:
  CKVCtrlThread();
  virtual ~CKVCtrlThread();
  CKVCtrlThread(const CKVCtrlThread&) = delete;
  CKVCtrlThread& operator=(const CKVCtrlThread&) = delete;

  // FALSE when the thread was already started or cannot be.
  BOOL Resume();
  // Waits for Run to return; nothing when the thread never started.
  void Join();
  bool IsRunning() const { return m_running.load(); }

 protected:
  virtual DWORD Run() = 0;

 private:
  std::thread m_thread;
  std::atomic<bool> m_running;
};

// ---- NVRAM parameters -------------------------------------------------------------------------
// The parameter block's address (here a marker; the parameters are read through MemGet*).
TOBREL_API void* GetMemoryAddress();
// Non-zero when the banking application's NVRAM parameters are valid.
TOBREL_API BOOL CheckNVRam();
// The parameter as text; the default (none: empty) when it is not set.
TOBREL_API std::wstring MemGetStr(int section, int id, LPCWSTR defaultText);
// The parameter as a 32-bit integer (decimal text); the default when it is not set or no number.
TOBREL_API int32_t MemGetInt(int section, int id, int32_t defaultValue);
// Stand-in setters for tests and device-root builders; FALSE when the file cannot be written.
TOBREL_API BOOL TobrelSetNvramParam(int section, int id, const std::wstring& value);
TOBREL_API BOOL TobrelSetNvramValid(BOOL valid);

// ---- LAN settings -----------------------------------------------------------------------------
TOBREL_API BOOL AtmSetDHCP(BOOL enable, int reserved);
TOBREL_API BOOL AtmSetIpAddress(LPCWSTR address);
TOBREL_API BOOL AtmSetSubnetMask(LPCWSTR mask);
TOBREL_API BOOL AtmSetGateWay(LPCWSTR gateway);
TOBREL_API BOOL AtmSetDNS(LPCWSTR primary, LPCWSTR secondary);
// Applies the settings made since the last reload.
TOBREL_API BOOL ReloadLanCard();
// The card's current address: the static address applied last, or under DHCP the setting
// TOBREL_DHCP_ADDRESS (empty by default: no lease).
TOBREL_API BOOL AtmGetDhcpIpAddress(std::wstring& address, int reserved);
// The wide text in the ANSI code page into `output` of `length` bytes (terminated, cut to fit);
// the number of bytes written without the terminator.
TOBREL_API int WideToMulti(char* output, LPCWSTR text, int length);
// Every LAN call made so far, e.g. "AtmSetDHCP(0)", "AtmSetIpAddress(10.0.0.5)", "ReloadLanCard".
TOBREL_API std::vector<std::wstring> TobrelLanCalls();
TOBREL_API void TobrelClearLanCalls();

// ---- zip extraction ---------------------------------------------------------------------------
typedef struct TobrelZip* HUZIP;

// One item of an archive. For index -1 the index field holds the number of items.
struct UZ_ZIPENTRY {
  int32_t index;
  WCHAR name[MAX_PATH];  // cleaned: never names a place above the target folder
  DWORD attr;
  FILETIME atime;
  FILETIME ctime;
  FILETIME mtime;
  int32_t comp_size;
  int32_t unc_size;
};

// Null when the file is no readable archive.
TOBREL_API HUZIP uzOpenZip(LPCWSTR path, const char* password);
// 0 on success, a non-zero result code otherwise.
TOBREL_API DWORD uzGetZipItem(HUZIP handle, int index, UZ_ZIPENTRY* entry);
// Writes the item to the target path (folders on the way are made); 0 when it was written whole.
TOBREL_API DWORD uzUnzipItem(HUZIP handle, int index, LPCWSTR target);
TOBREL_API DWORD uzCloseZip(HUZIP handle);
