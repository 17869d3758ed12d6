// The journal reader after review: a journal that wrapped inside one file number, the walk across
// the 9999 wrap, two readers on the one search block, records without a closing zero byte, and a
// backup that must not empty the folders it would destroy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal_fixture.h"
#include "JnlMgr.h"
#include "TQ6100DLLAPi.h"
#include "Util.h"
#include "win/clock.h"

using namespace makertest;
using testsupport::ReadHostFile;
using testsupport::WriteHostFile;

namespace {

// Header and text of a record as the ATM application writes it: the 38-byte header (length,
// unused, index, year, month, day, hour, minute, second joined by '^', filled with '^'), then the
// text; `length` counts the header, the text and the record's last byte.
std::string Header(int index, const std::string& stamp, int length) {
  char header[64];
  std::snprintf(header, sizeof header, "%04d^0^%04d^%.4s^%.2s^%.2s^%.2s^%.2s^%.2s", length, index, stamp.c_str(),
                stamp.c_str() + 4, stamp.c_str() + 6, stamp.c_str() + 8, stamp.c_str() + 10, stamp.c_str() + 12);
  std::string h(header);
  h.resize(38, '^');
  return h;
}

// A record's text as the reader returns it (without its last byte).
std::string RecordText(int index, const std::string& stamp, const std::string& suffix = std::string()) {
  char body[64];
  std::snprintf(body, sizeof body, "JNL %04d %s", index, stamp.c_str());
  const std::string text = std::string(body) + suffix;
  return Header(index, stamp, int(38 + text.size() + 1)) + text;
}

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
  t.tm_isdst = -1;
  return TmToTime(&t);
}

std::vector<int> Range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

class JournalReview : public JournalFixture {};

// ---- a journal that wrapped inside one file number ------------------------------------------
//
// First stored index 51, last 50: the ATM application has written 1 to 50 of a new cycle into the
// block, while the stored file 0 still holds 1 to 99 of the cycle before, of which 51 to 99 are
// part of the journal. Records 51 .. 9999 and then the new 1 .. 50 follow each other one second
// apart; the old records carry a longer text, so the two files of number 0 differ in layout.
class WrappedInOneFile : public JournalReview {
 protected:
  void SetUp() override {
    start_ = Local(2024, 3, 1, 8, 0, 0);
    // Records 100 .. 9999 and the new 1 .. 50 (in the block), one second apart from 100.
    Build("--journal 100:50:" + Stamp(start_) + ":1");
    std::string file;
    for (int i = 1; i <= 99; ++i) {
      if (i > 1) file += "X\x1c";
      file += Text(i, false) + std::string(1, '\0');
    }
    WriteHostFile(JnlDir() + "/JNL00_" + Stamp(start_ - 1).substr(0, 8) + ".dat", file);
    Build("--set-u32 jnl:8=51");
  }
  // Time of record i: of the new cycle (1 .. 50) or of the one before (51 .. 9999, and 1 .. 50 of
  // the stored file 0).
  int64_t Time(int i, bool newCycle) const {
    if (i >= 100) return start_ + (i - 100);
    return newCycle ? start_ + 9900 + (i - 1) : start_ - 100 + i;
  }
  std::string Text(int i, bool newCycle) const {
    return RecordText(i, Stamp(Time(i, newCycle)), newCycle || i >= 100 ? "" : " PREVIOUS CYCLE");
  }
  // Lines of the export: `old` indexes of the stored file 0 and the files after it, then `fresh`
  // indexes of the new cycle.
  std::string Lines(const std::vector<int>& old, const std::vector<int>& fresh) const {
    std::string all;
    for (int i : old) all += Text(i, false) + "\r\n";
    for (int i : fresh) all += Text(i, true) + "\r\n";
    return all;
  }

  int64_t start_ = 0;
};

