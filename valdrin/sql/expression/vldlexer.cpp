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

const char* const EVldTokenType[kTokenTypeCount] = {
    "tktNone",         "tktString",          "tktQuotedString",     "tktBracketedString",
    "tktInt",          "tktFloat",           "tktReservedWord",     "tktParameter",
    "tktLeftParenthesis", "tktRightParenthesis", "tktComma",         "tktDot",
};

namespace {

std::string UpperAnsi(std::string_view Text) {
  const TVldCharTable& upper = ToUpperChars();
  std::string out(Text);
  for (char& c : out) c = static_cast<char>(upper[static_cast<uint8_t>(c)]);
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWhiteSpace(char c) { return c == Tab || c == Cr || c == Lf || c == ' '; }

// The whole text must read as one floating number.
bool IsFloatText(std::string_view Text) {
  double value = 0;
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
  GetValue(Index);
  Params[static_cast<size_t>(Index)] = std::move(Param);
}

TVldSQLParam* TVldSQLParams::AddCreated() {
  Params.push_back(std::make_unique<TVldSQLParam>());
  return Params.back().get();
}

void TVldSQLParams::Clear() { Params.clear(); }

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
  if (Word.size() >= sizeof upper) return -1;
  for (size_t i = 0; i < Word.size(); ++i) {
    const char c = Word[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  // Every word of every statement is looked up: by hash, not by a walk
  // over the whole list. A word listed twice answers its first place.
  static const std::unordered_map<std::string_view, int32_t> index = [] {
    std::unordered_map<std::string_view, int32_t> words;
    for (size_t i = 0; i < VldSQLReservedWords.size(); ++i)
      words.emplace(VldSQLReservedWords[i], static_cast<int32_t>(i));
    return words;
  }();
  const auto found = index.find(std::string_view(upper, Word.size()));
  return found == index.end() ? -1 : found->second;
}

bool IsReservedWord(const TToken& Token, TReservedWord Word) {
  return Token.TokenType == tktReservedWord && (Word == rwNone || Token.ReservedWord == Word);
}

// --- Lexer -------------------------------------------------------------------------

TVldLexer::TVldLexer(std::string_view Text, const TVldSQLParams* ParamList) : SQLText(Text), Params(ParamList) {
  Parse();
  CurrentCommand = -1;
  for (TSQLCommand& command : Commands) command.CurrentToken = 0;
}

TVldLexer::~TVldLexer() = default;

void TVldLexer::Parse() {
  const std::string& s = SQLText;
  const size_t n = s.size();
  size_t pos = 0;
  int32_t line = 1, column = 1;
  bool tokenOpen = false, commandOpen = false;
  int32_t depth = 0;
  int32_t openLine = 0, openColumn = 0, closeLine = 0, closeColumn = 0;
  int32_t quoteLine = 0, quoteColumn = 0;
  bool unterminated = false;
  char previous = ' ';
  int32_t positional = 0;

  auto count = [&](char c) {
    if (c == Lf) {
      ++line;
      column = 1;
    } else if (c != Cr) {
      ++column;
    }
  };
  auto token = [&]() -> TToken& { return Commands.back().Tokens.back(); };

  auto finishToken = [&]() {
    if (!tokenOpen) return;
    tokenOpen = false;
    TToken& t = token();
    if (t.TokenType == tktInt) {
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
    if (t.TokenType != tktString || t.Text.empty()) return;
    if (t.Text[0] == ':' || t.Text[0] == '?') {
      t.TokenType = tktParameter;
      const TVldVariant* value = nullptr;
      const bool named = t.Text[0] == ':';
      if (named) {
        t.Text.erase(0, 1);
        if (Params) value = Params->GetParamByName(t.Text);
      } else {
        // A "?" beyond the list has no value: it is reported, never read.
        if (Params && positional < Params->GetCount()) value = Params->GetValue(positional);
        ++positional;
        t.Text = "Param" + std::to_string(positional);
      }
      if (!value) throw EVldException(err::ParameterValueMissing, "Value for parameter '%s' not found", {t.Text});
      auto copy = std::make_unique<TVldVariant>();
      copy->Assign(*value, true);
      t.ParamValue = copy.get();
      if (named) ParamSources.push_back({copy.get(), t.Text, -1});
      else ParamSources.push_back({copy.get(), std::string(), positional - 1});
      ParamValues.push_back(std::move(copy));
      return;
    }
    const int32_t word = FindReservedWord(t.Text);
    if (word >= 0) {
      t.TokenType = tktReservedWord;
      t.ReservedWord = static_cast<TReservedWord>(word);
    }
  };

  auto endCommand = [&]() {
    finishToken();
    previous = ' ';
    if (!commandOpen) return;
    commandOpen = false;
    if (depth > 0)
      throw EVldException(err::MissingRightParenthesis, "Missing symbol ')' at line %d, column %d",
                          {int64_t{openLine}, int64_t{openColumn}});
    if (depth < 0)
      throw EVldException(err::UnexpectedRightParenthesis, "Unexpected symbol ')' found at line %d, column %d",
                          {int64_t{closeLine}, int64_t{closeColumn}});
    if (unterminated)
      throw EVldException(err::UnterminatedString, "Unterminated string at line %d, column %d",
                          {int64_t{quoteLine}, int64_t{quoteColumn}});
  };

  auto newToken = [&](TTokenType type, std::string text) {
    if (!commandOpen) {
      Commands.emplace_back();
      ++CommandCount;
      depth = 0;
      commandOpen = true;
    }
    TToken t;
    t.TokenType = type;
    t.Text = std::move(text);
    t.Line = line;
    t.Column = column;
    TSQLCommand& command = Commands.back();
    command.Tokens.push_back(std::move(t));
    command.TokenCount = static_cast<int32_t>(command.Tokens.size());
    tokenOpen = true;
  };

  while (pos < n) {
    const char c = s[pos];
    const char next = pos + 1 < n ? s[pos + 1] : '\0';

    if (c == ';') {
      endCommand();
      count(c);
      ++pos;
      continue;
    }
    // Comments stand between tokens like white space.
    if (c == '-' && next == '-') {
      finishToken();
      ++line;
      column = 1;
      while (pos < n && s[pos] != Lf) ++pos;
      if (pos < n) ++pos;
      previous = ' ';
      continue;
    }
    if (c == '/' && next == '*') {
      finishToken();
      pos += 2;
      column += 2;
      while (pos < n) {
        if (s[pos] == '*' && pos + 1 < n && s[pos + 1] == '/') {
          pos += 2;
          column += 2;
          break;
        }
        count(s[pos]);
        ++pos;
      }
      previous = ' ';
      continue;
    }

    const bool white = IsWhiteSpace(c);
    bool starts;
    if (!tokenOpen) {
      starts = !white;
    } else {
      const TTokenType open = token().TokenType;
      starts = !white && ((std::strchr("><=(),/*:?|", c) && c != '\0') || (c == '.' && open != tktInt) ||
                          (open == tktDot && !IsDigit(c)) || (open == tktString && (c == '+' || c == '-')) ||
                          (open == tktInt && (c == '+' || c == '-') && previous != 'E' && previous != 'e'));
    }
    if (tokenOpen && (white || starts)) finishToken();

    if (starts) {
      const bool colonQuote = c == ':' && (next == '\'' || next == '"' || next == '[');
      if (c == '\'' || c == '"' || c == '`' || c == '[' || colonQuote) {
        const TTokenType type = (c == '\'' || c == '"') ? tktQuotedString : c == '[' ? tktBracketedString : tktString;
        newToken(type, colonQuote ? ":" : "");
        if (colonQuote) {
          count(c);
          ++pos;
        }
        const char open = s[pos];
        const char closing = open == '[' ? ']' : open;
        const bool backtick = open == '`';
        const bool bracketed = open == '[' || backtick;
        quoteLine = token().Line;
        quoteColumn = token().Column;
        unterminated = true;
        count(open);
        ++pos;
        std::string text = token().Text;
        while (pos < n) {
          const char ch = s[pos];
          if (backtick && ch == '\\') {
            count(ch);
            ++pos;
            if (pos >= n) break;
            text.push_back(s[pos]);
            count(s[pos]);
            ++pos;
            continue;
          }
          if (ch == closing) {
            if (pos + 1 < n && s[pos + 1] == closing) {
              text.push_back(ch);
              count(ch);
              count(ch);
              pos += 2;
              continue;
            }
            unterminated = false;
            count(ch);
            ++pos;
            break;
          }
          text.push_back(ch);
          count(ch);
          ++pos;
        }
        token().Text = std::move(text);
        finishToken();
        if (bracketed && !colonQuote) token().ReservedWord = rwNone;
        previous = closing;
        continue;
      }

      if (c == '(') {
        newToken(tktLeftParenthesis, "(");
        tokenOpen = false;
        ++depth;
        openLine = line;
        openColumn = column;
      } else if (c == ')') {
        newToken(tktRightParenthesis, ")");
        tokenOpen = false;
        --depth;
        closeLine = line;
        closeColumn = column;
      } else if (c == '.') {
        newToken(tktDot, ".");
      } else if (c == ',') {
        newToken(tktComma, ",");
        tokenOpen = false;
      } else if (IsDigit(c)) {
        newToken(tktInt, std::string(1, c));
      } else {
        newToken(tktString, std::string(1, c));
        if (std::strchr("-+*/=", c)) {
          finishToken();
        } else if ((c == '|' && next == '|') || (c == '<' && (next == '=' || next == '>')) ||
                   (c == '>' && next == '=')) {
          count(c);
          ++pos;
          token().Text.push_back(next);
          finishToken();
          previous = next;
          count(next);
          ++pos;
          continue;
        } else if (c == '|' || c == '<' || c == '>') {
          finishToken();
        }
      }
    } else if (tokenOpen && !white) {
      TToken& t = token();
      if (t.TokenType == tktInt && !IsDigit(c) && c != '.' && c != 'E' && c != 'e' && c != '+' && c != '-')
        throw EVldException(err::InvalidNumber, "Invalid numeric symbol '%s' at line %d, column %d",
                            {std::string(1, c), int64_t{line}, int64_t{column}});
      if (t.TokenType == tktDot && IsDigit(c)) t.TokenType = tktInt;
      t.Text.push_back(c);
    }
    count(c);
    previous = c;
    ++pos;
  }
  endCommand();
}

const TSQLCommand* TVldLexer::Current() const {
  if (CurrentCommand < 0 || CurrentCommand >= CommandCount) return nullptr;
  return &Commands[static_cast<size_t>(CurrentCommand)];
}

TSQLCommand* TVldLexer::Current() {
  if (CurrentCommand < 0 || CurrentCommand >= CommandCount) return nullptr;
  return &Commands[static_cast<size_t>(CurrentCommand)];
}

bool TVldLexer::GetNextCommand() {
  if (CurrentCommand < CommandCount) ++CurrentCommand;
  return CurrentCommand < CommandCount;
}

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
    if (!value) return false;
    values.push_back(value);
  }
  for (size_t i = 0; i < ParamSources.size(); ++i) {
    const TVldVariant& now = *values[i];
    TVldVariant& kept = *ParamSources[i].Value;
    if (now.GetDataType() != kept.GetDataType() || now.GetIsNull() != kept.GetIsNull()) KindsChanged = true;
    // A value as long as the one kept is copied into its buffer: a
    // prepared text run again allocates nothing for its parameters.
    ParamSources[i].Value->Assign(*values[i], true);
  }
  ++ParamGeneration;
  return true;
}

bool TVldLexer::SetCurrentCommandNo(int32_t No) {
  if (No < 0 || No >= CommandCount) return false;
  CurrentCommand = No;
  return true;
}

namespace {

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
  const bool found = LookNextToken(Token);
  TSQLCommand* command = Current();
  if (command && command->CurrentToken <= command->TokenCount) ++command->CurrentToken;
  return found;
}

bool TVldLexer::GetNextSpecifiedToken(TToken& Token, TTokenTypes Types) {
  for (;;) {
    if (!LookNextToken(Token)) return false;
    GetNextToken(Token);
    if (Types.Contains(Token.TokenType)) return true;
  }
}

int32_t TVldLexer::GetCurrentTokenNo() const {
  const TSQLCommand* command = Current();
  return command ? command->CurrentToken : 0;
}

bool TVldLexer::SetCurrentTokenNo(int32_t No) {
  TSQLCommand* command = Current();
  if (!command) return false;
  command->CurrentToken = No < 0 ? 0 : No;
  return No >= 0 && No < command->TokenCount;
}

bool TVldLexer::SetCurrentTokenNo(int32_t No, TToken& Token) {
  SetCurrentTokenNo(No);
  return GetCurrentToken(Token);
}

const TToken* TVldLexer::GetLastToken() const {
  const TSQLCommand* command = Current();
  if (!command || command->Tokens.empty()) return nullptr;
  return &command->Tokens.back();
}

TVldLexer::TNestedQueryNote* TVldLexer::FindNestedQueryNote(int32_t CommandNo, int32_t TokenNo,
                                                             const void* DataSet) {
  auto found = NestedQueryNotes.find({CommandNo, TokenNo, DataSet});
  return found == NestedQueryNotes.end() ? nullptr : &found->second;
}

TVldLexer::TNestedQueryNote& TVldLexer::NoteNestedQuery(int32_t CommandNo, int32_t TokenNo, const void* DataSet) {
  return NestedQueryNotes[{CommandNo, TokenNo, DataSet}];
}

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
    copy->Assign(*Token.ParamValue, true);
    command->Tokens.back().ParamValue = copy.get();
    ParamValues.push_back(std::move(copy));
  }
  command->TokenCount = static_cast<int32_t>(command->Tokens.size());
  command->CurrentToken = command->TokenCount - 1;
}

std::string TVldLexer::Test(bool Details) const {
  std::string out = "Number of commands: " + std::to_string(CommandCount) + Crlf;
  for (int32_t i = 0; i < CommandCount; ++i) {
    out += "Command #" + std::to_string(i + 1) + ":" + Crlf;
    for (const TToken& t : Commands[static_cast<size_t>(i)].Tokens) {
      out += t.Text + Crlf;
      if (!Details) continue;
      out += std::string("Type = ") + EVldTokenType[t.TokenType] + Crlf;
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
