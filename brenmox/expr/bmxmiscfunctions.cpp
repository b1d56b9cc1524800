// The miscellaneous words (group 207) and the print styles (group 209).
//
// Group 207 mixes words of several layers. The words served here are the
// formatting, string, bit, date and value words; the record, mark, memo and
// blob words are installed by the layers that own them through
// SetMiscWordHandler, and until then answer 187 ("not supported").

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>

#include "brenmox/expr/bmxautomation.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxeasyfile.h"
#include "brenmox/expr/bmxextcalls.h"
#include "brenmox/expr/bmxfunctions.h"
#include "brenmox/expr/bmxfunctions_internal.h"
#include "brenmox/expr/bmxmiscwords.h"
#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/bmxvariable.h"
#include "brenmox/expr/bmxwordcodes.h"
#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/foundation/bmxtext.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxrelation.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {

using bmxcoresolver::TBmxCoreSolver;

namespace {

// One slot for each value of the sub-code byte, null until a handler is installed. The static
// inside the function is made on first use, so handlers can be installed during static
// initialization of other units.
std::array<std::atomic<TBmxMiscWordHandler>, 256>& MiscHandlers() {
  static std::array<std::atomic<TBmxMiscWordHandler>, 256> handlers{};
  return handlers;
}

// The notes live with the solver; they are kept per solver object here.
struct TNotes {
  // Note stays until it is replaced; OneShot is emptied by the call that reads it.
  std::u16string Note, OneShot;
};
TNotes& NotesOf(TBmxCoreSolver& solver) {
  static std::mutex lock;
  static std::map<const TBmxCoreSolver*, TNotes> notes;
  std::lock_guard<std::mutex> guard(lock);
  // The reference outlives the lock; that works because a std::map does not move its entries when
  // others are added.
  return notes[&solver];
}

// A word without arguments may be written with an empty pair of brackets.
bool NoArguments(TBmxCoreSolver& solver) {
  // False means that an opening bracket was not closed or that the solver already has an error;
  // callers then leave without setting a value.
  if (solver.SkipChar('(')) return solver.SkipKlammerZu();
  return !solver.HasError();
}

void SetText(TBmxVariant& value, std::u16string_view s) { BmxVariantSetStringValue(value, s); }
void SetInt(TBmxVariant& value, int64_t n) { BmxVariantSetInt64Value(value, n); }

bool TwoInts(TBmxCoreSolver& solver, int64_t& a, int64_t& b, bool secondRequired, int64_t secondDefault) {
  // Reads "(a, b)" with its closing bracket and stops at the first part that fails. If the second
  // argument is optional and absent, b takes secondDefault.
  return solver.ReadIntegerParam(a, '(', true, 0) && solver.ReadIntegerParam(b, ',', secondRequired, secondDefault) &&
         solver.SkipKlammerZu();
}

// Arrays of kind 10 are bit sets over record numbers.
constexpr int16_t kBitKind = 10;

// An array variable reference (tag 251, number, dimension count), read
// as such; error 51 when none follows.
bool ReadArrayReference(TBmxCoreSolver& solver, uint16_t& number) {
  if (!solver.SkipChar(tgArray)) {
    // An error that the solver has already set is kept rather than overwritten with the general
    // one.
    if (!solver.HasError()) solver.SetError(err::ArrayVariableExpected);
    return false;
  }
  // The number is only read here; whether it names an array is settled by ArrayVariable, so the
  // code position moves on even when the array does not exist.
  number = solver.ReadWord();
  solver.ReadByte();  // the dimension count
  return !solver.HasError();
}

// The array variable of that number; error 51 when it names none.
bmxvars::TBmxArrayVariable* ArrayVariable(TBmxCoreSolver& solver, uint16_t number) {
  bmxvars::TBmxVariables* vars = solver.GetVariables();
  // The dynamic_cast turns away numbers that belong to other kinds of variable, as well as unused
  // ones that give null.
  auto* array = vars ? dynamic_cast<bmxvars::TBmxArrayVariable*>(vars->GetVariable(number)) : nullptr;
  if (!array) solver.SetError(err::ArrayVariableExpected);
  return array;
}

// A bit set over an array of kind 10, laid over its memory.
std::unique_ptr<TBmxBitArray> BitsOf(TBmxCoreSolver& solver, uint16_t number) {
  bmxvars::TBmxArrayVariable* array = ArrayVariable(solver, number);
  if (!array) return nullptr;
  // Dereferencing is sound here because ArrayVariable returns null when the solver has no
  // variables.
  bmxvars::TBmxVariables& vars = *solver.GetVariables();
  const int32_t bytes = vars.GetArraySize(number);
  uint8_t* memory = vars.GetArrayMemory(number);
  if (array->DataType != kBitKind || bytes <= 0 || !memory) {
    solver.SetError(err::TypeMismatch, GetTypeName(array->DataType) + "->" + GetTypeName(kBitKind));
    return nullptr;
  }
  // The first argument is the index of the last bit counted from 0: an array of 4 bytes gives 31.
  // The set works on the array's own memory, so it must not be kept past a step that could resize
  // or free the array.
  return std::make_unique<TBmxBitArray>(bytes * 8 - 1, memory);
}

// Serves two forms of the same word: two whole arrays, combined as bit sets with 0 as the value,
// or two integers, whose combination is the value. The form is chosen by looking ahead in the code
// before anything of the arguments is consumed.
void BitOperation(TBmxCoreSolver& solver, uint8_t sub, TBmxVariant& value) {
  if (!solver.TestChar('(')) return;
  const int32_t at = solver.Position;
  // A whole array is tag 251 not followed by an index bracket.
  bool wholeArray = false;
  if (solver.PeekChar(tgArray) && int64_t(at) + 4 <= int64_t(solver.Code.size()))
    wholeArray = uint8_t(solver.Code[size_t(at + 3)]) != tgIndexOpen;
  if (wholeArray) {
    uint16_t first = 0, second = 0;
    if (!ReadArrayReference(solver, first) || !solver.TestChar(',') || !ReadArrayReference(solver, second) ||
        !solver.SkipKlammerZu())
      return;
    SetInt(value, 0);
    // Outside executing mode the arguments have been read and the value has its type, but the
    // arrays are neither looked up nor changed.
    if (!solver.GetEM()) return;
    const std::unique_ptr<TBmxBitArray> a = BitsOf(solver, first);
    const std::unique_ptr<TBmxBitArray> b = a ? BitsOf(solver, second) : nullptr;
    if (!a || !b) return;
    if (sub == miscword::BitAnd) TBmxBitArray::AndBitArray(*a, *b);
    else if (sub == miscword::BitAndNot) TBmxBitArray::AndNotBitArray(*a, *b);
    else TBmxBitArray::OrBitArray(*a, *b);
    return;
  }
  solver.Position -= 1;  // the reader takes the "(" itself
  int64_t x = 0, y = 0;
  // With 12 and 10, BitAnd gives 8, BitAndNot gives 4 (the bits of x that y lacks) and BitOr gives
  // 14.
  if (TwoInts(solver, x, y, true, 0))
    SetInt(value, sub == miscword::BitAnd ? (x & y) : sub == miscword::BitAndNot ? (x & ~y) : (x | y));
}

// The save slots of bit arrays: 76 saves, 77 restores, 78 counts.
void SysBits(TBmxCoreSolver& solver, uint8_t sub, TBmxVariant& value) {
  if (!solver.TestChar('(')) return;
  SetInt(value, 0);
  uint16_t number = 0;
  if (!solver.PeekChar(tgArray)) return;
  int64_t slot = 0;
  if (!ReadArrayReference(solver, number) || !solver.ReadIntegerParam(slot, ',', false, 0) ||
      !solver.SkipKlammerZu())
    return;
  if (!solver.GetEM()) return;
  const std::unique_ptr<TBmxBitArray> bits = BitsOf(solver, number);
  if (!bits) return;
  // Saving and restoring also go on to the count below; CountBits does nothing but that.
  if (sub == miscword::SaveBits) bits->ToSysBits(int32_t(slot));
  if (sub == miscword::RestoreBits) bits->FromSysBits(int32_t(slot));
  const int32_t count = bits->nBits();
  // The count leaves through ErrorCode as a negative number, while the value stays 0. The cap is
  // 32768 because -32768 is the lowest int16_t; a count of 40000 therefore gives -32768.
  if (count > 0) solver.ErrorCode = int16_t(-std::min<int32_t>(count, 32768));
}

void High(TBmxCoreSolver& solver, TBmxVariant& value) {
  int64_t dimension = 0;
  uint16_t number = 0;
  if (!solver.ReadIntegerParam(dimension, '(', true, 0) || !solver.TestChar(',') ||
      !ReadArrayReference(solver, number) || !solver.SkipKlammerZu())
    return;
  // The check has to come before the cast to uint8_t below, which would turn 257 into 1.
  if (dimension < 1 || dimension > 10) return solver.SetError(err::IllegalOperand, "Dimension");
  if (!ArrayVariable(solver, number)) return;
  SetInt(value, solver.GetVariables()->GetArrayDim(uint8_t(dimension), number));
}

void Redim(TBmxCoreSolver& solver, TBmxVariant& value) {
  uint16_t number = 0;
  if (!solver.TestChar('(') || !ReadArrayReference(solver, number)) return;
  std::array<int32_t, bmxvars::MaxArrayDimensions> bounds{};
  // Reads one bound for each possible dimension. Only the first is required; those left out are
  // passed on as 0.
  for (size_t i = 0; i < bounds.size(); ++i) {
    int64_t bound = 0;
    if (!solver.ReadIntegerParam(bound, ',', i == 0, 0)) return;
    // Clamped because a plain cast would drop the high bits: 4294967301 would arrive as 5.
    bounds[i] = int32_t(std::clamp<int64_t>(bound, INT32_MIN, INT32_MAX));
  }
  if (!solver.SkipKlammerZu()) return;
  BmxVariantClear(value);
  if (!ArrayVariable(solver, number)) return;
  const int32_t r = solver.GetVariables()->RedimArrayVar(number, bounds);
  // The store's result is negated for ErrorCode here, whereas ClrArray and StrSort hand theirs on
  // unchanged.
  if (r != 0) solver.ErrorCode = int16_t(-r);
}

// Looks a value up in an array. The value is first converted to the array's element kind, so the
// search compares like with like: an integer 3 sought in an array of reals is searched as 3.0.
void InArrayWord(TBmxCoreSolver& solver, TBmxVariant& value) {
  TBmxVariant v;
  uint16_t number = 0;
  if (!solver.ReadParam(v, '(', bvkAny, true) || !solver.TestChar(',') || !ReadArrayReference(solver, number) ||
      !solver.SkipKlammerZu())
    return;
  bmxvars::TBmxArrayVariable* array = ArrayVariable(solver, number);
  if (!array) return;
  const int16_t kind = array->DataType;
  // Tested before converting so that the message can name both kinds; a pair that passes can still
  // fail in the conversion.
  if (!solver.IsCompatibleType(kind, v.Kind, solver.GetStrictTypes()))
    return solver.SetError(err::TypeMismatch, GetTypeName(v.Kind) + " -> " + GetTypeName(kind));
  TBmxVariant converted;
  if (solver.ConvertVariant(converted, v, kind, false) < 0) return solver.SetError(err::TypeMismatch);
  BmxVariantCopy(value, converted);
  if (kind != bvkInteger && kind != bvkReal && kind != bvkString) return;
  SetInt(value, 0);
  if (!solver.GetEM()) return;
  const bmxvars::TBmxVariables& vars = *solver.GetVariables();
  int32_t at = -1;
  if (kind == bvkInteger) at = vars.InArray(BmxVariantGetInt64(converted), number);
  else if (kind == bvkReal) at = vars.InArray(BmxVariantGetDouble(converted), number);
  else at = vars.InArray(std::u16string_view(converted.Text), number);
  // InArray gives a position, where 0 is already a hit; the word reduces it to 1 or 0.
  SetInt(value, at >= 0 ? 1 : 0);
}

// Sums the given number of numeric columns, beginning at the column named as first argument. The
// column is looked at first without consuming it, then the same argument is read again as a real,
// which also serves plain expressions.
void FSum(TBmxCoreSolver& solver, TBmxVariant& value) {
  uint8_t slot = 0;
  uint16_t column = 0;
  if (!solver.TestChar('(')) return;
  const bool isColumn = solver.ReadField(false, slot, column) >= 0;
  solver.Position -= 1;  // the reader takes the "(" itself
  double first = 0;
  int64_t count = 0;
  if (!solver.ReadRealParam(first, '(', true, 0) || !solver.ReadIntegerParam(count, ',', true, 0) ||
      !solver.SkipKlammerZu())
    return;
  // Without a column there is nothing to walk: the value is the argument.
  if (!isColumn) return BmxVariantSetDoubleValue(value, first);
  TBmxEvalAccessor* accessor = solver.GetEvalAccessor(slot);
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  double sum = 0;
  // Column numbers are counted from 1 up to and including GetColumnCount, and the walk ends early
  // when the columns run out, the count is used up or an error stands.
  for (int32_t c = column; relation && solver.ErrorCode == 0 && count > 0 && c <= relation->GetColumnCount(); ++c) {
    TBmxVariant v;
    const int16_t r = accessor->GetField(3, c, v);
    if (r < 0) {
      solver.ErrorCode = int16_t(-r);
      break;
    }
    if (v.Kind == bvkReal || v.Kind == bvkInteger) {
      sum += v.Kind == bvkReal ? BmxVariantGetDouble(v) : double(BmxVariantGetInt64(v));
      // Only numeric columns use up the count. With count 2 and columns real, string, integer the
      // string is skipped and the sum takes the first and the third.
      --count;
    }
  }
  BmxVariantSetDoubleValue(value, sum);
}

void PrintCursor(TBmxCoreSolver& solver, uint8_t sub, TBmxVariant& value) {
  // The cursor is the session's own: its events reach its renderer.
  TBmxLanguageEvents& events = solver.GetEvents();
  if (sub == miscword::GotoXY) {
    int64_t x = 0, y = 0;
    if (!TwoInts(solver, x, y, true, 0)) return;
    // Outside executing mode the value is 1 and the cursor is not moved.
    SetInt(value, 1);
    if (solver.GetEM()) SetInt(value, events.GotoXY(x, y));
    return;
  }
  if (!NoArguments(solver)) return;
  SetInt(value, sub == miscword::WhereX ? events.WhereX() : events.WhereY());
}

// Turns a value into text. Enumeration columns give the name of their value, reals and integers go
// through StrFormat, null gives the empty text, and other kinds are a type mismatch unless they
// convert. The optional arguments default to width 1, no decimals, no thousands separator, blank
// fill and a point.
void Str(TBmxCoreSolver& solver, TBmxVariant& value) {
  // A column of enumeration type yields the name of its value.
  uint8_t slot = 0;
  uint16_t column = 0;
  const bool peeked = solver.PeekChar('(');
  if (peeked) {
    const int32_t at = solver.Position;
    ++solver.Position;
    // ReadField gives 8 for an enumeration column. For anything else slot is set back to 0, which
    // further down means that there is no enumeration name to fetch.
    if (solver.ReadField(false, slot, column) != 8) slot = 0;
    // The position is put back because ReadParam below takes the bracket and the argument itself.
    solver.Position = at;
  }
  TBmxVariant v;
  int64_t width = 1, precision = 0;
  char16_t thousands = 0, fill = u' ', decimal = u'.';
  if (!solver.ReadParam(v, '(', bvkAny, true) || !solver.ReadIntegerParam(width, ',', false, 1) ||
      !solver.ReadIntegerParam(precision, ',', false, 0) || !solver.ReadCharParam(thousands, ',', false, 0) ||
      !solver.ReadCharParam(fill, ',', false, u' ') || !solver.ReadCharParam(decimal, ',', false, u'.') ||
      !solver.SkipKlammerZu())
    return;
  if (BmxVariantIsNull(v)) return SetText(value, u"");
  TBmxVariant n;
  // A real is formatted as a real; integers and the kinds that convert to
  // one (an enumeration column among them) as integers.
  if (v.Kind != bvkReal && solver.IsCompatibleType(bvkInteger, v.Kind, false)) {
    if (solver.ConvertVariant(n, v, bvkInteger, false) < 0) return solver.SetError(err::TypeMismatch);
    const int64_t i = BmxVariantGetInt64(n);
    if (slot != 0) {
      // If the slot has no relation, the enumeration column falls through and is formatted as its
      // number.
      if (TBmxRelation* relation = solver.GetRelation(slot))
        return SetText(value, platform::AnsiToWide(relation->GetEnumString(column, int32_t(i))));
    }
    return SetText(value, StrFormat(i, width, precision, thousands, fill, decimal));
  }
  if (solver.IsCompatibleType(bvkReal, v.Kind, solver.GetStrictTypes())) {
    if (solver.ConvertVariant(n, v, bvkReal, false) < 0) return solver.SetError(err::TypeMismatch);
    return SetText(value, StrFormat(BmxVariantGetDouble(n), width, precision, thousands, fill, decimal));
  }
  SetText(value, u"");
  solver.SetError(err::TypeMismatch, GetTypeName(v.Kind) + "->" + GetTypeName(bvkReal));
}

// With an argument the word stores it, without one it returns what was stored. The two forms are
// told apart by trying to read the argument.
void Note(TBmxCoreSolver& solver, bool oneShot, TBmxVariant& value) {
  TNotes& notes = NotesOf(solver);
  std::u16string& note = oneShot ? notes.OneShot : notes.Note;
  std::u16string text;
  if (solver.ReadStringParam(text, '(', true, u"") && solver.SkipKlammerZu()) {
    // Only the stored copy is cut to 255 characters; the call itself returns the whole text.
    if (!solver.GetConditionTest()) note = text.substr(0, 255);
    return SetText(value, text);
  }
  // The failed attempt above set an error although a call without argument is legal, so it is
  // cleared before the stored note is returned.
  solver.ErrorCode = 0;
  SetText(value, solver.GetConditionTest() ? std::u16string() : note);
  if (oneShot) note.clear();
}

// ExecProg: program text from a string array, or from a file or the RAM
// text, run by the procedural language.
void ExecProg(TBmxCoreSolver& solver, TBmxVariant& value) {
  // The mode is taken once, before the arguments. Each of the three forms below reads its
  // arguments to the closing bracket even when nothing is to run, so the code position ends after
  // the word in both modes.
  const bool em = solver.GetEM();
  if (!solver.TestChar('(')) return;
  if (solver.PeekChar(tgArray)) {
    solver.ReadByte();
    const uint16_t number = solver.ReadWord();
    solver.ReadByte();  // the dimension count
    if (!solver.SkipKlammerZu()) return;
    SetInt(value, 0);
    if (!em) return;
    bmxvars::TBmxVariables* vars = solver.GetVariables();
    // The optional is empty when the array does not hold strings that can be given as a list; a
    // missing variable store is treated the same way.
    const std::optional<TTextList> lines = vars ? vars->GetStringArrayAsTextList(number) : std::nullopt;
    if (!lines) return solver.SetError(err::TypeMismatch, "<unknown> -> String[]");
    return SetInt(value, solver.GetEvents().ExecText(*lines));
  }
  uint8_t slot = 0;
  uint16_t column = 0;
  const int16_t type = solver.ReadField(false, slot, column);
  // These two column types are run through EasyExecMemo. The first ReadField only looked; the
  // second, with true, consumes the column.
  if (type == 7 || type == 19) {
    solver.ReadField(true, slot, column);
    if (!solver.SkipKlammerZu()) return;
    return SetInt(value, em ? EasyExecMemo(solver, slot, column) : 0);
  }
  std::u16string name;
  int64_t flag = 1;
  solver.Position -= 1;  // the reader takes the "(" itself
  if (!solver.ReadStringParam(name, '(', true, u"") || !solver.ReadIntegerParam(flag, ',', false, 1) ||
      !solver.SkipKlammerZu())
    return;
  if (!em) return SetInt(value, 0);
  std::string systemName;
  // A name that the system's 8-bit form cannot carry ends with result 37, before any file is
  // touched.
  if (!FileNameArgument(name, systemName)) return SetInt(value, 37);
  TTextList lines;
  int32_t r = 0;
  {
    // The lock covers reading only. It is released before ExecText, so the script does not run
    // while this function holds it.
    std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
    r = ReadTextNew(systemName, lines, flag == 0, 256);
  }
  // A reading error becomes the value of the word, not a solver error; the text is run only when
  // reading gave 0.
  SetInt(value, r != 0 ? r : solver.GetEvents().ExecText(lines));
}

// Numbers and bits: rounding, bit tests and shifts, a value as it stands and whether it is undefined.
void MiscNumberWord(TBmxCoreSolver& solver, uint8_t sub, TBmxVariant& value) {
  int64_t a = 0, b = 0;
  switch (sub) {
    case miscword::TestBit:
      // Only the low 32 bits of the number are tested, and the bit position wraps: 33 means bit 1
      // and -1 means bit 31. TestBit of 5 and 2 gives 1, of 5 and 1 gives 0.
      if (TwoInts(solver, a, b, true, 0)) SetInt(value, (uint32_t(uint64_t(a)) >> (uint64_t(b) % 32 + 32) % 32) & 1);
      return;
    case miscword::Round: {
      double x = 0;
      if (!solver.ReadRealParam(x, '(', true, 0) || !solver.ReadIntegerParam(a, ',', false, 0) ||
          !solver.SkipKlammerZu())
        return;
      const double r = EasyRound(x, a);
      // With decimals asked for the result stays a real; otherwise it becomes an integer, so 2.5
      // gives 2 by rounding halves to even.
      if (a > 0) return BmxVariantSetDoubleValue(value, r);
      // Converting a double outside the int64_t range is undefined, so it is refused first. The
      // upper limit is exclusive because 2^63 itself does not fit, and the negated form also
      // catches NaN, for which both comparisons are false.
      if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return solver.SetError(err::RealOverflow);
      return SetInt(value, int64_t(r));
    }
    case miscword::Calc: {
      TBmxVariant v;
      if (solver.ReadParam(v, '(', bvkAny, true) && solver.SkipKlammerZu()) BmxVariantCopy(value, v);
      return;
    }
    case miscword::BitXor:
      if (TwoInts(solver, a, b, true, 0)) SetInt(value, a ^ b);
      return;
    case miscword::BitNot:
      if (solver.ReadIntegerParam(a, '(', true, 0) && solver.SkipKlammerZu()) SetInt(value, ~a);
      return;
    case miscword::BitShl:
    case miscword::BitShr:
      // The shift count defaults to 1.
      if (TwoInts(solver, a, b, false, 1)) {
        const uint64_t o = uint64_t(a);
        // Shifts of 64 or more are undefined in C++, so counts outside 0 to 63 give 0. Working
        // unsigned makes BitShr fill with zeros: -1 shifted right by 63 gives 1, not -1.
        const uint64_t shifted = b < 0 || b > 63 ? 0 : sub == miscword::BitShl ? o << b : o >> b;
        SetInt(value, int64_t(shifted));
      }
      return;
    case miscword::IsUndef: {
      TBmxVariant v;
      if (solver.ReadParam(v, '(', bvkAny, false) && solver.SkipKlammerZu()) SetInt(value, BmxVariantIsNull(v) ? 1 : 0);
      return;
    }
    default: break;
  }
}

// Texts: repeating, exchanging, cutting, filling, HTML, hexadecimal numbers and substitutions.
void MiscTextWord(TBmxCoreSolver& solver, uint8_t sub, bool em, TBmxVariant& value) {
  int64_t a = 0, b = 0;
  std::u16string s, t, u;
  switch (sub) {
    case miscword::NTimes:
      if (solver.ReadStringParam(s, '(', true, u"") && solver.ReadIntegerParam(a, ',', true, 0) &&
          solver.SkipKlammerZu())
        SetText(value, EasyNTimes(s, a));
      return;
    case miscword::Exchange:
      if (solver.ReadStringParam(s, '(', true, u"") && solver.ReadStringParam(t, ',', true, u"") &&
          solver.ReadStringParam(u, ',', true, u"") && solver.SkipKlammerZu())
        SetText(value, EasyExchange(s, t, u));
      return;
    case miscword::LeftStr:
    case miscword::Rechts:
      if (solver.ReadStringParam(s, '(', true, u"") && solver.ReadIntegerParam(a, ',', true, 0) &&
          solver.SkipKlammerZu())
        SetText(value, sub == miscword::LeftStr ? EasyLeftStr(s, a) : EasyRightStr(s, a));
      return;
    case miscword::FillStr:
      // Both the fill pattern and the length may be left out; without a pattern EasyFillStr
      // returns the text as it is.
      if (solver.ReadStringParam(s, '(', true, u"") && solver.ReadStringParam(t, ',', false, u"") &&
          solver.ReadIntegerParam(a, ',', false, 0) && solver.SkipKlammerZu())
        SetText(value, EasyFillStr(s, t, a));
      return;
    case miscword::ToHtml:
      if (solver.ReadStringParam(s, '(', true, u"") && solver.ReadStringParam(t, ',', false, u"") &&
          solver.SkipKlammerZu()) {
        // ToHTMLW changes s in place, which is why the same string is then set as the value.
        ToHTMLW(s, t);
        SetText(value, s);
      }
      return;
    case miscword::HexStr:
      // The digit count is a minimum and defaults to 0: 255 with 4 digits gives "00FF".
      if (TwoInts(solver, a, b, false, 0)) SetText(value, EasyHexStr(a, b));
      return;
    case miscword::Subst: {
      // Subst: a string replaces the first occurrence of the placeholder
      // in the RAM text (Mode 1: HTML-escaped first).
      TBmxVariant second;
      if (!solver.ReadStringParam(s, '(', true, u"") || !solver.ReadParam(second, ',', bvkAny, true)) return;
      // The kind of the second argument decides what follows it: an integer is a relation slot and
      // needs a column number, with one more optional argument that is read but not used; a string
      // may be followed by the mode.
      if (second.Kind == bvkInteger) {
        // The column of a relation slot in place of the placeholder.
        if (!solver.ReadIntegerParam(a, ',', true, 0) || !solver.ReadIntegerParam(b, ',', false, 0) ||
            !solver.SkipKlammerZu())
          return;
        return SetInt(value, em ? InsertField(solver, BmxVariantGetInt64(second), a, s) : 0);
      }
      if (second.Kind != bvkString) return BmxVariantCopy(value, second);
      if (!solver.ReadIntegerParam(a, ',', false, 0) || !solver.SkipKlammerZu()) return;
      if (!em) return SetInt(value, 0);
      // Held across the substitution, as the RAM text is shared with the other script file words,
      // ExecProg among them.
      std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
      return SetInt(value, SubstituteInRamText(s, second.Text, int32_t(a)));
    }
    default: break;
  }
}

// The session and its surroundings: the primary table, the date and time, handles and memory,
// the tables, the user, the private directory, halting and new GUIDs.
void MiscSessionWord(TBmxCoreSolver& solver, uint8_t sub, bool em, TBmxVariant& value) {
  std::u16string s;
  switch (sub) {
    case miscword::FileNo:
      if (!NoArguments(solver)) return;
      // Without an evaluation context there is no primary table, and the answer is 0.
      return SetInt(value, solver.GetEvalContext() ? solver.GetEvalContext()->GetPrimaryRltnIdx() : 0);
    case miscword::Today:
      if (NoArguments(solver)) BmxVariantSetDateValue(value, DatumInTage(Heute()));
      return;
    case miscword::Now:
      if (NoArguments(solver)) BmxVariantSetTimeValue(value, Jetzt());
      return;
    case miscword::NHandles:
      if (NoArguments(solver)) SetInt(value, GetFileHandlesLeft());
      return;
    case miscword::MaxAvail: {
      if (!NoArguments(solver)) return;
      // The free physical memory, as MemAvailable tells it.
      int64_t kb = 0;
      if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
          if (std::sscanf(line, "MemAvailable: %" SCNd64, &kb) == 1) break;
        std::fclose(f);
      }
      // The kernel states the figure in units of 1024 bytes; the word answers in bytes.
      return SetInt(value, kb * 1024);
    }
    case miscword::MaxFile:
    case miscword::FindTable: {
      // The two words share the slot lookup but not the syntax: FindTable needs a name in
      // brackets, MaxFile takes no argument.
      if (sub == miscword::FindTable && (!solver.ReadStringParam(s, '(', true, u"") || !solver.SkipKlammerZu())) return;
      if (sub == miscword::MaxFile && !NoArguments(solver)) return;
      TBmxEvalSession* session = solver.GetEvalSession();
      TBmxRelationSlots* slots = session ? session->GetSlots() : nullptr;
      // A solver without a session or without relation slots answers 0 for both words.
      if (!slots) return SetInt(value, 0);
      return SetInt(value,
                    sub == miscword::MaxFile ? slots->GetMaxRltnIdx() : slots->FindRltnIdx(platform::WideToAnsi(s)));
    }
    case miscword::UserNo:
    case miscword::NetId: {
      if (!NoArguments(solver)) return;
      TBmxServices* services = solver.GetServices();
      if (sub == miscword::UserNo) return SetInt(value, services ? int64_t(services->ConnectionId) : 0);
      // The connection name is given only when executing; otherwise the text is empty, which still
      // fixes the type of the value.
      return SetText(value, em && services ? platform::AnsiToWide(services->ConnectionName) : std::u16string());
    }
    case miscword::PrivDir: {
      if (!NoArguments(solver)) return;
      TBmxServices* services = solver.GetServices();
      return SetText(value, services ? platform::AnsiToWide(services->GetPrivateDir()) : std::u16string());
    }
    case miscword::Halt:
      if (!NoArguments(solver)) return;
      if (TBmxServices* services = solver.GetServices()) services->Halted = em;
      return SetInt(value, 1);
    case miscword::NewGuid:
      // The mode is passed on, so a run that only checks the expression gets the all-zero form and
      // draws no random numbers.
      if (NoArguments(solver)) SetText(value, EasyNewGuid(em));
      return;
    default: break;
  }
}

