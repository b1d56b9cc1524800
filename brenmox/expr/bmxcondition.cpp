// Condition evaluation: three-valued logic over comparisons, the relation
// positions that decide a result over joined relations, skip fields
// inserted into the code on its first run, and in analysis mode the key
// range on the primary accessor's index (index rating).

#include <algorithm>
#include <cstring>
#include <vector>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxindexfile.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {


namespace {

// These values index the tables below, whose rows and columns run true, false, undetermined. A
// change to the constants' order needs the same change in the tables.
constexpr uint8_t T = TBmxCoreSolver::tvTrue, F = TBmxCoreSolver::tvFalse, U = TBmxCoreSolver::tvUndetermined;

// [analysis][operand]: with analysis a result is undetermined only when it
// depends on an undetermined operand, and every determined one reads false.
constexpr uint8_t NotTable[2][3] = {{F, T, U}, {F, F, U}};
// [analysis][left][right]
constexpr uint8_t AndTable[2][3][3] = {{{T, F, U}, {F, F, F}, {U, F, U}}, {{F, F, F}, {F, F, F}, {F, F, U}}};
// In analysis an OR is undetermined as soon as one side is, while an AND needs both: undetermined
// beside a determined operand gives U here but F in AndTable.
constexpr uint8_t OrTable[2][3][3] = {{{T, T, T}, {T, F, U}, {T, U, U}}, {{F, F, U}, {F, F, U}, {U, U, U}}};

// An old error above 0 stays; an old -1 stays unless the new one is above 0;
// an old 0 takes the new one.
int16_t CombineErrors(int16_t old, int16_t result) {
  // Here -1 marks a value that could not be determined and a number above 0 an error. So -1 then 0
  // stays -1, -1 then 12 gives 12, and 12 then 0 stays 12.
  if (old > 0) return old;
  if (old == -1) return result > 0 ? result : old;
  return result;
}

bool IsStringColumn(int16_t type) { return type == bctString || type == bctWideString; }

// The text up to 255 characters made of `text` and characters 127, which
// sorts after every text that begins with `text`.
std::u16string WithMaximum(std::u16string text) {
  // A text of 3 characters gets 252 more; one that already has 255 or more comes back unchanged.
  const int32_t room = 255 - int32_t(text.size());
  if (room > 0) text += TBmxServices::MaximumStringU(room);
  return text;
}

}  // namespace

// --- Entry points -------------------------------------------------------------------------------------------

bool TBmxCoreSolver::X_Passt(int16_t objectId, std::string& code, uint8_t mode, int16_t& error, uint16_t& levels) {
  error = 0;
  TBmxEvalContext* context = GetEvalContext();
  const uint8_t base = ConditionBase(context);
  // An empty condition holds in every mode, analysis included, and leaves the parser's state
  // alone.
  if (code.empty()) {
    levels = base;
    return true;
  }
  bool planned = false;
  // A planned condition is answered before the saved state is set up, so the Cond fields, Depth
  // and ErrorReported stay as they were.
  if (mode == 3 && FastCondition(code, context, base, planned, levels)) return planned;
  struct TSaved {
    TBmxCoreSolver& S;
    std::string* Code;
    int32_t Pos;
    uint8_t Mode;
    int16_t Object;
    uint8_t Base;
    int16_t Error;
    // The parser keeps its place in members, so a condition evaluated while another one is being
    // read would overwrite it. Restoring in a destructor gives the outer condition its place back
    // on each way out, an exception included.
    ~TSaved() {
      S.CondCode = Code;
      S.CondPos = Pos;
      S.CondMode = Mode;
      S.CondObject = Object;
      S.CondBase = Base;
      S.CondError = Error;
      --S.Depth;
    }
  } saved{*this, CondCode, CondPos, CondMode, CondObject, CondBase, CondError};
  // Only the outermost evaluation clears the flag. A failure reported by a nested condition is
  // therefore not reported again by the ones around it.
  if (Depth++ == 0) ErrorReported = false;
  CondCode = &code;
  CondPos = 1;
  CondMode = mode;
  CondObject = objectId;
  CondBase = base;
  CondError = 0;
  TLevels pair;
  uint8_t truth = U;
  try {
    truth = CondOr(0, pair);
  } catch (const EBmxEngine& e) {
    // Failure is recognised further down by a value above 0, so an exception that carries no such
    // code has to be given one.
    CondError = e.GetErrorCode() > 0 ? e.GetErrorCode() : err::UnknownError;
    ErrorText.assign(e.GetDescription());
  } catch (const std::bad_alloc&) {
    CondError = err::NotEnoughMemory;
  } catch (const std::exception& e) {
    CondError = err::UnknownError;
    ErrorText = platform::AnsiToWide(e.what());
  }
  bool result = false;
  switch (mode) {
    // Analysis asks whether the result depends on something undetermined, mode 2 whether the
    // condition may hold, and mode 3 whether it surely holds. Mode 1 yields false and serves only
    // for the error and the levels.
    case 0: result = truth == U; break;
    case 2: result = truth != F; break;
    case 3: result = truth == T; break;
    default: break;
  }
  // L goes into the low byte and H into the high one: L 3 and H 4 give 3 + 1024 = 1027.
  levels = uint16_t(pair.L + 256 * pair.H);
  // The loops in CondOr and CondAnd stop at a byte that is not their operator, and also at an
  // operator that is the last byte. Either way CondPos is still within the code, and the leftover
  // is reported here.
  if (CondError <= 0 && CondPos <= int32_t(code.size())) {
    CondError = err::ExpressionExpected;
    ErrorText = u"or";
  }
  if (CondError > 0) {
    levels = 0;
    if (!ErrorReported) {
      ErrorReported = true;
      if (TBmxCoreCoder* coder = GetCoder()) {
        const int16_t classId = IsValidObjectId(objectId) ? GetObjectClassId(objectId) : int16_t(0);
        try {
          coder->SetReconvert(CondError, ErrorText, classId, code, 1, CondPos, true);
        } catch (const std::exception&) {
          // Reporting must not turn a failed evaluation into an exception.
        }
      }
    }
  }
  // Only errors above 0 reach the caller; an undetermined operand is no failure.
  error = CondError > 0 ? CondError : int16_t(0);
  // A condition that could not be read to its end holds for nothing, even
  // where the part read so far was true.
  return error == 0 && result;
}

