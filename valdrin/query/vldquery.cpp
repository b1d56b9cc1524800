/*
 * Runs SQL text as a dataset: the text is prepared into a statement processor, parameters are
 * copied into it, and it is then either executed for its row count or opened for a cursor.
 * CreateCursor is the common path of ExecSQL and CreateHandle and goes through SetPrepared,
 * SetParamsFromCursor and GetQueryCursor in that order. The cursor is borrowed from the
 * processor's result table, so it must go back before the processor is destroyed. Changing the
 * text closes and unprepares the query and may rebuild its parameter list. Without an explicit
 * Prepare, the processor lasts as long as some database flag is set.
 */
#include "valdrin/query/vldquery.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "platform/db/dberrors.h"
#include "platform/db/fields.h"
#include "platform/db/streams.h"
#include "platform/finally.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/query/vldparamdata.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/vldexpressions.h"
#include "valdrin/sql/vldsqlprocessor.h"

namespace valdrin {

using platform::TFinally;

using platform::TDataSource;
using platform::TField;
using platform::TParam;
using platform::TParams;
using platform::TStream;
using platform::TStringList;

namespace {

// Marks a colon between double quotes for the parameter parse, so that it
// is never taken for a parameter marker.
constexpr std::string_view kQuotedColon = "\":\"";
constexpr std::string_view kCutColon = "\"<cut colon>\"";

// The search resumes behind the inserted text, so a replacement is not scanned again. From must
// not be empty, since an empty pattern matches at each position and the loop would not end.
std::string ReplaceAll(std::string Text, std::string_view From, std::string_view To) {
  for (size_t at = Text.find(From); at != std::string::npos; at = Text.find(From, at + To.size()))
    Text.replace(at, From.size(), To);
  return Text;
}

// The lines as one text, without a line break after the last one.
std::string TextOf(const TStringList& Lines) {
  std::string text = Lines.Text();
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  return text;
}

// Saturates instead of wrapping: a count of 3000000000 is reported as 2147483647.
int32_t ClampCount(int64_t Count) {
  return static_cast<int32_t>(std::clamp<int64_t>(Count, INT32_MIN, INT32_MAX));
}

}  // namespace

void RegisterVldQueryServices() {
  static std::once_flag runner;
  std::call_once(runner, [] {
    // Statements of other datasets run through a temporary query that takes over their database,
    // session and in-memory setting. The callback is only stored here; the constructor calls this
    // function again when the callback later runs, and by then the once flag is settled.
    TVldDataSet::SetStatementRunner([](TVldDataSet& DataSet, const std::string& Text, TParams* Params) {
      TVldQuery query(nullptr);
      query.SetDatabaseName(DataSet.GetDatabaseName());
      query.SetSessionName(DataSet.GetSessionName());
      if (DataSet.GetInMemory()) query.SetInMemory(true);
      query.SetSQL(Text);
      // Parameters come after the text because SetSQL may rebuild the list from the markers it
      // parses.
      if (Params) query.Params().Assign(Params);
      query.ExecSQL();
      return query.RowsAffected();
    });
  });
  // Aggregates and nested queries of the expressions this query parses run
  // through the statement layer.
  if (!VldExpressionServices().CreateSubquery) InstallVldSQLStatementServices();
}

// --- construction ------------------------------------------------------------------------------------

TVldQuery::TVldQuery(platform::TComponent* Owner)
    : TVldDataSet(Owner),
      FSQL(std::make_unique<TStringList>()),
      FParams(std::make_unique<TParams>(this)),
      FDataLink(std::make_unique<TVldQueryDataLink>(this)) {
  RegisterVldQueryServices();
  FSQL->OnChange = [this](platform::TObject* Sender) { QueryChanged(Sender); };
}

TVldQuery::~TVldQuery() {
  Destroying();
  try {
    // Closing happens here, while this class's DestroyHandle still applies and can return a
    // borrowed cursor to its lender. An exception must not leave the destructor, as that would end
    // the program.
    Disconnect();
  } catch (...) {
  }
  // The data link leaves its source before the query's parts go.
  FDataLink->SetDataSource(nullptr);
  // The handler captures this query, so it is detached before the members are destroyed.
  FSQL->OnChange = nullptr;
}

// --- the text ------------------------------------------------------------------------------------------

void TVldQuery::SetSQL(const std::string& Text) {
  TStringList lines;
  lines.SetText(Text);
  SetSQL(lines);
}

void TVldQuery::SetSQL(const TStringList& Lines) {
  // Setting the same text again changes nothing: an open cursor, the prepared statement and the
  // parameter values all stay.
  if (FSQL->Text() == Lines.Text()) return;
  Disconnect();
  // The update bracket turns the clearing and refilling of the lines into one change notice, so
  // QueryChanged does not parse a half-filled text.
  FSQL->BeginUpdate();
  TFinally end([this] { FSQL->EndUpdate(); });
  FSQL->Assign(const_cast<TStringList*>(&Lines));
}

void TVldQuery::QueryChanged(platform::TObject*) {
  // Read from a stored form: the parameters come from "ParamData".
  if (IsLoading()) return;
  Disconnect();
  FBinaryData.reset();
  if (FParamCheck || IsDesigning()) {
    TParams list(this);
    // The replacement works on a copy: a ":" in double quotes becomes "<cut colon>" for the parse,
    // while FSQL keeps the text that is later prepared.
    list.ParseSQL(ReplaceAll(FSQL->Text(), kQuotedColon, kCutColon), true);
    // Values already set are carried over to the parameters that the new text still names, before
    // the old list is dropped.
    list.AssignValues(*FParams);
    FParams->Clear();
    FParams->Assign(&list);
  }
  DataEvent(platform::dePropertyChange, 0);
}

// The setting is copied into the processor when the statement is prepared, so a change counts from
// the next preparation on.
void TVldQuery::SetRequestLive(bool Value) {
  CheckInactive();
  FRequestLive = Value;
}

// --- preparing -------------------------------------------------------------------------------------------

void TVldQuery::Prepare() {
  // This flag keeps the processor between runs: when ExecSQL clears dbfExecute, another flag is
  // still set and SetDBFlag does not unprepare.
  SetDBFlag(dbfPrepared, true);
  SetPrepared(true);
}

void TVldQuery::UnPrepare() {
  SetPrepared(false);
  SetDBFlag(dbfPrepared, false);
}

void TVldQuery::SetPreparedProperty(bool Value) {
  if (Value)
    Prepare();
  else
    UnPrepare();
}

void TVldQuery::SetPrepared(bool Value) {
  if (FHandle) {
    if (Value) throw EVldException(err::PrepareOpenDataSet, "Cannot perform this operation on an open dataset");
    // The cursor belongs to a table of the processor's statements: it
    // cannot outlive them.
    Close();
  }
  if (Value == FPrepared) return;
  if (Value) {
    FRowsAffected = -1;
    FNoResult = true;
    const std::string text = TextOf(*FSQL);
    // The trailing line break is already cut off, so a single character, such as "X" followed by a
    // line break, is refused as well.
    if (text.size() < 2) throw EVldException(err::PrepareNoStatement, "No SQL statement available");
    auto processor = std::make_unique<TVldLocalSQLProcessor>(this);
    processor->RequestLive = FRequestLive;
    processor->InMemory = GetInMemory();
    // The processor becomes a member only after this succeeds; a statement that fails to prepare
    // leaves the query unprepared.
    processor->PrepareStatement(text);
    FSQLProcessor = std::move(processor);
  } else {
    // The count must be saved before the processor goes, because RowsAffected falls back to it
    // afterwards. After a run that opened a cursor, FNoResult is false and the -1 set at
    // preparation stays.
    if (FNoResult && FSQLProcessor) FRowsAffected = ClampCount(FSQLProcessor->GetRowsAffected());
    FSQLProcessor.reset();
  }
  FPrepared = Value;
}

int32_t TVldQuery::RowsAffected() const {
  if (FPrepared && FSQLProcessor) return ClampCount(FSQLProcessor->GetRowsAffected());
  return FRowsAffected;
}

void TVldQuery::SetDBFlag(int32_t Flag, bool Value) {
  // Clearing the last flag that is set also unprepares. With Flag 3, flags of 0x0008 leave 0 and
  // the processor is released; flags of 0x000A leave 0x0002 and it is kept.
  if (!Value && GetDBFlag(Flag) && (FDBFlags & ~static_cast<uint16_t>(1u << Flag)) == 0) SetPrepared(false);
  TVldDataSet::SetDBFlag(Flag, Value);
}

void TVldQuery::Disconnect() {
  Close();
  UnPrepare();
}

// --- running -----------------------------------------------------------------------------------------------

void TVldQuery::ExecSQL() {
  CheckInactive();
  SetDBFlag(dbfExecute, true);
  // Runs on an exception too. For a query not explicitly prepared this can release the processor,
  // which is when its row count is saved.
  TFinally clear([this] { SetDBFlag(dbfExecute, false); });
  CreateCursor(false);
}

void TVldQuery::CreateHandle() {
  TVldDatabase* database = GetDatabase();
  const bool silent = database ? database->SilentMode : false;
  if (database) database->SilentMode = true;
  // The previous mode returns even if opening throws, so a database that was silent before stays
  // silent.
  TFinally restore([database, silent] {
    if (database) database->SilentMode = silent;
  });
  CreateCursor(true);
}

void TVldQuery::DestroyHandle() {
  if (FLender) {
    TVldDataSet* lender = FLender;
    // The lender is forgotten before the cursor is handed back, so the same cursor cannot be
    // returned twice.
    FLender = nullptr;
    lender->TakeBackCursor(std::move(FHandle));
  }
  TVldDataSet::DestroyHandle();
}

void TVldQuery::CreateCursor(bool WithResult) {
  if (FSQL->Count() == 0) throw EVldException(err::QueryNoStatement, "No SQL statement available");
  // Does nothing if the statement is already prepared, and throws if a cursor is still open.
  SetPrepared(true);
  if (GetDataSource()) SetParamsFromCursor();
  GetQueryCursor(WithResult);
}

void TVldQuery::FillProcessorParams() {
  TVldSQLParams& target = FSQLProcessor->GetParams();
  // Entries are rebuilt on each run, so values of an earlier run do not linger.
  target.Clear();
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    TParam& param = *FParams->Items(i);
    TVldSQLParam& entry = *target.AddCreated();
    entry.Name = param.Name;
    // A parameter without a type passes on its name alone; a null one, below, passes on its type
    // but no value.
    if (param.DataType == platform::ftUnknown) continue;
    entry.Clear(AdvancedFieldTypeToBaseFieldType(FieldTypeToVldAdvFieldType(param.DataType)));
    if (param.IsNull()) continue;
    switch (param.DataType) {
      case platform::ftTime: entry.SetDataAsTTime(param.AsDateTime()); break;
      case platform::ftBlob:
      case platform::ftGraphic: {
        std::string bytes = param.AsBlob();
        entry.Clear(bftBlob);
        entry.SetData(bytes.data(), static_cast<int32_t>(bytes.size()), bftBlob, true);
        break;
      }
      default: entry.SetDataAsVariant(param.Value()); break;
    }
  }
}

