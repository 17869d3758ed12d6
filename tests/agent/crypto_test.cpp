// The crypto helpers, checked against published vectors and the openssl command line as the
// independent peer: DES/triple DES (ECB, no padding on the peer's side), the encrypted journal
// file, HMAC-SHA256, Base64 and the RSA key pair with OAEP (SHA-256) decryption.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AgentLogger.h"
#include "Crypto.h"
#include "agent_test_util.h"
#include "win/path.h"

namespace {

const char kLegacy[] = " -provider legacy -provider default";
// The built-in defaults of the triple-DES key settings: the journal host holds the same values,
// so they must never change by accident.
const char kDefaultKey1[] = "3B91C45E07A8D2";
const char kDefaultKey2[] = "6F14E9832CB750DA";

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen() & 0xFF);
  return s;
}

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

using testsupport::ScopedEnv;

// Each test has its own device root (and so its own log file); the openssl peer works on files
// in it.
class CryptoFixture : public agenttest::AgentRootFixture {
 protected:
  CryptoFixture() : AgentRootFixture("agent-crypto") {}
  void SetUp() override {
    AgentRootFixture::SetUp();
    ERR_clear_error();
  }
  // Runs an openssl command in the device root; true when it exits with 0.
  bool OpenSsl(const std::string& args) {
    return testsupport::RunCommand("cd " + testsupport::ShellQuote(Root()) + " && openssl " + args + " 2>openssl.err")
               .status == 0;
  }
  // The peer's two-key triple DES (ECB, EDE) over `in`, without padding.
  std::string PeerTdes(const std::string& in, const std::string& keyHex, bool decrypt) {
    WriteFile("peer.in", in);
    EXPECT_TRUE(OpenSsl(std::string("enc ") + (decrypt ? "-d " : "") + "-des-ede -nopad -K " + keyHex +
                        " -in peer.in -out peer.out" + kLegacy))
        << ReadFile("openssl.err");
    return ReadFile("peer.out");
  }
};

// Checks against the openssl command line that need nothing more than the device root.
class CryptoPeerTest : public CryptoFixture {};

// ---- DES ------------------------------------------------------------------------------------

struct DesVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Classic worked examples and NIST known-answer tests (initial permutation, key permutation and
// S-box tables).
const DesVector kDesVectors[] = {
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
};

std::string DesRun(const std::string& key, int decrypt, const std::string& in) {
  des_ctx ctx;
  des_set_key(&ctx, decrypt, U(key));
  std::string out(in.size(), '\0');
  for (size_t off = 0; off < in.size(); off += 8)
    des_block(&ctx, U(in) + off, reinterpret_cast<unsigned char*>(&out[off]));
  return out;
}

TEST(CryptoDesTest, PublishedVectorsBothWays) {
  for (const auto& v : kDesVectors) {
    const std::string key = Unhex(v.key), plain = Unhex(v.plain), cipher = Unhex(v.cipher);
    EXPECT_EQ(Hex(DesRun(key, 0, plain)), v.cipher) << v.key;
    EXPECT_EQ(Hex(DesRun(key, 1, cipher)), v.plain) << v.key;
  }
}

TEST(CryptoDesTest, ParityBitsAreIgnoredAndBlocksMayBeInPlace) {
  const std::string key = Unhex("0123456789ABCDEF");
  std::string flipped = key;
  for (auto& c : flipped) c = char(c ^ 1);
  const std::string plain = Unhex("4E6F772069732074");
  EXPECT_EQ(DesRun(flipped, 0, plain), DesRun(key, 0, plain));

  des_ctx ctx;
  des_set_key(&ctx, 0, U(key));
  unsigned char block[8];
  std::memcpy(block, plain.data(), 8);
  des_block(&ctx, block, block);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(block), 8)), "3FA40E8A984D4815");
}

