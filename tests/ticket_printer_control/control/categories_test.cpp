// The component-category helpers against the platform's categories manager.
#include <comcat.h>

#include <algorithm>

#include "Cathelp.h"
#include "tessaly_test_util.h"

namespace {

std::vector<std::string> Keys(HKEY root, const std::wstring& path) {
  std::vector<std::string> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.push_back(plat::WideToUtf8(std::wstring(name, len)));
  }
  RegCloseKey(key);
  return out;
}

std::wstring Text(HKEY root, const std::wstring& path, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return L"(no key)";
  WCHAR data[512] = {};
  DWORD size = sizeof data - sizeof(WCHAR), type = 0;
  const LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? std::wstring(data) : L"(no value)";
}

class Categories : public ctltest::ControlFixture {};

TEST_F(Categories, RegisterAddAndRemove) {
  const CATID cat = {0x3C6B1A4F, 0x7E52, 0x4D19, {0xA8, 0x61, 0x5B, 0x0E, 0x94, 0x27, 0xC3, 0x10}};
  const std::wstring catKey = L"Component Categories\\{3C6B1A4F-7E52-4D19-A861-5B0E9427C310}";
  const std::wstring implemented = L"CLSID\\{3C6B1A43-7E52-4D19-A861-5B0E9427C310}\\Implemented Categories";
  std::wstring description;
  for (int i = 0; i < 200; ++i) description += wchar_t(L'a' + i % 26);
  ASSERT_EQ(RegisterComponentCategory(cat, description.c_str()), S_OK);
  // A description of 200 characters is registered as its first 127, under locale 0x409.
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, catKey, L"409"), description.substr(0, 127));
  ASSERT_EQ(AddClassToCategory(CLSID_TessalyCtrl, cat), S_OK);
  EXPECT_EQ(Keys(HKEY_CLASSES_ROOT, implemented), std::vector<std::string>{"{3C6B1A4F-7E52-4D19-A861-5B0E9427C310}"});
  ASSERT_EQ(RemoveClassFromCategory(CLSID_TessalyCtrl, cat), S_OK);
  EXPECT_EQ(Keys(HKEY_CLASSES_ROOT, implemented), std::vector<std::string>{});
  EXPECT_EQ(Keys(HKEY_CLASSES_ROOT, L"CLSID"), std::vector<std::string>{});
}

}  // namespace
