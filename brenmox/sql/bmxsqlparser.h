#pragma once
// The SQL parser: a scanner over a wide text and a recursive-descent parser
// that builds the statement tree (bmxsqlcommand.h) and the value and
// condition trees (bmxexpression.h). Every error raises ESqlParser (or its
// subclass EBmxSqlUnexpectedToken) with the row and column of the current
// token; a production that fails frees what it built.
//
// A parser object holds one text at a time and is used by one caller at a
// time; make a new object per text (positional parameters are numbered
// through the whole text). The token tables are constant and shared.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxtypes.h"
#include "brenmox/sql/bmxsqlcommand.h"

namespace brenmox::bmxsql {

enum TSqlTokenType : uint8_t {
  sqltAction, sqltAdd, sqltAll, sqltAlter, sqltAnd, sqltAny, sqltAs, sqltAsc, sqltAsterisk, sqltAt, sqltBetween,
  sqltBoth, sqltBy, sqltCascade, sqltCase, sqltCheck, sqltColumn, sqltComma, sqltConstraint, sqltContains,
  sqltContaining, sqltCorresponding, sqltCreate, sqltDat, sqltDataType, sqltDefault, sqltDelete, sqltDesc,
  sqltDictionary, sqltDistinct, sqltDiv, sqltDivisor, sqltDot, sqltDrop, sqltElse, sqltEncryption, sqltEnd,
  sqltEndOfStatement, sqltEqual, sqltEqualOrGreater, sqltEqualOrLess, sqltEscape, sqltExcept,
  sqltExclamationMark, sqltExists, sqltFalse, sqltFor, sqltForeign, sqltFrom, sqltFull, sqltFulltextIndex,
  sqltGroup, sqltGreater, sqltHas, sqltHaving, sqltIdentifier, sqltIn, sqltIndex, sqltInner, sqltInsert,
  sqltIntersect, sqltInto, sqltIs, sqltJoin, sqltKey, sqltLanguage, sqltLeading, sqltLeftParenthesis, sqltLeft,
  sqltLess, sqltLevel, sqltLike, sqltMinus, sqltMod, sqltModify, sqltNo, sqltNot, sqltNotEqual, sqltNull,
  sqltNumber, sqltOn, sqltOr, sqltOrder, sqltOuter, sqltParameter, sqltPassword, sqltPipe, sqltPlus,
  sqltPrecision, sqltPrimary, sqltRaster, sqltReference, sqltReferences, sqltRename, sqltRight,
  sqltRightParenthesis, sqltSelect, sqltSemicolon, sqltSet, sqltSome, sqltStep, sqltString, sqltTable,
  sqltThen, sqltTo, sqltTop, sqltTrailing, sqltTrue, sqltUnion, sqltUnique, sqltUpdate, sqltValues, sqltWhen,
  sqltWhere
};
inline constexpr int SqlTokenTypeCount = 114;

// A token the parser expected and did not find (error 56).
class EBmxSqlUnexpectedToken : public ESqlParser {
public:
  EBmxSqlUnexpectedToken(int32_t row, int32_t column, std::string_view expected, std::u16string found,
                         std::u16string lineText);
  const std::u16string& GetFoundText() const noexcept { return FoundText; }

private:
  std::u16string FoundText;
};

class TSqlParser : public brenmox::TSqlParser {
public:
  TSqlParser() = default;

  // --- The services' parser ---
  void SetSource(std::u16string_view text) override { Text = text; }
  std::unique_ptr<brenmox::TBmxSearchCondition> ParseCondition(TBmxLocalSession* session) override;
  void ParseEnd() override;

