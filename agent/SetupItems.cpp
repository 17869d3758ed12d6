/*
 * Describes every setup item in one table and reads and writes its value in the mapped system
 * areas 2, 3, 6 and 8. Each row's id equals its index, so lookups by id are an index check and the
 * lookup methods return one field of the row, or -1 or "" for an unknown id. Get_SetupValue and
 * the two setters format or parse by the row's kind (word, text, 32-bit array, flag array or
 * update sources), with special forms for a few ids. All three clear and use the object's
 * m_szValue buffer, so text built there is overwritten by the next call on the same object. Writes
 * go through the driver binding's Nvram copy functions. The update-sources items 72 to 74 share a
 * process-wide cache that callers must read in order 72, 73, 74.
 */
#include "SetupItems.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ATMSoftwareInfoAPI.h"
#include "AgentLogger.h"
#include "UpdateSources.h"
#include "Util.h"

namespace {

// Type and UI-type names stored in the table rows and returned unchanged by GetSetupItemType and
// GetSetupItemUIType.
constexpr const char* kString = "string";
constexpr const char* kArray = "Array of String";
constexpr const char* kIF = "Input Field";
constexpr const char* kDD = "DropDown";
constexpr const char* kTS = "Toggle Switch";
constexpr const char* kRTS = "Reverse Toggle Switch";

}  // namespace

