// Calculations and conditions of the engine's own syntax on an evaluation
// context: compiling, checking, evaluating, errors, copies, the factories of
// syntax 0, and words with outside effects refused in texts kept with the
// tables of a database the session does not trust.

#include <gtest/gtest.h>

#include <functional>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxmemberiter.h"
#include "brenmox/expr/bmxobjects.h"
#include "brenmox/expr/bmxtplcalc.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxerror.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using bmxcoresolver::TBmxCoreSolver;
using bmxcoresolver::TBmxTplCalculation;
using bmxcoresolver::TBmxTplCondition;

class TplCalc : public ::testing::Test {
protected:
  TplCalc() : Shop(AddShopTables(S, true)), Native(nullptr, false) {
    // A context of Orders and Customers, Orders primary.
    Context.Add(&S.Accessor(1));
    Context.Add(&S.Accessor(2));
    S.NativeContexts[&Native] = &Context;
  }
  int16_t ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EBmxEngine& e) {
      return e.GetErrorCode();
    }
    return 0;
  }

  TTestSession S;
  TShop Shop;
  TTestContext Context;
  TBmxDbContext Native;
};

TEST_F(TplCalc, CalculationsCompileForTheContextAndEvaluate) {
  TBmxTplCalculation calc(S.Services.get(), u"Qty * 2 + Amount");
  calc.Prepare(&Native);
  EXPECT_FALSE(calc.GetCode().empty());
  EXPECT_TRUE(InSetRltnIdx(calc.GetRltnIdxSet(), 1));
  TBmxVariant value;
  calc.Calculate(&Native, value);
  EXPECT_DOUBLE_EQ(BmxVariantGetDouble(value), 16.5);
  S.Accessor(1).Next();
  calc.Calculate(&Native, value);
  EXPECT_DOUBLE_EQ(BmxVariantGetDouble(value), 34.25);
  // Strict types are on while it runs and back afterwards.
  EXPECT_FALSE(S.Solver().GetStrictTypes());
  EXPECT_FALSE(S.Solver().GetStoredText());

  // A column of a relation outside the context does not compile.
  TBmxTplCalculation outside(S.Services.get(), u"Countries.Name");
  EXPECT_GT(ErrorOf([&] { outside.Prepare(&Native); }), 0);
  // Two expressions in one text.
  TBmxTplCalculation two(S.Services.get(), u"1 + 2 3");
  EXPECT_EQ(ErrorOf([&] { two.Prepare(&Native); }), 25);
  EXPECT_TRUE(two.GetCode().empty());
  // A failure in evaluation is the solver's.
  TBmxTplCalculation division(S.Services.get(), u"Qty div (Qty - Qty)");
  division.Prepare(&Native);
  EXPECT_EQ(ErrorOf([&] { division.Calculate(&Native, value); }), 178);
  // And the object stays usable.
  calc.Unprepare();
  EXPECT_TRUE(calc.GetCode().empty());
  calc.Prepare(&Native);
  calc.Calculate(&Native, value);
  EXPECT_DOUBLE_EQ(BmxVariantGetDouble(value), 34.25);
  EXPECT_EQ(S.Solver().Values.GetCount(), 0);
}

