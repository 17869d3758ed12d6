// The zip writer's deflate compressor: raw RFC 1951 streams at level 8 with lazy matching.
//
// One state serves every deflated entry of an archive. Input comes through a read callback,
// output goes into the caller's buffer, which is handed to a write callback whenever it is full
// and at the end of the stream. Nothing is allocated while compressing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

// Fills `buf` with up to `size` bytes of input; returns the count, 0 or -1 at the end of input.
typedef int (*DeflateReadFunc)(void* link, uint8_t* buf, unsigned size);
// Writes `size` bytes taken from the output buffer; returns the count written.
typedef unsigned (*DeflateWriteFunc)(void* link, const uint8_t* buf, unsigned size);

class DeflateState {
 public:
  static constexpr int kLevel = 8;
  // General-purpose flag of an entry deflated at this level ("maximum compression").
  static constexpr uint16_t kLevelFlag = 0x0002;

  DeflateState();
  DeflateState(const DeflateState&) = delete;
  // Its tables (about 400 KB) come from pages of their own, which go back to the system when the
  // state is deleted: in the heap they would stay with the thread that wrote the archive.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;
  DeflateState& operator=(const DeflateState&) = delete;

  // Compresses one entry from `read` into `out` (of `outSize` bytes, at least 16) and returns the
  // bytes of the stream. Sets kLevelFlag in *flags when given. Afterwards Error() tells whether a
  // consistency check failed (the stream is then not to be trusted) or the output refused bytes.
  uint64_t Compress(void* link, DeflateReadFunc read, DeflateWriteFunc write, uint8_t* out, unsigned outSize,
                    uint16_t* flags);
  // Null, or the text of the first failure of the last Compress.
  const char* Error() const { return error_; }

  // Tuning of the matcher (fixed for level 8).
  static constexpr unsigned kWindowSize = 32768;
  static constexpr unsigned kMinMatch = 3;
  static constexpr unsigned kMaxMatch = 258;
  static constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
  static constexpr unsigned kMaxDist = kWindowSize - kMinLookahead;
  static constexpr unsigned kGoodMatch = 32;
  static constexpr unsigned kLazyLimit = 128;
  static constexpr unsigned kNiceMatch = 258;
  static constexpr unsigned kMaxChain = 1024;
  static constexpr unsigned kTooFar = 4096;

 private:
  friend struct DeflateStateProbe;  // tests reach the tree builder through it

  static constexpr unsigned kBufferSize = 2 * kWindowSize;
  static constexpr unsigned kWindowMask = kWindowSize - 1;
  static constexpr unsigned kHashBits = 15;
  static constexpr unsigned kHashSize = 1u << kHashBits;
  static constexpr unsigned kHash3Bits = 15;
  static constexpr unsigned kHash3Size = 1u << kHash3Bits;
  // Offsets whose chains the search may start in (see FindLongestMatch).
  static constexpr unsigned kStartOffsets = 8;
  static constexpr unsigned kLitBufSize = 32768;
  static constexpr unsigned kDistBufSize = 32768;

  static constexpr int kLengthCodes = 29;
  static constexpr int kLiterals = 256;
  static constexpr int kEndBlock = 256;
  static constexpr int kLitCodes = kLiterals + 1 + kLengthCodes;  // 286
  static constexpr int kDistCodes = 30;
  static constexpr int kBlCodes = 19;
  static constexpr int kMaxBits = 15;
  static constexpr int kMaxBlBits = 7;
  static constexpr int kHeapSize = 2 * kLitCodes + 1;

  // One Huffman tree of a block: what BuildHuffmanTree needs and what it produces.
  struct Tree {
    uint32_t* freq;         // frequencies of the block, one per code
    uint8_t* len;           // code lengths produced
    uint16_t* code;         // codes produced, bit-reversed for output
    const uint8_t* slen;    // lengths of the static tree, or null
    const uint8_t* extra;   // extra bits per code, from `extraBase` on
    int extraBase;
    int elems;
    int maxLength;
    int maxCode;            // largest code with a length (after BuildHuffmanTree)
  };

  // Start of an entry.
  void ct_init();
  void BuildStaticTables();
  void InitTreeDescriptors();
  void ResetBlockCounts();
  void InitMatcher(uint16_t* flags);

