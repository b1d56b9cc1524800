/*
 * Turns module source text into a list of command objects, lets callers look up and edit them, and
 * writes the list back as text. The parser works one step ahead: Current holds the first character
 * behind the current token, and Token holds the first token not yet consumed. StartParsing fills
 * both, so it has to run before a grammar method; those methods start on the token that opens
 * their construct and stop on the first one behind it. RawText keeps the blanks in front of a
 * token, which lets procedure bodies be stored as written and composed again unchanged. The free
 * functions on strings and positions use none of this state.
 */
#include "brenmox/expr/easypars.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "brenmox/expr/bmxtokens.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvutils.h"
#include "platform/text.h"

namespace brenmox::easypars {

namespace {

struct Sign {
  std::string_view Text;
  TToken Token;
};
// Tried before the one-character signs, since otherwise "<=" would come out as "<" and "=". The
// line end is a sign too, so the grammar sees line breaks as tokens and can count them.
constexpr Sign kTwoCharSigns[] = {
    {"<=", tokLessOrEqual}, {">=", tokMoreOrEqual}, {"<>", tokNotEqual2}, {":=", tokAssignment}, {"\r\n", tokEndOfLine}};
// The dot is missing because the tokenizer must first tell a single dot from the two that open a
// comment. "-" and "_" count as signs just outside a word: "a-b" is one identifier, while "a - b"
// gives three tokens.
constexpr Sign kOneCharSigns[] = {
    {";", tokSemicolon}, {",", tokComma},       {"(", tokLeftParantheses}, {")", tokRightParantheses},
    {"=", tokEqual},     {":", tokColon},       {"<", tokLess},            {">", tokMore},
    {"#", tokNotEqual},  {"-", tokMinus},       {"+", tokPlus},            {"*", tokStar},
    {"/", tokSlash},     {"\\", tokBackslash},  {"[", tokLeftBracket},     {"]", tokRightBracket},
    {"_", tokUnderscore}, {"!", tokExclamationMark}, {"?", tokQuestionMark}};

constexpr std::string_view kCrLf = "\r\n";

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Caps(a[i]) != Caps(b[i])) return false;
  return true;
}

// Cuts blanks and tabs at both ends; line ends stay.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// An identifier or a keyword.
bool IsWordToken(TToken token) {
  if (token == tokIdentifier) return true;
  for (const TKeyWord& k : KeyWords)
    if (k.Token == token) return true;
  return false;
}

// Cuts toward zero and saturates, because converting a double outside the int32_t range is
// undefined in C++. The comparisons are negated so that NaN, which fails every comparison, leaves
// at the first test with the minimum.
int32_t Truncate(double x) {
  if (!(x > -2147483648.0)) return std::numeric_limits<int32_t>::min();
  if (!(x < 2147483648.0)) return std::numeric_limits<int32_t>::max();
  return int32_t(x);
}

// nearbyint follows the current rounding mode; under the default one, halves go to the even
// neighbour: 2.5 gives 2 and 3.5 gives 4.
int32_t RoundToInt(double x) { return Truncate(std::nearbyint(x)); }

// Works on its own copy of the settings, so the text has a "." whatever the user's locale says.
std::string NumberText(double x) {
  platform::FormatSettings settings = platform::DefaultFormatSettings();
  settings.DecimalSeparator = '.';
  return platform::FloatToStr(x, settings);
}

}  // namespace

// --- Characters and names ----------------------------------------------------------

bool IsFirstIdentChar(char c) {
  // Folding case first means the tests need just the capital letters. The four codes are Ä, Ö, Ü
  // and ß in Windows-1252.
  const uint8_t u = uint8_t(Caps(c));
  return (u >= 'A' && u <= 'Z') || u == 0xC4 || u == 0xD6 || u == 0xDC || u == 0xDF;
}

bool IsIdentChar(char c) { return IsFirstIdentChar(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Accepts 1 to 40 characters, the length at which parameter names are cut. Keywords are not ruled
// out here.
bool IsValidIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 40 || !IsFirstIdentChar(text[0])) return false;
  for (size_t i = 1; i < text.size(); ++i)
    if (!IsIdentChar(text[i])) return false;
  return true;
}

// Replaces characters one for one, so the length stays the same and empty text stays empty:
// "Umsatz 1" becomes "Umsatz_1". The first character is held to the stricter rule for word starts.
std::string MakeValidIdentifier(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i)
    if (i == 0 ? !IsFirstIdentChar(out[i]) : !IsIdentChar(out[i])) out[i] = '_';
  return out;
}

