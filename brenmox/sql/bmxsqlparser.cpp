// The grammar half of the SQL parser: statements, queries, conditions and
// value expressions. Every production starts at the current token and
// leaves the first token after what it consumed as the current token; the
// nodes it builds are owned by std::unique_ptr, so a production that raises
// frees its partial tree on the way out.
#include "brenmox/sql/bmxsqlparser.h"

#include <string>

#include "brenmox/expr/bmxobjects.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

// Counts how deep the productions nest; a text nested beyond the bound is
// refused before it can run the stack out.
class TDepthGuard {
public:
  // Each guarded production holds one guard for as long as it runs, so Depth is the number of
  // guarded calls now open. "SELECT a FROM t WHERE b = 1" reaches 9: query, table expression and
  // table term, then condition chain, boolean term and boolean factor, then expression, term and
  // factor for b. One more pair of brackets around a value adds 3.
  explicit TDepthGuard(TSqlParser& parser) : Parser(parser) {
    if (++Parser.Depth > SqlMaxNestingDepth) Parser.Error(err::SyntaxError, u"nested too deeply");
  }
  // Runs on the normal return and while an error unwinds through a production that holds a
  // finished guard, so the count falls back as the calls close.
  ~TDepthGuard() { --Parser.Depth; }
  // A copied guard would take one off Depth without having added one, and the bound would no
  // longer match the real nesting.
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;

private:
  TSqlParser& Parser;
};

namespace {

std::u16string Wide(std::string_view ansi) { return platform::AnsiToWide(ansi); }
std::string Ansi(std::u16string_view wide) { return platform::WideToAnsi(wide); }

// A quoted string counts as a name here, which lets a table be given as a file path or an alias as
// a text. Places that must tell names from text literals test for sqltIdentifier and sqltReference
// themselves.
bool IsNameToken(TSqlTokenType t) { return t == sqltIdentifier || t == sqltReference || t == sqltString; }

std::unique_ptr<TBmxSearchCondition> ConditionOf(std::unique_ptr<TBmxBooleanFactor> factor) {
  return TBmxSearchCondition::FromFactor(std::move(factor));
}

// The file name part of a path: the text after the last path or drive
// separator.
std::u16string FileNamePart(std::u16string_view path) {
  const std::size_t p = path.find_last_of(u"\\/:");
  return std::u16string(p == std::u16string_view::npos ? path : path.substr(p + 1));
}

// Compares through CapsW one character at a time and gives up on a start position at the first
// difference. An empty part is found in every text, the empty one included.
bool ContainsIgnoringCase(std::u16string_view text, std::u16string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    bool equal = true;
    for (std::size_t j = 0; j < part.size() && equal; ++j) equal = CapsW(text[i + j]) == CapsW(part[j]);
    if (equal) return true;
  }
  return false;
}

}  // namespace

// --- Entry points ---------------------------------------------------------------------

void TSqlParser::InitParsing(TBmxLocalSession* session) {
  Session = session;
  Position = 1;
  Depth = 0;
  ReadNextToken();
}

std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseFirstStatement(TBmxLocalSession* session) {
  InitParsing(session);
  // A text of blanks and comments holds no statement.
  if (Token == sqltEndOfStatement) return nullptr;
  return ParseStatement(session);
}

// Goes on from the token the previous statement left behind, so ParseFirstStatement must have run
// on the same text. With "DELETE FROM a; DELETE FROM b" the first call ends on the second DELETE,
// this one reads that statement, and a further call finds the end and returns null.
std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseNextStatement(TBmxLocalSession* session) {
  if (Token == sqltEndOfStatement) return nullptr;
  return ParseStatement(session);
}

std::unique_ptr<brenmox::TBmxSearchCondition> TSqlParser::ParseCondition(TBmxLocalSession* session) {
  return ParseSearchCondition(session);
}

// Starts the text afresh but stops after the condition without looking at what follows. A caller
// that wants the condition to be the whole text has to call ParseEnd afterwards.
std::unique_ptr<TBmxSearchCondition> TSqlParser::ParseSearchCondition(TBmxLocalSession* session) {
  InitParsing(session);
  return ParseConditionChain();
}

void TSqlParser::ParseEnd() { CheckExpectedToken(sqltEndOfStatement); }

// Reads a single factor, which may carry a sign, from the start of the text and leaves Session as
// it was. Text behind the factor is not examined here; ParseEnd is the test for that.
std::unique_ptr<TBmxFactor> TSqlParser::ParseParameter() {
  Position = 1;
  Depth = 0;
  ReadNextToken();
  return ParseFactor();
}

// Expects the first token of the statement to be loaded already. Whatever is not one of the listed
// keywords goes to ParseQuery, so a text that starts with neither these nor a query is refused
// there, with SELECT as the expected token.
std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseStatement(TBmxLocalSession* session) {
  Session = session;
  std::unique_ptr<TBmxSqlCommand> command;
  switch (Token) {
    case sqltAlter:
      // ParseAlterTable is entered with TABLE as the current token and steps over it itself, so
      // here the word is checked but not consumed.
      ReadNextToken();
      CheckExpectedToken(sqltTable);
      command = ParseAlterTable();
      break;
    case sqltCreate: command = ParseCreate(); break;
    case sqltDelete: command = ParseDelete(); break;
    case sqltDrop: command = ParseDrop(); break;
    case sqltInsert: command = ParseInsert(); break;
    case sqltUpdate:
      // UPDATE begins two kinds of statement and the next word decides between them. For that
      // reason ParseUpdate and ParseUpdateIndex start behind UPDATE, while ParseInsert,
      // ParseDelete, ParseDrop and ParseCreate start on their own keyword and skip it.
      ReadNextToken();
      command = Token == sqltIndex || Token == sqltFulltextIndex ? ParseUpdateIndex() : ParseUpdate();
      break;
    default: command = ParseQuery(session); break;
  }
  // Consuming the semicolon puts the next statement's first token in place for ParseNextStatement.
  // The last statement may do without one, but two statements with nothing between them are
  // refused.
  if (Token == sqltSemicolon)
    ReadNextToken();
  else if (Token != sqltEndOfStatement)
    UnexpectedToken(sqltEndOfStatement);
  return command;
}

// --- Statements ------------------------------------------------------------------------

std::u16string TSqlParser::ParseTableName() {
  if (!IsNameToken(Token)) Error(err::TableNameExpected, u"");
  std::u16string name = TokenText;
  ReadNextToken();
  return name;
}

std::u16string TSqlParser::ParseName() {
  CheckExpectedReference();
  std::u16string name = TokenText;
  ReadNextToken();
  return name;
}

// Demands a number that fits int32_t and consumes it. A number token that cannot be converted,
// such as one too large, raises InvalidNumber with its text and is left unconsumed.
int32_t TSqlParser::ParseIntegerToken() {
  CheckExpectedToken(sqltNumber);
  int32_t value = 0;
  if (!platform::TryStrToInt(Ansi(TokenText), value)) Error(err::InvalidNumber, TokenText);
  ReadNextToken();
  return value;
}

// Tests without consuming and without raising, so callers can keep a default when the number is
// not whole. They must still read past the token themselves.
bool TSqlParser::IsWholeNumberToken(int32_t& value) const {
  return Token == sqltNumber && platform::TryStrToInt(Ansi(TokenText), value);
}