  // Matching.
  void RefillWindow();
  unsigned FindLongestMatch(unsigned chainHead, unsigned near3);
  // False when there is nothing to search, or FindLongestMatch could find nothing: no match is
  // pending, the nearest 3-byte string differs or lies too far, and the chain holds one candidate
  // at most, whose first 4 bytes differ. Most positions of incompressible input end here.
  bool WorthSearching(unsigned chainHead, unsigned near3) const {
    // Every test is made and the results combined without branches: on incompressible input
    // their outcomes are random, and mispredicted branches cost more than the tests.
    const uint32_t scan = Load4(window_ + strStart_);
    const unsigned limit = strStart_ > kMaxDist ? strStart_ - kMaxDist : 0;
    const bool pending = prevLength_ >= kMinMatch;
    const bool nearMatch = (near3 != 0) & (strStart_ - near3 <= kTooFar) &
                           (((Load4(window_ + near3) ^ scan) & 0xFFFFFFu) == 0);
    const bool headInRange = (chainHead != 0) & (strStart_ - chainHead <= kMaxDist);
    const bool candidate = (Load4(window_ + chainHead) == scan) | (prev_[chainHead & kWindowMask] > limit);
    return ((chainHead | near3) != 0) & (pending | nearMatch | (headInRange & candidate));
  }
  static uint32_t Load4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  uint64_t CompressLazy();
  bool ct_tally(unsigned dist, unsigned lc);
  // Enters the string at `pos` into the chain of its first 4 bytes and the head table of its first
  // 3 bytes. `chainHead` and `near3` receive the positions they held before (0: none).
  void InsertString(unsigned pos, unsigned& chainHead, unsigned& near3) {
    const uint8_t* p = window_ + pos;
    unsigned h, h3;
    if (pos == nextPos_) {
      h = nextHash4_;
      h3 = nextHash3_;
    } else {
      const uint32_t v = Bytes4(p);
      h = Hash4(v);
      h3 = Hash3(v);
    }
    chainHead = head_[h];
    prev_[pos & kWindowMask] = head_[h];
    head_[h] = uint16_t(pos);
    near3 = head3_[h3];
    head3_[h3] = uint16_t(pos);
    // The next position is usually the next one entered: have its table slots on the way, and
    // its hashes ready.
    const uint32_t next = Bytes4(p + 1);
    nextPos_ = pos + 1;
    nextHash4_ = Hash4(next);
    nextHash3_ = Hash3(next);
    Prefetch(&head_[nextHash4_]);
    Prefetch(&head3_[nextHash3_]);
  }
  static void Prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
  }
  static uint32_t Bytes4(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  // Multiplicative hashes: the top bits of the product depend on every input bit.
  static unsigned Hash4(uint32_t v) { return (v * 0x9E3779B1u) >> (32 - kHashBits); }
  static unsigned Hash3(uint32_t v) { return ((v & 0xFFFFFFu) * 0x9E3779B1u) >> (32 - kHash3Bits); }

  // Blocks and trees. The symbols gathered are sent as one block, or, where that is shorter, as
  // blocks of their halves or quarters, each with trees of its own.
  struct Part {
    unsigned sym0, sym1;  // symbols [sym0, sym1) of the buffers
    unsigned dist0;       // the distance of the first match among them
    uint64_t byte0;       // their input: from this offset of the block's, this long
    uint64_t bytes;
    uint32_t litFreq[kLitCodes];
    uint32_t distFreq[kDistCodes];
  };
  uint64_t EmitBlock(const uint8_t* buf, bool last);
  void CountParts(unsigned symbols);
  // Loads the frequencies of parts [a, b) and builds the trees of a block of them.
  int BuildPartTrees(int a, int b);
  uint64_t PartsBits(int a, int b, const uint8_t* buf);
  void EmitParts(int a, int b, const uint8_t* buf, bool last);
  bool IsMatch(unsigned sym) const { return (flagBuf_[sym >> 3] >> (sym & 7)) & 1; }
  void BuildHuffmanTree(Tree& t);
  void HeapSiftDown(int k);
  void ComputeBitLengths(Tree& t, int rootPos);
  void AssignCanonicalCodes(Tree& t);
  int CountTreeRepeats(const uint8_t* lens, int count, uint8_t* tokens);
  void SendCodeLengthTree(const uint8_t* tokens, int n);
  int BuildBitLengthTree();
  void SendDynamicTrees(int lcodes, int dcodes, int blcodes);
  void CompressBlockSymbols(unsigned sym0, unsigned sym1, unsigned dist0, const uint8_t* llen, const uint16_t* lcode,
                            const uint8_t* dlen, const uint16_t* dcode);
  void CopyStoredBlock(const uint8_t* buf, unsigned len);

  // Bits and bytes.
  void PutBits(unsigned value, int length);
  void SendBits(uint64_t value, unsigned length) {
    bitBuf_ |= value << bitCount_;
    bitCount_ += length;
    if (bitCount_ >= 32) EmitWord();
  }
  void EmitWord();
  void PutByte(uint8_t b) {
    out_[outPos_++] = b;
    if (outPos_ == outSize_) FlushOutput();
  }
  void FlushOutput();
  void FlushBitBuffer();
  uint64_t BitsSent() const { return (outFlushed_ + outPos_) * 8 + bitCount_; }
  void Fail(const char* text) {
    if (!error_) error_ = text;
  }
  unsigned DistCode(unsigned dist) const {
    return dist < 256 ? distCodeTable_[dist] : distCodeTable_[256 + (dist >> 7)];
  }

  // Link to the writer.
  void* link_ = nullptr;
  DeflateReadFunc read_ = nullptr;
  DeflateWriteFunc write_ = nullptr;
  const char* error_ = nullptr;

  // Output.
  uint8_t* out_ = nullptr;
  unsigned outSize_ = 0;
  unsigned outPos_ = 0;
  uint64_t outFlushed_ = 0;
  uint64_t bitBuf_ = 0;
  unsigned bitCount_ = 0;
  bool outputFailed_ = false;

  // Matcher state.
  unsigned nextPos_ = 0;  // the position whose hashes InsertString computed ahead (0: none)
  unsigned nextHash4_ = 0;
  unsigned nextHash3_ = 0;
  unsigned strStart_ = 0;
  unsigned lookahead_ = 0;
  unsigned matchStart_ = 0;
  unsigned prevLength_ = 0;
  int64_t blockStart_ = 0;
  bool eof_ = false;

  // Block state.
  unsigned lastLit_ = 0;
  unsigned lastDist_ = 0;
  unsigned lastFlags_ = 0;
  uint8_t flags_ = 0;
  uint8_t flagBit_ = 1;
  uint64_t optLen_ = 0;
  uint64_t staticLen_ = 0;
  uint64_t compressedLen_ = 0;

  // Trees of the current block.
  uint32_t litFreq_[kLitCodes + 2];
  uint8_t litLen_[kLitCodes + 2];
  uint16_t litCode_[kLitCodes + 2];
  uint32_t distFreq_[kDistCodes];
  uint8_t distLen_[kDistCodes];
  uint16_t distCodes_[kDistCodes];
  uint32_t blFreq_[kBlCodes];
  uint8_t blLen_[kBlCodes];
  uint16_t blCode_[kBlCodes];
  Tree litTree_;
  Tree distTree_;
  Tree blTree_;
  // Run-length tokens of the two code-length sequences (symbol, extra bits value).
  uint8_t litTokens_[2 * (kLitCodes + 2)];
  uint8_t distTokens_[2 * kDistCodes];
  int litTokenCount_ = 0;
  int distTokenCount_ = 0;

  // Scratch of the tree builder.
  int heap_[kHeapSize + 1];
  int heapLen_ = 0;
  int order_[kHeapSize];
  uint32_t weight_[kHeapSize];
  uint8_t depth_[kHeapSize];
  int parent_[kHeapSize];
  uint8_t nodeLen_[kHeapSize];

  // Static tables, built once.
  uint8_t lengthCodeTable_[256];
  uint8_t distCodeTable_[512];
  uint16_t baseLength_[kLengthCodes];
  uint16_t baseDist_[kDistCodes];
  uint8_t staticLitLen_[kLitCodes + 2];
  uint16_t staticLitCode_[kLitCodes + 2];
  uint8_t staticDistLen_[kDistCodes];
  uint16_t staticDistCode_[kDistCodes];

  Part parts_[4];
  int builtA_ = -1, builtB_ = -1;  // the parts whose trees were built last
  int builtBlIndex_ = 0;

  // Symbols of the current block.
  uint8_t litBuf_[kLitBufSize];
  uint16_t distBuf_[kDistBufSize];
  uint8_t flagBuf_[kLitBufSize / 8];

  // Window and hash chains. Positions are below 65,536, so 16 bits hold them (0 meaning none) and
  // the chains take half the cache that 32-bit entries would. The chains link the positions of
  // equal 4-byte hashes: a match must have 4 bytes to beat one of 3, and a 3-byte match only
  // counts within 4,096 bytes, where the nearest is the one wanted, so head3_ keeps just the
  // latest position of each 3-byte hash. The window has a few spare bytes so that word-wise
  // reads never need a bound check.
  uint16_t head_[kHashSize];
  uint16_t head3_[kHash3Size];
  uint16_t prev_[kWindowSize];
  uint8_t window_[kBufferSize + 16];
};
