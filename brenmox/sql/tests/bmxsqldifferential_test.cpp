// Statements generated at random from a seed, run on the same tables in our
// engine and in SQLite, over the part of SQL where both mean the same:
// WHERE with comparisons, BETWEEN, IN lists, LIKE without escapes, AND, OR
// and NOT over NULLs; inner and left joins on equality; GROUP BY with
// COUNT, SUM, MIN and MAX; DISTINCT; ORDER BY; UNION and UNION ALL; EXCEPT
// and INTERSECT of distinct or grouped operands; INSERT ... SELECT, UPDATE
// and DELETE with WHERE. A second generator adds aggregates, grouping with
// HAVING, DISTINCT and ORDER BY over qualified columns of joins, aliases,
// self-joins, IN and EXISTS sub-queries, left joins, and changes of
// indexed columns read back through their indexes. A third works on
// values of every column kind with NULLs: integer and real arithmetic at
// the edges of the integer range, CASE, string functions and
// concatenation, LIKE with "_", "%" and escapes, BETWEEN and IN lists with
// NULLs, nested sub-queries (chains of uncorrelated IN and correlated
// EXISTS up to six deep), UNION, left joins read through IS NULL,
// DELETE and UPDATE over sub-queries, INSERT ... SELECT, and changes made
// inside a transaction that is taken back. Results are compared as multisets of rows, in
// order where ORDER BY fixes it; tables are compared after every change.
//
// BMX_SQL_DIFF_ROUNDS sets the number of seeds (a few by default) and
// BMX_SQL_DIFF_FIRST the first; a seed that fails is printed and becomes a
// conformance case. BMX_SQL_DIFF_CLOCK runs the seeds on a fast clock, with
// the tables' locks given back between steps.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxvariant.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox::bmxsql {
namespace {

using brenmox::testing::TDbSession;
using testing::U;
using TRows = std::vector<std::vector<std::string>>;

class TGenerator {
public:
  explicit TGenerator(uint32_t seed) : Random(seed) {}

  int Pick(int n) { return int(Random() % uint32_t(n)); }
  std::string Value() { return Pick(6) == 0 ? "NULL" : std::to_string(Pick(5)); }
  std::string Text() {
    static const char* texts[] = {"'ab'", "'abc'", "'b'", "'ba'", "NULL", "'x'"};
    return texts[Pick(6)];
  }
  std::string Column(bool joined) {
    static const char* one[] = {"t1.a", "t1.b"};
    static const char* two[] = {"t1.a", "t1.b", "t2.a", "t2.c"};
    return joined ? two[Pick(4)] : one[Pick(2)];
  }
  std::string Predicate(bool joined, int depth) {
    const int kind = depth > 2 ? Pick(6) : Pick(9);
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    switch (kind) {
      case 0: case 1: return Column(joined) + " " + ops[Pick(6)] + " " + std::to_string(Pick(5));
      case 2: return Column(joined) + (Pick(2) ? " NOT" : "") + " BETWEEN " + std::to_string(Pick(3)) + " AND " +
                     std::to_string(1 + Pick(4));
      case 3: return Column(joined) + (Pick(2) ? " NOT" : "") + " IN (" + Value() + ", " + std::to_string(Pick(5)) + ")";
      case 4: return "t1.s" + std::string(Pick(2) ? " NOT" : "") + " LIKE '" + std::string(Pick(2) ? "a" : "b") + "%'";
      case 5: return Column(joined) + (Pick(2) ? " IS NULL" : " IS NOT NULL");
      case 6: return "(" + Predicate(joined, depth + 1) + " AND " + Predicate(joined, depth + 1) + ")";
      case 7: return "(" + Predicate(joined, depth + 1) + " OR " + Predicate(joined, depth + 1) + ")";
      default: return "NOT (" + Predicate(joined, depth + 1) + ")";
    }
  }

  struct TQuery {
    std::string Sql;
    bool Ordered = false;
  };
  TQuery Query() {
    switch (Pick(7)) {
      case 6: {
        // EXCEPT and INTERSECT over stored (distinct or grouped) operands.
        const std::string op = Pick(2) ? " EXCEPT " : " INTERSECT ";
        if (Pick(3) == 0)
          return {"SELECT t1.a, COUNT(*) FROM t1 WHERE " + Predicate(false, 1) + " GROUP BY t1.a" + op +
                      "SELECT t2.a, COUNT(*) FROM t2 GROUP BY t2.a",
                  false};
        const std::string left = "SELECT DISTINCT t1.a, t1.b FROM t1 WHERE " + Predicate(false, 1);
        const std::string right = "SELECT DISTINCT t2.a, t2.c FROM t2";
        return {Pick(2) ? left + op + right : right + op + left, false};
      }
      case 5:
        return {"SELECT t1.a, t1.b FROM t1 WHERE " + Predicate(false, 1) + " UNION" + std::string(Pick(2) ? " ALL" : "") +
                    " SELECT t2.a, t2.c FROM t2",
                false};
      case 0: {
        const bool ordered = Pick(2) == 0;
        return {"SELECT t1.id, t1.a, t1.s FROM t1 WHERE " + Predicate(false, 0) +
                    (ordered ? " ORDER BY t1.id" + std::string(Pick(2) ? " DESC" : "") : ""),
                ordered};
      }
      case 1:
        return {"SELECT t1.id, t2.c FROM t1 " + std::string(Pick(2) ? "INNER" : "LEFT OUTER") +
                    " JOIN t2 ON t1.a = t2.a WHERE " + Predicate(true, 0),
                false};
      case 2:
        return {"SELECT t1.a, COUNT(*), SUM(t1.b), MIN(t1.b), MAX(t1.b) FROM t1 WHERE " + Predicate(false, 0) +
                    " GROUP BY t1.a",
                false};
      case 3: return {"SELECT DISTINCT t1.b FROM t1 WHERE " + Predicate(false, 0), false};
      default: return {"SELECT COUNT(*), SUM(t1.a) FROM t1 WHERE " + Predicate(false, 0), false};
    }
  }
  std::string Change() {
    switch (Pick(3)) {
      case 0: return "UPDATE t1 SET b = " + Value() + " WHERE " + Predicate(false, 1);
      case 1: return "DELETE FROM t1 WHERE " + Predicate(false, 1);
      default: return "INSERT INTO t1 SELECT id + 100, b, a, s FROM t1 WHERE " + Predicate(false, 1);
    }
  }

  // Everyday forms beyond the ones above: aggregates over joins of
  // qualified columns and expressions of both tables, grouping a joined
  // column with HAVING, DISTINCT over expressions, ORDER BY by position and
  // by alias, aliased expressions, a table joined with itself, IN and
  // EXISTS over a sub-query, left joins whose missing side feeds
  // aggregates.
  TQuery WideQuery() {
    const std::string join = Pick(2) ? "FROM t1 INNER JOIN t2 ON t1.a = t2.a" : "FROM t1, t2 WHERE t1.b = t2.a";
    const std::string where = join.find("WHERE") == std::string::npos ? " WHERE " : " AND ";
    switch (Pick(WideForms)) {
      case 0:
        return {"SELECT COUNT(*), SUM(t1.b), MIN(t2.c), MAX(t1.a + t2.c), COUNT(t2.c) " + join + where +
                    Predicate(true, 1),
                false};
      case 1:
        return {"SELECT SUM(t1.a * t2.c), MAX(t2.c - t1.b), MIN(t1.id) FROM t1, t2 WHERE " + Predicate(true, 1), false};
      case 2: {
        static const char* having[] = {"COUNT(*) > 1", "SUM(t2.c) >= 2", "MAX(t1.b) < 3", "COUNT(t2.c) = 0",
                                       "MIN(t1.id) > 4"};
        return {"SELECT t1.a, COUNT(*), SUM(t2.c), MAX(t1.b) " + join + where + Predicate(true, 1) +
                    " GROUP BY t1.a HAVING " + having[Pick(5)],
                false};
      }
      case 3: {
        static const char* columns[] = {"t1.a + t2.c", "t1.b, t2.c", "t1.a * 2 - t2.c, t1.b", "t2.c"};
        return {"SELECT DISTINCT " + std::string(columns[Pick(4)]) + " " + join + where + Predicate(true, 1), false};
      }
      case 4: {
        const bool down = Pick(2);
        return {"SELECT t1.id AS k, t1.a + t1.b AS v, t1.s FROM t1 WHERE " + Predicate(false, 0) + " ORDER BY " +
                    (Pick(2) ? "k" : "1") + (down ? " DESC" : ""),
                true};
      }
      case 5:
        return {"SELECT t1.a * 2 + t1.b AS x, t1.id - t1.a AS y, t1.b AS z FROM t1 WHERE " + Predicate(false, 0),
                false};
      case 6: {
        std::string predicate = Predicate(false, 1);
        for (std::size_t at = predicate.find("t1."); at != std::string::npos; at = predicate.find("t1.", at))
          predicate.replace(at, 3, "x.");
        return {"SELECT x.id, y.id, y.b FROM t1 x, t1 y WHERE x.a = y.b AND " + predicate, false};
      }
      case 7:
        return {"SELECT t1.id, t1.a FROM t1 WHERE t1.a" + std::string(Pick(2) ? " NOT" : "") +
                    " IN (SELECT t2.c FROM t2 WHERE t2.c IS NOT NULL AND t2.a " + (Pick(2) ? "<" : ">=") + " " +
                    std::to_string(Pick(5)) + ")",
                false};
      case 8:
        return {"SELECT t1.id FROM t1 WHERE " + std::string(Pick(2) ? "NOT " : "") +
                    "EXISTS (SELECT t2.a FROM t2 WHERE t2.a = t1.b AND t2.c " + (Pick(2) ? "<>" : ">") + " " +
                    std::to_string(Pick(5)) + ")",
                false};
      case 9:
        return {"SELECT t1.id, t2.a, t2.c FROM t1 LEFT OUTER JOIN t2 ON t1.b = t2.a WHERE " + Predicate(false, 1),
                false};
      case 10:
        return {"SELECT t1.a, COUNT(t2.c), SUM(t2.c), MAX(t2.a) FROM t1 LEFT OUTER JOIN t2 ON t1.a = t2.a WHERE " +
                    Predicate(false, 1) + " GROUP BY t1.a",
                false};
      case 11:
        return {"SELECT t1.a, COUNT(*), SUM(t2.c) " + join + where + Predicate(true, 1) + " GROUP BY t1.a ORDER BY t1.a" +
                    (Pick(2) ? " DESC" : ""),
                true};
      default:
        return {"SELECT DISTINCT t1.b, t2.c " + join + where + Predicate(true, 1) + " ORDER BY t1.b" +
                    (Pick(2) ? " DESC" : ""),
                true};
    }
  }
  static constexpr int WideForms = 13;
  // Changes whose WHERE an index answers, among them of the indexed column
  // itself.
  std::string WideChange() {
    switch (Pick(5)) {
      case 4: return "UPDATE t1 SET a = b, b = a WHERE b >= " + std::to_string(Pick(5));
      case 0: return "UPDATE t1 SET a = " + Value() + " WHERE a = " + std::to_string(Pick(5));
      case 1: return "UPDATE t1 SET b = b + 1 WHERE b BETWEEN " + std::to_string(Pick(3)) + " AND 3";
      case 2: return "DELETE FROM t1 WHERE a " + std::string(Pick(2) ? ">=" : "<") + " " + std::to_string(Pick(5));
      default: return "UPDATE t2 SET c = " + Value() + " WHERE a = " + std::to_string(Pick(5));
    }
  }

