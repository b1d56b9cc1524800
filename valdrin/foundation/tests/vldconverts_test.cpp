/*
 * Checks the conversions between type names, declared types, storage types and field types,
 * between platform dates and integer day and millisecond numbers, between texts and dates, and the
 * matching of LIKE patterns. Most tests run a table of cases through one or more converters and
 * compare each result with a fixed answer. The day numbers are compared with an outside reference
 * instead, Python's calendar, and that test is skipped where Python is not found. Two styles of
 * date parser appear: the ISO ones raise on a well-shaped but impossible date, while the VldTry
 * ones return false for it. The tests share no state and can run in any order.
 */
#include "valdrin/foundation/vldconverts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "python_oracle.h"
#include "valdrin/foundation/vldconst.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldlocale.h"

namespace valdrin {
namespace {

// Names are looked up without regard to case, and a name or type that has no row gives the unknown
// value rather than an error. The table also runs many to one: bftDouble, aftDouble and ftBCD are
// all named "FLOAT".
TEST(VldTypeNames, MappingsTakeTheFirstMatchingRow) {
  EXPECT_EQ(StrToAft("varchar2"), aftString);
  EXPECT_EQ(StrToAft("Money"), aftCurrency);
  EXPECT_EQ(StrToAft("NUMBER"), aftUnknown);
  EXPECT_EQ(AftToStr(aftString), "STRING");
  EXPECT_EQ(AftToStr(aftDouble), "FLOAT");
  EXPECT_EQ(BftToStr(bftDouble), "FLOAT");
  EXPECT_EQ(BftToStr(bftVarchar), "STRING");
  EXPECT_EQ(BftToStr(bftClob), "MEMO");
  EXPECT_EQ(BftToStr(bftWideClob), "WIDEMEMO");
  EXPECT_EQ(BftToStr(bftSignedInt8), "SHORTINT");
  EXPECT_EQ(BftToStr(bftUnknown), "Unknown");
  EXPECT_EQ(BftToStr(bftBFile), "Unknown");
  EXPECT_EQ(FtToStr(ftBCD), "FLOAT");
  EXPECT_EQ(FtToStr(ftGuid), "GUID");

  EXPECT_EQ(BaseFieldTypeToAdvancedFieldType(bftDouble), aftDouble);
  EXPECT_EQ(BaseFieldTypeToAdvancedFieldType(bftSignedInt32), aftInteger);
  EXPECT_EQ(BaseFieldTypeToAdvancedFieldType(bftChar), aftChar);
  EXPECT_EQ(BaseFieldTypeToAdvancedFieldType(bftBFile), aftUnknown);
  // Declared types carry more detail than storage types, so the two mappings are not inverses:
  // aftGuid goes to bftChar, but bftChar comes back as aftChar.
  EXPECT_EQ(AdvancedFieldTypeToBaseFieldType(aftGuid), bftChar);
  EXPECT_EQ(AdvancedFieldTypeToBaseFieldType(aftTimeStamp), bftDateTime);
  EXPECT_EQ(AdvancedFieldTypeToBaseFieldType(aftUnknown), bftUnknown);

  EXPECT_EQ(FieldTypeToVldAdvFieldType(ftFloat), aftDouble);
  EXPECT_EQ(FieldTypeToVldAdvFieldType(ftBCD), aftDouble);
  EXPECT_EQ(FieldTypeToVldAdvFieldType(ftWideString), aftWideChar);
  EXPECT_EQ(FieldTypeToVldAdvFieldType(ftFixedChar), aftChar);
  EXPECT_EQ(FieldTypeToVldAdvFieldType(ftString), aftString);
  EXPECT_EQ(VldAdvFieldTypeToFieldType(aftWideString), ftWideString);
  EXPECT_EQ(VldAdvFieldTypeToFieldType(aftWideMemo), ftBlob);
  // Different declared types may share one field type. Here aftCardinal and aftAutoIncLargeint
  // both give ftLargeint, so the field type alone cannot tell which of them it came from.
  EXPECT_EQ(VldAdvFieldTypeToFieldType(aftCardinal), ftLargeint);
  EXPECT_EQ(VldAdvFieldTypeToFieldType(aftAutoIncLargeint), ftLargeint);
  EXPECT_EQ(VldAdvFieldTypeToFieldType(aftByte), ftWord);
  EXPECT_EQ(VldAdvFieldTypeToFieldType(aftShortint), ftSmallint);
  EXPECT_EQ(VldAdvFieldTypeToFieldType(aftUnknown), ftUnknown);
}

TEST(VldTypeNames, UnmappedFieldTypeRaisesWithItsOrdinal) {
  try {
    FieldTypeToVldAdvFieldType(ftCursor);
    // Reached only when nothing was thrown. FAIL also leaves the test at once.
    FAIL();
  } catch (const EVldException& e) {
    EXPECT_EQ(e.GetNativeError(), 30289);
    // The quoted 22 is the position of ftCursor in its enumeration, so adding a value ahead of it
    // changes this message.
    EXPECT_EQ(e.GetMessage(), "Unknown DataType: '22' - Native error: 30289");
  }
}

TEST(VldTypeNames, EveryNamedDeclaredTypeRoundTripsThroughItsName) {
  // Ordinal 0 is left out. From 1 on, each type needs a name whose first row leads back to that
  // same type; two types sharing a name would fail here for the later one.
  for (int i = 1; i < kVldAdvancedFieldTypeCount; ++i) {
    const auto aft = static_cast<TVldAdvancedFieldType>(i);
    const std::string name = AftToStr(aft);
    ASSERT_NE(name, "Unknown") << i;
    // aftDouble is named "FLOAT", whose first row is aftDouble again.
    EXPECT_EQ(StrToAft(name), aft) << name;
  }
}

// The predicates accept storage types and declared types alike. The groups are not nested: aftGuid
// counts as a string type, yet it is neither sizeable nor convertable.
TEST(VldTypePredicates, ClassifyDeclaredAndStorageTypes) {
  EXPECT_TRUE(IsBLOBFieldType(bftWideClob));
  EXPECT_FALSE(IsBLOBFieldType(bftBytes));
  EXPECT_TRUE(IsBLOBFieldType(aftGraphic));
  EXPECT_TRUE(IsStringFieldType(aftGuid));
  EXPECT_FALSE(IsStringFieldType(bftClob));
  EXPECT_TRUE(IsWideStringFieldType(bftWideVarchar));
  EXPECT_TRUE(IsNumericFieldType(bftCurrency));
  EXPECT_TRUE(IsNumericFieldType(aftAutoIncWord));
  EXPECT_FALSE(IsNumericFieldType(bftLogical));
  EXPECT_TRUE(IsDateTimeFieldType(aftTimeStamp));
  EXPECT_TRUE(IsAutoincFieldType(aftAutoIncCardinal));
  EXPECT_FALSE(IsAutoincFieldType(aftCardinal));
  EXPECT_TRUE(IsSizebleFieldType(aftVarBytes));
  EXPECT_FALSE(IsSizebleFieldType(aftGuid));
  EXPECT_TRUE(IsConvertableFieldType(aftMemo));
  EXPECT_FALSE(IsConvertableFieldType(aftGuid));
  EXPECT_FALSE(IsConvertableFieldType(aftGraphic));
}

// Python's toordinal counts 0001-01-01 as day 1 in a Gregorian calendar extended backwards, which
// is the same count the engine's day numbers use. Each date is checked in both directions.
TEST(VldDates, DayNumbersAgreeWithPythonOrdinals) {
  if (!testing::PythonAvailable()) GTEST_SKIP() << "python3 not available";
  std::ostringstream cases;
  std::vector<std::array<int, 3>> dates;
  // The day is at most 28, so it exists in whatever month comes out. For y = 38 the month is 1 + 2
  // and the day 1 + 10, which gives 0038-03-11.
  for (int y = 1; y <= 9999; y += 37) dates.push_back({y, 1 + y % 12, 1 + y % 28});
  // These years sit on the leap rules: 1900 and 2100 are common years, 400, 1600 and 2000 are leap
  // years. Testing the last day of February and March 1 exposes a leap day that is missing or
  // counted twice.
  for (int y : {1, 4, 100, 400, 1582, 1600, 1899, 1900, 2000, 2004, 2100, 9999}) {
    dates.push_back({y, 2, IsLeapYear(y) ? 29 : 28});
    dates.push_back({y, 12, 31});
    dates.push_back({y, 3, 1});
  }
  for (const auto& d : dates) cases << d[0] << ' ' << d[1] << ' ' << d[2] << '\n';
  const std::vector<std::string> lines = testing::RunPython(
      "import sys, datetime\n"
      "for line in open(sys.argv[1]):\n"
      "    y, m, d = map(int, line.split())\n"
      "    print(datetime.date(y, m, d).toordinal())\n",
      cases.str());
  // Must stop the test on a mismatch, because the loop below indexes lines by the position in
  // dates.
  ASSERT_EQ(lines.size(), dates.size());
  for (size_t i = 0; i < dates.size(); ++i) {
    const auto& d = dates[i];
    const int32_t expected = std::stoi(lines[i]);
    const double platformDate = EncodeDate(d[0], d[1], d[2]);
    EXPECT_EQ(DateToVldDate(platformDate), expected) << d[0] << '-' << d[1] << '-' << d[2];
    int y, m, dd;
    DecodeDate(VldDateToDate(expected), y, m, dd);
    // Packs year, month and day into one number, 2004-01-15 becoming 20040115, so a single
    // comparison covers all three.
    EXPECT_EQ(y * 10000 + m * 100 + dd, d[0] * 10000 + d[1] * 100 + d[2]);
  }
}

TEST(VldDates, KnownDayNumbersAndTimes) {
  // Platform dates count from 1899-12-30, so for whole days the engine's number is the platform
  // date plus 693594.
  EXPECT_EQ(DateToVldDate(0.0), 693594);  // 1899-12-30
  EXPECT_EQ(DateToVldDate(EncodeDate(1, 1, 1)), 1);
  EXPECT_EQ(VldDateToDate(693594), 0.0);
  // Times are milliseconds since midnight: 0.5 * 86400000 = 43200000.
  EXPECT_EQ(TimeToVldTime(0.5), 43200000);
  EXPECT_EQ(TimeToVldTime(EncodeTime(12, 0, 0, 0)), 43200000);
  EXPECT_EQ(VldTimeToTime(43200000), 0.5);
  EXPECT_EQ(TimeToVldTime(EncodeTime(23, 59, 59, 999)), 86399999);
  EXPECT_EQ(TimeToVldTime(36526.75), 64800000);  // fraction of a later day
  EXPECT_THROW(DateToVldDate(1e12), EVldRangeError);
  // NaN compares false with any bound, so a range check that only asks "too small or too large"
  // would let it through to the integer conversion.
  EXPECT_THROW(DateToVldDate(NAN), EVldRangeError);
}

TEST(VldDates, TimesOfDaysBeforeTheBaseDayKeepTheirDay) {
  // -1.25 is 1899-12-29 06:00: the fraction counts forward from midnight.
  EXPECT_EQ(TimeToVldTime(-1.25), 21600000);
  // The day part is cut toward zero, not floored: -1.25 gives day -1, so 693594 - 1 = 693593, and
  // 0.25 * 86400000 = 21600000. Flooring would give day -2 and 18:00.
  const TVldDateTime dt = DateTimeToVldDateTime(-1.25);
  EXPECT_EQ(dt.Date, 693593);
  EXPECT_EQ(dt.Time, 21600000);
  EXPECT_DOUBLE_EQ(VldDateTimeToDateTime(dt), -1.25);
  EXPECT_EQ(VldDateTimeToStr(-1.25), "1899-12-29 06:00:00");
  // From the base day on both parts simply add up: 693600 - 693594 = 6 and 64800000 / 86400000 =
  // 0.75.
  const TVldDateTime later{693600, 64800000};
  EXPECT_DOUBLE_EQ(VldDateTimeToDateTime(later), 6.75);
  EXPECT_EQ(DateTimeToVldDateTime(6.75), later);
}

TEST(VldIsoTexts, ParseOnlyTheirOwnShapes) {
  struct Case {
    const char* Text;
    bool Date, Time, TimeStamp;
  };
  const Case cases[] = {
      {"2004-01-15", true, false, false},
      {"2004-1-15", false, false, false},
      {"2004-01-15 ", true, false, false},
      {"2004-01-15 10", false, false, false},
      {"2004:01-15", true, false, false},  // separators are not checked by position
      {"2004-01-15 10:20:30", false, false, true},
      {"2004-01-15T10:20:30", false, false, true},
      {"2004-01-15T10:20:30Z", false, false, true},
      {"2004-01-15T10:20:30ZZ", false, false, false},
      {"10:20:30", false, true, false},
      {"10:20", false, false, false},
      {"", false, false, false},
      {"20040115", false, false, false},
      {"0000000000000000002004-01-15", false, false, false},
  };
  // Each text goes through all three parsers, so a row also shows that a date is refused as a time
  // or a timestamp and the other way round.
  for (const Case& c : cases) {
    // No row can yield -7, so finding it afterwards proves that the output was not written.
    double date = -7, time = -7, stamp = -7;
    EXPECT_EQ(ISODateStrToDate(c.Text, date), c.Date) << c.Text;
    EXPECT_EQ(ISOTimeStrToTime(c.Text, time), c.Time) << c.Text;
    EXPECT_EQ(ISOTimeStampStrToDateTime(c.Text, stamp), c.TimeStamp) << c.Text;
    if (!c.Date) {
      EXPECT_EQ(date, -7) << c.Text;  // untouched on failure
    }
  }
  double v = 0;
  ASSERT_TRUE(ISOTimeStampStrToDateTime("2004-01-15T10:20:30", v));
  EXPECT_DOUBLE_EQ(v, EncodeDate(2004, 1, 15) + EncodeTime(10, 20, 30, 0));
  ASSERT_TRUE(ISODateStrToDate("2004-01-15", v));
  EXPECT_EQ(DateToVldDate(v), 731595);
}

// These texts have the right shape, so the parsers get as far as the values. An impossible value
// then raises, whereas a wrong shape only returns false.
TEST(VldIsoTexts, ImpossibleDatesAndTimesRaiseConversionErrors) {
  double v = 0;
  EXPECT_THROW(ISODateStrToDate("2004-13-01", v), EVldConvertError);
  EXPECT_THROW(ISODateStrToDate("2003-02-29", v), EVldConvertError);
  EXPECT_THROW(ISOTimeStrToTime("25:00:00", v), EVldConvertError);
  EXPECT_THROW(ISOTimeStampStrToDateTime("2004-01-15 10:60:00", v), EVldConvertError);
}

TEST(VldLike, MatchesWildcardsEscapesAndCase) {
  struct Case {
    const char* Str;
    const char* Pattern;
    bool Match;
  };
  const Case cases[] = {
      {"xyz", "x%", true},   {"xyz", "%z", true},   {"xyz", "x_z", true}, {"xyz", "%", true},
      {"xyz", "xyz", true},  {"xyz", "xy", false},  {"xyz", "x_", false}, {"xyz", "xyzw", false},
      {"", "%", true},       {"", "", true},        {"", "_", false},     {"x", "x%%", true},
      {"x", "x%%%", true},   {"xa", "x%a%", true},  {"abcbc", "a%bc", true}, {"abcbd", "a%bc", false},
      {"aXbXc", "%X%X%", true}, {"abc", "a%_", true}, {"a", "a%_", false},
  };
  // Both the narrow and the wide matcher must give the same answer for each row.
  for (const Case& c : cases) {
    EXPECT_EQ(IsStrMatchPattern(c.Str, c.Pattern, false, '\0', false), c.Match) << c.Str << " LIKE " << c.Pattern;
    std::u16string ws, wp;
    // Widening byte by byte is correct only because the rows are plain ASCII; a char above 127 may
    // be negative and would turn into a different code unit.
    for (const char* p = c.Str; *p; ++p) ws.push_back(static_cast<char16_t>(*p));
    for (const char* p = c.Pattern; *p; ++p) wp.push_back(static_cast<char16_t>(*p));
    EXPECT_EQ(IsWideStrMatchPattern(ws, wp, false, u'\0', false), c.Match) << c.Str << " LIKE " << c.Pattern;
  }
  // After the escape character "%" stands for itself. So "50!%" matches "50%" but not "500", and
  // "5!%0" still needs a 0 after the percent sign.
  EXPECT_TRUE(IsStrMatchPattern("50%", "50!%", true, '!', false));
  EXPECT_FALSE(IsStrMatchPattern("5%", "5!%0", true, '!', false));
  EXPECT_FALSE(IsStrMatchPattern("500", "50!%", true, '!', false));
  EXPECT_TRUE(IsStrMatchPattern("a_c", "a!_c", true, '!', false));
  EXPECT_FALSE(IsStrMatchPattern("abc", "a!_c", true, '!', false));
  EXPECT_TRUE(IsStrMatchPattern("XYZ", "x%", false, '\0', true));
  EXPECT_FALSE(IsStrMatchPattern("XYZ", "x%", false, '\0', false));
  // Case folding must reach single bytes above 127: 0xC4 and 0xE4 are the two cases of one letter
  // in Latin-1.
  EXPECT_TRUE(IsStrMatchPattern("\xC4rger", "\xE4%", false, '\0', true));  // Ä / ä
  EXPECT_FALSE(IsStrMatchPattern("\xC4rger", "a%", false, '\0', true));    // accents still count
  EXPECT_TRUE(IsWideStrMatchPattern(u"\u0394\u03B5\u03BB\u03C4\u03B1", u"\u03B4%", false, u'\0', true));
  EXPECT_TRUE(IsWideStrMatchPattern(u"50%", u"50!%", true, u'!', false));
}

TEST(VldLike, ManyWildcardsOnLongTextsStayFast) {
  // Backtracking over every "%" would take far longer than the test limit.
  const std::string text(20000, 'a');
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "%a";
  pattern += "%b";
  // The worst case: the forty "%a" parts fit a run of a's in a vast number of ways, and with no
  // "b" in the text a naive matcher would try them all before giving up.
  EXPECT_FALSE(IsStrMatchPattern(text, pattern, false, '\0', false));
  EXPECT_TRUE(IsStrMatchPattern(text + "b", pattern, false, '\0', false));
}

}  // namespace
}  // namespace valdrin

