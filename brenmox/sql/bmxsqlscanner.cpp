// The scanner half of the SQL parser: token tables, character classes,
// ReadNextToken, positions for messages and the errors.
#include <algorithm>
#include <array>
#include <cstdio>

#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

// Pairs an upper-case keyword with its token kind. Two words may share a kind: ASC and ASCENDING
// both give sqltAsc, and FindTokenString then names that kind by the row standing first, ASC.
struct TReservedWord {
  std::string_view Word;
  TSqlTokenType Kind;
};

// Looked up with the upper-cased token text, exactly and in full.
constexpr TReservedWord ReservedWords[] = {
    {"ACTION", sqltAction},
    {"ADD", sqltAdd},
    {"ALL", sqltAll},
    {"ALTER", sqltAlter},
    {"AND", sqltAnd},
    {"ANY", sqltAny},
    {"AS", sqltAs},
    {"ASC", sqltAsc},
    {"ASCENDING", sqltAsc},
    {"AT", sqltAt},
    {"BETWEEN", sqltBetween},
    {"BOTH", sqltBoth},
    {"BY", sqltBy},
    {"CASCADE", sqltCascade},
    {"CASE", sqltCase},
    {"CHECK", sqltCheck},
    {"COLUMN", sqltColumn},
    {"CONSTRAINT", sqltConstraint},
    {"CONTAINING", sqltContaining},
    {"CONTAINS", sqltContains},
    {"CORRESPONDING", sqltCorresponding},
    {"CREATE", sqltCreate},
    {"DAT", sqltDat},
    {"DEFAULT", sqltDefault},
    {"DELETE", sqltDelete},
    {"DESC", sqltDesc},
    {"DESCENDING", sqltDesc},
    {"DICTIONARY", sqltDictionary},
    {"DISTINCT", sqltDistinct},
    {"DIV", sqltDiv},
    {"DROP", sqltDrop},
    {"ELSE", sqltElse},
    {"ENCRYPTION", sqltEncryption},
    {"END", sqltEnd},
    {"ESCAPE", sqltEscape},
    {"EXCEPT", sqltExcept},
    {"EXISTS", sqltExists},
    {"FALSE", sqltFalse},
    {"FOR", sqltFor},
    {"FOREIGN", sqltForeign},
    {"FROM", sqltFrom},
    {"FULL", sqltFull},
    {"FULLTEXTINDEX", sqltFulltextIndex},
    {"GROUP", sqltGroup},
    {"HAS", sqltHas},
    {"HAVING", sqltHaving},
    {"IN", sqltIn},
    {"INDEX", sqltIndex},
    {"INNER", sqltInner},
    {"INSERT", sqltInsert},
    {"INTERSECT", sqltIntersect},
    {"INTO", sqltInto},
    {"IS", sqltIs},
    {"JOIN", sqltJoin},
    {"KEY", sqltKey},
    {"LANGUAGE", sqltLanguage},
    {"LEADING", sqltLeading},
    {"LEFT", sqltLeft},
    {"LEVEL", sqltLevel},
    {"LIKE", sqltLike},
    {"MOD", sqltMod},
    {"MODIFY", sqltModify},
    {"NO", sqltNo},
    {"NOT", sqltNot},
    {"NULL", sqltNull},
    {"ON", sqltOn},
    {"OR", sqltOr},
    {"ORDER", sqltOrder},
    {"OUTER", sqltOuter},
    {"PASSWORD", sqltPassword},
    {"PRECISION", sqltPrecision},
    {"PRIMARY", sqltPrimary},
    {"RASTER", sqltRaster},
    {"REFERENCES", sqltReferences},
    {"RENAME", sqltRename},
    {"RIGHT", sqltRight},
    {"SELECT", sqltSelect},
    {"SET", sqltSet},
    {"SOME", sqltSome},
    {"STEP", sqltStep},
    {"TABLE", sqltTable},
    {"THEN", sqltThen},
    {"TO", sqltTo},
    {"TOP", sqltTop},
    {"TRAILING", sqltTrailing},
    {"TRUE", sqltTrue},
    {"UNION", sqltUnion},
    {"UNIQUE", sqltUnique},
    {"UPDATE", sqltUpdate},
    {"VALUES", sqltValues},
    {"WHEN", sqltWhen},
    {"WHERE", sqltWhere},
};

// Spelling of a symbol token for messages and generated text. ReadNextToken recognises symbols in
// its own switch, so a new symbol needs a case there as well as a row here.
struct TSymbol {
  std::string_view Text;
  TSqlTokenType Kind;
};

