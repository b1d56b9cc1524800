// The core solver on the shop tables: expressions, CHOICE, NLOOP, rounding,
// conversions, substrings, variables, array elements, columns and link
// chains, assignments and their rules, evaluation modes, error codes and
// texts, the handlers of built-in functions and the procedural language's
// events.

#include <gtest/gtest.h>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxdate.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using bmxcoresolver::TBmxCoreSolver;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(uint8_t(b)));
  return s;
}

class Solver : public ::testing::Test {
protected:
  Solver() : Shop(AddShopTables(S, true)) {
    X = uint16_t(S.Vars().NewVariable("x", false, bvkInteger));
    Total = uint16_t(S.Vars().NewVariable("total", false, bvkInteger));
    Word = uint16_t(S.Vars().NewVariable("word", false, bvkString));
    TBmxVariant pi = Real(3.14);
    S.Vars().NewConstant("pi", pi);
  }
  ~Solver() override { EXPECT_EQ(S.Solver().Values.GetCount(), 0); }

  // Compiles (the character-level compiler, current relation 1) and
  // evaluates; the error code.
  int16_t Run(std::u16string_view text, TBmxVariant& value, uint8_t mode = 3, bool executing = true) {
    std::string code;
    const int16_t r = S.Compile(text, code, 1);
    EXPECT_EQ(r, 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return S.Eval(code, value, mode, executing);
  }
  TBmxVariant Value(std::u16string_view text, uint8_t mode = 3) {
    TBmxVariant v;
    EXPECT_LE(Run(text, v, mode), 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return v;
  }
  int64_t IntOf(std::u16string_view text) { return BmxVariantGetInt64(Value(text)); }
  std::u16string TextOf(std::u16string_view text) { return Value(text).Text; }
  int64_t Var(uint16_t number) {
    TBmxVariant v;
    int16_t side = 0;
    S.Vars().GetVarAsVariant(number, 3, v, side);
    return BmxVariantGetInt64(v);
  }

  TTestSession S;
  TShop Shop;
  uint16_t X = 0, Total = 0, Word = 0;
};

// --- Expressions ------------------------------------------------------------------------------------

TEST_F(Solver, ExpressionsOverTheCurrentRecords) {
  EXPECT_EQ(IntOf(u"Qty * 2 + 1"), 7);
  EXPECT_EQ(BmxVariantGetDouble(Value(u"Amount * 2 - Qty")), 18.0);
  EXPECT_EQ(TextOf(u"Name + 'x'"), u"Penx");
  EXPECT_EQ(IntOf(u"Qty div 2 + Qty mod 2"), 2);
  EXPECT_EQ(IntOf(u"-(Qty - 10)"), 7);
  EXPECT_EQ(IntOf(u"Orders"), 1);  // a table is its slot
  EXPECT_EQ(BmxVariantGetDouble(Value(u"1 / 4")), 0.25);
  S.Accessor(1).Next();
  EXPECT_EQ(IntOf(u"Qty * 2 + 1"), 15);
  EXPECT_EQ(TextOf(u"Customers.City + '/' + Name"), u"Berlin/Ink");
}

TEST_F(Solver, Rounding) {
  struct TCase {
    const char16_t* Text;
    double Expected;
  } cases[] = {
      {u"2.345;2", 2.35}, {u"1 / 3;12", 0.3333333333}, {u"Amount;0", 11.0}, {u"-2.5;0", -3.0}, {u"1 / 8;2 * 1", 0.13},
  };
  for (const TCase& c : cases) EXPECT_EQ(BmxVariantGetDouble(Value(c.Text)), c.Expected) << platform::WideToAnsi(c.Text);
  // An integer keeps its value.
  const TBmxVariant n = Value(u"17;2");
  EXPECT_EQ(n.Kind, bvkInteger);
  EXPECT_EQ(BmxVariantGetInt64(n), 17);
}

TEST_F(Solver, ConversionsWithAs) {
  EXPECT_EQ(IntOf(u"'12' as Integer"), 12);
  EXPECT_EQ(TextOf(u"Qty as String"), u"3");
  EXPECT_EQ(BmxVariantGetDouble(Value(u"Qty as Real")), 3.0);
  EXPECT_EQ(TextOf(u"Orders.Day as String"), u"01.02.2006");
  // A text that is no number is a type mismatch, not an exception.
  TBmxVariant v;
  EXPECT_EQ(Run(u"'abc' as Integer", v), 44);
  EXPECT_EQ(S.Services->GetLastErrorMsg(), "Type mismatch: String->Integer");
  EXPECT_EQ(Run(u"'1.2.20x' as Date", v), 137);
  // Outside executing mode the value is the kind's default.
  EXPECT_EQ(Run(u"'abc' as Integer", v, 3, false), 0);
  EXPECT_EQ(v.Kind, bvkInteger);
  EXPECT_EQ(BmxVariantGetInt64(v), 0);
}

TEST_F(Solver, Substrings) {
  EXPECT_EQ(TextOf(u"'abc'[2]"), u"b");
  EXPECT_EQ(TextOf(u"'abc'[2, 5]"), u"bc");
  EXPECT_EQ(TextOf(u"'abc'[0, 2]"), u"ab");
  EXPECT_EQ(TextOf(u"'abc'[4, 1]"), u"");
  EXPECT_EQ(TextOf(u"'abc'[1, 0]"), u"");
  EXPECT_EQ(TextOf(u"Name[2, 2]"), u"en");
}

TEST_F(Solver, ChoiceSelectsOneAlternative) {
  struct TCase {
    const char16_t* Text;
    int64_t Expected;
  } cases[] = {
      {u"Choice(1, 10, 20, 30)", 10}, {u"Choice(3, 10, 20, 30)", 30}, {u"Choice(0, 10, 20, 30)", 30},
      {u"Choice(-2, 10, 20, 30)", 30}, {u"Choice(4, 10, 20, 30)", 30}, {u"Choice(Qty - 1, 10, 20, 30)", 20},
      {u"Choice(2, 10, 20 + 1, 30) * 2", 42},
  };
  for (const TCase& c : cases) EXPECT_EQ(IntOf(c.Text), c.Expected) << platform::WideToAnsi(c.Text);
  // The grammar's table (no closing byte) reads the same way.
  std::string code;
  ASSERT_EQ(S.Parse(u"Choice(2, 10, 20, 30)", code, false), 0);
  TBmxVariant v;
  EXPECT_EQ(S.Eval(code, v), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), 20);
  // Checking modes read every alternative and settle the widest kind (with
  // strict types; without them integers and reals take each other).
  S.Solver().SetStrictTypes(true);
  v = Value(u"Choice(Qty, 1, 2.5, 3)", 0);
  EXPECT_EQ(v.Kind, bvkReal);
  S.Solver().SetStrictTypes(false);
  EXPECT_EQ(Run(u"Choice(1, 1, 'a')", v, 0), 0 - 0 + 44);
  EXPECT_EQ(S.Services->GetLastErrorMsg(), "Type mismatch: Integer->String");
  EXPECT_EQ(Run(u"Choice(1, 1, 'a')", v, 3), 0);  // evaluated, only the chosen one is read
}

TEST_F(Solver, CountedLoops) {
  TBmxVariant v;
  // Three rounds with the counter 0, 1 and 2.
  EXPECT_EQ(Run(u"NLoop(x, 2, total := total + x + 1)", v), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), 2);
  EXPECT_EQ(Var(Total), 6);
  EXPECT_EQ(Var(X), 2);
  // A count of -1 runs nothing.
  EXPECT_EQ(Run(u"NLoop(x, -1, total := 100)", v), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), -1);
  EXPECT_EQ(Var(Total), 6);
  // Outside executing mode the arguments are read once, nothing assigned.
  EXPECT_EQ(Run(u"NLoop(x, 5, total := 50)", v, 3, false), 0);
  EXPECT_EQ(Var(Total), 50);  // the assignment itself is the argument
  EXPECT_EQ(Var(X), 2);
}

