// The built-in function library on the shop tables: the string, date,
// numeric and miscellaneous words checked against a table generated once
// from Python's standard library, the vectors that fix the engine's own
// rules where they differ, evaluation modes, errors and the file words.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brenmox/expr/bmxfunctions.h"
#include "brenmox/expr/bmxmiscwords.h"
#include "brenmox/expr/bmxobjects.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxuserstack.h"
#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxvariable.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

namespace fs = std::filesystem;

// A fresh session with its own shop tables serves each test. The helpers compile a source text and
// evaluate it, and the destructor then expects the solver's value stack to be empty, so a word
// that leaves a value behind fails whichever test ran it, even if all its results were right.
class Functions : public ::testing::Test {
protected:
  Functions() : Shop(AddShopTables(S, true)) {}
  // The body runs while S and Shop still exist, because members are destroyed only after it. A
  // derived fixture's destructor has already finished by then.
  ~Functions() override { EXPECT_EQ(S.Solver().Values.GetCount(), 0); }

  // Compiles the text, then evaluates the code and returns the evaluation's result, where a
  // positive number is an error code. A compile failure is reported with the session's message but
  // does not stop the run, since the fatal assertions of the test library cannot be used in a
  // function that returns a value.
  int16_t Run(std::u16string_view text, TBmxVariant& value, uint8_t mode = 3, bool executing = true) {
    std::string code;
    const int16_t r = S.Compile(text, code, 1);
    EXPECT_EQ(r, 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return S.Eval(code, value, mode, executing);
  }
  // For expressions that must succeed: zero and negative results both pass, and only a positive
  // one is reported. The caller gets a variant in any case, so after a failure the following
  // comparison usually fails as well.
  TBmxVariant Value(std::u16string_view text, uint8_t mode = 3, bool executing = true) {
    TBmxVariant v;
    EXPECT_LE(Run(text, v, mode, executing), 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return v;
  }
  // Reads the value as an integer whatever its kind, so a test that cares about the kind has to
  // look at Value itself.
  int64_t IntOf(std::u16string_view text) { return BmxVariantGetInt64(Value(text)); }
  // Takes the variant's text field as it stands and does no conversion, so a number does not turn
  // into its digits here.
  std::u16string TextOf(std::u16string_view text) { return Value(text).Text; }
  double RealOf(std::u16string_view text) { return BmxVariantGetDouble(Value(text)); }
  // The error code and the session's message.
  std::pair<int16_t, std::string> Failure(std::u16string_view text, uint8_t mode = 3, bool executing = true) {
    TBmxVariant v;
    // The message is fetched only for a positive code. For a success the second half stays empty,
    // so a text left over from an earlier failure cannot be mistaken for this one's.
    const int16_t e = Run(text, v, mode, executing);
    return {e, e > 0 ? S.Services->GetLastErrorMsg() : std::string()};
  }

  // S must stay declared before Shop: members are built in declaration order, and Shop's
  // initializer fills tables into the session.
  TTestSession S;
  TShop Shop;
};

// One expression and the variant it must give. The kind belongs to the expectation: Round(2.5)
// must be an Integer 2, while Round(2.567, 2) must be a Real 2.57.
struct TCase {
  const char16_t* Text;
  TBmxVariant Expected;
};

// The two forms of Round differ on ties. Without a digit count a tie goes to the even neighbour,
// so 2.5 gives 2 and 3.5 gives 4. With one the tie goes away from zero as the decimal is written:
// 1.005 gives 1.01, although the nearest double lies slightly below 1.005. Scan counts overlapping
// hits, so 'aa' is found three times in 'aaaa'.
TEST_F(Functions, AgreeWithPythonsStandardLibrary) {
  const TCase cases[] = {
// Generated once by Python 3.11.7 from its standard library (str methods,
// math, decimal, datetime.isocalendar); not to be edited by hand.
    {u"Upper('hello World')", Text(u"HELLO WORLD")},
    {u"Lower('hello World')", Text(u"hello world")},
    {u"Length('hello World')", Int(11)},
    {u"Upper('Stra\u00dfe')", Text(u"STRA\u00dfE")},
    {u"Lower('Stra\u00dfe')", Text(u"stra\u00dfe")},
    {u"Length('Stra\u00dfe')", Int(6)},
    {u"Upper('\u00e9\u00e0\u00fc \u00c4\u00d6\u00dc')", Text(u"\u00c9\u00c0\u00dc \u00c4\u00d6\u00dc")},
    {u"Lower('\u00e9\u00e0\u00fc \u00c4\u00d6\u00dc')", Text(u"\u00e9\u00e0\u00fc \u00e4\u00f6\u00fc")},
    {u"Length('\u00e9\u00e0\u00fc \u00c4\u00d6\u00dc')", Int(7)},
    {u"Upper('mixed 123 !?')", Text(u"MIXED 123 !?")},
    {u"Lower('mixed 123 !?')", Text(u"mixed 123 !?")},
    {u"Length('mixed 123 !?')", Int(12)},
    {u"Upper('\u00e0\u00e9')", Text(u"\u00c0\u00c9")},
    {u"Lower('\u00e0\u00e9')", Text(u"\u00e0\u00e9")},
    {u"Length('\u00e0\u00e9')", Int(2)},
    {u"Upper('')", Text(u"")},
    {u"Lower('')", Text(u"")},
    {u"Length('')", Int(0)},
    {u"Pos('an', 'banana')", Int(2)},
    {u"Scan('an', 'banana')", Int(2)},
    {u"Pos('na', 'banana')", Int(3)},
    {u"Scan('na', 'banana')", Int(2)},
    {u"Pos('x', 'banana')", Int(0)},
    {u"Scan('x', 'banana')", Int(0)},
    {u"Pos('aa', 'aaaa')", Int(1)},
    {u"Scan('aa', 'aaaa')", Int(3)},
    {u"Pos('', 'abc')", Int(0)},
    {u"Scan('', 'abc')", Int(0)},
    {u"Pos('\u00fc', 'm\u00fcsli')", Int(2)},
    {u"Scan('\u00fc', 'm\u00fcsli')", Int(1)},
    {u"LTrim('xxab', 'xyz')", Text(u"ab")},
    {u"RTrim('xxab', 'xyz')", Text(u"xxab")},
    {u"LTrim('  pq  ', '')", Text(u"pq  ")},
    {u"RTrim('  pq  ', '')", Text(u"  pq")},
    {u"LTrim('--a--', '-')", Text(u"a--")},
    {u"RTrim('--a--', '-')", Text(u"--a")},
    {u"LTrim('aaa', 'a')", Text(u"")},
    {u"RTrim('aaa', 'a')", Text(u"")},
    {u"LeftStr('abcdef', 3)", Text(u"abc")},
    {u"RightStr('abcdef', 3)", Text(u"def")},
    {u"LeftStr('abc', 10)", Text(u"abc")},
    {u"RightStr('abc', 10)", Text(u"abc")},
    {u"LeftStr('abc', 0)", Text(u"")},
    {u"RightStr('abc', 0)", Text(u"")},
    {u"LeftStr('abc', -2)", Text(u"")},
    {u"RightStr('abc', -2)", Text(u"")},
    {u"LeftStr('Gr\u00fc\u00dfe', 4)", Text(u"Gr\u00fc\u00df")},
    {u"RightStr('Gr\u00fc\u00dfe', 4)", Text(u"r\u00fc\u00dfe")},
    {u"Exchange('abc', '', 'x')", Text(u"abc")},
    {u"Exchange('aaa', 'a', 'aa')", Text(u"aaaaaa")},
    {u"Exchange('a.b.c', '.', '::')", Text(u"a::b::c")},
    {u"Exchange('Gr\u00fc\u00dfe', '\u00fc', 'ue')", Text(u"Grue\u00dfe")},
    {u"NTimes('ab', 3)", Text(u"ababab")},
    {u"NTimes('ab', 0)", Text(u"")},
    {u"NTimes('', 5)", Text(u"")},
    {u"NTimes('xyz', 1)", Text(u"xyz")},
    {u"HexStr(-1, 0)", Text(u"FFFFFFFF")},
    {u"HexStr(255, 4)", Text(u"00FF")},
    {u"HexStr(0, 0)", Text(u"0")},
    {u"HexStr(48879, 2)", Text(u"BEEF")},
    {u"HexStr(4294967306, 0)", Text(u"A")},
    {u"HexStr(-2, 8)", Text(u"FFFFFFFE")},
    {u"Str(1234567.891, 1, 2, ',')", Text(u"1,234,567.89")},
    {u"Str(-1234.5, 1, 1, ',')", Text(u"-1,234.5")},
    {u"Str(-123.0, 1, 0, ',')", Text(u"-123")},
    {u"Str(0.5, 1, 3, ',')", Text(u"0.500")},
    {u"Str(987654321.0, 1, 0, ',')", Text(u"987,654,321")},
    {u"Round(1.005, 2)", Real(1.01)},
    {u"Round(2.345, 2)", Real(2.35)},
    {u"Round(-1.25, 1)", Real(-1.3)},
    {u"Round(2.567, 2)", Real(2.57)},
    {u"Round(0.125, 2)", Real(0.13)},
    {u"Round(0.0004999, 3)", Real(0.0)},
    {u"Round(2.5)", Int(2)},
    {u"Round(3.5)", Int(4)},
    {u"Round(-2.5)", Int(-2)},
    {u"Round(1234.5678)", Int(1235)},
    {u"Round(0.49)", Int(0)},
    {u"Log(0.5)", Real(-0.6931471805599453)},
    {u"Sqrt(0.5)", Real(0.7071067811865476)},
    {u"Exp(0.5)", Real(1.6487212707001282)},
    {u"Log(2.0)", Real(0.6931471805599453)},
    {u"Sqrt(2.0)", Real(1.4142135623730951)},
    {u"Exp(2.0)", Real(7.38905609893065)},
    {u"Log(10.0)", Real(2.302585092994046)},
    {u"Sqrt(10.0)", Real(3.1622776601683795)},
    {u"Exp(10.0)", Real(22026.465794806718)},
    {u"Log(0.001)", Real(-6.907755278982137)},
    {u"Sqrt(0.001)", Real(0.03162277660168379)},
    {u"Exp(0.001)", Real(1.0010005001667084)},
    {u"Sin(0.0)", Real(0.0)},
    {u"Cos(0.0)", Real(1.0)},
    {u"Arctan(0.0)", Real(0.0)},
    {u"Sin(1.0)", Real(0.8414709848078965)},
    {u"Cos(1.0)", Real(0.5403023058681398)},
    {u"Arctan(1.0)", Real(0.7853981633974483)},
    {u"Sin(-2.5)", Real(-0.5984721441039565)},
    {u"Cos(-2.5)", Real(-0.8011436155469337)},
    {u"Arctan(-2.5)", Real(-1.1902899496825317)},
    {u"Sin(3.14159)", Real(2.65358979335273e-06)},
    {u"Cos(3.14159)", Real(-0.9999999999964793)},
    {u"Arctan(3.14159)", Real(1.2626270115493434)},
    {u"Ceil(1.2)", Real(2.0)},
    {u"Floor(1.2)", Real(1.0)},
    {u"Frac(1.2)", Real(0.19999999999999996)},
    {u"Int(1.2)", Int(1)},
    {u"Abs(1.2)", Real(1.2)},
    {u"Ceil(-1.2)", Real(-1.0)},
    {u"Floor(-1.2)", Real(-2.0)},
    {u"Frac(-1.2)", Real(-0.19999999999999996)},
    {u"Int(-1.2)", Int(-1)},
    {u"Abs(-1.2)", Real(1.2)},
    {u"Ceil(5.0)", Real(5.0)},
    {u"Floor(5.0)", Real(5.0)},
    {u"Frac(5.0)", Real(0.0)},
    {u"Int(5.0)", Int(5)},
    {u"Abs(5.0)", Real(5.0)},
    {u"Ceil(-0.5)", Real(0.0)},
    {u"Floor(-0.5)", Real(-1.0)},
    {u"Frac(-0.5)", Real(-0.5)},
    {u"Int(-0.5)", Int(0)},
    {u"Abs(-0.5)", Real(0.5)},
    {u"Week(MakeDate(2000, 1, 1))", Int(52)},
    {u"WeekDayNo(MakeDate(2000, 1, 1))", Int(6)},
    {u"Year(MakeDate(2000, 1, 1)) * 10000 + Month(MakeDate(2000, 1, 1)) * 100 + Day(MakeDate(2000, 1, 1))", Int(20000101)},
    {u"Week(MakeDate(2010, 1, 1))", Int(53)},
    {u"WeekDayNo(MakeDate(2010, 1, 1))", Int(5)},
    {u"Year(MakeDate(2010, 1, 1)) * 10000 + Month(MakeDate(2010, 1, 1)) * 100 + Day(MakeDate(2010, 1, 1))", Int(20100101)},
    {u"Week(MakeDate(2010, 1, 4))", Int(1)},
    {u"WeekDayNo(MakeDate(2010, 1, 4))", Int(1)},
    {u"Year(MakeDate(2010, 1, 4)) * 10000 + Month(MakeDate(2010, 1, 4)) * 100 + Day(MakeDate(2010, 1, 4))", Int(20100104)},
    {u"Week(MakeDate(2024, 12, 30))", Int(1)},
    {u"WeekDayNo(MakeDate(2024, 12, 30))", Int(1)},
    {u"Year(MakeDate(2024, 12, 30)) * 10000 + Month(MakeDate(2024, 12, 30)) * 100 + Day(MakeDate(2024, 12, 30))", Int(20241230)},
    {u"Week(MakeDate(2021, 1, 3))", Int(53)},
    {u"WeekDayNo(MakeDate(2021, 1, 3))", Int(7)},
    {u"Year(MakeDate(2021, 1, 3)) * 10000 + Month(MakeDate(2021, 1, 3)) * 100 + Day(MakeDate(2021, 1, 3))", Int(20210103)},
    {u"Week(MakeDate(2020, 12, 31))", Int(53)},
    {u"WeekDayNo(MakeDate(2020, 12, 31))", Int(4)},
    {u"Year(MakeDate(2020, 12, 31)) * 10000 + Month(MakeDate(2020, 12, 31)) * 100 + Day(MakeDate(2020, 12, 31))", Int(20201231)},
    {u"Week(MakeDate(1900, 3, 1))", Int(9)},
    {u"WeekDayNo(MakeDate(1900, 3, 1))", Int(4)},
    {u"Year(MakeDate(1900, 3, 1)) * 10000 + Month(MakeDate(1900, 3, 1)) * 100 + Day(MakeDate(1900, 3, 1))", Int(19000301)},
    {u"Week(MakeDate(9999, 12, 31))", Int(52)},
    {u"WeekDayNo(MakeDate(9999, 12, 31))", Int(5)},
    {u"Year(MakeDate(9999, 12, 31)) * 10000 + Month(MakeDate(9999, 12, 31)) * 100 + Day(MakeDate(9999, 12, 31))", Int(99991231)},
    {u"Week(MakeDate(1, 1, 1))", Int(1)},
    {u"WeekDayNo(MakeDate(1, 1, 1))", Int(1)},
    {u"Year(MakeDate(1, 1, 1)) * 10000 + Month(MakeDate(1, 1, 1)) * 100 + Day(MakeDate(1, 1, 1))", Int(10101)},
    {u"Hour(MakeDateTime(2024, 5, 6, 10, 7, 30, 5)) * 1000000000 + Minute(MakeDateTime(2024, 5, 6, 10, 7, 30, 5)) * 1000000 + Second(MakeDateTime(2024, 5, 6, 10, 7, 30, 5)) * 1000 + Millisecond(MakeDateTime(2024, 5, 6, 10, 7, 30, 5))", Int(10007030005)},
    {u"Hour(MakeDateTime(2024, 5, 6, 23, 59, 59, 999)) * 1000000000 + Minute(MakeDateTime(2024, 5, 6, 23, 59, 59, 999)) * 1000000 + Second(MakeDateTime(2024, 5, 6, 23, 59, 59, 999)) * 1000 + Millisecond(MakeDateTime(2024, 5, 6, 23, 59, 59, 999))", Int(23059059999)},
    {u"Hour(MakeDateTime(2024, 5, 6, 0, 0, 0, 0)) * 1000000000 + Minute(MakeDateTime(2024, 5, 6, 0, 0, 0, 0)) * 1000000 + Second(MakeDateTime(2024, 5, 6, 0, 0, 0, 0)) * 1000 + Millisecond(MakeDateTime(2024, 5, 6, 0, 0, 0, 0))", Int(0)},
  };
  // One loop serves all kinds: the expected variant's kind selects the field to compare, and
  // whatever is neither string nor real is compared as a 64-bit integer, which also covers counts,
  // positions and the packed dates such as 20000101.
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.Text));
    const TBmxVariant v = Value(c.Text);
    // A fatal check, because the comparison below reads the field that belongs to the kind. The
    // first row with a wrong kind therefore ends the whole table.
    ASSERT_EQ(v.Kind, c.Expected.Kind);
    if (v.Kind == bvkString)
      EXPECT_EQ(platform::WideToUtf8(v.Text), platform::WideToUtf8(c.Expected.Text));
    else if (v.Kind == bvkReal)
      EXPECT_DOUBLE_EQ(BmxVariantGetDouble(v), BmxVariantGetDouble(c.Expected));
    else
      EXPECT_EQ(BmxVariantGetInt64(v), BmxVariantGetInt64(c.Expected));
  }
}

