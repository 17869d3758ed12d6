// The end of a transaction that went online: issuer authentication, the issuer scripts before
// and after the second GENERATE AC, the second GENERATE AC itself and the final outcome; when the
// online exchange did not take place, the default action codes choose between Y3 and Z3.
#include <cstdio>
#include <cstring>

#include "ApduChannel.h"
#include "EmvLog.h"
#include "KernelContext.h"
#include "KernelSteps.h"
#include "TlvParser.h"

namespace {

constexpr uint32_t kTagScriptResults = 0xDFFFFF51;
constexpr uint32_t kTagTacOnline = 0xDFFFFF22;
constexpr uint32_t kTagTacDefault = 0xDFFFFF23;
constexpr int kResultBytes = 5;

constexpr uint8_t kTypeMask = 0xC0;
constexpr uint8_t kTypeAac = 0x00;
constexpr uint8_t kTypeTc = 0x40;
constexpr uint8_t kTypeArqc = 0x80;

// Script results, high nibble.
constexpr uint8_t kScriptNotPerformed = 0x00;
constexpr uint8_t kScriptFailed = 0x10;
constexpr uint8_t kScriptSuccessful = 0x20;

const RequiredTag kTvrTsiRequired[] = {{0, 5, 5, 0x95}, {1, 2, 2, 0x9B}};
enum { kDecisionType, kDecisionTacOnline, kDecisionIacOnline, kDecisionTacDefault, kDecisionIacDefault,
       kDecisionTvr, kDecisionCode };
const RequiredTag kDecisionRequired[] = {
    {kDecisionType, 1, 1, 0x9F35},       {kDecisionTacOnline, 5, 5, kTagTacOnline},
    {kDecisionIacOnline, 5, 5, 0x9F0F},  {kDecisionTacDefault, 5, 5, kTagTacDefault},
    {kDecisionIacDefault, 5, 5, 0x9F0D}, {kDecisionTvr, 5, 5, 0x95},
    {kDecisionCode, 2, 2, 0x8A}};

int Fatal(uint32_t error, const char* message, const char* more = nullptr) {
  _status_set_error(error);
  if (debugFlag & EMVK_DBG_ERROR) {
    _log_printf("%s", message);
    if (more) _log_printf("%s", more);
    _log_printf("FATAL: TERMINATE PROCESSING !! error(%08X)", _status_error());
  }
  return g_runner.finish(STEP_FAILED);
}

int MissingConfig() { return Fatal(EMVK_ERR_MISSING_DATA, "FATAL: missing mandatory config value !!"); }

void ShowTvrTsi(const TlvNode* tvr, const TlvNode* tsi) {
  if (!(debugFlag & EMVK_DBG_ERROR)) return;
  if (tvr) _log_tlv_node(tvr, "disp TLV");
  if (tsi) _log_tlv_node(tsi, "disp TLV");
}

void SetCode(TlvNode* code, char a, char b) {
  code->value()[0] = uint8_t(a);
  code->value()[1] = uint8_t(b);
}

// The second GENERATE AC between the two kinds of scripts; 0, or the failed step's result word
// (the chain is then finished).
int SecondGenerateAc(uint8_t p1, uint32_t requested, TlvNode* tvr, TlvNode* tsi, uint8_t* type, uint8_t* cid) {
  _scripts_run(0x71, tvr, tsi);
  _decision_set(requested, DECISION_SHIFT_SECOND_REQUEST);
  const int sent = _generate_ac_second(p1, type, cid);
  if (sent != 0) {
    EMVK_LOG(EMVK_DBG_ERROR, "!! Fail to Generate AC(2nd) result(%08X) !!", sent);
    g_runner.finish(uint32_t(sent));
    return sent;
  }
  _scripts_run(0x72, tvr, tsi);
  return 0;
}

int Final(uint32_t outcome, const char* line) {
  EMVK_LOG(EMVK_DBG_TRACE, "%s", line);
  _outcome_set(outcome);
  return g_runner.finish(STEP_OK);
}

}  // namespace

