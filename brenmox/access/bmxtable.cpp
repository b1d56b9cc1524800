/*
 * Implements a data set on one database table, together with the operations that create,
 * restructure, index, rename and delete it. Opening runs from CheckRelationOpen, which puts the
 * relation handle in FRelation, through CreateHandle, which makes the cursor on it, to
 * InternalOpen, which reads the definitions and applies the index. On a closed table, operations
 * that need a relation borrow FRelation and set it back to 0. In the other direction
 * BuildTableDefinition turns the definition collections into engine records for CreateTable and
 * AlterTable. Engine calls report failure by their result, which is mostly raised through Fail.
 */
#include "brenmox/access/bmxtable.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "brenmox/access/brenmox.h"
#include "platform/db/stringlist.h"
#include "platform/text.h"

namespace brenmox::bmxdataset {

namespace {

// Stands in place of the columns or expression when the engine cannot describe an index, so that
// the index is still listed by name.
constexpr const char* kBmxDefectIndex = "DEFECT, DELETE AND RECREATE";

// Fills the whole array with zeros, then copies at most Max and at most N - 1 bytes, so a
// terminating zero always remains. Longer text is cut without an error: a name of 50 characters
// put into 41 bytes with Max 40 keeps its first 40.
template <size_t N>
void PutText(char (&Target)[N], std::string_view Text, size_t Max) {
  std::memset(Target, 0, N);
  std::memcpy(Target, Text.data(), std::min({Text.size(), Max, N - 1}));
}

// As PutText, but N and Max count characters, not bytes; that is why the clearing uses sizeof.
template <size_t N>
void PutWide(TBmxWideChar (&Target)[N], std::u16string_view Text, size_t Max) {
  std::memset(Target, 0, sizeof Target);
  const size_t n = std::min({Text.size(), Max, N - 1});
  for (size_t i = 0; i < n; ++i) Target[i] = Text[i];
}

// The length is bounded by N, so a field filled to its last byte without a zero is still read
// within its array.
template <size_t N>
std::string SpecText(const char (&Source)[N]) {
  return std::string(Source, strnlen(Source, N));
}

template <size_t N>
std::u16string SpecWide(const TBmxWideChar (&Source)[N]) {
  size_t n = 0;
  while (n < N && Source[n] != 0) ++n;
  return std::u16string(reinterpret_cast<const char16_t*>(Source), n);
}

std::string Replaced(std::string Text, char From, char To) {
  std::replace(Text.begin(), Text.end(), From, To);
  return Text;
}

std::string Trimmed(const std::string& Text) {
  const size_t b = Text.find_first_not_of(" \t");
  // Without this return, text of blanks alone would pass npos to substr, which raises.
  if (b == std::string::npos) return {};
  return Text.substr(b, Text.find_last_not_of(" \t") - b + 1);
}

// The extension of a file name with its dot, or empty.
std::string ExtensionOf(const std::string& Name) {
  const size_t dot = Name.find_last_of('.');
  const size_t slash = Name.find_last_of("/\\");
  // A dot before the last slash belongs to a directory: "data.v1/orders" has no extension,
  // "data.v1/orders.dat" has ".dat".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return Name.substr(dot);
}

// Index names CreateTable leaves to the engine: the record-id and
// relation indexes and the system indexes.
bool IsEngineIndexName(const std::string& Name) {
  const std::string ext = platform::AnsiUpperCase(ExtensionOf(Name));
  if (ext == ".ID" || ext == ".INR") return true;
  // Accepts .IN1 to .IN9 only. "orders.ind" is not an engine name, because D is not a digit, and
  // so remains a user index.
  if (ext.size() == 4 && ext.compare(0, 3, ".IN") == 0 && ext[3] >= '1' && ext[3] <= '9') return true;
  return platform::AnsiUpperCase(Name.substr(0, 4)) == "SYS_";
}

// An engine value without a case of its own reads as tiaReject, which ActionToEngine writes back
// as traNone.
TBmxForeignKeyAction ActionFromEngine(int16_t Action) {
  switch (Action) {
    case ::traSetNull: return tiaSetNull;
    case ::traSetDefault: return tiaSetDefault;
    case ::traCascade: return tiaCascade;
    default: return tiaReject;
  }
}

int16_t ActionToEngine(TBmxForeignKeyAction Action) {
  switch (Action) {
    case tiaSetNull: return ::traSetNull;
    case tiaSetDefault: return ::traSetDefault;
    case tiaCascade: return ::traCascade;
    default: return ::traNone;
  }
}

// The table definition handed to the engine.
struct TBmxTableDefinition {
  ::TBmxTableInfo Info{};
  // The engine receives each vector as a count and a pointer to its first element, so the vectors
  // must not change during the call.
  std::vector<::TBmxFieldSpec> Fields;
  std::vector<::TBmxKeySpec> Keys;
  std::vector<::TBmxCheckSpec> Checks;
  std::vector<::TBmxIntegrityRuleSpec> Rules;
};

// Clears the progressing data set however the call ends.
struct TBmxProgressScope {
  explicit TBmxProgressScope(TBmxDataSet* DataSet) { SetProgressingDataSet(DataSet); }
  // Sets nullptr, not the data set that was there before, so these scopes must not be nested: the
  // inner one would end the progress of the outer.
  ~TBmxProgressScope() { SetProgressingDataSet(nullptr); }
  TBmxProgressScope(const TBmxProgressScope&) = delete;
  TBmxProgressScope& operator=(const TBmxProgressScope&) = delete;
};

}  // namespace

TBmxTable::TBmxTable(platform::TComponent* Owner)
    : TBmxDataSet(Owner),
      FIndexDefs(std::make_unique<platform::TIndexDefs>(this)),
      FFulltextIndexDefs(std::make_unique<TBmxFulltextIndexDefs>(this)) {
  FMasterLink = std::make_unique<TBmxMasterDataLink>(this);
  // The handlers keep a plain pointer to this table. They cannot outlive it through the link,
  // since the table owns FMasterLink.
  FMasterLink->OnMasterChange = [this](platform::TObject*) { MasterChanged(); };
  FMasterLink->OnMasterDisable = [this](platform::TObject*) { MasterDisabled(); };
}

// Closes here because virtual calls no longer reach this class once the base destructor runs. An
// exception that left a destructor would end the program, so it goes to the application's handler
// instead.
TBmxTable::~TBmxTable() {
  Destroying();
  try {
    Close();
  } catch (...) {
    platform::HandleApplicationException(std::current_exception());
  }
}

// 0 stands for no database; callers that need a session run CheckDatabaseOpen or CheckActive
// first.
int16_t TBmxTable::Session() {
  TBmxDatabase* db = GetDatabase();
  return db ? db->Handle() : int16_t(0);
}

// Calls that return a handle count 0 as a failure too, but 0 is no error code; anything not
// negative is therefore reported as -1.
void TBmxTable::Fail(std::string_view Fmt, const std::string& Arg, int32_t Code) {
  BmxDatabaseErrorFmt(Session(), Fmt, {Arg}, Code < 0 ? Code : -1);
}

// --- Properties -----------------------------------------------------------------------------------

void TBmxTable::SetExclusive(bool Value) {
  // The flag is used when the relation is opened, so a change on an open table would have no
  // effect on the rights it already holds.
  CheckInactive();
  FExclusive = Value;
}

void TBmxTable::SetReadOnly(bool Value) {
  CheckInactive();
  FReadOnly = Value;
}

void TBmxTable::SetIndexDefs(platform::TIndexDefs* Value) { FIndexDefs->Assign(Value); }

void TBmxTable::SetTableName(const std::string& Value) {
  // While the component is being loaded the name is only stored, with no state check and no event.
  if (IsLoading()) {
    FTableName = Value;
    return;
  }
  if (Value == FTableName) return;
  CheckInactive();
  FTableName = Value;
  // The index definitions describe the former table; clearing Updated makes the next Update read
  // them again.
  FIndexDefs->Updated = false;
  DataEvent(platform::deFieldListChange, 0);
}

// Keeps the level for a new table. While the table is closed, NormalizeIndexName goes by it as
// well; once open, it goes by the level the table really has.
void TBmxTable::SetTableLevel(int16_t Value) {
  if (Value < 1 || Value > 5) throw platform::EDatabaseError("Valid table levels are 1 to 5");
  FTableLevelOfNew = Value;
}

// On a closed table the name is only stored, and InternalOpen applies it later. On an open one
// CheckBrowseMode settles a pending edit before the order changes, and Resync then fetches the
// records again in the new order.
void TBmxTable::SetIndexName(const std::string& Value) {
  if (Value == FIndexName) return;
  FIndexName = Value;
  if (Handle() <= 0) return;
  if (Active()) CheckBrowseMode();
  ApplyIndexName();
  if (Active()) Resync({});
}

void TBmxTable::Assign(platform::TPersistent* Source) {
  TBmxDataSet::Assign(Source);
  auto* other = dynamic_cast<TBmxTable*>(Source);
  // A source of another class gets only what the base class copies.
  if (other == nullptr) return;
  SetTableName(other->FTableName);
  EncryptionMethod = other->EncryptionMethod;
  Password = other->Password;
  // The setters used here call CheckInactive, so the receiving table has to be closed.
  SetReadOnly(other->FReadOnly);
  SetExclusive(other->FExclusive);
  // Written to the field directly, without SetIndexName, so no cursor is touched; the name is
  // applied at the next opening.
  FIndexName = other->FIndexName;
  FIndexDefs->Assign(other->FIndexDefs.get());
  FFulltextIndexDefs->Assign(other->FFulltextIndexDefs.get());
  StoreDefs = other->StoreDefs;
  LangDriver = other->LangDriver;
  Capacity = other->Capacity;
  SetMasterSource(other->MasterSource());
  FMasterFields = other->FMasterFields;
  FDetailFields = other->FDetailFields;
  FlushMode = other->FlushMode;
  ExclusiveUse = other->ExclusiveUse;
  FlushMode = other->FlushMode;
  ExclusiveUse = other->ExclusiveUse;
  FTableLevelOfNew = other->FTableLevelOfNew;
}

// Takes the key from the base class if it knows one. Otherwise it is the first unique index on
// plain columns that are all present as fields: "OrderId;Line" serves only when both fields are
// found.
std::string TBmxTable::PSGetKeyFields() {
  std::string fields = TBmxDataSet::PSGetKeyFields();
  if (!fields.empty() || !Exists()) return fields;
  FIndexDefs->Update();
  for (int32_t i = 0; i < FIndexDefs->Count(); ++i) {
    const platform::TIndexDef* def = (*FIndexDefs)[i];
    if (!def->Options.Contains(platform::ixUnique) || def->Options.Contains(platform::ixExpression)) continue;
    const std::vector<std::string> names = platform::SplitFieldNames(def->Fields);
    // Starts as false for an empty list, which would otherwise pass as having all its fields.
    bool all = !names.empty();
    for (const std::string& name : names) all = all && FindField(name) != nullptr;
    if (all) return def->Fields;
  }
  return {};
}

// --- Opening and closing --------------------------------------------------------------------------

void TBmxTable::CheckRelationOpen() {
  CheckDatabaseOpen();
  if (FTableName.empty())
    throw platform::EDatabaseError(platform::FormatText("No table name defined for \"%s\".", {Name()}));
  TBmxDatabase* db = GetDatabase();
  const TBmxAccessRights all{tarAppend, tarEdit, tarDelete, tarIndex};
  // The first try asks for all four rights. A result of -1 leads to a second try that asks for
  // none of them, unless the table or the database is read-only.
  int16_t r = db->CheckRelationOpen(FTableName, Password, db->GetTableRights(FExclusive, all, FlushMode),
                                    ExclusiveUse == 1);
  if (r == -1 && !FReadOnly && !db->ReadOnly())
    r = db->CheckRelationOpen(FTableName, Password, db->GetTableRights(FExclusive, {}, FlushMode), ExclusiveUse == 1);
  if (r <= 0) Fail("Opening table \"%s\"", FTableName, r);
  // Reached only with a handle above 0, since Fail raises; a failed opening leaves FRelation as it
  // was.
  FRelation = r;
}

void TBmxTable::CreateHandle() {
  CheckRelationOpen();
  // The cursor is named after the component, as in "VCLTable_Orders1", or after the table if the
  // component has no name, as in "VCLTable_For_orders".
  const std::string name = Name().empty() ? "VCLTable_For_" + FTableName : "VCLTable_" + Name();
  const int16_t handle = BmxTableCreate(FRelation, name.c_str());
  if (handle <= 0) Fail("Opening Brenmox table %s", FTableName, handle);
  SetHandle(handle);
}

// Runs once the cursor exists. The definitions are read first, then the index is applied, then the
// master link, since each step works on what the one before has set up.
void TBmxTable::InternalOpen() {
  TBmxDataSet::InternalOpen();
  try {
    ::TBmxTableInfo info;
    std::memset(&info, 0, sizeof info);
    // A failure here does not stop the opening; the three properties then keep the values they
    // had.
    if (BmxRltnGetTableInfo(FRelation, &info) == 0) {
      LangDriver = SpecText(info.LangDriver);
      EncryptionMethod = info.EncryptionMethod;
      Capacity = info.Capacity;
    }
    AllocKeyBuffers();
    ReadIndexDefs();
    ReadFullTextIndexDefs();
    ReadCheckConstraints();
    ReadIntegrityRuleDefs();
    ApplyIndexName();
    if (FMasterLink->DataSource() != nullptr) {
      MasterSourceChanged();
      LinkToMaster();
    }
  } catch (...) {
    // The base class has already opened its part, so it is closed again and the relation forgotten
    // before the exception goes on.
    TBmxDataSet::InternalClose();
    FRelation = 0;
    throw;
  }
  // Comes last because the index and the link to the master decide which record is the first.
  InternalFirst();
}

// The range flag belongs to the cursor being closed and must not carry over to the next one. The
// relation is not closed here, only its handle forgotten.
void TBmxTable::InternalClose() {
  FRangeActive = false;
  TBmxDataSet::InternalClose();
  FRelation = 0;
}

// Runs Read with a valid FRelation. An open table lends its own relation, which stays; for a
// closed one a relation is obtained and FRelation set back to 0 on success and on failure, so that
// no later call takes the table for one with a relation.
template <class F>
void TBmxTable::WithRelation(F Read) {
  if (Handle() > 0 && FRelation > 0) {
    Read();
    return;
  }
  CheckRelationOpen();
  try {
    Read();
  } catch (...) {
    FRelation = 0;
    throw;
  }
  FRelation = 0;
}

// --- Definitions read from the engine ------------------------------------------------------------

void TBmxTable::ReadIndexDefs() {
  platform::TIndexDefs& defs = *FIndexDefs;
  char names[1024] = {};
  // The names are fetched before the list is cleared, so a failure here leaves the old definitions
  // in place.
  const int16_t r = BmxRltnGetIndexNames(FRelation, names, 1023);
  if (r < 0) Fail("Reading index definitions of %s", FTableName, r);
  defs.BeginUpdate();
  defs.Clear();
  try {
    // List positions count from 1 and NextListItem moves them on, hence the comparison with <=
    // against the size.
    int32_t position = 1;
    std::string item;
    const std::string list = names;
    while (position <= static_cast<int32_t>(list.size())) {
      NextListItem(list, position, item);
      const std::string name = Trimmed(item);
      if (name.empty()) continue;
      char desc[256] = {};
      const int16_t kind = BmxRltnGetIndexDesc(FRelation, name.c_str(), desc, 255, 0, 0);
      platform::TIndexDef* def = defs.AddIndexDef();
      def->SetName(name);
      // The definition has already been added under its name; it gets the marker text in place of
      // its expression, and the other indexes are still read.
      if (kind < 0) {
        def->Expression = kBmxDefectIndex;
        continue;
      }
      const std::string text = Trimmed(desc);
      platform::TIndexOptions options;
      // The result of the description call tells the kind: 2 is the primary index, which is also
      // unique, 1 a unique one, and other values give no option.
      if (kind == 2) options = {platform::ixPrimary, platform::ixUnique};
      else if (kind == 1) options = {platform::ixUnique};
      // A description that starts with a parenthesis is an expression and is kept whole; anything
      // else is a list of columns.
      if (!text.empty() && text.front() == '(') {
        def->Expression = text;
        options.Include(platform::ixExpression);
      } else {
        std::string fields, descending;
        int32_t at = 1;
        std::string column;
        while (at <= static_cast<int32_t>(text.size())) {
          NextListItem(text, at, column);
          column = Trimmed(column);
          if (column.empty()) continue;
          bool down = false;
          // The markers are taken off from the outside in. "-${Last Name}" loses the minus and
          // counts as descending, then the dollar sign, then the braces, and "Last Name" is added
          // to both lists.
          if (column.front() == '-') {
            down = true;
            column = Trimmed(column.substr(1));
          }
          if (!column.empty() && column.front() == '$') column.erase(0, 1);
          if (column.size() >= 2 && column.front() == '{' && column.back() == '}')
            column = column.substr(1, column.size() - 2);
          if (down) descending += (descending.empty() ? "" : ";") + column;
          fields += (fields.empty() ? "" : ";") + column;
        }
        def->Fields = fields;
        def->DescFields = descending;
      }
      def->Options = options;
    }
  } catch (...) {
    // Balances BeginUpdate on the failure path as well. Updated is not set there, so the half-read
    // list does not pass as current.
    defs.EndUpdate();
    throw;
  }
  defs.EndUpdate();
  defs.Updated = true;
}

void TBmxTable::ReadFullTextIndexDefs() {
  TBmxFulltextIndexDefs& defs = *FFulltextIndexDefs;
  defs.BeginUpdate();
  defs.Clear();
  const int16_t count = BmxRltnGetFulltextIndexCount(FRelation);
  // Full-text indexes and integrity rules are numbered from 1, check constraints from 0.
  for (int16_t i = 1; i <= count; ++i) {
    ::TBmxFullTextIndexSpec spec;
    std::memset(&spec, 0, sizeof spec);
    const int16_t r = BmxRltnGetFulltextIndexSpec(FRelation, i, &spec);
    TBmxFulltextIndexDef* def = defs.Add();
    def->SetName(SpecText(spec.Name));
    // An index whose record cannot be read stays in the list with the marker as its fields.
    if (r < 0) {
      def->Fields = kBmxDefectIndex;
      continue;
    }
    // The engine separates columns by commas, the definitions by semicolons: "Title,Body" becomes
    // "Title;Body". The write path makes the opposite change.
    def->Fields = Replaced(SpecText(spec.Columns), ',', ';');
    def->Dictionary = SpecText(spec.Dictionary);
  }
  defs.EndUpdate();
  defs.Updated = true;
}

void TBmxTable::ReadCheckConstraints() {
  TBmxCheckConstraints& checks = Constraints();
  checks.BeginUpdate();
  checks.Clear();
  const int16_t count = BmxRltnGetCheckCount(FRelation);
  for (int16_t i = 0; i < count; ++i) {
    ::TBmxCheckSpec spec;
    std::memset(&spec, 0, sizeof spec);
    // A check that cannot be read is left out; no marker takes its place.
    if (BmxRltnGetCheckSpec(FRelation, i, &spec) < 0) continue;
    TBmxCheckConstraint* check = checks.Add();
    check->DisplayName = SpecText(spec.Name);
    check->ImportedConstraint = SpecWide(spec.Condition);
  }
  checks.EndUpdate();
}

void TBmxTable::ReadIntegrityRuleDefs() {
  TBmxForeignKeyDefs& rules = ForeignKeyDefs();
  rules.BeginUpdate();
  rules.Clear();
  const int16_t count = BmxRltnGetIntegrityRuleCount(FRelation);
  for (int16_t i = 1; i <= count; ++i) {
    ::TBmxIntegrityRuleSpec spec;
    std::memset(&spec, 0, sizeof spec);
    if (BmxRltnGetIntegrityRuleSpec(FRelation, i, &spec) < 0) continue;
    TBmxForeignKeyDef* rule = rules.Add();
    rule->SetName(SpecText(spec.Name));
    rule->ParentTableName = SpecText(spec.ParentTable);
    rule->ParentFields = Replaced(SpecText(spec.ParentColumns), ',', ';');
    rule->ChildFields = Replaced(SpecText(spec.ChildColumns), ',', ';');
    rule->UpdateAction = ActionFromEngine(spec.UpdateAction);
    rule->DeleteAction = ActionFromEngine(spec.DeleteAction);
  }
  rules.EndUpdate();
  rules.Updated = true;
}

// Through WithRelation this and the three methods below also work on a closed table, as long as
// the database can be opened.
void TBmxTable::UpdateIndexDefs() {
  WithRelation([this] { ReadIndexDefs(); });
}
void TBmxTable::UpdateFullTextIndexDefs() {
  WithRelation([this] { ReadFullTextIndexDefs(); });
}
void TBmxTable::UpdateCheckConstraints() {
  WithRelation([this] { ReadCheckConstraints(); });
}
void TBmxTable::UpdateIntegrityRuleDefs() {
  WithRelation([this] { ReadIntegrityRuleDefs(); });
}

// --- The table definition ---------------------------------------------------------------------------

namespace {

// Translates the table's current collections, not what is on disk, so a restructure gives the
// table whatever they hold at that moment. It raises for a field the engine cannot store; both
// callers build the definition before their first engine call, so nothing has been changed by
// then.
void BuildTableDefinition(TBmxTable& Table, TBmxTableDefinition& Def) {
  std::memset(&Def.Info, 0, sizeof Def.Info);
  PutText(Def.Info.TableName, Table.TableName(), 255);
  Def.Info.TableLevel = Table.TableLevel();
  PutText(Def.Info.LangDriver, Table.LangDriver, 3);
  Def.Info.EncryptionMethod = Table.EncryptionMethod;
  Def.Info.Capacity = Table.Capacity;

  TBmxFieldDefs& fields = Table.FieldDefsBmx();
  for (int32_t i = 0; i < fields.GetCount(); ++i) {
    TBmxFieldDef* fd = fields.GetFieldDef(i);
    ::TBmxFieldSpec spec;
    std::memset(&spec, 0, sizeof spec);
    // Fields are numbered from 1 by their place in the list.
    spec.FieldNo = static_cast<int16_t>(i + 1);
    PutText(spec.Name, fd->Name(), 40);
    const TBmxDataType type = fd->DataTypeBmx();
    const int16_t engineType = type == dtUnknown ? int16_t(0) : GetEngDataTypeFromBmxDataType(type);
    // dtUnknown was mapped to 0 and so ends in the same error as the types the engine cannot hold
    // here: 14, 15 and those above 21.
    if (engineType <= 0 || engineType == 14 || engineType == 15 || engineType > 21)
      throw platform::EDatabaseError(platform::FormatText(
          "Data type of field %s is not available with Brenmox tables.", {fd->Name()}));
    spec.DataType = engineType;
    PutText(spec.Expression, fd->CalcExpression, 255);
    switch (engineType) {
      case bctString:
      case bctWideString: spec.Size = fd->Size(); break;
      // For these types Size carries the precision, not a length. Types of the default branch keep
      // the 0 from the memset.
      case bctFloat:
      case bctTime: spec.Size = fd->Precision(); break;
      case bctEnumeration:
        if (fd->Specification.empty())
          throw platform::EDatabaseError(
              "Enumeration field must specify enumeration values in Specification property.");
        PutText(spec.Specification, fd->Specification, 255);
        break;
      case bctAutoInc: {
        spec.Size = 1;
        std::string converted;
        ConvertFieldSpec(fd->Specification, converted);
        PutText(spec.Specification, converted, 255);
        break;
      }
      case bctLink:
      case bctRelation:
        if (fd->Specification.empty())
          throw platform::EDatabaseError(
              "Link and relation fields must specify linked table in Specification property.");
        PutText(spec.Specification, fd->Specification, 255);
        break;
      default: break;
    }
    // The bits are independent: 0x01 an internally calculated field with an expression, 0x08 a
    // required link or relation, 0x20 a value that may be missing, 0x40 a special link, relation
    // or auto-increment. A required special link gets 0x08 + 0x40 = 0x48, an optional string 0x20.
    uint8_t flags = 0;
    if (!fd->CalcExpression.empty() && fd->GetBaseFieldDef()->InternalCalcField) flags |= 0x01;
    const bool linkLike = engineType == bctLink || engineType == bctRelation;
    if (linkLike && fd->Required()) flags |= 0x08;
    if (!fd->Required()) flags |= 0x20;
    if ((linkLike || engineType == bctAutoInc) && fd->IsSpecial()) flags |= 0x40;
    spec.Options = flags;
    Def.Fields.push_back(spec);
  }

  platform::TIndexDefs& indexes = Table.IndexDefs();
  for (int32_t i = 0; i < indexes.Count(); ++i) {
    platform::TIndexDef* id = indexes[i];
    // Only primary indexes belong to the definition as keys; CreateTable makes the others one by
    // one afterwards.
    if (!id->Options.Contains(platform::ixPrimary)) continue;
    ::TBmxKeySpec key;
    std::memset(&key, 0, sizeof key);
    std::string text;
    // An expression index hands over its expression, any other its field list, with the descending
    // fields given separately.
    Table.CalcBmxIndexDefinition(id->Options.Contains(platform::ixExpression) ? id->Expression : id->Fields,
                                 id->Options, text, id->DescFields);
    PutText(key.Name, id->Name(), 40);
    PutText(key.Definition, text, 255);
    key.Primary = 1;
    Def.Keys.push_back(key);
  }

  TBmxCheckConstraints& checks = Table.Constraints();
  for (int32_t i = 0; i < checks.Count(); ++i) {
    ::TBmxCheckSpec check;
    std::memset(&check, 0, sizeof check);
    PutText(check.Name, checks.Items(i)->DisplayName, 40);
    PutWide(check.Condition, checks.Items(i)->ImportedConstraint, 255);
    Def.Checks.push_back(check);
  }

  TBmxForeignKeyDefs& rules = Table.ForeignKeyDefs();
  for (int32_t i = 0; i < rules.Count(); ++i) {
    TBmxForeignKeyDef* fk = rules.GetIntegrityRule(i);
    ::TBmxIntegrityRuleSpec rule;
    std::memset(&rule, 0, sizeof rule);
    PutText(rule.Name, fk->Name(), 40);
    // ParentTable lies between offsets 41 and 86 of the record, which is room for 44 characters
    // and the zero.
    PutText(rule.ParentTable, fk->ParentTableName, 44);
    // Turns "Country;Code" into the engine's form "Country,Code".
    PutText(rule.ParentColumns, Replaced(fk->ParentFields, ';', ','), 255);
    PutText(rule.ChildColumns, Replaced(fk->ChildFields, ';', ','), 255);
    rule.UpdateActionCopy = 0;
    rule.UpdateAction = ActionToEngine(fk->UpdateAction);
    rule.DeleteAction = ActionToEngine(fk->DeleteAction);
    Def.Rules.push_back(rule);
  }
}

}  // namespace

// --- Table operations ---------------------------------------------------------------------------------

void TBmxTable::CreateTable() {
  CheckInactive();
  CheckDatabaseOpen();
  TBmxTableDefinition def;
  // An invalid field raises here, before the engine has created anything.
  BuildTableDefinition(*this, def);
  const int16_t r = BmxSessCreateTable(
      Session(), &def.Info, Password.c_str(), static_cast<int16_t>(def.Fields.size()), def.Fields.data(),
      static_cast<int16_t>(def.Keys.size()), def.Keys.data(), static_cast<int16_t>(def.Checks.size()),
      def.Checks.data(), static_cast<int16_t>(def.Rules.size()), def.Rules.data());
  if (r < 0) Fail("Creating table \"%s\"", FTableName, r);
  // Without index definitions the table is complete, and no relation has to be opened.
  if (FIndexDefs->Count() == 0 && FFulltextIndexDefs->Count() == 0) return;
  CheckRelationOpen();
  try {
    for (int32_t i = 0; i < FIndexDefs->Count(); ++i) {
      const platform::TIndexDef& id = *(*FIndexDefs)[i];
      // The primary index already went along as a key, and the engine makes its own indexes
      // itself; adding either again would ask for an index that exists.
      if (id.Options.Contains(platform::ixPrimary) || IsEngineIndexName(id.Name())) continue;
      DoAddIndex(id);
    }
    for (int32_t i = 0; i < FFulltextIndexDefs->Count(); ++i)
      DoAddFulltextIndex2(*FFulltextIndexDefs->GetFulltextIndexDef(i));
  } catch (...) {
    // A failed index ends the loop with its error. The table and the indexes made so far remain.
    FRelation = 0;
    throw;
  }
  FRelation = 0;
}

void TBmxTable::AlterTable() {
  CheckActive();
  CheckBrowseMode();
  TBmxTableDefinition def;
  // Built while the cursor is still open, so an error in the definitions leaves the table open and
  // unchanged.
  BuildTableDefinition(*this, def);
  int16_t r = 0;
  {
    TBmxProgressScope progress(this);
    // The cursor has to go before the table is rebuilt, but FRelation must still be valid, because
    // the restructure works on it.
    DestroyHandle();
    r = BmxRltnRestructure(FRelation, &def.Info, Password.c_str(), static_cast<int16_t>(def.Fields.size()),
                           def.Fields.data(), static_cast<int16_t>(def.Keys.size()), def.Keys.data(),
                           static_cast<int16_t>(def.Checks.size()), def.Checks.data(),
                           static_cast<int16_t>(def.Rules.size()), def.Rules.data(), ProgressFunc);
  }
  // The cursor is made again and the table reopened whatever the engine
  // answered: the relation is the new table or the old one put back.
  if (r < 0) {
    // The error is taken while the session still has its reason; the
    // reopen would clear it.
    std::exception_ptr failure;
    try {
      BmxDatabaseErrorFmt(Session(), "Altering table %s", {FTableName}, r);
    } catch (...) {
      failure = std::current_exception();
    }
    Close();
    try {
      Open();
    } catch (...) {
      // The restructure's own failure is the one to report.
    }
    std::rethrow_exception(failure);
  }
  Close();
  Open();
}

// Restructures the table with its own definitions. They are read from the engine first, since the
// collections may hold edits that were never applied and that AlterTable would otherwise write.
void TBmxTable::RepairTable() {
  CheckActive();
  // The definitions the table has, as the engine describes them.
  ReadIndexDefs();
  ReadFullTextIndexDefs();
  ReadCheckConstraints();
  ReadIntegrityRuleDefs();
  // With Updated cleared, Update reads the fields again instead of keeping the list it has.
  FieldDefs().Updated = false;
  FieldDefs().Update();
  // The table keeps its own level, whatever TableLevel says for new tables.
  const int16_t levelOfNew = FTableLevelOfNew;
  FTableLevelOfNew = TBmxDataSet::TableLevel();
  try {
    AlterTable();
  } catch (...) {
    // The stored level is put back on both paths, so a repair does not change the setting for new
    // tables.
    FTableLevelOfNew = levelOfNew;
    throw;
  }
  FTableLevelOfNew = levelOfNew;
}

void TBmxTable::EmptyTable() {
  // The table is left as it was found: one opened only for this call is closed again, also after
  // an error.
  const bool wasActive = Active();
  if (!wasActive) Open();
  try {
    CheckBrowseMode();
    const int16_t r = BmxTableEmpty(Handle());
    if (r < 0) Fail("Emptying table %s", FTableName, r);
    // The buffers emptied, the first record, and the controls told.
    First();
  } catch (...) {
    if (!wasActive) Close();
    throw;
  }
  if (!wasActive) Close();
}

void TBmxTable::DeleteTable() {
  CheckInactive();
  CheckDatabaseOpen();
  TBmxDatabase* db = GetDatabase();
  // This class only forgets its relation handles, so the tables the database still keeps are
  // closed before the engine is asked to delete the file.
  db->CloseCachedTables();
  const std::u16string name = platform::AnsiToWide(FTableName);
  const int16_t r = BmxSessDeleteTable(db->Handle(), name.c_str(), Password.c_str());
  if (r < 0) Fail("Deleting table \"%s\"", FTableName, r);
}

void TBmxTable::RenameTable(const std::string& NewName) {
  CheckInactive();
  CheckDatabaseOpen();
  if (NewName.find_first_of("/\\") != std::string::npos)
    throw platform::EDatabaseError("Renaming a table cannot move it. Omit directory");
  TBmxDatabase* db = GetDatabase();
  db->CloseCachedTables();
  const std::u16string from = platform::AnsiToWide(FTableName);
  const std::u16string to = platform::AnsiToWide(NewName);
  const int16_t r = BmxSessRenameTable(db->Handle(), from.c_str(), to.c_str(), Password.c_str());
  if (r < 0) Fail("Renaming table %s", FTableName, r);
  // Reached only after the engine has renamed the table; a failure raises before this and the
  // component keeps the old name.
  FTableName = NewName;
}

// An open table needs no query, and an empty name is answered without opening the database. Only a
// result of 1 counts as existing, so an error code reads as false.
bool TBmxTable::Exists() {
  if (Active()) return true;
  if (FTableName.empty()) return false;
  CheckDatabaseOpen();
  return BmxSessExistsTable(Session(), FTableName.c_str()) == 1;
}

std::string TBmxTable::TableFileName() {
  std::string path;
  // An open table is asked for the name the engine uses, which gets ".dat" if it has no extension.
  // For a closed one the path is worked out from the directory and the table name.
  if (Active()) {
    ::TBmxTableInfo info;
    std::memset(&info, 0, sizeof info);
    const int16_t r = BmxRltnGetTableInfo(FRelation, &info);
    if (r < 0) BmxDatabaseError(Session(), "Retrieving table info", r);
    path = SpecText(info.TableName);
  } else {
    GetTableFileName(GetDirectory(), FTableName, path);
    return path;
  }
  if (ExtensionOf(path).empty()) path += ".dat";
  return path;
}

// Drops the directory and a .DAT ending: "data/orders.dat" gives "ORDERS". The upper case lets two
// names be compared without regard to case.
std::string TBmxTable::ShortName() const {
  const size_t slash = FTableName.find_last_of("/\\");
  std::string name = platform::AnsiUpperCase(slash == std::string::npos ? FTableName : FTableName.substr(slash + 1));
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".DAT") == 0) name.resize(name.size() - 4);
  return name;
}

