#include "ApduChannel.h"

#include <cstring>

#include "KernelContext.h"

ZT4EMV_EXCHANGE_FUNC g_exchangeCallback = nullptr;
ZT4EMV_LOG_FUNC g_logCallback = nullptr;
// Built before the library's load entry runs the kernel's start-up (KernelContext.h).
BlockPool g_parserPool __attribute__((init_priority(KERNEL_INIT_PRIORITY)));
ApduChannel g_apdu __attribute__((init_priority(KERNEL_INIT_PRIORITY)));

void _apdu_set_callback(const ZT4EMV_CALLBACK_t* callback) {
  g_exchangeCallback = callback ? callback->exchange : nullptr;
  g_logCallback = callback ? callback->log : nullptr;
  _log_set_sink(g_logCallback);
}

int _apdu_exchange_cb(unsigned char* command, uint32_t length, unsigned char* response, uint32_t* responseLength) {
  if (!responseLength) return 0;
  const uint32_t capacity = *responseLength;
  if (!g_exchangeCallback || !response) {
    *responseLength = 0;
    return 0;
  }
  if (g_exchangeCallback(command, length, response, responseLength) != 0 || *responseLength > capacity) {
    *responseLength = 0;
    return 0;
  }
  return 1;
}

ApduChannel::ApduChannel()
    : responseLength(APDU_BUFFER_SIZE), sw(0), ok(0), commandLength(0), buffer{}, commandHidden{}, commandMasked(0) {}

ApduChannel::~ApduChannel() = default;

void ApduChannel::init() { parser.attach_pool(&g_parserPool); }

void ApduChannel::reset() {
  parser.clear();
  std::memset(buffer, 0, sizeof buffer);
  std::memset(commandHidden, 0, sizeof commandHidden);
  commandMasked = 0;
}

void ApduChannel::hide_command_bytes(int offset, const uint8_t* hidden, int count) {
  if (!hidden || offset < 0 || count <= 0 || offset >= int(APDU_BUFFER_SIZE)) return;
  if (count > int(APDU_BUFFER_SIZE) - offset) count = int(APDU_BUFFER_SIZE) - offset;
  if (!commandMasked) std::memset(commandHidden, 0, sizeof commandHidden);
  for (int i = 0; i < count; ++i) commandHidden[offset + i] |= hidden[i] ? 1 : 0;
  commandMasked = 1;
}

int ApduChannel::parse_response() {
  if (!ok) return APDU_ERROR_NO_RESPONSE;
  return parser.parse(buffer, int(responseLength), 1, 4, (debugFlag & EMVK_DBG_TLV_TREE) ? 1 : 0);
}

void ApduChannel::Begin() {
  responseLength = APDU_BUFFER_SIZE;
  sw = 0;
  ok = 0;
  commandLength = 0;
}

int ApduChannel::Refuse() {
  responseLength = 0;
  commandMasked = 0;
  EMVK_LOG(EMVK_DBG_APDU, "APDU RECV ERROR. length(%d) fail to exchange APDU", 0);
  return ok;
}

int ApduChannel::Case(const uint8_t header[4], const uint8_t* data, int length, bool le) {
  if (length < 0 || length > APDU_MAX_DATA || (length && !data)) return Refuse();
  std::memcpy(buffer, header, 4);
  buffer[4] = uint8_t(length);
  if (length) std::memcpy(buffer + 5, data, size_t(length));
  commandLength = uint32_t(5 + length);
  if (le) buffer[commandLength++] = 0x00;
  return Exchange();
}

int ApduChannel::select(uint8_t p2, const uint8_t* name, int length) {
  Begin();
  if (debugFlag & EMVK_DBG_APDU) {
    _log_printf(" ");
    _log_printf("APDU SEND: SELECT COMMAND P2(%02X) DataIndex(5) len(%d)", p2, length);
  }
  const uint8_t header[4] = {0x00, 0xA4, 0x04, p2};
  return Case(header, name, length, true);
}

