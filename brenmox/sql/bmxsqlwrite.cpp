// INSERT, UPDATE and DELETE.

#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/sql/bmxsqlbinding.h"
#include "brenmox/sql/bmxresultset.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/finally.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

std::string Ansi(std::u16string_view wide) { return platform::WideToAnsi(wide); }

// How a source column of INSERT...SELECT reaches its target column: as a
// value, or, where both columns store it alike, straight from bytes to
// bytes (what reading and writing the value would write).
enum TColumnCopy : uint8_t { ccValue, ccBytes, ccText };

TColumnCopy ColumnCopyOf(const TBmxColumnDef& source, int16_t sourceLevel, const TBmxColumnDef& target,
                         int16_t targetLevel) {
  if (source.ColumnType != target.ColumnType || source.GetDataSize() != target.GetDataSize()) return ccValue;
  // The level changes only how texts and reals are stored (below level 2
  // 8-bit texts in the OEM code page, reals in six bytes); texts are read
  // and written each at its own level.
  const bool sameReals = (sourceLevel < 2) == (targetLevel < 2);
  switch (target.ColumnType) {
    case bctSmallInt:
    case bctLongInt:
    case bctHugeInt:
    case bctByte:
    case bctBoolean: return ccBytes;
    case bctFloat: return sameReals ? ccBytes : ccValue;
    case bctString: return ccText;
    default: return ccValue;
  }
}

bool IsDefined(TConstRecordBuffer record, const TBmxColumnDef& def) {
  if (!def.GetHasNullByte()) return true;
  const auto flag = std::size_t(def.Position + def.Size - 1);
  return flag < record.size() && record[flag] != 0;
}

}  // namespace

// --- Every write command ------------------------------------------------------------------------

int32_t TBmxWriteCommand::OpenTables() {
  const int16_t slot = Session->TryOpenTable(SqlCommand->GetTableName(), u"", 0xF8FF, true, true);
  if (slot <= 0) return slot;
  Context = std::make_unique<TBmxDbContext>(Session, false);
  Context->AddAccessor(new TBmxAccessor(Session->GetHandle(), uint16_t(slot), "WriteCommand_Base"));
  return 0;
}

int32_t TBmxWriteCommand::Execute() {
  try {
    return TBmxCommand::Execute();
  } catch (const EBmxEngine& e) {
    return EngineFailure(e);
  }
}

TBmxAccessor* TBmxWriteCommand::TargetAccessor(int16_t& slot) {
  slot = binding::FindRltnIdx(Session, SqlCommand->GetTableName(), Target);
  if (slot <= 0 || !Context) return nullptr;
  return Context->GetAccessor(uint16_t(slot));
}

int32_t SplitRowQuery(TBmxCommand& command, std::unique_ptr<TBmxSearchCondition> condition) {
  TBmxSqlCommand* parsed = command.GetSqlCommand();
  auto select = std::make_unique<TBmxSqlSelectExpression>(command.GetSession());
  select->AddSelectElement(std::make_unique<TBmxSqlSelectElement>(u"", nullptr));
  auto reference = std::make_unique<TBmxSqlTableReference>(parsed->GetTableName());
  reference->SetAlias(parsed->GetTableName());
  select->GetFromList().Add(std::move(reference));
  select->SetSearchCondition(std::move(condition));
  auto expression = std::make_unique<TBmxSqlTableExpression>(std::make_unique<TBmxSqlTableTerm>(std::move(select)));
  auto query = std::make_unique<TBmxSqlQuery>(command.GetSession(), nullptr, std::move(expression));
  const int32_t position = command.AddSubQuery(std::move(query), parsed);
  if (position < 0) return position;
  auto* sub = dynamic_cast<TBmxQuery*>(command.GetSubCommands()->GetCommand(position));
  if (sub) sub->SetRequestedCursorType(tctLiveResult);
  return command.GetSubCommands()->SplitCommands();
}

// --- INSERT -------------------------------------------------------------------------------------

TBmxSqlInsertCommand* TBmxInsertCommand::GetSqlInsertCommand() const {
  // The command list makes this command for a parsed INSERT alone (and the
  // parsed command is never exchanged): no cast that compares type names
  // at every row.
  return static_cast<TBmxSqlInsertCommand*>(SqlCommand.get());
}