constexpr TSymbol Symbols[] = {
    {"(", sqltLeftParenthesis},
    {")", sqltRightParenthesis},
    {",", sqltComma},
    {";", sqltSemicolon},
    {"*", sqltAsterisk},
    {".", sqltDot},
    {"=", sqltEqual},
    {"!=", sqltNotEqual},
    {"+", sqltPlus},
    {"-", sqltMinus},
    {"/", sqltDivisor},
    {"!", sqltExclamationMark},
    {">", sqltGreater},
    {">=", sqltEqualOrGreater},
    {"<", sqltLess},
    {"<=", sqltEqualOrLess},
    {"|", sqltPipe},
    {":", sqltParameter},
};

// Wording for token kinds that have no fixed spelling, used where an error has to say what was
// expected.
struct TKindName {
  TSqlTokenType Kind;
  std::string_view Name;
};

constexpr TKindName KindNames[] = {
    {sqltIdentifier, "<identifier>"},
    {sqltReference, "<name of table, index, column etc.>"},
    {sqltString, "<string>"},
    {sqltNumber, "<number>"},
    {sqltEndOfStatement, "<end of statement>"},
    {sqltDataType, "<data type>"},
};

// Type words are kept apart from the reserved words, so the scanner delivers INTEGER or DATE as a
// plain sqltIdentifier and FindDataType has to be asked what it means.
struct TDataTypeWord {
  std::string_view Word;
  TBmxSqlType Type;
};

// In the order GetSqlTypeName searches.
constexpr TDataTypeWord DataTypeWords[] = {
    {"AUTOINC", sqlAutoInc},
    {"BIGINT", sqlBigInt},
    {"BOOLEAN", sqlBoolean},
    {"BYTE", sqlByte},
    {"CHAR", sqlChar},
    {"DATE", sqlDate},
    {"DECIMAL", sqlDouble},
    {"DOUBLE", sqlDouble},
    {"ENUM", sqlEnum},
    {"FLOAT", sqlDouble},
    {"GUID", sqlGuid},
    {"INTEGER", sqlInteger},
    {"LINK", sqlLink},
    {"LONGVARBINARY", sqlLongVarBinary},
    {"LONGVARCHAR", sqlLongVarChar},
    {"LONGVARWCHAR", sqlLongVarWChar},
    {"NUMERIC", sqlDouble},
    {"REAL", sqlDouble},
    {"RELATION", sqlRelation},
    {"SMALLINT", sqlSmallInt},
    {"TIME", sqlTime},
    {"TIMESTAMP", sqlTimeStamp},
    {"VARCHAR", sqlVarChar},
    {"VARWCHAR", sqlVarWChar},
    {"WCHAR", sqlWChar},
};

// Column type by SQL type.
constexpr uint8_t BmxTypes[] = {255, 16, 2, 4, 3, 1, 1, 13, 6, 17, 5, 9, 7, 11, 18, 18, 19, 20, 10, 12, 8, 21};

// A function known by name. The index of its row serves as a handle: FindFunction turns an id into
// the row, and FunctionArgumentCount and FunctionName take that row.
struct TFunctionRow {
  std::string_view Name;
  TFunctionId Function;
  int16_t Arguments;
};

// These rows are not in alphabetical order (MAXN stands after MIN), so the lookups walk the table
// from the front instead of halving it.
constexpr TFunctionRow Functions[] = {
    {"ARCTAN", sftATan, 1},
    {"AVG", sftAvg, 1},
    {"CAST", sftCast, 1},
    {"CEILING", sftCeiling, 1},
    {"CHAR_LENGTH", sftChar_Length, 1},
    {"COS", sftCos, 1},
    {"COUNT", sftCount, 1},
    {"CURRENT_DATE", sftCurrent_Date, 0},
    {"CURRENT_TIME", sftCurrent_Time, 0},
    {"CURRENT_TIMESTAMP", sftCurrent_Timestamp, 0},
    {"EXP", sftExp, 1},
    {"EXTRACT", sftExtract, 1},
    {"FIRST", sftFirst, 1},
    {"FLOOR", sftFloor, 1},
    {"FRAC", sftFrac, 1},
    {"FULLTEXTRANK", sftFullTextRank, 2},
    {"INT", sftInt, 1},
    {"LAST", sftLast, 1},
    {"LEN", sftLen, 1},
    {"LOG", sftLog, 1},
    {"LOWER", sftLower, 1},
    {"MAKEDATEX", sftMakeDate, 3},
    {"MAKEDATETIMEX", sftMakeDateTime, 7},
    {"MAKETIMEX", sftMakeTime, 4},
    {"MAX", sftMax, 1},
    {"MIN", sftMin, 1},
    {"MAXN", sftMaxN, 2},
    {"MINN", sftMinN, 2},
    {"PICK", sftPick, 2},
    {"SIN", sftSin, 1},
    {"SQRT", sftSqrt, 1},
    {"SUM", sftSum, 1},
    {"SUBSTRING", sftSubString, 0},
    {"TRIM", sftTrim, 1},
    {"UPPER", sftUpper, 1},
};

