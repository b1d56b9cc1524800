/*
 * Implements an in-memory relation for table tests, a small compiler for index definitions, a
 * variant converter and the fixture that ties them to one session. The fixture registers a page
 * manager client, builds the services with coder and solver, and hands its relations to the slot
 * table, where the coder looks them up by session and slot. Records live in a vector while index
 * files go through the page manager, so an append stores the record first and then adds its key to
 * the indexes that open. Failure fields and lock counters steer what reads, appends, locks and
 * closing answer.
 */
#include "brenmox/tables/tests/bmxtestrelation.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/bmxvaluetypes.h"
#include "platform/text.h"

namespace brenmox::testing {

// --- TTestRelation ---------------------------------------------------------------------------------

TTestRelation::TTestRelation(TBmxServices* services, TBmxPageManager* pageManager, int32_t client,
                             std::string name, int16_t level, const std::vector<TColumn>& columns,
                             std::string indexDirectory)
    : TBmxRelation(services),
      PageManager(pageManager),
      Client(client),
      Name(std::move(name)),
      Level(level),
      IndexDirectory(std::move(indexDirectory)) {
  Rights = 15;
  int32_t position = 0;
  for (const TColumn& c : columns) {
    uint32_t flags = c.Flags;
    // The extra byte needs both the caller's cdfMayBeNull and a type that can be null at this
    // level, so the same column list can give different record layouts at different levels.
    if ((flags & cdfMayBeNull) && ColumnTypeNullable(c.Type, level)) flags |= cdfNullByte;
    std::unique_ptr<TBmxColumnDef> def;
    switch (c.Type) {
      case bctChar: def = std::make_unique<TBmxStringColumnDef>(c.Name, 1, flags, c.Type); break;
      case bctString:
      case bctWideString:
        def = std::make_unique<TBmxStringColumnDef>(c.Name, c.Length > 0 ? c.Length : 20, flags, c.Type);
        break;
      case bctFloat:
        def = std::make_unique<TBmxNumberColumnDef>(c.Name, int16_t(c.Length > 0 ? c.Length : 2), flags, c.Type);
        break;
      case bctTime:
        def = std::make_unique<TBmxTimeColumnDef>(c.Name, int16_t(c.Length > 0 ? c.Length : 3), flags, c.Type);
        break;
      case bctEnum: def = std::make_unique<TBmxEnumColumnDef>(c.Name, &c.Values, flags, c.Type); break;
      case bctLink:
      case bctRelation: def = std::make_unique<TBmxAdlColumnDef>(c.Name, c.Linked, flags, c.Type); break;
      case bctRecordId: def = std::make_unique<TBmxRecordIdColumnDef>(c.Name, "", flags, c.Type); break;
      default: def = std::make_unique<TBmxColumnDef>(c.Name, flags, c.Type); break;
    }
    // Level 1 keeps reals in six bytes.
    if (c.Type == bctFloat && level < 2) def->Size = int16_t(6 + ((flags & cdfNullByte) ? 1 : 0));
    // Columns are packed without gaps, so Size must be final before this point. At level 1 a Float
    // with the null byte takes 7 bytes, and a column after it at position 0 starts at 7.
    def->Position = position;
    position += def->Size;
    ColumnDefs.Add(std::move(def));
  }
  // A relation without columns still gets a one-byte record, which keeps the division by
  // RecordSize in RecordsAhead valid.
  RecordSize = std::max(position, 1);
  RecordBuffer.assign(std::size_t(RecordSize), 0);
  Active = true;
  // Must come last, since it works on the finished ColumnDefs.
  ColumnDefsLoaded();
}

TTestRelation::~TTestRelation() {
  // NewInd can leave empty entries in Indexes, hence the null check here and in the other loops.
  for (auto& index : Indexes)
    if (index) index->Schliesse_Index();
}

int16_t TTestRelation::InternalOpen(bool) {
  Active = true;
  RecordBuffer.assign(std::size_t(RecordSize), 0);
  return 0;
}

int16_t TTestRelation::InternalClose() {
  // An injected failure returns before anything is touched, so the relation stays active and its
  // indexes stay as they were.
  if (CloseFailure != 0) return CloseFailure;
  for (auto& index : Indexes)
    if (index) index->Schliesse_Index();
  Active = false;
  return 0;
}

// Builds an index object that is not yet opened; AppendRecord opens it on demand through
// CheckIndexOpen. The kind comes from the name and selects the file system, and name, file name,
// kind and version are set before the index is attached to the relation.
std::unique_ptr<TBmxIndexFile> TTestRelation::MakeIndex(std::string_view indexName) {
  const TBmxIndexKind kind = GetIndexKind(indexName);
  auto index = std::make_unique<TBmxIndexFile>(
      std::make_unique<TBmxClientStorage>(PageManager, GetIndexFileSystem(kind), Client));
  index->SetIndexName(indexName);
  index->SetIndexFileName(CalcIndexFileName(indexName));
  index->SetKind(kind);
  index->SetVersion(Level);
  AttachIndexFile(*index);
  return index;
}

TBmxIndexFile* TTestRelation::GetIndexFile(uint8_t indexNo) {
  return indexNo < Indexes.size() ? Indexes[indexNo].get() : nullptr;
}

void TTestRelation::NewInd(uint8_t indexNo, std::string_view indexName) {
  // Grows the list up to the wanted number and leaves null entries below it: number 3 in an empty
  // list gives four entries, with 0 to 2 null. An index already at that number is replaced.
  if (Indexes.size() <= indexNo) Indexes.resize(std::size_t(indexNo) + 1);
  Indexes[indexNo] = MakeIndex(indexName);
}

void TTestRelation::RemoveInd(uint8_t indexNo) {
  if (indexNo >= Indexes.size()) return;
  // Higher indexes move down by one. Removing number 1 of three turns number 2 into 1 and sets
  // LastIndexNo to 1, so numbers held by a caller must be looked up again.
  Indexes.erase(Indexes.begin() + indexNo);
  LastIndexNo = int16_t(Indexes.size()) - 1;
}

void TTestRelation::ReopenIndexes() {
  // A table knows the definitions of its automatic indexes from its own
  // header; every other index learns its definition from its file.
  struct TKept {
    std::string Name;
    bool Automatic;
    TLongIndexVector Vector;
    bool Unique;
  };
  std::vector<TKept> kept;
  for (auto& index : Indexes) {
    // Empty entries are not kept, so the indexes behind one get lower numbers afterwards.
    if (!index) continue;
    // Everything needed to rebuild is copied now, because clearing the list destroys the index
    // objects.
    kept.push_back({index->GetIndexName(), index->GetIsAutomatic(), index->GetIV(), index->GetMustBeUnique()});
    index->Flush();
    index->Schliesse_Index();
  }
  Indexes.clear();
  for (const TKept& k : kept) {
    Indexes.push_back(MakeIndex(k.Name));
    if (k.Automatic) {
      Indexes.back()->SetIV(k.Vector);
      if (k.Unique) Indexes.back()->SetUnique();
    }
  }
  LastIndexNo = int16_t(Indexes.size()) - 1;
}

std::vector<std::string> TTestRelation::IndexNames() const {
  std::vector<std::string> names;
  for (const auto& index : Indexes) names.push_back(index ? index->GetIndexName() : std::string());
  return names;
}

int16_t TTestRelation::ReadMemoString(int32_t, int32_t block, bool, int32_t, std::string& text) {
  // The result depends on the block number alone, so it shows which block was asked for: block 7
  // gives "memo7".
  text = "memo" + std::to_string(block);
  return 0;
}

int16_t TTestRelation::ReadBlobData(int32_t, int32_t block, std::string& data) {
  data = "blob" + std::to_string(block);
  return 0;
}

int16_t TTestRelation::ReadBlobDataWide(int32_t, int32_t block, std::u16string& text) {
  text = u"wide" + platform::AnsiToWide(std::to_string(block));
  return 0;
}

int16_t TTestRelation::ClearDat() {
  Records.clear();
  return 0;
}

void TTestRelation::GetBaseField(int32_t column, std::string& table, std::string& name) {
  table = Name;
  name = GetFieldName(column);
}

int16_t TTestRelation::SetAutoNum(TRecordBuffer record) {
  // Overwrites an id already in the record, whereas AppendRecord only fills in a missing one. An
  // id given here is therefore kept by a later append.
  if (GetHasRecordId()) SetRecordId(record, NextId++);
  return 0;
}

int16_t TTestRelation::ReadRecord(int32_t recordNo, TRecordBuffer record) {
  // Checked before FailReadAt, so a record number set in both raises.
  if (recordNo == ThrowReadAt) throw std::runtime_error("record reader failed");
  if (recordNo == FailReadAt || recordNo < 1 || recordNo > GetRecordCount()) return -2;
  // A record stored at another size fills the buffer as far as it goes,
  // zeros after it.
  const std::vector<uint8_t>& stored = Records[std::size_t(recordNo) - 1];
  const std::size_t size = std::min(stored.size(), record.size());
  std::copy_n(stored.begin(), size, record.begin());
  std::fill(record.begin() + std::ptrdiff_t(size), record.end(), uint8_t(0));
  return 0;
}

// Returns a pointer into Ahead, which the next call overwrites and may reallocate, so a caller
// must finish with one run before asking for another. Without a read lock, or when no record can
// be handed out, the answer is null with count 0.
const uint8_t* TTestRelation::RecordsAhead(int32_t recordNo, int32_t& count) {
  constexpr int32_t kAheadBytes = 32768;
  count = 0;
  if (ReadLocks <= 0 || recordNo < 1 || RecordSize <= 0) return nullptr;
  // A walk that used up the last run gets a longer one; one that asks
  // again from inside it (it read the records on its own since) a short one.
  AheadWant = recordNo == AheadNext ? std::min(AheadWant * 2, std::max(1, kAheadBytes / RecordSize)) : 4;
  // Cuts the run at the last record: with 10 records, a call at 5 that wants 8 gets 6. A start
  // beyond the end gives zero or less, and the loop does not run.
  const int32_t most = std::min(GetRecordCount() - recordNo + 1, AheadWant);
  Ahead.resize(std::size_t(std::max(most, 0)) * std::size_t(RecordSize));
  uint8_t* to = Ahead.data();
  for (int32_t r = recordNo; count < most; ++r, ++count, to += RecordSize) {
    const std::vector<uint8_t>& stored = Records[std::size_t(r) - 1];
    // The run is laid out in steps of RecordSize, so a record of another size cannot be part of
    // it. Stopping before a faulty record leaves the failure to ReadRecord.
    if (r == FailReadAt || r == ThrowReadAt || stored.size() != std::size_t(RecordSize)) break;
    std::memcpy(to, stored.data(), stored.size());
  }
  // Remembers where a sequential walk would continue; the next call compares its start with this
  // to choose the run length.
  AheadNext = recordNo + count;
  return count > 0 ? Ahead.data() : nullptr;
}

int16_t TTestRelation::InitRecord(TRecordBuffer record) {
  std::fill(record.begin(), record.end(), uint8_t(0));
  return 0;
}

int16_t TTestRelation::AppendRecord(TRecordBuffer record, TBmxBlobDataList*) {
  // Returns before an id is drawn or a record stored, so a failed append changes nothing.
  if (AppendFailure < 0) return AppendFailure;
  if (GetHasRecordId()) {
    int32_t id = 0;
    GetRecordId(record, id);
    // The id is written into the caller's buffer too, so the caller can read it after the append.
    // An id of 1 or more is kept and does not use up NextId.
    if (id < 1) SetRecordId(record, NextId++);
  }
  // Exactly RecordSize bytes are copied, so the buffer must be at least that long.
  Records.emplace_back(record.begin(), record.begin() + RecordSize);
  const int32_t recordNo = GetRecordCount();
  for (std::size_t i = 0; i < Indexes.size(); ++i) {
    // An empty entry or an index that does not open is skipped; the record stays appended.
    if (!Indexes[i] || !CheckIndexOpen(uint8_t(i), true)) continue;
    TBmxIndexFile& index = *Indexes[i];
    // The key is built in a work area that belongs to the index and is then passed back to the
    // same index.
    uint8_t* key = index.GetWorkInfo(2);
    CalcIndexInfo(Records.back(), index.GetIV(), key, recordNo);
    index.Add_Index(key);
  }
  // The answer is capped to fit int16_t: record 40000 is reported as 32767. GetRecordCount gives
  // the full number.
  return int16_t(std::min(recordNo, 32767));
}

int16_t TTestRelation::DeleteRecord(TRecordBuffer, int32_t recordNo) {
  if (recordNo < 1 || recordNo > GetRecordCount()) return -19;
  // Record order is not kept. Deleting 2 of 5 puts the former record 5 at number 2, so a walk that
  // deletes must look at the same number again.
  Records[std::size_t(recordNo) - 1] = Records.back();
  Records.pop_back();
  return 0;
}

void TTestRelation::DoGetLinkString(int32_t recordId, std::u16string& text) {
  text = u"#" + platform::AnsiToWide(std::to_string(recordId));
}

int16_t TTestRelation::WaitRead() {
  // Runs before LockFailure is tested, so the callback can make this very request fail. A refused
  // request leaves the counters alone and must not be paired with EndRead.
  if (OnLock) OnLock();
  if (LockFailure < 0) return LockFailure;
  ++ReadLocks;
  MaxReadLocks = std::max(MaxReadLocks, ReadLocks);
  return 0;
}

int16_t TTestRelation::WaitWrite() {
  if (OnLock) OnLock();
  if (LockFailure < 0) return LockFailure;
  ++WriteLocks;
  return 0;
}

// --- TTestCoder ---------------------------------------------------------------------------------------

namespace {

std::string Trim(std::string_view s) {
  const std::size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(' ');
  return std::string(s.substr(a, b - a + 1));
}

// Turns a size given in characters into key bytes: 10 becomes 11 for String and 22 for WideString.
// Other types take the size as bytes already.
int32_t BytesForSize(int16_t type, int32_t size) {
  if (type == bctString) return size + 1;
  if (type == bctWideString) return (size + 1) * 2;
  return size;
}

}  // namespace

int16_t TTestCoder::TranslateIndexExpression2(std::string_view definition, uint16_t slot,
                                              TLongIndexVector& vector) {
  // Cleared first, so items beyond those filled in are in their default state. After an error in a
  // later part, the items before it remain set.
  vector.fill(TIndexVectorItem{});
  TBmxRelation* relation = TRelationList::GetSessionRelation(Session, slot);
  if (!relation) return -88;
  std::string text = Trim(definition);
  if (!text.empty() && text[0] == '(') {
    // Takes the last closing parenthesis, so the text may contain nested ones, and a colon counts
    // as the size mark only after it. "(A+B):30" stores the text A+B with 31 bytes; without a size
    // the item gets 21.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -25;
    int32_t size = 20;
    const std::size_t colon = text.find(':', close);
    if (colon != std::string::npos) size = std::stoi(text.substr(colon + 1));
    vector[0] = {IndexExpressionColumn, uint16_t(size + 1), uint8_t(bctString)};
    SetIndexVectorText(vector, text.substr(1, close - 1));
    return 0;
  }
  std::size_t item = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string part = Trim(std::string_view(text).substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) {
      // Empty parts are skipped, so "a,,b" gives two items and a trailing comma does no harm.
      if (comma >= text.size()) break;
      continue;
    }
    if (item >= vector.size()) return -61;
    bool descending = false;
    // The sign is removed before the size, and the size before the column is resolved. For a
    // String column Name, "-Name:10" gives a descending item of 11 bytes.
    if (part[0] == '-') {
      descending = true;
      part = Trim(part.substr(1));
    }
    int32_t size = -1;
    const std::size_t colon = part.rfind(':');
    if (colon != std::string::npos) {
      size = std::stoi(part.substr(colon + 1));
      part = Trim(part.substr(0, colon));
    }
    int32_t column = 0;
    // A leading digit means a column number, so a column name that starts with a digit has to be
    // written in braces, as in {2nd}.
    if (!part.empty() && std::isdigit(uint8_t(part[0]))) {
      column = std::stoi(part);
    } else if (part.size() > 1 && part[0] == '$' && part[1] != '{') {
      column = std::stoi(part.substr(1));
    } else {
      if (!part.empty() && part[0] == '$') part.erase(0, 1);
      if (part.size() >= 2 && part.front() == '{' && part.back() == '}') part = part.substr(1, part.size() - 2);
      column = relation->FindFieldNo(part);
    }
    // One range check covers numbers written in the text and those returned by FindFieldNo.
    if (column < 1 || column > relation->GetColumnCount()) return -50;
    const int16_t type = relation->GetDataType(column);
    const int32_t bytes = size < 0 ? relation->GetFieldSize(column) : BytesForSize(type, size);
    vector[item++] = {uint16_t(column | (descending ? IndexDescendingBit : 0)), uint16_t(bytes), uint8_t(type)};
  }
  return item == 0 ? int16_t(-25) : int16_t(0);
}

