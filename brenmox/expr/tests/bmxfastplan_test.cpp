// Compiled plans against the interpreter: every expression and condition of
// the tables below, on every row (nulls, zero divisors, the largest
// integer, texts with wildcards), with and without strict types, gives the
// same value, error and relation positions whether its plan runs or the
// interpreter evaluates it.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "brenmox/expr/tests/bmxtesthost.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

class Plans : public ::testing::Test {
protected:
  Plans() {
    AddShopTables(S, true);
    TTestRelation& t = S.AddTable("Nums", 5,
                                  {{"A", bctHugeInt, 0, cdfMayBeNull},
                                   {"B", bctLongInt, 0, cdfMayBeNull},
                                   {"C", bctFloat, 0, cdfMayBeNull},
                                   {"S", bctString, 20, cdfMayBeNull}});
    Slot = t.GetRltnIdx();
    const struct {
      TBmxVariant A, B, C, S;
    } rows[] = {
        {Int(5), Int(3), Real(2.5), Text(u"Mango")},
        {Int(-7), Int(2), Real(-0.5), Text(u"apple")},
        {Null(), Int(0), Null(), Null()},
        {Int(std::numeric_limits<int64_t>::max()), Int(-1), Real(1e308), Text(u"M*x?")},
        {Int(std::numeric_limits<int64_t>::min()), Int(-1), Real(-3), Text(u"^mango")},
        {Int(0), Int(10), Real(0), Text(u"")},
    };
    for (const auto& r : rows) {
      std::vector<uint8_t> record = t.NewRecord();
      t.PutField(record, 1, r.A);
      t.PutField(record, 2, r.B);
      t.PutField(record, 3, r.C);
      t.PutField(record, 4, r.S);
      t.Add(record);
    }
    Rows = t.GetRecordCount();
  }

