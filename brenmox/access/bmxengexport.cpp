// Export of a table handle into a foreign table: separated text, XML data
// packets and dBase files. One loop serves every format; the exported
// functions only make and describe the foreign table.
//
// A foreign file is written beside its target and put in its place only by
// a completed export: a failed or cancelled one answers -204 with the
// reason in the session's last error and leaves the old file.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxdbase.h"
#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxremsess.h"
#include "brenmox/access/bmxextbmx.h"
#include "brenmox/access/bmxexttable.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

namespace {

namespace rc = brenmox::bmxresult;
using bmxexttable::ETable;
using bmxexttable::TExternalTable;

constexpr int16_t ExportFailed = -204;
constexpr int32_t ExpMaxMemoChars = 16 << 20;

// The column's size as its definition states it (the maximum length of a string).
int32_t ExpColumnSize(TBmxCursor& cursor, int32_t column) {
  TBmxFieldSpec spec{};
  return cursor.GetFieldSpec(column, spec) < 0 ? 0 : spec.Size;
}

// The map entry of a column (from 1): without a map every column keeps its place.
int16_t ExpMapEntry(const int16_t* columnMap, int32_t column) {
  return columnMap ? columnMap[column - 1] : int16_t(column);
}

// Writes the current record into the foreign row: 0, or the negative
// answer of a column that could not be read.
int16_t ExportRecordFields(TBmxRelation& relation, TBmxAccessor& accessor, TExternalTable& external,
                           const int16_t* columnMap, int32_t columns) {
  std::u16string text;
  std::string narrow;
  const bool ansi = external.KeepsAnsiText();
  for (int32_t column = 1; column <= columns; ++column) {
    const int16_t m = ExpMapEntry(columnMap, column);
    if (m <= 0) continue;
    const int16_t type = relation.GetDataType(column);
    // A table of 8-bit text takes the engine's 8-bit text, which is the wide
    // text converted, without the conversion there and back; wide columns
    // keep the wide form.
    if (ansi && type != bctWideString && type != bctWideMemo && type != bctBlob && type != 14 && type != 15) {
      narrow.clear();
      const int16_t r = type == bctMemo ? accessor.GetMemo(column, narrow, ExpMaxMemoChars)
                                        : relation.GetAsStringA(accessor.GetRecordSpan(), column, narrow);
      if (r < 0) return r;
      if (type == bctSmallInt || type == bctFloat || type == bctByte || type == bctInteger) {
        const std::size_t start = narrow.find_first_not_of(' ');
        narrow.erase(0, start == std::string::npos ? narrow.size() : start);
      }
      external.SetFieldAnsi(m - 1, narrow);
      continue;
    }
    text.clear();
    if (type == bctMemo) {
      std::string memo;
      const int16_t r = accessor.GetMemo(column, memo, ExpMaxMemoChars);
      if (r < 0) return r;
      text = platform::AnsiToWide(memo);
    } else if (type == bctWideMemo) {
      const int16_t r = accessor.GetWideMemo(column, text, ExpMaxMemoChars);
      if (r < 0) return r;
    } else if (type != bctBlob) {
      const int16_t r = relation.GetAsStringW(accessor.GetRecordSpan(), column, text);
      if (r < 0) return r;
      if (type == bctSmallInt || type == bctFloat || type == bctByte || type == bctInteger) {
        const std::size_t start = text.find_first_not_of(u' ');
        text.erase(0, start == std::u16string::npos ? text.size() : start);
      }
    }
    external.SetFieldString(m - 1, text);
  }
  return 0;
}

// Runs the export of the handle's visible records that meet the condition:
// the number of rows written, or -204 with the last error set.
// With `oneTransaction` (a table of the session as the target) the rows go
// in inside one session transaction, unless the host runs one already: one
// commit at the end instead of one per row, and a failed, cancelled or
// killed export leaves no row behind.
int16_t ExportTable(TBmxCursor& cursor, std::unique_ptr<TExternalTable> external, const int16_t* columnMap,
                    ::TBmxProgressCallback progress, const std::string& condition,
                    const TTransferPacing& pacing = TTransferPacing(), bool oneTransaction = false) {
  TBmxLocalSession* session = LocalSession(cursor.GetSessionHandle());
  TBmxServices* services = session->GetServices();
  TBmxCoreCoder* coder = services->GetCoder();
  TBmxCoreSolver* solver = services->GetSolver();
  TBmxRelation* relation = cursor.GetRelation();
  TBmxAccessor& accessor = cursor.GetAccessor();
  const int32_t columns = relation->GetColumnCount();

  std::string code;
  if (!condition.empty()) {
    if (!coder || !solver) {
      services->SetLastError(err::InvalidCondition, condition);
      return ExportFailed;
    }
    TBmxRltnIdxSet used;
    const int16_t compiled =
        coder->Transform(0, cursor.GetRltnIdx(), code, used, platform::AnsiToWide(condition));
    TBmxRltnIdxSet own;
    own.set(cursor.GetRltnIdx());
    if (compiled != 0 || (used & ~own).any()) {
      // Only the table's own columns: the loop moves no other relation.
      services->SetLastError(err::InvalidCondition, condition);
      return ExportFailed;
    }
  }

  TBmxDbContext context(session, &accessor);
  TBmxDbContext* previous = solver ? solver->SetContext(&context) : nullptr;
  struct Restore {
    TBmxCoreSolver* Solver;
    TBmxDbContext* Previous;
    TBmxDbContext& Context;
    ~Restore() {
      if (Solver) Solver->SetContext(Previous);
      Context.ForgetAll();
    }
  } restore{solver, previous, context};

  if (relation->WaitRead() < 0) {
    services->SetLastError(err::WriteError, relation->GetName());
    return ExportFailed;
  }
  // Ended before the transaction is: a commit refuses while a read lock is held.
  struct EndRead {
    TBmxRelation* Relation;
    void Release() {
      if (Relation) Relation->EndRead();
      Relation = nullptr;
    }
    ~EndRead() { Release(); }
  } endRead{relation};

  const int32_t total = cursor.GetRecordCount();
  const int32_t step = std::max(total / std::max(pacing.Divisor, 1), 1);
  if (progress) progress(0, total);

  int32_t written = 0;
  int32_t visited = 0;
  bool cancelled = false;
  std::string failure;
  int16_t failureNo = 0;
  bool transaction = false;
  session->SetCancel(false);
  try {
    external->Writing = true;
    external->Open();
    if (oneTransaction && services->GetIsolationLevel() == tilNone) {
      if (session->BeginTransaction() < 0) {
        failureNo = err::WriteError;
        failure = relation->GetName();
      }
      transaction = failureNo == 0;
    }
    const int16_t first = failureNo == 0 ? cursor.First() : int16_t(-1);
    for (int16_t r = first; r >= 0 && !session->GetCancel(); r = cursor.Next()) {
      uint8_t work = 0;
      int16_t passError = 0;
      if (code.empty() || (solver->X_Passt(0, code, work, passError, 3) && passError == 0)) {
        external->Append();
        const int16_t fields = ExportRecordFields(*relation, accessor, *external, columnMap, columns);
        if (fields < 0) {
          failureNo = int16_t(-fields);
          failure = relation->GetName();
          break;
        }
        external->Post();
        // Inside the export's own transaction the commit writes the rows: a
        // flush there would only force them to the disk a hundred at a time.
        if (++written % 100 == 0 && !transaction) external->Flush();
      }
      ++visited;
      if (visited % step == 0 && progress && progress(visited, total) == 1) session->SetCancel(true);
    }
    cancelled = session->GetCancel();
    endRead.Release();
    if (transaction) {
      transaction = false;
      if (session->EndTransaction(!cancelled && failureNo == 0) < 0 && !cancelled && failureNo == 0) {
        failureNo = err::WriteError;
        failure = services->GetLastErrorDetail().empty() ? relation->GetName() : services->GetLastErrorDetail();
      }
    }
    // Only a whole export takes the target's place.
    if (!cancelled && failureNo == 0) external->Close();
  } catch (const ETable& e) {
    failureNo = err::WriteError;
    failure = e.GetMessage();
  }
  endRead.Release();
  if (transaction) session->EndTransaction(false);
  external.reset();
  session->SetCancel(false);
  if (progress) progress(visited, total);
  if (cancelled) {
    services->SetLastError(err::OperationCanceled, relation->GetName());
    return ExportFailed;
  }
  if (failureNo != 0) {
    services->SetLastErrorPos(failureNo, failure, 0, "Erfolgreich exportiert: " + std::to_string(written), "");
    return ExportFailed;
  }
  return int16_t(std::min<int32_t>(written, INT16_MAX));
}

}  // namespace

