// The command base: token steps, names and column lists shared by every
// statement, and the cursor command that runs an operator tree under
// shared table locks.

#include <charconv>
#include <string_view>

#include "platform/clock.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/vldsqlcommands.h"

namespace valdrin {

namespace {
// The two %d are filled by RaiseAtEnd, line first and then column.
constexpr const char* kUnexpectedEnd = "Unexpected end of SQL command found at line %d, column %d";
}

// The command number is taken once, here, so the statement still knows its command after the lexer
// has moved on. Without a lexer it is -1; the parsing methods below use FLexer unchecked and need
// a real one.
TVldSQLCommand::TVldSQLCommand(TVldLexer* Lexer, TVldDataSet* Query)
    : FLexer(Lexer), FQuery(Query), FCommandNo(Lexer ? Lexer->GetCurrentCommandNo() : -1) {}

TVldSQLCommand::~TVldSQLCommand() = default;

bool TVldSQLCommand::GetCurrentToken() { return FLexer->GetCurrentToken(FToken); }

bool TVldSQLCommand::GetNextToken() { return FLexer->GetNextToken(FToken); }

// An empty Types accepts any token. When the command ends, the error is TokenMissing and not Code;
// Code is for a token that is there but has the wrong type. FToken has already moved on when the
// type is checked, so the message shows the offending token.
bool TVldSQLCommand::GetNextToken(TTokenTypes Types, int32_t Code, const char* Message) {
  if (!FLexer->GetNextToken(FToken)) {
    if (Code == -1) return false;
    RaiseAtEnd(err::TokenMissing);
  }
  if (!Types.IsEmpty() && !Types.Contains(FToken.TokenType)) RaiseAtToken(Code, Message);
  return true;
}

// With no current token there is no text to quote, so the same Code goes out with the
// end-of-command message and the place of the last token.
void TVldSQLCommand::RaiseAtToken(int32_t Code, const char* Message) const {
  if (FToken.TokenType == tktNone) RaiseAtEnd(Code);
  throw EVldException(Code, Message,
                      {FToken.Text, static_cast<int64_t>(FToken.Line), static_cast<int64_t>(FToken.Column)});
}

void TVldSQLCommand::RaiseExpectedToken(int32_t Code, const char* Expected) const {
  if (FToken.TokenType == tktNone) RaiseAtEnd(Code);
  throw EVldException(Code, "Token '%s' expected, but '%s' found at line %d, column %d",
                      {std::string(Expected), FToken.Text, static_cast<int64_t>(FToken.Line),
                       static_cast<int64_t>(FToken.Column)});
}

std::string TVldSQLCommand::ParsePassword(int32_t Code) {
  if (!FLexer->GetNextToken(FToken)) RaiseAtEnd(err::TokenMissing);
  if (FToken.TokenType != tktQuotedString && FToken.TokenType != tktParameter)
    throw EVldException(Code,
                        "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, "
                        "column %d",
                        {std::string("***"), static_cast<int64_t>(FToken.Line), static_cast<int64_t>(FToken.Column)});
  // The value is read before stepping on, because GetNextToken overwrites FToken. The password may
  // be the last token of the command: the result of that step is ignored. A null parameter gives
  // an empty password.
  std::string password = NameOfToken();
  GetNextToken();
  return password;
}

void TVldSQLCommand::RaiseAt20260(const TToken& Token) {
  throw EVldException(err::EndOfCommandExpected, "End of SQL command expected, but '%s' found at line %d, column %d",
                      {Token.Text, static_cast<int64_t>(Token.Line), static_cast<int64_t>(Token.Column)});
}

// Compares byte by byte, so texts of different byte length differ at once. The casts to unsigned
// char are needed: std::toupper has undefined behaviour for a negative char, which bytes from 0x80
// up can be.
bool TVldSQLCommand::SameTextOf(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(A[i])) != std::toupper(static_cast<unsigned char>(B[i]))) return false;
  return true;
}

