#pragma once
// Statement execution: the executable command made for each parsed
// statement, the list that carries commands through their stages, and the
// statement that a caller fills with SQL text and parameters, prepares and
// executes under table locks.
//
// Stages of a command: split (sub-queries leave the tree and become
// commands of their own that run first), set up (tables opened, first
// preparation phase, result relation made), initialise (second
// preparation phase), execute (any number of times), unprepare.
//
// Results: 0 or a positive count on success, a negative code on failure;
// most codes are minus an engine message number with the session's last
// error set.

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brenmox/foundation/bmxservices.h"
#include "brenmox/sql/bmxexpression.h"
#include "brenmox/sql/bmxsqlbinding.h"
#include "brenmox/sql/bmxsqlcommand.h"
#include "brenmox/tables/bmxtablesession.h"

namespace brenmox {
class TBmxColumnDefs;
class TBmxDbContext;
class TBmxLocalSession;
class TBmxRelation;
class TBmxAccessor;
}  // namespace brenmox

namespace brenmox::bmxsql {

enum TBmxCursorType : uint8_t { tctUnspecified, tctStatic, tctFirehouse, tctKeySet, tctLiveResult };

class TBmxCommand;
class TBmxQuery;
class TBmxResultSet;
class TBmxQueryExecutionPlan;
struct TBmxColumnOrigin;
using TBmxColumnOrigins = std::vector<std::unique_ptr<TBmxColumnOrigin>>;

// The name a split-off sub-query leaves in its parent's tree until the
// parent links it to the sub-command's result relation.
inline constexpr std::u16string_view SplitQueryName = u"SplitQuery";

// The ordered, owning list of commands of a statement or of a command's
// sub-queries.
class TBmxCommandList {
public:
  TBmxCommandList();
  ~TBmxCommandList();
  TBmxCommandList(const TBmxCommandList&) = delete;
  TBmxCommandList& operator=(const TBmxCommandList&) = delete;

  // Makes the executable command of the parsed command's class and takes
  // both; its position, or -1 (nothing added) for a class without one.
  int32_t AddSqlCommand(TBmxLocalSession* session, std::unique_ptr<TBmxSqlCommand> command);
  TBmxCommand* GetCommand(int32_t index) const { return Items.at(std::size_t(index)).get(); }
  int32_t GetCommandCount() const { return int32_t(Items.size()); }
  void Clear();

  int32_t SplitCommands();
  int32_t SetupTables();
  int32_t InitExecution();
  // Runs every command but the correlated queries (their owners run them
  // on demand); the first negative result, else the sum of the results.
  int32_t Execute();
  void Unprepare();
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor);

private:
  std::vector<std::unique_ptr<TBmxCommand>> Items;
};

class TBmxCommand : public TObject {
public:
  TBmxCommand(TBmxLocalSession* session, std::unique_ptr<TBmxSqlCommand> command);
  ~TBmxCommand() override;
  TBmxCommand(const TBmxCommand&) = delete;
  TBmxCommand& operator=(const TBmxCommand&) = delete;

  virtual TBmxDbContext* GetContext() { return Context.get(); }
  virtual int32_t SplitCommand() { return 0; }
  virtual void LinkSubCommands() {}
  virtual int32_t CreateResultSet() { return 0; }
  virtual int32_t OpenTables() = 0;
  virtual int32_t InitExecution();
  // Runs the sub-commands: their summed result, 0 without any.
  virtual int32_t Execute();
  virtual void Unprepare();
  // The query this command is, else nullptr: asked at every run of a
  // statement, where a dynamic cast would walk the class tree comparing
  // type names.
  virtual TBmxQuery* AsQuery() { return nullptr; }

