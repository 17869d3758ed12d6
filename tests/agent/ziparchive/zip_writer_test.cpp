#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>
#include <map>
#include <memory>
#include <sstream>

#include "ZipArchive.h"
#include "ZipWriter.h"
#include "zip_test_util.h"

using namespace ziptest;

// Lowers the writer's size limit, so that refusing what would need ZIP64 can be tested small.
struct ZipWriterProbe {
  static void SetSizeLimit(ZipHandle* h, uint64_t limit) { static_cast<CZipWriter*>(h->object)->sizeLimit_ = limit; }
};

namespace {

uint32_t Crc(const std::string& s) { return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size()))); }

// The archive at the start of a memory block: up to the end of its end record.
std::string ArchiveInBlock(const std::vector<uint8_t>& block) {
  const std::string bytes(block.begin(), block.end());
  const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  return end == std::string::npos ? std::string() : bytes.substr(0, end + 22);
}

int64_t UtcSeconds(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return int64_t(timegm(&t));
}

// Python's zipfile: testzip() must find nothing, and each entry is listed as
// "name method flags system version extract attributes crc size".
const char* kPythonList = R"(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    if sys.argv[2:]:
        z.setpassword(sys.argv[2].encode())
    bad = z.testzip()
    print('testzip', bad)
    for i in z.infolist():
        data = z.read(i.filename)
        print(i.filename, i.compress_type, i.flag_bits, i.create_system, i.create_version, i.extract_version,
              '%08x' % i.external_attr, '%08x' % zlib.crc32(data), len(data))
)";

// For each of the first two entries of an archive, a wrong password the encryption header's check
// refuses and one it lets through (Python's own decrypter decides); then a copy of the archive whose
// second, stored entry has its last data byte changed.
const char* kPasswordProbe = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist()[:2]:
        found = {}
        n = 0
        while len(found) < 2:
            n += 1
            word = 'wrong%d' % n
            try:
                with z.open(info, pwd=word.encode()) as f:
                    f.read(1)
                found.setdefault('passes', word)
            except RuntimeError:
                found.setdefault('refused', word)
            except Exception:
                found.setdefault('passes', word)
        print(found['refused'], found['passes'])
    second = z.infolist()[1]
data = bytearray(open(sys.argv[1], 'rb').read())
name_len = int.from_bytes(data[second.header_offset + 26:second.header_offset + 28], 'little')
extra_len = int.from_bytes(data[second.header_offset + 28:second.header_offset + 30], 'little')
last = second.header_offset + 30 + name_len + extra_len + second.compress_size - 1
data[last] ^= 0x01
open(sys.argv[2], 'wb').write(data)
)";

class ZipWriterTest : public DeviceRootTest {
 protected:
  CommandResult PythonList(const std::string& archive, const std::string& password = "") {
    testsupport::WriteHostFile(Host(".list.py"), kPythonList);
    return RunCommand("cd " + testsupport::ShellQuote(Root()) + " && python3 .list.py '" + archive + "' " + password);
  }

  // The sources every round trip uses: Windows name in the archive -> content.
  std::map<std::wstring, std::string> MakeSources() {
    std::map<std::wstring, std::string> files = {
        {L"empty.txt", ""},
        {L"same.txt", std::string(100000, 'a')},
        {L"random.bin", RandomBytes(1, 40000)},
        {L"logs\\text.log", Text(2, 200000)},
        {L"tree/a/b/c.txt", "deep"},
        {L"tree/a/d.txt", Text(3, 5000)},
        {L"tree/e.txt", "e"},
        {L"report.zip", Text(4, 3000)},
    };
    for (const auto& f : files) {
      std::string rel = "src/" + plat::WideToUtf8(f.first);
      std::replace(rel.begin(), rel.end(), '\\', '/');
      WriteHost(rel, f.second);
    }
    return files;
  }

  static std::wstring SourcePath(const std::wstring& name) { return L"\\src\\" + name; }
};