TEST(CryptoDesTest, UnpackBitsMostSignificantFirst) {
  const unsigned char in[8] = {0x80, 0x01, 0xA5, 0x00, 0xFF, 0x3C, 0x42, 0x7E};
  unsigned char bits[64];
  des_unpack_bits(in, bits);
  std::string text;
  for (unsigned char b : bits) text += char('0' + b);
  EXPECT_EQ(text, "1000000000000001101001010000000011111111001111000100001001111110");
}

TEST_F(CryptoPeerTest, DesMatchesPeerEcb) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const std::string key = RandomBytes(8, seed * 7), plain = RandomBytes(64, seed * 13);
    WriteFile("plain", plain);
    ASSERT_TRUE(OpenSsl("enc -des-ecb -nopad -K " + Hex(key) + " -in plain -out cipher" + kLegacy))
        << ReadFile("openssl.err");
    const std::string cipher = ReadFile("cipher");
    EXPECT_EQ(Hex(DesRun(key, 0, plain)), Hex(cipher)) << Hex(key);
    EXPECT_EQ(DesRun(key, 1, cipher), plain) << Hex(key);
  }
}

// ---- triple DES -----------------------------------------------------------------------------

class CryptoTdesTest : public CryptoFixture {
 protected:
  static constexpr const char* kKey1 = "0123456789ABCD";
  static constexpr const char* kKey2 = "FEDCBA9876543210";
  CryptoTdesTest() : key1_("OSPREL_TDES_KEY1", kKey1), key2_("OSPREL_TDES_KEY2", kKey2) {}

  static std::string PeerKey(char variant, const char* key1 = kKey1, const char* key2 = kKey2) {
    return Hex(std::string(1, variant)) + key1 + key2;
  }
  static std::string Encrypt(const std::string& in, char variant) {
    std::vector<unsigned char> out(in.size() + 8, 0xEE);
    const int n = tdes_encrypt(out.data(), U(in), int(in.size()), variant);
    return std::string(reinterpret_cast<char*>(out.data()), size_t(n > 0 ? n : 0));
  }
  // Decrypt-encrypt-decrypt with our own DES: the inverse of the file encryption.
  static std::string DecryptOwn(const std::string& cipher, char variant) {
    const std::string k1 = std::string(1, variant) + Unhex(kKey1), k2 = Unhex(kKey2);
    return DesRun(k1, 1, DesRun(k2, 0, DesRun(k1, 1, cipher)));
  }

  ScopedEnv key1_;
  ScopedEnv key2_;
};

TEST_F(CryptoTdesTest, PadsToTheNextWholeBlock) {
  struct Case {
    int length;
    int padded;
  } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {13, 16}, {15, 16}, {16, 24}, {100, 104}};
  for (const auto& c : cases) {
    const std::string plain = RandomBytes(size_t(c.length), unsigned(c.length) + 1);
    const std::string cipher = Encrypt(plain, 'K');
    ASSERT_EQ(int(cipher.size()), c.padded) << c.length;
    const std::string back = DecryptOwn(cipher, 'K');
    const int pad = c.padded - c.length;
    EXPECT_EQ(back.substr(0, size_t(c.length)), plain) << c.length;
    EXPECT_EQ(back.substr(size_t(c.length), size_t(pad - 1)), std::string(size_t(pad - 1), '\0')) << c.length;
    EXPECT_EQ(int(back.back()), pad) << c.length;
  }
}

TEST_F(CryptoTdesTest, MatchesPeerDesEdeForEachVariant) {
  const std::string plain = RandomBytes(45, 99);
  std::string padded = plain + std::string(2, '\0') + char(3);
  for (char variant : {'0', '7', 'A', 'z', '\xA5'}) {
    const std::string cipher = Encrypt(plain, variant);
    EXPECT_EQ(Hex(cipher), Hex(PeerTdes(padded, PeerKey(variant), false))) << int(variant);
    EXPECT_EQ(PeerTdes(cipher, PeerKey(variant), true), padded) << int(variant);
  }
  EXPECT_NE(Encrypt(plain, 'A'), Encrypt(plain, 'B'));
}

