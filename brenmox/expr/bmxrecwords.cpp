// The record and mark words of group 203: moving accessors, reading and
// writing records and fields, describing columns, record marks and mark
// variables. Every word reads all its arguments in every mode and acts only
// in executing mode; outside it the result is neutral.

#include <algorithm>
#include <array>
#include <vector>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxmiscwords.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxvariable.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/bmxwordcodes.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxftinterface.h"
#include "brenmox/tables/bmxfulltext.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {


namespace {

// Decodes the arguments of the table, record and mark words from the solver's token stream and
// carries the words out on the accessor of a table slot. RecordWords sends six record-editing
// codes to BaseDBFunction and the rest to DataFunction, which reads the table argument, packs it
// into a TDataWordCall and picks a word group by sub-code; four index codes branch off to
// IndexFunction first. The words share the solver's Position, ErrorCode and ErrorText, so
// arguments must be read in written order, through SkipKlammerZu, before any work starts. The mark
// words move record numbers between an accessor's bookmark list and an array variable.
// RegisterBmxRecordWords hooks in the two entry points.
constexpr int16_t InvalidParameter = 49, ArrayVariableExpected = 51, TableNotFound = 88, NotAField = 14,
                  NotPositioned = 182, NotEditing = 181, NoWritePermission = 160, LastError = 9999;
// The relation right to delete records.
constexpr uint16_t RightDelete = 4;

// Takes 64 bits so that statuses, record numbers and raw integer arguments can all be passed
// without a narrowing cast at the call.
void SetInt(TBmxVariant& value, int64_t n) { BmxVariantSetInt64Value(value, n); }

}  // namespace

// --- Arguments ---------------------------------------------------------------------------------------------

bool TBmxCoreSolver::ReadTableArgument(int64_t& slot, TBmxEvalAccessor*& accessor) {
  // Cleared first, so an early return leaves the caller with null and not with an old pointer.
  accessor = nullptr;
  if (!ReadRltnIdxParam(slot, tgOpen, true, 0)) return false;
  // The range is tested before the cast to uint16_t; without the test, slot 65537 would narrow to
  // 1 and reach another table.
  if (slot >= 1 && slot <= 254) accessor = GetEvalAccessor(uint16_t(slot));
  // A missing table is an error only in executing mode. In the other modes the method returns true
  // with a null accessor, so callers must check the mode or the pointer before using it. In
  // executing mode a true result means that the accessor is there, though its relation may still
  // be null.
  if (GetEM() && !accessor) {
    SetError(err::TableNameExpected, "#" + std::to_string(slot));
    return false;
  }
  return true;
}

bool TBmxCoreSolver::ReadColumnArgument(TBmxEvalAccessor* accessor, int64_t& column, bool required) {
  if (!ReadIntegerParam(column, tgAnd, required, 0)) return false;
  // The column is consumed in every mode but judged only in executing mode, since there may be no
  // relation to measure it against earlier.
  if (!GetEM()) return true;
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  // Columns count from 1, so an omitted optional column, which reads as 0, is refused as well.
  // Once this test has passed, the relation is known to exist; GetField, Label, GetType and the
  // enumeration words dereference it on the strength of that.
  if (!relation || column < 1 || column > relation->GetColumnCount()) {
    SetError(NotAField, "#" + std::to_string(column));
    return false;
  }
  return true;
}

bool TBmxCoreSolver::ReadMarkVariable(uint16_t& number, bool& isArray) {
  if (!TestChar(tgAnd)) return false;
  // The variable is not evaluated: the words need its number, because they fill or change the
  // variable itself. Only an array tag or a plain variable tag is accepted here, and isArray tells
  // the caller which one it was.
  const uint8_t tag = PeekChar(tgArray) ? tgArray : PeekChar(tgVariable) ? tgVariable : uint8_t(0);
  if (tag == 0) {
    SetError(ArrayVariableExpected);
    return false;
  }
  // PeekChar only looked at the tag, so it still has to be stepped over before the number can be
  // read.
  ++Position;
  const uint16_t raw = ReadWord();
  // An array tag carries one more byte behind the number. It has to be consumed, or the next read
  // would start one byte too early.
  if (tag == tgArray) ReadByte();
  if (HasError()) return false;
  bmxvars::TBmxVariables* store = GetVariables();
  // Without a variable store the raw number is kept, so that parsing can still go on. Both outputs
  // are set only when the method returns true.
  number = store ? store->NormVarNr(raw) : raw;
  isArray = tag == tgArray;
  return true;
}

int16_t TBmxCoreSolver::ResultOf(int16_t result) {
  // Turns a negative status into the solver's positive error code, for example -182 into 182. An
  // error that is already set wins, so the first cause is the one reported. The status comes back
  // unchanged, which lets callers such as DelRec test it in the same expression.
  if (result < 0 && !HasError()) ErrorCode = int16_t(-result);
  return result;
}

// --- Mark variables ---------------------------------------------------------------------------------------------

int16_t TBmxCoreSolver::CheckMarkVariable(uint16_t variable) {
  // Gives 0 for a usable array, ArrayVariableExpected when there is no such array, and
  // TypeMismatch for an array of another element type. The dynamic_cast yields null both for a
  // missing variable and for one that is not an array, so one test covers the two cases.
  bmxvars::TBmxVariables* store = GetVariables();
  auto* array = store ? dynamic_cast<bmxvars::TBmxArrayVariable*>(store->VarGetVariable(variable)) : nullptr;
  if (!array) return ArrayVariableExpected;
  const int16_t kind = array->DataType;
  if (kind == bvkInteger || kind == bvkReal || kind == bmxvars::vtBitArray) return 0;
  // Only the text is set here, naming the type found and the types accepted. The code itself
  // travels back as a positive status, which DataMarkWord stores as the word's value instead of
  // raising it through SetError.
  ErrorText = platform::AnsiToWide(GetTypeName(kind) + " -> " + GetTypeName(bvkInteger) + "/" + GetTypeName(bvkReal) +
                                   "/" + GetTypeName(bmxvars::vtBitArray));
  return err::TypeMismatch;
}

int16_t TBmxCoreSolver::EasyPutMarks(uint16_t variable, uint16_t slot, bool execute) {
  // The variable is checked before the mode is looked at, so an unsuitable variable is reported
  // outside executing mode too. In executing mode a missing array comes first, then a missing
  // table, and a wrong element type last.
  const int16_t s = CheckMarkVariable(variable);
  if (!execute || s == ArrayVariableExpected) return s;
  TBmxEvalAccessor* accessor = slot >= 1 && slot <= 254 ? GetEvalAccessor(slot) : nullptr;
  TBmxBookmarkList* marks = accessor ? accessor->GetMarks() : nullptr;
  if (!marks) {
    ErrorText = u"#" + platform::AnsiToWide(std::to_string(slot));
    return TableNotFound;
  }
  if (s != 0) return s;
  // A dynamic_cast to a reference throws when it fails. It cannot fail here, because
  // CheckMarkVariable returned 0 for this very variable.
  auto& array = dynamic_cast<bmxvars::TBmxArrayVariable&>(*GetVariables()->VarGetVariable(variable));
  // The two kinds of array behave differently: a bit array replaces the marks, while a
  // record-number array adds to those already there.
  if (array.DataType == bmxvars::vtBitArray) {
    marks->Clear();
    TBmxBookmarkList added(0);
    array.GetBookmarkList(added);
    // The list is walked by position, not by record number. FindFirst and FindNext give the
    // positions in use and go negative at the end; GetItem turns a position into the record
    // number.
    for (int32_t i = added.FindFirst(); i >= 0; i = added.FindNext(i)) marks->Append(added.GetItem(i));
    return s;
  }
  // A record-number array ends at its first 0, as NotMarks reads it.
  const int64_t count = array.GetItemCount();
  for (int64_t i = 0; i < count; ++i) {
    // Elements are read until the first 0, and negative ones are passed over. With 5, -1, 9, 0, 7
    // the records 5 and 9 are marked, and the 7 behind the 0 is not reached. The -1 is what
    // EasyNotMarks writes over an element it strikes out.
    const int64_t n = array.GetElementNumber(i);
    if (n == 0) break;
    if (n > 0 && n <= INT32_MAX) marks->Append(int32_t(n));
  }
  return s;
}

int16_t TBmxCoreSolver::EasyGetMarks(uint16_t variable, uint16_t slot, bool execute) {
  const int16_t s = CheckMarkVariable(variable);
  // Outside executing mode the status is 0 whatever the check found, and the variable is left as
  // it was.
  if (!execute) return 0;
  if (s == ArrayVariableExpected) return s;
  TBmxEvalAccessor* accessor = slot >= 1 && slot <= 254 ? GetEvalAccessor(slot) : nullptr;
  TBmxBookmarkList* marks = accessor ? accessor->GetMarks() : nullptr;
  if (!marks) return TableNotFound;
  if (s != 0) return s;
  // The transfer runs the other way from EasyPutMarks: the accessor's list is the source, and the
  // array variable receives all of it in one call.
  dynamic_cast<bmxvars::TBmxArrayVariable&>(*GetVariables()->VarGetVariable(variable)).SetBookmarkList(*marks);
  return s;
}

