#include "ZipDeflate.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace {

const uint8_t kExtraLengthBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint8_t kExtraDistBits[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Extra bits of the code-length repeat codes 16, 17 and 18.
const uint8_t kExtraBlBits[3] = {2, 3, 7};
// Order in which the code lengths of the code-length alphabet are sent.
const uint8_t kBlOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr int kStoredBlock = 0;
constexpr int kStaticBlock = 1;
constexpr int kDynamicBlock = 2;
constexpr unsigned kRepeatPrev = 16;   // previous length 3-6 times
constexpr unsigned kRepeatZero = 17;   // zero 3-10 times
constexpr unsigned kRepeatZeroLong = 18;  // zero 11-138 times

unsigned ReverseBits(unsigned code, int len) {
  unsigned r = 0;
  for (int i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Number of equal leading bytes of a and b, at most 256.
inline unsigned CommonLength256(const uint8_t* a, const uint8_t* b) {
  for (unsigned n = 0; n < 256; n += 8) {
    uint64_t x = Load64(a + n) ^ Load64(b + n);
    if (x != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return n + unsigned(__builtin_ctzll(x) >> 3);
#else
      unsigned k = n;
      while (a[k] == b[k]) ++k;
      return k;
#endif
    }
  }
  return 256;
}

}  // namespace

void* DeflateState::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void* DeflateState::operator new(std::size_t size) {
  if (void* p = operator new(size, std::nothrow)) return p;
  throw std::bad_alloc();
}

void DeflateState::operator delete(void* p) noexcept {
  if (p) VirtualFree(p, 0, MEM_RELEASE);
}

DeflateState::DeflateState() {
  std::memset(window_, 0, sizeof window_);
  std::memset(prev_, 0, sizeof prev_);
  std::memset(head_, 0, sizeof head_);
  std::memset(head3_, 0, sizeof head3_);
  InitTreeDescriptors();
  BuildStaticTables();
}

void DeflateState::InitTreeDescriptors() {
  litTree_ = Tree{litFreq_, litLen_, litCode_, staticLitLen_, kExtraLengthBits, kLiterals + 1, kLitCodes, kMaxBits, 0};
  distTree_ = Tree{distFreq_, distLen_, distCodes_, staticDistLen_, kExtraDistBits, 0, kDistCodes, kMaxBits, 0};
  blTree_ = Tree{blFreq_, blLen_, blCode_, nullptr, kExtraBlBits, kRepeatPrev, kBlCodes, kMaxBlBits, 0};
}

void DeflateState::BuildStaticTables() {
  unsigned length = 0;
  int code;
  for (code = 0; code < kLengthCodes - 1; ++code) {
    baseLength_[code] = uint16_t(length);
    for (unsigned n = 0; n < (1u << kExtraLengthBits[code]) && length < 256; ++n) lengthCodeTable_[length++] = uint8_t(code);
  }
  if (length != 256) Fail("ct_init: length != 256");
  // Length 258 has a code of its own, not the last one of code 27's range.
  lengthCodeTable_[255] = uint8_t(kLengthCodes - 1);
  baseLength_[kLengthCodes - 1] = 255;

  unsigned dist = 0;
  for (code = 0; code < 16; ++code) {
    baseDist_[code] = uint16_t(dist);
    for (unsigned n = 0; n < (1u << kExtraDistBits[code]) && dist < 256; ++n) distCodeTable_[dist++] = uint8_t(code);
  }
  if (dist != 256) Fail("ct_init: dist != 256");
  // From 256 on, distances are looked up in steps of 128.
  dist >>= 7;
  for (; code < kDistCodes; ++code) {
    baseDist_[code] = uint16_t(dist << 7);
    for (unsigned n = 0; n < (1u << (kExtraDistBits[code] - 7)) && 256 + dist < 512; ++n)
      distCodeTable_[256 + dist++] = uint8_t(code);
  }
  if (256 + dist != 512) Fail("ct_init: 256+dist != 512");

  int n = 0;
  for (; n <= 143; ++n) staticLitLen_[n] = 8;
  for (; n <= 255; ++n) staticLitLen_[n] = 9;
  for (; n <= 279; ++n) staticLitLen_[n] = 7;
  for (; n <= 287; ++n) staticLitLen_[n] = 8;
  // All 288 codes take part in the canonical assignment, though 286 and 287 never occur.
  Tree fixedLit{nullptr, staticLitLen_, staticLitCode_, nullptr, nullptr, 0, kLitCodes + 2, kMaxBits, kLitCodes + 1};
  AssignCanonicalCodes(fixedLit);
  for (n = 0; n < kDistCodes; ++n) {
    staticDistLen_[n] = 5;
    staticDistCode_[n] = uint16_t(ReverseBits(unsigned(n), 5));
  }
}

void DeflateState::ResetBlockCounts() {
  std::memset(litFreq_, 0, sizeof litFreq_);
  std::memset(distFreq_, 0, sizeof distFreq_);
  std::memset(blFreq_, 0, sizeof blFreq_);
  litFreq_[kEndBlock] = 1;
  optLen_ = 0;
  staticLen_ = 0;
  lastLit_ = 0;
  lastDist_ = 0;
  lastFlags_ = 0;
  flags_ = 0;
  flagBit_ = 1;
}

void DeflateState::ct_init() {
  compressedLen_ = 0;
  outPos_ = 0;
  outFlushed_ = 0;
  bitBuf_ = 0;
  bitCount_ = 0;
  outputFailed_ = false;
  ResetBlockCounts();
}

void DeflateState::InitMatcher(uint16_t* flags) {
  std::memset(head_, 0, sizeof head_);
  std::memset(head3_, 0, sizeof head3_);
  nextPos_ = 0;
  *flags |= kLevelFlag;
  strStart_ = 0;
  blockStart_ = 0;
  matchStart_ = 0;
  prevLength_ = kMinMatch - 1;
  lookahead_ = 0;
  eof_ = false;
  int got = read_(link_, window_, kBufferSize);
  if (got <= 0) {
    eof_ = true;
    return;
  }
  lookahead_ = std::min(unsigned(got), kBufferSize);
  if (lookahead_ < kMinLookahead) RefillWindow();
}

void DeflateState::RefillWindow() {
  // The bytes ahead change, and so may the positions: hashes computed ahead no longer hold.
  nextPos_ = 0;
  do {
    unsigned more = kBufferSize - lookahead_ - strStart_;
    if (strStart_ >= kWindowSize + kMaxDist) {
      // Keep the last 32 KiB as history; every position moves down with it.
      std::memcpy(window_, window_ + kWindowSize, kWindowSize);
      matchStart_ = matchStart_ >= kWindowSize ? matchStart_ - kWindowSize : 0;
      strStart_ -= kWindowSize;
      blockStart_ -= int64_t(kWindowSize);
      for (uint16_t& h : head_) h = uint16_t(h >= kWindowSize ? h - kWindowSize : 0);
      for (uint16_t& h : head3_) h = uint16_t(h >= kWindowSize ? h - kWindowSize : 0);
      for (uint16_t& p : prev_) p = uint16_t(p >= kWindowSize ? p - kWindowSize : 0);
      more += kWindowSize;
    }
    if (eof_) break;
    if (more < 2) {
      Fail("more < 2");
      break;
    }
    int got = read_(link_, window_ + strStart_ + lookahead_, more);
    if (got <= 0)
      eof_ = true;
    else
      lookahead_ += std::min(unsigned(got), more);
  } while (lookahead_ < kMinLookahead && !eof_);
}

unsigned DeflateState::FindLongestMatch(unsigned chainHead, unsigned near3) {
  unsigned chain = kMaxChain;
  if (prevLength_ >= kGoodMatch) chain >>= 2;
  const unsigned nice = std::min(kNiceMatch, lookahead_);
  unsigned bestLen = prevLength_;
  const unsigned limit = strStart_ > kMaxDist ? strStart_ - kMaxDist : 0;
  if (strStart_ > kBufferSize - kMinLookahead) {
    Fail("insufficient lookahead");
    return kMinMatch - 1;
  }
  const uint8_t* scan = window_ + strStart_;
  const uint32_t scanStart = Load32(scan);
  // A match of 3 bytes: the nearest, and only when it is near enough to be kept.
  if (bestLen < kMinMatch && near3 != 0 && strStart_ - near3 <= kTooFar &&
      ((Bytes4(window_ + near3) ^ Bytes4(scan)) & 0xFFFFFFu) == 0) {
    bestLen = kMinMatch;
    matchStart_ = near3;
  }
  if (chainHead == 0 || strStart_ - chainHead > kMaxDist) return std::min(bestLen, lookahead_);

  // The chain walked is that of the 4 bytes at scan + offset: candidate = chain position - offset.
  unsigned offset = 0;
  unsigned cur = chainHead;
  uint16_t scanEnd = Load16(scan + bestLen - 1);
  // A candidate that beats bestLen >= 4 also shares the 4 bytes at every offset i up to
  // bestLen - 3, so it lies in the chain of each of them: of the first few offsets, start in the
  // chain whose head lies farthest back. Candidates nearer than i bytes are not in that chain
  // yet (their string at i lies past strStart_): the chain at offset 0 gives them first.
  unsigned startOffset = 0;
  unsigned startHead = chainHead;
  if (bestLen >= 4) {
    const unsigned top = std::min(bestLen - 3, kStartOffsets);
    for (unsigned i = 1; i <= top; ++i) {
      const unsigned p = head_[Hash4(Bytes4(scan + i))];
      if (p + startOffset < startHead + i) {  // p - i < startHead - startOffset
        startHead = p;
        startOffset = i;
      }
    }
  }
  for (;;) {
    const unsigned cand = cur - offset;
    if (cand >= strStart_) {
      Fail("no future");
      break;
    }
    if (startOffset != 0 && strStart_ - cand >= startOffset) {
      if (startHead <= limit + startOffset) break;
      cur = startHead;
      offset = startOffset;
      startOffset = 0;
      continue;
    }
    const uint8_t* match = window_ + cand;
    // Most candidates differ at the end of the best match so far or at the start.
    if (Load16(match + bestLen - 1) == scanEnd && Load32(match) == scanStart) {
      // Bytes past the lookahead are left from earlier input: they must not choose the match.
      const unsigned len = std::min(2 + CommonLength256(scan + 2, match + 2), lookahead_);
      if (len > bestLen) {
        matchStart_ = cand;
        bestLen = len;
        if (len >= nice) break;
        scanEnd = Load16(scan + bestLen - 1);
        // len >= 4 here (a shorter lookahead ended the search above). A longer candidate shares
        // the 4 bytes at every offset i up to len - 4 with this one, so it lies in the chain of
        // each of them, behind the entry prev_[cand + i]. Go on in the chain whose next entry
        // lies farthest back: what it skips could not be longer. Entries past strStart_ are not
        // in the chains yet.
        const unsigned last = std::min(len - 4, strStart_ - cand);
        unsigned next = prev_[cand & kWindowMask];
        unsigned nextOffset = 0;
        for (unsigned i = 1; i <= last; ++i) {
          const unsigned p = prev_[(cand + i) & kWindowMask];
          if (p + nextOffset < next + i) {  // p - i < next - nextOffset
            next = p;
            nextOffset = i;
          }
        }
        if (next <= limit + nextOffset || --chain == 0) break;
        cur = next;
        offset = nextOffset;
        startOffset = 0;
        continue;
      }
    }
    cur = prev_[cur & kWindowMask];
    if (cur <= limit + offset || --chain == 0) break;
  }
  if (bestLen > kMaxMatch) Fail("wild scan");
  return std::min(bestLen, lookahead_);
}

bool DeflateState::ct_tally(unsigned dist, unsigned lc) {
  // The frequencies are counted when the block is sent (see CountParts).
  litBuf_[lastLit_++] = uint8_t(lc);
  if (dist != 0) {
    if (dist > kMaxDist || lc > 255) {
      Fail("ct_tally: bad match");
      dist = 1;
      lc &= 255;
    }
    dist--;
    if (DistCode(dist) >= unsigned(kDistCodes)) Fail("ct_tally: bad match");
    distBuf_[lastDist_++] = uint16_t(dist);
    flags_ |= flagBit_;
  }
  flagBit_ <<= 1;
  if ((lastLit_ & 7) == 0) {
    flagBuf_[lastFlags_++] = flags_;
    flags_ = 0;
    flagBit_ = 1;
  }
  // Blocks run until the symbol buffers are full (ending them early on a guess of their size made
  // the output larger); EmitBlock then sends them whole or in parts, whichever is shorter.
  return lastLit_ == kLitBufSize - 1 || lastDist_ == kDistBufSize;
}

uint64_t DeflateState::CompressLazy() {
  unsigned matchLength = kMinMatch - 1;
  bool matchAvailable = false;
  auto blockData = [this]() { return blockStart_ >= 0 ? window_ + blockStart_ : nullptr; };
  auto blockLength = [this]() { return uint64_t(int64_t(strStart_) - blockStart_); };

  while (lookahead_ != 0) {
    unsigned chainHead = 0, near3 = 0;
    if (lookahead_ >= kMinMatch) InsertString(strStart_, chainHead, near3);

    prevLength_ = matchLength;
    const unsigned prevMatch = matchStart_;
    matchLength = kMinMatch - 1;
    if (prevLength_ < kLazyLimit && WorthSearching(chainHead, near3)) {
      matchLength = FindLongestMatch(chainHead, near3);
      // A short match far away costs more than its literals.
      if (matchLength == kMinMatch && strStart_ - matchStart_ > kTooFar) matchLength = kMinMatch - 1;
    }

    if (prevLength_ >= kMinMatch && matchLength <= prevLength_) {
      // The match found at the previous position wins: emit it.
      const unsigned maxInsert = strStart_ + lookahead_ - kMinMatch;
      bool flush = ct_tally(strStart_ - 1 - prevMatch, prevLength_ - kMinMatch);
      lookahead_ -= prevLength_ - 1;
      for (unsigned n = prevLength_ - 2; n != 0; --n) {
        if (++strStart_ <= maxInsert) InsertString(strStart_, chainHead, near3);
      }
      matchAvailable = false;
      matchLength = kMinMatch - 1;
      strStart_++;
      if (flush) {
        EmitBlock(blockData(), false);
        blockStart_ = strStart_;
      }
    } else if (matchAvailable) {
      // The previous position is better sent as a literal.
      if (ct_tally(0, window_[strStart_ - 1])) {
        EmitBlock(blockData(), false);
        blockStart_ = strStart_;
      }
      strStart_++;
      lookahead_--;
    } else {
      // Wait one position to see whether a longer match follows.
      matchAvailable = true;
      strStart_++;
      lookahead_--;
    }
    if (lookahead_ < kMinLookahead) RefillWindow();
  }
  if (matchAvailable) ct_tally(0, window_[strStart_ - 1]);
  return EmitBlock(blockData(), true);
}

void DeflateState::HeapSiftDown(int k) {
  auto smaller = [this](int a, int b) {
    return weight_[a] < weight_[b] || (weight_[a] == weight_[b] && depth_[a] <= depth_[b]);
  };
  const int v = heap_[k];
  int j = k << 1;
  while (j <= heapLen_) {
    if (j < heapLen_ && smaller(heap_[j + 1], heap_[j])) j++;
    if (smaller(v, heap_[j])) break;
    heap_[k] = heap_[j];
    k = j;
    j <<= 1;
  }
  heap_[k] = v;
}

void DeflateState::BuildHuffmanTree(Tree& t) {
  int maxCode = -1;
  heapLen_ = 0;
  for (int n = 0; n < t.elems; ++n) {
    if (t.freq[n] != 0) {
      heap_[++heapLen_] = n;
      maxCode = n;
      weight_[n] = t.freq[n];
      depth_[n] = 0;
    } else {
      t.len[n] = 0;
    }
  }
  // A decoder needs a complete code: give at least two codes a length.
  while (heapLen_ < 2) {
    const int node = maxCode < 2 ? ++maxCode : 0;
    heap_[++heapLen_] = node;
    weight_[node] = 1;
    depth_[node] = 0;
  }
  t.maxCode = maxCode;

  for (int k = heapLen_ / 2; k >= 1; --k) HeapSiftDown(k);
  // Merge the two lightest nodes until one is left. order_ receives the nodes from the end
  // down, lightest first, so that reading it forwards goes from the root to the leaves.
  int next = t.elems;
  int pos = kHeapSize;
  do {
    const int n = heap_[1];
    heap_[1] = heap_[heapLen_--];
    HeapSiftDown(1);
    const int m = heap_[1];
    order_[--pos] = n;
    order_[--pos] = m;
    weight_[next] = weight_[n] + weight_[m];
    depth_[next] = uint8_t(std::max(depth_[n], depth_[m]) + 1);
    parent_[n] = parent_[m] = next;
    heap_[1] = next++;
    HeapSiftDown(1);
  } while (heapLen_ >= 2);
  order_[--pos] = heap_[1];

  ComputeBitLengths(t, pos);
  AssignCanonicalCodes(t);
}

void DeflateState::ComputeBitLengths(Tree& t, int rootPos) {
  const int maxLength = t.maxLength;
  unsigned blCount[kMaxBits + 1] = {0};
  nodeLen_[order_[rootPos]] = 0;
  for (int h = rootPos + 1; h < kHeapSize; ++h) {
    const int n = order_[h];
    const int bits = std::min(nodeLen_[parent_[n]] + 1, maxLength);
    nodeLen_[n] = uint8_t(bits);
    if (n < t.elems) {
      t.len[n] = uint8_t(bits);
      blCount[bits]++;
    }
  }

  // Leaves deeper than the limit were placed at it, which overfills the code space. Each step
  // below turns a leaf above the limit into a node holding itself and one leaf from the
  // deepest level, freeing one slot of the deepest level.
  uint64_t used = 0;
  for (int bits = 1; bits <= maxLength; ++bits) used += uint64_t(blCount[bits]) << (maxLength - bits);
  const uint64_t space = uint64_t(1) << maxLength;
  if (used > space) {
    for (uint64_t excess = used - space; excess != 0; --excess) {
      int bits = maxLength - 1;
      while (bits > 0 && blCount[bits] == 0) bits--;
      if (bits == 0) break;
      blCount[bits]--;
      blCount[bits + 1] += 2;
      blCount[maxLength]--;
    }
    // Hand the lengths out again, longest to the rarest symbols.
    int h = kHeapSize;
    for (int bits = maxLength; bits != 0; --bits) {
      for (unsigned left = blCount[bits]; left != 0;) {
        const int m = order_[--h];
        if (m >= t.elems) continue;
        t.len[m] = uint8_t(bits);
        left--;
      }
    }
  }

  for (int n = 0; n <= t.maxCode; ++n) {
    const uint64_t f = t.freq[n];
    if (f == 0) continue;
    const unsigned extra = n >= t.extraBase ? t.extra[n - t.extraBase] : 0;
    optLen_ += f * (t.len[n] + extra);
    if (t.slen) staticLen_ += f * (t.slen[n] + extra);
  }
}

void DeflateState::AssignCanonicalCodes(Tree& t) {
  unsigned count[kMaxBits + 1] = {0};
  for (int n = 0; n <= t.maxCode; ++n) count[t.len[n]]++;
  count[0] = 0;
  unsigned nextCode[kMaxBits + 1];
  unsigned code = 0;
  for (int bits = 1; bits <= kMaxBits; ++bits) {
    code = (code + count[bits - 1]) << 1;
    nextCode[bits] = code;
  }
  if (code + count[kMaxBits] != (1u << kMaxBits)) Fail("inconsistent bit counts");
  for (int n = 0; n <= t.maxCode; ++n) {
    const int len = t.len[n];
    if (len != 0) t.code[n] = uint16_t(ReverseBits(nextCode[len]++, len));
  }
}

int DeflateState::CountTreeRepeats(const uint8_t* lens, int count, uint8_t* tokens) {
  int nt = 0;
  auto put = [&](unsigned sym, unsigned extra) {
    tokens[2 * nt] = uint8_t(sym);
    tokens[2 * nt + 1] = uint8_t(extra);
    nt++;
    blFreq_[sym]++;
  };
  int i = 0;
  while (i < count) {
    const unsigned cur = lens[i];
    int run = 1;
    while (i + run < count && lens[i + run] == cur) run++;
    i += run;
    if (cur == 0) {
      while (run >= 11) {
        const int k = std::min(run, 138);
        put(kRepeatZeroLong, unsigned(k - 11));
        run -= k;
      }
      if (run >= 3) {
        put(kRepeatZero, unsigned(run - 3));
        run = 0;
      }
    } else {
      put(cur, 0);
      run--;
      while (run >= 3) {
        const int k = std::min(run, 6);
        put(kRepeatPrev, unsigned(k - 3));
        run -= k;
      }
    }
    for (; run > 0; --run) put(cur, 0);
  }
  return nt;
}

int DeflateState::BuildBitLengthTree() {
  litTokenCount_ = CountTreeRepeats(litLen_, litTree_.maxCode + 1, litTokens_);
  distTokenCount_ = CountTreeRepeats(distLen_, distTree_.maxCode + 1, distTokens_);
  BuildHuffmanTree(blTree_);
  // Trailing zero lengths in the sending order are left out; at least four are sent.
  int maxIndex;
  for (maxIndex = kBlCodes - 1; maxIndex >= 3; --maxIndex) {
    if (blLen_[kBlOrder[maxIndex]] != 0) break;
  }
  optLen_ += 3 * (uint64_t(maxIndex) + 1) + 5 + 5 + 4;
  return maxIndex;
}

void DeflateState::SendCodeLengthTree(const uint8_t* tokens, int n) {
  for (int i = 0; i < n; ++i) {
    const unsigned sym = tokens[2 * i];
    PutBits(blCode_[sym], blLen_[sym]);
    if (sym >= kRepeatPrev) PutBits(tokens[2 * i + 1], kExtraBlBits[sym - kRepeatPrev]);
  }
}

void DeflateState::SendDynamicTrees(int lcodes, int dcodes, int blcodes) {
  if (lcodes < 257 || dcodes < 1 || blcodes < 4) Fail("not enough codes");
  if (lcodes > kLitCodes || dcodes > kDistCodes || blcodes > kBlCodes) Fail("too many codes");
  PutBits(unsigned(lcodes - 257), 5);
  PutBits(unsigned(dcodes - 1), 5);
  PutBits(unsigned(blcodes - 4), 4);
  for (int rank = 0; rank < blcodes; ++rank) SendBits(blLen_[kBlOrder[rank]], 3);
  SendCodeLengthTree(litTokens_, litTokenCount_);
  SendCodeLengthTree(distTokens_, distTokenCount_);
}

void DeflateState::CompressBlockSymbols(unsigned sym0, unsigned sym1, unsigned dist0, const uint8_t* llen,
                                        const uint16_t* lcode, const uint8_t* dlen, const uint16_t* dcode) {
  unsigned dx = dist0;
  for (unsigned lx = sym0; lx < sym1; ++lx) {
    const unsigned lc = litBuf_[lx];
    if (!IsMatch(lx)) {
      SendBits(lcode[lc], llen[lc]);
    } else {
      // Length code and its extra bits, then distance code and its extra bits: each pair in
      // one go (at most 28 bits).
      unsigned code = lengthCodeTable_[lc];
      uint64_t bits = lcode[kLiterals + 1 + code];
      unsigned n = llen[kLiterals + 1 + code];
      if (kExtraLengthBits[code] != 0) {
        bits |= uint64_t(lc - baseLength_[code]) << n;
        n += kExtraLengthBits[code];
      }
      SendBits(bits, n);
      const unsigned dist = distBuf_[dx++];
      code = DistCode(dist);
      if (code >= unsigned(kDistCodes)) {
        Fail("bad d_code");
        code = 0;
      }
      bits = dcode[code];
      n = dlen[code];
      if (kExtraDistBits[code] != 0) {
        bits |= uint64_t(dist - baseDist_[code]) << n;
        n += kExtraDistBits[code];
      }
      SendBits(bits, n);
    }
  }
  SendBits(lcode[kEndBlock], llen[kEndBlock]);
}

void DeflateState::CountParts(unsigned symbols) {
  const unsigned quarter = (symbols / 4) & ~7u;
  const unsigned bounds[5] = {0, quarter, 2 * quarter, 3 * quarter, symbols};
  unsigned dx = 0;
  uint64_t byte = 0;
  for (int k = 0; k < 4; ++k) {
    Part& p = parts_[k];
    std::memset(p.litFreq, 0, sizeof p.litFreq);
    std::memset(p.distFreq, 0, sizeof p.distFreq);
    p.sym0 = bounds[k];
    p.sym1 = bounds[k + 1];
    p.dist0 = dx;
    p.byte0 = byte;
    for (unsigned lx = p.sym0; lx < p.sym1; ++lx) {
      // Incompressible input gives long runs of literals: eight at a time where a flag byte says
      // so (parts begin at multiples of eight).
      if ((lx & 7) == 0 && lx + 8 <= p.sym1 && flagBuf_[lx >> 3] == 0) {
        const uint8_t* lit = litBuf_ + lx;
        for (int k = 0; k < 8; ++k) p.litFreq[lit[k]]++;
        byte += 8;
        lx += 7;
        continue;
      }
      const unsigned lc = litBuf_[lx];
      if (!IsMatch(lx)) {
        p.litFreq[lc]++;
        byte++;
      } else {
        p.litFreq[kLiterals + 1 + lengthCodeTable_[lc]]++;
        const unsigned dcode = DistCode(distBuf_[dx++]);
        p.distFreq[dcode < unsigned(kDistCodes) ? dcode : 0]++;
        byte += lc + kMinMatch;
      }
    }
    p.bytes = byte - p.byte0;
  }
}

int DeflateState::BuildPartTrees(int a, int b) {
  if (builtA_ == a && builtB_ == b) return builtBlIndex_;
  std::memcpy(litFreq_, parts_[a].litFreq, sizeof parts_[a].litFreq);
  std::memcpy(distFreq_, parts_[a].distFreq, sizeof parts_[a].distFreq);
  for (int k = a + 1; k < b; ++k) {
    for (int n = 0; n < kLitCodes; ++n) litFreq_[n] += parts_[k].litFreq[n];
    for (int n = 0; n < kDistCodes; ++n) distFreq_[n] += parts_[k].distFreq[n];
  }
  litFreq_[kEndBlock] = 1;
  std::memset(blFreq_, 0, sizeof blFreq_);
  optLen_ = 0;
  staticLen_ = 0;
  BuildHuffmanTree(litTree_);
  BuildHuffmanTree(distTree_);
  builtA_ = a;
  builtB_ = b;
  builtBlIndex_ = BuildBitLengthTree();
  return builtBlIndex_;
}

uint64_t DeflateState::PartsBits(int a, int b, const uint8_t* buf) {
  BuildPartTrees(a, b);
  uint64_t bits = 3 + std::min(optLen_, staticLen_);
  // A stored block: its header, up to 7 bits of alignment, LEN and NLEN, the bytes.
  const uint64_t bytes = parts_[b - 1].byte0 + parts_[b - 1].bytes - parts_[a].byte0;
  if (buf && bytes <= 0xFFFF) bits = std::min(bits, 3 + 7 + (bytes + 4) * 8);
  return bits;
}

uint64_t DeflateState::EmitBlock(const uint8_t* buf, bool last) {
  flagBuf_[lastFlags_] = flags_;
  CountParts(lastLit_);
  builtA_ = builtB_ = -1;
  // Halves or quarters of fewer than 4,096 symbols gain too little from trees of their own. Each
  // comparison computes the whole last, so that its trees are at hand when it is sent.
  constexpr unsigned kMinPart = 4096;
  const unsigned symbols = lastLit_;
  auto splitPays = [this, buf](int a, int b) {
    const int mid = (a + b) / 2;
    const uint64_t parts = PartsBits(a, mid, buf) + PartsBits(mid, b, buf);
    return parts < PartsBits(a, b, buf);
  };
  if (symbols / 2 >= kMinPart && splitPays(0, 4)) {
    for (int h = 0; h < 4; h += 2) {
      const bool lastHalf = last && h == 2;
      if (symbols / 4 >= kMinPart && splitPays(h, h + 2)) {
        EmitParts(h, h + 1, buf, false);
        EmitParts(h + 1, h + 2, buf, lastHalf);
      } else {
        EmitParts(h, h + 2, buf, lastHalf);
      }
    }
  } else {
    EmitParts(0, 4, buf, last);
  }
  ResetBlockCounts();
  if (last) FlushOutput();
  return compressedLen_ >> 3;
}

void DeflateState::EmitParts(int a, int b, const uint8_t* buf, bool last) {
  const int maxBlIndex = BuildPartTrees(a, b);
  const Part& first = parts_[a];
  const Part& end = parts_[b - 1];
  const uint64_t storedLen = end.byte0 + end.bytes - first.byte0;
  const uint8_t* data = buf ? buf + first.byte0 : nullptr;

  uint64_t optBytes = (optLen_ + 3 + 7) >> 3;
  const uint64_t staticBytes = (staticLen_ + 3 + 7) >> 3;
  if (staticBytes <= optBytes) optBytes = staticBytes;

  const unsigned lastBit = last ? 1 : 0;
  if (data != nullptr && storedLen + 4 <= optBytes && storedLen <= 0xFFFF) {
    PutBits((kStoredBlock << 1) | lastBit, 3);
    compressedLen_ = (compressedLen_ + 3 + 7) & ~uint64_t(7);
    compressedLen_ += (storedLen + 4) << 3;
    CopyStoredBlock(data, unsigned(storedLen));
  } else if (staticBytes == optBytes) {
    PutBits((kStaticBlock << 1) | lastBit, 3);
    CompressBlockSymbols(first.sym0, end.sym1, first.dist0, staticLitLen_, staticLitCode_, staticDistLen_,
                         staticDistCode_);
    compressedLen_ += 3 + staticLen_;
  } else {
    PutBits((kDynamicBlock << 1) | lastBit, 3);
    SendDynamicTrees(litTree_.maxCode + 1, distTree_.maxCode + 1, maxBlIndex + 1);
    CompressBlockSymbols(first.sym0, end.sym1, first.dist0, litLen_, litCode_, distLen_, distCodes_);
    compressedLen_ += 3 + optLen_;
  }
  if (last) {
    FlushBitBuffer();
    compressedLen_ = (compressedLen_ + 7) & ~uint64_t(7);
  }
  if (BitsSent() != compressedLen_) Fail("bad compressed size");
}

void DeflateState::CopyStoredBlock(const uint8_t* buf, unsigned len) {
  FlushBitBuffer();
  PutByte(uint8_t(len));
  PutByte(uint8_t(len >> 8));
  PutByte(uint8_t(~len));
  PutByte(uint8_t(~len >> 8));
  while (len != 0) {
    const unsigned n = std::min(len, outSize_ - outPos_);
    std::memcpy(out_ + outPos_, buf, n);
    outPos_ += n;
    buf += n;
    len -= n;
    if (outPos_ == outSize_) FlushOutput();
  }
}

void DeflateState::PutBits(unsigned value, int length) {
  if (length < 1 || length > 15) {
    Fail("invalid length");
    return;
  }
  SendBits(value & ((1u << length) - 1), unsigned(length));
}

void DeflateState::EmitWord() {
  const uint32_t w = uint32_t(bitBuf_);
  if (outPos_ + 4 <= outSize_) {
    out_[outPos_] = uint8_t(w);
    out_[outPos_ + 1] = uint8_t(w >> 8);
    out_[outPos_ + 2] = uint8_t(w >> 16);
    out_[outPos_ + 3] = uint8_t(w >> 24);
    outPos_ += 4;
    if (outPos_ == outSize_) FlushOutput();
  } else {
    PutByte(uint8_t(w));
    PutByte(uint8_t(w >> 8));
    PutByte(uint8_t(w >> 16));
    PutByte(uint8_t(w >> 24));
  }
  bitBuf_ >>= 32;
  bitCount_ -= 32;
}

void DeflateState::FlushBitBuffer() {
  while (bitCount_ > 0) {
    PutByte(uint8_t(bitBuf_));
    bitBuf_ >>= 8;
    bitCount_ = bitCount_ > 8 ? bitCount_ - 8 : 0;
  }
  bitBuf_ = 0;
}

void DeflateState::FlushOutput() {
  if (outPos_ == 0) return;
  if (!outputFailed_ && write_(link_, out_, outPos_) != outPos_) {
    // Nothing more can reach the output: stop reading and let the entry fail.
    outputFailed_ = true;
    eof_ = true;
    Fail("output buffer too small for in-memory compression");
  }
  outFlushed_ += outPos_;
  outPos_ = 0;
}

uint64_t DeflateState::Compress(void* link, DeflateReadFunc read, DeflateWriteFunc write, uint8_t* out,
                                unsigned outSize, uint16_t* flags) {
  link_ = link;
  read_ = read;
  write_ = write;
  out_ = out;
  outSize_ = outSize;
  error_ = nullptr;
  uint16_t ignored = 0;
  ct_init();
  InitMatcher(flags ? flags : &ignored);
  return CompressLazy();
}
