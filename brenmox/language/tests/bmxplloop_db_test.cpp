// Data loops of the procedural language on engine tables of a real
// database: the local session's accessors, its link model and query plan,
// and the tables' read locks.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/language/bmxplcompiler.h"
#include "brenmox/language/bmxplloop.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox {
namespace {

// Compiles small loop programs against two linked tables and checks either the variables they
// leave behind or the loop record in the generated code. Each test gets its own database, filled
// by SetUp, and a compiler bound to that session. Programs go through CompileAndRun, and Str and
// Int then read the results from the session's variables, so they belong after a successful run.
class PlLoopsOnRealTables : public ::testing::Test {
protected:
  PlLoopsOnRealTables() {
    // The fixture is constructed anew for each test, while the function-local static makes the
    // registration happen once per process.
    static const bool registered = [] {
      bmxcoresolver::RegisterBmxLanguage();
      return true;
    }();
    (void)registered;
  }
  void SetUp() override {
    std::filesystem::create_directories(ScratchDir / "db");
    ASSERT_EQ(S.Open(ScratchDir / "db"), 0);
    auto create = [&](const char16_t* name, const std::vector<TBmxFieldSpec>& columns) {
      ASSERT_EQ(S->CreateTable(name, "", temNone, u"", 0, 100, columns, nullptr, nullptr, nullptr, rfmNone, nullptr),
                0)
          << S->GetServices()->GetLastErrorMsg();
    };
    using testing::FieldSpec;
    create(u"Customers", {FieldSpec("Name", bctString, 20), FieldSpec("Id", bctRecordId, 1)});
    // Orders.Customer names Customers as its link target, so that table is created first.
    create(u"Orders", {FieldSpec("Amount", bctFloat, 2), FieldSpec("Customer", bctLink, 0, "Customers"),
                       FieldSpec("Name", bctString, 20), FieldSpec("Qty", bctLongInt)});
    Customers = S->OpenTable(u"Customers", u"", 15, true, false, false, false);
    Orders = S->OpenTable(u"Orders", u"", 15, true, false, false, false);
    ASSERT_GT(Orders, 0);
    for (const char* name : {"Adams", "Baker", "Clark"}) ASSERT_EQ(testing::AppendRow(*S, Customers, {name}), 0);
    // The second value is the number of the customer's record: Adams (1) owns Pen, Cap and Box,
    // Baker (2) owns Ink, and Clark has no orders, which gives the nested loops an empty case.
    const std::vector<std::vector<std::string>> orders = {
        {"10.5", "1", "Pen", "3"}, {"20.25", "2", "Ink", "7"}, {"5", "1", "Cap", "1"}, {"7", "1", "Box", "2"}};
    for (const auto& row : orders) ASSERT_EQ(testing::AppendRow(*S, Orders, row), 0);
    for (int16_t slot : {Customers, Orders}) S->GetAccessor(slot)->First();
    C = std::make_unique<TBmxCompiler>(S.Handle, *S->GetServices());
  }
  void TearDown() override { C.reset(); }
  // Returns the compile error without running anything, otherwise the result of the run. A
  // negative code expected by a test may thus come from either stage.
  int16_t CompileAndRun(const std::vector<std::string>& lines) {
    TTextList text;
    for (const std::string& l : lines) text.push_back({l, e_hard});
    C->ClearCode();
    if (const int16_t r = C->Compile(0, text, "loops.mod", mtProgram, ttMemory); r != 0) return r;
    return C->Run();
  }
  std::string Str(const char* name) {
    auto& vars = *static_cast<bmxvars::TBmxVariables*>(S->GetServices()->GetVariables());
    TBmxVariant v;
    int16_t side = 0;
    vars.GetVarAsVariant(vars.FindVariable(name), 3, v, side);
    return platform::WideToAnsi(v.Text);
  }
  int64_t Int(const char* name) {
    auto& vars = *static_cast<bmxvars::TBmxVariables*>(S->GetServices()->GetVariables());
    TBmxVariant v;
    int16_t side = 0;
    vars.GetVarAsVariant(vars.FindVariable(name), 3, v, side);
    return BmxVariantGetInt64(v);
  }

