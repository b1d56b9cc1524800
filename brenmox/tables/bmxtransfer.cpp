// Record transfer between relations of a local session: which columns may
// be converted into which, the copy loop with progress and cancelling, and
// the lookups a column mapping needs.

#include <algorithm>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxparse.h"
#include "brenmox/foundation/bmxvaluetypes.h"
#include "brenmox/tables/bmxlocsess.h"

namespace brenmox {

namespace {

// The classes of column type that the conversion rules below tell apart. They are compared with
// the results of GetBaseType, so the numbers must agree with what that function returns; nothing
// here checks it.
constexpr int16_t kBaseInteger = 1, kBaseReal = 2, kBaseString = 3, kBaseTime = 4, kBaseDate = 5,
                  kBaseDateTime = 6;

}  // namespace

// Accepts text going into a link or relation column, a pair that CanTransferField would refuse if
// it went by base types alone. The destination column comes before the source column here, the
// reverse of CanTransferField, and both are plain integers, so a swapped call still compiles. An
// unknown slot gives false.
bool TBmxLocalSession::ADLKonvert(uint16_t sourceSlot, uint16_t destinationSlot, int32_t destinationColumn,
                                  int32_t sourceColumn) {
  TBmxRelation* source = TBmxRelationSlots::GetRelation(sourceSlot);
  TBmxRelation* destination = TBmxRelationSlots::GetRelation(destinationSlot);
  if (!source || !destination) return false;
  const int16_t type = destination->GetDataType(destinationColumn);
  return (type == bctLink || type == bctRelation) && GetBaseType(source->GetDataType(sourceColumn)) == kBaseString;
}

// Does the same for text going into a bctMemo column, with the same parameter order as ADLKonvert.
// Other memo or blob types do not match here and must pass by equal base type.
bool TBmxLocalSession::MemoKonvert(uint16_t sourceSlot, uint16_t destinationSlot, int32_t destinationColumn,
                                   int32_t sourceColumn) {
  TBmxRelation* source = TBmxRelationSlots::GetRelation(sourceSlot);
  TBmxRelation* destination = TBmxRelationSlots::GetRelation(destinationSlot);
  if (!source || !destination) return false;
  return destination->GetDataType(destinationColumn) == bctMemo &&
         GetBaseType(source->GetDataType(sourceColumn)) == kBaseString;
}

// Decides from the column types alone whether a transfer is allowed; the value itself can still
// turn out not to fit when a record is copied. Equal base types pass first, then the two text
// conversions, then the table below.
bool TBmxLocalSession::CanTransferField(uint16_t sourceSlot, int32_t sourceColumn, int32_t destinationColumn,
                                        uint16_t destinationSlot) {
  TBmxRelation* source = TBmxRelationSlots::GetRelation(sourceSlot);
  TBmxRelation* destination = TBmxRelationSlots::GetRelation(destinationSlot);
  if (!source || !destination) return false;
  const int16_t s = GetBaseType(source->GetDataType(sourceColumn));
  const int16_t d = GetBaseType(destination->GetDataType(destinationColumn));
  if (s == d) return true;
  if (ADLKonvert(sourceSlot, destinationSlot, destinationColumn, sourceColumn) ||
      MemoKonvert(sourceSlot, destinationSlot, destinationColumn, sourceColumn))
    return true;
  // Text converts to and from each of the other five classes. Integer and real convert into each
  // other, and time and date each convert to and from date-time but not directly into one another:
  // a time column into a date column ends in false.
  switch (d) {
    case kBaseString:
      return s == kBaseInteger || s == kBaseReal || s == kBaseTime || s == kBaseDate || s == kBaseDateTime;
    case kBaseTime:
    case kBaseDate: return s == kBaseDateTime || s == kBaseString;
    case kBaseDateTime: return s == kBaseTime || s == kBaseDate || s == kBaseString;
    case kBaseReal: return s == kBaseInteger || s == kBaseString;
    case kBaseInteger: return s == kBaseReal || s == kBaseString;
    default: return false;
  }
}

// Builds the column mapping by name: each destination column looks for a source column with the
// same field name and is paired with it if CanTransferField agrees. Columns without a partner are
// left out silently. The vector is cleared first, so an unknown slot yields an empty mapping.
void TBmxLocalSession::GetTakeOver(uint16_t sourceSlot, uint16_t destinationSlot, TBmxTransferVector& vector,
                                   bool withRecordIds) {
  vector = TBmxTransferVector{};
  TBmxRelation* source = TBmxRelationSlots::GetRelation(sourceSlot);
  TBmxRelation* destination = TBmxRelationSlots::GetRelation(destinationSlot);
  if (!source || !destination) return;
  for (int32_t c = 1; c <= destination->GetColumnCount(); ++c) {
    // Taking the record id column into the mapping is what later makes TransferRelation keep the
    // source's ids, so it needs the caller's consent.
    if (destination->GetDataType(c) == bctRecordId && !withRecordIds) continue;
    const int32_t s = source->FindFieldNo(destination->GetFieldName(c));
    if (s > 0 && CanTransferField(sourceSlot, s, c, destinationSlot)) vector.Add(int16_t(s), int16_t(c));
  }
}

// Copies the source's records one by one into new destination records. The result is the number
// appended when the source was walked to its end, 0 when the copy was cancelled, or a negative
// error code. Records posted before a cancel or an error are not taken back.
int32_t TBmxLocalSession::TransferRelation(uint16_t sourceSlot, uint16_t destinationSlot,
                                           const TBmxProgressFunc& progress, const std::string& condition,
                                           const TBmxTransferVector& vector, int32_t flushEvery) {
  TBmxRelation* source = TBmxRelationSlots::GetRelation(sourceSlot);
  TBmxRelation* destination = TBmxRelationSlots::GetRelation(destinationSlot);
  TBmxAccessor* from = GetAccessor(sourceSlot);
  TBmxAccessor* to = GetAccessor(destinationSlot);
  if (!source || !destination || !from || !to) {
    Services->SetLastError(err::TableNameExpected, "");
    return -err::TableNameExpected;
  }
  // True when the mapping writes the destination's record id column; each record then goes through
  // AdjustRecordId before it is posted.
  bool keepIds = false;
  if (destination->GetHasRecordId())
    for (int32_t k = 0; k < vector.Count; ++k)
      if (vector.Destination[std::size_t(k)] == destination->GetRecordIdColumn()) keepIds = true;

  // From here on there is no early return, so notifications are switched on again and the locks
  // released on each way out.
  destination->EnableNotifications(false);
  // The read lock on the source comes first, then the write lock on the destination. If the second
  // fails the first is given back at once, so `locked` means that both are held.
  int32_t pending = source->WaitRead();
  bool locked = false;
  if (pending >= 0) {
    pending = destination->WaitWrite();
    if (pending < 0)
      source->EndRead();
    else
      locked = true;
  }
  // A lock call may succeed with a positive number, but the loop below runs only while pending is
  // exactly 0.
  if (pending > 0) pending = 0;

  const int32_t total = source->GetRecordCount();
  // Progress is told about once per hundredth of the records: 250 records give a step of 2, 40
  // give 1. The lower limit of 1 also keeps the modulo in the loop from dividing by zero.
  const int32_t step = std::max(total / 100, 1);
  if (progress) progress(0, total);
  Cancel = false;
  if (pending == 0) {
    // If First answers RecNotFound the loop is skipped, and the end of the function turns that
    // into 0 appended records, not an error.
    const int16_t r = from->First();
    if (r < 0) pending = r;
  }
  int32_t appended = 0;
  int32_t processed = 0;
  while (pending == 0 && !Cancel) {
    // The new record is opened and filled before the condition is tested. One that fails the
    // condition is dropped by Cancel below; it counts as processed but not as appended.
    int32_t r = to->Append();
    if (r >= 0) r = to->TransferRecordFrom(*from, vector);
    bool holds = false;
    if (r >= 0) {
      uint8_t work = 0;
      int16_t error = 0;
      TBmxCoreSolver* solver = Services->GetSolver();
      holds = condition.empty() || (solver && solver->X_Passt(0, condition, work, error, 3));
      // A condition that cannot be evaluated must not pass for one that
      // holds for no record.
      if (error > 0) r = -error;
    }
    if (r >= 0 && holds) {
      if (keepIds) destination->AdjustRecordId(to->GetRecordSpan());
      r = to->Post();
      // A duplicate key skips the record instead of ending the copy: r goes back to 0, so the walk
      // moves on, and appended stays as it was.
      if (r == -err::DuplicateEntry) {
        to->Cancel();
        r = 0;
      } else if (r >= 0 && ++appended % std::max(flushEvery, 1) == 0) {
        destination->Flush(false);
      }
    } else {
      to->Cancel();
    }
    // An error keeps its code in pending and sets Cancel, which ends the loop and also holds back
    // the progress calls that follow.
    if (r < 0) {
      pending = r;
      Cancel = true;
    } else {
      ++processed;
      // At the end of the source this puts RecNotFound into pending, the sign of a complete walk.
      const int16_t moved = from->Next();
      if (moved < 0) pending = moved;
    }
    if (processed % step == 0 && !Cancel && progress && progress(processed, total) == 1) Cancel = true;
  }
  // A Post that failed for another reason than a duplicate leaves the new record open; it must be
  // closed before the accessor is used again.
  if (to->GetEditState() != esBrowse) to->Cancel();
  const int16_t flushed = destination->Flush(true);
  if (!Cancel && progress) progress(total, total);
  destination->EnableNotifications(true);
  if (locked) {
    source->EndRead();
    destination->EndWrite();
  }
  Cancel = false;
  // pending tells how the loop ended. It is still 0 only if Cancel stopped the walk before Next
  // ran out of records.
  int32_t result;
  if (pending == -err::RecNotFound)
    result = appended;
  else if (pending < 0)
    result = pending;
  else
    result = 0;
  // Records that did not reach the file are not transferred.
  if (flushed < 0 && result >= 0) result = flushed;
  return result;
}

// Takes one side of a join text apart: the table name becomes a slot and the column list an index
// vector compiled for that slot. Both outputs are cleared first, so after an early error the slot
// is 0 and the vector empty.
int16_t TBmxLocalSession::SplitLink(int32_t side, std::string_view text, TIndexVector& vector, int16_t& slot) {
  vector = TIndexVector{};
  slot = 0;
  std::string table, columns;
  const int16_t split = SplitEquateJoin(side, text, table, columns);
  if (split == -1) {
    Services->SetLastError(err::EqualMissing, text);
    return -err::EqualMissing;
  }
  if (split < 0) return split;
  slot = FindRltnIdx(table);
  if (slot == 0) {
    Services->SetLastError(err::TableNameExpected, table);
    return -err::TableNameExpected;
  }
  TBmxCoreCoder* coder = Services->GetCoder();
  return coder ? coder->TranslateIndexExpression3(columns, uint16_t(slot), vector) : int16_t(-BmxErrCannotCompile);
}

// Rewrites an index definition from the source's column numbers to the destination's. With a
// mapping of column 2 to 5, a descending 2 becomes a descending 5: the bit is masked off for the
// lookup and put back afterwards. False means that a column is not mapped or an expression did not
// compile, and the destination must not be used then.
bool TBmxLocalSession::GenIV(const TIndexVector& source, TIndexVector& destination, const TBmxTransferVector& vector,
                             uint16_t destinationSlot) {
  destination = TIndexVector{};
  // Entry 9 is copied on its own because the loop stops at the first entry without a column and
  // may not get that far.
  destination[9].KeyType = source[9].KeyType;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const uint16_t column = source[i].ColumnNo;
    if (column == 0) return true;
    // An expression has no single column to map, so the index text is compiled anew against the
    // destination, and its names must be known there.
    if (column == IndexExpressionColumn) {
      const std::string text = ("(" + GetIndexVectorText(source).substr(0, 40) + ")").substr(0, 42);
      TBmxCoreCoder* coder = Services->GetCoder();
      return coder && coder->TranslateIndexExpression3(text, destinationSlot, destination) == 0;
    }
    const uint16_t plain = column & ~IndexDescendingBit;
    int32_t k = 0;
    while (k < vector.Count && vector.Source[std::size_t(k)] != int16_t(plain)) ++k;
    if (k == vector.Count) return false;
    destination[i] = {uint16_t(uint16_t(vector.Destination[std::size_t(k)]) | (column & IndexDescendingBit)),
                      source[i].ByteCount, source[i].KeyType};
  }
  return true;
}