TEST_F(CryptoTdesTest, InPlaceEncryption) {
  const std::string plain = RandomBytes(21, 5);
  std::vector<unsigned char> buf(plain.begin(), plain.end());
  buf.resize(24);
  ASSERT_EQ(tdes_encrypt(buf.data(), buf.data(), 21, 'Q'), 24);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), Encrypt(plain, 'Q'));
}

TEST_F(CryptoTdesTest, DefaultKeysWhenUnset) {
  ScopedEnv k1("OSPREL_TDES_KEY1", nullptr), k2("OSPREL_TDES_KEY2", "");
  const std::string plain = "journal";
  const std::string cipher = Encrypt(plain, 'J');
  ASSERT_EQ(cipher.size(), 8u);
  EXPECT_EQ(PeerTdes(cipher, PeerKey('J', kDefaultKey1, kDefaultKey2), true), plain + '\x01');
}

TEST_F(CryptoTdesTest, RefusesBadArgumentsAndUnusableKeySettings) {
  unsigned char out[16] = {};
  const unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(tdes_encrypt(out, in, -1, 'A'), 0);
  EXPECT_EQ(tdes_encrypt(nullptr, in, 8, 'A'), 0);
  EXPECT_EQ(tdes_encrypt(out, nullptr, 8, 'A'), 0);
  EXPECT_EQ(tdes_encrypt(out, nullptr, 0, 'A'), 8);

  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"OSPREL_TDES_KEY1", "0123456789ABC"},     {"OSPREL_TDES_KEY1", "0123456789ABCDEF"},
      {"OSPREL_TDES_KEY1", "0123456789ABCG"},    {"OSPREL_TDES_KEY2", "FEDCBA987654321"},
      {"OSPREL_TDES_KEY2", "FEDCBA98 7654321"},  {"OSPREL_TDES_KEY2", "FEDCBA9876543210FF"},
  };
  for (const auto& c : cases) {
    ScopedEnv bad(c.name, c.value);
    EXPECT_EQ(tdes_encrypt(out, in, 8, 'A'), 0) << c.name << "=" << c.value;
  }
  const std::string log = ReadLog();
  EXPECT_NE(log.find("setting OSPREL_TDES_KEY1 is not 14 hex digits"), std::string::npos);
  EXPECT_NE(log.find("setting OSPREL_TDES_KEY2 is not 16 hex digits"), std::string::npos);
  // Key material never reaches the log.
  for (const auto& c : cases) EXPECT_EQ(log.find(c.value), std::string::npos) << c.value;
  EXPECT_EQ(log.find(kKey1), std::string::npos);
  EXPECT_EQ(log.find(kKey2), std::string::npos);
}

// ---- whole-file encryption ------------------------------------------------------------------

TEST_F(CryptoTdesTest, EncFileReplacesTheFileWithWhatThePeerDecrypts) {
  struct Case {
    size_t size;
    char variant;
  } cases[] = {{0, 'A'}, {13, 'B'}, {16, 'C'}, {70001, '5'}};
  for (const auto& c : cases) {
    const std::string plain = RandomBytes(c.size, unsigned(c.size) + 3);
    WriteFile("EJ.zip", plain);
    ASSERT_EQ(EncFileTDES(L"\\EJ.zip", c.variant), 1) << c.size;
    const std::string cipher = ReadFile("EJ.zip");
    const size_t pad = 8 - c.size % 8;
    ASSERT_EQ(cipher.size(), c.size + pad);
    EXPECT_FALSE(Exists("EJ.zip.enc"));
    const std::string back = PeerTdes(cipher, PeerKey(c.variant), true);
    ASSERT_EQ(back.size(), cipher.size());
    EXPECT_EQ(size_t(static_cast<unsigned char>(back.back())), pad);
    EXPECT_TRUE(back.compare(0, c.size, plain) == 0) << c.size;
  }
}

