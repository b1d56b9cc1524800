// TBmxDataSet on sets of records: the filter handed to the engine, the
// find operations, Locate and Lookup through the engine's marks, the
// comparison of bookmarks, conditions and expressions on the active record
// and bulk replacement.

#include <cstring>
#include <string>
#include <vector>

#include "brenmox/access/bmxbatchmove.h"
#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxdataset.h"
#include "brenmox/access/bmxjobintf.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "platform/db/dbconvert.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// The cursor's marks as they stand, put back on every way out: a Locate
// that marks its matches leaves the marks a filter walks as they were.
class TBmxSavedMarks {
public:
  // The vector is sized to the announced count and then cut to the number delivered; a failed read
  // with a negative result leaves it empty. The cursor has no marks when the constructor returns,
  // so a following BmxTableMark starts from nothing.
  explicit TBmxSavedMarks(int16_t Handle) : FHandle(Handle) {
    const int32_t n = BmxTableGetNumMarks(Handle);
    if (n > 0) {
      FMarks.resize(static_cast<size_t>(n));
      const int32_t got = BmxTableGetMarks(Handle, FMarks.data());
      FMarks.resize(static_cast<size_t>(got > 0 ? got : 0));
    }
    BmxTableUnmark(Handle);
  }
  // Marks made in the meantime are dropped before the saved ones are set. If none were saved, the
  // cursor stays unmarked.
  ~TBmxSavedMarks() {
    BmxTableUnmark(FHandle);
    if (!FMarks.empty()) BmxTableSetMarks(FHandle, FMarks.data(), static_cast<int32_t>(FMarks.size()));
  }
  // A copy would run the destructor twice and put the marks back at a moment nobody expects, so
  // copying is ruled out.
  TBmxSavedMarks(const TBmxSavedMarks&) = delete;
  TBmxSavedMarks& operator=(const TBmxSavedMarks&) = delete;

private:
  int16_t FHandle;
  std::vector<int32_t> FMarks;
};

// Bytes from 0xC0 up count as letters at any place, digits only after the first: "A1" is plain,
// "1A" is not. The parameter is unsigned because a signed char from 0x80 up would be negative and
// miss the 0xC0 test.
bool IsPlainNameChar(unsigned char C, bool First) {
  if (C == '_' || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C >= 0xC0) return true;
  return !First && C >= '0' && C <= '9';
}

std::string LocateTrimBlanks(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && (S[b] == ' ' || S[b] == '\t')) ++b;
  while (e > b && (S[e - 1] == ' ' || S[e - 1] == '\t')) --e;
  return S.substr(b, e - b);
}

}  // namespace

// Writes a field name so that the condition parser reads it as one name: "Price" becomes $Price,
// "Net price" becomes ${Net price}. A name that is empty or holds a control character, a brace or
// a quote could end the reference early and change the condition around it, so it raises instead.
std::u16string BmxFieldReference(const std::string& Name) {
  bool plain = !Name.empty();
  for (size_t i = 0; i < Name.size() && plain; ++i)
    plain = IsPlainNameChar(static_cast<unsigned char>(Name[i]), i == 0);
  if (plain) return u"$" + platform::AnsiToWide(Name);
  bool writable = !Name.empty();
  for (unsigned char c : Name)
    if (c < 0x20 || c == '{' || c == '}' || c == '\'' || c == '"') writable = false;
  if (!writable)
    throw platform::EDatabaseError(platform::FormatText("Field name %s cannot be used in a condition", {Name}));
  return u"${" + platform::AnsiToWide(Name) + u"}";
}

int16_t TBmxDataSet::SessionHandle() const { return FDatabase ? FDatabase->Handle() : int16_t(0); }

// --- The filter ------------------------------------------------------------------------------------

