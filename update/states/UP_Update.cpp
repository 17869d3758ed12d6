// "UP_UPDATE": installs the package folder into "\ATM".
#include <cstdlib>

#include "TextFileReader.h"
#include "UpdateLog.h"
#include "UpdateStates.h"
#include "win/path.h"
#include "win/text.h"

namespace {
// The package folder of a type: MASTER for the full package, PATCH for a patch.
int FolderTypeOf(int type) { return type <= PACKAGE_MASTER_DIR ? PACKAGE_MASTER_DIR : PACKAGE_PATCH_DIR; }

// The journal folder of the banking application.
const wchar_t kJournalFolder[] = L"\\ATM2\\JNL";

// The monitoring agent's program folder (its program, ini and certificates; its log lies in the
// device root): the setting UPDATE_AGENT_DIR, else this program's own folder, beside which the
// agent is installed.
std::wstring AgentProgramFolder() {
  const char* v = std::getenv("UPDATE_AGENT_DIR");
  if (v && *v) return plat::Utf8ToWide(v);
  wchar_t module[MAX_PATH] = {0};
  const DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring folder(module, n < MAX_PATH ? n : 0);
  const size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos || slash == 0 ? std::wstring(L"\\") : folder.substr(0, slash);
}

// A deletion-list line may clean up anywhere but in what the machine cannot do without: the
// device root as a whole (the agent's log lies there), the journal folder and the staging folder
// holding the package being installed (a line naming a folder that holds one of them, or lies
// inside one, is refused), and the agent's program folder (a line of that folder or of one holding
// it is refused; its sub-folders hold nothing of the agent's). Files of the agent's names elsewhere
// are the banking application's and go like any other.
bool IsSafeDeletion(const std::wstring& folder, const std::wstring& localPath) {
  std::wstring target, root, guard;
  if (!MappedFolded(folder, target) || !MappedFolded(L"\\", root) || target == root) return false;
  for (const std::wstring& g : {std::wstring(kJournalFolder), localPath}) {
    if (!g.empty() && (!MappedFolded(g, guard) || PathWithin(target, guard) || PathWithin(guard, target))) return false;
  }
  return MappedFolded(AgentProgramFolder(), guard) && !PathWithin(guard, target);
}
}  // namespace

CUP_Update::CUP_Update() : CFileMgr(L"UP_UPDATE") { CUpdateStateManager::RegisterState(m_strStateName, this); }

