// Schema and transaction statements.

#include <algorithm>
#include <charconv>
#include <optional>

#include "valdrin/components/vldadvdefs.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/vldsqlcommands.h"

namespace valdrin {

namespace {

// Parses and runs the statements that shape tables and indexes, and those that start, commit or
// roll back a transaction. The constructor reads the whole statement into members, and ExecSQL
// later works from those members without reading the text again. The parsing methods share FToken:
// ParseElement, ParseIndexFields and ParseDefault leave it on the first token they have not used,
// which is how commas and closing parentheses reach the loops around them. CREATE TABLE and ALTER
// TABLE read their lists through the same ParseElement, so columns collect in FFieldDefs and
// indexes in FIndexes whichever statement gave them.
constexpr TTokenTypes kNameOrWord{tktString, tktQuotedString, tktBracketedString, tktReservedWord};

// ParseColumn demands a size in parentheses after these types and reports an error without it. A
// type added here therefore makes the size mandatory in CREATE TABLE and in ALTER TABLE alike.
bool NeedsSize(TVldAdvancedFieldType Type) {
  switch (Type) {
    case aftChar:
    case aftString:
    case aftWideChar:
    case aftWideString:
    case aftBytes:
    case aftVarBytes: return true;
    default: return false;
  }
}

// Works on its own copy, byte by byte. The cast to unsigned char is needed because toupper is
// undefined for the negative values that bytes from 0x80 up have where char is signed.
std::string Upper(std::string S) {
  for (char& c : S) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return S;
}

// Only what the statement gave: MODIFY changes what it names.
void FillField(const TSQLFieldDef& Def, TVldAdvFieldDef& Field) {
  // Name and type are copied without a flag because ParseColumn cannot finish a column lacking
  // either. Each other property has a Has flag, so a column changed by MODIFY keeps its earlier
  // size or bounds when the statement is silent about them.
  Field.Name = Def.Name;
  Field.FieldType = Def.FieldType;
  if (Def.HasSize) Field.Size = Def.Size;
  if (Def.HasRequired) Field.Required = Def.Required;
  // Three states meet here: no DEFAULT leaves the field's default alone, DEFAULT with a value
  // assigns it, and DEFAULT NULL arrives as HasDefault without a value and clears what the field
  // had.
  if (Def.HasDefault) {
    if (Def.DefaultValue) Field.DefaultValue.Assign(*Def.DefaultValue, true);
    else Field.DefaultValue.Clear();
  }
  if (Def.HasAutoincIncrement) Field.AutoincIncrement = Def.AutoincIncrement;
  if (Def.HasAutoincInitialValue) Field.AutoincInitialValue = Def.AutoincInitialValue;
  if (Def.HasAutoincMinValue) Field.AutoincMinValue = Def.AutoincMinValue;
  if (Def.HasAutoincMaxValue) Field.AutoincMaxValue = Def.AutoincMaxValue;
  if (Def.HasAutoincCycled) Field.AutoincCycled = Def.AutoincCycled;
  if (Def.HasBlobBlockSize) Field.BlobBlockBytes = Def.BlobBlockSize;
  if (Def.HasBlobCompressionAlgorithm)
    Field.BlobCompressionAlgorithm = static_cast<TCompressionAlgorithm>(Def.BlobCompressionAlgorithm);
  if (Def.HasBlobCompressionMode) Field.BlobCompressionMode = Def.BlobCompressionMode;
  // NOMINVALUE sets the flag but leaves the pointer null, so it lands in the Clear branch and
  // removes an existing bound; the maximum below works the same way.
  if (Def.HasMinValue) {
    if (Def.MinValue) Field.MinValue.Assign(*Def.MinValue, true);
    else Field.MinValue.Clear();
  }
  if (Def.HasMaxValue) {
    if (Def.MaxValue) Field.MaxValue.Assign(*Def.MaxValue, true);
    else Field.MaxValue.Clear();
  }
}

// A range test, so it relies on the enumeration keeping the autoincrement types together between
// aftAutoInc and aftAutoIncCardinal. Another kind of type placed between them would be taken for
// an autoincrement one.
bool IsAutoincType(TVldAdvancedFieldType Type) { return Type >= aftAutoInc && Type <= aftAutoIncCardinal; }

// The storage an AUTOINC column's option list names by a type name.
TVldAdvancedFieldType AutoincOfType(TVldAdvancedFieldType Type) {
  // A plain integer type becomes the autoincrement type with that storage, and a type that is
  // already autoincrement is returned as it is. Thus aftWord gives aftAutoIncWord, while aftString
  // gives aftUnknown, which ParseAutoincOptions reports as an unsupported type.
  switch (Type) {
    case aftShortint: return aftAutoIncShortint;
    case aftSmallint: return aftAutoIncSmallint;
    case aftInteger: return aftAutoInc;
    case aftLargeint: return aftAutoIncLargeint;
    case aftByte: return aftAutoIncByte;
    case aftWord: return aftAutoIncWord;
    case aftCardinal: return aftAutoIncCardinal;
    default: return IsAutoincType(Type) ? Type : aftUnknown;
  }
}

}  // namespace

// FKind is set in the initializer list, before Parse switches on it. A syntax error is thrown from
// here, so an object that exists holds a statement that was read to its end by the rules of its
// kind.
TVldSQLSchemaCommand::TVldSQLSchemaCommand(TKind Kind, TVldLexer* Lexer, TVldDataSet* Query)
    : TVldSQLCommand(Lexer, Query), FKind(Kind) {
  Parse();
}

TVldSQLSchemaCommand::~TVldSQLSchemaCommand() = default;

// Call it once the last part of a statement has been passed: FToken must already stand behind that
// part, or the part itself would be reported as unexpected.
void TVldSQLSchemaCommand::CheckEnd() {
  if (HasToken()) RaiseAtToken(err::SchemaUnexpectedToken, "Unexpected token '%s' found at line %d, column %d");
}

// Fills the file, table, memory flag and password members in one call. An alias is accepted by the
// shared name parser but has no use in these statements, so it ends in a local variable. The
// callers go on with the token that follows the name.
void TVldSQLSchemaCommand::ParseTable(int32_t Code) {
  std::string alias;
  ParseTableNameToken(Code, FDatabaseFileName, FTableName, FInMemory, FPassword, alias);
}

// Picks the grammar by FKind. The lexer has to stand on the word that each branch expects, which
// differs: TABLE for DROP TABLE, UNIQUE or INDEX for CREATE INDEX, but the verb itself for the
// transaction statements.
void TVldSQLSchemaCommand::Parse() {
  GetCurrentToken();
  switch (FKind) {
    case skCreateTable: ParseCreateTable(); return;
    case skDropTable:
      // On TABLE.
      if (!GetNextToken(TTokenTypes{}, -1, "")) throw EVldException(30251, "Blank SQL command");
      // IF and EXISTS go together, so one without the other is an error. After the pair the next
      // token is fetched, since ParseTable expects to stand on the name.
      if (IsWord(rwIF)) {
        GetNextToken(TTokenTypes{}, err::TokenMissing, "");
        if (!IsWord(rwEXISTS)) RaiseExpectedToken(err::ExistsExpected, "EXISTS");
        FIfExists = true;
        GetNextToken(TTokenTypes{}, err::TokenMissing, "");
      }
      ParseTable(err::SchemaTableNameExpected);
      CheckEnd();
      return;
    case skTruncateTable:
      // On TRUNCATE.
      if (!GetNextToken(TTokenTypes{}, -1, "")) throw EVldException(err::SchemaBlankCommand, "Blank SQL command");
      // TABLE is optional after TRUNCATE. The short circuit advances only when the word is there;
      // otherwise FToken is already the table name and must not be skipped.
      if (IsWord(rwTABLE) && !GetNextToken(TTokenTypes{}, -1, ""))
        throw EVldException(err::SchemaBlankCommand, "Blank SQL command");
      ParseTable(err::SchemaTableNameExpected);
      CheckEnd();
      return;
    case skCreateIndex:
      // On UNIQUE or INDEX.
      if (!HasToken()) throw EVldException(30266, "Blank SQL command");
      // UNIQUE is remembered in FUnique and must be followed by INDEX. Without UNIQUE, FToken is
      // already on INDEX, so both forms reach the index name with the same single advance.
      if (IsWord(rwUNIQUE)) {
        FUnique = true;
        GetNextToken(TTokenTypes{}, err::UniqueIndexEnd, "");
        if (!IsWord(rwINDEX))
          RaiseAtToken(err::IndexKeywordExpected, "'INDEX' keyword expected, but '%s' found at line %d, column %d");
      }
      GetNextToken(kNameOrWord, err::IndexNameExpected, "index name expected, but '%s' found at line %d, column %d");
      FIndexName = FToken.Text;
      GetNextToken(TTokenTypes{}, 30270, "");
      if (!IsWord(rwON))
        RaiseAtToken(err::OnKeywordExpected, "'ON' keyword expected, but '%s' found at line %d, column %d");
      GetNextToken(TTokenTypes{}, err::TokenMissing, "");
      ParseTable(err::SchemaTableNameExpected);
      if (FToken.TokenType != tktLeftParenthesis)
        RaiseAtToken(30273, "'(' symbol expected, but '%s' found at line %d, column %d");
      // CREATE INDEX borrows one entry of FIndexes for its field list alone. The name stays in
      // FIndexName and the uniqueness in FUnique, and ExecSQL takes the fields back from the front
      // entry.
      FIndexes.emplace_back();
      ParseIndexFields(FIndexes.back().Fields, err::IndexFieldsExpected);
      CheckEnd();
      return;
    // ParseTable reads the first two names as file and table, although with two names they are
    // table and index; the branches below sort that out. In "db.orders.byDate" a third name
    // follows and the first two are right. In "orders.byDate" they have to be shifted by one
    // place.
    case skDropIndex: {
      // On INDEX: [file .] table . index
      if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(30278);
      ParseTable(err::SchemaTableNameExpected);
      // An empty file name means that no dot was found, so a single name was given and it cannot
      // be told which index of which table is meant.
      if (FDatabaseFileName.empty()) {
        throw EVldException(30498, "Table name expected, but '%s' found at line %d, column %d",
                            {FTableName, static_cast<int64_t>(FToken.Line), static_cast<int64_t>(FToken.Column)});
      }
      if (FToken.TokenType == tktDot) {
        GetNextToken(kNameOrWord, 30281, "Unexpected end of SQL command found at line %d, column %d");
        FIndexName = FToken.Text;
        GetNextToken();
      } else {
        // The order of these assignments matters, as each member is read before it is overwritten.
        // For "orders.byDate" the index becomes byDate, the table becomes orders, and the file is
        // emptied so that the table is looked up in the query's own database.
        FIndexName = FTableName;
        FTableName = FDatabaseFileName;
        FDatabaseFileName.clear();
      }
      return;
    }
    case skStartTransaction:
      if (!HasToken()) throw EVldException(30457, "Blank SQL command");
      if (!IsWord(rwSTART)) RaiseExpectedToken(30458, "START");
      if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(30459);
      if (!IsWord(rwTRANSACTION)) RaiseExpectedToken(err::TransactionExpected, "TRANSACTION");
      return;
    case skCommit:
      if (!HasToken()) throw EVldException(30461, "Blank SQL command");
      if (!IsWord(rwCOMMIT)) RaiseExpectedToken(30462, "COMMIT");
      // Reads on to the end of the statement, and FLUSH is compared by its text, in any letter
      // case. The flag is handed to the database's Commit when the statement runs.
      while (GetNextToken())
        if (SameTextOf(FToken.Text, "FLUSH")) FFlush = true;
      return;
    // Both kinds share one parser, which tells them apart by FKind, and one execution path, which
    // goes by FAlterType.
    case skAlterTable:
    case skRenameTable: ParseAlterTable(); return;
    case skRollback:
      if (!HasToken()) throw EVldException(30463, "Blank SQL command");
      if (!IsWord(rwROLLBACK)) RaiseExpectedToken(30464, "ROLLBACK");
      return;
  }
}

// Reads the optional IF NOT EXISTS, the table name and the list in parentheses. The list has at
// least one element, since the loop body runs before the first comma test.
void TVldSQLSchemaCommand::ParseCreateTable() {
  // On TABLE.
  if (!GetNextToken(TTokenTypes{}, -1, "")) throw EVldException(30249, "Blank SQL command");
  if (IsWord(rwIF)) {
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    if (!IsWord(rwNOT)) RaiseExpectedToken(err::NotExpected, "NOT");
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    if (!IsWord(rwEXISTS)) RaiseExpectedToken(30487, "EXISTS");
    // The flag is shared with DROP TABLE but has another sense here: when the table is already
    // there, ExecSQL returns quietly instead of throwing.
    FIfExists = true;
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
  }
  ParseTable(err::SchemaTableNameExpected);
  if (FToken.TokenType != tktLeftParenthesis) RaiseExpectedToken(err::SchemaLeftParenthesis, "(");
  // Each round starts on "(" or on a comma and steps to the first token of the next element.
  // ParseElement must come back on the separator behind the element, or the loop ends early and
  // the check below reports an error.
  do {
    GetNextToken(kNameOrWord, err::SchemaFieldNameExpected,
                 "Field name expected, but '%s' found at line %d, column %d");
    ParseElement();
  } while (FToken.TokenType == tktComma);
  if (FToken.TokenType != tktRightParenthesis)
    RaiseAtToken(err::SchemaListSeparator, "')' or ',' symbol expected, but '%s' found at line %d, column %d");
  GetNextToken();
  CheckEnd();
}

// Tells a table-level index from a column by the first word. PRIMARY, with or without KEY, and
// INDEX, with or without UNIQUE, begin an index; whatever else comes is read by ParseColumn as a
// column.
void TVldSQLSchemaCommand::ParseElement() {
  TVldSQLIndex index;
  if (IsWord(rwPRIMARY)) {
    index.Primary = true;
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    if (IsWord(rwKEY)) GetNextToken(TTokenTypes{}, err::TokenMissing, "");
  } else if ((IsWord(rwUNIQUE) || IsWord(rwINDEX))) {
    if (IsWord(rwUNIQUE)) {
      index.Unique = true;
      GetNextToken(TTokenTypes{}, err::UniqueIndexEnd, "");
      if (!IsWord(rwINDEX))
        RaiseAtToken(err::IndexKeywordExpected, "'INDEX' keyword expected, but '%s' found at line %d, column %d");
    }
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
  } else {
    ParseColumn();
    return;
  }
  // The index name is optional. With "(" right away the name stays empty, and AddIndexes later
  // makes one from the field names.
  if (FToken.TokenType != tktLeftParenthesis) {
    if (!kNameOrWord.Contains(FToken.TokenType))
      RaiseAtToken(err::IndexNameExpected, "index name expected, but '%s' found at line %d, column %d");
    index.Name = FToken.Text;
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
  }
  if (FToken.TokenType != tktLeftParenthesis) RaiseExpectedToken(err::SchemaLeftParenthesis, "(");
  ParseIndexFields(index.Fields, err::IndexFieldsExpected);
  FIndexes.push_back(std::move(index));
}

// Entered on "(" and left on the token behind ")". For "(name DESC NOCASE, id)" it appends name as
// descending and case-insensitive, then id without either word.
void TVldSQLSchemaCommand::ParseIndexFields(std::vector<TVldSQLIndexField>& Fields, int32_t Code) {
  // On "(": fields separated by ",", each with ASC, DESC, CASE or NOCASE.
  for (;;) {
    GetNextToken(kNameOrWord, Code, "Field name expected, but '%s' found at line %d, column %d");
    TVldSQLIndexField field;
    field.Name = FToken.Text;
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    // The loop header fetches a token only after a modifier has been recognised, so the break
    // leaves FToken on the comma or the parenthesis tested below. The words may come in any order,
    // and of two that contradict each other the later one wins.
    for (;; GetNextToken(TTokenTypes{}, err::TokenMissing, "")) {
      if (IsWord(rwASC)) field.Descending = false;
      else if (IsWord(rwDESC)) field.Descending = true;
      else if (SameTextOf(FToken.Text, "NOCASE") && FToken.TokenType != tktQuotedString) field.CaseInsensitive = true;
      else if (IsWord(rwCASE)) field.CaseInsensitive = false;
      else break;
    }
    Fields.push_back(field);
    if (FToken.TokenType == tktRightParenthesis) break;
    if (FToken.TokenType != tktComma)
      RaiseAtToken(err::SchemaListSeparator, "')' or ',' symbol expected, but '%s' found at line %d, column %d");
  }
  GetNextToken();
}

// Meant for option names, which may reach the parser as plain or as reserved words. A quoted or
// bracketed token does not match, so such a name cannot be mistaken for an option.
bool TVldSQLSchemaCommand::IsName(const char* Name) const {
  return (FToken.TokenType == tktString || FToken.TokenType == tktReservedWord) && SameTextOf(FToken.Text, Name);
}

// Entered on the option's name; it fetches the number itself and leaves FToken on it, so the
// caller still has to advance.
int64_t TVldSQLSchemaCommand::ParseInteger() {
  GetNextToken({tktInt}, 30292, "Integer expected, but '%s' found at line %d, column %d");
  int64_t value = 0;
  const char* first = FToken.Text.data();
  const char* last = first + FToken.Text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // The whole text has to be consumed and the value must fit 64 bits: 9223372036854775807 is
  // accepted, while 9223372036854775808 is out of range and raises the error.
  if (error != std::errc() || end != last)
    RaiseAtToken(err::IntegerExpected, "Integer expected, but '%s' found at line %d, column %d");
  return value;
}

void TVldSQLSchemaCommand::ParseAutoincOptions(TSQLFieldDef& Def) {
  // On "(": options, the commas between them optional, up to ")".
  const bool chooseStorage = Def.FieldType == aftAutoInc;
  // Whether the list may name a storage type is settled before the loop, from the type as the
  // column gave it. Choosing a storage changes Def.FieldType in the middle of the list, and
  // testing the type afresh would give another answer after that.
  for (;;) {
    if (!GetNextToken()) RaiseAtEnd(30290);
    if (FToken.TokenType == tktRightParenthesis) break;
    if (FToken.TokenType == tktComma) continue;
    if (IsName("INCREMENT")) {
      Def.HasAutoincIncrement = true;
      Def.AutoincIncrement = ParseInteger();
    } else if (IsName("INITIALVALUE") || IsName("STARTVALUE")) {
      Def.HasAutoincInitialValue = true;
      Def.AutoincInitialValue = ParseInteger();
    } else if (IsName("MINVALUE")) {
      Def.HasAutoincMinValue = true;
      Def.AutoincMinValue = ParseInteger();
    } else if (IsName("MAXVALUE")) {
      Def.HasAutoincMaxValue = true;
      Def.AutoincMaxValue = ParseInteger();
    } else if (IsName("NOMINVALUE")) {
      // Unlike the column option of the same name, which clears the bound, this one stores a
      // number: 0 here and INT64_MAX for NOMAXVALUE. Both count as given, so MODIFY overwrites
      // earlier limits with them.
      Def.HasAutoincMinValue = true;
      Def.AutoincMinValue = 0;
    } else if (IsName("NOMAXVALUE")) {
      Def.HasAutoincMaxValue = true;
      Def.AutoincMaxValue = INT64_MAX;
    } else if (IsName("CYCLED") || IsName("NOCYCLED")) {
      Def.HasAutoincCycled = true;
      // FToken has not moved since the condition was tested, so asking for the name again tells
      // the two words apart.
      Def.AutoincCycled = IsName("CYCLED");
    } else if (chooseStorage && FToken.TokenType != tktQuotedString &&
               StrToAft(Upper(FToken.Text)) != aftUnknown) {
      // Two errors are kept apart: a word that is a known type but cannot store an autoincrement
      // value fails here, and a word that is no type at all falls to the branch below.
      const TVldAdvancedFieldType storage = AutoincOfType(StrToAft(Upper(FToken.Text)));
      if (storage == aftUnknown)
        RaiseAtToken(30295, "Unsupported Autoinc DataType (%s) found at line %d, column %d");
      Def.FieldType = storage;
    } else {
      RaiseAtToken(30294, "Unexpected token '%s' found at line %d, column %d");
    }
  }
  // Steps over ")" and insists on another token, because the column list around this one still has
  // to be closed.
  GetNextToken(TTokenTypes{}, err::TokenMissing, "");
}

// Entered on DEFAULT, left on the first token after the value. Words for the current time and
// quoted strings are kept as text; anything else is parsed as an expression and computed now, and
// its result is stored. A default of NULL ends as HasDefault without a value.
void TVldSQLSchemaCommand::ParseDefault(TSQLFieldDef& Def) {
  // On DEFAULT.
  GetNextToken(TTokenTypes{}, err::TokenMissing, "");
  static constexpr const char* kNowWords[] = {"NOW", "CURRENT_TIMESTAMP", "CURRENT_TIME", "CURRENT_DATE", "SYSDATE"};
  const std::string upper = Upper(FToken.Text);
  const bool nowWord = FToken.TokenType != tktBracketedString &&
                       std::any_of(std::begin(kNowWords), std::end(kNowWords),
                                   [&](const char* Word) { return upper == Word; });
  if (nowWord || FToken.TokenType == tktQuotedString) {
    // Kept as the text of an expression that each new record computes;
    // the token is then passed over like any option's.
    Def.HasDefault = true;
    Def.DefaultFromExpression = false;
    Def.DefaultValue = std::make_unique<TVldVariant>();
    // A time word is stored bare and in capitals, a string with its quotes put back, so the two
    // stay distinct as expression text: now is kept as NOW, and "abc" is kept with the quotes
    // around it.
    Def.DefaultValue->SetDataAsString(nowWord ? upper : "\"" + FToken.Text + "\"");
    if (!GetNextToken()) RaiseAtEnd(err::SchemaListSeparator);
    return;
  }
  auto value = NewExpression();
  value->ParseForValueExpression(FQuery, FLexer);
  // The expression's last token says what the default is kept as.
  std::optional<TToken> lastOfExpression;
  {
    // The expression parser has moved the lexer past its last token, so that token is fetched by
    // stepping back one place. With the lexer at 12, token 11 is copied and 12 is restored;
    // without the restore the column loop would read the tail of the expression again.
    const int32_t after = FLexer->GetCurrentTokenNo();
    TToken last;
    if (after > 0 && FLexer->SetCurrentTokenNo(after - 1, last)) lastOfExpression = last;
    FLexer->SetCurrentTokenNo(after);
  }
  // The expression parser advanced the lexer but not FToken, which still holds the first token of
  // the value. It is refreshed here, before the errors below take a position from it and before
  // ParseColumn goes on.
  GetCurrentToken();
  if (value->IsEmpty())
    RaiseAtToken(err::DefaultParameterInvalid, "Error parsing parameter '%s' at line %d, column %d");
  if (Def.HasDefault && Def.DefaultFromExpression)
    throw EVldException(30299, "default value for column '%s' declared twice", {Def.Name});
  Def.HasDefault = true;
  Def.DefaultFromExpression = true;
  // HasDefault stays true while the value is dropped. FillField reads that pair as an order to
  // clear the field's default, which differs from a column without DEFAULT.
  if (lastOfExpression && IsReservedWord(*lastOfExpression, rwNULL)) {
    Def.DefaultValue.reset();
    return;
  }
  TVldVariant* computed = nullptr;
  // A failure while computing is thrown again as a parameter error that carries the original
  // message and the current line and column, which the inner exception may lack.
  try {
    computed = value->GetValue(true);
  } catch (const EVldException& E) {
    throw EVldException(err::DefaultParameterInvalid, "Error parsing parameter '%s' at line %d, column %d",
                        {std::string(E.what()), static_cast<int64_t>(FToken.Line), static_cast<int64_t>(FToken.Column)});
  }
  Def.DefaultValue = std::make_unique<TVldVariant>();
  if (!computed || computed->GetIsNull()) {
    Def.DefaultValue.reset();
    return;
  }
  // The result is first taken as text and then given a number type by the last token of the
  // expression: 42 becomes a signed 64-bit integer and 1.5 a double. With any other last token it
  // stays text.
  Def.DefaultValue->SetDataAsString(computed->GetDataAsString());
  if (lastOfExpression && lastOfExpression->TokenType == tktInt) Def.DefaultValue->Cast(bftSignedInt64);
  else if (lastOfExpression && lastOfExpression->TokenType == tktFloat) Def.DefaultValue->Cast(bftDouble);
}

// Reads a column from its name, or from IF NOT EXISTS, up to the comma or parenthesis behind it,
// and leaves FToken there. The definition is built in a local and stored at the end, so an error
// on the way adds no half-read column.
void TVldSQLSchemaCommand::ParseColumn() {
  TSQLFieldDef def;
  bool ifNotExists = false;
  if (IsWord(rwIF)) {
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    if (!IsWord(rwNOT)) RaiseExpectedToken(30488, "NOT");
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    if (!IsWord(rwEXISTS)) RaiseExpectedToken(30489, "EXISTS");
    GetNextToken(kNameOrWord, err::SchemaFieldNameExpected,
                 "Field name expected, but '%s' found at line %d, column %d");
    ifNotExists = true;
  }
  def.Name = FToken.Text;
  GetNextToken(kNameOrWord, 30228, "Field type expected, but '%s' found at line %d, column %d");
  def.FieldType = StrToAft(Upper(FToken.Text));
  if (def.FieldType == aftUnknown)
    RaiseAtToken(err::FieldTypeUnknown, "Unknown field type '%s' at line %d, column %d");
  const bool needsSize = NeedsSize(def.FieldType);
  GetNextToken(TTokenTypes{}, err::TokenMissing, "");
  if (needsSize) {
    if (FToken.TokenType != tktLeftParenthesis)
      RaiseAtToken(err::FieldTypeLeftParenthesis, "'(' symbol expected, but '%s' found at line %d, column %d");
    GetNextToken({tktInt}, err::DecimalConstantExpected,
                 "Decimal constant expected, but '%s' found at line %d, column %d");
    // At most nine digits are let through, so the conversion cannot overflow: 999999999 is below
    // the 32-bit limit of 2147483647.
    if (FToken.Text.size() > 9)
      RaiseAtToken(err::DecimalConstantExpected, "Decimal constant expected, but '%s' found at line %d, column %d");
    def.HasSize = true;
    def.Size = static_cast<int32_t>(std::stol(FToken.Text));
    GetNextToken({tktRightParenthesis}, 30236, "')' or ',' symbol expected, but '%s' found at line %d, column %d");
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
  } else if (IsAutoincType(def.FieldType) && FToken.TokenType == tktLeftParenthesis) {
    ParseAutoincOptions(def);
  }
  // Options come in any order until the separator that ends the column. Each branch has to leave
  // FToken on its own last token, because the shared advance at the bottom steps over it.
  while (FToken.TokenType != tktComma && FToken.TokenType != tktRightParenthesis) {
    if (IsWord(rwNOT)) {
      GetNextToken(TTokenTypes{}, err::TokenMissing, "");
      if (!IsWord(rwNULL)) RaiseAtToken(2011, "'NULL' expected (for NOT NULL), but '%s' found at line %d, column %d");
      def.HasRequired = true;
      def.Required = true;
    } else if (IsWord(rwNULL)) {
      // NULL is recorded as an explicit choice, not as silence, so MODIFY can make a required
      // column optional again.
      def.HasRequired = true;
      def.Required = false;
    } else if (IsWord(rwPRIMARY) || IsWord(rwUNIQUE)) {
      // A key word on a column becomes an unnamed index with that one field, in the same list as
      // the table-level ones. AddIndexes names it: PRIMARY on the column id gives C_PK$id.
      TVldSQLIndex index;
      index.Primary = IsWord(rwPRIMARY);
      index.Unique = !index.Primary;
      index.Fields.push_back({def.Name, false, false});
      FIndexes.push_back(index);
      if (index.Primary) {
        TToken next;
        // KEY is optional, so the next token is looked at before it is taken. Were it fetched
        // outright, the shared advance below would skip the token after PRIMARY when KEY is
        // missing.
        FLexer->LookNextToken(next);
        if (IsReservedWord(next, rwKEY)) GetNextToken();
      }
    } else if (IsWord(rwDEFAULT)) {
      ParseDefault(def);
      // ParseDefault has already moved to the token after the value, so the shared advance is
      // bypassed; running it would lose that token, perhaps the comma that ends the column.
      continue;
    } else if (IsName("BLOBBLOCKSIZE")) {
      const int64_t size = ParseInteger();
      if (size <= 0 || size > INT32_MAX)
        RaiseAtToken(err::IntegerExpected, "Integer expected, but '%s' found at line %d, column %d");
      def.HasBlobBlockSize = true;
      def.BlobBlockSize = static_cast<int32_t>(size);
    } else if (IsName("BLOBCOMPRESSIONMODE")) {
      const int64_t mode = ParseInteger();
      if (mode < 0 || mode > 9)
        RaiseAtToken(err::IntegerExpected, "Integer expected, but '%s' found at line %d, column %d");
      def.HasBlobCompressionMode = true;
      def.BlobCompressionMode = static_cast<uint8_t>(mode);
    } else if (IsName("BLOBCOMPRESSIONALGORITHM")) {
      GetNextToken(TTokenTypes{}, err::TokenMissing, "");
      const std::string name = Upper(FToken.Text);
      // The position found in the name table is used as the enumeration value, so the table and
      // TVldCompressionAlgorithm must keep the same order. The result is converted to the other
      // enumeration and stored as a byte, which FillField casts back.
      const auto* names = std::begin(VldCompressionAlgorithmNames);
      const auto* found = std::find(names, std::end(VldCompressionAlgorithmNames), name);
      if (found == std::end(VldCompressionAlgorithmNames))
        RaiseAtToken(30293, "Unknown compression algorithm '%s' at line %d, column %d");
      def.HasBlobCompressionAlgorithm = true;
      def.BlobCompressionAlgorithm = static_cast<uint8_t>(ConvertVldCompressionAlgorithmToCompressionAlgorithm(
          static_cast<TVldCompressionAlgorithm>(found - names)));
    } else if (IsName("MINVALUE") || IsName("MAXVALUE")) {
      const bool minimum = IsName("MINVALUE");
      GetNextToken(TTokenTypes{}, err::TokenMissing, "");
      // The lexer gives a minus sign a token of its own.
      std::string text;
      // The sign is joined to the digits before conversion, not applied afterwards. That lets
      // -9223372036854775808 through, whose digits alone would be one too large for 64 bits.
      if (IsSymbol("-")) {
        text = "-";
        GetNextToken(TTokenTypes{}, err::TokenMissing, "");
      }
      text += FToken.Text;
      int64_t value = 0;
      const char* first = text.data();
      const char* last = first + text.size();
      const auto [end, error] = std::from_chars(first, last, value);
      if (FToken.TokenType != tktInt || error != std::errc() || end != last)
        RaiseAtToken(err::IntegerExpected, "Integer expected, but '%s' found at line %d, column %d");
      (minimum ? def.HasMinValue : def.HasMaxValue) = true;
      auto& bound = minimum ? def.MinValue : def.MaxValue;
      bound = std::make_unique<TVldVariant>();
      bound->SetDataAsSignedInt64(value);
    } else if (IsName("NOMINVALUE") || IsName("NOMAXVALUE")) {
      // The given flag is set while the pointer is emptied; FillField turns this pair into
      // clearing the bound.
      const bool minimum = IsName("NOMINVALUE");
      (minimum ? def.HasMinValue : def.HasMaxValue) = true;
      (minimum ? def.MinValue : def.MaxValue).reset();
    }
    if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::SchemaListSeparator);
  }
  // FFieldDefs and FIfNotExists grow together, one entry each per column, because ExecAlterTable
  // reads both at the same index.
  FFieldDefs.push_back(std::move(def));
  FIfNotExists.push_back(ifNotExists);
}