void TVldQuery::GetQueryCursor(bool WithResult) {
  if (FParams->Count() > 0) FillProcessorParams();
  // Copied on each run, unlike RequestLive, so a change also reaches a statement that is already
  // prepared.
  FSQLProcessor->AllowParameterDatabaseFiles = AllowParameterDatabaseFiles;
  if (!WithResult) {
    FSQLProcessor->ExecuteQuery();
    FNoResult = true;
    return;
  }
  // A text whose last statement gives no rows opens nothing: it is
  // refused before any of its statements runs, so that a caller who takes
  // the refusal for "nothing happened" is right.
  if (!FSQLProcessor->LastCommandGivesRows()) {
    FNoResult = true;
    return;
  }
  FSQLProcessor->OpenQuery();
  TVldTable* result = FSQLProcessor->GetResultDataset();
  FNoResult = result == nullptr || result->GetHandle() == nullptr;
  if (FNoResult) return;
  FHandle = result->LendCursor();
  // Remembered so that DestroyHandle returns the cursor to the table it came from.
  FLender = result;
  // The cursor shows the columns of the select list (a live result is its
  // table's own cursor under a projection): the query's opening must not
  // give it back every column of its table.
  FHandle->Projected = true;
  // InternalRefresh reads this to choose between running the query again and the inherited
  // refresh.
  FReadOnly = FSQLProcessor->GetReadOnlyResult() || (GetDatabase() && GetDatabase()->ReadOnly);
}

