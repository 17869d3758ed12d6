// Replays a corpus through the zip reader's fuzz entry: valid archives from Python's zipfile,
// Info-ZIP and the agent's own writer, then the same archives cut, bit-flipped, with length and
// offset fields at their limits, and a bounded run of seeded random mutations. Every input must
// leave the entry's rules intact; a sanitizer report ends the process and so fails the case.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZipArchive.h"
#include "fuzz/zip_file_fuzz_entry.h"
#include "fuzz/zip_fuzz_entry.h"
#include "zip_test_util.h"

using namespace ziptest;

namespace {

// What the reader must do with an entry of a seed (kUnnamed: its name does not fit the entry
// record, so listing refuses it, but its data still extracts to memory).
enum class Verdict { kExtract, kRefuse, kEither, kUnnamed };

struct Expected {
  int index;
  uint32_t size, crc;
  Verdict verdict;
};

struct Seed {
  std::string name;
  std::string bytes;
  std::vector<Expected> entries;
};

// A header field of an archive: where it is and how wide (2, 4 or 8 bytes).
struct Field {
  size_t at;
  int width;
  std::string what;
};

uint64_t GetLe(const std::string& s, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | uint8_t(s[at + size_t(i)]);
  return v;
}

void PutLe(std::string& s, size_t at, int width, uint64_t v) {
  for (int i = 0; i < width && at + size_t(i) < s.size(); ++i) s[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
}

// The archive's records as found by signature and by the offsets they give, tolerant of a
// prefix and a comment; bounds checked all the way, since these are also used on odd seeds.
struct Layout {
  size_t end = std::string::npos;  // end of central directory record
  size_t end64 = std::string::npos, locator = std::string::npos;
  std::vector<size_t> central, local;
  std::vector<size_t> localData;  // where each entry's data starts
  std::vector<Field> fields;
};

Layout Locate(const std::string& s) {
  Layout l;
  if (s.size() < 22) return l;
  for (size_t p = s.size() - 22;; --p) {
    if (GetLe(s, p, 4) == 0x06054B50) {
      l.end = p;
      break;
    }
    if (p == 0 || s.size() - p > 22 + 0xFFFF) return l;
  }
  const size_t e = l.end;
  for (auto f : {Field{e + 4, 2, "disk"}, Field{e + 6, 2, "directory disk"}, Field{e + 8, 2, "entries on disk"},
                 Field{e + 10, 2, "entries"}, Field{e + 12, 4, "directory size"}, Field{e + 16, 4, "directory offset"},
                 Field{e + 20, 2, "comment length"}})
    l.fields.push_back({f.at, f.width, "end: " + f.what});
  uint64_t dirOffset = GetLe(s, e + 16, 4), dirSize = GetLe(s, e + 12, 4), count = GetLe(s, e + 10, 2);
  if (e >= 20 && GetLe(s, e - 20, 4) == 0x07064B50) {
    l.locator = e - 20;
    l.fields.push_back({l.locator + 8, 8, "zip64 locator: end offset"});
    const uint64_t z = GetLe(s, l.locator + 8, 8);
    if (z + 56 <= s.size() && GetLe(s, size_t(z), 4) == 0x06064B50) {
      l.end64 = size_t(z);
      for (auto f : {Field{l.end64 + 24, 8, "entries on disk"}, Field{l.end64 + 32, 8, "entries"},
                     Field{l.end64 + 40, 8, "directory size"}, Field{l.end64 + 48, 8, "directory offset"}})
        l.fields.push_back({f.at, f.width, "zip64 end: " + f.what});
      count = GetLe(s, l.end64 + 32, 8);
      dirSize = GetLe(s, l.end64 + 40, 8);
      dirOffset = GetLe(s, l.end64 + 48, 8);
    }
  }
  // Bytes before the archive (a stub) shift every offset.
  const size_t dirEnd = l.end64 != std::string::npos ? l.end64 : (l.locator != std::string::npos ? l.locator : e);
  const uint64_t shift = dirEnd >= dirOffset + dirSize ? dirEnd - (dirOffset + dirSize) : 0;
  size_t p = size_t(dirOffset + shift);
  for (uint64_t i = 0; i < count && p + 46 <= s.size() && GetLe(s, p, 4) == 0x02014B50; ++i) {
    l.central.push_back(p);
    const std::string at = "central " + std::to_string(i) + ": ";
    for (auto f : {Field{p + 8, 2, "flags"}, Field{p + 10, 2, "method"}, Field{p + 16, 4, "crc"},
                   Field{p + 20, 4, "compressed size"}, Field{p + 24, 4, "size"}, Field{p + 28, 2, "name length"},
                   Field{p + 30, 2, "extra length"}, Field{p + 32, 2, "comment length"}, Field{p + 34, 2, "disk"},
                   Field{p + 42, 4, "local offset"}})
      l.fields.push_back({f.at, f.width, at + f.what});
    const size_t n = size_t(GetLe(s, p + 28, 2)), x = size_t(GetLe(s, p + 30, 2));
    // ZIP64 extra: its 8-byte values in the order the record needs them.
    for (size_t q = p + 46 + n; q + 4 <= std::min(s.size(), p + 46 + n + x);) {
      const size_t id = size_t(GetLe(s, q, 2)), len = size_t(GetLe(s, q + 2, 2));
      if (id == 1)
        for (size_t v = 0; v + 8 <= len && q + 4 + v + 8 <= s.size(); v += 8)
          l.fields.push_back({q + 4 + v, 8, at + "zip64 value " + std::to_string(v / 8)});
      q += 4 + len;
    }
    const uint64_t local = GetLe(s, p + 42, 4) + shift;
    if (local + 30 <= s.size() && GetLe(s, size_t(local), 4) == 0x04034B50) {
      const size_t L = size_t(local);
      l.local.push_back(L);
      l.localData.push_back(L + 30 + size_t(GetLe(s, L + 26, 2)) + size_t(GetLe(s, L + 28, 2)));
      const std::string lat = "local " + std::to_string(i) + ": ";
      for (auto f : {Field{L + 6, 2, "flags"}, Field{L + 8, 2, "method"}, Field{L + 14, 4, "crc"},
                     Field{L + 18, 4, "compressed size"}, Field{L + 22, 4, "size"}, Field{L + 26, 2, "name length"},
                     Field{L + 28, 2, "extra length"}})
        l.fields.push_back({f.at, f.width, lat + f.what});
    }
    p += 46 + n + x + size_t(GetLe(s, p + 32, 2));
  }
  return l;
}

std::string Hex(const std::string& s, size_t limit = 600) {
  std::string h;
  char b[4];
  for (size_t i = 0; i < std::min(s.size(), limit); ++i) {
    std::snprintf(b, sizeof b, "%02x", unsigned(uint8_t(s[i])));
    h += b;
  }
  if (s.size() > limit) h += "...";
  return h;
}

class ZipFuzzReplay : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    const std::string folder = Host("seeds");
    const CommandResult r =
        RunCommand("python3 '" TEST_SOURCE_DIR "/tests/agent/ziparchive/fuzz/make_seeds.py' '" + folder + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream manifest(folder + "/manifest.tsv");
    std::map<std::string, size_t> byName;
    std::string line;
    while (std::getline(manifest, line)) {
      std::istringstream in(line);
      std::string file, verdict;
      Expected x{};
      in >> file >> x.index >> x.size >> std::hex >> x.crc >> std::dec >> verdict;
      x.verdict = verdict == "ok"        ? Verdict::kExtract
                  : verdict == "refused" ? Verdict::kRefuse
                  : verdict == "unnamed" ? Verdict::kUnnamed
                                         : Verdict::kEither;
      if (!byName.count(file)) {
        byName[file] = seeds_.size();
        seeds_.push_back({file, ReadHost("seeds/" + file), {}});
      }
      seeds_[byName[file]].entries.push_back(x);
    }
    ASSERT_GE(seeds_.size(), 12u);
    AddWriterSeed("writer_plain.zip", nullptr);
    AddWriterSeed("writer_encrypted.zip", zipfuzz::kPassword);
  }

  // An archive of the agent's own writer: deflated and stored entries, an empty file, a folder.
  void AddWriterSeed(const std::string& name, const char* password) {
    const std::string text = Text(61, 2500), noise = RandomBytes(62, 300), photo = RandomBytes(63, 200);
    WriteHost("empty.txt", "");
    const std::wstring path = L"\\" + std::wstring(name.begin(), name.end());
    ZipHandle* w = zCreateZip(path.c_str(), password);
    ASSERT_NE(w, nullptr);
    struct {
      const wchar_t* name;
      const std::string* data;
    } memory[] = {{L"log/journal.txt", &text}, {L"noise.bin", &noise}, {L"photo.jpg", &photo}};
    Seed seed{name, "", {}};
    int index = 0;
    for (const auto& m : memory) {
      ASSERT_EQ(ZipWriterAddInternal(w, m.name, const_cast<char*>(m.data->data()), DWORD(m.data->size()), ZIP_MEMORY),
                ZR_OK);
      seed.entries.push_back({index++, uint32_t(m.data->size()),
                              uint32_t(crc32(0, reinterpret_cast<const Bytef*>(m.data->data()), uInt(m.data->size()))),
                              Verdict::kExtract});
    }
    ASSERT_EQ(ZipWriterAdd(w, L"empty.txt", L"\\empty.txt"), ZR_OK);
    seed.entries.push_back({index++, 0, 0, Verdict::kExtract});
    ASSERT_EQ(ZipWriterAddInternal(w, L"folder", nullptr, 0, ZIP_FOLDER), ZR_OK);
    seed.entries.push_back({index++, 0, 0, Verdict::kExtract});
    ASSERT_EQ(zCloseZip(w), ZR_OK);
    seed.bytes = ReadHost(name);
    seeds_.push_back(seed);
  }

  const Seed& SeedNamed(const std::string& name) const {
    for (const Seed& s : seeds_)
      if (s.name == name) return s;
    ADD_FAILURE() << "no seed " << name;
    return seeds_.front();
  }

  // Runs one input through the entry; its rules must hold.
  void Replay(const std::string& label, const std::string& bytes) {
    const zipfuzz::Report r = zipfuzz::Run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++runs_;
    for (const auto& c : r.codes) codes_[c.first] += c.second;
    if (!r.faults.empty()) {
      std::string all;
      for (const std::string& f : r.faults) all += "\n  " + f;
      ADD_FAILURE() << label << ":" << all << "\n  input (" << bytes.size() << " bytes): " << Hex(bytes);
    }
  }

  // How often each call answered each code, for the test's record.
  void RecordCodes() {
    std::string text;
    static const char* calls[] = {"open", "list", "extract", "close"};
    for (const auto& c : codes_)
      text += std::string(calls[c.first.first]) + ":" + zipfuzz::CodeName(c.first.second) + "=" +
              std::to_string(c.second) + " ";
    RecordProperty("runs", std::to_string(runs_));
    RecordProperty("codes", text);
  }

  std::vector<Seed> seeds_;
  size_t runs_ = 0;
  std::map<std::pair<zipfuzz::Call, DWORD>, size_t> codes_;
};

TEST_F(ZipFuzzReplay, ValidSeedsExtractWhole) {
  for (const Seed& s : seeds_) {
    SCOPED_TRACE(s.name);
    const zipfuzz::Report r = zipfuzz::Run(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size());
    EXPECT_TRUE(r.faults.empty());
    ASSERT_TRUE(r.opened);
    ASSERT_EQ(size_t(r.count), s.entries.size());
    for (const Expected& x : s.entries) {
      const zipfuzz::EntryResult& e = r.entries.at(size_t(x.index));
      if (x.verdict == Verdict::kRefuse) {
        EXPECT_NE(e.extractCode, ZR_OK) << x.index;
      }
      if (x.verdict == Verdict::kUnnamed) {
        // Without a record the runner has no size to check the data against.
        EXPECT_EQ(e.listCode, ZR_ARGS) << x.index;
        EXPECT_EQ(e.extractCode, ZR_OK) << x.index;
        continue;
      }
      if (x.verdict != Verdict::kExtract && e.extractCode != ZR_OK) continue;
      EXPECT_EQ(e.listCode, ZR_OK) << x.index;
      ASSERT_EQ(e.extractCode, ZR_OK) << x.index;
      EXPECT_EQ(e.data.size(), x.size) << x.index;
      EXPECT_EQ(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size()))), x.crc)
          << x.index;
    }
  }
  // The libFuzzer entry itself returns 0 on every seed and on nothing at all.
  for (const Seed& s : seeds_)
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size()), 0);
  EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
}

