// "UP_FROMUSB": waits for an SD card or USB stick and stages its package.
#include "UpdateLog.h"
#include "UpdateStates.h"
#include "win/text.h"

#include <vector>

namespace {
const wchar_t kNotFound[] =
    L"Cannot find the SD or USB drive.\n\n\nPlease re-plug it in the SD or USB slot\nbefore pressing the S/W Update "
    L"button.\n\nAfter 60 seconds, the ATM will install AP software from the Corvane software repository.";

// Gives the staged copy the package's name, in place of what stood there. What stood there first
// takes its claim name and is deleted only once the copy has the name: cut short in between, the
// claim beside the copy's work name is given its name back by whoever takes the packages next.
BOOL PutInPlace(const std::wstring& fresh, const std::wstring& target) {
  const bool there = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!there || updpkg::ClaimPackage(target)) {
    updpkg::Step(L"placing", target);
    if (MoveFileW(fresh.c_str(), target.c_str())) {
      if (there) updpkg::DeleteTree(updpkg::ClaimPath(target));
      return TRUE;
    }
    if (there) updpkg::UnclaimPackage(target);
  }
  UPD_ERR(L"CUP_FromUSB::CheckFormUSB", L"[UPDATE] Failed to Copy [%s] -> [%s]\n", fresh.c_str(), target.c_str());
  updpkg::DeleteTree(fresh);
  return FALSE;
}
}  // namespace

CUP_FromUSB::CUP_FromUSB() : CFileMgr(L"UP_FROMUSB") { CUpdateStateManager::RegisterState(m_strStateName, this); }

std::wstring CUP_FromUSB::Process(CUpdateStateManager* context) {
  // Back to waiting for a medium (also after a recovery that failed): the agent may store what
  // the host delivers meanwhile.
  ReleasePackageFolder();
  EmptyStagingRoot(context->m_strLocalPath);
  switch (WaitForMedia(context->m_strSdPath, context->m_strUsbPath)) {
    case MEDIA_SD:
      return CheckFormUSB(context, context->m_strSdPath) ? L"UP_VALIDATE" : L"UP_REBOOT";
    case MEDIA_USB:
      return CheckFormUSB(context, context->m_strUsbPath) ? L"UP_VALIDATE" : L"UP_REBOOT";
    case MEDIA_TIMEOUT:
      return L"UP_EMERGENCY";
    default:
      return L"UP_REBOOT";
  }
}

void CUP_FromUSB::EmptyStagingRoot(const std::wstring& packageFolder) {
  std::wstring root, spared;
  if (MappedFolded(UPDATE_STAGING_ROOT, root) && MappedFolded(packageFolder, spared) && PathWithin(spared, root))
    EmptyAllBut(UPDATE_STAGING_ROOT, spared);
  else
    DeleteFileInDirectory(UPDATE_STAGING_ROOT, L"*.*", 0, nullptr, 0);
}

