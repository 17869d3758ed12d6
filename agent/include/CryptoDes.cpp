// DES (FIPS 46-3), two-key triple DES and the whole-file encryption of journal-pull zips.
//
// Blocks are handled as 64-bit integers whose most significant bit is bit 1 of the standard's
// numbering. The initial and final permutations go through nibble-indexed tables, and each S-box
// is merged with the permutation P into one table. The compiler builds all three from the
// standard's tables, so they are read-only data of 6 KB: nothing is allocated at the first use.
#include "Crypto.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AgentLogger.h"
#include "Util.h"

namespace {

// ---- the standard's tables (bit numbers count from 1 at the most significant bit) ----------

constexpr unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                   62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                   57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                   61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0, 9,  14, 6,  3, 15, 5,  1,  13, 12, 7, 11, 4,  2, 8,  13, 7,  0, 9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1, 13, 6, 4,  9,  8, 15, 3,  0,  11, 1, 2,  12,
     5,  10, 14, 7, 1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4, 15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4,  3, 15, 0,  6,  10, 1,  13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6, 15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2, 7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0, 4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0, 15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7, 1,  15, 13, 8, 10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2, 0,  6, 10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5, 6,  11},
};

// Output bit j (from 1) of a `outBits`-wide result is input bit perm[j - 1] of an `inBits`-wide
// value, both right-aligned in 64 bits.
constexpr uint64_t Permute(uint64_t in, const unsigned char* perm, int outBits, int inBits) {
  uint64_t out = 0;
  for (int j = 0; j < outBits; ++j) out = (out << 1) | ((in >> (inBits - perm[j])) & 1u);
  return out;
}

struct DesTables {
  uint64_t ip[16][16] = {};  // initial permutation, one table per input nibble
  uint64_t fp[16][16] = {};  // final permutation (the inverse of IP)
  uint32_t sp[8][64] = {};   // S-box i followed by P, indexed by the six input bits of the box

  constexpr DesTables() {
    unsigned char inverse[64] = {};
    for (int j = 0; j < 64; ++j) inverse[kIP[j] - 1] = static_cast<unsigned char>(j + 1);
    for (int n = 0; n < 16; ++n) {
      for (int v = 0; v < 16; ++v) {
        const uint64_t in = uint64_t(v) << (60 - 4 * n);
        ip[n][v] = Permute(in, kIP, 64, 64);
        fp[n][v] = Permute(in, inverse, 64, 64);
      }
    }
    for (int i = 0; i < 8; ++i) {
      for (int v = 0; v < 64; ++v) {
        // The outer bits choose the row, the inner four the column.
        const int row = ((v >> 4) & 2) | (v & 1);
        const int col = (v >> 1) & 15;
        const uint64_t s = uint64_t(kS[i][row * 16 + col]) << (28 - 4 * i);
        sp[i][v] = static_cast<uint32_t>(Permute(s, kP, 32, 32));
      }
    }
  }
};

constexpr DesTables kTables;

uint64_t NibbleTablePermute(const uint64_t (&table)[16][16], uint64_t x) {
  uint64_t out = 0;
  for (int n = 0; n < 16; ++n) out |= table[n][(x >> (60 - 4 * n)) & 0xF];
  return out;
}

uint32_t RotL32(uint32_t x, unsigned n) { return n ? (x << n) | (x >> (32 - n)) : x; }

// The cipher function f(R, K). The expansion E gives S-box i the six bits 4i .. 4i+5 of R taken
// cyclically (bit 0 is bit 32, bit 33 is bit 1), which a rotation brings to the top.
uint32_t Feistel(const DesTables& t, uint32_t r, uint64_t k) {
  uint32_t out = 0;
  for (int i = 0; i < 8; ++i) {
    const uint32_t e = RotL32(r, unsigned(4 * i + 31) % 32) >> 26;
    const uint32_t kk = static_cast<uint32_t>(k >> (42 - 6 * i)) & 0x3F;
    out |= t.sp[i][e ^ kk];
  }
  return out;
}

uint64_t Load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void Store64(uint64_t v, unsigned char* p) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

// ---- settings -------------------------------------------------------------------------------