// Looks up a key and returns its record number, 0 if the key is absent or the index cannot be
// opened, or a negative error. The key must hold at least the index's stored key size, since that
// many bytes are copied.
int32_t TBmxLocalSession::FindRecordByIndex(uint16_t slot, uint8_t indexNo, const uint8_t* key) {
  TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
  if (!relation || !relation->CheckIndexOpen(indexNo, true)) return 0;
  TBmxIndexFile* index = relation->GetIndexFile(indexNo);
  uint8_t* found = index->GetWorkInfo(0);
  std::copy(key, key + index->GetStoredKeySize(), found);
  const int16_t locked = relation->WaitRead();
  if (locked < 0) return locked;
  int32_t result = 0;
  // A search that succeeds may have stopped at a neighbouring entry, so the entry is compared with
  // the key asked for before its record number is used.
  if (index->Suche_Index(found) == 0 && relation->IsSameIndexInfo(key, found, index->GetIV())) {
    result = GetKeyRecordNo(found);
    // The record the entry names must carry its key, or the index is
    // damaged: its answer would not be the table's.
    std::vector<uint8_t> record(std::size_t(std::max(relation->GetRecordSize(), 1)), 0);
    std::vector<uint8_t> own(
        std::size_t(std::max({index->GetStoredKeySize(), CalcIndSize(index->GetIV()), int32_t(4)})), 0);
    // The number is checked before the read, so an entry pointing outside 1 to the record count is
    // reported as damage and not as a failed read.
    if (result < 1 || result > relation->GetRecordCount()) {
      result = -err::DamagedIndex;
    } else if (const int16_t read = relation->ReadRecord(result, TRecordBuffer(record)); read < 0) {
      result = read;
    } else {
      relation->CalcIndexInfo(TConstRecordBuffer(record), index->GetIV(), own.data(), result);
      if (!relation->IsSameIndexInfo(own.data(), found, index->GetIV())) result = -err::DamagedIndex;
    }
    if (result == -err::DamagedIndex) Services->SetLastError(err::DamagedIndex, index->GetIndexName());
  }
  relation->EndRead();
  return result;
}

bool TBmxLocalSession::IsSameIndexInfo(uint16_t slot, const uint8_t* keyA, const uint8_t* keyB,
                                       const TLongIndexVector& vector) {
  TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
  return relation && relation->IsSameIndexInfo(keyA, keyB, vector);
}

}  // namespace brenmox