TEST_F(WrappedInOneFile, SearchReadsTheStoredFileAboveTheLastIndex) {
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  ASSERT_EQ(db.GetFirstIndex(), 51);
  ASSERT_EQ(db.GetLastIndex(), 50);
  EXPECT_EQ(db.GetTotalCount(), 9999);
  struct {
    int index;
    bool newCycle;
  } rows[] = {{51, false}, {99, false}, {100, true}, {9999, true}, {1, true}, {50, true}, {75, false}, {25, true}};
  for (const auto& r : rows) EXPECT_EQ(plat::WideToUtf8(db.Search(r.index)), Text(r.index, r.newCycle)) << r.index;
  EXPECT_EQ(db.GetCurrentIndex(), 25);
}

// One reader's entries for the stored file 0 must not be taken for the block's file 0 that another
// reader loaded since (same number, same first index).
TEST_F(WrappedInOneFile, TwoReadersKeepTheTwoFilesOfOneNumberApart) {
  CJnlDB a, b;
  ASSERT_EQ(a.Initialize(&api_), 1);
  ASSERT_EQ(b.Initialize(&api_), 1);
  EXPECT_EQ(plat::WideToUtf8(a.Search(60)), Text(60, false));
  EXPECT_EQ(plat::WideToUtf8(b.Search(30)), Text(30, true));
  EXPECT_EQ(plat::WideToUtf8(a.Search(30)), Text(30, true));
  EXPECT_EQ(plat::WideToUtf8(b.Search(70)), Text(70, false));
  EXPECT_EQ(plat::WideToUtf8(a.Search(20)), Text(20, true));
}

TEST_F(WrappedInOneFile, SearchByDateListsEveryRecordOnce) {
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  std::vector<std::wstring> found;
  ASSERT_EQ(db.SearchByDate(start_ - 3600, start_ + 20000, found), 1);
  std::vector<std::wstring> expected;
  for (int i : Range(51, 9999)) expected.push_back(std::to_wstring(i));
  for (int i : Range(1, 50)) expected.push_back(std::to_wstring(i));
  EXPECT_EQ(found.size(), 9999u);
  EXPECT_TRUE(found == expected) << "first " << plat::WideToUtf8(found.empty() ? L"" : found.front()) << ", last "
                                 << plat::WideToUtf8(found.empty() ? L"" : found.back());
  // The older records of the stored file 0 (1 .. 50 of the cycle before) are not part of the journal.
  ASSERT_EQ(db.SearchByDate(Time(1, false), Time(50, false), found), 0);
}

TEST_F(WrappedInOneFile, ExportCoversTheStoredRecords) {
  struct Row {
    int lastIndex;
    char result;
    std::vector<int> old, fresh;
  } rows[] = {
      {0, '1', Range(51, 9999), Range(1, 50)},
      {60, '1', Range(61, 9999), Range(1, 50)},
      {9999, '1', {}, Range(1, 50)},
      {30, '1', {}, Range(31, 50)},
      {50, 'X', {}, {}},
  };
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lastIndex);
    const std::string out = root_.path() + "/vg_ej_20240301.txt";
    std::filesystem::remove(out);
    std::wstring index, when, name;
    ASSERT_EQ(db.SearchByDate2(start_ - 3600, r.lastIndex, index, when, name), r.result);
    if (r.result != '1') {
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    EXPECT_EQ(name, L"vg_ej_20240301.txt");
    EXPECT_EQ(index, L"50");
    EXPECT_EQ(plat::WideToUtf8(when), Stamp(Time(50, true)));
    const std::string got = Decoded(name), want = Lines(r.old, r.fresh);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), std::count(want.begin(), want.end(), '\n'));
    EXPECT_TRUE(got == want) << got.substr(0, 200);
  }
}

// ---- the walk across files ------------------------------------------------------------------

