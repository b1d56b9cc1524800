// What expressions evaluate to: three-valued logic and the null rules,
// arithmetic, the string, math and date functions, CAST with its sizes,
// CASE and COALESCE, and MIMETOBIN. ROUND's modes are checked against
// Python's decimal, the date formats and EXTRACT against Python's
// datetime, MIMETOBIN against Python's base64.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "valdrin/foundation/tests/python_oracle.h"
#include "valdrin/foundation/tests/vldtestcodes.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/sql/expression/tests/vldsqltestsupport.h"

namespace valdrin {
namespace {

using testing::Evaluate;
using testing::Show;

// Expected is in Evaluate's notation: a type tag, a colon and the value, as in int:3, or a bare
// NULL. The size table of the CAST test reuses the pair with a plain number there.
struct Case {
  const char* Text;
  const char* Expected;
};

// Passes true as Evaluate's second argument, so the texts are read as conditions. EXPECT_EQ lets
// the remaining cases run after a wrong one.
void ExpectConditions(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Evaluate(c.Text, true), c.Expected) << c.Text;
}

void ExpectValues(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Evaluate(c.Text), c.Expected) << c.Text;
}

// A known operand settles AND or OR where it can: FALSE AND NULL is False, but TRUE AND NULL stays
// NULL. Some rows depart from standard SQL: 1 IN (NULL, 2) is False instead of unknown, so its NOT
// IN is True, and a null value matches LIKE '%'.
TEST(VldExprEval, LogicIsThreeValued) {
  ExpectConditions({
      {"TRUE AND NULL", "NULL"},
      {"FALSE AND NULL", "bool:False"},
      {"NULL AND FALSE", "bool:False"},
      {"TRUE OR NULL", "bool:True"},
      {"NULL OR TRUE", "bool:True"},
      {"FALSE OR NULL", "NULL"},
      {"NOT NULL", "NULL"},
      {"NOT FALSE", "bool:True"},
      {"NULL IS UNKNOWN", "bool:True"},
      {"(1 = 1) IS NOT UNKNOWN", "bool:True"},
      {"NULL IN (1, 2)", "NULL"},
      {"1 IN (NULL, 2)", "bool:False"},
      {"1 NOT IN (NULL, 2)", "bool:True"},
      {"2 IN (NULL, 2)", "bool:True"},
      {"5 BETWEEN 1 AND NULL", "NULL"},
      {"5 NOT BETWEEN 6 AND 9", "bool:True"},
      {"5 BETWEEN 5 AND 5", "bool:True"},
      {"NULL LIKE '%'", "bool:True"},
      {"'abc' LIKE NULL", "NULL"},
      {"'abc' NOT LIKE NULL", "NULL"},
      {"5 LIKE '%5'", "bool:True"},
      {"'a_c' LIKE 'a!_c' ESCAPE '!'", "bool:True"},
      {"'abc' LIKE 'a!_c' ESCAPE '!'", "bool:False"},
      {"NULL IS NULL", "bool:True"},
      {"1 IS NOT NULL", "bool:True"},
  });
}

TEST(VldExprEval, ComparisonsFollowTheirNullRule) {
  // With NullsUnknown set, a null on either side makes the answer read as false, even for doNE.
  // With it clear, a null equals another null and sorts below a value, so NULL < 1, NULL <> 1 and
  // 1 >= NULL are true.
  const struct {
    TVldDataOperator Op;
    bool LeftNull, RightNull, NullsUnknown;
    bool Expected;
  } cases[] = {
      {doEQ, true, true, true, false},   {doNE, true, false, true, false}, {doGT, false, true, true, false},
      {doEQ, true, true, false, true},   {doLT, true, false, false, true}, {doNE, true, false, false, true},
      {doGE, false, true, false, true},  {doLE, true, true, false, true},  {doEQ, false, false, true, true},
  };
  for (const auto& c : cases) {
    // A side that is not null holds 1, so the rows differ just by operator, nulls and rule, not by
    // the numbers compared.
    auto side = [](bool null) {
      auto node = std::make_unique<TVldExprNodeConst>();
      if (null) node->Value.Clear(bftSignedInt32);
      else node->Value.SetDataAsSignedInt32(1);
      return node;
    };
    // Built by hand, since the parser would derive NullsUnknown from the operands. The node takes
    // ownership of both sides.
    TVldExprNodeComparison comparison(c.Op, side(c.LeftNull), side(c.RightNull), c.NullsUnknown, false, false);
    EXPECT_EQ(comparison.GetDataValue()->GetDataAsBoolean(), c.Expected)
        << GetOperatorName(c.Op) << " " << c.LeftNull << c.RightNull << c.NullsUnknown;
  }
}

