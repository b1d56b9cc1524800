/*
 * Presents an engine table, reached through an integer table handle, as a platform data set with
 * buffered records, typed fields, navigation and editing. Opening obtains the handle, reads the
 * column specifications and fixes a buffer layout of record image, calculated fields and
 * bookkeeping, on which the rest of the code relies. Field reads and writes act on the buffer that
 * belongs to the current state, and posting hands that image, changed blobs and changed relation
 * lists to the engine before confirming the edit or append. The engine cursor and FOutOfTable
 * together describe the position, so code that moves one must keep the other in step. Blob and
 * relation data live in shared caches, and each buffer refers to its entry by a slot number.
 */
#include "brenmox/access/bmxdataset.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <span>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "platform/db/dbconvert.h"
#include "platform/db/guid.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Bytes reserved behind the record and the calculated fields. The bookkeeping offsets used below,
// such as 12 for the bookmark flag, 13 to 16 for the bookmark and 17 for the deleted mark, must
// stay inside this size.
constexpr int32_t kBmxInfoSize = 24;
// A tick is 100 nanoseconds, so a second has 10000000 of them, a minute 60 times and an hour 3600
// times that many.
constexpr int64_t kBmxTicksPerMinute = 600000000;
constexpr int64_t kBmxTicksPerSecond = 10000000;
constexpr int64_t kBmxTicksPerHour = 36000000000;

// ProgressFunc gets no data set as an argument and finds it here. The pointer is not owned, and
// since it is kept per thread, a data set announced on one thread is not seen by progress calls on
// another.
thread_local TBmxDataSet* ProgressingDataSet = nullptr;

// The view ends with the record image, so the field writers get no access to the calculated fields
// and bookkeeping that follow it in the same buffer.
std::span<uint8_t> RecordSpan(platform::TRecordBuffer Record, int32_t Size) {
  return {Record, static_cast<size_t>(Size)};
}

// The result goes to every field reader and writer as its null-byte argument, so reading and
// writing a column must both derive it here.
bool HasNullByte(const TBmxFieldDef& Def) { return (Def.Options & 0x08) != 0; }

// The 1-based item of a comma-separated enumeration.
std::string EnumItem(const std::string& Spec, int32_t Ordinal) {
  // Positions count from 1, and NextListItem moves this one past the item it returns, which is
  // what ends the loop.
  int32_t position = 1;
  std::string item;
  // For red,green,blue the ordinal 2 is met on the second pass and gives green. Ordinal 0 is never
  // met and ordinal 4 runs off the end; both give an empty text.
  for (int32_t i = 1; position <= static_cast<int32_t>(Spec.size()); ++i) {
    NextListItem(Spec, position, item);
    if (i == Ordinal) return item;
  }
  return {};
}

// The engine and the platform each have their own GUID type, so the four parts are copied one by
// one; ToEngineGuid is the way back.
platform::TGUID ToPlatformGuid(const TGUID& g) {
  platform::TGUID p;
  p.D1 = g.D1;
  p.D2 = g.D2;
  p.D3 = g.D3;
  p.D4 = g.D4;
  return p;
}

TGUID ToEngineGuid(const platform::TGUID& p) {
  TGUID g;
  g.D1 = p.D1;
  g.D2 = p.D2;
  g.D3 = p.D3;
  g.D4 = p.D4;
  return g;
}

// The engine's ticks of a time of day written with the column's precision:
// rounded half up to whole hours (1), minutes (2), seconds (3) or
// milliseconds (4), within one day.
int64_t RoundTimeTicks(int32_t Milliseconds, int32_t Precision) {
  int64_t unit = 0;
  switch (Precision) {
    case 1: unit = kBmxTicksPerHour; break;
    case 2: unit = kBmxTicksPerMinute; break;
    case 3: unit = kBmxTicksPerSecond; break;
    case 4: unit = TicksPerMSec; break;
    // PutField evaluates this rounding before it writes, so a column with another precision is
    // refused while the record is still unchanged.
    default: throw platform::EDatabaseError("This precision is not allowed for a Brenmox time field");
  }
  // Widened first, because a full day of 86400000 milliseconds makes 864000000000 ticks, far
  // beyond 32 bits.
  const int64_t ticks = static_cast<int64_t>(Milliseconds) * TicksPerMSec;
  // With precision 2, 12:34:30 is 452700000000 ticks; adding half a minute and dividing gives 755
  // whole minutes, which is 12:35.
  const int64_t rounded = (ticks + unit / 2) / unit * unit;
  // Rounding can reach the end of the day: 23:59:59.600 in whole seconds becomes 24:00:00 and
  // wraps to 0. Adding a day before the second remainder brings negative values into the range
  // too.
  return ((rounded % TicksPerDay) + TicksPerDay) % TicksPerDay;
}

std::string FieldNameOf(int16_t Table, int32_t FieldNo) {
  // Zeroed so that the result is an empty name if the engine writes nothing. The length passed on,
  // 41, stays below the buffer size.
  char name[64] = {};
  BmxTableGetFieldName(Table, static_cast<int16_t>(FieldNo), name, 41);
  return name;
}

// The umlauts are single bytes, in keeping with the ANSI texts of this code. A hex escape ends at
// the first character that is no hex digit, which the letters l and r after it ensure here.
std::string UnresolvedLinkText(const std::string& Text, const std::string& FieldName) {
  return "\"" + Text + "\" ist kein g\xFCltiger Wert f\xFCr das Feld \"" + FieldName + "\"";
}

}  // namespace

// Offers other code the same rounding that PutField applies to time columns, so that a value can
// be compared with what is stored.
int64_t BmxTimeTicksForPrecision(int32_t Milliseconds, int32_t Precision) {
  return RoundTimeTicks(Milliseconds, Precision);
}

// --- Progress ------------------------------------------------------------------------------

void SetProgressingDataSet(TBmxDataSet* DataSet) { ProgressingDataSet = DataSet; }
TBmxDataSet* GetProgressingDataSet() { return ProgressingDataSet; }

int16_t ProgressFunc(int32_t Done, int32_t Total) {
  TBmxDataSet* ds = ProgressingDataSet;
  // Without a data set or a handler the work goes on, since 0 means do not stop.
  if (ds == nullptr || !ds->OnProgress) return 0;
  // The product is formed in 64 bits: 30000000 of 60000000 would pass through 3000000000, too much
  // for 32 bits, and yields 50. A total of 0 or less counts as finished.
  const int32_t percent = Total > 0 ? static_cast<int32_t>(static_cast<int64_t>(Done) * 100 / Total) : 100;
  bool stop = false;
  ds->OnProgress(ds, percent, stop);
  return stop ? 1 : 0;
}

// --- TRelations ------------------------------------------------------------------------------

void TRelations::RemoveAllLinks() {
  // Only the new side is cleared. The entries and their OldId stay, because WriteRecord finds a
  // removed link by comparing OldId with a NewId of 0.
  for (TRelation& r : FList) r.NewId = 0;
}

// Index counts from 0, and a negative one is ignored. The list grows as needed, and OldId is left
// alone so that the difference between old and new number survives until the record is written.
void TRelations::SetLink(int32_t Index, int32_t RecordId, const std::string& Text) {
  if (Index < 0) return;
  if (static_cast<size_t>(Index) >= FList.size()) FList.resize(static_cast<size_t>(Index) + 1);
  TRelation& r = FList[static_cast<size_t>(Index)];
  r.NewId = RecordId;
  r.Text = Text;
}

std::string TRelations::GetText() const {
  std::string out;
  for (const TRelation& r : FList) {
    // Removed entries and entries without text leave no gap: A, a removed link and C give A/C.
    if (r.NewId <= 0 || r.Text.empty()) continue;
    if (!out.empty()) out += '/';
    out += r.Text;
  }
  return out;
}

// --- Construction and binding ----------------------------------------------------------------

TBmxDataSet::TBmxDataSet(platform::TComponent* Owner)
    : TDataSet(Owner),
      FFieldDefsBmx(std::make_unique<TBmxFieldDefs>(this)),
      FForeignKeyDefs(std::make_unique<bmxdataset::TBmxForeignKeyDefs>(this)),
      FConstraints(std::make_unique<bmxdataset::TBmxCheckConstraints>(this)) {
  // This reserves capacity only; both caches start empty. Buffers hold slot numbers and not
  // addresses, so a later reallocation does not upset them.
  FBlobCache.reserve(100);
  FRelationCache.reserve(100);
}

TBmxDataSet::~TBmxDataSet() {
  Destroying();
  try {
    Close();
  } catch (...) {
    // An exception must not leave a destructor, as that would end the program, so it is handed to
    // the application's handler and the clean-up continues.
    platform::HandleApplicationException(std::current_exception());
  }
  // InternalClose destroys the handle near its end, so a Close that threw earlier can leave one
  // behind.
  if (FHandle > 0) DestroyHandle();
  UnregisterFromDatabase();
  FFieldDefsBmx.reset();
}

std::string TBmxDataSet::GetVersion() const {
  const int32_t v = BmxGetVersion();
  // A version number of 5103 ends the text with 5.1.3: thousands, hundreds and units.
  return "5.0.16/" + std::to_string(v / 1000) + "." + std::to_string((v % 1000) / 100) + "." + std::to_string(v % 10);
}

void TBmxDataSet::SetDatabaseName(const std::string& Value) {
  if (Value == FDatabaseName) return;
  // The handle and the registration belong to the old database, so an open data set is closed
  // before the name changes and reopened afterwards. While the component is being loaded no
  // reopening takes place.
  const bool wasActive = Active() && !IsLoading();
  if (wasActive) Close();
  UnregisterFromDatabase();
  FDatabaseName = Value;
  // One trailing backslash is dropped, so that a directory written with or without it is stored
  // under the same name.
  if (!FDatabaseName.empty() && FDatabaseName.back() == '\\') FDatabaseName.pop_back();
  if (wasActive) Open();
}

// A component that went while this data set was not registered with it
// (found, but never opened) is forgotten rather than used.
void TBmxDataSet::DropVanishedDatabase() {
  if (FDatabase == nullptr) return;
  // The list stays locked during the search. The pointer is compared and not followed, because the
  // object it names may be gone already.
  platform::TThreadList<TBmxDatabase>::Locked locked(BmxDatabaseList());
  const auto& list = locked.List();
  if (std::find(list.begin(), list.end(), FDatabase) == list.end()) FDatabase = nullptr;
}

