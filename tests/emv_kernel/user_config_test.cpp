// The configuration blob, the built-in defaults, the transaction controls and the checksums,
// with Python's binascii and hashlib as independent peers.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "KernelBuild.h"
#include "KernelIdentity.h"
#include "TranControl.h"
#include "kernel_fixture.h"

namespace {

using namespace emvtest;

// The L prefix and the CRC around a body of templates.
Bytes Blob(const Bytes& body) {
  const size_t L = body.size() + 2;
  Bytes b = {uint8_t(L >> 8), uint8_t(L)};
  b.insert(b.end(), body.begin(), body.end());
  uint16_t crc = _crc16_ccitt(0, b.data(), int(b.size()));
  b.push_back(uint8_t(crc >> 8));
  b.push_back(uint8_t(crc));
  return b;
}

// A template: tag bytes and the BER length of the content.
Bytes Tlv(const std::string& tagHex, const Bytes& value) {
  Bytes b = Unhex(tagHex);
  if (value.size() < 0x80) {
    b.push_back(uint8_t(value.size()));
  } else {
    b.push_back(0x81);
    b.push_back(uint8_t(value.size()));
  }
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string HexUpper(const std::string& s) {
  std::string out;
  for (char c : s) out += char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

using ConfigTest = KernelTest;

TEST_F(ConfigTest, Crc16AgainstCatalogueAndPython) {
  const std::string check = "123456789";
  EXPECT_EQ(_crc16_ccitt(0, reinterpret_cast<const uint8_t*>(check.data()), 9), 0x31C3);
  Bytes data;
  for (int i = 0; i < 300; ++i) data.push_back(uint8_t(i * 7 + 3));
  const std::string hex = Hex(data);
  const std::string py = Python("import binascii;print(binascii.crc_hqx(bytes.fromhex(\"" + hex + "\"),0))");
  ASSERT_FALSE(py.empty()) << "python3 is needed";
  EXPECT_EQ(std::to_string(_crc16_ccitt(0, data.data(), int(data.size()))), py);
  // Chained over two halves equals the whole.
  uint16_t half = _crc16_ccitt(0, data.data(), 100);
  EXPECT_EQ(_crc16_ccitt(half, data.data() + 100, 200), _crc16_ccitt(0, data.data(), 300));
}

TEST_F(ConfigTest, LengthAndCrcChecks) {
  struct Row {
    const char* hex;
    int valid;
  } rows[] = {
      {"00022042", 1},
      {"00020000", 0},
      {"00032042", 0},       // 4 bytes is not L + 2
      {"0000", 0},           // a stated length below the header's own
      {"00", 0},             // shorter than the header
      {"", 0},
      {"0001FFFF", 0},
      {"000220", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    Bytes b = Unhex(r.hex);
    EXPECT_EQ(_cfg_check_crc(b.empty() ? nullptr : b.data(), int(b.size())), r.valid);
  }
  EXPECT_EQ(Hex(Blob({})), "00022042");
}

TEST_F(ConfigTest, SetConfigErrors) {
  debugFlag = EMVK_DBG_ERROR;
  struct Row {
    const char* name;
    Bytes blob;
    int expect;
    const char* log;
  } rows[] = {
      {"empty body", Blob({}), 0, nullptr},
      {"bad CRC", Unhex("00020000"), 2, "error. CRC calc(2042).recv(0000)"},
      {"bad length", Unhex("00032042"), 2, "error. length read(5).recv(4)"},
      {"header only", Unhex("0000"), 2, "fail to validate a user config."},
      {"broken TLV", Blob(Unhex("BFFFFF0105DF01")), 3, "fail to parse a user config."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    KernelLines().clear();
    // A loaded configuration is gone after a failed load.
    ASSERT_EQ(_cfg_set_config(Blob(Tlv("BFFFFF02", Tlv("9F35", Unhex("22")))).data(),
                              int(Blob(Tlv("BFFFFF02", Tlv("9F35", Unhex("22")))).size())),
              0);
    EXPECT_EQ(Value(_find_tag(0x9F35, 0, 0)), "22");
    EXPECT_EQ(_cfg_set_config(r.blob.data(), int(r.blob.size())), r.expect);
    EXPECT_EQ(_status_error(), uint32_t(r.expect));
    EXPECT_EQ(Value(_find_tag(0x9F35, 0, 0)), "14");
    if (r.log) {
      EXPECT_TRUE(Logged(r.log));
    }
    uint8_t zero[CHECKSUM_SIZE] = {};
    EXPECT_EQ(std::memcmp(g_kernel.configChecksum, zero, CHECKSUM_SIZE) == 0, r.expect != 0);
  }
}

TEST_F(ConfigTest, LoadsTerminalAndSupportedApplications) {
  const Bytes name40(40, 'N');
  Bytes body = Cat({
      Tlv("BFFFFF01", Cat({Tlv("9F1A", Unhex("0826")), Tlv("DFFFFF05", name40), Tlv("9F1A", Unhex("0978"))})),
      Tlv("BFFFFF02", Cat({Tlv("9F35", Unhex("22")), Tlv("DFFFFF30", Unhex("01")), Tlv("DFFFFF30", Unhex("02")),
                           Tlv("9F33", Bytes{})})),
      Tlv("9F7F", Unhex("01")),  // ignored at the top level
      Tlv("BFFFFF03", Cat({
          Tlv("BFFFFF04", Tlv("9F09", Unhex("008C"))),
          Tlv("BFFFFF05", Cat({Tlv("9F06", Unhex("A0000000031010")), Tlv("DFFFFF29", Unhex("01")),
                               Tlv("9F09", Unhex("0096"))})),
          Tlv("BFFFFF05", Cat({Tlv("9F06", Unhex("A0000000031010")), Tlv("DFFFFF21", Unhex("0000000001"))})),
          Tlv("BFFFFF05", Cat({Tlv("9F06", Unhex("A00000000410101122334455667788990011")), Tlv("DFFFFF29", Bytes{})})),
      })),
  });
  Bytes blob = Blob(body);
  ASSERT_EQ(_cfg_set_config(blob.data(), int(blob.size())), 0);
  KernelContext& k = g_kernel;
  EXPECT_EQ(Value(_find_tag(0x9F1A, 0, 0)), "0978");      // EMV tag given twice: the later
  EXPECT_EQ(Value(_find_tag(0xDFFFFF30, 0, 0)), "01");    // kernel tag given twice: the earlier
  EXPECT_EQ(Value(_find_tag(0x9F35, 0, 0)), "22");
  EXPECT_EQ(Value(_find_tag(0x9F33, 0, 0)), "604000");    // empty element skipped: the default
  EXPECT_EQ(Value(_find_tag(0x9F09, 0, 0)), "008C");      // Config.App.Default is terminal data
  EXPECT_EQ(_find_tag(0x9F7F, 0, 0), nullptr);
  EXPECT_EQ(std::string(k.configName), std::string(32, 'N'));

  ASSERT_EQ(emvk::_list_count(&k.supported), 3u);
  auto* a1 = static_cast<ZT4EMV_SUPPORT_APP_t*>(k.supported.head);
  auto* a2 = static_cast<ZT4EMV_SUPPORT_APP_t*>(a1->pNext);
  auto* a3 = static_cast<ZT4EMV_SUPPORT_APP_t*>(a2->pNext);
  EXPECT_EQ(a1->index, 1);
  EXPECT_EQ(a2->index, 2);
  EXPECT_EQ(a3->index, 3);
  EXPECT_EQ(a1->partialMatch, 1);
  EXPECT_EQ(a2->partialMatch, 0);
  EXPECT_EQ(Hex(a1->aid, a1->aidLength), "A0000000031010");
  EXPECT_EQ(Hex(a3->aid, a3->aidLength), "A0000000041010112233445566778899");  // cut to 16
  EXPECT_EQ(a1->elements.count, 3u);
  EXPECT_EQ(a3->elements.count, 1u);  // the empty DFFFFF29 is not copied
  EXPECT_EQ(Value(emvk::_list_find_tag(&a1->elements, 0x9F09, 0, 0)), "0096");

  // A new configuration replaces the old one.
  Bytes second = Blob(Tlv("BFFFFF02", Tlv("9F35", Unhex("11"))));
  ASSERT_EQ(_cfg_set_config(second.data(), int(second.size())), 0);
  EXPECT_EQ(emvk::_list_count(&k.supported), 0u);
  EXPECT_EQ(_find_tag(0x9F1A, 0, 0), nullptr);
  EXPECT_EQ(k.configName[0], 0);
}

TEST_F(ConfigTest, ChecksumsAgainstPython) {
  const std::string kernelText = std::string(kKernelIdentity) + kKernelName + kKernelCertification + kKernelVersion +
                                 kKernelMakerName + kKernelOperatingSystem + kKernelCustomerName;
  const std::string py = Python("import hashlib;print(hashlib.sha1(bytes.fromhex(\"" +
                                Hex(reinterpret_cast<const uint8_t*>(kernelText.data()), kernelText.size()) +
                                "\")).hexdigest())");
  ASSERT_EQ(py.size(), 40u);
  EXPECT_EQ(Hex(g_kernel.kernelChecksum, 20), HexUpper(py));

  auto configSha = [](const std::string& valuesHex) {
    return HexUpper(Python("import hashlib;print(hashlib.sha1(b\"" + std::string(kKernelIdentity) +
                           "\"+bytes.fromhex(\"" + valuesHex + "\")).hexdigest())"));
  };
  EXPECT_EQ(Hex(g_kernel.configChecksum, 20), configSha("14" "604000" "8F80B053FF"));

  // Terminal values replace defaults; host values are not covered.
  Bytes blob = Blob(Tlv("BFFFFF02", Cat({Tlv("9F35", Unhex("22")), Tlv("9F40", Unhex("6000F0A001"))})));
  ASSERT_EQ(_cfg_set_config(blob.data(), int(blob.size())), 0);
  _store_put_value(0x9F33, 3, Unhex("E0F8C8").data(), 1, 1);
  EXPECT_EQ(Hex(g_kernel.configChecksum, 20), configSha("22" "604000" "6000F0A001"));
  const std::string kernelBefore = Hex(g_kernel.kernelChecksum, 20);
  EXPECT_EQ(kernelBefore, HexUpper(py));
}

TEST_F(ConfigTest, DefaultControlsAreSorted) {
  std::string codes;
  for (EmvkNode* n = g_kernel.defaultControls.head; n; n = n->pNext) {
    const TranControl* c = static_cast<const TranControl*>(n);
    codes += Hex(&c->tranCode, 1);
    EXPECT_EQ(c->aidLength, 0);
  }
  EXPECT_EQ(codes, "00010919304090FF");
  const TranControl* cash = _control_search(0x01, nullptr, 0);
  ASSERT_NE(cash, nullptr);
  EXPECT_EQ(cash->flags, 0x11);
  EXPECT_EQ(cash->category, 1);
  EXPECT_EQ(_control_search(0x00, nullptr, 0)->flags, 0x21);
  EXPECT_EQ(_control_search(0x09, nullptr, 0)->flags, 0x41);
  EXPECT_EQ(_control_search(0x09, nullptr, 0)->category, 5);
}

TEST_F(ConfigTest, ControlMatching) {
  const Bytes rid5 = Unhex("A000000003");
  const Bytes aid7 = Unhex("A0000000031010");
  ASSERT_EQ(_control_add(0x01, rid5.data(), 5, 0x02, 4), 0);
  ASSERT_EQ(_control_add(0x01, aid7.data(), 7, 0x04, 1), 0);
  ASSERT_EQ(_control_add(0x30, rid5.data(), 5, 0x02, 2), 0);
  struct Row {
    const char* name;
    uint8_t code;
    const char* aid;
    uint8_t expectFlags;
    uint8_t expectCode;
    int expectAidLength;
  } rows[] = {
      {"configured prefix", 0x01, "A0000000031010", 0x04, 0x01, 7},       // the 7-byte one wins
      {"configured shorter prefix", 0x01, "A0000000032020", 0x02, 0x01, 5},
      {"other AID takes the default", 0x01, "A0000000041010", 0x11, 0x01, 0},
      {"AID shorter than the control", 0x01, "A0000000", 0x11, 0x01, 0},
      {"no row for the code: fallback", 0x20, "A0000000031010", 0x00, 0xFF, 0},
      {"code 30 configured", 0x30, "A000000003", 0x02, 0x30, 5},
      {"code 30 default", 0x30, "B000000003", 0x00, 0x30, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes aid = Unhex(r.aid);
    const TranControl* c = _control_search(r.code, aid.data(), int(aid.size()));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->flags, r.expectFlags);
    EXPECT_EQ(c->tranCode, r.expectCode);
    EXPECT_EQ(c->aidLength, r.expectAidLength);
  }
}

TEST_F(ConfigTest, ControlListOrderAndDuplicates) {
  debugFlag = EMVK_DBG_TRACE;
  struct Add {
    uint8_t code;
    const char* aid;
    uint8_t flags;
  } adds[] = {
      {0x09, "A000000003", 1}, {0x01, "A0000000031010", 2}, {0x01, "", 3}, {0x01, "A000000003", 4},
      {0x01, "A000000004", 5}, {0x00, "A0", 6},
  };
  for (const Add& a : adds) {
    Bytes aid = Unhex(a.aid);
    ASSERT_EQ(_control_add(a.code, aid.data(), int(aid.size()), a.flags, 0), 0);
  }
  std::string order;
  for (EmvkNode* n = g_kernel.controls.head; n; n = n->pNext) order += char('0' + static_cast<TranControl*>(n)->flags);
  EXPECT_EQ(order, "634521");
  EXPECT_EQ(g_kernel.controls.count, 6u);
  // The same code and AID again: kept once, result 0.
  Bytes aid = Unhex("A000000003");
  EXPECT_EQ(_control_exists(0x01, aid.data(), 5), 1);
  EXPECT_EQ(_control_exists(0x01, aid.data(), 4), 0);
  EXPECT_EQ(_control_add(0x01, aid.data(), 5, 9, 0), 0);
  EXPECT_EQ(g_kernel.controls.count, 6u);
  EXPECT_TRUE(Logged("Transaction Control is duplicated. tranCode(01)"));
  // Of two equal rows in one list, the later one matches.
  EmvkList list{};
  TranControl a{}, b{};
  a.tranCode = b.tranCode = 0x01;
  a.flags = 1;
  b.flags = 2;
  _control_insert_sorted(&list, &a);
  _control_insert_sorted(&list, &b);
  EXPECT_EQ(_control_match(&list, 0x01, nullptr, 0), &b);
  // A configured code-FF row is the fallback before the default one.
  ASSERT_EQ(_control_add(0xFF, nullptr, 0, 4, 4), 0);
  EXPECT_EQ(_control_search(0x20, nullptr, 0)->category, 4);
  _store_clear_controls();
  EXPECT_EQ(g_kernel.controls.count, 0u);
  EXPECT_EQ(_control_search(0x20, nullptr, 0)->category, 0);
}

TEST_F(ConfigTest, AidIsCutToSixteen) {
  Bytes aid = Unhex("A0000000031010112233445566778899AABB");
  ASSERT_EQ(_control_add(0x01, aid.data(), int(aid.size()), 4, 1), 0);
  const TranControl* c = static_cast<const TranControl*>(g_kernel.controls.head);
  EXPECT_EQ(c->aidLength, 16);
  EXPECT_EQ(_control_search(0x01, aid.data(), int(aid.size())), c);
}

}  // namespace
