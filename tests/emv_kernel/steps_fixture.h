// A kernel whose steps run their real handlers against the chip-card simulator, and builders of
// card data (BER-TLV elements, FCIs, PSE records).
#pragma once

#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "EmvRandom.h"
#include "KernelSteps.h"
#include "card_sim.h"
#include "kernel_fixture.h"

namespace emvtest {

// One element: tag (hex), length in BER form, value.
inline Bytes Tlv(const std::string& tagHex, const Bytes& value) {
  Bytes out = Unhex(tagHex);
  if (value.size() >= 256) out.push_back(0x82), out.push_back(uint8_t(value.size() >> 8));
  else if (value.size() >= 128) out.push_back(0x81);
  out.push_back(uint8_t(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
inline Bytes Tlv(const std::string& tagHex, const std::string& valueHex) { return Tlv(tagHex, Unhex(valueHex)); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// 6F { 84 DF name, A5 { proprietary } }
inline Bytes Fci(const std::string& dfName, const Bytes& proprietary) {
  return Tlv("6F", Cat({Tlv("84", dfName), Tlv("A5", proprietary)}));
}

class StepsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_stepHandlers = _kernel_step_handlers();
    uint32_t seed[WELL_STATE_WORDS];
    for (int i = 0; i < WELL_STATE_WORDS; ++i) seed[i] = uint32_t(i * 2654435761u + 7);
    _well_seed(seed);
    ResetCard();
    card.Install();
  }
  void TearDown() override {
    card.Remove();
    KernelTest::TearDown();
  }
  void ResetCard() {
    card.apps.clear();
    card.pseFci.clear();
    card.pseRecords.clear();
    card.getData.clear();
    card.scripted.clear();
    card.rules.clear();
    card.tamper = nullptr;
    card.commands.clear();
    card.failNext = card.failAt = 0;
    card.failWhen = nullptr;
    card.failResult = -1;
    card.rawNextSet = false;
    card.selectedApp = -1;
  }
  ZT4EMV_SUPPORT_APP_t* AddSupported(const std::string& aidHex, bool partial = false) {
    KernelContext& k = g_kernel;
    const Bytes aid = Unhex(aidHex);
    auto* app = new (k.supportPool.alloc(sizeof(ZT4EMV_SUPPORT_APP_t), 1)) ZT4EMV_SUPPORT_APP_t;
    std::memset(static_cast<void*>(app), 0, sizeof *app);
    app->aidLength = uint8_t(aid.size());
    std::memcpy(app->aid, aid.data(), aid.size());
    app->partialMatch = partial ? 1 : 0;
    app->index = uint8_t(emvk::_list_count(&k.supported) + 1);
    emvk::_list_add_node(&app->elements, _tlv_node_new(&k.supportPool, 0x9F06, uint32_t(aid.size()), aid.data()), 1);
    emvk::_list_add_node(&k.supported, app, 1);
    return app;
  }
  // A terminal value (stronger than the defaults, weaker than the transaction).
  void Terminal(uint32_t tag, const std::string& hex) { Push(&g_kernel.terminal, &g_kernel.terminalPool, tag, hex); }
  // A host value: lives until the next final selection.
  void Host(uint32_t tag, const std::string& hex) {
    const Bytes v = Unhex(hex);
    ASSERT_EQ(_store_put_value(tag, int(v.size()), v.data(), 1, 0), STORE_OK);
  }
  // A card element of the transaction data.
  void CardData(uint32_t tag, const std::string& hex) {
    const Bytes v = Unhex(hex);
    emvk::_list_add_node(&g_kernel.transactionData,
                         _tlv_node_new(&g_kernel.transactionPool, tag, uint32_t(v.size()), v.data()), 1);
  }
  std::string Found(uint32_t tag) { return Value(_find_tag(tag, 0, 0)); }
  std::string Labels() {
    std::string s;
    for (EmvkNode* n = g_kernel.candidates.head; n; n = n->pNext) {
      const auto* c = static_cast<const ZT4EMV_MATCHED_APP_t*>(n);
      if (!s.empty()) s += ",";
      s += c->label ? std::string(reinterpret_cast<const char*>(c->label->value()), c->label->length) : "?";
    }
    return s;
  }
  std::string Command(size_t i) { return i < card.commands.size() ? Hex(card.commands[i]) : "none"; }
  // A card application answering SELECT with an FCI holding a label and, when given, 87 and more.
  CardApplication& CardApp(const std::string& aidHex, const std::string& label, int priority = -1,
                           const Bytes& more = {}) {
    CardApplication a;
    a.aid = Unhex(aidHex);
    Bytes prop = Tlv("50", Text(label));
    if (priority >= 0) prop = Cat({prop, Tlv("87", Bytes{uint8_t(priority)})});
    a.fci = Fci(aidHex, Cat({prop, more}));
    card.apps.push_back(a);
    return card.apps.back();
  }
  uint32_t Error() { return _status_error(); }

  CardSim card;
};

}  // namespace emvtest
