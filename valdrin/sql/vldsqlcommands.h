#pragma once
// The statements of the SQL processor. Constructing a statement parses it
// at the lexer's current command; executing it runs it against the query's
// database. A query statement (a query expression: one SELECT, or SELECTs
// combined by UNION, INTERSECT and EXCEPT) builds a tree of relational
// operators and hands out the root's result table.
//
// The query passed to a statement is the data set that runs it: its
// database name, session name and in-memory flag name the tables. Without
// one, tables are those of the in-memory database.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/foundation/vldtypes.h"
#include "valdrin/sql/expression/vldexpressions.h"
#include "valdrin/sql/expression/vldlexer.h"
#include "valdrin/sql/vldoperators.h"
#include "valdrin/sql/expression/vldselectlist.h"

namespace valdrin {

class TVldCursor;
class TVldDataSet;
class TVldDatabase;
class TVldLocalCursor;
class TVldTable;

// A table component of a statement and, for a table of a database file
// named in the statement, the database component made for it; the table
// goes first.
struct TVldStatementTable {
  TVldStatementTable();
  TVldStatementTable(TVldStatementTable&&) noexcept;
  TVldStatementTable& operator=(TVldStatementTable&&) noexcept;
  ~TVldStatementTable();
  TVldTable* operator->() const { return Table.get(); }
  TVldTable& operator*() const { return *Table; }

  std::unique_ptr<TVldDatabase> Database;
  std::unique_ptr<TVldTable> Table;
};

// The table components a prepared text keeps open between its runs, so
// that a statement run again with new parameter values does not open its
// table again. They close when the text changes or the processor goes.
class TVldKeptTables {
public:
  TVldKeptTables();
  ~TVldKeptTables();
  TVldKeptTables(const TVldKeptTables&) = delete;
  TVldKeptTables& operator=(const TVldKeptTables&) = delete;
  // The component kept for Key, or nil.
  TVldTable* Find(const std::string& Key) const;
  TVldTable& Keep(std::string Key, TVldStatementTable Table);
  void Clear();
  // Hands every component over to Other, after those it holds.
  void MoveTo(TVldKeptTables& Other);

private:
  std::vector<std::pair<std::string, TVldStatementTable>> FItems;
};

class TVldSQLCommand {
public:
  virtual ~TVldSQLCommand();
  TVldSQLCommand(const TVldSQLCommand&) = delete;
  TVldSQLCommand& operator=(const TVldSQLCommand&) = delete;

  virtual void Parse() = 0;
  virtual void ExecSQL(TVldDataSet* Query, bool IsRoot, bool RequestLive, bool& ReadOnly, TVldAO* ParentAO,
                       TVldCursor* ParentCursor) = 0;
  virtual TVldCursor* GetResultCursor() { return nullptr; }
  virtual TVldTable* GetResultDataset() { return nullptr; }

  int32_t GetRowsAffected() const { return FRowsAffected; }
  // Where a statement run by a prepared text keeps its table components;
  // nil: each run makes its own. Slot tells apart the statements whose
  // tokens come from lexers of their own (the query UPDATE and DELETE
  // build).
  void SetKeptTables(TVldKeptTables* Tables, const std::string& Slot = "") {
    FKeptTables = Tables;
    FKeptSlot = Slot;
  }

protected:
  // Derived constructors call Parse once they are complete.
  TVldSQLCommand(TVldLexer* Lexer, TVldDataSet* Query);