// Creating a table starts from empty index lists; restructuring adds to the definitions that are
// there. Field names are joined with commas here, whereas the CREATE INDEX branch of ExecSQL joins
// them with semicolons for a different call.
void TVldSQLSchemaCommand::AddIndexes(TVldTable& Table, bool Restructure) {
  if (!Restructure) {
    Table.IndexDefs().Clear();
    Table.AdvIndexDefs().Clear();
  }
  for (const TVldSQLIndex& index : FIndexes) {
    std::string name = index.Name;
    std::string names, descending, caseInsensitive;
    for (const TVldSQLIndexField& field : index.Fields) {
      if (index.Name.empty()) name += "$" + field.Name;
      names += (names.empty() ? "" : ",") + field.Name;
      if (field.Descending) descending += (descending.empty() ? "" : ",") + field.Name;
      if (field.CaseInsensitive) caseInsensitive += (caseInsensitive.empty() ? "" : ",") + field.Name;
    }
    // The prefix tells the kind and the fields follow, each after a "$". An unnamed unique index
    // on a and b DESC becomes C_Unique$a$b, with the field list "a,b" and the descending list "b".
    // A name given in the statement is used unchanged.
    if (index.Name.empty()) name = (index.Primary ? "C_PK" : index.Unique ? "C_Unique" : "i") + name;
    platform::TIndexOptions options;
    if (index.Primary) options.Include(platform::ixPrimary);
    if (index.Unique) options.Include(platform::ixUnique);
    (Restructure ? Table.RestructureIndexDefs() : Table.AdvIndexDefs())
        .Add(name, names, options, false, descending, caseInsensitive);
  }
}

