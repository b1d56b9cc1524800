// The SQL tokenizer: commands, tokens with their types and positions, the
// errors with the line and column they name, parameters by name and by
// position, and the table of reserved words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "valdrin/foundation/tests/vldtestcodes.h"
#include "valdrin/sql/expression/vldlexer.h"

namespace valdrin {
namespace {

// The parts of a token the tests compare, copied out so that they outlive the lexer.
struct Tok {
  TTokenType Type;
  std::string Text;
  int32_t Line = 0;
  int32_t Column = 0;
};

// Runs the lexer over the whole text and returns one list of tokens per command, in order.
std::vector<std::vector<Tok>> Lex(const std::string& text, const TVldSQLParams* params = nullptr) {
  TVldLexer lexer(text, params);
  std::vector<std::vector<Tok>> commands;
  // A new lexer stands before its first command, so this call comes before any token is read.
  while (lexer.GetNextCommand()) {
    std::vector<Tok> tokens;
    TToken t;
    // The first token is the current one, read without moving; starting with GetNextToken would
    // skip it.
    for (bool more = lexer.GetCurrentToken(t); more; more = lexer.GetNextToken(t))
      tokens.push_back({t.TokenType, t.Text, t.Line, t.Column});
    commands.push_back(tokens);
  }
  return commands;
}

// Each token ends with a space, the last one too, which is why the expected texts end with one.
std::string Describe(const std::vector<Tok>& tokens) {
  std::string out;
  for (const Tok& t : tokens) out += std::string(EVldTokenType[t.Type]) + ":" + t.Text + " ";
  return out;
}

// Some expectations are easy to misread: 2147483648, one more than a signed 32-bit integer holds,
// comes out as a float; '-' between digits is a token of its own, but inside an exponent it
// belongs to the number; '!' stays part of the name before it; and an unclosed block comment runs
// to the end of the text without an error.
TEST(VldLexer, SplitsTextIntoTokensOfTheirTypes) {
  const struct {
    const char* Text;
    const char* Tokens;
  } cases[] = {
      {"SELECT a FROM t", "tktReservedWord:SELECT tktString:a tktReservedWord:FROM tktString:t "},
      {"'it''s' \"x\"", "tktQuotedString:it's tktQuotedString:x "},
      {"[Order Date]", "tktBracketedString:Order Date "},
      {"`Order`", "tktReservedWord:Order "},
      {"`a\\`b`", "tktString:a`b "},
      {"1.5e-3 1-3", "tktFloat:1.5e-3 tktInt:1 tktString:- tktInt:3 "},
      {".5 2147483648", "tktFloat:.5 tktInt:2147483648 "},
      {"T.Name", "tktString:T tktDot:. tktString:Name "},
      {"a<>b c<=d e>=f g||h", "tktString:a tktString:<> tktString:b tktString:c tktString:<= tktString:d "
                              "tktString:e tktString:>= tktString:f tktString:g tktString:|| tktString:h "},
      {"a!=b", "tktString:a! tktString:= tktString:b "},
      {"abc'd'", "tktString:abc'd' "},
      {"f(x, y)", "tktString:f tktLeftParenthesis:( tktString:x tktComma:, tktString:y tktRightParenthesis:) "},
      {"a+b*c/d", "tktString:a tktString:+ tktString:b tktString:* tktString:c tktString:/ tktString:d "},
      {"x--comment\ny", "tktString:x tktString:y "},
      {"x/* a\nb */y", "tktString:x tktString:y "},
      {"x /* never closed", "tktString:x "},
  };
  for (const auto& c : cases) {
    const auto commands = Lex(c.Text);
    // Stops the test here on a wrong count, since commands[0] is read next.
    ASSERT_EQ(commands.size(), 1u) << c.Text;
    EXPECT_EQ(Describe(commands[0]), c.Tokens) << c.Text;
  }
}

TEST(VldLexer, TokensKnowTheirLineAndColumn) {
  const auto commands = Lex("SELECT a,\n  'b c' ;\tx\r\n [y]");
  ASSERT_EQ(commands.size(), 2u);
  const std::vector<Tok>& first = commands[0];
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].Line, 1);
  EXPECT_EQ(first[0].Column, 1);
  EXPECT_EQ(first[1].Column, 8);
  EXPECT_EQ(first[2].Column, 9);
  EXPECT_EQ(first[3].Line, 2);
  EXPECT_EQ(first[3].Column, 3);
  ASSERT_EQ(commands[1].size(), 2u);
  EXPECT_EQ(commands[1][0].Line, 2);
  EXPECT_EQ(commands[1][0].Column, 11) << "the ';' and the tab count as columns";
  EXPECT_EQ(commands[1][1].Line, 3);
  EXPECT_EQ(commands[1][1].Column, 2);
}