// Scans one token from the 1-based pos and leaves pos behind it. Signs leave token empty, and
// strings are returned without their quotes. A character that starts no known token gives tokNone
// with pos still on it, so a caller that loops must not wait for pos to move.
TToken ReadNextToken(std::string_view text, int32_t& pos, std::string& token, int32_t maxLength) {
  token.clear();
  if (pos < 1) pos = 1;
  const auto at = [&](int32_t p) { return text[size_t(p - 1)]; };
  const int32_t size = int32_t(text.size());
  while (pos <= size && (at(pos) == ' ' || at(pos) == '\t')) ++pos;
  TToken result = tokNone;
  if (pos > size) return tokNone;
  const char c = at(pos);
  if (c == ':' || c == ';' || c == '=') {
    ++pos;
    result = c == ':' ? tokColon : c == ';' ? tokSemicolon : tokEqual;
  } else if (IsFirstIdentChar(c)) {
    while (pos <= size && IsIdentChar(at(pos))) token.push_back(at(pos++));
    result = tokIdentifier;
  } else if (c >= '0' && c <= '9') {
    int32_t points = 0;
    bool colon = false;
    while (pos <= size && ((at(pos) >= '0' && at(pos) <= '9') || at(pos) == '.' || at(pos) == ':')) {
      points += at(pos) == '.';
      colon = colon || at(pos) == ':';
      token.push_back(at(pos++));
    }
    // A colon decides first, then the number of points: "12:30" is a time, "12.5" a number, and a
    // text with two points a date. Three or more points give tokNone, although the characters have
    // been consumed and stand in token.
    result = colon ? tokTime : points <= 1 ? tokNumber : points == 2 ? tokDate : tokNone;
  } else if (c == '\'' || c == '"') {
    ++pos;
    while (pos <= size && at(pos) != c) token.push_back(at(pos++));
    // A string without a closing quote ends with the text, so there may be no quote to step over.
    if (pos <= size) ++pos;
    result = tokString;
  }
  // Cutting happens after the scan, so pos is behind the whole token even when token holds just
  // its beginning. A negative maxLength means no limit.
  if (maxLength >= 0 && int32_t(token.size()) > maxLength) token.resize(size_t(maxLength));
  return result;
}

// Converts what the free ReadNextToken returned, and the unit depends on the kind: a number is its
// own value, a time counts minutes, a date counts days. Other kinds throw.
double TokenToReal(std::string_view token, TToken kind) {
  switch (kind) {
    case tokNumber: {
      // The decimal point is "."; no process-wide setting is read or changed.
      size_t used = 0;
      const double x = ReadDecimal(token, used);
      // The whole token has to be used up; a number with trailing characters is refused, not read
      // up to them.
      if (used == 0 || used != token.size())
        throw EConvertError("'" + std::string(token) + "' is not a valid floating point value");
      return x;
    }
    case tokTime: {
      uint16_t minutes = 0;
      StringToZeit(token, minutes);
      return minutes;
    }
    case tokDate: {
      int32_t packed = 0;
      // A date that cannot be converted yields 0 and no exception, unlike a malformed number.
      if (StringToDatum(token, packed) != 0) return 0;
      return DatumInTage(packed);
    }
    default: throw EConvertError("Unknown token");
  }
}

// --- Outline --------------------------------------------------------------------

std::string TEasyComment::GetText() const {
  // Lines are joined without a separator, so the line structure is visible in Lines alone.
  std::string text;
  for (const std::string& line : Lines) text += line;
  return text;
}

// The name is cut to 20 characters. A negative value stands for a command without argument, and
// ComposeModule then writes the name alone.
void TEasyDotCommand::AddCommand(std::string_view name, int32_t value) {
  Entries.push_back({std::string(name.substr(0, 20)), value});
}

std::string TEasyUsesCommand::GetUsedModule(int32_t index) const {
  if (index < 0 || index >= int32_t(Modules.size())) return {};
  return Modules[size_t(index)].substr(0, 255);
}

