// INSERT, UPDATE and DELETE: they write through table components; UPDATE
// and DELETE find their rows with an internal query made of the
// statement's own tokens, so that WHERE, subqueries and index use are those
// of queries.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/db/dberrors.h"
#include "platform/db/fields.h"
#include "platform/text.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldtypesroutines.h"
#include "valdrin/storage/vlddisktabledata.h"
#include "valdrin/storage/vldmemengine.h"
#include "valdrin/storage/vldrowwriter.h"
#include "valdrin/sql/expression/vldexprpredicate.h"
#include "valdrin/sql/vldsqlcommands.h"

namespace valdrin {

namespace {

constexpr TTokenTypes kTableNameTokens{tktString, tktQuotedString, tktBracketedString, tktReservedWord,
                                       tktParameter};
constexpr const char* kTableNameExpected = "Table name expected, but '%s' found at line %d, column %d";

TToken MakeToken(TTokenType Type, TReservedWord Word, std::string Text, int32_t Line, int32_t Column) {
  TToken token;
  token.TokenType = Type;
  token.ReservedWord = Word;
  token.Text = std::move(Text);
  token.Line = Line;
  token.Column = Column;
  return token;
}

// Field number of a table's visible field by name; 30197 for none.
int32_t FieldNumber(TVldTable& Table, const std::string& Name) {
  platform::TField* field = Table.FindField(Name);
  if (!field) throw EVldException(err::DmlFieldNotFound, "Field '%s' not found", {Name});
  return field->Index();
}

// Where an UPDATE's column lies in the row, when it is of a fixed-size
// number type (else Size is 0).
using TDirectColumn = TVldRowPlace;

std::vector<TDirectColumn> DirectColumns(const TVldCursor& Cursor, const std::vector<int32_t>& Fields) {
  std::vector<TDirectColumn> columns(Fields.size());
  if (!Cursor.FieldDefs || !Cursor.TableFieldDefs) return columns;
  const TVldFieldDefs& table = *Cursor.TableFieldDefs;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (Fields[i] < 0 || Fields[i] >= Cursor.FieldDefs->GetCount()) continue;
    const TVldRowPlace place =
        VldRowPlace(table, Cursor.FieldDefs->GetFieldDef(Fields[i])->BaseFieldNo, Cursor.RecordBufferSize);
    const int32_t size = place.Valid() ? FixedDataSize(place.Type) : 0;
    if (size <= 0 || !IsNumericFieldType(place.Type) || place.Size != size) continue;
    columns[i] = place;
  }
  return columns;
}

// Sets a number column from a number value as setting the field would (the
// value cast to the field's type, then its bytes); false leaves the value
// to the field's own setting.
bool SetDirect(const TDirectColumn& Column, TVldVariant& Value, void* Row) {
  if (Column.Size == 0 || Value.GetIsNull() || !IsNumericFieldType(Value.GetDataType())) return false;
  Value.Cast(Column.Type);
  if (Value.GetDataType() != Column.Type || Value.GetDataSize() != Column.Size || !Value.GetData()) return false;
  TVldRowWriter(Row).SetBytes(Column, Value.GetData());
  return true;
}

// Whether a value goes into a number column as its bytes, as they are.
bool FitsDirect(const TDirectColumn& Column, const TVldVariant& Value) {
  return Column.Size > 0 && !Value.GetIsNull() && Value.GetDataType() == Column.Type &&
         Value.GetDataSize() == Column.Size && Value.GetData();
}

// As SetDirect for a value already of the column's type, which is left as
// it is (a bound parameter needs no copy to be cast).
bool SetDirectAsIs(const TDirectColumn& Column, const TVldVariant& Value, void* Row) {
  if (!FitsDirect(Column, Value)) return false;
  TVldRowWriter(Row).SetBytes(Column, Value.GetData());
  return true;
}

// SET C = C + k, C - k or k + C, with C an integer column of the row and k
// a constant (or parameter): when C is not null and k is of C's type, the
// value is worked out on the row's bytes, wrapping in C's width as the
// expression does for two values of one type, with no variant between.
// Any other row takes the expression's way.
struct TColumnStep {
  TDirectColumn Column;
  TVldExprNode* Constant = nullptr;  // nil: the statement has no such value
  bool Subtract = false;
};

TColumnStep ColumnStepOf(TVldExprNode* Root, const TDirectColumn& Column, const TVldCursor* Target) {
  TColumnStep step;
  auto* sum = dynamic_cast<TVldExprNodeArithmetic*>(Root);
  if (!sum || sum->Operands.size() != 2 || (sum->Operator != doADD && sum->Operator != doSUB)) return step;
  if (Column.Size == 0 || (Column.Type != bftSignedInt32 && Column.Type != bftSignedInt64)) return step;
  const auto isColumn = [&](TVldExprNode* Node) {
    const TVldExprNodeField* field = Node->AsField();
    return field && field->Cursor == Target && !field->AO && !field->IsOuterReference &&
           field->FieldNo == Column.Field && field->FieldOffset == Column.Offset &&
           field->BaseType == Column.Type;
  };
  TVldExprNode* first = sum->Operands[0].get();
  TVldExprNode* second = sum->Operands[1].get();
  if (!first || !second) return step;
  if (isColumn(first) && second->IsConstant()) step.Constant = second;
  else if (sum->Operator == doADD && first->IsConstant() && isColumn(second)) step.Constant = first;
  else return step;
  step.Column = Column;
  step.Subtract = sum->Operator == doSUB;
  return step;
}

template <class T>
void StepBytes(uint8_t* At, const void* By, bool Subtract) {
  using U = std::make_unsigned_t<T>;
  U x, k;
  std::memcpy(&x, At, sizeof x);
  std::memcpy(&k, By, sizeof k);
  x = Subtract ? static_cast<U>(x - k) : static_cast<U>(x + k);
  std::memcpy(At, &x, sizeof x);
}

// False, with the row untouched, when the row is not one for the step.
bool StepColumn(const TColumnStep& Step, void* Row) {
  const TDirectColumn& column = Step.Column;
  if (TVldRowWriter::IsNull(Row, column.Field)) return false;
  const TVldVariant& k = *Step.Constant->GetDataValue();
  if (k.GetIsNull() || k.GetDataType() != column.Type || k.GetDataSize() < column.Size || !k.GetData()) return false;
  uint8_t* at = TVldRowWriter(Row).At(column);
  if (column.Type == bftSignedInt32) StepBytes<int32_t>(at, k.GetData(), Step.Subtract);
  else StepBytes<int64_t>(at, k.GetData(), Step.Subtract);
  return true;
}

// Runs an edit or append of Table and posts it; an error cancels the
// record and passes on.
template <class Body>
void WriteRecord(TVldTable& Table, bool Append, Body&& Fill) {
  if (Append) Table.Append();
  else Table.Edit();
  try {
    Fill();
    Table.Post();
  } catch (...) {
    Table.Cancel();
    throw;
  }
}

// Rows of an INSERT go straight to the table's cursor, built in a buffer
// of the data set's own (no record window to fill before each row, no
// re-read after it), unless the table has a BLOB field, whose value goes
// through a stream of the data set's insert state, or refuses changes
// (the data set's insert reports that). The data set's checks of a post
// that the cursor does not make itself are made here: a required field
// without a value fails as it does there.
class TDirectRows {
public:
  // What the rows' way depends on in the table's definitions: whether it
  // has no BLOB field, and its required fields.
  struct TSurvey {
    bool NoBlobs = false;
    std::vector<platform::TField*> Required;
    // Each required field's number in the row's null flags, -1 where its
    // value is asked of the field itself.
    std::vector<int32_t> RequiredFlag;
  };
  // ToFirstRow: the data set goes to its first row after the rows (else its
  // window stays as it was: every use of a statement's table moves it
  // first). Kept: the survey of an earlier run under the same definitions
  // (see TVldDataSet::AppendSetupSerial), else the table is surveyed.
  TDirectRows(TVldTable& Table, bool ToFirstRow, const TSurvey* Kept = nullptr)
      : FTable(Table), FToFirstRow(ToFirstRow) {
    const TVldLocalCursor* handle = Table.GetHandle();
    const TVldFieldDefs* defs = handle ? handle->TableFieldDefs.get() : nullptr;
    FDirect = defs && Table.CanModify() && Table.State() == platform::dsBrowse;
    if (!FDirect) return;
    if (!Kept) {
      FOwnSurvey.NoBlobs = true;
      for (int32_t i = 0; FOwnSurvey.NoBlobs && i < defs->GetCount(); ++i)
        if (IsBLOBFieldType(defs->GetFieldDef(i)->BaseType)) FOwnSurvey.NoBlobs = false;
      for (int32_t i = 0; FOwnSurvey.NoBlobs && i < Table.FieldCount(); ++i) {
        platform::TField* field = Table.Fields().Fields(i);
        if (field->Required && !field->ReadOnly && field->FieldKind() == platform::fkData) {
          FOwnSurvey.Required.push_back(field);
          FOwnSurvey.RequiredFlag.push_back(NullFlagOf(*handle, *field));
        }
      }
      Kept = &FOwnSurvey;
    }
    FSurvey = Kept;
    FDirect = Kept->NoBlobs;
    if (!FDirect) return;
    // Appending rows that begins here starts its first row at once: the
    // first Put fills that one (most INSERTs are of one row).
    FFirstStarted = Table.AppendedRowSize() == 0;
    Table.BeginAppendRows();
  }
  // Whether rows are built in the data set's row buffer (AppendedRowBuffer).
  bool Direct() const { return FDirect; }
  // The survey these rows were made by (nil when not Direct).
  const TSurvey* Survey() const { return FDirect ? FSurvey : nullptr; }
  ~TDirectRows() {
    if (!FDirect) return;
    try {
      FTable.EndAppendRows(FToFirstRow);
    } catch (...) {
    }
  }
  TDirectRows(const TDirectRows&) = delete;
  TDirectRows& operator=(const TDirectRows&) = delete;