extern "C" {

int16_t BmxTableExportToSdf(int16_t table, const char* fileName, char quote, char separator, uint8_t header,
                            ::TBmxCharSet charSet, const int16_t* columnMap, const char* condition,
                            ::TBmxProgressCallback progress) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    auto text = std::make_unique<bmxexttable::TPlainTextTable>();
    text->SetTableName(TextIn(fileName));
    text->Quote = quote;
    text->Separator = separator;
    text->Header = header != 0;
    text->CharSet = charSet == 1 ? 1 : 0;
    TBmxRelation* relation = c.GetRelation();
    const int32_t columns = relation->GetColumnCount();
    // The foreign columns stand where the map puts them.
    std::vector<std::pair<int16_t, int32_t>> placed;
    for (int32_t column = 1; column <= columns; ++column) {
      const int16_t m = ExpMapEntry(columnMap, column);
      if (m > 0) placed.emplace_back(m, column);
    }
    std::sort(placed.begin(), placed.end());
    int16_t next = 1;
    for (const auto& entry : placed) {
      for (; next < entry.first; ++next) text->AddColumn(std::string(), 1, 0);
      if (next > entry.first) continue;
      text->AddColumn(relation->GetFieldName(entry.second), relation->GetDataType(entry.second),
                      ExpColumnSize(c, entry.second));
      ++next;
    }
    try {
      return ExportTable(c, std::move(text), columnMap, progress, TextIn(condition));
    } catch (const ETable& e) {
      relation->GetServices()->SetLastError(err::WriteError, e.GetMessage());
      return ExportFailed;
    }
  });
}

