#pragma once
// TBmxIndexFile: one index of a relation. A B-tree file of keys computed
// from records (a 32-bit record number, then the key bytes), plus the
// index's definition, which lives in the B-tree's user data on page 0 (the
// layout is in docs/formats/brenmox-index-file.md).
//
// Every key operation opens the file on demand, takes the relation's table
// lock through the acquire and release callbacks for its duration, runs
// the B-tree operation and keeps the key count. The relation orders the
// keys: its comparison is the tree's compare function, and it clears the
// compare flag when it meets two keys with equal values, which the index
// keeps as its stored unique flag.
//
// Results of key operations: 0 done or found, 1 not found or no further
// key, negative an engine error (the B-tree's error number negated after
// the error callback was told 90 or 91 with the index name), or the lock
// callback's answer unchanged.
//
// An index file object belongs to one table and is used on its session's
// thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxbtree.h"
#include "brenmox/foundation/bmxservices.h"

namespace brenmox {

class TBmxEncryption;

enum TBmxIndexKind : uint8_t { tikUnknown, tikUser, tikTemporary, tikAdl, tikConstraint };

// Column number of an expression vector's first item, and the bits of an
// item's column field.
inline constexpr uint16_t IndexExpressionColumn = 0xFFFF;
inline constexpr uint16_t IndexDescendingBit = 0x8000;
inline constexpr uint16_t IndexVariableBit = 0x4000;
// The key size an expression index counts.
inline constexpr int32_t IndexExpressionKeySize = 256;

// Vector functions. Positions count from 1; a vector ends at its first
// item whose column is 0.
bool IsExpressionVector(std::span<const TIndexVectorItem> vector);
bool HasIndexFieldNo(std::span<const TIndexVectorItem> vector, uint16_t column);
uint16_t GetIndexFieldNo(std::span<const TIndexVectorItem> vector, int32_t position);
void SetIndexDescending(std::span<TIndexVectorItem> vector, int32_t position, bool descending);
// The sum of the byte counts up to the end or `lastPosition`; 256 for an
// expression index.
int32_t CalcIndexKeySize(std::span<const TIndexVectorItem> vector, int32_t lastPosition = 256);
// Items before the end (1 for an expression index).
int32_t CalcIndexLevelCount(std::span<const TIndexVectorItem> vector, int32_t lastPosition = 256);
// The stored key size: key size + 4.
int32_t CalcIndSize(std::span<const TIndexVectorItem> vector);
// Clears the key bytes after the record number.
void ClearIndexInfoKey(uint8_t* key, int32_t storedSize);
void CopyLongIndexInfo(uint8_t* target, const uint8_t* source, int32_t storedSize);

class IBmxKeyOrder;

// An index vector compiled for comparing keys: each item's kind, offset,
// flag byte and direction are resolved once, so that a comparison reads
// only the key bytes. It holds while the vector and the order's columns
// stay as they were: users compile it again for each operation.
struct TBmxKeyPlan {
  enum TKind : uint8_t { kpByte, kpInt16, kpInt32, kpInt64, kpDouble, kpTimeStamp, kpText, kpOther };
  struct TItem {
    int32_t Offset = 0;
    int32_t Size = 0;
    int32_t FlagPosition = 0;
    int16_t Type = 0;
    TKind Kind = kpOther;
    bool Nullable = false;
    bool Flagged = false;
    bool Descending = false;
  };
  static constexpr int32_t MaxItems = 16;
  std::array<TItem, MaxItems> Items{};
  int32_t Count = 0;
  int16_t Level = 0;
  // Texts collate with the built-in collation, not a loaded driver's.
  bool BuiltInCollation = false;
  IBmxKeyOrder* Order = nullptr;

