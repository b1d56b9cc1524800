// The record and mark words of group 203: moving accessors, reading and
// writing records and fields, describing columns, record marks and mark
// variables. Every word reads all its arguments in every mode and acts only
// in executing mode; outside it the result is neutral.

#include <algorithm>
#include <vector>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxvariable.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxerror.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {

using namespace solvererr;

namespace {

constexpr int16_t InvalidParameter = 49, ArrayVariableExpected = 51, TableNotFound = 88, NotAField = 14,
                  NotPositioned = 182, NotEditing = 181, NoWritePermission = 160, LastError = 9999;
// The relation right to delete records.
constexpr uint16_t RightDelete = 4;

// Sub-codes of the index words, which another unit serves.
bool IsIndexWord(uint8_t sub) {
  return sub == 22 || sub == 23 || (sub >= 27 && sub <= 31) || sub == 41 || sub == 62;
}

void SetInt(TBmxVariant& value, int64_t n) { BmxVariantSetInt64Value(value, n); }

}  // namespace

// --- Arguments ---------------------------------------------------------------------------------------------

bool TBmxCoreSolver::ReadTableArgument(int64_t& slot, TBmxEvalAccessor*& accessor) {
  accessor = nullptr;
  if (!ReadRltnIdxParam(slot, tgOpen, true, 0)) return false;
  if (slot >= 1 && slot <= 254) accessor = GetEvalAccessor(uint16_t(slot));
  if (GetEM() && !accessor) {
    SetError(InvalidTable, "#" + std::to_string(slot));
    return false;
  }
  return true;
}

bool TBmxCoreSolver::ReadColumnArgument(TBmxEvalAccessor* accessor, int64_t& column, bool required) {
  if (!ReadIntegerParam(column, tgAnd, required, 0)) return false;
  if (!GetEM()) return true;
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation || column < 1 || column > relation->GetColumnCount()) {
    SetError(NotAField, "#" + std::to_string(column));
    return false;
  }
  return true;
}

bool TBmxCoreSolver::ReadMarkVariable(uint16_t& number, bool& isArray) {
  if (!TestChar(tgAnd)) return false;
  const uint8_t tag = PeekChar(tgArray) ? tgArray : PeekChar(tgVariable) ? tgVariable : uint8_t(0);
  if (tag == 0) {
    SetError(ArrayVariableExpected);
    return false;
  }
  ++Position;
  const uint16_t raw = ReadWord();
  if (tag == tgArray) ReadByte();
  if (HasError()) return false;
  bmxvars::TBmxVariables* store = GetVariables();
  number = store ? store->NormVarNr(raw) : raw;
  isArray = tag == tgArray;
  return true;
}

int16_t TBmxCoreSolver::ResultOf(int16_t result) {
  if (result < 0 && !HasError()) ErrorCode = int16_t(-result);
  return result;
}

// --- Mark variables ---------------------------------------------------------------------------------------------

int16_t TBmxCoreSolver::CheckMarkVariable(uint16_t variable) {
  bmxvars::TBmxVariables* store = GetVariables();
  auto* array = store ? dynamic_cast<bmxvars::TBmxArrayVariable*>(store->VarGetVariable(variable)) : nullptr;
  if (!array) return ArrayVariableExpected;
  const int16_t kind = array->DataType;
  if (kind == bvkInteger || kind == bvkReal || kind == bmxvars::vtBitArray) return 0;
  ErrorText = platform::AnsiToWide(GetTypeName(kind) + " -> " + GetTypeName(bvkInteger) + "/" + GetTypeName(bvkReal) +
                                   "/" + GetTypeName(bmxvars::vtBitArray));
  return TypeMismatch;
}

int16_t TBmxCoreSolver::EasyPutMarks(uint16_t variable, uint16_t slot, bool execute) {
  const int16_t s = CheckMarkVariable(variable);
  if (!execute || s == ArrayVariableExpected) return s;
  TBmxEvalAccessor* accessor = slot >= 1 && slot <= 254 ? GetEvalAccessor(slot) : nullptr;
  TBmxBookmarkList* marks = accessor ? accessor->GetMarks() : nullptr;
  if (!marks) {
    ErrorText = u"#" + platform::AnsiToWide(std::to_string(slot));
    return TableNotFound;
  }
  if (s != 0) return s;
  auto& array = dynamic_cast<bmxvars::TBmxArrayVariable&>(*GetVariables()->VarGetVariable(variable));
  if (array.DataType == bmxvars::vtBitArray) {
    marks->Clear();
    TBmxBookmarkList added(0);
    array.GetBookmarkList(added);
    for (int32_t i = added.FindFirst(); i >= 0; i = added.FindNext(i)) marks->Append(added.GetItem(i));
    return s;
  }
  // A record-number array ends at its first 0, as NotMarks reads it.
  const int64_t count = array.GetItemCount();
  for (int64_t i = 0; i < count; ++i) {
    const int64_t n = array.GetElementNumber(i);
    if (n == 0) break;
    if (n > 0 && n <= INT32_MAX) marks->Append(int32_t(n));
  }
  return s;
}

