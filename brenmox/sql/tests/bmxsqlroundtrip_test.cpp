// Statements parse, give their SQL text, and that text parses to the same
// tree: a corpus of hand-written statements and statements generated from
// the grammar. SQL_ROUNDTRIP_ROUNDS raises the number of generated ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "brenmox/sql/tests/bmxsqltestsupport.h"

namespace brenmox::bmxsql {
namespace {

using testing::RoundTripDifference;
using testing::U;

TEST(SqlRoundTrip, CorpusStatementsReadBackToTheSameTree) {
  // Literals that follow one another without a comma are joined into one statement, so a comma
  // lost between two entries would silently merge them. An entry may also hold several statements
  // parted by semicolons, as the last one does.
  const char* corpus[] = {
      "SELECT * FROM t",
      "SELECT a, b x, c AS \"y z\", t.*, d AS p.q FROM t",
      "SELECT TOP 5 DISTINCT a FROM t WHERE a > 1 ORDER BY a DESC, t.b",
      "SELECT a FROM t x, u y WHERE x.k = y.k",
      "SELECT * FROM a INNER JOIN b ON a.x = b.x LEFT OUTER JOIN c ON b.y = c.y AND c.z IS NULL",
      "SELECT * FROM a JOIN (b RIGHT JOIN c ON b.x = c.x) ON a.x = b.x",
      "SELECT * FROM a FULL JOIN b ON a.x = b.x OR a.x IS NULL AND b.x IS NULL",
      "SELECT * FROM a UNION ALL SELECT * FROM b EXCEPT CORRESPONDING BY (x, t.y) SELECT * FROM c",
      "SELECT * FROM a INTERSECT ALL CORRESPONDING SELECT * FROM b",
      "(SELECT a FROM x UNION SELECT a FROM y)",
      "TABLE t",
      "SELECT g, COUNT(*), SUM(v), AVG(v), MIN(v), MAX(v), FIRST(v), LAST(v), MAXN(v, 3) FROM t GROUP BY g "
      "RASTER FROM 1 TO 10 STEP 2 HAVING COUNT(*) > 1",
      "SELECT COUNT(x), COUNT(1), COUNT(5) FROM t",
      "SELECT 'It''s', \"col\"\"q\", [a b], $x, 'a{b}*?', \"{c}\" FROM \"my table\"",
      "SELECT a - -b + +c * d / e DIV f MOD g, (a + b) * c, a || 'x' FROM t",
      "SELECT 12:30, 31.12.2004, 1.1.2004_12:30, 1.5e3, 4.25, 0, DATE '2004-12-31', TIME '12:30', TIMESTAMP '1.1.2000 8:00' "
      "FROM t",
      "SELECT TRUE, false, NULL, -NULL, nUlL FROM t",
      "SELECT a FROM t WHERE a BETWEEN 1 AND 5 AND NOT b IN (1, 2, NULL) OR c LIKE 'x#%' ESCAPE '#' OR d HAS 'y'",
      "SELECT a FROM t WHERE a NOT BETWEEN 1 AND 5 AND b NOT LIKE 'a_' AND NOT (c = 1 OR d <> 2)",
      "SELECT a FROM t WHERE a IS NOT NULL AND NOT a IS NULL AND a != b AND a <= b AND a >= b AND a < b",
      "SELECT a FROM t WHERE EXISTS (SELECT * FROM s WHERE s.k = t.k) AND NOT EXISTS (SELECT 1 FROM u)",
      "SELECT a FROM t WHERE a IN (SELECT x FROM s) AND a NOT IN (SELECT x FROM s ORDER BY x)",
      "SELECT a FROM t WHERE a = ANY (SELECT x FROM s) AND a > ALL (SELECT x FROM s) AND a < SOME (SELECT y FROM s)",
      "SELECT a FROM t WHERE CONTAINS('word' IN *) AND NOT CONTAINS(:p IN t.*)",
      "SELECT CASE WHEN a > 1 THEN 'x' WHEN a > 0 THEN 'y' ELSE 'z' END, -CASE b WHEN 1 THEN 2 END FROM t",
      "SELECT CASE a WHEN 1 THEN 'one' WHEN 2 THEN 'two' END FROM t",
      "SELECT EXTRACT(YEAR FROM d), EXTRACT(weekdayname FROM d), EXTRACT(MILLISECOND FROM d) FROM t",
      "SELECT SUBSTRING(s FROM 2 FOR 3), SUBSTRING(s FROM 2), TRIM(s), TRIM(LEADING 'x' FROM s), "
      "TRIM(TRAILING FROM s), TRIM(BOTH 'a' || 'b' FROM s) FROM t",
      "SELECT CAST(a AS VARCHAR(3)), CAST(a AS DECIMAL), CAST(a AS DOUBLE PRECISION(8)), CAST(a AS TIME(2)), "
      "CAST(a AS INTEGER NOT NULL), CAST(a AS ENUM(x, y)) FROM t",
      "SELECT PICK(a FROM b > 1 OR c IS NULL) FROM t",
      "SELECT UPPER(s), LOWER(s), LEN(s), CHAR_LENGTH(s), CEILING(x), FLOOR(x), LOG(x), EXP(x), FRAC(x), INT(x), "
      "SIN(x), COS(x), ARCTAN(x), SQRT(x), MAKEDATEX(2004, 1, 2), MAKETIMEX(1, 2, 3, 4), "
      "MAKEDATETIMEX(1, 2, 3, 4, 5, 6, 7), FULLTEXTRANK(a, b), CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP FROM t",
      "SELECT Abs(x), Round(x, 2), Today, Str(x, 10, 2, '', '', ''), CurrentRecordId(orders), Ascii('a') FROM t",
      "SELECT [c:\\data\\cust.dat].name, \"x.y\", \"a\\b\".c FROM cust",
      "SELECT a FROM t WHERE a = :name AND b = :other",
      "INSERT INTO t (a, \"b c\") VALUES (1, 'x')",
      "INSERT INTO t VALUES (, 1, NULL, 'x')",
      "INSERT INTO t SELECT * FROM s WHERE a > 1",
      "INSERT INTO t (a) VALUES SELECT x FROM s",
      "UPDATE t SET a = 1, b = b + 1 WHERE c = 'x'",
      "DELETE FROM t WHERE a = 1 OR b IS NULL",
      "DELETE FROM \"odd name\"",
      "CREATE TABLE t (a CHAR(10) NOT NULL DEFAULT 'x', b INTEGER, c DECIMAL(6), d TIME, e AUTOINC('[a]-[b]', 5) "
      "UNIQUE, f LINK(parent), g ENUM(red, green), h BOOLEAN NOT NULL, i LONGVARCHAR, j GUID DEFAULT NULL)",
      "CREATE TABLE t LEVEL 5 ENCRYPTION Blowfish PASSWORD 'secret' LANGUAGE 'de' (a INTEGER, CONSTRAINT c1 CHECK "
      "(a > 0), FOREIGN KEY (a) REFERENCES p (x) ON DELETE CASCADE ON UPDATE NO ACTION, CONSTRAINT pk PRIMARY KEY "
      "(a), UNIQUE (a))",
      "CREATE TABLE t ()",
      "ALTER TABLE t LEVEL 5 ADD c INTEGER, DROP d, RENAME e TO f, MODIFY g SMALLINT DEFAULT 1, DROP CONSTRAINT k, "
      "ADD CONSTRAINT c2 CHECK (c < 10), ADD UNIQUE (c)",
      "CREATE UNIQUE INDEX i ON t (a, b DESC, t.c ASC)",
      "CREATE FULLTEXTINDEX f ON t (x, y) DICTIONARY d CREATE UPDATE",
      "UPDATE INDEX t.*; UPDATE FULLTEXTINDEX t.f; DROP INDEX t.i; DROP TABLE t",
  };
  // An empty result stands for no difference. The expectation lets the loop go on after a
  // mismatch, while an exception from the call would leave the test at that entry.
  for (const char* text : corpus) EXPECT_EQ(RoundTripDifference(U(text)), "") << text;
}

TEST(SqlRoundTrip, NumbersWithTheLocalSeparatorReadBack) {
  testing::TParseOptions local{false, true};
  // A comma with a digit right behind it belongs to the number under this option, so "1,5, 2" is
  // two values and "1,2,3" scans as one number token. The written SQL must keep a blank after a
  // comma that parts two numbers, or 1 and 2 would come back as the number 1,2.
  for (const char* text : {"SELECT 1,5, 2 FROM t WHERE a IN (1, 2,5, 3)", "SELECT 1,2,3 FROM t"})
    EXPECT_EQ(RoundTripDifference(U(text), local), "") << text;
}

TEST(SqlRoundTrip, PositionalParametersKeepTheirNumbers) {
  testing::TParseOptions positional{true, false};
  // A ? has no name and takes its number from its place in the text, so the tree reads back alike
  // only if the written SQL keeps the parameters in the order in which they were read.
  for (const char* text : {"SELECT ? FROM t WHERE a = ? AND b BETWEEN ? AND ?",
                           "SELECT CASE ? WHEN 1 THEN ? END, CASE WHEN ? = 1 THEN 1 WHEN ? = 2 THEN 2 END FROM t",
                           "INSERT INTO t VALUES (?, ?); UPDATE t SET a = ? WHERE b = ?"})
    EXPECT_EQ(RoundTripDifference(U(text), positional), "") << text;
}

// A random statement of the grammar.
class TStatementGenerator {
public:
  // The seed fixes the sequence that all choices draw from. The order in which the operands of +
  // are evaluated is left to the compiler, so the same seed may spell another statement in another
  // build.
  explicit TStatementGenerator(uint32_t seed) : Random(seed) {}