// Objects and arrays: creating and testing objects, sorting and clearing arrays.
void MiscObjectWord(TBmxCoreSolver& solver, uint8_t sub, bool em, TBmxVariant& value) {
  int64_t a = 0;
  std::u16string s;
  switch (sub) {
    case miscword::CreateObject: {
      if (!solver.ReadStringParam(s, '(', true, u"") || !solver.SkipKlammerZu()) return;
      const int16_t classId = solver.FindClass(platform::WideToAnsi(s));
      // Class and object numbers count from 1. A name that is not found and an object that cannot
      // be made are reported alike, with the name as the detail.
      if (classId < 1) return solver.SetErrorW(err::UnknownClass, s);
      const int16_t object = solver.CreateObject(classId);
      if (object <= 0) return solver.SetErrorW(err::UnknownClass, s);
      return BmxVariantSetObjectValue(value, ClassIdToEasyType(classId), uint32_t(object));
    }
    case miscword::Assigned: {
      TBmxVariant v;
      if (solver.SkipChar('(')) {
        if (!solver.EvalExpression(v) || !solver.SkipKlammerZu()) return;
      } else if (!solver.HasError()) {
        return solver.SetError(err::NotEnoughArguments);
      }
      // An empty or null value counts as not assigned and is no error; this has to be settled
      // before the kinds below are looked at.
      if (v.Kind == bvkEmpty || BmxVariantIsNull(v)) return SetInt(value, 0);
      // For script objects the object number is tested, 0 being no object.
      if (v.Kind == bvkObject || v.Kind >= 1000) return SetInt(value, v.Word32 != 0 ? 1 : 0);
      if (v.Kind == bvkOleObject) return SetInt(value, DispatchOf(v) ? 1 : 0);
      // Any other kind answers 0. It is an error as well when executing or under strict types, so
      // a lenient check lets the expression pass.
      SetInt(value, 0);
      if (em || solver.GetStrictTypes()) solver.SetError(err::TypeMismatch, GetTypeName(v.Kind) + "->Object");
      return;
    }
    case miscword::StrSort: {
      uint16_t number = 0;
      if (!solver.TestChar('(') || !ReadArrayReference(solver, number) || !solver.ReadIntegerParam(a, ',', true, 0) ||
          !solver.SkipKlammerZu())
        return;
      SetInt(value, 0);
      bmxvars::TBmxArrayVariable* array = ArrayVariable(solver, number);
      if (!array) return;
      // The mode goes to the store with the call, so an unsuitable element type can be reported
      // without sorting. The clamp brings the number into the int16_t range, with everything below
      // -1 taken as -1.
      const int32_t r = solver.GetVariables()->SortArrayVar(em, number, int16_t(std::clamp<int64_t>(a, -1, 32767)));
      if (r == err::TypeMismatch) return solver.SetError(err::TypeMismatch, GetTypeName(array->DataType) + "->String");
      if (r != 0) solver.ErrorCode = int16_t(r);
      return;
    }
    case miscword::ClrArray: {
      uint16_t number = 0;
      if (!solver.TestChar('(') || !ReadArrayReference(solver, number) || !solver.SkipKlammerZu()) return;
      BmxVariantClear(value);
      // The array must exist in either mode, but it is emptied only when executing.
      if (!ArrayVariable(solver, number) || !em) return;
      const int32_t r = solver.GetVariables()->ClrArray(number);
      if (r != 0) solver.ErrorCode = int16_t(r);
      return;
    }
    default: break;
  }
}