int16_t TBmxCoreSolver::EasyGetMarks(uint16_t variable, uint16_t slot, bool execute) {
  const int16_t s = CheckMarkVariable(variable);
  if (!execute) return 0;
  if (s == ArrayVariableExpected) return s;
  TBmxEvalAccessor* accessor = slot >= 1 && slot <= 254 ? GetEvalAccessor(slot) : nullptr;
  TBmxBookmarkList* marks = accessor ? accessor->GetMarks() : nullptr;
  if (!marks) return TableNotFound;
  if (s != 0) return s;
  dynamic_cast<bmxvars::TBmxArrayVariable&>(*GetVariables()->VarGetVariable(variable)).SetBookmarkList(*marks);
  return s;
}

int16_t TBmxCoreSolver::EasyAndMarks(uint16_t variable, uint16_t slot, bool execute) {
  const int16_t s = CheckMarkVariable(variable);
  if (!execute || s == ArrayVariableExpected) return s;
  TBmxEvalAccessor* accessor = slot >= 1 && slot <= 254 ? GetEvalAccessor(slot) : nullptr;
  TBmxBookmarkList* marks = accessor ? accessor->GetMarks() : nullptr;
  if (!marks) {
    ErrorText = u"#" + platform::AnsiToWide(std::to_string(slot));
    return TableNotFound;
  }
  // The variable's marks, looked up once rather than per mark.
  TBmxBookmarkList kept(0);
  if (s == 0)
    dynamic_cast<bmxvars::TBmxArrayVariable&>(*GetVariables()->VarGetVariable(variable)).GetBookmarkList(kept);
  std::vector<int32_t> wanted;
  for (int32_t i = kept.FindFirst(); i >= 0; i = kept.FindNext(i)) wanted.push_back(kept.GetItem(i));
  std::sort(wanted.begin(), wanted.end());
  // Every live position is tested before any is deleted: a deletion
  // trims trailing holes, which would cut a walk short.
  std::vector<int32_t> gone;
  for (int32_t i = marks->FindFirst(); i >= 0; i = marks->FindNext(i))
    if (!std::binary_search(wanted.begin(), wanted.end(), marks->GetItem(i))) gone.push_back(i);
  for (auto i = gone.rbegin(); i != gone.rend(); ++i) marks->DeleteAt(*i);
  return 0;
}

int16_t TBmxCoreSolver::EasyNotMarks(uint16_t slot, uint16_t variable, bool execute) {
  const int16_t s = CheckMarkVariable(variable);
  if (!execute || s == ArrayVariableExpected) return s;
  TBmxEvalAccessor* accessor = slot >= 1 && slot <= 254 ? GetEvalAccessor(slot) : nullptr;
  TBmxBookmarkList* marks = accessor ? accessor->GetMarks() : nullptr;
  if (!marks) {
    ErrorText = u"#" + platform::AnsiToWide(std::to_string(slot));
    return TableNotFound;
  }
  if (s == 0) {
    auto& array = dynamic_cast<bmxvars::TBmxArrayVariable&>(*GetVariables()->VarGetVariable(variable));
    if (array.DataType != bmxvars::vtBitArray) {
      const int64_t count = array.GetItemCount();
      for (int64_t i = 0; i < count; ++i) {
        const int64_t n = array.GetElementNumber(i);
        if (n == 0) break;
        if (n > 0 && n <= INT32_MAX && marks->Find(int32_t(n)) >= 0) array.SetElementNumber(i, -1);
      }
    }
  }
  marks->Clear();
  return EasyPutMarks(variable, slot, execute);
}

// --- DataFunction --------------------------------------------------------------------------------------------------