void TEasyProcedure::AddParameter(std::string_view name, TParameterOptions options, const int32_t* bounds,
                                  int32_t dimensions, uint16_t typeId) {
  TEasyParameter p;
  p.Name.assign(name.substr(0, 40));
  p.Options = options;
  p.TypeId = typeId;
  // The count is clamped before the copy, so the loop stays inside Bounds. The caller's array must
  // hold at least the clamped number of values; with 0 or fewer dimensions it is not read and may
  // be null.
  p.Dimensions = std::clamp(dimensions, 0, MaxParameterDimensions);
  for (int32_t i = 0; i < p.Dimensions; ++i) p.Bounds[size_t(i)] = bounds[i];
  Parameters.push_back(p);
}

// Hands out a copy, so changes to it do not reach the procedure. On false the caller's parameter
// is left untouched.
bool TEasyProcedure::GetParameter(int32_t index, TEasyParameter& parameter) const {
  if (index < 0 || index >= int32_t(Parameters.size())) return false;
  parameter = Parameters[size_t(index)];
  return true;
}

// The module keeps ownership; the pointer is valid until the command is removed or the module
// destroyed.
TEasyCommand* TEasyModule::GetCommand(int32_t index) const {
  if (index < 0 || index >= int32_t(Commands.size())) return nullptr;
  return Commands[size_t(index)].get();
}

// The result is an index into Commands, counting commands of every kind, and not a number among
// the procedures. The comment methods rely on this to reach the command in front. With duplicate
// names the first one is found.
int32_t TEasyModule::FindProcedure(std::string_view name) const {
  for (size_t i = 0; i < Commands.size(); ++i)
    if (const auto* p = dynamic_cast<const TEasyProcedure*>(Commands[i].get()); p && SameIgnoringCase(p->Name, name))
      return int32_t(i);
  return -1;
}

TEasyProcedure* TEasyModule::FindProcedureByName(std::string_view name) const {
  const int32_t i = FindProcedure(name);
  // The static_cast is sound because FindProcedure has already checked the type of this entry with
  // dynamic_cast.
  return i < 0 ? nullptr : static_cast<TEasyProcedure*>(Commands[size_t(i)].get());
}

// Destroys the procedure and moves later commands down by one, so indexes and pointers obtained
// earlier must be fetched again. A comment in front stays in the module. An unknown name changes
// nothing.
void TEasyModule::DeleteProcedure(std::string_view name) {
  const int32_t i = FindProcedure(name);
  if (i >= 0) Commands.erase(Commands.begin() + i);
}

// The module's comment is its very first command, if that is a comment.
std::string TEasyModule::GetComment() const {
  if (Commands.empty()) return {};
  const auto* c = dynamic_cast<const TEasyComment*>(Commands.front().get());
  return c ? c->GetText() : std::string();
}

std::string TEasyModule::FindProcComment(std::string_view name) const {
  const int32_t i = FindProcedure(name);
  // Covers both an unknown procedure (-1) and one at index 0, which has nothing in front of it.
  if (i < 1) return {};
  const auto* c = dynamic_cast<const TEasyComment*>(Commands[size_t(i - 1)].get());
  return c ? c->GetText() : std::string();
}

// A procedure's comment is the comment command directly before it. Empty text removes that
// command; other text replaces its lines, or inserts a new command when there is none. An unknown
// procedure name is ignored.
void TEasyModule::SetProcComment(std::string_view name, std::string_view text) {
  const int32_t i = FindProcedure(name);
  if (i < 0) return;
  TEasyComment* before = i > 0 ? dynamic_cast<TEasyComment*>(Commands[size_t(i - 1)].get()) : nullptr;
  if (text.empty()) {
    if (before) Commands.erase(Commands.begin() + (i - 1));
    return;
  }
  if (!before) {
    auto comment = std::make_unique<TEasyComment>();
    // The pointer is taken before ownership moves into the list; moving the unique_ptr leaves the
    // object at its address, so it can be filled afterwards.
    before = comment.get();
    Commands.insert(Commands.begin() + i, std::move(comment));
  }
  before->Lines.clear();
  std::string line;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\r') {
      before->Lines.push_back(line);
      line.clear();
      ++k;  // the character after it, normally a line feed
    } else {
      line.push_back(text[k]);
    }
  }
  // The rest behind the last line break is added even when empty: "a\r\nb" gives "a" and "b", and
  // "a\r\n" gives "a" and an empty line.
  before->Lines.push_back(line);
  // Without a break the procedure would be composed on the comment's line and read back as part of
  // the comment.
  before->LineBreaks = 1;
}

