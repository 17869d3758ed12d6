// The decision steps: terminal risk management (floor limit, random transaction selection,
// velocity checking), terminal action analysis against the terminal's and the card's action
// codes, and card action analysis with the first GENERATE AC. The GENERATE AC exchange, its two
// response formats and the CDOL builder with the TC hash serve the second GENERATE AC too.
#include <cstdio>
#include <cstring>

#include <mbedtls/sha1.h>

#include "ApduChannel.h"
#include "EmvLog.h"
#include "EmvRandom.h"
#include "KernelContext.h"
#include "KernelSteps.h"
#include "TagDict.h"
#include "TlvParser.h"

namespace {

// Terminal configuration tags. The kTrm* enum gives their req slots in trm_checks.
constexpr uint32_t kTagSupportRandom = 0xDFFFFF13;
constexpr uint32_t kTagSupportFloor = 0xDFFFFF14;
constexpr uint32_t kTagSupportVelocity = 0xDFFFFF15;
constexpr uint32_t kTagTacDenial = 0xDFFFFF21;
constexpr uint32_t kTagTacOnline = 0xDFFFFF22;
constexpr uint32_t kTagTacDefault = 0xDFFFFF23;
constexpr uint32_t kTagThreshold = 0xDFFFFF24;
constexpr uint32_t kTagTarget = 0xDFFFFF25;
constexpr uint32_t kTagTargetMaximum = 0xDFFFFF26;
constexpr uint32_t kTagDefaultTdol = 0xDFFFFF27;

// The top two bits of the CID and of GENERATE AC P1 select the cryptogram type; the value 0xC0
// maps to no type.
constexpr uint8_t kTypeMask = 0xC0;
constexpr uint8_t kTypeAac = 0x00;
constexpr uint8_t kTypeTc = 0x40;
constexpr uint8_t kTypeArqc = 0x80;

enum { kTrmSupportFloor, kTrmSupportRandom, kTrmSupportVelocity, kTrmThreshold, kTrmTarget, kTrmMaximum, kTrmFloor,
       kTrmTvr, kTrmTsi };
// All nine entries are mandatory even when a check is switched off, so trm_checks fails if any one
// is missing.
const RequiredTag kTrmRequired[] = {
    {kTrmSupportFloor, 1, 1, kTagSupportFloor}, {kTrmSupportRandom, 1, 1, kTagSupportRandom},
    {kTrmSupportVelocity, 1, 1, kTagSupportVelocity}, {kTrmThreshold, 4, 4, kTagThreshold},
    {kTrmTarget, 4, 4, kTagTarget}, {kTrmMaximum, 4, 4, kTagTargetMaximum},
    {kTrmFloor, 4, 4, 0x9F1B}, {kTrmTvr, 5, 5, 0x95}, {kTrmTsi, 2, 2, 0x9B}};
const RequiredTag kDenialRequired[] = {{0, 5, 5, kTagTacDenial}, {1, 5, 5, 0x95}};
const RequiredTag kOnlineRequired[] = {{0, 1, 1, 0x9F35}, {1, 5, 5, kTagTacOnline}, {2, 5, 5, 0x95}};
const RequiredTag kDefaultRequired[] = {{0, 5, 5, kTagTacDefault}, {1, 5, 5, 0x95}};
const RequiredTag kCardActionRequired[] = {{0, 2, 2, 0x8A}};

// Paths the parser follows to the format 1 and format 2 templates, and to the format 2 elements
// that must be present within their length bounds.
const TlvPath kFormat1 = {1, "00000080", 1, 0, {}};
const TlvPath kFormat2 = {1, "00000077", 1, 0, {}};
const TlvPath kFormat2Mandatory[] = {
    {2, "0000007700009F27", 1, 1, {}}, {2, "0000007700009F36", 2, 2, {}}, {2, "0000007700009F26", 8, 8, {}}};
const TlvPath kFormat2Iad = {2, "0000007700009F10", 12, 32, {}};

// Sizes of the stack buffers for CDOL and TDOL related data. CdolBuild returns -1 rather than
// write past kCdolDataMax.
constexpr int kCdolDataMax = 255;
constexpr int kTdolDataMax = 256;

// byte is 1-based. This does nothing without a five-byte TVR.
void SetTvr(int byte, uint8_t mask) {
  if (TlvNode* n = _find_tag(0x95, 5, 5)) n->value()[byte - 1] |= mask;
}

void SetTsi(uint8_t mask) {
  if (TlvNode* n = _find_tag(0x9B, 2, 2)) n->value()[0] |= mask;
}

void ShowTvrTsi() {
  if (!(debugFlag & EMVK_DBG_ERROR)) return;
  if (const TlvNode* n = _find_tag(0x95, 0, 0)) _log_tlv_node(n, "disp TLV");
  if (const TlvNode* n = _find_tag(0x9B, 0, 0)) _log_tlv_node(n, "disp TLV");
}

// Sets the error, logs the message lines and the terminate line; the result word of a failed
// step.
int Fatal(uint32_t error, const char* message, const char* more = nullptr) {
  _status_set_error(error);
  if (debugFlag & EMVK_DBG_ERROR) {
    _log_printf("%s", message);
    if (more) _log_printf("%s", more);
    _log_printf("FATAL: TERMINATE PROCESSING !! error(%08X)", _status_error());
  }
  // It does not finish the step: callers either pass the result to g_runner.finish or return it
  // from _generate_ac.
  return STEP_FAILED;
}

// A message line with one number in it.
struct Line {
  char text[96];
  // snprintf truncates the text to 95 characters plus the terminator.
  Line(const char* format, unsigned value) { std::snprintf(text, sizeof text, format, value); }
};

int MissingConfig() { return g_runner.finish(Fatal(EMVK_ERR_MISSING_DATA, "FATAL: missing mandatory config value !!")); }

// Callers pass only nodes found with length bounds 4,4, so four bytes are present.
uint32_t Be32(const TlvNode* n) {
  const uint8_t* v = n->value();
  return uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
}

// The amount authorised: 81 (binary) or 9F02 (twelve BCD digits). False when neither is there
// or 9F02 holds a byte that is no pair of digits.
bool ReadAmount(int64_t* amount) {
  // Binary tag 81 wins when present. For example, 9F02 00 00 00 01 50 00 reads as 15000.
  if (const TlvNode* binary = _find_tag(0x81, 4, 4)) {
    *amount = int64_t(Be32(binary));
    return true;
  }
  const TlvNode* bcd = _find_tag(0x9F02, 6, 6);
  if (!bcd) return false;
  int64_t value = 0;
  for (int i = 0; i < 6; ++i) {
    const uint8_t b = bcd->value()[i];
    if ((b >> 4) > 9 || (b & 0x0F) > 9) return false;
    value = value * 100 + (b >> 4) * 10 + (b & 0x0F);
  }
  *amount = value;
  return true;
}

int64_t Clamp99(int64_t v) { return v < 0 ? 0 : v > 99 ? 99 : v; }

// The 2-byte element of a GET DATA response; false on any failure.
bool GetData2(uint16_t tag, uint16_t* value) {
  // Sends GET DATA to the card. The first element with the requested tag decides, and a length
  // other than two is a failure rather than a skip.
  if (!g_apdu.get_data(tag)) return false;
  if (g_apdu.parse_response() != 0) return false;
  TlvParser& p = g_apdu.parser;
  for (int more = p.first(); more; more = p.next()) {
    if (p.tag() != tag) continue;
    int length = 0;
    const uint8_t* v = p.value(&length);
    if (length != 2 || !v) return false;
    *value = uint16_t(v[0] << 8 | v[1]);
    return true;
  }
  return false;
}

// The card's issuer action code, or `fill` in each byte when the card has none.
void IssuerCode(uint32_t tag, uint8_t fill, uint8_t out[5]) {
  // Denial passes 00, so a missing IAC adds no bits. Online and default pass FF, so a missing IAC
  // matches any TVR bit that is set.
  if (const TlvNode* n = _find_tag(tag, 5, 5)) std::memcpy(out, n->value(), 5);
  else std::memset(out, fill, 5);
}

// (TAC | IAC) & TVR has any bit.
bool CodesMatch(const TlvNode* tac, const uint8_t iac[5], const TlvNode* tvr) {
  // For example, TAC 00 00 00 80 00, a zero IAC and TVR 00 00 00 80 00 give a match; one shared
  // bit is enough.
  uint8_t combined[5];
  _bytes_or(combined, tac->value(), iac, 5);
  _bytes_and(combined, combined, tvr->value(), 5);
  return _bytes_any(combined, 5) != 0;
}

// The low nibble of the terminal type: 0x22 gives 2 and 0x14 gives 4.
int TerminalTypeDigit(const TlvNode* type) { return type->value()[0] & 0x0F; }

const char* TypeWord(uint8_t type) {
  switch (type & kTypeMask) {
    case kTypeAac: return "AAC";
    case kTypeTc: return "TC";
    case kTypeArqc: return "ARQC";
    default: return "Unknown";
  }
}

// The type 0xC0 maps to DECISION_NONE, which _generate_ac does not record.
uint32_t DecisionOf(uint8_t type) {
  switch (type & kTypeMask) {
    case kTypeAac: return DECISION_AAC;
    case kTypeTc: return DECISION_TC;
    case kTypeArqc: return DECISION_ARQC;
    default: return DECISION_NONE;
  }
}

// Allocates from transactionPool and appends to transactionData. Returns false only when
// allocation fails.
bool PushTransaction(uint32_t tag, const uint8_t* value, int length) {
  TlvNode* n = _tlv_node_new(&g_kernel.transactionPool, tag, uint32_t(length), value);
  if (!n) return false;
  emvk::_list_add_node(&g_kernel.transactionData, n, 0);
  if (debugFlag & EMVK_DBG_ERROR) _log_tlv_node(n, "save TLV");
  return true;
}

// SHA-1 of the TDOL related data into `digest`.
void TcHash(const TlvNode* tdol, uint8_t digest[20]) {
  uint8_t data[kTdolDataMax];
  uint8_t hidden[kTdolDataMax];
  int built = 0;
  if (tdol) {
    if (debugFlag & EMVK_DBG_TRACE) _log_hexdump("TDOL", tdol->value(), tdol->length);
    // An absent TDOL, or one _dol_build rejects, hashes zero bytes; the field still receives a
    // 20-byte digest.
    built = _dol_build(data, kTdolDataMax, tdol->value(), tdol->length, 0, hidden);
    if (built < 0) built = 0;  // a TDOL that cannot be built hashes no data
    if (debugFlag & EMVK_DBG_TRACE) _log_hexdump_masked("TDOL Response", data, built, hidden);
  }
  mbedtls_sha1_ret(data, size_t(built), digest);
  if (debugFlag & EMVK_DBG_TRACE) _log_hexdump("TDOL HASH", digest, 20);
}

// The CDOL builder behind _cdol_build: bytes written, or -1 when the CDOL cannot be read or a
// field does not fit.
int CdolBuild(uint8_t* out, int size, const uint8_t* cdol, int cdolLength, uint8_t* hidden) {
  // Both buffers are zeroed first, so tags that are not found stay as zero bytes.
  if (!out || size < 0) return -1;
  std::memset(out, 0, size_t(size));
  if (hidden) std::memset(hidden, 0, size_t(size));
  EMVK_LOG(EMVK_DBG_TRACE, " ");
  // An empty or absent CDOL is a valid zero-length build.
  if (!cdol || cdolLength <= 0) return 0;
  bool tdolKnown = false;
  const TlvNode* tdol = nullptr;
  // The card's TDOL, else the terminal's default one (noted in the TVR); asked once per build.
  auto resolveTdol = [&]() {
    if (tdolKnown) return;
    tdolKnown = true;
    tdol = _find_tag(0x97, 1, 0);
    if (tdol) return;
    tdol = _find_tag(kTagDefaultTdol, 1, 0);
    if (tdol) {
      EMVK_LOG(EMVK_DBG_TRACE, "default TDOL used");
      // TVR byte 5 bit 0x80 records that the default TDOL was used. tdolKnown keeps this to once
      // per build.
      SetTvr(5, 0x80);
    }
  };
  int pos = 0, offset = 0;
  // Stops at the end of the CDOL or when the buffer is full. A field that would cross the end
  // fails the whole build. For example, entries 9F02 06 and 95 05 give 11 bytes.
  while (pos < cdolLength && offset < size) {
    uint32_t tag = 0;
    int length = 0;
    const int used = _dol_next(cdol + pos, cdolLength - pos, &tag, &length);
    if (used < 0) {
      EMVK_LOG(EMVK_DBG_ERROR, "Parsing Error(%d) for Tag-Length of DOL", used);
      return -1;
    }
    pos += used;
    if (offset + length > size) {
      EMVK_LOG(EMVK_DBG_ERROR, "copy size over. buffer(%d) vs cmdLength(%d)", size, offset + length);
      return -1;
    }
    // Tag 97 takes the TDOL itself and tag 98 its SHA-1 hash. Every other tag comes from the
    // kernel's data, which is why 8A is preset before the first GENERATE AC.
    if (tag == 0x97) {
      resolveTdol();
      _dol_fill(out + offset, length, tdol ? tdol->value() : nullptr, tdol ? tdol->length : 0, tag);
    } else if (tag == 0x98) {
      resolveTdol();
      uint8_t digest[20];
      TcHash(tdol, digest);
      _dol_fill(out + offset, length, digest, sizeof digest, tag);
    } else if (const TlvNode* n = _find_tag(tag, 0, 0)) {
      EMVK_LOG(EMVK_DBG_TRACE, " find DOL Tag(%4X) Size(%2d) :     found.size(%2d)", tag, length, int(n->length));
      _dol_fill(out + offset, length, n->value(), n->length, tag);
    } else {
      // Leaves the zeroed bytes in place.
      EMVK_LOG(EMVK_DBG_TRACE, " find DOL Tag(%4X) Size(%2d) : not found", tag, length);
    }
    // Runs for every field, found or not, over exactly the bytes just placed.
    if (hidden) _dol_mark_sensitive(tag, hidden + offset, length);
    offset += length;
  }
  return offset;
}

const char* IadTypeName(uint32_t decision) {
  switch (decision) {
    case DECISION_AAC: return "AAC ";
    case DECISION_ARQC: return "ARQC";
    case DECISION_TC: return "TC  ";
    default: return "????";
  }
}

}  // namespace

