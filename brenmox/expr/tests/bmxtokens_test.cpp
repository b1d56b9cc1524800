/*
 * Checks the readers and writers of token code, the text scanners, and the parser of numeric, date
 * and time literals. Positions count from 1 and are passed by reference: a successful read leaves
 * its position just past what it took, so several tests chain reads on one position or compare it
 * with size + 1. Readers with an error argument or a false result leave the position alone on
 * failure, while the text readers take what is there and go to the end. Most tests are tables of
 * cases run through one loop, and each sets its position to 1 or to the case's start before a new
 * read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "brenmox/expr/bmxtokens.h"
#include "brenmox/foundation/bmxdate.h"

namespace brenmox {
namespace {

// Takes ints so that values above 127 need no casts in the tables, and appends them one by one so
// that zero bytes stay in the string, where a plain literal would end at the first.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(uint8_t(b)));
  return s;
}

// ------------------------------------------------------------ writers and readers

TEST(TokenStreamTest, Int32ValuesRoundTripAtTheirEdges) {
  for (int32_t v : {std::numeric_limits<int32_t>::min(), -1, 0, 1, 255, 256, 65535, 65536,
                    std::numeric_limits<int32_t>::max()}) {
    // The one byte in front puts the value at position 2, so a reader or writer that ignored the
    // position would fail. One byte and four make size 5, and the read ends at 6.
    std::string code = "x";
    TokensAppendInt32(code, v);
    ASSERT_EQ(code.size(), 5u);
    int32_t pos = 2;
    int16_t error = -1;
    EXPECT_EQ(ExtractLongInt(code, pos, error), v);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(pos, 6);
    // The complement changes every bit, so each of the four bytes has to be overwritten for the
    // next read to agree.
    TokensWriteInt32(code, ~v, 2);
    pos = 2;
    EXPECT_EQ(ExtractLongInt(code, pos, error), ~v);
  }
  // A position whose four bytes are not all inside the code writes nothing.
  std::string code = Bytes({1, 2, 3, 4});
  // From position 2 the value would need bytes 2 to 5 of four; position 0 lies before the first.
  // Writing -1 would leave 255 in any byte it touched.
  TokensWriteInt32(code, -1, 2);
  TokensWriteInt32(code, -1, 0);
  EXPECT_EQ(code, Bytes({1, 2, 3, 4}));
}

TEST(TokenStreamTest, LongStringsRoundTripWithAnyByte) {
  for (const std::string& text : {std::string(), std::string(1, '\0'), std::string(300, '\xFF'),
                                  std::string("a\0b", 3)}) {
    std::string code;
    TokensAppendLongString(code, text);
    // The second text is found only if the first read took exactly its count and its bytes, zero
    // bytes included. The 300-byte text needs a count wider than one byte.
    TokensAppendLongString(code, "next");
    int32_t pos = 1;
    EXPECT_EQ(ExtractLongString(code, pos), text);
    EXPECT_EQ(ExtractLongString(code, pos), "next");
    EXPECT_EQ(pos, int32_t(code.size()) + 1);
  }
}

TEST(TokenStreamTest, ReadersStayInsideCodeThatIsCutShort) {
  int16_t error = 0;
  {
    const std::string code = Bytes({1, 2, 3});
    int32_t pos = 1;
    EXPECT_EQ(ExtractLongInt(code, pos, error), 0);
    EXPECT_EQ(error, 41);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(ExtractDouble(code, pos, error), 0.0);
    EXPECT_EQ(error, 41);
    const TBmxTimeStamp ts = ExtractTimeStamp(code, pos, error);
    EXPECT_EQ(error, 41);
    EXPECT_EQ(ts, TBmxTimeStamp{});
    EXPECT_EQ(pos, 1);
  }
  {
    // Counts that promise more than there is: what is there, then the end.
    const std::string shortText = Bytes({10, 'a', 'b'});
    int32_t pos = 1;
    EXPECT_EQ(ExtractShortString(shortText, pos), "ab");
    EXPECT_EQ(pos, 4);
    const std::string wide = Bytes({5, 0, 'a', 0, 'b'});
    pos = 1;
    // The count is the two bytes 5, 0. Of the five characters promised only 'a', 0 is whole; the
    // single byte 'b' is dropped, yet the position goes past it to the end.
    EXPECT_EQ(ExtractWideString(wide, pos), u"a");
    EXPECT_EQ(pos, 6);
    std::string longText;
    TokensAppendInt32(longText, 1000);
    longText += "xyz";
    pos = 1;
    EXPECT_EQ(ExtractLongString(longText, pos), "xyz");
    EXPECT_EQ(pos, 8);
    std::string negative;
    TokensAppendInt32(negative, -5);
    pos = 1;
    // A negative count reads as an empty text, and only the four bytes of the count are passed.
    EXPECT_EQ(ExtractLongString(negative, pos), "");
    EXPECT_EQ(pos, 5);
  }
  {
    const std::string code = Bytes({7});
    int32_t pos = 1;
    EXPECT_EQ(ExtractByte(code, pos), 7);
    // With no error argument, a 0 read at the end differs from a stored 0 only in that the
    // position stays put.
    EXPECT_EQ(ExtractByte(code, pos), 0);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(ExtractWord(code, pos), 0);
    EXPECT_EQ(pos, 2);
  }
}

TEST(TokenStreamTest, ReadsIntegerLiteralsOfEverySize) {
  struct Case {
    std::string Code;
    int64_t Value;
    int16_t Error;
    // Bytes taken, the leading one included: 68 is followed by one byte, 67 by two and 66 by
    // eight, low byte first, so 67, 0, 1 is 0 + 256. The short forms are unsigned, the eight-byte
    // form is signed. A failed read takes nothing.
    int32_t Advance;
  };
  const Case cases[] = {
      {Bytes({68, 255}), 255, 0, 2},
      {Bytes({68, 0}), 0, 0, 2},
      {Bytes({67, 0, 1}), 256, 0, 3},
      {Bytes({67, 255, 255}), 65535, 0, 3},
      {Bytes({66, 0, 0, 1, 0, 0, 0, 0, 0}), 65536, 0, 9},
      {Bytes({66, 255, 255, 255, 255, 255, 255, 255, 255}), -1, 0, 9},
      {Bytes({66, 0, 0, 0, 0, 0, 0, 0, 0x80}), std::numeric_limits<int64_t>::min(), 0, 9},
      {Bytes({64, 0, 0, 0, 0, 0, 0, 0, 0}), 0, 55, 0},  // a real is no integer literal
      {Bytes({68}), 0, 41, 0},
      {Bytes({67, 1}), 0, 41, 0},
      {Bytes({66, 1, 2, 3}), 0, 41, 0},
      {"", 0, 41, 0},
  };
  for (const Case& c : cases) {
    int32_t pos = 1;
    int16_t error = -1;
    EXPECT_EQ(ExtractInteger(c.Code, pos, error), c.Value) << ::testing::PrintToString(c.Code);
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(pos, 1 + c.Advance);
  }
}

TEST(TokenStreamTest, ReadsColumnsAndChains) {
  // Four bytes: the leading 185, the slot, then the column with its low byte first.
  const std::string field = Bytes({185, 3, 0x34, 0x12});
  int32_t pos = 1;
  uint8_t slot = 0;
  uint16_t column = 0;
  ExtractField(field, pos, slot, column);
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(column, 0x1234);
  EXPECT_EQ(pos, 5);

  // Over two link columns: count 2, three steps, 3 * 2 + 5 bytes.
  const std::string chain = Bytes({254, 2, 1, 4, 0, 2, 7, 0, 3, 9, 1});
  pos = 1;
  TBmxChain c;
  ASSERT_TRUE(ExtractDirectChain(chain, pos, c));
  EXPECT_EQ(pos, 12);
  EXPECT_EQ(c.Count, 2);
  EXPECT_EQ(c.Steps[0], (TBmxChainStep{1, 4}));
  // The last column is stored as 9, 1, which is 9 + 256 = 265.
  EXPECT_EQ(c.Steps[2], (TBmxChainStep{3, 265}));

  std::string tooLong = Bytes({254, 16});
  // All 17 steps that a count of 16 calls for are present, so the refusal comes from the count and
  // not from missing bytes.
  tooLong.append(3 * 17, '\1');
  pos = 1;
  EXPECT_FALSE(ExtractDirectChain(tooLong, pos, c));
  EXPECT_EQ(pos, 1);
  pos = 1;
  // Ten of the eleven bytes: only the high byte of the last column is missing.
  EXPECT_FALSE(ExtractDirectChain(chain.substr(0, 10), pos, c));
  EXPECT_EQ(pos, 1);
}

// ------------------------------------------------------------------------ scanners

TEST(ScannerTest, NumbersWordsAndIdentifiers) {
  int32_t pos = 1;
  EXPECT_EQ(NextNumberW(u"3. ", pos), u"3");
  EXPECT_EQ(pos, 2);  // on the dot that was given back
  pos = 1;
  EXPECT_EQ(NextNumberW(u"1.2.2006", pos), u"1.2.2006");
  EXPECT_EQ(pos, 9);
  pos = 1;
  EXPECT_EQ(NextNumberW(u"12:30_x", pos), u"12:30_");

  pos = 1;
  EXPECT_EQ(NextWord("  Name.", pos, 0), "Name");
  EXPECT_EQ(pos, 8);  // after the dot
  pos = 1;
  EXPECT_EQ(NextWord("'a b'", pos, 0), "a b");
  EXPECT_EQ(pos, 5);  // on the closing quote
  pos = 1;
  EXPECT_EQ(NextWordW(u" \"unclosed", pos, 0), u"unclosed");
  pos = 1;
  // Unlike NextWord, this one keeps the dot, so a qualified column comes as one word; the position
  // rests on the plus.
  EXPECT_EQ(NextWordL(" Orders.Amount+1", pos, 0), "Orders.Amount");
  EXPECT_EQ(pos, 15);

  pos = 1;
  // The literal is split because the e after \xDF would otherwise be read as another hex digit.
  EXPECT_EQ(NextIdentifier("\t Gr\xF6\xDF" "e-1_ x", pos, 0), "Gr\xF6\xDF" "e-1_");
  pos = 1;
  EXPECT_EQ(NextIdentifier(" a$b$ c", pos, '$'), "a$b");  // a trailing extra character is dropped
  // The dropped '$' at position 5 is still consumed.
  EXPECT_EQ(pos, 6);
  pos = 1;
  // ReadIdentifierW does not skip leading blanks, so it finds nothing here; NextIdentifierW does
  // skip them.
  EXPECT_EQ(ReadIdentifierW(u" abc", pos, 0), u"");
  pos = 1;
  EXPECT_EQ(NextIdentifierW(u" \u00C4pfel+", pos, 0), u"\u00C4pfel");
  pos = 1;
  EXPECT_EQ(ScanPath(" C:\\data\\x.mod rest", pos), "C:\\data\\x.mod");
  pos = 1;
  EXPECT_EQ(ScanPathW(u"sub\\file.job;", pos), u"sub\\file.job");

  pos = 1;
  SkipL(" \t x", pos);
  EXPECT_EQ(pos, 4);
  pos = 1;
  SkipW(u"\u0120", pos);  // a character whose low byte is a blank is none
  EXPECT_EQ(pos, 1);
}

TEST(ScannerTest, TokensByClass) {
  struct Token {
    int32_t Class;
    std::u16string Text;
  };
  int32_t pos = 1;
  const std::u16string text = u"  a1 + 'q s' \"x\" 12.5:3 # \u00DCber";
  std::vector<Token> tokens;
  std::u16string token;
  // The bound ends the loop even if the scanner stops advancing.
  for (int i = 0; i < 20; ++i) {
    const int32_t c = NextTokenW(text, pos, token);
    // A character of no other class, such as '#', also comes back as tkEnd, but with its text;
    // only an empty token means the end.
    if (c == tkEnd && token.empty()) break;
    tokens.push_back({c, token});
    // A string leaves the position on its closing quote.
    if (c == tkString) ++pos;
  }
  const std::vector<Token> expected = {{tkName, u"a1"},     {tkSign, u"+"},  {tkString, u"q s"},
                                       {tkString, u"x"},    {tkNumber, u"12.5:3"}, {tkEnd, u"#"},
                                       {tkName, u"\u00DCber"}};
  ASSERT_EQ(tokens.size(), expected.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i].Class, expected[i].Class) << i;
    EXPECT_EQ(tokens[i].Text, expected[i].Text) << i;
  }
  pos = 1;
  EXPECT_EQ(NextToken(std::u16string(300, u'a'), pos, token), tkName);
  EXPECT_EQ(token.size(), 255u);
}

TEST(ScannerTest, DecimalReaders) {
  struct Case {
    std::string Text;
    int32_t Start;
    // Digits beyond the limit are passed over but not added: 70000 grows 7, 70, 700, 7000 and
    // stops there, with the position still after the last digit.
    uint16_t Word;
    int32_t Int32;
    int32_t End;
  };
  const Case cases[] = {
      {"123x", 1, 123, 123, 4},
      {"70000", 1, 7000, 70000, 6},  // the 16-bit reader stops growing at 6500
      {"64999", 1, 64999, 64999, 6},
      {"x", 1, 0, 0, 1},
      {"a42", 2, 42, 42, 4},
      {"2147483647", 1, 21474, 2147483647, 11},
      {"2147483648", 1, 21474, 2147483647, 11},  // the 32-bit readers keep their largest value
      {"99999999999", 1, 9999, 2147483647, 12},
      {"", 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    int32_t pos = c.Start;
    // Starting from 1 shows that a text without digits sets the result to 0.
    uint16_t w = 1;
    LiesWordL(c.Text, pos, w);
    EXPECT_EQ(w, c.Word);
    EXPECT_EQ(pos, c.End);
    for (auto reader : {&LiesInt32, &LiesInt32L}) {
      pos = c.Start;
      int32_t n = 1;
      reader(c.Text, pos, n);
      EXPECT_EQ(n, c.Int32);
      EXPECT_EQ(pos, c.End);
    }
  }
}

// ----------------------------------------------------------------- numeric literals

enum Expect { Int, Real, Rejected };

TEST(NumericLiteralTest, AgreesWithPythonWhereBothReadTheText) {
  // Expected values as Python's int() and float() give them (float() only
  // where int() refuses); Rejected: both refuse.
  struct Case {
    const char* Text;
    Expect Kind;
    // Int and Real hide the enumerators of the same names only inside this struct; the table and
    // the switch below still mean the enumerators.
    int64_t Int;
    double Real;
  };
  const Case cases[] = {
      {"0", Int, 0, 0},
      {"7", Int, 7, 0},
      {"-7", Int, -7, 0},
      {"+7", Int, 7, 0},
      {"007", Int, 7, 0},
      {"65536", Int, 65536, 0},
      {"9223372036854775807", Int, std::numeric_limits<int64_t>::max(), 0},
      {"-9223372036854775808", Int, std::numeric_limits<int64_t>::min(), 0},
      {"2.5", Real, 0, 2.5},
      {"-2.5", Real, 0, -2.5},
      {"+2.5", Real, 0, 2.5},
      {".5", Real, 0, 0.5},
      {"5.", Real, 0, 5.0},
      {"1E3", Real, 0, 1000.0},
      {"1e-3", Real, 0, 0.001},
      {"-1.5E+10", Real, 0, -15000000000.0},
      {"0.1", Real, 0, 0.1},
      {"3.141592653589793", Real, 0, 3.141592653589793},
      {"1.7976931348623157e308", Real, 0, 1.7976931348623157e+308},
      {"4.9e-324", Real, 0, 5e-324},
      {"12345678901234567890.5", Real, 0, 1.2345678901234567e+19},
      {"9223372036854775808.0", Real, 0, 9.223372036854776e+18},
      {"1.e5", Real, 0, 100000.0},
      {"-.5e-2", Real, 0, -0.005},
      {"1e", Rejected, 0, 0},
      {"e3", Rejected, 0, 0},
      {"--5", Rejected, 0, 0},
      {"+-5", Rejected, 0, 0},
      {"0x10", Rejected, 0, 0},
      {"abc", Rejected, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TBmxVariant v;
    const std::string text = c.Text;
    const int32_t result = ParseNumericLiteral(std::u16string(text.begin(), text.end()), v);
    switch (c.Kind) {
      case Int:
        ASSERT_EQ(result, 0);
        EXPECT_EQ(v.Kind, bvkInteger);
        EXPECT_EQ(BmxVariantGetInt64(v), c.Int);
        break;
      case Real:
        ASSERT_EQ(result, 0);
        EXPECT_EQ(v.Kind, bvkReal);
        // Compared exactly, so the parser must give the very double nearest to the text; 4.9e-324,
        // for one, must give the smallest one above zero.
        EXPECT_EQ(BmxVariantGetDouble(v), c.Real);
        break;
      case Rejected: EXPECT_EQ(result, -46); break;
    }
  }
}

TEST(NumericLiteralTest, DatesTimesAndStampsAndTheirErrors) {
  struct Case {
    std::u16string Text;
    // Zero or a negative error: -46 when the text is no number, -41 for a date with a dot too
    // many, -158 for parts that make no valid date or time, such as 31.2.2006 or 25:00.
    int32_t Result;
    int16_t Kind;
  };
  const Case cases[] = {
      {u"1.2.2006", 0, bvkDate},       {u"12:30", 0, bvkTime},        {u"01.02.2006_10:00", 0, bvkDateTime},
      {u"1.2.3.4", -41, 0},            {u"31.2.2006", -158, 0},       {u"25:00", -158, 0},
      {u"1_2", -158, 0},               {u"inf", -46, 0},              {u"nan", -46, 0},
      {u"99999999999999999999", -46, 0},  // too large for an integer, and no real without "." or "E"
      {u"", -46, 0},
  };
  for (const Case& c : cases) {
    TBmxVariant v;
    EXPECT_EQ(ParseNumericLiteral(c.Text, v), c.Result) << ::testing::PrintToString(c.Text);
    if (c.Result == 0) {
      EXPECT_EQ(v.Kind, c.Kind);
    }
  }
  TBmxVariant v;
  ASSERT_EQ(ParseNumericLiteral(u"1.2.2006", v), 0);
  // The text gives day, month, year, while NormDate takes year, month, day. The variant holds the
  // date as a day count.
  EXPECT_EQ(BmxVariantGetInt64(v), DatumInTage(NormDate(2006, 2, 1)));
  ASSERT_EQ(ParseNumericLiteral(u"12:30", v), 0);
  // Times count in units of 100 nanoseconds: 750 minutes are 45,000,000 milliseconds, times 10000.
  // The cast comes first because the product does not fit 32 bits.
  EXPECT_EQ(BmxVariantGetInt64(v), int64_t(12 * 60 + 30) * 60 * 1000 * 10000);
}

}  // namespace
}  // namespace brenmox