int16_t TBmxCoreSolver::EasyAndMarks(uint16_t variable, uint16_t slot, bool execute) {
  // Reduces the accessor's marks to those that the variable also holds. The variable is only read,
  // and no new mark can appear.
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
  // An array of another element type counts here as holding no marks: the list stays empty, so all
  // of the accessor's marks are removed below and the result is still 0.
  if (s == 0)
    dynamic_cast<bmxvars::TBmxArrayVariable&>(*GetVariables()->VarGetVariable(variable)).GetBookmarkList(kept);
  std::vector<int32_t> wanted;
  for (int32_t i = kept.FindFirst(); i >= 0; i = kept.FindNext(i)) wanted.push_back(kept.GetItem(i));
  // Sorted because the binary_search below depends on it. One sort and a fast lookup per mark
  // replace a scan of the variable for every mark.
  std::sort(wanted.begin(), wanted.end());
  // Every live position is tested before any is deleted: a deletion
  // trims trailing holes, which would cut a walk short.
  std::vector<int32_t> gone;
  // What is collected are positions in the list, not record numbers. With marks 3, 7 and 9 at
  // positions 0, 1 and 2 and a variable holding only 7, the positions 0 and 2 are noted.
  for (int32_t i = marks->FindFirst(); i >= 0; i = marks->FindNext(i))
    if (!std::binary_search(wanted.begin(), wanted.end(), marks->GetItem(i))) gone.push_back(i);
  // Deleted from the back, so that a list shortened at its end still contains the lower positions
  // waiting their turn. In the example above position 2 goes before position 0.
  for (auto i = gone.rbegin(); i != gone.rend(); ++i) marks->DeleteAt(*i);
  return 0;
}

int16_t TBmxCoreSolver::EasyNotMarks(uint16_t slot, uint16_t variable, bool execute) {
  // Leaves marked what the variable holds and the accessor had not marked. With marks 3 and 7 and
  // an array of 3, 5, 7, 8, 0, the array becomes -1, 5, -1, 8, 0 and the marks become 5 and 8. The
  // array variable is changed by this, not only the marks.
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
        // Struck out with -1 and not with 0, because a 0 would end the array and hide the elements
        // behind it. EasyPutMarks skips the -1.
        if (n > 0 && n <= INT32_MAX && marks->Find(int32_t(n)) >= 0) array.SetElementNumber(i, -1);
      }
    }
  }
  // The old marks can go only now, since the Find above needed them. They do have to go, because
  // EasyPutMarks merely appends the elements of a record-number array.
  marks->Clear();
  return EasyPutMarks(variable, slot, execute);
}

// --- Full-text marks ---------------------------------------------------------------------------------------------

namespace {

// The classic search through the full-text services: bit r - 1 of `bits`
// for record r. Operators other than the standard ones are swapped for
// them in the text, so that the search reads the text as written.
int32_t SearchClassic(TBmxCoreSolver& solver, int16_t session, uint16_t indexTable, std::u16string_view text,
                      std::u16string_view extra, std::u16string_view operators,
                      const std::array<int64_t, 10>& relations, int32_t mask, TBmxBitArray& bits) {
  // The service may not be installed. The result is then 0 together with an error, so callers have
  // to ask HasError as well as test for a negative result.
  const TBmxFulltextServices& services = GetBmxFulltextServices();
  if (!services.MarkRecordsBit) {
    solver.SetError(err::UnsupportedFeature, "MarkTable");
    return 0;
  }
  std::u16string searched(text);
  const TBmxClassicSearchOptions standard;
  TBmxClassicSearchOptions wanted;
  wanted.SetOperators(operators);
  // Each operator the caller chose is paired with the standard one for the same role. A pair whose
  // two characters are equal needs no change and is skipped in the loop.
  const char16_t from[3] = {wanted.And, wanted.Or, wanted.Not}, to[3] = {standard.And, standard.Or, standard.Not};
  for (char16_t& c : searched)
    for (int i = 0; i < 3; ++i) {
      if (from[i] == to[i]) continue;
      // The exchange goes both ways. If the caller writes And as '+', each '+' becomes the
      // standard And sign, and a standard And sign in the text becomes '+', so it no longer acts
      // as an operator. The break after a hit matters: a later pair might otherwise change the
      // same character again.
      if (c == from[i]) {
        c = to[i];
        break;
      }
      if (c == to[i]) {
        c = from[i];
        break;
      }
    }
  std::vector<int16_t> handles;
  for (int64_t r : relations) {
    // The first slot outside 1 to 254 ends the list. From 5, 6, 0, 8 only the handles of 5 and 6
    // are taken. Omitted arguments read as 0, so a short argument list ends by itself.
    if (r < 1 || r > 254) break;
    handles.push_back(TRelationList::CalcRltnHdl(session, int32_t(r)));
  }
  // Appended even when no relation was named, so the service does not receive an empty vector.
  handles.push_back(0);
  // The mask is clamped and not cut, so 40000 arrives as 32767 and not as a negative number. The
  // extra characters are limited to 255 bytes, counted after the conversion to ANSI.
  return services.MarkRecordsBit(session, indexTable, searched, bits, int16_t(std::clamp<int32_t>(mask, -32768, 32767)),
                                 handles, platform::WideToAnsi(extra).substr(0, 255));
}

}  // namespace

int32_t TBmxCoreSolver::EasyMarkTable(uint16_t slot, uint16_t indexTable, std::u16string_view text,
                                      std::u16string_view extra, std::u16string_view operators,
                                      const std::array<int64_t, 10>& relations, int32_t mask) {
  TBmxEvalAccessor* accessor = GetEvalAccessor(slot);
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  TBmxBookmarkList* marks = accessor ? accessor->GetMarks() : nullptr;
  if (!relation || !marks) return 0;
  // The search works on a bit array of its own, one bit for each record of the table, and not on
  // the marks. A negative record count is taken as 0.
  TBmxBitArray bits(std::max(relation->GetRecordCount(), 0), false);
  const int32_t r = SearchClassic(*this, Session, indexTable, text, extra, operators, relations, mask, bits);
  // A failed search leaves what it reached in the bits; the marks stay.
  if (r < 0 || HasError()) return r;
  // Reached only after a search without error, which is why the old marks may be given up. Bit 0
  // becomes record 1, and so on upwards.
  marks->Clear();
  for (int32_t i = 0; i < bits.GetSize(); ++i)
    if (bits.TestBit(i)) marks->Append(i + 1);
  return r;
}

int32_t TBmxCoreSolver::EasyMarkBits(uint16_t slot, uint16_t indexTable, std::u16string_view text,
                                     std::u16string_view extra, std::u16string_view operators,
                                     const std::array<int64_t, 10>& relations, int32_t mask, uint16_t variable) {
  bmxvars::TBmxVariables* store = GetVariables();
  auto* array = store ? dynamic_cast<bmxvars::TBmxArrayVariable*>(store->VarGetVariable(variable)) : nullptr;
  // Returned as a negative number, here -51, to match the failures of the search itself.
  // DataMarkWord hands it on as the word's value and does not raise it as an error.
  if (!array || array->DataType != bmxvars::vtBitArray) return -ArrayVariableExpected;
  (void)slot;
  // The size comes from the array's first dimension and not from the table. With a dimension of
  // 100, only the records 1 to 100 can show up in the variable, however long the table is.
  const int32_t size = std::max(array->GetDimension(1), 0);
  TBmxBitArray bits(size, false);
  const int32_t r = SearchClassic(*this, Session, indexTable, text, extra, operators, relations, mask, bits);
  if (r < 0 || HasError()) return r;
  // The variable's bit n stands for record n.
  bmxvars::TBmxArrayValue& memory = array->GetArrayValue();
  // The whole memory of the array is zeroed before the hits go in, so no bit of an earlier search
  // is left standing beside the new ones. This happens after the error test, so a failed search
  // does not touch the variable.
  std::fill_n(memory.Memory(), std::size_t(std::max(memory.GetSize(), 0)), uint8_t(0));
  TBmxBookmarkList hits(0);
  for (int32_t i = 0; i < size; ++i)
    if (bits.TestBit(i)) hits.Append(i + 1);
  array->SetBookmarkList(hits);
  return r;
}

// --- Marks over relation tables ----------------------------------------------------------------------------------