// --- Variables -----------------------------------------------------------------------------------------------

TEST_F(Solver, AssignmentRulesOfVariables) {
  TBmxVariant v;
  EXPECT_EQ(Run(u"x := Qty * 10", v), 0);
  EXPECT_EQ(Var(X), 30);
  EXPECT_EQ(BmxVariantGetInt64(v), 30);  // the assigned value is the factor's value
  EXPECT_EQ(Run(u"pi := 3", v), 125);
  // Null assigns the kind's default; strict types keep null.
  EXPECT_EQ(Run(u"x := NULL", v), 0);
  EXPECT_EQ(Var(X), 0);
  // The condition-test flag skips assignments but yields the value.
  S.Solver().SetConditionTest(true);
  EXPECT_EQ(Run(u"x := 5", v), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), 5);
  S.Solver().SetConditionTest(false);
  EXPECT_EQ(Var(X), 0);
  // Strict types refuse a mismatch.
  S.Solver().SetStrictTypes(true);
  EXPECT_EQ(Run(u"x := 'a'", v), 44);
  EXPECT_EQ(S.Services->GetLastErrorMsg(), "Type mismatch: String->Integer");
  EXPECT_EQ(Run(u"x := NULL", v), 0);
  TBmxVariant raw;
  int16_t side = 0;
  S.Vars().GetVarAsVariant(X, 3, raw, side);
  EXPECT_TRUE(BmxVariantIsNull(raw));
  S.Solver().SetStrictTypes(false);
  // Without strict types the variable changes its kind.
  EXPECT_EQ(Run(u"x := 'text'", v), 0);
  EXPECT_EQ(S.Vars().GetVariable(X)->DataType, bvkString);
  EXPECT_EQ(Run(u"total := Orders.Day", v), 0);
  EXPECT_EQ(S.Vars().GetVariable(Total)->DataType, bvkReal);
  S.Vars().GetVarAsVariant(Total, 3, raw, side);
  EXPECT_EQ(BmxVariantGetDouble(raw), double(DatumInTage(MakeBmxDate(2006, 2, 1))));
}

