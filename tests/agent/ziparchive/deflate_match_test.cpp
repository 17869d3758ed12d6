// The compressor's matches and blocks, read back from its streams by a small decoder of our own
// that records every literal, match and block: the matches must be those of the lazy rule with a
// search of the whole window, and every stream must inflate byte for byte through zlib too.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZipDeflate.h"

namespace {

// Settings of the level-8 matcher, as the compressor is to apply them.
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
constexpr size_t kMaxDistance = 32506;
constexpr size_t kTooFar = 4096;
constexpr unsigned kLazyLimit = 128;
constexpr size_t kBlockSymbols = 32767;
constexpr size_t kBlockMatches = 32768;

struct Token {
  unsigned length = 0;  // 0: a literal
  size_t distance = 0;
  uint8_t literal = 0;
  bool operator==(const Token& o) const {
    return length == o.length && (length == 0 ? literal == o.literal : distance == o.distance);
  }
};

std::string Describe(const Token& t) {
  return t.length == 0 ? "literal " + std::to_string(t.literal)
                       : "match " + std::to_string(t.length) + "@" + std::to_string(t.distance);
}

struct Block {
  int type = 0;  // 0 stored, 1 static, 2 dynamic
  size_t symbols = 0;
  size_t matches = 0;
};

struct Decoded {
  bool ok = false;
  std::string error;
  std::string out;
  std::vector<Token> tokens;
  std::vector<Block> blocks;
};

// A raw deflate decoder that keeps what it decodes.
class TokenDecoder {
 public:
  explicit TokenDecoder(const std::vector<uint8_t>& in) : in_(in) {}

  Decoded Run() {
    bool last = false;
    while (!last && d_.error.empty()) {
      last = Bits(1) == 1;
      Block b;
      b.type = int(Bits(2));
      if (b.type == 0) {
        Stored(b);
      } else if (b.type == 1) {
        std::vector<uint8_t> lit(288), dist(30, 5);
        std::fill(lit.begin(), lit.begin() + 144, 8);
        std::fill(lit.begin() + 144, lit.begin() + 256, 9);
        std::fill(lit.begin() + 256, lit.begin() + 280, 7);
        std::fill(lit.begin() + 280, lit.end(), 8);
        Codes(Huffman(lit), Huffman(dist), b);
      } else if (b.type == 2) {
        Dynamic(b);
      } else {
        Error("block type 3");
      }
      d_.blocks.push_back(b);
    }
    if (d_.error.empty() && (bitPos_ + 7) / 8 != in_.size()) Error("bytes after the final block");
    d_.ok = d_.error.empty();
    return std::move(d_);
  }