TEST_F(ZipFuzzReplay, ArchivesCutAtEveryLength) {
  for (const char* name : {"tiny_stored.zip", "tiny_deflated.zip", "infozip_encrypted.zip", "zip64_records.zip"}) {
    const std::string& bytes = SeedNamed(name).bytes;
    for (size_t n = 0; n < bytes.size(); ++n) {
      Replay(std::string(name) + " first " + std::to_string(n) + " bytes", bytes.substr(0, n));
      Replay(std::string(name) + " without its first " + std::to_string(n) + " bytes", bytes.substr(n));
    }
  }
  RecordCodes();
}

TEST_F(ZipFuzzReplay, EveryBitFlipped) {
  for (const char* name : {"tiny_deflated.zip", "writer_encrypted.zip"}) {
    const std::string& bytes = SeedNamed(name).bytes;
    // The writer's archive is larger: its data is sampled, every header bit is flipped.
    const Layout l = Locate(bytes);
    for (size_t at = 0; at < bytes.size(); ++at) {
      const bool header = std::any_of(l.fields.begin(), l.fields.end(),
                                      [&](const Field& f) { return at >= f.at && at < f.at + size_t(f.width); });
      if (bytes.size() > 200 && !header && at % 11 != 0) continue;
      for (int bit = 0; bit < 8; ++bit) {
        std::string m = bytes;
        m[at] = char(m[at] ^ (1 << bit));
        Replay(std::string(name) + " bit " + std::to_string(bit) + " of byte " + std::to_string(at), m);
      }
    }
  }
  RecordCodes();
}

