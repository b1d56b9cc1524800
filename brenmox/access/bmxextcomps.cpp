// The string-list data set, the enumeration value set and the field data
// link.

#include "brenmox/access/bmxextcomps.h"

#include <algorithm>
#include <cstring>

#include "brenmox/access/bmxdataset.h"
#include "platform/db/dbconvert.h"
#include "platform/db/fielddefs.h"
#include "platform/db/fields.h"
#include "platform/finally.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Serves the lines of a string list as data set records, and on top of that the values of an
// enumeration field with an alias for each. GetRecord moves a line index and stores it behind the
// record text; GetFieldData reads it back through CurrentLine and splits the "value=alias" line
// again. A field data link ties the value set to the enumeration field: when the linked data set's
// active state changes, UpdateItems matches the lines to the field's definition and reopens the
// set. The line count is taken on opening, so code that changes the lines closes the set first.
std::string ExtTrim(const std::string& Text) {
  size_t from = 0;
  size_t to = Text.size();
  while (from < to && static_cast<unsigned char>(Text[from]) <= ' ') ++from;
  while (to > from && static_cast<unsigned char>(Text[to - 1]) <= ' ') --to;
  return Text.substr(from, to - from);
}

// "value=alias" split and trimmed.
void ExtSplitLine(const std::string& Line, std::string& Value, std::string& Alias) {
  // Only the first equals sign splits: "a = b=c" gives "a" and "b=c". Without one the whole line
  // is the value and the alias is empty.
  const size_t eq = Line.find('=');
  Value = ExtTrim(Line.substr(0, eq));
  Alias = eq == std::string::npos ? std::string() : ExtTrim(Line.substr(eq + 1));
}

bool ExtSameName(const std::string& A, const std::string& B) {
  return platform::AnsiUpperCase(A) == platform::AnsiUpperCase(B);
}

}  // namespace

// --- Field data link --------------------------------------------------------------------------

void TBmxFieldDataLink::SetFieldName(const std::string& Value) {
  if (Value == FFieldName) return;
  FFieldName = Value;
  UpdateField();
}

// The field pointer is dropped first, so an inactive link or an empty name leaves it null.
void TBmxFieldDataLink::UpdateField() {
  FField = nullptr;
  if (Active() && !FFieldName.empty()) FField = DataSet()->FieldByName(FFieldName);
}

void TBmxFieldDataLink::ActiveChanged() {
  UpdateField();
  if (OnActiveChange) OnActiveChange(this);
}

// A null Field stands for the whole record; a change to some other field is ignored.
void TBmxFieldDataLink::RecordChanged(platform::TField* Field) {
  if (Field != nullptr && Field != FField) return;
  if (OnDataChange) OnDataChange(this);
  FModified = false;
}

// The handler runs only for a modified, bound field, but the flag is cleared either way.
void TBmxFieldDataLink::UpdateData() {
  if (FModified && FField != nullptr && OnUpdateData) OnUpdateData(this);
  FModified = false;
}

// --- String-list data set ---------------------------------------------------------------------

TStringListSet::TStringListSet(platform::TComponent* Owner)
    : TDataSet(Owner), FValues(std::make_unique<platform::TStringList>()) {}

TStringListSet::~TStringListSet() {
  Destroying();
  // An exception leaving a destructor would end the program, so it goes to the application's
  // handler.
  try {
    Close();
  } catch (...) {
    platform::HandleApplicationException(std::current_exception());
  }
}

platform::TRecordBuffer TStringListSet::AllocRecordBuffer() {
  // The layout is FRecordSize bytes of text, 4 bytes of line index, then the calculated fields:
  // with a size of 20 the index sits at 20 and the calculated fields start at 24.
  return new uint8_t[size_t(FRecordSize) + 4 + size_t(CalcFieldsSize())]();
}

void TStringListSet::FreeRecordBuffer(platform::TRecordBuffer& Buffer) {
  delete[] Buffer;
  Buffer = nullptr;
}

