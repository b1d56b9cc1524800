// Another table of the session as the foreign table of export and import.

#include "brenmox/access/bmxextbmx.h"

#include <cstring>

#include "brenmox/access/bmxeng.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

namespace {

// Lets an export or import use a second table of the same session through engine handles. Open
// creates the table first when Writing is set, then obtains a relation, a cursor on it and the
// column names and types that the other methods index. Reading runs First, then Next until Eof;
// writing runs Append, SetFieldString and Post for each row. Close flushes and gives up the
// handles through Release, which the destructor shares to remove a created table whose Close did
// not complete.
constexpr int32_t XbmMaxMemoChars = 16 << 20;

}  // namespace

// Release deletes only while Created is set. A completed Close has cleared it, so a finished
// export survives; one cut short, even by a failing Flush inside Close, is deleted here.
TExtBmxTable::~TExtBmxTable() { Release(Writing); }

void TExtBmxTable::Release(bool deleteCreated) {
  // The cursor was made on the relation, so it goes first.
  if (Table > 0) BmxTableDelete(Table);
  Table = 0;
  // Rows written inside a transaction that is still open (the host's) are
  // the transaction's to commit: closing the table now would drop them.
  const bool keepOpen = !deleteCreated && Writing &&
                        LocalSession(Session)->GetServices()->GetIsolationLevel() != tilNone;
  // A relation that Open found already open in the session stays open. With keepOpen only the
  // handle is forgotten; the relation remains open in the session.
  if (Relation > 0 && (OpenedHere || Created) && !keepOpen) BmxRltnClose(Relation);
  Relation = 0;
  if (deleteCreated && Created) {
    const std::u16string name = platform::AnsiToWide(TableName);
    const std::u16string none;
    BmxSessDeleteTable(Session, reinterpret_cast<const TBmxWideChar*>(name.c_str()),
                       reinterpret_cast<const TBmxWideChar*>(none.c_str()));
  }
  Created = false;
  Names.clear();
  Types.clear();
}

void TExtBmxTable::Open() {
  SetTableName(bmxexttable::WithDefaultExtension(TableName, ".dat"));
  if (Writing) {
    ::TBmxTableInfo info;
    std::memset(&info, 0, sizeof info);
    SetFieldText(info.TableName, TableName);
    info.TableLevel = TableLevel;
    const std::u16string none;
    const int16_t r = BmxSessCreateTable(Session, &info, reinterpret_cast<const TBmxWideChar*>(none.c_str()),
                                         int16_t(Specs.size()), Specs.data(), 0, nullptr, 0, nullptr, 0, nullptr);
    if (r < 0) bmxexttable::TableError("Could not create Brenmox table \"" + TableName + "\".", r);
    // Set before the opening steps, so that a failure in them still leaves the destructor a table
    // to delete. A failed creation throws earlier, and a table that already had this name is left
    // alone.
    Created = true;
  }
  const std::u16string wide = platform::AnsiToWide(TableName);
  // A table just created is not looked up: handle 0 makes OpenedHere true and sends it through
  // BmxSessAddTable.
  Relation = Created ? int16_t(0) : BmxSessFindRltnHdl(Session, reinterpret_cast<const TBmxWideChar*>(wide.c_str()));
  OpenedHere = Relation <= 0;
  if (OpenedHere) Relation = BmxSessAddTable(Session, TableName.c_str());
  if (Relation < 1) {
    Relation = 0;
    bmxexttable::TableError("Could not open Brenmox table \"" + TableName + "\".", bmxexttable::ExtErrOpen);
  }
  Table = BmxTableCreate(Relation, "ExtBmx_Temp");
  if (Table < 1) {
    Table = 0;
    bmxexttable::TableError("Could not open Brenmox table \"" + TableName + "\".", bmxexttable::ExtErrOpen);
  }
  const int16_t columns = BmxTableGetNumFields(Table);
  // The engine counts columns from 1, the vectors from 0: column 1 lands in Names[0], hence the
  // index + 1 in the methods below.
  for (int16_t column = 1; column <= columns; ++column) {
    char name[64] = {};
    BmxTableGetFieldName(Table, column, name, 63);
    Names.emplace_back(name);
    Types.push_back(BmxTableGetDataType(Table, column));
  }
  AtEnd = true;
}

void TExtBmxTable::Close() {
  if (Writing && Table > 0) Flush();
  Release(false);
  Specs.clear();
}

void TExtBmxTable::First() { AtEnd = BmxTableFirst(Table) < 1; }

