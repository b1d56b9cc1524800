/*
 * Checks the pattern-driven date formatter, which splits a pattern into field words and literal
 * text when it is built and then uses those tokens both to write a date and to read one back. The
 * tests follow that path: first the token list, then formatting, then parsing and its errors. The
 * last one covers what can be told from the pattern alone, namely the longest possible text and
 * whether it describes a date, a time or both.
 */
#include "valdrin/foundation/vlddateformat.h"

#include <gtest/gtest.h>

#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldlocale.h"

namespace valdrin {
namespace {

// Adding the time to the day is right only from 1899-12-30 on; for earlier, negative dates the
// fraction would have to be subtracted.
double At(int y, int m, int d, int h = 0, int n = 0, int s = 0) { return EncodeDate(y, m, d) + EncodeTime(h, n, s, 0); }

TEST(VldDateFormat, SplitsPatternsIntoLongestWordsAndLiterals) {
  EXPECT_EQ(TDateFormater("DD.MM.YYYY").DebugGetTotenList(),
            "1 <dfDD> = 'DD'\r\n2 <dfText> = '.'\r\n3 <dfMM> = 'MM'\r\n4 <dfText> = '.'\r\n5 <dfYYYY> = 'YYYY'\r\n");
  // The longest reserved word wins. Taking "MON" first would leave "TH" behind as literal text,
  // and "HH24" would likewise fall apart into "HH" and "24".
  EXPECT_EQ(TDateFormater("MONTH").GetTokens().size(), 1u);
  EXPECT_EQ(TDateFormater("HH24").GetTokens()[0].Type, dfHH24);
  EXPECT_EQ(TDateFormater("yyyy").GetTokens()[0].Type, dfYYYY);
  const TDateFormater quoted("'Week' DW\"\"");
  ASSERT_EQ(quoted.GetTokens().size(), 4u);
  EXPECT_EQ(quoted.GetTokens()[0].Text, "Week");
  EXPECT_EQ(quoted.GetTokens()[1].Text, " ");
  EXPECT_EQ(quoted.GetTokens()[2].Type, dfDW);
  EXPECT_EQ(quoted.GetTokens()[3].Type, dfText);  // an empty quoted section
  EXPECT_EQ(quoted.GetTokens()[3].Text, "");
  EXPECT_EQ(TDateFormater::GetReservedWord("ampm"), dfAMPM);
  EXPECT_EQ(TDateFormater::GetReservedWord("X"), dfText);
  EXPECT_EQ(DateFormatReservedWordsMaxLength(), 5);
  // A quote that is never closed runs to the end of the pattern instead of raising.
  EXPECT_EQ(TDateFormater("'open").GetTokens()[0].Text, "open");
}

TEST(VldDateFormat, FormatsEveryField) {
  struct Case {
    const char* Pattern;
    double When;
    const char* Text;
  };
  const Case cases[] = {
      {"DD.MM.YYYY", At(2004, 1, 5), "05.01.2004"},
      {"D.M.YY", At(2004, 1, 5), "5.1.04"},
      {"YEAR Q", At(2004, 5, 10), "2004 2"},
      {"MONTH MON RM", At(2004, 9, 1), "September Sep IX"},
      {"DAY DDD DW", At(2004, 1, 15), "Thursday Thu 4"},
      {"'Week' DW", At(2004, 1, 15), "Week 4"},
      {"DY", At(2004, 12, 31), "366"},
      {"DY", At(2003, 12, 31), "365"},
      {"HH24:NN:SS", At(2004, 1, 5, 13, 5, 9), "13:05:09"},
      {"H24 N S", At(2004, 1, 5, 7, 5, 9), "7 5 9"},
      {"HH:NN AMPM", At(2004, 1, 5, 13, 5), "01:05 PM"},
      {"HH:NN AMPM", At(2004, 1, 5, 12, 30), "12:30 PM"},
      {"HH12:NN AMPM", At(2004, 1, 5, 0, 30), "12:30 AM"},
      {"H12 AMPM", At(2004, 1, 5, 11, 0), "11 AM"},
  };
  // On the 12-hour clock hour 0 is written as 12 AM and hour 12 as 12 PM, so 00:30 becomes "12:30
  // AM" and 13:05 becomes "01:05 PM".
  for (const Case& c : cases) EXPECT_EQ(TDateFormater(c.Pattern).ToString(c.When), c.Text) << c.Pattern;
}

TEST(VldDateFormat, ReadsDatesAndTimesBack) {
  struct Case {
    const char* Pattern;
    const char* Text;
    double When;
  };
  const Case cases[] = {
      {"DD.MM.YYYY", "05.01.2004", At(2004, 1, 5)},
      {"HH24:NN:SS", "13:05:09", EncodeTime(13, 5, 9, 0)},
      {"HH:NN AMPM", "01:05 PM", EncodeTime(13, 5, 0, 0)},
      {"HH:NN AMPM", "12:30 PM", EncodeTime(12, 30, 0, 0)},
      {"HH:NN AMPM", "12:30 AM", EncodeTime(0, 30, 0, 0)},
      {"HH:NN AMPM", "00:30 PM", EncodeTime(12, 30, 0, 0)},
      {"HH:NN ampm", "09:15 am", EncodeTime(9, 15, 0, 0)},
      {"DD.MM.YY", "01.02.29", At(2029, 2, 1)},
      {"DD.MM.YY", "01.02.30", At(1930, 2, 1)},
      {"DD.Q.YYYY", "01.2.2004", At(2004, 4, 1)},
      {"D.M.YYYY", "5.1.2004", At(2004, 1, 5)},
      {"D.M.YYYY", "15.11.2004", At(2004, 11, 15)},
      {"DAY, DD.MM.YYYY", "Mon, 05.01.2004", At(2004, 1, 5)},  // names are skipped by their pattern's length
      {"YYYY-MM-DD H24:N", "2004-01-05 7:5", At(2004, 1, 5, 7, 5)},
  };
  // Two-digit years turn at 30: 29 is read as 2029 and 30 as 1930. A quarter without a month
  // stands for its first month, so quarter 2 gives April. A pattern without date fields returns
  // only the fraction of a day.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(TDateFormater(c.Pattern).ToDate(c.Text), c.When) << c.Pattern;
}

TEST(VldDateFormat, BadTextsRaise) {
  try {
    TDateFormater("HH:NN AMPM").ToDate("01:05 XM");
    FAIL();
  } catch (const EVldException& e) {
    EXPECT_EQ(e.GetNativeError(), 30129);
    EXPECT_EQ(e.GetMessage(), "AM/PM word expected, but 'XM' found - Native error: 30129");
  }
  EXPECT_THROW(TDateFormater("DD.MM.YYYY").ToDate("05.13.2004"), EVldConvertError);
  EXPECT_THROW(TDateFormater("DD.MM.YYYY").ToDate("ab.01.2004"), EVldConvertError);
  // The text ends before the year, and a missing field raises rather than taking a default.
  EXPECT_THROW(TDateFormater("DD.MM.YYYY").ToDate("05.01"), EVldConvertError);
  EXPECT_THROW(TDateFormater("HH24:NN").ToDate("24:00"), EVldConvertError);
  // Hour 13 is valid for HH24 alone, but not together with an AM/PM word.
  EXPECT_THROW(TDateFormater("HH24 AMPM").ToDate("13 PM"), EVldConvertError);
}

TEST(VldDateFormat, ReportsSizeAndKind) {
  struct Case {
    const char* Pattern;
    int32_t MaxSize;
    TVldAdvancedFieldType Kind;
  };
  const Case cases[] = {
      {"DD.MM.YYYY", 10, aftDate},  {"HH24:NN:SS", 8, aftTime},      {"RM", 4, aftDate},
      {"DAY MONTH", 22, aftDate},   {"'only text'", 9, aftDateTime}, {"YYYY HH AMPM", 10, aftDateTime},
      {"Q DY MON DDD", 13, aftDate},
  };
  for (const Case& c : cases) {
    const TDateFormater f(c.Pattern);
    // The size counts the text written, not the pattern: "YYYY HH AMPM" is 4 + 1 + 2 + 1 + 2 = 10,
    // and RM needs 4 for "VIII".
    EXPECT_EQ(f.GetStringMaxSize(), c.MaxSize) << c.Pattern;
    // Only date fields give aftDate and only time fields aftTime. Both together, or none at all,
    // give aftDateTime.
    EXPECT_EQ(f.GetDataType(), c.Kind) << c.Pattern;
  }
}

}  // namespace
}  // namespace valdrin
