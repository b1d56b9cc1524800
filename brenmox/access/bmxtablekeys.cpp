// The navigating side of the table component: searching by key on the
// current index, key ranges, following a master data set, table locks and
// the word filter.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "brenmox/access/bmxtable.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "platform/db/dberrors.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxdataset {

namespace {

// Key searches and ranges share one pattern: values go into a key buffer through the fields of the
// current index, the engine moves its cursor or narrows the view, and the data set then
// resynchronises. Following a master takes two routes. Another TBmxTable is joined by the engine
// through an equate join, while any other data set is followed by marking the matching detail
// records. MasterSourceChanged settles which fields describe the link, and LinkToMaster applies it
// each time MasterChanged runs. Inserts carry the master's values over by the same split. The word
// filter is laid on top of the ordinary filter.
bool KeysSameText(const std::string& A, const std::string& B) {
  return platform::AnsiUpperCase(A) == platform::AnsiUpperCase(B);
}

// The file name of a table without path and without ".dat".
std::string BareTableName(const std::string& TableName) {
  // "data/Orders.DAT" gives "Orders", but "Orders.db" keeps its extension. The length test comes
  // first because substr would throw when a name of under four characters made the start position
  // wrap round.
  std::string name = platform::ExtractFileName(TableName);
  if (name.size() >= 4 && KeysSameText(name.substr(name.size() - 4), ".dat")) name.resize(name.size() - 4);
  return name;
}

// "a;b" as "$a,$b" (empty stays empty).
std::string JoinColumns(const std::string& Columns) {
  // Without this an empty list would come out as a lone "$", which names no column. EquateJoin
  // relies on getting empty brackets instead.
  if (Columns.empty()) return {};
  std::string out = "$";
  for (char c : Columns) {
    if (c == ';') out += ",$";
    else out += c;
  }
  return out;
}

// Detail "Orders" with "Cust" and master "Customers" with "ID" give
// "$Orders[$Cust]=$Customers[$ID]". The detail side stands on the left.
std::string EquateJoin(const std::string& Detail, const std::string& DetailColumns, const std::string& Master,
                       const std::string& MasterColumns) {
  return "$" + Detail + "[" + JoinColumns(DetailColumns) + "]=$" + Master + "[" + JoinColumns(MasterColumns) + "]";
}

// The first column of engine type 9 (automatic number) of a relation, found
// through a cursor of its own.
std::string AutoIncColumnOf(int16_t Relation) {
  // The temporary cursor takes one of the process's 255 table handles, so it has to be deleted
  // again below. A failed creation gives an empty name, just as a table without such a column
  // does.
  const int16_t cursor = BmxTableCreate(Relation, "FindAutoInc_Temp");
  if (cursor <= 0) return {};
  std::string name;
  const int16_t count = BmxTableGetNumFields(cursor);
  for (int16_t c = 1; c <= count && name.empty(); ++c)
    if (BmxTableGetDataType(cursor, c) == 9) {
      char buffer[64] = {};
      BmxTableGetFieldName(cursor, c, buffer, 41);
      name = buffer;
    }
  BmxTableDelete(cursor);
  return name;
}

// A link or relation column among the definitions whose linked table is
// Table: its type, dtUnknown when there is none.
TBmxDataType LinkColumnTo(TBmxFieldDefs& Defs, const std::string& Column, const std::string& Table) {
  // The first definition with the column's name decides. If it is of another type or links to
  // another table, the answer is dtUnknown and the search goes no further. The specification is
  // reduced to its bare name first, so a path or ".dat" in it does not matter.
  for (int32_t i = 0; i < Defs.GetCount(); ++i) {
    TBmxFieldDef* d = Defs.GetFieldDef(i);
    if (!KeysSameText(d->Name(), Column)) continue;
    const TBmxDataType type = d->DataTypeBmx();
    if ((type == dtLink || type == dtRelation) && KeysSameText(BareTableName(d->Specification), Table)) return type;
    return dtUnknown;
  }
  return dtUnknown;
}

// The table hears the progress of the word search, on every way out too.
struct TBmxWordFilterProgress {
  explicit TBmxWordFilterProgress(TBmxDataSet* DataSet) { SetProgressingDataSet(DataSet); }
  ~TBmxWordFilterProgress() { SetProgressingDataSet(nullptr); }
  // A copy would reset the progress target when it was destroyed, while the first object was still
  // meant to hold it.
  TBmxWordFilterProgress(const TBmxWordFilterProgress&) = delete;
  TBmxWordFilterProgress& operator=(const TBmxWordFilterProgress&) = delete;
};

}  // namespace