bool TBmxCoreSolver::X_Passt(uint16_t position, const std::string& code, uint8_t& work, int16_t& error,
                             int16_t level) {
  // The caller's code is const, so it is tried as a planned condition first and copied only if
  // that does not work out. A level outside 0 to 3 counts as 3.
  uint16_t levels = 0;
  const uint8_t mode = uint8_t(level >= 0 && level <= 3 ? level : 3);
  if (mode == 3 && !code.empty()) {
    // A planned condition needs no copy of its code.
    TBmxEvalContext* context = GetEvalContext();
    const uint8_t base = ConditionBase(context);
    bool planned = false;
    if (FastCondition(code, context, base, planned, levels)) {
      error = 0;
      work = uint8_t(levels & 0xFF);
      return planned;
    }
  }
  // The evaluator inserts skip fields into the string it is given. They go into this copy and are
  // lost with it, so each call here evaluates as a first run.
  std::string copy = code;
  const bool result = X_Passt(int16_t(position), copy, uint8_t(level >= 0 && level <= 3 ? level : 3), error, levels);
  work = uint8_t(levels & 0xFF);
  return result;
}

bool TBmxCoreSolver::CalcCondition(int16_t objectId, std::string& code, uint8_t mode, TBmxEvalContext* context,
                                   int16_t& error, uint16_t& levels) {
  // The previous context is put back by a destructor, so it also returns when the evaluation
  // throws.
  TBmxEvalContext* previous = SetEvalContext(context);
  struct TRestore {
    TBmxCoreSolver& S;
    TBmxEvalContext* Previous;
    ~TRestore() { S.SetEvalContext(Previous); }
  } restore{*this, previous};
  return X_Passt(objectId, code, mode, error, levels);
}

int16_t TBmxCoreSolver::TestSelektion(int16_t objectId, std::string& code, uint8_t mode) {
  const bool saved = ConditionTest;
  // The flag is restored to its earlier value rather than cleared, so a test started inside
  // another test does not end the outer one.
  ConditionTest = true;
  struct TRestore {
    bool& Flag;
    bool Saved;
    ~TRestore() { Flag = Saved; }
  } restore{ConditionTest, saved};
  int16_t error = 0;
  uint16_t levels = 0;
  X_Passt(objectId, code, mode, error, levels);
  // The truth of the condition is dropped; the caller learns only whether it could be evaluated.
  // Error 12 comes back as -12, and no error as 0.
  return error > 0 ? int16_t(-error) : int16_t(0);
}

int16_t TBmxCoreSolver::TestSelektion(uint16_t position, const std::string& code, int16_t level) {
  std::string copy = code;
  return TestSelektion(int16_t(position), copy, uint8_t(level >= 0 && level <= 3 ? level : 3));
}

int16_t TBmxCoreSolver::TestForRecord(uint16_t slot, TConstRecordBuffer record, int16_t objectId,
                                      std::string& code, uint8_t mode) {
  TBmxEvalAccessor* accessor = GetEvalAccessor(slot);
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation) return int16_t(-err::TableNameExpected);
  // The buffer is declared before putBack and so outlives it: the destructor still needs these
  // bytes to restore the accessor's record.
  std::vector<uint8_t> saved(size_t(std::max(relation->GetRecordSize(), 0)));
  accessor->GetRecord(saved);
  struct TPutBack {
    TBmxEvalAccessor* Accessor;
    std::vector<uint8_t>& Saved;
    ~TPutBack() { Accessor->SetRecord(Saved); }
  } putBack{accessor, saved};
  // A record shorter than the relation's record size is not put in, and the condition then runs on
  // the record the accessor already holds. Bytes beyond the record size are ignored.
  if (record.size() >= saved.size()) accessor->SetRecord(record.first(saved.size()));
  return TestSelektion(objectId, code, mode);
}

bool TBmxCoreSolver::EasyInRec(uint16_t slot, std::u16string_view pattern) {
  TBmxEvalAccessor* accessor = GetEvalAccessor(slot);
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation) return false;
  for (int32_t column = 1; column <= relation->GetColumnCount(); ++column) {
    if (!IsStringColumn(relation->GetDataType(column))) continue;
    TBmxVariant value;
    // A column that cannot be read or yields no text is passed over, so one bad column does not
    // hide a match in a later one.
    if (accessor->GetField(3, column, value) < 0 || value.Kind != bvkString) continue;
    if (MatchW(value.Text, pattern, false, u'?', u'*', u'\0')) return true;
  }
  return false;
}

// --- Readers of the condition --------------------------------------------------------------------------------