  // --- Entry points ---
  // The first statement of the text, the caller owns it; nullptr for a
  // text without one.
  std::unique_ptr<TBmxSqlCommand> ParseFirstStatement(TBmxLocalSession* session);
  // The next statement; nullptr at the end of the text.
  std::unique_ptr<TBmxSqlCommand> ParseNextStatement(TBmxLocalSession* session);
  // One statement and the ";" or end that follows it.
  std::unique_ptr<TBmxSqlCommand> ParseStatement(TBmxLocalSession* session);
  void InitParsing(TBmxLocalSession* session);
  // InitParsing, then a search condition (text after it is not looked at).
  std::unique_ptr<TBmxSearchCondition> ParseSearchCondition(TBmxLocalSession* session);
  // A value expression from the current token.
  std::unique_ptr<TBmxExpression> ParseExpression();
  std::unique_ptr<TBmxSqlQuery> ParseQuery(TBmxLocalSession* session);
  // A single factor from the start of the text; Session stays as it is.
  std::unique_ptr<TBmxFactor> ParseParameter();

  // --- Options ---
  bool PositionalParameters = false;
  bool LocalDecimalSeparator = false;
  // The locale's decimal separator that LocalDecimalSeparator admits.
  char16_t DecimalSeparator = u',';

  // --- Scanner ---
  void ReadNextToken();
  void SkipToken(TSqlTokenType kind);
  void CheckExpectedToken(TSqlTokenType kind) const;
  void CheckExpectedReference() const;
  void SaveState();
  void RestoreState();
  int32_t GetLastTokenRow() const;
  int32_t GetLastTokenColumn() const;
  std::u16string GetCurrentStatementLine() const;

  TSqlTokenType GetToken() const { return Token; }
  const std::u16string& GetTokenText() const { return TokenText; }
  const std::u16string& GetText() const { return Text; }
  void SetText(std::u16string_view text) { Text = text; }
  int32_t GetParameterCount() const { return ParameterCount; }

  // --- Tables ---
  static std::string FindTokenString(TSqlTokenType kind);
  static TBmxSqlType FindDataType(std::u16string_view word);
  // The first word of the type, "DECIMAL" for sqlDouble; empty for sqlNone.
  static std::string GetSqlTypeName(TBmxSqlType type);
  // The column type of a SQL type; 255 for sqlNone.
  static uint8_t GetBmxType(TBmxSqlType type);
  static TFunctionId FindFunction(std::u16string_view name);
  // The row (0 to 34) of the first name of the function; -1 when none.
  static int32_t FindFunction(TFunctionId function);
  static int16_t FunctionArgumentCount(int32_t row);
  static std::string FunctionName(int32_t row);
  static std::u16string FindComparisonString(TBmxComparisonOperator op);
  // The reserved word's kind; false when the upper-cased word is none.
  static bool FindReservedWord(std::u16string_view word, TSqlTokenType& kind);
  // An encryption method by its name; false for none.
  static bool FindEncryptionMethod(std::u16string_view name, TBmxEncryptionMethod& method);

  // --- Errors ---
  [[noreturn]] void SyntaxError() const;
  [[noreturn]] void UnexpectedToken(TSqlTokenType expected) const;
  [[noreturn]] void UnexpectedToken(std::string_view expectedName) const;
  [[noreturn]] void UnknownIdentifier(std::u16string_view name) const;
  [[noreturn]] void Error(int16_t number, std::u16string_view detail) const;

private:
  struct TState {
    int32_t Position = 1;
    TSqlTokenType Token = sqltEndOfStatement;
    std::u16string TokenText;
    int32_t TokenStart = 1;
  };

