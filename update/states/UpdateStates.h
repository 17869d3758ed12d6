// The eight states of the update program. Each is one static object (states/States.cpp) that
// registers itself under its name; the helpers named here are public so that tests can call them.
#pragma once

#include <windows.h>

#include <string>

#include "FileMgr.h"
#include "UpdatePackages.h"
#include "UpdateStateManager.h"
#include "maker/Wenlo.h"

// The staging root that the removable-media path empties and creates.
#define UPDATE_STAGING_ROOT L"\\Update"
// The application folder that an update replaces or patches.
#define UPDATE_ATM_FOLDER L"\\ATM"

// The variable of the wait line "Please wait until ATM reboot": one lower on the machine kinds 10
// and 11, whose screens put it further down (APValue2/3 on "S_INFO", APValue5/6 on "S_FILECTRL").
int InfoWaitLine();
int FileCtrlWaitLine();
// "S_FILECTRL" with the first texts of a staging or install: APValue1 the title, APValue2 and
// APValue3 empty, the wait line.
void PresetFileCtrl(CScreenHelper& screen, const std::wstring& title);

class CUP_Init : public CFileMgr {
 public:
  CUP_Init();
  std::wstring Process(CUpdateStateManager* context) override;
};

class CUP_FromRMS : public CFileMgr {
 public:
  CUP_FromRMS();
  std::wstring Process(CUpdateStateManager* context) override;
  // Sets m_nPackageType to the first type found in the downloaded-update folder (-1: none).
  BOOL CheckFromRMS(CUpdateStateManager* context);
};

class CUP_FromUSB : public CFileMgr {
 public:
  enum MediaResult { MEDIA_SD, MEDIA_USB, MEDIA_CANCELLED, MEDIA_TIMEOUT };
  CUP_FromUSB();
  std::wstring Process(CUpdateStateManager* context) override;
  MediaResult WaitForMedia(const std::wstring& sdPath, const std::wstring& usbPath);
  // Stages the medium's package into the local staging folder.
  BOOL CheckFormUSB(CUpdateStateManager* context, const std::wstring& medium);
  // Empties the staging root "\Update", all but the package folder of the hand-off where it lies
  // inside it (on Windows CE 6, "\UPDATE\KV4810CE"): that folder's leftovers are the hand-off's,
  // cleared under its mutex, and its packages may be the host's, delivered and announced.
  void EmptyStagingRoot(const std::wstring& packageFolder);

 private:
  void EmptyAllBut(const std::wstring& folder, const std::wstring& spared);
};

class CUP_Validate : public CFileMgr {
 public:
  CUP_Validate();
  std::wstring Process(CUpdateStateManager* context) override;
  BOOL CheckValidate(CUpdateStateManager* context);
};

class CUP_Update : public CFileMgr {
 public:
  CUP_Update();
  std::wstring Process(CUpdateStateManager* context) override;
  std::wstring GetUpdateTitle(CUpdateStateManager* context, const std::wstring& localPath);
  void DeleteFileBeforePatch(CUpdateStateManager* context, const std::wstring& localPath);
  BOOL UpdateFile(CUpdateStateManager* context);

 private:
  // Set by UpdateFile once it begins to change "\ATM": a package refused before leaves it as it was.
  bool m_bAtmChanged = false;
};

class CUP_Reboot : public CFileMgr {
 public:
  CUP_Reboot();
  std::wstring Process(CUpdateStateManager* context) override;
};

struct UpdateSourceInfo;

class CUP_Emergency : public CFileMgr {
 public:
  CUP_Emergency();
  std::wstring Process(CUpdateStateManager* context) override;
  // The recovery's network bring-up: with valid NVRAM its settings, then static settings, each
  // waited for up to 60 s; then DHCP, whose wait gives the result.
  BOOL WaitForNetwork(const std::wstring& host);
  // The library's configuration (results 0 and 5), else the built-in source of this machine.
  BOOL MakeUpdateSourceInfo(UpdateSourceInfo* info);
  std::wstring GetCountryCode();
  BOOL GetCountryCodeFromCDU(std::wstring& code);
  static BOOL CountryFromCduVersion(const std::wstring& version, std::wstring& code);
  BOOL GetCountryCodeFromCurrency(std::wstring& code);
  // The default repository host: setting UPDATE_REPOSITORY_HOST.
  static std::wstring DefaultRepositoryHost();