bool TBmxCoreSolver::CondAtEnd() const { return CondPos > int32_t(CondCode->size()); }

// Positions count from 1, hence the subtraction. At the end this gives 0, which lets callers test
// for a tag without checking the length first.
uint8_t TBmxCoreSolver::CondPeek() const { return CondAtEnd() ? uint8_t(0) : uint8_t((*CondCode)[size_t(CondPos - 1)]); }

int16_t TBmxCoreSolver::CondReadOperand(TBmxVariant& value, uint16_t& rltnPos) {
  rltnPos = 0;
  int16_t result = 0;
  // When the quick reader declines it leaves CondPos where it was, so the expression reader starts
  // at the same byte. Both return 0 for a determined value, -1 for an undetermined one and above 0
  // for an error.
  if (CondQuickOperand(*CondCode, CondPos, value, rltnPos, result)) return result;
  return CalcExpression(CondObject, *CondCode, CondPos, CondMode, value, rltnPos);
}

// Most operands of conditions are a column or a constant: read here, they
// cost a few byte reads instead of a nested evaluation. Anything unusual (a
// failure included) goes the ordinary way, which reports it in full.
bool TBmxCoreSolver::CondQuickOperand(std::string_view code, int32_t& position, TBmxVariant& value,
                                      uint16_t& rltnPos, int16_t& result) {
  const int64_t size = int64_t(code.size());
  const int64_t at = int64_t(position) - 1;  // the operand's tag, from 0
  if (at < 0 || at >= size) return false;
  const auto byte = [&](int64_t i) { return uint8_t(code[size_t(i)]); };
  const auto little = [&](int64_t from, int32_t bytes) {
    uint64_t v = 0;
    for (int32_t i = bytes - 1; i >= 0; --i) v = v << 8 | byte(from + i);
    return v;
  };
  const uint8_t tag = byte(at);
  int64_t length = 0;
  switch (tag) {
    // The lengths include the tag: a column is the tag, one byte of slot and two of column number.
    // A text of 5 characters takes 1 + 2 + 10 = 13 bytes.
    case tgField: length = 4; break;
    case tgInt8: length = 2; break;
    case tgInt16: length = 3; break;
    case tgInt64:
    case tgReal: length = 9; break;
    case tgString: length = at + 3 <= size ? 3 + 2 * int64_t(little(at + 1, 2)) : size; break;
    default: return false;
  }
  const int64_t next = at + length;
  if (next > size) return false;
  // What follows must end the operand for the expression reader too.
  if (next < size) {
    const uint8_t n = byte(next);
    // This is the same operator range CondCompare accepts. Any other following byte, such as an
    // arithmetic operator, means the operand is only the start of a longer expression, which the
    // expression reader must take whole.
    if (!(n >= tgFrom && n <= 139) && n != tgAnd && n != tgOr && n != tgClose) return false;
  }
  switch (tag) {
    case tgField: {
      const uint8_t slot = byte(at + 1);
      const uint16_t column = uint16_t(little(at + 2, 2));
      TBmxEvalContext* context = GetEvalContext();
      TBmxEvalAccessor* accessor = slot >= 1 && slot <= 254 && context ? context->GetAccessor(slot) : nullptr;
      TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
      if (!relation || column < 1 || column > relation->GetColumnCount()) return false;
      const int16_t r = accessor->GetField(CondMode, column, value);
      if (r < 0) return false;
      // As the expression reader takes a column: a lone operand is no
      // exception, or "a < 5" and "a + 0 < 5" would differ on a null.
      if (!StrictTypes && BmxVariantIsNull(value))
        BmxVariantSetDefaultValue(value, GetBaseType(relation->GetDataType(column)));
      // Read outside evaluation from the record rather than the key: not
      // determined.
      result = r > 0 ? int16_t(-1) : int16_t(0);
      // The added 1 keeps 0 free to mean that the operand reads no column, which CondCompare
      // relies on before it rates an index.
      rltnPos = uint16_t(context->RltnPosFromRltnIdx(slot) + 1);
      break;
    }
    case tgInt8:
    case tgInt16:
    // The one and two byte forms carry no sign, so a byte of 200 reads as 200. Only the eight byte
    // form can come out negative.
    case tgInt64: BmxVariantSetInt64Value(value, int64_t(little(at + 1, int32_t(length - 1)))); break;
    case tgReal: {
      const uint64_t bits = little(at + 1, 8);
      double x;
      // The eight bytes are the bit pattern of the double, so they are copied and not converted as
      // a number.
      std::memcpy(&x, &bits, 8);
      BmxVariantSetDoubleValue(value, x);
      break;
    }
    default: {
      std::u16string text(size_t((length - 3) / 2), u'\0');
      for (size_t i = 0; i < text.size(); ++i) text[i] = char16_t(little(at + 3 + 2 * int64_t(i), 2));
      BmxVariantSetStringValue(value, std::move(text));
      break;
    }
  }
  // Back to counting from 1, on the byte after the operand: a two byte integer at position 1 gives
  // next = 3 and position 4.
  position = int32_t(next + 1);
  return true;
}

