#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZipDeflate.h"

// Runs the tree builder on chosen frequencies.
struct DeflateStateProbe {
  static std::vector<int> Lengths(DeflateState& s, const std::vector<uint32_t>& freq, int maxLength) {
    DeflateState::Tree t{s.litFreq_, s.litLen_, s.litCode_, nullptr, nullptr, 1000, int(freq.size()), maxLength, 0};
    std::copy(freq.begin(), freq.end(), s.litFreq_);
    s.error_ = nullptr;
    s.BuildHuffmanTree(t);
    EXPECT_EQ(s.error_, nullptr);
    return std::vector<int>(s.litLen_, s.litLen_ + freq.size());
  }
};

namespace {

// Input in pieces of at most `chunk` bytes (0: as much as asked), output through a buffer of
// `outSize` bytes, collected in `out`.
struct Pipe {
  const std::string* in = nullptr;
  size_t pos = 0;
  unsigned chunk = 0;
  std::vector<uint8_t> out;
  size_t failAfter = SIZE_MAX;  // the write that starts at or beyond this many bytes fails

  static int Read(void* link, uint8_t* buf, unsigned size) {
    auto* p = static_cast<Pipe*>(link);
    size_t n = std::min<size_t>(size, p->in->size() - p->pos);
    if (p->chunk != 0) n = std::min<size_t>(n, p->chunk);
    std::memcpy(buf, p->in->data() + p->pos, n);
    p->pos += n;
    return int(n);
  }
  static unsigned Write(void* link, const uint8_t* buf, unsigned size) {
    auto* p = static_cast<Pipe*>(link);
    if (p->out.size() >= p->failAfter) return 0;
    p->out.insert(p->out.end(), buf, buf + size);
    return size;
  }
};

struct Result {
  std::vector<uint8_t> stream;
  uint64_t reported = 0;
  uint16_t flags = 0;
  const char* error = nullptr;
};

Result Deflate(DeflateState& state, const std::string& data, unsigned chunk = 0, unsigned outSize = 16384) {
  Pipe pipe;
  pipe.in = &data;
  pipe.chunk = chunk;
  std::vector<uint8_t> buffer(outSize);
  Result r;
  r.reported = state.Compress(&pipe, Pipe::Read, Pipe::Write, buffer.data(), outSize, &r.flags);
  r.stream = pipe.out;
  r.error = state.Error();
  return r;
}

// Raw inflate by zlib; false when zlib refuses the stream or it does not end where it should.
bool Inflate(const std::vector<uint8_t>& stream, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  out.clear();
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

std::vector<uint8_t> ZlibDeflate(const std::string& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = char(rng() & 0xFF);
  return s;
}

// English-like text from a small vocabulary: compresses well, with many short and long matches.
std::string Text(std::mt19937& rng, size_t n) {
  static const char* words[] = {"the ", "cash ", "machine ", "journal ", "agent ", "reports ", "status ",
                                "of ", "device ", "printer ", "ticket ", "host ", "link ", "and ",
                                "update ", "zip ", "archive ", "entry ", "error ", "\n"};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 20];
    if (rng() % 50 == 0) s += std::to_string(rng() % 100000);
  }
  s.resize(n);
  return s;
}

class DeflateTest : public ::testing::Test {
 protected:
  std::unique_ptr<DeflateState> state = std::make_unique<DeflateState>();

  Result RoundTrip(const std::string& data, unsigned chunk = 0, unsigned outSize = 16384) {
    Result r = Deflate(*state, data, chunk, outSize);
    EXPECT_EQ(r.error, nullptr) << r.error;
    EXPECT_EQ(r.reported, r.stream.size());
    EXPECT_EQ(r.flags & DeflateState::kLevelFlag, DeflateState::kLevelFlag);
    std::string back;
    EXPECT_TRUE(Inflate(r.stream, back));
    EXPECT_TRUE(back == data) << "restored " << back.size() << " of " << data.size() << " bytes";
    return r;
  }
};

