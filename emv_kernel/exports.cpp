// The exported C interface (kestrin.h): the newer zt4emv_ generation, the older emvkrnl_
// generation over the same kernel, the deprecated ORBICS_Chk_ stubs, and the kernel's start-up.
//
// Every call acts on the one process-wide kernel. Negative counts and lengths from the host are
// refused, never taken as large unsigned numbers.
#include <cstring>
#include <new>

#include "ApduChannel.h"
#include "DataStore.h"
#include "EmvHex.h"
#include "EmvLog.h"
#include "EmvRandom.h"
#include "KernelApi.h"
#include "KernelContext.h"
#include "KernelSteps.h"
#include "StepRunner.h"
#include "TagDict.h"
#include "TlvParser.h"
#include "TranControl.h"
#include "UserConfig.h"
#include "kestrin.h"

#define KESTRIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kStartupFolder[] = "\\ATM2\\LOG\\";
const char kStartupExtension[] = "txt";
constexpr int kLogFolderMax = LOG_FOLDER_SIZE - 2;  // room for the backslash and the NUL
constexpr int kGetValDefaultSize = 1024;

IFMCommFunc g_ifm = nullptr;
uint8_t g_onlyOneAid = 0;
uint8_t g_partialSelection = 1;
bool g_started = false;

// The Enter line now, the Leave line when the call returns.
class Frame {
 public:
  explicit Frame(const char* name) { _trace_enter(&frame_, name); }
  ~Frame() { _trace_leave(&frame_); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  TraceFrame frame_;
};

int AddControl(const unsigned char* aid, int aidLength, uint8_t code, uint8_t mode, uint8_t flags, uint8_t category) {
  if (aidLength < 0) return EMVK_ERR_NO_MEMORY;  // a negative length is no "any AID"
  return _control_add(code, aid, aidLength, uint8_t((flags & 0x70) | (mode & 0x07)), category);
}

void CopyLabel(char* out, const TlvNode* n) {
  if (n && n->length <= 16) {
    std::memcpy(out, n->value(), n->length);
    out[n->length] = '\0';
  } else {
    out[0] = '\0';
  }
}

void FillCandidate(ZT4EMV_CANDIDATE_t* row, const ZT4EMV_MATCHED_APP_t* c) {
  std::memset(row, 0, sizeof *row);
  row->index = c->index;
  row->codeTableIndex = c->codeTableIndex;
  if (c->dfName) {
    const int n = c->dfName->length < EMV_AID_MAX ? c->dfName->length : EMV_AID_MAX;
    row->dfNameLength = uint8_t(n);
    std::memcpy(row->dfName, c->dfName->value(), size_t(n));
  }
  CopyLabel(row->label, c->label);
  CopyLabel(row->preferredName, c->preferredName);
}

// A text of at most 32 characters with its length, a NUL behind it when shorter.
void DisplayText(uint8_t* length, char* out, const TlvNode* n) {
  std::memset(out, 0, 32);
  const int k = n ? (n->length < 32 ? n->length : 32) : 0;
  *length = uint8_t(k);
  if (k) std::memcpy(out, n->value(), size_t(k));
}

void FillDisplayRow(EmvkrnlDisplayRow* row, ZT4EMV_MATCHED_APP_t* c) {
  DisplayText(&row->labelLength, row->label, c->label);
  std::memset(row->dfName, 0, sizeof row->dfName);
  row->dfNameLength = 0;
  if (c->dfName) {
    const int n = c->dfName->length < EMV_AID_MAX ? c->dfName->length : EMV_AID_MAX;
    row->dfNameLength = uint8_t(n);
    std::memcpy(row->dfName, c->dfName->value(), size_t(n));
  }
  row->priority = c->priority;
  DisplayText(&row->preferredNameLength, row->preferredName, c->preferredName);
  row->codeTableIndex = c->codeTableIndex;
  const TlvNode* country = emvk::_list_find_tag(&c->fci, 0x5F55, 2, 2);
  row->countryCodeLength = country ? 2 : 0;
  std::memset(row->countryCode, 0, sizeof row->countryCode);
  if (country) std::memcpy(row->countryCode, country->value(), 2);
  const TlvNode* iin = emvk::_list_find_tag(&c->fci, 0x42, 3, 3);
  std::memset(row->iin, 0, sizeof row->iin);
  if (iin) std::memcpy(row->iin, iin->value(), 3);
}

int OldSelectionFailure() {
  switch (_status_error()) {
    case EMVK_ERR_EXCHANGE: return -200;
    case EMVK_ERR_NO_CANDIDATE: return -300;
    default: return -1;
  }
}

// A value of 1 to 3 bytes as a 4-byte big-endian number; a longer one keeps its first 4 bytes.
int Widen4(const uint8_t* value, int length, uint8_t out[4]) {
  std::memset(out, 0, 4);
  if (length >= 4) {
    std::memcpy(out, value, 4);
  } else {
    std::memcpy(out + (4 - length), value, size_t(length));
  }
  return 4;
}

bool IsPercentageOrThreshold(uint32_t tag) { return tag == 0xDFFFFF24 || tag == 0xDFFFFF25 || tag == 0xDFFFFF26; }

}  // namespace

