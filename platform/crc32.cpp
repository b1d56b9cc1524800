#include "platform/crc32.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// Slicing-by-8: Table[k][b] is the register contribution of byte b followed
// by k zero bytes, so eight input bytes cost eight lookups and no
// byte-by-byte dependency chain.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b;
    for (int bit = 0; bit < 8; ++bit) {
      r = (r & 1u) ? (r >> 1) ^ kPolynomial : r >> 1;
    }
    t[0][b] = r;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t prev = t[k - 1][b];
      t[k][b] = (prev >> 8) ^ t[0][prev & 0xFFu];
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// Assembled byte by byte so that the result does not depend on the host's
// byte order or on alignment; compilers turn it into a single load.
inline uint32_t LoadLe32(const uint8_t* p) noexcept {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Below this the table is as fast.
constexpr std::size_t kFoldedMinimum = 128;

#if defined(__x86_64__)
// Carry-less multiplication folds 64 bytes at a time: the register is
// XORed into the first four bytes, four 16-byte lanes are each carried 64
// bytes on (their halves multiplied by x^(512+32) and x^(512-32) mod P) and
// added to the next 64 bytes, then the lanes are folded into one and that
// one onto each further 16 bytes (x^(128+32), x^(128-32)). What is left is
// a 16-byte value whose CRC from register 0 equals the register over all
// the bytes folded; the table finishes it and the tail. The constants are
// those remainders, bit-reflected.
#define TESS_CRC_FOLDING __attribute__((target("pclmul,sse4.1")))

TESS_CRC_FOLDING inline __m128i Load16(const uint8_t* at) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

TESS_CRC_FOLDING inline __m128i Fold16(__m128i x, __m128i k, __m128i next) noexcept {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

TESS_CRC_FOLDING uint32_t FoldedUpdate(uint32_t reg, const uint8_t*& p, std::size_t& size) noexcept {
  const __m128i k1k2 = _mm_set_epi64x(0x01C6E41596, 0x0154442BD4);
  const __m128i k3k4 = _mm_set_epi64x(0x00CCAA009E, 0x01751997D0);
  __m128i x1 = _mm_xor_si128(Load16(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = Load16(p + 16), x3 = Load16(p + 32), x4 = Load16(p + 48);
  p += 64;
  size -= 64;
  while (size >= 64) {
    x1 = Fold16(x1, k1k2, Load16(p));
    x2 = Fold16(x2, k1k2, Load16(p + 16));
    x3 = Fold16(x3, k1k2, Load16(p + 32));
    x4 = Fold16(x4, k1k2, Load16(p + 48));
    p += 64;
    size -= 64;
  }
  x1 = Fold16(Fold16(Fold16(x1, k3k4, x2), k3k4, x3), k3k4, x4);
  while (size >= 16) {
    x1 = Fold16(x1, k3k4, Load16(p));
    p += 16;
    size -= 16;
  }
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x1);
  return Crc32UpdateRaw(0, rest, sizeof rest);
}

bool HasCarrylessMultiply() noexcept {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

uint32_t Crc32UpdateRaw(uint32_t reg, const uint8_t* data, std::size_t size) noexcept {
  if (size == 0) {
    return reg;
  }
  const uint8_t* p = data;
#if defined(__x86_64__)
  if (size >= kFoldedMinimum && HasCarrylessMultiply()) reg = FoldedUpdate(reg, p, size);
#endif
  while (size >= 8) {
    const uint32_t low = LoadLe32(p) ^ reg;
    const uint32_t high = LoadLe32(p + 4);
    reg = kTables[7][low & 0xFFu] ^ kTables[6][(low >> 8) & 0xFFu] ^
          kTables[5][(low >> 16) & 0xFFu] ^ kTables[4][low >> 24] ^
          kTables[3][high & 0xFFu] ^ kTables[2][(high >> 8) & 0xFFu] ^
          kTables[1][(high >> 16) & 0xFFu] ^ kTables[0][high >> 24];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) {
    reg = kTables[0][(reg ^ *p++) & 0xFFu] ^ (reg >> 8);
  }
  return reg;
}

}  // namespace platform