TEST_F(Solver, FailedAssignmentsGoToTheErrorVariablesWithVarCheck) {
  S.Solver().SetVarCheck(true);
  TBmxVariant v;
  const auto errorObject = [&]() -> TErrorEasyObject& {
    const auto* variable = S.Vars().GetSysVariable(10);
    return *dynamic_cast<TErrorEasyObject*>(S.Solver().GetEasyObject(int32_t(variable->Value().Word32)));
  };
  EXPECT_EQ(Run(u"x := 'a' + 1", v), 0);  // the evaluation goes on
  EXPECT_EQ(S.Vars().GetSysVar(1), 44);
  EXPECT_EQ(errorObject().Number, 44);
  EXPECT_EQ(errorObject().Description, u"Type mismatch: Integer->String");
  EXPECT_EQ(Var(X), 0);  // nothing assigned
  EXPECT_EQ(Run(u"x := 4", v), 0);
  EXPECT_EQ(S.Vars().GetSysVar(1), 0);
  EXPECT_EQ(errorObject().Number, 0);
  EXPECT_EQ(errorObject().Description, u"");
  // SetSysError with 9999 takes the session's last error; SetException its
  // detail.
  S.Services->SetLastError(88, "Lost");
  S.Solver().SetSysError(9999, "");
  EXPECT_EQ(errorObject().Number, 88);
  EXPECT_EQ(errorObject().Description, u"Table \"Lost\" not found");
  S.Solver().SetException(9999, u"");
  EXPECT_EQ(errorObject().Description, u"Lost");
  S.Solver().SetException(-5, u"mine");
  EXPECT_EQ(errorObject().Number, -5);
  EXPECT_EQ(errorObject().Description, u"mine");
  S.Solver().SetSysError(-5, "ignored");
  EXPECT_EQ(errorObject().Number, 0);
  S.Solver().SetVarCheck(false);
}

TEST_F(Solver, DefinitionVariables) {
  int16_t error = 0;
  TBmxRltnIdxSet relations;
  const uint16_t twice = S.Coder().InitDef(1, u"twice = Qty * 2", relations, error);
  ASSERT_EQ(error, 0);
  ASSERT_GT(twice, 0);
  EXPECT_TRUE(relations.test(1));
  EXPECT_EQ(S.Vars().GetVariable(twice)->DataType, bvkInteger);
  EXPECT_EQ(IntOf(u"twice + 1"), 7);
  // Checking modes: the definition depends on the records.
  TBmxVariant v;
  EXPECT_EQ(Run(u"twice + 1", v, 0), -1);
  EXPECT_EQ(S.Solver().VerifyExpression(0, [&] {
    std::string code;
    S.Compile(u"twice + 1", code, 1);
    return code;
  }()), 0);
  // Faults of a definition text.
  S.Coder().InitDef(1, u"broken Qty", relations, error);
  EXPECT_EQ(error, 54);
  S.Coder().InitDef(1, u"bad = Qty +", relations, error);
  EXPECT_EQ(error, 41);
  // A definition that reads itself stops with an error, never with the
  // stack.
  const uint16_t self = S.Coder().InitDef(1, u"self = 1", relations, error);
  ASSERT_EQ(error, 0);
  std::string code;
  ASSERT_EQ(S.Compile(u"self + 1", code, 1), 0);
  S.Vars().SetDefTokens(self, code);
  EXPECT_EQ(Run(u"self", v), 99);
}