// ---- start-up ------------------------------------------------------------------------------

void _kernel_startup() {
  if (g_started) return;
  g_started = true;
  _log_set_folder(kStartupFolder);
  _log_set_extension(kStartupExtension);
  _log_init_key();
  _kernel_data_setup();
  _random_seed_at_startup(g_kernel.kernelChecksum);
}

bool _kernel_started() { return g_started; }

int _ifm_exchange_adapter(unsigned char* command, uint32_t length, unsigned char* response, uint32_t* responseLength) {
  if (!responseLength) return -1;
  const uint32_t capacity = *responseLength;
  int got = int(capacity);
  if (!g_ifm || g_ifm(0, command, int(length), response, &got) != 1 || got < 0 || uint32_t(got) > capacity) {
    *responseLength = 0;
    return -1;
  }
  *responseLength = uint32_t(got);
  return 0;
}

uint8_t _api_only_one_aid() { return g_onlyOneAid; }
uint8_t _api_partial_selection() { return g_partialSelection; }

// ---- newer generation ----------------------------------------------------------------------

KESTRIN_EXPORT int zt4emv_initialize(void) {
  _apdu_set_callback(nullptr);
  _kernel_startup();
  // After zt4emv_finalize the kernel's data is built anew.
  if (!_kernel_is_set_up()) _kernel_data_setup();
  return 0;
}

KESTRIN_EXPORT int zt4emv_set_callback(const ZT4EMV_CALLBACK_t* callback) {
  _apdu_set_callback(callback);
  return 0;
}

KESTRIN_EXPORT void zt4emv_set_debug_flag(uint32_t flags) { debugFlag = flags; }

KESTRIN_EXPORT void emvkrnl_Util_SetKernelLogPath(const char* folder, int length) {
  if (!folder || length < 1 || length > kLogFolderMax) {
    _log_set_folder("");
    return;
  }
  char text[LOG_FOLDER_SIZE];
  const size_t n = strnlen(folder, size_t(length));
  std::memcpy(text, folder, n);
  text[n] = '\0';
  if (n && text[n - 1] != '\\') {
    text[n] = '\\';
    text[n + 1] = '\0';
  }
  _log_set_folder(text);
}

KESTRIN_EXPORT void zt4emv_set_debug_path(const char* folder) {
  if (!folder) {
    _log_set_folder("");
    return;
  }
  emvkrnl_Util_SetKernelLogPath(folder, int(strnlen(folder, size_t(kLogFolderMax) + 1)));
}

KESTRIN_EXPORT int zt4emv_set_config(const unsigned char* data, int length) {
  Frame frame("zt4emv_set_config");
  return _cfg_set_config(data, length);
}

KESTRIN_EXPORT void zt4emv_clear_tran_controls(void) { _store_clear_controls(); }

KESTRIN_EXPORT int zt4emv_add_tran_control(const unsigned char* aid, int aidLength, uint8_t code, uint8_t mode,
                                           uint8_t flags, uint8_t category) {
  return AddControl(aid, aidLength, code, mode, flags, category) == 0 ? 0 : 1;
}

KESTRIN_EXPORT void zt4emv_clear_options(void) { _store_clear_options(); }

KESTRIN_EXPORT int zt4emv_add_option(uint32_t tag, int length, const unsigned char* value) {
  return _store_put_value(tag, length, value, 0, 1);
}

KESTRIN_EXPORT int zt4emv_add_options(int length, const unsigned char* data) {
  return _store_put_tlv_list(length, data, 0, 1);
}