// Walks the command from token 0 until the lexer refuses a number. It reads into a local token, so
// FToken stays as it was, and then puts the lexer back at its old position; without that step
// parsing would go on from the wrong place.
int32_t TVldSQLCommand::CountParameterTokens() const {
  const int32_t position = FLexer->GetCurrentTokenNo();
  int32_t count = 0;
  TToken token;
  for (int32_t i = 0; FLexer->SetCurrentTokenNo(i, token); ++i)
    if (token.TokenType == tktParameter) ++count;
  FLexer->SetCurrentTokenNo(position);
  return count;
}

void TVldSQLCommand::RaiseAtEnd(int32_t Code) const {
  const TToken* last = FLexer->GetLastToken();
  const int64_t line = last ? last->Line : 0;
  const int64_t column = last ? last->Column : 0;
  throw EVldException(Code, kUnexpectedEnd, {line, column});
}

// A parameter that has no value, or a null one, gives an empty string, so callers cannot tell it
// from an empty name.
std::string TVldSQLCommand::NameOfToken() const {
  if (FToken.TokenType == tktParameter)
    return FToken.ParamValue && !FToken.ParamValue->GetIsNull() ? FToken.ParamValue->GetDataAsString() : "";
  return FToken.Text;
}

// After AS a name must follow, and a quoted string will do. Without AS a quoted string is not
// taken, and a plain token counts when it begins with a letter, an underscore or a byte from 0x80
// up: "total" is an alias, "=" is not. On false neither the current token nor Alias has changed,
// so the caller can go on parsing there; on true the alias has been stepped over.
bool TVldSQLCommand::CheckPseudonym(std::string& Alias) {
  if (IsWord(rwAS)) {
    GetNextToken({tktString, tktQuotedString, tktBracketedString, tktParameter}, 30177,
                 "Field pseudonym expected, but '%s' found at line %d, column %d");
  } else if (FToken.TokenType != tktString && FToken.TokenType != tktBracketedString &&
             FToken.TokenType != tktParameter) {
    return false;
  } else if (FToken.TokenType == tktString && !FToken.Text.empty() &&
             !(std::isalpha(static_cast<unsigned char>(FToken.Text[0])) || FToken.Text[0] == '_' ||
               static_cast<unsigned char>(FToken.Text[0]) >= 0x80)) {
    // An operator, not a name.
    return false;
  }
  Alias = NameOfToken();
  GetNextToken();
  return true;
}

// Starts at the first field and ends with FToken on the first token after the list. Each entry
// goes through the expression parser, so that "table.field" is understood, and anything other than
// a plain field is then refused.
void TVldSQLCommand::ParseFieldList(TVldFields& Fields) {
  for (;;) {
    auto expression = NewExpression();
    // A copy, because FToken is past the expression when the error is raised, while the message
    // should point to where the expression began.
    const TToken start = FToken;
    expression->ParseForValueExpression(FQuery, FLexer);
    // The expression parser moved the lexer itself, so FToken is stale until it is read again; the
    // comma test below depends on it.
    GetCurrentToken();
    if (expression->IsEmpty() || !expression->IsField())
      throw EVldException(10409, "Field name expected, but expression '%s...' found at line %d, column %d",
                          {start.Text, static_cast<int64_t>(start.Line), static_cast<int64_t>(start.Column)});
    std::string table, field;
    expression->GetFieldInfo(table, field);
    Fields.Append(table, field);
    if (FToken.TokenType != tktComma) break;
    GetNextToken({tktString, tktQuotedString, tktBracketedString, tktReservedWord}, 10410,
                 "Unexpected token '%s' found at line %d, column %d");
  }
}

// The expression takes over the query's in-memory flag, so expressions of a statement should be
// made here and not directly.
std::unique_ptr<vldexpressions::TVldExpression> TVldSQLCommand::NewExpression() const {
  auto expression = std::make_unique<vldexpressions::TVldExpression>();
  expression->InMemory = QueryInMemory();
  return expression;
}

std::string TVldSQLCommand::QueryDatabaseName() const {
  if (!FQuery || FQuery->GetDatabaseName().empty()) return "MEMORY";
  return FQuery->GetDatabaseName();
}

std::string TVldSQLCommand::QuerySessionName() const { return FQuery ? FQuery->GetSessionName() : ""; }

bool TVldSQLCommand::QueryInMemory() const { return FQuery && FQuery->GetInMemory(); }

TVldKeptTables::TVldKeptTables() = default;
TVldKeptTables::~TVldKeptTables() { Clear(); }