int online_processing() {
  KernelContext& k = g_kernel;
  // Completion runs once for the online request that it answers.
  _status_set_next(0);
  const uint32_t scripts = emvk::_list_count(&k.scripts);
  if (scripts) {
    TlvNode* results = _tlv_node_new(&k.transactionPool, kTagScriptResults, scripts * kResultBytes, nullptr);
    if (!results) {
      _status_set_next(EMVK_NEXT_STOP);
      return Fatal(EMVK_ERR_NO_MEMORY, "FATAL: Out of memory !!");
    }
    int position = 0;
    for (EmvkNode* n = k.scripts.head; n; n = n->pNext, ++position) {
      const TlvNode* script = static_cast<const TlvNode*>(n);
      const uint8_t* v = script->value();
      if (script->length >= 7 && v[0] == 0x9F && v[1] == 0x18 && v[2] == 0x04)
        std::memcpy(results->value() + position * kResultBytes + 1, v + 3, 4);
    }
    emvk::_list_add_node(&k.hostValues, results, 0);
    k.scriptResults = results;
  }
  if (k.unableOnline) {
    EMVK_LOG(EMVK_DBG_ERROR, "ERROR: Incident flag On !!");
    return g_runner.go(completion_decision);
  }
  TlvNode* code = emvk::_list_find_tag(&k.hostValues, 0x8A, 0, 0);
  if (!code || code->length != 2) {
    if (!code) {
      EMVK_LOG(EMVK_DBG_TRACE, "ERROR: No 8A-tag(Issuer.Auth.Response.Code) !!");
    } else {
      EMVK_LOG(EMVK_DBG_TRACE, "ERROR: 8A-tag(Issuer.Auth.Response.Code). len(%d) != 2 !!", int(code->length));
      code->tag = 0;  // no later search may take it for a response code
    }
    k.unableOnline = 1;
    return g_runner.go(completion_decision);
  }
  const TlvNode* authentication = emvk::_list_find_tag(&k.hostValues, 0x91, 8, 16);
  if ((k.aip[0] & 0x04) && authentication) {
    TlvNode* req[2] = {};
    if (!_find_required(kTvrTsiRequired, 2, req)) return MissingConfig();
    const bool passed = g_apdu.external_authenticate(authentication->value(), authentication->length) &&
                        g_apdu.sw == 0x9000;
    if (!passed) req[0]->value()[4] |= 0x40;
    req[1]->value()[0] |= 0x10;
  }
  if (k.approved) return g_runner.go(completion_approval);
  EMVK_LOG(EMVK_DBG_ERROR, "ERROR: Isser declined !!");
  return g_runner.go(completion_decline);
}

int completion_decision() {
  EMVK_LOG(EMVK_DBG_TRACE, "Completion decision");
  TlvNode* req[7] = {};
  if (!_find_required(kDecisionRequired, 7, req)) return MissingConfig();
  TlvNode* code = req[kDecisionCode];
  const int digit = req[kDecisionType]->value()[0] & 0x0F;
  if (digit == 1 || digit == 4) {
    SetCode(code, 'Z', '3');
    return g_runner.go(completion_decline);
  }
  uint8_t codes[5];
  _bytes_or(codes, req[kDecisionTacDefault]->value(), req[kDecisionIacDefault]->value(), 5);
  _bytes_and(codes, codes, req[kDecisionTvr]->value(), 5);
  if (_bytes_any(codes, 5)) {
    SetCode(code, 'Z', '3');
    return g_runner.go(completion_decline);
  }
  SetCode(code, 'Y', '3');
  return g_runner.go(completion_approval);
}

int completion_approval() {
  KernelContext& k = g_kernel;
  EMVK_LOG(EMVK_DBG_TRACE, "Completion approval");
  TlvNode* req[2] = {};
  if (!_find_required(kTvrTsiRequired, 2, req)) return MissingConfig();
  uint8_t type = 0, cid = 0;
  if (SecondGenerateAc(kTypeTc, DECISION_TC, req[0], req[1], &type, &cid) != 0) return 1;
  const bool notAllowed = (cid & 0x03) == 0x01;
  const bool online = !k.unableOnline;
  switch (type & kTypeMask) {
    case kTypeTc:
      if (notAllowed) return Fatal(EMVK_ERR_SERVICE, "FATAL: Service Not Allowed !!");
      return online ? Final(OUTCOME_ONLINE_APPROVED, "FINAL : ONLINE APPROVED")
                    : Final(OUTCOME_UNABLE_ONLINE_APPROVED, "FINAL : UNABLE TO GO ONLINE, OFFLINE APPROVED (Y3)");
    case kTypeAac:
      if (notAllowed) return Fatal(EMVK_ERR_SERVICE, "FATAL: Service Not Allowed !!");
      return online ? Final(OUTCOME_ONLINE_REVERSED, "FINAL : ONLINE REVERSED")
                    : Final(OUTCOME_UNABLE_ONLINE_DECLINED, "FINAL : UNABLE TO GO ONLINE, OFFLINE DECLINED (Z3)");
    case kTypeArqc:
      return Fatal(EMVK_ERR_SECOND_AC_TYPE, "FATAL: Unexpected Response 22 !!");
    default: {
      char line[48];
      std::snprintf(line, sizeof line, "FATAL: Unknown Response Type(%X) !!", unsigned(type));
      return Fatal(EMVK_ERR_SECOND_AC_TYPE, line, "FATAL: Unexpected Response 22 !!");
    }
  }
}