KESTRIN_EXPORT void zt4emv_begin_transaction(void) {
  _log_open();
  Frame frame("zt4emv_begin_transaction");
  _store_reset_candidates();
  _store_reset_transaction();
}

KESTRIN_EXPORT int zt4emv_set_tlv(int length, const unsigned char* data) { return _store_put_tlv(length, data, 1, 0); }

KESTRIN_EXPORT int zt4emv_set_tlv_value(uint32_t tag, int length, const unsigned char* value) {
  return _store_put_value(tag, length, value, 1, 0);
}

KESTRIN_EXPORT int zt4emv_set_tlv_list(int length, const unsigned char* data) {
  return _store_put_tlv_list(length, data, 1, 0);
}

KESTRIN_EXPORT int zt4emv_build_candidate(uint32_t* count) {
  Frame frame("zt4emv_build_candidate");
  return _step_build_candidates(count);
}

KESTRIN_EXPORT int zt4emv_setup_candidate(ZT4EMV_CANDIDATE_t* rows, int maximumRows, uint32_t* automatic) {
  Frame frame("zt4emv_setup_candidate");
  if (maximumRows < 0) return 0;
  uint32_t count = 0, automaticSelection = 0;
  if (_step_finalise_candidates(&count, &automaticSelection) != 0) return 0;
  if (!rows || maximumRows == 0) return int(count);
  int written = 0;
  for (EmvkNode* n = g_kernel.candidates.head; n && written < maximumRows && uint32_t(written) < count;
       n = n->pNext)
    FillCandidate(&rows[written++], static_cast<const ZT4EMV_MATCHED_APP_t*>(n));
  if (automatic) *automatic = automaticSelection;
  return written;
}

KESTRIN_EXPORT int zt4emv_select_application_by_index(int index) {
  Frame frame("zt4emv_select_application_by_index");
  return _sel_select_by_index(index, 1);
}

KESTRIN_EXPORT int zt4emv_select_application_by_aid(const unsigned char* dfName, int length) {
  Frame frame("zt4emv_select_application_by_aid");
  return _sel_select_by_aid(dfName, length, 1);
}

KESTRIN_EXPORT int zt4emv_initiate_application(void) {
  Frame frame("zt4emv_initiate_application");
  return _step_initiate_application();
}

KESTRIN_EXPORT int zt4emv_read_application(void) {
  Frame frame("zt4emv_read_application");
  return _step_read_application();
}

KESTRIN_EXPORT int zt4emv_offline_data_authentication(void) {
  Frame frame("zt4emv_offline_data_authentication");
  return _step_oda();
}

KESTRIN_EXPORT int zt4emv_processing_restrictions(uint32_t mask) {
  Frame frame("zt4emv_processing_restrictions");
  return _step_restrictions(mask);
}

KESTRIN_EXPORT int zt4emv_cardholder_verification(void) {
  Frame frame("zt4emv_cardholder_verification");
  return _step_cvm();
}

KESTRIN_EXPORT int zt4emv_terminal_risk_management(void) {
  Frame frame("zt4emv_terminal_risk_management");
  return _step_trm();
}

KESTRIN_EXPORT int zt4emv_terminal_action_analysis(uint32_t mask) {
  Frame frame("zt4emv_terminal_action_analysis");
  return _step_taa(mask);
}

KESTRIN_EXPORT int zt4emv_card_action_analysis(uint32_t* decision) {
  Frame frame("zt4emv_card_action_analysis");
  if (_step_first_gen_ac() != 0) return 1;
  if (!decision) return 0;
  if (_status_has_next(EMVK_NEXT_ONLINE)) {
    *decision = 0;
    return 0;
  }
  switch (_outcome_get()) {
    case OUTCOME_OFFLINE_APPROVED:
      *decision = 2;
      return 0;
    case OUTCOME_OFFLINE_DECLINED:
      *decision = 1;
      return 0;
    default:
      return 1;
  }
}

KESTRIN_EXPORT int zt4emv_completion(uint8_t onlineReached, uint8_t issuerApproved) {
  Frame frame("zt4emv_completion");
  return _step_completion(onlineReached, issuerApproved);
}

KESTRIN_EXPORT int zt4emv_get_final(void) { return int(_outcome_get()); }

