// The transaction as final selection leaves it (8A, 95, 9B and 9F34 zero-filled), for the tests
// of risk management, action analysis, GENERATE AC and completion, and a card whose GENERATE AC
// answers the tests choose.
#pragma once

#include <functional>
#include <string>

#include "KernelSteps.h"
#include "steps_fixture.h"

namespace emvtest {

// CDOL1 and CDOL2 of the tests' card.
constexpr char kCdol1[] = "9F02069F03069F1A0295055F2A029A039C019F3704";
constexpr char kCdol2[] = "8A029F02069F03069F1A0295055F2A029A039C019F3704";

// A format 1 answer: 80 { CID, ATC 0001, eight cryptogram bytes, then `iad` }.
inline Bytes Format1(uint8_t cid, const std::string& iad = "") {
  Bytes body = {cid, 0x00, 0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, uint8_t(0xA8 + cid % 7)};
  const Bytes more = Unhex(iad);
  body.insert(body.end(), more.begin(), more.end());
  return WithSw(Tlv("80", body), 0x9000);
}

class DecisionTest : public StepsTest {
 protected:
  void SetUp() override {
    StepsTest::SetUp();
    CardData(0x8A, "0000");
    CardData(0x95, "0000000000");
    CardData(0x9B, "0000");
    CardData(0x9F34, "000000");
    CardData(0x8C, kCdol1);
    CardData(0x8D, kCdol2);
    Host(0x9F02, "000000001000");
    Host(0x9F03, "000000000000");
    Host(0x9A, "250615");
    Host(0x9C, "01");
    Host(0x5F2A, "0756");
    Terminal(0x9F1A, "0756");
    CardApplication app;
    app.aid = Unhex("A0000009991010");
    card.apps.push_back(app);
    card.selectedApp = 0;
  }
  // GENERATE AC answered by `answer` from P1 and the CDOL related data.
  void AnswerAc(std::function<Bytes(uint8_t p1, const Bytes& data)> answer) {
    card.apps[0].generateAcBy = [answer](uint8_t p1, const Bytes& data, uint16_t) { return answer(p1, data); };
  }
  // The state terminal action analysis leaves: its decision and the first GENERATE AC requested.
  void Decided(uint32_t nibble) {
    _decision_set(nibble, 12);
    _status_set_next(0x02 * 0x100);
  }
  // The state card action analysis leaves after asking to go online.
  void OnlineRequested() {
    _decision_set(2, 12);
    _decision_set(2, 8);
    _status_set_next(0x04 * 0x100);
  }
  std::string Tvr() { return Found(0x95); }
  std::string Tsi() { return Found(0x9B); }
  uint8_t TvrByte(int byte) { return Unhex(Tvr()).at(size_t(byte - 1)); }
  // The GENERATE AC commands the card received.
  std::vector<Bytes> AcCommands() {
    std::vector<Bytes> out;
    for (const Bytes& c : card.commands)
      if (c.size() >= 2 && c[0] == 0x80 && c[1] == 0xAE) out.push_back(c);
    return out;
  }
};

}  // namespace emvtest