  // One row, filled by Fill and posted; an error passes on (the rows
  // before it stay, as with the data set's inserts).
  template <class Body>
  void Put(Body&& Fill) {
    if (!FDirect) {
      WriteRecord(FTable, true, Fill);
      return;
    }
    if (!FFirstStarted) FTable.StartAppendedRow();
    FFirstStarted = false;
    Fill();
    const uint8_t* row = FTable.AppendedRowBuffer();
    for (size_t i = 0; i < FSurvey->Required.size(); ++i) {
      platform::TField* field = FSurvey->Required[i];
      const int32_t flag = FSurvey->RequiredFlag[i];
      if (flag >= 0 ? TVldRowWriter::IsNull(row, flag) : field->IsNull())
        platform::DatabaseErrorFmt(platform::SFieldRequired, {field->DisplayName()});
    }
    FTable.PostAppendedRow();
  }

private:
  // The field's number in the null flags of the rows built here, whose
  // flag answers as the field's IsNull does; -1 where that is not plain.
  static int32_t NullFlagOf(const TVldLocalCursor& Handle, const platform::TField& Field) {
    const int32_t fieldNo = Field.FieldNo() - 1;
    if (!Handle.FieldDefs || fieldNo < 0 || fieldNo >= Handle.FieldDefs->GetCount()) return -1;
    const int32_t base = Handle.FieldDefs->GetFieldDef(fieldNo)->BaseFieldNo;
    return base >= 0 && base < Handle.TableFieldDefs->GetCount() ? base : -1;
  }

  TVldTable& FTable;
  const bool FToFirstRow;
  bool FDirect = false;
  bool FFirstStarted = false;
  TSurvey FOwnSurvey;
  const TSurvey* FSurvey = nullptr;
};

// The byte columns of an INSERT ... SELECT, worked out once for all its
// rows: columns lying one after another on both sides move in one copy,
// and the null flags are tested and cleared a byte at a time. A row with
// a null among them goes column by column, so that a null column keeps the
// bytes the new row started with, as it does when copied alone.
class TRowMoves {
public:
  explicit TRowMoves(const std::vector<TVldDataSet::TVldColumnCopy>& Copies) : FCopies(Copies) {
    std::vector<const TVldDataSet::TVldColumnCopy*> order;
    for (const auto& copy : Copies)
      if (copy.Bytes && copy.Size > 0) order.push_back(&copy);
    // A field given twice takes the later column's value: such rows go
    // column by column.
    for (size_t i = 0; i < order.size() && !FByColumn; ++i)
      for (size_t j = i + 1; j < order.size() && !FByColumn; ++j) FByColumn = order[i]->DestField == order[j]->DestField;
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* A, const auto* B) { return A->SourceOffset < B->SourceOffset; });
    for (const auto* copy : order) {
      if (!FRuns.empty() && FRuns.back().From + FRuns.back().Size == copy->SourceOffset &&
          FRuns.back().To + FRuns.back().Size == copy->DestOffset)
        FRuns.back().Size += copy->Size;
      else
        FRuns.push_back({copy->SourceOffset, copy->DestOffset, copy->Size});
      AddBit(FSourceFlags, copy->SourceField);
      AddBit(FDestFlags, copy->DestField);
    }
  }
  [[gnu::always_inline]] void Move(const uint8_t* From, uint8_t* To) const {
    bool byColumn = FByColumn;
    for (const TVldNullBits& bits : FSourceFlags) byColumn = byColumn || TVldRowWriter::AnyNull(From, bits);
    if (byColumn) {
      MoveByColumn(From, To);
      return;
    }
    TVldRowWriter row(To);
    for (const TVldNullBits& bits : FDestFlags) row.ClearNulls(bits);
    for (const TRun& run : FRuns) row.CopyRun(run.To, From, run.From, run.Size);
  }

private:
  struct TRun {
    int32_t From, To, Size;
  };
  [[gnu::noinline]] void MoveByColumn(const uint8_t* From, uint8_t* To) const {
    for (const auto& copy : FCopies)
      if (copy.Bytes) TVldDataSet::CopyColumnBytes(copy, From, To);
  }
  static void AddBit(std::vector<TVldNullBits>& Flags, int32_t Field) {
    for (TVldNullBits& bits : Flags)
      if (TVldRowWriter::AddNullBit(bits, Field)) return;
    Flags.emplace_back();
    TVldRowWriter::AddNullBit(Flags.back(), Field);
  }
  const std::vector<TVldDataSet::TVldColumnCopy>& FCopies;
  bool FByColumn = false;
  std::vector<TRun> FRuns;
  std::vector<TVldNullBits> FSourceFlags, FDestFlags;
};

// Bytes that a resize leaves as they come rather than zeroed: the rows
// read into them overwrite every byte that is read back.
template <class T>
struct TUnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TUnfilledAllocator<U>;
  };
  TUnfilledAllocator() noexcept = default;
  template <class U>
  TUnfilledAllocator(const TUnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* At) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(At)) U;
  }
  template <class U, class... Args>
  void construct(U* At, Args&&... Values) {
    ::new (static_cast<void*>(At)) U(std::forward<Args>(Values)...);
  }
};
using TScanBytes = std::vector<uint8_t, TUnfilledAllocator<uint8_t>>;

// The bytes an UPDATE's scan keeps of its rows, in memory the thread's
// last UPDATE left (up to a bound): an UPDATE run again writes into pages
// it already has rather than growing a fresh buffer, copy after copy. A
// statement inside another's run takes a buffer of its own.
class TKeptScanBytes {
public:
  // Sized: the bytes start as the spare's last ones (none of them
  // meaningful), so that growing them to a size they had before writes
  // nothing; else they start empty.
  explicit TKeptScanBytes(bool Sized = false) {
    Bytes.swap(Spare());
    if (!Sized) Bytes.clear();
  }
  ~TKeptScanBytes() {
    if (Bytes.capacity() <= kKeptBound && Bytes.capacity() > Spare().capacity()) Bytes.swap(Spare());
  }
  TKeptScanBytes(const TKeptScanBytes&) = delete;
  TKeptScanBytes& operator=(const TKeptScanBytes&) = delete;

  TScanBytes Bytes;

private:
  static constexpr size_t kKeptBound = size_t{4} << 20;
  static TScanBytes& Spare() {
    thread_local TScanBytes spare;
    return spare;
  }
};

// Outside a transaction INSERT ... SELECT, an INSERT of several rows of
// values, UPDATE and DELETE write their rows as one batch under the
// table's read-write lock, and its exclusive intention lock when that is
// free at once: other sessions see all of the statement's rows or none,
// and a row that fails takes the others back.
constexpr int32_t kBatchLockTries = 1125;
constexpr uint32_t kBatchLockDelay = 80;
constexpr int32_t kUpdateAttempts = 15;
constexpr size_t kScannedBytesBound = size_t{16} << 20;
constexpr uint32_t kUpdateRetryDelay = 100;

// Whether CancelBatchUpdate takes the batch's rows back: a disk table
// keeps them apart until the batch ends, a table of the in-memory
// database keeps what they replaced.
bool CanCancelBatch(TVldLocalCursor& Cursor) {
  TVldTableData* data = Cursor.GetTableData();
  return dynamic_cast<TVldDiskTableData*>(data) != nullptr || dynamic_cast<TVldMemoryTableData*>(data) != nullptr;
}

// Whether the error of a failed UPDATE attempt is one another session can
// clear (a lock it holds, a row it changed under the attempt), so that a
// later attempt may succeed. A repeated key, a missing required value or a
// value that does not convert fails the same way every time.
bool AnotherSessionMayClear(const std::exception_ptr& Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const EVldEngineError& E) {
    // Record or table locked; record changed or deleted by another process.
    switch (E.ErrorCode) {
      case -4: case -5: case -6: case -7: case -12: case -13: return true;
      default: return false;
    }
  } catch (const EVldException& E) {
    switch (E.GetNativeError()) {
      case err::CannotSetTableLock:  // Cannot set table lock
      case err::CannotLockRecord:  // Cannot lock record
      case err::TableLockedAtOpen:  // table locked at open
      case err::DatabaseTablesLocked:  // database tables locked
      case err::HeaderLockForCommit: case err::HeaderLockForOpen: case err::HeaderLockForCount:  // database locked
      case err::TableLockedRecordCount: case err::BatchTableLocked: case err::TableLocked:  // table locked
        return true;
      default: return false;
    }
  } catch (...) {
    return false;
  }
}

bool InTransaction(const TVldTable& Table) {
  const TVldLocalCursor* handle = Table.GetHandle();
  return handle && handle->Session && handle->Session->InTransaction;
}