int16_t BmxTableExportToMyBase(int16_t table, const char* fileName, const int16_t* columnMap, const char* condition,
                               ::TBmxProgressCallback progress) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    auto packet = std::make_unique<bmxexttable::TXmlTable>();
    packet->SetTableName(TextIn(fileName));
    TBmxRelation* relation = c.GetRelation();
    for (int32_t column = 1; column <= relation->GetColumnCount(); ++column) {
      const int16_t type = relation->GetDataType(column);
      if (type == bctGuid)
        packet->AddColumn(relation->GetFieldName(column), bctString, 38);
      else
        packet->AddColumn(relation->GetFieldName(column), type, ExpColumnSize(c, column));
    }
    return ExportTable(c, std::move(packet), columnMap, progress, TextIn(condition));
  });
}

int16_t BmxTableExportToDBase(int16_t table, const char* fileName, ::TBmxCharSet charSet, const int16_t* columnMap,
                              const char* condition, ::TBmxProgressCallback progress) {
  return ExportToDBasePaced(table, fileName, charSet, columnMap, condition, progress, TTransferPacing());
}

}  // extern "C"

int16_t ExportToDBasePaced(int16_t table, const char* fileName, ::TBmxCharSet charSet, const int16_t* columnMap,
                           const char* condition, ::TBmxProgressCallback progress, const TTransferPacing& pacing) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    auto dbase = std::make_unique<bmxdbase::TDBaseTable>();
    dbase->SetTableName(TextIn(fileName));
    dbase->CharSet = charSet == 1 ? 1 : 0;
    TBmxRelation* relation = c.GetRelation();
    std::vector<bmxdbase::TDbfColumnSource> sources;
    for (int32_t column = 1; column <= relation->GetColumnCount(); ++column) {
      bmxdbase::TDbfColumnSource source;
      source.Name = relation->GetFieldName(column);
      source.DataType = relation->GetDataType(column);
      source.Size = ExpColumnSize(c, column);
      // Floats are written 15 wide with the column's decimals (its size).
      source.Precision = 13;
      source.Decimals = source.DataType == bctFloat ? int16_t(std::clamp(source.Size, 0, 13)) : int16_t(0);
      sources.push_back(source);
    }
    try {
      dbase->CopyBmxStructure(sources);
    } catch (const ETable& e) {
      relation->GetServices()->SetLastError(e.GetCode(), e.GetMessage());
      return ExportFailed;
    }
    return ExportTable(c, std::move(dbase), columnMap, progress, TextIn(condition), pacing);
  });
}

extern "C" {

int16_t BmxTableExportToBmx(int16_t table, const char* targetName, const int16_t* columnMap, const char* condition,
                            ::TBmxProgressCallback progress) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    auto target = std::make_unique<TExtBmxTable>(c.GetSessionHandle());
    target->SetTableName(TextIn(targetName));
    target->TableLevel = BmxTableGetRltnVersion(table);
    const int32_t columns = c.GetRelation()->GetColumnCount();
    for (int16_t column = 1; column <= columns; ++column) {
      ::TBmxFieldSpec spec;
      std::memset(&spec, 0, sizeof spec);
      if (BmxTableGetFieldSpec(table, column, &spec) < 0) continue;
      // The copy holds values, not the source's calculations.
      spec.Expression[0] = 0;
      spec.Options = uint8_t(spec.Options & ~3u);
      target->AddFieldSpec(spec);
    }
    return ExportTable(c, std::move(target), columnMap, progress, TextIn(condition), TTransferPacing(), true);
  }, [=](TBmxRemoteSession& r) {
    auto a = RemoteArgs(table, targetName, columnMap, condition, progress);
    return r.RunWithFieldCount(3043, a);
  });
}

}  // extern "C"

}  // namespace brenmox::bmxeng
