#include "valdrin/sql/vldsqlprocessor.h"

#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {

namespace {

constexpr const char* kObjectTypeExpected = "Object type keyword expected, but '%s' found at line %d, column %d";
constexpr const char* kUnexpectedEnd = "Unexpected end of SQL command found at line %d, column %d";
constexpr const char* kSQLTokenExpected = "SQL token expected, but '%s' found at line %d, column %d";

[[noreturn]] void RaiseAt(int32_t Code, const char* Format, const TToken& Token) {
  throw EVldException(Code, Format,
                      {Token.Text, static_cast<int64_t>(Token.Line), static_cast<int64_t>(Token.Column)});
}

[[noreturn]] void RaiseEnd(int32_t Code, const TVldLexer& Lexer) {
  const TToken* last = Lexer.GetLastToken();
  throw EVldException(Code, kUnexpectedEnd,
                      {static_cast<int64_t>(last ? last->Line : 0), static_cast<int64_t>(last ? last->Column : 0)});
}

bool SameText(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(A[i])) != std::toupper(static_cast<unsigned char>(B[i]))) return false;
  return true;
}

}  // namespace

TVldSQLProcessor::TVldSQLProcessor(TVldDataSet* Query) : FQuery(Query) {}

TVldSQLProcessor::~TVldSQLProcessor() {
  // The commands read the lexer's tokens until they are gone.
  FCommand.reset();
  FLexer.reset();
}

TVldTable* TVldSQLProcessor::GetResultDataset() const { return FCommand ? FCommand->GetResultDataset() : nullptr; }

TVldCursor* TVldSQLProcessor::OpenQuery() {
  FRowsAffected = 0;
  // A text run again keeps its tokens: its parameter tokens take the
  // values given now.
  bool kindsChanged = true;
  const bool sameText = FLexer && FLexedText == FSQLText && FLexer->RebindParameters(kindsChanged);
  if (sameText && !kindsChanged && FRunAgain && FCommand) {
    // A lone INSERT of values runs its parse again: nothing in it depends
    // on what changed.
    FCommand->SetKeptTables(&FKeptTables);
    FCommand->ExecSQL(FQuery, true, RequestLive, FReadOnlyResult, nullptr, nullptr);
    FRowsAffected = FCommand->GetRowsAffected();
    return nullptr;
  }
  if (sameText && !kindsChanged && FPlanAgain && FCommand) {
    // A query whose parse and tree hold for any values of its parameters'
    // kinds: the tree runs again with the values given now.
    FPlanAgain = false;
    auto& query = static_cast<TVldSQLCursorCommand&>(*FCommand);
    if (query.RunAgain(true, FReadOnlyResult, nullptr, nullptr)) {
      FPlanAgain = true;
      TVldTable* result = query.GetResultDataset();
      if (!result) return nullptr;
      result->First();
      return query.GetResultCursor();
    }
  }
  FRunAgain = false;
  FPlanAgain = false;
  // The last run's command goes once the first command of this run has
  // opened its tables: a table that stays open keeps its shared data
  // loaded, so a text run again does not read its tables' definitions each
  // time. It goes first when that command changes the schema.
  // (Declared in this order so that the command goes before its lexer.)
  std::unique_ptr<TVldLexer> previousLexer;
  if (sameText) {
    FLexer->Rewind();
  } else {
    previousLexer = std::move(FLexer);
    FLexedText.clear();
  }
  std::unique_ptr<TVldSQLCommand> previous = std::move(FCommand);
  const auto dropPrevious = [&] {
    previous.reset();
    previousLexer.reset();
    FRetiredTables.Clear();
  };
  if (!sameText) {
    FLexer = std::make_unique<TVldLexer>(FSQLText, &FParams);
    FLexedText = FSQLText;
  }
  FLexer->AllowParameterDatabaseFiles = AllowParameterDatabaseFiles;
  while (ParseNextCommand(*FLexer)) {
    // A table kept open would stand in the way of a change of the schema.
    if (dynamic_cast<TVldSQLSchemaCommand*>(FCommand.get())) {
      dropPrevious();
      FKeptTables.Clear();
    } else if (RequestLive && dynamic_cast<TVldSQLCursorCommand*>(FCommand.get())) {
      // A live result may be the table itself, whose cursor the caller
      // borrows: it stays the statement's own.
    } else {
      FCommand->SetKeptTables(&FKeptTables);
      // The last run's result table serves again, emptied, unless the
      // caller still reads it.
      auto* before = dynamic_cast<TVldSQLCursorCommand*>(previous.get());
      auto* now = dynamic_cast<TVldSQLCursorCommand*>(FCommand.get());
      if (now && FLexer->GetCommandCount() == 1) now->KeepPlan = true;
      if (sameText && before && now && FLexer->GetCommandCount() == 1) {
        std::string shape;
        if (std::unique_ptr<TVldTable> result = before->TakeResultTable(shape))
          now->OfferResultTable(std::move(result), std::move(shape));
      }
    }
    FCommand->ExecSQL(FQuery, true, RequestLive, FReadOnlyResult, nullptr, nullptr);
    if (auto* query = dynamic_cast<TVldSQLCursorCommand*>(FCommand.get()))
      FPlanAgain = query->PlanKept() && FLexer->ParametersReadByNodes();
    dropPrevious();
    if (__builtin_add_overflow(FRowsAffected, static_cast<int64_t>(FCommand->GetRowsAffected()), &FRowsAffected))
      throw EVldException(err::QueryRowCountOverflow, "Integer overflow");
  }
  if (!FCommand) return nullptr;
  if (FLexer->GetCommandCount() == 1)
    if (auto* insert = dynamic_cast<TVldSQLInsert*>(FCommand.get())) FRunAgain = insert->CanRunAgain();
  TVldTable* result = FCommand->GetResultDataset();
  if (!result) return nullptr;
  result->First();
  return FCommand->GetResultCursor();
}