// Real and Number share id 2, and the order matters: FindTypeName takes the first match, so a
// parameter declared as Number is composed as Real. No type may use id 0, which means "unknown"
// here and "no result" in a procedure.
TEasyContext::TEasyContext()
    : Types{{"Real", 2, 0},     {"Number", 2, 0},   {"Integer", 1, 0}, {"Time", 4, 0},
            {"Date", 5, 0},     {"DateTime", 6, 0}, {"String", 3, 0},  {"Object", 7, 0}} {}

uint16_t TEasyContext::FindTypeId(std::string_view name) const {
  for (const TEasyClass& c : Types)
    if (SameIgnoringCase(c.Name, name)) return c.TypeId;
  return 0;
}

std::string TEasyContext::FindTypeName(uint16_t typeId) const {
  for (const TEasyClass& c : Types)
    if (c.TypeId == typeId) return c.Name;
  return {};
}

// --- Parser: characters and tokens ---------------------------------------------------

bool TEasyParser::ReadNextChar() {
  // An int, so that -1 for the end of input stays distinct from byte 255.
  int32_t b = -1;
  if (HavePeek) {
    b = Peeked;
    HavePeek = false;
  } else if (Input) {
    uint8_t byte = 0;
    if (Input->Read(&byte, 1) == 1) b = byte;
  }
  if (b < 0) {
    Current = 0;
    AtEnd = true;
    return false;
  }
  AtEnd = false;
  Current = char(b);
  // The line advances at the carriage return, and the line feed changes neither counter. As
  // Current runs one character ahead, Line has already moved on once the last token of a line is
  // read.
  if (Current == '\r') {
    LineText.clear();
    ++Line;
    Column = 0;
    return true;
  }
  if (Current == '\n') return true;
  // A tab adds two blanks to the quoted line but one to Column.
  if (Current == '\t')
    LineText += "  ";
  else
    LineText.push_back(Current);
  ++Column;
  return true;
}

// Looks one byte ahead without touching Current or the position. The byte stays in Peeked until
// ReadNextChar takes it, so repeated calls give the same answer; -1 means the end of input.
int32_t TEasyParser::PeekChar() {
  if (!HavePeek) {
    uint8_t byte = 0;
    Peeked = Input && Input->Read(&byte, 1) == 1 ? byte : -1;
    HavePeek = true;
  }
  return Peeked;
}

// Returns false for a comment and true for everything else, the end of the file included.
// TokenText is the bare token, with the quotes of a string and the dots of a comment; RawText has
// the skipped blanks in front. An unknown character throws.
bool TEasyParser::ReadNextToken() {
  RawText.clear();
  TokenText.clear();
  while (!AtEnd && (Current == ' ' || Current == '\t')) {
    RawText.push_back(Current);
    ReadNextChar();
  }
  if (AtEnd) {
    Token = tokEndOfFile;
    return true;
  }
  const char c = Current;
  if (IsFirstIdentChar(c) || c == '$') {
    TokenText.push_back(c);
    ReadNextChar();
    while (!AtEnd && IsIdentChar(Current)) {
      TokenText.push_back(Current);
      ReadNextChar();
    }
    Token = tokIdentifier;
    // Keywords are recognised after the whole word is read, so a word that merely begins with one
    // stays an identifier.
    for (const TKeyWord& k : KeyWords)
      if (SameIgnoringCase(k.Word, TokenText)) {
        Token = k.Token;
        break;
      }
  } else if (c >= '0' && c <= '9') {
    while (!AtEnd && ((Current >= '0' && Current <= '9') || Current == '.')) {
      TokenText.push_back(Current);
      ReadNextChar();
    }
    // A text with more than one point (a version number) counts with the
    // number in front of its second point.
    size_t used = 0;
    // Number holds the value while TokenText keeps the spelling, which constants and dot command
    // names are taken from.
    Number = ReadDecimal(TokenText, used);
    Token = tokNumber;
  } else if (c == '\'' || c == '"') {
    TokenText.push_back(c);
    // Only the same quote character ends the string, so the other kind may stand inside it, and so
    // may a line break.
    for (;;) {
      ReadNextChar();
      if (AtEnd) ErrorUnexpectedEndOfFile();
      TokenText.push_back(Current);
      if (Current == c) break;
    }
    ReadNextChar();
    Token = tokString;
  } else if (c == '.' && PeekChar() == '.') {
    // Stops before the carriage return, so the line end comes as a token of its own. Quotes and
    // keywords inside a comment have no effect.
    while (!AtEnd && Current != '\r') {
      TokenText.push_back(Current);
      ReadNextChar();
    }
    Token = tokComment;
    RawText += TokenText;
    return false;
  } else if (c == '.') {
    TokenText.push_back(c);
    ReadNextChar();
    Token = tokDot;
  } else {
    // Peeking lets a one-character sign be recognised without consuming what follows. A lone
    // carriage return matches neither table and is refused.
    const int32_t next = PeekChar();
    bool found = false;
    for (const Sign& s : kTwoCharSigns)
      if (s.Text[0] == c && next == uint8_t(s.Text[1])) {
        TokenText.assign(s.Text);
        Token = s.Token;
        ReadNextChar();
        ReadNextChar();
        found = true;
        break;
      }
    for (const Sign& s : kOneCharSigns)
      if (!found && s.Text[0] == c) {
        TokenText.assign(s.Text);
        Token = s.Token;
        ReadNextChar();
        found = true;
      }
    if (!found) Error(epeNotAllowed, std::string(1, c));
  }
  RawText += TokenText;
  return true;
}