  std::string Statement() {
    // Draws 4 to 7 fall to the default, so half of the statements are queries and each of the
    // other four kinds gets one in eight.
    switch (Pick(8)) {
      case 0: return "INSERT INTO " + Name() + " (" + Column() + ", " + Column() + ") VALUES (" + Value(2) + ", " +
                     Value(2) + ")";
      case 1: return "UPDATE " + Name() + " SET " + Column() + " = " + Value(3) + Where();
      case 2: return "DELETE FROM " + Name() + Where();
      case 3: return "CREATE TABLE " + Name() + " (" + Name() + " INTEGER, " + Name() + " CHAR(" +
                     std::to_string(1 + Pick(40)) + ") NOT NULL DEFAULT " + Value(1) + ", CHECK (" + Condition(2) +
                     "))";
      default: return Query(2);
    }
  }

private:
  // Gives 0 to n - 1. n must be above zero, since a remainder by zero is undefined; taking it
  // unsigned keeps a large draw from turning negative.
  int Pick(int n) { return int(Random() % uint32_t(n)); }

  std::string Name() {
    // The entries are spliced in as they stand, so a name that needs quotes has to carry them
    // here. The dot in "a.b" must stay inside one name and not become a qualifier when the text is
    // read back.
    static const char* names[] = {"a", "b", "price", "t1", "x_y", "\"with space\"", "\"it\"\"s\"", "[br{ace}]",
                                  "\"sel*ect?\"", "\"Date\"", "$dollar", "\"\u00e4rger\"", "\"a.b\""};
    return names[Pick(int(std::size(names)))];
  }