TEST(VldLexer, SemicolonsSeparateCommandsAndEmptyOnesAreNotMade) {
  // The last two semicolons enclose and follow nothing, so only the two SELECTs count.
  EXPECT_EQ(Lex("SELECT 1; SELECT 2;;").size(), 2u);
  EXPECT_EQ(Lex("'a;b'; [c;d]").size(), 2u) << "a ';' inside quotes or brackets splits nothing";
  EXPECT_EQ(Lex("").size(), 0u);
  EXPECT_EQ(Lex("  -- only a comment\n /* and another */ ").size(), 0u);
  TVldLexer empty("", nullptr);
  EXPECT_FALSE(empty.GetNextCommand());
}

TEST(VldLexer, ErrorsNameThePlaceOfTheFault) {
  const struct {
    const char* Text;
    int32_t Code;
    const char* Message;
  } cases[] = {
      {"SELECT (a\n, (b)", 30059, "Missing symbol ')' at line 2, column 3"},
      {"a) + (b))", 30060, "Unexpected symbol ')' found at line 1, column 9"},
      {"x = 'abc", 30061, "Unterminated string at line 1, column 5"},
      {"x = [abc", 30061, "Unterminated string at line 1, column 5"},
      {"SELECT\n  12x", 30062, "Invalid numeric symbol 'x' at line 2, column 5"},
      {"1.2.3", 30062, "Invalid numeric symbol '1.2.3' at line 1, column 1"},
      {"a = :b", 30358, "Value for parameter 'b' not found"},
      {"a = ?", 30358, "Value for parameter 'Param1' not found"},
  };
  for (const auto& c : cases) {
    std::string message;
    // Constructing the lexer is enough to raise these errors; no command has to be fetched first.
    EXPECT_EQ(CodeOf([&] { TVldLexer lexer(c.Text, nullptr); }, &message), c.Code) << c.Text;
    // Cuts off the native error suffix. Without one, find gives npos and substr keeps the whole
    // message.
    EXPECT_EQ(message.substr(0, message.find(" - Native error")), c.Message) << c.Text;
  }
}

