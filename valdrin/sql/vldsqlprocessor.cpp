#include "valdrin/sql/vldsqlprocessor.h"

#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldtable.h"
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
  ClearQueries();
  FLexer.reset();
  FLexer = std::make_unique<TVldLexer>(FSQLText, &FParams);
  while (ParseNextCommand(*FLexer)) {
    FCommand->ExecSQL(FQuery, true, RequestLive, FReadOnlyResult, nullptr, nullptr);
    if (__builtin_add_overflow(FRowsAffected, static_cast<int64_t>(FCommand->GetRowsAffected()), &FRowsAffected))
      throw EVldException(10050, "Integer overflow");
  }
  if (!FCommand) return nullptr;
  TVldTable* result = FCommand->GetResultDataset();
  if (!result) return nullptr;
  result->First();
  return FCommand->GetResultCursor();
}

bool TVldSQLProcessor::ParseNextCommand(TVldLexer& Lexer) {
  if (Lexer.GetCommandCount() == 0) throw EVldException(30145, "Blank SQL command");
  if (!Lexer.GetNextCommand()) return false;
  ClearQueries();
  TToken token;
  if (!Lexer.GetCurrentToken(token)) throw EVldException(30146, "Blank SQL command");
  if (token.TokenType == tktLeftParenthesis) {
    AddSelectQuery(Lexer);
    return true;
  }
  if (token.TokenType != tktReservedWord) RaiseAt(30154, kSQLTokenExpected, token);
  switch (token.ReservedWord) {
    case rwSELECT: AddSelectQuery(Lexer); return true;
    case rwINSERT: FCommand = std::make_unique<TVldSQLInsert>(&Lexer, FQuery); return true;
    case rwUPDATE: FCommand = std::make_unique<TVldSQLUpdate>(&Lexer, FQuery); return true;
    case rwDELETE: FCommand = std::make_unique<TVldSQLDelete>(&Lexer, FQuery); return true;
    case rwALTER:
    case rwCREATE:
    case rwDROP: {
      const TReservedWord first = token.ReservedWord;
      const int32_t endCode = token.ReservedWord == rwALTER ? 30152 : token.ReservedWord == rwCREATE ? 30148 : 30150;
      const int32_t typeCode = endCode - 1;
      if (!Lexer.GetNextToken(token)) RaiseEnd(endCode, Lexer);
      const bool known = IsReservedWord(token, rwTABLE) ||
                         (first == rwCREATE && (IsReservedWord(token, rwUNIQUE) || IsReservedWord(token, rwINDEX))) ||
                         (first == rwDROP && IsReservedWord(token, rwINDEX));
      if (!known) RaiseAt(typeCode, kObjectTypeExpected, token);
      throw EVldException(20264, "Statement not supported: %s", {token.Text});
    }
    default: break;
  }
  RaiseAt(30153, kSQLTokenExpected, token);
}

void TVldSQLProcessor::AddSelectQuery(TVldLexer& Lexer) {
  auto command = std::make_unique<TVldSQLUnion>(&Lexer, FQuery);
  FCommand = std::move(command);
  TToken token;
  if (Lexer.GetCurrentToken(token))
    RaiseAt(20260, "End of SQL command expected, but '%s' found at line %d, column %d", token);
}

}  // namespace valdrin