int32_t TBmxCoreSolver::EasyMarkRel(uint16_t slot, uint16_t relationTable, int16_t mode, int16_t mask) {
  // Follows the links of the source table's current record. It takes the record id, walks the
  // entries for that id in an index of the relation table, and adds, keeps or removes the linked
  // records in the marks of the table at the other end. The result is the number of marks entered;
  // a setup that does not fit gives 0 without an error.
  TBmxEvalAccessor* source = GetEvalAccessor(slot);
  TBmxEvalAccessor* links = GetEvalAccessor(relationTable);
  auto* table = links ? dynamic_cast<bmxtable::TBmxTable*>(links->GetRelation()) : nullptr;
  TBmxRelation* sourceRelation = source ? source->GetRelation() : nullptr;
  if (!sourceRelation || !table || table->GetColumnCount() < 2) return 0;
  std::vector<uint8_t> record(size_t(std::max(sourceRelation->GetRecordSize(), 0)));
  source->GetRecord(record);
  int32_t id = 0;
  // The id is taken from the record buffer filled just above, so the accessor must already stand
  // on the record whose links are wanted.
  if (sourceRelation->GetRecordId(record, id) < 0) return 0;
  const auto* first = dynamic_cast<const TBmxAdlColumnDef*>(table->GetColumnDef(1));
  const auto* second = dynamic_cast<const TBmxAdlColumnDef*>(table->GetColumnDef(2));
  if (!first || !second) return 0;
  // The relation table can be used from either end. If column 1 links to slot 5 and column 2 to
  // slot 9, a call with slot 5 marks in slot 9 through the index on column 1, and a call with slot
  // 9 marks in slot 5 through the index on column 2. If both columns link to the given slot,
  // column 1 counts as the source.
  const bool forward = first->LinkedRltnIdx == slot;
  const uint16_t targetSlot = forward ? second->LinkedRltnIdx : first->LinkedRltnIdx;
  const int16_t indexNo = table->GetSysIndexNo(forward ? 1 : 2);
  // The index has to be open before GetIndexFile is asked for its key layout below.
  if (indexNo < 0 || !table->CheckIndexOpen(uint8_t(indexNo), true)) return 0;
  TBmxEvalAccessor* target = targetSlot >= 1 && targetSlot <= 254 ? GetEvalAccessor(targetSlot) : nullptr;
  TBmxBookmarkList* marks = target ? target->GetMarks() : nullptr;
  if (!marks) return 0;
  const TLongIndexVector& vector = table->GetIndexFile(uint8_t(indexNo))->GetIV();
  // The second key part must be a link position, because the loop reads the target record number
  // straight from the index entry and does not load the relation record.
  if (vector[1].KeyType != bctLinkPosition) return 0;
  const size_t size = size_t(table->GetIndexFile(uint8_t(indexNo))->GetStoredKeySize()) + 8;
  // The key parts follow each other after the first four bytes. With two parts of 4 bytes each,
  // the link starts at 8 and the weight at 12. A third part is optional, and column number 0 means
  // that there is none.
  const size_t linkAt = 4 + vector[0].ByteCount, weightAt = linkAt + vector[1].ByteCount;
  const bool weighted = vector[2].ColumnNo != 0;
  // Must come before the bounds are written: the fixed offsets below are valid only if every part
  // lies within a buffer of this size.
  if (weightAt + (weighted ? vector[2].ByteCount : 0) > size) return 0;
  // Every entry whose first part is the record id: link positions from 1
  // up, any weight.
  std::vector<uint8_t> lower(size, 0), upper(size, 0);
  TBmxVariant key;
  BmxVariantSetInt64Value(key, id);
  // Only the first key part is filled from the id; the link and weight bytes are set by hand
  // afterwards.
  if (table->VariantsToIndex(uint8_t(indexNo), {&key, 1}, 0, 1, lower.data()) < 0) return 0;
  // Copied so that both bounds carry the same id. The record number in the upper key is then
  // raised to the maximum, which lets in entries that differ from the bound only by their own
  // record number.
  upper = lower;
  SetKeyRecordNo(upper.data(), 2147483647);
  TMrvMemory::WriteInt32(TRecordBuffer(lower.data() + linkAt, 4), 0, 1);
  TMrvMemory::WriteInt32(TRecordBuffer(upper.data() + linkAt, 4), 0, 2147483647);
  if (weighted) {
    std::fill_n(lower.begin() + std::ptrdiff_t(weightAt), vector[2].ByteCount, uint8_t(0));
    std::fill_n(upper.begin() + std::ptrdiff_t(weightAt), vector[2].ByteCount, uint8_t(0xFF));
  }
  TBmxBookmarkList kept(0);
  if (mode != 0) {
    // The old marks are copied because mode 1 empties the list and refills it, while mode 2
    // deletes from it during the walk. Both modes test against this copy. Mode 0 adds to the live
    // list and needs no copy.
    for (int32_t i = marks->FindFirst(); i >= 0; i = marks->FindNext(i)) kept.Append(marks->GetItem(i));
    if (mode == 1) marks->Clear();
  }
  int32_t count = 0;
  // Push and Pop enclose the walk, because it changes the order, range and position of the
  // relation table's accessor. The loop is left only through its condition or a break, so Pop is
  // reached each time; a return added inside would skip it.
  links->Push();
  links->SetAccess(IndexZgr, indexNo);
  links->SetRange(uint8_t(indexNo), lower.data(), upper.data());
  for (int16_t r = links->First(); r == 0; r = links->Next()) {
    const uint8_t* entry = links->GetCurrentKey();
    if (!entry) break;
    // An entry passes if it shares at least one bit with the mask. With mask 6, a weight of 4
    // passes and a weight of 1 does not. A mask of 0, or an index without a weight part, lets
    // every entry through.
    if (mask != 0 && weighted &&
        (TMrvMemory::ReadInt16(TConstRecordBuffer(entry + weightAt, 2), 0) & mask) == 0)
      continue;
    const int32_t linked = TMrvMemory::ReadInt32(TConstRecordBuffer(entry + linkAt, 4), 0);
    if (linked < 1) continue;
    switch (mode) {
      case 0:
        // Mode 0 adds. With marks 2 and links to 2 and 5, the marks become 2 and 5 and the count
        // is 1. The Find also covers a target that is linked more than once.
        if (marks->Find(linked) < 0) {
          marks->Append(linked);
          ++count;
        }
        break;
      case 1:
        // Mode 1 keeps the overlap. With marks 2, 5, 8 and links to 5 and 9, only 5 is entered
        // again and the count is 1.
        if (kept.Find(linked) >= 0 && marks->Find(linked) < 0) {
          marks->Append(linked);
          ++count;
        }
        break;
      case 2:
        // Mode 2 removes. With marks 2, 5, 8 and a link to 5, the marks 2 and 8 remain. Removals
        // are not counted, so the result is 0.
        if (kept.Find(linked) >= 0) marks->Delete(linked);
        break;
      default: break;
    }
  }
  links->Pop();
  return count;
}

// --- Index words -----------------------------------------------------------------------------------------------

int16_t TBmxCoreSolver::EasyAccess(uint16_t slot, std::string_view name, int16_t& error) {
  TBmxEvalAccessor* accessor = slot >= 1 && slot <= 254 ? GetEvalAccessor(slot) : nullptr;
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation) return -1;
  int16_t decoded = 0;
  // The two fixed names are tested before the index names, so an index that bears one of them
  // cannot be chosen by name here. They stand for -2, the order of the marks, and -1, the order of
  // the record numbers.
  if (StrCmpIAnsi(name, "Markierung") == 0) decoded = -2;
  else if (StrCmpIAnsi(name, "Nummer") == 0) decoded = -1;
  else decoded = relation->GetIndexNo(name);
  if (decoded == -1) {
    accessor->SetAccess(NummerZgr, 0);
    // Each change of order drops the range, since its bounds are keys of the index that was in use
    // before.
    accessor->ClearRange();
  } else if (decoded == -2) {
    accessor->SetAccess(MarkZgr, 0);
    accessor->ClearRange();
  } else if (decoded < 0) {
    // An unknown name gives the positive error code both to the caller and to the solver. The
    // order is not touched, so the return value is still the index number of the order in force
    // before the call.
    error = int16_t(-decoded);
    SetError(error, name);
  } else {
    accessor->SetAccess(IndexZgr, decoded);
    accessor->ClearRange();
  }
  return accessor->GetRangeIndexNo();
}

int16_t TBmxCoreSolver::CheckIndexAccess(uint16_t slot, std::string& condition) {
  // Looks for an index that suits the condition and leaves it selected. The result is 1 for the
  // first index where X_Passt returns false and reports no error, and 0 if there is none.
  TBmxEvalAccessor* accessor = slot >= 1 && slot <= 254 ? GetEvalAccessor(slot) : nullptr;
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation) return 0;
  for (int16_t n = relation->GetFirstIndexNo(); n <= relation->GetLastIndexNo(); ++n) {
    // Index numbers may start below 0 and have gaps. The sign is tested before the cast, as -1
    // would turn into index 255.
    if (n < 0 || !relation->GetIndexFile(uint8_t(n))) continue;
    // X_Passt is not told the index number, so the index has to be the accessor's current order
    // while it runs.
    accessor->SetAccess(IndexZgr, n);
    int16_t error = 0;
    uint16_t levels = 0;
    if (!X_Passt(0, condition, 0, error, levels) && error == 0) return 1;
  }
  // Without a match the accessor would stay on the last index tried, so it is set to the order of
  // record numbers.
  accessor->SetAccess(NummerZgr, 0);
  return 0;
}

int32_t TBmxCoreSolver::DirektAutoNum(uint16_t slot, int32_t value, bool execute) {
  // A value of 0 reads the next record id, and any other value sets it. Reading returns the id, a
  // successful setting returns 0, and failures come back negative.
  if (!execute) return 0;
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(GetRelation(slot));
  if (!table || !table->GetHasRecordId()) return 0;
  // If the lock is refused, the method returns before the guard below exists, so EndWrite is not
  // called for a lock that was not obtained.
  if (const int16_t r = table->WaitWrite(); r < 0) return r;
  struct TUnlock {
    bmxtable::TBmxTable* Table;
    // Releases the write lock on both return paths. The id in the first return is still read under
    // the lock, because the guard is destroyed only after the return value has been computed.
    ~TUnlock() { Table->EndWrite(); }
  } unlock{table};
  if (value == 0) return table->ReadNextRecordId();
  const int16_t r = table->SetNextRecordId(value);
  return r < 0 ? r : 0;
}