TEST_F(JournalReview, WalksNeitherSkipNorRepeatAFile) {
  const int64_t start = Local(2024, 3, 1, 8, 0, 0);
  // Point 9998 of a journal 9950 .. 150: the walk goes on from 9999 into file 0, then 1.
  Build("--clean --journal 9950:150:" + Stamp(start) + ":60");
  {
    CJnlDB db;
    ASSERT_EQ(db.Initialize(&api_), 1);
    std::wstring index, when, name;
    ASSERT_EQ(db.SearchByDate2(start - 3600, 9998, index, when, name), '1');
    std::string want = RecordText(9999, Stamp(start + 49 * 60)) + "\r\n";
    for (int i : Range(1, 150)) want += RecordText(i, Stamp(start + (50 + i - 1) * 60)) + "\r\n";
    EXPECT_EQ(Decoded(name), want);
    EXPECT_EQ(index, L"150");
  }
  // 101 .. 250: file 2 follows file 1 once, though fewer than 100 records remain after 101.
  Build("--clean --journal 101:250:" + Stamp(start) + ":60");
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  std::vector<std::wstring> found;
  ASSERT_EQ(db.SearchByDate(start, start + 1000 * 60, found), 1);
  std::vector<std::wstring> expected;
  for (int i : Range(101, 250)) expected.push_back(std::to_wstring(i));
  EXPECT_EQ(found, expected);
}

// The ATM application stores the file it was filling, full, while an export walks (the export
// pauses 50 ms per record): an older file of that number from before the numbering wrapped is still
// there, and the walk must read the file stored now, not the one listed when it started. The
// files are listed on one side of the wrap of the numbering, and the stored file loaded on the
// same side or on the other.
TEST_F(JournalReview, ExportReadsAFileStoredDuringTheWalk) {
  struct Case {
    const char* what;
    int first, last;  // the journal when the export starts
    int filled;       // the file being filled then, stored during the walk
    int next;         // the one record the block holds after that
    int exportedTo;   // the last record exported (the last stored index when the export started)
    int lines;
  } cases[] = {
      // 9950 .. 9999 in file 99, 1 .. 99 in file 0, 100 .. 199 in the block; file 1 of 2023 beside.
      {"listed and loaded after the wrap", 9950, 199, 1, 200, 199, 249},
      // 9850 .. 9899 in file 98, 9900 .. 9999 in the block; file 99 of 2023 beside them; the block
      // holds record 1 of the next cycle when file 99 is loaded.
      {"listed before the wrap, loaded after it", 9850, 9999, 99, 1, 9999, 150},
  };
  const int64_t start = Local(2024, 3, 1, 8, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char stale[16];
    std::snprintf(stale, sizeof stale, "%02d:20230105", c.filled);
    Build("--clean --journal " + std::to_string(c.first) + ":" + std::to_string(c.last) + ":" + Stamp(start) +
          ":1 --journal-stale " + stale);
    // Record i is written (i - first) seconds after the first, counted across the wrap.
    auto stampOf = [&](int i) { return Stamp(start + (i >= c.first ? i - c.first : i + 9999 - c.first)); };
    const std::string block = root_.path() + "/.platform/nvram/jnl00.bin";
    const std::string current = ReadHostFile(block);
    int32_t used = 0;
    std::memcpy(&used, current.data() + 28, 4);
    const std::string filled = current.substr(32, size_t(used));

    testsupport::ScopedEnv pause("OSPREL_JNL_EXPORT_PAUSE_MS", "50");
    plat::ManualClock clock(0, 1000);
    testsupport::ScopedClock installed(&clock);
    // The roll-over 400 ms into the export, on the exporting thread: the file being filled stored
    // under today's date, then the block holds the next record alone.
    const std::thread::id walker = std::this_thread::get_id();
    bool rolled = false;
    const int listener = plat::AddClockListener([&] {
      if (rolled || std::this_thread::get_id() != walker || clock.MonotonicMs() < 1000 + 400) return;
      rolled = true;
      char name[32];
      std::snprintf(name, sizeof name, "/JNL%02d_20240301.dat", c.filled);
      WriteHostFile(JnlDir() + name, filled);
      const std::string record = RecordText(c.next, stampOf(c.next)) + std::string(1, '\0');
      const int32_t last = c.next, next = int32_t(record.size());
      const int fd = open(block.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(pwrite(fd, record.data(), record.size(), 32), ssize_t(record.size()));
      EXPECT_EQ(pwrite(fd, &next, 4, 28), 4);
      EXPECT_EQ(pwrite(fd, &last, 4, 12), 4);
      close(fd);
    });

    CJnlDB db;
    ASSERT_EQ(db.Initialize(&api_), 1);
    std::wstring index, when, name;
    const char result = db.SearchByDate2(start - 3600, 0, index, when, name);
    plat::RemoveClockListener(listener);
    ASSERT_TRUE(rolled);
    EXPECT_EQ(result, '1');
    EXPECT_EQ(index, std::to_wstring(c.exportedTo));
    std::string want;
    for (int i = c.first;; i = i == 9999 ? 1 : i + 1) {
      want += RecordText(i, stampOf(i)) + "\r\n";
      if (i == c.exportedTo) break;
    }
    const std::string got = Decoded(name);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), c.lines);
    EXPECT_TRUE(got == want) << got.substr(got.size() > 300 ? got.size() - 300 : 0);
    if (HasFailure()) break;
  }
}

