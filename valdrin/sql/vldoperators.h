#pragma once
// The relational operators that run a query: a tree whose leaves read
// tables through table components and whose inner nodes (joins, set
// operations, table expressions, grouping, TOP) navigate their inputs row
// by row until they are materialised into a temporary table of their own.
// The SELECT builder makes the tree; the cursor command executes its root
// and hands out the root's result table.
//
// Every operator describes its output columns by field links: a column of
// a data set, a column of an input operator, or an expression the link
// owns. Column names are compared ignoring case.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/dbtypes.h"
#include "platform/variant.h"
#include "valdrin/components/vldadvdefs.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/foundation/vldvariant.h"
#include "valdrin/sql/expression/vldexpressions.h"
#include "valdrin/sql/expression/vldrelationaloperator.h"
#include "valdrin/sql/expression/vldselectlist.h"

namespace valdrin {

class TVldDataSet;
class TVldDatabase;
class TVldTable;
class TVldLocalCursor;


class TVldAO;

// One output column of an operator.
struct TVldFieldLink {
  std::string Name;
  std::string DisplayName;  // empty: the name
  TVldAdvancedFieldType FieldType = aftUnknown;
  uint32_t Precision = 0;
  uint32_t Size = 0;
  TCompressionAlgorithm BlobCompressionAlgorithm = caNone;
  uint8_t BlobCompressionMode = 0;
  uint32_t BlobBlockSize = 0;
  TVldAO* SourceAO = nullptr;
  TVldDataSet* SourceDataSet = nullptr;
  bool Hidden = false;
  int32_t FieldNo = -1;
  bool IsExpression = false;
  bool IsAggregated = false;
  std::unique_ptr<vldexpressions::TVldExpression> Expression;
};

class TVldAO : public TVldRelationalOperator {
public:
  ~TVldAO() override;
  TVldAO(const TVldAO&) = delete;
  TVldAO& operator=(const TVldAO&) = delete;
  TVldAO* AsPlanOperator() override { return this; }

  // --- navigation: over the inputs until materialised, then over the
  // result table
  virtual void InternalFirst() {}
  virtual void InternalNext() {}
  virtual bool InternalGetEof() { return false; }
  virtual int64_t InternalGetRecordCount();
  void First();
  void Next();
  bool GetEof();
  int64_t GetRecordCount();

  virtual void SetFieldNames();
  // Executes the inputs, puts the smaller input of an inner or full join
  // on the left, materialises and orders the result.
  virtual void Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor);
  // Ignored with DISTINCT or an ordering; a negative first row means 1.
  virtual void SetTopRowCount(int64_t FirstRow, int64_t RowCount);
  // Items are the select list (empty for "*"); High is the index of the
  // last item used.
  virtual void SetResultFields(std::vector<TVldSelectListItem>& Items, int32_t High, bool Distinct);
  int32_t FieldExists(const std::string& FieldName, const std::string& TableName, bool MakeAccessible,
                      TVldIntegerArray* Found, bool KeepHidden, bool SkipHidden) override;
  // ";"-separated names; DescFields and CaseInsensitiveFields name the
  // descending and case-insensitive ones.
  virtual void SetIndex(const std::string& Fields, const std::string& DescFields,
                        const std::string& CaseInsensitiveFields);

  // --- TVldRelationalOperator
  std::string GetFieldName(int32_t FieldNo, bool ThisOperator) override;
  TVldAdvancedFieldType GetFieldType(int32_t FieldNo) override;
  int32_t GetFieldSize(int32_t FieldNo) override;
  int32_t GetFieldPrecision(int32_t FieldNo) override;
  void GetFieldValue(TVldVariant& Value, int32_t FieldNo, bool Flag, bool AllowHidden) override;
  TVldRelationalOperator* GetLeftInput() override { return FLeft.get(); }
  TVldRelationalOperator* GetRightInput() override { return FRight.get(); }
  bool IsGrouping() override { return FIsGrouping; }
  void SetFilter(std::unique_ptr<vldexpressions::TVldExpression> Filter) override;