// One accepted spelling of an encryption method. A method may have two: Classic and Fast give the
// same value, as do AES and Rijndael.
struct TEncryptionName {
  std::string_view Name;
  TBmxEncryptionMethod Method;
};

constexpr TEncryptionName EncryptionNames[] = {
    {"Default", temDefault},
    {"None", temNone},
    {"Protection", temProtection},
    {"Classic", temClassic},
    {"Fast", temClassic},
    {"Blowfish", temBlowfish},
    {"AES", temRijndael},
    {"Rijndael", temRijndael},
};

bool IsBlank(char16_t c) { return c == u' ' || c == 9 || c == 10 || c == 13; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
// A name starts with an ASCII letter or one of the umlauts ä, ö, ü, Ä, Ö, Ü, given here by code
// unit. Names with other letters have to be quoted.
bool IsNameStart(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == 0xE4 || c == 0xF6 || c == 0xFC ||
         c == 0xC4 || c == 0xD6 || c == 0xDC;
}
// The hyphen belongs to a name, so "a-b" scans as one identifier, while "a - b" gives a name, a
// minus and a name. The sharp s (0xDF) may follow but not begin a name.
bool IsNameChar(char16_t c) { return IsNameStart(c) || c == 0xDF || IsDigit(c) || c == u'-' || c == u'_'; }
// Deliberately wide: "1.5" and "12:30" both become a single number token. The scanner does not
// check the form, so whoever converts the text has to.
bool IsNumberChar(char16_t c) { return IsDigit(c) || c == u'_' || c == u'.' || c == u':'; }

// Only a to z change case.
std::u16string UpperAscii(std::u16string_view text) {
  std::u16string r(text);
  for (char16_t& c : r)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return r;
}

// The cast through uint8_t keeps a byte above 0x7F from being sign-extended where char is signed;
// it would otherwise widen to 0xFFxx and match nothing sensible.
bool EqualsAscii(std::u16string_view wide, std::string_view ascii) {
  if (wide.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < wide.size(); ++i)
    if (wide[i] != char16_t(uint8_t(ascii[i]))) return false;
  return true;
}

bool EqualsAsciiIgnoringCase(std::u16string_view wide, std::string_view ascii) {
  if (wide.size() != ascii.size()) return false;
  // The words of the tables are plain ASCII: compared letter by letter
  // without a copy of either side. A byte beyond ASCII takes the code
  // page's upper case.
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const uint8_t byte = uint8_t(ascii[i]);
    // From the first byte beyond ASCII the letter-by-letter way is given up, and this one
    // comparison of the complete strings decides the result.
    if (byte >= 0x80) return EqualsAscii(UpperAscii(wide), platform::AnsiUpperCase(ascii));
    char16_t w = wide[i];
    if (w >= u'a' && w <= u'z') w = char16_t(w - 32);
    const char16_t a = byte >= 'a' && byte <= 'z' ? char16_t(byte - 32) : char16_t(byte);
    if (w != a) return false;
  }
  return true;
}

std::u16string Wide(std::string_view ascii) { return platform::AnsiToWide(ascii); }
std::string Ansi(std::u16string_view wide) { return platform::WideToAnsi(wide); }

}  // namespace

// --- Tables ------------------------------------------------------------------------

namespace {

// The reserved words stand in byte order, so that a token is found by
// halving the table.
constexpr bool ReservedWordsInOrder() {
  // Strictly ascending, so a word entered twice stops the build just as a misplaced one does.
  // FindReservedWord's binary search would miss words in an unordered table.
  for (std::size_t i = 1; i < std::size(ReservedWords); ++i)
    if (!(ReservedWords[i - 1].Word < ReservedWords[i].Word)) return false;
  return true;
}
static_assert(ReservedWordsInOrder(), "the reserved words must stay in byte order");

// Below zero when the ASCII word orders before the wide text, unit by unit.
int CompareAscii(std::string_view ascii, std::u16string_view wide) {
  // The common length is compared first; if it is equal, the shorter text orders first. "ASC"
  // against "ASCENDING" agrees on three units and gives -1, the same order ReservedWordsInOrder
  // demands of the table.
  const std::size_t n = std::min(ascii.size(), wide.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t a = char16_t(uint8_t(ascii[i]));
    if (a != wide[i]) return a < wide[i] ? -1 : 1;
  }
  return ascii.size() < wide.size() ? -1 : ascii.size() > wide.size() ? 1 : 0;
}

}  // namespace

