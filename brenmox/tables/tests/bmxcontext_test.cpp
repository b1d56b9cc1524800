/*
 * Checks the set of record accessors that an expression is evaluated against, the calculations
 * that compile and run on that set, and relations opened as a second name for another one. A test
 * builds its own session fixture, fills small tables and then works directly on a TBmxDbContext or
 * on accessors. Slots are handed out from 1 in the order relations are added, so the literal slot
 * numbers depend on that order. Record k of a made table holds 10 * k, so a value read back tells
 * which record an accessor stands on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxstack.h"
#include "brenmox/tables/bmxaliasrelation.h"
#include "brenmox/tables/tests/bmxsessionfixture.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TModelRelation;
using testing::TSessionFixture;

// Reads from the accessor's record span, so it shows what the accessor holds now. No made record
// holds 0, so a read that leaves the preset 0 in place shows up as a mismatch.
int32_t IntOf(TBmxAccessor& a, int32_t column) {
  int32_t value = 0;
  a.GetRelation()->GetInt32(a.GetRecordSpan(), column, value);
  return value;
}

// Tables T1 .. Tn of one column N holding 10 * record number.
std::vector<TModelRelation*> MakeTables(TSessionFixture& f, int32_t n) {
  std::vector<TModelRelation*> tables;
  for (int32_t i = 1; i <= n; ++i) {
    TModelRelation& r = f.AddRelation("T" + std::to_string(i), {{"N", bctLongInt}});
    for (int32_t k = 1; k <= 5; ++k) {
      std::vector<uint8_t> record = r.NewRecord();
      r.SetInt32(record, 1, false, 10 * k);
      r.Add(record);
    }
    // Borrowed pointers: the vector must not be used after the fixture f is gone. Table Ti sits at
    // index i - 1.
    tables.push_back(&r);
  }
  return tables;
}

// --- Evaluation context ---------------------------------------------------------------------------------------

TEST(EvaluationContext, OrderPrimaryAndPositions) {
  TSessionFixture f;
  std::vector<TModelRelation*> t = MakeTables(f, 7);
  // The context owns the accessor it is given; nothing here deletes it. The accessor's slot
  // becomes the primary.
  TBmxDbContext single(f.Session, new TBmxAccessor(f.Handle, 3, "one"));
  EXPECT_EQ(single.GetPrimaryRltnIdx(), 3);
  EXPECT_EQ(single.GetCount(), 1);
  EXPECT_EQ(single.GetOrder()[0], 3);
  // Positions count from 0, slots from 1: slot 3 is the sole entry and so sits at position 0.
  EXPECT_EQ(single.RltnPosFromRltnIdx(3), 0);
  EXPECT_EQ(single.RltnPosFromRltnIdx(5), 1);  // not there: the count
  EXPECT_EQ(single.GetPrimaryRltnHdl(), TRelationList::CalcRltnHdl(f.Handle, 3));

  TBmxDbContext context(f.Session, false);
  // Built with false the context starts empty, and the first accessor added, slot 3, sets the
  // primary.
  for (uint16_t slot : {3, 5, 7}) context.AddAccessor(new TBmxAccessor(f.Handle, slot, "ctx"));
  // Compared as a difference because the context named single also has an accessor on T3.
  const int32_t before = t[2]->GetCountAccessors();
  context.DeleteAccessor(3);
  EXPECT_EQ(context.GetCount(), 2);
  // The order closes the gap: 3, 5, 7 becomes 5, 7. The primary is kept apart from it and may name
  // a slot without an accessor.
  EXPECT_EQ(context.GetOrder()[0], 5);
  EXPECT_EQ(context.GetOrder()[1], 7);
  EXPECT_EQ(context.GetPrimaryRltnIdx(), 3);  // the primary stays
  EXPECT_EQ(context.GetAccessor(3), nullptr);
  EXPECT_EQ(t[2]->GetCountAccessors(), before - 1);  // freed
  TBmxRltnIdxSet set;
  context.GetRltnIdxSet(set);
  EXPECT_EQ(set, MakeRltnIdxSetFromIdx(5) | MakeRltnIdxSetFromIdx(7));
}

TEST(EvaluationContext, StampChangesWithEveryChangeOfAccessorsOrOrder) {
  TSessionFixture f;
  MakeTables(f, 3);
  // Held in an optional so that the last step can destroy the context and build another in the
  // same storage.
  std::optional<TBmxDbContext> context;
  context.emplace(f.Session, false);
  // Keeps all stamps met so far, so returning to an older stamp fails as well as keeping the last
  // one.
  std::set<uint64_t> seen{context->GetStamp()};
  // Every change answers a stamp never seen before; reads keep it.
  const auto changed = [&](const char* what) {
    EXPECT_TRUE(seen.insert(context->GetStamp()).second) << what;
  };
  context->AddAccessor(new TBmxAccessor(f.Handle, 1, "one"));
  changed("added");
  context->AddAccessor(new TBmxAccessor(f.Handle, 2, "two"));
  changed("another added");
  const uint64_t stamp = context->GetStamp();
  // Moving to another record and naming another primary leave the accessors and their order alone,
  // so the stamp has to stay.
  context->GetAccessor(1)->GotoRecord(3);
  context->SetPrimaryRltnIdx(2);
  EXPECT_EQ(context->RltnPosFromRltnIdx(2), 1);
  EXPECT_EQ(context->GetStamp(), stamp);
  TBmxStack& stack = f.Services().GetStack();
  context->PushEasyState(stack);
  TBmxDbContext::TOrder order{};
  order[0] = 2;
  order[1] = 1;
  context->SetOrder(order);
  changed("order");
  // The pop brings back the order 1, 2, but the stamp must still be new: equal contents do not
  // bring an old stamp back.
  context->PopEasyState(stack);
  changed("popped");
  context->DeleteAccessor(2);
  changed("deleted");
  // ForgetAll lets go without freeing, so the pointer is taken over first. Slot 1 is the last
  // accessor left after slot 2 was deleted.
  std::unique_ptr<TBmxAccessor> forgotten(context->GetAccessor(1));
  context->ForgetAll();
  changed("forgotten");
  context->Populate(1, "populated");
  changed("populated");
  context->Clear();
  changed("cleared");
  // Rebuilt at the same address.
  const TBmxDbContext* address = &*context;
  // A reader that remembered address and stamp would take the new context for the old one if
  // stamps started over with the object.
  context.emplace(f.Session, false);
  ASSERT_EQ(&*context, address);
  changed("rebuilt");
}

TEST(EvaluationContext, ForgottenAccessorsStayAlive) {
  TSessionFixture f;
  std::vector<TModelRelation*> t = MakeTables(f, 2);
  TBmxAccessor* a = new TBmxAccessor(f.Handle, 2, "kept");
  {
    // The inner scope makes the context's destructor run before the checks, so an accessor freed
    // there would be noticed.
    TBmxDbContext context(f.Session, a);
    context.ForgetAll();
    EXPECT_EQ(context.GetCount(), 0);
    EXPECT_EQ(context.GetPrimaryRltnIdx(), 2);
    // After ForgetAll there is nothing left to free; the kept accessor must survive this call too.
    context.Clear();
  }
  EXPECT_EQ(t[1]->GetCountAccessors(), 2);  // the default accessor and the kept one
  EXPECT_EQ(a->First(), 0);
  // Once forgotten, the accessor belongs to the test again, which frees it while the fixture still
  // exists.
  delete a;
}

TEST(EvaluationContext, PushAndPopRestoreEverything) {
  TSessionFixture f;
  MakeTables(f, 3);
  TBmxDbContext context(f.Session, false);
  // Gives the context an accessor for each of the three relations, standing on record 1, and makes
  // slot 2 the primary.
  context.Populate(2, "populated");
  ASSERT_EQ(context.GetCount(), 3);
  EXPECT_EQ(context.GetPrimaryRltnIdx(), 2);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(context.GetAccessorAt(i)->GetRecordNo(), 1);
  // The saved positions are 4, 1 and 2 for slots 1 to 3, all different, so mixed up slots would
  // show after the pop.
  context.GetAccessor(1)->GotoRecord(4);
  context.GetAccessor(3)->GotoRecord(2);
  TBmxStack& stack = f.Services().GetStack();
  context.PushEasyState(stack);
  context.SetPrimaryRltnIdx(3);
  TBmxDbContext::TOrder order{};
  // The order pushed aside names slot 3 alone, so the pop has to bring slots 1 and 2 back into it.
  order[0] = 3;
  context.SetOrder(order);
  context.GetAccessor(1)->GotoRecord(5);
  context.GetAccessor(2)->ToBoT();
  context.PopEasyState(stack);
  // The pop must take off exactly what the push put on, or entries pushed earlier by someone else
  // would be misread.
  EXPECT_TRUE(stack.IsEmpty());
  EXPECT_EQ(context.GetPrimaryRltnIdx(), 2);
  EXPECT_EQ(context.GetCount(), 3);
  EXPECT_EQ(context.GetOrder()[0], 1);
  EXPECT_EQ(context.GetAccessor(1)->GetRecordNo(), 4);
  EXPECT_EQ(context.GetAccessor(2)->GetRecordNo(), 1);
  EXPECT_EQ(context.GetAccessor(3)->GetRecordNo(), 2);
}

TEST(EvaluationContext, InitializeTakesTheDefaultAccessorsPositions) {
  TSessionFixture f;
  MakeTables(f, 2);
  TBmxDbContext context(f.Session, false);
  context.Populate(1, "copy");
  // Moved after Populate made its copies, so only Initialize can carry record 3 into the context.
  f.Session->GetAccessor(2)->GotoRecord(3);
  context.Initialize();
  EXPECT_EQ(context.GetAccessor(2)->GetRecordNo(), 3);
  EXPECT_EQ(context.GetAccessor(1)->GetRecordNo(), f.Session->GetAccessor(1)->GetRecordNo());
}

// A calculation that notes the primary it was compiled under and reads N
// of its slot's record through the context.
class TProbeCalculation : public TBmxContextCalculation {
public:
  TProbeCalculation(TBmxServices* services, bool fail) : TBmxContextCalculation(services, u"N"), Fail(fail) {}
  TBmxExpressionSyntax GetKind() const override { return tesBrenmoxPL; }
  void Unprepare() override {}
  using TBmxContextCalculation::Calculate;
  using TBmxContextCalculation::Prepare;
  // Reached through the base's Prepare for a slot, kept visible by the using lines since this
  // override would hide it. The primary is noted before the error is raised, so a failed compile
  // still tells which slot it ran under.
  void Prepare(TBmxDbContext* context) override {
    CompiledFor = context->GetPrimaryRltnIdx();
    if (Fail) BmxEngineError(25, "N");
  }
  // Reads whatever record the prepared slot's accessor shows at the moment, which is how a record
  // lent by the caller reaches the result.
  void Calculate(TBmxDbContext* context, TBmxVariant& value) override {
    TBmxAccessor* a = context->GetAccessor(PreparedSlot);
    BmxVariantSetInt64Value(value, IntOf(*a, 1));
  }
  bool Fail;
  // Stays 0, which is no slot, until Prepare has run.
  uint16_t CompiledFor = 0;
};

TEST(EvaluationContext, CalculationsCompileForTheirSlotAndReadTheGivenRecord) {
  TSessionFixture f;
  std::vector<TModelRelation*> t = MakeTables(f, 3);
  TBmxDbContext* context = f.Session->GetContext();
  // Slot 1 is neither of the slots compiled for below, so a primary that was not put back would be
  // seen.
  context->SetPrimaryRltnIdx(1);
  TProbeCalculation good(&f.Services(), false);
  good.Prepare(uint16_t(2));
  EXPECT_EQ(good.CompiledFor, 2);
  EXPECT_EQ(good.GetPreparedSlot(), 2);
  EXPECT_EQ(context->GetPrimaryRltnIdx(), 1);
  TProbeCalculation bad(&f.Services(), true);
  EXPECT_THROW(bad.Prepare(uint16_t(3)), EBmxEngine);
  EXPECT_EQ(bad.CompiledFor, 3);
  EXPECT_EQ(context->GetPrimaryRltnIdx(), 1);  // also after the failure

  // This record is never added to the table: 777 can come only from the buffer handed to
  // Calculate.
  std::vector<uint8_t> record = t[1]->NewRecord();
  t[1]->SetInt32(record, 1, false, 777);
  TBmxAccessor* standing = f.Session->GetAccessor(2);
  standing->GotoRecord(4);
  TBmxVariant value;
  // The slot's accessor shows the given record during the calculation and afterwards returns to
  // record 4, which holds 40.
  good.Calculate(2, record, value);
  EXPECT_EQ(BmxVariantGetInt64(value), 777);
  EXPECT_EQ(IntOf(*standing, 1), 40);  // back on its own record
}

// --- Virtual relation ----------------------------------------------------------------------------------------------

TEST(VirtualRelation, ShowsTheBaseUnderASecondName) {
  TSessionFixture f;
  std::vector<TModelRelation*> t = MakeTables(f, 1);
  TModelRelation& base = *t[0];
  const int16_t slot = f.Session->OpenVirtualRelation("Alias", base);
  ASSERT_GT(slot, 0);
  TBmxRelation* alias = f.Session->GetRelation(slot);
  EXPECT_EQ(alias->GetName(), "Alias");
  EXPECT_EQ(alias->GetColumnCount(), 1);
  EXPECT_EQ(f.Session->FindRltnIdx("Alias"), slot);
  EXPECT_EQ(f.Session->CountVirtualRelations(1), 1);
  // Held by pointer because it has to go before the alias is closed, while onBase stays in use
  // after that.
  auto onAlias = std::make_unique<TBmxAccessor>(f.Handle, uint16_t(slot), "alias");
  TBmxAccessor onBase(f.Handle, 1, "base");

  // An append through the alias lands in the base: after the five records 10 to 50 comes record 6
  // with 60.
  ASSERT_EQ(onAlias->Append(), 0);
  onAlias->GetRelation()->SetInt32(onAlias->GetRecordSpan(), 1, false, 60);
  ASSERT_EQ(onAlias->Post(), 0);
  ASSERT_EQ(onBase.Last(), 0);
  EXPECT_EQ(IntOf(onBase, 1), 60);

  onAlias->GotoRecord(2);
  onBase.GotoRecord(2);
  ASSERT_EQ(onBase.DeleteRecord(), 0);  // record 6 moves into number 2
  // The deletion was made through the base, yet the accessor on the alias is told: it is flagged
  // and already shows the record that moved in.
  EXPECT_TRUE(onAlias->GetRecordDeleted());
  EXPECT_EQ(IntOf(*onAlias, 1), 60);

  // The base cannot go while the alias shows it; the alias can.
  EXPECT_EQ(f.Session->CanCloseRelation(1), -175);
  onAlias.reset();
  ASSERT_EQ(f.Session->CloseRelation(slot, false, true), 0);
  EXPECT_EQ(f.Session->GetRelation(slot), nullptr);
  EXPECT_TRUE(base.GetActive());
  EXPECT_EQ(onBase.GetRecordNo(), 3);  // where the deletion moved it on
  EXPECT_EQ(IntOf(onBase, 1), 30);
}

TEST(VirtualRelation, ContextFindsABaseColumnThroughItsAlias) {
  TSessionFixture f;
  TModelRelation& orders = f.AddRelation("Orders", {{"Amount", bctLongInt}});
  f.AddRelation("Other", {{"X", bctLongInt}});
  // The context below gets the alias but not Orders itself, so the name Orders can be met only by
  // way of O2.
  const int16_t slot = f.Session->OpenVirtualRelation("O2", orders);
  TBmxDbContext context(f.Session, false);
  context.AddAccessor(new TBmxAccessor(f.Handle, uint16_t(slot), "alias"));
  context.AddAccessor(new TBmxAccessor(f.Handle, 2, "other"));
  int32_t column = 0;
  int16_t found = 0;
  EXPECT_FALSE(context.FindField("Orders.Amount", false, column, found));
  // With true, a base name also matches its alias. The slot answered is the alias's, the one the
  // context has an accessor for.
  EXPECT_TRUE(context.FindField("Orders.Amount", true, column, found));
  EXPECT_EQ(found, slot);
  EXPECT_EQ(column, 1);
  // A name without a table is looked up among the context's accessors; X belongs to slot 2.
  EXPECT_TRUE(context.FindField("X", false, column, found));
  EXPECT_EQ(found, 2);
}

}  // namespace
}  // namespace brenmox