void TBmxTable::SetNextAutoIncValue(int32_t FieldNo, int32_t Value) {
  CheckActive();
  const int16_t r = BmxTableSetNextRecordId(Handle(), static_cast<int16_t>(FieldNo), Value);
  if (r < 0) BmxDatabaseError(Session(), "Setting AutoInc value", r);
}

// --- Indexes ------------------------------------------------------------------------------------------

std::string TBmxTable::NormalizeIndexName(const std::string& Name) const {
  // The open table's own level counts; a closed one is judged by the level set for new tables.
  const int16_t level = Handle() > 0 ? TBmxDataSet::TableLevel() : FTableLevelOfNew;
  const std::string ext = ExtensionOf(Name);
  // From level 4 on, index names carry no ".ind": "ByName.ind" becomes "ByName".
  if (level >= 4) {
    if (platform::AnsiUpperCase(ext) == ".IND") return Name.substr(0, Name.size() - 4);
    return Name;
  }
  // Below level 4, "ByName" becomes "ByName.ind". A name with an extension is kept, and an empty
  // one stays empty, which ApplyIndexName takes as no index.
  if (!Name.empty() && ext.empty()) return Name + ".ind";
  return Name;
}

// Needs a valid FRelation, which CreateTable and AddIndex provide before the call. The error names
// the index as the caller wrote it, not in its normalised form.
void TBmxTable::DoAddIndex(const platform::TIndexDef& Def) {
  std::string text;
  CalcBmxIndexDefinition(Def.Options.Contains(platform::ixExpression) ? Def.Expression : Def.Fields, Def.Options,
                         text, Def.DescFields);
  const std::string name = NormalizeIndexName(Def.Name());
  const int16_t r = BmxRltnCreateIndex(FRelation, name.c_str(), text.c_str(),
                                       Def.Options.Contains(platform::ixUnique) ? 1 : 0, Capacity, ProgressFunc);
  if (r < 0) Fail("Creating index \"%s\"", Def.Name(), r);
}