TEST_F(CryptoTdesTest, EncFileFailuresLeaveThePlainFile) {
  EXPECT_EQ(EncFileTDES(L"\\missing.zip", 'A'), 0);
  EXPECT_FALSE(Exists("missing.zip.enc"));
  EXPECT_EQ(EncFileTDES(nullptr, 'A'), 0);
  EXPECT_EQ(EncFileTDES(L"\\..\\..\\etc\\passwd", 'A'), 0);

  // The work file cannot be created: a folder has its name.
  WriteFile("blocked.zip", "plain bytes");
  ASSERT_EQ(mkdir(Host("blocked.zip.enc").c_str(), 0755), 0);
  EXPECT_EQ(EncFileTDES(L"\\blocked.zip", 'A'), 0);
  EXPECT_EQ(ReadFile("blocked.zip"), "plain bytes");

  // An unusable key setting: nothing is replaced, no work file stays behind.
  WriteFile("keyless.zip", "plain bytes");
  {
    ScopedEnv bad("OSPREL_TDES_KEY2", "xyz");
    EXPECT_EQ(EncFileTDES(L"\\keyless.zip", 'A'), 0);
  }
  EXPECT_EQ(ReadFile("keyless.zip"), "plain bytes");
  EXPECT_FALSE(Exists("keyless.zip.enc"));

  const std::string log = ReadLog();
  EXPECT_NE(log.find(Line("EROR", "EncFileTDES",
                          "[EncFileTDES] fopen to read error [\\missing.zip] (2)[The system cannot find the file "
                          "specified.]")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(Line("EROR", "EncFileTDES", "[EncFileTDES] Enc File Open Error[\\blocked.zip.enc](5)")),
            std::string::npos)
      << log;
}

// The encrypted copy takes the plain file's place in one step: when that step fails the plain
// file is still there, and a work file that cannot be removed is the only other copy left.
TEST_F(CryptoTdesTest, EncFileKeepsThePlainFileWhenTheRenameFails) {
  const std::string plain = RandomBytes(1234, 77);
  struct Case {
    const char* what;
    bool holdWorkFile;  // another handle keeps the work file from being renamed or deleted
    bool readOnlyPlain;  // the plain file refuses to be replaced
  } cases[] = {{"work file held open", true, false}, {"plain file read-only", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("EJ.zip", plain);
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.holdWorkFile) {
      WriteFile("EJ.zip.enc", "");
      held = CreateFileW(L"\\EJ.zip.enc", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    if (c.readOnlyPlain) {
      ASSERT_TRUE(SetFileAttributesW(L"\\EJ.zip", FILE_ATTRIBUTE_READONLY));
    }

    EXPECT_EQ(EncFileTDES(L"\\EJ.zip", 'R'), 0);
    EXPECT_EQ(ReadFile("EJ.zip"), plain);
    if (!c.holdWorkFile) {
      EXPECT_FALSE(Exists("EJ.zip.enc"));
    }
    EXPECT_NE(ReadLog().find("[EncFileTDES] rename error [\\EJ.zip.enc] -> [\\EJ.zip]"), std::string::npos);

    // Once nothing is in the way, the file is encrypted in place.
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    if (c.readOnlyPlain) {
      ASSERT_TRUE(SetFileAttributesW(L"\\EJ.zip", FILE_ATTRIBUTE_NORMAL));
    }
    ASSERT_EQ(EncFileTDES(L"\\EJ.zip", 'R'), 1);
    EXPECT_FALSE(Exists("EJ.zip.enc"));
    EXPECT_EQ(PeerTdes(ReadFile("EJ.zip"), PeerKey('R'), true).substr(0, plain.size()), plain);
  }
}

TEST_F(CryptoTdesTest, EncFileJobsRunAtOnce) {
  const char variants[] = {'1', '2', '3', '4'};
  std::vector<std::string> plains;
  for (int i = 0; i < 4; ++i) {
    plains.push_back(RandomBytes(50000 + size_t(i) * 11, unsigned(i) + 40));
    WriteFile("job" + std::to_string(i) + ".zip", plains.back());
  }
  std::vector<std::thread> threads;
  int results[4] = {};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &results, &variants] {
      const std::wstring path = L"\\job" + std::to_wstring(i) + L".zip";
      results[i] = EncFileTDES(path.c_str(), variants[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(results[i], 1) << i;
    const std::string back = PeerTdes(ReadFile("job" + std::to_string(i) + ".zip"), PeerKey(variants[i]), true);
    EXPECT_TRUE(back.compare(0, plains[size_t(i)].size(), plains[size_t(i)]) == 0) << i;
  }
}

// ---- Base64 ---------------------------------------------------------------------------------

TEST(CryptoBase64Test, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    char* text = base64_encode_bin(reinterpret_cast<const unsigned char*>(c.plain), int(std::strlen(c.plain)));
    ASSERT_NE(text, nullptr) << c.plain;
    EXPECT_STREQ(text, c.text);
    std::free(text);

    int length = -1;
    unsigned char* plain = base64_decode_bin(c.text, &length);
    ASSERT_NE(plain, nullptr) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), size_t(length)), c.plain);
    EXPECT_EQ(plain[length], 0);
    std::free(plain);
  }
}