TEST(VldExprEval, TextsCompareWithCaseOnlyWhereTheRulesFoldIt) {
  // Plain = keeps case apart, while IN, BETWEEN and a simple CASE fold it. As bytes, 'b' is 98 and
  // lies above 'C' at 67, so the BETWEEN row would fail without folding.
  ExpectConditions({
      {"'xyz' IN ('XYZ')", "bool:True"},
      {"'xyz' = 'XYZ'", "bool:False"},
      {"'b' BETWEEN 'A' AND 'C'", "bool:True"},
      {"CASE 'a' WHEN 'A' THEN TRUE END", "bool:True"},
  });
  vldexpressions::TVldExpression expression;
  // The third argument asks for case folding, which turns the comparison that was False above into
  // a true one.
  expression.ParseForFilter(nullptr, "'xyz' = 'XYZ'", true, false);
  EXPECT_TRUE(expression.GetResult()) << "a case-insensitive filter";
}

TEST(VldExprEval, ArithmeticAndMathFunctions) {
  // Two integers give an integer with the fraction cut, 7 / 2 being 3. ROUND with one argument
  // returns an integer and takes ties to the even neighbour, 2.5 to 2 and 3.5 to 4; given a digit
  // count it returns a double, even for 0 digits.
  ExpectValues({
      {"7 / 2", "int:3"},
      {"2 * 3.5", "dbl:7"},
      {"1 + 2 * 3 - 4", "int:3"},
      {"10 - 2 - 3", "int:5"},
      {"-(2 + 3)", "int:-5"},
      {"1 + CAST(NULL AS INTEGER)", "NULL"},
      {"CAST(NULL AS DOUBLE) * 2", "NULL"},
      {"2147483646 + 1", "int:2147483647"},
      {"ABS(-3)", "int:3"},
      {"ABS(-2.5)", "dbl:2.5"},
      {"SQR(3)", "int:9"},
      {"CEIL(1.2)", "int:2"},
      {"FLOOR(-1.2)", "int:-2"},
      {"CEIL(-1.5)", "int:-1"},
      {"SIGN(-0.5)", "int:-1"},
      {"SIGN(0)", "int:0"},
      {"POWER(2, 10)", "dbl:1024"},
      {"ROUND(2.5)", "int:2"},
      {"ROUND(3.5)", "int:4"},
      {"ROUND(1.2345, 2)", "dbl:1.23"},
      {"ROUND(2.5, 0, HALFUP)", "dbl:3"},
      {"ROUND(-2.5, 0, HALFPOS)", "dbl:-2"},
      {"EXP(0)", "dbl:1"},
      {"LOG(1)", "dbl:0"},
      {"SQRT(CAST(NULL AS DOUBLE))", "NULL"},
      {"ROUND(CAST(NULL AS DOUBLE), 2)", "NULL"},
      {"CEIL(CAST(NULL AS DOUBLE))", "NULL"},
  });
  // Ten characters are the tag and 1.4142, which leaves out digits that depend on how a double is
  // printed.
  EXPECT_EQ(Evaluate("SQRT(2)").substr(0, 10), "dbl:1.4142");
  EXPECT_EQ(Evaluate("ACOS(1) + ASIN(0) + ATAN(0) + SIN(0)"), "dbl:0");
  EXPECT_EQ(Evaluate("COS(0)"), "dbl:1");
  EXPECT_EQ(CodeOf([] { Evaluate("1 / 0"); }), 30128);
  // CEIL returns an integer, and 1e20 is beyond even the 64-bit range of about 9.2e18, so it must
  // raise instead of wrapping.
  EXPECT_EQ(CodeOf([] { Evaluate("CEIL(1e20)"); }), 30051);
  // The argument itself is excluded: RAND(3) gives 0, 1 or 2. The range is checked, not the spread
  // of the draws.
  for (int i = 0; i < 50; ++i) {
    const std::string r = Evaluate("RAND(3)");
    EXPECT_TRUE(r == "int:0" || r == "int:1" || r == "int:2") << r;
  }
}

