/*
 * Declares the nodes in which a parsed SQL statement is held. A command is the root and owns what
 * lies below it through unique_ptr, while session, context, parent command, relations and
 * accessors are plain pointers whose targets must outlive their use. Optimize, the two prepare
 * phases and TraverseDepthFirst are offered by the command and again by the table expression, term
 * and primitive beneath a query, so work can pass down level by level. Phase 2 of the query side
 * carries a resolver that leads names to CheckForOuterReference of a command. GetSqlExpression
 * gives a node's SQL text, GetBmxExpression the native text where there is one.
 */
#pragma once
// The statement tree: the roots of every parsed SQL statement (queries,
// INSERT, UPDATE, DELETE and the schema statements), the query side below a
// query (table expressions joined by UNION, EXCEPT and INTERSECT, table
// primitives, SELECT blocks, FROM references with their joins, ORDER BY
// columns), the SQL functions and CASE, and the predicates that hold
// a sub-query or a full-text search.
//
// The parser builds a tree; the statement layer owns its root, optimizes it
// once, prepares it in two phases against the statement's evaluation
// context, takes sub-queries out into commands of their own and executes it.
// Operations named Replace, Set (of a sub-node) and Extract hand a node over
// without freeing what they replace; those named Delete free.
//
// Name lists (tables, aliases, internal names) are vectors of names in
// order.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxtypes.h"
#include "brenmox/sql/bmxexpression.h"

namespace brenmox {
// Names suffice here because the header uses these types just through pointers, references and
// unique_ptr. Code that reads their members or destroys an owned one needs the full definitions.
class TBmxRelation;
class TBmxCheckDef;
struct TBmxKeySpec;
struct TBmxFieldSpec;
}  // namespace brenmox

namespace brenmox::bmxsql {

// The SQL data types.
enum TBmxSqlType : uint8_t {
  // The enumerators have no written values, so they count from 0 in this order: sqlBoolean is 10
  // and sqlGuid is 21. A type inserted before the end renumbers those behind it, which matters
  // wherever the number itself is kept or used as an index.
  sqlNone, sqlInteger, sqlSmallInt, sqlByte, sqlDouble, sqlChar, sqlVarChar, sqlTime, sqlDate, sqlTimeStamp,
  sqlBoolean, sqlAutoInc, sqlLongVarChar, sqlLongVarBinary, sqlWChar, sqlVarWChar, sqlLongVarWChar, sqlBigInt,
  sqlLink, sqlRelation, sqlEnum, sqlGuid
};

// The SQL standard functions.
enum TFunctionId : uint8_t {
  // Aggregates and scalar functions share this one numbering, so whether an id aggregates is asked
  // of TSqlStdFunction::IsAggregateId. As above, the values follow the order of the list, and an
  // insertion in the middle shifts the later ones.
  sftNone, sftMax, sftMin, sftMaxN, sftMinN, sftFirst, sftLast, sftAvg, sftSum, sftCeiling, sftCount, sftPick,
  sftUpper, sftLower, sftExtract, sftExtractYear, sftExtractMonth, sftExtractDay, sftExtractWeekDay,
  sftExtractWeekDayName, sftExtractHour, sftExtractMillisecond, sftExtractMinute, sftExtractSecond,
  sftExtractWeek, sftFloor, sftFullTextRank, sftLog, sftMakeDate, sftMakeDateTime, sftMakeTime, sftSubString,
  sftTrim, sftTrimBoth, sftTrimLeading, sftTrimTrailing, sftCast, sftLen, sftSin, sftCos, sftATan, sftExp,
  sftFrac, sftInt, sftSqrt, sftLikeLower, sftLikeUpper, sftChar_Length, sftCurrent_Date, sftCurrent_Time,
  sftCurrent_Timestamp
};

// The engine error of the statement tree.
class ESqlCommand : public EBmxEngine {
public:
  using EBmxEngine::EBmxEngine;
};
// Because of [[noreturn]] a caller needs no return value or fallback after the call. The function
// must leave by throwing: returning from it would be undefined behaviour.
[[noreturn]] void SqlCommandError(int16_t errorCode, std::u16string description);

// The classes refer to each other in a circle: a query owns a table expression, a SELECT block
// below it owns search conditions, and a condition can hold a sub-query comparison that owns a
// query again. These declarations break the circle.
class TBmxSqlQuery;
class TBmxSqlCommand;
class TBmxSqlTableExpression;
class TBmxSqlSelectExpression;
class TBmxSqlSortSpecification;
class TBmxSqlColumnDefinition;

using TNameList = std::vector<std::u16string>;

// --- Commands ------------------------------------------------------------------------

// An outer reference that a sub-query resolved in its enclosing query.
class TSqlOuterReference : public TObject {
public:
  // Keeps both pointers without owning them, so the sub-query and the variable must live as long
  // as this record is used. The parameter `slot` is stored as RltnIdx and `column` as ColumnNo.
  TSqlOuterReference(TBmxSqlQuery* subQuery, TBmxSqlVariable* variable, uint16_t slot, uint16_t column)
      : SubQuery(subQuery), Variable(variable), RltnIdx(slot), ColumnNo(column) {}
  void UpdateValueIfNeeded() {}

  TBmxSqlQuery* SubQuery;
  TBmxSqlVariable* Variable;
  uint16_t RltnIdx;
  uint16_t ColumnNo;
};

// Base of the statement roots. Its defaults suit a statement about one table without sub-nodes; a
// command that owns expressions or conditions overrides the traversal, optimizing and prepare
// methods so that these nodes are reached too.
class TBmxSqlCommand : public TObject {
public:
  explicit TBmxSqlCommand(TBmxLocalSession* session) : Session(session) {}
  // The outer references are held by unique_ptr, and nodes elsewhere may point back to the
  // command, so a memberwise copy would make no sense. A query is copied through
  // TBmxSqlQuery::Clone instead.
  TBmxSqlCommand(const TBmxSqlCommand&) = delete;
  TBmxSqlCommand& operator=(const TBmxSqlCommand&) = delete;
  ~TBmxSqlCommand() override;

  // Gives a list of exactly one entry, even while TableName is still empty. Callers cannot take a
  // non-empty list as proof that a table was named.
  virtual TNameList GetTableList() const { return {TableName}; }
  // One entry as well, so that the default alias list has the same length as the default table
  // list and the two can be walked with one index.
  virtual TNameList GetAliasList() const { return {u""}; }
  virtual std::u16string GetSqlExpression() const = 0;
  virtual bool IsAllowedTableName(std::u16string_view name) const;
  // Shows the visitor just this node, under the kind snkOther, and ignores the visitor's answer
  // because there is nothing below to descend into. An override has to take its sub-nodes along or
  // visitors will miss them.
  virtual void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) { visitor.Visit(this, snkOther); }
  // Answers in two ways: the result says whether the name was taken as an outer reference, and
  // `variable`, a reference to the caller's pointer, carries the variable that stands for it. The
  // pointer should be read only after a true result.
  virtual bool CheckForOuterReference(TObject* node, const std::u16string& name, TBmxSqlVariable*& variable);
  virtual void PreparePhase1(TBmxDbContext* /*context*/, TBmxPrepareOptions /*options*/) {}
  // Marks the command as prepared, which the default phase 1 does not do. An override must call
  // this one or set Prepared itself, otherwise GetPrepared goes on answering false after both
  // phases have run.
  virtual void PreparePhase2(TBmxDbContext* /*context*/, TBmxPrepareOptions /*options*/) { Prepared = true; }
  virtual void GetBmxColumnType(std::u16string_view name, uint8_t& dataType) const;
  virtual void Optimize() {}

  // The relation slot and column of a column name among the tables of
  // `tables`; false when none has it.
  static bool FindColumnName(TBmxLocalSession* session, std::u16string_view name, const TNameList& tables,
                             int16_t& slot, int16_t& column);
  // Refreshes the variables of the outer references from the current rows.
  void UpdateOuterReferences();

  TBmxLocalSession* GetSession() const { return Session; }
  TBmxDbContext* GetContext() const { return Context; }
  const std::u16string& GetTableName() const { return TableName; }
  void SetTableName(std::u16string_view name) { TableName = name; }
  bool GetPrepared() const { return Prepared; }
  // The resolver that hands names to CheckForOuterReference.
  TBmxOuterReferenceResolver Resolver();

protected:
  TBmxLocalSession* Session;
  // Null from construction on, and the two default prepare phases above do not store the context
  // they are given. GetContext can therefore answer null even for a command whose Prepared is
  // true.
  TBmxDbContext* Context = nullptr;
  std::u16string TableName;
  // Owns the records, not the variables they name. The records go with the command, so nobody may
  // keep a pointer to one beyond the command's life.
  std::vector<std::unique_ptr<TSqlOuterReference>> OuterReferences;
  bool Prepared = false;
};

// Owns its items, so copying the list means copying each item, and the list cannot be assigned.
// The order of the items is the order of the sort columns: the first is the leading one and the
// next decides among its equal rows.
class TBmxSqlSortSpecificationList : public TObject {
public:
  TBmxSqlSortSpecificationList() = default;
  TBmxSqlSortSpecificationList(const TBmxSqlSortSpecificationList& source);
  TBmxSqlSortSpecificationList& operator=(const TBmxSqlSortSpecificationList&) = delete;
  ~TBmxSqlSortSpecificationList() override;