TEST_F(ZipFuzzReplay, LengthAndOffsetFieldsAtTheirLimits) {
  size_t fields = 0;
  for (const Seed& s : seeds_) {
    const Layout l = Locate(s.bytes);
    ASSERT_NE(l.end, std::string::npos) << s.name;
    for (const Field& f : l.fields) {
      // The directory's end and the first entries are enough: a seed of many entries gives one.
      if (f.what.find("central ") == 0 || f.what.find("local ") == 0) {
        const int entry = std::atoi(f.what.c_str() + f.what.find(' ') + 1);
        if (entry > (l.central.size() > 5 ? 0 : 1)) continue;
      }
      ++fields;
      const uint64_t all = f.width == 8 ? ~0ull : (1ull << (8 * f.width)) - 1;
      const uint64_t old = GetLe(s.bytes, f.at, f.width);
      for (uint64_t v : {uint64_t(0), all, all >> 1, (all >> 1) + 1, (old + 1) & all, (old - 1) & all,
                         uint64_t(s.bytes.size()) & all}) {
        std::string m = s.bytes;
        PutLe(m, f.at, f.width, v);
        Replay(s.name + " " + f.what + " = " + std::to_string(v), m);
      }
    }
  }
  EXPECT_GT(fields, 300u);
  RecordCodes();
}