TEST_F(ZipWriterTest, ArchiveOfFilesIsReadByZipfileUnzipAndZipinfo) {
  auto files = MakeSources();
  ZipHandle* z = zCreateZip(L"\\out\\..\\all.zip", nullptr);
  ASSERT_NE(z, nullptr);
  for (const auto& f : files) ASSERT_EQ(zZipAdd(z, f.first.c_str(), SourcePath(f.first).c_str()), ZR_OK);
  ASSERT_EQ(ZipWriterClose(z), ZR_OK);

  CommandResult py = PythonList("all.zip");
  ASSERT_EQ(py.status, 0) << py.out;
  EXPECT_NE(py.out.find("testzip None"), std::string::npos) << py.out;
  for (const auto& f : files) {
    std::string name = plat::WideToUtf8(f.first);
    std::replace(name.begin(), name.end(), '\\', '/');
    const bool stored = name == "report.zip";
    // Deflated entries carry the level bit; host 11 (NTFS), format 2.3, needs 2.0.
    char line[300];
    snprintf(line, sizeof line, "%s %d %d 11 23 20 81800020 %08x %zu\n", name.c_str(), stored ? 0 : 8, stored ? 0 : 2,
             Crc(f.second), f.second.size());
    EXPECT_NE(py.out.find(line), std::string::npos) << "missing: " << line << py.out;
  }

  CommandResult test = RunCommand("unzip -t '" + Host("all.zip") + "'");
  EXPECT_EQ(test.status, 0) << test.out;
  EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
  CommandResult info = RunCommand("zipinfo -v '" + Host("all.zip") + "'");
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_EQ(info.out.find("warning"), std::string::npos) << info.out;

  // Info-ZIP's own extraction gives back the same bytes.
  CommandResult unzip = RunCommand("cd " + testsupport::ShellQuote(Root()) + " && unzip -q all.zip -d x");
  ASSERT_EQ(unzip.status, 0) << unzip.out;
  EXPECT_EQ(ReadHost("x/logs/text.log"), files[L"logs\\text.log"]);
  EXPECT_EQ(ReadHost("x/tree/a/b/c.txt"), "deep");

  // And so does the agent's reader.
  ZipHandle* r = OpenZip(L"\\all.zip", nullptr);
  ASSERT_NE(r, nullptr);
  ZipEntryInfo e;
  ASSERT_EQ(GetZipItem(r, -1, &e), ZR_OK);
  ASSERT_EQ(size_t(e.index), files.size());
  for (int i = 0; i < int(files.size()); ++i) {
    ASSERT_EQ(GetZipItem(r, i, &e), ZR_OK);
    std::wstring name = e.name;
    std::replace(name.begin(), name.end(), L'/', L'\\');
    EXPECT_EQ(e.attributes, DWORD(FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_EQ(UnzipItem(r, i, (L"\\mine\\" + name).c_str()), ZR_OK);
    std::string rel = "mine/" + plat::WideToUtf8(name);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const auto it = files.count(name) ? files.find(name) : files.find(e.name);
    ASSERT_NE(it, files.end()) << rel;
    EXPECT_EQ(ReadHost(rel), it->second) << rel;
  }
  EXPECT_EQ(CloseZipReader(r), ZR_OK);
}

TEST_F(ZipWriterTest, HeaderFieldsAreThoseOfTheFormat) {
  WriteHost("src/log.txt", Text(5, 70000));
  WriteHost("src/report.zip", "stored as it is");
  WriteHost("src/when.txt", "w");
  const int64_t when = UtcSeconds(2025, 3, 14, 10, 20, 31);
  SetHostTimes("src/when.txt", when - 3600, when);

  ZipHandle* z = zCreateZip(L"\\h.zip", nullptr);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zZipAdd(z, L"log.txt", L"\\src\\log.txt"), ZR_OK);
  ASSERT_EQ(zZipAdd(z, L"report.zip", L"\\src\\report.zip"), ZR_OK);
  ASSERT_EQ(zZipAdd(z, L"a\\b\\when.txt", L"\\src\\when.txt"), ZR_OK);
  ASSERT_EQ(ZipWriterClose(z), ZR_OK);

  const std::string bytes = ReadHost("h.zip");
  Archive a = ParseArchive(bytes);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 3u);
  EXPECT_EQ(a.entriesOnDisk, 3);
  EXPECT_EQ(a.entriesTotal, 3);
  EXPECT_EQ(a.dirOffset, a.entries[0].position);
  EXPECT_EQ(a.dirSize, a.endPosition - a.dirOffset);

  struct Expect {
    const char* name;
    uint16_t method, flags;
  } expect[] = {{"log.txt", 8, 0x0002}, {"report.zip", 0, 0}, {"a/b/when.txt", 8, 0x0002}};
  for (size_t i = 0; i < 3; ++i) {
    const CentralHeader& c = a.entries[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.name, expect[i].name);
    EXPECT_EQ(c.local.name, c.name);
    EXPECT_EQ(c.madeBy, 0x0B17);
    EXPECT_EQ(c.needed, 20);
    EXPECT_EQ(c.local.needed, 20);
    EXPECT_EQ(c.method, expect[i].method);
    EXPECT_EQ(c.local.method, expect[i].method);
    EXPECT_EQ(c.flags, expect[i].flags);
    EXPECT_EQ(c.local.flags, expect[i].flags);
    EXPECT_EQ(c.local.crc, c.crc);
    EXPECT_EQ(c.local.csize, c.csize);
    EXPECT_EQ(c.local.usize, c.usize);
    EXPECT_EQ(c.external, 0x81800020u);
    ASSERT_EQ(c.local.extra.size(), 17u);
    ASSERT_EQ(c.extra.size(), 9u);
    EXPECT_EQ(c.local.extra.substr(0, 5), std::string("UT\x0d\x00\x07", 5));
    EXPECT_EQ(c.extra.substr(0, 5), std::string("UT\x05\x00\x07", 5));
    EXPECT_EQ(c.extra.substr(5, 4), c.local.extra.substr(5, 4));
  }
  EXPECT_EQ(a.entries[0].usize, 70000u);
  EXPECT_LT(a.entries[0].csize, 70000u);
  EXPECT_EQ(a.entries[1].csize, a.entries[1].usize);

  // 10:20:31 UTC on 14 March 2025, in DOS form and in the extended timestamps.
  const CentralHeader& w = a.entries[2];
  EXPECT_EQ(w.time, 0x528F);
  EXPECT_EQ(w.date, 0x5A6E);
  EXPECT_EQ(w.local.time, 0x528F);
  EXPECT_EQ(int32_t(Le32(w.local.extra, 5)), when);
  EXPECT_EQ(int32_t(Le32(w.local.extra, 9)), when - 3600);
  EXPECT_EQ(int32_t(Le32(w.extra, 5)), when);
}

