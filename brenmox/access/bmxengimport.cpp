// Import of a foreign table (separated text, dBase file) into a table
// handle. One loop serves every format; the exported functions only make
// and set up the foreign table.
//
// A copy import (tbmCopy) empties the table and fills it inside one
// transaction of the session: a failed or broken copy undoes both, so the
// table keeps its old content.

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxdbase.h"
#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxextbmx.h"
#include "brenmox/access/bmxexttable.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

namespace {

using bmxexttable::ETable;
using bmxexttable::TExternalTable;

// The common answer for nearly all failures of an import; the reason is left in the session's last
// error.
constexpr int16_t ImportFailed = -205;
// Kept apart so that a caller can tell a table it may not change from an import that went wrong.
constexpr int16_t ImportReadOnly = -30;

// Without a map, column 3 takes foreign column 3. A map is an array from 0 with foreign numbers
// from 1, and it needs an entry for each column of the table, since TImportColumns::Set asks for
// all of them.
int16_t ImpMapEntry(const int16_t* columnMap, int32_t column) {
  return columnMap ? columnMap[column - 1] : int16_t(column);
}

// Sets a column of the record being appended from its foreign text: 0 or
// the engine's negative answer.
int16_t ImpSetColumn(TBmxRelation& relation, TBmxAccessor& accessor, int32_t column, const std::u16string& text) {
  const int16_t type = relation.GetDataType(column);
  // Memos are written through the accessor and not into the record's bytes like other columns.
  // Empty memo texts are skipped, and blobs are not imported from text at all.
  if (type == bctMemo) return text.empty() ? int16_t(0) : accessor.SetMemo(column, platform::WideToAnsi(text));
  if (type == bctWideMemo) return text.empty() ? int16_t(0) : accessor.SetWideMemo(column, text);
  if (type == bctBlob) return 0;
  return relation.SetAsStringW(accessor.GetRecordSpan(), column, text.empty(), text);
}

// The record of the handle's index order whose key equals the new
// record's: its number, 0 without one or without an index order.
int32_t ImpFindMatch(TBmxCursor& cursor, TBmxRelation& relation, TBmxAccessor& accessor) {
  if (accessor.GetAccessType() != IndexZgr) return 0;
  const uint8_t indexNo = accessor.GetIndexNo();
  TBmxIndexFile* index = relation.GetIndexFile(indexNo);
  if (!index) return 0;
  const TRecordBuffer record = accessor.GetRecordSpan();
  // The key is computed from a copy of the record, so the pending record in the accessor stays out
  // of the calculation.
  const std::vector<uint8_t> copy(record.begin(), record.end());
  // Room for the stored key, at least 4 bytes, and 8 more: a key size of 20 gives 28 bytes, a size
  // of 2 gives 12.
  std::vector<uint8_t> key(std::size_t(std::max(index->GetStoredKeySize(), 4)) + 8, 0);
  relation.CalcIndexInfo(TConstRecordBuffer(copy.data(), copy.size()), index->GetIV(), key.data(), 0);
  // A second accessor does the search because the cursor's own one is holding the appended record,
  // which moving to another record would disturb.
  TBmxAccessor finder(cursor.GetSessionHandle(), cursor.GetRltnIdx(), "Import_Temp");
  bool exact = true;
  const int32_t found = finder.LocateRecord2(indexNo, key.data(), exact);
  // A search may end on a record whose key merely lies near; that counts as no match.
  return found > 0 && exact ? found : 0;
}

// The condition in the language's code: empty for none. False when it does
// not compile or reads another table.
bool TranslateImportCondition(TBmxCursor& cursor, TBmxCoreCoder* coder, TBmxCoreSolver* solver,
                              const std::string& condition, std::string& code) {
  // Empty code is later read as "take each row", so no coder or solver is needed in this case.
  if (condition.empty()) return true;
  TBmxRltnIdxSet used;
  TBmxRltnIdxSet own;
  own.set(cursor.GetRltnIdx());
  // The last test removes the table's own bit from the relations used: with own 3 and used 3 and
  // 5, relation 5 is left over and the condition is refused. A condition that reads no table
  // passes.
  return coder && solver &&
         coder->Transform(0, cursor.GetRltnIdx(), code, used, platform::AnsiToWide(condition)) == 0 &&
         !(used & ~own).any();
}

// A row's texts into the record being appended or edited.
struct TImportColumns {
  // Holds references to objects of the running import, so it must not outlive the loop that made
  // it. Set may run twice for one row, first into the appended record and then into the matched
  // one; the foreign table must stay on that row in between.
  TExternalTable& External;
  TBmxRelation& Relation;
  TBmxAccessor& Accessor;
  const int16_t* ColumnMap;
  int32_t Columns;
  int32_t ForeignColumns;
  bool TakeRecordIds;
  bool Ansi;
  // The text of the column set last, for the failure's message.
  std::string& LastField;