int32_t TBmxInsertCommand::SplitCommand() {
  TBmxSqlInsertCommand* insert = GetSqlInsertCommand();
  if (!insert->GetSourceQuery()) return 0;
  std::unique_ptr<TBmxSqlQuery> source = insert->ReplaceSourceQuery(SplitQueryName);
  const int32_t position = AddSubQuery(std::move(source), insert);
  if (auto* sub = dynamic_cast<TBmxQuery*>(SubCommands->GetCommand(position))) sub->SetRequestedCursorType(tctKeySet);
  return SubCommands->SplitCommands();
}

void TBmxInsertCommand::LinkSubCommands() {
  TBmxSqlInsertCommand* insert = GetSqlInsertCommand();
  if (insert->GetSourceQuery() && SubCommands)
    LinkTableExpressionSubCommands(insert->GetSourceQuery()->GetTableExpression());
}

int32_t TBmxInsertCommand::OpenTables() {
  const int32_t opened = TBmxWriteCommand::OpenTables();
  if (opened < 0) return opened;
  TBmxSqlInsertCommand* insert = GetSqlInsertCommand();
  int32_t count = 0;
  if (TBmxSqlQuery* sourceQuery = insert->GetSourceQuery()) {
    const TNameList internal = sourceQuery->GetTableExpression()->GetInternalNameList();
    TBmxRelation* relation = internal.empty() ? nullptr : Session->FindRelation(Ansi(internal.front()));
    count = relation ? relation->GetColumnCount() : 0;
  } else {
    count = insert->GetValueCount();
    const bool mismatch = count == 0 || (insert->GetColumnCount() > 0 && insert->GetColumnCount() != count);
    // Without a column list the values fill the target's columns in order;
    // a value beyond the last column has nowhere to go.
    int16_t slot = 0;
    TBmxAccessor* target = TargetAccessor(slot);
    const bool tooMany = insert->GetColumnCount() == 0 && target && count > target->GetRelation()->GetColumnCount();
    if (mismatch || tooMany) {
      SetLastError(err::InvalidColumnNumber, u"");
      return bmxresult::CannotPrepareSql;
    }
  }
  if (insert->GetColumnCount() > 0) return 0;
  int16_t slot = 0;
  TBmxAccessor* target = TargetAccessor(slot);
  if (!target) return bmxresult::CannotOpenTable;
  TBmxRelation* relation = target->GetRelation();
  for (int32_t i = 1; i <= relation->GetColumnCount() && i <= count; ++i) {
    auto column = std::make_unique<TBmxSimpleFactor>();
    column->SetColumnName(platform::AnsiToWide(relation->GetFieldName(i)));
    insert->AddColumn(TBmxExpression::FromFactor(std::move(column)));
  }
  return 0;
}