  std::string Code(std::u16string_view text) {
    std::string code;
    EXPECT_EQ(S.Compile(text, code, Slot), 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return code;
  }

  struct TOutcome {
    int16_t Error = 0;
    int32_t Position = 0;
    uint16_t Levels = 0;
    bool Result = false;
    TBmxVariant Value;
  };

  TOutcome Expression(const std::string& code, bool plans) {
    TOutcome o;
    S.Solver().SetPlansEnabled(plans);
    int32_t position = 1;
    o.Error = S.Solver().CalcExpression(0, code, position, 3, o.Value, o.Levels);
    o.Position = position;
    S.Solver().SetPlansEnabled(true);
    return o;
  }

  TOutcome Condition(std::string& code, bool plans) {
    TOutcome o;
    S.Solver().SetPlansEnabled(plans);
    o.Result = S.Solver().X_Passt(0, code, 3, o.Error, o.Levels);
    S.Solver().SetPlansEnabled(true);
    return o;
  }

  static void ExpectSame(const TOutcome& planned, const TOutcome& interpreted, const std::string& where) {
    EXPECT_EQ(planned.Error, interpreted.Error) << where;
    EXPECT_EQ(planned.Levels, interpreted.Levels) << where;
    EXPECT_EQ(planned.Position, interpreted.Position) << where;
    EXPECT_EQ(planned.Result, interpreted.Result) << where;
    if (interpreted.Error > 0) return;
    EXPECT_EQ(planned.Value.Kind, interpreted.Value.Kind) << where;
    EXPECT_EQ(planned.Value.Word64, interpreted.Value.Word64) << where;
    EXPECT_EQ(planned.Value.Text, interpreted.Value.Text) << where;
  }

  // Every row, under each setting that changes a result: strict types,
  // texts compared without regard to case, the caret switch.
  template <typename F>
  void ForEachRow(F&& check) {
    const struct {
      const char* Name;
      bool Strict;
      TStrCmpOptions Options;
      bool CaretSwap;
    } settings[] = {{"plain", false, scoCaseSensitive, false},
                    {"strict", true, scoCaseSensitive, false},
                    {"any case", false, 0, false},
                    {"caret switch", false, scoCaseSensitive, true}};
    for (const auto& setting : settings) {
      S.Solver().SetStrictTypes(setting.Strict);
      S.Services->CmpOptions = setting.Options;
      S.Services->CaretSwap = setting.CaretSwap;
      for (int32_t row = 1; row <= Rows; ++row) {
        S.Accessor(Slot).GotoRecord(row);
        check(std::string(setting.Name) + ", row " + std::to_string(row));
      }
    }
    S.Solver().SetStrictTypes(false);
    S.Services->CmpOptions = scoCaseSensitive;
    S.Services->CaretSwap = false;
  }

  TTestSession S;
  uint16_t Slot = 0;
  int32_t Rows = 0;
};

TEST_F(Plans, ExpressionsComputeWhatTheInterpreterComputes) {
  const struct {
    const char16_t* Text;
    bool Planned;
  } cases[] = {
      {u"A * 2 + B - C", true},
      {u"A DIV 7 + A MOD 7", true},
      {u"A DIV B", true},
      {u"A MOD B", true},
      {u"A / B", true},
      {u"C / 7", true},
      {u"-A", true},
      {u"-(A + C)", true},
      {u"- -B + +B", true},
      {u"(A + 1) * (B - 2)", true},
      {u"A * A", true},
      {u"C * C", true},
      {u"A + C", true},
      {u"C * A - B", true},
      {u"B / 2 + A / C", true},
      {u"(A + 0.5) * 2", true},
      {u"A - C / 2", true},
      {u"S + 'x'", true},
      {u"S + S + 'yz'", true},
      {u"S + A", true},
      {u"A + Orders.Qty * 2", true},
      {u"Choice(B MOD 3 + 1, A, B * 2, C)", true},
      {u"Choice(C, A, S)", true},
      {u"Choice(B, 1, 2)", true},
      // Choices of numbers: inside arithmetic, nested, with a real, null or
      // out-of-range selector, alternatives that fail where they are not
      // chosen (a divisor of 0 or -1, a null with strict types), and one
      // of another relation, whose level counts only where it is chosen.
      {u"Choice(B MOD 3 + 1, A, B * 2, C) * 2 - A", true},
      {u"-Choice(B + 2, A, C, 7)", true},
      {u"Choice(Choice(B, 2, 1), A + 1, C * 2)", true},
      {u"Choice(C, A, B)", true},
      {u"Choice(A, B, C)", true},
      {u"Choice(B, A DIV B, A MOD B, C / B, A + C)", true},
      {u"Choice(B + 2, A, Orders.Qty * 2, C)", true},
      {u"Choice(B + 2, A, B, S)", true},
      // Text and rounding functions: counts and precisions that are
      // negative, zero, past the text or the largest integers, a null text,
      // characters beyond ASCII, and arguments of other kinds (an integer
      // where a text or a real is read, a real count), which the
      // interpreter converts or refuses.
      {u"Upper(S)", true},
      {u"Upper(S + '\u00e9\u00ff\u00df\u0101')", true},
      {u"Upper(A)", true},
      {u"LeftStr(S, 3)", true},
      {u"LeftStr(S, B)", true},
      {u"LeftStr(S, A)", true},
      {u"LeftStr(S, C)", true},
      {u"LeftStr(Upper(S), B + 2) + 'x'", true},
      {u"Pos('an', S)", true},
      {u"Pos(S, 'xMango apple ^mango M*x?')", true},
      {u"Pos('', S)", true},
      {u"Pos(LeftStr(S, 2), S + S)", true},
      {u"Pos('\u00fc', S + '\u00fc')", true},
      {u"Pos('a', S) * 2 + A", true},
      {u"Pos(A, S)", true},
      {u"Round(C / 7, 2)", true},
      {u"Round(C)", true},
      {u"Round(C, B)", true},
      {u"Round(C, A)", true},
      {u"Round(-C - 0.5)", true},
      {u"Round(C * 3 + 0.125, 2)", true},
      {u"Round(A, 2)", true},
      {u"Round(B)", true},
      {u"A * 2;1", false},
      {u"Lower(S)", false},
  };
  for (const auto& c : cases) {
    const std::string code = Code(c.Text);
    EXPECT_EQ(S.Solver().HasPlan(code, false), c.Planned) << platform::WideToAnsi(c.Text);
    ForEachRow([&](const std::string& where) {
      ExpectSame(Expression(code, true), Expression(code, false), platform::WideToAnsi(c.Text) + ", " + where);
    });
  }
}

TEST_F(Plans, ConditionsDecideWhatTheInterpreterDecides) {
  const char16_t* cases[] = {
      u"A > 3",
      u"A from -10 upto 10 and B = 3",
      u"A * 2 + B > C",
      u"B in [1, 2, 3, 10]",
      u"A in [B, 5, C + 1]",
      u"S like 'M*'",
      u"S like '*p*' or A < 0",
      u"not (A >= 5)",
      u"A > 3 and (B < 3 or S = 'apple')",
      u"S = 'mango'",
      u"S = '^mango' or S like '^m*'",
      u"S in ['apple', '^mango'] and S from 'a' upto 'n'",
      u"S > 'b' and S <= 'z'",
      u"C > B or C <> 0",
      u"S > A",
      u"A / B > 1",
      u"A DIV B = 0 or B = 0",
      u"Orders.Qty > 2 and A > 0",
      u"A > 0 or Orders.Qty > 2",
      u"not (Orders.Qty > 2 and A > 0)",
      u"A from -7 upto 5 or B from 0 upto 0",
      u"A <> 0 and A <= 9223372036854775807",
      u"B in [-1, 0] or A in [5, -7, -9223372036854775807 - 1]",
      u"C from -1 upto 2 or C in [0, 2.5, -3]",
      u"A < -9223372036854775807 or B >= 10",
      // Column tests joined by AND, decided on the columns' numbers.
      u"A > -10 and B < 3 and C >= 0",
      u"(A from -7 upto 5 and B in [0, 2, 3]) and C <= 2",
      u"A > 0 and Orders.Qty > 2",
      u"Orders.Qty from 1 upto 3 and B < 5 and A >= -7",
      // Functions on either side.
      u"Pos('an', S) > 0",
      u"S like Upper('m*')",
      u"Upper(S) = 'MANGO' or Round(C, 1) >= 2.5",
  };
  for (const char16_t* text : cases) {
    std::string code = Code(text);
    // The first run puts the skip fields in; the code with them has a plan.
    TOutcome first = Condition(code, true);
    (void)first;
    EXPECT_TRUE(S.Solver().HasPlan(code, true)) << platform::WideToAnsi(text);
    ForEachRow([&](const std::string& where) {
      std::string copy = code;
      const TOutcome planned = Condition(code, true);
      const TOutcome interpreted = Condition(copy, false);
      EXPECT_EQ(copy, code);
      ExpectSame(planned, interpreted, platform::WideToAnsi(text) + ", " + where);
    });
  }
}

// Random expressions and conditions of the shapes plans cover, over edge
// values (the largest integers, zero and minus one as divisors, nulls,
// empty texts, wildcards): whatever a plan makes of them, the interpreter
// makes the same.
class RandomPlans : public Plans {
protected:
  std::u16string Pick(std::initializer_list<const char16_t*> choices) {
    std::uniform_int_distribution<size_t> d(0, choices.size() - 1);
    return choices.begin()[d(Random)];
  }
  int Roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }

  std::u16string Expr(int depth) {
    const int shapes = depth >= 4 ? 3 : 13;
    switch (Roll(shapes)) {
      case 0: return Pick({u"A", u"B", u"C", u"S", u"Orders.Qty"});
      case 1: return Pick({u"0", u"1", u"-1", u"2", u"7", u"9223372036854775807", u"-9223372036854775807",
                           u"2147483647", u"65536", u"0.5", u"2.5", u"-0.5", u"1.005", u"0.0"});
      case 2: return Pick({u"''", u"'a'", u"'M*'", u"'Mango'", u"'mango'", u"'^m'", u"'\u00e9\u00df'", u"'?'"});
      case 3:
      case 4:
      case 5:
        return u"(" + Expr(depth + 1) + Pick({u" + ", u" - ", u" * ", u" / ", u" DIV ", u" MOD "}) +
               Expr(depth + 1) + u")";
      case 6: return u"-" + Expr(depth + 1);
      case 7: {
        std::u16string c = u"Choice(" + Expr(depth + 1) + u", " + Expr(depth + 1);
        for (int n = Roll(3); n >= 0; --n) c += u", " + Expr(depth + 1);
        return c + u")";
      }
      case 8: return u"Upper(" + Expr(depth + 1) + u")";
      case 9: return u"LeftStr(" + Expr(depth + 1) + u", " + Expr(depth + 1) + u")";
      case 10: return u"Pos(" + Expr(depth + 1) + u", " + Expr(depth + 1) + u")";
      case 11:
        return Roll(2) ? u"Round(" + Expr(depth + 1) + u")" : u"Round(" + Expr(depth + 1) + u", " + Expr(depth + 1) + u")";
      default: return u"+" + Expr(depth + 1);
    }
  }