// ---- byte helpers --------------------------------------------------------------------------

void _bytes_or(uint8_t* out, const uint8_t* a, const uint8_t* b, int length) {
  // out may be the same buffer as a or b, since each byte is read before it is written; CodesMatch
  // relies on this.
  for (int i = 0; i < length; ++i) out[i] = uint8_t(a[i] | b[i]);
}

void _bytes_and(uint8_t* out, const uint8_t* a, const uint8_t* b, int length) {
  for (int i = 0; i < length; ++i) out[i] = uint8_t(a[i] & b[i]);
}

int _bytes_any(const uint8_t* bytes, int length) {
  for (int i = 0; i < length; ++i)
    if (bytes[i]) return 1;
  return 0;
}

// ---- terminal risk management --------------------------------------------------------------

int trm_checks() {
  EMVK_LOG(EMVK_DBG_TRACE, "Terminal Risk Management");
  TlvNode* req[9] = {};
  if (!_find_required(kTrmRequired, 9, req)) return MissingConfig();
  int64_t amount = 0;
  // The amount is required even when every check is disabled.
  if (!ReadAmount(&amount)) return g_runner.finish(Fatal(EMVK_ERR_MISSING_DATA, "FATAL: missing Amount value !!"));
  const bool floor = req[kTrmSupportFloor]->value()[0] != 0;
  const bool random = req[kTrmSupportRandom]->value()[0] != 0;
  const bool velocity = req[kTrmSupportVelocity]->value()[0] != 0;
  // The checks only set TVR bits, and none of them stops the step.
  if (floor) _trm_floor_limit(amount);
  if (random) _trm_random_selection(amount);
  if (velocity) _trm_velocity();
  if (floor || random || velocity) {
    // TSI byte 1 bit 0x08 is set only when at least one check was enabled.
    req[kTrmTsi]->value()[0] |= 0x08;
    ShowTvrTsi();
  }
  return g_runner.finish(STEP_OK);
}