// A linear search that returns the first match. The list keeps ownership; the pointer survives
// growth of the list, since the table itself lives on the heap, but not Clear.
TVldTable* TVldKeptTables::Find(const std::string& Key) const {
  for (const auto& [key, table] : FItems)
    if (key == Key) return table.Table.get();
  return nullptr;
}

// Does not look for an entry with the same key. Find would go on returning the older one, so the
// callers here search first and keep a table when nothing was found.
TVldTable& TVldKeptTables::Keep(std::string Key, TVldStatementTable Table) {
  FItems.emplace_back(std::move(Key), std::move(Table));
  return *FItems.back().second.Table;
}

// The order is kept, so in Other these components are closed before the ones it already held. The
// entries cleared here have been moved from and no longer own a table or database.
void TVldKeptTables::MoveTo(TVldKeptTables& Other) {
  for (auto& item : FItems) Other.FItems.push_back(std::move(item));
  FItems.clear();
}

void TVldKeptTables::Clear() {
  // Last made, first closed: a table of a database file named in the text
  // goes before that file's database component.
  while (!FItems.empty()) FItems.pop_back();
}

// These members are defined here because the header merely declares TVldTable and TVldDatabase,
// and a unique_ptr needs the complete type to delete its object.
TVldStatementTable::TVldStatementTable() = default;
TVldStatementTable::TVldStatementTable(TVldStatementTable&&) noexcept = default;
TVldStatementTable& TVldStatementTable::operator=(TVldStatementTable&&) noexcept = default;
TVldStatementTable::~TVldStatementTable() {
  Table.reset();
  Database.reset();
}

// Returns a table component that is set up but not opened; the database component of a named file,
// however, is opened here, so a wrong file or password can already fail in this call. Password
// goes to that database component and is not used on the other route.
TVldStatementTable TVldSQLCommand::CreateTableComponent(const std::string& DatabaseFileName,
                                                        const std::string& TableName, bool InMemory,
                                                        const std::string& Password) const {
  TVldStatementTable made;
  made.Table = std::make_unique<TVldTable>(nullptr);
  TVldTable& table = *made.Table;
  if (!QuerySessionName().empty()) table.SetSessionName(QuerySessionName());
  const bool inMemory = InMemory || QueryInMemory();
  table.SetInMemory(inMemory);
  table.SetTableName(TableName);
  // In-memory wins over a file name: with the flag set by the statement or the query,
  // DatabaseFileName is ignored and the table belongs to "MEMORY".
  if (DatabaseFileName.empty() || inMemory) {
    table.SetDatabaseName(inMemory ? "MEMORY" : QueryDatabaseName());
    return made;
  }
  auto database = std::make_unique<TVldDatabase>(nullptr);
  if (!QuerySessionName().empty()) database->SetSessionName(QuerySessionName());
  // The file is opened with the same settings as the query's own database, when it has one. They
  // are set before Open so that they hold for it.
  if (TVldDatabase* own = FQuery ? FQuery->GetDatabase() : nullptr) {
    database->MultiUser = own->MultiUser;
    database->DisableTempFiles = own->DisableTempFiles;
  }
  // A new name while the one drawn is taken; a refusal for any other
  // reason comes back every time and passes on.
  for (int32_t attempt = 1;; ++attempt) {
    try {
      database->SetDatabaseName(GetTemporaryName("TEMP_DB"));
      break;
    } catch (const EVldException&) {
      // At most eight names are tried; the eighth refusal is passed to the caller.
      if (attempt == 8) throw;
    }
  }
  database->SetDatabaseFileName(DatabaseFileName);
  database->SetPassword(Password);
  database->SilentMode = true;
  database->Open();
  // The table finds its database by name, so it takes the temporary name drawn above. The
  // component then moves into the result, because it has to live as long as the table that reads
  // through it.
  table.SetDatabaseName(database->GetDatabaseName());
  made.Database = std::move(database);
  return made;
}