void TBmxDataSet::CheckDatabaseOpen() {
  DropVanishedDatabase();
  if (FDatabase == nullptr) {
    FDatabase = FindBmxDatabase(FDatabaseName);
    if (FDatabase == nullptr) {
      // Made without an owner, so it has to be deleted by this class when no data set is
      // registered with it: in the handler below or in UnregisterFromDatabase. The data set's
      // database name serves as its location too.
      auto* db = new TBmxDatabase(nullptr);
      db->SetDatabaseName(FDatabaseName);
      db->SetLocation(FDatabaseName);
      db->SetAutomatic();
      FDatabase = db;
    }
  }
  try {
    FDatabase->Open();
  } catch (...) {
    // A database made for this data set alone goes with the failure.
    if (FDatabase->Automatic() && FDatabase->DataSetCount() == 0) delete FDatabase;
    // Cleared for a shared database as well, so the next attempt searches by name again.
    FDatabase = nullptr;
    throw;
  }
}

TBmxDatabase* TBmxDataSet::GetDatabase() {
  CheckDatabaseOpen();
  return FDatabase;
}

std::string TBmxDataSet::GetDirectory() {
  // Works without opening anything: a known or findable database supplies the location, and
  // failing that the name itself is taken as the directory.
  DropVanishedDatabase();
  TBmxDatabase* db = FDatabase ? FDatabase : FindBmxDatabase(FDatabaseName);
  if (db == nullptr || db->DatabaseName().empty()) return FDatabaseName;
  // The type is asked only while connected. A single-file database has no directory of its own for
  // tables, and the lone backslash stands in for one.
  if (db->Connected() && db->DatabaseType() == bmxdataset::dbtSingleFile) return "\\";
  return db->Location();
}

void TBmxDataSet::RegisterWithDatabase() {
  if (FDatabase) FDatabase->RegisterClient(this);
}

void TBmxDataSet::UnregisterFromDatabase() {
  DropVanishedDatabase();
  TBmxDatabase* db = FDatabase;
  // Cleared before the database is told, because that call may destroy an automatic database and
  // nothing here may point at it then.
  FDatabase = nullptr;
  if (db == nullptr) return;
  bool registered = false;
  // GetDatabase can set FDatabase without registering this data set, so membership is looked up
  // first. An automatic database that nobody registered with is deleted here instead.
  for (int32_t i = 0; i < db->DataSetCount(); ++i)
    if (db->DataSets(i) == this) registered = true;
  if (registered) db->UnRegisterClient(this);  // an automatic one may go here
  else if (db->Automatic() && db->DataSetCount() == 0) delete db;
}

void TBmxDataSet::DestroyHandle() {
  if (FHandle > 0) BmxTableDelete(FHandle);
  // Zero means no handle, which makes a second call do nothing.
  FHandle = 0;
}

void TBmxDataSet::Assign(platform::TPersistent* Source) {
  auto* other = dynamic_cast<platform::TDataSet*>(Source);
  if (other == nullptr) {
    TDataSet::Assign(Source);
    return;
  }
  // The filter state is taken from any platform data set; the settings further down exist only
  // where the source is of this class too.
  SetFiltered(other->Filtered());
  auto* bmx = dynamic_cast<TBmxDataSet*>(other);
  if (bmx == nullptr) return;
  // This may close and reopen the data set if it is active and the names differ.
  SetDatabaseName(bmx->DatabaseName());
  CacheBlobs = bmx->CacheBlobs;
  FForeignKeyDefs->Assign(bmx->FForeignKeyDefs.get());
  OnResolveLink = bmx->OnResolveLink;
  OnWriteFieldError = bmx->OnWriteFieldError;
  OnProgress = bmx->OnProgress;
  ResolveAllLinks = bmx->ResolveAllLinks;
  SetWordFilter(bmx->WordFilter());
}

void TBmxDataSet::BeginStoredProcedure() {
  CheckActive();
  // Buffered reading can leave the engine cursor on another row than the active one, so it is
  // brought back before the procedure runs.
  UpdateCursorPos();
  // Pending changes are put into the engine's record without being confirmed, so the procedure can
  // see them while Post or Cancel still decides about them.
  if (State() == platform::dsEdit || State() == platform::dsInsert) WriteRecord();
}

void TBmxDataSet::Check(int32_t Code, const std::string& Msg) {
  // Engine calls report failure by a negative code. Zero and positive results, which are often
  // record numbers or handles, pass through.
  if (Code >= 0) return;
  BmxDatabaseError(FDatabase ? FDatabase->Handle() : int16_t(0), Msg, Code);
}

// Swaps in the field classes of this code for four types. The string class matters for link
// columns, where it gives access to the number of the linked record as an integer.
platform::TFieldClass TBmxDataSet::GetFieldClass(platform::TFieldType FieldType) {
  switch (FieldType) {
    case platform::ftString: return &platform::NewField<TBmxStringField>;
    case platform::ftBlob: return &platform::NewField<TBmxBlobField>;
    case platform::ftWideString: return &platform::NewField<TBmxWideStringField>;
    case platform::ftLargeint: return &platform::NewField<TBmxLargeIntField>;
    default: return TDataSet::GetFieldClass(FieldType);
  }
}

// Compared with 1 on purpose: an error code from the engine counts as not sequenced.
bool TBmxDataSet::IsSequenced() { return FHandle > 0 && BmxTableIsSequenced(FHandle) == 1; }

void TBmxDataSet::OpenCursor(bool InfoQuery) {
  // Reading the field definitions needs a table handle even when the data set is not really
  // opened. In a normal opening InternalOpen creates it.
  if (InfoQuery && FHandle <= 0) CreateHandle();
  TDataSet::OpenCursor(InfoQuery);
}

void TBmxDataSet::PSReset() {
  Open();
  First();
}

void TBmxDataSet::InternalRefresh() { Check(BmxTableRefresh(FHandle, 1), "Refreshing"); }

int16_t TBmxDataSet::GetEnumValue(int32_t FieldNo, const std::string& Text) {
  const int16_t r = BmxTableGetEnumValue(FHandle, static_cast<int16_t>(FieldNo), Text.c_str());
  // A negative result raises an error, while 0 is returned to the caller. PutField is stricter and
  // refuses anything below 1.
  if (r < 0) BmxDatabaseErrorFmt(FDatabase ? FDatabase->Handle() : int16_t(0), "Retrieving enumeration value %s", {Text}, r);
  return r;
}

// --- Opening and closing --------------------------------------------------------------------

void TBmxDataSet::InternalOpen() {
  // The order matters: the engine questions need the handle, the fields need the definitions, and
  // the size of the calculated fields is settled only when the fields have been created and bound.
  CreateHandle();
  try {
    if (FHandle <= 0) throw platform::EDatabaseError(platform::FormatText("%s: no table handle", {Name()}));
    FCanModify = BmxTableCanModify(FHandle) > 0;
    BmxTableSetCallback(FHandle, TableChangedCallback);
    RegisterWithDatabase();
    // A bookmark is the 32-bit record number, the same four bytes that GetBookmarkData and
    // InternalGotoBookmark copy.
    SetBookmarkSize(4);
    // Marked outdated so that the update reads the columns again through InternalInitFieldDefs,
    // even if definitions from an earlier opening are present.
    FieldDefs().Updated = false;
    FieldDefs().Update();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    FTableLevel = BmxTableGetRltnVersion(FHandle);
    FRecordSize = BmxTableGetRecordSize(FHandle);
    if (FRecordSize < 0) FRecordSize = 0;
    // Buffer layout: the record image first, then the calculated fields, then kBmxInfoSize bytes
    // of bookkeeping from this offset on.
    FInfoOffset = FRecordSize + CalcFieldsSize();
    FScratch.assign(512, 0);
    // Before the first record, so that the first gmNext read asks for the first record instead of
    // stepping past it.
    FOutOfTable = ootBOT;
    FFilterUpToDate = false;
    UpdateFilter();
  } catch (...) {
    // Takes back whatever was done so far. The handle and the registration are checked by the
    // methods that drop them, so it does not matter how far the opening had come.
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    DestroyHandle();
    UnregisterFromDatabase();
    throw;
  }
}

void TBmxDataSet::AllocKeyBuffers() {
  // Only empty places are filled; a key buffer that exists already keeps its values.
  for (int32_t i = kiLookup; i <= kiRangeEnd; ++i)
    if (platform::TRecordBuffer& b = FKeyBuffers[i]; b == nullptr) {
      b = AllocRecordBuffer();
      ClearRecBuffer(b);
    }
}

void TBmxDataSet::FreeKeyBuffers() {
  // FreeRecordBuffer accepts null and sets each entry to null, so a later AllocKeyBuffers starts
  // afresh.
  for (platform::TRecordBuffer& b : FKeyBuffers) FreeRecordBuffer(b);
  FKeyIndex = kiLookup;
}

void TBmxDataSet::SetKeyBuffer(TKeyIndex KeyIndex, bool Clear) {
  CheckBrowseMode();
  platform::TRecordBuffer b = FKeyBuffers[KeyIndex];
  if (b == nullptr) throw platform::EDatabaseError(platform::FormatText("%s: no key buffer", {Name()}));
  FKeyIndex = KeyIndex;
  if (Clear) ClearRecBuffer(b);
  // Copied after the optional clearing, so Cancel returns to the buffer as it stood when the key
  // entry began. Only the record image is kept, without the bookkeeping.
  FKeySaved.assign(b, b + FRecordSize);
  SetState(platform::dsSetKey);
  DataEvent(platform::deDataSetChange, 0);
}

void TBmxDataSet::Post() {
  if (State() != platform::dsSetKey) {
    TDataSet::Post();
    return;
  }
  // While a key is being entered nothing goes to the table: pending input is taken over into the
  // key buffer and the data set returns to browsing.
  UpdateRecord();
  SetState(platform::dsBrowse);
  DataEvent(platform::deDataSetChange, 0);
}

void TBmxDataSet::Cancel() {
  if (State() != platform::dsSetKey) {
    TDataSet::Cancel();
    return;
  }
  platform::TRecordBuffer b = FKeyBuffers[FKeyIndex];
  // The saved copy is used only if it matches the present record size, since otherwise it would
  // stem from another layout.
  if (b != nullptr && FKeySaved.size() == static_cast<size_t>(FRecordSize))
    std::memcpy(b, FKeySaved.data(), FKeySaved.size());
  SetState(platform::dsBrowse);
  DataEvent(platform::deDataSetChange, 0);
}

void TBmxDataSet::InternalClose() {
  FreeKeyBuffers();
  FScratch.clear();
  FRelationCache.clear();
  FBlobCache.clear();
  // The fields are detached and removed while the handle still exists, and the database is left
  // last.
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  if (FHandle > 0) DestroyHandle();
  UnregisterFromDatabase();
}