std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseInsert() {
  ReadNextToken();
  SkipToken(sqltInto);
  auto command = std::make_unique<TBmxSqlInsertCommand>(Session);
  command->SetTableName(ParseTableName());
  bool columnList = false;
  if (Token == sqltLeftParenthesis) {
    columnList = true;
    ReadNextToken();
    for (;;) {
      // Columns are read as full expressions so that a qualified name such as t.Nr goes through
      // the same path as in a query. The test afterwards refuses whatever turned out to be more
      // than a column.
      std::unique_ptr<TBmxExpression> column = ParseExpression();
      if (!column->GetIsColumnName()) UnexpectedToken(sqltReference);
      command->AddColumn(std::move(column));
      if (Token != sqltComma) break;
      ReadNextToken();
    }
    SkipToken(sqltRightParenthesis);
  }
  bool values = false;
  if (Token == sqltValues) {
    values = true;
    ReadNextToken();
  }
  // A source query may follow the table name, the column list or the word VALUES. It returns
  // before the bracketed value list, as the two forms exclude each other.
  if (Token == sqltSelect) {
    command->SetSourceQuery(ParseQuery(Session));
    return command;
  }
  // The error names what could have come next: VALUES after a column list, or else an opening
  // bracket, since the list itself is optional.
  if (!values) UnexpectedToken(columnList ? sqltValues : sqltLeftParenthesis);
  SkipToken(sqltLeftParenthesis);
  if (Token == sqltComma) ReadNextToken();
  for (;;) {
    // Tested before the value is parsed, so the error points at the first value too many. With two
    // columns the third pass sees 2 >= 2 and raises. Without a column list no limit is known here.
    if (columnList && command->GetValueCount() >= command->GetColumnCount()) Error(err::ValueListTooLong, TokenText);
    command->AddValue(ParseExpression());
    if (Token != sqltComma) break;
    ReadNextToken();
  }
  SkipToken(sqltRightParenthesis);
  return command;
}

std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseDelete() {
  ReadNextToken();
  SkipToken(sqltFrom);
  auto command = std::make_unique<TBmxSqlDeleteCommand>(Session);
  command->SetTableName(ParseTableName());
  if (Token == sqltWhere) {
    ReadNextToken();
    command->SetCondition(ParseConditionChain());
  }
  return command;
}

std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseUpdate() {
  auto command = std::make_unique<TBmxSqlUpdateCommand>(Session);
  command->SetTableName(ParseTableName());
  SkipToken(sqltSet);
  for (;;) {
    // ParseExpression stops at "=" because comparisons belong to the condition grammar. In "SET a
    // = 1" it therefore returns a alone and leaves the equal sign for SkipToken.
    std::unique_ptr<TBmxExpression> column = ParseExpression();
    if (!column->GetIsColumnName()) UnexpectedToken(sqltReference);
    command->AddColumn(std::move(column));
    SkipToken(sqltEqual);
    command->AddExpression(ParseExpression());
    if (Token != sqltComma) break;
    ReadNextToken();
  }
  if (Token == sqltWhere) {
    ReadNextToken();
    command->SetCondition(ParseConditionChain());
  }
  return command;
}

std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseUpdateIndex() {
  auto command = std::make_unique<TBmxSqlUpdateIndexCommand>(Session);
  // Must be taken before the next read, since the current token is the only record of whether
  // INDEX or the full-text form was written.
  command->FullText = Token == sqltFulltextIndex;
  ReadNextToken();
  command->SetTableName(ParseTableName());
  SkipToken(sqltDot);
  // An asterisk in place of the index name is stored as the name "*", so the command must treat
  // that text as meaning more than one ordinary name.
  if (Token == sqltAsterisk) {
    command->IndexName = u"*";
    ReadNextToken();
  } else {
    command->IndexName = ParseName();
  }
  return command;
}

std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseDrop() {
  ReadNextToken();
  auto command = std::make_unique<TBmxSqlDropCommand>(Session);
  if (Token == sqltTable) {
    ReadNextToken();
    command->SetTableName(ParseTableName());
  } else if (Token == sqltIndex || Token == sqltFulltextIndex) {
    // Indexes are addressed through their table, as in DROP INDEX Orders.ByDate: the table name
    // comes first, then the dot and the index name.
    ReadNextToken();
    command->SetTableName(ParseTableName());
    SkipToken(sqltDot);
    command->IndexName = ParseName();
  } else {
    UnexpectedToken(sqltTable);
  }
  return command;
}

std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseCreate() {
  ReadNextToken();
  switch (Token) {
    case sqltTable: return ParseCreateTable();
    case sqltIndex: return ParseCreateIndex(false);
    case sqltUnique:
      ReadNextToken();
      CheckExpectedToken(sqltIndex);
      return ParseCreateIndex(true);
    case sqltFulltextIndex: return ParseCreateFulltextIndex();
    default: UnexpectedToken(sqltTable);
  }
}

// Entered with INDEX as the current token for both forms; ParseCreate has already stepped over
// UNIQUE and passes it on as the flag.
std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseCreateIndex(bool unique) {
  ReadNextToken();
  auto command = std::make_unique<TBmxSqlCreateIndexCommand>(Session);
  command->Unique = unique;
  command->IndexName = ParseName();
  SkipToken(sqltOn);
  command->SetTableName(ParseName());
  SkipToken(sqltLeftParenthesis);
  // The list runs for as long as a name stands next, and the comma between entries is optional.
  // The first token that is no name ends it and must then be the closing bracket.
  while (IsNameToken(Token)) {
    command->AddSortSpecification(ParseSortSpecification());
    if (Token == sqltComma) ReadNextToken();
  }
  SkipToken(sqltRightParenthesis);
  return command;
}

std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseCreateFulltextIndex() {
  ReadNextToken();
  auto command = std::make_unique<TBmxSqlCreateFulltextIndexCommand>(Session);
  command->IndexName = ParseName();
  SkipToken(sqltOn);
  command->SetTableName(ParseName());
  SkipToken(sqltLeftParenthesis);
  while (Token == sqltIdentifier) {
    command->ColumnNames.push_back(TokenText);
    ReadNextToken();
    if (Token == sqltComma) ReadNextToken();
  }
  SkipToken(sqltRightParenthesis);
  // The dictionary name is required, while CREATE and UPDATE behind it are optional flags. They
  // are tested one after the other, so if both are written CREATE has to come first.
  SkipToken(sqltDictionary);
  CheckExpectedToken(sqltIdentifier);
  command->DictionaryName = TokenText;
  ReadNextToken();
  if (Token == sqltCreate) {
    command->CreateDictionary = true;
    ReadNextToken();
  }
  if (Token == sqltUpdate) {
    command->UpdateDictionary = true;
    ReadNextToken();
  }
  return command;
}

// The properties may come in any order, and a repeated one replaces the earlier value. The loop
// ends at the first token that is no property, so a table without any passes through with the
// values the caller set.
void TSqlParser::ParseTableProperties(TBmxSqlTableDefinitionCommand& command) {
  bool passwordGiven = false;
  for (;;) {
    if (Token == sqltLevel) {
      ReadNextToken();
      command.Level = int16_t(ParseIntegerToken());
    } else if (Token == sqltEncryption) {
      ReadNextToken();
      if (Token != sqltIdentifier && Token != sqltString) UnexpectedToken(sqltString);
      if (!FindEncryptionMethod(TokenText, command.EncryptionMethod)) UnknownIdentifier(TokenText);
      ReadNextToken();
    } else if (Token == sqltPassword) {
      ReadNextToken();
      CheckExpectedToken(sqltString);
      command.Password = TokenText;
      passwordGiven = true;
      ReadNextToken();
    } else if (Token == sqltLanguage) {
      ReadNextToken();
      CheckExpectedToken(sqltString);
      command.Language = TokenText;
      ReadNextToken();
    } else {
      break;
    }
  }
  // Encryption and password depend on each other, and the order they are written in is free, so
  // this can be checked only after the loop. An empty password counts as none: it does not satisfy
  // an encryption method, and it does not demand one either.
  if (command.EncryptionMethod > temNone && command.Password.empty()) UnexpectedToken(sqltPassword);
  if (passwordGiven && !command.Password.empty() && command.EncryptionMethod <= temNone)
    UnexpectedToken(sqltEncryption);
}

std::vector<std::u16string> TSqlParser::ParseIdentifierList() {
  std::vector<std::u16string> names;
  SkipToken(sqltLeftParenthesis);
  for (;;) {
    if (Token != sqltIdentifier && Token != sqltReference) UnexpectedToken(sqltIdentifier);
    names.push_back(TokenText);
    ReadNextToken();
    if (Token != sqltComma) break;
    ReadNextToken();
  }
  SkipToken(sqltRightParenthesis);
  return names;
}

