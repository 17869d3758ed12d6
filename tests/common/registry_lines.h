// The platform registry below a key as sorted text lines, for comparing what a registration wrote:
// "<key>" for a key and "<key> | <name> = <value>" for a value (name "@" for the default value;
// texts quoted, other types as "type <n>").
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "win/text.h"

namespace testsupport {

inline void RegistryWalk(HKEY key, const std::string& path, std::vector<std::string>& out) {
  if (!path.empty()) out.push_back(path);
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD nameLen = 256, type = 0;
    BYTE data[2048];
    DWORD size = sizeof data;
    if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    std::string line = path + " | " + (nameLen ? plat::WideToUtf8(std::wstring(name, nameLen)) : "@") + " = ";
    if (type == REG_SZ) {
      const WCHAR* text = reinterpret_cast<const WCHAR*>(data);
      line += "\"" + plat::WideToUtf8(std::wstring(text, wcsnlen(text, size / sizeof(WCHAR)))) + "\"";
    } else {
      line += "type " + std::to_string(type);
    }
    out.push_back(line);
  }
  std::vector<std::wstring> subkeys;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.emplace_back(name, len);
  }
  for (const std::wstring& sub : subkeys) {
    HKEY child = nullptr;
    ASSERT_EQ(RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child), ERROR_SUCCESS);
    RegistryWalk(child, path.empty() ? plat::WideToUtf8(sub) : path + "\\" + plat::WideToUtf8(sub), out);
    RegCloseKey(child);
  }
}

inline std::vector<std::string> RegistryLines(HKEY root) {
  std::vector<std::string> lines;
  RegistryWalk(root, "", lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace testsupport
