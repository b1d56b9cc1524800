/*
 * Moves values between platform::Variant and TVldVariant in both directions and compares what
 * comes out. SetDataAsVariant gives an untyped value the type that matches the variant's kind,
 * converts into the type a value already has, and turns empty, null and empty-text variants into a
 * null of that type. GetDataAsVariant goes the other way and chooses the kind from the engine
 * type. The two refusals have their own codes, 30113 going in and 30114 coming out. The tests
 * share a fixture that compares the engine's allocated size before and after, so a buffer left
 * behind fails its test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/variant.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldvariant.h"
#include "valdrin/foundation/tests/vldtestcodes.h"

namespace platform {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Variant. Doubles and dates also show their value, since two of them can differ while their
// type number is the same.
void PrintTo(const Variant& v, std::ostream* os) {
  *os << "Variant(type " << v.VarType();
  if (v.VarType() == varDouble) *os << ", " << v.AsDouble();
  if (v.VarType() == varDate) *os << ", " << v.AsDate();
  *os << ")";
}
}  // namespace platform

namespace valdrin {
namespace {

using platform::Variant;

// Every test leaves the engine's allocation count as it found it.
class VldVariantPlatformTest : public ::testing::Test {
protected:
  void SetUp() override { Before = MemoryManager().GetAllocatedSize(); }
  // The locals of the test body are gone by now, so a buffer still counted here was not released
  // by its owner.
  void TearDown() override { EXPECT_EQ(MemoryManager().GetAllocatedSize(), Before); }
  int64_t Before = 0;
};

// 2000-01-01 12:00 as a TDateTime.
constexpr double NewYear2000Noon = 36526.5;

TEST_F(VldVariantPlatformTest, EachVariantKindIsStoredAsItsOwnTypeAndReadsBack) {
  struct Case {
    const char* name;
    Variant in;
    TVldBaseFieldType storedAs;
    Variant back;  // what GetDataAsVariant answers afterwards
  };
  // The limits of the integer types show a wrong width or sign at once. Two kinds do not come back
  // as they went in: a single returns as a double, and a currency, held as an integer scaled by
  // 10000, returns as the double amount, -12345678 as -1234.5678.
  const Case cases[] = {
      {"smallint", Variant(int16_t{-32768}), bftSignedInt16, Variant(int16_t{-32768})},
      {"integer", Variant(int32_t{-2147483647 - 1}), bftSignedInt32, Variant(int32_t{-2147483647 - 1})},
      {"single", Variant(2.5f), bftSingle, Variant(2.5)},
      {"double", Variant(-1e300), bftDouble, Variant(-1e300)},
      {"currency", Variant::FromCurrency(-12345678), bftCurrency, Variant(-1234.5678)},
      {"date", Variant::FromDate(NewYear2000Noon), bftDateTime, Variant::FromDate(NewYear2000Noon)},
      {"olestr", Variant(std::u16string(u"\u20ac \u00e9t\u00e9")), bftWideVarchar,
       Variant(std::u16string(u"\u20ac \u00e9t\u00e9"))},
      {"boolean true", Variant(true), bftLogical, Variant(true)},
      {"boolean false", Variant(false), bftLogical, Variant(false)},
      {"shortint", Variant(int8_t{-128}), bftSignedInt8, Variant(int8_t{-128})},
      {"byte", Variant(uint8_t{255}), bftUnsignedInt8, Variant(uint8_t{255})},
      {"word", Variant(uint16_t{65535}), bftUnsignedInt16, Variant(uint16_t{65535})},
      {"longword", Variant(uint32_t{4294967295u}), bftUnsignedInt32, Variant(uint32_t{4294967295u})},
      {"int64", Variant(int64_t{-9223372036854775807 - 1}), bftSignedInt64,
       Variant(int64_t{-9223372036854775807 - 1})},
      {"string", Variant::FromString("caf\xE9"), bftVarchar, Variant::FromString("caf\xE9")},
  };
  for (const Case& c : cases) {
    TVldVariant v;
    v.SetDataAsVariant(c.in);
    // This matters for boolean false, which is a value and must not be taken for a null.
    EXPECT_FALSE(v.GetIsNull()) << c.name;
    EXPECT_EQ(v.GetDataType(), c.storedAs) << c.name;
    EXPECT_EQ(v.GetDataAsVariant(), c.back) << c.name;
  }
}

TEST_F(VldVariantPlatformTest, StoredFormsHoldTheEngineRepresentation) {
  TVldVariant currency;
  currency.SetDataAsVariant(Variant::FromCurrency(12345678));
  EXPECT_EQ(currency.GetDataAsCurrency(), 1234.5678);  // the amount, not the scaled integer

  TVldVariant logical;
  logical.SetDataAsVariant(Variant(true));
  // A logical takes two bytes, and true sets their 16 bits, not just the lowest one.
  ASSERT_EQ(logical.GetDataSize(), 2);
  uint16_t stored = 0;
  std::memcpy(&stored, logical.GetData(), 2);
  EXPECT_EQ(stored, 0xFFFF);

  TVldVariant date;
  date.SetDataAsVariant(Variant::FromDate(NewYear2000Noon));
  // The fraction .5 of the date is half a day, 43200000 milliseconds.
  EXPECT_EQ(date.GetDataAsVldDateTime().Time, 12 * 3600 * 1000);
}

TEST_F(VldVariantPlatformTest, EmptyNullAndEmptyTextsLeaveTheValueNullOfItsType) {
  const Variant nothing[] = {Variant(), Variant::Null(), Variant::FromString(""), Variant(std::u16string())};
  for (const Variant& in : nothing) {
    // The value first holds 7, so the null must come from the variant. The text cases must not
    // turn the integer type into a text type either.
    TVldVariant v(bftSignedInt32);
    v.SetDataAsSignedInt32(7);
    v.SetDataAsVariant(in);
    EXPECT_TRUE(v.GetIsNull()) << "type " << in.VarType();
    EXPECT_EQ(v.GetDataType(), bftSignedInt32) << "type " << in.VarType();
    EXPECT_EQ(v.GetDataAsVariant(), Variant::Null()) << "type " << in.VarType();
  }
}

TEST_F(VldVariantPlatformTest, AValueWithATypeConvertsTheVariantIntoIt) {
  TVldVariant text(bftVarchar);
  text.SetDataAsVariant(Variant(int32_t{5}));
  EXPECT_EQ(text.GetDataType(), bftVarchar);
  EXPECT_EQ(text.GetDataAsVariant(), Variant::FromString("5"));

  // 200 fits an unsigned byte but not a signed one; it has to come back as the byte kind, not as
  // the 32-bit integer that was passed in.
  TVldVariant byte(bftUnsignedInt8);
  byte.SetDataAsVariant(Variant(int32_t{200}));
  EXPECT_EQ(byte.GetDataAsVariant(), Variant(uint8_t{200}));
}

TEST_F(VldVariantPlatformTest, UnsupportedVariantKindIsRefusedAndTheValueKept) {
  TVldVariant v;
  v.SetDataAsSignedInt32(42);
  std::string message;
  // The kind must be checked before the old value is released, since the 42 has to survive the
  // refusal. The 10 in the message is the type number of an error variant.
  EXPECT_EQ(CodeOf([&] { v.SetDataAsVariant(Variant::FromError(-2147352572)); }, &message), 30113);
  EXPECT_EQ(message, "Unsupported Variant Type 10 - Native error: 30113");
  EXPECT_EQ(v.GetDataAsSignedInt32(), 42);
}

TEST_F(VldVariantPlatformTest, EveryEngineTypeReadsAsItsVariantKind) {
  struct Case {
    const char* name;
    TVldBaseFieldType type;
    std::function<void(TVldVariant&)> set;
    Variant expected;
  };
  const Case cases[] = {
      {"char", bftChar, [](TVldVariant& v) { v.SetDataAsString("ab"); }, Variant::FromString("ab")},
      {"varchar", bftVarchar, [](TVldVariant& v) { v.SetDataAsString("\xC4rger"); },
       Variant::FromString("\xC4rger")},
      {"widechar", bftWideChar, [](TVldVariant& v) { v.SetDataAsWideString(u"\u0416"); },
       Variant(std::u16string(u"\u0416"))},
      {"widevarchar", bftWideVarchar, [](TVldVariant& v) { v.SetDataAsWideString(u"x\u20acy"); },
       Variant(std::u16string(u"x\u20acy"))},
      {"int8", bftSignedInt8, [](TVldVariant& v) { v.SetDataAsSignedInt8(-5); }, Variant(int8_t{-5})},
      {"int16", bftSignedInt16, [](TVldVariant& v) { v.SetDataAsSignedInt16(-300); }, Variant(int16_t{-300})},
      {"int32", bftSignedInt32, [](TVldVariant& v) { v.SetDataAsSignedInt32(-70000); },
       Variant(int32_t{-70000})},
      {"int64", bftSignedInt64, [](TVldVariant& v) { v.SetDataAsSignedInt64(int64_t{1} << 40); },
       Variant(int64_t{1} << 40)},
      {"uint8", bftUnsignedInt8, [](TVldVariant& v) { v.SetDataAsUnsignedInt8(200); }, Variant(uint8_t{200})},
      {"uint16", bftUnsignedInt16, [](TVldVariant& v) { v.SetDataAsUnsignedInt16(60000); },
       Variant(uint16_t{60000})},
      {"uint32", bftUnsignedInt32, [](TVldVariant& v) { v.SetDataAsUnsignedInt32(3000000000u); },
       Variant(uint32_t{3000000000u})},
      {"single", bftSingle, [](TVldVariant& v) { v.SetDataAsSingle(0.75f); }, Variant(0.75)},
      {"double", bftDouble, [](TVldVariant& v) { v.SetDataAsDouble(1.0 / 3); }, Variant(1.0 / 3)},
      {"extended", bftExtended, [](TVldVariant& v) { v.SetDataAsExtended(-0.125L); }, Variant(-0.125)},
      {"currency", bftCurrency, [](TVldVariant& v) { v.SetDataAsCurrency(19.99); }, Variant(19.99)},
      {"date", bftDate, [](TVldVariant& v) { v.SetDataAsTDate(36526); }, Variant::FromDate(36526)},
      {"time", bftTime, [](TVldVariant& v) { v.SetDataAsTTime(0.75); }, Variant::FromDate(0.75)},
      {"datetime", bftDateTime, [](TVldVariant& v) { v.SetDataAsTDateTime(NewYear2000Noon); },
       Variant::FromDate(NewYear2000Noon)},
      {"logical", bftLogical, [](TVldVariant& v) { v.SetDataAsBoolean(true); }, Variant(true)},
  };
  for (const Case& c : cases) {
    // The value has its type before the setter runs, so the setter must store into that type and
    // not choose another. The assertion stops a case where it did, because the comparison after it
    // would then test the wrong type.
    TVldVariant v(c.type);
    c.set(v);
    ASSERT_EQ(v.GetDataType(), c.type) << c.name;
    EXPECT_EQ(v.GetDataAsVariant(), c.expected) << c.name;
  }
}

TEST_F(VldVariantPlatformTest, NullOfAnyTypeReadsAsTheNullVariant) {
  // Null has to be recognised before the type is looked at: memos and bftBFile have no variant
  // kind and raise 30114 when they hold data, yet their nulls read as the null variant.
  for (TVldBaseFieldType t : {bftUnknown, bftVarchar, bftSignedInt32, bftDateTime, bftClob, bftBFile}) {
    TVldVariant v(t);
    EXPECT_EQ(v.GetDataAsVariant(), Variant::Null()) << BftToStr(t);
  }
}

TEST_F(VldVariantPlatformTest, BlobReadsAsItsBytesWithoutTheTerminator) {
  const char bytes[] = {'a', '\0', '\xFF', 'b', '\0'};  // the last zero is the terminator
  TVldVariant blob;
  // Five bytes go in and four come out: the last is dropped as terminator, while the zero at index
  // 1 is data and stays.
  blob.SetData(const_cast<char*>(bytes), sizeof bytes, bftBlob, true);
  EXPECT_EQ(blob.GetDataAsVariant(), Variant::FromString(std::string("a\0\xFF" "b", 4)));

  // A buffer too short to hold even the terminator reads as no bytes rather
  // than running before its start.
  char none[1] = {0};
  TVldVariant empty;
  empty.SetData(none, 0, bftBlob, false);
  // Without this check the empty text below could come from a different path; the value holds a
  // buffer of size 0, where size minus terminator would be -1.
  ASSERT_FALSE(empty.GetIsNull());
  EXPECT_EQ(empty.GetDataAsVariant(), Variant::FromString(""));
}

TEST_F(VldVariantPlatformTest, TypesWithoutAVariantKindAreRefusedWithTheirName) {
  std::string message;
  char raw[4] = {'a', 'b', 'c', 0};
  TVldVariant bytes;
  bytes.SetData(raw, 4, bftBytes, true);
  EXPECT_EQ(CodeOf([&] { (void)bytes.GetDataAsVariant(); }, &message), 30114);
  EXPECT_EQ(message, "Unsupported Variant Type BYTES - Native error: 30114");

  // The expected text is built with BftToStr, so the message must name the type of the value that
  // was read.
  for (TVldBaseFieldType t : {bftVarBytes, bftClob, bftWideClob, bftBFile}) {
    TVldVariant v;
    v.SetData(raw, 4, t, true);
    EXPECT_EQ(CodeOf([&] { (void)v.GetDataAsVariant(); }, &message), 30114) << BftToStr(t);
    EXPECT_EQ(message, "Unsupported Variant Type " + BftToStr(t) + " - Native error: 30114");
  }
}

}  // namespace
}  // namespace valdrin
