/*
 * Tests the variable store as a whole: how it numbers variables, finds names through units and
 * call frames, keeps procedures and arrays, and puts whole tables aside and back. Tests declare
 * something, receive its number and use that number for everything else. Ordinary variables have
 * numbers from 1 to 8192, system variables start at 8193, and the FrameRelative bit marks numbers
 * counted from the current frame; a lookup that finds nothing gives 0. Store and sorter share one
 * stack, on which saved states must be released in reverse order, so several tests end by checking
 * that it is empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxstack.h"

namespace brenmox::bmxvars {
namespace {

TBmxVariant Int(int64_t n) {
  TBmxVariant v;
  BmxVariantSetInt64Value(v, n);
  return v;
}

TBmxVariant Text(std::u16string_view s) {
  TBmxVariant v;
  BmxVariantSetStringValue(v, s);
  return v;
}

class StoreTest : public testing::Test {
protected:
  // The store needs the stack and the sorter, and the sorter needs the stack, so the order of the
  // member declarations below matters: members are built in that order and destroyed in reverse.
  StoreTest() : Sorter(Stack), Vars(Stack, Sorter) {}

  // A failed read is reported as a test failure, but the number in the variant is still returned,
  // so the caller's comparison may fail as well.
  int64_t ValueOf(uint16_t number) {
    TBmxVariant v;
    int16_t side = 0;
    EXPECT_EQ(Vars.GetVarAsVariant(number, 3, v, side), 0);
    return BmxVariantGetInt64(v);
  }

  // A unit "<name>.mod", compiled and left accessible in the order given.
  uint16_t Unit(std::string_view name) {
    // AddUnit enters the unit in the table and returns its number. Names reach it only after a
    // test has put it on the access list.
    int16_t error = 0;
    return Vars.AddUnit(std::string(name) + ".mod", "", error, utModule, "", "");
  }

  // Declares `name` with `value` in `unit`.
  uint16_t Declare(uint16_t unit, std::string_view name, int64_t value) {
    // A new variable belongs to the unit that is current when it is made. The previous one is put
    // back so that a test can declare in several units without losing its own place.
    const uint16_t before = Vars.CurrentUnit;
    Vars.CurrentUnit = unit;
    // The result is wider than a variable number so that it can carry negative error codes. It is
    // narrowed only where a number is needed.
    const int32_t n = Vars.NewVariable(name, false, bvkInteger);
    Vars.CurrentUnit = before;
    EXPECT_GT(n, 0);
    Vars.SetValueAsVariant(uint16_t(n), Int(value));
    return uint16_t(n);
  }

  TBmxStack Stack;
  TBmxSorter Sorter;
  TBmxVariables Vars;
};

// ------------------------------------------------------------- against a model

// A stack of frames of (name, value), searched from the innermost frame and,
// within a frame, from the latest declaration: what name lookup in the store
// must give while procedures call each other.
struct Model {
  // Starts with one empty frame for the module level, which the test never pops.
  std::vector<std::vector<std::pair<std::string, int64_t>>> Frames{1};
  std::optional<int64_t> Lookup(const std::string& name) const {
    // Both loops run backwards, so an inner frame hides an outer one and a later declaration hides
    // an earlier one of the same name.
    for (auto f = Frames.rbegin(); f != Frames.rend(); ++f)
      for (auto d = f->rbegin(); d != f->rend(); ++d)
        if (d->first == name) return d->second;
    return std::nullopt;
  }
};

TEST_F(StoreTest, ScopesOfRecursiveCallsFollowTheModel) {
  // The environment variable sets the steps per seed for longer runs. Text that is no number gives
  // 0, and then no step runs.
  const char* soak = std::getenv("TESSARINE_SOAK_ROUNDS");
  const int rounds = soak ? std::atoi(soak) : 3000;
  // Both "a" and "A" are in the list, so a lookup that ignored case would find the wrong variable.
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "A"};
  // The seeds are fixed, so a failing sequence can be repeated exactly.
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    Vars.Reset();
    Vars.AddAccessibleUnit(0);
    std::mt19937 rng(seed);
    Model model;
    // Mark and FrameBase are what the store hands out when a call starts and wants back when it
    // ends, so they are kept per call. Params records which variables were made for it.
    struct Call {
      TBmxLocalVarDefs Params;
      uint16_t Mark, FrameBase;
    };
    std::vector<Call> calls;
    // Every declaration gets its own value, so a value read back tells exactly which declaration
    // the lookup reached.
    int64_t next = 1;
    const auto check = [&](const std::string& name) {
      const std::optional<int64_t> expected = model.Lookup(name);
      const uint16_t n = Vars.FindVariable(name);
      if (!expected) {
        EXPECT_EQ(n, 0) << name;
        return;
      }
      // Leaves the lambda before number 0 is used for reading; the steps of the test itself go on.
      ASSERT_NE(n, 0) << name;
      EXPECT_EQ(ValueOf(n), *expected) << name;
    };
    for (int step = 0; step < rounds; ++step) {
      // Of ten outcomes, 0 to 2 declare, 3 to 5 look up, 6 and 7 call, 8 and 9 return. With eight
      // calls open, 6 and 7 return as well, and a return with no call open does nothing.
      const int op = int(rng() % 10);
      const std::string& name = names[rng() % names.size()];
      if (op < 3) {
        // The same name may be declared again in the same frame; the newest declaration then hides
        // the others.
        const int32_t n = Vars.NewVariable(name, false, bvkInteger);
        ASSERT_GT(n, 0);
        Vars.SetValueAsVariant(uint16_t(n), Int(next));
        model.Frames.back().emplace_back(name, next++);
      } else if (op < 6) {
        check(name);
        check("zz");
      } else if (op < 8 && calls.size() < 8) {
        // A call: parameters are made, but the arguments still see the
        // caller's scope until the call begins.
        Call call;
        // Taken before any parameter exists, and handed back unchanged when the call ends.
        call.Mark = Vars.BeginParamList(0);
        for (const std::string& p : names)
          if (rng() % 3 == 0)
            TBmxVariables::AppendVariableDescription(call.Params, p, {}, {}, 0, vcSingle, bvkInteger);
        ASSERT_EQ(Vars.InitVars(call.Params, true), 0);
        // The model has no new frame yet, so this lookup must still give the caller's variable
        // although parameters of the same name already exist.
        check(name);
        std::vector<std::pair<std::string, int64_t>> frame;
        for (const TBmxLocalVarDef& d : call.Params) {
          // The last instance is the variable InitVars has just made for this description.
          Vars.SetValueAsVariant(d.Instances.back(), Int(next));
          frame.emplace_back(d.Name, next++);
        }
        // From here on the parameters are visible, so the model gets its frame at the same point.
        call.FrameBase = Vars.BeginProcCall();
        model.Frames.push_back(std::move(frame));
        calls.push_back(std::move(call));
        check(name);
      } else if (!calls.empty()) {
        // A reference into the vector, so everything that uses it must come before pop_back.
        Call& call = calls.back();
        Vars.EndProcCall(0, call.Mark, call.FrameBase);
        TBmxVariables::ExitVars(call.Params);
        calls.pop_back();
        model.Frames.pop_back();
        check(name);
      }
    }
    // Calls still open are ended from the innermost outwards, which is how they were nested.
    while (!calls.empty()) {
      Vars.EndProcCall(0, calls.back().Mark, calls.back().FrameBase);
      calls.pop_back();
      model.Frames.pop_back();
    }
    for (const std::string& name : names) check(name);
    // With the last call ended, neither a frame nor a parameter list may remain open.
    EXPECT_EQ(Vars.GetFrameBase(), NoMark);
    EXPECT_EQ(Vars.ParamMark, NoMark);
  }
}

// ---------------------------------------------------------------------- limits

TEST_F(StoreTest, VariableProcedureAndUnitLimits) {
  Vars.Reset();
  EXPECT_EQ(Vars.GetMaxVarNo(), 0);
  EXPECT_EQ(Vars.FindVariable("T-Eingabe"), 0);
  // Numbers are given out from 1 without gaps until the table is full.
  for (int32_t i = 1; i <= 8192; ++i) ASSERT_EQ(Vars.NewVariable("v" + std::to_string(i), false, bvkInteger), i);
  // A full table gives -53, and constants take their numbers from the same table as variables.
  EXPECT_EQ(Vars.NewVariable("one more", false, bvkInteger), -53);
  EXPECT_EQ(Vars.NewConstant("c", Int(1)), -53);
  EXPECT_EQ(Vars.GetMaxVarNo(), 8192);
  Vars.DeleteVariable(100);
  EXPECT_FALSE(Vars.IsValidVarNo(100));
  // A number freed in the middle is used again, so number 100 can later name a different variable.
  EXPECT_EQ(Vars.NewVariable("again", false, bvkInteger), 100);

  // Starts at -1 so that the 0 expected after the loop must have been written by CreateProcedure.
  int16_t error = -1;
  for (int32_t i = 1; i <= 5000; ++i) ASSERT_NE(Vars.CreateProcedure("p" + std::to_string(i), error), nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Vars.CreateProcedure("p5001", error), nullptr);
  EXPECT_EQ(error, 99);
  EXPECT_EQ(Vars.GetProcedureCount(), 5000);

  for (int32_t i = 1; i <= 500; ++i) ASSERT_EQ(Vars.AddUnit("u" + std::to_string(i), "", error, utModule, "", ""), i);
  EXPECT_EQ(Vars.AddUnit("u501", "", error, utModule, "", ""), 0);
  EXPECT_EQ(error, 99);
  // Removing the last unit frees its place; removing another only clears
  // it (its number is not given out again) and takes it off the list of
  // reachable units.
  Vars.MakeUnitAccessible(250);
  Vars.MakeUnitAccessible(500);
  Vars.RemoveUnit(500);
  EXPECT_EQ(Vars.GetUnitCount(), 499);
  EXPECT_FALSE(Vars.IsUnitAccessible(500));
  EXPECT_EQ(Vars.AddUnit("again", "", error, utModule, "", ""), 500);
  Vars.RemoveUnit(250);
  // The cleared place of unit 250 still counts, so the total stays at 500 although that unit can
  // no longer be found.
  EXPECT_EQ(Vars.GetUnitCount(), 500);
  EXPECT_EQ(Vars.FindUnit("u250"), 0);
  EXPECT_FALSE(Vars.IsUnitAccessible(250));
  // Numbers outside the table are ignored and leave the count unchanged.
  Vars.RemoveUnit(0);
  Vars.RemoveUnit(501);
  EXPECT_EQ(Vars.GetUnitCount(), 500);

  Vars.ResetSysVars();
  EXPECT_EQ(Vars.GetSysCount(), 9);
  // Nine standard variables exist already, so the loop fills places 10 to 512. After that the
  // store answers 0.
  for (int32_t i = 10; i <= 512; ++i)
    ASSERT_EQ(Vars.AddSysVariable(std::make_unique<TBmxSingleVariable>("s", 0, 0, bvkInteger)), i);
  EXPECT_EQ(Vars.AddSysVariable(std::make_unique<TBmxSingleVariable>("s", 0, 0, bvkInteger)), 0);
}

// ------------------------------------------------------------------ name lookup

TEST_F(StoreTest, UnitsDecideWhichDeclarationANameReaches) {
  Vars.Reset();
  const uint16_t a = Unit("A"), b = Unit("B"), main = Unit("Main");
  // "x" is in both A and B and "y" in both Main and A, so the value found shows which unit won.
  Declare(a, "x", 1);
  Declare(b, "x", 2);
  Declare(main, "y", 3);
  Declare(a, "y", 4);
  Declare(a, "only", 5);
  Vars.BeginCompileUnit(main);
  Vars.MakeUnitAccessible(a);
  Vars.MakeUnitAccessible(b);
  // Main stays last although A and B were made accessible after it. Lookup starts at the end of
  // this list, which puts the unit being compiled first.
  ASSERT_EQ(Vars.GetAccessibleUnits(), (std::vector<uint16_t>{a, b, main}));

  EXPECT_EQ(ValueOf(Vars.FindVariable("y")), 3);   // the current unit first
  EXPECT_EQ(ValueOf(Vars.FindVariable("x")), 2);   // then the unit made accessible last
  EXPECT_EQ(ValueOf(Vars.FindVariable("A.x")), 1);  // a qualified name reaches its unit
  EXPECT_EQ(ValueOf(Vars.FindVariable("a.x")), 1);  // unit names ignore case
  EXPECT_EQ(Vars.FindVariable("X"), 0);             // variable names do not
  EXPECT_EQ(Vars.FindVariable("Nope.x"), 0);
  Vars.ResetSysVars();
  EXPECT_EQ(Vars.FindVariable("Nope.Line"), 0);  // not even a system variable
  // 8192 + 4, because "Line" is the fourth system variable.
  EXPECT_EQ(Vars.FindVariable("Line"), 8196);

  // A registered unit that is not accessible is no way in.
  const uint16_t hidden = Unit("Hidden");
  Declare(hidden, "h", 6);
  EXPECT_EQ(Vars.FindVariable("Hidden.h"), 0);
  EXPECT_NE(Vars.AbsVarNr("h"), 0);  // ignores units and frames

  // Only the current unit.
  Vars.CurrentUnitOnly = true;
  // "x" exists in A and B but not in Main, so it is no longer found.
  EXPECT_EQ(Vars.FindVariable("x"), 0);
  EXPECT_EQ(ValueOf(Vars.FindVariable("y")), 3);
  Vars.CurrentUnitOnly = false;
  // With procedure number 0 this looks at the current unit and the system variables. "x" does not
  // count, though a normal lookup would reach it in B.
  EXPECT_TRUE(Vars.FindName(0, "y"));
  EXPECT_FALSE(Vars.FindName(0, "x"));
  EXPECT_TRUE(Vars.FindName(0, "Fehler"));

  Vars.EndCompileUnit(TBmxReportBlock(), TBmxSectionEntries{}, TBmxReportParameters());
  EXPECT_EQ(Vars.GetUnit(main)->Status, usCompiled);
  EXPECT_TRUE(Vars.IsUnitAccessible(main));
  EXPECT_TRUE(Stack.IsEmpty());
}

TEST_F(StoreTest, ProceduresAndTheirLookup) {
  Vars.Reset();
  const uint16_t a = Unit("A"), b = Unit("B");
  Vars.AddAccessibleUnit(a);
  Vars.AddAccessibleUnit(b);
  int16_t error = 0;
  Vars.CurrentUnit = a;
  TBmxEasyProc* pa = Vars.CreateProcedure("Run", error);
  ASSERT_NE(pa, nullptr);
  // The same name twice in one unit is refused with 71. The other unit may have its own "Run",
  // which becomes procedure 2.
  EXPECT_EQ(Vars.CreateProcedure("Run", error), nullptr);
  EXPECT_EQ(error, 71);
  Vars.CurrentUnit = b;
  ASSERT_NE(Vars.CreateProcedure("Run", error), nullptr);
  EXPECT_EQ(Vars.JobNr("Run"), 2);    // the unit accessed last
  EXPECT_EQ(Vars.JobNr("A.Run"), 1);  // qualified
  EXPECT_EQ(Vars.JobNr("run"), 0);
  // The part before the dot selects the unit, and the method name ignores case, unlike JobNr,
  // which does not find "run".
  EXPECT_EQ(Vars.FindMethodImpl("A.cls", "RUN"), 1);
  EXPECT_EQ(Vars.FindMethodImpl("C.cls", "Run"), 0);
  EXPECT_EQ(Vars.ProcName(3), "");
  EXPECT_EQ(Vars.ProcName(0), "");

  // I, r and A: an integer value, a real by reference, an array.
  pa->ParamCount = 3;
  TBmxArrayDef def;
  def.Dimensions = 1;
  Vars.AppendLokalParameter(1, "i", {}, {}, 0, vcSingle, bvkInteger);
  Vars.AppendLokalParameter(1, "r", {}, {}, 1, vcSingle, bvkReal);
  Vars.AppendLokalParameter(1, "arr", def, {}, 0, vcArray, bvkInteger);
  Vars.AppendLokalParameter(1, "i", {}, {}, 0, vcSingle, bvkString);  // the first description of a name wins
  Vars.AppendLokalParameter(1, "local", {}, {}, 0, vcSingle, bvkString);
  // Capital letters stand for the values passed as such and for the array, and the small r for the
  // real passed by reference. Had the second "i" replaced the first, the signature would not begin
  // with I.
  EXPECT_EQ(Vars.GetProcParams(1), "IrA");
  EXPECT_EQ(pa->Descriptions.size(), 4u);
  EXPECT_TRUE(Vars.FindName(1, "local"));
  EXPECT_FALSE(Vars.FindName(1, "none"));
  EXPECT_FALSE(Vars.FindName(9, "local"));
}

TEST_F(StoreTest, FramesWhileCompilingAProcedure) {
  Vars.Reset();
  Vars.AddAccessibleUnit(0);
  const uint16_t module = Declare(0, "x", 1);
  int16_t error = 0;
  TBmxEasyProc* p = Vars.CreateProcedure("p", error);
  ASSERT_NE(p, nullptr);
  // Set before the parameter is made, so the parameter gets the next number. BeginCompileProc then
  // takes this mark as the frame base.
  Vars.ParamMark = Vars.GetMaxVarNo();
  Vars.AppendLokalParameter(1, "x", {}, {}, 0, vcSingle, bvkInteger);
  p->ParamCount = 1;
  ASSERT_EQ(Vars.InitVars(p->Descriptions, false), 0);
  Vars.BeginCompileProc();
  Vars.ParamMark = NoMark;
  EXPECT_EQ(Vars.GetFrameBase(), module);
  // The parameter shadows the module variable and is frame-relative.
  const uint16_t x = Vars.FindVariable("x");
  // The first variable above the frame base. The module variable has number 1, so the absolute
  // number is 1 + 1 = 2; NormVarNr and CalcVarNo convert between the two forms.
  EXPECT_EQ(x, FrameRelative | 1);
  EXPECT_EQ(Vars.NormVarNr(x), module + 1);
  EXPECT_EQ(Vars.CalcVarNo(module + 1), x);
  // A number not above the frame base belongs to the module and stays absolute.
  EXPECT_EQ(Vars.CalcVarNo(module), module);
  // A hidden variable made in the body becomes a description.
  const std::string hiddenName("\xE3\x04\x00s", 4);
  const int32_t hidden = Vars.NewStatisticFunction(hiddenName, TBmxRltnIdxSet().set(2), bvkReal);
  ASSERT_GT(hidden, 0);
  // The conversion gives the frame-relative number and adds a description with the class and
  // relations of the hidden variable. The module variable in the next call keeps its number and
  // adds nothing, so there are two descriptions in all.
  EXPECT_EQ(Vars.KonvertVarNr(1, hiddenName, uint16_t(hidden)), Vars.CalcVarNo(uint16_t(hidden)));
  EXPECT_EQ(Vars.KonvertVarNr(1, "m", module), module);
  ASSERT_EQ(p->Descriptions.size(), 2u);
  EXPECT_EQ(p->Descriptions[1].Class, vcStatistic);
  EXPECT_TRUE(p->Descriptions[1].Relations.test(2));
  // Ending the procedure removes the variables of its frame, so the highest number is again that
  // of the module variable.
  EXPECT_EQ(Vars.EndCompileProc(), NoMark);
  EXPECT_EQ(ValueOf(Vars.FindVariable("x")), 1);
  EXPECT_EQ(Vars.GetMaxVarNo(), module);
}

TEST_F(StoreTest, NumbersOutsideTheTablesNameNothing) {
  Vars.Reset();
  Vars.ResetSysVars();
  EXPECT_EQ(Vars.GetVariable(0), nullptr);
  EXPECT_EQ(Vars.GetVariable(9000), nullptr);
  // A frame-relative number needs a frame to count from, and none is open here.
  EXPECT_EQ(Vars.GetVariable(FrameRelative | 5), nullptr);  // no frame
  EXPECT_EQ(Vars.GetVariable(0xFFFF), nullptr);
  // Nine system variables exist, so 8201 is the last valid number and 8202 names nothing.
  EXPECT_TRUE(Vars.IsValidVarNo(8192 + 9));
  EXPECT_FALSE(Vars.IsValidVarNo(8192 + 10));
  EXPECT_FALSE(Vars.IsValidVarNo(1));
  TBmxVariant v;
  int16_t side = 0;
  // Reading a missing variable gives 25, writing one gives -56.
  EXPECT_EQ(Vars.GetVarAsVariant(7000, 3, v, side), 25);
  EXPECT_EQ(Vars.SetValueAsVariant(7000, Int(1)), -56);
  EXPECT_EQ(Vars.ReplaceVariable(std::make_unique<TBmxSingleVariable>("r", 0, 0, bvkInteger), 9000), 0);
  EXPECT_EQ(Vars.JobType(77), 0);
  EXPECT_EQ(Vars.GetUnit(1), nullptr);
  // 8193 does name a system variable, but not an array, so the failure is a cast exception and not
  // a status code.
  EXPECT_THROW(Vars.GetArrayDim(1, 8193), EInvalidCast);
  EXPECT_EQ(Vars.GetSysVariable(10), nullptr);
}

// ---------------------------------------------------------------- values and arrays

struct Evaluation {
  std::string Code;
  uint8_t Mode = 0;
};

// The evaluator handed to the store. It expects an Evaluation as context, records the code and
// mode it was called with, and returns a fixed text, so a test can check both what the store
// passes in and what it passes back.
int16_t EvaluateToText(void* context, std::string_view code, uint8_t mode, TBmxVariant& value, int16_t& side) {
  auto* e = static_cast<Evaluation*>(context);
  e->Code.assign(code);
  e->Mode = mode;
  side = 7;
  BmxVariantSetStringValue(value, u"2024-01-02");
  return 0;
}

// Collects released handles in the order in which they are reported; the context must be a vector
// of handles.
void RecordRelease(void* context, uint16_t handle) { static_cast<std::vector<uint16_t>*>(context)->push_back(handle); }

TEST_F(StoreTest, SystemAndDefinitionVariables) {
  Evaluation evaluation;
  // Must come before ResetSysVars, which calls the evaluator to learn the kind of a system
  // variable.
  Vars.SetEvaluation(EvaluateToText, &evaluation);
  Vars.ResetSysVars();
  ASSERT_EQ(Vars.GetSysCount(), 9);
  const char* names[] = {"Fehler", "today", "now", "Line", "Page", "BMX-Path", "ToMargin", "SysBrowser", "DefInput"};
  for (uint16_t k = 1; k <= 9; ++k) {
    EXPECT_EQ(Vars.GetSysVariable(k)->Name, names[k - 1]);
    EXPECT_EQ(Vars.SysVarNr(names[k - 1]), 8192 + k);
  }
  // "now" was evaluated once to learn its kind.
  EXPECT_EQ(evaluation.Code, std::string({char(200), char(4), char(40), char(207), char(34), char(41)}));
  // The kind comes from the evaluator's result, and that is a text.
  EXPECT_EQ(Vars.GetSysVariable(2)->DataType, bvkString);
  TBmxVariant v;
  int16_t side = 0;
  // 8194 is 8192 + 2, "today". Reading it runs the evaluator with the mode given here, and the
  // side value comes back from it.
  EXPECT_EQ(Vars.GetVarAsVariant(8194, 3, v, side), 0);
  EXPECT_EQ(evaluation.Mode, 3);
  EXPECT_EQ(side, 7);
  EXPECT_EQ(v.Text, u"2024-01-02");
  int16_t kind = 0;
  // The cast picks the overload that takes a signed number and returns the kind instead of the
  // side.
  EXPECT_EQ(Vars.GetVarAsVariant(int16_t(8194), kind, v), 0);
  EXPECT_EQ(kind, bvkString);
  // GetSysVar counts from 1 within the system variables, without adding 8192.
  EXPECT_EQ(Vars.GetSysVar(7), -2);
  Vars.SetSysLine(12);
  EXPECT_EQ(Vars.GetSysVar(4), 12);
  EXPECT_TRUE(Vars.IsVarConstant(8193));
  EXPECT_FALSE(Vars.IsVarConstant(8201));
  EXPECT_EQ(Vars.GetSysVariable(8)->DataType, bvkObject);
  Vars.DelSysVars();
  EXPECT_EQ(Vars.GetSysCount(), 0);
  EXPECT_EQ(Vars.FindVariable("Line"), 0);

  // Without an evaluation a definition keeps kind 254 and cannot be read.
  Vars.SetEvaluation(nullptr, nullptr);
  const int32_t d = Vars.NewDefVariable("d", TBmxRltnIdxSet().set(4));
  ASSERT_GT(d, 0);
  Vars.SetDefTokens(uint16_t(d), "code");
  EXPECT_EQ(Vars.GetVarType(uint16_t(d)), vtDefinition);
  EXPECT_EQ(Vars.GetVarAsVariant(uint16_t(d), 3, v, side), 25);
  EXPECT_TRUE(Vars.VarIsDef(uint16_t(d)));
  EXPECT_TRUE(Vars.VarGetFiles(uint16_t(d)).test(4));
  // No Reset here, so number 1 is still "T-Eingabe" and "d" has 2.
  EXPECT_EQ(Vars.NewConstant("k", Text(u"t")), 3);
  TBmxVariant object;
  BmxVariantSetObjectValue(object, 7, 1);
  // An object cannot be the value of a constant and is refused with -44.
  EXPECT_EQ(Vars.NewConstant("o", object), -44);

  // Deleting a script-object variable tells the hook its handle.
  std::vector<uint16_t> released;
  Vars.SetReleaseHook(RecordRelease, &released);
  const int32_t o = Vars.NewVariable("obj", false, bvkObject);
  auto* single = dynamic_cast<TBmxSingleVariable*>(Vars.GetVariable(uint16_t(o)));
  // The handle is set as a number, and 33 is what the hook must receive on deletion.
  single->SetDoubleValue(33);
  Vars.DeleteVariable(uint16_t(o));
  EXPECT_EQ(released, std::vector<uint16_t>{33});
}

TEST_F(StoreTest, ArraysThroughTheStore) {
  Vars.Reset();
  TBmxArrayDef def;
  def.Dimensions = 1;
  def.Bounds[0] = 3;
  const uint16_t s = uint16_t(Vars.NewArrayVariable("s", false, def, bvkString));
  auto* a = dynamic_cast<TBmxArrayVariable*>(Vars.GetVariable(s));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(Vars.VarIsArray(s));
  // Element 2 is left unwritten, so the array holds q, c, empty, a.
  const std::vector<int32_t> i0{0}, i1{1}, i3{3};
  a->SetValueAsVariant(i0, Text(u"q"));
  a->SetValueAsVariant(i1, Text(u"c"));
  a->SetValueAsVariant(i3, Text(u"a"));
  // The answer is an element index. Since 0 is a valid one, "not found" is -1.
  EXPECT_EQ(Vars.InArray(u"c", s), 1);
  EXPECT_EQ(Vars.InArray(u"", s), -1);  // empty elements are passed over
  EXPECT_EQ(Vars.GetStringArrayAsTextList(s)->size(), 2u);  // up to the first empty element
  EXPECT_EQ(Vars.SortArrayVar(false, s, 3), 0);
  EXPECT_EQ(Vars.SortArrayVar(true, s, -1), 0);
  // A limit beyond the last element sorts them all, giving empty, a, c, q; hence a is at 1 and q
  // at 3.
  EXPECT_EQ(Vars.SortArrayVar(true, s, 100), 0);
  EXPECT_EQ(Vars.InArray(u"a", s), 1);
  EXPECT_EQ(Vars.InArray(u"q", s), 3);

  const uint16_t n = uint16_t(Vars.NewArrayVariable("n", false, def, bvkInteger));
  EXPECT_EQ(Vars.SortArrayVar(true, n, 2), 44);
  // Four integers of 8 bytes each.
  EXPECT_EQ(Vars.GetArraySize(n), 32);
  EXPECT_EQ(Vars.GetArrayItemCount(n), 4);
  EXPECT_EQ(Vars.VarGetArrayDim(n), 1);
  EXPECT_EQ(Vars.GetArrayDim(1, n), 3);
  std::vector<uint8_t> bytes(40, 1);
  // 40 bytes are more than the array's 32, which gives -8, yet what fits is stored: byte 31 reads
  // back as 1 further down, although the next call hands over only the first 8.
  EXPECT_EQ(Vars.SetVarBuffer(n, bytes.data(), 40), -8);
  EXPECT_EQ(Vars.SetVarBuffer(n, bytes.data(), 8), 0);
  EXPECT_EQ(Vars.InArray(int64_t(0x0101010101010101), n), 0);
  // The filler shows where copying stops: byte 32 must still be 0xEE although the buffer has room
  // for 64.
  std::vector<uint8_t> out(64, 0xEE);
  EXPECT_EQ(Vars.GetVarBuffer(n, out.data(), 64), 0);
  EXPECT_EQ(out[31], 1);
  EXPECT_EQ(out[32], 0xEE);
  EXPECT_EQ(Vars.ClrArray(n), 0);
  EXPECT_EQ(Vars.InArray(int64_t(0), n), 0);
  EXPECT_EQ(Vars.RedimArrayVar(n, std::array<int32_t, 10>{9}), 0);
  EXPECT_EQ(Vars.GetArrayItemCount(n), 10);

  // A whole array cannot take a single value; this gives the same -56 as a missing variable.
  EXPECT_EQ(Vars.SetValueAsVariant(n, Int(1)), -56);
  const uint16_t plain = uint16_t(Vars.NewVariable("p", false, bvkInteger));
  EXPECT_THROW(Vars.ClrArray(plain), EInvalidCast);
  TMarkList marks{};
  EXPECT_THROW(Vars.GetVarMarkList(plain, marks), EBmxVariableError);
  const uint16_t m = uint16_t(Vars.NewVariable("m", false, bvkMarkList));
  SetMark(marks, 5);
  Vars.SetVarMarkList(m, marks);
  // The caller's list is emptied before reading back, so the mark found afterwards comes from the
  // store's own copy.
  DeleteMarks(marks);
  Vars.GetVarMarkList(m, marks);
  EXPECT_TRUE(TestMark(marks, 5));
  DeleteMarks(marks);
}

// ------------------------------------------------------------------------ scopes

TEST_F(StoreTest, MarksSaveAndRestoreWholeTables) {
  Vars.Reset();
  Vars.AddAccessibleUnit(0);
  Declare(0, "kept", 1);
  const uint16_t unit = Unit("M");
  int16_t error = 0;
  Vars.CreateProcedure("job", error);

  // Puts the whole table aside and goes on with an empty one, so numbers start again and "kept" is
  // out of reach until the release.
  Vars.MarkVars();
  EXPECT_EQ(Vars.GetMaxVarNo(), 0);
  EXPECT_EQ(Vars.FindVariable("kept"), 0);
  Declare(0, "temporary", 2);
  // A second mark on top of the first. It covers procedures and units, and it has to be released
  // before the variables are.
  Vars.MarkJobs();
  EXPECT_EQ(Vars.GetProcedureCount(), 0);
  EXPECT_EQ(Vars.GetUnitCount(), 0);
  Unit("Other");
  Vars.ReleaseJobs();
  // Releasing the jobs empties the access list as clearing units does.
  EXPECT_TRUE(Vars.GetAccessibleUnits().empty());
  // Without this, "kept" would not be found after the release, although its table is back.
  Vars.AddAccessibleUnit(0);
  EXPECT_EQ(Vars.GetUnitCount(), 1);
  EXPECT_EQ(Vars.GetUnit(unit)->Name, "M.mod");
  EXPECT_EQ(Vars.ProcName(1), "job");
  Vars.ReleaseVars();
  EXPECT_EQ(ValueOf(Vars.FindVariable("kept")), 1);
  EXPECT_EQ(Vars.FindVariable("temporary"), 0);

  // Puts variables and procedures aside in one step. Ending it also needs unit 0 to be made
  // accessible again.
  Vars.BeginLocalExec();
  Declare(0, "inner", 3);
  EXPECT_EQ(Vars.GetProcedureCount(), 0);
  Vars.EndLocalExec();
  Vars.AddAccessibleUnit(0);
  EXPECT_EQ(Vars.FindVariable("inner"), 0);
  EXPECT_EQ(ValueOf(Vars.FindVariable("kept")), 1);
  EXPECT_EQ(Vars.ProcName(1), "job");
  EXPECT_TRUE(Stack.IsEmpty());

  // Releases without their marks are refused, not guessed at.
  EXPECT_THROW(Vars.ReleaseVars(), EBmxStackError);
  Vars.MarkVars();
  // The module saved here lies above the variables' mark, so releasing the variables now would be
  // out of order and throws.
  Vars.PushCurrentModule();
  EXPECT_THROW(Vars.ReleaseVars(), EBmxStackError);
}

TEST_F(StoreTest, SessionServicesMakeTheStore) {
  // The factory is shared by the whole process, so the one found here is put back at the end for
  // later tests.
  const TBmxLanguageFactory before = GetBmxLanguageFactory();
  RegisterBmxVariablesFactory();
  {
    // The services live in a block of their own, so they are gone before the former factory
    // returns.
    TBmxServices services(1);
    auto* store = dynamic_cast<TBmxVariables*>(services.GetVariables());
    ASSERT_NE(store, nullptr);
    // A new store already holds one variable; Reset is what empties it completely.
    EXPECT_EQ(store->GetMaxVarNo(), 1);
    EXPECT_EQ(store->GetVariable(1)->Name, "T-Eingabe");
  }
  SetBmxLanguageFactory(before);
}

}  // namespace
}  // namespace brenmox::bmxvars