// Splits at semicolons outside double quotes, trims spaces and drops empty items. The quotes
// themselves are removed, so "Last;Name"; City ; gives the two items Last;Name and City.
std::vector<std::string> TBmxTable::SplitFieldNames(const std::string& Names) {
  std::vector<std::string> out;
  std::string item;
  bool quoted = false;
  for (size_t i = 0; i <= Names.size(); ++i) {
    // One step past the end a semicolon is supplied, so that the last item is stored by the same
    // branch as the others.
    const char c = i < Names.size() ? Names[i] : ';';
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      size_t b = 0, e = item.size();
      while (b < e && item[b] == ' ') ++b;
      while (e > b && item[e - 1] == ' ') --e;
      if (e > b) out.push_back(item.substr(b, e - b));
      item.clear();
    } else {
      item += c;
    }
  }
  return out;
}

// --- Keys and ranges ---------------------------------------------------------------------------------

platform::TField* TBmxTable::GetIndexField(int32_t Position) {
  // Position counts from 0 within the index's field list. With an index over "CustNo;Date",
  // position 1 gives the field Date and position 2 raises the field index error.
  const std::string name = NormalizeIndexName(FIndexName);
  const platform::TIndexDef* def = nullptr;
  for (int32_t i = 0; i < FIndexDefs->Count(); ++i)
    if (KeysSameText(NormalizeIndexName((*FIndexDefs)[i]->Name()), name)) def = (*FIndexDefs)[i];
  // The empty name is refused separately, because a definition whose own name normalizes to
  // nothing would otherwise match it.
  if (def == nullptr || name.empty())
    throw platform::EDatabaseError(platform::FormatText("Index \"%s\" not found", {FIndexName}));
  const std::vector<std::string> fields = SplitFieldNames(def->Fields);
  if (Position < 0 || static_cast<size_t>(Position) >= fields.size())
    throw platform::EDatabaseError(platform::SFieldIndexError);
  return FieldByName(fields[static_cast<size_t>(Position)]);
}

// Values go to the index fields in order, the first value to the first field. More values than the
// index has fields raise an error from GetIndexField.
void TBmxTable::SetKeyFields(TKeyIndex KeyIndex, const std::vector<platform::Variant>& Values) {
  const platform::TDataSetState previous = State();
  // This changes the data set's state so that field assignments land in the chosen key buffer. The
  // earlier state must therefore come back on both ways out, or later assignments would still go
  // to the key.
  SetKeyBuffer(KeyIndex, true);
  try {
    for (size_t i = 0; i < Values.size(); ++i) GetIndexField(static_cast<int32_t>(i))->SetValue(Values[i]);
  } catch (...) {
    SetState(previous);
    throw;
  }
  SetState(previous);
}

// An empty result stands for no index, no open relation or an engine error alike. LinkToMaster
// passes it on as the order of the detail records.
std::string TBmxTable::IndexDescription() {
  if (FIndexName.empty() || FRelation <= 0) return {};
  char desc[256] = {};
  if (BmxRltnGetIndexDesc(FRelation, NormalizeIndexName(FIndexName).c_str(), desc, 255, 0, 0) < 0) return {};
  return desc;
}