  // Values and expressions of every column kind with NULLs among them: a
  // table t3 of integers (the extremes of the column's range in n), binary
  // fractions and lower-case texts, and a table t4 to look things up in.
  // Each form is written for us and for SQLite where the dialects spell it
  // apart. Left out, since the dialects differ there: "/" divides as real
  // numbers here (SQLite: integers, so the SQLite text divides a real),
  // division by zero fails here (SQLite: NULL), "||" takes only texts,
  // integers of a column outside its 32 bits are refused, a literal takes
  // the type of the column it meets (a fraction against an integer column
  // is refused; fractions come from f and from arithmetic), a SUBSTRING start
  // below 1 counts from the first character, ORDER BY names result columns,
  // scalar sub-queries, COUNT(DISTINCT) and multi-row VALUES are not in the
  // dialect, a sum past the 64-bit range fails in both (so only MIN and
  // MAX take the products), and texts in sets (GROUP BY, DISTINCT, UNION,
  // IN over a sub-query) compare without case, so the texts are all lower
  // case;
  // texts order by the language's collation ("a_b" after "abc"), so texts
  // are only compared for equality, never ordered or given to MIN and MAX.
  struct TPair {
    std::string Ours, Lite;
  };
  static TPair Same(const std::string& sql) { return {sql, sql}; }
  static TPair Glue(const std::vector<TPair>& parts) {
    TPair out;
    for (const TPair& part : parts) {
      out.Ours += part.Ours;
      out.Lite += part.Lite;
    }
    return out;
  }
  std::string BigValue() {
    static const char* values[] = {"NULL", "0", "1", "-1", "3", "-7", "2147483647", "-2147483647", "-2147483648"};
    return values[Pick(9)];
  }
  std::string SmallValue() {
    static const char* values[] = {"NULL", "0", "1", "2", "-3", "5"};
    return values[Pick(6)];
  }
  std::string Fraction() {
    static const char* values[] = {"NULL", "0.5", "-2.25", "0", "1000000", "-0.125"};
    return values[Pick(6)];
  }
  std::string LowerText() {
    static const char* texts[] = {"NULL", "''", "'ab'", "'a_b'", "'a%'", "'b'", "'ba'", "'abc'", "' b '"};
    return texts[Pick(9)];
  }
  std::string Number() {
    static const char* columns[] = {"t3.n", "t3.m", "t3.id", "t3.f"};
    return columns[Pick(4)];
  }
  std::string Constant() {
    static const char* constants[] = {"0", "1", "-1", "3", "-7", "2147483647", "-2147483648", "2", "NULL"};
    return constants[Pick(9)];
  }
  TPair Like() {
    static const char* patterns[] = {"'a%'", "'%b'", "'_b'", "'a\\_b' ESCAPE '\\'", "'%\\%' ESCAPE '\\'", "'_'",
                                     "'%'", "'a_%'", "''", "'%#_%' ESCAPE '#'"};
    return Same("t3.s" + std::string(Pick(2) ? " NOT" : "") + " LIKE " + patterns[Pick(10)]);
  }
  // A number-valued expression.
  TPair NumberExpression(int depth) {
    switch (depth > 1 ? Pick(3) : Pick(9)) {
      case 0: return Same(Number());
      case 1: return Same(Number() + " " + std::string(Pick(2) ? "+" : "-") + " " + Number());
      case 2: return Same("-" + Number());
      case 3: return Same(Number() + " * " + Number());
      case 4: {
        static const char* divisors[] = {"2", "-4", "8", "0.5"};
        const std::string divisor = divisors[Pick(4)];
        const std::string n = Number();
        return {n + " / " + divisor, "CAST(" + n + " AS REAL) / " + divisor};
      }
      case 5: {
        // The branches of a CASE are of one type.
        static const char* integers[] = {"t3.n", "t3.m", "t3.id"};
        const std::string branches = Pick(3) ? std::string(" THEN ") + integers[Pick(3)] + " ELSE " + Constant()
                                             : " THEN t3.f ELSE 0.5";
        return Glue({Same("CASE WHEN "), Condition(depth + 1), Same(branches + " END")});
      }
      case 6: return Same("CASE t3.m WHEN 1 THEN t3.n WHEN -3 THEN 0 ELSE t3.m END");
      case 7: {
        const TPair text = TextExpression(depth + 1);
        return {"CHAR_LENGTH(" + text.Ours + ")", "length(" + text.Lite + ")"};
      }
      // A condition that starts with "(" is read as a condition in
      // parentheses: the factor comes first.
      default: return Glue({Same(std::string(Pick(2) ? "-1" : "2") + " * ("), NumberExpression(depth + 1), Same(")")});
    }
  }
  // A text-valued expression.
  TPair TextExpression(int depth) {
    switch (depth > 1 ? 0 : Pick(7)) {
      case 0: return Same("t3.s");
      case 1: return Same("t3.s || " + LowerText());
      case 2: return Same("'x' || t3.s || t3.s");
      case 3: return Same(Pick(2) ? "UPPER(t3.s)" : "LOWER(t3.s)");
      case 4: {
        const std::string from = std::to_string(1 + Pick(3));
        if (Pick(2)) return {"SUBSTRING(t3.s FROM " + from + ")", "substr(t3.s, " + from + ")"};
        const std::string length = std::to_string(Pick(3));
        return {"SUBSTRING(t3.s FROM " + from + " FOR " + length + ")", "substr(t3.s, " + from + ", " + length + ")"};
      }
      case 5: return {"TRIM(t3.s)", "trim(t3.s, ' ')"};
      default: return Same("CASE t3.s WHEN 'ab' THEN 'one' WHEN 'b' THEN t3.s END");
    }
  }
  TPair Condition(int depth) {
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    switch (depth > 2 ? Pick(6) : Pick(11)) {
      case 0: return Glue({NumberExpression(depth + 1), Same(std::string(" ") + ops[Pick(6)] + " " + Constant())});
      case 1: return Same(Number() + " " + ops[Pick(6)] + " " + Number());
      case 2: return Same(Number() + (Pick(2) ? " NOT" : "") + " BETWEEN " + Constant() + " AND " + Constant());
      case 3: return Same(Number() + (Pick(2) ? " NOT" : "") + " IN (" + Constant() + ", " + Constant() + ", " +
                          Constant() + ")");
      case 4: return Like();
      case 5: {
        const std::string column = Pick(3) ? Number() : "t3.s";
        return Same(column + (Pick(2) ? " IS NULL" : " IS NOT NULL"));
      }
      case 6: return Glue({TextExpression(depth + 1), Same(std::string(Pick(2) ? " = " : " <> ") + LowerText())});
      case 7: return Glue({Same("("), Condition(depth + 1), Same(" AND "), Condition(depth + 1), Same(")")});
      case 8: return Glue({Same("("), Condition(depth + 1), Same(" OR "), Condition(depth + 1), Same(")")});
      case 9: return Glue({Same("NOT ("), Condition(depth + 1), Same(")")});
      default:
        return Same("t3.s" + std::string(Pick(2) ? " NOT" : "") + " IN (" + LowerText() + ", " + LowerText() + ")");
    }
  }
  // A condition on t4 for the sub-queries.
  std::string LookupCondition() {
    switch (Pick(4)) {
      case 0: return "t4.n " + std::string(Pick(2) ? "<" : ">=") + " " + Constant();
      case 1: return "t4.s LIKE '" + std::string(Pick(2) ? "a" : "b") + "%'";
      case 2: return "t4.n IS " + std::string(Pick(2) ? "NOT " : "") + "NULL";
      default: return "t4.s IN (" + LowerText() + ", 'ab')";
    }
  }
  TPair Where() { return Glue({Same(" WHERE "), Condition(0)}); }

  struct TQueryPair {
    TPair Sql;
    bool Ordered = false;
  };
  // A chain of sub-queries nested `depth` deep below the level of `outer`:
  // each level an IN or NOT IN of the next level's column (needing nothing
  // of the levels around it), or an EXISTS or NOT EXISTS whose rows match
  // the enclosing level's row; the deepest level ends in a plain condition.
  std::string NestedChain(const std::string& outer, int level, int depth) {
    const std::string alias = "q" + std::to_string(level);
    const std::string from = std::string(level % 2 ? "t4 " : "t3 ") + alias;
    const std::string inner =
        level == depth ? (Pick(2) ? alias + ".n " + (Pick(2) ? "<" : ">=") + " " + Constant()
                                  : alias + ".s LIKE '" + (Pick(2) ? "a" : "b") + "%'")
                       : NestedChain(alias, level + 1, depth);
    const std::string column = Pick(2) ? "n" : "s";
    if (Pick(2))
      return outer + "." + column + (Pick(3) ? "" : " NOT") + " IN (SELECT " + alias + "." + column + " FROM " + from +
             " WHERE " + inner + ")";
    return std::string(Pick(3) ? "" : "NOT ") + "EXISTS (SELECT " + alias + ".n FROM " + from + " WHERE " + alias +
           "." + column + " = " + outer + "." + column + " AND " + inner + ")";
  }
  TQueryPair ExpressionQuery() {
    switch (Pick(11)) {
      case 10: return {Same("SELECT t3.id FROM t3 WHERE " + NestedChain("t3", 1, 1 + Pick(6)))};
      case 0: return {Glue({Same("SELECT t3.id, "), NumberExpression(0), Same(", "), TextExpression(0), Same(" FROM t3"), Where()})};
      case 1:
        return {Glue({Same("SELECT COUNT(*), COUNT(t3.n), SUM(t3.n), MIN(t3.f), COUNT(t3.s), AVG(t3.f), MAX("),
                      NumberExpression(1), Same(") FROM t3"), Where()})};
      case 2: {
        const std::string key = Pick(2) ? "t3.n" : Pick(2) ? "t3.s" : "t3.m";
        return {Glue({Same("SELECT " + key + ", COUNT(*), SUM(t3.m), MAX(t3.n), MIN(t3.f) FROM t3"), Where(),
                      Same(" GROUP BY " + key)})};
      }
      case 3: return {Glue({Same(Pick(2) ? "SELECT DISTINCT t3.n, t3.s FROM t3" : "SELECT DISTINCT t3.m FROM t3"), Where()})};
      case 4: {
        const std::string key = Pick(2) ? "t3.n" : "t3.f";
        return {Glue({Same("SELECT " + key + ", t3.id FROM t3"), Where(), Same(" ORDER BY 1" + std::string(Pick(2) ? " DESC" : ""))}),
                true};
      }
      case 5:
        return {Glue({Same("SELECT t3.n, t3.s FROM t3"), Where(),
                      Same(" UNION" + std::string(Pick(2) ? " ALL" : "") + " SELECT t4.n, t4.s FROM t4")})};
      case 6:
        return {Glue({Same("SELECT t3.id, t4.s FROM t3 LEFT OUTER JOIN t4 ON t3." + std::string(Pick(2) ? "n = t4.n" : "s = t4.s") +
                           " WHERE t4." + (Pick(2) ? "n" : "s") + " IS " + (Pick(3) ? "" : "NOT ") + "NULL AND "),
                      Condition(1)})};
      case 7:
        return {Same("SELECT t3.id FROM t3 WHERE t3." + std::string(Pick(2) ? "n" : "m") + (Pick(2) ? " NOT" : "") +
                     " IN (SELECT t4.n FROM t4 WHERE t4.s" + (Pick(2) ? " NOT" : "") +
                     " IN (SELECT x.s FROM t3 x WHERE x.m " + (Pick(2) ? ">" : "<=") + " " + SmallValue() + "))")};
      case 8:
        return {Same("SELECT t3.id FROM t3 WHERE " + std::string(Pick(2) ? "NOT " : "") +
                     "EXISTS (SELECT t4.n FROM t4 WHERE t4." + (Pick(2) ? "n = t3.m" : "s = t3.s") + " AND " +
                     LookupCondition() + ")")};
      default:
        return {Glue({Same("SELECT t3.id, CASE WHEN "), Condition(1), Same(" THEN 'y' WHEN t3.n IS NULL THEN NULL ELSE 'n' END FROM t3")})};
    }
  }
  TPair ExpressionChange() {
    switch (Pick(6)) {
      case 0:
        return Glue({Same("UPDATE t3 SET m = " + SmallValue() + ", s = "),
                     Pick(2) ? TPair{"SUBSTRING(s || 'a' FROM 1 FOR 4)", "substr(s || 'a', 1, 4)"} : Same(LowerText()),
                     Where()});
      case 1: return Glue({Same("UPDATE t3 SET f = f * 2, m = CASE WHEN m > 2 THEN m - 1 ELSE m + 1 END"), Where()});
      case 2: return Glue({Same("DELETE FROM t3"), Where()});
      case 3: {
        const std::string column = Pick(2) ? "n" : "s";
        return Same("DELETE FROM t3 WHERE t3." + column + (Pick(2) ? " NOT" : "") + " IN (SELECT t4." + column +
                    " FROM t4 WHERE " + LookupCondition() + ")");
      }
      case 4:
        return Same("UPDATE t3 SET m = " + SmallValue() + " WHERE " + (Pick(2) ? "NOT " : "") +
                    "EXISTS (SELECT t4.n FROM t4 WHERE t4.n = t3.n AND " + LookupCondition() + ")");
      default: return Glue({Same("INSERT INTO t3 SELECT id + 100, n, m, f, s FROM t3"), Where()});
    }
  }

  std::mt19937 Random;
};

class Differential : public ::testing::Test {
protected:
  Differential() {
    bmxcoresolver::RegisterBmxLanguage();
    RegisterBmxSql();
  }
  ~Differential() override {
    if (Lite) sqlite3_close(Lite);
    Session.reset();
  }

  // A fresh database in both engines; ours with a cache of `cacheKiB`
  // where given.
  void Open(int seed, uint32_t cacheKiB = 0) {
    if (Lite) sqlite3_close(Lite);
    Lite = nullptr;
    Session.reset();
    Session = std::make_unique<TDbSession>(Manager);
    if (cacheKiB > 0) (*Session)->SetCacheSize(cacheKiB);
    const std::string directory = Dir / ("db" + std::to_string(seed));
    std::filesystem::create_directories(directory);
    ASSERT_EQ(Session->Open(directory), 0);
    ASSERT_EQ(sqlite3_open(":memory:", &Lite), SQLITE_OK);
  }
  TDbSession& S() { return *Session; }

  // The statement in both engines; false (with a failure) when either
  // refused it.
  // Our dialect keeps the optional words OUTER; SQLite reads them too.
  bool Both(const std::string& sql) { return Both(sql, sql); }

  static std::string Render(double value) {
    if (value == double(int64_t(value))) return std::to_string(int64_t(value));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
  }

