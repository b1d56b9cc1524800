/*
 * Checks the statement tree the SQL parser builds: how it rewrites itself, answers questions about
 * its parts and writes itself back as SQL or as native expression text. Each test parses a text
 * through ParseAll, takes the first statement, reaches into its nodes and compares the results as
 * UTF-8 strings. The nodes looked at are borrowed from the statement, so the owning pointer must
 * outlive them. The tests share no state, but within a test the order counts where a call such as
 * Optimize, ReplaceAliases or Swap changes the tree in place.
 */
#include <gtest/gtest.h>

#include <string>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"

namespace brenmox::bmxsql {
namespace {

using testing::Describe;
using testing::ParseAll;
using testing::U;
using testing::Utf8;

// Takes the first statement out of the parsed list and hands it to the caller; at(0) throws when
// the text held no statement.
std::unique_ptr<TBmxSqlQuery> Query(std::string_view text) {
  auto commands = ParseAll(U(text));
  return std::unique_ptr<TBmxSqlQuery>(dynamic_cast<TBmxSqlQuery*>(commands.at(0).release()));
}

std::string Sql(const TBmxSqlCommand& c) { return Utf8(c.GetSqlExpression()); }

// Keeps the list's order, so a comparison with the result checks the order of the names too.
std::vector<std::string> Names(const TNameList& list) {
  std::vector<std::string> names;
  for (const auto& n : list) names.push_back(Utf8(n));
  return names;
}

// Returns a node still owned by q, or null when its table primitive is not a select block, as with
// a bracketed query or a TABLE form.
TBmxSqlSelectExpression* Select(TBmxSqlQuery& q) {
  return dynamic_cast<TBmxSqlSelectExpression*>(q.GetTableExpression()->GetTableTerm()->GetTablePrimitive());
}

TEST(SqlTree, OptimizeMakesPlainSelectsTablesAndDropsOuterBrackets) {
  // Only a bare star over one table shortens to TABLE: a WHERE, DISTINCT, TOP or second table
  // keeps the SELECT.
  struct Case {
    std::string Text;
    std::string Optimized;
  } cases[] = {
      {"SELECT * FROM t x", "SELECT * FROM t x"},
      {"SELECT * FROM t", "TABLE t"},
      {"SELECT * FROM t WHERE a = 1", "SELECT * FROM t WHERE a = 1"},
      {"SELECT DISTINCT * FROM t", "SELECT DISTINCT * FROM t"},
      {"SELECT TOP 5 * FROM t", "SELECT TOP 5 * FROM t"},
      {"SELECT * FROM a, b", "SELECT * FROM a, b"},
      {"(SELECT a FROM x UNION SELECT a FROM y)", "SELECT a FROM x UNION SELECT a FROM y"},
      {"((SELECT * FROM x))", "TABLE x"},
  };
  for (const Case& c : cases) {
    auto q = Query(c.Text);
    q->Optimize();
    EXPECT_EQ(Sql(*q), c.Optimized) << c.Text;
  }
  // With an alias the text stays SELECT * FROM t x although the node has become a simple table, so
  // only the node's type shows the change.
  auto q = Query("SELECT * FROM t x");
  q->Optimize();
  const auto* primitive =
      dynamic_cast<const TBmxSqlTableSimplePrimitive*>(q->GetTableExpression()->GetTableTerm()->GetTablePrimitive());
  ASSERT_NE(primitive, nullptr);
  EXPECT_EQ(Utf8(primitive->GetTableName()), "t");
  EXPECT_EQ(Utf8(primitive->GetAlias()), "x");
  EXPECT_TRUE(q->IsPrimitiveQuery());
}

TEST(SqlTree, NameListsAndAliasReplacement) {
  auto q = Query("SELECT x.a, y.* FROM t1 x JOIN t2 y ON x.k = y.k WHERE x.k > 1 ORDER BY x.name DESC, xname");
  TBmxSqlSelectExpression* s = Select(*q);
  TBmxSqlTableReference* join = s->GetFromList().GetItem(0);
  // The internal names must be set before ReplaceAliases, which puts them in place of x and y.
  // GetTableList gives them at once, while GetAliasList still gives the aliases.
  join->GetLeft()->SetInternalName(u"i1");
  join->GetRight()->SetInternalName(u"i2");
  EXPECT_EQ(Names(q->GetTableList()), (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(Names(q->GetAliasList()), (std::vector<std::string>{"x", "y"}));
  q->ReplaceAliases();
  EXPECT_EQ(Utf8(s->GetSearchCondition()->GetSqlExpression()), "i1.k > 1");
  EXPECT_EQ(Utf8(join->GetCondition()->GetSqlExpression()), "i1.k = i2.k");
  EXPECT_EQ(Utf8(s->GetSelectElement(1)->GetSqlExpression()), "i2.*");
  // Descending order is written as a leading minus. The column xname has no qualifier and stays as
  // it is.
  EXPECT_EQ(Utf8(q->GetSortSpecifications().GetBmxExpression()), "-{i1.name}, {xname}");
  // The alias x is still accepted after the replacement, and so is t2, the table's own name.
  EXPECT_TRUE(s->IsAllowedTableName(u"x"));
  EXPECT_TRUE(s->IsAllowedTableName(u"t2"));
  EXPECT_FALSE(s->IsAllowedTableName(u"t3"));
  int32_t counter = 0;
  EXPECT_EQ(join->FindTableReferenceBySequenceNo(1, counter), join->GetRight());
}

TEST(SqlTree, JoinsSwapAndWriteNativeLinkTexts) {
  auto q = Query("SELECT * FROM a LEFT JOIN b ON a.x = b.y");
  TBmxSqlTableReference* join = Select(*q)->GetFromList().GetItem(0);
  EXPECT_EQ(Utf8(join->GetBmxExpression()), "a,La[${a.x}] = Lb[${b.y}]");
  // Exchanging the operands must also turn left into right outer, or the join would keep the
  // unmatched rows of the wrong table.
  join->Swap();
  EXPECT_EQ(join->GetJoinType(), tjtRightOuterJoin);
  EXPECT_EQ(Utf8(join->GetLeft()->GetTableName()), "b");
  // The condition names b first, yet the link text starts with a: its sides follow the order of
  // the tables.
  q = Query("SELECT * FROM a JOIN b ON b.y = a.x");
  EXPECT_EQ(Utf8(Select(*q)->GetFromList().GetItem(0)->GetBmxExpression()), "a,Ia[${a.x}] = Ib[${b.y}]");
  // A link text needs an equality, so a comparison by less-than raises error 56.
  q = Query("SELECT * FROM a JOIN b ON a.x < b.y");
  try {
    Select(*q)->GetFromList().GetItem(0)->GetBmxExpression();
    FAIL();
  } catch (const ESqlCommand& e) {
    EXPECT_EQ(e.GetErrorCode(), 56);
  }
  // One side mixes columns of a and b and so belongs to neither table: error 151.
  q = Query("SELECT * FROM a JOIN b ON a.x + b.z = b.y");
  try {
    Select(*q)->GetFromList().GetItem(0)->GetBmxExpression();
    FAIL();
  } catch (const ESqlCommand& e) {
    EXPECT_EQ(e.GetErrorCode(), 151);
  }
}

TEST(SqlTree, SelectBlocksKnowAggregationAndCopyEverything) {
  EXPECT_TRUE(Select(*Query("SELECT a FROM t GROUP BY a"))->GetIsAggregated());
  EXPECT_TRUE(Select(*Query("SELECT COUNT(*) FROM t"))->GetIsAggregated());
  EXPECT_FALSE(Select(*Query("SELECT DISTINCT a FROM t"))->GetIsAggregated());
  // An aggregate inside a larger expression does not count, while COUNT(*) as an element of its
  // own does.
  EXPECT_FALSE(Select(*Query("SELECT 2 * SUM(a) FROM t"))->GetIsAggregated());
  EXPECT_EQ(Select(*Query("SELECT a FROM t"))->GetFullTextSearchConditionCount(), 0);
  // The count goes down through AND, OR and NOT, so the nested second CONTAINS is found as well.
  auto q = Query("SELECT a FROM t WHERE CONTAINS('x' IN *) AND (b = 1 OR NOT CONTAINS('y' IN t.*))");
  EXPECT_EQ(Select(*q)->GetFullTextSearchConditionCount(), 2);

  q = Query("SELECT TOP 3 a FROM t GROUP BY a RASTER FROM 1 TO 9 STEP 2 HAVING COUNT(*) > 1");
  const std::unique_ptr<TBmxSqlTablePrimitive> copy = Select(*q)->Clone();
  const auto* s = dynamic_cast<const TBmxSqlSelectExpression*>(copy.get());
  EXPECT_EQ(s->GetTopCount(), 3);
  EXPECT_TRUE(s->GetIsRastered());
  EXPECT_NE(s->GetHavingCondition(), nullptr);
  // Equal texts cover the clauses not asked for one by one, such as the raster's bounds and step.
  EXPECT_EQ(Utf8(s->GetSqlExpression()), Utf8(Select(*q)->GetSqlExpression()));
}

TEST(SqlTree, StatementsWriteTheirSqlText) {
  // The written text is a normal form: keywords in capitals, even spacing and defaults spelled
  // out, so trim(s) becomes TRIM(BOTH FROM s).
  struct Case {
    std::string Text;
    std::string Sql;
  } cases[] = {
      {"DELETE FROM t", "DELETE FROM t"},
      {"delete from t where a=1", "DELETE FROM t WHERE a = 1"},
      {"insert into t values (1,'x')", "INSERT INTO t VALUES (1, 'x')"},
      {"insert into t (a,b) select * from s", "INSERT INTO t (a, b) SELECT * FROM s"},
      {"update t set a=1 where b=2", "UPDATE t SET a = 1 WHERE b = 2"},
      {"select a x, b from t", "SELECT a x, b FROM t"},
      {"select * from a union all select * from b", "SELECT * FROM a UNION ALL SELECT * FROM b"},
      {"select a from t where a like 'x#%' escape '#'", "SELECT a FROM t WHERE a LIKE 'x#%' ESCAPE '#'"},
      {"select a from t where a <> 1", "SELECT a FROM t WHERE a <> 1"},
      {"select count(*), trim(s) from t", "SELECT COUNT(*), TRIM(BOTH FROM s) FROM t"},
      {"create index i on t (a, b desc)", "CREATE INDEX i ON t (a, b DESC)"},
      {"drop fulltextindex t.i", "DROP INDEX t.i"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8(testing::SqlTextOf(ParseAll(U(c.Text)))), c.Sql) << c.Text;
}

TEST(SqlTree, InsertReplacesItsSourceAndTraversalsVisitTheNodes) {
  auto commands = ParseAll(u"INSERT INTO t SELECT * FROM s");
  auto* insert = dynamic_cast<TBmxSqlInsertCommand*>(commands[0].get());
  // The replaced query passes to the caller, and the insert then reads the named table instead.
  std::unique_ptr<TBmxSqlQuery> old = insert->ReplaceSourceQuery(u"SplitQuery");
  EXPECT_NE(old, nullptr);
  EXPECT_EQ(Sql(*insert), "INSERT INTO t TABLE SplitQuery");
  EXPECT_EQ(Names(insert->GetTableList()), (std::vector<std::string>{"t", "SplitQuery"}));

  struct TCounter : TBmxSyntaxNodeVisitor {
    int Factors = 0, Conditions = 0;
    bool PerformOperation(TObject* node) override {
      // Each cast adds 1 when the node is of that type or derived from it, else 0.
      Factors += dynamic_cast<TBmxSimpleFactor*>(node) != nullptr;
      Conditions += dynamic_cast<TBmxSearchCondition*>(node) != nullptr;
      return true;
    }
  } counter;
  auto q = Query("SELECT a FROM t WHERE a = 1 AND b IN (2, 3) HAVING c > 0");
  q->TraverseDepthFirst(counter);
  // The seven are a, 1, b, 2, 3, c and 0; the two conditions are the whole WHERE and the whole
  // HAVING.
  EXPECT_EQ(counter.Factors, 7);  // the select list is not visited
  EXPECT_EQ(counter.Conditions, 2);
  EXPECT_FALSE(q->IsCorrelated());
}

TEST(SqlTree, SortSpecificationsReplaceOnlyWholeQualifiers) {
  TBmxSqlSortSpecification spec(u"x.name", false);
  spec.ReplaceAlias(u"x", u"i1");
  EXPECT_EQ(Utf8(spec.GetBmxExpression()), "-{i1.name}");
  // Here x is only the first letter of the name, with no dot after it; replacing a mere prefix
  // would give i1name.
  TBmxSqlSortSpecification other(u"xname", true);
  other.ReplaceAlias(u"x", u"i1");
  EXPECT_EQ(Utf8(other.GetColumn()), "xname");
}

}  // namespace
}  // namespace brenmox::bmxsql