void TBmxCoreSolver::IndexFunction(TBmxVariant& value) {
  // Reads the sub-code itself, which is why DataFunction steps back by one before it calls this
  // method.
  const uint8_t sub = ReadByte();
  if (HasError()) return;
  int64_t slot = 0;
  TBmxEvalAccessor* a = nullptr;
  if (!ReadTableArgument(slot, a)) return;
  const bool em = GetEM();
  TBmxRelation* relation = a ? a->GetRelation() : nullptr;
  const auto inRange = [&](int64_t n) {
    // Besides the range, the index file itself must exist, as the numbers can have gaps. The test
    // for n >= 0 comes before the cast to uint8_t, and a null relation makes the whole test false.
    return relation && n >= relation->GetFirstIndexNo() && n <= relation->GetLastIndexNo() && n >= 0 &&
           relation->GetIndexFile(uint8_t(n));
  };
  switch (sub) {
    case dataword::IndName: {
      int64_t n = 0;
      if (!ReadIntegerParam(n, tgAnd, true, 0) || !SkipKlammerZu()) break;
      std::u16string name;
      if (em) {
        // The reverse of EasyAccess: -2 and -1 give the fixed names, an existing index gives its
        // own name, and any other number gives an empty string without an error.
        if (n == -2) name = u"Markierung";
        else if (n == -1) name = u"Nummer";
        else if (inRange(n)) name = platform::AnsiToWide(relation->GetIndexFile(uint8_t(n))->GetIndexName());
      }
      BmxVariantSetStringValue(value, name);
      break;
    }
    case dataword::IndDef: {
      int64_t n = 0, options = 0;
      if (!ReadIntegerParam(n, tgAnd, true, 0) || !ReadIntegerParam(options, tgAnd, false, 0) || !SkipKlammerZu())
        break;
      std::u16string text;
      // The options are separate bits. Bit 2 switches on the flag passed as third argument, and
      // bit 1 makes the last argument 0 instead of 2. Options 3 thus pass true and 0, and options
      // 0 pass false and 2.
      if (em && inRange(n) && relation->CheckIndexOpen(uint8_t(n), true))
        text = platform::AnsiToWide(
            relation->IndDefStr(uint8_t(n), false, (options & 2) != 0, int16_t((options & 1) ? 0 : 2)));
      BmxVariantSetStringValue(value, text);
      break;
    }
    case dataword::DelIndex: {
      int64_t n = 0;
      if (!ReadIntegerParam(n, tgAnd, true, 0) || !SkipKlammerZu()) break;
      SetInt(value, 0);
      auto* table = dynamic_cast<bmxtable::TBmxTable*>(relation);
      // CheckStoredTextEffect stands last in the condition, so it is consulted only when an
      // existing index would really be deleted. If it objects, the word ends with the value 0.
      if (!em || !table || !inRange(n) || CheckStoredTextEffect("DelIndex") != 0) break;
      // The status is negated, so a failure shows up as a positive code in the word's value and
      // success as 0.
      SetInt(value, -table->DelInd(uint8_t(n)));
      break;
    }
    // DataFunction sends four sub-codes here and three have cases above, so this branch serves
    // RegenInd. A failed rebuild is reported through ErrorCode while the value stays 0.
    default: {
      int64_t n = 0;
      if (!ReadIntegerParam(n, tgAnd, true, 0) || !SkipKlammerZu()) break;
      SetInt(value, 0);
      if (em && inRange(n) && relation->ErzeugeIndexFile(uint8_t(n), 0, true, nullptr) < 0) ErrorCode = LastError;
      break;
    }
  }
  // A break after a failed argument also ends up here, so TestFC follows every word whose table
  // argument could be read.
  TestFC();
}

// --- DataFunction --------------------------------------------------------------------------------------------------

// What every data word has read before its own arguments: its sub-code, the table slot, the
// slot's accessor and its relation when there is one, and whether the word acts.
struct TBmxCoreSolver::TDataWordCall {
  uint8_t Sub;
  int64_t Slot;
  // May be null when Em is false. When Em is true, ReadTableArgument has made sure that it is set,
  // but Relation can still be null.
  TBmxEvalAccessor* A;
  TBmxRelation* Relation;
  bool Em;
};

// Moving and probing the accessor: the first, last, next and previous record, the record number and
// count, and copying the current record to another table.
void TBmxCoreSolver::DataMoveWord(const TDataWordCall& call, TBmxVariant& value) {
  const uint8_t sub = call.Sub;
  const int64_t slot = call.Slot;
  TBmxEvalAccessor* a = call.A;
  TBmxRelation* relation = call.Relation;
  const bool em = call.Em;
  // A move that reports where it would go and stays.
  const auto probe = [&](int16_t (TBmxEvalAccessor::*move)()) {
    if (!SkipKlammerZu()) return;
    if (!em) {
      SetInt(value, 0);
      return;
    }
    // Push and Pop put the accessor back after the trial move. The record number has to be read
    // between the two, because after Pop it would be that of the starting record. A move that
    // fails, for instance past the last record, gives 0.
    a->Push();
    const int16_t r = (a->*move)();
    const int32_t reached = r == 0 ? a->GetRecordNo() : 0;
    a->Pop();
    SetInt(value, reached);
  };
  switch (sub) {
    case dataword::FirstRec: probe(&TBmxEvalAccessor::First); break;
    case dataword::LastRec: probe(&TBmxEvalAccessor::Last); break;
    case dataword::NextRec: probe(&TBmxEvalAccessor::Next); break;
    case dataword::PrevRec: probe(&TBmxEvalAccessor::Prior); break;
    case dataword::FileSize:
      if (SkipKlammerZu()) SetInt(value, em ? a->GetRecordCount() : 0);
      break;
    case dataword::RecNo:
      // In mode 3 the current record number is given as well. The pointer needs its own test
      // there, because ReadTableArgument insists on an accessor only in executing mode. In all
      // remaining cases the value is 1.
      if (SkipKlammerZu()) SetInt(value, a && (em || Mode == 3) ? a->GetRecordNo() : 1);
      break;
    case dataword::CurrentRecordId:
      if (SkipKlammerZu())
        SetInt(value, em || Mode == 3 ? std::max<int32_t>(relation ? relation->ReadNextRecordId() - 1 : 0, 0) : 0);
      break;
    case dataword::MoveBegin:
    case dataword::MoveEnd:
      if (!SkipKlammerZu()) break;
      if (em) a->ToBoT();
      SetInt(value, 0);
      break;
    case dataword::ReadNext:
    case dataword::ReadPrev:
      if (!SkipKlammerZu()) break;
      // Unlike NextRec and PrevRec, these words really move the accessor. They tell only whether
      // the move succeeded, with 1 or 0, and not where it led.
      SetInt(value, em && (sub == dataword::ReadNext ? a->Next() : a->Prior()) == 0 ? 1 : 0);
      break;
    case dataword::SetRecord: {
      int64_t target = 0;
      if (!ReadIntegerParam(target, tgAnd, true, 0) || !SkipKlammerZu()) break;
      BmxVariantSetStringValue(value, u"");
      if (!em) break;
      TBmxEvalSession* session = GetEvalSession();
      TBmxRelationSlots* slots = session ? session->GetSlots() : nullptr;
      // The target must be a valid slot other than the source. The range is tested ahead of the
      // casts, and IsValidRltnIdx ahead of GetEvalAccessor, so an unknown slot ends in the error
      // below.
      TBmxEvalAccessor* to =
          target >= 1 && target <= 254 && target != slot && slots && slots->IsValidRltnIdx(int32_t(target))
              ? GetEvalAccessor(uint16_t(target))
              : nullptr;
      if (!to) {
        SetError(err::TableNameExpected, "#" + std::to_string(target));
        break;
      }
      ResultOf(session->SetRecord(*a, *to));
      break;
    }
    default: break;
  }
}

// The accessor's record marks and mark variables, and marks from a classic full-text search.
void TBmxCoreSolver::DataMarkWord(const TDataWordCall& call, TBmxVariant& value) {
  const uint8_t sub = call.Sub;
  const int64_t slot = call.Slot;
  TBmxEvalAccessor* a = call.A;
  TBmxRelation* relation = call.Relation;
  const bool em = call.Em;
  switch (sub) {
    case dataword::IsMark:
    case dataword::SetMark:
    case dataword::DelMark: {
      int64_t recNo = 0;
      if (!ReadIntegerParam(recNo, tgAnd, true, 0) || !SkipKlammerZu()) break;
      // Left null outside executing mode, so SetMark and DelMark end at the test for marks below
      // and only hand back their argument.
      TBmxBookmarkList* marks = em ? a->GetMarks() : nullptr;
      if (sub == dataword::IsMark) {
        SetInt(value, em ? (marks && recNo > 0 && recNo <= INT32_MAX && marks->Find(int32_t(recNo)) >= 0 ? 1 : 0)
                         : recNo);
        break;
      }
      SetInt(value, recNo);
      if (!marks || recNo <= 0 || recNo > INT32_MAX) break;
      // The Find keeps a record from being entered twice when SetMark is called again for it.
      if (sub == dataword::SetMark && marks->Find(int32_t(recNo)) < 0) marks->Append(int32_t(recNo));
      if (sub == dataword::DelMark) marks->Delete(int32_t(recNo));
      break;
    }
    case dataword::DelMarks:
      if (!SkipKlammerZu()) break;
      // The value is 1 in executing mode even if there was no list to clear.
      if (em && a->GetMarks()) a->GetMarks()->Clear();
      SetInt(value, em ? 1 : 0);
      break;
    case dataword::NMarks:
      if (SkipKlammerZu()) SetInt(value, em && a->GetMarks() ? a->GetMarks()->GetCount() : 0);
      break;
    case dataword::SortMark: {
      std::u16string definition;
      if (!ReadStringParam(definition, tgAnd, true, u"") || !SkipKlammerZu()) break;
      SetInt(value, 0);
      if (!em || !relation || !a->GetMarks()) break;
      // The accessor's own list is passed, so the new order applies to the marks themselves and to
      // later walks over them.
      if (relation->SortBookmarks(platform::WideToAnsi(definition), *a->GetMarks()) < 0) {
        ErrorCode = LastError;
        break;
      }
      SetInt(value, 1);
      break;
    }
    case dataword::PutMarks:
    case dataword::GetMarks:
    case dataword::AndMarks:
    case dataword::NotMarks: {
      uint16_t variable = 0;
      bool isArray = false;
      if (!ReadMarkVariable(variable, isArray) || !SkipKlammerZu()) break;
      int16_t status = 0;
      // AndMarks and NotMarks do nothing and give 0 unless the argument carries the array tag.
      // PutMarks and GetMarks go on with a plain variable too and leave the verdict to
      // CheckMarkVariable.
      if (isArray || sub == dataword::PutMarks || sub == dataword::GetMarks) {
        switch (sub) {
          case dataword::PutMarks: status = EasyPutMarks(variable, uint16_t(slot), em); break;
          case dataword::GetMarks: status = EasyGetMarks(variable, uint16_t(slot), em); break;
          case dataword::AndMarks: status = EasyAndMarks(variable, uint16_t(slot), em); break;
          default: status = EasyNotMarks(uint16_t(slot), variable, em); break;
        }
      }
      SetInt(value, status);
      break;
    }
    case dataword::MarkTable:
    case dataword::MarkBits: {
      int64_t indexTable = 0, mask = 0;
      std::u16string text, extra, operators;
      if (!ReadIntegerParam(indexTable, tgAnd, true, 0) || !ReadStringParam(text, tgAnd, true, u"") ||
          !ReadStringParam(extra, tgAnd, false, u"") || !ReadStringParam(operators, tgAnd, false, u"") ||
          !ReadIntegerParam(mask, tgAnd, false, 0))
        break;
      uint16_t variable = 0;
      bool isArray = false;
      // MarkBits has its target variable between the mask and the relations, so it must be read at
      // exactly this point. MarkTable has no such argument and goes straight on to the relations.
      if (sub == dataword::MarkBits && !ReadMarkVariable(variable, isArray)) break;
      if (sub == dataword::MarkBits && !isArray) {
        SetError(ArrayVariableExpected);
        break;
      }
      std::array<int64_t, 10> relations{};
      bool read = true;
      // After the first failed read the short circuit stops further reads. Relations that were
      // left out become 0, which SearchClassic takes as the end of the list.
      for (int64_t& r : relations) read = read && ReadIntegerParam(r, tgAnd, false, 0);
      if (!read || !SkipKlammerZu()) break;
      SetInt(value, 0);
      if (!em) break;
      TBmxEvalSession* session = GetEvalSession();
      // The index table arrives as a plain integer and has not been checked by ReadTableArgument,
      // so its range and existence are tested here before it is narrowed to uint16_t.
      if (indexTable < 1 || indexTable > 254 || !session || !session->GetSlots() ||
          !session->GetSlots()->IsValidRltnIdx(int32_t(indexTable))) {
        SetError(InvalidParameter, "2");
        break;
      }
      // Narrowed to 32 bits by clamping, so that a huge mask keeps its sign; SearchClassic narrows
      // it further to 16 bits.
      const int32_t m = int32_t(std::clamp<int64_t>(mask, INT32_MIN, INT32_MAX));
      SetInt(value,
             sub == dataword::MarkTable
                 ? EasyMarkTable(uint16_t(slot), uint16_t(indexTable), text, extra, operators, relations, m)
                 : EasyMarkBits(uint16_t(slot), uint16_t(indexTable), text, extra, operators, relations, m, variable));
      break;
    }
    default: break;
  }
}