void TBmxTable::AddIndex(const std::string& Name, const std::string& Fields, platform::TIndexOptions Options,
                         const std::string& DescFields) {
  // A list of its own holds the definition, so FIndexDefs does not change here; it is marked out
  // of date instead and read again at its next Update.
  platform::TIndexDefs scratch(nullptr);
  platform::TIndexDef* def = scratch.AddIndexDef();
  def->SetName(Name);
  // With ixExpression the parameter Fields carries the expression text, not a list of names.
  if (Options.Contains(platform::ixExpression)) def->Expression = Fields;
  else def->Fields = Fields;
  def->Options = Options;
  def->DescFields = DescFields;
  const bool wasActive = Active();
  if (!wasActive) Open();
  try {
    TBmxProgressScope progress(this);
    DoAddIndex(*def);
  } catch (...) {
    // Marked out of date after a failure too, so that the next Update asks the engine what is
    // really there.
    FIndexDefs->Updated = false;
    if (!wasActive) Close();
    throw;
  }
  FIndexDefs->Updated = false;
  if (!wasActive) Close();
}

void TBmxTable::DeleteIndex(const std::string& Name) {
  // An open table uses its own relation; a closed one borrows it for this call, without making a
  // cursor.
  const bool own = !(Handle() > 0 && FRelation > 0);
  if (own) CheckRelationOpen();
  const std::string name = NormalizeIndexName(Name);
  const int16_t r = BmxRltnDeleteIndex(FRelation, name.c_str());
  // Given back before the result is tested, because Fail raises and would skip it.
  if (own) FRelation = 0;
  FIndexDefs->Updated = false;
  if (r < 0) Fail("Deleting index \"%s\"", Name, r);
}

