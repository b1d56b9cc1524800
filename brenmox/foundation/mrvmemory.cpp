/*
 * Reads and writes numbers, GUIDs and strings at byte offsets of a block, independent of the
 * host's byte order. Integer access goes through GetLE and PutLE, which assemble values byte by
 * byte, and the other operations build on these two or copy bytes directly. Check guards the
 * access and raises through OutsideBlock before a byte is touched. The string operations come in
 * three layouts: a length byte, a 16-bit length, or a terminating zero. Two free functions convert
 * between a double and the 6-byte real.
 */
#include "brenmox/foundation/mrvmemory.h"

#include <cmath>
#include <cstring>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"

namespace brenmox {

namespace {

[[noreturn]] void OutsideBlock() {
  BmxEngineError(err::ReadError, std::u16string(u"Offset or length outside the memory block"));
}

// The sum is formed in 64 bits, since in 32 bits offset 0xFFFFFFFF plus 1 would wrap to 0 and
// pass. A count of 0 is accepted at an offset equal to the block size, but not beyond it.
void Check(size_t blockSize, uint32_t offset, uint64_t count) {
  if (uint64_t(offset) + count > blockSize) OutsideBlock();
}

// Starts at the highest byte and shifts it up: the bytes 34 12 (hex) give 0x12, then 0x1234. n may
// be at most 8, the width of the result.
uint64_t GetLE(TMrvMemory::TConstBlock b, uint32_t offset, int n) {
  Check(b.size(), offset, n);
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[offset + i];
  return v;
}

// Stores the low n bytes of v, lowest first, and ignores higher bits. That is why a negative value
// needs no special treatment in the callers.
void PutLE(TMrvMemory::TBlock b, uint32_t offset, int n, uint64_t v) {
  Check(b.size(), offset, n);
  for (int i = 0; i < n; ++i, v >>= 8) b[offset + i] = uint8_t(v);
}

}  // namespace

// Bytes 5 down to 1 form a 40-bit word: the sign on top, 39 fraction bits below. For example, the
// bytes 82 00 00 00 00 80 (hex) have exponent 130, fraction 0 and the sign set, giving -(1.0 *
// 2^1) = -2. An exponent byte of 0 means 0 whatever the other bytes hold.
double Real48ToDouble(const TReal48& r) {
  if (r[0] == 0) return 0.0;
  uint64_t fraction = 0;
  for (int i = 5; i >= 1; --i) fraction = (fraction << 8) | r[i];
  const bool negative = (fraction >> 39) & 1;
  fraction &= (uint64_t(1) << 39) - 1;
  // 1 + f / 2^39 has 40 significant bits: exact in a double.
  const double mantissa = 1.0 + std::ldexp(double(fraction), -39);
  const double v = std::ldexp(mantissa, int(r[0]) - 129);
  return negative ? -v : v;
}

// For 1.0, frexp gives 0.5 and e2 = 1, so the exponent becomes 129; scaling by 2^40 gives 2^39,
// whose top bit is the implied 1 and is masked off, leaving fraction 0. Negative zero is stored as
// six zero bytes, without its sign.
TReal48 DoubleToReal48(double value) {
  TReal48 r{};
  if (std::isnan(value) || value == 0.0) return r;
  const bool negative = std::signbit(value);
  double a = std::fabs(value);
  int e2 = 0;
  // frexp gives a in [0.5, 1) * 2^e2; the format wants [1, 2) * 2^(e - 129).
  double m = std::isinf(a) ? 0.0 : std::frexp(a, &e2);
  int exponent = e2 - 1 + 129;
  uint64_t fraction = 0;
  if (!std::isinf(a)) {
    // 40 significant bits, rounded half to even by the current rounding mode.
    double scaled = std::nearbyint(std::ldexp(m, 40));
    uint64_t bits = uint64_t(scaled);
    // A value just below 2 can round up to exactly 2^40. Halving the bits and raising the exponent
    // restores the 40-bit form, here with a fraction of 0.
    if (bits >> 40) {  // rounding carried into a new bit
      bits >>= 1;
      ++exponent;
    }
    fraction = bits & ((uint64_t(1) << 39) - 1);
  }
  // An infinity passes this test, because e2 stayed 0 and the exponent is 128; the next step then
  // turns it into the largest magnitude.
  if (exponent < 1) return TReal48{};  // below the smallest magnitude
  if (std::isinf(a) || exponent > 255) {
    exponent = 255;
    fraction = (uint64_t(1) << 39) - 1;
  }
  r[0] = uint8_t(exponent);
  uint64_t word = fraction | (negative ? uint64_t(1) << 39 : 0);
  // The lowest byte of the word goes to byte 1, so the sign in bit 39 ends up as the top bit of
  // byte 5, where Real48ToDouble looks for it.
  for (int i = 1; i <= 5; ++i, word >>= 8) r[i] = uint8_t(word);
  return r;
}

std::vector<uint8_t> TMrvMemory::AllocMemory(uint32_t size, bool /*zeroFill*/) {
  // A vector is always zero-filled; the flag only saved time where the
  // caller overwrote the block at once.
  return std::vector<uint8_t>(size);
}

void TMrvMemory::FreeMemory(std::vector<uint8_t>& block) {
  // Swapping with an empty vector gives the storage back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(block);
}

// Keeps the content up to the smaller size and fills growth with zeros. Spans taken earlier may
// dangle afterwards, as the storage can move.
void TMrvMemory::ReallocMemory(std::vector<uint8_t>& block, uint32_t size) { block.resize(size); }

void TMrvMemory::Copy(TConstBlock src, uint32_t srcOffset, TBlock dst, uint32_t dstOffset, uint32_t count) {
  Check(src.size(), srcOffset, count);
  Check(dst.size(), dstOffset, count);
  // memmove allows source and destination to overlap within one block. The test on count avoids
  // passing the null pointer an empty span may have.
  if (count) std::memmove(dst.data() + dstOffset, src.data() + srcOffset, count);
}

void TMrvMemory::Copy(const std::vector<uint8_t>& src, uint32_t srcOffset, TBlock dst, uint32_t dstOffset,
                      uint32_t count) {
  // The explicit conversion selects the span overload; passing src itself would call this function
  // again.
  Copy(TConstBlock(src), srcOffset, dst, dstOffset, count);
}

void TMrvMemory::Copy(std::string_view src, uint32_t srcOffset, TBlock dst, uint32_t dstOffset, uint32_t count) {
  Copy(TConstBlock(reinterpret_cast<const uint8_t*>(src.data()), src.size()), srcOffset, dst, dstOffset, count);
}

void TMrvMemory::Fill(TBlock block, uint32_t offset, uint32_t count, uint8_t value) {
  Check(block.size(), offset, count);
  if (count) std::memset(block.data() + offset, value, count);
}

// The signed reads reinterpret the bits that GetLE returns: FF FF gives 65535, which becomes -1 as
// int16_t.
int8_t TMrvMemory::ReadInt8(TConstBlock b, uint32_t o) { return int8_t(GetLE(b, o, 1)); }
uint8_t TMrvMemory::ReadUInt8(TConstBlock b, uint32_t o) { return uint8_t(GetLE(b, o, 1)); }
int16_t TMrvMemory::ReadInt16(TConstBlock b, uint32_t o) { return int16_t(GetLE(b, o, 2)); }
uint16_t TMrvMemory::ReadUInt16(TConstBlock b, uint32_t o) { return uint16_t(GetLE(b, o, 2)); }
int32_t TMrvMemory::ReadInt32(TConstBlock b, uint32_t o) { return int32_t(GetLE(b, o, 4)); }
int64_t TMrvMemory::ReadInt64(TConstBlock b, uint32_t o) { return int64_t(GetLE(b, o, 8)); }
void TMrvMemory::WriteInt8(TBlock b, uint32_t o, int8_t v) { PutLE(b, o, 1, uint8_t(v)); }
void TMrvMemory::WriteUInt8(TBlock b, uint32_t o, uint8_t v) { PutLE(b, o, 1, v); }
void TMrvMemory::WriteInt16(TBlock b, uint32_t o, int16_t v) { PutLE(b, o, 2, uint16_t(v)); }
void TMrvMemory::WriteUInt16(TBlock b, uint32_t o, uint16_t v) { PutLE(b, o, 2, v); }
void TMrvMemory::WriteInt32(TBlock b, uint32_t o, int32_t v) { PutLE(b, o, 4, uint32_t(v)); }
void TMrvMemory::WriteInt64(TBlock b, uint32_t o, int64_t v) { PutLE(b, o, 8, uint64_t(v)); }

double TMrvMemory::ReadDouble(TConstBlock b, uint32_t o) {
  const uint64_t bits = GetLE(b, o, 8);
  double d;
  // Copies the bit pattern, so that infinities and not-a-number survive, and avoids reading the
  // integer through a pointer of another type.
  std::memcpy(&d, &bits, 8);
  return d;
}

void TMrvMemory::WriteDouble(TBlock b, uint32_t o, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  PutLE(b, o, 8, bits);
}

double TMrvMemory::ReadReal48(TConstBlock b, uint32_t o) {
  Check(b.size(), o, 6);
  TReal48 r;
  for (int i = 0; i < 6; ++i) r[i] = b[o + i];
  return Real48ToDouble(r);
}

// Takes a value already in the 6-byte form, whereas ReadReal48 returns a double; a caller with a
// double converts it with DoubleToReal48 first.
void TMrvMemory::WriteReal48(TBlock b, uint32_t o, const TReal48& v) {
  Check(b.size(), o, 6);
  for (int i = 0; i < 6; ++i) b[o + i] = v[i];
}

TGUID TMrvMemory::ReadGuid(TConstBlock b, uint32_t o) {
  Check(b.size(), o, 16);
  TGUID g;
  g.D1 = uint32_t(GetLE(b, o, 4));
  g.D2 = uint16_t(GetLE(b, o + 4, 2));
  g.D3 = uint16_t(GetLE(b, o + 6, 2));
  for (int i = 0; i < 8; ++i) g.D4[i] = b[o + 8 + i];
  return g;
}

void TMrvMemory::WriteGuid(TBlock b, uint32_t o, const TGUID& g) {
  // Checking all 16 bytes up front means that a block too short is left unchanged rather than
  // holding half a GUID.
  Check(b.size(), o, 16);
  PutLE(b, o, 4, g.D1);
  PutLE(b, o + 4, 2, g.D2);
  PutLE(b, o + 6, 2, g.D3);
  for (int i = 0; i < 8; ++i) b[o + 8 + i] = g.D4[i];
}

std::string TMrvMemory::ReadBPAnsiString(TConstBlock b, uint32_t o) {
  const uint32_t len = ReadUInt8(b, o);
  // The length byte comes from the block itself, so it is checked before it is used: a length of
  // 200 with 50 bytes left raises.
  Check(b.size(), o + 1, len);
  return std::string(reinterpret_cast<const char*>(b.data()) + o + 1, len);
}

void TMrvMemory::WriteBPAnsiString(TBlock b, uint32_t o, int32_t maximum, std::string_view text) {
  if (maximum < 0 || maximum > 255) maximum = 255;
  // A longer text is cut without an error: 30 characters with a maximum of 20 store the length 20
  // and take 21 bytes. Bytes behind the text keep their old content.
  const uint32_t len = uint32_t(std::min<size_t>(text.size(), size_t(maximum)));
  Check(b.size(), o, uint64_t(len) + 1);
  b[o] = uint8_t(len);
  if (len) std::memcpy(b.data() + o + 1, text.data(), len);
}

std::string TMrvMemory::ReadWPAnsiString(TConstBlock b, uint32_t o) {
  const int16_t len = ReadInt16(b, o);
  if (len <= 0) return std::string();
  Check(b.size(), o + 2, uint32_t(len));
  return std::string(reinterpret_cast<const char*>(b.data()) + o + 2, size_t(len));
}

std::u16string TMrvMemory::ReadWPWideString(TConstBlock b, uint32_t o) {
  // The prefix counts 16-bit units, not bytes: a count of 3 is followed by 6 bytes of text.
  const int16_t count = ReadInt16(b, o);
  if (count <= 0) return std::u16string();
  Check(b.size(), o + 2, uint64_t(count) * 2);
  std::u16string s(size_t(count), u'\0');
  for (int i = 0; i < count; ++i) s[i] = char16_t(GetLE(b, o + 2 + 2 * i, 2));
  return s;
}

void TMrvMemory::WriteWPAnsiString(TBlock b, uint32_t o, int32_t maximum, std::string_view text) {
  if (maximum < 0 || maximum > 65535) maximum = 65535;
  const uint32_t len = uint32_t(std::min<size_t>(text.size(), size_t(maximum)));
  Check(b.size(), o, uint64_t(len) + 2);
  PutLE(b, o, 2, len);
  if (len) std::memcpy(b.data() + o + 2, text.data(), len);
}

void TMrvMemory::WriteWPWideString(TBlock b, uint32_t o, int32_t maximum, std::u16string_view text) {
  size_t count = text.size();
  // The cut is applied in two steps: by the caller's maximum unless it is negative, then by what
  // the 16-bit count can hold.
  if (maximum >= 0) count = std::min<size_t>(count, size_t(maximum));
  count = std::min<size_t>(count, 65535);
  Check(b.size(), o, uint64_t(count) * 2 + 2);
  PutLE(b, o, 2, count);
  for (size_t i = 0; i < count; ++i) PutLE(b, o + 2 + uint32_t(2 * i), 2, text[i]);
}

std::string TMrvMemory::ReadZTAnsiString(TConstBlock b, uint32_t o) {
  if (o >= b.size()) OutsideBlock();  // no room for the terminating zero (an empty block has no data)
  const auto* start = b.data() + o;
  // The search stops at the end of the block. The test above has to come first, because b.size() -
  // o would wrap for an offset past the end.
  const void* zero = std::memchr(start, 0, b.size() - o);
  if (!zero) OutsideBlock();
  return std::string(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(zero) - start);
}

std::u16string TMrvMemory::ReadZTWideString(TConstBlock b, uint32_t o) {
  std::u16string s;
  // Steps by whole units, so two zero bytes that belong to neighbouring units do not end the text.
  // The 64-bit position cannot wrap near the top of the offset range, and a single byte left at
  // the end raises.
  for (uint64_t p = o;; p += 2) {
    if (p + 2 > b.size()) OutsideBlock();
    const char16_t c = char16_t(b[p] | (b[p + 1] << 8));
    if (c == 0) return s;
    s.push_back(c);
  }
}

// The maximum does not include the terminating zero: with a maximum of 10, up to 11 bytes are
// written.
void TMrvMemory::WriteZTAnsiString(TBlock b, uint32_t o, int32_t maximum, std::string_view text) {
  const size_t len = maximum < 0 ? text.size() : std::min<size_t>(text.size(), size_t(maximum));
  Check(b.size(), o, uint64_t(len) + 1);
  if (len) std::memcpy(b.data() + o, text.data(), len);
  b[o + len] = 0;
}

void TMrvMemory::WriteZTWideString(TBlock b, uint32_t o, int32_t maximum, std::u16string_view text) {
  const size_t len = maximum < 0 ? text.size() : std::min<size_t>(text.size(), size_t(maximum));
  // Checks text and terminator together, so nothing is written when the zero would not fit.
  Check(b.size(), o, uint64_t(len) * 2 + 2);
  for (size_t i = 0; i < len; ++i) PutLE(b, o + uint32_t(2 * i), 2, text[i]);
  PutLE(b, o + uint32_t(2 * len), 2, 0);
}

}  // namespace brenmox