TEST(VldExprEval, StringFunctions) {
  // Concatenation takes a null as empty text and LENGTH gives 0 for it, but UPPER and SUBSTRING
  // pass it on. SUBSTRING treats a start of 0 as 1; a start past the end or a negative length
  // gives NULL. In the UPPER row, the letter after a \x escape must not be a hexadecimal digit, or
  // C++ would read it into the escape.
  ExpectValues({
      {"'a' || CAST(NULL AS VARCHAR)", "str:a"},
      {"CAST(NULL AS VARCHAR) || 'a'", "str:a"},
      {"'a' || 1 || 2.5", "str:a12.5"},
      {"'a' + 'b'", "str:ab"},
      {"LENGTH(CAST(NULL AS VARCHAR))", "int:0"},
      {"LENGTH('abc')", "int:3"},
      {"LENGTH(12345)", "int:5"},
      {"UPPER(CAST(NULL AS VARCHAR))", "NULL"},
      {"UPPER('a\xE4z')", "str:A\xC4Z"},
      {"LOWER('ABC')", "str:abc"},
      {"TRIM('  a b  ')", "str:a b"},
      {"LTRIM('  a ')", "str:a "},
      {"RTRIM('  a ')", "str:  a"},
      {"SUBSTRING('abcdef', 3)", "str:cdef"},
      {"SUBSTRING('abcdef' FROM 2 FOR 3)", "str:bcd"},
      {"SUBSTRING('abc', 5, 2)", "NULL"},
      {"SUBSTRING('abc', 0, 2)", "str:ab"},
      {"SUBSTRING('abc', 2, -1)", "NULL"},
      {"SUBSTRING(CAST(NULL AS VARCHAR), 1, 2)", "NULL"},
      {"POS('c', 'abc')", "int:3"},
      {"POSITION('x' IN 'abc')", "int:0"},
      {"POS('bc', 'abcbc')", "int:2"},
      {"MIMETOBIN('QUJD')", "blob:ABC"},
  });
  // A character outside the base64 alphabet is refused, not skipped.
  EXPECT_EQ(CodeOf([] { Evaluate("MIMETOBIN('QU!D')"); }), 30507);
}

TEST(VldExprEval, CastConvertsCutsAndReportsItsSize) {
  ExpectValues({
      {"CAST(123 AS VARCHAR)", "str:123"},
      {"CAST('abcdef' AS VARCHAR(3))", "str:abc"},
      {"CAST('42' AS INTEGER) + 1", "int:43"},
      {"CAST(NULL AS DATE)", "NULL"},
      {"CAST('2008-06-12' AS DATE)", "date:2008-06-12"},
      {"CAST(2.7 AS INTEGER)", "int:2"},
  });
  // Without a declared length the size follows the source: 11 for a 32-bit integer, enough for
  // -2147483648, and 20 for a 64-bit one. 2147483647 gets 20 because the parser reads that literal
  // as 64-bit. A text constant gives its own length.
  const Case sizes[] = {
      {"CAST(123 AS VARCHAR)", "11"},       {"CAST(1.5 AS VARCHAR)", "26"},
      {"CAST('abcd' AS VARCHAR)", "4"},     {"CAST(x AS VARCHAR(7))", "7"},
      {"CAST(TRUE AS VARCHAR)", "5"},       {"CAST(2147483647 AS VARCHAR)", "20"},
      {"CAST(DATE '2008-01-01' AS STRING)", "26"}, {"CAST(123 AS INTEGER)", "0"},
  };
  for (const Case& c : sizes) {
    TVldLexer lexer(c.Text, nullptr);
    lexer.GetNextCommand();
    vldexpressions::TVldExpression expression;
    expression.ParseForValueExpression(nullptr, &lexer);
    // The size is asked for without evaluating, so the field x can be used with no data behind it.
    EXPECT_EQ(std::to_string(expression.GetDataSize()), c.Expected) << c.Text;
  }
}