  // --- columns
  void AddFieldLink(int32_t InputFieldNo, bool SkipHidden);
  std::string GetFieldNameByColumnName(const std::string& Name);
  std::string GetFieldNameByColumnNo(int32_t FieldNo);
  bool FindFieldInFieldLinks(const std::string& Name, int32_t& FieldNo);
  // 20243 for a number outside the projected columns.
  std::string GetFieldNameByVisibleNumber(int32_t Number);
  int32_t GetFieldNoByVisibleNumber(int32_t Number);
  bool GetFieldDatsetAndFieldNo(TVldDataSet*& DataSet, int32_t& FieldNo);
  void CopyFieldValue(int32_t FieldNo, int32_t ResultFieldNo);

  void ApplyDistinct(const std::string& FieldNames);
  void SetResultTable(bool InMemory, bool Immediate, const std::string& DatabaseName, const std::string& TableName);
  bool OpenTables();
  void CloseTables();
  // Two tries of a shared table lock per table; the caller repeats it.
  bool LockTables();
  // Also lets go the locks kept for inputs already materialised.
  bool UnlockTables();
  // Marks the tree to keep the locks of the inputs it materialises (see
  // FHeldLocks).
  void KeepInputLocks();
  void DoMaterialize();

  // The operator above reads this one's result only row after row in the
  // order asked of it, never through its index (a grouping): the result
  // may then be sorted before it is appended instead of indexed after, as
  // a root's result is.
  void SetReadInOrderOnly() { FReadInOrderOnly = true; }
  // The operator above reads this one's rows as the inputs give them, once
  // or more, and makes no other use of it: Execute runs the inputs and
  // makes no result table. Only a grouping asks it, of an inner or cross
  // join (no row of which is padded with nulls) that it groups in memory.
  // MaterializeAfterAll makes the result, in the order asked by then, for
  // a parent that gives up reading the rows as they come.
  void SetStreamed() { FStreamed = true; }
  bool IsStreamed() const { return FStreamed; }
  void MaterializeAfterAll();
  bool IsTable() const { return FIsTable; }
  bool IsMaterialized() const { return FMaterialized; }
  bool IsExecuted() const { return FExecuted; }
  bool IsDistinct() const { return FDistinct; }
  bool GetResultFieldsSet() const { return FResultFieldsSet; }
  const std::string& GetTableName() const { return FTableName; }
  const std::string& GetAlias() const { return FAlias; }
  // A query in FROM answers to the name it is given there.
  void SetAlias(const std::string& Alias) { FAlias = Alias; }
  TVldTable* GetResultTable() const { return FResultTable.get(); }
  // A prepared statement run again hands its last temporary result to the
  // new tree: emptied, it stands in for a new table when the columns are
  // the same (making and deleting a table costs more than a small result).
  // Take gives nil unless the result is a closed-able temporary table
  // without indexes, not lent out; a table offered and not used is deleted.
  std::unique_ptr<TVldTable> TakeResultTable(std::string& Shape);
  void OfferResultTable(std::unique_ptr<TVldTable> Table, std::string Shape);
  static void DeleteResultTable(std::unique_ptr<TVldTable>& Table);
  // A prepared statement may run its tree again: with KeepForRunAgain
  // (on the whole tree, before Execute) an operator keeps its inputs and
  // its columns' sources once materialised. ResetForRunAgain brings such a
  // tree back to where Execute found it, its temporary results emptied to
  // be filled again; false, changing nothing, when the tree was not kept
  // or holds an operator that cannot run again.
  void KeepForRunAgain();
  bool ResetForRunAgain();
  TVldAO* GetLeft() const { return FLeft.get(); }
  TVldAO* GetRight() const { return FRight.get(); }
  int32_t GetFieldLinkCount() const { return static_cast<int32_t>(FFieldLinks.size()); }
  TVldFieldLink& GetFieldLink(int32_t I) { return FFieldLinks.at(static_cast<size_t>(I)); }
  const TVldIntegerArray& GetVisibleColumns() const { return FVisible; }
  bool GetDisableTempFiles() const { return FDisableTempFiles; }
  int64_t GetTopRowCount() const { return FTopRowCount; }
  vldexpressions::TVldExpression* GetFilter() const { return FFilter.get(); }

protected:
  TVldAO() = default;
  void InternalCreate(std::unique_ptr<TVldAO> Left, std::unique_ptr<TVldAO> Right, const std::string& TableName,
                      const std::string& Alias);
  void InternalSetIndex(bool FreeLists);
  // Of an operator with TOP and an ordering of its own over a table: takes
  // the ordering for the fill to keep the first rows (see FTopOrderFields)
  // where the table has no index for it and it names integer columns of
  // the table in directions TVldAOTable::TopKeepsDirections allows; false,
  // changing nothing, otherwise (the table is then indexed for it).
  bool TakeTopOrderOfTable();
  void InternalSetDistinct();
  void CreateResultIndexLists(bool Clear);
  void FreeResultIndexLists();
  bool HasIndexFields() const { return !FIndexFields.empty(); }
  void CheckFieldNo(int32_t FieldNo, int32_t Code) const;
  // Gives Name a form not taken by the links before Before.
  void MakeNameUnique(int32_t Before, std::string& Name) const;
  bool LinkMatches(const TVldFieldLink& Link, const std::string& Name) const;
  // Whether a column qualified by Name may come from this operator: a
  // table given an alias answers to the alias only, any other operator to
  // its table name or its alias.
  bool AnswersTo(const std::string& Name) const;