  // The qualifier is drawn without regard to the tables of the statement, so the result can be
  // expected to parse but not to name real columns.
  std::string Column() { return Pick(3) == 0 ? Name() + "." + Name() : Name(); }

  std::string Literal() {
    // Conditions put these after LIKE and HAS and into IN lists, and a simple CASE puts them after
    // WHEN, so "a LIKE 42" comes up. A new entry has to parse in all those places.
    static const char* literals[] = {"0", "42", "4.5", "1.5e3", "'x'", "'It''s'", "'a{b}'", "'*?%_'", "''",
                                     "TRUE", "FALSE", "NULL", "DATE '2004-12-31'", "TIME '12:30'", "31.12.2004",
                                     "12:30", "TIMESTAMP '1.1.2000_8:00'", ":p", ":Q2"};
    return literals[Pick(int(std::size(literals)))];
  }

  // Nested values and conditions get depth - 1, and at depth 0 a value ends in a literal or a
  // column.
  std::string Value(int depth) {
    if (depth <= 0) return Pick(2) ? Literal() : Column();
    switch (Pick(12)) {
      case 0: return Value(depth - 1) + " + " + Value(depth - 1);
      // The blanks are needed: "a-b" scans as one identifier, and a minus directly before an
      // operand such as "-b" would make "--", which opens a comment.
      case 1: return Value(depth - 1) + " - " + Value(depth - 1);
      // Operands are joined without brackets, so the grouping is left to the parser. With the
      // operands "a + b", "c" and "d" the text is "a + b * c / d", where the product takes b and
      // not the sum.
      case 2: return Value(depth - 1) + " * " + Value(depth - 1) + " / " + Value(depth - 1);
      case 3: return Value(depth - 1) + " DIV " + Value(depth - 1) + " MOD " + Value(depth - 1);
      case 4: return "(" + Value(depth - 1) + ")";
      case 5: return "CASE WHEN " + Condition(depth - 1) + " THEN " + Value(depth - 1) + " ELSE " + Value(depth - 1) +
                     " END";
      case 6: return "CASE " + Value(depth - 1) + " WHEN " + Literal() + " THEN " + Value(depth - 1) + " END";
      case 7: {
        // SUM and MAX may land anywhere a value may, even as SUM(MAX(a)), because the statements
        // are parsed and not computed.
        static const char* functions[] = {"UPPER", "LOWER", "SUM", "MAX", "CEILING", "LEN", "Abs", "Upper"};
        return std::string(functions[Pick(int(std::size(functions)))]) + "(" + Value(depth - 1) + ")";
      }
      case 8: return "SUBSTRING(" + Value(depth - 1) + " FROM " + Value(depth - 1) + ")";
      // The character to trim is optional in the grammar, so half of the draws leave it out and
      // give "TRIM(LEADING FROM ...)".
      case 9: return "TRIM(LEADING " + std::string(Pick(2) ? "'x' " : "") + "FROM " + Value(depth - 1) + ")";
      case 10: return "CAST(" + Value(depth - 1) + " AS VARCHAR(" + std::to_string(Pick(20)) + "))";
      default: return Pick(2) ? Literal() : "-" + Column();
    }
  }