  std::u16string Cond(int depth) {
    switch (depth >= 3 ? Roll(4) : Roll(8)) {
      case 0:
      case 1:
        return Expr(2) + Pick({u" < ", u" <= ", u" = ", u" <> ", u" >= ", u" > "}) + Expr(2);
      case 2: return Expr(2) + u" from " + Expr(3) + u" upto " + Expr(3);
      case 3: {
        std::u16string c = Expr(2) + u" in [" + Expr(3);
        for (int n = Roll(3); n > 0; --n) c += u", " + Expr(3);
        return c + u"]";
      }
      case 4: return Pick({u"S", u"Upper(S)"}) + u" like " + Pick({u"'M*'", u"'*p*'", u"'?pple'", u"''", u"'*'", u"S"});
      case 5: return u"(" + Cond(depth + 1) + u") and (" + Cond(depth + 1) + u")";
      case 6: return u"(" + Cond(depth + 1) + u") or (" + Cond(depth + 1) + u")";
      default: return u"not (" + Cond(depth + 1) + u")";
    }
  }

  std::mt19937 Random{20261215};
};

TEST_F(RandomPlans, RandomExpressionsAndConditionsGiveWhatTheInterpreterGives) {
  int planned = 0;
  for (int round = 0; round < 600; ++round) {
    const bool condition = round % 2 == 1;
    const std::u16string text = condition ? Cond(0) : Expr(0);
    std::string code;
    if (S.Compile(text, code, Slot) != 0) continue;  // a shape the compiler refuses
    const std::string where = platform::WideToUtf8(text);
    if (condition) {
      Condition(code, true);  // puts the skip fields in
      if (!S.Solver().HasPlan(code, true)) continue;
      ++planned;
      ForEachRow([&](const std::string& row) {
        std::string copy = code;
        const TOutcome withPlan = Condition(code, true);
        const TOutcome interpreted = Condition(copy, false);
        ExpectSame(withPlan, interpreted, where + ", " + row);
      });
    } else {
      if (!S.Solver().HasPlan(code, false)) continue;
      ++planned;
      ForEachRow([&](const std::string& row) {
        ExpectSame(Expression(code, true), Expression(code, false), where + ", " + row);
      });
    }
    if (HasFailure()) break;
  }
  // Most of them are of a planned shape; else the walk would prove little.
  EXPECT_GT(planned, 300);
}

TEST_F(Plans, AScanDecidesEveryRowAsTheConditionDoes) {
  // Fresh code (its skip fields still to come), code of no plan, an error.
  const char16_t* cases[] = {u"A > 3 and B = 3", u"S like 'M*' or C < 0", u"not (A from -7 upto 5)",
                             u"S has 'an'", u"A DIV B > 0"};
  for (const char16_t* text : cases) {
    std::string scanned = Code(text), alone = Code(text);
    bmxcoresolver::TBmxCoreSolver::TConditionScan scan(S.Solver(), scanned);
    ForEachRow([&](const std::string& where) {
      TOutcome o;
      o.Result = scan.Passes(o.Error, o.Levels);
      ExpectSame(o, Condition(alone, false), platform::WideToAnsi(text) + ", " + where);
    });
    EXPECT_EQ(scanned, alone);
  }
}

TEST_F(Plans, AnExpressionScanComputesEveryRowAsTheInterpreterDoes) {
  // Planned, planned with a row the plan leaves to the interpreter (a zero
  // divisor), of no plan, and failing on some rows.
  const char16_t* cases[] = {u"A * 2 + B - C", u"A DIV B + A MOD 7", u"Upper(S) + 'x'", u"A / B", u"Choice(B, S, A)"};
  for (const char16_t* text : cases) {
    const std::string code = Code(text);
    bmxcoresolver::TBmxCoreSolver::TExpressionScan scan(S.Solver(), code);
    ForEachRow([&](const std::string& where) {
      TOutcome o;
      o.Error = scan.Calculate(o.Value, o.Levels);
      o.Position = int32_t(code.size()) + 1;
      const TOutcome interpreted = Expression(code, false);
      if (interpreted.Error == 0) {
        ExpectSame(o, interpreted, platform::WideToAnsi(text) + ", " + where);
      } else {
        EXPECT_EQ(o.Error, interpreted.Error) << platform::WideToAnsi(text) << ", " << where;
      }
    });
  }
}

