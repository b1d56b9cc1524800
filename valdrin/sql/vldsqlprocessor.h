#pragma once
// Runs the SQL text of a query: the text is lexed once, then each command
// is parsed, executed at once and freed when the next one is parsed, so the
// commands before a faulty one have run when its error is raised. Only the
// last command's result survives the run.

#include <cstdint>
#include <memory>
#include <string>

#include "valdrin/sql/expression/vldlexer.h"
#include "valdrin/sql/vldsqlcommands.h"

namespace valdrin {

class TVldCursor;
class TVldDataSet;
class TVldTable;

class TVldSQLProcessor {
public:
  // Query (may be nil: the in-memory database) is the data set that runs
  // the statements and names their database.
  explicit TVldSQLProcessor(TVldDataSet* Query);
  virtual ~TVldSQLProcessor();
  TVldSQLProcessor(const TVldSQLProcessor&) = delete;
  TVldSQLProcessor& operator=(const TVldSQLProcessor&) = delete;

  void PrepareStatement(const std::string& Text) {
    // The last run's statement may still read the tables kept for the old
    // text: they close once it has gone.
    if (Text != FSQLText) FKeptTables.MoveTo(FRetiredTables);
    FSQLText = Text;
  }
  // Runs every command; the last command's result cursor on its first row,
  // or nil when the last command gives no result set.
  TVldCursor* OpenQuery();
  TVldCursor* ExecuteQuery() { return OpenQuery(); }
  // Whether the text's last command is a query, the only kind that gives a
  // result set; nothing of the text runs. A text that does not lex raises
  // the error its run would raise first; a text without commands answers
  // true (its run reports that).
  bool LastCommandGivesRows();
  bool ParseNextCommand(TVldLexer& Lexer);
  void ClearQueries() { FCommand.reset(); }

  // The result table of the last command, or nil.
  TVldTable* GetResultDataset() const;
  TVldSQLParams& GetParams() { return FParams; }
  int64_t GetRowsAffected() const { return FRowsAffected; }
  bool GetReadOnlyResult() const { return FReadOnlyResult; }
  bool RequestLive = false;
  bool InMemory = false;
  // Lets parameter values name database files (see TVldLexer); off unless
  // the query asks for it.
  bool AllowParameterDatabaseFiles = false;

private:
  void AddSelectQuery(TVldLexer& Lexer);
  void AddSchemaCommand(uint8_t Kind, TVldLexer& Lexer);

  TVldDataSet* FQuery;
  bool FReadOnlyResult = true;
  int64_t FRowsAffected = 0;
  std::unique_ptr<TVldLexer> FLexer;
  // The text FLexer holds, and whether FCommand, its only command, may run
  // again as it was parsed.
  std::string FLexedText;
  bool FRunAgain = false;
  // Whether FCommand, the text's only command, is a query whose kept tree
  // may run again once the parameters are rebound.
  bool FPlanAgain = false;
  std::string FSQLText;
  TVldSQLParams FParams;
  // Tables the INSERTs and UPDATEs of the text keep open from one run to
  // the next.
  TVldKeptTables FKeptTables;
  TVldKeptTables FRetiredTables;
  std::unique_ptr<TVldSQLCommand> FCommand;
};

// Gives the expressions their aggregates and nested queries, run as query
// expressions of this layer. Call once at start-up.
void InstallVldSQLStatementServices();

// The processor the local engine's query runs.
class TVldLocalSQLProcessor : public TVldSQLProcessor {
public:
  using TVldSQLProcessor::TVldSQLProcessor;
};

}  // namespace valdrin