  // The current row's value of column FieldNo where the operator holds it
  // (a computed column's result), else nil; valid until the row moves.
  virtual const TVldVariant* PeekFieldValue(int32_t FieldNo);
  virtual bool IsJoinToSwap() { return false; }
  // Of a join whose inputs may change places: whether the right one should
  // go on the left (by default, when it has fewer rows).
  virtual bool RightInputFirst() { return FRight->GetRecordCount() < FLeft->GetRecordCount(); }
  virtual void SwapInputs() {}
  // About how many rows the operator gives, where it knows without
  // reading them; -1 where not. Room for its result is made by it.
  virtual int64_t ExpectedRowCount() { return -1; }
  virtual void PrepareGroupingCopy() {}
  virtual void FreeGroupingCopy() {}

  void CreateTableForMaterialize(TVldStringList& Names, TVldStringList& DisplayNames);
  void FillTableForMaterialize();
  // The steps of FillTableForMaterialize, with what they share.
  struct TFillColumn;
  struct TFillDistinct;
  struct TFillSort;
  std::vector<TFillColumn> PlanFillColumns(TVldTable& Table);
  void PlanFillDistinct(TFillDistinct& Distinct, const std::vector<TFillColumn>& Columns);
  void PlanFillSort(TVldTable& Table, bool Direct, TFillSort& Sort);
  void SortAppendedRows(TVldTable& Table, TFillSort& Sort, int64_t Stored);
  bool AppendInputWhole(TVldTable& Table, const std::vector<TFillColumn>& Columns, bool Single);
  int64_t AppendBytesOnlyRows(TVldTable& Table, const std::vector<TFillColumn>& Columns);
  void CopyFillColumns(TVldTable& Table, const std::vector<TFillColumn>& Columns, bool Direct);
  bool AppendTopInStoreOrder(TVldTable& Table, const std::vector<TFillColumn>& Columns, bool Direct, bool Single,
                             int64_t& Stored);
  bool IsNewDistinctRow(TFillDistinct& Distinct, bool& KeyDecides);
  void FinalizeMaterialize(TVldStringList& Names, TVldStringList& DisplayNames);
  void FreeResultTable();