  // Set up: sub-commands first, then link, open tables, first preparation
  // phase and the result relation.
  int32_t SetupTables();
  // Adds an executable query for `query` (whose parent becomes `parent`)
  // to the sub-commands: its position.
  int32_t AddSubQuery(std::unique_ptr<TBmxSqlQuery> query, TBmxSqlCommand* parent);
  TBmxCommandList* GetSubCommands() const { return SubCommands.get(); }
  // The result relation name of sub-command `index`, which is a query.
  std::u16string GetSubCommandName(int32_t index) const;

  // Sub-query comparisons of a condition become sub-commands (in the order
  // of the walk); linking binds the k-th comparison met to sub-command
  // `first` + k. Both walk OR links, terms and bracketed conditions.
  void SplitSearchCondition(TBmxSearchCondition* condition);
  void LinkSearchConditionSubCommands(TBmxSearchCondition* condition, int32_t& next);
  int32_t SplitTableExpression(TBmxSqlTableExpression* expression);
  void LinkTableExpressionSubCommands(TBmxSqlTableExpression* expression);

  TBmxLocalSession* GetSession() const { return Session; }
  TBmxSqlCommand* GetSqlCommand() const { return SqlCommand.get(); }
  const TBmxRltnIdxSet& GetRelationSet() const { return RelationSet; }

protected:
  // Turns an engine exception into the session's last error: minus its
  // number.
  int32_t EngineFailure(const EBmxEngine& error);
  void SetLastError(int16_t number, std::u16string_view detail);
  TBmxCommandList& EnsureSubCommands();

  TBmxLocalSession* Session;
  std::unique_ptr<TBmxSqlCommand> SqlCommand;
  std::unique_ptr<TBmxCommandList> SubCommands;
  TBmxRltnIdxSet RelationSet;
  std::unique_ptr<TBmxDbContext> Context;

private:
  // A term's primitive or a term as a sub-query; false when it cannot be.
  bool SimplifyTerm(TBmxSqlTableTerm* term);
  void SplitSearchConditionOf(TBmxSearchCondition* condition);
};

class TBmxDmlCommand : public TBmxCommand {
public:
  using TBmxCommand::TBmxCommand;
};

class TBmxDdlCommand : public TBmxCommand {
public:
  using TBmxCommand::TBmxCommand;
};

// --- Queries ------------------------------------------------------------------------------

// The executable form of a parsed query; its answer is a relation of the
// session.
class TBmxQuery : public TBmxDmlCommand {
public:
  enum TProductionKind : uint8_t { pkNone, pkUnion, pkIntersect, pkSingleStage, pkTwoStage };

  TBmxQuery(TBmxLocalSession* session, std::unique_ptr<TBmxSqlCommand> command);
  ~TBmxQuery() override;

  TBmxDbContext* GetContext() override;
  int32_t SplitCommand() override;
  void LinkSubCommands() override;
  int32_t CreateResultSet() override;
  int32_t OpenTables() override;
  int32_t InitExecution() override;
  int32_t Execute() override;
  void Unprepare() override;
  TBmxQuery* AsQuery() override { return this; }

