// The steps between record reading and risk management: the offline data authentication marker
// (this kernel performs none), the processing restrictions and cardholder verification with the
// two methods a cash machine performs, online PIN and no CVM.
#include <cstring>

#include "EmvHex.h"
#include "EmvLog.h"
#include "KernelContext.h"
#include "KernelSteps.h"
#include "TranControl.h"

namespace {

// TVR byte/bit and TSI bit positions (1-based bytes).
struct Bit {
  // 1-based, so SetTvr writes value()[byte - 1]; a value of 2 addresses the second of the five TVR
  // bytes.
  int byte;
  uint8_t mask;
};
constexpr Bit kTvrOdaNotPerformed = {1, 0x80};
constexpr Bit kTvrIccDataMissing = {1, 0x20};
constexpr Bit kTvrVersionsDiffer = {2, 0x80};
constexpr Bit kTvrExpired = {2, 0x40};
constexpr Bit kTvrNotEffective = {2, 0x20};
constexpr Bit kTvrServiceNotAllowed = {2, 0x10};
constexpr Bit kTvrCvmNotSuccessful = {3, 0x80};
constexpr Bit kTvrUnrecognisedCvm = {3, 0x40};
constexpr Bit kTvrPinPadMissing = {3, 0x10};
constexpr Bit kTvrOnlinePinEntered = {3, 0x04};
constexpr uint8_t kTsiCvmPerformed = 0x40;

// Optional terminal tag: when present, restrict_version drops the equality test and checks the
// card version against a range with this value as the lower bound.
constexpr uint32_t kTagAucMinimumVersion = 0xDFFFFF28;

// Ors one bit into the TVR. It does nothing when tag 95 is missing or is not exactly five bytes
// long, so callers never see a failure from it.
void SetTvr(Bit b) {
  if (TlvNode* n = _find_tag(0x95, 5, 5)) n->value()[b.byte - 1] |= b.mask;
}

// Touches only the first TSI byte; the second byte is never written here.
void SetTsi(uint8_t mask) {
  if (TlvNode* n = _find_tag(0x9B, 2, 2)) n->value()[0] |= mask;
}

// Overwrites all three CVM Results bytes at once, so a later call replaces any earlier result.
void SetCvmResults(uint8_t method, uint8_t condition, uint8_t result) {
  if (TlvNode* n = _find_tag(0x9F34, 3, 3)) {
    n->value()[0] = method;
    n->value()[1] = condition;
    n->value()[2] = result;
  }
}

void ShowTlv(uint32_t tag) {
  if (!(debugFlag & EMVK_DBG_ERROR)) return;
  if (const TlvNode* n = _find_tag(tag, 0, 0)) _log_tlv_node(n, "disp TLV");
}

// Shared exit for a failed mandatory tag lookup: records EMVK_ERR_MISSING_DATA and ends the step
// with STEP_FAILED. The message is logged only when error debugging is on.
int MissingConfig(const char* message) {
  _status_set_error(EMVK_ERR_MISSING_DATA);
  if (debugFlag & EMVK_DBG_ERROR) {
    _log_printf("%s", message);
    _log_printf("FATAL: TERMINATE PROCESSING !! error(%08X)", _status_error());
  }
  return g_runner.finish(STEP_FAILED);
}

// Each entry gives the req slot the found node goes into, the length bounds and the tag.
// kOdaRequired demands only a five-byte TVR.
const RequiredTag kOdaRequired[] = {{0, 5, 5, 0x95}};
const RequiredTag kUsageRequired[] = {
    {0, 1, 1, 0x9F35}, {1, 2, 2, 0x9F1A}, {2, 5, 5, 0x9F40}, {3, 1, 1, 0x9C}, {4, 5, 5, 0x95}};
const RequiredTag kDatesRequired[] = {{0, 3, 3, 0x9A}, {1, 5, 5, 0x95}};
const RequiredTag kCvmRequired[] = {
    {0, 1, 1, 0x9F35}, {1, 3, 3, 0x9F33}, {2, 5, 5, 0x95}, {3, 2, 2, 0x9B}, {4, 3, 3, 0x9F34}};

// Two BCD digits; -1 when a nibble is not a decimal digit.
int Bcd2(uint8_t b) {
  // 0x25 gives 25; 0x2A gives -1 because its low nibble is above nine.
  if ((b >> 4) > 9 || (b & 0x0F) > 9) return -1;
  return (b >> 4) * 10 + (b & 0x0F);
}

// Null when no application is selected or when it carries no support record.
const ZT4EMV_SUPPORT_APP_t* SelectedSupport() { return g_kernel.selected ? g_kernel.selected->support : nullptr; }

// ---- cardholder verification working data --------------------------------------------------

struct CvmData {
  // Found by transaction type and AID in cvm_list. It stays null when either is missing, and then
  // conditions 01, 02, 04 and 05 never apply.
  TranControl* control;
  // Amount Authorised from tag 81 or 9F02. When amountKnown is false, conditions 06 to 09 never
  // apply.
  uint64_t amount;
  bool amountKnown;
  // The X and Y amounts, taken from the first two big-endian words of the CVM list. Conditions
  // 06/07 compare the amount with x, and 08/09 compare it with y.
  uint32_t x;
  uint32_t y;
  // Method and condition bytes of the rule being evaluated.
  uint8_t method;
  uint8_t condition;
  // Set once the current rule's condition holds; cmv_failed uses it to decide whether that rule is
  // reported in CVM Results.
  bool applies;
  // The rule last attempted, or the Fail CVM rule reached. cmv_failed writes these bytes when the
  // rule applied.
  uint8_t lastMethod;
  uint8_t lastCondition;
  // Points into the 9F33 node's value, so that node must outlive the rule walk. Byte [1] holds the
  // capability bits tested by the support checks.
  const uint8_t* terminalCapabilities;  // 9F33
};
// The single shared working set for the rule walk. Handlers reached through g_runner take no
// arguments, so they read and write it directly.
CvmData g_cvm;

// Packs x and y big-endian into bytes 0-7, then method, condition, applies, lastMethod and
// lastCondition; bytes 13 to 15 stay zero.
void CvmDump() {
  if (!(debugFlag & EMVK_DBG_TRACE)) return;
  uint8_t d[16] = {};
  for (int i = 0; i < 4; ++i) {
    d[i] = uint8_t(g_cvm.x >> (24 - 8 * i));
    d[4 + i] = uint8_t(g_cvm.y >> (24 - 8 * i));
  }
  d[8] = g_cvm.method;
  d[9] = g_cvm.condition;
  d[10] = g_cvm.applies ? 1 : 0;
  d[11] = g_cvm.lastMethod;
  d[12] = g_cvm.lastCondition;
  _log_hexdump("CVM-DATA", d, 16);
}

int cvm_apply_rule();
int cvm_done();
int cmv_failed();
int cvm_perform();

// After a nested method chain: performed goes to done; not performed to the next rule when the
// rule allows it, else to failure.
int AfterPerform() {
  const uint32_t r = g_runner.run(cvm_perform);
  if (r != STEP_NOT_PERFORMED) return g_runner.go(cvm_done);
  EMVK_LOG(EMVK_DBG_TRACE, "Failure to perform method(%02X)", g_cvm.method);
  if (g_cvm.method & 0x40) return g_runner.finish(STEP_NOT_APPLICABLE);
  return g_runner.go(cmv_failed);
}

// The same tail as AfterPerform, for a rule that was never tried: with bit 0x40 set the walk moves
// on with STEP_NOT_APPLICABLE, otherwise it ends in cmv_failed.
int NextOrFail() {
  if (g_cvm.method & 0x40) return g_runner.finish(STEP_NOT_APPLICABLE);
  return g_runner.go(cmv_failed);
}

// Condition 00 needs no check.
int condition_always() {
  g_cvm.applies = true;
  return g_runner.go(cvm_apply_rule);
}

// Handles conditions other than 00 and 03. An unmet condition skips the rule without touching the
// TVR or applies.
int condition_other() {
  if (!_cvm_condition_met(g_cvm.condition)) return g_runner.finish(STEP_NOT_APPLICABLE);
  g_cvm.applies = true;
  return g_runner.go(cvm_apply_rule);
}

// Condition 03 applies whenever the terminal supports the method. applies is set before the check.
// An unsupported method only skips the rule and sets neither the PIN-pad bit nor the unrecognised
// bit.
int condition_support_cvm() {
  g_cvm.applies = true;
  if (!_cvm_method_supported(g_cvm.method)) return g_runner.finish(STEP_NOT_APPLICABLE);
  return AfterPerform();
}

// Order matters. Fail CVM (code 00) ends the walk before the known and supported checks. An
// unknown code sets the unrecognised-CVM bit, and an unsupported code may set the PIN-pad bit.
// Only a known, supported method is performed.
int cvm_apply_rule() {
  CvmDump();
  const uint8_t code = g_cvm.method & 0x3F;
  if (code == 0x00) {
    EMVK_LOG(EMVK_DBG_TRACE, "CVM code(%02X) is Fail CVM", g_cvm.method);
    g_cvm.lastMethod = g_cvm.method;
    g_cvm.lastCondition = g_cvm.condition;
    return g_runner.go(cmv_failed);
  }
  if (!_cvm_method_known(g_cvm.method)) {
    EMVK_LOG(EMVK_DBG_TRACE, "Not recognized method(%02X)", g_cvm.method);
    SetTvr(kTvrUnrecognisedCvm);
    return NextOrFail();
  }
  if (!_cvm_method_supported(g_cvm.method)) {
    EMVK_LOG(EMVK_DBG_TRACE, "Not support method(%02X)", g_cvm.method);
    // Method 0x02 always sets the PIN-pad bit when unsupported. Codes 01, 03, 04 and 05 set it
    // only when this capability bit is clear. Codes 1E and 1F never set it.
    const bool pinPad = (g_cvm.terminalCapabilities[1] & 0x80) != 0;
    if (code == 0x02 || ((code == 0x01 || code == 0x03 || code == 0x04 || code == 0x05) && !pinPad))
      SetTvr(kTvrPinPadMissing);
    return NextOrFail();
  }
  return AfterPerform();
}

// A performed method ends the walk. CVM Results were already written by the method handler.
int cvm_done() {
  SetTsi(kTsiCvmPerformed);
  return g_runner.finish(STEP_OK);
}

// If the last rule applied and its method is known and supported, CVM Results get that rule's
// bytes with result 01; otherwise they get 3F 00 01. For example, rule 00 00 (Fail CVM, always)
// yields 00 00 01. It finishes STEP_OK, so cvm_list treats the walk as concluded.
int cmv_failed() {
  if (g_cvm.applies && _cvm_method_known(g_cvm.method) && _cvm_method_supported(g_cvm.method)) {
    EMVK_LOG(EMVK_DBG_TRACE, "cmv_failed if-if");
    SetCvmResults(g_cvm.lastMethod, g_cvm.lastCondition, 0x01);
  } else {
    EMVK_LOG(EMVK_DBG_TRACE, g_cvm.applies ? "cmv_failed if-else" : "cmv_failed else");
    SetCvmResults(0x3F, 0x00, 0x01);
  }
  SetTvr(kTvrCvmNotSuccessful);
  SetTsi(kTsiCvmPerformed);
  return g_runner.finish(STEP_OK);
}

// Writes result byte 00 and sets the online PIN bit in TVR byte 3.
int cvm_online_pin() {
  SetCvmResults(g_cvm.method, g_cvm.condition, 0x00);
  SetTvr(kTvrOnlinePinEntered);
  EMVK_LOG(EMVK_DBG_TRACE, "Online PIN CVM is successful");
  return g_runner.finish(STEP_FAILED);  // 2: performed
}

// Writes result byte 02 and sets no TVR bit.
int cvm_no_cvm() {
  SetCvmResults(g_cvm.method, g_cvm.condition, 0x02);
  EMVK_LOG(EMVK_DBG_TRACE, "success to perform NO CVM");
  return g_runner.finish(STEP_FAILED);  // 2: performed
}

// Signature, offline PIN and combined methods are not performed here. STEP_NOT_PERFORMED sends
// AfterPerform either to the next rule or to cmv_failed, depending on bit 0x40.
int cvm_signature() {
  EMVK_LOG(EMVK_DBG_TRACE, "failed to perform SIGNATURE");
  return g_runner.finish(STEP_NOT_PERFORMED);
}

int cvm_offline_pin() {
  EMVK_LOG(EMVK_DBG_TRACE, "failed to perform OFFLINE PIN");
  return g_runner.finish(STEP_NOT_PERFORMED);
}

int cvm_combo() {
  EMVK_LOG(EMVK_DBG_TRACE, "failed to perform COMBO");
  return g_runner.finish(STEP_NOT_PERFORMED);
}

// Records the rule as last attempted before dispatching, so cmv_failed can report it even when the
// method cannot be performed.
int cvm_perform() {
  g_cvm.lastMethod = g_cvm.method;
  g_cvm.lastCondition = g_cvm.condition;
  switch (g_cvm.method & 0x3F) {
    case 0x01: case 0x04: return g_runner.go(cvm_offline_pin);
    case 0x02: return g_runner.go(cvm_online_pin);
    case 0x03: case 0x05: return g_runner.go(cvm_combo);
    case 0x1E: return g_runner.go(cvm_signature);
    case 0x1F: return g_runner.go(cvm_no_cvm);
    default: return g_runner.finish(STEP_NOT_PERFORMED);
  }
}

}  // namespace