// Columns and record bytes: names, types, enumerations, field texts and whole records in arrays.
void TBmxCoreSolver::DataFieldWord(const TDataWordCall& call, TBmxVariant& value) {
  const uint8_t sub = call.Sub;
  TBmxEvalAccessor* a = call.A;
  TBmxRelation* relation = call.Relation;
  const bool em = call.Em;
  switch (sub) {
    case dataword::LabelNo: {
      std::u16string name;
      if (!ReadStringParam(name, tgAnd, true, u"") || !SkipKlammerZu()) break;
      // An unknown name gives 0, which cannot be mistaken for a column because columns count from
      // 1.
      SetInt(value,
             em && relation ? uint16_t(std::max<int32_t>(relation->FindFieldNo(platform::WideToAnsi(name)), 0)) : 0);
      break;
    }
    case dataword::MaxLabel:
      if (SkipKlammerZu()) SetInt(value, em && relation ? relation->GetColumnCount() : 0);
      break;
    case dataword::GetField: {
      int64_t column = 0;
      if (!ReadColumnArgument(a, column, true) || !SkipKlammerZu()) break;
      std::u16string text;
      if (em) ResultOf(a->GetAsStringW(int32_t(column), text));
      BmxVariantSetStringValue(value, text);
      break;
    }
    case dataword::SetField: {
      int64_t column = 0;
      std::u16string text;
      if (!ReadColumnArgument(a, column, true) || !ReadStringParam(text, tgAnd, true, u"") || !SkipKlammerZu()) break;
      if (em) ResultOf(a->SetAsStringW(int32_t(column), text));
      else SetInt(value, 0);
      break;
    }
    case dataword::Label: {
      int64_t column = 0, complete = 0;
      if (!ReadColumnArgument(a, column, true) || !ReadIntegerParam(complete, tgAnd, false, 0) || !SkipKlammerZu()) break;
      std::string label;
      if (em) {
        label = relation->GetFieldName(int32_t(column));
        const auto* link = dynamic_cast<const TBmxAdlColumnDef*>(relation->GetColumnDef(int32_t(column)));
        // The definition's class and the data type are both checked before the linked table is
        // named. For a link column CUST to a table CUSTOMERS, the value with complete = 1 is
        // "CUST: (CUSTOMERS)", otherwise just "CUST".
        if (complete == 1 && link && relation->GetDataType(int32_t(column)) == bctLink)
          label += ": (" + link->LinkedTableName + ")";
      }
      BmxVariantSetStringValue(value, platform::AnsiToWide(label));
      break;
    }
    case dataword::GetType: {
      int64_t column = 0, options = 0;
      if (!ReadColumnArgument(a, column, true) || !ReadIntegerParam(options, tgAnd, false, 0) || !SkipKlammerZu()) break;
      std::string text;
      if (em) {
        static constexpr char kLetters[] = "CSIFBJDMANLPRZ??GTWYHU";
        const int16_t type = relation->GetDataType(int32_t(column));
        const TBmxColumnDef* def = relation->GetColumnDef(int32_t(column));
        // The type number is the index into the letters, and the limit 22 is the length of that
        // string. A new type needs both changed together; a type outside the range gives "?".
        text = type >= 0 && type < 22 ? std::string(1, kLetters[type]) : std::string("?");
        // The options add detail step by step: below 2 only the letter, from 2 up the size as
        // well, and above 4 also the mark for nullable columns.
        if (options >= 2) {
          std::string size;
          if (const auto* s = dynamic_cast<const TBmxStringColumnDef*>(def);
              s && (type == bctString || type == bctWideString))
            size = std::to_string(s->GetMaxLen());
          else if (const auto* n = dynamic_cast<const TBmxNumberColumnDef*>(def); n && type == bctFloat)
            size = std::to_string(n->Decimals);
          else if (const auto* t = dynamic_cast<const TBmxTimeColumnDef*>(def); t && type == bctTime)
            size = std::to_string(t->Precision);
          // The size is padded to three places, so 40 is appended as " 40" and 255 as it is. A
          // longer number is not cut. Types without a size add nothing.
          if (!size.empty()) text += std::string(size.size() < 3 ? 3 - size.size() : 0, ' ') + size;
        }
        if (options > 4 && def->GetNullable()) text += ",N";
      }
      BmxVariantSetStringValue(value, platform::AnsiToWide(text));
      break;
    }
    case dataword::GetRec:
    case dataword::PutRec: {
      uint16_t variable = 0;
      bool isArray = false;
      if (!ReadMarkVariable(variable, isArray) || !SkipKlammerZu()) break;
      int16_t status = 0;
      bmxvars::TBmxVariables* store = GetVariables();
      auto* array = store ? dynamic_cast<bmxvars::TBmxArrayVariable*>(store->VarGetVariable(variable)) : nullptr;
      if (isArray) {
        // The element type is checked in every mode, so a wrong array is already reported before
        // execution. Only the transfer itself waits for executing mode.
        if (!array || array->DataType != bvkReal) {
          status = err::TypeMismatch;
        } else if (em) {
          std::vector<uint8_t> record(size_t(std::max(relation->GetRecordSize(), 0)));
          if (sub == dataword::GetRec) {
            a->GetRecord(record);
            status = int16_t(store->SetVarBuffer(variable, record.data(), int32_t(record.size())));
          } else {
            // PutRec loads the current record first and lays the variable's bytes over it, so
            // whatever the variable does not supply keeps its present content.
            a->GetRecord(record);
            status = int16_t(store->GetVarBuffer(variable, record.data(), int32_t(record.size())));
            // Only a complete transfer reaches the accessor. The record then stands in the
            // accessor, and writing it to the table is left to a word such as WriteRec.
            if (status == 0) a->SetRecord(record);
          }
        }
      }
      SetInt(value, status);
      break;
    }
    case dataword::EnumStr: {
      int64_t column = 0, ordinal = 0;
      if (!ReadColumnArgument(a, column, true) || !ReadIntegerParam(ordinal, tgAnd, true, 0) || !SkipKlammerZu()) break;
      BmxVariantSetStringValue(
          value, em ? platform::AnsiToWide(relation->GetEnumString(int32_t(column), int32_t(ordinal))) : u"");
      break;
    }
    case dataword::EnumVal: {
      int64_t column = 0;
      std::u16string name;
      if (!ReadColumnArgument(a, column, true) || !ReadStringParam(name, tgAnd, true, u"") || !SkipKlammerZu()) break;
      SetInt(value, em ? relation->GetEnumValue(int32_t(column), platform::WideToAnsi(name)) : 0);
      break;
    }
    default: break;
  }
}