  int16_t Set() {
    for (int32_t column = 1; column <= Columns; ++column) {
      const int16_t m = ImpMapEntry(ColumnMap, column);
      // A map entry of 0, or one beyond the foreign columns, leaves the table's column untouched.
      if (m < 1 || m > ForeignColumns) continue;
      const int16_t type = Relation.GetDataType(column);
      // Automatic numbers are taken from the foreign row if the caller asked for it; otherwise the
      // column is left alone.
      if (!TakeRecordIds && type == bctAutoInc) continue;
      // A table of 8-bit text gives it as it holds it: for every column
      // but the wide ones the engine takes 8-bit text anyway.
      if (Ansi && type != bctWideString && type != bctWideMemo && type != bctBlob && type != 14 && type != 15) {
        // Foreign columns count from 0 and map entries from 1. The text lands in LastField before
        // it is stored, so after a failure the message shows the value that was refused.
        External.GetFieldAnsi(m - 1, LastField);
        const int16_t r = type == bctMemo ? (LastField.empty() ? int16_t(0) : Accessor.SetMemo(column, LastField))
                                          : Relation.SetAsStringA(Accessor.GetRecordSpan(), column,
                                                                  LastField.empty(), LastField);
        if (r < 0) return r;
        continue;
      }
      const std::u16string text = External.GetFieldString(m - 1);
      LastField = platform::WideToAnsi(text);
      const int16_t r = ImpSetColumn(Relation, Accessor, column, text);
      if (r < 0) return r;
    }
    return 0;
  }
};

// A wanted row, filled into the appended record, placed as the mode says:
// appended, or put over (or deleting) the record of its key. A row without
// a match is dropped in the modes that need one (`wanted` cleared). 0 or a
// negated error.
int16_t PlaceImportRow(TBmxCursor& cursor, TBmxRelation& relation, TBmxAccessor& accessor, ::TBmxBatchMode mode,
                       TImportColumns& columns, bool& wanted) {
  // Append and copy skip the key search. The other modes compare the key of the pending record,
  // which is why the row has to be filled in before this call.
  const int32_t match = mode == tbmAppend || mode == tbmCopy ? 0 : ImpFindMatch(cursor, relation, accessor);
  // Update and delete have nothing to work on without a match. The pending record is dropped, and
  // the cleared flag keeps the row out of the count of imported ones.
  if (match == 0 && (mode == tbmUpdate || mode == tbmDelete)) {
    accessor.Cancel();
    wanted = false;
    return 0;
  }
  if (match == 0) return accessor.Post();
  // The matched record keeps its own id; it is replaced by the row, or deleted.
  accessor.Cancel();
  int16_t r = accessor.GotoRecord(match);
  if (r >= 0 && mode == tbmDelete) {
    r = accessor.DeleteRecord();
  } else if (r >= 0) {
    r = accessor.Edit();
    // The cancelled record took the row's values with it, so they are read once more from the
    // foreign table, which still stands on the same row.
    if (r >= 0) r = columns.Set();
    if (r >= 0) r = accessor.Post();
  }
  return r;
}

int16_t ImportTable(TBmxCursor& cursor, std::unique_ptr<TExternalTable> external, ::TBmxBatchMode mode,
                    int32_t* errorCount, ::TBmxProgressCallback progress, bool takeRecordIds,
                    const std::string& condition, const int16_t* columnMap,
                    const TTransferPacing& pacing = TTransferPacing()) {
  TBmxLocalSession* session = LocalSession(cursor.GetSessionHandle());
  TBmxServices* services = session->GetServices();
  TBmxRelation* relation = cursor.GetRelation();
  TBmxAccessor& accessor = cursor.GetAccessor();
  if (errorCount) *errorCount = 0;
  // These checks come before the foreign table is opened and before lock and transaction, so they
  // can simply return.
  if (!cursor.CanModify()) {
    services->SetLastError(err::IllegalOperation, relation->GetName());
    return ImportReadOnly;
  }
  // Relies on tbmDelete being the highest mode of the enumeration; a mode added after it would be
  // refused here.
  if (mode > tbmDelete) {
    services->SetLastError(err::InvalidAccess, "batch mode " + std::to_string(mode));
    return ImportFailed;
  }
  TBmxCoreCoder* coder = services->GetCoder();
  TBmxCoreSolver* solver = services->GetSolver();
  std::string code;
  if (!TranslateImportCondition(cursor, coder, solver, condition, code)) {
    services->SetLastError(err::InvalidCondition, condition);
    return ImportFailed;
  }
  const int32_t columns = relation->GetColumnCount();

  // Errors of the foreign table are exceptions. They are turned into the last error here so that
  // they do not pass through the exported C functions.
  try {
    external->Writing = false;
    external->Open();
  } catch (const ETable& e) {
    services->SetLastError(err::CannotOpenFile, e.GetMessage());
    return ImportFailed;
  }
  const int64_t size = external->GetSize();
  // Progress runs either in records, as the pacing states, or in the foreign table's own size, cut
  // to 32 bits.
  const auto total = pacing.CountRecords ? pacing.Records : int32_t(std::min<int64_t>(size, INT32_MAX));
  // With 1000 records and a divisor of 100 the callback is asked at each 10th row. The inner max
  // replaces a divisor of 0 by 1, and the outer one turns 50 / 100 = 0 into 1, so the remainder
  // taken in the loop does not divide by zero.
  const int32_t step = std::max(total / std::max(pacing.Divisor, 1), 1);
  int32_t rowsRead = 0;
  if (progress) progress(0, total);

  // Binds the solver to the accessor that receives the rows, so that the condition reads the
  // record just filled.
  TBmxDbContext context(session, &accessor);
  TBmxDbContext* previous = solver ? solver->SetContext(&context) : nullptr;
  // Puts the old context back on each return below. The context is a local object, and the solver
  // would otherwise keep a pointer to it after the function has ended. Being declared later, the
  // guard is destroyed before the context it uses.
  struct Restore {
    TBmxCoreSolver* Solver;
    TBmxDbContext* Previous;
    TBmxDbContext& Context;
    ~Restore() {
      if (Solver) Solver->SetContext(Previous);
      Context.ForgetAll();
    }
  } restore{solver, previous, context};

  const bool copy = mode == tbmCopy;
  // The transaction is opened before the write lock and closed after it is released; a failure to
  // get the lock therefore has to end the transaction first.
  if (copy && session->BeginTransaction() < 0) {
    services->SetLastError(err::ReadError, relation->GetName());
    return ImportFailed;
  }
  if (relation->WaitWrite() < 0) {
    if (copy) session->EndTransaction(false);
    services->SetLastError(err::ReadError, relation->GetName());
    return ImportFailed;
  }

  int32_t imported = 0;
  int16_t failureNo = 0;
  std::string failure;
  std::string lastField;
  // A cancel request left over from earlier work would stop the loop before its first row.
  session->SetCancel(false);
  if (copy) {
    // Record by record, so that the transaction can give them back; the
    // last record moves into the deleted one's place.
    while (failureNo == 0 && relation->GetRecordCount() > 0) {
      // Goes to record 1 each time, as the table closes up after a deletion, until the count
      // reaches 0 or a step fails.
      int16_t r = accessor.GotoRecord(1);
      if (r >= 0) r = accessor.DeleteRecord();
      if (r < 0) {
        failureNo = services->GetLastErrorNumber() != 0 ? int16_t(-services->GetLastErrorNumber()) : int16_t(-r);
        failure = relation->GetName();
      }
    }
  }
  try {
    // Skipped after a failed emptying; the loop below then does not run either, and control falls
    // through to the release of lock and transaction.
    if (failureNo == 0) external->First();
    const int32_t foreignColumns = external->GetColumnCount();
    const bool ansi = external->KeepsAnsiText();
    TImportColumns rowColumns{*external, *relation, accessor, columnMap, columns, foreignColumns, takeRecordIds,
                              ansi, lastField};
    while (failureNo == 0 && !session->GetCancel() && !external->Eof()) {
      // Each row is appended provisionally and filled before the condition is judged, since the
      // condition is evaluated on the table's columns and not on the foreign ones.
      int16_t r = accessor.Append();
      if (r >= 0) r = rowColumns.Set();
      uint8_t work = 0;
      int16_t passError = 0;
      // Without a condition each row filled successfully is wanted. A row on which the condition
      // itself raises an error is passed over like one that does not meet it; the import goes on.
      bool wanted = r >= 0 && (code.empty() || (solver->X_Passt(0, code, work, passError, 3) && passError == 0));
      if (r >= 0 && wanted) {
        // An old error number would otherwise be taken for the reason if placing this row fails.
        services->ClearLastError();
        r = PlaceImportRow(cursor, *relation, accessor, mode, rowColumns, wanted);
      } else if (r >= 0) {
        accessor.Cancel();
      }
      // The first row that fails ends the import, so errorCount reaches 1 at most. The session's
      // last error is preferred as the reason; the answer of the call is used when there is none.
      if (r < 0) {
        accessor.Cancel();
        if (errorCount) ++*errorCount;
        failureNo = services->GetLastErrorNumber() != 0 ? int16_t(-services->GetLastErrorNumber()) : int16_t(-r);
        failure = services->GetLastErrorDetail();
        break;
      }
      // PlaceImportRow may have cleared the flag, so rows dropped for lack of a match count as
      // read but not as imported.
      if (wanted) ++imported;
      ++rowsRead;
      // In the first form the callback hears the position after each row and its answer is not
      // used. In the second it is asked once per step, and an answer of 1 cancels the import.
      if (progress && !pacing.CountRecords) {
        progress(int32_t(std::min<int64_t>(external->GetPosition(), INT32_MAX)), total);
      } else if (progress && rowsRead % step == 0 && progress(rowsRead, total) == 1) {
        session->SetCancel(true);
      }
      external->Next();
    }
  } catch (const ETable& e) {
    // The foreign table may fail while a record is pending; that record is given up. Rows placed
    // earlier stay in the modes other than copy, for which no transaction was opened here.
    accessor.Cancel();
    failureNo = err::ReadError;
    failure = e.GetMessage();
  }
  // Read before the flag is reset, because the flush, the end of the transaction and the final
  // answer all depend on it.
  const bool cancelled = session->GetCancel();
  session->SetCancel(false);
  if (failureNo == 0 && !cancelled && relation->Flush(false) < 0) {
    failureNo = err::ReadError;
    failure = relation->GetName();
  }
  relation->EndWrite();
  // The copy is kept if there was neither failure nor cancellation; otherwise emptying and filling
  // are both undone. A failing end of the transaction is recorded unless an earlier failure
  // already holds the reason.
  if (copy && session->EndTransaction(failureNo == 0 && !cancelled) < 0 && failureNo == 0) {
    failureNo = err::ReadError;
    failure = relation->GetName();
  }
  // The outcome is settled by now, so an error while closing the source does not change it.
  try {
    external->Close();
  } catch (const ETable&) {
  }
  cursor.Refresh(false);
  // Cancellation is tested first and so wins over a failure that happened in the same run.
  if (cancelled) {
    services->SetLastError(err::OperationCanceled, relation->GetName());
    return ImportFailed;
  }
  if (failureNo != 0) {
    // The detail text gives the number of rows imported before the failure and the value set last,
    // for example "Erfolgreich importiert: 12, Feld: abc".
    services->SetLastErrorPos(failureNo, failure, 0,
                              "Erfolgreich importiert: " + std::to_string(imported) + ", Feld: " + lastField, true);
    return ImportFailed;
  }
  // A closing call tells the callback that the work is done: with record counts as total of total,
  // otherwise as 100 of 100 whatever the size announced at the start.
  if (progress && pacing.CountRecords) {
    progress(total, total);
  } else if (progress) {
    progress(100, 100);
  }
  // The count is cut to 16 bits: 40000 imported rows are answered as 32767, since a plain cast
  // would look like an error.
  return int16_t(std::min<int32_t>(imported, INT16_MAX));
}

}  // namespace