void TExtBmxTable::Next() {
  if (!AtEnd) AtEnd = BmxTableMoveBy(Table, 1) < 0;
}

// Counts the rows before the current one: record number 5 gives 4, and results below 1 are held at
// 0.
int64_t TExtBmxTable::GetPosition() { return Table > 0 ? std::max<int32_t>(BmxTableGetRecNo(Table) - 1, 0) : 0; }

int64_t TExtBmxTable::GetSize() { return Table > 0 ? std::max<int32_t>(BmxTableRecordCount(Table), 0) : 0; }

std::string TExtBmxTable::GetColumnName(int32_t index) {
  return index >= 0 && index < GetColumnCount() ? Names[std::size_t(index)] : std::string();
}

int32_t TExtBmxTable::GetColumnType(int32_t index) {
  return index >= 0 && index < GetColumnCount() ? Types[std::size_t(index)] : 0;
}

int32_t TExtBmxTable::GetColumnWidth(int32_t index) {
  TBmxCursor* cursor = Table > 0 ? TBmxCursor::GetCursor(Table) : nullptr;
  if (!cursor || index < 0 || index >= GetColumnCount()) return 0;
  return cursor->GetRelation()->GetFieldSize(index + 1);
}

std::u16string TExtBmxTable::GetFieldString(int32_t index) {
  TBmxCursor* cursor = Table > 0 ? TBmxCursor::GetCursor(Table) : nullptr;
  if (!cursor || index < 0 || index >= GetColumnCount()) return {};
  const int32_t column = index + 1;
  TBmxAccessor& accessor = cursor->GetAccessor();
  std::u16string text;
  int16_t r = 0;
  // Memos come through the accessor, other columns from the record buffer. A blob yields an empty
  // string without an error.
  switch (Types[std::size_t(index)]) {
    case bctMemo: {
      std::string memo;
      r = accessor.GetMemo(column, memo, XbmMaxMemoChars);
      text = platform::AnsiToWide(memo);
      break;
    }
    case bctWideMemo: r = accessor.GetWideMemo(column, text, XbmMaxMemoChars); break;
    case bctBlob: break;
    default: r = cursor->GetRelation()->GetAsStringW(accessor.GetRecordSpan(), column, text); break;
  }
  if (r < 0)
    bmxexttable::TableError("Cannot read column " + Names[std::size_t(index)] + " of \"" + TableName + "\".",
                            bmxexttable::ExtErrRead);
  return text;
}

void TExtBmxTable::SetFieldString(int32_t index, std::u16string_view text) {
  TBmxCursor* cursor = Table > 0 ? TBmxCursor::GetCursor(Table) : nullptr;
  if (!cursor || index < 0 || index >= GetColumnCount()) return;
  const int32_t column = index + 1;
  const int16_t type = Types[std::size_t(index)];
  // Automatic numbers are the engine's to draw.
  if (type == bctAutoInc || type == bctBlob) return;
  TBmxAccessor& accessor = cursor->GetAccessor();
  int16_t r = 0;
  // Empty text leaves a memo untouched; for other types SetAsStringW is told of the emptiness by a
  // flag.
  if (type == bctMemo)
    r = text.empty() ? int16_t(0) : accessor.SetMemo(column, platform::WideToAnsi(text));
  else if (type == bctWideMemo)
    r = text.empty() ? int16_t(0) : accessor.SetWideMemo(column, text);
  else
    r = cursor->GetRelation()->SetAsStringW(accessor.GetRecordSpan(), column, text.empty(), text);
  if (r < 0) bmxexttable::TableError("Could not set column " + Names[std::size_t(index)] + ".", r);
}

void TExtBmxTable::Append() {
  const int16_t r = BmxTableAppend(Table);
  if (r < 0) bmxexttable::TableError("Could not append to table \"" + TableName + "\".", r);
}

void TExtBmxTable::Post() {
  const int16_t r = BmxTableAppendConfirm(Table);
  if (r < 0) bmxexttable::TableError("Could not post to table \"" + TableName + "\".", r);
}

// Does nothing without a cursor. A failure is reported as ExtErrWrite, not with the engine's own
// code as in Append and Post.
void TExtBmxTable::Flush() {
  TBmxCursor* cursor = Table > 0 ? TBmxCursor::GetCursor(Table) : nullptr;
  if (cursor && cursor->GetRelation()->Flush(false) < 0)
    bmxexttable::TableError("Could not flush table \"" + TableName + "\".", bmxexttable::ExtErrWrite);
}

}  // namespace brenmox::bmxeng