int ApduChannel::read_record(uint8_t record, uint8_t sfi) {
  Begin();
  if (debugFlag & EMVK_DBG_APDU) {
    _log_printf(" ");
    _log_printf("APDU SEND: READ RECORD record-Number(%d) SFI(%02X)", record, sfi);
  }
  // The SFI has five bits: a larger one would spill into P2's low bits.
  if (sfi > 31) return Refuse();
  const uint8_t command[5] = {0x00, 0xB2, record, uint8_t(sfi * 8 + 4), 0x00};
  std::memcpy(buffer, command, sizeof command);
  commandLength = sizeof command;
  return Exchange();
}

int ApduChannel::get_processing_options(const uint8_t* data, int length) {
  Begin();
  if (debugFlag & EMVK_DBG_APDU) {
    _log_printf(" ");
    _log_printf("APDU SEND: GET PROCESSING OPTIONS COMMAND DataIndex(5) len(%d)", length);
  }
  const uint8_t header[4] = {0x80, 0xA8, 0x00, 0x00};
  return Case(header, data, length, true);
}

int ApduChannel::get_data(uint16_t tag) {
  Begin();
  if (debugFlag & EMVK_DBG_APDU) {
    _log_printf(" ");
    _log_printf("APDU SEND: GET DATA COMMAND. tag(%04X)", tag);
  }
  const uint8_t command[5] = {0x80, 0xCA, uint8_t(tag >> 8), uint8_t(tag), 0x00};
  std::memcpy(buffer, command, sizeof command);
  commandLength = sizeof command;
  return Exchange();
}

int ApduChannel::generate_ac(uint8_t p1, const uint8_t* data, int length) {
  Begin();
  if (debugFlag & EMVK_DBG_APDU) {
    _log_printf(" ");
    _log_printf("APDU SEND: GENERATE AC P1(%02X) len(%02X, %d)", p1, length, length);
    const char* type = (p1 & 0xC0) == 0 ? "AAC" : (p1 & 0xC0) == 0x40 ? "TC" : "ARQC";
    _log_printf("APDU SEND:  - request for %s %s", type, (p1 & 0x10) ? "and Signature" : " ");
  }
  const uint8_t header[4] = {0x80, 0xAE, p1, 0x00};
  return Case(header, data, length, true);
}

int ApduChannel::external_authenticate(const uint8_t* data, int length) {
  Begin();
  if (debugFlag & EMVK_DBG_APDU) {
    _log_printf(" ");
    _log_printf("APDU SEND: EXTERNAL AUTHENTICATE len(%02X, %d)", length, length);
  }
  const uint8_t header[4] = {0x00, 0x82, 0x00, 0x00};
  return Case(header, data, length, false);
}

int ApduChannel::script_command(const uint8_t* command, int length) {
  Begin();
  if (debugFlag & EMVK_DBG_APDU) {
    _log_printf(" ");
    _log_printf("APDU SEND: SCRIPT PROCESSING len(%02X, %d)", length, length);
  }
  if (length <= 0 || uint32_t(length) > APDU_BUFFER_SIZE || !command) return Refuse();
  std::memmove(buffer, command, size_t(length));
  commandLength = uint32_t(length);
  return Exchange();
}

int ApduChannel::Exchange() {
  if (debugFlag & EMVK_DBG_APDU_DUMP) {
    if (commandMasked) _log_hexdump_masked(nullptr, buffer, int(commandLength), commandHidden);
    else _log_hexdump(nullptr, buffer, int(commandLength));
  }
  commandMasked = 0;
  EMVK_LOG(EMVK_DBG_APDU, "APDU Exchange()");
  uint32_t length = APDU_BUFFER_SIZE;
  const int success = _apdu_exchange_cb(buffer, commandLength, buffer, &length);
  if ((debugFlag & EMVK_DBG_APDU_DUMP) && length) _log_hexdump_card(nullptr, buffer, int(length), 2);
  if (success && length >= 2) {
    sw = uint16_t(buffer[length - 2] << 8 | buffer[length - 1]);
    responseLength = length - 2;
    ok = 1;
  } else {
    sw = 0;
    responseLength = 0;
    ok = 0;
  }
  if (debugFlag & EMVK_DBG_APDU) {
    if (ok) {
      _log_printf("APDU RECV OK. SW(%04X) data length(%d)", sw, int(responseLength));
    } else {
      _log_printf("APDU RECV ERROR. length(%d) fail to exchange APDU", int(length));
    }
    _log_printf(" ");
  }
  return ok;
}
