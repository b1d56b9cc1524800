#pragma once
// The query execution plan: a join tree whose leaves walk one relation each
// through the accessors of an evaluation context and whose inner nodes join
// two subtrees (cross product, inner, left, right or full outer join) by a
// link or an ON condition. Each FindNext puts every accessor of the plan on
// the next row combination that satisfies the plan's condition.
//
// Restart positions: when the condition fails because of the relation at
// position p (the plan's left-to-right order of leaves), every relation to
// the right of p reports exhaustion at once, so the next candidate advances
// p. Conditions answer their levels in the numbering of the context they
// were prepared against; the plan maps those to its own positions through
// the slots, so the two orders need not agree.
//
// A plan allocates nothing per row combination: the matched bits of a right
// or full outer join are made once per reset and grow only with the record
// numbers, and link and range keys live in buffers of the nodes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/sql/bmxsqlcommand.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxlocsess.h"

namespace brenmox::bmxsql {

class TBmxExpression;
class TBmxSearchCondition;
class TBmxQueryExecutionPlan;
class TBmxQueryRelationNode;

enum TBmxQueryBrowseMode : uint8_t { qbmNormal, qbmLog, qbmOuter };

// The join type seen from the other side (left and right outer exchange).
TBmxJoinType MirrorJoinType(TBmxJoinType type);

// Whether a temporary index pays for itself: reading `scanRows` records
// without it costs more than building it over `records` records (about four
// reads of the table, and a fixed cost for the index file that a small
// table never earns back).
bool TemporaryIndexPays(int64_t scanRows, int64_t records);

// What a range does to one of its bounds so that it holds exactly the rows
// of a condition over an integer column (see SetRangeDecides): nothing;
// starts above the value (x > c) or ends below it (x < c); starts at the
// column's smallest or ends at its largest value where the condition leaves
// that side open (so that the column's NULLs stay out).
enum class TBmxRangeStep : uint8_t { None, Above, Below, Smallest, Largest };

// Results of a node's FindNext.
inline constexpr int16_t QueryNodeReadFailed = 0;
inline constexpr int16_t QueryNodeRow = 1;
inline constexpr int16_t QueryNodeExhausted = 2;

class TBmxQueryExecNode {
public:
  explicit TBmxQueryExecNode(TBmxQueryExecutionPlan* plan) : Plan(plan) {}
  virtual ~TBmxQueryExecNode() = default;
  TBmxQueryExecNode(const TBmxQueryExecNode&) = delete;
  TBmxQueryExecNode& operator=(const TBmxQueryExecNode&) = delete;

  virtual std::unique_ptr<TBmxQueryExecNode> Clone(TBmxQueryExecutionPlan* plan) const = 0;
  virtual std::u16string GetExpressionText() = 0;
  virtual TBmxQueryRelationNode* FindRelation(uint16_t slot) = 0;
  // 0, or -1 when an index a node walks cannot be opened.
  virtual int16_t CheckIndexesOpen() = 0;
  virtual void DefineLink(uint16_t slot, int16_t indexNo, const TIndexVector& fields, uint16_t master) = 0;
  virtual bool HasLink(uint16_t a, uint16_t b) const = 0;
  virtual bool SetLink(TBmxJoinType type, uint16_t a, const TIndexVector& fieldsB, const TIndexVector& fieldsA,
                       uint16_t b) = 0;
  virtual bool SetFixedRecord(uint16_t slot, int32_t recordNo) = 0;
  virtual bool SetFilter(uint16_t slot, int16_t indexNo, const TBmxLongIndexInfo& high,
                         const TBmxLongIndexInfo& low) = 0;
  // Takes the expressions out of `bounds` when it takes the setting.
  virtual bool SetIndexRange(uint16_t slot, int16_t indexNo,
                             std::vector<std::unique_ptr<TBmxExpression>>& bounds) = 0;
  // `condition` holds exactly for the keys of the slot's range when the
  // bounds of its first `positions` index columns all come out as integers
  // that the columns can hold, each bound moved as `steps` says (two per
  // index column, in the order of the range's bounds; see RangeDecides).
  virtual bool SetRangeDecides(uint16_t slot, int32_t positions, const TBmxSearchCondition* condition,
                               const std::vector<TBmxRangeStep>& steps) {
    (void)slot, (void)positions, (void)condition, (void)steps;
    return false;
  }
  virtual bool SetIndex(uint16_t slot, int16_t indexNo) = 0;
  virtual bool SetFulltextResult(uint16_t slot, std::shared_ptr<TBmxFulltextResult> result) = 0;
  virtual void DefineLinks() {}
  virtual void GetRltnIdxVector(std::vector<uint16_t>& slots) const = 0;
  virtual int32_t CalcRltnVectorIdx(int32_t n) = 0;
  virtual void Initialize() = 0;
  virtual void Reset() = 0;
  virtual void ToBot() = 0;
  virtual int16_t FindNext(int16_t restart) = 0;
  // Lets go of what the run built for itself (the key tables of joins).
  virtual void EndRun() {}
  virtual bool IsRelation() const { return false; }

