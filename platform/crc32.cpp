#include "platform/crc32.h"

#include <array>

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

}  // namespace

uint32_t Crc32UpdateRaw(uint32_t reg, const uint8_t* data, std::size_t size) noexcept {
  if (size == 0) {
    return reg;
  }
  const uint8_t* p = data;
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