  TBmxSqlQuery* GetSqlQuery() const;
  bool IsCorrelated() const;
  void SetRequestedCursorType(TBmxCursorType type) { RequestedCursorType = type; }
  TBmxCursorType GetRequestedCursorType() const { return RequestedCursorType; }
  TProductionKind GetProductionKind() const { return ProductionKind; }
  // The slot of the result relation, 0 without one.
  int16_t GetResultRltnIdx() const;
  TBmxRelation* GetResultRelation() const { return ResultRelation; }
  std::u16string GetResultName() const;
  uint8_t GetResultIndexNo() const { return ResultIndexNo; }
  // Restricts the live result to the records a full-text search of one of
  // its relation fields finds; `restriction` is the field's name, "=" and
  // the search text. An empty restriction closes the result. Only the
  // restriction is read of the arguments.
  int32_t ExecuteLiveQuery(TBmxSqlSelectExpression* select, std::string_view first, std::string_view second,
                           std::u16string_view third, std::u16string_view restriction, std::string_view last);

private:
  // The query's own virtual relations and result relations leave the
  // session.
  void DropRelations();
  int32_t ExpandSelectList(TBmxSqlSelectExpression& select);
  int32_t CreateTableResult(TBmxSqlTableSimplePrimitive& table);
  int32_t CreateSelectResult(TBmxSqlSelectExpression& select);
  // One column and origin per select element; `live` leaves out the
  // aggregates and computes expressions per row.
  int32_t CalcColumns(TBmxSqlSelectExpression& select, bool live, TBmxColumnDefs& columns,
                      TBmxColumnOrigins& origins, TBmxDbContext* context);
  // The native index text of ORDER BY over the result's columns.
  std::string OrderText(TBmxRelation& result);
  int32_t CreateSetResult(TBmxSqlTableExpression& expression);
  // The count of rows written, or a negative code.
  int32_t ExecuteSetOperation();
  // EXCEPT and INTERSECT: one pass over A in the order of an index of all
  // its comparable columns, each row looked up in such an index of B.
  int32_t ExecuteExceptIntersect(TBmxAccessor& out, int32_t& count);
  TBmxResultSet* AddResultSet(std::unique_ptr<TBmxResultSet> set);
  void AddToPlan(TBmxQueryExecutionPlan& plan, TBmxSqlTableReference* reference);
  // Fills the first stage (its rows are grouped as the plan finds them
  // where it can hand them over) and writes the groups.
  int32_t GroupResultSet(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate);
  // The distinct group keys of the first stage's rows, each row's key made
  // once from its record and kept once per distinct value: the order's key
  // first, then the group's own where the two differ.
  struct TGroupKeys {
    TLongIndexVector Order{};
    std::size_t SortSize = 0;
    std::size_t KeySize = 4;
    bool TwoKeys = false;
    std::vector<uint8_t> Keys;
    std::vector<uint8_t> Key;
    std::vector<uint8_t> Record;
    // Open addressing over the distinct keys' bytes; at most half full.
    std::vector<int32_t> Slots;
    int32_t Distinct = 0;
    // Per row (from 1) its key's number, where the rows are kept.
    bool KeepGroupOf = true;
    std::vector<int32_t> GroupOf;
    // Where they are not (see FillGroupRows): the record numbers of each
    // key's last row, the first stage's row width per key.
    std::vector<int32_t> LastNumbers;
  };
  int32_t BeginGroupKeys(TBmxResultSet& intermediate, const TLongIndexVector& groupVector, TGroupKeys& keys);
  // The number of the key of the record in keys.Record, noted for the next row.
  int32_t AddGroupKey(TBmxResultSet& intermediate, const TLongIndexVector& groupVector, TGroupKeys& keys);
  // The rows of the first stage in grouping order: by the group key, rows
  // of equal keys in the order the plan found them. `sorted` holds the
  // distinct keys in that order; `step`, where given, is called for each
  // row read, in record order, with its key's number. Rows whose keys
  // `handed` made already as the fill found them are not read again.
  int32_t OrderGroupRows(TBmxResultSet& intermediate, const TLongIndexVector& groupVector, std::vector<int32_t>& rows,
                         std::vector<int32_t>& groupOf, std::vector<uint8_t>& keys, std::size_t& keySize,
                         std::vector<int32_t>& sorted, const std::function<void(int32_t row, int32_t id)>& step,
                         TGroupKeys* handed);
  // The distinct keys of `k` (taken into `keys`) in the order's sequence,
  // as OrderGroupRows puts them.
  void SortGroupKeys(TBmxResultSet& intermediate, TGroupKeys& k, std::vector<uint8_t>& keys, std::size_t& keySize,
                     std::vector<int32_t>& sorted);
  // The steps of GroupResultSet. The running states of the aggregates
  // per distinct key.
  class TGroupStates;
  // Empties the result and gives it the index of its order (and of
  // DISTINCT): 0 or a negative code.
  int32_t BeginGroupResult(TBmxSqlSelectExpression& select, TBmxRelation& result);
  // Fills the first stage; `handing` tells whether its rows were stepped
  // (their keys in `handed`) as the plan found them. Without `keepRows`
  // rows stepped so are not kept, only each key's last row
  // (handed.LastNumbers; handed.KeepGroupOf is false then).
  int32_t FillGroupRows(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate,
                        const TLongIndexVector& groupVector, TGroupStates& states, TGroupKeys& handed, bool& handing,
                        bool keepRows);
  // What WriteGroups answers when the rows were not kept and keys of other
  // bytes share a group: nothing is written, the rows are wanted.
  static constexpr int32_t kGroupRowsWanted = 1;
  // Where the groups are written.
  struct TRaster;
  struct TGroupOutput {
    TBmxAccessor& Out;
    TBmxRelation& Result;
    // A row of the first stage as it was read last.
    std::vector<uint8_t>& Buffer;
    TRaster& Raster;
  };
  // Writes a row per group of the first stage's rows (of which there are
  // some): 0 or a negative code; `ordered` is false when the rows could
  // not be put in grouping order (nothing was written), also with
  // kGroupRowsWanted.
  int32_t WriteGroups(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate, const TLongIndexVector& groupVector,
                      TGroupStates& states, TGroupKeys* handed, TGroupOutput& output, bool& ordered);
  // WriteGroups without GROUP BY: the one group of all the rows, stepped
  // already where `handed` did not keep them.
  int32_t WriteSingleGroup(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate, TGroupStates& states,
                           TGroupKeys* handed, TGroupOutput& output, bool& ordered);
  // Steps the one group of all rows by the row the fill hands, noting its
  // numbers as the last row's.
  bool StepSingleGroup(TBmxResultSet& intermediate, int32_t row, TGroupStates& states, TGroupKeys& handed);
  int32_t DistinctResultSet(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate);
  // Appends one row of the select's values; HAVING may drop it, and a
  // DISTINCT result drops a row it holds already.
  int32_t WriteRow(TBmxSqlSelectExpression& select, TBmxAccessor& out, TBmxRelation& result);
  // GROUP BY ... RASTER FROM a TO b STEP c: the values a, a + c, ... up to
  // b in the result column of the first GROUP BY expression; a value no
  // group has gets a row of its own holding only that value.
  struct TRaster {
    int32_t Column = 0;
    TBmxVariant Current;
    TBmxVariant Bound;
    TBmxVariant Step;
  };
  int32_t PrepareRaster(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate, TRaster& raster);
  // Rows of the raster values below `upTo` (all up to the bound without
  // one); a value equal to `upTo` is passed over, as its group holds it.
  int32_t FillRaster(TRaster& raster, const TBmxVariant* upTo, TBmxAccessor& out, TBmxRelation& result);
  int32_t Advance(TRaster& raster);
  // The key that keeps each row of a DISTINCT or UNION result once: a
  // unique index over the columns an index can hold, or, where the result
  // has long text or binary columns (which no index holds), the rows kept
  // so far by their key and long contents.
  int32_t MakeUniqueIndex(TBmxRelation& result);
  // Whether the row `out` is about to post equals one kept already; a new
  // row is noted as kept. Only while rows are kept by content.
  bool KeptBefore(TBmxAccessor& out, TBmxRelation& result);
  int32_t TrimToTop(TBmxRelation& result, int32_t top);
  // Empties the result before it is filled; 0 or a negated error.
  int16_t EmptyResult(TBmxRelation& result);
  int16_t SlotOfRelation(TBmxRelation* relation) const;

