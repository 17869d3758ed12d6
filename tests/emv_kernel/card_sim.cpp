#include "card_sim.h"

#include <cstring>

#include "ApduChannel.h"

namespace emvtest {

namespace {
CardSim* g_card = nullptr;
const char kPse[] = "1PAY.SYS.DDF01";
}  // namespace

Bytes WithSw(Bytes data, uint16_t sw) {
  data.push_back(uint8_t(sw >> 8));
  data.push_back(uint8_t(sw));
  return data;
}

CardSim::CardSim() = default;

CardSim::~CardSim() { Remove(); }

void CardSim::Install() {
  g_card = this;
  g_exchangeCallback = &CardSim::Exchange;
}

void CardSim::Remove() {
  if (g_card != this) return;
  g_card = nullptr;
  g_exchangeCallback = nullptr;
}

int CardSim::Exchange(unsigned char* command, uint32_t length, unsigned char* response, uint32_t* responseLength) {
  CardSim* card = g_card;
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
  // A real reader writes what the card sent and reports its length; the kernel checks the room.
  const size_t room = *responseLength;
  if (!answer.empty()) std::memcpy(response, answer.data(), answer.size() < room ? answer.size() : room);
  *responseLength = uint32_t(answer.size());
  return 0;
}

Bytes CardSim::Answer(const Bytes& c) {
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

Bytes CardSim::Select(const Bytes& c) {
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

Bytes CardSim::ReadRecord(uint8_t record, uint8_t sfi) {
  const auto key = std::make_pair(int(sfi), int(record));
  const std::map<std::pair<int, int>, Bytes>* records = nullptr;
  if (selectedApp == -2) records = &pseRecords;
  else if (selectedApp >= 0) records = &apps[size_t(selectedApp)].records;
  if (!records) return WithSw({}, 0x6985);
  auto it = records->find(key);
  return it == records->end() ? WithSw({}, 0x6A83) : WithSw(it->second, 0x9000);
}

}  // namespace emvtest