namespace {

// Everything that chooses a kept table: the query's database may have been
// changed between runs. (Built in place: a prepared INSERT asks for its
// table on every run.)
std::string KeptTableKey(const std::string& Database, const std::string& Session, const std::string& DatabaseFileName,
                         const std::string& TableName, const std::string& Password, bool InMemory,
                         const std::string& Place) {
  std::string key;
  // Each part is preceded by its length, so that different parts cannot run together into one key:
  // "AB" and "C" give "2:AB1:C", while "A" and "BC" give "1:A2:BC".
  const auto add = [&key](const std::string& Part) {
    // Room for the 20 digits of the largest 64-bit size. to_chars writes no terminating zero,
    // hence the append up to its end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), Part.size()).ptr;
    key.append(digits, end);
    key += ':';
    key += Part;
  };
  // Up to six parts, each with at most 20 digits and a colon, plus one character for the memory
  // flag: the key is built with a single allocation.
  key.reserve(Database.size() + Session.size() + DatabaseFileName.size() + TableName.size() + Password.size() +
              Place.size() + 6 * 21 + 1);
  add(Database);
  add(Session);
  add(DatabaseFileName);
  add(TableName);
  add(Password);
  key += InMemory ? 'M' : 'D';
  // A query's table has a component of its own for each place that names
  // it (a table joined with itself is two cursors); a statement's target
  // has none.
  if (!Place.empty()) add(Place);
  return key;
}

}  // namespace

// Looks for a kept component first, reopening it if it was closed, and otherwise makes and opens a
// new one. The reference returned is owned by the kept tables or, when there are none, by Owned,
// which the caller must then hold for as long as it uses the table.
TVldTable& TVldSQLCommand::OpenStatementTable(const std::string& DatabaseFileName, const std::string& TableName,
                                              bool InMemory, const std::string& Password,
                                              TVldStatementTable& Owned) const {
  std::string key;
  if (FKeptTables) {
    TStatementTableKey& last = FStatementTableKey;
    // Compared in place: a statement run once a row must not copy the
    // database name it already holds.
    const bool named = FQuery && !FQuery->GetDatabaseName().empty();
    const std::string_view database = named ? std::string_view(FQuery->GetDatabaseName()) : "MEMORY";
    std::string session = QuerySessionName();
    const bool inMemory = InMemory || QueryInMemory();
    // The last key is reused when everything it was made of is unchanged. The flag compared is the
    // combined one of statement and query, the same that goes into the key.
    if (!last.Made || last.InMemory != inMemory || last.Database != database || last.Session != session ||
        last.DatabaseFileName != DatabaseFileName || last.TableName != TableName || last.Password != Password) {
      // Cleared before the fields change and set again after the last of them: if an allocation
      // throws in between, the half-written entry is not taken for a valid one on the next run.
      last.Made = false;
      last.Database = std::string(database);
      // Built before the session is moved away on the next line, which would leave it without a
      // usable value.
      last.Key = KeptTableKey(last.Database, session, DatabaseFileName, TableName, Password, inMemory, "");
      last.Session = std::move(session);
      last.DatabaseFileName = DatabaseFileName;
      last.TableName = TableName;
      last.Password = Password;
      last.InMemory = inMemory;
      last.Made = true;
    }
    if (TVldTable* kept = FKeptTables->Find(last.Key)) {
      if (!kept->Active()) kept->Open();
      return *kept;
    }
    // A copy, since last.Key must stay for the next run while this one is moved into the kept
    // tables.
    key = last.Key;
  }
  TVldStatementTable made = CreateTableComponent(DatabaseFileName, TableName, InMemory, Password);
  // Opened before it is kept, so a table that fails to open is destroyed here and leaves no entry
  // behind.
  made->Open();
  if (!FKeptTables) {
    Owned = std::move(made);
    return *Owned;
  }
  return FKeptTables->Keep(std::move(key), std::move(made));
}

// Unlike OpenStatementTable it builds its key on each call, with Place as the last part, and does
// not open the component, whether found or new. It has no file name to pass on: it serves tables
// of the query's own database or of memory.
TVldTable* TVldSQLCommand::OpenKeptQueryTable(const std::string& TableName, bool InMemory,
                                              const std::string& Password, const std::string& Place) const {
  if (!FKeptTables) return nullptr;
  std::string key =
      KeptTableKey(QueryDatabaseName(), QuerySessionName(), "", TableName, Password, InMemory || QueryInMemory(), Place);
  if (TVldTable* kept = FKeptTables->Find(key)) return kept;
  // The operator that reads it opens it, so that a table that cannot be
  // opened fails as it would without keeping.
  return &FKeptTables->Keep(std::move(key), CreateTableComponent("", TableName, InMemory, Password));
}