  // The same answer as the order's IndexLess over the vector compiled.
  bool Less(const uint8_t* keyA, const uint8_t* keyB, bool& unique) const;
};

// An index's key made from a record by copying bytes: every item a column
// the key takes as it lies in the record (same type, same size), the items
// one after the other from the key's byte 4 on, so that the copies fill the
// key but for its record number. The relation compiles it
// (TBmxRelation::MakeIndexKey) and the index keeps it while the order's
// KeyPlanStamp stays.
struct TBmxKeyCopies {
  struct TItem {
    uint32_t From = 0;  // in the record
    uint32_t To = 0;    // in the key
    uint32_t Size = 0;
  };
  std::array<TItem, TBmxKeyPlan::MaxItems> Items{};
  int32_t Count = 0;
  // The record bytes the copies read up to.
  std::size_t RecordEnd = 0;
  // A text item, which a caret swap turns: the copies do not hold then.
  bool HasText = false;
  // False: the key is not made by copies alone.
  bool Usable = false;
  // The order's KeyPlanStamp the copies were compiled under (0: none).
  uint64_t Stamp = 0;
};

// The order of an index's keys, given by the relation that computes them.
class IBmxKeyOrder {
public:
  virtual ~IBmxKeyOrder() = default;
  // True when key A sorts before key B under `vector`; clears `unique` for
  // keys of equal values.
  virtual bool IndexLess(const uint8_t* keyA, const uint8_t* keyB, bool& unique,
                         const TLongIndexVector& vector) = 0;
  // Fills `plan` for `vector`; false leaves the comparisons to IndexLess.
  virtual bool CompileKeyPlan(const TLongIndexVector& vector, TBmxKeyPlan& plan) {
    (void)vector;
    (void)plan;
    return false;
  }
  // What the compiled plan depends on besides the vector (the columns,
  // the level, the collation), as a number that changes whenever any of
  // it may have: an index keeps its plan from operation to operation
  // while the number stays. 0: no plan is kept.
  virtual uint64_t KeyPlanStamp() { return 0; }
  // An item of a kind the plan leaves to the order: -1, 0 or 1, before
  // the item's direction is applied.
  virtual int32_t ComparePlanItem(const uint8_t* a, const uint8_t* b, const TBmxKeyPlan::TItem& item,
                                  int16_t level) {
    (void)a, (void)b, (void)item, (void)level;
    return 0;
  }
};

// The lock an index operation holds on its owner's records: called directly
// at every key operation, so that a lookup pays no call through a wrapper.
class IBmxIndexLocks {
public:
  virtual ~IBmxIndexLocks() = default;
  // 0, or the failure the operation answers.
  virtual int16_t AcquireIndexLock(bool forWrite) = 0;
  virtual void ReleaseIndexLock(bool forWrite) = 0;
  // A read needs no lock of its own: a read or write the owner counts
  // already holds the lock it would take, and its end would change nothing.
  virtual bool IndexReadCovered() { return false; }
};

class TBmxIndexFile {
public:
  using TErrorFunc = std::function<void(int16_t number, std::string_view text)>;

  static constexpr int32_t WorkKeyCount = 5;
  static constexpr int32_t UserDataSizeLow = 57;  // levels 1 to 3

  // The B-tree lives on `storage` (owned).
  explicit TBmxIndexFile(std::unique_ptr<TBmxClientStorage> storage);
  // A new B-tree on `storage`; name, file name, read-only and exclusive
  // flags and level copied from `other`.
  TBmxIndexFile(const TBmxIndexFile& other, std::unique_ptr<TBmxClientStorage> storage);
  ~TBmxIndexFile();
  TBmxIndexFile(const TBmxIndexFile&) = delete;
  TBmxIndexFile& operator=(const TBmxIndexFile&) = delete;

  // The locks, error callback and key order of the owning relation; without
  // locks the operations take none, without an order keys compare byte by
  // byte.
  void SetCallbacks(IBmxIndexLocks* locks, TErrorFunc error, IBmxKeyOrder* order);
  // Set while the owner holds its write lock around a record operation:
  // the reads and inserts of keys take no read lock of their own then (one
  // inside the held write lock would only count up and down). Operations
  // that take the write lock still take it.
  void SetOwnerWriting(bool writing) { OwnerWriting = writing; }
  // Key A before key B in the index's order (the order's IndexLess over the
  // index's vector). Inside a key operation, from a visitor of WalkKeys,
  // the comparison uses the plan the operation compiled.
  bool KeyLess(const uint8_t* keyA, const uint8_t* keyB, bool& unique);

  // Takes the vector: 0, or -61 at levels 1 to 3 for more than 10 items.
  // Sets the stored key size, level count, expression flag and text.
  int16_t SetIV(std::span<const TIndexVectorItem> vector);
  const TLongIndexVector& GetIV() const { return Vector; }
  // The copies that make this index's key from a record, as the relation
  // compiled them last (see TBmxKeyCopies); forgotten with the vector.
  TBmxKeyCopies& KeptKeyCopies() { return KeyCopies; }
  void SetKind(TBmxIndexKind kind) { Kind = kind; }
  TBmxIndexKind GetKind() const { return Kind; }
  // Primary (and unique), or unique. At levels 1 to 3 a unique index keeps
  // its mark in item 10 of the stored vector, so a vector of ten items is
  // refused there with -61 (it would lose its tenth item); else 0.
  int16_t SetPrimary();
  int16_t SetUnique();
  void SetVersion(int16_t level) { Tree->SetVersion(level); }
  int16_t GetVersion() const { return Tree->GetVersion(); }

