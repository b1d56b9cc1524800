/*
 * Splits an SQL text into commands at semicolons and each command into tokens, then serves them
 * through movable positions. The constructor scans the whole text at once, so an error in a later
 * command also stops construction. A parameter token points at a value copy owned by the lexer,
 * which RebindParameters overwrites in place, so tokens and nodes holding the pointer see the new
 * value. One position selects the command and starts before the first, so GetNextCommand or
 * SetCurrentCommandNo comes before token reading. Each command keeps its own token position, which
 * starts on its first token: GetCurrentToken reads that one, GetNextToken the second.
 */
#include "valdrin/sql/expression/vldlexer.h"

#include <algorithm>

#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldstrutils.h"

namespace valdrin {

// Test indexes this by a token's type, so the names must stay in the order of the enum's values.
const char* const EVldTokenType[kTokenTypeCount] = {
    "tktNone",         "tktString",          "tktQuotedString",     "tktBracketedString",
    "tktInt",          "tktFloat",           "tktReservedWord",     "tktParameter",
    "tktLeftParenthesis", "tktRightParenthesis", "tktComma",         "tktDot",
};

namespace {

std::string UpperAnsi(std::string_view Text) {
  const TVldCharTable& upper = ToUpperChars();
  std::string out(Text);
  // The cast to uint8_t keeps bytes above 127 from becoming negative indexes where char is signed.
  for (char& c : out) c = static_cast<char>(upper[static_cast<uint8_t>(c)]);
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWhiteSpace(char c) { return c == Tab || c == Cr || c == Lf || c == ' '; }

// The whole text must read as one floating number.
bool IsFloatText(std::string_view Text) {
  double value = 0;
  // from_chars accepts a valid prefix, so the end it reached must be checked too: "1.2.3" stops
  // after "1.2" and "1E" after "1". A number out of double's range, such as "1E999", fails through
  // the error code.
  const auto result = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  return result.ec == std::errc() && result.ptr == Text.data() + Text.size();
}

}  // namespace

// --- Parameters --------------------------------------------------------------

TVldSQLParam* TVldSQLParams::GetValue(int32_t Index) const {
  if (Index < 0 || Index >= GetCount())
    throw EVldException(err::ListIndexOutOfBounds, "List index out of bounds (%d)", {int64_t{Index}});
  return Params[static_cast<size_t>(Index)].get();
}

void TVldSQLParams::SetValue(int32_t Index, std::unique_ptr<TVldSQLParam> Param) {
  // Called for its bounds check alone: it throws before the slot is touched. The assignment below
  // destroys the old parameter, so pointers to it end here.
  GetValue(Index);
  Params[static_cast<size_t>(Index)] = std::move(Param);
}

// The list owns the new parameter. Each one is a heap object of its own, so the returned pointer
// survives later additions, until Clear or SetValue on its place.
TVldSQLParam* TVldSQLParams::AddCreated() {
  Params.push_back(std::make_unique<TVldSQLParam>());
  return Params.back().get();
}

void TVldSQLParams::Clear() { Params.clear(); }

// Ignores case and walks the list in order, so of two parameters with equal names the first
// answers. Nil when none matches.
TVldSQLParam* TVldSQLParams::GetParamByName(std::string_view Name) const {
  const std::string wanted = UpperAnsi(Name);
  for (const auto& param : Params)
    if (UpperAnsi(param->Name) == wanted) return param.get();
  return nullptr;
}

// --- Reserved words --------------------------------------------------------------

int32_t FindReservedWord(std::string_view Word) {
  // The longest word has 24 characters; a longer text is none of them.
  char upper[32];
  // This test must come before the loop, which writes into the fixed buffer without a check of its
  // own.
  if (Word.size() >= sizeof upper) return -1;
  for (size_t i = 0; i < Word.size(); ++i) {
    const char c = Word[i];
    // Only a to z are shifted (97 - 32 = 65, 'A'); unlike UpperAnsi, other bytes stay as they are.
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  // Every word of every statement is looked up: by hash, not by a walk
  // over the whole list. A word listed twice answers its first place.
  static const std::unordered_map<std::string_view, int32_t> index = [] {
    // Built once, at the first call. The keys are views of the words in VldSQLReservedWords, not
    // copies, and emplace leaves an entry that is already there, which is how the first place
    // wins.
    std::unordered_map<std::string_view, int32_t> words;
    for (size_t i = 0; i < VldSQLReservedWords.size(); ++i)
      words.emplace(VldSQLReservedWords[i], static_cast<int32_t>(i));
    return words;
  }();
  const auto found = index.find(std::string_view(upper, Word.size()));
  return found == index.end() ? -1 : found->second;
}

// rwNone as Word asks whether the token is a reserved word of whichever kind.
bool IsReservedWord(const TToken& Token, TReservedWord Word) {
  return Token.TokenType == tktReservedWord && (Word == rwNone || Token.ReservedWord == Word);
}

// --- Lexer -------------------------------------------------------------------------

TVldLexer::TVldLexer(std::string_view Text, const TVldSQLParams* ParamList) : SQLText(Text), Params(ParamList) {
  // The text was copied, but the parameter list is kept by pointer and read again by
  // RebindParameters, so it must live as long as that is called.
  Parse();
  CurrentCommand = -1;
  for (TSQLCommand& command : Commands) command.CurrentToken = 0;
}

TVldLexer::~TVldLexer() = default;

// One pass of Parse over the text: the place in it, the token and command
// being built, and what an error at the end of a command reports.
struct TVldLexer::TScanner {
  explicit TScanner(TVldLexer& Owner) : Lexer(Owner), S(Owner.SQLText), N(Owner.SQLText.size()) {}
  void Run();

private:
  // The last token of the last command; valid only once NewToken has made one.
  TToken& Token() { return Lexer.Commands.back().Tokens.back(); }
  void Count(char C);
  void FinishToken();
  void BindParameter(TToken& T);
  void EndCommand();
  void NewToken(TTokenType Type, std::string Text);
  bool SkipComment(char C, char Next);
  bool StartsToken(char C, bool White);
  void ReadQuoted(char C, bool ColonQuote);
  bool StartSymbol(char C, char Next);
  void ExtendToken(char C);

  TVldLexer& Lexer;
  const std::string& S;
  const size_t N;
  size_t Pos = 0;
  // The place of the character at Pos, counted from 1. Whatever moves Pos must keep these in step,
  // since tokens and errors take their place from here.
  int32_t Line = 1, Column = 1;
  // TokenOpen: the last token may still take characters. CommandOpen: the present command has at
  // least one token.
  bool TokenOpen = false, CommandOpen = false;
  // Opening less closing parentheses in the present command.
  int32_t Depth = 0;
  // Where the latest '(' and the latest ')' stood, for the errors of EndCommand.
  int32_t OpenLine = 0, OpenColumn = 0, CloseLine = 0, CloseColumn = 0;
  int32_t QuoteLine = 0, QuoteColumn = 0;
  bool Unterminated = false;
  // The character before Pos, or a blank after a comment or a command; it tells the sign of an
  // exponent from an operator.
  char Previous = ' ';
  // Question marks met so far in the whole text. It is not reset between commands, so a second
  // command goes on in the parameter list where the first stopped.
  int32_t Positional = 0;
};

// Cr moves neither count, so a Cr Lf pair is one line break. A tab counts as one column.
void TVldLexer::TScanner::Count(char C) {
  if (C == Lf) {
    ++Line;
    Column = 1;
  } else if (C != Cr) {
    ++Column;
  }
}

// Closes the open token: a number with a dot or an exponent becomes a
// float, a text may be a parameter or a reserved word.
void TVldLexer::TScanner::FinishToken() {
  // Calling this with no token open does nothing, so callers need not check first.
  if (!TokenOpen) return;
  TokenOpen = false;
  TToken& t = Token();
  if (t.TokenType == tktInt) {
    // Digits alone stay tktInt. ".5" also gets here as tktInt, through ExtendToken, and its dot
    // makes it a float.
    if (t.Text.find_first_of(".eE") != std::string::npos) {
      t.TokenType = tktFloat;
      // A dot or an exponent that leads nowhere ("1.2.3", "1E") is no
      // number at all.
      if (!IsFloatText(t.Text))
        throw EVldException(err::InvalidNumber, "Invalid numeric symbol '%s' at line %d, column %d",
                            {t.Text, int64_t{t.Line}, int64_t{t.Column}});
    }
    return;
  }
  // Tokens in single or double quotes or in brackets have types of their own and leave here, so
  // 'select' in quotes never becomes a reserved word.
  if (t.TokenType != tktString || t.Text.empty()) return;
  if (t.Text[0] == ':' || t.Text[0] == '?') {
    BindParameter(t);
    return;
  }
  const int32_t word = FindReservedWord(t.Text);
  if (word >= 0) {
    t.TokenType = tktReservedWord;
    t.ReservedWord = static_cast<TReservedWord>(word);
  }
}

// A ":name" or "?" token takes a copy of its parameter's value.
void TVldLexer::TScanner::BindParameter(TToken& T) {
  T.TokenType = tktParameter;
  const TVldVariant* value = nullptr;
  const bool named = T.Text[0] == ':';
  if (named) {
    T.Text.erase(0, 1);
    if (Lexer.Params) value = Lexer.Params->GetParamByName(T.Text);
  } else {
    // A "?" beyond the list has no value: it is reported, never read.
    if (Lexer.Params && Positional < Lexer.Params->GetCount()) value = Lexer.Params->GetValue(Positional);
    ++Positional;
    // The made-up name counts from 1 while the stored position counts from 0: the second "?" is
    // "Param2" at position 1.
    T.Text = "Param" + std::to_string(Positional);
  }
  if (!value) throw EVldException(err::ParameterValueMissing, "Value for parameter '%s' not found", {T.Text});
  auto copy = std::make_unique<TVldVariant>();
  copy->Assign(*value, true);
  T.ParamValue = copy.get();
  // Notes where the value came from, so that RebindParameters can fetch it again: a name with
  // position -1, or an empty name with a position.
  if (named) Lexer.ParamSources.push_back({copy.get(), T.Text, -1});
  else Lexer.ParamSources.push_back({copy.get(), std::string(), Positional - 1});
  // Moving the owner does not move the variant, so the pointers taken above stay good.
  Lexer.ParamValues.push_back(std::move(copy));
}

void TVldLexer::TScanner::EndCommand() {
  // The last token must be closed first, as a word directly before the semicolon or the end of the
  // text is still unclassified.
  FinishToken();
  Previous = ' ';
  // Nothing but blanks and comments since the last semicolon makes no command, so "a;;b" gives
  // two.
  if (!CommandOpen) return;
  CommandOpen = false;
  // Parentheses are judged before quotes: for "('abc" the missing ')' is reported, not the open
  // string.
  if (Depth > 0)
    throw EVldException(err::MissingRightParenthesis, "Missing symbol ')' at line %d, column %d",
                        {int64_t{OpenLine}, int64_t{OpenColumn}});
  if (Depth < 0)
    throw EVldException(err::UnexpectedRightParenthesis, "Unexpected symbol ')' found at line %d, column %d",
                        {int64_t{CloseLine}, int64_t{CloseColumn}});
  if (Unterminated)
    throw EVldException(err::UnterminatedString, "Unterminated string at line %d, column %d",
                        {int64_t{QuoteLine}, int64_t{QuoteColumn}});
}

void TVldLexer::TScanner::NewToken(TTokenType Type, std::string Text) {
  // A command is made by its first token, which also starts the parenthesis count afresh.
  if (!CommandOpen) {
    Lexer.Commands.emplace_back();
    ++Lexer.CommandCount;
    Depth = 0;
    CommandOpen = true;
  }
  TToken t;
  t.TokenType = Type;
  t.Text = std::move(Text);
  // The token takes the scanner's present place, so this must run before its first character is
  // counted.
  t.Line = Line;
  t.Column = Column;
  TSQLCommand& command = Lexer.Commands.back();
  command.Tokens.push_back(std::move(t));
  // TokenCount repeats the size of Tokens, and the reading methods rely on it; whoever adds a
  // token must update both.
  command.TokenCount = static_cast<int32_t>(command.Tokens.size());
  TokenOpen = true;
}

// Comments stand between tokens like white space: skips one that starts
// here.
bool TVldLexer::TScanner::SkipComment(char C, char Next) {
  // Two dashes are a comment even directly after a word or number: "a--b" is the token a alone.
  if (C == '-' && Next == '-') {
    FinishToken();
    // The line is counted here because the loop below passes the text, and then its Lf, without
    // Count.
    ++Line;
    Column = 1;
    while (Pos < N && S[Pos] != Lf) ++Pos;
    if (Pos < N) ++Pos;
    Previous = ' ';
    return true;
  }
  if (C == '/' && Next == '*') {
    FinishToken();
    Pos += 2;
    Column += 2;
    while (Pos < N) {
      if (S[Pos] == '*' && Pos + 1 < N && S[Pos + 1] == '/') {
        Pos += 2;
        Column += 2;
        break;
      }
      Count(S[Pos]);
      ++Pos;
    }
    Previous = ' ';
    return true;
  }
  return false;
}

// Whether C begins a new token (closing the open one).
bool TVldLexer::TScanner::StartsToken(char C, bool White) {
  if (!TokenOpen) return !White;
  const TTokenType open = Token().TokenType;
  // strchr also finds the terminating zero, hence the test for '\0'. A dot goes on a number but
  // splits "a.b" into three tokens. A sign splits "1-5" into three, while "1E-5" stays whole
  // because the character before the sign is E.
  return !White && ((std::strchr("><=(),/*:?|", C) && C != '\0') || (C == '.' && open != tktInt) ||
                    (open == tktDot && !IsDigit(C)) || (open == tktString && (C == '+' || C == '-')) ||
                    (open == tktInt && (C == '+' || C == '-') && Previous != 'E' && Previous != 'e'));
}

// A quoted, bracketed or back-quoted name or text (after a colon: a
// parameter's name), read to its closing quote; a doubled closing quote
// stands for one, a backslash in back quotes for the character after it.
void TVldLexer::TScanner::ReadQuoted(char C, bool ColonQuote) {
  // For a quoted parameter name C is the colon, so the type is tktString. The text keeps that
  // colon, by which FinishToken knows to bind a parameter.
  const TTokenType type = (C == '\'' || C == '"') ? tktQuotedString : C == '[' ? tktBracketedString : tktString;
  NewToken(type, ColonQuote ? ":" : "");
  if (ColonQuote) {
    Count(C);
    ++Pos;
  }
  // Read after the colon was passed. Run has already seen the quote there, so Pos is within the
  // text.
  const char open = S[Pos];
  const char closing = open == '[' ? ']' : open;
  const bool backtick = open == '`';
  const bool bracketed = open == '[' || backtick;
  QuoteLine = Token().Line;
  QuoteColumn = Token().Column;
  // Assumed until the closing quote turns up. An open quote reads to the end of the text, where
  // EndCommand reports it.
  Unterminated = true;
  Count(open);
  ++Pos;
  std::string text = Token().Text;
  while (Pos < N) {
    const char ch = S[Pos];
    if (backtick && ch == '\\') {
      Count(ch);
      ++Pos;
      if (Pos >= N) break;
      text.push_back(S[Pos]);
      Count(S[Pos]);
      ++Pos;
      continue;
    }
    if (ch == closing) {
      // 'it''s' gives it's, and [a]]b] gives a]b. The pair must be tested before a single closing
      // quote ends the text.
      if (Pos + 1 < N && S[Pos + 1] == closing) {
        text.push_back(ch);
        Count(ch);
        Count(ch);
        Pos += 2;
        continue;
      }
      Unterminated = false;
      Count(ch);
      ++Pos;
      break;
    }
    text.push_back(ch);
    Count(ch);
    ++Pos;
  }
  // The text has to be stored before the token is finished, since FinishToken classifies by it.
  Token().Text = std::move(text);
  FinishToken();
  if (bracketed && !ColonQuote) Token().ReservedWord = rwNone;
  Previous = closing;
}

// Opens the token C begins: a parenthesis, dot, comma, number, operator
// or word. True when it took a two-character operator, C and Next both.
bool TVldLexer::TScanner::StartSymbol(char C, char Next) {
  if (C == '(') {
    NewToken(tktLeftParenthesis, "(");
    // The token is complete with its one character and needs no classifying, so it is closed
    // without FinishToken.
    TokenOpen = false;
    ++Depth;
    OpenLine = Line;
    OpenColumn = Column;
  } else if (C == ')') {
    NewToken(tktRightParenthesis, ")");
    TokenOpen = false;
    --Depth;
    CloseLine = Line;
    CloseColumn = Column;
  } else if (C == '.') {
    // Stays open, unlike a comma, because a digit may follow and make it a number such as ".5".
    NewToken(tktDot, ".");
  } else if (C == ',') {
    NewToken(tktComma, ",");
    TokenOpen = false;
  } else if (IsDigit(C)) {
    NewToken(tktInt, std::string(1, C));
  } else {
    NewToken(tktString, std::string(1, C));
    if (std::strchr("-+*/=", C)) {
      FinishToken();
    } else if ((C == '|' && Next == '|') || (C == '<' && (Next == '=' || Next == '>')) || (C == '>' && Next == '=')) {
      // Both characters are consumed here, and the true result keeps Run from counting them again.
      // "<=" thus becomes one token placed at its first character.
      Count(C);
      ++Pos;
      Token().Text.push_back(Next);
      FinishToken();
      Previous = Next;
      Count(Next);
      ++Pos;
      return true;
    } else if (C == '|' || C == '<' || C == '>') {
      FinishToken();
    }
  }
  return false;
}

// C goes on the open token; a number takes digits, a dot, an exponent and
// its sign only.
void TVldLexer::TScanner::ExtendToken(char C) {
  TToken& t = Token();
  // "12a" fails here instead of splitting into a number and a name. A sign gets this far only
  // after an E, as StartsToken splits it off otherwise.
  if (t.TokenType == tktInt && !IsDigit(C) && C != '.' && C != 'E' && C != 'e' && C != '+' && C != '-')
    throw EVldException(err::InvalidNumber, "Invalid numeric symbol '%s' at line %d, column %d",
                        {std::string(1, C), int64_t{Line}, int64_t{Column}});
  if (t.TokenType == tktDot && IsDigit(C)) t.TokenType = tktInt;
  t.Text.push_back(C);
}

void TVldLexer::TScanner::Run() {
  while (Pos < N) {
    const char c = S[Pos];
    const char next = Pos + 1 < N ? S[Pos + 1] : '\0';
    // Semicolons inside quotes or comments never reach this test, since ReadQuoted and SkipComment
    // consume them whole.
    if (c == ';') {
      EndCommand();
      Count(c);
      ++Pos;
      continue;
    }
    // Must come before StartsToken, or the first '-' or '/' of a comment would be taken for an
    // operator.
    if (SkipComment(c, next)) continue;
    const bool white = IsWhiteSpace(c);
    const bool starts = StartsToken(c, white);
    // The old token must be closed before a new one is added, because Token() is whichever stands
    // last.
    if (TokenOpen && (white || starts)) FinishToken();
    if (starts) {
      const bool colonQuote = c == ':' && (next == '\'' || next == '"' || next == '[');
      if (c == '\'' || c == '"' || c == '`' || c == '[' || colonQuote) {
        ReadQuoted(c, colonQuote);
        continue;
      }
      if (StartSymbol(c, next)) continue;
    } else if (TokenOpen && !white) {
      ExtendToken(c);
    }
    Count(c);
    Previous = c;
    ++Pos;
  }
  // The last command needs no semicolon after it.
  EndCommand();
}

void TVldLexer::Parse() { TScanner(*this).Run(); }

// Nil before the first command and after the last. The pointer reaches into Commands, so
// AddCommand may invalidate it.
const TSQLCommand* TVldLexer::Current() const {
  if (CurrentCommand < 0 || CurrentCommand >= CommandCount) return nullptr;
  return &Commands[static_cast<size_t>(CurrentCommand)];
}

TSQLCommand* TVldLexer::Current() {
  if (CurrentCommand < 0 || CurrentCommand >= CommandCount) return nullptr;
  return &Commands[static_cast<size_t>(CurrentCommand)];
}

bool TVldLexer::GetNextCommand() {
  // Stops one past the last command, so further calls keep answering false: with two commands the
  // position goes -1, 0, 1, 2.
  if (CurrentCommand < CommandCount) ++CurrentCommand;
  return CurrentCommand < CommandCount;
}

// Goes back to the state before the first GetNextCommand and drops the notes, so pointers from
// FindNestedQueryNote end here. Parameter values stay as last bound.
void TVldLexer::Rewind() {
  CurrentCommand = -1;
  ParamNodeValues.clear();
  NestedQueryNotes.clear();
  for (TSQLCommand& command : Commands) command.CurrentToken = 0;
}

void TVldLexer::NoteParameterNode(const TVldVariant* Value) {
  // A query parsed again for each row notes its parameters each time.
  if (std::find(ParamNodeValues.begin(), ParamNodeValues.end(), Value) == ParamNodeValues.end())
    ParamNodeValues.push_back(Value);
}

// Looks at the current command only and compares addresses, not names: ":a" written twice has two
// copies, and both must be noted. True when the command has no parameters, false when there is no
// current command.
bool TVldLexer::ParametersReadByNodes() const {
  const TSQLCommand* command = Current();
  if (!command) return false;
  for (int32_t i = 0; i < command->TokenCount; ++i) {
    const TToken& token = command->Tokens[static_cast<size_t>(i)];
    if (token.TokenType != tktParameter) continue;
    if (std::find(ParamNodeValues.begin(), ParamNodeValues.end(), token.ParamValue) == ParamNodeValues.end())
      return false;
  }
  return true;
}

bool TVldLexer::RebindParameters(bool& KindsChanged) {
  KindsChanged = false;
  std::vector<const TVldVariant*> values;
  values.reserve(ParamSources.size());
  for (const TParamSource& source : ParamSources) {
    const TVldVariant* value = nullptr;
    if (Params) {
      if (!source.Name.empty()) value = Params->GetParamByName(source.Name);
      else if (source.Position < Params->GetCount()) value = Params->GetValue(source.Position);
    }
    // All values are found before one is assigned, so a missing parameter leaves the old values
    // and the generation untouched.
    if (!value) return false;
    values.push_back(value);
  }
  for (size_t i = 0; i < ParamSources.size(); ++i) {
    const TVldVariant& now = *values[i];
    TVldVariant& kept = *ParamSources[i].Value;
    // Has to be compared before Assign overwrites the kept value. A new type or a change to or
    // from null counts; another value of the same type does not.
    if (now.GetDataType() != kept.GetDataType() || now.GetIsNull() != kept.GetIsNull()) KindsChanged = true;
    // A value as long as the one kept is copied into its buffer: a
    // prepared text run again allocates nothing for its parameters.
    ParamSources[i].Value->Assign(*values[i], true);
  }
  ++ParamGeneration;
  return true;
}

bool TVldLexer::SetCurrentCommandNo(int32_t No) {
  // A number out of range leaves the position alone. The chosen command resumes at its own token
  // position, which is not reset.
  if (No < 0 || No >= CommandCount) return false;
  CurrentCommand = No;
  return true;
}

namespace {

// On failure Token is cleared, so a caller never keeps the one from before. The 64-bit index lets
// LookNextToken add 1 without overflow.
bool TokenAt(const TSQLCommand* command, int64_t index, TToken& Token) {
  if (command && index >= 0 && index < command->TokenCount) {
    Token = command->Tokens[static_cast<size_t>(index)];
    return true;
  }
  Token = TToken();
  return false;
}

}  // namespace

bool TVldLexer::GetCurrentToken(TToken& Token) const {
  const TSQLCommand* command = Current();
  return TokenAt(command, command ? command->CurrentToken : -1, Token);
}

bool TVldLexer::LookNextToken(TToken& Token) const {
  const TSQLCommand* command = Current();
  return TokenAt(command, command ? int64_t{command->CurrentToken} + 1 : -1, Token);
}

bool TVldLexer::GetNextToken(TToken& Token) {
  // The lookup must precede the move below. The position moves even when nothing is found, up to
  // one past TokenCount: with three tokens it stops at 4.
  const bool found = LookNextToken(Token);
  TSQLCommand* command = Current();
  if (command && command->CurrentToken <= command->TokenCount) ++command->CurrentToken;
  return found;
}

bool TVldLexer::GetNextSpecifiedToken(TToken& Token, TTokenTypes Types) {
  for (;;) {
    // Looking first leaves the position on the last token when no type matches; a match becomes
    // the current token.
    if (!LookNextToken(Token)) return false;
    GetNextToken(Token);
    if (Types.Contains(Token.TokenType)) return true;
  }
}

// 0 also when there is no current command, so it does not prove that a first token exists.
int32_t TVldLexer::GetCurrentTokenNo() const {
  const TSQLCommand* command = Current();
  return command ? command->CurrentToken : 0;
}

bool TVldLexer::SetCurrentTokenNo(int32_t No) {
  TSQLCommand* command = Current();
  if (!command) return false;
  // A negative number moves to the first token yet answers false; one past the end is stored as
  // given and answers false too.
  command->CurrentToken = No < 0 ? 0 : No;
  return No >= 0 && No < command->TokenCount;
}

bool TVldLexer::SetCurrentTokenNo(int32_t No, TToken& Token) {
  SetCurrentTokenNo(No);
  // The answer is whether a token stands at the new position, so -1 gives the first token and
  // true, unlike the form above.
  return GetCurrentToken(Token);
}

const TToken* TVldLexer::GetLastToken() const {
  const TSQLCommand* command = Current();
  if (!command || command->Tokens.empty()) return nullptr;
  return &command->Tokens.back();
}

// Only searches; NoteNestedQuery below adds an empty note when the key is new.
TVldLexer::TNestedQueryNote* TVldLexer::FindNestedQueryNote(int32_t CommandNo, int32_t TokenNo,
                                                             const void* DataSet) {
  auto found = NestedQueryNotes.find({CommandNo, TokenNo, DataSet});
  return found == NestedQueryNotes.end() ? nullptr : &found->second;
}

TVldLexer::TNestedQueryNote& TVldLexer::NoteNestedQuery(int32_t CommandNo, int32_t TokenNo, const void* DataSet) {
  return NestedQueryNotes[{CommandNo, TokenNo, DataSet}];
}

// Reads without moving either position, so it can look ahead to another command.
bool TVldLexer::GetFirstTokenOf(int32_t No, TToken& Token) const {
  Token = TToken();
  if (No < 0 || No >= CommandCount) return false;
  const TSQLCommand& command = Commands[static_cast<size_t>(No)];
  if (command.TokenCount < 1 || command.Tokens.empty()) return false;
  Token = command.Tokens.front();
  return true;
}

int32_t TVldLexer::AddCommand() {
  Commands.emplace_back();
  ++CommandCount;
  // The new, empty command becomes the current one, so AddToken goes on filling it.
  CurrentCommand = CommandCount - 1;
  return CurrentCommand;
}

void TVldLexer::AddToken(const TToken& Token) {
  TSQLCommand* command = Current();
  if (!command) command = &Commands[static_cast<size_t>(AddCommand())];
  command->Tokens.push_back(Token);
  if (Token.ParamValue) {
    // The copy points at a value of its own, as every token of the lexer.
    auto copy = std::make_unique<TVldVariant>();
    // This copy is not entered in ParamSources, so RebindParameters leaves its value as it is.
    copy->Assign(*Token.ParamValue, true);
    command->Tokens.back().ParamValue = copy.get();
    ParamValues.push_back(std::move(copy));
  }
  command->TokenCount = static_cast<int32_t>(command->Tokens.size());
  // The added token becomes the current one.
  command->CurrentToken = command->TokenCount - 1;
}

// A readable dump: the token texts of each command, and with Details also type, reserved word and
// place. Commands are numbered from 1 here, from 0 elsewhere.
std::string TVldLexer::Test(bool Details) const {
  std::string out = "Number of commands: " + std::to_string(CommandCount) + Crlf;
  for (int32_t i = 0; i < CommandCount; ++i) {
    out += "Command #" + std::to_string(i + 1) + ":" + Crlf;
    for (const TToken& t : Commands[static_cast<size_t>(i)].Tokens) {
      out += t.Text + Crlf;
      if (!Details) continue;
      out += std::string("Type = ") + EVldTokenType[t.TokenType] + Crlf;
      // rwNone is tested first because the list of words is indexed only for a real reserved word.
      out += t.ReservedWord == rwNone ? std::string("ReservedWord = None")
                                      : std::string("ReservedWord = ") + VldSQLReservedWords[t.ReservedWord];
      out += Crlf;
      out += "Line = " + std::to_string(t.Line) + Crlf;
      out += "Column = " + std::to_string(t.Column) + Crlf;
      out += Crlf;
    }
  }
  return out;
}

}  // namespace valdrin