// OR level. The AND level is the same with its own table, skipping on false
// and the pair combined the other way round.
uint8_t TBmxCoreSolver::CondOr(int32_t depth, TLevels& pair) {
  // Without a skip field the length of the right operand is unknown, so the first run evaluates
  // both sides even when the left one decides. That also gives the operators inside the right
  // operand their own fields before this one is measured.
  const bool analysis = CondMode == 0;
  uint8_t t = CondAnd(depth, pair);
  while (CondPos < int32_t(CondCode->size()) && CondError <= 0 && CondPeek() == tgOr) {
    if (analysis && IndexRating && depth == 0) {
      // Either side of a top-level OR may hold outside any one range.
      TBmxEvalContext* context = GetEvalContext();
      const uint16_t primary = context ? context->GetPrimaryRltnIdx() : 0;
      if (TBmxEvalAccessor* accessor = IsValidAccessor(primary) ? GetEvalAccessor(primary) : nullptr)
        accessor->ClearRange();
      // Ratings stay off for the rest of the condition; a comparison further right would otherwise
      // set a range again and cut off records that the left side lets through.
      IndexRating = false;
    }
    const int32_t operatorPos = CondPos;
    ++CondPos;
    uint16_t skip = 0;
    const bool hasSkip = ReadSkipField(*CondCode, operatorPos, skip);
    if (hasSkip) CondPos += 3;
    const int32_t start = CondPos;
    if (hasSkip && !analysis && t == T) {
      // Neither the truth nor the pair takes anything from the skipped operand. The loop goes on,
      // as a further OR may follow.
      CondPos += skip;
      continue;
    }
    TLevels right;
    const uint8_t t2 = CondAnd(depth, right);
    t = OrTable[analysis][t][t2];
    pair.L = std::max(pair.L, right.L);
    pair.H = std::min(pair.H, right.H);
    // The length is taken after the right operand has received its own fields, so it covers them.
    // With the operator at 10 and the operand at 11 to 24, 14 is stored and CondPos goes from 25
    // to 28. The next run starts at 14 and skips 14, to 28 again. After an error nothing is
    // inserted, since the operand may not have been read to its end.
    if (!hasSkip && CondError <= 0 && InsertSkipField(*CondCode, operatorPos, CondPos - start)) CondPos += 3;
  }
  return t;
}

uint8_t TBmxCoreSolver::CondAnd(int32_t depth, TLevels& pair) {
  // The depth is handed on unchanged, so comparisons joined by AND at the top level stay at depth
  // 0 and each may narrow the index range.
  const bool analysis = CondMode == 0;
  uint8_t t = CondFactor(depth, pair);
  while (CondPos < int32_t(CondCode->size()) && CondError <= 0 && CondPeek() == tgAnd) {
    const int32_t operatorPos = CondPos;
    ++CondPos;
    uint16_t skip = 0;
    const bool hasSkip = ReadSkipField(*CondCode, operatorPos, skip);
    if (hasSkip) CondPos += 3;
    const int32_t start = CondPos;
    // Only a plain false decides an AND. After an undetermined left side the right one must still
    // be read, because it can turn the result to false.
    if (hasSkip && !analysis && t == F) {
      CondPos += skip;
      continue;
    }
    TLevels right;
    const uint8_t t2 = CondFactor(depth, right);
    t = AndTable[analysis][t][t2];
    // L tells which relation position settles a false result and H which settles a true one. With
    // L 4, H 2 on the left and L 3, H 4 on the right, AND gives L 3, H 4, while OR gives L 4, H 2.
    pair.L = std::min(pair.L, right.L);
    pair.H = std::max(pair.H, right.H);
    if (!hasSkip && CondError <= 0 && InsertSkipField(*CondCode, operatorPos, CondPos - start)) CondPos += 3;
  }
  return t;
}

uint8_t TBmxCoreSolver::CondFactor(int32_t depth, TLevels& pair) {
  // NOT and brackets recurse, so the nesting of the code sets the stack depth. Moving CondPos past
  // the end along with the error leaves the calling loops nothing more to read.
  if (StackExhausted()) {
    CondError = err::ExpressionTooComplex;
    CondPos = int32_t(CondCode->size()) + 1;
    return U;
  }
  const bool analysis = CondMode == 0;
  if (CondPeek() == tgNot) {
    ++CondPos;
    // The greater depth keeps comparisons under a NOT out of the index rating: the range of a
    // comparison holds just the records its negation rejects.
    const uint8_t t = CondFactor(depth + 1, pair);
    // Negation exchanges the results, so the position that settled true now settles false and the
    // other way round.
    std::swap(pair.L, pair.H);
    return NotTable[analysis][t];
  }
  if (CondPeek() == tgOpen) {
    ++CondPos;
    // Inside brackets an OR no longer clears the range, since that is done only at depth 0. The
    // greater depth therefore has to keep bracketed comparisons from setting one.
    const uint8_t t = CondOr(depth + 1, pair);
    if (CondError <= 0 && CondPeek() != tgClose) {
      CondError = err::ExpressionExpected;
      ErrorText = u")";
    }
    ++CondPos;
    return t;
  }
  return CondCompare(depth, pair);
}

