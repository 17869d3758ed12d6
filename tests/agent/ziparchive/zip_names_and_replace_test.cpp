// Entry names that do not fit the entry record or the ANSI code page, archives without entries,
// damaged entries over existing files, and extended timestamps among other extra blocks; checked
// against Python's zipfile and Info-ZIP as peers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "AgentLogger.h"
#include "UnzipAll.h"
#include "ZipArchive.h"
#include "ZipReader.h"
#include "zip_test_util.h"

using namespace ziptest;

namespace {

class ZipNamesTest : public DeviceRootTest {
 protected:
  void TearDown() override {
    CAgentLogger::Shutdown();
    DeviceRootTest::TearDown();
  }

  void MakeWithPython(const std::string& archive, const std::string& body) {
    CommandResult r = Python("import zipfile, struct\nwith zipfile.ZipFile('" + archive +
                             "', 'w', zipfile.ZIP_DEFLATED) as z:\n" + body);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  std::string Log() {
    CAgentLogger::Flush();
    return ReadHost("Osprel.LOG");
  }

  // Regular files and folders below a host folder, relative to it.
  std::set<std::string> Tree(const std::string& rel) {
    std::set<std::string> all;
    if (!HostExists(rel)) return all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Host(rel)))
      all.insert(std::filesystem::relative(e.path(), Host(rel)).string());
    return all;
  }
};

// The entry record holds a name of at most 259 characters; a longer name is refused, never cut
// (a cut name may end in a separator and then reads as a folder).
TEST_F(ZipNamesTest, NamesThatDoNotFitTheRecordAreRefused) {
  const std::string fits = std::string(255, 'n') + ".txt";                       // 259 bytes
  const std::string limit = std::string(256, 'n') + ".txt";                      // 260 bytes
  std::string folderAtCut;                                                       // cut at 260: ends in '/'
  for (int i = 0; i < 150; ++i) folderAtCut += "d/";
  folderAtCut += "f.txt";
  MakeWithPython("long.zip", "    z.writestr('" + fits + "', 'a')\n    z.writestr('" + limit +
                                 "', 'b')\n    z.writestr('" + folderAtCut + "', 'c')\n");
  struct {
    int index;
    DWORD code;
    std::string name;
  } cases[] = {{0, ZR_OK, fits}, {1, ZR_ARGS, ""}, {2, ZR_ARGS, ""}};
  ZipHandle* z = OpenZip(L"\\long.zip", nullptr);
  ASSERT_NE(z, nullptr);
  for (const auto& c : cases) {
    ZipEntryInfo e;
    EXPECT_EQ(GetZipItem(z, c.index, &e), c.code) << c.index;
    EXPECT_EQ(plat::WideToUtf8(e.name), c.name) << c.index;
    if (c.code != ZR_OK) {
      EXPECT_EQ(UnzipItem(z, c.index, L"\\x.txt"), c.code) << c.index;
      // The data itself is still there for a caller that does not need the name.
      char byte = 0;
      EXPECT_EQ(UnzipItemInternal(z, c.index, &byte, 1, ZIP_MEMORY), ZR_OK) << c.index;
      EXPECT_EQ(byte, c.index == 1 ? 'b' : 'c');
    }
  }
  EXPECT_FALSE(HostExists("x.txt"));
  CloseZipReader(z);

  // Unpacking all of an archive whose name would be cut to a folder fails and writes nothing.
  MakeWithPython("cut.zip", "    z.writestr('" + folderAtCut + "', 'data')\n");
  std::wstring last = L"untouched";
  EXPECT_EQ(unzipFileReturnOne(L"\\cut.zip", last, L"\\dest"), 0);
  EXPECT_EQ(Tree("dest"), std::set<std::string>());
  EXPECT_NE(Log().find("UnzipItem Failed.. Return(0x00010000)"), std::string::npos);
}