// Deletes everything in `folder` but the folder `spared` (mapped and folded) and, in the folders on
// the way to it, what is not on the way.
void CUP_FromUSB::EmptyAllBut(const std::wstring& folder, const std::wstring& spared) {
  std::wstring mapped;
  if (MappedFolded(folder, mapped) && mapped == spared) return;
  std::vector<std::pair<std::wstring, bool>> entries;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((folder + L"\\*.*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..")
      entries.emplace_back(folder + L"\\" + name, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  for (const auto& entry : entries) {
    const std::wstring& path = entry.first;
    if (!entry.second) {
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path.c_str());
    } else if (MappedFolded(path, mapped) && PathWithin(spared, mapped)) {
      EmptyAllBut(path, spared);
    } else {
      DeleteFileInDirectory(path, L"*.*", 0, nullptr, 0);
      RemoveDirectoryW(path.c_str());
    }
  }
}

CUP_FromUSB::MediaResult CUP_FromUSB::WaitForMedia(const std::wstring& sdPath, const std::wstring& usbPath) {
  PresetScreen(L"S_YESNO");
  SetButtonState(5, FALSE);
  SetButtonState(6, FALSE);
  SetValue(1, L"Searching USB memory drive");
  ShowScreen(L"S_YESNO");
  for (;;) {
    SetButtonState(5, FALSE);
    SetButtonState(6, FALSE);
    SetValue(1, L"");
    UpdateScreen();
    UpdateDelay(100);
    for (int round = 0; round < 10; ++round) {
      SetValue(1, L"Searching SD drive");
      UpdateScreen();
      UpdateDelay(100);
      if (IsFileExist(sdPath)) return MEDIA_SD;
      UpdateDelay(1000);
      SetValue(1, L"Searching USB memory drive");
      UpdateScreen();
      UpdateDelay(100);
      if (IsFileExist(usbPath)) return MEDIA_USB;
      UpdateDelay(1000);
    }
    SetButtonState(5, TRUE);
    SetButtonState(6, TRUE);
    SetValue(1, kNotFound);
    UpdateScreen();
    UpdateDelay(100);
    const std::wstring command = WaitScreenCommand(60);
    if (command == L"EXIT") return MEDIA_CANCELLED;
    if (command == L"TIMEOVER") return MEDIA_TIMEOUT;
  }
}

BOOL CUP_FromUSB::CheckFormUSB(CUpdateStateManager* context, const std::wstring& medium) {
  static const wchar_t kFunc[] = L"CUP_FromUSB::CheckFormUSB";
  const int type = FindPackageType(medium);
  context->m_nPackageType = type;
  if (type < 0) return FALSE;
  CreateDirectoryW(UPDATE_STAGING_ROOT, nullptr);
  CreateDirectoryW(context->m_strLocalPath.c_str(), nullptr);
  if (!TakePackageFolder(context->m_strLocalPath)) return FALSE;
  const std::wstring source = GetPackagePath(medium, type);
  const std::wstring target = GetPackagePath(context->m_strLocalPath, type);
  // A full package from the medium may take the place of an install cut short (the install does
  // that); a patch would be applied over the half application folder. The medium's own patch cut
  // short (the mark names its target) is redone from the kept package, which stands there
  // unchanged.
  const std::wstring kept = CutShortPackage(context->m_strLocalPath);
  const bool redo = IsPatchType(type) && plat::EqualIgnoringCase(kept, target);
  if (IsPatchType(type) && !kept.empty() && !redo) {
    RefusePatch(*this, context, source, kept, kFunc);
    context->m_nPackageType = -1;
    return FALSE;
  }

  PresetFileCtrl(*this, L"Gathering update information");
  ShowScreen(L"S_FILECTRL");
  UpdateDelay(100);
  if (redo) {
    UPD_DEBUG(kFunc, L" -- THE INSTALL OF (%s) WAS CUT SHORT: IT IS DONE AGAIN\n", kept.c_str());
    return TRUE;
  }

  // The copy is made under a name of its own and takes the package's name once whole: a staging
  // cut short leaves nothing that a later run takes for a package.
  const std::wstring fresh = updpkg::NewPath(target);
  if (type == PACKAGE_MASTER_DIR || type == PACKAGE_PATCH_DIR) {
    CreateDirectoryW(fresh.c_str(), nullptr);
    int total = 0;
    CountFileInDirectory(source, L"*.*", &total);
    int done = 0;
    if (!CopyFileInDirectory(source, L"*.*", fresh, 1, &done, total)) {
      UPD_ERR(kFunc, L"[UPDATE] Failed to Copy Directory [%s] -> [%s]\n", source.c_str(), target.c_str());
      updpkg::DeleteTree(fresh);
      return FALSE;
    }
    // The medium's package replaces whatever an earlier staging left in the target.
    // "UpdateInfo.dat" and "DeleteProf.dat" stay in the package folder, where the install reads
    // them (as for a downloaded package).
    return PutInPlace(fresh, target);
  }

  SetValue(2, L"[ Staging... ]");
  SetValue(3, L"");
  UpdateScreen();
  UpdateDelay(100);
  // Always the medium's package, never one an earlier staging left.
  if (!CopyFileW(source.c_str(), fresh.c_str(), FALSE)) {
    UPD_ERR(kFunc, L"[UPDATE] Failed to Copy [%s] -> [%s]\n", source.c_str(), target.c_str());
    updpkg::DeleteTree(fresh);
    return FALSE;
  }
  return PutInPlace(fresh, target);
}