// Tables: fast relation indexes and conversions from other table formats.
void MiscTableWord(TBmxCoreSolver& solver, uint8_t sub, bool em, TBmxVariant& value) {
  std::u16string s, t;
  switch (sub) {
    case miscword::RelIndex: {
      int64_t slot = 0, indexNo = 0, mode = 0;
      if (!solver.ReadIntegerParam(slot, '(', true, 0) || !solver.ReadIntegerParam(indexNo, ',', true, 0) ||
          !solver.ReadIntegerParam(mode, ',', false, 0) || !solver.SkipKlammerZu())
        return;
      SetInt(value, 0);
      // The range is checked on the 64-bit number, before the cast to uint16_t could turn a wrong
      // slot into a valid one.
      if (!em || slot < 0 || slot > 255 || !solver.IsValidAccessor(uint16_t(slot))) return;
      auto* table = dynamic_cast<bmxtable::TBmxTable*>(solver.GetRelation(uint16_t(slot)));
      // A slot that holds another kind of relation, or a table that is no relation table, leaves
      // the 0 set above.
      if (table && table->GetIsRelationTable())
        SetInt(value, table->CreateFastRelIndex(uint8_t(indexNo), mode != 0));
      return;
    }
    case miscword::DbfToDat:
      if (!solver.ReadStringParam(s, '(', true, u"") || !solver.ReadStringParam(t, ',', true, u"") ||
          !solver.SkipKlammerZu())
        return;
      SetInt(value, 0);
      if (!em) return;
      if (const TBmxTableConversionHook hook = GetTableConversionHook()) {
        TBmxServices* services = solver.GetServices();
        // Asks the solver whether this effect is permitted here before the hook is called; if it
        // is not, the value stays 0.
        if (!services || solver.CheckStoredTextEffect("DbfToDat") != 0) return;
        return SetInt(value, hook(services->GetSessionNumber(), false, platform::WideToAnsi(s),
                                  platform::WideToAnsi(t)));
      }
      // Converting other table formats belongs to the engine interface; in
      // a process without it the word fails and says why.
      if (TBmxServices* services = solver.GetServices()) services->SetLastError(err::UnsupportedFeature, "DbfToDat");
      return solver.SetError(err::NoNewError);
    default: break;
  }
}