  void Add(std::unique_ptr<TBmxSqlSortSpecification> item);
  void Clear() { Items.clear(); }
  int32_t GetCount() const { return int32_t(Items.size()); }
  // The bounds are checked by at(), which throws std::out_of_range. A negative index is caught as
  // well: -1 becomes the greatest std::size_t and lies past the end. The other inline getters by
  // index in this header work the same way.
  TBmxSqlSortSpecification* GetItem(int32_t index) const { return Items.at(std::size_t(index)).get(); }
  // Frees the item, so a pointer obtained from GetItem for this index is dead afterwards, and the
  // items behind it move down by one. A loop that deletes while counting upward would skip the
  // item that moved into the gap.
  void DeleteAt(int32_t index);
  // Takes the item out of the list alive and gives it to the caller. A caller that ignores the
  // result frees the item at once, which makes the call equal to DeleteAt.
  std::unique_ptr<TBmxSqlSortSpecification> RemoveAt(int32_t index);
  std::u16string GetSqlExpression() const;
  std::u16string GetBmxExpression() const;

private:
  std::vector<std::unique_ptr<TBmxSqlSortSpecification>> Items;
};

// A query is either the root of a statement or a sub-query, in which case ParentCommand leads to
// the command around it. It owns its table expression and sort columns; parent, variables and
// result relation are plain pointers that no member frees by itself.
class TBmxSqlQuery : public TBmxSqlCommand {
public:
  TBmxSqlQuery(TBmxLocalSession* session, TBmxSqlCommand* parent, std::unique_ptr<TBmxSqlTableExpression> expression);
  // Defined in the source file because TBmxSqlTableExpression is still incomplete here, and a
  // unique_ptr can destroy its object only where the type is complete. The same holds for many of
  // the destructors declared without a body below.
  ~TBmxSqlQuery() override;

  TNameList GetTableList() const override;
  TNameList GetAliasList() const override;
  std::u16string GetSqlExpression() const override;
  bool IsAllowedTableName(std::u16string_view name) const override;
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) override;
  bool CheckForOuterReference(TObject* node, const std::u16string& name, TBmxSqlVariable*& variable) override;
  // Unlike the table expression below it, a command gets no resolver as an argument: it can make
  // one with Resolver() and pass that down in phase 2.
  void PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) override;
  void PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options) override;
  void Optimize() override;

  // A deep copy of the query's expression and order, with no parent.
  std::unique_ptr<TBmxSqlQuery> Clone() const;
  bool IsPrimitiveQuery() const;
  bool IsCorrelated();
  bool MustRecalc() const { return NeedsRecalc; }
  // Merely notes that a value from the enclosing query has changed; no query runs here. The flag
  // is read through MustRecalc, so several changed references before the next Recalc cost one
  // recalculation instead of several.
  void OuterReferenceModified() { NeedsRecalc = true; }
  int32_t Recalc();
  void ReplaceAliases();

  void SetParentCommand(TBmxSqlCommand* parent) { ParentCommand = parent; }
  TBmxSqlCommand* GetParentCommand() const { return ParentCommand; }
  // Replaces the pointer without freeing the relation it pointed to before. Whoever opened that
  // relation stays responsible for it.
  void SetResultSet(TBmxRelation* relation) { ResultSet = relation; }
  TBmxRelation* GetResultSet() const { return ResultSet; }
  void SetVariables(TBmxSqlVariableList* variables) { Variables = variables; }
  TBmxSqlVariableList* GetVariables() const { return Variables; }
  // The handler is what lets the statement layer run the query again without this class knowing
  // how. Until it is set the function is empty, and calling an empty std::function throws
  // std::bad_function_call. Whatever the handler captures must live as long as the query can call
  // it.
  void SetOnRecalc(std::function<int32_t()> handler) { OnRecalc = std::move(handler); }

  TBmxSqlTableExpression* GetTableExpression() const { return TableExpression.get(); }
  void SetTableExpression(std::unique_ptr<TBmxSqlTableExpression> expression);
  // Ownership leaves with the result, so the query has no table expression afterwards. Methods
  // that look into the expression must not be called until SetTableExpression has given it a new
  // one.
  std::unique_ptr<TBmxSqlTableExpression> ExtractTableExpression();
  TBmxSqlSortSpecificationList& GetSortSpecifications() { return SortSpecifications; }
  const TBmxSqlSortSpecificationList& GetSortSpecifications() const { return SortSpecifications; }

private:
  TBmxSqlCommand* ParentCommand;
  TBmxSqlVariableList* Variables = nullptr;
  std::unique_ptr<TBmxSqlTableExpression> TableExpression;
  TBmxSqlSortSpecificationList SortSpecifications;
  TBmxRelation* ResultSet = nullptr;
  std::function<int32_t()> OnRecalc;
  bool NeedsRecalc = false;
};

// A searched DELETE: the table is the base's TableName and the rows are chosen by Condition. A
// null Condition is a regular state, found when none was set or after it was extracted, so users
// of GetCondition must test for it.
class TBmxSqlDeleteCommand : public TBmxSqlCommand {
public:
  using TBmxSqlCommand::TBmxSqlCommand;
  ~TBmxSqlDeleteCommand() override;

  std::u16string GetSqlExpression() const override;
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) override;
  void PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options) override;
  void Optimize() override;

  TBmxSearchCondition* GetCondition() const { return Condition.get(); }
  // The assignment frees the condition held before, together with the nodes below it. A caller
  // that still needs the old one has to take it with ExtractCondition first; compare
  // TBmxSqlSelectExpression::SetSearchCondition, which hands it back.
  void SetCondition(std::unique_ptr<TBmxSearchCondition> condition) { Condition = std::move(condition); }
  // Leaves Condition null, so a second call gives null and GetCondition no longer finds anything.
  // The caller becomes the owner of the whole tree.
  std::unique_ptr<TBmxSearchCondition> ExtractCondition() { return std::move(Condition); }

private:
  std::unique_ptr<TBmxSearchCondition> Condition;
};

// The rows to insert come either from the Values list or from SourceQuery. Columns and Values are
// filled by separate calls and nothing in the inline code compares their lengths, so code that
// pairs them by index must check both counts.
class TBmxSqlInsertCommand : public TBmxSqlCommand {
public:
  using TBmxSqlCommand::TBmxSqlCommand;
  ~TBmxSqlInsertCommand() override;

  TNameList GetTableList() const override;
  std::u16string GetSqlExpression() const override;
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) override;
  void PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) override;
  void PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options) override;
  void Optimize() override;

  void AddColumn(std::unique_ptr<TBmxExpression> column);
  // Values are matched to columns by position, so the order of these calls has to follow that of
  // AddColumn: for INSERT INTO t (a, b) VALUES (1, 2) the expression 1 goes to index 0 beside a,
  // and 2 to index 1 beside b.
  void AddValue(std::unique_ptr<TBmxExpression> value);
  int32_t GetColumnCount() const { return int32_t(Columns.size()); }
  int32_t GetValueCount() const { return int32_t(Values.size()); }
  TBmxExpression* GetColumn(int32_t index) const { return Columns.at(std::size_t(index)).get(); }
  TBmxExpression* GetValue(int32_t index) const { return Values.at(std::size_t(index)).get(); }
  std::u16string GetColumnName(int32_t index) const;
  // Meant to be called once for each row written. What one call learned about the nodes stays in
  // AssignTargets, ValueSources and InPlaceWrites, so later rows can skip the search through the
  // expression trees.
  void ExecuteAssignment();

  TBmxSqlQuery* GetSourceQuery() const { return SourceQuery.get(); }
  // Frees the source query held before. ReplaceSourceQuery and ExtractSourceQuery are the ways to
  // get it out alive, for instance when the statement layer is to run it as a command of its own.
  void SetSourceQuery(std::unique_ptr<TBmxSqlQuery> query) { SourceQuery = std::move(query); }
  // A new source query "TABLE name"; the previous one is handed back.
  std::unique_ptr<TBmxSqlQuery> ReplaceSourceQuery(std::u16string_view name);
  std::unique_ptr<TBmxSqlQuery> ExtractSourceQuery() { return std::move(SourceQuery); }

