// The record words that only engine tables serve, on engine tables in an
// in-memory file system: setting the next record id (SetAuto) and
// rebuilding every index (RegenAll), with their failures reported rather
// than answered as success.

#include <gtest/gtest.h>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/tests/bmxtabletestutil.h"
#include "platform/clock.h"

namespace brenmox::testing {
namespace {

constexpr uint16_t kShared = 15;

// An accessor that only names its table: these words read nothing else.
class TTableAccessor : public TBmxEvalAccessor {
public:
  TTableAccessor(TBmxRelation& relation, uint16_t slot) : Relation(relation), Slot(slot) {}
  TBmxRelation* GetRelation() override { return &Relation; }
  uint16_t GetRltnIdx() override { return Slot; }
  int16_t GetField(uint8_t, int32_t, TBmxVariant&) override { return 0; }
  int16_t PutField(int32_t, const TBmxVariant&) override { return 0; }
  int16_t GetFieldGeneric(int32_t, uint8_t*, int32_t) override { return 0; }
  void Push() override {}
  void Pop() override {}
  void SetAccess(TBmxAccessType, int16_t) override {}
  int16_t GotoRecord(int32_t) override { return 0; }
  int32_t GetRecordNo() override { return 0; }
  void GetRecord(TRecordBuffer) override {}
  void SetRecord(TConstRecordBuffer) override {}

private:
  TBmxRelation& Relation;
  uint16_t Slot;
};

// An engine session as the expression language sees it.
class TEngineEvalSession : public TBmxEvalSession {
public:
  explicit TEngineEvalSession(TEngineSession& session) : Session(session) {}
  TBmxServices* GetServices() override { return Session.Services.get(); }
  TBmxRelationSlots* GetSlots() override { return Session.Slots.get(); }
  TBmxEvalAccessor* GetAccessor(uint16_t slot) override {
    TBmxRelation* relation = Session.Slots->GetRelation(slot);
    if (!relation) return nullptr;
    auto& accessor = Accessors[slot];
    if (!accessor) accessor = std::make_unique<TTableAccessor>(*relation, slot);
    return accessor.get();
  }
  TBmxEvalContext* GetDefaultContext() override { return nullptr; }

private:
  TEngineSession& Session;
  std::map<uint16_t, std::unique_ptr<TTableAccessor>> Accessors;
};

class EngineWords : public ::testing::Test {
protected:
  EngineWords() {
    bmxcoresolver::RegisterBmxLanguage();
    Fs.ForcePath(Dir);
    A = std::make_unique<TEngineSession>(Fs, Dir, 61);
    B = std::make_unique<TEngineSession>(Fs, Dir, 62);
    EvalA = std::make_unique<TEngineEvalSession>(*A);
    EvalB = std::make_unique<TEngineEvalSession>(*B);
    Previous = SetBmxEvalSessionProvider([this](int16_t session) -> TBmxEvalSession* {
      if (session == 61) return EvalA.get();
      if (session == 62) return EvalB.get();
      return Previous ? Previous(session) : nullptr;
    });
    SolverA = std::make_unique<bmxcoresolver::TBmxCoreSolver>(61);
    SolverB = std::make_unique<bmxcoresolver::TBmxCoreSolver>(62);
    EXPECT_EQ(A->Create("numbers", 5, {{"Id", 9, 1}, {"Code", 16}, {"Name", 1, 20}}), 0);
    TableA = A->Open("numbers", kShared);
    EXPECT_NE(TableA, nullptr);
  }
  ~EngineWords() override {
    SolverA.reset();
    SolverB.reset();
    A->Close(TableA);
    if (TableB) B->Close(TableB);
    SetBmxEvalSessionProvider(Previous);
  }
  // The group-203 word `sub` with the table as its only argument, in
  // executing mode: the error code.
  int16_t Word(bmxcoresolver::TBmxCoreSolver& solver, uint8_t sub, uint16_t slot, TBmxVariant& value,
               int64_t argument = -1) {
    std::string code{char(203), char(sub), char(tgOpen), char(tgInt8), char(slot)};
    if (argument >= 0) {
      code.push_back(char(tgAnd));
      AppendIntegerLiteral(code, argument);
    }
    code.push_back(char(tgClose));
    solver.SetExecuting(true);
    int32_t position = 1;
    uint16_t highest = 0;
    const int16_t error = solver.CalcExpression(0, code, position, 3, value, highest);
    solver.SetExecuting(false);
    return error;
  }

  platform::ManualClock Clock{36526.0, 1000};
  platform::ClockScope Scope{Clock};
  TMrvMemoryFileSystem Fs;
  std::string Dir = "\\words" + std::to_string(++Directories) + "\\";
  static inline int Directories = 0;
  std::unique_ptr<TEngineSession> A, B;
  std::unique_ptr<TEngineEvalSession> EvalA, EvalB;
  TBmxEvalSessionProvider Previous;
  std::unique_ptr<bmxcoresolver::TBmxCoreSolver> SolverA, SolverB;
  bmxtable::TBmxTable* TableA = nullptr;
  bmxtable::TBmxTable* TableB = nullptr;
};

TEST_F(EngineWords, SetAutoReadsAndSetsTheNextRecordIdAndReportsARefusedLock) {
  TableB = B->Open("numbers", kShared);
  ASSERT_NE(TableB, nullptr);
  TBmxVariant v;
  const uint16_t slot = TableB->GetRltnIdx();
  // Another session holds the write lock: the word fails instead of
  // answering 0, which would read as success.
  ASSERT_EQ(TableA->WaitWrite(), 0);
  EXPECT_GT(Word(*SolverB, 45, slot, v, 700), 0);
  EXPECT_LT(BmxVariantGetInt64(v), 0);
  EXPECT_EQ(TableB->CountWriteLocks(), 0);
  TableA->EndWrite();
  TableA->CheckUnlock(platform::GetTickCount() + 100);
  // Free again: 500 becomes the next record id, and 0 reads it.
  EXPECT_EQ(Word(*SolverB, 45, slot, v, 500), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), 0);
  EXPECT_EQ(Word(*SolverB, 45, slot, v, 0), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), 500);
  EXPECT_EQ(TableB->CountWriteLocks(), 0);
}

TEST_F(EngineWords, RegenAllReportsAFailedRebuild) {
  ASSERT_GE(TableA->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
  for (int32_t code : {1, 2}) {
    std::vector<uint8_t> record = NewRecord(*TableA);
    ASSERT_EQ(TableA->InitRecord(record), 0);
    TableA->SetInt32(record, 2, false, code);
    ASSERT_GE(TableA->AppendRecord(record, nullptr), 0);
  }
  TBmxVariant v;
  const uint16_t slot = TableA->GetRltnIdx();
  EXPECT_EQ(Word(*SolverA, 23, slot, v), 0);
  // Two equal codes under the unique index, written past the index upkeep:
  // the rebuild cannot finish.
  std::vector<uint8_t> first = NewRecord(*TableA);
  ASSERT_GE(TableA->GetDataFile()->ReadRecord(1, first.data()), 0);
  ASSERT_EQ(TableA->WaitWrite(), 0);
  ASSERT_GE(TableA->GetDataFile()->WriteRecord(2, first.data()), 0);
  TableA->EndWrite();
  EXPECT_EQ(Word(*SolverA, 23, slot, v), 9999);
  EXPECT_EQ(BmxVariantGetInt64(v), 0);
}

}  // namespace
}  // namespace brenmox::testing