  bool FIsRoot = false;
  bool FReadInOrderOnly = false;
  bool FStreamed = false;
  bool FIsTable = false;
  bool FIsGrouping = false;
  std::unique_ptr<vldexpressions::TVldExpression> FFilter;
  int64_t FTopRowCount = -1;
  int64_t FTopFirstRow = -1;
  bool FResultFieldsSet = false;
  std::string FIntoTableName;
  bool FIntoInMemory = false;
  bool FIntoImmediate = false;
  std::string FIntoDatabaseName;
  std::string FTableName;
  std::string FAlias;
  bool FMaterialized = false;
  bool FExecuted = false;
  std::unique_ptr<TVldTable> FResultTable;
  bool FResultIsTemporary = false;
  // The columns of a temporary result that may be used again (empty: not
  // to be used again), and a table offered for this run with its columns.
  std::string FResultShape;
  std::unique_ptr<TVldTable> FOfferedTable;
  std::string FOfferedShape;
  TVldIntegerArray FVisible{0, 100, 10};
  bool FLeftSideNull = false;
  bool FRightSideNull = false;
  bool FDistinct = false;
  std::string FDistinctFieldNames;
  std::vector<int32_t> FDistinctFields;
  TVldStringList FIndexFields;
  TVldStringList FIndexDirections;
  TVldStringList FIndexCase;
  bool FHasExpressionLinks = false;
  bool FLocked = false;
  // The shared locks of tables read into inputs that are gone, kept until
  // the statement lets its tables go: a result made in several steps (a
  // union reads its inputs while the statement is being built) reads
  // every table under the locks of all of them, so that the rows of one
  // commit show in all its steps or in none. Table is set when the
  // component went with the lock.
  struct THeldLock {
    TVldLocalCursor* Handle = nullptr;
    std::unique_ptr<TVldTable> Table;
  };
  std::vector<THeldLock> FHeldLocks;
  // Set on the trees a union reads while the statement is being built:
  // only they keep the locks of inputs they materialise.
  bool FKeepInputLocks = false;
  // Takes over the locks of Input's tree, which is about to go.
  void KeepLocksOf(TVldAO& Input);
  // A table operator hands its lock (and the component, when it owns it)
  // over.
  virtual void HandOverLock(std::vector<THeldLock>& To) { (void)To; }
  void ReleaseHeldLocks();
  bool FDisableTempFiles = false;
  // Of a TOP over a table whose ordering (ascending integer columns) has no
  // index:
  // the ordering (the table's, handed over, or the operator's own), which
  // the fill applies by keeping the first rows alone instead of indexing
  // the table.
  TVldStringList FTopOrderFields;
  TVldStringList FTopOrderDirections;
  TVldStringList FTopOrderCases;
  TVldVariant FScratch;
  const TVldVariant FNoValue;
  std::vector<TVldFieldLink> FFieldLinks;
  // Of a tree kept to run again: the links as they were before the
  // result was materialised.
  bool FKeepForRunAgain = false;
  // The next materialisation fills the result table as it stands.
  bool FRefillInPlace = false;
  // The result table shows a projection of its columns: rows are
  // written to it in the order it was made with, so it is not refilled.
  bool FResultProjected = false;
  // The last fill appended the rows in the order asked of the result (its
  // sort columns integers without nulls): the result has no index for it.
  bool FResultInStoreOrder = false;
  std::vector<TVldFieldLink> FLinksBeforeMaterialize;
  std::unique_ptr<TVldAO> FLeft;
  std::unique_ptr<TVldAO> FRight;
};

// ";"-separated names into the three parallel lists ("ASC"/"DESC",
// "CASE"/"NO_CASE"), and back.
void ConvertIndexFieldNamesToLists(const std::string& Fields, const std::string& DescFields,
                                   const std::string& CaseInsensitiveFields, TVldStringList& CaseList,
                                   TVldStringList& DirectionList, TVldStringList& FieldList);
void ConvertListsToIndexFieldNames(std::string& Fields, std::string& DescFields, std::string& CaseInsensitiveFields,
                                   const TVldStringList& CaseList, const TVldStringList& DirectionList,
                                   const TVldStringList& FieldList);