// Each '?' takes the next position, and the count runs on across commands: the one after the ';'
// is Param3. Named parameters use up no position and match in any case, while the token keeps the
// spelling of the text.
TEST(VldLexer, ParametersTakeTheirValuesByNameAndByPosition) {
  TVldSQLParams params;
  for (const char* name : {"first", "Second Name", "third"}) {
    TVldSQLParam* p = params.AddCreated();
    p->Name = name;
    p->SetDataAsString(std::string("value of ") + name);
  }
  TVldLexer lexer("a = ? AND b = ?; c = ? AND d = :\"SECOND NAME\" AND e = :Third", &params);
  std::vector<std::string> texts, values;
  while (lexer.GetNextCommand()) {
    TToken t;
    for (bool more = lexer.GetCurrentToken(t); more; more = lexer.GetNextToken(t)) {
      if (t.TokenType != tktParameter) continue;
      texts.push_back(t.Text);
      values.push_back(t.ParamValue->GetDataAsString());
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Param1", "Param2", "Param3", "SECOND NAME", "Third"}));
  EXPECT_EQ(values, (std::vector<std::string>{"value of first", "value of Second Name", "value of third",
                                              "value of Second Name", "value of third"}));

  // The copies stay the lexer's: the list may change afterwards.
  params.GetValue(0)->SetDataAsString("changed");
  // The loop above ran past the last command, so the lexer is set back. Both numbers count from 0:
  // in "a = ?" the parameter is token 2.
  lexer.SetCurrentCommandNo(0);
  lexer.SetCurrentTokenNo(2);
  TToken t;
  lexer.GetCurrentToken(t);
  EXPECT_EQ(t.ParamValue->GetDataAsString(), "value of first");
}

// With one parameter in the list the second '?' looks for Param2 and fails with the same code as
// an unknown name.
TEST(VldLexer, PositionalParameterBeyondTheListIsReportedNotRead) {
  TVldSQLParams params;
  params.AddCreated()->SetDataAsSignedInt32(1);
  std::string message;
  EXPECT_EQ(CodeOf([&] { TVldLexer lexer("a = ? OR b = ?", &params); }, &message), 30358);
  EXPECT_NE(message.find("Param2"), std::string::npos);
}

// A word's index in the table is also its TReservedWord value, so inserting or moving a word must
// be done in both places alike.
TEST(VldLexer, EveryReservedWordRoundTripsAndKeepsItsNumber) {
  for (size_t i = 0; i < VldSQLReservedWords.size(); ++i) {
    const std::string word = VldSQLReservedWords[i];
    EXPECT_EQ(FindReservedWord(word), static_cast<int32_t>(i)) << word;
    std::string lower = word;
    // Lowers ASCII letters only ('A', 65, becomes 97) and leaves digits and signs as they are,
    // whatever the locale.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    EXPECT_EQ(FindReservedWord(lower), static_cast<int32_t>(i)) << lower;
    if (word == "END-EXEC") continue;  // the lexer splits it at the minus
    TVldLexer lexer(lower, nullptr);
    lexer.GetNextCommand();
    TToken t;
    ASSERT_TRUE(lexer.GetCurrentToken(t));
    EXPECT_EQ(t.TokenType, tktReservedWord) << word;
    EXPECT_EQ(t.ReservedWord, static_cast<TReservedWord>(i)) << word;
  }
  // The loop compares the table with its own indexes and would not notice an enum out of step;
  // these named values tie words to their enumerators.
  EXPECT_EQ(FindReservedWord("LastAutoInc"), rwLAST_AUTOINC);
  EXPECT_EQ(FindReservedWord("END-EXEC"), rwEND_EXEC);
  EXPECT_EQ(FindReservedWord("ABSOLUTE"), rwABSOLUTE);
  EXPECT_EQ(FindReservedWord("RNDUP"), rwRNDUP);
  EXPECT_EQ(FindReservedWord("NOSUCHWORD"), -1);
  EXPECT_EQ(FindReservedWord("seLECT"), rwSELECT);
}

// rwNone asks whether the token is a reserved word of any kind. A backquoted one still is, but
// does not match rwSELECT; in brackets or double quotes it is neither.
TEST(VldLexer, QuotedReservedWordsNameNoWord) {
  TVldLexer lexer("select `select` [select] \"select\"", nullptr);
  lexer.GetNextCommand();
  std::vector<bool> any, exact;
  TToken t;
  for (bool more = lexer.GetCurrentToken(t); more; more = lexer.GetNextToken(t)) {
    any.push_back(IsReservedWord(t, rwNone));
    exact.push_back(IsReservedWord(t, rwSELECT));
  }
  EXPECT_EQ(any, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(exact, (std::vector<bool>{true, false, false, false}));
}

TEST(VldLexer, NavigationStopsAtTheEndOfACommand) {
  TVldLexer lexer("a b; c", nullptr);
  ASSERT_TRUE(lexer.GetNextCommand());
  TToken t;
  // Looking ahead fills the token but leaves the position at 0, as the check below shows.
  EXPECT_TRUE(lexer.LookNextToken(t));
  EXPECT_EQ(t.Text, "b");
  EXPECT_EQ(lexer.GetCurrentTokenNo(), 0);
  EXPECT_TRUE(lexer.GetNextToken(t));
  // Running off the end clears the token and leaves no current one, until SetCurrentTokenNo puts
  // the position back inside the command.
  EXPECT_FALSE(lexer.GetNextToken(t));
  EXPECT_EQ(t.TokenType, tktNone);
  EXPECT_TRUE(t.Text.empty());
  EXPECT_FALSE(lexer.GetCurrentToken(t));
  EXPECT_TRUE(lexer.SetCurrentTokenNo(0));
  // The search starts after the current token: from "a" it finds "b", though "a" has the type too.
  EXPECT_TRUE(lexer.GetNextSpecifiedToken(t, {tktString}));
  EXPECT_EQ(t.Text, "b");
  EXPECT_FALSE(lexer.GetNextSpecifiedToken(t, {tktString}));
  // Moves on to "c". The failed call after it leaves that command as well, so no current token
  // remains.
  ASSERT_TRUE(lexer.GetNextCommand());
  EXPECT_FALSE(lexer.GetNextCommand());
  EXPECT_FALSE(lexer.GetCurrentToken(t));
}

TEST(VldLexer, DumpListsCommandsAndTokenDetails) {
  TVldLexer lexer("a;\n(1)", nullptr);
  // Without details each token is its bare text on a line of its own, and commands are numbered
  // from 1.
  EXPECT_EQ(lexer.Test(false), "Number of commands: 2\r\nCommand #1:\r\na\r\nCommand #2:\r\n(\r\n1\r\n)\r\n");
  const std::string details = lexer.Test(true);
  // Searched for as parts of the dump, so the other tokens' details need not be spelled out here.
  EXPECT_NE(details.find("a\r\nType = tktString\r\nReservedWord = None\r\nLine = 1\r\nColumn = 1\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(details.find("1\r\nType = tktInt\r\nReservedWord = None\r\nLine = 2\r\nColumn = 2\r\n"),
            std::string::npos);
}

TEST(VldLexer, ParameterNamesCompareIgnoringCase) {
  TVldSQLParams params;
  // The literal is split because 'e' is a hex digit and would otherwise be read as part of the
  // escape. F6 and D6 are the two cases of one letter in Windows-1252; DF has no capital there and
  // stays the same in both spellings.
  params.AddCreated()->Name = "Gr\xF6\xDF" "e";  // Windows-1252
  EXPECT_EQ(params.GetParamByName("GR\xD6\xDF" "E"), params.GetValue(0));
  EXPECT_EQ(params.GetParamByName("other"), nullptr);
  // An unknown name gives a null pointer, but an index past the end raises an error: the list
  // holds one entry, so 1 is already too far.
  EXPECT_EQ(CodeOf([&] { params.GetValue(1); }), 10413);
}

}  // namespace
}  // namespace valdrin