// Exact 1 accepts only an equal key, 0 also the nearest one. The key must already be in the
// kiLookup buffer. False means that the engine found no record.
bool TBmxTable::GotoKeyWith(uint8_t Exact, const char* ErrorText) {
  CheckBrowseMode();
  DoBeforeScroll();
  if (FIndexName.empty()) throw platform::EDatabaseError("GotoKey needs an active index");
  const std::string index = NormalizeIndexName(FIndexName);
  // The engine writes its own answer through this pointer, so it gets a local copy. That answer is
  // not used here, since the result alone tells whether a record was found.
  uint8_t exact = Exact;
  CursorPosChanged();
  const int32_t r = BmxTableLocateRec2(Handle(), index.c_str(), KeyBuffer(kiLookup), &exact);
  if (r < 0) Fail(ErrorText, FIndexName, r);
  if (r <= 0) {
    // The search may have moved the engine's cursor, so it is brought back in line with the record
    // still shown. On this way out DoBeforeScroll has run but DoAfterScroll does not.
    UpdateCursorPos();
    return false;
  }
  SetOutOfTableState(ootNone);
  Resync({platform::rmExact, platform::rmCenter});
  DoAfterScroll();
  return true;
}

bool TBmxTable::GotoKey() { return GotoKeyWith(1, "Searching record by key"); }

void TBmxTable::GotoNearest() {
  // When not even a nearest record is found, the table goes to its last record.
  if (!GotoKeyWith(0, "Searching nearest record")) Last();
}

bool TBmxTable::FindKey(const std::vector<platform::Variant>& Values) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, Values);
  return GotoKey();
}

void TBmxTable::FindNearest(const std::vector<platform::Variant>& Values) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, Values);
  GotoNearest();
}

void TBmxTable::ApplyRange() {
  CheckBrowseMode();
  // Both range buffers must have been filled, as SetRange does. The engine compares keys of the
  // current index and refuses a range when the handle is in no index order.
  const int16_t r = BmxTableSetRange(Handle(), KeyBuffer(kiRangeStart), KeyBuffer(kiRangeEnd));
  if (r < 0) Fail("Setting range", FTableName, r);
  // Set only after the engine has taken the range, because ViewRestricted and IndexForLocate rely
  // on this flag. First follows since the current record may lie outside the range.
  FRangeActive = true;
  First();
}

void TBmxTable::SetRange(const std::vector<platform::Variant>& StartValues,
                         const std::vector<platform::Variant>& EndValues) {
  CheckBrowseMode();
  SetKeyFields(kiRangeStart, StartValues);
  SetKeyFields(kiRangeEnd, EndValues);
  ApplyRange();
}

void TBmxTable::CancelRange() {
  CheckBrowseMode();
  // The engine's cursor is put on the shown record before the range goes, so that Resync rebuilds
  // the view around that record rather than from the start.
  UpdateCursorPos();
  BmxTableClearRange(Handle());
  FRangeActive = false;
  CursorPosChanged();
  Resync({});
}

void TBmxTable::GotoCurrent(TBmxTable* Other) {
  CheckBrowseMode();
  Other->CheckBrowseMode();
  // A record number identifies the same record only within the same table, so both the database
  // and the table name must agree.
  if (!KeysSameText(DatabaseName(), Other->DatabaseName()) || ShortName() != Other->ShortName())
    throw platform::EDatabaseError("Source and destination tables are incompatible");
  // The other table's cursor may lag behind the record it shows. Without this step the number read
  // next could belong to another record.
  Other->UpdateCursorPos();
  const int32_t recordNo = BmxTableGetRecNo(Other->Handle());
  DoBeforeScroll();
  const int32_t r = BmxTableSetRecNo(Handle(), recordNo);
  // NoRecord is let through to the next test, which reports it as a record not found. It arises
  // when the record exists but this table's range, filter or link hides it.
  if (r < 0 && r != bmxresult::NoRecord) Fail("Setting to record number %d", std::to_string(recordNo), r);
  if (r != recordNo)
    throw platform::EDatabaseError(platform::FormatText("Record %d not found", {std::to_string(recordNo)}));
  SetOutOfTableState(ootNone);
  Resync({platform::rmExact, platform::rmCenter});
  DoAfterScroll();
}

// A master source counts only when its data set is another TBmxTable, and it counts even while
// that table is closed.
bool TBmxTable::ViewRestricted() const {
  return FRangeActive || (FMasterLink->DataSource() != nullptr && FMasterLink->DataSource()->DataSet() != nullptr &&
                          dynamic_cast<TBmxTable*>(FMasterLink->DataSource()->DataSet()) != nullptr);
}