class TBatchLocks {
public:
  // Between tries the table-data lock of DataLock (may be nil) is let go,
  // so that other cursors of the process can finish. Code when the
  // read-write lock cannot be had.
  TBatchLocks(TVldLocalCursor& Cursor, TVldLocalCursor* DataLock, int32_t Code) : FCursor(Cursor) {
    for (int32_t attempt = 1; !Cursor.LockTable(ltRW, 1, static_cast<int32_t>(kBatchLockDelay), false); ++attempt) {
      if (attempt == kBatchLockTries) throw EVldException(Code, "Table is locked");
      if (DataLock) DataLock->UnlockTableData();
      platform::Sleep(kBatchLockDelay);
      if (DataLock) DataLock->LockTableData();
    }
    FExclusiveIntent = Cursor.LockTable(ltXIRW, 1, 0, false);
  }
  bool HasExclusiveIntent() const { return FExclusiveIntent; }
  ~TBatchLocks() {
    if (FExclusiveIntent) FCursor.UnlockTable(ltXIRW, false);
    FCursor.UnlockTable(ltRW, false);
  }
  TBatchLocks(const TBatchLocks&) = delete;
  TBatchLocks& operator=(const TBatchLocks&) = delete;

private:
  TVldLocalCursor& FCursor;
  bool FExclusiveIntent = false;
};

// Body's rows as one batch of Cursor's changes under the batch locks: an
// error cancels every row of it and passes on.
template <class Body>
void RunBatch(TVldLocalCursor& Cursor, TVldLocalCursor* DataLock, int32_t Code, Body&& Rows) {
  TBatchLocks locks(Cursor, DataLock, Code);
  Cursor.BeginBatchUpdate();
  try {
    Rows();
    Cursor.EndBatchUpdate();
  } catch (...) {
    Cursor.CancelBatchUpdate();
    throw;
  }
}

// Body's rows inside the session's transaction, which holds their locks
// to the commit: a table that can take back a statement's own changes
// there (of a database file or of the in-memory database) does so when a
// row fails, and the transaction keeps what the statements before did.
template <class Body>
void RunInTransaction(TVldLocalCursor& Cursor, Body&& Rows) {
  if (!Cursor.BatchInTransaction()) {
    Rows();
    return;
  }
  Cursor.BeginBatchUpdate();
  try {
    Rows();
    Cursor.EndBatchUpdate();
  } catch (...) {
    Cursor.CancelBatchUpdate();
    throw;
  }
}

// Ends a target's row updates when a statement's rows are done or fail.
struct TUpdateRowsEnd {
  TVldTable& Table;
  ~TUpdateRowsEnd() {
    try {
      Table.EndUpdateRows();
    } catch (...) {
    }
  }
};

// The rows of the filtered view Result (Data its cursor) and their bytes
// (RowSize each), read from its first row on a record page at a time, as
// the view's steps read ahead; false, with Rows and Bytes left empty, when
// the view is not read so or its bytes would pass the bound. The cursor's
// place is left at the first row. Rows lie RowSize apart, or, when Stride
// is given, a whole record buffer of the cursor's apart (*Stride): each is
// then read straight into its place rather than copied there.
bool ReadViewRows(TVldDataSet& Result, TVldLocalCursor& Data, size_t RowSize, std::vector<TVldPageItemID>& Rows,
                  TScanBytes& Bytes, size_t* Stride = nullptr) {
  constexpr size_t kBatch = 256;
  Rows.clear();
  if (!Stride) Bytes.clear();
  Result.First();
  const void* first = Result.Eof() ? nullptr : Result.BrowsedRowBuffer();
  const int64_t total = first ? Data.KnownViewCount() : -1;
  const size_t slot = std::max(RowSize, static_cast<size_t>(std::max(Data.RecordBufferSize, 0)));
  const size_t stride = Stride ? slot : RowSize;
  if (Stride) *Stride = stride;
  if (total < 1 || static_cast<uint64_t>(total) > kScannedBytesBound / stride) {
    Bytes.clear();
    return false;
  }
  Rows.reserve(static_cast<size_t>(total));
  if (Stride) {
    // Rows read into their places need only room (Bytes may hold more).
    if (Bytes.size() < static_cast<size_t>(total) * stride) Bytes.resize(static_cast<size_t>(total) * stride);
    std::memcpy(Bytes.data(), first, RowSize);
  } else {
    Bytes.reserve(static_cast<size_t>(total) * RowSize);
    Bytes.insert(Bytes.end(), static_cast<const uint8_t*>(first), static_cast<const uint8_t*>(first) + RowSize);
  }
  Rows.push_back(Data.GetBookmark(Result.ActiveBuffer()));
  TScanBytes slots(Stride ? 0 : kBatch * slot);
  std::vector<void*> buffers(kBatch);
  std::vector<TVldPageItemID> ids(kBatch);
  struct TRestore {
    TVldLocalCursor& Cursor;
    TVldPageItemID ID;
    bool First, Last;
    ~TRestore() {
      Cursor.CurrentRecordID = ID;
      Cursor.BeforeFirst = First;
      Cursor.AfterLast = Last;
    }
  } restore{Data, Data.CurrentRecordID, Data.BeforeFirst, Data.AfterLast};
  while (Rows.size() < static_cast<size_t>(total)) {
    Data.CurrentRecordID = Rows.back();
    Data.BeforeFirst = false;
    Data.AfterLast = false;
    const size_t want = std::min(kBatch, static_cast<size_t>(total) - Rows.size());
    for (size_t i = 0; i < want; ++i)
      buffers[i] = Stride ? Bytes.data() + (Rows.size() + i) * stride : slots.data() + i * slot;
    const size_t read = Data.ReadViewAhead(ids.data(), buffers.data(), want);
    if (read == 0) break;
    for (size_t i = 0; !Stride && i < read; ++i)
      Bytes.insert(Bytes.end(), slots.data() + i * slot, slots.data() + i * slot + RowSize);
    Rows.insert(Rows.end(), ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(read));
  }
  if (Rows.size() == static_cast<size_t>(total)) return true;
  Rows.clear();
  Bytes.clear();
  return false;
}

// Whether a view's filter tests each row by nothing but that row: no query
// inside it reads a table (the statement's target among them) that the
// statement's edits may change while rows are still to be tested.
bool FilterReadsRowAlone(const TVldLocalCursor& Data) {
  const auto* filter = dynamic_cast<const vldexpressions::TVldExpression*>(Data.SQLFilter);
  if (!filter || !filter->RootNode) return false;
  std::vector<const TVldExprNode*> nodes{filter->RootNode.get()};
  while (!nodes.empty()) {
    const TVldExprNode* node = nodes.back();
    nodes.pop_back();
    if (!node) continue;
    if (dynamic_cast<const TVldExprNodeSubqueryBase*>(node)) return false;
    for (const auto& operand : node->Operands) nodes.push_back(operand.get());
  }
  return true;
}

// The rows of the filtered view Result (Data its cursor, walked in the
// store's order, standing on its first row), each handed to EditRow with
// its record id and its bytes as read (RowSize of them), a stretch of rows
// at a time as the walk finds them: the pages a stretch was read from are
// still in the cache for its edits. The walk tests each row before any
// edit reaches it, so it finds the rows a scan ahead of every edit would
// find; the edits rewrite their records in place, and the walk goes on
// from the last row of the stretch. One that cannot go on so takes the
// cursor's own step from there. The cursor's place is left as it was.
template <class Edit>
void EditAsWalked(TVldDataSet& Result, TVldLocalCursor& Data, size_t RowSize, Edit&& EditRow) {
  constexpr size_t kStretch = 256;
  const size_t slot = std::max(RowSize, static_cast<size_t>(std::max(Data.RecordBufferSize, 0)));
  TKeptScanBytes kept(true);
  TScanBytes& bytes = kept.Bytes;
  if (bytes.size() < kStretch * slot) bytes.resize(kStretch * slot);
  std::vector<void*> buffers(kStretch);
  for (size_t i = 0; i < kStretch; ++i) buffers[i] = bytes.data() + i * slot;
  std::vector<TVldPageItemID> ids(kStretch);
  struct TRestore {
    TVldLocalCursor& Cursor;
    TVldPageItemID ID;
    bool First, Last;
    void* Buffer;
    ~TRestore() {
      Cursor.CurrentRecordID = ID;
      Cursor.BeforeFirst = First;
      Cursor.AfterLast = Last;
      Cursor.CurrentRecordBuffer = Buffer;
    }
  } restore{Data, Data.CurrentRecordID, Data.BeforeFirst, Data.AfterLast, Data.CurrentRecordBuffer};
  const void* first = Result.BrowsedRowBuffer();
  if (!first) RaiseNilPointer(10113);
  ids[0] = Data.GetBookmark(Result.ActiveBuffer());
  std::memcpy(buffers[0], first, RowSize);
  TVldPageItemID last = ids[0];
  size_t count = 1;
  bool ended = false;
  const auto standOn = [&](const TVldPageItemID& ID) {
    Data.CurrentRecordID = ID;
    Data.BeforeFirst = false;
    Data.AfterLast = false;
  };
  for (;;) {
    while (!ended && count < kStretch) {
      standOn(last);
      const size_t read = Data.ReadViewAhead(ids.data() + count, buffers.data() + count, kStretch - count);
      count += read;
      if (read > 0) last = ids[count - 1];
      if (count == kStretch) break;
      if (Data.StoreWalkState() == TVldStoreWalk::Ended) {
        ended = true;
        break;
      }
      if (read > 0) continue;
      // The cursor's own step finds the next row (or meets the fault that
      // kept the walk from reading on).
      standOn(last);
      Data.CurrentRecordBuffer = buffers[count];
      const TVldGetRecordResult next = Data.GetRecordBuffer(grmNext);
      if (next == grrEOF) {
        ended = true;
        break;
      }
      if (next != grrOK) throw EVldException(10026, "Cannot retrieve record");
      ids[count++] = Data.CurrentRecordID;
      last = Data.CurrentRecordID;
    }
    for (size_t i = 0; i < count; ++i) EditRow(ids[i], buffers[i]);
    if (ended) return;
    standOn(last);
    Data.ResumeStoreWalk(static_cast<int32_t>(count));
    count = 0;
  }
}

