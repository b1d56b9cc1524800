// The batch move: file transfers through the engine's import and export
// functions, data-set transfers record by record.

#include "brenmox/access/bmxbatchmove.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxprocs.h"
#include "brenmox/access/bmxtable.h"
#include "platform/db/dbconvert.h"
#include "platform/db/fielddefs.h"
#include "platform/finally.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Execute checks the properties, puts the object into this thread-local pointer and takes one of
// three paths: MoveDataSets when a DataSet is set, otherwise ExportToFile or ImportFromFile by
// Direction. The file paths give the engine a column array, the condition and ProgressCallback;
// that callback is static and gets no object, so it finds the running batch move through this
// pointer. MoveDataSets instead filters the source, pairs its fields with the target's and writes
// record by record, with MoveBatchValue carrying each value. The file import and the data-set path
// read the mapping lines through the same helpers below.
thread_local TBmxBatchMove* CurrentBatchMove = nullptr;

// Cuts tabs and control characters as well as spaces. The casts to unsigned char keep bytes from
// 128 up, negative where char is signed, from counting as blanks. A text of blanks alone ends with
// from equal to to and gives an empty string.
std::string BatchTrim(const std::string& Text) {
  size_t from = 0;
  size_t to = Text.size();
  while (from < to && static_cast<unsigned char>(Text[from]) <= ' ') ++from;
  while (to > from && static_cast<unsigned char>(Text[to - 1]) <= ' ') --to;
  return Text.substr(from, to - from);
}

// One mapping line: the trimmed texts before and after the first "=" (no
// "=": the whole line is the target, the source empty).
void BatchSplitLine(const std::string& Line, std::string& Target, std::string& Source) {
  // "A = $2" gives "A" and "$2"; "A=B=C" gives "A" and "B=C". With no "=", eq is npos and
  // substr(0, npos) takes the whole line.
  const size_t eq = Line.find('=');
  Target = BatchTrim(Line.substr(0, eq));
  Source = eq == std::string::npos ? std::string() : BatchTrim(Line.substr(eq + 1));
}

// "$n" with n from 1 to Count: n; anything else 0.
int32_t BatchColumnNumber(const std::string& Text, int32_t Count) {
  if (Text.size() < 2 || Text[0] != '$') return 0;
  int32_t n = 0;
  if (!platform::TryStrToInt(std::string_view(Text).substr(1), n)) return 0;
  // Whatever the conversion accepts, a blank or sign after the "$" is refused, so "$ 3" and "$+3"
  // are not column 3.
  if (Text[1] == ' ' || Text[1] == '+' || Text[1] == '-') return 0;
  // With Count 5, "$5" gives 5 and "$6" gives 0, so callers may use n - 1 as an index without
  // another check.
  return n >= 1 && n <= Count ? n : 0;
}

// A field of the data set by name or by "$n".
platform::TField* BatchFieldOf(platform::TDataSet& DataSet, const std::string& Text) {
  // A number in range wins over a field of the same name; "$9" in a data set of five fields is
  // looked up as a name. Callers test the result for null.
  const int32_t n = BatchColumnNumber(Text, DataSet.FieldCount());
  if (n > 0) return DataSet.Fields()[n - 1];
  return DataSet.FindField(Text);
}

// MoveBatchValue asks this to decide where a null becomes an empty text.
bool BatchIsTextType(TBmxDataType Type) {
  return Type == dtString || Type == dtMemo || Type == dtWideString || Type == dtWideMemo;
}

}  // namespace

TBmxBatchMove::TBmxBatchMove(platform::TComponent* Owner)
    : TComponent(Owner), FMappings(std::make_unique<platform::TStringList>()) {}

TBmxBatchMove::~TBmxBatchMove() {
  // ProgressCallback calls through the pointer, so it must not outlast the object. Being
  // thread-local, it is cleared only for the thread that runs the destructor.
  if (CurrentBatchMove == this) CurrentBatchMove = nullptr;
}