// Returns false without having consumed anything when the token starts no constraint.
// ParseAlterTable relies on this, as it goes on to read the same token as the start of a column
// definition.
bool TSqlParser::ParseConstraint(TBmxSqlTableDefinitionCommand& command, std::u16string_view name) {
  const std::string ansiName = Ansi(name);
  switch (Token) {
    case sqltCheck: {
      ReadNextToken();
      SkipToken(sqltLeftParenthesis);
      auto check = std::make_unique<TBmxSqlCheckConstraint>(name);
      check->SearchCondition = ParseConditionChain();
      SkipToken(sqltRightParenthesis);
      command.AddCheck(std::move(check));
      return true;
    }
    case sqltPrimary:
    case sqltUnique: {
      // The kind is noted before the read because both words share this branch, and KEY follows
      // PRIMARY but not UNIQUE.
      const bool primary = Token == sqltPrimary;
      ReadNextToken();
      if (primary) SkipToken(sqltKey);
      auto key = std::make_unique<TBmxCandidateKeyDef>(ansiName, std::string_view(), primary);
      for (const std::u16string& column : ParseIdentifierList()) key->AddColumnName(Ansi(column));
      command.AddCandidateKey(std::move(key));
      return true;
    }
    case sqltForeign: {
      ReadNextToken();
      SkipToken(sqltKey);
      auto key = std::make_unique<TBmxForeignKeyDef>(ansiName, std::string_view(), std::string_view(),
                                                      std::string_view(), traNone, traNone);
      for (const std::u16string& column : ParseIdentifierList()) key->AddColumnName(Ansi(column));
      SkipToken(sqltReferences);
      key->SetParentTableName(Ansi(ParseTableName()));
      // The parent's columns are optional. When they are left out the key goes to the command
      // without any, and the choice of the parent key is not made here.
      if (Token == sqltLeftParenthesis)
        for (const std::u16string& column : ParseIdentifierList()) key->AddParentColumnName(Ansi(column));
      // Takes ON DELETE and ON UPDATE in either order. A clause left out has the same effect as NO
      // ACTION, since the key was built with traNone for both and NO ACTION sets traNone again.
      while (Token == sqltOn) {
        ReadNextToken();
        const bool onDelete = Token == sqltDelete;
        if (Token != sqltDelete && Token != sqltUpdate) UnexpectedToken(sqltDelete);
        ReadNextToken();
        TBmxReferentialAction action = traNone;
        if (Token == sqltCascade) {
          action = traCascade;
          ReadNextToken();
        } else if (Token == sqltNo) {
          ReadNextToken();
          SkipToken(sqltAction);
        } else {
          UnexpectedToken(sqltCascade);
        }
        if (onDelete)
          key->SetDeleteAction(action);
        else
          key->SetUpdateAction(action);
      }
      command.AddForeignKey(std::move(key));
      return true;
    }
    default: return false;
  }
}

std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseCreateTable() {
  ReadNextToken();
  auto command = std::make_unique<TBmxSqlCreateTableCommand>(Session);
  command->SetTableName(ParseTableName());
  // These defaults are set before ParseTableProperties so that a LEVEL or ENCRYPTION clause
  // overwrites them. Set afterwards, they would undo what the statement asked for.
  command->Level = 4;
  command->EncryptionMethod = temDefault;
  ParseTableProperties(*command);
  SkipToken(sqltLeftParenthesis);
  while (Token != sqltRightParenthesis) {
    // A plain name opens a column; anything else has to be a constraint, with or without
    // CONSTRAINT and a name in front. The loop tests for the closing bracket on each pass, so a
    // comma before that bracket is accepted.
    if (Token == sqltIdentifier || Token == sqltReference) {
      command->AddColumnDefinition(ParseColumnDefinition());
    } else {
      std::u16string name;
      bool named = false;
      if (Token == sqltConstraint) {
        ReadNextToken();
        if (Token != sqltIdentifier && Token != sqltReference) UnexpectedToken(sqltIdentifier);
        name = TokenText;
        named = true;
        ReadNextToken();
      }
      if (!ParseConstraint(*command, name)) UnexpectedToken(named ? sqltPrimary : sqltIdentifier);
    }
    if (Token != sqltComma) break;
    ReadNextToken();
  }
  SkipToken(sqltRightParenthesis);
  return command;
}

std::unique_ptr<TBmxSqlCommand> TSqlParser::ParseAlterTable() {
  ReadNextToken();
  auto command = std::make_unique<TBmxSqlAlterTableCommand>(Session);
  command->SetTableName(TokenText);
  ReadNextToken();
  ParseTableProperties(*command);
  // Each column change adds one entry to the name list and one to the definition list, and the
  // pair at the same index says what to do. An empty name with a definition adds, a name with null
  // drops, and a name with a definition changes that column. Adding to one list alone would shift
  // all later pairs.
  for (;;) {
    if (Token == sqltAdd) {
      ReadNextToken();
      std::u16string name;
      if (Token == sqltConstraint) {
        ReadNextToken();
        if (Token != sqltIdentifier && Token != sqltReference) UnexpectedToken(sqltIdentifier);
        name = TokenText;
        ReadNextToken();
      }
      if (Token == sqltColumn) ReadNextToken();
      if (!ParseConstraint(*command, name)) {
        if (Token != sqltIdentifier && Token != sqltReference) UnexpectedToken(sqltIdentifier);
        command->AddColumnName(u"");
        command->AddColumnDefinition(ParseColumnDefinition());
      }
    } else if (Token == sqltDrop) {
      ReadNextToken();
      if (Token == sqltConstraint) {
        ReadNextToken();
        if (Token != sqltIdentifier && Token != sqltReference) UnexpectedToken(sqltIdentifier);
        command->AddConstraintNameToDelete(TokenText);
        ReadNextToken();
      } else {
        if (Token == sqltColumn) ReadNextToken();
        command->AddColumnName(ParseName());
        command->AddColumnDefinition(nullptr);
      }
    } else if (Token == sqltModify) {
      ReadNextToken();
      if (Token == sqltColumn) ReadNextToken();
      if (Token != sqltIdentifier && Token != sqltReference) UnexpectedToken(sqltIdentifier);
      std::unique_ptr<TBmxSqlColumnDefinition> definition = ParseColumnDefinition();
      // The name is taken from the definition first, because the next line moves the definition
      // away.
      command->AddColumnName(definition->ColumnName);
      command->AddColumnDefinition(std::move(definition));
    } else if (Token == sqltRename) {
      ReadNextToken();
      if (Token == sqltColumn) ReadNextToken();
      command->AddColumnName(ParseName());
      SkipToken(sqltTo);
      // A rename is an old name paired with a definition that holds the new name and the type
      // sqlNone. The type is what sets it apart from MODIFY, whose definition carries a real type.
      command->AddColumnDefinition(std::make_unique<TBmxSqlColumnDefinition>(ParseName(), sqlNone));
    } else {
      break;
    }
    if (Token != sqltComma) break;
    ReadNextToken();
  }
  return command;
}

// The order is fixed: name, type with its size or precision, NOT NULL, and then DEFAULT.
std::unique_ptr<TBmxSqlColumnDefinition> TSqlParser::ParseColumnDefinition() {
  const std::u16string name = ParseName();
  std::unique_ptr<TBmxSqlColumnDefinition> definition = ParseTypeSpecification(name);
  if (Token == sqltDefault) {
    ReadNextToken();
    definition->SetDefaultExpression(ParseExpression());
  }
  return definition;
}