// The leaf: one table read through a table component, which is the
// operator's result and is never materialised.
class TVldAOTable : public TVldAO {
public:
  // Opens the table at once (10303 with the underlying message).
  TVldAOTable(const std::string& TableName, const std::string& Alias, TVldDatabase* Database,
              std::unique_ptr<TVldTable> Table);
  // Reads a table component that a prepared statement keeps open from
  // one run to the next: opened here if it is not, left open when the
  // operator goes, and its projection kept where the same one is asked
  // for again. Any filter on it from before is taken away.
  TVldAOTable(const std::string& TableName, const std::string& Alias, TVldDatabase* Database, TVldTable& Kept);
  ~TVldAOTable() override;
  void Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) override;
  // Of a table that has run: reads it from now on in the order of Fields
  // (";"-separated, ascending), through an index it has for them or one
  // made now.
  void OrderNow(const std::string& Fields);
  void HandOverLock(std::vector<THeldLock>& To) override;
  void SetResultFields(std::vector<TVldSelectListItem>& Items, int32_t High, bool Distinct) override;
  // Hands an ordering over to the operator above when the table has no
  // index for it, so that no index is made on the base table.
  bool TransferIndexToParentIfNeeded(TVldStringList& Fields, TVldStringList& Directions, TVldStringList& Cases);
  // Hands an ordering over to a TOP above when the table has no index for
  // it and every column of it is an integer column of the table in a
  // direction TopKeepsDirections allows (whose order and ties the TOP can
  // give as the index would: equal keys by record id), so that only the
  // first rows are kept and no index is made; false, changing nothing,
  // otherwise.
  bool TransferOrderToTop(TVldStringList& Fields, TVldStringList& Directions, TVldStringList& Cases);
  // Whether a TOP over Table can keep the first rows of an ordering in
  // Directions as an index over it would give them: ascending columns
  // always; descending ones on a database file's table, whose indexes keep
  // equal keys by record id in either direction.
  static bool TopKeepsDirections(const TVldTable& Table, const TVldStringList& Directions);
  // The number among the table's own fields of a field named by its table
  // or its visible name; -1 when there is none.
  static int32_t TableFieldNumber(const TVldLocalCursor& Handle, const std::string& Name);
  // The values the filter gives the columns of a unique index of Table
  // when equalities joined by AND pin every one (integer columns only);
  // empty otherwise.
  static std::vector<TVldExprNode*> UniqueKeyValues(vldexpressions::TVldExpression* Filter, TVldLocalCursor* Table);
  // Whether the filter pins a unique index to non-null values as they are
  // now: the table shows one row at most.
  bool AtMostOneRow();
  // The table's one row for the values its filter pins a unique index to
  // as they are now (UniqueKeyValues), looked up in that index alone and
  // read into a record of the operator's own, the filter's other
  // conditions tested on it: the rows found (0 or 1; 0 when a value is
  // null), or -1 when it cannot be looked up so (no such index of signed
  // 32- or 64-bit columns, a value that is no integer of the column's
  // range, a table with BLOB fields or seen through another filter or
  // DISTINCT, the table locked). A correlated query runs this for every
  // outer row; the row's values are read by GetLookedUpValue. Once the
  // lookups for a filter of nothing but a one-column key reach a share of
  // the table's rows, the table's records are read once and answer the
  // further rows from memory while the table stays unchanged.
  int32_t LookUpPinnedRow();
  // A visible field (FieldNo) of the row LookUpPinnedRow found.
  void GetLookedUpValue(int32_t FieldNo, TVldVariant& Value);
  // For a join that looks this table's rows up by key: whether an index
  // of the table begins with these columns in this order, and whether an
  // index of exactly these columns is unique (a key then finds one row at
  // most).
  bool HasIndexOn(const TVldStringList& Fields, bool& Unique);
  // For a join that looks this table's rows up by a unique index of one
  // signed 32- or 64-bit integer column (Field): whether ProbeKey may
  // answer for it (a table without BLOB fields). Counts lookups from here.
  bool PrepareKeyProbe(const std::string& Field);
  // The row of Key: once the lookups reach a sixteenth of the table's rows
  // (16 at least), the table's records are read once in the store's order
  // and the further keys answered from that copy while the table shows no
  // change and no view hides records, the row found put into the table's
  // window as its key search would put it. 1 found, 0 none, -1 not
  // answered (the caller searches the index). Expected: how many keys the
  // caller will look up when it knows (else -1); as many as the share
  // read the records at the first lookup.
  int32_t ProbeKey(int64_t Key, int64_t Expected);
  // The rows the table shows when its view knows them without work, else
  // -1.
  int64_t KnownRowCount();

private:
  void Start(const std::string& TableName);
  // Whether the table shows exactly these fields under these names.
  bool ProjectionInPlace(const TVldStringList& Names, const TVldStringList& Aliases) const;

  TVldDatabase* FDatabase;
  bool FBorrowed = false;
  // What LookUpPinnedRow found out at its first call for the filter.
  struct TPinnedLookup;
  std::unique_ptr<TPinnedLookup> FPinnedLookup;
  // The records read once for lookups by key (see LookUpPinnedRow and
  // ProbeKey).
  struct TRecordImage;
  // What PrepareKeyProbe found out, the lookups counted and the copy.
  struct TKeyProbe;
  std::unique_ptr<TKeyProbe> FKeyProbe;
};

class TVldAOJoin : public TVldAO {
public:
  TVldAOJoin(std::unique_ptr<TVldAO> Left, std::unique_ptr<TVldAO> Right, TVldJoinType JoinType, bool Natural,
             const TVldFields* LeftFields, const TVldFields* RightFields,
             std::unique_ptr<vldexpressions::TVldExpression> Condition);
  ~TVldAOJoin() override;

