// Initiate application processing and read application data: PDOL related data, GET PROCESSING
// OPTIONS in both response formats, the AFL, the records, and the DOL builder that CDOL
// processing reuses.
#include <cstring>

#include "ApduChannel.h"
#include "EmvLog.h"
#include "EmvMask.h"
#include "KernelContext.h"
#include "KernelSteps.h"
#include "TagDict.h"
#include "TlvParser.h"

const uint8_t OrbicsCdol1[21] = {0x9F, 0x02, 0x06, 0x9F, 0x03, 0x06, 0x9F, 0x1A, 0x02, 0x95, 0x05,
                                 0x5F, 0x2A, 0x02, 0x9A, 0x03, 0x9C, 0x01, 0x9F, 0x37, 0x04};

namespace {

// Command data of GET PROCESSING OPTIONS: 83, a length of at most two bytes, the data; one-byte Lc.
constexpr int kPdolDataMax = 252;

const TlvPath kPdol = {3, "0000006F000000A500009F38", 1, 0, {}};
const TlvPath kFormat1 = {1, "00000080", 1, 0, {}};
const TlvPath kFormat2 = {1, "00000077", 1, 0, {}};
const TlvPath kRecord = {1, "00000070", 1, 0, {}};

const TlvPath kRecordLengthLimits[] = {
    {2, "000000700000005A", 1, 10, {}},  {2, "0000007000005F20", 2, 26, {}}, {2, "0000007000005F24", 3, 3, {}},
    {2, "0000007000005F25", 3, 3, {}},   {2, "0000007000005F28", 2, 2, {}},  {2, "0000007000005F2D", 2, 8, {}},
    {2, "0000007000005F34", 1, 1, {}},   {2, "0000007000009F05", 1, 32, {}}, {2, "0000007000009F07", 2, 2, {}},
    {2, "0000007000009F08", 2, 2, {}},   {2, "0000007000009F0B", 27, 45, {}}, {2, "0000007000009F0D", 5, 5, {}},
    {2, "0000007000009F0E", 5, 5, {}},   {2, "0000007000009F0F", 5, 5, {}},
};
const TlvPath kRecordEitherLength[] = {{2, "0000007000009F2E", 1, 3, {}}, {2, "0000007000009F47", 1, 3, {}}};
const TlvPath kRecordCvmList = {2, "000000700000008E", 0, 0, {}};
const TlvPath kRecordCdol1 = {2, "000000700000008C", 0, 0, {}};

struct MandatoryRow {
  int minimum;
  int maximum;
  uint32_t tag;
};
const MandatoryRow kMandatoryRecordTags[] = {{3, 3, 0x5F24}, {1, 10, 0x5A}, {1, 0, 0x8C}, {1, 0, 0x8D}};

int Terminate(uint32_t error, const char* message, bool stop) {
  if (stop) _status_set_next(EMVK_NEXT_STOP);
  _status_set_error(error);
  if (debugFlag & EMVK_DBG_ERROR) {
    _log_printf("%s", message);
    _log_printf("FATAL: TERMINATE PROCESSING !! error(%08X)", _status_error());
  }
  return STEP_FAILED;
}

bool AppendCopy(TlvParser& p) {
  TlvNode* n = p.to_node(&g_kernel.transactionPool);
  if (!n) return false;
  emvk::_list_add_node(&g_kernel.transactionData, n, 1);
  return true;
}

bool AppendNew(uint32_t tag, const uint8_t* value, int length) {
  TlvNode* n = _tlv_node_new(&g_kernel.transactionPool, tag, uint32_t(length), value);
  if (!n) return false;
  emvk::_list_add_node(&g_kernel.transactionData, n, 1);
  if (debugFlag & EMVK_DBG_ERROR) _log_tlv_node(n, "save TLV");
  return true;
}

void ClearFound(uint32_t tag, int length) {
  if (TlvNode* n = _find_tag(tag, length, length)) std::memset(n->value(), 0, n->length);
}

}  // namespace