// The engine's own rules, where no outside library shares them.
TEST_F(Functions, EnginesOwnVectors) {
  // Some rows show limits. TestBit(5, 34) is 1 because bit numbers wrap at 32, and 34 becomes 2.
  // BitShr(-1, 60) is 15, as zeros are shifted in and four ones remain. DigitStr(5000000000)
  // spells 2147483647, the largest 32-bit integer. Chr(65535) gives character 0 and Chr(65536)
  // character 1, as a remainder by 65535 does. The packed row is 8 + 14 * 100 + 6 * 10000 = 61408.
  const TCase cases[] = {
      {u"Str(1234567.891, 1, 2, ',')", Text(u"1,234,567.89")},
      {u"Str(5, 6)", Text(u"     5")},
      {u"Str(1, 1, 20)", Text(u"1.00000000000")},
      {u"Str(3.14159, 1, 2)", Text(u"3.14")},
      {u"Str(-1234, 1, 0, '.')", Text(u"-1.234")},
      {u"Str(2.5, 6, 1, '', '*', ',')", Text(u"***2,5")},
      {u"Str(Color)", Text(u"Red")},
      {u"FillStr('ab', '-+', 7)", Text(u"ab-+-+-")},
      {u"FillStr('abcdef', '-', 3)", Text(u"abc")},
      {u"FillStr('abc', '', 9)", Text(u"abc")},
      {u"Exchange('aaa', 'a', 'aa')", Text(u"aaaaaa")},
      {u"Scan('aa', 'aaaa')", Int(3)},
      {u"HexStr(-1)", Text(u"FFFFFFFF")},
      {u"HexStr(255, 4)", Text(u"00FF")},
      {u"Round(1.005, 2)", Real(1.01)},
      {u"Round(2.5)", Int(2)},
      {u"Round(2.5, 0)", Int(2)},
      {u"Round(1234.5678, -2)", Int(1235)},
      {u"Round(2.567)", Int(3)},
      {u"Chr(65)", Text(u"A")},
      {u"Chr(65535)", Text(std::u16string(1, u'\0'))},
      {u"Chr(65536)", Text(u"\u0001")},
      {u"Asc('')", Int(0)},
      {u"Swap('Meier^Hans')", Text(u"Hans^Meier")},
      {u"Swap('abc')", Text(u"abc")},
      {u"TestLn('  a ')", Text(u"a\r\n")},
      {u"TestLn('   ')", Text(u"")},
      {u"Soundex('Robert')", Text(u"R163")},
      {u"Soundex('Rupert')", Text(u"R163")},
      {u"Soundex('Ashcraft')", Text(u"A261")},
      {u"Soundex('Tymczak')", Text(u"T522")},
      {u"Soundex('A')", Text(u"A000")},
      {u"Soundex('')", Text(u"")},
      {u"SubPath('C:\\data\\file.txt', 'C:\\data\\')", Text(u"file.txt")},
      {u"SubPath('abcdef', 'xyz')", Text(u"abcdef")},
      {u"SubPath('abcdef', 'cde')", Text(u"def")},
      {u"DigitStr(120)", Text(u"one*two*zero")},
      {u"DigitStr(-7)", Text(u"seven")},
      {u"DigitStr(5000000000)", Text(u"two*one*four*seven*four*eight*three*six*four*seven")},
      {u"DelMemo(5)", Int(1)},
      {u"Int(-2.7)", Int(-2)},
      {u"Frac(-2.75)", Real(-0.75)},
      {u"Day(MakeDate(2024, 2, 29)) + Month(MakeDate(2024))", Int(30)},
      {u"WeekDayNo(MakeDate(2000, 1, 1))", Int(6)},
      {u"Week(MakeDate(2010, 1, 1))", Int(53)},
      {u"Week(MakeDate(2024, 12, 30))", Int(1)},
      {u"TestBit(5, 2)", Int(1)},
      {u"TestBit(5, 34)", Int(1)},
      {u"TestBit(4294967296, 0)", Int(0)},
      {u"BitShr(-1, 60)", Int(15)},
      {u"BitShl(1, 63)", Int(INT64_MIN)},
      {u"BitAnd(12, 10) + BitOr(12, 10) * 100 + BitXor(12, 10) * 10000", Int(8 + 1400 + 60000)},
      {u"BitAndNot(12, 10)", Int(4)},
      {u"BitNot(0)", Int(-1)},
      {u"Bold(1) + Bold(0) + Italic(1) + Italic(0)", Text(u"\u0006\u0007\u000b\u000c")},
      {u"IsUndef(0)", Int(0)},
      {u"IsUndef('')", Int(0)},
      {u"Calc(Qty + 1)", Int(4)},
      {u"ToHtml('<a>', '<')", Text(u"<a&gt;")},
      {u"OemToAnsi(AnsiToOem('Grüße'))", Text(u"Grüße")},
      {u"Val('1+2')", Int(3)},
      {u"ValStr('Name + \"!\"')", Text(u"Pen!")},
      {u"RealVal('2.5')", Real(2.5)},
      {u"Assigned(CreateObject('Exception'))", Int(1)},
  };
  // The same walk as over the Python table. Val, ValStr and Calc rows go one level deeper, since
  // the word evaluates an expression of its own and must leave the value stack as balanced as a
  // plain one.
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.Text));
    const TBmxVariant v = Value(c.Text);
    ASSERT_EQ(v.Kind, c.Expected.Kind);
    // Strings are compared as raw UTF-16 here, so the single zero character of Chr(65535) has to
    // match in length too and is not taken for an empty text.
    if (v.Kind == bvkString)
      EXPECT_EQ(v.Text, c.Expected.Text);
    else if (v.Kind == bvkReal)
      EXPECT_DOUBLE_EQ(BmxVariantGetDouble(v), BmxVariantGetDouble(c.Expected));
    else
      EXPECT_EQ(BmxVariantGetInt64(v), BmxVariantGetInt64(c.Expected));
  }
}