void TBmxTable::UpdateIndex(const std::string& Name) {
  CheckActive();
  const std::string name = NormalizeIndexName(Name);
  int16_t r = 0;
  {
    // The inner block ends the progress scope before a failure is raised.
    TBmxProgressScope progress(this);
    r = BmxRltnRefreshIndex(FRelation, name.c_str(), ProgressFunc);
  }
  if (r < 0) Fail("Updating index %s", Name, r);
}

void TBmxTable::GetIndexNames(platform::TStringList& List) {
  FIndexDefs->Update();
  List.Clear();
  for (int32_t i = 0; i < FIndexDefs->Count(); ++i) List.Add((*FIndexDefs)[i]->Name());
}

std::string TBmxTable::GetAccessName() { return FIndexName.empty() ? TBmxDataSet::GetAccessName() : FIndexName; }

void TBmxTable::ApplyIndexName() {
  // The normalised name is stored, so the property shows the name the engine was asked for.
  FIndexName = NormalizeIndexName(FIndexName);
  // No index name: the records in their physical order; under an active
  // filter in the filter's, which a change of access would drop.
  const bool keepFilter = Filtered() && FilterExists();
  const int16_t r = FIndexName.empty() && !keepFilter ? BmxTableSetAccess(Handle(), "Nummer", 0)
                                                      : BmxTableSetIndex(Handle(), FIndexName.c_str());
  // A missing index gets a plain message of its own; other errors go through Fail with their code.
  if (r == BMX_ERR_NO_INDEX) throw platform::EDatabaseError(platform::FormatText("The index %s does not exist", {FIndexName}));
  if (r < 0) Fail("The index %s does not exist", FIndexName, r);
}