private:
  std::vector<std::unique_ptr<TBmxExpression>> Columns;
  std::vector<std::unique_ptr<TBmxExpression>> Values;
  std::unique_ptr<TBmxSqlQuery> SourceQuery;
  // Per column, its single factor and that factor as a column reference,
  // as ExecuteAssignment found them (again when the factor is another).
  std::vector<std::pair<TBmxFactor*, TBmxSimpleFactor*>> AssignTargets;
  // Per value, its single factor and that factor as a simple one (nullptr
  // for another kind), found as the targets are.
  std::vector<std::pair<TBmxFactor*, TBmxSimpleFactor*>> ValueSources;
  // Per column, a parameter whose value went into the record in place,
  // with what that write found: the rows after it write a value of the
  // same kind there again while the column is still the same one.
  struct TInPlaceWrite {
    // The pointers in this record are borrowed from the expression trees and the open relation,
    // and serve both as shortcut and as the mark by which a later row recognizes the same column.
    // They must not be followed once the trees or the relation are gone. The defaults describe no
    // write at all.
    TBmxSimpleFactor* Parameter = nullptr;
    TBmxSimpleFactor* Column = nullptr;
    TBmxAccessor* Accessor = nullptr;
    TBmxRelation* Relation = nullptr;
    const TBmxColumnDef* Def = nullptr;
    int16_t ColumnType = 0;
    uint16_t ColumnNo = 0;
    int16_t Kind = 0;
    uint8_t ValueType = 0;
  };
  // Indexed like Columns, so entry i belongs to column i. An entry that does not fit the current
  // row just means that the value takes the ordinary way.
  std::vector<TInPlaceWrite> InPlaceWrites;
};

// An UPDATE as two lists matched by position plus a condition for the rows. SET a = 1, b = c + 2
// gives the columns a and b and, at the same indexes, the expressions 1 and c + 2. The lists are
// filled separately, so each AddColumn needs its AddExpression.
class TBmxSqlUpdateCommand : public TBmxSqlCommand {
public:
  using TBmxSqlCommand::TBmxSqlCommand;
  ~TBmxSqlUpdateCommand() override;

  std::u16string GetSqlExpression() const override;
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) override;
  void PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) override;
  void PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options) override;
  void Optimize() override;

  void AddColumn(std::unique_ptr<TBmxExpression> column);
  void AddExpression(std::unique_ptr<TBmxExpression> value);
  int32_t GetColumnCount() const { return int32_t(Columns.size()); }
  int32_t GetExpressionCount() const { return int32_t(Values.size()); }
  TBmxExpression* GetColumn(int32_t index) const { return Columns.at(std::size_t(index)).get(); }
  TBmxExpression* GetExpression(int32_t index) const { return Values.at(std::size_t(index)).get(); }
  // Writes one row's assignments. The quick way on 32-bit integer columns, AssignIntegers, either
  // does them together or leaves the record untouched, which is what allows the general way to
  // start afresh on the same row.
  void ExecuteAssignment();

  TBmxSearchCondition* GetCondition() const { return Condition.get(); }
  // As with DELETE, the former condition is freed by the assignment; extract it first if it is
  // still needed.
  void SetCondition(std::unique_ptr<TBmxSearchCondition> condition) { Condition = std::move(condition); }
  std::unique_ptr<TBmxSearchCondition> ExtractCondition() { return std::move(Condition); }

private:
  std::vector<std::unique_ptr<TBmxExpression>> Columns;
  std::vector<std::unique_ptr<TBmxExpression>> Values;
  std::unique_ptr<TBmxSearchCondition> Condition;
  // Per column the factor its expression stood for and that factor as the
  // column it assigns, from the last row written: a statement writing
  // many rows asks the type once.
  std::vector<std::pair<const void*, TBmxSimpleFactor*>> AssignTargets;
  // "c = c + n" or "c = c - n" (n an integer literal) on a column of
  // 32-bit integers, worked on the record's bytes: per column the shape
  // read from the trees once, with the trees it was read from.
  struct TIntegerStep {
    // Value and Column are the trees from which the step was read and are kept for comparison,
    // which is why they are const. If the command's trees at this index are no longer these, the
    // rest of the step says nothing about them and must be read again.
    const TBmxExpression* Value = nullptr;
    const TBmxFactor* Column = nullptr;
    // Target is the column that receives the sum and Source the one that supplies the old value.
    // Both belong to the expression trees and are not freed here.
    TBmxSimpleFactor* Target = nullptr;
    TBmxSimpleFactor* Source = nullptr;
    // The record has no place for the operator, so a subtraction has to be kept in the sign: c = c
    // - 3 is a step of -3. The 64 bits leave room to see a 32-bit overflow: 2147483647 + 1 gives
    // 2147483648 here, which no longer fits the column.
    int64_t Addend = 0;
    // False until a tree has been read and found to have the shape, so a fresh entry cannot be
    // mistaken for a usable step. The other fields count only when this is true.
    bool Holds = false;
  };
  std::vector<TIntegerStep> IntegerSteps;
  // Looks at the trees of column `index` and fills `step` with the result, including the case that
  // the shape does not fit. Keeping that negative answer too saves reading the same trees for each
  // row.
  void ReadIntegerStep(std::size_t index, TIntegerStep& step);
  // Whether every column took its new value that way; false leaves the
  // record as it was, for the general way.
  bool AssignIntegers();
};

// --- Table expressions -------------------------------------------------------------

class TBmxSqlTablePrimitive : public TObject {
public:
  // What can stand as one operand of a set operation. The header has two kinds:
  // TBmxSqlTableSimplePrimitive, a table name or a nested table expression, and
  // TBmxSqlSelectExpression, a SELECT block. Terms and expressions work with both through these
  // virtual methods.
  TBmxSqlTablePrimitive() = default;
  // Deliberately copies nothing: InternalName stays empty in the copy. A cloned primitive has to
  // be given its own internal name before code relies on GetInternalName, and derived copy
  // constructors must not expect the base to bring it along.
  TBmxSqlTablePrimitive(const TBmxSqlTablePrimitive& /*source*/) {}
  TBmxSqlTablePrimitive& operator=(const TBmxSqlTablePrimitive&) = delete;

  virtual TNameList GetTableList() const = 0;
  virtual TNameList GetAliasList() const = 0;
  virtual TNameList GetInternalNameList() const = 0;
  virtual std::u16string GetInternalName() const { return InternalName; }
  virtual std::u16string GetSqlExpression() const = 0;
  virtual bool GetIsTrivial() const = 0;
  virtual std::unique_ptr<TBmxSqlTablePrimitive> Clone() const = 0;
  virtual void Optimize() = 0;
  virtual void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) = 0;
  virtual void PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) = 0;
  // The resolver comes in this phase and not in phase 1, so names that belong to an enclosing
  // query can be settled only here. An implementation with expressions must pass it on to them, or
  // a correlated sub-query loses its way to the outer columns.
  virtual void PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options,
                             const TBmxOuterReferenceResolver& resolver) = 0;
  virtual void ReplaceAliases() = 0;

  void SetInternalName(std::u16string_view name) { InternalName = name; }

protected:
  std::u16string InternalName;
};

// Has two forms: a table called by name, or a table expression held in TableExpression. Which one
// applies is read from TableName, not from the pointer, so the name must be empty for the nested
// form to be recognized.
class TBmxSqlTableSimplePrimitive : public TBmxSqlTablePrimitive {
public:
  explicit TBmxSqlTableSimplePrimitive(std::u16string_view tableName) : TableName(tableName) {}
  TBmxSqlTableSimplePrimitive(const TBmxSqlTableSimplePrimitive& source);
  ~TBmxSqlTableSimplePrimitive() override;

  TNameList GetTableList() const override;
  TNameList GetAliasList() const override { return {GetAliasName()}; }
  TNameList GetInternalNameList() const override { return {GetInternalName()}; }
  std::u16string GetInternalName() const override;
  std::u16string GetSqlExpression() const override;
  // ReplaceTableExpression makes use of this rule: once the nested expression is detached and the
  // primitive has a non-empty name, the node counts as trivial and stands for a plain table.
  bool GetIsTrivial() const override { return !TableName.empty(); }
  std::unique_ptr<TBmxSqlTablePrimitive> Clone() const override;
  void Optimize() override;
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) override;
  // Neither phase does anything in this class, and neither passes the call on to a table
  // expression it may hold. A nested expression is therefore not prepared by preparing this node.
  void PreparePhase1(TBmxDbContext*, TBmxPrepareOptions) override {}
  void PreparePhase2(TBmxDbContext*, TBmxPrepareOptions, const TBmxOuterReferenceResolver&) override {}
  void ReplaceAliases() override {}

  // The name by which columns refer to the table: FROM orders o gives o, FROM orders gives orders.
  // GetAlias in contrast returns the alias as stored, which is empty in the second case.
  std::u16string GetAliasName() const { return Alias.empty() ? TableName : Alias; }
  const std::u16string& GetTableName() const { return TableName; }
  const std::u16string& GetAlias() const { return Alias; }
  void SetTableName(std::u16string_view name) { TableName = name; }
  void SetAliasName(std::u16string_view name) { Alias = name; }
  TBmxSqlTableExpression* GetTableExpression() const { return TableExpression.get(); }
  void SetTableExpression(std::unique_ptr<TBmxSqlTableExpression> expression);
  // Detaches the table expression and names the primitive `name`.
  std::unique_ptr<TBmxSqlTableExpression> ReplaceTableExpression(std::u16string_view name);

private:
  std::u16string TableName;
  std::u16string Alias;
  std::unique_ptr<TBmxSqlTableExpression> TableExpression;
};

