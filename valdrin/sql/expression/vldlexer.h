#pragma once
// The SQL tokenizer: one pass over a text, made when the lexer is created,
// splits it into commands (separated by ";") and each command into tokens
// with the line and column of their first character. The parsers then walk
// the tokens of one command at a time and save and restore their place by
// token number. The lexer knows no SQL: a word is a reserved word wherever
// it stands, numbers carry no sign, and the parsers decide what a token
// means.
//
// The same unit holds the parameter list of a query: the lexer copies the
// value of each parameter it meets (":name" by name, "?" by position over
// the whole text) into the parameter's token.
//
// Errors are EVldException: 30059 / 30060 for unbalanced parentheses,
// 30061 for an unterminated quoted text, 30062 for a malformed number,
// 30358 for a parameter without a value. A lexer whose text raised is never
// returned by its constructor.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "valdrin/foundation/vldconst.h"
#include "valdrin/foundation/vldvariant.h"

namespace valdrin {

enum TTokenType : uint8_t {
  tktNone,              // no token: the list of tokens is exhausted
  tktString,            // a word, an operator, or a text in backticks
  tktQuotedString,      // a text in single or double quotes, without them
  tktBracketedString,   // a text in [ ], without them
  tktInt,               // digits only
  tktFloat,             // digits with "." or an exponent
  tktReservedWord,      // a word of VldSQLReservedWords, in any case
  tktParameter,         // ":name", ":"quoted name"" or "?"
  tktLeftParenthesis,
  tktRightParenthesis,
  tktComma,
  tktDot,               // a lone ".", as between a table and a column name
};
inline constexpr int kTokenTypeCount = tktDot + 1;

// The names of the token types, in their order.
extern const char* const EVldTokenType[kTokenTypeCount];

// A set of token types; empty means "any" where the parser checks a type.
class TTokenTypes {
public:
  constexpr TTokenTypes() = default;
  constexpr TTokenTypes(std::initializer_list<TTokenType> Types) {
    for (TTokenType t : Types) Bits = static_cast<uint16_t>(Bits | 1u << t);
  }
  constexpr bool Contains(TTokenType Type) const { return (Bits >> Type & 1u) != 0; }
  constexpr bool IsEmpty() const { return Bits == 0; }

private:
  uint16_t Bits = 0;
};

inline constexpr char Lf = '\n';
inline constexpr char Cr = '\r';
inline constexpr const char* Crlf = "\r\n";
inline constexpr char Tab = '\t';

struct TToken {
  TTokenType TokenType = tktNone;
  TReservedWord ReservedWord = rwNone;  // rwNone unless a reserved word
  // Without quotes or brackets; a named parameter's name without its
  // colon; a positional parameter is "Param" and its number from 1.
  std::string Text;
  // The copy of a parameter's value; the lexer owns it. Nil for other
  // tokens.
  TVldVariant* ParamValue = nullptr;
  int32_t Line = 0;    // from 1
  int32_t Column = 0;  // from 1; a quoted token's opening quote
};

struct TSQLCommand {
  std::vector<TToken> Tokens;
  int32_t TokenCount = 0;
  int32_t CurrentToken = 0;
};

class TVldSQLParam : public TVldVariant {
public:
  std::string Name;
};

// The parameters of a query, owned by the list.
class TVldSQLParams {
public:
  TVldSQLParams() = default;
  TVldSQLParams(const TVldSQLParams&) = delete;
  TVldSQLParams& operator=(const TVldSQLParams&) = delete;

  int32_t GetCount() const { return static_cast<int32_t>(Params.size()); }
  // 30035 outside the list.
  TVldSQLParam* GetValue(int32_t Index) const;
  // Frees the parameter at Index and puts Param in its place.
  void SetValue(int32_t Index, std::unique_ptr<TVldSQLParam> Param);
  // A new null parameter of type bftUnknown with an empty name, appended.
  TVldSQLParam* AddCreated();
  void Clear();
  // The first parameter whose name equals Name, both upper-cased by the
  // engine's 8-bit case table; nil when none does.
  TVldSQLParam* GetParamByName(std::string_view Name) const;

private:
  std::vector<std::unique_ptr<TVldSQLParam>> Params;
};

class TVldLexer {
public:
  // Lexes the whole text at once; Params (may be nil) stays the caller's
  // and is read only here. Lexical errors leave the constructor.
  TVldLexer(std::string_view SQLText, const TVldSQLParams* Params);
  ~TVldLexer();
  TVldLexer(const TVldLexer&) = delete;
  TVldLexer& operator=(const TVldLexer&) = delete;

  int32_t GetCommandCount() const { return CommandCount; }
  int32_t GetCurrentCommandNo() const { return CurrentCommand; }
  // Moves to the next command; false once past the last one.
  bool GetNextCommand();
  // Also sets the current command (for nested queries that return to
  // where their text began); false when No names no command.
  bool SetCurrentCommandNo(int32_t No);

