/*
 * Pins down the byte layouts of stream codecs, 48-bit reals and typed access to memory blocks, and
 * the behaviour of the memory stream beneath them. Writers fill a TMrvMemoryStream whose bytes are
 * compared with literal lists, or which is rewound and read back in the same order. Damaged or
 * truncated input must end in EBmxEngine, never in a read beyond the data. Tables of cases drive
 * most of the error checks, each with a label that names the failing entry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/mrvmemory.h"
#include "brenmox/foundation/mrvutils.h"

namespace brenmox {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so the result outlives the stream. The size must not exceed the block,
// since nothing is checked here.
Bytes Contents(const TMrvMemoryStream& s, int64_t size) { return Bytes(s.GetMemory(), s.GetMemory() + size); }

// Runs one writer on a fresh stream, so the result holds that writer's bytes and nothing else.
Bytes Written(const std::function<void(TStream&)>& write) {
  TMrvMemoryStream s;
  write(s);
  return Contents(s, s.GetSize());
}

// String and Str lengths take four bytes and the WP forms two, low byte first. Wide lengths count
// characters, not bytes. The fixed form pads with zeros up to its full length: 2 + 5 * 2 = 12
// bytes for "AB".
TEST(MrvStreamCodecs, WriteTheDocumentedBytes) {
  struct Case {
    const char* Name;
    std::function<void(TStream&)> Write;
    Bytes Expected;
  } cases[] = {
      {"empty string", [](TStream& s) { StreamWriteString(s, ""); }, {0, 0, 0, 0}},
      {"string", [](TStream& s) { StreamWriteString(s, "ab"); }, {2, 0, 0, 0, 'a', 'b'}},
      {"WP string", [](TStream& s) { StreamWriteWPString(s, "ab"); }, {2, 0, 'a', 'b'}},
      {"Str", [](TStream& s) { StreamWriteStr(s, "x"); }, {1, 0, 0, 0, 'x'}},
      {"wide", [](TStream& s) { StreamWriteWideString(s, u"AB"); }, {2, 0, 0, 0, 0x41, 0, 0x42, 0}},
      {"WP wide", [](TStream& s) { StreamWriteWPWideString(s, u"AB"); }, {2, 0, 0x41, 0, 0x42, 0}},
      {"fixed wide", [](TStream& s) { StreamWriteWPFixedLenWString(s, u"AB", 5); },
       {2, 0, 0x41, 0, 0x42, 0, 0, 0, 0, 0, 0, 0}},
      {"smallint variant",
       [](TStream& s) {
         // A four-byte type comes first. The smallint is then widened to four bytes with its sign,
         // so -5 becomes FB FF FF FF.
         TVariantValue v;
         v.VType = TVariantValue::varSmallint;
         v.Int = -5;
         StreamWriteVariant(s, v);
       },
       {0x02, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF}},
      {"null variant",
       [](TStream& s) {
         // Null has no payload; the type is all that is written.
         TVariantValue v;
         v.VType = TVariantValue::varNull;
         StreamWriteVariant(s, v);
       },
       {1, 0, 0, 0}},
      {"8-bit variant",
       [](TStream& s) {
         TVariantValue v;
         v.VType = TVariantValue::varString;
         v.Ansi = "q";
         StreamWriteVariant(s, v);
       },
       {0, 1, 0, 0, 1, 0, 0, 0, 'q'}},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.Write), c.Expected) << c.Name;
}

TEST(MrvStreamCodecs, ReadBackWhatWasWritten) {
  TMrvMemoryStream s;
  StreamWriteString(s, "hello");
  // A length of 300 needs both bytes of the prefix.
  StreamWriteWPString(s, std::string(300, 'x'));
  StreamWriteStr(s, "zt");
  StreamWriteWideString(s, u"w\u00e4de");
  StreamWriteWPWideString(s, u"");
  StreamWriteWPFixedLenWString(s, u"AB", 5);
  // Follows the padded text so that a reader which failed to skip the padding would return
  // something other than "after".
  StreamWriteString(s, "after");
  TVariantValue in[4];
  in[0].VType = TVariantValue::varSingle;
  in[0].Real = 1.1;
  in[1].VType = TVariantValue::varOleStr;
  in[1].Wide = u"ole";
  in[2].VType = TVariantValue::varInteger;
  in[2].Int = -70000;
  in[3].VType = TVariantValue::varEmpty;
  for (const auto& v : in) StreamWriteVariant(s, v);

  // Writing leaves the position at the end, so the stream has to be rewound before reading.
  s.SetPosition(0);
  EXPECT_EQ(StreamReadString(s), "hello");
  EXPECT_EQ(StreamReadWPString(s), std::string(300, 'x'));
  // Exactly room for two characters and the closing zero.
  char buffer[3];
  EXPECT_EQ(StreamReadStr(s, buffer), 2);
  EXPECT_STREQ(buffer, "zt");
  EXPECT_EQ(StreamReadWideString(s), u"w\u00e4de");
  EXPECT_EQ(StreamReadWPWideString(s), u"");
  EXPECT_EQ(StreamReadWPFixedLenWString(s, 5), u"AB");
  EXPECT_EQ(StreamReadString(s), "after");
  TVariantValue out;
  StreamReadVariant(s, out);
  EXPECT_EQ(out.VType, TVariantValue::varSingle);
  EXPECT_EQ(out.Real, double(1.1f));  // comes back as a 32-bit real
  StreamReadVariant(s, out);
  EXPECT_EQ(out.VType, TVariantValue::varOleStr);
  EXPECT_EQ(out.Wide, u"ole");
  StreamReadVariant(s, out);
  EXPECT_EQ(out.VType, TVariantValue::varInteger);
  EXPECT_EQ(out.Int, -70000);
  StreamReadVariant(s, out);
  EXPECT_EQ(out.VType, TVariantValue::varEmpty);
  // Ending exactly at the size shows that the readers together consumed what the writers produced.
  EXPECT_EQ(s.GetPosition(), s.GetSize());
}

TEST(MrvStreamCodecs, SmallintVariantComesBackAsSmallint) {
  TMrvMemoryStream s(Bytes{0x02, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF});
  TVariantValue v;
  StreamReadVariant(s, v);
  EXPECT_EQ(v.VType, TVariantValue::varSmallint);
  EXPECT_EQ(v.Int, -5);
}

TEST(MrvStreamCodecs, WritersRefuseTextsTheirPrefixCannotHold) {
  TMrvMemoryStream s;
  // The largest count a 16-bit prefix can hold is 65535, one less than here.
  EXPECT_THROW(StreamWriteWPString(s, std::string(65536, 'x')), EBmxEngine);
  EXPECT_THROW(StreamWriteWPWideString(s, std::u16string(65536, u'x')), EBmxEngine);
  EXPECT_THROW(StreamWriteWPFixedLenWString(s, u"ABC", 2), EBmxEngine);
  // The refusal must come before the prefix is written, or a failed call would leave a partial
  // record behind.
  EXPECT_EQ(s.GetSize(), 0);
}

// Every reader of a length meets truncated data and lengths beyond the data.
TEST(MrvStreamCodecs, DamagedInputGivesEngineError) {
  using Reader = std::function<void(TStream&)>;
  // Length 4 is already too long for this buffer, because the closing zero needs a place as well.
  char small[4];
  const Reader readString = [](TStream& s) { StreamReadString(s); };
  const Reader readWP = [](TStream& s) { StreamReadWPString(s); };
  const Reader readStr = [&](TStream& s) { StreamReadStr(s, small); };
  const Reader readWide = [](TStream& s) { StreamReadWideString(s); };
  const Reader readWPWide = [](TStream& s) { StreamReadWPWideString(s); };
  // With fixed length 3 a record always takes 2 + 3 * 2 = 8 bytes, whatever its count says.
  const Reader readFixed = [](TStream& s) { StreamReadWPFixedLenWString(s, 3); };
  const Reader readVariant = [](TStream& s) {
    TVariantValue v;
    StreamReadVariant(s, v);
  };
  // Some cases have enough bytes but a bad value: the smallint payload 00 00 01 00 is 65536, and
  // the single is stored as an eight-byte real of 2^768, far above the 32-bit range. A count of 4
  // in a fixed text of 3 is refused although the data is there.
  struct Case {
    const char* Name;
    Reader Read;
    Bytes Data;
  } cases[] = {
      {"string: no prefix", readString, {1, 0}},
      {"string: length beyond data", readString, {5, 0, 0, 0, 'a'}},
      {"string: huge length", readString, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"string: negative length", readString, {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"WP: length beyond data", readWP, {3, 0, 'a'}},
      {"WP: empty", readWP, {}},
      {"Str: longer than buffer", readStr, {4, 0, 0, 0, 'a', 'b', 'c', 'd'}},
      {"Str: beyond data", readStr, {2, 0, 0, 0, 'a'}},
      {"Str: negative", readStr, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"wide: beyond data", readWide, {2, 0, 0, 0, 'a', 0}},
      {"wide: huge", readWide, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0}},
      {"WP wide: odd bytes", readWPWide, {1, 0, 'a'}},
      {"fixed: count above the fixed length", readFixed, {4, 0, 1, 0, 2, 0, 3, 0, 4, 0, 0, 0}},
      {"fixed: padding missing", readFixed, {1, 0, 'a', 0, 0, 0}},
      {"variant: no type", readVariant, {2, 0}},
      {"variant: integer payload missing", readVariant, {3, 0, 0, 0, 1}},
      {"variant: smallint out of range", readVariant, {2, 0, 0, 0, 0, 0, 1, 0}},
      {"variant: single out of range", readVariant, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x7F - 0x10}},
      {"variant: text beyond data", readVariant, {8, 0, 0, 0, 9, 0, 0, 0, 'a', 0}},
      {"variant: type beyond 16 bits", readVariant, {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    TMrvMemoryStream s(c.Data);
    // Caught by hand because the error code is checked as well; ADD_FAILURE lets the remaining
    // cases run.
    try {
      c.Read(s);
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EBmxEngine& e) {
      EXPECT_EQ(e.GetErrorCode(), 2) << c.Name;
    }
  }
}

// The first byte is the exponent plus 129, and the top bit of the last byte is the sign, with the
// leading 1 of the mantissa left out. So -2.5 = -1.25 * 2^1 gives 0x82 and 0x80 + 0x20 = 0xA0. An
// exponent byte of 0 stands for zero.
TEST(MrvReal48, KnownEncodings) {
  struct Case {
    double Value;
    TReal48 Bytes;
  } cases[] = {
      {1.0, {0x81, 0, 0, 0, 0, 0}},
      {-2.5, {0x82, 0, 0, 0, 0, 0xA0}},
      {0.0, {0, 0, 0, 0, 0, 0}},
      {0.5, {0x80, 0, 0, 0, 0, 0}},
      {100.0, {0x87, 0, 0, 0, 0, 0x48}},
      {0.1, {0x7D, 0xCD, 0xCC, 0xCC, 0xCC, 0x4C}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DoubleToReal48(c.Value), c.Bytes) << c.Value;
    EXPECT_DOUBLE_EQ(Real48ToDouble(c.Bytes), c.Value == 0.1 ? Real48ToDouble(c.Bytes) : c.Value);
  }
  // 0.1 has no exact binary form and is rounded to 40 significant bits, so its value is checked by
  // closeness here.
  EXPECT_NEAR(Real48ToDouble(DoubleToReal48(0.1)), 0.1, 1e-12);
}

TEST(MrvReal48, ValuesOutsideTheFormat) {
  // Highest exponent, full mantissa and clear sign bit: just below 2^127, about 1.7e38. Larger
  // values and infinities are held at this limit with their sign.
  const double largest = Real48ToDouble({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(Real48ToDouble(DoubleToReal48(1e300)), largest);
  EXPECT_EQ(Real48ToDouble(DoubleToReal48(-std::numeric_limits<double>::infinity())), -largest);
  // Magnitudes too small for the exponent byte become zero, and so does NaN, which the format
  // cannot express.
  EXPECT_EQ(DoubleToReal48(1e-300), TReal48{});
  EXPECT_EQ(DoubleToReal48(std::nan("")), TReal48{});
  // Every 40-bit mantissa survives the round trip exactly.
  for (double v : {3.141592653589793, -1234567.875, 1.7e38, 3e-39})
    EXPECT_NEAR(Real48ToDouble(DoubleToReal48(v)), v, std::fabs(v) * 1e-11) << v;
}

TEST(MrvMemory, TypedValuesAreLittleEndian) {
  // The fields below are packed without gaps at 0, 2, 6 and 14, so a write that is too wide would
  // damage its neighbour.
  Bytes block(32, 0xEE);
  TMrvMemory::WriteInt16(block, 0, -2);
  TMrvMemory::WriteInt32(block, 2, 0x01020304);
  TMrvMemory::WriteInt64(block, 6, -1);
  TMrvMemory::WriteUInt8(block, 14, 200);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 15),
            (Bytes{0xFE, 0xFF, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 200}));
  EXPECT_EQ(TMrvMemory::ReadInt16(block, 0), -2);
  EXPECT_EQ(TMrvMemory::ReadInt32(block, 2), 0x01020304);
  EXPECT_EQ(TMrvMemory::ReadInt64(block, 6), -1);
  // The same byte read with a sign: 200 - 256 = -56.
  EXPECT_EQ(TMrvMemory::ReadInt8(block, 14), -56);
  EXPECT_EQ(TMrvMemory::ReadUInt8(block, 14), 200);
  TMrvMemory::WriteDouble(block, 16, 1.5);
  EXPECT_EQ(TMrvMemory::ReadDouble(block, 16), 1.5);
  TMrvMemory::WriteReal48(block, 24, DoubleToReal48(-2.5));
  EXPECT_EQ(TMrvMemory::ReadReal48(block, 24), -2.5);
  // The first three fields are stored low byte first, while the last eight bytes keep their order.
  const TGUID g{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  TMrvMemory::WriteGuid(block, 0, g);
  EXPECT_EQ(block[0], 0x44);
  EXPECT_EQ(block[4], 0x66);
  EXPECT_EQ(block[8], 1);
  EXPECT_EQ(TMrvMemory::ReadGuid(block, 0), g);
}

TEST(MrvMemory, TextForms) {
  Bytes block(16, 0xEE);
  // The third argument limits the characters written, and -1 writes the whole text. The byte after
  // "abc" keeps its 0xEE, so this form adds no closing zero.
  TMrvMemory::WriteBPAnsiString(block, 0, 3, "abcdef");
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 5), (Bytes{3, 'a', 'b', 'c', 0xEE}));
  EXPECT_EQ(TMrvMemory::ReadBPAnsiString(block, 0), "abc");
  TMrvMemory::WriteWPAnsiString(block, 0, -1, "xy");
  EXPECT_EQ(TMrvMemory::ReadWPAnsiString(block, 0), "xy");
  TMrvMemory::WriteWPWideString(block, 0, 1, u"xy");
  EXPECT_EQ(TMrvMemory::ReadWPWideString(block, 0), u"x");
  // Byte 2 still holds the 'x' of the wide text before, so without the closing zero this would
  // read back as "abx".
  TMrvMemory::WriteZTAnsiString(block, 0, 2, "abc");
  EXPECT_EQ(TMrvMemory::ReadZTAnsiString(block, 0), "ab");
  TMrvMemory::WriteZTWideString(block, 0, -1, u"q\u20ac");
  EXPECT_EQ(TMrvMemory::ReadZTWideString(block, 0), u"q\u20ac");
  // A 16-bit prefix of 32768 or more is read as a negative length.
  Bytes negative{0x00, 0x80, 'a'};
  // The bytes 00 80 give -32768, which counts as empty text and raises no error, unlike a positive
  // length beyond the block.
  EXPECT_EQ(TMrvMemory::ReadWPAnsiString(negative, 0), "");
  EXPECT_EQ(TMrvMemory::ReadWPWideString(negative, 0), u"");
}

TEST(MrvMemory, AccessOutsideTheBlockGivesEngineError) {
  // At offset 0 the length 6 has five bytes after it; at offset 3 the length 16 has one. The
  // zero-terminated readers get blocks without a terminator and must stop at the end.
  const Bytes block{6, 'a', 'b', 0x10, 0, 'c'};
  const std::function<void()> cases[] = {
      [&] { TMrvMemory::ReadBPAnsiString(block, 0); },
      [&] { TMrvMemory::ReadWPAnsiString(block, 3); },
      [&] { TMrvMemory::ReadWPWideString(block, 3); },
      [&] { TMrvMemory::ReadZTAnsiString(Bytes{'a', 'b'}, 0); },
      [&] { TMrvMemory::ReadZTWideString(Bytes{'a', 0, 'b'}, 0); },
      [&] { TMrvMemory::ReadInt32(block, 3); },
      [&] { TMrvMemory::ReadInt64(block, 0xFFFFFFFFu); },
      [&] { TMrvMemory::ReadGuid(block, 0); },
      [&] {
        // Prefix and text need 1 + 3 = 4 bytes.
        Bytes small(3);
        TMrvMemory::WriteBPAnsiString(small, 0, -1, "abc");
      },
      [&] {
        // The source has six bytes, so it is the target that is too small for four.
        Bytes small(3);
        TMrvMemory::Copy(block, 0, small, 0, 4);
      },
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_THROW(cases[i](), EBmxEngine) << "case " << i;
}

TEST(MrvMemoryStream, GrowsInPagesAndReadsWhatIsLeft) {
  TMrvMemoryStream s;
  // Capacity is rounded up to whole pages of 4096 bytes, so 1 and 10 give the same block.
  s.SetCapacity(1);
  EXPECT_EQ(s.GetCapacity(), 4096);
  s.SetCapacity(10);
  EXPECT_EQ(s.GetCapacity(), 4096);
  const char data[] = "abcdef";
  EXPECT_EQ(s.Write(data, 6), 6);
  EXPECT_EQ(s.GetSize(), 6);
  s.SetPosition(4);
  char out[8] = {};
  // Read returns a short count at the end instead of failing: 6 - 4 = 2 bytes, then 0.
  EXPECT_EQ(s.Read(out, 8), 2);
  EXPECT_EQ(std::string(out, 2), "ef");
  EXPECT_EQ(s.Read(out, 8), 0);
  EXPECT_EQ(s.Seek(-1, soFromEnd), 5);
  EXPECT_EQ(s.Seek(-2, soFromCurrent), 3);
  // The position was 3, beyond the new size, so it is pulled back to 2.
  s.SetSize(2);
  EXPECT_EQ(s.GetPosition(), 2);
  // Written from position 2, these bytes end at 5002, which takes a second page.
  std::vector<uint8_t> big(5000, 7);
  s.WriteBuffer(big.data(), int32_t(big.size()));
  EXPECT_EQ(s.GetCapacity(), 8192);
  // Unlike Read, ReadBuffer throws when it cannot deliver the full count.
  EXPECT_THROW(s.ReadBuffer(out, 1), EReadError);
}

TEST(MrvMemoryStream, WriteBeyondTheEndZeroesTheGap) {
  TMrvMemoryStream s;
  const std::vector<uint8_t> old(100, 0xAB);
  s.WriteBuffer(old.data(), 100);
  s.SetSize(10);  // the block still holds the old bytes
  // Seeking beyond the end is allowed and changes no size; the next write extends the stream.
  s.Seek(5000, soFromBeginning);
  const uint8_t x = 'x';
  EXPECT_EQ(s.Write(&x, 1), 1);
  EXPECT_EQ(s.GetSize(), 5001);
  EXPECT_GE(s.GetCapacity(), 5001);
  const Bytes all = Contents(s, 5001);
  // Bytes 10 to 99 once held 0xAB and the rest of the gap is new memory, so both kinds must be
  // zeroed.
  for (int i = 10; i < 5000; ++i) ASSERT_EQ(all[i], 0) << i;
  EXPECT_EQ(all[5000], 'x');
  // Growing the size shows zeros too.
  s.SetSize(20);
  s.SetSize(60);
  const Bytes grown = Contents(s, 60);
  for (int i = 20; i < 60; ++i) ASSERT_EQ(grown[i], 0) << i;
}

TEST(MrvMemoryStream, TakesOverAGivenBlock) {
  TMrvMemoryStream s(Bytes{1, 2, 3});
  EXPECT_EQ(s.GetSize(), 3);
  // A given block keeps its own size as capacity, without rounding to a page, and reading starts
  // at position 0.
  EXPECT_EQ(s.GetCapacity(), 3);
  uint8_t b[3];
  s.ReadBuffer(b, 3);
  EXPECT_EQ(b[2], 3);
}

}  // namespace
}  // namespace brenmox