void TBmxBatchMove::SetBmxDataSet(TBmxDataSet* Value) {
  FBmxDataSet = Value;
  // The data set is not owned here; the request lets Notification drop the pointer when the data
  // set goes away.
  if (Value != nullptr) Value->FreeNotification(this);
}

void TBmxBatchMove::SetDataSet(platform::TDataSet* Value) {
  FDataSet = Value;
  if (Value != nullptr) Value->FreeNotification(this);
}

// Kept wide: the recount in ExportToFile hands this text to the engine as it is, while the
// transfers themselves convert it back with WideToAnsi.
void TBmxBatchMove::SetFilter(const std::string& Value) { FFilter = platform::AnsiToWide(Value); }

void TBmxBatchMove::Notification(platform::TComponent* AComponent, platform::TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation != platform::opRemove) return;
  // Two separate tests, because one component may be set in both properties.
  if (AComponent == FBmxDataSet) FBmxDataSet = nullptr;
  if (AComponent == FDataSet) FDataSet = nullptr;
}

// Gives the error functions the database handle, or 0 when the data set has no database.
// FBmxDataSet must be set, which Execute checks before any path gets here.
int16_t TBmxBatchMove::Session() {
  TBmxDatabase* db = FBmxDataSet->GetDatabase();
  return db ? db->Handle() : int16_t(0);
}

int16_t TBmxBatchMove::ProgressCallback(int32_t Done, int32_t Total) {
  TBmxBatchMove* current = CurrentBatchMove;
  // Done 40 with Total 0 reports 100 percent; when both are 0 the percentage below is 0 instead of
  // a division by zero.
  if (Total == 0) Total = Done;
  if (current == nullptr || !current->OnProgress) return 0;
  // Computed in double so that Done * 100 cannot overflow an int32_t; 2 of 3 gives 67.
  const int32_t percent = Total == 0 ? 0 : int32_t(std::lround(double(Done) * 100.0 / double(Total)));
  bool stop = false;
  current->OnProgress(current, percent, stop);
  return stop ? 1 : 0;
}

void TBmxBatchMove::Execute() {
  if (FBmxDataSet == nullptr) platform::DatabaseErrorFmt("No Brenmox data set defined for batch move %s.", {Name()});
  // A closed data set with a database name gets past this test because MoveDataSets can open or
  // create its target. The two file paths test Active again.
  if (!FBmxDataSet->Active() && FBmxDataSet->DatabaseName().empty())
    platform::DatabaseErrorFmt("Brenmox data set %s must be open or have database set.", {FBmxDataSet->Name()});
  if (FileName.empty() && FDataSet == nullptr)
    platform::DatabaseErrorFmt("%s: Either FileName or DataSet must be set for batch move.", {Name()});
  // Kept so that a batch move started from another one's OnProgress handler puts the outer one
  // back when it ends.
  TBmxBatchMove* previous = CurrentBatchMove;
  CurrentBatchMove = this;
  FBmxDataSet->DisableControls();
  auto done = platform::TFinally([&] {
    CurrentBatchMove = previous;
    // Set up before the Refresh so that the controls come back on after it, when the data set
    // already shows the imported records. An export leaves this data set's records alone and needs
    // no refresh.
    auto enable = platform::TFinally([&] { FBmxDataSet->EnableControls(); });
    if (Direction == bmdImport && FBmxDataSet->Active()) FBmxDataSet->Refresh();
  });
  // A DataSet takes precedence over FileName when both are set.
  if (FDataSet != nullptr) MoveDataSets();
  else if (Direction == bmdExport) ExportToFile();
  else ImportFromFile();
}

