// Osprel's window on the machine's own data: the NVRAM system areas 2, 3, 4, 5, 6 and 8 of the
// ATM application (software versions, operation mode, identity texts, error totals and the
// remote-command mailbox), memory and disk figures, and the local IP address from the registry.
// It also owns the journal manager and a machine-configuration probe.
//
// Every NVRAM place is an area, a byte offset and a width; texts are narrow ANSI ending at the
// first zero byte (never read past their slot or the area's end), numbers little-endian and
// often at odd offsets. An operation whose area is not mapped answers empty (or 0 / FALSE).
//
// No lock: each instance is used by one link's work at a time, and the NVRAM places are shared
// with the ATM application without synchronisation, one 16-bit store at a time.
#pragma once

#include <windows.h>

#include <string>

#include "JnlMgr.h"
#include "KVConfig.h"
#include "TQ6100DLLAPi.h"

// NVRAM places of this accessor (byte offsets inside each 4096-byte area).
namespace atminfo {
constexpr int kAreaSize = 4096;
constexpr int kRemoteCmdBlockOffset = 2839;  // area 2
constexpr int kRemoteCmdMailbox = 66;        // in the block: area 2 offset 2905, u16
constexpr int kAppVersionOffset = 3839;      // area 2; first character: the lineage letter
constexpr int kAppVersion2Offset = 3903;     // area 2
constexpr int kVersionSlot = 64;             // area 2 version texts
constexpr int kModuleVersionSlot = 16;       // area 5 version texts
constexpr int kModeOffset = 38;              // area 3, u16
constexpr int kSerialOffset = 40;            // area 3
constexpr int kTerminalIdOffset = 316;       // area 3
constexpr int kIdentitySlot = 22;            // serial number and terminal identifier
constexpr int kTransactionOffset = 1052;     // area 3: decimal, non-zero inside a transaction
constexpr int kTransactionSlot = 16;
constexpr int kMachineTextOffset = 128;  // area 8
constexpr int kMachineTextSlot = 68;     // up to the next field at 196
constexpr int kErrSumDateOffset = 530;   // area 4: MMDDYYYY
constexpr int kErrSumTimeOffset = 540;   // area 4: hhmmss
constexpr int kErrSumSlot = 9;
constexpr int kErrCountOffset = 550;  // area 4, u16
constexpr int kErrEntryOffset = 556;  // area 4: 14-byte entries
constexpr int kErrEntrySize = 14;
constexpr int kErrCodeSlot = 8;         // the stack count follows at entry offset 8
constexpr int kErrStackOffset = 8;      // u16
constexpr int kErrMaxEntries = (kAreaSize - kErrEntryOffset) / kErrEntrySize;  // 252
}  // namespace atminfo

class CATMSoftwareInfoAPI {
 public:
  // Loads the main-board library (through the binding) and probes the machine; maps nothing.
  CATMSoftwareInfoAPI();
  // Does not release mapped areas: owners call Close first.
  ~CATMSoftwareInfoAPI();
  CATMSoftwareInfoAPI(const CATMSoftwareInfoAPI&) = delete;
  CATMSoftwareInfoAPI& operator=(const CATMSoftwareInfoAPI&) = delete;

  // Maps areas 2, 3, 4, 5, 6 and 8 and initialises the journal manager. Always 1: a failed
  // mapping only makes the operations that need that area answer empty. Mappings still held
  // from an earlier Open are released first.
  int Open();
  // Releases the six mappings and de-initialises the journal manager; the result of that.
  int Close();

  // Version text of module 0-9 or 21-28; empty for another number or without areas 2 and 5.
  std::wstring Get_SWVersion(int module);
  // "PWUP", "OUT", "SUP", "INT", "INS" or "UNK" for flag 0; empty for another flag or without
  // area 3.
  std::wstring Get_OperationMode(int flag);
  // 0 terminal identifier, 1 machine text, 2 serial number, 3 "WINCE7.0"/"WINCE6.0"; empty for
  // another type or without areas 3 and 8.
  std::wstring Get_MachineInfo(int type);
  // 0/3 total and 1/4 available physical memory in MB ("%.f"), 2 the load in percent ("%d").
  std::wstring Get_MemoryInformation(int type);
  // About the volume of `path`: 0 total MB, 1 used MB, 2 free MB, 3 used percent, all "%.f".
  // Empty for another type, or when the volume cannot be asked (logged).
  std::wstring Get_DiskInformation(LPCWSTR path, int type);
  // The mailbox word, 0 to 65535; 0 without area 2.
  int Get_RemoteCmd();
  // Stores an accepted code (2, 3, 6-12) into the mailbox and logs it; FALSE (logged, nothing
  // stored) for any other code or without area 2.
  BOOL Set_RemoteCmd(int code);
  // "<summary date><summary time><date><time>|<count>|" then "<code>|<stack count>|" per entry,
  // written over the start of `buffer` (ANSI). Returns its length, or 0 without area 4 or when
  // the text would not stay below `capacity` (logged).
  int Get_ErrorTotal(char* buffer, int capacity);
  // The local IPv4 address ("DhcpIPAddress" when DHCP is on, else "IPAddress"); empty when it
  // cannot be read.
  std::wstring Get_IPAddress();