// ---- offline data authentication -----------------------------------------------------------

int oda_not_performed() {
  // Only marks offline data authentication as not performed in TVR byte 1. A missing TVR is the
  // one fatal case.
  EMVK_LOG(EMVK_DBG_TRACE, "Offline Data Authentication");
  if (!_find_required(kOdaRequired, 1, nullptr)) return MissingConfig("FATAL: missing mandatory config value !!");
  SetTvr(kTvrOdaNotPerformed);
  ShowTlv(0x95);
  return g_runner.finish(STEP_OK);
}

// ---- processing restrictions ---------------------------------------------------------------

int restrict_version() {
  EMVK_LOG(EMVK_DBG_TRACE, "Check Application Version Number");
  // Only the TVR is mandatory. When either 9F08 or 9F09 is missing, the comparison is skipped and
  // the step still succeeds.
  if (!_find_required(kOdaRequired, 1, nullptr)) return MissingConfig("  FATAL: missing mandatory config value !!");
  const TlvNode* card = _find_tag(0x9F08, 2, 2);
  const TlvNode* terminal = _find_tag(0x9F09, 2, 2);
  if (card && terminal) {
    const uint16_t icc = uint16_t(card->value()[0] << 8 | card->value()[1]);
    const uint16_t term = uint16_t(terminal->value()[0] << 8 | terminal->value()[1]);
    bool agree;
    // In range mode, minimum 0x0080, card 0x0084 and terminal 0x008C agree. Card 0x008E exceeds
    // the terminal's version and sets the versions-differ bit.
    if (const TlvNode* minimum = _find_tag(kTagAucMinimumVersion, 2, 2)) {
      EMVK_LOG(EMVK_DBG_TRACE, "  Using a version range(min/max) check method");
      const uint16_t low = uint16_t(minimum->value()[0] << 8 | minimum->value()[1]);
      agree = low <= icc && icc <= term;
    } else {
      EMVK_LOG(EMVK_DBG_TRACE, "  Using a standard EMV version check method");
      agree = icc == term;
      if (!agree) EMVK_LOG(EMVK_DBG_TRACE, "  ICC has a different application version!!");
    }
    if (!agree) SetTvr(kTvrVersionsDiffer);
  }
  return g_runner.finish(STEP_OK);
}

