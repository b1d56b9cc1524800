/*
 * Translates table definitions between the platform's field and index lists, the advanced lists
 * and the engine's own definitions. The advanced lists own their items and sit in the middle,
 * carrying settings the platform lists have no room for. On the way to the engine, required flags
 * and value ranges leave the field and become separate constraints; on the way back they are
 * folded into the fields again. A list conversion clears its target before filling it, in source
 * order. Engine index definitions must be built before the advanced fields are converted, because
 * constraints are derived from them too. Names are matched without regard to case.
 */
#include "valdrin/components/vldadvdefs.h"

#include <algorithm>

#include "platform/db/dataset.h"
#include "platform/db/fielddefs.h"
#include "platform/db/stringlist.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/storage/vldconstraintmanager.h"

namespace valdrin {

namespace {

// Compares byte by byte through the upper-case table, so "Id" equals "ID". Differing lengths
// settle the answer first, which also keeps the loop inside both texts.
bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  // The bytes are cast to uint8_t before indexing, since a plain char may be signed and bytes from
  // 0x80 up would give a negative index.
  const TVldCharTable& upper = ToUpperChars();
  for (size_t i = 0; i < A.size(); ++i)
    if (upper[static_cast<uint8_t>(A[i])] != upper[static_cast<uint8_t>(B[i])]) return false;
  return true;
}

// Uses the same table as SameText, so comparing two results of this function agrees with calling
// SameText.
std::string UpperText(std::string_view Text) {
  const TVldCharTable& upper = ToUpperChars();
  std::string out(Text);
  for (char& c : out) c = static_cast<char>(upper[static_cast<uint8_t>(c)]);
  return out;
}

// An empty list matches nothing; FillVldIndexDef therefore handles empty lists itself, before
// asking here.
bool NameInList(const std::vector<std::string>& List, const std::string& Name) {
  return std::any_of(List.begin(), List.end(), [&](const std::string& s) { return SameText(s, Name); });
}

// Puts separators between items only, so {"A", "B"} gives "A;B" and no items give an empty string.
std::string Join(const std::vector<std::string>& Items) {
  std::string out;
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i) out += ';';
    out += Items[i];
  }
  return out;
}

// Shortens a name to the length an engine definition may hold; a shorter name comes back whole.
// Whatever refers to the definition later has to use the cut name.
std::string Cut(const std::string& Name) { return Name.substr(0, kVldMaxDefNameLength); }

// The field list of a text as the index and key lists take it.
std::vector<std::string> SplitNames(std::string Text) {
  // Commas count as separators too, so "A,B" and "A;B" name the same fields.
  std::replace(Text.begin(), Text.end(), ',', ';');
  return platform::SplitFieldNames(Text);
}