// A name with a zero byte inside would be cut at it: "dir/" and then a folder.
TEST_F(ZipNamesTest, NamesWithAZeroByteAreRefused) {
  MakeWithPython("nul.zip", "    z.writestr('dir/\\x01evil.txt', 'data')\n    z.writestr('after.txt', 'after')\n");
  std::string bytes = ReadHost("nul.zip");
  const std::string from("dir/\x01" "evil.txt"), to(std::string("dir/") + '\0' + "evil.txt");
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1))
    bytes.replace(at, from.size(), to);
  WriteHost("nul.zip", bytes);
  ZipHandle* z = OpenZip(L"\\nul.zip", nullptr);
  ASSERT_NE(z, nullptr);
  ZipEntryInfo e;
  EXPECT_EQ(GetZipItem(z, 0, &e), ZR_ARGS);
  EXPECT_EQ(GetZipItem(z, 1, &e), ZR_OK);
  EXPECT_EQ(std::wstring(e.name), L"after.txt");
  CloseZipReader(z);

  std::wstring last;
  EXPECT_EQ(unzipFileReturnOne(L"\\nul.zip", last, L"\\dest"), 0);
  EXPECT_EQ(Tree("dest"), std::set<std::string>());
}

// A name that Windows-1252 cannot hold goes as UTF-8 with general-purpose flag bit 11 (0x0800);
// one it can hold stays in the code page, unflagged.
TEST_F(ZipNamesTest, NamesOutsideTheCodePageAreWrittenAsFlaggedUtf8) {
  struct Name {
    std::wstring wide;
    std::string bytes;  // as stored in the archive
    uint16_t flag;
    bool folder;
  } names[] = {
      {L"caf\u00e9 \u20ac.txt", "caf\xe9 \x80.txt", 0, false},
      {L"\u65e5\u672c/\u8a9e.txt", "\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e.txt", 0x0800, false},
      {L"\u0141\u00f3d\u017a.txt", "\xc5\x81\xc3\xb3" "d\xc5\xba.txt", 0x0800, false},
      {L"\u03b1\u03b2", "\xce\xb1\xce\xb2/", 0x0800, true},
  };
  char data[] = "payload";
  for (const char* password : {static_cast<const char*>(nullptr), "pw"}) {
    SCOPED_TRACE(password ? "encrypted" : "plain");
    ZipHandle* w = zCreateZip(L"\\u.zip", password);
    ASSERT_NE(w, nullptr);
    for (const Name& n : names) {
      if (n.folder)
        ASSERT_EQ(ZipWriterAddInternal(w, n.wide.c_str(), nullptr, 0, ZIP_FOLDER), ZR_OK);
      else
        ASSERT_EQ(ZipWriterAddInternal(w, n.wide.c_str(), data, 7, ZIP_MEMORY), ZR_OK);
    }
    ASSERT_EQ(ZipWriterClose(w), ZR_OK);

    const Archive a = ParseArchive(ReadHost("u.zip"));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.entries.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(a.entries[i].name, names[i].bytes) << i;
      EXPECT_EQ(a.entries[i].local.name, names[i].bytes) << i;
      EXPECT_EQ(a.entries[i].flags & 0x0800, names[i].flag) << i;
      EXPECT_EQ(a.entries[i].local.flags & 0x0800, names[i].flag) << i;
    }

    // Our own reader gives the names back and extracts under them.
    ZipHandle* z = OpenZip(L"\\u.zip", password);
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 4; ++i) {
      ZipEntryInfo e;
      ASSERT_EQ(GetZipItem(z, i, &e), ZR_OK);
      EXPECT_EQ(std::wstring(e.name), names[i].folder ? names[i].wide + L"/" : names[i].wide) << i;
      EXPECT_EQ(UnzipItem(z, i, (L"\\own\\" + std::wstring(e.name)).c_str()), ZR_OK) << i;
    }
    CloseZipReader(z);
    EXPECT_EQ(ReadHost("own/\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e.txt"), "payload");
    EXPECT_EQ(ReadHost("own/\xc5\x81\xc3\xb3" "d\xc5\xba.txt"), "payload");
    EXPECT_TRUE(std::filesystem::is_directory(Host("own/\xce\xb1\xce\xb2")));

    // Python's zipfile reads the flagged names as they were given (and the others in its own
    // code page, 437, which is why they are compared as bytes).
    const std::string pwd = password ? std::string("b'") + password + "'" : "None";
    CommandResult py = Python(
        "import zipfile, sys\n"
        "z = zipfile.ZipFile('u.zip')\n"
        "for i in z.infolist():\n"
        "    d = b'' if i.is_dir() else z.read(i, pwd=" + pwd + ")\n"
        "    n = i.filename.encode('utf-8') if i.flag_bits & 0x800 else i.filename.encode('cp437')\n"
        "    sys.stdout.buffer.write(n + b'|' + d + b'\\n')\n");
    ASSERT_EQ(py.status, 0) << py.out;
    std::string expected;
    for (const Name& n : names)
      expected += (n.flag ? plat::WideToUtf8(n.wide) + (n.folder ? "/" : "") : n.bytes) +
                  (n.folder ? "|\n" : "|payload\n");
    EXPECT_EQ(py.out, expected);

    // Info-ZIP unzip extracts the flagged names under their characters.
    std::filesystem::remove_all(Host("peer"));
    CommandResult uz = RunCommand("cd " + testsupport::ShellQuote(Root()) + " && LC_ALL=C.UTF-8 unzip -q -o " +
                                  (password ? std::string("-P ") + password + " " : "") + "u.zip -d peer");
    ASSERT_EQ(uz.status, 0) << uz.out;
    EXPECT_EQ(ReadHost("peer/\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e.txt"), "payload");
    EXPECT_EQ(ReadHost("peer/\xc5\x81\xc3\xb3" "d\xc5\xba.txt"), "payload");
    EXPECT_TRUE(std::filesystem::is_directory(Host("peer/\xce\xb1\xce\xb2")));
  }
}