  // Every token operation works on the current command and hands out a
  // copy; without a token there the copy's type is tktNone and its text
  // empty.
  bool GetCurrentToken(TToken& Token) const;
  bool LookNextToken(TToken& Token) const;
  // LookNextToken, then one token on whether or not there was one.
  bool GetNextToken(TToken& Token);
  // Advances until a token of one of the types; false at the end.
  bool GetNextSpecifiedToken(TToken& Token, TTokenTypes Types);
  int32_t GetCurrentTokenNo() const;
  bool SetCurrentTokenNo(int32_t No);
  bool SetCurrentTokenNo(int32_t No, TToken& Token);
  // The last token of the current command, for positions of errors that
  // are found after it (nil when the command has none).
  const TToken* GetLastToken() const;
  // The first token of command No, whichever command is current; false
  // (Token of type tktNone) when No names no command or it has no token.
  bool GetFirstTokenOf(int32_t No, TToken& Token) const;

  // For a text run again: back before its first command, and every
  // parameter token given the value its parameter has now (found again by
  // name or position). False, with the tokens as they were, when a
  // parameter is no longer in the list: lex the text again to report it.
  // KindsChanged tells whether a value changed its type or became null or
  // not null, which can change how the text parses.
  void Rewind();
  bool RebindParameters(bool& KindsChanged);
  // Counts the rebinds: a node that reads a parameter takes its value
  // again once this has moved on (see TVldExprNodeParam).
  uint64_t GetParamGeneration() const { return ParamGeneration; }
  const uint64_t* ParamGenerationSource() const { return &ParamGeneration; }
  // A parameter token's value is read by such a node, not copied by the
  // parse; whether every parameter token of the current command is read
  // that way (its parse then holds with any values of the same kinds).
  void NoteParameterNode(const TVldVariant* Value);
  bool ParametersReadByNodes() const;

  // What the first parse of a nested query found at a place of the text
  // (its command and first token), for the parses of its enclosing query
  // that come after it: where the query ends, whether it reads the
  // enclosing query's row, and its first column's type and size once
  // asked. So a query nested in nested queries is parsed a few times per
  // run of the text, not a few times for every parse of each query around
  // it. Kept for the data set that noted them until the text runs again
  // (Rewind), when tables and parameter kinds may have changed.
  struct TNestedQueryNote {
    int32_t EndTokenNo = -1;
    bool Correlated = false;
    bool Typed = false;
    uint8_t FirstFieldType = 0;
    bool Sized = false;
    int32_t FirstFieldSize = 0;
  };
  // Nil when nothing is noted there.
  TNestedQueryNote* FindNestedQueryNote(int32_t CommandNo, int32_t TokenNo, const void* DataSet);
  TNestedQueryNote& NoteNestedQuery(int32_t CommandNo, int32_t TokenNo, const void* DataSet);

  // Commands built from code.
  int32_t AddCommand();
  void AddToken(const TToken& Token);

  // A dump for diagnosis, lines ending in CR LF.
  std::string Test(bool Details) const;

  const std::string& GetSQLText() const { return SQLText; }

  // Whether a parameter's value may name a database file (a table name
  // after it and "."); off, a parameter only names a table of the query's
  // own database, so a caller's values never open another file.
  bool AllowParameterDatabaseFiles = false;

private:
  struct TScanner;
  void Parse();
  const TSQLCommand* Current() const;
  TSQLCommand* Current();

  std::string SQLText;
  const TVldSQLParams* Params;
  int32_t CommandCount = 0;
  std::vector<TSQLCommand> Commands;
  int32_t CurrentCommand = -1;
  // The parameter values the tokens point at.
  std::vector<std::unique_ptr<TVldVariant>> ParamValues;
  // Where each value of the text's own tokens came from: a name, or the
  // position of a "?" (from 0) with an empty name. Tokens added from code
  // carry copies and have none.
  struct TParamSource {
    TVldVariant* Value;
    std::string Name;
    int32_t Position;
  };
  std::vector<TParamSource> ParamSources;
  uint64_t ParamGeneration = 0;
  std::vector<const TVldVariant*> ParamNodeValues;
  std::map<std::tuple<int32_t, int32_t, const void*>, TNestedQueryNote> NestedQueryNotes;
};

// The index of the word in VldSQLReservedWords after upper-casing its ASCII
// letters (an exact comparison of the bytes), or -1.
int32_t FindReservedWord(std::string_view Word);
// A reserved-word token that names Word; rwNone asks for any reserved word.
bool IsReservedWord(const TToken& Token, TReservedWord Word);

}  // namespace valdrin