TEST_F(Solver, ArrayElements) {
  bmxvars::TBmxArrayDef shape;
  shape.Dimensions = 2;
  shape.Bounds[0] = 2;
  shape.Bounds[1] = 3;
  const int32_t grid = S.Vars().NewArrayVariable("grid", false, shape, bvkInteger);
  bmxvars::TBmxArrayDef line;
  line.Dimensions = 1;
  line.Bounds[0] = 4;
  S.Vars().NewArrayVariable("names", false, line, bvkString);
  ASSERT_GT(grid, 0);
  TBmxVariant v;
  EXPECT_EQ(Run(u"grid[1, 2] := Qty * 5", v), 0);
  EXPECT_EQ(IntOf(u"grid[1, 2] + 1"), 16);
  EXPECT_EQ(Run(u"names[3] := 'abc'", v), 0);
  EXPECT_EQ(TextOf(u"names[3]"), u"abc");
  // Outside executing mode: placeholders, nothing stored.
  EXPECT_EQ(Run(u"names[3]", v, 3, false), 0);
  EXPECT_EQ(v.Text, u"<DEFAULT>");
  EXPECT_EQ(Run(u"grid[0, 0]", v, 3, false), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), 9999);
  EXPECT_EQ(Run(u"grid[2, 2] := 7", v, 3, false), 0);
  EXPECT_EQ(IntOf(u"grid[2, 2]"), 0);
  // Index faults only where elements are reached.
  EXPECT_EQ(Run(u"grid[3, 0]", v), 81);
  EXPECT_EQ(Run(u"grid[3, 0]", v, 3, false), 0);
  EXPECT_EQ(Run(u"grid[1]", v), 56);
  EXPECT_EQ(Run(u"names[1] := 2", v), 44);
}

// --- Columns and chains -----------------------------------------------------------------------------------------

TEST_F(Solver, ColumnsAreAssignedOnlyInExecutingMode) {
  TBmxVariant v;
  EXPECT_EQ(Run(u"Qty := 42", v, 3, false), 0);
  EXPECT_EQ(IntOf(u"Qty"), 3);
  EXPECT_EQ(Run(u"Qty := 42", v), 0);
  EXPECT_EQ(IntOf(u"Qty"), 42);
  EXPECT_EQ(Run(u"Qty := 'many'", v), 44);
  EXPECT_EQ(S.Services->GetLastErrorMsg(), "Type mismatch: String -> LongInt");
  EXPECT_EQ(Run(u"Color := 'Blue'", v), 0);
  EXPECT_EQ(IntOf(u"Color"), 3);
  EXPECT_EQ(Run(u"Color := 'Purple'", v), 50);
  EXPECT_EQ(S.Services->GetLastErrorMsg(), "Unknown identifier \"Purple\"");
  // A column of a slot the context has no accessor for.
  EXPECT_EQ(S.Eval(Bytes({185, 9, 1, 0}), v), 58);
  EXPECT_EQ(S.Eval(Bytes({185, 1, 99, 0}), v), 14);
}

TEST_F(Solver, NullColumnsReadAsTheirDefaultWithoutStrictTypes) {
  TTestRelation& t = S.AddTable("Notes", 5, {{"Text", bctString, 10, cdfMayBeNull}, {"N", bctLongInt, 0, cdfMayBeNull}});
  std::vector<uint8_t> record = t.NewRecord();
  t.PutField(record, 1, Null());
  t.PutField(record, 2, Null());
  t.Add(record);
  S.Accessor(t.GetRltnIdx()).First();
  EXPECT_EQ(Value(u"Notes.Text").Kind, bvkString);
  EXPECT_EQ(Value(u"Notes.N").Kind, bvkInteger);
  S.Solver().SetStrictTypes(true);
  EXPECT_TRUE(BmxVariantIsNull(Value(u"Notes.Text")));
  EXPECT_TRUE(BmxVariantIsNull(Value(u"Notes.N")));
  S.Solver().SetStrictTypes(false);
}