  // Depth limits brackets, subqueries and the AND/OR chain, but not strictly the nesting of
  // values: at depth 0 the first two cases still ask for Value(1), whose CASE WHEN can lead back
  // here. One such loop has a chance of 1/12 times 2/9, that is 1/54, so the recursion soon dies
  // out.
  std::string Condition(int depth) {
    // Value returns at least one character in each of its branches, so reading left[0] below is
    // valid. A leading bracket can come up only at depth 1, from the bracketed case.
    std::string left = Value(depth > 0 ? 1 : 0);
    // A predicate cannot start with a bracket: that opens a condition.
    if (left[0] == '(') left = "+" + left;
    std::string p;
    // The last three cases go down to depth - 1, so depth 0 draws from the first nine and cannot
    // open a bracket or a subquery.
    switch (Pick(depth > 0 ? 12 : 9)) {
      case 0: p = left + " = " + Value(1); break;
      case 1: p = left + " <> " + Value(1); break;
      case 2: p = left + " BETWEEN " + Value(0) + " AND " + Value(0); break;
      case 3: p = left + " IN (" + Literal() + ", " + Literal() + ")"; break;
      case 4: p = left + " LIKE " + Literal() + (Pick(2) ? " ESCAPE '#'" : ""); break;
      case 5: p = left + " IS NULL"; break;
      case 6: p = left + " IS NOT NULL"; break;
      case 7: p = left + " HAS " + Literal(); break;
      case 8: p = left + " >= " + Value(0); break;
      case 9: p = "(" + Condition(depth - 1) + ")"; break;
      case 10: p = "EXISTS (" + Query(depth - 1) + ")"; break;
      default: p = left + " IN (" + Query(depth - 1) + ")"; break;
    }
    // NOT is put on before a second condition is appended, so it stands in front of this predicate
    // and not around the whole chain.
    if (Pick(4) == 0) p = "NOT " + p;
    // The chain has no brackets, so AND and OR mix by precedence as in "a = 1 OR b = 2 AND c = 3".
    // From depth 2 at most three predicates are joined on one level, as depth 0 appends nothing.
    if (depth > 0 && Pick(3) == 0) p += (Pick(2) ? " AND " : " OR ") + Condition(depth - 1);
    return p;
  }