int restrict_usage_control() {
  KernelContext& k = g_kernel;
  EMVK_LOG(EMVK_DBG_TRACE, "Check Application Usage Control");
  TlvNode* req[5] = {};
  // req slots: 0 terminal type, 1 terminal country code, 2 additional terminal capabilities, 3
  // transaction type, 4 TVR.
  if (!_find_required(kUsageRequired, 5, req)) return MissingConfig("  FATAL: missing mandatory config value !!");
  const TlvNode* auc = _find_tag(0x9F07, 2, 2);
  // Without an Application Usage Control on the card, there is nothing to restrict.
  if (!auc) return g_runner.finish(STEP_OK);
  const ZT4EMV_SUPPORT_APP_t* app = k.selected ? SelectedSupport() : nullptr;
  // The control record is looked up by transaction type and selected AID. Without it the step
  // cannot tell cash from purchase, so it fails.
  TranControl* control =
      k.selected ? _control_search(req[3]->value()[0], app ? app->aid : nullptr, app ? app->aidLength : 0) : nullptr;
  if (!control) {
    _status_set_error(EMVK_ERR_NO_CONTROL);
    EMVK_LOG(EMVK_DBG_ERROR, "  FATAL: system exception. NO tran control !!");
    return g_runner.finish(STEP_FAILED);
  }
  const uint8_t a1 = auc->value()[0], a2 = auc->value()[1];
  // Each refusal only sets the service-not-allowed bit. Checking continues and the step still ends
  // STEP_OK, so several refusals may be logged for one transaction.
  auto refuse = [](const char* message) {
    EMVK_LOG(EMVK_DBG_ERROR, "%s", message);
    SetTvr(kTvrServiceNotAllowed);
  };
  const uint8_t mode = control->flags & TRAN_CONTROL_MODE_MASK;
  // Mode 0 skips the ATM/terminal check. Bit 02 forces ATM and bit 04 forces non-ATM. Otherwise
  // terminal types 14-16 with bit 0x80 of the first additional capability byte count as ATM.
  if (mode != 0) {
    bool atm;
    if (mode & 0x02) atm = true;
    else if (mode & 0x04) atm = false;
    else {
      const uint8_t type = req[0]->value()[0];
      atm = (type == 0x14 || type == 0x15 || type == 0x16) && (req[2]->value()[0] & 0x80);
    }
    if (atm && !(a1 & 0x02)) refuse("  Requested service not allowed!! - at ATM");
    if (!atm && !(a1 & 0x01)) refuse("  Requested service not allowed!! - at Terminal");
  }
  if (const TlvNode* issuerCountry = _find_tag(0x5F28, 2, 2)) {
    // Domestic when issuer country 5F28 equals terminal country 9F1A byte for byte. Without 5F28,
    // none of the cash, purchase or cashback checks run.
    const bool domestic = std::memcmp(issuerCountry->value(), req[1]->value(), 2) == 0;
    if (control->flags & TRAN_CONTROL_CASH) {
      if (domestic && !(a1 & 0x80)) refuse("  Requested service not allowed!! - for domestic cash");
      if (!domestic && !(a1 & 0x40)) refuse("  Requested service not allowed!! - for international cash");
    }
    if (control->flags & TRAN_CONTROL_PURCHASE) {
      // Purchase accepts either of two AUC bits per region; for example, domestic passes when 0x20
      // or 0x08 is set.
      if (domestic && !(a1 & 0x28)) refuse("  Requested service not allowed!! - for domestic purchase");
      if (!domestic && !(a1 & 0x14)) refuse("  Requested service not allowed!! - for international purchase");
    }
    if (control->flags & TRAN_CONTROL_CASHBACK) {
      if (domestic && !(a2 & 0x80)) refuse("  Requested service not allowed!! - for domestic cashback");
      if (!domestic && !(a2 & 0x40)) refuse("  Requested service not allowed!! - for international cashback");
    }
  }
  ShowTlv(0x95);
  return g_runner.finish(STEP_OK);
}

