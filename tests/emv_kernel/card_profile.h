// A card profile: the chip-card simulator described in a text file, with the terminal's side of a
// transaction against it (supported AIDs, terminal values, the host's transaction values and the
// issuer's answer). One statement per line; '#' starts a comment; hex may hold blanks.
//
//   app <AID>                        an application of the card; the lines below describe it
//   fci <hex> | label <text> [<priority>]   its SELECT answer (label: 6F {84 AID, A5 {50, 87}})
//   select-status <SW>               answer to SELECT (6283: blocked)
//   gpo <hex>                        GET PROCESSING OPTIONS response data
//   record <SFI> <record> <hex>      READ RECORD response data
//   ac <first> <second>              GENERATE AC: request | aac | tc | arqc | online
//   ac-format <1|2>  ac-iad <hex>  ac-cid-low <hex>  atc <number>
//   pse-fci <hex>   pse-record <SFI> <record> <hex>
//   getdata <tag> <element hex>      GET DATA answer
//   answer <command prefix> <response with SW>   any other command that begins with the prefix
//   aid <AID> [partial]              an application the terminal supports
//   terminal <tag> <hex>             terminal configuration
//   transaction <tag> <hex>          the host's transaction values (after final selection)
//   issuer <tag> <hex>               the issuer's answer (8A, 91, 71, 72) after an online request
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "card_sim.h"