int32_t TBmxInsertCommand::Execute() {
  const int32_t sub = TBmxWriteCommand::Execute();
  if (sub < 0) return sub;
  TBmxSqlInsertCommand* insert = GetSqlInsertCommand();
  int16_t slot = 0;
  TBmxAccessor* target = TargetAccessor(slot);
  if (slot <= 0 || !target) return bmxresult::CannotOpenTable;
  if (TBmxSqlQuery* sourceQuery = insert->GetSourceQuery()) {
    const TNameList internal = sourceQuery->GetTableExpression()->GetInternalNameList();
    const int16_t sourceSlot = internal.empty() ? 0 : binding::FindRltnIdx(Session, internal.front());
    if (sourceSlot <= 0) return bmxresult::CannotOpenTable;
    TBmxRelation* relation = target->GetRelation();
    std::vector<int16_t> map(std::size_t(relation->GetColumnCount()), 0);
    for (int32_t i = 0; i < insert->GetColumnCount(); ++i) {
      const std::u16string name = insert->GetColumnName(i);
      const int32_t column = relation->FindField(Ansi(name));
      if (column <= 0) {
        SetLastError(err::UnknownIdentifier, name);
        return bmxresult::UnknownColumn;
      }
      map[std::size_t(column - 1)] = int16_t(i + 1);
    }
    // Values go over as values: a NULL stays NULL (a copy through texts
    // would make an empty text of it).
    TBmxAccessor source(Session->GetHandle(), uint16_t(sourceSlot), "InsertCommand_Source");
    source.SetAccess(NummerZgr, 0);
    TBmxRelation* sourceRelation = source.GetRelation();
    if (!sourceRelation) return bmxresult::CannotOpenTable;
    const auto sourceLevel = int16_t(sourceRelation->GetFileVersion());
    const auto targetLevel = int16_t(relation->GetFileVersion());
    std::vector<TColumnCopy> copies(map.size(), ccValue);
    for (std::size_t c = 0; c < map.size(); ++c)
      if (map[c] > 0 && map[c] <= sourceRelation->GetColumnCount())
        copies[c] = ColumnCopyOf(*sourceRelation->GetColumnDef(map[c]), sourceLevel,
                                 *relation->GetColumnDef(int32_t(c + 1)), targetLevel);
    std::string text;
    int32_t count = 0;
    for (int16_t step = source.First(); step >= 0 && source.IsValidRecord(); step = source.Next()) {
      int16_t r = target->Append();
      if (r < 0) return r;
      for (std::size_t c = 0; c < map.size() && r >= 0; ++c) {
        if (map[c] <= 0 || relation->GetDataType(int32_t(c + 1)) == bctRecordId) continue;
        // A NULL takes the way of values, which knows what a column
        // without a defined-flag makes of it.
        if (copies[c] != ccValue) {
          const TBmxColumnDef& from = *sourceRelation->GetColumnDef(map[c]);
          const TBmxColumnDef& to = *relation->GetColumnDef(int32_t(c + 1));
          const TConstRecordBuffer record = source.GetRecordSpan();
          if (copies[c] == ccBytes && IsDefined(record, from)) {
            relation->CopyField(record, from, int32_t(c + 1), target->GetRecordSpan(), sourceLevel);
            continue;
          }
          if (copies[c] == ccText && ReadAnsiString(record, uint32_t(from.Position), uint32_t(from.Size),
                                                    from.GetHasNullByte(), sourceLevel, text)) {
            WriteAnsiString(target->GetRecordSpan(), uint32_t(to.Position), uint32_t(to.Size), to.GetHasNullByte(),
                            targetLevel, text, false);
            continue;
          }
        }
        TBmxVariant value;
        r = source.GetBmxVariant(map[c], value);
        // A required column refuses a NULL here as it does from VALUES,
        // where writing it would store the type's zero.
        if (r >= 0 && BmxVariantIsNull(value) && !relation->GetColumnDef(int32_t(c + 1))->GetNullable()) {
          SetLastError(err::NullNotAllowed, platform::AnsiToWide(relation->GetFieldName(int32_t(c + 1))));
          r = -err::NullNotAllowed;
        }
        // A text for a blob column is stored as its characters.
        if (value.Kind == bvkString && relation->GetDataType(int32_t(c + 1)) == bctBlob) {
          TBmxVariant text = std::move(value);
          binding::TextToBlob(text.Text, value);
        }
        if (r >= 0) r = target->SetBmxVariant(int32_t(c + 1), value);
      }
      if (r >= 0) r = target->Post();
      if (r < 0) {
        target->Cancel();
        return r;
      }
      ++count;
    }
    return count;
  }
  int16_t r = target->Append();
  if (r < 0) return r;
  try {
    insert->ExecuteAssignment();
  } catch (const EBmxEngine& e) {
    target->Cancel();
    return EngineFailure(e);
  } catch (...) {
    target->Cancel();
    throw;
  }
  r = target->Post();
  if (r < 0) {
    target->Cancel();
    return r;
  }
  return 1;
}

// --- UPDATE -------------------------------------------------------------------------------------

TBmxSqlUpdateCommand* TBmxUpdateCommand::GetSqlUpdateCommand() const {
  return dynamic_cast<TBmxSqlUpdateCommand*>(SqlCommand.get());
}

int32_t TBmxUpdateCommand::SplitCommand() {
  TBmxSqlUpdateCommand* update = GetSqlUpdateCommand();
  if (!update->GetCondition()) return 0;
  return SplitRowQuery(*this, update->ExtractCondition());
}

void TBmxUpdateCommand::LinkSubCommands() {
  if (!SubCommands || SubCommands->GetCommandCount() == 0) return;
  TBmxSqlUpdateCommand* update = GetSqlUpdateCommand();
  const std::u16string target = update->GetTableName();
  const std::u16string result = GetSubCommandName(0);
  for (int32_t i = 0; i < update->GetColumnCount(); ++i) update->GetColumn(i)->ReplaceAlias(target, result);
  for (int32_t i = 0; i < update->GetExpressionCount(); ++i) update->GetExpression(i)->ReplaceAlias(target, result);
  update->SetTableName(result);
}

struct TBmxUpdateCommand::TDirectRows {
  // The statement's tree, found once for every row.
  TBmxSqlUpdateCommand* Update = nullptr;
  TBmxResultSet* Result = nullptr;
  TBmxAccessor* Primary = nullptr;
  TBmxRelation* Base = nullptr;
  std::vector<uint8_t> Old;
  TBmxBlobDataList NoBlobs;
  // The rows written, and the failure that ended the writing.
  int32_t Count = 0;
  int32_t Failure = 0;
};