TEST_F(Plans, AScanReadsTheContextInstalledInTheMiddleOfItsWalk) {
  // A relation of the same columns on the same slot, in a context of its
  // own: installed between two rows, the scans read it; taken back, the
  // session's own again; its accessor replaced, the new one.
  TTestRelation& other = S.AddTable("Other", 5,
                                    {{"A", bctHugeInt, 0, cdfMayBeNull},
                                     {"B", bctLongInt, 0, cdfMayBeNull},
                                     {"C", bctFloat, 0, cdfMayBeNull},
                                     {"S", bctString, 20, cdfMayBeNull}});
  std::vector<uint8_t> record = other.NewRecord();
  other.PutField(record, 1, Int(100));
  other.Add(record);
  TTestAccessor stand(other, Slot);
  ASSERT_EQ(stand.GotoRecord(1), 0);
  TTestContext context;
  context.Add(&stand);
  S.Accessor(Slot).GotoRecord(1);  // A = 5
  const std::string expression = Code(u"A * 2");
  std::string condition = Code(u"A > 50");
  bmxcoresolver::TBmxCoreSolver::TExpressionScan values(S.Solver(), expression);
  bmxcoresolver::TBmxCoreSolver::TConditionScan tests(S.Solver(), condition);
  const auto row = [&](int64_t value, bool holds) {
    TBmxVariant v;
    uint16_t highest = 0;
    EXPECT_EQ(values.Calculate(v, highest), 0);
    EXPECT_EQ(BmxVariantGetInt64(v), value);
    int16_t error = 0;
    uint16_t levels = 0;
    EXPECT_EQ(tests.Passes(error, levels), holds);
    EXPECT_EQ(error, 0);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    row(10, false);
    TBmxEvalContext* previous = S.Solver().SetEvalContext(&context);
    row(200, true);
    S.Solver().SetEvalContext(previous);
    row(10, false);
  }
  // The installed context changes its accessor between two rows.
  TBmxEvalContext* previous = S.Solver().SetEvalContext(&context);
  row(200, true);
  context.Add(&S.Accessor(Slot));
  row(10, false);
  S.Solver().SetEvalContext(previous);
}

// The number columns a plan reads from the record's bytes, with nulls and
// the limits of each type, and a text beside them.
class TypedPlans : public Plans {
protected:
  TypedPlans() {
    TTestRelation& t = S.AddTable("Typed", 5,
                                  {{"H", bctHugeInt, 0, cdfMayBeNull},
                                   {"L", bctLongInt, 0, cdfMayBeNull},
                                   {"W", bctSmallInt, 0, cdfMayBeNull},
                                   {"Y", bctByte, 0, cdfMayBeNull},
                                   {"F", bctFloat, 0, cdfMayBeNull},
                                   {"K", bctLongInt},
                                   {"T", bctString, 10, cdfMayBeNull},
                                   {"Q", bctBoolean, 0, cdfMayBeNull}});
    Slot = t.GetRltnIdx();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    const struct {
      TBmxVariant H, L, W, Y, F, K, T, Q;
    } rows[] = {
        {Int(5), Int(3), Int(-2), Int(7), Real(2.5), Int(1), Text(u"5"), Int(1)},
        {Null(), Null(), Null(), Null(), Null(), Int(0), Null(), Null()},
        {Int(kMax), Int(2147483647), Int(32767), Int(255), Real(1e308), Int(-1), Text(u"abc"), Int(0)},
        {Int(kMin), Int(-2147483647 - 1), Int(-32768), Int(0), Real(-1e308), Int(2147483647), Text(u"-3"), Int(1)},
        {Int(-1), Int(-1), Int(-1), Int(1), Real(-0.0), Int(-2147483647 - 1), Text(u""), Null()},
        {Int(0), Int(0), Int(0), Int(0), Real(0.5), Int(0), Text(u"0.5"), Int(0)},
    };
    for (const auto& r : rows) {
      std::vector<uint8_t> record = t.NewRecord();
      const TBmxVariant* values[] = {&r.H, &r.L, &r.W, &r.Y, &r.F, &r.K, &r.T, &r.Q};
      for (int32_t column = 1; column <= 8; ++column) EXPECT_GE(t.PutField(record, column, *values[column - 1]), 0);
      t.Add(record);
    }
    Rows = t.GetRecordCount();
  }
};