  bool GetCurrentToken();
  bool GetNextToken();
  // Advances; at the end of the command 30161 unless Code is -1 (then
  // false); a token outside a non-empty Types raises Code with Message
  // filled with the token's text, line and column.
  bool GetNextToken(TTokenTypes Types, int32_t Code, const char* Message);
  [[noreturn]] void RaiseAtToken(int32_t Code, const char* Message) const;
  [[noreturn]] void RaiseExpectedToken(int32_t Code, const char* Expected) const;
  [[noreturn]] void RaiseAtEnd(int32_t Code) const;
  [[noreturn]] static void RaiseAt20260(const TToken& Token);
  // After PASSWORD: a quoted text or a parameter. The token may be the
  // password itself, so an error gives its place, never its text.
  std::string ParsePassword(int32_t Code);
  static bool SameTextOf(const std::string& A, const std::string& B);
  // The parameter tokens of the lexer's current command; the position
  // stays.
  int32_t CountParameterTokens() const;
  bool IsWord(TReservedWord Word) const { return IsReservedWord(FToken, Word); }
  bool IsSymbol(const char* Text) const { return FToken.TokenType == tktString && FToken.Text == Text; }
  bool HasToken() const { return FToken.TokenType != tktNone; }
  // The token's text, or a parameter's value as a string.
  std::string NameOfToken() const;
  bool CheckPseudonym(std::string& Alias);
  void ParseFieldList(TVldFields& Fields);
  std::unique_ptr<vldexpressions::TVldExpression> NewExpression() const;
  // [MEMORY] [file .] table [alias] [PASSWORD 'password'] at the current
  // token; Code for a token that names no table.
  void ParseTableNameToken(int32_t Code, std::string& DatabaseFileName, std::string& TableName, bool& InMemory,
                           std::string& Password, std::string& Alias);

  std::string QueryDatabaseName() const;
  std::string QuerySessionName() const;
  bool QueryInMemory() const;
  // A table component for a table of the query's database or, with a
  // database file name, of that file opened by a database component of
  // its own (silent: a wrong password fails instead of asking).
  TVldStatementTable CreateTableComponent(const std::string& DatabaseFileName, const std::string& TableName,
                                          bool InMemory, const std::string& Password) const;
  // At a parameter that names a table: its value names a table of the
  // query's own database. A "." after it would make the value a database
  // file, which only the lexer's switch allows (20261).
  void CheckParameterDatabaseFile(bool FromParameter) const;

  // The open table component for the statement's table: the one kept
  // from an earlier run of the same text, else a new one (kept when there
  // is a place for it). Owned is the new component when none is kept.
  TVldTable& OpenStatementTable(const std::string& DatabaseFileName, const std::string& TableName, bool InMemory,
                                const std::string& Password, TVldStatementTable& Owned) const;
  // The table component kept for one table reference of a query (Place
  // tells it from the other references of the text), open or not; nil
  // when the statement keeps none.
  TVldTable* OpenKeptQueryTable(const std::string& TableName, bool InMemory, const std::string& Password,
                                const std::string& Place) const;

  TVldLexer* FLexer;
  TToken FToken;
  TVldDataSet* FQuery;
  int32_t FRowsAffected = 0;
  bool FInMemory = false;
  TVldKeptTables* FKeptTables = nullptr;
  // The key of the statement's table among the kept ones, with what it was
  // made of: a statement run again over the same names looks it up again
  // without making it anew.
  struct TStatementTableKey {
    std::string Database, Session, DatabaseFileName, TableName, Password;
    bool InMemory = false;
    bool Made = false;
    std::string Key;
  };
  mutable TStatementTableKey FStatementTableKey;
  std::string FKeptSlot;
  // The lexer's command this statement was parsed from.
  int32_t FCommandNo = -1;
};

struct TVldSortSpecification {
  std::string TableName;
  std::string FieldName;
  bool Descending = false;
};

class TVldSQLCursorCommand : public TVldSQLCommand {
public:
  ~TVldSQLCursorCommand() override;
  void ExecSQL(TVldDataSet* Query, bool IsRoot, bool RequestLive, bool& ReadOnly, TVldAO* ParentAO,
               TVldCursor* ParentCursor) override;
  TVldCursor* GetResultCursor() override;
  TVldTable* GetResultDataset() override;

  virtual bool AllConditionsApplied() = 0;
  virtual std::unique_ptr<TVldAO> BuildAOTree(TVldDataSet* Query, bool RequestLive, TVldAO* ParentAO,
                                              TVldCursor* ParentCursor, bool AllowLeftOverConditions) = 0;