// The entries of a ";"-separated list by position, empty ones kept.
std::vector<std::string> SplitPositions(const std::string& Text) {
  // An entry belongs to the index column at the same position, so a gap must survive: "10;;30"
  // gives "10", "" and "30", and a trailing separator gives a last empty entry.
  std::vector<std::string> out;
  // Without this an empty text would yield one empty entry instead of none.
  if (Text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t end = Text.find(';', start);
    out.push_back(Text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

bool IsAdvStringType(TVldAdvancedFieldType T) {
  // A GUID counts as a string here although its size cannot be chosen, so IsAdvSizeableType has to
  // exclude it again.
  return T == aftChar || T == aftString || T == aftWideChar || T == aftWideString || T == aftGuid;
}
bool IsAdvBytesType(TVldAdvancedFieldType T) { return T == aftBytes || T == aftVarBytes; }
bool IsAdvBlobType(TVldAdvancedFieldType T) {
  return T == aftBlob || T == aftGraphic || T == aftMemo || T == aftFormattedMemo || T == aftWideMemo;
}
bool IsAdvSizeableType(TVldAdvancedFieldType T) { return (IsAdvStringType(T) && T != aftGuid) || IsAdvBytesType(T); }

// --- advanced field definitions --------------------------------------------------------------------

TVldAdvFieldDef::TVldAdvFieldDef() : BlobBlockBytes(DefaultBLOBBlockSize) {}

// Copies the object ID along with the settings. The default, minimum and maximum go through their
// own Assign, the rest by plain assignment.
void TVldAdvFieldDef::Assign(const TVldAdvFieldDef& S) {
  if (&S == this) return;
  Name = S.Name;
  ObjectID = S.ObjectID;
  FieldType = S.FieldType;
  Required = S.Required;
  Size = S.Size;
  DefaultValue.Assign(S.DefaultValue, true);
  MinValue.Assign(S.MinValue, true);
  MaxValue.Assign(S.MaxValue, true);
  AutoincIncrement = S.AutoincIncrement;
  AutoincInitialValue = S.AutoincInitialValue;
  AutoincMinValue = S.AutoincMinValue;
  AutoincMaxValue = S.AutoincMaxValue;
  AutoincCycled = S.AutoincCycled;
  BlobCompressionAlgorithm = S.BlobCompressionAlgorithm;
  BlobCompressionMode = S.BlobCompressionMode;
  BlobBlockBytes = S.BlobBlockBytes;
}

// The list owns the item. The pointer stays good while the list grows, because only the unique_ptr
// moves, but it ends with the item's removal.
TVldAdvFieldDef* TVldAdvFieldDefs::AddFieldDef() {
  FItems.push_back(std::make_unique<TVldAdvFieldDef>());
  return FItems.back().get();
}

// Does not look for an existing definition of that name; with duplicates, Find and DeleteFieldDef
// act on the first.
TVldAdvFieldDef* TVldAdvFieldDefs::Add(const std::string& Name, TVldAdvancedFieldType FieldType, int32_t Size,
                                       bool Required, TCompressionAlgorithm CompressionAlgorithm,
                                       uint8_t CompressionMode) {
  TVldAdvFieldDef* def = AddFieldDef();
  def->Name = Name;
  def->FieldType = FieldType;
  def->Size = Size;
  def->Required = Required;
  def->BlobCompressionAlgorithm = CompressionAlgorithm;
  def->BlobCompressionMode = CompressionMode;
  return def;
}

// Returns a pointer into the list, still owned by it, or null if no name matches.
TVldAdvFieldDef* TVldAdvFieldDefs::Find(const std::string& Name) const {
  for (const auto& def : FItems)
    if (SameText(def->Name, Name)) return def.get();
  return nullptr;
}

void TVldAdvFieldDefs::DeleteFieldDef(const std::string& Name) {
  for (auto it = FItems.begin(); it != FItems.end(); ++it)
    if (SameText((*it)->Name, Name)) {
      // erase invalidates the iterator, so the method returns at once and removes one match at
      // most.
      FItems.erase(it);
      return;
    }
  throw EVldException(err::AlterFieldNotFound, "Field '%s' not found", {Name});
}

void TVldAdvFieldDefs::Assign(const TVldAdvFieldDefs& Source) {
  // Clearing first would empty the source as well if it were the same list.
  if (&Source == this) return;
  Clear();
  for (const auto& def : Source.FItems) AddFieldDef()->Assign(*def);
}

// --- advanced index definitions ---------------------------------------------------------------------

TVldAdvIndexDef* TVldAdvIndexDefs::AddIndexDef() {
  FItems.push_back(std::make_unique<TVldAdvIndexDef>());
  return FItems.back().get();
}

// Stores the field lists and sizes as text without checking them. Unknown fields and bad sizes
// come to light in FillVldIndexDef, when the engine definition is made.
TVldAdvIndexDef* TVldAdvIndexDefs::Add(const std::string& Name, const std::string& Fields,
                                       platform::TIndexOptions Options, bool Temporary, const std::string& DescFields,
                                       const std::string& CaseInsFields, const std::string& MaxIndexedSizes) {
  TVldAdvIndexDef* def = AddIndexDef();
  def->Name = Name;
  def->Fields = Fields;
  def->Options = Options;
  def->Temporary = Temporary;
  def->DescFields = DescFields;
  def->CaseInsFields = CaseInsFields;
  def->MaxIndexedSizes = MaxIndexedSizes;
  return def;
}

TVldAdvIndexDef* TVldAdvIndexDefs::Find(const std::string& Name) const {
  for (const auto& def : FItems)
    if (SameText(def->Name, Name)) return def.get();
  return nullptr;
}

void TVldAdvIndexDefs::DeleteIndexDef(const std::string& Name) {
  for (auto it = FItems.begin(); it != FItems.end(); ++it)
    if (SameText((*it)->Name, Name)) {
      FItems.erase(it);
      return;
    }
  // Reached only when no name matched; unlike Find, deleting an unknown index is an error.
  throw EVldException(20190, "Index '%s' not found", {Name});
}

void TVldAdvIndexDefs::Assign(const TVldAdvIndexDefs& Source, bool SkipTemporary) {
  if (&Source == this) return;
  Clear();
  for (const auto& def : Source.FItems) {
    // The flag or the name is enough: an index whose name contains "temporary" in any case is left
    // out even if Temporary is false.
    if (SkipTemporary && (def->Temporary || UpperText(def->Name).find("TEMPORARY") != std::string::npos)) continue;
    AddIndexDef()->Assign(*def);
  }
}

// Leaves the work to the data set; a list without one stays as it is.
void TVldAdvIndexDefs::Update() {
  if (FDataSet) FDataSet->UpdateIndexDefs();
}

// --- field definition conversions ----------------------------------------------------------------------

void ConvertFieldDefsToVldFieldDefs(const platform::TFieldDefs& FieldDefs, TVldFieldDefs& EngineFieldDefs) {
  // Only name, type and size cross over. Required is not carried, since the engine keeps it as a
  // constraint and this conversion has no constraint list to fill.
  EngineFieldDefs.Clear();
  for (int32_t i = 0; i < FieldDefs.Count(); ++i) {
    const platform::TFieldDef& source = *FieldDefs[i];
    TVldFieldDef* def = EngineFieldDefs.AddCreated();
    def->Name = Cut(source.Name());
    def->SetFieldDefDataType(FieldTypeToVldAdvFieldType(source.DataType), source.Size);
  }
}

// Settings the platform definition does not pass here, such as compression, keep the defaults of a
// new advanced definition.
void ConvertFieldDefsToAdvFieldDefs(const platform::TFieldDefs& FieldDefs, TVldAdvFieldDefs& AdvFieldDefs) {
  AdvFieldDefs.Clear();
  for (int32_t i = 0; i < FieldDefs.Count(); ++i) {
    const platform::TFieldDef& source = *FieldDefs[i];
    AdvFieldDefs.Add(source.Name(), FieldTypeToVldAdvFieldType(source.DataType), source.Size, source.Required());
  }
}

// Loses the default value, range, autoincrement and blob settings, so going there and back does
// not restore an advanced definition.
void ConvertAdvFieldDefsToFieldDefs(const TVldAdvFieldDefs& AdvFieldDefs, platform::TFieldDefs& FieldDefs) {
  FieldDefs.Clear();
  for (int32_t i = 0; i < AdvFieldDefs.GetCount(); ++i) {
    const TVldAdvFieldDef& source = *AdvFieldDefs[i];
    FieldDefs.Add(source.Name, VldAdvFieldTypeToFieldType(source.FieldType), source.Size, source.Required);
  }
}

void ConvertAdvFieldDefsToVldFieldDefs(const TVldAdvFieldDefs& AdvFieldDefs, TVldFieldDefs& EngineFieldDefs,
                                       const TVldIndexDefs& EngineIndexDefs, bool Temporary,
                                       TVldConstraintDefs& ConstraintDefs) {
  EngineFieldDefs.Clear();
  ConstraintDefs.Clear();
  for (int32_t i = 0; i < AdvFieldDefs.GetCount(); ++i) {
    const TVldAdvFieldDef& source = *AdvFieldDefs[i];
    TVldFieldDef* def = EngineFieldDefs.AddCreated();
    def->Name = Cut(source.Name);
    def->SetFieldDefDataType(source.FieldType, source.Size);
    // Has to be set before the level, which is chosen by looking at the converted algorithm.
    def->BLOBCompressionAlgorithm =
        ConvertCompressionAlgorithmToVldCompressionAlgorithm(source.BlobCompressionAlgorithm);
    // Without compression the mode means nothing, and the stored definition
    // only holds modes up to 9.
    def->BLOBCompressionLevel = def->BLOBCompressionAlgorithm == acaNone ? 0 : source.BlobCompressionMode;
    // Zero or a negative block size means the default one.
    def->BLOBBlockSize = source.BlobBlockBytes > 0 ? source.BlobBlockBytes : DefaultBLOBBlockSize;
    def->AutoincIncrement = source.AutoincIncrement;
    def->AutoincInitialValue = source.AutoincInitialValue;
    def->AutoincMinValue = source.AutoincMinValue;
    def->AutoincMaxValue = source.AutoincMaxValue;
    // The engine holds this flag as a byte; the way back accepts any value other than 0 as true.
    def->AutoincCycled = source.AutoincCycled ? 0xFF : 0;
    def->DefaultValue.Assign(source.DefaultValue, true);
    // Fields of a temporary table get no not-null or check constraints. The index loop further
    // down still runs for them.
    if (Temporary) continue;
    // Uses the cut name, so the constraint finds the engine definition even if the original name
    // was too long.
    if (source.Required) ConstraintDefs.AddNotNull()->SetNames(def->Name, "");
    // One check carries both bounds. With a minimum of -5 and no maximum it holds -5 and null;
    // with neither bound set there is no check at all.
    if (!source.MinValue.GetIsNull() || !source.MaxValue.GetIsNull()) {
      TVldConstraintDefCheck* check = ConstraintDefs.AddCheck();
      check->SetNames(def->Name, "");
      check->MinValue.Assign(source.MinValue, true);
      check->MaxValue.Assign(source.MaxValue, true);
    }
  }
  // Runs over the engine's index definitions, so the caller must have filled them already.
  for (int32_t i = 0; i < EngineIndexDefs.GetCount(); ++i)
    AddConstraintForIndex(*EngineIndexDefs.GetIndexDef(i), ConstraintDefs);
}

namespace {

// The position in TableFieldDefs of the field a constraint names: by its
// object number, else (definitions not yet stored) by its name.
int32_t ConstraintFieldPosition(const TVldConstraintDef& Constraint, const TVldFieldDefs& TableFieldDefs,
                                int32_t Code) {
  // An object number that is not found also falls through to the name, not only one that is unset.
  int32_t position = Constraint.TargetID > 0 ? TableFieldDefs.GetDefNumberByObjectId(Constraint.TargetID) : -1;
  if (position == -1 && !Constraint.TargetName.empty())
    position = TableFieldDefs.GetDefNumberByName(Constraint.TargetName);
  // The caller passes the error code, so the exception tells whether a not-null or a check
  // constraint had the unknown field.
  if (position == -1) throw EVldException(Code, "Field #%d not found", {int64_t{Constraint.TargetID}});
  return position;
}

// The visible definition that shows the table field at Position.
int32_t VisiblePosition(const TVldFieldDefs& FieldDefs, const TVldFieldDefs& TableFieldDefs, int32_t Position) {
  // Gives -1 when the field is not among the visible ones, which callers take as a reason to skip
  // the constraint.
  for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
    const TVldFieldDef& def = *FieldDefs.GetFieldDef(i);
    // A definition with a base field number is matched by that alone, so it is found even under
    // another name; only without a number does the name decide.
    if (def.BaseFieldNo >= 0 ? def.BaseFieldNo == Position
                             : SameText(def.Name, TableFieldDefs.GetFieldDef(Position)->Name))
      return i;
  }
  return -1;
}

}  // namespace

// Works in two passes: first one advanced definition for each visible field, then the constraints
// applied to them. Constraints refer to the table's fields, and those can differ from the visible
// ones in number and order, so each position is translated before use.
void ConvertVldFieldDefsToAdvFieldDefs(const TVldFieldDefs& FieldDefs, const TVldFieldDefs& TableFieldDefs,
                                       const TVldConstraintDefs& ConstraintDefs, TVldAdvFieldDefs& AdvFieldDefs) {
  AdvFieldDefs.Clear();
  for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
    const TVldFieldDef& source = *FieldDefs.GetFieldDef(i);
    TVldAdvFieldDef* def = AdvFieldDefs.AddFieldDef();
    def->Name = source.Name;
    def->ObjectID = source.ObjectID;
    def->FieldType = source.AdvancedType;
    // A GUID has no size to choose, so the advanced definition shows 0 whatever the engine holds.
    def->Size = source.AdvancedType == aftGuid ? 0 : source.Size;
    def->AutoincIncrement = source.AutoincIncrement;
    def->AutoincInitialValue = source.AutoincInitialValue;
    def->AutoincMinValue = source.AutoincMinValue;
    def->AutoincMaxValue = source.AutoincMaxValue;
    def->AutoincCycled = source.AutoincCycled != 0;
    def->BlobCompressionAlgorithm = ConvertVldCompressionAlgorithmToCompressionAlgorithm(source.BLOBCompressionAlgorithm);
    def->BlobCompressionMode = source.BLOBCompressionLevel;
    def->BlobBlockBytes = source.BLOBBlockSize;
    def->DefaultValue.Assign(source.DefaultValue, true);
  }
  for (int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
    const TVldConstraintDef& constraint = *ConstraintDefs.GetConstraintDef(i);
    switch (constraint.ConstraintType) {
      // Keys and unique constraints say nothing about a single field's settings, so they leave the
      // field list alone.
      case ctPK:
      case ctUnique: break;
      case ctNotNull: {
        const int32_t visible =
            VisiblePosition(FieldDefs, TableFieldDefs, ConstraintFieldPosition(constraint, TableFieldDefs, 30032));
        // The visible position serves as an index here because the first pass added the
        // definitions in the same order. A constraint on a field that is not shown is dropped,
        // while one naming a field the table lacks raises an error above.
        if (visible >= 0) AdvFieldDefs[visible]->Required = true;
        break;
      }
      case ctCheck: {
        const int32_t visible =
            VisiblePosition(FieldDefs, TableFieldDefs, ConstraintFieldPosition(constraint, TableFieldDefs, 30031));
        if (visible < 0) break;
        // The constraint type checked by the switch is what makes this cast valid.
        const auto& check = static_cast<const TVldConstraintDefCheck&>(constraint);
        AdvFieldDefs[visible]->MinValue.Assign(check.MinValue, true);
        AdvFieldDefs[visible]->MaxValue.Assign(check.MaxValue, true);
        break;
      }
      default: throw EVldException(30039, "Not implemented yet");
    }
  }
}

void ConvertVldFieldDefsToFieldDefs(const TVldFieldDefs& EngineFieldDefs, const TVldConstraintDefs& ConstraintDefs,
                                    platform::TFieldDefs& FieldDefs) {
  FieldDefs.Clear();
  for (int32_t i = 0; i < EngineFieldDefs.GetCount(); ++i) {
    const TVldFieldDef& source = *EngineFieldDefs.GetFieldDef(i);
    const TFieldType type = VldAdvFieldTypeToFieldType(source.AdvancedType);
    // A string of 20 keeps 20 and an integer gets 0, while a GUID gets 38 regardless of the size
    // in the source.
    const bool sized = IsAdvSizeableType(source.AdvancedType) && type != ftGuid;
    FieldDefs.Add(source.Name, type, sized ? source.Size : (type == ftGuid ? 38 : 0), false);
  }
  for (int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
    const TVldConstraintDef& constraint = *ConstraintDefs.GetConstraintDef(i);
    // The platform definition takes only the required flag from the constraints, so ranges are
    // lost here.
    if (constraint.ConstraintType != ctNotNull) continue;
    const TVldFieldDef* field = constraint.TargetID > 0 ? static_cast<const TVldFieldDef*>(
                                                              EngineFieldDefs.GetDefByObjectId(constraint.TargetID))
                                                        : nullptr;
    // Covers both a constraint without an object number and a number that was not found.
    if (!field) field = EngineFieldDefs.GetFieldDefByName(constraint.TargetName);
    // An unknown field is passed over here, whereas ConvertVldFieldDefsToAdvFieldDefs raises an
    // error for it.
    if (!field) continue;
    platform::TFieldDef* def = FieldDefs.Find(field->Name);
    // An autoincrement field gets its value from the engine, so it is not marked as required from
    // the user.
    if (def && def->DataType != ftAutoInc) def->SetRequired(true);
  }
}

// Folds the wanted name once, outside the loop, and then compares it with the folded name of each
// definition.
bool FindFieldInFieldDefs(const platform::TFieldDefs& FieldDefs, const std::string& Name) {
  const std::string wanted = UpperText(Name);
  for (int32_t i = 0; i < FieldDefs.Count(); ++i)
    if (UpperText(FieldDefs[i]->Name()) == wanted) return true;
  return false;
}

void GetNamesList(platform::TStringList* Strings, std::string& Text) {
  // Changes the caller's text, and does so even when there is no list to fill.
  std::replace(Text.begin(), Text.end(), ',', ';');
  if (!Strings) return;
  Strings->Clear();
  for (const std::string& name : platform::SplitFieldNames(Text)) Strings->Add(name);
}

// SplitNames takes its text by value, so here the caller's text is left as it was.
std::vector<std::string> GetNamesList(const std::string& Text) { return SplitNames(Text); }

// --- index definition conversions ----------------------------------------------------------------------

void FillVldIndexDef(TVldIndexDef& D, const std::string& Name, const std::string& Fields,
                     platform::TIndexOptions Options, bool Temporary, const std::string& DescFields,
                     const std::string& CaseInsFields, const std::string& MaxIndexedSizes,
                     const platform::TFieldDefs& FieldDefs) {
  // The name and the field list are checked before D is touched. Later errors, an unknown field or
  // a bad size, leave it partly filled.
  if (Name.empty()) throw EVldException(err::IndexNameInvalid, "Invalid index name '%s'", {std::string()});
  const std::vector<std::string> names = SplitNames(Fields);
  if (names.empty()) throw EVldException(err::IndexFieldMissing, "Cannot find index field '%s'", {std::string()});
  D.Name = Cut(Name);
  D.IndexType = itBTree;
  D.Unique = Options.Contains(platform::ixUnique);
  D.Primary = Options.Contains(platform::ixPrimary);
  D.IsTemporary = Temporary;
  const std::vector<std::string> desc = SplitNames(DescFields);
  const std::vector<std::string> caseIns = SplitNames(CaseInsFields);
  const std::vector<std::string> sizes = SplitPositions(MaxIndexedSizes);
  // Going through zero drops the columns of an earlier use, so their settings do not carry over
  // into the new ones.
  D.SetColumnCount(0);
  D.SetColumnCount(static_cast<int32_t>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    if (!FieldDefs.Find(names[i]))
      throw EVldException(err::IndexFieldInvalid, "Cannot find index field '%s'", {names[i]});
    TVldIndexColumn& column = *D.GetIndexColumn(static_cast<int32_t>(i));
    column.FieldName = names[i];
    // A field list takes precedence over the index-wide option. With fields "A;B", a DescFields of
    // "A" makes only A descending even if ixDescending is set; with an empty DescFields the option
    // applies to both columns. Case-insensitivity follows the same rule.
    column.Descending = desc.empty() ? Options.Contains(platform::ixDescending) : NameInList(desc, names[i]);
    column.CaseInsensitive =
        caseIns.empty() ? Options.Contains(platform::ixCaseInsensitive) : NameInList(caseIns, names[i]);
    // Stands for columns without a size of their own: "10;;30" over three columns gives 10, 20 and
    // 30. Entries beyond the last column are ignored.
    column.MaxIndexedSize = 20;
    if (i < sizes.size() && !sizes[i].empty()) {
      try {
        column.MaxIndexedSize = std::stoi(sizes[i]);
      } catch (const std::exception&) {
        // stoi throws for text that is not a number and for one too large for an int; both end as
        // the same error naming the entry.
        throw EVldException(err::IndexFieldInvalid, "Invalid indexed size '%s'", {sizes[i]});
      }
    }
  }
}

void ConvertAdvIndexDefToVldIndexDef(const TVldAdvIndexDef& A, TVldIndexDef& D, const platform::TFieldDefs& FieldDefs) {
  FillVldIndexDef(D, A.Name, A.Fields, A.Options, A.Temporary, A.DescFields, A.CaseInsFields, A.MaxIndexedSizes,
                  FieldDefs);
}

void ConvertAdvIndexDefsToVldIndexDefs(const TVldAdvIndexDefs& AdvIndexDefs, TVldIndexDefs& EngineIndexDefs,
                                       const platform::TFieldDefs& FieldDefs) {
  // An error in one index leaves the list incomplete, with the definitions before it already
  // converted.
  EngineIndexDefs.Clear();
  for (int32_t i = 0; i < AdvIndexDefs.GetCount(); ++i)
    ConvertAdvIndexDefToVldIndexDef(*AdvIndexDefs[i], *EngineIndexDefs.AddCreated(), FieldDefs);
}

// Writes the column settings back as lists. Columns A, descending, and B, both of size 20, give
// Fields "A;B", DescFields "A" and sizes "20;20". Sizes are written for each column, so their
// positions match the fields.
void ConvertVldIndexDefToAdvIndexDef(const TVldIndexDef& D, TVldAdvIndexDef& A) {
  std::vector<std::string> fields, desc, caseIns, sizes;
  for (int32_t i = 0; i < D.GetColumnCount(); ++i) {
    const TVldIndexColumn& c = *D.GetIndexColumn(i);
    fields.push_back(c.FieldName);
    if (c.Descending) desc.push_back(c.FieldName);
    if (c.CaseInsensitive) caseIns.push_back(c.FieldName);
    sizes.push_back(std::to_string(c.MaxIndexedSize));
  }
  A.Name = D.Name;
  A.Fields = Join(fields);
  A.DescFields = Join(desc);
  A.CaseInsFields = Join(caseIns);
  A.MaxIndexedSizes = Join(sizes);
  // Direction and case are told by the lists alone, so just unique and primary return as options.
  // An index with no descending column has an empty list and no option, which FillVldIndexDef
  // reads as ascending again.
  A.Options = {};
  if (D.Unique) A.Options.Include(platform::ixUnique);
  if (D.Primary) A.Options.Include(platform::ixPrimary);
  A.Temporary = D.IsTemporary;
}

void ConvertVldIndexDefsToAdvIndexDefs(const TVldIndexDefs& EngineIndexDefs, TVldAdvIndexDefs& AdvIndexDefs) {
  AdvIndexDefs.Clear();
  for (int32_t i = 0; i < EngineIndexDefs.GetCount(); ++i)
    ConvertVldIndexDefToAdvIndexDef(*EngineIndexDefs.GetIndexDef(i), *AdvIndexDefs.AddIndexDef());
}

// Indexed sizes and the temporary flag are not passed on to the platform definition.
void ConvertAdvIndexDefsToIndexDefs(const TVldAdvIndexDefs& AdvIndexDefs, platform::TIndexDefs& IndexDefs) {
  IndexDefs.Clear();
  for (int32_t i = 0; i < AdvIndexDefs.GetCount(); ++i) {
    const TVldAdvIndexDef& a = *AdvIndexDefs[i];
    platform::TIndexDef* def = IndexDefs.Add(a.Name, a.Fields, a.Options);
    def->DescFields = a.DescFields;
    def->CaseInsFields = a.CaseInsFields;
  }
}

void ConvertIndexDefsToAdvIndexDefs(const platform::TIndexDefs& IndexDefs, TVldAdvIndexDefs& AdvIndexDefs) {
  AdvIndexDefs.Clear();
  for (int32_t i = 0; i < IndexDefs.Count(); ++i) {
    const platform::TIndexDef& d = *IndexDefs[i];
    // Platform definitions are taken as permanent, and the sizes are left to the default argument.
    AdvIndexDefs.Add(d.Name(), d.Fields, d.Options, false, d.DescFields, d.CaseInsFields);
  }
}

TVldCompressionAlgorithm ConvertCompressionAlgorithmToVldCompressionAlgorithm(TCompressionAlgorithm A) {
  switch (A) {
    case caZLIB: return acaZLIB;
    case caBZIP: return acaBZIP;
    case caPPM: return acaPPM;
    // A value without a counterpart becomes "no compression" instead of an error; the reverse
    // function does the same.
    default: return acaNone;
  }
}

TCompressionAlgorithm ConvertVldCompressionAlgorithmToCompressionAlgorithm(TVldCompressionAlgorithm A) {
  switch (A) {
    case acaZLIB: return caZLIB;
    case acaBZIP: return caBZIP;
    case acaPPM: return caPPM;
    default: return caNone;
  }
}

}  // namespace valdrin