  void SwitchMode(TBmxQueryBrowseMode mode);
  TBmxQueryBrowseMode GetMode() const { return Mode; }
  int32_t GetPosition() const { return Position; }
  int32_t GetCounter() const { return Counter; }
  TBmxBitArray* GetMatchedBits() const { return MatchedBits.get(); }

protected:
  int32_t Position = 0;
  std::unique_ptr<TBmxBitArray> MatchedBits;
  TBmxQueryBrowseMode Mode = qbmNormal;
  int32_t Counter = 0;
  TBmxQueryExecutionPlan* Plan;
};

class TBmxQueryRelationNode : public TBmxQueryExecNode {
public:
  // Index settings.
  static constexpr int16_t KeepOrder = -3;
  static constexpr int16_t MarkOrder = -2;
  static constexpr int16_t RecordOrder = -1;

  TBmxQueryRelationNode(TBmxQueryExecutionPlan* plan, TBmxLocalSession* session, TBmxAccessor* accessor);
  ~TBmxQueryRelationNode() override;

  std::unique_ptr<TBmxQueryExecNode> Clone(TBmxQueryExecutionPlan* plan) const override;
  std::u16string GetExpressionText() override;
  TBmxQueryRelationNode* FindRelation(uint16_t slot) override { return slot == Slot() ? this : nullptr; }
  int16_t CheckIndexesOpen() override;
  void DefineLink(uint16_t slot, int16_t indexNo, const TIndexVector& fields, uint16_t master) override;
  bool HasLink(uint16_t, uint16_t) const override { return false; }
  bool SetLink(TBmxJoinType, uint16_t, const TIndexVector&, const TIndexVector&, uint16_t) override { return false; }
  bool SetFixedRecord(uint16_t slot, int32_t recordNo) override;
  bool SetFilter(uint16_t slot, int16_t indexNo, const TBmxLongIndexInfo& high, const TBmxLongIndexInfo& low) override;
  bool SetIndexRange(uint16_t slot, int16_t indexNo, std::vector<std::unique_ptr<TBmxExpression>>& bounds) override;
  bool SetRangeDecides(uint16_t slot, int32_t positions, const TBmxSearchCondition* condition,
                       const std::vector<TBmxRangeStep>& steps) override;
  bool SetIndex(uint16_t slot, int16_t indexNo) override;
  bool SetFulltextResult(uint16_t slot, std::shared_ptr<TBmxFulltextResult> result) override;
  void GetRltnIdxVector(std::vector<uint16_t>& slots) const override { slots.push_back(Slot()); }
  int32_t CalcRltnVectorIdx(int32_t n) override { return Position = n; }
  void Initialize() override {}
  void Reset() override;
  void ToBot() override;
  int16_t FindNext(int16_t restart) override;
  void EndRun() override {
    KeyTable = TKeyTable{};
    Entries.Walking = false;
    ReleaseHeldRecords();
  }
  bool IsRelation() const override { return true; }
  // Since the last reset the node walks every record of its relation in
  // record order: no index, range, link, marks, filter or fixed record.
  bool WalksWholeInRecordOrder() const;
  // Since the last reset the node walks an index range of its relation from
  // its start: no link, marks, filter, fixed record or full-text hits.
  bool WalksIndexRange() const;