int restrict_dates() {
  EMVK_LOG(EMVK_DBG_TRACE, "Check Application Effective/Expiration Dates");
  TlvNode* req[2] = {};
  if (!_find_required(kDatesRequired, 2, req)) return MissingConfig("  FATAL: missing mandatory config value !!");
  const uint8_t* txn = req[0]->value();
  // A transaction date that is no date cannot be compared: refused like a card date.
  if (!_date_valid(txn)) {
    _status_set_error(EMVK_ERR_DATES);
    EMVK_LOG(EMVK_DBG_ERROR, "  FATAL: Invalid Transaction Date (%02X/%02X/%02X)", txn[0], txn[1], txn[2]);
    return g_runner.finish(STEP_FAILED);
  }
  const uint32_t today = _date_to_num(txn);
  // Effective and expiration dates are optional. A present but malformed one fails the step
  // instead of setting a TVR bit.
  if (const TlvNode* eff = g_kernel.find_in_sources(SOURCE_TRANSACTION, 0x5F25, 3, 3)) {
    const uint8_t* d = eff->value();
    if (!_date_valid(d)) {
      _status_set_error(EMVK_ERR_DATES);
      EMVK_LOG(EMVK_DBG_ERROR, "  FATAL: Invalid Effective Date (%02X/%02X/%02X)", d[0], d[1], d[2]);
      return g_runner.finish(STEP_FAILED);
    }
    // The comparisons are strict, so a card effective today or expiring today passes. For example,
    // today 20250131 against expiry 25 01 31 sets no bit.
    if (today < _date_to_num(d)) {
      EMVK_LOG(EMVK_DBG_ERROR, "  Application not effective!! - (%02X/%02X/%02X)", d[0], d[1], d[2]);
      SetTvr(kTvrNotEffective);
    }
  }
  if (const TlvNode* exp = g_kernel.find_in_sources(SOURCE_TRANSACTION, 0x5F24, 3, 3)) {
    const uint8_t* d = exp->value();
    if (!_date_valid(d)) {
      _status_set_error(EMVK_ERR_DATES);
      EMVK_LOG(EMVK_DBG_ERROR, "  FATAL: Invalid Expiration Date (%02X/%02X/%02X)", d[0], d[1], d[2]);
      return g_runner.finish(STEP_FAILED);
    }
    if (today > _date_to_num(d)) {
      EMVK_LOG(EMVK_DBG_ERROR, "  Application expired!! - (%02X/%02X/%02X)", d[0], d[1], d[2]);
      SetTvr(kTvrExpired);
    }
  }
  ShowTlv(0x95);
  return g_runner.finish(STEP_OK);
}