void TBmxCoreSolver::DataFunction(TBmxVariant& value) {
  const uint8_t sub = ReadByte();
  if (HasError()) return;
  if (IsIndexWord(sub)) {
    SetError(NotSupported, GetBmxFuncName(203, sub));
    return;
  }
  int64_t slot = 0;
  TBmxEvalAccessor* a = nullptr;
  if (!ReadTableArgument(slot, a)) return;
  const bool em = GetEM();
  TBmxRelation* relation = a ? a->GetRelation() : nullptr;
  const auto close = [&]() { return SkipKlammerZu(); };
  // A move that reports where it would go and stays.
  const auto probe = [&](int16_t (TBmxEvalAccessor::*move)()) {
    if (!close()) return;
    if (!em) {
      SetInt(value, 0);
      return;
    }
    a->Push();
    const int16_t r = (a->*move)();
    const int32_t reached = r == 0 ? a->GetRecordNo() : 0;
    a->Pop();
    SetInt(value, reached);
  };
  switch (sub) {
    case 2: probe(&TBmxEvalAccessor::First); break;
    case 3: probe(&TBmxEvalAccessor::Last); break;
    case 4: probe(&TBmxEvalAccessor::Next); break;
    case 5: probe(&TBmxEvalAccessor::Prior); break;
    case 10:
      if (close()) SetInt(value, em ? a->GetRecordCount() : 0);
      break;
    case 11:
    case 12:
    case 13: {
      int64_t recNo = 0;
      if (!ReadIntegerParam(recNo, tgAnd, true, 0) || !close()) break;
      TBmxBookmarkList* marks = em ? a->GetMarks() : nullptr;
      if (sub == 11) {
        SetInt(value, em ? (marks && recNo > 0 && recNo <= INT32_MAX && marks->Find(int32_t(recNo)) >= 0 ? 1 : 0)
                         : recNo);
        break;
      }
      SetInt(value, recNo);
      if (!marks || recNo <= 0 || recNo > INT32_MAX) break;
      if (sub == 12 && marks->Find(int32_t(recNo)) < 0) marks->Append(int32_t(recNo));
      if (sub == 13) marks->Delete(int32_t(recNo));
      break;
    }
    case 14:
      if (!close()) break;
      if (em && a->GetMarks()) a->GetMarks()->Clear();
      SetInt(value, em ? 1 : 0);
      break;
    case 15:
      if (close()) SetInt(value, em && a->GetMarks() ? a->GetMarks()->GetCount() : 0);
      break;
    case 16:
      if (close()) BmxVariantSetStringValue(value, em && relation ? platform::AnsiToWide(relation->GetFullName()) : u"");
      break;
    case 25:
      if (close()) SetInt(value, a && (em || Mode == 3) ? a->GetRecordNo() : 1);
      break;
    case 35: {
      std::u16string definition;
      if (!ReadStringParam(definition, tgAnd, true, u"") || !close()) break;
      SetInt(value, 0);
      if (!em || !relation || !a->GetMarks()) break;
      if (relation->SortBookmarks(platform::WideToAnsi(definition), *a->GetMarks()) < 0) {
        ErrorCode = LastError;
        break;
      }
      SetInt(value, 1);
      break;
    }
    case 37: {
      std::u16string name;
      if (!ReadStringParam(name, tgAnd, true, u"") || !close()) break;
      SetInt(value, em && relation ? uint16_t(std::max<int32_t>(relation->FindFieldNo(platform::WideToAnsi(name)), 0)) : 0);
      break;
    }
    case 38:
      if (close()) SetInt(value, em && relation ? relation->GetColumnCount() : 0);
      break;
    case 42: {
      int64_t column = 0;
      if (!ReadColumnArgument(a, column, true) || !close()) break;
      std::u16string text;
      if (em) ResultOf(a->GetAsStringW(int32_t(column), text));
      BmxVariantSetStringValue(value, text);
      break;
    }
    case 43: {
      int64_t column = 0;
      std::u16string text;
      if (!ReadColumnArgument(a, column, true) || !ReadStringParam(text, tgAnd, true, u"") || !close()) break;
      if (em) ResultOf(a->SetAsStringW(int32_t(column), text));
      else SetInt(value, 0);
      break;
    }
    case 47:
      if (!close()) break;
      SetInt(value, 0);
      if (!em || !relation || CheckStoredTextEffect("ClearDat") != 0) break;
      SetInt(value, relation->ClearDat());
      break;
    case 49:
    case 50:
    case 53:
    case 54: {
      uint16_t variable = 0;
      bool isArray = false;
      if (!ReadMarkVariable(variable, isArray) || !close()) break;
      int16_t status = 0;
      if (isArray || sub == 49 || sub == 50) {
        switch (sub) {
          case 49: status = EasyPutMarks(variable, uint16_t(slot), em); break;
          case 50: status = EasyGetMarks(variable, uint16_t(slot), em); break;
          case 53: status = EasyAndMarks(variable, uint16_t(slot), em); break;
          default: status = EasyNotMarks(uint16_t(slot), variable, em); break;
        }
      }
      SetInt(value, status);
      break;
    }
    case 73:
    case 76:
      if (!close()) break;
      if (em) a->ToBoT();
      SetInt(value, 0);
      break;
    case 74:
    case 75:
      if (!close()) break;
      SetInt(value, em && (sub == 74 ? a->Next() : a->Prior()) == 0 ? 1 : 0);
      break;
    default:
      // A word without a row reads its table and does nothing.
      close();
      break;
  }
  TestFC();
}