namespace {

// Whether a tree holds a sub-query, which runs as a command of its own.
class TSubQueryFinder : public TBmxSyntaxNodeVisitor {
public:
  bool Found = false;
  bool Visit(TObject* /*node*/, TBmxSyntaxNodeKind kind) override {
    if (kind == snkSubQueryComparison || kind == snkQuery) Found = true;
    return true;
  }
};

}  // namespace

int32_t TBmxUpdateCommand::Execute() {
  TDirectRows scan;
  TBmxResultSet* writer = WriteRowsWhenFound(scan);
  int32_t sub = 0;
  {
    platform::TFinally unhook([writer] {
      if (writer) writer->SetRowWriter(nullptr);
    });
    sub = TBmxWriteCommand::Execute();
  }
  if (sub < 0) return sub;
  if (writer && writer->GetRowsWritten()) return scan.Failure < 0 ? scan.Failure : scan.Count;
  int16_t slot = 0;
  TBmxAccessor* target = TargetAccessor(slot);
  if (slot <= 0 || !target) return bmxresult::CannotOpenTable;
  if (target->GetRecordCount() == 0) return 0;
  TBmxSqlUpdateCommand* update = GetSqlUpdateCommand();
  if (const int32_t direct = UpdateThroughBase(*target); direct != kNoDirectWay) return direct;
  int32_t count = 0;
  int16_t r = target->First();
  while (r >= 0 && target->IsValidRecord()) {
    if (target->Edit() < 0) return bmxresult::NotAccessible;
    bool failed = false;
    try {
      update->ExecuteAssignment();
    } catch (const EBmxEngine& e) {
      EngineFailure(e);
      failed = true;
    }
    if (failed || target->Post() < 0) {
      target->Cancel();
      return bmxresult::CannotWriteRecord;
    }
    ++count;
    r = target->Next();
  }
  if (r < 0 && r != -err::RecNotFound) return r;
  return count;
}

bool TBmxUpdateCommand::FindDirectWay(TBmxAccessor& target, TDirectRows& direct) {
  // A result over one table without memo or blob columns (whose new texts
  // travel with the result's record).
  auto* result = dynamic_cast<TBmxResultSet*>(target.GetRelation());
  TBmxDbContext* context = result ? result->GetContext() : nullptr;
  TBmxAccessor* primary = context ? context->GetPrimaryAccessor() : nullptr;
  TBmxRelation* base = primary ? primary->GetRelation() : nullptr;
  if (!base || context->GetCount() != 1) return false;
  for (int32_t c = 1; c <= base->GetColumnCount(); ++c)
    if (const int16_t type = base->GetDataType(c); type == bctMemo || type == bctBlob || type == bctWideMemo)
      return false;
  direct.Result = result;
  direct.Primary = primary;
  direct.Base = base;
  return true;
}

int32_t TBmxUpdateCommand::WriteDirectRow(TDirectRows& direct, TBmxAccessor& target, int32_t row, int32_t number,
                                          const uint8_t* bytes) {
  // The base record is read once, into the primary accessor's buffer (or
  // taken there from the bytes the caller read): the edit's read of the
  // row takes it from there, and it is the old record of the replacement,
  // into which the new values go.
  TBmxAccessor& primary = *direct.Primary;
  if (number < 1) return bmxresult::NotAccessible;
  if (!primary.TakeRecord(number, bytes) && primary.GotoRecord(number) < 0) return bmxresult::NotAccessible;
  const TRecordBuffer record = primary.GetRecordSpan();
  if (primary.ReadFailure() < 0 || target.GotoRecord(row) < 0 || target.Edit() < 0) {
    primary.InvalidateRecBuf();
    return bmxresult::NotAccessible;
  }
  bool failed = false;
  try {
    if (!direct.Update) direct.Update = GetSqlUpdateCommand();
    direct.Update->ExecuteAssignment();
  } catch (const EBmxEngine& e) {
    EngineFailure(e);
    failed = true;
  }
  if (!failed) {
    direct.Old.assign(record.begin(), record.end());
    failed = direct.Result->PutRecord(TConstRecordBuffer(target.GetRecordSpan()), nullptr) < 0 ||
             direct.Base->ReplaceRecord(direct.Old, record, &direct.NoBlobs, number) < 0;
  }
  primary.InvalidateRecBuf();
  // Ends the edit as a post does: the record's edit lock goes.
  target.Cancel();
  return failed ? bmxresult::CannotWriteRecord : 0;
}

