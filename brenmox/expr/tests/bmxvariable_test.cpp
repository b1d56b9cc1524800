/*
 * Tests array, single, definition and statistic variables on their own, without a store that
 * numbers or names them. Values travel in variants: a test wraps a number or text, writes it
 * through an index or a setter, then reads it back and compares kind and content. Array calls
 * report expected failures as status codes, 0 meaning success, while refused shapes, types and
 * casts raise exceptions. Array bounds are inclusive upper indexes starting from 0, so every
 * expected count and offset below is computed with bound + 1.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "brenmox/expr/bmxvariable.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/foundation/mrvutils.h"

namespace brenmox::bmxvars {
namespace {

// Writing at Dimensions++ keeps the count and the bounds in step. Shape({2, 3}) gives two
// dimensions with indexes 0..2 and 0..3, and an empty list adds none.
TBmxArrayDef Shape(std::initializer_list<int32_t> bounds) {
  TBmxArrayDef def;
  for (int32_t b : bounds) def.Bounds[def.Dimensions++] = b;
  return def;
}

// Redim takes ten bounds however many dimensions the array has, so the unused ones are filled with
// 0. The index is not checked, so a list must not be longer than ten.
std::array<int32_t, 10> Bounds(std::initializer_list<int32_t> bounds) {
  std::array<int32_t, 10> b{};
  size_t i = 0;
  for (int32_t v : bounds) b[i++] = v;
  return b;
}

TBmxVariant Int(int64_t n) {
  TBmxVariant v;
  BmxVariantSetInt64Value(v, n);
  return v;
}
TBmxVariant Real(double x) {
  TBmxVariant v;
  BmxVariantSetDoubleValue(v, x);
  return v;
}
TBmxVariant Text(std::u16string_view s) {
  TBmxVariant v;
  BmxVariantSetStringValue(v, s);
  return v;
}

using Index = std::vector<int32_t>;

// For one-dimensional string arrays. A failed read is reported as a test failure, but the calling
// test goes on with whatever text the variant holds.
std::u16string TextAt(const TBmxArrayVariable& a, int32_t i) {
  TBmxVariant v;
  EXPECT_EQ(a.GetValueAsVariant(Index{i}, v), 0);
  return v.Text;
}

TEST(ArrayTest, ElementsLieWithTheLastIndexFastest) {
  // Bounds 2 and 3 mean 3 * 4 = 12 elements, and at 8 bytes each that makes 96 bytes.
  TBmxArrayVariable a("a", vfArray, 0, bvkInteger, Shape({2, 3}));
  EXPECT_EQ(a.GetItemCount(), 12);
  EXPECT_EQ(a.GetDef().ByteSize, 96);
  // Dimensions are counted from 1 here and the answer is the bound, not the number of elements.
  // There are at most ten, so 11 gives 0.
  EXPECT_EQ(a.GetDimension(2), 3);
  EXPECT_EQ(a.GetDimension(11), 0);
  const uint8_t* first = a.GetElementPtr(Index{0, 0});
  // Element (i, j) lies at i * 4 + j: (1, 2) is flat element 6 and (2, 3) is 11, the last one.
  EXPECT_EQ(a.GetElementPtr(Index{1, 2}) - first, 6 * 8);
  EXPECT_EQ(a.GetElementPtr(Index{2, 3}) - first, 11 * 8);
  // A pointer has no room for an error code, so an index out of range gives nullptr here and -81
  // from CheckIndices and the value calls.
  EXPECT_EQ(a.GetElementPtr(Index{3, 0}), nullptr);
  EXPECT_EQ(a.GetElementPtr(Index{0, -1}), nullptr);
  EXPECT_EQ(a.CheckIndices(Index{2, 3}), 0);
  EXPECT_EQ(a.CheckIndices(Index{0, 4}), -81);
  EXPECT_EQ(a.CheckIndices(Index{-1, 0}), -81);
  EXPECT_EQ(a.CheckIndices(Index{0}), -81);  // too few indexes
  TBmxVariant v;
  EXPECT_EQ(a.GetValueAsVariant(Index{3, 0}, v), -81);
  EXPECT_EQ(a.SetValueAsVariant(Index{3, 0}, Int(1)), -81);
}

TEST(ArrayTest, WritingConvertsOrRefusesTheValue) {
  // Make builds the value when its row runs. A row reads back into ReadInt or ReadReal according
  // to ReadKind; where Status is not 0 the read fields are fillers and are not compared.
  struct Case {
    int16_t Type;
    TBmxVariant (*Make)();
    int32_t Status;
    int16_t ReadKind;
    int64_t ReadInt;
    double ReadReal;
  };
  // Reals are rounded for integer elements and 1e300 is clamped to the largest 64-bit value
  // instead of failing. A bit element stores 5 as 1 but refuses even the real 1.0. A refused
  // conversion gives -44.
  const Case cases[] = {
      {bvkInteger, [] { return Real(2.7); }, 0, bvkInteger, 3, 0},
      {bvkInteger, [] { return Real(2.5); }, 0, bvkInteger, 2, 0},  // halves go to the even neighbour
      {bvkInteger, [] { return Real(3.5); }, 0, bvkInteger, 4, 0},
      {bvkInteger, [] { return Real(1e300); }, 0, bvkInteger, std::numeric_limits<int64_t>::max(), 0},
      {bvkInteger, [] { return Text(u"x"); }, -44, 0, 0, 0},
      {bvkReal, [] { return Int(7); }, 0, bvkReal, 0, 7.0},
      {bvkReal, [] { return Text(u"x"); }, -44, 0, 0, 0},
      {vtBitArray, [] { return Int(5); }, 0, bvkInteger, 1, 0},
      {vtBitArray, [] { return Real(1.0); }, -44, 0, 0, 0},
      {bvkTime, [] { return Int(5); }, -44, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh array, so nothing written by one row can show up in the next.
    TBmxArrayVariable a("a", vfArray, 0, c.Type, Shape({3}));
    EXPECT_EQ(a.SetValueAsVariant(Index{1}, c.Make()), c.Status) << c.Type;
    if (c.Status != 0) continue;
    TBmxVariant v;
    ASSERT_EQ(a.GetValueAsVariant(Index{1}, v), 0);
    // The kind read need not be the declared one: a bit element comes back as bvkInteger.
    EXPECT_EQ(v.Kind, c.ReadKind);
    if (v.Kind == bvkInteger) {
      EXPECT_EQ(BmxVariantGetInt64(v), c.ReadInt);
    } else {
      EXPECT_EQ(BmxVariantGetDouble(v), c.ReadReal);
    }
  }

  // Dates, times and stamps keep their values; objects keep their handles.
  TBmxArrayVariable dates("d", vfArray, 0, bvkDate, Shape({1}));
  TBmxVariant date;
  BmxVariantSetDateValue(date, DatumInTage(NormDate(2024, 2, 29)));
  ASSERT_EQ(dates.SetValueAsVariant(Index{1}, date), 0);
  TBmxVariant back;
  dates.GetValueAsVariant(Index{1}, back);
  EXPECT_EQ(back.Kind, bvkDate);
  EXPECT_EQ(BmxVariantGetInt64(back), BmxVariantGetInt64(date));
  // Element 0 was never written and reads as 0, not as an error.
  dates.GetValueAsVariant(Index{0}, back);
  EXPECT_EQ(BmxVariantGetInt64(back), 0);

  TBmxArrayVariable stamps("s", vfArray, 0, bvkDateTime, Shape({0}));
  TBmxVariant stamp;
  BmxVariantSetDateTimeValue(stamp, TBmxTimeStamp{NormDate(2024, 1, 2), 45296789});
  ASSERT_EQ(stamps.SetValueAsVariant(Index{0}, stamp), 0);
  stamps.GetValueAsVariant(Index{0}, back);
  EXPECT_EQ(BmxVariantGetAsTimeStamp(back), BmxVariantGetAsTimeStamp(stamp));

  TBmxArrayVariable objects("o", vfArray, 0, 1003, Shape({1}));
  TBmxVariant object;
  // The value goes in with 1007 and comes out with the array's own kind 1003, so what survives the
  // round trip is the handle 42.
  BmxVariantSetObjectValue(object, 1007, 42);
  ASSERT_EQ(objects.SetValueAsVariant(Index{1}, object), 0);
  objects.GetValueAsVariant(Index{1}, back);
  EXPECT_EQ(back.Kind, 1003);
  EXPECT_EQ(back.Word32, 42u);
}

TEST(ArrayTest, StringElementsAreShortTexts) {
  TBmxArrayVariable a("s", vfArray, 0, bvkString, Shape({2}));
  // A text of 300 characters is cut to 255 and the write still reports success.
  ASSERT_EQ(a.SetValueAsVariant(Index{0}, Text(std::u16string(300, u'x'))), 0);
  EXPECT_EQ(TextAt(a, 0).size(), 255u);
  EXPECT_EQ(a.GetElementPtr(Index{0}), nullptr);  // texts do not live in the element memory

  a.SetValueAsVariant(Index{1}, Text(u"b"));
  a.SetValueAsVariant(Index{2}, Text(u"c"));
  // Growing from three to five elements keeps the written texts at their indexes and adds empty
  // ones.
  ASSERT_EQ(a.Redim(Bounds({4})), 0);
  EXPECT_EQ(a.GetItemCount(), 5);
  EXPECT_EQ(TextAt(a, 1), u"b");
  EXPECT_EQ(TextAt(a, 2), u"c");
  EXPECT_EQ(TextAt(a, 4), u"");
  // Shrinking to bound 0 leaves one element. The texts already exist here, so their vector must
  // shrink along with the count.
  ASSERT_EQ(a.Redim(Bounds({0})), 0);
  EXPECT_EQ(a.GetItemCount(), 1);
  EXPECT_EQ(TextAt(a, 0).size(), 255u);
  EXPECT_EQ(a.GetArrayValue().Texts.size(), 1u);
}

// A string array declared with a hundred million elements, as a program
// file may declare it, holds no text until one is written: making it, from
// its declaration or from the file, reading, sorting and resizing it cost
// nothing per element (a text each would take gigabytes).
TEST(ArrayTest, AStringArrayHoldsNoTextUntilOneIsWritten) {
  // 10000 * 10000 gives the hundred million elements.
  TBmxArrayVariable declared("big", vfArray, 0, bvkString, Shape({9999, 9999}));
  // A file in memory. Its 1024 bytes are enough because the array is written without a text for
  // each element.
  TBmxRamFile file;
  file.Data.assign(1024, 0);
  file.Size = 1024;
  file.Open = true;
  declared.WriteToRamFile(file);
  // Writing moved the position, so it goes back to the start before the second array is built from
  // the same bytes.
  file.Position = 0;
  TBmxArrayVariable loaded(file, vfArray);
  for (TBmxArrayVariable* a : {&declared, &loaded}) {
    EXPECT_EQ(a->GetItemCount(), 100000000);
    TBmxVariant v;
    EXPECT_EQ(a->GetValueAsVariant(Index{9999, 9999}, v), 0);
    EXPECT_EQ(v.Text, u"");
    EXPECT_EQ(a->GetValueAsVariant(Index{10000, 0}, v), -err::RangeOverflow);
    TBmxStack stack;
    TBmxSorter sorter(stack);
    // 99999999 is the last flat index, so this asks for a sort of the whole array although there
    // are no texts to compare.
    EXPECT_EQ(a->Sort(sorter, 99999999), 0);
    // The new shape has 10000 * 9999 = 99990000 elements, and resizing must not create the texts
    // either.
    ASSERT_EQ(a->Redim(Bounds({9999, 9998})), 0);
    EXPECT_EQ(a->GetItemCount(), 99990000);
    EXPECT_TRUE(a->GetArrayValue().Texts.empty());
  }
  // The first text written makes them all, each empty but that one.
  TBmxArrayVariable small("s", vfArray, 0, bvkString, Shape({4}));
  EXPECT_EQ(TextAt(small, 4), u"");
  EXPECT_EQ(small.SetValueAsVariant(Index{4}, Text(u"last")), 0);
  EXPECT_EQ(small.GetArrayValue().Texts.size(), 5u);
  EXPECT_EQ(TextAt(small, 0), u"");
  EXPECT_EQ(TextAt(small, 4), u"last");
}

TEST(ArrayTest, RedimKeepsTheFlatOrderAndRefusesWhatDoesNotFit) {
  // Two rows of three, filled with 10 * i + j, so the flat order is 0, 1, 2, 10, 11, 12.
  TBmxArrayVariable a("a", vfArray, 0, bvkInteger, Shape({1, 2}));
  for (int32_t i = 0; i <= 1; ++i)
    for (int32_t j = 0; j <= 2; ++j) a.SetValueAsVariant(Index{i, j}, Int(10 * i + j));
  // Four rows of two make eight elements. The six old values keep their flat places, so (1, 0) is
  // now 1 * 2 + 0 = 2, and flat elements 6 and 7 are new.
  ASSERT_EQ(a.Redim(Bounds({3, 1})), 0);
  EXPECT_EQ(a.GetDef().Dimensions, 2);
  TBmxVariant v;
  a.GetValueAsVariant(Index{1, 0}, v);  // flat element 2 was (0, 2)
  EXPECT_EQ(BmxVariantGetInt64(v), 2);
  a.GetValueAsVariant(Index{2, 1}, v);  // flat element 5 was (1, 2)
  EXPECT_EQ(BmxVariantGetInt64(v), 12);
  a.GetValueAsVariant(Index{3, 1}, v);  // new
  EXPECT_EQ(BmxVariantGetInt64(v), 0);

  const TBmxArrayDef before = a.GetDef();
  // About 4 * 10^18 elements of 8 bytes overflow a 64-bit size, and bound -2 would mean -1
  // elements. A refused Redim must leave both the definition and the values as they were.
  EXPECT_EQ(a.Redim(Bounds({2000000000, 2000000000})), 99);
  EXPECT_EQ(a.Redim(Bounds({-2, 1})), 99);
  EXPECT_EQ(a.GetDef(), before);
  a.GetValueAsVariant(Index{1, 0}, v);
  EXPECT_EQ(BmxVariantGetInt64(v), 2);

  // Shapes that no definition holds are refused when the array is made.
  EXPECT_THROW(TBmxArrayVariable("x", vfArray, 0, bvkInteger, Shape({})), EBmxVariableError);
  // 2^30 + 1 reals would need more than 8 GiB. The array further down, with 2^27 elements and so 1
  // GiB, is still accepted.
  EXPECT_THROW(TBmxArrayVariable("x", vfArray, 0, bvkReal, Shape({1 << 30})), EBmxVariableError);
  // A large array costs nothing until it is used.
  TBmxArrayVariable large("l", vfArray, 0, bvkInteger, Shape({(1 << 27) - 1}));
  EXPECT_EQ(large.GetArrayValue().PeekMemory(), nullptr);
}

TEST(ArrayTest, SortsStringsIgnoringCase) {
  TBmxStack stack;
  TBmxSorter sorter(stack);
  TBmxArrayVariable a("s", vfArray, 0, bvkString, Shape({3}));
  a.SetValueAsVariant(Index{0}, Text(u"b"));
  a.SetValueAsVariant(Index{1}, Text(u"A"));
  a.SetValueAsVariant(Index{3}, Text(u"z"));
  // Indexes 0 to 2 take part. Element 2 was never written, and its empty text sorts first, so b,
  // A, empty becomes empty, A, b.
  ASSERT_EQ(a.Sort(sorter, 2), 0);  // the last element stays where it is
  EXPECT_EQ(TextAt(a, 0), u"");
  EXPECT_EQ(TextAt(a, 1), u"A");
  EXPECT_EQ(TextAt(a, 2), u"b");
  EXPECT_EQ(TextAt(a, 3), u"z");
  // The sorter was given this stack and must leave nothing behind on it.
  EXPECT_TRUE(stack.IsEmpty());
  EXPECT_EQ(a.Sort(sorter, 100), 0);  // beyond the end: all elements
  TBmxArrayVariable n("n", vfArray, 0, bvkInteger, Shape({3}));
  EXPECT_EQ(n.Sort(sorter, 3), 44);
}

TEST(ArrayTest, ExchangesRecordNumbersWithMarks) {
  // A bit array uses the record number as index: bound 10 gives bits 0 to 10, and record 3 sets
  // bit 3.
  TBmxArrayVariable bits("b", vfArray, 0, vtBitArray, Shape({10}));
  TBmxBookmarkList list(10);
  list.Append(3);
  list.Append(7);
  bits.SetBookmarkList(list);
  for (int32_t i = 0; i <= 10; ++i) {
    TBmxVariant v;
    bits.GetValueAsVariant(Index{i}, v);
    EXPECT_EQ(BmxVariantGetInt64(v), i == 3 || i == 7 ? 1 : 0) << i;
  }
  TBmxBookmarkList five(10);
  five.Append(5);
  // Storing a second list adds to the bits already set, so 3 and 7 stay and reading back gives 3,
  // 5, 7 in ascending order.
  bits.SetBookmarkList(five);
  TBmxBookmarkList back(10);
  bits.GetBookmarkList(back);
  ASSERT_EQ(back.GetCount(), 3);
  EXPECT_EQ(back.GetItem(0), 3);
  EXPECT_EQ(back.GetItem(1), 5);
  EXPECT_EQ(back.GetItem(2), 7);

  // A short integer array grows to hold the list.
  TBmxArrayVariable numbers("n", vfArray, 0, bvkInteger, Shape({0}));
  TBmxBookmarkList many(10);
  for (int32_t r : {4, 8, 15}) many.Append(r);
  many.Delete(8);  // a hole is no record number
  // An integer array stores the record numbers themselves, one per element. With 8 deleted, 4 and
  // 15 remain, so the array grows from one element to two.
  numbers.SetBookmarkList(many);
  EXPECT_EQ(numbers.GetItemCount(), 2);
  TBmxBookmarkList read(10);
  numbers.GetBookmarkList(read);
  ASSERT_EQ(read.GetCount(), 2);
  EXPECT_EQ(read.GetItem(1), 15);

  // Mark lists: an integer array stops at its first 0.
  TBmxArrayVariable stop("s", vfArray, 0, bvkInteger, Shape({2}));
  // The elements are 4, 0, 9. The unwritten one in the middle ends the list, so 9 is not taken up.
  stop.SetValueAsVariant(Index{0}, Int(4));
  stop.SetValueAsVariant(Index{2}, Int(9));
  TMarkList marks{};
  stop.GetMarkListValue(marks);
  EXPECT_EQ(marks.Count, 1);
  EXPECT_TRUE(TestMark(marks, 4));
  TBmxArrayVariable reals("r", vfArray, 0, bvkReal, Shape({2}));
  reals.SetMarkListValue(marks);
  TBmxVariant v;
  reals.GetValueAsVariant(Index{0}, v);
  EXPECT_EQ(BmxVariantGetDouble(v), 4.0);
  TBmxArrayVariable texts("t", vfArray, 0, bvkString, Shape({2}));
  EXPECT_THROW(texts.GetMarkListValue(marks), EBmxVariableError);
  EXPECT_THROW(texts.SetMarkListValue(marks), EBmxVariableError);
  DeleteMarks(marks);
}

TEST(SingleVariableTest, TypesAndReferences) {
  TBmxSingleVariable s("s", 0, 0, bvkString);
  EXPECT_EQ(s.Value().Kind, bvkString);
  // The message is compared too, so the exception is caught by hand, and FAIL ends the test if
  // none is thrown.
  try {
    s.SetDoubleValue(1.0);
    FAIL();
  } catch (const EBmxVariableError& e) {
    EXPECT_EQ(e.GetMessage(), "Incompatible types");
  }
  s.SetStringValue(u"abc");
  EXPECT_EQ(s.GetShortStringValue(2), "ab");

  TBmxSingleVariable o("o", 0, 0, bvkObject);
  // An object handle can be set as a real and is rounded, so 41.6 becomes 42.
  o.SetDoubleValue(41.6);
  EXPECT_EQ(o.GetObjectValue(), 42u);

  TBmxDefVariable d("d", TBmxRltnIdxSet().set(3), 0);
  d.SetStringValue(u"\u00C8\u00FF anything");  // the code's bytes, any of them
  EXPECT_EQ(d.Code, "\xC8\xFF anything");
  EXPECT_EQ(d.Flags, vfConstant);
  EXPECT_EQ(d.DataType, vtDefinition);

  for (int16_t bad : {int16_t(0), int16_t(10), int16_t(11), int16_t(253), int16_t(999)})
    EXPECT_THROW(TBmxSingleVariable("x", 0, 0, bad), EMrvPreconditionFailed) << bad;

  // A reference shares the value, the type and the relations.
  TBmxSingleVariable target("t", 0, 0, bvkInteger);
  target.Relations.set(7);
  // Declared as real on purpose: after binding, its type must be the integer type of the target.
  TBmxSingleVariable ref("r", vfReference, 0, bvkReal);
  ref.SetReferencedVariable(target);
  ref.SetValue(Int(5));
  EXPECT_EQ(BmxVariantGetInt64(target.Value()), 5);
  EXPECT_EQ(ref.DataType, bvkInteger);
  EXPECT_TRUE(ref.Relations.test(7));
  TBmxArrayVariable array("a", vfArray, 0, bvkInteger, Shape({1}));
  // A single variable and an array cannot refer to each other, in either direction.
  EXPECT_THROW(ref.SetReferencedVariable(array), EInvalidCast);
  // Bound -1 means no elements of its own, so index 1 is valid here through the bounds of the
  // referenced array.
  TBmxArrayVariable arrayRef("b", vfArray | vfReference, 0, bvkInteger, Shape({-1}));
  EXPECT_THROW(arrayRef.SetReferencedVariable(target), EInvalidCast);
  arrayRef.SetReferencedVariable(array);
  arrayRef.SetValueAsVariant(Index{1}, Int(9));
  TBmxVariant v;
  array.GetValueAsVariant(Index{1}, v);
  EXPECT_EQ(BmxVariantGetInt64(v), 9);

  // Statistic functions named by their code keep further values for
  // MAXN, MINN and AVG.
  const std::string maxn = {char(227), char(7), char(0), char(255), char(1), char(0)};
  const std::string sum = {char(227), char(4), char(0), char(255), char(1), char(0)};
  EXPECT_NE(TBmxStatisticFunction(maxn, {}, 0, bvkReal).FurtherValues, nullptr);
  EXPECT_EQ(TBmxStatisticFunction(sum, {}, 0, bvkReal).FurtherValues, nullptr);
  EXPECT_EQ(GetVarClass(&d), 4);
  EXPECT_EQ(GetVarClass(&array), 2);
  EXPECT_EQ(GetVarClass(&s), 1);
}

}  // namespace
}  // namespace brenmox::bmxvars