void _trm_floor_limit(int64_t amount) {
  const TlvNode* floor = _find_tag(0x9F1B, 4, 4);
  // An amount equal to the floor limit counts as exceeding it.
  if (floor && amount >= int64_t(Be32(floor))) SetTvr(4, 0x80);
}

int64_t _trm_target_percentage(int64_t amount, int64_t threshold, int64_t floorLimit, int64_t target,
                               int64_t maximum) {
  // The interpolation runs on the configured values as they stand; only its result is taken into
  // 0..99, so a maximum above 99 still steepens the line.
  if (amount < threshold) return Clamp99(target);
  const int64_t span = floorLimit - threshold;
  if (span <= 0) return Clamp99(target);
  // Here threshold <= amount < floor limit. The inputs are 32-bit, so the magnitude of the
  // product fits 64 unsigned bits; the quotient is truncated toward zero as before.
  const bool down = maximum < target;
  const uint64_t rise = uint64_t(down ? target - maximum : maximum - target);
  const uint64_t step = rise * uint64_t(amount - threshold) / uint64_t(span);
  return Clamp99(down ? target - int64_t(step) : target + int64_t(step));
}

void _trm_random_selection(int64_t amount) {
  const TlvNode* floor = _find_tag(0x9F1B, 4, 4);
  const TlvNode* threshold = _find_tag(kTagThreshold, 4, 4);
  const TlvNode* target = _find_tag(kTagTarget, 4, 4);
  const TlvNode* maximum = _find_tag(kTagTargetMaximum, 4, 4);
  if (!floor || !threshold || !target || !maximum) return;
  const int64_t floorLimit = int64_t(Be32(floor));
  if (amount >= floorLimit) return;  // the floor limit check covers these
  // r lies in 1..99, so a percentage of 0 never selects and 99 always does.
  const int64_t r = int64_t(_well_next_byte() % 99) + 1;
  const int64_t percentage = _trm_target_percentage(amount, int64_t(Be32(threshold)), floorLimit,
                                                    int64_t(Be32(target)), int64_t(Be32(maximum)));
  // TVR byte 4 bit 0x10 marks random selection.
  if (r <= percentage) SetTvr(4, 0x10);
}