// Finds a keyword whatever its case. On a miss the function returns false and leaves kind as it
// was, so the caller has to supply its own value, as ReadNextToken does with sqltIdentifier.
bool TSqlParser::FindReservedWord(std::u16string_view word, TSqlTokenType& kind) {
  const std::u16string upper = UpperAscii(word);
  const auto* end = std::end(ReservedWords);
  const auto* found = std::lower_bound(std::begin(ReservedWords), end, std::u16string_view(upper),
                                       [](const TReservedWord& w, std::u16string_view text) {
                                         return CompareAscii(w.Word, text) < 0;
                                       });
  // lower_bound gives the first word not below the text, which need not be the text itself:
  // "ASCII" lands on AT. Without the equality test such a neighbour would pass as a match.
  if (found == end || !EqualsAscii(upper, found->Word)) return false;
  kind = found->Kind;
  return true;
}

// Text of a token kind for messages and generated SQL. Symbols come first, then the descriptive
// names, then the keywords, and the first hit wins. A kind with two notations gets the one in the
// table: sqltNotEqual gives "!=" although the scanner also reads "<>". A kind without a row gives
// an empty string.
std::string TSqlParser::FindTokenString(TSqlTokenType kind) {
  for (const TSymbol& s : Symbols)
    if (s.Kind == kind) return std::string(s.Text);
  for (const TKindName& k : KindNames)
    if (k.Kind == kind) return std::string(k.Name);
  for (const TReservedWord& w : ReservedWords)
    if (w.Kind == kind) return std::string(w.Word);
  return {};
}

// Ignores case and returns sqlNone for a word that is no type. IsPlainName relies on that value to
// tell ordinary names from type words.
TBmxSqlType TSqlParser::FindDataType(std::u16string_view word) {
  for (const TDataTypeWord& w : DataTypeWords)
    if (EqualsAsciiIgnoringCase(word, w.Word)) return w.Type;
  return sqlNone;
}

// Not an exact inverse of FindDataType: DECIMAL, DOUBLE, FLOAT, NUMERIC and REAL all map to
// sqlDouble, and the first row with that type is DECIMAL, so FLOAT comes back as DECIMAL.
std::string TSqlParser::GetSqlTypeName(TBmxSqlType type) {
  if (type == sqlNone) return {};
  for (const TDataTypeWord& w : DataTypeWords)
    if (w.Type == type) return std::string(w.Word);
  return {};
}

// The numeric value of the SQL type is the index into BmxTypes, so the enumeration and the table
// have to change together. A type past the end of the table yields 255.
uint8_t TSqlParser::GetBmxType(TBmxSqlType type) {
  return type < std::size(BmxTypes) ? BmxTypes[type] : uint8_t(255);
}

TFunctionId TSqlParser::FindFunction(std::u16string_view name) {
  for (const TFunctionRow& f : Functions)
    if (EqualsAsciiIgnoringCase(name, f.Name)) return f.Function;
  return sftNone;
}

// Returns the row and not the id; -1 means the function has no row. FunctionArgumentCount and
// FunctionName accept that -1 and answer with 0 and an empty string.
int32_t TSqlParser::FindFunction(TFunctionId function) {
  for (std::size_t i = 0; i < std::size(Functions); ++i)
    if (Functions[i].Function == function) return int32_t(i);
  return -1;
}

// Zero is ambiguous: an invalid row gives it, but so does a real function such as CURRENT_DATE.
// Check the row itself to tell the two apart.
int16_t TSqlParser::FunctionArgumentCount(int32_t row) {
  return row >= 0 && row < int32_t(std::size(Functions)) ? Functions[std::size_t(row)].Arguments : int16_t(0);
}

std::string TSqlParser::FunctionName(int32_t row) {
  return row >= 0 && row < int32_t(std::size(Functions)) ? std::string(Functions[std::size_t(row)].Name) : "";
}