// Reads one comparison or lone operand: left side, operator, right side, then the test itself.
// Errors are collected in CondError on the way, and the end of the method turns them into an
// undetermined result and a pair of positions.
uint8_t TBmxCoreSolver::CondCompare(int32_t depth, TLevels& pair) {
  const bool analysis = CondMode == 0;
  uint8_t truth = U;
  if (CondAtEnd()) return U;

  // A column of the primary relation compared with something is what an
  // index range can be made of.
  int32_t candidate = 0;
  // This looks ahead before CondReadOperand moves CondPos. As CondPos counts from 1, index CondPos
  // is already the byte after the tag: at position 1 the slot is at index 1, the column at 2 and
  // 3, the operator at 4. A column followed by arithmetic is no candidate.
  if (analysis && CondPeek() == tgField && CondPos + 4 <= int32_t(CondCode->size())) {
    const std::string& c = *CondCode;
    const uint8_t slot = uint8_t(c[size_t(CondPos)]);
    const uint16_t column = uint16_t(uint8_t(c[size_t(CondPos + 1)]) | uint8_t(c[size_t(CondPos + 2)]) << 8);
    const uint8_t next = uint8_t(c[size_t(CondPos + 3)]);
    TBmxEvalContext* context = GetEvalContext();
    if (context && slot == context->GetPrimaryRltnIdx() && next >= tgFrom && next <= tgSimilar) candidate = column;
  }

  TBmxVariant left, right, upper;
  uint16_t leftPos = 0, rightPos = 0, upperPos = 0;
  CondError = CondReadOperand(left, leftPos);
  if (CondError <= 0 && (left.Kind == bvkEmpty || left.Kind == bvkAny)) CondError = err::ExpressionHasNoValue;
  if (CondError > 0) return U;

  const uint8_t next = CondPeek();
  // An operator of 0 means a lone operand, which is tested against its kind's default further
  // down.
  const uint8_t op = next >= tgFrom && next <= 139 ? next : uint8_t(0);
  bool all = false;
  bool compared = false;
  std::string_view inList;
  bool isList = false;
  if (op != 0) {
    ++CondPos;
    all = CondPeek() == tgAll;
    const bool list = CondPeek() == tgInList;
    if (op == tgIn && list) {
      // The items are read where they stand in the condition.
      int32_t start = 0, length = 0;
      if (!ExtractInList(*CondCode, CondPos, start, length)) {
        CondError = err::IncompleteExpression;
        CondPos = int32_t(CondCode->size()) + 1;
      } else {
        // The view points into the condition's own string and is valid only while that string does
        // not change. CondAnd and CondOr insert skip fields after this method has returned, so
        // CondIn can use it here.
        inList = std::string_view(*CondCode).substr(size_t(start - 1), size_t(length));
        isList = true;
        // The list's items are data in the checking modes.
        CondError = CombineErrors(CondError, CondMode != 3 ? int16_t(-1) : int16_t(0));
      }
    } else {
      CondError = CombineErrors(CondError, CondReadOperand(right, rightPos));
    }
    // An IN over all columns or over a list has no right value of its own, so its emptiness is no
    // error.
    if (CondError <= 0 && (right.Kind == bvkEmpty || right.Kind == bvkAny) && !(op == tgIn && (all || list)))
      CondError = err::ExpressionHasNoValue;
    if (CondError <= 0) {
      // The comparison is settled only when the later of its two relations is positioned. rightPos
      // keeps its own value, because the index rating must know whether the right side reads a
      // column.
      leftPos = std::max(leftPos, rightPos);
      TBmxServices* services = GetServices();
      if (services && services->CaretSwap) {
        if (left.Kind == bvkString) SwitchStringW(left.Text);
        if (op != tgIn && right.Kind == bvkString) SwitchStringW(right.Text);
      }
      compared = true;
    }
  }

  if (compared || op == 0) {
    switch (op) {
      case 0: {
        // A lone operand holds unless it is null or equals the default value of its kind.
        TBmxVariant zero;
        BmxVariantSetDefaultValue(zero, left.Kind);
        truth = !BmxVariantIsNull(left) && CompareVariants(left, zero, 0) != 2 ? T : F;
        break;
      }
      case tgFrom: {
        if (CondPeek() != tgUpto) {
          CondError = err::LogicalOperandMissing;
          break;
        }
        ++CondPos;
        CondError = CombineErrors(CondError, CondReadOperand(upper, upperPos));
        if (CondError <= 0 && (upper.Kind == bvkEmpty || upper.Kind == bvkAny)) CondError = err::ExpressionHasNoValue;
        if (CondError > 0) break;
        leftPos = std::max(leftPos, upperPos);
        // CompareVariants gives 1 for less, 2 for equal, 3 for greater and a negated error code on
        // failure. Both ends belong to the range: 5 from 5 to 9 gives low 2 and high 1 and holds.
        const int16_t low = CompareVariants(left, right, 0);
        if (low < 0) {
          CondError = int16_t(-low);
          break;
        }
        const int16_t high = CompareVariants(left, upper, 0);
        if (high < 0) {
          CondError = int16_t(-high);
          break;
        }
        truth = low != 0 && high != 0 && (low == 2 || low == 3) && (high == 1 || high == 2) ? T : F;
        break;
      }
      case tgIn: truth = CondIn(left, all, isList, inList, leftPos, rightPos); break;
      default: {
        if ((op == tgHas || op == tgLike || op == tgSimilar) && left.Kind == bvkString && right.Kind == bvkString) {
          // These three tests work on text only; with other kinds the operator falls through to
          // the check below and is reported as illegal. SIMILAR compares Soundex codes, after a
          // pass through the ANSI code page.
          bool holds = false;
          if (op == tgHas) holds = left.Text.find(right.Text) != std::u16string::npos;
          else if (op == tgLike) holds = MatchW(left.Text, right.Text, false, u'?', u'*', u'\0');
          else holds = Soundex(platform::AnsiToWide(platform::WideToAnsi(left.Text))) ==
                       Soundex(platform::AnsiToWide(platform::WideToAnsi(right.Text)));
          truth = holds ? T : F;
          break;
        }
        if (op < tgLess || op > tgGreater) {
          CondError = err::IllegalCharacter;
          ErrorText = std::u16string(1, platform::AnsiCharToWide(char(op)));
          break;
        }
        TBmxServices* services = GetServices();
        // The services' compare options apply to these operators, while ranges, lists and lone
        // operands compare with options 0.
        const int16_t c = CompareVariants(left, right, services ? services->CmpOptions : TStrCmpOptions(0));
        // A result of 0 leaves every one of these operators false, not equal included.
        truth = F;
        if (c < 0) {
          CondError = int16_t(-c);
        } else if (c > 0) {
          bool holds = false;
          switch (op) {
            case tgLess: holds = c == 1; break;
            case tgLessEqual: holds = c == 1 || c == 2; break;
            case tgEqual: holds = c == 2; break;
            case tgNotEqual: holds = c == 1 || c == 3; break;
            case tgGreaterEqual: holds = c == 2 || c == 3; break;
            default: holds = c == 3; break;
          }
          truth = holds ? T : F;
        }
        break;
      }
    }
  }

  // An undetermined operand ends here as U with the error cleared, so the enclosing AND or OR goes
  // on. An error above 0 stays and stops their loops.
  if (CondError != 0) {
    if (CondError == -1) CondError = 0;
    truth = U;
    // The pair holds bytes, so a position beyond 255 is cut to 255. An undetermined result takes
    // the same pair as a false one.
    pair = {uint8_t(std::min<uint16_t>(leftPos, 255)), CondBase};
  } else if (truth == T) {
    pair = {CondBase, uint8_t(std::min<uint16_t>(leftPos, 255))};
  } else {
    pair = {uint8_t(std::min<uint16_t>(leftPos, 255)), CondBase};
  }
  // The other operands must read no column at all, since their value has to be the same for the
  // whole pass over the index.
  if (analysis && CondError == 0 && IndexRating && candidate > 0 && depth == 0 && rightPos == 0 && upperPos == 0)
    RateIndex(uint16_t(candidate), op, right, upper);
  return truth;
}