// Shared by column definitions and CAST, which passes an empty name. It starts on the type word
// and also consumes the nullability words behind the type.
std::unique_ptr<TBmxSqlColumnDefinition> TSqlParser::ParseTypeSpecification(std::u16string_view name) {
  CheckExpectedToken(sqltIdentifier);
  const TBmxSqlType type = FindDataType(TokenText);
  if (type == sqlNone) UnexpectedToken(sqltDataType);
  ReadNextToken();
  auto d = std::make_unique<TBmxSqlColumnDefinition>(name, type);
  int32_t whole = 0;
  switch (type) {
    // The character types need their size in brackets; there is no default for it.
    case sqlChar:
    case sqlVarChar:
    case sqlWChar:
    case sqlVarWChar:
      SkipToken(sqltLeftParenthesis);
      d->Size = uint32_t(ParseIntegerToken());
      SkipToken(sqltRightParenthesis);
      break;
    case sqlDouble:
      if (Token == sqltPrecision) ReadNextToken();
      d->Precision = 4;
      if (Token == sqltLeftParenthesis) {
        ReadNextToken();
        CheckExpectedToken(sqltNumber);
        // A number that is not whole is accepted and skipped, and the default set above stays in
        // force.
        if (IsWholeNumberToken(whole)) d->Precision = whole;
        ReadNextToken();
        SkipToken(sqltRightParenthesis);
      }
      break;
    case sqlTime:
      d->Precision = 3;
      if (Token == sqltPrecision) ReadNextToken();
      if (Token == sqltLeftParenthesis) {
        ReadNextToken();
        CheckExpectedToken(sqltNumber);
        // Values outside 2 to 4 are read but not used, so TIME(7) keeps the precision 3.
        if (IsWholeNumberToken(whole) && whole >= 2 && whole <= 4) d->Precision = whole;
        ReadNextToken();
        SkipToken(sqltRightParenthesis);
      }
      break;
    case sqlAutoInc:
      d->Precision = 1;
      if (Token == sqltLeftParenthesis) {
        ReadNextToken();
        // The brackets may hold a number, a text, or a text followed by a number. The flag says
        // that a number is the current token and still has to be read: it starts true for (5), and
        // for ('A', 5) it is set after the comma. For ('A') it stays false and Precision remains
        // 1.
        bool number = Token == sqltNumber;
        if (Token == sqltString) {
          d->ExtraText = TokenText;
          ReadNextToken();
          if (Token == sqltComma) {
            ReadNextToken();
            if (Token != sqltNumber) UnexpectedToken(sqltNumber);
            number = true;
          }
        } else if (!number) {
          UnexpectedToken(sqltString);
        }
        if (number) {
          if (IsWholeNumberToken(whole)) d->Precision = whole;
          ReadNextToken();
        }
        SkipToken(sqltRightParenthesis);
      }
      break;
    case sqlLink:
    case sqlRelation:
      SkipToken(sqltLeftParenthesis);
      if (Token != sqltIdentifier && Token != sqltReference) UnexpectedToken(sqltIdentifier);
      d->ExtraText = TokenText;
      ReadNextToken();
      SkipToken(sqltRightParenthesis);
      break;
    case sqlEnum:
      SkipToken(sqltLeftParenthesis);
      // The values are gathered into one text with commas between them, so (red, green) becomes
      // "red,green". The test for an empty text keeps a comma from appearing in front of the first
      // value.
      while (Token == sqltIdentifier || Token == sqltReference) {
        if (!d->ExtraText.empty()) d->ExtraText += u',';
        d->ExtraText += TokenText;
        ReadNextToken();
        if (Token == sqltComma) ReadNextToken();
      }
      SkipToken(sqltRightParenthesis);
      break;
    default: break;
  }
  if (type == sqlAutoInc) {
    if (Token == sqltUnique) {
      d->Nullable = true;
      ReadNextToken();
    }
  } else if (Token == sqltNot) {
    ReadNextToken();
    SkipToken(sqltNull);
    d->Nullable = false;
  } else {
    d->Nullable = true;
  }
  return d;
}

// --- Queries ---------------------------------------------------------------------------

void TSqlParser::SkipLeadingComma() {
  if (Token == sqltComma) ReadNextToken();
}

std::unique_ptr<TBmxSqlQuery> TSqlParser::ParseQuery(TBmxLocalSession* session) {
  TDepthGuard guard(*this);
  // ORDER BY is read here and not in ParseSelect, so it belongs to the whole table expression. In
  // "SELECT a FROM t UNION SELECT a FROM u ORDER BY a" it sorts the united rows and not just the
  // second SELECT.
  auto query = std::make_unique<TBmxSqlQuery>(session, nullptr, ParseTableExpression());
  if (Token == sqltOrder) {
    ReadNextToken();
    SkipToken(sqltBy);
    SkipLeadingComma();
    for (;;) {
      query->GetSortSpecifications().Add(ParseSortSpecification());
      if (Token != sqltComma) break;
      ReadNextToken();
    }
  }
  return query;
}

std::vector<std::u16string> TSqlParser::ParseCorrespondingColumns() {
  std::vector<std::u16string> columns;
  SkipToken(sqltLeftParenthesis);
  SkipLeadingComma();
  for (;;) {
    CheckExpectedReference();
    std::u16string name = TokenText;
    ReadNextToken();
    // The qualifier is dropped and the part behind the dot is kept: (t.Nr, Name) gives Nr and
    // Name.
    if (Token == sqltDot) {
      ReadNextToken();
      name = TokenText;
      ReadNextToken();
    }
    columns.push_back(std::move(name));
    if (Token != sqltComma) break;
    ReadNextToken();
  }
  SkipToken(sqltRightParenthesis);
  return columns;
}

std::unique_ptr<TBmxSqlTableExpression> TSqlParser::ParseTableExpression() {
  TDepthGuard guard(*this);
  // The term is read first, so INTERSECT binds tighter than UNION and EXCEPT. What follows the
  // operator is again a table expression, so the tree leans right: "a UNION b EXCEPT c" holds a,
  // UNION and the expression "b EXCEPT c".
  auto expression = std::make_unique<TBmxSqlTableExpression>(ParseTableTerm());
  if (Token == sqltUnion || Token == sqltExcept) {
    expression->SetUnion(Token == sqltUnion);
    ReadNextToken();
    if (Token == sqltAll) {
      expression->SetAll(true);
      ReadNextToken();
    }
    if (Token == sqltCorresponding) {
      expression->SetCorresponding(true);
      ReadNextToken();
      if (Token == sqltBy) {
        ReadNextToken();
        // The list has to be created before the assignment that follows, because that writes
        // through the pointer GetCorrespondingFields returns.
        expression->AddCorrespondingFields();
        *expression->GetCorrespondingFields() = ParseCorrespondingColumns();
      }
    }
    expression->SetTableExpression(ParseTableExpression());
  }
  return expression;
}

std::unique_ptr<TBmxSqlTableTerm> TSqlParser::ParseTableTerm() {
  TDepthGuard guard(*this);
  auto term = std::make_unique<TBmxSqlTableTerm>(ParseTablePrimitive());
  if (Token == sqltIntersect) {
    ReadNextToken();
    if (Token == sqltAll) {
      term->SetAll(true);
      ReadNextToken();
    }
    if (Token == sqltCorresponding) {
      term->SetCorresponding(true);
      ReadNextToken();
      if (Token == sqltBy) {
        ReadNextToken();
        term->AddCorrespondingFields();
        *term->GetCorrespondingFields() = ParseCorrespondingColumns();
      }
    }
    term->SetTableTerm(ParseTableTerm());
  }
  return term;
}

std::unique_ptr<TBmxSqlTablePrimitive> TSqlParser::ParseTablePrimitive() {
  // A bracketed expression becomes a simple primitive with an empty name and the expression
  // attached. No guard is needed in this production, as each bracket passes through
  // ParseTableExpression, which counts the nesting.
  if (Token == sqltLeftParenthesis) {
    ReadNextToken();
    auto primitive = std::make_unique<TBmxSqlTableSimplePrimitive>(u"");
    primitive->SetTableExpression(ParseTableExpression());
    SkipToken(sqltRightParenthesis);
    return primitive;
  }
  if (Token == sqltTable) {
    ReadNextToken();
    CheckExpectedReference();
    auto primitive = std::make_unique<TBmxSqlTableSimplePrimitive>(TokenText);
    ReadNextToken();
    return primitive;
  }
  if (Token != sqltSelect) UnexpectedToken(sqltSelect);
  return ParseSelect();
}