  uint16_t Slot() const { return Accessor->GetRltnIdx(); }
  TBmxAccessor* GetAccessor() const { return Accessor; }
  int16_t GetIndex() const { return Index; }
  // The index whose order the node's records come in, -1 when none does
  // (record order, marks, a fixed record, full-text hits).
  int16_t GetOrderIndex() const {
    return Index >= 0 && FixedRecord <= 0 && !FulltextResult && Mode == qbmNormal ? Index : -1;
  }
  // Since the last reset every record the node walks satisfies
  // `condition`: the range set from this run's bounds decides it exactly.
  bool RangeDecides(const TBmxSearchCondition* condition) const {
    return condition && condition == DecidedCondition && RangeExact && FixedRecord <= 0 && !FulltextResult &&
           Mode == qbmNormal;
  }
  // The bytes of the record the last FindNext found, as the step through
  // the index checked them (see TBmxAccessor::CheckIndexRecord); nullptr
  // when it checked none. Valid until the relation is used again.
  const uint8_t* GetCheckedBytes() const { return CheckedBytes; }

private:
  // Sets the range the bound expressions give on the index.
  void ResetRange(TBmxRelation* relation, const TBmxIndexFile& index);
  // Sets the range of the link master's current record on the index.
  void ResetLink();

  TBmxLocalSession* Session;
  TBmxAccessor* Accessor;
  const uint8_t* CheckedBytes = nullptr;
  int16_t Index = KeepOrder;
  TBmxLongIndexInfo LowKey;
  TBmxLongIndexInfo HighKey;
  int32_t FixedRecord = 0;
  std::vector<std::unique_ptr<TBmxExpression>> RangeExpressions;
  std::shared_ptr<TBmxFulltextResult> FulltextResult;
  uint16_t LinkMaster = 0;
  TIndexVector LinkFields{};
  // The master's link values match no record (null, or no master record).
  bool LinkEmpty = false;
  // Scratch of the bound values, kept to allocate nothing per reset.
  std::vector<TBmxVariant> Values;
  std::vector<TBmxVariant> LowerValues;
  // Per index column: its two bounds are one plain value.
  std::vector<bool> SameBounds;
  // Per index column: its bound as a column of another relation (nullptr
  // for any other bound), found at the first reset.
  std::vector<const TBmxSimpleFactor*> BoundColumns;
  bool BoundColumnsKnown = false;
  // The record the key of such bounds is made from.
  std::vector<uint8_t> KeyRecord;
  // The key of an equality join of integer columns stored alike, learnt at
  // the first reset of a run: every further outer row of the run only
  // copies its columns' bytes into the key.
  struct TKeyCopy {
    TBmxAccessor* Source = nullptr;
    int32_t SourceRecordSize = 0;
    uint32_t From = 0;      // the column's bytes in the outer record
    uint32_t Size = 0;      // its data bytes
    int32_t FromNull = -1;  // its null byte in the outer record, -1 for none
    bool NullByte = false;  // the key item ends with a null byte
    uint32_t ItemSize = 0;
  };
  struct TKeyPlan {
    uint64_t RunNo = 0;  // 0: none
    TBmxRelation* Relation = nullptr;
    int32_t RecordSize = 0;
    std::size_t KeySize = 0;
    bool Exact = false;
    std::vector<TKeyCopy> Columns;
  } KeyPlan;
  // Resets the range of such a join for the current outer row by the run's
  // key plan; false where the plan does not hold or a bound is NULL.
  bool ResetKeyFromPlan();
  // The entries of the index such a join looks up, read once in index
  // order when the run's lookups come to a 32nd of the relation's
  // records: every further outer row finds its entries here instead of
  // descending the index, and its records are read as the index walk
  // reads them (each checked against its entry). Only where the key is
  // the plan's items alone, under the run's read lock, and up to
  // kKeyTableBytes; a change of the index drops it, and so does the end of
  // the run (EndRun).
  //
  // The key of one integer column of up to four bytes keeps 8 bytes per
  // entry (the compact form): its value, made unsigned so that the order
  // of the index is that of the numbers, above the record number, in
  // index order, found by a search of the sorted values through a
  // directory of their leading bits. Entries of NULL keys are left out, as
  // no key of an outer row (never NULL here) equals them. Any other key
  // keeps its items, record numbers and a hash table of its distinct keys.
  struct TKeyTable {
    uint64_t RunNo = 0;  // the run it belongs to; 0 none
    int64_t Lookups = 0;
    int64_t Threshold = 0;  // the lookups after which the table is made
    bool Made = false;
    bool Refused = false;  // not to be made in this run
    uint64_t ChangeCount = 0;  // the index file's at the time it was read
    std::size_t ItemBytes = 0;
    std::vector<uint8_t> Items;    // per entry, in index order
    std::vector<int32_t> Records;  // per entry
    std::vector<int32_t> Slots;    // the first entry of each distinct key, -1 empty
    // The compact form: data bytes of the column (1, 2 or 4; 0 when the
    // table is not compact), whether its item ends with a null byte.
    uint32_t CompactBytes = 0;
    bool CompactNullByte = false;
    std::vector<uint64_t> Pairs;  // value << 32 | record number, per entry
    // Entries that follow from their place alone, kept in no pair: while
    // the index holds each value from the first on once, at the record
    // numbers from the first on (a key numbered as its records were
    // added), entry e is First + e at record ImpliedRecord + e. Pairs is
    // then empty; it holds every entry once one breaks the rule.
    std::size_t Implied = 0;
    uint32_t ImpliedRecord = 0;
    std::size_t Count() const { return Pairs.empty() ? Implied : Pairs.size(); }
    uint64_t PairAt(std::size_t e) const {
      return Pairs.empty() ? (uint64_t(First) + e) << 32 | (uint64_t(ImpliedRecord) + e) : Pairs[e];
    }
    // Per group of values (value - First) >> Shift: its first entry; one
    // more at the end.
    std::vector<uint32_t> Directory;
    uint32_t First = 0;
    uint32_t Shift = 0;
    // As many entries as values from the first to the last: the entry of a
    // value is first looked for at its distance from the first.
    bool Dense = false;
    // The outer row's walk: the next entry, -1 when none is left; the
    // value it looks for in the compact form.
    bool Walking = false;
    int32_t Next = -1;
    uint32_t Value = 0;
  } KeyTable;
  static constexpr std::size_t kKeyTableBytes = std::size_t(8) << 20;
  // Where the key table is made and no batches serve the run (see
  // TOuterBatch), the inner records it leads to are read
  // from the first on in one pass, as many as kHeldRecordBytes hold: the
  // relation serves them as records read ahead (ReadAheadRun), under its
  // own rules, instead of a page read at random for nearly every outer
  // row once the relation outgrows the cache. Given back at the end of
  // the run. No more than twice the session's cache limit
  // (HeldRecordBytes): what a run holds beside the cache follows it.
  static constexpr std::size_t kHeldRecordBytes = std::size_t(8) << 20;
  std::size_t HeldRecordBytes() const;
  TBmxRelation* HeldRelation = nullptr;
  void ReleaseHeldRecords();
  // Where the outer relation of such a run is walked whole in record
  // order, the inner records are read a batch at a time instead: the outer
  // records next in turn are looked at (CopyStoredRecords), the inner
  // records their keys lead to are found in the key table and read in file
  // order (ReadAheadSet), as many as BatchBytes hold, the outer rows'
  // order untouched. Each batch meets every page of the inner relation
  // once at most, where reads at random would miss the cache for nearly
  // every outer row. The batches hold half the cache's size; half of that
  // is lent from the cache's limit while they run (LentCache, given back
  // with the records), so that what the run holds beside the cache is a
  // quarter of its size. (A loan of all of it leaves the statements after
  // the join too few of the pages they read.)
  struct TOuterBatch {
    bool On = false;
    TBmxAccessor* Source = nullptr;  // the outer relation's accessor
    // The outer records whose inner records are held: First to End - 1.
    int32_t First = 0;
    int32_t End = 0;
    std::vector<uint8_t> Outer;    // outer records looked at, a part at a time
    std::vector<int32_t> Numbers;  // the inner records of the batch being made
    std::vector<uint64_t> Taken;   // a bit per inner record, set for those taken
  } Batch;
  static constexpr std::size_t kOuterPartBytes = std::size_t(64) << 10;
  // The bytes a batch holds, fixed when the batches start (the limit is
  // lower while they run).
  std::size_t BatchLimit = 0;
  int64_t LentCache = 0;
  std::size_t BatchBytes() const;
  // Whether batches serve the run whose key table was just made.
  bool StartBatches(TBmxRelation& relation);
  // Before the current outer row's entries are looked up: the next batch
  // once the outer walk left the last one.
  void FollowOuter();
  void MakeBatch(int32_t from);
  // Whether the current outer row's entries come from the key table
  // (made here when it pays): then KeyTable.Next is set.
  bool UseKeyTable(TBmxRelation& relation);
  // Where no key table serves the run (yet), the entries of the current
  // outer row's key, read in one walk of the index at its reset: the
  // entries whose items are the key's, in index order, up to kMostEntries.
  // The rows are then taken entry by entry as from the key table, without
  // the steps of the index range (its bound compared at every step, the
  // keys read ahead kept for the next step); a join partner without
  // entries is done at once. Only under the run's read lock. The rest of
  // a key of more entries, and the rest of the range after a change of
  // the index since the walk, are left to the accessor's own steps from
  // the entry the node stands on.
  struct TEntryWalk {
    bool Walking = false;
    bool More = false;  // the key has entries beyond those taken
    std::size_t Next = 0;
    TBmxIndexFile* Index = nullptr;
    uint64_t ChangeCount = 0;  // the index file's right after the walk
    std::vector<int32_t> Records;  // per entry, in index order
    std::vector<uint8_t> From;     // the key the walk starts at
  } Entries;
  static constexpr std::size_t kMostEntries = 64;
  // Reads the entries of the key in LowKey (see TEntryWalk): false, with
  // nothing set, where the accessor's steps are to walk the range.
  bool WalkEntries(TBmxRelation& relation);
  // The next row of such a walk (see FindNext); -1 where the accessor
  // goes on by itself (the key's further entries, a changed index).
  int16_t NextFromEntries();
  bool MakeKeyTable(TBmxRelation& relation, TBmxIndexFile& index);
  // The compact form of the key table, false where the key or the index
  // order does not allow it.
  bool MakeCompactKeyTable(TBmxRelation& relation, TBmxIndexFile& index);
  // The first entry whose items are `items`, -1 when none is.
  int32_t FindKeyEntry(const uint8_t* items);
  // The next row of the key table's walk (see FindNext).
  int16_t NextFromKeyTable();
  // Makes LowKey from the bytes of the columns bounding every column of
  // the index; false where a bound is not such a column, is NULL or is
  // stored otherwise than its index column.
  bool KeyFromBoundColumns(TBmxRelation& relation, const TLongIndexVector& vector, std::size_t columns,
                           std::size_t keySize);
  // Leading index columns whose bounds decide the search condition, 0
  // when they do not; whether this run's bounds did (see ResetRange).
  int32_t DecidingPositions = 0;
  const TBmxSearchCondition* DecidedCondition = nullptr;
  // Per bound of the range: how the deciding columns' bounds are moved.
  std::vector<TBmxRangeStep> RangeSteps;
  bool RangeExact = false;
};

class TBmxQueryOperatorNode : public TBmxQueryExecNode {
public:
  TBmxQueryOperatorNode(TBmxQueryExecutionPlan* plan, std::unique_ptr<TBmxQueryExecNode> left,
                        std::unique_ptr<TBmxQueryExecNode> right);