  TRows LiteRows(const std::string& sql) {
    TRows rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Lite, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "SQLite: " << sqlite3_errmsg(Lite) << "\n" << sql;
      return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        switch (sqlite3_column_type(statement, c)) {
          case SQLITE_NULL: row.push_back("NULL"); break;
          case SQLITE_INTEGER: row.push_back(std::to_string(sqlite3_column_int64(statement, c))); break;
          case SQLITE_FLOAT: row.push_back(Render(sqlite3_column_double(statement, c))); break;
          default: row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)));
        }
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  TRows OurRows(const std::string& sql, bool& ok) {
    TBmxStatement statement(S().Session);
    int32_t r = statement.SetText(U(sql));
    if (r >= 0) r = statement.Prepare();
    return RunRows(statement, r, sql, ok);
  }

  // Runs a prepared statement (`r`: the result of its preparation) and
  // reads its rows.
  TRows RunRows(TBmxStatement& statement, int32_t r, const std::string& sql, bool& ok) {
    TRows rows;
    if (r >= 0) r = statement.Execute();
    ok = r >= 0 && statement.GetResultRltnIdx() > 0;
    if (!ok) {
      ADD_FAILURE() << "ours: " << r << " " << S()->GetServices()->GetLastErrorMsg() << "\n" << sql;
      return rows;
    }
    const int16_t slot = statement.GetResultRltnIdx();
    TBmxAccessor accessor(S()->GetHandle(), uint16_t(slot), "Differential_Read");
    const uint8_t index = statement.GetResultIndexNo();
    accessor.SetAccess(index < 128 ? IndexZgr : NummerZgr, index < 128 ? index : 0);
    const int32_t columns = accessor.GetRelation()->GetColumnCount();
    for (int16_t step = accessor.First(); step >= 0 && accessor.IsValidRecord(); step = accessor.Next()) {
      std::vector<std::string> row;
      for (int32_t c = 1; c <= columns; ++c) {
        TBmxVariant value;
        accessor.GetBmxVariant(c, value);
        if (BmxVariantIsNull(value) || BmxVariantIsEmpty(value)) {
          row.push_back("NULL");
        } else if (value.Kind == bvkInteger) {
          row.push_back(std::to_string(BmxVariantGetInt64(value)));
        } else if (value.Kind == bvkReal) {
          row.push_back(Render(BmxVariantGetDouble(value)));
        } else {
          std::string text;
          accessor.GetAsStringA(c, text);
          row.push_back(text);
        }
      }
      rows.push_back(row);
    }
    return rows;
  }

  void Compare(const std::string& sql, bool ordered) { Compare(sql, sql, ordered); }
  void Compare(const std::string& sql, const std::string& lite, bool ordered) {
    bool ok = false;
    TRows ours = OurRows(sql, ok);
    if (!ok) return;
    TRows theirs = LiteRows(lite);
    // Ordered queries sort by the first column only: rows that tie on it
    // (ids copied by INSERT ... SELECT) may come in any order.
    if (ordered) {
      auto keys = [](const TRows& rows) {
        std::vector<std::string> k;
        for (const auto& row : rows) k.push_back(row.empty() ? std::string() : row.front());
        return k;
      };
      EXPECT_EQ(keys(ours), keys(theirs)) << sql;
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << sql;
  }

  // One seed's tables in both engines and its statements on them: the
  // first generator's forms, or with `wide` the wider ones.
  void RunSeed(int seed, bool wide) {
    Open(seed);
    ASSERT_TRUE(Both("CREATE TABLE t1 (id INTEGER, a INTEGER, b INTEGER, s CHAR(8))"));
    ASSERT_TRUE(Both("CREATE TABLE t2 (a INTEGER, c INTEGER)"));
    // Indexes give WHERE and ON their key ranges, which then decide some
    // conditions without checking them row by row.
    ASSERT_TRUE(Both("CREATE INDEX t1a ON t1 (a)"));
    ASSERT_TRUE(Both("CREATE INDEX t1ba ON t1 (b, a)"));
    ASSERT_TRUE(Both("CREATE INDEX t2a ON t2 (a)"));
    TGenerator g{uint32_t(seed)};
    for (int i = 1; i <= 12; ++i)
      ASSERT_TRUE(Both("INSERT INTO t1 VALUES (" + std::to_string(i) + ", " + g.Value() + ", " + g.Value() + ", " +
                       g.Text() + ")"));
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(Both("INSERT INTO t2 VALUES (" + g.Value() + ", " + g.Value() + ")"));
    for (int step = 0; step < 40 && !HasFailure(); ++step) {
      if (g.Pick(5) == 0) {
        const std::string change = wide ? g.WideChange() : g.Change();
        if (!Both(change)) break;
        Compare("SELECT id, a, b, s FROM t1", false);
        if (wide) {
          // Read back through the indexes the change had to keep.
          Compare("SELECT t1.id FROM t1 WHERE t1.a = " + std::to_string(g.Pick(5)), false);
          Compare("SELECT t1.id FROM t1 WHERE t1.b = " + std::to_string(g.Pick(5)) + " AND t1.a >= 1", false);
          Compare("SELECT a, c FROM t2 WHERE a = " + std::to_string(g.Pick(5)), false);
        }
      } else {
        const TGenerator::TQuery q = wide ? g.WideQuery() : g.Query();
        Compare(q.Sql, q.Ordered);
      }
    }
  }

  // The statement in both engines, each in its own spelling.
  bool Both(const std::string& ours, const std::string& lite) {
    char* error = nullptr;
    if (sqlite3_exec(Lite, lite.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << "SQLite: " << (error ? error : "") << "\n" << lite;
      sqlite3_free(error);
      return false;
    }
    TBmxStatement statement(S().Session);
    int32_t r = statement.SetText(U(ours));
    if (r >= 0) r = statement.Prepare();
    if (r >= 0) r = statement.Execute();
    if (r < 0) ADD_FAILURE() << "ours: " << r << " " << S()->GetServices()->GetLastErrorMsg() << "\n" << ours;
    return r >= 0;
  }

  // One seed's statements of the expression generator: values of every
  // kind with NULLs, changes among them, some inside a transaction taken
  // back, after which both tables are as before.
  // Chains: queries whose sub-queries are nested 1 to 6 deep, and no other
  // statements.
  void RunExpressionSeed(int seed, bool chains = false) {
    Open(seed);
    // Both dialects match LIKE with case.
    ASSERT_EQ(sqlite3_exec(Lite, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(Both("CREATE TABLE t3 (id INTEGER, n INTEGER, m INTEGER, f FLOAT, s VARCHAR(8))",
                     "CREATE TABLE t3 (id INTEGER, n INTEGER, m INTEGER, f REAL, s VARCHAR(8))"));
    ASSERT_TRUE(Both("CREATE TABLE t4 (n INTEGER, s VARCHAR(8))"));
    ASSERT_TRUE(Both("CREATE INDEX t3n ON t3 (n)"));
    ASSERT_TRUE(Both("CREATE INDEX t4s ON t4 (s)"));
    TGenerator g{uint32_t(seed)};
    for (int i = 1; i <= 10; ++i)
      ASSERT_TRUE(Both("INSERT INTO t3 VALUES (" + std::to_string(i) + ", " + g.BigValue() + ", " + g.SmallValue() + ", " +
                       g.Fraction() + ", " + g.LowerText() + ")"));
    for (int i = 1; i <= 5; ++i)
      ASSERT_TRUE(Both("INSERT INTO t4 VALUES (" + g.BigValue() + ", " + g.LowerText() + ")"));
    const std::string table = "SELECT id, n, m, f, s FROM t3";
    for (int depth = 1; chains && depth <= 6 && !HasFailure(); ++depth)
      for (int i = 0; i < 4; ++i) Compare("SELECT t3.id FROM t3 WHERE " + g.NestedChain("t3", 1, depth), false);
    for (int step = 0; !chains && step < 40 && !HasFailure(); ++step) {
      if (g.Pick(5) == 0) {
        const bool takenBack = g.Pick(3) == 0;
        if (takenBack) {
          ASSERT_EQ(S()->BeginTransaction(), 0);
          ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        const TGenerator::TPair change = g.ExpressionChange();
        const bool done = Both(change.Ours, change.Lite);
        if (takenBack) {
          Compare(table, false);
          EXPECT_EQ(S()->EndTransaction(false), 0);
          ASSERT_EQ(sqlite3_exec(Lite, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        if (!done) break;
        Compare(table, false);
      } else {
        const TGenerator::TQueryPair q = g.ExpressionQuery();
        Compare(q.Sql.Ours, q.Sql.Lite, q.Ordered);
      }
    }
  }

  platform::testing::ScratchDir Dir;
  TBmxPageManager Manager;
  std::unique_ptr<TDbSession> Session;
  sqlite3* Lite = nullptr;
};

TEST_F(Differential, RandomStatementsAgreeWithSqlite) {
  const char* env = std::getenv("BMX_SQL_DIFF_ROUNDS");
  const int seeds = env ? std::max(1, std::atoi(env)) : 3;
  // BMX_SQL_DIFF_FIRST starts at a seed of a failure found before.
  const char* from = std::getenv("BMX_SQL_DIFF_FIRST");
  const int first = from ? std::max(1, std::atoi(from)) : 1;
  // BMX_SQL_DIFF_CLOCK: time runs fast on an injected clock (a second every
  // 200 microseconds), so that the unlock thread gives the tables' locks
  // back between any two steps.
  static platform::ManualClock fast;  // the fixture's unlock thread outlives this body
  std::atomic<bool> stop{false};
  std::thread ticker;
  std::unique_ptr<platform::ClockScope> scope;
  if (std::getenv("BMX_SQL_DIFF_CLOCK")) {
    scope = std::make_unique<platform::ClockScope>(fast);
    ticker = std::thread([&] {
      while (!stop) {
        fast.Advance(1000);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  struct TJoin {
    std::atomic<bool>& Stop;
    std::thread& Ticker;
    ~TJoin() {
      Stop = true;
      if (Ticker.joinable()) Ticker.join();
    }
  } join{stop, ticker};
  for (int seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunSeed(seed, false);
    if (HasFatalFailure()) return;
  }
}

// The wider forms, on tables made alike from their own seeds.
TEST_F(Differential, WiderRandomStatementsAgreeWithSqlite) {
  const char* env = std::getenv("BMX_SQL_DIFF_ROUNDS");
  const int seeds = env ? std::max(1, std::atoi(env)) : 3;
  const char* from = std::getenv("BMX_SQL_DIFF_FIRST");
  const int first = from ? std::max(1, std::atoi(from)) : 1;
  for (int seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunSeed(seed, true);
    if (HasFatalFailure()) return;
  }
}

// The smallest integer of a column negated leaves the column's range: the
// negation is a large integer, read, compared and computed as SQLite does,
// not a NULL.
TEST_F(Differential, NegatedSmallestIntegersKeepTheirValue) {
  Open(1);
  ASSERT_TRUE(Both("CREATE TABLE t (id INTEGER, n INTEGER, m SMALLINT)"));
  ASSERT_TRUE(Both("INSERT INTO t VALUES (1, -2147483648, -32768)"));
  ASSERT_TRUE(Both("INSERT INTO t VALUES (2, 5, 3)"));
  ASSERT_TRUE(Both("INSERT INTO t VALUES (3, NULL, NULL)"));
  for (const char* sql : {"SELECT id, -n, -(n), -m FROM t", "SELECT id FROM t WHERE -n > 2147483647",
                          "SELECT id, -n * 2, -m + 1 FROM t", "SELECT SUM(-n), MAX(-m) FROM t"})
    Compare(sql, false);
}

// EXISTS asks whether a row is found, whatever its selected columns hold.
TEST_F(Differential, ExistsFindsRowsWhoseSelectedColumnsAreNull) {
  Open(1);
  ASSERT_TRUE(Both("CREATE TABLE t3 (id INTEGER, n INTEGER, s VARCHAR(12))"));
  ASSERT_TRUE(Both("CREATE TABLE t4 (n INTEGER, s VARCHAR(12))"));
  for (const char* sql : {"INSERT INTO t3 VALUES (1, 7, 'ab_c')", "INSERT INTO t3 VALUES (2, NULL, NULL)",
                          "INSERT INTO t3 VALUES (3, 0, '')", "INSERT INTO t3 VALUES (4, 1, 'ab')",
                          "INSERT INTO t4 VALUES (7, 'x')", "INSERT INTO t4 VALUES (NULL, 'ab')",
                          "INSERT INTO t4 VALUES (0, NULL)"})
    ASSERT_TRUE(Both(sql));
  for (const char* sql : {"SELECT id FROM t3 WHERE EXISTS (SELECT n FROM t4 WHERE t4.s = t3.s)",
                          "SELECT id FROM t3 WHERE NOT EXISTS (SELECT n FROM t4 WHERE t4.s = t3.s)",
                          "SELECT id FROM t3 WHERE EXISTS (SELECT s FROM t4 WHERE t4.n = t3.n)"})
    Compare(sql, false);
}

// Expressions, functions and NULLs of every column kind, with changes and
// transactions taken back, on tables made alike from their own seeds.
TEST_F(Differential, ExpressionRandomStatementsAgreeWithSqlite) {
  const char* env = std::getenv("BMX_SQL_DIFF_ROUNDS");
  const int seeds = env ? std::max(1, std::atoi(env)) : 3;
  const char* from = std::getenv("BMX_SQL_DIFF_FIRST");
  const int first = from ? std::max(1, std::atoi(from)) : 1;
  for (int seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunExpressionSeed(seed);
    if (HasFatalFailure()) return;
  }
}

// Sub-queries nested up to six deep, each level an uncorrelated IN or a
// correlated EXISTS, on tables made alike from their own seeds.
TEST_F(Differential, NestedSubQueryChainsAgreeWithSqlite) {
  const char* env = std::getenv("BMX_SQL_DIFF_ROUNDS");
  const int seeds = env ? std::max(1, std::atoi(env)) : 3;
  const char* from = std::getenv("BMX_SQL_DIFF_FIRST");
  const int first = from ? std::max(1, std::atoi(from)) : 1;
  for (int seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunExpressionSeed(seed, true);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// Sub-query comparisons over NULLs on either side: IN, NOT IN, EXISTS and
// correlated EXISTS against SQLite; ANY and ALL (which SQLite lacks)
// against the three-valued rule, through the rows where the comparison is
// true and those where it is false (a row in neither is unknown).
TEST_F(Differential, SubQueryComparisonsOverNulls) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE t1 (x INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE t2 (y INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE t3 (y INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE t4 (y INTEGER)"));
  for (const char* v : {"1", "2", "NULL", "4"}) ASSERT_TRUE(Both(std::string("INSERT INTO t1 VALUES (") + v + ")"));
  for (const char* v : {"1", "NULL", "3"}) ASSERT_TRUE(Both(std::string("INSERT INTO t2 VALUES (") + v + ")"));
  for (const char* v : {"1", "3"}) ASSERT_TRUE(Both(std::string("INSERT INTO t4 VALUES (") + v + ")"));
  for (const char* condition :
       {"x IN (SELECT y FROM t2)", "x NOT IN (SELECT y FROM t2)", "x IN (SELECT y FROM t3)",
        "x NOT IN (SELECT y FROM t3)", "x IN (SELECT y FROM t4)", "x NOT IN (SELECT y FROM t4)",
        "EXISTS (SELECT y FROM t2 WHERE y > 2)", "NOT EXISTS (SELECT y FROM t3)",
        "EXISTS (SELECT y FROM t2 WHERE t2.y = t1.x)", "NOT EXISTS (SELECT y FROM t2 WHERE t2.y = t1.x)",
        "x IN (SELECT y FROM t2 WHERE y < 3) OR x > 3"}) {
    SCOPED_TRACE(condition);
    Compare(std::string("SELECT x FROM t1 WHERE ") + condition, false);
    Compare(std::string("SELECT x FROM t1 WHERE NOT (") + condition + ")", false);
  }
  struct TCase {
    const char* Condition;
    TRows True;
    TRows False;
  };
  const TCase cases[] = {
      {"x = ANY (SELECT y FROM t2)", {{"1"}}, {}},
      {"x > ALL (SELECT y FROM t2)", {}, {{"1"}, {"2"}}},
      {"x > ALL (SELECT y FROM t4)", {{"4"}}, {{"1"}, {"2"}}},
      {"x < ALL (SELECT y FROM t3)", {{"1"}, {"2"}, {"4"}, {"NULL"}}, {}},
      {"x <> ANY (SELECT y FROM t4)", {{"1"}, {"2"}, {"4"}}, {}},
      {"x >= SOME (SELECT y FROM t4)", {{"1"}, {"2"}, {"4"}}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Condition);
    bool ok = false;
    TRows yes = OurRows(std::string("SELECT x FROM t1 WHERE ") + c.Condition, ok);
    TRows no = OurRows(std::string("SELECT x FROM t1 WHERE NOT (") + c.Condition + ")", ok);
    std::sort(yes.begin(), yes.end());
    std::sort(no.begin(), no.end());
    TRows expectedTrue = c.True, expectedFalse = c.False;
    std::sort(expectedTrue.begin(), expectedTrue.end());
    std::sort(expectedFalse.begin(), expectedFalse.end());
    EXPECT_EQ(yes, expectedTrue);
    EXPECT_EQ(no, expectedFalse);
  }
  // A sub-query with TOP is compared on its own rows: the comparison does
  // not reach into it and widen it.
  bool ok = false;
  EXPECT_EQ(OurRows("SELECT x FROM t1 WHERE x IN (SELECT TOP 1 y FROM t4 ORDER BY y DESC)", ok), TRows{});
  EXPECT_EQ(OurRows("SELECT x FROM t1 WHERE x IN (SELECT TOP 1 y FROM t4 ORDER BY y)", ok), (TRows{{"1"}}));
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql::testing {
std::vector<std::string> PlannerCaseQueries();
}  // namespace brenmox::bmxsql::testing

namespace brenmox::bmxsql {
namespace {

// The planner's case table once more, through statements on engine tables
// with the planner's indexes, against SQLite on the same rows: every range
// and join order the planner picks gives SQLite's rows.
// Result rows copy their columns from the records the tables read ahead:
// every kind of stored column with its NULLs, in any order and repeated,
// from both sides of joins (a table joined with itself among them, the
// missing side of outer rows too), beside computed columns, over enough
// rows that the reads run in long announced lists.
TEST_F(Differential, ResultColumnsOfEveryKindReadAsTheirTablesHoldThem) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE t (k INTEGER, n SMALLINT, h BIGINT, f FLOAT, s CHAR(7))"));
  ASSERT_TRUE(Both("CREATE TABLE u (k INTEGER, x CHAR(3))"));
  const char* texts[] = {"'ab'", "'abcdefg'", "NULL", "'q'", "'zz z'"};
  for (int i = 1; i <= 150; ++i) {
    const std::string k = i % 17 == 0 ? "NULL" : std::to_string((i * 37) % 151);
    const std::string n = i % 3 == 0 ? "NULL" : std::to_string(i % 2 ? -i : i * 100);
    const std::string h = i % 4 == 0 ? "NULL" : std::to_string(int64_t(i) * 1000000007LL * (i % 2 ? -1 : 1));
    const std::string f = i % 5 == 0 ? "NULL" : std::to_string(i) + ".25";
    ASSERT_TRUE(Both("INSERT INTO t VALUES (" + k + ", " + n + ", " + h + ", " + f + ", " + texts[i % 5] + ")"));
    if (i % 2 == 0) {
      ASSERT_TRUE(Both("INSERT INTO u VALUES (" + std::to_string(i) + ", " + (i % 6 ? "'u'" : "NULL") + ")"));
    }
  }
  TBmxStatement index(S().Session);
  ASSERT_EQ(index.SetText(u"CREATE INDEX tk ON t (k)"), 0);
  ASSERT_EQ(index.Prepare(), 0);
  ASSERT_GE(index.Execute(), 0);
  struct TCase {
    const char* Sql;
    bool Ordered;
  } cases[] = {
      {"SELECT k, n, h, f, s FROM t", false},
      {"SELECT s, f, k, s, n, h, k FROM t", false},
      {"SELECT k, f, s FROM t WHERE k BETWEEN 20 AND 120 ORDER BY k", true},
      {"SELECT k, k * 2, s, n + 1, h FROM t", false},
      {"SELECT t.s, u.x, t.k, u.k FROM t INNER JOIN u ON t.k = u.k", false},
      {"SELECT t.k, u.x, t.h FROM t LEFT JOIN u ON t.k = u.k", false},
      {"SELECT a.k, b.s, a.n, b.f FROM t a INNER JOIN t b ON a.k = b.k", false},
      {"SELECT a.k, a.s, b.s FROM t a, t b WHERE a.k = b.k AND a.k < 40", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Compare(c.Sql, c.Ordered);
  }
}

// A result column computed from a qualified column is named by its text
// ("SUM(a.bal)"), dots and all: the order of a grouped, distinct or
// ordered result and the key of a distinct one find that column by its
// whole name, over one table or a join, with or without aliases.
TEST_F(Differential, ResultColumnsComputedFromQualifiedColumnsOrderAndGroupTheResult) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE a (id INTEGER, bal INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE b (id INTEGER, bal INTEGER)"));
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(Both("INSERT INTO a VALUES (" + std::to_string(i) + ", " + std::to_string(100 + i % 3) + ")"));
    ASSERT_TRUE(Both("INSERT INTO b VALUES (" + std::to_string(i) + ", " + (i == 4 ? "NULL" : std::to_string(i * 10)) + ")"));
  }
  struct TCase {
    const char* Sql;
    bool Ordered;
  } cases[] = {
      {"SELECT SUM(a.bal) FROM a", false},
      {"SELECT SUM(a.bal) FROM a, b", false},
      {"SELECT MAX(a.bal), MIN(b.bal) FROM a, b WHERE a.id = b.id", false},
      {"SELECT SUM(x.bal), COUNT(*) FROM a x, b y WHERE x.id = y.id", false},
      {"SELECT SUM(a.bal) FROM a ORDER BY 1", true},
      {"SELECT a.bal + 1, a.id FROM a ORDER BY 1", true},
      {"SELECT DISTINCT a.bal + 1 FROM a", false},
      {"SELECT DISTINCT a.bal * 2, b.bal FROM a, b WHERE a.id = b.id", false},
      {"SELECT a.id, SUM(a.bal * 2) FROM a GROUP BY a.id", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Compare(c.Sql, c.Ordered);
  }
}

// A grouped or distinct result ordered by a qualified column ("t1.a"),
// a table's name or its alias, over one table or a join, its missing side
// of a left join among them: the result column holding that column gives
// the order, NULLs first as SQLite puts them.
TEST_F(Differential, GroupedAndDistinctResultsOrderedByAQualifiedColumn) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE t1 (id INTEGER, a INTEGER, b INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE t2 (a INTEGER, c INTEGER)"));
  for (const char* row : {"1, 1, 2", "2, 1, NULL", "3, 2, 3", "4, NULL, 1", "5, 3, 3"})
    ASSERT_TRUE(Both(std::string("INSERT INTO t1 VALUES (") + row + ")"));
  for (const char* row : {"1, 10", "1, NULL", "2, 5", "NULL, 7"})
    ASSERT_TRUE(Both(std::string("INSERT INTO t2 VALUES (") + row + ")"));
  for (const char* sql : {
           "SELECT t1.a, COUNT(*) FROM t1 GROUP BY t1.a ORDER BY t1.a",
           "SELECT t1.a, COUNT(*) FROM t1 GROUP BY t1.a ORDER BY t1.a DESC",
           "SELECT x.a, COUNT(*) FROM t1 x GROUP BY x.a ORDER BY x.a",
           "SELECT t1.b, COUNT(*) FROM t1 GROUP BY t1.b HAVING COUNT(*) > 0 ORDER BY t1.b DESC",
           "SELECT t1.a, SUM(t2.c) FROM t1 INNER JOIN t2 ON t1.a = t2.a GROUP BY t1.a ORDER BY t1.a DESC",
           "SELECT DISTINCT t1.a FROM t1 ORDER BY t1.a",
           "SELECT DISTINCT t1.b, t1.a FROM t1 ORDER BY t1.b DESC, t1.a",
           "SELECT DISTINCT t2.c FROM t1 LEFT JOIN t2 ON t1.a = t2.a ORDER BY t2.c",
       }) {
    SCOPED_TRACE(sql);
    Compare(sql, true);
  }
}

// Groups over a join are gathered as the join finds its rows: more
// distinct keys than the first hash table holds, NULL keys and values,
// keys from both tables, two and three tables, HAVING, ORDER BY, no row
// at all, and a left join (its rows gathered after the fill) beside them.
TEST_F(Differential, GroupsOfAJoinAgreeWithSqlite) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE p (id INTEGER, g INTEGER, h INTEGER, s CHAR(8))"));
  ASSERT_TRUE(Both("CREATE TABLE q (pid INTEGER, w INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE r (w INTEGER, t INTEGER)"));
  ASSERT_TRUE(Both("CREATE INDEX pid ON p (id)"));
  ASSERT_TRUE(Both("CREATE INDEX rw ON r (w)"));
  // One transaction on each side, for speed.
  ASSERT_EQ(S()->BeginTransaction(), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  const char* texts[] = {"'ab'", "'b'", "'x'"};
  for (int i = 1; i <= 800; ++i)
    ASSERT_TRUE(Both("INSERT INTO p VALUES (" + std::to_string(i) + ", " + std::to_string(i % 600) + ", " +
                     (i % 7 == 0 ? std::string("NULL") : std::to_string(i % 5)) + ", " + texts[i % 3] + ")"));
  for (int i = 1; i <= 1500; ++i)
    ASSERT_TRUE(Both("INSERT INTO q VALUES (" + std::to_string(i * 7 % 900 + 1) + ", " +
                     (i % 11 == 0 ? std::string("NULL") : std::to_string(i % 13)) + ")"));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(Both("INSERT INTO r VALUES (" + std::to_string(i % 10) + ", " + std::to_string(i * 3) + ")"));
  ASSERT_EQ(S()->EndTransaction(true), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  struct TCase {
    const char* Sql;
    bool Ordered;
  } cases[] = {
      {"SELECT p.g, COUNT(*), SUM(q.w), MIN(q.w), MAX(q.w) FROM q INNER JOIN p ON q.pid = p.id GROUP BY p.g", false},
      {"SELECT p.h, q.w, COUNT(*) FROM q INNER JOIN p ON q.pid = p.id GROUP BY p.h, q.w", false},
      {"SELECT q.w, COUNT(*), SUM(p.g) FROM p, q WHERE p.id = q.pid AND p.g > 100 GROUP BY q.w ORDER BY q.w DESC",
       true},
      {"SELECT p.s, COUNT(*) FROM q INNER JOIN p ON q.pid = p.id GROUP BY p.s HAVING COUNT(*) > 400", false},
      {"SELECT p.h, SUM(r.t), COUNT(*) FROM q INNER JOIN p ON q.pid = p.id INNER JOIN r ON r.w = q.w GROUP BY p.h",
       false},
      {"SELECT p.g, COUNT(*) FROM q INNER JOIN p ON q.pid = p.id WHERE p.id < 0 GROUP BY p.g", false},
      {"SELECT p.h, COUNT(q.w), SUM(q.w) FROM p LEFT JOIN q ON q.pid = p.id GROUP BY p.h", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Compare(c.Sql, c.Ordered);
  }
}

// The rows of ranges and joins read as their tables hold them when each row
// is read: at the ends of an index and past them, empty, with repeated
// keys and NULLs, through a descending index and a text one, in scans
// decided by the rows' bytes, and in joins with repeated, absent and NULL
// keys; again after the rows a prepared statement read (its last row
// among them) changed, and when they change in the middle of a read.
class RowsReadAsHeld : public Differential {
protected:
  void SetUp() override {
    Open(0);
    ASSERT_TRUE(Both("CREATE TABLE t (k INTEGER, v INTEGER, s CHAR(6))"));
    ASSERT_TRUE(Both("CREATE TABLE u (k INTEGER, w INTEGER)"));
    ASSERT_TRUE(Both("CREATE INDEX tk ON t (k)"));
    ASSERT_TRUE(Both("CREATE INDEX tv ON t (v DESC)"));
    ASSERT_TRUE(Both("CREATE INDEX ts ON t (s)"));
    const char* texts[] = {"'ab'", "'b'", "'ba'", "NULL", "'q'", "'x z'", "'bcd'"};
    for (int i = 1; i <= 60; ++i)
      ASSERT_TRUE(Both("INSERT INTO t VALUES (" + (i % 13 == 0 ? "NULL" : std::to_string(i * 7 % 50)) + ", " +
                       (i % 11 == 0 ? "NULL" : std::to_string(i * 3 % 20)) + ", " + texts[i % 7] + ")"));
    for (int i = 1; i <= 25; ++i)
      ASSERT_TRUE(Both("INSERT INTO u VALUES (" + (i % 7 == 0 ? "NULL" : std::to_string(i * 11 % 60 - 5)) + ", " +
                       std::to_string(i) + ")"));
  }
  // Rows in their order where the first column orders them; ties in any.
  static void ExpectSame(TRows ours, TRows theirs, bool ordered, const std::string& sql) {
    if (ordered) {
      for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        EXPECT_EQ(ours[i].front(), theirs[i].front()) << sql << " row " << i;
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << sql;
  }
  // The current row of a result walk, as RunRows reads it.
  static std::vector<std::string> Row(TBmxAccessor& accessor) {
    std::vector<std::string> row;
    for (int32_t c = 1; c <= accessor.GetRelation()->GetColumnCount(); ++c) {
      TBmxVariant value;
      accessor.GetBmxVariant(c, value);
      std::string text;
      if (BmxVariantIsNull(value) || BmxVariantIsEmpty(value))
        text = "NULL";
      else
        accessor.GetAsStringA(c, text);
      row.push_back(text);
    }
    return row;
  }
};

TEST_F(RowsReadAsHeld, RangesAndJoinsAgreeWithSqlite) {
  const struct {
    const char* Sql;
    bool Ordered;
  } cases[] = {
      {"SELECT k, v, s FROM t WHERE k BETWEEN 0 AND 4 ORDER BY k", true},
      {"SELECT k, v, s FROM t WHERE k BETWEEN 45 AND 70 ORDER BY k", true},
      {"SELECT k, v FROM t WHERE k BETWEEN 60 AND 90 ORDER BY k", true},
      {"SELECT k, v FROM t WHERE k < 0", false},
      {"SELECT k, v, s FROM t WHERE k >= 14 AND k <= 14", false},
      {"SELECT k, s FROM t WHERE k IS NULL", false},
      {"SELECT v, k FROM t WHERE v BETWEEN 5 AND 12 ORDER BY v DESC", true},
      {"SELECT v, s FROM t WHERE v >= 17 ORDER BY v DESC", true},
      {"SELECT s, k FROM t WHERE s BETWEEN 'b' AND 'q' ORDER BY s", true},
      {"SELECT s, v FROM t WHERE s >= 'x'", false},
      {"SELECT k, v, s FROM t", false},
      {"SELECT s, k FROM t WHERE v = 3", false},
      {"SELECT k, s FROM t WHERE s LIKE 'b%'", false},
      {"SELECT u.w, t.v FROM u INNER JOIN t ON u.k = t.k", false},
      {"SELECT u.w, t.v, t.s FROM u LEFT JOIN t ON u.k = t.k", false},
      {"SELECT t.k, u.w, t.s FROM t INNER JOIN u ON t.k = u.k WHERE t.k BETWEEN 5 AND 30", false},
      {"SELECT a.k, b.v FROM t a INNER JOIN t b ON a.k = b.k WHERE a.k BETWEEN 40 AND 49", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    Compare(c.Sql, c.Ordered);
  }
}

TEST_F(RowsReadAsHeld, APreparedStatementRunAgainReadsTheRowsItReadChanged) {
  const struct {
    const char* Sql;
    bool Ordered;
    // Changes between the runs, the rows read last among them.
    std::vector<const char*> Changes;
  } cases[] = {
      {"SELECT k, v, s FROM t WHERE k BETWEEN 10 AND 30 ORDER BY k", true,
       {"UPDATE t SET v = v + 100 WHERE k = 30 OR k = 17", "UPDATE t SET s = 'zz' WHERE k = 30",
        "DELETE FROM t WHERE k = 28", "INSERT INTO t VALUES (29, 1, 'new')", "UPDATE t SET k = 31 WHERE k = 29"}},
      {"SELECT s, v FROM t WHERE s LIKE 'b%'", false,
       {"UPDATE t SET v = 77 WHERE s = 'bcd'", "UPDATE t SET s = 'bq' WHERE s = 'ab'", "DELETE FROM t WHERE s = 'b'"}},
      {"SELECT u.w, t.v FROM u INNER JOIN t ON u.k = t.k", false,
       {"UPDATE t SET v = v + 1000 WHERE k = 50 OR k = 6", "UPDATE u SET w = w * 10 WHERE w >= 20",
        "DELETE FROM t WHERE k = 17", "UPDATE u SET k = 30 WHERE k IS NULL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    TBmxStatement statement(S().Session);
    int32_t r = statement.SetText(U(c.Sql));
    if (r >= 0) r = statement.Prepare();
    ASSERT_GE(r, 0);
    bool ok = false;
    ExpectSame(RunRows(statement, 0, c.Sql, ok), LiteRows(c.Sql), c.Ordered, c.Sql);
    for (const char* change : c.Changes) {
      SCOPED_TRACE(change);
      ASSERT_TRUE(Both(change));
      ExpectSame(RunRows(statement, 0, c.Sql, ok), LiteRows(c.Sql), c.Ordered, c.Sql);
      ASSERT_TRUE(ok);
    }
  }
}

TEST_F(RowsReadAsHeld, RowsChangedInTheMiddleOfAReadReadAsChanged) {
  const struct {
    const char* Sql;
    // Run after the first rows were read; the rest read as SQLite then
    // answers for their keys (the first column).
    const char* Change;
  } cases[] = {
      {"SELECT k, v, s FROM t WHERE k BETWEEN 5 AND 45 ORDER BY k", "UPDATE t SET v = v + 500, s = 'w' WHERE k >= 30"},
      {"SELECT k, v FROM t WHERE v BETWEEN 0 AND 19 ORDER BY k", "UPDATE t SET v = 1 WHERE k > 40"},
      {"SELECT k, s FROM t WHERE s LIKE '%b%'", "UPDATE t SET s = 'ab' WHERE s = 'bcd'"},
      {"SELECT u.w, t.v FROM u INNER JOIN t ON u.k = t.k ORDER BY u.w", "UPDATE t SET v = v + 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    TBmxStatement statement(S().Session);
    int32_t r = statement.SetText(U(c.Sql));
    if (r >= 0) r = statement.Prepare();
    if (r >= 0) r = statement.Execute();
    ASSERT_GE(r, 0) << S()->GetServices()->GetLastErrorMsg();
    TBmxAccessor rows(S()->GetHandle(), uint16_t(statement.GetResultRltnIdx()), "Rows_Read");
    TRows before, after;
    // Four rows read, the walk standing on the fourth.
    for (int16_t step = rows.First(); step >= 0 && rows.IsValidRecord(); step = rows.Next()) {
      before.push_back(Row(rows));
      if (before.size() == 4) break;
    }
    ASSERT_EQ(before.size(), 4u);
    ASSERT_TRUE(Both(c.Change));
    for (int16_t step = rows.Next(); step >= 0 && rows.IsValidRecord(); step = rows.Next()) after.push_back(Row(rows));
    ASSERT_FALSE(after.empty());
    // Each row read after the change shows its record as it is now: SQLite's
    // rows of the whole query, now, hold each of them.
    TRows now = LiteRows(c.Sql);
    for (const auto& row : after)
      EXPECT_NE(std::find(now.begin(), now.end(), row), now.end()) << row.front() << " " << row.back();
  }
}

// A join through an index of many outer rows finds the inner rows of each
// from the index's entries read once: the rows and their order are those
// of a walk of the index per outer row (outer rows in record order, the
// inner rows of a key in record order), with keys repeated in the index,
// NULL keys on both sides, outer keys the index lacks, a left join, a
// table joined to itself, grouped, and an empty inner table.
TEST_F(Differential, JoinsThroughAnIndexKeepTheRowsAndOrderOfTheNestedLoop) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE p (id INTEGER, v INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE q (pid INTEGER, w INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE e (id INTEGER, v INTEGER)"));
  ASSERT_TRUE(Both("CREATE INDEX pid ON p (id)"));
  ASSERT_TRUE(Both("CREATE INDEX eid ON e (id)"));
  ASSERT_EQ(S()->BeginTransaction(), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  // p.id repeats each key about three times; q.pid also names keys p lacks.
  const auto pId = [](int i) { return i % 41 == 0 ? -1 : i % 97; };
  const auto qPid = [](int i) { return i % 17 == 0 ? -1 : i * 13 % 110; };
  const auto value = [](int key) { return key < 0 ? std::string("NULL") : std::to_string(key); };
  constexpr int kP = 300, kQ = 700;
  for (int i = 1; i <= kP; ++i)
    ASSERT_TRUE(Both("INSERT INTO p VALUES (" + value(pId(i)) + ", " + std::to_string(i) + ")"));
  for (int i = 1; i <= kQ; ++i)
    ASSERT_TRUE(Both("INSERT INTO q VALUES (" + value(qPid(i)) + ", " + std::to_string(i) + ")"));
  ASSERT_EQ(S()->EndTransaction(true), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  TRows expected;
  for (int j = 1; j <= kQ; ++j)
    for (int i = 1; i <= kP; ++i)
      if (qPid(j) >= 0 && pId(i) == qPid(j)) expected.push_back({std::to_string(j), std::to_string(i)});
  ASSERT_GT(expected.size(), 1000u);
  bool ok = false;
  EXPECT_EQ(OurRows("SELECT q.w, p.v FROM q INNER JOIN p ON q.pid = p.id", ok), expected);
  EXPECT_TRUE(ok);
  EXPECT_EQ(OurRows("SELECT q.w, p.v FROM q, p WHERE p.id = q.pid", ok), expected);
  EXPECT_TRUE(ok);
  // A left join keeps the order too, an outer row without a match in its
  // place.
  TRows left;
  for (int j = 1; j <= kQ; ++j) {
    const std::size_t before = left.size();
    for (int i = 1; i <= kP; ++i)
      if (qPid(j) >= 0 && pId(i) == qPid(j)) left.push_back({std::to_string(j), std::to_string(i)});
    if (left.size() == before) left.push_back({std::to_string(j), "NULL"});
  }
  EXPECT_EQ(OurRows("SELECT q.w, p.v FROM q LEFT JOIN p ON q.pid = p.id", ok), left);
  EXPECT_TRUE(ok);
  // The inner relation is also the outer one: the walk of the outer rows
  // and the lookups of the inner ones read the same table.
  TRows self;
  for (int j = 1; j <= kP; ++j)
    for (int i = 1; i <= kP; ++i)
      if (pId(j) >= 0 && pId(i) == pId(j)) self.push_back({std::to_string(j), std::to_string(i)});
  EXPECT_EQ(OurRows("SELECT x.v, y.v FROM p x INNER JOIN p y ON x.id = y.id", ok), self);
  EXPECT_TRUE(ok);
  const char* cases[] = {
      "SELECT p.id, COUNT(*), SUM(q.w), MIN(p.v), MAX(p.v) FROM q INNER JOIN p ON q.pid = p.id GROUP BY p.id",
      "SELECT q.pid, COUNT(*), SUM(p.v) FROM q INNER JOIN p ON q.pid = p.id GROUP BY q.pid",
      "SELECT q.w, e.v FROM q INNER JOIN e ON q.pid = e.id",
      "SELECT e.id, COUNT(*) FROM q INNER JOIN e ON q.pid = e.id GROUP BY e.id",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    Compare(sql, false);
  }
}

// The entries of a join's inner index of one integer column, read once,
// find the rows of every outer key as the walk of the index per outer row
// does: keys of every width and sign up to the extremes, unique keys from
// one value to another with none missing, a key that repeats where another
// is missing, keys spread wide, NULL keys, outer keys below, between and
// above the inner ones, and an index declared descending.
TEST_F(Differential, JoinKeyTablesOfIntegerColumnsFindTheRowsOfTheNestedLoop) {
  constexpr int kP = 300, kQ = 700;
  constexpr int64_t kNull = INT64_MIN;
  struct TCase {
    const char* Name;
    const char* Type;
    const char* Order;  // of the inner index
    int64_t (*Inner)(int i);
    int64_t (*Outer)(int j);
  } cases[] = {
      {"unique keys, none missing", "INTEGER", "", [](int i) -> int64_t { return i; },
       [](int j) -> int64_t { return j * 7 % (kP + 40) - 20; }},
      {"a key twice where the one before is missing", "INTEGER", "",
       [](int i) -> int64_t { return i == 4 ? 5 : i; }, [](int j) -> int64_t { return j % (kP + 3); }},
      // Keys that rise by one with the record numbers are told by their
      // places; those that stop doing so late, in several ways, are not.
      {"unique keys rising with the records across zero", "INTEGER", "",
       [](int i) -> int64_t { return i - 150; }, [](int j) -> int64_t { return j * 7 % (kP + 40) - 170; }},
      {"unique keys rising with the records after a NULL", "INTEGER", "",
       [](int i) -> int64_t { return i == 1 ? kNull : i + 1000; },
       [](int j) -> int64_t { return j % 37 == 0 ? kNull : j * 7 % (kP + 40) + 990; }},
      {"unique keys falling as the records rise", "INTEGER", "", [](int i) -> int64_t { return kP + 1 - i; },
       [](int j) -> int64_t { return j * 7 % (kP + 40) - 20; }},
      {"keys rising with the records, then a gap", "INTEGER", "",
       [](int i) -> int64_t { return i <= 200 ? i : i + 5; }, [](int j) -> int64_t { return j * 7 % (kP + 40) - 20; }},
      {"keys rising with the records but the last, which repeats", "INTEGER", "",
       [](int i) -> int64_t { return i == kP ? kP - 1 : i; }, [](int j) -> int64_t { return j % (kP + 3); }},
      {"keys spread wide, of both signs, and the extremes", "INTEGER", "",
       [](int i) -> int64_t {
         if (i % 23 == 0) return kNull;
         if (i == 1) return INT32_MIN;
         if (i == 2) return INT32_MAX;
         return (i % 3 == 0 ? -1 : 1) * int64_t(i % 150) * 1000003;
       },
       [](int j) -> int64_t {
         if (j % 29 == 0) return kNull;
         if (j % 31 == 0) return j % 2 == 0 ? INT32_MIN : INT32_MAX;
         return (j % 3 == 0 ? -1 : 1) * int64_t(j % 170) * 1000003 + (j % 37 == 0 ? 1 : 0);
       }},
      {"small integers of both signs", "SMALLINT", "",
       [](int i) -> int64_t { return i % 13 == 0 ? kNull : i == 1 ? -32768 : i == 2 ? 32767 : i % 200 - 100; },
       [](int j) -> int64_t { return j % 19 == 0 ? kNull : j % 41 == 0 ? 32767 : j % 230 - 115; }},
      {"bytes", "BYTE", "", [](int i) -> int64_t { return i % 11 == 0 ? kNull : i % 256; },
       [](int j) -> int64_t { return j % 17 == 0 ? kNull : j * 3 % 256; }},
      {"big integers (their entries kept whole)", "BIGINT", "",
       [](int i) -> int64_t { return i % 19 == 0 ? kNull : (i % 120 - 60) * 5000000011LL; },
       [](int j) -> int64_t { return j % 23 == 0 ? kNull : (j % 140 - 70) * 5000000011LL; }},
      {"an index declared descending", "INTEGER", " DESC", [](int i) -> int64_t { return i % 41 == 0 ? kNull : i % 97 - 30; },
       [](int j) -> int64_t { return j * 13 % 110 - 40; }},
  };
  const auto value = [](int64_t key) { return key == kNull ? std::string("NULL") : std::to_string(key); };
  int database = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Open(++database);
    ASSERT_TRUE(Both(std::string("CREATE TABLE p (id ") + c.Type + ", v INTEGER)"));
    ASSERT_TRUE(Both(std::string("CREATE TABLE q (pid ") + c.Type + ", w INTEGER)"));
    ASSERT_TRUE(Both(std::string("CREATE INDEX pid ON p (id") + c.Order + ")"));
    ASSERT_EQ(S()->BeginTransaction(), 0);
    ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 1; i <= kP; ++i)
      ASSERT_TRUE(Both("INSERT INTO p VALUES (" + value(c.Inner(i)) + ", " + std::to_string(i) + ")"));
    for (int j = 1; j <= kQ; ++j)
      ASSERT_TRUE(Both("INSERT INTO q VALUES (" + value(c.Outer(j)) + ", " + std::to_string(j) + ")"));
    ASSERT_EQ(S()->EndTransaction(true), 0);
    ASSERT_EQ(sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    // Outer rows in record order, the inner rows of a key in record order.
    TRows expected;
    for (int j = 1; j <= kQ; ++j)
      for (int i = 1; i <= kP; ++i)
        if (c.Outer(j) != kNull && c.Inner(i) == c.Outer(j)) expected.push_back({std::to_string(j), std::to_string(i)});
    ASSERT_GT(expected.size(), 100u);
    bool ok = false;
    TRows ours = OurRows("SELECT q.w, p.v FROM q INNER JOIN p ON q.pid = p.id", ok);
    ASSERT_TRUE(ok);
    if (*c.Order == 0) {
      EXPECT_EQ(ours, expected);
    } else {
      std::sort(ours.begin(), ours.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(ours, expected);
    }
    Compare("SELECT p.id, COUNT(*), SUM(q.w), MIN(p.v) FROM q INNER JOIN p ON q.pid = p.id GROUP BY p.id", false);
  }
}

// A join prepared once whose inner index is read into a key table at each
// run finds the rows of the tables as they are at that run: inner keys
// added (a repeat, a gap, a NULL), changed and deleted, and the inner
// table emptied.
TEST_F(Differential, AJoinThroughAKeyTableRunAgainFindsTheRowsOfThatRun) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE p (id INTEGER, v INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE q (pid INTEGER, w INTEGER)"));
  ASSERT_TRUE(Both("CREATE INDEX pid ON p (id)"));
  ASSERT_EQ(S()->BeginTransaction(), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 1; i <= 300; ++i)
    ASSERT_TRUE(Both("INSERT INTO p VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")"));
  for (int j = 1; j <= 700; ++j)
    ASSERT_TRUE(Both("INSERT INTO q VALUES (" + std::to_string(j * 7 % 330 - 10) + ", " + std::to_string(j) + ")"));
  ASSERT_EQ(S()->EndTransaction(true), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string join = "SELECT q.w, p.v FROM q INNER JOIN p ON q.pid = p.id";
  TBmxStatement statement(S().Session);
  ASSERT_GE(statement.SetText(U(join)), 0);
  ASSERT_GE(statement.Prepare(), 0) << S()->GetServices()->GetLastErrorMsg();
  const auto run = [&](const std::string& after) {
    SCOPED_TRACE(after);
    bool ok = false;
    TRows ours = RunRows(statement, 0, join, ok);
    ASSERT_TRUE(ok);
    TRows theirs = LiteRows(join);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
  };
  run("first run");
  for (const char* change : {
           "INSERT INTO p VALUES (17, 1001)",
           "INSERT INTO p VALUES (315, 1002)",
           "INSERT INTO p VALUES (NULL, 1003)",
           "UPDATE p SET id = id + 2 WHERE v BETWEEN 40 AND 60",
           "DELETE FROM p WHERE v BETWEEN 100 AND 180",
           "DELETE FROM p",
       }) {
    ASSERT_TRUE(Both(change));
    run(change);
  }
}

// A join through a key table over an inner table many times larger than
// a small cache holds only some of the inner records read ahead (the
// cache bounds them): those of the outer rows next in turn, a batch at a
// time, where the outer table is walked in record order, else those of
// the first part of the table; the rows of the others are read where
// they lie. Inner keys that rise with the records and keys spread over
// them, a key with more records than a batch holds, outer keys that are
// NULL, and an outer table walked again for every row of a third find
// the rows SQLite finds, and so do the groups.
TEST_F(Differential, AJoinOverAnInnerTableLargerThanItsReadAheadFindsTheRowsOfTheNestedLoop) {
  const struct {
    const char* Name;
    const char* Keys;  // a change of the keys after the load, or ""
  } cases[] = {
      {"keys rising with the records", ""},
      {"keys falling in part of the records", "UPDATE p SET id = 8001 - id WHERE v < 8"},
      {"a key of more records than a batch holds", "UPDATE p SET id = 83 WHERE v < 5"},
      {"outer keys NULL", "UPDATE q SET pid = NULL WHERE w BETWEEN 300 AND 1400"},
  };
  int database = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Open(++database, 64);
    ASSERT_TRUE(Both("CREATE TABLE p (id INTEGER, v INTEGER, s CHAR(60))"));
    ASSERT_TRUE(Both("CREATE TABLE q (pid INTEGER, w INTEGER)"));
    ASSERT_TRUE(Both("CREATE INDEX pid ON p (id)"));
    ASSERT_EQ(S()->BeginTransaction(), 0);
    ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 1; i <= 250; ++i)
      ASSERT_TRUE(Both("INSERT INTO p VALUES (" + std::to_string(i) + ", " + std::to_string(i % 17) + ", 'p" +
                       std::to_string(i) + "')"));
    // 8,000 records of some 70 bytes: far more than twice the cache.
    for (int n = 250; n < 8000; n *= 2)
      ASSERT_TRUE(Both("INSERT INTO p SELECT id + " + std::to_string(n) + ", v, s FROM p"));
    for (int j = 1; j <= 100; ++j)
      ASSERT_TRUE(Both("INSERT INTO q VALUES (" + std::to_string(j * 83 % 8100) + ", " + std::to_string(j) + ")"));
    for (int n = 100; n < 3200; n *= 2)
      ASSERT_TRUE(Both("INSERT INTO q SELECT 8101 - pid, w + " + std::to_string(n) + " FROM q"));
    if (*c.Keys) ASSERT_TRUE(Both(c.Keys));
    ASSERT_EQ(S()->EndTransaction(true), 0);
    ASSERT_EQ(sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    Compare("SELECT q.w, p.v, p.s FROM q INNER JOIN p ON q.pid = p.id", false);
    Compare("SELECT p.v, COUNT(*), SUM(q.w) FROM q INNER JOIN p ON q.pid = p.id GROUP BY p.v", true);
  }
  ASSERT_TRUE(Both("CREATE TABLE r (x INTEGER)"));
  ASSERT_TRUE(Both("INSERT INTO r VALUES (1)"));
  ASSERT_TRUE(Both("INSERT INTO r VALUES (2)"));
  ASSERT_TRUE(Both("INSERT INTO r VALUES (3)"));
  Compare("SELECT r.x, p.v, COUNT(*), SUM(q.w) FROM r, q, p WHERE q.pid = p.id AND q.w > r.x * 700 GROUP BY r.x, p.v",
          true);
}

// Aggregates without GROUP BY step as the rows are found, keeping none of
// them: over one table walked whole, decided by its records' bytes, over
// an index range, over no row at all, and over a join, each as SQLite
// answers it.
TEST_F(Differential, AggregatesOfAllRowsFoundWithoutKeepingThemAgreeWithSqlite) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE p (id INTEGER, v INTEGER, s CHAR(8))"));
  ASSERT_TRUE(Both("CREATE TABLE q (pid INTEGER, w INTEGER)"));
  ASSERT_TRUE(Both("CREATE INDEX pv ON p (v)"));
  ASSERT_TRUE(Both("CREATE INDEX pid ON p (id)"));
  ASSERT_EQ(S()->BeginTransaction(), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 1; i <= 400; ++i)
    ASSERT_TRUE(Both("INSERT INTO p VALUES (" + std::to_string(i) + ", " +
                     (i % 17 == 0 ? std::string("NULL") : std::to_string(i * 37 % 101 - 50)) + ", 's" +
                     std::to_string(i % 23) + "')"));
  for (int j = 1; j <= 300; ++j)
    ASSERT_TRUE(Both("INSERT INTO q VALUES (" + std::to_string(j * 7 % 420) + ", " + std::to_string(j) + ")"));
  ASSERT_EQ(S()->EndTransaction(true), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  for (const char* sql : {
           "SELECT COUNT(*), SUM(v), MIN(v), MAX(v) FROM p",
           "SELECT COUNT(v), SUM(id), MAX(s) FROM p WHERE v > 10",
           "SELECT COUNT(*), MIN(s), SUM(v) FROM p WHERE id < 50 OR v < -40",
           "SELECT COUNT(*), SUM(id) FROM p WHERE v BETWEEN -5 AND 5",
           "SELECT COUNT(*), SUM(v), MAX(v) FROM p WHERE v > 1000",
           "SELECT COUNT(*), SUM(q.w), MIN(p.v), MAX(p.s) FROM q INNER JOIN p ON q.pid = p.id",
           "SELECT COUNT(*), SUM(q.w) FROM q INNER JOIN p ON q.pid = p.id WHERE p.v < 0",
           "SELECT COUNT(*), SUM(q.w) FROM q INNER JOIN p ON q.pid = p.id WHERE p.v > 1000",
       })
    Compare(sql, false);
}

// Joins whose outer rows are too few for a key table look every outer key
// up in the inner index, and a lookup next to the one before starts from
// the leaf that one ended in: outer keys that repeat, rise, fall, jump
// away and back, are absent (between, below and above the inner keys) or
// NULL find the rows of the nested loop, over an index declared ascending
// or descending whose keys each stand twice in records far apart. A
// statement prepared once and run again after the inner table changed
// around the keys it looks up (keys added next to them, moved, deleted)
// finds the rows of that run, and so does an insert into the inner table
// of the rows its own join finds.
TEST_F(Differential, JoinLookupsFromTheLeafBeforeFindTheRowsOfTheNestedLoop) {
  // The inner rows are made in two halves: the second a copy of the first.
  constexpr int kHalf = 1500, kInner = 2 * kHalf, kOuter = 80;
  constexpr int64_t kNull = INT64_MIN;
  const auto inner = [](int i) -> int64_t {
    const int b = (i - 1) % kHalf + 1;
    return b % 97 == 0 ? kNull : int64_t(b % kHalf) * 2;
  };
  struct TCase {
    const char* Name;
    int64_t (*Outer)(int j);
  } cases[] = {
      {"one key again and again", [](int) -> int64_t { return 1234; }},
      {"rising a few keys apart", [](int j) -> int64_t { return 500 + 4 * j; }},
      {"rising by one, every other key absent", [](int j) -> int64_t { return j % 9 == 0 ? kNull : 700 + j; }},
      {"falling", [](int j) -> int64_t { return 2900 - 6 * j; }},
      {"jumping from end to end", [](int j) -> int64_t { return j % 2 == 0 ? 10 * j : 2990 - 10 * j; }},
      {"absent: odd, below the first and above the last",
       [](int j) -> int64_t { return j % 3 == 0 ? -5 - j : j % 3 == 1 ? 3001 + j : 2 * j + 1; }},
      {"at the first and the last key", [](int j) -> int64_t { return j % 2 == 0 ? 0 : kInner - 2; }},
  };
  const auto value = [](int64_t key) { return key == kNull ? std::string("NULL") : std::to_string(key); };
  const std::string join = "SELECT q.w, p.v FROM q INNER JOIN p ON q.pid = p.id";
  int database = 0;
  for (const char* order : {"", " DESC"}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (*order ? " (descending)" : ""));
      Open(++database);
      ASSERT_TRUE(Both("CREATE TABLE p (id INTEGER, v INTEGER)"));
      ASSERT_TRUE(Both("CREATE TABLE q (pid INTEGER, w INTEGER)"));
      ASSERT_TRUE(Both(std::string("CREATE INDEX pid ON p (id") + order + ")"));
      ASSERT_EQ(S()->BeginTransaction(), 0);
      ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
      for (int i = 1; i <= kHalf; ++i)
        ASSERT_TRUE(Both("INSERT INTO p VALUES (" + value(inner(i)) + ", " + std::to_string(i) + ")"));
      ASSERT_TRUE(Both("INSERT INTO p SELECT id, v + " + std::to_string(kHalf) + " FROM p"));
      for (int j = 1; j <= kOuter; ++j)
        ASSERT_TRUE(Both("INSERT INTO q VALUES (" + value(c.Outer(j)) + ", " + std::to_string(j) + ")"));
      ASSERT_EQ(S()->EndTransaction(true), 0);
      ASSERT_EQ(sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      TRows expected;
      for (int j = 1; j <= kOuter; ++j)
        for (int i = 1; i <= kInner; ++i)
          if (c.Outer(j) != kNull && inner(i) == c.Outer(j)) expected.push_back({std::to_string(j), std::to_string(i)});
      TBmxStatement statement(S().Session);
      ASSERT_GE(statement.SetText(U(join)), 0);
      ASSERT_GE(statement.Prepare(), 0) << S()->GetServices()->GetLastErrorMsg();
      bool ok = false;
      TRows ours = RunRows(statement, 0, join, ok);
      ASSERT_TRUE(ok);
      // Outer rows in record order, the inner rows of a key in the index's
      // order (record order for an ascending one).
      if (*order == 0) {
        EXPECT_EQ(ours, expected);
      } else {
        std::sort(ours.begin(), ours.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ours, expected);
      }
      for (const char* change : {
               "INSERT INTO p SELECT id + 1, v + 10000 FROM p WHERE v BETWEEN 200 AND 1400",
               "UPDATE p SET id = id - 2 WHERE v BETWEEN 1600 AND 2600",
               "DELETE FROM p WHERE v BETWEEN 300 AND 900",
               "INSERT INTO p SELECT p.id, q.w + 20000 FROM q INNER JOIN p ON q.pid = p.id",
           }) {
        SCOPED_TRACE(change);
        ASSERT_TRUE(Both(change));
        TRows again = RunRows(statement, 0, join, ok);
        ASSERT_TRUE(ok);
        TRows theirs = LiteRows(join);
        std::sort(again.begin(), again.end());
        std::sort(theirs.begin(), theirs.end());
        EXPECT_EQ(again, theirs);
      }
    }
  }
}

// Outer rows too few for a key table take the entries of their key in
// one walk of the inner index: keys of no entry, of one, and of as many
// as such a walk takes and one more either side (the rest of a longer key
// walked entry by entry), their records spread over the table, find the
// rows of the nested loop in its order, over an index declared ascending
// or descending, through a left join too.
TEST_F(Differential, JoinPartnersOfManyEntriesFindTheRowsOfTheNestedLoop) {
  constexpr int kOuter = 60;
  constexpr int64_t kNull = INT64_MIN;
  // Keys 0 to 6 stand 0, 1, 2, 63, 64, 65 and 150 times, each entry of a
  // key in records far from the others; key 7 fills the rest.
  const int entries[] = {0, 1, 2, 63, 64, 65, 150};
  std::vector<int64_t> inner;
  for (int round = 0; round < 150; ++round)
    for (int k = 0; k < 7; ++k) {
      if (round < entries[k]) inner.push_back(k);
      inner.push_back(round % 5 == 0 ? kNull : 7);
    }
  const auto outer = [](int j) -> int64_t { return j % 11 == 0 ? kNull : j % 10 == 9 ? 100 + j : j % 9; };
  const auto value = [](int64_t key) { return key == kNull ? std::string("NULL") : std::to_string(key); };
  const int innerCount = int(inner.size());
  int database = 0;
  for (const char* order : {"", " DESC"}) {
    SCOPED_TRACE(*order ? "descending" : "ascending");
    Open(++database);
    ASSERT_TRUE(Both("CREATE TABLE p (id INTEGER, v INTEGER)"));
    ASSERT_TRUE(Both("CREATE TABLE q (pid INTEGER, w INTEGER)"));
    ASSERT_TRUE(Both(std::string("CREATE INDEX pid ON p (id") + order + ")"));
    ASSERT_EQ(S()->BeginTransaction(), 0);
    ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 1; i <= innerCount; ++i)
      ASSERT_TRUE(Both("INSERT INTO p VALUES (" + value(inner[std::size_t(i - 1)]) + ", " + std::to_string(i) + ")"));
    for (int j = 1; j <= kOuter; ++j)
      ASSERT_TRUE(Both("INSERT INTO q VALUES (" + value(outer(j)) + ", " + std::to_string(j) + ")"));
    ASSERT_EQ(S()->EndTransaction(true), 0);
    ASSERT_EQ(sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    TRows expected, left;
    for (int j = 1; j <= kOuter; ++j) {
      const std::size_t before = left.size();
      for (int i = 1; i <= innerCount; ++i)
        if (outer(j) != kNull && inner[std::size_t(i - 1)] == outer(j)) {
          expected.push_back({std::to_string(j), std::to_string(i)});
          left.push_back({std::to_string(j), std::to_string(i)});
        }
      if (left.size() == before) left.push_back({std::to_string(j), "NULL"});
    }
    ASSERT_GT(expected.size(), 1000u);
    bool ok = false;
    TRows ours = OurRows("SELECT q.w, p.v FROM q INNER JOIN p ON q.pid = p.id", ok);
    ASSERT_TRUE(ok);
    TRows ourLeft = OurRows("SELECT q.w, p.v FROM q LEFT JOIN p ON q.pid = p.id", ok);
    ASSERT_TRUE(ok);
    // The inner rows of a key in the index's order: record order for an
    // ascending one.
    if (*order != 0) {
      for (TRows* rows : {&ours, &ourLeft, &expected, &left}) std::sort(rows->begin(), rows->end());
    }
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(ourLeft, left);
    Compare("SELECT p.id, COUNT(*), SUM(q.w), MIN(p.v), MAX(p.v) FROM q INNER JOIN p ON q.pid = p.id GROUP BY p.id",
            false);
  }
}

// Ranges of an index walked with each record checked against its entry
// answer the rows SQLite answers, in its order: ranges at the first and
// the last key, past either end, empty, of one key, over duplicates and
// NULLs, on an index declared descending and on one of two columns.
TEST_F(Differential, IndexRangesAnswerTheRowsOfTheirBounds) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE r (k INTEGER, m SMALLINT, v INTEGER)"));
  ASSERT_TRUE(Both("CREATE INDEX rk ON r (k)"));
  ASSERT_TRUE(Both("CREATE INDEX rmk ON r (m DESC, k)"));
  ASSERT_EQ(S()->BeginTransaction(), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 1; i <= 2000; ++i) {
    const std::string k = i % 53 == 0 ? "NULL" : std::to_string((i * 7) % 1500 - 100);
    const std::string m = i % 41 == 0 ? "NULL" : std::to_string(i % 9);
    ASSERT_TRUE(Both("INSERT INTO r VALUES (" + k + ", " + m + ", " + std::to_string(i) + ")"));
  }
  ASSERT_EQ(S()->EndTransaction(true), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  const struct {
    const char* Ours;
    const char* Lite;
  } cases[] = {
      {"SELECT k, v FROM r WHERE k BETWEEN -100 AND -90 ORDER BY k", nullptr},
      {"SELECT k, v FROM r WHERE k BETWEEN 1390 AND 1399 ORDER BY k", nullptr},
      {"SELECT k, v FROM r WHERE k BETWEEN -500 AND -99 ORDER BY k", nullptr},
      {"SELECT k, v FROM r WHERE k BETWEEN 1399 AND 5000 ORDER BY k", nullptr},
      {"SELECT k, v FROM r WHERE k BETWEEN 2000 AND 3000 ORDER BY k", nullptr},
      {"SELECT k, v FROM r WHERE k BETWEEN 50 AND 40 ORDER BY k", nullptr},
      {"SELECT k, v FROM r WHERE k BETWEEN 77 AND 77 ORDER BY k", nullptr},
      {"SELECT k, v FROM r WHERE k >= 1200 ORDER BY k", nullptr},
      {"SELECT k, v FROM r WHERE k < -80 ORDER BY k", nullptr},
      {"SELECT k, v FROM r WHERE k BETWEEN 100 AND 400 ORDER BY k", nullptr},
      {"SELECT k, v FROM r WHERE k IS NULL", nullptr},
      {"SELECT m, k, v FROM r WHERE m = 4 AND k BETWEEN 0 AND 600 ORDER BY m DESC, k", nullptr},
      {"SELECT m, k, v FROM r WHERE m BETWEEN 2 AND 5 ORDER BY m DESC, k", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ours);
    bool ok = false;
    TRows ours = OurRows(c.Ours, ok);
    ASSERT_TRUE(ok);
    TRows theirs = LiteRows(c.Lite ? c.Lite : c.Ours);
    // The keys in the order asked for; rows of one key in either engine's
    // own order.
    const auto keys = [](const TRows& rows) {
      std::vector<std::string> k;
      for (const auto& row : rows) k.insert(k.end(), row.begin(), row.end() - 1);
      return k;
    };
    EXPECT_EQ(keys(ours), keys(theirs));
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
  }
}

// A range whose bounds decide the rows hands them over as the walk of the
// index meets them: the rows and their order are those of the same walk
// checking a condition on every row (one that always holds), and SQLite's
// rows, for closed and open bounds, bounds at the ends and past them, one
// key repeated, empty ranges, texts, a descending index, TOP, and
// conditions the bounds cover only in part; then for a prepared range run
// again with new bounds while rows are added, deleted (the last record
// moving into the gap) and given other keys.
TEST_F(Differential, RangesDecidedByTheirBoundsGiveTheRowsOfAWalkThatChecksEachRow) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE r (k INTEGER, v INTEGER, s CHAR(6))"));
  ASSERT_TRUE(Both("CREATE INDEX rk ON r (k)"));
  ASSERT_TRUE(Both("CREATE INDEX rv ON r (v DESC)"));
  ASSERT_TRUE(Both("CREATE INDEX rs ON r (s)"));
  const char* texts[] = {"'ab'", "'b'", "'ba'", "NULL", "'q'", "'x z'", "'bcd'", "'B'"};
  ASSERT_EQ(S()->BeginTransaction(), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 1; i <= 1500; ++i) {
    const std::string k = i % 61 == 0 ? "NULL" : std::to_string((i * 7) % 700 - 100);
    const std::string v = i % 43 == 0 ? "NULL" : std::to_string(i % 30);
    ASSERT_TRUE(Both("INSERT INTO r VALUES (" + k + ", " + v + ", " + texts[i % 8] + ")"));
  }
  ASSERT_EQ(S()->EndTransaction(true), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // The keys in the order asked for (the first column); rows of one key in
  // either engine's own order.
  const auto expectLikeSqlite = [&](TRows ours, TRows theirs) {
    std::vector<std::string> a, b;
    for (const auto& row : ours) a.push_back(row.front());
    for (const auto& row : theirs) b.push_back(row.front());
    EXPECT_EQ(a, b);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
  };
  const struct {
    const char* Columns;  // ours; SQLite's without TOP
    const char* Where;
    const char* Order;
    const char* Limit;  // SQLite's spelling of TOP
  } cases[] = {
      {"k, v, s", "k BETWEEN 100 AND 300", "ORDER BY k", ""},
      {"k, v, s", "k > 100 AND k < 300", "ORDER BY k", ""},
      {"k, v", "k >= -100 AND k <= -95", "ORDER BY k", ""},
      {"k, v", "k > 590", "ORDER BY k", ""},
      {"k, v", "k >= 599", "ORDER BY k", ""},
      {"k, v", "k < -99", "ORDER BY k", ""},
      {"k, v", "k BETWEEN -500 AND -101", "ORDER BY k", ""},
      {"k, v", "k BETWEEN 600 AND 900", "ORDER BY k", ""},
      {"k, v, s", "k = 77", "", ""},
      {"k, v", "k BETWEEN 50 AND 40", "ORDER BY k", ""},
      {"k, v", "k > 77 AND k < 78", "ORDER BY k", ""},
      {"s, k, v", "s BETWEEN 'b' AND 'bz'", "ORDER BY s", ""},
      {"s, k", "s > 'ba' AND s <= 'q'", "ORDER BY s", ""},
      {"s, k", "s = 'ab'", "", ""},
      {"v, k", "v BETWEEN 10 AND 20", "ORDER BY v DESC", ""},
      {"v, k", "v > 27", "ORDER BY v DESC", ""},
      {"TOP 7 k, v", "k BETWEEN 0 AND 500", "ORDER BY k", " LIMIT 7"},
      {"TOP 3 k, v", "k = 12", "ORDER BY k", " LIMIT 3"},
      {"k, v, s", "k BETWEEN 100 AND 300 AND v > 20", "ORDER BY k", ""},
      {"k, v", "k >= 100 AND k < 140 AND k <> 120", "ORDER BY k", ""},
      {"k, v, s", "k BETWEEN 100 AND 300 AND v <> 4", "ORDER BY k", ""},
  };
  for (const auto& c : cases) {
    std::string columns = c.Columns;
    const std::string sql = "SELECT " + columns + " FROM r WHERE " + c.Where + " " + c.Order;
    SCOPED_TRACE(sql);
    bool ok = false;
    const TRows ours = OurRows(sql, ok);
    ASSERT_TRUE(ok);
    const TRows checked =
        OurRows("SELECT " + columns + " FROM r WHERE " + c.Where + " AND (v IS NULL OR v IS NOT NULL) " + c.Order, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ours, checked);
    if (columns.rfind("TOP ", 0) == 0) columns = columns.substr(columns.find(' ', 4) + 1);
    expectLikeSqlite(ours, LiteRows("SELECT " + columns + " FROM r WHERE " + c.Where + " " + c.Order + c.Limit));
  }

  TBmxStatement range(S().Session);
  ASSERT_EQ(range.SetText(U("SELECT k, v, s FROM r WHERE k BETWEEN :a AND :b ORDER BY k")), 0);
  range.AddParameter(u"a", 0);
  range.AddParameter(u"b", 0);
  range.SetParamValue(u"a", u"0", 1);
  range.SetParamValue(u"b", u"0", 1);
  ASSERT_EQ(range.Prepare(), 0) << S()->GetServices()->GetLastErrorMsg();
  const char* changes[] = {
      "INSERT INTO r VALUES (150, 1, 'n1')",
      "DELETE FROM r WHERE k = 151",
      "UPDATE r SET k = k + 1 WHERE k BETWEEN 140 AND 160",
      "DELETE FROM r WHERE v = 3",
      "UPDATE r SET k = NULL WHERE k = 200",
  };
  const int bounds[][2] = {{120, 220}, {-100, -90}, {590, 700}, {150, 150}, {300, 250}, {-200, 800}};
  for (std::size_t round = 0; round <= std::size(changes); ++round) {
    if (round > 0) ASSERT_TRUE(Both(changes[round - 1]));
    for (const auto& b : bounds) {
      const std::string a = std::to_string(b[0]), z = std::to_string(b[1]);
      SCOPED_TRACE("round " + std::to_string(round) + ": " + a + " to " + z);
      range.SetParamValue(u"a", U(a), 1);
      range.SetParamValue(u"b", U(z), 1);
      bool ok = false;
      const TRows ours = RunRows(range, 0, "range", ok);
      ASSERT_TRUE(ok);
      expectLikeSqlite(ours, LiteRows("SELECT k, v, s FROM r WHERE k BETWEEN " + a + " AND " + z + " ORDER BY k"));
    }
  }
}

// Texts that differ only in case fall in one group, over a join as over
// one table: an inner join gathered as it runs and a left join of the same
// rows gathered afterwards give the same groups.
TEST_F(Differential, GroupsOfAJoinOverTextsOfEveryCaseMatchTheLeftJoin) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE p (id INTEGER, s CHAR(8))"));
  ASSERT_TRUE(Both("CREATE TABLE q (pid INTEGER, w INTEGER)"));
  ASSERT_TRUE(Both("CREATE INDEX pid ON p (id)"));
  const char* texts[] = {"'ab'", "'AB'", "'Ab'", "'x'", "NULL"};
  for (int i = 1; i <= 40; ++i)
    ASSERT_TRUE(Both("INSERT INTO p VALUES (" + std::to_string(i) + ", " + texts[i % 5] + ")"));
  for (int i = 1; i <= 120; ++i)
    ASSERT_TRUE(Both("INSERT INTO q VALUES (" + std::to_string(i % 40 + 1) + ", " + std::to_string(i) + ")"));
  bool ok = false;
  const TRows inner = OurRows(
      "SELECT p.s, COUNT(*), SUM(q.w), MIN(q.w), MAX(q.w) FROM q INNER JOIN p ON q.pid = p.id GROUP BY p.s", ok);
  ASSERT_TRUE(ok);
  const TRows left = OurRows(
      "SELECT p.s, COUNT(*), SUM(q.w), MIN(q.w), MAX(q.w) FROM q LEFT JOIN p ON q.pid = p.id GROUP BY p.s", ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(inner.size(), 3u);
  EXPECT_EQ(inner, left);
  EXPECT_EQ(inner[1][1], "72");
}

// An UPDATE works out every value of SET from the row as it stood before
// the statement wrote any of its columns: columns swapped, a column set
// from one assigned before it in the list, an indexed column among them,
// then read back through its index.
TEST_F(Differential, UpdateValuesComeFromTheRowBeforeAnyColumnIsWritten) {
  const char* updates[] = {
      "UPDATE t SET a = b, b = a",
      "UPDATE t SET b = NULL, a = b WHERE id > 2",
      "UPDATE t SET a = a + 1, b = a WHERE a IS NOT NULL",
      "UPDATE t SET b = a * 2, a = b + 10 WHERE b BETWEEN 1 AND 3",
  };
  int database = 0;
  for (const char* update : updates) {
    SCOPED_TRACE(update);
    Open(++database);
    ASSERT_TRUE(Both("CREATE TABLE t (id INTEGER, a INTEGER, b INTEGER)"));
    ASSERT_TRUE(Both("CREATE INDEX ta ON t (a)"));
    for (const char* row : {"1, 1, 2", "2, NULL, 3", "3, 2, NULL", "4, 3, 1", "5, 4, 4"})
      ASSERT_TRUE(Both(std::string("INSERT INTO t VALUES (") + row + ")"));
    ASSERT_TRUE(Both(update));
    Compare("SELECT id, a, b FROM t", false);
    for (int a = 0; a <= 4; ++a) Compare("SELECT id FROM t WHERE a = " + std::to_string(a), false);
  }
}

// A join's inner index is searched with a key made from the outer row:
// from the outer column's bytes where both columns store an integer alike,
// from its value otherwise. Every integer width, negative values, NULLs on
// both sides, columns of other widths joined, and the missing side of an
// outer join as the outer row of the next join.
TEST_F(Differential, JoinKeysMadeFromTheOuterRowFindTheRowsTheirValuesFind) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE p (k INTEGER, n SMALLINT, h BIGINT, w INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE q (k INTEGER, n SMALLINT, h BIGINT, w INTEGER)"));
  for (int i = 1; i <= 60; ++i) {
    const auto value = [i](int step, int64_t scale) {
      const int64_t v = (int64_t(i) * step) % 23 - 11;
      return i % 7 == step % 7 ? std::string("NULL") : std::to_string(v * scale);
    };
    ASSERT_TRUE(Both("INSERT INTO p VALUES (" + value(3, 1) + ", " + value(5, 300) + ", " + value(2, 4000000000LL) +
                     ", " + std::to_string(i) + ")"));
    if (i % 3 != 0) {
      ASSERT_TRUE(Both("INSERT INTO q VALUES (" + value(4, 1) + ", " + value(6, 300) + ", " +
                       value(9, 4000000000LL) + ", " + std::to_string(i) + ")"));
    }
  }
  for (const char* index : {"CREATE INDEX qk ON q (k)", "CREATE INDEX qn ON q (n)", "CREATE INDEX qh ON q (h)",
                            "CREATE INDEX qnk ON q (n, k)", "CREATE INDEX pk ON p (k)"}) {
    TBmxStatement statement(S().Session);
    int32_t r = statement.SetText(U(index));
    if (r >= 0) r = statement.Prepare();
    if (r >= 0) r = statement.Execute();
    ASSERT_GE(r, 0) << index << ": " << S()->GetServices()->GetLastErrorMsg();
  }
  for (const char* sql : {
           "SELECT p.w, q.w FROM p INNER JOIN q ON p.k = q.k",
           "SELECT p.w, q.w FROM p INNER JOIN q ON p.n = q.n",
           "SELECT p.w, q.w FROM p INNER JOIN q ON p.h = q.h",
           "SELECT p.w, q.w FROM p INNER JOIN q ON p.n = q.n AND p.k = q.k",
           "SELECT p.w, q.w FROM p INNER JOIN q ON q.k = p.n",
           "SELECT p.w, q.w FROM p INNER JOIN q ON q.n = p.k",
           "SELECT p.w, q.w FROM p INNER JOIN q ON q.h = p.k",
           "SELECT p.w, q.w FROM p LEFT JOIN q ON p.k = q.k",
           "SELECT p.w, q.w FROM p, q WHERE p.h = q.h AND p.w < 40",
           "SELECT a.w, b.w FROM q a INNER JOIN q b ON a.n = b.n",
           "SELECT p.w, q.w, r.w FROM p LEFT JOIN q ON p.w = q.w + 1 LEFT JOIN q r ON q.k = r.k",
           "SELECT p.w, q.w, r.w FROM p INNER JOIN q ON p.k = q.k INNER JOIN p r ON q.k = r.k",
       }) {
    SCOPED_TRACE(sql);
    Compare(sql, false);
  }
}

// Joins on a key the inner index holds once at most (a primary key, a
// unique index, a plain index whose keys all differ, ascending or
// descending, of integers or texts) find the rows of the nested loop, in
// the outer rows' order: outer keys rising, falling, at random, repeated,
// absent and NULL, inner, left and self joins. A prepared join run again
// after the inner table changed (the row found last changed and deleted, a
// missing key added, a plain index given a second row of a key) finds the
// rows of its tables at that run.
TEST_F(Differential, JoinsOnKeysHeldOnceFindTheRowsOfTheNestedLoop) {
  constexpr int kInner = 300, kOuter = 90;
  struct TIndex {
    const char* Name;
    const char* Table;  // p's columns; the key column is c
    const char* Index;  // nullptr: the table's primary key
    bool Text;
    bool Unique;  // refuses a second row of a key
  } indexes[] = {
      {"primary key", "CREATE TABLE p (c INTEGER NOT NULL, v INTEGER, PRIMARY KEY (c))", nullptr, false, true},
      {"unique index", "CREATE TABLE p (c INTEGER, v INTEGER)", "CREATE UNIQUE INDEX pc ON p (c)", false, true},
      {"plain index, keys all different", "CREATE TABLE p (c INTEGER, v INTEGER)", "CREATE INDEX pc ON p (c)", false,
       false},
      {"plain descending index", "CREATE TABLE p (c INTEGER, v INTEGER)", "CREATE INDEX pc ON p (c DESC)", false,
       false},
      {"unique text index", "CREATE TABLE p (c CHAR(8), v INTEGER)", "CREATE UNIQUE INDEX pc ON p (c)", true, true},
      {"plain text index", "CREATE TABLE p (c CHAR(8), v INTEGER)", "CREATE INDEX pc ON p (c)", true, false},
  };
  // Inner keys are the even numbers 2 to 2 * kInner: an odd number, or one
  // past them, is absent; -1 stands for NULL.
  struct TOrder {
    const char* Name;
    int (*Outer)(int j);
  } orders[] = {
      {"rising", [](int j) { return j % 13 == 0 ? -1 : 6 * j; }},
      {"falling", [](int j) { return 2 * kInner + 20 - 7 * j; }},
      {"at random", [](int j) { return j % 11 == 0 ? -1 : int((j * 7919L) % (2 * kInner + 30)); }},
      {"repeated", [](int j) { return j % 4 == 0 ? 2 * kInner : 40 + 2 * (j % 3); }},
  };
  int database = 100;
  for (const TIndex& index : indexes) {
    const auto key = [&](int n) {
      if (n < 0) return std::string("NULL");
      if (!index.Text) return std::to_string(n);
      char text[16];
      std::snprintf(text, sizeof text, "'k%05d'", n);
      return std::string(text);
    };
    for (const TOrder& order : orders) {
      SCOPED_TRACE(std::string(index.Name) + ", outer keys " + order.Name);
      Open(++database);
      ASSERT_TRUE(Both(index.Table));
      ASSERT_TRUE(Both(std::string("CREATE TABLE q (c ") + (index.Text ? "CHAR(8)" : "INTEGER") + ", w INTEGER)"));
      if (index.Index) ASSERT_TRUE(Both(index.Index));
      ASSERT_EQ(S()->BeginTransaction(), 0);
      ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
      // The inner rows in no order of their keys.
      for (int i = 1; i <= kInner; ++i)
        ASSERT_TRUE(Both("INSERT INTO p VALUES (" + key(2 * ((i * 37) % kInner + 1)) + ", " + std::to_string(i) + ")"));
      for (int j = 1; j <= kOuter; ++j)
        ASSERT_TRUE(Both("INSERT INTO q VALUES (" + key(order.Outer(j)) + ", " + std::to_string(j) + ")"));
      ASSERT_EQ(S()->EndTransaction(true), 0);
      ASSERT_EQ(sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      // The nested loop: the outer rows in their order, each with its row.
      const std::string inner = "SELECT q.w, p.v FROM q INNER JOIN p ON q.c = p.c";
      bool ok = false;
      EXPECT_EQ(OurRows(inner, ok), LiteRows(inner + " ORDER BY q.w"));
      EXPECT_TRUE(ok);
      for (const char* sql : {"SELECT q.w, p.v FROM q LEFT JOIN p ON q.c = p.c",
                              "SELECT a.v, b.v FROM p a INNER JOIN p b ON a.c = b.c",
                              "SELECT q.w, p.v FROM q, p WHERE p.c = q.c AND p.v > 100"}) {
        SCOPED_TRACE(sql);
        Compare(sql, false);
      }
      // The outer row read last and the inner row it found.
      int last = kOuter;
      while (order.Outer(last) < 0 || order.Outer(last) % 2 != 0 || order.Outer(last) > 2 * kInner) --last;
      const std::string found = key(order.Outer(last));
      std::vector<std::string> changes = {
          "UPDATE p SET v = v + 1000 WHERE c = " + found,
          "DELETE FROM p WHERE c = " + found,
          "INSERT INTO p VALUES (" + key(order.Outer(last)) + ", 5000)",
          "INSERT INTO p VALUES (" + key(2 * kInner + 2) + ", 5001)",
          "UPDATE p SET c = " + key(1) + " WHERE v = 7",
      };
      // A plain index given a second row of a key by a change of a row's
      // key, then by new rows.
      if (!index.Unique) {
        changes.push_back("UPDATE p SET c = " + found + " WHERE v = 9");
        changes.push_back("INSERT INTO p SELECT c, v + 10000 FROM p WHERE v BETWEEN 20 AND 200");
      }
      TBmxStatement statement(S().Session);
      ASSERT_GE(statement.SetText(U(inner)), 0);
      ASSERT_GE(statement.Prepare(), 0) << S()->GetServices()->GetLastErrorMsg();
      for (const std::string& change : changes) {
        SCOPED_TRACE(change);
        ASSERT_TRUE(Both(change));
        TRows ours = RunRows(statement, 0, inner, ok);
        ASSERT_TRUE(ok);
        TRows theirs = LiteRows(inner);
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        EXPECT_EQ(ours, theirs);
      }
    }
  }
}

// A join prepared once and run again after its tables changed: each run
// finds the rows the values of that run find, keys of outer rows that
// became NULL or changed, inner rows added and deleted, an outer table
// that got an index of its own.
TEST_F(Differential, AJoinRunAgainFindsTheRowsOfTheTablesAsTheyAreAtThatRun) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE p (k INTEGER, n SMALLINT, w INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE q (k INTEGER, n SMALLINT, w INTEGER)"));
  for (int i = 1; i <= 40; ++i) {
    ASSERT_TRUE(Both("INSERT INTO p VALUES (" + (i % 9 == 0 ? std::string("NULL") : std::to_string(i % 17)) + ", " +
                     std::to_string(i % 5) + ", " + std::to_string(i) + ")"));
    ASSERT_TRUE(Both("INSERT INTO q VALUES (" + std::to_string((i * 7) % 23) + ", " + std::to_string(i % 4) + ", " +
                     std::to_string(100 + i) + ")"));
  }
  ASSERT_TRUE(Both("CREATE INDEX qk ON q (k)"));
  ASSERT_TRUE(Both("CREATE INDEX qnk ON q (n, k)"));
  const std::vector<std::string> joins = {
      "SELECT p.w, q.w FROM p INNER JOIN q ON p.k = q.k",
      "SELECT p.w, q.w FROM p LEFT JOIN q ON p.k = q.k",
      "SELECT p.w, q.w FROM p INNER JOIN q ON p.n = q.n AND p.k = q.k",
  };
  std::vector<std::unique_ptr<TBmxStatement>> statements;
  for (const std::string& sql : joins) {
    statements.push_back(std::make_unique<TBmxStatement>(S().Session));
    ASSERT_GE(statements.back()->SetText(U(sql)), 0);
    ASSERT_GE(statements.back()->Prepare(), 0) << sql << ": " << S()->GetServices()->GetLastErrorMsg();
  }
  const auto runAll = [&](const std::string& after) {
    for (std::size_t j = 0; j < joins.size(); ++j) {
      SCOPED_TRACE(after + " / " + joins[j]);
      bool ok = false;
      TRows ours = RunRows(*statements[j], 0, joins[j], ok);
      ASSERT_TRUE(ok);
      TRows theirs = LiteRows(joins[j]);
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(ours, theirs);
    }
  };
  runAll("first run");
  for (const char* change : {
           "UPDATE p SET k = NULL WHERE w BETWEEN 10 AND 16",
           "UPDATE p SET k = k + 1",
           "INSERT INTO q VALUES (5, 1, 200)",
           "INSERT INTO q VALUES (NULL, 2, 201)",
           "DELETE FROM q WHERE w BETWEEN 110 AND 125",
           "UPDATE p SET k = w WHERE k IS NULL",
           "CREATE INDEX pk ON p (k)",
           "DELETE FROM p WHERE w > 30",
       }) {
    ASSERT_TRUE(Both(change));
    runAll(change);
  }
}

TEST_F(Differential, PlannerCasesOnEngineTables) {
  Open(0);
  // The case texts are not SQLite's: LIKE is case-sensitive here.
  ASSERT_EQ(sqlite3_exec(Lite, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr), SQLITE_OK);
  const char* texts[] = {"'apple'", "'Apricot'", "'banana'", "'apex'", "'cherry'", "NULL", "'ap%x'", "'Banana'"};
  const char* names[] = {"A", "B", "C"};
  for (int r = 0; r < 3; ++r) {
    ASSERT_TRUE(Both(std::string("CREATE TABLE ") + names[r] + " (K INTEGER, V INTEGER" +
                     (r < 2 ? ", S CHAR(12))" : ")")));
    for (int i = 0; i < 12; ++i) {
      const int k = (i * 7 + r) % 6, v = (i * 5 + 3 * r) % 11;
      std::string row = std::string("INSERT INTO ") + names[r] + " VALUES (" + (k == 5 ? "NULL" : std::to_string(k)) +
                        ", " + (v == 10 ? "NULL" : std::to_string(v));
      if (r < 2) row += std::string(", ") + texts[(i + r) % 8];
      ASSERT_TRUE(Both(row + ")"));
    }
  }
  for (const char* index : {"CREATE INDEX ByK ON A (K)", "CREATE INDEX ByVK ON A (V, K)", "CREATE INDEX ByK ON B (K)",
                            "CREATE INDEX ByKSVDown ON B (K, S, V DESC)"}) {
    TBmxStatement statement(S().Session);
    int32_t r = statement.SetText(U(index));
    if (r >= 0) r = statement.Prepare();
    if (r >= 0) r = statement.Execute();
    ASSERT_GE(r, 0) << index << ": " << S()->GetServices()->GetLastErrorMsg();
  }
  const std::vector<std::string> queries = testing::PlannerCaseQueries();
  ASSERT_FALSE(queries.empty());
  for (std::string sql : queries) {
    // The columns of every table named, in the order named: "*" over a
    // join orders them by the context here.
    std::string columns, word;
    std::istringstream words(sql);
    bool table = false;
    while (words >> word) {
      const bool listed = word.back() == ',';
      const std::string name = listed ? word.substr(0, word.size() - 1) : word;
      if (table && (name == "A" || name == "B" || name == "C")) {
        if (columns.find(name + ".K") == std::string::npos)
          columns += (columns.empty() ? "" : ", ") + name + ".K, " + name + ".V" + (name == "C" ? "" : ", " + name + ".S");
        table = listed;
        continue;
      }
      table = word == "FROM" || word == "JOIN";
    }
    ASSERT_FALSE(columns.empty()) << sql;
    sql.replace(sql.find('*'), 1, columns);
    SCOPED_TRACE(sql);
    Compare(sql, false);
  }
}

// A prepared join run again after another session changed the inner table
// finds the rows as they are now: the inner lookups and record reads that
// go without a lock of their own inside the statement's read learn of the
// change through it. Inner tables on an index whose keys are all distinct
// (looked up one by one) and on one with repeated keys; inner, left and
// self joins; absent, NULL and repeated outer keys; changes that add a
// repeated key, move keys, take them to NULL and delete rows. Between the
// runs this session holds no lock of the tables.
TEST_F(Differential, APreparedJoinRunAfterAnotherSessionChangedItsInnerTableFindsTheRowsAsTheyAreNow) {
  Open(0);
  ASSERT_TRUE(Both("CREATE TABLE p (id INTEGER, v INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE r (k INTEGER, x INTEGER)"));
  ASSERT_TRUE(Both("CREATE TABLE q (pid INTEGER, w INTEGER)"));
  ASSERT_TRUE(Both("CREATE INDEX pid ON p (id)"));
  ASSERT_TRUE(Both("CREATE INDEX rk ON r (k)"));
  for (int i = 1; i <= 40; ++i) {
    ASSERT_TRUE(Both("INSERT INTO p VALUES (" + std::to_string(i) + ", " + std::to_string(i * 10) + ")"));
    ASSERT_TRUE(Both("INSERT INTO r VALUES (" + (i % 9 == 0 ? std::string("NULL") : std::to_string(i % 12)) + ", " +
                     std::to_string(i) + ")"));
  }
  // Outer keys: present, repeated, absent (0, 45) and NULL.
  for (int i = 1; i <= 30; ++i)
    ASSERT_TRUE(Both("INSERT INTO q VALUES (" + (i % 8 == 0 ? std::string("NULL") : std::to_string(i * 7 % 46)) + ", " +
                     std::to_string(i) + ")"));
  TDbSession other{Manager};
  ASSERT_EQ(other.Open(Dir / "db0"), 0);
  const auto change = [&](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(Lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    TBmxStatement statement(other.Session);
    int32_t r = statement.SetText(U(sql));
    if (r >= 0) r = statement.Prepare();
    if (r >= 0) r = statement.Execute();
    ASSERT_GE(r, 0) << other->GetServices()->GetLastErrorMsg() << "\n" << sql;
  };
  const struct {
    const char* Sql;
    std::vector<const char*> Changes;
  } cases[] = {
      {"SELECT q.w, p.v FROM q INNER JOIN p ON q.pid = p.id",
       {"UPDATE p SET v = v + 1000 WHERE id = 7 OR id = 14", "INSERT INTO p VALUES (14, 5)",
        "DELETE FROM p WHERE id = 21", "UPDATE p SET id = 45 WHERE id = 35", "UPDATE p SET id = NULL WHERE id = 28"}},
      {"SELECT q.w, p.v FROM q LEFT JOIN p ON q.pid = p.id",
       {"DELETE FROM p WHERE id < 10", "INSERT INTO p VALUES (0, 1)", "UPDATE p SET v = NULL WHERE id = 42"}},
      {"SELECT q.w, r.x FROM q INNER JOIN r ON q.pid = r.k",
       {"UPDATE r SET x = x + 500 WHERE k = 7", "DELETE FROM r WHERE k = 2", "UPDATE r SET k = 2 WHERE k IS NULL"}},
      {"SELECT q.w, r.x FROM q LEFT JOIN r ON q.pid = r.k", {"UPDATE r SET k = NULL WHERE k = 11"}},
      {"SELECT a.v, b.v FROM p a INNER JOIN p b ON a.id = b.id", {"INSERT INTO p VALUES (3, 33)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    TBmxStatement statement(S().Session);
    int32_t r = statement.SetText(U(c.Sql));
    if (r >= 0) r = statement.Prepare();
    ASSERT_GE(r, 0);
    const auto expectSame = [&] {
      bool ok = false;
      TRows ours = RunRows(statement, 0, c.Sql, ok);
      ASSERT_TRUE(ok);
      TRows theirs = LiteRows(c.Sql);
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(ours, theirs);
    };
    expectSame();
    for (const char* sql : c.Changes) {
      SCOPED_TRACE(sql);
      for (const char* table : {"p", "q", "r"}) {
        const int16_t slot = S()->TryOpenTable(platform::AnsiToWide(table), u"", 0xF8FF, true, false);
        ASSERT_GT(slot, 0);
        EXPECT_EQ(S().Table(slot)->CountReadLocks(), 0) << table;
        EXPECT_EQ(S().Table(slot)->CountWriteLocks(), 0) << table;
      }
      change(sql);
      expectSame();
    }
  }
  // Inside a transaction of this session, whose locks cover every read of
  // the joins: its own changes are found, and so is the state after they
  // are taken back.
  ASSERT_EQ(S()->BeginTransaction(), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(Both("UPDATE p SET v = v + 7 WHERE id > 20"));
  ASSERT_TRUE(Both("DELETE FROM r WHERE k = 5"));
  ASSERT_TRUE(Both("INSERT INTO p VALUES (22, 220)"));
  for (const auto& c : cases) Compare(c.Sql, false);
  EXPECT_EQ(S()->EndTransaction(false), 0);
  ASSERT_EQ(sqlite3_exec(Lite, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  for (const auto& c : cases) Compare(c.Sql, false);
}

}  // namespace
}  // namespace brenmox::bmxsql

