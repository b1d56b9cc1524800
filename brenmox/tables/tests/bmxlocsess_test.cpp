/*
 * Exercises a local session against relations that live only in the test: how slots are handed out
 * and freed, when a close is refused, how group locks roll back, and how transactions, user breaks
 * and session lookup answer. Each test builds its own fixture, whose session numbers relations
 * from slot 1 in the order they are added. Accessors stand for users of a relation, and holding or
 * dropping them decides what the session may close. Failures come back as negative results, and
 * several tests also check that the services recorded the same number.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxsession.h"
#include "brenmox/tables/tests/bmxsessionfixture.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TModelRelation;
using testing::TSessionFixture;

// Builds a relation but does not add it; the caller hands ownership to AddRelation, which picks
// the slot.
std::unique_ptr<TModelRelation> MakeRelation(TSessionFixture& f, const std::string& name) {
  return std::make_unique<TModelRelation>(&f.Services(), &f.Manager, f.Handle, name, 5,
                                          std::vector<TColumn>{{"N", bctLongInt}}, f.Directory);
}

TEST(LocalSession, EveryRelationGetsADefaultAccessorOnItsFirstRecord) {
  TSessionFixture f;
  auto relation = MakeRelation(f, "T");
  std::vector<uint8_t> record = relation->NewRecord();
  relation->Add(record);
  relation->Add(record);
  TModelRelation& r = *relation;
  const int16_t slot = f.Session->AddRelation(std::move(relation));
  ASSERT_EQ(slot, 1);
  TBmxAccessor* a = f.Session->GetAccessor(slot);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetTag(), "Session_Default");
  // Two records were added, so this shows that the accessor starts on the first and not on the
  // last.
  EXPECT_EQ(a->GetRecordNo(), 1);
  EXPECT_EQ(f.Session->GetContext()->GetPrimaryRltnIdx(), 1);
  EXPECT_EQ(TBmxLocalSession::GetLocalSession(f.Handle), f.Session);
  EXPECT_TRUE(f.Session->ValidAccess(f.Session->CalcRltnHdl(slot), 1));
  // The second argument is not a record number: the relation holds two records, yet 2 is refused.
  // Only the default accessor exists, and counting starts at 1.
  EXPECT_FALSE(f.Session->ValidAccess(f.Session->CalcRltnHdl(slot), 2));
  EXPECT_FALSE(f.Session->ValidAccess(f.Session->CalcRltnHdl(slot), 0));
  f.Session->FreeRelation(slot);
  EXPECT_EQ(f.Session->GetAccessor(slot), nullptr);
  (void)r;
}

TEST(LocalSession, AFullSessionClosesWhatItMayAndRefusesTheRest) {
  TSessionFixture f;
  std::vector<std::unique_ptr<TBmxAccessor>> holders;
  // Fills slots 1 to 254. Slot 1 is odd and so has no holder, which means that only its system
  // name can keep it open later.
  for (int32_t i = 1; i <= 254; ++i) {
    const int16_t slot = f.Session->AddRelation(MakeRelation(f, (i == 1 ? "sys_Tables" : "T") + std::to_string(i)));
    ASSERT_EQ(slot, i);
    // Every other table is in use by a second accessor.
    if (i % 2 == 0) holders.push_back(std::make_unique<TBmxAccessor>(f.Handle, uint16_t(slot), "holder"));
  }
  // The unused tables go, except the system table; the new one takes the
  // lowest slot that became free.
  EXPECT_EQ(f.Session->AddRelation(MakeRelation(f, "New")), 3);
  EXPECT_NE(f.Session->GetRelation(1), nullptr);
  EXPECT_EQ(f.Session->GetRelation(5), nullptr);
  EXPECT_NE(f.Session->GetRelation(4), nullptr);
  // Slots 5, 7 and so on up to 253 are empty now. Each new relation goes into the lowest free
  // slot, which is the one the loop stands on, so the holder made from `slot` refers to the
  // relation just added.
  for (int16_t slot = 1; slot <= 254; ++slot) {
    if (f.Session->GetRelation(slot)) continue;
    ASSERT_GT(f.Session->AddRelation(MakeRelation(f, "Fill" + std::to_string(slot))), 0);
    holders.push_back(std::make_unique<TBmxAccessor>(f.Handle, uint16_t(slot), "holder"));
  }
  // Slots 1 and 3 are the last without a holder. Once they have one, nothing can be closed to make
  // room and the next add must fail.
  holders.push_back(std::make_unique<TBmxAccessor>(f.Handle, 1, "holder"));
  holders.push_back(std::make_unique<TBmxAccessor>(f.Handle, 3, "holder"));
  EXPECT_EQ(f.Session->AddRelation(MakeRelation(f, "OneTooMany")), -94);
  EXPECT_EQ(f.Services().GetLastErrorNumber(), -94);
  holders.clear();
}

TEST(LocalSession, RelationsInUseRefuseToClose) {
  TSessionFixture f;
  f.Session->AddRelation(MakeRelation(f, "A"));
  f.Session->AddRelation(MakeRelation(f, "B"));
  auto user = std::make_unique<TBmxAccessor>(f.Handle, 1, "user");
  EXPECT_EQ(f.Session->CloseRelation(1, false, true), -175);
  EXPECT_EQ(f.Services().GetLastErrorNumber(), -175);
  // The detail names the relation that refused, so it must be the table's name and not its slot.
  EXPECT_EQ(f.Services().GetLastErrorDetail(), "A");
  user.reset();
  EXPECT_EQ(f.Session->CloseRelation(1, false, true), 0);
  EXPECT_EQ(f.Session->GetRelation(1), nullptr);
  // Closing slot 1 does not renumber the others: B stays in slot 2.
  EXPECT_EQ(f.Session->FindRltnIdx("B"), 2);
}

TEST(LocalSession, ClosingASetRetriesWhatOthersStillHeld) {
  TSessionFixture f;
  TModelRelation& attends =
      f.AddRelation("Attends", {{"O", bctLink, 0, 0, {}, "Students"}, {"R", bctLink, 0, 0, {}, "Courses"}});
  attends.Extension = ".rel";
  TModelRelation& students =
      f.AddRelation("Students", {{"Nr", bctRecordId}, {"Attends", bctRelation, 0, 0, {}, "Courses"}});
  f.AddRelation("Courses", {{"Nr", bctRecordId}});
  f.Session->CheckFiles(1);
  // The test makes no accessor of its own here; the refusal comes from the relation column of
  // Students.
  ASSERT_EQ(f.Session->CanCloseRelation(f.SlotOf(attends)), -175);
  f.Session->GetAdlModel()->SetStaticLink(u"$Students[Nr]=$Courses[Nr]", false);
  // The relation table comes first in slot order but can only go once the
  // table whose relation column uses it is gone.
  TBmxRltnIdxSet set;
  IncludeRltnIdx(set, f.SlotOf(attends));
  IncludeRltnIdx(set, f.SlotOf(students));
  f.Session->CloseFiles(set);
  EXPECT_EQ(f.Session->GetRelation(1), nullptr);
  EXPECT_EQ(f.Session->GetRelation(2), nullptr);
  EXPECT_NE(f.Session->GetRelation(3), nullptr);
  // The link joined Students to Courses. It goes when one end closes, although Courses is still
  // open.
  EXPECT_EQ(f.Session->GetAdlModel()->GetStaticLinkCount(), 0);
}

TEST(LocalSession, ClosingWithRelatedTablesClosesTheRelationTable) {
  TSessionFixture f;
  TModelRelation& students =
      f.AddRelation("Students", {{"Nr", bctRecordId}, {"Attends", bctRelation, 0, 0, {}, "Courses"}});
  TModelRelation& attends =
      f.AddRelation("Attends", {{"O", bctLink, 0, 0, {}, "Students"}, {"R", bctLink, 0, 0, {}, "Courses"}});
  attends.Extension = ".rel";
  f.Session->CheckFiles(1);
  // The first flag is what takes the relation table along; with false, as in
  // RelationsInUseRefuseToClose, the call asks for the one table.
  ASSERT_EQ(f.Session->CloseRelation(f.SlotOf(students), true, true), 0);
  EXPECT_EQ(f.Session->GetRelation(1), nullptr);
  EXPECT_EQ(f.Session->GetRelation(2), nullptr);
}

TEST(LocalSession, GroupLocksLeaveNothingBehindOnFailure) {
  TSessionFixture f;
  std::vector<TModelRelation*> tables;
  for (int32_t i = 1; i <= 7; ++i) tables.push_back(&f.AddRelation("T" + std::to_string(i), {{"N", bctLongInt}}));
  TBmxRltnIdxVector list;
  // Entries that name no relation hold -1, so the list must be filled before the slots are set.
  list.fill(-1);
  list[0] = 3;
  list[1] = 5;
  list[2] = 0;  // skipped
  list[3] = 7;
  // `tables` counts from 0 and slots from 1, so index 6 is slot 7, the last relation in the list.
  // Read locks taken on 3 and 5 must be given back when it fails.
  tables[6]->LockFailure = -104;
  EXPECT_EQ(f.Session->AcquireReadLocks(list), -104);
  EXPECT_EQ(tables[2]->ReadLocks + tables[4]->ReadLocks + tables[6]->ReadLocks, 0);
  tables[6]->LockFailure = 0;
  EXPECT_EQ(f.Session->AcquireWriteLocks(list), 0);
  // Three locks for slots 3, 5 and 7: the 0 before 7 is passed over and does not end the list.
  EXPECT_EQ(tables[2]->WriteLocks + tables[4]->WriteLocks + tables[6]->WriteLocks, 3);
  EXPECT_EQ(f.Session->ReleaseWriteLocks(list), 0);
  EXPECT_EQ(tables[2]->WriteLocks + tables[4]->WriteLocks + tables[6]->WriteLocks, 0);

  TBmxRltnIdxSet set;
  IncludeRltnIdx(set, 2);
  IncludeRltnIdx(set, 6);
  tables[5]->LockFailure = -105;
  EXPECT_EQ(f.Session->WaitWriteFiles(set), -105);
  // The same rule for the set form: slot 2 must not stay locked when slot 6 fails.
  EXPECT_EQ(tables[1]->WriteLocks, 0);
  tables[5]->LockFailure = 0;
  EXPECT_EQ(f.Session->WaitReadFiles(set), 0);
  EXPECT_EQ(f.Session->EndReadFiles(set), 0);
  EXPECT_EQ(tables[1]->ReadLocks + tables[5]->ReadLocks, 0);
}

TEST(LocalSession, OneTransactionAtATime) {
  TSessionFixture f;
  EXPECT_EQ(f.Session->BeginTransaction(), 0);
  EXPECT_EQ(f.Services().GetIsolationLevel(), tilReadCommited);
  // The first transaction is still open, so a second one is refused rather than nested.
  EXPECT_EQ(f.Session->BeginTransaction(), -183);
  EXPECT_EQ(f.Services().GetLastErrorNumber(), -183);
}

TEST(LocalSession, UserBreakIsTheCancelFlagOrTheProbe) {
  TSessionFixture f;
  EXPECT_FALSE(f.Session->UserBreak());
  bool pressed = false;
  // The probe captures `pressed` by reference and is asked again at each UserBreak call, so
  // changing the variable is enough to change the answer.
  f.Session->SetUserBreakProbe([&] { return pressed; });
  EXPECT_FALSE(f.Session->UserBreak());
  pressed = true;
  EXPECT_TRUE(f.Session->UserBreak());
  // The probe must answer false again, so that the next result can come only from the cancel flag.
  pressed = false;
  f.Session->SetCancel(true);
  EXPECT_TRUE(f.Session->UserBreak());
}

// The least a session needs to be registered without being a TBmxLocalSession.
class TOtherSession : public TBmxSession {
public:
  bool GetIsOpen() override { return false; }
  int16_t Initialize(int16_t) override { return 0; }
  void Uninitialize() override {}
};

TEST(LocalSession, OnlyLocalSessionsAreFoundAsSuch) {
  std::unique_ptr<TBmxSession> other = std::make_unique<TOtherSession>();
  const int32_t handle = SessionList().AddSession(other);
  // The handle is valid but names a session of another class; after DeleteSession it names none.
  // Both cases throw instead of returning null.
  EXPECT_THROW(TBmxLocalSession::GetLocalSession(handle), platform::Exception);
  SessionList().DeleteSession(handle);
  EXPECT_THROW(TBmxLocalSession::GetLocalSession(handle), platform::Exception);
}

}  // namespace
}  // namespace brenmox