// For places where a comment may not stand. The end of the file passes through as tokEndOfFile, so
// callers still have to check the kind of token.
void TEasyParser::ReadToken() {
  if (!ReadNextToken()) ErrorUnexpectedEndOfFile();
}

// Appends the rest of the line, from the current token through its line break, and moves to the
// first token of the next line. Adding up RawText restores blanks and spelling exactly.
void TEasyParser::SkipLine(std::string& line) {
  for (;;) {
    line += RawText;
    if (Token == tokEndOfLine || Token == tokEndOfFile) {
      if (Token == tokEndOfLine) ReadNextToken();
      return;
    }
    ReadNextToken();
  }
}

// The text comes from the kind of token: a number is written anew from its value and a keyword in
// the table's spelling. A token that is found nowhere gives empty text.
std::string TEasyParser::TokenToStr() const {
  switch (Token) {
    case tokIdentifier: return TokenText;
    case tokNumber: return NumberText(Number);
    default: break;
  }
  for (const Sign& s : kTwoCharSigns)
    if (s.Token == Token) return std::string(s.Text);
  for (const Sign& s : kOneCharSigns)
    if (s.Token == Token) return std::string(s.Text);
  for (const TKeyWord& k : KeyWords)
    if (k.Token == Token) return std::string(k.Word);
  return {};
}

// --- Parser: errors -----------------------------------------------------------------

void TEasyParser::Error(int32_t number, std::string detail) const {
  // Throws without exception. The grammar methods depend on that, as they go on after a failed
  // check as if the token were right.
  throw EParser(number, std::move(detail), Line, Column, LineText);
}

// A keyword is named in the error; any other expected token is reported under the general number
// without detail.
void TEasyParser::ErrorUnexpectedToken(TToken expected) const {
  for (const TKeyWord& k : KeyWords)
    if (k.Token == expected) Error(epeExpected, std::string(k.Word));
  Error(epeEndProcExpected, "");
}

void TEasyParser::ErrorUnexpectedEndOfFile() const { Error(epeEndProcExpected, ""); }

void TEasyParser::ErrorUnknownIdentifier(std::string_view name) const {
  Error(epeUnknownIdentifier, std::string(name));
}

// --- Parser: grammar ------------------------------------------------------------------

void TEasyParser::StartParsing() {
  Line = 0;
  Column = 0;
  LineText.clear();
  HavePeek = false;
  AtEnd = false;
  ReadNextChar();
  ReadNextToken();
}

std::unique_ptr<TEasyModule> TEasyParser::ParseModule() {
  auto module = std::make_unique<TEasyModule>();
  StartParsing();
  while (Token != tokEndOfFile) {
    // Each branch below adds one command or throws, so this index is the new command's place.
    const size_t before = module->Commands.size();
    switch (Token) {
      case tokUses:
      case tokInclude: ParseUses(*module); break;
      case tokProcedure:
      case tokDllProc: {
        std::unique_ptr<TEasyProcedure> procedure;
        try {
          procedure = ParseProcedure();
        } catch (const EParser&) {
          // Any syntax error inside a procedure is reported under this one text; the position is
          // still where parsing stopped. Other exceptions pass through.
          Error(epeUnknownError, "InvalidProcedure");
        }
        module->AddCommand(std::move(procedure));
        break;
      }
      case tokComment: ParseComment(*module); break;
      case tokDot: ParseDotCommand(*module); break;
      case tokConst: ParseConst(*module); break;
      default: Error(epeExpected, "PROCEDURE");
    }
    TEasyCommand& command = *module->Commands[before];
    // Breaks behind a command are counted on it, so that ComposeModule can restore blank lines.
    while (Token == tokEndOfLine) {
      ++command.LineBreaks;
      ReadNextToken();
    }
  }
  return module;
}

