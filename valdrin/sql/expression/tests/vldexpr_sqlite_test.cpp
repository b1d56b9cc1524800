// Generated scalar expressions over integers and texts, on which this
// dialect and SQLite agree by definition, evaluated by both: arithmetic
// without overflow, division by small positive integers, comparisons,
// BETWEEN and IN without nulls, both forms of CASE, COALESCE,
// UPPER, LOWER, LENGTH, SUBSTRING, TRIM and ||. Every subexpression is in
// parentheses, since the two dialects rank || and + differently.
//
// The generator knows the value of what it builds, so it keeps away from
// what the dialects define differently: empty texts (null here), texts of
// mixed case ordered by < (collation order against byte order), blanks
// other than spaces for TRIM. VLD_SQLITE_ROUNDS sets a longer run by hand,
// VLD_SQLITE_SEED another seed (a failure names the expression).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "valdrin/sql/expression/tests/vldsqltestsupport.h"

namespace valdrin {
namespace {

struct Generated {
  std::string Text;  // the expression
  bool IsText;
  int64_t Number = 0;
  std::string String;
};

class Generator {
public:
  explicit Generator(uint32_t Seed) : Random(Seed) {}

  Generated Integer(int depth) {
    if (depth <= 0 || Pick(4) == 0) {
      const int64_t n = Pick(60);
      return {std::to_string(n), false, n, {}};
    }
    switch (Pick(8)) {
      case 0: {
        Generated a = Integer(depth - 1), b = Integer(depth - 1);
        return {"(" + a.Text + " + " + b.Text + ")", false, a.Number + b.Number, {}};
      }
      case 1: {
        Generated a = Integer(depth - 1), b = Integer(depth - 1);
        return {"(" + a.Text + " - " + b.Text + ")", false, a.Number - b.Number, {}};
      }
      case 2: {
        // Small factors keep products far from any overflow.
        Generated a = Integer(depth - 1);
        const int64_t f = Pick(7);
        return {"(" + a.Text + " * " + std::to_string(f) + ")", false, a.Number * f, {}};
      }
      case 3: {
        Generated t = Text(depth - 1);
        return {"LENGTH(" + t.Text + ")", false, static_cast<int64_t>(t.String.size()), {}};
      }
      case 4: {
        std::string condition;
        const bool c = Condition(depth - 1, condition);
        Generated a = Integer(depth - 1), b = Integer(depth - 1);
        return {"(CASE WHEN " + condition + " THEN " + a.Text + " ELSE " + b.Text + " END)", false,
                c ? a.Number : b.Number, {}};
      }
      case 6: {
        // Division of integers cuts toward zero, of negatives too.
        Generated a = Integer(depth - 1);
        const int64_t d = 1 + Pick(5);
        return {"(" + a.Text + " / " + std::to_string(d) + ")", false, a.Number / d, {}};
      }
      case 7: {
        // The simple CASE: the first WHEN equal to the operand, else the
        // ELSE.
        Generated x = Integer(depth - 1), w1 = Pick(2) ? x : Integer(depth - 1), w2 = Integer(depth - 1);
        Generated r1 = Integer(depth - 1), r2 = Integer(depth - 1), r3 = Integer(depth - 1);
        const int64_t v = x.Number == w1.Number ? r1.Number : x.Number == w2.Number ? r2.Number : r3.Number;
        return {"(CASE " + x.Text + " WHEN " + w1.Text + " THEN " + r1.Text + " WHEN " + w2.Text + " THEN " + r2.Text +
                    " ELSE " + r3.Text + " END)",
                false, v, {}};
      }
      default: {
        Generated a = Integer(depth - 1);
        return {"COALESCE(NULL, " + a.Text + ")", false, a.Number, {}};
      }
    }
  }

  Generated Text(int depth) {
    static const char* const atoms[] = {"abc", "b", "hello", "x y", " pad ", "cab", "Zed", "aa", "q"};
    if (depth <= 0 || Pick(4) == 0) {
      const std::string s = atoms[Pick(std::size(atoms))];
      return {"'" + s + "'", true, 0, s};
    }
    switch (Pick(7)) {
      case 0: {
        Generated a = Text(depth - 1), b = Text(depth - 1);
        return {"(" + a.Text + " || " + b.Text + ")", true, 0, a.String + b.String};
      }
      case 1: {
        Generated a = Text(depth - 1), n = Integer(depth - 1);
        // A function of numbers is a character factor only in parentheses.
        return {"(" + a.Text + " || (" + n.Text + "))", true, 0, a.String + std::to_string(n.Number)};
      }
      case 2: {
        Generated a = Text(depth - 1);
        std::string s = a.String;
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return {"UPPER(" + a.Text + ")", true, 0, s};
      }
      case 3: {
        Generated a = Text(depth - 1);
        std::string s = a.String;
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return {"LOWER(" + a.Text + ")", true, 0, s};
      }
      case 4: {
        // A start inside the text and at least one character, so that the
        // result is never empty.
        Generated a = Text(depth - 1);
        const int64_t start = 1 + Pick(a.String.size());
        const int64_t count = 1 + Pick(a.String.size());
        std::string s = a.String.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count));
        if (s.find_first_not_of(' ') == std::string::npos) return a;
        return {"SUBSTRING(" + a.Text + ", " + std::to_string(start) + ", " + std::to_string(count) + ")", true, 0,
                s};
      }
      case 5: {
        Generated a = Text(depth - 1);
        const size_t first = a.String.find_first_not_of(' ');
        if (first == std::string::npos) return a;
        const size_t last = a.String.find_last_not_of(' ');
        return {"TRIM(" + a.Text + ")", true, 0, a.String.substr(first, last - first + 1)};
      }
      default: {
        std::string condition;
        const bool c = Condition(depth - 1, condition);
        Generated a = Text(depth - 1), b = Text(depth - 1);
        return {"(CASE WHEN " + condition + " THEN " + a.Text + " ELSE " + b.Text + " END)", true, 0,
                c ? a.String : b.String};
      }
    }
  }