TEST_F(Solver, ArithmeticOnANullColumnIsNullWithStrictTypes) {
  TTestRelation& t = S.AddTable("Notes", 5, {{"N", bctLongInt, 0, cdfMayBeNull}});
  std::vector<uint8_t> record = t.NewRecord();
  t.PutField(record, 1, Null());
  t.Add(record);
  S.Accessor(t.GetRltnIdx()).First();
  S.Solver().SetStrictTypes(true);
  // The sign as the other operators: both through the interpreter and
  // through the compiled plans.
  for (bool plans : {true, false}) {
    S.Solver().SetPlansEnabled(plans);
    for (const char16_t* text : {u"-Notes.N", u"-(Notes.N + 1)", u"Notes.N * 2", u"-Notes.N DIV 2", u"- -Notes.N"}) {
      TBmxVariant v;
      EXPECT_EQ(Run(text, v), 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
      EXPECT_TRUE(BmxVariantIsNull(v)) << platform::WideToAnsi(text);
    }
  }
  S.Solver().SetPlansEnabled(true);
  S.Solver().SetStrictTypes(false);
  // Without strict types the null column reads as 0 first.
  EXPECT_EQ(Value(u"-Notes.N").Kind, bvkInteger);
  // Anything else than a number or null keeps its error.
  TBmxVariant v;
  EXPECT_EQ(Run(u"-Name", v), 42);
}

TEST_F(Solver, LinkChainsFollowTheLinkedRecords) {
  TTestAccessor& orders = S.Accessor(1);
  TTestAccessor& customers = S.Accessor(2);
  TTestAccessor& countries = S.Accessor(3);
  customers.Next();  // the session's accessors stand elsewhere than the links lead
  const std::u16string expected[] = {u"Germany", u"France", u""};
  for (const std::u16string& country : expected) {
    EXPECT_EQ(TextOf(u"Orders.Customer.Country.Name"), country);
    EXPECT_EQ(customers.GetRecordNo(), 2);  // left as they were
    EXPECT_EQ(countries.GetRecordNo(), 1);
    EXPECT_EQ(customers.PushDepth() + countries.PushDepth(), 0);
    orders.Next();
  }
  // A link that matches no record reads null with strict types.
  orders.GotoRecord(3);
  S.Solver().SetStrictTypes(true);
  EXPECT_TRUE(BmxVariantIsNull(Value(u"Orders.Customer.Name")));
  S.Solver().SetStrictTypes(false);
  EXPECT_EQ(TextOf(u"Orders.Customer.City"), u"");
  // Assigning through it: 19 in executing mode, ignored outside it.
  TBmxVariant v;
  EXPECT_EQ(Run(u"Orders.Customer.City := 'Oslo'", v), 19);
  EXPECT_EQ(Run(u"Orders.Customer.City := 'Oslo'", v, 3, false), 0);
  EXPECT_EQ(customers.PushDepth(), 0);
  // A relation without a record id cannot be followed.
  TTestRelation& plain = S.AddTable("Plain", 5, {{"N", bctLongInt}});
  bmxcoresolver::TBmxCoreSolver& solver = S.Solver();
  const uint8_t chain[] = {1, 2, 0, uint8_t(plain.GetRltnIdx()), 1, 0};
  uint16_t slot = 0, column = 0;
  uint8_t buffer[bmxcoresolver::ChainIndexBufferSize] = {};
  EXPECT_EQ(solver.GetChain(chain, 1, slot, column, buffer), -1);
  EXPECT_EQ(Run(u"Orders.Customer.Country.Name + ''", v), 0);
}

TEST_F(Solver, CheckingModesReadNoDataAndChangeNothing) {
  bmxvars::TBmxArrayDef line;
  line.Dimensions = 1;
  line.Bounds[0] = 3;
  S.Vars().NewArrayVariable("list", false, line, bvkInteger);
  const char16_t* texts[] = {
      u"x := Qty * 2",
      u"Qty := 99",
      u"list[1] := 5",
      u"Orders.Customer.Country.Name",
      u"Orders.Customer.City := 'Oslo'",
      u"NLoop(x, 3, total := total + 1)",
      u"Choice(Qty, Amount, 2.5)",
      u"Name + Customers.City",
      u"'12' as Integer + list[2]",
  };
  std::vector<std::vector<uint8_t>> before;
  for (TTestRelation* r : {Shop.Orders, Shop.Customers, Shop.Countries})
    for (const auto& record : r->Records) before.push_back(record);
  for (uint8_t mode = 0; mode <= 2; ++mode) {
    for (const char16_t* text : texts) {
      SCOPED_TRACE(platform::WideToAnsi(text) + " in mode " + std::to_string(mode));
      int32_t reads[4] = {0, S.Accessor(1).StoredReads, S.Accessor(2).StoredReads, S.Accessor(3).StoredReads};
      TBmxVariant v;
      const int16_t error = Run(text, v, mode);
      EXPECT_LE(error, 0) << S.Services->GetLastErrorMsg();
      EXPECT_EQ(Var(X), 0);
      EXPECT_EQ(Var(Total), 0);
      for (uint16_t slot = 1; slot <= 3; ++slot) {
        EXPECT_EQ(S.Accessor(slot).StoredReads, reads[slot]);
        EXPECT_EQ(S.Accessor(slot).StoredWrites, 0);
        EXPECT_EQ(S.Accessor(slot).PushDepth(), 0);
        EXPECT_EQ(S.Accessor(slot).GetRecordNo(), 1);
      }
    }
    // Data-dependent code is marked as such.
    TBmxVariant v;
    EXPECT_EQ(Run(u"Qty + 1", v, mode), -1);
    EXPECT_EQ(Run(u"1 + 2", v, mode), 0);
  }
  size_t i = 0;
  for (TTestRelation* r : {Shop.Orders, Shop.Customers, Shop.Countries})
    for (const auto& record : r->Records) EXPECT_EQ(record, before[i++]);
  // The accessor's own record buffer is what a column read in a checking
  // mode shows; it was not written either.
  EXPECT_EQ(IntOf(u"Qty"), 3);
}

TEST_F(Solver, SolveForRecordPutsTheAccessorsRecordBack) {
  std::vector<uint8_t> other = Shop.Orders->Records[1];
  std::string code;
  ASSERT_EQ(S.Compile(u"Qty * 10", code, 1), 0);
  TBmxVariant v;
  EXPECT_EQ(S.Solver().SolveForRecord(1, other, code, v), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), 70);
  EXPECT_EQ(IntOf(u"Qty"), 3);
  EXPECT_EQ(S.Solver().SolveForRecord(1, other, Bytes({68, 1, 43}), v), -41);
}