  platform::testing::ScratchDir ScratchDir;
  TBmxPageManager Manager;
  // Built from Manager, so it must be declared after it; reverse destruction then ends the session
  // before its page manager and the scratch directory.
  testing::TDbSession S{Manager};
  int16_t Customers = 0, Orders = 0;
  std::unique_ptr<TBmxCompiler> C;
};

TEST_F(PlLoopsOnRealTables, LoopsWalkTablesAndTheirLinkedRecords) {
  // The primary table's records, a selection, and for each customer a
  // nested loop over only its own orders.
  ASSERT_EQ(CompileAndRun({"primtableis Customers", "var s = ''", "var n = 0", "sub Customers.Name <> 'Baker'",
                           "s := s + Customers.Name + ':'", "sub", "s := s + Orders.Name + ','", "n := n + Orders.Qty",
                           "endsub", "s := s + ';'", "endsub"}),
            0)
      << S->GetServices()->GetLastErrorMsg();
  // Baker is dropped by the outer selection. Clark still prints its name and the closing ';'
  // because an empty inner loop skips only its own body.
  EXPECT_EQ(Str("s"), "Adams:Pen,Cap,Box,;Clark:;");
  // Only Adams contributes: 3 + 1 + 2.
  EXPECT_EQ(Int("n"), 6);
  // A sorted loop over the orders of each customer, descending by name.
  ASSERT_EQ(CompileAndRun({"primtableis Customers", "var s = ''", "sub", "s := s + Customers.Name + ':'", "sub",
                           "s := s + Orders.Name + ','", "endsub -Orders.Name", "endsub"}),
            0)
      << S->GetServices()->GetLastErrorMsg();
  EXPECT_EQ(Str("s"), "Adams:Pen,Cap,Box,Baker:Ink,Clark:");
  // A loop's tables are read-locked while it runs and released after.
  ASSERT_EQ(CompileAndRun({"primtableis Orders", "var t = 0", "sub Orders.Qty > 1", "t := t + Orders.Qty",
                           "endsub Orders.Qty"}),
            0);
  // Cap with quantity 1 fails the selection, leaving 3 + 7 + 2; sorting must not change the sum.
  EXPECT_EQ(Int("t"), 12);
  ASSERT_EQ(CompileAndRun({"primtableis Orders", "var u = 0", "sub Orders.Qty > 1", "u := u + Orders.Qty", "endsub"}), 0);
  EXPECT_EQ(Int("u"), 12);
  ASSERT_EQ(CompileAndRun({"primtableis Orders", "var w = 0", "sub", "w := w + Orders.Qty", "endsub"}), 0);
  // Without a selection Cap counts too: 3 + 7 + 1 + 2.
  EXPECT_EQ(Int("w"), 13);
}

TEST_F(PlLoopsOnRealTables, LoopRecordsAndTheirLimits) {
  TTextList text;
  for (const char* l : {"primtableis Orders", "var t = 0", "sub Orders.Qty > 2", "t := t + 1", "endsub"})
    text.push_back({l, e_hard});
  ASSERT_EQ(C->Compile(0, text, "loops.mod", mtProgram, ttMemory), 0);
  // The record behind opcode 8 at its fixed offsets.
  const std::string& code = C->GetCode();
  const size_t at = code.find(char(plop::SubReport), 2);
  ASSERT_NE(at, std::string::npos);
  TBmxLoopRecord record;
  // The record starts right after the one-byte opcode, at an offset with no alignment guarantee,
  // hence a copy instead of a pointer cast.
  std::memcpy(&record, code.data() + at + 1, sizeof record);
  EXPECT_EQ(record.Outermost, 1);
  EXPECT_EQ(record.Relation, uint16_t(Orders));
  // One bit per table slot: slot 10, for example, would be bit 2 of byte 1, value 4. Equality also
  // demands that no other slot of that byte is set.
  EXPECT_EQ(record.SelectionRelations[Orders / 8], 1 << (Orders % 8));
  EXPECT_EQ(record.Relations[Orders / 8], 0);  // the body reads no table
  EXPECT_GT(uint8_t(code[at + 1 + 126]), 0);  // the selection's length
  // EndPosition counts from the start of the code, and the loop's End opcode sits two bytes before
  // it.
  EXPECT_EQ(code[size_t(record.EndPosition) - 2], char(plop::End));
  // Eleven nested loops are refused; an open one is reported at its line.
  std::vector<std::string> deep = {"primtableis Orders"};
  // None of these loops is closed either, yet the nesting limit is what gets reported, not the
  // open loop.
  for (int i = 0; i < 11; ++i) deep.push_back("sub");
  EXPECT_EQ(CompileAndRun(deep), -99);
  EXPECT_EQ(CompileAndRun({"primtableis Orders", "var t = 0", "sub", "t := 1"}), -92);
  std::string file;
  int32_t line = 0, column = 0;
  // The error number is positive here, whereas Compile returns it negated.
  EXPECT_EQ(C->GetCompilerError(file, line, column), 92);
  // Lines count from 1, so 3 is the unclosed "sub", not the last line of the text.
  EXPECT_EQ(line, 3);
  EXPECT_EQ(CompileAndRun({"endsub"}), -82);
  EXPECT_EQ(CompileAndRun({"primtableis Nothing"}), -88);
}

}  // namespace
}  // namespace brenmox
