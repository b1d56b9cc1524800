// The table-access leaf and the two plain one-input layers (table
// expression and TOP).

#include <algorithm>
#include <climits>
#include <cstring>
#include <typeinfo>

#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/sql/vldoperators.h"
#include "valdrin/storage/vlddisktabledata.h"

namespace valdrin {

namespace {

std::string Upper(const std::string& S) {
  std::string u = S;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

}  // namespace

namespace {

// The most bytes of records a lookup by key keeps in memory.
constexpr size_t kImageBytes = size_t{16} << 20;
// The fewest lookups before the records are read whole, and the share of
// the table's rows that the lookups must reach first: reading and filing
// every record in the store's order costs about as much as looking a
// thirtieth of them up by the index, so that a query never spends much
// more on the lookups it makes before the copy than the copy costs.
constexpr int64_t kImageMinLookups = 16;
constexpr int64_t kImageShare = 32;
// The most bytes of an image's buffers that the thread keeps for the next.
constexpr size_t kSpareImageBytes = size_t{4} << 20;

}  // namespace

// A table's records read once in the store's order, hashed by the integer
// key of one column of a unique index, for lookups that would otherwise
// search the index for a good share of the rows.
struct TVldAOTable::TRecordImage {
  int32_t Changes = 0;
  int64_t Records = 0;
  size_t RecordSize = 0;
  std::vector<uint8_t> Rows;
  // Keys that lie close together (as a counted key's do) find their row
  // by their distance from the least: each entry the row number + 1 (0:
  // none). Else open addressing: each slot a key and its row number + 1.
  int64_t Least = 0;
  std::vector<uint32_t> Direct;
  struct TSlot {
    int64_t Key;
    uint64_t Row;
  };
  std::vector<TSlot> Slots;
  // The key of each row, in the rows' order, while the image is made.
  std::vector<int64_t> Keys;
  static thread_local std::vector<uint8_t> SpareRows;
  static thread_local std::vector<uint32_t> SpareDirect;
  static thread_local std::vector<TSlot> SpareSlots;
  static thread_local std::vector<int64_t> SpareKeys;
  TRecordImage();
  ~TRecordImage();
  TRecordImage(const TRecordImage&) = delete;
  TRecordImage& operator=(const TRecordImage&) = delete;
  uint64_t Mask = 0;
  int Shift = 64;
  size_t Home(int64_t Key) const {
    return static_cast<size_t>((static_cast<uint64_t>(Key) * 0x9E3779B97F4A7C15ULL) >> Shift);
  }
  // The row of Key, or nil.
  const uint8_t* Find(int64_t Key) const {
    if (!Direct.empty()) {
      const uint64_t at = static_cast<uint64_t>(Key) - static_cast<uint64_t>(Least);
      if (at >= Direct.size() || Direct[static_cast<size_t>(at)] == 0) return nullptr;
      return Rows.data() + (Direct[static_cast<size_t>(at)] - 1) * RecordSize;
    }
    if (Slots.empty()) return nullptr;
    for (size_t at = Home(Key);; at = (at + 1) & Mask) {
      const TSlot& slot = Slots[at];
      if (slot.Row == 0) return nullptr;
      if (slot.Key == Key) return Rows.data() + (slot.Row - 1) * RecordSize;
    }
  }
  // False when the key is there already.
  bool Insert(int64_t Key, uint64_t Row) {
    for (size_t at = Home(Key);; at = (at + 1) & Mask) {
      TSlot& slot = Slots[at];
      if (slot.Row == 0) {
        slot = {Key, Row + 1};
        return true;
      }
      if (slot.Key == Key) return false;
    }
  }
  // Files the rows by Keys; false when a key comes twice.
  bool Place();
  // Whether the copy still holds what the table shows through Handle: no
  // change since it was read, and no view that hides records.
  bool Holds(const TVldLocalCursor& Handle) const;
  // The records of the table behind Handle by the key of one column, or
  // nil when they cannot be read so or would take too much memory. Each
  // row carries its record's bookmark.
  static std::unique_ptr<TRecordImage> Make(TVldLocalCursor& Handle, int32_t TableFieldNo, bool Wide);
};

// The unique index that LookUpPinnedRow reads, the key columns it fills
// and the buffers of the key and the row found.
struct TVldAOTable::TPinnedLookup {
  struct TColumn {
    int32_t TableFieldNo;
    bool Wide;  // signed 64-bit, else signed 32-bit
    TVldExprNode* Value;
    // A value that is an outer column read through its operator: the
    // data set and field it was last found in, read in place.
    TVldDataSet* OuterSet = nullptr;
    int32_t OuterNo = -1;
    TVldDataSet::TVldIntegerField OuterField;
  };
  vldexpressions::TVldExpression* Filter = nullptr;
  uint64_t FilterSerial = 0;
  TVldLocalCursor* Handle = nullptr;
  bool Usable = false;
  // The filter is nothing but the key's equalities: the row the index
  // finds passes it.
  bool KeyDecidesFilter = false;
  int32_t IndexID = -1;
  std::vector<TColumn> Columns;
  std::vector<uint8_t> Key;
  std::vector<uint8_t> Record;
  // The record the last lookup found: Record, or one of the image's.
  const uint8_t* Found = nullptr;
  // The integers of the key columns at the last lookup.
  std::vector<int64_t> Numbers;
  // Where GetLookedUpValue finds each visible field in the record, for
  // these field definitions.
  struct TPlace {
    int32_t TableFieldNo = -1;
    const TVldFieldDef* Def = nullptr;
  };
  std::vector<TPlace> Places;
  const TVldFieldDefs* PlacesOf = nullptr;
  const TVldFieldDefs* PlacesIn = nullptr;
  // A query run for many outer rows looks up a good share of a small
  // table: once the lookups reach a 32nd of its rows, its records are
  // read once, in the store's order, and looked up by their key in memory
  // from then on, for as long as the table shows no change.
  int64_t Lookups = 0;
  bool ImageTried = false;
  std::unique_ptr<TRecordImage> Image;
};

struct TVldAOTable::TKeyProbe {
  TVldLocalCursor* Handle = nullptr;
  int32_t TableFieldNo = -1;
  bool Wide = false;  // signed 64-bit, else signed 32-bit
  int64_t Lookups = 0;
  bool ImageTried = false;
  std::unique_ptr<TRecordImage> Image;
};

// The buffers of the thread's last image, kept for the next one: a query
// run again does not fault fresh memory in for them.
thread_local std::vector<uint8_t> TVldAOTable::TRecordImage::SpareRows;
thread_local std::vector<uint32_t> TVldAOTable::TRecordImage::SpareDirect;
thread_local std::vector<TVldAOTable::TRecordImage::TSlot> TVldAOTable::TRecordImage::SpareSlots;
thread_local std::vector<int64_t> TVldAOTable::TRecordImage::SpareKeys;

TVldAOTable::TRecordImage::TRecordImage() {
  Rows.swap(SpareRows);
  Direct.swap(SpareDirect);
  Slots.swap(SpareSlots);
  Keys.swap(SpareKeys);
  Rows.clear();
  Direct.clear();
  Slots.clear();
  Keys.clear();
}

TVldAOTable::TRecordImage::~TRecordImage() {
  if (Rows.capacity() + Direct.capacity() * sizeof(uint32_t) + Slots.capacity() * sizeof(TSlot) +
          Keys.capacity() * sizeof(int64_t) >
      kSpareImageBytes)
    return;
  SpareRows.swap(Rows);
  SpareDirect.swap(Direct);
  SpareSlots.swap(Slots);
  SpareKeys.swap(Keys);
}

bool TVldAOTable::TRecordImage::Place() {
  if (Keys.empty()) return true;
  const auto [least, most] = std::minmax_element(Keys.begin(), Keys.end());
  const uint64_t span = static_cast<uint64_t>(*most) - static_cast<uint64_t>(*least);
  // Close keys take 4 bytes for each value between the least and the most,
  // which is no more room than the hash's two slots of 16 bytes a row.
  if (span < uint64_t{Keys.size()} * 8) {
    Least = *least;
    Direct.assign(static_cast<size_t>(span) + 1, 0);
    for (size_t row = 0; row < Keys.size(); ++row) {
      uint32_t& entry = Direct[static_cast<size_t>(static_cast<uint64_t>(Keys[row]) - static_cast<uint64_t>(Least))];
      if (entry != 0) return false;
      entry = static_cast<uint32_t>(row + 1);
    }
    return true;
  }
  size_t slots = 16;
  Shift = 60;
  while (slots < Keys.size() * 2) {
    slots *= 2;
    --Shift;
  }
  Mask = slots - 1;
  Slots.assign(slots, {0, 0});
  for (size_t row = 0; row < Keys.size(); ++row)
    if (!Insert(Keys[row], row)) return false;
  return true;
}

bool TVldAOTable::TRecordImage::Holds(const TVldLocalCursor& Handle) const {
  int32_t changes = 0;
  int64_t records = 0;
  Handle.GetRecordsStamp(changes, records);
  return changes == Changes && records == Records && !Handle.IsDistinctApplied() && !Handle.IsRangeApplied() &&
         !Handle.FilterExpression && !Handle.FilterCallback;
}

std::unique_ptr<TVldAOTable::TRecordImage> TVldAOTable::TRecordImage::Make(TVldLocalCursor& Handle,
                                                                           int32_t TableFieldNo, bool Wide) {
  const auto& getFieldData = VldEngineServices().GetFieldData;
  if (!getFieldData) return nullptr;
  auto image = std::make_unique<TRecordImage>();
  Handle.GetRecordsStamp(image->Changes, image->Records);
  image->RecordSize = static_cast<size_t>(std::max(Handle.RecordBufferSize, 1));
  if (image->Records <= 0 || image->Records >= INT32_MAX ||
      static_cast<size_t>(image->Records) > kImageBytes / image->RecordSize)
    return nullptr;
  const size_t records = static_cast<size_t>(image->Records);
  image->Keys.reserve(records);
  image->Rows.reserve(records * image->RecordSize);
  std::vector<uint8_t> buffer(image->RecordSize);
  const TVldFieldDefs& fields = *Handle.TableFieldDefs;
  // The key read straight from its place in the record when it lies there
  // as the column's own integer.
  const TVldFieldDef* def =
      TableFieldNo >= 0 && TableFieldNo < fields.GetCount() ? fields.GetFieldDef(TableFieldNo) : nullptr;
  const bool inPlace = def && def->MemorySize == (Wide ? 8 : 4) &&
                       def->MemoryOffset >= NullFlagsSize(fields.GetCount()) &&
                       static_cast<size_t>(def->MemoryOffset) + static_cast<size_t>(def->MemorySize) <= buffer.size();
  bool sound = true;
  const TVldGetRecordResult walked = Handle.ReadEveryRecord(buffer.data(), [&](const TVldPageItemID& RecordID) {
    int64_t key = 0;
    bool present = false;
    if (inPlace) {
      present = !CheckNullFlag(TableFieldNo, buffer.data());
      if (present && Wide) {
        std::memcpy(&key, buffer.data() + def->MemoryOffset, sizeof key);
      } else if (present) {
        int32_t narrow = 0;
        std::memcpy(&narrow, buffer.data() + def->MemoryOffset, sizeof narrow);
        key = narrow;
      }
    } else if (Wide) {
      present = getFieldData(TableFieldNo, fields, &key, buffer.data());
    } else {
      int32_t narrow = 0;
      present = getFieldData(TableFieldNo, fields, &narrow, buffer.data());
      key = narrow;
    }
    // A null key is never looked up; a table that grew meanwhile or a key
    // met twice leaves the lookups to the index.
    if (!present) return true;
    if (image->Keys.size() >= records) {
      sound = false;
      return false;
    }
    image->Keys.push_back(key);
    Handle.SetBookmark(buffer.data(), RecordID, abfCurrent);
    image->Rows.insert(image->Rows.end(), buffer.begin(), buffer.end());
    return true;
  });
  if (walked != grrOK || !sound || !image->Place()) return nullptr;
  int32_t changes = 0;
  int64_t count = 0;
  Handle.GetRecordsStamp(changes, count);
  if (changes != image->Changes || count != image->Records) return nullptr;
  return image;
}

// --- table access -------------------------------------------------------------------------------

TVldAOTable::TVldAOTable(const std::string& TableName, const std::string& Alias, TVldDatabase* Database,
                         std::unique_ptr<TVldTable> Table)
    : FDatabase(Database) {
  InternalCreate(nullptr, nullptr, TableName, Alias);
  FResultTable = std::move(Table);
  Start(TableName);
}

TVldAOTable::TVldAOTable(const std::string& TableName, const std::string& Alias, TVldDatabase* Database,
                         TVldTable& Kept)
    : FDatabase(Database) {
  InternalCreate(nullptr, nullptr, TableName, Alias);
  FResultTable.reset(&Kept);
  FBorrowed = true;
  try {
    Start(TableName);
  } catch (...) {
    // Not this operator's to free: its destructor does not run.
    (void)FResultTable.release();
    throw;
  }
  // The last run's filter belongs to an expression that is gone, and its
  // order (or DISTINCT) may have been named by a parameter that names
  // another now.
  if (TVldLocalCursor* handle = FResultTable->GetHandle()) {
    FResultTable->SetSQLFilter(nullptr, nullptr, nullptr);
    handle->DistinctFieldCount = 0;
  }
  if (!FResultTable->GetIndexName().empty()) FResultTable->SetIndexName("");
}

TVldAOTable::~TVldAOTable() {
  if (!FBorrowed) return;
  // The component stays with whoever keeps it: only what this operator
  // set on it goes.
  TVldLocalCursor* handle = FResultTable ? FResultTable->GetHandle() : nullptr;
  if (handle && FLocked) {
    try {
      handle->UnlockTable(ltS, false);
    } catch (...) {
    }
  }
  FLocked = false;
  if (handle && FFilter && handle->SQLFilter == FFilter.get()) {
    try {
      FResultTable->SetSQLFilter(nullptr, nullptr, nullptr);
    } catch (...) {
    }
  }
  (void)FResultTable.release();
}

void TVldAOTable::HandOverLock(std::vector<THeldLock>& To) {
  TVldLocalCursor* handle = FResultTable ? FResultTable->GetHandle() : nullptr;
  if (!FLocked || !handle) return;
  // The filter goes with this operator; the component may stay.
  if (FFilter && handle->SQLFilter == FFilter.get()) FResultTable->SetSQLFilter(nullptr, nullptr, nullptr);
  THeldLock& held = To.emplace_back();
  held.Handle = handle;
  if (!FBorrowed) held.Table = std::move(FResultTable);
  FLocked = false;
}

void TVldAOTable::Start(const std::string& TableName) {
  if (!FResultTable) RaiseNilPointer(err::SubqueryTableNil);
  FDisableTempFiles = FDatabase ? FDatabase->DisableTempFiles : false;
  FIsTable = true;
  try {
    FResultTable->Open();
  } catch (const std::exception& e) {
    throw EVldException(err::OperatorTableOpen, "Error on opening table \"%s\" (InMemory = %d) in SQL query: %s",
                        {TableName, int64_t{FResultTable->GetInMemory() ? 1 : 0}, std::string(e.what())});
  }
  // The columns are the table's own, whatever projection a kept component
  // shows.
  TVldAdvFieldDefs base;
  const TVldAdvFieldDefs* source = &FResultTable->AdvFieldDefs();
  if (FBorrowed) {
    TVldLocalCursor& handle = *FResultTable->GetHandle();
    ConvertVldFieldDefsToAdvFieldDefs(*handle.TableFieldDefs, *handle.TableFieldDefs, *handle.ConstraintDefs, base);
    source = &base;
  }
  for (int32_t i = 0; i < source->GetCount(); ++i) {
    const TVldAdvFieldDef& def = *source->GetDef(i);
    TVldFieldLink& link = FFieldLinks.emplace_back();
    link.SourceDataSet = FResultTable.get();
    link.FieldNo = i;
    link.Hidden = true;
    link.Name = def.Name;
    link.FieldType = def.FieldType;
    link.Size = static_cast<uint32_t>(def.Size);
    link.BlobCompressionAlgorithm = def.BlobCompressionAlgorithm;
    link.BlobCompressionMode = def.BlobCompressionMode;
    link.BlobBlockSize = static_cast<uint32_t>(def.BlobBlockBytes);
  }
}

bool TVldAOTable::ProjectionInPlace(const TVldStringList& Names, const TVldStringList& Aliases) const {
  const TVldLocalCursor* handle = FResultTable->GetHandle();
  if (!handle || !handle->FieldDefs || !handle->TableFieldDefs) return false;
  const TVldFieldDefs& shown = *handle->FieldDefs;
  if (shown.GetCount() != static_cast<int32_t>(Names.size())) return false;
  for (int32_t i = 0; i < shown.GetCount(); ++i) {
    const TVldFieldDef& def = *shown.GetFieldDef(i);
    const std::string& name = Names[static_cast<size_t>(i)];
    const std::string& alias = Aliases[static_cast<size_t>(i)];
    if (def.BaseFieldNo < 0 || def.BaseFieldNo != handle->TableFieldDefs->GetDefNumberByName(name)) return false;
    if (def.Name != (alias.empty() ? handle->TableFieldDefs->GetFieldDef(def.BaseFieldNo)->Name : alias))
      return false;
  }
  return true;
}

void TVldAOTable::Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) {
  if (HasIndexFields()) InternalSetIndex(!FDistinct);
  if (FDistinct) {
    InternalSetDistinct();
    FreeResultIndexLists();
  }
  if (FFilter) FResultTable->SetSQLFilter(FFilter.get(), ParentAO, ParentCursor);
  TVldAO::Execute(IsRoot, ParentAO, ParentCursor);
}

void TVldAOTable::OrderNow(const std::string& Fields) {
  SetIndex(Fields, "", "");
  if (HasIndexFields()) InternalSetIndex(true);
}

void TVldAOTable::SetResultFields(std::vector<TVldSelectListItem>& Items, int32_t High, bool Distinct) {
  if (Items.empty() || High < 0) {
    TVldAO::SetResultFields(Items, High, Distinct);
    return;
  }
  const int32_t last = std::min<int32_t>(High, static_cast<int32_t>(Items.size()) - 1);
  for (int32_t i = 0; i <= last; ++i) {
    const TVldSelectListItem& item = Items[static_cast<size_t>(i)];
    if (!item.TableName.empty() && !AnswersTo(item.TableName))
      throw EVldException(err::TableReferenceInvalid,
                          "Invalid table name in reference. Table name = %s, table alias = %s, tname = %s",
                          {Upper(FTableName), Upper(FAlias), Upper(item.TableName)});
  }
  for (int32_t i = 0; i <= last; ++i)
    if (Items[static_cast<size_t>(i)].AllFields) {
      // The table shows every field: its columns stay unprojected.
      for (TVldFieldLink& link : FFieldLinks) link.Hidden = false;
      FResultFieldsSet = true;
      return;
    }
  TVldAO::SetResultFields(Items, High, Distinct);
  TVldStringList names, aliases;
  for (int32_t i = 0; i <= last; ++i) {
    const TVldSelectListItem& item = Items[static_cast<size_t>(i)];
    // A computed column has no field in the table to show.
    if (item.IsExpression) continue;
    if (FBorrowed ? !std::any_of(FFieldLinks.begin(), FFieldLinks.end(),
                                 [&](const TVldFieldLink& Link) { return Upper(Link.Name) == Upper(item.FieldName); })
                  : !FResultTable->AdvFieldDefs().Find(item.FieldName))
      continue;
    names.push_back(item.FieldName);
    aliases.push_back(item.Pseudonym);
  }
  if (!names.empty() && !(FBorrowed && ProjectionInPlace(names, aliases)))
    FResultTable->ApplyProjection(names, aliases);
}

bool TVldAOTable::TransferIndexToParentIfNeeded(TVldStringList& Fields, TVldStringList& Directions,
                                                TVldStringList& Cases) {
  if (!FResultTable) RaiseNilPointer(err::SubqueryTableNil);
  if (!HasIndexFields() || !FResultTable->GetIndexName().empty() ||
      FResultTable->IndexExists(FIndexFields, FIndexDirections, FIndexCase))
    return false;
  Fields = std::move(FIndexFields);
  Directions = std::move(FIndexDirections);
  Cases = std::move(FIndexCase);
  FreeResultIndexLists();
  return true;
}

bool TVldAOTable::TransferOrderToTop(TVldStringList& Fields, TVldStringList& Directions, TVldStringList& Cases) {
  if (!FResultTable || !HasIndexFields() || FDistinct || !FResultTable->GetIndexName().empty()) return false;
  const TVldLocalCursor* handle = FResultTable->GetHandle();
  if (!handle || !handle->TableFieldDefs) return false;
  if (!TopKeepsDirections(*FResultTable, FIndexDirections)) return false;
  for (size_t i = 0; i < FIndexFields.size(); ++i)
    if (!FResultTable->PrepareIntegerField(TableFieldNumber(*handle, FIndexFields[i])).Valid) return false;
  if (FResultTable->IndexExists(FIndexFields, FIndexDirections, FIndexCase)) return false;
  Fields = std::move(FIndexFields);
  Directions = std::move(FIndexDirections);
  Cases = std::move(FIndexCase);
  FreeResultIndexLists();
  return true;
}

bool TVldAOTable::TopKeepsDirections(const TVldTable& Table, const TVldStringList& Directions) {
  if (std::all_of(Directions.begin(), Directions.end(), [](const std::string& D) { return D == "ASC"; })) return true;
  if (!std::all_of(Directions.begin(), Directions.end(),
                   [](const std::string& D) { return D == "ASC" || D == "DESC"; }))
    return false;
  const TVldLocalCursor* handle = Table.GetHandle();
  return handle && dynamic_cast<const TVldDiskTableData*>(handle->GetTableData()) != nullptr;
}

int32_t TVldAOTable::TableFieldNumber(const TVldLocalCursor& Handle, const std::string& Name) {
  if (!Handle.TableFieldDefs) return -1;
  const int32_t number = Handle.TableFieldDefs->GetDefNumberByName(Name);
  if (number != -1 || !Handle.FieldDefs) return number;
  const TVldFieldDef* visible = Handle.FieldDefs->GetFieldDefByName(Name);
  return visible && visible->BaseFieldNo >= 0 && visible->BaseFieldNo < Handle.TableFieldDefs->GetCount()
             ? visible->BaseFieldNo
             : -1;
}

// --- unique keys ---------------------------------------------------------------------------------

namespace {

// The values that equalities joined by AND at the top of Node pin the
// integer columns of Table's cursor to, by column name.
void CollectPinnedColumns(TVldExprNode* Node, const TVldCursor* Table,
                          std::vector<std::pair<std::string, TVldExprNode*>>& Pinned) {
  if (!Node) return;
  if (Node->Operator == doAND && dynamic_cast<TVldExprNodeBoolean*>(Node)) {
    for (auto& operand : Node->Operands) CollectPinnedColumns(operand.get(), Table, Pinned);
    return;
  }
  auto* comparison = dynamic_cast<TVldExprNodeComparison*>(Node);
  if (!comparison || comparison->Operator != doEQ || comparison->Quantifier != qUNDEFINED ||
      comparison->Operands.size() != 2 || comparison->PartialCompare)
    return;
  for (size_t i = 0; i < 2; ++i) {
    auto* field = dynamic_cast<TVldExprNodeField*>(comparison->Operands[i].get());
    TVldExprNode* other = comparison->Operands[1 - i].get();
    if (field && !field->IsOuterReference && field->Cursor == Table && IsIntegerFieldType(field->BaseType) &&
        TVldExprNode::CanUseNodeAsConst(other))
      Pinned.emplace_back(field->FieldName, other);
  }
}

bool SameName(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::toupper(static_cast<unsigned char>(X)) == std::toupper(static_cast<unsigned char>(Y));
         });
}