// --- Errors -------------------------------------------------------------------------------------------------------

TEST_F(Solver, FaultsInCodeAreErrorCodesWithTheirText) {
  struct TCase {
    std::string Code;
    int16_t Error;
    const char* Message;
  } cases[] = {
      {"", 41, "Expression not complete"},
      {Bytes({68, 1, 43}), 41, "Expression not complete"},
      {Bytes({227, 4, 0}), 45, "The token \"\xE3\" is not allowed here"},
      {Bytes({66, 1, 2}), 41, "Expression not complete"},
      {Bytes({65, 9, 0, 65, 0}), 41, "Expression not complete"},
      {Bytes({45, 65, 1, 0, 97, 0}), 42, "Operator not allowed for operand: - & String"},
      {Bytes({68, 1, 43, 65, 1, 0, 97, 0}), 44, "Type mismatch: String->Integer"},
      {Bytes({68, 1, 42, 65, 1, 0, 97, 0}), 44, "Type mismatch: String -> Integer"},
      {Bytes({68, 1, 47, 68, 0}), 178, "Division by zero"},
      {Bytes({40, 68, 1}), 56, "\")\" expected"},
      {Bytes({215, 68, 1}), 89, "Variable expected"},
      {Bytes({205, 3, 40, 65, 1, 0, 97, 0, 41}), 187, "This feature is not supported"},
      {Bytes({220, 40, 65, 1, 0, 109, 0, 41}), 37, "File not found or access denied: \"m\""},
      {Bytes({213, 9, 0}), 41, "Expression not complete"},
      {Bytes({254, 20, 1, 2, 0}), 45, "The token \"\xFE\" is not allowed here"},
      {Bytes({183, 1, 0}), 126, "This procedures needs an object, for which it can be executed"},
      // A number that names no readable variable is an error, not an
      // empty value.
      {Bytes({255, 99, 0}), 25, "Syntax error in expression \"\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Bytes({}) + std::to_string(c.Code.size()) + " bytes, " + c.Message);
    TBmxVariant v;
    EXPECT_EQ(S.Eval(c.Code, v), c.Error);
    EXPECT_EQ(S.Services->GetLastErrorMsg(), c.Message);
    EXPECT_EQ(S.Solver().Values.GetCount(), 0);
  }
  // The failure is recorded with the code turned into text and the place
  // the reading reached.
  TBmxVariant v;
  EXPECT_EQ(Run(u"Qty + 1 / 0", v), 178);
  EXPECT_EQ(S.Services->GetLastErrorText(), "$Orders.Qty + 1 / 0");
  EXPECT_EQ(S.Services->GetLastErrorPosition(), 19);
  // In checking modes 43 and 178 are no errors (values are placeholders).
  EXPECT_EQ(Run(u"Qty / 0", v, 0), -1);
  // A failing text of PRINT is its code outside a printer.
  EXPECT_EQ(Run(u"Print(Qty)", v), 0);
  EXPECT_EQ(v.Text, (std::u16string{185, 1, 7, 0}));
}

TEST_F(Solver, NestedEvaluationsLeaveTheOuterStateAsItWas) {
  // A built-in function that evaluates other, failing code in the middle
  // of an expression.
  struct THandler {
    static void Run(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
      const int32_t position = solver.Position;
      const std::string_view code = solver.Code;
      const int16_t error = solver.ErrorCode;
      ++solver.Position;  // the sub-code
      TBmxVariant inner;
      int32_t p = 1;
      uint16_t highest = 0;
      EXPECT_EQ(solver.CalcExpression(0, Bytes({68, 1, 43}), p, 3, inner, highest), 41);
      EXPECT_EQ(solver.Position, position + 1);
      EXPECT_EQ(solver.Code.data(), code.data());
      EXPECT_EQ(solver.ErrorCode, error);
      BmxVariantSetInt64Value(value, 5);
    }
  };
  const auto previous = bmxcoresolver::SetBmxTagHandler(fgPrint, &THandler::Run);
  TBmxVariant v;
  EXPECT_EQ(S.Eval(Bytes({68, 2, 42, 209, 1}), v), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), 10);
  bmxcoresolver::SetBmxTagHandler(fgPrint, previous);
}