void _dol_mark_sensitive(uint32_t tag, uint8_t* hidden, int length) {
  switch (_tag_sensitivity_plain(tag)) {
    case TAG_HIDDEN:
      std::memset(hidden, 1, size_t(length));
      break;
    case TAG_PAN_LIKE:
      // First and last two bytes: the four digits at either end that the masking rule keeps.
      if (length > 4) std::memset(hidden + 2, 1, size_t(length - 4));
      break;
    default:
      break;
  }
}

// ---- GET PROCESSING OPTIONS ----------------------------------------------------------------

int gpo_request() {
  TlvParser& p = g_apdu.parser;
  EMVK_LOG(EMVK_DBG_TRACE, "2. Get Processing Options");
  ClearFound(0x95, 5);
  ClearFound(0x9B, 2);

  uint8_t data[kPdolDataMax] = {};
  uint8_t hidden[kPdolDataMax] = {};
  int built = 0;
  if (p.find(kPdol)) {
    int length = 0;
    const uint8_t* pdol = p.value(&length);
    if (debugFlag & EMVK_DBG_TRACE) _log_hexdump("PDOL", pdol, length);
    built = _dol_build(data, kPdolDataMax, pdol, length, 1, hidden);
    // Without valid PDOL related data the card would answer for data it never got.
    if (built < 0) return g_runner.finish(Terminate(EMVK_ERR_RESPONSE_PARSE, "FATAL: PDOL cannot be built !!", true));
    if (debugFlag & EMVK_DBG_TRACE) _log_hexdump_masked("PDOL Result", data, built, hidden);
  } else {
    EMVK_LOG(EMVK_DBG_TRACE, "PDOL does not exist");
  }

  uint8_t command[3 + kPdolDataMax];
  int header = 0;
  command[header++] = 0x83;
  if (built >= 128) command[header++] = 0x81;
  command[header++] = uint8_t(built);
  std::memcpy(command + header, data, size_t(built));
  g_apdu.hide_command_bytes(5 + header, hidden, built);
  if (!g_apdu.get_processing_options(command, header + built)) {
    EMVK_LOG(EMVK_DBG_ERROR, "ERROR: fail to exchange(processing option) !!");
    return g_runner.finish(STEP_NOT_PERFORMED);
  }
  if (g_apdu.sw == 0x6985) {
    EMVK_LOG(EMVK_DBG_ERROR, "ERROR: status(6985) <-- Conditions of use not satisfied !!");
    return g_runner.finish(STEP_NOT_PERFORMED);
  }
  if (g_apdu.sw != 0x9000) {
    _status_set_next(EMVK_NEXT_STOP);
    _status_set_error(EMVK_ERR_STATUS_WORD);
    EMVK_LOG(EMVK_DBG_ERROR, "FATAL: status(%04X) != 9000 <-- return any other value !!", g_apdu.sw);
    return g_runner.finish(STEP_FAILED);
  }
  if (g_apdu.parse_response() != 0) {
    _status_set_next(EMVK_NEXT_STOP);
    _status_set_error(EMVK_ERR_RESPONSE_PARSE);
    EMVK_LOG(EMVK_DBG_ERROR, "FATAL: fail to parse received R-APDU !!");
    return g_runner.finish(STEP_FAILED);
  }
  p.find(kFormat1);
  const bool format1 = p.get_cursor() && p.tag() == 0x80;
  return g_runner.finish(uint32_t(format1 ? _gpo_format1() : _gpo_format2()));
}

int _gpo_format1() {
  KernelContext& k = g_kernel;
  TlvParser& p = g_apdu.parser;
  p.find(kFormat1);
  if (!AppendCopy(p)) return Terminate(EMVK_ERR_NO_MEMORY, "FATAL: Out of memory !!", true);
  int length = 0;
  const uint8_t* v = p.value(&length);
  if (length < 2) return Terminate(EMVK_ERR_AIP, "FATAL: format1. AIP is missing or wrong !!", false);
  k.aip[0] = v[0];
  k.aip[1] = v[1];
  if (length - 2 > kPdolDataMax || !_afl_check(v + 2, length - 2))
    return Terminate(EMVK_ERR_AFL, "FATAL: format1. AFL is missing or wrong !!", false);
  if (!AppendNew(0x82, v, 2) || !AppendNew(0x94, v + 2, length - 2))
    return Terminate(EMVK_ERR_NO_MEMORY, "FATAL: Out of Memory !!", false);
  return STEP_OK;
}