TEST(CryptoBase64Test, DecodedLengthDropsThePadding) {
  for (int n : {3, 256, 1, 2, 4, 200}) {
    const std::string bytes = RandomBytes(size_t(n), unsigned(n));
    char* text = base64_encode_bin(U(bytes), n);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), size_t((n + 2) / 3 * 4));
    int length = 0;
    unsigned char* back = base64_decode_bin(text, &length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(length, n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), size_t(length)), bytes);
    std::free(back);
    std::free(text);
  }
}

TEST(CryptoBase64Test, RejectsMalformedText) {
  const char* cases[] = {"Zm9", "Zm9vY", "Zg=", "Z===", "====", "Zm=v", "Zg==Zg==", "Zm9v\n", " Zm9v",
                         "Zm9v\r\n", "Zm9-", "Zm9_", "Zm9v Zm9v", "Zm9v===="};
  for (const char* c : cases) {
    int length = 77;
    unsigned char* out = base64_decode_bin(c, &length);
    EXPECT_EQ(out, nullptr) << c;
    EXPECT_EQ(length, 0) << c;
    std::free(out);
  }
  int length = 0;
  EXPECT_EQ(base64_decode_bin(nullptr, &length), nullptr);
  EXPECT_EQ(base64_decode_bin("Zm9v", nullptr), nullptr);
  EXPECT_EQ(base64_encode_bin(nullptr, 3), nullptr);
  EXPECT_EQ(base64_encode_bin(U(std::string("x")), -1), nullptr);
}

TEST_F(CryptoPeerTest, Base64MatchesPeer) {
  const std::string bytes = RandomBytes(1000, 8);
  WriteFile("bin", bytes);
  ASSERT_TRUE(OpenSsl("base64 -A -in bin -out b64"));
  char* text = base64_encode_bin(U(bytes), int(bytes.size()));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), ReadFile("b64"));
  std::free(text);
}

// ---- HMAC -----------------------------------------------------------------------------------