void TBmxBatchMove::ReadColumns(std::vector<std::string>& Names, std::vector<int16_t>& Types) {
  const int16_t handle = FBmxDataSet->Handle();
  const int16_t count = BmxTableGetNumFields(handle);
  for (int16_t column = 1; column <= count; ++column) {
    ::TBmxFieldSpec spec;
    std::memset(&spec, 0, sizeof spec);
    if (BmxTableGetFieldSpec(handle, column, &spec) < 0) continue;
    // The length is bounded by the array, so a name that fills it without a closing zero is still
    // read correctly. Names and Types grow together: one index describes the same column in both.
    Names.emplace_back(spec.Name, strnlen(spec.Name, sizeof spec.Name));
    Types.push_back(spec.DataType);
  }
}

void TBmxBatchMove::ExportToFile() {
  if (!FBmxDataSet->Active()) platform::DatabaseErrorFmt("Brenmox data set %s is not open.", {FBmxDataSet->Name()});
  // Relies on the order of the enumeration: every format after tffBmx is refused.
  if (FileType > ::tffBmx) platform::DatabaseError("Cannot export to this data format.");
  const int16_t handle = FBmxDataSet->Handle();
  // A negative answer from the engine becomes 0 columns; cast to size_t directly it would ask for
  // a huge vector.
  std::vector<int16_t> columns(size_t(std::max<int16_t>(BmxTableGetNumFields(handle), 0)));
  // Every column goes out in table order, so three columns give 1, 2, 3. The mappings play no part
  // in a file export.
  for (size_t i = 0; i < columns.size(); ++i) columns[i] = int16_t(i + 1);
  const std::string condition = platform::WideToAnsi(FFilter);
  int16_t r = 0;
  switch (FileType) {
    case ::tffDBase:
      r = BmxTableExportToDBase(handle, FileName.c_str(), CharSet, columns.data(), condition.c_str(), ProgressCallback);
      break;
    case ::tffSDF:
      r = BmxTableExportToSdf(handle, FileName.c_str(), Quote, Separator, ColumnNames ? 1 : 0, CharSet,
                              columns.data(), condition.c_str(), ProgressCallback);
      break;
    case ::tffMyBase:
      r = BmxTableExportToMyBase(handle, FileName.c_str(), columns.data(), condition.c_str(), ProgressCallback);
      break;
    default:
      r = BmxTableExportToBmx(handle, FileName.c_str(), columns.data(), condition.c_str(), ProgressCallback);
      break;
  }
  // Tested ahead of the general error check so that this code gets a message naming the cause.
  if (r == BMX_ERR_INVALID_TABLE)
    platform::DatabaseErrorFmt(
        "%s: \"%s\" must be an open database table (not a result set and not a detail table).",
        {Name(), FBmxDataSet->Name()});
  if (r < 0)
    BmxDatabaseErrorFmt(Session(), "Exporting from table \"%s\" into file \"%s\"", {FBmxDataSet->Name(), FileName}, r);
  MovedCount = r;
  // The engine's answer stops at 32767: beyond it the export wrote every
  // record the handle shows that meets the condition, and those are
  // counted here.
  if (r == INT16_MAX) {
    int32_t counted = -1;
    if (FFilter.empty()) {
      counted = BmxTableRecordCount(handle);
    } else {
      // The marks count them; the marks a filter or a search set stay.
      std::vector<int32_t> saved(size_t(std::max<int32_t>(BmxTableGetNumMarks(handle), 0)));
      // Cut to the number of marks the engine really delivered, with an error counting as none, so
      // that only filled entries are set again below.
      if (!saved.empty()) saved.resize(size_t(std::max<int32_t>(BmxTableGetMarks(handle, saved.data()), 0)));
      // The order matters: the old marks are saved and cleared, the condition marks its records
      // for the count, those marks are cleared, and the saved ones are put back last.
      BmxTableUnmark(handle);
      counted = BmxTableMark(handle, reinterpret_cast<const TBmxWideChar*>(FFilter.c_str()), 1, nullptr);
      BmxTableUnmark(handle);
      if (!saved.empty()) BmxTableSetMarks(handle, saved.data(), int32_t(saved.size()));
    }
    // A failed count is negative and leaves 32767 standing; a count of 40000 replaces it.
    MovedCount = std::max<int32_t>(r, counted);
  }
}