void TBmxDataSet::SetFilterData(const std::u16string& Filter, const std::u16string& Words,
                                platform::TFilterOptions Options) {
  // The old filter is switched off while the condition is exchanged and switched on again below,
  // provided there is a condition or words to filter by.
  if (Filtered() && FilterExists()) BmxTableActivateFilter(FHandle, 0);
  int16_t r = 0;
  if (!Filter.empty()) {
    // The mode is a sum: 1 as the base, 16 for ignoring case, 32 for partial comparison. Partial
    // comparison is on unless foNoPartialCompare is set, so no options give 33 and
    // foCaseInsensitive alone gives 49.
    uint16_t mode = 1;
    if (Options.Contains(platform::foCaseInsensitive)) mode += 16;
    if (!Options.Contains(platform::foNoPartialCompare)) mode += 32;
    r = BmxTableSetSqlFilter(FHandle, Filter.c_str(), mode);
  } else {
    // A condition that went leaves no marks behind for the finds.
    BmxTableSetSqlFilter(FHandle, u"", 1);
  }
  if (Filtered() && (!Filter.empty() || !Words.empty())) BmxTableActivateFilter(FHandle, 1);
  // The result is looked at after the filter is active again. If the check raises, FFilterUpToDate
  // is not set and the setters below have not yet stored their new value, so the former text or
  // options remain in force.
  Check(r, "Setting filter");
  FFilterUpToDate = true;
}

// The setters on a closed or unfiltered data set merely clear FFilterUpToDate. The engine gets the
// condition here, when SetFiltered or FindRecord first needs it.
void TBmxDataSet::UpdateFilter() {
  if (!FFilterUpToDate) SetFilterData(FFilterW, FWordFilter, FilterOptions());
}

void TBmxDataSet::SetFilterW(const std::u16string& Value) {
  if (Active()) CheckBrowseMode();
  if (Value != FFilterW) {
    // SetFilterData gets the new text as an argument because FFilterW is assigned after it: a
    // condition the engine refuses leaves the old text in place.
    if (Active() && Filtered()) SetFilterData(Value, FWordFilter, FilterOptions());
    else FFilterUpToDate = false;
  }
  FFilterW = Value;
  // The base class keeps the ANSI form. The call has to be qualified: the override of
  // SetFilterText leads back to SetFilterW and would recurse without end.
  TDataSet::SetFilterText(platform::WideToAnsi(Value));
  // The current record may not belong to the new set, so the data set starts again at its first
  // record.
  if (Active() && Filtered()) First();
}

void TBmxDataSet::SetFilterText(const std::string& Value) { SetFilterW(platform::AnsiToWide(Value)); }

// Follows the same order as SetFilterW: the engine first, the member after it, then the first
// record. The words have no counterpart in the base class, so FWordFilter is their sole store
// here.
void TBmxDataSet::SetWordFilter(const std::u16string& Words) {
  if (Active()) CheckBrowseMode();
  if (Words != FWordFilter) {
    if (Active() && Filtered()) SetFilterData(FFilterW, Words, FilterOptions());
    else FFilterUpToDate = false;
  }
  FWordFilter = Words;
  if (Active() && Filtered()) First();
}

void TBmxDataSet::SetFilterOptions(platform::TFilterOptions Value) {
  if (Active()) CheckBrowseMode();
  if (!(Value == FilterOptions())) {
    // Value is passed on explicitly, since FilterOptions() returns the old options until the base
    // class has been told below.
    if (Active() && Filtered()) SetFilterData(FFilterW, FWordFilter, Value);
    else FFilterUpToDate = false;
  }
  TDataSet::SetFilterOptions(Value);
  if (Active() && Filtered()) First();
}

void TBmxDataSet::SetFiltered(bool Value) {
  if (!Active()) {
    // A closed data set just remembers the wish; there is no cursor to activate a filter on.
    TDataSet::SetFiltered(Value);
    return;
  }
  CheckBrowseMode();
  if (Value == Filtered()) return;
  if (Value) {
    // Filtered() is still false at this point, so SetFilterData hands over the condition without
    // activating it, and the activation follows once in the next step.
    UpdateFilter();
    if (FilterExists()) BmxTableActivateFilter(FHandle, 1);
  } else if (FilterExists()) {
    BmxTableActivateFilter(FHandle, 0);
  }
  TDataSet::SetFiltered(Value);
  First();
}

// The handler is called from AcceptsRecord and not by the engine, so neither the engine's filter
// nor FFilterUpToDate changes. A filtered set still has to restart, because other records may now
// be accepted.
void TBmxDataSet::SetOnFilterRecord(const platform::TFilterRecordEvent& Value) {
  if (Active()) CheckBrowseMode();
  TDataSet::SetOnFilterRecord(Value);
  if (Active() && Filtered()) First();
}

// The name tells CompareBookmarks by which order two records are compared: by the marks while
// filtered, by the record number otherwise.
std::string TBmxDataSet::GetAccessName() { return Filtered() ? "Markierung" : "Nummer"; }