uint8_t TBmxCoreSolver::CondIn(const TBmxVariant& left, bool all, bool isList, std::string_view code,
                               uint16_t& leftPos, uint16_t& rightPos) {
  // Here the left value is the pattern and the string columns of the primary relation's current
  // record are the texts searched.
  if (all) {
    if (left.Kind != bvkString) {
      CondError = err::TypeMismatch;
      SetKindsText(left.Kind, "->", bvkString);
      return F;
    }
    TBmxEvalContext* context = GetEvalContext();
    return EasyInRec(context ? context->GetPrimaryRltnIdx() : 0, left.Text) ? T : F;
  }
  if (!isList) {
    CondError = err::ExpressionExpected;
    ErrorText = u"[";
    return F;
  }
  uint8_t truth = F;
  int32_t position = 1;
  // Items are read until one matches, so an empty list is false and items after a match are not
  // evaluated. The increment at the end of an item steps over the byte that separates it from the
  // next.
  while (truth == F && CondError <= 0 && position < int32_t(code.size()) + 1) {
    TBmxVariant item;
    uint16_t itemPos = 0;
    int16_t r = 0;
    if (!CondQuickOperand(code, position, item, itemPos, r))
      r = CalcExpression(CondObject, code, position, CondMode, item, itemPos);
    CondError = CombineErrors(CondError, r);
    // Columns inside the list count for both positions: the result depends on them, and a list
    // that reads a column is not rated for the index.
    leftPos = std::max(leftPos, itemPos);
    rightPos = std::max(rightPos, itemPos);
    ++position;
    if (CondError > 0) break;
    if (item.Kind == bvkEmpty || item.Kind == bvkAny) {
      CondError = err::ExpressionHasNoValue;
      break;
    }
    const int16_t c = CompareVariants(left, item, 0);
    // Analysis does not stop at a match, so every item is read and its errors come to light.
    if (c < 0) CondError = int16_t(-c);
    else if (CondMode != 0 && c == 2) truth = T;
  }
  return truth;
}

// --- Index rating ---------------------------------------------------------------------------------------------

