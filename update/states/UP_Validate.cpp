// "UP_VALIDATE": unpacks a zip package into its package folder under the local staging folder.
#include "UpdateLog.h"
#include "UpdateStates.h"
#include "maker/Tobrel.h"
#include "win/text.h"

CUP_Validate::CUP_Validate() : CFileMgr(L"UP_VALIDATE") { CUpdateStateManager::RegisterState(m_strStateName, this); }

std::wstring CUP_Validate::Process(CUpdateStateManager* context) {
  return CheckValidate(context) ? L"UP_UPDATE" : L"UP_REBOOT";
}

BOOL CUP_Validate::CheckValidate(CUpdateStateManager* context) {
  const int type = context->m_nPackageType;
  if (type == PACKAGE_MASTER_DIR || type == PACKAGE_PATCH_DIR) return TRUE;
  if (type != PACKAGE_MASTER_ZIP && type != PACKAGE_PATCH_ZIP) return FALSE;

  const std::wstring& local = context->m_strLocalPath;
  const std::wstring folder = GetPackagePath(local, type + 1);
  const std::wstring zipPath = GetPackagePath(local, type);
  CreateDirectoryW(UPDATE_STAGING_ROOT, nullptr);
  CreateDirectoryW(local.c_str(), nullptr);
  // The folder may be the package of an install cut short (a medium's folder master, now under a
  // zip of its name): the mark names the zip after it before it is emptied, or a cut there would
  // leave a mark for nothing and the half "\ATM" open to a patch.
  if (type == PACKAGE_MASTER_ZIP && plat::EqualIgnoringCase(CutShortPackage(local), folder) &&
      !updpkg::MarkInstall(local, {folder, zipPath})) {
    UPD_ERR(L"CUP_Validate::CheckValidate", L" -- FAILED TO MARK THE INSTALL IN (%s) (%ld)\n", local.c_str(),
            long(GetLastError()));
    return FALSE;
  }
  // Files of an earlier package in the folder would be installed with this one.
  updpkg::RemovePackage(folder);
  CreateDirectoryW(folder.c_str(), nullptr);

  PresetFileCtrl(*this, L"Check update files");
  SetValue(2, L"[ Extracting... ]");
  ShowScreen(L"S_FILECTRL");

  int count = 0;
  bool all = true;
  if (HUZIP zip = uzOpenZip(zipPath.c_str(), nullptr)) {
    UZ_ZIPENTRY entry{};
    if (uzGetZipItem(zip, -1, &entry) == 0) count = entry.index;
    for (int i = 0; i < count; ++i) {
      UZ_ZIPENTRY item{};
      // Item names come cleaned: none leads out of the package folder.
      DWORD rc = uzGetZipItem(zip, i, &item);
      if (rc == 0) rc = uzUnzipItem(zip, i, (folder + L"\\" + item.name).c_str());
      if (rc != 0) {
        UPD_ERR(L"CUP_Validate::CheckValidate", L"UnzipItem Failed.. Return(0x%08X)\n", rc);
        all = false;
        break;
      }
      UpdateDelay(10);
    }
    uzCloseZip(zip);
  }
  return count > 0 && all ? TRUE : FALSE;
}