void TStringListSet::InternalInitRecord(platform::TRecordBuffer Buffer) {
  std::memset(Buffer, 0, size_t(FRecordSize));
  // Zero bytes would read as the first line, so -1 marks a record that belongs to no line.
  const int32_t none = -1;
  std::memcpy(Buffer + FRecordSize, &none, 4);
}

int32_t TStringListSet::LineOf(platform::TRecordBuffer Buffer) const {
  int32_t line = -1;
  if (Buffer != nullptr) std::memcpy(&line, Buffer + FRecordSize, 4);
  return line;
}

platform::TGetResult TStringListSet::GetRecord(platform::TRecordBuffer Buffer, platform::TGetMode GetMode, bool) {
  // FIndex runs from -1, before the first line, to FLineCount, after the last. With 3 lines gmNext
  // goes from -1 through 0, 1 and 2, then sets 3 and returns grEOF; gmPrior from there returns to
  // 2.
  switch (GetMode) {
    case platform::gmNext:
      if (FIndex >= FLineCount - 1) {
        FIndex = FLineCount;
        return platform::grEOF;
      }
      ++FIndex;
      break;
    case platform::gmPrior:
      if (FIndex < 1) {
        FIndex = -1;
        return platform::grBOF;
      }
      FIndex = std::min(FIndex, FLineCount) - 1;
      break;
    case platform::gmCurrent:
      break;
  }
  // gmCurrent does not move, and SetRecNo stores its index unchecked, so the range is tested here
  // before the buffer is touched.
  if (FIndex >= FLineCount) return platform::grEOF;
  if (FIndex < 0) return platform::grBOF;
  std::memset(Buffer, 0, size_t(FRecordSize));
  // At most FRecordSize - 1 bytes are copied, which keeps a closing zero from the memset. The test
  // against Count covers a list that has shrunk since opening.
  if (FRecordSize > 1 && FIndex < FValues->Count()) {
    const std::string& text = FValues->Get(FIndex);
    std::memcpy(Buffer, text.data(), std::min(text.size(), size_t(FRecordSize - 1)));
  }
  std::memcpy(Buffer + FRecordSize, &FIndex, 4);
  return platform::grOK;
}

void TStringListSet::InternalSetToRecord(platform::TRecordBuffer Buffer) {
  const int32_t line = LineOf(Buffer);
  // A record without a line puts the index past the end; a line outside the current range leaves
  // it unchanged.
  if (line == -1) FIndex = FLineCount;
  else if (line >= 0 && line < FLineCount) FIndex = line;
}

void TStringListSet::InternalOpen() {
  FCursorOpen = true;
  try {
    // Clearing Updated makes the definitions be built anew, so field lengths changed since the
    // last opening take effect.
    FieldDefs().Updated = false;
    FieldDefs().Update();
    if (DefaultFields()) CreateFields();
    BindFields(true);
  } catch (...) {
    if (DefaultFields()) DestroyFields();
    FCursorOpen = false;
    throw;
  }
  // The text width is the Size of the first field definition; with none it is 0, and GetRecord
  // then copies no text.
  FRecordSize = FieldDefs().Count() > 0 ? std::max(FieldDefs().Items(0)->Size, 0) : 0;
  FLineCount = FValues->Count();
  FIndex = -1;
}

void TStringListSet::InternalClose() {
  FCursorOpen = false;
  BindFields(false);
  if (DefaultFields()) DestroyFields();
}

int32_t TStringListSet::CurrentLine() {
  platform::TRecordBuffer buffer = nullptr;
  // Calculated fields are worked out on their own buffer, so the line must come from there in
  // those states. An inactive or empty set gives -1.
  switch (State()) {
    case platform::dsCalcFields:
    case platform::dsInternalCalc: buffer = CalcBuffer(); break;
    case platform::dsInactive: return -1;
    default: buffer = IsEmpty() ? nullptr : ActiveBuffer(); break;
  }
  return LineOf(buffer);
}