void TBmxDataSet::InternalInitFieldDefs() {
  // The lists are emptied together: FDefsByNo holds plain pointers to definitions kept in
  // FFieldDefsBmx, which must not outlive them.
  FFieldDefsBmx->ClearAll();
  FieldDefs().Clear();
  FDefsByNo.clear();
  FTypesByNo.clear();
  const int16_t count = BmxTableGetNumFields(FHandle);
  for (int16_t column = 1; column <= count; ++column) {
    ::TBmxFieldSpec spec;
    std::memset(&spec, 0, sizeof spec);
    Check(BmxTableGetFieldSpec(FHandle, column, &spec), "Reading field definitions");
    const TBmxDataType type = BmxDataTypeFromEngineType(spec.DataType);
    // The length is bounded by the array, so a name that fills it without a terminating zero is
    // still read correctly.
    const std::string name(spec.Name, strnlen(spec.Name, sizeof spec.Name));
    // The bit is the reverse of what is wanted: a column whose option 0x20 is not set needs a
    // value.
    const bool required = (spec.Options & 0x20) == 0;
    TBmxFieldDef* def = FFieldDefsBmx->Add(name, type, false);
    platform::TFieldDef* base = def->GetBaseFieldDef();
    def->FieldNo = column;
    base->FieldNo = column;
    // Option 0x01 marks a column that is computed and not entered, which makes its field read-only
    // as well.
    base->InternalCalcField = (spec.Options & 0x01) != 0;
    base->Attributes = base->InternalCalcField ? platform::TFieldAttributes{platform::faReadonly}
                                               : platform::TFieldAttributes{};
    if (required) base->SetRequired(true);
    def->Offset = spec.Offset;
    def->Length = spec.Length;
    def->Options = spec.Options;
    const std::string specification(spec.Specification, strnlen(spec.Specification, sizeof spec.Specification));
    switch (type) {
      case dtString:
      case dtWideString: base->Size = spec.Size; break;
      case dtFloat:
      // The same member of the specification is a length for texts but a precision here. For time
      // columns RoundTimeTicks later receives it and accepts 1 to 4.
      case dtTime: base->Precision = spec.Size; break;
      case dtEnum:
        def->Specification = specification;
        // Item texts are cut to this length when ReadField delivers them.
        base->Size = 20;
        break;
      case dtAutoInc: {
        // Rebuilds the comma list with semicolons, without surrounding blanks and quotes: a, "b c"
        // becomes a;b c.
        std::string joined, item;
        int32_t position = 1;
        while (position <= static_cast<int32_t>(specification.size())) {
          NextListItem(specification, position, item);
          // The engine lists the items as "a, b": the blanks are no part of
          // a name, and a name with them would not be sent back as one.
          const size_t first = item.find_first_not_of(' ');
          item = first == std::string::npos ? std::string() : item.substr(first, item.find_last_not_of(' ') - first + 1);
          if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
          if (!joined.empty()) joined += ';';
          joined += item;
        }
        def->Specification = joined;
        base->Attributes.Include(platform::faReadonly);
        break;
      }
      case dtLink:
        // Matches the 255 characters that LinkText requests and ReadReferenceField copies at most;
        // change them together.
        base->Size = 255;
        def->Specification = specification;
        break;
      case dtRelation:
        // The limit at which ReadReferenceField cuts the joined text, so the two have to agree.
        base->Size = 8192;
        def->Specification = specification;
        break;
      // The text form of a GUID: 32 hex digits, 4 hyphens and 2 braces.
      case dtGuid: base->Size = 38; break;
      default: break;
    }
    def->CalcExpression.assign(spec.Expression, strnlen(spec.Expression, sizeof spec.Expression));
    // Indexed by the column number, which starts at 1, so element 0 stays unused. FTypesByNo is
    // kept at the same length.
    if (static_cast<size_t>(column) >= FDefsByNo.size()) FDefsByNo.resize(static_cast<size_t>(column) + 1, nullptr);
    FDefsByNo[static_cast<size_t>(column)] = def;
    FTypesByNo.resize(FDefsByNo.size(), dtUnknown);
    FTypesByNo[static_cast<size_t>(column)] = type;
  }
}

TBmxFieldDef* TBmxDataSet::FieldDefOf(const platform::TField* Field) {
  // The table by number answers the usual case at once, and the search through the definitions is
  // the fallback. A field without a column raises an error, so callers may use the result without
  // a null test.
  const int32_t no = Field->FieldNo();
  if (no > 0 && static_cast<size_t>(no) < FDefsByNo.size() && FDefsByNo[static_cast<size_t>(no)] != nullptr)
    return FDefsByNo[static_cast<size_t>(no)];
  for (int32_t i = 0; i < FFieldDefsBmx->GetCount(); ++i) {
    TBmxFieldDef* def = FFieldDefsBmx->GetFieldDef(i);
    if (def->FieldNo == no) return def;
  }
  throw platform::EDatabaseError(platform::FormatText(platform::SFieldNotFound, {Field->FieldName()}));
}

// --- Record buffers -------------------------------------------------------------------------

uint8_t& TBmxDataSet::BookmarkFlagOf(platform::TRecordBuffer Buffer) const { return Buffer[FInfoOffset + 12]; }
// Counted from FInfoOffset, byte 12 holds the bookmark flag, 13 to 16 the bookmark and 17 this
// mark. AllocRecordBuffer and GetRecordCount must reserve room for all of them.
uint8_t& TBmxDataSet::DeletedOf(platform::TRecordBuffer Buffer) const { return Buffer[FInfoOffset + 17]; }

platform::TRecordBuffer TBmxDataSet::AllocRecordBuffer() {
  // Computed again here, since the calculated fields may have changed since the last calculation.
  FInfoOffset = FRecordSize + CalcFieldsSize();
  // Eight-byte units keep the 32-bit bookkeeping aligned.
  const size_t size = static_cast<size_t>(FInfoOffset + kBmxInfoSize);
  // Rounded up to whole units: 100 bytes take 13 units, or 104 bytes. FreeRecordBuffer has to
  // delete the memory as the same unit type.
  auto* buffer = reinterpret_cast<platform::TRecordBuffer>(new uint64_t[(size + 7) / 8]());
  std::memset(buffer, 0, size);
  // The value must be -1 and not the zero left by the clearing, because 0 is a valid slot and this
  // buffer would then release an entry that belongs to another.
  BlobSlotOf(buffer) = -1;
  RelationSlotOf(buffer) = -1;
  return buffer;
}

void TBmxDataSet::FreeRecordBuffer(platform::TRecordBuffer& Buffer) {
  if (Buffer == nullptr) return;
  // The slot numbers stand in the buffer itself, so both cache entries have to be released before
  // its memory goes.
  ClearBlobCache(Buffer);
  ClearRelationSlot(Buffer);
  delete[] reinterpret_cast<uint64_t*>(Buffer);
  Buffer = nullptr;
}

// Empties the buffer for reuse without freeing it. The cache slots are released and not merely
// overwritten, and the flag bfEOF says that no record is in it.
void TBmxDataSet::ClearRecBuffer(platform::TRecordBuffer Buffer) {
  std::memset(Buffer, 0, static_cast<size_t>(FRecordSize));
  ClearCalcFields(Buffer);
  ClearBlobCache(Buffer);
  ClearRelationSlot(Buffer);
  SequenceNoOf(Buffer) = 0;
  BookmarkFlagOf(Buffer) = platform::bfEOF;
  BookmarkOf(Buffer) = 0;
  DeletedOf(Buffer) = 0;
}

void TBmxDataSet::InternalInitRecord(platform::TRecordBuffer Buffer) { ClearRecBuffer(Buffer); }

void TBmxDataSet::ClearCalcFields(platform::TRecordBuffer Buffer) {
  // Each calculated field starts with a byte telling whether it has a value, so zeroing the area
  // makes all of them null.
  std::memset(Buffer + FRecordSize, 0, static_cast<size_t>(CalcFieldsSize()));
}

void TBmxDataSet::ClearBlobCache(platform::TRecordBuffer Buffer) {
  TBufferInt slot = BlobSlotOf(Buffer);
  // The range test covers a cache that was emptied while the buffer still carried its slot number.
  // Resetting the entry makes the slot available again, and -1 then marks the buffer as having
  // none.
  if (slot >= 0 && static_cast<size_t>(slot) < FBlobCache.size()) FBlobCache[static_cast<size_t>(slot)].reset();
  slot = -1;
}

void TBmxDataSet::ClearRelationSlot(platform::TRecordBuffer Buffer) {
  TBufferInt slot = RelationSlotOf(Buffer);
  if (slot >= 0 && static_cast<size_t>(slot) < FRelationCache.size()) FRelationCache[static_cast<size_t>(slot)].reset();
  slot = -1;
}

void TBmxDataSet::FetchRecord(platform::TRecordBuffer Buffer) {
  // Cached blobs and relations belong to the record that was in the buffer before, so they go
  // before the new one is read.
  ClearBlobCache(Buffer);
  ClearRelationSlot(Buffer);
  BmxTableGetRecord(FHandle, Buffer, FRecordSize);
  const int32_t n = BmxTableGetRecNo(FHandle);
  // Zero means not known yet; EnsureSequenceNosAvailable fills the number in when somebody asks
  // for it.
  SequenceNoOf(Buffer) = 0;
  // A position outside the table takes precedence over the record number. Inside it, number 0
  // stands for a record that is being inserted.
  if (FOutOfTable == ootBOT) BookmarkFlagOf(Buffer) = platform::bfBOF;
  else if (FOutOfTable == ootEOT) BookmarkFlagOf(Buffer) = platform::bfEOF;
  else BookmarkFlagOf(Buffer) = n == 0 ? platform::bfInserted : platform::bfCurrent;
  BookmarkOf(Buffer) = n;
  DeletedOf(Buffer) = 0;
  // Comes last, as the calculations may read any column and the bookkeeping of the new record.
  GetCalcFields(Buffer);
}

void TBmxDataSet::GetBookmarkData(platform::TRecordBuffer Buffer, void* Data) {
  // Copied byte by byte because offset 13 is not a multiple of four.
  if (Data) std::memcpy(Data, Buffer + FInfoOffset + 13, 4);
}
void TBmxDataSet::SetBookmarkData(platform::TRecordBuffer Buffer, const void* Data) {
  if (Data) std::memcpy(Buffer + FInfoOffset + 13, Data, 4);
}
platform::TBookmarkFlag TBmxDataSet::GetBookmarkFlag(platform::TRecordBuffer Buffer) {
  return static_cast<platform::TBookmarkFlag>(BookmarkFlagOf(Buffer));
}
void TBmxDataSet::SetBookmarkFlag(platform::TRecordBuffer Buffer, platform::TBookmarkFlag Value) {
  BookmarkFlagOf(Buffer) = Value;
}

bool TBmxDataSet::BookmarkValid(const platform::TBookmark& Bookmark) {
  if (Bookmark.size() < 4 || FHandle <= 0) return false;
  int32_t n = 0;
  std::memcpy(&n, Bookmark.data(), 4);
  // Only the range is tested, from 1 to the number of records in the underlying table. Whether a
  // filter hides the record is not considered.
  return n > 0 && n <= BmxRltnRecordCount(BmxTableGetRltnHdl(FHandle));
}