// Entry for group 207: takes the sub-code that follows the tag and hands the rest of the code to
// the word's function. The words listed here come first, then MemoBlobWord, then the handler
// table, so a handler installed for a sub-code served earlier is not reached.
void MiscFunction(TBmxCoreSolver& solver, uint8_t tag, TBmxVariant& value) {
  const uint8_t sub = solver.ReadByte();
  const bool em = solver.GetEM();
  switch (sub) {
    case miscword::TestBit:
    case miscword::Round:
    case miscword::Calc:
    case miscword::BitXor:
    case miscword::BitNot:
    case miscword::BitShl:
    case miscword::BitShr:
    case miscword::IsUndef: return MiscNumberWord(solver, sub, value);
    case miscword::NTimes:
    case miscword::Exchange:
    case miscword::LeftStr:
    case miscword::Rechts:
    case miscword::FillStr:
    case miscword::ToHtml:
    case miscword::HexStr:
    case miscword::Subst: return MiscTextWord(solver, sub, em, value);
    case miscword::FileNo:
    case miscword::Today:
    case miscword::Now:
    case miscword::NHandles:
    case miscword::MaxAvail:
    case miscword::MaxFile:
    case miscword::FindTable:
    case miscword::UserNo:
    case miscword::NetId:
    case miscword::PrivDir:
    case miscword::Halt:
    case miscword::NewGuid: return MiscSessionWord(solver, sub, em, value);
    case miscword::CreateObject:
    case miscword::Assigned:
    case miscword::StrSort:
    case miscword::ClrArray: return MiscObjectWord(solver, sub, em, value);
    case miscword::RelIndex:
    case miscword::DbfToDat: return MiscTableWord(solver, sub, em, value);
    case miscword::Note: return Note(solver, false, value);
    case miscword::NoteOnce: return Note(solver, true, value);
    case miscword::Str: return Str(solver, value);
    case miscword::High: return High(solver, value);
    case miscword::Redim: return Redim(solver, value);
    case miscword::InArray: return InArrayWord(solver, value);
    case miscword::FSum: return FSum(solver, value);
    case miscword::BitAnd: case miscword::BitAndNot: case miscword::BitOr: return BitOperation(solver, sub, value);
    case miscword::SaveBits: case miscword::RestoreBits: case miscword::CountBits: return SysBits(solver, sub, value);
    case miscword::GotoXY: case miscword::WhereX: case miscword::WhereY: return PrintCursor(solver, sub, value);
    case miscword::ExecProg: return ExecProg(solver, value);
    default:
      break;
  }
  if (MemoBlobWord(solver, sub, value)) return;
  // A word of another layer: the reader is just after the sub-code.
  if (const TBmxMiscWordHandler handler = MiscHandlers()[sub].load()) return handler(solver, sub, value);
  (void)tag;
  solver.SetError(err::UnsupportedFeature);
}