// Builds the operator's SQL spelling from the token tables, so that generated text uses the words
// the scanner recognises. tcoIsNotNull, for example, is joined from three keywords to "IS NOT
// NULL". Operators not listed give an empty string.
std::u16string TSqlParser::FindComparisonString(TBmxComparisonOperator op) {
  switch (op) {
    case tcoIsNull: return Wide(FindTokenString(sqltIs) + " " + FindTokenString(sqltNull));
    case tcoIsNotNull:
      return Wide(FindTokenString(sqltIs) + " " + FindTokenString(sqltNot) + " " + FindTokenString(sqltNull));
    case tcoEqual: return Wide(FindTokenString(sqltEqual));
    case tcoUnequal: return Wide(FindTokenString(sqltNotEqual));
    case tcoLess: return Wide(FindTokenString(sqltLess));
    case tcoLessOrEqual: return Wide(FindTokenString(sqltEqualOrLess));
    case tcoGreater: return Wide(FindTokenString(sqltGreater));
    case tcoGreaterOrEqual: return Wide(FindTokenString(sqltEqualOrGreater));
    case tcoBetween: return Wide(FindTokenString(sqltBetween));
    case tcoLike: return Wide(FindTokenString(sqltLike));
    case tcoHas: return Wide(FindTokenString(sqltHas));
    case tcoContains: return Wide(FindTokenString(sqltContains));
    case tcoFullTextRank: return Wide(FindTokenString(sqltFull));
    default: return {};
  }
}

// Ignores case, so "aes" finds temRijndael. For an unknown name the result is false and method
// keeps the value the caller put in.
bool TSqlParser::FindEncryptionMethod(std::u16string_view name, TBmxEncryptionMethod& method) {
  for (const TEncryptionName& e : EncryptionNames)
    if (EqualsAsciiIgnoringCase(name, e.Name)) {
      method = e.Method;
      return true;
    }
  return false;
}

// --- Errors --------------------------------------------------------------------------

EBmxSqlUnexpectedToken::EBmxSqlUnexpectedToken(int32_t row, int32_t column, std::string_view expected,
                                               std::u16string found, std::u16string lineText)
    : ESqlParser("\"" + std::string(expected) + "\" expected at row " + std::to_string(row) + ", column " +
                     std::to_string(column) + ".\r\n\"" + Ansi(found) + "\" found",
                 56, row, column, expected, std::move(lineText)),
      FoundText(std::move(found)) {}

// Positions count from 1, so position - 1 is the number of units before the token, and the row is
// one more than the line feeds among them. In "a\nb" the b has position 3: two units precede it,
// one is a line feed, giving row 2. The limits keep positions outside the text from running past
// either end.
int32_t TSqlParser::RowOf(int32_t position) const {
  const int32_t end = std::min<int32_t>(position - 1, int32_t(Text.size()));
  return 1 + int32_t(std::count(Text.begin(), Text.begin() + std::max(end, 0), u'\n'));
}

// Walks back to the nearest line feed and counts from the unit after it. For the b of "a\nb" end
// is 2 and lineStart is 2, so the column is 1 + 2 - 2 = 1. Columns count UTF-16 units, and a tab
// counts as one.
int32_t TSqlParser::ColumnOf(int32_t position) const {
  const int32_t end = std::clamp<int32_t>(position - 1, 0, int32_t(Text.size()));
  int32_t lineStart = 0;
  for (int32_t i = end - 1; i >= 0; --i)
    if (Text[std::size_t(i)] == u'\n') {
      lineStart = i + 1;
      break;
    }
  return 1 + end - lineStart;
}

int32_t TSqlParser::GetLastTokenRow() const { return RowOf(TokenStart); }
int32_t TSqlParser::GetLastTokenColumn() const { return ColumnOf(TokenStart); }

// The source line holding the current token, for display with an error. A line is searched
// backwards to a line feed but ends at a carriage return too, so the CR of a CRLF pair stays out
// of the text.
std::u16string TSqlParser::GetCurrentStatementLine() const {
  const int32_t start = std::clamp<int32_t>(TokenStart - 1, 0, int32_t(Text.size()));
  std::size_t lineStart = 0;
  for (int32_t i = start - 1; i >= 0; --i)
    if (Text[std::size_t(i)] == u'\n') {
      lineStart = std::size_t(i) + 1;
      break;
    }
  // Reached when the text is empty or the token position lies behind a final line feed: there is
  // no line left to show.
  if (lineStart >= Text.size()) return {};
  std::size_t lineEnd = lineStart + 1;
  while (lineEnd < Text.size() && Text[lineEnd] != u'\r' && Text[lineEnd] != u'\n') ++lineEnd;
  return Text.substr(lineStart, lineEnd - lineStart);
}

