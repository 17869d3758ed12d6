// What a GEN5 printer's status reply means: its fields, the five status bytes and their bits,
// the states they give, and the 7-character error codes chosen by a fixed priority. Shared by the
// service provider and the device library.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

#define GEN5_ENQ 0x05
#define GEN5_CMD_RESET "^r|^"
#define GEN5_CMD_FEED "^f|I|1|^"
#define GEN5_REPLY_SIZE 256

// Status flags: the link, then one per status-byte bit. Paper present is the inverse of the
// paper-out bit.
enum Gen5Flag {
  GEN5_LINK_UP = 0,
  GEN5_VOLTAGE_ERROR,     // byte 1 0x01
  GEN5_HEAD_CONNECTION,   // byte 1 0x02
  GEN5_PAPER_PRESENT,     // byte 1 0x04 clear
  GEN5_HEAD_OPEN,         // byte 1 0x08
  GEN5_HARDWARE_ERROR,    // byte 1 0x10
  GEN5_BUSY,              // byte 1 0x20
  GEN5_JOB_MEMORY,        // byte 2 0x01
  GEN5_BUFFER_OVERFLOW,   // byte 2 0x02
  GEN5_LIBRARY_LOAD,      // byte 2 0x04
  GEN5_PR_DATA,           // byte 2 0x08
  GEN5_LIBRARY_REFS,      // byte 2 0x10
  GEN5_TEMPERATURE,       // byte 2 0x20
  GEN5_MISSING_SUPPLY,    // byte 3 0x01
  GEN5_OFFLINE,           // byte 3 0x02
  GEN5_FLASH_PROG,        // byte 3 0x04
  GEN5_TICKET_AT_EXIT,    // byte 3 0x08
  GEN5_LIBS_CORRUPTED,    // byte 3 0x10
  GEN5_WRONG_COMMAND,     // byte 3 0x20
  GEN5_PAPER_LOW,         // byte 4 0x01
  GEN5_JAM,               // byte 4 0x02
  GEN5_FLAG_COUNT
};

struct Gen5Reply {
  bool hasVersion = false;
  std::string version;      // third field
  BYTE status[5] = {0, 0, 0, 0, 0};
};

struct TicketErrorCode {
  const char* code;
  const char* text;
};

extern const TicketErrorCode kTicketOk;            // "0000000" "System OK."
extern const TicketErrorCode kTicketNotConnected;  // "TDN0000" "Device Not Connected."

// A whole reply holds the eight fields (the last one at least begun), so every status byte is in it.
bool Gen5ReplyIsWhole(const char* reply, size_t length);
// The fields of a reply of `length` bytes split at '|', empty fields not counted.
std::vector<std::string> Gen5ReplyFields(const char* reply, size_t length);
// Splits a reply of `length` bytes at '|', empty fields not counted.
Gen5Reply Gen5ParseReply(const char* reply, size_t length);

// Sets the 20 bit flags from the status bytes; the link flag is left alone.
void Gen5DecodeStatus(const BYTE status[5], BOOL flags[GEN5_FLAG_COUNT]);

// XFS states from the flags. previousDevice tells whether the printer ever answered (3: never).
DWORD Gen5DeviceState(const BOOL flags[GEN5_FLAG_COUNT], DWORD previousDevice);
DWORD Gen5MediaState(const BOOL flags[GEN5_FLAG_COUNT]);
DWORD Gen5PaperState(const BOOL flags[GEN5_FLAG_COUNT]);
// The highest-priority error that applies, or null when none does.
const TicketErrorCode* Gen5SelectErrorCode(const BOOL flags[GEN5_FLAG_COUNT]);