TEST_F(ZipWriterTest, EmptyFileIsTheCompressorsEndBlockWithCrcZero) {
  WriteHost("src/empty", "");
  ZipHandle* z = zCreateZip(L"\\e.zip", nullptr);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zZipAdd(z, L"empty", L"\\src\\empty"), ZR_OK);
  ASSERT_EQ(ZipWriterClose(z), ZR_OK);
  const std::string bytes = ReadHost("e.zip");
  Archive a = ParseArchive(bytes);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.entries[0].crc, 0u);
  EXPECT_EQ(a.entries[0].usize, 0u);
  ASSERT_EQ(a.entries[0].csize, 2u);
  EXPECT_EQ(bytes.substr(30 + 5 + 17, 2), std::string("\x03\x00", 2));
}

TEST_F(ZipWriterTest, FailedSourceLeavesTheArchiveAsItWas) {
  WriteHost("src/a.txt", "alpha");
  ZipHandle* z = zCreateZip(L"\\f.zip", nullptr);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zZipAdd(z, L"a.txt", L"\\src\\a.txt"), ZR_OK);
  EXPECT_EQ(zZipAdd(z, L"missing.txt", L"\\src\\missing.txt"), ZR_NOFILE);
  EXPECT_EQ(zZipAdd(z, L"folder", L"\\src"), ZR_NOFILE);
  ASSERT_EQ(zZipAdd(z, L"b.txt", L"\\src\\a.txt"), ZR_OK);
  ASSERT_EQ(ZipWriterClose(z), ZR_OK);
  Archive a = ParseArchive(ReadHost("f.zip"));
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries[0].name, "a.txt");
  EXPECT_EQ(a.entries[1].name, "b.txt");
}