// Asks the handler about one record. The state dsFilter and FFilterBuffer are set for the length
// of the call and put back on both ways out; without a handler the record is accepted at once.
bool TBmxDataSet::AcceptsRecord(platform::TRecordBuffer Buffer) {
  if (!OnFilterRecord()) return true;
  bool accept = true;
  const platform::TDataSetState saved = SetTempState(platform::dsFilter);
  FFilterBuffer = Buffer;
  try {
    OnFilterRecord()(this, accept);
  } catch (...) {
    // The state is restored before the exception is reported, so that code run by the report finds
    // the data set as it was. The record then counts as rejected and a search goes on with the
    // next one.
    FFilterBuffer = nullptr;
    RestoreState(saved);
    platform::HandleApplicationException(std::current_exception());
    return false;
  }
  FFilterBuffer = nullptr;
  RestoreState(saved);
  return accept;
}

// --- Finding -----------------------------------------------------------------------------------------

int32_t TBmxDataSet::GotoFilteredRecord(int32_t Direction, bool First, bool UseMarks) {
  // One pass makes one move, and the loop ends when a move fails or a record is accepted. A
  // negative engine result is returned unchanged, so callers test for r < 0.
  while (true) {
    int32_t r;
    if (UseMarks) r = BmxTableGotoMark(FHandle, Direction, First ? 1 : 0);
    else if (First) r = Direction < 1 ? BmxTableLast(FHandle) : BmxTableFirst(FHandle);
    else r = BmxTableMoveBy(FHandle, Direction);
    First = false;
    // Without a handler the engine's move decides alone, and the cost of fetching the record is
    // saved.
    if (r < 0 || !OnFilterRecord()) return r;
    platform::TRecordBuffer temp = TempBuffer();
    FetchRecord(temp);
    if (AcceptsRecord(temp)) return r;
  }
}

bool TBmxDataSet::FindRecord(bool Restart, bool GoForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  UpdateCursorPos();
  // The condition goes to the engine even while the filter is off, because the unfiltered search
  // below walks the marks of that condition.
  UpdateFilter();
  const bool useMarks = FilterExists();
  bool ok = false;
  if (Filtered()) {
    // InternalFirst and InternalLast put the cursor at the end to start from; the GetRecord call
    // after them then takes the next or the prior record.
    if (Restart) {
      if (GoForward) InternalFirst();
      else InternalLast();
    }
    ok = GetRecord(TempBuffer(), GoForward ? platform::gmNext : platform::gmPrior, true) == platform::grOK;
  } else {
    const int32_t r = GotoFilteredRecord(GoForward ? 1 : -1, Restart, useMarks);
    // Running off the end is noted by direction: forward leaves the cursor behind the last record,
    // backward before the first.
    if (r < 0) FOutOfTable = GoForward ? ootEOT : ootBOT;
    ok = r >= 0;
  }
  if (ok) {
    // FOutOfTable is cleared before Resync reads around the found record, as an old end-of-table
    // note no longer describes the cursor.
    FOutOfTable = ootNone;
    Resync({platform::rmExact, platform::rmCenter});
    SetFound(true);
  } else {
    // The failed search has moved the engine's cursor while the active record stayed. The position
    // is declared stale first, so that UpdateCursorPos really sets the cursor back to the active
    // record.
    CursorPosChanged();
    UpdateCursorPos();
  }
  DoAfterScroll();
  return ok;
}

// --- Locate and Lookup ---------------------------------------------------------------------------------