// Defaults of the triple-DES key constants; the journal host holds the same.
const char kDefaultTdesKey1[] = "3B91C45E07A8D2";
const char kDefaultTdesKey2[] = "6F14E9832CB750DA";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 * n hex digits into n bytes.
bool ParseHex(const std::string& text, unsigned char* out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// The two keys of one tdes_encrypt call. A malformed setting is a failure, never a silent fall
// back: the host could not decrypt what a different key produced.
bool BuildTdesKeys(char variant, unsigned char key1[8], unsigned char key2[8]) {
  std::string k1 = GetAgentSetting("TDES_KEY1", kDefaultTdesKey1);
  std::string k2 = GetAgentSetting("TDES_KEY2", kDefaultTdesKey2);
  key1[0] = static_cast<unsigned char>(variant);
  const bool ok1 = ParseHex(k1, key1 + 1, 7);
  const bool ok2 = ParseHex(k2, key2, 8);
  OPENSSL_cleanse(&k1[0], k1.size());
  OPENSSL_cleanse(&k2[0], k2.size());
  if (!ok1 || !ok2) {
    AGENT_LOG(L"EROR", L"tdes_encrypt", L"setting OSPREL_%S is not %d hex digits", ok1 ? "TDES_KEY2" : "TDES_KEY1",
              ok1 ? 16 : 14);
    OPENSSL_cleanse(key1, 8);
    OPENSSL_cleanse(key2, 8);
    return false;
  }
  return true;
}

}  // namespace

// ---- DES ------------------------------------------------------------------------------------

void des_unpack_bits(const unsigned char in[8], unsigned char out[64]) {
  for (int i = 0; i < 64; ++i) out[i] = (in[i / 8] >> (7 - i % 8)) & 1;
}

void des_set_key(des_ctx* ctx, int decrypt, const unsigned char key[8]) {
  const uint64_t cd = Permute(Load64(key), kPC1, 56, 64);
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
  uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
  for (int n = 0; n < 16; ++n) {
    const unsigned s = kShifts[n];
    c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
    d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
    const uint64_t k = Permute((uint64_t(c) << 28) | d, kPC2, 48, 56);
    ctx->subkeys[decrypt ? 15 - n : n] = k;
  }
}

void des_block(const des_ctx* ctx, const unsigned char in[8], unsigned char out[8]) {
  const DesTables& t = kTables;
  const uint64_t x = NibbleTablePermute(t.ip, Load64(in));
  uint32_t l = static_cast<uint32_t>(x >> 32);
  uint32_t r = static_cast<uint32_t>(x);
  for (int n = 0; n < 16; ++n) {
    const uint32_t next = l ^ Feistel(t, r, ctx->subkeys[n]);
    l = r;
    r = next;
  }
  // The halves leave the last round swapped.
  Store64(NibbleTablePermute(t.fp, (uint64_t(r) << 32) | l), out);
}

// ---- triple DES -----------------------------------------------------------------------------

int tdes_encrypt(unsigned char* out, const unsigned char* in, int length, char variant) {
  if (length < 0 || !out || (length > 0 && !in)) return 0;
  if (length > INT_MAX - 8) {
    AGENT_LOG(L"EROR", L"tdes_encrypt", L"input too large (%d)", length);
    return 0;
  }
  unsigned char key1[8];
  unsigned char key2[8];
  if (!BuildTdesKeys(variant, key1, key2)) return 0;

  const int pad = 8 - length % 8;
  const int padded = length + pad;
  if (length > 0 && out != in) std::memmove(out, in, size_t(length));
  std::memset(out + length, 0, size_t(pad));
  out[padded - 1] = static_cast<unsigned char>(pad);

  des_ctx enc1;
  des_ctx dec2;
  des_set_key(&enc1, 0, key1);
  des_set_key(&dec2, 1, key2);
  unsigned char a[8];
  unsigned char b[8];
  for (int off = 0; off < padded; off += 8) {
    des_block(&enc1, out + off, a);
    des_block(&dec2, a, b);
    des_block(&enc1, b, out + off);
  }
  OPENSSL_cleanse(key1, sizeof key1);
  OPENSSL_cleanse(key2, sizeof key2);
  OPENSSL_cleanse(&enc1, sizeof enc1);
  OPENSSL_cleanse(&dec2, sizeof dec2);
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(b, sizeof b);
  return padded;
}

