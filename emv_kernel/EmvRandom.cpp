#include "EmvRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "win/text.h"
#include "win/time.h"

namespace {

constexpr unsigned kM1 = 3, kM2 = 24, kM3 = 10;

struct WellState {
  uint32_t v[WELL_STATE_WORDS];
  unsigned i;
};
// Never the all-zero fixed point, even before the first seeding: the next word would be
// searched for ever.
WellState g_well = {{1}, 0};

bool g_testSeedSet = false;
uint32_t g_testSeed[WELL_STATE_WORDS];

inline uint32_t ShiftRightMix(int t, uint32_t x) { return x ^ (x >> t); }
inline uint32_t ShiftLeftMix(int t, uint32_t x) { return x ^ (x << t); }

uint32_t WellStep() {
  const unsigned i = g_well.i;
  uint32_t* v = g_well.v;
  const unsigned last = (i + WELL_STATE_WORDS - 1) % WELL_STATE_WORDS;
  const uint32_t z0 = v[last];
  const uint32_t z1 = v[i] ^ ShiftRightMix(8, v[(i + kM1) % WELL_STATE_WORDS]);
  const uint32_t z2 = ShiftLeftMix(19, v[(i + kM2) % WELL_STATE_WORDS]) ^ ShiftLeftMix(14, v[(i + kM3) % WELL_STATE_WORDS]);
  v[i] = z1 ^ z2;
  v[last] = ShiftLeftMix(11, z0) ^ ShiftLeftMix(7, z1) ^ ShiftLeftMix(13, z2);
  g_well.i = last;
  return v[last];
}

void Sha256(const uint8_t* const parts[], const size_t sizes[], int count, uint8_t out[32]) {
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  mbedtls_sha256_starts_ret(&ctx, 0);
  for (int k = 0; k < count; ++k) mbedtls_sha256_update_ret(&ctx, parts[k], sizes[k]);
  mbedtls_sha256_finish_ret(&ctx, out);
  mbedtls_sha256_free(&ctx);
}

// Fills the buffer from the kernel's entropy pool; zeros stay where nothing could be read.
void OsEntropy(uint8_t* out, size_t n) {
  std::memset(out, 0, n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == n) return;
  if (FILE* f = std::fopen("/dev/urandom", "rb")) {
    got += std::fread(out + got, 1, n - got, f);
    std::fclose(f);
  }
}

}  // namespace

void _well_seed(const uint32_t seed[WELL_STATE_WORDS]) {
  std::memcpy(g_well.v, seed, sizeof g_well.v);
  g_well.i = 0;
  // The all-zero state is the one fixed point of the recurrence and would only ever give 0,
  // which the callers skip forever.
  uint32_t any = 0;
  for (uint32_t w : g_well.v) any |= w;
  if (!any) g_well.v[0] = 1;
}

uint32_t _well_next() {
  uint32_t r;
  do {
    r = WellStep();
  } while (r == 0);
  return r;
}

uint8_t _well_next_byte() {
  uint8_t b;
  do {
    b = static_cast<uint8_t>(_well_next() & 0xFF);
  } while (b == 0);
  return b;
}

void _random_time_text(char out[32]) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  DWORD tick = GetTickCount();
  std::memset(out, 0, 32);
  std::string s = plat::FormatA("%4d/%2d/%2d %2d:%2d:%2d %ld", st.wYear % 2000, st.wMonth, st.wDay, st.wHour,
                                st.wMinute, st.wSecond, tick);
  std::memcpy(out, s.data(), s.size() < 31 ? s.size() : 31);
}

void _random_derive_seed(const char firstTime[32], const char secondTime[32], const uint8_t checksum[20],
                         const uint8_t entropy[32], uint32_t out[WELL_STATE_WORDS]) {
  uint8_t d[4][32];
  const uint8_t* t1 = reinterpret_cast<const uint8_t*>(firstTime);
  const uint8_t* t2 = reinterpret_cast<const uint8_t*>(secondTime);
  {
    const uint8_t* p[] = {t1, entropy};
    const size_t n[] = {32, 32};
    Sha256(p, n, 2, d[0]);
  }
  {
    const uint8_t* p[] = {checksum, d[0]};
    const size_t n[] = {20, 32};
    Sha256(p, n, 2, d[1]);
  }
  {
    // The 32 bytes from the middle of D1 run on into D2.
    const uint8_t* p[] = {t2, d[0] + 16, d[1]};
    const size_t n[] = {32, 16, 16};
    Sha256(p, n, 3, d[2]);
  }
  {
    const uint8_t* p[] = {checksum, d[0], d[1], d[2], t2};
    const size_t n[] = {20, 32, 32, 32, 32};
    Sha256(p, n, 5, d[3]);
  }
  const uint8_t* b = &d[0][0];
  for (int w = 0; w < WELL_STATE_WORDS; ++w, b += 4)
    out[w] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  mbedtls_platform_zeroize(d, sizeof d);
}

void _random_seed_at_startup(const uint8_t checksum[20]) {
  if (g_testSeedSet) {
    _well_seed(g_testSeed);
    return;
  }
  char t1[32], t2[32];
  uint8_t entropy[32];
  _random_time_text(t1);
  OsEntropy(entropy, sizeof entropy);
  _random_time_text(t2);
  uint32_t seed[WELL_STATE_WORDS];
  static const uint8_t kNoChecksum[20] = {0};
  _random_derive_seed(t1, t2, checksum ? checksum : kNoChecksum, entropy, seed);
  _well_seed(seed);
  mbedtls_platform_zeroize(entropy, sizeof entropy);
  mbedtls_platform_zeroize(seed, sizeof seed);
}

void _random_set_test_seed(const uint32_t* seed) {
  g_testSeedSet = seed != nullptr;
  if (!seed) return;
  std::memcpy(g_testSeed, seed, sizeof g_testSeed);
  _well_seed(g_testSeed);
}