bool TBmxDataSet::LocateRecord(const std::string& KeyFields, const platform::Variant& KeyValues, bool SyncCursor,
                               platform::TLocateOptions Options) {
  CheckBrowseMode();
  // Every search way below moves the engine's cursor off the active record, so its position is
  // declared stale beforehand.
  CursorPosChanged();
  std::u16string condition;
  std::vector<platform::TField*> keyFields;
  std::vector<platform::Variant> keyValues;
  bool anyNull = false;
  size_t start = 0;
  int32_t index = 0;
  // The bound is inclusive, so an empty list still makes one pass and FieldByName gets the empty
  // name. For "A;B" start runs 0, 2, 4 and stops beyond the size 3; for "A;" it reaches 2, finds
  // nothing and leaves through the break.
  while (start <= KeyFields.size()) {
    size_t end = KeyFields.find(';', start);
    if (end == std::string::npos) end = KeyFields.size();
    const std::string name = LocateTrimBlanks(KeyFields.substr(start, end - start));
    start = end + 1;
    // A ";" that ends the list names no further field.
    if (name.empty() && start > KeyFields.size() && index > 0) break;
    platform::TField* field = FieldByName(name);
    platform::Variant value = KeyValues;
    // An array gives its values by position, with Null for fields beyond its end. A single value
    // is used for each field named.
    if (KeyValues.IsArray()) {
      const auto& items = KeyValues.AsArray();
      value = static_cast<size_t>(index) < items.size() ? items[static_cast<size_t>(index)]
                                                        : platform::Variant::Null();
    }
    ++index;
    keyFields.push_back(field);
    keyValues.push_back(value);
    std::u16string term;
    const std::u16string reference = BmxFieldReference(field->FieldName());
    // A missing value cannot be written as a literal; the term asks for the empty field instead,
    // as in "not $City". It also rules out the index search below.
    if (value.IsNull() || value.IsEmpty()) {
      anyNull = true;
      term = u"not " + reference;
    } else {
      // Fields of the table take type and precision from the engine's definition. For the others,
      // whose FieldNo is not positive, the type is derived from the field object.
      TBmxFieldDef* def = field->FieldNo() > 0 ? FieldDefOf(field) : nullptr;
      const TBmxDataType type = def ? def->DataTypeBmx() : GetBmxDataTypeFromFieldType(field->DataType());
      // A partial key turns the value into a pattern: "Mei" is searched as "Mei*". Other types
      // keep their value, since a star would make the literal unreadable.
      if ((type == dtString || type == dtWideString) && Options.Contains(platform::loPartialKey))
        value = platform::Variant(platform::VarToWideStr(value) + u"*");
      std::u16string literal;
      FieldValueToLiteral(value, type, def ? def->Precision() : 0, literal);
      term = reference + u"=" + literal;
    }
    if (!condition.empty()) condition += u" and ";
    condition += term;
  }
  const bool withHandler = Filtered() && static_cast<bool>(OnFilterRecord());
  // Equal values of a whole key of an index: the index finds the first
  // record holding them, as marking would find one.
  if (!withHandler && !Filtered() && !FilterExists() && !anyNull && Options.Empty()) {
    // An empty name means that no index fits these fields, and the search goes on with the ways
    // below.
    const std::string byIndex = IndexForLocate(keyFields);
    if (!byIndex.empty()) {
      const bool found = LocateByIndex(byIndex, keyFields, keyValues) > 0;
      if (SyncCursor && found) FOutOfTable = ootNone;
      return found;
    }
  }
  // In a restricted view the records are visited by the cursor's own steps and compared here, in
  // place of a condition marked by the engine.
  if (!withHandler && ViewRestricted()) {
    const bool found = LocateByScan(keyFields, keyValues, Options);
    if (SyncCursor && found) FOutOfTable = ootNone;
    return found;
  }
  // The base is 1 with a handler, 5 when the cursor is to follow and 4 when it is not; 32 and 16
  // are added as in SetFilterData. A Locate with both options and no handler therefore passes 53.
  uint16_t mode = withHandler ? 1 : (SyncCursor ? 5 : 4);
  if (Options.Contains(platform::loPartialKey)) mode += 32;
  if (Options.Contains(platform::loCaseInsensitive)) mode += 16;
  bool found = false;
  if (withHandler) {
    // The matches are marked: the marks of the filter stand aside for it.
    TBmxSavedMarks saved(FHandle);
    const int32_t r = BmxTableMark(FHandle, condition.c_str(), mode, nullptr);
    if (r < 0) BmxDatabaseErrorFmt(SessionHandle(), "Locating in dataset %s", {Name()}, r);
    // The condition alone does not settle it here: the matches are walked from the first mark
    // until the handler accepts one. The saved marks return at the end of this block, also when an
    // exception leaves it.
    found = r > 0 && GotoFilteredRecord(1, true, true) >= 0;
  } else {
    const int32_t r = BmxTableMark(FHandle, condition.c_str(), mode, nullptr);
    if (r < 0) BmxDatabaseErrorFmt(SessionHandle(), "Locating in dataset %s", {Name()}, r);
    found = r > 0;
  }
  if (SyncCursor && found) FOutOfTable = ootNone;
  return found;
}