void _trm_velocity() {
  // Velocity checking does nothing unless both offline limits are configured.
  const TlvNode* lower = _find_tag(0x9F14, 1, 1);
  const TlvNode* upper = _find_tag(0x9F23, 1, 1);
  if (!lower || !upper) return;
  uint16_t atc = 0, lastOnline = 0;
  // Two GET DATA exchanges with the card, ATC first. A failed exchange counts as a missing value.
  const bool haveAtc = GetData2(0x9F36, &atc);
  const bool haveLast = GetData2(0x9F13, &lastOnline);
  // For example, ATC 20 and last online 15 with lower 3 and upper 10 give a difference of 5, which
  // sets only 0x40. A last online ATC of 0 also sets TVR byte 2 bit 0x08.
  if (haveAtc && haveLast && atc > lastOnline) {
    const int difference = atc - lastOnline;
    if (difference > lower->value()[0]) SetTvr(4, 0x40);
    if (difference > upper->value()[0]) SetTvr(4, 0x20);
    if (lastOnline == 0) SetTvr(2, 0x08);
    return;
  }
  // A missing value, or an ATC not above the last online one, sets both limit-exceeded bits.
  SetTvr(4, 0x40 | 0x20);
}

// ---- terminal action analysis --------------------------------------------------------------

int taa_denial() {
  EMVK_LOG(EMVK_DBG_TRACE, "Check TAC/IAC Denial(1)");
  TlvNode* req[2] = {};
  if (!_find_required(kDenialRequired, 2, req)) return MissingConfig();
  uint8_t iac[5];
  IssuerCode(0x9F0E, 0x00, iac);
  // A match declines offline. Otherwise STEP_NOT_PERFORMED ends the step without recording a
  // decision.
  if (CodesMatch(req[0], iac, req[1])) return g_runner.go(taa_result_decline);
  return g_runner.finish(STEP_NOT_PERFORMED);
}

