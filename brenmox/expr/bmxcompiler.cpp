// The character-level compiler of the core coder: CheckExpression,
// Transform, definition texts and enumeration texts.

#include <algorithm>
#include <vector>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {


namespace {

std::string Ansi(std::u16string_view text) { return platform::WideToAnsi(text); }
bool SameWord(std::u16string_view word, std::string_view name) { return StrCmpIAnsiL(Ansi(word), name) == 0; }
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
// Expects a character already capitalised with CapsW; a small letter is answered with false.
bool StartsWord(char16_t upper) {
  return (upper >= u'A' && upper <= u'Z') || upper == u'\u00C4' || upper == u'\u00D6' || upper == u'\u00DC';
}
// Without a dot find gives npos and substr takes the whole word; "abc.def" gives "abc". Names are
// cut to 40 characters before they are looked up.
std::u16string CutAtDot(std::u16string_view word) {
  const size_t dot = word.find(u'.');
  std::u16string name(word.substr(0, dot));
  if (name.size() > 40) name.resize(40);
  return name;
}
// These keywords take a bracketed argument that CompileSpecialWord compiles into a buffer of its
// own; other keywords become a bare tag and the scan simply goes on.
bool IsSpecialKeyword(uint8_t code) {
  switch (code) {
    case tgPrint:
    case tgChoice:
    case tgNLoop:
    case tgSel:
    case tgLink:
    case tgExists:
    case tgCountRecs:
    case tgExecMacro:
    case tgFields:
    case tgLinkSum: return true;
    default: return false;
  }
}

// The column a name or a number names; 0 when it names none of the
// relation's columns (a number beyond them included).
int32_t ColumnOf(TBmxRelation* relation, std::string_view name) {
  if (!relation) return 0;
  const int32_t column = relation->RecNr(name);
  return column >= 1 && column <= relation->GetColumnCount() ? column : 0;
}

}  // namespace

// The state of one compiled range. A nested range gets its own TCompile with its own output, while
// CurrentType, EnumMode, EnumRelation and EnumColumn sit in the coder and are shared by the
// ranges, which is why callers save or reset them. The pointers are not owned and must stay valid
// until Compile returns.
struct TBmxCoreCoder::TCompile {
  std::u16string_view Text;  // cut after the last position to compile
  int32_t Pos = 1;
  int16_t ClassId = 0;
  int16_t ClassType = 0;
  uint16_t Relation = 0;
  const TBmxRltnIdxSet* Allowed = nullptr;
  std::string* Code = nullptr;
  TBmxRltnIdxSet* Used = nullptr;
  // While set, a word is first tried as a value of the enumeration column noted in EnumRelation
  // and EnumColumn.
  bool EnumFlag = false;
  // Set by the keyword "in"; it survives blanks and makes a following "[" a list instead of an
  // index.
  bool LastWasIn = false;
  // The last position inside a round bracket form already checked as a whole. Inner "(" up to here
  // need no second check, so deep nesting does not rescan the same text at each level.
  int32_t CheckedUpTo = 0;
  // An open "Table(...)" form: End is the position after its closing bracket, Saved the current
  // relation to go back to there.
  struct TContext {
    int32_t End;
    uint16_t Saved;
  };
  std::vector<TContext> Contexts;
  // One past the last position to compile: 6 for a text of five characters.
  int32_t End() const { return int32_t(Text.size()) + 1; }
  // Gives a zero character outside the range, so look-ahead at the end of the text needs no bounds
  // test of its own.
  char16_t At(int32_t p) const { return p >= 1 && p < End() ? Text[size_t(p - 1)] : u'\0'; }
  void SkipBlanks() {
    while (Pos < End() && IsBlank(Text[size_t(Pos - 1)])) ++Pos;
  }
  // Writes a token's tag for the `length` characters it was read from.
  void Put(uint8_t tag, int32_t length = 1) {
    SetByte(*Code, tag);
    Pos += length;
  }
};

// --- Entry points ---------------------------------------------------------------------------------------

int16_t TBmxCoreCoder::CheckExpression(int16_t classId, uint16_t currentRelation, int32_t& position,
                                       std::u16string_view text, TBmxRltnIdxSet& used, std::string& code,
                                       const TBmxRltnIdxSet& allowed) {
  // Both results are emptied first and filled while compiling, so after a failure they may hold
  // the part written up to the error.
  code.clear();
  used.reset();
  ChainRltnIdxSet.reset();
  TBmxServices* services = GetServices();
  // Cleared before compiling so that an error read afterwards, as SplitVarStr reads its position,
  // belongs to this text.
  if (services) services->ClearLastError();
  TBmxEvalSession* session = GetEvalSession();
  const uint16_t primary = session ? session->GetPrimaryRltnIdx() : uint16_t(0);
  int32_t stopped = position < 1 ? 1 : position;
  int16_t result = 0;
  // Class 0 stands for compiling outside a class and is accepted; another number has to belong to
  // a known class.
  if (classId != 0 && !IsValidClassId(classId)) {
    result = Fail(err::InvalidObject, std::u16string_view());
  } else {
    try {
      // The variable stopped goes in by value as the start and by reference as the result.
      // CompileRange sets it only at its end, so after an exception it still holds the start
      // position.
      result = CompileRange(classId, currentRelation, text, stopped, int32_t(text.size()) + 1, allowed, EnumMode,
                            code, used, stopped);
    } catch (const std::bad_alloc&) {
      result = Fail(err::ExpressionTooComplex, std::u16string_view());
    } catch (const EBmxEngine& e) {
      // A layer below that raises ends the compilation with its error.
      result = Fail(e.GetErrorCode() > 0 ? e.GetErrorCode() : err::UnknownError, e.GetDescription());
    } catch (const std::exception& e) {
      result = Fail(err::UnknownError, std::string_view(e.what()));
    }
  }
  // The mode counts for one call only: a caller that wants it sets it before each call. The reset
  // stands after the handlers because an exception skips the restore in CompileRange.
  EnumMode = false;
  if (session) session->SetPrimaryRltnIdx(primary);
  position = stopped;
  if (result < 0) SetLastParserError(int16_t(-result), ErrorText.substr(0, 255), text, stopped);
  return result;
}

int16_t TBmxCoreCoder::Transform(int16_t classId, uint16_t currentRelation, std::string& code, TBmxRltnIdxSet& used,
                                 std::u16string_view text) {
  // Permits the relations open in the session's slots; without a session or slots the set is
  // empty. The stopping position is dropped here, so a caller finds it only in the recorded error.
  TBmxEvalSession* session = GetEvalSession();
  const TBmxRltnIdxSet open = session && session->GetSlots() ? session->GetSlots()->GetOpenRltnSet() : TBmxRltnIdxSet();
  int32_t position = 1;
  return CheckExpression(classId, currentRelation, position, text, used, code, open);
}

int16_t TBmxCoreCoder::CheckExpression(uint16_t position, uint16_t slot, const TBmxRltnIdxSet& allowed,
                                       std::string& code, TBmxRltnIdxSet& used, std::u16string_view text,
                                       uint32_t& /*flags*/) {
  // Compiles outside a class, with the slot as current relation. Position comes by value, so the
  // place where the scan stopped is not handed back.
  int32_t start = position < 1 ? 1 : position;
  return CheckExpression(0, slot, start, text, used, code, allowed);
}

