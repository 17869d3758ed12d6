// "UP_FROMRMS": a package that was downloaded into the downloaded-update folder.
#include "UpdateStates.h"

CUP_FromRMS::CUP_FromRMS() : CFileMgr(L"UP_FROMRMS") { CUpdateStateManager::RegisterState(m_strStateName, this); }

BOOL CUP_FromRMS::CheckFromRMS(CUpdateStateManager* context) {
  context->m_nPackageType = -1;
  if (!TakePackageFolder(context->m_strDownloadPath)) return FALSE;
  context->m_nPackageType = FindPackageType(context->m_strDownloadPath);
  return context->m_nPackageType >= 0 ? TRUE : FALSE;
}

std::wstring CUP_FromRMS::Process(CUpdateStateManager* context) {
  if (!CheckFromRMS(context)) return L"UP_REBOOT";
  PresetFileCtrl(*this, L"Gathering update information");
  ShowScreen(L"S_FILECTRL");
  UpdateDelay(100);
  return L"UP_VALIDATE";
}