TEST_F(ZipFuzzReplay, OverlappingHeadersAndOffsetsOutsideTheFile) {
  struct Case {
    const char* what;
    std::function<bool(const Layout&, std::string&)> change;  // false: not applicable to this seed
  };
  auto setLocal = [](const Layout& l, std::string& m, size_t entry, uint64_t offset) {
    if (entry >= l.central.size()) return false;
    PutLe(m, l.central[entry] + 42, 4, offset);
    return true;
  };
  const Case cases[] = {
      {"two records, one local header",
       [&](const Layout& l, std::string& m) { return l.local.size() > 1 && setLocal(l, m, 1, l.local[0]); }},
      {"second local header inside the first entry's data",
       [&](const Layout& l, std::string& m) { return l.local.size() > 1 && setLocal(l, m, 1, l.localData[0]); }},
      {"first local header inside its own data",
       [&](const Layout& l, std::string& m) { return !l.local.empty() && setLocal(l, m, 0, l.localData[0]); }},
      {"local header one byte on",
       [&](const Layout& l, std::string& m) { return !l.local.empty() && setLocal(l, m, 0, l.local[0] + 1); }},
      {"local header is the central record",
       [&](const Layout& l, std::string& m) { return setLocal(l, m, 0, l.central.empty() ? 0 : l.central[0]); }},
      {"local header at the file's end", [&](const Layout& l, std::string& m) { return setLocal(l, m, 0, m.size()); }},
      {"local header just before the end",
       [&](const Layout& l, std::string& m) { return setLocal(l, m, 0, m.size() - 10); }},
      {"local header far outside", [&](const Layout& l, std::string& m) { return setLocal(l, m, 0, 0xFFFFFFF0u); }},
      {"directory beyond the file",
       [&](const Layout& l, std::string& m) { return PutLe(m, l.end + 16, 4, m.size() + 100), true; }},
      {"directory is the end record",
       [&](const Layout& l, std::string& m) { return PutLe(m, l.end + 16, 4, l.end), true; }},
      {"directory larger than the file",
       [&](const Layout& l, std::string& m) { return PutLe(m, l.end + 12, 4, m.size() * 2), true; }},
      {"directory listed twice",
       [&](const Layout& l, std::string& m) {
         if (l.central.empty() || l.end64 != std::string::npos) return false;
         const std::string dir = m.substr(l.central[0], l.end - l.central[0]);
         m.insert(l.end, dir);
         const size_t end = l.end + dir.size();
         PutLe(m, end + 8, 2, 2 * GetLe(m, end + 8, 2));
         PutLe(m, end + 10, 2, 2 * GetLe(m, end + 10, 2));
         PutLe(m, end + 12, 4, 2 * GetLe(m, end + 12, 4));
         return true;
       }},
      {"entry count one above the records", [&](const Layout& l, std::string& m) {
         PutLe(m, l.end + 8, 2, l.central.size() + 1);
         PutLe(m, l.end + 10, 2, l.central.size() + 1);
         return true;
       }},
      {"zip64 end record outside the file",
       [&](const Layout& l, std::string& m) {
         return l.locator != std::string::npos && (PutLe(m, l.locator + 8, 8, m.size() + 8), true);
       }},
      {"zip64 directory offset near the top",
       [&](const Layout& l, std::string& m) {
         return l.end64 != std::string::npos && (PutLe(m, l.end64 + 48, 8, 0x7FFFFFFFFFFFFFF0ull), true);
       }},
  };
  size_t applied = 0;
  for (const Case& c : cases) {
    for (const Seed& s : seeds_) {
      const Layout l = Locate(s.bytes);
      ASSERT_NE(l.end, std::string::npos);
      std::string m = s.bytes;
      if (!c.change(l, m)) continue;
      ++applied;
      Replay(s.name + ": " + c.what, m);
    }
  }
  EXPECT_GT(applied, 150u);
  RecordCodes();
}