void PrintFunction(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  const uint8_t sub = solver.ReadByte();
  if (sub != printword::Bold && sub != printword::Italic) return;
  int64_t on = 0;
  if (!solver.ReadIntegerParam(on, '(', true, 0) || !solver.SkipKlammerZu()) return;
  // Each style is switched by a one-character text: 6 and 7 turn bold on and off, 11 and 12 do so
  // for italic.
  const char16_t c = sub == printword::Bold ? (on != 0 ? 6 : 7) : (on != 0 ? 11 : 12);
  SetText(value, std::u16string(1, c));
}

}  // namespace

// Builds the GUID text in braces with upper-case digits. When not executing the bytes stay zero,
// so the text has the same shape and length but is not unique.
std::u16string EasyNewGuid(bool executing) {
  uint8_t bytes[16] = {};
  if (executing) {
    static std::mutex lock;
    static std::random_device device;
    // The random device is shared by all callers, and the lock is held while its four 32-bit
    // numbers are drawn.
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < 16; i += 4) {
      const uint32_t r = device();
      // Each number fills four bytes, its lowest byte first.
      for (int j = 0; j < 4; ++j) bytes[i + j] = uint8_t(r >> (8 * j));
    }
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4: random
    // Sets the top two bits to 10, the variant mark of a standard UUID: 0xFF becomes 0xBF. The
    // line before does the same for the version, turning 0xAB into 0x4B.
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
  }
  // 32 digits, 4 hyphens, 2 braces and the closing zero make exactly 39.
  char text[39];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return platform::AnsiToWide(text);
}