void TBmxBatchMove::ImportFromFile() {
  if (!FBmxDataSet->Active()) platform::DatabaseErrorFmt("Brenmox data set %s is not open.", {FBmxDataSet->Name()});
  // The XML data packet can be written by ExportToFile but not read here.
  if (FileType == ::tffMyBase || FileType > ::tffBmx) platform::DatabaseError("Cannot import from this table format.");
  std::vector<std::string> names;
  std::vector<int16_t> types;
  ReadColumns(names, types);
  const int16_t autoInc = GetEngDataTypeFromBmxDataType(dtAutoInc);
  // One entry per target column: the number of the file column that feeds it, 0 for none. This
  // differs from the export's array, which simply lists the columns to write.
  std::vector<int16_t> columns(names.size(), 0);
  if (FMappings->Count() == 0) {
    // Without mappings columns pair by position and AutoInc columns stay 0: an AutoInc column
    // followed by two others gives 0, 2, 3. A mapping line may name an AutoInc column, but only
    // with RecalcAutoInc off.
    for (size_t i = 0; i < columns.size(); ++i)
      if (types[i] != autoInc) columns[i] = int16_t(i + 1);
  } else {
    for (int32_t line = 0; line < FMappings->Count(); ++line) {
      std::string target, source;
      BatchSplitLine(FMappings->Get(line), target, source);
      // A "$" number is tried first; only when it gives 0 are the names searched, without regard
      // to case, up to the first match.
      int32_t column = BatchColumnNumber(target, int32_t(names.size()));
      for (size_t i = 0; column == 0 && i < names.size(); ++i)
        if (platform::AnsiUpperCase(names[i]) == platform::AnsiUpperCase(target)) column = int32_t(i + 1);
      if (column == 0) platform::DatabaseErrorFmt("Wrong target column name '%s'", {target});
      // The file's column count is not known here, so the limit is what an int16_t entry can hold;
      // the cast below therefore loses nothing.
      const int32_t from = BatchColumnNumber(source, 32767);
      if (from == 0) platform::DatabaseErrorFmt("Wrong source column name '%s'", {source});
      if (types[size_t(column - 1)] == autoInc && RecalcAutoInc)
        platform::DatabaseErrorFmt("Must not import into AutoInc field \"%s\" if property RecalcAutoInc is set",
                                   {names[size_t(column - 1)]});
      // "City=$3" with City as the second column puts 3 into columns[1]. If two lines name the
      // same target, the later one wins.
      columns[size_t(column - 1)] = int16_t(from);
    }
  }
  const int16_t handle = FBmxDataSet->Handle();
  const std::string condition = platform::WideToAnsi(FFilter);
  const uint8_t takeIds = RecalcAutoInc ? 0 : 1;
  // Must be taken before the import: an append of more than 32767 records is measured against it.
  const int32_t before = BmxTableRecordCount(handle);
  ErrorCount = 0;
  int16_t r = 0;
  switch (FileType) {
    case ::tffDBase:
      r = BmxTableImportFromDBase(handle, FileName.c_str(), Mode, CharSet, columns.data(), condition.c_str(), 0,
                                  takeIds, ProgressCallback, &ErrorCount);
      break;
    case ::tffSDF:
      r = BmxTableImportFromSdf(handle, FileName.c_str(), Mode, Quote, Separator, ColumnNames ? 1 : 0, CharSet,
                                columns.data(), condition.c_str(), 0, takeIds, ProgressCallback, &ErrorCount);
      break;
    default:
      r = BmxTableImportFromBmx(handle, FileName.c_str(), "", 0, Mode, columns.data(), condition.c_str(), 0, takeIds,
                                ProgressCallback, &ErrorCount);
      break;
  }
  if (r < 0) BmxDatabaseErrorFmt(Session(), "Importing from file %s into table %s", {FileName, FBmxDataSet->Name()}, r);
  MovedCount = r;
  // The engine's answer stops at 32767; what an append or a copy added
  // shows in the table's count.
  if (r == INT16_MAX && (Mode == ::tbmAppend || Mode == ::tbmCopy)) {
    const int32_t after = BmxTableRecordCount(handle);
    // From 50000 to 90000 records an append moved 40000, while a copy reports all 90000. If either
    // count failed, the engine's answer stays. The other modes keep 32767, since updated records
    // do not show in the count.
    if (after >= 0 && before >= 0) MovedCount = std::max<int32_t>(r, Mode == ::tbmCopy ? after : after - before);
  }
}

