// The whole-transaction fuzz target: one transaction through the exported interface against a
// card whose answers come from the input, then a clean transaction that must still succeed.
// Returns null, or the rule that did not hold.
//
// Byte 0 holds options:
//   bit 0      the older interface (else the newer)
//   bits 1-2   the issuer: 0 approves, 1 declines, 2 and 3 cannot be reached
//   bit 3      every log switch on, lines to a sink
//   bits 4-5   terminal type 14, 22, 23 or 11
//   bit 6      GENERATE AC answers in format 2
//   bit 7      the card has a PSE
// The rest is read one exchange at a time, first a control byte c:
//   c % 4 == 0  the card's own answer
//   c % 4 == 1  its own answer with the byte at position (next byte) set to the byte after
//   c % 4 == 2  the next byte n and n bytes are the answer instead (SW included)
//   c % 4 == 3  the exchange fails
// Once the input is used up the card answers for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "../../../tools/kestrin_host/kestrin_driver.h"

namespace txfuzz {

using emvtest::Bytes;

// The card: one application, PSE optional, records and GENERATE AC as a debit card has them.
constexpr char kCard[] =
    "app A0000009991010\n"
    "label TESTCARD 1\n"
    "gpo 80 06 1C00 08010100\n"
    "record 1 1 7081A457119990001234567890D3012201000000000F5A0899900012345678905F200F544553542F43415244484F4C"
    "4445525F24033012315F25032001015F280207565F3401018C159F02069F03069F1A0295055F2A029A039C019F37048D178A029F0206"
    "9F03069F1A0295055F2A029A039C019F37048E0C000000000000000042031F009F0702FF009F080200029F0D05F0400480009F0E05"
    "00000000009F0F05F040048000\n"
    "answer 8424 9000\n"
    "aid A0000009991010\n"
    "terminal 9F1A 0756\n"
    "issuer 8A 3030\n"
    "issuer 91 11223344556677883030\n"
    "issuer 71 9F180400000001860D84240000081122334455667788\n"
    "transaction 9F02 000000005000\n"
    "transaction 9F03 000000000000\n"
    "transaction 9C 01\n"
    "transaction 9A 250615\n"
    "transaction 5F2A 0756\n";

constexpr char kPseFci[] = "pse-fci 6F15840E315041592E5359532E4444463031A503880101\n"
                           "pse-record 1 1 701861164F07A000000999101050085445535443415244870101\n";

inline void QuietSink(const char*, int) {}

inline bool KnownError(int e) {
  static const int kCodes[] = {0,  2,  3,  4,  5,  6,  16, 17,  18,  19,  32,  33,  34,  48,  49,  55,
                               64, 68, 69, 71, 72, 73, 80, 113, 114, 115, 117, 118, 119, 120, 153};
  for (int c : kCodes)
    if (c == e) return true;
  return false;
}

inline bool LoadCard(emvtest::CardSim& card, emvtest::CardProfile& profile, bool pse, const char* type, int format) {
  std::string text = kCard;
  if (format == 2) text.insert(text.find("gpo "), "ac-format 2\n");  // a line of the application
  if (pse) text += kPseFci;
  text += std::string("terminal 9F35 ") + type + "\n";
  return emvtest::LoadCardProfile(text, card, profile, nullptr);
}

// `outcome`, when given, receives the fuzzed transaction's outcome text.
inline const char* RunOne(const kestrinhost::KestrinApi& api, const uint8_t* data, size_t size,
                          std::string* outcome = nullptr) {
  if (size == 0) return nullptr;
  static const char* const kTypes[] = {"14", "22", "23", "11"};
  const uint8_t options = data[0];
  emvtest::CardSim card;
  emvtest::CardProfile profile;
  if (!LoadCard(card, profile, (options & 0x80) != 0, kTypes[(options >> 4) & 3], (options & 0x40) ? 2 : 1))
    return "the fuzz card does not load";
  size_t pos = 1;
  card.tamper = [&](const Bytes&, Bytes& answer) -> int {
    if (pos >= size) return 0;
    const uint8_t c = data[pos++];
    switch (c % 4) {
      case 1:
        if (pos + 1 < size) {
          if (!answer.empty()) answer[data[pos] % answer.size()] = data[pos + 1];
          pos += 2;
        }
        return 0;
      case 2: {
        const size_t n = pos < size ? data[pos++] : 0;
        const size_t take = n < size - pos ? n : size - pos;
        answer.assign(data + pos, data + pos + take);
        pos += take;
        return 0;
      }
      case 3:
        return -1;
      default:
        return 0;
    }
  };
  kestrinhost::Options o;
  o.generation = (options & 1) ? kestrinhost::Generation::Older : kestrinhost::Generation::Newer;
  const int issuer = (options >> 1) & 3;
  o.issuer = issuer == 0 ? kestrinhost::Issuer::Approve
             : issuer == 1 ? kestrinhost::Issuer::Decline
                           : kestrinhost::Issuer::Unreachable;
  if (options & 8) {
    o.debugFlag = 0xFFFFFFFFu;
    o.debugPreset = 1;
    o.logSink = QuietSink;
  }
  const kestrinhost::Result r = kestrinhost::RunTransaction(api, card, profile, o);
  if (outcome) *outcome = r.outcome;
  if (o.generation == kestrinhost::Generation::Newer && !KnownError(r.error)) return "an unknown error code";
  // The default action codes and the offline-data-authentication bit that is always set: every
  // transaction needs the issuer, so no offline approval can come of it.
  if (r.outcome == "OFFLINE APPROVED" || r.outcome == "UNABLE TO GO ONLINE, APPROVED (Y3)")
    return "an offline approval with the default action codes";
  if (r.outcome.empty() || r.outcome == "NONE") return "no outcome";

  // The kernel is left able to run the next transaction.
  emvtest::CardSim clean;
  emvtest::CardProfile cleanProfile;
  if (!LoadCard(clean, cleanProfile, false, "14", 1)) return "the fuzz card does not load";
  kestrinhost::Options plain;
  const kestrinhost::Result next = kestrinhost::RunTransaction(api, clean, cleanProfile, plain);
  if (next.outcome != "ONLINE APPROVED") return "the next transaction did not succeed";
  return nullptr;
}

}  // namespace txfuzz