 private:
  struct Huffman {
    explicit Huffman(const std::vector<uint8_t>& lengths) {
      count.assign(16, 0);
      for (uint8_t l : lengths) count[l]++;
      count[0] = 0;
      std::vector<int> offs(16, 0);
      for (int l = 1; l < 15; ++l) offs[l + 1] = offs[l] + count[l];
      symbol.assign(lengths.size(), 0);
      for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] != 0) symbol[offs[lengths[s]]++] = int(s);
    }
    std::vector<int> count, symbol;
  };

  void Error(const std::string& e) {
    if (d_.error.empty()) d_.error = e + " at bit " + std::to_string(bitPos_);
  }
  unsigned Bits(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (bitPos_ / 8 >= in_.size()) {
        Error("stream ends early");
        return 0;
      }
      v |= unsigned((in_[bitPos_ / 8] >> (bitPos_ % 8)) & 1) << i;
      bitPos_++;
    }
    return v;
  }
  int Decode(const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      code |= int(Bits(1));
      const int count = h.count[len];
      if (code - count < first) return h.symbol[size_t(index + code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    Error("no such code");
    return -1;
  }
  void Stored(Block& b) {
    bitPos_ = (bitPos_ + 7) & ~size_t(7);
    const unsigned len = Bits(16), nlen = Bits(16);
    if ((len ^ 0xFFFF) != nlen) return Error("stored length and its complement disagree");
    for (unsigned i = 0; i < len && d_.error.empty(); ++i) d_.out += char(Bits(8));
    b.symbols = len;
  }
  void Dynamic(Block& b) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const unsigned nlen = Bits(5) + 257, ndist = Bits(5) + 1, ncode = Bits(4) + 4;
    if (nlen > 286 || ndist > 30) return Error("too many codes");
    std::vector<uint8_t> cl(19, 0);
    for (unsigned i = 0; i < ncode; ++i) cl[size_t(order[i])] = uint8_t(Bits(3));
    Huffman clh(cl);
    std::vector<uint8_t> lengths;
    while (lengths.size() < nlen + ndist && d_.error.empty()) {
      const int sym = Decode(clh);
      if (sym < 16) {
        lengths.push_back(uint8_t(sym));
      } else {
        if (sym == 16 && lengths.empty()) return Error("repeat without a length");
        const uint8_t value = sym == 16 ? lengths.back() : 0;
        const unsigned rep = sym == 16 ? 3 + Bits(2) : sym == 17 ? 3 + Bits(3) : 11 + Bits(7);
        lengths.insert(lengths.end(), rep, value);
      }
    }
    if (lengths.size() != nlen + ndist) return Error("code lengths overrun");
    Codes(Huffman(std::vector<uint8_t>(lengths.begin(), lengths.begin() + nlen)),
          Huffman(std::vector<uint8_t>(lengths.begin() + nlen, lengths.end())), b);
  }
  void Codes(const Huffman& lit, const Huffman& dist, Block& b) {
    static const unsigned lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const unsigned dbase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const int dext[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
      const int sym = Decode(lit);
      if (!d_.error.empty()) return;
      if (sym == 256) return;
      b.symbols++;
      Token t;
      if (sym < 256) {
        t.literal = uint8_t(sym);
        d_.out += char(sym);
      } else {
        if (sym > 285) return Error("bad length code");
        t.length = lbase[sym - 257] + Bits(lext[sym - 257]);
        const int dsym = Decode(dist);
        if (dsym < 0 || dsym > 29) return Error("bad distance code");
        t.distance = dbase[dsym] + Bits(dext[dsym]);
        if (t.distance > d_.out.size()) return Error("distance before the start");
        for (unsigned i = 0; i < t.length; ++i) d_.out += d_.out[d_.out.size() - t.distance];
        b.matches++;
      }
      d_.tokens.push_back(t);
    }
  }

  const std::vector<uint8_t>& in_;
  size_t bitPos_ = 0;
  Decoded d_;
};

struct Pipe {
  const std::string* in = nullptr;
  size_t pos = 0;
  std::vector<uint8_t> out;
  static int Read(void* link, uint8_t* buf, unsigned size) {
    auto* p = static_cast<Pipe*>(link);
    const size_t n = std::min<size_t>(size, p->in->size() - p->pos);
    std::memcpy(buf, p->in->data() + p->pos, n);
    p->pos += n;
    return int(n);
  }
  static unsigned Write(void* link, const uint8_t* buf, unsigned size) {
    auto* p = static_cast<Pipe*>(link);
    p->out.insert(p->out.end(), buf, buf + size);
    return size;
  }
};

bool ZlibInflates(const std::vector<uint8_t>& stream, const std::string& want) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  std::string out(want.size() + 1, '\0');
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = uInt(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == want.size() &&
                  std::memcmp(out.data(), want.data(), want.size()) == 0;
  inflateEnd(&z);
  return ok;
}

