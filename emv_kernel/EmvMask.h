// Which card data is sensitive, and how it is hidden in log output.
//
// The plain-text log and the host's log sink always hide cardholder data: the PAN (all but its
// first and last four digits), track 1 and track 2 data, PIN data, the cardholder name, dates,
// service code, sequence number, IBAN and the unpredictable number. The enciphered log file
// keeps values as they are unless debug bit 0x20000 asks for masking there too; it then holds
// the same masked lines as the plain outputs.
#pragma once

#include <cstdint>

enum TagSensitivity {
  TAG_CLEAR = 0,
  TAG_HIDDEN = 1,    // every character of the value
  TAG_PAN_LIKE = 2,  // all but the first and last four characters
};

// Masking of the debug bit: the tags the kernel has always masked under it.
TagSensitivity _tag_sensitivity_debug(uint32_t tag);
// Masking of the plain-text outputs: the above plus track data and PIN data of any source.
TagSensitivity _tag_sensitivity_plain(uint32_t tag);

// Marks in `hidden` (one byte per input byte, 1 = hide) the value bytes of sensitive elements of
// a BER-TLV buffer such as a card response. The last `trailer` bytes (the status word) are left
// clear. Whatever cannot be read as BER-TLV from the first malformed element on is hidden.
void _mask_tlv_bytes(const uint8_t* bytes, int count, int trailer, uint8_t* hidden);
