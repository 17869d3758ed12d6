// The setup information file of the setup-read and setup-download jobs. jansson builds, parses and
// prints it; the printed form is the one hosts already read: members in insertion order, an
// indent of four blanks, '/' escaped.
#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "AgentLogger.h"
#include "SetupItems.h"
#include "UpdateSources.h"
#include "hostlink/AgentProc.h"
#include "win/text.h"

namespace {

const wchar_t kSave[] = L"CAgentProc::SaveSetupInfoToFile";
const wchar_t kLoad[] = L"CAgentProc::LoadSetupInfoFromFile";

constexpr int kSnapshotSlots = 10;
constexpr size_t kSnapshotBytes = 64;  // a value keeps at most 63 bytes
constexpr size_t kMaxSetupFileBytes = 1u << 20;  // the whole table fits in a few dozen kilobytes
constexpr size_t kMaxLoggedValue = 1023;

// NVRAM text (ANSI code page) as UTF-8; false when a byte has no character in the code page.
bool AnsiToUtf8(const char* ansi, std::string& out) {
  out.clear();
  const int n = int(strnlen(ansi, kSetupValueSize));
  if (n == 0) return true;
  const int w = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi, n, nullptr, 0);
  if (w <= 0) return false;
  std::wstring wide(size_t(w), L'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi, n, &wide[0], w) != w) return false;
  out = plat::WideToUtf8(wide);
  return true;
}

// A UTF-8 text of the file in the ANSI code page; false when a character has no place there.
bool Utf8ToAnsi(const char* utf8, size_t n, std::string& out) {
  out.clear();
  if (n == 0) return true;
  bool invalid = false;
  const std::wstring wide = plat::Utf8ToWide(utf8, n, &invalid);
  if (invalid || wide.empty()) return false;
  BOOL usedDefault = FALSE;
  const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, &usedDefault);
  if (size <= 0 || usedDefault) return false;
  out.resize(size_t(size));
  return WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), &out[0], size, nullptr, &usedDefault) == size &&
         !usedDefault;
}

// For log lines: the file's UTF-8 in the ANSI code page, cut.
std::string ForLog(const char* utf8) {
  const std::string ansi = plat::WideToAnsi(plat::Utf8ToWide(utf8 ? utf8 : ""));
  return ansi.substr(0, kMaxLoggedValue);
}

bool WriteWholeFile(const wchar_t* path, const std::string& bytes) {
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr) && done == bytes.size();
  if (!CloseHandle(h)) ok = false;
  return ok;
}


// The item's value member: a string, or for an array item exactly `arrayLength` strings from the
// '|'-separated value (missing fields empty). False when the value cannot be carried as UTF-8; the
// item then has no value member.
bool SetItemValue(json_t* item, const char* value, int arrayLength) {
  std::string utf8;
  if (!AnsiToUtf8(value, utf8)) return false;
  if (arrayLength <= 0) {
    json_t* text = json_string(utf8.c_str());
    return text && json_object_set_new(item, "value", text) == 0;
  }
  json_t* array = json_array();
  if (!array) return false;
  int pos = 0;
  for (int i = 0; i < arrayLength; ++i) {
    const char* field = GetNextToken(&utf8[0], "|", nullptr, &pos);
    json_array_append_new(array, json_string(field ? field : ""));
  }
  return json_object_set_new(item, "value", array) == 0;
}

}  // namespace