// The smallest integer is written as a subtraction, since its magnitude is one more than the
// largest 64-bit integer and could not stand as a positive literal. The width counts every
// character: 9007199254740993 has 16 digits, so a width of 22 puts six fill characters before it.
TEST_F(Functions, StrWritesEveryDigitOfAnInteger) {
  // Integers beyond 2^53 have no double of their own; written through one
  // they came out as a neighbour (the largest as ...808).
  const TCase cases[] = {
      {u"Str(9223372036854775807)", Text(u"9223372036854775807")},
      {u"Str(-9223372036854775807 - 1, 1, 0, ',')", Text(u"-9,223,372,036,854,775,808")},
      {u"Str(9007199254740993, 1, 2, ',')", Text(u"9,007,199,254,740,993.00")},
      {u"Str(9007199254740993, 22, 0, '', '*', ',')", Text(u"******9007199254740993")},
      {u"Str(9007199254740993, 1, 3, '.', ' ', ',')", Text(u"9.007.199.254.740.993,000")},
      {u"Str(-123, 1, 0, ',')", Text(u"-123")},
      {u"Str(0, 1, 20)", Text(u"0.00000000000")},
      {u"Str(1234, 6)", Text(u"  1234")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.Text));
    // Only the text is compared. A result of another kind would carry no text and fail here too,
    // as no expected text is empty.
    EXPECT_EQ(platform::WideToUtf8(TextOf(c.Text)), platform::WideToUtf8(c.Expected.Text));
  }
}

TEST_F(Functions, FailuresInExecutingModeAndTheirTexts) {
  // An expected error of 0 does not mean success: it stands for any positive code. It is used
  // where the number comes from compiling the inner text and not from the word itself.
  struct TFail {
    const char16_t* Text;
    int16_t Error;
    const char* Message;  // nullptr: not checked
  } cases[] = {
      {u"MakeDate(2023, 2, 29)", 137, "\"2023-2-29\" is not a valid date"},
      {u"MakeTime(24, 0)", 140, "\"24:0:0.0\" is not a valid time"},
      {u"MakeDateTime(2024, 1, 1, 0, 60)", 140, nullptr},
      {u"Int(10000000000000000000.0)", 43, nullptr},
      {u"Log(0)", 43, nullptr},
      {u"Sqrt(-1)", 43, nullptr},
      {u"Exp(1000)", 43, nullptr},
      {u"RealVal('abc')", 46, nullptr},
      {u"Val('1+')", 0, nullptr},  // the coder's error, whatever its number
      {u"DateTimeVal('31.02.2020 x')", 137, nullptr},
      {u"IntervalBound(1.5, 0)", 43, nullptr},
      {u"Upper(1)", 44, nullptr},
      {u"Assigned(1)", 44, "Type mismatch: Integer->Object"},
      {u"CreateObject('NoSuchClass')", 132, nullptr},
  };
  for (const TFail& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.Text));
    // Runs in mode 3 with executing on, the helper's defaults. The source texts themselves must
    // compile, so the errors listed arise during evaluation: Int(10000000000000000000.0), for one,
    // is a valid text whose value exceeds the largest 64-bit integer, about 9.22e18.
    const auto [error, message] = Failure(c.Text);
    if (c.Error == 0) {
      EXPECT_GT(error, 0);
    } else {
      EXPECT_EQ(error, c.Error);
    }
    // Where a message is given it must match as a whole, including the way the offending parts are
    // written out, such as "24:0:0.0" for MakeTime(24, 0), where the omitted seconds and
    // milliseconds appear as zeros.
    if (c.Message) {
      EXPECT_EQ(message, c.Message);
    }
  }
}

TEST_F(Functions, RepeatedTextsBeyondAnyMemoryFailAsLackOfMemory) {
  // Lengths no string can hold, even where count times length overflows
  // 64 bits: a clear error, never an overflowed length or a library message.
  for (const char16_t* text : {u"NTimes('ab', 9223372036854775807)", u"NTimes('ab', 4611686018427387904)",
                               u"NTimes('abc', 3074457345618258603)", u"FillStr('a', 'b', 9223372036854775807)",
                               u"Length(NTimes('ab', 9223372036854775807)) + 1"}) {
    // The counts sit around the 64-bit limit: 2 * 4611686018427387904 is exactly 2^63, one past
    // the largest signed value, and 3 * 3074457345618258603 is 2^63 + 1. A length computed by
    // plain multiplication would turn negative and slip past a simple upper limit.
    SCOPED_TRACE(platform::WideToUtf8(text));
    // The last text wraps the call in Length and an addition, so the error must also survive the
    // words around it and not be replaced by a number.
    EXPECT_EQ(Failure(text).first, 99);
  }
  // Long but reachable lengths still work.
  EXPECT_EQ(IntOf(u"Length(NTimes('abc', 1000000))"), 3000000);
  // The length is odd while the fill text has two characters, so the last copy is cut in half:
  // 500000 whole pairs and one more 'x'.
  EXPECT_EQ(IntOf(u"Length(FillStr('', 'xy', 1000001))"), 1000001);
}

// The same texts that fail with an error in executing mode must come back without one here. Words
// with an effect on files are included, since they are evaluated in this mode as well.
TEST_F(Functions, CheckingModesYieldPlaceholdersWithoutFailing) {
  // Outside executing mode nothing fails and nothing is done.
  for (const char16_t* text : {u"MakeDate(2023, 2, 29)", u"MakeTime(24, 0)", u"Log(0)", u"Sqrt(-1)",
                               u"Val('1+')", u"MakeDir('x')", u"DelFile('x')"}) {
    SCOPED_TRACE(platform::WideToUtf8(text));
    TBmxVariant v;
    // Run is used directly, because only the return code matters and the placeholder's value is
    // checked separately below for chosen words.
    EXPECT_LE(Run(text, v, 3, false), 0);
  }
  // The inner text is not evaluated in this mode: '1+2' would give 3, but the answer is the zero
  // placeholder.
  EXPECT_EQ(BmxVariantGetDouble(Value(u"Val('1+2')", 3, false)), 0.0);
  // The kind must be right even though the value is only a placeholder, since the expression
  // around it is checked against that kind.
  EXPECT_EQ(Value(u"MakeDate(2023, 2, 29)", 3, false).Kind, bvkDate);
  EXPECT_EQ(Value(u"MakeTime(24, 0)", 3, false).Kind, bvkTime);
}