  TProductionKind ProductionKind = pkNone;
  TBmxCursorType RequestedCursorType = tctLiveResult;
  TBmxRelation* ResultRelation = nullptr;
  TBmxRelation* IntermediateRelation = nullptr;
  std::unique_ptr<TBmxAccessor> ResultHolder;
  uint8_t ResultIndexNo = 255;
  // The result table (grouped, distinct or of a set operation) was made by
  // this preparation and nothing was written to it yet: its first run need
  // not empty it.
  bool ResultMadeEmpty = false;
  // Virtual relations the query opened over its tables.
  std::vector<int16_t> OwnRelations;
  // Columns of the first stage that form the grouping key, and the order
  // of their values that groups come in.
  std::vector<int32_t> GroupColumns;
  TLongIndexVector GroupOrder{};
  // A set operation: its operands, 0 UNION, 1 EXCEPT, 2 INTERSECT, ALL,
  // and the pairs of operand columns of each result column.
  TBmxRelation* OperandA = nullptr;
  TBmxRelation* OperandB = nullptr;
  uint8_t SetOperation = 0;
  bool SetAll = false;
  bool KeepByContent = false;
  TLongIndexVector KeptVector{};
  std::unordered_set<std::string> KeptRows;
  std::vector<std::pair<int32_t, int32_t>> SetColumns;
  // What a walk of the prepared tree answers, asked on every run: the tree
  // stays as it is from the end of InitExecution until Unprepare.
  bool Planned = false;
  mutable int8_t CorrelatedAnswer = -1;  // -1 not asked since planning
  // The WHERE condition last looked at for full-text predicates, and
  // whether it holds any.
  const TBmxSearchCondition* FulltextCheckedFor = nullptr;
  bool FulltextFound = false;
};