// The table-data lock of a cursor for a scope.
class TTableDataHold {
public:
  explicit TTableDataHold(TVldLocalCursor& Cursor) : FCursor(Cursor) { Cursor.LockTableData(); }
  ~TTableDataHold() { FCursor.UnlockTableData(); }
  TTableDataHold(const TTableDataHold&) = delete;
  TTableDataHold& operator=(const TTableDataHold&) = delete;

private:
  TVldLocalCursor& FCursor;
};

// The held rows of a cursor (BeginHeldRows) for a scope, unless its lock
// is held already by someone else, whose hold stays as it is.
class TVldRowsHold {
public:
  explicit TVldRowsHold(TVldLocalCursor& Cursor) : FCursor(Cursor) {
    if (Cursor.HoldsTableData()) return;
    Cursor.BeginHeldRows();
    FMine = Cursor.HoldsTableData();
  }
  ~TVldRowsHold() {
    if (FMine) FCursor.EndHeldRows();
  }
  TVldRowsHold(const TVldRowsHold&) = delete;
  TVldRowsHold& operator=(const TVldRowsHold&) = delete;

private:
  TVldLocalCursor& FCursor;
  bool FMine = false;
};

}  // namespace

void TVldSQLCommand::ParseTableNameToken(int32_t Code, std::string& DatabaseFileName, std::string& TableName,
                                         bool& InMemory, std::string& Password, std::string& Alias) {
  if (!kTableNameTokens.Contains(FToken.TokenType)) RaiseAtToken(Code, kTableNameExpected);
  if (IsWord(rwMEMORY)) {
    InMemory = true;
    GetNextToken(kTableNameTokens, 30231, kTableNameExpected);
  }
  CheckParameterDatabaseFile(FToken.TokenType == tktParameter);
  TableName = NameOfToken();
  GetNextToken();
  if (FToken.TokenType == tktDot) {
    DatabaseFileName = TableName;
    GetNextToken({tktString, tktQuotedString, tktBracketedString, tktReservedWord, tktParameter}, Code,
                 kTableNameExpected);
    TableName = NameOfToken();
    GetNextToken();
  }
  CheckPseudonym(Alias);
  if (IsWord(rwPASSWORD)) Password = ParsePassword(err::TablePasswordExpected);
}

// --- INSERT -------------------------------------------------------------------------------------

struct TVldSQLInsert::TKeptSurvey {
  uint64_t Serial = 0;  // the table's AppendSetupSerial
  TDirectRows::TSurvey Rows;
  // Where the number columns of rows of Columns' width go.
  std::vector<TDirectColumn> Columns;
  bool ColumnsMade = false;
};

TVldSQLInsert::TVldSQLInsert(TVldLexer* Lexer, TVldDataSet* Query) : TVldSQLCommand(Lexer, Query) { Parse(); }
TVldSQLInsert::~TVldSQLInsert() = default;

void TVldSQLInsert::Parse() {
  if (!GetCurrentToken()) throw EVldException(30204, "Blank SQL command");
  if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(30205);
  if (!IsWord(rwINTO)) RaiseExpectedToken(30206, "INTO");
  if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::InsertTableExpected);
  std::string alias;
  ParseTableNameToken(err::InsertTableExpected, FDatabaseFileName, FTableName, FInMemory, FPassword, alias);
  if (!HasToken()) RaiseAtEnd(30209);
  if (FToken.TokenType == tktLeftParenthesis) {
    TToken next;
    FLexer->LookNextToken(next);
    if (IsReservedWord(next, rwSELECT)) {
      GetNextToken();
      FSelectFirstToken = FLexer->GetCurrentTokenNo();
      FSelect = std::make_unique<TVldSQLUnion>(FLexer, FQuery);
      FSelectEndToken = FLexer->GetCurrentTokenNo();
      GetCurrentToken();
      if (FToken.TokenType != tktRightParenthesis) {
        const TToken* last = FLexer->GetLastToken();
        const TToken& at = HasToken() ? FToken : (last ? *last : FToken);
        throw EVldException(20256, "Missing symbol ')' at line %d, column %d",
                            {static_cast<int64_t>(at.Line), static_cast<int64_t>(at.Column)});
      }
      GetNextToken();
      return;
    }
    for (;;) {
      if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::InsertFieldListEnd);
      if (FToken.TokenType != tktString && FToken.TokenType != tktQuotedString &&
          FToken.TokenType != tktBracketedString && FToken.TokenType != tktReservedWord)
        RaiseAtToken(2156, "Field name expected, but '%s' found at line %d, column %d");
      FColumnNames.push_back(FToken.Text);
      if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::InsertFieldListEnd);
      if (FToken.TokenType == tktRightParenthesis) break;
      if (FToken.TokenType != tktComma)
        RaiseAtToken(err::InsertListSeparator, "')' or ',' symbol expected, but '%s' found at line %d, column %d");
    }
    if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::InsertFieldListEnd);
  }
  if (IsWord(rwVALUES)) {
    if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::InsertLeftParenthesis);
    if (FToken.TokenType != tktLeftParenthesis)
      RaiseAtToken(err::InsertLeftParenthesis, "'(' symbol expected, but '%s' found at line %d, column %d");
    bool runsAgain = true;
    int32_t parameterValues = 0;
    while (FToken.TokenType == tktLeftParenthesis) {
      const TToken rowStart = FToken;
      auto& row = FRows.emplace_back();
      auto& parameters = FParameterValues.emplace_back();
      for (;;) {
        if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::InsertValuesEnd);
        const TToken first = FToken;
        const int32_t firstNo = FLexer->GetCurrentTokenNo();
        auto value = NewExpression();
        value->ParseForValueExpression(FQuery, FLexer);
        GetCurrentToken();
        if (value->IsEmpty()) RaiseAtToken(30357, "Error parsing parameter '%s' at line %d, column %d");
        const bool single = FLexer->GetCurrentTokenNo() == firstNo + 1;
        const bool parameter = single && first.TokenType == tktParameter && first.ParamValue;
        const bool literal = single && (first.TokenType == tktInt || first.TokenType == tktFloat ||
                                        first.TokenType == tktQuotedString || IsReservedWord(first, rwNULL) ||
                                        IsReservedWord(first, rwTRUE) || IsReservedWord(first, rwFALSE));
        if (!parameter && !literal) runsAgain = false;
        if (parameter) ++parameterValues;
        parameters.push_back(parameter ? first.ParamValue : nullptr);
        row.push_back(std::move(value));
        if (!HasToken()) RaiseAtEnd(err::InsertValuesEnd);
        if (FToken.TokenType == tktRightParenthesis) break;
        if (FToken.TokenType != tktComma)
          RaiseAtToken(err::InsertListSeparator, "')' or ',' symbol expected, but '%s' found at line %d, column %d");
      }
      // Every row, not only the first, must match the column list.
      if (!FColumnNames.empty() && FColumnNames.size() != row.size())
        throw EVldException(err::FieldValueCountMismatch,
                            "Number of field names does not equal the number of field values: %d <> %d. Found at "
                            "line %d, column %d",
                            {static_cast<int64_t>(FColumnNames.size()), static_cast<int64_t>(row.size()),
                             static_cast<int64_t>(rowStart.Line), static_cast<int64_t>(rowStart.Column)});
      GetNextToken();
      if (FToken.TokenType != tktComma) break;
      GetNextToken(TTokenTypes{}, err::InsertValuesEnd, "");
    }
    if (HasToken())
      RaiseAtToken(err::EndOfCommandExpected, "End of SQL command expected, but '%s' found at line %d, column %d");
    FCanRunAgain = runsAgain && CountParameterTokens() == parameterValues;
    return;
  }
  if (FToken.TokenType == tktLeftParenthesis) GetNextToken();
  if (!IsWord(rwSELECT)) RaiseAtToken(err::InsertFieldListEnd, "Unexpected token '%s' found at line %d, column %d");
  FSelectFirstToken = FLexer->GetCurrentTokenNo();
  FSelect = std::make_unique<TVldSQLUnion>(FLexer, FQuery);
  FSelectEndToken = FLexer->GetCurrentTokenNo();
  GetCurrentToken();
  if (FToken.TokenType == tktRightParenthesis) GetNextToken();
  if (HasToken())
    RaiseAtToken(err::EndOfCommandExpected, "End of SQL command expected, but '%s' found at line %d, column %d");
}

namespace {

// The field of the target that column I of a row goes to: the named
// column's, or the I-th without a list of names; -1 beyond the fields.
int32_t InsertTargetField(const std::vector<int32_t>& Targets, size_t I, TVldTable& Table) {
  const int32_t number = Targets.empty() ? static_cast<int32_t>(I) : I < Targets.size() ? Targets[I] : -1;
  return number < Table.FieldCount() ? number : -1;
}

}  // namespace