  TVldAO* GetRoot() const { return FRoot.get(); }
  const std::string& GetIntoTableName() const { return FIntoTableName; }
  // The same text run again: the last run's temporary result (nil when it
  // cannot serve again or its cursor is still lent out), offered to the
  // next run's tree, which empties it in place of making a new table.
  std::unique_ptr<TVldTable> TakeResultTable(std::string& Shape);
  void OfferResultTable(std::unique_ptr<TVldTable> Table, std::string Shape);
  // Set before ExecSQL on a prepared text's only statement: a tree that
  // can run again is kept for RunAgain, which runs it with the
  // parameters' new values (false, running nothing, when it cannot).
  bool KeepPlan = false;
  bool PlanKept() const { return FPlanKept; }
  bool RunAgain(bool IsRoot, bool& ReadOnly, TVldAO* ParentAO, TVldCursor* ParentCursor);
  // Tries of the shared table locks before 20225; each failed try waits
  // LockRetryDelayMs.
  int32_t LockRetries = 900;
  int32_t LockRetryDelayMs = 100;

protected:
  TVldSQLCursorCommand(TVldLexer* Lexer, TVldDataSet* Query);
  bool OpenAndLockTablesBeforeSelect();
  void UnlockTablesAfterSelect();
  void ParseOrderByClause();
  void ApplyOrderBy(TVldAO& Operator);

  TVldDataSet* FQueryForBuilding = nullptr;
  std::string FIntoDatabaseName;
  std::string FIntoTableName;
  bool FIntoImmediate = false;
  std::vector<TVldSortSpecification> FSortSpecifications;
  std::unique_ptr<TVldAO> FRoot;
  std::unique_ptr<TVldTable> FOfferedResult;
  std::string FOfferedShape;
  bool FPlanKept = false;
  // Whether the built tree does all its work in Execute from its inputs'
  // current rows, so that it can run again once reset.
  virtual bool PlanRunsAgain() { return false; }
  // The number of SELECT words of the statement's command.
  int32_t CountSelectTokens() const;

  friend class TVldSQLUnion;
};

class TVldSQLUnion;

class TVldTableReference {
public:
  TVldTableReference();
  ~TVldTableReference();
  void MakeJoin(std::unique_ptr<TVldTableReference> Right, TVldJoinType JoinType, bool Natural,
                std::vector<std::string> UsingColumns, bool HasUsing,
                std::unique_ptr<vldexpressions::TVldExpression> OnCondition);

  TVldTableType TableType = attTable;
  std::string DatabaseFileName;
  std::string TableName;
  std::string Pseudonym;
  std::string Password;
  bool InMemory = false;
  // Where the table's name stands in the text: a text run again finds the
  // component it kept for it by this place.
  int32_t CommandNo = -1;
  int32_t TokenNo = -1;
  bool Natural = false;
  TVldJoinType JoinType = ajtCross;
  std::unique_ptr<TVldTableReference> Left;
  std::unique_ptr<TVldTableReference> Right;
  bool HasUsing = false;
  std::vector<std::string> UsingColumns;
  std::unique_ptr<vldexpressions::TVldExpression> OnCondition;
  std::unique_ptr<TVldSQLUnion> SubQuery;
  // Of a database file named in the query; lives as long as the tree
  // built over it.
  std::unique_ptr<TVldDatabase> Database;
};

class TVldSQLSelect : public TVldSQLCursorCommand {
public:
  TVldSQLSelect(TVldLexer* Lexer, TVldDataSet* Query);
  ~TVldSQLSelect() override;
  void Parse() override;
  bool AllConditionsApplied() override;
  std::unique_ptr<TVldAO> BuildAOTree(TVldDataSet* Query, bool RequestLive, TVldAO* ParentAO,
                                      TVldCursor* ParentCursor, bool AllowLeftOverConditions) override;

private:
  friend class TVldSQLUnion;
  void ParseSelectList();
  void ParseInto();
  std::unique_ptr<TVldTableReference> ParseTableReference(int32_t EmptyCode);
  void ParseJoins(std::unique_ptr<TVldTableReference>& Reference);
  std::unique_ptr<TVldAO> CreateAO(TVldTableReference& Reference, TVldAO* ParentAO, TVldCursor* ParentCursor,
                                   bool AllowLeftOverConditions);
  bool NeedsGrouping();
  bool PlanRunsAgain() override;

