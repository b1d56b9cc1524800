/*
 * Checks how variants are stored in a row buffer and read back, and which values a column accepts.
 * Small helpers build variants of each kind, and the tests pass them through WriteBmxVariant and
 * ReadBmxVariant at a given offset, size and level. Writing refuses a value that does not fit the
 * stored form; IsAllowedVariantValue is a separate and stricter check against the column
 * definition. The last tests cover the types that may be joined and the text form of GUIDs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxcolumnvalues.h"

namespace brenmox {
namespace {

TBmxVariant Int(int64_t v) {
  TBmxVariant x;
  BmxVariantSetInt64Value(x, v);
  return x;
}
TBmxVariant Real(double v) {
  TBmxVariant x;
  BmxVariantSetDoubleValue(x, v);
  return x;
}
TBmxVariant Text(std::u16string_view v) {
  TBmxVariant x;
  BmxVariantSetStringValue(x, v);
  return x;
}
TBmxVariant Null() {
  TBmxVariant x;
  BmxVariantSetNullValue(x);
  return x;
}
// Turns a calendar date into the day count that a date variant holds.
TBmxVariant DateOf(int32_t y, int32_t m, int32_t d) {
  TBmxVariant x;
  BmxVariantSetDateValue(x, DatumInTage(NormDate(y, m, d)));
  return x;
}

// Compares the stored members themselves, the kind among them, so a null does not pass for an
// integer 0.
bool SameValue(const TBmxVariant& a, const TBmxVariant& b) {
  return a.Kind == b.Kind && a.Word64 == b.Word64 && a.Word32 == b.Word32 && a.Text == b.Text;
}

// Each Size includes the flag byte where the case is nullable: 2 + 1 = 3 for a small int, 16 + 1 =
// 17 for a GUID. The numbers are mostly the ends of their ranges.
TEST(ColumnValues, EachTypeReadsBackWhatWasWritten) {
  struct Case {
    int16_t Type;
    uint32_t Size;
    bool Nullable;
    TBmxVariant Value;
  };
  std::vector<Case> cases;
  cases.push_back({bctChar, 2, true, Text(u"Q")});
  cases.push_back({bctString, 21, false, Text(u"Gr\u00F6\u00DFe")});
  cases.push_back({bctSmallInt, 3, true, Int(-32768)});
  cases.push_back({bctFloat, 9, true, Real(-2.5)});
  cases.push_back({bctByte, 2, true, Int(255)});
  cases.push_back({bctBoolean, 2, true, Int(1)});
  cases.push_back({bctDate, 4, false, DateOf(2024, 2, 29)});
  cases.push_back({bctEnum, 1, false, Int(3)});
  cases.push_back({bctRecordId, 4, false, Int(2147483647)});
  cases.push_back({bctLink, 4, false, Int(17)});
  // Written as a subtraction because 2147483648 does not fit an int, so its negative cannot be
  // written as one literal of that type.
  cases.push_back({bctLongInt, 5, true, Int(-2147483647 - 1)});
  cases.push_back({bctHugeInt, 9, true, Int(INT64_MIN)});
  cases.push_back({bctWideString, 13, true, Text(u"\u20AC\u4E2D")});
  cases.push_back({bctGuid, 17, true, Text(u"{0123ABCD-4567-89EF-0123-456789ABCDEF}")});
  {
    TBmxVariant t;
    // 12:00:00.005, so that the milliseconds are tested as well. The LL makes the product 64 bits
    // wide before it is multiplied by the ticks.
    BmxVariantSetTimeValue(t, 12 * 3600 * 1000LL * TicksPerMSec + 5 * TicksPerMSec);
    cases.push_back({bctTime, 5, true, std::move(t)});
    TBmxVariant ts;
    // 86399999 is the last millisecond of a day, 24 * 3600 * 1000 - 1.
    BmxVariantSetDateTimeValue(ts, TBmxTimeStamp{NormDate(1999, 12, 31), 86399999});
    cases.push_back({bctTimeStamp, 9, true, std::move(ts)});
  }
  for (const Case& c : cases) {
    for (int16_t level : {2, 5}) {
      // Leaves out nullable cases at level 2 for types that have no flag byte there, as their Size
      // counts a byte that would not exist.
      if (!c.Nullable || level == 5 || ColumnTypeHasNullByte(c.Type, level)) {
        // The filler and the offset of 3 make a write that ignores the offset visible in the first
        // byte.
        std::vector<uint8_t> buffer(40, 0xAA);
        ASSERT_EQ(WriteBmxVariant(buffer, c.Type, 3, c.Size, c.Nullable, level, c.Value), 0) << c.Type;
        TBmxVariant back;
        ReadBmxVariant(buffer, c.Type, 3, c.Size, c.Nullable, level, back);
        EXPECT_TRUE(SameValue(back, c.Value)) << "type " << c.Type << " level " << level;
        EXPECT_EQ(buffer[0], 0xAA);  // nothing before the column
      }
    }
    if (c.Nullable) {
      std::vector<uint8_t> buffer(40, 0);
      ASSERT_EQ(WriteBmxVariant(buffer, c.Type, 0, c.Size, true, 5, Null()), 0);
      TBmxVariant back;
      ReadBmxVariant(buffer, c.Type, 0, c.Size, true, 5, back);
      EXPECT_TRUE(BmxVariantIsNull(back)) << c.Type;
    }
  }
}

// A relation reads as 0 whatever the variant held before, while a memo column leaves the variant
// alone. Writing to either kind reports success and changes no byte.
TEST(ColumnValues, TypesWithoutAStoredValue) {
  std::vector<uint8_t> buffer(8, 0);
  TBmxVariant value = Int(5);
  ReadBmxVariant(buffer, bctRelation, 0, 0, false, 5, value);
  EXPECT_TRUE(SameValue(value, Int(0)));
  value = Int(5);
  ReadBmxVariant(buffer, bctMemo, 0, 4, false, 5, value);
  EXPECT_TRUE(SameValue(value, Int(5)));  // left as it was
  ReadBmxVariant(buffer, bctDate, 0, 4, false, 5, value);
  EXPECT_TRUE(BmxVariantIsNull(value));  // a stored date of 0
  EXPECT_EQ(WriteBmxVariant(buffer, bctRelation, 0, 0, false, 5, Int(9)), 0);
  EXPECT_EQ(WriteBmxVariant(buffer, bctWideMemo, 0, 4, false, 5, Int(9)), 0);
  EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0));
}

// The first four values lie just or well outside what the column's bytes can hold, and the last is
// no GUID. The filler shows that the check comes before the first byte is written.
TEST(ColumnValues, AValueOutOfRangeIsRefusedAndNothingWritten) {
  struct Case {
    int16_t Type;
    uint32_t Size;
    TBmxVariant Value;
  };
  std::vector<Case> cases;
  cases.push_back({bctSmallInt, 2, Int(40000)});
  cases.push_back({bctByte, 1, Int(256)});
  cases.push_back({bctEnum, 1, Int(-1)});
  cases.push_back({bctLongInt, 4, Int(2147483648LL)});
  cases.push_back({bctGuid, 16, Text(u"{nonsense}")});
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(20, 0x5C);
    EXPECT_EQ(WriteBmxVariant(buffer, c.Type, 0, c.Size, false, 5, c.Value), -81) << c.Type;
    EXPECT_EQ(buffer, std::vector<uint8_t>(20, 0x5C));
  }
  // 255 fits a Boolean's byte; it is not an allowed value though.
  std::vector<uint8_t> buffer(2, 0);
  EXPECT_EQ(WriteBmxVariant(buffer, bctBoolean, 0, 1, false, 5, Int(255)), 0);
  EXPECT_EQ(buffer[0], 255);
  TBmxColumnDef boolean("b", 0, bctBoolean);
  EXPECT_FALSE(IsAllowedVariantValue(boolean, Int(255)));
  EXPECT_TRUE(IsAllowedVariantValue(boolean, Int(1)));
}

TEST(ColumnValues, AllowedValues) {
  TBmxStringColumnDef name("Name", 10, 0, bctString);
  // Ten characters fill the column exactly; the eleventh on the next line is refused, not cut off.
  EXPECT_TRUE(IsAllowedVariantValue(name, Text(u"0123456789")));
  EXPECT_FALSE(IsAllowedVariantValue(name, Text(u"01234567890")));
  EXPECT_FALSE(IsAllowedVariantValue(name, Text(u"\u4E2D")));  // not in the 8-bit character set
  EXPECT_FALSE(IsAllowedVariantValue(name, Null()));
  EXPECT_FALSE(IsAllowedVariantValue(name, Int(3)));
  TBmxStringColumnDef nullable("N", 10, cdfMayBeNull | cdfNullByte, bctString);
  // Null is accepted because of the column's flags; the column above, without them, refuses it.
  EXPECT_TRUE(IsAllowedVariantValue(nullable, Null()));
  const std::vector<std::string> values = {"a", "b"};
  TBmxEnumColumnDef kind("K", &values, 0, bctEnum);
  // Enum values are numbered from 1 to the number of values, here 2.
  EXPECT_TRUE(IsAllowedVariantValue(kind, Int(2)));
  EXPECT_FALSE(IsAllowedVariantValue(kind, Int(3)));
  EXPECT_FALSE(IsAllowedVariantValue(kind, Int(0)));
  TBmxEnumColumnDef nullableKind("K", &values, cdfMayBeNull, bctEnum);
  // In a nullable enum column 0 stands for null, so it is allowed here although it names no value.
  EXPECT_TRUE(IsAllowedVariantValue(nullableKind, Int(0)));
  TBmxColumnDef link("L", 0, bctLink);
  // A link has to be a positive number.
  EXPECT_FALSE(IsAllowedVariantValue(link, Int(0)));
  EXPECT_TRUE(IsAllowedVariantValue(link, Int(1)));
  TBmxColumnDef guid("G", 0, bctGuid);
  EXPECT_FALSE(IsAllowedVariantValue(guid, Text(u"{00000000-0000-0000-0000-000000000000}")));
  EXPECT_TRUE(IsAllowedVariantValue(guid, Text(u"{00000000-0000-0000-0000-000000000001}")));
  EXPECT_FALSE(IsAllowedVariantValue(guid, Text(u"")));
  TBmxColumnDef date("D", 0, bctDate);
  EXPECT_TRUE(IsAllowedVariantValue(date, DateOf(2020, 1, 1)));
  // The kind of the variant has to match as well: a plain integer is no date, even if it could be
  // a day count.
  EXPECT_FALSE(IsAllowedVariantValue(date, Int(5)));
}

// The order of the arguments matters: a float accepts a long int, but not the other way round.
// Integer kinds go together, and so do text kinds. A relation or an unknown type such as 14 or 25
// matches nothing, not even itself.
TEST(ColumnValues, CompatibleColumnTypesForJoins) {
  EXPECT_TRUE(IsCompatibleColumnType(bctFloat, bctLongInt));
  EXPECT_FALSE(IsCompatibleColumnType(bctLongInt, bctFloat));
  EXPECT_FALSE(IsCompatibleColumnType(bctEnum, bctFloat));
  EXPECT_TRUE(IsCompatibleColumnType(bctEnum, bctHugeInt));
  EXPECT_TRUE(IsCompatibleColumnType(bctWideMemo, bctChar));
  EXPECT_FALSE(IsCompatibleColumnType(bctString, bctLongInt));
  EXPECT_TRUE(IsCompatibleColumnType(bctDate, bctDate));
  EXPECT_FALSE(IsCompatibleColumnType(bctDate, bctTimeStamp));
  EXPECT_FALSE(IsCompatibleColumnType(bctRelation, bctRelation));
  EXPECT_FALSE(IsCompatibleColumnType(14, 14));
  EXPECT_FALSE(IsCompatibleColumnType(25, bctLongInt));
}

TEST(GuidText, IsTheBracedUpperCaseForm) {
  TGUID g;
  ASSERT_TRUE(StringToGuid("{0123abcd-4567-89ef-0123-456789abcdef}", g));
  EXPECT_EQ(g.D1, 0x0123ABCDu);
  EXPECT_EQ(g.D2, 0x4567);
  EXPECT_EQ(g.D3, 0x89EF);
  // The last two groups are kept as single bytes in the order written, so D4 starts with 01 and
  // ends with EF.
  EXPECT_EQ(g.D4[0], 0x01);
  EXPECT_EQ(g.D4[7], 0xEF);
  EXPECT_EQ(GuidToString(g), "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  // In turn: no braces, a g that is no hex digit, a missing hyphen before the last group, and no
  // text.
  for (const char* bad : {"0123abcd-4567-89ef-0123-456789abcdef", "{0123abcd-4567-89ef-0123-456789abcdeg}",
                          "{0123abcd-4567-89ef-0123456789abcdef}", ""})
    EXPECT_FALSE(StringToGuid(bad, g)) << bad;
}

}  // namespace
}  // namespace brenmox