  std::unique_ptr<TBmxQueryExecNode> Clone(TBmxQueryExecutionPlan* plan) const override;
  std::u16string GetExpressionText() override;
  TBmxQueryRelationNode* FindRelation(uint16_t slot) override;
  int16_t CheckIndexesOpen() override;
  void DefineLink(uint16_t slot, int16_t indexNo, const TIndexVector& fields, uint16_t master) override;
  bool HasLink(uint16_t a, uint16_t b) const override;
  bool SetLink(TBmxJoinType type, uint16_t a, const TIndexVector& fieldsB, const TIndexVector& fieldsA,
               uint16_t b) override;
  bool SetFixedRecord(uint16_t slot, int32_t recordNo) override;
  bool SetFilter(uint16_t slot, int16_t indexNo, const TBmxLongIndexInfo& high, const TBmxLongIndexInfo& low) override;
  bool SetIndexRange(uint16_t slot, int16_t indexNo, std::vector<std::unique_ptr<TBmxExpression>>& bounds) override;
  bool SetRangeDecides(uint16_t slot, int32_t positions, const TBmxSearchCondition* condition,
                       const std::vector<TBmxRangeStep>& steps) override;
  bool SetIndex(uint16_t slot, int16_t indexNo) override;
  bool SetFulltextResult(uint16_t slot, std::shared_ptr<TBmxFulltextResult> result) override;
  void DefineLinks() override;
  void GetRltnIdxVector(std::vector<uint16_t>& slots) const override;
  int32_t CalcRltnVectorIdx(int32_t n) override;
  void Initialize() override;
  void Reset() override;
  void ToBot() override;
  int16_t FindNext(int16_t restart) override;
  void EndRun() override {
    Left->EndRun();
    Right->EndRun();
  }

