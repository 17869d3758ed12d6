// A chip card for the kernel's tests and tools: the card is described as data (applications with
// their FCI, records by SFI, GET PROCESSING OPTIONS and GENERATE AC answers), answers every
// command it receives through an exchange function of the kernel's callback form, and records
// the commands.
//
// Everything here is inline and needs neither the kernel nor the test framework, so that a host
// program that loads the kernel library carries the same card. In the kernel's tests, Install()
// makes the card the kernel's exchange callback (card_sim.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emv_bytes.h"

namespace emvtest {

inline Bytes WithSw(Bytes data, uint16_t sw) {
  data.push_back(uint8_t(sw >> 8));
  data.push_back(uint8_t(sw));
  return data;
}

struct CardApplication {
  Bytes aid;                           // the DF name it answers to (a SELECT by a prefix finds it)
  Bytes fci;                           // SELECT response data
  uint16_t selectStatus = 0x9000;      // 6283 for a blocked application
  Bytes gpo;                           // GET PROCESSING OPTIONS response data; empty answers 6985
  std::map<std::pair<int, int>, Bytes> records;  // (SFI, record) to record data
  std::deque<Bytes> generateAc;        // answers in order; none left answers 6985
  // GENERATE AC answered from P1, the command data (CDOL related data) and the ATC; data and SW.
  // Takes precedence over `generateAc`.
  std::function<Bytes(uint8_t p1, const Bytes& cdolData, uint16_t atc)> generateAcBy;
  // Application transaction counter: + 1 at each GET PROCESSING OPTIONS, answered to GET DATA 9F36.
  uint16_t atc = 0;
};

using CommandMatch = std::function<bool(const Bytes& command)>;

// An answer chosen by a predicate on the command (script commands, EXTERNAL AUTHENTICATE...).
struct CardRule {
  CommandMatch match;
  std::function<Bytes(const Bytes& command)> answer;  // data and SW
};

// How a card decides its cryptograms.
enum class AcPolicy {
  AsRequested,  // the type asked for (a reserved request gets an AAC)
  Aac,
  Tc,
  Arqc,
  Online,       // an ARQC for a TC or ARQC request, an AAC for an AAC request
};

struct AcBehaviour {
  AcPolicy first = AcPolicy::AsRequested;
  AcPolicy second = AcPolicy::AsRequested;
  int format = 1;                        // response format 1 (template 80) or 2 (template 77)
  Bytes iad = Unhex("0601220300000000");  // issuer application data 9F10 (empty: none)
  uint8_t cidLow = 0x00;                 // low CID bits (01: service not allowed)
};

// A GENERATE AC answer from a behaviour: CID, ATC, an 8-byte cryptogram computed over the
// request (FNV-1a over P1, the data and the ATC) and the issuer application data.
inline std::function<Bytes(uint8_t, const Bytes&, uint16_t)> AcResponder(AcBehaviour b) {
  auto count = std::make_shared<int>(0);
  return [b, count](uint8_t p1, const Bytes& data, uint16_t atc) {
    const AcPolicy policy = (*count)++ == 0 ? b.first : b.second;
    const uint8_t asked = p1 & 0xC0;
    uint8_t type = asked == 0xC0 ? 0x00 : asked;
    switch (policy) {
      case AcPolicy::Aac: type = 0x00; break;
      case AcPolicy::Tc: type = 0x40; break;
      case AcPolicy::Arqc: type = 0x80; break;
      case AcPolicy::Online: type = asked == 0x00 ? 0x00 : 0x80; break;
      case AcPolicy::AsRequested: break;
    }
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&h](uint8_t v) { h = (h ^ v) * 0x100000001B3ull; };
    mix(p1);
    for (uint8_t v : data) mix(v);
    mix(uint8_t(atc >> 8));
    mix(uint8_t(atc));
    Bytes cryptogram;
    for (int i = 0; i < 8; ++i) cryptogram.push_back(uint8_t(h >> (56 - 8 * i)));
    const uint8_t cid = uint8_t(type | b.cidLow);
    Bytes out;
    if (b.format == 2) {
      Bytes body = {0x9F, 0x27, 0x01, cid, 0x9F, 0x36, 0x02, uint8_t(atc >> 8), uint8_t(atc), 0x9F, 0x26, 0x08};
      body.insert(body.end(), cryptogram.begin(), cryptogram.end());
      if (!b.iad.empty()) {
        body.push_back(0x9F), body.push_back(0x10), body.push_back(uint8_t(b.iad.size()));
        body.insert(body.end(), b.iad.begin(), b.iad.end());
      }
      out = {0x77, uint8_t(body.size())};
      out.insert(out.end(), body.begin(), body.end());
    } else {
      Bytes body = {cid, uint8_t(atc >> 8), uint8_t(atc)};
      body.insert(body.end(), cryptogram.begin(), cryptogram.end());
      body.insert(body.end(), b.iad.begin(), b.iad.end());
      out = {0x80, uint8_t(body.size())};
      out.insert(out.end(), body.begin(), body.end());
    }
    return WithSw(out, 0x9000);
  };
}

