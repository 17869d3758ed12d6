// A chip card for the kernel's tests: the card is described as data (applications with their
// FCI, records by SFI, GET PROCESSING OPTIONS and GENERATE AC answers), installed as the host's
// exchange callback, and every command it receives is recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "emv_test_util.h"

namespace emvtest {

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

class CardSim {
 public:
  CardSim();
  ~CardSim();
  CardSim(const CardSim&) = delete;
  CardSim& operator=(const CardSim&) = delete;

  // Makes this card the host's exchange callback (one card at a time); the destructor removes it.
  void Install();
  void Remove();

  // The card's answer to a command, SW1 SW2 included.
  Bytes Answer(const Bytes& command);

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

  // Record.
  std::vector<Bytes> commands;
  int selectedApp = -1;  // index into apps; -2 the PSE; -1 nothing

 private:
  static int Exchange(unsigned char* command, uint32_t length, unsigned char* response, uint32_t* responseLength);
  Bytes Select(const Bytes& command);
  Bytes ReadRecord(uint8_t record, uint8_t sfi);
  int lastOccurrence_ = -1;
};

Bytes WithSw(Bytes data, uint16_t sw);

}  // namespace emvtest
