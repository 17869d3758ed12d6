// "UP_UPDATE": installs the package folder into "\ATM".
#include "TextFileReader.h"
#include "UpdateLog.h"
#include "UpdateStates.h"
#include "win/text.h"

namespace {
// The package folder of a type: MASTER for the full package, PATCH for a patch.
int FolderTypeOf(int type) { return type <= PACKAGE_MASTER_DIR ? PACKAGE_MASTER_DIR : PACKAGE_PATCH_DIR; }
}  // namespace

CUP_Update::CUP_Update() : CFileMgr(L"UP_UPDATE") { CUpdateStateManager::RegisterState(m_strStateName, this); }

std::wstring CUP_Update::Process(CUpdateStateManager* context) {
  if (!UpdateFile(context)) {
    DeleteFileW(UPDATE_ATM_FOLDER L"\\Pelvor.exe");
    DeleteFileW(UPDATE_ATM_FOLDER L"\\Pelvor.exe");
    UPD_ERR(L"CUP_Update::Process", L"UPDATE FAILED.. RETRY.. SO DELETE PELVOR.EXE\n");
  }
  return L"UP_REBOOT";
}

std::wstring CUP_Update::GetUpdateTitle(CUpdateStateManager* context, const std::wstring& localPath) {
  static const wchar_t kFunc[] = L"CUP_Update::GetUpdateTitle";
  const std::wstring path = GetPackagePath(localPath, FolderTypeOf(context->m_nPackageType)) + L"\\UpdateInfo.dat";
  UPD_DEBUG(kFunc, L" -- Update Info Path (%s)\n", path.c_str());
  std::wstring title;
  CTextFileReader reader;
  if (reader.Open(path)) {
    if (!reader.ReadLine(title)) title.clear();
    UPD_DEBUG(kFunc, L" -- File Open Success (Title : %s)\n", title.c_str());
  } else {
    UPD_DEBUG(kFunc, L" -- UpdateInfo File Open Failed (Title : %s)\n", title.c_str());
  }
  reader.Close();
  DeleteFileW(path.c_str());
  return title;
}

void CUP_Update::DeleteFileBeforePatch(CUpdateStateManager* context, const std::wstring& localPath) {
  static const wchar_t kFunc[] = L"CUP_Update::DeleteFileBeforePatch";
  const std::wstring path = GetPackagePath(localPath, FolderTypeOf(context->m_nPackageType)) + L"\\DeleteProf.dat";
  UPD_DEBUG(kFunc, L" -- DeleteProf Path (%s)\n", path.c_str());
  CTextFileReader reader;
  if (!reader.Open(path)) {
    UPD_DEBUG(kFunc, L" -- DeleteProf File Open Failed\n");
  } else {
    UPD_DEBUG(kFunc, L" -- DeleteProf File Open Success\n");
    std::wstring line;
    while (reader.ReadLine(line)) {
      while (!line.empty() && (line.back() == L' ' || line.back() == L'\t')) line.pop_back();
      UPD_DEBUG(kFunc, L" -- DeleteProf File Info Read Success (%s)\n", line.c_str());
      // A line without a backslash, or ending in one, names nothing to delete.
      const size_t slash = line.find_last_of(L'\\');
      if (slash == std::wstring::npos || slash + 1 == line.size()) continue;
      if (IsDirectory(line)) {
        DeleteFileInDirectory(line, L"*.*", 1, nullptr, 0);
        UPD_DEBUG(kFunc, L" -- DeleteProf Folder Detected\n");
        continue;
      }
      const std::wstring folder = line.substr(0, slash);
      const std::wstring mask = line.substr(slash + 1);
      UPD_DEBUG(kFunc, L" -- DeleteProf File Information (%s) (%s)\n", mask.c_str(), folder.c_str());
      DeleteMatchingFilesInTree(folder, mask, 1);
    }
    reader.Close();
  }
  DeleteFileW(path.c_str());
}

BOOL CUP_Update::UpdateFile(CUpdateStateManager* context) {
  static const wchar_t kFunc[] = L"CUP_Update::UpdateFile";
  const std::wstring local = context->m_strLocalPath;
  const int type = context->m_nPackageType;
  if (type < PACKAGE_MASTER_ZIP || type > PACKAGE_PATCH_DIR) return FALSE;

  const std::wstring title = GetUpdateTitle(context, local);
  context->m_strTitle = title;
  SetValue(1, title);
  UpdateScreen();
  UpdateDelay(10);

  if (type == PACKAGE_MASTER_ZIP || type == PACKAGE_MASTER_DIR) {
    const std::wstring source = GetPackagePath(local, PACKAGE_MASTER_DIR);
    UPD_DEBUG(kFunc, L" -- DELETING ATM FOLDER...\n");
    SetValue(2, L"[ Cleaning... ]");
    SetValue(3, L"");
    UpdateScreen();
    UpdateDelay(100);
    DeleteDirectory(UPDATE_ATM_FOLDER);
    UPD_DEBUG(kFunc, L" -- DELETING ATM FOLDER... DONE\n");
    int remaining = 0;
    CountFileInDirectory(UPDATE_ATM_FOLDER, L"*.*", &remaining);
    UPD_DEBUG(kFunc, L" -- REMAINING FILES IN ATM PARTITION: %d\n", remaining);
    if (remaining > 1) return FALSE;
    UPD_DEBUG(kFunc, L" -- COPY FILES TO ATM FOLDER: (%s) -> (%s)\n", source.c_str(), UPDATE_ATM_FOLDER);
    UPD_DEBUG(kFunc, L" -- COPYING UPDATE FILES...\n");
    SetValue(2, L"[ Installing... ]");
    SetValue(3, L"");
    UpdateScreen();
    UpdateDelay(100);
    if (!CopyDirectory(source + L"\\*.*", UPDATE_ATM_FOLDER)) {
      // "\ATM" is gone and only partly refilled: the update failed.
      UPD_ERR(kFunc, L" -- COPYING UPDATE FILES... FAILED\n");
      return FALSE;
    }
    UPD_DEBUG(kFunc, L" -- COPYING UPDATE FILES... DONE\n");
    SetValue(2, L"[ Finalizing... ]");
    SetValue(3, L"");
    UpdateScreen();
    UpdateDelay(100);
  } else {
    const std::wstring source = GetPackagePath(local, PACKAGE_PATCH_DIR);
    DeleteFileBeforePatch(context, local);
    UpdateDelay(2000);
    UPD_DEBUG(kFunc, L" -- COPY FILES TO ATM FOLDER. src(%s) -> dst(%s)\n", source.c_str(), UPDATE_ATM_FOLDER);
    int total = 0;
    CountFileInDirectory(source, L"*.*", &total);
    int done = 0;
    if (!CopyFileInDirectory(source, L"*.*", UPDATE_ATM_FOLDER, 1, &done, total)) {
      UPD_ERR(kFunc, L"[UPDATE] Failed to FileCopy in ATM [PATCH FILE]\n");
      return FALSE;
    }
  }
  context->m_nResult = 1;
  return TRUE;
}