std::string Base64OfHex(const std::string& hex) {
  const std::string bytes = Unhex(hex);
  char* text = base64_encode_bin(U(bytes), int(bytes.size()));
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

std::string Hmac(const std::string& key, const std::string& data) {
  char* out = nullptr;
  EXPECT_EQ(make_hmac_base64(U(key), int(key.size()), U(data), int(data.size()), &out), 1);
  std::string s = out ? out : "";
  std::free(out);
  return s;
}

TEST(CryptoHmacTest, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string mac = Hmac(c.key, c.data);
    EXPECT_EQ(mac.size(), 44u);
    EXPECT_EQ(mac, Base64OfHex(c.mac)) << c.mac;
  }
  // An empty key and empty data are valid HMAC inputs.
  EXPECT_EQ(Hmac("", ""), Base64OfHex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));

  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(make_hmac_base64(nullptr, 4, U(std::string("x")), 1, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(make_hmac_base64(U(std::string("k")), 1, U(std::string("x")), -1, &out), 0);
}

TEST_F(CryptoPeerTest, HmacMatchesPeerDgst) {
  const std::string key = "ATM0042", data = RandomBytes(777, 21);
  WriteFile("data", data);
  ASSERT_TRUE(OpenSsl("dgst -sha256 -hmac " + key + " -binary -out mac data")) << ReadFile("openssl.err");
  EXPECT_EQ(Hmac(key, data), Base64OfHex(Hex(ReadFile("mac"))));
}

TEST_F(CryptoPeerTest, GenerateHmacKeysWithTheLastSecondDigit) {
  const char* time = "20240131235957";
  const std::string body = "MIIBCgKCAQEAxyz";
  char* a = nullptr;
  char* b = nullptr;
  ASSERT_EQ(generate_hmac(time, body.c_str(), "MACHINE01", &a), 1);
  ASSERT_EQ(generate_hmac(time, body.c_str(), "MACHINE01", &b), 1);
  EXPECT_EQ(std::strlen(a), 44u);
  EXPECT_STREQ(a, b);
  EXPECT_EQ(std::string(a), Hmac("MACHINE017", std::string(time) + body));
  std::free(b);
  b = nullptr;
  ASSERT_EQ(generate_hmac("20240131235958", body.c_str(), "MACHINE01", &b), 1);
  EXPECT_EQ(std::string(b), Hmac("MACHINE018", std::string("20240131235958") + body));
  std::free(a);
  std::free(b);

  // Inputs at their limits work; one character more fails instead of being cut.
  struct Case {
    std::string time;
    std::string body;
    std::string key;
    int result;
  } cases[] = {
      {time, std::string(486, 'x'), std::string(20, 'k'), 1},
      {time, std::string(487, 'x'), "k", 0},
      {time, "x", std::string(21, 'k'), 0},
      {"2024013123595", "x", "k", 0},
      {"202401312359570", "x", "k", 0},
      {time, "", "", 1},
  };
  for (const auto& c : cases) {
    char* out = nullptr;
    EXPECT_EQ(generate_hmac(c.time.c_str(), c.body.c_str(), c.key.c_str(), &out), c.result)
        << c.time << " " << c.body.size() << " " << c.key.size();
    if (c.result) {
      EXPECT_EQ(std::string(out), Hmac(c.key + c.time[13], c.time + c.body));
    }
    std::free(out);
  }
  char* out = nullptr;
  EXPECT_EQ(generate_hmac(nullptr, "x", "k", &out), 0);
  EXPECT_NE(ReadLog().find(Line("EROR", "generate_hmac", "HMAC_BASE64 creation failed")), std::string::npos);
}

// ---- error queue ----------------------------------------------------------------------------

TEST_F(CryptoPeerTest, PrintLastErrorLogsOldestFirstAndDrains) {
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  const unsigned long first = ERR_peek_last_error();
  ERR_raise(ERR_LIB_BIO, BIO_R_NULL_PARAMETER);
  const unsigned long second = ERR_peek_last_error();
  print_last_error_openssl();
  EXPECT_EQ(ERR_peek_error(), 0u);

  auto expected = [](unsigned long code) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    char head[64];
    std::snprintf(head, sizeof head, "OpenSSL Error (0x%08lx)[", code);
    return Line("EROR", "print_last_error_openssl", std::string(head) + text + "]");
  };
  const std::string log = ReadLog();
  const size_t a = log.find(expected(first)), b = log.find(expected(second));
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  EXPECT_LT(a, b);
}

// ---- RSA key pair and OAEP ------------------------------------------------------------------

// The pass phrase as the agent builds it: machine id and MAC address text.
const char kPass[] = "ATM00421200-1B-2C-3D-4E-5F";