bool TBmxDataSet::GetCurrentRecord(platform::TRecordBuffer Buffer) {
  // An empty data set and a record not yet in the table have no current record to deliver.
  if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != platform::bfCurrent) return false;
  // The engine cursor may stand on another buffered row, and the read below takes whatever record
  // it stands on.
  UpdateCursorPos();
  return BmxTableGetRecord(FHandle, Buffer, FRecordSize) == 0;
}

// --- Navigation --------------------------------------------------------------------------------

// Before the first record: the next read goes to the first one (a move
// there now would only be made again by that read).
void TBmxDataSet::InternalFirst() { FOutOfTable = ootBOT; }

void TBmxDataSet::InternalLast() {
  if (State() == platform::dsInsert) BmxTableSetRecNo(FHandle, 0);
  else BmxTableLast(FHandle);
  // After the last record, so that the next gmPrior read asks for the last record instead of
  // stepping back from it.
  FOutOfTable = ootEOT;
}

platform::TGetResult TBmxDataSet::InternalGetRecord(platform::TRecordBuffer Buffer, platform::TGetMode GetMode,
                                                    bool DoCheck) {
  platform::TGetResult result = platform::grOK;
  int32_t code = 0;
  switch (GetMode) {
    case platform::gmCurrent:
      // A move by 0 goes nowhere but tells whether the cursor still stands on a record. If there
      // is none, FOutOfTable decides which end is reported.
      code = BmxTableMoveBy(FHandle, 0);
      if (code == bmxresult::NoRecord) result = FOutOfTable == ootBOT ? platform::grBOF : platform::grEOF;
      else if (code < 0) result = platform::grError;
      else FOutOfTable = ootNone;
      break;
    case platform::gmNext:
      // From before the first record, going forward means asking for the first one; from anywhere
      // else it is a step of 1. gmPrior mirrors this with the last record.
      if (FOutOfTable == ootBOT) {
        code = BmxTableFirst(FHandle);
        if (code > 0) FOutOfTable = ootNone;
        else if (code == bmxresult::NoRecord) {
          FOutOfTable = ootEOT;
          result = platform::grEOF;
        } else result = platform::grError;
      } else {
        code = BmxTableMoveBy(FHandle, 1);
        if (code == bmxresult::NoRecord) {
          // Noting the end makes a following gmPrior fetch the last record; a plain step back from
          // there could skip it.
          FOutOfTable = ootEOT;
          result = platform::grEOF;
        } else if (code < 0) result = platform::grError;
        else FOutOfTable = ootNone;
      }
      break;
    case platform::gmPrior:
      if (FOutOfTable == ootEOT) {
        code = BmxTableLast(FHandle);
        if (code > 0) FOutOfTable = ootNone;
        else if (code == bmxresult::NoRecord) {
          FOutOfTable = ootBOT;
          result = platform::grBOF;
        } else result = platform::grError;
      } else {
        code = BmxTableMoveBy(FHandle, -1);
        if (code == bmxresult::NoRecord) {
          FOutOfTable = ootBOT;
          result = platform::grBOF;
        } else if (code < 0) result = platform::grError;
        else FOutOfTable = ootNone;
      }
      break;
  }
  if (result == platform::grOK) {
    FetchRecord(Buffer);
  } else {
    // On failure the buffer is emptied, so a caller that ignores the result does not show the
    // previous record.
    ClearRecBuffer(Buffer);
    if (result == platform::grError && DoCheck) Check(code, "Fetching record");
  }
  return result;
}

platform::TGetResult TBmxDataSet::GetRecord(platform::TRecordBuffer Buffer, platform::TGetMode GetMode, bool DoCheck) {
  // Steps over records the filter event refuses, in the direction of GetMode, until one is
  // accepted or the end is reached.
  while (true) {
    platform::TGetResult result = InternalGetRecord(Buffer, GetMode, DoCheck);
    if (result != platform::grOK || !Filtered() || !OnFilterRecord()) return result;
    if (AcceptsRecord(Buffer)) return result;
    // The current record cannot be replaced by a neighbour. Without this exit the loop would read
    // the same refused record for ever.
    if (GetMode == platform::gmCurrent) return platform::grError;
  }
}

void TBmxDataSet::InternalGotoBookmark(const void* Bookmark) {
  int32_t n = 0;
  std::memcpy(&n, Bookmark, 4);
  // A failed move raises an error before FOutOfTable is touched, so the noted position is not
  // changed by it.
  Check(BmxTableSetRecNo(FHandle, n), "Going to bookmark");
  FOutOfTable = ootNone;
}

void TBmxDataSet::InternalSetToRecord(platform::TRecordBuffer Buffer) { InternalGotoRecord(BookmarkOf(Buffer)); }

void TBmxDataSet::InternalGotoRecord(int32_t RecordNo) {
  if (BmxTableGetRecNo(FHandle) == RecordNo) {
    FOutOfTable = ootNone;
    return;
  }
  if (RecordNo == 0) {
    BmxTableSetRecNo(FHandle, 0);
  } else {
    // A short step from where the cursor stands is cheaper than a jump in
    // an index order; the jump settles any doubt.
    const int32_t active = ActiveRecord();
    const int32_t current = CurrentRecord();
    int32_t step = 0;
    // With the active row 7 and the cursor at row 4 the step is 3. The other two branches estimate
    // it for a cursor outside the buffered rows.
    if (current >= 0 && current < BufferedRecordCount()) step = active - current;
    else if (current < 0) step = active;
    else step = active - BufferedRecordCount();
    const int16_t moved = step != 0 ? BmxTableMoveBy(FHandle, step) : int16_t(-1);
    // The record number has the last word: if the step failed or ended elsewhere, for example
    // because rows were moved meanwhile, the record is addressed directly.
    if (moved < 0 || BmxTableGetRecNo(FHandle) != RecordNo) BmxTableSetRecNo(FHandle, RecordNo);
  }
  // A record that could not be reached leaves the position after the end instead of claiming a
  // current record.
  FOutOfTable = BmxTableGetRecNo(FHandle) == RecordNo ? ootNone : ootEOT;
}

int32_t TBmxDataSet::GetRecordCount() {
  CheckActive();
  // The engine knows the count unless an event does the filtering. In that case the table is read
  // from start to end, which takes time on large tables.
  if (!Filtered() || !OnFilterRecord()) return BmxTableRecordCount(FHandle);
  const int32_t recNo = BmxTableGetRecNo(FHandle);
  const TOutOfTableState out = FOutOfTable;
  // A private buffer with the usual layout, so the rows on display stay untouched. The 64-bit
  // units give it the alignment AllocRecordBuffer provides.
  std::vector<uint64_t> own((static_cast<size_t>(FInfoOffset + kBmxInfoSize) + 7) / 8, 0);
  auto* buffer = reinterpret_cast<platform::TRecordBuffer>(own.data());
  BlobSlotOf(buffer) = -1;
  RelationSlotOf(buffer) = -1;
  int32_t count = 0;
  FOutOfTable = ootBOT;
  BmxTableFirst(FHandle);
  FOutOfTable = ootBOT;
  while (GetRecord(buffer, platform::gmNext, false) == platform::grOK) ++count;
  // The vector frees the memory but knows nothing of the caches, so slots taken by the filter
  // event must be given back here.
  ClearBlobCache(buffer);
  ClearRelationSlot(buffer);
  // The scan moved the cursor to the end; record number and table state are restored together.
  BmxTableSetRecNo(FHandle, recNo);
  FOutOfTable = out;
  return count;
}

int32_t TBmxDataSet::GetRecordNo() {
  // The result is the engine's record number, unlike GetRecNo, which gives the place in the
  // sequence. It is -1 for an empty data set and 0 during an insert.
  if (Bof() && Eof()) return -1;
  if (State() == platform::dsInsert) return 0;
  platform::TRecordBuffer b = InternalActiveBuffer();
  return b ? BookmarkOf(b) : -1;
}

void TBmxDataSet::EnsureSequenceNosAvailable() {
  bool missing = false;
  // One unknown number is enough to renew all of them, because they are derived from each other.
  for (int32_t i = 0; i < BufferedRecordCount(); ++i)
    if (SequenceNoOf(Buffers(i)) == 0) missing = true;
  if (!missing) return;
  if (!IsSequenced()) {
    // Without a sequence the record number has to serve as position, and Changed relies on the
    // same rule.
    for (int32_t i = 0; i < BufferedRecordCount(); ++i) SequenceNoOf(Buffers(i)) = BookmarkOf(Buffers(i));
    return;
  }
  UpdateCursorPos();
  // The engine is asked once, for the active row, and the others follow by distance: with 50 for
  // active row 3, row 0 gets 47 and row 5 gets 52.
  const int32_t s = BmxTableGetSequenceNo(FHandle);
  for (int32_t i = 0; i < BufferedRecordCount(); ++i) SequenceNoOf(Buffers(i)) = s + i - ActiveRecord();
}

int32_t TBmxDataSet::GetRecNo() {
  CheckActive();
  if (IsEmpty()) return -1;
  if (State() == platform::dsInsert) return 0;
  // The numbers are worked out on demand, since FetchRecord leaves them at 0.
  EnsureSequenceNosAvailable();
  platform::TRecordBuffer b = InternalActiveBuffer();
  return b ? SequenceNoOf(b) : -1;
}

void TBmxDataSet::SetRecNo(int32_t Value) {
  CheckBrowseMode();
  DoBeforeScroll();
  // Both calls return the number they reached, so only a result equal to Value counts as success.
  const int32_t r = IsSequenced() ? BmxTableSetSequenceNo(FHandle, Value) : BmxTableSetRecNo(FHandle, Value);
  if (r == Value) {
    FOutOfTable = ootNone;
    // The buffers still hold the old surroundings and are read again around the new position.
    Resync({platform::rmCenter});
    DoAfterScroll();
    return;
  }
  // Real engine errors are reported with their code; a number that merely does not exist gets the
  // plain message below.
  if (r < 0 && r != bmxresult::NoRecord)
    BmxDatabaseErrorFmt(FDatabase ? FDatabase->Handle() : int16_t(0), "Setting to record number %d",
                        {std::to_string(Value)}, r);
  throw platform::EDatabaseError(platform::FormatText("Record %d not found", {std::to_string(Value)}));
}

// --- Editing -------------------------------------------------------------------------------------

void TBmxDataSet::InternalEdit() {
  platform::TRecordBuffer active = ActiveBuffer();
  if (DeletedOf(active)) throw platform::EDatabaseError("This record has been deleted");
  // The edit applies to the record under the engine cursor, which need not be the active row after
  // buffered reading.
  Check(BmxTableSetRecNo(FHandle, BookmarkOf(active)), "Entering record");
  Check(BmxTableEdit(FHandle), "Entering record");
  FOutOfTable = ootNone;
  // Read again once the edit has begun, so that the changes start from the record's present
  // content and not from an older buffered copy.
  InternalGetRecord(active, platform::gmCurrent, true);
  ClearBlobCache(active);
}