KESTRIN_EXPORT int zt4emv_get_error(void) { return int(_status_error()); }

KESTRIN_EXPORT int zt4emv_get_tlv(uint32_t tag, int size, unsigned char* buffer) {
  return size < 0 ? 0 : _store_get_tlv(tag, size, buffer);
}

KESTRIN_EXPORT int zt4emv_get_tlv_value(uint32_t tag, int size, unsigned char* buffer) {
  return size < 0 ? 0 : _store_get_value(tag, size, buffer);
}

KESTRIN_EXPORT void zt4emv_get_info(ZT4EMV_INFO_t* info) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  std::memcpy(info->configName, g_kernel.configName, sizeof info->configName - 1);
  _bin_to_hex(info->kernelChecksum, 40, g_kernel.kernelChecksum, CHECKSUM_SIZE);
  _bin_to_hex(info->configChecksum, 40, g_kernel.configChecksum, CHECKSUM_SIZE);
}

KESTRIN_EXPORT void zt4emv_end_transaction(void) {
  Frame frame("zt4emv_end_transaction");
  _log_close();
  _store_reset_candidates();
  _store_reset_transaction();
}

KESTRIN_EXPORT void zt4emv_finalize(void) {
  Frame frame("zt4emv_finalize");
  _kernel_finalize();
}

// The same entry points under their older names.
KESTRIN_EXPORT int emvkrnl_V7_Tlv_GetTlv(uint32_t tag, int size, unsigned char* buffer)
    __attribute__((alias("zt4emv_get_tlv")));
KESTRIN_EXPORT int emvkrnl_V7_Tlv_GetValue(uint32_t tag, int size, unsigned char* buffer)
    __attribute__((alias("zt4emv_get_tlv_value")));
KESTRIN_EXPORT void emvkrnl_V7_tran_control_clear(void) __attribute__((alias("zt4emv_clear_tran_controls")));

// ---- older generation ----------------------------------------------------------------------

KESTRIN_EXPORT int emvkrnl_RegistIFMCommFunc(IFMCommFunc exchange) {
  g_ifm = exchange;
  g_exchangeCallback = _ifm_exchange_adapter;
  return 1;
}

KESTRIN_EXPORT void emvkrnl_Sel_SetOnlyOneAID(char yes) { g_onlyOneAid = yes == 'Y' ? 1 : 0; }

KESTRIN_EXPORT void emvkrnl_Sel_ASI(int value) { g_partialSelection = value == 8 ? 1 : 0; }

KESTRIN_EXPORT int emvkrnl_Sel_ApplicationSelection(void* /*unused*/, const EmvkrnlAidList* list, int* count) {
  if (list && list->count < 0) return -1;
  if (list)
    for (int i = 0; i < list->count; ++i)
      if (list->rows[i].aidLength < 0) return -1;
  KernelContext& k = g_kernel;
  _store_reset_terminal();
  _store_reset_support();
  _store_reset_candidates();
  _store_reset_transaction();
  _log_open();
  Frame frame("emvkrnl_Sel_ApplicationSelection");
  EMVK_LOG(EMVK_DBG_TRACE, "SetOnlyOneAID(%d) SupportASI(%d)", g_onlyOneAid, g_partialSelection);
  if (list) {
    EMVK_LOG(EMVK_DBG_TRACE, "AIDList Count(%d)", list->count);
    for (int i = 0; i < list->count; ++i) {
      const EmvkrnlAidRow& row = list->rows[i];
      const int length = row.aidLength < EMV_AID_MAX ? row.aidLength : EMV_AID_MAX;
      void* memory = k.supportPool.alloc(sizeof(ZT4EMV_SUPPORT_APP_t), 1);
      TlvNode* aid = memory ? _tlv_node_new(&k.supportPool, 0x9F06, uint32_t(length), row.aid) : nullptr;
      if (!aid) {
        EMVK_LOG(EMVK_DBG_ERROR, "fail to alloc for ZT4EMV_SUPPORT_APP_t.");
        return -400;
      }
      auto* app = new (memory) ZT4EMV_SUPPORT_APP_t;
      std::memset(static_cast<void*>(app), 0, sizeof *app);
      app->partialMatch = g_partialSelection;
      app->aidLength = uint8_t(length);
      std::memcpy(app->aid, row.aid, size_t(length));
      emvk::_list_add_node(&app->elements, aid, 1);
      app->index = uint8_t(emvk::_list_count(&k.supported) + 1);
      emvk::_list_add_node(&k.supported, app, 1);
    }
  }
  k.onlyOneMatch = g_onlyOneAid;
  uint32_t candidates = 0;
  const int result = _step_build_candidates(&candidates);
  // Both flags hold for one selection only.
  k.onlyOneMatch = 0;
  g_onlyOneAid = 0;
  g_partialSelection = 1;
  if (result != 0) return OldSelectionFailure();
  if (count) *count = int(candidates);
  return 1;
}