int taa_online() {
  EMVK_LOG(EMVK_DBG_TRACE, "Check TAC/IAC Online(2)");
  TlvNode* req[3] = {};
  if (!_find_required(kOnlineRequired, 3, req)) return MissingConfig();
  switch (TerminalTypeDigit(req[0])) {
    case 3: case 6:  // offline only: the default codes decide
      return g_runner.finish(STEP_NOT_PERFORMED);
    case 1: case 4:  // online only
      return g_runner.go(taa_result_online);
    default:
      break;
  }
  uint8_t iac[5];
  IssuerCode(0x9F0F, 0xFF, iac);
  // For other terminal-type digits, a match asks for online and no match approves offline.
  return g_runner.go(CodesMatch(req[1], iac, req[2]) ? taa_result_online : taa_result_approve);
}

int taa_default() {
  EMVK_LOG(EMVK_DBG_TRACE, "Check TAC/IAC Default(3)");
  TlvNode* req[2] = {};
  if (!_find_required(kDefaultRequired, 2, req)) return MissingConfig();
  uint8_t iac[5];
  IssuerCode(0x9F0D, 0xFF, iac);
  // A match declines, otherwise the transaction is approved offline. A missing IAC-default (FF)
  // matches whenever the TVR has any bit set.
  return g_runner.go(CodesMatch(req[0], iac, req[1]) ? taa_result_decline : taa_result_approve);
}

namespace {
// Records the decision under DECISION_SHIFT_TAA, which card_action_analysis reads back, and points
// the status at the first GENERATE AC.
int TaaResult(const char* line, uint32_t decision) {
  EMVK_LOG(EMVK_DBG_TRACE, "%s", line);
  _decision_set(decision, DECISION_SHIFT_TAA);
  _status_set_next(EMVK_NEXT_FIRST_GENAC);
  return g_runner.finish(STEP_DECIDED);
}
}  // namespace

int taa_result_decline() { return TaaResult("Check TAC/IAC Result - Offline Decline", DECISION_AAC); }
int taa_result_online() { return TaaResult("Check TAC/IAC Result - Online", DECISION_ARQC); }
int taa_result_approve() { return TaaResult("Check TAC/IAC Result - Offline Approval", DECISION_TC); }