  void InternalFirst() override;
  void InternalNext() override;
  bool InternalGetEof() override;
  int64_t InternalGetRecordCount() override;
  void Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) override;
  bool IsOuterJoin() override { return FIsOuter; }
  TVldJoinType GetJoinType() const { return FJoinType; }
  bool IsMergeMode() const { return FMergeMode; }
  // Whether link Link is one side of a join-field pair.
  bool IsJoinField(int32_t Link) const;

protected:
  bool IsJoinToSwap() override;
  // An inner join on a key unique on one side: at most the other side's
  // rows.
  int64_t ExpectedRowCount() override;
  bool RightInputFirst() override;
  void SwapInputs() override;

private:
  // Whether a side is a table with a unique index on just its join fields.
  bool KeyIsUnique(bool Right);
  // KeptRight: of a merge that keeps the driving row's integer key, which
  // side drives (its key is then taken from what was kept); else nil.
  void CompareRecords(const bool* KeptRight = nullptr);
  bool ConditionHolds();
  bool ProbePassed(bool RightJoin);
  // Keeps the driving row's key; with CompareWithKept, whether it equals
  // the key kept before.
  bool KeepDrivingKey(bool RightJoin, bool CompareWithKept);
  void StepCross();
  void StepMatch();
  void StepMergeOneKey();
  // The index nested loop: the side with a filter is read on its own, in
  // its own order, and for each of its rows the other side's rows of the
  // same key are looked up through an index of that side's join fields.
  // Chosen before the inputs run, for an inner join (or a left join whose
  // left side drives) of two tables whose join fields are integers of one
  // type on both sides, when the other side has no filter of its own and
  // an index that begins with its join fields.
  void ChooseLookup();
  void StepLookup();
  // Positions the probe on the first row of the driving row's key; false
  // when it has none (or the key is null).
  bool LookUpDrivingKey();
  bool ProbeHasDrivingKey();
  // The hashed probe: for an inner join, or a left join, of two tables on
  // one integer column of one type on both sides, where the side that
  // does not drive has no index on it (the merge would make one). The
  // driving side is read in the order of its join field as the merge
  // reads it; the keys it holds go into a hash table, the other side is
  // read once in the store's order and its rows of those keys are kept by
  // record id, each key's in the order of their ids. Each driving row is
  // then given with its key's rows in that order: the rows and the order
  // of the merge, without the index. Chosen before the inputs run, while
  // the kept ids fit in the temporary engine's budget; the merge
  // otherwise.
  void ChooseHashedProbe(TVldAO* ParentAO, TVldCursor* ParentCursor);
  void BuildHashedProbe();
  void StepHashed();
  void PlaceHashedRow(size_t At);
  void StepFull();
  void EmitFull();

  bool FIsCross = false;
  bool FIsOuter = false;
  bool FIsInner = false;
  TVldJoinType FJoinType = ajtCross;
  TVldIntegerArray FLeftJoinFields{0, 100, 10};
  TVldIntegerArray FRightJoinFields{0, 100, 10};
  std::unique_ptr<vldexpressions::TVldExpression> FCondition;
  TVldCompareResult FCompareResult = cmprEqual;
  bool FFirst = false;
  bool FEnd = false;
  // Position of the first probe row of the current key.
  bool FGroupSet = false;
  platform::TBookmark FGroupBookmark;
  // Set once the driving row's key has its position (1: kept in
  // FGroupBookmark, 2: none kept, since no other driving row has that key).
  int32_t FGroupPosition = 0;
  // Whether no two driving rows of the merge share a key: integer join
  // fields under a unique index of the driving table. The probe then never
  // goes back, and no position is kept for it. Known once per order of
  // the inputs.
  bool FDrivingKeyUnique = false;
  bool FDrivingKeyJudged = false;
  int32_t FMatches = 0;
  bool FMergeMode = false;
  // Full join: the step the inputs take before the next row (1 left,
  // 2 right, 3 right within a run of equal keys, 4 left after a run), the
  // state (0 merging, 1 inside a run, 2 giving the run's unmatched right
  // rows), the run's right rows and which of them joined.
  int32_t FPendingFull = 0;
  int32_t FFullState = 0;
  int32_t FGroupIndex = 0;
  int32_t FGroupSize = -1;
  std::vector<bool> FRightMatched;
  bool FLeftMatched = false;
  std::vector<std::unique_ptr<TVldVariant>> FDrivingKey;
  TVldVariant FLeftValue, FRightValue;
  // Join fields that are integers of one type on both sides are read in
  // place from the inputs' records (set up when the join starts).
  struct TIntegerKey;
  void PrepareIntegerKeys();
  bool FUseIntegerKeys = false;
  std::vector<TIntegerKey> FIntegerKeys;
  std::vector<int64_t> FDrivingInteger;
  std::vector<uint8_t> FDrivingIntegerNull;
  // The probe row's key of a merge on one integer join field, read once
  // per probe row.
  bool FProbeKeyHeld = false;
  bool FProbeKeyNull = false;
  int64_t FProbeKey = 0;
  // Of the index nested loop: whether it runs, whether the right side
  // drives and whether the probe's index is unique.
  bool FLookup = false;
  bool FLookupRightDrives = false;
  bool FLookupUnique = false;
  // The probe's unique key of one integer column may be answered from a
  // copy of its records (TVldAOTable::ProbeKey); the probe, set at First.
  bool FLookupKeyImage = false;
  TVldAOTable* FLookupProbe = nullptr;
  // The driving side's rows when its view knew them at First, else -1.
  int64_t FLookupDriving = -1;
  // The join put its inputs in their places itself (see
  // ChooseHashedProbe): they change places no more.
  bool FInputsPlaced = false;
  struct THashedProbe;
  std::unique_ptr<THashedProbe> FHashed;
};

