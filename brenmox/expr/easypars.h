#pragma once
// The outline of a module of the procedural language: its comments, dot
// commands, USES and INCLUDE lists, constants, procedures and external
// procedures, read from the module's text without compiling the procedure
// bodies (a body stays source text) and written back as text. The module
// interface of the procedural language lists, finds, replaces and deletes
// procedures through it; the script class registry reads the parameter
// lists of member signatures with the same parser.
//
// Keywords come in German and English (PROZEDUR and PROCEDURE, ENDPROZ and
// ENDPROC) and are matched without regard to case. Texts are Windows-1252;
// a line ends with carriage return and line feed.
//
// Syntax errors raise EParser with an engine message number, the detail for
// its "%s", the line and column (both from 0) and the text of the line read
// so far. A parser and the outlines it makes belong to one thread.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/streambase.h"
#include "platform/exception.h"

namespace brenmox::easypars {

enum TToken : uint8_t {
  tokNone, tokUses, tokProcedure, tokEndProc, tokLeftParantheses, tokColon, tokSemicolon, tokComment,
  tokIdentifier, tokVardef, tokComma, tokRightParantheses, tokEndOfLine, tokEndOfFile, tokEqual,
  tokLessOrEqual, tokLess, tokMore, tokMoreOrEqual, tokMinus, tokPlus, tokNumber, tokTime, tokDate,
  tokAssignment, tokNotEqual, tokNotEqual2, tokVar, tokDot, tokString, tokStar, tokSlash, tokDllProc,
  tokLeftBracket, tokRightBracket, tokLibrary, tokDotCommand, tokConst, tokUnderscore, tokExclamationMark,
  tokQuestionMark, tokInclude, tokBackslash
};

struct TKeyWord {
  std::string_view Word;
  TToken Token;
};
// In this order; error messages name the first word of an expected token.
inline constexpr std::array<TKeyWord, 11> KeyWords = {{{"PROCEDURE", tokProcedure},
                                                       {"PROZEDUR", tokProcedure},
                                                       {"VARDEF", tokVardef},
                                                       {"USES", tokUses},
                                                       {"VAR", tokVar},
                                                       {"ENDPROC", tokEndProc},
                                                       {"ENDPROZ", tokEndProc},
                                                       {"DLLPROC", tokDllProc},
                                                       {"LIBRARY", tokLibrary},
                                                       {"CONST", tokConst},
                                                       {"INCLUDE", tokInclude}}};

// Engine messages the parser raises.
inline constexpr int32_t epeNotAllowed = 45, epeUnknownIdentifier = 50, epeUnknownError = 52,
                         epeExpected = 56, epeEndProcExpected = 102, epeInvalidValue = 49;

class EParser : public platform::Exception {
public:
  EParser(int32_t errorNumber, std::string detail, int32_t line, int32_t column, std::string lineText)
      : platform::Exception(std::move(detail)), ErrorNumber(errorNumber), Line(line), Column(column),
        LineText(std::move(lineText)) {}
  int32_t ErrorNumber;
  int32_t Line;    // from 0
  int32_t Column;  // from 0
  std::string LineText;
};

// --- Characters and names ---------------------------------------------------------

// A letter whose upper case (Caps) is A to Z, Ä, Ö, Ü or ß.
bool IsFirstIdentChar(char c);
// A first identifier character, a digit, "-" or "_".
bool IsIdentChar(char c);
// 1 to 40 characters, the first a first identifier character.
bool IsValidIdentifier(std::string_view text);
// "_" in place of an invalid first character and of every later character
// that may not stand in a name; the length stays.
std::string MakeValidIdentifier(std::string_view text);

// The statement-level tokenizer of the procedural language: from the
// 1-based position, past blanks and tabs; ":", ";", "=" (empty text), an
// identifier, a run of digits, points and colons (a colon: tokTime; at most
// one point: tokNumber; two: tokDate; more: tokNone), a quoted string (text
// without the quotes; an unclosed one runs to the end), otherwise tokNone
// with the position on that character. The text is cut to `maxLength`.
TToken ReadNextToken(std::string_view text, int32_t& pos, std::string& token, int32_t maxLength);

// tokNumber: the text's value with "." as decimal point, whatever the
// locale; tokTime: the minutes of the day; tokDate: the day count (0 for no
// valid date). Other tokens, and a number text that is none, raise
// EConvertError.
double TokenToReal(std::string_view token, TToken kind);

// --- Outline --------------------------------------------------------------------

enum TParameterOption : uint8_t { epoVar = 1, epoOptional = 2 };
using TParameterOptions = uint8_t;

inline constexpr int32_t MaxParameterDimensions = 10;

struct TEasyParameter {
  std::string Name;  // at most 40 characters
  TParameterOptions Options = 0;
  uint16_t TypeId = 0;
  int32_t Dimensions = 0;
  // -1 for an open dimension written "[]".
  std::array<int32_t, MaxParameterDimensions> Bounds{};
};

class TEasyCommand {
public:
  explicit TEasyCommand(TToken kind) : Kind(kind) {}
  virtual ~TEasyCommand() = default;
  TToken Kind;
  // The line ends that followed the command in the text.
  int32_t LineBreaks = 0;
};

class TEasyComment : public TEasyCommand {
public:
  TEasyComment() : TEasyCommand(tokComment) {}
  // The lines joined without separators.
  std::string GetText() const;
  std::vector<std::string> Lines;
};

class TEasyDotCommand : public TEasyCommand {
public:
  struct TEntry {
    std::string Name;    // at most 20 characters
    int32_t Value = -1;  // -1: none given
  };
  TEasyDotCommand() : TEasyCommand(tokDot) {}
  void AddCommand(std::string_view name, int32_t value);
  std::vector<TEntry> Entries;
};

class TEasyUsesCommand : public TEasyCommand {
public:
  TEasyUsesCommand() : TEasyCommand(tokUses) {}
  int32_t GetCountUsedModules() const { return int32_t(Modules.size()); }
  std::string GetUsedModule(int32_t index) const;
  bool Include = false;
  std::vector<std::string> Modules;
  std::string Keyword;  // as written, with the blanks before it
};

class TEasyConstCommand : public TEasyCommand {
public:
  TEasyConstCommand() : TEasyCommand(tokConst) {}
  std::string Name;
  std::string Value;  // the text of a number, or a string with its quotes
  std::string Keyword;
};

class TEasyProcedureBody {
public:
  void AddLine(std::string_view line) { Text.append(line); }
  void SetText(std::string_view text) { Text.assign(text); }
  std::string Text;  // line ends included
  std::string EndKeyword;
};

class TEasyProcedure : public TEasyCommand {
public:
  explicit TEasyProcedure(bool external) : TEasyCommand(tokProcedure), External(external) {}
  // More than MaxParameterDimensions bounds: only the first ten are kept
  // (the parser refuses such a parameter before it gets here).
  void AddParameter(std::string_view name, TParameterOptions options, const int32_t* bounds, int32_t dimensions,
                    uint16_t typeId);
  int32_t GetCountParameters() const { return int32_t(Parameters.size()); }
  // False for an index outside the list.
  bool GetParameter(int32_t index, TEasyParameter& parameter) const;