// Maps YYMMDD to a sortable YYYYMMDD number with a pivot at 50: 25 12 31 gives 20251231 and 99 01
// 01 gives 19990101. Non-BCD digits give 0.
uint32_t _date_to_num(const uint8_t* date) {
  const int yy = Bcd2(date[0]), mm = Bcd2(date[1]), dd = Bcd2(date[2]);
  if (yy < 0 || mm < 0 || dd < 0) return 0;
  const uint32_t yymmdd = uint32_t(yy * 10000 + mm * 100 + dd);
  return (yymmdd < 500101 ? 20000000u : 19000000u) + yymmdd;
}

// Checks BCD digits, a month of 1-12 and a day within that month. February gets 29 days in leap
// years under the same pivot, so 00 02 29 (2000) is valid and 23 02 29 is not.
int _date_valid(const uint8_t* date) {
  const int yy = Bcd2(date[0]), mm = Bcd2(date[1]), dd = Bcd2(date[2]);
  if (yy < 0) {
    EMVK_LOG(EMVK_DBG_ERROR, "  Year has invalid value (%d)", date[0]);
    return 0;
  }
  if (mm < 1 || mm > 12) {
    EMVK_LOG(EMVK_DBG_ERROR, "  Month has invalid valie (%d)", mm < 0 ? date[1] : mm);
    return 0;
  }
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[mm - 1];
  const int year = yy < 50 ? 2000 + yy : 1900 + yy;
  if (mm == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) {
    EMVK_LOG(EMVK_DBG_TRACE, "  This year(%d) is leap year", year);
    days = 29;
  }
  if (dd < 1 || dd > days) {
    EMVK_LOG(EMVK_DBG_ERROR, "  Day has invalid value (%d)", dd < 0 ? date[2] : dd);
    return 0;
  }
  return 1;
}