// Index orders: choosing one, building and rebuilding indexes, ranges and key searches.
void TBmxCoreSolver::DataKeyWord(const TDataWordCall& call, TBmxVariant& value) {
  const int64_t slot = call.Slot;
  TBmxEvalAccessor* a = call.A;
  TBmxRelation* relation = call.Relation;
  const bool em = call.Em;
  switch (call.Sub) {
    case dataword::Access: {
      std::u16string name;
      if (!ReadStringParam(name, tgAnd, true, u"") || !SkipKlammerZu()) break;
      int16_t error = 0;
      // The local error code is not needed here, since EasyAccess has already passed a failure to
      // SetError.
      SetInt(value, em ? EasyAccess(uint16_t(slot), platform::WideToAnsi(name), error) : 0);
      break;
    }
    case dataword::RegenAll: {
      if (!SkipKlammerZu()) break;
      SetInt(value, 0);
      auto* table = dynamic_cast<bmxtable::TBmxTable*>(relation);
      if (!em || !table) break;
      // A failed rebuild is reported, as RegenInd reports it.
      if (table->RegenIndex(nullptr) < 0) ErrorCode = LastError;
      break;
    }
    case dataword::GenIndex: {
      std::u16string definition, name;
      int64_t unique = 0, capacity = 0;
      if (!ReadStringParam(definition, tgAnd, true, u"") || !ReadStringParam(name, tgAnd, true, u"") ||
          !ReadIntegerParam(unique, tgAnd, false, 0) || !ReadIntegerParam(capacity, tgAnd, false, 0) || !SkipKlammerZu())
        break;
      SetInt(value, 0);
      auto* table = dynamic_cast<bmxtable::TBmxTable*>(relation);
      if (!em || !table || CheckStoredTextEffect("GenIndex") != 0) break;
      const int16_t r = table->AddIndex(platform::WideToAnsi(name), platform::WideToAnsi(definition), unique != 0,
                                        int32_t(std::clamp<int64_t>(capacity, 0, INT32_MAX)), nullptr);
      // A positive result is the number of the new index. Anything else counts as a failure and is
      // reported as LastError, with the value staying 0.
      if (r > 0) SetInt(value, r);
      else ErrorCode = LastError;
      break;
    }
    case dataword::IndNo:
      if (SkipKlammerZu()) SetInt(value, em ? a->GetRangeIndexNo() : 0);
      break;
    case dataword::SetFilter: {
      std::u16string lower, upper;
      if (!ReadStringParam(lower, tgAnd, true, u"")) break;
      // Without an upper bound the range covers everything that begins with the lower one: "Me"
      // runs up to "Me" followed by the highest character and so takes in "Meyer". The default
      // depends on the lower bound, which therefore has to be read first.
      const std::u16string defaultUpper = lower + TBmxServices::MaximumStringU(1);
      if (!ReadStringParam(upper, tgAnd, false, defaultUpper) || !SkipKlammerZu()) break;
      SetInt(value, 0);
      // The -1 outside executing mode makes the next test end the word before the relation is
      // touched.
      const int16_t indexNo = em ? a->GetRangeIndexNo() : int16_t(-1);
      // An empty lower bound or an order without an index sets no new range and leaves the
      // existing one in force.
      if (indexNo < 0 || lower.empty() || !relation->CheckIndexOpen(uint8_t(indexNo), true)) break;
      const size_t size = size_t(relation->GetIndexFile(uint8_t(indexNo))->GetStoredKeySize()) + 8;
      std::vector<uint8_t> low(size, 0), high(size, 0);
      // Both bounds are built from comma-separated parts. The last argument tells the two calls
      // apart: true for the lower bound, false for the upper.
      relation->CalcRangeInfo(IndexZgr, uint8_t(indexNo), lower, low.data(), u',', true);
      relation->CalcRangeInfo(IndexZgr, uint8_t(indexNo), upper, high.data(), u',', false);
      a->SetRange(uint8_t(indexNo), low.data(), high.data());
      break;
    }
    case dataword::FindRec: {
      std::u16string key, indexName;
      int64_t exact = 0;
      if (!ReadStringParam(key, tgAnd, true, u"") || !ReadStringParam(indexName, tgAnd, false, u"") ||
          !ReadIntegerParam(exact, tgAnd, false, 0) || !SkipKlammerZu())
        break;
      SetInt(value, 0);
      if (!em) break;
      // The search uses the accessor's current index unless a name is given. It reports a record
      // number and does not move the accessor.
      int16_t indexNo = a->GetRangeIndexNo();
      if (!indexName.empty()) {
        indexNo = relation->GetIndexNo(platform::WideToAnsi(indexName));
        if (indexNo < 0) {
          SetErrorW(err::IndexNotFound, indexName);
          break;
        }
      }
      if (indexNo < 0 || !relation->CheckIndexOpen(uint8_t(indexNo), true)) break;
      TBmxIndexFile* index = relation->GetIndexFile(uint8_t(indexNo));
      const size_t size = size_t(index->GetStoredKeySize()) + 8;
      std::vector<uint8_t> wanted(size, 0), found(size, 0);
      // A key that cannot be converted gives -1 and an error, while 0 means that nothing was
      // found. The conversion comes before the test for an empty table, so a bad key is noticed
      // there too.
      if (relation->StringToIndex(uint8_t(indexNo), key, wanted.data(), u',', 0) < 0) {
        ErrorCode = LastError;
        SetInt(value, -1);
        break;
      }
      if (relation->GetRecordCount() == 0) break;
      // Suche_Index works in the buffer it is given, so it gets a copy of the key. The original is
      // kept for the comparison below.
      found = wanted;
      const int16_t r = index->Suche_Index(found.data());
      if (r < 0) {
        ErrorCode = int16_t(-r);
        break;
      }
      // With exact set, the entry found must agree with the key asked for, or the value stays 0.
      // Without it, the entry the search arrived at is accepted as it is.
      if (exact != 0 && !relation->IsSameIndexInfo(wanted.data(), found.data(), index->GetIV())) break;
      SetInt(value, std::max<int32_t>(GetKeyRecordNo(found.data()), 0));
      break;
    }
    default: break;
  }
}

// The table as a whole: its names and directory, locks, editing, clearing, record ids,
// transactions, the primary table, copies and conversions.
void TBmxCoreSolver::DataTableWord(const TDataWordCall& call, TBmxVariant& value) {
  const uint8_t sub = call.Sub;
  const int64_t slot = call.Slot;
  TBmxEvalAccessor* a = call.A;
  TBmxRelation* relation = call.Relation;
  const bool em = call.Em;
  switch (sub) {
    case dataword::DbName:
      if (SkipKlammerZu())
        BmxVariantSetStringValue(value, em && relation ? platform::AnsiToWide(relation->GetFullName()) : u"");
      break;
    case dataword::ClearDat:
      if (!SkipKlammerZu()) break;
      SetInt(value, 0);
      if (!em || !relation || CheckStoredTextEffect("ClearDat") != 0) break;
      SetInt(value, relation->ClearDat());
      break;
    case dataword::SetAuto: {
      int64_t start = 0;
      if (!ReadIntegerParam(start, tgAnd, true, 0) || !SkipKlammerZu()) break;
      // The mode is passed on rather than tested here; DirektAutoNum returns 0 at once when it is
      // not to act.
      const int32_t r = DirektAutoNum(uint16_t(slot), int32_t(std::clamp<int64_t>(start, INT32_MIN, INT32_MAX)), em);
      // A refused lock is not a next record id of 0.
      if (r < 0) ErrorCode = int16_t(-r);
      SetInt(value, r);
      break;
    }
    case dataword::Lock: {
      int64_t forWrite = 0, dontWait = 0;
      if (!ReadIntegerParam(forWrite, tgAnd, false, 0) || !ReadIntegerParam(dontWait, tgAnd, false, 0) || !SkipKlammerZu())
        break;
      int16_t r = 0;
      if (em)
        r = forWrite != 0 ? (dontWait == 1 ? relation->CheckWrite() : relation->WaitWrite())
                          : (dontWait == 1 ? relation->CheckRead() : relation->WaitRead());
      // The word answers 1 for success, where the lock calls answer 0. Outside executing mode r is
      // still 0, so the value is 1 there as well.
      SetInt(value, r == 0 ? 1 : 0);
      break;
    }
    case dataword::Unlock: {
      int64_t lockType = 0, unused = 0;
      if (!ReadIntegerParam(lockType, tgAnd, false, 0) || !ReadIntegerParam(unused, tgAnd, false, 0) || !SkipKlammerZu())
        break;
      int16_t r = 0;
      if (em) {
        if (lockType != 0) {
          // A lock is ended only if one is counted, so an Unlock without a matching Lock changes
          // nothing and still gives 1. Only the write branch can set a status, so releasing a read
          // lock gives 1 each time.
          if (relation->CountWriteLocks() > 0) r = relation->EndWrite();
        } else if (relation->CountReadLocks() > 0) {
          relation->EndRead();
        }
      }
      SetInt(value, r == 0 ? 1 : 0);
      break;
    }
    case dataword::NetUsers:
      if (SkipKlammerZu()) SetInt(value, em ? relation->NetUsers() : 0);
      break;
    case dataword::DbDir:
      if (!SkipKlammerZu()) break;
      if (auto* table = dynamic_cast<bmxtable::TBmxTable*>(relation); em && table)
        BmxVariantSetStringValue(value, platform::AnsiToWide(platform::IncludeTrailingPathDelimiter(
                                            platform::ExtractFilePath(table->GetFullName()))));
      else
        BmxVariantSetStringValue(value, u"");
      break;
    case dataword::ConvBlob:
    case dataword::NoOp:
      if (SkipKlammerZu()) SetInt(value, 0);
      break;
    case dataword::DatToDbf: {
      std::u16string file;
      int64_t columns = 0, flag = 0;
      if (!ReadStringParam(file, tgAnd, true, u"") || !ReadIntegerParam(columns, tgAnd, false, 0) ||
          !ReadIntegerParam(flag, tgAnd, false, 0) || !SkipKlammerZu())
        break;
      SetInt(value, 0);
      if (!em) break;
      // Without a hook the word ends in the error below. With one, the hook's result becomes the
      // value, after the services, the relation and CheckStoredTextEffect have been tested.
      if (const bmxfunctions::TBmxTableConversionHook hook = bmxfunctions::GetTableConversionHook()) {
        TBmxServices* services = GetServices();
        if (!services || !relation || CheckStoredTextEffect("DatToDbf") != 0) break;
        SetInt(value, hook(services->GetSessionNumber(), true, relation->GetName(), platform::WideToAnsi(file)));
        break;
      }
      // The table-format conversions belong to the engine interface; in a
      // process without it they are not supported.
      SetError(err::UnsupportedFeature, "DatToDbf");
      break;
    }
    case dataword::PasswordMask:
      if (SkipKlammerZu())
        BmxVariantSetStringValue(value, em && dynamic_cast<bmxtable::TBmxTable*>(relation) ? u"********" : u"");
      break;
    case dataword::TransOn:
    case dataword::TransOff:
    case dataword::RollBack: {
      if (!SkipKlammerZu()) break;
      SetInt(value, 0);
      TBmxEvalSession* session = GetEvalSession();
      if (!em || !session) break;
      // TransOff and RollBack share one call and differ only in its argument: true for TransOff,
      // false for RollBack.
      SetInt(value, sub == dataword::TransOn ? session->BeginTransaction()
                                             : session->EndTransaction(sub == dataword::TransOff));
      break;
    }
    case dataword::PrimFile: {
      if (!SkipKlammerZu()) break;
      TBmxEvalContext* context = GetEvalContext();
      // The primary table changes only if the slot has an accessor. The value is the primary slot
      // in force afterwards, so a caller can see from it whether the change took place.
      if (em && context && context->GetAccessor(uint16_t(slot))) context->SetPrimaryRltnIdx(uint16_t(slot));
      SetInt(value, em && context ? context->GetPrimaryRltnIdx() : 0);
      break;
    }
    case dataword::NewTable: {
      std::u16string name;
      int64_t firstId = 1, level = 0;
      if (!ReadStringParam(name, tgAnd, true, u"") || !ReadIntegerParam(firstId, tgAnd, false, 1) ||
          !ReadIntegerParam(level, tgAnd, false, 0) || !SkipKlammerZu())
        break;
      SetInt(value, 0);
      TBmxEvalSession* session = GetEvalSession();
      if (!em || !session || CheckStoredTextEffect("NewTable") != 0) break;
      // The first id defaults to 1 when omitted. The level is forced into 0 to 5, so 9 is passed
      // as 5 and -1 as 0.
      const int16_t r = session->CloneRelation(uint16_t(slot), platform::WideToAnsi(name),
                                               int32_t(std::clamp<int64_t>(firstId, INT32_MIN, INT32_MAX)),
                                               int16_t(std::clamp<int64_t>(level, 0, 5)));
      // Negated as in DelIndex: 0 for success, a positive code for a failure.
      SetInt(value, -r);
      break;
    }
    case dataword::EditOn:
      if (!SkipKlammerZu()) break;
      // CheckEdit answers 0 when editing may begin, and the word turns that into 1.
      SetInt(value, em && relation->CheckEdit(a->GetRecordNo(), a->GetListener()) == 0 ? 1 : 0);
      break;
    case dataword::EditOff:
      if (SkipKlammerZu()) SetInt(value, em ? relation->EndEdit(a->GetRecordNo()) : 0);
      break;
    default: break;
  }
}