void TVldSQLInsert::ExecSQL(TVldDataSet* Query, bool, bool, bool& ReadOnly, TVldAO* ParentAO,
                            TVldCursor* ParentCursor) {
  FRowsAffected = 0;
  TVldStatementTable owned;
  TVldTable& table = OpenStatementTable(FDatabaseFileName, FTableName, FInMemory, FPassword, owned);
  std::vector<int32_t> targets;
  for (const std::string& name : FColumnNames) targets.push_back(FieldNumber(table, name));
  if (FSelect) InsertSelectedRows(table, targets, Query, ReadOnly, ParentAO, ParentCursor);
  else InsertValueRows(table, targets);
}

// The rows of VALUES, each value set in its field.
void TVldSQLInsert::InsertValueRows(TVldTable& Table, const std::vector<int32_t>& Targets) {
  const auto insertRows = [&] {
    // A prepared statement run row by row surveys its table once.
    const uint64_t serial = Table.AppendSetupSerial();
    const bool kept = FKeptSurvey && serial != 0 && FKeptSurvey->Serial == serial;
    TDirectRows direct(Table, false, kept ? &FKeptSurvey->Rows : nullptr);
    if (!kept && direct.Direct()) {
      FKeptSurvey = std::make_unique<TKeptSurvey>();
      FKeptSurvey->Serial = Table.AppendSetupSerial();
      FKeptSurvey->Rows = *direct.Survey();
    }
    for (size_t r = 0; r < FRows.size(); ++r) {
      auto& row = FRows[r];
      while (FParameterCopies.size() < row.size()) FParameterCopies.push_back(std::make_unique<TVldVariant>());
      const auto fieldOf = [&](size_t I) {
        return Targets.size() == row.size() ? Targets[I] : static_cast<int32_t>(I);
      };
      // Number columns go into the row being built as bytes, as setting
      // their fields would put them there.
      std::vector<TDirectColumn>* columns = direct.Direct() ? &FKeptSurvey->Columns : nullptr;
      if (columns && (!FKeptSurvey->ColumnsMade || columns->size() != row.size())) {
        std::vector<int32_t> fields(row.size());
        for (size_t i = 0; i < row.size(); ++i) fields[i] = fieldOf(i);
        *columns = DirectColumns(*Table.GetHandle(), fields);
        FKeptSurvey->ColumnsMade = true;
      }
      direct.Put([&] {
        void* const buffer = columns ? Table.AppendedRowBuffer() : nullptr;
        for (size_t i = 0; i < row.size(); ++i) {
          const int32_t field = fieldOf(i);
          if (field >= Table.FieldCount())
            throw EVldException(err::FieldValueCountMismatch,
                                "Number of field names does not equal the number of field values: %d <> %d",
                                {static_cast<int64_t>(Table.FieldCount()), static_cast<int64_t>(row.size())});
          // A parameter that is the whole value is read as it is now: the
          // parse may be that of an earlier run (a null keeps the typed null
          // of its expression).
          // (Setting a field casts the value given: the lexer's value is
          // copied so that it keeps the kind the parse saw.)
          const TVldVariant* parameter = FParameterValues[r][i];
          const TDirectColumn* column = buffer ? &(*columns)[i] : nullptr;
          if (column && parameter && SetDirectAsIs(*column, *parameter, buffer)) continue;
          TVldVariant* value = nullptr;
          if (parameter && !parameter->GetIsNull()) {
            FParameterCopies[i]->Assign(*parameter, true);
            value = FParameterCopies[i].get();
          } else {
            value = row[i]->GetValue(true);
          }
          if (!value)
            throw EVldException(err::ParameterValueUndefined, "Parameter Value undefined (FieldName='%s', Type='%s')",
                                {Table.Fields().Fields(field)->FieldName(), std::string("unknown")});
          if (column && SetDirect(*column, *value, buffer)) continue;
          Table.SetFieldValue(*value, field, false);
        }
      });
      ++FRowsAffected;
    }
  };
  // The rows of a statement go in together or not at all.
  if (FRows.size() >= 2 && InTransaction(Table)) {
    RunInTransaction(*Table.GetHandle(), insertRows);
    return;
  }
  if (FRows.size() < 2 || !CanCancelBatch(*Table.GetHandle())) {
    insertRows();
    return;
  }
  try {
    RunBatch(*Table.GetHandle(), nullptr, err::BatchLockFailed, insertRows);
  } catch (...) {
    // The batch's rows were cancelled with it.
    FRowsAffected = 0;
    throw;
  }
}

// The table a SELECT reads in place is locked for the read: true when it
// was (a result that is no table is read unlocked).
bool TVldSQLInsert::LockSelectSource() {
  TVldAO* const root = FSelect->GetRoot();
  if (!root->IsTable()) return false;
  bool locked = false;
  for (int32_t attempt = 0; attempt < FSelect->LockRetries && !locked; ++attempt) {
    locked = root->LockTables();
    if (locked) break;
    if (!root->UnlockTables()) throw EVldException(err::CannotUnlockCommandTable, "Cannot unlock table");
    if (attempt + 1 < FSelect->LockRetries) platform::Sleep(static_cast<uint32_t>(FSelect->LockRetryDelayMs));
  }
  if (!locked) throw EVldException(err::TableLocked, "Table is locked");
  return true;
}

// The rows of a SELECT's result that is a copy: columns of one type and
// size move as bytes, whole rows where every column does.
void TVldSQLInsert::CopySelectedRows(TVldTable& Source, TVldTable& Table, const std::vector<int32_t>& Targets) {
  TVldVariant value;
  const int32_t columns = Source.FieldCount();
  // A column whose two fields have one type and size (no BLOB) moves
  // as bytes; any other goes through a variant, as a value set by hand.
  std::vector<TVldDataSet::TVldColumnCopy> copies(static_cast<size_t>(std::max(columns, 0)));
  const TVldFieldDefs* visible = Source.GetHandle() ? Source.GetHandle()->FieldDefs.get() : nullptr;
  for (int32_t i = 0; i < columns; ++i) {
    const int32_t target = InsertTargetField(Targets, static_cast<size_t>(i), Table);
    if (target < 0 || !visible || i >= visible->GetCount()) continue;
    const int32_t base = visible->GetFieldDef(i)->BaseFieldNo;
    copies[static_cast<size_t>(i)] = Source.PrepareColumnCopy(base >= 0 ? base : i, Table, target);
  }
  TDirectRows direct(Table, true);
  // Stored rows whose every column moves as bytes are read a record
  // page at a time, as an UPDATE's scan reads them, and each row is
  // built from its bytes.
  bool allBytes = direct.Direct();
  for (int32_t i = 0; allBytes && i < columns; ++i)
    allBytes = InsertTargetField(Targets, static_cast<size_t>(i), Table) < 0 || copies[static_cast<size_t>(i)].Bytes;
  const TRowMoves moves(copies);
  TVldLocalCursor* data = allBytes ? Source.GetHandle() : nullptr;
  const auto* disk = data ? dynamic_cast<const TVldDiskTableData*>(data->GetTableData()) : nullptr;
  const size_t rowSize = data ? static_cast<size_t>(std::max(data->RecordDataSize, 0)) : 0;
  if (disk && rowSize > 0 && !disk->HasBlobFields()) {
    std::vector<TVldPageItemID> ids;
    TKeptScanBytes kept(true);
    bool read = false;
    size_t stride = rowSize;
    {
      TTableDataHold hold(*data);
      read = ReadViewRows(Source, *data, rowSize, ids, kept.Bytes, &stride);
    }
    if (read) {
      // Every Source row is read: the target's lock is taken once for
      // all the writes, not at every step of every row (and no other
      // table's lock is wanted while it is held).
      TVldRowsHold hold(*Table.GetHandle());
      for (size_t r = 0; r < ids.size(); ++r) {
        const uint8_t* row = kept.Bytes.data() + r * stride;
        direct.Put([&] { moves.Move(row, Table.AppendedRowBuffer()); });
        ++FRowsAffected;
      }
      return;
    }
  }
  // The Source's window is read by nothing else: its steps need none of
  // the window's bookkeeping (ScanNext takes Next where they would).
  Source.First();
  for (bool more = !Source.Eof(); more; more = Source.ScanNext()) {
    if (allBytes) {
      direct.Put([&] {
        const void* from = Source.BrowsedRowBuffer();
        if (!from) RaiseNilPointer(err::LocalCursorNil);
        moves.Move(static_cast<const uint8_t*>(from), Table.AppendedRowBuffer());
      });
      ++FRowsAffected;
      continue;
    }
    direct.Put([&] {
      for (int32_t i = 0; i < columns; ++i) {
        const int32_t target = InsertTargetField(Targets, static_cast<size_t>(i), Table);
        if (target < 0) continue;
        if (copies[static_cast<size_t>(i)].Bytes) {
          Source.CopyColumn(copies[static_cast<size_t>(i)], Table);
          continue;
        }
        value.Clear();
        Source.GetFieldValue(value, i, false);
        Table.SetFieldValue(value, target, false);
      }
    });
    ++FRowsAffected;
  }
}