int _gpo_format2() {
  KernelContext& k = g_kernel;
  TlvParser& p = g_apdu.parser;
  bool aip = false, afl = false;
  p.find(kFormat2);
  const bool any = p.get_cursor() && p.tag() == 0x77 && p.child();
  for (int more = any; more; more = p.next()) {
    const uint32_t tag = p.tag();
    if (_tag_origin(tag) != TAG_ORIGIN_CARD) continue;
    if (!AppendCopy(p)) return Terminate(EMVK_ERR_NO_MEMORY, "FATAL: Out of memory !!", true);
    int length = 0;
    const uint8_t* v = p.value(&length);
    if (tag == 0x82) {
      if (length < 2) return Terminate(EMVK_ERR_AIP, "FATAL: format2. AIP is wrong !!", false);
      k.aip[0] = v[0];
      k.aip[1] = v[1];
      aip = true;
    } else if (tag == 0x94) {
      if (!_afl_check(v, length)) return Terminate(EMVK_ERR_AFL, "FATAL: format2. AFL is wrong !!", false);
      afl = true;
    }
  }
  if (!aip) return Terminate(EMVK_ERR_AIP, "FATAL: format2. AIP is missing !!", false);
  if (!afl) return Terminate(EMVK_ERR_AFL, "FATAL: format2. AFL is missing !!", false);
  return STEP_OK;
}

int _afl_check(const uint8_t* afl, int length) {
  if (!afl || length <= 0 || length % 4) return 0;
  for (int i = 0; i < length / 4; ++i) {
    const uint8_t* e = afl + 4 * i;
    const int sfi = e[0] >> 3, first = e[1], last = e[2], oda = e[3];
    if (sfi < 1 || sfi > 30) {
      EMVK_LOG(EMVK_DBG_ERROR, "ERROR: Invalid AFL(%d) - [0 < SFI(%d) < 31] expected !!", i, sfi);
      return 0;
    }
    if (first == 0) {
      EMVK_LOG(EMVK_DBG_ERROR, "FATAL: Invalid AFL(%d) - [first(%d) != 0] expected  !!", i, first);
      return 0;
    }
    if (last < first) {
      EMVK_LOG(EMVK_DBG_ERROR, "FATAL: Invalid AFL(%d) - [last(%d) >= first(%d)] expected !!", i, last, first);
      return 0;
    }
    if (oda > last - first + 1) {
      EMVK_LOG(EMVK_DBG_ERROR, "FATAL: Invalid AFL(%d) - [# of ODA records(%d) <= last(%d) - first(%d) + 1] expected !!",
               i, oda, last, first);
      return 0;
    }
  }
  TlvNode* n = _tlv_node_new(&g_kernel.transactionPool, 0, uint32_t(length), afl);
  if (!n) return 0;
  g_kernel.afl = n;
  return 1;
}

// ---- records -------------------------------------------------------------------------------

int read_records() {
  KernelContext& k = g_kernel;
  const int entries = k.afl ? k.afl->length / 4 : 0;
  EMVK_LOG(EMVK_DBG_TRACE, "3. Read Application Record. Count(%d)", entries);
  for (int i = 0; i < entries; ++i) {
    if (_read_afl_entry(k.afl->value() + 4 * i) != STEP_OK) return g_runner.finish(STEP_FAILED);
  }
  for (const MandatoryRow& row : kMandatoryRecordTags) {
    if (emvk::_list_find_tag(&k.transactionData, row.tag, row.minimum, row.maximum)) continue;
    _status_set_error(EMVK_ERR_MANDATORY_DATA);
    if (debugFlag & EMVK_DBG_ERROR) {
      _log_printf("FATAL: Missing Mandatory Data(%X) !!", row.tag);
      _log_printf("FATAL: TERMINATE PROCESSING !! error(%08X)", _status_error());
    }
    return g_runner.finish(STEP_FAILED);
  }
  return g_runner.finish(STEP_OK);
}