TEST_F(Functions, MakeDateAndTimeUseTheirArgumentsInEveryMode) {
  // A filter evaluated outside executing mode must compare against the date
  // it names, not against today.
  const int64_t day = DatumInTage(MakeBmxDate(2001, 3, 4));
  // The cast comes before the multiplication so that the product is formed in 64 bits. 5:06:07.008
  // is 18367008 milliseconds, which is then scaled to ticks.
  const int64_t ticks = int64_t(MakeBmxMSecs(5, 6, 7, 8)) * TicksPerMSec;
  // Executing is combined with mode 3 only; the other four pairs are modes 3 down to 0 without
  // executing. All five must give the same date and time.
  const std::pair<uint8_t, bool> modes[] = {{3, true}, {3, false}, {2, false}, {1, false}, {0, false}};
  for (const auto& [mode, executing] : modes) {
    SCOPED_TRACE(std::to_string(mode) + (executing ? " executing" : ""));
    EXPECT_EQ(BmxVariantGetInt64(Value(u"MakeDate(2001, 3, 4)", mode, executing)), day);
    EXPECT_EQ(BmxVariantGetInt64(Value(u"MakeTime(5, 6, 7, 8)", mode, executing)), ticks);
    // The stamp is compared with the one CombineDateTime builds from the two parts. That reference
    // is evaluated with the default mode, executing, so each checking mode is measured against the
    // executing result and not against itself.
    const TBmxVariant stamp = Value(u"MakeDateTime(2001, 3, 4, 5, 6, 7, 8)", mode, executing);
    EXPECT_EQ(stamp.Kind, bvkDateTime);
    EXPECT_EQ(BmxVariantGetDouble(stamp),
              BmxVariantGetDouble(Value(u"CombineDateTime(MakeDate(2001, 3, 4), MakeTime(5, 6, 7, 8))")));
  }
  // Arguments that make no date still give today's date outside executing mode.
  EXPECT_EQ(BmxVariantGetInt64(Value(u"MakeDate(2023, 2, 29)", 3, false)), DatumInTage(Heute()));
}

TEST_F(Functions, IntervalBoundsOutsideTheCalendarAreRangeErrors) {
  // Huge intervals carry the bound past year 9999 or past any 64-bit
  // millisecond count, and time stamps beyond the calendar have no day to
  // start from: a range error, not a time stamp of some wrapped day.
  const std::u16string day = u"MakeDate(2024, 1, 1)";
  // The value is passed through RealVal as a text, giving a real far beyond any day number. With a
  // minus sign in front it serves for the other end of the calendar.
  const std::u16string huge = u"RealVal('1e300')";
  for (const std::u16string& text : {
           u"IntervalBound(" + day + u", 9223372036854775807, 1)",
           u"IntervalBound(" + day + u", 9223372036854775807, 2, " + day + u")",
           u"IntervalBound(" + day + u", 4611686018427387904, 2)",
           std::u16string(u"IntervalBound(MakeDate(9999, 12, 31), 86400000, 2, MakeDate(9999, 12, 31))"),
           u"IntervalBound(" + huge + u", 900000)",
           u"IntervalBound(-" + huge + u", 900000, 2)",
           u"IntervalBound(" + day + u", 900000, 0, " + huge + u")",
           u"IntervalBound(" + day + u", 900000, 0, -1)",
       }) {
    SCOPED_TRACE(platform::WideToUtf8(text));
    // Overflow is provoked at each place it can enter: in the interval length, in the bound that
    // results, in the time stamp and in the origin given as the fourth argument. All of them must
    // lead to the same range error.
    EXPECT_EQ(Failure(text).first, 43);
    // Outside executing mode the same text yields null without an error. Value also checks the
    // return code, so both halves are tested by this one line.
    EXPECT_TRUE(BmxVariantIsNull(Value(text, 3, false)));
  }
  // The last bounds the calendar still holds.
  const std::u16string lastDay = u"MakeDate(9999, 12, 31)";
  // Counted in minutes, 23:58:30 lies between 23:58 and 23:59, so its upper bound is 23:59, still
  // inside the last day.
  EXPECT_EQ(TextOf(u"DateTimeStr(IntervalBound(MakeDateTime(9999, 12, 31, 23, 58, 30), 60000, 2, " + lastDay + u"))"),
            TextOf(u"DateTimeStr(MakeDateTime(9999, 12, 31, 23, 59))"));
  // 86400000 milliseconds are one day, so the lower bound is the start of the last day and prints
  // like the plain date.
  EXPECT_EQ(TextOf(u"DateTimeStr(IntervalBound(MakeDateTime(9999, 12, 31, 23, 59), 86400000, 0, " + lastDay + u"))"),
            TextOf(u"DateTimeStr(" + lastDay + u")"));
  // A stamp exactly on a boundary belongs to the interval that begins there. The upper bound of
  // 23:59 is therefore 24:00, which would be the first moment after year 9999, and the call fails.
  EXPECT_EQ(Failure(u"IntervalBound(MakeDateTime(9999, 12, 31, 23, 59), 60000, 2, " + lastDay + u")").first, 43);
}

