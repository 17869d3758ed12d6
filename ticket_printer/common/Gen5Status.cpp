/*
 * Turns a Gen5 ticket printer's '|'-separated status reply into XFS printer states and one error
 * code. Gen5ParseReply splits the reply into its non-empty fields. It takes the third field as a
 * version and the first character of the fourth to eighth fields as five status bytes.
 * Gen5DecodeStatus maps bits of those bytes into a flag array, and the state functions and the
 * error selector read only that array. GEN5_LINK_UP is never written here, so the caller sets it
 * before asking for states or codes.
 */
#include "Gen5Status.h"

#include "xfsptr.h"

const TicketErrorCode kTicketOk = {"0000000", "System OK."};
const TicketErrorCode kTicketNotConnected = {"TDN0000", "Device Not Connected."};

namespace {

// One status bit: which of the five status bytes holds it, the mask that tests it, and the flag it
// sets.
struct BitMeaning {
  int byte;  // 0-based
  BYTE mask;
  Gen5Flag flag;
};

// Bit 0x04 of byte 0 is absent because Gen5DecodeStatus maps it, inverted, to GEN5_PAPER_PRESENT.
constexpr BitMeaning kBits[] = {
    {0, 0x01, GEN5_VOLTAGE_ERROR},   {0, 0x02, GEN5_HEAD_CONNECTION}, {0, 0x08, GEN5_HEAD_OPEN},
    {0, 0x10, GEN5_HARDWARE_ERROR},  {0, 0x20, GEN5_BUSY},            {1, 0x01, GEN5_JOB_MEMORY},
    {1, 0x02, GEN5_BUFFER_OVERFLOW}, {1, 0x04, GEN5_LIBRARY_LOAD},    {1, 0x08, GEN5_PR_DATA},
    {1, 0x10, GEN5_LIBRARY_REFS},    {1, 0x20, GEN5_TEMPERATURE},     {2, 0x01, GEN5_MISSING_SUPPLY},
    {2, 0x02, GEN5_OFFLINE},         {2, 0x04, GEN5_FLASH_PROG},      {2, 0x08, GEN5_TICKET_AT_EXIT},
    {2, 0x10, GEN5_LIBS_CORRUPTED},  {2, 0x20, GEN5_WRONG_COMMAND},   {3, 0x01, GEN5_PAPER_LOW},
    {3, 0x02, GEN5_JAM},
};

// Conditions in priority order; the link and the two paper states are tested by the selector.
enum Special { kFlag, kLinkDown, kPaperJammed, kPaperOut };
struct Priority {
  Special kind;
  Gen5Flag flag;
  TicketErrorCode code;
};

// The first entry that applies wins, so a down link outranks every other condition. With offline
// and jam both set, for example, the code is "T030200".
const Priority kPriorities[] = {
    {kLinkDown, GEN5_LINK_UP, {"TDN0000", "Device Not Connected."}},
    {kFlag, GEN5_OFFLINE, {"T030200", "Printer Offline(Poll result)."}},
    {kFlag, GEN5_PR_DATA, {"T020800", "PR Data Error."}},
    {kFlag, GEN5_LIBRARY_REFS, {"T021000", "Library Refs Error."}},
    {kFlag, GEN5_LIBRARY_LOAD, {"T020400", "Library Load Error."}},
    {kFlag, GEN5_LIBS_CORRUPTED, {"T031000", "Print Libraries Corrupted."}},
    {kFlag, GEN5_FLASH_PROG, {"T030400", "Flash Prog Error."}},
    {kFlag, GEN5_WRONG_COMMAND, {"T032000", "Wrong Command Send."}},
    {kFlag, GEN5_BUFFER_OVERFLOW, {"T020200", "Buffer Overflow."}},
    {kFlag, GEN5_JOB_MEMORY, {"T020100", "Job Memory Overflow."}},
    {kFlag, GEN5_VOLTAGE_ERROR, {"T010100", "Voltage Error."}},
    {kFlag, GEN5_TEMPERATURE, {"T022000", "Temperature Error."}},
    {kPaperJammed, GEN5_JAM, {"T040200", "Jam in device."}},
    {kFlag, GEN5_HEAD_OPEN, {"T010800", "Header Open Error."}},
    {kFlag, GEN5_HEAD_CONNECTION, {"T010200", "Header Connection Error."}},
    {kPaperOut, GEN5_PAPER_PRESENT, {"T010400", "Paper Out."}},
    {kFlag, GEN5_MISSING_SUPPLY, {"T030100", "Missing Supply Index."}},
};

}  // namespace