std::unique_ptr<TBmxSqlSelectExpression> TSqlParser::ParseSelect() {
  ReadNextToken();
  auto select = std::make_unique<TBmxSqlSelectExpression>(Session);
  if (Token == sqltTop) {
    ReadNextToken();
    CheckExpectedToken(sqltNumber);
    int32_t top = 0;
    // CheckExpectedToken lets any number through; this second test refuses one that is not whole,
    // such as TOP 2.5.
    if (!IsWholeNumberToken(top)) SyntaxError();
    select->SetTopCount(top);
    ReadNextToken();
  }
  if (Token == sqltDistinct) {
    select->SetDistinct(true);
    ReadNextToken();
  }
  // A bare asterisk is stored as an element with neither qualifier nor expression, and FROM must
  // follow it directly. Further elements beside it are refused.
  if (Token == sqltAsterisk) {
    select->AddSelectElement(std::make_unique<TBmxSqlSelectElement>(u"", nullptr));
    ReadNextToken();
  } else {
    SkipLeadingComma();
    for (;;) {
      std::unique_ptr<TBmxSqlSelectElement> element = ParseSelectElement();
      // The label is attached by element address, so the pointer is taken before the move empties
      // the unique_ptr.
      const TBmxSqlSelectElement* added = element.get();
      select->AddSelectElement(std::move(element));
      if (Token == sqltAs) {
        ReadNextToken();
        // Behind AS the alias may be any name ParseName takes. Without AS only a plain identifier
        // starts one.
        select->AddLabelForSelectElement(ParseAlias(), added);
      } else if (Token == sqltIdentifier) {
        select->AddLabelForSelectElement(ParseAlias(), added);
      }
      if (Token != sqltComma) break;
      ReadNextToken();
    }
  }
  SkipToken(sqltFrom);
  SkipLeadingComma();
  for (;;) {
    select->GetFromList().Add(ParseTableReference());
    if (Token != sqltComma) break;
    ReadNextToken();
  }
  if (Token == sqltWhere) {
    ReadNextToken();
    select->SetSearchCondition(ParseConditionChain());
  }
  if (Token == sqltGroup) {
    ReadNextToken();
    SkipToken(sqltBy);
    SkipLeadingComma();
    for (;;) {
      select->AddGroupByExpression(ParseExpression());
      if (Token != sqltComma) break;
      ReadNextToken();
    }
    // RASTER is recognised only behind a GROUP BY list, as in "GROUP BY t RASTER FROM 0 TO 100
    // STEP 10". The three parts are held in locals because SetRaster takes them together.
    if (Token == sqltRaster) {
      ReadNextToken();
      SkipToken(sqltFrom);
      std::unique_ptr<TBmxExpression> from = ParseExpression();
      SkipToken(sqltTo);
      std::unique_ptr<TBmxExpression> to = ParseExpression();
      SkipToken(sqltStep);
      std::unique_ptr<TBmxExpression> step = ParseExpression();
      select->SetRaster(std::move(from), std::move(to), std::move(step));
    }
  }
  if (Token == sqltHaving) {
    ReadNextToken();
    select->SetHavingCondition(ParseConditionChain());
  }
  return select;
}

std::unique_ptr<TBmxSqlSelectElement> TSqlParser::ParseSelectElement() {
  // An empty qualifier would make the element the unqualified asterisk.
  if ((Token == sqltIdentifier || Token == sqltReference) && !TokenText.empty()) {
    // Telling "t.*" from "t.Nr" takes three tokens, more than the current token shows. The state
    // is saved, the tokens are tried, and on a mismatch the parser goes back to the name so that
    // ParseExpression sees the whole element.
    SaveState();
    const std::u16string name = TokenText;
    ReadNextToken();
    if (Token == sqltDot) {
      ReadNextToken();
      if (Token == sqltAsterisk) {
        ReadNextToken();
        return std::make_unique<TBmxSqlSelectElement>(name, nullptr);
      }
    }
    RestoreState();
  }
  return std::make_unique<TBmxSqlSelectElement>(u"", ParseExpression());
}

std::u16string TSqlParser::ParseAlias() {
  std::u16string alias = ParseName();
  // An alias may have several parts; the pieces are joined with dots again, so a.b.c comes back as
  // one text.
  while (Token == sqltDot) {
    ReadNextToken();
    if (!IsNameToken(Token)) UnknownIdentifier(TokenText);
    alias += u'.';
    alias += TokenText;
    ReadNextToken();
  }
  return alias;
}

std::unique_ptr<TBmxSqlTableReference> TSqlParser::ParseTableReference() {
  TDepthGuard guard(*this);
  std::unique_ptr<TBmxSqlTableReference> reference;
  if (Token == sqltLeftParenthesis) {
    ReadNextToken();
    reference = ParseTableReference();
    if (Token != sqltRightParenthesis) UnexpectedToken(sqltRightParenthesis);
    ReadNextToken();
  } else {
    const std::u16string name = ParseTableName();
    reference = std::make_unique<TBmxSqlTableReference>(name);
    if (Token == sqltAs) ReadNextToken();
    if (IsNameToken(Token)) {
      reference->SetAlias(TokenText);
      ReadNextToken();
    } else {
      // A table without an alias gets its own name as alias, so later steps can look at the alias
      // alone.
      reference->SetAlias(name);
    }
  }
  for (;;) {
    TBmxJoinType type;
    if (Token == sqltJoin) {
      type = tjtInnerJoin;
    } else if (Token == sqltInner) {
      type = tjtInnerJoin;
      ReadNextToken();
      CheckExpectedToken(sqltJoin);
    } else if (Token == sqltLeft || Token == sqltRight || Token == sqltFull) {
      type = Token == sqltLeft ? tjtLeftOuterJoin : Token == sqltRight ? tjtRightOuterJoin : tjtFullOuterJoin;
      ReadNextToken();
      if (Token == sqltOuter) ReadNextToken();
      CheckExpectedToken(sqltJoin);
    } else {
      break;
    }
    ReadNextToken();
    // The right side may hold joins of its own, and ON decides how they group. In "A JOIN B ON x
    // JOIN C ON y" the inner call stops at the first ON, which gives (A, B) joined with C. In "A
    // JOIN B JOIN C ON x ON y" it takes B JOIN C ON x first, which gives A joined with (B, C).
    std::unique_ptr<TBmxSqlTableReference> right = ParseTableReference();
    SkipToken(sqltOn);
    std::unique_ptr<TBmxSearchCondition> condition = ParseConditionChain();
    condition->Optimize();
    // The tree built so far becomes the left side of the new node, so successive joins lean left
    // while the loop runs.
    reference = std::make_unique<TBmxSqlTableReference>(type, std::move(reference), std::move(right),
                                                        std::move(condition));
  }
  return reference;
}

std::unique_ptr<TBmxSqlSortSpecification> TSqlParser::ParseSortSpecification() {
  // A column is a name or a number (a column position); anything else would
  // turn the text of some keyword into a column.
  if (!IsNameToken(Token) && Token != sqltNumber) UnexpectedToken(sqltIdentifier);
  // A column position is kept as its digits, just like a name. Ascending is the preset, which is
  // why ASC further down is merely skipped.
  auto spec = std::make_unique<TBmxSqlSortSpecification>(TokenText, true);
  ReadNextToken();
  if (Token == sqltDot) {
    ReadNextToken();
    if (!IsNameToken(Token)) UnexpectedToken(sqltIdentifier);
    spec->SetColumn(spec->GetColumn() + u"." + TokenText);
    ReadNextToken();
  }
  if (Token == sqltDesc) {
    spec->SetAscending(false);
    ReadNextToken();
  }
  if (Token == sqltAsc) ReadNextToken();
  return spec;
}

// --- Conditions ---------------------------------------------------------------------------