// id, category, array length, key, type, read_only, ui_type, snapshot slot, lineages,
// area, offset, kind, width
const SetupItem SetupItemTable[kSetupItemCount] = {
    {0, 0, 0, "terminal_id", kString, "Y", kIF, -1, "", 3, 316, kSetupText, 22},
    {1, 0, 0, "msg_type", kString, "", kDD, -1, "", 3, 62, kSetupText, 10},
    {2, 0, 0, "routing_id", kString, "", kIF, -1, "", 3, 308, kSetupText, 8},
    {3, 0, 0, "terminal_status_enable", kString, "", kTS, -1, "", 8, 196, kSetupWord, 2},
    {4, 0, 0, "reversal_at_host_error_enable", kString, "", kTS, -1, "", 8, 198, kSetupWord, 2},
    {5, 0, 0, "reason_for_reversal_enable", kString, "", kTS, -1, "", 8, 210, kSetupWord, 2},
    {6, 0, 0, "rkt_enable", kString, "", kTS, -1, "", 8, 416, kSetupWord, 2},
    {7, 0, 0, "rkt_random_number_enable", kString, "", kTS, -1, "", 8, 418, kSetupWord, 2},
    {8, 0, 0, "ej_upload_enable", kString, "", kTS, -1, "", 8, 420, kSetupWord, 2},
    {9, 0, 0, "status_monitor_enable", kString, "", kTS, -1, "", 2, 2873, kSetupWord, 2},
    {10, 0, 0, "comm_header_enable", kString, "", kTS, -1, "", 2, 2875, kSetupWord, 2},
    {11, 0, 0, "communication_id", kString, "", kIF, -1, "", 2, 3121, kSetupText, 10},
    {12, 0, 0, "crc_enable", kString, "", kTS, -1, "", 6, 1522, kSetupWord, 2},
    {13, 0, 0, "tcpip_type", kString, "Y", kDD, -1, "", 6, 1520, kSetupWord, 2},
    {14, 0, 0, "eot_check_mode", kString, "Y", kDD, -1, "", 2, 3147, kSetupText, 10},
    {15, 0, 0, "health_check_enable", kString, "", kTS, -1, "", 2, 2897, kSetupWord, 2},
    {16, 0, 0, "health_check_interval", kString, "", kIF, -1, "", 2, 2895, kSetupWord, 2},
    {17, 0, 0, "host1_name", kString, "Y", kIF, 0, "", 6, 1000, kSetupText, 256},
    {18, 0, 0, "host1_port", kString, "Y", kIF, -1, "", 6, 1256, kSetupWord, 2},
    {19, 0, 0, "host2_name", kString, "Y", kIF, -1, "", 6, 1258, kSetupText, 256},
    {20, 0, 0, "host2_port", kString, "Y", kIF, -1, "", 6, 1514, kSetupWord, 2},
    {21, 0, 0, "tls_enable", kString, "Y", kTS, 1, "", 6, 1518, kSetupWord, 2},
    {22, 0, 0, "tls_version", kString, "Y", kDD, 2, "", 8, 404, kSetupWord, 2},
    {23, 0, 0, "tls_cert_enable", kString, "Y", kTS, -1, "", 8, 430, kSetupWord, 2},
    {24, 0, 0, "configuration_at_start_enable", kString, "", kRTS, -1, "", 8, 226, kSetupWord, 2},
    {25, 0, 0, "auto_day_total_enable", kString, "", kTS, -1, "", 6, 2690, kSetupWord, 2},
    {26, 0, 0, "auto_day_type", kString, "", kDD, -1, "", 6, 2692, kSetupWord, 2},
    {27, 0, 0, "auto_day_total_time_hour", kString, "", kIF, -1, "", 6, 2700, kSetupWord, 2},
    {28, 0, 0, "auto_day_total_time_minutes", kString, "", kIF, -1, "", 6, 2702, kSetupWord, 2},
    {29, 1, 6, "fast_cash", kArray, "", kIF, -1, "", 3, 340, kSetupDwordArray, 24},
    {30, 1, 0, "dispense_limit", kString, "", kIF, -1, "", 3, 300, kSetupText, 8},
    {31, 1, 0, "check_low_sensor_enable", kString, "", kTS, -1, "", 3, 18, kSetupWord, 2},
    {32, 1, 0, "select_receipt_enable", kString, "", kTS, -1, "", 3, 32, kSetupWord, 2},
    {33, 1, 0, "receipt_header1", kString, "", kIF, -1, "", 3, 546, kSetupText, 42},
    {34, 1, 0, "receipt_header2", kString, "", kIF, -1, "", 3, 588, kSetupText, 42},
    {35, 1, 0, "receipt_tail", kString, "", kIF, -1, "", 3, 630, kSetupText, 42},
    {36, 1, 0, "receipt_address1", kString, "", kIF, -1, "", 3, 714, kSetupText, 42},
    {37, 1, 0, "receipt_address2", kString, "", kIF, -1, "", 3, 756, kSetupText, 42},
    {38, 1, 0, "receipt_address3", kString, "", kIF, -1, "", 3, 798, kSetupText, 42},
    {39, 1, 0, "receipt_phone_no", kString, "", kIF, -1, "", 3, 840, kSetupText, 42},
    {40, 1, 0, "adv_idle_display_time_interval", kString, "", kIF, -1, "", 6, 912, kSetupWord, 2},
    {41, 1, 6, "adv_flag", kArray, "", kIF, -1, "", 6, 0, kSetupFlagArray, 6},
    {42, 1, 0, "trans_adv_display_time", kString, "", kIF, -1, "", 6, 914, kSetupWord, 2},
    {43, 1, 6, "trans_adv_flag", kArray, "", kIF, -1, "", 6, 916, kSetupFlagArray, 6},
    {44, 1, 0, "back_image_change_enable", kString, "", kTS, -1, "", 6, 922, kSetupWord, 2},
    {45, 1, 6, "back_image_flag", kArray, "", kIF, -1, "", 6, 926, kSetupFlagArray, 6},
    {46, 1, 0, "back_default_image_type", kString, "", kIF, -1, "", 6, 924, kSetupWord, 2},
    {47, 1, 0, "surcharge_enable", kString, "", kTS, -1, "", 3, 20, kSetupWord, 2},
    {48, 1, 0, "surcharge_owner", kString, "", kIF, -1, "", 3, 404, kSetupText, 22},
    {49, 1, 0, "surcharge_amount", kString, "", kIF, -1, "", 3, 394, kSetupText, 10},
    {50, 1, 0, "percent_surcharge_enable", kString, "", kTS, -1, "", 6, 2036, kSetupWord, 2},
    {51, 1, 0, "percent_surcharge_option", kString, "", kDD, -1, "", 6, 2038, kSetupWord, 2},
    {52, 1, 0, "percent_surcharge", kString, "", kIF, -1, "", 8, 2296, kSetupWord, 2},
    {53, 1, 0, "welcome_message1", kString, "", kIF, -1, "", 6, 1884, kSetupText, 30},
    {54, 1, 0, "welcome_message2", kString, "", kIF, -1, "", 6, 1914, kSetupText, 30},
    {55, 1, 0, "welcome_message3", kString, "", kIF, -1, "", 6, 1944, kSetupText, 30},
    {56, 1, 0, "prebalance_enable", kString, "", kTS, -1, "", 6, 2042, kSetupWord, 2},
    {57, 1, 0, "mod10_enable", kString, "", kTS, -1, "", 6, 1796, kSetupWord, 2},
    {58, 1, 0, "paper_low_sensor_enable", kString, "", kRTS, -1, "", 8, 202, kSetupWord, 2},
    {59, 1, 0, "epp_flicker_option", kString, "", kDD, -1, "", 8, 204, kSetupWord, 2},
    {60, 1, 0, "cst_sound_enable", kString, "", kRTS, -1, "", 8, 206, kSetupWord, 2},
    {61, 1, 0, "receipt_on_screen_enable", kString, "", kRTS, -1, "", 8, 1172, kSetupWord, 2},
    {62, 1, 0, "user_note_counting_enable", kString, "Y", kTS, -1, "", 8, 1912, kSetupWord, 2},
    {63, 1, 0, "balance_no_fee_notice_enable", kString, "", kTS, -1, "", 8, 1992, kSetupWord, 2},
    {64, 1, 0, "emv_kernel_version", kString, "Y", kDD, 3, "", 8, 1844, kSetupWord, 2},
    {65, 1, 0, "cdu_dispensed_style", kString, "", kDD, -1, "", 8, 2945, kSetupWord, 2},
    {66, 1, 0, "cdu_binding_enable", kString, "Y", kTS, 4, "", 8, 2638, kSetupWord, 2},
    {67, 1, 0, "customized_dualbalance_enable", kString, "", kTS, -1, "VCB", 8, 1976, kSetupWord, 2},
    {68, 1, 0, "customized_tirsurcharge_enable", kString, "", kTS, -1, "C", 8, 1978, kSetupWord, 2},
    {69, 1, 0, "customized_dcc_enable", kString, "", kTS, -1, "C", 8, 1980, kSetupWord, 2},
    {70, 1, 0, "customized_crsurcharge", kString, "", kIF, -1, "VCB", 8, 1982, kSetupText, 10},
    {71, 1, 0, "customized_surcharge_enable", kString, "", kTS, -1, "PC", 8, 2661, kSetupWord, 2},
    {72, 1, 0, "update_repo_valid", kString, "Y", kTS, -1, "", 0, 0, kSetupUpdateSources, 0},
    {73, 1, 0, "update_repo_hostname", kString, "Y", kIF, -1, "", 0, 0, kSetupUpdateSources, 0},
    {74, 1, 0, "update_repo_hives", kString, "Y", kIF, -1, "", 0, 0, kSetupUpdateSources, 0},
    {75, 1, 0, "update_schedule_enable", kString, "", kTS, -1, "", 8, 3723, kSetupWord, 2},
    {76, 1, 0, "update_schedule_dow", kString, "", kDD, -1, "", 8, 3725, kSetupWord, 2},
    {77, 2, 0, "serial_no", kString, "Y", kIF, -1, "", 3, 40, kSetupText, 22},
    {78, 2, 0, "speaker_volume", kString, "", kIF, -1, "", 2, 2749, kSetupWord, 2},
    {79, 2, 0, "default_language", kString, "", kDD, -1, "", 6, 2050, kSetupWord, 2},
    {80, 2, 0, "language_eng_enable", kString, "", kTS, -1, "", 3, 0, kSetupWord, 2},
    {81, 2, 0, "language_spn_enable", kString, "", kTS, -1, "", 3, 2, kSetupWord, 2},
    {82, 2, 0, "language_frn_enable", kString, "", kTS, -1, "", 3, 10, kSetupWord, 2},
    {83, 2, 0, "language_chn_enable", kString, "", kTS, -1, "", 3, 4, kSetupWord, 2},
    {84, 2, 0, "language_kor_enable", kString, "", kTS, -1, "", 3, 6, kSetupWord, 2},
    {85, 2, 0, "language_jpn_enable", kString, "", kTS, -1, "", 3, 8, kSetupWord, 2},
    {86, 2, 0, "supervisor_language", kString, "", kDD, -1, "", 8, 1170, kSetupWord, 2},
    {87, 2, 0, "network_type", kString, "Y", kDD, -1, "", 6, 1516, kSetupWord, 2},
    {88, 2, 0, "dhcp_enable", kString, "Y", kTS, 5, "", 6, 996, kSetupWord, 2},
    {89, 2, 0, "ip_address", kString, "Y", kIF, -1, "", 6, 932, kSetupText, 16},
    {90, 2, 0, "subnetmask", kString, "Y", kIF, -1, "", 6, 948, kSetupText, 16},
    {91, 2, 0, "gateway", kString, "Y", kIF, -1, "", 6, 964, kSetupText, 16},
    {92, 2, 0, "dns", kString, "Y", kIF, -1, "", 6, 980, kSetupText, 16},
    {93, 2, 0, "dns2", kString, "Y", kIF, -1, "", 8, 2913, kSetupText, 16},
    {94, 2, 0, "schedule_reboot_option", kString, "", kDD, -1, "", 8, 2895, kSetupWord, 2},
    {95, 2, 0, "schedule_reboot_time", kString, "", kIF, -1, "", 8, 2897, kSetupWord, 2},
    {96, 2, 0, "schedule_reboot_interval", kString, "", kIF, -1, "", 8, 2899, kSetupWord, 2},
};