// Compares the compiled code, not the text, so spacing and different signs for one operator make
// no difference: "1+2" equals "1 + 2", and "," equals "&". Two texts that fail with the same error
// after the same partial code are equal as well. Each Transform clears the last error, so the one
// left belongs to text2.
bool TBmxCoreCoder::IstGleicheFormel(uint16_t currentRelation, std::u16string_view text1, std::u16string_view text2) {
  std::string code1, code2;
  TBmxRltnIdxSet used1, used2;
  const int16_t r1 = Transform(0, currentRelation, code1, used1, text1);
  const int16_t r2 = Transform(0, currentRelation, code2, used2, text2);
  return r1 == r2 && code1 == code2;
}

bool TBmxCoreCoder::IstGleicheFormel(uint16_t slot, std::string_view a, std::string_view b) {
  return IstGleicheFormel(slot, platform::AnsiToWide(a), platform::AnsiToWide(b));
}

// Compiles the positions from up to but not including to. The text is cut only at its end, so
// positions still count from the start of the whole text: for "a(b+c)" with 3 and 6 the cut text
// is "a(b+c" and the scan begins at b.
int16_t TBmxCoreCoder::CompileRange(int16_t classId, uint16_t currentRelation, std::u16string_view text, int32_t from,
                                    int32_t to, const TBmxRltnIdxSet& allowed, bool enumMode, std::string& code,
                                    TBmxRltnIdxSet& used, int32_t& stopped) {
  TCompile c;
  c.Text = text.substr(0, size_t(std::clamp<int32_t>(to - 1, 0, int32_t(text.size()))));
  c.Pos = from;
  c.ClassId = classId;
  c.ClassType = classId == 0 ? int16_t(0) : ClassIdToEasyType(classId);
  c.Relation = currentRelation;
  c.Allowed = &allowed;
  c.Code = &code;
  c.Used = &used;
  c.EnumFlag = enumMode;
  // Saved because ranges nest: an inner range may run in another mode, and the outer one needs its
  // own back.
  const bool savedMode = EnumMode;
  EnumMode = enumMode;
  const int16_t result = Compile(c);
  EnumMode = savedMode;
  stopped = c.Pos;
  return result;
}

// --- The scan --------------------------------------------------------------------------------------------------

int16_t TBmxCoreCoder::Compile(TCompile& c) {
  // Writes codes in the order of the source; precedence is not resolved in this loop. Each helper
  // moves Pos past what it consumed or returns a negative error, and the loop relies on that to
  // end.
  int16_t result = 0;
  while (result == 0 && c.Pos < c.End()) {
    // Bracketed arguments and lists come back here through CompileRange, so nested source uses up
    // the stack; this stops with an error in time.
    if (BmxStackLow()) return Fail(err::ExpressionTooComplex, std::u16string_view());
    const char16_t raw = c.Text[size_t(c.Pos - 1)];
    const char16_t ch = CapsW(raw);
    // A dot needs the type of the value before it, so only a dot keeps CurrentType. Other
    // characters put it back to the range's class, blanks included, so after a blank the dot no
    // longer sees the type of that value.
    if (ch != u'.') CurrentType = c.ClassType;
    const bool afterIn = c.LastWasIn;
    // Blanks leave the flag alone, so "in [1,2]" works like "in[1,2]"; afterIn keeps the old value
    // for the bracket branch.
    if (!IsBlank(ch)) c.LastWasIn = false;
    switch (ch) {
      case u' ':
      case u'\t':
      case u'\r':
      case u'\n': ++c.Pos; break;
      case u':':
      case u'!':
      case u')':
      case u'*':
      case u'+':
      case u',':
      case u'-':
      case u'/':
      case u';':
      case u'\\':
      case u']':
      case u'_':
      case u'}':
      case u'~':
      case u'#':
      case u'&':
      case u'|':
      case u'=':
      case u'<':
      case u'>':
      case u'?':
      case u'^': result = CompileOperatorToken(c, ch); break;
      case u'(':
      case u'[':
      case u'{': result = CompileBracketToken(c, ch, afterIn); break;
      case u'L':
      case u'R':
      case u'$':
      case u'.':
      case u'@': result = CompileNameToken(c, ch); break;
      default: result = CompileValueToken(c, ch, raw); break;
    }
    // A loop and not a single test, because one step can pass several ends, for instance when ".."
    // jumps to the end of the range. On an error the open contexts are unwound too.
    while (!c.Contexts.empty() && (c.Pos >= c.Contexts.back().End || result != 0)) {
      c.Relation = c.Contexts.back().Saved;
      c.Contexts.pop_back();
    }
  }
  return result;
}

// Operators and punctuation, one or two characters each; a width after ':'.
int16_t TBmxCoreCoder::CompileOperatorToken(TCompile& c, char16_t ch) {
  std::string& code = *c.Code;
  const char16_t next = c.At(c.Pos + 1);
  int16_t result = 0;
  switch (ch) {
    case u':': {
      if (next == u'=') {
        c.Put(tgAssign, 2);
        break;
      }
      // The blanks are skipped on a separate position: only if a digit follows does Pos move with
      // it. ": 10" becomes a width of 10, while ":x" writes the bare tag and leaves the scan
      // behind the colon.
      int32_t p = c.Pos + 1;
      while (p < c.End() && IsBlank(c.At(p))) ++p;
      if (IsDigit(c.At(p))) {
        c.Pos = p;
        result = CompileWidth(c, tgWidth);
      } else {
        c.Put(tgWidth);
      }
      break;
    }
    case u'!': c.Put(tgExclamation); break;
    case u')': c.Put(tgClose); break;
    case u'*': c.Put(tgMul); break;
    case u'+': c.Put(tgPlus); break;
    case u',': c.Put(tgAnd); break;
    case u'-': c.Put(tgMinus); break;
    case u'/': c.Put(tgDivide); break;
    case u';': c.Put(tgRound); break;
    case u'\\': c.Put(tgOr); break;
    case u']': c.Put(tgIndexClose); break;
    case u'_': c.Put(tgDate); break;
    case u'}': c.Put(tgBraceClose); break;
    case u'~': c.Put(tgNot); break;
    case u'#': c.Put(tgNotEqual); break;
    case u'&': c.Put(tgAnd); break;
    case u'|': c.Put(tgHas); break;
    case u'=': c.Put(tgEqual); break;
    case u'<':
      if (next == u'=') c.Put(tgLessEqual, 2);
      else if (next == u'>') c.Put(tgNotEqual, 2);
      else c.Put(tgLess);
      break;
    case u'>':
      if (next == u'<') c.Put(tgNotEqual, 2);
      else if (next == u'=') c.Put(tgGreaterEqual, 2);
      else c.Put(tgGreater);
      break;
    case u'?':
      if (next == u'?') {
        c.Pos += 2;
        result = CompileSpecialWord(c, 0, tgSel, u"Sel");
      } else {
        c.Put(tgLike);
      }
      break;
    case u'^':
      if (c.Pos + 1 >= c.End()) {
        result = Fail(err::IllegalCharacter, u"^");
        break;
      }
      SetByte(code, tgString);
      SetWideString(code, std::u16string(1, char16_t(next & 31)));
      c.Pos += 2;
      break;
    default: break;
  }
  return result;
}