// --- Data-set transfers ----------------------------------------------------------------------------

namespace {

// The target made anew with the source's definitions (or those the
// mappings name), valid names at levels 1 to 3.
void BatchCopyStructure(bmxdataset::TBmxTable& T, platform::TDataSet& S, platform::TStringList& Mappings) {
  // The old table has to be closed and deleted before the level and the definitions are set, and
  // CreateTable comes last. The table is left closed; MoveDataSets opens it.
  T.Close();
  if (T.Exists()) T.DeleteTable();
  auto* sourceBmx = dynamic_cast<TBmxDataSet*>(&S);
  auto* sourceTable = dynamic_cast<bmxdataset::TBmxTable*>(&S);
  // A Brenmox table gives its level; otherwise the target keeps the level
  // the application gave it (a level-3 target stays a level-3 table).
  if (sourceTable != nullptr) T.SetTableLevel(static_cast<TBmxDataSet*>(sourceTable)->TableLevel());
  const int16_t level = T.TableLevel();
  TBmxFieldDefs& defs = T.FieldDefsBmx();
  if (Mappings.Count() == 0) {
    // A Brenmox source hands over its own definitions, another data set the platform's general
    // ones.
    if (sourceBmx != nullptr) defs.Assign(&sourceBmx->FieldDefsBmx());
    else defs.Assign(&S.FieldDefs());
  } else {
    defs.ClearAll();
    for (int32_t line = 0; line < Mappings.Count(); ++line) {
      std::string name, value;
      BatchSplitLine(Mappings.Get(line), name, value);
      // A line without "=" copies the column under its own name.
      if (value.empty()) value = name;
      const int32_t n = BatchColumnNumber(value, S.FieldDefs().Count());
      if (sourceBmx != nullptr) {
        TBmxFieldDef* theirs = n > 0 ? sourceBmx->FieldDefsBmx().GetFieldDef(n - 1)
                                     : sourceBmx->FieldDefsBmx().Find(value);
        if (theirs == nullptr) platform::DatabaseErrorFmt("Unknown source column name \"%s\".", {value});
        // The definition is added without a name, then filled from the source's; SetName comes
        // last so that the mapping's name stands whatever Assign brought along.
        TBmxFieldDef* mine = defs.Add(std::string(), theirs->DataTypeBmx());
        mine->Assign(theirs);
        mine->SetName(name);
      } else {
        platform::TFieldDef* theirs = n > 0 ? S.FieldDefs().Items(n - 1) : S.FieldDefs().Find(value);
        if (theirs == nullptr) platform::DatabaseErrorFmt("Unknown source column name \"%s\".", {value});
        TBmxFieldDef* mine = defs.Add(std::string(), GetBmxDataTypeFromFieldType(theirs->DataType));
        mine->Assign(theirs);
        mine->SetName(name);
      }
    }
  }
  if (level >= 1 && level <= 3)
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      TBmxFieldDef* d = defs.GetFieldDef(i);
      // A result of 0 means the name is valid; any other leads to the converted name.
      // MapBatchFields applies the same conversion, so mapping lines still find the renamed
      // fields.
      if (IsValidBmxName(d->Name()) != 0) d->SetName(ConvertToValidBmxName(d->Name()));
    }
  T.CreateTable();
}

}  // namespace