// --- BaseDBFunction ---------------------------------------------------------------------------------------------------

void TBmxCoreSolver::BaseDBFunction(TBmxVariant& value) {
  const uint8_t sub = ReadByte();
  if (HasError()) return;
  int64_t slot = 0;
  TBmxEvalAccessor* a = nullptr;
  if (!ReadTableArgument(slot, a)) return;
  const bool em = GetEM();
  TBmxRelation* relation = a ? a->GetRelation() : nullptr;
  if (sub >= 77) BmxVariantSetStringValue(value, u"");
  else SetInt(value, 0);
  switch (sub) {
    case 7: {
      int64_t recNo = 0;
      if (!ReadIntegerParam(recNo, tgAnd, true, 0) || !SkipKlammerZu() || !em) break;
      if (recNo < 0 || recNo > a->GetRecordCount()) {
        SetError(InvalidParameter, "RecNo");
        break;
      }
      if (recNo == 0) a->InitRecord();
      else ResultOf(a->GotoRecord(int32_t(recNo)));
      if (!HasError()) SetInt(value, a->GetRecordNo());
      break;
    }
    case 8: {
      int64_t recNo = 0, flush = 0;
      if (!ReadIntegerParam(recNo, tgAnd, true, 0) || !ReadIntegerParam(flush, tgAnd, false, 0) || !SkipKlammerZu() ||
          !em)
        break;
      if (CheckStoredTextEffect("WriteRec") != 0) break;
      int16_t r = 0;
      if (recNo > a->GetRecordCount()) {
        std::vector<uint8_t> record(size_t(std::max(relation->GetRecordSize(), 0)));
        a->GetRecord(record);
        r = relation->SetAutoNum(record);
        a->SetRecord(record);
        if (r >= 0) r = a->AppendRecord();
        if (r >= 0 && flush != 0) r = relation->Flush(true);
      } else {
        r = a->WriteTo(int32_t(recNo));
        if (r >= 0 && flush >= 0) r = relation->Flush(false);
      }
      if (r < 0) {
        ErrorCode = LastError;
        break;
      }
      SetInt(value, a->GetRecordNo());
      break;
    }
    case 9: {
      int64_t recNo = 0;
      if (!ReadIntegerParam(recNo, tgAnd, false, 0) || !SkipKlammerZu() || !em) break;
      if (CheckStoredTextEffect("DelRec") != 0) break;
      if ((relation->GetRights() & RightDelete) == 0) {
        // Refused, not silently skipped: the caller must see that nothing
        // was deleted.
        SetError(NoWritePermission, relation->GetName());
        break;
      }
      if (recNo < 0 || recNo > a->GetRecordCount()) {
        SetError(InvalidParameter, "RecNo");
        break;
      }
      if (a->GetEditMode() != 0) a->Cancel();
      if (recNo > 0 && ResultOf(a->GotoRecord(int32_t(recNo))) < 0) break;
      if (ResultOf(a->DeleteRecord()) >= 0) SetInt(value, a->GetRecordNo());
      break;
    }
    case 77:
      if (!SkipKlammerZu() || !em) break;
      if (a->GetEditMode() != 0) a->Cancel();
      if (a->GetRecordNo() < 1) {
        SetError(NotPositioned);
        break;
      }
      ResultOf(a->Edit());
      break;
    case 78:
      if (SkipKlammerZu() && em) ResultOf(a->Append());
      break;
    case 79: {
      if (!SkipKlammerZu() || !em) break;
      if (a->GetEditMode() == 0) {
        SetError(NotEditing);
        break;
      }
      const int16_t r = a->Post();
      ResultOf(r);
      SetInt(value, r != 0 ? r : a->GetRecordNo());
      break;
    }
    default: SkipKlammerZu(); break;
  }
  TestFC();
}

// --- Registration -------------------------------------------------------------------------------------------------

namespace {
void RecordWords(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  const uint8_t sub = solver.PeekChar(7) || solver.PeekChar(8) || solver.PeekChar(9) || solver.PeekChar(77) ||
                              solver.PeekChar(78) || solver.PeekChar(79)
                          ? uint8_t(1)
                          : uint8_t(0);
  if (sub) solver.BaseDBFunction(value);
  else solver.DataFunction(value);
}
}  // namespace

void RegisterBmxRecordWords() { SetBmxTagHandler(203, &RecordWords); }

}  // namespace brenmox::bmxcoresolver