extern "C" {

int16_t BmxTableImportFromSdf(int16_t table, const char* fileName, ::TBmxBatchMode mode, char quote, char separator,
                              uint8_t header, ::TBmxCharSet charSet, const int16_t* columnMap, const char* condition,
                              uint8_t /*first*/, uint8_t takeRecordIds, ::TBmxProgressCallback progress,
                              int32_t* errorCount) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    auto text = std::make_unique<bmxexttable::TPlainTextTable>();
    text->SetTableName(TextIn(fileName));
    text->Quote = quote;
    // A separator of 0 selects the comma. For the character set, 1 is passed on and each other
    // value becomes 0.
    text->Separator = separator == 0 ? ',' : separator;
    text->Header = header != 0;
    text->CharSet = charSet == 1 ? 1 : 0;
    // The foreign table passes into the ownership of ImportTable, which frees it on success and
    // failure alike.
    return ImportTable(c, std::move(text), mode, errorCount, progress, takeRecordIds != 0, TextIn(condition),
                       columnMap);
  });
}

int16_t BmxTableImportFromDBase(int16_t table, const char* fileName, ::TBmxBatchMode mode, ::TBmxCharSet charSet,
                                const int16_t* columnMap, const char* condition, uint8_t /*first*/,
                                uint8_t takeRecordIds, ::TBmxProgressCallback progress, int32_t* errorCount) {
  // Runs the same code as the paced form, with the pacing left at its defaults.
  return ImportFromDBasePaced(table, fileName, mode, charSet, columnMap, condition, takeRecordIds, progress,
                              errorCount, TTransferPacing());
}

}  // extern "C"