TEST(VldExprEval, CaseAndCoalesce) {
  // A simple CASE lets NULL match WHEN NULL, which standard SQL does not. A searched CASE passes
  // over a NULL condition as if it were false. COALESCE keeps the type of the argument it picks:
  // str:x, although an integer follows.
  ExpectValues({
      {"CASE 'a' WHEN 'A' THEN 1 END", "int:1"},
      {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "int:1"},
      {"CASE 3 WHEN 1 THEN 'x' WHEN 3 THEN 'y' END", "str:y"},
      {"CASE 4 WHEN 1 THEN 'x' END", "NULL"},
      {"CASE WHEN 1 > 2 THEN 'a' WHEN 2 > 1 THEN 'b' ELSE 'c' END", "str:b"},
      {"CASE WHEN NULL THEN 1 ELSE 2 END", "int:2"},
      {"COALESCE(NULL, NULL, 3)", "int:3"},
      {"COALESCE(NULL, 'x', 3)", "str:x"},
      {"COALESCE(NULL, NULL)", "NULL"},
  });
  // Results of other types are wrapped in casts to the common type once
  // the size is asked for.
  TVldLexer lexer("CASE WHEN TRUE THEN 1 ELSE 'abc' END", nullptr);
  lexer.GetNextCommand();
  vldexpressions::TVldExpression expression;
  expression.ParseForValueExpression(nullptr, &lexer);
  EXPECT_EQ(expression.GetDataType(), aftString);
  // Must stay ahead of the node checks below, which look for the casts this call puts in. The 11
  // is the width of an integer as text, more than the 3 of 'abc'.
  EXPECT_EQ(expression.GetDataSize(), 11);
  const auto& node = dynamic_cast<TVldExprNodeCase&>(*expression.RootNode);
  // The integer result got a cast; the ELSE value is a text already and is left as it was.
  EXPECT_NE(dynamic_cast<TVldExprNodeCast*>(node.ResultList[0]), nullptr);
  EXPECT_EQ(dynamic_cast<TVldExprNodeCast*>(node.ElseNode), nullptr);
  EXPECT_EQ(Show(expression.GetValue(true)), "str:1");
}

TEST(VldExprEval, TypesAndSizesOfResults) {
  // The types other than text report 0. For texts, 'ab' || 'cde' adds up to 5, TOSTRING takes the
  // 10 characters of its pattern, and SUBSTRING reports the 6 of its source, not the 3 asked for.
  const struct {
    const char* Text;
    TVldAdvancedFieldType Type;
    int32_t Size;
  } cases[] = {
      {"'abc'", aftString, 3},         {"1 + 2.5", aftDouble, 0},      {"'ab' || 'cde'", aftString, 5},
      {"LENGTH('x')", aftInteger, 0},  {"ROUND(1.5)", aftInteger, 0},  {"ROUND(1.5, 1)", aftDouble, 0},
      {"SQRT(4)", aftDouble, 0},       {"EXTRACT(DAY FROM (CURRENT_DATE))", aftWord, 0},
      {"SYSDATE", aftDateTime, 0},     {"CURRENT_DATE", aftDate, 0},   {"CURRENT_TIME", aftTime, 0},
      {"TOSTRING(SYSDATE, 'YYYY-MM-DD')", aftString, 10},              {"UPPER('abcd')", aftString, 4},
      {"SUBSTRING('abcdef', 2, 3)", aftString, 6},                     {"ROWNUM", aftInteger, 0},
  };
  for (const auto& c : cases) {
    TVldLexer lexer(c.Text, nullptr);
    lexer.GetNextCommand();
    vldexpressions::TVldExpression expression;
    expression.ParseForValueExpression(nullptr, &lexer);
    EXPECT_EQ(expression.GetDataType(), c.Type) << c.Text;
    EXPECT_EQ(expression.GetDataSize(), c.Size) << c.Text;
  }
  // A wide text is measured in bytes: three UTF-16 units of two bytes make 6, where the narrow
  // 'abc' gives 3.
  auto wide = std::make_unique<TVldExprNodeConst>();
  wide->Value.SetDataAsWideString(u"abc");
  EXPECT_EQ(wide->GetDataSize(), 6);
}