// Ids run densely from 0, so the id indexes the table directly; any id outside
// 0..kSetupItemCount-1 gives null, which each caller turns into its failure value.
const SetupItem* FindSetupItem(int id) {
  if (id < 0 || id >= kSetupItemCount) return nullptr;
  return &SetupItemTable[id];
}

namespace {

// Items whose values have a form of their own.
constexpr int kTlsVersion = 22;
constexpr int kDispenseLimit = 30;
constexpr int kAdvFlag = 41;
constexpr int kTransAdvFlag = 43;
constexpr int kSurchargeAmount = 49;
constexpr int kPercentSurcharge = 52;
constexpr int kCrSurcharge = 70;
// Items 72 to 74 share kind kSetupUpdateSources; 74 needs no constant because
// ReadUpdateSourcesItem treats any other id of that kind as the hives.
constexpr int kRepoValid = 72;
constexpr int kRepoHostname = 73;
constexpr int kRebootTime = 95;

// tls_version keeps the protocol's code: 43 is shown as version 1, 44 as version 2.
constexpr WORD kTlsCode1 = 43;
// tls_version is read-only, so Set_SetupValue never writes it; only reading translates, and any
// other stored word is shown as its number, e.g. 12 as "12".
constexpr WORD kTlsCode2 = 44;

constexpr int kDispenseCents = 2;  // dispense_limit is kept with "00" behind the amount
constexpr int kLineageOffset = 3839;  // area 2: first byte of the application version

// Indexed by the table's category column: 0 Host, 1 Customer, 2 System.
const char* const kCategoryNames[kSetupCategoryCount] = {"Host", "Customer", "System"};

// Function names passed to AGENT_LOG as the entry's source.
const wchar_t kGet[] = L"CATMSoftwareInfoAPI::Get_SetupValue";
const wchar_t kSet[] = L"CATMSoftwareInfoAPI::Set_SetupValue";
const wchar_t kSetArray[] = L"CATMSoftwareInfoAPI::Set_SetupValue_array";

// The verified update-sources list, shared by every accessor: filled by reading id 72, used by
// 73, used and emptied by 74. The lock keeps accessors of different links from freeing it under
// one another; the reading order is still the callers' to keep.
std::mutex g_UpdateSourcesLock;
// Null means no verified list; the copy is malloc'ed one byte longer than the content and
// terminated, so the INI lookups can read it as a string.
char* g_pUpdateSourcesCache = nullptr;

// The run-time's decimal conversion (white space, sign, leading digits; 0 without digits), with
// an overflow of 64 bits reported instead of saturated.
bool ParseDecimal(const char* text, long long& out) {
  // errno is cleared first because strtoll only sets it on failure; trailing characters are
  // ignored, so "12x" gives 12 and true.
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

// An amount that ConvStrToDecimalInt reads as 0 without complaint: empty, or zeros with at most
// one decimal point, between blanks, after an optional sign.
bool IsZeroAmount(const char* text) {
  // Works on a copy, so TrimA may change it without touching the caller's text.
  std::string t(text);
  char* s = TrimA(&t[0]);
  // Blank text is zero, but a lone sign is not, because the loop then needs at least one '0'; e.g.
  // "-0.0" is zero, while "+", "." and "0.5" are not.
  if (*s == '+' || *s == '-') ++s;
  else if (!*s) return true;
  bool digit = false, point = false;
  for (; *s; ++s) {
    if (*s == '0') {
      digit = true;
    } else if (*s == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// A decimal amount in hundredths; false when ConvStrToDecimalInt refused it (malformed or out of
// range), which it answers with 0 like a real zero.
bool ParseAmount(const char* text, long long& hundredths) {
  // A result of 0 is believed only when the text itself spells zero: "0.00" gives true, "abc"
  // gives false; any non-zero result counts as valid.
  hundredths = ConvStrToDecimalInt(text);
  return hundredths != 0 || IsZeroAmount(text);
}

// "%d.%02d" of an amount in hundredths, the sign in front (the run-time form would give "-1.-50"
// for -150); with `wholeWhenEven`, "%d" of the units when there are no cents.
std::string FormatHundredths(long long hundredths, bool wholeWhenEven) {
  const bool negative = hundredths < 0;
  // Negating in unsigned arithmetic avoids overflow for the most negative value; e.g. -150 gives a
  // = 150 and "-1.50", and 300 with wholeWhenEven gives "3".
  const unsigned long long a = negative ? 0ULL - static_cast<unsigned long long>(hundredths)
                                        : static_cast<unsigned long long>(hundredths);
  char text[48];
  if (wholeWhenEven && a % 100 == 0)
    std::snprintf(text, sizeof text, "%s%llu", negative ? "-" : "", a / 100);
  else
    std::snprintf(text, sizeof text, "%s%llu.%02llu", negative ? "-" : "", a / 100, a % 100);
  return text;
}

// The same kSetupValueSize bound that the snprintf calls in Get_SetupValue use.
void CopyValue(char* value, const std::string& text) { CopyStringBounded(value, kSetupValueSize, text.c_str()); }

// Items 72 to 74: the update-sources list and its cache (see Get_SetupValue in the header).
void ReadUpdateSourcesItem(int id, char* value, const CKVConfig* config, BYTE lineageByte) {
  // The whole read holds the lock, so reading 72 on one accessor cannot free the cache while
  // another reads 73 or 74.
  std::lock_guard<std::mutex> lock(g_UpdateSourcesLock);
  if (id == kRepoValid) {
    // Each read of 72 drops the earlier list and validates the file again; the answer is "1" only
    // when non-empty validated content was copied, so a failed malloc also gives "0".
    std::free(g_pUpdateSourcesCache);
    g_pUpdateSourcesCache = nullptr;
    const std::string list = std::string(kUpdateSourcesFolder) + kUpdateSourcesName;
    const std::string bundle = std::string(kRootBundleFolder) + kRootBundleName;
    char* content = nullptr;
    int length = 0;
    if (ValidateUpdateSourcesList(list.c_str(), bundle.c_str(), &content, &length) && content && length > 0) {
      g_pUpdateSourcesCache = static_cast<char*>(std::malloc(size_t(length) + 1));
      if (g_pUpdateSourcesCache) {
        std::memcpy(g_pUpdateSourcesCache, content, size_t(length));
        g_pUpdateSourcesCache[length] = '\0';
      }
    }
    // The validator's buffer is freed on every path; the cache holds its own copy.
    std::free(content);
    CopyValue(value, g_pUpdateSourcesCache ? "1" : "0");
    return;
  }
  if (id == kRepoHostname) {
    // 73 reads the cache without freeing it, so it must follow a read of 72 and come before 74;
    // without a cache the value stays empty.
    if (!g_pUpdateSourcesCache) {
      AGENT_LOG(L"INFO", kGet, L"failed to get Remote Update Hostname");
      return;
    }
    char* repo = nullptr;
    // repo is freed whether or not the lookup succeeded; a missing key leaves the value empty.
    if (GetIniValueFromBuffer(g_pUpdateSourcesCache, "update", "repo", &repo)) CopyValue(value, repo);
    std::free(repo);
    return;
  }
  // id 74, the hives
  if (!g_pUpdateSourcesCache) {
    AGENT_LOG(L"INFO", kGet, L"failed to get Remote Update Hives");
    return;
  }
  char* hives = nullptr;
  if (GetIniValueFromBuffer(g_pUpdateSourcesCache, "update", "hives", &hives)) {
    char os[5], territory[3], lineage[2], model[11];
    // The lineage placeholder takes the application-version byte of area 2, passed in as a
    // character.
    GetHivesPlaceholderValues(config, char(lineageByte), os, sizeof os, territory, sizeof territory, lineage,
                              sizeof lineage, model, sizeof model);
    char expanded[kSetupValueSize];
    if (ExpandHivesPlaceholders(hives, expanded, sizeof expanded, os, territory, lineage, model)) {
      CopyValue(value, expanded);
    } else {
      AGENT_LOG(L"EROR", kGet, L"failed to replace Remote Update Hives (%S)", hives);
      CopyValue(value, hives);
    }
  }
  std::free(hives);
  // Reading 74 consumes the cache on every path past the null check, so a later 73 or 74 fails
  // until 72 is read again.
  std::free(g_pUpdateSourcesCache);
  g_pUpdateSourcesCache = nullptr;
}

// Little-endian words of a mapped area (the places may be at odd offsets).
int32_t AreaInt32(const BYTE* p) {
  // Built byte by byte, so neither the place's alignment nor the host's byte order matters; e.g.
  // bytes 0x10 0x27 0x00 0x00 give 10000.
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

}  // namespace

// ---- lookups --------------------------------------------------------------------------------

int CATMSoftwareInfoAPI::GetSetupItemCategory(int id) {
  // No lookup returns null: an unknown id gives -1 or "", so results can be used without a check.
  const SetupItem* item = FindSetupItem(id);
  return item ? item->category : -1;
}

int CATMSoftwareInfoAPI::GetSetupItemArrayLength(int id) {
  const SetupItem* item = FindSetupItem(id);
  return item ? item->arrayLength : -1;
}

const char* CATMSoftwareInfoAPI::GetSetupItemKey(int id) {
  const SetupItem* item = FindSetupItem(id);
  return item ? item->key : "";
}

const char* CATMSoftwareInfoAPI::GetSetupItemType(int id) {
  const SetupItem* item = FindSetupItem(id);
  return item ? item->type : "";
}

const char* CATMSoftwareInfoAPI::GetSetupItemReadOnly(int id) {
  const SetupItem* item = FindSetupItem(id);
  return item ? item->readOnly : "";
}

const char* CATMSoftwareInfoAPI::GetSetupItemUIType(int id) {
  const SetupItem* item = FindSetupItem(id);
  return item ? item->uiType : "";
}

int CATMSoftwareInfoAPI::GetSetupItemSnapshotSlot(int id) {
  const SetupItem* item = FindSetupItem(id);
  return item ? item->snapshotSlot : -1;
}

const char* CATMSoftwareInfoAPI::GetSetupCategoryName(int category) {
  // e.g. category 3 or -1 gives "".
  return category >= 0 && category < kSetupCategoryCount ? kCategoryNames[category] : "";
}

int CATMSoftwareInfoAPI::GetSetupItemArrayLengthByKey(const char* key) {
  const int id = GetSetupItemIdByKey(key);
  // Indexing by the found id works because every row's id equals its index.
  return id < 0 ? -1 : SetupItemTable[id].arrayLength;
}

int CATMSoftwareInfoAPI::GetSetupItemIdByKey(const char* key) {
  if (!key) return -1;
  // Exact, case-sensitive comparison over all rows; the first match wins.
  for (const SetupItem& item : SetupItemTable) {
    if (std::strcmp(item.key, key) == 0) return item.id;
  }
  return -1;
}

BOOL CATMSoftwareInfoAPI::IsSetupItemForLineage(int id, char letter) {
  const SetupItem* item = FindSetupItem(id);
  if (!item) return FALSE;
  // An empty lineage list means the item applies to every lineage; otherwise the letter must
  // appear in it, e.g. item 71 with "PC" is only for 'P' and 'C'.
  if (!item->lineages[0]) return TRUE;
  // strchr would find the terminator for a letter 0.
  return letter && std::strchr(item->lineages, letter) ? TRUE : FALSE;
}

// ---- values ---------------------------------------------------------------------------------

BYTE* CATMSoftwareInfoAPI::SetupArea(int area) const {
  // Only areas 2, 3, 6 and 8 map to a base; any other number gives null.
  switch (area) {
    case 2: return m_pSystemArea2;
    case 3: return m_pSystemArea3;
    case 6: return m_pSystemArea6;
    case 8: return m_pSystemArea8;
    default: return nullptr;
  }
}

const char* CATMSoftwareInfoAPI::Get_SetupValue(int id) {
  static const char kEmpty[] = "";
  // Unmapped areas give a static empty string, while an unknown id gives the cleared m_szValue
  // buffer.
  if (!SetupArea(2) || !SetupArea(3) || !SetupArea(6) || !SetupArea(8)) return kEmpty;
  char* value = reinterpret_cast<char*>(m_szValue);
  std::memset(m_szValue, 0, sizeof m_szValue);
  const SetupItem* item = FindSetupItem(id);
  if (!item) return value;

  // Update-sources rows have no place in an area; for every other row the place is its area's base
  // plus the row's offset.
  const BYTE* place = item->kind == kSetupUpdateSources ? nullptr : SetupArea(item->area) + item->offset;
  switch (item->kind) {
    case kSetupWord: {
      // e.g. schedule_reboot_time 930 reads "0930" and percent_surcharge 250 reads "2.50".
      const WORD word = AreaWord(place, 0);
      if (id == kTlsVersion && (word == kTlsCode1 || word == kTlsCode2))
        CopyValue(value, word == kTlsCode1 ? "1" : "2");
      else if (id == kRebootTime)
        std::snprintf(value, kSetupValueSize, "%04d", int(word));
      else if (id == kPercentSurcharge)
        CopyValue(value, FormatHundredths(word, false));
      else
        std::snprintf(value, kSetupValueSize, "%d", int(word));
      break;
    }
    case kSetupText: {
      // A field whose first byte is zero stays empty; otherwise all width bytes are copied, and
      // the text ends at the first zero among them or in the buffer's cleared bytes after them.
      if (place[0]) std::memcpy(value, place, size_t(item->width));
      if (id == kDispenseLimit) {
        const size_t len = std::strlen(value);
        // Drops the two cent digits, and text shorter than 3 characters becomes empty; e.g.
        // "50000" gives "500" and "00" gives "".
        value[len < 3 ? 0 : len - kDispenseCents] = '\0';
      } else if (id == kSurchargeAmount || id == kCrSurcharge) {
        long long hundredths = 0;
        ParseDecimal(value, hundredths);  // at most 10 digits: never out of range
        // e.g. a stored surcharge_amount "150" reads "1.50"; customized_crsurcharge "300" reads
        // "3" and "150" reads "1.50".
        CopyValue(value, FormatHundredths(hundredths, id == kCrSurcharge));
      }
      break;
    }
    case kSetupDwordArray: {
      std::string text;
      for (int i = 0; i < item->arrayLength; ++i) {
        if (i) text += '|';
        // Elements are four bytes apart and joined with '|', e.g. "20|40|60|80|100|200" for six
        // fast_cash amounts.
        text += std::to_string(AreaInt32(place + 4 * i));
      }
      CopyValue(value, text);
      break;
    }
    case kSetupFlagArray: {
      std::string text;
      for (int i = 0; i < item->arrayLength; ++i) {
        if (i) text += '|';
        // One byte per flag; any non-zero byte reads as 1.
        text += place[i] ? '1' : '0';
      }
      CopyValue(value, text);
      break;
    }
    case kSetupUpdateSources:
      ReadUpdateSourcesItem(id, value, m_pKVConfig, m_pSystemArea2[kLineageOffset]);
      break;
  }
  return TrimA(value);
}

BOOL CATMSoftwareInfoAPI::Set_SetupValue(int id, const char* value) {
  if (id < 0 || !SetupArea(2) || !SetupArea(3) || !SetupArea(6) || !SetupArea(8)) return FALSE;
  const SetupItem* item = FindSetupItem(id);
  if (!item || !value) return FALSE;
  char* buf = reinterpret_cast<char*>(m_szValue);
  std::memset(m_szValue, 0, sizeof m_szValue);
  // strnlen stops at kSetupValueSize, so a value without a terminator in that many bytes is
  // refused rather than read further; the longest accepted value is kSetupValueSize - 1 bytes.
  const size_t len = strnlen(value, kSetupValueSize);
  if (len >= size_t(kSetupValueSize)) {
    AGENT_LOG(L"EROR", kSet, L"[Set_SetupValue] value of item (%d) longer than %d bytes", id, kSetupValueSize - 1);
    return FALSE;
  }
  std::memcpy(buf, value, len);
  // A read-only item is logged and answered TRUE without anything being written.
  if (item->readOnly[0] == 'Y') {
    AGENT_LOG(L"EROR", kSet, L"[Set_SetupValue] Attempted to apply read only item (%d)[%S]", id, buf);
    return TRUE;
  }
  // Every refusal clears the buffer again, so no partial text is left in m_szValue.
  auto refuse = [&]() -> BOOL {
    AGENT_LOG(L"EROR", kSet, L"[Set_SetupValue] value does not fit item (%d)[%S]", id, value);
    std::memset(m_szValue, 0, sizeof m_szValue);
    return FALSE;
  };

  BYTE* place = item->kind == kSetupUpdateSources ? nullptr : SetupArea(item->area) + item->offset;
  switch (item->kind) {
    case kSetupWord: {
      long long v = 0;
      if (id == kPercentSurcharge) {
        // The word holds hundredths: "2.50" is stored as 250, which Get_SetupValue shows back as
        // "2.50".
        const bool ok = ParseAmount(buf, v);
        AGENT_LOG(L"INFO", kSet, L"ConvStrToDecimalInt (%d)", int(v));
        if (!ok) return refuse();
      } else if (id == kRebootTime) {
        // hhmm: four digits or nothing.
        if (len != 4 || std::strspn(buf, "0123456789") != 4) return refuse();
        v = std::atoi(buf);
      } else if (!ParseDecimal(buf, v)) {
        return refuse();
      }
      // A WORD holds 0..65535; values outside it are refused rather than wrapped, e.g. "-1" and
      // "70000" fail.
      if (v < 0 || v > 0xFFFF) return refuse();
      m_TQ6100DLLAPi.NvramCopyWord(reinterpret_cast<WORD*>(place), WORD(v));
      return TRUE;
    }
    case kSetupText: {
      if (id == kDispenseLimit) {
        // The amount plus the two appended zeros must fit the 8-byte width, so at most 6
        // characters; e.g. "500" is stored as "50000".
        if (len + kDispenseCents > size_t(item->width)) return refuse();
        std::memcpy(buf + len, "00", kDispenseCents);
      } else if (id == kSurchargeAmount || id == kCrSurcharge) {
        long long hundredths = 0;
        if (!ParseAmount(buf, hundredths)) return refuse();
        std::memset(m_szValue, 0, sizeof m_szValue);
        // The text is rewritten as the whole number of hundredths, e.g. "1.50" becomes "150", and
        // that must fit the 10-byte width.
        const int n = std::snprintf(buf, kSetupValueSize, "%lld", hundredths);
        if (n < 0 || n > item->width) return refuse();
      } else if (len > size_t(item->width)) {
        return refuse();
      }
      // The full width is always copied from the cleared buffer, so the zeros after a shorter text
      // overwrite the field's old tail.
      m_TQ6100DLLAPi.NvramCopyMemory(place, buf, DWORD(item->width));
      return TRUE;
    }
    case kSetupDwordArray:
    case kSetupFlagArray:
      // Array elements are written only through Set_SetupValue_array.
      AGENT_LOG(L"EROR", kSet, L"[Set_SetupValue] array item (%d) is set element by element", id);
      return FALSE;
    // The update-sources items cannot be written and end in FALSE.
    case kSetupUpdateSources:
      break;
  }
  return FALSE;
}

BOOL CATMSoftwareInfoAPI::Set_SetupValue_array(int id, int index, const char* value) {
  if (id < 0 || index < 0 || !SetupArea(2) || !SetupArea(3) || !SetupArea(6) || !SetupArea(8)) return FALSE;
  const SetupItem* item = FindSetupItem(id);
  if (!item || item->arrayLength <= 0 || !value) return FALSE;
  char* buf = reinterpret_cast<char*>(m_szValue);
  std::memset(m_szValue, 0, sizeof m_szValue);
  const size_t len = strnlen(value, kSetupValueSize);
  if (len >= size_t(kSetupValueSize)) {
    AGENT_LOG(L"EROR", kSetArray, L"[Set_SetupValue_array] value of item (%d) longer than %d bytes", id,
              kSetupValueSize - 1);
    return FALSE;
  }
  std::memcpy(buf, value, len);
  // Beyond the item's elements lie other items' places.
  if (index >= item->arrayLength) {
    AGENT_LOG(L"EROR", kSetArray, L"[Set_SetupValue_array] index (%d) beyond item (%d)[%S]", index, id, buf);
    return FALSE;
  }
  BYTE* place = SetupArea(item->area) + item->offset;
  if (item->kind == kSetupDwordArray) {
    long long v = 0;
    // Each element takes a signed 32-bit value; e.g. "-5" is stored as 0xFFFFFFFB and reads back
    // as -5.
    if (!ParseDecimal(buf, v) || v < INT32_MIN || v > INT32_MAX) {
      AGENT_LOG(L"EROR", kSetArray, L"[Set_SetupValue_array] value does not fit item (%d)(%d)[%S]", id, index, buf);
      return FALSE;
    }
    // Element i lies 4 * i bytes past the item's place.
    m_TQ6100DLLAPi.NvramCopyDword(reinterpret_cast<DWORD*>(place + 4 * index), DWORD(int32_t(v)));
    return TRUE;
  }
  // Only the first character is checked, so "1x" stores 1, while an empty value is refused.
  if (buf[0] != '0' && buf[0] != '1') {
    // The flag-array rows are adv_flag, trans_adv_flag and back_image_flag, so the last wording
    // serves back_image_flag.
    const wchar_t* what = id == kAdvFlag ? L"Adv_EndisFlag (%d)[%S]"
                          : id == kTransAdvFlag ? L"TranAdv_EndisFlag (%d)[%S]"
                                                : L"ChangeBackTypeFlag (%d)[%S]";
    AGENT_LOG(L"EROR", kSetArray, what, index, buf);
    return FALSE;
  }
  const BYTE flag = buf[0] == '1' ? 1 : 0;
  m_TQ6100DLLAPi.NvramCopyMemory(place + index, &flag, 1);
  return TRUE;
}
