#include "platform/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {
namespace {

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// 5000 bytes from xorshift32 (seed 0x9E3779B9, shifts 13/17/5, top byte of
// each state). The expected values below come from Python's zlib over the
// same bytes:
//   standard: zlib.crc32(d[off:off+n])
//   raw:      zlib.crc32(d[off:off+n], 0xFFFFFFFF) ^ 0xFFFFFFFF
std::vector<uint8_t> SampleData() {
  std::vector<uint8_t> data;
  uint32_t s = 0x9E3779B9u;
  for (int i = 0; i < 5000; ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    data.push_back(static_cast<uint8_t>(s >> 24));
  }
  return data;
}

struct CrcCase {
  std::size_t offset;
  std::size_t size;
  uint32_t standard;
  uint32_t rawFromZero;
};

// Lengths around the eight-byte stride and odd offsets, so that both the
// wide loop and the byte tail are exercised at every alignment.
const CrcCase kZlibCases[] = {
    {0, 0, 0x00000000, 0x00000000},    {0, 1, 0xCE6E8EEF, 0x1C6C6162},
    {1, 3, 0xED6F9919, 0x122E400B},    {3, 7, 0xADE64BD1, 0x308A94AF},
    {0, 8, 0x40ABF02A, 0x25892F43},    {5, 9, 0xA886D137, 0x4E8FC599},
    {2, 15, 0x90B64879, 0x47654B9E},   {7, 16, 0x03EA1B71, 0xEF515024},
    {1, 17, 0xAE10625A, 0x67FF93E7},   {4, 63, 0xD76032E9, 0x3FCAE80D},
    {0, 64, 0x2EBBB841, 0x5B36DB77},   {6, 65, 0x266E21CA, 0x3BA3D6BD},
    {3, 1000, 0xDA7992E1, 0xDC728561}, {0, 4099, 0x61F5BDB4, 0x9751F169},
    {0, 5000, 0x6BA13BD1, 0xB3443579},
};

TEST(Crc32, CheckValueOfStandardAndRawForms) {
  const std::string_view check = "123456789";
  EXPECT_EQ(Crc32(Bytes(check), check.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32Update(0, Bytes(check), check.size()), 0xCBF43926u);
  // Raw register from all ones without final inversion: the catalogued
  // "JAMCRC" check value.
  EXPECT_EQ(Crc32UpdateRaw(0xFFFFFFFFu, Bytes(check), check.size()), 0x340BC6D9u);
  // Raw register from zero, the form some stored checksums use.
  EXPECT_EQ(Crc32UpdateRaw(0, Bytes(check), check.size()), 0x2DFD2D88u);
}

TEST(Crc32, MatchesZlibOnRandomDataAtEveryAlignment) {
  const auto data = SampleData();
  for (const auto& c : kZlibCases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " size " << c.size);
    EXPECT_EQ(Crc32(data.data() + c.offset, c.size), c.standard);
    EXPECT_EQ(Crc32UpdateRaw(0, data.data() + c.offset, c.size), c.rawFromZero);
  }
}

// A CRC continued chunk by chunk equals the CRC of the whole, for every split
// point, in both forms.
TEST(Crc32, ContinuingOverPiecesEqualsTheWholeForEverySplit) {
  const auto data = SampleData();
  const std::size_t n = 100;
  const uint32_t whole = Crc32(data.data(), n);
  const uint32_t wholeRaw = Crc32UpdateRaw(0, data.data(), n);
  for (std::size_t split = 0; split <= n; ++split) {
    EXPECT_EQ(Crc32Update(Crc32Update(0, data.data(), split), data.data() + split, n - split),
              whole)
        << split;
    EXPECT_EQ(
        Crc32UpdateRaw(Crc32UpdateRaw(0, data.data(), split), data.data() + split, n - split),
        wholeRaw)
        << split;
  }
}

// Long inputs take a wider path than short ones: against the CRC computed
// bit by bit from its definition, at every alignment, for lengths on both
// sides of each stride of that path, from several starting registers.
TEST(Crc32, LongInputsMatchTheBitwiseDefinition) {
  const auto bitwise = [](uint32_t reg, const uint8_t* p, std::size_t n) {
    while (n-- > 0) {
      reg ^= *p++;
      for (int bit = 0; bit < 8; ++bit) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return reg;
  };
  const auto data = SampleData();
  for (std::size_t size : {64u, 127u, 128u, 129u, 143u, 144u, 191u, 192u, 193u, 255u, 256u, 1000u, 4096u, 4108u, 4980u}) {
    for (std::size_t offset = 0; offset < 17; ++offset) {
      for (uint32_t reg : {0u, 0xFFFFFFFFu, 0x80000001u, 0x12345678u}) {
        ASSERT_EQ(Crc32UpdateRaw(reg, data.data() + offset, size), bitwise(reg, data.data() + offset, size))
            << "size " << size << " offset " << offset << " register " << reg;
      }
    }
  }
}

TEST(Crc32, EmptyInputLeavesTheValueUnchanged) {
  for (uint32_t value : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Crc32Update(value, nullptr, 0), value);
    EXPECT_EQ(Crc32UpdateRaw(value, nullptr, 0), value);
  }
}

}  // namespace
}  // namespace platform