// --- master-detail ---------------------------------------------------------------------------------------------

TDataSource* TVldQuery::GetDataSource() const { return FDataLink->DataSource(); }

void TVldQuery::SetDataSource(TDataSource* Value) {
  // A source that already depends on this query would make master and detail refresh each other
  // without end.
  if (Value && IsLinkedTo(Value)) platform::DatabaseError("Circular datalinks are not allowed", this);
  FDataLink->SetDataSource(Value);
}

void TVldQuery::SetParamsFromCursor() {
  platform::TDataSet* master = FDataLink->DataSet();
  if (!master) return;
  master->FieldDefs().Update();
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    TParam& param = *FParams->Items(i);
    // Values bound by the caller take precedence over the master's fields.
    if (param.Bound) continue;
    param.AssignField(master->FieldByName(param.Name));
    // Left unbound on purpose: the next run must read the master's current row again instead of
    // skipping this parameter.
    param.Bound = false;
    // A null still gets a type, so FillProcessorParams passes on a typed null rather than a bare
    // name.
    if (param.IsNull()) param.DataType = platform::ftInteger;
  }
}

void TVldQuery::RefreshParams() {
  DisableControls();
  TFinally enable([this] { EnableControls(); });
  platform::TDataSet* master = FDataLink->DataSet();
  // A master that is closed or in key entry has no current row to follow, so the present result
  // stays.
  if (master && master->Active() && master->State() != platform::dsSetKey) {
    Close();
    Open();
  }
}