// The rows of the SELECT, read from its result (a copy) or kept as values
// first (a table read in place).
void TVldSQLInsert::InsertSelectedRows(TVldTable& Table, const std::vector<int32_t>& Targets, TVldDataSet* Query,
                                       bool& ReadOnly, TVldAO* ParentAO, TVldCursor* ParentCursor) {
  // A query over the target itself must see none of the new rows: its
  // result is a copy, read as the rows are written (and a table read in
  // place would be read to its end first). A plain query whose text names
  // nothing that could be the target may read its table in place while
  // the rows are written.
  const bool apart = !SelectMustBeCopied(FTableName);
  FSelect->ExecSQL(Query, false, apart, ReadOnly, ParentAO, ParentCursor);
  TVldTable& source = *FSelect->GetResultDataset();
  const bool copied = apart || !FSelect->GetRoot()->IsTable();
  // A table read in place keeps its shared lock while it is read, as a
  // copy of it would have while it was made.
  TVldAO* const root = FSelect->GetRoot();
  const bool sourceLocked = LockSelectSource();
  struct TUnlock {
    TVldAO* Root;
    bool Locked;
    ~TUnlock() {
      if (!Locked) return;
      try {
        Root->UnlockTables();
      } catch (...) {
      }
    }
  } unlock{root, sourceLocked};
  std::vector<std::vector<std::unique_ptr<TVldVariant>>> rows;
  if (!copied) {
    for (source.First(); !source.Eof(); source.Next()) {
      auto& row = rows.emplace_back();
      for (int32_t i = 0; i < source.FieldCount(); ++i) {
        row.push_back(std::make_unique<TVldVariant>());
        source.GetFieldValue(*row.back(), i, false);
      }
    }
  }
  auto write = [&] {
    if (copied) {
      CopySelectedRows(source, Table, Targets);
      return;
    }
    TDirectRows direct(Table, true);
    for (auto& row : rows) {
      direct.Put([&] {
        for (size_t i = 0; i < row.size(); ++i) {
          const int32_t target = InsertTargetField(Targets, i, Table);
          if (target < 0) continue;
          Table.SetFieldValue(*row[i], target, false);
        }
      });
      ++FRowsAffected;
    }
  };
  if (InTransaction(Table)) {
    RunInTransaction(*Table.GetHandle(), write);
    return;
  }
  if (!CanCancelBatch(*Table.GetHandle())) {
    write();
    return;
  }
  try {
    RunBatch(*Table.GetHandle(), nullptr, err::BatchLockFailed, write);
  } catch (...) {
    // The batch's rows were cancelled with it.
    FRowsAffected = 0;
    throw;
  }
}

bool TVldSQLInsert::SelectMustBeCopied(const std::string& Name) const {
  const int32_t position = FLexer->GetCurrentTokenNo();
  bool named = false;
  TToken token;
  for (int32_t i = FSelectFirstToken; !named && i < FSelectEndToken && FLexer->SetCurrentTokenNo(i, token); ++i) {
    switch (token.TokenType) {
      case tktString:
      case tktQuotedString:
      case tktBracketedString:
      case tktReservedWord:
        // An order, DISTINCT or TOP is that of a copy.
        named = SameTextOf(token.Text, Name) || token.ReservedWord == rwORDER || token.ReservedWord == rwDISTINCT ||
                token.ReservedWord == rwTOP;
        break;
      case tktParameter:
        named = !token.ParamValue || (!token.ParamValue->GetIsNull() && token.ParamValue->IsStringDataType() &&
                                      SameTextOf(token.ParamValue->GetDataAsString(), Name));
        break;
      default: break;
    }
  }
  FLexer->SetCurrentTokenNo(position);
  return named || FSelectEndToken <= FSelectFirstToken;
}

// --- UPDATE -------------------------------------------------------------------------------------

TVldSQLUpdate::TVldSQLUpdate(TVldLexer* Lexer, TVldDataSet* Query) : TVldSQLCommand(Lexer, Query) { Parse(); }
TVldSQLUpdate::~TVldSQLUpdate() = default;

void TVldSQLUpdate::Parse() {
  if (!GetCurrentToken()) throw EVldException(30216, "Blank SQL command");
  const TToken start = FToken;
  if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::UpdateTableExpected);
  ParseTableNameToken(err::UpdateTableExpected, FDatabaseFileName, FTableName, FInMemory, FPassword, FAlias);
  if (!IsWord(rwSET)) RaiseExpectedToken(30220, "SET");
  // A column of the SET list may be qualified by the name the table goes
  // by in the statement: its alias when it has one (the alias hides the
  // table's name, as in a query), else its name.
  const auto checkQualifier = [&](const std::string& Qualifier) {
    if (FAlias.empty() ? SameTextOf(Qualifier, FTableName) : SameTextOf(Qualifier, FAlias)) return;
    throw EVldException(
        err::TableReferenceInvalid, "Invalid table name in reference. Table name = %s, table alias = %s, tname = %s",
        {platform::AnsiUpperCase(FTableName), platform::AnsiUpperCase(FAlias), platform::AnsiUpperCase(Qualifier)});
  };
  const auto checkValueQualifiers = [&](TVldExprNode* Node) {
    std::vector<TVldExprNode*> nodes{Node};
    while (!nodes.empty()) {
      TVldExprNode* node = nodes.back();
      nodes.pop_back();
      if (!node) continue;
      if (const TVldExprNodeField* field = node->AsField(); field && !field->TableName.empty())
        checkQualifier(field->TableName);
      for (const auto& operand : node->Operands) nodes.push_back(operand.get());
    }
  };
  TToken next;
  FLexer->LookNextToken(next);
  if (next.TokenType == tktLeftParenthesis) {
    GetNextToken();
    for (;;) {
      GetNextToken({tktString, tktQuotedString, tktBracketedString, tktReservedWord}, err::UpdateFieldExpected,
                   "Field name expected, but '%s' found at line %d, column %d");
      FColumnNames.push_back(FToken.Text);
      GetNextToken(TTokenTypes{}, err::UpdateFieldListSeparator, "");
      if (FToken.TokenType == tktDot) {
        checkQualifier(FColumnNames.back());
        GetNextToken({tktString, tktQuotedString, tktBracketedString, tktReservedWord}, err::UpdateFieldExpected,
                     "Field name expected, but '%s' found at line %d, column %d");
        FColumnNames.back() = FToken.Text;
        GetNextToken(TTokenTypes{}, err::UpdateFieldListSeparator, "");
      }
      if (FToken.TokenType == tktRightParenthesis) break;
      if (FToken.TokenType != tktComma)
        RaiseAtToken(err::UpdateFieldListSeparator, "')' or ',' symbol expected, but '%s' found at line %d, column %d");
    }
    if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::UpdateEqualsExpected);
    if (!IsSymbol("=")) RaiseExpectedToken(err::UpdateEqualsExpected, "=");
    if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::UpdateUnexpectedEnd);
    FRowSubquery = NewExpression();
    FRowSubquery->ParseForRowSubqueryExpression(FQuery, FLexer);
    GetCurrentToken();
    if (FRowSubquery->IsEmpty())
      RaiseAtToken(err::UpdateValueExpected, "Expression expected, but '%s' found at line %d, column %d");
  }
  for (; !FRowSubquery;) {
    if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::UpdateUnexpectedEnd);
    if (FToken.TokenType != tktString && FToken.TokenType != tktQuotedString &&
        FToken.TokenType != tktBracketedString && FToken.TokenType != tktReservedWord)
      RaiseAtToken(err::UpdateFieldExpected, "Field name expected, but '%s' found at line %d, column %d");
    std::string column = FToken.Text;
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    if (FToken.TokenType == tktDot) {
      checkQualifier(column);
      GetNextToken(TTokenTypes{}, err::TokenMissing, "");
      column = FToken.Text;
      GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    }
    if (!IsSymbol("=")) RaiseExpectedToken(err::UpdateFieldExpected, "=");
    if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::UpdateUnexpectedEnd);
    auto value = NewExpression();
    value->ParseForValueExpression(FQuery, FLexer);
    GetCurrentToken();
    if (value->IsEmpty())
      RaiseAtToken(err::UpdateValueExpected, "Expression expected, but '%s' found at line %d, column %d");
    // So may a column the value reads; one inside a subquery is checked
    // where the subquery binds it (its own tables come first).
    checkValueQualifiers(value->RootNode.get());
    FColumnNames.push_back(column);
    FValues.push_back(std::move(value));
    if (FToken.TokenType != tktComma) break;
  }
  if (HasToken() && !IsWord(rwWHERE))
    RaiseAtToken(err::UpdateValueExpected, "End of SQL command expected, but '%s' found at line %d, column %d");
  // select * from [MEMORY] [file .] table [alias] [PASSWORD '...'] and the
  // statement's tokens from WHERE on. The password stays in these tokens,
  // in memory only.
  FSelectLexer = std::make_unique<TVldLexer>("", nullptr);
  FSelectLexer->AddCommand();
  const int32_t line = start.Line, col = start.Column;
  FSelectLexer->AddToken(MakeToken(tktReservedWord, rwSELECT, "select", line, col));
  FSelectLexer->AddToken(MakeToken(tktString, rwNone, "*", line, col));
  FSelectLexer->AddToken(MakeToken(tktReservedWord, rwFROM, "from", line, col));
  if (FInMemory) FSelectLexer->AddToken(MakeToken(tktReservedWord, rwMEMORY, "MEMORY", line, col));
  if (!FDatabaseFileName.empty()) {
    FSelectLexer->AddToken(MakeToken(tktQuotedString, rwNone, FDatabaseFileName, line, col));
    FSelectLexer->AddToken(MakeToken(tktDot, rwNone, ".", line, col));
  }
  FSelectLexer->AddToken(MakeToken(tktBracketedString, rwNone, FTableName, line, col));
  if (!FAlias.empty()) FSelectLexer->AddToken(MakeToken(tktBracketedString, rwNone, FAlias, line, col));
  if (!FPassword.empty()) {
    FSelectLexer->AddToken(MakeToken(tktReservedWord, rwPASSWORD, "PASSWORD", line, col));
    FSelectLexer->AddToken(MakeToken(tktQuotedString, rwNone, FPassword, line, col));
  }
  for (bool more = HasToken(); more; more = GetNextToken()) FSelectLexer->AddToken(FToken);
  FSelectLexer->SetCurrentTokenNo(0);
  FSelect = std::make_unique<TVldSQLUnion>(FSelectLexer.get(), FQuery);
  TToken rest;
  if (FSelectLexer->GetCurrentToken(rest)) RaiseAt20260(rest);
}

