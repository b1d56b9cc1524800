/*
 * Checks how SQL text is cut into tokens, which errors bad text raises, and what the parser's word
 * tables answer. Scan does the work for the token tests: it sets the options, hands over the text,
 * starts the parser and collects kind and text until the statement ends. Its errors are not caught
 * there, so the error tests can inspect the exception that leaves it. The table tests call static
 * members and need no parser object. The last test goes the other way and checks that names and
 * strings are written so that the scanner reads them back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"

namespace brenmox::bmxsql {
namespace {

using testing::U;
using testing::Utf8;

// The defaulted comparison covers both kind and text, so a keyword with the right kind but changed
// letter case counts as a mismatch.
struct TToken {
  TSqlTokenType Kind;
  std::string Text;
  friend bool operator==(const TToken&, const TToken&) = default;
};

// GoogleTest finds this operator through the namespace of TToken and prints kinds by name in a
// failure instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const TToken& t) {
  return os << "(" << TSqlParser::FindTokenString(t.Kind) << " '" << t.Text << "')";
}

std::vector<TToken> Scan(std::string_view text, bool positional = false, bool localDecimal = false) {
  TSqlParser parser;
  // The options have to be set before InitParsing, because that call already reads the first
  // token.
  parser.PositionalParameters = positional;
  parser.LocalDecimalSeparator = localDecimal;
  parser.SetText(U(text));
  parser.InitParsing(nullptr);
  std::vector<TToken> tokens;
  // The parser stands on the first token after InitParsing, so the current token is stored before
  // the next one is read. Text of nothing but blanks gives an empty list.
  while (parser.GetToken() != sqltEndOfStatement) {
    tokens.push_back({parser.GetToken(), Utf8(parser.GetTokenText())});
    parser.ReadNextToken();
  }
  return tokens;
}

TEST(SqlScanner, ReadsTokensAsTheLexicalRulesSay) {
  // Text is what the scanner gets, and Tokens holds the texts after quotes are taken off and
  // doubled ones reduced: 'It''s' becomes It's. A quoted word is a reference even if it spells a
  // keyword, and an unclosed string or comment runs to the end of the text without an error.
  struct Case {
    std::string Text;
    std::vector<TToken> Tokens;
  } cases[] = {
      {"SELECT*FROM t", {{sqltSelect, "SELECT"}, {sqltAsterisk, "*"}, {sqltFrom, "FROM"}, {sqltIdentifier, "t"}}},
      {"a-b", {{sqltIdentifier, "a-b"}}},
      {"a - b", {{sqltIdentifier, "a"}, {sqltMinus, "-"}, {sqltIdentifier, "b"}}},
      {"select Select", {{sqltSelect, "select"}, {sqltSelect, "Select"}}},
      {"S\u00e4le", {{sqltIdentifier, "S\u00e4le"}}},
      {"\"select\" [select] $select", {{sqltReference, "select"}, {sqltReference, "select"}, {sqltReference, "select"}}},
      {"'It''s'", {{sqltString, "It's"}}},
      {"\"a\"\"b\"", {{sqltReference, "a\"b"}}},
      {"[a b]", {{sqltReference, "a b"}}},
      {"'open string", {{sqltString, "open string"}}},
      {"12:30 31.12.2004 1_12:00", {{sqltNumber, "12:30"}, {sqltNumber, "31.12.2004"}, {sqltNumber, "1_12:00"}}},
      {"1E", {{sqltNumber, "1E"}}},
      {"2e5x", {{sqltNumber, "2e5"}, {sqltIdentifier, "x"}}},
      {"1.5e-3", {{sqltNumber, "1.5e-3"}}},
      {"a -- comment\nb", {{sqltIdentifier, "a"}, {sqltIdentifier, "b"}}},
      {"a // comment\nb", {{sqltIdentifier, "a"}, {sqltIdentifier, "b"}}},
      {"a /* ** x */ b", {{sqltIdentifier, "a"}, {sqltIdentifier, "b"}}},
      {"a /* unclosed", {{sqltIdentifier, "a"}}},
      {"a <> b != c", {{sqltIdentifier, "a"}, {sqltNotEqual, "<>"}, {sqltIdentifier, "b"}, {sqltNotEqual, "!="},
                       {sqltIdentifier, "c"}}},
      {"<= >= < > ! =", {{sqltEqualOrLess, "<="}, {sqltEqualOrGreater, ">="}, {sqltLess, "<"}, {sqltGreater, ">"},
                          {sqltExclamationMark, "!"}, {sqltEqual, "="}}},
      {"a||b", {{sqltIdentifier, "a"}, {sqltPlus, "||"}, {sqltIdentifier, "b"}}},
      {":name", {{sqltParameter, "name"}}},
      {"ASCENDING descending", {{sqltAsc, "ASCENDING"}, {sqltDesc, "descending"}}},
      {"numeric", {{sqltIdentifier, "numeric"}}},
      {" \t\r\n ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Scan(c.Text), c.Tokens) << c.Text;
}