class CardSim {
 public:
  CardSim() = default;
  ~CardSim() { Release(); }
  CardSim(const CardSim&) = delete;
  CardSim& operator=(const CardSim&) = delete;

  // The kernel's tests: makes this card the kernel's exchange callback (one card at a time); the
  // destructor takes it back.
  void Install();
  void Remove();

  // Makes this card the one that Exchange() talks to; Release() when it is this one.
  void MakeCurrent() { Current() = this; }
  void Release() {
    if (Current() == this) Current() = nullptr;
  }
  // The exchange callback of the kernel's form, talking to the current card (-1 when none).
  static int Exchange(unsigned char* command, uint32_t length, unsigned char* response, uint32_t* responseLength) {
    CardSim* card = Current();
    if (!card) return -1;
    Bytes cmd(command, command + length);
    card->commands.push_back(cmd);
    if (card->failNext) {
      int rc = card->failNext;
      card->failNext = 0;
      return rc;
    }
    if ((card->failAt && int(card->commands.size()) == card->failAt) || (card->failWhen && card->failWhen(cmd)))
      return card->failResult ? card->failResult : -1;
    Bytes answer;
    if (card->rawNextSet) {
      answer = card->rawNext;
      card->rawNextSet = false;
    } else {
      answer = card->Answer(cmd);
    }
    if (card->tamper)
      if (const int rc = card->tamper(cmd, answer)) return rc;
    // A real reader writes what the card sent and reports its length; the kernel checks the room.
    const size_t room = *responseLength;
    if (!answer.empty()) std::memcpy(response, answer.data(), answer.size() < room ? answer.size() : room);
    *responseLength = uint32_t(answer.size());
    return 0;
  }

  // The card's answer to a command, SW1 SW2 included.
  Bytes Answer(const Bytes& c) {
    auto it = scripted.find(c);
    if (it != scripted.end()) return it->second;
    for (const CardRule& r : rules)
      if (r.match && r.match(c)) return r.answer(c);
    if (c.size() < 4) return WithSw({}, 0x6700);
    const uint8_t cla = c[0], ins = c[1], p1 = c[2], p2 = c[3];
    if (cla == 0x00 && ins == 0xA4) return Select(c);
    if (cla == 0x00 && ins == 0xB2) return ReadRecord(p1, uint8_t(p2 >> 3));
    if (cla == 0x80 && ins == 0xA8) {
      if (selectedApp < 0 || apps[size_t(selectedApp)].gpo.empty()) return WithSw({}, 0x6985);
      ++apps[size_t(selectedApp)].atc;
      return WithSw(apps[size_t(selectedApp)].gpo, 0x9000);
    }
    if (cla == 0x80 && ins == 0xCA) {
      auto d = getData.find(uint16_t(p1 << 8 | p2));
      if (d != getData.end()) return WithSw(d->second, 0x9000);
      if (p1 == 0x9F && p2 == 0x36 && selectedApp >= 0) {
        const uint16_t atc = apps[size_t(selectedApp)].atc;
        return WithSw({0x9F, 0x36, 0x02, uint8_t(atc >> 8), uint8_t(atc)}, 0x9000);
      }
      return WithSw({}, 0x6A88);
    }
    if (cla == 0x80 && ins == 0xAE) {
      if (selectedApp < 0) return WithSw({}, 0x6985);
      CardApplication& app = apps[size_t(selectedApp)];
      if (app.generateAcBy) {
        const size_t lc = c.size() > 4 ? c[4] : 0;
        const Bytes data = c.size() >= 5 + lc ? Bytes(c.begin() + 5, c.begin() + 5 + long(lc)) : Bytes();
        return app.generateAcBy(p1, data, app.atc);
      }
      if (app.generateAc.empty()) return WithSw({}, 0x6985);
      Bytes a = app.generateAc.front();
      app.generateAc.pop_front();
      return WithSw(a, 0x9000);
    }
    if (cla == 0x00 && ins == 0x82) return WithSw({}, 0x9000);
    return WithSw({}, 0x6D00);
  }