void TBmxDataSet::InternalInsert() {
  int32_t r = 0;
  // Set by AppendCopy for the length of one insert. The cursor goes to the source first, because
  // the engine duplicates the record it stands on.
  if (FAppendCopySource > 0) {
    BmxTableSetRecNo(FHandle, FAppendCopySource);
    r = BmxTableAppendDuplicate(FHandle);
  } else {
    r = BmxTableAppend(FHandle);
  }
  if (r < 0)
    BmxDatabaseErrorFmt(FDatabase ? FDatabase->Handle() : int16_t(0), "Inserting record into dataset %s", {Name()}, r);
  platform::TRecordBuffer active = ActiveBuffer();
  // Takes over what the engine put into the new record, such as the values of a duplicate.
  BmxTableGetRecord(FHandle, active, FRecordSize);
  SequenceNoOf(active) = 0;
  // The record has no number yet, and InternalCancel uses this 0 to see that there is no record to
  // go back to.
  BookmarkOf(active) = 0;
  DeletedOf(active) = 0;
  GetCalcFields(active);
}

void TBmxDataSet::AppendCopy() {
  // Append takes no source, so the number is passed to InternalInsert through this member. It has
  // to be reset on both ways out, or the next ordinary insert would make a duplicate as well.
  FAppendCopySource = BmxTableGetRecNo(FHandle);
  try {
    Append();
    // The copy counts as modified although no field has been set since it was made.
    SetModified(true);
  } catch (...) {
    FAppendCopySource = 0;
    throw;
  }
  FAppendCopySource = 0;
}

void TBmxDataSet::InternalAddRecord(const void* Buffer, bool) {
  Check(BmxTableAppend(FHandle), "Adding record");
  // The supplied image overwrites the whole new record, the automatic number included, so the
  // number is saved here and put back before the append is confirmed.
  const int32_t id = BmxTableGetAutoNo(FHandle);
  BmxTableSetRecord(FHandle, Buffer, FRecordSize);
  BmxTableSetAutoNo(FHandle, id);
  Check(BmxTableAppendConfirm(FHandle), "Adding record");
  FOutOfTable = ootNone;
}

void TBmxDataSet::WriteRecord() {
  // Transfers the image, then the changed blobs and relations. Confirming is left to the caller,
  // as InternalPost does it and BeginStoredProcedure does not.
  platform::TRecordBuffer active = ActiveBuffer();
  Check(BmxTableSetRecord(FHandle, active, FRecordSize), "Writing record");
  // Modified blobs.
  const int32_t slot = BlobSlotOf(active);
  if (slot >= 0 && static_cast<size_t>(slot) < FBlobCache.size() && FBlobCache[static_cast<size_t>(slot)]) {
    for (int32_t i = 0; i < FieldCount(); ++i) {
      platform::TField* field = Fields()[i];
      if (!field->IsBlob() || field->FieldNo() <= 0) continue;
      auto& entries = *FBlobCache[static_cast<size_t>(slot)];
      // Blob entries are indexed by the field's offset, and a field beyond the end of the list was
      // never loaded.
      if (static_cast<size_t>(field->Offset()) >= entries.size()) continue;
      TBlobInfo& info = entries[static_cast<size_t>(field->Offset())];
      if (!info.Modified) continue;
      const int16_t type = BmxTableGetDataType(FHandle, static_cast<int16_t>(field->FieldNo()));
      // Wide text has two bytes to a character: 6 bytes are three characters, while 5 would cut
      // one in half and are refused.
      if (type == bctWideMemo && info.Bytes.size() % 2 != 0)
        throw platform::EDatabaseError(platform::FormatText(
            "Wide memo \"%s\" is invalid, must have even number of bytes.", {field->FieldName()}));
      if (type == bctMemo || type == bctBlob || type == bctWideMemo)
        Check(BmxTableSetBlob(FHandle, static_cast<int16_t>(field->FieldNo()), info.Bytes.data(),
                              static_cast<int32_t>(info.Bytes.size())),
              "Writing blob");
    }
  }
  // Relation lists.
  const int32_t rslot = RelationSlotOf(active);
  if (rslot >= 0 && static_cast<size_t>(rslot) < FRelationCache.size() && FRelationCache[static_cast<size_t>(rslot)]) {
    auto& lists = *FRelationCache[static_cast<size_t>(rslot)];
    int32_t recordId = 0;
    // The relations need the number of their own record. The automatic column supplies it, and the
    // engine is asked if there is no such field or it still holds 0.
    for (int32_t i = FFieldDefsBmx->GetCount() - 1; i >= 0; --i)
      if (FFieldDefsBmx->GetFieldDef(i)->DataTypeBmx() == dtAutoInc) {
        platform::TField* idField = Fields().FieldByNumber(FFieldDefsBmx->GetFieldDef(i)->FieldNo);
        recordId = idField ? idField->AsInteger() : BmxTableGetAutoNo(FHandle);
        break;
      }
    if (recordId == 0) recordId = BmxTableGetAutoNo(FHandle);
    for (size_t f = 0; f < lists.size(); ++f) {
      if (!lists[f]) continue;
      // GetRelationList stores a list under its field number less one, which is undone here.
      const std::string fieldName = FieldNameOf(FHandle, static_cast<int32_t>(f) + 1);
      const int16_t rel = BmxTableCreateRelTable(FHandle, active, fieldName.c_str());
      Check(rel, "Writing relations");
      for (TRelations::TRelation& r : lists[f]->Items()) {
        // A negative old number counts as no link. The pairs then read 0 and 7 for an added link,
        // 5 and 0 for a removed one; equal numbers mean nothing to do.
        const int32_t oldId = r.OldId < 0 ? 0 : r.OldId;
        if (oldId == r.NewId) continue;
        BmxTableChangeRelEntry(rel, recordId, oldId, r.NewId);
        // Records the change as done. Otherwise the Post after a BeginStoredProcedure would send
        // it a second time.
        r.OldId = r.NewId;
      }
      BmxTableDelete(rel);
    }
  }
}

void TBmxDataSet::InternalPost() {
  TDataSet::InternalPost();
  if (State() == platform::dsEdit) {
    // Reading for display may have moved the cursor since the edit began, so it returns to the
    // edited record before the image is written.
    const int32_t r = BmxTableSetRecNo(FHandle, BookmarkOf(ActiveBuffer()));
    if (r < 0)
      BmxDatabaseErrorFmt(FDatabase ? FDatabase->Handle() : int16_t(0), "Writing record to dataset %s", {Name()}, r);
    WriteRecord();
    const int32_t c = BmxTableEditConfirm(FHandle);
    if (c < 0)
      BmxDatabaseErrorFmt(FDatabase ? FDatabase->Handle() : int16_t(0), "Writing record to dataset %s", {Name()}, c);
  } else {
    WriteRecord();
    const int32_t c = BmxTableAppendConfirm(FHandle);
    if (c < 0)
      BmxDatabaseErrorFmt(FDatabase ? FDatabase->Handle() : int16_t(0), "Appending record to dataset %s", {Name()}, c);
    // The confirmed record now belongs to the table and the cursor stands on it.
    FOutOfTable = ootNone;
  }
}

void TBmxDataSet::InternalCancel() {
  platform::TRecordBuffer active = ActiveBuffer();
  if (State() == platform::dsEdit) {
    Check(BmxTableEditCancel(FHandle), "Cancelling record");
  } else if (State() == platform::dsInsert) {
    BmxTableSetRecord(FHandle, active, FRecordSize);
    Check(BmxTableAppendCancel(FHandle), "Cancelling Record");
  }
  FOutOfTable = ootNone;
  const uint8_t flag = BookmarkFlagOf(active);
  // After a cancelled edit the buffer still names its record and the cursor goes back there. After
  // a cancelled insert the number is 0, so the last record is taken, or the position after the end
  // if the table is empty.
  if (flag != platform::bfBOF && flag != platform::bfEOF && BookmarkOf(active) != 0) {
    BmxTableSetRecNo(FHandle, BookmarkOf(active));
  } else if (BmxTableLast(FHandle) < 0) {
    FOutOfTable = ootEOT;
  }
}

void TBmxDataSet::InternalDelete() {
  if (!FCanModify) throw platform::EDatabaseError(platform::SDataSetReadOnly);
  platform::TRecordBuffer active = ActiveBuffer();
  // The mark is set by Changed when the engine reports the record as gone, which spares a request
  // that cannot succeed.
  if (DeletedOf(active)) throw platform::EDatabaseError("This record has been deleted");
  // An open edit is given up first, since its changes would vanish with the record anyway.
  if (State() == platform::dsEdit) BmxTableEditCancel(FHandle);
  const int16_t r = BmxTableDeleteRecord(FHandle);
  // The engine may learn only now that another process deleted the record
  // first; its notice then marks the buffer.
  if (r < 0 && DeletedOf(active)) throw platform::EDatabaseError("This record has been deleted");
  Check(r, "Deleting record");
  // Once the last remaining record is gone there is none to stand on.
  if (BmxTableRecordCount(FHandle) == 0) FOutOfTable = ootEOT;
}

void TBmxDataSet::Changed(int32_t RecordNo, int32_t MovedRecordNo) {
  // Handles a deletion in which another record may have taken over the freed number. A negative
  // second number or an inactive data set leaves the buffers as they are.
  if (MovedRecordNo < 0 || !Active()) return;
  const bool sequenced = IsSequenced();
  for (int32_t i = 0; i < BufferedRecordCount(); ++i) {
    platform::TRecordBuffer b = Buffers(i);
    // Read once before anything is changed. With Changed(4, 10) the row with 4 is marked deleted
    // and the row with 10 becomes 4; testing the new value would mark the moved row as deleted as
    // well.
    const int32_t bookmark = BookmarkOf(b);
    if (bookmark == RecordNo) DeletedOf(b) = 1;
    if (MovedRecordNo > 0 && MovedRecordNo != RecordNo && bookmark == MovedRecordNo) {
      BookmarkOf(b) = RecordNo;
      // For a table without a sequence the position shown is the record number, so it has to
      // follow.
      if (!sequenced) SequenceNoOf(b) = RecordNo;
    }
  }
}

// --- Field data ------------------------------------------------------------------------------------