// Full-text hits of the current record and the classic full-text builders.
void TBmxCoreSolver::DataFullTextWord(const TDataWordCall& call, TBmxVariant& value) {
  const uint8_t sub = call.Sub;
  const int64_t slot = call.Slot;
  TBmxEvalAccessor* a = call.A;
  const bool em = call.Em;
  switch (sub) {
    case dataword::Contains:
    case dataword::FullTextRank: {
      std::u16string expression;
      if (!ReadStringParam(expression, tgAnd, true, u"") || !SkipKlammerZu()) break;
      SetInt(value, 0);
      TBmxEvalSession* session = GetEvalSession();
      // Mode 3 also gets a real answer here, provided the slot is valid and has an accessor; both
      // are tested because ReadTableArgument does not demand them in that mode.
      const bool acts = em || (Mode == 3 && a && session && session->GetSlots() &&
                               session->GetSlots()->IsValidRltnIdx(int32_t(slot)));
      const TBmxFulltextResult* result = acts ? a->GetFullTextResult() : nullptr;
      // A result keeps no weights: every record it holds is a hit of rank
      // 1, so that Contains tells hits from the rest.
      const int32_t recordNo = result ? a->GetRecordNo() : 0;
      if (result && recordNo > 0 && result->IsIncluded(recordNo))
        SetInt(value, sub == dataword::Contains ? 1 : std::max<int32_t>(int8_t(result->GetRelevance(recordNo)), 1));
      break;
    }
    case dataword::ScanRecs:
    case dataword::ScanRec: {
      int64_t indexTable = 0, relTable = 0, maxFrequency = 0, mode = 0, b = 0, c = 0;
      std::u16string fields, extra, contraIndex, d;
      if (!ReadIntegerParam(indexTable, tgAnd, true, 0) || !ReadIntegerParam(relTable, tgAnd, true, 0)) break;
      // The columns come as FIELDS(...) and nothing else.
      if (!(PeekChar(tgAnd) && Position < int32_t(Code.size()) && uint8_t(Code[size_t(Position)]) == tgFields)) {
        SetError(NotAField);
        break;
      }
      if (!ReadStringParam(fields, tgAnd, true, u"") || !ReadStringParam(extra, tgAnd, false, u"") ||
          !ReadIntegerParam(maxFrequency, tgAnd, false, 0) || !ReadStringParam(contraIndex, tgAnd, false, u"") ||
          !ReadIntegerParam(mode, tgAnd, false, 0) || !ReadIntegerParam(b, tgAnd, false, 0) ||
          !ReadIntegerParam(c, tgAnd, false, 0) || !ReadStringParam(d, tgAnd, false, u"") || !SkipKlammerZu())
        break;
      SetInt(value, 0);
      if (!em || HasError()) break;
      TBmxEvalSession* session = GetEvalSession();
      TBmxRelationSlots* slots = session ? session->GetSlots() : nullptr;
      const auto valid = [&](int64_t s) { return s >= 1 && s <= 254 && slots && slots->IsValidRltnIdx(int32_t(s)); };
      auto* links = valid(relTable) ? dynamic_cast<bmxtable::TBmxTable*>(GetRelation(uint16_t(relTable))) : nullptr;
      if (!valid(indexTable) || !links || !links->GetIsRelationTable()) {
        // Names the slot at fault: the index table if that one is invalid, otherwise the relation
        // table. With index table 300 the text is "#300".
        SetError(err::TableNameExpected, "#" + std::to_string(valid(indexTable) ? relTable : indexTable));
        break;
      }
      if (CheckStoredTextEffect(sub == dataword::ScanRecs ? "ScanRecs" : "ScanRec") != 0) break;
      const TBmxFulltextServices& services = GetBmxFulltextServices();
      const auto& build = sub == dataword::ScanRecs ? services.ScanRecs : services.ScanRec;
      if (!build) {
        // The classic builders have not been installed: refused rather
        // than passed over as done.
        SetError(err::UnsupportedFeature, GetBmxFuncName(203, sub));
        break;
      }
      const auto shortText = [](const std::u16string& text) { return platform::WideToAnsi(text).substr(0, 255); };
      TBmxServices* services0 = GetServices();
      // Kept in a local variable because the scan stores only a pointer to it; it has to live
      // until the builder has returned.
      const TBmxStopWords stopWords = ReadContraIndex(
          services0 ? services0->DetermineFileSystem(platform::ExtractFileDir(shortText(contraIndex))) : nullptr,
          shortText(contraIndex));
      TBmxClassicScan scan;
      scan.Session = Session;
      scan.Slot = uint16_t(slot);
      scan.Fields = shortText(fields);
      scan.RelTable = uint16_t(relTable);
      scan.IndexTable = uint16_t(indexTable);
      scan.ExtraWordCharacters = shortText(extra);
      scan.C = int16_t(std::clamp<int64_t>(c, -32768, 32767));
      // An omitted frequency, or one below 1, means the largest 32-bit number, which in effect is
      // no limit.
      scan.MaxFrequency = maxFrequency < 1 ? 2147483647 : int32_t(std::min<int64_t>(maxFrequency, 2147483647));
      scan.StopWords = &stopWords;
      scan.Mode = int16_t(std::clamp<int64_t>(mode, -32768, 32767));
      scan.B = int32_t(std::clamp<int64_t>(b, INT32_MIN, INT32_MAX));
      scan.D = shortText(d);
      // Only ScanRec passes on the native accessors of the table and of the index table. ScanRecs
      // gets along with the slots entered above.
      if (sub == dataword::ScanRec) {
        TBmxEvalAccessor* words = GetEvalAccessor(uint16_t(indexTable));
        scan.Accessor = a->GetNative();
        scan.IndexAccessor = words ? words->GetNative() : nullptr;
      }
      SetInt(value, build(scan));
      break;
    }
    default: break;
  }
}

