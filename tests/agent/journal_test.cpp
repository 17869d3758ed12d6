// The journal reader against journals laid out by the device-root builder: index arithmetic with
// the wrap at 9999, parsing and its stops, lookups, date search, the host export and the backup.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "JnlMgr.h"
#include "TQ6100DLLAPi.h"
#include "Util.h"

using namespace makertest;
using testsupport::ReadHostFile;
using testsupport::WriteHostFile;

class CJnlDBTestPeer {
 public:
  static int Valid(CJnlDB& d, int i) { return d.IsValidateJnlIndex(i); }
  static int FileOf(CJnlDB& d, int i) { return d.GetFileIndexByJnlIndex(i); }
  static int ToLast(CJnlDB& d, int i) { return d.CalcRemainCntToLast(i); }
  static int ToFirst(CJnlDB& d, int i) { return d.CalcRemainCntToFirst(i); }
  static int Step(CJnlDB& d, int i, int delta) { return d.CalcJournalIndex(i, delta); }
};

namespace {

using Peer = CJnlDBTestPeer;

// The builder's record text: the 38-byte header, then "JNL <index> <time>".
std::string RecordLine(int index, const std::string& stamp) {
  const std::string body = "JNL " + std::string(4 - std::min<size_t>(4, std::to_string(index).size()), '0') +
                           std::to_string(index) + " " + stamp;
  char header[64];
  std::snprintf(header, sizeof header, "%04d^0^%04d^%.4s^%.2s^%.2s^%.2s^%.2s^%.2s", int(38 + body.size() + 1), index,
                stamp.c_str(), stamp.c_str() + 4, stamp.c_str() + 6, stamp.c_str() + 8, stamp.c_str() + 10,
                stamp.c_str() + 12);
  std::string h(header);
  h.resize(38, '^');
  return h + body;
}

// 14-digit local time of a moment.
std::string Stamp(int64_t t) {
  struct tm* tm = TimeToTm(&t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", tm);
  return buf;
}

int64_t Local(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return TmToTime(&t);
}

class Journal : public JournalFixture {};

// Lines of records `from`..`to` (in walk order) of a journal laid out from `first` at `start`,
// `step` seconds apart.
std::string Expected(const std::vector<int>& indexes, int first, int64_t start, int step) {
  std::string all;
  for (int i : indexes) {
    int k = i - first;
    if (k < -200) k += 9999;  // after the wrap
    all += RecordLine(i, Stamp(start + int64_t(k) * step)) + "\r\n";
  }
  return all;
}

std::vector<int> Range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

TEST(JournalFields, HeaderNumbersAndDates) {
  struct IntCase {
    const char* text;
    int value;
  } ints[] = {{"", 0}, {"0062", 62}, {"12a3", 123}, {"-5", -5}, {"5-", -5}, {" 4 2 ", 42},
              {"99999999999999999999", INT_MAX}, {"-99999999999999", INT_MIN}};
  for (const auto& c : ints) EXPECT_EQ(ParseJnlHeaderInt(c.text, int(std::strlen(c.text))), c.value) << c.text;
  const std::string longToken(300, '1');
  EXPECT_EQ(ParseJnlHeaderToken(longToken.c_str()), INT_MAX);

  struct DateCase {
    int y, mo, d, h, mi, s;
    bool ok;
  } dates[] = {{2000, 2, 29, 0, 0, 0, true},    {2100, 2, 29, 0, 0, 0, false}, {2024, 2, 29, 23, 59, 59, true},
               {2023, 2, 29, 0, 0, 0, false},   {1969, 12, 31, 0, 0, 0, false}, {1970, 1, 1, 0, 0, 0, true},
               {2999, 12, 31, 0, 0, 0, true},   {3000, 1, 1, 0, 0, 0, false},  {2024, 4, 31, 0, 0, 0, false},
               {2024, 13, 1, 0, 0, 0, false},   {2024, 1, 0, 0, 0, 0, false},  {2024, 1, 1, 24, 0, 0, false},
               {2024, 1, 1, 0, 60, 0, false},   {2024, 1, 1, 0, 0, 60, false}};
  for (const auto& c : dates)
    EXPECT_EQ(IsValidJnlDateTime(c.mo, c.d, c.y, c.h, c.mi, c.s), c.ok) << c.y << "-" << c.mo << "-" << c.d;
}

TEST_F(Journal, IndexArithmeticWrapsAt9999) {
  Build("--journal 9950:30:20240301000000");
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  EXPECT_EQ(Peer::FileOf(db, 0), -1);
  EXPECT_EQ(Peer::FileOf(db, 10000), -1);
  EXPECT_EQ(Peer::FileOf(db, 99), 0);
  EXPECT_EQ(Peer::FileOf(db, 100), 1);
  EXPECT_EQ(Peer::Valid(db, 9999), 1);
  EXPECT_EQ(Peer::Valid(db, 1), 1);
  EXPECT_EQ(Peer::Valid(db, 500), 0);
  EXPECT_EQ(Peer::ToLast(db, 9990), 39);
  EXPECT_EQ(Peer::ToFirst(db, 10), 10 + 9999 - 9950);
  struct {
    int index, delta, result;
  } steps[] = {{9990, 20, 11}, {-1, 5, 9950}, {-1, -5, 30}, {9990, 100, 30}, {5, -10, 9994}, {9960, -100, 9950}};
  for (const auto& s : steps) EXPECT_EQ(Peer::Step(db, s.index, s.delta), s.result) << s.index << " " << s.delta;
  EXPECT_EQ(db.GetTotalCount(), 80);  // 9950..9999 and 1..30
  EXPECT_EQ(db.GetFirstIndex(), 9950);
  EXPECT_EQ(db.GetLastIndex(), 30);
  EXPECT_EQ(db.GetCurrentIndex(), 30);
}

TEST_F(Journal, SearchReadsStoredAndCurrentFiles) {
  const int64_t start = Local(2024, 2, 28, 22, 0, 0);
  Build("--journal 101:250:" + Stamp(start) + ":600");
  CJnlMgr mgr;
  ASSERT_EQ(mgr.Initialize(&api_), 1);
  EXPECT_EQ(plat::WideToUtf8(mgr.SearchIndex(150)), RecordLine(150, Stamp(start + 49 * 600)));
  EXPECT_EQ(mgr.GetCurrentIndex(), 150);
  EXPECT_EQ(plat::WideToUtf8(mgr.SearchIndex(250)), RecordLine(250, Stamp(start + 149 * 600)));
  EXPECT_EQ(plat::WideToUtf8(mgr.SearchIndex(101)), RecordLine(101, Stamp(start)));
  EXPECT_TRUE(mgr.SearchIndex(100).empty());  // in the file, but not stored
  EXPECT_TRUE(mgr.SearchIndex(251).empty());
  EXPECT_TRUE(mgr.SearchIndex(0xFFFFFFFFu).empty());
  EXPECT_EQ(mgr.GetCurrentIndex(), 101);
  EXPECT_EQ(mgr.GetTotalCount(), 150);
  EXPECT_EQ(mgr.GetJNLStatus(), 1);
}

TEST_F(Journal, LeapDayRecordsParse) {
  Build("--journal 101:150:20240301000000 --journal-time 120=20000229120000 --journal-time 121=20240229235959");
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  EXPECT_EQ(plat::WideToUtf8(db.Search(120)), RecordLine(120, "20000229120000"));
  EXPECT_EQ(plat::WideToUtf8(db.Search(121)), RecordLine(121, "20240229235959"));
}

// Each damage to stored file 1 (records 100..199) fails the whole file; the current file still reads.
TEST_F(Journal, DamagedRecordsStopTheParse) {
  struct Case {
    const char* name;
    int record;
    int offset;  // from the record's first header byte; -2 is its separator
    const char* bytes;
  } cases[] = {
      {"bad separator", 150, -2, "X\x1d"}, {"index jump", 150, 7, "0151"},       {"length 0", 150, 0, "0000"},
      {"length 1001", 150, 0, "1001"},     {"bad date", 150, 12, "2100^02^29"}, {"month 13", 150, 17, "13"},
      {"length past the end", 199, 0, "0999"}, {"short header", 199, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build("--journal 101:250:20240301000000");
    dbg_.lines.clear();
    plat::ClearMessageBoxRecords();  // earlier tests of the same process may have left some
    const std::string path = JnlFile(1);
    std::string data = ReadHostFile(path);
    char key[16];
    std::snprintf(key, sizeof key, "^0^%04d^", c.record);
    const size_t at = data.find(key);
    ASSERT_NE(at, std::string::npos);
    const size_t rec = at - 4;
    if (*c.bytes)
      data.replace(rec + c.offset, std::strlen(c.bytes), c.bytes);
    else
      data.resize(rec + 20);  // the last header ends before its 38 bytes
    WriteHostFile(path, data);
    CJnlDB db;
    ASSERT_EQ(db.Initialize(&api_), 1);
    EXPECT_TRUE(db.Search(120).empty());
    EXPECT_TRUE(dbg_.Text().find(L"[CJnlDB::LoadEJFileDB] Failed Varify. Start(0)") != std::wstring::npos);
    EXPECT_FALSE(db.Search(220).empty());
    EXPECT_TRUE(plat::MessageBoxRecords().empty());
  }
}

TEST_F(Journal, NewerFileOfOneNumberIsRead) {
  Build("--journal 9950:150:20240301000000 --journal-stale 00:20230105 --journal-stale 01:20991231");
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  EXPECT_EQ(db.Search(50).find(L"JNL 0050"), 38u);  // the 2023 file is the older one
  // File 1 is the current file: the block, not a file of that number, holds it.
  EXPECT_EQ(db.Search(120).find(L"JNL 0120"), 38u);
}

TEST_F(Journal, SearchByDateWalksFilesInOrder) {
  const int64_t start = Local(2024, 3, 1, 0, 0, 0);
  Build("--journal 101:201:" + Stamp(start) + ":60");
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  std::vector<std::wstring> found{L"stale"};
  EXPECT_EQ(db.SearchByDate(start, start + 100 * 60, found), 1);
  ASSERT_EQ(found.size(), 101u);
  EXPECT_EQ(found.front(), L"101");
  EXPECT_EQ(found.back(), L"201");
  EXPECT_EQ(db.SearchByDate(start + 10 * 60, start + 12 * 60, found), 1);
  EXPECT_EQ(found, (std::vector<std::wstring>{L"111", L"112", L"113"}));
  EXPECT_EQ(db.SearchByDate(start - 1000, start - 1, found), 0);
  EXPECT_TRUE(found.empty());
}

// A range whose last record is the first of a file: the walk must still reach that file.
TEST_F(Journal, WalksReachALastRecordThatOpensAFile) {
  const int64_t start = Local(2024, 3, 1, 8, 0, 0);
  struct Case {
    const char* journal;
    std::vector<int> indexes;
  } cases[] = {{"101:200", Range(101, 200)}, {"1:100", Range(1, 100)}, {"250:500", Range(250, 500)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    Build("--clean --journal " + std::string(c.journal) + ":" + Stamp(start) + ":60");
    CJnlDB db;
    ASSERT_EQ(db.Initialize(&api_), 1);
    std::vector<std::wstring> found;
    EXPECT_EQ(db.SearchByDate(start, start + 1000 * 60, found), 1);
    ASSERT_EQ(found.size(), c.indexes.size());
    EXPECT_EQ(found.back(), std::to_wstring(c.indexes.back()));
    std::wstring index, when, name;
    ASSERT_EQ(db.SearchByDate2(start, 0, index, when, name), '1');
    EXPECT_EQ(index, std::to_wstring(c.indexes.back()));
    EXPECT_EQ(Decoded(name), Expected(c.indexes, c.indexes.front(), start, 60));
  }
}

TEST_F(Journal, SearchByDateAcrossTheWrap) {
  const int64_t start = Local(2024, 3, 1, 0, 0, 0);
  Build("--journal 9950:150:" + Stamp(start) + ":60");
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  std::vector<std::wstring> found;
  EXPECT_EQ(db.SearchByDate(start, start + 1000 * 60, found), 1);
  ASSERT_EQ(found.size(), 50u + 150u);
  EXPECT_EQ(found[49], L"9999");
  EXPECT_EQ(found[50], L"1");
  EXPECT_EQ(found.back(), L"150");
}

// ---- export --------------------------------------------------------------------------------

struct ExportCase {
  const char* name;
  const char* journal;  // FIRST:LAST, 60 s apart from 2024-03-01 08:00
  int lastIndex;
  int lastTimeOffset;  // seconds after the start
  char result;
  std::vector<int> lines;
};

TEST_F(Journal, ExportSelectsWhatFollowsThePoint) {
  const int64_t start = Local(2024, 3, 1, 8, 0, 0);
  const ExportCase cases[] = {
      {"from the start", "101:180", 0, -100000, '1', Range(101, 180)},
      {"after an index", "101:180", 150, -100000, '1', Range(151, 180)},
      {"nothing new", "101:180", 180, 0, 'X', {}},
      {"newer index but older time", "101:180", 150, 100000, 0, {}},
      {"time picks the first", "101:180", 0, 60 * 60, '1', Range(161, 180)},
      {"beyond the range", "101:180", 10000, 0, 0, {}},
      {"negative", "101:180", -1, 0, 0, {}},
      {"last index 9999", "9950:40", 9999, -100000, '1', Range(1, 40)},
      {"host behind the journal", "301:340", 150, -100000, '1', Range(301, 340)},
  };
  std::vector<int> wrap = Range(9991, 9999);
  for (int i : Range(1, 40)) wrap.push_back(i);
  std::vector<int> wrapFull = Range(9991, 9999);
  for (int i : Range(1, 150)) wrapFull.push_back(i);
  const ExportCase wraps[] = {
      {"wrap", "9950:40", 9990, -100000, '1', wrap},
      {"wrap keeps file 0", "9950:150", 9990, -100000, '1', wrapFull},
  };
  std::vector<ExportCase> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(wraps), std::end(wraps));
  for (const ExportCase& c : all) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_.path() + "/vg_ej_20240301.txt");
    Build("--clean --journal " + std::string(c.journal) + ":" + Stamp(start) + ":60 --journal-stale 00:20230101");
    CJnlMgr mgr;
    mgr.Initialize(&api_);
    std::wstring index = L"-", when = L"-", name = L"-";
    EXPECT_EQ(mgr.SearchByDate2(start + c.lastTimeOffset, c.lastIndex, index, when, name), c.result);
    if (c.result != '1') {
      EXPECT_FALSE(std::filesystem::exists(root_.path() + "/vg_ej_20240301.txt"));
      continue;
    }
    EXPECT_EQ(name, L"vg_ej_20240301.txt");
    const int first = std::atoi(c.journal);
    EXPECT_EQ(Decoded(name), Expected(c.lines, first, start, 60));
    EXPECT_EQ(index, std::to_wstring(c.lines.back()));
    int k = c.lines.back() - first;
    if (k < -200) k += 9999;
    EXPECT_EQ(plat::WideToUtf8(when), Stamp(start + int64_t(k) * 60));
  }
}

TEST_F(Journal, ExportStopsAtTheEndOfTheDay) {
  const int64_t start = Local(2024, 3, 1, 20, 0, 0);
  Build("--journal 101:250:" + Stamp(start) + ":3600");  // hourly: 4 records on the first day
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  std::wstring index, when, name;
  ASSERT_EQ(db.SearchByDate2(start, 0, index, when, name), '1');
  EXPECT_EQ(name, L"vg_ej_20240301.txt");
  EXPECT_EQ(Decoded(name), Expected(Range(101, 104), 101, start, 3600));
  EXPECT_EQ(index, L"104");
  EXPECT_EQ(when, L"20240301230000");
  // The host continues from the point it was given: the next day.
  ASSERT_EQ(db.SearchByDate2(Local(2024, 3, 1, 23, 0, 0), 104, index, when, name), '1');
  EXPECT_EQ(name, L"vg_ej_20240302.txt");
  EXPECT_EQ(Decoded(name), Expected(Range(105, 128), 101, start, 3600));
  EXPECT_EQ(index, L"128");
}

struct FakeMode : JnlOperationModeSource {
  void Open() override { ++opens; }
  std::wstring OperationMode() override {
    ++reads;
    return mode;
  }
  void Close() override { ++closes; }
  std::wstring mode = L"INT";
  int opens = 0, reads = 0, closes = 0;
};

TEST_F(Journal, ExportChecksTheOperationModeBetweenFiles) {
  const int64_t start = Local(2024, 3, 1, 8, 0, 0);
  struct {
    const char* journal;
    const wchar_t* mode;
    char result;
  } cases[] = {
      {"101:250", L"INT", 'e'},  // crosses from file 1 to file 2
      {"101:250", L"INS", '1'},
      {"201:250", L"INT", '1'},  // completes within the first file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal);
    Build("--clean --journal " + std::string(c.journal) + ":" + Stamp(start) + ":60");
    FakeMode fake;
    fake.mode = c.mode;
    JnlOperationModeSource* old = SetJnlOperationModeSource(&fake);
    CJnlDB db;
    ASSERT_EQ(db.Initialize(&api_), 1);
    std::wstring index, when, name;
    EXPECT_EQ(db.SearchByDate2(start, 0, index, when, name), c.result);
    SetJnlOperationModeSource(old);
    EXPECT_EQ(fake.opens, 1);
    EXPECT_EQ(fake.closes, 1);
    EXPECT_TRUE(std::filesystem::exists(root_.path() + "/vg_ej_20240301.txt"));
  }
}

TEST_F(Journal, ReaderNotReady) {
  CJnlDB db;
  std::wstring index, when, name;
  EXPECT_EQ(db.SearchByDate2(0, 0, index, when, name), 'D');
  std::vector<std::wstring> found;
  EXPECT_EQ(db.SearchByDate(0, 1, found), 0);
  EXPECT_EQ(db.BackupJNLData(L"\\bk"), 0);
  EXPECT_EQ(db.GetFirstIndex(), -1);
  EXPECT_EQ(db.GetTotalCount(), -1);
  EXPECT_TRUE(db.Search(1).empty());
}

// ---- backup and lifecycle ------------------------------------------------------------------

TEST_F(Journal, BackupCopiesFilesAndTheBlock) {
  Build("--journal 101:250:20240301080000");
  std::filesystem::create_directories(root_.path() + "/bk");
  WriteHostFile(root_.path() + "/bk/old.txt", "x");
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  EXPECT_EQ(db.BackupJNLData(L""), 0);
  ASSERT_EQ(db.BackupJNLData(L"\\bk"), 1);
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/bk/old.txt"));
  const std::string stored = JnlFile(1);
  EXPECT_EQ(ReadHostFile(root_.Host("bk/" + std::filesystem::path(stored).filename().string())), ReadHostFile(stored));
  SYSTEMTIME now;
  GetLocalTime(&now);
  char name[64];
  std::snprintf(name, sizeof name, "/bk/JNL02_%04d%02d%02d.dat", now.wYear, now.wMonth, now.wDay);
  const std::string block = ReadHostFile(root_.path() + "/.platform/nvram/jnl00.bin");
  int32_t used = 0;
  std::memcpy(&used, block.data() + 28, 4);
  EXPECT_EQ(ReadHostFile(root_.path() + name), block.substr(32, size_t(used)));
}

TEST_F(Journal, CopiesAndReopening) {
  Build("--journal 101:150:20240301080000");
  CJnlDB a;
  ASSERT_EQ(a.Initialize(&api_), 1);
  {
    CJnlDB b(a);
    EXPECT_FALSE(b.Search(120).empty());
    CJnlDB c;
    c = b;
    CJnlDB& same = c;
    c = same;  // self-assignment keeps the object whole
    EXPECT_FALSE(c.Search(121).empty());
  }
  EXPECT_FALSE(a.Search(120).empty());
  a.Deinitialize();
  EXPECT_TRUE(a.Search(120).empty());
  ASSERT_EQ(a.Initialize(nullptr), 1);
  EXPECT_FALSE(a.Search(120).empty());
  CJnlMgr m1;
  m1.Initialize(&api_);
  {
    CJnlMgr m2(m1);
    EXPECT_FALSE(m2.SearchIndex(130).empty());
  }
  EXPECT_FALSE(m1.SearchIndex(130).empty());
  CJnlDB unbound;
  EXPECT_EQ(unbound.Initialize(nullptr), 0);
}

}  // namespace