TEST_F(ZipFuzzReplay, SeededRandomMutations) {
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  std::vector<Layout> layouts;
  for (const Seed& s : seeds_) layouts.push_back(Locate(s.bytes));
  static const uint64_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF,
                                         0x80000000u, 0xFFFFFFFFu};
  constexpr int kRuns = 3000;
  for (int run = 0; run < kRuns; ++run) {
    const size_t which = pick(seeds_.size());
    const Seed& seed = seeds_[which];
    const Layout& l = layouts[which];
    std::string m = seed.bytes;
    const int steps = 1 + int(pick(4));
    for (int step = 0; step < steps && !m.empty(); ++step) {
      switch (pick(8)) {
        case 0:
          m[pick(m.size())] ^= char(1 << pick(8));
          break;
        case 1:
          m[pick(m.size())] = char(rng());
          break;
        case 2: {  // a header field, where a change matters most
          if (l.fields.empty()) break;
          const Field& f = l.fields[pick(l.fields.size())];
          if (f.at + size_t(f.width) <= m.size()) PutLe(m, f.at, f.width, interesting[pick(12)]);
          break;
        }
        case 3: {
          const int width = pick(2) ? 4 : 2;
          if (m.size() >= size_t(width)) PutLe(m, pick(m.size() - size_t(width) + 1), width, interesting[pick(12)]);
          break;
        }
        case 4: {
          const size_t at = pick(m.size()), n = std::min(m.size() - at, 1 + pick(64));
          m.erase(at, n);
          break;
        }
        case 5: {
          const size_t at = pick(m.size()), n = std::min(m.size() - at, 1 + pick(64));
          m.insert(pick(m.size()), m.substr(at, n));
          break;
        }
        case 6: {  // a piece of another seed
          const std::string& other = seeds_[pick(seeds_.size())].bytes;
          const size_t at = pick(other.size()), n = std::min(other.size() - at, 1 + pick(200));
          m.replace(pick(m.size()), n, other.substr(at, n));
          break;
        }
        default:
          m.resize(pick(m.size() + 1));
          break;
      }
    }
    Replay(seed.name + " random mutation " + std::to_string(run), m);
  }
  RecordCodes();
}