TBmxResultSet* TBmxUpdateCommand::WriteRowsWhenFound(TDirectRows& direct) {
  // The rows are written during the walk that finds them, each while the
  // walk holds its record, where that changes nothing of what the
  // statement does: the walk goes through the table in record order,
  // which a record written keeps, and decides each row on its own bytes,
  // which writing another record leaves as they were. So the same rows
  // are written once each, in the same order, as after the walk. Not
  // where another command (a sub-query) runs after the rows' query, where
  // the values come from sub-queries, or where the table follows a
  // referential rule (a cascade might write its other rows).
  if (!SubCommands || SubCommands->GetCommandCount() != 1) return nullptr;
  int16_t slot = 0;
  TBmxAccessor* target = TargetAccessor(slot);
  if (slot <= 0 || !target || !FindDirectWay(*target, direct)) return nullptr;
  if (direct.Base->GetIntegrityRuleCount() != 0 || direct.Primary->GetRecordSize() != direct.Base->GetRecordSize())
    return nullptr;
  TSubQueryFinder finder;
  GetSqlUpdateCommand()->TraverseDepthFirst(finder);
  if (finder.Found) return nullptr;
  direct.Result->SetRowWriter([this, &direct, target](int32_t row, int32_t number, const uint8_t* bytes) {
    direct.Failure = WriteDirectRow(direct, *target, row, number, bytes);
    if (direct.Failure < 0) return false;
    ++direct.Count;
    return true;
  });
  return direct.Result;
}

int32_t TBmxUpdateCommand::UpdateThroughBase(TBmxAccessor& target) {
  // The rows of a live result over one table: each row's new values go
  // straight into the base record the row was read from, which the table
  // replaces. Through the result's own replacement each row's record was
  // read three times: for the edit, to stand on it, and again as the old
  // record.
  TDirectRows direct;
  if (!FindDirectWay(target, direct) || !direct.Result->IsLive()) return kNoDirectWay;
  int32_t count = 0;
  for (int32_t row = 1; row <= direct.Result->GetRecordCount(); ++row) {
    const int32_t written = WriteDirectRow(direct, target, row, direct.Result->RecNoToBaseRecNo(row), nullptr);
    if (written < 0) return written;
    ++count;
  }
  return count;
}

// --- DELETE -------------------------------------------------------------------------------------

TBmxSqlDeleteCommand* TBmxDeleteCommand::GetSqlDeleteCommand() const {
  return dynamic_cast<TBmxSqlDeleteCommand*>(SqlCommand.get());
}

int32_t TBmxDeleteCommand::SplitCommand() {
  TBmxSqlDeleteCommand* del = GetSqlDeleteCommand();
  if (!del->GetCondition()) return 0;
  return SplitRowQuery(*this, del->ExtractCondition());
}

void TBmxDeleteCommand::LinkSubCommands() {
  if (!SubCommands || SubCommands->GetCommandCount() == 0) return;
  GetSqlDeleteCommand()->SetTableName(GetSubCommandName(0));
}

TBmxResultSet* TBmxDeleteCommand::RowsResult() {
  int16_t slot = 0;
  TBmxAccessor* target = TargetAccessor(slot);
  return target ? dynamic_cast<TBmxResultSet*>(target->GetRelation()) : nullptr;
}

int32_t TBmxDeleteCommand::Execute() {
  // The rows found are deleted by their record numbers alone: their
  // records are not kept beside them, however many there are.
  TBmxResultSet* rows = SubCommands && SubCommands->GetCommandCount() > 0 ? RowsResult() : nullptr;
  if (rows) rows->SetKeepRecords(false);
  int32_t sub = 0;
  {
    platform::TFinally restore([rows] {
      if (rows) rows->SetKeepRecords(true);
    });
    sub = TBmxWriteCommand::Execute();
  }
  if (sub < 0) return sub;
  const int16_t slot = binding::FindRltnIdx(Session, SqlCommand->GetTableName());
  TBmxRelation* relation = slot > 0 ? Session->GetRelation(slot) : nullptr;
  if (!relation) return bmxresult::CannotOpenTable;
  const int32_t count = relation->GetRecordCount();
  // A table answers a failure with a positive error number, a result set
  // with a negative code; either is a failure.
  const int16_t r = relation->ClearDat();
  if (r != 0) {
    if (r > 0) SetLastError(r, SqlCommand->GetTableName());
    return bmxresult::CannotExecuteSql;
  }
  return count;
}

}  // namespace brenmox::bmxsql