bool TStringListSet::GetFieldData(platform::TField*, void*) { return false; }

// Compares the whole line, case included, and stops at the first match. Key fields and options
// play no part.
bool TStringListSet::Locate(const std::string&, const platform::Variant& KeyValues, platform::TLocateOptions) {
  const std::string wanted = platform::VarToStr(KeyValues);
  for (int32_t line = 0; line < FValues->Count(); ++line)
    if (FValues->Get(line) == wanted) {
      SetRecNo(line + 1);
      return true;
    }
  return false;
}

void TStringListSet::SetRecNo(int32_t Value) {
  CheckBrowseMode();
  // Record numbers start at 1, line indexes at 0.
  FIndex = Value - 1;
  Resync({});
}

// --- Enumeration value set --------------------------------------------------------------------

TBmxEnumValueSet::TBmxEnumValueSet(platform::TComponent* Owner)
    : TStringListSet(Owner), FFieldLink(std::make_unique<TBmxFieldDataLink>(this)) {
  FFieldLink->OnActiveChange = [this](platform::TObject*) { UpdateItems(); };
  Open();
}

TBmxEnumValueSet::~TBmxEnumValueSet() {
  Destroying();
  try {
    // Closing here still reaches this class's overrides; in the base destructor virtual calls
    // would end at TStringListSet.
    Close();
  } catch (...) {
    platform::HandleApplicationException(std::current_exception());
  }
  // The handler is detached first, so that the link cannot call UpdateItems while it is being
  // destroyed.
  FFieldLink->OnActiveChange = nullptr;
  FFieldLink.reset();
}

void TBmxEnumValueSet::DefineFields() {
  FieldDefs().Clear();
  FieldDefs().Add("ID", platform::ftInteger);
  FieldDefs().Add("Value", platform::ftString, FEnumValueLen);
  FieldDefs().Add("Alias", platform::ftString, FEnumAliasLen);
}

bool TBmxEnumValueSet::GetFieldData(platform::TField* Field, void* Buffer) {
  const int32_t line = CurrentLine();
  if (line < 0) return false;
  std::string value, alias;
  if (line < Values().Count()) ExtSplitLine(Values().Get(line), value, alias);
  const std::string& name = Field->FieldName();
  if (ExtSameName(name, "ID")) {
    const int32_t id = line + 1;
    // A null Buffer only asks whether there is a value, here and for the text fields below.
    if (Buffer != nullptr) std::memcpy(Buffer, &id, 4);
    return true;
  }
  const bool isAlias = ExtSameName(name, "Alias");
  if (!isAlias && !ExtSameName(name, "Value")) return false;
  const std::string& text = isAlias ? alias : value;
  // Text that does not fit is refused rather than cut: 12 bytes in a field of size 10 raise an
  // error asking for at least 12.
  if (int32_t(text.size()) > Field->Size())
    platform::DatabaseErrorFmt("Enumeration value exceeds field size. Increase %s to a minimum of %d",
                               {isAlias ? "EnumAliasLen" : "EnumValueLen", std::to_string(text.size())});
  if (Buffer != nullptr) {
    std::memset(Buffer, 0, size_t(Field->Size()) + 1);
    std::memcpy(Buffer, text.data(), text.size());
  }
  return true;
}