// One link in a chain of INTERSECT operands: Primitive is the left operand and Rest, if not null,
// the term to intersect with. As terms lie below table expressions, INTERSECT binds tighter than
// UNION: in A UNION B INTERSECT C, the primitives B and C form one term.
class TBmxSqlTableTerm : public TObject {
public:
  explicit TBmxSqlTableTerm(std::unique_ptr<TBmxSqlTablePrimitive> primitive);
  TBmxSqlTableTerm(const TBmxSqlTableTerm& source);
  TBmxSqlTableTerm& operator=(const TBmxSqlTableTerm&) = delete;
  ~TBmxSqlTableTerm() override;

  // Takes no names itself; they go into the vector that GetCorrespondingFields points to. That
  // pointer is null as long as there is no such list, so it has to be tested before use.
  void AddCorrespondingFields();
  TNameList GetTableList() const;
  TNameList GetAliasList() const;
  TNameList GetInternalNameList() const;
  bool GetIsTrivial() const;
  std::u16string GetSqlExpression() const;
  void Optimize();
  void PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options);
  void PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options, const TBmxOuterReferenceResolver& resolver);
  void ReplaceAliases();
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor);

  TBmxSqlTablePrimitive* GetTablePrimitive() const { return Primitive.get(); }
  // Sets the primitive; the old one is released to the caller.
  std::unique_ptr<TBmxSqlTablePrimitive> ReplaceTablePrimitive(std::unique_ptr<TBmxSqlTablePrimitive> primitive);
  TBmxSqlTableTerm* GetTableTerm() const { return Rest.get(); }
  // Frees the chain that hung here before, while ReplaceTableTerm gives it back to the caller.
  // Passing null ends the chain at this term.
  void SetTableTerm(std::unique_ptr<TBmxSqlTableTerm> term) { Rest = std::move(term); }
  std::unique_ptr<TBmxSqlTableTerm> ReplaceTableTerm(std::unique_ptr<TBmxSqlTableTerm> term);
  bool GetAll() const { return All; }
  void SetAll(bool all) { All = all; }
  std::vector<std::u16string>* GetCorrespondingFields() const { return Corresponding.get(); }
  // CORRESPONDING was written (with or without BY).
  bool GetCorresponding() const { return CorrespondingWritten; }
  void SetCorresponding(bool written) { CorrespondingWritten = written; }

private:
  std::unique_ptr<TBmxSqlTablePrimitive> Primitive;
  std::unique_ptr<TBmxSqlTableTerm> Rest;
  // All and the CORRESPONDING members describe the operation between Primitive and Rest, so they
  // have a meaning only while Rest is not null.
  bool All = false;
  // Kept apart from the list because CORRESPONDING can be written without BY: then this is true
  // and there is no list. With BY (a, b) it is true and the list holds a and b.
  bool CorrespondingWritten = false;
  std::unique_ptr<std::vector<std::u16string>> Corresponding;
};

// The same kind of chain one level up, for UNION and EXCEPT. Term is the left operand and Rest the
// remaining expression; a single SELECT is an expression without Rest whose term has no Rest
// either. A link owns the next one, so freeing the first frees the chain.
class TBmxSqlTableExpression : public TObject {
public:
  explicit TBmxSqlTableExpression(std::unique_ptr<TBmxSqlTableTerm> term);
  TBmxSqlTableExpression(const TBmxSqlTableExpression& source);
  TBmxSqlTableExpression& operator=(const TBmxSqlTableExpression&) = delete;
  ~TBmxSqlTableExpression() override;

  void AddCorrespondingFields();
  TNameList GetTableList() const;
  TNameList GetAliasList() const;
  TNameList GetInternalNameList() const;
  bool GetIsSelect() const;
  bool GetIsTrivial() const;
  std::u16string GetSqlExpression() const;
  void Optimize();
  void PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options);
  void PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options, const TBmxOuterReferenceResolver& resolver);
  void ReplaceAliases();
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor);

  TBmxSqlTableTerm* GetTableTerm() const { return Term.get(); }
  std::unique_ptr<TBmxSqlTableTerm> ReplaceTableTerm(std::unique_ptr<TBmxSqlTableTerm> term);
  TBmxSqlTableExpression* GetTableExpression() const { return Rest.get(); }
  // Frees the former remainder of the chain. Use ReplaceTableExpression to keep it, for example
  // when the operands of a UNION are to be taken apart.
  void SetTableExpression(std::unique_ptr<TBmxSqlTableExpression> expression) { Rest = std::move(expression); }
  std::unique_ptr<TBmxSqlTableExpression> ReplaceTableExpression(std::unique_ptr<TBmxSqlTableExpression> expression);
  // The SELECT block of a plain SELECT (GetIsSelect), else nullptr.
  TBmxSqlSelectExpression* GetSelectExpression() const;
  bool GetUnion() const { return Union; }
  void SetUnion(bool isUnion) { Union = isUnion; }
  bool GetAll() const { return All; }
  void SetAll(bool all) { All = all; }
  std::vector<std::u16string>* GetCorrespondingFields() const { return Corresponding.get(); }
  bool GetCorresponding() const { return CorrespondingWritten; }
  void SetCorresponding(bool written) { CorrespondingWritten = written; }

private:
  std::unique_ptr<TBmxSqlTableTerm> Term;
  std::unique_ptr<TBmxSqlTableExpression> Rest;
  // Tells UNION (true) from EXCEPT (false) for the link to Rest. As false is the default, a
  // builder that attaches a second operand of a UNION must call SetUnion(true), or the node reads
  // as EXCEPT. Without Rest the flag says nothing.
  bool Union = false;
  bool All = false;
  bool CorrespondingWritten = false;
  std::unique_ptr<std::vector<std::u16string>> Corresponding;
};

// tjtNone belongs to a leaf, the single table. The other values need both sides of the join to be
// set.
enum TBmxJoinType : uint8_t { tjtNone, tjtInnerJoin, tjtLeftOuterJoin, tjtRightOuterJoin, tjtFullOuterJoin };

// A binary tree: leaves are tables, inner nodes are joins. In a JOIN b ... LEFT JOIN c the root is
// the left outer join, its left side the join of a and b, its right side the leaf c. On a leaf the
// left and right sides and the condition stay null, so callers ask GetIsJoin first.
class TBmxSqlTableReference : public TObject {
public:
  // A leaf with an empty alias.
  explicit TBmxSqlTableReference(std::u16string_view tableName) : TableName(tableName) {}
  // A join of two references.
  TBmxSqlTableReference(TBmxJoinType type, std::unique_ptr<TBmxSqlTableReference> left,
                        std::unique_ptr<TBmxSqlTableReference> right, std::unique_ptr<TBmxSearchCondition> condition);
  // The children are held by unique_ptr, so the copy has to duplicate the whole subtree and the
  // condition. Clone relies on this constructor for an independent tree.
  TBmxSqlTableReference(const TBmxSqlTableReference& source);
  TBmxSqlTableReference& operator=(const TBmxSqlTableReference&) = delete;
  ~TBmxSqlTableReference() override;

  std::unique_ptr<TBmxSqlTableReference> Clone() const { return std::make_unique<TBmxSqlTableReference>(*this); }
  // Falls back to the table name as long as no internal name was given, so the result is usable
  // before and after the statement layer hands out internal names.
  std::u16string GetInternalName() const { return InternalName.empty() ? TableName : InternalName; }
  TNameList GetTableList() const;
  TNameList GetInternalNameList() const;
  TNameList GetTableAliasList() const;
  bool ContainsTableName(std::u16string_view name) const;
  // The leaf numbered `number` counting leaves depth-first from `counter`.
  TBmxSqlTableReference* FindTableReferenceBySequenceNo(int32_t number, int32_t& counter);
  // Exchanging the sides keeps the meaning of an outer join only if the type turns with them: a
  // LEFT OUTER JOIN b equals b RIGHT OUTER JOIN a. Inner and full joins read the same both ways.
  // The order of leaves, and with it their sequence numbers, depends on the sides too.
  void Swap();
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName);
  std::u16string GetSqlExpression() const;
  // The native link text of a join; raises ESqlCommand 56 or 151.
  std::u16string GetBmxExpression();
  void PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options);
  void PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options);
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor);

  bool GetIsJoin() const { return Join; }
  TBmxJoinType GetJoinType() const { return JoinType; }
  const std::u16string& GetTableName() const { return TableName; }
  void SetTableName(std::u16string_view name) { TableName = name; }
  const std::u16string& GetAlias() const { return Alias; }
  void SetAlias(std::u16string_view alias) { Alias = alias; }
  void SetInternalName(std::u16string_view name) { InternalName = name; }
  TBmxSqlTableReference* GetLeft() const { return Left.get(); }
  TBmxSqlTableReference* GetRight() const { return Right.get(); }
  // Replaces one side and frees the subtree that was there. Join and JoinType stay as they are, so
  // giving sides to a leaf does not turn it into a join; for that, use the constructor that takes
  // a type.
  void SetTableReferenceLeft(std::unique_ptr<TBmxSqlTableReference> r) { Left = std::move(r); }
  void SetTableReferenceRight(std::unique_ptr<TBmxSqlTableReference> r) { Right = std::move(r); }
  TBmxSearchCondition* GetCondition() const { return Condition.get(); }