// Returns an index whose fields are exactly these, in this order, or an empty name when none
// serves. Fields A and B match an index over "a;b", but not one over "B;A" or over A alone.
std::string TBmxTable::IndexForLocate(const std::vector<platform::TField*>& Fields) {
  // An index search is offered only on the whole table. A range, a master source or a word filter
  // rules it out.
  if (Fields.empty() || FRangeActive || FMasterLink->DataSource() != nullptr || !WordFilter().empty()) return {};
  for (platform::TField* field : Fields) {
    if (field->FieldNo() <= 0) return {};
    switch (FieldDefOf(field)->DataTypeBmx()) {
      case dtInteger:
      case dtSmallInt:
      case dtByte:
      case dtAutoInc:
      case dtLargeInt: break;
      default: return {};
    }
  }
  for (int32_t i = 0; i < FIndexDefs->Count(); ++i) {
    const platform::TIndexDef* def = (*FIndexDefs)[i];
    // Expression indexes and those with descending fields are passed over, as are indexes whose
    // expression contains "DEFECT".
    if (def->Options.Contains(platform::ixExpression) || !def->DescFields.empty()) continue;
    if (def->Expression.find("DEFECT") != std::string::npos) continue;
    const std::vector<std::string> names = SplitFieldNames(def->Fields);
    if (names.size() != Fields.size()) continue;
    bool same = true;
    for (size_t f = 0; f < names.size() && same; ++f) same = KeysSameText(names[f], Fields[f]->FieldName());
    if (same) return NormalizeIndexName(def->Name());
  }
  return {};
}

// --- Master-detail ---------------------------------------------------------------------------------------

platform::TDataSource* TBmxTable::MasterSource() const { return FMasterLink->DataSource(); }

void TBmxTable::SetMasterSource(platform::TDataSource* Value) {
  // Both directions are checked, because a table that followed itself through a chain of sources
  // would never stop updating.
  if (Value != nullptr && (Value->IsLinkedTo(this) || IsLinkedTo(Value)))
    throw platform::EDatabaseError(platform::SCircularDataLink);
  // Choosing the link needs an open relation. Before that a new source is merely stored, whereas
  // clearing the source takes effect at once.
  if (Value == nullptr || FRelation > 0) {
    FMasterLink->SetDataSource(Value);
    MasterSourceChanged();
    if (Active()) {
      if (Value == nullptr) MasterDisabled();
      else MasterChanged();
    }
  } else {
    FMasterLink->SetDataSource(Value);
  }
}

std::string TBmxTable::MasterFields() const {
  if (!Active()) return FMasterFields;
  // In an engine link the data link's field list was generated by MasterSourceChanged. It is
  // reported as empty so that it does not pass for a list set by the application.
  return FMasterLink->LinkedByEngine ? std::string() : FMasterLink->FieldNames();
}

void TBmxTable::SetMasterFields(const std::string& Value) {
  FMasterFields = Value;
  // Clearing the names during an engine link leaves the generated list alone. MasterSourceChanged
  // below works the list out afresh if the table is active.
  if (!FMasterLink->LinkedByEngine || !Value.empty()) FMasterLink->SetFieldNames(Value);
  if (Active() && FMasterLink->DataSource() != nullptr) {
    MasterSourceChanged();
    MasterChanged();
  }
}

void TBmxTable::SetDetailFields(const std::string& Value) {
  if (Value == FDetailFields) return;
  FDetailFields = Value;
  if (Handle() > 0 && FMasterLink->DataSource() != nullptr) {
    MasterSourceChanged();
    if (Active()) MasterChanged();
  }
}