// The tokens of the lazy rule with the longest match (the nearest of equal ones) sought over the
// whole reach of the window, with no limit on the candidates.
std::vector<Token> ReferenceTokens(const std::string& in) {
  const size_t n = in.size();
  auto longest = [&](size_t pos, size_t* distance) -> unsigned {
    const unsigned most = unsigned(std::min<size_t>(kMaxMatch, n - pos));
    unsigned best = kMinMatch - 1;
    // Position 0 never takes part: a chain entry of 0 means none.
    for (size_t c = pos - 1; c >= 1 && pos - c <= kMaxDistance; --c) {
      unsigned len = 0;
      while (len < most && in[c + len] == in[pos + len]) len++;
      if (len > best) {
        best = len;
        *distance = pos - c;
        if (len == most) break;
      }
    }
    if (best == kMinMatch && *distance > kTooFar) best = kMinMatch - 1;
    return best;
  };
  std::vector<Token> tokens;
  size_t pos = 0;
  unsigned matchLen = kMinMatch - 1;
  size_t matchDist = 0;
  bool pending = false;
  while (pos < n) {
    const unsigned prevLen = matchLen;
    const size_t prevDist = matchDist;
    matchLen = kMinMatch - 1;
    if (n - pos >= kMinMatch && pos > 0 && prevLen < kLazyLimit) {
      size_t d = 0;
      const unsigned len = longest(pos, &d);
      if (len > prevLen) {
        matchLen = len;
        matchDist = d;
      }
    }
    if (prevLen >= kMinMatch && matchLen <= prevLen) {
      Token t;
      t.length = prevLen;
      t.distance = prevDist;
      tokens.push_back(t);
      pos += prevLen - 1;
      pending = false;
      matchLen = kMinMatch - 1;
    } else if (pending) {
      Token t;
      t.literal = uint8_t(in[pos - 1]);
      tokens.push_back(t);
      pos++;
    } else {
      pending = true;
      pos++;
    }
  }
  if (pending) {
    Token t;
    t.literal = uint8_t(in[n - 1]);
    tokens.push_back(t);
  }
  return tokens;
}

class DeflateMatchTest : public ::testing::Test {
 protected:
  std::unique_ptr<DeflateState> state = std::make_unique<DeflateState>();

  // Compresses `data`, checks the stream through zlib and our decoder, and returns what the
  // decoder saw.
  Decoded Compress(const std::string& data) {
    Pipe pipe;
    pipe.in = &data;
    std::vector<uint8_t> buffer(16384);
    uint16_t flags = 0;
    const uint64_t reported = state->Compress(&pipe, Pipe::Read, Pipe::Write, buffer.data(), 16384, &flags);
    EXPECT_EQ(state->Error(), nullptr) << state->Error();
    EXPECT_EQ(reported, pipe.out.size());
    EXPECT_TRUE(ZlibInflates(pipe.out, data)) << "zlib does not restore the input";
    Decoded d = TokenDecoder(pipe.out).Run();
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_TRUE(d.out == data) << "decoded " << d.out.size() << " of " << data.size() << " bytes";
    stream = std::move(pipe.out);
    return d;
  }

  void ExpectReferenceTokens(const std::string& data) {
    const Decoded d = Compress(data);
    const std::vector<Token> want = ReferenceTokens(data);
    ASSERT_TRUE(std::all_of(d.blocks.begin(), d.blocks.end(), [](const Block& b) { return b.type != 0; }))
        << "a stored block hides the tokens";
    const size_t n = std::min(d.tokens.size(), want.size());
    for (size_t i = 0; i < n; ++i) {
      if (!(d.tokens[i] == want[i])) {
        FAIL() << "token " << i << ": " << Describe(d.tokens[i]) << ", the whole search gives " << Describe(want[i]);
      }
    }
    EXPECT_EQ(d.tokens.size(), want.size());
  }

  std::vector<uint8_t> stream;
};

std::string Alphabet(std::mt19937& rng, size_t n, unsigned letters) {
  std::string s(n, '\0');
  for (char& c : s) c = char('a' + rng() % letters);
  return s;
}

// Words of a small vocabulary: many repeated strings of 4 bytes and more with matches of every length.
std::string Words(std::mt19937& rng, size_t n) {
  static const char* words[] = {"the ", "cash ", "journal ", "agent ", "status ", "of ", "device ",
                                "printer ", "host ", "and ", "update ", "entry ", "error ", "\r\n"};
  std::string s;
  while (s.size() < n) s += words[rng() % 14];
  s.resize(n);
  return s;
}