namespace emvtest {

struct TerminalAid {
  Bytes aid;
  bool partial = false;
};

struct ProfileValue {
  uint32_t tag;
  Bytes value;
};

struct CardProfile {
  std::vector<TerminalAid> aids;
  std::vector<ProfileValue> terminal;
  std::vector<ProfileValue> transaction;
  std::vector<ProfileValue> issuer;
};

// One element in BER-TLV: the tag as hex, a length of one to three bytes, the value.
inline Bytes ProfileTlv(const Bytes& tag, const Bytes& value) {
  Bytes out = tag;
  const size_t n = value.size();
  if (n >= 0x10000) out.push_back(0x83), out.push_back(uint8_t(n >> 16));
  else if (n >= 0x100) out.push_back(0x82);
  else if (n >= 0x80) out.push_back(0x81);
  if (n >= 0x100) out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline Bytes TagBytes(uint32_t tag) {
  Bytes b;
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((tag >> shift) & 0xFF || !b.empty() || shift == 0) b.push_back(uint8_t(tag >> shift));
  return b;
}

namespace profile_detail {

inline bool ParsePolicy(const std::string& word, AcPolicy* out) {
  if (word == "request") *out = AcPolicy::AsRequested;
  else if (word == "aac") *out = AcPolicy::Aac;
  else if (word == "tc") *out = AcPolicy::Tc;
  else if (word == "arqc") *out = AcPolicy::Arqc;
  else if (word == "online") *out = AcPolicy::Online;
  else return false;
  return true;
}

inline bool ParseTag(const std::string& word, uint32_t* tag) {
  const Bytes b = Unhex(word);
  if (b.empty() || b.size() > 4 || word.size() != 2 * b.size()) return false;
  uint32_t t = 0;
  for (uint8_t v : b) t = t << 8 | v;
  *tag = t;
  return true;
}

inline std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  return rest;
}

}  // namespace profile_detail

// Fills `card` and `profile` from the text; false with a message naming the line otherwise.
inline bool LoadCardProfile(const std::string& text, CardSim& card, CardProfile& profile, std::string* error) {
  using namespace profile_detail;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  std::vector<AcBehaviour> behaviours;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) continue;
    CardApplication* app = card.apps.empty() ? nullptr : &card.apps.back();
    AcBehaviour* ac = behaviours.empty() ? nullptr : &behaviours.back();
    const bool needsApp = word == "fci" || word == "label" || word == "select-status" || word == "gpo" ||
                          word == "record" || word == "ac" || word == "ac-format" || word == "ac-iad" ||
                          word == "ac-cid-low" || word == "atc";
    if (needsApp && !app) return fail("'" + word + "' before any 'app'");
    if (word == "app") {
      std::string aid;
      if (!(in >> aid) || Unhex(aid).empty()) return fail("app needs an AID");
      CardApplication a;
      a.aid = Unhex(aid);
      card.apps.push_back(a);
      behaviours.emplace_back();
    } else if (word == "fci") {
      app->fci = Unhex(Rest(in));
    } else if (word == "label") {
      std::string label;
      int priority = -1;
      if (!(in >> label)) return fail("label needs a text");
      if (!(in >> priority)) priority = -1;
      Bytes prop = ProfileTlv({0x50}, Bytes(label.begin(), label.end()));
      if (priority >= 0) {
        const Bytes p = ProfileTlv({0x87}, Bytes{uint8_t(priority)});
        prop.insert(prop.end(), p.begin(), p.end());
      }
      Bytes body = ProfileTlv({0x84}, app->aid);
      const Bytes a5 = ProfileTlv({0xA5}, prop);
      body.insert(body.end(), a5.begin(), a5.end());
      app->fci = ProfileTlv({0x6F}, body);
    } else if (word == "select-status") {
      const Bytes sw = Unhex(Rest(in));
      if (sw.size() != 2) return fail("select-status needs two bytes");
      app->selectStatus = uint16_t(sw[0] << 8 | sw[1]);
    } else if (word == "gpo") {
      app->gpo = Unhex(Rest(in));
    } else if (word == "record") {
      int sfi = 0, record = 0;
      if (!(in >> sfi >> record) || sfi < 1 || sfi > 30 || record < 1 || record > 255)
        return fail("record needs an SFI (1..30) and a record number (1..255)");
      app->records[{sfi, record}] = Unhex(Rest(in));
    } else if (word == "ac") {
      std::string first, second;
      if (!(in >> first >> second) || !ParsePolicy(first, &ac->first) || !ParsePolicy(second, &ac->second))
        return fail("ac needs two of request, aac, tc, arqc, online");
    } else if (word == "ac-format") {
      if (!(in >> ac->format) || (ac->format != 1 && ac->format != 2)) return fail("ac-format is 1 or 2");
    } else if (word == "ac-iad") {
      ac->iad = Unhex(Rest(in));
    } else if (word == "ac-cid-low") {
      const Bytes b = Unhex(Rest(in));
      if (b.size() != 1) return fail("ac-cid-low needs one byte");
      ac->cidLow = b[0] & 0x3F;
    } else if (word == "atc") {
      int atc = -1;
      if (!(in >> atc) || atc < 0 || atc > 0xFFFF) return fail("atc is 0..65535");
      app->atc = uint16_t(atc);
    } else if (word == "pse-fci") {
      card.pseFci = Unhex(Rest(in));
    } else if (word == "pse-record") {
      int sfi = 0, record = 0;
      if (!(in >> sfi >> record)) return fail("pse-record needs an SFI and a record number");
      card.pseRecords[{sfi, record}] = Unhex(Rest(in));
    } else if (word == "getdata") {
      uint32_t tag = 0;
      std::string t;
      if (!(in >> t) || !ParseTag(t, &tag) || tag > 0xFFFF) return fail("getdata needs a tag of up to two bytes");
      card.getData[uint16_t(tag)] = Unhex(Rest(in));
    } else if (word == "answer") {
      std::string prefix;
      if (!(in >> prefix)) return fail("answer needs a command prefix");
      const Bytes start = Unhex(prefix), response = Unhex(Rest(in));
      if (start.empty() || response.size() < 2) return fail("answer needs a prefix and a response with its SW");
      card.rules.push_back({[start](const Bytes& c) {
                              return c.size() >= start.size() && std::equal(start.begin(), start.end(), c.begin());
                            },
                            [response](const Bytes&) { return response; }});
    } else if (word == "aid") {
      std::string aid, partial;
      if (!(in >> aid) || Unhex(aid).empty()) return fail("aid needs an AID");
      in >> partial;
      profile.aids.push_back({Unhex(aid), partial == "partial"});
    } else if (word == "terminal" || word == "transaction" || word == "issuer") {
      std::string t;
      uint32_t tag = 0;
      if (!(in >> t) || !ParseTag(t, &tag)) return fail(word + " needs a tag");
      std::vector<ProfileValue>& list =
          word == "terminal" ? profile.terminal : word == "transaction" ? profile.transaction : profile.issuer;
      list.push_back({tag, Unhex(Rest(in))});
    } else {
      return fail("unknown statement '" + word + "'");
    }
  }
  for (size_t i = 0; i < card.apps.size(); ++i) {
    if (card.apps[i].fci.empty()) return fail("application " + Hex(card.apps[i].aid) + " has no fci or label");
    card.apps[i].generateAcBy = AcResponder(behaviours[i]);
  }
  return true;
}

}  // namespace emvtest