TEST(VldExprEval, ClockFunctionsReadTheInjectedClock) {
  platform::ManualClock clock(EncodeDate(2008, 6, 12) + EncodeTime(10, 20, 30, 0));
  // The previous clock is kept and put back at the end, because this one lives on the stack and
  // must not stay installed after the test.
  platform::Clock* previous = platform::SetClock(&clock);
  // Whole numbers are days and fractions parts of a day, so NOW + 1.5 lands 36 hours later.
  // Subtraction chains from the left: SYSDATE - 1 - 2 is 9 June, while taking 1 - 2 first would
  // give 13 June. TODATE's result type follows its pattern, a date or a time.
  ExpectValues({
      {"SYSDATE", "datetime:2008-06-12 10:20:30"},
      {"CURRENT_DATE", "date:2008-06-12"},
      {"CURRENT_TIME", "time:10:20:30"},
      {"SYSDATE - 1 - 2", "datetime:2008-06-09 10:20:30"},
      {"NOW + 1.5", "datetime:2008-06-13 22:20:30"},
      {"CURRENT_DATE - 1 + 3", "date:2008-06-14"},
      {"DATE '2008-06-12' + 1", "date:2008-06-13"},
      {"EXTRACT(HOUR FROM (SYSDATE))", "uint:10"},
      {"EXTRACT(MONTH FROM DATE '2008-06-12')", "uint:6"},
      {"EXTRACT(DAY FROM CAST(NULL AS DATE))", "NULL"},
      {"TODATE('12.06.2008', 'DD.MM.YYYY')", "date:2008-06-12"},
      {"TODATE('10:20', 'HH24:NN')", "time:10:20:00"},
      {"TODATE(CAST(NULL AS VARCHAR), 'DD.MM.YYYY')", "NULL"},
      {"TOSTRING(SYSDATE, 'DD.MM.YYYY HH24:NN')", "str:12.06.2008 10:20"},
  });
  platform::SetClock(previous);
}

// The count moves with each read of the value, not with a row, so reading it twice for one row
// would use up two numbers.
TEST(VldExprEval, RowNumCountsEveryEvaluation) {
  TVldLexer lexer("ROWNUM", nullptr);
  lexer.GetNextCommand();
  vldexpressions::TVldExpression expression;
  expression.ParseForValueExpression(nullptr, &lexer);
  EXPECT_EQ(Show(expression.GetValue(true)), "int:1");
  EXPECT_EQ(Show(expression.GetValue(true)), "int:2");
  EXPECT_EQ(Show(expression.GetValue(true)), "int:3");
}

// The table behind LASTAUTOINC as the component layer would open it.
class TAutoincTable : public TVldAutoincTable {
public:
  // Type is set even when the name is not found, so a caller has to go by the return value.
  bool FindField(const std::string& FieldName, TVldAdvancedFieldType& Type) override {
    Type = aftAutoInc;
    return FieldName == "ID";
  }
  int64_t LastAutoincValue(const std::string&) override { return 41; }
};

TEST(VldExprEval, LastAutoincReadsItsTableAndChecksTheFieldWhenParsed) {
  // Has to run before an opener is installed, since it expects the error raised when there is
  // none.
  EXPECT_EQ(CodeOf([] { Evaluate("LASTAUTOINC(Orders, ID)"); }), 30035) << "no table layer yet";
  std::vector<std::string> opened;
  // The opener writes to a local vector by reference, so it has to be removed before the test
  // ends. The word MEMORY arrives as InMemory, and the brackets around a name are gone by then.
  SetVldAutoincTableOpener([&](const std::string&, const std::string&, const std::string& Table, bool InMemory) {
    opened.push_back(Table + (InMemory ? " in memory" : ""));
    return std::make_unique<TAutoincTable>();
  });
  EXPECT_EQ(Evaluate("LASTAUTOINC(Orders, ID) + 1"), "int:42");
  EXPECT_EQ(Evaluate("LASTAUTOINC([Order Lines] MEMORY, ID)"), "int:41");
  std::string message;
  EXPECT_EQ(CodeOf([] { Evaluate("LASTAUTOINC(Orders, NOPE)"); }, &message), 30337);
  EXPECT_EQ(message.substr(0, message.find(" - Native")), "Field 'NOPE' not found");
  // One entry for each evaluation since the opener was installed, so parsing and reading share a
  // single opening. The failed one counts too: its table was opened before the field was looked
  // up.
  EXPECT_EQ(opened, (std::vector<std::string>{"Orders", "Order Lines in memory", "Orders"}));
  SetVldAutoincTableOpener(nullptr);
}