  // Statements.
  std::unique_ptr<TBmxSqlCommand> ParseInsert();
  std::unique_ptr<TBmxSqlCommand> ParseDelete();
  std::unique_ptr<TBmxSqlCommand> ParseUpdate();
  std::unique_ptr<TBmxSqlCommand> ParseUpdateIndex();
  std::unique_ptr<TBmxSqlCommand> ParseDrop();
  std::unique_ptr<TBmxSqlCommand> ParseCreate();
  std::unique_ptr<TBmxSqlCommand> ParseCreateTable();
  std::unique_ptr<TBmxSqlCommand> ParseCreateIndex(bool unique);
  std::unique_ptr<TBmxSqlCommand> ParseCreateFulltextIndex();
  std::unique_ptr<TBmxSqlCommand> ParseAlterTable();
  std::u16string ParseTableName();
  std::u16string ParseName();
  void ParseTableProperties(TBmxSqlTableDefinitionCommand& command);
  bool ParseConstraint(TBmxSqlTableDefinitionCommand& command, std::u16string_view name);
  std::unique_ptr<TBmxSqlColumnDefinition> ParseColumnDefinition();
  std::unique_ptr<TBmxSqlColumnDefinition> ParseTypeSpecification(std::u16string_view name);
  std::vector<std::u16string> ParseIdentifierList();
  int32_t ParseIntegerToken();
  bool IsWholeNumberToken(int32_t& value) const;

  // Queries.
  std::unique_ptr<TBmxSqlTableExpression> ParseTableExpression();
  std::unique_ptr<TBmxSqlTableTerm> ParseTableTerm();
  std::unique_ptr<TBmxSqlTablePrimitive> ParseTablePrimitive();
  std::unique_ptr<TBmxSqlSelectExpression> ParseSelect();
  std::unique_ptr<TBmxSqlSelectElement> ParseSelectElement();
  std::u16string ParseAlias();
  std::unique_ptr<TBmxSqlTableReference> ParseTableReference();
  std::unique_ptr<TBmxSqlSortSpecification> ParseSortSpecification();
  std::vector<std::u16string> ParseCorrespondingColumns();
  void SkipLeadingComma();

  // Conditions and values.
  std::unique_ptr<TBmxSearchCondition> ParseConditionChain();
  std::unique_ptr<TBmxBooleanTerm> ParseBooleanTerm();
  std::unique_ptr<TBmxBooleanFactor> ParseBooleanFactor();
  bool IsComparisonToken(TBmxComparisonOperator& op) const;
  std::unique_ptr<TBmxTerm> ParseTerm();
  std::unique_ptr<TBmxFactor> ParseFactor();
  std::unique_ptr<TBmxFactor> ParseCase();
  std::unique_ptr<TBmxFactor> ParseIdentifierFactor(TSqlFactorSign sign);
  std::unique_ptr<TBmxFunction> ParseStandardFunction(TFunctionId id, int32_t row);
  std::unique_ptr<TBmxFunction> ParseNativeFunction(uint8_t group, uint8_t code, int32_t row);
  void ParseArgumentList(TBmxFunction& function, int32_t minimum, int32_t maximum);
  std::unique_ptr<TBmxFactor> MakeLiteral(std::u16string_view text, uint8_t dataType) const;
  std::u16string ColumnReferenceText(std::u16string first);

  // Scanner helpers.
  [[noreturn]] void ScanError(int32_t position, char16_t c);
  int32_t RowOf(int32_t position) const;
  int32_t ColumnOf(int32_t position) const;

  TBmxLocalSession* Session = nullptr;
  std::u16string Text;
  int32_t ParameterCount = 0;
  int32_t Position = 1;
  std::u16string TokenText;
  int32_t TokenStart = 1;
  TSqlTokenType Token = sqltEndOfStatement;
  TState Saved;
  // How deep productions nest; bounded so that a hostile text cannot run
  // the stack out.
  int32_t Depth = 0;
  friend class TDepthGuard;
};

// --- SQL text of names and literals ------------------------------------------------

// A name as the scanner reads it back: unchanged when it is a plain
// identifier that means nothing else, else in double quotes.
std::u16string SqlQuoteName(std::u16string_view name);
// A column reference text ("t.c" or "c") as it reads back.
std::u16string SqlColumnName(std::u16string_view text);
// A string literal in single quotes.
std::u16string SqlQuoteString(std::u16string_view text);

// The deepest nesting of brackets, sub-queries and chains the parser takes.
inline constexpr int32_t SqlMaxNestingDepth = 1000;

}  // namespace brenmox::bmxsql
