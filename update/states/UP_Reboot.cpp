// "UP_REBOOT": shows the outcome, counts down and resets the machine.
#include "UpdateStates.h"
#include "win/text.h"

CUP_Reboot::CUP_Reboot() : CFileMgr(L"UP_REBOOT") { CUpdateStateManager::RegisterState(m_strStateName, this); }

std::wstring CUP_Reboot::Process(CUpdateStateManager* context) {
  std::wstring text;
  if (!context->m_strTitle.empty()) text = plat::FormatW(L"%s\n\n", context->m_strTitle.c_str());
  text += context->m_nResult == 1 ? L"Update success !!" : L"Update failed !!";
  for (int seconds = 5; seconds >= 1; --seconds) {
    PresetScreen(L"S_INFO");
    SetValue(1, text + plat::FormatW(L"\n\nAfter %02d seconds, Rebooting.", seconds));
    ShowScreen(L"S_INFO");
    UpdateDelay(1000);
  }
  HANDLE reset = CreateFileW(L"RST1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (reset != INVALID_HANDLE_VALUE) {
    const BYTE request = 1;
    DWORD written = 0;
    WriteFile(reset, &request, 1, &written, nullptr);
    CloseHandle(reset);
  }
  UpdateDelay(10000);
  // Only now may the agent store the next package, or a second run install one: until the reset
  // falls, nothing is to change what this run leaves.
  ReleasePackageFolder();
  return L"";
}
