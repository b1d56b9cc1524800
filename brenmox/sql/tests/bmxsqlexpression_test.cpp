// Value expressions and search conditions without an evaluation context:
// the type rules, literal conversion, the rewriting of conditions, their
// native texts, and three-valued results of predicates that need no
// solver.
#include <gtest/gtest.h>

#include <string>

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/sql/bmxsqlnative.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"

namespace brenmox::bmxsql {
namespace {

using testing::U;
using testing::Utf8;

// Parses one value expression and hands its tree to the caller; the local parser is gone by then.
// ParseExpression is an inner entry point, so InitParsing has to run after SetText, which
// Condition leaves out before ParseSearchCondition. ParseEnd then checks that the text is used up.
std::unique_ptr<TBmxExpression> Expression(std::string_view text) {
  TSqlParser parser;
  parser.SetText(U(text));
  parser.InitParsing(nullptr);
  auto e = parser.ParseExpression();
  parser.ParseEnd();
  return e;
}

// Same pattern for a search condition: SetText, parse, ParseEnd. A parse error escapes as an
// exception, so a case with a broken text fails its test unless the call sits inside ErrorOf.
std::unique_ptr<TBmxSearchCondition> Condition(std::string_view text) {
  TSqlParser parser;
  parser.SetText(U(text));
  auto c = parser.ParseSearchCondition(nullptr);
  parser.ParseEnd();
  return c;
}

// Number 0 with an empty description means that nothing was thrown.
struct TError {
  int16_t Number = 0;
  std::string Description;
};

// Runs f and turns an EBmxEngine exception into a comparable value. Exceptions of other types pass
// through and fail the test.
template <typename F>
TError ErrorOf(F f) {
  try {
    f();
  } catch (const EBmxEngine& e) {
    return {e.GetErrorCode(), Utf8(e.GetDescription())};
  }
  return {};
}

// The result type depends on the order of the operands and not only on the pair: DATE minus
// TIMESTAMP gives 17, but TIMESTAMP minus DATE gives 3. A fraction matters as well, since DATE + 1
// stays 6 while DATE + 0.5 becomes 17.
TEST(SqlExpression, TypesFollowTheOperatorTables) {
  struct Case {
    std::string Text;
    uint8_t Type;
  } cases[] = {
      {"1 + 2", 20},
      {"1 + 2.5", 3},
      {"2.5 - 1", 3},
      {"1 * 2", 20},
      {"1 * 2.0", 3},
      {"4 / 2", 3},
      {"7 DIV 2", 20},
      {"7.5 MOD 2", 20},
      {"'a' + 'b'", 18},
      {"'a' + 'b' + 'c'", 18},
      {"DATE '2004-12-31' + 1", 6},
      {"DATE '2004-12-31' + 0.5", 17},
      {"DATE '2004-12-31' - DATE '2004-01-01'", 16},
      {"DATE '2004-12-31' - TIMESTAMP '1.1.2004_12:00'", 17},
      {"TIME '12:00' + 1", 13},
      {"TIME '12:00' - TIME '10:00'", 3},
      {"TIMESTAMP '1.1.2004_12:00' + 1", 17},
      {"TIMESTAMP '1.1.2004_12:00' - DATE '2004-01-01'", 3},
      {"1 - 2 + 3", 20},
      {"NULL + 1", 157},
  };
  for (const Case& c : cases) {
    auto e = Expression(c.Text);
    // Operand types are worked out in Prepare, so it has to run before GetDataType is asked.
    e->Prepare(nullptr, 0, {});
    // The casts to int make a failure print numbers, because gtest would show a uint8_t as a
    // character.
    EXPECT_EQ(int(e->GetDataType()), int(c.Type)) << c.Text;
  }
  // Number 42 is an operator that does not take the operand type, 44 a pair that does not convert.
  // The description of the pair does not simply follow the text: 'a' + 1 and 1 + 'a' both report
  // HugeInt->WideString.
  struct ErrorCase {
    std::string Text;
    int16_t Number;
    std::string Description;
  } errors[] = {
      {"'a' - 'b'", 42, "- & WideString"},
      {"'a' + 1", 44, "HugeInt->WideString"},
      {"1 + 'a'", 44, "HugeInt->WideString"},
      {"TIME '12:00' + DATE '2004-01-01'", 44, "Time->Date"},
      {"TRUE + 1", 44, "Boolean->HugeInt"},
  };
  for (const ErrorCase& c : errors) {
    // Parsing stays outside ErrorOf on purpose: these texts are valid syntax, and the type error
    // must come from Prepare.
    auto e = Expression(c.Text);
    const TError error = ErrorOf([&] { e->Prepare(nullptr, 0, {}); });
    EXPECT_EQ(error.Number, c.Number) << c.Text;
    EXPECT_EQ(error.Description, c.Description) << c.Text;
  }
}

TEST(SqlExpression, LiteralsConvertByTheirTargetType) {
  // Converts one literal text to the given type code. The last argument switches to the local
  // decimal separator, so "2,5" is read as 2.5 only with local set.
  auto value = [](std::string_view text, uint8_t type, bool local = false) {
    TBmxVariant v;
    SqlLiteralToValue(U(text), type, nullptr, v, local);
    return v;
  };
  EXPECT_EQ(value("12", 16).Kind, bvkInteger);
  EXPECT_EQ(BmxVariantGetInt64(value("-7", 20)), -7);
  EXPECT_DOUBLE_EQ(BmxVariantGetDouble(value("2.5", 3)), 2.5);
  EXPECT_DOUBLE_EQ(BmxVariantGetDouble(value("2,5", 3, true)), 2.5);
  // The words for Boolean are a fixed choice: "ja" converts to 1, while "Yes" is refused with 44
  // in the error cases below.
  EXPECT_EQ(BmxVariantGetInt64(value("ja", 5)), 1);
  EXPECT_EQ(BmxVariantGetInt64(value("FALSE", 5)), 0);
  EXPECT_EQ(BmxVariantGetInt64(value("31.12.2004", 6)), DatumInTage(NormDate(2004, 12, 31)));
  // 12:30 is 12 * 3600000 + 30 * 60000 = 45000000 milliseconds, which are then converted to ticks.
  EXPECT_EQ(BmxVariantGetInt64(value("12:30", 13)), MSecsToBmxTicks(45000000));
  EXPECT_EQ(value("1.1.2004_12:00", 17).Kind, bvkDateTime);
  // Type 21 stores its text in upper case, so later comparisons see AB-CD whatever case the
  // literal had.
  EXPECT_EQ(Utf8(value("ab-cd", 21).Text), "AB-CD");
  // Type 12 yields a null value without raising an error.
  EXPECT_EQ(value("x", 12).Kind, bvkNull);
  // A blob: the format word of no known format, then the text's 8-bit
  // characters.
  EXPECT_EQ(BmxVariantGetBytes(value("A", 11)), std::string("\0\0A", 3));
  // The UTF-8 pair C3 84 is the single character U+00C4 and becomes the single byte C4. The
  // expected string needs its explicit length 3, because it begins with zero bytes that would
  // otherwise end it.
  EXPECT_EQ(BmxVariantGetBytes(value("\xC3\x84", 11)), std::string("\0\0\xC4", 3));
  EXPECT_EQ(BmxVariantGetInt64(value("3", 8)), 3);
  // Bad texts fail with a number that depends on the target type, and the description repeats the
  // literal. Boolean is the exception: it quotes the text and adds the target. For type 8 the
  // number "3" converts, but the name "red" fails with 50 when the third argument is null.
  struct ErrorCase {
    std::string Text;
    uint8_t Type;
    int16_t Number;
    std::string Description;
  } errors[] = {
      {"Yes", 5, 44, "\"Yes\"->Boolean"}, {"x", 3, 46, "x"},  {"1.5", 16, 46, "1.5"},
      {"32.1.2004", 6, 137, "32.1.2004"}, {"25:99", 13, 140, "25:99"}, {"x_y", 17, 158, "x_y"},
      {"red", 8, 50, "red"},
  };
  for (const ErrorCase& c : errors) {
    const TError error = ErrorOf([&] { value(c.Text, c.Type); });
    EXPECT_EQ(error.Number, c.Number) << c.Text;
    EXPECT_EQ(error.Description, c.Description) << c.Text;
  }
}

// Syntactic equality ignores the case of names. Unequal lengths are tried from both sides, since a
// comparison that walks only the left chain would miss a surplus tail on the right.
TEST(SqlExpression, ComparesSyntacticallyAndReplacesQualifiers) {
  EXPECT_TRUE(Expression("A.x")->IsSyntacticallyEqual(*Expression("a.X")));
  EXPECT_FALSE(Expression("a")->IsSyntacticallyEqual(*Expression("a + 1")));
  EXPECT_FALSE(Expression("a + 1")->IsSyntacticallyEqual(*Expression("a")));
  EXPECT_FALSE(Expression("a + 1")->IsSyntacticallyEqual(*Expression("a - 1")));
  // Two identical CASE expressions still count as unequal, so false does not prove that two
  // expressions differ; only true can be relied on.
  EXPECT_FALSE(Expression("CASE WHEN a = 1 THEN 1 END")->IsSyntacticallyEqual(*Expression("CASE WHEN a = 1 THEN 1 END")));
  auto e = Expression("x.a + UPPER(X.b) + (xy.c * x.d)");
  // The qualifier is matched as a whole and without regard to case: X.b becomes i1.b, xy.c stays.
  // The replacement also reaches function arguments and bracketed parts.
  e->ReplaceAlias(u"x", u"i1");
  EXPECT_EQ(Utf8(e->GetSqlExpression()), "i1.a + UPPER(i1.b) + (xy.c*i1.d)");
  std::vector<std::string> tables;
  // b.x, a.y and b.z give just "a" and "b": duplicates collapse, the order is sorted instead of
  // that of appearance, and the unqualified c adds nothing.
  for (const auto& t : Expression("b.x + a.y * b.z + c")->GetInvolvedTables()) tables.push_back(Utf8(t));
  EXPECT_EQ(tables, (std::vector<std::string>{"a", "b"}));
  // A parameter counts as constant because its value does not depend on a row; a column does not.
  EXPECT_TRUE(Expression("1 + :p")->GetIsConstant());
  EXPECT_FALSE(Expression("1 + a")->GetIsConstant());
}

// The planner asks whether two bounds print the same SQL text; the answer
// must be the texts' own, also where it is found without them.
TEST(SqlExpression, SameSqlTextAnswersAsTheTextsCompare) {
  // Case matters for columns, parameters and NULL, since they print as written. UPPER and upper
  // are the same because the function name is printed in one spelling. Brackets and the sign are
  // part of the text.
  struct Case {
    std::string Left, Right;
    bool Same;
  } cases[] = {
      {"t.k", "t.k", true},
      {"t.k", "t.K", false},
      {"t.k", "u.k", false},
      {"t.k", "-t.k", false},
      {"-t.k", "-t.k", true},
      {"\"select\"", "\"select\"", true},
      {"1", "1", true},
      {"1", "'1'", false},
      {"1", "1.0", false},
      {"'a'", "'a'", true},
      {"DATE '2026-01-02'", "DATE '2026-01-02'", true},
      {"DATE '2026-01-02'", "'2026-01-02'", false},
      {"NULL", "null", false},
      {":p", ":p", true},
      {":p", ":P", false},
      {":p", "p", false},
      {"t.k + 1", "t.k + 1", true},
      {"t.k + 1", "t.k - 1", false},
      {"(t.k)", "t.k", false},
      {"UPPER(t.s)", "upper(t.s)", true},
  };
  for (const Case& c : cases) {
    const auto left = Expression(c.Left);
    const auto right = Expression(c.Right);
    // This first line checks the table itself against the printed texts; the next two ask the
    // shortcut in both directions, which must agree with it.
    EXPECT_EQ(left->GetSqlExpression() == right->GetSqlExpression(), c.Same) << c.Left << " / " << c.Right;
    EXPECT_EQ(left->HasSameSqlText(*right), c.Same) << c.Left << " / " << c.Right;
    EXPECT_EQ(right->HasSameSqlText(*left), c.Same) << c.Right << " / " << c.Left;
    EXPECT_TRUE(left->HasSameSqlText(*left->Clone())) << c.Left;
  }
}

TEST(SqlExpression, NativeTextsMeanWhatTheSqlTextMeans) {
  // Column names are wrapped as ${name}. CASE becomes nested Choice calls, with NULL where ELSE is
  // absent. SUBSTRING is built from the right: with five characters, FROM 2 FOR 3 keeps the last 5
  // - 2 + 1 = 4 and then the first 3 of those, which are positions 2 to 4.
  struct Case {
    std::string Sql;
    std::string Native;
  } values[] = {
      {"a + b * 2 - c DIV 3 MOD 4 / 5", "${a} + ${b} * 2 - ${c} div 3 mod 4 / 5"},
      {"-a + (b - 1)", "-${a} + (${b} - 1)"},
      {"'It''s' + \"t.x\"", "\"It's\" + ${t.x}"},
      {"NULL", "null"},
      {"31.12.2004", "31.12.2004"},
      {"TIME '12:30'", "12:30:00.000"},
      {"2.5", "2.5"},
      {"1e20", "100000000000000000000.0"},
      {"TRUE", "1"},
      {"CASE WHEN a > 1 THEN 'x' WHEN a > 0 THEN 'y' ELSE 'z' END",
       "Choice(Sel(${a} > 1), 'x', Choice(Sel(${a} > 0), 'y', 'z'))"},
      {"CASE WHEN a > 1 THEN 1 END", "Choice(Sel(${a} > 1), 1, NULL)"},
      {"SUBSTRING(s FROM 2 FOR 3)", "LeftStr(RightStr(${s}, Length(${s}) - 2 + 1), 3)"},
      {"TRIM(s)", "LTrim(RTrim(${s}, ' '), ' ')"},
      {"MAKEDATEX(2004, 1, 2)", "MakeDate(2004, 1, 2)"},
      {"LOG(a + 1)", "Log(${a} + 1)"},
      {"MAXN(a, 3)", "MAXN(${a}, 3)"},
      {"CAST(a AS VARCHAR(3))", "(${a} as String)"},
      {"Abs(a)", "Abs(${a})"},
  };
  for (const Case& c : values) EXPECT_EQ(Utf8(Expression(c.Sql)->GetBmxExpression()), c.Native) << c.Sql;
  // NOT is pushed down to the comparisons: AND and OR swap and each comparison is inverted, so NOT
  // (a = 1 AND b > 2 OR c = 3) becomes (a <> 1 OR b <= 2) AND c <> 3. The added brackets keep the
  // precedence. LIKE carries a NOT IsUndef test in both forms, so that an undefined value does not
  // satisfy NOT LIKE.
  Case conditions[] = {
      {"a = 1 AND b <> 2 OR c < 3", "${a} = 1 AND ${b} <> 2 OR ${c} < 3"},
      {"NOT a = 1", "${a} <> 1"},
      {"NOT (a = 1 OR b > 2)", "(${a} <> 1 AND ${b} <= 2)"},
      {"NOT (a = 1 AND b > 2 OR c = 3)", "((${a} <> 1 OR ${b} <= 2) AND ${c} <> 3)"},
      {"a BETWEEN 1 AND 5", "${a} VON 1 BIS 5"},
      {"a NOT BETWEEN 1 AND 5", "(${a} < 1 OR ${a} > 5)"},
      {"a IN (1, 2)", "${a} in [1, 2]"},
      {"a NOT IN (1, 2)", "(${a} <> 1 AND ${a} <> 2)"},
      {"a IS NULL AND b IS NOT NULL", "IsUndef(${a}) AND NOT IsUndef(${b})"},
      {"NOT a IS NULL", "NOT IsUndef(${a})"},
      {"a LIKE 'x%y_'", "(NOT IsUndef(${a}) AND ${a} LIKE 'x*y?')"},
      {"a LIKE 'x#%' ESCAPE '#'", "(NOT IsUndef(${a}) AND ${a} LIKE 'x%')"},
      {"a NOT LIKE 'x%'", "(NOT IsUndef(${a}) AND NOT ${a} LIKE 'x*')"},
  };
  for (const Case& c : conditions) EXPECT_EQ(Utf8(Condition(c.Sql)->GetBmxExpression()), c.Native) << c.Sql;

  // What the native language cannot say is refused, never approximated.
  for (const char* text : {"a LIKE 'x*'", "a LIKE 'x?'", "a LIKE b", "a = :p", "EXISTS (SELECT * FROM t)",
                           "CONTAINS('x' IN *)", "\"a}b\" = 1", "\"a'b\" = 1", "\"a(b\" = 1"})
    EXPECT_EQ(ErrorOf([&] { Condition(text)->GetBmxExpression(); }).Number != 0, true) << text;
  // Put into ${...} unchanged, this one quoted name would read as two columns and a sum. The
  // closing brace in a name is therefore refused with 45, and the sort specification below keeps
  // the same rule.
  EXPECT_EQ(ErrorOf([&] { Condition("\"x}+1+${y\" = 1")->GetBmxExpression(); }).Number, 45);
  EXPECT_EQ(ErrorOf([&] { Condition("a = :p")->GetBmxExpression(); }).Number, 161);
  TBmxSqlSortSpecification spec(u"a}b", true);
  EXPECT_EQ(ErrorOf([&] { spec.GetBmxExpression(); }).Number, 45);
}

// A single tcoEqualNull factor replaces the three predicates only if both null tests are plain and
// name the two compared operands, in either order. Its text is printed afresh, so b IS NULL AND a
// IS NULL comes out with a first. Brackets under NOT stay, because without them NOT would read
// differently.
TEST(SqlCondition, OptimizeMakesNullSafeEqualityAndDissolvesBrackets) {
  struct Case {
    std::string Text;
    std::string Optimized;
    TBmxComparisonOperator FirstOperator;
  } cases[] = {
      {"a = b OR a IS NULL AND b IS NULL", "(a = b OR a IS NULL AND b IS NULL)", tcoEqualNull},
      {"a = b OR b IS NULL AND a IS NULL", "(a = b OR a IS NULL AND b IS NULL)", tcoEqualNull},
      {"NOT a <> b OR a IS NULL AND b IS NULL", "(a = b OR a IS NULL AND b IS NULL)", tcoEqualNull},
      {"a = b OR NOT a IS NULL AND b IS NULL", "a = b OR NOT a IS NULL AND b IS NULL", tcoEqual},
      {"a = b OR a IS NULL AND c IS NULL", "a = b OR a IS NULL AND c IS NULL", tcoEqual},
      {"((a = 1))", "a = 1", tcoEqual},
      {"x = 1 AND (a = 2) AND NOT (b = 3)", "x = 1 AND a = 2 AND NOT (b = 3)", tcoEqual},
      {"x = 1 OR (a = b OR a IS NULL AND b IS NULL)", "x = 1 OR (a = b OR a IS NULL AND b IS NULL)", tcoEqual},
  };
  for (const Case& c : cases) {
    auto condition = Condition(c.Text);
    condition->Optimize();
    EXPECT_EQ(Utf8(condition->GetSqlExpression()), c.Optimized) << c.Text;
    // Only the first factor is looked at. In the last case that is x = 1, hence tcoEqual although
    // an equality with nulls follows in the text.
    EXPECT_EQ(condition->GetTerm()->GetFactor()->GetOperator(), c.FirstOperator) << c.Text;
  }
  auto c = Condition("a = b OR a IS NULL AND b IS NULL");
  c->Optimize();
  EXPECT_EQ(Utf8(c->GetBmxExpression()), "(${a} = ${b} OR IsUndef(${a}) AND IsUndef(${b}))");
}

TEST(SqlCondition, DeleteFactorRemovesPredicatesAndReportsAnEmptyCondition) {
  auto c = Condition("a = 1 AND b = 2 OR c = 3");
  // A condition is a chain of terms joined by OR, and a term a chain of factors joined by AND; the
  // rest of the first term therefore starts at b = 2.
  TBmxBooleanFactor* b = c->GetTerm()->GetRest()->GetFactor();
  EXPECT_FALSE(c->DeleteFactor(b));
  EXPECT_EQ(Utf8(c->GetSqlExpression()), "a = 1 OR c = 3");
  // The factor is fetched from the tree again after the deletion. Removing the only factor of a
  // term takes the term and its OR along, which leaves c = 3.
  EXPECT_FALSE(c->DeleteFactor(c->GetTerm()->GetFactor()));
  EXPECT_EQ(Utf8(c->GetSqlExpression()), "c = 3");
  EXPECT_TRUE(c->DeleteFactor(c->GetTerm()->GetFactor()));
}

TEST(SqlCondition, LikeHasAndNullTestsAreThreeValued) {
  // Predicates on literals need no solver: NULL makes LIKE and HAS unknown.
  struct Case {
    std::string Text;
    // NOT leaves unknown as it is, and IS NULL gives true or false even for NULL. With ESCAPE '#',
    // the pattern a#%c asks for a real percent sign, so 'abc' does not match.
    TBmxBooleanResult Result;
  } cases[] = {
      {"'abc' LIKE 'a%'", tbrTrue},
      {"'abc' LIKE 'a_c'", tbrTrue},
      {"'abc' LIKE 'b%'", tbrFalse},
      {"'a%c' LIKE 'a#%c' ESCAPE '#'", tbrTrue},
      {"'abc' LIKE 'a#%c' ESCAPE '#'", tbrFalse},
      {"NULL LIKE '%'", tbrUnknown},
      {"'x' LIKE NULL", tbrUnknown},
      {"NOT NULL LIKE '%'", tbrUnknown},
      {"'abc' HAS 'bc'", tbrTrue},
      {"NULL HAS 'x'", tbrUnknown},
      {"NULL IS NULL", tbrTrue},
      {"1 IS NULL", tbrFalse},
      {"NULL IS NOT NULL", tbrFalse},
      // AND: false decides; OR: true decides; otherwise unknown.
      {"NULL LIKE 'x' AND 'a' LIKE 'b'", tbrFalse},
      {"'a' LIKE 'b' AND NULL LIKE 'x'", tbrFalse},
      {"NULL LIKE 'x' AND 'a' LIKE 'a'", tbrUnknown},
      {"NULL LIKE 'x' OR 'a' LIKE 'b'", tbrUnknown},
      {"NULL LIKE 'x' OR 'a' LIKE 'a'", tbrTrue},
      {"'a' LIKE 'b' OR 'a' LIKE 'c'", tbrFalse},
      {"NOT (NULL LIKE 'x' OR 'a' LIKE 'b')", tbrUnknown},
      {"NOT ('a' LIKE 'b' OR 'a' LIKE 'c')", tbrTrue},
  };
  for (const Case& c : cases) {
    auto condition = Condition(c.Text);
    condition->Prepare(nullptr, 0);
    // The result itself is the index into the levels, so the entry checked is the one that belongs
    // to the outcome.
    TBmxLevelArray levels;
    EXPECT_EQ(condition->DoEvaluate(levels), c.Result) << c.Text;
    EXPECT_EQ(levels[c.Result], 32767) << c.Text;  // no column was read
  }
  auto condition = Condition("'a' LIKE 'b'");
  condition->Prepare(nullptr, 0);
  // Evaluate2 packs outcome and level into one number: -1 when the condition holds, and here, for
  // a false one, the same 32767 that DoEvaluate leaves in the levels.
  EXPECT_EQ(condition->Evaluate2(), 32767);
  auto holds = Condition("'a' LIKE 'a'");
  holds->Prepare(nullptr, 0);
  EXPECT_EQ(holds->Evaluate2(), -1);
  EXPECT_TRUE(holds->Evaluate());
}

TEST(SqlExpression, ParametersTakeTheirValuesFromTheStatementsVariables) {
  // Declared before the expression, so the list outlives the factor that is given its address.
  TBmxSqlVariableList variables;
  auto e = Expression(":p");
  auto* factor = dynamic_cast<TBmxSimpleFactor*>(e->GetSingleFactor());
  factor->SetVariables(&variables);
  e->Prepare(nullptr, 0, {});
  ASSERT_NE(variables.FindVariable(u"P"), nullptr);
  TBmxVariant value;
  // Preparing with a value still unset is allowed; the error 161 comes from Calculate and names
  // the parameter with its colon.
  const TError unset = ErrorOf([&] { e->Calculate(value); });
  EXPECT_EQ(unset.Number, 161);
  EXPECT_EQ(unset.Description, ":p");
  TBmxVariant five;
  BmxVariantSetInt64Value(five, 5);
  // The value is set after Prepare and is still seen by the next Calculate, so a statement can be
  // run again with new values without preparing it anew. Names are found in either case.
  variables.FindVariable(u"p")->SetValue(five);
  e->Calculate(value);
  EXPECT_EQ(BmxVariantGetInt64(value), 5);
  // Without a variable list the parameter cannot be resolved, and Prepare itself fails.
  auto without = Expression(":q");
  EXPECT_EQ(ErrorOf([&] { without->Prepare(nullptr, 0, {}); }).Number, 50);
}

// The second argument is the escape character, 0 for none. Unescaped % and _ turn into * and ?,
// escaped ones into plain characters. A * or ? in the source has no literal form natively, so it
// is refused, even behind the escape.
TEST(SqlExpression, NativeLikePatternsKeepLiteralWildcardsOut) {
  EXPECT_EQ(Utf8(NativeLikePattern(u"a%b_c", 0)), "a*b?c");
  EXPECT_EQ(Utf8(NativeLikePattern(u"a!%b!_c!!", u'!')), "a%b_c!");
  EXPECT_EQ(ErrorOf([] { NativeLikePattern(u"a*", 0); }).Description, "*");
  EXPECT_EQ(ErrorOf([] { NativeLikePattern(u"a!?", u'!'); }).Description, "?");
  // The lower text is the fixed beginning of the pattern: #% gives a plain percent sign, and the
  // next, unescaped % ends it, hence "ab%c". A pattern that starts with a wildcard has an empty
  // one.
  EXPECT_EQ(Utf8(TSqlStdFunction::CalcLikeLower(u"ab#%c%d", u'#')), "ab%c");
  EXPECT_EQ(Utf8(TSqlStdFunction::CalcLikeLower(u"_x", 0)), "");
}

}  // namespace
}  // namespace brenmox::bmxsql