private:
  std::u16string Alias;
  std::u16string InternalName;
  // Set independently of JoinType and read by GetIsJoin. The leaf constructor leaves it false
  // along with tjtNone.
  bool Join = false;
  std::u16string TableName;
  TBmxJoinType JoinType = tjtNone;
  std::unique_ptr<TBmxSqlTableReference> Left;
  std::unique_ptr<TBmxSqlTableReference> Right;
  std::unique_ptr<TBmxSearchCondition> Condition;
};

// The comma-separated items of a FROM clause, each one a leaf or a join tree. The list owns them,
// and copying it copies the trees.
class TBmxSqlTableReferenceList {
public:
  TBmxSqlTableReferenceList() = default;
  TBmxSqlTableReferenceList(const TBmxSqlTableReferenceList& source);
  TBmxSqlTableReferenceList& operator=(const TBmxSqlTableReferenceList&) = delete;

  void Add(std::unique_ptr<TBmxSqlTableReference> reference);
  void Clear() { Items.clear(); }
  int32_t GetCount() const { return int32_t(Items.size()); }
  TBmxSqlTableReference* GetItem(int32_t index) const { return Items.at(std::size_t(index)).get(); }
  TNameList GetTableList() const;
  TNameList GetAliasList() const;
  TNameList GetInternalNameList() const;
  // Counts leaves across the whole clause: for FROM a JOIN b ..., c the order is a, b, c. The
  // counter that the tree method takes by reference lets the count continue from one item into the
  // next. A number beyond the last leaf finds nothing.
  TBmxSqlTableReference* FindTableReferenceBySequenceNo(int32_t number);

private:
  std::vector<std::unique_ptr<TBmxSqlTableReference>> Items;
};

// --- SELECT blocks ------------------------------------------------------------------

enum TBmxSqlSelectElementType : uint8_t { setUnqualifiedAsterisk, setQualifiedAsterisk, setScalarExpression };

// The kind of an element is not stored but follows from Name and Expression: * has neither, t.*
// has the name t and no expression, and a computed column has an expression. Whoever builds an
// element must keep to this, since GetIsUnqualifiedAsterisk and its neighbours look at nothing
// else.
class TBmxSqlSelectElement : public TObject {
public:
  TBmxSqlSelectElement(std::u16string_view name, std::unique_ptr<TBmxExpression> expression)
      : Name(name), Expression(std::move(expression)) {}
  TBmxSqlSelectElement(const TBmxSqlSelectElement& source);
  TBmxSqlSelectElement& operator=(const TBmxSqlSelectElement&) = delete;
  ~TBmxSqlSelectElement() override;

  // The three tests exclude one another and cover the possible states. Once there is an expression
  // the name no longer affects the kind.
  bool GetIsUnqualifiedAsterisk() const { return !Expression && Name.empty(); }
  bool GetIsQualifiedAsterisk() const { return !Expression && !Name.empty(); }
  bool GetIsScalarExpression() const { return Expression != nullptr; }
  TBmxSqlSelectElementType GetType() const;
  std::u16string GetSqlExpression() const;
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName);

  const std::u16string& GetName() const { return Name; }
  TBmxExpression* GetExpression() const { return Expression.get(); }

private:
  std::u16string Name;
  std::unique_ptr<TBmxExpression> Expression;
};

// One SELECT block with its clauses, which it owns. Being a table primitive, it can stand wherever
// an operand of UNION, EXCEPT or INTERSECT can. Clauses that were not written are null or empty,
// so GetSearchCondition, GetHavingCondition and the raster getters may answer null.
class TBmxSqlSelectExpression : public TBmxSqlTablePrimitive {
public:
  explicit TBmxSqlSelectExpression(TBmxLocalSession* session) : Session(session) {}
  TBmxSqlSelectExpression(const TBmxSqlSelectExpression& source);
  ~TBmxSqlSelectExpression() override;

  TNameList GetTableList() const override { return FromList.GetTableList(); }
  TNameList GetAliasList() const override { return FromList.GetAliasList(); }
  TNameList GetInternalNameList() const override { return FromList.GetInternalNameList(); }
  std::u16string GetSqlExpression() const override;
  // A SELECT block is not a plain table, whatever it selects; even SELECT * FROM t answers false
  // here.
  bool GetIsTrivial() const override { return false; }
  std::unique_ptr<TBmxSqlTablePrimitive> Clone() const override;
  void Optimize() override;
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) override;
  void PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) override;
  void PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options,
                     const TBmxOuterReferenceResolver& resolver) override;
  void ReplaceAliases() override;

  void AddSelectElement(std::unique_ptr<TBmxSqlSelectElement> element);
  // Finds the place by the element's address instead of an index, so the element has to be in the
  // list already. Its ownership moves away in AddSelectElement, so a caller must note the raw
  // pointer before that call.
  void AddLabelForSelectElement(std::u16string_view label, const TBmxSqlSelectElement* element);
  // Gives the element to the caller, and those behind it move down by one. Labels are read with
  // the same index as elements, so the two lists must stay in step through a removal.
  std::unique_ptr<TBmxSqlSelectElement> RemoveSelectElement(int32_t index);
  TBmxSqlSelectElement* GetSelectElement(int32_t index) const { return Elements.at(std::size_t(index)).get(); }
  int32_t GetSelectElementCount() const { return int32_t(Elements.size()); }
  const std::u16string& GetLabel(int32_t index) const { return Labels.at(std::size_t(index)); }

  void AddGroupByExpression(std::unique_ptr<TBmxExpression> expression);
  TBmxExpression* GetGroupByExpression(int32_t index) const { return GroupBy.at(std::size_t(index)).get(); }
  int32_t GetGroupByExpressionCount() const { return int32_t(GroupBy.size()); }
  // Takes over the three expressions together. GetIsRastered looks only at `from`, so a block with
  // a null `from` counts as not rastered even when the other two are present.
  void SetRaster(std::unique_ptr<TBmxExpression> from, std::unique_ptr<TBmxExpression> to,
                 std::unique_ptr<TBmxExpression> step);
  TBmxExpression* GetRasterFrom() const { return RasterFrom.get(); }
  TBmxExpression* GetRasterTo() const { return RasterTo.get(); }
  TBmxExpression* GetRasterStep() const { return RasterStep.get(); }

  TBmxSearchCondition* GetSearchCondition() const { return SearchCondition.get(); }
  TBmxSearchCondition* GetHavingCondition() const { return HavingCondition.get(); }
  // Set the condition and hand back the one that was there.
  std::unique_ptr<TBmxSearchCondition> SetSearchCondition(std::unique_ptr<TBmxSearchCondition> condition);
  std::unique_ptr<TBmxSearchCondition> SetHavingCondition(std::unique_ptr<TBmxSearchCondition> condition);
  std::unique_ptr<TBmxSearchCondition> ExtractSearchCondition() { return std::move(SearchCondition); }
  std::unique_ptr<TBmxSearchCondition> ExtractHavingCondition() { return std::move(HavingCondition); }
  // Frees the condition with its factors, so pointers taken from GetHavingCondition or from within
  // that tree are dead afterwards. ExtractHavingCondition is the way to keep it.
  void DeleteHavingCondition() { HavingCondition.reset(); }
  // The factor is named by its address inside this block's conditions and is freed, so the caller
  // must not use the pointer after the call.
  void DeleteFactor(TBmxBooleanFactor* factor);

  TBmxSqlTableReferenceList& GetFromList() { return FromList; }
  const TBmxSqlTableReferenceList& GetFromList() const { return FromList; }
  bool GetDistinct() const { return Distinct; }
  void SetDistinct(bool distinct) { Distinct = distinct; }
  int32_t GetTopCount() const { return TopCount; }
  // The default is 0, which is what a block without a row limit set holds.
  void SetTopCount(int32_t count) { TopCount = count; }

  bool GetIsAggregated() const;
  bool GetIsRastered() const { return RasterFrom != nullptr; }
  bool IsAllowedTableName(std::u16string_view name) const;
  void GetBmxColumnType(std::u16string_view name, uint8_t& dataType) const;
  TBmxBooleanFactor* GetFullTextSearchCondition(int32_t index) const;
  int32_t GetFullTextSearchConditionCount() const;
  void ReplaceUngroupedTable(std::u16string_view name);
  TBmxSqlSelectExpression* ExtractUngroupedSelect() { return nullptr; }
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName);
  TBmxLocalSession* GetSession() const { return Session; }

private:
  TBmxLocalSession* Session;
  std::vector<std::unique_ptr<TBmxSqlSelectElement>> Elements;
  // Parallel to Elements: entry i is the label of element i. They are kept here because an
  // element's own Name serves to tell the kinds of asterisk apart.
  std::vector<std::u16string> Labels;
  TBmxSqlTableReferenceList FromList;
  std::unique_ptr<TBmxSearchCondition> SearchCondition;
  std::vector<std::unique_ptr<TBmxExpression>> GroupBy;
  std::unique_ptr<TBmxExpression> RasterFrom, RasterTo, RasterStep;
  std::unique_ptr<TBmxSearchCondition> HavingCondition;
  bool Distinct = false;
  int32_t TopCount = 0;
};