  bool FDistinct = false;
  int32_t FTopRowCount = -1;
  int32_t FTopFirstRow = -1;
  bool FAllFields = false;
  std::vector<TVldSelectListItem> FSelectList;
  std::vector<std::unique_ptr<TVldTableReference>> FTableReferences;
  std::unique_ptr<vldexpressions::TVldExpression> FWhereCondition;
  TVldFields FGroupByFields;
  std::unique_ptr<vldexpressions::TVldExpression> FHavingCondition;
  bool FConditionsLeftOver = false;
  bool FBuilt = false;
};

struct TVldQueryExprNode {
  TVldQueryExprType NodeType = qetSelect;
  std::unique_ptr<TVldQueryExprNode> Left;
  std::unique_ptr<TVldQueryExprNode> Right;
  bool All = false;
  bool Corresponding = false;
  std::vector<std::string> CorrespondingBy;
  std::unique_ptr<TVldSQLSelect> Select;

  bool AllConditionsApplied() const;
  bool HasInto() const;
};

// A query expression; one SELECT is its simplest form.
class TVldSQLUnion : public TVldSQLCursorCommand {
public:
  TVldSQLUnion(TVldLexer* Lexer, TVldDataSet* Query);
  ~TVldSQLUnion() override;
  void Parse() override;
  bool AllConditionsApplied() override;
  std::unique_ptr<TVldAO> BuildAOTree(TVldDataSet* Query, bool RequestLive, TVldAO* ParentAO,
                                      TVldCursor* ParentCursor, bool AllowLeftOverConditions) override;

private:
  std::unique_ptr<TVldQueryExprNode> ParseExpression();
  std::unique_ptr<TVldQueryExprNode> ParseTerm();
  std::unique_ptr<TVldQueryExprNode> ParsePrimary();
  void ParseSetOptions(TVldQueryExprNode& Node);
  std::unique_ptr<TVldAO> BuildAO(TVldQueryExprNode& Node, TVldDataSet* Query, bool RequestLive, TVldAO* ParentAO,
                                  TVldCursor* ParentCursor, bool AllowLeftOverConditions);
  bool PlanRunsAgain() override;