std::unique_ptr<TBmxSearchCondition> TSqlParser::ParseConditionChain() {
  // OR is the loosest operator: "a OR b AND c" gives a with the rest "b AND c". The guard stays
  // open while the rest is parsed, so every OR in a row adds a level, and a very long flat chain
  // meets the same bound as deep brackets do.
  TDepthGuard guard(*this);
  auto condition = std::make_unique<TBmxSearchCondition>(ParseBooleanTerm());
  if (Token == sqltOr) {
    ReadNextToken();
    condition->SetRest(ParseConditionChain());
  }
  return condition;
}

std::unique_ptr<TBmxBooleanTerm> TSqlParser::ParseBooleanTerm() {
  TDepthGuard guard(*this);
  auto term = std::make_unique<TBmxBooleanTerm>(ParseBooleanFactor());
  if (Token == sqltAnd) {
    ReadNextToken();
    term->SetRest(ParseBooleanTerm());
  }
  return term;
}

// Writes op only when the token is a comparison, so a caller's preset value survives a false
// result. The token is not consumed.
bool TSqlParser::IsComparisonToken(TBmxComparisonOperator& op) const {
  switch (Token) {
    case sqltEqual: op = tcoEqual; return true;
    case sqltNotEqual: op = tcoUnequal; return true;
    case sqltLess: op = tcoLess; return true;
    case sqltEqualOrLess: op = tcoLessOrEqual; return true;
    case sqltGreater: op = tcoGreater; return true;
    case sqltEqualOrGreater: op = tcoGreaterOrEqual; return true;
    case sqltLike: op = tcoLike; return true;
    case sqltHas: op = tcoHas; return true;
    default: return false;
  }
}

std::unique_ptr<TBmxBooleanFactor> TSqlParser::ParseBooleanFactor() {
  TDepthGuard guard(*this);
  // A leading NOT covers this one factor and not the AND or OR chain behind it, so "NOT a = 1 AND
  // b = 2" negates just the first comparison.
  bool negated = false;
  if (Token == sqltNot) {
    negated = true;
    ReadNextToken();
  }
  if (Token == sqltLeftParenthesis) {
    ReadNextToken();
    auto factor = std::make_unique<TBmxBooleanFactor>();
    factor->SetBracket(ParseConditionChain());
    SkipToken(sqltRightParenthesis);
    factor->SetNegated(negated);
    return factor;
  }
  if (Token == sqltContains) {
    ReadNextToken();
    SkipToken(sqltLeftParenthesis);
    // The search text must start with a string or a parameter, so a column cannot stand first.
    // Behind IN, the table name stays empty for a bare asterisk and is filled for "t.*".
    if (Token != sqltParameter && Token != sqltString) UnexpectedToken(sqltString);
    std::unique_ptr<TBmxExpression> text = ParseExpression();
    SkipToken(sqltIn);
    std::u16string table;
    if (Token == sqltAsterisk) {
      ReadNextToken();
    } else if (Token == sqltIdentifier) {
      table = TokenText;
      ReadNextToken();
      SkipToken(sqltDot);
      SkipToken(sqltAsterisk);
    } else {
      UnexpectedToken(sqltIdentifier);
    }
    SkipToken(sqltRightParenthesis);
    auto factor = std::make_unique<TBmxSqlFulltextPredicate>(std::move(text), table);
    factor->SetNegated(negated);
    return factor;
  }
  if (Token == sqltExists) {
    ReadNextToken();
    SkipToken(sqltLeftParenthesis);
    auto factor = std::make_unique<TBmxSqlSubQueryComparison>(ParseQuery(Session));
    SkipToken(sqltRightParenthesis);
    factor->SetOperator(tcoExists);
    factor->SetNegated(negated);
    return factor;
  }
  std::unique_ptr<TBmxExpression> left = ParseExpression();
  if (Token == sqltNot) {
    // A second NOT after the left operand turns the flag over instead of setting it, so "NOT a NOT
    // LIKE 'x'" ends up as a plain LIKE.
    negated = !negated;
    ReadNextToken();
  }
  std::unique_ptr<TBmxBooleanFactor> factor;
  TBmxComparisonOperator op = tcoNone;
  if (IsComparisonToken(op)) {
    ReadNextToken();
    if (Token == sqltAll || Token == sqltAny || Token == sqltSome) {
      const bool all = Token == sqltAll;
      ReadNextToken();
      SkipToken(sqltLeftParenthesis);
      auto comparison = std::make_unique<TBmxSqlSubQueryComparison>(ParseQuery(Session));
      SkipToken(sqltRightParenthesis);
      // ANY and SOME mean the same: both leave the comparison with IsAll false.
      comparison->SetIsAll(all);
      factor = std::move(comparison);
    } else {
      factor = std::make_unique<TBmxBooleanFactor>();
      factor->SetRight(ParseExpression());
      if (op == tcoLike && Token == sqltEscape) {
        ReadNextToken();
        CheckExpectedToken(sqltString);
        // The escape must be exactly one UTF-16 unit, so an empty string or a longer one is a
        // syntax error. ESCAPE is looked for only after LIKE.
        if (TokenText.size() != 1) SyntaxError();
        factor->SetEscape(TokenText[0]);
        ReadNextToken();
      }
    }
  } else if (Token == sqltBetween) {
    op = tcoBetween;
    ReadNextToken();
    factor = std::make_unique<TBmxBooleanFactor>();
    factor->SetLower(ParseExpression());
    // This AND belongs to BETWEEN. In "x BETWEEN 1 AND 5 AND y = 2" it is consumed here, 1 becomes
    // the lower value and 5 the right one, and the second AND is left for ParseBooleanTerm.
    SkipToken(sqltAnd);
    factor->SetRight(ParseExpression());
  } else if (Token == sqltIn) {
    op = tcoIn;
    ReadNextToken();
    SkipToken(sqltLeftParenthesis);
    // SELECT right after the bracket marks a subquery; anything else starts a list of values,
    // which needs at least one entry. Both forms share the closing bracket below.
    if (Token == sqltSelect) {
      factor = std::make_unique<TBmxSqlSubQueryComparison>(ParseQuery(Session));
    } else {
      factor = std::make_unique<TBmxBooleanFactor>();
      auto list = std::make_unique<TBmxSqlValueSet>();
      for (;;) {
        list->AddExpression(ParseExpression());
        if (Token != sqltComma) break;
        ReadNextToken();
      }
      factor->SetValueList(std::move(list));
    }
    SkipToken(sqltRightParenthesis);
  } else if (Token == sqltIs) {
    ReadNextToken();
    op = tcoIsNull;
    if (Token == sqltNot) {
      // IS NOT NULL has an operator of its own and leaves the negated flag alone, so a NOT in
      // front of the operand still negates the result.
      op = tcoIsNotNull;
      ReadNextToken();
    }
    SkipToken(sqltNull);
    factor = std::make_unique<TBmxBooleanFactor>();
  } else {
    UnexpectedToken(sqltEqual);
  }
  // The left operand was read before the kind of factor was known, so it is handed over here, for
  // plain factors and subquery comparisons alike.
  factor->SetLeft(std::move(left));
  factor->SetOperator(op);
  factor->SetNegated(negated);
  return factor;
}

// --- Value expressions ---------------------------------------------------------------------

std::unique_ptr<TBmxExpression> TSqlParser::ParseExpression() {
  TDepthGuard guard(*this);
  auto expression = std::make_unique<TBmxExpression>(ParseTerm());
  if (Token == sqltPlus || Token == sqltMinus) {
    // "||" arrives as sqltPlus too, so joining texts is stored as seoPlus. "1 - 2 + 3" is held as
    // 1, minus and the rest "2 + 3", whereas "1 - (2 + 3)" has the sum inside a factor of its own.
    // Code that walks the tree has to keep these two apart.
    const uint8_t op = Token == sqltPlus ? seoPlus : seoMinus;
    ReadNextToken();
    expression->SetRest(op, ParseExpression());
  }
  return expression;
}