  bool GetIsAutomatic() const { return Kind == tikAdl || Kind == tikConstraint; }
  bool GetMustBeUnique() const { return MustBeUnique || Primary; }
  bool GetPrimary() const { return Primary; }
  bool GetIsOpen() const { return IsOpen; }
  bool GetCalculated() const { return IsOpen && IsExpression; }
  bool GetIsExpression() const { return IsExpression; }
  const std::u16string& GetExpression() const { return Expression; }
  uint16_t GetFieldNo(int32_t position) const;
  bool GetAscending(int32_t position) const;
  // -1 when closed or out of range.
  int32_t GetByteCount(int32_t position) const;
  // 157 when closed or out of range.
  uint8_t GetColumnType(int32_t position) const;
  int32_t GetLevelCount() const { return LevelCount; }
  int32_t GetStoredKeySize() const { return StoredKeySize; }

  // The user data fields, read from and written to page 0 directly (they
  // live in the shared file); a setter writes only a changed value.
  bool GetIsUnique();
  void SetIsUnique(bool unique);
  int32_t GetItemCount();
  void SetItemCount(int32_t count);
  // For a bulk build that holds the table's lock throughout: the key count
  // and the unique flag are kept in memory until EndBulkUpdate writes them,
  // instead of being read and written on page 0 at every key.
  void BeginBulkUpdate();
  void EndBulkUpdate();

  // Creates the file: 0 or the B-tree's error negated.
  int16_t Erzeuge_Index(int32_t pageSize);
  // 0, -2 (file missing, unreadable or its definition damaged; the
  // open-failed mark is set, but for a read the file system failed, see
  // GetOpenReadFailed) or the lock callback's answer.
  int16_t Open_Index();
  // 0 or the B-tree's error negated.
  int16_t Schliesse_Index(bool flag = false);
  void Flush();
  void Undo();
  void Update();
  void UpdateDir();
  // Empties the tree; unique flag on, key count 0.
  void Clear_Index();
  int32_t UserDataSize() const;
  // Writes the stored key size into the definition (complete) or 0 in its
  // place: a build marks its file incomplete before the first key and
  // complete after the last page is written, so that a file left half-built
  // by a crash is refused when it is opened, never taken as complete.
  void SetDefinitionComplete(bool complete);
  void InitOffsets();
  // False for a stored definition that is damaged or does not fit the
  // tree; the index is then unusable.
  bool ReadUserData();
  void WriteUserData();