// ---- two readers on the one search block ----------------------------------------------------

TEST_F(JournalReview, ReadersDoNotReadEachOthersFile) {
  const int64_t start = Local(2024, 3, 1, 8, 0, 0);
  Build("--journal 101:250:" + Stamp(start) + ":60");
  auto text = [&](int i) { return RecordText(i, Stamp(start + (i - 101) * 60)); };
  CJnlDB a, b;
  ASSERT_EQ(a.Initialize(&api_), 1);
  ASSERT_EQ(b.Initialize(&api_), 1);
  EXPECT_EQ(plat::WideToUtf8(a.Search(220)), text(220));  // a: the current file 2
  EXPECT_EQ(plat::WideToUtf8(b.Search(120)), text(120));  // b: the stored file 1
  // a's entries describe file 2, the block holds file 1: a loads it again.
  EXPECT_EQ(plat::WideToUtf8(a.Search(180)), text(180));
  EXPECT_EQ(plat::WideToUtf8(b.Search(230)), text(230));
  EXPECT_EQ(plat::WideToUtf8(a.Search(199)), text(199));
}

// Records all of one length and one second, the journal wrapped: stored file 1 holds 100 .. 199,
// the block the new 1 .. 50 and record 51, written but not yet counted as stored. File 0 starts at
// index 1, so at each place where a's entries for file 1 expect record 100 + k the loaded file 0
// holds record k + 1, with the very length and time expected: only the index tells them apart,
// and a must load file 0 for itself.
TEST_F(JournalReview, EntriesOfAnotherFileAreNotTakenForTheLoadedOne) {
  const std::string stamp = "20240301080000";
  Build("--journal 100:51:" + stamp + ":0");
  Build("--set-u32 jnl:12=50");
  CJnlDB a, b;
  ASSERT_EQ(a.Initialize(&api_), 1);
  ASSERT_EQ(b.Initialize(&api_), 1);
  EXPECT_EQ(plat::WideToUtf8(a.Search(150)), RecordText(150, stamp));  // a: stored file 1
  EXPECT_EQ(plat::WideToUtf8(b.Search(30)), RecordText(30, stamp));    // b: the block's file 0
  for (int i : {20, 1, 50}) EXPECT_EQ(plat::WideToUtf8(a.Search(i)), RecordText(i, stamp)) << i;
  EXPECT_TRUE(a.Search(51).empty());
}

// ---- records without a closing zero byte ----------------------------------------------------