TEST(SqlScanner, NumbersPositionalParametersAndTheLocalSeparatorFollowTheOptions) {
  // With the local separator a comma joins two numbers only when a digit follows at once. "1,5" is
  // one token, while "1, 5" is three, as is "1,5" without the option.
  EXPECT_EQ(Scan("1,5", false, true), (std::vector<TToken>{{sqltNumber, "1,5"}}));
  EXPECT_EQ(Scan("1,2,3", false, true), (std::vector<TToken>{{sqltNumber, "1,2,3"}}));
  EXPECT_EQ(Scan("1,5"), (std::vector<TToken>{{sqltNumber, "1"}, {sqltComma, ","}, {sqltNumber, "5"}}));
  EXPECT_EQ(Scan("1, 5", false, true), (std::vector<TToken>{{sqltNumber, "1"}, {sqltComma, ","}, {sqltNumber, "5"}}));
  // Positional parameters get made-up names, counted from 1 in the order of the text.
  EXPECT_EQ(Scan("? ?", true), (std::vector<TToken>{{sqltParameter, "Param1"}, {sqltParameter, "Param2"}}));
}

// One text that must fail. Rows and columns count from 1, and a carriage return with its line feed
// is one line break: in "a\r\n  %" the percent sign is at row 2, column 3.
struct TErrorCase {
  std::string Text;
  bool Positional;
  int16_t Number;
  int32_t Row;
  int32_t Column;
  // The text the error names need not be what the column points at: for "a :1" the detail is "1",
  // but column 3 is the place of the colon.
  std::string Detail;
  // The source line of the error alone, without its line break, even when the text has several
  // lines.
  std::string Line;
};

TEST(SqlScanner, ReportsBadCharactersWithTheirRowColumnAndLine) {
  const TErrorCase cases[] = {
      {"a :b", true, 45, 1, 3, ":", "a :b"},
      {"a :1", false, 45, 1, 3, "1", "a :1"},
      {"a ?", false, 45, 1, 3, "?", "a ?"},
      {"a | b", false, 45, 1, 3, "|", "a | b"},
      {"a |", false, 45, 1, 3, "|", "a |"},
      {"x\ny\nabcd#", false, 45, 3, 5, "#", "abcd#"},
      {"a {b}", false, 45, 1, 3, "{", "a {b}"},
      {"a\r\n  %", false, 45, 2, 3, "%", "  %"},
  };
  for (const TErrorCase& c : cases) {
    try {
      // Reaching the next line means that no error came; that is recorded and the loop goes on
      // with the other cases.
      Scan(c.Text, c.Positional);
      ADD_FAILURE() << c.Text << " scanned";
    } catch (const ESqlParser& e) {
      EXPECT_EQ(e.GetErrorCode(), c.Number) << c.Text;
      EXPECT_EQ(e.GetRow(), c.Row) << c.Text;
      EXPECT_EQ(e.GetColumn(), c.Column) << c.Text;
      EXPECT_EQ(e.GetDetail(), c.Detail) << c.Text;
      EXPECT_EQ(Utf8(e.GetLineText()), c.Line) << c.Text;
    }
  }
}