void TBmxTable::MasterSourceChanged() {
  platform::TDataSource* source = FMasterLink->DataSource();
  if (source == nullptr) {
    FMasterLink->LinkedByEngine = false;
    return;
  }
  auto* master = dynamic_cast<TBmxTable*>(source->DataSet());
  // The relation is asked for a declared link only when no master fields are named, so explicit
  // names take precedence. An exception on the way counts as no link.
  if (master != nullptr && FMasterFields.empty() && FRelation > 0) {
    bool linked = false;
    try {
      master->CheckRelationOpen();
      char parent[256] = {}, child[256] = {};
      linked = BmxRltnGetMasterLink(FRelation, master->FRelation, parent, child, 255, 255) > 0;
    } catch (const platform::Exception&) {
      linked = false;
    }
    if (linked) {
      std::string names;
      // With no particular field named, the data link watches all of the master's fields, joined
      // as in "ID;Name".
      for (int32_t i = 0; i < master->FieldCount(); ++i) {
        if (i > 0) names += ";";
        names += master->Fields()[i]->DisplayName();
      }
      FMasterLink->LinkedByEngine = true;
      FMasterLink->SetFieldNames(names);
      return;
    }
  }
  FMasterLink->LinkedByEngine = false;
  FMasterLink->SetFieldNames(FMasterFields);
}

// An empty result means that no join could be derived from the names. LinkToMaster hands it to the
// engine as it is.
std::string TBmxTable::CalcEquateJoin() {
  auto* master = FMasterLink->DataSource() ? dynamic_cast<TBmxTable*>(FMasterLink->DataSource()->DataSet()) : nullptr;
  if (master == nullptr) return {};
  const std::string m = BareTableName(master->TableName());
  const std::string d = BareTableName(FTableName);
  if (FMasterFields.empty()) {
    if (FDetailFields.empty()) return {};
    const TBmxDataType type = LinkColumnTo(FieldDefsBmx(), FDetailFields, m);
    if (type == dtUnknown) return {};
    master->CheckRelationOpen();
    // With only detail fields given, a link column points to the master's automatic number, while
    // a relation column leaves the master's brackets empty: "$Orders[$Tags]=$Tags[]".
    const std::string masterColumn = type == dtRelation ? std::string() : AutoIncColumnOf(master->FRelation);
    return EquateJoin(d, FDetailFields, m, masterColumn);
  }
  std::string detailSide = FDetailFields;
  if (detailSide.empty()) {
    const TBmxDataType type = LinkColumnTo(master->FieldDefsBmx(), FMasterFields, d);
    // A master column that does not link to this table is taken to have the same name on both
    // sides. If it is a link, it meets this table's automatic number; if it is a relation, the
    // detail side stays empty.
    if (type == dtUnknown) detailSide = FMasterFields;
    else if (type == dtLink) detailSide = AutoIncColumnOf(FRelation);
  }
  return EquateJoin(d, detailSide, m, FMasterFields);
}

void TBmxTable::LinkToMaster() {
  platform::TDataSource* source = FMasterLink->DataSource();
  platform::TDataSet* masterSet = source ? source->DataSet() : nullptr;
  if (masterSet == nullptr || !masterSet->Active()) return;
  auto* master = dynamic_cast<TBmxTable*>(masterSet);
  if (master != nullptr) {
    // The link is made to the record number read from the master's handle, so that handle must
    // first stand on the record the master shows.
    master->UpdateCursorPos();
    const std::string join = CalcEquateJoin();
    const std::string desc = IndexDescription();
    const int16_t r =
        BmxTableLink(Handle(), master->Handle(), BmxTableGetRecNo(master->Handle()), join.c_str(), desc.c_str());
    if (r < 0) Fail("Linking to master table: %s", join, r);
  } else {
    if (auto* bmx = dynamic_cast<TBmxDataSet*>(masterSet)) bmx->UpdateCursorPos();
    if (FMasterFields.empty())
      throw platform::EDatabaseError("You need to define a value for MasterFields");
    const std::vector<std::string> masters = SplitFieldNames(FMasterFields);
    const std::vector<std::string> details = SplitFieldNames(FDetailFields.empty() ? FMasterFields : FDetailFields);
    std::u16string condition;
    // Fields are paired by position and surplus names on either side are ignored. With master
    // values CustNo 5 and Region null, the condition has the form "CustNo = 5 and not Region".
    for (size_t i = 0; i < masters.size() && i < details.size(); ++i) {
      platform::TField* masterField = masterSet->FieldByName(masters[i]);
      platform::TField* detailField = FieldByName(details[i]);
      const std::u16string reference = BmxFieldReference(detailField->FieldName());
      std::u16string term;
      if (masterField->IsNull()) {
        // A field read in a condition is never null (an undefined text
        // reads as empty), so IsUndef of it holds for no record; "not"
        // holds for the undefined ones, as in Locate.
        term = u"not " + reference;
      } else {
        std::u16string literal;
        try {
          TBmxFieldDef* def = FieldDefOf(detailField);
          FieldValueToLiteral(masterField->Value(), *def, literal);
        } catch (const platform::Exception&) {
          throw platform::EDatabaseError("Cannot use this field type for master-detail relationship");
        }
        term = reference + u" = " + literal;
      }
      if (!condition.empty()) condition += u" and ";
      condition += term;
    }
    // The marks are this link's alone: those of the master's previous
    // record go before the new ones are marked.
    BmxTableSetAccess(Handle(), "Nummer", 1);
    BmxTableUnmark(Handle());
    // Mode 1 adds marks to those present. The handle is in record order meanwhile and switches to
    // the marks afterwards, sorted by the index description because the mark order replaces the
    // index order.
    const int32_t r = BmxTableMark(Handle(), condition.c_str(), 1, nullptr);
    if (r < 0) Fail("Opening Brenmox detail table %s", FTableName, r);
    const std::string desc = IndexDescription();
    BmxTableSortMarkedRecs(Handle(), desc.c_str());
    BmxTableSetAccess(Handle(), "Markierung", 1);
  }
  if (Handle() <= 0) Fail("Opening Brenmox detail table %s", FTableName, BMX_ERR_INVALID_TABLE);
}