// ---- cardholder verification ---------------------------------------------------------------

int cvm_list() {
  KernelContext& k = g_kernel;
  EMVK_LOG(EMVK_DBG_TRACE, "Cardholder Verification");
  TlvNode* req[5] = {};
  if (!_find_required(kCvmRequired, 5, req)) return MissingConfig("FATAL: missing mandatory config value !!");
  // Clears the whole working set, including control and amountKnown, so nothing carries over from
  // an earlier walk.
  std::memset(&g_cvm, 0, sizeof g_cvm);
  g_cvm.lastMethod = 0x3F;
  g_cvm.terminalCapabilities = req[1]->value();
  // The binary amount 81 is preferred over 9F02. When neither exists, amountKnown stays false.
  if (const TlvNode* binary = _find_tag(0x81, 4, 4)) {
    const uint8_t* v = binary->value();
    g_cvm.amount = uint64_t(v[0]) << 24 | uint64_t(v[1]) << 16 | uint64_t(v[2]) << 8 | v[3];
    g_cvm.amountKnown = true;
  } else if (const TlvNode* bcd = _find_tag(0x9F02, 6, 6)) {
    // Twelve digits need 64 bits; a byte that is no pair of digits leaves the amount unknown.
    uint64_t amount = 0;
    bool valid = true;
    for (int i = 0; i < 6 && valid; ++i) {
      // For example, 00 00 00 01 23 45 accumulates to 12345.
      const int d = Bcd2(bcd->value()[i]);
      if (d < 0) valid = false;
      else amount = amount * 100 + uint64_t(d);
    }
    g_cvm.amount = amount;
    g_cvm.amountKnown = valid;
  }
  const TlvNode* type = _find_tag(0x9C, 1, 1);
  const ZT4EMV_SUPPORT_APP_t* app = SelectedSupport();
  // Needs a transaction type and a non-empty AID; otherwise control stays null from the memset.
  if (type && app && app->aidLength) g_cvm.control = _control_search(type->value()[0], app->aid, app->aidLength);

  // When AIP byte 1 bit 0x10 is clear, CVM Results become 3F 00 00 and no TSI bit is set.
  if (!(k.aip[0] & 0x10)) {
    EMVK_LOG(EMVK_DBG_TRACE, "Not Support CV");
    SetCvmResults(0x3F, 0x00, 0x00);
    return g_runner.finish(STEP_OK);
  }
  const TlvNode* list = emvk::_list_find_tag(&k.transactionData, 0x8E, 0, 0);
  // Fewer than nine bytes leaves no room for X, Y and a rule. This counts as missing ICC data
  // rather than as a format error.
  if (!list || list->length < 9) {
    EMVK_LOG(EMVK_DBG_TRACE, "No CVM List in ICC");
    SetTvr(kTvrIccDataMissing);
    SetCvmResults(0x3F, 0x00, 0x00);
    return g_runner.finish(STEP_OK);
  }
  // X and Y take eight bytes and each rule two, so an odd length cannot split into whole rules.
  if (list->length % 2) {
    _status_set_error(EMVK_ERR_CVM_FORMAT);
    EMVK_LOG(EMVK_DBG_ERROR, "FATAL: encounters CV Rule formatting error !!");
    return g_runner.finish(STEP_FAILED);
  }
  const uint8_t* v = list->value();
  g_cvm.x = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
  g_cvm.y = uint32_t(v[4]) << 24 | uint32_t(v[5]) << 16 | uint32_t(v[6]) << 8 | v[7];
  // For example, a 14-byte list holds 3 rules.
  const int rules = (list->length - 8) / 2;
  EMVK_LOG(EMVK_DBG_TRACE, "CVM Rule Count(%d)", rules);
  bool concluded = false;
  for (int i = 0; i < rules && !concluded; ++i) {
    g_cvm.method = v[8 + 2 * i];
    g_cvm.condition = v[9 + 2 * i];
    g_cvm.applies = false;
    EMVK_LOG(EMVK_DBG_TRACE, "CVM Rule.%2d code(%02X) condition(%02X)", i + 1, g_cvm.method, g_cvm.condition);
    // Conditions 00 and 03 have their own entry handlers; every other condition goes through
    // _cvm_condition_met.
    StepHandler first = g_cvm.condition == 0x00   ? condition_always
                        : g_cvm.condition == 0x03 ? condition_support_cvm
                                                  : condition_other;
    // Both cvm_done and cmv_failed finish STEP_OK, so a failed rule also stops the loop.
    // STEP_NOT_APPLICABLE moves on to the next rule.
    concluded = g_runner.run(first) == STEP_OK;
  }
  // Reached when every rule was skipped. cmv_failed then reads the last rule's state left in
  // g_cvm.
  if (!concluded) g_runner.run(cmv_failed);
  ShowTlv(0x9F34);
  ShowTlv(0x95);
  ShowTlv(0x9B);
  return g_runner.finish(STEP_OK);
}