// Every seed, the large ones among them, read from a file and from memory: the same listing, codes
// and bytes, and the same bytes extracted to files; then the large seeds cut around the reader's
// 64 KiB windows and at their end, and with bytes of their end record and directory changed.
TEST_F(ZipFuzzReplay, FileAndMemoryAgree) {
  const CommandResult made = RunCommand("python3 '" TEST_SOURCE_DIR "/tests/agent/ziparchive/fuzz/make_seeds.py' '" +
                                        Host("large") + "' --large");
  ASSERT_EQ(made.status, 0) << made.out;
  std::vector<Seed> all = seeds_;
  for (const char* name : {"large_entries.zip", "long_comment.zip", "many_entries.zip", "prefixed_large.zip"}) {
    all.push_back({name, ReadHost(std::string("large/") + name), {}});
    ASSERT_GT(all.back().bytes.size(), 65536u) << name;
  }
  auto compare = [&](const std::string& label, const std::string& bytes) {
    const std::vector<std::string> faults =
        zipfuzz::CompareFileAndMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::string text;
    for (const std::string& f : faults) text += "\n  " + f;
    EXPECT_TRUE(faults.empty()) << label << ":" << text;
  };
  for (const Seed& s : all) compare(s.name, s.bytes);
  std::mt19937 rng(20261215);
  for (size_t k = all.size() - 4; k < all.size(); ++k) {
    const std::string& bytes = all[k].bytes;
    std::vector<size_t> cuts;
    for (size_t window = 65536; window < bytes.size(); window += 65536)
      for (size_t d : {size_t(0), size_t(1), size_t(22)}) cuts.push_back(window - d);
    for (size_t back = 1; back <= 24; ++back) cuts.push_back(bytes.size() - back);
    for (size_t n : cuts) compare(all[k].name + " first " + std::to_string(n) + " bytes", bytes.substr(0, n));
    const Layout l = Locate(bytes);
    for (int run = 0; run < 16 && !l.fields.empty(); ++run) {
      std::string m = bytes;
      const Field& f = l.fields[rng() % l.fields.size()];
      m[f.at + rng() % size_t(f.width)] ^= char(1 << (rng() % 8));
      compare(all[k].name + " field " + f.what + " changed", m);
    }
  }
}

// A memory block that holds nothing is no archive.
TEST(ZipFuzzEntry, EmptyMemoryIsNoArchive) {
  uint8_t byte = 0;
  EXPECT_EQ(OpenZipInternal(&byte, 0, ZIP_MEMORY, nullptr), nullptr);
  const zipfuzz::Report r = zipfuzz::Run(nullptr, 0);
  EXPECT_FALSE(r.opened);
  EXPECT_TRUE(r.faults.empty());
}

// Without a block at all: the memory source copies from the null pointer (a memcpy of 0 bytes
// from null, which UndefinedBehaviorSanitizer reports and which ends the process).
TEST(ZipFuzzEntry, NullMemoryIsNoArchive) {
  EXPECT_EQ(OpenZipInternal(nullptr, 0, ZIP_MEMORY, nullptr), nullptr);
  EXPECT_EQ(OpenZipInternal(nullptr, 100, ZIP_MEMORY, zipfuzz::kPassword), nullptr);
}

}  // namespace