// Throws in every case. Row, column and line are all taken from TokenStart, so the error points at
// the token read last; call it before reading on.
void TSqlParser::Error(int16_t number, std::u16string_view detail) const {
  throw ESqlParser(number, GetLastTokenRow(), GetLastTokenColumn(), Ansi(detail), GetCurrentStatementLine());
}

void TSqlParser::SyntaxError() const { Error(err::SyntaxError, std::u16string(1, char16_t(2))); }

void TSqlParser::UnexpectedToken(TSqlTokenType expected) const { UnexpectedToken(FindTokenString(expected)); }

// Reports what stands in TokenText as the text found. At the end of the statement that is still
// the preceding token's text, because ReadNextToken does not replace it there.
void TSqlParser::UnexpectedToken(std::string_view expectedName) const {
  throw EBmxSqlUnexpectedToken(GetLastTokenRow(), GetLastTokenColumn(), expectedName, TokenText,
                               GetCurrentStatementLine());
}

void TSqlParser::UnknownIdentifier(std::u16string_view name) const { Error(err::UnknownIdentifier, name); }

// Moves TokenStart to the offending character before throwing, so that the message gives its row
// and column. It does not return, and ReadNextToken counts on this: after a bad character it has
// no code to step over it.
void TSqlParser::ScanError(int32_t position, char16_t c) {
  TokenStart = position;
  Error(err::IllegalCharacter, std::u16string(1, c));
}

// --- Scanner ---------------------------------------------------------------------------

void TSqlParser::SaveState() { Saved = {Position, Token, TokenText, TokenStart}; }

// Returns to the token that was current at SaveState; the next ReadNextToken continues behind it.
// There is a single saved state, so a second SaveState replaces the first and look-aheads cannot
// be nested.
void TSqlParser::RestoreState() {
  Position = Saved.Position;
  Token = Saved.Token;
  TokenText = Saved.TokenText;
  TokenStart = Saved.TokenStart;
}

// The check comes before the advance: on a mismatch it throws while TokenStart still marks the
// unexpected token.
void TSqlParser::SkipToken(TSqlTokenType kind) {
  CheckExpectedToken(kind);
  ReadNextToken();
}

void TSqlParser::CheckExpectedToken(TSqlTokenType kind) const {
  if (Token != kind) UnexpectedToken(kind);
}

// A name may be bare, quoted or even a string literal. Reserved words arrive with their own kinds
// and are refused, so a column called Order has to be written in quotes or brackets.
void TSqlParser::CheckExpectedReference() const {
  if (Token != sqltIdentifier && Token != sqltReference && Token != sqltString) UnexpectedToken(sqltReference);
}