bool TBmxDataSet::ValuesMatch(const std::vector<platform::TField*>& Fields,
                              const std::vector<platform::Variant>& Values, platform::TLocateOptions Options) {
  for (size_t i = 0; i < Fields.size(); ++i) {
    platform::TField* field = Fields[i];
    const platform::Variant& value = Values[i];
    if (value.IsNull() || value.IsEmpty()) {
      // A search for Null also accepts a field that holds an empty text.
      if (!field->IsNull() && !field->AsString().empty()) return false;
      continue;
    }
    TBmxFieldDef* def = field->FieldNo() > 0 ? FieldDefOf(field) : nullptr;
    const TBmxDataType type = def ? def->DataTypeBmx() : GetBmxDataTypeFromFieldType(field->DataType());
    // Numbers are compared as doubles, so a value of 3.0 finds an integer field holding 3. In the
    // typed cases a Null field does not match a given value.
    switch (type) {
      case dtInteger:
      case dtSmallInt:
      case dtByte:
      case dtAutoInc:
      case dtLargeInt:
      case dtFloat:
        if (field->IsNull() || platform::VarToDouble(field->Value()) != platform::VarToDouble(value)) return false;
        break;
      case dtDate:
      case dtTime:
      case dtDateTime:
        if (field->IsNull() || platform::VarToDateTime(field->Value()) != platform::VarToDateTime(value)) return false;
        break;
      case dtBoolean:
        if (field->IsNull() || platform::VarToBoolean(field->Value()) != platform::VarToBoolean(value)) return false;
        break;
      default: {
        std::u16string have = platform::VarToWideStr(field->Value());
        std::u16string want = platform::VarToWideStr(value);
        if (Options.Contains(platform::loCaseInsensitive)) {
          // Upper-casing works on ANSI text, so both sides take the same way there and back and
          // stay comparable.
          have = platform::AnsiToWide(platform::AnsiUpperCase(platform::WideToAnsi(have)));
          want = platform::AnsiToWide(platform::AnsiUpperCase(platform::WideToAnsi(want)));
        }
        const bool partial = Options.Contains(platform::loPartialKey);
        // With a partial key the field must begin with the value: "Meier" matches "Mei", but "Me"
        // does not. Otherwise the whole texts must be equal.
        if (partial ? have.compare(0, want.size(), want) != 0 : have != want) return false;
        break;
      }
    }
  }
  return true;
}

bool TBmxDataSet::LocateByScan(const std::vector<platform::TField*>& Fields,
                               const std::vector<platform::Variant>& Values, platform::TLocateOptions Options) {
  platform::TRecordBuffer temp = TempBuffer();
  // On a match the cursor is left on the record found, which the callers rely on; without one it
  // has run past the last record.
  for (int32_t step = BmxTableFirst(FHandle); step >= 0; step = BmxTableMoveBy(FHandle, 1)) {
    FetchRecord(temp);
    // The state is changed for the comparison alone, so that each step and fetch runs in the data
    // set's own state.
    const platform::TDataSetState saved = SetTempState(platform::dsFilter);
    FFilterBuffer = temp;
    bool match = false;
    try {
      match = ValuesMatch(Fields, Values, Options);
    } catch (...) {
      // Unlike in AcceptsRecord, an error here goes on to the caller: a value that cannot be
      // converted spoils the whole search, not one record.
      FFilterBuffer = nullptr;
      RestoreState(saved);
      throw;
    }
    FFilterBuffer = nullptr;
    RestoreState(saved);
    if (match) return true;
  }
  return false;
}

int32_t TBmxDataSet::LocateByIndex(const std::string& Index, const std::vector<platform::TField*>& Fields,
                                   const std::vector<platform::Variant>& Values) {
  // A reference into FKeyBuffers, so a buffer allocated here is kept and used again by later
  // searches. Clearing it removes the values of the search before.
  platform::TRecordBuffer& key = FKeyBuffers[3];
  if (key == nullptr) key = AllocRecordBuffer();
  std::memset(key, 0, static_cast<size_t>(FRecordSize));
  const TKeyIndex savedIndex = FKeyIndex;
  // FKeyIndex and the state dsSetKey belong together: they direct the SetValue calls below into
  // this key buffer instead of the active record. Both must be put back on each way out, or later
  // edits would go to the key.
  FKeyIndex = static_cast<TKeyIndex>(3);
  const platform::TDataSetState saved = SetTempState(platform::dsSetKey);
  try {
    for (size_t i = 0; i < Fields.size(); ++i) Fields[i]->SetValue(Values[i]);
  } catch (...) {
    RestoreState(saved);
    FKeyIndex = savedIndex;
    throw;
  }
  RestoreState(saved);
  FKeyIndex = savedIndex;
  uint8_t exact = 1;
  const int32_t r = BmxTableLocateRec2(FHandle, Index.c_str(), key, &exact);
  if (r < 0) BmxDatabaseErrorFmt(SessionHandle(), "Locating in dataset %s", {Name()}, r);
  return r > 0 ? 1 : 0;
}