// Conditions above 09 never apply. Conditions 01, 02, 04 and 05 compare with the control record's
// category. Conditions 06-09 need 9F42 to equal 5F2A and a known amount. For example, with X 1000
// and amount 500, 06 holds and 07 does not.
int _cvm_condition_met(uint8_t condition) {
  if (condition > 0x09) return 0;
  switch (condition) {
    case 0x00: case 0x03:
      return 1;
    case 0x01: case 0x02: case 0x04: case 0x05:
      return g_cvm.control && g_cvm.control->category == condition ? 1 : 0;
    default: {
      const TlvNode* appCurrency = emvk::_list_find_tag(&g_kernel.transactionData, 0x9F42, 2, 2);
      const TlvNode* txnCurrency = _find_tag(0x5F2A, 2, 2);
      if (!appCurrency || !txnCurrency || std::memcmp(appCurrency->value(), txnCurrency->value(), 2) != 0) return 0;
      if (!g_cvm.amountKnown) return 0;
      switch (condition) {
        case 0x06: return g_cvm.amount < g_cvm.x;
        case 0x07: return g_cvm.amount > g_cvm.x;
        case 0x08: return g_cvm.amount < g_cvm.y;
        default: return g_cvm.amount > g_cvm.y;
      }
    }
  }
}