// A name that reads as UTF-8 only because of bit 11: Windows-1252 bytes would give other
// characters without it.
TEST_F(ZipNamesTest, ReaderHonoursTheUtf8Flag) {
  MakeWithPython("flag.zip", "    z.writestr('\\u00e0\\u00ff.txt', 'x')\n");
  const std::string bytes = ReadHost("flag.zip");
  const Archive a = ParseArchive(bytes);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.at(0).flags & 0x0800, 0x0800);
  ZipHandle* z = OpenZip(L"\\flag.zip", nullptr);
  ASSERT_NE(z, nullptr);
  ZipEntryInfo e;
  ASSERT_EQ(GetZipItem(z, 0, &e), ZR_OK);
  EXPECT_EQ(std::wstring(e.name), L"\u00e0\u00ff.txt");
  CloseZipReader(z);
}

// An archive without entries is a bare end record: our writer makes it, and the peers accept it.
TEST_F(ZipNamesTest, ArchivesWithoutEntriesOpenWithACountOfZero) {
  ZipHandle* w = zCreateZip(L"\\own.zip", nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(ZipWriterClose(w), ZR_OK);
  ASSERT_EQ(ReadHost("own.zip").size(), 22u);
  CommandResult py = Python(
      "import zipfile\n"
      "print(len(zipfile.ZipFile('own.zip').infolist()))\n"
      "with zipfile.ZipFile('commented.zip', 'w') as z:\n"
      "    z.comment = b'nothing inside'\n");
  ASSERT_EQ(py.status, 0) << py.out;
  EXPECT_EQ(py.out, "0\n");
  // Info-ZIP reads it as an empty archive (and says so with a warning status).
  CommandResult zi = RunCommand("cd " + testsupport::ShellQuote(Root()) + " && zipinfo own.zip");
  EXPECT_NE(zi.out.find("Zip file size: 22 bytes, number of entries: 0"), std::string::npos) << zi.out;

  const std::string own = ReadHost("own.zip");
  for (const char* file : {"own.zip", "commented.zip"}) {
    SCOPED_TRACE(file);
    const std::wstring path = L"\\" + plat::Utf8ToWide(file);
    ZipHandle* z = OpenZip(path.c_str(), nullptr);
    ASSERT_NE(z, nullptr);
    ZipEntryInfo e;
    e.index = 99;
    EXPECT_EQ(GetZipItem(z, -1, &e), ZR_OK);
    EXPECT_EQ(e.index, 0);
    EXPECT_EQ(GetZipItem(z, 0, &e), ZR_ARGS);
    EXPECT_EQ(UnzipItem(z, 0, L"\\x.txt"), ZR_ARGS);
    char byte;
    EXPECT_EQ(UnzipItemInternal(z, 0, &byte, 1, ZIP_MEMORY), ZR_ARGS);
    EXPECT_EQ(CloseZipReader(z), ZR_OK);
  }
  // The same from memory; an end record that claims an entry, or is followed by stray bytes,
  // is no archive.
  std::string claims = own;
  claims[8] = claims[10] = 1;
  struct {
    const char* what;
    std::string bytes;
    bool opens;
  } memory[] = {{"bare", own, true}, {"claims an entry", claims, false}, {"stray byte", own + "x", false}};
  for (auto& m : memory) {
    ZipHandle* z = OpenZipInternal(&m.bytes[0], DWORD(m.bytes.size()), ZIP_MEMORY, nullptr);
    EXPECT_EQ(z != nullptr, m.opens) << m.what;
    if (z) {
      ZipEntryInfo e;
      EXPECT_EQ(GetZipItem(z, -1, &e), ZR_OK);
      EXPECT_EQ(e.index, 0);
      CloseZipReader(z);
    }
  }

  // Unpacking all of it gives 0 and leaves the out string alone.
  std::wstring last = L"untouched";
  EXPECT_EQ(unzipFileReturnOne(L"\\own.zip", last, L"\\"), 0);
  EXPECT_EQ(last, L"untouched");
}

// A damaged entry is written beside its target and moved over it only when its CRC passed: an
// existing file stays as it was, and nothing is left behind.
TEST_F(ZipNamesTest, DamagedEntryLeavesTheExistingFileAsItWas) {
  const std::string text = Text(5, 20000);
  const std::string raw = RandomBytes(6, 3000);
  WriteHost("t.txt", text);
  WriteHost("r.bin", raw);
  MakeWithPython("good.zip", "    z.write('t.txt')\n    z.write('r.bin', compress_type=zipfile.ZIP_STORED)\n");
  const std::string good = ReadHost("good.zip");
  const Archive a = ParseArchive(good);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 2u);
  const char* targets[] = {"out/t.txt", "out/r.bin"};
  const std::string contents[] = {text, raw};

  for (int i = 0; i < 2; ++i) {
    const CentralHeader& c = a.entries[size_t(i)];
    std::string damaged = good;
    damaged[c.offset + 30 + c.local.name.size() + c.local.extra.size() + c.csize / 2] ^= 0x21;
    WriteHost("bad.zip", damaged);
    const std::wstring target = L"\\" + plat::Utf8ToWide(targets[i]);
    for (bool existing : {true, false}) {
      SCOPED_TRACE(std::string(targets[i]) + (existing ? " over an existing file" : " to a new file"));
      std::filesystem::remove_all(Host("out"));
      if (existing) WriteHost(targets[i], "the good old contents");
      ZipHandle* z = OpenZip(L"\\bad.zip", nullptr);
      ASSERT_NE(z, nullptr);
      EXPECT_EQ(UnzipItem(z, i, target.c_str()), ZR_FLATE);
      CloseZipReader(z);
      const std::set<std::string> expected =
          existing ? std::set<std::string>{targets[i] + 4} : std::set<std::string>{};
      EXPECT_EQ(Tree("out"), expected);
      if (existing) {
        EXPECT_EQ(ReadHost(targets[i]), "the good old contents");
      }
    }
  }

  // The whole entry replaces the existing file, and a read-only entry's file ends up read-only.
  CommandResult r = Python(
      "import zipfile\n"
      "with zipfile.ZipFile('ro.zip', 'w') as z:\n"
      "    i = zipfile.ZipInfo('t.txt', (2020, 5, 6, 7, 8, 10))\n"
      "    i.create_system = 0\n"
      "    i.external_attr = 0x21\n"
      "    z.writestr(i, 'new read-only contents')\n");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* archive : {"good.zip", "ro.zip"}) {
    SCOPED_TRACE(archive);
    std::filesystem::remove_all(Host("out"));
    WriteHost("out/t.txt", "the good old contents");
    ZipHandle* z = OpenZip((L"\\" + plat::Utf8ToWide(archive)).c_str(), nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(UnzipItem(z, 0, L"\\out\\t.txt"), ZR_OK);
    CloseZipReader(z);
    EXPECT_EQ(Tree("out"), std::set<std::string>{"t.txt"});
    const bool readOnly = std::string(archive) == "ro.zip";
    EXPECT_EQ(ReadHost("out/t.txt"), readOnly ? "new read-only contents" : text);
    EXPECT_EQ((GetFileAttributesW(L"\\out\\t.txt") & FILE_ATTRIBUTE_READONLY) != 0, readOnly);
  }
  // A read-only file in the way is not replaced.
  ZipHandle* z = OpenZip(L"\\good.zip", nullptr);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(UnzipItem(z, 0, L"\\out\\t.txt"), ZR_NOFILE);
  CloseZipReader(z);
  EXPECT_EQ(ReadHost("out/t.txt"), "new read-only contents");
  EXPECT_EQ(Tree("out"), std::set<std::string>{"t.txt"});
}