// A state is about 400 KB. Deleted, its pages must leave the process, also the second time: a
// heap would keep the second one, having raised its own threshold for such blocks after the first.
TEST(DeflateMemory, AStateGoesBackToTheSystemWhenDeleted) {
  auto mapped = [](const void* p) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    unsigned char resident;
    return mincore(reinterpret_cast<void*>(uintptr_t(p) & ~(page - 1)), 1, &resident) == 0;
  };
  for (int round = 0; round < 3; ++round) {
    DeflateState* s = round % 2 ? new (std::nothrow) DeflateState : new DeflateState;
    ASSERT_NE(s, nullptr);
    const void* at = s;
    EXPECT_TRUE(mapped(at)) << round;
    delete s;
    EXPECT_FALSE(mapped(at)) << round;
  }
}

TEST_F(DeflateTest, EmptyInputIsOneFinalBlockWithoutSymbols) {
  Result r = RoundTrip("");
  // A final block with the static codes holding only the end-of-block code.
  EXPECT_EQ(r.stream, (std::vector<uint8_t>{0x03, 0x00}));
}

TEST_F(DeflateTest, RepeatedLetterShrinksToLongMatches) {
  Result r = RoundTrip(std::string(100000, 'a'));
  EXPECT_LT(r.stream.size(), 300u);
}

TEST_F(DeflateTest, IncompressibleDataGoesIntoStoredBlocks) {
  std::mt19937 rng(7);
  std::string data = RandomBytes(rng, 40000);
  Result r = RoundTrip(data);
  // Block type 00 in the first header, and only a few bytes of block framing on top.
  EXPECT_EQ((r.stream[0] >> 1) & 3, 0);
  EXPECT_LE(r.stream.size(), data.size() + 20);
}

TEST_F(DeflateTest, TextLargerThanTheWindowUsesDynamicCodesAndSlides) {
  std::mt19937 rng(11);
  std::string data = Text(rng, 200000);
  Result r = RoundTrip(data);
  EXPECT_EQ((r.stream[0] >> 1) & 3, 2);
  // Same matcher settings as zlib's level 8: the size must be close to zlib's.
  std::vector<uint8_t> ref = ZlibDeflate(data, 8);
  EXPECT_LT(double(r.stream.size()), double(ref.size()) * 1.02) << r.stream.size() << " vs zlib " << ref.size();
}

TEST_F(DeflateTest, SmallReadsAndTinyOutputBufferGiveTheSameStream) {
  std::mt19937 rng(3);
  std::string data = Text(rng, 150000) + RandomBytes(rng, 20000) + std::string(70000, 'z');
  Result whole = RoundTrip(data);
  Result pieces = RoundTrip(data, 97, 16);
  // The stream depends only on the input bytes, not on how they arrive or leave.
  EXPECT_EQ(whole.stream, pieces.stream);
}

TEST_F(DeflateTest, StateIsReusedAcrossEntries) {
  std::mt19937 rng(5);
  std::string first = Text(rng, 90000);
  std::string second = RandomBytes(rng, 5000) + first.substr(0, 5000);
  Result a = RoundTrip(first);
  RoundTrip(second);
  RoundTrip("");
  Result again = RoundTrip(first);
  EXPECT_EQ(a.stream, again.stream);
}

TEST_F(DeflateTest, SkewedFrequenciesNeedLengthLimitedCodes) {
  // Literal counts growing like Fibonacci numbers would give codes longer than 15 bits.
  std::mt19937 rng(13);
  std::string data;
  uint64_t a = 1, b = 1;
  for (int sym = 0; sym < 26; ++sym) {
    data.append(size_t(a), char('A' + sym));
    uint64_t c = a + b;
    a = b;
    b = c;
  }
  std::shuffle(data.begin(), data.end(), rng);
  data.resize(std::min<size_t>(data.size(), 300000));
  RoundTrip(data);
  // The same within one block of few symbols: many rare literals beside frequent ones.
  std::string mixed;
  for (int i = 0; i < 30000; ++i) mixed += (i % 1000 == 0) ? char(rng() & 0xFF) : char('a' + (rng() % 3 == 0));
  RoundTrip(mixed);
}