class TVldAOUnion : public TVldAO {
public:
  TVldAOUnion(std::unique_ptr<TVldAO> Left, std::unique_ptr<TVldAO> Right, TVldUnionType UnionType,
              TVldAO* ParentAO, TVldCursor* ParentCursor, bool Corresponding, bool Distinct,
              const TVldFields* CorrespondingBy);
  void InternalFirst() override;
  void InternalNext() override;
  bool InternalGetEof() override;
  int64_t InternalGetRecordCount() override;

private:
  void LockInputs();
  void CompareRecords();
  void ShowLeftAO();
  void ShowRightAO();
  void Step();

  bool FEnd = false;
  TVldUnionType FUnionType;
  bool FUnionDistinct = false;
  TVldIntegerArray FLeftColumns{0, 100, 10};
  TVldIntegerArray FRightColumns{0, 100, 10};
  TVldCompareResult FCompareResult = cmprEqual;
  bool FFirst = false;
  bool FShowingLeft = true;
  TVldVariant FLeftValue, FRightValue;
};

// A layer over one input on which a select list, computed columns,
// DISTINCT or an ordering apply.
class TVldAOTableExpr : public TVldAO {
public:
  explicit TVldAOTableExpr(std::unique_ptr<TVldAO> Input);
  void InternalFirst() override { FLeft->First(); }
  void InternalNext() override { FLeft->Next(); }
  bool InternalGetEof() override { return FLeft->GetEof(); }
  int64_t InternalGetRecordCount() override { return FLeft->GetRecordCount(); }
  void Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) override;
  void SetTopRowCount(int64_t FirstRow, int64_t RowCount) override;
};

class TVldAOSQLTopRowCount : public TVldAO {
public:
  explicit TVldAOSQLTopRowCount(std::unique_ptr<TVldAO> Input);
  void InternalFirst() override { FLeft->First(); }
  void InternalNext() override { FLeft->Next(); }
  bool InternalGetEof() override { return FLeft->GetEof(); }
  int64_t InternalGetRecordCount() override { return FLeft->GetRecordCount(); }
  void SetTopRowCount(int64_t FirstRow, int64_t RowCount) override;
  // Over a table ordered by integer columns without an index, keeps the
  // first rows in that order while reading the table once.
  void Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) override;
};

class TVldAOGroupBy : public TVldAO {
public:
  TVldAOGroupBy(std::unique_ptr<TVldAO> Input, const TVldFields* GroupFields, std::vector<TVldSelectListItem>& Items,
                int32_t High);
  ~TVldAOGroupBy() override;
  void InternalFirst() override;
  void InternalNext() override;
  bool InternalGetEof() override { return FEnd; }
  int64_t InternalGetRecordCount() override;
  // Groups a table's rows in memory where it can (below), else orders the
  // input on the group fields.
  void Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) override;
  void SetResultFields(std::vector<TVldSelectListItem>& Items, int32_t High, bool Distinct) override;
  // A group column reads the group's values.
  void GetFieldValue(TVldVariant& Value, int32_t FieldNo, bool Flag, bool AllowHidden) override;