// The extended timestamp is read from its own block, whatever blocks come before or after it,
// and never from the bytes of the block that follows it.
TEST_F(ZipNamesTest, ExtendedTimestampAmongOtherExtraBlocks) {
  // Unix seconds of the "UT" block; the DOS time of every entry is 2020-05-06 07:08:10.
  const int64_t mtime = 1600000000, atime = 1600000100, ctime = 1600000200;
  MakeWithPython("x.zip", R"(
    def entry(name, extra):
        i = zipfile.ZipInfo(name, (2020, 5, 6, 7, 8, 10))
        i.extra = extra
        z.writestr(i, name)
    ut = lambda flags, *t: struct.pack('<HHB', 0x5455, 1 + 4 * len(t), flags) + b''.join(struct.pack('<i', x) for x in t)
    ux = struct.pack('<HHBB', 0x7875, 11, 1, 4) + struct.pack('<I', 1000) + struct.pack('<BI', 4, 1000)
    other = struct.pack('<HH', 0xCAFE, 12) + struct.pack('<iii', 11, 22, 33)
    entry('all_then_ux.txt', ut(7, 1600000000, 1600000100, 1600000200) + ux)
    entry('mtime_only_then_other.txt', ut(7, 1600000000) + other)
    entry('other_then_mtime.txt', other + ut(1, 1600000000) + ux)
    entry('access_only_then_other.txt', ut(2, 1600000100) + other)
)");
  ZipHandle* z = OpenZip(L"\\x.zip", nullptr);
  ASSERT_NE(z, nullptr);
  const Archive a = ParseArchive(ReadHost("x.zip"));
  ASSERT_TRUE(a.ok);
  const FILETIME dos = ZipDosTimeToFileTime(a.entries.at(0).date, a.entries.at(0).time);
  const uint64_t d = plat::FileTimeToInt64(dos);
  auto ft = [](int64_t unix) { return uint64_t(unix) * 10000000u + 116444736000000000u; };
  struct {
    uint64_t modification, access, creation;
  } expected[] = {
      {ft(mtime), ft(atime), ft(ctime)},
      {ft(mtime), d, d},
      {ft(mtime), d, d},
      {d, ft(atime), d},
  };
  for (int i = 0; i < 4; ++i) {
    ZipEntryInfo e;
    ASSERT_EQ(GetZipItem(z, i, &e), ZR_OK);
    EXPECT_EQ(plat::FileTimeToInt64(e.modificationTime), expected[i].modification) << i;
    EXPECT_EQ(plat::FileTimeToInt64(e.accessTime), expected[i].access) << i;
    EXPECT_EQ(plat::FileTimeToInt64(e.creationTime), expected[i].creation) << i;
  }
  CloseZipReader(z);
}

}  // namespace