TEST(SqlScanner, ErrorMessagesReadAsTheyStand) {
  try {
    Scan("a\n  #");
    FAIL();
  } catch (const ESqlParser& e) {
    EXPECT_STREQ(e.what(), "SQL syntax error at row 2, column 3: The token \"#\" is not allowed here");
  }
  TSqlParser parser;
  parser.SetText(u"SELECT a FROM");
  parser.InitParsing(nullptr);
  // InitParsing stands on SELECT and this step moves to "a", at column 8. Asking for FROM there
  // must fail and name both the token expected and the one found.
  parser.ReadNextToken();
  try {
    parser.SkipToken(sqltFrom);
    FAIL();
  } catch (const EBmxSqlUnexpectedToken& e) {
    EXPECT_STREQ(e.what(), "\"FROM\" expected at row 1, column 8.\r\n\"a\" found");
    // A wrong but well-formed token has its own code, 56, apart from the 45 that bad characters
    // give.
    EXPECT_EQ(e.GetErrorCode(), 56);
    EXPECT_EQ(e.GetDetail(), "FROM");
    EXPECT_EQ(Utf8(e.GetFoundText()), "a");
  }
}

TEST(SqlScanner, TablesNameKindsTypesAndFunctions) {
  EXPECT_EQ(TSqlParser::FindTokenString(sqltIdentifier), "<identifier>");
  EXPECT_EQ(TSqlParser::FindTokenString(sqltReference), "<name of table, index, column etc.>");
  // Two spellings share this kind, and the table gives back "!=" even where the text had "<>". In
  // the same way ASC stands for ASCENDING.
  EXPECT_EQ(TSqlParser::FindTokenString(sqltNotEqual), "!=");
  EXPECT_EQ(TSqlParser::FindTokenString(sqltParameter), ":");
  EXPECT_EQ(TSqlParser::FindTokenString(sqltAsc), "ASC");
  EXPECT_EQ(TSqlParser::FindTokenString(sqltDataType), "<data type>");
  EXPECT_EQ(TSqlParser::FindDataType(u"varchar"), sqlVarChar);
  // Several words may lead to one type, so the way back need not give the same word: Numeric is
  // found as sqlDouble, whose name is DECIMAL.
  EXPECT_EQ(TSqlParser::FindDataType(u"Numeric"), sqlDouble);
  EXPECT_EQ(TSqlParser::FindDataType(u"text"), sqlNone);
  EXPECT_EQ(TSqlParser::GetSqlTypeName(sqlDouble), "DECIMAL");
  EXPECT_EQ(TSqlParser::GetSqlTypeName(sqlWChar), "WCHAR");
  EXPECT_EQ(TSqlParser::GetBmxType(sqlAutoInc), 9);
  EXPECT_EQ(TSqlParser::GetBmxType(sqlVarWChar), 18);
  // 255 is the answer for a type without a native counterpart, as sqlNone is for a word that names
  // no type.
  EXPECT_EQ(TSqlParser::GetBmxType(sqlNone), 255);
  EXPECT_EQ(TSqlParser::FindFunction(u"char_length"), sftChar_Length);
  // ABS is not in this table in any letter case, although SqlQuoteName still puts quotes round
  // Abs.
  EXPECT_EQ(TSqlParser::FindFunction(u"ABS"), sftNone);
  EXPECT_EQ(TSqlParser::FindFunction(sftMaxN), 26);
  // This overload goes from the identifier to a number and gives -1 for one without an entry.
  EXPECT_EQ(TSqlParser::FindFunction(sftTrimBoth), -1);
  EXPECT_EQ(Utf8(TSqlParser::FindComparisonString(tcoIsNotNull)), "IS NOT NULL");
  EXPECT_EQ(Utf8(TSqlParser::FindComparisonString(tcoFullTextRank)), "FULL");
  // Starting from temNone shows that a successful search writes the result. After the failed
  // search below, only the return value is checked.
  TBmxEncryptionMethod m = temNone;
  EXPECT_TRUE(TSqlParser::FindEncryptionMethod(u"fast", m));
  EXPECT_EQ(m, temClassic);
  EXPECT_TRUE(TSqlParser::FindEncryptionMethod(u"AES", m));
  EXPECT_EQ(m, temRijndael);
  EXPECT_FALSE(TSqlParser::FindEncryptionMethod(u"Twofish", m));
}