void TVldSQLCommand::CheckParameterDatabaseFile(bool FromParameter) const {
  if (!FromParameter || FLexer->AllowParameterDatabaseFiles) return;
  TToken next;
  // Only looks ahead: the parameter stays the current token, and the error below gives its place
  // without showing its value.
  FLexer->LookNextToken(next);
  if (next.TokenType != tktDot) return;
  throw EVldException(err::ParameterNamesDatabase, "A parameter may not name a database file at line %d, column %d",
                      {static_cast<int64_t>(FToken.Line), static_cast<int64_t>(FToken.Column)});
}

// --- cursor commands ----------------------------------------------------------------------------

TVldSQLCursorCommand::TVldSQLCursorCommand(TVldLexer* Lexer, TVldDataSet* Query) : TVldSQLCommand(Lexer, Query) {}

TVldSQLCursorCommand::~TVldSQLCursorCommand() {
  // The tree first: its result may be read by nothing once it goes.
  FRoot.reset();
  TVldAO::DeleteResultTable(FOfferedResult);
}

// Shape is emptied first, so a nil result comes with an empty shape. A statement with INTO gives
// nothing away, because its result may be the named target table itself.
std::unique_ptr<TVldTable> TVldSQLCursorCommand::TakeResultTable(std::string& Shape) {
  Shape.clear();
  if (!FRoot || !FIntoTableName.empty()) return nullptr;
  return FRoot->TakeResultTable(Shape);
}

// An offer that no run has taken up is deleted when a new one replaces it. ExecSQL passes the
// offer to the tree it builds; RunAgain does not look at it.
void TVldSQLCursorCommand::OfferResultTable(std::unique_ptr<TVldTable> Table, std::string Shape) {
  TVldAO::DeleteResultTable(FOfferedResult);
  FOfferedResult = std::move(Table);
  FOfferedShape = std::move(Shape);
}

// Returns false when the tables do not open, without waiting, or when no try got the locks. With
// the defaults of 900 tries and 100 ms it sleeps 899 times, about 90 seconds, since nothing is
// slept after the last try. On false no unlocking is left to the caller.
bool TVldSQLCursorCommand::OpenAndLockTablesBeforeSelect() {
  if (!FRoot->OpenTables()) return false;
  bool locked = false;
  for (int32_t attempt = 0; attempt < LockRetries; ++attempt) {
    locked = FRoot->LockTables();
    if (locked) break;
    // Whatever the failed try did lock is released before the wait, so that it does not hold up
    // other users during the sleep.
    if (!FRoot->UnlockTables()) throw EVldException(err::CannotUnlockCommandTable, "Cannot unlock table");
    if (attempt + 1 < LockRetries) platform::Sleep(static_cast<uint32_t>(LockRetryDelayMs));
  }
  return locked;
}

// Also called while an exception is being handled; if unlocking fails there, this error replaces
// the first one.
void TVldSQLCursorCommand::UnlockTablesAfterSelect() {
  if (!FRoot->UnlockTables()) throw EVldException(20227, "Cannot unlock table");
}