  std::string Name;
  std::string Keyword;
  std::vector<TEasyParameter> Parameters;
  uint16_t ResultType = 0;  // 0: none
  std::unique_ptr<TEasyProcedureBody> Body;
  bool External;
  int32_t FirstLine = 0;  // from 1
};

class TEasyModule {
public:
  void AddCommand(std::unique_ptr<TEasyCommand> command) { Commands.push_back(std::move(command)); }
  int32_t GetCountCommands() const { return int32_t(Commands.size()); }
  // nullptr outside the list.
  TEasyCommand* GetCommand(int32_t index) const;
  // The first procedure of that name, ignoring case; -1 when none.
  int32_t FindProcedure(std::string_view name) const;
  TEasyProcedure* FindProcedureByName(std::string_view name) const;
  void DeleteProcedure(std::string_view name);
  // The text of the first command when that is a comment.
  std::string GetComment() const;
  // The text of the comment right before the procedure.
  std::string FindProcComment(std::string_view name) const;
  // Replaces (or inserts) the comment right before the procedure: its lines
  // are the text cut at each carriage return (the character after one is
  // passed over). An empty text removes that comment.
  void SetProcComment(std::string_view name, std::string_view text);

  std::vector<std::unique_ptr<TEasyCommand>> Commands;
};

// The type names a parameter list may use.
struct TEasyClass {
  std::string Name;
  uint16_t TypeId = 0;
  uint16_t Value = 0;
};

class TEasyContext {
public:
  // Real 2, Number 2, Integer 1, Time 4, Date 5, DateTime 6, String 3,
  // Object 7.
  TEasyContext();
  // The first entry of that name, ignoring case; 0 when none.
  uint16_t FindTypeId(std::string_view name) const;
  // The first entry with that id; empty when none.
  std::string FindTypeName(uint16_t typeId) const;
  std::vector<TEasyClass> Types;
  std::vector<TEasyClass> Classes;  // further classes, empty at creation
};

class TEasyParser {
public:
  TEasyParser() = default;
  TEasyParser(const TEasyParser&) = delete;
  TEasyParser& operator=(const TEasyParser&) = delete;

