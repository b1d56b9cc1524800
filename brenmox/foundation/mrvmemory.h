#pragma once
// Typed little-endian values at byte offsets of a memory block. Record
// buffers, pages and lock-file images are read and written through these
// operations, never by casting the block to a struct.
//
// Every operation checks that the bytes it touches lie inside the block and
// raises EBmxEngine (error 2) otherwise: the blocks often hold bytes read
// from a file, and a damaged length must not reach past them.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenmox {

// A GUID in the platform's layout: D1, D2, D3 little-endian, then D4.
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};
  friend bool operator==(const TGUID&, const TGUID&) = default;
};

// The 6 bytes of a real in the old real format: exponent byte (bias 129,
// 0 for the value 0), 39-bit fraction, sign in the top bit of byte 5.
using TReal48 = std::array<uint8_t, 6>;

double Real48ToDouble(const TReal48& r);
// The format has no infinity and no not-a-number: values beyond its range
// are stored as the largest magnitude of the same sign, values below its
// smallest magnitude and not-a-number as 0.
TReal48 DoubleToReal48(double value);

class TMrvMemory {
public:
  using TBlock = std::span<uint8_t>;
  using TConstBlock = std::span<const uint8_t>;

  static std::vector<uint8_t> AllocMemory(uint32_t size, bool zeroFill);
  static void FreeMemory(std::vector<uint8_t>& block);
  static void ReallocMemory(std::vector<uint8_t>& block, uint32_t size);

  static void Copy(TConstBlock src, uint32_t srcOffset, TBlock dst, uint32_t dstOffset, uint32_t count);
  static void Copy(const std::vector<uint8_t>& src, uint32_t srcOffset, TBlock dst, uint32_t dstOffset,
                   uint32_t count);
  static void Copy(std::string_view src, uint32_t srcOffset, TBlock dst, uint32_t dstOffset, uint32_t count);
  static void Fill(TBlock block, uint32_t offset, uint32_t count, uint8_t value);

  static int8_t ReadInt8(TConstBlock block, uint32_t offset);
  static uint8_t ReadUInt8(TConstBlock block, uint32_t offset);
  static int16_t ReadInt16(TConstBlock block, uint32_t offset);
  static uint16_t ReadUInt16(TConstBlock block, uint32_t offset);
  static int32_t ReadInt32(TConstBlock block, uint32_t offset);
  static int64_t ReadInt64(TConstBlock block, uint32_t offset);
  static void WriteInt8(TBlock block, uint32_t offset, int8_t value);
  static void WriteUInt8(TBlock block, uint32_t offset, uint8_t value);
  static void WriteInt16(TBlock block, uint32_t offset, int16_t value);
  static void WriteUInt16(TBlock block, uint32_t offset, uint16_t value);
  static void WriteInt32(TBlock block, uint32_t offset, int32_t value);
  static void WriteInt64(TBlock block, uint32_t offset, int64_t value);

  static double ReadDouble(TConstBlock block, uint32_t offset);
  static void WriteDouble(TBlock block, uint32_t offset, double value);
  static double ReadReal48(TConstBlock block, uint32_t offset);
  static void WriteReal48(TBlock block, uint32_t offset, const TReal48& value);
  static TGUID ReadGuid(TConstBlock block, uint32_t offset);
  static void WriteGuid(TBlock block, uint32_t offset, const TGUID& value);

  // Length byte, then the bytes.
  static std::string ReadBPAnsiString(TConstBlock block, uint32_t offset);
  // `maximum` below 0 means 255; above 255 it is taken as 255.
  static void WriteBPAnsiString(TBlock block, uint32_t offset, int32_t maximum, std::string_view text);
  // 16-bit length read as a signed number: 32768 and more give the empty text.
  static std::string ReadWPAnsiString(TConstBlock block, uint32_t offset);
  static std::u16string ReadWPWideString(TConstBlock block, uint32_t offset);
  // `maximum` below 0 means 65535.
  static void WriteWPAnsiString(TBlock block, uint32_t offset, int32_t maximum, std::string_view text);
  // `maximum` below 0 means no cut (beyond the 65535 a 16-bit count holds).
  static void WriteWPWideString(TBlock block, uint32_t offset, int32_t maximum, std::u16string_view text);
  // A text without its terminating zero inside the block is damaged.
  static std::string ReadZTAnsiString(TConstBlock block, uint32_t offset);
  static std::u16string ReadZTWideString(TConstBlock block, uint32_t offset);
  static void WriteZTAnsiString(TBlock block, uint32_t offset, int32_t maximum, std::string_view text);
  static void WriteZTWideString(TBlock block, uint32_t offset, int32_t maximum, std::u16string_view text);
};

}  // namespace brenmox