  std::unique_ptr<TVldQueryExprNode> FRootNode;
};

// INSERT INTO table [(columns)] VALUES (...), ... | SELECT ...
class TVldSQLInsert : public TVldSQLCommand {
public:
  TVldSQLInsert(TVldLexer* Lexer, TVldDataSet* Query);
  ~TVldSQLInsert() override;
  void Parse() override;
  void ExecSQL(TVldDataSet* Query, bool IsRoot, bool RequestLive, bool& ReadOnly, TVldAO* ParentAO,
               TVldCursor* ParentCursor) override;
  // Whether the parsed statement may run again once its lexer's parameter
  // tokens have new values of the same kinds: rows of VALUES whose every
  // value is one literal or one parameter, and no parameter elsewhere (a
  // table name given by one is read while parsing).
  bool CanRunAgain() const { return FCanRunAgain; }

private:
  std::string FTableName;
  std::string FDatabaseFileName;
  std::string FPassword;
  std::vector<std::string> FColumnNames;
  std::vector<std::vector<std::unique_ptr<vldexpressions::TVldExpression>>> FRows;
  // Per value of FRows: the lexer's value of the parameter that is the
  // whole value, else nil. Its expression holds the value the parse saw.
  std::vector<std::vector<const TVldVariant*>> FParameterValues;
  // Per column of a row: the copy of its parameter's value that the field
  // is set from, kept from run to run so that a value as long as the last
  // reuses its buffer.
  std::vector<std::unique_ptr<TVldVariant>> FParameterCopies;
  // What a run worked out from the table's definitions, for the next runs
  // while the table's way of starting rows stays the same.
  struct TKeptSurvey;
  std::unique_ptr<TKeptSurvey> FKeptSurvey;
  bool FCanRunAgain = false;
  std::unique_ptr<TVldSQLUnion> FSelect;
  // The tokens of FSelect in the command, and whether its result must be
  // a copy: one of them could name the table Name (a name, a text or a
  // parameter's text equal to it, ignoring case), or it orders, is
  // DISTINCT or has TOP.
  int32_t FSelectFirstToken = 0;
  int32_t FSelectEndToken = 0;
  bool SelectMustBeCopied(const std::string& Name) const;
  // The steps of ExecSQL.
  void InsertValueRows(TVldTable& Table, const std::vector<int32_t>& Targets);
  void InsertSelectedRows(TVldTable& Table, const std::vector<int32_t>& Targets, TVldDataSet* Query, bool& ReadOnly,
                          TVldAO* ParentAO, TVldCursor* ParentCursor);
  bool LockSelectSource();
  void CopySelectedRows(TVldTable& Source, TVldTable& Table, const std::vector<int32_t>& Targets);
};

// The rows of UPDATE and DELETE are those of an internal query over the
// statement's table with the statement's own WHERE.
class TVldSQLUpdate : public TVldSQLCommand {
public:
  TVldSQLUpdate(TVldLexer* Lexer, TVldDataSet* Query);
  ~TVldSQLUpdate() override;
  void Parse() override;
  void ExecSQL(TVldDataSet* Query, bool IsRoot, bool RequestLive, bool& ReadOnly, TVldAO* ParentAO,
               TVldCursor* ParentCursor) override;

private:
  // The steps of a run, on the state its row edits share (vldsqldml.cpp).
  struct TRowEdit;
  // Binds the values to the target and plans how each reaches the row.
  void BindRowEdit(TRowEdit& Edit);
  // Finds the rows of the query's result Result and edits each.
  void UpdateRows(TRowEdit& Edit, TVldTable& Result);
  // Edits one row, Scanned the bytes the query read of it (or nil).
  void EditRow(TRowEdit& Edit, const TVldPageItemID& Row, const void* Scanned);
  // Works out the row's values into Edit.Values; a lone value that goes
  // into its column as its bytes is returned instead.
  const TVldVariant* ReadRowValues(TRowEdit& Edit, void* Row);

  std::string FDatabaseFileName;
  std::string FTableName;
  std::string FPassword;
  std::string FAlias;
  std::vector<std::string> FColumnNames;
  std::vector<std::unique_ptr<vldexpressions::TVldExpression>> FValues;
  // SET (a, b) = (SELECT x, y ...): one row subquery for all columns.
  std::unique_ptr<vldexpressions::TVldExpression> FRowSubquery;
  std::unique_ptr<TVldLexer> FSelectLexer;
  std::unique_ptr<TVldSQLUnion> FSelect;
};

class TVldSQLDelete : public TVldSQLCommand {
public:
  TVldSQLDelete(TVldLexer* Lexer, TVldDataSet* Query);
  ~TVldSQLDelete() override;
  void Parse() override;
  void ExecSQL(TVldDataSet* Query, bool IsRoot, bool RequestLive, bool& ReadOnly, TVldAO* ParentAO,
               TVldCursor* ParentCursor) override;

private:
  // No WHERE, join or other table: the statement deletes every row.
  bool DeletesEveryRow() const;