TEST_F(Functions, MidnightAtTheEndOfADayIsTheNextDaysStart) {
  // 24:00 read as a time stamp compares, orders and prints as 00:00 of the
  // next day, where it failed every comparison as a stamp of no valid time.
  struct TCase {
    // A way to write the end of a day, and in Same the start of the day after it. The rows cover a
    // change of year, both ends of a leap-year February, a literal without any function call, and
    // a date combined with a bare time.
    const char16_t* Text;
    const char16_t* Same;
  } cases[] = {
      {u"DateTimeVal('31.12.2024 24:00')", u"MakeDateTime(2025, 1, 1)"},
      {u"DateTimeVal('28.02.2024_24:00')", u"MakeDateTime(2024, 2, 29)"},
      {u"DateTimeVal('2024-02-29 24:00:00.000')", u"MakeDateTime(2024, 3, 1)"},
      {u"1.1.2000_24:00", u"MakeDateTime(2000, 1, 2)"},
      {u"CombineDateTime(MakeDate(2024, 12, 31), 24:00)", u"MakeDateTime(2025, 1, 1)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.Text));
    // Both sides are printed with the same precision, so equal texts show that the 24:00 form was
    // carried over to the next date and not merely accepted.
    EXPECT_EQ(TextOf(u"DateTimeStr(" + std::u16string(c.Text) + u", 4)"),
              TextOf(u"DateTimeStr(" + std::u16string(c.Same) + u", 4)"));
    // Equality, ordering and set membership are each tried, with one day subtracted for the
    // ordering so that the left side must be the greater one.
    for (const std::u16string condition :
         {std::u16string(c.Text) + u" = " + c.Same, std::u16string(c.Text) + u" > " + c.Same + u" - 1",
          std::u16string(c.Text) + u" in [" + c.Same + u"]"}) {
      std::string code;
      ASSERT_EQ(S.Compile(condition, code, 1), 0) << platform::WideToUtf8(condition);
      int16_t error = 0;
      uint16_t levels = 0;
      // The condition runs as a filter: the answer is whether it holds, and failures come back
      // separately through error. Checking both tells a condition that is false from one that
      // could not be evaluated.
      EXPECT_TRUE(S.Solver().X_Passt(0, code, 3, error, levels)) << platform::WideToUtf8(condition);
      EXPECT_EQ(error, 0) << platform::WideToUtf8(condition) << ": " << S.Services->GetLastErrorMsg();
    }
  }
  // A time of 24:00 against a stamp: the end of the day without a date.
  for (const std::u16string condition : {u"24:00 < MakeDateTime(2024, 1, 1)", u"MakeDateTime(1, 1, 1) > 24:00"}) {
    std::string code;
    ASSERT_EQ(S.Compile(condition, code, 1), 0) << platform::WideToUtf8(condition);
    int16_t error = 0;
    uint16_t levels = 0;
    EXPECT_TRUE(S.Solver().X_Passt(0, code, 3, error, levels)) << platform::WideToUtf8(condition);
    EXPECT_EQ(error, 0) << platform::WideToUtf8(condition) << ": " << S.Services->GetLastErrorMsg();
  }
  // There is no day after the last one.
  EXPECT_EQ(Failure(u"DateTimeVal('31.12.9999 24:00')").first, 137);
}

TEST_F(Functions, DatesAndTimes) {
  EXPECT_EQ(IntOf(u"MakeDate(2024, 2, 29)"), DatumInTage(MakeBmxDate(2024, 2, 29)));
  // The largest time of day is one millisecond short of a full day, in ticks. As in the other time
  // tests the cast keeps the product in 64 bits.
  EXPECT_EQ(BmxVariantGetInt64(Value(u"MakeTime(23, 59, 59, 999)")), (int64_t(MSecsPerDay) - 1) * TicksPerMSec);
  EXPECT_EQ(IntOf(u"Today"), DatumInTage(Heute()));
  EXPECT_EQ(IntOf(u"Today()"), DatumInTage(Heute()));
  // IntervalBound: 10:07 in quarter hours from midnight.
  const std::u16string at = u"CombineDateTime(MakeDate(2024, 5, 6), MakeTime(10, 7))";
  // The origin passed as the fourth argument. Intervals are counted from it, so quarter hours
  // starting at midnight fall on :00, :15, :30 and :45.
  const std::u16string midnight = u"CombineDateTime(MakeDate(2024, 5, 6), MakeTime(0))";
  const std::u16string prefix = u"Hour(IntervalBound(" + at + u", 900000, ";
  // Which bound is asked for, and the minute and second it must give. 10:07 lies in the quarter
  // from 10:00 to 10:15, so bound 0 is 10:00:00, bound 1 the middle at 10:07:30, and bound 2 the
  // end at 10:15:00.
  struct TBound {
    int Bound;
    int64_t Minutes, Seconds;
  } bounds[] = {{0, 0, 0}, {1, 7, 30}, {2, 15, 0}};
  for (const TBound& b : bounds) {
    const std::u16string args = at + u", 900000, " + platform::AnsiToWide(std::to_string(b.Bound)) + u", " + midnight;
    EXPECT_EQ(IntOf(u"Minute(IntervalBound(" + args + u"))"), b.Minutes) << b.Bound;
    EXPECT_EQ(IntOf(u"Second(IntervalBound(" + args + u"))"), b.Seconds) << b.Bound;
    EXPECT_EQ(IntOf(u"Hour(IntervalBound(" + args + u"))"), b.Bound == 2 ? 10 : 10);
  }
  (void)prefix;
  // Null arguments: day 0, month 1, year 0, weekday 5.
  EXPECT_EQ(TextOf(u"DateTimeStr(DateTimeVal(''))"), u"");
  // A null date does not fail in these words: each gives a fixed answer, and they do not together
  // name one real date.
  EXPECT_EQ(IntOf(u"Month(DateTimeVal(''))"), 1);
  EXPECT_EQ(IntOf(u"Year(DateTimeVal(''))"), 0);
  EXPECT_EQ(IntOf(u"WeekDayNo(DateTimeVal(''))"), 5);
  // Precisions of TimeStr: 1 as 2, 0 as 3, 9 as 4.
  const std::u16string t = u"MakeDateTime(2024, 5, 6, 10, 7, 30, 250)";
  // Precisions out of the usual range are mapped and not refused. The pairs are compared with each
  // other, so the test does not depend on the exact layout of the printed time.
  EXPECT_EQ(TextOf(u"TimeStr(" + t + u", 1)"), TextOf(u"TimeStr(" + t + u", 2)"));
  EXPECT_EQ(TextOf(u"TimeStr(" + t + u", 0)"), TextOf(u"TimeStr(" + t + u", 3)"));
  EXPECT_EQ(TextOf(u"TimeStr(" + t + u", 9)"), TextOf(u"TimeStr(" + t + u", 4)"));
  // Guards the three comparisons above: if every precision printed the same text they would all
  // hold, so precision 2 must really be shorter than precision 4.
  EXPECT_LT(TextOf(u"TimeStr(" + t + u", 2)").size(), TextOf(u"TimeStr(" + t + u", 4)").size());
}

TEST_F(Functions, SubstReplacesThePlaceholderInTheRamText) {
  // The RAM text belongs to no session object here, so it is started anew before writing.
  // Otherwise older content would precede the greeting and the exact comparison below would fail.
  RewriteRamText();
  WriteRamText(u"Dear #name#, #name#");
  // The third argument limits the replacement to one, which leaves the second #name# in place. The
  // inserted text is escaped for HTML, so <Ann> arrives as &lt;Ann&gt;. The word answers 0 when it
  // replaced something and 1 when the placeholder was not found.
  EXPECT_EQ(IntOf(u"Subst('#name#', '<Ann>', 1)"), 0);
  EXPECT_EQ(RamTextContent(), u"Dear &lt;Ann&gt;, #name#");
  EXPECT_EQ(IntOf(u"Subst('#none#', 'x')"), 1);
  // The free memory (a word-less sub-code).
  TBmxVariant v;
  // Evaluated from ready code, as there is no source text for the compiler to translate. The check
  // is fatal because the variant says nothing if the evaluation failed.
  ASSERT_EQ(S.Eval(std::string("\xCF\x18", 2), v), 0);
  EXPECT_GT(BmxVariantGetInt64(v), 0);
}

// The procedural language's side of ExecProg.
class TExecEvents : public TBmxLanguageEvents {
public:
  // Keeps only the lines of the latest call, and answers 0 for success, which ExecProg passes on
  // as its own value.
  int16_t ExecText(const TTextList& lines) override {
    Lines.clear();
    for (const TTextZeile& l : lines) Lines.push_back(l.Text);
    return 0;
  }
  std::vector<std::string> Lines;
};

TEST_F(Functions, ExecProgHandsTheProgramTextToTheProceduralLanguage) {
  TExecEvents events;
  // The solver holds only a pointer to this local object. It is set back to nullptr at the end of
  // the test, because the fixture's session lives longer than the object.
  S.Solver().SetEvents(&events);
  RewriteRamText();
  WriteLnRamText(u"x := 1");
  // The second line is written without a line end and must still arrive as a line of its own.
  WriteRamText(u"y := 2");
  EXPECT_EQ(IntOf(u"ExecProg('RAMTEXT')"), 0);
  EXPECT_EQ(events.Lines, (std::vector<std::string>{"x := 1", "y := 2"}));
  // A program file that cannot be found is reported in the word's value. The evaluation itself
  // succeeds, otherwise the check inside IntOf would fail first.
  EXPECT_EQ(IntOf(u"ExecProg('/nonexistent/prog.txt')"), 37);
  S.Solver().SetEvents(nullptr);
}

TEST_F(Functions, NotesAndNewGuids) {
  EXPECT_EQ(TextOf(u"Note('abc')"), u"abc");
  // Without an argument the word gives back the text stored by the call before, so these two lines
  // depend on their order.
  EXPECT_EQ(TextOf(u"Note()"), u"abc");
  const std::u16string guid = TextOf(u"NewGuid");
  // 32 hexadecimal digits, four hyphens and two braces make 38 characters. The check is fatal
  // because the next lines index into the text.
  ASSERT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid[0], u'{');
  // The index follows from the layout: one brace, eight digits, a hyphen, four digits and a hyphen
  // fill positions 0 to 14, so position 15 is the first digit of the third group, which carries
  // the version.
  EXPECT_EQ(guid[15], u'4');  // version 4: random
  EXPECT_NE(guid, TextOf(u"NewGuid"));
  // Outside executing mode no new identifier is drawn, but the placeholder has the full shape of
  // one.
  EXPECT_EQ(Value(u"NewGuid", 3, false).Text, u"{00000000-0000-0000-0000-000000000000}");
  // The upper limit is exclusive: Random(10) may give 0 to 9.
  const int64_t r = IntOf(u"Random(10)");
  EXPECT_GE(r, 0);
  EXPECT_LT(r, 10);
}

TEST_F(Functions, WordsOfOtherLayersGoThroughTheirHandlers) {
  TBmxVariant v;
  // The record words install MarkRel; without a handler the word is refused.
  const auto installed = bmxfunctions::SetMiscWordHandler(47, nullptr);
  EXPECT_EQ(Run(u"MarkRel(1, 2)", v), 187);
  struct THandler {
    // A handler reads its own arguments from the code. Each step stops the chain when it fails, so
    // the value is set only after the opening bracket, both numbers and the closing bracket have
    // been read.
    static void MarkRel(bmxcoresolver::TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
      int64_t a = 0, b = 0;
      if (solver.ReadIntegerParam(a, '(', true, 0) && solver.ReadIntegerParam(b, ',', true, 0) &&
          solver.SkipKlammerZu())
        BmxVariantSetInt64Value(value, a * 10 + b);
    }
  };
  const auto previous = bmxfunctions::SetMiscWordHandler(47, &THandler::MarkRel);
  // 1 * 10 + 2 shows that both arguments arrive, and in the right order.
  EXPECT_EQ(IntOf(u"MarkRel(1, 2)"), 12);
  // Puts back the handler found at the start, and checks that the one taken out is the one
  // installed above.
  EXPECT_EQ(bmxfunctions::SetMiscWordHandler(47, installed), &THandler::MarkRel);
  EXPECT_EQ(previous, nullptr);
}

// Makes a one-dimensional array and returns its variable number. The bound is the highest index
// and not the size: a bound of 4 gives the five elements 0 to 4.
uint16_t NewArray(TTestSession& s, const char* name, int16_t kind, int32_t upper) {
  bmxvars::TBmxArrayDef line;
  line.Dimensions = 1;
  line.Bounds[0] = upper;
  const int32_t n = s.Vars().NewArrayVariable(name, false, line, kind);
  EXPECT_GT(n, 0);
  return uint16_t(n);
}

// The cast is to a reference, so a number that belongs to another kind of variable throws instead
// of giving a bad pointer. The number itself must name an existing variable, since the pointer is
// dereferenced before the cast.
bmxvars::TBmxArrayVariable& ArrayAt(TTestSession& s, uint16_t n) {
  return dynamic_cast<bmxvars::TBmxArrayVariable&>(*s.Vars().GetVariable(n));
}