namespace {

int OrbicsRecordChecks(TlvParser& p) {
  const int rows = int(sizeof kRecordLengthLimits / sizeof kRecordLengthLimits[0]);
  if (!p.check(kRecordLengthLimits, rows) || !p.check_length_either(kRecordEitherLength, 2))
    return Terminate(EMVK_ERR_ELEMENT_LENGTH, "FATAL: invalid length of tag !!", false);
  p.find(kRecordCvmList);
  if (p.get_cursor() && p.tag() == 0x8E) {
    const int n = int(p.length());
    if (n % 2 || n < 8 || n > 248) return Terminate(EMVK_ERR_ELEMENT_LENGTH, "FATAL: invalid length of tag(8E) !!", false);
  }
  p.find(kRecordCdol1);
  if (p.get_cursor() && p.tag() == 0x8C) {
    int length = 0;
    const uint8_t* cdol = p.value(&length);
    const TlvNode* country = _find_tag(0x9F1A, 2, 2);
    const int code = country ? (country->value()[0] << 8 | country->value()[1]) : 0;
    if (code == 0 || length != int(sizeof OrbicsCdol1) || std::memcmp(cdol, OrbicsCdol1, sizeof OrbicsCdol1) != 0) {
      _status_set_error(EMVK_ERR_ORBICS_CHECK);
      if (debugFlag & EMVK_DBG_ERROR) {
        _log_printf("FATAL: invalid CDOL1.length(%d) country.code(%04X) !!", length, code);
        _log_printf("FATAL: TERMINATE PROCESSING !! error(%08X)", _status_error());
      }
      return STEP_FAILED;
    }
  }
  return STEP_OK;
}

}  // namespace

int _read_afl_entry(const uint8_t* entry) {
  KernelContext& k = g_kernel;
  TlvParser& p = g_apdu.parser;
  const uint8_t sfi = uint8_t(entry[0] >> 3);
  for (int record = entry[1]; record <= entry[2]; ++record) {
    if (!g_apdu.read_record(uint8_t(record), sfi))
      return Terminate(EMVK_ERR_EXCHANGE, "FATAL: Fail to exchange APDU !!", true);
    if (g_apdu.sw != 0x9000) {
      _status_set_next(EMVK_NEXT_STOP);
      _status_set_error(EMVK_ERR_STATUS_WORD);
      if (debugFlag & EMVK_DBG_ERROR) {
        _log_printf("FATAL: status(%04X) != 9000 <= return any other value !!", g_apdu.sw);
        _log_printf("FATAL: TERMINATE PROCESSING !! error(%08X)", _status_error());
      }
      return STEP_FAILED;
    }
    if (g_apdu.parse_response() != 0)
      return Terminate(EMVK_ERR_RESPONSE_PARSE, "FATAL: fail to parse received R-APDU !!", true);
    if (k.mode == KERNEL_MODE_ORBICS && OrbicsRecordChecks(p) != STEP_OK) return STEP_FAILED;
    p.find(kRecord);
    const bool any = p.get_cursor() && p.tag() == 0x70 && p.child();
    for (int more = any; more; more = p.next()) {
      const uint32_t tag = p.tag();
      if (_tag_origin(tag) != TAG_ORIGIN_CARD) continue;
      if (!(p.first_tag_byte() & 0x20) && emvk::_list_find_tag(&k.transactionData, tag, 0, 0)) {
        _status_set_error(EMVK_ERR_REDUNDANT_DATA);
        if (debugFlag & EMVK_DBG_ERROR) {
          _log_printf("FATAL: Redundant Data(%X) exist !!", tag);
          _log_printf("FATAL: TERMINATE PROCESSING !! error(%08X)", _status_error());
        }
        return STEP_FAILED;
      }
      const int length = int(p.length());
      if (tag == 0x5A && !_len_in_range(tag, length, 1, 10)) continue;
      if ((tag == 0x8C || tag == 0x8D) && !_len_in_range(tag, length, 1, 252)) continue;
      if (tag == 0x5F24 && !_len_in_range(tag, length, 3, 3)) continue;
      if (!AppendCopy(p)) return Terminate(EMVK_ERR_NO_MEMORY, "FATAL: Out of memory !!", true);
    }
  }
  return STEP_OK;
}

