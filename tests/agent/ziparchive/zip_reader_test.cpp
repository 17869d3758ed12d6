/*
 * Exercises the agent's ZIP reader from end to end. Archives are built with Python's zipfile, the
 * Info-ZIP zip tool or the agent's own writer. They are then opened through OpenZip or
 * OpenZipInternal, listed with GetZipItem, and extracted with UnzipItem or UnzipItemInternal into
 * files, handles or memory under the DeviceRootTest root. Each test checks the reader's return
 * codes and also reads back what landed on the host side of that root. The tests cover entry-name
 * cleaning, attribute and time mapping, the per-entry cache, read counts, chunked extraction,
 * damaged input, passwords and the three source kinds; every handle opened is released with
 * CloseZipReader or zCloseZip.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "ZipArchive.h"
#include "ZipReader.h"
#include "zip_test_util.h"

using namespace ziptest;

namespace {

// Fixture adding archive builders and host-side listing on top of DeviceRootTest; the tests treat
// a device path such as \\evil.zip and the host path evil.zip as the same file in that root.
class ZipReaderTest : public DeviceRootTest {
 protected:
  // Builds an archive with Python's zipfile; `body` runs with `z` open for writing.
  void MakeWithPython(const std::string& archive, const std::string& body) {
    // The body is pasted inside the with block, so each of its lines must be indented four spaces.
    // The archive name goes between single quotes unescaped, so it must not contain one. Entries
    // are deflated unless the body passes another method.
    CommandResult r = Python("import zipfile, struct, time\nwith zipfile.ZipFile('" + archive +
                             "', 'w', zipfile.ZIP_DEFLATED) as z:\n" + body);
    // An ASSERT in a void helper only returns from the helper, so the test goes on after a failed
    // build and its next ASSERT on OpenZip is what stops it.
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // Every regular file below the device root, as host paths relative to it.
  std::set<std::string> HostFiles() {
    std::set<std::string> files;
    // The walk recurses into folders made during extraction, but only regular files are kept.
    for (const auto& e : std::filesystem::recursive_directory_iterator(Root())) {
      const std::string rel = std::filesystem::relative(e.path(), Root()).string();
      // rfind with position 0 is a starts-with test: anything under .platform/ is left out, so set
      // comparisons in the tests see only the other files.
      if (e.is_regular_file() && rel.rfind(".platform/", 0) != 0) files.insert(rel);
    }
    return files;
  }

  // Copies the entry name into a std::wstring so it can be joined to path prefixes and compared
  // with wide literals.
  static std::wstring Name(const ZipEntryInfo& e) { return e.name; }
};

TEST(ZipEntryNames, CleaningNeverClimbsAboveTheTarget) {
  struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"plain.txt", L"plain.txt"},
      {L"dir/sub/file.txt", L"dir/sub/file.txt"},
      {L"C:\\data\\a.txt", L"data\\a.txt"},
      {L"/x/../y/b.txt", L"y/b.txt"},
      {L"a/b/../../c", L"c"},
      {L"../x", L"x"},
      {L"/etc/x", L"etc/x"},
      {L"C:\\x", L"x"},
      {L"a/../../x", L"x"},
      {L"..\\..\\Windows\\x.dll", L"Windows\\x.dll"},
      {L"D:..\\x.txt", L"x.txt"},
      {L"a\\..b\\c", L"a\\..b\\c"},
      {L"a/..", L""},
      {L"a\\..", L""},
      {L"..", L""},
      {L"../", L""},
      {L"\\\\server\\share\\f", L"server\\share\\f"},
      {L"..x/y", L"..x/y"},
      {L"x/..y/../z", L"z"},
      {L"a/./b", L"a/./b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZipCleanEntryName(c.in), c.out) << plat::WideToUtf8(c.in);
  }
}

TEST_F(ZipReaderTest, HostileNamesStayInsideTheTargetFolder) {
  // Ten names that climb, start at a root or carry a drive letter, plus one plain name; writing
  // 'payload ' plus the raw name as content lets the checks below tell which entry reached which
  // file.
  MakeWithPython("evil.zip", R"(
    for n in ['../x', '/etc/x', 'C:\\x', 'a/../../x', '..\\..\\Windows\\x.dll', 'D:..\\y.txt',
              'a/..', '..', 'ok/../../z.txt', 'fine/inner.txt']:
        z.writestr(n, 'payload ' + n)
)");
  ZipHandle* z = OpenZip(L"\\evil.zip", nullptr);
  ASSERT_NE(z, nullptr);
  ZipEntryInfo all;
  // Index -1 asks for the archive summary, and e.index then holds the entry count rather than a
  // position.
  ASSERT_EQ(GetZipItem(z, -1, &all), ZR_OK);
  ASSERT_EQ(all.index, 10);
  std::vector<std::wstring> names;
  for (int i = 0; i < all.index; ++i) {
    ZipEntryInfo e;
    ASSERT_EQ(GetZipItem(z, i, &e), ZR_OK);
    names.push_back(e.name);
    // Three entries clean to x, so target\\x is written three times; only where the file lands is
    // checked, not which write won.
    const std::wstring target = L"\\target\\" + Name(e);
    const DWORD rc = UnzipItem(z, i, target.c_str());
    // A name that cleans to nothing names the folder itself: no file can be made there.
    EXPECT_EQ(rc, e.name[0] ? ZR_OK : ZR_NOFILE) << plat::WideToUtf8(e.name);
  }
  EXPECT_EQ(CloseZipReader(z), ZR_OK);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"x", L"etc/x", L"x", L"x", L"Windows\\x.dll", L"y.txt", L"", L"",
                                              L"z.txt", L"fine/inner.txt"}));
  // Apart from the archive itself, every file on the host must sit under target/, whatever its raw
  // name said.
  for (const std::string& f : HostFiles()) {
    if (f == "evil.zip") continue;
    EXPECT_EQ(f.rfind("target/", 0), 0u) << f << " was written outside the target";
  }
  // ok/../../z.txt lands at target/z.txt: the cleaned name, not the raw one, decides the place.
  EXPECT_EQ(ReadHost("target/z.txt"), "payload ok/../../z.txt");
  EXPECT_EQ(ReadHost("target/etc/x"), "payload /etc/x");
  EXPECT_EQ(ReadHost("target/Windows/x.dll"), "payload ..\\..\\Windows\\x.dll");
}

TEST_F(ZipReaderTest, EntryRecordsCountsAndBadRequests) {
  MakeWithPython("three.zip", R"(
    z.writestr('one.txt', 'one')
    z.writestr('two/two.txt', 'two' * 1000)
    z.writestr('three.bin', bytes(range(256)), zipfile.ZIP_STORED)
)");
  ZipHandle* z = OpenZip(L"\\three.zip", nullptr);
  ASSERT_NE(z, nullptr);
  ZipEntryInfo e;
  // With index -1 the record carries the count, 3 here, and an empty name.
  ASSERT_EQ(GetZipItem(z, -1, &e), ZR_OK);
  EXPECT_EQ(e.index, 3);
  EXPECT_EQ(e.name[0], 0);
  // Valid positions run from 0 to count minus 1; 3 is one past the end, and -2 and a null handle
  // are refused the same way.
  EXPECT_EQ(GetZipItem(z, 3, &e), ZR_ARGS);
  EXPECT_EQ(GetZipItem(z, -2, &e), ZR_ARGS);
  EXPECT_EQ(GetZipItem(nullptr, 0, &e), ZR_ARGS);
  // Out of order on purpose: the reader walks back to the first entry when it must.
  ASSERT_EQ(GetZipItem(z, 2, &e), ZR_OK);
  EXPECT_EQ(Name(e), L"three.bin");
  // three.bin is stored, so both sizes equal the 256 bytes of range(256); two/two.txt is 'two'
  // repeated 1000 times, 3000 bytes, deflated to less.
  EXPECT_EQ(e.compressedSize, 256);
  EXPECT_EQ(e.uncompressedSize, 256);
  ASSERT_EQ(GetZipItem(z, 1, &e), ZR_OK);
  EXPECT_EQ(Name(e), L"two/two.txt");
  EXPECT_EQ(e.uncompressedSize, 3000);
  EXPECT_LT(e.compressedSize, 3000);

  // A writer handle passed to reader calls is refused with ZR_ZMODE, and IsZipReaderHandle tells
  // the two kinds of handle apart.
  ZipHandle* w = zCreateZip(L"\\w.zip", nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(GetZipItem(w, 0, &e), ZR_ZMODE);
  EXPECT_EQ(UnzipItem(w, 0, L"\\x"), ZR_ZMODE);
  EXPECT_EQ(CloseZipReader(w), ZR_ZMODE);
  EXPECT_FALSE(IsZipReaderHandle(w));
  EXPECT_TRUE(IsZipReaderHandle(z));
  // UnzipItem checks the index as GetZipItem does, and UnzipItemInternal called with 9 as its flag
  // returns ZR_ARGS.
  EXPECT_EQ(UnzipItem(z, 3, L"\\x"), ZR_ARGS);
  EXPECT_EQ(UnzipItemInternal(z, 0, const_cast<WCHAR*>(L"\\x"), 0, 9), ZR_ARGS);
  zCloseZip(w);  // still whole: the reader call freed nothing
  // zCloseZip accepts a reader handle too, as later tests also rely on.
  zCloseZip(z);
  // The writer, closed after the refused calls, still yields an archive with no entries that
  // parses.
  EXPECT_EQ(ParseArchive(ReadHost("w.zip")).ok, true);
}

TEST_F(ZipReaderTest, NamesAreUtf8OrInTheAnsiCodePage) {
  // Python's zipfile stores a non-ASCII name as UTF-8 and sets the UTF-8 flag bit for it.
  MakeWithPython("u.zip", "    z.writestr('na\\u00efve-\\u00fc.txt', 'utf8')\n");
  // The agent's writer stores names in the ANSI code page (Windows-1252).
  ZipHandle* w = zCreateZip(L"\\a.zip", nullptr);
  ASSERT_NE(w, nullptr);
  char data[] = "ansi";
  // The writer stores é as byte 0xE9 and € as byte 0x80, which the raw check on the next line
  // confirms.
  ASSERT_EQ(ZipWriterAddInternal(w, L"caf\u00e9 \u20ac.txt", data, 4, ZIP_MEMORY), ZR_OK);
  ASSERT_EQ(zCloseZip(w), ZR_OK);
  EXPECT_EQ(ParseArchive(ReadHost("a.zip")).entries.at(0).name, "caf\xe9 \x80.txt");
  struct {
    const wchar_t* archive;
    const wchar_t* name;
  } cases[] = {{L"\\u.zip", L"na\u00efve-\u00fc.txt"}, {L"\\a.zip", L"caf\u00e9 \u20ac.txt"}};
  // The reader must bring back the same wide name whether the archive stored it as UTF-8 or in the
  // ANSI code page.
  for (const auto& c : cases) {
    ZipHandle* z = OpenZip(c.archive, nullptr);
    ASSERT_NE(z, nullptr);
    ZipEntryInfo e;
    EXPECT_EQ(GetZipItem(z, 0, &e), ZR_OK);
    EXPECT_EQ(Name(e), c.name);
    EXPECT_EQ(zCloseZip(z), ZR_OK);
  }
}

TEST_F(ZipReaderTest, AttributesFollowTheHostSystem) {
  // create_system 3 is Unix, which keeps st_mode in the top 16 bits of external_attr; systems 0,
  // 11 and 14 keep DOS-style attribute bits in the low byte.
  MakeWithPython("attr.zip", R"(
    def add(name, system, attr, data=''):
        i = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))
        i.create_system = system
        i.external_attr = attr
        z.writestr(i, data)
    add('unix-ro.txt', 3, 0o100444 << 16)
    add('unix-rw.txt', 3, 0o100644 << 16)
    add('unix-dir/', 3, (0o40755 << 16) | 0x10)
    add('dos-ro.txt', 0, 0x21)
    add('dos-hidden.txt', 0, 0x06)
    add('ntfs-dir/', 11, 0x10)
    add('vfat.txt', 14, 0x20)
)");
  ZipHandle* z = OpenZip(L"\\attr.zip", nullptr);
  ASSERT_NE(z, nullptr);
  // For the Unix entries, mode 0o444 gives READONLY where 0o644 does not, and ARCHIVE is added.
  // The other entries pass their low byte through: 0x21 is ARCHIVE with READONLY, 0x06 is HIDDEN
  // with SYSTEM and no ARCHIVE, and 0x10 alone stays DIRECTORY.
  const DWORD expected[] = {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY,
                            FILE_ATTRIBUTE_ARCHIVE,
                            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DIRECTORY,
                            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY,
                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
                            FILE_ATTRIBUTE_DIRECTORY,
                            FILE_ATTRIBUTE_ARCHIVE};
  for (int i = 0; i < 7; ++i) {
    ZipEntryInfo e;
    ASSERT_EQ(GetZipItem(z, i, &e), ZR_OK);
    EXPECT_EQ(e.attributes, expected[i]) << plat::WideToUtf8(e.name);
    // Folders are made as folders, files carry their read-only bit.
    ASSERT_EQ(UnzipItem(z, i, (L"\\out\\" + Name(e)).c_str()), ZR_OK);
  }
  CloseZipReader(z);
  // The directory entries were made as folders, checked on the host side.
  EXPECT_TRUE(std::filesystem::is_directory(Host("out/unix-dir")));
  EXPECT_TRUE(std::filesystem::is_directory(Host("out/ntfs-dir")));
  EXPECT_NE(GetFileAttributesW(L"\\out\\unix-ro.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(GetFileAttributesW(L"\\out\\unix-rw.txt") & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(ZipReaderTest, ExtendedTimestampsReplaceTheDosTime) {
  // Unix seconds for the three extended times; every entry's DOS time is 2020-01-02 03:04:06, so a
  // fallback to it is easy to tell apart.
  const int64_t mod = 1741947631, acc = 1741940000, cre = 1700000000;
  // Each extra field is built by hand: 'UT', a 16-bit length, a flag byte (1 modification, 2
  // access, 4 creation), then a 32-bit time for each flagged field in that order.
  MakeWithPython("ut.zip", "    m, a, c = " + std::to_string(mod) + ", " + std::to_string(acc) + ", " +
                               std::to_string(cre) + R"(
    i = zipfile.ZipInfo('mod-only.txt', (2020, 1, 2, 3, 4, 6))
    i.extra = b'UT' + struct.pack('<HBi', 5, 1, m)
    z.writestr(i, 'm')
    i = zipfile.ZipInfo('all.txt', (2020, 1, 2, 3, 4, 6))
    i.extra = b'XY' + struct.pack('<H', 2) + b'..' + b'UT' + struct.pack('<HBiii', 13, 7, m, a, c)
    z.writestr(i, 'a')
    i = zipfile.ZipInfo('cut.txt', (2020, 1, 2, 3, 4, 6))
    i.extra = b'UT' + struct.pack('<HBi', 5, 3, m)
    z.writestr(i, 'c')
    i = zipfile.ZipInfo('overlong.txt', (2020, 1, 2, 3, 4, 6))
    i.extra = b'XY' + struct.pack('<H', 60000) + b'.' * 3 + b'UT' + struct.pack('<HBi', 5, 1, m)
    z.writestr(i, 'o')
)");
  ZipHandle* z = OpenZip(L"\\ut.zip", nullptr);
  ASSERT_NE(z, nullptr);
  // The DOS date packs year minus 1980 from bit 9 up, the month in bits 5 to 8 and the day below.
  // The time packs hours, minutes and seconds halved, so 3 in the low field means 6 seconds,
  // matching the Python tuple.
  const FILETIME dos = ZipDosTimeToFileTime(WORD(((2020 - 1980) << 9) | (1 << 5) | 2), WORD((3 << 11) | (4 << 5) | 3));
  auto secs = [](const FILETIME& ft) { return plat::FileTimeToUnixSeconds(ft); };
  ZipEntryInfo e;
  // mod-only.txt: only the modification time is present, so access and creation fall back to the
  // DOS time.
  ASSERT_EQ(GetZipItem(z, 0, &e), ZR_OK);
  EXPECT_EQ(secs(e.modificationTime), mod);
  EXPECT_EQ(secs(e.accessTime), secs(dos));
  EXPECT_EQ(secs(e.creationTime), secs(dos));
  // all.txt: a foreign XY block of 2 bytes is skipped first, then flags 7 supply all three times.
  ASSERT_EQ(GetZipItem(z, 1, &e), ZR_OK);
  EXPECT_EQ(secs(e.modificationTime), mod);
  EXPECT_EQ(secs(e.accessTime), acc);
  EXPECT_EQ(secs(e.creationTime), cre);
  // The access time is announced but missing: only what lies inside the field is taken.
  ASSERT_EQ(GetZipItem(z, 2, &e), ZR_OK);
  EXPECT_EQ(secs(e.modificationTime), mod);
  EXPECT_EQ(secs(e.accessTime), secs(dos));
  // A block claiming more than the field holds ends the walk.
  ASSERT_EQ(GetZipItem(z, 3, &e), ZR_OK);
  // overlong.txt: XY claims 60000 bytes with only 3 present, so the UT block behind it is never
  // reached and the DOS time stays.
  EXPECT_EQ(secs(e.modificationTime), secs(dos));
  // The extracted file gets the modification time.
  ASSERT_EQ(UnzipItem(z, 1, L"\\all.txt"), ZR_OK);
  CloseZipReader(z);
  struct stat st;
  ASSERT_EQ(stat(Host("all.txt").c_str(), &st), 0);
  EXPECT_EQ(int64_t(st.st_mtime), mod);
}

TEST(ZipDosTime, IsLocalTimeTurnedIntoUtc) {
  // In a child, so that the time zone of this process stays as it is.
  EXPECT_EQ(testsupport::RunInChild([] {
              // With TZ set to UTC, the local DOS wall clock equals UTC, so the expected seconds
              // do not depend on the machine's zone.
              setenv("TZ", "UTC", 1);
              tzset();
              const FILETIME ft = ZipDosTimeToFileTime(0x5A6E, 0x528F);
              // A date with month 0 is not a valid date and yields an all-zero FILETIME instead of
              // a time.
              const FILETIME bad = ZipDosTimeToFileTime(0x5A00, 0);  // month 0
              // The child answers 0 only when both checks hold.
              return plat::FileTimeToUnixSeconds(ft) == 1741947630 && plat::FileTimeToInt64(bad) == 0 ? 0 : 1;
            }),
            0);
}

// Every field of the DOS date and time, months above 7 and days and hours at their ends included.
TEST(ZipDosTime, EveryFieldIsReadWhole) {
  struct Case {
    WORD date, time;
    int64_t utc;  // seconds since 1970
  };
  // The cases cover months on both sides of bit 3, the last day of a month, hour 23, 58 seconds,
  // and the first and last years a 7-bit field can hold, 1980 and 2107.
  static const Case cases[] = {
      {0x599F, 0xBF7D, 1735689598},  // 2024-12-31 23:59:58
      {0x5701, 0x0000, 1690848000},  // 2023-08-01 00:00:00
      {0x5B4F, 0x63C5, 1760531410},  // 2025-10-15 12:30:10
      {0x557E, 0x30E4, 1669788428},  // 2022-11-30 06:07:08
      {0x5329, 0x4924, 1631178548},  // 2021-09-09 09:09:08
      {0x0021, 0x0000, 315532800},   // 1980-01-01 00:00:00
      {0xFF9F, 0xBF7D, 4354819198},  // 2107-12-31 23:59:58
  };
  // In a child, so that the time zone of this process stays as it is. It answers with the number
  // of the first case that fails.
  EXPECT_EQ(testsupport::RunInChild([] {
              setenv("TZ", "UTC", 1);
              tzset();
              for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
                const FILETIME ft = ZipDosTimeToFileTime(cases[i].date, cases[i].time);
                // Returning i plus 1 keeps 0 for success, so a failure names the first wrong case
                // counted from 1.
                if (plat::FileTimeToUnixSeconds(ft) != cases[i].utc) return int(i) + 1;
              }
              return 0;
            }),
            0);
}

TEST_F(ZipReaderTest, RepeatedRequestIsAnsweredFromTheCache) {
  MakeWithPython("c.zip", R"(
    z.writestr('first.txt', 'first')
    z.writestr('second.txt', 'second')
)");
  std::string bytes = ReadHost("c.zip");
  // The reader works on bytes in place: the test relies on the later change to bytes[0] being
  // seen, so bytes must outlive z.
  ZipHandle* z = OpenZipInternal(&bytes[0], DWORD(bytes.size()), ZIP_MEMORY, nullptr);
  ASSERT_NE(z, nullptr);
  ZipEntryInfo e;
  ASSERT_EQ(GetZipItem(z, 0, &e), ZR_OK);
  bytes[0] = 'X';  // the first local header no longer agrees
  // A repeat request for the entry read last is answered from the record kept from the first
  // request, so the broken local header is not read again.
  ASSERT_EQ(GetZipItem(z, 0, &e), ZR_OK);
  EXPECT_EQ(Name(e), L"first.txt");
  ASSERT_EQ(GetZipItem(z, 1, &e), ZR_OK);
  // Once entry 1 has replaced the kept record, entry 0 is read from the bytes again, and its local
  // header signature no longer matches.
  EXPECT_EQ(GetZipItem(z, 0, &e), ZR_CORRUPT);
  CloseZipReader(z);
}

// The read() calls the process has made so far (Linux counts them in /proc/self/io).
long ReadCalls() {
  // Returns -1 when the file cannot be read or has no syscr line, which the callers' ASSERT_GE
  // turns into a failure.
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = -1;
  // Each line is a key ending in a colon followed by a number, so reading pairs of words walks the
  // whole file.
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

// The library reads headers a few bytes at a time: those reads are served from memory, so an
// archive of many small entries costs a few reads of the file, not a few per entry.
TEST_F(ZipReaderTest, ManySmallEntriesTakeFewReadsOfTheFile) {
  // 300 entries spread over five folders, each 'entry <i> ' repeated 20 times, at most 200 bytes,
  // which fits in the 4096-byte buf.
  MakeWithPython("many.zip", R"(
    for i in range(300):
        z.writestr('d%d/f%d.txt' % (i % 5, i), ('entry %d ' % i) * 20)
)");
  ZipHandle* z = OpenZip(L"\\many.zip", nullptr);
  ASSERT_NE(z, nullptr);
  // Counting starts after the open, so only the listing and extraction of entries is measured.
  const long before = ReadCalls();
  ASSERT_GE(before, 0);
  char buf[4096];
  for (int i = 0; i < 300; ++i) {
    ZipEntryInfo e;
    ASSERT_EQ(GetZipItem(z, i, &e), ZR_OK);
    ASSERT_EQ(UnzipItemInternal(z, i, buf, sizeof buf, ZIP_MEMORY), ZR_OK) << i;
    const std::string want = [i] {
      std::string s;
      for (int k = 0; k < 20; ++k) s += "entry " + std::to_string(i) + " ";
      return s;
    }();
    ASSERT_EQ(std::string(buf, want.size()), want) << i;
  }
  const long reads = ReadCalls() - before;
  CloseZipReader(z);
  // Under 30 reads for 300 entries shows headers and small data come from buffered chunks; even
  // one read per entry would reach 300.
  EXPECT_LT(reads, 30);
}

// Opening looks for the end records backwards from the end of the file, a little at a time: those
// steps are served from memory too.
TEST_F(ZipReaderTest, OpeningALargeArchiveTakesFewReadsOfTheFile) {
  // The 60000-byte comment puts the end record that far back from the end of the file, so the
  // backwards search must cover a wide span.
  MakeWithPython("large.zip", R"(
    z.writestr(zipfile.ZipInfo('noise.bin'), bytes((i * 7919 + i // 251) % 256 for i in range(300000)))
    z.comment = b'c' * 60000
)");
  // The count brackets OpenZip alone.
  const long before = ReadCalls();
  ASSERT_GE(before, 0);
  ZipHandle* z = OpenZip(L"\\large.zip", nullptr);
  const long reads = ReadCalls() - before;
  ASSERT_NE(z, nullptr);
  ZipEntryInfo e;
  EXPECT_EQ(GetZipItem(z, 0, &e), ZR_OK);
  EXPECT_EQ(e.uncompressedSize, 300000);
  CloseZipReader(z);
  EXPECT_LT(reads, 12);
}

TEST_F(ZipReaderTest, ExtractionCreatesFoldersAndUsesTheRoot) {
  MakeWithPython("p.zip", R"(
    z.writestr('c.txt', 'see')
)");
  ZipHandle* z = OpenZip(L"\\p.zip", nullptr);
  ASSERT_NE(z, nullptr);
  // A target with a leading backslash and a relative one both resolve under the device root, and
  // the missing folders a and b are created.
  EXPECT_EQ(UnzipItem(z, 0, L"\\a\\b\\c.txt"), ZR_OK);
  EXPECT_EQ(UnzipItem(z, 0, L"x.txt"), ZR_OK);
  EXPECT_EQ(UnzipItem(z, 0, L"rel/y.txt"), ZR_OK);
  HANDLE h = CreateFileW(L"\\h.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // With ZIP_HANDLE the entry goes to the caller's open handle, here a fresh h.txt.
  EXPECT_EQ(UnzipItemInternal(z, 0, h, 0, ZIP_HANDLE), ZR_OK);
  CloseHandle(h);
  CloseZipReader(z);
  EXPECT_EQ(ReadHost("a/b/c.txt"), "see");
  EXPECT_EQ(ReadHost("x.txt"), "see");
  EXPECT_EQ(ReadHost("rel/y.txt"), "see");
  EXPECT_EQ(ReadHost("h.txt"), "see");
}

// Folders are made from the deepest missing level up; those there already, in any case, are used.
TEST_F(ZipReaderTest, ExtractionMakesOnlyTheMissingLevels) {
  MakeWithPython("q.zip", R"(
    z.writestr('q.txt', 'queue')
    z.writestr('dir/', '')
)");
  // Base exists beforehand with a capital B, while the targets spell it base or BASE.
  ASSERT_TRUE(CreateDirectoryW(L"\\Base", nullptr));
  ZipHandle* z = OpenZip(L"\\q.zip", nullptr);
  ASSERT_NE(z, nullptr);
  struct Case {
    int entry;
    const wchar_t* target;
    DWORD result;
  } cases[] = {
      {0, L"\\base\\one\\two\\three\\q.txt", ZR_OK},
      {0, L"\\BASE\\ONE\\two\\Q2.txt", ZR_OK},
      {0, L"\\base\\one\\Four\\q.txt", ZR_OK},
      {1, L"\\base\\five\\six\\", ZR_OK},
      {0, L"\\base\\one\\two\\three\\q.txt\\q.txt", ZR_NOFILE},  // a file holds the folder's name
  };
  // Existing levels are matched without regard to case, so every case reuses Base, and later ones
  // reuse one; new levels take the target's spelling, such as Four. Entry 1 is a folder entry, so
  // its target with a trailing separator becomes a folder. The last target runs through q.txt,
  // which is a file, so ZR_NOFILE comes back.
  for (const auto& c : cases) EXPECT_EQ(UnzipItem(z, c.entry, c.target), c.result) << plat::WideToUtf8(c.target);
  // A folder the reader made may be gone, and one inside it may have been made by someone else.
  std::filesystem::remove_all(Root() + "/Base/one/Four");
  ASSERT_TRUE(std::filesystem::create_directory(Root() + "/Base/one/two/Seven"));
  EXPECT_EQ(UnzipItem(z, 0, L"\\base\\one\\Four\\q.txt"), ZR_OK);
  // seven matches the Seven made outside the reader, so the file goes there and no second folder
  // appears.
  EXPECT_EQ(UnzipItem(z, 0, L"\\base\\one\\two\\seven\\q.txt"), ZR_OK);
  CloseZipReader(z);
  EXPECT_EQ(ReadHost("Base/one/two/Seven/q.txt"), "queue");
  EXPECT_EQ(ReadHost("Base/one/two/three/q.txt"), "queue");
  EXPECT_EQ(ReadHost("Base/one/two/Q2.txt"), "queue");
  EXPECT_EQ(ReadHost("Base/one/Four/q.txt"), "queue");
  EXPECT_TRUE(std::filesystem::is_directory(Root() + "/Base/five/six"));
  // No stray file exists anywhere: the failed case left nothing, and the folder entry produced no
  // file.
  EXPECT_EQ(HostFiles(), (std::set<std::string>{"q.zip", "Base/one/two/three/q.txt", "Base/one/two/Q2.txt",
                                                "Base/one/Four/q.txt", "Base/one/two/Seven/q.txt"}));
}

TEST_F(ZipReaderTest, ExtractionToMemoryComesInPieces) {
  const std::string big = Text(21, 40000);
  WriteHost("big.txt", big);
  MakeWithPython("m.zip", R"(
    z.write('big.txt')
    z.writestr('small.txt', 'tiny')
)");
  ZipHandle* z = OpenZip(L"\\m.zip", nullptr);
  ASSERT_NE(z, nullptr);
  std::vector<char> buf(16384);
  std::string out;
  std::vector<DWORD> codes;
  // Repeated calls for the same entry continue where the last one stopped and return ZR_MORE while
  // data remains; the buffer is cleared first so bytes past the end of the last chunk are zeros.
  for (DWORD rc = ZR_MORE; rc == ZR_MORE;) {
    std::fill(buf.begin(), buf.end(), 0);
    rc = UnzipItemInternal(z, 0, buf.data(), DWORD(buf.size()), ZIP_MEMORY);
    codes.push_back(rc);
    // min trims each append to what big still lacks, since the final call fills only part of the
    // buffer.
    out.append(buf.data(), std::min<size_t>(buf.size(), big.size() - out.size()));
  }
  // Three codes mean the entry needs more than two 16384-byte chunks and no more than three.
  EXPECT_EQ(codes, (std::vector<DWORD>{ZR_MORE, ZR_MORE, ZR_OK}));
  EXPECT_EQ(out, big);
  // Another request in between closes the open entry; a new start reads from the beginning.
  EXPECT_EQ(UnzipItemInternal(z, 0, buf.data(), 100, ZIP_MEMORY), ZR_MORE);
  ZipEntryInfo e;
  EXPECT_EQ(GetZipItem(z, 1, &e), ZR_OK);
  EXPECT_EQ(UnzipItemInternal(z, 1, buf.data(), DWORD(buf.size()), ZIP_MEMORY), ZR_OK);
  EXPECT_EQ(std::string(buf.data(), 4), "tiny");
  EXPECT_EQ(UnzipItemInternal(z, 0, buf.data(), 100, ZIP_MEMORY), ZR_MORE);
  EXPECT_EQ(std::string(buf.data(), 100), big.substr(0, 100));
  // A null buffer is refused even though the size is not zero.
  EXPECT_EQ(UnzipItemInternal(z, 0, nullptr, 100, ZIP_MEMORY), ZR_ARGS);
  CloseZipReader(z);
}

TEST_F(ZipReaderTest, DamagedArchivesGiveErrorsNeverSuccess) {
  const std::string text = Text(31, 30000);
  const std::string raw = RandomBytes(32, 5000);
  WriteHost("t.txt", text);
  WriteHost("r.bin", raw);
  MakeWithPython("good.zip", R"(
    z.write('t.txt')
    z.write('r.bin', compress_type=zipfile.ZIP_STORED)
)");
  const std::string good = ReadHost("good.zip");
  Archive a = ParseArchive(good);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 2u);

  struct Damage {
    const char* what;
    std::string bytes;
    int entry;
    DWORD item, file;  // results of GetZipItem and UnzipItem
  };
  std::vector<Damage> cases;
  for (int i = 0; i < 2; ++i) {
    const CentralHeader& c = a.entries[i];
    // The local header has 30 fixed bytes followed by the name and the extra field, so data starts
    // here; flipping a byte in the middle of the data leaves every header intact.
    const size_t data = c.offset + 30 + c.local.name.size() + c.local.extra.size();
    std::string flipped = good;
    flipped[data + c.csize / 2] ^= 0x5A;
    // With the central directory untouched, listing succeeds and only extraction fails, with
    // ZR_FLATE for both the deflated and the stored entry.
    cases.push_back({i ? "stored byte flipped" : "deflated byte flipped", flipped, i, ZR_OK, ZR_FLATE});
    std::string method = good;
    // Byte 8 of the local header is the low byte of the method: XOR 8 turns deflate (8) into
    // stored (0) and stored into deflate, so the local and central records disagree.
    method[c.offset + 8] ^= 8;  // the local header names another method
    cases.push_back({"local header disagrees", method, i, ZR_CORRUPT, ZR_CORRUPT});
  }
  // Both headers promise one byte more than the stored entry holds.
  std::string longer = good;
  // Offsets 20 and 24 of the central header and 18 and 22 of the local header hold the compressed
  // and uncompressed sizes; the low byte of each is raised by one.
  for (size_t at : {a.entries[1].position + 20, a.entries[1].position + 24, size_t(a.entries[1].offset) + 18,
                    size_t(a.entries[1].offset) + 22})
    longer[at] = char(uint8_t(longer[at]) + 1);
  cases.push_back({"sizes beyond the data", longer, 1, ZR_OK, ZR_FLATE});
  // A deflated entry whose sizes both say one byte less: the data is cut short.
  std::string shorter = good;
  // Offset 24 of the central header and 22 of the local header hold the uncompressed size.
  for (size_t at : {a.entries[0].position + 24, size_t(a.entries[0].offset) + 22})
    shorter[at] = char(uint8_t(shorter[at]) - 1);
  cases.push_back({"size short of the data", shorter, 0, ZR_OK, ZR_FLATE});

  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    WriteHost("bad.zip", d.bytes);
    // Every damaged copy must still open, since the end record is intact in each.
    ZipHandle* z = OpenZip(L"\\bad.zip", nullptr);
    EXPECT_NE(z, nullptr);
    if (!z) continue;
    ZipEntryInfo e;
    EXPECT_EQ(GetZipItem(z, d.entry, &e), d.item);
    EXPECT_EQ(UnzipItem(z, d.entry, L"\\out.bin"), d.file);
    std::vector<char> buf(4096);
    DWORD rc = ZR_MORE;
    // The guard stops after 100 calls in case ZR_MORE never ends; whatever comes last must not be
    // ZR_OK.
    for (int guard = 0; rc == ZR_MORE && guard < 100; ++guard)
      rc = UnzipItemInternal(z, d.entry, buf.data(), DWORD(buf.size()), ZIP_MEMORY);
    EXPECT_NE(rc, ZR_OK);
    EXPECT_EQ(CloseZipReader(z), ZR_OK);
  }

  // Cut archives and files that are no archive do not open.
  for (size_t cut : {good.size() / 2, good.size() - 23, size_t(0)}) {
    WriteHost("cut.zip", good.substr(0, cut));
    EXPECT_EQ(OpenZip(L"\\cut.zip", nullptr), nullptr) << cut;
  }
  // Bytes taken out of the middle: whatever opens, no entry comes out whole.
  WriteHost("cut.zip", good.substr(0, 100) + good.substr(200));
  if (ZipHandle* z = OpenZip(L"\\cut.zip", nullptr)) {
    EXPECT_NE(UnzipItem(z, 0, L"\\cut0"), ZR_OK);
    EXPECT_NE(UnzipItem(z, 1, L"\\cut1"), ZR_OK);
    CloseZipReader(z);
  }
  // Plain text holds no end record, and a missing file gives nothing to open.
  WriteHost("text.zip", text);
  EXPECT_EQ(OpenZip(L"\\text.zip", nullptr), nullptr);
  EXPECT_EQ(OpenZip(L"\\missing.zip", nullptr), nullptr);
}

TEST_F(ZipReaderTest, InfoZipArchiveIsExtractedWithAttributesAndTimes) {
  WriteHost("in/notes.txt", Text(41, 12000));
  WriteHost("in/sub/data.bin", RandomBytes(42, 3000));
  WriteHost("in/sub/ro.txt", "read only");
  WriteHost("in/empty.txt", "");
  // Sets notes.txt's times; 1650000000 must come back as the modification time, both in the entry
  // and on the extracted file.
  SetHostTimes("in/notes.txt", 1600000000, 1650000000);
  ASSERT_EQ(chmod(Host("in/sub/ro.txt").c_str(), 0444), 0);
  // zip -r from inside in/ stores paths relative to it, including a sub/ folder entry, and keeps
  // Unix modes, so ro.txt arrives read-only.
  CommandResult r = RunCommand("cd '" + Host("in") + "' && zip -q -r ../iz.zip .");
  ASSERT_EQ(r.status, 0) << r.out;

  ZipHandle* z = OpenZip(L"\\iz.zip", nullptr);
  ASSERT_NE(z, nullptr);
  ZipEntryInfo all;
  ASSERT_EQ(GetZipItem(z, -1, &all), ZR_OK);
  ASSERT_GE(all.index, 5);  // the files and the folder "sub/"
  for (int i = 0; i < all.index; ++i) {
    ZipEntryInfo e;
    ASSERT_EQ(GetZipItem(z, i, &e), ZR_OK);
    ASSERT_EQ(UnzipItem(z, i, (L"\\out\\" + Name(e)).c_str()), ZR_OK) << plat::WideToUtf8(e.name);
    if (Name(e) == L"notes.txt") {
      EXPECT_EQ(plat::FileTimeToUnixSeconds(e.modificationTime), 1650000000);
    }
  }
  CloseZipReader(z);
  EXPECT_EQ(ReadHost("out/notes.txt"), ReadHost("in/notes.txt"));
  EXPECT_EQ(ReadHost("out/sub/data.bin"), ReadHost("in/sub/data.bin"));
  // An empty entry extracts to an empty file.
  EXPECT_EQ(ReadHost("out/empty.txt"), "");
  EXPECT_NE(GetFileAttributesW(L"\\out\\sub\\ro.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  WIN32_FILE_ATTRIBUTE_DATA d;
  ASSERT_TRUE(GetFileAttributesExW(L"\\out\\notes.txt", GetFileExInfoStandard, &d));
  EXPECT_EQ(plat::FileTimeToUnixSeconds(d.ftLastWriteTime), 1650000000);
}

TEST_F(ZipReaderTest, PasswordsAreCheckedBeforeTheData) {
  WriteHost("in/s.txt", Text(51, 9000));
  WriteHost("in/k.bin", RandomBytes(52, 700));
  // zip -P encrypts both entries with the classic ZIP scheme under the password pass.
  CommandResult r = RunCommand("cd '" + Host("in") + "' && zip -q -P pass ../enc.zip s.txt k.bin");
  ASSERT_EQ(r.status, 0) << r.out;
  struct {
    const char* password;
    DWORD expected;
  } cases[] = {{"pass", ZR_OK}, {"wrong", ZR_PASSWORD}, {nullptr, ZR_PASSWORD}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password ? c.password : "(none)");
    ZipHandle* z = OpenZip(L"\\enc.zip", c.password);
    ASSERT_NE(z, nullptr);
    // Entry 0 goes to a file and entry 1 to memory, so both extraction paths check the password.
    EXPECT_EQ(UnzipItem(z, 0, L"\\out\\s.txt"), c.expected);
    std::vector<char> buf(1000);
    EXPECT_EQ(UnzipItemInternal(z, 1, buf.data(), DWORD(buf.size()), ZIP_MEMORY), c.expected);
    if (c.expected == ZR_OK) {
      EXPECT_EQ(ReadHost("out/s.txt"), ReadHost("in/s.txt"));
      EXPECT_EQ(std::string(buf.data(), 700), ReadHost("in/k.bin"));
    }
    CloseZipReader(z);
  }
}

TEST_F(ZipReaderTest, SourcesAreFilesHandlesOrMemoryAndAreReleasedAtClose) {
  MakeWithPython("s.zip", R"(
    z.writestr('s.txt', 'source')
)");
  const std::string bytes = ReadHost("s.zip");
  // A handle that stands after a prefix: the archive starts there.
  WriteHost("prefixed.bin", "PREFIX" + bytes);
  HANDLE h = CreateFileW(L"\\prefixed.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The handle is moved past the six bytes of PREFIX, and OpenZipInternal with ZIP_HANDLE takes
  // that position as the start of the archive.
  ASSERT_NE(SetFilePointer(h, 6, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  std::string copy = bytes;
  // Three sources: a path, the caller's handle, and a memory copy that must stay alive while its
  // reader is open.
  ZipHandle* handles[] = {OpenZip(L"\\s.zip", nullptr), OpenZipInternal(h, 0, ZIP_HANDLE, nullptr),
                          OpenZipInternal(&copy[0], DWORD(copy.size()), ZIP_MEMORY, nullptr)};
  for (ZipHandle* z : handles) {
    ASSERT_NE(z, nullptr);
    char buf[16] = {0};
    EXPECT_EQ(UnzipItemInternal(z, 0, buf, sizeof buf, ZIP_MEMORY), ZR_OK);
    EXPECT_STREQ(buf, "source");
  }
  // While open the archive is in use; once closed it can go.
  EXPECT_FALSE(DeleteFileW(L"\\s.zip"));
  for (ZipHandle* z : handles) EXPECT_EQ(CloseZipReader(z), ZR_OK);
  EXPECT_TRUE(DeleteFileW(L"\\s.zip"));
  // The caller's handle stays open and usable.
  EXPECT_NE(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  CloseHandle(h);
  // Source kind 7 is refused with a null handle.
  EXPECT_EQ(OpenZipInternal(nullptr, 0, 7, nullptr), nullptr);
}

}  // namespace

namespace {

TEST_F(ZipReaderTest, MethodsOtherThanStoreAndDeflateWriteNothing) {
  // bzip2 is method 12, which the reader does not decode; the stored entry beside it shows the
  // failure stays with that one entry.
  MakeWithPython("methods.zip", R"(
    z.writestr(zipfile.ZipInfo('bz.txt'), 'bzip2 data ' * 200, compress_type=zipfile.ZIP_BZIP2)
    z.writestr(zipfile.ZipInfo('plain.txt'), 'stored data', compress_type=zipfile.ZIP_STORED)
)");
  ZipHandle* z = OpenZip(L"\\methods.zip", nullptr);
  ASSERT_NE(z, nullptr);
  // An unsupported method gives ZR_FLATE.
  EXPECT_EQ(UnzipItem(z, 0, L"\\out\\bz.txt"), ZR_FLATE);
  EXPECT_EQ(UnzipItem(z, 1, L"\\out\\plain.txt"), ZR_OK);
  EXPECT_EQ(CloseZipReader(z), ZR_OK);
  // The target is made before the entry is opened; none of the entry's raw data reaches it.
  EXPECT_EQ(ReadHost("out/bz.txt"), "");
  EXPECT_EQ(ReadHost("out/plain.txt"), "stored data");
}

}  // namespace