TEST(VldExprEval, FieldInfoIsOnlyForAFieldRoot) {
  TVldLexer lexer("T.Name", nullptr);
  lexer.GetNextCommand();
  vldexpressions::TVldExpression expression;
  expression.ParseForValueExpression(nullptr, &lexer);
  std::string table, field;
  expression.GetFieldInfo(table, field);
  EXPECT_EQ(table + "|" + field, "T|Name");
  EXPECT_TRUE(expression.IsField());
  TVldLexer other("UPPER(Name)", nullptr);
  other.GetNextCommand();
  // Parsing again replaces the old tree. The root is now UPPER, so IsField turns false while
  // IsFieldsExpression still holds for the field beneath it, and GetFieldInfo raises instead of
  // returning empty names.
  expression.ParseForValueExpression(nullptr, &other);
  EXPECT_FALSE(expression.IsField());
  EXPECT_TRUE(expression.IsFieldsExpression());
  EXPECT_EQ(CodeOf([&] { expression.GetFieldInfo(table, field); }), 30198);
}

TEST(VldExprEval, NullConditionReadsAsFalseUnlessKept) {
  // NULL = 1 is unknown and OR NULL cannot settle it, so the whole condition is NULL.
  TVldLexer lexer("NULL = 1 OR NULL", nullptr);
  lexer.GetNextCommand();
  vldexpressions::TVldExpression expression;
  expression.ParseForBooleanExpression(nullptr, &lexer);
  EXPECT_EQ(Show(expression.GetValue(true)), "NULL");
  EXPECT_EQ(Show(expression.GetValue(false)), "bool:False");
  EXPECT_EQ(Show(expression.GetValue(true)), "NULL") << "reading it as false changed nothing";
  EXPECT_FALSE(expression.GetResult());
  vldexpressions::TVldExpression empty;
  // With nothing parsed, GetResult raises, but GetValue returns a null pointer that the caller
  // must check for.
  EXPECT_EQ(CodeOf([&] { empty.GetResult(); }), 30110);
  EXPECT_EQ(empty.GetValue(false), nullptr);
  EXPECT_TRUE(empty.IsEmpty());
}

// A LIKE with a constant pattern compiles it once; the compiled form must
// answer as the foundation's matcher does, case, escapes, and characters
// the collation takes as equal included.
TEST(VldExprEval, CompiledLikePatternsMatchAsTheMatcherDoes) {
  const char alphabet[] = {'a', 'b', 'A', '%', '_', '!', '\x01', '\x02', '\xE4', '\xC4'};
  // The fixed seed and plain % give the same texts everywhere: the standard fixes mt19937's
  // sequence, but not what its distributions make of it.
  std::mt19937 random(42);
  auto text = [&](size_t maxLength) {
    std::string s;
    for (size_t n = random() % (maxLength + 1); n > 0; --n) s.push_back(alphabet[random() % std::size(alphabet)]);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string pattern = text(5);
    if (pattern.empty()) continue;
    const bool escape = random() % 2, ci = random() % 2;
    auto value = std::make_unique<TVldExprNodeConst>();
    auto patternNode = std::make_unique<TVldExprNodeConst>();
    patternNode->Value.SetDataAsString(pattern);
    // Taken before the move, since the LIKE node owns the value node afterwards. The pointer lets
    // 20 values in turn meet one compiled pattern.
    TVldExprNodeConst* valueNode = value.get();
    TVldExprNodeBoolean like(doLIKE, ci, false, std::move(value), std::move(patternNode), nullptr, escape ? "!" : "");
    for (int k = 0; k < 20; ++k) {
      const std::string s = text(7);
      valueNode->Value.Clear();
      valueNode->Value.SetDataAsString(s);
      // Comparing with tvTrue counts both false and unknown as no match, which is all the
      // matcher's answer can tell.
      EXPECT_EQ(like.GetTruth() == tvTrue, IsStrMatchPattern(s, pattern, escape, '!', ci))
          << "'" << s << "' LIKE '" << pattern << "' escape " << escape << " ci " << ci;
    }
  }
}