TEST_F(ZipWriterTest, ArgumentsAndHandleKindsAreChecked) {
  WriteHost("src/a.txt", "alpha");
  WriteHost("r.zip", "");
  ZipHandle* z = zCreateZip(L"\\k.zip", nullptr);
  ASSERT_NE(z, nullptr);
  ZipHandle reader{ZIP_KIND_READER, nullptr};
  char data[4] = {'d', 'a', 't', 'a'};
  const std::wstring longName(260, L'n');
  struct Case {
    const char* what;
    ZipHandle* handle;
    const WCHAR* name;
    void* source;
    DWORD length, kind, expected;
  } cases[] = {
      {"null handle", nullptr, L"a", (void*)L"\\src\\a.txt", 0, ZIP_FILENAME, ZR_ARGS},
      {"reader handle", &reader, L"a", (void*)L"\\src\\a.txt", 0, ZIP_FILENAME, ZR_ZMODE},
      {"empty name", z, L"", (void*)L"\\src\\a.txt", 0, ZIP_FILENAME, ZR_ARGS},
      {"null name", z, nullptr, (void*)L"\\src\\a.txt", 0, ZIP_FILENAME, ZR_ARGS},
      {"unknown source kind", z, L"a", (void*)L"\\src\\a.txt", 0, 9, ZR_ARGS},
      {"empty memory source", z, L"m", data, 0, ZIP_MEMORY, ZR_ARGS},
      {"null memory source", z, L"m", nullptr, 4, ZIP_MEMORY, ZR_ARGS},
      {"name beyond 259 bytes", z, longName.c_str(), data, 4, ZIP_MEMORY, ZR_ARGS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZipWriterAddInternal(c.handle, c.name, c.source, c.length, c.kind), c.expected) << c.what;
  }
  EXPECT_EQ(ZipWriterClose(nullptr), ZR_ARGS);
  EXPECT_EQ(ZipWriterClose(&reader), ZR_ZMODE);
  EXPECT_EQ(CreateZipWriter(nullptr, 0, ZIP_MEMORY, nullptr), nullptr);
  EXPECT_EQ(CreateZipWriter(nullptr, 10, 7, nullptr), nullptr);
  EXPECT_EQ(zCreateZip(L"\\no\\such\\folder\\x.zip", nullptr), nullptr);
  ASSERT_EQ(ZipWriterClose(z), ZR_OK);
  Archive a = ParseArchive(ReadHost("k.zip"));
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.entries.empty());

  // The object refuses to add after its close, and to get a second output.
  CZipWriter w(nullptr);
  ASSERT_EQ(w.Create(const_cast<WCHAR*>(L"\\w.zip"), 0, ZIP_FILENAME), ZR_OK);
  EXPECT_EQ(w.Create(const_cast<WCHAR*>(L"\\w2.zip"), 0, ZIP_FILENAME), ZR_NOTINITED);
  EXPECT_EQ(w.Close(), ZR_OK);
  EXPECT_EQ(w.Add(L"a.txt", const_cast<WCHAR*>(L"\\src\\a.txt"), 0, ZIP_FILENAME), ZR_ENDED);
}