// One sort column with its direction. It holds plain values and owns no nodes, which is why the
// default copy constructor is enough for Clone.
class TBmxSqlSortSpecification : public TObject {
public:
  TBmxSqlSortSpecification() = default;
  TBmxSqlSortSpecification(std::u16string_view column, bool ascending) : Column(column), Ascending(ascending) {}
  TBmxSqlSortSpecification(const TBmxSqlSortSpecification& source) = default;
  std::unique_ptr<TBmxSqlSortSpecification> Clone() const {
    return std::make_unique<TBmxSqlSortSpecification>(*this);
  }

  std::u16string GetSqlExpression() const;
  // "-" when descending, then "{" column "}"; raises EBmxEngine 45 for a
  // column that native text cannot hold between braces.
  std::u16string GetBmxExpression() const;
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName);

  const std::u16string& GetColumn() const { return Column; }
  void SetColumn(std::u16string_view column) { Column = column; }
  bool GetAscending() const { return Ascending; }
  void SetAscending(bool ascending) { Ascending = ascending; }

private:
  std::u16string Column;
  // Matches SQL, where a sort column without ASC or DESC is ascending; a parser needs to call
  // SetAscending just for DESC.
  bool Ascending = true;
};

// --- Functions -----------------------------------------------------------------------

class TSqlStdFunction : public TBmxFunction {
public:
  // One class serves the standard functions, with Id choosing the behaviour. A scalar function
  // computes its value in DoCalculate. An aggregate goes through a cycle for each group:
  // ResetAggregations, then CalcAggregations once per row, then the result is asked for.
  explicit TSqlStdFunction(TFunctionId id) : Id(id) {}
  TSqlStdFunction(const TSqlStdFunction& source);

  bool GetIsAggregation() const override;
  void DoCalculate(TBmxVariant& value, int16_t& level) override;
  std::u16string GetBmxExpression() override;
  std::u16string GetSqlExpression() const override;
  // Derived classes that add members need their own override: this one would copy a cast or a pick
  // as a bare TSqlStdFunction and lose its target type or condition.
  std::unique_ptr<TBmxFunction> Clone() const override { return std::make_unique<TSqlStdFunction>(*this); }
  TBmxSyntaxNodeKind GetSyntaxKind() const override { return snkStdFunction; }
  bool IsIdentical(const TBmxFunction& other) const override;
  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
               const TBmxOuterReferenceResolver& resolver) override;
  void ResetAggregations() override;
  void CalcAggregations() override;

  TFunctionId GetId() const { return Id; }
  // Static, so the question can be answered from the id before a function node exists.
  static bool IsAggregateId(TFunctionId id);
  // Exchanges the running state of an aggregate with the caller's, so that
  // one function steps the groups of a single pass in turn.
  void SwapAggregation(TBmxVariant& accumulator, TBmxVariant& counter) {
    // The two variants form one state and must travel together. If the caller holds (10, 2) for a
    // group, the first swap brings that pair in, a step turns it into, say, (15, 3), and the
    // second swap hands (15, 3) back and restores the function's own pair.
    Exchange(Accumulator, accumulator);
    Exchange(Counter, counter);
  }
  // One row's step of an aggregate on a state held by the caller, as
  // SwapAggregation, CalcAggregations and SwapAggregation again step it.
  void CalcAggregationsOn(TBmxVariant& accumulator, TBmxVariant& counter);
  // The literal prefix of a LIKE pattern, and that prefix followed by the
  // greatest text.
  static std::u16string CalcLikeLower(std::u16string_view pattern, char16_t escape);
  // Both bounds together enclose the matches of a pattern: for ab%c they are ab and ab followed by
  // the greatest text. The range can hold more than the matches, since abd lies in it without
  // ending in c, so it narrows a search but does not replace the LIKE test.
  static std::u16string CalcLikeUpper(std::u16string_view pattern, char16_t escape);

protected:
  // Member by member, and of a number only its words: no variant is
  // emptied or made on the way.
  static void Exchange(TBmxVariant& a, TBmxVariant& b) noexcept {
    // Kind and words are exchanged unconditionally because they describe a number completely. A
    // member added to TBmxVariant has to be exchanged here as well, or two groups would mix parts
    // of their states.
    std::swap(a.Kind, b.Kind);
    std::swap(a.Word32, b.Word32);
    std::swap(a.Word64, b.Word64);
    // Either side having a text is reason enough to swap. Testing just `a` would leave a text
    // behind in `b` while the kind that goes with it has already moved to `a`. The two lines below
    // follow the same rule.
    if (!a.Text.empty() || !b.Text.empty()) a.Text.swap(b.Text);
    if (a.OleObject || b.OleObject) a.OleObject.swap(b.OleObject);
    if (a.Marks.First || b.Marks.First || a.Marks.Count || b.Marks.Count) std::swap(a.Marks, b.Marks);
  }
  // One step of MIN, MAX, SUM, AVG or COUNT on an integer or real state;
  // false where the general arithmetic must take it.
  bool StepTyped(TBmxVariant& accumulator, TBmxVariant& counter, const TBmxVariant& argument);
  bool PlainArgument();
  // DoCalculate's families of scalar functions over the calculated
  // arguments (`first` the first one's value): true when the function is
  // one of the family and its value is in `value`.
  bool CalculateTextOrNumber(TBmxVariant& value, const TBmxVariant& first);
  bool CalculateDateTime(TBmxVariant& value, const TBmxVariant& first);

  TFunctionId Id;
  // What the steps have gathered so far, together with Counter. Both belong to the group being
  // worked on, which changes whenever SwapAggregation is called.
  TBmxVariant Accumulator;
  TBmxVariant Counter;
};

// CAST keeps its target type as a column definition, so the rules for size, precision and type
// text are shared with CREATE TABLE. For CAST(x AS CHAR(10)) the definition carries sqlChar and
// the size 10; its column name plays no part in the type.
class TSqlCastFunction : public TSqlStdFunction {
public:
  explicit TSqlCastFunction(std::unique_ptr<TBmxSqlColumnDefinition> target);
  // The target is owned, so the copy needs a definition of its own; sharing one would free it
  // twice.
  TSqlCastFunction(const TSqlCastFunction& source);
  ~TSqlCastFunction() override;

  void DoCalculate(TBmxVariant& value, int16_t& level) override;
  std::u16string GetBmxExpression() override;
  std::u16string GetSqlExpression() const override;
  std::unique_ptr<TBmxFunction> Clone() const override { return std::make_unique<TSqlCastFunction>(*this); }
  bool IsIdentical(const TBmxFunction& other) const override;
  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
               const TBmxOuterReferenceResolver& resolver) override;

  TBmxSqlColumnDefinition* GetColumnDefinition() const { return Target.get(); }

private:
  std::unique_ptr<TBmxSqlColumnDefinition> Target;
};

// A function built around a search condition in addition to what the base offers. It has no
// DoCalculate of its own, so the value comes from the inherited one, while its texts, comparison
// and preparation take the condition into account.
class TSqlPickFunction : public TSqlStdFunction {
public:
  explicit TSqlPickFunction(std::unique_ptr<TBmxSearchCondition> condition);
  TSqlPickFunction(const TSqlPickFunction& source);
  ~TSqlPickFunction() override;

  std::u16string GetBmxExpression() override;
  std::u16string GetSqlExpression() const override;
  std::unique_ptr<TBmxFunction> Clone() const override { return std::make_unique<TSqlPickFunction>(*this); }
  bool IsIdentical(const TBmxFunction& other) const override;
  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
               const TBmxOuterReferenceResolver& resolver) override;
  // Needed because the base class does not know Condition: without this override and the one for
  // traversal, a renamed alias would stay unchanged inside the condition and visitors would pass
  // it by.
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) override;
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) override;

  TBmxSearchCondition* GetCondition() const { return Condition.get(); }

private:
  std::unique_ptr<TBmxSearchCondition> Condition;
};

// An aggregate implemented by a script class.
class TSqlUserAggregate : public TBmxFunction {
public:
  // The class id is the one FindUserAggregate returns for a name. As 0 means that the name is no
  // aggregate, the caller has to rule that out before building the node.
  TSqlUserAggregate(int16_t classId, std::u16string_view className, uint8_t resultType);
  // The default copy suffices because this class adds just an id and a name and owns no nodes.
  TSqlUserAggregate(const TSqlUserAggregate& source) = default;

  bool GetIsAggregation() const override { return true; }
  void DoCalculate(TBmxVariant& /*value*/, int16_t& /*level*/) override {}
  std::u16string GetBmxExpression() override;
  std::u16string GetSqlExpression() const override;
  std::unique_ptr<TBmxFunction> Clone() const override { return std::make_unique<TSqlUserAggregate>(*this); }
  bool IsIdentical(const TBmxFunction& other) const override;
  void ResetAggregations() override {}
  void CalcAggregations() override {}

  int16_t GetClassId() const { return ClassId; }
  const std::u16string& GetClassName() const { return ClassName; }

private:
  int16_t ClassId;
  std::u16string ClassName;
};