  // The leading blank is part of the result, so callers can append it directly; half of the time
  // it is empty.
  std::string Where() { return Pick(2) ? " WHERE " + Condition(2) : ""; }

  std::string Reference(int depth) {
    std::string r = Name() + (Pick(2) ? " " + Name() : "");
    if (depth > 0 && Pick(3) == 0) {
      static const char* joins[] = {" JOIN ", " INNER JOIN ", " LEFT JOIN ", " RIGHT OUTER JOIN ", " FULL JOIN "};
      // The joined side may itself hold a join, and no brackets are set: "a JOIN b JOIN c ON x ON
      // y" gives the first ON to the inner join and the second to the outer one. Condition(0)
      // keeps subqueries out of ON.
      r += joins[Pick(int(std::size(joins)))] + Reference(depth - 1) + " ON " + Condition(0);
    }
    return r;
  }

  std::string Select(int depth) {
    std::string s = "SELECT ";
    if (Pick(4) == 0) s += "TOP " + std::to_string(1 + Pick(9)) + " ";
    if (Pick(4) == 0) s += "DISTINCT ";
    if (Pick(5) == 0) {
      s += "*";
    } else {
      const int n = 1 + Pick(3);
      for (int i = 0; i < n; ++i) {
        if (i) s += ", ";
        // The alias belongs to the value branch alone, so "t.*" is not followed by AS.
        s += Pick(6) == 0 ? Name() + ".*" : Value(depth) + (Pick(3) == 0 ? " AS " + Name() : "");
      }
    }
    s += " FROM " + Reference(depth);
    if (Pick(3) == 0) s += ", " + Reference(0);
    if (Pick(2)) s += " WHERE " + Condition(depth);
    // RASTER and HAVING are drawn inside this branch because they are generated only as parts of a
    // GROUP BY.
    if (Pick(4) == 0) {
      s += " GROUP BY " + Column();
      if (Pick(3) == 0) s += " RASTER FROM 1 TO 10 STEP 1";
      if (Pick(2)) s += " HAVING COUNT(*) > 1";
    }
    return s;
  }

  std::string Query(int depth) {
    std::string q = Select(depth);
    if (depth > 0 && Pick(4) == 0) {
      static const char* ops[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT "};
      q += ops[Pick(int(std::size(ops)))] + Select(depth - 1);
    }
    // ORDER BY comes after the set operation, so it closes the whole query and does not stand
    // between the two SELECTs.
    if (Pick(3) == 0) q += " ORDER BY " + Column() + (Pick(2) ? " DESC" : "");
    return q;
  }

  // Each draw advances this state, so adding or removing a Pick changes what the existing seeds
  // generate.
  std::mt19937 Random;
};

TEST(SqlRoundTrip, GeneratedStatementsReadBackToTheSameTree) {
  int rounds = 400;
  // atoi gives 0 for text that is not a number, and then no statement is generated.
  if (const char* env = std::getenv("SQL_ROUNDTRIP_ROUNDS")) rounds = std::atoi(env);
  for (int seed = 1; seed <= rounds; ++seed) {
    // A new generator for each seed makes a failing statement repeatable without running the
    // rounds before it.
    TStatementGenerator generator{uint32_t(seed)};
    const std::string text = generator.Statement();
    std::string difference;
    // An exception becomes the difference of its own statement, so it is reported with seed and
    // text and the later seeds still run.
    try {
      difference = RoundTripDifference(U(text));
    } catch (const std::exception& e) {
      difference = std::string("does not parse: ") + e.what();
    }
    EXPECT_EQ(difference, "") << "seed " << seed << ": " << text;
  }
}

}  // namespace
}  // namespace brenmox::bmxsql