  // Description.
  Bytes pseFci;                        // FCI of 1PAY.SYS.DDF01; empty: the PSE is missing (6A82)
  std::map<std::pair<int, int>, Bytes> pseRecords;
  std::vector<CardApplication> apps;
  std::map<uint16_t, Bytes> getData;   // GET DATA tag to the element's encoding
  // Exact commands answered as given (SW included), before anything else.
  std::map<Bytes, Bytes> scripted;
  // The next exchange: fails with this callback result (non-zero), or answers these raw bytes.
  int failNext = 0;
  bool rawNextSet = false;
  Bytes rawNext;
  // The exchange with this 1-based number (counted over `commands`) fails with `failResult`.
  int failAt = 0;
  // Every exchange whose command matches fails with `failResult`.
  CommandMatch failWhen;
  int failResult = -1;
  // Tried in order after `scripted` and before the card's own behaviour.
  std::vector<CardRule> rules;
  // Sees every answer before it goes out and may change it; a non-zero result fails the exchange
  // with that callback result instead.
  std::function<int(const Bytes& command, Bytes& answer)> tamper;

  // Record.
  std::vector<Bytes> commands;
  int selectedApp = -1;  // index into apps; -2 the PSE; -1 nothing

 private:
  static CardSim*& Current() {
    static CardSim* current = nullptr;
    return current;
  }

  Bytes Select(const Bytes& c) {
    static const char kPse[] = "1PAY.SYS.DDF01";
    if (c.size() < 5 || c[2] != 0x04) return WithSw({}, 0x6A86);
    const size_t lc = c[4];
    if (c.size() < 5 + lc) return WithSw({}, 0x6700);
    const Bytes name(c.begin() + 5, c.begin() + 5 + long(lc));
    const bool next = (c[3] & 0x03) == 0x02;
    if (name == Bytes(kPse, kPse + std::strlen(kPse))) {
      if (pseFci.empty()) return WithSw({}, 0x6A82);
      selectedApp = -2;
      return WithSw(pseFci, 0x9000);
    }
    // First or next application whose AID begins with the name, in the card's order.
    const int start = next ? lastOccurrence_ + 1 : 0;
    for (int i = start; i < int(apps.size()); ++i) {
      const Bytes& aid = apps[size_t(i)].aid;
      if (aid.size() >= name.size() && std::equal(name.begin(), name.end(), aid.begin())) {
        lastOccurrence_ = i;
        selectedApp = i;
        return WithSw(apps[size_t(i)].fci, apps[size_t(i)].selectStatus);
      }
    }
    lastOccurrence_ = int(apps.size());
    return WithSw({}, 0x6A82);
  }

  Bytes ReadRecord(uint8_t record, uint8_t sfi) {
    const auto key = std::make_pair(int(sfi), int(record));
    const std::map<std::pair<int, int>, Bytes>* records = nullptr;
    if (selectedApp == -2) records = &pseRecords;
    else if (selectedApp >= 0) records = &apps[size_t(selectedApp)].records;
    if (!records) return WithSw({}, 0x6985);
    auto it = records->find(key);
    return it == records->end() ? WithSw({}, 0x6A83) : WithSw(it->second, 0x9000);
  }

  int lastOccurrence_ = -1;
};

}  // namespace emvtest