// Whether Node, equalities joined by AND, is one equality for each
// column of Index, each with the value Values holds for that column.
bool OnlyPinsIndex(TVldExprNode* Node, const TVldCursor* Table, const TVldIndexDef& Index,
                   const std::vector<TVldExprNode*>& Values, std::vector<bool>& Seen) {
  if (!Node) return false;
  if (Node->Operator == doAND && dynamic_cast<TVldExprNodeBoolean*>(Node)) {
    for (auto& operand : Node->Operands)
      if (!OnlyPinsIndex(operand.get(), Table, Index, Values, Seen)) return false;
    return true;
  }
  auto* comparison = dynamic_cast<TVldExprNodeComparison*>(Node);
  if (!comparison || comparison->Operator != doEQ || comparison->Quantifier != qUNDEFINED ||
      comparison->Operands.size() != 2 || comparison->PartialCompare)
    return false;
  for (size_t i = 0; i < 2; ++i) {
    auto* field = dynamic_cast<TVldExprNodeField*>(comparison->Operands[i].get());
    TVldExprNode* other = comparison->Operands[1 - i].get();
    if (!field || field->IsOuterReference || field->Cursor != Table) continue;
    for (int32_t c = 0; c < Index.GetColumnCount(); ++c) {
      if (!SameName(field->FieldName, Index.GetIndexColumn(c)->FieldName) || Seen[static_cast<size_t>(c)] ||
          Values[static_cast<size_t>(c)] != other)
        continue;
      Seen[static_cast<size_t>(c)] = true;
      return true;
    }
  }
  return false;
}