  // Reads one value under HKEY_LOCAL_MACHINE into `data` (`size` bytes of room), trying the
  // query twice. TRUE when the last registry status is success.
  BOOL RegQueryValueExt(LPCWSTR subKey, LPCWSTR valueName, DWORD type, DWORD size, LPBYTE data);
  // A string value of at most 2048 bytes (the first string of a multi-string); empty on failure.
  std::wstring RegQueryString(LPCWSTR subKey, LPCWSTR valueName);

  // used / total (0 for a total of 0).
  static double CalcDiskRatio(ULONGLONG used, ULONGLONG total);
  // Bytes as whole megabytes, "%.f" of bytes / 1048576.
  static std::wstring FormatMegaBytes(ULONGLONG bytes);

  // ---- setup items (SetupItems.cpp, table in SetupItems.h) ---------------------------------
  // Lookups over the table; the "not found" answers are -1, "" and FALSE. Keys compare exactly.
  static int GetSetupItemCategory(int id);
  static int GetSetupItemArrayLength(int id);
  static const char* GetSetupItemKey(int id);
  static const char* GetSetupItemType(int id);
  static const char* GetSetupItemReadOnly(int id);
  static const char* GetSetupItemUIType(int id);
  static int GetSetupItemSnapshotSlot(int id);
  static const char* GetSetupCategoryName(int category);
  static int GetSetupItemArrayLengthByKey(const char* key);
  static int GetSetupItemIdByKey(const char* key);
  // TRUE when the item has no lineage letters or holds `letter` (never for the letter 0).
  static BOOL IsSetupItemForLineage(int id, char letter);
  // The item's value as trimmed ANSI text in this object's value buffer, valid until its next
  // setup operation; empty without areas 2, 3, 6 and 8 or for an unknown id. Reading id 72
  // verifies the update-sources list into a process-wide cache, 73 reads it, 74 reads and empties
  // it: read them in that order.
  const char* Get_SetupValue(int id);
  // Stores a scalar item. A read-only item is logged and answers TRUE without a store. FALSE,
  // nothing stored, without the areas, for an unknown or array id, or a value that does not fit.
  BOOL Set_SetupValue(int id, const char* value);
  // Stores element `index` of an array item; FALSE, nothing stored, for anything else, an index
  // beyond the item's length, or a value that does not fit the element.
  BOOL Set_SetupValue_array(int id, int index, const char* value);

  CJnlMgr& JnlMgr() { return m_JnlMgr; }
  CTQ6100DLLAPi& Binding() { return m_TQ6100DLLAPi; }
  CKVConfig& Config() { return *m_pKVConfig; }

 private:
  void ReleaseAreas();
  // Narrow text at `offset` of a mapped area, at most `slot` bytes and never past the area.
  static std::string AreaText(const BYTE* area, int offset, int slot);
  static WORD AreaWord(const BYTE* area, int offset);
  // Area 2, 3, 6 or 8 of the setup items; nullptr for another or an unmapped one.
  BYTE* SetupArea(int area) const;

  CJnlMgr m_JnlMgr;
  CTQ6100DLLAPi m_TQ6100DLLAPi;
  BYTE* m_pSystemArea2;
  BYTE* m_pRemoteCmdBlock;  // area 2 + 2839, only while area 2 is mapped
  BYTE* m_pSystemArea3;
  BYTE* m_pSystemArea4;
  BYTE* m_pSystemArea5;
  BYTE* m_pSystemArea6;
  BYTE* m_pSystemArea8;
  CKVConfig* m_pKVConfig;
  HKEY m_hKey;
  LONG m_lRegStatus;
  std::wstring m_strValueName;
  DWORD m_dwDHCP;
  BYTE m_szValue[1024];  // the setup-item operations' value buffer
};

// The process-wide accessor that the journal export opens and closes around each export to read
// the operation mode. Built on first use, which also installs it as the export's mode source (the
// agent calls it during start-up); destroyed at exit.
CATMSoftwareInfoAPI& GetProcessATMInfo();