// Key generation is slow: one key pair serves every test of the suite, made again only when a
// test of another suite has dropped it.
class CryptoRsaTest : public CryptoFixture {
 protected:
  void SetUp() override {
    CryptoFixture::SetUp();
    if (publicKey().empty() || copy_encrypted_priv_key().empty()) {
      char* out = nullptr;
      ASSERT_EQ(generate_and_save_keys(kPass, &out), 1);
      publicKey() = out;
      std::free(out);
    }
    int n = 0;
    unsigned char* der = base64_decode_bin(publicKey().c_str(), &n);
    ASSERT_NE(der, nullptr);
    WriteFile("pub.der", std::string(reinterpret_cast<char*>(der), size_t(n)));
    std::free(der);
    ASSERT_TRUE(OpenSsl("rsa -RSAPublicKey_in -inform DER -in pub.der -pubout -out pub.pem"))
        << ReadFile("openssl.err");
  }
  static std::string& publicKey() {
    static std::string key;
    return key;
  }
  // The peer encrypts for our public key.
  std::string PeerEncrypt(const std::string& plain, const std::string& options) {
    WriteFile("msg", plain);
    EXPECT_TRUE(OpenSsl("pkeyutl -encrypt -pubin -inkey pub.pem " + options + " -in msg -out ct"))
        << ReadFile("openssl.err");
    return ReadFile("ct");
  }
  static std::string Decrypt(const std::string& cipher, const char* pass = kPass, bool* ok = nullptr) {
    int n = -1;
    unsigned char* p = decrypt_with_private_key(U(cipher), int(cipher.size()), pass, &n);
    if (ok) *ok = p != nullptr;
    if (!p) {
      EXPECT_EQ(n, 0);
      return "";
    }
    EXPECT_EQ(p[n], 0);
    std::string s(reinterpret_cast<char*>(p), size_t(n));
    std::free(p);
    return s;
  }
};

const char kOaepSha256[] = "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256";

TEST_F(CryptoRsaTest, PublicKeyIsPkcs1Der) {
  ASSERT_TRUE(OpenSsl("rsa -RSAPublicKey_in -inform DER -in pub.der -noout -text -out text"));
  const std::string text = ReadFile("text");
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos) << text;
  EXPECT_EQ(publicKey().size(), 360u);  // 270 bytes of DER
}

TEST_F(CryptoRsaTest, PrivateKeyIsEncryptedTraditionalPem) {
  const std::string pem = copy_encrypted_priv_key();
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,", 0), 0u)
      << pem.substr(0, 120);
  const std::string end = "\n-----END RSA PRIVATE KEY-----\n";
  ASSERT_GT(pem.size(), end.size());
  EXPECT_EQ(pem.substr(pem.size() - end.size()), end);
  WriteFile("priv.pem", pem);
  WriteFile("pass", kPass);
  WriteFile("wrong", "ATM00421200-1B-2C-3D-4E-5E");
  ASSERT_TRUE(OpenSsl("rsa -in priv.pem -passin file:pass -RSAPublicKey_out -outform DER -out again.der"))
      << ReadFile("openssl.err");
  EXPECT_EQ(ReadFile("again.der"), ReadFile("pub.der"));
  EXPECT_FALSE(OpenSsl("rsa -in priv.pem -passin file:wrong -noout"));
}

TEST_F(CryptoRsaTest, DecryptsWhatThePeerEncrypted) {
  struct Case {
    std::string plain;
    const char* options;
  } cases[] = {
      {"ChangePassword|user|old|new", kOaepSha256},
      {"x", kOaepSha256},
      {RandomBytes(190, 3), kOaepSha256},  // the most that OAEP with SHA-256 carries in 2048 bits
      {std::string("a\0b", 3), "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"},
  };
  for (const auto& c : cases) {
    const std::string cipher = PeerEncrypt(c.plain, c.options);
    ASSERT_EQ(cipher.size(), 256u);
    EXPECT_EQ(Hex(Decrypt(cipher)), Hex(c.plain));
  }
}