void TBmxTable::DoAddFulltextIndex2(const TBmxFulltextIndexDef& Def) {
  const std::string columns = Replaced(Def.Fields, ';', ',');
  const int16_t r = BmxRltnCreateFullTextIndex2(FRelation, Def.Name().c_str(), columns.c_str(),
                                                Def.Dictionary.c_str(), ProgressFunc);
  if (r < 0) Fail("Creating full-text index %s", Def.Name(), r);
}

// Works on an open table only, since DoAddFulltextIndex2 needs its relation. The definition is
// built in a list of its own and dropped after the call.
void TBmxTable::AddFulltextIndex2(const std::string& Name, const std::string& Fields, const std::string& Dictionary) {
  CheckActive();
  TBmxFulltextIndexDefs scratch(nullptr);
  TBmxFulltextIndexDef* def = scratch.Add();
  def->SetName(Name);
  def->Fields = Fields;
  def->Dictionary = Dictionary;
  TBmxProgressScope progress(this);
  DoAddFulltextIndex2(*def);
}

void TBmxTable::UpdateFulltextIndex(const std::string& Name) {
  CheckActive();
  int16_t r = 0;
  {
    TBmxProgressScope progress(this);
    r = BmxRltnRefreshFullTextIndex(FRelation, Name.c_str(), ProgressFunc);
  }
  if (r < 0) Fail("Updating full text index %s", Name, r);
  Refresh();
}