  // Not owned; set before parsing.
  void SetInput(TStream* stream) { Input = stream; }
  TEasyContext& GetContext() { return Context; }
  // Dot commands may then name only EC and AK, with values 0 or 1.
  bool Strict = false;

  // Resets the counters, reads the first character and the first token.
  void StartParsing();
  // The module from the stream's position on; raises EParser.
  std::unique_ptr<TEasyModule> ParseModule();
  // Parameter groups from the current token on, appended to `parameters`.
  void ParseParameterList(std::vector<TEasyParameter>& parameters);
  void ComposeModule(TStream& stream, const TEasyModule& module) const;

  TToken GetToken() const { return Token; }
  const std::string& GetTokenText() const { return TokenText; }
  const std::string& GetRawText() const { return RawText; }
  // The current token as text: an identifier's text, a number (general
  // form, "." as decimal point), a sign, a keyword, else empty.
  std::string TokenToStr() const;

private:
  bool ReadNextChar();
  int32_t PeekChar();
  bool ReadNextToken();
  void ReadToken();  // ReadNextToken that must not yield a comment
  void SkipLine(std::string& line);
  std::unique_ptr<TEasyProcedure> ParseProcedure();
  void ParseProcedureBody(TEasyProcedure& procedure);
  void ParseExternalDeclaration(TEasyProcedure& procedure);
  void ParseUses(TEasyModule& module);
  void ParseComment(TEasyModule& module);
  void ParseDotCommand(TEasyModule& module);
  void ParseConst(TEasyModule& module);
  void ComposeProcedure(std::string& out, const TEasyProcedure& procedure) const;
  void ComposeProcedureBody(std::string& out, const TEasyProcedureBody& body) const;
  [[noreturn]] void Error(int32_t number, std::string detail) const;
  [[noreturn]] void ErrorUnexpectedToken(TToken expected) const;
  [[noreturn]] void ErrorUnexpectedEndOfFile() const;
  [[noreturn]] void ErrorUnknownIdentifier(std::string_view name) const;

  TEasyContext Context;
  TStream* Input = nullptr;
  char Current = 0;
  bool AtEnd = true;
  bool HavePeek = false;
  int32_t Peeked = -1;
  TToken Token = tokNone;
  std::string RawText;
  std::string TokenText;
  double Number = 0;
  int32_t Line = 0;
  int32_t Column = 0;
  std::string LineText;
};

}  // namespace brenmox::easypars