TEST_F(DeflateMatchTest, MatchesAreTheLongestAndNearestOfTheWholeWindow) {
  // Inputs whose candidates stay well below the chain limit (inputs shorter than 256 bytes
  // cannot reach it at all), so that a search cut short by the limit cannot explain a
  // difference, and with few distinct strings of 3 bytes, since a match of 3 bytes is sought
  // only at the latest position with the same hash.
  std::mt19937 rng(424242);
  for (int i = 0; i < 400; ++i) {
    const size_t n = 1 + rng() % 250;
    const unsigned letters = 1 + rng() % 5;
    SCOPED_TRACE("short input " + std::to_string(i) + " of " + std::to_string(letters) + " letters");
    ExpectReferenceTokens(Alphabet(rng, n, letters));
  }
  for (int i = 0; i < 6; ++i) {
    const unsigned letters = 4 + i % 2;
    SCOPED_TRACE("input " + std::to_string(i) + " of " + std::to_string(letters) + " letters");
    ExpectReferenceTokens(Alphabet(rng, 20000, letters));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("pieces of up to 283 bytes copied from earlier, " + std::to_string(i));
    std::string s = Alphabet(rng, 1000, 4);
    while (s.size() < 10000) {
      s += s.substr(rng() % (s.size() - 300), 4 + rng() % 280);
      s += char('a' + rng() % 4);
    }
    ExpectReferenceTokens(s);
  }
  {
    SCOPED_TRACE("words");
    ExpectReferenceTokens(Words(rng, 2000));
  }
}