// Brackets: a checked form in round brackets, an index or an in-list in
// square ones, a word of any characters in braces.
int16_t TBmxCoreCoder::CompileBracketToken(TCompile& c, char16_t ch, bool afterIn) {
  std::string& code = *c.Code;
  int16_t result = 0;
  switch (ch) {
    case u'(': {
      // The outermost "(" checks its whole form and notes where it ends; the brackets within then
      // only write their tags. Without this note the inner text would be scanned again for every
      // level.
      if (c.Pos > c.CheckedUpTo) {
        int32_t p = c.Pos;
        // SkipFormW answers with a positive error and has set the error text; negated, 0 stays 0.
        // Pos is left on the opening bracket, which is where the error is reported.
        if ((result = int16_t(-SkipFormW(c.Text, p))) < 0) break;
        c.CheckedUpTo = p - 1;
      }
      c.Put(tgOpen);
      break;
    }
    case u'[': {
      int32_t p = c.Pos;
      if ((result = int16_t(-SkipFormW(c.Text, p))) < 0) break;
      // The list is compiled into a buffer of its own because its length in bytes stands before it
      // in the code. For "[1,2]" at position 1, p is 6 and the range 2 to 5 covers "1,2" without
      // the brackets.
      if (afterIn) {
        std::string list;
        TBmxRltnIdxSet used;
        int32_t stopped = 0;
        result = CompileRange(c.ClassId, c.Relation, c.Text, c.Pos + 1, p - 1, *c.Allowed, c.EnumFlag, list, used,
                              stopped);
        if (result < 0) {
          // Takes over the inner position so the error points into the list and not at its
          // bracket; nothing of the list has been written by then.
          c.Pos = stopped;
          break;
        }
        SetByte(code, tgInList);
        TokensAppendInt32(code, int32_t(list.size()));
        code += list;
        *c.Used |= used;
        c.Pos = p;
      } else {
        // An index writes only its opening tag. Its contents go through the normal scan, and the
        // "]" found there writes the closing tag.
        c.Put(tgIndexOpen);
      }
      break;
    }
    case u'{': {
      int32_t p = c.Pos;
      if ((result = int16_t(-SkipFormW(c.Text, p))) < 0) break;
      // Pos counts from 1, so as an index it points behind the brace; the 2 takes off the closing
      // brace and the step past it. "{my name}" at position 1 gives p = 10 and 10 - 1 - 2 = 7
      // characters.
      const std::u16string word(c.Text.substr(size_t(c.Pos), size_t(p - c.Pos - 2)));
      const int32_t start = c.Pos;
      c.Pos = p;
      result = CompileWord(c, word, start);
      break;
    }
    default: break;
  }
  return result;
}

// Names: L and R as widths or words, $ columns and chains, members after a
// dot, @ names.
int16_t TBmxCoreCoder::CompileNameToken(TCompile& c, char16_t ch) {
  std::string& code = *c.Code;
  const char16_t next = c.At(c.Pos + 1);
  int16_t result = 0;
  switch (ch) {
    case u'L':
    case u'R': {
      int32_t p = c.Pos + 1;
      // Only a blank followed by a number makes L or R a width: "L 10" writes tgLeft with 10,
      // while "L10" and "L x" are read as words starting at the letter.
      if (c.At(p) == u' ') {
        while (p < c.End() && IsBlank(c.At(p))) ++p;
        if (IsDigit(c.At(p))) {
          c.Pos = p;
          result = CompileWidth(c, ch == u'L' ? tgLeft : tgRight);
          break;
        }
      }
      int32_t start = c.Pos;
      result = CompileWord(c, NextWordW(c.Text, c.Pos, u'A'), start);
      break;
    }
    case u'$': {
      ++c.Pos;
      std::u16string word;
      if (c.At(c.Pos) == u'{') {
        int32_t p = c.Pos;
        if ((result = int16_t(-SkipFormW(c.Text, p))) < 0) break;
        word = c.Text.substr(size_t(c.Pos), size_t(p - c.Pos - 2));
        c.Pos = p;
      } else {
        word = ReadIdentifierW(c.Text, c.Pos, u'.');
      }
      // A name after "$" is looked up among columns, tables and variables only, so a column that
      // is spelled like a keyword or a function can still be named.
      result = CompileDollarName(c, word);
      break;
    }
    case u'.': {
      if (next == u'.') {
        // Two dots end the range: the rest of it is left uncompiled, and the result is still a
        // success.
        c.Pos = c.End();
        break;
      }
      // The tag is written before the member is known. If no letter follows, the dot stands in the
      // code by itself.
      c.Put(tgDot);
      if (!StartsWord(CapsW(c.At(c.Pos)))) break;
      const int32_t start = c.Pos;
      const std::u16string word = NextWordW(c.Text, c.Pos, u'A');
      bool found = false;
      // A word that is no member of the class is not yet an error: found stays false, and the
      // late-bound types below get their turn before the name is refused.
      if (IsClassType(CurrentType) && (result = CompileMember(c, word, start, found)) < 0) break;
      if (found) break;
      if (CurrentType == bvkOleObject || CurrentType == bvkAny) {
        result = CompileInvoke(c, word, start);
        break;
      }
      result = Fail(err::UnknownIdentifier, word);
      break;
    }
    case u'@': {
      ++c.Pos;
      const std::u16string word = NextWordW(c.Text, c.Pos, u'A');
      // The procedural language decides whether the name exists; an answer of 0 refuses it.
      if (word.empty() || GetEvents().NameCheck(word) == 0) {
        result = Fail(err::UnknownIdentifier, word);
        break;
      }
      std::string name = Ansi(word);
      // The length is written as one byte, so the name may not be longer than 255.
      if (name.size() > 255) name.resize(255);
      SetByte(code, tgName);
      SetByte(code, uint8_t(name.size()));
      code += name;
      break;
    }
    default: break;
  }
  return result;
}

// Values and words: strings, numbers, date and time literals, and any
// other word; a character that starts none of them is refused.
int16_t TBmxCoreCoder::CompileValueToken(TCompile& c, char16_t ch, char16_t raw) {
  std::string& code = *c.Code;
  const char16_t next = c.At(c.Pos + 1);
  int16_t result = 0;
  if (ch == u'"' || ch == u'\'') {
    std::u16string text;
    if ((result = ReadString(c.Text, c.Pos, text)) < 0) return result;
    SetByte(code, tgString);
    if (!SetWideString(code, text)) result = Fail(err::ExpressionTooComplex, std::u16string_view());
    return result;
  }
  if (IsDigit(ch)) {
    const std::u16string number = NextNumberW(c.Text, c.Pos);
    TBmxVariant value;
    const int32_t status = ParseNumericLiteral(number, value);
    if (status < 0) return Fail(int16_t(-status), number);
    WriteLiteral(code, value);
    return 0;
  }
  // Has to come before the test for words, or the letter before the quote would be taken for an
  // identifier.
  if ((ch == u'D' || ch == u'T') && (next == u'\'' || next == u'"')) {
    ++c.Pos;
    std::u16string text;
    if ((result = ReadString(c.Text, c.Pos, text)) < 0) return result;
    TBmxTimeStamp stamp;
    // D and T go through the same conversion, and both end as one real constant for date and time;
    // the letter itself leaves no trace in the code.
    if (StringToBmxTimeStamp(Ansi(text), stamp) != 0) return Fail(err::InvalidDate, text);
    SetReal(code, BmxTimeStampToBmxDateTime(stamp));
    return result;
  }
  if (StartsWord(ch)) {
    const int32_t start = c.Pos;
    return CompileWord(c, NextWordW(c.Text, c.Pos, u'A'), start);
  }
  return Fail(err::IllegalCharacter, std::u16string(1, raw));
}