TEST_F(TypedPlans, NumbersReadFromTheRecordGiveWhatTheInterpreterGives) {
  // Nulls of every type, overflow at each limit (wrapping as the
  // interpreter wraps, or left to its checks), integers of every width
  // meeting reals, a column used several times, texts against numbers.
  const char16_t* expressions[] = {
      u"H + 1",          u"H * 2 - H",      u"-H",           u"H DIV -1",       u"H MOD -1",
      u"L * L * L",      u"W * 65536 + Y",  u"L + W + Y + K", u"H - L - W",      u"F * 10",
      u"F + H",          u"H / L",          u"Y DIV W",       u"K MOD W + F",    u"-F - -K",
      u"H DIV 7 + H MOD 7", u"T + H",       u"Q + 1",         u"Choice(Y + 1, H, F, T)", u"K * 0.5 + L / 3",
      u"Choice(Y MOD 3 + 1, H * 2, F, L - W) + K", u"Choice(W, H, L, -F)", u"Choice(Q + 1, H DIV W, F / L)",
      u"Choice(K, 1, 2.5) * Choice(Y, W, Q)",
  };
  for (const char16_t* text : expressions) {
    const std::string code = Code(text);
    bmxcoresolver::TBmxCoreSolver::TExpressionScan scan(S.Solver(), code);
    ForEachRow([&](const std::string& where) {
      const std::string what = platform::WideToAnsi(text) + ", " + where;
      const TOutcome interpreted = Expression(code, false);
      ExpectSame(Expression(code, true), interpreted, what);
      TOutcome scanned;
      scanned.Error = scan.Calculate(scanned.Value, scanned.Levels);
      scanned.Position = int32_t(code.size()) + 1;
      if (interpreted.Error == 0) ExpectSame(scanned, interpreted, what + ", scanned");
      else EXPECT_EQ(scanned.Error, interpreted.Error) << what << ", scanned";
    });
  }
  const char16_t* conditions[] = {
      u"H > 3",
      u"H <= -1 or W >= 0",
      u"L from -1 upto 3 and Y <> 0",
      u"W in [-32768, -2, 0, 32767]",
      u"Y in [0, 255] or K = 2147483647",
      u"F > 1",
      u"F from -1 upto 1",
      u"F in [0, 2]",
      u"H * 2 > L",
      u"H + 1 < H",
      u"F * 10 > H",
      u"L * L = L * L and F <> F + 1",
      u"K > W and W > Y",
      u"T = 5 or T > H",
      u"H = T",
      u"Q = 1 or Q > 0",
      u"-H < 0",
      u"H DIV W > 0",
      u"T like '*5*' or T like ''",
      u"T like '?' and H > 0",
      u"T like 'A*'",
      u"H > -2 and L < 3 and W >= -1 and Y in [0, 1, 7]",
      u"F > 0 and K from -1 upto 1",
      u"Q = 0 and H <= 0",
  };
  for (const char16_t* text : conditions) {
    std::string code = Code(text);
    (void)Condition(code, true);
    std::string scanned = code;
    bmxcoresolver::TBmxCoreSolver::TConditionScan scan(S.Solver(), scanned);
    ForEachRow([&](const std::string& where) {
      const std::string what = platform::WideToAnsi(text) + ", " + where;
      std::string copy = code;
      const TOutcome interpreted = Condition(copy, false);
      ExpectSame(Condition(code, true), interpreted, what);
      TOutcome o;
      o.Result = scan.Passes(o.Error, o.Levels);
      ExpectSame(o, interpreted, what + ", scanned");
    });
  }
}