// --- Data statements -----------------------------------------------------------------------

class TBmxWriteCommand : public TBmxDmlCommand {
public:
  using TBmxDmlCommand::TBmxDmlCommand;
  int32_t OpenTables() override;
  int32_t Execute() override;

protected:
  // The accessor of the target in the context, or nullptr.
  TBmxAccessor* TargetAccessor(int16_t& slot);

private:
  binding::TKnownSlot Target;
};

class TBmxInsertCommand : public TBmxWriteCommand {
public:
  using TBmxWriteCommand::TBmxWriteCommand;
  int32_t SplitCommand() override;
  void LinkSubCommands() override;
  int32_t OpenTables() override;
  int32_t Execute() override;
  TBmxSqlInsertCommand* GetSqlInsertCommand() const;
};

class TBmxUpdateCommand : public TBmxWriteCommand {
public:
  using TBmxWriteCommand::TBmxWriteCommand;
  int32_t SplitCommand() override;
  void LinkSubCommands() override;
  int32_t Execute() override;
  TBmxSqlUpdateCommand* GetSqlUpdateCommand() const;

private:
  static constexpr int32_t kNoDirectWay = INT32_MIN;
  // What writing the rows of a result straight into their base table works
  // with, and how far it came.
  struct TDirectRows;
  // Whether the rows of the result `target` reads can be written straight
  // into their base table (one table without memo or blob columns).
  static bool FindDirectWay(TBmxAccessor& target, TDirectRows& direct);
  // Writes row `row` of the result into base record `number`, whose bytes
  // the caller may have read already (else nullptr): 0 or a negative
  // failure.
  int32_t WriteDirectRow(TDirectRows& direct, TBmxAccessor& target, int32_t row, int32_t number,
                         const uint8_t* bytes);
  // Before the row query runs: where it may walk its table in record
  // order, has each row written as the walk finds it. The result that
  // takes the writer, or nullptr.
  TBmxResultSet* WriteRowsWhenFound(TDirectRows& direct);
  // The rows of a live result written into their base table directly: the
  // count, a negative failure, or kNoDirectWay where the result's own
  // replacement is to do it.
  int32_t UpdateThroughBase(TBmxAccessor& target);
};