// Reads one token from Position on and sets Token, TokenText and TokenStart; Position ends on the
// first unit behind it. Blanks and comments yield no token: a comment is stepped over and the
// outer loop starts again. Symbols, quoted text and parameters are settled in the switch, names
// and numbers after it, and whatever is left is an error.
void TSqlParser::ReadNextToken() {
  const int32_t length = int32_t(Text.size());
  // Positions count from 1. Outside the text this gives 0, which matches none of the characters
  // tested below, so looking one unit ahead needs no test for the end.
  auto at = [&](int32_t p) -> char16_t { return p >= 1 && p <= length ? Text[std::size_t(p - 1)] : char16_t(0); };
  for (;;) {
    while (Position <= length && IsBlank(at(Position))) ++Position;
    // Set before the test for the end, so that an error about a missing token points just behind
    // the text.
    TokenStart = Position;
    if (Position > length) {
      Token = sqltEndOfStatement;  // TokenText keeps the previous token's text
      return;
    }
    const char16_t c = at(Position);
    // Takes size units as the token. TokenText has to be cut out before Position moves on.
    auto symbol = [&](TSqlTokenType kind, int32_t size) {
      Token = kind;
      TokenText = Text.substr(std::size_t(Position - 1), std::size_t(size));
      Position += size;
    };
    switch (c) {
      case u'(': return symbol(sqltLeftParenthesis, 1);
      case u')': return symbol(sqltRightParenthesis, 1);
      case u'*': return symbol(sqltAsterisk, 1);
      case u'+': return symbol(sqltPlus, 1);
      case u',': return symbol(sqltComma, 1);
      case u'.': return symbol(sqltDot, 1);
      case u'=': return symbol(sqltEqual, 1);
      case u';': return symbol(sqltSemicolon, 1);
      // The two-character form is tried first; otherwise "!=" would fall apart into an exclamation
      // mark and an equals sign.
      case u'!': return at(Position + 1) == u'=' ? symbol(sqltNotEqual, 2) : symbol(sqltExclamationMark, 1);
      case u'>': return at(Position + 1) == u'=' ? symbol(sqltEqualOrGreater, 2) : symbol(sqltGreater, 1);
      case u'<':
        if (at(Position + 1) == u'=') return symbol(sqltEqualOrLess, 2);
        // "<>" and "!=" give the same kind, so the parser need not tell them apart; TokenText
        // still holds the notation used.
        if (at(Position + 1) == u'>') {
          symbol(sqltNotEqual, 2);
          return;
        }
        return symbol(sqltLess, 1);
      case u'|':
        // Only the doubled bar is an operator; a lone one would otherwise
        // take whatever follows as its second character.
        if (at(Position + 1) != u'|') ScanError(Position, c);
        // The doubled bar shares its kind with "+", so code that acts on sqltPlus handles both
        // notations. TokenText is "||" here.
        return symbol(sqltPlus, 2);
      case u'-':
        // A comment runs to the line feed, which the blank skipping then takes. Since names may
        // contain hyphens, "a--b" is read as one name and does not come here; the comment has to
        // be set off from a name by a blank or symbol.
        if (at(Position + 1) == u'-') {
          while (Position <= length && at(Position) != u'\n') ++Position;
          continue;
        }
        return symbol(sqltMinus, 1);
      case u'/':
        if (at(Position + 1) == u'/') {
          while (Position <= length && at(Position) != u'\n') ++Position;
          continue;
        }
        if (at(Position + 1) == u'*') {
          Position += 2;
          while (Position <= length && !(at(Position) == u'*' && at(Position + 1) == u'/')) ++Position;
          // Passes the closing pair. In a comment that is not closed the search stops at length +
          // 1, and the limit holds Position there, so the next round finds the end of the
          // statement. Comments do not nest: the first closing pair ends them.
          Position = std::min(Position + 2, length + 1);
          continue;
        }
        return symbol(sqltDivisor, 1);
      case u'\'':
      case u'"':
      case u'[': {
        // Single and double quotes close with themselves, an opening bracket with its counterpart.
        const char16_t close = c == u'[' ? u']' : c;
        TokenText.clear();
        ++Position;
        while (Position <= length) {
          const char16_t d = at(Position);
          if (d == close) {
            // A doubled quote stands for one: 'it''s' gives the text it's. Brackets have no such
            // escape, so the first "]" ends the name.
            if (close != u']' && at(Position + 1) == close) {
              TokenText += d;
              Position += 2;
              continue;
            }
            ++Position;
            break;
          }
          TokenText += d;
          ++Position;
        }
        // Text in double quotes or brackets becomes a reference without a keyword lookup, which is
        // what lets a reserved word serve as a name.
        Token = c == u'\'' ? sqltString : sqltReference;
        return;
      }
      // The rest of the name is taken as a reference without the dollar sign. It may begin with a
      // digit and is not looked up among the keywords: "$select" gives the reference select.
      case u'$': {
        ++Position;
        const int32_t start = Position;
        while (Position <= length && IsNameChar(at(Position))) ++Position;
        Token = sqltReference;
        TokenText = Text.substr(std::size_t(start - 1), std::size_t(Position - start));
        return;
      }
      case u':': {
        // Named and positional parameters exclude each other: a colon is illegal in positional
        // mode, and the question mark below in the other.
        if (PositionalParameters) ScanError(Position, c);
        const int32_t start = Position + 1;
        if (!IsNameStart(at(start))) {
          // At the end of the text no character follows the colon, so the colon itself is
          // reported; otherwise the message names the character that cannot start a name.
          if (start > length) ScanError(Position, c);
          ScanError(Position, at(start));
        }
        Position = start;
        while (Position <= length && IsNameChar(at(Position))) ++Position;
        Token = sqltParameter;
        TokenText = Text.substr(std::size_t(start - 1), std::size_t(Position - start));
        return;
      }
      case u'?': {
        if (!PositionalParameters) ScanError(Position, c);
        ++Position;
        // Counted before the name is formed, so a count of 0 gives Param1 and the next question
        // mark Param2.
        ++ParameterCount;
        Token = sqltParameter;
        TokenText = u"Param" + Wide(std::to_string(ParameterCount));
        return;
      }
      default: break;
    }
    if (IsNameStart(c)) {
      const int32_t start = Position;
      while (Position <= length && IsNameChar(at(Position))) ++Position;
      TokenText = Text.substr(std::size_t(start - 1), std::size_t(Position - start));
      // A hit has already stored the keyword's kind in Token. TokenText keeps the case as written:
      // "Select" gives sqltSelect with the text Select.
      if (!FindReservedWord(TokenText, Token)) Token = sqltIdentifier;
      return;
    }
    // A number has to begin with a digit, so "-5" is a minus and a number and ".5" a dot and a
    // number. With a comma as the local separator "1,5" is one token, and the comma stays in
    // TokenText for the conversion to deal with.
    if (IsDigit(c)) {
      const int32_t start = Position;
      // The local separator belongs to the number only between digits, so
      // that a list "1, 2" stays two numbers.
      while (Position <= length && (IsNumberChar(at(Position)) || (LocalDecimalSeparator &&
                                                                    at(Position) == DecimalSeparator &&
                                                                    IsDigit(at(Position + 1)))))
        ++Position;
      // Letters end the loop above, so the exponent is taken here with its optional sign; without
      // this step the minus in "1.5E-3" would end up as a token of its own.
      if (at(Position) == u'E' || at(Position) == u'e') {
        ++Position;
        if (at(Position) == u'+' || at(Position) == u'-') ++Position;
        while (Position <= length && IsDigit(at(Position))) ++Position;
      }
      Token = sqltNumber;
      TokenText = Text.substr(std::size_t(start - 1), std::size_t(Position - start));
      return;
    }
    ScanError(Position, c);
  }
}