TEST_F(ZipWriterTest, MemoryAndFolderSourcesAndOpenHandles) {
  WriteHost("src/h.txt", Text(6, 20000));
  std::string memory = Text(7, 50000);
  HANDLE out = CreateFileW(L"\\m.zip", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  // The archive starts where the handle stands: offsets count from there.
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(out, "prefix", 6, &done, nullptr));
  ZipHandle* z = CreateZipWriter(out, 0, ZIP_HANDLE, nullptr);
  ASSERT_NE(z, nullptr);
  HANDLE in = CreateFileW(L"\\src\\h.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ZipWriterAddInternal(z, L"dir", nullptr, 0, ZIP_FOLDER), ZR_OK);
  EXPECT_EQ(ZipWriterAddInternal(z, L"dir/mem.txt", memory.data(), DWORD(memory.size()), ZIP_MEMORY), ZR_OK);
  EXPECT_EQ(ZipWriterAddInternal(z, L"dir/handle.txt", in, 0, ZIP_HANDLE), ZR_OK);
  EXPECT_EQ(ZipWriterClose(z), ZR_OK);
  CloseHandle(in);
  CloseHandle(out);

  const std::string bytes = ReadHost("m.zip");
  ASSERT_EQ(bytes.substr(0, 6), "prefix");
  Archive a = ParseArchive(bytes);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 3u);
  EXPECT_EQ(a.entries[0].name, "dir/");
  EXPECT_EQ(a.entries[0].method, 0);
  EXPECT_EQ(a.entries[0].external, 0x41C00010u);
  EXPECT_EQ(a.entries[0].offset, 6u);
  CommandResult py = PythonList("m.zip");
  EXPECT_NE(py.out.find("testzip None"), std::string::npos) << py.out;
  char line[200];
  snprintf(line, sizeof line, "dir/mem.txt 8 2 11 23 20 81800020 %08x %zu", Crc(memory), memory.size());
  EXPECT_NE(py.out.find(line), std::string::npos) << py.out;
  snprintf(line, sizeof line, "dir/handle.txt 8 2 11 23 20 81800020 %08x %zu", Crc(ReadHost("src/h.txt")), size_t(20000));
  EXPECT_NE(py.out.find(line), std::string::npos) << py.out;
}

TEST_F(ZipWriterTest, MemoryOutputThatFillsUpFailsAndSaysSoAtClose) {
  // Room for the first entry and the second one's header, not for the directory after them.
  std::vector<uint8_t> block(3150);
  std::string data = RandomBytes(8, 3000);
  ZipHandle* z = CreateZipWriter(block.data(), DWORD(block.size()), ZIP_MEMORY, nullptr);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipWriterAddInternal(z, L"one.bin", data.data(), DWORD(data.size()), ZIP_MEMORY), ZR_OK);
  EXPECT_EQ(ZipWriterAddInternal(z, L"two.bin", data.data(), DWORD(data.size()), ZIP_MEMORY), ZR_MEMSIZE);
  EXPECT_EQ(ZipWriterAddInternal(z, L"three.bin", data.data(), DWORD(data.size()), ZIP_MEMORY), ZR_FAILED);
  EXPECT_EQ(ZipWriterClose(z), ZR_WRITE);

  // A block large enough holds a whole archive.
  std::vector<uint8_t> big(8000);
  z = CreateZipWriter(big.data(), DWORD(big.size()), ZIP_MEMORY, nullptr);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipWriterAddInternal(z, L"one.bin", data.data(), DWORD(data.size()), ZIP_MEMORY), ZR_OK);
  EXPECT_EQ(ZipWriterClose(z), ZR_OK);
  Archive a = ParseArchive(ArchiveInBlock(big));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.entries.size(), 1u);
}