std::unique_ptr<TBmxTerm> TSqlParser::ParseTerm() {
  TDepthGuard guard(*this);
  auto term = std::make_unique<TBmxTerm>(ParseFactor());
  TBmxTermOperator op;
  // Each operator has its own case and the rest is again a term, so "a * b / c" is a, multiply and
  // the rest "b / c". A token that is no such operator stays current for ParseExpression.
  switch (Token) {
    case sqltAsterisk: op = ttoMultiply; break;
    case sqltDivisor: op = ttoDivide; break;
    case sqltDiv: op = ttoDiv; break;
    case sqltMod: op = ttoMod; break;
    default: return term;
  }
  ReadNextToken();
  term->SetRest(op, ParseTerm());
  return term;
}

std::unique_ptr<TBmxFactor> TSqlParser::MakeLiteral(std::u16string_view text, uint8_t dataType) const {
  auto factor = std::make_unique<TBmxSimpleFactor>();
  factor->SetLiteralValue(text, dataType);
  return factor;
}

std::unique_ptr<TBmxFactor> TSqlParser::ParseFactor() {
  TDepthGuard guard(*this);
  TSqlFactorSign sign = sfsNone;
  // "||" has the same token type as "+", so its text is checked to keep it from passing as a sign.
  // A factor takes one sign at most: "a - -5" works because the first minus is the operator in
  // ParseExpression.
  if (Token == sqltPlus && TokenText != u"||") {
    sign = sfsPlus;
    ReadNextToken();
  } else if (Token == sqltMinus) {
    sign = sfsMinus;
    ReadNextToken();
  }
  std::unique_ptr<TBmxFactor> factor;
  switch (Token) {
    case sqltCase: factor = ParseCase(); break;
    case sqltLeftParenthesis: {
      ReadNextToken();
      auto simple = std::make_unique<TBmxSimpleFactor>();
      simple->SetExpression(ParseExpression());
      SkipToken(sqltRightParenthesis);
      factor = std::move(simple);
      break;
    }
    case sqltFalse:
    case sqltTrue:
      factor = MakeLiteral(TokenText, 5);
      ReadNextToken();
      break;
    case sqltNull:
      factor = MakeLiteral(TokenText, sdtNull);
      ReadNextToken();
      break;
    case sqltNumber: {
      std::u16string text = TokenText;
      // With the comma as local separator, "3,5" becomes "3.5" before the number is read.
      if (LocalDecimalSeparator)
        for (char16_t& c : text)
          if (c == DecimalSeparator) c = u'.';
      TBmxVariant value;
      const int32_t result = ParseNumericLiteral(text, value);
      // A negative result carries the error number with its sign turned round. The message shows
      // the token as it was written, not the converted copy.
      if (result < 0) Error(int16_t(-result), TokenText);
      // The literal keeps the text with "." as decimal point, so that its
      // SQL text reads back whatever the options of the reader.
      factor = MakeLiteral(text, EasyTypeToDataType(value.Kind));
      ReadNextToken();
      break;
    }
    case sqltString:
      factor = MakeLiteral(TokenText, 18);
      ReadNextToken();
      break;
    case sqltParameter: {
      auto simple = std::make_unique<TBmxSimpleFactor>();
      simple->SetParameterName(TokenText, PositionalParameters);
      ReadNextToken();
      factor = std::move(simple);
      break;
    }
    case sqltIdentifier: factor = ParseIdentifierFactor(sign); break;
    case sqltReference: {
      auto simple = std::make_unique<TBmxSimpleFactor>();
      // The name is copied before the read because ColumnReferenceText needs the following token
      // as current to see whether a dot comes next.
      std::u16string first = TokenText;
      ReadNextToken();
      simple->SetColumnName(ColumnReferenceText(std::move(first)));
      factor = std::move(simple);
      break;
    }
    default: UnexpectedToken(sqltIdentifier);
  }
  // The sign is kept on the factor and not in the literal, so -5 is the text "5" with sfsMinus. It
  // is set here once for every kind of factor.
  factor->SetSign(sign);
  return factor;
}

std::u16string TSqlParser::ColumnReferenceText(std::u16string first) {
  // Without a dot the name is the column itself. With one, it is a table that may be given as a
  // path, which is cut to its file name: "C:\data\orders.dat" followed by .Nr gives "orders.Nr".
  if (Token != sqltDot) return first;
  ReadNextToken();
  CheckExpectedReference();
  std::u16string table = FileNamePart(first);
  if (ContainsIgnoringCase(table, u".dat")) table.resize(table.size() - 4);
  std::u16string text = table + u"." + TokenText;
  ReadNextToken();
  return text;
}

std::unique_ptr<TBmxFactor> TSqlParser::ParseCase() {
  ReadNextToken();
  auto operation = std::make_unique<TBmxSqlCaseOperation>();
  // CASE has two forms. With WHEN next, each branch holds a full condition; otherwise an operand
  // comes first and is compared with the value in each branch.
  if (Token == sqltWhen) {
    while (Token == sqltWhen) {
      ReadNextToken();
      operation->AddWhenCondition(ParseConditionChain());
      SkipToken(sqltThen);
      operation->AddThenExpression(ParseExpression());
    }
  } else {
    std::unique_ptr<TBmxExpression> operand = ParseExpression();
    CheckExpectedToken(sqltWhen);
    while (Token == sqltWhen) {
      ReadNextToken();
      auto factor = std::make_unique<TBmxBooleanFactor>();
      // Each branch owns its condition, so the operand is cloned for every WHEN. "CASE x WHEN 1
      // THEN 'a' WHEN 2 THEN 'b' END" becomes the conditions x = 1 and x = 2.
      factor->SetLeft(operand->Clone());
      factor->SetRight(ParseExpression());
      factor->SetOperator(tcoEqual);
      operation->AddWhenCondition(ConditionOf(std::move(factor)));
      SkipToken(sqltThen);
      operation->AddThenExpression(ParseExpression());
    }
  }
  // ELSE is stored as one more THEN expression without a condition. Two WHEN branches and an ELSE
  // give 2 conditions and 3 expressions, and the surplus one is the ELSE value.
  if (Token == sqltElse) {
    ReadNextToken();
    operation->AddThenExpression(ParseExpression());
  }
  SkipToken(sqltEnd);
  return operation;
}

std::unique_ptr<TBmxFactor> TSqlParser::ParseIdentifierFactor(TSqlFactorSign /*sign*/) {
  // The order of the lookups decides what a word means: date and time literals first, then
  // standard functions, native functions, user aggregates, and a column last. A column that shares
  // its name with one of the earlier kinds must arrive as sqltReference, which ParseFactor handles
  // without these lookups.
  const TBmxSqlType type = FindDataType(TokenText);
  if (type == sqlDate || type == sqlTime || type == sqlTimeStamp) {
    ReadNextToken();
    CheckExpectedToken(sqltString);
    std::unique_ptr<TBmxFactor> literal = MakeLiteral(TokenText, GetBmxType(type));
    ReadNextToken();
    return literal;
  }
  auto simple = std::make_unique<TBmxSimpleFactor>();
  const TFunctionId id = FindFunction(TokenText);
  if (id != sftNone) {
    simple->SetSqlFunction(ParseStandardFunction(id, FindFunction(id)));
    return simple;
  }
  const std::string ansi = Ansi(TokenText);
  uint8_t group = 0, code = 0;
  // A word that fails one of these tests is not an error. It falls through to the aggregates and
  // then to the column name, with its token still unread.
  if (FindBmxFunc(ansi, group, code) && IsSqlCallableCoreFunction(group, code)) {
    const int32_t row = FindBmxFuncDescription(group, code);
    const TBmxResWord* word = GetResWord(row);
    if (word && word->Kind == 1) {
      simple->SetSqlFunction(ParseNativeFunction(group, code, row));
      return simple;
    }
  }
  if (const int16_t classId = FindUserAggregate(ansi); classId > 0) {
    // The member is found by name, without regard to case, and members are numbered from 1 to the
    // count inclusive; 0 stands for not found.
    const TMemberAttributes calculate = EasyObjectClasses().GetMemberAttributes(
        classId, [&] {
          const TEasyObjectClass* cls = EasyObjectClasses().GetClass(classId);
          for (int32_t m = 1; cls && m <= cls->GetMemberCount(); ++m)
            if (StrCmpIAnsi(cls->GetMemberAttribute(m).Name, "Calculate") == 0) return m;
          return 0;
        }());
    // The first signature entry is not counted as a parameter, so three entries mean two
    // arguments. The aggregate's result type is taken from entry 1, the first parameter; without
    // parameters it stays unknown.
    const int32_t parameters = calculate.Signature.empty() ? 0 : int32_t(calculate.Signature.size()) - 1;
    const uint8_t resultType =
        parameters > 0 ? EasyTypeToDataType(calculate.Signature[1].TypeCode) : uint8_t(sdtUnknown);
    // Built before the next read, because the aggregate's name is still the current token's text.
    auto aggregate = std::make_unique<TSqlUserAggregate>(classId, TokenText, resultType);
    ReadNextToken();
    if (parameters > 0) ParseArgumentList(*aggregate, parameters, parameters);
    simple->SetSqlFunction(std::move(aggregate));
    return simple;
  }
  std::u16string first = TokenText;
  ReadNextToken();
  simple->SetColumnName(ColumnReferenceText(std::move(first)));
  return simple;
}