// Returns the handler that was there before, so a caller can put it back later; null removes the
// word again. The byte index cannot leave the table of 256.
TBmxMiscWordHandler SetMiscWordHandler(uint8_t subCode, TBmxMiscWordHandler handler) {
  return MiscHandlers()[subCode].exchange(handler);
}

namespace {
// Kept in a function rather than as a plain global so that it is ready whenever it is first used,
// also from static initializers. The hooks further down follow the same pattern.
std::atomic<TBmxTableConversionHook>& ConversionHook() {
  static std::atomic<TBmxTableConversionHook> hook{nullptr};
  return hook;
}
}  // namespace

// The exchange swaps in the new hook and returns the old one in one atomic step. With null
// installed, DbfToDat reports an unsupported feature.
TBmxTableConversionHook SetTableConversionHook(TBmxTableConversionHook hook) {
  return ConversionHook().exchange(hook);
}

TBmxTableConversionHook GetTableConversionHook() { return ConversionHook().load(); }

namespace {
std::atomic<TMemo2HtmlHook>& Memo2Html() {
  static std::atomic<TMemo2HtmlHook> hook{nullptr};
  return hook;
}
}  // namespace

// Setting returns the former hook, null if there was none; whoever reads the hook has to test for
// null before calling it.
TMemo2HtmlHook SetMemo2HtmlHook(TMemo2HtmlHook hook) { return Memo2Html().exchange(hook); }
TMemo2HtmlHook GetMemo2HtmlHook() { return Memo2Html().load(); }