TEST_F(Functions, ArrayWords) {
  const uint16_t a = NewArray(S, "a", bvkInteger, 4);
  const uint16_t w = NewArray(S, "w", bvkString, 3);
  // The elements become 0, 10, 20, 30 and 40, so a search for 30 must hit and one for 35 must not.
  for (int64_t i = 0; i < 5; ++i) ArrayAt(S, a).SetElementNumber(i, 10 * i);
  // A reference into the live array, not a copy: the comparison after StrSort sees the order that
  // the word left behind.
  auto& texts = ArrayAt(S, w).GetArrayValue().Texts;
  texts.assign({"pear", "apple", "fig", "banana"});
  struct Case {
    const char16_t* Text;
    int64_t Expected;
  };
  const Case cases[] = {
      {u"High(1, a)", 4},      {u"InArray(30, a)", 1}, {u"InArray(35, a)", 0},
      {u"InArray('fig', w)", 1}, {u"InArray('kiwi', w)", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IntOf(c.Text), c.Expected) << platform::WideToAnsi(c.Text);
  // Dimensions are counted from 1, so 0 is below the range and 11 above it. The message must name
  // the dimension as the culprit.
  for (const char16_t* text : {u"High(0, a)", u"High(11, a)"}) {
    const auto [error, message] = Failure(text);
    EXPECT_EQ(error, 49) << platform::WideToAnsi(text);
    EXPECT_NE(message.find("Dimension"), std::string::npos) << message;
  }
  // A value the array's kind does not take.
  EXPECT_EQ(Failure(u"InArray('x', a)").first, 44);
  // Sorting the first elements up to an index; numbers do not sort.
  EXPECT_EQ(IntOf(u"StrSort(w, 2)"), 0);
  // The second argument is the last index to sort, so elements 0 to 2 are ordered and "banana"
  // stays at the end, though a full sort would put it second.
  EXPECT_EQ(texts, (std::vector<std::string>{"apple", "fig", "pear", "banana"}));
  const auto [sortError, sortMessage] = Failure(u"StrSort(a, 2)");
  EXPECT_EQ(sortError, 44);
  EXPECT_NE(sortMessage.find("->String"), std::string::npos) << sortMessage;
  // Redim keeps the kind and takes the new bound; ClrArray empties.
  TBmxVariant v;
  // Redim changes the variable in place under the same number, which is why the next line can ask
  // for the new bound by the same name.
  EXPECT_LE(Run(u"Redim(a, 7)", v), 0);
  EXPECT_EQ(IntOf(u"High(1, a)"), 7);
  // Clearing keeps the array usable: the search that found 30 before now answers 0 instead of
  // failing.
  EXPECT_LE(Run(u"ClrArray(a)", v), 0);
  EXPECT_EQ(IntOf(u"InArray(30, a)"), 0);
  // An array is what these words need.
  EXPECT_EQ(Failure(u"High(1, 5)").first, 51);
}

TEST_F(Functions, BitSetsOverArrays) {
  // A highest index of 63 gives 64 flags, which the helpers below read and write as eight bytes of
  // memory.
  const uint16_t x = NewArray(S, "x", 10, 63), y = NewArray(S, "y", 10, 63);
  NewArray(S, "n", bvkInteger, 3);
  // Lists the indexes of the set flags. Flag i is in byte i / 8 under the mask 1 << (i % 8),
  // lowest bit first: 40 is the lowest bit of byte 5, and 63 the highest bit of byte 7.
  const auto bits = [&](uint16_t n) {
    std::vector<int> set;
    const uint8_t* memory = S.Vars().GetArrayMemory(n);
    for (int i = 0; i < 64; ++i)
      if (memory[i / 8] & (1 << (i % 8))) set.push_back(i);
    return set;
  };
  const auto assign = [&](uint16_t n, std::initializer_list<int> set) {
    uint8_t* memory = S.Vars().GetArrayMemory(n);
    // All eight bytes are cleared first, so the array holds exactly the listed flags and nothing
    // from the round before.
    std::fill(memory, memory + 8, 0);
    for (int i : set) memory[i / 8] = uint8_t(memory[i / 8] | (1 << (i % 8)));
  };
  struct Case {
    const char16_t* Text;
    std::vector<int> Expected;
  };
  const Case cases[] = {
      {u"BitAnd(x, y)", {3}},
      {u"BitOr(x, y)", {1, 3, 40, 63}},
      {u"BitAndNot(x, y)", {1, 40}},
  };
  // Both arrays are filled again for each word, because the word writes its result into the first
  // one and the next round would otherwise start from it.
  for (const Case& c : cases) {
    assign(x, {1, 3, 40});
    assign(y, {3, 63});
    // For arrays the value of the word is only a result code, 0 for success. The combined set is
    // found in x, and y must come out unchanged.
    EXPECT_EQ(IntOf(c.Text), 0) << platform::WideToAnsi(c.Text);
    EXPECT_EQ(bits(x), c.Expected) << platform::WideToAnsi(c.Text);
    EXPECT_EQ(bits(y), (std::vector<int>{3, 63}));
  }
  // Plain integers still combine as numbers.
  EXPECT_EQ(IntOf(u"BitOr(5, 10)"), 15);
  // A bit array cannot be combined with an Integer array, although the same word accepts either
  // two bit arrays or two plain integers.
  EXPECT_EQ(Failure(u"BitOr(x, n)").first, 44);
}

TEST_F(Functions, ColumnSumsTablesAndTheSession) {
  // Columns from the first one on: the string Name and the date Day are
  // passed over and not counted (Amount, Customer, Color, Id of the first
  // order; then Id and Qty after Day).
  EXPECT_DOUBLE_EQ(RealOf(u"FSum(Amount, 4)"), 10.5 + 1 + 1 + 1);
  // Starts at the date column, which is skipped without using up the count, so the two columns
  // added are Id with 1 and Qty with 3.
  EXPECT_DOUBLE_EQ(RealOf(u"FSum(Orders.Day, 2)"), 1 + 3);
  EXPECT_DOUBLE_EQ(RealOf(u"FSum(Amount, 1)"), 10.5);
  // The count of 9 runs past the last column. The sum just ends there, with Id and Qty, and no
  // error is raised.
  EXPECT_DOUBLE_EQ(RealOf(u"FSum(Id, 9)"), 1 + 3);
  EXPECT_EQ(IntOf(u"FindTable('Customers')"), Shop.Customers->GetRltnIdx());
  // 0 stands for a table that was not found, so it cannot be the index of a real one.
  EXPECT_EQ(IntOf(u"FindTable('Nothing')"), 0);
  EXPECT_GE(IntOf(u"MaxFile"), Shop.Countries->GetRltnIdx());
  S.Services->ConnectionId = 4711;
  S.Services->ConnectionName = "desk 7";
  EXPECT_EQ(IntOf(u"UserNo"), 4711);
  EXPECT_EQ(TextOf(u"NetId"), u"desk 7");
  EXPECT_EQ(Value(u"NetId", 3, false).Text, u"");
  EXPECT_FALSE(S.Services->Halted);
  // In a checking mode the word gives the same value as when executing but must not raise the
  // flag. The flag is therefore looked at before and after this call, and only the executing call
  // sets it.
  EXPECT_EQ(BmxVariantGetInt64(Value(u"Halt", 3, false)), 1);
  EXPECT_FALSE(S.Services->Halted);
  EXPECT_EQ(IntOf(u"Halt"), 1);
  EXPECT_TRUE(S.Services->Halted);
  // Converting other table formats is not this layer's: an error, not a
  // quiet success.
  EXPECT_EQ(Failure(u"DbfToDat('a.dbf', 'a.dat')").first, 9999);
  // The evaluation reports a general code, while the session keeps the precise reason: a negative
  // number and, as its detail, the name of the refused word.
  EXPECT_EQ(S.Services->GetLastErrorNumber(), -187);
  EXPECT_EQ(S.Services->GetLastErrorDetail(), "DbfToDat");
  // No print output: the cursor stays where it is.
  EXPECT_EQ(IntOf(u"GotoXY(3, 4)"), 1);
  // Without a receiver the position reads as 0 and GotoXY answers 1, though neither counts as a
  // failed evaluation.
  EXPECT_EQ(IntOf(u"WhereX"), 0);
  struct TCursorEvents : TBmxLanguageEvents {
    int64_t X = 0, Y = 0;
    int16_t GotoXY(int64_t px, int64_t py) override {
      X = px;
      Y = py;
      return 0;
    }
    int64_t WhereX() override { return X; }
    int64_t WhereY() override { return Y; }
  } output;
  S.Solver().SetEvents(&output);
  EXPECT_EQ(IntOf(u"GotoXY(3, 4)"), 0);
  // 3 * 10 + 4 shows that column and row are not exchanged on the way in or out.
  EXPECT_EQ(IntOf(u"WhereX * 10 + WhereY"), 34);
  // Detached before output goes out of scope. The next line then confirms that the solver is back
  // to answering 0.
  S.Solver().SetEvents(nullptr);
  EXPECT_EQ(IntOf(u"WhereY"), 0);
}

// What the procedural language does with a call: here, the result from
// the bound parameters, and a new value for the by-reference one.
class TProcedureEvents : public TBmxLanguageEvents {
public:
  explicit TProcedureEvents(bmxvars::TBmxVariables& vars) : Vars(vars) {}
  // Plays the body of a procedure with three parameters. The answer is ten times the first plus
  // the length of the second, and the third is set to 99. For Total(4, 'abc', x) that gives 4 * 10
  // + 3 = 43.
  int16_t ExecuteProcedure(int16_t objectId, TBmxEvalContext*, uint16_t procedure, TBmxVariant& value) override {
    Calls.push_back(procedure);
    Objects.push_back(objectId);
    bmxvars::TBmxEasyProc& proc = *Vars.GetProcedure(procedure);
    TBmxVariant a, b;
    int16_t side = 0;
    // A parameter is reached through the last of its instances, the one bound for the current
    // call. Instances of outer calls of the same procedure stand before it.
    Vars.GetVarAsVariant(proc.Descriptions[0].Instances.back(), 3, a, side);
    Vars.GetVarAsVariant(proc.Descriptions[1].Instances.back(), 3, b, side);
    BmxVariantSetInt64Value(value, BmxVariantGetInt64(a) * 10 + int64_t(b.Text.size()));
    TBmxVariant c;
    BmxVariantSetInt64Value(c, 99);
    // Failures are returned as negative codes, and the evaluator reports them with the sign
    // removed.
    if (Vars.SetValueAsVariant(proc.Descriptions[2].Instances.back(), c) != 0) return -44;
    return Answer;
  }
  bmxvars::TBmxVariables& Vars;
  std::vector<uint16_t> Calls;
  std::vector<int16_t> Objects;
  // Returned after the work is done, so a test can make a call fail although its parameters were
  // bound correctly.
  int16_t Answer = 0;
};

TEST_F(Functions, ProceduresBindTheirParametersAndRunThroughTheProceduralLanguage) {
  bmxvars::TBmxVariables& vars = S.Vars();
  int16_t error = 0;
  bmxvars::TBmxEasyProc* proc = vars.CreateProcedure("Total", error);
  ASSERT_NE(proc, nullptr);
  // The number under which the procedure is known. ExecuteProcedure receives it, so the recorded
  // calls can be compared with it.
  const uint16_t number = vars.JobNr("Total");
  proc->ParamCount = 3;
  proc->ResultType = bvkInteger;
  proc->Descriptions.resize(3);
  const std::pair<const char*, int16_t> parameters[] = {{"pa", bvkInteger}, {"pb", bvkString}, {"pc", bvkInteger}};
  // Describes the procedure by hand, as a declaration in the procedural language would: a name and
  // a type for each parameter. All are passed by value until the flag below marks the third.
  for (size_t i = 0; i < 3; ++i) {
    proc->Descriptions[i].Name = parameters[i].first;
    proc->Descriptions[i].DataType = parameters[i].second;
  }
  proc->Descriptions[2].Flags = 1;  // VAR pc
  const int32_t x = vars.NewVariable("x", false, bvkInteger);
  ASSERT_GT(x, 0);
  // The highest variable number before any call. Bound parameters take variables of their own, so
  // every later comparison with this number shows that they were released again.
  const uint16_t highest = vars.GetMaxVarNo();
  TProcedureEvents events(vars);
  S.Solver().SetEvents(&events);
  // 43 from the procedure plus 1: the call must leave exactly one value for the addition to use.
  EXPECT_EQ(IntOf(u"Total(4, 'abc', x) + 1"), 44);
  EXPECT_EQ(events.Calls, std::vector<uint16_t>{number});
  // Object 0 means that the procedure was called on its own and not as a member of an object.
  EXPECT_EQ(events.Objects, std::vector<int16_t>{0});
  TBmxVariant xv;
  int16_t side = 0;
  vars.GetVarAsVariant(uint16_t(x), 3, xv, side);
  EXPECT_EQ(BmxVariantGetInt64(xv), 99);  // the by-reference parameter wrote the caller's variable
  EXPECT_EQ(vars.GetMaxVarNo(), highest);  // the parameters are gone again
  EXPECT_TRUE(proc->Descriptions[0].Instances.empty());
  // Failures: binding stops at the first, and nothing is called.
  struct Case {
    const char16_t* Text;
    int16_t Error;
    const char* Detail;
  };
  const Case cases[] = {
      {u"Total(4, 'abc')", 56, ","},      // too few arguments
      {u"Total(4, 'abc', 5)", 89, ""},    // a value where a variable must stand
      {u"Total('four', 'abc', x)", 44, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.Text));
    const auto [e, message] = Failure(c.Text);
    EXPECT_EQ(e, c.Error) << message;
    if (*c.Detail) {
      EXPECT_NE(message.find(c.Detail), std::string::npos) << message;
    }
    // Still the one call from above: a failure while binding ends the call before the procedural
    // language hears of it. The variable count shows that parameters already bound were taken
    // back.
    EXPECT_EQ(events.Calls.size(), 1u);
    EXPECT_EQ(vars.GetMaxVarNo(), highest);
  }
  // The procedural language's failure is the call's error.
  events.Answer = -58;
  // The answer -58 appears as error 58. This call did reach the procedural language, so the
  // recorded calls now number two.
  EXPECT_EQ(Failure(u"Total(1, '', x)").first, 58);
  events.Answer = 0;
  // Outside executing mode the result is the default of its kind.
  EXPECT_EQ(BmxVariantGetInt64(Value(u"Total(4, 'abc', x)", 3, false)), 0);
  // No third call was recorded, so outside executing mode the placeholder is given without running
  // the procedure.
  EXPECT_EQ(events.Calls.size(), 2u);
  // Without the procedural language there is nothing to run it.
  S.Solver().SetEvents(nullptr);
  // The arguments are valid, so the error comes from the missing receiver, and the parameters must
  // be released on this path too.
  EXPECT_EQ(Failure(u"Total(4, 'abc', x)").first, 187);
  EXPECT_EQ(vars.GetMaxVarNo(), highest);
  // A parameter that cannot be made (a damaged description) fails the call;
  // an instance that an outer call of the same procedure holds stays.
  S.Solver().SetEvents(&events);
  // Pretends that an outer call is running and holds x as its third parameter. The failing call
  // must remove only what it added itself.
  proc->Descriptions[2].Instances.push_back(uint16_t(x));
  proc->Descriptions[1].Class = 9;  // no class a variable can have
  EXPECT_GT(Failure(u"Total(4, 'abc', x)").first, 0);
  // The first parameter had been bound before the second failed and is released again. The third
  // keeps the instance of the outer call, and the procedural language was never called.
  EXPECT_TRUE(proc->Descriptions[1].Instances.empty());
  EXPECT_EQ(proc->Descriptions[2].Instances, std::vector<uint16_t>{uint16_t(x)});
  EXPECT_TRUE(proc->Descriptions[0].Instances.empty());
  EXPECT_EQ(vars.GetMaxVarNo(), highest);
  EXPECT_EQ(events.Calls.size(), 2u);
  S.Solver().SetEvents(nullptr);
}