platform::TRecordBuffer TBmxDataSet::InternalActiveBuffer() {
  // Decides where field access goes: a displayed row, the row being calculated, the row under the
  // filter or a key buffer. Null means that the state has no record, and the callers have to test
  // for it.
  switch (State()) {
    case platform::dsBrowse:
    case platform::dsBlockRead: {
      platform::TRecordBuffer b = ActiveBuffer();
      if (b != nullptr && Bof() && Eof()) {
        // An empty data set still has a buffer, which may hold the values of a record that is no
        // longer there.
        std::memset(b, 0, static_cast<size_t>(FRecordSize));
      }
      return b;
    }
    case platform::dsEdit:
    case platform::dsInsert:
    case platform::dsNewValue:
    case platform::dsOldValue: return ActiveBuffer();
    case platform::dsCalcFields:
    case platform::dsInternalCalc: return CalcBuffer();
    case platform::dsFilter: return FFilterBuffer;
    case platform::dsSetKey: return FKeyBuffers[FKeyIndex];
    default: return nullptr;
  }
}

// Memos and blobs (whether they hold anything), links (the linked record's
// text) and relations (the list's text).
bool TBmxDataSet::ReadReferenceField(TBmxFieldDef& Def, platform::TField* Field, platform::TRecordBuffer Record,
                                     void* Buffer) {
  const auto rec = std::span<const uint8_t>(Record, static_cast<size_t>(FRecordSize));
  const uint32_t off = static_cast<uint32_t>(Def.Offset);
  const uint32_t len = static_cast<uint32_t>(Def.Length);
  const bool nb = HasNullByte(Def);
  const int16_t level = FTableLevel;
  switch (TypeOf(Def)) {
    case dtMemo:
    case dtBlob:
    case dtWideMemo: {
      int32_t reference = 0;
      // The record stores a four-byte reference, not the content. Zero means empty, and so does a
      // reference that would lie outside the record image.
      if (off + 4 <= static_cast<uint32_t>(FRecordSize)) std::memcpy(&reference, Record + off, 4);
      // A modified cache entry decides while the record is changed.
      const int32_t slot = BlobSlotOf(Record);
      if (slot >= 0 && static_cast<size_t>(slot) < FBlobCache.size() && FBlobCache[static_cast<size_t>(slot)]) {
        auto& entries = *FBlobCache[static_cast<size_t>(slot)];
        if (static_cast<size_t>(Field->Offset()) < entries.size() && entries[static_cast<size_t>(Field->Offset())].Loaded)
          return !entries[static_cast<size_t>(Field->Offset())].Bytes.empty();
      }
      return reference != 0;
    }
    case dtLink: {
      int32_t id = 0;
      ReadLink(rec, off, len, nb, level, id);
      if (id == 0) {
        if (Buffer) static_cast<char*>(Buffer)[0] = 0;
        return false;
      }
      int16_t r = 0;
      std::string text = LinkText(FHandle, Def.FieldNo, id, r);
      // An unknown column is tolerated because LinkText then supplies the number in parentheses.
      // For other errors the output is terminated before the exception leaves.
      if (r < 0 && r != BMX_ERR_UNKNOWN_COLUMN) {
        if (Buffer) static_cast<char*>(Buffer)[0] = 0;
        Check(r, "Reading Data");
      }
      if (Buffer) {
        // At most 255 characters plus the terminating zero, in line with the field size set in
        // InternalInitFieldDefs.
        const size_t n = std::min<size_t>(text.size(), 255);
        std::memcpy(Buffer, text.data(), n);
        static_cast<char*>(Buffer)[n] = 0;
      }
      return !text.empty();
    }
    case dtRelation: {
      TRelations* list = GetRelationList(Field, Record);
      std::string text = list ? list->GetText() : std::string();
      // Cut to the size of the field, which leaves the caller's buffer one more byte for the
      // terminating zero.
      if (text.size() > 8192) text.resize(8192);
      if (Buffer) {
        std::memcpy(Buffer, text.data(), text.size());
        static_cast<char*>(Buffer)[text.size()] = 0;
      }
      return !text.empty();
    }
    default: return false;
  }
}

// Converts a column from the engine's form to the one the platform field expects and returns
// whether it has a value. Buffer may be null when only that answer is wanted. PutField is the
// counterpart, and the two must change together.
bool TBmxDataSet::ReadField(TBmxFieldDef& Def, platform::TField* Field, platform::TRecordBuffer Record, void* Buffer) {
  const auto rec = std::span<const uint8_t>(Record, static_cast<size_t>(FRecordSize));
  const uint32_t off = static_cast<uint32_t>(Def.Offset);
  const uint32_t len = static_cast<uint32_t>(Def.Length);
  const bool nb = HasNullByte(Def);
  const int16_t level = FTableLevel;
  switch (TypeOf(Def)) {
    case dtString: {
      std::string s;
      const bool has = ReadAnsiString(rec, off, len, nb, level, s);
      if (Buffer) {
        // The caller's buffer is sized by the field, so the text is cut to that size and the
        // terminating zero follows directly.
        const size_t n = std::min<size_t>(s.size(), static_cast<size_t>(std::max(Field->Size(), 0)));
        std::memcpy(Buffer, s.data(), n);
        static_cast<char*>(Buffer)[n] = 0;
      }
      return has;
    }
    case dtInteger:
    case dtAutoInc: {
      int32_t v = 0;
      const bool has = ReadInt32(rec, off, len, nb, level, v);
      if (Buffer) std::memcpy(Buffer, &v, 4);
      return has;
    }
    case dtSmallInt: {
      int16_t v = 0;
      const bool has = ReadInt16(rec, off, len, nb, level, v);
      if (Buffer) std::memcpy(Buffer, &v, 2);
      return has;
    }
    case dtFloat: {
      double v = 0;
      const bool has = ReadDouble(rec, off, len, nb, level, v);
      if (Buffer) std::memcpy(Buffer, &v, 8);
      return has;
    }
    case dtByte:
    case dtBoolean: {
      uint8_t v = 0;
      const bool has = ReadUInt8(rec, off, len, nb, level, v);
      // The engine keeps one byte, whereas these fields exchange 16-bit values.
      const int16_t w = v;
      if (Buffer) std::memcpy(Buffer, &w, 2);
      return has;
    }
    case dtDate: {
      int32_t days = 0;
      const bool has = ReadInt32(rec, off, len, nb, level, days) && days > 0;
      // The two sides count days from different starting points. PutField adds the same offset,
      // and a stored day of 0 or less is read as null.
      const int32_t native = has ? days - TimeStampDayOffset : 0;
      if (Buffer) std::memcpy(Buffer, &native, 4);
      return has;
    }
    case dtEnum: {
      uint8_t ordinal = 0;
      const bool has = ReadEnum(rec, off, len, nb, level, ordinal);
      // The record holds the ordinal, counted from 1, and the text comes from the list in the
      // column's specification.
      std::string item = has ? EnumItem(Def.Specification, ordinal) : std::string();
      if (Buffer) {
        const size_t n = std::min<size_t>(item.size(), static_cast<size_t>(std::max(Field->Size(), 0)));
        std::memcpy(Buffer, item.data(), n);
        static_cast<char*>(Buffer)[n] = 0;
      }
      return has;
    }
    case dtTime: {
      int64_t ticks = 0;
      const bool has = ReadTicks(rec, off, len, nb, level, ticks);
      // The field works in milliseconds, of 10000 ticks each; what lies below a millisecond is
      // dropped.
      const int32_t ms = static_cast<int32_t>(ticks / 10000);
      if (Buffer) std::memcpy(Buffer, &ms, 4);
      return has;
    }
    case dtDateTime: {
      TBmxTimeStamp ts;
      bool has = ReadTimeStamp(rec, off, len, nb, level, ts) && ts.Date != 0;
      double ms = 0;
      if (has) {
        const int64_t days = static_cast<int64_t>(DatumInTage(ts.Date)) - TimeStampDayOffset;
        // One number of milliseconds for date and time together: day 2 and one second give 2 times
        // 86400000 plus 1000, or 172801000.
        ms = static_cast<double>(days) * platform::MSecsPerDay + ts.MSecs;
        // A moment before the platform's day 0 cannot be expressed here and is shown as null.
        if (ms < 0) {
          ms = 0;
          has = false;
        }
      }
      if (Buffer) std::memcpy(Buffer, &ms, 8);
      return has;
    }
    case dtWideString: {
      std::u16string s;
      const bool has = ReadWideString(rec, off, len, nb, level, s);
      if (Buffer) {
        const size_t n = std::min<size_t>(s.size(), static_cast<size_t>(std::max(Field->Size(), 0)));
        std::memcpy(Buffer, s.data(), n * 2);
        static_cast<char16_t*>(Buffer)[n] = 0;
      }
      return has;
    }
    case dtLargeInt: {
      int64_t v = 0;
      const bool has = ReadInt64(rec, off, len, nb, level, v);
      if (Buffer) std::memcpy(Buffer, &v, 8);
      return has;
    }
    case dtGuid: {
      TGUID g;
      const bool has = ReadGuid(rec, off, len, nb, level, g);
      if (Buffer) {
        const std::string text = has ? platform::GUIDToString(ToPlatformGuid(g)) : std::string();
        // The extra byte is the terminating zero, so a null value still leaves a proper empty
        // text.
        std::memcpy(Buffer, text.c_str(), text.size() + 1);
      }
      return has;
    }
    case dtMemo:
    case dtBlob:
    case dtWideMemo:
    case dtLink:
    case dtRelation: return ReadReferenceField(Def, Field, Record, Buffer);
    default: return false;
  }
}

std::string TBmxDataSet::LinkText(int16_t Table, int32_t FieldNo, int32_t RecordId, int16_t& Result) {
  const std::u16string column = platform::AnsiToWide(FieldNameOf(Table, FieldNo));
  // Zeroed and one unit longer than the length passed on, so the text is terminated in any case.
  char16_t text[256] = {};
  Result = BmxTableGetLinkInfo1(Table, column.c_str(), RecordId, text, 255);
  // For record 17 this gives (17). Result keeps the code, so the caller can tell this substitute
  // from a real text.
  if (Result == BMX_ERR_UNKNOWN_COLUMN) return "(" + std::to_string(RecordId) + ")";
  if (Result < 0) return {};
  return platform::WideToAnsi(text);
}

bool TBmxDataSet::GetFieldData(platform::TField* Field, void* Buffer) {
  const platform::TDataSetState s = State();
  // Fields without a column number live in the calculated area, which is read only in the states
  // listed here.
  if (Field->FieldNo() <= 0) {
    if (s != platform::dsBrowse && s != platform::dsEdit && s != platform::dsInsert && s != platform::dsCalcFields &&
        s != platform::dsBlockRead)
      return false;
  }
  platform::TRecordBuffer record = InternalActiveBuffer();
  if (record == nullptr) return false;
  // An empty data set shows no values, also of columns without a null flag.
  if ((s == platform::dsBrowse || s == platform::dsBlockRead) && BufferedRecordCount() == 0) return false;
  if (Field->FieldNo() <= 0) {
    // Layout of a calculated field: one byte telling whether there is a value, then the data.
    // SetFieldData writes the same form.
    const uint8_t* p = record + FRecordSize + Field->Offset();
    if (p[0] == 0) return false;
    if (Buffer) std::memcpy(Buffer, p + 1, static_cast<size_t>(Field->DataSize()));
    return true;
  }
  return ReadField(*FieldDefOf(Field), Field, record, Buffer);
}