// ---- card action analysis ------------------------------------------------------------------

namespace {

int OfflineDeclined(TlvNode* code) {
  // The approval code preset for CDOL1 must not outlive a decline.
  code->value()[0] = 'Z';
  code->value()[1] = '1';
  EMVK_LOG(EMVK_DBG_TRACE, "FINAL : OFFLINE DECLINED");
  _outcome_set(OUTCOME_OFFLINE_DECLINED);
  return g_runner.finish(STEP_OK);
}

// Leaves the outcome open and points the status at online processing.
int OnlineRequested() {
  _status_set_next(EMVK_NEXT_ONLINE);
  return g_runner.finish(STEP_DECIDED);
}

int Unexpected(uint32_t error, const char* line) { return g_runner.finish(Fatal(error, line)); }

int NotAllowed() { return Unexpected(EMVK_ERR_SERVICE, "FATAL: Service Not Allowed !!"); }

int UnknownType(uint32_t error, uint8_t type, const char* line) {
  return g_runner.finish(Fatal(error, Line("FATAL: Unknown Response Type(%X) !!", type).text, line));
}

}  // namespace

int card_action_analysis() {
  EMVK_LOG(EMVK_DBG_TRACE, "Card Action Analysis");
  TlvNode* req[1] = {};
  if (!_find_required(kCardActionRequired, 1, req)) return MissingConfig();
  // 8A is preset before the request because CdolBuild takes any tag CDOL1 names from the kernel
  // data: Z1 for AAC, zeros for ARQC, Y1 for TC.
  TlvNode* code = req[0];
  const uint32_t requested = _decision_get(DECISION_SHIFT_TAA);
  uint8_t p1;
  switch (requested) {
    case DECISION_AAC:
      code->value()[0] = 'Z', code->value()[1] = '1', p1 = kTypeAac;
      break;
    case DECISION_ARQC:
      code->value()[0] = 0x00, code->value()[1] = 0x00, p1 = kTypeArqc;
      break;
    case DECISION_TC:
      code->value()[0] = 'Y', code->value()[1] = '1', p1 = kTypeTc;
      break;
    default:
      return g_runner.finish(
          Fatal(EMVK_ERR_TAA_DECISION, Line("FATAL: saved 1st GenAC Code is unknown(%d) !!", requested).text));
  }
  // The first GENERATE AC goes out once per transaction, whatever comes of it.
  _status_set_next(0);
  // The call fills type with the top two CID bits and cid with the full byte. Any nonzero result
  // is passed to finish unchanged.
  uint8_t type = 0, cid = 0;
  const int sent = _generate_ac_first(p1, &type, &cid);
  if (sent != 0) {
    EMVK_LOG(EMVK_DBG_ERROR, "!! Fail to Generate AC(1st) result(%08X) !!", sent);
    return g_runner.finish(uint32_t(sent));
  }
  // CID low bits 01 turn an ARQC or AAC answer into a fatal error. They are not checked for a
  // requested AAC or an approved TC.
  const bool notAllowed = (cid & 0x03) == 0x01;
  // The card may answer at or below the request. A TC request may get TC, ARQC or AAC; an ARQC
  // request may get ARQC or AAC; an AAC request must get AAC. Any other answer is fatal.
  switch (requested) {
    case DECISION_AAC:
      if (type == kTypeAac) return OfflineDeclined(code);
      return Unexpected(EMVK_ERR_SERVICE, "FATAL: Unexpected Response 11 !!");
    case DECISION_TC:
      switch (type) {
        case kTypeTc:
          EMVK_LOG(EMVK_DBG_TRACE, "FINAL : OFFLINE APPROVED");
          _outcome_set(OUTCOME_OFFLINE_APPROVED);
          return g_runner.finish(STEP_OK);
        case kTypeArqc:
          return notAllowed ? NotAllowed() : OnlineRequested();
        case kTypeAac:
          return notAllowed ? NotAllowed() : OfflineDeclined(code);
        default:
          return UnknownType(EMVK_ERR_CRYPTOGRAM_TYPE, type, "FATAL: Unexpected Response 12 !!");
      }
    default:  // ARQC
      switch (type) {
        case kTypeArqc:
          return notAllowed ? NotAllowed() : OnlineRequested();
        case kTypeAac:
          return notAllowed ? NotAllowed() : OfflineDeclined(code);
        case kTypeTc:
          return Unexpected(EMVK_ERR_CRYPTOGRAM_ABOVE, "FATAL: Unexpected Response 13 !!");
        default:
          return UnknownType(EMVK_ERR_CRYPTOGRAM_ABOVE, type, "FATAL: Unexpected Response 13 !!");
      }
  }
}