KESTRIN_EXPORT int emvkrnl_Sel_MakeDisplayAppList(void* /*unused*/, int maximumRows, EmvkrnlDisplayList* list) {
  Frame frame("emvkrnl_Sel_MakeDisplayAppList");
  uint32_t count = 0;
  if (maximumRows < 0 || _step_finalise_candidates(&count, nullptr) != 0) {
    if (list) list->count = 0;
    return -1;
  }
  if (list) {
    int written = 0;
    for (EmvkNode* n = g_kernel.candidates.head; n && written < maximumRows && uint32_t(written) < count;
         n = n->pNext)
      FillDisplayRow(&list->rows[written++], static_cast<ZT4EMV_MATCHED_APP_t*>(n));
    list->confirmation = g_kernel.selectionKind != 1 ? 1 : 0;
    list->count = written;
  }
  return 1;
}

KESTRIN_EXPORT void emvkrnl_Sel_RemoveCandidateList(void* /*unused*/, int length, const unsigned char* dfName) {
  Frame frame("emvkrnl_Sel_RemoveCandidateList");
  if (!dfName || length <= 0) return;
  _sel_remove_candidate(dfName, length);
}

KESTRIN_EXPORT int emvkrnl_Sel_FinalAppSelection(int length, const unsigned char* dfName) {
  _log_open_if_closed();
  Frame frame("emvkrnl_Sel_FinalAppSelection");
  switch (_sel_select_by_aid(dfName, length, 0)) {
    case 0: return 1;
    case 2: return -301;
    default: return -1;
  }
}

KESTRIN_EXPORT void emvkrnl_Trans_Initial(void) {
  Frame frame("emvkrnl_Trans_Initial");
  _log_close();
  _store_reset_transaction();
}

KESTRIN_EXPORT int emvkrnl_Trans_InitApplication(void) {
  Frame frame("emvkrnl_Trans_InitApplication");
  switch (_step_initiate_application()) {
    case 0: return 1;
    case 2: return -301;
    default: return -1;
  }
}

KESTRIN_EXPORT int emvkrnl_Trans_ReadAppData(void) {
  Frame frame("emvkrnl_Trans_ReadAppData");
  if (_step_read_application() == 0) return 1;
  const uint32_t error = _status_error();
  switch (error) {
    case EMVK_ERR_EXCHANGE: return -200;
    case EMVK_ERR_RESPONSE_PARSE: return -202;
    case EMVK_ERR_STATUS_WORD: return -301;
    default: return (error == EMVK_ERR_ELEMENT_LENGTH || (error >= 70 && error <= 73)) ? -202 : -1;
  }
}

KESTRIN_EXPORT int emvkrnl_Trans_OfflineDataAuth(void) {
  Frame frame("emvkrnl_Trans_OfflineDataAuth");
  return _step_oda() == 0 ? 1 : -1;
}

KESTRIN_EXPORT int emvkrnl_Trans_ProcessRestrict(void) {
  Frame frame("emvkrnl_Trans_ProcessRestrict");
  return _step_restrictions(0xFF) == 0 ? 1 : -1;
}

KESTRIN_EXPORT int emvkrnl_V7_Trans_ProcessRestrict(uint32_t mask) {
  Frame frame("emvkrnl_V7_Trans_ProcessRestrict");
  return _step_restrictions(mask) == 0 ? 1 : -1;
}

KESTRIN_EXPORT int emvkrnl_Trans_CardholderVerify(void) {
  Frame frame("emvkrnl_Trans_CardholderVerify");
  if (_step_cvm() == 0) return 1;
  return _status_error() == EMVK_ERR_CVM_FORMAT ? -202 : -1;
}