  BYTE m_bValidNvram = 0;
};

class CUP_Remote : public CFileMgr {
 public:
  CUP_Remote();
  std::wstring Process(CUpdateStateManager* context) override;

  BYTE m_bValidNvram = 0;
};

// The NVRAM check of Tobrel: non-zero when the banking application's parameters are valid.
BYTE CheckNvramValid();
// A Windows path as the device root maps it, case-folded and without a trailing separator, so
// that two spellings of one folder compare equal (the file system ignores case). False when it
// maps nowhere.
bool MappedFolded(const std::wstring& path, std::wstring& out);
// `inner` is `outer` or lies below it (both from MappedFolded).
bool PathWithin(const std::wstring& inner, const std::wstring& outer);
// The first package type 0..3 whose path under `folder` exists as what the type names (a zip
// file, a folder); -1 when none does.
int FindPackageType(const std::wstring& folder);
// The package hand-off with the agent (UpdatePackages.h): taken, and what a removal or placement
// cut short left in the folder removed, before the run looks for or stages a package there; held
// until the run waits for a medium again or ends. False (logged with the outcome of the last wait)
// when it cannot be taken within kPackageFolderWaitMs.
bool TakePackageFolder(const std::wstring& folder);
void ReleasePackageFolder();
const DWORD kPackageFolderWaitMs = 300000;
// Whether the run takes the package names of Windows CE 7 (MASTER7, PATCH7).
bool RunIsCe7();
// The package an install cut short in the folder belongs to (UpdatePackages.h); empty when none.
std::wstring CutShortPackage(const std::wstring& folder);
inline bool IsPatchType(int type) { return type == PACKAGE_PATCH_ZIP || type == PACKAGE_PATCH_DIR; }
// Refuses the patch `patch` while the install of `kept` stands cut short (a patch over the half
// application folder would be reported a success): logged under `func`, shown on the screen, and
// the final screen's title says why; the run fails.
void RefusePatch(CScreenHelper& screen, CUpdateStateManager* context, const std::wstring& patch,
                 const std::wstring& kept, const wchar_t* func);
// Whether the folder or one below it holds a file; a file of the folder itself named `except`
// (in any case of letters) does not count.
bool FolderHoldsAFile(const std::wstring& folder, const wchar_t* except = nullptr);
// Removes the four package names from the folder, so that the search after a repository staging
// finds the staged package and not one an earlier download left there.
void RemoveStalePackages(const std::wstring& folder);
// Whether the folder a repository staging reports is the local staging folder (ignoring case and
// a trailing separator).
bool IsLocalStagingFolder(const std::wstring& folder, const std::wstring& local);
// Shows a step of the repository states on the screen (value 2, value 3 emptied) for a moment.
void ShowStep(CScreenHelper& screen, const wchar_t* text);
// Stages the manifest's package into the local staging folder and takes its package type; false
// (logged under `func`) when staging fails, lands elsewhere or holds no package.
bool StageRepositoryPackage(CScreenHelper& screen, CUpdateRepoService& service, const Manifest& manifest,
                            CUpdateStateManager* context, const wchar_t* func);
// The states' objects.
extern CUP_Init g_upInit;
extern CUP_FromRMS g_upFromRms;
extern CUP_FromUSB g_upFromUsb;
extern CUP_Emergency g_upEmergency;
extern CUP_Remote g_upRemote;
extern CUP_Validate g_upValidate;
extern CUP_Update g_upUpdate;
extern CUP_Reboot g_upReboot;
