/*
 * Checks how a tagged variant is set, copied, negated, given defaults and turned into text, time
 * stamps and native bytes, and how a stack of such variants keeps its entries. Kind tells which
 * field holds the value; setters write both together, while the copy test also fills fields by
 * hand. Several tests run one variant through many setters in turn, so a setter must also replace
 * whatever the previous one left. The stack tests write through the reference that Push returns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "brenmox/foundation/bmxvariant.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/exception.h"

namespace brenmox {
namespace {

// Adds nothing to the interface: one test counts the owners of an instance, another needs a
// pointer that is not null.
class Automation : public IBmxAutomationObject {};

TEST(BmxVariant, SettersGiveTheirKind) {
  TBmxVariant v;
  EXPECT_TRUE(BmxVariantIsEmpty(v));
  BmxVariantSetInt64Value(v, -3);
  EXPECT_EQ(v.Kind, bvkInteger);
  EXPECT_EQ(BmxVariantGetInt64(v), -3);
  // The third argument wins over the value: the 5 is dropped and the variant becomes null.
  BmxVariantSetInt64Value(v, 5, true);
  EXPECT_TRUE(BmxVariantIsNull(v));
  BmxVariantSetDoubleValue(v, 1.5);
  EXPECT_EQ(v.Kind, bvkReal);
  EXPECT_EQ(BmxVariantGetDouble(v), 1.5);
  BmxVariantSetStringValue(v, u"abc");
  EXPECT_EQ(v.Kind, bvkString);
  EXPECT_EQ(v.Text, u"abc");
  // The first two bytes are the character count, low byte first, and each character follows as two
  // bytes.
  const uint8_t x[] = {2, 0, 'h', 0, 'i', 0};
  BmxVariantSetXStrValue(v, x);
  EXPECT_EQ(v.Text, u"hi");
  // An object value uses the caller's number as its Kind and keeps the other number in Word32. The
  // text "hi" from the step before must be gone.
  BmxVariantSetObjectValue(v, 1234, 77);
  EXPECT_EQ(v.Kind, 1234);
  EXPECT_EQ(v.Word32, 77u);
  EXPECT_TRUE(v.Text.empty());
  BmxVariantSetNullValue(v);
  EXPECT_TRUE(BmxVariantIsNull(v));
  BmxVariantClear(v);
  EXPECT_TRUE(BmxVariantIsEmpty(v));
}

TEST(BmxVariant, ByteStringsPackTwoBytesToACharacter) {
  TBmxVariant v;
  // Three bytes need (3 + 1) / 2 = 2 characters. The low byte comes first, so 0x01 and 0x02 pack
  // to 0x0201. The byte count is kept as the integer value, because two characters alone could
  // mean three bytes or four.
  const uint8_t bytes[] = {0x01, 0x02, 0x03};
  BmxVariantSetBytesValue(v, bytes, 3);
  EXPECT_EQ(v.Kind, bvkBytes);
  EXPECT_EQ(v.Text.size(), 2u);
  EXPECT_EQ(BmxVariantGetInt64(v), 3);
  EXPECT_EQ(v.Text[0], 0x0201);
  EXPECT_EQ(BmxVariantGetBytes(v), std::string("\x01\x02\x03", 3));
  // The header 7 becomes one character in front of the text, and its two bytes are added to the
  // count: 2 + 2 = 4.
  BmxVariantSetBytesValuePlusHeader(v, u"\u4241", 7, 2);
  EXPECT_EQ(v.Text, std::u16string(u"\u0007\u4241"));
  EXPECT_EQ(BmxVariantGetInt64(v), 4);
  EXPECT_EQ(BmxVariantGetBytes(v), std::string("\x07\x00\x41\x42", 4));
  // A count beyond the text is held by zero bytes, never by reading past it.
  BmxVariantSetBytesValuePlusHeader(v, u"", 1, 6);
  // Two header bytes and the six counted bytes make 8. The explicit length is needed because the
  // literal contains zero bytes.
  EXPECT_EQ(BmxVariantGetBytes(v), std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8));
}

TEST(BmxVariant, CopiesAreIndependent) {
  TBmxVariant src, dst;
  // The mark list is filled directly, without a setter, so it has to be initialised first and Kind
  // set by hand; the copy goes by Kind.
  InitMarkList(src.Marks);
  SetMark(src.Marks, 5);
  SetMark(src.Marks, 9);
  src.Kind = bvkMarkList;
  BmxVariantCopy(dst, src);
  EXPECT_EQ(dst.Kind, bvkMarkList);
  EXPECT_EQ(dst.Marks.Count, 2);
  // The copy must own a list of its own. With a shared First, clearing dst would also take the
  // marks away from src.
  EXPECT_NE(dst.Marks.First, src.Marks.First);
  BmxVariantClear(dst);
  EXPECT_EQ(src.Marks.Count, 2);
  EXPECT_TRUE(TestMark(src.Marks, 9));

  auto object = std::make_shared<Automation>();
  BmxVariantSetOleObjectValue(src, object);
  BmxVariantCopy(dst, src);
  // The owners are the local pointer, src and dst. Copying shares the object, and each clear must
  // give up exactly one reference.
  EXPECT_EQ(object.use_count(), 3);
  BmxVariantClear(src);
  BmxVariantClear(dst);
  EXPECT_EQ(object.use_count(), 1);

  struct Case {
    int16_t Kind;
  } kinds[] = {{bvkInteger}, {bvkReal}, {bvkTime}, {bvkDate}, {bvkDateTime}, {bvkAny}, {bvkNull}, {1000}, {7}};
  for (const Case& c : kinds) {
    src.Kind = c.Kind;
    src.Word32 = 12;
    src.Word64 = 34;
    BmxVariantCopy(dst, src);
    EXPECT_EQ(dst.Kind, c.Kind);
  }
  // The last pass of the loop left kind 7 in dst, so an empty result shows that an unknown kind
  // clears the target instead of leaving it alone.
  src.Kind = 10;  // no such kind
  BmxVariantCopy(dst, src);
  EXPECT_TRUE(BmxVariantIsEmpty(dst));
}

TEST(BmxVariant, TextOfEveryKind) {
  TBmxVariant v;
  // Set is a plain function pointer, so the lambdas cannot capture anything. A time counts
  // 10,000,000 units a second: 378000000000 is 37800 seconds, or 10:30. An empty object pointer
  // gives "<Null>" but the null kind gives "<null>", and a byte string gives no text.
  struct Case {
    void (*Set)(TBmxVariant&);
    const char* Text;
  } cases[] = {
      {[](TBmxVariant& x) { BmxVariantClear(x); }, ""},
      {[](TBmxVariant& x) { BmxVariantSetInt64Value(x, -42); }, "-42"},
      {[](TBmxVariant& x) { BmxVariantSetDoubleValue(x, 1234.5); }, "1234.5"},
      {[](TBmxVariant& x) { BmxVariantSetStringValue(x, u"Gr\u00fc\u00df"); }, "Gr\xfc\xdf"},
      {[](TBmxVariant& x) { BmxVariantSetTimeValue(x, 378000000000); }, "10:30:00.000"},
      {[](TBmxVariant& x) { BmxVariantSetDateValue(x, DatumInTage(NormDate(2024, 3, 5))); }, "05.03.2024"},
      {[](TBmxVariant& x) { BmxVariantSetDateTimeValue(x, {NormDate(2024, 3, 5), 37800000}); },
       "05.03.2024_10:30:00.000"},
      {[](TBmxVariant& x) { BmxVariantSetObjectValue(x, 7, 99); }, "99"},
      {[](TBmxVariant& x) { BmxVariantSetOleObjectValue(x, nullptr); }, "<Null>"},
      {[](TBmxVariant& x) { BmxVariantSetOleObjectValue(x, std::make_shared<Automation>()); }, "<OleObject>"},
      {[](TBmxVariant& x) { BmxVariantSetNullValue(x); }, "<null>"},
      {[](TBmxVariant& x) { BmxVariantSetBytesValue(x, "ab", 2); }, ""},
  };
  for (const Case& c : cases) {
    c.Set(v);
    EXPECT_EQ(BmxVariantGetAsString(v), c.Text) << "kind " << v.Kind;
  }
}

TEST(BmxVariant, TimeStampsOfDateAndTimeKinds) {
  TBmxVariant v;
  // A time stamp counts milliseconds, so the time is divided by 10000: 378000000000 becomes
  // 37800000. A time alone gets date 0.
  BmxVariantSetTimeValue(v, 378000000000);
  EXPECT_EQ(BmxVariantGetAsTimeStamp(v), (TBmxTimeStamp{0, 37800000}));
  // Day 367 is 1 January of year 1, and a date alone gets time 0.
  BmxVariantSetDateValue(v, 367);
  EXPECT_EQ(BmxVariantGetAsTimeStamp(v), (TBmxTimeStamp{NormDate(1, 1, 1), 0}));
  BmxVariantSetDateTimeValue(v, {NormDate(2024, 3, 5), 5});
  EXPECT_EQ(BmxVariantGetAsTimeStamp(v), (TBmxTimeStamp{NormDate(2024, 3, 5), 5}));
  BmxVariantSetInt64Value(v, 1);
  // Caught by hand rather than with EXPECT_THROW because the message is checked too.
  try {
    BmxVariantGetAsTimeStamp(v);
    FAIL();
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Variant is not a date/time value");
  }
}

TEST(BmxVariant, InvertNegatesNumbersOnly) {
  TBmxVariant v;
  BmxVariantSetInt64Value(v, -9223372036854775807);
  EXPECT_TRUE(BmxVariantInvert(v));
  EXPECT_EQ(BmxVariantGetInt64(v), 9223372036854775807);
  // The smallest 64-bit integer has no positive counterpart, so the call reports false and leaves
  // the value as it was. The value one above it, tested before, still fits when negated.
  BmxVariantSetInt64Value(v, std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(BmxVariantInvert(v));
  EXPECT_EQ(BmxVariantGetInt64(v), std::numeric_limits<int64_t>::min());
  BmxVariantSetDoubleValue(v, 2.5);
  EXPECT_TRUE(BmxVariantInvert(v));
  EXPECT_EQ(BmxVariantGetDouble(v), -2.5);
  BmxVariantSetNullValue(v);
  // Null counts as success and stays null, whereas a string is refused and kept.
  EXPECT_TRUE(BmxVariantInvert(v));
  EXPECT_TRUE(BmxVariantIsNull(v));
  BmxVariantSetStringValue(v, u"x");
  EXPECT_FALSE(BmxVariantInvert(v));
  EXPECT_EQ(v.Text, u"x");
  EXPECT_EQ(BmxVariantGetAsExtended(v), 0.0);
  BmxVariantSetInt64Value(v, 3);
  EXPECT_EQ(BmxVariantGetAsExtended(v), 3.0);
}

TEST(BmxVariant, DefaultValues) {
  TBmxVariant v;
  struct Case {
    int16_t Kind, Result;
  } cases[] = {{0, 0},  {1, 1},   {2, 2},     {3, 3},     {4, 4},   {5, 5},
               {6, 6},  {7, 7},   {8, 8},     {11, 11},   {254, 1}, {255, 255},
               {1000, 1000}, {-1, -1}};
  for (const Case& c : cases) {
    // The old string makes a default that fails to reset the variant visible. Kind 254 is the one
    // listed kind that turns into another, namely 1.
    BmxVariantSetStringValue(v, u"old");
    BmxVariantSetDefaultValue(v, c.Kind);
    if (c.Kind == -1) {  // read as 65535: an object kind
      EXPECT_EQ(v.Kind, -1);
      continue;
    }
    EXPECT_EQ(v.Kind, c.Result) << c.Kind;
    EXPECT_EQ(v.Word64, 0u) << c.Kind;
  }
  BmxVariantSetStringValue(v, u"old");
  BmxVariantSetDefaultValue(v, 9);  // no default: unchanged
  EXPECT_EQ(v.Text, u"old");
}

TEST(BmxVariant, NativeForms) {
  TBmxVariant v;
  TBmxNativeVariant buffer;
  // Both start with values that the first conversion must change, so an output that was not
  // written is noticed.
  int16_t type = -1;
  bool isNull = true;
  // Eight different bytes reveal the order: the lowest, 0x08, comes first in the buffer.
  BmxVariantSetInt64Value(v, 0x0102030405060708);
  BmxVariantGetBmxNativeVariant(v, type, buffer, isNull);
  EXPECT_EQ(type, 1);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(buffer[0], 0x08);
  EXPECT_EQ(buffer[7], 0x01);
  // Text is cut to 255 characters in the native form; the 300 here go beyond that limit.
  BmxVariantSetStringValue(v, std::u16string(300, u'x'));
  BmxVariantGetBmxNativeVariant(v, type, buffer, isNull);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(XStrLen(buffer.data()), 255);
  BmxVariantSetNullValue(v);
  BmxVariantGetBmxNativeVariant(v, type, buffer, isNull);
  EXPECT_EQ(type, 255);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(buffer[0], 0);
  // The result is a day number with the time as a fraction. Noon is 43200000 of 86400000
  // milliseconds, hence the .5.
  BmxVariantSetDateTimeValue(v, {NormDate(1899, 12, 30), 43200000});
  BmxVariantGetBmxNativeVariant(v, type, buffer, isNull);
  EXPECT_EQ(type, 2);
  double d;
  std::memcpy(&d, buffer.data(), 8);
  EXPECT_EQ(d, 693960.5);
  type = 42;
  BmxVariantSetTimeValue(v, 1);
  BmxVariantGetBmxNativeVariant(v, type, buffer, isNull);
  EXPECT_EQ(type, 42);  // other kinds leave everything unchanged
}

TEST(BmxVariantStack, GrowsInStepsOfTenAndReusesEntries) {
  TBmxVariantStack stack;
  BmxVariantSetInt64Value(stack.Push(), 1);
  BmxVariantSetInt64Value(stack.Push(), 2);
  BmxVariantSetStringValue(stack.Push(), u"three");
  EXPECT_EQ(stack.GetCapacity(), 10);
  EXPECT_EQ(stack.GetCount(), 3);
  EXPECT_EQ(stack.GetTop().Text, u"three");
  // Negative indexes count back from the top, offset by one: with three entries the second is 2 -
  // 3 - 1 + 0 = -2 from a zero-based view shifted once more, so -3 reads the value 2.
  EXPECT_EQ(BmxVariantGetInt64(stack.GetVariant(-3)), 2);
  stack.Pop(3);
  EXPECT_EQ(stack.GetCount(), 0);
  // These places held 1, 2 and "three" before the pop, so Push must hand them out emptied.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(BmxVariantIsEmpty(stack.Push()));
  // Only three entries are in use. The refused pop removes nothing, as the later count of 3 + 40 =
  // 43 confirms.
  EXPECT_THROW(stack.Pop(4), std::exception);
  stack.EnsureCapacity(35);
  EXPECT_GE(stack.GetCapacity(), 35);
  for (int i = 0; i < 40; ++i) stack.Push();
  EXPECT_EQ(stack.GetCount(), 43);
  EXPECT_THROW(stack.GetVariant(0), std::exception);
}

TEST(BmxVariantStack, EntriesKeepTheirPlaceWhileTheStackGrows) {
  TBmxVariantStack stack;
  TBmxVariant& first = stack.Push();
  BmxVariantSetStringValue(first, u"kept");
  // Callers hold references from Push across later pushes, so growing must not move existing
  // entries.
  const TBmxVariant* address = &first;
  for (int i = 0; i < 1000; ++i) BmxVariantSetInt64Value(stack.Push(), i);
  // With 1001 entries in use, index -1002 is the bottom one.
  EXPECT_EQ(&stack.GetVariant(-1001 - 1), address);
  EXPECT_EQ(first.Text, u"kept");
  stack.Pop(1000);
  // Lowering the capacity must not move the entry still in use either.
  stack.SetCapacity(1);
  EXPECT_EQ(&stack.GetTop(), address);
}

}  // namespace
}  // namespace brenmox