int _len_in_range(uint32_t tag, int length, int minimum, int maximum) {
  if (minimum <= length && (maximum == 0 || length <= maximum)) return 1;
  EMVK_LOG(EMVK_DBG_TRACE, "ignored.. TAG(%4X) has an invalid length(%d)!!", tag, length);
  return 0;
}

// ---- DOL -----------------------------------------------------------------------------------

int _dol_next(const uint8_t* dol, int left, uint32_t* tag, int* length) {
  *tag = 0;
  *length = 0;
  if (!dol || left < 1) return -1;
  int used = 1;
  uint32_t t = dol[0];
  if ((dol[0] & 0x1F) == 0x1F) {
    do {
      if (used >= left) return -1;
      t = t << 8 | dol[used];
      ++used;
    } while ((dol[used - 1] & 0x80) && used < 4);
  }
  if (used >= left) return -1;
  *tag = t;
  *length = dol[used];
  return used + 1;
}

void _dol_fill(uint8_t* field, int fieldLength, const uint8_t* value, int valueLength, uint32_t tag) {
  if (!field || fieldLength <= 0) return;
  const int format = _tag_format(tag);
  if (!value || valueLength <= 0) {
    std::memset(field, 0, size_t(fieldLength));
  } else if (valueLength == fieldLength) {
    std::memcpy(field, value, size_t(fieldLength));
  } else if (valueLength > fieldLength) {
    std::memcpy(field, format == TAG_FORMAT_N ? value + (valueLength - fieldLength) : value, size_t(fieldLength));
  } else if (format == TAG_FORMAT_N) {
    std::memset(field, 0, size_t(fieldLength - valueLength));
    std::memcpy(field + (fieldLength - valueLength), value, size_t(valueLength));
  } else {
    std::memcpy(field, value, size_t(valueLength));
    std::memset(field + valueLength, format == TAG_FORMAT_CN ? 0xFF : 0x00, size_t(fieldLength - valueLength));
  }
}

int _dol_build(uint8_t* out, int size, const uint8_t* dol, int dolLength, int terminalOnly, uint8_t* hidden) {
  if (!out || size < 0) return -1;
  std::memset(out, 0, size_t(size));
  if (hidden) std::memset(hidden, 0, size_t(size));
  EMVK_LOG(EMVK_DBG_TRACE, " ");
  if (!dol || dolLength <= 0) return 0;
  int pos = 0, offset = 0;
  while (pos < dolLength && offset < size) {
    uint32_t tag = 0;
    int length = 0;
    const int used = _dol_next(dol + pos, dolLength - pos, &tag, &length);
    if (used < 0) {
      EMVK_LOG(EMVK_DBG_ERROR, "Parsing Error(%d) for Tag-Length of DOL", used);
      return -1;
    }
    pos += used;
    if (offset + length > size) {
      EMVK_LOG(EMVK_DBG_ERROR, "copy size over. buffer(%d) vs cmdLength(%d)", size, offset + length);
      return -1;
    }
    const TlvNode* n = _find_tag(tag, 0, 0);
    if (!n) {
      EMVK_LOG(EMVK_DBG_TRACE, " find DOL Tag(%4X) Size(%2d) : not found", tag, length);
    } else if (!terminalOnly) {
      EMVK_LOG(EMVK_DBG_TRACE, " find DOL Tag(%4X) Size(%2d) :     found.size(%2d)", tag, length, int(n->length));
      _dol_fill(out + offset, length, n->value(), n->length, tag);
    } else if (_tag_origin(tag) == TAG_ORIGIN_TERMINAL) {
      EMVK_LOG(EMVK_DBG_TRACE, " find DOL Tag(%4X) Size(%2d) :     found.size(%2d) termianl", tag, length,
               int(n->length));
      _dol_fill(out + offset, length, n->value(), n->length, tag);
    }
    // Sensitive fields are marked even while zero: what the field holds is card data's place.
    if (hidden) _dol_mark_sensitive(tag, hidden + offset, length);
    offset += length;
  }
  return offset;
}