void TEasyParser::ParseUses(TEasyModule& module) {
  auto uses = std::make_unique<TEasyUsesCommand>();
  uses->Include = Token == tokInclude;
  uses->Keyword = RawText;
  // Each round reads one module name with optional path and extension: "Lager\Artikel.Mod, Kunde"
  // gives "Lager\Artikel.Mod" and "Kunde". Blanks around the separators are dropped.
  do {
    ReadNextToken();
    if (Token != tokIdentifier) ErrorUnexpectedToken(tokIdentifier);
    std::string name = TokenText;
    ReadNextToken();
    while (Token == tokBackslash) {
      ReadNextToken();
      if (Token != tokIdentifier) ErrorUnexpectedToken(tokIdentifier);
      name += "\\" + TokenText;
      ReadNextToken();
    }
    if (Token == tokDot) {
      name += ".";
      ReadNextToken();
      if (Token == tokIdentifier) {
        name += TokenText;
        ReadNextToken();
      }
    }
    uses->Modules.push_back(name);
  } while (Token == tokComma);
  if (Token == tokSemicolon) ReadNextToken();
  module.AddCommand(std::move(uses));
}

// Comment lines that follow one another directly become one command. A blank line ends it, so the
// next comment starts a command of its own.
void TEasyParser::ParseComment(TEasyModule& module) {
  auto comment = std::make_unique<TEasyComment>();
  for (;;) {
    // The two dots open the comment; what follows them is its line.
    comment->Lines.push_back(TokenText.substr(2));
    ReadNextToken();
    if (Token != tokEndOfLine) break;
    ReadNextToken();
    if (Token != tokComment) {
      // The break behind the last line was consumed while looking for another comment line, so it
      // is counted here; ParseModule adds any further ones.
      comment->LineBreaks = 1;
      break;
    }
  }
  module.AddCommand(std::move(comment));
}

void TEasyParser::ParseDotCommand(TEasyModule& module) {
  auto dot = std::make_unique<TEasyDotCommand>();
  do {
    ReadNextToken();
    // A name is a word or a number: a sign or a string would not compose
    // back into the same command (two dots open a comment; a string cut to
    // the name's 20 characters loses its closing quote).
    if (!IsWordToken(Token) && Token != tokNumber) ErrorUnexpectedToken(tokIdentifier);
    const std::string name = TokenText;
    if (Strict && !SameIgnoringCase(name, "EC") && !SameIgnoringCase(name, "AK"))
      Error(epeEndProcExpected, name);
    // Marks a missing argument. Parsed values cannot be negative, since "-" is a separate token.
    // The blank matters: "EC 1" has an argument, while "EC1" is a single name.
    int32_t value = -1;
    ReadNextToken();
    if (Token == tokNumber) {
      value = Truncate(Number);
      if (Strict && (value < 0 || value > 1)) {
        char text[96];
        std::snprintf(text, sizeof text, "Argument %d out of range (%d to %d)", value, 0, 1);
        Error(epeUnknownError, text);
      }
      ReadNextToken();
    }
    dot->AddCommand(name, value);
  } while (Token == tokComma);
  if (Token == tokSemicolon) ReadNextToken();
  module.AddCommand(std::move(dot));
}

void TEasyParser::ParseConst(TEasyModule& module) {
  auto constant = std::make_unique<TEasyConstCommand>();
  constant->Keyword = RawText;
  ReadNextToken();
  if (Token != tokIdentifier) ErrorUnexpectedToken(tokIdentifier);
  constant->Name = Trim(TokenText);
  ReadNextToken();
  if (Token != tokEqual) ErrorUnexpectedToken(tokEqual);
  ReadNextToken();
  if (Token != tokNumber && Token != tokString) ErrorUnexpectedToken(tokNumber);
  // The source text is kept, not the value, so "1.50" and the quotes of a string survive
  // composing. Trim removes the blanks in front of the token; those inside the quotes stay.
  constant->Value = Trim(RawText);
  ReadNextToken();
  if (Token == tokSemicolon) ReadNextToken();
  module.AddCommand(std::move(constant));
}