KESTRIN_EXPORT int emvkrnl_Trans_TerminalRiskMgmt(void) {
  Frame frame("emvkrnl_Trans_TerminalRiskMgmt");
  return _step_trm() == 0 ? 1 : -1;
}

KESTRIN_EXPORT int emvkrnl_Trans_TerminalActionAnalysis(void) {
  Frame frame("emvkrnl_Trans_TerminalActionAnalysis");
  const int result = _step_taa(0xFF);
  return (result == 0 && _decision_get(DECISION_SHIFT_TAA) == DECISION_ARQC) ? 0x80 : 0;
}

KESTRIN_EXPORT int emvkrnl_V7_Trans_TerminalActionAnalysis(uint32_t mask) {
  Frame frame("emvkrnl_V7_Trans_TerminalActionAnalysis");
  const int result = _step_taa(mask);
  if (result == 3) return 0xFF;
  return (result == 0 && _decision_get(DECISION_SHIFT_TAA) == DECISION_ARQC) ? 0x80 : 0;
}

KESTRIN_EXPORT int emvkrnl_Trans_CardActionAnalysis(uint8_t* result) {
  Frame frame("emvkrnl_Trans_CardActionAnalysis");
  const int step = _step_first_gen_ac();
  if (step == 0) {
    if (result) *result = _status_has_next(EMVK_NEXT_ONLINE) ? 0x8F : 0x4F;
    return 1;
  }
  if (step == 4) return -1;  // no first GENERATE AC was requested
  switch (_status_error()) {
    case EMVK_ERR_EXCHANGE: return -200;
    case EMVK_ERR_STATUS_WORD: return -301;
    case EMVK_ERR_CID_MISSING: return -202;
    default: return -1;
  }
}

KESTRIN_EXPORT int emvkrnl_Trans_OnlineProcess(int mode, uint8_t acquirerCid) {
  Frame frame("emvkrnl_Trans_OnlineProcess");
  EMVK_LOG(EMVK_DBG_TRACE, "OnlineMode(%d) Acquirer_CID(%02X)", mode, acquirerCid);
  if (_step_completion(mode == 1 ? 1 : 0, acquirerCid == 0x40 ? 1 : 0) != 0) return -1;
  const uint32_t outcome = _outcome_get();
  return (outcome == OUTCOME_ONLINE_REVERSED || outcome == OUTCOME_ONLINE_APPROVED ||
          outcome == OUTCOME_ONLINE_DECLINED)
             ? 1
             : -1;
}

KESTRIN_EXPORT int emvkrnl_Trans_Completion(void) {
  Frame frame("emvkrnl_Trans_Completion");
  switch (_outcome_get()) {
    case OUTCOME_ONLINE_REVERSED: return 7;
    case OUTCOME_ONLINE_APPROVED: return 6;
    case OUTCOME_ONLINE_DECLINED: return 7;
    default: return -1;
  }
}

KESTRIN_EXPORT int emvkrnl_Tlv_GetVal(int tagId, int* length, unsigned char* buffer) {
  uint32_t tag = 0;
  switch (_tid_lookup(tagId, &tag)) {
    case TID_OUT_OF_RANGE:
      EMVK_LOG(EMVK_DBG_TRACE, "get  TLV     ERROR  Tid(%d) out of range", tagId);
      return 0;
    case TID_NOT_SUPPORTED:
      EMVK_LOG(EMVK_DBG_TRACE, "get  TLV     ERROR  Tid(%d) not support", tagId);
      return 0;
    default:
      break;
  }
  if (!length) return 0;
  if (*length < 0) {
    *length = 0;
    return 0;
  }
  const int size = *length == 0 ? kGetValDefaultSize : *length;
  const int got = _store_get_value(tag, size, buffer);
  *length = got;
  return got > 0 ? 1 : 0;
}

KESTRIN_EXPORT int emvkrnl_Tlv_StoreVal(int tagId, int length, const unsigned char* value) {
  uint32_t tag = 0;
  switch (_tid_lookup(tagId, &tag)) {
    case TID_OUT_OF_RANGE:
      EMVK_LOG(EMVK_DBG_TRACE, "save TLV     ERROR  Tid(%d) out of range", tagId);
      return 0;
    case TID_NOT_SUPPORTED:
      EMVK_LOG(EMVK_DBG_TRACE, "save TLV    IGNORE Tid(%d)", tagId);
      return 0;
    default:
      break;
  }
  return _store_put_value(tag, length, value, 1, 1) == STORE_OK ? 1 : 0;
}