protected:
  const TVldVariant* PeekFieldValue(int32_t FieldNo) override;

public:
  bool IsSingleGroup() const { return FSingleGroup; }
  // The most groups a table of the in-memory engine is grouped in memory
  // with, unless its rows read so far come to kFewGroupsShare rows a
  // group at least (as in a table stored in the order of its groups).
  static constexpr size_t kFewGroups = 4096;
  static constexpr size_t kFewGroupsShare = 16;

protected:
  void PrepareGroupingCopy() override;
  void FreeGroupingCopy() override;

private:
  void InitAggregates();
  void AccumulateRow();
  bool IsCountAll();
  bool CompareRecords();
  // Whether group field I of the input's row equals the group's value.
  bool SameAsGroupValue(size_t I);
  void Advance();

  bool FFirst = false;
  bool FSingleGroup = true;
  TVldIntegerArray FGroupFields{0, 100, 10};
  bool FEnd = false;
  std::string FGroupFieldNames;
  // Input columns of the group fields and their values in the group's
  // first row, which the group's row shows: the group ends where the
  // values change, the input standing on the next group's first row.
  std::vector<int32_t> FGroupInputFields;
  bool FAtNextGroup = false;
  std::vector<std::unique_ptr<TVldVariant>> FGroupValues;
  TVldVariant FInputValue;
  // Group fields that are integers or texts are compared in place in the
  // input's records (set up when the grouping starts): integers by value,
  // texts by their bytes, which only when they differ go to the values'
  // comparison.
  struct TIntegerField;
  void PrepareIntegerFields();
  void KeepIntegerValues();
  bool FUseIntegerFields = false;
  std::vector<TIntegerField> FIntegerFields;
  std::vector<int64_t> FGroupInteger;
  std::vector<bool> FGroupIntegerNull;
  std::vector<std::string> FGroupText;
  // SUM, AVG and COUNT of an integer column of the input take the value
  // read in place from the input's record (set up when the grouping
  // starts; indexed by link, empty entries accumulate as usual).
  struct TInPlaceAggregate;
  void PrepareInPlaceAggregates();
  std::vector<TInPlaceAggregate> FInPlaceAggregates;
  // A table of a database file read through an order of its group fields
  // costs a page read per row once the table outgrows the page cache.
  // Where every group
  // field is an integer, and the shown columns and the HAVING condition
  // read nothing of the input's rows but the group values and aggregates
  // that take an integer column in place (or COUNT(*)), the table is read
  // once in its own order instead: each group's aggregates take its rows'
  // values as they are read, kept in memory per group (while the groups
  // fit in the temporary engine's budget), and the groups are shown in the
  // order of the group values. A table of the in-memory engine is grouped so too while
  // its groups stay few (kFewGroups): there the index of the group fields
  // costs more than the read, and with many groups the search of the
  // groups costs more than the index (see ReadGroupsInMemory).
  bool CanGroupInMemory(TVldAO* ParentAO, TVldCursor* ParentCursor);
  // Whether the input is an inner or cross join whose rows may be grouped
  // as it gives them (see TVldAO::SetStreamed), in memory as above: the
  // shown columns and the HAVING condition read the same of its rows, the
  // join's own filter applied to them as its result would apply it.
  bool CanStreamJoin() const;
  struct TMemoryGroups;
  bool TakeAggregates(TVldExprNode* Node, TMemoryGroups& Memory);
  // False, the groups read so far dropped, once a table of the in-memory
  // engine shows more groups than its bound: they show early in a table
  // of many, so little of it has been read, and a table whose groups come
  // in runs of rows is read on while they stay a small share of its rows.
  bool ReadGroupsInMemory();
  void NextGroupInMemory();
  // Gives the grouping back to the read of its input (a table of the
  // in-memory engine) in the order of the group fields.
  void OrderInputAfterAll();
  bool FInMemory = false;
  // The groups are read in memory and not yet shown.
  bool FGroupsRead = false;
  std::unique_ptr<TMemoryGroups> FMemory;
};

}  // namespace valdrin