// Per field of T, the number of its source field in S (0: none): by the
// mappings, else by position; the fields that receive values are made
// writable.
std::vector<int32_t> TBmxBatchMove::MapBatchFields(platform::TDataSet& S, platform::TDataSet& T) {
  // Holds the source index plus one, which leaves 0 free for "no source".
  std::vector<int32_t> entries(size_t(T.FieldCount()), 0);
  if (FMappings->Count() > 0) {
    for (int32_t line = 0; line < FMappings->Count(); ++line) {
      std::string target, source;
      BatchSplitLine(FMappings->Get(line), target, source);
      if (source.empty()) source = target;
      platform::TField* to = BatchFieldOf(T, target);
      // At levels 1 to 3 BatchCopyStructure may have created the field under its converted name,
      // so that is tried before the line is refused.
      if (to == nullptr && IsValidBmxName(target) != 0) to = BatchFieldOf(T, ConvertToValidBmxName(target));
      if (to == nullptr) platform::DatabaseErrorFmt("Unknown target column name \"%s\".", {target});
      platform::TField* from = BatchFieldOf(S, source);
      if (from == nullptr) platform::DatabaseErrorFmt("Unknown source column name \"%s\".", {source});
      if (to->DataType() == platform::ftAutoInc && RecalcAutoInc)
        platform::DatabaseErrorFmt(
            "BmxBatchMove cannot assign to AutoInc field \"%s\", if property RecalcAutoInc is set", {to->FieldName()});
      // A target at index 2 fed by the source's first field gives entries[2] = 1. A later line for
      // the same target replaces an earlier one.
      entries[size_t(to->Index())] = from->Index() + 1;
    }
  } else {
    // Target fields beyond the source's last stay 0: four target fields and two source fields give
    // 1, 2, 0, 0.
    for (int32_t i = 0; i < T.FieldCount(); ++i)
      if (i < S.FieldCount() && !(T.Fields()[i]->DataType() == platform::ftAutoInc && RecalcAutoInc))
        entries[size_t(i)] = i + 1;
  }
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i] != 0) T.Fields()[int32_t(i)]->ReadOnly = false;
  return entries;
}

std::vector<bool> TBmxBatchMove::BatchKeyFields(bmxdataset::TBmxTable* table, platform::TDataSet& T,
                                               size_t fieldCount) {
  // All true is also the answer when the index has no definition in the list or one without
  // fields: every mapped field is then put into the key.
  std::vector<bool> inKey(fieldCount, true);
  if (Mode == ::tbmUpdate || Mode == ::tbmAppendUpdate || Mode == ::tbmDelete) {
    // These modes find records through GotoKey and so need an index by name. The table is not null
    // here, since MoveDataSets refuses every mode but append for other targets.
    if (table->IndexName().empty()) platform::DatabaseError("GotoKey needs an active index", table);
    const std::string indexName = table->NormalizeIndexName(table->IndexName());
    table->IndexDefs().Update();
    const platform::TIndexDef* def = nullptr;
    for (int32_t i = 0; i < table->IndexDefs().Count() && def == nullptr; ++i) {
      const std::string name = platform::AnsiUpperCase(table->IndexDefs()[i]->Name());
      if (name == platform::AnsiUpperCase(indexName) || name == platform::AnsiUpperCase(table->IndexName()))
        def = table->IndexDefs()[i];
    }
    if (def != nullptr && !def->Fields.empty()) {
      std::vector<platform::TField*> keyFields;
      T.GetFieldList(keyFields, def->Fields);
      // Only now that the index's fields are known are the flags narrowed: fields Id, Name, City
      // with an index on Name give false, true, false.
      std::fill(inKey.begin(), inKey.end(), false);
      for (platform::TField* f : keyFields) inKey[size_t(f->Index())] = true;
    }
  }
  return inKey;
}