int EncFileTDES(const wchar_t* path, char variant) {
  if (!path || !*path) {
    AGENT_LOG(L"EROR", L"EncFileTDES", L"[EncFileTDES] fopen to read error [%s] (%d)[%s]", L"",
              int(ERROR_INVALID_PARAMETER), L"");
    return 0;
  }
  const std::wstring workPath = std::wstring(path) + L".enc";

  FILE* in = _wfopen(path, L"rb");
  if (!in) {
    const DWORD err = GetLastError();
    std::wstring text;
    GetErrorMessage(err, text);
    AGENT_LOG(L"EROR", L"EncFileTDES", L"[EncFileTDES] fopen to read error [%s] (%d)[%s]", path, int(err),
              text.c_str());
    return 0;
  }
  long size = -1;
  if (std::fseek(in, 0, SEEK_END) == 0) size = std::ftell(in);
  if (size < 0 || std::fseek(in, 0, SEEK_SET) != 0) {
    AGENT_LOG(L"EROR", L"EncFileTDES", L"[EncFileTDES] file size error [%s] (%d)", path, errno);
    std::fclose(in);
    return 0;
  }
  if (size > INT_MAX - 8) {
    AGENT_LOG(L"EROR", L"EncFileTDES", L"[EncFileTDES] file too large [%s] (%lld)", path, (long long)size);
    std::fclose(in);
    return 0;
  }
  unsigned char* plain = static_cast<unsigned char*>(std::malloc(size_t(size) + 1));
  if (!plain) {
    std::wstring text;
    GetErrorMessage(ERROR_NOT_ENOUGH_MEMORY, text);
    AGENT_LOG(L"EROR", L"EncFileTDES", L"[EncFileTDES] malloc to read error [%s] (%d)[%s]", path,
              int(ERROR_NOT_ENOUGH_MEMORY), text.c_str());
    std::fclose(in);
    return 0;
  }
  // The file must be read whole: a short read, or a file that grew meanwhile, is not encrypted.
  const size_t got = std::fread(plain, 1, size_t(size), in);
  const bool whole = got == size_t(size) && std::fgetc(in) == EOF && !std::ferror(in);
  std::fclose(in);
  if (!whole) {
    AGENT_LOG(L"EROR", L"EncFileTDES", L"[EncFileTDES] read error [%s] (%lld of %lld)", path, (long long)got,
              (long long)size);
    std::free(plain);
    return 0;
  }

  FILE* out = _wfopen(workPath.c_str(), L"wb");
  if (!out) {
    AGENT_LOG(L"EROR", L"EncFileTDES", L"[EncFileTDES] Enc File Open Error[%s](%d)", workPath.c_str(),
              int(GetLastError()));
    std::free(plain);
    return 0;
  }
  const int paddedLength = int(size) - int(size) % 8 + 8;
  unsigned char* data = static_cast<unsigned char*>(std::malloc(size_t(paddedLength)));
  if (!data) {
    AGENT_LOG(L"EROR", L"EncFileTDES", L"[EncFileTDES] data_tobe malloc error (%d)", paddedLength);
    std::fclose(out);
    DeleteFileW(workPath.c_str());
    std::free(plain);
    return 0;
  }
  const int n = tdes_encrypt(data, plain, int(size), variant);
  std::free(plain);
  bool written = n == paddedLength && std::fwrite(data, 1, size_t(n), out) == size_t(n);
  written = (std::fclose(out) == 0) && written;
  std::free(data);
  if (!written) {
    if (n != 0) {
      AGENT_LOG(L"EROR", L"EncFileTDES", L"[EncFileTDES] Enc File Write Error[%s](%d)", workPath.c_str(),
                int(GetLastError()));
    }
    DeleteFileW(workPath.c_str());
    return 0;
  }

  // One step replaces the plain file: there is no moment without either copy.
  if (!MoveFileExW(workPath.c_str(), path, MOVEFILE_REPLACE_EXISTING)) {
    const DWORD err = GetLastError();
    AGENT_LOG(L"EROR", L"EncFileTDES", L"[EncFileTDES] rename error [%s] -> [%s](%d)", workPath.c_str(), path,
              int(err));
    // The work file goes only while the plain file is still there: never the last copy.
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) DeleteFileW(workPath.c_str());
    return 0;
  }
  return 1;
}