  int16_t Add_Index(uint8_t* key);
  int16_t Add_Index_Reg(uint8_t* key);
  // Add_Index of `key` held back: a copy waits in memory with the keys
  // held before it, and they go into the tree together, in the index's
  // order, when they would pass `limitBytes` (with their share of the
  // sort), when PutHeldKeys is called, and before any other operation on
  // the tree (GetBTree, the count and flag of the user data, a close, a
  // flush): every key lands where one Add_Index each would put it, and
  // a run of keys in order meets each page on its way once. An index that
  // refuses equal keys, a bulk update or a limit of 0 inserts at once.
  // 0, or the failure of putting in the keys held before `key` (`key` is
  // then not held, and the keys that did not go in stay held).
  int16_t HoldKey(const uint8_t* key, int64_t limitBytes);
  // Inserts the held keys in order: 0, or the first failing insert's
  // answer, the keys from it on staying held for another try.
  int16_t PutHeldKeys();
  bool HasHeldKeys() const { return HeldCount > 0; }
  // Add_Index of `key` for an index that refuses equal keys, checked in
  // the same tree operation (TBmxBTree::InsertKeyCountedUnlessTied): the
  // first key not below `probe` (`key` with record number 0) must not be
  // one `tied` holds equal to `key` in its values. 4 with nothing changed
  // where the check is left to a search of its own, else as Add_Index.
  int16_t AddIndexUnlessTied(uint8_t* key, const uint8_t* probe, const std::function<bool(const uint8_t*)>& tied);
  // `count` keys in the index's order, laid end to end, into an empty
  // index at once (TBmxBTree::LoadSorted), with the key count and the
  // uniqueness flag the inserts would leave: 0, 1 when the index was not
  // empty or the keys not ascending (nothing changed), < 0 failure.
  int16_t Load_Sorted(const uint8_t* keys, int32_t count, const std::function<void()>& pageMade = {});
  int16_t Loesche_Index(uint8_t* key);
  // `newKey` in the place of `key` when it sorts there (see
  // TBmxBTree::ReplaceKey): 0 done, 1 `key` is absent, 3 `newKey` belongs
  // elsewhere (nothing changed), below 0 failure. `fromPath` as there.
  int16_t ReplaceKey(uint8_t* key, const uint8_t* newKey, bool fromPath = true);
  // Loesche_Index(key), then ReplaceKey(oldKey, newKey) under one lock and
  // one access to the tree (TBmxBTree::DeleteAndReplaceKey): `deleted` gets
  // Loesche_Index's answer (negative when it failed, and then nothing is
  // replaced); the result is ReplaceKey's.
  int16_t DeleteAndReplaceKey(uint8_t* key, uint8_t* oldKey, const uint8_t* newKey, int16_t& deleted);
  // `count` keys laid end to end, each above the one before in the
  // index's order, out of the index under one lock (TBmxBTree::DeleteKeys:
  // the pages Loesche_Index leaves for each in turn, an absent key passed
  // over); the key count goes down by the keys deleted. 0 done, below 0
  // failure; `done` counts the keys dealt with before it.
  int16_t DeleteKeys(const uint8_t* keys, int32_t count, int32_t& done);
  // ReplaceKey for `count` pairs laid end to end, the old keys ascending,
  // under one lock (TBmxBTree::ReplaceKeys): a key of an inner page is
  // replaced in place where it keeps its place, and in an index that is not
  // unique, a new key that belongs elsewhere in its leaf moves there as
  // Loesche_Index and Add_Index would move it. `moved[i]` is 0 for a key
  // replaced in its leaf's place, 1 for one that a delete and an insert
  // take back. 0 all
  // done, 1 oldKeys[done] is absent, 3 newKeys[done] belongs elsewhere
  // (nothing changed for that pair), below 0 failure; `done` pairs before
  // it are done.
  int16_t ReplaceKeys(const uint8_t* oldKeys, const uint8_t* newKeys, int32_t count, int32_t& done,
                      uint8_t* moved);
  int16_t Suche_Index(uint8_t* key);
  int16_t Erster_Index(uint8_t* key);
  int16_t Letzter_Index(uint8_t* key);
  int16_t Naechster_Index(uint8_t* key);
  int16_t Vorheriger_Index(uint8_t* key);
  // The keys in order from the smallest not below `key` (above it with
  // `after`) until `visit` answers false, in one descent under one lock
  // (TBmxBTree::WalkKeys): 0 done, below 0 failure. `visit` copies what it
  // needs and reads no table while the walk runs.
  int16_t WalkKeys(uint8_t* key, bool after, const std::function<bool(const uint8_t* key)>& visit);
  // The number of keys from `low` to `high`, both included, under one lock
  // (TBmxBTree::CountKeys): 0 done, below 0 failure.
  int16_t CountKeys(uint8_t* low, const uint8_t* high, int64_t& count);

  // Work key 0 to 4: a buffer of the stored key size, made on first use
  // and freed at close.
  uint8_t* GetWorkInfo(int32_t number);

