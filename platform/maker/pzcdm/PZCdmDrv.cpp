// Stand-in for the cash-dispenser driver (see maker/PZCdmDrv.h). PZCDM_WITHOUT_VERSION builds a
// driver that lacks CDM_GetVersion.
#include "maker/PZCdmDrv.h"

#include <cstring>
#include <string>

#include "win/debug.h"
#include "win/settings.h"
#include "win/text.h"

#define PZCDM_API extern "C" __attribute__((visibility("default")))

namespace {
void Trace(const wchar_t* call) { OutputDebugStringW((std::wstring(L"[PZCdmDrv] ") + call + L"\n").c_str()); }
}  // namespace

PZCDM_API int CDM_OpenDevice() {
  Trace(L"CDM_OpenDevice");
  return plat::GetSettingInt("CDM_OPEN", 1) != 0 ? 1 : 0;
}

#ifndef PZCDM_WITHOUT_VERSION
PZCDM_API DWORD CDM_GetVersion(WORD* hwType, BYTE* info16, WCHAR* version, WORD* swType) {
  Trace(L"CDM_GetVersion");
  const DWORD rc = DWORD(plat::GetSettingInt("CDM_VERSION_RESULT", 0));
  if (hwType) *hwType = 0x0100;
  if (swType) *swType = 0x0001;
  if (info16) std::memset(info16, 0, 16);
  if (version) {
    const std::wstring text = plat::Utf8ToWide(plat::GetSetting("CDM_VERSION", "U100"));
    for (size_t i = 0; i < CDM_VERSION_CHARS; ++i) version[i] = i < text.size() ? text[i] : L'\0';
  }
  return rc;
}
#endif

PZCDM_API void CDM_CloseDevice() { Trace(L"CDM_CloseDevice"); }