// Reads F in the form the target can take, then writes G. Types stay dtUnknown for a data set that
// is not a Brenmox one, so such a side goes through plain Value or SetValue.
void TBmxBatchMove::MoveBatchValue(TBmxDataSet* sourceBmx, TBmxDataSet* targetBmx, platform::TField* F,
                                   platform::TField* G) {
  platform::Variant value;
  TBmxDataType from = dtUnknown;
  if (sourceBmx != nullptr)
    if (TBmxFieldDef* d = sourceBmx->FieldDefOf(F)) from = d->DataTypeBmx();
  if (from == dtLink && LinksAsNumbers) {
    // A link travels as its record number; 0 or less means no link and becomes null. A link target
    // below turns null back into 0.
    const int32_t id = sourceBmx->GetLinkData(F);
    value = id > 0 ? platform::Variant(id) : platform::Variant::Null();
  } else if (from == dtRelation && LinksAsNumbers) {
    value = platform::Variant::Null();
  } else {
    value = F->Value();
  }
  TBmxDataType to = dtUnknown;
  if (targetBmx != nullptr)
    if (TBmxFieldDef* d = targetBmx->FieldDefOf(G)) to = d->DataTypeBmx();
  // Level 0 stands for a target that is not a Brenmox data set and keeps it out of the test for
  // levels 1 to 3.
  const int16_t level = targetBmx != nullptr ? targetBmx->TBmxDataSet::TableLevel() : int16_t(0);
  // At these levels a text field receives an empty string in place of null.
  if (platform::VarIsNullOrEmpty(value) && BatchIsTextType(to) && level >= 1 && level <= 3) {
    G->SetAsString(std::string());
  } else if (to == dtLink && LinksAsNumbers) {
    targetBmx->SetLinkData(G, platform::VarIsNullOrEmpty(value) ? 0 : int32_t(platform::VarToInt64(value)));
  } else if (to == dtRelation && LinksAsNumbers) {
    G->Clear();
  } else {
    G->SetValue(value);
  }
}