// From level 4 on Name is that of an index, which the engine deletes. Below that it is the name of
// a relation field, whose Specification names the keyword table; the field is removed by a
// restructure and that table is then deleted.
void TBmxTable::DeleteFulltextIndex(const std::string& Name) {
  CheckActive();
  if (TBmxDataSet::TableLevel() >= 4) {
    const int16_t r = BmxRltnDeleteFulltextIndex(FRelation, Name.c_str());
    if (r < 0) Fail("Deleting full-text index %s", Name, r);
    return;
  }
  TBmxFieldDef* def = FieldDefsBmx().Find(Name);
  if (def == nullptr) throw platform::EDatabaseError(platform::FormatText("Field %s not found", {Name}));
  if (def->DataTypeBmx() != dtRelation)
    throw platform::EDatabaseError(platform::FormatText("Field %s is not a relation field", {Name}));
  // Copied out first, because the definition it comes from is deleted in the next step.
  const std::string keywords = def->Specification;
  // The column goes first: the keyword table is deleted once nothing links
  // to it any more, and a failed restructure leaves both in place.
  FieldDefsBmx().Delete(def->Index());
  AlterTable();
  TBmxTable words(nullptr);
  words.SetDatabaseName(DatabaseName());
  words.SetTableName(keywords);
  words.Password = Password;
  // The component that shows the keyword table is closed first, since its open cursor would stand
  // in the way of the deletion.
  if (FullTextTable != nullptr && FullTextTable->ShortName() == words.ShortName()) FullTextTable->Close();
  words.DeleteTable();
}