// Expects Pos on the first digit and writes the tag, the number and at most one suffix. Growth
// stops once the number reaches 65535, so a long row of digits cannot overflow: 70000 is reached,
// further digits are skipped, and 65535 is written.
int16_t TBmxCoreCoder::CompileWidth(TCompile& c, uint8_t tag) {
  int64_t number = 0;
  while (IsDigit(c.At(c.Pos))) {
    if (number < 65535) number = number * 10 + (c.At(c.Pos) - u'0');
    ++c.Pos;
  }
  SetByte(*c.Code, tag);
  SetWord(*c.Code, uint16_t(std::min<int64_t>(number, 65535)));
  c.SkipBlanks();
  const char16_t ch = CapsW(c.At(c.Pos));
  // The F counts only when no letter follows, so that the start of a word such as "From" after a
  // width is not eaten.
  if (ch == u'F' && !LetterW(c.At(c.Pos + 1))) {
    SetByte(*c.Code, tgWidthFlag);
    ++c.Pos;
  } else if (ch == u'.' || ch == u'_') {
    // Consumed here so that the main scan does not take a dot after a width for member access and
    // look for a name behind it.
    SetByte(*c.Code, ch == u'.' ? tgDot : tgDate);
    ++c.Pos;
  }
  return 0;
}

// --- Words ------------------------------------------------------------------------------------------------------

int16_t TBmxCoreCoder::CompileWord(TCompile& c, std::u16string word, int32_t wordStart) {
  // Tries the meanings of a word in a fixed order, and the first that fits wins. Literals and "as"
  // come first, then members of the current class; after that strict typing decides whether the
  // user's own names go before or after functions and keywords. A branch that returns 0 has
  // written its code and left Pos where the scan goes on.
  std::string& code = *c.Code;
  // An empty word comes from "{}", for instance; the error then names the character at its start.
  if (word.empty()) return Fail(err::IllegalCharacter, std::u16string(1, c.At(wordStart)));
  const bool strict = StrictTypes();
  bmxvars::TBmxVariables* store = GetVariables();
  const std::string ansi = Ansi(word);
  const std::u16string cut = CutAtDot(word);
  const std::string cutAnsi = Ansi(cut);
  const bool dotted = word.find(u'.') != std::u16string::npos;
  // A name found by its part before the first dot leaves that dot for the
  // scan (member access).
  const auto backToDot = [&]() {
    // For a word that starts at position 5 and has its first dot at index 3, Pos goes back to 8,
    // the dot itself.
    if (dotted) c.Pos = wordStart + int32_t(word.find(u'.'));
  };
  if (SameWord(word, "NULL")) {
    SetByte(code, tgNull);
    return 0;
  }
  if (SameWord(word, "Ja") || SameWord(word, "True") || SameWord(word, "Nein") || SameWord(word, "False")) {
    SetWord(code, SameWord(word, "Ja") || SameWord(word, "True") ? 1 : 0);
    return 0;
  }
  if (SameWord(word, "as")) {
    const std::u16string type = NextWordW(c.Text, c.Pos, u'A');
    const int16_t kind = FindType(Ansi(type));
    if (kind <= 0) return Fail(err::UnknownType, type);
    Set3(code, tgCast, uint16_t(kind));
    // The cast type becomes the current type, so a dot right after the type name reaches the
    // members of that type.
    CurrentType = kind;
    return 0;
  }
  // Inside a class a bare word is tried as one of its members before variables, functions and
  // columns, so a member hides those of the same name.
  if (IsClassType(CurrentType)) {
    bool found = false;
    if (const int16_t r = CompileMember(c, word, wordStart, found); r < 0 || found) return r;
  }
  // For a late-bound value the name cannot be checked here, so the word becomes a member call and
  // none of the lookups below is tried.
  if (CurrentType == bvkOleObject || CurrentType == bvkAny) return CompileInvoke(c, word, wordStart);

  // Uses store without a test, so callers check the pointer first.
  const auto variable = [&]() -> bool {
    const uint16_t number = FindVar(ansi);
    if (number == 0) return false;
    if (store->VarIsArray(number)) {
      auto* array = dynamic_cast<bmxvars::TBmxArrayVariable*>(store->GetVariable(number));
      Set3(code, tgArray, number);
      // The number of dimensions follows the variable number; 1 is written when the variable is
      // not an array object.
      SetByte(code, array ? array->GetDef().Dimensions : uint8_t(1));
    } else {
      Set3(code, tgVariable, number);
    }
    // A definition stands for an expression, so the relations that expression reads count as read
    // here too, unless DefinitionFlag is off.
    if (DefinitionFlag && store->VarIsDef(number)) *c.Used |= store->VarGetFiles(number);
    int16_t type = 0;
    store->VarName(number, type);
    if (IsClassType(type) || type == bvkOleObject) CurrentType = type;
    backToDot();
    return true;
  };
  const auto procedure = [&]() -> bool {
    const uint16_t number = store ? store->JobNr(ansi) : uint16_t(0);
    if (number == 0) return false;
    Set3(code, tgProcedure, number);
    return true;
  };
  const auto userAggregate = [&](int16_t& r) -> bool {
    const int16_t classId = FindUserAggregate(ansi);
    if (classId <= 0) return false;
    r = CompileUserAggregate(c, classId, word);
    return true;
  };
  // Answers true for an error as well as for a hit, so that callers stop searching and return r in
  // both cases.
  const auto columnOrChain = [&](int16_t& r) -> bool {
    bool found = false;
    r = CompileColumnOrChain(c, word, found);
    return r < 0 || found;
  };

  int16_t r = 0;
  // With strict typing enumeration values, variables, procedures and user aggregates hide
  // functions and keywords of the same name. Without it the same lookups run after them, so there
  // a function name wins.
  if (strict) {
    if (CompileEnumValue(c, word)) return 0;
    if (store && variable()) return 0;
    if (procedure()) return 0;
    if (userAggregate(r)) return r;
    if (CompileEnumText(c, word)) return 0;
  }
  // 0 is a valid number here and for functions below; only a negative answer means that the name
  // is unknown.
  if (const int16_t external = FindExternalCall(ansi); external >= 0) {
    Set3(code, tgExternal, uint16_t(external));
    return 0;
  }
  // Searched by the part before the first dot, so a function that returns an object can be
  // followed by a member. Its result type becomes the current type, and Pos goes back to the dot.
  if (const int32_t function = FindFunction(cutAnsi); function >= 0) {
    Set3(code, tgSystemFunction, uint16_t(function));
    const TMemberAttributes attributes = GetFunctionAttributes(function);
    const int16_t result = attributes.Signature.empty() ? int16_t(0) : attributes.Signature[0].TypeCode;
    if (IsClassType(result)) CurrentType = result;
    backToDot();
    return 0;
  }
  uint8_t group = 0, sub = 0;
  if (FindBmxFunc(ansi, group, sub)) {
    if (group == fgAggregate || (group == fgKeyword && IsSpecialKeyword(sub))) return CompileSpecialWord(c, group, sub, word);
    // Keywords are written as a single tag; a function of another group needs its group byte in
    // front of its code.
    if (group != fgKeyword) SetByte(code, group);
    SetByte(code, sub);
    // The tag carries a 16-bit number, as it does for a procedure found by name; the bare keyword
    // has none, so 0 fills the place.
    if (group == fgKeyword && sub == tgProcedure) AppendWord(code, 0);
    if (group == fgKeyword && sub == tgIn) c.LastWasIn = true;
    return 0;
  }
  if (!strict) {
    if (CompileEnumValue(c, word)) return 0;
    if (store && variable()) return 0;
    if (procedure()) return 0;
    if (userAggregate(r)) return r;
    if (columnOrChain(r)) return r;
  }
  TBmxEvalSession* session = GetEvalSession();
  TBmxRelationSlots* slots = session ? session->GetSlots() : nullptr;
  // A table has to be open in a slot and also allowed for this expression; otherwise the word is
  // treated like one that names no table.
  if (const int16_t table = slots ? slots->FindRltnIdx(ansi) : int16_t(0); table > 0 && c.Allowed->test(size_t(table))) {
    SetByte(code, tgTable);
    SetByte(code, uint8_t(table));
    c.Used->set(size_t(table));
    if (c.At(c.Pos) == u'(') {
      int32_t p = c.Pos;
      if (const int16_t e = SkipFormW(c.Text, p); e != 0) return int16_t(-e);
      // Within the brackets after a table name, column names are looked up in that table first.
      // For "T(x)" at position 1 the context ends at 5, and Compile then puts the former relation
      // back. The brackets themselves are still compiled by the normal scan.
      c.Contexts.push_back({p, c.Relation});
      c.Relation = uint16_t(table);
    }
    return 0;
  }
  // With strict typing a table goes before a column of the same name; without it the column was
  // already tried above and wins.
  if (strict && columnOrChain(r)) return r;
  if (!strict && CompileEnumText(c, word)) return 0;
  return Fail(err::UnknownIdentifier, word);
}