void TBmxTable::MasterChanged() {
  if (!Active()) return;
  CheckBrowseMode();
  UpdateCursorPos();
  const int32_t recordNo = BmxTableGetRecNo(Handle());
  LinkToMaster();
  // The old record stays current if it also belongs to the new master record. Otherwise the engine
  // refuses the number and the table starts at its first detail record.
  if (recordNo > 0 && BmxTableSetRecNo(Handle(), recordNo) > 0) {
    SetOutOfTableState(ootNone);
    CursorPosChanged();
    Resync({});
  } else {
    First();
  }
}

void TBmxTable::MasterDisabled() {
  if (!Active()) return;
  CheckBrowseMode();
  // A fresh handle carries no link and no marks, which shows the whole table again. The callback,
  // filter and index belonged to the old handle and have to be set anew.
  DestroyHandle();
  CreateHandle();
  BmxTableSetCallback(Handle(), TableChangedCallback);
  SetFilterUpToDate(false);
  UpdateFilter();
  ApplyIndexName();
  First();
}

void TBmxTable::InternalInsert() {
  platform::TDataSource* source = FMasterLink->DataSource();
  platform::TDataSet* masterSet = source ? source->DataSet() : nullptr;
  auto* master = dynamic_cast<TBmxTable*>(masterSet);
  const bool engineLinked = master != nullptr && master->Active();
  if (engineLinked) {
    // The engine fills the link columns from the master's record.
    BmxTableSetRecNo(master->Handle(), master->GetRecordNo());
    if (master->State() == platform::dsEdit || master->State() == platform::dsInsert)
      BmxTableSetRecord(master->Handle(), master->ActiveBuffer(), master->RecordSize());
  }
  TBmxDataSet::InternalInsert();
  // For a master the engine cannot link, this flag asks DoOnNewRecord to copy the values.
  FCopyMasterValues = !engineLinked && masterSet != nullptr && masterSet->Active();
}

void TBmxTable::DoOnNewRecord() {
  // Any other master: its field values go into the detail fields of the new
  // record, before the application's OnNewRecord sees it.
  if (FCopyMasterValues) {
    // Cleared before copying, so that one insert copies the values once at most.
    FCopyMasterValues = false;
    CopyMasterValues();
  }
  TBmxDataSet::DoOnNewRecord();
}