int CAgentProc::SaveSetupInfoToFile(const wchar_t* path, std::wstring& snapshot) {
  if (!path) return 0;
  const std::string narrowPath = plat::WideToAnsi(path);
  const std::string version = plat::WideToAnsi(m_strAppVersion);
  const char lineage = version.empty() ? '\0' : version[0];

  char slots[kSnapshotSlots][kSnapshotBytes] = {};
  int highestSlot = -1;
  json_t* root = json_object();
  for (int category = 0; root && category < kSetupCategoryCount; ++category) {
    json_t* group = json_object();
    json_object_set_new(root, CATMSoftwareInfoAPI::GetSetupCategoryName(category), group);
    for (int id = 0; group && id < kSetupItemCount; ++id) {
      if (CATMSoftwareInfoAPI::GetSetupItemCategory(id) != category ||
          !CATMSoftwareInfoAPI::IsSetupItemForLineage(id, lineage))
        continue;
      json_t* item = json_object();
      if (!item) continue;
      const char* key = CATMSoftwareInfoAPI::GetSetupItemKey(id);
      json_object_set_new(group, key, item);
      json_object_set_new(item, "type", json_string(CATMSoftwareInfoAPI::GetSetupItemType(id)));
      json_object_set_new(item, "read_only", json_string(CATMSoftwareInfoAPI::GetSetupItemReadOnly(id)));
      json_object_set_new(item, "ui_type", json_string(CATMSoftwareInfoAPI::GetSetupItemUIType(id)));
      // A copy: the accessor's buffer is overwritten by its next setup operation.
      const std::string value = m_ATMInfo.Get_SetupValue(id);
      if (!SetItemValue(item, value.c_str(), CATMSoftwareInfoAPI::GetSetupItemArrayLength(id)))
        AGENT_LOG(L"EROR", kSave, L"value of [%S] has no UTF-8 form, left out [%S]", key, value.c_str());
      const int slot = CATMSoftwareInfoAPI::GetSetupItemSnapshotSlot(id);
      if (slot >= 0 && slot < kSnapshotSlots) {
        CopyStringBounded(slots[slot], kSnapshotBytes, value.c_str());
        highestSlot = std::max(highestSlot, slot);
      }
    }
  }

  char* text = root ? json_dumps(root, JSON_INDENT(4) | JSON_PRESERVE_ORDER | JSON_ESCAPE_SLASH) : nullptr;
  const bool written = text && WriteWholeFile(path, text);
  if (written)
    AGENT_LOG(L"INFO", kSave, L"JSON successfully written to [%S]", narrowPath.c_str());
  else
    AGENT_LOG(L"EROR", kSave, L"Failed to write JSON to [%S]", narrowPath.c_str());
  std::free(text);
  json_decref(root);

  for (int slot = 0; slot <= highestSlot; ++slot) {
    if (slot) snapshot += L'^';
    snapshot += plat::AnsiToWide(slots[slot]);
  }
  return written ? 1 : 0;
}

int CAgentProc::LoadSetupInfoFromFile(const wchar_t* path) {
  if (!path) return 0;
  const std::string narrowPath = plat::WideToAnsi(path);
  std::string bytes;
  json_t* root = nullptr;
  if (ReadWholeFile(path, kMaxSetupFileBytes, bytes)) {
    json_error_t error;
    // Duplicate keys are refused: which of them counts would be a guess.
    root = json_loadb(bytes.data(), bytes.size(), JSON_REJECT_DUPLICATES, &error);
  }
  if (!root) {
    AGENT_LOG(L"EROR", kLoad, L"[LoadSetupInfoFromFile] Failed to parse [%S]", narrowPath.c_str());
    return 0;
  }
  if (!json_is_object(root)) {
    AGENT_LOG(L"EROR", kLoad, L"[LoadSetupInfoFromFile] Failed to get root object [%S]", narrowPath.c_str());
    json_decref(root);
    return 0;
  }

  int failures = 0;
  for (int category = 0; category < kSetupCategoryCount; ++category) {
    json_t* group = json_object_get(root, CATMSoftwareInfoAPI::GetSetupCategoryName(category));
    if (!json_is_object(group)) continue;
    const char* key = nullptr;
    json_t* member = nullptr;
    json_object_foreach(group, key, member) {
      if (!json_is_object(member)) continue;
      const int id = CATMSoftwareInfoAPI::GetSetupItemIdByKey(key);
      json_t* value = json_object_get(member, "value");
      std::string ansi;
      if (CATMSoftwareInfoAPI::GetSetupItemArrayLengthByKey(key) < 1) {
        // A value that is no text, or has no form in the code page, is a failed write.
        const bool ok = json_is_string(value) &&
                        Utf8ToAnsi(json_string_value(value), json_string_length(value), ansi) &&
                        m_ATMInfo.Set_SetupValue(id, ansi.c_str());
        if (!ok) {
          ++failures;
          AGENT_LOG(L"EROR", kLoad, L"failed to Set_SetupValue [%S][%S] failcount(%d)", ForLog(key).c_str(),
                    ForLog(json_is_string(value) ? json_string_value(value) : "").c_str(), failures);
        }
      } else if (json_is_array(value)) {
        for (size_t i = 0; i < json_array_size(value); ++i) {
          json_t* element = json_array_get(value, i);
          const bool ok = json_is_string(element) &&
                          Utf8ToAnsi(json_string_value(element), json_string_length(element), ansi) &&
                          i < size_t(INT32_MAX) && m_ATMInfo.Set_SetupValue_array(id, int(i), ansi.c_str());
          if (!ok) {
            ++failures;
            AGENT_LOG(L"EROR", kLoad, L"failed to Set_SetupValue_array(array) [%S][%S] failcount(%d)",
                      ForLog(key).c_str(), ForLog(json_is_string(element) ? json_string_value(element) : "").c_str(),
                      failures);
          }
        }
      } else {
        AGENT_LOG(L"INFO", kLoad, L"array item: nothing [%S]", ForLog(key).c_str());
      }
    }
  }
  json_decref(root);
  return failures == 0 ? 1 : 0;
}