TEST_F(CryptoRsaTest, RefusesWrongPassPhraseAndForeignCipherText) {
  const std::string cipher = PeerEncrypt("secret data", kOaepSha256);
  const char kWrong[] = "ATM00421200-1B-2C-3D-4E-5E";
  bool ok = true;
  Decrypt(cipher, kWrong, &ok);
  EXPECT_FALSE(ok);
  Decrypt(cipher, nullptr, &ok);
  EXPECT_FALSE(ok);

  std::string tampered = cipher;
  tampered[100] = char(tampered[100] ^ 0x40);
  Decrypt(tampered, kPass, &ok);
  EXPECT_FALSE(ok);
  // Other paddings or digests are not accepted as OAEP with SHA-256.
  Decrypt(PeerEncrypt("secret data", "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1"), kPass, &ok);
  EXPECT_FALSE(ok);
  Decrypt(PeerEncrypt("secret data", "-pkeyopt rsa_padding_mode:pkcs1"), kPass, &ok);
  EXPECT_FALSE(ok);
  Decrypt(cipher.substr(0, 255), kPass, &ok);
  EXPECT_FALSE(ok);
  int n = 5;
  EXPECT_EQ(decrypt_with_private_key(nullptr, 256, kPass, &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(decrypt_with_private_key(U(cipher), 0, kPass, &n), nullptr);
  // Still usable afterwards.
  EXPECT_EQ(Decrypt(cipher), "secret data");

  const std::string log = ReadLog();
  EXPECT_NE(log.find(Line("EROR", "decrypt_with_private_key", "Failed to load private key. Check password.")),
            std::string::npos);
  EXPECT_NE(log.find(Line("EROR", "decrypt_with_private_key", "Failed EVP_PKEY_decrypt 2")), std::string::npos);
  EXPECT_NE(log.find("[print_last_error_openssl"), std::string::npos);
  // Neither pass phrase nor plain text is ever logged.
  EXPECT_EQ(log.find(kPass), std::string::npos);
  EXPECT_EQ(log.find(kWrong), std::string::npos);
  EXPECT_EQ(log.find("secret data"), std::string::npos);
}

TEST_F(CryptoRsaTest, ConcurrentDecryption) {
  const std::string cipher = PeerEncrypt("pin|1234|5678|9", kOaepSha256);
  std::vector<std::thread> threads;
  int good[4] = {};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) good[i] += Decrypt(cipher) == "pin|1234|5678|9";
    });
  }
  for (auto& t : threads) t.join();
  for (int g : good) EXPECT_EQ(g, 3);
}

// Runs after the key-pair suite when the whole program runs in one process: these drop the key.
class CryptoKeyLifecycleTest : public CryptoFixture {};

TEST_F(CryptoKeyLifecycleTest, FailedGenerationLeavesNoKey) {
  char* out = nullptr;
  if (copy_encrypted_priv_key().empty()) {
    ASSERT_EQ(generate_and_save_keys(kPass, &out), 1);
    std::free(out);
    out = nullptr;
  }
  ASSERT_FALSE(copy_encrypted_priv_key().empty());
  EXPECT_EQ(generate_and_save_keys("", &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(copy_encrypted_priv_key().empty());
  EXPECT_EQ(generate_and_save_keys(kPass, nullptr), 0);
  EXPECT_EQ(generate_and_save_keys(nullptr, &out), 0);
  EXPECT_TRUE(copy_encrypted_priv_key().empty());
}

TEST_F(CryptoKeyLifecycleTest, DecryptWithoutKeyFails) {
  free_encrypted_priv_key();
  const std::string cipher(256, '\x01');
  int n = 9;
  EXPECT_EQ(decrypt_with_private_key(U(cipher), 256, kPass, &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_NE(ReadLog().find(Line("EROR", "decrypt_with_private_key", "No Loaded Private Key")), std::string::npos);
}

}  // namespace