// Counts field starts (a byte other than '|' at the start or just after a '|'), so a run of '|'
// adds no empty field: "a|b||c" has three fields. Eight are needed because Gen5ParseReply reads
// fields 0 to 7.
bool Gen5ReplyIsWhole(const char* reply, size_t length) {
  if (!reply) return false;
  int fields = 0;
  for (size_t i = 0; i < length; ++i)
    if (reply[i] != '|' && (i == 0 || reply[i - 1] == '|')) ++fields;
  return fields >= 8;
}

// Empty fields are dropped the same way, so the indexes match the count Gen5ReplyIsWhole makes.
std::vector<std::string> Gen5ReplyFields(const char* reply, size_t length) {
  std::vector<std::string> out;
  if (!reply) return out;
  size_t i = 0;
  while (i < length) {
    if (reply[i] == '|') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < length && reply[i] != '|') ++i;
    out.emplace_back(reply + start, i - start);
  }
  return out;
}

Gen5Reply Gen5ParseReply(const char* reply, size_t length) {
  Gen5Reply r;
  const std::vector<std::string> f = Gen5ReplyFields(reply, length);
  if (f.size() > 2) {
    r.hasVersion = true;
    r.version = f[2];
  }
  // Each field is non-empty, so f[k][0] exists. With fewer than eight fields, the later status
  // bytes keep whatever Gen5Reply starts them with.
  for (size_t k = 3; k < f.size() && k <= 7; ++k) r.status[k - 3] = BYTE(f[k][0]);
  return r;
}

void Gen5DecodeStatus(const BYTE status[5], BOOL flags[GEN5_FLAG_COUNT]) {
  for (const BitMeaning& b : kBits) flags[b.flag] = (status[b.byte] & b.mask) ? TRUE : FALSE;
  // A set bit means paper out, hence the inversion.
  flags[GEN5_PAPER_PRESENT] = (status[0] & 0x04) ? FALSE : TRUE;
}

DWORD Gen5DeviceState(const BOOL flags[GEN5_FLAG_COUNT], DWORD previousDevice) {
  if (flags[GEN5_LINK_UP]) {
    if (flags[GEN5_HARDWARE_ERROR]) return WFS_PTR_DEVHWERROR;
    if (flags[GEN5_BUSY]) return WFS_PTR_DEVBUSY;
    return WFS_PTR_DEVONLINE;
  }
  // Without a link, a device never seen stays NODEVICE; any other previous state becomes OFFLINE.
  return previousDevice == WFS_PTR_DEVNODEVICE ? WFS_PTR_DEVNODEVICE : WFS_PTR_DEVOFFLINE;
}

DWORD Gen5MediaState(const BOOL flags[GEN5_FLAG_COUNT]) {
  if (flags[GEN5_JAM]) return WFS_PTR_MEDIAJAMMED;
  // A jam outranks a ticket at the exit.
  if (flags[GEN5_TICKET_AT_EXIT]) return WFS_PTR_MEDIAENTERING;
  return flags[GEN5_PAPER_PRESENT] ? WFS_PTR_MEDIAPRESENT : WFS_PTR_MEDIANOTPRESENT;
}

DWORD Gen5PaperState(const BOOL flags[GEN5_FLAG_COUNT]) {
  if (flags[GEN5_JAM]) return WFS_PTR_PAPERJAMMED;
  if (flags[GEN5_PAPER_PRESENT]) return flags[GEN5_PAPER_LOW] ? WFS_PTR_PAPERLOW : WFS_PTR_PAPERFULL;
  return WFS_PTR_PAPEROUT;
}

const TicketErrorCode* Gen5SelectErrorCode(const BOOL flags[GEN5_FLAG_COUNT]) {
  for (const Priority& p : kPriorities) {
    bool applies = false;
    switch (p.kind) {
      case kFlag: applies = flags[p.flag] != FALSE; break;
      case kLinkDown: applies = !flags[GEN5_LINK_UP]; break;
      case kPaperJammed: applies = Gen5PaperState(flags) == WFS_PTR_PAPERJAMMED; break;
      case kPaperOut: applies = Gen5PaperState(flags) == WFS_PTR_PAPEROUT; break;
    }
    if (applies) return &p.code;
  }
  // Reached with the link up and no listed condition set. Busy, hardware error, low paper and a
  // ticket at the exit alone never yield a code.
  return nullptr;
}