void TBmxTable::AddFulltextIndex(const std::string& Fields, const std::string& RelationField,
                                 const std::string& StopWordFile, int32_t Limit) {
  CheckActive();
  const int16_t column = BmxTableGetFieldNo(Handle(), RelationField.c_str());
  if (column < 0) BmxDatabaseError(Session(), "Adding full-text index", column);
  // 0 means there is no such field yet. The keyword table is then created, "orders_Keywords" for
  // "orders", and a relation field that links to it is added by a restructure. With an existing
  // field both steps are skipped.
  if (column == 0) {
    TBmxTable words(nullptr);
    words.SetDatabaseName(DatabaseName());
    words.SetTableName(FTableName + "_Keywords");
    // The keyword table gets the level this table has on disk, not the one set for new tables.
    words.SetTableLevel(TBmxDataSet::TableLevel());
    words.FieldDefsBmx().Add("Keyword", dtString, true, 40);
    words.FieldDefsBmx().Add("Frequency", dtSmallInt);
    words.FieldDefsBmx().Add("RecordId", dtAutoInc, true);
    words.CreateTable();
    TBmxFieldDef* relation = FieldDefsBmx().Add(RelationField, dtRelation);
    relation->Specification = words.TableName();
    AlterTable();
    // The keyword table just made, for the component that is to show it.
    if (FullTextTable != nullptr && !FullTextTable->Active() && FullTextTable->ShortName() == words.ShortName())
      FullTextTable->Open();
  }
  // This step needs FullTextTable assigned and open. The table itself is active again, because
  // AlterTable reopens it.
  UpdateFulltextIndex(Fields, RelationField, StopWordFile, Limit);
}