// The walks of a relation in memory, which hand its records over in runs
// to be decided where they lie, against the interpreter on each record the
// accessor moves to: with strict types and without, after records were
// edited, deleted and appended between walks, with a record that cannot be
// read, stopped early, and with the accessor walking its marks instead.
TEST_F(TypedPlans, WalksOfARelationInMemoryGiveWhatTheInterpreterGivesRecordByRecord) {
  TTestRelation& t = S.AddTable("Many", 5,
                                {{"H", bctHugeInt, 0, cdfMayBeNull},
                                 {"L", bctLongInt, 0, cdfMayBeNull},
                                 {"W", bctSmallInt, 0, cdfMayBeNull},
                                 {"Y", bctByte, 0, cdfMayBeNull},
                                 {"F", bctFloat, 0, cdfMayBeNull},
                                 {"K", bctLongInt},
                                 {"T", bctString, 10, cdfMayBeNull}});
  Slot = t.GetRltnIdx();
  TTestAccessor& a = S.Accessor(Slot);
  std::mt19937 random(23);
  const auto value = [&](int32_t column) {
    if (column != 6 && random() % 8 == 0) return Null();
    const int64_t n = int64_t(random() % 41) - 20;
    if (column == 4) return Int(n & 3);
    if (column == 5) return Real(double(n) / 4);
    if (column == 7) return Text(n % 2 ? u"ab" : u"ba");
    return Int(n);
  };
  const auto record = [&] {
    std::vector<uint8_t> bytes = t.NewRecord();
    for (int32_t c = 1; c <= 7; ++c) EXPECT_GE(t.PutField(bytes, c, value(c)), 0);
    return bytes;
  };
  for (int i = 0; i < 700; ++i) t.Add(record());

  // Column tests alone, other planned shapes and code without a plan.
  const char16_t* conditions[] = {u"H > 3",
                                  u"L from -5 upto 5 and Y <> 0",
                                  u"W in [-2, 0, 3] and K < 10",
                                  u"F >= 2",
                                  u"K >= 0 and H < 10 and W > -15 and Y in [0, 1]",
                                  u"H * 2 > L",
                                  u"T like 'a*' and H > 0",
                                  u"T has 'b' or K = 3"};
  const char16_t* expressions[] = {u"H * 2 - L", u"Choice(Y + 1, H, F, T)", u"T + 'x'"};
  const auto text = [](const TBmxVariant& v) {
    return std::to_string(v.Kind) + ":" + (v.Kind == bvkString ? platform::WideToAnsi(v.Text) : std::to_string(v.Word64));
  };
  const int64_t inPlaceBefore = S.Solver().GetInPlaceRecords();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    S.Solver().SetStrictTypes(round % 2 == 1);
    for (const char16_t* condition : conditions) {
      SCOPED_TRACE(platform::WideToAnsi(condition));
      std::string fresh = Code(condition), code = Code(condition);
      // The records that hold, up to an error that ends the walk (a null
      // text under strict types).
      std::vector<int32_t> expected;
      int16_t failed = 0;
      S.Solver().SetPlansEnabled(false);
      for (int16_t moved = a.First(); moved == 0 && failed == 0; moved = a.Next()) {
        int16_t error = 0;
        uint16_t levels = 0;
        const bool holds = S.Solver().X_Passt(0, code, 3, error, levels);
        if (error > 0) failed = error;
        else if (holds && error == 0) expected.push_back(a.GetRecordNo());
      }
      S.Solver().SetPlansEnabled(true);
      // Fresh code (its skip fields put in by the walk), then the code with
      // them, then a walk stopped at its fifth record.
      for (std::string* walked : {&fresh, &code}) {
        std::vector<int32_t> passed;
        bmxcoresolver::TBmxCoreSolver::TConditionScan scan(S.Solver(), *walked);
        EXPECT_EQ(scan.WalkRecords(a, [&](int32_t recordNo) {
          passed.push_back(recordNo);
          return true;
        }), failed);
        EXPECT_EQ(passed, expected);
      }
      std::vector<int32_t> passed;
      bmxcoresolver::TBmxCoreSolver::TConditionScan scan(S.Solver(), code);
      EXPECT_EQ(scan.WalkRecords(a, [&](int32_t recordNo) {
        passed.push_back(recordNo);
        return passed.size() < 5;
      }), expected.size() >= 5 ? 0 : failed);
      expected.resize(std::min<size_t>(expected.size(), 5));
      EXPECT_EQ(passed, expected);
    }
    for (const char16_t* expression : expressions) {
      SCOPED_TRACE(platform::WideToAnsi(expression));
      const std::string code = Code(expression);
      std::vector<std::string> expected, values;
      int16_t failed = 0;
      S.Solver().SetPlansEnabled(false);
      for (int16_t moved = a.First(); moved == 0 && failed == 0; moved = a.Next()) {
        TBmxVariant v;
        int32_t position = 1;
        uint16_t highest = 0;
        const int16_t error = S.Solver().CalcExpression(0, code, position, 3, v, highest);
        if (error > 0) failed = error;
        else expected.push_back(std::to_string(a.GetRecordNo()) + "=" + text(v));
      }
      S.Solver().SetPlansEnabled(true);
      bmxcoresolver::TBmxCoreSolver::TExpressionScan scan(S.Solver(), code);
      EXPECT_EQ(scan.WalkRecords(a, [&](int32_t recordNo, const TBmxVariant& v) {
        values.push_back(std::to_string(recordNo) + "=" + text(v));
        return true;
      }), failed);
      EXPECT_EQ(values, expected);
    }
    switch (round) {
      case 0:
        for (int e = 0; e < 5; ++e) {
          ASSERT_EQ(a.GotoRecord(int32_t(random() % uint32_t(t.GetRecordCount())) + 1), 0);
          ASSERT_EQ(a.Edit(), 0);
          for (int32_t c = 1; c <= 7; ++c) ASSERT_GE(a.PutField(c, value(c)), 0);
          ASSERT_EQ(a.Post(), 0);
        }
        break;
      case 1:
        // The last record moves into each gap.
        for (int e = 0; e < 3; ++e) {
          ASSERT_EQ(a.GotoRecord(int32_t(random() % uint32_t(t.GetRecordCount())) + 1), 0);
          ASSERT_EQ(a.DeleteRecord(), 0);
        }
        break;
      case 2:
        for (int e = 0; e < 90; ++e) t.Add(record());
        // This record cannot be read from now on.
        t.FailReadAt = 150;
        break;
      case 3:
        for (int32_t r = 700; r >= 1; r -= 7) a.Marks.Append(r);
        a.SetAccess(MarkZgr, -1);
        break;
      case 4: a.SetAccess(NummerZgr, -1); break;
      default: break;
    }
  }
  S.Solver().SetStrictTypes(false);
  EXPECT_EQ(t.ReadLocks, 0);
  // Most records of the walks in record order were decided where they lay.
  EXPECT_GT(S.Solver().GetInPlaceRecords() - inPlaceBefore, 5 * 6 * 600);
}