void TVldQuery::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) {
  MasterFields.clear();
  DetailFields.clear();
  platform::TDataSet* master = FDataLink->DataSet();
  if (!master) return;
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    TField* field = master->FindField(FParams->Items(i)->Name);
    if (!field) continue;
    MasterFields.push_back(field);
    if (TField* own = FindField(FParams->Items(i)->Name)) DetailFields.push_back(own);
  }
}

void TVldQuery::InternalRefresh() {
  if (!Active()) return;
  // A read-only result is brought up to date by running the statement again.
  if (FReadOnly) {
    Close();
    Open();
    return;
  }
  TVldDataSet::InternalRefresh();
}

// --- stored properties ----------------------------------------------------------------------------------------------

void TVldQuery::DefineProperties(platform::TFiler& Filer) {
  TVldDataSet::DefineProperties(Filer);
  Filer.DefineBinaryProperty(
      "Data",
      [this](TStream& Stream) {
        const int64_t position = Stream.Position();
        const int64_t size = Stream.Size();
        // Takes whatever remains from the current position; a position past the end counts as zero
        // bytes.
        std::string bytes(static_cast<size_t>(std::max<int64_t>(size - position, 0)), '\0');
        Stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        FBinaryData = std::move(bytes);
      },
      [this](TStream& Stream) {
        Stream.WriteBuffer(FBinaryData->data(), static_cast<int64_t>(FBinaryData->size()));
      },
      FBinaryData.has_value());
  // With an ancestor, the difference decides: an empty list is stored too if the ancestor has
  // parameters.
  bool writeParams = FParams->Count() > 0;
  if (auto* ancestor = dynamic_cast<TVldQuery*>(Filer.Ancestor()))
    writeParams = !FParams->IsEqual(*ancestor->FParams);
  Filer.DefineBinaryProperty(
      "ParamData", [this](TStream& Stream) { ReadVldParamData(Stream, *FParams); },
      [this](TStream& Stream) { WriteVldParamData(*FParams, Stream); }, writeParams);
}

// --- provider ------------------------------------------------------------------------------------------------------

std::string TVldQuery::PSGetTableName() { return platform::GetTableNameFromSQL(FSQL->Text()); }

std::unique_ptr<platform::TIndexDef> TVldQuery::PSGetDefaultOrder() {
  // An order known to the dataset itself wins; the ORDER BY of the text is the fallback.
  if (auto order = TVldDataSet::PSGetDefaultOrder()) return order;
  return platform::GetIndexForOrderBy(FSQL->Text(), this);
}

void TVldQuery::PSSetCommandText(const std::string& CommandText) {
  if (!CommandText.empty()) SetSQL(CommandText);
}

void TVldQuery::PSSetParams(TParams& AParams) {
  // An empty list keeps the present parameters, but the query is closed either way so that the
  // next opening runs afresh.
  if (AParams.Count() > 0) FParams->Assign(&AParams);
  Close();
}

}  // namespace valdrin
