// "UP_FROMRMS": a package that was downloaded into the downloaded-update folder.
#include "UpdateStates.h"
#include "win/text.h"

CUP_FromRMS::CUP_FromRMS() : CFileMgr(L"UP_FROMRMS") { CUpdateStateManager::RegisterState(m_strStateName, this); }

BOOL CUP_FromRMS::CheckFromRMS(CUpdateStateManager* context) {
  context->m_nPackageType = -1;
  if (!TakePackageFolder(context->m_strDownloadPath)) return FALSE;
  const int type = FindPackageType(context->m_strDownloadPath);
  context->m_nPackageType = type;
  if (type < 0) return FALSE;
  // Past a full package, a patch is found only when there is none: the install cut short is
  // redone from its own package, and a patch other than that one is refused.
  const std::wstring kept = CutShortPackage(context->m_strDownloadPath);
  const std::wstring path = GetPackagePath(context->m_strDownloadPath, type);
  if (IsPatchType(type) && !kept.empty() && !plat::EqualIgnoringCase(kept, path)) {
    RefusePatch(*this, context, path, kept, L"CUP_FromRMS::CheckFromRMS");
    context->m_nPackageType = -1;
    return FALSE;
  }
  return TRUE;
}

std::wstring CUP_FromRMS::Process(CUpdateStateManager* context) {
  if (!CheckFromRMS(context)) return L"UP_REBOOT";
  PresetFileCtrl(*this, L"Gathering update information");
  ShowScreen(L"S_FILECTRL");
  UpdateDelay(100);
  return L"UP_VALIDATE";
}