TEST_F(DeflateMatchTest, LengthThreeMatchesAreKeptOnlyWithin4096Bytes) {
  struct Case {
    size_t distance;
    bool matched;
  } cases[] = {{3, true}, {100, true}, {4096, true}, {4097, false}, {20000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("distance " + std::to_string(c.distance));
    // "xyz" twice, in filler of digits, with different bytes around each.
    std::string gap;
    while (gap.size() + 3 < c.distance) gap += char('0' + gap.size() % 10);
    if (!gap.empty()) gap.back() = ')';
    const std::string data = "(xyz" + gap + "xyz!";
    const Decoded d = Compress(data);
    bool found = false;
    for (const Token& t : d.tokens) found |= t.length == 3 && t.distance == c.distance;
    EXPECT_EQ(found, c.matched);
  }
}

TEST_F(DeflateMatchTest, DegenerateInputsRoundTrip) {
  std::mt19937 rng(7);
  struct Case {
    const char* what;
    std::string data;
    unsigned wantLength;   // a match of this length must appear (0: none asked)
    size_t wantDistance;   // at this distance (0: any)
  };
  std::vector<Case> cases;
  cases.push_back({"one megabyte of zeros", std::string(1 << 20, '\0'), 258, 1});
  {
    // A literal and then a match of the longest length at distance 1, run after run.
    std::string runs;
    for (int i = 0; runs.size() < 300000; ++i) runs += std::string(259, char(i * 37));
    cases.push_back({"runs of 259 bytes each", runs, 258, 1});
  }
  {
    std::string random(300000, '\0');
    for (char& c : random) c = char(rng());
    cases.push_back({"incompressible bytes", random, 0, 0});
  }
  {
    // A random block repeated at the farthest distance a match may reach.
    std::string block(kMaxDistance, '\0');
    for (char& c : block) c = char(rng());
    cases.push_back({"repeat at 32,506 bytes", block + block + block, 258, kMaxDistance});
  }
  {
    std::string block(32768, '\0');
    for (char& c : block) c = char(rng());
    cases.push_back({"repeat at 32,768 bytes, beyond the reach", block + block + block, 0, 0});
  }
  {
    // Exactly 258 bytes repeated, then a match of 3.
    std::string piece(258, '\0');
    for (char& c : piece) c = char('a' + rng() % 26);
    cases.push_back({"a copy of 258 bytes", piece + "#" + piece + "#", 258, 259});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = Compress(c.data);
    size_t farthest = 0;
    bool found = c.wantLength == 0;
    for (const Token& t : d.tokens) {
      if (t.length == 0) continue;
      EXPECT_GE(t.length, kMinMatch);
      EXPECT_LE(t.length, kMaxMatch);
      farthest = std::max(farthest, t.distance);
      if (t.length == c.wantLength && (c.wantDistance == 0 || t.distance == c.wantDistance)) found = true;
    }
    EXPECT_LE(farthest, kMaxDistance);
    EXPECT_TRUE(found) << "no match of " << c.wantLength << " at " << c.wantDistance;
  }
}

TEST_F(DeflateMatchTest, BlocksEndOnlyWhenTheSymbolBuffersAreFull) {
  // Two literals, then a match of 12 to 20 bytes, over and over: after 4,096 symbols, fewer
  // than half of them matches, such a block would pass for less than half its input in size,
  // yet it goes on until its symbol buffer is full. What the buffer holds then goes out as one
  // block or, where that is shorter, as blocks of its halves or quarters (cut at multiples of 8).
  std::mt19937 rng(5);
  std::string pool(2000, '\0');
  for (char& c : pool) c = char('a' + rng() % 26);
  std::string data;
  while (data.size() < 800000) {
    data += char('A' + rng() % 26);
    data += char('A' + rng() % 26);
    data += pool.substr(rng() % 1900, 12 + rng() % 9);
  }
  const Decoded d = Compress(data);
  ASSERT_GE(d.blocks.size(), 2u);
  size_t i = 0;
  while (i < d.blocks.size()) {
    // One buffer's worth: the blocks up to a full symbol or distance buffer (or the last block).
    size_t end = i;
    unsigned symbols = 0, matches = 0;
    while (end < d.blocks.size()) {
      symbols += d.blocks[end].symbols;
      matches += d.blocks[end].matches;
      ++end;
      if (symbols == kBlockSymbols || matches == kBlockMatches) break;
    }
    SCOPED_TRACE("blocks " + std::to_string(i) + " to " + std::to_string(end - 1));
    if (end == d.blocks.size()) break;  // the last buffer ends with the input
    EXPECT_LE(end - i, 4u);
    const unsigned quarter = (symbols / 4) & ~7u;
    unsigned at = 0;
    for (size_t k = i; k < end; ++k) {
      EXPECT_NE(d.blocks[k].type, 0);
      EXPECT_EQ(at % quarter, 0u) << "a block starts at symbol " << at << " of " << symbols;
      at += d.blocks[k].symbols;
    }
    i = end;
  }
}

// Input whose character changes within one buffer: bytes below 128, then bytes from 128 on, each
// kind taking 7 bits where both together take 8. The buffer's first half goes out as a block of
// its own, shorter than one block for both kinds (which would be stored). Input of one kind stays
// in one block per buffer: trees of its own would not pay for a half.
TEST_F(DeflateMatchTest, ABufferOfUnlikeHalvesGoesOutAsTwoBlocks) {
  std::mt19937 rng(11);
  std::string data;
  for (int i = 0; i < 20000; ++i) data += char(rng() % 128);
  for (int i = 0; i < 20000; ++i) data += char(128 + rng() % 128);
  const Decoded unlike = Compress(data);
  ASSERT_GE(unlike.blocks.size(), 3u);
  EXPECT_EQ(unlike.blocks[0].symbols, 16368u);  // two quarters of 32,767 symbols, cut at multiples of 8
  EXPECT_NE(unlike.blocks[0].type, 0);
  std::string alike;
  for (int i = 0; i < 40000; ++i) alike += char(rng() % 128);
  const Decoded d = Compress(alike);
  ASSERT_GE(d.blocks.size(), 1u);
  EXPECT_EQ(d.blocks[0].symbols, kBlockSymbols);
}

TEST_F(DeflateMatchTest, AnEntryDoesNotDependOnTheEntryBefore) {
  // Bytes of an earlier entry stay in the window past the end of a shorter one. Here the byte
  // after the last "WXY" continues the far copy "WXY1", not the near one "WXY5": the match of
  // the last three bytes must still be the near one, as with a fresh state.
  const std::string shorter = std::string("#WXY1") + "abcdefghij" + "WXY5" + "klmnopqrst" + "WXY";
  const std::string longer = shorter + "1" + std::string(100, '-');
  std::unique_ptr<DeflateState> fresh = std::make_unique<DeflateState>();
  std::swap(state, fresh);
  Compress(shorter);
  const std::vector<uint8_t> alone = stream;
  std::swap(state, fresh);
  Compress(longer);
  const Decoded after = Compress(shorter);
  EXPECT_EQ(stream, alone);
  ASSERT_FALSE(after.tokens.empty());
  EXPECT_EQ(Describe(after.tokens.back()), "match 3@14");
}

}  // namespace