  bool IsLeftOuter() const { return JoinType == tjtLeftOuterJoin || JoinType == tjtFullOuterJoin; }
  bool IsRightOuter() const { return JoinType == tjtRightOuterJoin || JoinType == tjtFullOuterJoin; }
  TBmxJoinType GetJoinType() const { return JoinType; }
  void SetJoin(TBmxJoinType type, TBmxSearchCondition* on) {
    JoinType = type;
    OnCondition = on;
  }
  // Sets the link with A in the left and B in the right subtree; false
  // when the two do not lie one in each.
  bool AssignLink(uint16_t a, const TIndexVector& fieldsA, uint16_t b, const TIndexVector& fieldsB, bool mirror,
                  TBmxJoinType type);
  const TBmxSearchCondition* GetOnCondition() const { return OnCondition; }
  TBmxQueryExecNode* GetLeft() const { return Left.get(); }
  TBmxQueryExecNode* GetRight() const { return Right.get(); }

private:
  int16_t FindNextRight(int16_t restart);

  std::unique_ptr<TBmxQueryExecNode> Left;
  std::unique_ptr<TBmxQueryExecNode> Right;
  TBmxJoinType JoinType = tjtNone;
  uint16_t LeftLinkRelation = 0;
  uint16_t RightLinkRelation = 0;
  TIndexVector LeftLinkFields{};
  TIndexVector RightLinkFields{};
  TBmxSearchCondition* OnCondition = nullptr;
  // The last row was a preserved left row with the right side on no
  // record: the next row comes from the left.
  bool NullExtended = false;
};

class TBmxQueryExecutionPlan : public brenmox::TBmxQueryExecutionPlan {
public:
  explicit TBmxQueryExecutionPlan(TBmxLocalSession* session);
  TBmxQueryExecutionPlan(const TBmxQueryExecutionPlan& source);
  ~TBmxQueryExecutionPlan() override;
  TBmxQueryExecutionPlan& operator=(const TBmxQueryExecutionPlan&) = delete;