  void SetIndexName(std::string_view name) { IndexName.assign(name); }
  const std::string& GetIndexName() const { return IndexName; }
  void SetIndexFileName(std::string_view name) { IndexFileName.assign(name); }
  const std::string& GetIndexFileName() const { return IndexFileName; }
  void SetReadOnly(bool value) { ReadOnly = value; }
  bool GetReadOnly() const { return ReadOnly; }
  void SetExclusive(bool value) { Exclusive = value; }
  bool GetExclusive() const { return Exclusive; }
  void SetEncryption(TBmxEncryption* encryption) { Encryption = encryption; }
  // The damaged mark: set when the file cannot be opened or its stored
  // definition does not fit, cleared when the file is made anew.
  bool GetOpenFailed() const { return OpenFailed; }
  void SetOpenFailed(bool value) {
    OpenFailed = value;
    if (!value) DescriptionDamaged = false;
  }
  // The damaged mark of a file that was read whole but whose stored
  // definition does not fit the table: the table's row changes pass such
  // an index over (the repair makes it anew), where a file that could not
  // be read fails them.
  bool GetDescriptionDamaged() const { return DescriptionDamaged; }
  // Whether the last Open_Index failed because a read of the file failed
  // (the file may be whole): no damaged mark is set then.
  bool GetOpenReadFailed() const { return OpenReadFailed; }
  void MarkDescriptionDamaged() { OpenFailed = DescriptionDamaged = true; }
  void SetIsOpen(bool value) { IsOpen = value; }
  // The tree, with the held keys in it (a failure to put them in leaves
  // them held, for the next operation or flush to report).
  TBmxBTree& GetBTree() {
    if (HeldCount > 0) PutHeldKeys();
    return *Tree;
  }

private:
  // opDeleteRun writes and leaves the key count to its caller.
  enum TOperation { opRead = 0, opInsert = 1, opDelete = 2, opReplace = 3, opDeleteRun = 4 };
  // `treeOperation(tree, key)` under the owner's lock, with the key plan
  // compiled; an empty tree answers 1 without the lock, except to an
  // insert. `emptyFails`: the tree operation fails on an empty tree
  // instead of answering 1.
  template <class F>
  int16_t IndProc(uint8_t* key, TOperation operation, bool lockFlag, bool emptyFails, F&& treeOperation);
  int16_t Insert(uint8_t* key, bool lockFlag);
  // The key count written as it is (SetItemCount reads it first).
  void StoreItemCount(int32_t count);
  void ReadCountAndUnique(int32_t& count, bool& unique);
  void InstallCompare();
  void FreeWorkKeys();

  TBmxIndexKind Kind = tikUnknown;
  TLongIndexVector Vector{};
  bool MustBeUnique = false;
  uint16_t StoredKeySize = 0;
  bool IsExpression = false;
  int32_t LevelCount = 0;
  std::u16string Expression;
  std::array<std::vector<uint8_t>, WorkKeyCount> WorkKeys;
  int32_t UniqueOffset = 4;
  int32_t CountOffset = 0;
  std::string IndexName;
  std::string IndexFileName;
  bool ReadOnly = false;
  bool Exclusive = false;
  IBmxIndexLocks* Locks = nullptr;
  bool OwnerWriting = false;
  TErrorFunc Error;
  IBmxKeyOrder* Order = nullptr;
  // The vector compiled for the operation under way (see IndProc).
  static constexpr int8_t NoPlan = 0, PlanDue = 1, PlanReady = 2;
  // An operation's plan: due at its start, compiled at its first
  // comparison, dropped with the tree's inline order at its end.
  struct TPlanScope {
    TBmxIndexFile& File;
    explicit TPlanScope(TBmxIndexFile& file);
    ~TPlanScope();
    TPlanScope(const TPlanScope&) = delete;
    TPlanScope& operator=(const TPlanScope&) = delete;
  };
  // The tree's own order for a plan of one integer item (kind None for
  // any other plan).
  static TBmxBTree::TInlineOrder InlineOrderOf(const TBmxKeyPlan& plan);
  // The text the tree may compare by itself for a plan whose first item is
  // a text of the built-in collation (inactive for any other plan).
  static TBmxBTree::TTextLead TextLeadOf(const TBmxKeyPlan& plan);
  // Runs a tree operation (a lookup, an insert, a delete or a renumber)
  // with the text lead of the operation's plan set.
  template <class F>
  int16_t WithTextLead(TBmxBTree& tree, F&& operation);
  TBmxKeyPlan Plan;
  int8_t PlanState = NoPlan;
  // The plan as IndProc compiled it last, with its inline order, kept while
  // the order's KeyPlanStamp stays (0: none kept).
  uint64_t KeptPlanStamp = 0;
  int8_t KeptPlanState = NoPlan;
  TBmxBTree::TInlineOrder KeptInlineOrder;
  TBmxKeyCopies KeyCopies;
  TBmxEncryption* Encryption = nullptr;
  bool Primary = false;
  std::unique_ptr<TBmxBTree> Tree;
  bool IsOpen = false;
  bool OpenFailed = false;
  bool OpenReadFailed = false;
  bool DescriptionDamaged = false;
  bool Bulk = false;
  bool BulkUnique = true;
  int32_t BulkCount = 0;
  // Keys of HoldKey, laid end to end, and how many; set while they go in.
  std::vector<uint8_t> Held;
  std::vector<uint8_t> HeldWork;
  int32_t HeldCount = 0;
  bool PuttingHeld = false;
  // PutHeldKeys keeping the room for the next keys (a run that goes on).
  int16_t PutKeys();
  // Drops the held keys with the changes they belong to (Undo, Clear).
  void DropHeldKeys();
};

}  // namespace brenmox