// Recognises codes 00-05, 1E and 1F. Bits 0x40 and 0x80 of the method byte are ignored.
int _cvm_method_known(uint8_t method) {
  switch (method & 0x3F) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x1E: case 0x1F:
      return 1;
    default:
      return 0;
  }
}

// Combined codes need both capability bits; code 05, for example, needs 0x30. Fail CVM is always
// supported, and without capabilities only code 00 passes.
int _cvm_method_supported(uint8_t method) {
  const uint8_t caps = g_cvm.terminalCapabilities ? g_cvm.terminalCapabilities[1] : 0;
  switch (method & 0x3F) {
    case 0x00: return 1;
    case 0x01: return (caps & 0x80) ? 1 : 0;
    case 0x02: return (caps & 0x40) ? 1 : 0;
    case 0x03: return (caps & 0xA0) == 0xA0 ? 1 : 0;
    case 0x04: return (caps & 0x10) ? 1 : 0;
    case 0x05: return (caps & 0x30) == 0x30 ? 1 : 0;
    case 0x1E: return (caps & 0x20) ? 1 : 0;
    case 0x1F: return (caps & 0x08) ? 1 : 0;
    default: return 0;
  }
}

// Members not assigned here stay zero from the value-initialisation of h.
StepHandlers _kernel_step_handlers() {
  StepHandlers h = {};
  h.select_start = select_start;
  h.candidates_finalise = candidates_finalise;
  h.final_selection = final_selection;
  h.gpo_request = gpo_request;
  h.read_records = read_records;
  h.oda_not_performed = oda_not_performed;
  h.restrict_version = restrict_version;
  h.restrict_usage_control = restrict_usage_control;
  h.restrict_dates = restrict_dates;
  h.cvm_list = cvm_list;
  h.trm_checks = trm_checks;
  h.taa_denial = taa_denial;
  h.taa_online = taa_online;
  h.taa_default = taa_default;
  h.card_action_analysis = card_action_analysis;
  h.online_processing = online_processing;
  h.iad_valid = _iad_valid;
  return h;
}
