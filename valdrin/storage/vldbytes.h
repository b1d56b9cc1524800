/*
 * Converts between raw bytes and 16-, 32- and 64-bit integers or doubles, lowest byte first. The
 * unsigned functions move the bytes; the signed and double forms only reinterpret their bits, so
 * each load undoes its matching store. No length is checked: p must have room for the full width.
 */
#pragma once
// Little-endian fields of the database file, read and written byte by byte so
// that nothing depends on the host's order or on struct padding.

#include <bit>
#include <cstdint>
#include <cstring>

namespace valdrin {

inline uint16_t LoadUInt16LE(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadUInt32LE(const uint8_t* p) {
  // Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
  // would run into the sign bit.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t LoadUInt64LE(const uint8_t* p) {
  return uint64_t{LoadUInt32LE(p)} | (uint64_t{LoadUInt32LE(p + 4)} << 32);
}
inline int16_t LoadInt16LE(const uint8_t* p) { return static_cast<int16_t>(LoadUInt16LE(p)); }
inline int32_t LoadInt32LE(const uint8_t* p) { return static_cast<int32_t>(LoadUInt32LE(p)); }
inline int64_t LoadInt64LE(const uint8_t* p) { return static_cast<int64_t>(LoadUInt64LE(p)); }
inline double LoadDoubleLE(const uint8_t* p) { return std::bit_cast<double>(LoadUInt64LE(p)); }

inline void StoreUInt16LE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreUInt32LE(uint8_t* p, uint32_t v) {
  // The cast keeps the low eight bits, so 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreUInt64LE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreInt16LE(uint8_t* p, int16_t v) { StoreUInt16LE(p, static_cast<uint16_t>(v)); }
inline void StoreInt32LE(uint8_t* p, int32_t v) { StoreUInt32LE(p, static_cast<uint32_t>(v)); }
inline void StoreInt64LE(uint8_t* p, int64_t v) { StoreUInt64LE(p, static_cast<uint64_t>(v)); }
inline void StoreDoubleLE(uint8_t* p, double v) { StoreUInt64LE(p, std::bit_cast<uint64_t>(v)); }

}  // namespace valdrin