// The order depends on the typing: strict looks for a table and then a column, otherwise the
// column comes first. Variables come last in both, so either hides a variable of the same name.
int16_t TBmxCoreCoder::CompileDollarName(TCompile& c, std::u16string_view word) {
  const bool strict = StrictTypes();
  bool found = false;
  int16_t r = 0;
  if (!strict && ((r = CompileColumnOrChain(c, word, found)) < 0 || found)) return r;
  TBmxEvalSession* session = GetEvalSession();
  TBmxRelationSlots* slots = session ? session->GetSlots() : nullptr;
  if (const int16_t table = slots ? slots->FindRltnIdx(Ansi(word)) : int16_t(0); table > 0 && c.Allowed->test(size_t(table))) {
    SetByte(*c.Code, tgTable);
    SetByte(*c.Code, uint8_t(table));
    c.Used->set(size_t(table));
    return 0;
  }
  if (strict && ((r = CompileColumnOrChain(c, word, found)) < 0 || found)) return r;
  bmxvars::TBmxVariables* store = GetVariables();
  if (const uint16_t number = FindVar(Ansi(word)); store && number != 0) {
    if (store->VarIsArray(number)) {
      auto* array = dynamic_cast<bmxvars::TBmxArrayVariable*>(store->GetVariable(number));
      Set3(*c.Code, tgArray, number);
      SetByte(*c.Code, array ? array->GetDef().Dimensions : uint8_t(1));
    } else {
      Set3(*c.Code, tgVariable, number);
    }
    return 0;
  }
  return Fail(err::UnknownIdentifier, word);
}

// Returns 0 with found false when the word names no column, so the caller can try other meanings,
// and a negative error once a column was found but the rest does not fit. Code is written only
// after the whole chain is resolved, so a failure adds nothing to it.
int16_t TBmxCoreCoder::CompileColumnOrChain(TCompile& c, std::u16string_view word, bool& found) {
  found = false;
  std::vector<std::string> parts;
  // Cuts the word at its dots: "a.b.c" gives three parts, and a dot at the end gives an empty last
  // one.
  for (size_t start = 0;;) {
    const size_t dot = word.find(u'.', start);
    parts.push_back(Ansi(word.substr(start, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - start)));
    if (dot == std::u16string_view::npos) break;
    start = dot + 1;
  }
  TBmxEvalSession* session = GetEvalSession();
  TBmxRelationSlots* slots = session ? session->GetSlots() : nullptr;
  if (!slots) return 0;
  uint16_t slot = 0;
  int32_t column = 0;
  size_t next = 1;
  if (parts.size() == 1) {
    // The current relation goes first, and a hit there ends the search. Only then are the allowed
    // relations tried, where the name has to be unique: a second relation with that column makes
    // it ambiguous.
    TBmxRelation* relation = slots->GetRelation(c.Relation);
    column = ColumnOf(relation, parts[0]);
    if (column > 0) {
      slot = c.Relation;
    } else {
      int32_t matches = 0;
      for (uint16_t s = 1; s <= 254; ++s) {
        if (!c.Allowed->test(s)) continue;
        TBmxRelation* r = slots->GetRelation(s);
        const int32_t k = ColumnOf(r, parts[0]);
        if (k <= 0) continue;
        if (++matches > 1) return Fail(err::IdentifierAmbigous, word);
        slot = s;
        column = k;
      }
      if (matches == 0) return 0;
    }
  } else {
    // A column whose own name holds dots (a result's column computed from
    // "SUM(t.x)") is named whole, alone or after its table: a column that
    // has the whole name goes before the steps over links the dots make.
    const auto whole = [&](TBmxRelation* relation, std::u16string_view name) {
      return relation ? relation->FindFieldNo(Ansi(name)) : 0;
    };
    // For "t.SUM(t.x)" this is "SUM(t.x)", although the split above has cut the word into three
    // parts at its dots.
    const std::u16string_view afterTable = word.substr(word.find(u'.') + 1);
    const int16_t table = slots->FindRltnIdx(parts[0]);
    TBmxRelation* own = slots->GetRelation(c.Relation);
    if (table > 0 && c.Allowed->test(size_t(table))) {
      slot = uint16_t(table);
      TBmxRelation* relation = slots->GetRelation(slot);
      // From here next is the number of parts already used up: all of them for a whole name, two
      // for table and column, so that the loop below follows just the rest as links.
      if ((column = whole(relation, afterTable)) > 0) {
        next = parts.size();
      } else if ((column = ColumnOf(relation, parts[1])) > 0) {
        next = 2;
      } else if ((column = whole(own, word)) > 0) {
        slot = c.Relation;
        next = parts.size();
      }
    } else {
      // The first part is no usable table, so it has to be a column of the current relation; next
      // stays 1 and the second part is already a step over a link.
      slot = c.Relation;
      if ((column = whole(own, word)) > 0)
        next = parts.size();
      else
        column = ColumnOf(own, parts[0]);
    }
    if (column <= 0) return 0;
  }
  TBmxChain chain;
  // Count is the index of the last step, so 0 means a plain column without links.
  chain.Steps[0] = {uint8_t(slot), uint16_t(column)};
  // Each further part crosses the link held by the column reached so far and names a column in the
  // linked table. With "a.b", a must be a link or relation column, and b is searched in its
  // target.
  for (size_t i = next; i < parts.size(); ++i) {
    TBmxRelation* relation = slots->GetRelation(slot);
    const int16_t type = relation->GetDataType(column);
    const auto* def = dynamic_cast<const TBmxAdlColumnDef*>(relation->GetColumnDef(column));
    uint16_t target = 0;
    if (type == bctLink && def) {
      target = def->LinkedRltnIdx;
    } else if (type == bctRelation && def) {
      // A relation column may stand only at the start of a chain. It takes two steps, the relation
      // table and the table behind it, so room for both is tested before the first is written.
      if (chain.Count != 0) return Fail(err::ExpressionTooComplex, word);
      // The step over the relation table records its column of this side.
      if (!slots->GetRelation(def->RelTableRltnIdx)) return Fail(err::TableNotOpen, def->LinkedTableName);
      if (chain.Count >= BmxMaxChainSteps - 2) return Fail(err::ExpressionTooComplex, word);
      ++chain.Count;
      chain.Steps[chain.Count] = {uint8_t(def->RelTableRltnIdx), 1};
      target = def->LinkedRltnIdx;
    } else {
      return Fail(err::SyntaxError, word);
    }
    TBmxRelation* linked = target > 0 ? slots->GetRelation(target) : nullptr;
    if (!linked) return Fail(err::TableNotOpen, def->LinkedTableName);
    const int32_t k = ColumnOf(linked, parts[i]);
    if (k <= 0) return Fail(err::NotADataField, platform::AnsiToWide(parts[i]));
    if (chain.Count >= BmxMaxChainSteps - 1) return Fail(err::ExpressionTooComplex, word);
    ++chain.Count;
    slot = target;
    column = k;
    chain.Steps[chain.Count] = {uint8_t(slot), uint16_t(column)};
    // Tables reached over links are collected here, while Used gets only the table the chain
    // starts from.
    ChainRltnIdxSet.set(slot);
  }
  if (chain.Count == 0) AppendField(*c.Code, chain.Steps[0].Slot, chain.Steps[0].Column);
  else AppendChain(*c.Code, chain);
  const uint16_t first = chain.Steps[0].Slot;
  c.Used->set(first);
  TBmxRelation* firstRelation = slots->GetRelation(first);
  if (firstRelation && firstRelation->GetDataType(chain.Steps[0].Column) == bctEnum) {
    // Lets a following word be read as a value of this column: in a comparison such as Status =
    // open, "open" is looked up among the values of Status. It is the chain's first column that is
    // tested and noted.
    c.EnumFlag = true;
    EnumRelation = first;
    EnumColumn = chain.Steps[0].Column;
  }
  found = true;
  return 0;
}