namespace {

// An extraction killed while it replaced a file leaves its work file "~zip<n>.tmp" beside the
// target. Such leftovers are taken over by the next replacement there, so they never use up the
// work names; a work file that a running extraction holds, and an entry of the archive that bears
// such a name, stay as they are.
TEST_F(ZipNamesTest, WorkFilesLeftByKilledExtractionsNeverStopAReplacement) {
  MakeWithPython("pkg.zip", "    z.writestr('~zip0.tmp', 'an entry of that name')\n    z.writestr('t.txt', 'new')\n"
                            "    z.writestr('~ZIP0.TMP', 'an entry of that name')\n");
  struct Row {
    const char* what;
    int leftovers;           // ~zip0.tmp .. ~zip<n-1>.tmp in the folder, as killed extractions leave them
    bool holdFirst;          // ~zip0.tmp held open by a running extraction
    const char* entryFirst;  // the archive's own entry of a work name extracted there first, or none
    std::set<std::string> after;
  } rows[] = {
      {"a hundred leftovers", 100, false, nullptr, {}},
      {"one leftover", 1, false, nullptr, {"t.txt"}},
      {"a work file in use", 2, true, nullptr, {"t.txt", "~zip0.tmp"}},
      {"the archive's own entry", 0, false, "~zip0.tmp", {"t.txt", "~zip0.tmp"}},
      {"the archive's own entry in capitals", 0, false, "~ZIP0.TMP", {"t.txt", "~ZIP0.TMP"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove_all(Host("out"));
    WriteHost("out/t.txt", "old");
    for (int n = 0; n < r.leftovers; ++n)
      WriteHost("out/~zip" + std::to_string(n) + ".tmp", "left by a killed extraction");
    std::set<std::string> after = r.after;
    if (r.leftovers == 100) {
      // The first leftover is taken over; the others wait for the next replacements.
      after.insert("t.txt");
      for (int n = 1; n < 100; ++n) after.insert("~zip" + std::to_string(n) + ".tmp");
    }
    HANDLE held = INVALID_HANDLE_VALUE;
    if (r.holdFirst) {
      held = CreateFileW(L"\\out\\~zip0.tmp", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    ZipHandle* z = OpenZip(L"\\pkg.zip", nullptr);
    ASSERT_NE(z, nullptr);
    if (r.entryFirst) {
      const std::string entry = r.entryFirst;
      const std::wstring target = L"\\out\\" + std::wstring(entry.begin(), entry.end());
      EXPECT_EQ(UnzipItem(z, entry == "~zip0.tmp" ? 0 : 2, target.c_str()), ZR_OK);
    }
    EXPECT_EQ(UnzipItem(z, 1, L"\\out\\t.txt"), ZR_OK);
    CloseZipReader(z);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_EQ(Tree("out"), after);
    EXPECT_EQ(ReadHost("out/t.txt"), "new");
    if (r.holdFirst) EXPECT_EQ(ReadHost("out/~zip0.tmp"), "left by a killed extraction");
    if (r.entryFirst) EXPECT_EQ(ReadHost(std::string("out/") + r.entryFirst), "an entry of that name");
  }
}

}  // namespace