// Builds the tree, settles where the result goes, opens and locks the tables, executes, and
// unlocks again on success and on failure alike. An INTO result that the tree did not write to its
// target itself is copied there afterwards, when the shared locks are already released.
void TVldSQLCursorCommand::ExecSQL(TVldDataSet* Query, bool IsRoot, bool RequestLive, bool& ReadOnly,
                                   TVldAO* ParentAO, TVldCursor* ParentCursor) {
  FRowsAffected = 0;
  // The old tree goes before the new one is built, so the two never hold tables at the same time,
  // and a failed build leaves no old result behind.
  FRoot.reset();
  FRoot = BuildAOTree(Query, RequestLive, ParentAO, ParentCursor, false);
  // A plan is kept for a plain root query alone: not live, without parent and without INTO.
  // PlanRunsAgain comes last because it judges the tree just built, and KeepForRunAgain must reach
  // that tree before it executes.
  FPlanKept = KeepPlan && !RequestLive && IsRoot && !ParentAO && !ParentCursor && FIntoTableName.empty() &&
              PlanRunsAgain();
  if (FPlanKept) FRoot->KeepForRunAgain();
  if (FOfferedResult) FRoot->OfferResultTable(std::move(FOfferedResult), std::move(FOfferedShape));
  const bool intoMemory = FInMemory || QueryInMemory();
  // Memory comes first, then the database named after INTO, then the query's own.
  const std::string intoDatabase =
      intoMemory ? "MEMORY" : FIntoDatabaseName.empty() ? QueryDatabaseName() : FIntoDatabaseName;
  // A root that is itself a table is not redirected to the target; the copy at the end fills the
  // target instead.
  if (!FIntoTableName.empty() && !FRoot->IsTable())
    FRoot->SetResultTable(intoMemory, FIntoImmediate, intoDatabase, FIntoTableName);
  if (!OpenAndLockTablesBeforeSelect()) throw EVldException(err::TableLocked, "Table is locked");
  try {
    FRoot->Execute(IsRoot, ParentAO, ParentCursor);
  } catch (...) {
    UnlockTablesAfterSelect();
    throw;
  }
  UnlockTablesAfterSelect();
  // For a live request, a root that is a plain table gives false, and any other root gives true
  // unless there is an INTO. For a nested run the caller's value is left alone.
  if (IsRoot) ReadOnly = !RequestLive || (!FRoot->IsTable() && FIntoTableName.empty());
  TVldTable* result = FRoot->GetResultTable();
  if (FIntoTableName.empty() || !result) return;
  if (!FRoot->IsTable() && SameTextOf(result->GetTableName(), FIntoTableName)) return;
  // The result was not written to the target directly: it is copied there.
  TVldTable into(nullptr);
  if (!QuerySessionName().empty()) into.SetSessionName(QuerySessionName());
  into.SetDatabaseName(intoDatabase);
  into.SetInMemory(intoMemory);
  into.SetTableName(FIntoTableName);
  result->AdvIndexDefs().Clear();
  std::string log;
  bool imported = false;
  // The import can fail by returning false with a log or by throwing; both end in the same error
  // 10403, with the exception's text as the log in the second case.
  try {
    imported = into.ImportTable(result, log, nullptr);
  } catch (const std::exception& E) {
    log = E.what();
  }
  if (!imported) throw EVldException(10403, "Error importing table. Cannot copy data due to error: %s\r\n", {log});
}

// Runs the kept tree a second time without parsing or building. False means that nothing was
// executed and the caller has to use ExecSQL.
bool TVldSQLCursorCommand::RunAgain(bool IsRoot, bool& ReadOnly, TVldAO* ParentAO, TVldCursor* ParentCursor) {
  if (!FPlanKept || !FRoot || !FRoot->ResetForRunAgain()) return false;
  // Half run, the tree cannot tell what it holds: the next run builds anew.
  FPlanKept = false;
  FRowsAffected = 0;
  if (!OpenAndLockTablesBeforeSelect()) throw EVldException(err::TableLocked, "Table is locked");
  try {
    FRoot->Execute(IsRoot, ParentAO, ParentCursor);
  } catch (...) {
    UnlockTablesAfterSelect();
    throw;
  }
  UnlockTablesAfterSelect();
  // The same answer ExecSQL gave: a plan is kept only for a request that is not live.
  if (IsRoot) ReadOnly = true;
  // Reached after a complete run and unlock. After any exception the flag stays false, so the next
  // call returns false and the tree is built anew.
  FPlanKept = true;
  return true;
}

// Counts the SELECTs of subqueries too: "SELECT a FROM t WHERE b IN (SELECT c FROM u)" gives 2.
// The lexer's position is restored and FToken is not touched.
int32_t TVldSQLCursorCommand::CountSelectTokens() const {
  const int32_t position = FLexer->GetCurrentTokenNo();
  int32_t count = 0;
  TToken token;
  for (int32_t i = 0; FLexer->SetCurrentTokenNo(i, token); ++i)
    if (IsReservedWord(token, rwSELECT)) ++count;
  FLexer->SetCurrentTokenNo(position);
  return count;
}