class TBmxDeleteCommand : public TBmxWriteCommand {
public:
  using TBmxWriteCommand::TBmxWriteCommand;
  int32_t SplitCommand() override;
  void LinkSubCommands() override;
  int32_t Execute() override;
  TBmxSqlDeleteCommand* GetSqlDeleteCommand() const;

private:
  // The live result of the rows to delete (its row query's), or nullptr.
  TBmxResultSet* RowsResult();
};

// Moves a WHERE condition into a row query "SELECT * FROM target WHERE ..."
// that becomes sub-command 0 with a live result.
int32_t SplitRowQuery(TBmxCommand& command, std::unique_ptr<TBmxSearchCondition> condition);

// --- Schema statements ----------------------------------------------------------------------

class TBmxCreateCommand : public TBmxDdlCommand {
public:
  using TBmxDdlCommand::TBmxDdlCommand;
  int32_t OpenTables() override;
  int32_t Execute() override;
};

class TBmxAlterTableCommand : public TBmxDdlCommand {
public:
  using TBmxDdlCommand::TBmxDdlCommand;
  int32_t OpenTables() override;
  int32_t Execute() override;
  TBmxSqlAlterTableCommand* GetSqlAlterTableCommand() const;
};

class TBmxUpdateIndexCommand : public TBmxDdlCommand {
public:
  using TBmxDdlCommand::TBmxDdlCommand;
  int32_t OpenTables() override;
  int32_t Execute() override;
  TBmxSqlUpdateIndexCommand* GetSqlUpdateIndexCommand() const;
};

class TBmxDropCommand : public TBmxDdlCommand {
public:
  using TBmxDdlCommand::TBmxDdlCommand;
  int32_t OpenTables() override;
  int32_t Execute() override;
  TBmxSqlDropCommand* GetSqlDropCommand() const;
};

// The index expression of CREATE INDEX with every name bound to a column
// of the relation: "{a},-{b}". Raises ESqlCommand 14 for a name that is no
// column and 50 for one that cannot stand inside braces.
std::u16string BoundIndexExpression(const TBmxSqlCreateIndexCommand& command, TBmxRelation& relation);

// --- Visitors ----------------------------------------------------------------------------------

// Hands the statement's parameters to every factor and query.
class TBmxInitNodesVisitor : public TBmxSyntaxNodeVisitor {
public:
  explicit TBmxInitNodesVisitor(TBmxSqlVariableList* variables) : Variables(variables) {}
  bool Visit(TObject* node, TBmxSyntaxNodeKind kind) override;

private:
  TBmxSqlVariableList* Variables;
};

// Searches the full-text index of every CONTAINS of a condition, so that
// each predicate holds its hits before rows are read; FULLTEXTRANK is
// refused (52).
class TBmxFulltextVisitor : public TBmxSyntaxNodeVisitor {
public:
  bool Visit(TObject* node, TBmxSyntaxNodeKind kind) override;
};

// Whether a tree holds what TBmxFulltextVisitor acts on (a CONTAINS or a
// FULLTEXTRANK): a condition without either needs no walk per run.
class TBmxFulltextFinder : public TBmxSyntaxNodeVisitor {
public:
  bool Visit(TObject* node, TBmxSyntaxNodeKind kind) override;
  bool Found = false;
};

class TBmxResetAggregationsVisitor : public TBmxSyntaxNodeVisitor {
public:
  bool Visit(TObject* node, TBmxSyntaxNodeKind kind) override;
};

class TBmxCalcAggregationsVisitor : public TBmxSyntaxNodeVisitor {
public:
  bool Visit(TObject* node, TBmxSyntaxNodeKind kind) override;
};

// --- The statement ----------------------------------------------------------------------------

// A statement lives on its session: when the session goes first, the
// statement lets go of its tables then and fails with -46 from that point
// (SetText, Prepare, Execute) instead of reaching the gone session.
class TBmxStatement final : private IBmxSessionUser {
public:
  explicit TBmxStatement(TBmxLocalSession* session);
  ~TBmxStatement();
  TBmxStatement(const TBmxStatement&) = delete;
  TBmxStatement& operator=(const TBmxStatement&) = delete;