// Reads the required arguments first and then optional ones up to the maximum. With 1 and 3, a
// fourth argument leaves its comma standing and the closing bracket check refuses it. The minimum
// must be at least 1, since the first argument is read in the counted loop; the callers therefore
// skip the call for functions without required arguments, which are written without brackets.
void TSqlParser::ParseArgumentList(TBmxFunction& function, int32_t minimum, int32_t maximum) {
  SkipToken(sqltLeftParenthesis);
  for (int32_t i = 0; i < minimum; ++i) {
    if (i > 0) SkipToken(sqltComma);
    function.AddArgument(ParseExpression());
  }
  while (Token == sqltComma && function.GetArgumentCount() < maximum) {
    ReadNextToken();
    function.AddArgument(ParseExpression());
  }
  SkipToken(sqltRightParenthesis);
}

std::unique_ptr<TBmxFunction> TSqlParser::ParseNativeFunction(uint8_t group, uint8_t code, int32_t row) {
  ReadNextToken();
  auto function = std::make_unique<TBmxCoreFunction>(group, code);
  // The argument here is a bare table name. Read as an expression it would become a column, so it
  // is taken as a token and stored as a text literal.
  if (group == CurrentRecordIdGroup && code == CurrentRecordIdCode) {
    SkipToken(sqltLeftParenthesis);
    CheckExpectedToken(sqltIdentifier);
    function->AddArgument(TBmxExpression::FromFactor(MakeLiteral(TokenText, 18)));
    ReadNextToken();
    SkipToken(sqltRightParenthesis);
    return function;
  }
  const int32_t minimum = GetBmxFuncMinParams(row);
  if (minimum > 0) ParseArgumentList(*function, minimum, GetBmxFuncMaxParams(row));
  return function;
}

std::unique_ptr<TBmxFunction> TSqlParser::ParseStandardFunction(TFunctionId id, int32_t row) {
  ReadNextToken();
  switch (id) {
    case sftPick: {
      SkipToken(sqltLeftParenthesis);
      // The value is written before the condition, but the node needs the condition when it is
      // built, so the value waits in a local.
      std::unique_ptr<TBmxExpression> argument = ParseExpression();
      SkipToken(sqltFrom);
      auto pick = std::make_unique<TSqlPickFunction>(ParseConditionChain());
      pick->AddArgument(std::move(argument));
      SkipToken(sqltRightParenthesis);
      return pick;
    }
    case sftExtract: {
      SkipToken(sqltLeftParenthesis);
      CheckExpectedToken(sqltIdentifier);
      static constexpr std::pair<std::string_view, TFunctionId> parts[] = {
          {"YEAR", sftExtractYear},       {"MONTH", sftExtractMonth},
          {"DAY", sftExtractDay},         {"WEEKDAY", sftExtractWeekDay},
          {"WEEKDAYNAME", sftExtractWeekDayName}, {"WEEK", sftExtractWeek},
          {"HOUR", sftExtractHour},       {"MINUTE", sftExtractMinute},
          {"SECOND", sftExtractSecond},   {"MILLISECOND", sftExtractMillisecond}};
      // The part is no argument but selects the function: EXTRACT(YEAR FROM d) becomes
      // sftExtractYear with d as its one argument. The word is compared in upper case, so its
      // spelling does not matter.
      TFunctionId part = sftNone;
      const std::u16string upper = ToUpperW(TokenText);
      for (const auto& [word, function] : parts)
        if (upper == Wide(word)) part = function;
      if (part == sftNone) UnknownIdentifier(TokenText);
      ReadNextToken();
      SkipToken(sqltFrom);
      auto function = std::make_unique<TSqlStdFunction>(part);
      function->AddArgument(ParseExpression());
      SkipToken(sqltRightParenthesis);
      return function;
    }
    case sftSubString: {
      SkipToken(sqltLeftParenthesis);
      auto function = std::make_unique<TSqlStdFunction>(sftSubString);
      function->AddArgument(ParseExpression());
      SkipToken(sqltFrom);
      function->AddArgument(ParseExpression());
      // FOR is optional: SUBSTRING(s FROM 2 FOR 3) has the arguments s, 2 and 3, and without FOR
      // there are two. Other tokens are refused with FOR named as the expected word.
      if (Token == sqltFor) {
        ReadNextToken();
        function->AddArgument(ParseExpression());
      } else if (Token != sqltRightParenthesis) {
        UnexpectedToken(sqltFor);
      }
      SkipToken(sqltRightParenthesis);
      return function;
    }
    case sftTrim: {
      SkipToken(sqltLeftParenthesis);
      TFunctionId kind = sftTrimBoth;
      std::unique_ptr<TBmxExpression> characters;
      if (Token == sqltBoth || Token == sqltLeading || Token == sqltTrailing) {
        kind = Token == sqltBoth ? sftTrimBoth : Token == sqltLeading ? sftTrimLeading : sftTrimTrailing;
        ReadNextToken();
        // The characters can be given only behind BOTH, LEADING or TRAILING, and they must start
        // with a string. TRIM(s) and TRIM(LEADING FROM s) leave them out and get a single blank
        // instead.
        if (Token == sqltString) characters = ParseExpression();
        SkipToken(sqltFrom);
      }
      if (!characters) characters = TBmxExpression::FromFactor(MakeLiteral(u" ", 1));
      auto function = std::make_unique<TSqlStdFunction>(kind);
      // The characters go in first and the text second, in the order of the full form TRIM(BOTH
      // 'x' FROM s).
      function->AddArgument(std::move(characters));
      function->AddArgument(ParseExpression());
      SkipToken(sqltRightParenthesis);
      return function;
    }
    case sftCast: {
      SkipToken(sqltLeftParenthesis);
      std::unique_ptr<TBmxExpression> argument = ParseExpression();
      SkipToken(sqltAs);
      auto cast = std::make_unique<TSqlCastFunction>(ParseTypeSpecification(u""));
      cast->AddArgument(std::move(argument));
      SkipToken(sqltRightParenthesis);
      return cast;
    }
    case sftCount: {
      auto function = std::make_unique<TSqlStdFunction>(sftCount);
      SkipToken(sqltLeftParenthesis);
      if (Token == sqltAsterisk) {
        ReadNextToken();
        // COUNT(*) gets the constant 1 as its argument, so the function has exactly one argument
        // in both forms and the constant stands for every row.
        function->AddArgument(TBmxExpression::FromFactor(MakeLiteral(u"1", 16)));
      } else {
        function->AddArgument(ParseExpression());
      }
      SkipToken(sqltRightParenthesis);
      return function;
    }
    default: {
      auto function = std::make_unique<TSqlStdFunction>(id);
      // The remaining functions have a fixed number of arguments, passed as both minimum and
      // maximum. Those with none are written as a bare word without brackets.
      const int32_t count = FunctionArgumentCount(row);
      if (count > 0) ParseArgumentList(*function, count, count);
      return function;
    }
  }
}

}  // namespace brenmox::bmxsql