bool TVldSQLProcessor::LastCommandGivesRows() {
  std::unique_ptr<TVldLexer> own;
  const TVldLexer* lexer = FLexer && FLexedText == FSQLText ? FLexer.get() : nullptr;
  if (!lexer) {
    own = std::make_unique<TVldLexer>(FSQLText, &FParams);
    lexer = own.get();
  }
  if (lexer->GetCommandCount() == 0) return true;
  TToken first;
  if (!lexer->GetFirstTokenOf(lexer->GetCommandCount() - 1, first)) return true;
  return first.TokenType == tktLeftParenthesis || IsReservedWord(first, rwSELECT);
}

bool TVldSQLProcessor::ParseNextCommand(TVldLexer& Lexer) {
  if (Lexer.GetCommandCount() == 0) throw EVldException(err::BlankCommand, "Blank SQL command");
  if (!Lexer.GetNextCommand()) return false;
  ClearQueries();
  TToken token;
  if (!Lexer.GetCurrentToken(token)) throw EVldException(30146, "Blank SQL command");
  if (token.TokenType == tktLeftParenthesis) {
    AddSelectQuery(Lexer);
    return true;
  }
  if (token.TokenType != tktReservedWord) RaiseAt(err::StatementWordExpected, kSQLTokenExpected, token);
  switch (token.ReservedWord) {
    case rwSELECT: AddSelectQuery(Lexer); return true;
    case rwINSERT: FCommand = std::make_unique<TVldSQLInsert>(&Lexer, FQuery); return true;
    case rwUPDATE: FCommand = std::make_unique<TVldSQLUpdate>(&Lexer, FQuery); return true;
    case rwDELETE: FCommand = std::make_unique<TVldSQLDelete>(&Lexer, FQuery); return true;
    case rwCOMMIT: AddSchemaCommand(TVldSQLSchemaCommand::skCommit, Lexer); return true;
    case rwROLLBACK: AddSchemaCommand(TVldSQLSchemaCommand::skRollback, Lexer); return true;
    case rwSTART: AddSchemaCommand(TVldSQLSchemaCommand::skStartTransaction, Lexer); return true;
    case rwTRUNCATE: AddSchemaCommand(TVldSQLSchemaCommand::skTruncateTable, Lexer); return true;
    case rwCREATE:
    case rwDROP: {
      const bool create = token.ReservedWord == rwCREATE;
      if (!Lexer.GetNextToken(token)) RaiseEnd(create ? 30148 : 30150, Lexer);
      if (IsReservedWord(token, rwTABLE)) {
        AddSchemaCommand(create ? TVldSQLSchemaCommand::skCreateTable : TVldSQLSchemaCommand::skDropTable, Lexer);
        return true;
      }
      if (IsReservedWord(token, rwINDEX) || (create && IsReservedWord(token, rwUNIQUE))) {
        AddSchemaCommand(create ? TVldSQLSchemaCommand::skCreateIndex : TVldSQLSchemaCommand::skDropIndex, Lexer);
        return true;
      }
      RaiseAt(create ? err::CreateObjectExpected : err::DropObjectExpected, kObjectTypeExpected, token);
    }
    case rwALTER:
      if (!Lexer.GetNextToken(token)) RaiseEnd(err::AlterUnexpectedEnd, Lexer);
      if (!IsReservedWord(token, rwTABLE)) RaiseAt(err::AlterTableExpected, kObjectTypeExpected, token);
      AddSchemaCommand(TVldSQLSchemaCommand::skAlterTable, Lexer);
      return true;
    default:
      if (SameText(token.Text, "RENAME")) {
        if (!Lexer.GetNextToken(token)) RaiseEnd(err::RenameUnexpectedEnd, Lexer);
        if (IsReservedWord(token, rwTABLE) && !Lexer.GetNextToken(token)) RaiseEnd(err::RenameUnexpectedEnd, Lexer);
        AddSchemaCommand(TVldSQLSchemaCommand::skRenameTable, Lexer);
        return true;
      }
      break;
  }
  RaiseAt(err::StatementUnknown, kSQLTokenExpected, token);
}

void TVldSQLProcessor::AddSchemaCommand(uint8_t Kind, TVldLexer& Lexer) {
  FCommand = std::make_unique<TVldSQLSchemaCommand>(static_cast<TVldSQLSchemaCommand::TKind>(Kind), &Lexer, FQuery);
}

void TVldSQLProcessor::AddSelectQuery(TVldLexer& Lexer) {
  auto command = std::make_unique<TVldSQLUnion>(&Lexer, FQuery);
  FCommand = std::move(command);
  TToken token;
  if (Lexer.GetCurrentToken(token))
    RaiseAt(err::EndOfCommandExpected, "End of SQL command expected, but '%s' found at line %d, column %d", token);
}

}  // namespace valdrin