// Returns false, with Result untouched, when no definition can be found; a field that is found but
// is not an enumeration raises an error.
bool TBmxEnumValueSet::EnumValues(std::vector<std::string>& Result) {
  platform::TDataSource* source = DataSource();
  if (source == nullptr || source->DataSet() == nullptr || EnumField().empty()) return false;
  auto* data = dynamic_cast<TBmxDataSet*>(source->DataSet());
  if (data == nullptr) return false;
  TBmxFieldDef* def = nullptr;
  try {
    data->FieldDefs().Update();
    def = data->FieldDefsBmx().Find(EnumField());
  } catch (...) {
    def = nullptr;
  }
  if (def == nullptr) return false;
  if (def->DataTypeBmx() != dtEnum) platform::DatabaseErrorFmt("Field (%s) is not a BmxEnumeration", {EnumField()});
  Result.clear();
  const std::string& spec = def->Specification;
  size_t at = 0;
  // Empty parts count as values: "red, ,blue" gives three, and a trailing comma adds an empty one.
  // Only a wholly empty specification gives none.
  while (at <= spec.size()) {
    const size_t comma = spec.find(',', at);
    const size_t end = comma == std::string::npos ? spec.size() : comma;
    Result.push_back(ExtTrim(spec.substr(at, end - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (spec.empty()) Result.clear();
  return true;
}

void TBmxEnumValueSet::UpdateItems() {
  std::vector<std::string> values;
  if (!EnumValues(values)) return;
  Close();
  bool defaults = false;
  platform::TStringList& lines = Values();
  lines.BeginUpdate();
  {
    auto end = platform::TFinally([&] { lines.EndUpdate(); });
    for (size_t k = 0; k < values.size(); ++k) {
      const std::string& v = values[k];
      if (int32_t(k) >= lines.Count()) {
        lines.Add(v + "=" + v);
        defaults = true;
        continue;
      }
      std::string oldValue, alias;
      // Aliases are kept by position, not by value: if the second line is "blue=Blau" and the
      // second value is now "green", the line becomes "green=Blau".
      ExtSplitLine(lines.Get(int32_t(k)), oldValue, alias);
      if (alias.empty()) {
        alias = v;
        defaults = true;
      }
      lines.Put(int32_t(k), v + "=" + alias);
    }
    while (lines.Count() > int32_t(values.size())) lines.Delete(lines.Count() - 1);
  }
  Open();
  platform::TDataSet* data = DataSource()->DataSet();
  // The linked data set is refreshed so that lookup fields showing aliases pick up the new ones.
  if (data->Active()) data->Refresh();
  // Thrown last, as a notice: by now the lines are complete and the set is open again, so callers
  // see an exception although the update has been carried out.
  if (defaults) throw platform::EDatabaseError("Enumeration alias updated with default");
}

void TBmxEnumValueSet::SetEnumField(const std::string& Value) {
  // Must be read before SetFieldName replaces the old name.
  const bool changed = Value != FFieldLink->FieldName();
  FFieldLink->SetFieldName(Value);
  if (changed) {
    std::vector<std::string> values;
    if (EnumValues(values)) {
      Close();
      // Starting afresh keeps aliases of the previous field from being carried over by position.
      // Each non-empty value becomes its own alias, so UpdateItems finds nothing to fill in for
      // it.
      Values().Clear();
      for (const std::string& v : values) Values().Add(v + "=" + v);
    }
  }
  UpdateItems();
}

void TBmxEnumValueSet::SetDataSource(platform::TDataSource* Value) {
  if (!(FFieldLink->DataSourceFixed && IsLoading())) FFieldLink->SetDataSource(Value);
  // Asks to be told when the source is destroyed; Notification then detaches the link.
  if (Value != nullptr) Value->FreeNotification(this);
  UpdateItems();
}

void TBmxEnumValueSet::Notification(platform::TComponent* AComponent, platform::TOperation Operation) {
  TStringListSet::Notification(AComponent, Operation);
  // The link is tested because it is already gone during the last part of destruction.
  if (Operation == platform::opRemove && FFieldLink && AComponent == FFieldLink->DataSource())
    FFieldLink->SetDataSource(nullptr);
}

void TBmxEnumValueSet::SetValues(const platform::TStringList& Value) {
  const bool wasOpen = Active();
  Close();
  Values().Assign(const_cast<platform::TStringList*>(&Value));
  // Runs on leaving the method, even when UpdateItems throws its notice about defaults, so a set
  // that was open does not stay closed.
  auto reopen = platform::TFinally([&] {
    if (wasOpen) Open();
  });
  UpdateItems();
}

void TBmxEnumValueSet::SetLength(int32_t& Length, int32_t Value, const char* Name) {
  // Both limits are allowed; 9 or 256 is refused before the set is closed.
  if (Value < 10 || Value > 255) platform::DatabaseErrorFmt("%s must be set between %d and %d", {Name, "10", "255"});
  const bool wasOpen = Active();
  Close();
  Length = Value;
  if (wasOpen) Open();
}

void TBmxEnumValueSet::SetEnumAliasLen(int32_t Value) { SetLength(FEnumAliasLen, Value, "EnumAliasLen"); }
void TBmxEnumValueSet::SetEnumValueLen(int32_t Value) { SetLength(FEnumValueLen, Value, "EnumValueLen"); }

bool TBmxEnumValueSet::Locate(const std::string& KeyFields, const platform::Variant& KeyValues,
                              platform::TLocateOptions) {
  int32_t found = -1;
  if (ExtSameName(KeyFields, "ID")) {
    const int64_t id = platform::VarToInt64(KeyValues);
    if (id >= 1 && id <= Values().Count()) found = int32_t(id - 1);
  } else {
    const bool byAlias = ExtSameName(KeyFields, "Alias");
    if (!byAlias && !ExtSameName(KeyFields, "Value")) return false;
    const std::string wanted = platform::VarToStr(KeyValues);
    for (int32_t line = 0; line < Values().Count(); ++line) {
      std::string value, alias;
      ExtSplitLine(Values().Get(line), value, alias);
      // The loop runs on after a match, so among equal entries the last is found.
      if ((byAlias ? alias : value) == wanted) found = line;
    }
  }
  if (found < 0) return false;
  SetRecNo(found + 1);
  return true;
}

platform::Variant TBmxEnumValueSet::Lookup(const std::string& KeyFields, const platform::Variant& KeyValues,
                                           const std::string& ResultFields) {
  // A successful lookup also moves the current record, since it goes through Locate; a failed one
  // gives an empty string.
  if (!Locate(KeyFields, KeyValues, {})) return platform::Variant::FromString(std::string());
  return FieldByName(ResultFields)->Value();
}

void TBmxEnumValueSet::AddEnumLookupField(platform::TDataSet* DataSet, const std::string& Name) {
  if (DataSet == nullptr) platform::DatabaseError("DataSet not valid");
  if (DataSet == this) platform::DatabaseError("Circular lookup reference");
  // The data set needs fields of its own, not default ones, which are created on opening and
  // destroyed on closing.
  if (DataSet->DefaultFields() || DataSet->FieldCount() == 0)
    platform::DatabaseError("Can\xB4t create lookup field with empty fieldlist");
  if (DataSet->FindField(EnumField()) == nullptr)
    platform::DatabaseErrorFmt("Wrong or empty field (%s)", {EnumField()});
  if (DataSet->FindField(Name) != nullptr) platform::DatabaseErrorFmt("Field (%s) already exists", {Name});
  const bool wasOpen = DataSet->Active();
  // The checks come before this, so a refused call leaves the data set open. The field is added
  // while it is closed.
  DataSet->Close();
  auto* field = new platform::TStringField(DataSet->Owner() != nullptr ? DataSet->Owner() : DataSet);
  try {
    field->SetName(DataSet->Name() + Name);
    field->SetFieldName(Name);
    field->DisplayLabel = Name;
    field->SetFieldKind(platform::fkLookup);
    // The enumeration field's value is matched against "Value" here, and the new field shows the
    // "Alias" of that line.
    field->KeyFields = EnumField();
    field->LookupDataSet = this;
    field->LookupKeyFields = "Value";
    field->LookupResultField = "Alias";
    field->SetSize(FEnumAliasLen);
    field->SetDataSet(DataSet);
  } catch (...) {
    delete field;
    throw;
  }
  if (wasOpen) DataSet->Open();
}

}  // namespace brenmox