TEST_F(Plans, CodeWithoutItsSkipFieldsOrOfOtherShapesHasNoPlan) {
  const char16_t* cases[] = {u"A > 3 and B = 3", u"S has 'an'", u"S like Lower('m*')", u"A"};
  for (const char16_t* text : cases) EXPECT_FALSE(S.Solver().HasPlan(Code(text), true)) << platform::WideToAnsi(text);
}

// A context that counts the accessor lookups a plan makes; a stamp of 0
// stands for a context that lets nothing be kept.
class TCountingContext : public TTestContext {
public:
  explicit TCountingContext(bool keeps) : Keeps(keeps) {}
  TBmxEvalAccessor* GetAccessor(uint16_t slot) override {
    ++Lookups;
    return TTestContext::GetAccessor(slot);
  }
  uint64_t GetStamp() override { return Keeps ? TTestContext::GetStamp() : 0; }
  bool Keeps;
  int32_t Lookups = 0;
};

TEST_F(Plans, AccessorsAreLookedUpOncePerContextAndAfreshWhenItIsRebuilt) {
  // Another relation of the same columns, read through an accessor of the
  // same slot: a rebuilt context that answers it must be read anew.
  TTestRelation& other = S.AddTable("Other", 5,
                                    {{"A", bctHugeInt, 0, cdfMayBeNull},
                                     {"B", bctLongInt, 0, cdfMayBeNull},
                                     {"C", bctFloat, 0, cdfMayBeNull},
                                     {"S", bctString, 20, cdfMayBeNull}});
  std::vector<uint8_t> record = other.NewRecord();
  other.PutField(record, 1, Int(100));
  other.Add(record);
  TTestAccessor stand(other, Slot);
  ASSERT_EQ(stand.GotoRecord(1), 0);
  S.Accessor(Slot).GotoRecord(1);  // A = 5
  std::string condition = Code(u"A > 50");
  const std::string expression = Code(u"A * 2");
  ASSERT_TRUE(S.Solver().HasPlan(condition, true));
  ASSERT_TRUE(S.Solver().HasPlan(expression, false));
  // The level of the condition's own record follows the context's count of
  // relations: the high byte of a false condition's pair.
  int32_t relations = 0;
  const auto evaluate = [&](bool& holds, int64_t& value) {
    int16_t error = 0;
    uint16_t levels = 0;
    holds = S.Solver().X_Passt(0, condition, 3, error, levels);
    EXPECT_EQ(error, 0);
    if (!holds) {
      EXPECT_EQ(levels >> 8, relations + 1);
    }
    TBmxVariant v;
    int32_t position = 1;
    uint16_t highest = 0;
    EXPECT_EQ(S.Solver().CalcExpression(0, expression, position, 3, v, highest), 0);
    value = BmxVariantGetInt64(v);
  };

  for (const bool keeps : {true, false}) {
    SCOPED_TRACE(keeps ? "kept" : "not kept");
    std::optional<TCountingContext> context;
    context.emplace(keeps);
    context->Add(&S.Accessor(Slot));
    relations = 1;
    TBmxEvalContext* previous = S.Solver().SetEvalContext(&*context);
    bool holds = true;
    int64_t value = 0;
    for (int round = 0; round < 3; ++round) {
      evaluate(holds, value);
      EXPECT_FALSE(holds);
      EXPECT_EQ(value, 10);
    }
    EXPECT_EQ(context->Lookups, keeps ? 1 : 6);
    // Rebuilt where it stood, now with the other accessor on the slot.
    context.emplace(keeps);
    context->Add(&stand);
    evaluate(holds, value);
    EXPECT_TRUE(holds);
    EXPECT_EQ(value, 200);
    // A context that only changes (an accessor added) is read anew too.
    context->Add(&S.Accessor(Slot));
    relations = 2;
    evaluate(holds, value);
    EXPECT_FALSE(holds);
    EXPECT_EQ(value, 10);
    S.Solver().SetEvalContext(previous);
  }
}

}  // namespace
}  // namespace brenmox::testing