// DoBeforeScroll runs whatever the outcome, Resync and DoAfterScroll only after a hit. After a
// miss the active record stays, and since LocateRecord declared the position stale, the next
// UpdateCursorPos brings the cursor back.
bool TBmxDataSet::Locate(const std::string& KeyFields, const platform::Variant& KeyValues,
                         platform::TLocateOptions Options) {
  DoBeforeScroll();
  const bool found = LocateRecord(KeyFields, KeyValues, true, Options);
  if (found) {
    Resync({platform::rmExact, platform::rmCenter});
    DoAfterScroll();
  }
  return found;
}

platform::Variant TBmxDataSet::Lookup(const std::string& KeyFields, const platform::Variant& KeyValues,
                                      const std::string& ResultFields) {
  platform::Variant result = platform::Variant::Null();
  // The cursor has to stand on the match for FetchRecord to read it, hence SyncCursor is true.
  // There is no Resync, so the active record remains the one before the call.
  if (!LocateRecord(KeyFields, KeyValues, true, {})) return result;
  // The record is read into the calculation buffer, its calculated fields
  // with it; a data set without calculated fields has none and reads it
  // through the spare buffer.
  platform::TRecordBuffer calc = CalcBuffer();
  platform::TRecordBuffer into = calc ? calc : TempBuffer();
  FetchRecord(into);
  // The state has to fit the buffer chosen above, because FieldValues reads through the fields
  // while it is set.
  const platform::TDataSetState saved = SetTempState(calc ? platform::dsCalcFields : platform::dsFilter);
  FFilterBuffer = into;
  try {
    result = FieldValues(ResultFields);
  } catch (...) {
    FFilterBuffer = nullptr;
    RestoreState(saved);
    throw;
  }
  FFilterBuffer = nullptr;
  RestoreState(saved);
  return result;
}

// --- Bookmarks, conditions, expressions ------------------------------------------------------------------

int32_t TBmxDataSet::CompareBookmarks(const platform::TBookmark& Bookmark1, const platform::TBookmark& Bookmark2) {
  // Fewer than 4 bytes hold no record number and count as no bookmark. Two of those are equal, and
  // one sorts behind any real bookmark.
  const bool none1 = Bookmark1.size() < 4, none2 = Bookmark2.size() < 4;
  if (none1 && none2) return 0;
  if (none1) return 1;
  if (none2) return -1;
  int32_t a = 0, b = 0;
  // The numbers are copied out because the bytes of a bookmark need not be aligned for an int32_t.
  std::memcpy(&a, Bookmark1.data(), 4);
  std::memcpy(&b, Bookmark2.data(), 4);
  const std::string access = GetAccessName();
  const int16_t r = BmxTableCompareBookmarks(FHandle, access.c_str(), a, b);
  Check(r, "Comparing bookmarks");
  // Shifts the engine's result to the usual sign form: 0, 1 and 2 become -1, 0 and 1.
  return r - 1;
}

bool TBmxDataSet::IsConditionValid(const std::u16string& Condition) {
  CheckActive();
  const int16_t session = SessionHandle();
  const std::string text = platform::WideToAnsi(Condition);
  std::vector<uint8_t> code(1024);
  const int16_t tables[1] = {FHandle};
  const int16_t t = BmxSessTokenizeSelection(session, tables, 1, 0, code.data(), Condition.c_str(),
                                             static_cast<int32_t>(code.size()));
  // A positive result is no error code of its own and is reported as InvalidCondition; a negative
  // one is passed on as it is.
  if (t > 0) BmxDatabaseErrorFmt(session, "Evaluating condition '%s'", {text}, bmxresult::InvalidCondition);
  if (t < 0) BmxDatabaseErrorFmt(session, "Evaluating condition '%s'", {text}, t);
  // The evaluation reads the record under the engine's cursor, so the cursor is first moved to the
  // active record.
  UpdateCursorPos();
  const int32_t r = BmxJobInterface().EvalCondition(session, 0, {FHandle}, code.data());
  if (r < 0) BmxDatabaseErrorFmt(session, "Evaluating condition '%s'", {text}, r);
  // Zero means that the condition holds for the record; a positive result means that it does not.
  return r == 0;
}

