// The kernel's trace log: files and their names, the banner, line layout and cuts, hex dumps,
// enciphered records (decrypted by openssl with a key derived by openssl), the host's sink,
// masking of card data, and the entry-point framing.
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EmvLog.h"
#include "EmvMask.h"
#include "emv_test_util.h"
#include "win/clock.h"

using emvtest::Bytes;
using emvtest::Hex;
using emvtest::Unhex;

namespace {

// 2024-03-05 09:07:03.123 UTC.
constexpr int64_t kStart100ns = plat::kEpochDiff100ns + 1709629623LL * 10000000LL + 1230000LL;
const char kPrefix[] = "[09:07:03.123]   ";
const char kRuler[] = "<==================================================================================>";

std::vector<std::string> g_sink;
void Sink(const char* text, int length) { g_sink.emplace_back(text, size_t(length)); }

struct Record {
  int p;
  Bytes cipher;
};

class EmvLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    unsetenv("KESTRIN_LOG_KEY_TEXT");
    clock_ = std::make_unique<plat::ManualClock>(kStart100ns, 5000);
    plat::SetClock(clock_.get());
    root_ = std::make_unique<emvtest::TempRoot>();
    logDir_ = root_->MakeDir("ATM2/LOG");
    _log_reset_settings();
    _log_init_key();
    g_sink.clear();
    _log_set_sink(Sink);
    debugFlag = 0xFFFDFFFF;
  }
  void TearDown() override {
    debugFlag = 0;
    _log_reset_settings();
    unsetenv("KESTRIN_LOG_KEY_TEXT");
    _log_init_key();
    plat::SetClock(nullptr);
    root_.reset();
  }

  std::vector<std::string> Files() {
    std::vector<std::string> names;
    if (DIR* d = opendir(logDir_.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  std::string FileText(const std::string& name) { return testsupport::ReadHostFile(logDir_ + "/" + name); }

  static std::vector<Record> Records(const std::string& data) {
    std::vector<Record> out;
    size_t pos = 0;
    while (pos + 2 <= data.size()) {
      EXPECT_EQ(data[pos], 'E') << "at " << pos;
      Record r;
      r.p = uint8_t(data[pos + 1]);
      if (pos + 2 + size_t(r.p) > data.size()) {
        ADD_FAILURE() << "record cut short at " << pos;
        break;
      }
      r.cipher.assign(data.begin() + long(pos) + 2, data.begin() + long(pos) + 2 + r.p);
      out.push_back(r);
      pos += 2 + size_t(r.p);
    }
    EXPECT_EQ(pos, data.size());
    return out;
  }
  // The key the way an outsider derives it: SHA-256 of the key text, first 8 bytes.
  std::string KeyHexFor(const std::string& keyText) {
    std::string file = root_->Scratch("keytext", keyText.data(), keyText.size());
    return emvtest::OpensslSha256Hex(file).substr(0, 16);
  }
  // The line held by one record, checked for its inner layout.
  std::string Decrypt(const Record& r, const std::string& keyHex) {
    std::string iv = Hex(Bytes(8, uint8_t(r.p)));
    Bytes plain = emvtest::OpensslDesCbcDecrypt(root_->path(), r.cipher, keyHex, iv);
    if (plain.size() != size_t(r.p) || plain[0] != 0x50) {
      ADD_FAILURE() << "record does not decrypt";
      return {};
    }
    size_t n = plain[1];
    EXPECT_EQ(r.p, int((n + 9) & ~size_t(7)));
    for (size_t i = 2 + n; i < plain.size(); ++i) EXPECT_EQ(plain[i], 0) << "padding byte " << i;
    return std::string(plain.begin() + 2, plain.begin() + 2 + long(n));
  }

  std::unique_ptr<plat::ManualClock> clock_;
  std::unique_ptr<emvtest::TempRoot> root_;
  std::string logDir_;
};

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x;
  return s;
}

TEST_F(EmvLogTest, NothingWhileDebugWordIsZero) {
  debugFlag = 0;
  _log_open();
  EXPECT_FALSE(_log_is_open());
  EXPECT_STREQ(_log_file_name(), "");
  TraceFrame frame;
  _trace_enter(&frame, "zt4emv_begin_transaction");
  _log_printf("text %d", 1);
  _log_write("raw\n", 4);
  const uint8_t b[] = {1, 2, 3};
  _log_hexdump("T", b, 3);
  _log_hexdump_card("T", b, 3, 2);
  _log_banner();
  _log_line_pair("a", "b");
  _trace_leave(&frame);
  EXPECT_EQ(frame.name, std::string("zt4emv_begin_transaction"));
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(g_sink.empty());
}

TEST_F(EmvLogTest, PlainFileNameAndBanner) {
  _log_open();
  ASSERT_TRUE(_log_is_open());
  EXPECT_STREQ(_log_file_name(), "\\ATM2\\LOG\\EmvL2.20240305.090703.txt");
  _log_close();
  ASSERT_EQ(Files(), std::vector<std::string>{"EmvL2.20240305.090703.txt"});
  const std::vector<std::string> want = {
      "\n",
      std::string(kPrefix) + kRuler + "\n",
      std::string(kPrefix) + "          EMV Kernel Name   : EMV Contact Level 2 Kernel\n",
      std::string(kPrefix) + "          EMV Certification : 4.3k\n",
      std::string(kPrefix) + "          Company Name      : Tolvia\n",
      std::string(kPrefix) + "          Operating System  : Windows CE\n",
      std::string(kPrefix) + "          Version           : V8.0.0.0\n",
      std::string(kPrefix) + "    Transaction Date & Time : 2024/03/05 09:07:03.123\n",
      std::string(kPrefix) + kRuler + "\n",
      "\n",
  };
  EXPECT_EQ(g_sink, want);
  EXPECT_EQ(FileText("EmvL2.20240305.090703.txt"), Join(want));

  // Another extension, a new second, a new file.
  _log_set_extension("log");
  clock_->Advance(1000);
  _log_open();
  EXPECT_STREQ(_log_file_name(), "\\ATM2\\LOG\\EmvL2.20240305.090704.log");
  _log_close();
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(EmvLogTest, SameSecondAppends) {
  for (int enciphered = 0; enciphered < 2; ++enciphered) {
    _log_set_enciphered(enciphered);
    _log_open();
    _log_printf("first");
    _log_open();  // closes the first and opens the same name again
    _log_printf("second");
    _log_close();
  }
  ASSERT_EQ(Files().size(), 2u);
  std::string text = FileText("EmvL2.20240305.090703.txt");
  EXPECT_NE(text.find("first\n"), std::string::npos);
  EXPECT_NE(text.find("second\n"), std::string::npos);
  // Two banners and two lines of our own, each a record of its own.
  auto records = Records(FileText("EmvL2.20240305.090703.enc"));
  EXPECT_EQ(records.size(), 2u * 10u + 2u);
}

TEST_F(EmvLogTest, NoFolderOrNoFileLeavesTheSink) {
  _log_set_folder("\\NOPE\\");
  _log_open();
  EXPECT_FALSE(_log_is_open());
  EXPECT_EQ(g_sink.size(), 10u);
  _log_set_folder("");
  _log_open();
  EXPECT_FALSE(_log_is_open());
  EXPECT_STREQ(_log_file_name(), "");
  EXPECT_EQ(g_sink.size(), 20u);
  _log_open_if_closed();  // no file to be had: a banner for the sink again
  EXPECT_EQ(g_sink.size(), 30u);
  EXPECT_TRUE(Files().empty());
}

TEST_F(EmvLogTest, OpenIfClosedKeepsAnOpenFile) {
  _log_open();
  std::string name = _log_file_name();
  size_t lines = g_sink.size();
  clock_->Advance(2000);
  _log_open_if_closed();
  EXPECT_EQ(_log_file_name(), name);
  EXPECT_EQ(g_sink.size(), lines);
}

TEST_F(EmvLogTest, LineLayoutAndCut) {
  struct Case {
    size_t textLength;
    size_t lineLength;  // without the newline
  };
  const Case cases[] = {{0, 17}, {1, 18}, {221, 238}, {222, 238}, {500, 238}};
  for (const auto& c : cases) {
    g_sink.clear();
    std::string text(c.textLength, 'x');
    _log_printf("%s", text.c_str());
    ASSERT_EQ(g_sink.size(), 1u);
    EXPECT_EQ(g_sink[0].size(), c.lineLength + 1) << c.textLength;
    EXPECT_EQ(g_sink[0].back(), '\n');
    EXPECT_EQ(g_sink[0].compare(0, 17, kPrefix), 0);
  }
  // Format texts follow the Windows rule: %ld takes 32 bits.
  g_sink.clear();
  _log_printf("tick %ld tag(%04X) %s", uint32_t(0xFFFFFFFF), 0x9F02u, "narrow");
  EXPECT_EQ(g_sink.at(0), std::string(kPrefix) + "tick -1 tag(9F02) narrow\n");
  // Milliseconds move with the clock.
  g_sink.clear();
  clock_->Advance(7);
  _log_printf("x");
  EXPECT_EQ(g_sink.at(0), "[09:07:03.130]   x\n");
}

TEST_F(EmvLogTest, HexDumpLayout) {
  Bytes b;
  for (int i = 0; i < 20; ++i) b.push_back(uint8_t(0x3E + i));
  b[1] = 0x00;
  _log_hexdump("TITLE", b.data(), int(b.size()));
  ASSERT_EQ(g_sink.size(), 4u);
  EXPECT_EQ(g_sink[0], std::string(kPrefix) + " \n");
  EXPECT_EQ(g_sink[1], std::string(kPrefix) + "TITLE\n");
  EXPECT_EQ(g_sink[2], std::string(kPrefix) +
                           "    00000000  3E 00 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D >.@ABCDEFGHIJKLM\n");
  EXPECT_EQ(g_sink[3], std::string(kPrefix) + "    00000010  4E 4F 50 51" + std::string(36, ' ') + " NOPQ\n");
  // Without a title only the byte lines.
  g_sink.clear();
  _log_hexdump(nullptr, b.data(), 16);
  EXPECT_EQ(g_sink.size(), 1u);
}

// Records hold exactly what the layout says, and openssl reads them with the derived key.
TEST_F(EmvLogTest, EncipheredRecords) {
  _log_set_enciphered(1);
  _log_open();
  ASSERT_STREQ(_log_file_name(), "\\ATM2\\LOG\\EmvL2.20240305.090703.enc");
  g_sink.clear();
  const std::string sixteen = "0123456789ABCDE\n", six = "abcde\n", longLine(300, 'L');
  _log_write(sixteen.data(), int(sixteen.size()));
  _log_write(six.data(), int(six.size()));
  _log_write(longLine.data(), int(longLine.size()));
  _log_close();
  // The sink always gets the plain text, whole.
  EXPECT_EQ(g_sink, (std::vector<std::string>{sixteen, six, longLine}));

  std::string data = FileText("EmvL2.20240305.090703.enc");
  auto records = Records(data);
  ASSERT_EQ(records.size(), 13u);
  const std::string key = KeyHexFor("Kestrin-EMV-L2-K");
  // The banner's ruler line is the second record.
  EXPECT_EQ(Decrypt(records[1], key), std::string(kPrefix) + kRuler + "\n");
  EXPECT_EQ(records[10].p, 24);
  EXPECT_EQ(Decrypt(records[10], key), sixteen);
  EXPECT_EQ(records[11].p, 8);
  EXPECT_EQ(Decrypt(records[11], key), six);
  EXPECT_EQ(records[12].p, 248);
  EXPECT_EQ(Decrypt(records[12], key), longLine.substr(0, 245));
  // The 16-byte line's record is 26 bytes in the file, and nothing of it is plain text.
  EXPECT_EQ(data.find("0123456789"), std::string::npos);
}

TEST_F(EmvLogTest, KeyTextComesFromTheEnvironment) {
  const std::string keyText = "Another-Key-Text";
  setenv("KESTRIN_LOG_KEY_TEXT", keyText.c_str(), 1);
  _log_init_key();
  _log_set_enciphered(1);
  _log_open();
  _log_printf("secret line");
  _log_close();
  auto records = Records(FileText(Files().at(0)));
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(Decrypt(records[10], KeyHexFor(keyText)), std::string(kPrefix) + "secret line\n");
  // Neither the key text nor the key shows in what the host sees.
  const std::string keyHex = KeyHexFor(keyText);
  for (const auto& line : g_sink) {
    EXPECT_EQ(line.find(keyText), std::string::npos);
    EXPECT_EQ(line.find(keyHex), std::string::npos);
  }
}

TEST_F(EmvLogTest, TraceFraming) {
  uint32_t status = 0x00000412;
  _log_set_status_source(&status);
  TraceFrame frame;
  _trace_enter(&frame, "zt4emv_read_application");
  status = 0x00000111;
  _trace_leave(&frame);
  const std::vector<std::string> want = {
      "\n",
      std::string(kPrefix) + "Enter >>>>>> previous(00000012) zt4emv_read_application\n",
      std::string(kPrefix) + "Leave <<<<<< current (00000011) zt4emv_read_application\n\n",
  };
  EXPECT_EQ(g_sink, want);
}

struct ValueCase {
  const char* what;
  int format;
  uint32_t tag;
  const char* valueHex;  // or text for character formats, with "txt:" in front
  int room;
  ValueMask mask;
  uint32_t debug;
  const char* want;
};

TEST_F(EmvLogTest, ValueTexts) {
  const std::string sixty(120, 'A');
  const ValueCase cases[] = {
      {"pan masked by bit", 5, 0x5A, "1234567890123456", 100, VALUE_MASK_BY_DEBUG_FLAG, 0x20000,
       "n.1234********3456"},
      {"pan clear without bit", 5, 0x5A, "1234567890123456", 100, VALUE_MASK_BY_DEBUG_FLAG, 0xFFFDFFFF,
       "n.1234567890123456"},
      {"pan always", 5, 0x5A, "1234567890123456", 100, VALUE_MASK_ALWAYS, 0, "n.1234********3456"},
      {"short pan stays", 5, 0x5A, "12345678", 100, VALUE_MASK_ALWAYS, 0, "n.12345678"},
      {"cut pan keeps only its start", 5, 0x5A, "1234567890123456789F", 12, VALUE_MASK_ALWAYS, 0,
       "n.1234******"},
      {"b cut with dots", 6, 0x9F10, sixty.c_str(), 20, VALUE_MASK_ALWAYS, 0, "b.AAAAAAAAAAAAAAAA.."},
      {"odd room rounds down", 6, 0x9F10, "112233", 7, VALUE_MASK_NONE, 0, "b.11.."},
      {"fits exactly", 6, 0x9F10, "112233", 8, VALUE_MASK_NONE, 0, "b.112233"},
      {"characters", 1, 0x5F55, "txt:DE", 100, VALUE_MASK_ALWAYS, 0, "s.DE"},
      {"numeric", 4, 0x9F02, "000000000100", 100, VALUE_MASK_ALWAYS, 0, "n.000000000100"},
      {"track 2 cut, dots masked too", 6, 0x57, "4761739001010010D2212", 10, VALUE_MASK_BY_DEBUG_FLAG, 0x20000,
       "b.********"},
      {"name", 3, 0x5F20, "txt:DOE/JOHN", 100, VALUE_MASK_ALWAYS, 0, "s.********"},
      {"unpredictable number", 6, 0x9F37, "11223344", 100, VALUE_MASK_ALWAYS, 0, "b.********"},
      {"host track 2 only in plain output", 3, 0xDFFFFF53, "txt:;4761=", 100, VALUE_MASK_BY_DEBUG_FLAG,
       0x20000, "s.;4761="},
      {"host track 2 plain", 3, 0xDFFFFF53, "txt:;4761=", 100, VALUE_MASK_ALWAYS, 0, "s.******"},
      {"pin", 4, 0xDFFFFF61, "1234", 100, VALUE_MASK_ALWAYS, 0, "n.****"},
      {"empty value", 6, 0x9F10, "", 100, VALUE_MASK_ALWAYS, 0, "b."},
      {"unknown format", 7, 0x9F10, "11", 100, VALUE_MASK_ALWAYS, 0, ""},
      {"no room", 6, 0x9F10, "11", 1, VALUE_MASK_ALWAYS, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    debugFlag = c.debug;
    Bytes v;
    std::string s = c.valueHex;
    if (s.rfind("txt:", 0) == 0) {
      v.assign(s.begin() + 4, s.end());
    } else {
      v = Unhex(s);
    }
    char out[200];
    std::memset(out, '#', sizeof out);
    int n = _tlv_value_text(out, c.room, c.format, c.tag, v.data(), int(v.size()), c.mask);
    EXPECT_EQ(std::string(out, size_t(n)), c.want);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out[n + 1], '#');
  }
}

struct MaskCase {
  const char* what;
  const char* bytes;
  int trailer;
  const char* hidden;  // one character per byte: '*' hidden, '.' clear
};

TEST(EmvMask, CardResponseBytes) {
  const MaskCase cases[] = {
      {"record with track 2, pan, name", "7015 5703112233 5A081234567890123456 5F2003414243 9000", 2,
       "....***" "....****.." "...***" ".."},
      {"padding and clear elements", "00 9F0801 02 FF 8A023030 9000", 2, "............"},
      {"malformed rest is hidden", "5A0112 9F02 9000", 2, "..." "**" ".."},
      {"declared length past the end", "70 05 5A01 12 9000", 2, "*****.."},
      {"indefinite length hides the rest", "E1 80 5A0101 0000", 0, "*******"},
      {"nested templates", "77 0B 70 09 9F1F 03 313233 9F37 00", 0, "......." "***" "..."},
      {"pan of four bytes stays", "5A04 12345678", 0, "......"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = Unhex(c.bytes);
    std::string want = c.hidden;
    ASSERT_EQ(want.size(), b.size());
    std::vector<uint8_t> hidden(b.size(), 7);
    _mask_tlv_bytes(b.data(), int(b.size()), c.trailer, hidden.data());
    std::string got;
    for (uint8_t h : hidden) got += h ? '*' : '.';
    EXPECT_EQ(got, want);
  }
}

// A card response's dump: plain file and sink hide cardholder data whatever the debug word
// says; the enciphered file keeps it whole unless the masking bit is set.
TEST_F(EmvLogTest, CardDumpsAreMaskedInPlainOutputs) {
  const Bytes response = Unhex("7014 5A0847617390010100105F24032512319F0801029000");
  auto dumpLines = [&](const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines)
      if (l.find("    0000") != std::string::npos) all += l.substr(17);
    return all;
  };
  // Plain file.
  _log_open();
  g_sink.clear();
  _log_hexdump_card(nullptr, response.data(), int(response.size()), 2);
  _log_close();
  const std::string masked = dumpLines(g_sink);
  const std::string firstMasked = "    00000000  70 14 5A 08 47 61 ** ** ** ** 00 10 5F 24 03 ** p.Z.Ga****.._$.*\n";
  EXPECT_EQ(masked, firstMasked + "    00000010  ** ** 9F 08 01 02 90 00 " + std::string(24, ' ') + "**......\n");
  EXPECT_NE(FileText(Files().at(0)).find(masked.substr(0, 60)), std::string::npos);
  EXPECT_EQ(FileText(Files().at(0)).find("47 61 73 90"), std::string::npos);

  // Enciphered file, without and with the masking bit.
  const struct {
    uint32_t flag;
    std::string first;
  } rows[] = {
      {0xFFFDFFFFu, "    00000000  70 14 5A 08 47 61 73 90 01 01 00 10 5F 24 03 25 p.Z.Gas....._$.%\n"},
      {0xFFFFFFFFu, firstMasked},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flag);
    debugFlag = row.flag;
    clock_->Advance(1000);
    _log_set_enciphered(1);
    _log_open();
    g_sink.clear();
    _log_hexdump_card(nullptr, response.data(), int(response.size()), 2);
    std::string name = _log_file_name();
    _log_close();
    EXPECT_EQ(dumpLines(g_sink), masked);
    auto records = Records(testsupport::ReadHostFile(logDir_ + "/" + name.substr(name.rfind('\\') + 1)));
    ASSERT_EQ(records.size(), 12u);
    const std::string key = KeyHexFor("Kestrin-EMV-L2-K");
    EXPECT_EQ(Decrypt(records[10], key).substr(17), row.first);
  }
}

TEST_F(EmvLogTest, LinePairsSplitOnlyForEncipheredFiles) {
  _log_open();
  g_sink.clear();
  _log_line_pair("clear", "plain");
  _log_close();
  EXPECT_EQ(g_sink, std::vector<std::string>{std::string(kPrefix) + "plain\n"});
  EXPECT_EQ(FileText(Files().at(0)).find("clear"), std::string::npos);
  EXPECT_NE(FileText(Files().at(0)).find("plain"), std::string::npos);

  _log_set_enciphered(1);
  _log_open();
  EXPECT_TRUE(_log_wants_clear_copy());
  g_sink.clear();
  _log_line_pair("clear", "plain");
  std::string name = _log_file_name();
  _log_close();
  EXPECT_EQ(g_sink, std::vector<std::string>{std::string(kPrefix) + "plain\n"});
  auto records = Records(testsupport::ReadHostFile(logDir_ + "/" + name.substr(name.rfind('\\') + 1)));
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(Decrypt(records[10], KeyHexFor("Kestrin-EMV-L2-K")), std::string(kPrefix) + "clear\n");

  // The masking bit: the enciphered file gets the plain line too.
  debugFlag = 0xFFFFFFFF;
  clock_->Advance(1000);
  _log_open();
  EXPECT_FALSE(_log_wants_clear_copy());
  _log_line_pair("clear", "plain");
  name = _log_file_name();
  _log_close();
  records = Records(testsupport::ReadHostFile(logDir_ + "/" + name.substr(name.rfind('\\') + 1)));
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(Decrypt(records[10], KeyHexFor("Kestrin-EMV-L2-K")), "[09:07:04.123]   plain\n");
}

}  // namespace
