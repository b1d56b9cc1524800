/*
 * Checks the text helpers below the expression compiler: the name rule, number and token reading,
 * conversion of numbers and dates, renaming inside expressions, join texts and type codes. The
 * scanning functions take a position by reference that counts from 1 and move it past what they
 * read, so calls can follow one another. Most tests are tables of inputs with the expected result.
 */
#include <gtest/gtest.h>

#include <string>

#include "brenmox/expr/bmxsolver.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxparse.h"

namespace brenmox {
namespace {

// A name has 1 to 40 characters and starts with a letter; digits, hyphens and underscores may
// follow. Umlauts count as letters and are single bytes here. The literal for Größe is split
// because the "e" would otherwise be read as part of the hex escape.
TEST(IsValidIdentifier, FollowsTheNameRule) {
  struct Case {
    std::string Text;
    bool Valid;
  } cases[] = {
      {"", false},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"1abc", false},
      {"_abc", false},
      {"Gr\xF6\xDF" "e", true},  // Größe
      {"A-1", true},
      {"a_b", true},
      {"a b", false},
      {"a@b", false},
      {"\xC4pfel", true},  // Äpfel
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidIdentifier(c.Text), c.Valid) << c.Text;
}

// Once the number is above 6500, further digits are passed over but not added: 70000 stops at 7000
// with the position behind all five digits. 64999 still fits, as 6499 may grow once more. The
// limit keeps the result within 16 bits: 6500 * 10 + 9 = 65009.
TEST(LiesWord, ReadsDigitsButStopsGrowingAbove6500) {
  struct Case {
    std::string Text;
    int32_t Start;
    uint16_t Number;
    int32_t End;
  } cases[] = {
      {"123", 1, 123, 4},  {"12ab", 1, 12, 3},   {"x12", 1, 0, 1},      {"a42", 2, 42, 4},
      {"70000", 1, 7000, 6}, {"64999", 1, 64999, 6}, {"", 1, 0, 1},
  };
  for (const Case& c : cases) {
    int32_t pos = c.Start;
    // Starts at 1 so that a text without digits shows that the number is really set to 0.
    uint16_t n = 1;
    LiesWord(c.Text, pos, n);
    EXPECT_EQ(n, c.Number) << c.Text;
    EXPECT_EQ(pos, c.End) << c.Text;
  }
}

TEST(Skip, PassesBlanksAndTabsWithinTheText) {
  int32_t pos = 1;
  Skip(" \t x", pos);
  EXPECT_EQ(pos, 4);
  pos = 2;
  Skip("a  ", pos);
  // One past the last character is where a scan of trailing blanks ends.
  EXPECT_EQ(pos, 4);
  std::u16string w = u"\t\tq";
  pos = 1;
  SkipW(w, pos);
  EXPECT_EQ(pos, 3);
}

TEST(NextTokenW, ClassifiesTokens) {
  const std::u16string text = u"  Name+12.5:3 'a b' ? #";
  int32_t pos = 1;
  std::u16string t;
  EXPECT_EQ(NextTokenW(text, pos, t), tkName);
  EXPECT_EQ(t, u"Name");
  EXPECT_EQ(NextTokenW(text, pos, t), tkSign);
  EXPECT_EQ(t, u"+");
  EXPECT_EQ(NextTokenW(text, pos, t), tkNumber);
  // Dots and colons stay inside a number token, so that dates and times arrive in one piece.
  EXPECT_EQ(t, u"12.5:3");
  EXPECT_EQ(NextTokenW(text, pos, t), tkString);
  EXPECT_EQ(t, u"a b");
  EXPECT_EQ(text[std::size_t(pos) - 1], u'\'');  // left on the closing quote
  // The caller has to step over the closing quote itself before it asks for the next token.
  ++pos;
  EXPECT_EQ(NextTokenW(text, pos, t), tkSign);
  // A character that starts no token also gives tkEnd, but with its text; at the real end the text
  // is empty.
  EXPECT_EQ(NextTokenW(text, pos, t), tkEnd);
  EXPECT_EQ(t, u"#");
  EXPECT_EQ(NextTokenW(text, pos, t), tkEnd);
  EXPECT_TRUE(t.empty());
}

// The return value tells which output counts: 1 the integer, 0 the real, and a negative value is
// an error.
TEST(StringToNumber, ClassifiesNumbersDatesAndTimes) {
  double real = 0;
  int64_t integer = 0;
  EXPECT_EQ(StringToNumber(u"65536", real, integer), 1);
  EXPECT_EQ(integer, 65536);
  EXPECT_EQ(StringToNumber(u"-12", real, integer), 1);
  EXPECT_EQ(integer, -12);
  EXPECT_EQ(StringToNumber(u"2.5", real, integer), 0);
  EXPECT_DOUBLE_EQ(real, 2.5);
  EXPECT_EQ(StringToNumber(u"1e3", real, integer), 0);
  EXPECT_DOUBLE_EQ(real, 1000.0);
  // A date alone is a whole number of days and a time is a fraction of a day: 12:00 is 0.5, and
  // 18:00 adds 0.75 to the date.
  EXPECT_EQ(StringToNumber(u"05.03.2024", real, integer), 1);
  EXPECT_EQ(integer, DatumInTage(NormDate(2024, 3, 5)));
  EXPECT_EQ(StringToNumber(u"12:00", real, integer), 0);
  EXPECT_DOUBLE_EQ(real, 0.5);
  EXPECT_EQ(StringToNumber(u"05.03.2024_18:00", real, integer), 0);
  EXPECT_DOUBLE_EQ(real, DatumInTage(NormDate(2024, 3, 5)) + 0.75);
  EXPECT_EQ(StringToNumber(u"1.2.3.4", real, integer), -41);
  EXPECT_EQ(StringToNumber(u"abc", real, integer), -46);
  EXPECT_EQ(StringToNumber(u"32.13.2024", real, integer), -158);
  // The underscore joins date and time, and this text gets the error of an impossible date, not
  // the -46 of "abc".
  EXPECT_EQ(StringToNumber(u"x_y", real, integer), -158);
}

// Matching is by whole name and exact case. Quoted text is copied as it is, and an unclosed quote
// protects everything up to the end.
TEST(ReplaceIdentifier, ReplacesWholeNamesAndKeepsEverythingElse) {
  struct Case {
    std::u16string Text, Expected;
  } cases[] = {
      {u"Name", u"Title"},
      {u"Name + ', ' + City", u"Title + ', ' + City"},
      {u"Names + Name", u"Names + Title"},
      {u"Upper(Name)", u"Upper(Title)"},
      // Names after a quoted text are still names, and texts stay texts.
      {u"'Name' + Name", u"'Name' + Title"},
      {u"\"a\"+Name+\"Name\"", u"\"a\"+Title+\"Name\""},
      {u"  Name  Name ", u"  Title  Title "},
      {u"name", u"name"},
      {u"'unclosed Name", u"'unclosed Name"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceIdentifier(c.Text, u"Name", u"Title"), c.Expected);
}

TEST(EquateJoin, ComposesAndSplitsBothForms) {
  const std::string composed = ComposeEquateJoin("Orders", "Customers", "CustNo", "No");
  EXPECT_EQ(composed, " Orders[CustNo]= Customers[No]");
  // The table name may follow a blank or a dollar sign; neither becomes part of the name.
  for (const std::string& text : {composed, std::string("$Orders[CustNo]=$Customers[No]")}) {
    std::string table, columns;
    EXPECT_EQ(SplitEquateJoin(1, text, table, columns), 0);
    EXPECT_EQ(table, "Orders");
    EXPECT_EQ(columns, "CustNo");
    EXPECT_EQ(SplitEquateJoin(2, text, table, columns), 0);
    EXPECT_EQ(table, "Customers");
    EXPECT_EQ(columns, "No");
  }
  std::string table, columns;
  // A missing equals sign gives -1; a side without its column brackets gives -2.
  EXPECT_EQ(SplitEquateJoin(1, " Orders[CustNo] Customers[No]", table, columns), -1);
  EXPECT_EQ(SplitEquateJoin(2, " Orders[CustNo]= Customers", table, columns), -2);
  EXPECT_EQ(SplitEquateJoin(1, "=", table, columns), -2);
}

TEST(TypeFunctions, BaseTypesAndKindNames) {
  const int16_t expected[22] = {3, 3, 1, 2, 1, 1, 5, 3, 1, 1, 1, 11, 0, 4, 1, 0, 1, 6, 3, 3, 1, 3};
  for (int16_t t = 0; t < 22; ++t) EXPECT_EQ(GetBaseType(t), expected[t]) << t;
  // Codes outside the table give 255, which GetTypeName calls "Nothing"; 99 lies inside the range
  // and gives 0.
  EXPECT_EQ(GetBaseType(-1), 255);
  EXPECT_EQ(GetBaseType(157), 255);
  EXPECT_EQ(GetBaseType(99), 0);
  EXPECT_EQ(GetTypeName(1), "Integer");
  EXPECT_EQ(GetTypeName(6), "DateTime");
  EXPECT_EQ(GetTypeName(255), "Nothing");
  EXPECT_EQ(GetTypeName(42), "<Unknown type>");
}

}  // namespace
}  // namespace brenmox