  int32_t SetCompat(int16_t level) {
    Compat = level;
    return 0;
  }
  // 0, or -59 for a syntax error (the statements before it stay parsed).
  int32_t SetText(std::u16string_view text);
  // 0, or -71 for a name already declared. A type below 1 leaves the
  // parameter untyped until its first value.
  int32_t AddParameter(std::u16string_view name, int8_t dataType);
  void ClearParams();
  // The value as text; `length` -1 stores null. For a Blob parameter the
  // text's bytes are the value: `length` bytes of them, never more than
  // the text holds. 0, -43 or -100.
  int32_t SetParamValue(std::u16string_view name, std::u16string_view text, int32_t length);
  int32_t Prepare();
  bool IsPrepared() const { return Prepared; }
  void Unprepare();
  int32_t Execute();
  int16_t GetResultRltnIdx() const;
  uint8_t GetResultIndexNo() const;

  void SetRequestedCursorType(TBmxCursorType type) { RequestedCursorType = type; }
  TBmxCommandList& GetCommands() { return Commands; }
  TBmxSqlVariableList& GetParams() { return Params; }
  int32_t GetErrorRow() const { return ErrorRow; }
  int32_t GetErrorColumn() const { return ErrorColumn; }

  // The relations of the last Execute's locks, in the order taken (for
  // tests): write locks, then read locks.
  const std::vector<int16_t>& GetLastWriteLocks() const { return LastWriteLocks; }
  const std::vector<int16_t>& GetLastReadLocks() const { return LastReadLocks; }

private:
  TBmxQuery* LastQuery() const;
  // More than one write, or a write of any number of rows, and no schema
  // command: a failing row must take back the rows before it.
  bool NeedsOwnTransaction() const;
  void SessionEnds() override;

  TBmxLocalSession* Session;
  TBmxCursorType RequestedCursorType = tctUnspecified;
  int16_t Compat = 0;
  TBmxSqlVariableList Params;
  TBmxCommandList Commands;
  int32_t ErrorRow = 0;
  int32_t ErrorColumn = 0;
  bool Prepared = false;
  // The text of the commands, and whether a preparation changed their
  // trees since they were parsed.
  std::u16string Text;
  bool Split = false;
  std::vector<int16_t> LastWriteLocks;
  std::vector<int16_t> LastReadLocks;
  // The two lists as the session takes them: the entries past a list stay
  // -1 from run to run, and a run sets again only those the last one used.
  TBmxRltnIdxVector WriteVector{}, ReadVector{};
  std::size_t WriteVectorUsed = WriteVector.size(), ReadVectorUsed = ReadVector.size();
  // A parameter's text converted to its type (SetParamValue), kept with its
  // room from value to value.
  TBmxVariant ParamConverted;
  // Where each table's changes stood as a run inside a transaction began,
  // kept with its room from run to run (one run per row of a load).
  struct TChangeMarks;
  std::unique_ptr<TChangeMarks> Marks;
  // Per command, found at preparation: a query that reads a row of an
  // outer query (its relations are locked by the query that runs it).
  std::vector<bool> Correlated;
  // Per command, found at preparation: what Execute locks for it.
  enum TLockKind : uint8_t { lkRead, lkWrite, lkExempt };
  std::vector<TLockKind> LockKinds;
  // Per command, the slot of the table a write or schema command locks.
  std::vector<binding::TKnownSlot> LockSlots;
  // NeedsOwnTransaction as the preparation found it: the commands do not
  // change until they are prepared again.
  bool OwnTransactionNeeded = false;
};

// `text` with the literal of every PASSWORD clause replaced by "***", so
// that error texts and the session log never show a table's password.
std::u16string MaskPasswords(std::u16string_view text);

}  // namespace brenmox::bmxsql