TEST_F(ZipWriterTest, PasswordEntriesAreReadWithThePassword) {
  WriteHost("src/secret.txt", Text(9, 30000));
  WriteHost("src/inner.zip", "stored and encrypted");
  ZipHandle* z = zCreateZip(L"\\p.zip", "s3cret");
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zZipAdd(z, L"secret.txt", L"\\src\\secret.txt"), ZR_OK);
  ASSERT_EQ(zZipAdd(z, L"inner.zip", L"\\src\\inner.zip"), ZR_OK);
  ASSERT_EQ(ZipWriterAddInternal(z, L"folder", nullptr, 0, ZIP_FOLDER), ZR_OK);
  ASSERT_EQ(ZipWriterClose(z), ZR_OK);

  Archive a = ParseArchive(ReadHost("p.zip"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.entries[0].flags, 0x0009);  // the local header is not rewritten: both keep its flags
  EXPECT_EQ(a.entries[0].local.flags, 0x0009);
  EXPECT_EQ(a.entries[1].flags, 0x0009);
  EXPECT_EQ(a.entries[2].flags, 0);  // folders are not encrypted: their header is completed in place
  CommandResult test = RunCommand("unzip -P s3cret -t '" + Host("p.zip") + "'");
  EXPECT_EQ(test.status, 0) << test.out;
  CommandResult wrong = RunCommand("unzip -P other -t '" + Host("p.zip") + "'");
  EXPECT_NE(wrong.status, 0) << wrong.out;
  CommandResult py = PythonList("p.zip", "s3cret");
  EXPECT_NE(py.out.find("testzip None"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("inner.zip 0 9 11 23 20 81800020"), std::string::npos) << py.out;

  // The agent's reader checks the password before the data and decrypts both kinds of entry.
  ZipHandle* r = OpenZip(L"\\p.zip", "s3cret");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(UnzipItem(r, 0, L"\\out\\secret.txt"), ZR_OK);
  EXPECT_EQ(UnzipItem(r, 1, L"\\out\\inner.zip"), ZR_OK);
  EXPECT_EQ(CloseZipReader(r), ZR_OK);
  EXPECT_EQ(ReadHost("out/secret.txt"), ReadHost("src/secret.txt"));
  EXPECT_EQ(ReadHost("out/inner.zip"), "stored and encrypted");

  // A wrong password passes the format's one-byte check about once in 256, depending on the
  // header's random bytes: Python's reader finds, for each entry, one wrong password the check
  // refuses and one it lets through. The second must still fail, by the inflater or by the CRC
  // (a stored entry has only the CRC); a damaged stored entry fails by the CRC too.
  testsupport::WriteHostFile(Host(".probe.py"), kPasswordProbe);
  CommandResult probe = RunCommand("cd " + testsupport::ShellQuote(Root()) + " && python3 .probe.py p.zip damaged.zip");
  ASSERT_EQ(probe.status, 0) << probe.out;
  std::istringstream words(probe.out);
  std::string refused[2], passing[2];
  words >> refused[0] >> passing[0] >> refused[1] >> passing[1];
  ASSERT_FALSE(passing[1].empty()) << probe.out;
  const wchar_t* outs[2] = {L"\\out\\wrong0", L"\\out\\wrong1"};
  for (int entry = 0; entry < 2; ++entry) {
    SCOPED_TRACE(entry);
    r = OpenZip(L"\\p.zip", refused[entry].c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(UnzipItem(r, entry, outs[entry]), ZR_PASSWORD);
    EXPECT_EQ(CloseZipReader(r), ZR_OK);
    r = OpenZip(L"\\p.zip", passing[entry].c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(UnzipItem(r, entry, outs[entry]), ZR_FLATE);
    EXPECT_EQ(CloseZipReader(r), ZR_OK);
  }
  r = OpenZip(L"\\damaged.zip", "s3cret");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(UnzipItem(r, 1, L"\\out\\damaged"), ZR_FLATE);
  EXPECT_EQ(CloseZipReader(r), ZR_OK);
}

TEST_F(ZipWriterTest, MoreThan65535EntriesAreRefused) {
  const DWORD size = 65536 * 130;
  std::vector<uint8_t> block(size);
  ZipHandle* m = CreateZipWriter(block.data(), size, ZIP_MEMORY, nullptr);
  ASSERT_NE(m, nullptr);
  wchar_t name[16];
  for (int i = 0; i < 65535; ++i) {
    swprintf(name, 16, L"%05d", i);
    ASSERT_EQ(ZipWriterAddInternal(m, name, nullptr, 0, ZIP_FOLDER), ZR_OK) << i;
  }
  EXPECT_EQ(ZipWriterAddInternal(m, L"one-too-many", nullptr, 0, ZIP_FOLDER), ZR_ARGS);
  EXPECT_EQ(ZipWriterClose(m), ZR_OK);
  Archive a = ParseArchive(ArchiveInBlock(block));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.entriesTotal, 65535);
}

TEST_F(ZipWriterTest, EntriesBeyondThePlainZipLimitsAreRefusedNotWritten) {
  WriteHost("src/a.txt", "small");
  WriteHost("src/big.txt", std::string(300000, 'b'));  // deflates to little, but is too large
  WriteHost("src/big.zip", RandomBytes(10, 150000));
  ZipHandle* z = zCreateZip(L"\\l.zip", nullptr);
  ASSERT_NE(z, nullptr);
  ZipWriterProbe::SetSizeLimit(z, 200000);
  ASSERT_EQ(zZipAdd(z, L"a.txt", L"\\src\\a.txt"), ZR_OK);
  EXPECT_EQ(zZipAdd(z, L"big.txt", L"\\src\\big.txt"), ZR_WRITE);
  ASSERT_EQ(zZipAdd(z, L"b.txt", L"\\src\\a.txt"), ZR_OK);
  ASSERT_EQ(zZipAdd(z, L"big.zip", L"\\src\\big.zip"), ZR_OK);
  // The archive would now end beyond the limit.
  EXPECT_EQ(zZipAdd(z, L"more.zip", L"\\src\\big.zip"), ZR_WRITE);
  ASSERT_EQ(ZipWriterClose(z), ZR_OK);
  const std::string bytes = ReadHost("l.zip");
  Archive a = ParseArchive(bytes);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 3u);
  EXPECT_EQ(a.entries[1].name, "b.txt");
  EXPECT_LT(bytes.size(), 200000u);
  CommandResult test = RunCommand("unzip -t '" + Host("l.zip") + "'");
  EXPECT_EQ(test.status, 0) << test.out;
}

TEST(ZipWriterHelpers, StoredSuffixesAndDosTimes) {
  struct {
    const wchar_t* name;
    bool stored;
  } suffixes[] = {{L"report.zip", true}, {L"a.Z", true},       {L"x.tar.gz", true}, {L"x.TGZ", true},
                  {L"a.zoo", true},      {L"b.arc", true},     {L"c.lzh", true},    {L"d.arj", true},
                  {L"log.txt", false},   {L"zip", false},      {L"a.zip.txt", false}, {L"dir.zip/x", false}};
  for (const auto& s : suffixes) EXPECT_EQ(HasStoredSuffix(s.name), s.stored) << plat::WideToUtf8(s.name);

  struct {
    int64_t unixSeconds;
    uint32_t dos;
  } times[] = {
      {UtcSeconds(2025, 3, 14, 10, 20, 31), (0x5A6Eu << 16) | 0x528F},
      {UtcSeconds(1980, 1, 1, 0, 0, 0), (0x0021u << 16) | 0},
      {UtcSeconds(1970, 1, 1, 0, 0, 0), (0x0021u << 16) | 0},  // before DOS time: its first day
      {UtcSeconds(2107, 12, 31, 23, 59, 58), (0xFF9Fu << 16) | 0xBF7D},
      {UtcSeconds(2200, 1, 1, 0, 0, 0), (0xFF9Fu << 16) | 0xBF7D},  // after: its last moment
  };
  for (const auto& t : times) {
    EXPECT_EQ(FileTimeToDosTime(plat::UnixSecondsToFileTime(t.unixSeconds)), t.dos) << t.unixSeconds;
  }
  const std::string text = "The quick brown fox";
  EXPECT_EQ(ZipCrc32Update(0, reinterpret_cast<const uint8_t*>(text.data()), text.size()), Crc(text));
  EXPECT_EQ(ZipCrc32Update(ZipCrc32Update(0, reinterpret_cast<const uint8_t*>(text.data()), 5),
                           reinterpret_cast<const uint8_t*>(text.data()) + 5, text.size() - 5),
            Crc(text));
}

}  // namespace