// Same import as the exported function, for callers that want progress counted in records or
// reported at another interval.
int16_t ImportFromDBasePaced(int16_t table, const char* fileName, ::TBmxBatchMode mode, ::TBmxCharSet charSet,
                             const int16_t* columnMap, const char* condition, uint8_t takeRecordIds,
                             ::TBmxProgressCallback progress, int32_t* errorCount, const TTransferPacing& pacing) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    auto dbase = std::make_unique<bmxdbase::TDBaseTable>();
    dbase->SetTableName(TextIn(fileName));
    dbase->CharSet = charSet == 1 ? 1 : 0;
    return ImportTable(c, std::move(dbase), mode, errorCount, progress, takeRecordIds != 0, TextIn(condition),
                       columnMap, pacing);
  });
}

extern "C" {

int16_t BmxTableImportFromBmx(int16_t table, const char* sourceName, const char* /*remoteText*/,
                              int32_t /*remoteNumber*/, ::TBmxBatchMode mode, const int16_t* columnMap,
                              const char* condition, uint8_t /*first*/, uint8_t takeRecordIds,
                              ::TBmxProgressCallback progress, int32_t* errorCount) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    // The source is opened within the session of the target's handle. The remote arguments of this
    // function are accepted but not used.
    auto source = std::make_unique<TExtBmxTable>(c.GetSessionHandle());
    source->SetTableName(TextIn(sourceName));
    return ImportTable(c, std::move(source), mode, errorCount, progress, takeRecordIds != 0, TextIn(condition),
                       columnMap);
  });
}

}  // extern "C"

}  // namespace brenmox::bmxeng
