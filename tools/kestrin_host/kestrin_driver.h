// A host of the EMV kernel: one whole transaction against a card of the card simulator, through
// either generation of the kernel's interface, the way a cash machine's banking application
// drives it. The functions come from a table, filled by dlsym from libkestrin.so or, in the
// kernel's own tests, with the kernel's functions themselves.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../../emv_kernel/kestrin.h"
#include "../../tests/emv_kernel/card_profile.h"

namespace kestrinhost {

using emvtest::Bytes;

#define KESTRIN_FUNCTIONS(X)                                                                               \
  X(zt4emv_initialize) X(zt4emv_set_callback) X(zt4emv_set_debug_flag) X(zt4emv_set_debug_path)            \
  X(zt4emv_set_config) X(zt4emv_clear_tran_controls) X(zt4emv_add_tran_control) X(zt4emv_clear_options)    \
  X(zt4emv_add_option) X(zt4emv_add_options) X(zt4emv_begin_transaction) X(zt4emv_set_tlv)                 \
  X(zt4emv_set_tlv_value) X(zt4emv_set_tlv_list) X(zt4emv_build_candidate) X(zt4emv_setup_candidate)       \
  X(zt4emv_select_application_by_index) X(zt4emv_select_application_by_aid) X(zt4emv_initiate_application) \
  X(zt4emv_read_application) X(zt4emv_offline_data_authentication) X(zt4emv_processing_restrictions)       \
  X(zt4emv_cardholder_verification) X(zt4emv_terminal_risk_management) X(zt4emv_terminal_action_analysis)  \
  X(zt4emv_card_action_analysis) X(zt4emv_completion) X(zt4emv_get_final) X(zt4emv_get_error)              \
  X(zt4emv_get_tlv) X(zt4emv_get_tlv_value) X(zt4emv_get_info) X(zt4emv_end_transaction)                   \
  X(zt4emv_finalize) X(emvkrnl_RegistIFMCommFunc) X(emvkrnl_Sel_SetOnlyOneAID) X(emvkrnl_Sel_ASI)          \
  X(emvkrnl_Sel_ApplicationSelection) X(emvkrnl_Sel_MakeDisplayAppList) X(emvkrnl_Sel_RemoveCandidateList) \
  X(emvkrnl_Sel_FinalAppSelection) X(emvkrnl_Trans_Initial) X(emvkrnl_Trans_InitApplication)               \
  X(emvkrnl_Trans_ReadAppData) X(emvkrnl_Trans_OfflineDataAuth) X(emvkrnl_Trans_ProcessRestrict)           \
  X(emvkrnl_V7_Trans_ProcessRestrict) X(emvkrnl_Trans_CardholderVerify) X(emvkrnl_Trans_TerminalRiskMgmt)  \
  X(emvkrnl_Trans_TerminalActionAnalysis) X(emvkrnl_V7_Trans_TerminalActionAnalysis)                       \
  X(emvkrnl_Trans_CardActionAnalysis) X(emvkrnl_Trans_OnlineProcess) X(emvkrnl_Trans_Completion)           \
  X(emvkrnl_Tlv_GetVal) X(emvkrnl_Tlv_StoreVal) X(emvkrnl_Tlv_StoreValFromRecord)                          \
  X(emvkrnl_V7_Tlv_StoreValue) X(emvkrnl_V7_Tlv_StoreTlv) X(emvkrnl_V7_Tlv_StoreTlvList)                   \
  X(emvkrnl_V7_Tlv_GetTlv) X(emvkrnl_V7_Tlv_GetValue) X(emvkrnl_V7_tran_control_add)                       \
  X(emvkrnl_V7_tran_control_clear) X(emvkrnl_Util_SetKernelLogPath) X(emvkrnl_Util_SetKernelLogType)       \
  X(emvkrnl_Util_SetDebugFlag) X(ORBICS_Chk_AFL) X(ORBICS_Chk_CDOL1Type) X(ORBICS_Chk_IAD)                 \
  X(ORBICS_Chk_TagData)

struct KestrinApi {
#define KESTRIN_FIELD(name) decltype(&::name) name = nullptr;
  KESTRIN_FUNCTIONS(KESTRIN_FIELD)
#undef KESTRIN_FIELD
};

// Every function from a loaded library; false naming the first one missing.
inline bool ResolveKestrin(void* library, KestrinApi* api, std::string* missing) {
#define KESTRIN_RESOLVE(name)                                                      \
  api->name = reinterpret_cast<decltype(api->name)>(dlsym(library, #name));      \
  if (!api->name) {                                                                \
    if (missing) *missing = #name;                                                 \
    return false;                                                                  \
  }
  KESTRIN_FUNCTIONS(KESTRIN_RESOLVE)
#undef KESTRIN_RESOLVE
  return true;
}

// ---- the terminal's data in the kernel's forms ---------------------------------------------

// CRC-16/XMODEM: polynomial 0x1021, start 0, no reflection, no final XOR.
inline uint16_t Crc16Xmodem(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The configuration blob: Config.Terminal with the terminal values, Config.Application with one
// Config.App.Supported per AID; the length word in front and the CRC behind.
inline Bytes ConfigBlob(const emvtest::CardProfile& profile) {
  using emvtest::ProfileTlv;
  using emvtest::TagBytes;
  Bytes terminal, applications;
  for (const auto& v : profile.terminal) {
    const Bytes e = ProfileTlv(TagBytes(v.tag), v.value);
    terminal.insert(terminal.end(), e.begin(), e.end());
  }
  for (const auto& a : profile.aids) {
    Bytes app = ProfileTlv({0x9F, 0x06}, a.aid);
    if (a.partial) {
      const Bytes p = ProfileTlv({0xDF, 0xFF, 0xFF, 0x29}, {0x01});
      app.insert(app.end(), p.begin(), p.end());
    }
    const Bytes t = ProfileTlv({0xBF, 0xFF, 0xFF, 0x05}, app);
    applications.insert(applications.end(), t.begin(), t.end());
  }
  Bytes blob = {0, 0};
  const Bytes t1 = ProfileTlv({0xBF, 0xFF, 0xFF, 0x02}, terminal);
  const Bytes t2 = ProfileTlv({0xBF, 0xFF, 0xFF, 0x03}, applications);
  blob.insert(blob.end(), t1.begin(), t1.end());
  blob.insert(blob.end(), t2.begin(), t2.end());
  const size_t stated = blob.size();
  blob[0] = uint8_t(stated >> 8);
  blob[1] = uint8_t(stated);
  const uint16_t crc = Crc16Xmodem(blob.data(), stated);
  blob.push_back(uint8_t(crc >> 8));
  blob.push_back(uint8_t(crc));
  return blob;
}

// The older generation's terminal record: the terminal values under their old tags (the kernel
// tags of the action codes, TDOL and random selection have older names); others are left out.
inline Bytes OldTerminalRecord(const emvtest::CardProfile& profile) {
  static const std::map<uint32_t, uint32_t> kOldNames = {
      {0xDFFFFF27, 0xD7},   {0xDFFFFF23, 0xD8},   {0xDFFFFF21, 0xD9},   {0xDFFFFF22, 0xDA},
      {0xDFFFFF25, 0xDF0D}, {0xDFFFFF24, 0xDF0E}, {0xDFFFFF26, 0xDF0F}};
  Bytes record;
  for (const auto& v : profile.terminal) {
    auto renamed = kOldNames.find(v.tag);
    const Bytes e = emvtest::ProfileTlv(emvtest::TagBytes(renamed == kOldNames.end() ? v.tag : renamed->second), v.value);
    record.insert(record.end(), e.begin(), e.end());
  }
  return record;
}

// ---- one transaction -----------------------------------------------------------------------

enum class Generation { Newer, Older };
enum class Issuer { Approve, Decline, Unreachable };

struct Options {
  Generation generation = Generation::Newer;
  Issuer issuer = Issuer::Approve;
  uint32_t debugFlag = 0;     // newer generation
  int debugPreset = 0;        // older generation (emvkrnl_Util_SetDebugFlag)
  std::string logFolder;      // Windows path below the device root; empty: no log file
  ZT4EMV_LOG_FUNC logSink = nullptr;
};

// The elements a host reads back after the transaction, with the older generation's tag ids.
struct ReadBack {
  uint32_t tag;
  int oldId;
  const char* name;
};
inline const std::vector<ReadBack>& ReadBackElements() {
  static const std::vector<ReadBack> kElements = {
      {0x9F27, 36, "Cryptogram Information Data"}, {0x9F26, 8, "Application Cryptogram"},
      {0x9F36, 24, "Application Transaction Counter"}, {0x9F10, 55, "Issuer Application Data"},
      {0x95, 88, "TVR"}, {0x9B, 101, "TSI"}, {0x8A, 28, "Authorisation Response Code"},
      {0x9F34, 34, "CVM Results"}, {0x9F37, 104, "Unpredictable Number"}, {0x5A, 19, "PAN"},
      {0x5F24, 13, "Application Expiration Date"}, {0xDFFFFF51, 63, "Issuer Script Results"}};
  return kElements;
}

struct Result {
  std::string outcome;         // "OFFLINE APPROVED", ... or "TERMINATED"
  std::string failedStep;      // the call that ended the transaction early
  int code = 0;                // that call's result
  int error = -1;              // newer generation: the status word's error code
  std::vector<std::string> steps;
  std::map<uint32_t, Bytes> elements;
};

// The plain log's masking of card data, applied to what the host prints.
inline std::string MaskedHex(uint32_t tag, const Bytes& value) {
  std::string hex = emvtest::Hex(value);
  switch (tag) {
    case 0x5A:
      if (hex.size() > 8) for (size_t i = 4; i + 4 < hex.size(); ++i) hex[i] = '*';
      break;
    case 0x56: case 0x57: case 0x99: case 0x5F20: case 0x5F24: case 0x5F30: case 0x5F34: case 0x5F53:
    case 0x9F0B: case 0x9F1F: case 0x9F20: case 0x9F37: case 0x9F6B:
    case 0xDFFFFF52: case 0xDFFFFF53: case 0xDFFFFF61:
      hex.assign(hex.size(), '*');
      break;
    default:
      break;
  }
  return hex;
}

inline const char* OutcomeName(int outcome) {
  switch (outcome) {
    case ZT4EMV_OUTCOME_OFFLINE_APPROVED: return "OFFLINE APPROVED";
    case ZT4EMV_OUTCOME_OFFLINE_DECLINED: return "OFFLINE DECLINED";
    case ZT4EMV_OUTCOME_ONLINE_REVERSED: return "ONLINE APPROVED, REVERSED BY THE CARD";
    case ZT4EMV_OUTCOME_ONLINE_APPROVED: return "ONLINE APPROVED";
    case ZT4EMV_OUTCOME_ONLINE_DECLINED: return "ONLINE DECLINED";
    case ZT4EMV_OUTCOME_UNABLE_ONLINE_APPROVED: return "UNABLE TO GO ONLINE, APPROVED (Y3)";
    case ZT4EMV_OUTCOME_UNABLE_ONLINE_DECLINED: return "UNABLE TO GO ONLINE, DECLINED (Z3)";
    default: return "NONE";
  }
}

namespace detail {

// The older generation's exchange over the current card of the simulator.
inline int OldExchange(int /*slot*/, unsigned char* command, int length, unsigned char* response, int* responseLength) {
  if (length < 0 || !responseLength || *responseLength < 0) return 0;
  uint32_t n = uint32_t(*responseLength);
  if (emvtest::CardSim::Exchange(command, uint32_t(length), response, &n) != 0) return 0;
  *responseLength = int(n);
  return 1;
}

inline Bytes Value(const KestrinApi& k, Generation g, const ReadBack& e) {
  uint8_t buffer[1024];
  if (g == Generation::Newer) {
    const int n = k.zt4emv_get_tlv_value(e.tag, int(sizeof buffer), buffer);
    return Bytes(buffer, buffer + (n > 0 ? n : 0));
  }
  int length = int(sizeof buffer);
  if (k.emvkrnl_Tlv_GetVal(e.oldId, &length, buffer) != 1 || length <= 0) return {};
  return Bytes(buffer, buffer + length);
}

inline void StoreAll(const KestrinApi& k, Generation g, const std::vector<emvtest::ProfileValue>& values) {
  for (const auto& v : values) {
    if (g == Generation::Newer) k.zt4emv_set_tlv_value(v.tag, int(v.value.size()), v.value.data());
    else k.emvkrnl_V7_Tlv_StoreValue(v.tag, int(v.value.size()), v.value.data());
  }
}

// The issuer's answer: the profile's, with a decline's response code when the issuer declines.
inline void StoreIssuer(const KestrinApi& k, Generation g, const emvtest::CardProfile& profile, Issuer issuer) {
  std::vector<emvtest::ProfileValue> values;
  for (const auto& v : profile.issuer)
    if (!(issuer == Issuer::Decline && v.tag == 0x8A)) values.push_back(v);
  if (issuer == Issuer::Decline) values.push_back({0x8A, {'0', '5'}});
  StoreAll(k, g, values);
}

}  // namespace detail

// Runs one transaction with `card` as the current card of the simulator.
inline Result RunTransaction(const KestrinApi& k, emvtest::CardSim& card, const emvtest::CardProfile& profile,
                             const Options& o) {
  Result r;
  card.MakeCurrent();
  auto step = [&r](const char* name, int code, bool ok) {
    r.steps.push_back(std::string(name) + " = " + std::to_string(code));
    if (!ok && r.failedStep.empty()) {
      r.failedStep = name;
      r.code = code;
    }
    return ok;
  };
  const Generation g = o.generation;
  if (g == Generation::Newer) {
    k.zt4emv_initialize();
    const ZT4EMV_CALLBACK_t callback = {&emvtest::CardSim::Exchange, o.logSink};
    k.zt4emv_set_callback(&callback);
    k.zt4emv_set_debug_flag(o.debugFlag);
    k.zt4emv_set_debug_path(o.logFolder.empty() ? nullptr : o.logFolder.c_str());
    const Bytes blob = ConfigBlob(profile);
    [&] {
      int rc = k.zt4emv_set_config(blob.data(), int(blob.size()));
      if (!step("zt4emv_set_config", rc, rc == 0)) return;
      k.zt4emv_begin_transaction();
      uint32_t count = 0;
      rc = k.zt4emv_build_candidate(&count);
      if (!step("zt4emv_build_candidate", rc, rc == 0)) return;
      for (;;) {
        ZT4EMV_CANDIDATE_t rows[8];
        uint32_t automatic = 0;
        rc = k.zt4emv_setup_candidate(rows, 8, &automatic);
        if (!step("zt4emv_setup_candidate", rc, rc > 0)) return;
        // The cardholder would choose; this host takes the first in priority order.
        rc = k.zt4emv_select_application_by_index(rows[0].index);
        if (rc == 2) continue;
        if (!step("zt4emv_select_application_by_index", rc, rc == 0)) return;
        detail::StoreAll(k, g, profile.transaction);
        rc = k.zt4emv_initiate_application();
        if (rc == 2) continue;
        if (!step("zt4emv_initiate_application", rc, rc == 0)) return;
        break;
      }
      const struct {
        const char* name;
        std::function<int()> call;
      } steps[] = {
          {"zt4emv_read_application", [&] { return k.zt4emv_read_application(); }},
          {"zt4emv_offline_data_authentication", [&] { return k.zt4emv_offline_data_authentication(); }},
          {"zt4emv_processing_restrictions", [&] { return k.zt4emv_processing_restrictions(7); }},
          {"zt4emv_cardholder_verification", [&] { return k.zt4emv_cardholder_verification(); }},
          {"zt4emv_terminal_risk_management", [&] { return k.zt4emv_terminal_risk_management(); }},
          {"zt4emv_terminal_action_analysis", [&] { return k.zt4emv_terminal_action_analysis(7); }},
      };
      for (const auto& s : steps) {
        rc = s.call();
        if (!step(s.name, rc, rc == 0)) return;
      }
      uint32_t decision = 9;
      rc = k.zt4emv_card_action_analysis(&decision);
      if (!step("zt4emv_card_action_analysis", rc, rc == 0)) return;
      if (decision != 0) return;
      if (o.issuer != Issuer::Unreachable) detail::StoreIssuer(k, g, profile, o.issuer);
      rc = k.zt4emv_completion(o.issuer != Issuer::Unreachable ? 1 : 0, o.issuer == Issuer::Approve ? 1 : 0);
      step("zt4emv_completion", rc, rc == 0);
    }();
    const int outcome = k.zt4emv_get_final();
    r.outcome = r.failedStep.empty() ? OutcomeName(outcome) : "TERMINATED";
    r.error = k.zt4emv_get_error();
  } else {
    k.emvkrnl_RegistIFMCommFunc(&detail::OldExchange);
    k.emvkrnl_Util_SetKernelLogPath(o.logFolder.c_str(), int(o.logFolder.size()));
    k.emvkrnl_Util_SetKernelLogType("txt", 3);
    k.emvkrnl_Util_SetDebugFlag(o.debugPreset);
    int onlyPartial = 0;
    std::vector<uint8_t> list(4 + 24 * profile.aids.size(), 0);
    auto* aids = reinterpret_cast<EmvkrnlAidList*>(list.data());
    aids->count = int32_t(profile.aids.size());
    for (size_t i = 0; i < profile.aids.size(); ++i) {
      aids->rows[i].aidLength = int32_t(profile.aids[i].aid.size());
      std::memcpy(aids->rows[i].aid, profile.aids[i].aid.data(),
                  profile.aids[i].aid.size() < 16 ? profile.aids[i].aid.size() : 16);
      onlyPartial |= profile.aids[i].partial ? 1 : 0;
    }
    std::string outcome = "NONE";
    [&] {
      k.emvkrnl_Sel_SetOnlyOneAID('N');
      k.emvkrnl_Sel_ASI(onlyPartial ? 8 : 0);
      int count = 0;
      int rc = k.emvkrnl_Sel_ApplicationSelection(nullptr, aids, &count);
      if (!step("emvkrnl_Sel_ApplicationSelection", rc, rc == 1)) return;
      const Bytes record = OldTerminalRecord(profile);
      k.emvkrnl_Tlv_StoreValFromRecord(record.data(), 0, int(record.size()));
      for (;;) {
        std::vector<uint8_t> display(8 + 184 * 8, 0);
        auto* rows = reinterpret_cast<EmvkrnlDisplayList*>(display.data());
        rc = k.emvkrnl_Sel_MakeDisplayAppList(nullptr, 8, rows);
        if (!step("emvkrnl_Sel_MakeDisplayAppList", rc, rc == 1 && rows->count > 0)) return;
        const EmvkrnlDisplayRow& first = rows->rows[0];
        rc = k.emvkrnl_Sel_FinalAppSelection(first.dfNameLength, first.dfName);
        if (rc == -301) {
          k.emvkrnl_Sel_RemoveCandidateList(nullptr, first.dfNameLength, first.dfName);
          continue;
        }
        if (!step("emvkrnl_Sel_FinalAppSelection", rc, rc == 1)) return;
        detail::StoreAll(k, g, profile.transaction);
        rc = k.emvkrnl_Trans_InitApplication();
        if (rc == -301) {
          k.emvkrnl_Sel_RemoveCandidateList(nullptr, first.dfNameLength, first.dfName);
          continue;
        }
        if (!step("emvkrnl_Trans_InitApplication", rc, rc == 1)) return;
        break;
      }
      const struct {
        const char* name;
        std::function<int()> call;
      } steps[] = {
          {"emvkrnl_Trans_ReadAppData", [&] { return k.emvkrnl_Trans_ReadAppData(); }},
          {"emvkrnl_Trans_OfflineDataAuth", [&] { return k.emvkrnl_Trans_OfflineDataAuth(); }},
          {"emvkrnl_Trans_ProcessRestrict", [&] { return k.emvkrnl_Trans_ProcessRestrict(); }},
          {"emvkrnl_Trans_CardholderVerify", [&] { return k.emvkrnl_Trans_CardholderVerify(); }},
          {"emvkrnl_Trans_TerminalRiskMgmt", [&] { return k.emvkrnl_Trans_TerminalRiskMgmt(); }},
      };
      for (const auto& s : steps) {
        rc = s.call();
        if (!step(s.name, rc, rc == 1)) return;
      }
      rc = k.emvkrnl_Trans_TerminalActionAnalysis();
      step("emvkrnl_Trans_TerminalActionAnalysis", rc, true);
      uint8_t next = 0;
      rc = k.emvkrnl_Trans_CardActionAnalysis(&next);
      if (!step("emvkrnl_Trans_CardActionAnalysis", rc, rc == 1)) return;
      const Bytes cid = detail::Value(k, g, ReadBackElements()[0]);
      const uint8_t type = cid.empty() ? 0xFF : uint8_t(cid[0] & 0xC0);
      if (next == 0x4F) {
        outcome = type == 0x40 ? OutcomeName(ZT4EMV_OUTCOME_OFFLINE_APPROVED) : OutcomeName(ZT4EMV_OUTCOME_OFFLINE_DECLINED);
        return;
      }
      if (o.issuer != Issuer::Unreachable) detail::StoreIssuer(k, g, profile, o.issuer);
      rc = k.emvkrnl_Trans_OnlineProcess(o.issuer != Issuer::Unreachable ? 1 : 0,
                                         o.issuer == Issuer::Approve ? 0x40 : 0x00);
      step("emvkrnl_Trans_OnlineProcess", rc, true);
      const int completion = k.emvkrnl_Trans_Completion();
      step("emvkrnl_Trans_Completion", completion, true);
      if (o.issuer == Issuer::Unreachable) {
        // The older generation reports no outcome here: the response code the kernel chose tells.
        const Bytes code = detail::Value(k, g, ReadBackElements()[6]);
        if (code == Bytes{'Y', '3'}) outcome = OutcomeName(ZT4EMV_OUTCOME_UNABLE_ONLINE_APPROVED);
        else if (code == Bytes{'Z', '3'}) outcome = OutcomeName(ZT4EMV_OUTCOME_UNABLE_ONLINE_DECLINED);
        else step("emvkrnl_Trans_OnlineProcess", rc, false);
      } else if (completion == 6) {
        outcome = OutcomeName(ZT4EMV_OUTCOME_ONLINE_APPROVED);
      } else if (completion == 7) {
        outcome = OutcomeName(o.issuer == Issuer::Approve ? ZT4EMV_OUTCOME_ONLINE_REVERSED
                                                          : ZT4EMV_OUTCOME_ONLINE_DECLINED);
      } else {
        step("emvkrnl_Trans_Completion", completion, false);
      }
    }();
    r.outcome = r.failedStep.empty() ? outcome : "TERMINATED";
  }
  for (const ReadBack& e : ReadBackElements()) {
    Bytes v = detail::Value(k, g, e);
    if (!v.empty()) r.elements[e.tag] = v;
  }
  if (g == Generation::Newer) k.zt4emv_end_transaction();
  else k.emvkrnl_Trans_Initial();
  card.Release();
  return r;
}

}  // namespace kestrinhost
