/*
 * Checks the parser that splits a module's source text into an outline of commands, and the
 * composer that turns an outline back into text. Helpers feed a text to a parser through a stream,
 * compose a module, dump it as one comparable string, or catch the error a text raises. The tests
 * go from whole modules through syntax errors and parameter lists to editing a parsed module. The
 * last ones call free functions for identifiers, single tokens and numbers, which need no parser.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <sstream>
#include <string>
#include <vector>

#include "brenmox/expr/easypars.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/mrvutils.h"

namespace brenmox::easypars {
namespace {

TMrvMemoryStream StreamOf(std::string_view text) {
  return TMrvMemoryStream(std::vector<uint8_t>(text.begin(), text.end()));
}

// The parser is given the address of the local stream, so the stream is declared first and
// outlives it. The returned module is used after both are gone and must not depend on them.
std::unique_ptr<TEasyModule> Parse(std::string_view text, bool strict = false) {
  TMrvMemoryStream stream = StreamOf(text);
  TEasyParser parser;
  parser.Strict = strict;
  parser.SetInput(&stream);
  return parser.ParseModule();
}

std::string Compose(const TEasyModule& module) {
  TMrvMemoryStream out;
  TEasyParser parser;
  parser.ComposeModule(out, module);
  return std::string(reinterpret_cast<const char*>(out.GetMemory()), size_t(out.GetSize()));
}

// Everything an outline holds, as one text, so that two outlines compare.
std::string Dump(const TEasyModule& module) {
  // FirstLine and EndKeyword are not part of the dump. Composing can join lines, as it does with a
  // LIBRARY on a line of its own, and that moves the line numbers of the procedures after it.
  std::ostringstream s;
  for (const auto& command : module.Commands) {
    s << "[" << int(command->Kind) << "/" << command->LineBreaks << "] ";
    if (const auto* u = dynamic_cast<const TEasyUsesCommand*>(command.get())) {
      s << (u->Include ? "include" : "uses");
      for (const std::string& m : u->Modules) s << " " << m;
    } else if (const auto* p = dynamic_cast<const TEasyProcedure*>(command.get())) {
      s << (p->External ? "external " : "procedure ") << p->Name << " -> " << p->ResultType << " (";
      for (const TEasyParameter& a : p->Parameters) {
        s << a.Name << ":" << a.TypeId << "/" << int(a.Options) << "/" << a.Dimensions;
        for (int32_t d = 0; d < a.Dimensions; ++d) s << "," << a.Bounds[size_t(d)];
        s << ";";
      }
      s << ") {" << (p->Body ? p->Body->Text : "") << "}";
    } else if (const auto* c = dynamic_cast<const TEasyComment*>(command.get())) {
      for (const std::string& line : c->Lines) s << "|" << line;
    } else if (const auto* d = dynamic_cast<const TEasyDotCommand*>(command.get())) {
      for (const auto& e : d->Entries) s << e.Name << "=" << e.Value << " ";
    } else if (const auto* k = dynamic_cast<const TEasyConstCommand*>(command.get())) {
      s << k->Name << "=" << k->Value;
    }
    s << "\n";
  }
  return s.str();
}

// The error a text raises: number and detail.
std::pair<int32_t, std::string> ErrorOf(std::string_view text, bool strict = false) {
  // Only EParser is caught; another exception leaves the function and fails the test. Number 0
  // stands for a text read without error.
  try {
    Parse(text, strict);
  } catch (const EParser& e) {
    return {e.ErrorNumber, e.GetMessage()};
  }
  return {0, ""};
}

// Read as 11 commands, since the two comment lines at the top form one. Inserting a line here
// shifts the indexes and the line number that the tests below expect.
const char* const kEnglish =
    "..Orders module\r\n"
    "..two comment lines\r\n"
    "\r\n"
    ".EC 1, AK\r\n"
    "USES Tools, lib\\Dates.mod;\r\n"
    "INCLUDE Common\r\n"
    "CONST Limit = 100;\r\n"
    "CONST Title = 'Orders';\r\n"
    "..what Total does\r\n"
    "PROCEDURE Total(a, b: Integer; VAR c: String[]; m: Real[3, 4]): Real;\r\n"
    "  VAR x: Real;\r\n"
    "  x := a + b; ..a comment in the body\r\n"
    "\r\n"
    "  Total := x\r\n"
    "  ENDPROC;\r\n"
    "\r\n"
    "DLLPROC Beep(Hz: Integer): Integer; LIBRARY 'sound.so';\r\n"
    "DLLPROC Tick: Integer\r\n"
    "LIBRARY \"clock.so\"\r\n"
    "PROCEDURE Main\r\n"
    "Total(1, 2)\r\n"
    "ENDPROC\r\n";

// Mixes upper, lower and capitalised keywords and ends without a line break. The literals are
// split after 0xDF because the "e" that follows would be read as part of the hex escape.
const char* const kGerman =
    "..Modul\r\n"
    "uses Werkzeug;\r\n"
    "Prozedur Summe(VAR Wert: Integer; Gr\xF6\xDF" "e: Number): Integer\r\n"
    "Summe := Wert * Gr\xF6\xDF" "e\r\n"
    "endproz;\r\n"
    "PROZEDUR Leer;\r\n"
    "ENDPROZ";

TEST(OutlineTest, ParseComposeParseKeepsTheOutlineInBothLanguages) {
  for (const char* text : {kEnglish, kGerman}) {
    // Outlines are compared here, not source texts, since composing rewrites the source: "a, b:
    // Integer" comes out as two separate parameters. The composed text itself has to stay the same
    // when it is parsed and composed again.
    const auto first = Parse(text);
    const std::string composed = Compose(*first);
    const auto second = Parse(composed);
    EXPECT_EQ(Dump(*first), Dump(*second)) << composed;
    // Composing again changes nothing more.
    EXPECT_EQ(Compose(*second), composed);
  }
}

TEST(OutlineTest, ReadsEveryKindOfCommand) {
  const auto module = Parse(kEnglish);
  ASSERT_EQ(module->GetCountCommands(), 11);
  EXPECT_EQ(module->GetComment(), "Orders moduletwo comment lines");
  // The comment's last line end and the empty line after it make two breaks; the break between its
  // two lines is not counted.
  EXPECT_EQ(module->GetCommand(0)->LineBreaks, 2);

  const auto* dot = dynamic_cast<const TEasyDotCommand*>(module->GetCommand(1));
  ASSERT_NE(dot, nullptr);
  ASSERT_EQ(dot->Entries.size(), 2u);
  EXPECT_EQ(dot->Entries[0].Name, "EC");
  EXPECT_EQ(dot->Entries[0].Value, 1);
  EXPECT_EQ(dot->Entries[1].Name, "AK");
  // A dot command written without a value gets -1.
  EXPECT_EQ(dot->Entries[1].Value, -1);

  const auto* uses = dynamic_cast<const TEasyUsesCommand*>(module->GetCommand(2));
  ASSERT_NE(uses, nullptr);
  EXPECT_FALSE(uses->Include);
  ASSERT_EQ(uses->GetCountUsedModules(), 2);
  EXPECT_EQ(uses->GetUsedModule(1), "lib\\Dates.mod");
  EXPECT_TRUE(dynamic_cast<const TEasyUsesCommand*>(module->GetCommand(3))->Include);
  EXPECT_EQ(dynamic_cast<const TEasyConstCommand*>(module->GetCommand(5))->Value, "'Orders'");

  const TEasyProcedure* total = module->FindProcedureByName("TOTAL");
  ASSERT_NE(total, nullptr);
  // Counted from 1, whereas the Line of an EParser is counted from 0.
  EXPECT_EQ(total->FirstLine, 10);
  EXPECT_EQ(total->ResultType, 2);
  ASSERT_EQ(total->GetCountParameters(), 4);
  TEasyParameter c;
  ASSERT_TRUE(total->GetParameter(2, c));
  EXPECT_EQ(c.Name, "c");
  EXPECT_EQ(c.Options, epoVar);
  EXPECT_EQ(c.TypeId, 3);
  EXPECT_EQ(c.Dimensions, 1);
  // An empty pair of brackets gives one dimension with the bound -1.
  EXPECT_EQ(c.Bounds[0], -1);
  TEasyParameter m;
  ASSERT_TRUE(total->GetParameter(3, m));
  EXPECT_EQ(m.Dimensions, 2);
  EXPECT_EQ(m.Bounds[1], 4);
  EXPECT_FALSE(total->GetParameter(4, m));
  // The body keeps its lines as written, comments and empty lines included.
  EXPECT_EQ(total->Body->Text,
            "  VAR x: Real;\r\n  x := a + b; ..a comment in the body\r\n\r\n  Total := x\r\n");
  // The indentation before ENDPROC is kept with the keyword and not as part of the body.
  EXPECT_EQ(total->Body->EndKeyword, "  ENDPROC");
  EXPECT_EQ(module->FindProcComment("Total"), "what Total does");

  const TEasyProcedure* beep = module->FindProcedureByName("Beep");
  ASSERT_NE(beep, nullptr);
  EXPECT_TRUE(beep->External);
  EXPECT_EQ(beep->Body->Text, " LIBRARY 'sound.so';");
  // LIBRARY on a line of its own: composing puts a blank before it.
  const std::string composed = Compose(*module);
  EXPECT_NE(composed.find("DLLPROC Tick: Integer LIBRARY \"clock.so\";"), std::string::npos) << composed;
}

TEST(OutlineTest, CommandsOnOneLineStayApart) {
  // There is no line break between these commands, so LineBreaks cannot keep them apart; the
  // composed text must still be read back as the same commands.
  for (const char* text : {".EC 1 .AK", ".90 ..comment", "CONST a = 1; CONST b = 'x'"}) {
    const auto first = Parse(text);
    const std::string composed = Compose(*first);
    EXPECT_EQ(Dump(*first), Dump(*Parse(composed))) << composed;
  }
}

TEST(OutlineTest, ComposesParametersOneByOne) {
  const auto module = Parse("PROCEDURE p(a, b: Integer);\r\nENDPROC;");
  EXPECT_EQ(Compose(*module), "PROCEDURE p(a: Integer; b: Integer);\r\nENDPROC;");
}

TEST(OutlineTest, SyntaxErrors) {
  struct Case {
    const char* What;
    std::string Text;
    int32_t Number;
    std::string Detail;
    bool Strict = false;
  };
  // The faults in a procedure's heading, body or missing end come back as 52 with the detail
  // InvalidProcedure, which hides the first cause: an unknown type gives 50 when the parameter
  // list is parsed by itself. Cases without a last value run in lenient mode.
  const Case cases[] = {
      {"a module starting with an empty line", "\r\nPROCEDURE p\r\nENDPROC", 56, "PROCEDURE"},
      {"a comment right after the heading's )", "PROCEDURE p(a: Integer) ..c\r\nENDPROC", 52, "InvalidProcedure"},
      {"a character outside the sign tables", "PROCEDURE p\r\n x := 5 % 2\r\nENDPROC", 52, "InvalidProcedure"},
      {"an unknown parameter type", "PROCEDURE p(a: Money)\r\nENDPROC", 52, "InvalidProcedure"},
      {"no ENDPROC", "PROCEDURE p\r\n x := 1\r\n", 52, "InvalidProcedure"},
      {"a string without its end", "CONST s = 'abc", 102, ""},
      {"a lone line feed", "PROCEDURE p\nENDPROC", 52, "InvalidProcedure"},
      {"a lone carriage return", ".EC 1\r", 45, "\r"},
      {"a word that starts no command", "x := 1", 56, "PROCEDURE"},
      {"LIBRARY missing", "DLLPROC f: Integer; 'x.so'", 52, "InvalidProcedure"},
      {"a USES without a name", "USES ;", 102, ""},
      {"a dot as a dot command's name", ". .", 102, ""},
      {"a string as a dot command's name", ".'a long name that has no room'", 102, ""},
      {"strict: a dot value out of range", ".EC 2", 52, "Argument 2 out of range (0 to 1)", true},
      {"strict: another dot name", ".XY 1", 102, "XY", true},
  };
  for (const Case& c : cases) {
    const auto [number, detail] = ErrorOf(c.Text, c.Strict);
    EXPECT_EQ(number, c.Number) << c.What;
    EXPECT_EQ(detail, c.Detail) << c.What;
  }
  // Lenient, the same dot command is read.
  EXPECT_EQ(ErrorOf(".EC 2, XY").first, 0);

  // The position of an error: line and column from 0, the line read so far.
  try {
    Parse("PROCEDURE p\r\nENDPROC\r\n  x");
    FAIL();
  } catch (const EParser& e) {
    EXPECT_EQ(e.ErrorNumber, 56);
    EXPECT_EQ(e.Line, 2);
    EXPECT_EQ(e.Column, 3);
    EXPECT_EQ(e.LineText, "  x");
  }
}

TEST(OutlineTest, CommentAfterTheHeadingSemicolonOpensTheBody) {
  // The semicolon closes the heading, and what follows it, starting with the blank, is body.
  // Without the semicolon a comment right after ")" is an error, as the syntax cases show.
  const auto module = Parse("PROCEDURE p(a: Integer); ..first\r\n x\r\nENDPROC");
  const TEasyProcedure* p = module->FindProcedureByName("p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Body->Text, " ..first\r\n x\r\n");
  // After a result type a comment also stays in the body.
  const auto typed = Parse("PROCEDURE q: Integer ..first\r\nENDPROC");
  EXPECT_EQ(typed->FindProcedureByName("q")->Body->Text, " ..first\r\n");
}

TEST(OutlineTest, ParameterLists) {
  struct Case {
    std::string Text;
    int32_t Error;
    std::vector<std::string> Names;
  };
  // Ten bounds are the most an array may have. Where an error is expected the names stay empty,
  // because the loop skips the comparison of results.
  const Case cases[] = {
      {"a, b: Integer; VAR c: String[]", 0, {"a", "b", "c"}},
      {"a-b: Date", 0, {"a-b"}},  // "-" stands inside names
      {"m: Real[1,2,3,4,5,6,7,8,9,10]", 0, {"m"}},
      {"m: Real[1,2,3,4,5,6,7,8,9,10,11]", 49, {}},  // an eleventh bound is refused
      {"a: Money", 50, {}},
      {"a Integer", 102, {}},
      {"VAR ..c", 102, {}},
      {"a: Real[x]", 102, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TMrvMemoryStream stream = StreamOf(c.Text);
    TEasyParser parser;
    parser.SetInput(&stream);
    // ParseModule is not involved here, so the test has to start the scan itself before it asks
    // for a list.
    parser.StartParsing();
    std::vector<TEasyParameter> parameters;
    int32_t error = 0;
    try {
      parser.ParseParameterList(parameters);
    } catch (const EParser& e) {
      error = e.ErrorNumber;
    }
    EXPECT_EQ(error, c.Error);
    if (error != 0) continue;
    ASSERT_EQ(parameters.size(), c.Names.size());
    for (size_t i = 0; i < parameters.size(); ++i) EXPECT_EQ(parameters[i].Name, c.Names[i]);
  }
  TMrvMemoryStream stream = StreamOf("a, b: Integer; VAR c: String[]");
  TEasyParser parser;
  parser.SetInput(&stream);
  parser.StartParsing();
  std::vector<TEasyParameter> p;
  parser.ParseParameterList(p);
  // In "a, b: Integer" the type goes to both names, while VAR counts only for its own group: b has
  // no options, c has epoVar.
  EXPECT_EQ(p[1].TypeId, 1);
  EXPECT_EQ(p[1].Options, 0);
  EXPECT_EQ(p[2].Options, epoVar);
  EXPECT_EQ(p[2].TypeId, 3);
  EXPECT_EQ(p[2].Dimensions, 1);
  EXPECT_EQ(p[2].Bounds[0], -1);
  EXPECT_EQ(parser.GetToken(), tokEndOfFile);
}

TEST(OutlineTest, ModuleEditing) {
  auto module = Parse(kGerman);
  // The result is the index among all commands, not among procedures: the comment is 0, the USES
  // is 1 and Summe is 2.
  EXPECT_EQ(module->FindProcedure("summe"), 2);
  EXPECT_EQ(module->FindProcedure("none"), -1);
  EXPECT_EQ(module->FindProcComment("Summe"), "");  // a USES stands before it

  // The number of commands goes from 4 to 5 when a comment is inserted, stays at 5 when it is
  // replaced and returns to 4 when an empty text removes it. Deleting Summe then leaves 3. The two
  // lines given here are read back joined, with nothing between them.
  module->SetProcComment("Leer", "first\r\nsecond");
  EXPECT_EQ(module->FindProcComment("Leer"), "firstsecond");
  ASSERT_EQ(module->GetCountCommands(), 5);
  module->SetProcComment("Leer", "replaced");
  EXPECT_EQ(module->GetCountCommands(), 5);
  EXPECT_EQ(module->FindProcComment("Leer"), "replaced");
  EXPECT_NE(Compose(*module).find("..replaced\r\nPROZEDUR Leer"), std::string::npos);
  module->SetProcComment("Leer", "");
  EXPECT_EQ(module->GetCountCommands(), 4);
  module->DeleteProcedure("SUMME");
  EXPECT_EQ(module->FindProcedure("Summe"), -1);
  EXPECT_EQ(module->GetCountCommands(), 3);
}

TEST(OutlineTest, IdentifierRules) {
  EXPECT_TRUE(IsValidIdentifier("Gr\xF6\xDF" "e"));
  EXPECT_TRUE(IsValidIdentifier("a-b_1"));
  EXPECT_TRUE(IsValidIdentifier(std::string(40, 'x')));
  EXPECT_FALSE(IsValidIdentifier(std::string(41, 'x')));
  EXPECT_FALSE(IsValidIdentifier("1a"));
  EXPECT_FALSE(IsValidIdentifier("_a"));
  EXPECT_FALSE(IsValidIdentifier(""));
  EXPECT_FALSE(IsValidIdentifier("\xE9t\xE9"));  // accented letters are none
  // A character that does not fit is replaced by one underscore, so the length is kept: "1a b"
  // stays at 4 characters, and 50 signs stay 50 without a cut to the limit of 40.
  EXPECT_EQ(MakeValidIdentifier("1a b"), "_a_b");
  EXPECT_EQ(MakeValidIdentifier(""), "");
  EXPECT_EQ(MakeValidIdentifier(std::string(50, '%')).size(), 50u);
}

TEST(OutlineTest, StatementTokenizer) {
  struct Case {
    std::string Text;
    TToken Token;
    std::string TokenText;
    int32_t End;
    int32_t Max = 255;
  };
  // End is the position after the token, counted from 1: in "  Name rest" the name fills 3 to 6,
  // so reading stops at 7. The sign "%" gives tokNone and leaves the position where it was, so a
  // caller looping over a text has to stop there. A name longer than Max is still passed over
  // whole: "abc" is kept, but the position moves on to 9.
  const Case cases[] = {
      {"  Name rest", tokIdentifier, "Name", 7},
      {"12.5", tokNumber, "12.5", 5},
      {"12:30", tokTime, "12:30", 6},
      {"1.2.2006", tokDate, "1.2.2006", 9},
      {"1.2.3.4", tokNone, "1.2.3.4", 8},
      {"'a b' x", tokString, "a b", 6},
      {"\"open", tokString, "open", 6},
      {":", tokColon, "", 2},
      {";", tokSemicolon, "", 2},
      {"=", tokEqual, "", 2},
      {"%", tokNone, "", 1},
      {"   ", tokNone, "", 4},
      {"abcdefgh", tokIdentifier, "abc", 9, 3},  // cut to the maximum length
  };
  for (const Case& c : cases) {
    int32_t pos = 1;
    std::string token;
    EXPECT_EQ(ReadNextToken(c.Text, pos, token, c.Max), c.Token) << c.Text;
    EXPECT_EQ(token, c.TokenText) << c.Text;
    EXPECT_EQ(pos, c.End) << c.Text;
  }
}

TEST(OutlineTest, TokenToRealReadsAPointWhateverTheLocale) {
  // A locale whose decimal separator is a comma must not change anything,
  // and reading must not change the process's settings.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  // A later setlocale call may overwrite the string an earlier one returned, so the former name
  // was copied before this one. Where the German locale is not installed, the call changes nothing
  // and the checks run under the former locale.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(TokenToReal("1.5", tokNumber), 1.5);
  EXPECT_EQ(TokenToReal("12", tokNumber), 12.0);
  EXPECT_EQ(TokenToReal("12.", tokNumber), 12.0);
  std::setlocale(LC_NUMERIC, before.c_str());
  EXPECT_EQ(std::string(std::setlocale(LC_NUMERIC, nullptr)), before);

  // A time becomes minutes since midnight: 12 * 60 + 30 = 750.
  EXPECT_EQ(TokenToReal("12:30", tokTime), 750.0);
  EXPECT_EQ(TokenToReal("1.2.2006", tokDate), double(DatumInTage(NormDate(2006, 2, 1))));
  // Dates are read as day, month, year. A day that does not exist gives 0 and raises no error,
  // unlike the tokens below.
  EXPECT_EQ(TokenToReal("31.2.2006", tokDate), 0.0);
  EXPECT_THROW(TokenToReal("x", tokString), EConvertError);
  EXPECT_THROW(TokenToReal("1,5", tokNumber), EConvertError);
}

}  // namespace
}  // namespace brenmox::easypars