void TBmxCoreSolver::DataFunction(TBmxVariant& value) {
  const uint8_t sub = ReadByte();
  if (HasError()) return;
  if (sub == dataword::IndName || sub == dataword::IndDef || sub == dataword::DelIndex || sub == dataword::RegenInd) {
    // IndexFunction reads the sub-code again, so the byte just consumed is given back. It also
    // runs TestFC itself, which is why this branch returns at once.
    --Position;
    IndexFunction(value);
    return;
  }
  int64_t slot = 0;
  TBmxEvalAccessor* a = nullptr;
  if (!ReadTableArgument(slot, a)) return;
  // The values are in the order of the struct's fields, which the aggregate initialization relies
  // on. The mode is taken once, so a whole word works with the same answer.
  const TDataWordCall call{sub, slot, a, a ? a->GetRelation() : nullptr, GetEM()};
  // These groups must agree with the cases inside the word methods. A code listed under the wrong
  // group would fall into that method's default branch, and its arguments would stay unread in the
  // token stream.
  switch (sub) {
    case dataword::FirstRec:
    case dataword::LastRec:
    case dataword::NextRec:
    case dataword::PrevRec:
    case dataword::FileSize:
    case dataword::RecNo:
    case dataword::CurrentRecordId:
    case dataword::MoveBegin:
    case dataword::MoveEnd:
    case dataword::ReadNext:
    case dataword::ReadPrev:
    case dataword::SetRecord: DataMoveWord(call, value); break;
    case dataword::IsMark:
    case dataword::SetMark:
    case dataword::DelMark:
    case dataword::DelMarks:
    case dataword::NMarks:
    case dataword::SortMark:
    case dataword::PutMarks:
    case dataword::GetMarks:
    case dataword::AndMarks:
    case dataword::NotMarks:
    case dataword::MarkTable:
    case dataword::MarkBits: DataMarkWord(call, value); break;
    case dataword::LabelNo:
    case dataword::MaxLabel:
    case dataword::Label:
    case dataword::GetType:
    case dataword::GetField:
    case dataword::SetField:
    case dataword::EnumStr:
    case dataword::EnumVal:
    case dataword::GetRec:
    case dataword::PutRec: DataFieldWord(call, value); break;
    case dataword::Access:
    case dataword::RegenAll:
    case dataword::GenIndex:
    case dataword::IndNo:
    case dataword::SetFilter:
    case dataword::FindRec: DataKeyWord(call, value); break;
    case dataword::DbName:
    case dataword::DbDir:
    case dataword::PasswordMask:
    case dataword::NetUsers:
    case dataword::Lock:
    case dataword::Unlock:
    case dataword::EditOn:
    case dataword::EditOff:
    case dataword::ClearDat:
    case dataword::SetAuto:
    case dataword::TransOn:
    case dataword::TransOff:
    case dataword::RollBack:
    case dataword::PrimFile:
    case dataword::NewTable:
    case dataword::DatToDbf:
    case dataword::ConvBlob:
    case dataword::NoOp: DataTableWord(call, value); break;
    case dataword::Contains:
    case dataword::FullTextRank:
    case dataword::ScanRecs:
    case dataword::ScanRec: DataFullTextWord(call, value); break;
    default:
      // A word without a row reads its table and does nothing.
      SkipKlammerZu();
      break;
  }
  TestFC();
}

// --- BaseDBFunction
// ---------------------------------------------------------------------------------------------------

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
    case dataword::ReadRec: {
      int64_t recNo = 0;
      // The mode is tested last in the condition, so the arguments are consumed even when the word
      // is not to act.
      if (!ReadIntegerParam(recNo, tgAnd, true, 0) || !SkipKlammerZu() || !em) break;
      if (recNo < 0 || recNo > a->GetRecordCount()) {
        SetError(InvalidParameter, "RecNo");
        break;
      }
      // Record 0 is allowed and means an empty record, set up by InitRecord. Numbers above the
      // record count have been refused above.
      if (recNo == 0) a->InitRecord();
      else ResultOf(a->GotoRecord(int32_t(recNo)));
      if (!HasError()) SetInt(value, a->GetRecordNo());
      break;
    }
    case dataword::WriteRec: {
      int64_t recNo = 0, flush = 0;
      if (!ReadIntegerParam(recNo, tgAnd, true, 0) || !ReadIntegerParam(flush, tgAnd, false, 0) || !SkipKlammerZu() ||
          !em)
        break;
      if (CheckStoredTextEffect("WriteRec") != 0) break;
      int16_t r = 0;
      // Any number above the record count appends. With 100 records, both 101 and 500 produce one
      // new record at the end; a number within the table overwrites that record.
      if (recNo > a->GetRecordCount()) {
        std::vector<uint8_t> record(size_t(std::max(relation->GetRecordSize(), 0)));
        a->GetRecord(record);
        // The automatic number is entered in a copy of the record, which must go back to the
        // accessor before AppendRecord, because the append takes the accessor's content.
        r = relation->SetAutoNum(record);
        a->SetRecord(record);
        if (r >= 0) r = a->AppendRecord();
        if (r >= 0 && flush != 0) r = relation->Flush(true);
      } else {
        r = a->WriteTo(int32_t(recNo));
        // The flush argument works differently here than for an append. Its default 0 flushes
        // after an overwrite but not after an append, and a negative value suppresses the flush
        // after an overwrite.
        if (r >= 0 && flush >= 0) r = relation->Flush(false);
      }
      if (r < 0) {
        ErrorCode = LastError;
        break;
      }
      SetInt(value, a->GetRecordNo());
      break;
    }
    case dataword::DelRec: {
      int64_t recNo = 0;
      if (!ReadIntegerParam(recNo, tgAnd, false, 0) || !SkipKlammerZu() || !em) break;
      if (CheckStoredTextEffect("DelRec") != 0) break;
      if ((relation->GetRights() & RightDelete) == 0) {
        // Refused, not silently skipped: the caller must see that nothing
        // was deleted.
        SetError(NoWritePermission, relation->GetName());
        break;
      }
      // A number of 0, also the default, means the current record, so it passes this test and no
      // move is made below.
      if (recNo < 0 || recNo > a->GetRecordCount()) {
        SetError(InvalidParameter, "RecNo");
        break;
      }
      // A pending edit is given up before the accessor moves or deletes, so its changes are not
      // carried over.
      if (a->GetEditMode() != 0) a->Cancel();
      if (recNo > 0 && ResultOf(a->GotoRecord(int32_t(recNo))) < 0) break;
      // The value is the record number at which the accessor stands after the deletion.
      if (ResultOf(a->DeleteRecord()) >= 0) SetInt(value, a->GetRecordNo());
      break;
    }
    case dataword::ModifyRec:
      if (!SkipKlammerZu() || !em) break;
      if (a->GetEditMode() != 0) a->Cancel();
      // Tested after Cancel, so what counts is the position the accessor has once an earlier edit
      // is gone. Records count from 1, and anything lower means that there is no record to edit.
      if (a->GetRecordNo() < 1) {
        SetError(NotPositioned);
        break;
      }
      ResultOf(a->Edit());
      break;
    case dataword::NewRec:
      if (SkipKlammerZu() && em) ResultOf(a->Append());
      break;
    case dataword::PostRec: {
      if (!SkipKlammerZu() || !em) break;
      // Without a preceding ModifyRec, NewRec or other start of an edit there is nothing to store,
      // and that is reported as an error.
      if (a->GetEditMode() == 0) {
        SetError(NotEditing);
        break;
      }
      const int16_t r = a->Post();
      ResultOf(r);
      // The value is the record number after a successful Post and otherwise the status itself. A
      // negative status has also been turned into an error by ResultOf.
      SetInt(value, r != 0 ? r : a->GetRecordNo());
      break;
    }
    default: SkipKlammerZu(); break;
  }
  TestFC();
}

// --- Registration -------------------------------------------------------------------------------------------------

namespace {

// MarkRel(Table, RelTable, Mode, Mask) of group 207.
void MarkRelWord(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  // Both tables arrive as plain integers, the first behind '(', and not through ReadTableArgument.
  // Range, accessor and table type are therefore checked in this function before EasyMarkRel is
  // called.
  int64_t slot = 0, relationTable = 0, mode = 0, mask = 0;
  if (!solver.ReadIntegerParam(slot, '(', true, 0) || !solver.ReadIntegerParam(relationTable, tgAnd, true, 0) ||
      !solver.ReadIntegerParam(mode, tgAnd, false, 0) || !solver.ReadIntegerParam(mask, tgAnd, false, 0) ||
      !solver.SkipKlammerZu())
    return;
  SetInt(value, 0);
  if (!solver.GetEM()) return;
  const auto accessor = [&](int64_t s) { return s >= 1 && s <= 254 ? solver.GetEvalAccessor(uint16_t(s)) : nullptr; };
  TBmxEvalAccessor* links = accessor(relationTable);
  auto* table = links ? dynamic_cast<bmxtable::TBmxTable*>(links->GetRelation()) : nullptr;
  if (!accessor(slot) || !table || !table->GetIsRelationTable()) {
    // The message names the first table if that has no accessor, and otherwise the relation table.
    solver.SetError(err::TableNameExpected, "#" + std::to_string(accessor(slot) ? relationTable : slot));
    return;
  }
  SetInt(value,
         solver.EasyMarkRel(uint16_t(slot), uint16_t(relationTable), int16_t(std::clamp<int64_t>(mode, -32768, 32767)),
                            int16_t(std::clamp<int64_t>(mask, -32768, 32767))));
}

void RecordWords(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  // PeekChar does not consume the sub-code, so the method chosen can read it again. The six codes
  // must match the cases of BaseDBFunction: one left out here would go to DataFunction, which has
  // no case for it and would do nothing.
  const uint8_t sub = solver.PeekChar(dataword::ReadRec) || solver.PeekChar(dataword::WriteRec) ||
                              solver.PeekChar(dataword::DelRec) || solver.PeekChar(dataword::ModifyRec) ||
                              solver.PeekChar(dataword::NewRec) || solver.PeekChar(dataword::PostRec)
                          ? uint8_t(1)
                          : uint8_t(0);
  if (sub) solver.BaseDBFunction(value);
  else solver.DataFunction(value);
}
}  // namespace

void RegisterBmxRecordWords() {
  // Handlers are looked up by number: 203 is the whole group handled by RecordWords, while 47 is
  // the single word MarkRel within group 207.
  SetBmxTagHandler(203, &RecordWords);
  bmxfunctions::SetMiscWordHandler(47, &MarkRelWord);
}

}  // namespace brenmox::bmxcoresolver