// What one run of an UPDATE edits its rows with: the target, its columns,
// the way each value reaches the row, and the values of the row in hand.
struct TVldSQLUpdate::TRowEdit {
  TRowEdit(TVldTable& Target, TVldLocalCursor& Handle) : Target(Target), Handle(Handle) {}
  TVldTable& Target;
  TVldLocalCursor& Handle;  // the target's cursor
  std::vector<int32_t> Fields;
  // A column of a fixed-size number type takes a value of its own type as
  // its bytes, straight into the row: what setting the field would do,
  // without finding the field again for each row.
  std::vector<TDirectColumn> Direct;
  TColumnStep Step;
  std::vector<TVldVariant> Values;
  // The values are bound to the edit buffer once: each row is edited in
  // the same one.
  void* BoundRow = nullptr;
};

namespace {

// The rows of an UPDATE's query (Result, Data its cursor), found before any
// is written: a row that an update moves within the query's order or out
// of its filter is met once. Rows are kept by their record ids, not by a
// bookmark vector each. The scan's bytes of each row (RowSize of them), up
// to a bound, spare its edit a read while nothing else has changed the
// table since (the cursor checks): Scanned gets them for the first rows,
// whose number is returned.
size_t FindRowsToUpdate(TVldTable& Result, TVldLocalCursor& Data, TVldTable& Target, size_t RowSize, bool PlainRows,
                        std::vector<TVldPageItemID>& Rows, TScanBytes& Scanned) {
  // A filtered view gives its rows with their bytes a record page at a
  // time; one whose records cannot be read so lists them from its record
  // bitmap without reading them: each is read once, by its edit.
  // Otherwise the result is stepped and the bytes it read are kept for
  // the edits.
  if (PlainRows && ReadViewRows(Result, Data, RowSize, Rows, Scanned)) {
    Target.BeginScannedRows(Result);
    return Rows.size();
  }
  if (Data.ListViewRecords(Rows)) return 0;
  size_t scannedRows = 0;
  Rows.clear();
  Result.First();
  Target.BeginScannedRows(Result);
  for (; !Result.Eof(); Result.Next()) {
    Rows.push_back(Data.GetBookmark(Result.ActiveBuffer()));
    const void* row = Result.BrowsedRowBuffer();
    if (row && RowSize > 0 && scannedRows + 1 == Rows.size() && Scanned.size() + RowSize <= kScannedBytesBound) {
      Scanned.insert(Scanned.end(), static_cast<const uint8_t*>(row), static_cast<const uint8_t*>(row) + RowSize);
      ++scannedRows;
    }
  }
  return scannedRows;
}

// Runs an UPDATE's edits (Update) on the target's cursor Cursor, Data the
// cursor of its query. Only a batch can be taken back; elsewhere an attempt
// that failed half-way has written rows that a second one would change
// again. RowsAffected is cleared when an attempt is cancelled.
template <class Body>
void RunUpdateAttempts(TVldTable& Target, TVldLocalCursor& Data, int32_t& RowsAffected, Body&& Update) {
  TVldLocalCursor& cursor = *Target.GetHandle();
  if (InTransaction(Target)) {
    RunInTransaction(cursor, Update);
    return;
  }
  if (!CanCancelBatch(cursor)) {
    Update();
    return;
  }
  // Another attempt waits out other sessions' locks, which only a table of
  // a database file knows.
  const int32_t attempts = dynamic_cast<TVldDiskTableData*>(cursor.GetTableData()) ? kUpdateAttempts : 1;
  for (int32_t attempt = 1;; ++attempt) {
    {
      TBatchLocks locks(cursor, &Data, err::BatchTableLocked);
      cursor.BeginBatchUpdate();
      try {
        Update();
        cursor.EndBatchUpdate();
        return;
      } catch (...) {
        cursor.CancelBatchUpdate();
        // Rows of a cancelled attempt are not affected.
        RowsAffected = 0;
        if (attempt >= attempts || !AnotherSessionMayClear(std::current_exception())) throw;
      }
    }
    Data.UnlockTableData();
    platform::Sleep(kUpdateRetryDelay);
    Data.LockTableData();
  }
}

}  // namespace

void TVldSQLUpdate::ExecSQL(TVldDataSet* Query, bool IsRoot, bool, bool& ReadOnly, TVldAO* ParentAO,
                            TVldCursor* ParentCursor) {
  FRowsAffected = 0;
  // The query's table is one of its own, kept apart from the statement's.
  FSelect->SetKeptTables(FKeptTables, FKeptSlot + "u" + std::to_string(FCommandNo) + "/");
  FSelect->ExecSQL(Query, IsRoot, true, ReadOnly, ParentAO, ParentCursor);
  if (!FSelect->GetRoot()->IsTable()) RaiseNilPointer(err::SubqueryTableNil);
  TVldTable& result = *FSelect->GetResultDataset();
  TVldStatementTable owned;
  TVldTable& target = OpenStatementTable(FDatabaseFileName, FTableName, FInMemory, FPassword, owned);
  TRowEdit edit(target, *target.GetHandle());
  for (const std::string& name : FColumnNames) edit.Fields.push_back(FieldNumber(target, name));
  // The values' subqueries read the row being updated by the one name
  // the table goes by here.
  TVldCursorName targetName(&edit.Handle, FAlias.empty() ? FTableName : FAlias);
  BindRowEdit(edit);
  TVldLocalCursor& data = *result.GetHandle();
  TTableDataHold hold(data);
  RunUpdateAttempts(target, data, FRowsAffected, [&] { UpdateRows(edit, result); });
}

void TVldSQLUpdate::BindRowEdit(TRowEdit& Edit) {
  for (auto& value : FValues) value->AssignCursor(&Edit.Handle, nullptr, nullptr);
  if (FRowSubquery) FRowSubquery->AssignCursor(&Edit.Handle, nullptr, nullptr);
  Edit.Direct = DirectColumns(Edit.Handle, Edit.Fields);
  if (FValues.size() == 1 && !FRowSubquery)
    Edit.Step = ColumnStepOf(FValues[0]->RootNode.get(), Edit.Direct[0], &Edit.Handle);
}

void TVldSQLUpdate::UpdateRows(TRowEdit& Edit, TVldTable& Result) {
  FRowsAffected = 0;
  Edit.Values = std::vector<TVldVariant>(FColumnNames.size());
  Edit.BoundRow = nullptr;
  TVldTable& target = Edit.Target;
  TVldLocalCursor& data = *Result.GetHandle();
  const size_t rowSize = static_cast<size_t>(std::max(data.RecordDataSize, 0));
  const auto* disk = dynamic_cast<const TVldDiskTableData*>(data.GetTableData());
  const bool plainRows = rowSize > 0 && disk && !disk->HasBlobFields();
  // A table of a database of one process whose filter tests each row by
  // the row alone is edited a stretch of rows at a time, as the filter's
  // walk finds them, while their pages are still in the cache.
  if (plainRows && Edit.Handle.Session && !Edit.Handle.Session->MultiUser && FilterReadsRowAlone(data)) {
    Result.First();
    if (Result.Eof() || data.StoreWalkState() != TVldStoreWalk::None) {
      target.BeginUpdateRows(&Edit.Fields);
      TUpdateRowsEnd end{target};
      if (Result.Eof()) return;
      target.BeginScannedRows(Result);
      EditAsWalked(Result, data, rowSize,
                   [&](const TVldPageItemID& Row, const void* Scanned) { EditRow(Edit, Row, Scanned); });
      return;
    }
  }
  std::vector<TVldPageItemID> rows;
  TKeptScanBytes kept;
  const size_t scannedRows = FindRowsToUpdate(Result, data, target, rowSize, plainRows, rows, kept.Bytes);
  // The query reads the target table itself: its bookmarks are the
  // target's.
  target.BeginUpdateRows(&Edit.Fields);
  TUpdateRowsEnd end{target};
  for (size_t rowNo = 0; rowNo < rows.size(); ++rowNo)
    EditRow(Edit, rows[rowNo], rowNo < scannedRows ? kept.Bytes.data() + rowNo * rowSize : nullptr);
}