  // --- Building ------------------------------------------------------------------
  void BeginBuild(TBmxDbContext* context);
  // The stack index of the new node. Raises when the context has no
  // accessor for the slot.
  int32_t AddRelation(uint16_t slot);
  void AddOperator(TBmxJoinType type, TBmxSearchCondition* on);
  // Raises "Invalid link" unless A and B lie one in each subtree.
  void AddOperator(TBmxJoinType type, uint16_t a, const TIndexVector& fieldsB, const TIndexVector& fieldsA,
                   uint16_t b);
  void EndBuild();
  void InitFromAdlModel(TBmxAdlModel* model, TBmxDbContext* context, const TBmxRltnIdxSet& slots) override;
  void InitFromRelation(TBmxDbContext* context, uint16_t slot);
  void InitFromRelationSet() {}
  void InitFromStaticLinks() {}
  void Optimize() {}

  // --- Settings ------------------------------------------------------------------
  bool SetFilter(uint16_t slot, int16_t indexNo, const TBmxLongIndexInfo& high, const TBmxLongIndexInfo& low);
  bool SetIndex(uint16_t slot, int16_t indexNo);
  bool SetIndexRange(uint16_t slot, int16_t indexNo, std::vector<std::unique_ptr<TBmxExpression>> bounds);
  // The planner found that the range of the slot decides `condition`, the
  // search condition of a plan of that relation alone or of a join whose
  // outermost relation it is (a condition of that relation alone), or the
  // ON condition of the join whose right side it is: runs whose bounds
  // allow it skip the condition (see TBmxQueryRelationNode::RangeDecides).
  // `steps` moves the bounds of strict and open sides (see TBmxRangeStep);
  // empty for none.
  bool SetRangeDecides(uint16_t slot, int32_t positions, const TBmxSearchCondition* condition,
                       std::vector<TBmxRangeStep> steps = {});
  // The relation every other one of the plan is joined to from the
  // outside: the left side of the left sides; nullptr for none. With
  // `rowsOnly` also nullptr when a right or full outer join may pair a
  // record of the others with none of it.
  const TBmxQueryRelationNode* GetOutermostRelation(bool rowsOnly) const;
  // The ON condition of the join whose right side is the relation of the
  // slot; nullptr for none.
  const TBmxSearchCondition* GetJoinCondition(uint16_t slot) const;
  // Search and ON conditions evaluated since the plan was last reset (for
  // tests).
  int32_t GetConditionCount() const { return ConditionCount; }
  void CountCondition() { ++ConditionCount; }
  bool SetFulltextResult(uint16_t slot, std::shared_ptr<TBmxFulltextResult> result);
  void SetFixedRecord(uint16_t slot, int32_t recordNo) override { SetFixedRecordFor(slot, recordNo); }
  bool SetFixedRecordFor(uint16_t slot, int32_t recordNo);
  bool SetLink(TBmxJoinType type, uint16_t a, const TIndexVector& fieldsB, const TIndexVector& fieldsA, uint16_t b);
  // The WHERE condition, not owned, prepared against the plan's context as
  // it stands at this call (its levels are read in that order).
  void SetSearchCondition(TBmxSearchCondition* condition);
  // Compiled native condition code; empty accepts every combination.
  void SetConditionCode(std::string code) { ConditionCode = std::move(code); }
  // Restart skipping is on unless turned off here.
  void SetRestartSkipping(bool on) { RestartSkipping = on; }