int16_t TBmxCoreCoder::CompileArgumentList(TCompile& c) {
  // The recursive-descent grammar compiles the list; its state is put back
  // afterwards.
  struct TSaved {
    // Puts the state back in its destructor, so it also happens on an early return and when an
    // exception passes through. ErrorText is left out, so the message of a failed list survives.
    TBmxCoreCoder& Coder;
    std::u16string Source;
    int32_t Position, TokenStart;
    uint8_t Token;
    std::u16string TokenText;
    std::string Code;
    TBmxRltnIdxSet RltnIdxSet;
    uint16_t DefaultRelation;
    ~TSaved() {
      Coder.Source = std::move(Source);
      Coder.Position = Position;
      Coder.TokenStart = TokenStart;
      Coder.Token = Token;
      Coder.TokenText = std::move(TokenText);
      Coder.Code = std::move(Code);
      Coder.RltnIdxSet = RltnIdxSet;
      Coder.DefaultRelation = DefaultRelation;
    }
  } saved{*this, Source, Position, TokenStart, Token, TokenText, Code, RltnIdxSet, DefaultRelation};
  const int16_t type = CurrentType;
  // Hands over the whole text with the current position, so the token positions of the grammar
  // count like those of this scan.
  int16_t r = StartParsing(c.Relation, c.Pos, c.Text);
  if (r == 0) r = DoParseArgumentList();
  CurrentType = type;
  if (r < 0) {
    // TokenStart has to be read before saved goes out of scope and puts the old value back.
    c.Pos = TokenStart;
    return r;
  }
  *c.Code += Code;
  *c.Used |= RltnIdxSet;
  // The grammar reads one token ahead, so the scan goes on at the start of that unused token and
  // not at Position, which already lies behind it.
  c.Pos = TokenStart;
  return 0;
}

// With found false neither code nor position has changed, and the caller may try another meaning.
// A found member leaves its result type in CurrentType if that is a class, otherwise 0, so a
// further dot finds members only on objects.
int16_t TBmxCoreCoder::CompileMember(TCompile& c, std::u16string_view word, int32_t wordStart, bool& found) {
  found = false;
  const std::u16string name = CutAtDot(word);
  const int16_t classId = EasyTypeToClassId(CurrentType);
  const uint16_t member = FindMember(classId, Ansi(name));
  if (member == 0) return 0;
  found = true;
  // Stops at the first dot or, without one, at the end of the word: min turns npos into the word's
  // length.
  c.Pos = wordStart + int32_t(std::min(word.find(u'.'), word.size()));
  const TMemberAttributes attributes = GetMemberAttributes(classId, member);
  Set3(*c.Code, attributes.Property ? tgProperty : tgMethod, member);
  if (c.At(c.Pos) == u'(')
    if (const int16_t r = CompileArgumentList(c); r < 0) return r;
  const int16_t result = attributes.Signature.empty() ? int16_t(0) : attributes.Signature[0].TypeCode;
  CurrentType = IsClassType(result) ? result : int16_t(0);
  return 0;
}

// Writes the member's name as text, since nothing is known about the object while compiling. The
// result counts as bvkAny, so a chain like x.a.b comes back here for each further name.
int16_t TBmxCoreCoder::CompileInvoke(TCompile& c, std::u16string_view word, int32_t wordStart) {
  const std::u16string name = CutAtDot(word);
  c.Pos = wordStart + int32_t(std::min(word.find(u'.'), word.size()));
  SetByte(*c.Code, tgOleMember);
  if (!SetWideString(*c.Code, name)) return Fail(err::ExpressionTooComplex, std::u16string_view());
  if (c.At(c.Pos) == u'(')
    if (const int16_t r = CompileArgumentList(c); r < 0) return r;
  CurrentType = bvkAny;
  return 0;
}