void TBmxDataSet::CalcExpression(const std::u16string& Expression, platform::Variant& Result) {
  CheckActive();
  UpdateCursorPos();
  SolveExpression(SessionHandle(), {FHandle}, 0, Result, Expression);
}

int32_t TBmxDataSet::Replace(const std::string& Condition, const std::string& FieldNames,
                             const std::string& Expressions) {
  CheckActive();
  std::vector<std::string> names;
  {
    size_t start = 0;
    // Empty names are dropped, so "A,,B" gives two fields. The comparison of the counts below
    // catches a list that no longer matches its expressions.
    while (start <= FieldNames.size()) {
      size_t end = FieldNames.find(',', start);
      if (end == std::string::npos) end = FieldNames.size();
      const std::string name = LocateTrimBlanks(FieldNames.substr(start, end - start));
      if (!name.empty()) names.push_back(name);
      start = end + 1;
    }
  }
  std::vector<std::string> expressions;
  {
    int32_t position = 1;
    std::string item;
    // NextListItem splits the expressions and moves position forward itself; positions count from
    // 1, so the last character is still inside the bound.
    while (position <= static_cast<int32_t>(Expressions.size())) {
      NextListItem(Expressions, position, item);
      expressions.push_back(item);
    }
  }
  if (names.size() != expressions.size())
    throw platform::EDatabaseError("Number of fields differs from number of expressions");
  std::string assignments;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) assignments += ",";
    // The names are fields of the table: each is written as a reference the
    // expression cannot change.
    assignments += platform::WideToAnsi(BmxFieldReference(names[i])).substr(1) + ":=" + expressions[i];
  }
  const int16_t session = SessionHandle();
  // Assignments and condition are both checked before BmxTableReplace starts, so a mistake in
  // either is reported while no record has been changed. For the fields "Price,Net price" and the
  // expressions "1,2" the text is "Price:=1,{Net price}:=2".
  const int16_t checked = BmxTableCheckReplacement(FHandle, assignments.c_str());
  if (checked < 0) BmxDatabaseErrorFmt(session, "Checking replacement expression %s", {assignments}, checked);
  if (!Condition.empty()) {
    // The code is needed for the check alone and is then thrown away; the engine receives the
    // condition as text.
    std::vector<uint8_t> code(1024);
    const int16_t tables[1] = {FHandle};
    const std::u16string wide = platform::AnsiToWide(Condition);
    const int16_t t =
        BmxSessTokenizeSelection(session, tables, 1, 0, code.data(), wide.c_str(), static_cast<int32_t>(code.size()));
    if (t != 0) BmxDatabaseErrorFmt(session, "Checking filter expression %s", {Condition}, t < 0 ? t : bmxresult::InvalidCondition);
  }
  // ProgressFunc is a bare function, so the data set it reports for is set beforehand. It is
  // cleared on both ways out, or the pointer could outlive this object.
  SetProgressingDataSet(this);
  int16_t r = 0;
  try {
    r = BmxTableReplace(FHandle, Condition.c_str(), assignments.c_str(), ProgressFunc, 0);
  } catch (...) {
    SetProgressingDataSet(nullptr);
    throw;
  }
  SetProgressingDataSet(nullptr);
  if (r < 0) BmxDatabaseErrorFmt(session, "Replacing %s", {assignments}, r);
  // The replacement has moved the cursor, and the buffers still hold the old values; Resync reads
  // them anew.
  CursorPosChanged();
  Resync({});
  return r;
}

// Runs a batch move in export direction with this data set as its source and reports progress
// through the same OnProgress handler. The result is the number of records moved.
int32_t TBmxDataSet::SaveToFile(const std::string& FileName, ::TBmxTableFormat Format) {
  TBmxBatchMove move(nullptr);
  move.SetBmxDataSet(this);
  move.FileName = FileName;
  move.Direction = bmdExport;
  move.FileType = Format;
  move.Mode = ::tbmCopy;
  // Separated text needs a separator (the batch move has none of its own):
  // commas, texts in double quotes.
  if (Format == ::tffSDF) {
    move.Separator = ',';
    move.Quote = '"';
  }
  move.OnProgress = OnProgress;
  move.Execute();
  return move.MovedCount;
}

}  // namespace brenmox