// The class id of a script class that serves as user aggregate (members
// "Reset" and "Calculate", the latter a method with a result of kind 1 to
// 6); 0 when the name names none.
int16_t FindUserAggregate(std::string_view name);

// CASE, stored in its searched form.
class TBmxSqlCaseOperation : public TBmxFactor {
public:
  TBmxSqlCaseOperation() = default;
  TBmxSqlCaseOperation(const TBmxSqlCaseOperation& source);
  ~TBmxSqlCaseOperation() override;

  // False although aggregates can stand inside the branches, because a CASE does not itself gather
  // rows. This is why ResetAggregations and CalcAggregations are overridden all the same: they let
  // such inner aggregates be reached.
  bool GetIsAggregation() const override { return false; }
  bool GetIsColumnName() const override { return false; }
  bool GetIsConstant() const override { return false; }
  bool GetIsFunction() const override { return false; }
  bool GetIsParam() const override { return false; }
  bool GetIsCaseOperation() const override { return true; }
  bool GetIsLiteral() const override { return false; }
  std::u16string GetLiteralValue() const override { return {}; }
  std::string GetLiteralValueAnsi() const override { return {}; }
  void GetInvolvedTables(std::vector<std::u16string>& tables) const override;
  void DoCalculate(TBmxVariant& value, int16_t& level) override;
  std::u16string GetBmxExpression() override;
  std::u16string GetSqlExpression() const override;
  std::unique_ptr<TBmxFactor> Clone() const override { return std::make_unique<TBmxSqlCaseOperation>(*this); }
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) override;
  // Answers false even for the same node, so code that merges syntactically equal factors leaves
  // CASE operations alone. IsIdentical is the comparison that looks at the content.
  bool IsSyntacticallyEqual(const TBmxFactor& /*other*/) const override { return false; }
  bool IsIdentical(const TBmxFactor& other) const override;
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) override;
  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
               const TBmxOuterReferenceResolver& resolver) override;
  void ResetAggregations() override;
  void CalcAggregations() override;

  // Conditions and results are added separately and belong together by position. CASE x WHEN 1
  // THEN 'a' WHEN 2 THEN 'b' END is held as the conditions x = 1 and x = 2 with the results 'a'
  // and 'b'; SimpleOperand finds x again when the text is written.
  void AddWhenCondition(std::unique_ptr<TBmxSearchCondition> condition);
  void AddThenExpression(std::unique_ptr<TBmxExpression> expression);
  int32_t GetWhenCount() const { return int32_t(When.size()); }
  // Counted apart from the conditions, and there is no member for ELSE. Code that walks both lists
  // with one index should check that index against both counts.
  int32_t GetThenCount() const { return int32_t(Then.size()); }
  TBmxSearchCondition* GetWhenCondition(int32_t index) const { return When.at(std::size_t(index)).get(); }
  TBmxExpression* GetThenExpression(int32_t index) const { return Then.at(std::size_t(index)).get(); }

private:
  // The operand every WHEN compares with by =, when the CASE can be written
  // in its simple form; nullptr otherwise.
  const TBmxExpression* SimpleOperand() const;

  std::vector<std::unique_ptr<TBmxSearchCondition>> When;
  std::vector<std::unique_ptr<TBmxExpression>> Then;
};

// --- Predicates over sub-queries and full-text indexes -----------------------------

class TBmxSqlSubQueryComparison : public TBmxBooleanFactor {
public:
  // Takes ownership of the sub-query and keeps a second, plain pointer to it for evaluation. From
  // then on the two can part, see ExtractSubSelect.
  explicit TBmxSqlSubQueryComparison(std::unique_ptr<TBmxSqlQuery> subQuery);
  // A copy that owns a copy of the sub-query.
  TBmxSqlSubQueryComparison(const TBmxSqlSubQueryComparison& source);
  ~TBmxSqlSubQueryComparison() override;

  std::unique_ptr<TBmxBooleanFactor> Clone() const override {
    return std::make_unique<TBmxSqlSubQueryComparison>(*this);
  }
  TBmxSyntaxNodeKind GetSyntaxKind() const override { return snkSubQueryComparison; }

  std::u16string GetBmxExpression(bool negated = false) override;
  std::u16string GetSqlExpression() const override;
  TBmxBooleanResult DoEvaluate(TBmxLevelArray& levels) override;
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) override;
  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
               const TBmxOuterReferenceResolver& resolver) override;
  bool IsIdentical(const TBmxBooleanFactor& other) const override;

  // Chooses the quantifier: over the rows 1 and 5, 3 > ALL is false because of 5, while 3 > ANY is
  // true because of 1. Over no rows at all, standard SQL makes ALL true and ANY false.
  void SetIsAll(bool all) { All = all; }
  bool GetIsAll() const { return All; }
  TBmxSqlQuery* GetSubSelect() const { return SubQuery; }
  // Hands the sub-query over to the statement layer; the comparison goes on
  // using it.
  std::unique_ptr<TBmxSqlQuery> ExtractSubSelect() { return std::move(OwnedSubQuery); }
  // The result relation becomes the session's open relation of that name.
  void ReplaceSubSelect(TBmxLocalSession* session, std::u16string_view name);
  // Stores the relation with the sub-query's rows without owning it. ReplaceSubSelect sets the
  // same member by name; either must have happened before the rows can be compared.
  void SetResultRelation(TBmxRelation* relation) { ResultRelation = relation; }

private:
  // Declared before SubQuery and so initialized first. A constructor can read SubQuery from this
  // member; the parameter it was moved from is already null by then.
  std::unique_ptr<TBmxSqlQuery> OwnedSubQuery;
  // Stays valid in value after ExtractSubSelect has emptied OwnedSubQuery, so the new owner must
  // keep the query alive as long as this comparison is evaluated, printed or copied.
  TBmxSqlQuery* SubQuery;
  bool All = false;
  TBmxRelation* ResultRelation = nullptr;
};

// A full-text search on one table. The search text is an operand of the boolean factor, so it may
// be any expression, while the table is kept by name and tied to an accessor later.
class TBmxSqlFulltextPredicate : public TBmxBooleanFactor {
public:
  TBmxSqlFulltextPredicate(std::unique_ptr<TBmxExpression> searchText, std::u16string_view tableName);
  // Copies Accessor and RltnPos as they stand, so a clone of a prepared predicate points to the
  // same accessor as its source. A clone for use in another context has to be prepared there.
  TBmxSqlFulltextPredicate(const TBmxSqlFulltextPredicate& source) = default;

  std::unique_ptr<TBmxBooleanFactor> Clone() const override {
    return std::make_unique<TBmxSqlFulltextPredicate>(*this);
  }
  TBmxSyntaxNodeKind GetSyntaxKind() const override { return snkFulltextPredicate; }

  std::u16string GetBmxExpression(bool negated = false) override;
  std::u16string GetSqlExpression() const override;
  TBmxBooleanResult DoEvaluate(TBmxLevelArray& levels) override;
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) override;
  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
               const TBmxOuterReferenceResolver& resolver) override;
  bool IsIdentical(const TBmxBooleanFactor& other) const override;

  const std::u16string& GetTableName() const { return TableName; }
  std::u16string GetFullTextIndex() const { return {}; }
  // The search text: the left operand computed as a text.
  std::u16string GetFulltextExpression();
  TBmxAccessor* GetAccessor() const { return Accessor; }

private:
  std::u16string TableName;
  // Borrowed and null at first, so GetAccessor gives nothing useful before preparation.
  TBmxAccessor* Accessor = nullptr;
  uint16_t RltnPos = 0;
};

// --- Schema statements -----------------------------------------------------------------

class TBmxSqlColumnDefinition : public TObject {
public:
  TBmxSqlColumnDefinition(std::u16string_view name, TBmxSqlType type) : ColumnName(name), SqlType(type) {}
  // Has to duplicate DefaultExpression, which is owned, beside the plain members. Copying a cast
  // goes through such a definition too.
  TBmxSqlColumnDefinition(const TBmxSqlColumnDefinition& source);
  TBmxSqlColumnDefinition& operator=(const TBmxSqlColumnDefinition&) = delete;
  ~TBmxSqlColumnDefinition() override;

  void SetDefaultExpression(std::unique_ptr<TBmxExpression> expression) { DefaultExpression = std::move(expression); }
  TBmxExpression* GetDefaultExpression() const { return DefaultExpression.get(); }
  void GetFieldSpec(TBmxFieldSpec& spec);
  // The type as written: "CHAR(10)", "AUTOINC('x', 2)", "ENUM(a,b)" ...
  std::u16string GetTypeSqlText() const;
  // Name, type, nullability and default as a column definition is written.
  std::u16string GetSqlExpression() const;

  std::u16string ColumnName;
  TBmxSqlType SqlType;
  // Size, Precision and ExtraText matter only to types that take such details, as CHAR(10) does.
  // They keep these defaults when the type was written without any.
  uint32_t Size = 0;
  int32_t Precision = 0;
  std::u16string ExtraText;
  // False by default, whereas in standard SQL a column accepts NULL unless NOT NULL is written.
  // Whoever builds a definition has to set this on purpose.
  bool Nullable = false;

private:
  std::unique_ptr<TBmxExpression> DefaultExpression;
};