namespace {
std::atomic<TBmxGetTableHdlHook>& TableHdlHook() {
  static std::atomic<TBmxGetTableHdlHook> hook{nullptr};
  return hook;
}
}  // namespace

TBmxGetTableHdlHook SetGetTableHdlHook(TBmxGetTableHdlHook hook) { return TableHdlHook().exchange(hook); }

int16_t GetTableHdl(int16_t relation) {
  // Copied before the test, so that clearing the hook meanwhile cannot lead to a call through
  // null. Without a hook the handle is 0.
  const TBmxGetTableHdlHook hook = TableHdlHook().load();
  return hook ? hook(relation) : int16_t(0);
}

// After this the solver calls the two functions above for tags 207 and 209; each reads its own
// sub-code from the code.
void RegisterMiscGroup() {
  bmxcoresolver::SetBmxTagHandler(207, &MiscFunction);
  bmxcoresolver::SetBmxTagHandler(209, &PrintFunction);
}

void RegisterBmxFunctionLibrary() {
  static std::once_flag once;
  // Later calls do nothing, and a call made while another thread is registering waits until that
  // is complete.
  std::call_once(once, [] {
    RegisterDateGroup();
    RegisterStringGroups();
    RegisterNumericGroup();
    RegisterMiscGroup();
    RegisterTextFileGroup();
    RegisterExternalCallGroup();
    RegisterAutomationGroup();
  });
}

}  // namespace brenmox::bmxfunctions