// Decimal texts rounded by every mode, through SQL, against Python.
TEST(VldExprEval, RoundModesAgreeWithPythonDecimal) {
  if (!testing::PythonAvailable()) GTEST_SKIP() << "python3 not available";
  // The order must match the list of modes in the Python script, as results are paired by
  // position: RNDNEG with ROUND_FLOOR, for example.
  const char* modes[] = {"HALFEVEN", "HALFPOS", "HALFNEG", "HALFDOWN", "HALFUP",
                         "RNDNEG",   "RNDPOS",  "RNDDOWN", "RNDUP"};
  std::vector<std::pair<std::string, int>> inputs;
  uint32_t seed = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps by definition, so the sequence is repeatable. The shift drops the
    // low bits, which have short periods in such a generator.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int i = 0; i < 60; ++i) {
    std::string text = std::to_string(next() % 100000);
    while (text.size() < 4) text.insert(0, "0");
    // At least four digits leave one before the point: 7 becomes 0007 and then 0.007, and 99999
    // becomes 99.999.
    text.insert(text.size() - 3, ".");
    if (next() & 1) text.insert(0, "-");
    inputs.emplace_back(text, static_cast<int>(next() % 3));
  }
  // 2.675 and 1.005 are ties as decimals, but their nearest doubles lie slightly below, so
  // rounding the binary value would give 2.67 where HALFUP must give 2.68. The comma keeps both
  // calls inside the loop.
  for (const char* tie : {"2.5", "-2.5", "0.125", "-0.375", "2.675", "1.005"}) inputs.emplace_back(tie, 0),
                                                                               inputs.emplace_back(tie, 2);
  std::ostringstream cases;
  for (const auto& [text, digits] : inputs) cases << text << ' ' << digits << '\n';
  // Decimal has no mode for ties toward plus or minus infinity, so the script picks one by sign.
  // For HALFPOS, 2.5 goes up to 3 and -2.5 goes down in size to -2.
  const std::vector<std::string> lines = testing::RunPython(
      "import sys\n"
      "from decimal import Decimal, ROUND_HALF_EVEN, ROUND_HALF_UP, ROUND_HALF_DOWN, ROUND_FLOOR, \\\n"
      "    ROUND_CEILING, ROUND_DOWN, ROUND_UP\n"
      "for line in open(sys.argv[1]):\n"
      "    t, d = line.split()\n"
      "    v, d = Decimal(t), int(d)\n"
      "    pos = ROUND_HALF_UP if v >= 0 else ROUND_HALF_DOWN\n"
      "    neg = ROUND_HALF_DOWN if v >= 0 else ROUND_HALF_UP\n"
      "    modes = [ROUND_HALF_EVEN, pos, neg, ROUND_HALF_DOWN, ROUND_HALF_UP, ROUND_FLOOR, ROUND_CEILING,\n"
      "             ROUND_DOWN, ROUND_UP]\n"
      "    print(' '.join(repr(float(v.quantize(Decimal(1).scaleb(-d), rounding=m))) for m in modes))\n",
      cases.str());
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::istringstream expected(lines[i]);
    for (const char* mode : modes) {
      std::string want;
      expected >> want;
      const std::string text =
          "ROUND(" + inputs[i].first + ", " + std::to_string(inputs[i].second) + ", " + mode + ")";
      TVldLexer lexer(text, nullptr);
      lexer.GetNextCommand();
      vldexpressions::TVldExpression expression;
      expression.ParseForValueExpression(nullptr, &lexer);
      // Compared as doubles, so the sign of a zero such as -0.0 makes no difference.
      EXPECT_DOUBLE_EQ(expression.GetValue(true)->GetDataAsDouble(), std::strtod(want.c_str(), nullptr)) << text;
    }
  }
}