// --- SQL text of names and literals --------------------------------------------------

std::u16string SqlQuoteString(std::u16string_view text) {
  // Writes the literal as ReadNextToken reads it: each single quote inside is doubled, so it's
  // becomes 'it''s' and scans back to the same text.
  std::u16string r = u"'";
  for (char16_t c : text) {
    r += c;
    if (c == u'\'') r += c;
  }
  r += u'\'';
  return r;
}

namespace {

// Tells whether a name can stand in SQL without quotes. "1st" and "my col" fail on their
// characters, Order as a reserved word, Date as a type and Count as a function. An empty name
// fails too and so ends up quoted.
bool IsPlainName(std::u16string_view name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  for (char16_t c : name)
    if (!IsNameChar(c)) return false;
  TSqlTokenType kind;
  // kind merely receives the lookup's output; the hit alone decides.
  if (TSqlParser::FindReservedWord(name, kind)) return false;
  // Words that a factor would read as something else than a column.
  if (TSqlParser::FindDataType(name) != sqlNone || TSqlParser::FindFunction(name) != sftNone) return false;
  // The two lookups below take narrow text. The group and code that FindBmxFunc fills in are not
  // needed here.
  const std::string ansi = Ansi(name);
  uint8_t group = 0, code = 0;
  if (FindBmxFunc(ansi, group, code)) return false;
  if (FindUserAggregate(ansi) > 0) return false;
  return true;
}

std::u16string QuoteDouble(std::u16string_view name) {
  // Double quotes and not brackets, because the scanner can undo a doubled quote but knows no
  // escape for "]". The name a"b becomes "a""b".
  std::u16string r = u"\"";
  for (char16_t c : name) {
    r += c;
    if (c == u'"') r += c;
  }
  r += u'"';
  return r;
}

// What the parser makes of the part before the dot of a column reference.
bool QualifierReadsBackUnchanged(std::u16string_view part) {
  for (char16_t c : part)
    if (c == u'\\' || c == u'/' || c == u':') return false;
  return UpperAscii(part).find(u".DAT") == std::u16string::npos;
}

}  // namespace

// Leaves a plain name as it is and quotes the others. The quoted form scans as sqltReference with
// the original text, so the name survives the round trip.
std::u16string SqlQuoteName(std::u16string_view name) {
  return IsPlainName(name) ? std::u16string(name) : QuoteDouble(name);
}

// Takes the text up to the first dot as the table and the rest as the column, and quotes each part
// only if it needs it: Order.Total Sum becomes "Order"."Total Sum". Further dots stay in the
// column part, which is then quoted because a dot is no name character.
std::u16string SqlColumnName(std::u16string_view text) {
  const std::size_t dot = text.find(u'.');
  if (dot == std::u16string_view::npos) return SqlQuoteName(text);
  const std::u16string_view table = text.substr(0, dot);
  // Without a table part, or with a slash, backslash or colon in it, the text is not split but
  // quoted as a whole: dir/t.Col becomes "dir/t.Col".
  if (table.empty() || !QualifierReadsBackUnchanged(table)) return QuoteDouble(text);
  return SqlQuoteName(table) + u"." + SqlQuoteName(text.substr(dot + 1));
}

}  // namespace brenmox::bmxsql