TEST_F(TplCalc, ConditionsEvaluateAndKeepTheirSkipFields) {
  TBmxTplCondition condition(S.Services.get(), u"Qty > 2 and Name <> 'Ink' or Amount < 6");
  EXPECT_EQ(ErrorOf([&] { condition.Evaluate(&Native); }), 7);
  condition.Prepare(&Native);
  const size_t compiled = condition.GetCode().size();
  std::vector<bool> results;
  for (int16_t r = S.Accessor(1).First(); r == 0; r = S.Accessor(1).Next()) results.push_back(condition.Evaluate(&Native));
  EXPECT_EQ(results, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(condition.GetCode().size(), compiled + 6);
  const std::string grown = condition.GetCode();
  S.Accessor(1).First();
  EXPECT_TRUE(condition.Evaluate(&Native));
  EXPECT_EQ(condition.GetCode(), grown);

  // A copy has the text and the code.
  std::unique_ptr<TBmxCondition> copy = condition.Clone();
  EXPECT_EQ(copy->GetText(), condition.GetText());
  EXPECT_EQ(copy->GetSyntax(), tesBrenmoxPL);
  EXPECT_EQ(static_cast<TBmxTplCondition&>(*copy).GetCode(), grown);
  EXPECT_TRUE(static_cast<TBmxTplCondition&>(*copy).Evaluate(&Native));

  TBmxTplCondition broken(S.Services.get(), u"Qty > Unknown");
  EXPECT_GT(ErrorOf([&] { broken.Prepare(&Native); }), 0);
  TBmxTplCondition mismatch(S.Services.get(), u"Qty > Name");
  mismatch.Prepare(&Native);
  EXPECT_EQ(ErrorOf([&] { mismatch.Evaluate(&Native); }), 44);
}

TEST_F(TplCalc, FactoriesOfTheOwnSyntax) {
  for (const auto& [text, level] : {std::pair{u"@Qty + 1", int16_t(5)}, std::pair{u"Qty + 1", int16_t(4)}}) {
    std::unique_ptr<TBmxCalculation> calc = TBmxCalculation::CreateCalculation(S.Services.get(), text, level);
    ASSERT_NE(dynamic_cast<TBmxTplCalculation*>(calc.get()), nullptr);
    EXPECT_EQ(calc->GetText(), u"Qty + 1");
    std::unique_ptr<TBmxCondition> cond = TBmxCondition::CreateCondition(S.Services.get(), text, level);
    ASSERT_NE(dynamic_cast<TBmxTplCondition*>(cond.get()), nullptr);
  }
}

// A word with an outside effect, as the function library writes one: it
// asks before it acts.
std::vector<std::u16string> Deleted;
void DelFileHandler(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  solver.ReadByte();
  std::u16string name;
  if (!solver.ReadStringParam(name, tgOpen, true, u"") || !solver.SkipKlammerZu()) return;
  BmxVariantSetInt64Value(value, 0);
  if (!solver.GetEM() || solver.CheckStoredTextEffect("DelFile") != 0) return;
  Deleted.push_back(name);
}

TEST_F(TplCalc, OutsideEffectsOfStoredTextsNeedATrustedDatabase) {
  const auto previous = bmxcoresolver::SetBmxTagHandler(201, &DelFileHandler);
  Deleted.clear();
  TBmxTplCalculation calc(S.Services.get(), u"DelFile('a.txt')");
  calc.Prepare(&Native);
  TBmxVariant value;
  calc.Calculate(&Native, value);
  EXPECT_EQ(Deleted, std::vector<std::u16string>{u"a.txt"});
  S.Services->TrustedDatabase = false;
  EXPECT_EQ(ErrorOf([&] { calc.Calculate(&Native, value); }), 93);
  EXPECT_EQ(Deleted.size(), 1u);
  TBmxTplCondition condition(S.Services.get(), u"DelFile('b.txt') = 0");
  condition.Prepare(&Native);
  // A filter acts only while a program runs with effects allowed.
  EXPECT_TRUE(condition.Evaluate(&Native));
  S.Solver().SetExecuting(true);
  EXPECT_EQ(ErrorOf([&] { condition.Evaluate(&Native); }), 93);
  S.Solver().SetExecuting(false);
  EXPECT_EQ(Deleted.size(), 1u);
  // The program's own expressions are not texts of the database.
  std::string code;
  ASSERT_EQ(S.Compile(u"DelFile('c.txt')", code, 1), 0);
  EXPECT_EQ(S.Eval(code, value), 0);
  EXPECT_EQ(Deleted.back(), u"c.txt");
  bmxcoresolver::SetBmxTagHandler(201, previous);
}

// The library's own words, as a database's stored text meets them: those that
// reach beyond the record are refused while the database is not trusted,
// the others compute as ever.
TEST_F(TplCalc, StoredTextsOfAnUntrustedDatabaseReachNoFurtherThanTheirRecord) {
  // A procedure of the program: its body is the procedural language's.
  int16_t error = 0;
  bmxvars::TBmxEasyProc* hook = S.Vars().CreateProcedure("Hook", error);
  ASSERT_NE(hook, nullptr);
  hook->ResultType = bvkInteger;
  struct Case {
    const char16_t* Text;
    bool ActsOutside;
  };
  const Case cases[] = {
      {u"GetEnv('PATH')", true},
      {u"DelFile('no such file.txt')", true},
      {u"MakeDir('no such dir/sub')", true},
      {u"ExecProg('x')", true},
      {u"DbfToDat('a.dbf', 'a.dat')", true},
      {u"Hook() + 1", true},
      {u"TestBit(5, 2)", false},
      {u"Upper('abc')", false},
      {u"LeftStr('abc', 2)", false},
      {u"Round(2.5, 0)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.Text));
    TBmxTplCalculation calc(S.Services.get(), c.Text);
    calc.Prepare(&Native);
    TBmxVariant value;
    S.Services->TrustedDatabase = false;
    const int16_t untrusted = ErrorOf([&] { calc.Calculate(&Native, value); });
    S.Services->TrustedDatabase = true;
    EXPECT_EQ(untrusted == 93, c.ActsOutside) << untrusted;
  }
}

TEST_F(TplCalc, MemberIteratorListsProceduresWordsAndClassMembers) {
  int16_t error = 0;
  bmxvars::TBmxEasyProc* proc = S.Vars().CreateProcedure("Total", error);
  ASSERT_NE(proc, nullptr);
  proc->ParamCount = 2;
  proc->ResultType = bvkReal;
  proc->Descriptions.resize(2);
  proc->Descriptions[0].Name = "a";
  proc->Descriptions[0].DataType = bvkInteger;
  proc->Descriptions[1].Name = "b";
  proc->Descriptions[1].DataType = bvkString;
  proc->Descriptions[1].Flags = 1;
  bmxvars::TBmxEasyProc* bare = S.Vars().CreateProcedure("Bare", error);
  ASSERT_NE(bare, nullptr);
  bmxcoresolver::TBmxMemberIterator all(S.Services->GetSessionNumber(), 0);
  ASSERT_TRUE(all.Next());
  EXPECT_EQ(all.Name, "Total");
  EXPECT_EQ(all.Signature, "(a: Integer; var b: String): Real");
  EXPECT_EQ(all.Description, "Benutzerdefinierte Funktion");
  ASSERT_TRUE(all.Next());
  EXPECT_EQ(all.Signature, "*Weder Parameter noch R\xFC" "ckgabewert*");
  int32_t words = 0;
  std::string first;
  while (all.Next()) {
    if (words == 0) first = all.Name;
    ++words;
  }
  EXPECT_EQ(words, GetBmxFuncDescriptionCount() + 0);
  EXPECT_EQ(first, GetBmxFuncName2(0));
  EXPECT_FALSE(all.Next());

  // The class Exception: three members, each under both names.
  const int16_t exception = brenmox::RegisterExceptionClass();
  bmxcoresolver::TBmxMemberIterator members(S.Services->GetSessionNumber(), exception);
  std::vector<std::string> names;
  while (members.Next()) names.push_back(members.Name + " " + members.Signature);
  EXPECT_EQ(names, (std::vector<std::string>{"Nummer Nummer(): Integer", "Number Number(): Integer",
                                             "Beschreibung Beschreibung(): String", "Description Description(): String",
                                             "Meldung Meldung(): String", "Message Message(): String"}));
  bmxcoresolver::TBmxMemberIterator object(S.Services->GetSessionNumber(), 32);
  EXPECT_FALSE(object.Next());
}

}  // namespace
}  // namespace brenmox::testing