// Handles a rename statement that begins at the table name, and ALTER TABLE with ADD, MODIFY, DROP
// or RENAME. It sets FAlterType and fills the members that belong to that action, which
// ExecAlterTable then reads.
void TVldSQLSchemaCommand::ParseAlterTable() {
  if (FKind == skRenameTable) {
    // On the table name.
    if (!HasToken()) throw EVldException(30354, "Blank SQL command");
    ParseTable(err::SchemaTableNameExpected);
    if (!IsWord(rwTO)) RaiseExpectedToken(30355, "TO");
    GetNextToken(kNameOrWord, err::SchemaTableNameExpected,
                 "Table name expected, but '%s' found at line %d, column %d");
    FAlterType = atRenameTable;
    FNewTableName = FToken.Text;
    return;
  }
  // On TABLE.
  if (!GetNextToken(TTokenTypes{}, -1, "")) throw EVldException(30261, "Blank SQL command");
  ParseTable(err::SchemaTableNameExpected);
  if (IsWord(rwADD) || SameTextOf(FToken.Text, "MODIFY")) {
    // ADD and MODIFY share one grammar, so the list goes through ParseElement and may mix columns
    // and indexes. What differs, whether a column must be new or must exist, is checked when the
    // statement runs.
    FAlterType = IsWord(rwADD) ? atAdd : atModify;
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    if (FToken.TokenType != tktLeftParenthesis) RaiseExpectedToken(err::SchemaLeftParenthesis, "(");
    do {
      GetNextToken(kNameOrWord, err::SchemaFieldNameExpected,
                   "Field name expected, but '%s' found at line %d, column %d");
      ParseElement();
    } while (FToken.TokenType == tktComma);
    if (FToken.TokenType != tktRightParenthesis)
      RaiseAtToken(err::SchemaListSeparator, "')' or ',' symbol expected, but '%s' found at line %d, column %d");
    GetNextToken();
  } else if (IsWord(rwDROP)) {
    FAlterType = atDrop;
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");  // normally "("
    for (;;) {
      GetNextToken({tktString, tktQuotedString, tktBracketedString},
                   FDropColumns.empty() ? err::ColumnNameExpected : err::DropColumnExpected,
                   "Unexpected token '%s' found at line %d, column %d");
      FDropColumns.push_back(FToken.Text);
      // The list goes on as long as a comma follows a name: "(a, b)" leaves a and b in
      // FDropColumns. Reserved words are not accepted here unless quoted or bracketed.
      if (!GetNextToken() || FToken.TokenType != tktComma) break;
    }
  } else if (SameTextOf(FToken.Text, "RENAME")) {
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    // TO directly after RENAME means that the table gets the new name. Otherwise the old column
    // name comes next, with COLUMN allowed before it.
    if (IsWord(rwTO)) {
      FAlterType = atRenameTable;
      GetNextToken(kNameOrWord, err::SchemaTableNameExpected,
                   "Table name expected, but '%s' found at line %d, column %d");
      FNewTableName = FToken.Text;
      return;
    }
    FAlterType = atRenameColumn;
    if (IsWord(rwCOLUMN)) GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    // The old name is stored before TO is checked and the new one after it; both lists must end
    // with the same length, since ExecAlterTable pairs them by index.
    FOldNames.push_back(FToken.Text);
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    if (!IsWord(rwTO)) RaiseExpectedToken(30352, "TO");
    GetNextToken(kNameOrWord, err::SchemaFieldNameExpected,
                 "Field name expected, but '%s' found at line %d, column %d");
    FNewNames.push_back(FToken.Text);
  } else {
    RaiseAtToken(FToken.TokenType == tktReservedWord ? 30252 : err::AlterActionExpected,
                 "ADD, DROP or MODIFY keyword expected, but '%s' found at line %d, column %d");
  }
}

// ADD, DROP and MODIFY edit the restructure definitions in memory, and a single RestructureTable
// call then applies them all. A column check that fails part of the way throws before that call.
// The two renames act on the table directly and return without restructuring.
void TVldSQLSchemaCommand::ExecAlterTable(TVldTable& Table) {
  Table.Open();
  Table.Close();
  // Taken after the table has been opened once and closed again: the Find calls below count on
  // these definitions holding the columns the table has now.
  TVldAdvFieldDefs& fields = Table.RestructureFieldDefs();
  switch (FAlterType) {
    case atAdd:
      for (size_t i = 0; i < FFieldDefs.size(); ++i) {
        if (fields.Find(FFieldDefs[i].Name)) {
          // IF NOT EXISTS belongs to the single column, so one that exists is skipped while the
          // others in the statement are still added.
          if (FIfNotExists[i]) continue;
          throw EVldException(30351, "Field by name '%s' already exists", {FFieldDefs[i].Name});
        }
        FillField(FFieldDefs[i], *fields.AddFieldDef());
      }
      AddIndexes(Table, true);
      break;
    case atDrop:
      for (const std::string& name : FDropColumns) {
        if (!fields.Find(name)) throw EVldException(err::AlterFieldNotFound, "Field '%s' not found", {name});
        fields.DeleteFieldDef(name);
      }
      break;
    case atModify:
      for (const TSQLFieldDef& def : FFieldDefs) {
        TVldAdvFieldDef* field = fields.Find(def.Name);
        if (!field) throw EVldException(30259, "Field '%s' not found", {def.Name});
        FillField(def, *field);
      }
      AddIndexes(Table, true);
      break;
    case atRenameColumn:
      for (size_t i = 0; i < FOldNames.size(); ++i) Table.RenameField(FOldNames[i], FNewNames[i]);
      return;
    case atRenameTable: Table.RenameTable(FNewTableName); return;
  }
  std::string log;
  if (!Table.RestructureTable(log)) throw EVldException(30347, "Restructure table error: '%s'", {log});
}

// An empty session name selects the default session. The query's database is opened in that
// session and receives the call; ROLLBACK is the default case, as ExecSQL sends just three kinds
// here.
void TVldSQLSchemaCommand::ExecTransaction() {
  TVldSession* session = QuerySessionName().empty() ? DefaultSession() : Sessions().FindSession(QuerySessionName());
  if (!session) throw EVldException(err::SessionNotFound, "Session '%s' not found", {QuerySessionName()});
  TVldDatabase* database = session->OpenDatabase(QueryDatabaseName());
  switch (FKind) {
    case skStartTransaction: database->StartTransaction(); break;
    case skCommit: database->Commit(FFlush); break;
    default: database->Rollback(); break;
  }
}

// Transaction statements are dealt with first because they have no table name to make a component
// from. For the other kinds a table component lives for the length of this call, and no statement
// here reports affected rows.
void TVldSQLSchemaCommand::ExecSQL(TVldDataSet*, bool, bool, bool&, TVldAO*, TVldCursor*) {
  FRowsAffected = 0;
  if (FKind == skStartTransaction || FKind == skCommit || FKind == skRollback) {
    ExecTransaction();
    return;
  }
  auto table = CreateTableComponent(FDatabaseFileName, FTableName, FInMemory, FPassword);
  switch (FKind) {
    case skCreateTable: {
      // This test stands outside the try block, so its message reaches the caller as it is, not
      // wrapped as a failure to create the table.
      if (table->Exists()) {
        if (FIfExists) return;
        throw EVldException(err::CreateTableExists, "Cannot create table. Table '%s' already exists", {FTableName});
      }
      try {
        TVldAdvFieldDefs& fields = table->AdvFieldDefs();
        fields.Clear();
        for (const TSQLFieldDef& def : FFieldDefs) FillField(def, *fields.AddFieldDef());
        AddIndexes(*table, false);
        table->CreateTable();
      } catch (const std::exception& E) {
        throw EVldException(30248, "Error creating table: '%s'", {std::string(E.what())});
      }
      return;
    }
    case skDropTable:
      try {
        // A missing table is no error here: the delete is skipped and the statement ends normally.
        if (table->Exists()) table->DeleteTable();
      } catch (const std::exception& E) {
        throw EVldException(30250, "Error dropping table: '%s'", {std::string(E.what())});
      }
      return;
    case skTruncateTable:
      try {
        table->EmptyTable();
      } catch (const std::exception& E) {
        throw EVldException(30491, "Error truncating table: '%s'", {std::string(E.what())});
      }
      return;
    case skCreateIndex: {
      const TVldSQLIndex& index = FIndexes.front();
      std::string names, descending, caseInsensitive;
      for (const TVldSQLIndexField& field : index.Fields) {
        // AddIndex receives names separated by semicolons. Fields a and b DESC give "a;b" as the
        // list and "b" as the descending part.
        names += (names.empty() ? "" : ";") + field.Name;
        if (field.Descending) descending += (descending.empty() ? "" : ";") + field.Name;
        if (field.CaseInsensitive) caseInsensitive += (caseInsensitive.empty() ? "" : ";") + field.Name;
      }
      platform::TIndexOptions options;
      if (FUnique) options.Include(platform::ixUnique);
      table->Open();
      // The table is closed on both ways out, and the rethrow passes the original exception on
      // unchanged.
      try {
        table->AddIndex(FIndexName, names, options, descending, caseInsensitive);
      } catch (...) {
        table->Close();
        throw;
      }
      table->Close();
      return;
    }
    case skAlterTable:
    case skRenameTable:
      try {
        // Errors raised inside, such as a column that was not found, reach the caller as the text
        // of this outer error, under its code.
        ExecAlterTable(*table);
      } catch (const std::exception& E) {
        throw EVldException(err::AlterTableFailed, "Error altering table: '%s'", {std::string(E.what())});
      }
      return;
    case skDropIndex:
      table->Open();
      try {
        table->DeleteIndex(FIndexName);
      } catch (...) {
        table->Close();
        throw;
      }
      table->Close();
      return;
    default: return;
  }
}

}  // namespace valdrin