// Each row is read once, under its edit's locks, and edited in a buffer of
// the target's own (or taken from Scanned, the bytes the query's scan read
// of it, while nothing else has changed the table since): the values read
// it, the fields are set in it. Only the statement's columns change in
// each row.
void TVldSQLUpdate::EditRow(TRowEdit& Edit, const TVldPageItemID& Row, const void* Scanned) {
  TVldTable& target = Edit.Target;
  target.StartUpdatedRow(Row, Scanned);
  try {
    void* const row = target.UpdatedRowBuffer();
    if (Edit.Step.Constant && StepColumn(Edit.Step, row)) {
      target.PostUpdatedRow();
      ++FRowsAffected;
      return;
    }
    if (const TVldVariant* lone = ReadRowValues(Edit, row)) {
      // The value may be the column's own bytes (SET X = X).
      TVldRowWriter(row).SetBytesOverlapping(Edit.Direct[0], lone->GetData());
    } else {
      for (size_t i = 0; i < Edit.Values.size(); ++i)
        if (!SetDirect(Edit.Direct[i], Edit.Values[i], row))
          target.SetFieldValue(Edit.Values[i], Edit.Fields[i], false);
    }
    target.PostUpdatedRow();
  } catch (...) {
    target.CancelUpdatedRow();
    throw;
  }
  ++FRowsAffected;
}

// Every value reads the row as it was before the statement: all are
// computed, from the record being edited, before any is written.
const TVldVariant* TVldSQLUpdate::ReadRowValues(TRowEdit& Edit, void* Row) {
  TVldLocalCursor& handle = Edit.Handle;
  std::vector<TVldVariant>& values = Edit.Values;
  void* saved = handle.CurrentRecordBuffer;
  handle.CurrentRecordBuffer = Row;
  // A value each row gives again keeps its buffer from the row before (a
  // copy as long as the one held reuses it); one a row may leave unset
  // starts null.
  const size_t given = FRowSubquery ? 0 : std::min(FValues.size(), values.size());
  for (size_t i = given; i < values.size(); ++i) values[i].Clear();
  // A lone value of its column's own type goes into the row without a
  // copy: no other value is left to read the row as it was.
  const TVldVariant* lone = nullptr;
  try {
    if (Row != Edit.BoundRow) {
      if (FRowSubquery) FRowSubquery->AssignCursorBuffer(Row, false);
      for (auto& value : FValues) value->AssignCursorBuffer(Row, false);
      Edit.BoundRow = Row;
    }
    if (FRowSubquery) {
      // The subquery runs again for this row; a column beyond its result
      // gets null.
      FRowSubquery->ResetSubqueryFieldValues();
      for (size_t i = 0; i < values.size(); ++i)
        if (TVldVariant* value = FRowSubquery->GetSubqueryFieldValue(static_cast<int32_t>(i)))
          values[i].Assign(*value, true);
    }
    for (size_t i = 0; i < FValues.size(); ++i) {
      TVldVariant* value = FValues[i]->GetValue(true);
      if (!value)
        throw EVldException(err::ParameterValueUndefined, "Parameter Value undefined (FieldName='%s', Type='%s')",
                            {FColumnNames[i], std::string("unknown")});
      if (FValues.size() == 1 && !FRowSubquery && FitsDirect(Edit.Direct[0], *value)) lone = value;
      else values[i].Assign(*value, true);
    }
  } catch (...) {
    handle.CurrentRecordBuffer = saved;
    throw;
  }
  handle.CurrentRecordBuffer = saved;
  return lone;
}

// --- DELETE -------------------------------------------------------------------------------------

TVldSQLDelete::TVldSQLDelete(TVldLexer* Lexer, TVldDataSet* Query) : TVldSQLCommand(Lexer, Query) { Parse(); }
TVldSQLDelete::~TVldSQLDelete() = default;

void TVldSQLDelete::Parse() {
  GetCurrentToken();
  const TToken start = FToken;
  if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(30224);
  // DELETE FROM t WHERE c is the query SELECT * FROM t WHERE c.
  FSelectLexer = std::make_unique<TVldLexer>("", nullptr);
  FSelectLexer->AddCommand();
  FSelectLexer->AddToken(MakeToken(tktReservedWord, rwSELECT, "select", start.Line, start.Column));
  FSelectLexer->AddToken(MakeToken(tktString, rwNone, "*", start.Line, start.Column));
  for (bool more = true; more; more = GetNextToken()) FSelectLexer->AddToken(FToken);
  FSelectLexer->SetCurrentTokenNo(0);
  FSelect = std::make_unique<TVldSQLUnion>(FSelectLexer.get(), FQuery);
  TToken rest;
  if (FSelectLexer->GetCurrentToken(rest)) RaiseAt20260(rest);
}

void TVldSQLDelete::ExecSQL(TVldDataSet* Query, bool IsRoot, bool, bool& ReadOnly, TVldAO* ParentAO,
                            TVldCursor* ParentCursor) {
  FRowsAffected = 0;
  // The query's table is one of its own, kept apart from the statement's.
  FSelect->SetKeptTables(FKeptTables, FKeptSlot + "d" + std::to_string(FCommandNo) + "/");
  FSelect->ExecSQL(Query, IsRoot, true, ReadOnly, ParentAO, ParentCursor);
  if (!FSelect->GetRoot()->IsTable()) RaiseNilPointer(err::SubqueryTableNil);
  // The result is the table itself through the query's filter: deleting
  // its current row shows the next one.
  TVldTable& result = *FSelect->GetResultDataset();
  TVldLocalCursor& cursor = *result.GetHandle();
  TTableDataHold hold(cursor);
  auto erase = [&] {
    for (result.First(); !result.Eof();) {
      result.Delete();
      ++FRowsAffected;
    }
  };
  auto* disk = dynamic_cast<TVldDiskTableData*>(cursor.GetTableData());
  // Every row of a table goes at once when nothing could tell the
  // difference: no other cursor of the process has the table open, and no
  // other session can be editing it (the exclusive-intent lock keeps out
  // their edits and record locks).
  const bool wholeTable = disk && DeletesEveryRow() && disk->GetCursors().size() == 1 &&
                          disk->GetCursors().front() == &cursor;
  auto eraseAll = [&] {
    FRowsAffected = disk->DeleteAllRecords(cursor);
    result.First();
  };
  // Under a lock that keeps every other session's changes out (the
  // batch's read-write lock, a transaction's exclusive-intent lock) and
  // with the table data held against the process's other cursors, the
  // rows the query finds stay as found: they are listed and deleted by
  // their ids, not read again to be compared nor to find the next row, in
  // runs that each index takes in its key order. A view with a bitmap is
  // listed from it a run at a time, each run deleted before the next is
  // listed, so that no list of all its rows is held; should the bitmap be
  // gone half-way, the rows still in the view are found by stepping it.
  auto eraseFound = [&] {
    std::vector<TVldPageItemID> rows;
    const auto eraseListed = [&] {
      int64_t deleted = 0;
      cursor.InternalDeleteFoundRows(rows, deleted);
      FRowsAffected += deleted;
      Check(cursor.Result, cursor.ErrorText);
    };
    const size_t run = cursor.DeleteRunRows();
    bool listed = cursor.ListViewRecords(rows, run);
    while (listed && rows.size() == run) {
      eraseListed();
      const TVldPageItemID last = rows.back();
      listed = cursor.ListViewRecords(rows, run, &last);
    }
    if (!listed) {
      rows.clear();
      for (result.First(); !result.Eof(); result.Next())
        rows.push_back(cursor.GetBookmark(result.ActiveBuffer()));
    }
    eraseListed();
    result.First();
  };
  if (InTransaction(result)) {
    // The lock is the one a row's delete would take, kept to the commit.
    if (disk && cursor.LockTable(ltXIRW, 1, 0, false)) {
      RunInTransaction(cursor, [&] {
        if (wholeTable) eraseAll();
        else eraseFound();
      });
    } else {
      RunInTransaction(cursor, erase);
    }
    return;
  }
  if (!CanCancelBatch(cursor)) {
    erase();
    return;
  }
  try {
    TBatchLocks locks(cursor, &cursor, err::BatchTableLocked);
    cursor.BeginBatchUpdate();
    try {
      if (!disk) erase();
      else if (wholeTable && locks.HasExclusiveIntent()) eraseAll();
      else eraseFound();
      cursor.EndBatchUpdate();
    } catch (...) {
      cursor.CancelBatchUpdate();
      throw;
    }
  } catch (...) {
    // The batch's rows were cancelled with it.
    FRowsAffected = 0;
    throw;
  }
}

bool TVldSQLDelete::DeletesEveryRow() const {
  // select * from [MEMORY] [file .] table [alias] [PASSWORD p]: names,
  // those two words and a dot only.
  const int32_t position = FSelectLexer->GetCurrentTokenNo();
  bool every = true;
  TToken token;
  for (int32_t i = 2; every && FSelectLexer->SetCurrentTokenNo(i, token); ++i) {
    switch (token.TokenType) {
      case tktString:
      case tktQuotedString:
      case tktBracketedString:
      case tktParameter:
      case tktDot: break;
      case tktReservedWord:
        every = token.ReservedWord == rwMEMORY || token.ReservedWord == rwPASSWORD ||
                (i == 2 && token.ReservedWord == rwFROM);
        break;
      default: every = false;
    }
  }
  FSelectLexer->SetCurrentTokenNo(position);
  return every;
}

}  // namespace valdrin