// A script class whose members keep a running total: Add(x, VAR sum)
// answers ten times the total, Total is a property, Double doubles an
// Integer array in place, Fail fails; member 0 tells the last error.
class TCounter : public TEasyObject {
public:
  using TEasyObject::TEasyObject;
  // Entry 0 takes the answer and the declared parameters start at entry 2. An entry's Value holds
  // an integer directly, while for an array it holds the address of the first element. A negative
  // return value is an error.
  int16_t CallMember(uint16_t member, TUserStackEntry* e, bool, bool propertyRead) override {
    switch (member) {
      case 0: SetSysStringValue(e[0], u"counter broke"); return 0;
      case 1:
        Total += int64_t(e[2].Value);
        // The second parameter is passed by reference, so writing its entry is how the new total
        // reaches the caller's variable.
        e[3].Value = uint64_t(Total);
        e[0].Value = uint64_t(Total * 10);
        return 0;
      case 2:
        // The same member serves both directions: a read delivers the total, and an assignment
        // finds the new value where a first parameter would be.
        if (propertyRead)
          e[0].Value = uint64_t(Total);
        else
          Total = int64_t(e[2].Value);
        return 0;
      case 3:
      case 5: {
        auto* elements = reinterpret_cast<int64_t*>(uintptr_t(e[2].Value));
        // The length counts the elements over all dimensions, so one loop serves the plain array
        // and the two-dimensional one. The elements are changed in place and nothing is copied
        // back.
        for (int32_t i = 0; i < GetSysArrayLength(elements); ++i) elements[i] *= 2;
        return 0;
      }
      default: return -119;  // a message that shows its text
    }
  }
  int64_t Total = 0;
};

class TCounterClass : public TEasyObjectClass {
public:
  TCounterClass(std::string name, std::span<const TMemberAttributes> members)
      : TEasyObjectClass(std::move(name), "", members) {}
  // Each instance is an object of its own with a total starting at 0, so counters do not share
  // their state.
  std::unique_ptr<TEasyObject> CreateInstance(int16_t session, int16_t classId) override {
    return std::make_unique<TCounter>(session, classId);
  }
};

// The first entry of a signature describes the result and the rest the parameters. An entry gives
// name, type, whether it is passed by reference, and the number of dimensions, with 0 for a single
// value. A member without a result has type 0 in its first entry.
TMemberAttributes MemberOf(const char* name, std::vector<TEasyMemberSignature> signature, bool property = false) {
  TMemberAttributes m;
  m.Name = name;
  m.Property = property;
  m.Signature = std::move(signature);
  return m;
}

TEST_F(Functions, MembersOfScriptObjectsAndFunctionClasses) {
  // The position decides the number that CallMember receives, counted from 1: Add is 1, Total 2,
  // Double 3, Fail 4 and DoubleGrid 5. A member inserted in the middle would shift the cases
  // there.
  const std::vector<TMemberAttributes> members = {
      MemberOf("Add", {{"", bvkInteger, 0, 0}, {"x", bvkInteger, 0, 0}, {"sum", bvkInteger, 1, 0}}),
      MemberOf("Total", {{"", bvkInteger, 0, 0}}, true),
      MemberOf("Double", {{"", 0, 0, 0}, {"a", bvkInteger, 1, 1}}),
      MemberOf("Fail", {{"", bvkInteger, 0, 0}}),
      MemberOf("DoubleGrid", {{"", 0, 0, 0}, {"g", bvkInteger, 1, 2}}),
  };
  const int16_t counter = RegisterEasyObjectClass(std::make_unique<TCounterClass>("Counter", members));
  // The same members under a name with a leading colon form a function class, whose functions are
  // called without naming an object.
  const int16_t tools = RegisterEasyObjectClass(std::make_unique<TCounterClass>(":CounterTools", members));
  ASSERT_GT(counter, 0);
  ASSERT_GT(tools, 0);
  bmxvars::TBmxVariables& vars = S.Vars();
  const int16_t kind = ClassIdToEasyType(counter);
  const uint16_t o = uint16_t(vars.NewVariable("o", false, kind));
  const uint16_t none = uint16_t(vars.NewVariable("none", false, kind));
  const uint16_t t = uint16_t(vars.NewVariable("t", false, bvkInteger));
  const uint16_t a = NewArray(S, "arr", bvkInteger, 2);
  for (int64_t i = 0; i < 3; ++i) ArrayAt(S, a).SetElementNumber(i, i + 1);
  // The solver owns the object and hands out a number for it. The variable stores that number
  // together with the class's type.
  const int16_t id = S.Solver().CreateObject(counter);
  ASSERT_GT(id, 0);
  TBmxVariant object;
  BmxVariantSetObjectValue(object, kind, uint32_t(id));
  ASSERT_EQ(vars.SetValueAsVariant(o, object), 0);
  BmxVariantSetObjectValue(object, kind, 0);
  // The type is right but the object number is 0, so this variable stands for an object that was
  // never assigned.
  ASSERT_EQ(vars.SetValueAsVariant(none, object), 0);
  const auto variable = [&](uint16_t n) {
    TBmxVariant v;
    int16_t side = 0;
    vars.GetVarAsVariant(n, 3, v, side);
    return BmxVariantGetInt64(v);
  };
  // Looks straight into the object that o refers to, so the total can be checked without going
  // through another call.
  auto& counterObject = static_cast<TCounter&>(*S.Solver().GetEasyObject(id));

  EXPECT_EQ(IntOf(u"o.Add(5, t)"), 50);
  EXPECT_EQ(variable(t), 5);  // passed by reference
  // The total goes from 5 to 7 and the answer is 70, plus 1. The state is kept between two
  // separate evaluations.
  EXPECT_EQ(IntOf(u"o.Add(2, t) + 1"), 71);
  EXPECT_EQ(IntOf(u"o.Total"), 7);
  // A property assignment: ":=" and one argument, no value of its own.
  std::string code, nine;
  ASSERT_EQ(S.Compile(u"o.Total", code, 1), 0);
  ASSERT_EQ(S.Compile(u"9", nine, 1), 0);
  TBmxVariant v;
  // The two compiled parts are joined with the assignment token between them, which makes the
  // property the target instead of a value to read.
  EXPECT_EQ(S.Eval(code + char(tgAssign) + nine, v), 0);
  EXPECT_EQ(counterObject.Total, 9);
  // An Integer array comes and goes by reference.
  EXPECT_LE(Run(u"o.Double(arr)", v), 0);
  EXPECT_EQ(ArrayAt(S, a).GetElementNumber(0), 2);
  EXPECT_EQ(ArrayAt(S, a).GetElementNumber(2), 6);
  // One of two dimensions keeps its shape.
  bmxvars::TBmxArrayDef grid;
  grid.Dimensions = 2;
  grid.Bounds[0] = 1;
  grid.Bounds[1] = 1;
  const uint16_t g = uint16_t(vars.NewArrayVariable("grid", false, grid, bvkInteger));
  // Highest indexes of 1 and 1 give two by two elements, filled with 10 to 13. Doubling must reach
  // the last of them, so element 3 becomes 26.
  for (int64_t i = 0; i < 4; ++i) ArrayAt(S, g).SetElementNumber(i, 10 + i);
  EXPECT_LE(Run(u"o.DoubleGrid(grid)", v), 0);
  EXPECT_EQ(ArrayAt(S, g).GetElementNumber(3), 26);
  EXPECT_EQ(vars.GetArrayItemCount(g), 4);
  EXPECT_EQ(Failure(u"o.DoubleGrid(arr)").first, 51);  // one dimension where two are declared
  // The object's failure, with its own description.
  const auto [failed, message] = Failure(u"o.Fail");
  // The code is the member's own with the sign removed, and the message contains the text that the
  // object supplied through member 0.
  EXPECT_EQ(failed, 119);
  EXPECT_NE(message.find("counter broke"), std::string::npos) << message;
  // No object: an error only where the call would be made.
  EXPECT_EQ(Failure(u"none.Add(1, t)").first, 133);
  EXPECT_EQ(BmxVariantGetInt64(Value(u"none.Add(1, t)", 3, false)), 0);
  // The variable still holds 7 from the last successful Add, so neither the refused call nor the
  // checked one wrote to the by-reference argument.
  EXPECT_EQ(variable(t), 7);
  // A function of a function class runs on the first object of its class.
  EXPECT_EQ(Failure(u"Total").first, 126);
  // Until now the function class had no object, so calling Total by itself failed. Its first
  // object starts at 0, apart from the counter in o, and Add(4, t) gives 40.
  ASSERT_GT(S.Solver().CreateObject(tools), 0);
  EXPECT_EQ(IntOf(u"Add(4, t)"), 40);
  EXPECT_EQ(variable(t), 4);
  // Registration takes no session and so outlasts the test. Both names are removed, or the classes
  // would still be known to whatever runs next in this process.
  UnregisterEasyObjectClass(":CounterTools");
  UnregisterEasyObjectClass("Counter");
}