  // --- Running -------------------------------------------------------------------
  void Initialize();
  void Reset() override;
  // Counts the plan's resets: what a node learns within one run (the same
  // relations, columns and indexes under the run's locks) is kept while
  // this stays.
  uint64_t GetRunNo() const { return RunNo; }
  // The node that walks the relation in `slot`, nullptr for none.
  TBmxQueryRelationNode* FindRelationNode(uint16_t slot) const { return Root ? Root->FindRelation(slot) : nullptr; }
  // After the run's last FindNext: lets go of what the nodes built for
  // this run alone.
  void EndRun() {
    if (Root) Root->EndRun();
  }
  bool FindNext() override;
  // Negative when the current combination qualifies, else the plan
  // position of the relation that must advance (0 when unknown).
  int16_t EvaluateSearchCondition();
  // For a plan of one relation: the bytes of the record the last FindNext
  // found where the step that found it checked them and nothing read the
  // relation since (no condition evaluated); else nullptr. Valid until the
  // relation is used again.
  const uint8_t* GetFoundBytes() const;
  // Instead of FindNext after a reset, for a plan of one relation walked
  // whole in record order whose condition is made of predicates decided
  // on the row's bytes, joined by AND and OR: calls `row` with the number of every record that
  // qualifies, in the order FindNext finds them, until it answers false.
  // The records are read straight from the relation, without moving its
  // cursor (which stays where the reset left it). 1 when done, 0 when the
  // plan is not of that kind (nothing was read), else a negative error.
  // `row` also gets the record's bytes, which last until it returns. With
  // `whole`, a plan with no condition at all is walked too (every record
  // qualifies). With `writes`, `row` may write the record it is handed
  // (that one alone, keeping its number) and read the relation: the
  // records read ahead are then walked in a copy of their own, which the
  // relation's next reads leave as it was.
  int16_t ScanRecordBytes(const std::function<bool(int32_t recordNo, const uint8_t* bytes)>& row,
                          bool whole = false, bool writes = false);
  // Instead of FindNext after a reset, for a plan of one relation walked
  // over an index range whose bounds decide its condition (or that has
  // none): calls `row` with the number and the bytes of every record of the
  // range, in the order FindNext finds them, until it answers false (see
  // TBmxAccessor::WalkRange). 1 when done, 0 when the plan is not of that
  // kind (nothing found); a failed read raises its error as FindNext does.
  int16_t ScanIndexRange(const std::function<bool(int32_t recordNo, const uint8_t* bytes)>& row);
  TBmxAccessor* GetAccessor(uint16_t slot) override;
  int32_t GetRltnCount() const;
  uint16_t GetRltnIdx(int32_t i) const;
  TBmxRltnIdxSet GetRltnIdxSet() const;
  // -1 for a slot that is not in the plan.
  int32_t GetRltnPos(uint16_t slot) const;
  // The index in whose order a plan of one relation finds its rows, -1
  // for none (several relations, or not an index order).
  int16_t GetDeliveredOrderIndex() const;
  bool HasLink(uint16_t a, uint16_t b) const { return Root && Root->HasLink(a, b); }
  std::u16string GetExpressionText() const { return Root ? Root->GetExpressionText() : std::u16string(); }
  int32_t GetCandidateCount() const { return CandidateCount; }
  // A node whose read failed tells the plan why (a negative result and the
  // detail); FindNext raises it instead of ending as if the rows ran out.
  void NoteReadFailure(int16_t result, std::string detail) {
    ReadFailure = result;
    ReadFailureDetail = std::move(detail);
  }
  const std::vector<uint16_t>& GetRelationVector() const { return RelationVector; }
  TBmxDbContext* GetContext() const { return Context; }
  TBmxLocalSession* GetSession() const { return Session; }
  // Keeps a temporary index the plan reads from being dropped by another
  // statement that runs out of index numbers, until the plan goes. Raises
  // when the index is gone.
  void HoldIndex(TBmxRelation* relation, int16_t indexNo);
  // A temporary index over `vector` that would bound the relation of
  // `slot` by `bounds` (two per item, as SetIndexRange takes them), made
  // by the run at which it pays: until then each run reads the relation
  // whole.
  void DeferIndexRange(uint16_t slot, TBmxRelation* relation, const TLongIndexVector& vector,
                       std::vector<std::unique_ptr<TBmxExpression>> bounds);
  // Called at the start of each run: makes the deferred indexes that pay
  // by now and sets their ranges. An index that cannot be made leaves its
  // relation read whole.
  void MakeDeferredIndexes();
  bool HasDeferredIndexes() const { return !Deferred.empty(); }

private:
  struct THeldIndex {
    TBmxRelation* Relation;
    uint8_t IndexNo;
    std::string Name;
  };
  void ReleaseIndexes();
  struct TDeferredIndex {
    uint16_t Slot = 0;
    TBmxRelation* Relation = nullptr;
    TLongIndexVector Vector{};
    std::vector<std::unique_ptr<TBmxExpression>> Bounds;
    // Records read whole so far.
    int64_t Scanned = 0;
  };
  std::vector<TDeferredIndex> Deferred;

  TBmxLocalSession* Session;
  std::vector<THeldIndex> HeldIndexes;
  std::unique_ptr<TBmxQueryExecNode> Root;
  std::vector<std::unique_ptr<TBmxQueryExecNode>> BuildStack;
  std::string ConditionCode;
  TBmxSearchCondition* Condition = nullptr;
  // The context's order when the condition was set: its levels index it.
  TBmxDbContext::TOrder ConditionOrder{};
  int32_t ConditionOrderCount = 0;
  TBmxDbContext* Context = nullptr;
  int16_t RestartPosition = 0;
  uint64_t RunNo = 0;
  bool RestartSkipping = true;
  // The condition's levels can be read as plan positions.
  bool LevelsFollowPlan = false;
  std::vector<uint16_t> RelationVector;
  int32_t CandidateCount = 0;
  int32_t ConditionCount = 0;
  // A condition was evaluated on the combination FindNext found last.
  bool ConditionRan = false;
  int16_t ReadFailure = 0;
  std::string ReadFailureDetail;
};

// Makes the plans of the session services.
void RegisterBmxQueryPlan();

}  // namespace brenmox::bmxsql