// The first unique index of Table whose every column the filter pins
// (Values: the value of each column in the index's order), or nil.
const TVldIndexDef* PinnedUniqueIndex(vldexpressions::TVldExpression* Filter, TVldLocalCursor* Table,
                                      std::vector<TVldExprNode*>& Values) {
  Values.clear();
  if (!Filter || !Table) return nullptr;
  std::vector<std::pair<std::string, TVldExprNode*>> pinned;
  CollectPinnedColumns(Filter->RootNode.get(), Table, pinned);
  TVldIndexDefs* indexes = pinned.empty() ? nullptr : Table->GetIndexDefs();
  if (!indexes) return nullptr;
  for (int32_t i = 0; i < indexes->GetCount(); ++i) {
    const TVldIndexDef& index = *indexes->GetIndexDef(i);
    if (!(index.Unique || index.Primary) || index.GetColumnCount() == 0) continue;
    std::vector<TVldExprNode*> found;
    for (int32_t c = 0; c < index.GetColumnCount(); ++c) {
      const std::string& column = index.GetIndexColumn(c)->FieldName;
      const auto at = std::find_if(pinned.begin(), pinned.end(), [&](const auto& P) { return SameName(P.first, column); });
      if (at == pinned.end()) break;
      found.push_back(at->second);
    }
    if (static_cast<int32_t>(found.size()) == index.GetColumnCount()) {
      Values = std::move(found);
      return &index;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<TVldExprNode*> TVldAOTable::UniqueKeyValues(vldexpressions::TVldExpression* Filter,
                                                        TVldLocalCursor* Table) {
  std::vector<TVldExprNode*> values;
  PinnedUniqueIndex(Filter, Table, values);
  return values;
}

int32_t TVldAOTable::LookUpPinnedRow() {
  TVldLocalCursor* handle = FResultTable ? FResultTable->GetHandle() : nullptr;
  if (!handle || !FFilter || handle->SQLFilter != FFilter.get()) return -1;
  if (!FPinnedLookup || FPinnedLookup->Filter != FFilter.get() || FPinnedLookup->FilterSerial != FFilter->Serial ||
      FPinnedLookup->Handle != handle) {
    auto lookup = std::make_unique<TPinnedLookup>();
    lookup->Filter = FFilter.get();
    lookup->FilterSerial = FFilter->Serial;
    lookup->Handle = handle;
    const TVldFieldDefs& fields = *handle->TableFieldDefs;
    bool blobs = false;
    for (int32_t i = 0; i < fields.GetCount() && !blobs; ++i) blobs = IsBLOBFieldType(fields.GetFieldDef(i)->BaseType);
    std::vector<TVldExprNode*> values;
    const TVldIndexDef* index = blobs ? nullptr : PinnedUniqueIndex(FFilter.get(), handle, values);
    bool usable = index && !index->IsTemporary;
    for (int32_t c = 0; usable && c < index->GetColumnCount(); ++c) {
      const std::string& column = index->GetIndexColumn(c)->FieldName;
      int32_t fieldNo = -1;
      for (int32_t i = 0; i < fields.GetCount() && fieldNo < 0; ++i)
        if (SameName(fields.GetFieldDef(i)->Name, column)) fieldNo = i;
      const TVldFieldDef* def = fieldNo >= 0 ? fields.GetFieldDef(fieldNo) : nullptr;
      // The columns whose key takes a 32- or 64-bit integer as it is.
      const bool narrow = def && def->BaseType == bftSignedInt32 && def->MemorySize == 4 &&
                          def->AdvancedType != aftShortint;
      const bool wide = def && def->BaseType == bftSignedInt64 && def->MemorySize == 8 &&
                        def->AdvancedType != aftCardinal;
      usable = narrow || wide;
      if (usable) lookup->Columns.push_back({fieldNo, wide, values[static_cast<size_t>(c)], nullptr, -1, {}});
    }
    if (usable) {
      std::vector<bool> seen(static_cast<size_t>(index->GetColumnCount()), false);
      lookup->KeyDecidesFilter = OnlyPinsIndex(FFilter->RootNode.get(), handle, *index, values, seen) &&
                                 std::all_of(seen.begin(), seen.end(), [](bool Seen) { return Seen; });
      lookup->IndexID = index->ObjectID;
      const int32_t keySize = std::max(handle->KeyRecordBufferSize, handle->RecordBufferSize);
      lookup->Key.assign(static_cast<size_t>(std::max(keySize, 1)), 0);
      lookup->Record.assign(static_cast<size_t>(std::max(handle->RecordBufferSize, 1)), 0);
      handle->InternalInitKeyBuffer(lookup->Key.data());
    }
    lookup->Usable = usable;
    FPinnedLookup = std::move(lookup);
  }
  TPinnedLookup& lookup = *FPinnedLookup;
  if (!lookup.Usable) return -1;
  const auto& setFieldData = VldEngineServices().SetFieldData;
  if (!setFieldData) return -1;
  lookup.Numbers.resize(lookup.Columns.size());
  for (size_t c = 0; c < lookup.Columns.size(); ++c) {
    int64_t number;
    TPinnedLookup::TColumn& column = lookup.Columns[c];
    // An integer column of the outer row is read in place.
    if (column.Value->ReadIntegerValue(number)) {
      if (!column.Wide && (number < INT32_MIN || number > INT32_MAX)) return -1;
      lookup.Numbers[c] = number;
      continue;
    }
    // So is one that the outer operator shows from a data set (nulls and a
    // data set without rows as its GetFieldValue gives them).
    if (TVldExprNodeField* field = column.Value->AsField(); field && !field->RecordBuffer && field->AO) {
      TVldAO* outer = field->AO->AsPlanOperator();
      TVldDataSet* set = nullptr;
      int32_t no = field->FieldNo;
      if (outer && no >= 0 && no < outer->GetFieldLinkCount() && outer->GetFieldDatsetAndFieldNo(set, no) && set) {
        if (column.OuterSet != set || column.OuterNo != no) {
          column.OuterSet = set;
          column.OuterNo = no;
          column.OuterField = set->PrepareIntegerField(no);
          switch (column.OuterField.Type) {
            case bftSignedInt8: case bftSignedInt16: case bftSignedInt32: case bftSignedInt64:
            case bftUnsignedInt8: case bftUnsignedInt16: case bftUnsignedInt32: break;
            default: column.OuterField.Valid = false; break;
          }
        }
        if (column.OuterField.Valid) {
          if ((set->Bof() && set->Eof()) || !set->ReadIntegerField(column.OuterField, number)) return 0;
          if (!column.Wide && (number < INT32_MIN || number > INT32_MAX)) return -1;
          lookup.Numbers[c] = number;
          continue;
        }
      }
    }
    const TVldVariant* value = column.Value->GetDataValue();
    // A null equals nothing.
    if (!value || value->GetIsNull()) return 0;
    switch (value->GetDataType()) {
      case bftSignedInt8: number = value->GetDataAsSignedInt8(); break;
      case bftSignedInt16: number = value->GetDataAsSignedInt16(); break;
      case bftSignedInt32: number = value->GetDataAsSignedInt32(); break;
      case bftSignedInt64: number = value->GetDataAsSignedInt64(); break;
      case bftUnsignedInt8: number = value->GetDataAsUnsignedInt8(); break;
      case bftUnsignedInt16: number = value->GetDataAsUnsignedInt16(); break;
      case bftUnsignedInt32: number = value->GetDataAsUnsignedInt32(); break;
      default: return -1;
    }
    if (!column.Wide && (number < INT32_MIN || number > INT32_MAX)) return -1;
    lookup.Numbers[c] = number;
  }
  if (lookup.Image) {
    // The copy holds the whole table: a view that came to hide records
    // by more than the key asks the index again.
    if (lookup.Image->Holds(*handle)) {
      lookup.Found = lookup.Image->Find(lookup.Numbers[0]);
      return lookup.Found ? 1 : 0;
    }
    // Changed under the query: the index answers from now on.
    lookup.Image.reset();
  } else if (!lookup.ImageTried && lookup.KeyDecidesFilter && lookup.Columns.size() == 1) {
    int32_t changes = 0;
    int64_t records = 0;
    handle->GetRecordsStamp(changes, records);
    if (++lookup.Lookups >= std::max<int64_t>(kImageMinLookups, records / kImageShare)) {
      lookup.ImageTried = true;
      lookup.Image = TRecordImage::Make(*handle, lookup.Columns[0].TableFieldNo, lookup.Columns[0].Wide);
      if (lookup.Image) {
        lookup.Found = lookup.Image->Find(lookup.Numbers[0]);
        return lookup.Found ? 1 : 0;
      }
    }
  }
  for (size_t c = 0; c < lookup.Columns.size(); ++c) {
    const TPinnedLookup::TColumn& column = lookup.Columns[c];
    if (column.Wide) {
      setFieldData(column.TableFieldNo, *handle->TableFieldDefs, &lookup.Numbers[c], lookup.Key.data());
    } else {
      const auto narrow = static_cast<int32_t>(lookup.Numbers[c]);
      setFieldData(column.TableFieldNo, *handle->TableFieldDefs, &narrow, lookup.Key.data());
    }
  }
  lookup.Found = lookup.Record.data();
  switch (handle->ReadRecordByUniqueKey(lookup.IndexID, lookup.Key.data(), lookup.Record.data(),
                                       lookup.KeyDecidesFilter)) {
    case grrOK:
      return 1;
    case grrEOF:
      return 0;
    default:
      return -1;
  }
}

void TVldAOTable::GetLookedUpValue(int32_t FieldNo, TVldVariant& Value) {
  TVldLocalCursor* handle = FResultTable ? FResultTable->GetHandle() : nullptr;
  if (!handle || !FPinnedLookup || FPinnedLookup->Handle != handle || !FPinnedLookup->Found)
    RaiseNilPointer(err::SubqueryTableNil);
  TPinnedLookup& lookup = *FPinnedLookup;
  // The field's place in the record, found once per field (as the cursor
  // finds it, checked against the record's size).
  if (lookup.PlacesOf != handle->FieldDefs.get() || lookup.PlacesIn != handle->TableFieldDefs.get()) {
    lookup.Places.clear();
    lookup.PlacesOf = handle->FieldDefs.get();
    lookup.PlacesIn = handle->TableFieldDefs.get();
  }
  if (FieldNo >= 0 && handle->FieldDefs && handle->TableFieldDefs && FieldNo < handle->FieldDefs->GetCount()) {
    if (lookup.Places.size() <= static_cast<size_t>(FieldNo)) lookup.Places.resize(static_cast<size_t>(FieldNo) + 1);
    TPinnedLookup::TPlace& place = lookup.Places[static_cast<size_t>(FieldNo)];
    if (!place.Def) {
      const int32_t tableFieldNo = handle->FieldDefs->GetFieldDef(FieldNo)->BaseFieldNo;
      const TVldFieldDef* def =
          tableFieldNo >= 0 && tableFieldNo < handle->TableFieldDefs->GetCount()
              ? handle->TableFieldDefs->GetFieldDef(tableFieldNo)
              : nullptr;
      if (def && !IsBLOBFieldType(def->BaseType) && def->MemorySize >= 0 &&
          def->MemoryOffset >= NullFlagsSize(handle->TableFieldDefs->GetCount()) &&
          int64_t{def->MemoryOffset} + def->MemorySize <= handle->RecordBufferSize)
        place = {tableFieldNo, def};
    }
    if (place.Def) {
      if (CheckNullFlag(place.TableFieldNo, lookup.Found)) {
        Value.Clear(bftUnknown);
      } else {
        // Read only: the image's rows are never written through the value.
        Value.SetData(const_cast<uint8_t*>(lookup.Found) + place.Def->MemoryOffset, place.Def->MemorySize,
                      place.Def->BaseType, true);
      }
      return;
    }
  }
  void* const own = handle->CurrentRecordBuffer;
  // Read only: the image's rows are never written through the handle.
  handle->CurrentRecordBuffer = const_cast<uint8_t*>(lookup.Found);
  try {
    handle->GetFieldValue(Value, FieldNo, false);
  } catch (...) {
    handle->CurrentRecordBuffer = own;
    throw;
  }
  handle->CurrentRecordBuffer = own;
}

bool TVldAOTable::AtMostOneRow() {
  if (!FFilter || !FResultTable) return false;
  const std::vector<TVldExprNode*> key = UniqueKeyValues(FFilter.get(), FResultTable->GetHandle());
  return !key.empty() && std::none_of(key.begin(), key.end(), [](TVldExprNode* Value) {
    return Value->GetDataValue()->GetIsNull();
  });
}

bool TVldAOTable::HasIndexOn(const TVldStringList& Fields, bool& Unique) {
  Unique = false;
  TVldLocalCursor* handle = FResultTable ? FResultTable->GetHandle() : nullptr;
  TVldIndexDefs* indexes = handle ? handle->GetIndexDefs() : nullptr;
  if (!indexes || Fields.empty()) return false;
  const TVldStringList ascending(Fields.size(), "ASC"), caseRules(Fields.size(), "CASE");
  if (!FResultTable->IndexExists(Fields, ascending, caseRules)) return false;
  for (int32_t i = 0; i < indexes->GetCount() && !Unique; ++i) {
    const TVldIndexDef& index = *indexes->GetIndexDef(i);
    if (!(index.Unique || index.Primary) || index.GetColumnCount() != static_cast<int32_t>(Fields.size())) continue;
    bool same = true;
    for (int32_t c = 0; c < index.GetColumnCount() && same; ++c)
      same = SameName(index.GetIndexColumn(c)->FieldName, Fields[static_cast<size_t>(c)]);
    Unique = same;
  }
  return true;
}

bool TVldAOTable::PrepareKeyProbe(const std::string& Field) {
  FKeyProbe.reset();
  TVldLocalCursor* handle = FResultTable ? FResultTable->GetHandle() : nullptr;
  if (!handle || !handle->TableFieldDefs) return false;
  const TVldFieldDefs& fields = *handle->TableFieldDefs;
  int32_t fieldNo = -1;
  for (int32_t i = 0; i < fields.GetCount(); ++i) {
    if (IsBLOBFieldType(fields.GetFieldDef(i)->BaseType)) return false;
    if (fieldNo < 0 && SameName(fields.GetFieldDef(i)->Name, Field)) fieldNo = i;
  }
  const TVldFieldDef* def = fieldNo >= 0 ? fields.GetFieldDef(fieldNo) : nullptr;
  const bool narrow = def && def->BaseType == bftSignedInt32 && def->MemorySize == 4 && def->AdvancedType != aftShortint;
  const bool wide = def && def->BaseType == bftSignedInt64 && def->MemorySize == 8 && def->AdvancedType != aftCardinal;
  if (!narrow && !wide) return false;
  FKeyProbe = std::make_unique<TKeyProbe>();
  FKeyProbe->Handle = handle;
  FKeyProbe->TableFieldNo = fieldNo;
  FKeyProbe->Wide = wide;
  return true;
}

int64_t TVldAOTable::KnownRowCount() {
  TVldLocalCursor* handle = FResultTable ? FResultTable->GetHandle() : nullptr;
  return handle ? handle->KnownViewCount() : -1;
}

int32_t TVldAOTable::ProbeKey(int64_t Key, int64_t Expected) {
  if (!FKeyProbe) return -1;
  TKeyProbe& probe = *FKeyProbe;
  TVldLocalCursor* handle = FResultTable ? FResultTable->GetHandle() : nullptr;
  if (!handle || handle != probe.Handle) return -1;
  if (probe.Image) {
    // The copy answers only for the table as it was read, seen whole.
    if (handle->SQLFilter || !probe.Image->Holds(*handle)) {
      probe.Image.reset();
      return -1;
    }
  } else {
    if (probe.ImageTried) return -1;
    int32_t changes = 0;
    int64_t records = 0;
    handle->GetRecordsStamp(changes, records);
    const int64_t share = std::max<int64_t>(kImageMinLookups, records / kImageShare);
    if (++probe.Lookups < share && Expected < share) return -1;
    probe.ImageTried = true;
    if (handle->SQLFilter) return -1;
    probe.Image = TRecordImage::Make(*handle, probe.TableFieldNo, probe.Wide);
    if (!probe.Image) return -1;
  }
  // No row holds a key beyond its column's range.
  if (!probe.Wide && (Key < INT32_MIN || Key > INT32_MAX)) return 0;
  const uint8_t* row = probe.Image->Find(Key);
  if (!row) return 0;
  return FResultTable->PlaceRecordInPlace(row) ? 1 : -1;
}

// --- table expression and TOP -------------------------------------------------------------------

namespace {

// One link per projected input column (or per input link without a
// projection).
template <class Op>
void LinkInputColumns(Op& Self, TVldAO& Input) {
  if (Input.GetResultFieldsSet() && Input.GetVisibleColumns().GetCount() > 0) {
    for (int32_t i = 0; i < Input.GetVisibleColumns().GetCount(); ++i)
      Self.AddFieldLink(Input.GetVisibleColumns()[i], true);
  } else {
    for (int32_t i = 0; i < Input.GetFieldLinkCount(); ++i) Self.AddFieldLink(i, true);
  }
}

}  // namespace

TVldAOTableExpr::TVldAOTableExpr(std::unique_ptr<TVldAO> Input) {
  TVldAO& input = *Input;
  InternalCreate(std::move(Input), nullptr, "", "");
  FMaterialized = false;
  LinkInputColumns(*this, input);
}

void TVldAOTableExpr::SetTopRowCount(int64_t FirstRow, int64_t RowCount) {
  TVldAO::SetTopRowCount(FirstRow, RowCount);
  if (FTopRowCount != -1 && FLeft) FLeft->SetTopRowCount(FirstRow, RowCount);
}

void TVldAOTableExpr::Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) {
  auto* table = dynamic_cast<TVldAOTable*>(FLeft.get());
  TVldStringList fields, directions, cases;
  // The order of a query in FROM goes to this layer only when it has none
  // of its own: an ORDER BY of the enclosing query decides the rows' order.
  if (table && table->TransferIndexToParentIfNeeded(fields, directions, cases) && !HasIndexFields()) {
    FIndexFields = fields;
    FIndexDirections = directions;
    FIndexCase = cases;
    for (std::string& field : FIndexFields) {
      int32_t own = -1;
      if (FindFieldInFieldLinks(field, own)) {
        // The sort column must reach the result table.
        FFieldLinks[static_cast<size_t>(own)].Hidden = false;
        continue;
      }
      int32_t inputNo = -1;
      if (!FLeft->FindFieldInFieldLinks(field, inputNo)) continue;
      const TVldFieldLink& inputLink = FLeft->GetFieldLink(inputNo);
      if (!inputLink.DisplayName.empty() && FindFieldInFieldLinks(inputLink.DisplayName, own)) {
        field = inputLink.DisplayName;
        continue;
      }
      // The sort column must reach the result table.
      AddFieldLink(inputNo, false);
      FFieldLinks.back().Hidden = false;
      FFieldLinks.back().Name = field;
    }
  }
  TVldAO::Execute(IsRoot, ParentAO, ParentCursor);
}

TVldAOSQLTopRowCount::TVldAOSQLTopRowCount(std::unique_ptr<TVldAO> Input) {
  TVldAO& input = *Input;
  InternalCreate(std::move(Input), nullptr, "", "");
  FMaterialized = false;
  LinkInputColumns(*this, input);
}

void TVldAOSQLTopRowCount::SetTopRowCount(int64_t FirstRow, int64_t RowCount) {
  TVldAO::SetTopRowCount(FirstRow, RowCount);
  if (FLeft) FLeft->SetTopRowCount(FirstRow, RowCount);
}

void TVldAOSQLTopRowCount::Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) {
  // Rows that go to the result as bytes (no BLOB column), a row count of
  // its own and nothing else asked of this layer: the table's rows need
  // not come in order, the fill keeps the first ones.
  bool bytes = FTopRowCount > 0 && !FDistinct && !FFilter && !HasIndexFields() && FIntoTableName.empty();
  for (const TVldFieldLink& link : FFieldLinks)
    if (!link.Hidden && IsBLOBFieldType(link.FieldType)) bytes = false;
  TVldAO* left = FLeft.get();
  if (bytes && left && typeid(*left) == typeid(TVldAOTable))
    static_cast<TVldAOTable*>(left)->TransferOrderToTop(FTopOrderFields, FTopOrderDirections, FTopOrderCases);
  TVldAO::Execute(IsRoot, ParentAO, ParentCursor);
}

}  // namespace valdrin