// The file words in a private directory.
class FileWords : public Functions {
protected:
  // mkdtemp writes the final name into the pattern, so it has to be a writable array and not a
  // literal. The current directory is remembered because the ChDir word changes it for the whole
  // process.
  FileWords() {
    char pattern[] = "/tmp/bmxfilewordsXXXXXX";
    Dir = ::mkdtemp(pattern);
    Old = fs::current_path();
  }
  ~FileWords() override {
    // The order matters: the process first leaves the directory, then the locked one gets its
    // rights back, and only then can everything be removed. The error code is ignored because only
    // one test creates "locked", and an exception leaving a destructor would end the program.
    fs::current_path(Old);
    std::error_code ignored;
    fs::permissions(Dir / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(Dir);
  }
  std::u16string Path(const std::string& name) { return platform::Utf8ToWide((Dir / name).string()); }
  // Puts the full path between quotes in the source text, so a name used here must not contain a
  // quote itself.
  int64_t Word(const char16_t* word, const std::string& name) {
    return IntOf(std::u16string(word) + u"('" + Path(name) + u"')");
  }
  fs::path Dir, Old;
};

TEST_F(FileWords, ResultCodesOfMakeDirRemDirChDir) {
  fs::create_directories(Dir / "full");
  std::ofstream(Dir / "full" / "f") << "x";
  fs::create_directories(Dir / "locked");
  // The superuser is not bound by permission bits, so for it MakeDir inside the locked directory
  // succeeds with 0 instead of failing with 3.
  const bool root = ::geteuid() == 0;
  fs::permissions(Dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // The rows build on each other and must keep their order: "new" is made, found to exist, removed
  // and then missing. ChDir to "full" comes last and is checked after the loop.
  struct TRow {
    const char16_t* Word;
    std::string Name;
    int64_t Expected;
  } rows[] = {
      {u"MakeDir", "new", 0},        {u"MakeDir", "new", 1},       {u"MakeDir", "none/deeper", 2},
      {u"MakeDir", "locked/x", root ? 0 : 3},
      {u"RemDir", "new", 0},         {u"RemDir", "new", 2},        {u"RemDir", "full", 1},
      {u"ChDir", "missing", 1},      {u"ChDir", "full", 0},
  };
  for (const TRow& r : rows) EXPECT_EQ(Word(r.Word, r.Name), r.Expected) << platform::WideToAnsi(r.Word) << " " << r.Name;
  // The system reports the current directory with links resolved, so the expected path is resolved
  // as well. On a system where /tmp is a link the plain comparison would fail.
  EXPECT_EQ(fs::current_path(), fs::canonical(Dir / "full"));
  EXPECT_EQ(Word(u"IsFile", "full/f"), 1);
  EXPECT_EQ(Word(u"GetSize", "full/f"), 1);
  // The file was still there after RemDir answered 1, so a directory with content is left
  // untouched. The file goes only now, by its own word.
  EXPECT_EQ(Word(u"DelFile", "full/f"), 0);
  EXPECT_EQ(Word(u"IsFile", "full/f"), 0);
}

TEST_F(FileWords, NamesTooLongOrOutsideTheCodePageAreRefusedNotCut) {
  // Cutting the long name would reach the file with the first 255
  // characters of it.
  const std::string stem(255 - Dir.string().size() - 1, 'a');
  // The stem fills the path to exactly 255 characters. The directory name has 23, so with the
  // separator the stem takes 231. With three more letters the path is 258 long, and cut at 255 it
  // would name this very file.
  std::ofstream(Dir / stem) << "keep";
  const std::u16string longName = Path(stem + "bbb");
  EXPECT_NE(IntOf(u"DelFile('" + longName + u"')"), 0);
  EXPECT_TRUE(fs::exists(Dir / stem));
  // Answers 2, the code that MakeDir also gives for a missing parent directory.
  EXPECT_EQ(IntOf(u"MakeDir('" + longName + u"')"), 2);
  // A character the code page lacks would become "?", which may name
  // another file.
  std::ofstream(Dir / "a?b") << "keep";
  // The letter between a and b is Cyrillic. Turned into "?" it would give the name of the file
  // just written, which must still exist afterwards.
  EXPECT_NE(IntOf(u"DelFile('" + Path("a") + u"\u0416b')"), 0);
  EXPECT_TRUE(fs::exists(Dir / "a?b"));
  // The query words follow the same rule: the name counts as not found, although a file with the
  // replaced name exists.
  EXPECT_EQ(IntOf(u"IsFile('" + Path("a") + u"\u0416b')"), 0);
}

TEST_F(FileWords, TextFileWordsWriteAndReadThroughHandles) {
  const std::u16string name = Path("t.txt");
  // The word opens the file for writing and answers with a handle, a positive number. The later
  // words take that number, so it is turned into digits and put into their source texts.
  const int64_t h = IntOf(u"Rewrite('" + name + u"')");
  ASSERT_GT(h, 0);
  const std::u16string hs = platform::AnsiToWide(std::to_string(h));
  // The write words return the text they were given, without the line end that Writeln adds in the
  // file.
  EXPECT_EQ(TextOf(u"Writeln(" + hs + u", 'one')"), u"one");
  EXPECT_EQ(TextOf(u"Write(" + hs + u", 'two')"), u"two");
  EXPECT_EQ(IntOf(u"Close(" + hs + u")"), 0);
  // A closed handle fails with 37 in executing mode, and is not touched in
  // the checking modes.
  EXPECT_EQ(Failure(u"Close(" + hs + u")").first, 37);
  EXPECT_EQ(Value(u"Close(" + hs + u")", 3, false).Kind, bvkInteger);
  EXPECT_EQ(Value(u"ReadLn(" + hs + u")", 3, false).Text, u"");
  // Opens the same file again, now for reading, which works because the writing handle was closed
  // before.
  const int64_t r = IntOf(u"Reset('" + name + u"')");
  const std::u16string rs = platform::AnsiToWide(std::to_string(r));
  EXPECT_EQ(TextOf(u"ReadLn(" + rs + u")"), u"one");
  // Reads two characters of the second line. The count of 0 further down reads what is left, the
  // single "o", and only then does EoT change from 0 to 1.
  EXPECT_EQ(TextOf(u"Read(" + rs + u", 2)"), u"tw");
  EXPECT_EQ(IntOf(u"EoT(" + rs + u")"), 0);
  EXPECT_EQ(TextOf(u"Read(" + rs + u", 0)"), u"o");
  EXPECT_EQ(IntOf(u"EoT(" + rs + u")"), 1);
  EXPECT_EQ(IntOf(u"Close(" + rs + u")"), 0);
  // "one", a line end of two characters and "two" make 8 bytes. No line end follows the last text.
  EXPECT_EQ(IntOf(u"GetSize('" + name + u"')"), 8);
  // A missing file has size -1, which keeps it apart from an empty one. Opening it with Reset is
  // an error instead of a special value.
  EXPECT_EQ(IntOf(u"GetSize('" + Path("none") + u"')"), -1);
  EXPECT_EQ(Failure(u"Reset('" + Path("none") + u"')").first, 1);
}

}  // namespace
}  // namespace brenmox::testing