// Random moments written by TOSTRING, read back by TODATE and taken apart
// by EXTRACT, against Python's datetime.
TEST(VldExprEval, DateFormatsAndExtractAgreeWithPythonDatetime) {
  if (!testing::PythonAvailable()) GTEST_SKIP() << "python3 not available";
  std::vector<std::string> moments;
  uint32_t seed = 777;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  std::ostringstream cases;
  for (int i = 0; i < 80; ++i) {
    const int year = 1 + static_cast<int>(next() % 9999);
    const int month = 1 + static_cast<int>(next() % 12);
    // Drawn after year and month, because its upper limit depends on both: February may have 28 or
    // 29 days.
    const int day = 1 + static_cast<int>(next() % DaysInMonth(year, month));
    char text[32];
    // C++ leaves the order of the three next() calls open, so the times may vary between
    // compilers. Both sides work from the finished text, so the comparison does not depend on it.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                  static_cast<int>(next() % 24), static_cast<int>(next() % 60), static_cast<int>(next() % 60));
    moments.push_back(text);
    cases << text << '\n';
  }
  // Ten fields for each moment, split by | because the first contains a space: the stamp, month
  // name, ISO weekday, day of the year and the six parts.
  const std::vector<std::string> lines = testing::RunPython(
      "import sys, datetime\n"
      "for line in open(sys.argv[1]):\n"
      "    t = datetime.datetime.strptime(line.strip(), '%Y-%m-%d %H:%M:%S')\n"
      "    print('%02d.%02d.%04d %02d:%02d:%02d' % (t.day, t.month, t.year, t.hour, t.minute, t.second),\n"
      "          t.strftime('%B').upper(), t.isoweekday(), t.timetuple().tm_yday,\n"
      "          t.year, t.month, t.day, t.hour, t.minute, t.second, sep='|')\n",
      cases.str());
  ASSERT_EQ(lines.size(), moments.size());
  for (size_t i = 0; i < moments.size(); ++i) {
    std::vector<std::string> want;
    std::istringstream fields(lines[i]);
    for (std::string f; std::getline(fields, f, '|');) want.push_back(f);
    ASSERT_EQ(want.size(), 10u);
    const std::string stamp = "TIMESTAMP '" + moments[i] + "'";
    EXPECT_EQ(Evaluate("TOSTRING(" + stamp + ", 'DD.MM.YYYY HH24:NN:SS')"), "str:" + want[0]);
    std::string month = Evaluate("TOSTRING(" + stamp + ", 'MONTH')");
    // Raises the whole answer, tag included, hence STR: below. The cast matters because toupper is
    // undefined for negative values.
    for (char& c : month) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(month, "STR:" + want[1]);
    // DW counts Monday as 1, and DY is the day of the year without leading zeros, 34 for 3
    // February.
    EXPECT_EQ(Evaluate("TOSTRING(" + stamp + ", 'DW')"), "str:" + want[2]);
    EXPECT_EQ(Evaluate("TOSTRING(" + stamp + ", 'DY')"), "str:" + want[3]);
    EXPECT_EQ(Evaluate("TODATE('" + want[0] + "', 'DD.MM.YYYY HH24:NN:SS')"), "datetime:" + moments[i]);
    const char* parts[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
    for (int p = 0; p < 6; ++p)
      EXPECT_EQ(Evaluate(std::string("EXTRACT(") + parts[p] + " FROM " + stamp + ")"), "uint:" + want[4 + p])
          << moments[i] << " " << parts[p];
  }
}

TEST(VldExprEval, MimeToBinAgreesWithPythonBase64) {
  if (!testing::PythonAvailable()) GTEST_SKIP() << "python3 not available";
  std::ostringstream cases;
  std::vector<std::string> texts;
  uint32_t seed = 99;
  for (int i = 0; i < 40; ++i) {
    std::string text;
    // Lengths run 1, 4, 7 up to 118, so one byte is left over each time and the encoding ends in
    // two = signs. From 58 bytes on it needs a second line, as 57 bytes fill 76 characters.
    const int length = 1 + i * 3;
    for (int k = 0; k < length; ++k) {
      seed = seed * 1103515245u + 12345u;
      text.push_back(static_cast<char>(' ' + (seed >> 8) % 95));
    }
    texts.push_back(text);
    // Sent as hexadecimal numbers, since the texts may hold spaces at either end that splitting a
    // line would lose.
    for (char c : text) cases << std::hex << static_cast<int>(static_cast<unsigned char>(c)) << ' ';
    cases << '\n';
  }
  // Python encodes with MIME line breaks every 76 characters.
  const std::vector<std::string> lines = testing::RunPython(
      "import sys, base64\n"
      "for line in open(sys.argv[1]):\n"
      "    data = bytes(int(h, 16) for h in line.split())\n"
      "    print(base64.encodebytes(data).decode().replace('\\n', '~'))\n",
      cases.str());
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string mime = lines[i];
    // The script wrote ~, which base64 does not use, for line ends, to keep each answer on one
    // line. They return as CR LF, so MIMETOBIN has to pass over line breaks, a final one included.
    for (size_t p = mime.find('~'); p != std::string::npos; p = mime.find('~')) mime.replace(p, 1, "\r\n");
    EXPECT_EQ(Evaluate("MIMETOBIN('" + mime + "')"), "blob:" + texts[i]);
  }
}

}  // namespace
}  // namespace valdrin