std::unique_ptr<TEasyProcedure> TEasyParser::ParseProcedure() {
  auto procedure = std::make_unique<TEasyProcedure>(Token == tokDllProc);
  // Line counts from 0, the stored line from 1.
  procedure->FirstLine = Line + 1;
  procedure->Keyword = RawText;
  ReadToken();
  if (Token != tokIdentifier) ErrorUnexpectedToken(tokIdentifier);
  procedure->Name = TokenText;
  ReadToken();
  if (Token == tokLeftParantheses) {
    ReadToken();
    ParseParameterList(procedure->Parameters);
    if (Token != tokRightParantheses) ErrorUnexpectedToken(tokRightParantheses);
    ReadToken();
  }
  if (Token == tokColon) {
    ReadToken();
    if (Token != tokIdentifier) ErrorUnexpectedToken(tokIdentifier);
    procedure->ResultType = Context.FindTypeId(TokenText);
    if (procedure->ResultType == 0) ErrorUnknownIdentifier(TokenText);
    ReadNextToken();
  }
  if (Token == tokSemicolon) ReadNextToken();
  // Just the header's own line break is dropped, because ComposeProcedure writes one there;
  // further blank lines belong to the body.
  if (Token == tokEndOfLine) ReadNextToken();
  procedure->Body = std::make_unique<TEasyProcedureBody>();
  if (procedure->External)
    ParseExternalDeclaration(*procedure);
  else
    ParseProcedureBody(*procedure);
  return procedure;
}

void TEasyParser::ParseProcedureBody(TEasyProcedure& procedure) {
  TEasyProcedureBody& body = *procedure.Body;
  // The end keyword is looked for at the start of a line, as SkipLine takes whole lines; further
  // right it is ordinary body text. Body lines are stored with their line breaks and are not
  // checked for syntax.
  while (Token != tokEndProc) {
    if (Token == tokEndOfFile) ErrorUnexpectedEndOfFile();
    std::string line;
    SkipLine(line);
    body.AddLine(line);
  }
  body.EndKeyword = RawText;
  ReadNextToken();
  if (Token == tokSemicolon) ReadNextToken();
}

void TEasyParser::ParseExternalDeclaration(TEasyProcedure& procedure) {
  if (Token != tokLibrary) ErrorUnexpectedToken(tokLibrary);
  // Composing puts the body right after the header: a LIBRARY that stood
  // on a line of its own gets a blank, so that it does not run into the
  // header's last word.
  std::string text = RawText.empty() || (RawText[0] != ' ' && RawText[0] != '\t') ? " " + RawText : RawText;
  text += " ";
  ReadNextToken();
  if (Token != tokString) ErrorUnexpectedEndOfFile();
  text += TokenText + ";";
  procedure.Body->SetText(text);
  ReadNextToken();
  if (Token == tokSemicolon) ReadNextToken();
}

// Reads groups such as "VAR a, b: Integer[2, 3]; c: Date" and stops at the first token that is not
// a semicolon; ParseProcedure then requires ")". VAR, type and bounds hold for all names of one
// group and start afresh in the next. Empty parentheses are refused, since a name is required.
void TEasyParser::ParseParameterList(std::vector<TEasyParameter>& parameters) {
  for (;;) {
    TParameterOptions options = 0;
    if (Token == tokVar) {
      options = epoVar;
      ReadToken();
    }
    std::vector<std::string> names;
    for (;;) {
      if (Token != tokIdentifier) ErrorUnexpectedToken(tokIdentifier);
      names.push_back(TokenText);
      ReadNextToken();
      if (Token != tokComma) break;
      ReadNextToken();
    }
    if (Token != tokColon) ErrorUnexpectedToken(tokColon);
    ReadToken();
    if (Token != tokIdentifier) ErrorUnexpectedToken(tokIdentifier);
    const uint16_t typeId = Context.FindTypeId(TokenText);
    if (typeId == 0) ErrorUnknownIdentifier(TokenText);
    ReadToken();
    std::array<int32_t, MaxParameterDimensions> bounds{};
    int32_t dimensions = 0;
    if (Token == tokLeftBracket) {
      ReadNextToken();
      if (Token == tokRightBracket) {
        // Empty brackets count as one dimension with bound -1, which ComposeProcedure leaves out,
        // so "[]" is written back as "[]".
        bounds[0] = -1;
        dimensions = 1;
      } else {
        while (Token != tokRightBracket) {
          if (Token != tokNumber) ErrorUnexpectedToken(tokNumber);
          // Ten bounds fit a parameter; an eleventh is refused, not
          // written past them.
          if (dimensions == MaxParameterDimensions) Error(epeInvalidValue, names.front());
          bounds[size_t(dimensions++)] = RoundToInt(Number);
          ReadNextToken();
          if (Token == tokComma) ReadNextToken();
        }
      }
      ReadNextToken();
    }
    for (const std::string& name : names) {
      TEasyParameter p;
      p.Name = name.substr(0, 40);
      p.Options = options;
      p.TypeId = typeId;
      p.Dimensions = dimensions;
      p.Bounds = bounds;
      parameters.push_back(p);
    }
    if (Token != tokSemicolon) return;
    ReadToken();
  }
}