TEST_F(Solver, ExceptionsOfTheLayersBelowBecomeErrorCodes) {
  struct THandler {
    static void Engine(TBmxCoreSolver& solver, uint8_t, TBmxVariant&) {
      TBmxVariant& held = solver.Values.Push();  // an entry the thrower never pops
      (void)held;
      throw EBmxEngine(88, u"Gone");
    }
    static void Other(TBmxCoreSolver&, uint8_t, TBmxVariant&) { throw std::runtime_error("disk on fire"); }
  };
  const auto previous = bmxcoresolver::SetBmxTagHandler(fgPrint, &THandler::Engine);
  TBmxVariant v;
  EXPECT_EQ(S.Eval(Bytes({68, 1, 43, 209, 1}), v), 88);
  EXPECT_EQ(S.Services->GetLastErrorMsg(), "Table \"Gone\" not found");
  EXPECT_EQ(S.Solver().Values.GetCount(), 0);
  bmxcoresolver::SetBmxTagHandler(fgPrint, &THandler::Other);
  EXPECT_EQ(S.Eval(Bytes({209, 1}), v), 52);
  EXPECT_EQ(S.Services->GetLastErrorMsg(), "Unknown error: disk on fire");
  bmxcoresolver::SetBmxTagHandler(fgPrint, previous);
}