bool TBmxDataSet::GetFieldData(platform::TField* Field, void* Buffer, bool NativeFormat) {
  if (Field->DataType() == platform::ftWideString && !NativeFormat) {
    // Here Buffer points to a string object and not to raw characters, so the text is read into an
    // array of its own with one unit more for the terminating zero.
    std::vector<char16_t> units(static_cast<size_t>(std::max(Field->Size(), 0)) + 1, 0);
    const bool has = GetFieldData(Field, units.data());
    if (Buffer) *static_cast<std::u16string*>(Buffer) = units.data();
    return has;
  }
  return TDataSet::GetFieldData(Field, Buffer, NativeFormat);
}

void TBmxDataSet::SetFieldData(platform::TField* Field, const void* Buffer, bool NativeFormat) {
  if (Field->DataType() == platform::ftWideString && !NativeFormat) {
    if (Buffer == nullptr) {
      SetFieldData(Field, nullptr);
      return;
    }
    std::u16string value = *static_cast<const std::u16string*>(Buffer);
    // Cut to the width of the field before it is passed on as raw characters.
    if (value.size() > static_cast<size_t>(std::max(Field->Size(), 0))) value.resize(static_cast<size_t>(Field->Size()));
    SetFieldData(Field, value.c_str());
    return;
  }
  TDataSet::SetFieldData(Field, Buffer, NativeFormat);
}

void TBmxDataSet::DataConvert(platform::TField* Field, const void* Source, void* Dest, bool ToNative) {
  TDataSet::DataConvert(Field, Source, Dest, ToNative);
}

void TBmxDataSet::FieldChangedEvent(platform::TField* Field) {
  const platform::TDataSetState s = State();
  // While records are calculated or filtered, the values change for internal reasons, and an event
  // for each would make the controls refresh for nothing.
  if (s != platform::dsCalcFields && s != platform::dsFilter && s != platform::dsNewValue)
    DataEvent(platform::deFieldChange, reinterpret_cast<intptr_t>(Field));
}

void TBmxDataSet::SetFieldData(platform::TField* Field, const void* Buffer) {
  const platform::TDataSetState s = State();
  // All tests come before the write, so a refused value leaves the record as it was.
  if (s != platform::dsEdit && s != platform::dsInsert && s != platform::dsSetKey && s != platform::dsCalcFields &&
      s != platform::dsFilter && s != platform::dsNewValue && s != platform::dsInternalCalc)
    platform::DatabaseError(platform::SNotEditing, this);
  platform::TRecordBuffer record = InternalActiveBuffer();
  if (record == nullptr) platform::DatabaseError(platform::SNotEditing, this);
  if (Field->FieldNo() <= 0) {
    uint8_t* p = record + FRecordSize + Field->Offset();
    p[0] = Buffer != nullptr ? 1 : 0;
    if (Buffer) std::memcpy(p + 1, Buffer, static_cast<size_t>(Field->DataSize()));
  } else {
    // During the calculation only calculated fields may be set, since a change to a stored column
    // would alter the record behind the user's back.
    if (s == platform::dsCalcFields) platform::DatabaseError(platform::SNotEditing, this);
    if (Field->Required && Buffer == nullptr)
      throw platform::EDatabaseError(platform::FormatText(platform::SFieldRequired, {Field->DisplayName()}));
    // Entering a key or a filter value does not change the table, so read-only columns are allowed
    // there.
    if (Field->ReadOnly && s != platform::dsSetKey && s != platform::dsFilter)
      throw platform::EDatabaseError(platform::FormatText(platform::SFieldReadOnly, {Field->DisplayName()}));
    Field->Validate(Buffer);
    if (Field->FieldKind() != platform::fkInternalCalc) {
      try {
        PutField(Field, record, Buffer);
      } catch (...) {
        // Without a handler the error simply goes on. With one, daFail raises it again, daAbort
        // ends the operation through Abort, and any other answer drops the error and continues
        // with the change event.
        if (!OnWriteFieldError) throw;
        platform::TDataAction action = platform::daFail;
        OnWriteFieldError(this, Field, std::current_exception(), action);
        if (action == platform::daFail) throw;
        if (action == platform::daAbort) platform::Abort();
      }
    }
  }
  FieldChangedEvent(Field);
}

void TBmxDataSet::PutField(platform::TField* Field, platform::TRecordBuffer Record, const void* Buffer) {
  TBmxFieldDef& def = *FieldDefOf(Field);
  const auto rec = RecordSpan(Record, FRecordSize);
  const uint32_t off = static_cast<uint32_t>(def.Offset);
  const uint32_t len = static_cast<uint32_t>(def.Length);
  const bool nb = HasNullByte(def);
  const int16_t level = FTableLevel;
  // A null pointer means that the column is set to null, which is different from a pointer to an
  // empty text.
  const bool isNull = Buffer == nullptr;
  switch (TypeOf(def)) {
    case dtString:
      WriteAnsiString(rec, off, len, nb, level, isNull ? std::string_view() : static_cast<const char*>(Buffer), isNull);
      break;
    case dtInteger:
    case dtAutoInc: {
      int32_t v = 0;
      if (!isNull) std::memcpy(&v, Buffer, 4);
      WriteInt32(rec, off, len, nb, level, v, isNull);
      break;
    }
    case dtSmallInt: {
      int16_t v = 0;
      if (!isNull) std::memcpy(&v, Buffer, 2);
      WriteInt16(rec, off, len, nb, level, v, isNull);
      break;
    }
    case dtFloat: {
      double v = 0;
      if (!isNull) std::memcpy(&v, Buffer, 8);
      WriteDouble(rec, off, len, nb, level, v, isNull);
      break;
    }
    case dtByte:
    case dtBoolean: {
      int16_t v = 0;
      if (!isNull) std::memcpy(&v, Buffer, 2);
      // Any non-zero value of a boolean is stored as 1.
      const uint8_t b = TypeOf(def) == dtBoolean ? static_cast<uint8_t>(v != 0 ? 1 : 0) : static_cast<uint8_t>(v);
      WriteUInt8(rec, off, len, nb, level, b, isNull);
      break;
    }
    case dtLargeInt: {
      int64_t v = 0;
      if (!isNull) std::memcpy(&v, Buffer, 8);
      WriteInt64(rec, off, len, nb, level, v, isNull);
      break;
    }
    case dtWideString:
      WriteWideString(rec, off, len, nb, level, isNull ? std::u16string_view() : static_cast<const char16_t*>(Buffer),
                      isNull);
      break;
    case dtDate: {
      int32_t days = 0;
      if (!isNull) std::memcpy(&days, Buffer, 4);
      WriteInt32(rec, off, len, nb, level, isNull ? 0 : days + TimeStampDayOffset, isNull);
      break;
    }
    case dtEnum: {
      const char* text = static_cast<const char*>(Buffer);
      if (isNull || text[0] == 0) {
        // An empty text names no item and is stored as null, not refused.
        WriteUInt8(rec, off, len, nb, level, 0, true);
        break;
      }
      const int16_t ordinal = BmxTableGetEnumValue(FHandle, static_cast<int16_t>(def.FieldNo), text);
      // Ordinals start at 1, so 0 as well as an error code means that the text is not in the list.
      if (ordinal < 1)
        throw platform::EDatabaseError(
            platform::FormatText("'%s' is not a valid enumeration value for this field", {text}));
      WriteUInt8(rec, off, len, nb, level, static_cast<uint8_t>(ordinal), false);
      break;
    }
    case dtTime: {
      int32_t ms = 0;
      if (!isNull) std::memcpy(&ms, Buffer, 4);
      WriteTicks(rec, off, len, nb, level, isNull ? 0 : RoundTimeTicks(ms, def.Precision()), isNull);
      break;
    }
    case dtDateTime: {
      double ms = 0;
      if (!isNull) std::memcpy(&ms, Buffer, 8);
      const int64_t total = static_cast<int64_t>(std::llround(ms));
      int64_t days = total / platform::MSecsPerDay;
      int64_t rest = total % platform::MSecsPerDay;
      // Division rounds towards zero, which is wrong for times before day 0: -1 millisecond gives
      // day 0 and rest -1, corrected here to day -1 and 86399999.
      if (rest < 0) {
        rest += platform::MSecsPerDay;
        --days;
      }
      TBmxTimeStamp ts;
      if (!isNull) {
        ts.Date = TageInDatum(static_cast<int32_t>(days + TimeStampDayOffset));
        ts.MSecs = static_cast<int32_t>(rest);
      }
      WriteTimeStamp(rec, off, len, nb, level, ts, isNull);
      break;
    }
    case dtGuid: {
      const char* text = static_cast<const char*>(Buffer);
      if (isNull || text[0] == 0) {
        WriteGuid(rec, off, len, nb, level, TGUID{}, true);
        break;
      }
      // The text is converted before the column is written, so a malformed one that raises an
      // error leaves the old value in place.
      WriteGuid(rec, off, len, nb, level, ToEngineGuid(platform::StringToGUID(text)), false);
      break;
    }
    case dtLink: {
      const char* text = static_cast<const char*>(Buffer);
      if (isNull || text[0] == 0) {
        WriteLink(rec, off, len, nb, level, 0, true);
        break;
      }
      bool resolved = false;
      const int32_t id = ResolveLink(def, Field, text, resolved);
      if (!resolved) throw platform::EConvertError(UnresolvedLinkText(text, Field->DisplayName()));
      // The handler of OnResolveLink can accept a text for which there is no record; the number is
      // then 0 and the link is stored as null.
      WriteLink(rec, off, len, nb, level, id, id == 0);
      break;
    }
    case dtRelation: {
      if (isNull) break;
      TRelations* list = GetRelationList(Field, Record);
      if (list == nullptr) break;
      // Every item is resolved before the list changes: an item that names
      // no record refuses the whole text, as a link column does.
      std::vector<std::pair<int32_t, std::string>> links;
      for (const std::string& item : SplitRelationText(static_cast<const char*>(Buffer))) {
        bool resolved = false;
        const int32_t id = ResolveLink(def, Field, item, resolved);
        if (!resolved) throw platform::EConvertError(UnresolvedLinkText(item, Field->DisplayName()));
        int16_t r = 0;
        // The list shows the text of the linked record, and the text as entered only if the engine
        // has none.
        std::string linkText = LinkText(FHandle, def.FieldNo, id, r);
        if (linkText.empty()) linkText = item;
        links.emplace_back(id, linkText);
      }
      // The old entries are reused by position, so their OldId is kept. If a list of 5 and 8 is
      // replaced by 8 alone, it holds 5 to 8 and 8 to 0, and WriteRecord passes on both changes.
      list->RemoveAllLinks();
      for (size_t i = 0; i < links.size(); ++i) list->SetLink(static_cast<int32_t>(i), links[i].first, links[i].second);
      break;
    }
    default: break;
  }
}

