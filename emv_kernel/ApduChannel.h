// The one card channel: command APDUs built in a 280-byte buffer, exchanged through the host's
// callback, the status word split off and the response data parsed.
#pragma once

#include <cstdint>

#include "BlockPool.h"
#include "EmvLog.h"
#include "TlvParser.h"
#include "kestrin.h"

constexpr uint32_t APDU_BUFFER_SIZE = 280;
// Lc is one byte.
constexpr int APDU_MAX_DATA = 255;
constexpr int APDU_ERROR_NO_RESPONSE = -86;

// The host's callbacks as last given; either may be null.
extern ZT4EMV_EXCHANGE_FUNC g_exchangeCallback;
extern ZT4EMV_LOG_FUNC g_logCallback;
// Keeps both pointers of the record (null clears both) and hands the log sink to the log.
void _apdu_set_callback(const ZT4EMV_CALLBACK_t* callback);

// 1 success, 0 failure; the response length is 0 after a failure, and a response beyond the
// capacity given is a failure.
int _apdu_exchange_cb(unsigned char* command, uint32_t length, unsigned char* response, uint32_t* responseLength);

// The parser pool shared by the channel's parser.
extern BlockPool g_parserPool;

class ApduChannel {
 public:
  ApduChannel();
  virtual ~ApduChannel();
  ApduChannel(const ApduChannel&) = delete;
  ApduChannel& operator=(const ApduChannel&) = delete;

  void init();
  void reset();
  // 0, -86 when the last exchange failed, or a parse error.
  int parse_response();

  // Each returns the ok flag. Data that cannot fit one command is refused without an exchange.
  int select(uint8_t p2, const uint8_t* name, int length);
  int read_record(uint8_t record, uint8_t sfi);
  int get_processing_options(const uint8_t* data, int length);
  int get_data(uint16_t tag);
  int generate_ac(uint8_t p1, const uint8_t* data, int length);
  int external_authenticate(const uint8_t* data, int length);
  int script_command(const uint8_t* command, int length);

  int Exchange();

  // Marks command bytes (from `offset`, one flag byte per command byte, 1 = hide) that carry
  // card data, so that the next exchange's command dump hides them as response dumps are
  // hidden. The marks hold for that one exchange only.
  void hide_command_bytes(int offset, const uint8_t* hidden, int count);

  const uint8_t* response() const { return buffer; }

  TlvParser parser;
  uint32_t responseLength;  // capacity before an exchange, data length (without SW) after
  uint16_t sw;
  uint8_t ok;
  uint32_t commandLength;
  uint8_t buffer[APDU_BUFFER_SIZE];
  uint8_t commandHidden[APDU_BUFFER_SIZE];
  uint8_t commandMasked;

 private:
  void Begin();
  int Refuse();
  // header, Lc, data and (when asked) Le 00.
  int Case(const uint8_t header[4], const uint8_t* data, int length, bool le);
};

extern ApduChannel g_apdu;