KESTRIN_EXPORT int emvkrnl_Tlv_StoreValFromRecord(const unsigned char* record, int /*unused*/, int length) {
  Frame frame("emvkrnl_Tlv_StoreValFromRecord");
  KernelContext& k = g_kernel;
  _store_reset_terminal();
  BlockPool pool;
  pool.init(POOL_MINIMUM_BLOCK);
  TlvParser parser;
  parser.attach_pool(&pool);
  if (length < 0 || parser.parse(record, length, 0, 4, 0) != TLV_OK) {
    EMVK_LOG(EMVK_DBG_TRACE, "Fail to TLV Parsing");
  } else {
    for (int more = parser.first(); more; more = parser.next()) {
      int n = 0;
      const uint8_t* v = parser.value(&n);
      if (!v || n <= 0) continue;
      const uint32_t tag = _old_record_tag(parser.tag());
      if (!tag) {
        EMVK_LOG(EMVK_DBG_TRACE, "save TLV    IGNORE  Tag(%4X)", parser.tag());
        continue;
      }
      uint8_t wide[4];
      if (IsPercentageOrThreshold(tag) && n != 4) n = Widen4(v, n, wide), v = wide;
      TlvNode* node = _tlv_node_new(&k.terminalPool, tag, uint32_t(n), v);
      if (!node) continue;
      emvk::_list_add_node(&k.terminal, node, 0);
      if (debugFlag & EMVK_DBG_TRACE) _log_tlv_node(node, "save TLV");
    }
  }
  parser.clear();
  pool.release();
  return emvk::_list_count(&k.terminal) > 0 ? 1 : 0;
}

KESTRIN_EXPORT int emvkrnl_V7_Tlv_StoreValue(uint32_t tag, int length, const unsigned char* value) {
  return _store_put_value(tag, length, value, 1, 1) == STORE_OK ? 1 : 0;
}

KESTRIN_EXPORT int emvkrnl_V7_Tlv_StoreTlv(int length, const unsigned char* data) {
  return _store_put_tlv(length, data, 1, 1) == STORE_OK ? 1 : 0;
}

KESTRIN_EXPORT int emvkrnl_V7_Tlv_StoreTlvList(int length, const unsigned char* data) {
  return _store_put_tlv_list(length, data, 1, 1) == STORE_OK ? 1 : 0;
}

KESTRIN_EXPORT int emvkrnl_V7_tran_control_add(const unsigned char* aid, int aidLength, uint8_t code, uint8_t mode,
                                               uint8_t flags, uint8_t category) {
  return AddControl(aid, aidLength, code, mode, flags, category) == 0 ? 1 : 0;
}

KESTRIN_EXPORT void emvkrnl_Util_SetKernelLogType(const char* extension, int length) {
  if (!extension || length < 1 || length > LOG_EXTENSION_SIZE - 1) return;
  char text[LOG_EXTENSION_SIZE] = {};
  std::memcpy(text, extension, strnlen(extension, size_t(length)));
  _log_set_extension(text);
}

KESTRIN_EXPORT void emvkrnl_Util_SetDebugFlag(int preset) {
  switch (preset) {
    case 1: case 3:
      debugFlag = 0xFFFDFFFFu;  // every bit but masking
      break;
    case 2: case 4:
      debugFlag = 0xFFFFFFFDu;  // every bit but the card dumps
      break;
    default:
      debugFlag = 0;
      break;
  }
  _log_set_enciphered(preset == 3 || preset == 4);
}

// ---- deprecated ----------------------------------------------------------------------------

KESTRIN_EXPORT int ORBICS_Chk_AFL(void) {
  Frame frame("ORBICS_Chk_AFL - deprecated");
  return -1;
}

KESTRIN_EXPORT int ORBICS_Chk_CDOL1Type(void) {
  Frame frame("ORBICS_Chk_CDOL1Type - deprecated");
  return -1;
}

KESTRIN_EXPORT int ORBICS_Chk_IAD(void) {
  Frame frame("ORBICS_Chk_IAD - deprecated");
  return -1;
}

KESTRIN_EXPORT int ORBICS_Chk_TagData(void) {
  Frame frame("ORBICS_Chk_TagData - deprecated");
  return 0;
}