int32_t TBmxDataSet::ResolveLink(TBmxFieldDef& Def, platform::TField* Field, const std::string& Text, bool& Resolved) {
  (void)Field;
  int16_t match = 0;
  const std::u16string key = platform::AnsiToWide(Text);
  int32_t id = BmxTableFindLinkedRecordId(FHandle, static_cast<int16_t>(Def.FieldNo), key.c_str(), &match);
  // Finding nothing is an ordinary outcome and becomes 0; other negative codes are errors.
  if (id < 0 && id != bmxresult::NoRecord) Check(id, "Finding linked record");
  if (id < 0) id = 0;
  Resolved = true;
  // A match value of 2 or more is accepted as it is, unless ResolveAllLinks asks for the event
  // every time. Without a handler cancel stays true, and a lower match remains unresolved.
  if (match < 2 || ResolveAllLinks) {
    bool cancel = true;
    if (OnResolveLink) OnResolveLink(this, Def.FieldNo, Text, id, cancel);
    Resolved = !cancel;
  }
  return id;
}

int32_t TBmxDataSet::GetLinkData(platform::TField* Field) {
  TBmxFieldDef& def = *FieldDefOf(Field);
  if (def.DataTypeBmx() != dtLink)
    throw platform::EDatabaseError(platform::FormatText("Field %s is not a link field", {Field->FieldName()}));
  platform::TRecordBuffer record = InternalActiveBuffer();
  // Stays 0 when there is no buffer for the state, which ReadReferenceField also treats as no
  // link.
  int32_t id = 0;
  if (record)
    ReadLink(std::span<const uint8_t>(record, static_cast<size_t>(FRecordSize)), static_cast<uint32_t>(def.Offset),
             static_cast<uint32_t>(def.Length), HasNullByte(def), FTableLevel, id);
  return id;
}

void TBmxDataSet::SetLinkData(platform::TField* Field, int32_t RecordId) {
  TBmxFieldDef& def = *FieldDefOf(Field);
  if (def.DataTypeBmx() != dtLink)
    throw platform::EDatabaseError(platform::FormatText("Field %s is not a link field", {Field->FieldName()}));
  platform::TRecordBuffer record = InternalActiveBuffer();
  if (record == nullptr) platform::DatabaseError(platform::SNotEditing, this);
  // The number is stored as given, without the search by text that PutField makes. The change
  // event is the same as in SetFieldData.
  WriteLink(RecordSpan(record, FRecordSize), static_cast<uint32_t>(def.Offset), static_cast<uint32_t>(def.Length),
            HasNullByte(def), FTableLevel, RecordId, false);
  FieldChangedEvent(Field);
}

// --- Relations -----------------------------------------------------------------------------------

std::unique_ptr<TRelations> TBmxDataSet::CreateRelations(platform::TField* Field, platform::TRecordBuffer Buffer) {
  const int16_t rel = BmxTableCreateRelTable(FHandle, Buffer, Field->FieldName().c_str());
  if (rel <= 0) return nullptr;
  auto list = std::make_unique<TRelations>();
  try {
    const int16_t size = BmxTableGetRecordSize(rel);
    // At least 8 bytes, because the linked number is read from bytes 4 to 7 even if the engine
    // reports a smaller size.
    std::vector<uint8_t> record(static_cast<size_t>(std::max<int16_t>(size, 8)), 0);
    int32_t index = 0;
    for (int32_t r = BmxTableFirst(rel); r >= 0; r = BmxTableMoveBy(rel, 1)) {
      if (BmxTableGetRecord(rel, record.data(), static_cast<int32_t>(record.size())) != 0) break;
      int32_t id = 0;
      std::memcpy(&id, record.data() + 4, 4);
      int16_t result = 0;
      std::string text = LinkText(rel, 2, id, result);
      list->SetLink(index, id, text);
      // Equal old and new numbers mark the link as unchanged, so WriteRecord passes over it until
      // it is altered.
      list->Items()[static_cast<size_t>(index)].OldId = id;
      ++index;
    }
  } catch (...) {
    BmxTableDelete(rel);
    throw;
  }
  // The relation table is open only while the list is read, and its handle is released on the
  // error path as well.
  BmxTableDelete(rel);
  return list;
}

TRelations* TBmxDataSet::GetRelationList(platform::TField* Field, platform::TRecordBuffer Buffer) {
  TBufferInt slot = RelationSlotOf(Buffer);
  // The first access from this buffer takes the lowest free slot, or enlarges the cache by 100 if
  // all are in use. The slot is kept until ClearRelationSlot releases it.
  if (slot < 0) {
    size_t free = 0;
    while (free < FRelationCache.size() && FRelationCache[free]) ++free;
    if (free == FRelationCache.size()) FRelationCache.resize(FRelationCache.size() + 100);
    FRelationCache[free] = std::make_unique<std::vector<std::unique_ptr<TRelations>>>();
    slot = static_cast<int32_t>(free);
  }
  auto& lists = *FRelationCache[static_cast<size_t>(slot)];
  const size_t index = static_cast<size_t>(Field->FieldNo() - 1);
  // Ten places more than needed, so that neighbouring relation columns do not enlarge the list one
  // at a time.
  if (index >= lists.size()) lists.resize(index + 11);
  // Loaded when the column is first used. If no list could be made the place stays null, and the
  // next call tries again, so callers test for null.
  if (!lists[index]) lists[index] = CreateRelations(Field, Buffer);
  return lists[index].get();
}

// --- Field classes -------------------------------------------------------------------------------------

int32_t TBmxStringField::GetAsInteger() const {
  auto* ds = dynamic_cast<TBmxDataSet*>(DataSet());
  // A link column shows the text of the linked record but answers with its number when asked for
  // an integer. Other text columns convert their text as usual.
  if (ds && FieldNo() > 0 && ds->FieldDefOf(this)->DataTypeBmx() == dtLink) return ds->GetLinkData(const_cast<TBmxStringField*>(this));
  return TStringField::GetAsInteger();
}

void TBmxStringField::SetAsIntegerValue(int32_t Value) {
  auto* ds = dynamic_cast<TBmxDataSet*>(DataSet());
  // The counterpart of GetAsInteger: an integer given to a link column is a record number and not
  // a text to look up.
  if (ds && FieldNo() > 0 && ds->FieldDefOf(this)->DataTypeBmx() == dtLink) {
    ds->SetLinkData(this, Value);
    return;
  }
  TStringField::SetAsIntegerValue(Value);
}

void TBmxWideStringField::SetAsStringValue(const std::string& Value) { SetAsWideStringValue(platform::AnsiToWide(Value)); }

void TBmxWideStringField::SetAsWideStringValue(const std::u16string& Value) {
  if (!Value.empty()) {
    TWideStringField::SetAsWideStringValue(Value);
    return;
  }
  // A single terminating zero behind a valid pointer makes PutField see an empty text and not a
  // null value.
  std::vector<char16_t> empty(1, 0);
  SetData(empty.data(), true);
}

void TBmxLargeIntField::SetVarValue(const platform::Variant& Value) {
  // Clear sets the column to null; converting the empty variant would have to produce some number
  // instead.
  if (platform::VarIsNullOrEmpty(Value)) {
    Clear();
    return;
  }
  SetAsLargeInt(platform::VarToInt64(Value));
}

// --- Index definition texts -------------------------------------------------------------------

namespace {

// The names of a ";"-separated list; a double quote quotes a ";".
std::vector<std::string> SplitQuotedNames(const std::string& Text) {
  std::vector<std::string> names;
  std::string current;
  bool quoted = false;
  for (char ch : Text) {
    if (ch == '"') {
      // Quotes switch the mode and are not kept: "a;b"; c gives the two names a;b and c.
      quoted = !quoted;
      continue;
    }
    if (ch == ';' && !quoted) {
      names.push_back(current);
      current.clear();
      continue;
    }
    current += ch;
  }
  names.push_back(current);
  std::vector<std::string> out;
  for (std::string& n : names) {
    const size_t b = n.find_first_not_of(' ');
    // Names made only of blanks, such as the one after a final semicolon, are left out.
    if (b == std::string::npos) continue;
    out.push_back(n.substr(b, n.find_last_not_of(' ') - b + 1));
  }
  return out;
}

// Whether Text is one parenthesised whole: "(a)+(b)" is not.
bool IsOneParenthesis(const std::string& Text) {
  if (Text.size() < 2 || Text.front() != '(' || Text.back() != ')') return false;
  int32_t depth = 0;
  char quote = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    const char ch = Text[i];
    // Parentheses inside quotes are text and do not count, so a literal such as ')' does not end
    // the outer pair.
    if (quote != 0) {
      if (ch == quote) quote = 0;
      continue;
    }
    if (ch == '\'' || ch == '"') quote = ch;
    else if (ch == '(') ++depth;
    else if (ch == ')' && --depth == 0 && i + 1 < Text.size()) return false;
  }
  // An expression that never closes its first parenthesis, such as ((a), ends with depth 1 and is
  // no whole either.
  return depth == 0;
}

}  // namespace

void TBmxDataSet::CalcBmxIndexDefinition(const std::string& Fields, platform::TIndexOptions Options,
                                         std::string& Definition, const std::string& DescFields) const {
  if (Options.Contains(platform::ixExpression)) {
    // An expression read back from the engine keeps its parentheses; a
    // second pair would grow with every restructure.
    Definition = IsOneParenthesis(Fields) ? Fields : "(" + Fields + ")";
    return;
  }
  const std::vector<std::string> fields = SplitQuotedNames(Fields);
  const std::vector<std::string> descending = SplitQuotedNames(DescFields);
  // Checked before Definition is changed, so the error for an unknown descending name leaves the
  // caller's text as it was. The comparison ignores case.
  for (const std::string& d : descending) {
    bool found = false;
    for (const std::string& f : fields) found = found || platform::AnsiUpperCase(f) == platform::AnsiUpperCase(d);
    if (!found)
      throw platform::EDatabaseError(
          platform::FormatText("Descending fields list contains invalid field for index \"%s\"", {Name()}));
  }
  Definition.clear();
  for (const std::string& f : fields) {
    bool down = false;
    for (const std::string& d : descending) down = down || platform::AnsiUpperCase(f) == platform::AnsiUpperCase(d);
    if (!Definition.empty()) Definition += ',';
    // Fields Name;Age with age as descending give ${Name},-${Age}. The spelling is that of the
    // field list, and a minus sign marks the descending column.
    Definition += (down ? "-${" : "${") + f + "}";
  }
}

}  // namespace brenmox