  // A condition's text goes into Out; its value is returned.
  bool Condition(int depth, std::string& Out) {
    switch (depth <= 0 ? Pick(2) : Pick(7)) {
      case 0: {
        static const char* const ops[] = {"=", "<>", "<", ">", "<=", ">="};
        const char* op = ops[Pick(6)];
        Generated a = Integer(depth - 1), b = Integer(depth - 1);
        Out = "(" + a.Text + " " + op + " " + b.Text + ")";
        const std::string o = op;
        return o == "=" ? a.Number == b.Number : o == "<>" ? a.Number != b.Number : o == "<" ? a.Number < b.Number
               : o == ">" ? a.Number > b.Number : o == "<=" ? a.Number <= b.Number : a.Number >= b.Number;
      }
      case 1: {
        const bool equal = Pick(2) == 0;
        Generated a = Text(depth - 1), b = Pick(3) ? Text(depth - 1) : a;
        Out = "(" + a.Text + (equal ? " = " : " <> ") + b.Text + ")";
        return equal == (a.String == b.String);
      }
      case 2: {
        std::string l, r;
        const bool x = Condition(depth - 1, l), y = Condition(depth - 1, r);
        Out = "(" + l + " AND " + r + ")";
        return x && y;
      }
      case 3: {
        std::string l, r;
        const bool x = Condition(depth - 1, l), y = Condition(depth - 1, r);
        Out = "(" + l + " OR " + r + ")";
        return x || y;
      }
      case 5: {
        Generated a = Integer(depth - 1), lo = Integer(depth - 1), hi = Integer(depth - 1);
        const bool negated = Pick(2);
        Out = "(" + a.Text + (negated ? " NOT" : "") + " BETWEEN " + lo.Text + " AND " + hi.Text + ")";
        return negated != (lo.Number <= a.Number && a.Number <= hi.Number);
      }
      case 6: {
        Generated a = Integer(depth - 1);
        const bool negated = Pick(2);
        bool found = false;
        std::string list;
        for (int n = 1 + static_cast<int>(Pick(3)); n > 0; --n) {
          Generated item = Pick(3) ? Integer(depth - 1) : a;
          found = found || item.Number == a.Number;
          list += (list.empty() ? "" : ", ") + item.Text;
        }
        Out = "(" + a.Text + (negated ? " NOT" : "") + " IN (" + list + "))";
        return negated != found;
      }
      default: {
        std::string inner;
        const bool x = Condition(depth - 1, inner);
        Out = "(NOT " + inner + ")";
        return !x;
      }
    }
  }

private:
  uint64_t Pick(uint64_t n) { return n == 0 ? 0 : Random() % n; }
  std::mt19937 Random;
};

// "int:" or "str:" and the value, as SQLite gives it.
std::string EvaluateInSqlite(sqlite3* db, const std::string& expression) {
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "SELECT " + expression + ", typeof(" + expression + ")";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    return std::string("sqlite error: ") + sqlite3_errmsg(db);
  std::string out = "no row";
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    const unsigned char* value = sqlite3_column_text(statement, 0);
    out = (type == "integer" ? "int:" : type == "text" ? "str:" : type + ":") +
          (value ? std::string(reinterpret_cast<const char*>(value)) : std::string());
  }
  sqlite3_finalize(statement);
  return out;
}

std::string Ours(const std::string& expression) {
  std::string shown;
  try {
    shown = testing::Evaluate(expression);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  // Integers of any width show as "int".
  if (shown.rfind("int64:", 0) == 0) shown = "int:" + shown.substr(6);
  return shown;
}

TEST(VldExprSqlite, GeneratedExpressionsAgreeWithSqlite) {
  sqlite3* opened = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &opened), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(opened, sqlite3_close);
  sqlite3* db = opened;
  const char* soak = std::getenv("VLD_SQLITE_ROUNDS");
  const int rounds = soak ? std::atoi(soak) : 1500;
  const char* seed = std::getenv("VLD_SQLITE_SEED");
  Generator generator(seed ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : 4711u);
  int texts = 0;
  for (int i = 0; i < rounds; ++i) {
    const Generated g = (i % 2) ? generator.Text(4) : generator.Integer(4);
    texts += g.IsText;
    const std::string expected = g.IsText ? "str:" + g.String : "int:" + std::to_string(g.Number);
    const std::string sqlite = EvaluateInSqlite(db, g.Text);
    ASSERT_EQ(sqlite, expected) << "the generator's own model disagrees with SQLite: " << g.Text;
    EXPECT_EQ(Ours(g.Text), sqlite) << g.Text;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(texts, rounds / 3);
}

}  // namespace
}  // namespace valdrin
