/*
 * Splits a source text into tokens one at a time and gives the grammar its byte emitters, class
 * lookups and bracket skipping. StartParsing loads the shared state (source, 1-based position,
 * empty code and relation set) and reads the first token, so it has to run before one of the Parse
 * entry points. Those run a virtual grammar rule inside Guarded, which turns exceptions into
 * negated error numbers, and pass a failure on to SetLastParserError with the error text and the
 * start of the current token. ReadNextToken moves Position forward and refills TokenText and
 * TokenStart on each call. The class lookups climb from a class to its base by name and limit
 * their steps by the class count, so a circular chain still ends.
 */
#include "brenmox/expr/bmxcoder.h"

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {

namespace {

// The limit counts open brackets in SkipFormImpl: 100 may be open at once, and the 101st opening
// bracket gives error 60.
constexpr int32_t kMaxFormDepth = 100;

bool IsBlankOrBreak(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The letters that may start an identifier of the scanner.
bool StartsIdentifier(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'\u00C4' || c == u'\u00D6' ||
         c == u'\u00DC';
}
// Kept apart from StartsIdentifier because a small umlaut may begin an operator word in
// ReadNextToken but is refused at the start of an identifier.
bool IsSmallUmlaut(char16_t c) { return c == u'\u00E4' || c == u'\u00F6' || c == u'\u00FC'; }

struct TOperatorWord {
  std::string_view Word;
  uint8_t Token;
};
// The operator words the scanner recognises whole (Windows-1252 texts).
constexpr TOperatorWord kOperatorWords[] = {
    {"and", 44},  {"und", 44},      {"or", 92},           {"oder", 92},    {"not", 126},      {"nicht", 126},
    {"von", 127}, {"from", 127},    {"bis", 129},         {"upto", 129},   {"hat", 134},      {"enth\xE4lt", 134},
    {"has", 134}, {"wie", 135},     {"like", 135},        {"\xE4hnlich", 136}, {"similar", 136}, {"in", 138},
    {"Mod", 153}, {"Div", 154}};

// Returns 0 for a word that is no operator, so 0 cannot serve as a token in the table. The longest
// entry has seven characters; words over 15 are turned away before the conversion to ANSI is paid
// for. Several spellings share a token: "and" and "und" both give 44.
uint8_t OperatorWordToken(std::u16string_view word) {
  if (word.size() > 15) return 0;
  const std::string ansi = platform::WideToAnsi(word);
  for (const TOperatorWord& w : kOperatorWords)
    if (StrCmpIAnsi(ansi, w.Word) == 0) return w.Token;
  return 0;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) { return StrCmpIAnsiL(a, b) == 0; }

// Keeps a stack of the closing characters still expected and returns a positive error number,
// which callers negate. Char is the unsigned type a byte is widened through; without it the byte
// E4 could become FFE4 where char is signed. For "(a[1])" from position 1 the stack grows by ")"
// and "]", shrinks again, and position ends at 7.
template <class Text, class Char>
int16_t SkipFormImpl(const Text& text, int32_t& position, std::u16string& errorText) {
  // The blank at the bottom is a sentinel: back() stays valid with no bracket open, and a size of
  // 1 means nothing is open.
  std::u16string expected(1, u' ');
  const int32_t length = int32_t(text.size());
  auto fail = [&](int16_t error, char16_t c) {
    errorText.assign(1, c);
    return error;
  };
  while (position >= 1 && position <= length) {
    const char16_t c = char16_t(Char(text[size_t(position - 1)]));
    if (c == u'^') {
      ++position;  // the next character counts as plain
    } else if (c == u'\'' || c == u'"') {
      // Brackets between quotes are passed over unseen. Inside a bracket a doubled quote needs no
      // case of its own, since 'a''b' is skipped as two strings standing back to back.
      int32_t p = position + 1;
      while (p <= length && char16_t(Char(text[size_t(p - 1)])) != c) ++p;
      if (p > length) return fail(41, c);
      position = p;
    } else if (c == u'(' || c == u'[' || c == u'{') {
      if (int32_t(expected.size()) > kMaxFormDepth) return fail(60, c);
      expected.push_back(c == u'(' ? u')' : c == u'[' ? u']' : u'}');
    } else if (c == u')' || c == u']' || c == u'}') {
      // A closing bracket with only the sentinel left has no partner; the error text is then the
      // blank, otherwise the closing character that was expected.
      if (expected.size() < 2 || c != expected.back()) return fail(41, expected.back());
      expected.pop_back();
    }
    ++position;
    // With the stack back at its sentinel the form is complete. A start on a plain character
    // therefore moves past just that character and succeeds.
    if (expected.size() == 1) return 0;
  }
  return fail(41, expected.back());
}

}  // namespace

int16_t TBmxCoder::Fail(int16_t error, std::string_view text) { return Fail(error, platform::AnsiToWide(text)); }

// --- Entry points ------------------------------------------------------------------------------

int16_t TBmxCoder::StartParsing(uint16_t defaultRelation, int32_t start, std::u16string_view source) {
  Source.assign(source);
  // The scanner reads Source[Position - 1], so a start below 1 would index before the text.
  Position = start < 1 ? 1 : start;
  DefaultRelation = defaultRelation;
  Code.clear();
  RltnIdxSet.reset();
  ErrorText.clear();
  // The first token is read ahead, so a grammar rule finds Token already filled. A failure here is
  // only returned; it is not recorded as the session's last error.
  return ReadNextToken();
}

namespace {
std::u16string Cut255(std::u16string_view text) { return std::u16string(text.substr(0, 255)); }
}  // namespace

// Takes the rule as a member pointer so that one set of handlers serves the different rules.
// bad_alloc has to be caught before std::exception, its base class. An engine exception whose code
// is not positive becomes UnknownError, because negating such a code would give a result that does
// not count as a failure.
int16_t TBmxCoder::Guarded(int16_t (TBmxCoder::*parse)()) {
  try {
    return (this->*parse)();
  } catch (const std::bad_alloc&) {
    return Fail(err::ExpressionTooComplex, std::u16string_view());
  } catch (const EBmxEngine& e) {
    // A layer below that raises ends the compilation with its error.
    return Fail(e.GetErrorCode() > 0 ? e.GetErrorCode() : err::UnknownError, e.GetDescription());
  } catch (const std::exception& e) {
    return Fail(err::UnknownError, std::string_view(e.what()));
  }
}

// Needs a preceding StartParsing. The result is negated back to a positive number for the record,
// and the whole Source goes along because TokenStart counts from its beginning.
int16_t TBmxCoder::ParseCondition() {
  const int16_t result = Guarded(&TBmxCoder::DoParseCondition);
  if (result < 0) SetLastParserError(int16_t(-result), Cut255(ErrorText), Source, TokenStart);
  return result;
}

int16_t TBmxCoder::ParseExpression() {
  const int16_t result = Guarded(&TBmxCoder::DoParseExpression);
  if (result < 0) SetLastParserError(int16_t(-result), Cut255(ErrorText), Source, TokenStart);
  return result;
}

// Writes the code of the variable reference, then tgAssign, then the code of the expression.
// Failures of the three stages, the scan of the token after ":=" included, meet in one place that
// records them.
int16_t TBmxCoder::ParseVariableAssignment() {
  int16_t result = Guarded(&TBmxCoder::DoParseVariableReference);
  if (result == 0) {
    if (Token != tkAssign) {
      result = Fail(err::ExpressionExpected, u":=");
    } else {
      SetByte(Code, tgAssign);
      result = ReadNextToken();
      if (result == 0) result = Guarded(&TBmxCoder::DoParseExpression);
    }
  }
  if (result < 0) SetLastParserError(int16_t(-result), Cut255(ErrorText), Source, TokenStart);
  return result;
}

// --- Scanner ---------------------------------------------------------------------------------------

int16_t TBmxCoder::ReadNextToken() {
  const int32_t length = int32_t(Source.size());
  while (Position <= length && IsBlankOrBreak(Source[size_t(Position - 1)])) ++Position;
  // Set after the blanks are skipped, so that a recorded error points at the word and not at the
  // gap before it.
  TokenStart = Position;
  TokenText.clear();
  if (Position > length) {
    // Position stays beyond the text, so further calls keep answering tkEnd.
    Token = tkEnd;
    return 0;
  }
  const char16_t raw = Source[size_t(Position - 1)];
  // Only a to z are folded, and only to choose the branch; raw keeps the character as written for
  // the token text and the error text.
  const char16_t c = raw >= u'a' && raw <= u'z' ? char16_t(raw - 32) : raw;
  // A zero stands for the character after the last one, so the two-character tests below fail at
  // the end of the text without reading past it.
  const char16_t next = Position < length ? Source[size_t(Position)] : u'\0';
  const auto single = [&](uint8_t token) {
    Token = token;
    TokenText.assign(1, raw);
    ++Position;
    return int16_t(0);
  };
  const auto twoChars = [&](uint8_t token) {
    Token = token;
    TokenText = Source.substr(size_t(Position - 1), 2);
    Position += 2;
    return int16_t(0);
  };
  if (StartsIdentifier(c) || IsSmallUmlaut(c)) {
    TokenText = ReadIdentifierW(Source, Position, u'A');
    // Operator words win over identifiers, so a name spelled "und" can only be reached as $und or
    // {und}, whose branches skip this test.
    if (const uint8_t op = OperatorWordToken(TokenText); op != 0) {
      Token = op;
      return 0;
    }
    if (IsSmallUmlaut(c)) return Fail(err::IllegalCharacter, std::u16string_view(&raw, 1));
    Token = tkIdentifier;
    return 0;
  }
  if (c >= u'0' && c <= u'9') {
    Token = tkNumber;
    TokenText = NextNumberW(Source, Position);
    return 0;
  }
  switch (c) {
    case u'$':
      ++Position;
      Token = tkQuotedName;
      TokenText = ReadIdentifierW(Source, Position, u'A');
      return 0;
    case u'{': {
      // Position counts from 1, so as an index it already points behind the brace. With "{ab}" at
      // position 1 the search starts at index 1 and finds 3, the name is the two characters "ab",
      // and Position becomes 5.
      const size_t close = Source.find(u'}', size_t(Position));
      if (close == std::u16string::npos) return Fail(err::IllegalCharacter, u"<end of file>");
      Token = tkQuotedName;
      TokenText = Source.substr(size_t(Position), close - size_t(Position));
      Position = int32_t(close) + 2;
      return 0;
    }
    case u'\'':
    case u'"': {
      Token = tkStringLiteral;
      return ReadString(Source, Position, TokenText);
    }
    case u'^':
      if (Position >= length) return Fail(err::IllegalCharacter, u"^");
      Token = tkStringLiteral;
      // Keeps the low five bits, which turns a letter into its control character: ^M is 77 & 31 =
      // 13, a carriage return.
      TokenText.assign(1, char16_t(next & 31));
      Position += 2;
      return 0;
    case u'(':
    case u')':
    case u'*':
    case u'+':
    case u'-':
    case u'/':
    case u';':
    case u'[':
    case u']':
    case u'_':
    case u'}':
    case u'!': return single(uint8_t(c));
    case u',':
    case u'&': return single(tgAnd);
    case u'.':
      // Two dots end the source text: Position jumps past the end, so whatever follows them is not
      // scanned and later calls give tkEnd too.
      if (next == u'.') {
        Token = tkEnd;
        Position = length + 1;
        return 0;
      }
      return single(tgDot);
    case u':': return next == u'=' ? twoChars(tkAssign) : single(tgWidth);
    case u'@': return single(tgName);
    case u'\\': return single(tgOr);
    case u'~': return single(tgNot);
    case u'<':
      if (next == u'=') return twoChars(tgLessEqual);
      if (next == u'>') return twoChars(tgNotEqual);
      return single(tgLess);
    case u'=': return single(tgEqual);
    case u'>':
      if (next == u'=') return twoChars(tgGreaterEqual);
      if (next == u'<') return twoChars(tgNotEqual);
      return single(tgGreater);
    case u'#': return single(tgNotEqual);
    case u'|': return single(tgHas);
    case u'?': return single(tgLike);
    default: return Fail(err::IllegalCharacter, std::u16string_view(&raw, 1));
  }
}

// Works on its arguments and not on Source, so the character-level compiler can use it as well.
// Position moves only on success: 'a''b' from position 1 gives a'b and position 7.
int16_t TBmxCoder::ReadString(std::u16string_view source, int32_t& position, std::u16string& text) {
  text.clear();
  const int32_t length = int32_t(source.size());
  const int32_t open = position;
  const char16_t quote = source[size_t(position - 1)];
  int32_t p = position + 1;
  while (true) {
    if (p > length) {
      ErrorText.assign(source.substr(size_t(open - 1)));
      return -err::IncompleteExpression;
    }
    const char16_t c = source[size_t(p - 1)];
    if (c == quote) {
      // The doubled quote has to be tested before the closing one, or the text would end at its
      // first half.
      if (p < length && source[size_t(p)] == quote) {
        text.push_back(quote);
        p += 2;
        continue;
      }
      position = p + 1;
      return 0;
    }
    text.push_back(c);
    ++p;
  }
}

int16_t TBmxCoder::SkipForm(std::string_view text, int32_t& position) {
  return SkipFormImpl<std::string_view, uint8_t>(text, position, ErrorText);
}

int16_t TBmxCoder::SkipFormW(std::u16string_view text, int32_t& position) {
  return SkipFormImpl<std::u16string_view, char16_t>(text, position, ErrorText);
}

// --- Emitters ----------------------------------------------------------------------------------------

void TBmxCoder::SetByte(std::string& code, uint8_t b) { code.push_back(char(b)); }
void TBmxCoder::Set3(std::string& code, uint8_t b, uint16_t w) { Append3(code, b, w); }

void TBmxCoder::SetWord(std::string& code, uint16_t w) {
  if (w < 256) {
    code.push_back(char(tgInt8));
    code.push_back(char(uint8_t(w)));
  } else {
    code.push_back(char(tgInt16));
    AppendWord(code, w);
  }
}

void TBmxCoder::SetInt64(std::string& code, int64_t v) {
  code.push_back(char(tgInt64));
  // Low byte first; the cast to unsigned makes the shift well defined for negative values. 258 is
  // written as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) code.push_back(char(uint8_t(uint64_t(v) >> (8 * i))));
}

void TBmxCoder::SetReal(std::string& code, double r) { AppendRealLiteral(code, r); }
bool TBmxCoder::SetWideString(std::string& code, std::u16string_view s) { return AppendWideStringBody(code, s); }
void TBmxCoder::SetRltnIdxSet(std::string& code, const TBmxRltnIdxSet& set) { AppendRltnIdxSet(code, set); }
bool TBmxCoder::WriteLiteral(std::string& code, const TBmxVariant& value) { return brenmox::WriteLiteral(code, value); }

// Replaces the contents of code, whereas the emitters above append to it.
void TBmxCoder::TranslateField(uint16_t slot, uint16_t column, std::string& code) {
  code.clear();
  AppendField(code, uint8_t(slot), column);
}

// --- Lookups ---------------------------------------------------------------------------------------------

int16_t TBmxCoder::FindClass(std::string_view name) { return EasyObjectClasses().FindClass(name); }

int16_t TBmxCoder::FindBaseClass(int16_t classId) {
  const TEasyObjectClass* c = EasyObjectClasses().GetClass(classId);
  if (!c || c->GetAncestorName().empty()) return 0;
  return EasyObjectClasses().FindClass(c->GetAncestorName());
}

// The order of the two tests decides the case where both are the generic class: b is looked at
// first, so the answer is true.
bool TBmxCoder::IsBaseClass(int16_t a, int16_t b) {
  if (b == ObjectClassId) return true;
  if (a == ObjectClassId) return false;
  // A chain of bases that leads back into itself ends after as many steps
  // as there are classes.
  int16_t c = FindBaseClass(a);
  for (int32_t step = 0; c != 0 && step <= EasyObjectClasses().GetCount(); ++step) {
    if (c == b) return true;
    c = FindBaseClass(c);
  }
  return false;
}

bool TBmxCoder::IsValidClassId(int16_t classId) {
  return classId == ObjectClassId || EasyObjectClasses().GetClass(classId) != nullptr;
}

// The climb goes on after a match, and a match in a base overwrites the earlier one. If a class
// has three members with the name first, and its base has two with the same name second, found is
// 1 and then 3 + 2 = 5.
uint16_t TBmxCoder::FindMember(int16_t classId, std::string_view name) {
  const TEasyObjectClasses& classes = EasyObjectClasses();
  int32_t offset = 0;
  uint16_t found = 0;
  int16_t id = classId;
  for (int32_t step = 0; step <= classes.GetCount(); ++step) {
    const TEasyObjectClass* c = classes.GetClass(id);
    if (!c) break;
    for (int32_t m = 1; m <= c->GetMemberCount(); ++m) {
      const TMemberAttributes a = c->GetMemberAttribute(m);
      if (SameIgnoringCase(a.Name, name) || SameIgnoringCase(a.SecondName, name)) {
        found = uint16_t(offset + m);
        // Leaves only the loop over this class's members; the outer loop still has to add the
        // count and try the base.
        break;
      }
    }
    offset += c->GetMemberCount();
    id = FindBaseClass(id);
    if (id == 0) break;
  }
  return found;
}

// Valid numbers run from 1 to the sum of the member counts along the chain: a class with three
// members and a base with two accepts 1 to 5.
bool TBmxCoder::IsValidMember(int16_t classId, int32_t member) {
  if (member < 1) return false;
  const TEasyObjectClasses& classes = EasyObjectClasses();
  int32_t total = 0;
  int16_t id = classId;
  for (int32_t step = 0; step <= classes.GetCount(); ++step) {
    const TEasyObjectClass* c = classes.GetClass(id);
    if (!c) break;
    total += c->GetMemberCount();
    id = FindBaseClass(id);
    if (id == 0) break;
  }
  return member <= total;
}

TMemberAttributes TBmxCoder::GetMemberAttributes(int16_t classId, int32_t member) {
  return EasyObjectClasses().GetMemberAttributes(classId, member);
}

int32_t TBmxCoder::FindFunction(std::string_view name) { return brenmox::FindFunction(name); }
bool TBmxCoder::IsValidFunction(int32_t number) { return brenmox::IsValidFunction(number); }
TMemberAttributes TBmxCoder::GetFunctionAttributes(int32_t number) { return brenmox::GetFunctionAttributes(number); }

TMemberAttributes TBmxCoder::GetCoreFunctionAttributes(uint8_t group, uint8_t code) {
  return brenmox::GetCoreFunctionAttributes(group, code);
}

int16_t TBmxCoder::FindType(std::string_view name) { return brenmox::FindType(name); }

// A class id of 0 or less is handed on as it came. Signature[0] holds the result type of
// Calculate, so a property or an empty signature rules the class out before the type range is
// tested.
int16_t TBmxCoder::FindUserAggregate(std::string_view name) {
  const int16_t classId = EasyObjectClasses().FindClass(name);
  if (classId <= 0) return classId;
  const uint16_t reset = FindMember(classId, "Reset");
  const uint16_t calculate = FindMember(classId, "Calculate");
  if (reset == 0 || calculate == 0) return 0;
  const TMemberAttributes a = GetMemberAttributes(classId, calculate);
  if (a.Property || a.Signature.empty()) return 0;
  const int16_t result = a.Signature[0].TypeCode;
  return result >= 1 && result <= 6 ? classId : int16_t(0);
}

}  // namespace brenmox::bmxcoresolver