std::wstring CUP_Update::Process(CUpdateStateManager* context) {
  static const wchar_t kFunc[] = L"CUP_Update::Process";
  static const wchar_t kProgram[] = UPDATE_ATM_FOLDER L"\\Pelvor.exe";
  if (!UpdateFile(context)) {
    // A package refused before anything of "\ATM" changed leaves it as it was.
    if (!m_bAtmChanged) return L"UP_REBOOT";
    DeleteFileW(kProgram);
    DeleteFileW(kProgram);
    // Said only when it is so: a program left in place starts again after the reset.
    const DWORD error = GetLastError();
    if (GetFileAttributesW(kProgram) == INVALID_FILE_ATTRIBUTES)
      UPD_ERR(kFunc, L"UPDATE FAILED.. RETRY.. SO DELETE PELVOR.EXE\n");
    else
      UPD_ERR(kFunc, L"UPDATE FAILED.. PELVOR.EXE NOT DELETED. error[0x%08X][%ld]\n", error, error);
    return L"UP_REBOOT";
  }
  // The installed package is done with. Left in the staging folder (also the downloaded-update
  // folder), it would be found first by the next run and installed again in place of a package
  // delivered later. Only what was installed goes (the run has held the packages since it chose
  // it): a zip and the folder unpacked from it both take other names before either is deleted
  // (the zip first), so that a removal cut short leaves nothing a later run takes for a package.
  const int type = context->m_nPackageType;
  const std::wstring& local = context->m_strLocalPath;
  std::vector<std::wstring> installed;
  if (type == PACKAGE_MASTER_ZIP || type == PACKAGE_PATCH_ZIP) installed.push_back(GetPackagePath(local, type));
  installed.push_back(GetPackagePath(local, FolderTypeOf(type)));
  for (const std::wstring& path : installed)
    if (IsFileExist(path)) UPD_DEBUG(kFunc, L" -- REMOVING INSTALLED PACKAGE (%s)\n", path.c_str());
  if (!updpkg::RemovePackages(installed)) {
    for (const std::wstring& path : installed)
      if (IsFileExist(path)) UPD_ERR(kFunc, L" -- REMOVING INSTALLED PACKAGE (%s)... FAILED\n", path.c_str());
  }
  // The install is done: a later package may take this one's place.
  updpkg::UnmarkInstall(local);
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
      const bool folderLine = IsDirectory(line) != FALSE;
      if (!IsSafeDeletion(folderLine ? line : line.substr(0, slash), localPath)) {
        UPD_ERR(kFunc, L" -- DeleteProf Line Refused (%s)\n", line.c_str());
        continue;
      }
      if (folderLine) {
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
  m_bAtmChanged = false;
  if (type < PACKAGE_MASTER_ZIP || type > PACKAGE_PATCH_DIR) return FALSE;

  const std::wstring title = GetUpdateTitle(context, local);
  context->m_strTitle = title;
  SetValue(1, title);
  UpdateScreen();
  UpdateDelay(10);

  // "\ATM" changes only for a package folder, and for a full package only for one with files to
  // copy (the title file is gone by now): anything else would leave it empty or half cleaned.
  const bool master = type == PACKAGE_MASTER_ZIP || type == PACKAGE_MASTER_DIR;
  const std::wstring packageFolder = GetPackagePath(local, FolderTypeOf(type));
  // The deletion list is a control file like the title, no file of the release.
  if (!IsDirectory(packageFolder) || (master && !FolderHoldsAFile(packageFolder, L"DeleteProf.dat"))) {
    UPD_ERR(kFunc, L" -- NOTHING TO INSTALL IN (%s)\n", packageFolder.c_str());
    return FALSE;
  }
  // An install cut short before this run left "\ATM" half made. A full package rewrites it whole
  // and takes the place of the package kept for it (removed, the mark naming both meanwhile); a
  // patch other than the one cut short is refused before anything changes.
  const std::wstring current = GetPackagePath(local, type);
  const std::wstring kept = CutShortPackage(local);
  if (!kept.empty() && !plat::EqualIgnoringCase(kept, current)) {
    if (!master) {
      RefusePatch(*this, context, current, kept, kFunc);
      return FALSE;
    }
    if (!updpkg::MarkInstall(local, {current, kept})) {
      UPD_ERR(kFunc, L" -- FAILED TO MARK THE INSTALL IN (%s) (%ld)\n", local.c_str(), long(GetLastError()));
      return FALSE;
    }
    UPD_DEBUG(kFunc, L" -- REPLACING THE PACKAGE OF THE INSTALL CUT SHORT (%s)\n", kept.c_str());
    // The kept package goes, unless it is this install's package folder (a kept folder package of
    // the name this zip was unpacked into): that holds what this install copies now. So does the
    // folder unpacked from a kept zip.
    std::vector<std::wstring> replaced;
    if (!plat::EqualIgnoringCase(kept, packageFolder)) replaced.push_back(kept);
    if (kept.size() > 4 && plat::EqualIgnoringCase(kept.substr(kept.size() - 4), L".ZIP")) {
      const std::wstring unpacked = kept.substr(0, kept.size() - 4);
      if (!plat::EqualIgnoringCase(unpacked, packageFolder)) replaced.push_back(unpacked);
    }
    updpkg::RemovePackages(replaced);
  }
  // From here "\ATM" is half made until the install is done: the mark keeps this package the
  // next thing installed (the agent stores no patch in its place) if the run is cut short.
  if (!updpkg::MarkInstall(local, {current})) {
    UPD_ERR(kFunc, L" -- FAILED TO MARK THE INSTALL IN (%s) (%ld)\n", local.c_str(), long(GetLastError()));
    return FALSE;
  }
  m_bAtmChanged = true;

  if (master) {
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