// Nil before the first run or when the tree has no result table. The handle belongs to that table
// and must not outlive it.
TVldCursor* TVldSQLCursorCommand::GetResultCursor() {
  TVldTable* table = GetResultDataset();
  return table ? table->GetHandle() : nullptr;
}

TVldTable* TVldSQLCursorCommand::GetResultDataset() { return FRoot ? FRoot->GetResultTable() : nullptr; }

// Without ORDER nothing is consumed. Columns are noted by name here and looked up later in
// ApplyOrderBy, when there is an operator to ask; a column number stays text until then, so "ORDER
// BY 2" is stored as the name "2".
void TVldSQLCursorCommand::ParseOrderByClause() {
  if (!IsWord(rwORDER)) return;
  GetNextToken();
  if (!IsWord(rwBY)) RaiseExpectedToken(err::OrderByExpected, "BY");
  GetNextToken({tktString, tktQuotedString, tktBracketedString, tktInt, tktReservedWord, tktParameter},
               err::OrderByFieldExpected, "Field name expected, but '%s' found at line %d, column %d");
  for (;;) {
    TVldSortSpecification spec;
    if (FToken.TokenType != tktString && FToken.TokenType != tktQuotedString &&
        FToken.TokenType != tktBracketedString && FToken.TokenType != tktInt &&
        FToken.TokenType != tktReservedWord && FToken.TokenType != tktParameter)
      RaiseAtToken(err::OrderByFieldExpected, "Field name expected, but '%s' found at line %d, column %d");
    spec.FieldName = NameOfToken();
    GetNextToken();
    if (FToken.TokenType == tktDot) {
      // Only the dot shows that the name just read was the table's; the column follows it.
      spec.TableName = spec.FieldName;
      GetNextToken({tktString, tktQuotedString, tktBracketedString, tktReservedWord, tktParameter}, 30186,
                   "Unexpected token '%s' found at line %d, column %d");
      spec.FieldName = NameOfToken();
      GetNextToken();
    }
    if (IsWord(rwASC)) {
      GetNextToken();
    } else if (IsWord(rwDESC)) {
      spec.Descending = true;
      GetNextToken();
    }
    // The order of the entries is the order of the sort keys, so they must stay as written.
    FSortSpecifications.push_back(spec);
    if (FToken.TokenType != tktComma) break;
    GetNextToken({tktString, tktQuotedString, tktBracketedString, tktInt, tktReservedWord, tktParameter}, 30189,
                 "Unexpected token '%s' found at line %d, column %d");
  }
}

// Turns the parsed list into the two semicolon-separated name lists of the operator's index:
// "ORDER BY a DESC, b" gives fields "a;b" and descending "a", where a and b are the operator's own
// names for the columns. With no ORDER BY the operator is left untouched.
void TVldSQLCursorCommand::ApplyOrderBy(TVldAO& Operator) {
  if (FSortSpecifications.empty()) return;
  std::string fields, descending;
  for (const TVldSortSpecification& spec : FSortSpecifications) {
    std::string name = spec.FieldName;
    // A name of digits alone, with no table, is a column number counted from 1. At most nine
    // digits are taken, so stoi cannot overflow an int32_t; a longer one is looked up as a name.
    if (spec.TableName.empty() && !name.empty() &&
        name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10) {
      const int32_t number = std::stoi(name);
      // The operator counts from 0: "2" asks for visible column 1.
      name = Operator.GetFieldNameByVisibleNumber(number - 1);
    }
    TVldIntegerArray found(0, 100, 10);
    // Columns of a grouping operator are looked up without being made accessible. When several
    // columns answer to the name, the first one found is used.
    if (Operator.FieldExists(name, spec.TableName, !Operator.IsGrouping(), &found, false, false) == 0)
      throw EVldException(err::OrderByColumnNotFound, "Column '%s' from ORDER BY clause not found",
                          {spec.TableName.empty() ? name : spec.TableName + "." + name});
    const std::string link = Operator.GetFieldName(found[0], true);
    fields += (fields.empty() ? "" : ";") + link;
    if (spec.Descending) descending += (descending.empty() ? "" : ";") + link;
  }
  Operator.SetIndex(fields, descending, "");
}

}  // namespace valdrin