class TBmxSqlCheckConstraint : public TObject {
public:
  explicit TBmxSqlCheckConstraint(std::u16string_view name) : ConstraintName(name) {}
  ~TBmxSqlCheckConstraint() override;

  std::u16string ConstraintName;
  // Null after construction, as the constructor takes just the name. It must be filled before the
  // check is turned into a definition or written as text.
  std::unique_ptr<TBmxSearchCondition> SearchCondition;
};

// What CREATE TABLE and ALTER TABLE share: table properties and constraints.
class TBmxSqlTableDefinitionCommand : public TBmxSqlCommand {
public:
  using TBmxSqlCommand::TBmxSqlCommand;
  ~TBmxSqlTableDefinitionCommand() override;

  // Takes over the key. Candidate keys, foreign keys and checks lie in three separate lists, each
  // with its own count and its own indexes from 0.
  void AddCandidateKey(std::unique_ptr<TBmxCandidateKeyDef> key);
  void AddForeignKey(std::unique_ptr<TBmxForeignKeyDef> key);
  void AddCheck(std::unique_ptr<TBmxSqlCheckConstraint> check);
  int32_t GetCandidateKeyCount() const { return CandidateKeys.GetCount(); }
  void GetCandidateKeySpec(int32_t index, TBmxKeySpec& spec) const;
  int32_t GetForeignKeyCount() const { return ForeignKeys.GetCount(); }
  int32_t GetCheckCount() const { return int32_t(Checks.size()); }
  int32_t GetCheckConstraintCount() const { return GetCheckCount(); }
  TBmxSqlCheckConstraint* GetCheck(int32_t index) const { return Checks.at(std::size_t(index)).get(); }
  // Check i as a definition for the table's level.
  std::unique_ptr<TBmxCheckDef> CreateCheckDef(int32_t index) const;
  void Optimize() override;

  // The starting value for CREATE TABLE, which inherits its constructors. PropertiesSqlText gets
  // the defaults as arguments because they can differ between statements: called with 4 as default
  // level, it leaves out LEVEL 4 but writes LEVEL 3.
  int16_t Level = 4;
  std::u16string Language;
  TBmxEncryptionMethod EncryptionMethod = temDefault;
  std::u16string Password;
  int32_t Capacity = 1000000;
  TBmxNamedDefs CandidateKeys;
  TBmxNamedDefs ForeignKeys;

protected:
  // " LEVEL n ENCRYPTION x PASSWORD 'p' LANGUAGE 'l'" for what differs from
  // the defaults of the statement.
  std::u16string PropertiesSqlText(int16_t defaultLevel, TBmxEncryptionMethod defaultMethod) const;
  // The constraints as written in a table definition, each prefixed by
  // `prefix`.
  std::vector<std::u16string> ConstraintsSqlText() const;

  std::vector<std::unique_ptr<TBmxSqlCheckConstraint>> Checks;
};

class TBmxSqlCreateTableCommand : public TBmxSqlTableDefinitionCommand {
public:
  using TBmxSqlTableDefinitionCommand::TBmxSqlTableDefinitionCommand;
  ~TBmxSqlCreateTableCommand() override;

  std::u16string GetSqlExpression() const override;

  // The order of the calls is the order of the columns in the table, and so fixes the position
  // each column is later asked for.
  void AddColumnDefinition(std::unique_ptr<TBmxSqlColumnDefinition> definition);
  int32_t GetColumnCount() const { return int32_t(ColumnDefinitions.size()); }
  // Counts from 0, whereas GetFieldSpec below counts from 1: the column returned here for index 0
  // is the one GetFieldSpec describes for position 1.
  TBmxSqlColumnDefinition* GetColumnDefinition(int32_t index) const {
    return ColumnDefinitions.at(std::size_t(index)).get();
  }
  // Column `position` counted from 1.
  void GetFieldSpec(int32_t position, TBmxFieldSpec& spec) const;

private:
  std::vector<std::unique_ptr<TBmxSqlColumnDefinition>> ColumnDefinitions;
};

// Holds a list of column actions, each with an old name and a new definition at the same index,
// plus the names of constraints to drop. New constraints and changed properties are in the members
// shared with CREATE TABLE.
class TBmxSqlAlterTableCommand : public TBmxSqlTableDefinitionCommand {
public:
  // Declared on its own instead of inherited, which lets ALTER TABLE start from other property
  // values than CREATE TABLE.
  explicit TBmxSqlAlterTableCommand(TBmxLocalSession* session);
  ~TBmxSqlAlterTableCommand() override;

  std::u16string GetSqlExpression() const override;

  void AddColumnName(std::u16string_view name) { OldColumnNames.emplace_back(name); }
  void AddColumnDefinition(std::unique_ptr<TBmxSqlColumnDefinition> definition);
  void AddConstraintNameToDelete(std::u16string_view name) { DeletedConstraintNames.emplace_back(name); }
  // Counts the old names and not the definitions, so an action needs an entry in both lists for
  // the indexes to stay in step. With two names and one definition, index 1 passes this count but
  // makes GetNewColumnDefinition throw.
  int32_t GetColumnCount() const { return int32_t(OldColumnNames.size()); }
  const std::u16string& GetOldColumnName(int32_t index) const { return OldColumnNames.at(std::size_t(index)); }
  std::u16string GetNewColumnName(int32_t index) const;
  TBmxSqlType GetNewColumnType(int32_t index) const;
  TBmxSqlColumnDefinition* GetNewColumnDefinition(int32_t index) const {
    return NewColumnDefinitions.at(std::size_t(index)).get();
  }
  // Column action `index` counted from 0.
  void GetFieldSpec(int32_t index, TBmxFieldSpec& spec) const;
  int32_t GetDeletedConstraintCount() const { return int32_t(DeletedConstraintNames.size()); }
  const std::u16string& GetDeletedConstraintName(int32_t index) const {
    return DeletedConstraintNames.at(std::size_t(index));
  }

private:
  std::vector<std::u16string> OldColumnNames;
  std::vector<std::unique_ptr<TBmxSqlColumnDefinition>> NewColumnDefinitions;
  std::vector<std::u16string> DeletedConstraintNames;
};

class TBmxSqlCreateIndexCommand : public TBmxSqlCommand {
public:
  using TBmxSqlCommand::TBmxSqlCommand;
  std::u16string GetSqlExpression() const override;
  // The order of the calls decides the key: a first and then b descending gives {a},-{b}, an index
  // sorted by a and, among equal a, by b from high to low.
  void AddSortSpecification(std::unique_ptr<TBmxSqlSortSpecification> spec) { SortSpecifications.Add(std::move(spec)); }
  // {a},-{b}
  std::u16string GetBmxIndexExpression() const;

  std::u16string IndexName;
  bool Unique = false;
  TBmxSqlSortSpecificationList SortSpecifications;
};

class TBmxSqlCreateFulltextIndexCommand : public TBmxSqlCommand {
public:
  using TBmxSqlCommand::TBmxSqlCommand;
  std::u16string GetSqlExpression() const override;

  std::u16string IndexName;
  // Names without direction, unlike the sort specifications of an ordinary index, since a
  // full-text index is searched by words and has no ascending or descending columns.
  std::vector<std::u16string> ColumnNames;
  std::u16string DictionaryName;
  bool CreateDictionary = false;
  bool UpdateDictionary = false;
};

class TBmxSqlUpdateIndexCommand : public TBmxSqlCommand {
public:
  using TBmxSqlCommand::TBmxSqlCommand;
  std::u16string GetSqlExpression() const override;

  std::u16string IndexName;  // "*" for every index
  bool FullText = false;
};

// Serves for dropping a table as well as an index, told apart by IndexName alone. A parser that
// builds a DROP INDEX must set the name, because with an empty one the command reads as dropping
// the table.
class TBmxSqlDropCommand : public TBmxSqlCommand {
public:
  using TBmxSqlCommand::TBmxSqlCommand;
  std::u16string GetSqlExpression() const override;
  bool GetForIndex() const { return !IndexName.empty(); }

  std::u16string IndexName;
};

// --- Visitors ----------------------------------------------------------------------------

// Finds outer references in a query, not entering sub-queries.
class TBmxCheckCorrelatedVisitor : public TBmxSyntaxNodeVisitor {
public:
  bool Visit(TObject* node, TBmxSyntaxNodeKind kind) override;
  // Starts false and is not reset by anything declared here, so each check should use a new
  // visitor. Read it after the traversal has ended.
  bool Correlated = false;
};

// Renames a table alias in every search condition met.
class TBmxReplaceOuterAliasVisitor : public TBmxSyntaxNodeVisitor {
public:
  TBmxReplaceOuterAliasVisitor(std::u16string_view oldName, std::u16string_view newName)
      : OldName(oldName), NewName(newName) {}
  bool Visit(TObject* node, TBmxSyntaxNodeKind kind) override;

private:
  // Copies, not views: the names given to the constructor may be gone before the traversal is
  // over.
  std::u16string OldName, NewName;
};

}  // namespace brenmox::bmxsql