namespace valdrin {
namespace {

// Unlike the ISO parsers, these return false for an impossible date such as 2003-02-29. They also
// take one-digit fields and surrounding blanks. The combined parser accepts a date without a time,
// but not a time without a date.
TEST(VldFixedTexts, ReadOnlyPossibleDatesAndTimes) {
  struct Case {
    const char* Text;
    bool Date, Time, DateTime;
  };
  const Case cases[] = {
      {"2004-02-29", true, false, true},   {"2003-02-29", false, false, false}, {"2004-1-5", true, false, true},
      {" 2004-01-05 ", true, false, true}, {"04-01-05", true, false, true},     {"2004/01/05", false, false, false},
      {"2004-01-05 7:05", false, false, true}, {"2004-01-05x", false, false, false}, {"7:05", false, true, false},
      {"23:59:59.999", false, true, false}, {"24:00", false, false, false},     {"12:60", false, false, false},
      {"12:5:7", false, true, false},      {"", false, false, false},
  };
  for (const Case& c : cases) {
    double v = -1;
    EXPECT_EQ(VldTryStrToDate(c.Text, v), c.Date) << c.Text;
    EXPECT_EQ(VldTryStrToTime(c.Text, v), c.Time) << c.Text;
    EXPECT_EQ(VldTryStrToDateTime(c.Text, v), c.DateTime) << c.Text;
  }
  double v = 0;
  ASSERT_TRUE(VldTryStrToDate("04-01-05", v));
  EXPECT_EQ(VldDateToStr(v), "0004-01-05");  // years are taken as written
  // A value that rounds away to nothing must lose its minus sign too, or it would print as "-0".
  EXPECT_EQ(VldCurrToStr(-0.00001), "0");
  EXPECT_EQ(VldCurrToStr(2.5), "2.5");
  EXPECT_EQ(VldFloatToStr(1e20), "1E20");
  EXPECT_EQ(VldFloatToStr(-0.5), "-0.5");
  // The null marker must never show up as a printable date, so turning it into text raises.
  EXPECT_THROW(VldDateToStr(VldDateToDate(DATE_IS_NULL)), EVldConvertError);
}

}  // namespace
}  // namespace valdrin