void TBmxTable::UpdateFulltextIndex(const std::string& Fields, const std::string& RelationField,
                                    const std::string& StopWordFile, int32_t Limit) {
  CheckActive();
  if (FullTextTable == nullptr || !FullTextTable->Active())
    throw platform::EDatabaseError("FullTextTable must be assigned and open to create full-text index");
  ::TBmxFullTextDefinition def;
  std::memset(&def, 0, sizeof def);
  PutWide(def.WordTable, platform::AnsiToWide(FullTextTable->ShortName()), 44);
  PutWide(def.RelationColumn, platform::AnsiToWide(RelationField), 40);
  // Each column "$name", ended by a zero, the list by one more.
  std::u16string columns;
  for (const std::string& item : platform::SplitFieldNames(Fields)) {
    const std::u16string wide = platform::AnsiToWide(item);
    // A name that already starts with the dollar sign does not get a second one.
    std::u16string entry = (wide.empty() || wide.front() != u'$' ? u"$" : u"") + wide;
    entry.push_back(u'\0');
    // Counts the entry and the closing zero against 255 units. "Title;Body" makes "$Title" and
    // "$Body" with a zero each, 7 + 6 = 13 units. The first column that does not fit ends the
    // list.
    if (columns.size() + entry.size() + 1 > 255) break;
    columns += entry;
  }
  // The size is in bytes, hence the factor. The zero that closes the list is left over from the
  // memset.
  std::memcpy(def.Columns, columns.data(), columns.size() * sizeof(char16_t));
  PutWide(def.WordChars, u"_0123456789", 255);
  PutWide(def.StopWordFile, platform::AnsiToWide(StopWordFile), 255);
  def.Limit1 = Limit;
  def.Limit2 = 1000;
  def.Option2 = 1;
  int16_t r = 0;
  {
    TBmxProgressScope progress(this);
    r = BmxRltnCreateFullTextIndex(FRelation, &def, ProgressFunc);
  }
  if (r < 0) Fail("Creating full text index %s", FullTextTable->TableName(), r);
  // The engine has worked on both tables outside their cursors, so both data sets are read again.
  Refresh();
  FullTextTable->Refresh();
}

}  // namespace brenmox::bmxdataset
