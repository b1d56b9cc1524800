/*
 * Checks the conversion of a raw field value from one base field type to another, through the
 * result bytes, the reported size and the error code. Most tests pass a source pointer, a byte
 * size and two types to Cast, which owns the new buffer; CastText does the same for narrow texts,
 * and CodeOf turns a failure into its number. Two codes matter: 30052 means the pair of types has
 * no conversion, 30051 means the pair is fine but this value or buffer cannot be converted. Sizes
 * are in bytes, and for char and varchar sources, narrow or wide, they include the terminator.
 */
#include "valdrin/foundation/vldcast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "valdrin/foundation/vldconst.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldtypesroutines.h"

namespace valdrin {
namespace {

// A converted buffer, released at the end of the test.
struct Converted {
  VldBufferPtr Buffer;
  int32_t Size = 0;
  // Copies the first sizeof(T) bytes out, so the buffer needs no particular alignment for T.
  // Nothing compares sizeof(T) with Size, so T must match the destination type's width.
  template <class T>
  T As() const {
    T v;
    std::memcpy(&v, Buffer.get(), sizeof v);
    return v;
  }
  // Reads up to the first zero byte, so it suits only narrow, terminated results; wide ones are
  // read through char16_t instead.
  std::string Text() const { return std::string(static_cast<const char*>(Buffer.get())); }
};

Converted Cast(const void* source, int32_t size, TVldBaseFieldType from, TVldBaseFieldType to) {
  Converted c;
  // The cast runs before reset and writes the size through its last argument. If it throws, Buffer
  // is still empty and there is nothing to release.
  c.Buffer.reset(CastToNewBuffer(source, size, from, to, c.Size));
  return c;
}

// The added 1 counts the terminator that c_str() guarantees, so even an empty text arrives as one
// byte rather than as a zero size.
Converted CastText(const std::string& text, TVldBaseFieldType to) {
  return Cast(text.c_str(), static_cast<int32_t>(text.size() + 1), bftVarchar, to);
}

// Gives 0 when the cast succeeds, so a test that expects a code also fails if the value is wrongly
// accepted. Exceptions of other types pass through to the test framework.
int32_t CodeOf(const void* source, int32_t size, TVldBaseFieldType from, TVldBaseFieldType to) {
  try {
    Cast(source, size, from, to);
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

TEST(VldCast, PairsWithoutAConversionAreRefusedWith30052) {
  struct Pair {
    TVldBaseFieldType From, To;
    bool Allowed;
  };
  // Direction matters: a clob may become a blob, but a varchar may not become a clob. Adding or
  // removing a conversion means updating this table.
  const Pair pairs[] = {
      {bftBlob, bftVarchar, false},      {bftBytes, bftVarchar, false},   {bftVarBytes, bftBlob, false},
      {bftUnknown, bftVarchar, false},   {bftBFile, bftVarchar, false},   {bftVarchar, bftClob, false},
      {bftVarchar, bftWideClob, false},  {bftVarchar, bftBytes, false},   {bftSignedInt32, bftUnknown, false},
      {bftSignedInt32, bftBlob, false},  {bftDouble, bftBlob, false},     {bftDate, bftBlob, false},
      {bftLogical, bftBlob, false},      {bftCurrency, bftBlob, false},   {bftLogical, bftDate, false},
      {bftLogical, bftTime, false},      {bftCurrency, bftDateTime, false}, {bftLogical, bftCurrency, false},
      {bftVarchar, bftBlob, true},       {bftWideChar, bftBlob, true},    {bftClob, bftBlob, true},
      {bftClob, bftSignedInt32, true},   {bftCurrency, bftLogical, true}, {bftLogical, bftSignedInt8, true},
      {bftDate, bftCurrency, true},      {bftTime, bftDate, true},        {bftDateTime, bftExtended, true},
      {bftVarchar, bftWideVarchar, true},
  };
  for (const Pair& p : pairs) EXPECT_EQ(IsCastAllowed(p.From, p.To), p.Allowed) << int(p.From) << "->" << int(p.To);

  // The table only asks IsCastAllowed; from here on the cast itself must refuse such pairs too,
  // with the exact message.
  const uint8_t blob[] = {'a', 0};
  try {
    Cast(blob, 2, bftBlob, bftClob);
    FAIL();
  } catch (const EVldException& e) {
    EXPECT_EQ(e.GetMessage(), "Cannot cast from 'BLOB' to 'MEMO' - Native error: 30052");
  }
  // A valid logical value, so the refusal can only come from the pair of types.
  const uint16_t yes = 0xFFFF;
  EXPECT_EQ(CodeOf(&yes, 2, bftLogical, bftDate), 30052);
}

TEST(VldCast, TextsConvertToNumbers) {
  EXPECT_EQ(CastText("12.5", bftDouble).As<double>(), 12.5);
  EXPECT_EQ(CastText("  -3", bftSignedInt16).As<int16_t>(), -3);
  EXPECT_EQ(CastText("99999999999", bftSignedInt64).As<int64_t>(), 99999999999);
  EXPECT_EQ(CastText("4000000000", bftUnsignedInt32).As<uint32_t>(), 4000000000u);
  EXPECT_EQ(CastText("255", bftUnsignedInt8).As<uint8_t>(), 255);
  EXPECT_EQ(CastText("0.1", bftSingle).As<float>(), 0.1f);
  // Currency keeps four decimals, so 12.34567 is rounded to 12.3457.
  EXPECT_DOUBLE_EQ(CastText("12.34567", bftCurrency).As<double>(), 12.3457);
  // The size and layout of long double differ between compilers, so the bytes are decoded by
  // BytesToExtended instead of As. The temporary result lives until the full expression ends,
  // which keeps the pointer valid during the call.
  long double ext = BytesToExtended(static_cast<const uint8_t*>(CastText("0.1", bftExtended).Buffer.get()));
  EXPECT_EQ(ext, 0.1L);
}

TEST(VldCast, ValuesOutsideTheDestinationRangeFailInsteadOfWrapping) {
  struct Case {
    const char* Text;
    TVldBaseFieldType To;
  };
  // Values just past a limit (128 for a signed byte, 4294967296 for 32 unsigned bits) and
  // unreadable texts (a decimal comma, "inf", the empty text) share one code.
  const Case cases[] = {
      {"300", bftUnsignedInt8},    {"-1", bftUnsignedInt8},     {"128", bftSignedInt8},
      {"99999999999", bftSignedInt32}, {"4294967296", bftUnsignedInt32}, {"70000", bftUnsignedInt16},
      {"1e39", bftSingle},         {"abc", bftSignedInt32},     {"12,5", bftDouble},
      {"inf", bftDouble},          {"", bftSignedInt32},        {"99999999999999999999", bftSignedInt64},
  };
  for (const Case& c : cases) {
    const std::string text = c.Text;
    EXPECT_EQ(CodeOf(text.c_str(), static_cast<int32_t>(text.size() + 1), bftVarchar, c.To), 30051) << c.Text;
  }
  const int32_t big = 300;
  EXPECT_EQ(CodeOf(&big, 4, bftSignedInt32, bftUnsignedInt8), 30051);
  // 2 to the power 40 does not fit the 32-bit day number of a date.
  const int64_t huge = int64_t{1} << 40;
  EXPECT_EQ(CodeOf(&huge, 8, bftSignedInt64, bftDate), 30051);
  const double d = 1e20;
  EXPECT_EQ(CodeOf(&d, 8, bftDouble, bftSignedInt64), 30051);
  EXPECT_EQ(CodeOf(&d, 8, bftDouble, bftTime), 30051);
  const double nan = NAN;
  EXPECT_EQ(CodeOf(&nan, 8, bftDouble, bftSignedInt32), 30051);
  // Currency travels as a double, so its sign must be checked before it goes into an unsigned
  // type.
  const double m = -1.0;
  EXPECT_EQ(CodeOf(&m, 8, bftCurrency, bftUnsignedInt16), 30051);
}

TEST(VldCast, IntegersWidenAndNarrowWithinRange) {
  const int8_t minus = -1;
  EXPECT_EQ(Cast(&minus, 1, bftSignedInt8, bftSignedInt64).As<int64_t>(), -1);
  // Above the signed 32-bit maximum: a detour through int32_t would give -294967296.
  const uint32_t u = 4000000000u;
  EXPECT_EQ(Cast(&u, 4, bftUnsignedInt32, bftSignedInt64).As<int64_t>(), 4000000000);
  EXPECT_EQ(Cast(&u, 4, bftUnsignedInt32, bftVarchar).Text(), "4000000000");
  // The minimum has no positive counterpart in 64 bits, so formatting cannot simply negate it.
  const int64_t big = INT64_MIN;
  EXPECT_EQ(Cast(&big, 8, bftSignedInt64, bftVarchar).Text(), "-9223372036854775808");
  const int16_t v = 200;
  EXPECT_EQ(Cast(&v, 2, bftSignedInt16, bftUnsignedInt8).As<uint8_t>(), 200);
  // Logical true is stored as 0xFFFF, not as 1 or as the source number.
  EXPECT_EQ(Cast(&v, 2, bftSignedInt16, bftLogical).As<uint16_t>(), 0xFFFF);
  EXPECT_EQ(Cast(&v, 2, bftSignedInt16, bftDateTime).As<uint64_t>(), 200u);  // day 200, 0 ms
}

TEST(VldCast, TextsConvertToDatesIsoFirstThenFixedForms) {
  const int32_t day = DateToVldDate(EncodeDate(2004, 1, 15));
  EXPECT_EQ(CastText("2004-01-15 10:20:30", bftDate).As<int32_t>(), day);
  EXPECT_EQ(CastText("2004-01-15", bftDate).As<int32_t>(), day);
  EXPECT_EQ(CastText("2004-1-5", bftDate).As<int32_t>(), DateToVldDate(EncodeDate(2004, 1, 5)));
  const Converted stamp = CastText("2004-01-15T10:20:30", bftDateTime);
  EXPECT_EQ(stamp.As<int32_t>(), day);
  // A date-time is two 32-bit integers, the day and then the milliseconds since midnight. 10:20:30
  // is 36000 + 1200 + 30 = 37230 seconds, hence 37230000.
  EXPECT_EQ(static_cast<const int32_t*>(stamp.Buffer.get())[1], 37230000);
  EXPECT_EQ(CastText("10:20:30", bftTime).As<int32_t>(), 37230000);
  EXPECT_EQ(CastText("7:05", bftTime).As<int32_t>(), 25500000);
  EXPECT_EQ(CastText("10:20:30.5", bftTime).As<int32_t>(), 37230500);
  // A date is no time: the ISO time form fails and so does the fixed one.
  EXPECT_EQ(CodeOf("2004-01-15", 11, bftVarchar, bftTime), 30051);
  EXPECT_EQ(CodeOf("2004-13-15", 11, bftVarchar, bftDate), 30051);
  // Wide texts skip the ISO forms; the fixed date form still reads them.
  const std::u16string wide = u"2004-01-15";
  // Wide sizes count bytes: ten characters and the terminator make 11 units, or 22 bytes.
  EXPECT_EQ(Cast(wide.c_str(), 22, bftWideVarchar, bftDate).As<int32_t>(), day);
  const std::u16string wideStamp = u"2004-01-15T10:20:30";
  EXPECT_EQ(CodeOf(wideStamp.c_str(), 40, bftWideVarchar, bftDateTime), 30051);
}

TEST(VldCast, TextsConvertToLogical) {
  struct Case {
    const char* Text;
    bool Value;
  };
  // Only "true" in either case and "1" count as true. Other texts give false instead of an error,
  // and a leading space is not skipped as it is for numbers.
  const Case cases[] = {{"true", true}, {"TRUE", true}, {"1", true}, {"yes", false}, {"0", false}, {" true", false}};
  for (const Case& c : cases) EXPECT_EQ(CastText(c.Text, bftLogical).As<uint16_t>() != 0, c.Value) << c.Text;
}

TEST(VldCast, ValuesGiveTheirFixedTexts) {
  const double d = 12.5;
  EXPECT_EQ(Cast(&d, 8, bftDouble, bftVarchar).Text(), "12.5");
  const double third = 1.0 / 3;
  // Doubles are written with 15 significant digits.
  EXPECT_EQ(Cast(&third, 8, bftDouble, bftVarchar).Text(), "0.333333333333333");
  const double money = 1234.56789;
  EXPECT_EQ(Cast(&money, 8, bftCurrency, bftVarchar).Text(), "1234.5679");
  const uint16_t t = 0xFFFF, f = 0;
  EXPECT_EQ(Cast(&t, 2, bftLogical, bftVarchar).Text(), "True");
  EXPECT_EQ(Cast(&f, 2, bftLogical, bftChar).Text(), "False");
  const int32_t date = DateToVldDate(EncodeDate(2004, 1, 15));
  EXPECT_EQ(Cast(&date, 4, bftDate, bftVarchar).Text(), "2004-01-15");
  const int32_t noDate = DATE_IS_NULL;
  EXPECT_EQ(Cast(&noDate, 4, bftDate, bftVarchar).Size, 1);  // the empty text
  const int32_t ms = 37230000;
  EXPECT_EQ(Cast(&ms, 4, bftTime, bftVarchar).Text(), "10:20:30");
  const Converted wide = Cast(&ms, 4, bftTime, bftWideVarchar);
  // Eight characters and the terminator, two bytes each.
  EXPECT_EQ(wide.Size, 18);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(wide.Buffer.get())), u"10:20:30");
}

TEST(VldCast, MidnightHasATimeText) {
  // Zero milliseconds is a real time and must not be taken for a missing value, which would give
  // an empty text.
  const int32_t midnight = 0;
  EXPECT_EQ(Cast(&midnight, 4, bftTime, bftVarchar).Text(), "00:00:00");
}

TEST(VldCast, DateTimesConvertToTextsNumbersAndParts) {
  const int32_t day = DateToVldDate(EncodeDate(2004, 1, 15));
  const int32_t moment[2] = {day, 37230000};
  EXPECT_EQ(Cast(moment, 8, bftDateTime, bftVarchar).Text(), "2004-01-15 10:20:30");
  EXPECT_EQ(Cast(moment, 8, bftDateTime, bftDate).As<int32_t>(), day);
  EXPECT_EQ(Cast(moment, 8, bftDateTime, bftTime).As<int32_t>(), 37230000);
  EXPECT_EQ(Cast(moment, 8, bftDateTime, bftSignedInt32).As<int32_t>(), day);
  // An integer destination takes the day number alone, and that is too large for 16 bits.
  EXPECT_EQ(CodeOf(moment, 8, bftDateTime, bftSignedInt16), 30051);
  EXPECT_DOUBLE_EQ(Cast(moment, 8, bftDateTime, bftDouble).As<double>(), day + 37230000.0 / 86400000);
  // The time part is 37230000 / 86400000 = 0.43090..., which currency rounds to 0.4309.
  EXPECT_DOUBLE_EQ(Cast(moment, 8, bftDateTime, bftCurrency).As<double>(), day + 0.4309);

  // With a null date and zero milliseconds the whole value is empty: empty text, false, 0.0. A
  // null date with a nonzero time, as in timeOnly below, still gives the time's text.
  const int32_t nothing[2] = {DATE_IS_NULL, 0};
  EXPECT_EQ(Cast(nothing, 8, bftDateTime, bftVarchar).Size, 1);
  EXPECT_EQ(Cast(nothing, 8, bftDateTime, bftLogical).As<uint16_t>(), 0);
  EXPECT_EQ(Cast(nothing, 8, bftDateTime, bftDouble).As<double>(), 0.0);
  const int32_t timeOnly[2] = {DATE_IS_NULL, 3600000};
  EXPECT_EQ(Cast(timeOnly, 8, bftDateTime, bftVarchar).Text(), "01:00:00");

  const double threeQuarters = 731595.75;
  const Converted dt = Cast(&threeQuarters, 8, bftDouble, bftDateTime);
  EXPECT_EQ(static_cast<const int32_t*>(dt.Buffer.get())[0], 731595);
  EXPECT_EQ(static_cast<const int32_t*>(dt.Buffer.get())[1], 64800000);
  // The day is rounded down, not toward zero: -0.25 is day -1 plus 0.75 of a day, so the
  // milliseconds stay positive at 64800000.
  const double negative = -0.25;
  const Converted before = Cast(&negative, 8, bftDouble, bftDateTime);
  EXPECT_EQ(static_cast<const int32_t*>(before.Buffer.get())[0], -1);
  EXPECT_EQ(static_cast<const int32_t*>(before.Buffer.get())[1], 64800000);

  const int32_t ms = 90000000;
  const Converted fromTime = Cast(&ms, 4, bftTime, bftDateTime);
  EXPECT_EQ(static_cast<const int32_t*>(fromTime.Buffer.get())[0], DATE_IS_NULL);
  // A time taken from a number drops the fraction and wraps at one day: 100000000 - 86400000 =
  // 13600000.
  const double f = 100000000.7;
  EXPECT_EQ(Cast(&f, 8, bftDouble, bftTime).As<int32_t>(), 13600000);
}

TEST(VldCast, BlobTextsUseTheirSize) {
  const char clob[] = {'a', 'b', 'c'};  // no terminator
  const Converted text = Cast(clob, 3, bftClob, bftVarchar);
  // Three characters plus the terminator that the conversion adds, since the clob has none.
  EXPECT_EQ(text.Size, 4);
  EXPECT_EQ(text.Text(), "abc");
  EXPECT_EQ(Cast(clob, 0, bftClob, bftVarchar).Size, 1);
  const char number[] = {'4', '2'};
  EXPECT_EQ(Cast(number, 2, bftClob, bftSignedInt32).As<int32_t>(), 42);
  EXPECT_EQ(CodeOf(clob, -1, bftClob, bftVarchar), 30051);  // size unknown: nothing safe to read
  const char16_t wideClob[] = {u'h', u'\u00E9'};
  const Converted narrowed = Cast(wideClob, 4, bftWideClob, bftVarchar);
  EXPECT_EQ(narrowed.Text(), "h\xE9");
  const Converted blob = Cast(wideClob, 4, bftWideClob, bftBlob);
  // Four bytes of data plus two more, the width of one wide terminator.
  EXPECT_EQ(blob.Size, 6);
}

TEST(VldCast, TextsWidenAndNarrowByTheAnsiCodePage) {
  // Byte 0x80 is the euro sign in the expected code page. The space also ends the hex escape,
  // which would otherwise swallow the 5.
  const std::string euro = "\x80 5";
  const Converted wide = CastText(euro, bftWideChar);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(wide.Buffer.get())), u"\u20AC 5");
  const std::u16string greek = u"\u03A9x";
  // Omega has no place in the code page and becomes a question mark; the cast does not fail.
  EXPECT_EQ(Cast(greek.c_str(), 6, bftWideVarchar, bftVarchar).Text(), "?x");
}

TEST(VldCast, ShortSourceBuffersAreRefused) {
  const uint8_t two[2] = {1, 2};
  EXPECT_EQ(CodeOf(two, 2, bftSignedInt64, bftVarchar), 30051);
  EXPECT_EQ(CodeOf(nullptr, 8, bftSignedInt64, bftVarchar), 30051);
}

TEST(VldCast, FailedConversionsAllocateNothing) {
  // Only the difference counts, so memory already held elsewhere does not disturb the check.
  const int64_t before = MemoryManager().GetAllocatedSize();
  EXPECT_EQ(CodeOf("300", 4, bftVarchar, bftUnsignedInt8), 30051);
  EXPECT_EQ(MemoryManager().GetAllocatedSize(), before);
}

}  // namespace
}  // namespace valdrin