// ---- GENERATE AC ---------------------------------------------------------------------------

int _generate_ac_first(uint8_t p1, uint8_t* type, uint8_t* cid) {
  // CDOL1 is tag 8C and CDOL2 is tag 8D; a missing one builds empty data.
  return _generate_ac(p1, type, cid, _find_tag(0x8C, 1, 0), 1);
}

int _generate_ac_second(uint8_t p1, uint8_t* type, uint8_t* cid) {
  return _generate_ac(p1, type, cid, _find_tag(0x8D, 1, 0), 2);
}

int _generate_ac(uint8_t p1, uint8_t* type, uint8_t* cid, const TlvNode* cdol, int which) {
  KernelContext& k = g_kernel;
  const char* order = which == 1 ? "First " : "Second";
  EMVK_LOG(EMVK_DBG_TRACE, "%s GENERATE AC Request is %s", order, TypeWord(p1));
  if (debugFlag & EMVK_DBG_TRACE)
    _log_hexdump(which == 1 ? "CDOL 1" : "CDOL 2", cdol ? cdol->value() : nullptr, cdol ? cdol->length : 0);
  uint8_t data[kCdolDataMax];
  uint8_t hidden[kCdolDataMax];
  const int built = CdolBuild(data, kCdolDataMax, cdol ? cdol->value() : nullptr, cdol ? cdol->length : 0, hidden);
  // The card must not answer for data it never got.
  if (built < 0) return Fatal(EMVK_ERR_RESPONSE_PARSE, "FATAL: CDOL cannot be built !!");
  if (debugFlag & EMVK_DBG_TRACE) _log_hexdump_masked(which == 1 ? "CDOL 1 Result" : "CDOL 2 Result", data, built, hidden);
  ShowTvrTsi();
  // Masks the sensitive data bytes in the logged command, using the map CdolBuild filled.
  g_apdu.hide_command_bytes(5, hidden, built);
  if (!g_apdu.generate_ac(p1, data, built)) return Fatal(EMVK_ERR_EXCHANGE, "FATAL: fail to exchange(processing option)");
  // Any status word other than 9000 fails before the TSI is touched.
  if (g_apdu.sw != 0x9000)
    return Fatal(EMVK_ERR_STATUS_WORD, Line("FATAL: status(%04X) != 9000 <- return any other value", g_apdu.sw).text);
  // TSI byte 1 bit 0x20 is set once the card answers 9000, even if the response then fails to
  // parse.
  SetTsi(0x20);
  if (g_apdu.parse_response() != 0) return Fatal(EMVK_ERR_RESPONSE_PARSE, "FATAL: fail to parse received R-APDU");
  TlvParser& p = g_apdu.parser;
  p.find(kFormat1);
  // A template of tag 80 means format 1; anything else is parsed as format 2.
  const bool format1 = p.get_cursor() && p.tag() == 0x80;
  const int formatResult = format1 ? _genac_format1() : _genac_format2();
  if (formatResult != STEP_OK) return formatResult;
  // Both format handlers put 9F27 into transactionData, and the CID is read back from there.
  const TlvNode* cidNode = emvk::_list_find_tag(&k.transactionData, 0x9F27, 1, 1);
  if (!cidNode) return Fatal(EMVK_ERR_CID_MISSING, "FATAL: Missing 9F27 Tag Data !!");
  const uint8_t c = cidNode->value()[0];
  const uint8_t t = uint8_t(c & kTypeMask);
  if (type) *type = t;
  if (cid) *cid = c;
  // The type 0xC0 records no decision, although type and cid are still returned.
  if (const uint32_t d = DecisionOf(t))
    _decision_set(d, which == 1 ? DECISION_SHIFT_FIRST_AC : DECISION_SHIFT_SECOND_AC);
  EMVK_LOG(EMVK_DBG_TRACE, "%s GENERATE AC Response is %s", order, TypeWord(t));
  return STEP_OK;
}