// Stored file 1 filled to the last byte the search block holds (32736), its records ending in a
// letter instead of the zero byte: the text is the record's bytes but its last, and never more.
TEST_F(JournalReview, RecordWithoutClosingZeroByte) {
  const int64_t start = Local(2024, 3, 1, 8, 0, 0);
  Build("--journal 101:250:" + Stamp(start) + ":60");
  std::vector<std::string> texts;
  std::string file;
  for (int i = 100; i <= 199; ++i) {
    // 62 records of 325 bytes and 38 of 326 with 99 separators make 32736 bytes.
    const int length = i < 162 ? 325 : 326;
    const std::string stamp = Stamp(start + (i - 101) * 60);
    std::string text = Header(i, stamp, length) + "JNL " + std::to_string(i) + " " + stamp;
    text.resize(size_t(length - 1), '.');
    texts.push_back(text);
    if (i > 100) file += "X\x1c";
    file += text + (i % 2 ? "Z" : "Y");
  }
  ASSERT_EQ(file.size(), 32736u);
  const std::string path = JnlFile(1);
  ASSERT_FALSE(path.empty());
  WriteHostFile(path, file);
  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  for (int i : {101, 150, 151, 198, 199}) EXPECT_EQ(plat::WideToUtf8(db.Search(i)), texts[size_t(i - 100)]) << i;
  std::wstring index, when, name;
  ASSERT_EQ(db.SearchByDate2(start - 3600, 195, index, when, name), '1');
  std::string want = texts[96] + "\r\n" + texts[97] + "\r\n" + texts[98] + "\r\n" + texts[99] + "\r\n";
  for (int i : Range(200, 250)) want += RecordText(i, Stamp(start + (i - 101) * 60)) + "\r\n";
  EXPECT_EQ(Decoded(name), want);
}

// ---- backup destinations --------------------------------------------------------------------

TEST_F(JournalReview, BackupRefusesFoldersItWouldDestroy) {
  ScopedSetting program("PROGRAM_DIR", "\\Windows");
  Build("--program-dir \\\\Windows --journal 101:250:20240301080000");
  const std::string ini = root_.path() + "/Windows/VigilonCE.INI";
  const std::string cert = root_.path() + "/Windows/cert_cli.pem";
  const std::string rootFile = root_.path() + "/keep.txt";
  ASSERT_TRUE(std::filesystem::exists(ini));
  WriteHostFile(cert, "certificate");
  WriteHostFile(rootFile, "keep");
  auto journalFiles = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(JnlDir())) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = journalFiles();
  ASSERT_EQ(before.size(), 1u);

  CJnlDB db;
  ASSERT_EQ(db.Initialize(&api_), 1);
  const wchar_t* refused[] = {
      L"\\",          L"/",          L"\\.",           L"\\ATM2\\..",         L"\\ATM2",      L"\\atm2",
      L"\\ATM2\\JNL", L"\\atm2\\jnl", L"\\ATM2\\JNL\\", L"/ATM2/JNL//",        L"C:\\ATM2\\JNL",
      L"\\Temp\\..\\ATM2\\Jnl",       L"\\ATM2\\JNL\\x\\..", L"\\Windows", L"\\WINDOWS\\", L"\\windows\\.",
      L"\\..\\ATM2",
  };
  for (const wchar_t* dest : refused) {
    SCOPED_TRACE(plat::WideToUtf8(dest));
    dbg_.lines.clear();
    EXPECT_EQ(db.BackupJNLData(dest), 0);
    EXPECT_NE(dbg_.Text().find(L"[BackupJNLData] destination refused [" + std::wstring(dest) + L"]"),
              std::wstring::npos);
    EXPECT_EQ(journalFiles(), before);
    EXPECT_TRUE(std::filesystem::exists(ini));
    EXPECT_TRUE(std::filesystem::exists(cert));
    EXPECT_TRUE(std::filesystem::exists(rootFile));
  }
  EXPECT_FALSE(std::filesystem::exists(JnlDir() + "/x"));

  // Beside or below them a backup runs as before.
  const wchar_t* allowed[] = {L"\\ATM2\\JNLBK", L"\\Windows\\bk", L"\\Temp"};
  for (const wchar_t* dest : allowed) {
    SCOPED_TRACE(plat::WideToUtf8(dest));
    EXPECT_EQ(db.BackupJNLData(dest), 1);
    std::string host;
    ASSERT_TRUE(plat::MapPath(dest, host));
    EXPECT_TRUE(std::filesystem::exists(host + "/" + *before.begin()));
  }
  EXPECT_EQ(journalFiles(), before);
  EXPECT_TRUE(std::filesystem::exists(ini));
  EXPECT_TRUE(std::filesystem::exists(cert));
}

}  // namespace