void TBmxTable::CopyMasterValues() {
  platform::TDataSource* source = FMasterLink->DataSource();
  platform::TDataSet* masterSet = source ? source->DataSet() : nullptr;
  if (masterSet == nullptr || !masterSet->Active()) return;
  const std::vector<std::string> masters = SplitFieldNames(FMasterFields);
  const std::vector<std::string> details = SplitFieldNames(FDetailFields.empty() ? FMasterFields : FDetailFields);
  // Each pair has its own try block, so one that fails does not keep the later pairs from being
  // copied.
  for (size_t i = 0; i < masters.size() && i < details.size(); ++i) {
    try {
      platform::TField* to = FieldByName(details[i]);
      platform::TField* from = masterSet->FieldByName(masters[i]);
      to->SetValue(from->Value());
    } catch (const platform::Exception&) {
      // A pair that does not fit is passed over.
    }
  }
}

// --- Locks and the word filter ----------------------------------------------------------------------------

void TBmxTable::LockTable(TBmxLockType LockType) {
  CheckActive();
  // Kind 2 asks the engine for a write lock and kind 1 for a read lock, so every type except
  // tltTotalLock locks for reading.
  const int16_t r = BmxTableLock(Handle(), LockType == tltTotalLock ? 2 : 1, 100);
  if (r < 0) Fail("Locking table %s", FTableName, r);
}

void TBmxTable::UnlockTable(TBmxLockType LockType) {
  CheckActive();
  const int16_t r = BmxTableUnlock(Handle(), LockType == tltTotalLock ? 2 : 1);
  if (r < 0) Fail("Unlocking table %s", FTableName, r);
}

void TBmxTable::SetFilterData(const std::u16string& Filter, const std::u16string& Words,
                              platform::TFilterOptions Options) {
  // The base class handles the ordinary filter first. With no words to look for, nothing more is
  // done.
  TBmxDataSet::SetFilterData(Filter, Words, Options);
  if (Words.empty()) return;
  // Until the words are applied the filter is not up to date: a failure
  // leaves it to be sent again.
  SetFilterUpToDate(false);
  TBmxWordFilterProgress progress(this);
  // Tables of levels 1 to 3 search through a separate keyword table, which must be open because
  // its relation handle is needed. Other levels use the full text index named in
  // FulltextIndexName.
  if (TBmxDataSet::TableLevel() >= 1 && TBmxDataSet::TableLevel() <= 3) {
    if (FullTextTable == nullptr || !FullTextTable->Active())
      throw platform::EDatabaseError("Keyword table must be defined and active for keyword filtering");
    char names[256] = {};
    const int16_t n = BmxRltnFullTextIndexGetRelationNames(FRelation, FullTextTable->FRelation, names, 255);
    if (n < 0 || names[0] == 0)
      Fail("The full text table is not linked via a relation field or its first column is not alphanumeric",
           FTableName, n < 0 ? n : bmxresult::InvalidAccess);
    // Of several names separated by commas the first is used, so "Words,Topics" becomes "Words".
    std::string first = names;
    if (const size_t comma = first.find(','); comma != std::string::npos) first.resize(comma);
    char linked[64] = {};
    BmxRltnGetRelationTableName(FRelation, first.c_str(), linked, 44);
    ::TBmxFullTextSearch search;
    // Zeroing the record supplies the terminating zeros. The copies below stop short of each
    // array's end, such as 255 characters of the 256 in SearchText, so longer search texts are
    // cut.
    std::memset(&search, 0, sizeof search);
    const std::u16string word = platform::AnsiToWide(first);
    const std::u16string table = platform::AnsiToWide(linked);
    std::copy_n(word.begin(), std::min<size_t>(word.size(), 44), search.WordTable);
    std::copy_n(table.begin(), std::min<size_t>(table.size(), 254), search.RelationTables);
    std::copy_n(Words.begin(), std::min<size_t>(Words.size(), 255), search.SearchText);
    const int16_t r = BmxTableMarkFullText(Handle(), &search, Filter.empty() ? 0 : 1, ProgressFunc);
    if (r < 0) Fail("Setting filter", FTableName, r);
  } else {
    const int16_t r = BmxTableSetWordFilter(Handle(), FulltextIndexName.c_str(), Words.c_str(), Filter.empty() ? 1 : 6);
    if (r < 0) Fail("Setting word filter", FTableName, r);
  }
  SetFilterUpToDate(true);
}

}  // namespace brenmox::bmxdataset
