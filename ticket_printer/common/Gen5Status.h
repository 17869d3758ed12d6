// What a GEN5 printer's status reply means: its fields, the five status bytes and their bits,
// the states they give, and the 7-character error codes chosen by a fixed priority. Shared by the
// service provider and the device library.
#pragma once

#include <string>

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
// Bytes of the first reply in `data`: up to the '|' that closes its eighth field; 0 while that
// separator has not come.
size_t Gen5ReplyEnd(const char* data, size_t length);
// Splits a reply of `length` bytes at '|', empty fields not counted.
Gen5Reply Gen5ParseReply(const char* reply, size_t length);
// The replies of one line, request by request. A reply that had begun but was not whole when its
// request gave up is still owed: the printer finishes it before it answers the next request, so
// its rest comes first and is counted off (by its eight fields) instead of being read as the start
// of the next reply. Only a reply of a request that began with nothing owed becomes owed, so a
// miscount costs one failed request and never carries over.
class Gen5ReplyStream {
 public:
  // Starts a request. TRUE when a reply is owed: what waits at the port is then its rest and must
  // not be purged.
  bool Begin();
  // Bytes read for the request. TRUE once reading can stop: the reply is whole, or it can no longer
  // become a usable one.
  bool Add(const char* data, size_t length);
  // Ends the request: the reply when it is whole (at most GEN5_REPLY_SIZE bytes), else empty.
  std::string End();
  // Forgets any reply owed (the printer was reset).
  void Reset();

 private:
  std::string Answer() const;

  std::string owed_;        // a reply begun and not finished
  std::string stream_;      // this request's bytes, after the owed reply's bytes
  bool owedAtBegin_ = false;
  bool owedDone_ = true;    // the owed reply has ended in stream_
  size_t answerAt_ = 0;     // where this request's reply starts in stream_
};

// Sets the 20 bit flags from the status bytes; the link flag is left alone.
void Gen5DecodeStatus(const BYTE status[5], BOOL flags[GEN5_FLAG_COUNT]);

// XFS states from the flags. previousDevice tells whether the printer ever answered (3: never).
DWORD Gen5DeviceState(const BOOL flags[GEN5_FLAG_COUNT], DWORD previousDevice);
DWORD Gen5MediaState(const BOOL flags[GEN5_FLAG_COUNT]);
DWORD Gen5PaperState(const BOOL flags[GEN5_FLAG_COUNT]);
// The highest-priority error that applies, or null when none does.
const TicketErrorCode* Gen5SelectErrorCode(const BOOL flags[GEN5_FLAG_COUNT]);