int16_t TTestCoder::TranslateIndexExpression3(std::string_view text, uint16_t slot, TIndexVector& vector) {
  TLongIndexVector full{};
  const int16_t r = TranslateIndexExpression2(text, slot, full);
  // Copies the leading items even when r is an error. The short vector must not hold more items
  // than the long one, because copy_n reads as many as it has room for.
  std::copy_n(full.begin(), vector.size(), vector.begin());
  return r;
}

// --- TTestSolver ----------------------------------------------------------------------------------------

int16_t TTestSolver::ConvertVariant(TBmxVariant& destination, const TBmxVariant& value, bool nullable,
                                    int16_t targetKind) {
  // Null is settled first for every target kind, so the conversions below can rely on a real
  // value.
  if (BmxVariantIsNull(value)) {
    if (nullable) BmxVariantSetNullValue(destination);
    else BmxVariantSetDefaultValue(destination, targetKind);
    return 0;
  }
  // The value is built aside, so destination keeps its old content when a conversion returns -46
  // or throws. Text that does not parse gives -46; a pair of kinds without a conversion throws.
  TBmxVariant result;
  switch (targetKind) {
    case bvkInteger:
      if (value.Kind == bvkInteger || value.Kind == bvkDate) BmxVariantSetInt64Value(result, BmxVariantGetInt64(value));
      else if (value.Kind == bvkReal) BmxVariantSetInt64Value(result, int64_t(std::llround(BmxVariantGetDouble(value))));
      else if (value.Kind == bvkString) {
        int64_t n = 0;
        if (StringToInt(value.Text, n) != 0) return -46;
        BmxVariantSetInt64Value(result, n);
      } else throw ETypeMismatch("Type mismatch");
      break;
    case bvkReal:
      if (value.Kind == bvkInteger) BmxVariantSetDoubleValue(result, double(BmxVariantGetInt64(value)));
      else if (value.Kind == bvkReal) BmxVariantSetDoubleValue(result, BmxVariantGetDouble(value));
      else if (value.Kind == bvkString) {
        double x = 0;
        if (StringToFloat(value.Text, x) != 0) return -46;
        BmxVariantSetDoubleValue(result, x);
      } else throw ETypeMismatch("Type mismatch");
      break;
    case bvkString:
      if (value.Kind == bvkString) BmxVariantSetStringValue(result, value.Text);
      else BmxVariantSetStringValue(result, platform::AnsiToWide(BmxVariantGetAsString(value)));
      break;
    case bvkDate:
      if (value.Kind == bvkDate || value.Kind == bvkInteger) BmxVariantSetDateValue(result, BmxVariantGetInt64(value));
      else if (value.Kind == bvkDateTime) BmxVariantSetDateValue(result, DatumInTage(value.Word32));
      else throw ETypeMismatch("Type mismatch");
      break;
    case bvkDateTime:
      if (value.Kind == bvkDate)
        BmxVariantSetDateTimeValue(result, TBmxTimeStamp{TageInDatum(int32_t(BmxVariantGetInt64(value))), 0});
      else if (value.Kind == bvkDateTime) BmxVariantCopy(result, value);
      else throw ETypeMismatch("Type mismatch");
      break;
    default:
      if (value.Kind != targetKind) throw ETypeMismatch("Type mismatch");
      BmxVariantCopy(result, value);
      break;
  }
  destination = std::move(result);
  return 0;
}