TEST_F(DeflateTest, CodeLengthsStayWithinTheLimitAndFillTheCodeSpace) {
  std::mt19937 rng(17);
  struct Case {
    const char* what;
    std::vector<uint32_t> freq;
    int maxLength;
  };
  std::vector<Case> cases;
  std::vector<uint32_t> fib(30);
  fib[0] = fib[1] = 1;
  for (size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
  cases.push_back({"Fibonacci counts, limit 15", fib, 15});
  cases.push_back({"Fibonacci counts, limit 7", std::vector<uint32_t>(fib.begin(), fib.begin() + 19), 7});
  std::vector<uint32_t> powers(286, 0);
  for (int i = 0; i < 24; ++i) powers[i * 11] = 1u << i;
  cases.push_back({"powers of two among unused codes", powers, 15});
  cases.push_back({"one used code", {0, 0, 5, 0}, 15});
  cases.push_back({"no used code", std::vector<uint32_t>(30, 0), 15});
  std::vector<uint32_t> flat(286, 100);
  cases.push_back({"equal counts", flat, 15});
  std::vector<uint32_t> random(286);
  for (auto& f : random) f = (rng() % 3 == 0) ? 0 : 1 + rng() % 5000;
  cases.push_back({"random counts", random, 15});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> len = DeflateStateProbe::Lengths(*state, c.freq, c.maxLength);
    double kraft = 0;
    int used = 0;
    for (size_t i = 0; i < len.size(); ++i) {
      EXPECT_LE(len[i], c.maxLength);
      if (c.freq[i] != 0) {
        EXPECT_GT(len[i], 0) << "code " << i;
      }
      if (len[i] != 0) {
        kraft += std::ldexp(1.0, -len[i]);
        used++;
      }
      // A more frequent code never gets a longer length.
      for (size_t j = 0; j < len.size(); ++j) {
        if (c.freq[i] != 0 && c.freq[j] > c.freq[i]) {
          EXPECT_LE(len[j], len[i]) << i << " vs " << j;
        }
      }
    }
    EXPECT_GE(used, 2);
    EXPECT_DOUBLE_EQ(kraft, 1.0);
  }
}

TEST_F(DeflateTest, SeededRandomCorpusInflatesByZlib) {
  std::mt19937 rng(20250314);
  for (int i = 0; i < 60; ++i) {
    const size_t n = rng() % (i < 40 ? 5000 : 140000);
    std::string data;
    switch (i % 6) {
      case 0: data = RandomBytes(rng, n); break;
      case 1: data = Text(rng, n); break;
      case 2: {  // small alphabet: many short matches at all distances
        const unsigned alphabet = 2 + rng() % 6;
        for (size_t k = 0; k < n; ++k) data += char('a' + rng() % alphabet);
        break;
      }
      case 3: {  // runs of varying lengths
        while (data.size() < n) data.append(1 + rng() % 600, char(rng() & 0xFF));
        break;
      }
      case 4: {  // copies of earlier pieces from far back, near the window's reach
        data = RandomBytes(rng, std::min<size_t>(n, 4000));
        while (data.size() < n) {
          size_t from = data.size() > 32000 ? data.size() - 32000 + rng() % 600 : rng() % data.size();
          data += data.substr(from, 3 + rng() % 300);
          data += char(rng());
        }
        break;
      }
      default: data = Text(rng, n / 2) + RandomBytes(rng, n / 4) + Text(rng, n / 4); break;
    }
    SCOPED_TRACE("case " + std::to_string(i) + ", " + std::to_string(data.size()) + " bytes");
    RoundTrip(data, i % 3 == 0 ? 1 + rng() % 5000 : 0);
  }
}

TEST_F(DeflateTest, RefusedOutputIsReported) {
  std::mt19937 rng(1);
  std::string data = RandomBytes(rng, 100000);
  Pipe pipe;
  pipe.in = &data;
  pipe.failAfter = 16384;
  std::vector<uint8_t> buffer(16384);
  uint16_t flags = 0;
  state->Compress(&pipe, Pipe::Read, Pipe::Write, buffer.data(), 16384, &flags);
  EXPECT_NE(state->Error(), nullptr);
  // The failure does not stick to the next entry.
  RoundTrip("abcabcabc");
}

}  // namespace