// --- Composition -----------------------------------------------------------------------

void TEasyParser::ComposeProcedureBody(std::string& out, const TEasyProcedureBody& body) const {
  out += body.Text;
  out += body.EndKeyword;
  out += ";";
}

// Writes the header in a uniform form, not as typed: "a, b: Integer" becomes "a: Integer; b:
// Integer", each parameter with its own VAR and bounds.
void TEasyParser::ComposeProcedure(std::string& out, const TEasyProcedure& procedure) const {
  out += procedure.Keyword + " " + procedure.Name;
  if (!procedure.Parameters.empty()) {
    out += "(";
    for (size_t i = 0; i < procedure.Parameters.size(); ++i) {
      const TEasyParameter& p = procedure.Parameters[i];
      if (i > 0) out += "; ";
      if (p.Options & epoVar) out += "VAR ";
      out += p.Name + ": " + Context.FindTypeName(p.TypeId);
      if (p.Dimensions > 0) {
        out += "[";
        bool first = true;
        for (int32_t d = 0; d < p.Dimensions && d < MaxParameterDimensions; ++d)
          if (p.Bounds[size_t(d)] >= 0) {
            if (!first) out += ", ";
            out += std::to_string(p.Bounds[size_t(d)]);
            first = false;
          }
        out += "]";
      }
    }
    out += ")";
  }
  if (procedure.ResultType != 0) out += ": " + Context.FindTypeName(procedure.ResultType);
  // The stored text of an external procedure already has its leading blank and closing semicolon,
  // so the header gets neither a semicolon nor an end keyword.
  if (procedure.External) {
    if (procedure.Body) out += procedure.Body->Text;
    return;
  }
  out += ";";
  out += kCrLf;
  if (procedure.Body) ComposeProcedureBody(out, *procedure.Body);
}

// Builds the whole text in memory and writes it in one call, so the stream gets nothing if
// composing throws. Semicolons left out in the source are added.
void TEasyParser::ComposeModule(TStream& stream, const TEasyModule& module) const {
  std::string out;
  for (const auto& command : module.Commands) {
    if (const auto* uses = dynamic_cast<const TEasyUsesCommand*>(command.get())) {
      out += uses->Keyword + " ";
      for (size_t i = 0; i < uses->Modules.size(); ++i) out += (i > 0 ? ", " : "") + uses->Modules[i];
      out += ";";
    } else if (const auto* procedure = dynamic_cast<const TEasyProcedure*>(command.get())) {
      ComposeProcedure(out, *procedure);
    } else if (const auto* comment = dynamic_cast<const TEasyComment*>(command.get())) {
      for (size_t i = 0; i < comment->Lines.size(); ++i) {
        if (i > 0) out += kCrLf;
        out += ".." + comment->Lines[i];
      }
    } else if (const auto* dot = dynamic_cast<const TEasyDotCommand*>(command.get())) {
      out += ".";
      for (size_t i = 0; i < dot->Entries.size(); ++i) {
        if (i > 0) out += ",";
        out += dot->Entries[i].Name;
        if (dot->Entries[i].Value >= 0) out += " " + std::to_string(dot->Entries[i].Value);
      }
    } else if (const auto* constant = dynamic_cast<const TEasyConstCommand*>(command.get())) {
      out += constant->Keyword + " " + constant->Name + " = " + constant->Value + ";";
    }
    for (int32_t i = 0; i < command->LineBreaks; ++i) out += kCrLf;
    // Commands that shared a line keep a blank between them, so that the
    // end of one ("1" before ".AK", a name before "..") cannot run into
    // the next.
    if (command->LineBreaks == 0 && command != module.Commands.back()) out += " ";
  }
  stream.WriteBuffer(out.data(), int32_t(out.size()));
}

}  // namespace brenmox::easypars