bool TTestSolver::IsCompatibleType(int16_t baseType, int16_t kind, bool) {
  if (baseType == kind) return true;
  // Narrower than ConvertVariant, which also converts between Integer and Date; only Integer and
  // Real count as interchangeable here.
  return (baseType == bvkInteger || baseType == bvkReal) && (kind == bvkInteger || kind == bvkReal);
}

// --- TTableFixture -------------------------------------------------------------------------------------

namespace {
// Atomic, so fixtures created on different threads still get different numbers.
std::atomic<int32_t> FixtureCounter{0};
}  // namespace

TTableFixture::TTableFixture() {
  const int32_t n = ++FixtureCounter;
  // Keeps the session between 1 and 99: fixture 1 gets 2, fixture 98 gets 99 and fixture 99 gets
  // 1. Numbers repeat after 99 fixtures, while the directory name uses the full count.
  Session = int16_t(1 + n % 99);
  Directory = "\\tables" + std::to_string(n) + "\\";
  Fs.ForcePath(Directory);
  Manager.RegisterClient(Session, CacheKilobytes);
  Services = std::make_unique<TBmxServices>(Session);
  Services->SetLockFileSystem(&Fs);
  Services->SetCoder(std::make_unique<TTestCoder>(Session));
  Services->SetSolver(std::make_unique<TTestSolver>());
  Slots = std::make_unique<TBmxRelationSlots>(Services.get());
}

TTableFixture::~TTableFixture() {
  // The relations go first, because their destructors still use index files that work through the
  // page manager. The client is unregistered last, with the same size it was registered with.
  Slots.reset();
  Services.reset();
  Manager.UnregisterClient(Session, CacheKilobytes);
}

void TTableFixture::SetCacheKilobytes(int32_t kilobytes) {
  // Has to pass the old size, so CacheKilobytes may change only between the two calls.
  Manager.UnregisterClient(Session, CacheKilobytes);
  CacheKilobytes = kilobytes;
  Manager.RegisterClient(Session, CacheKilobytes);
}

TTestRelation& TTableFixture::AddRelation(const std::string& name, int16_t level, const std::vector<TColumn>& columns) {
  auto relation =
      std::make_unique<TTestRelation>(Services.get(), &Manager, Session, name, level, columns, Directory);
  // Taken before the move; the object keeps its address, so the reference holds for as long as the
  // slot table keeps the relation.
  TTestRelation& r = *relation;
  Slots->AddRelation(std::move(relation));
  return r;
}

}  // namespace brenmox::testing