int _genac_format1() {
  TlvParser& p = g_apdu.parser;
  p.find(kFormat1);
  int length = 0;
  const uint8_t* v = p.value(&length);
  // The first 11 bytes are CID, ATC and cryptogram; up to 32 more are issuer application data.
  if (!v || length < 11 || length > 43)
    return Fatal(EMVK_ERR_GENAC_FORMAT1, Line("FATAL: format1 [11 <= length(%d) <= 43] is invalid !!", unsigned(length)).text);
  const struct {
    uint32_t tag;
    int length;
  } pieces[] = {{0x9F27, 1}, {0x9F36, 2}, {0x9F26, 8}, {0x9F10, 32}};
  int offset = 0;
  // For example, length 18 gives a 1-byte CID, 2-byte ATC, 8-byte cryptogram and 7 bytes of 9F10.
  // Length 11 pushes no 9F10.
  for (const auto& piece : pieces) {
    if (offset >= length) break;
    const int n = length - offset < piece.length ? length - offset : piece.length;
    if (!PushTransaction(piece.tag, v + offset, n)) return Fatal(EMVK_ERR_NO_MEMORY, "FATAL: Out of Memory !!");
    offset += n;
  }
  return STEP_OK;
}

int _genac_format2() {
  KernelContext& k = g_kernel;
  TlvParser& p = g_apdu.parser;
  // Presence and lengths are checked before anything is stored, so a rejected response leaves
  // transactionData unchanged.
  if (!p.check_path(kFormat2Mandatory, 3)) return Fatal(EMVK_ERR_GENAC_FORMAT2, "FATAL: Missing Mandatory Data !!");
  // ORBICS mode additionally needs a 9F10 of 12 to 32 bytes.
  if (k.mode == KERNEL_MODE_ORBICS && !p.check_path(&kFormat2Iad, 1))
    return Fatal(EMVK_ERR_GENAC_FORMAT2, "FATAL: Missing ORBICS mandatory tag(9F10) !!");
  p.find(kFormat2);
  const bool any = p.get_cursor() && p.tag() == 0x77 && p.child();
  for (int more = any; more; more = p.next()) {
    // Only children whose tag origin is the card are copied into the transaction data.
    if (_tag_origin(p.tag()) != TAG_ORIGIN_CARD) continue;
    TlvNode* n = p.to_node(&k.transactionPool);
    if (!n) return Fatal(EMVK_ERR_NO_MEMORY, "FATAL: Out of Memory !!");
    emvk::_list_add_node(&k.transactionData, n, 0);
    if (debugFlag & EMVK_DBG_ERROR) _log_tlv_node(n, "save TLV");
  }
  return STEP_OK;
}

// Maps a failed build to 0, so callers cannot tell it from an empty CDOL.
int _cdol_build(uint8_t* out, int size, const uint8_t* cdol, int cdolLength, uint8_t* hidden) {
  const int built = CdolBuild(out, size, cdol, cdolLength, hidden);
  return built < 0 ? 0 : built;
}

// ---- ORBICS issuer application data --------------------------------------------------------

int _iad_valid(int which) {
  const TlvNode* iad = emvk::_list_find_tag(&g_kernel.transactionData, 0x9F10, 12, 32);
  if (!iad) {
    EMVK_LOG(EMVK_DBG_ERROR, "IAD is not found !!!");
    return 0;
  }
  const uint8_t* v = iad->value();
  // The second IAD byte must be 01 before the decision bits are read.
  if (v[1] != 0x01) {
    EMVK_LOG(EMVK_DBG_ERROR, "Cryptogram Version Number is not valid(0x%02X) !!!", v[1]);
    return 0;
  }
  const uint8_t c = v[2];
  const bool first = which == 1;
  const uint32_t decision = _decision_get(first ? DECISION_SHIFT_FIRST_AC : DECISION_SHIFT_SECOND_AC);
  // The first AC reads bits 0x30 and the second AC bits 0xC0 of the third byte. For example, 0x20
  // gives 2 for the first AC, which matches an ARQC decision.
  const uint8_t bits = uint8_t(first ? (c & 0x30) >> 4 : (c & 0xC0) >> 6);
  bool valid = false;
  if (first) valid = (decision == DECISION_AAC && bits == 0) || (decision == DECISION_ARQC && bits == 2);
  else valid = (decision == DECISION_AAC && bits == 0) || (decision == DECISION_TC && bits == 1);
  if (valid) return 1;
  static const char* const kFirst[] = {"AAC ", "RFU ", "ARQC", "RFU "};
  static const char* const kSecond[] = {"AAC ", "TC  ", "NOT Request", "RFU "};
  static const uint8_t kTypeOf[] = {0x00, kTypeAac, kTypeArqc, kTypeTc};
  // Logs the decision next to the masked decision bits and their name from the matching table.
  EMVK_LOG(EMVK_DBG_ERROR, "IAD is not valid. cid_ac(%02Xh, %s), cvr_ac(%02Xh, %s)",
           decision < 4 ? kTypeOf[decision] : 0u, IadTypeName(decision), first ? (c & 0x30) : (c & 0xC0),
           first ? kFirst[bits] : kSecond[bits]);
  return 0;
}
