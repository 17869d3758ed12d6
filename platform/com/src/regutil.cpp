// Registry steps of the registration code.
#include "com/regutil.h"

#include <vector>

namespace plat {

LONG RegWriteText(HKEY root, const std::wstring& subkey, LPCWSTR name, LPCWSTR text) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (text) {
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        DWORD((wcslen(text) + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
  return rc;
}

bool RegReadText(HKEY root, const std::wstring& subkey, LPCWSTR name, std::wstring* text) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = 0;
  bool ok = false;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
    std::vector<WCHAR> buf(size / sizeof(WCHAR) + 1, 0);
    DWORD got = DWORD(buf.size() * sizeof(WCHAR));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) == ERROR_SUCCESS &&
        type == REG_SZ) {
      buf.back() = 0;  // bounded even if the stored data lacks its terminator
      if (text) *text = buf.data();
      ok = true;
    }
  }
  RegCloseKey(key);
  return ok;
}

LONG RegDeleteTreeAndEmptyParents(HKEY root, const std::wstring& subkey) {
  LONG rc = RegDeleteKeyW(root, subkey.c_str());
  if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  std::wstring path = subkey;
  for (;;) {
    const size_t cut = path.rfind(L'\\');
    if (cut == std::wstring::npos) break;
    path.resize(cut);
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) break;
    DWORD subkeys = 0;
    DWORD values = 0;
    const LONG q = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                    nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (q != ERROR_SUCCESS || subkeys != 0 || values != 0) break;
    if (RegDeleteKeyW(root, path.c_str()) != ERROR_SUCCESS) break;
  }
  return ERROR_SUCCESS;
}

}  // namespace plat