// Replaces the call by a variable that keeps the running aggregate. The variable's name is built
// from the class number and the compiled arguments, so two calls with the same code share one
// variable.
int16_t TBmxCoreCoder::CompileUserAggregate(TCompile& c, int16_t classId, std::u16string_view word) {
  bmxvars::TBmxVariables* store = GetVariables();
  TBmxCoreSolver* solver = GetSolver();
  if (!store || !solver) return Fail(err::UnknownIdentifier, word);
  std::string arguments;
  if (c.At(c.Pos) == u'(') {
    // The argument list appends to the range's code; the new bytes are copied out and cut off
    // again, since they belong to the variable and not to this place.
    const size_t before = c.Code->size();
    if (const int16_t r = CompileArgumentList(c); r < 0) return r;
    arguments = c.Code->substr(before);
    c.Code->resize(before);
  }
  std::string name;
  Set3(name, tgUserAggregate, uint16_t(classId));
  name += arguments;
  uint16_t number = store->VarNr(name);
  if (number == 0) {
    const TEasyObjectClass* cls = EasyObjectClasses().GetClass(classId);
    const std::string className = cls ? cls->GetName() : std::string();
    std::string calculate, reset;
    // Calculate is called with the arguments of the source, Reset without them. The object is
    // created only when no variable with this name exists yet.
    Set3(calculate, tgProcedure, store->FindMethodImpl(className, "Calculate"));
    calculate += arguments;
    Set3(reset, tgProcedure, store->FindMethodImpl(className, "Reset"));
    const TMemberAttributes attributes = GetMemberAttributes(classId, FindMember(classId, "Calculate"));
    const int16_t resultType = attributes.Signature.empty() ? int16_t(0) : attributes.Signature[0].TypeCode;
    const int16_t object = solver->CreateObject(classId);
    const int32_t made = store->AddVariable(std::make_unique<bmxvars::TBmxUserAggregate>(
        name, calculate, reset, uint16_t(object), resultType));
    if (made <= 0) return Fail(err::TooManyVariables, std::u16string_view());
    number = uint16_t(made);
  }
  Set3(*c.Code, tgVariable, number);
  return 0;
}

bool TBmxCoreCoder::CompileEnumValue(TCompile& c, std::u16string_view word) {
  if (!c.EnumFlag) return false;
  TBmxRelation* relation = Relation(EnumRelation);
  // The noted column lives in the coder and can outlast the range that set it, so it is checked
  // again before use.
  if (!relation || EnumColumn < 1 || EnumColumn > relation->GetColumnCount() ||
      relation->GetDataType(EnumColumn) != bctEnum)
    return false;
  const int16_t ordinal = relation->GetEnumValue(EnumColumn, Ansi(word));
  if (ordinal <= 0) return false;
  SetWord(*c.Code, uint16_t(ordinal));
  // Goes back to the mode of the range: normally one value uses up the flag that the column set,
  // while in enumeration mode it stays on for the following words.
  c.EnumFlag = EnumMode;
  return true;
}

// Looks for the word among the enumeration values of the allowed, open relations, without a column
// named before it. The first hit in slot order wins, and its relation counts as read.
bool TBmxCoreCoder::CompileEnumText(TCompile& c, std::u16string_view word) {
  TBmxEvalSession* session = GetEvalSession();
  if (!session || !session->GetSlots()) return false;
  for (uint16_t slot = 1; slot <= 254; ++slot) {
    if (!c.Allowed->test(slot) || !session->GetSlots()->GetRelation(slot)) continue;
    int32_t column = 0;
    int16_t ordinal = 0;
    CheckSelStr(session->GetSlots()->CalcRltnHdl(slot), column, ordinal, word);
    if (column <= 0) continue;
    SetWord(*c.Code, uint16_t(ordinal));
    c.Used->set(slot);
    return true;
  }
  return false;
}

// Goes through the enumeration columns in order and stops at the first that knows the text. Column
// and ordinal are both 0 when none does, and since ordinals count from 1 the two cases cannot be
// confused.
void TBmxCoreCoder::CheckSelStr(int16_t relationHandle, int32_t& column, int16_t& ordinal, std::u16string_view text) {
  column = 0;
  ordinal = 0;
  TBmxRelation* relation = TRelationList::GetRelation(relationHandle);
  if (!relation) return;
  const std::string ansi = Ansi(text);
  for (int32_t k = 1; k <= relation->GetColumnCount(); ++k) {
    if (relation->GetDataType(k) != bctEnum) continue;
    const int16_t n = relation->GetEnumValue(k, ansi);
    if (n > 0) {
      column = k;
      ordinal = n;
      return;
    }
  }
}

// --- Special words -------------------------------------------------------------------------------------------