TEST_F(Solver, ArgumentReadersOfBuiltInFunctions) {
  // A stand-in for a function of a group: Bold(text, count) repeats the
  // text, Italic(date) checks a date.
  struct THandler {
    static void Run(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
      const uint8_t sub = solver.ReadByte();
      if (sub == 1) {
        std::u16string text;
        int64_t count = 0;
        double factor = 0;
        if (!solver.ReadStringParam(text, 40, true, u"") || !solver.ReadIntegerParam(count, 44, false, 2) ||
            !solver.ReadRealParam(factor, 44, false, 1.5) || !solver.SkipKlammerZu())
          return;
        std::u16string out;
        for (int64_t i = 0; i < count; ++i) out += text;
        BmxVariantSetStringValue(value, out + platform::AnsiToWide(std::to_string(int(factor * 10))));
        return;
      }
      int64_t day = 0;
      if (!solver.ReadDateParam(day, 40, true, false, 0) || !solver.SkipKlammerZu()) return;
      BmxVariantSetInt64Value(value, day);
    }
  };
  const auto previous = bmxcoresolver::SetBmxTagHandler(fgPrint, &THandler::Run);
  EXPECT_EQ(TextOf(u"Bold('ab', 3, 2)"), u"ababab20");
  EXPECT_EQ(TextOf(u"Bold('ab')"), u"abab15");
  EXPECT_EQ(TextOf(u"Bold('ab', 1)"), u"ab15");
  TBmxVariant v;
  EXPECT_EQ(Run(u"Bold()", v), 45);  // a required argument that is no value
  EXPECT_EQ(Run(u"Bold(1)", v), 44);
  EXPECT_EQ(IntOf(u"Italic(Orders.Day)"), DatumInTage(MakeBmxDate(2006, 2, 1)));
  EXPECT_EQ(Run(u"Italic(5)", v), 137);
  // A group without a handler is not supported.
  bmxcoresolver::SetBmxTagHandler(fgPrint, nullptr);
  EXPECT_EQ(Run(u"Bold('ab')", v), 187);
  bmxcoresolver::SetBmxTagHandler(fgPrint, previous);
}

// The procedural language's printer and modules.
class TEvents : public TBmxLanguageEvents {
public:
  bool LoadModule(std::string_view name) override {
    Loaded = std::string(name);
    return name == "reports\\m.mod";
  }
  void UnloadModule() override { ++Unloaded; }
  bool HasPrinter() override { return true; }
  int16_t Print(std::string_view code, TBmxDbContext*) override {
    Printed = std::string(code);
    return Result;
  }
  std::string Loaded, Printed;
  int32_t Unloaded = 0;
  int16_t Result = 0;
};

TEST_F(Solver, PrintingAndModulesGoThroughTheEvents) {
  TEvents events;
  S.Solver().SetEvents(&events);
  S.Coder().SetEvents(&events);
  TBmxVariant v;
  EXPECT_EQ(Run(u"Print(Qty)", v), 0);
  EXPECT_EQ(events.Printed, Bytes({185, 1, 7, 0}));
  events.Result = 3;
  EXPECT_EQ(Run(u"Print(Qty)", v), 3);
  events.Printed.clear();
  EXPECT_EQ(Run(u"Print(Qty)", v, 3, false), 0);  // outside executing mode nothing is printed
  EXPECT_EQ(events.Printed, "");
  std::string code;
  ASSERT_EQ(S.Compile(u"ExecMacro(reports\\m.mod, x := 7)", code, 1), 0);
  EXPECT_EQ(events.Unloaded, 1);  // the coder releases what it loaded
  EXPECT_EQ(S.Eval(code, v), 0);
  EXPECT_EQ(events.Unloaded, 2);
  EXPECT_EQ(Var(X), 7);
  EXPECT_EQ(S.Compile(u"ExecMacro(other.mod, 1)", code, 1), -20);
  S.Solver().SetEvents(nullptr);
  S.Coder().SetEvents(nullptr);
}

TEST_F(Solver, SmallReadersOfWidthsAndVariableNumbers) {
  bmxcoresolver::TBmxCoreSolver& solver = S.Solver();
  int16_t error = 0;
  int32_t p = 1;
  EXPECT_EQ(solver.GetVarWord(Bytes({67, 0, 1}), p, error), 256);
  EXPECT_EQ(error, 0);
  S.Vars().SetValueAsVariant(X, Int(12));
  p = 1;
  EXPECT_EQ(solver.GetVarWord(Bytes({255, uint8_t(X), 0}), p, error), 12);
  p = 1;
  EXPECT_EQ(solver.GetVarWord(Bytes({255, uint8_t(Word), 0}), p, error), 0);
  EXPECT_EQ(error, 44);
  p = 1;
  solver.GetVarWord(Bytes({68}), p, error);
  EXPECT_EQ(error, 41);
  p = 1;
  EXPECT_EQ(solver.FormNr(p, Bytes({58, 68, 20})), 21);
  EXPECT_EQ(p, 4);
  p = 1;
  EXPECT_EQ(solver.FormNr(p, Bytes({58, 255, uint8_t(X), 0})), 13);
  p = 1;
  EXPECT_EQ(solver.FormNr(p, Bytes({58, 66, 1, 0, 0, 0, 0, 0, 0, 0})), 0);
  EXPECT_EQ(p, 1);
}

}  // namespace
}  // namespace brenmox::testing
