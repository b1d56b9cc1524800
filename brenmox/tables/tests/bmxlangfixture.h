#pragma once
// The language's own coder and solver on a real database: a registered
// session in a scratch directory with the language (and the SQL query plan
// for link scans) installed, tables made from column descriptions, and
// expressions compiled for a primary table and evaluated in the session's
// own context.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/tables/bmxevaladapter.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox::bmxsql {
void RegisterBmxQueryPlan();
}

namespace brenmox::testing {

class TLangDb {
public:
  TLangDb() {
    static const bool registered = [] {
      bmxcoresolver::RegisterBmxLanguage();
      bmxsql::RegisterBmxQueryPlan();
      return true;
    }();
    (void)registered;
    std::filesystem::create_directories(Dir / "db");
    EXPECT_EQ(S.Open(Dir / "db"), 0);
  }

  // A new table, open in a slot: the slot.
  int16_t Create(const char16_t* name, const std::vector<TBmxFieldSpec>& columns) {
    EXPECT_EQ(S->CreateTable(name, "", temNone, u"", 0, 100, columns, nullptr, nullptr, nullptr, rfmNone, nullptr), 0)
        << S->GetServices()->GetLastErrorMsg();
    const int16_t slot = S->OpenTable(name, u"", 15, true, false, false, false);
    EXPECT_GT(slot, 0) << S->GetServices()->GetLastErrorMsg();
    return slot;
  }
  bmxcoresolver::TBmxCoreCoder& Coder() {
    return *static_cast<bmxcoresolver::TBmxCoreCoder*>(S->GetServices()->GetCoder());
  }
  bmxcoresolver::TBmxCoreSolver& Solver() {
    return *static_cast<bmxcoresolver::TBmxCoreSolver*>(S->GetServices()->GetSolver());
  }
  int16_t Compile(std::u16string_view text, std::string& code, uint16_t primary) {
    TBmxRltnIdxSet used;
    code.clear();
    return Coder().Transform(0, primary, code, used, text);
  }
  std::string Code(std::u16string_view text, uint16_t primary) {
    std::string code;
    EXPECT_EQ(Compile(text, code, primary), 0) << platform::WideToAnsi(text) << ": " << S->GetServices()->GetLastErrorMsg();
    return code;
  }
  // Evaluates in the session's own context with `primary` as its primary
  // relation: the solver's error code.
  int16_t Eval(const std::string& code, uint16_t primary, TBmxVariant& value, uint8_t mode = 3,
               bool executing = true) {
    S->GetContext()->SetPrimaryRltnIdx(primary);
    bmxcoresolver::TBmxCoreSolver& solver = Solver();
    const bool before = solver.GetExecuting();
    solver.SetExecuting(executing);
    int32_t position = 1;
    uint16_t highest = 0;
    const int16_t error = solver.CalcExpression(0, code, position, mode, value, highest);
    solver.SetExecuting(before);
    EXPECT_EQ(solver.Values.GetCount(), 0);
    return error;
  }
  int16_t Run(std::u16string_view text, uint16_t primary, TBmxVariant& value) {
    return Eval(Code(text, primary), primary, value);
  }
  int64_t IntOf(std::u16string_view text, uint16_t primary) {
    TBmxVariant v;
    EXPECT_EQ(Run(text, primary, v), 0) << platform::WideToAnsi(text) << ": " << S->GetServices()->GetLastErrorMsg();
    return BmxVariantGetInt64(v);
  }
  double NumberOf(std::u16string_view text, uint16_t primary) {
    TBmxVariant v;
    EXPECT_EQ(Run(text, primary, v), 0) << platform::WideToAnsi(text) << ": " << S->GetServices()->GetLastErrorMsg();
    return BmxVariantGetAsExtended(v);
  }
  // The solver's error code of a text that compiles.
  int16_t ErrorOf(std::u16string_view text, uint16_t primary) {
    TBmxVariant v;
    return Run(text, primary, v);
  }
  TBmxAccessor& Accessor(int16_t slot) { return *S->GetAccessor(uint16_t(slot)); }

  platform::testing::ScratchDir Dir;
  TBmxPageManager Manager;
  TDbSession S{Manager};
};

}  // namespace brenmox::testing