void TBmxBatchMove::MoveDataSets() {
  platform::TDataSet& S = Direction == bmdImport ? *FDataSet : *FBmxDataSet;
  platform::TDataSet& T = Direction == bmdImport ? static_cast<platform::TDataSet&>(*FBmxDataSet) : *FDataSet;
  // Null for any target that is not a Brenmox table. The check below lets only append go on that
  // way, so the other modes may use the pointer untested.
  auto* table = dynamic_cast<bmxdataset::TBmxTable*>(&T);
  auto* sourceBmx = dynamic_cast<TBmxDataSet*>(&S);
  auto* targetBmx = dynamic_cast<TBmxDataSet*>(&T);
  if (Mode != ::tbmAppend && table == nullptr)
    platform::DatabaseError("Export to non-Brenmox table only works in append mode");
  if (!S.Active()) platform::DatabaseError("Source data set must be open for the batch move");
  S.DisableControls();
  T.DisableControls();
  auto enable = platform::TFinally([&] {
    T.EnableControls();
    S.EnableControls();
  });
  // The structure has to exist before T is opened, and T has to be open before its fields are
  // mapped.
  if (Mode == ::tbmCopy) BatchCopyStructure(*table, S, *FMappings);
  T.Open();

  const std::string oldFilter = S.Filter();
  const bool oldFiltered = S.Filtered();
  // The batch move's filter replaces the source's own for the transfer. The guards run in reverse
  // order of their setup: the last commit, then this filter, then the controls.
  auto restore = platform::TFinally([&] {
    S.SetFilter(oldFilter);
    S.SetFiltered(oldFiltered);
  });
  S.SetFilter(platform::WideToAnsi(FFilter));
  S.SetFiltered(true);

  // Per field of T, the number of its source field in S (0: none).
  const std::vector<int32_t> entries = MapBatchFields(S, T);

  // The fields of the target's current index, for the modes that look up.
  const std::vector<bool> inKey = BatchKeyFields(table, T, entries.size());

  auto moveValue = [&](platform::TField* F, platform::TField* G) { MoveBatchValue(sourceBmx, targetBmx, F, G); };
  auto putKey = [&] {
    // Only mapped key fields get a value; a key field without a source is passed over.
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i] != 0 && inKey[i]) moveValue(S.Fields()[entries[i] - 1], T.Fields()[int32_t(i)]);
  };
  // The key of the target's current index from the source record; found:
  // T on the record, else where it was. T is in browse state either way.
  auto gotoKey = [&]() -> bool {
    table->SetKey();
    try {
      putKey();
    } catch (...) {
      // If a value cannot be set, Cancel ends the key entry begun by SetKey before the error goes
      // on.
      T.Cancel();
      throw;
    }
    return table->GotoKey();
  };

  // The records go into T in session transactions of a thousand records
  // each (unless the application runs one of its own): a commit makes
  // them durable together rather than one by one. Records written before a
  // failure stay.
  TBmxDatabase* db = targetBmx != nullptr ? targetBmx->GetDatabase() : nullptr;
  const bool ownTransaction = db != nullptr && !db->GetInTransaction();
  int32_t sinceCommit = 0;
  if (ownTransaction) db->StartTransaction();
  // Commits the last, incomplete group when the function is left, by an error too. A transaction
  // the application began is left for it to end.
  auto commit = platform::TFinally([&] {
    if (!ownTransaction) return;
    try {
      db->Commit();
    } catch (...) {
      if (db->GetInTransaction()) db->Rollback();
      throw;
    }
  });

  // Taken with the filter in force. It also bounds the loop, so records the transfer adds to a
  // table the source reads too cannot keep it going.
  const int32_t count = S.RecordCount();
  MovedCount = 0;
  bool stop = false;
  if (OnProgress) {
    // A stop asked for at this opening report of 0 percent is not heeded.
    bool ignored = false;
    OnProgress(this, 0, ignored);
  }
  int32_t done = 0;
  S.First();
  while (!stop && !S.Eof() && done < count) {
    if (Mode == ::tbmUpdate || Mode == ::tbmAppendUpdate || Mode == ::tbmDelete) {
      // Found leads to Delete or Edit, not found to Append in append-update mode. In update and
      // delete mode a source record without a match leaves T in browse state.
      const bool found = gotoKey();
      if (found) {
        if (Mode == ::tbmDelete) {
          T.Delete();
          ++MovedCount;
        } else {
          T.Edit();
        }
      } else if (Mode == ::tbmAppendUpdate) {
        T.Append();
      }
    } else {
      T.Append();
    }
    // True only after Append or Edit, so deleted and unmatched records skip the writing and are
    // not counted again.
    if (T.State() == platform::dsInsert || T.State() == platform::dsEdit) {
      try {
        for (size_t i = 0; i < entries.size(); ++i)
          if (entries[i] != 0) moveValue(S.Fields()[entries[i] - 1], T.Fields()[int32_t(i)]);
        T.Post();
      } catch (...) {
        T.Cancel();
        throw;
      }
      ++MovedCount;
    }
    // Counts source records read, matched or not. 2500 records commit after 1000 and 2000, and the
    // guard above commits the last 500.
    if (ownTransaction && ++sinceCommit == 1000) {
      db->Commit();
      db->StartTransaction();
      sinceCommit = 0;
    }
    ++done;
    // The product is taken in 64 bits because an int32_t would overflow from 21474837 records on.
    // The division cuts off: 2 of 3 gives 66.
    if (OnProgress) OnProgress(this, count == 0 ? 100 : int32_t(int64_t(done) * 100 / count), stop);
    S.Next();
  }
}

}  // namespace brenmox