namespace {

// The bounds of the keys a comparison with `value` (from `value` to `top`
// for From) can pass, in the column's own kind, and how well they narrow
// the records: 0 not at all (no bounds), 1 one side, 2 both sides, 3 a
// prefix, 4 one value.
uint8_t RangeOfComparison(uint8_t op, const TBmxVariant& value, const TBmxVariant& top, bool textColumn,
                          TStrCmpOptions options, bool caretSwitch, TBmxVariant& lower, TBmxVariant& higher) {
  uint8_t rating = 0;
  // Removes a closing star and tells whether it did, but only for text columns under partial
  // comparison; elsewhere the star is an ordinary character.
  const auto trimStar = [&](TBmxVariant& v) {
    if (textColumn && (options & scoPartialCompare) && v.Kind == bvkString && !v.Text.empty() &&
        v.Text.back() == u'*') {
      v.Text.pop_back();
      return true;
    }
    return false;
  };
  switch (op) {
    case tgFrom:
      BmxVariantCopy(lower, value);
      BmxVariantCopy(higher, top);
      rating = 2;
      break;
    case tgLess:
    case tgLessEqual:
      // No bounds are given for a text column under case-sensitive comparison, so the rating stays
      // 0 and RateIndex sets no range for it.
      if (textColumn && (options & scoCaseSensitive)) break;
      BmxVariantCopy(higher, value);
      // The trim stands first in the test because both operators need the star gone. "<= ab*"
      // includes all texts beginning with ab and so ends at the filled-up text, while "< ab*" ends
      // at ab itself.
      if (trimStar(higher) && op == tgLessEqual) higher.Text = WithMaximum(higher.Text);
      rating = 1;
      break;
    case tgEqual:
      BmxVariantCopy(lower, value);
      // With partial comparison "= ab*" runs from ab to ab followed by 253 characters 127, a
      // prefix range. Without a star both bounds are the value itself.
      if (trimStar(lower)) {
        BmxVariantCopy(higher, lower);
        higher.Text = WithMaximum(lower.Text);
        rating = 3;
      } else {
        BmxVariantCopy(higher, value);
        rating = 4;
      }
      break;
    case tgGreaterEqual:
    case tgGreater:
      if (textColumn && (options & scoCaseSensitive)) break;
      BmxVariantCopy(lower, value);
      // The mirror case: "> ab*" starts behind the texts beginning with ab, ">= ab*" at ab.
      if (trimStar(lower) && op == tgGreater) lower.Text = WithMaximum(lower.Text);
      rating = 1;
      break;
    case tgLike: {
      if (value.Kind != bvkString) break;
      const std::u16string& pattern = value.Text;
      // Only the part before the first wildcard can bound the keys: "ab*c" gives the range of ab,
      // which is wider than the pattern. A pattern without wildcards is a single value.
      size_t cut = pattern.find_first_of(caretSwitch ? u"*?^" : u"*?");
      if (cut != std::u16string::npos) {
        BmxVariantSetStringValue(lower, std::u16string_view(pattern).substr(0, cut));
        BmxVariantCopy(higher, lower);
        higher.Text = WithMaximum(lower.Text);
        rating = 3;
      } else {
        BmxVariantCopy(lower, value);
        BmxVariantCopy(higher, value);
        rating = 4;
      }
      break;
    }
    case tgSimilar:
      // A Soundex code begins with the first letter of its text, so the first character is all
      // that can narrow the keys.
      if (value.Kind != bvkString || value.Text.empty()) break;
      BmxVariantSetStringValue(lower, std::u16string_view(value.Text).substr(0, 1));
      BmxVariantCopy(higher, lower);
      higher.Text = WithMaximum(lower.Text);
      rating = 3;
      break;
    default: break;
  }
  return rating;
}

// Whether the default of the column's kind, which a null column reads as
// without strict types, passes the comparison.
bool DefaultInComparison(TBmxCoreSolver& solver, uint8_t op, int16_t baseType, const TBmxVariant& right,
                         const TBmxVariant& upper) {
  // With a default of 0, "< 5" compares as less and returns true, so the null keys must stay in
  // the range; "> 5" returns false and they may be left out.
  TBmxVariant standard;
  BmxVariantSetDefaultValue(standard, baseType);
  const int16_t c = solver.CompareVariants(standard, right, 0);
  switch (op) {
    case tgFrom: {
      const int16_t c2 = solver.CompareVariants(standard, upper, 0);
      return (c == 2 || c == 3) && (c2 == 1 || c2 == 2);
    }
    case tgLess: return c == 1;
    case tgLessEqual: return c == 1 || c == 2;
    case tgEqual: return c == 2;
    case tgGreaterEqual: return c == 2 || c == 3;
    case tgGreater: return c == 3;
    default: return true;
  }
}

}  // namespace