int completion_decline() {
  KernelContext& k = g_kernel;
  EMVK_LOG(EMVK_DBG_TRACE, "Completion decline");
  TlvNode* req[2] = {};
  if (!_find_required(kTvrTsiRequired, 2, req)) return MissingConfig();
  uint8_t type = 0, cid = 0;
  if (SecondGenerateAc(kTypeAac, DECISION_AAC, req[0], req[1], &type, &cid) != 0) return 1;
  if (k.unableOnline) return Final(OUTCOME_UNABLE_ONLINE_DECLINED, "FINAL : UNABLE TO GO ONLINE, OFFLINE DECLINED (Z3)");
  return Final(OUTCOME_ONLINE_DECLINED, "FINAL : ONLINE DECLINED");
}

// ---- issuer scripts ------------------------------------------------------------------------

void _scripts_run(uint32_t templateTag, TlvNode* tvr, TlvNode* tsi) {
  KernelContext& k = g_kernel;
  const int kind = templateTag == 0x71 ? 1 : 2;
  const int count = kind == 1 ? k.script71Count : k.script72Count;
  if (!count) return;
  EMVK_LOG(EMVK_DBG_TRACE, "Begin Issuer Script %d Processing - Count(%d)", kind, count);
  BlockPool pool;
  pool.init(POOL_MINIMUM_BLOCK);
  TlvParser parser;
  parser.attach_pool(&pool);
  int position = 0;
  for (EmvkNode* n = k.scripts.head; n; n = n->pNext, ++position) {
    const TlvNode* script = static_cast<const TlvNode*>(n);
    if (script->tag == templateTag) _script_run_one(&parser, script, position, tvr, tsi);
  }
  parser.clear();
  pool.release();
  ShowTvrTsi(tvr, tsi);
  EMVK_LOG(EMVK_DBG_TRACE, "End Issuer Script %d Processing", kind);
}

void _script_run_one(TlvParser* parser, const TlvNode* script, int position, TlvNode* tvr, TlvNode* tsi) {
  KernelContext& k = g_kernel;
  uint8_t result = kScriptNotPerformed;
  // The running total saturates: a total that wrapped round would let scripts past the limit run.
  const uint32_t total = uint32_t(k.scriptResultsLength) + script->length + 2;
  k.scriptResultsLength = uint16_t(total > 0xFFFF ? 0xFFFF : total);
  if (k.scriptResultsLength > SCRIPT_MAX_TOTAL) {
    EMVK_LOG(EMVK_DBG_ERROR, "Exceeded maximum script length supported by the device(%d)", SCRIPT_MAX_TOTAL);
  } else if (parser->parse(script->value(), script->length, 0, 4, (debugFlag & EMVK_DBG_TLV_TREE) ? 1 : 0) != TLV_OK) {
    EMVK_LOG(EMVK_DBG_ERROR, "Script parsing failed");
  } else {
    bool known = true;
    for (int more = parser->first(); more; more = parser->next()) {
      const uint32_t tag = parser->tag();
      if (tag != 0x86 && tag != 0x9F18) {
        EMVK_LOG(EMVK_DBG_ERROR, "Script unknown Tag(%02X)", tag);
        known = false;
        break;
      }
    }
    int sequence = 0;
    if (known) {
      result = kScriptSuccessful;
      for (int more = parser->first(); more; more = parser->next()) {
        if (parser->tag() != 0x86) continue;
        ++sequence;
        const uint8_t number = uint8_t(sequence > 15 ? 15 : sequence);
        int length = 0;
        const uint8_t* command = parser->value(&length);
        if (length > SCRIPT_MAX_COMMAND) {
          EMVK_LOG(EMVK_DBG_ERROR, "Length(%d) of command is bigger than max(%d)", length, SCRIPT_MAX_COMMAND);
          result = uint8_t(kScriptNotPerformed | number);
          break;
        }
        const bool sent = g_apdu.script_command(command, length);
        const uint8_t sw1 = uint8_t(g_apdu.sw >> 8);
        if (!sent || (g_apdu.sw != 0x9000 && sw1 != 0x62 && sw1 != 0x63)) {
          result = uint8_t(kScriptFailed | number);
          break;
        }
      }
    }
  }
  if (k.scriptResults && position >= 0 && (position + 1) * kResultBytes <= int(k.scriptResults->length))
    k.scriptResults->value()[position * kResultBytes] = result;
  if (tsi) tsi->value()[0] |= 0x04;
  if ((result & 0xF0) != kScriptSuccessful && tvr) tvr->value()[4] |= script->tag == 0x71 ? 0x20 : 0x10;
}