int16_t TBmxCoreCoder::CompileSpecialWord(TCompile& c, uint8_t group, uint8_t code, std::u16string_view word) {
  // Expects Pos behind the word. The tag is written first, the argument is compiled into a
  // separate buffer, and the switch at the end sets it into the code in the layout of the keyword.
  std::string& out = *c.Code;
  const bool aggregate = group == fgAggregate;
  const size_t tagAt = out.size();
  if (aggregate) SetByte(out, fgAggregate);
  SetByte(out, code);
  uint8_t level = 0;
  c.SkipBlanks();
  if (aggregate && code >= 4 && code <= 10 && c.At(c.Pos) == u'[') {
    ++c.Pos;
    int64_t n = 0;
    while (IsDigit(c.At(c.Pos))) {
      // Capped at 256, so a long number cannot overflow yet is still seen as too large: "[300]"
      // runs 3, 30, 256 and is refused, since the level has to fit in a byte.
      n = std::min<int64_t>(n * 10 + (c.At(c.Pos) - u'0'), 256);
      ++c.Pos;
    }
    if (c.At(c.Pos) != u']') return Fail(err::ExpressionExpected, u"]");
    if (n > 255) return Fail(err::SyntaxError, word);
    level = uint8_t(n);
    ++c.Pos;
    c.SkipBlanks();
  }
  if (c.At(c.Pos) != u'(') return Fail(err::NotEnoughArguments, std::u16string_view());
  int32_t close = c.Pos;
  if (const int16_t e = SkipFormW(c.Text, close); e != 0) return int16_t(-e);
  // close is after ")"; the argument lies between the parentheses.
  int32_t argumentFrom = c.Pos + 1;
  // For "(x)" at position 4, close is 7 and the argument runs from 5 up to but not including 6.
  const int32_t argumentTo = close - 1;
  bool empty = true;
  for (int32_t p = argumentFrom; p < argumentTo; ++p)
    if (!IsBlank(c.At(p))) empty = false;
  if (empty) return Fail(err::NotEnoughArguments, std::u16string_view());
  const auto tooLong = [&]() { return Fail(err::ExpressionTooComplex, word); };
  // Unloads the module on each way out of the method. Events stays null until LoadModule has
  // succeeded, so nothing is unloaded that was not loaded.
  struct TUnload {
    TBmxLanguageEvents* Events = nullptr;
    ~TUnload() {
      if (Events) Events->UnloadModule();
    }
  } unload;
  if (code == tgExecMacro && !aggregate) {
    int32_t p = argumentFrom;
    // The text is cut before the closing bracket so that the path cannot run past it; p then marks
    // where the arguments behind the path begin.
    const std::u16string path = ScanPathW(c.Text.substr(0, size_t(argumentTo - 1)), p);
    if (!GetEvents().LoadModule(Ansi(path))) return Fail(err::ModuleNotFound, path);
    unload.Events = &GetEvents();
    SetByte(out, tgOpen);
    SetByte(out, tgString);
    if (!SetWideString(out, path)) return tooLong();
    argumentFrom = p;
  }
  std::string argument;
  TBmxRltnIdxSet used;
  int32_t stopped = 0;
  const int16_t classId = GetCurrentClassId();
  if (const int16_t r =
          CompileRange(classId, c.Relation, c.Text, argumentFrom, argumentTo, *c.Allowed, EnumMode, argument, used, stopped);
      r < 0) {
    c.Pos = stopped;
    return r;
  }
  // Set before the steps below, so an error they return is reported behind the bracket and not
  // inside the argument.
  c.Pos = close;
  if (aggregate) {
    // Takes the aggregate's tag bytes back out: the aggregate is kept in a variable, and the
    // expression only reads that variable.
    out.resize(tagAt);
    uint16_t number = 0;
    if (const int16_t r = MakeStatisticVariable(code, level, argument, used, number); r < 0) return r;
    Set3(out, tgVariable, number);
    return 0;
  }
  switch (code) {
    case tgChoice: {
      // Evaluates the arguments once under a probe tag, which gives their offsets as the
      // characters of a string. The code then holds the number of offsets, the offsets, the
      // arguments and a closing 0.
      std::string probe(1, char(tgChoiceProbe));
      probe += argument;
      TBmxVariant offsets;
      if (const int16_t r = EvaluateOnce(classId, probe, offsets); r < 0) return r;
      if (offsets.Kind != bvkString || offsets.Text.size() < 2) return Fail(err::NotEnoughArguments, std::u16string_view());
      if (argument.size() + 1 > 65535) return tooLong();
      // The probe's last entry is one past the arguments, which is where
      // the closing byte 0 stands: the area counts that byte.
      AppendWord(out, uint16_t(offsets.Text.size()));
      for (char16_t offset : offsets.Text) AppendWord(out, uint16_t(offset));
      out += argument;
      SetByte(out, 0);
      return 0;
    }
    case tgNLoop: {
      if (argument.size() > 255) return tooLong();
      // Runs the loop once while compiling, so an error in its arguments shows here; the value
      // itself is not used.
      std::string check(1, char(tgNLoop));
      check += argument;
      TBmxVariant value;
      if (const int16_t r = EvaluateOnce(classId, check, value); r < 0) return r;
      SetByte(out, tgNLoopArea);
      SetByte(out, uint8_t(argument.size()));
      out += argument;
      SetByte(out, 0);
      return 0;
    }
    case tgPrint:
    case tgFields:
      // The length is stored in a single byte, so a longer argument cannot be written.
      if (argument.size() > 255) return tooLong();
      SetByte(out, uint8_t(argument.size()));
      out += argument;
      *c.Used |= used;
      return 0;
    case tgExecMacro:
      out += argument;
      // Closes the bracket that was opened in front of the module's path.
      SetByte(out, tgClose);
      return 0;
    default:
      // Selections and link aggregates.
      if (argument.size() > 255) return tooLong();
      // The relations of the argument are written into the code ahead of it and are not added to
      // the Used set of the surrounding expression.
      SetRltnIdxSet(out, used);
      SetByte(out, uint8_t(argument.size()));
      out += argument;
      // Only a capital S directly behind the bracket, with no letter after it, counts as the
      // suffix; otherwise it is left to the scan as the start of the next word.
      if (c.At(c.Pos) == u'S' && !LetterW(c.At(c.Pos + 1))) {
        SetByte(out, tgLinkS);
        ++c.Pos;
      }
      return 0;
  }
}

// --- Definition texts ----------------------------------------------------------------------------------------------

void TBmxCoreCoder::SplitVarStr(uint16_t currentRelation, std::u16string_view definition, TSourceVarRec& record) {
  // Takes apart "name = expression", compiles the right side and evaluates it once to learn its
  // type. ParseError and EvalError are kept apart, and Position tells how far the text was read.
  record = TSourceVarRec();
  int32_t position = 1;
  SkipW(definition, position);
  record.Name = Ansi(NextWordW(definition, position, u'A'));
  if (record.Name.size() > 255) record.Name.resize(255);
  SkipW(definition, position);
  record.Position = position;
  bmxvars::TBmxVariables* store = GetVariables();
  if (!store) {
    record.ParseError = err::VariableExpected;
    return;
  }
  // While a parameter mark is set, an existing variable of this name is not taken over; the number
  // 0 makes InitDef create a new one.
  record.VarNo = store->ParamMark != bmxvars::NoMark ? uint16_t(0) : store->VarNr(record.Name);
  // The limit is for names that are not yet in the store; redefining an existing one stays
  // possible when the store is full.
  if (record.VarNo == 0 && store->VarNr(record.Name) == 0 && store->GetMaxVarNo() >= bmxvars::MaxUserVariables) {
    record.ParseError = err::TooManyVariables;
    return;
  }
  if (position > int32_t(definition.size()) || definition[size_t(position - 1)] != u'=') {
    record.ParseError = err::EqualMissing;
    return;
  }
  ++position;
  if (const int16_t r = Transform(0, currentRelation, record.Code, record.Relations, definition.substr(size_t(position - 1)));
      r < 0) {
    record.ParseError = int16_t(-r);
    TBmxServices* services = GetServices();
    record.Position = position + (services ? services->GetLastErrorPosition() : 0);
    return;
  }
  record.Position = int32_t(definition.size()) + 1;
  TBmxCoreSolver* solver = GetSolver();
  if (!solver) {
    record.EvalError = err::SyntaxError;
    return;
  }
  int32_t p = 1;
  uint16_t highest = 0;
  const int16_t error = solver->CalcExpression(0, record.Code, p, 0, record.Value, highest);
  record.EvalError = error > 0 ? error : int16_t(0);
  record.ValueType = record.Value.Kind;
  // An expression without a value has no type to give the variable: with strict typing that is an
  // error, otherwise it counts as an integer.
  if (record.ValueType == bvkEmpty) {
    if (StrictTypes()) record.EvalError = err::ExpressionHasNoValue;
    else record.ValueType = bvkInteger;
  }
}

// Nothing is created or changed in the store by this method until both the parse and the trial
// evaluation have succeeded; 0 is returned together with the error otherwise.
uint16_t TBmxCoreCoder::InitDef(uint16_t currentRelation, std::u16string_view definition, TBmxRltnIdxSet& relations,
                                int16_t& error) {
  TSourceVarRec record;
  SplitVarStr(currentRelation, definition, record);
  error = record.ParseError != 0 ? record.ParseError : record.EvalError;
  if (error != 0) return 0;
  bmxvars::TBmxVariables* store = GetVariables();
  uint16_t number = record.VarNo;
  // An existing variable keeps its number and gets new code below; only an unknown name takes up a
  // new place in the store.
  if (number == 0) {
    const int32_t made = store->NewDefVariable(record.Name, record.Relations);
    if (made <= 0) {
      error = err::TooManyVariables;
      return 0;
    }
    number = uint16_t(made);
  }
  number = store->KonvertVarNr(ProcedureNumber, record.Name, number);
  relations |= record.Relations;
  store->SetDefTokens(number, record.Code);
  // Relations and type are set for a reused variable too, because those of its former definition
  // no longer match the new code.
  if (auto* def = dynamic_cast<bmxvars::TBmxDefVariable*>(store->GetVariable(number))) {
    def->Relations = record.Relations;
    def->DataType = record.ValueType;
  }
  return number;
}

}  // namespace brenmox::bmxcoresolver