// Turns one comparison of the top-level AND chain into a key range on the primary accessor's
// index. Priority, RatedLower and RatedUpper carry the first index column's result from one call
// to the next, which lets a later comparison refine the range by the second column. Each early
// return leaves an existing range as it is.
void TBmxCoreSolver::RateIndex(uint16_t column, uint8_t op, const TBmxVariant& right, const TBmxVariant& upper) {
  TBmxEvalContext* context = GetEvalContext();
  const uint16_t primary = context ? context->GetPrimaryRltnIdx() : 0;
  TBmxEvalAccessor* accessor = IsValidAccessor(primary) ? GetEvalAccessor(primary) : nullptr;
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation) return;
  const int16_t indexNo = accessor->GetRangeIndexNo();
  if (indexNo < 0 || !relation->CheckIndexOpen(uint8_t(indexNo), true)) return;
  TBmxIndexFile* index = relation->GetIndexFile(uint8_t(indexNo));
  if (!index || index->GetIsExpression()) return;
  const TLongIndexVector& vector = index->GetIV();
  // The stored column numbers carry flag bits, which must be masked off before they can be
  // compared with a plain column number.
  constexpr uint16_t columnBits = uint16_t(~(IndexDescendingBit | IndexVariableBit));
  const uint16_t first = GetIndexFieldNo(vector, 1) & columnBits;
  const uint16_t second = CalcIndexLevelCount(vector) >= 2 ? uint16_t(GetIndexFieldNo(vector, 2) & columnBits) : uint16_t(0);
  int32_t position = 0;
  // The second index column is in order only among keys with the same first column, so it helps
  // only once the first is fixed to one value (Priority 4). For an index on a, b the condition "a
  // = 5 and b > 3" can use both columns, but "b > 3 and a = 5" only a, as the comparisons come in
  // from left to right.
  if (first == column) position = 1;
  else if (Priority == 4 && second == column) position = 2;
  if (position == 0) return;

  // Bounds from the comparison, in the column's own kind.
  const int16_t type = relation->GetDataType(column);
  const bool textColumn = IsStringColumn(type);
  TBmxServices* services = GetServices();
  const TStrCmpOptions options = services ? services->CmpOptions : TStrCmpOptions(scoCaseSensitive);
  const bool caretSwitch = services && services->CaretSwap;
  TBmxVariant value, top;
  // A value that does not convert to the column's kind cannot be written as a key, so the
  // comparison is left unrated.
  if (ConvertVariant(value, right, GetBaseType(type), false) != 0) return;
  if (op == tgFrom && ConvertVariant(top, upper, GetBaseType(type), false) != 0) return;
  TBmxVariant lower, higher;  // kind 0: no bound on that side
  const uint8_t rating = RangeOfComparison(op, value, top, textColumn, options, caretSwitch, lower, higher);

  const uint16_t item = uint16_t(vector[size_t(position - 1)].ColumnNo);
  const bool descending = (item & IndexDescendingBit) != 0;
  // In a descending column the greater values come first, so the bounds change places: "> 5" has
  // only a lower bound, which becomes the upper key.
  if (rating > 0 && descending) {
    TBmxVariant swap;
    BmxVariantCopy(swap, lower);
    BmxVariantCopy(lower, higher);
    BmxVariantCopy(higher, swap);
  }
  // Without strict types a null column reads as its kind's default. When
  // that default may pass, the null keys (first in an ascending order, last
  // in a descending one) must stay inside the range.
  if (rating > 0 && !StrictTypes && relation->GetFileVersion() >= 4 && relation->GetNullable(column)) {
    // A text column keeps its null keys whatever the comparison; for other kinds the default value
    // is tested.
    const bool defaultPasses = textColumn || DefaultInComparison(*this, op, GetBaseType(type), right, upper);
    if (defaultPasses) BmxVariantCopy(descending ? higher : lower, TBmxVariant());
  }
  if (position == 1) {
    // The bounds are kept after the exchange for descending order and after any opening for nulls,
    // so the second column builds on the final ones.
    if (rating > 0) {
      BmxVariantCopy(RatedLower, lower);
      BmxVariantCopy(RatedUpper, higher);
    }
  } else if (rating == 0) {
    // Nothing to add for the second column: the range set by the first one remains.
    return;
  }

  const int32_t keySize = index->GetStoredKeySize() + 8;
  std::vector<uint8_t> lowKey(size_t(keySize), 0), highKey(size_t(keySize), 0);
  const auto makeKey = [&](const TBmxVariant& firstBound, const TBmxVariant& secondBound, int32_t recordNo,
                           bool highest, std::vector<uint8_t>& key) {
    std::vector<TBmxVariant> values;
    if (position == 1) {
      if (firstBound.Kind == bvkEmpty) return false;
      BmxVariantCopy(values.emplace_back(), firstBound);
    } else {
      // The kept first-column bound and the new one; a side without the
      // first bound has none at all.
      if (firstBound.Kind == bvkEmpty) return false;
      BmxVariantCopy(values.emplace_back(), firstBound);
      // Without a bound of its own for the second column, this side still gets a key made from the
      // first column alone.
      if (secondBound.Kind != bvkEmpty) BmxVariantCopy(values.emplace_back(), secondBound);
    }
    if (relation->VariantsToIndex(uint8_t(indexNo), values, int32_t(values.size()) - 1, recordNo, key.data()) != 0)
      return false;
    relation->CompleteIndexInfo(key.data(), uint8_t(indexNo), highest, int16_t(values.size()));
    // A number outside what the column holds cannot bound the keys: that
    // side stays open rather than cut records off.
    const TBmxVariant& bound = position == 1 ? firstBound : secondBound;
    if (!textColumn && bound.Kind != bvkEmpty && (position == 1 || secondBound.Kind != bvkEmpty)) {
      // The value is read back from the finished key and compared with the bound. For example,
      // 70000 cannot come back unchanged from a 16-bit column, so that side is left open.
      TBmxVariant stored;
      if (!relation->GetBmxVariantFromIndex(key.data(), uint8_t(indexNo), IndexZgr, column, stored) ||
          CompareVariants(stored, bound, 0) != 2)
        return false;
    }
    return true;
  };
  bool hasLow = false, hasHigh = false;
  if (position == 1) {
    const TBmxVariant none;
    // The record number is part of the key as well: 1 for the low key and the largest 32-bit value
    // for the high one keep records with equal column values inside the range.
    hasLow = rating > 0 && makeKey(lower, none, 1, false, lowKey);
    hasHigh = rating > 0 && makeKey(higher, none, 2147483647, true, highKey);
  } else {
    hasLow = makeKey(RatedLower, lower, 1, false, lowKey);
    hasHigh = makeKey(RatedUpper, higher, 2147483647, true, highKey);
  }
  // A null pointer stands for a side without a bound.
  if (rating > 0) accessor->SetRange(uint8_t(indexNo), hasLow ? lowKey.data() : nullptr, hasHigh ? highKey.data() : nullptr);
  // After the second column Priority is above 4, so a further comparison on that column no longer
  // qualifies: "a = 5 and b > 3" ends at 4 + 1 = 5, and a following "b < 9" leaves the range
  // alone.
  if (position == 1) Priority = rating;
  else Priority = uint8_t(Priority + rating);
}

}  // namespace brenmox::bmxcoresolver
