/*
 * Feeds SQL texts to the parser and checks the command trees that come back, or the error number
 * and detail of texts that must fail. Most tests go through ParseAll, which returns one command
 * per statement; small helpers then walk from a command down to its select expression, first WHERE
 * factor or first select element. The nodes belong to the returned commands, so the raw pointers
 * from the helpers are good only while those live. A few tests drive TSqlParser directly, where a
 * setting, a partial result or a bare condition is needed. One test also adds a class to the
 * registry and has to remove it again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenmox/expr/bmxobjects.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"

namespace brenmox::bmxsql {
namespace {

using testing::ParseAll;
using testing::U;
using testing::Utf8;

// The detail is kept apart from the message, so the tests can compare the exact token or
// expectation.
struct TFailure {
  int16_t Number = 0;
  std::string Detail;
};

// The error a text fails with; number 0 when it parses.
TFailure FailureOf(std::string_view text, bool positional = false) {
  try {
    // The first option allows ? as a parameter. Just ESqlParser is caught below; another exception
    // type would fail the test.
    ParseAll(U(text), {positional, false});
  } catch (const ESqlParser& e) {
    return {e.GetErrorCode(), e.GetDetail()};
  }
  return {};
}

// Casts a command to the expected class. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value, so after a mismatch the caller holds a null pointer.
template <typename T>
T* As(const std::unique_ptr<TBmxSqlCommand>& c) {
  auto* t = dynamic_cast<T*>(c.get());
  EXPECT_NE(t, nullptr);
  return t;
}

// Goes down the first branch of the query, so for a UNION this is the leftmost SELECT. Null when
// the command is no query or the primitive is no select expression.
TBmxSqlSelectExpression* SelectOf(const std::unique_ptr<TBmxSqlCommand>& c) {
  auto* q = As<TBmxSqlQuery>(c);
  return q ? dynamic_cast<TBmxSqlSelectExpression*>(q->GetTableExpression()->GetTableTerm()->GetTablePrimitive())
           : nullptr;
}

// First predicate of the first AND group. The command must be a SELECT with a WHERE clause, as
// nothing is checked on the way.
TBmxBooleanFactor* WhereFactor(const std::unique_ptr<TBmxSqlCommand>& c) {
  return SelectOf(c)->GetSearchCondition()->GetTerm()->GetFactor();
}

TEST(SqlParser, TextsThatFailNameWhatWasExpected) {
  struct Case {
    std::string Text;
    // With 56 the detail names what the parser expected at that point; with 50 or 46 it is the
    // word or number that was refused.
    int16_t Number;
    // Some of these follow from how brackets are read. In WHERE (a + b) > 1 the leading bracket
    // opens a condition, so a comparison is missing after a + b; 1 < (a + b) parses, as
    // BuildsPredicates shows. ENCRYPTION and PASSWORD are accepted just as a pair and before the
    // column list. A factor takes one sign, so - - a fails while a - -b is fine.
    std::string Detail;
  } cases[] = {
      {"SELECT * FROM a SELECT * FROM b", 56, "<end of statement>"},
      {"INSERT INTO t (a, b) VALUES (1, 2, 3)", 150, "3"},
      {"INSERT INTO t (a + 1) VALUES (1)", 56, "<name of table, index, column etc.>"},
      {"INSERT INTO t (a) VALUES;", 56, "("},
      {"INSERT INTO t (a) 5", 56, "VALUES"},
      {"INSERT INTO t 5", 56, "("},
      {"CREATE TABLE t (a CHAR)", 56, "("},
      {"CREATE TABLE t (a INTEGER) ENCRYPTION Blowfish", 56, "<end of statement>"},
      {"CREATE TABLE t ENCRYPTION Blowfish (a INTEGER)", 56, "PASSWORD"},
      {"CREATE TABLE t PASSWORD 'x' (a INTEGER)", 56, "ENCRYPTION"},
      {"CREATE TABLE t ENCRYPTION Twofish PASSWORD 'x' (a INTEGER)", 50, "Twofish"},
      {"CREATE TABLE t (a INTEGER, FOREIGN KEY (a) REFERENCES p ON DELETE SET NULL)", 56, "CASCADE"},
      {"CREATE TABLE t (CONSTRAINT c1 x)", 56, "PRIMARY"},
      {"CREATE TABLE t (a TEXT)", 56, "<data type>"},
      {"CREATE TABLE t (a NUMERIC NOT NULL, b CHAR(1.5))", 46, "1.5"},
      {"CREATE VIEW v", 56, "TABLE"},
      {"ALTER INDEX i", 56, "TABLE"},
      {"DROP VIEW v", 56, "TABLE"},
      {"DELETE FROM 5", 58, ""},
      {"SELECT TOP 1.5 a FROM t", 25, "\x02"},
      {"SELECT TOP x a FROM t", 56, "<number>"},
      {"SELECT *, a FROM t", 56, "FROM"},
      {"SELECT a FROM a JOIN b", 56, "ON"},
      {"SELECT a FROM (a JOIN b ON a.x = b.x", 56, ")"},
      {"SELECT a FROM t WHERE (a + b) > 1", 56, "="},
      {"SELECT a FROM t WHERE a LIKE 'x' ESCAPE '##'", 25, "\x02"},
      {"SELECT a FROM t WHERE a LIKE 'x' ESCAPE x", 56, "<string>"},
      {"SELECT EXTRACT(fortnight FROM d) FROM t", 50, "fortnight"},
      {"SELECT CURRENT_DATE() FROM t", 56, "FROM"},
      {"SELECT TRIM('a' FROM x) FROM t", 56, ")"},
      {"SELECT SUBSTRING(a FROM 1 TO 2) FROM t", 56, "FOR"},
      {"SELECT a FROM t ORDER BY", 56, "<identifier>"},
      {"SELECT a AS b. FROM t", 50, "FROM"},
      {"SELECT a FROM t WHERE CONTAINS(x IN *)", 56, "<string>"},
      {"SELECT a FROM t WHERE a", 56, "="},
      {"SELECT - - a FROM t", 56, "<identifier>"},
      {"SELECT a FROM t WHERE a = 1 OR", 56, "<identifier>"},
      {"SELECT CASE a WHEN 1 THEN 2 FROM t", 56, "END"},
      {"SELECT a, $.* FROM t", 56, "<name of table, index, column etc.>"},
  };
  for (const Case& c : cases) {
    // Number and detail are compared separately, so a failure shows whether the parser stopped for
    // another reason or merely at another place.
    const TFailure f = FailureOf(c.Text);
    EXPECT_EQ(f.Number, c.Number) << c.Text;
    EXPECT_EQ(f.Detail, c.Detail) << c.Text;
  }
}

TEST(SqlParser, SplitsStatementsAtSemicolons) {
  // The final semicolon does not open a third, empty statement, and an empty text yields no
  // commands at all.
  auto commands = ParseAll(u"SELECT * FROM a; SELECT * FROM b;");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(ParseAll(u"").size(), 0u);
  EXPECT_EQ(ParseAll(u"ALTER TABLE t ADD c INTEGER; SELECT * FROM t").size(), 2u);
  // A failing statement leaves the earlier ones with the caller.
  TSqlParser parser;
  // ParseAll would throw here and lose the first command, so the parser is stepped by hand.
  // ParseFirstStatement must succeed before the error of the second statement appears.
  parser.SetText(u"SELECT * FROM a; SELECT FROM");
  auto first = parser.ParseFirstStatement(nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_THROW(parser.ParseNextStatement(nullptr), ESqlParser);
}

TEST(SqlParser, BuildsInsertDeleteAndUpdateNodes) {
  // Fewer values than columns are accepted, here one for two; more values than columns are refused
  // with 150 in the failure table.
  auto c = ParseAll(u"INSERT INTO t (a, b) VALUES (1)");
  auto* insert = As<TBmxSqlInsertCommand>(c[0]);
  EXPECT_EQ(insert->GetColumnCount(), 2);
  EXPECT_EQ(insert->GetValueCount(), 1);
  EXPECT_EQ(Utf8(insert->GetColumnName(1)), "b");
  // Assigning to c destroys the earlier commands, so insert has to be fetched again. A query as
  // source replaces VALUES, and a missing column list leaves the column count at 0.
  c = ParseAll(u"INSERT INTO t SELECT * FROM s");
  insert = As<TBmxSqlInsertCommand>(c[0]);
  EXPECT_NE(insert->GetSourceQuery(), nullptr);
  EXPECT_EQ(insert->GetColumnCount(), 0);
  // A leading comma in a list is skipped and adds no empty value, so two remain.
  c = ParseAll(u"INSERT INTO t VALUES (, 1, 2)");
  EXPECT_EQ(As<TBmxSqlInsertCommand>(c[0])->GetValueCount(), 2);
  c = ParseAll(u"UPDATE t SET a = 1, b = b + 1 WHERE b = 2");
  auto* update = As<TBmxSqlUpdateCommand>(c[0]);
  EXPECT_EQ(update->GetColumnCount(), 2);
  EXPECT_NE(update->GetCondition(), nullptr);
  c = ParseAll(u"DELETE FROM t WHERE a = 1");
  EXPECT_NE(As<TBmxSqlDeleteCommand>(c[0])->GetCondition(), nullptr);
}

TEST(SqlParser, BuildsSchemaNodes) {
  // Table constraints go into lists of their own, so the column count stays 2 although five
  // entries are written.
  auto c = ParseAll(u"CREATE TABLE t (a CHAR(10) NOT NULL DEFAULT 'x', b INTEGER, CONSTRAINT c1 CHECK (b > 0), "
                    u"FOREIGN KEY (b) REFERENCES p ON DELETE CASCADE, PRIMARY KEY (a))");
  auto* create = As<TBmxSqlCreateTableCommand>(c[0]);
  ASSERT_EQ(create->GetColumnCount(), 2);
  const TBmxSqlColumnDefinition* a = create->GetColumnDefinition(0);
  EXPECT_EQ(a->SqlType, sqlChar);
  EXPECT_EQ(a->Size, 10u);
  EXPECT_FALSE(a->Nullable);
  EXPECT_NE(a->GetDefaultExpression(), nullptr);
  EXPECT_TRUE(create->GetColumnDefinition(1)->Nullable);
  // Without explicit clauses CREATE starts at level 4 with temDefault, while the ALTER command
  // further down starts at 0 with temNone.
  EXPECT_EQ(create->Level, 4);
  EXPECT_EQ(create->EncryptionMethod, temDefault);
  EXPECT_EQ(create->GetCheckCount(), 1);
  EXPECT_EQ(Utf8(create->GetCheck(0)->ConstraintName), "c1");
  ASSERT_EQ(create->GetForeignKeyCount(), 1);
  // The list hands out its entries under a common base type, so the foreign key has to be cast
  // before its delete action can be read.
  EXPECT_EQ(static_cast<TBmxForeignKeyDef*>(create->ForeignKeys.GetNamedDef(0))->GetDeleteAction(), traCascade);
  EXPECT_EQ(create->GetCandidateKeyCount(), 1);
  // An empty column list is valid syntax. The temporary vector lives until the end of the full
  // expression, which is long enough for the call.
  EXPECT_EQ(As<TBmxSqlCreateTableCommand>(ParseAll(u"CREATE TABLE t ()")[0])->GetColumnCount(), 0);

  c = ParseAll(u"ALTER TABLE t ADD c INTEGER, DROP d, RENAME e TO f, MODIFY g SMALLINT, DROP CONSTRAINT k");
  auto* alter = As<TBmxSqlAlterTableCommand>(c[0]);
  // Five clauses give four column entries, because DROP CONSTRAINT is counted apart. The filled
  // fields tell the actions apart: no old name is ADD, no new definition is DROP, a new name with
  // sqlNone is RENAME, and an old name with a new type is MODIFY.
  ASSERT_EQ(alter->GetColumnCount(), 4);
  EXPECT_EQ(Utf8(alter->GetOldColumnName(0)), "");
  EXPECT_EQ(alter->GetNewColumnType(0), sqlInteger);
  EXPECT_EQ(Utf8(alter->GetOldColumnName(1)), "d");
  EXPECT_EQ(alter->GetNewColumnDefinition(1), nullptr);
  EXPECT_EQ(Utf8(alter->GetNewColumnName(2)), "f");
  EXPECT_EQ(alter->GetNewColumnType(2), sqlNone);
  EXPECT_EQ(Utf8(alter->GetOldColumnName(3)), "g");
  EXPECT_EQ(alter->GetNewColumnType(3), sqlSmallInt);
  EXPECT_EQ(alter->GetDeletedConstraintCount(), 1);
  EXPECT_EQ(alter->Level, 0);
  EXPECT_EQ(alter->EncryptionMethod, temNone);

  struct TypeCase {
    std::string Spec;
    TBmxSqlType Type;
    // Precision is also the place for the number given to AUTOINC, 1 when absent. TIME is capped
    // at 3, so TIME(5) yields 3 and TIME(2) stays 2. FLOAT is a sqlDouble with precision 4.
    int32_t Precision;
    // Extra holds what has no field of its own: the AUTOINC name, the ENUM values joined by
    // commas, or the name given to LINK.
    std::string Extra;
    // AUTOINC is not nullable by default, but with UNIQUE it is; the other types accept nulls
    // until NOT NULL is written.
    bool Nullable;
  } types[] = {
      {"TIME(5)", sqlTime, 3, "", true},
      {"TIME(2)", sqlTime, 2, "", true},
      {"DOUBLE PRECISION(8)", sqlDouble, 8, "", true},
      {"FLOAT", sqlDouble, 4, "", true},
      {"AUTOINC('Name', 5)", sqlAutoInc, 5, "Name", false},
      {"AUTOINC UNIQUE", sqlAutoInc, 1, "", true},
      {"AUTOINC(3)", sqlAutoInc, 3, "", false},
      {"ENUM(red, green, \"dark blue\")", sqlEnum, 0, "red,green,dark blue", true},
      {"LINK(parent) NOT NULL", sqlLink, 0, "parent", false},
  };
  for (const TypeCase& t : types) {
    c = ParseAll(U("CREATE TABLE x (c " + t.Spec + ")"));
    const TBmxSqlColumnDefinition* d = As<TBmxSqlCreateTableCommand>(c[0])->GetColumnDefinition(0);
    EXPECT_EQ(d->SqlType, t.Type) << t.Spec;
    EXPECT_EQ(d->Precision, t.Precision) << t.Spec;
    EXPECT_EQ(Utf8(d->ExtraText), t.Extra) << t.Spec;
    EXPECT_EQ(d->Nullable, t.Nullable) << t.Spec;
  }

  // Seven statements in one text, so each index into c below depends on their order.
  c = ParseAll(u"CREATE UNIQUE INDEX i ON t (a, b DESC); CREATE FULLTEXTINDEX f ON t (x, y) DICTIONARY d CREATE; "
               u"UPDATE INDEX t.*; UPDATE FULLTEXTINDEX t.f; DROP INDEX t.i; DROP FULLTEXTINDEX t.i; DROP TABLE t");
  ASSERT_EQ(c.size(), 7u);
  auto* index = As<TBmxSqlCreateIndexCommand>(c[0]);
  EXPECT_TRUE(index->Unique);
  // The native index expression puts names in braces and marks a descending column with a leading
  // minus.
  EXPECT_EQ(Utf8(index->GetBmxIndexExpression()), "{a},-{b}");
  auto* fulltext = As<TBmxSqlCreateFulltextIndexCommand>(c[1]);
  EXPECT_EQ(fulltext->ColumnNames.size(), 2u);
  // The word after the dictionary name sets one of two separate flags; CREATE must leave the
  // update flag off.
  EXPECT_TRUE(fulltext->CreateDictionary);
  EXPECT_FALSE(fulltext->UpdateDictionary);
  // The asterisk in t.* is kept as the index name and so stands for no particular index.
  EXPECT_EQ(Utf8(As<TBmxSqlUpdateIndexCommand>(c[2])->IndexName), "*");
  EXPECT_TRUE(As<TBmxSqlUpdateIndexCommand>(c[3])->FullText);
  // Both spellings of DROP give the same description, so the node does not keep whether a
  // full-text index was named.
  EXPECT_EQ(testing::Describe(*c[4]), testing::Describe(*c[5]));
  // DROP TABLE shares its command class with DROP INDEX; this flag alone tells them apart here.
  EXPECT_FALSE(As<TBmxSqlDropCommand>(c[6])->GetForIndex());
}

TEST(SqlParser, BuildsQueriesWithTheirClauses) {
  auto c = ParseAll(u"SELECT * FROM a UNION ALL SELECT * FROM b EXCEPT SELECT * FROM c");
  // Set operators chain to the right: the top node is the UNION ALL with a as its term, and the
  // nested expression holds b EXCEPT c, for which GetUnion is false.
  const TBmxSqlTableExpression* e = As<TBmxSqlQuery>(c[0])->GetTableExpression();
  EXPECT_TRUE(e->GetUnion());
  EXPECT_TRUE(e->GetAll());
  ASSERT_NE(e->GetTableExpression(), nullptr);
  EXPECT_FALSE(e->GetTableExpression()->GetUnion());

  c = ParseAll(u"SELECT TOP 10 DISTINCT a FROM t");
  EXPECT_EQ(SelectOf(c[0])->GetTopCount(), 10);
  EXPECT_TRUE(SelectOf(c[0])->GetDistinct());

  // AS is optional before a label. An element without one has an empty label instead of its column
  // name, and a dotted label is kept whole.
  c = ParseAll(u"SELECT t.*, a, b c, d AS \"e f\", g AS h.i FROM t");
  TBmxSqlSelectExpression* s = SelectOf(c[0]);
  ASSERT_EQ(s->GetSelectElementCount(), 5);
  EXPECT_TRUE(s->GetSelectElement(0)->GetIsQualifiedAsterisk());
  EXPECT_TRUE(s->GetSelectElement(1)->GetIsScalarExpression());
  EXPECT_EQ(Utf8(s->GetLabel(1)), "");
  EXPECT_EQ(Utf8(s->GetLabel(2)), "c");
  EXPECT_EQ(Utf8(s->GetLabel(3)), "e f");
  EXPECT_EQ(Utf8(s->GetLabel(4)), "h.i");

  // Leading commas are tolerated in the SELECT, FROM, GROUP BY and ORDER BY lists. The GROUP BY
  // count of 1 shows that the comma leaves no empty entry. RASTER stands between the grouping and
  // HAVING.
  c = ParseAll(u"SELECT , a FROM , t GROUP BY , a RASTER FROM 1 TO 10 STEP 2 HAVING COUNT(*) > 1 ORDER BY , a DESC");
  s = SelectOf(c[0]);
  EXPECT_EQ(s->GetGroupByExpressionCount(), 1);
  EXPECT_TRUE(s->GetIsRastered());
  EXPECT_NE(s->GetHavingCondition(), nullptr);
  EXPECT_FALSE(As<TBmxSqlQuery>(c[0])->GetSortSpecifications().GetItem(0)->GetAscending());

  // Joins nest to the left: the last one written is the outer node, with c on its right and the
  // finished join of a and b on its left. The UNION must not disturb the first branch.
  c = ParseAll(u"SELECT * FROM a JOIN b ON a.x = b.x LEFT JOIN c ON b.y = c.y UNION SELECT * FROM d");
  const auto* first = dynamic_cast<TBmxSqlSelectExpression*>(
      As<TBmxSqlQuery>(c[0])->GetTableExpression()->GetTableTerm()->GetTablePrimitive());
  ASSERT_NE(first, nullptr);
  const TBmxSqlTableReference* join = first->GetFromList().GetItem(0);
  EXPECT_EQ(join->GetJoinType(), tjtLeftOuterJoin);
  EXPECT_EQ(join->GetLeft()->GetJoinType(), tjtInnerJoin);
  EXPECT_EQ(Utf8(join->GetRight()->GetTableName()), "c");

  // A bracketed file path as qualifier is cut down to the bare file name, so c:\data\cust.dat
  // becomes cust.
  c = ParseAll(u"SELECT [c:\\data\\cust.dat].name FROM t");
  const auto* column = dynamic_cast<const TBmxSimpleFactor*>(
      SelectOf(c[0])->GetSelectElement(0)->GetExpression()->GetSingleFactor());
  EXPECT_EQ(Utf8(column->GetText()), "cust.name");
}

// NOT sets the same flag whether it stands before the predicate or inside it. IS NOT NULL differs:
// it has an operator of its own and leaves the flag off, while NOT a IS NULL keeps tcoIsNull with
// the flag on.
TEST(SqlParser, BuildsPredicates) {
  struct Case {
    std::string Where;
    TBmxComparisonOperator Operator;
    bool Negated;
  } cases[] = {
      {"a NOT BETWEEN 1 AND 5", tcoBetween, true},  {"NOT a IN (1, 2)", tcoIn, true},
      {"a NOT IN (SELECT x FROM s)", tcoIn, true},  {"a IS NOT NULL", tcoIsNotNull, false},
      {"NOT a IS NULL", tcoIsNull, true},           {"a <> 1", tcoUnequal, false},
      {"a != 1", tcoUnequal, false},                {"a HAS 'x'", tcoHas, false},
      {"EXISTS (SELECT * FROM s)", tcoExists, false}, {"1 < (a + b)", tcoLess, false},
      {"NOT CONTAINS('x' IN t.*)", tcoContains, true},
  };
  for (const Case& c : cases) {
    auto commands = ParseAll(U("SELECT a FROM t WHERE " + c.Where));
    const TBmxBooleanFactor* f = WhereFactor(commands[0]);
    EXPECT_EQ(f->GetOperator(), c.Operator) << c.Where;
    EXPECT_EQ(f->GetNegated(), c.Negated) << c.Where;
  }
  auto commands = ParseAll(u"SELECT a FROM t WHERE a LIKE 'x#%' ESCAPE '#'");
  EXPECT_EQ(WhereFactor(commands[0])->GetEscape(), u'#');
  // The OR puts the second comparison in the rest of the condition, not in the rest of the term.
  // Writing "all" in lower case checks that the keyword is found in either case.
  commands = ParseAll(u"SELECT a FROM t WHERE a = ANY (SELECT x FROM s) OR a = all (SELECT x FROM s)");
  const auto* any =
      dynamic_cast<const TBmxSqlSubQueryComparison*>(SelectOf(commands[0])->GetSearchCondition()->GetTerm()->GetFactor());
  const auto* all = dynamic_cast<const TBmxSqlSubQueryComparison*>(
      SelectOf(commands[0])->GetSearchCondition()->GetRest()->GetTerm()->GetFactor());
  ASSERT_TRUE(any && all);
  EXPECT_FALSE(any->GetIsAll());
  EXPECT_TRUE(all->GetIsAll());
  // A bracketed condition is itself a factor, which holds the inner condition as its bracket.
  commands = ParseAll(u"SELECT a FROM t WHERE (a > 1)");
  EXPECT_NE(WhereFactor(commands[0])->GetBracket(), nullptr);
}

// Takes the first factor of the first select element, so it also works where the expression goes
// on after it.
const TBmxFactor* ElementFactor(const std::unique_ptr<TBmxSqlCommand>& c) {
  return SelectOf(c)->GetSelectElement(0)->GetExpression()->GetFirstFactor();
}

// Null if the element begins with something other than a simple factor, such as a CASE. Callers
// can pass that on to dynamic_cast, which returns null for null.
const TBmxFunction* ElementFunction(const std::unique_ptr<TBmxSqlCommand>& c) {
  const auto* f = dynamic_cast<const TBmxSimpleFactor*>(ElementFactor(c));
  return f ? f->GetFunction() : nullptr;
}

TEST(SqlParser, BuildsFunctionsAndLiterals) {
  struct FunctionCase {
    std::string Select;
    TFunctionId Id;
    // Arguments are counted after the parser has filled in defaults: TRIM(x) has 2, as the
    // characters to trim are added. The asterisk in COUNT(*) counts as one. The condition of PICK
    // and the target type of CAST are not arguments.
    int32_t Arguments;
  } functions[] = {
      {"EXTRACT(Year FROM d)", sftExtractYear, 1},
      {"TRIM(x)", sftTrimBoth, 2},
      {"TRIM(LEADING 'a' FROM x)", sftTrimLeading, 2},
      {"TRIM(TRAILING FROM x)", sftTrimTrailing, 2},
      {"SUBSTRING(x FROM 2 FOR 3)", sftSubString, 3},
      {"SUBSTRING(x FROM 2)", sftSubString, 2},
      {"COUNT(*)", sftCount, 1},
      {"MAXN(x, 3)", sftMaxN, 2},
      {"CURRENT_DATE", sftCurrent_Date, 0},
      {"PICK(x FROM y > 1)", sftPick, 1},
      {"CAST(x AS VARCHAR(3))", sftCast, 1},
      {"MAKEDATEX(2004, 12, 31)", sftMakeDate, 3},
  };
  for (const FunctionCase& f : functions) {
    auto c = ParseAll(U("SELECT " + f.Select + " FROM t"));
    const auto* function = dynamic_cast<const TSqlStdFunction*>(ElementFunction(c[0]));
    ASSERT_NE(function, nullptr) << f.Select;
    EXPECT_EQ(function->GetId(), f.Id) << f.Select;
    EXPECT_EQ(function->GetArgumentCount(), f.Arguments) << f.Select;
  }
  // Built-in functions of the expression language, with the arguments
  // their table entry asks for.
  auto c = ParseAll(u"SELECT Abs(x), Today, CurrentRecordId(orders) FROM t");
  const auto* abs = dynamic_cast<const TBmxCoreFunction*>(ElementFunction(c[0]));
  ASSERT_NE(abs, nullptr);
  EXPECT_EQ(abs->GetArgumentCount(), 1);
  // The argument of CurrentRecordId is a table name, so it must arrive as a literal and not as a
  // column reference.
  const auto* record = dynamic_cast<const TBmxCoreFunction*>(
      dynamic_cast<const TBmxSimpleFactor*>(SelectOf(c[0])->GetSelectElement(2)->GetExpression()->GetFirstFactor())
          ->GetFunction());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Utf8(record->GetArgument(0)->GetLiteralValue()), "orders");

  struct LiteralCase {
    std::string Select;
    TBmxSimpleFactorType Kind;
    // These are the types right after parsing. A column still has 157 because nothing has resolved
    // it, and the literal NULL has 255.
    uint8_t Type;
    // The text is the literal without its keyword and quotes, otherwise as written. An unquoted
    // 31.12.2004 is recognised by its form and gets the same type as DATE '...'. Double quotes
    // turn a reserved word such as Date or count into a plain column name.
    std::string Text;
  } literals[] = {
      {"DATE '2004-12-31'", sftLiteral, 6, "2004-12-31"},
      {"TIME '12:30'", sftLiteral, 13, "12:30"},
      {"TIMESTAMP '31.12.2004_12:30'", sftLiteral, 17, "31.12.2004_12:30"},
      {"31.12.2004", sftLiteral, 6, "31.12.2004"},
      {"12:30", sftLiteral, 13, "12:30"},
      {"42", sftLiteral, 20, "42"},
      {"4.5", sftLiteral, 3, "4.5"},
      {"'x'", sftLiteral, 18, "x"},
      {"TRUE", sftLiteral, 5, "TRUE"},
      {"NULL", sftLiteral, 255, "NULL"},
      {"\"Date\"", sftColumn, 157, "Date"},
      {"\"count\"", sftColumn, 157, "count"},
      {"FileExists", sftColumn, 157, "FileExists"},
  };
  for (const LiteralCase& l : literals) {
    auto parsed = ParseAll(U("SELECT " + l.Select + " FROM t"));
    const auto* f = dynamic_cast<const TBmxSimpleFactor*>(ElementFactor(parsed[0]));
    ASSERT_NE(f, nullptr) << l.Select;
    EXPECT_EQ(f->GetKind(), l.Kind) << l.Select;
    EXPECT_EQ(f->GetDataType(), l.Type) << l.Select;
    EXPECT_EQ(Utf8(f->GetText()), l.Text) << l.Select;
  }
  // Malformed numbers fail in three ways: an exponent without digits, too many dotted parts, and a
  // date form whose day and month are out of range.
  EXPECT_EQ(FailureOf("SELECT 1E FROM t").Number, 46);
  EXPECT_EQ(FailureOf("SELECT 1.2.3.4 FROM t").Number, 41);
  EXPECT_EQ(FailureOf("SELECT 32.13.2004 FROM t").Number, 158);

  TSqlParser local;
  // With this switch 1,5 is one number and not two select elements. Its text is stored with a dot,
  // so later steps need not know the local form.
  local.LocalDecimalSeparator = true;
  local.SetText(u"SELECT 1,5 FROM t");
  auto localCommand = local.ParseFirstStatement(nullptr);
  EXPECT_EQ(Utf8(static_cast<const TBmxSimpleFactor*>(ElementFactor(localCommand))->GetText()), "1.5");

  c = ParseAll(u"SELECT -x, +x, a - -b, CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END FROM t");
  EXPECT_EQ(ElementFactor(c[0])->GetSign(), sfsMinus);
  const auto* kase = dynamic_cast<const TBmxSqlCaseOperation*>(
      SelectOf(c[0])->GetSelectElement(3)->GetExpression()->GetFirstFactor());
  ASSERT_NE(kase, nullptr);
  EXPECT_EQ(kase->GetWhenCount(), 2);
  // The ELSE value is kept as the last THEN entry: two WHEN branches plus ELSE make three. CASE x
  // WHEN 2 is stored as the condition x = 2, which the next line checks.
  EXPECT_EQ(kase->GetThenCount(), 3);
  EXPECT_EQ(kase->GetWhenCondition(1)->GetTerm()->GetFactor()->GetOperator(), tcoEqual);

  c = ParseAll(u"SELECT a FROM t WHERE a = :p AND b = :q");
  // A question mark is refused unless positional parameters were asked for; named ones parse
  // without an option.
  EXPECT_EQ(FailureOf("SELECT a FROM t WHERE b = ?").Number, 45);
  c = ParseAll(u"SELECT a FROM t WHERE a = ? AND b = ?; SELECT ? FROM t", {true, false});
  const auto* third = dynamic_cast<const TBmxSimpleFactor*>(ElementFactor(c[1]));
  // Positional numbering runs on across statements: the first uses up two, so the ? of the second
  // becomes Param3.
  EXPECT_EQ(Utf8(third->GetParameterName()), "Param3");
}

TEST(SqlParser, ReadsUserAggregatesOfTheClassRegistry) {
  // Smallest class the registry accepts here: constructors are inherited, and each request makes a
  // plain object.
  class TAggregateClass : public TEasyObjectClass {
  public:
    using TEasyObjectClass::TEasyObjectClass;
    std::unique_ptr<TEasyObject> CreateInstance(int16_t session, int16_t classId) override {
      return std::make_unique<TEasyObject>(session, classId);
    }
  };
  TMemberAttributes reset;
  reset.Name = "Reset";
  reset.Signature = {{"", 0, 0, 0}};
  TMemberAttributes calculate;
  calculate.Name = "Calculate";
  // The unnamed first entry of a signature is not an argument, which is why the aggregate below
  // reports one argument for two entries.
  calculate.Signature = {{"", 2, 0, 0}, {"x", 2, 0, 0}};
  const TMemberAttributes members[] = {reset, calculate};
  const int16_t id = RegisterEasyObjectClass(std::make_unique<TAggregateClass>("Median", "", members));
  // Stops here if registration failed, since 0 is also what a failed lookup returns and the next
  // comparison would then prove nothing.
  ASSERT_GT(id, 0);
  // The lookup ignores case, like the other names in a statement.
  EXPECT_EQ(FindUserAggregate("median"), id);
  auto c = ParseAll(u"SELECT Median(price) FROM t");
  const auto* aggregate = dynamic_cast<const TSqlUserAggregate*>(ElementFunction(c[0]));
  ASSERT_NE(aggregate, nullptr);
  EXPECT_EQ(aggregate->GetClassId(), id);
  EXPECT_EQ(aggregate->GetArgumentCount(), 1);
  EXPECT_EQ(aggregate->GetResultType(), 3);
  EXPECT_TRUE(aggregate->GetIsAggregation());
  // The registry outlives this test, so the class has to go; otherwise Median would stay an
  // aggregate for tests that run later in the same process.
  UnregisterEasyObjectClass("Median");
  EXPECT_EQ(FindUserAggregate("Median"), 0);
}

TEST(SqlParser, RefusesTextsNestedBeyondItsBound) {
  // Brackets nest by two routes, as conditions after WHERE and as values after SELECT, and both
  // need the bound. What counts is that 5000 levels end in ESqlParser and not in an exhausted
  // stack.
  std::u16string deep = u"SELECT a FROM t WHERE ";
  for (int i = 0; i < 5000; ++i) deep += u"(";
  EXPECT_THROW(ParseAll(deep), ESqlParser);
  std::u16string brackets = u"SELECT ";
  for (int i = 0; i < 5000; ++i) brackets += u"(";
  EXPECT_THROW(ParseAll(brackets), ESqlParser);
  // The counterpart: 20 closed levels must still parse, so the bound cannot be lowered beneath
  // ordinary use.
  std::u16string moderate = u"SELECT ";
  for (int i = 0; i < 20; ++i) moderate += u"(";
  moderate += u"a";
  for (int i = 0; i < 20; ++i) moderate += u")";
  EXPECT_NO_THROW(ParseAll(moderate + u" FROM t"));
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// Filters taken from users are parsed here and run as native text: only the
// engine's functions that compute without side effects can be called, so
// words that touch files, the environment or programs never become calls.
TEST(SqlParser, CallsOnlyTheEnginesFunctionsWithoutSideEffects) {
  // ParseEnd is not called, so ParseSearchCondition itself has to refuse these texts. The last one
  // hides the call in the argument of a permitted function, so the rule must hold at every depth.
  for (const char* text : {"DelFile('x') = 0", "GetEnv('PATH') = 'x'", "ExecProg('x') = 0", "IsFile('x') = 1",
                           "Rewrite('x') = 0", "SetPara('x') = 0", "ParamStr(1) = 'x'", "Upper(GetEnv('x')) = 'x'"}) {
    TSqlParser parser;
    parser.SetText(U(text));
    EXPECT_THROW(parser.ParseSearchCondition(nullptr), ESqlParser) << text;
  }
  // Without a bracket the same words are ordinary column names. That keeps tables with such
  // columns usable, and the native text wraps the word as ${...}, so it is read as a column there
  // too.
  for (const char* word : {"DelFile", "GetEnv", "ExecProg"}) {
    TSqlParser parser;
    parser.SetText(U(std::string(word) + " = 1"));
    auto condition = parser.ParseSearchCondition(nullptr);
    const auto* left =
        dynamic_cast<const TBmxSimpleFactor*>(condition->GetTerm()->GetFactor()->GetLeft()->GetSingleFactor());
    ASSERT_NE(left, nullptr) << word;
    EXPECT_EQ(left->GetKind(), sftColumn) << word;
    EXPECT_EQ(Utf8(condition->GetBmxExpression()), "${" + std::string(word) + "} = 1");
  }
  // Functions that only compute are still recognised, with arguments or, like Today, without. The
  // left operand must hold a TBmxCoreFunction; a column of that name would have no function and
  // fail the cast.
  for (const char* text : {"DayOfWeek(d) = 1", "Abs(x) > 1", "Today > d", "LeftStr(s, 2) = 'ab'"}) {
    TSqlParser parser;
    parser.SetText(U(text));
    auto condition = parser.ParseSearchCondition(nullptr);
    const auto* left =
        dynamic_cast<const TBmxSimpleFactor*>(condition->GetTerm()->GetFactor()->GetLeft()->GetSingleFactor());
    ASSERT_NE(left, nullptr) << text;
    EXPECT_NE(dynamic_cast<const TBmxCoreFunction*>(left->GetFunction()), nullptr) << text;
  }
}

}  // namespace
}  // namespace brenmox::bmxsql
