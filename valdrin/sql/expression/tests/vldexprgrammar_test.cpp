// The grammar of conditions and values: the trees that texts parse into,
// and the errors, with codes, tokens, lines and columns, of texts that do
// not parse.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "valdrin/foundation/tests/vldtestcodes.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/sql/expression/tests/vldsqltestsupport.h"
#include "valdrin/sql/expression/vldexpressions.h"

namespace valdrin {
namespace {

using testing::Show;
using vldexpressions::TVldExpression;

// A node of the tests' own: what the statement layer would make of an
// aggregate or a nested query.
class TStubNode : public TVldExprNodeSubqueryBase {
public:
  // In the initializer, the Label being moved is the parameter, which hides the member of the same
  // name. Dump prints this label in place of an operator.
  explicit TStubNode(std::string Label) : Label(std::move(Label)) {}
  TVldVariant* GetDataValue() override { return &Value; }
  // This and the two answers below are fixed, because the tests that use stubs look at the shape
  // of trees and never evaluate them.
  bool Exists() override { return true; }
  bool IsValueIn(const TVldVariant&) override { return true; }
  bool QuantifiedCompare(TVldDataOperator, TVldQuantifier, const TVldVariant&) override { return true; }
  std::string Label;
};

// The callback is asked about nodes first and returns nullopt to leave one to the general printer.
// It calls this Dump again for a stub's argument, so stubs further down are recognized too. One
// operand is enough, as an aggregate stub gets at most one.
std::string Dump(const TVldExprNode* node) {
  return testing::Dump(node, [](const TVldExprNode* n) -> std::optional<std::string> {
    const auto* stub = dynamic_cast<const TStubNode*>(n);
    if (!stub) return std::nullopt;
    std::string out = stub->Label;
    if (!n->Operands.empty()) out += "(" + Dump(n->Operands[0].get()) + ")";
    return out;
  });
}

// Goes through the filter entry with case folding off. Parse errors pass through as exceptions,
// which the error tests catch with CodeOf.
std::string ParseCondition(const std::string& text, bool partial = false) {
  TVldExpression expression;
  expression.ParseForFilter(nullptr, text, false, partial);
  return Dump(expression.RootNode.get());
}

// The value entry may stop before the end of the text, so leftovers are reported first and hide
// whatever tree was built. "nothing" means the text was used up without giving a tree.
std::string ParseValue(const std::string& text) {
  TVldLexer lexer(text, nullptr);
  lexer.GetNextCommand();
  TVldExpression expression;
  expression.ParseForValueExpression(nullptr, &lexer);
  TToken rest;
  if (lexer.GetCurrentToken(rest)) return "unparsed from '" + rest.Text + "'";
  return expression.RootNode ? Dump(expression.RootNode.get()) : "nothing";
}

// Installs stub aggregates and subqueries: a subquery takes the tokens up
// to the parenthesis that closes the text around it.
class WithStatementServices : public ::testing::Test {
protected:
  // The services are global, so they are installed before each test of this fixture and cleared
  // after it. The plain tests rely on that: COUNT(*) must raise 30035 there.
  WithStatementServices() {
    TVldExpressionServices services;
    services.CreateAggregate = [](TVldDataOperator Op, std::unique_ptr<TVldExprNode> Argument, bool Distinct) {
      // SUM(DISTINCT a) is labelled SUMDISTINCT. COUNT(*) comes without an argument and gets no
      // operand.
      auto node = std::make_unique<TStubNode>(std::string(testing::kOperatorLabels[Op]) + (Distinct ? "DISTINCT" : ""));
      if (Argument) node->AddOperand(std::move(Argument));
      return std::unique_ptr<TVldExprNode>(std::move(node));
    };
    services.CreateSubquery = [](bool OneField, bool OneRow, TVldDataSet*, TVldLexer& Lexer) {
      int depth = 0;
      TToken t;
      // Starts on the current token, the first after the opening parenthesis. An inner pair takes
      // depth from 0 to 1 and back; a closing parenthesis met at depth 0 belongs to the text
      // around the subquery, so the loop stops with the lexer still on it for the parser to
      // consume.
      for (bool more = Lexer.GetCurrentToken(t); more; more = Lexer.GetNextToken(t)) {
        if (t.TokenType == tktLeftParenthesis) ++depth;
        if (t.TokenType == tktRightParenthesis && depth-- == 0) break;
      }
      // The letters f and r record the one-field and one-row flags, so the expected trees also
      // show what the parser asked for.
      return std::make_unique<TStubNode>(std::string("SUBQ") + (OneField ? "f" : "") + (OneRow ? "r" : ""));
    };
    SetVldExpressionServices(services);
  }
  ~WithStatementServices() override { SetVldExpressionServices({}); }
};

TEST(VldExprGrammar, ConditionsParseIntoTheirTrees) {
  // AND chains are flattened into one node, while OR stays a nest of pairs. In the third row D
  // comes first, because the operands of the parenthesized AND are added after the plain one. IS
  // TRUE and IS NOT FALSE vanish from the tree. LIKE becomes a prefix comparison when its one
  // wildcard is a closing % and there is no ESCAPE; 'S_m%' and 'a%b%' stay LIKE. Commas in an IN
  // list are optional: 1, 2 3 gives three items.
  const struct {
    const char* Text;
    const char* Tree;
  } cases[] = {
      {"A = 1 AND B = 2 AND C = 3", "AND(=(A,int:1),=(B,int:2),=(C,int:3))"},
      {"A = 1 OR B = 2 OR C = 3", "OR(OR(=(A,int:1),=(B,int:2)),=(C,int:3))"},
      {"(A = 1 AND (B = 2 AND C = 3)) AND D = 4", "AND(=(D,int:4),=(A,int:1),=(B,int:2),=(C,int:3))"},
      {"A = 1 OR B = 2 AND C = 3", "OR(=(A,int:1),AND(=(B,int:2),=(C,int:3)))"},
      {"NOT A = 1", "NOT(=(A,int:1))"},
      {"NOT (A = 1 OR B)", "NOT(OR(=(A,int:1),B))"},
      {"X IS TRUE", "X"},
      {"X IS NOT TRUE", "NOT(X)"},
      {"X IS FALSE", "NOT(X)"},
      {"X IS NOT FALSE", "X"},
      {"X IS UNKNOWN", "ISNULL(X)"},
      {"X IS NOT UNKNOWN", "ISNOTNULL(X)"},
      {"X IS NULL", "ISNULL(X)"},
      {"(X) IS NOT NULL", "ISNOTNULL(X)"},
      {"X IN (1, 2 3)", "IN(X,int:1,int:2,int:3)"},
      {"X NOT IN ('a', NULL)", "NOTIN(X,str:a,NULL)"},
      {"X BETWEEN 1 AND 5 AND Y", "AND(BETWEEN(X,int:1,int:5),Y)"},
      {"X NOT BETWEEN A AND B", "NOTBETWEEN(X,A,B)"},
      {"Name LIKE 'Sm%'", "=~(Name,str:Sm)"},
      {"Name NOT LIKE 'Sm%'", "<>~(Name,str:Sm)"},
      {"Name LIKE 'S_m%'", "LIKE(Name,str:S_m%)"},
      {"Name LIKE '%m'", "LIKE(Name,str:%m)"},
      {"Name LIKE 'a%b%'", "LIKE(Name,str:a%b%)"},
      {"Name LIKE 'a%' ESCAPE '!'", "LIKE<!>(Name,str:a%)"},
      {"Name = ''", "ISNULL(Name)"},
      {"'' <> Name", "ISNOTNULL(Name)"},
      {"`Order` = 1 AND [Order] = 2 AND \"Order\" = 3", "AND(=(Order,int:1),=(Order,int:2),=(str:Order,int:3))"},
      {"T.Name >= 'x'", ">=(T.Name,str:x)"},
      {"TRUE", "bool:True"},
      {"Active", "Active"},
      {"(A + 1) * 2 > B", ">(MUL(ADD(A,int:1),int:2),B)"},
      {"(A = 1) AND (B)", "AND(=(A,int:1),B)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCondition(c.Text), c.Tree) << c.Text;
}

TEST(VldExprGrammar, PartialCompareDropsTheStarAndComparesThePrefix) {
  // The star counts just in partial mode, and a text without one is still compared whole: 'Smith'
  // keeps the plain =.
  EXPECT_EQ(ParseCondition("Name = 'Smith*'", true), "=~(Name,str:Smith)");
  EXPECT_EQ(ParseCondition("Name = 'Smith*'", false), "=(Name,str:Smith*)");
  EXPECT_EQ(ParseCondition("Name = 'Smith'", true), "=(Name,str:Smith)");
}

TEST(VldExprGrammar, ComparisonsWithTextsAndNullsSortNullsLow) {
  // Filters compare a text or date field with a constant with nulls sorting
  // low; comparisons of numbers treat a null as unknown.
  const struct {
    // A literal NULL is an exception to the rule for numbers: Amount = NULL does not treat nulls
    // as unknown, so it holds for a null Amount.
    const char* Text;
    bool NullsUnknown;
  } cases[] = {
      {"Name > 'a'", false}, {"'a' < Name", false}, {"D > DATE '2008-01-01'", false},
      {"Amount > 5", true},  {"A > B", true},       {"'a' = NULL", false},
      {"Amount = NULL", false},
  };
  for (const auto& c : cases) {
    TVldExpression expression;
    expression.ParseForFilter(nullptr, c.Text, false, false);
    const auto* comparison = dynamic_cast<const TVldExprNodeComparison*>(expression.RootNode.get());
    // Fatal, because the next line reads through the pointer, which is null if the root is some
    // other kind of node.
    ASSERT_NE(comparison, nullptr) << c.Text;
    EXPECT_EQ(comparison->NullsUnknown, c.NullsUnknown) << c.Text;
  }
}

TEST(VldExprGrammar, ValuesParseIntoTheirTrees) {
  // Subtraction has no node of its own: a + b - c is one ADD whose last operand is SUB(c). + turns
  // into CONCAT for two texts but stays ADD for Name + 1. The literal 2147483647 is already
  // 64-bit, one below it is still 32-bit. A CASE lists its operand, then WHEN and THEN in pairs,
  // then ELSE. Date patterns are not operands and do not show. Tree is a std::string because one
  // row builds in the number of rwHALFUP.
  const struct {
    const char* Text;
    std::string Tree;
  } cases[] = {
      {"1 + 2 * 3", "ADD(int:1,MUL(int:2,int:3))"},
      {"a - b", "ADD(a,SUB(b))"},
      {"a + b - c", "ADD(a,b,SUB(c))"},
      {"a * b / c", "DIV(MUL(a,b),c)"},
      {"-a * -1", "MUL(SUB(a),SUB(int:1))"},
      {"'a' || 'b'", "CONCAT(str:a,str:b)"},
      {"'a' + 'b'", "CONCAT(str:a,str:b)"},
      {"Name + 1", "ADD(Name,int:1)"},
      {"a || b || c", "CONCAT(a,b,c)"},
      {"2147483646", "int:2147483646"},
      {"2147483647", "int64:2147483647"},
      {"1.5", "dbl:1.5"},
      {"1e3", "dbl:1000"},
      {"SYSDATE - 1 - 2", "ADD(SYSDATE,SUB(int:1),SUB(int:2))"},
      {"NOW + 1 * 2", "ADD(SYSDATE,MUL(int:1,int:2))"},
      {"DATE '2008-06-12' + 1", "ADD(date:2008-06-12,int:1)"},
      {"CAST(x AS VARCHAR(10))", "CAST<STRING>(x,int:10)"},
      {"CAST(x, INTEGER)", "CAST<INTEGER>(x)"},
      {"CAST(NULL AS DATE)", "CAST<DATE>(NULL)"},
      {"SUBSTRING('abcdef' FROM 2 FOR 3)", "SUBSTRING(str:abcdef,int:2,int:3)"},
      {"SUBSTRING('abcdef', 2, 3)", "SUBSTRING(str:abcdef,int:2,int:3)"},
      {"SUBSTRING(Name, 2)", "SUBSTRING(Name,int:2)"},
      {"ROUND(x, 2, HALFUP)", "ROUND(x,int:2,int:" + std::to_string(rwHALFUP) + ")"},
      {"ROUND(x)", "ROUND(x)"},
      {"POWER(2, 10)", "POWER(int:2,int:10)"},
      {"POS('c' IN 'abc')", "POS(str:c,str:abc)"},
      {"EXTRACT(MONTH FROM d)", "EXTRACT<1>(d)"},
      {"UPPER(TRIM(n))", "UPPER(TRIM(n))"},
      {"LENGTH(n) + 1", "ADD(LENGTH(n),int:1)"},
      {"COALESCE(a, NULL, 3)", "COALESCE(a,NULL,int:3)"},
      {"CASE a WHEN 1 THEN 'x' WHEN 2 THEN 'y' ELSE 'z' END", "CASE(a,int:1,str:x,int:2,str:y,str:z)"},
      {"CASE WHEN a > 1 THEN 1 END", "CASEWHEN(>(a,int:1),int:1)"},
      {"TODATE('12.06.2008', 'DD.MM.YYYY')", "TODATE(str:12.06.2008)"},
      {"TOSTRING(d, 'YYYY')", "TOSTRING(d)"},
      {"MIMETOBIN('QUJD')", "MIMETOBIN(str:QUJD)"},
      {"ROWNUM", "ROWNUM"},
      {"(('a'))", "str:a"},
      {"((('a') || 'b') || 'c')", "CONCAT(CONCAT(str:a,str:b),str:c)"},
      // No concatenation that drops an operand it cannot read.
      {"'a' || LENGTH('x')", "unparsed from '||'"},
      {"'a' || (LENGTH('x'))", "CONCAT(str:a,LENGTH(str:x))"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseValue(c.Text), c.Tree) << c.Text;
}

TEST(VldExprGrammar, ParametersBecomeConstantsOfTheirValues) {
  // Parameters are matched to the question marks by position, so the order of these calls must
  // follow the text below.
  TVldSQLParams params;
  params.AddCreated()->SetDataAsSignedInt32(7);
  params.AddCreated()->SetDataAsString("abc");
  params.AddCreated()->SetDataAsBoolean(true);
  TVldSQLParam* date = params.AddCreated();
  date->SetDataAsTDate(EncodeDate(2008, 6, 12));
  params.AddCreated()->Clear(bftDouble);
  // All five conditions hold for the values above: 7 + 1 is 8, the texts agree, the third is true,
  // 12 June less a day is after 10 June, and the last one is null.
  TVldLexer lexer("? + 1 = 8 AND ? = 'abc' AND ? AND ? - 1 > DATE '2008-06-10' AND ? IS NULL", &params);
  lexer.GetNextCommand();
  TVldExpression expression;
  expression.ParseForBooleanExpression(nullptr, &lexer);
  EXPECT_EQ(Dump(expression.RootNode.get()),
            "AND(=(ADD(int:7,int:1),int:8),=(str:abc,str:abc),bool:True,>(ADD(date:2008-06-12,SUB(int:1)),"
            "date:2008-06-10),ISNULL(NULL))");
  EXPECT_TRUE(expression.GetResult());
}

TEST(VldExprGrammar, ErrorsNameTheOffendingTokenAndItsPlace) {
  // Lines and columns count from 1. When the text ends too early, the place given is that of the
  // last token: in A = 1 AND it is column 7, where AND starts. The code matters as well as the
  // message, since similar messages have different codes: 30066 at the start, 30069 after AND and
  // 30070 after OR.
  const struct {
    const char* Text;
    int32_t Code;
    const char* Message;
  } cases[] = {
      {"FROM", 30066, "Boolean expression expected, but 'FROM' found at line 1, column 1"},
      {"A = 1 AND", 30069, "Boolean expression expected, but '' found at line 1, column 7"},
      {"A = 1 OR\n FROM", 30070, "Boolean expression expected, but 'FROM' found at line 2, column 2"},
      {"X IS BLUE", 30067, "Token 'TRUE, FALSE or UNKNOWN' expected, but 'BLUE' found at line 1, column 6"},
      {"(A = 1 B)", 30064, "Unexpected token 'B' found at line 1, column 8"},
      {"A = 1 B", 30064, "Unexpected token 'B' found at line 1, column 7"},
      {"A = 1; B = 2", 30064, "Unexpected token 'B' found at line 1, column 8"},
      {"A * = 2", 30064, "Unexpected token '=' found at line 1, column 5"},
      {"A = 2 /", 30063, "Unexpected end of SQL command found at line 1, column 7"},
      {"EXTRACT(WEEK FROM d) = 1", 20278,
       "Token 'YEAR or MONTH or DAY or HOUR or MINUTE or SECOND' expected, but 'WEEK' found at line 1, column 9"},
      {"EXTRACT(TIME FROM d) = 1", 20279,
       "Token 'YEAR or MONTH or DAY or HOUR or MINUTE or SECOND' expected, but 'TIME' found at line 1, column 9"},
      {"CAST(x AS NOSUCHTYPE) = 1", 30077, "Cannot convert an expression to specified type: 'Unknown'"},
      {"CAST(x AS BLOB) = 1", 30077, "Cannot convert an expression to specified type: 'BLOB'"},
      {"SUBSTRING('abc' 2) = 'a'", 30100, "Token ',' or 'from' expected, but '2' found at line 1, column 17"},
      {"SUBSTRING('abc', 2 3) = 'a'", 30103, "Token ')' or ',' or 'FOR' expected, but '3' found at line 1, column 20"},
      {"ROUND(x, 2, 5) = 1", 30505,
       "Token 'HALFEVEN, HALFPOS, HALFNEG, HALFDOWN, HALFUP, RNDNEG, RNDPOS, RNDDOWN or RNDUP' expected, but '5' "
       "found at line 1, column 13"},
      {"ROUND(x, 2, SELECT) = 1", 30505,
       "Token 'HALFEVEN, HALFPOS, HALFNEG, HALFDOWN, HALFUP, RNDNEG, RNDPOS, RNDDOWN or RNDUP' expected, but "
       "'SELECT' found at line 1, column 13"},
      {"ROUND(x, 2 = 1)", 30506, "Token ')' expected, but '=' found at line 1, column 12"},
      {"COALESCE() = 1", 20276, "COALESCE arguments are missing at line 1, column 10"},
      {"COALESCE(1, FROM) = 1", 30064, "Unexpected token 'FROM' found at line 1, column 13"},
      {"COALESCE 1 = 1", 20275, "Token '(' expected, but '1' found at line 1, column 10"},
      {"DATE 5 = d", 20283, "Date string expected \"YYYY-MM-DD\", but found \"5\" at line 1, column 6"},
      {"DATE '2008-13-01' = d", 20284, "Token 'YYYY-MM-DD' expected, but '2008-13-01' found at line 1, column 6"},
      {"TIME '25:00:00' = d", 20286, "Token 'HH:MM:SS' expected, but '25:00:00' found at line 1, column 6"},
      {"TIMESTAMP 'x' = d", 20288, "Token 'YYYY-MM-DD' expected, but 'x' found at line 1, column 11"},
      {"UPPER() = 'A'", 30092, "String argument expected for function 'UPPER', but ')' found at line 1, column 7"},
      {"POWER(2 3) = 8", 20267, "comma (\",\") expected but not found at line 1, column 9"},
      {"SQRT(4 = 2)", 20263, "Token ')' expected, but '=' found at line 1, column 8"},
      {"LENGTH 'a' = 1", 30083, "Token '(' expected, but 'a' found at line 1, column 8"},
      {"POS('a' 'b') = 1", 30080, "Token ',' or 'IN' expected, but 'b' found at line 1, column 9"},
      {"Name LIKE 'a' ESCAPE 'ab'", 20294,
       "Invalid escape character length (should be a single character) at line 1, column 22"},
      {"MIMETOBIN(5) = 'a'", 30480,
       "String argument expected for function 'MimeToBin()', but '5' found at line 1, column 11"},
      {"TODATE('1', 5) = d", 30109, "Const DateFormat string expected, but '5' found at line 1, column 13"},
      {"CASE a WHEN 1 THEN 2 = 1", 30472, "Token 'END' expected, but '=' found at line 1, column 22"},
      {"CASE WHEN THEN 1 END = 1", 30474,
       "Search Condition for CASE function expected, but 'THEN' found at line 1, column 11"},
      {"COUNT(*) > 1", 30035, "Not implemented yet"},
      {"", 30119, "Blank SQL command"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(CodeOf([&] { ParseCondition(c.Text); }, &message), c.Code) << c.Text;
    // Compares the part before the native error suffix, since the code in it was checked on the
    // line above.
    EXPECT_EQ(message.substr(0, message.find(" - Native error")), c.Message) << c.Text;
  }
}

TEST(VldExprGrammar, DeepNestingIsRefusedAndModerateNestingIsQuick) {
  // Wraps the inner text in the given number of parenthesis pairs.
  auto nested = [](int depth, const std::string& inner) {
    return std::string(static_cast<size_t>(depth), '(') + inner + std::string(static_cast<size_t>(depth), ')');
  };
  // An opening parenthesis may start a condition or a value. A parser that tried both anew at each
  // level would need about 2^30, a billion, attempts here, and the test would not finish in
  // reasonable time.
  EXPECT_EQ(ParseCondition(nested(30, "'a'") + " = " + nested(30, "'a' || 'b'")).substr(0, 3), "=(s");
  EXPECT_EQ(ParseCondition(nested(20, "A = 1")), "=(A,int:1)");
  // The limit lies somewhere above the 30 levels accepted before and applies to nested values as
  // well as to nested conditions.
  EXPECT_EQ(CodeOf([&] { ParseCondition(nested(150, "1") + " = 1"); }), 30508);
  EXPECT_EQ(CodeOf([&] { ParseCondition(nested(150, "A = 1")); }), 30508);
}

TEST_F(WithStatementServices, AggregatesAndSubqueriesComeFromTheStatementLayer) {
  // The suffix shows what each place asks of a subquery: IN, ALL and SOME want one field, a
  // comparison operand one field and one row, EXISTS neither. SOME is stored as ANY, and EXISTS
  // accepts extra parentheses.
  const struct {
    const char* Text;
    const char* Tree;
  } cases[] = {
      {"COUNT(*) > 1", ">(COUNTALL,int:1)"},
      {"SUM(DISTINCT a + 1) = COUNT(b)", "=(SUMDISTINCT(ADD(a,int:1)),COUNT(b))"},
      {"MAX DISTINCT (a) > 1", ">(MAXDISTINCT(a),int:1)"},
      {"X IN (SELECT a FROM t)", "IN(X,SUBQf)"},
      {"EXISTS ((SELECT a FROM t))", "EXISTS(SUBQ)"},
      {"5 > ALL (SELECT a FROM t)", ">ALL(int:5,SUBQf)"},
      {"5 <= SOME (SELECT a FROM t)", "<=ANY(int:5,SUBQf)"},
      {"(SELECT a FROM t) = 1", "=(SUBQfr,int:1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCondition(c.Text), c.Tree) << c.Text;
  // Here and on the next line a doubled parenthesis may close right after the subquery or go on
  // with + 1, and both must give the same tree.
  EXPECT_EQ(ParseValue("((SELECT a FROM t)) + 1"), "ADD(SUBQf,int:1)");
  EXPECT_EQ(ParseValue("((SELECT a FROM t) + 1)"), "ADD(SUBQf,int:1)");

  std::string message;
  // The stub stops at the parenthesis that closes the subquery, so the stray x at column 27 is the
  // first token out of place.
  EXPECT_EQ(CodeOf([&] { ParseCondition("EXISTS ((SELECT a FROM t) x)"); }, &message), 30492);
  EXPECT_EQ(message.substr(0, message.find(" - Native")), "Missing symbol ')' at line 1, column 27");
  // The three ways an aggregate can be malformed have their own codes: no closing parenthesis, no
  // opening one, and no argument.
  EXPECT_EQ(CodeOf([&] { ParseCondition("COUNT(* = 1)"); }), 30073);
  EXPECT_EQ(CodeOf([&] { ParseCondition("SUM a = 1"); }), 30074);
  EXPECT_EQ(CodeOf([&] { ParseCondition("SUM() = 1"); }), 30102);
}

TEST(VldExprGrammar, ValueEntryLeavesTheLexerOnTheFirstTokenNotConsumed) {
  TVldLexer lexer("a + 1 FROM t", nullptr);
  lexer.GetNextCommand();
  TVldExpression expression;
  // Does not insist on the end of the text, so a caller can go on parsing at FROM from where the
  // lexer was left.
  expression.ParseForValueExpression(nullptr, &lexer);
  EXPECT_EQ(Dump(expression.RootNode.get()), "ADD(a,int:1)");
  TToken t;
  ASSERT_TRUE(lexer.GetCurrentToken(t));
  EXPECT_EQ(t.Text, "FROM");

  TVldLexer empty("FROM", nullptr);
  empty.GetNextCommand();
  // A token that cannot start a value leaves the root null and raises nothing, so the caller has
  // to check it. The tree of the earlier parse is dropped as well.
  expression.ParseForValueExpression(nullptr, &empty);
  EXPECT_EQ(expression.RootNode, nullptr) << "no value expression, and no error";
  // Moves the lexer past its single token. With no current token both entries raise, each with its
  // own code, unlike the quiet null root for a token that does not fit.
  empty.SetCurrentTokenNo(5);
  EXPECT_EQ(CodeOf([&] { expression.ParseForValueExpression(nullptr, &empty); }), 30136);
  EXPECT_EQ(CodeOf([&] { expression.ParseForBooleanExpression(nullptr, &empty); }), 30118);
}

}  // namespace
}  // namespace valdrin
