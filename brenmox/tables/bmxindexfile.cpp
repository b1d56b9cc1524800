#include "brenmox/tables/bmxindexfile.h"

#include <algorithm>
#include <cstring>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxpageman.h"
#include "platform/text.h"

namespace brenmox {

namespace {

constexpr int32_t kShortVectorItems = 10;
constexpr uint8_t kUniqueMarkType = 255;

bool IsUniqueMark(const TIndexVectorItem& item) {
  return item.ColumnNo == 0 && item.ByteCount == 0 && item.KeyType == kUniqueMarkType;
}

std::u16string FileName16(const std::string& name) { return platform::AnsiToWide(name); }

// A key's place under an order the tree compares by itself, as a number
// that rises with it (the upper half of a 64-bit value; nulls at their
// end). Only the way held keys meet the pages depends on it: each still
// goes where the tree's own comparisons put it.
uint32_t InlineRank(const uint8_t* key, const TBmxBTree::TInlineOrder& order) {
  using TKind = TBmxBTree::TInlineOrder::TKind;
  const int32_t flag = order.FlagOffset >= 0 ? key[order.FlagOffset] : 1;
  if (order.NullsByFlag && flag == 0) return order.Descending ? UINT32_MAX : 0;
  const uint8_t* value = key + order.ValueOffset;
  uint32_t rank = 0;
  switch (order.Kind) {
    case TKind::Byte: rank = value[0]; break;
    case TKind::Int16: {
      int16_t v;
      std::memcpy(&v, value, sizeof v);
      rank = uint32_t(uint16_t(v) ^ 0x8000u);
      break;
    }
    case TKind::Int32: {
      int32_t v;
      std::memcpy(&v, value, sizeof v);
      rank = uint32_t(v) ^ 0x80000000u;
      break;
    }
    case TKind::Int64: {
      int64_t v;
      std::memcpy(&v, value, sizeof v);
      rank = uint32_t((uint64_t(v) ^ (uint64_t(1) << 63)) >> 32);
      break;
    }
    case TKind::None: break;
  }
  return order.Descending ? ~rank : rank;
}

}  // namespace

// --- Vector functions -----------------------------------------------------------------

bool IsExpressionVector(std::span<const TIndexVectorItem> vector) {
  return !vector.empty() && vector[0].ColumnNo == IndexExpressionColumn;
}

bool HasIndexFieldNo(std::span<const TIndexVectorItem> vector, uint16_t column) {
  for (const TIndexVectorItem& item : vector) {
    if (item.ColumnNo == 0) break;
    if ((item.ColumnNo & ~IndexDescendingBit) == (column & ~IndexDescendingBit)) return true;
  }
  return false;
}

uint16_t GetIndexFieldNo(std::span<const TIndexVectorItem> vector, int32_t position) {
  if (position < 1 || std::size_t(position) > vector.size()) return 0;
  return vector[std::size_t(position) - 1].ColumnNo;
}

void SetIndexDescending(std::span<TIndexVectorItem> vector, int32_t position, bool descending) {
  if (position < 1 || std::size_t(position) > vector.size()) return;
  TIndexVectorItem& item = vector[std::size_t(position) - 1];
  item.ColumnNo = descending ? uint16_t(item.ColumnNo | IndexDescendingBit)
                             : uint16_t(item.ColumnNo & ~IndexDescendingBit);
}

int32_t CalcIndexKeySize(std::span<const TIndexVectorItem> vector, int32_t lastPosition) {
  if (IsExpressionVector(vector)) return IndexExpressionKeySize;
  int32_t size = 0;
  const std::size_t end = std::min(vector.size(), std::size_t(std::max(lastPosition, 0)));
  for (std::size_t i = 0; i < end && vector[i].ColumnNo != 0; ++i) size += vector[i].ByteCount;
  return size;
}

int32_t CalcIndexLevelCount(std::span<const TIndexVectorItem> vector, int32_t lastPosition) {
  if (IsExpressionVector(vector)) return 1;
  const std::size_t end = std::min(vector.size(), std::size_t(std::max(lastPosition, 0)));
  int32_t count = 0;
  while (std::size_t(count) < end && vector[std::size_t(count)].ColumnNo != 0) ++count;
  return count;
}

int32_t CalcIndSize(std::span<const TIndexVectorItem> vector) { return CalcIndexKeySize(vector) + 4; }

void ClearIndexInfoKey(uint8_t* key, int32_t storedSize) {
  if (storedSize > 4) std::memset(key + 4, 0, std::size_t(storedSize - 4));
}

void CopyLongIndexInfo(uint8_t* target, const uint8_t* source, int32_t storedSize) {
  if (storedSize > 0) std::memmove(target, source, std::size_t(storedSize));
}

// --- TBmxIndexFile ------------------------------------------------------------------------

TBmxIndexFile::TBmxIndexFile(std::unique_ptr<TBmxClientStorage> storage)
    : Tree(std::make_unique<TBmxBTree>(std::move(storage))) {}

TBmxIndexFile::TBmxIndexFile(const TBmxIndexFile& other, std::unique_ptr<TBmxClientStorage> storage)
    : IndexName(other.IndexName),
      IndexFileName(other.IndexFileName),
      ReadOnly(other.ReadOnly),
      Exclusive(other.Exclusive),
      Tree(std::make_unique<TBmxBTree>(other.Tree.get(), std::move(storage))) {
  Tree->SetVersion(other.Tree->GetVersion());
}

TBmxIndexFile::~TBmxIndexFile() = default;

void TBmxIndexFile::SetCallbacks(IBmxIndexLocks* locks, TErrorFunc error, IBmxKeyOrder* order) {
  Locks = locks;
  Error = std::move(error);
  Order = order;
  KeptPlanStamp = 0;
  KeyCopies.Stamp = 0;
  if (IsOpen) InstallCompare();
}

int16_t TBmxIndexFile::SetIV(std::span<const TIndexVectorItem> vector) {
  if (GetVersion() < 4 && vector.size() > std::size_t(kShortVectorItems) &&
      vector[kShortVectorItems].ColumnNo != 0)
    return -err::TooManyIndexLevels;
  Vector.fill(TIndexVectorItem{});
  std::copy_n(vector.begin(), std::min(vector.size(), Vector.size()), Vector.begin());
  KeptPlanStamp = 0;
  KeyCopies.Stamp = 0;
  StoredKeySize = uint16_t(CalcIndSize(Vector));
  LevelCount = CalcIndexLevelCount(Vector);
  IsExpression = IsExpressionVector(Vector);
  Expression = IsExpression ? platform::AnsiToWide(GetIndexVectorText(Vector)) : std::u16string();
  return 0;
}

namespace {
// A unique index of levels 1 to 3 marks itself in item 10.
bool UniqueMarkFits(const TLongIndexVector& vector, int16_t level) {
  return level >= 4 || vector[kShortVectorItems - 1].ColumnNo == 0;
}
}  // namespace

int16_t TBmxIndexFile::SetPrimary() {
  if (!UniqueMarkFits(Vector, GetVersion())) return -err::TooManyIndexLevels;
  Primary = true;
  MustBeUnique = true;
  return 0;
}

int16_t TBmxIndexFile::SetUnique() {
  if (!UniqueMarkFits(Vector, GetVersion())) return -err::TooManyIndexLevels;
  MustBeUnique = true;
  return 0;
}

uint16_t TBmxIndexFile::GetFieldNo(int32_t position) const {
  if (position < 1 || position > 256) return 0;
  return uint16_t(Vector[std::size_t(position) - 1].ColumnNo & ~IndexDescendingBit);
}

bool TBmxIndexFile::GetAscending(int32_t position) const {
  return IsOpen && position >= 1 && position <= 256 &&
         (Vector[std::size_t(position) - 1].ColumnNo & IndexDescendingBit) == 0;
}

int32_t TBmxIndexFile::GetByteCount(int32_t position) const {
  if (!IsOpen || position < 1 || position > 256) return -1;
  return Vector[std::size_t(position) - 1].ByteCount;
}

uint8_t TBmxIndexFile::GetColumnType(int32_t position) const {
  if (!IsOpen || position < 1 || position > 256) return 157;
  return Vector[std::size_t(position) - 1].KeyType;
}

// --- User data ------------------------------------------------------------------------------

void TBmxIndexFile::InitOffsets() {
  if (GetVersion() >= 4) {
    CountOffset = 0;
    UniqueOffset = 4;
  } else {
    UniqueOffset = 50;
    CountOffset = 51;
  }
}

int32_t TBmxIndexFile::UserDataSize() const {
  if (GetVersion() < 4) return UserDataSizeLow;
  if (IsExpression) return 16 + 2 * int32_t(std::min<std::size_t>(Expression.size(), 255));
  return 11 + 5 * LevelCount;
}

bool TBmxIndexFile::GetIsUnique() {
  if (HeldCount > 0 && !PuttingHeld) PutHeldKeys();
  if (Bulk) return BulkUnique;
  uint8_t flag = 0;
  Tree->ReadUserData(UniqueOffset, &flag, 1);
  return flag != 0;
}

void TBmxIndexFile::SetIsUnique(bool unique) {
  if (Bulk) {
    BulkUnique = unique;
    return;
  }
  if (GetIsUnique() == unique) return;
  const uint8_t flag = unique ? 1 : 0;
  Tree->WriteUserData(UniqueOffset, &flag, 1);
}

int32_t TBmxIndexFile::GetItemCount() {
  if (HeldCount > 0 && !PuttingHeld) PutHeldKeys();
  if (Bulk) return BulkCount;
  uint8_t b[4] = {};
  Tree->ReadUserData(CountOffset, b, 4);
  return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

void TBmxIndexFile::SetItemCount(int32_t count) {
  if (!Bulk && GetItemCount() == count) return;
  StoreItemCount(count);
}

void TBmxIndexFile::StoreItemCount(int32_t count) {
  if (Bulk) {
    BulkCount = count;
    return;
  }
  const uint8_t b[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(uint32_t(count) >> 24)};
  Tree->WriteUserData(CountOffset, b, 4);
}

void TBmxIndexFile::ReadCountAndUnique(int32_t& count, bool& unique) {
  if (Bulk) {
    count = BulkCount;
    unique = BulkUnique;
    return;
  }
  // The two fields lie side by side at every level (InitOffsets): one read
  // of page 0 for both.
  const int32_t at = std::min(CountOffset, UniqueOffset);
  uint8_t b[5] = {};
  Tree->ReadUserData(at, b, 5);
  const uint8_t* c = b + (CountOffset - at);
  count = int32_t(uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24);
  unique = b[UniqueOffset - at] != 0;
}

void TBmxIndexFile::BeginBulkUpdate() {
  if (Bulk) return;
  BulkUnique = GetIsUnique();
  BulkCount = GetItemCount();
  Bulk = true;
}

void TBmxIndexFile::EndBulkUpdate() {
  if (!Bulk) return;
  Bulk = false;
  SetIsUnique(BulkUnique);
  SetItemCount(BulkCount);
}

void TBmxIndexFile::WriteUserData() {
  const uint8_t keySize[2] = {uint8_t(StoredKeySize), uint8_t(StoredKeySize >> 8)};
  if (GetVersion() < 4) {
    if (GetMustBeUnique()) {
      Vector[kShortVectorItems - 1] = {0, 0, kUniqueMarkType};
      KeptPlanStamp = 0;
      KeyCopies.Stamp = 0;
    }
    uint8_t bytes[5 * kShortVectorItems];
    IndexVectorToBytes(std::span<const TIndexVectorItem>(Vector.data(), kShortVectorItems), bytes);
    Tree->WriteUserData(0, bytes, sizeof bytes);
    Tree->WriteUserData(55, keySize, 2);
    return;
  }
  const uint8_t flags[4] = {uint8_t(IsExpression), uint8_t(GetMustBeUnique()), uint8_t(LevelCount),
                            uint8_t(LevelCount >> 8)};
  Tree->WriteUserData(5, flags, 4);
  int32_t offset = 9;
  if (IsExpression) {
    const std::size_t n = std::min<std::size_t>(Expression.size(), 255);
    std::vector<uint8_t> bytes(5 + 2 * n);
    bytes[0] = Vector[0].KeyType;
    bytes[1] = uint8_t(Vector[0].ByteCount);
    bytes[2] = uint8_t(Vector[0].ByteCount >> 8);
    bytes[3] = uint8_t(n);
    bytes[4] = uint8_t(n >> 8);
    for (std::size_t i = 0; i < n; ++i) {
      bytes[5 + 2 * i] = uint8_t(Expression[i]);
      bytes[6 + 2 * i] = uint8_t(Expression[i] >> 8);
    }
    Tree->WriteUserData(offset, bytes.data(), int32_t(bytes.size()));
    offset += int32_t(bytes.size());
  } else {
    std::vector<uint8_t> bytes(5 * std::size_t(LevelCount));
    IndexVectorToBytes(std::span<const TIndexVectorItem>(Vector.data(), std::size_t(LevelCount)), bytes.data());
    Tree->WriteUserData(offset, bytes.data(), int32_t(bytes.size()));
    offset += int32_t(bytes.size());
  }
  Tree->WriteUserData(offset, keySize, 2);
}

void TBmxIndexFile::SetDefinitionComplete(bool complete) {
  int32_t offset = 55;
  if (GetVersion() >= 4)
    offset = IsExpression ? 14 + 2 * int32_t(std::min<std::size_t>(Expression.size(), 255)) : 9 + 5 * LevelCount;
  const uint16_t size = complete ? StoredKeySize : 0;
  const uint8_t bytes[2] = {uint8_t(size), uint8_t(size >> 8)};
  Tree->WriteUserData(offset, bytes, 2);
}

bool TBmxIndexFile::ReadUserData() {
  // Every field comes from the file: lengths are checked against the
  // vector's room and against the tree before they are used, and the key
  // size must be the tree's, or key buffers and the file would disagree.
  Vector.fill(TIndexVectorItem{});
  KeptPlanStamp = 0;
  KeyCopies.Stamp = 0;
  Expression.clear();
  IsExpression = false;
  MustBeUnique = false;
  LevelCount = 0;
  uint8_t keySize[2] = {};
  if (GetVersion() < 4) {
    uint8_t bytes[5 * kShortVectorItems];
    Tree->ReadUserData(0, bytes, sizeof bytes);
    Tree->ReadUserData(55, keySize, 2);
    if (Tree->GetStatus() != 0) return false;
    IndexVectorFromBytes(bytes, std::span<TIndexVectorItem>(Vector.data(), kShortVectorItems));
    MustBeUnique = IsUniqueMark(Vector[kShortVectorItems - 1]);
    IsExpression = Vector[0].ColumnNo == IndexExpressionColumn;
    if (IsExpression) Expression = platform::AnsiToWide(GetIndexVectorText(Vector));
    LevelCount = CalcIndexLevelCount(Vector, kShortVectorItems);
  } else {
    uint8_t flags[4];
    Tree->ReadUserData(5, flags, 4);
    if (Tree->GetStatus() != 0) return false;
    IsExpression = flags[0] != 0;
    MustBeUnique = flags[1] != 0;
    const int32_t levels = flags[2] | flags[3] << 8;
    int32_t offset = 9;
    if (IsExpression) {
      uint8_t head[5];
      Tree->ReadUserData(offset, head, 5);
      if (Tree->GetStatus() != 0) return false;
      const int32_t n = head[3] | head[4] << 8;
      if (n > 255) return false;
      std::vector<uint8_t> text(2 * std::size_t(n));
      Tree->ReadUserData(offset + 5, text.data(), int32_t(text.size()));
      if (Tree->GetStatus() != 0) return false;
      Vector[0] = {IndexExpressionColumn, uint16_t(head[1] | head[2] << 8), head[0]};
      Expression.resize(std::size_t(n));
      for (int32_t i = 0; i < n; ++i) Expression[std::size_t(i)] = char16_t(text[2 * i] | text[2 * i + 1] << 8);
      SetIndexVectorText(Vector, platform::WideToAnsi(Expression));
      LevelCount = 1;
      offset += 5 + 2 * n;
    } else {
      if (levels < 1 || levels > int32_t(Vector.size())) return false;
      std::vector<uint8_t> bytes(5 * std::size_t(levels));
      Tree->ReadUserData(offset, bytes.data(), int32_t(bytes.size()));
      if (Tree->GetStatus() != 0) return false;
      IndexVectorFromBytes(bytes.data(), std::span<TIndexVectorItem>(Vector.data(), std::size_t(levels)));
      LevelCount = CalcIndexLevelCount(Vector);
      if (LevelCount != levels) return false;
      offset += int32_t(bytes.size());
    }
    Tree->ReadUserData(offset, keySize, 2);
    if (Tree->GetStatus() != 0) return false;
  }
  StoredKeySize = uint16_t(keySize[0] | keySize[1] << 8);
  return LevelCount > 0 && StoredKeySize == CalcIndSize(Vector) && StoredKeySize == Tree->GetKeyLength();
}

// --- File --------------------------------------------------------------------------------------

TBmxIndexFile::TPlanScope::TPlanScope(TBmxIndexFile& file) : File(file) { File.PlanState = PlanDue; }

TBmxIndexFile::TPlanScope::~TPlanScope() {
  File.PlanState = NoPlan;
  File.Tree->SetInlineOrder({});
}

TBmxBTree::TInlineOrder TBmxIndexFile::InlineOrderOf(const TBmxKeyPlan& plan) {
  TBmxBTree::TInlineOrder order;
  if (plan.Count != 1) return order;
  const TBmxKeyPlan::TItem& item = plan.Items[0];
  switch (item.Kind) {
    case TBmxKeyPlan::kpByte: order.Kind = TBmxBTree::TInlineOrder::Byte; break;
    case TBmxKeyPlan::kpInt16: order.Kind = TBmxBTree::TInlineOrder::Int16; break;
    case TBmxKeyPlan::kpInt32: order.Kind = TBmxBTree::TInlineOrder::Int32; break;
    case TBmxKeyPlan::kpInt64: order.Kind = TBmxBTree::TInlineOrder::Int64; break;
    default: return order;
  }
  // The plan's comparison of one item (TBmxKeyPlan::Less), then the record
  // number at the key's start.
  order.Descending = item.Descending;
  order.FlagOffset = item.Flagged ? item.Offset + item.FlagPosition - 1 : -1;
  order.NullsByFlag = plan.Level >= 4;
  order.ValueOffset = item.Offset;
  order.TieOffset = 0;
  return order;
}

void TBmxIndexFile::InstallCompare() {
  Tree->SetCompareFunc(&Vector, [this](const uint8_t* a, const uint8_t* b, void*, bool& flag) {
    if (!Order) return std::memcmp(a, b, std::size_t(StoredKeySize)) < 0;
    if (PlanState == PlanDue) {
      KeptPlanStamp = 0;
      PlanState = Order->CompileKeyPlan(Vector, Plan) ? PlanReady : NoPlan;
      if (PlanState == PlanReady) Tree->SetInlineOrder(InlineOrderOf(Plan));
    }
    return PlanState == PlanReady ? Plan.Less(a, b, flag) : Order->IndexLess(a, b, flag, Vector);
  });
}

TBmxBTree::TTextLead TBmxIndexFile::TextLeadOf(const TBmxKeyPlan& plan) {
  TBmxBTree::TTextLead lead;
  if (plan.Count < 1 || !plan.BuiltInCollation) return lead;
  const TBmxKeyPlan::TItem& item = plan.Items[0];
  if (item.Kind != TBmxKeyPlan::kpText) return lead;
  // The plan's text comparison (TBmxKeyPlan::Less) where its characters
  // decide: from level 4 a null decides first, below it only between
  // equal texts.
  lead.Room = item.FlagPosition - (item.Flagged ? 1 : 0);
  if (lead.Room < 1) return lead;
  lead.Active = true;
  lead.Offset = item.Offset;
  lead.Descending = item.Descending;
  lead.FlagOffset = plan.Level >= 4 && item.Flagged ? item.Offset + item.FlagPosition - 1 : -1;
  // Equal texts of a one-item plan leave the order to the record number at
  // the key's start (below level 4 the null flag comes between).
  if (plan.Count == 1 && (plan.Level >= 4 || !item.Flagged)) lead.TieOffset = 0;
  return lead;
}

template <class F>
int16_t TBmxIndexFile::WithTextLead(TBmxBTree& tree, F&& operation) {
  if (PlanState != PlanReady) return operation();
  tree.SetTextLead(TextLeadOf(Plan));
  const int16_t result = operation();
  tree.SetTextLead({});
  return result;
}

int16_t TBmxIndexFile::Erzeuge_Index(int32_t pageSize) {
  Tree->NewFile(FileName16(IndexFileName), pageSize, StoredKeySize, UserDataSize(), Encryption);
  if (Tree->GetStatus() == 0) {
    InitOffsets();
    WriteUserData();
    SetIsUnique(true);
    SetItemCount(0);
    InstallCompare();
    IsOpen = true;
    SetOpenFailed(false);
  }
  return int16_t(-Tree->GetStatus());
}

int16_t TBmxIndexFile::Open_Index() {
  OpenReadFailed = false;
  if (Locks) {
    const int16_t locked = Locks->AcquireIndexLock(false);
    if (locked != 0) return locked;
  }
  Tree->Open(FileName16(IndexFileName), ReadOnly, Exclusive, Encryption);
  if (Locks) Locks->ReleaseIndexLock(false);
  bool ok = Tree->GetIsOpen() && Tree->GetStatus() == 0;
  if (ok) {
    InitOffsets();
    ok = ReadUserData();
    if (!ok) Tree->Close();
  }
  if (!ok) {
    // A read the file system failed tells nothing of the file: the index
    // stays closed but unmarked, and its next use opens it again, so that
    // a session never keeps a sound index for a damaged one.
    OpenReadFailed = Tree->GetOpenReadFailed();
    if (!OpenReadFailed) OpenFailed = true;
    return -err::ReadError;
  }
  InstallCompare();
  IsOpen = true;
  return 0;
}

void TBmxIndexFile::FreeWorkKeys() {
  for (std::vector<uint8_t>& k : WorkKeys) {
    k.clear();
    k.shrink_to_fit();
  }
}

int16_t TBmxIndexFile::Schliesse_Index(bool) {
  // The held keys go with the changed pages, which the close keeps as a
  // flush would find them.
  if (HeldCount > 0) PutHeldKeys();
  DropHeldKeys();
  if (IsOpen) {
    FreeWorkKeys();
    Tree->Close();
    if (Tree->GetStatus() != 0 && Error) Error(err::ClosingFileError, IndexName);
  }
  IsOpen = false;
  return int16_t(-Tree->GetStatus());
}

void TBmxIndexFile::Flush() {
  if (ReadOnly) return;
  // Keys that cannot go in fail the flush as a page that cannot be written.
  if (HeldCount > 0 && PutHeldKeys() < 0) {
    if (Error) Error(err::ErrorWritingIndex, IndexName);
    return;
  }
  Tree->Flush();
}

void TBmxIndexFile::Undo() {
  DropHeldKeys();
  Tree->Undo();
}
void TBmxIndexFile::Update() { Tree->Update(); }
void TBmxIndexFile::UpdateDir() { Tree->UpdateDir(); }

void TBmxIndexFile::Clear_Index() {
  DropHeldKeys();
  Tree->Clear();
  SetIsUnique(true);
  SetItemCount(0);
}

uint8_t* TBmxIndexFile::GetWorkInfo(int32_t number) {
  std::vector<uint8_t>& key = WorkKeys[std::size_t(std::clamp(number, 0, WorkKeyCount - 1))];
  const std::size_t size = std::max<std::size_t>(StoredKeySize, 4);
  if (key.size() < size) key.resize(size, 0);
  return key.data();
}

// --- Key operations ----------------------------------------------------------------------------

bool TBmxIndexFile::KeyLess(const uint8_t* keyA, const uint8_t* keyB, bool& unique) {
  if (!Order) return std::memcmp(keyA, keyB, std::size_t(StoredKeySize)) < 0;
  return PlanState == PlanReady ? Plan.Less(keyA, keyB, unique) : Order->IndexLess(keyA, keyB, unique, Vector);
}

template <class F>
int16_t TBmxIndexFile::IndProc(uint8_t* key, TOperation operation, bool lockFlag, bool emptyFails,
                               F&& treeOperation) {
  if (!IsOpen) Open_Index();
  if (!IsOpen) return -1;
  if (HeldCount > 0 && !PuttingHeld) {
    if (const int16_t r = PutHeldKeys(); r < 0) return r;
  }
  // An empty tree answers without the lock. A tree that had keys at its
  // last operation is not asked first: the operation reads the header
  // under the lock anyway, and answers 1 itself should another client
  // have emptied the tree since.
  if (operation != opInsert && (emptyFails || Tree->GetLastHeight() == 0) && Tree->GetHeight() == 0) return 1;
  const bool forWrite = operation != opRead && lockFlag;
  const bool locking = Locks && (forWrite || (!OwnerWriting && !Locks->IndexReadCovered()));
  if (locking) {
    const int16_t locked = Locks->AcquireIndexLock(forWrite);
    if (locked != 0) return locked;
  }
  // The plan serves the operation and is set aside at its end: the
  // relation's columns may change between operations, and the plan is
  // compiled again once its order's stamp says they may have. Set before
  // the first page is searched, an order of one integer column is the
  // tree's inline order from the first comparison on.
  const TPlanScope planScope(*this);
  if (Order) {
    const uint64_t stamp = Order->KeyPlanStamp();
    if (stamp == 0 || stamp != KeptPlanStamp) {
      KeptPlanState = Order->CompileKeyPlan(Vector, Plan) ? PlanReady : NoPlan;
      if (KeptPlanState == PlanReady) KeptInlineOrder = InlineOrderOf(Plan);
      KeptPlanStamp = stamp;
    }
    PlanState = KeptPlanState;
    if (PlanState == PlanReady) Tree->SetInlineOrder(KeptInlineOrder);
  }
  int16_t result;
  switch (treeOperation(*Tree, key)) {
    case 0: result = 0; break;
    case 1: result = 1; break;
    case 3: result = operation == opReplace ? int16_t(3) : int16_t(-1); break;
    case 4: result = operation == opInsert ? int16_t(4) : int16_t(-1); break;
    case 2:
      if (Error) Error(operation == opRead ? err::ErrorReadingIndex : err::ErrorWritingIndex, IndexName);
      result = int16_t(-Tree->GetStatus());
      if (result == 0) result = -1;
      break;
    default: result = -1; break;
  }
  if (locking) Locks->ReleaseIndexLock(forWrite);
  // A count one away from the one read is a change: written without
  // reading it again. An insert keeps its count itself (Insert).
  if (result == 0 && operation == opDelete) StoreItemCount(GetItemCount() - 1);
  return result;
}

int16_t TBmxIndexFile::Insert(uint8_t* key, bool lockFlag) {
  if (!IsOpen) Open_Index();
  if (!IsOpen) return -1;
  if (!Bulk) {
    // The tree reads count and unique flag and writes the count in the
    // access to page 0 the insert makes anyway; the flag, which clears
    // once in an index's life, is written here where the insert's
    // comparisons cleared it (for a key that exists already too).
    bool unique = Tree->GetCompareFlag();
    const int16_t result = IndProc(key, opInsert, lockFlag, false, [&](TBmxBTree& t, uint8_t* k) {
      return WithTextLead(t, [&] { return t.InsertKeyCounted(k, CountOffset, UniqueOffset, unique); });
    });
    if (Tree->GetCompareFlag() != unique) SetIsUnique(Tree->GetCompareFlag());
    return result;
  }
  // Count and unique flag are read once, before the tree changes (it never
  // writes its owner's data), and written back only where they changed.
  int32_t count = 0;
  bool unique = true;
  ReadCountAndUnique(count, unique);
  Tree->SetCompareFlag(unique);
  const int16_t result =
      IndProc(key, opInsert, lockFlag, false,
              [this](TBmxBTree& t, uint8_t* k) { return WithTextLead(t, [&] { return t.InsertKey(k); }); });
  if (result == 0) StoreItemCount(count + 1);
  if (Tree->GetCompareFlag() != unique) SetIsUnique(Tree->GetCompareFlag());
  return result;
}

int16_t TBmxIndexFile::Add_Index(uint8_t* key) { return Insert(key, false); }
int16_t TBmxIndexFile::Add_Index_Reg(uint8_t* key) { return Insert(key, true); }

int16_t TBmxIndexFile::HoldKey(const uint8_t* key, int64_t limitBytes) {
  const std::size_t size = StoredKeySize;
  if (limitBytes <= 0 || GetMustBeUnique() || Bulk || !IsOpen || ReadOnly || size == 0) {
    HeldWork.assign(key, key + std::max<std::size_t>(size, 4));
    return Insert(HeldWork.data(), false);
  }
  // Each key costs its bytes and its entry in the sort's order list.
  if (HeldCount > 0 && int64_t(HeldCount + 1) * int64_t(size + sizeof(uint64_t)) > limitBytes) {
    if (const int16_t r = PutKeys(); r < 0) return r;
  }
  // The room grows with the run, to what the bound allows at most: a
  // transaction of a few rows takes little.
  if (Held.size() + size > Held.capacity()) {
    const std::size_t most = std::size_t(std::max<int64_t>(limitBytes / int64_t(size + sizeof(uint64_t)), 1)) * size;
    Held.reserve(std::max(std::min(std::max<std::size_t>(2 * Held.capacity(), 4096), most), Held.size() + size));
  }
  Held.insert(Held.end(), key, key + size);
  ++HeldCount;
  return 0;
}

int16_t TBmxIndexFile::PutHeldKeys() {
  const int16_t r = PutKeys();
  // The room goes with the run: a flush or an operation by another path
  // ends it, and the next run of inserts takes it again.
  if (HeldCount == 0) std::vector<uint8_t>().swap(Held);
  return r;
}

int16_t TBmxIndexFile::PutKeys() {
  if (HeldCount == 0 || PuttingHeld) return 0;
  const std::size_t size = StoredKeySize;
  const uint8_t* keys = Held.data();
  // Each entry: a key's place in the order in its upper half where the
  // tree's inline order gives one, its number among the held keys in the
  // lower half (keys of one value then keep the order they came in, that
  // of their records).
  std::vector<uint64_t> order(static_cast<std::size_t>(HeldCount));
  {
    // Sorted under the plan an operation compiles, as the tree compares.
    const TPlanScope planScope(*this);
    if (Order) {
      const uint64_t stamp = Order->KeyPlanStamp();
      if (stamp == 0 || stamp != KeptPlanStamp) {
        KeptPlanState = Order->CompileKeyPlan(Vector, Plan) ? PlanReady : NoPlan;
        if (KeptPlanState == PlanReady) KeptInlineOrder = InlineOrderOf(Plan);
        KeptPlanStamp = stamp;
      }
      PlanState = KeptPlanState;
    }
    if (PlanState == PlanReady && KeptInlineOrder.Kind != TBmxBTree::TInlineOrder::None) {
      for (uint32_t i = 0; i < uint32_t(HeldCount); ++i)
        order[i] = uint64_t(InlineRank(keys + i * size, KeptInlineOrder)) << 32 | i;
      std::sort(order.begin(), order.end());
    } else {
      for (uint32_t i = 0; i < uint32_t(HeldCount); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        bool ignored = true;
        return KeyLess(keys + uint32_t(a) * size, keys + uint32_t(b) * size, ignored);
      });
    }
  }
  PuttingHeld = true;
  // A key of its own: the operation that asked for the keys may hold its
  // key in a work key.
  std::vector<uint8_t>& work = HeldWork;
  work.resize(size);
  int16_t result = 0;
  std::size_t done = 0;
  for (; done < order.size(); ++done) {
    std::memcpy(work.data(), keys + uint32_t(order[done]) * size, size);
    result = Insert(work.data(), false);
    if (result < 0) break;
  }
  PuttingHeld = false;
  if (result < 0) {
    // The keys that did not go in stay held, in order, for another try.
    std::vector<uint8_t> rest((order.size() - done) * size);
    for (std::size_t i = done; i < order.size(); ++i)
      std::memcpy(rest.data() + (i - done) * size, keys + uint32_t(order[i]) * size, size);
    Held = std::move(rest);
    HeldCount = int32_t(order.size() - done);
    return result;
  }
  Held.clear();
  HeldCount = 0;
  return 0;
}

void TBmxIndexFile::DropHeldKeys() {
  HeldCount = 0;
  std::vector<uint8_t>().swap(Held);
}

int16_t TBmxIndexFile::AddIndexUnlessTied(uint8_t* key, const uint8_t* probe,
                                          const std::function<bool(const uint8_t*)>& tied) {
  if (!IsOpen || Bulk) return 4;
  bool unique = Tree->GetCompareFlag();
  const int16_t result = IndProc(key, opInsert, false, false, [&](TBmxBTree& t, uint8_t* k) {
    return WithTextLead(
        t, [&] { return t.InsertKeyCountedUnlessTied(probe, k, tied, CountOffset, UniqueOffset, unique); });
  });
  // Left alone: the flag stays as the lookup found it.
  if (result == 4) return 4;
  if (Tree->GetCompareFlag() != unique) SetIsUnique(Tree->GetCompareFlag());
  return result;
}

int16_t TBmxIndexFile::Load_Sorted(const uint8_t* keys, int32_t count, const std::function<void()>& pageMade) {
  if (!IsOpen) Open_Index();
  if (!IsOpen) return -1;
  if (HeldCount > 0) {
    if (const int16_t r = PutHeldKeys(); r < 0) return r;
  }
  // The comparisons of neighbouring keys clear the flag where two keys
  // differ only in their record numbers, as an insert's comparisons do.
  Tree->SetCompareFlag(GetIsUnique());
  const TPlanScope planScope(*this);
  // The same lock an insert of the bulk path takes.
  if (Locks) {
    const int16_t locked = Locks->AcquireIndexLock(false);
    if (locked != 0) return locked;
  }
  const int16_t r = Tree->LoadSorted(keys, count, pageMade);
  if (Locks) Locks->ReleaseIndexLock(false);
  if (r == 2) {
    if (Error) Error(err::ErrorWritingIndex, IndexName);
    return Tree->GetStatus() != 0 ? int16_t(-Tree->GetStatus()) : int16_t(-1);
  }
  if (r != 0) return 1;
  SetIsUnique(Tree->GetCompareFlag());
  SetItemCount(GetItemCount() + count);
  return 0;
}

int16_t TBmxIndexFile::Loesche_Index(uint8_t* key) {
  return IndProc(key, opDelete, true, false,
                 [this](TBmxBTree& t, uint8_t* k) { return WithTextLead(t, [&] { return t.DeleteKey(k); }); });
}

int16_t TBmxIndexFile::ReplaceKey(uint8_t* key, const uint8_t* newKey, bool fromPath) {
  return IndProc(key, opReplace, true, false, [this, newKey, fromPath](TBmxBTree& t, uint8_t* k) {
    return WithTextLead(t, [&] { return t.ReplaceKey(k, newKey, fromPath); });
  });
}

int16_t TBmxIndexFile::DeleteAndReplaceKey(uint8_t* key, uint8_t* oldKey, const uint8_t* newKey, int16_t& deleted) {
  bool reached = false;
  int16_t treeDeleted = 2;
  int16_t r = IndProc(oldKey, opReplace, true, false, [&](TBmxBTree& t, uint8_t* k) {
    reached = true;
    return WithTextLead(t, [&] { return t.DeleteAndReplaceKey(key, k, newKey, treeDeleted); });
  });
  // Not reached: an empty tree (1 for both keys) or a failure before it.
  if (!reached) {
    deleted = r;
    return r;
  }
  switch (treeDeleted) {
    case 0:
      deleted = 0;
      StoreItemCount(GetItemCount() - 1);
      break;
    case 1: deleted = 1; break;
    default:
      // The result carries the failure the delete met.
      if (r >= 0) r = -1;
      deleted = r;
      break;
  }
  return r;
}

int16_t TBmxIndexFile::DeleteKeys(const uint8_t* keys, int32_t count, int32_t& done) {
  done = 0;
  if (count <= 0) return 0;
  int64_t handled = 0, deleted = 0;
  const int16_t r = IndProc(nullptr, opDeleteRun, true, false, [&](TBmxBTree& t, uint8_t*) {
    return t.DeleteKeys(keys, count, handled, deleted);
  });
  // Keys deleted before a failure are gone all the same.
  if (deleted > 0) StoreItemCount(GetItemCount() - int32_t(deleted));
  // An empty tree holds none of them.
  done = r == 1 ? count : int32_t(handled);
  return r == 1 ? int16_t(0) : r;
}

int16_t TBmxIndexFile::ReplaceKeys(const uint8_t* oldKeys, const uint8_t* newKeys, int32_t count, int32_t& done,
                                   uint8_t* moved) {
  done = 0;
  if (count <= 0) return 0;
  // Out and in again leaves the count as it is, and the uniqueness flag
  // too where it is off already: the insert's comparisons only clear it.
  const bool moveInLeaf = !GetIsUnique();
  int64_t handled = 0;
  const int16_t r = IndProc(nullptr, opReplace, true, false, [&](TBmxBTree& t, uint8_t*) {
    return t.ReplaceKeys(oldKeys, newKeys, count, moveInLeaf, true, handled, moved);
  });
  done = int32_t(handled);
  return r;
}

int16_t TBmxIndexFile::Suche_Index(uint8_t* key) {
  return IndProc(key, opRead, true, false,
                 [this](TBmxBTree& t, uint8_t* k) { return WithTextLead(t, [&] { return t.FindKey(k, k); }); });
}

int16_t TBmxIndexFile::Erster_Index(uint8_t* key) {
  return IndProc(key, opRead, true, true, [](TBmxBTree& t, uint8_t* k) { return t.FirstKey(k); });
}

int16_t TBmxIndexFile::Letzter_Index(uint8_t* key) {
  return IndProc(key, opRead, true, true, [](TBmxBTree& t, uint8_t* k) { return t.LastKey(k); });
}

int16_t TBmxIndexFile::WalkKeys(uint8_t* key, bool after, const std::function<bool(const uint8_t*)>& visit) {
  const int16_t r =
      IndProc(key, opRead, true, false, [&](TBmxBTree& t, uint8_t* k) { return t.WalkKeys(k, after, visit); });
  return r == 1 ? int16_t(0) : r;
}

int16_t TBmxIndexFile::CountKeys(uint8_t* low, const uint8_t* high, int64_t& count) {
  count = 0;
  const int16_t r =
      IndProc(low, opRead, true, false, [&](TBmxBTree& t, uint8_t* k) { return t.CountKeys(k, high, count); });
  return r == 1 ? int16_t(0) : r;
}

int16_t TBmxIndexFile::Naechster_Index(uint8_t* key) {
  return IndProc(key, opRead, true, false, [](TBmxBTree& t, uint8_t* k) { return t.NextKey(k, k); });
}

int16_t TBmxIndexFile::Vorheriger_Index(uint8_t* key) {
  return IndProc(key, opRead, true, false, [](TBmxBTree& t, uint8_t* k) { return t.PrevKey(k, k); });
}

}  // namespace brenmox
