/*
 * Builds package paths from a base folder and reads DWORD and string values under
 * HKEY_LOCAL_MACHINE. Both readers go through OpenOrCreate, which reports whether the key was
 * newly made; a new key is treated as a missing value without querying it. A missing value is
 * written with the default and then read back, so the result is what the registry actually holds.
 */
#include "UpdateState.h"

#include <cstring>

#include "UpdateStateManager.h"

std::wstring CUpdateState::GetPackagePath(const std::wstring& base, int type) {
  // The CE version comes from a fresh copy of the configuration on every call.
  const bool ce7 = UpdateConfig().GetCEVersion() == KV_CE_VERSION_7;
  const wchar_t* master = ce7 ? L"MASTER7" : L"MASTER";
  const wchar_t* patch = ce7 ? L"PATCH7" : L"PATCH";
  switch (type) {
    // For example base "\USB" with type 0 on CE 7 gives "\USB\MASTER7.ZIP".
    case PACKAGE_MASTER_ZIP: return base + L"\\" + master + L".ZIP";
    case PACKAGE_MASTER_DIR: return base + L"\\" + master;
    case PACKAGE_PATCH_ZIP: return base + L"\\" + patch + L".ZIP";
    case PACKAGE_PATCH_DIR: return base + L"\\" + patch;
    default: return std::wstring();
  }
}

namespace {

// Opens the key, or creates it; null when neither works.
HKEY OpenOrCreate(const std::wstring& key, bool& created) {
  HKEY h = nullptr;
  created = false;
  // Opening is tried first, so the key is created, and created set to true, only when opening
  // fails.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &h) == ERROR_SUCCESS) return h;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disposition) !=
      ERROR_SUCCESS)
    return nullptr;
  created = true;
  return h;
}

}  // namespace

DWORD CUpdateState::ReadRegistryDword(const std::wstring& key, const std::wstring& value, DWORD def) {
  bool created;
  HKEY h = OpenOrCreate(key, created);
  if (!h) return def;
  DWORD result = def;
  DWORD type = 0, data = 0, size = sizeof data;
  // A key just created holds no values, so the query is skipped and the value counts as missing.
  LONG rc = created ? ERROR_FILE_NOT_FOUND : RegQueryValueExW(h, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  if (rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof data) {
    result = data;
  } else if (rc == ERROR_FILE_NOT_FOUND) {
    // Only a missing value is created: one an outside program wrote stays as it is.
    data = def;
    if (RegSetValueExW(h, value.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data) ==
        ERROR_SUCCESS) {
      // size is reset because the first query may have changed it; the read-back confirms what was
      // stored instead of returning def unchecked.
      size = sizeof data;
      if (RegQueryValueExW(h, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) == ERROR_SUCCESS &&
          type == REG_DWORD && size == sizeof data)
        result = data;
    }
  }
  RegCloseKey(h);
  return result;
}

std::wstring CUpdateState::ReadRegistryString(const std::wstring& key, const std::wstring& value) {
  bool created;
  HKEY h = OpenOrCreate(key, created);
  if (!h) return std::wstring();
  wchar_t buffer[1024];
  std::memset(buffer, 0, sizeof buffer);
  // The last character stays the terminator whatever is read.
  DWORD type = 0, size = sizeof buffer - sizeof(wchar_t);
  LONG rc = created ? ERROR_FILE_NOT_FOUND
                    : RegQueryValueExW(h, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (rc == ERROR_FILE_NOT_FOUND) {
    // An empty REG_SZ is one wide NUL, two bytes, so the read-back gives the empty text.
    const wchar_t empty[1] = {L'\0'};
    if (RegSetValueExW(h, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(empty), sizeof empty) ==
        ERROR_SUCCESS) {
      size = sizeof buffer - sizeof(wchar_t);
      rc = RegQueryValueExW(h, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    }
  }
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::wstring();
  // wcsnlen stops at the first NUL within 1024 characters; the memset and the reserved last slot
  // make sure a NUL is there even if the stored text had none.
  return std::wstring(buffer, wcsnlen(buffer, sizeof buffer / sizeof buffer[0]));
}