  std::unique_ptr<TVldLexer> FSelectLexer;
  std::unique_ptr<TVldSQLUnion> FSelect;
};

struct TVldSQLIndexField {
  std::string Name;
  bool Descending = false;
  bool CaseInsensitive = false;
};

struct TVldSQLIndex {
  std::string Name;
  bool Unique = false;
  bool Primary = false;
  std::vector<TVldSQLIndexField> Fields;
};

// One column of CREATE TABLE: only the attributes the statement gives are
// set.
struct TSQLFieldDef {
  std::string Name;
  TVldAdvancedFieldType FieldType = aftUnknown;
  bool HasSize = false;
  int32_t Size = 0;
  bool HasRequired = false;
  bool Required = false;
  bool HasDefault = false;
  // Of a DEFAULT given by a value expression (a second one is an error).
  bool DefaultFromExpression = false;
  std::unique_ptr<TVldVariant> DefaultValue;
  bool HasAutoincIncrement = false, HasAutoincInitialValue = false, HasAutoincMinValue = false,
       HasAutoincMaxValue = false, HasAutoincCycled = false;
  int64_t AutoincIncrement = 1, AutoincInitialValue = 0, AutoincMinValue = 0, AutoincMaxValue = INT64_MAX;
  bool AutoincCycled = false;
  bool HasBlobBlockSize = false, HasBlobCompressionAlgorithm = false, HasBlobCompressionMode = false;
  int32_t BlobBlockSize = 0;
  uint8_t BlobCompressionAlgorithm = 0;  // TCompressionAlgorithm of the components
  uint8_t BlobCompressionMode = 0;
  // Nil when NOMINVALUE / NOMAXVALUE.
  bool HasMinValue = false, HasMaxValue = false;
  std::unique_ptr<TVldVariant> MinValue, MaxValue;
};

// CREATE TABLE, DROP TABLE, TRUNCATE TABLE, CREATE INDEX, DROP INDEX and
// the transaction statements; Kind says which.
class TVldSQLSchemaCommand : public TVldSQLCommand {
public:
  enum TKind : uint8_t {
    skCreateTable,
    skDropTable,
    skTruncateTable,
    skCreateIndex,
    skDropIndex,
    skStartTransaction,
    skCommit,
    skRollback,
    skAlterTable,
    skRenameTable,
  };
  enum TAlterType : uint8_t { atAdd, atDrop, atModify, atRenameColumn, atRenameTable };
  TVldSQLSchemaCommand(TKind Kind, TVldLexer* Lexer, TVldDataSet* Query);
  ~TVldSQLSchemaCommand() override;
  void Parse() override;
  void ExecSQL(TVldDataSet* Query, bool IsRoot, bool RequestLive, bool& ReadOnly, TVldAO* ParentAO,
               TVldCursor* ParentCursor) override;

private:
  void ParseCreateTable();
  void ParseElement();
  void ParseColumn();
  void ParseAutoincOptions(TSQLFieldDef& Def);
  void ParseDefault(TSQLFieldDef& Def);
  int64_t ParseInteger();
  bool IsName(const char* Name) const;
  void ParseIndexFields(std::vector<TVldSQLIndexField>& Fields, int32_t Code);
  void ParseTable(int32_t Code);
  void CheckEnd();
  void ExecTransaction();
  void ParseAlterTable();
  void ExecAlterTable(TVldTable& Table);
  // The table's new indexes, into the definitions CreateTable and
  // RestructureTable read.
  void AddIndexes(TVldTable& Table, bool Restructure);

  TKind FKind;
  bool FIfExists = false;
  bool FFlush = false;
  std::string FDatabaseFileName;
  std::string FTableName;
  std::string FPassword;
  std::string FIndexName;
  bool FUnique = false;
  std::vector<TSQLFieldDef> FFieldDefs;
  std::vector<TVldSQLIndex> FIndexes;
  TAlterType FAlterType = atAdd;
  std::vector<std::string> FDropColumns;
  std::vector<std::string> FOldNames;
  std::vector<std::string> FNewNames;
  std::string FNewTableName;
  std::vector<bool> FIfNotExists;
};

}  // namespace valdrin