// Words of the tables are found in any letter case, and only as whole
// words; a wide character is never taken for the ASCII letter of its low
// byte.
TEST(SqlScanner, TableWordsAreFoundInAnyCaseAndOnlyWhole) {
  // Each word is asked of both tables, so a data type must also be no function and the other way
  // round. The words are UTF-16 because the wide characters could not be told from their low bytes
  // otherwise.
  struct Case {
    std::u16string Word;
    TBmxSqlType Type;
    TFunctionId Function;
  } cases[] = {
      {u"VarChar", sqlVarChar, sftNone},
      {u"VARCHAR", sqlVarChar, sftNone},
      {u"varcha", sqlNone, sftNone},
      {u"varchars", sqlNone, sftNone},
      {u"VARCHA\u0152", sqlNone, sftNone},  // low byte 0x52, "R"
      {u"CHAR_length", sqlNone, sftChar_Length},
      {u"char_lengt\u0148", sqlNone, sftNone},  // low byte 0x48, "H"
      {u"char_lengthx", sqlNone, sftNone},
      {u"", sqlNone, sftNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TSqlParser::FindDataType(c.Word), c.Type) << Utf8(c.Word);
    EXPECT_EQ(TSqlParser::FindFunction(c.Word), c.Function) << Utf8(c.Word);
  }
}

// Reserved words are found in any letter case and only whole, from the
// first of the table to the last; a wide character is never taken for the
// ASCII letter of its low byte.
TEST(SqlScanner, ReservedWordsAreFoundInAnyCaseAndOnlyWhole) {
  struct Case {
    std::u16string Word;
    std::string Found;  // the word the kind found stands for; empty: none
  } cases[] = {
      {u"ACTION", "ACTION"}, {u"action", "ACTION"}, {u"Add", "ADD"},       {u"select", "SELECT"},
      {u"SeLeCt", "SELECT"}, {u"where", "WHERE"},   {u"WHEN", "WHEN"},     {u"ACTIO", ""},
      {u"ACTIONS", ""},      {u"AAA", ""},          {u"A", ""},            {u"SELEC", ""},
      {u"SELECTS", ""},      {u"WHEREAS", ""},      {u"ZZZ", ""},          {u"SELEC\u0154", ""},  // low byte "T"
      {u"", ""},             {u"_", ""},            {u"SELECT_", ""},      {u"ORDERBY", ""},
  };
  for (const Case& c : cases) {
    // The kind is read only after a successful search, so the test asks nothing of its value when
    // no word is found.
    TSqlTokenType kind = sqltIdentifier;
    const bool found = TSqlParser::FindReservedWord(c.Word, kind);
    EXPECT_EQ(found, !c.Found.empty()) << Utf8(c.Word);
    if (found) {
      // Turning the kind back into its word proves that the search hit the right entry and not
      // just some entry.
      EXPECT_EQ(TSqlParser::FindTokenString(kind), c.Found) << Utf8(c.Word);
    }
  }
}

// Quotes are needed for reserved words, for words such as Date and count, for blanks, a leading
// digit and the empty name. "a-b" stays bare because the scanner reads it as one identifier. A
// quote inside a name is doubled.
TEST(SqlScanner, NamesAreQuotedWhereTheScannerWouldReadThemOtherwise) {
  struct Case {
    std::string Name;
    std::string Sql;
  } cases[] = {
      {"abc", "abc"},          {"a-b", "a-b"},           {"select", "\"select\""}, {"a b", "\"a b\""},
      {"Date", "\"Date\""},    {"count", "\"count\""},   {"Abs", "\"Abs\""},       {"1a", "\"1a\""},
      {"a\"b", "\"a\"\"b\""}, {"", "\"\""},             {"\u00dfa", "\"\u00dfa\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8(SqlQuoteName(U(c.Name))), c.Sql) << c.Name;
  EXPECT_EQ(Utf8(SqlColumnName(u"t.c")), "t.c");
  // The parts around the dot are quoted one by one, so only "order" gets quotes here. The path in
  // the next line is not split at its dot and is quoted as a whole.
  EXPECT_EQ(Utf8(SqlColumnName(u"t.order")), "t.\"order\"");
  EXPECT_EQ(Utf8(SqlColumnName(u"c:\\x.y")), "\"c:\\x.y\"");
  EXPECT_EQ(Utf8(SqlQuoteString(u"It's")), "'It''s'");
}

}  // namespace
}  // namespace brenmox::bmxsql
