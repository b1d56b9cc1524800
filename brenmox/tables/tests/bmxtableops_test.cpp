// Engine table operations one by one: what a failing step leaves (nothing),
// locks and their lazy release on an injected clock, calculated columns,
// initial values, renaming, index names, and the full-text lifecycle with
// the recording full-text index.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxcalculation.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxtabletestutil.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/clock.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;
using testing::TEngineSession;
using testing::TRecordingFulltextIndex;
using testing::TTableColumn;

// An in-memory file system that counts the reads of lock files.
class TLockReadCountingFs : public TMrvMemoryFileSystem {
public:
  int32_t CreateFile(std::string_view name) override { return Note(name, TMrvMemoryFileSystem::CreateFile(name)); }
  int32_t OpenFile(std::string_view name, uint32_t mode) override {
    return Note(name, TMrvMemoryFileSystem::OpenFile(name, mode));
  }
  int32_t FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) override {
    if (LockHandles.count(handle) != 0) ++LockFileReads;
    return TMrvMemoryFileSystem::FileRead(handle, position, buffer, count);
  }
  void CloseFile(int32_t handle) override {
    LockHandles.erase(handle);
    TMrvMemoryFileSystem::CloseFile(handle);
  }
  int64_t LockFileReads = 0;

private:
  int32_t Note(std::string_view name, int32_t handle) {
    if (handle > 0 && name.size() > 4 && name.substr(name.size() - 4) == ".net") LockHandles.insert(handle);
    return handle;
  }
  std::set<int32_t> LockHandles;
};

constexpr uint16_t kExclusive = 15 | bmxtable::RightExclusive;
constexpr uint16_t kShared = 15;

// 1 Id, 2 Code, 3 Name, 4 Note (memo), 5 Data (blob)
const std::vector<TTableColumn> kColumns = {
    {"Id", 9, 1}, {"Code", 16}, {"Name", 1, 20}, {"Note", 7}, {"Data", 11}};

class OpsTest : public ::testing::Test {
public:
  OpsTest() {
    static int counter = 0;
    Dir = "\\ops" + std::to_string(++counter) + "\\";
    Fs.ForcePath(Dir);
    Session = std::make_unique<TEngineSession>(Fs, Dir);
  }

  // Table `name` with records 1..n: code 10 i, name "n<i>", a memo of two
  // blocks and a blob of three; user index ByName over Name.
  TBmxTable* Make(const std::string& name, int32_t n, uint16_t rights = kExclusive) {
    EXPECT_EQ(Session->Create(name, 5, kColumns), 0);
    TBmxTable* t = Session->Open(name, kExclusive);
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(t->CreateIndex("ByName", "Name", false, 0, nullptr), 1);
    for (int32_t i = 1; i <= n; ++i) EXPECT_EQ(Append(*t, i), i);
    if (rights != kExclusive) {
      Session->Close(t);
      t = Session->Open(name, rights);
      EXPECT_NE(t, nullptr) << Session->Services->GetLastErrorMsg();
    }
    return t;
  }
  static std::string Memo(int32_t i) { return "memo " + std::to_string(i) + std::string(300, 'm'); }
  static std::string Blob(int32_t i) { return std::string(1100, char('A' + i % 26)); }

  int16_t Append(TBmxTable& t, int32_t i) {
    std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
    if (t.InitRecord(record) < 0) return -1;
    t.SetInt32(record, 2, false, 10 * i);
    t.SetAnsiString(record, 3, false, "n" + std::to_string(i));
    TBmxBlobDataList blobs = {{4, Memo(i), u""}, {5, Blob(i), u""}};
    return t.AppendRecord(record, &blobs);
  }

  // Every block of a block file is on its free list or in exactly one
  // chain of the table's records.
  void ExpectNoLostBlocks(TBmxTable& t, TBmxBlockedBinaryFile& file, int32_t column) {
    std::vector<TBlobBlockListItem> list;
    int32_t n = 0, head = 0;
    ASSERT_EQ(file.CreateBlockList(list, n, head), 0);
    std::vector<int> seen(std::size_t(n) + 1, 0);
    for (int32_t b = head; b >= 1 && b <= n; b = list[std::size_t(b) - 1].Link & bmxblob::BlockNumberMask) {
      ASSERT_EQ(seen[std::size_t(b)], 0);
      seen[std::size_t(b)] = 1;
    }
    std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
    for (int32_t r = 1; r <= t.GetRecordCount(); ++r) {
      ASSERT_EQ(t.ReadRecord(r, record), 0);
      int32_t b = 0;
      t.GetBlockIdx(record, column, b);
      int64_t left = column == 4 ? 1 : int64_t(list[std::size_t(b) - 1].Value) - (file.GetBlockSize() - 8);
      while (b >= 1 && b <= n) {
        ASSERT_EQ(seen[std::size_t(b)], 0) << "block " << b;
        seen[std::size_t(b)] = 1;
        const TBlobBlockListItem& item = list[std::size_t(b) - 1];
        if (column == 4 ? item.Last != 0 : left <= 0) break;
        left -= file.GetBlockSize() - 4;
        b = item.Link & bmxblob::BlockNumberMask;
      }
    }
    for (int32_t b = 1; b <= n; ++b) EXPECT_EQ(seen[std::size_t(b)], 1) << "block " << b << " is lost";
  }

  std::vector<int32_t> IndexOrder(TBmxTable& t, uint8_t indexNo) {
    std::vector<int32_t> order;
    EXPECT_TRUE(t.CheckIndexOpen(indexNo, true));
    std::vector<uint8_t> key(std::size_t(t.GetIndexFile(indexNo)->GetStoredKeySize()), 0);
    for (int16_t r = t.FindFirstIndexInfo(indexNo, key.data()); r == 0; r = t.FindNextIndexInfo(indexNo, key.data()))
      order.push_back(GetKeyRecordNo(key.data()));
    return order;
  }

  std::string MemoOf(TBmxTable& t, int32_t n) {
    std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
    EXPECT_EQ(t.ReadRecord(n, record), 0);
    std::string memo;
    t.ReadMemoString(record, 4, memo, -1, false);
    return memo;
  }

  // Makes every operation on index `indexNo` fail: its root page claims
  // more items than a page holds.
  void BreakIndex(TBmxTable*& t, const std::string& name, uint8_t indexNo, const std::string& file) {
    ASSERT_TRUE(t->CheckIndexOpen(indexNo, true));
    const int32_t page = t->GetIndexFile(indexNo)->GetBTree().GetPageSize();
    const uint16_t rights = t->GetRights();
    Session->Close(t);
    const int32_t h = Fs.OpenFile(Dir + file, fmOpenReadWrite | fmShareDenyNone);
    ASSERT_GE(h, 0);
    Fs.FileWrite(h, page + 4, "\xFF\x7F", 2);
    Fs.CloseFile(h);
    t = Session->Open(name, rights);
    ASSERT_NE(t, nullptr);
  }

  // No test waits for time to pass: lock waits run on this clock.
  platform::ManualClock Clock{36526.0, 1000};
  platform::ClockScope Scope{Clock};
  std::string Dir;
  TLockReadCountingFs Fs;
  std::unique_ptr<TEngineSession> Session;
};

// --- What a failing step leaves -------------------------------------------------------------------

TEST_F(OpsTest, AnAppendThatFailsAtAnIndexTakesBackItsKeysAndChains) {
  TBmxTable* t = Make("a", 4);
  BreakIndex(t, "a", 1, "a!ByName.ind");
  EXPECT_LT(Append(*t, 5), 0);
  EXPECT_EQ(t->GetRecordCount(), 4);
  EXPECT_EQ(t->GetIndexFile(0)->GetItemCount(), 4);
  ExpectNoLostBlocks(*t, *t->GetMemoFile(), 4);
  ExpectNoLostBlocks(*t, *t->GetBlobFile(), 5);
}

TEST_F(OpsTest, AnAppendWhoseRecordCannotBeWrittenTakesBackItsKeysAndChains) {
  // A table opened for reading refuses the record itself, after the keys
  // and chains are made in the cache.
  TBmxTable* t = Make("r", 4, 0 | bmxtable::RightExclusive);
  EXPECT_LT(Append(*t, 5), 0);
  EXPECT_EQ(t->GetRecordCount(), 4);
  EXPECT_EQ(IndexOrder(*t, 1).size(), 4u);
  EXPECT_EQ(t->GetIndexFile(0)->GetItemCount(), 4);
  ExpectNoLostBlocks(*t, *t->GetMemoFile(), 4);
  ExpectNoLostBlocks(*t, *t->GetBlobFile(), 5);
}

TEST_F(OpsTest, ADeleteThatFailsPartWayPutsKeysBack) {
  TBmxTable* t = Make("d", 5, 0 | bmxtable::RightExclusive);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  for (int32_t n : {2, 5}) {  // with a move, and of the last record
    EXPECT_LT(t->DeleteRecord(record, n), 0);
    EXPECT_EQ(t->GetRecordCount(), 5);
    EXPECT_EQ(IndexOrder(*t, 1), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(t->GetIndexFile(0)->GetItemCount(), 5);
    EXPECT_EQ(MemoOf(*t, n), Memo(n));
    EXPECT_EQ(MemoOf(*t, 5), Memo(5));
  }
  Session->Close(t);
  t = Make("d2", 5);
  BreakIndex(t, "d2", 1, "d2!ByName.ind");
  EXPECT_EQ(t->DeleteRecord(record, 2), -5);
  EXPECT_EQ(t->GetRecordCount(), 5);
  EXPECT_EQ(t->GetIndexFile(0)->GetItemCount(), 5);
  EXPECT_EQ(MemoOf(*t, 2), Memo(2));
}

// A delete moves the last record into the gap; its keys follow it, in place
// or not, and every index keeps each record once in key order, duplicates
// by record number.
TEST_F(OpsTest, KeysFollowTheRecordADeleteMovesIntoTheGap) {
  ASSERT_EQ(Session->Create("m", 5, kColumns), 0);
  TBmxTable* t = Session->Open("m", kExclusive);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->CreateIndex("ByName", "Name", false, 0, nullptr), 1);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  for (int32_t i = 1; i <= 90; ++i) {
    ASSERT_EQ(t->InitRecord(record), 0);
    t->SetInt32(record, 2, false, i);
    t->SetAnsiString(record, 3, false, "n" + std::to_string(i % 4));  // many equal names
    ASSERT_EQ(t->AppendRecord(record, nullptr), i);
  }
  auto check = [&](const std::string& when) {
    const int32_t count = t->GetRecordCount();
    // (name, record number) and (id, record number) of every record, sorted
    // as the two indexes must list them.
    std::vector<std::pair<std::string, int32_t>> byName;
    std::vector<std::pair<int32_t, int32_t>> byId;
    for (int32_t r = 1; r <= count; ++r) {
      ASSERT_EQ(t->ReadRecord(r, record), 0);
      std::string name;
      int32_t id = 0;
      t->GetAnsiString(record, 3, name);
      t->GetInt32(record, 1, id);
      byName.emplace_back(name, r);
      byId.emplace_back(id, r);
    }
    std::sort(byName.begin(), byName.end());
    std::sort(byId.begin(), byId.end());
    std::vector<int32_t> nameOrder, idOrder;
    for (const auto& e : byName) nameOrder.push_back(e.second);
    for (const auto& e : byId) idOrder.push_back(e.second);
    EXPECT_EQ(IndexOrder(*t, 1), nameOrder) << when;
    EXPECT_EQ(IndexOrder(*t, 0), idOrder) << when;
  };
  uint32_t x = 7;
  for (int32_t step = 0; step < 70; ++step) {
    x = x * 1103515245u + 12345u;
    const int32_t n = int32_t(x >> 16) % t->GetRecordCount() + 1;
    ASSERT_EQ(t->DeleteRecord(record, n), 0) << step;
    check("after deleting record " + std::to_string(n));
  }
  EXPECT_EQ(t->GetRecordCount(), 20);
}

TEST_F(OpsTest, AReplaceWhoseKeysCannotFollowKeepsTheOldRecordAndChains) {
  TBmxTable* t = Make("p", 3);
  BreakIndex(t, "p", 1, "p!ByName.ind");
  std::vector<uint8_t> old(std::size_t(t->GetRecordSize()), 0);
  ASSERT_EQ(t->ReadRecord(2, old), 0);
  std::vector<uint8_t> changed = old;
  t->SetAnsiString(changed, 3, false, "renamed");
  TBmxBlobDataList blobs = {{4, "new memo", u""}};
  EXPECT_LT(t->ReplaceRecord(old, changed, &blobs, 2), 0);
  std::vector<uint8_t> now(std::size_t(t->GetRecordSize()), 0);
  ASSERT_EQ(t->ReadRecord(2, now), 0);
  EXPECT_EQ(now, old);
  EXPECT_EQ(MemoOf(*t, 2), Memo(2));
  ExpectNoLostBlocks(*t, *t->GetMemoFile(), 4);
}

TEST_F(OpsTest, ReplacingWritesTheNewChainBeforeTheOldOneIsFreed) {
  TBmxTable* t = Make("w", 2);
  std::vector<uint8_t> old(std::size_t(t->GetRecordSize()), 0);
  ASSERT_EQ(t->ReadRecord(1, old), 0);
  int32_t oldBlock = 0;
  t->GetBlockIdx(old, 4, oldBlock);
  std::vector<uint8_t> changed = old;
  TBmxBlobDataList blobs = {{4, Memo(7), u""}};
  ASSERT_EQ(t->ReplaceRecord(old, changed, &blobs, 1), 0);
  int32_t newBlock = 0;
  t->GetBlockIdx(changed, 4, newBlock);
  EXPECT_NE(newBlock, oldBlock);
  EXPECT_EQ(t->GetMemoFile()->GetFreeHead(), oldBlock);
  EXPECT_EQ(MemoOf(*t, 1), Memo(7));
  ExpectNoLostBlocks(*t, *t->GetMemoFile(), 4);
}

TEST_F(OpsTest, ReplacingOrDeletingNeedsItsRights) {
  TBmxTable* t = Make("rights", 3, 1 | bmxtable::RightExclusive);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  ASSERT_EQ(t->ReadRecord(1, record), 0);
  EXPECT_EQ(t->ReplaceRecord(record, record, nullptr, 1), -160);
  EXPECT_EQ(t->RegenIndex(nullptr), -149);
  // Replacing a record by itself changes no key.
  Session->Close(t);
  t = Session->Open("rights", kExclusive);
  const std::vector<int32_t> before = IndexOrder(*t, 1);
  const int32_t keys = t->GetIndexFile(1)->GetItemCount();
  ASSERT_EQ(t->ReadRecord(2, record), 0);
  EXPECT_EQ(t->ReplaceRecord(record, record, nullptr, 2), 0);
  EXPECT_EQ(IndexOrder(*t, 1), before);
  EXPECT_EQ(t->GetIndexFile(1)->GetItemCount(), keys);
}

TEST_F(OpsTest, ARecordBeingEditedCannotBeDeletedByAnotherAccessor) {
  TBmxTable* t = Make("e", 3);
  struct Editor : IRelationListener {
    std::string GetTag() override { return "e"; }
    void RowDeleted(int32_t, int32_t) override {}
    void RowModified(int32_t) override {}
    void RelationChanged() override {}
    void RelationEmptied() override {}
    void CanDeleteIndex(uint8_t, bool&) override {}
    void IndexDeleted(uint8_t) override {}
    bool IsEditingRecord(int32_t n) override { return n == 2; }
  } editor;
  t->AddAccessor(&editor);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  EXPECT_EQ(t->DeleteRecord(record, 2), -105);
  EXPECT_EQ(t->DeleteRecord(record, 3), 0);
  EXPECT_EQ(t->CheckEdit(2, &editor), 0);
  t->EndEdit(2);
  t->RemoveAccessor(&editor);
}

TEST_F(OpsTest, IntegrityRuleHooksCanRefuseAChange) {
  const std::vector<TTableColumn> parent = {{"Id", 9, 1}, {"Code", 16}};
  ASSERT_EQ(Session->Create("parent", 5, parent, {new TBmxCandidateKeyDef("", "Code", true)}), 0);
  ASSERT_EQ(Session->Create("child", 5, {{"Id", 9, 1}, {"Ref", 16}}, {},
                            {new TBmxForeignKeyDef("ToParent", "Ref", "parent", "Code", traNone, traNone)}),
            0);
  TBmxTable* t = Session->Open("child", kExclusive);
  ASSERT_NE(t, nullptr) << Session->Services->GetLastErrorMsg();
  std::vector<std::string> calls;
  int16_t answer = 0;
  t->OnCheckReferentialIntegrity = [&](TBmxRelation&, const TBmxForeignKeyDef& rule, TRecordBuffer) {
    calls.push_back("check " + rule.GetName());
    return answer;
  };
  t->OnExecuteDeleteIntegrityRules = [&](TBmxRelation&, TRecordBuffer, TRecordBuffer, bool before) {
    calls.push_back(before ? "delete before" : "delete after");
    return before ? answer : int16_t(0);
  };
  t->OnExecuteUpdateIntegrityRules = [&](TBmxRelation&, TRecordBuffer, TRecordBuffer, bool before) {
    calls.push_back(before ? "update before" : "update after");
    return before ? answer : int16_t(0);
  };
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  ASSERT_EQ(t->InitRecord(record), 0);
  ASSERT_EQ(t->AppendRecord(record, nullptr), 1);
  EXPECT_EQ(t->ReplaceRecord(record, record, nullptr, 1), 0);
  EXPECT_EQ(t->DeleteRecord(record, 1), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"check ToParent", "check ToParent", "update before", "update after",
                                             "delete before", "delete after"}));
  answer = -179;
  calls.clear();
  ASSERT_EQ(t->InitRecord(record), 0);
  EXPECT_EQ(t->AppendRecord(record, nullptr), -179);
  EXPECT_EQ(t->GetRecordCount(), 0);
  answer = 0;
  ASSERT_EQ(t->AppendRecord(record, nullptr), 1);
  answer = -180;
  EXPECT_EQ(t->ReplaceRecord(record, record, nullptr, 1), -180);
  EXPECT_EQ(t->DeleteRecord(record, 1), -180);
  EXPECT_EQ(t->GetRecordCount(), 1);
  EXPECT_EQ(IndexOrder(*t, 0).size(), 1u);
}

// --- Initial values, reading, record ids --------------------------------------------------------------

TEST_F(OpsTest, InitialRecordsGetTheFirstDateAndTheNextRecordId) {
  ASSERT_EQ(Session->Create("i", 5, {{"Id", 9, 1}, {"Day", 6}, {"Maybe", 6, 0, 32}, {"When", 17}}), 0);
  TBmxTable* t = Session->Open("i", kExclusive);
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0xEE);
  ASSERT_EQ(t->InitRecord(record), 0);
  int32_t day = 0, id = 0;
  EXPECT_TRUE(t->GetInt32(record, 2, day));
  EXPECT_EQ(day, 545);
  t->GetInt32(record, 3, day);
  EXPECT_EQ(day, 0);  // a nullable date stays empty
  TBmxTimeStamp when;
  EXPECT_TRUE(t->GetTimeStamp(record, 4, when));
  EXPECT_EQ(when, (TBmxTimeStamp{545, 0}));
  t->GetRecordId(record, id);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(t->InitRecord(record), 0);
  t->GetRecordId(record, id);
  EXPECT_EQ(id, 2);
  ASSERT_GT(t->AppendRecord(record, nullptr), 0);
  std::vector<uint8_t> zeros(std::size_t(t->GetRecordSize()), 0);
  record.assign(record.size(), 0x55);
  EXPECT_EQ(t->ReadRecord(0, record), 0);
  EXPECT_EQ(record, zeros);
  // The ids handed out stay handed out after reopening, and for another
  // session.
  Session->Close(t);
  t = Session->Open("i", kShared);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->InitRecord(record), 0);
  t->GetRecordId(record, id);
  EXPECT_EQ(id, 3);
  t->CheckUnlock(platform::GetTickCount() + 1000);
  TEngineSession other(Fs, Dir, 2);
  TBmxTable* o = other.Open("i", kShared);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->InitRecord(record), 0);
  o->CheckUnlock(platform::GetTickCount() + 1000);
  o->GetRecordId(record, id);
  EXPECT_EQ(id, 4);
  other.Close(o);
  // Emptying the table starts the ids again.
  ASSERT_EQ(t->ClearDat(), 0);
  EXPECT_EQ(t->GetRecordCount(), 0);
  ASSERT_EQ(t->InitRecord(record), 0);
  t->GetRecordId(record, id);
  EXPECT_EQ(id, 1);
}

// --- Calculated columns ---------------------------------------------------------------------------------

// "X+n": the value of column X plus n; the columns read are the record's.
class SumCalculation : public TBmxCalculation {
public:
  using TBmxCalculation::TBmxCalculation;
  TBmxExpressionSyntax GetKind() const override { return tesBrenmoxSQL; }
  void Prepare(uint16_t slot) override { PreparedSlot = slot; }
  void Unprepare() override { PreparedSlot = 0; }
  void Calculate(uint16_t slot, TConstRecordBuffer record, TBmxVariant& value) override {
    TBmxRelation* r = TRelationList::GetSessionRelation(GetServices()->GetSessionNumber(), slot);
    const std::string text(Text.begin(), Text.end());
    const int32_t column = r->FindFieldNo(text.substr(0, 1));
    int32_t v = 0;
    r->GetInt32(record, column, v);
    BmxVariantSetInt64Value(value, v + std::stoi(text.substr(2)));
  }
};

// "X<n": column X is below n.
class BelowCondition : public TBmxCondition {
public:
  using TBmxCondition::TBmxCondition;
  TBmxExpressionSyntax GetSyntax() const override { return tesBrenmoxSQL; }
  std::unique_ptr<TBmxCondition> Clone() const override { return std::make_unique<BelowCondition>(Services, Text); }
  void Prepare(uint16_t slot) override { PreparedSlot = slot; }
  void Unprepare() override { PreparedSlot = 0; }
  bool Evaluate() override { return true; }
  bool Evaluate(uint16_t slot, TConstRecordBuffer record) override {
    TBmxRelation* r = TRelationList::GetSessionRelation(GetServices()->GetSessionNumber(), slot);
    const std::string text(Text.begin(), Text.end());
    int32_t v = 0;
    r->GetInt32(record, r->FindFieldNo(text.substr(0, text.find('<'))), v);
    return v < std::stoi(text.substr(text.find('<') + 1));
  }
};

TEST_F(OpsTest, CheckConstraintsRefuseRecordsThatViolateThem) {
  TBmxCondition::RegisterFactoryProc(tesBrenmoxSQL,
                                     [](TBmxServices* services, std::u16string_view text) -> std::unique_ptr<TBmxCondition> {
                                       return std::make_unique<BelowCondition>(services, text);
                                     });
  {
    TBmxTable made(Session->Services.get());
    made.SetPageManager(Session->Manager);
    made.SetFileName(Session->FileNameOf("ck"));
    made.InitDataFile(5);
    ASSERT_EQ(made.GetDataFile()->AddColumn("Code", 16, 0, 0, "", u""), 0);
    ASSERT_EQ(made.GetDataFile()->AddConstraint("Small", u"Code<100"), 0);
    ASSERT_EQ(made.NewFile(nullptr, nullptr), 0);
  }
  TBmxTable* t = Session->Open("ck", kExclusive);
  ASSERT_NE(t, nullptr) << Session->Services->GetLastErrorMsg();
  ASSERT_EQ(t->GetConstraintCount(), 1);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  t->SetInt32(record, 1, false, 5);
  EXPECT_EQ(t->AppendRecord(record, nullptr), 1);
  t->SetInt32(record, 1, false, 500);
  EXPECT_EQ(t->AppendRecord(record, nullptr), -167);
  EXPECT_EQ(Session->Services->GetLastErrorDetail(), "Small");
  EXPECT_EQ(t->ReplaceRecord(record, record, nullptr, 1), -167);
  EXPECT_EQ(t->GetRecordCount(), 1);
  TBmxCondition::RegisterFactoryProc(tesBrenmoxSQL, nullptr);
}

// A batch append leaves what appending its rows one by one leaves: the
// same records and keys, and at a row that is refused the rows before it
// kept and none after it.
TEST_F(OpsTest, ABatchAppendLeavesWhatAppendingRowByRowLeaves) {
  struct TCase {
    std::vector<int32_t> Codes;
    int32_t Result;  // the batch's result: the last row number or the error
    int32_t Count;
    // Keys left to one fill after the rows: the batch is written as records
    // alone, their count once after them.
    bool Deferred = false;
    // The index on Code takes equal codes: a batch into the empty table is
    // written at once and the index loaded from its keys.
    bool Equal = false;
  };
  const TCase cases[] = {
      {{5, 7, 3, 9}, 4, 4},
      {{5, 7, 5, 9}, -30, 2},  // the third repeats a unique code
      {{5}, 1, 1},
      {{8, 2, 6, 4, 1, 9, 3}, 7, 7, true},
      {{8, 2, 6, 2, 1, 9, 8, 8}, 8, 8, false, true},
      {{1, 2, 3, 3, 4}, 5, 5, false, true},  // in order already
      {{9, 8, 7, 6}, 4, 4, false, true},     // in reverse
  };
  int n = 0;
  TBmxTable* last = nullptr;
  for (const TCase& c : cases) {
    const std::string batched = "ab" + std::to_string(++n), single = "as" + std::to_string(n);
    TBmxTable* tables[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; ++k) {
      const std::string& name = k == 0 ? batched : single;
      ASSERT_EQ(Session->Create(name, 5, kColumns), 0);
      tables[k] = Session->Open(name, kExclusive);
      ASSERT_NE(tables[k], nullptr);
      ASSERT_EQ(tables[k]->CreateIndex("ByCode", "Code", !c.Equal, 0, nullptr), 1);
    }
    TBmxTable& b = *tables[0];
    TBmxTable& s = *tables[1];
    if (c.Deferred) {
      b.DeferIndexUpkeep();
      s.DeferIndexUpkeep();
    }
    const std::size_t size = std::size_t(b.GetRecordSize());
    std::vector<uint8_t> rows, record(size, 0);
    for (const int32_t code : c.Codes) {
      ASSERT_EQ(b.InitRecord(record), 0);
      b.SetInt32(record, 2, false, code);
      b.SetAnsiString(record, 3, false, "c" + std::to_string(code));
      rows.insert(rows.end(), record.begin(), record.end());
      if (s.AppendRecord(record, nullptr) < 0) break;
    }
    EXPECT_EQ(b.AppendRecords(rows), c.Result) << n;
    if (c.Deferred) {
      ASSERT_EQ(b.FillDeferredIndexes(), 0) << n;
      ASSERT_EQ(s.FillDeferredIndexes(), 0) << n;
      // The count reached the file: read back from it after the flush.
      ASSERT_GE(b.Flush(true), 0) << n;
      b.GetDataFile()->Invalidate();
    }
    ASSERT_EQ(b.GetRecordCount(), c.Count) << n;
    ASSERT_EQ(s.GetRecordCount(), c.Count) << n;
    std::vector<uint8_t> other(size, 0);
    for (int32_t r = 1; r <= c.Count; ++r) {
      ASSERT_EQ(b.ReadRecord(r, record), 0);
      ASSERT_EQ(s.ReadRecord(r, other), 0);
      EXPECT_EQ(record, other) << n << " row " << r;
    }
    EXPECT_EQ(IndexOrder(b, 1), IndexOrder(s, 1)) << n;
    EXPECT_EQ(IndexOrder(b, 0), IndexOrder(s, 0)) << n;
    for (uint8_t i = 0; i < 2; ++i) {
      EXPECT_EQ(b.GetIndexFile(i)->GetItemCount(), s.GetIndexFile(i)->GetItemCount()) << n;
      EXPECT_EQ(b.GetIndexFile(i)->GetIsUnique(), s.GetIndexFile(i)->GetIsUnique()) << n;
    }
    // The numbering goes on after the batch.
    ASSERT_EQ(b.InitRecord(record), 0);
    b.SetInt32(record, 2, false, 100);
    EXPECT_EQ(b.AppendRecord(record, nullptr), c.Count + 1) << n;
    last = &b;
  }
  // Bytes that are not whole records are refused before anything is written.
  TBmxTable* t = last;
  ASSERT_NE(t, nullptr);
  const int32_t before = t->GetRecordCount();
  std::vector<uint8_t> ragged(std::size_t(t->GetRecordSize()) + 1, 0);
  EXPECT_EQ(t->AppendRecords(ragged), -13);
  EXPECT_EQ(t->GetRecordCount(), before);
  std::vector<uint8_t> none;
  EXPECT_EQ(t->AppendRecords(none), 0);
}

TEST_F(OpsTest, CalculatedColumnsSettleInPassesAndStopAfterAsManyPassesAsColumns) {
  const auto previous = TBmxCalculation::RegisterFactoryProc(
      tesBrenmoxSQL, [](TBmxServices* services, std::u16string_view text) -> std::unique_ptr<TBmxCalculation> {
        return std::make_unique<SumCalculation>(services, text);
      });
  (void)previous;
  // A depends on B, which comes after it; Z depends on itself.
  ASSERT_EQ(Session->Create("calc", 5,
                            {{"A", 16, 0, 1, "", u"B+1"}, {"B", 16, 0, 1, "", u"C+10"}, {"C", 16}, {"Z", 16, 0, 1, "", u"Z+1"}}),
            0);
  TBmxTable* t = Session->Open("calc", kExclusive);
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  t->SetInt32(record, 3, false, 5);
  ASSERT_EQ(t->BerechneFormeln(record, CalculationPurposeSet(clpUpdating)), 0);
  int32_t a = 0, b = 0, z = 0;
  t->GetInt32(record, 1, a);
  t->GetInt32(record, 2, b);
  t->GetInt32(record, 4, z);
  EXPECT_EQ(b, 15);
  EXPECT_EQ(a, 16);
  EXPECT_EQ(z, 4);  // never settles: one step per pass, four columns
  TBmxCalculation::RegisterFactoryProc(tesBrenmoxSQL, nullptr);
}

// --- Locks on an injected clock --------------------------------------------------------------------------

class LockTest : public OpsTest {};

TEST_F(LockTest, ALockIsKeptAcrossEndsAndGivenBackAfterTenIdleMilliseconds) {
  TBmxTable* t = Make("l", 2, kShared);
  t->SetEarlyReleaseOdds(0);
  ASSERT_NE(t->GetLockFile(), nullptr);
  ASSERT_EQ(t->WaitRead(), 0);
  ASSERT_EQ(t->WaitRead(), 0);
  EXPECT_EQ(t->GetLockFile()->GetHeldLock(), tltRead);
  t->EndRead();
  t->EndRead();
  EXPECT_EQ(t->CountReadLocks(), 0);
  EXPECT_EQ(t->GetHeldLock(), tltRead);
  t->CheckUnlock(platform::GetTickCount() + 9);
  EXPECT_EQ(t->GetHeldLock(), tltRead);
  t->CheckUnlock(platform::GetTickCount() + 10);
  EXPECT_EQ(t->GetHeldLock(), tltNone);
  EXPECT_EQ(t->GetLockFile()->GetHeldLock(), tltNone);
  // While a lock is counted the idle rule does not apply.
  ASSERT_EQ(t->WaitWrite(), 0);
  t->CheckUnlock(platform::GetTickCount() + 100);
  EXPECT_EQ(t->GetHeldLock(), tltWrite);
  t->EndWrite();
  t->CheckUnlock(platform::GetTickCount() + 100);
  EXPECT_EQ(t->GetHeldLock(), tltNone);
  // An exclusive lock keeps the unlock thread away until it ends.
  ASSERT_EQ(t->CheckExclusive(), 0);
  EXPECT_FALSE(t->GetReleaseAllowed());
  t->EndExclusive();
  EXPECT_TRUE(t->GetReleaseAllowed());
}

// The early release gives the lock back and pauses to let a waiting session
// in: only when a lock goes that the counts no longer need (a read ended
// inside an outer read, every record read of an accessor's step, gives
// nothing back) and only while another session waits. A lone reader keeps
// its lock until it has been idle.
TEST_F(LockTest, AnEarlyReleaseGivesTheLockBackAndPausesOnlyForAWaiter) {
  TBmxTable* t = Make("er", 2, kShared);
  TEngineSession other(Fs, Dir, 2);
  TBmxTable* o = other.Open("er", kShared);
  ASSERT_NE(o, nullptr);
  t->SetEarlyReleaseOdds(1);
  for (const bool waiter : {false, true}) {
    SCOPED_TRACE(waiter);
    if (waiter) {
      ASSERT_TRUE(o->GetLockFile()->MarkWaiting());
    }
    const uint64_t slept = Clock.SleptMilliseconds();
    const uint32_t pauses = t->GetEarlyReleasePauses();
    const int64_t changes = t->GetLockFile()->GetTableChangeCount();
    ASSERT_EQ(t->WaitRead(), 0);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(t->WaitRead(), 0);
      t->EndRead();
      EXPECT_EQ(t->GetHeldLock(), tltRead);
    }
    EXPECT_EQ(Clock.SleptMilliseconds(), slept);
    t->EndRead();
    EXPECT_EQ(t->GetHeldLock(), waiter ? tltNone : tltRead);
    EXPECT_EQ(t->GetLockFile()->GetHeldLock(), waiter ? tltNone : tltRead);
    EXPECT_EQ(Clock.SleptMilliseconds(), slept + (waiter ? TBmxLockFile::WaitDelay : 0));
    // A write ended under a read gives the write lock back to a waiter;
    // kept, it gives nothing to the other sessions' change count.
    ASSERT_EQ(t->WaitRead(), 0);
    ASSERT_EQ(t->WaitWrite(), 0);
    t->EndWrite();
    EXPECT_EQ(t->GetHeldLock(), waiter ? tltRead : tltWrite);
    EXPECT_EQ(t->GetLockFile()->GetTableChangeCount(), changes + (waiter ? 1 : 0));
    EXPECT_EQ(Clock.SleptMilliseconds(), slept + (waiter ? 2 * TBmxLockFile::WaitDelay : 0));
    EXPECT_EQ(t->GetEarlyReleasePauses() - pauses, waiter ? 2u : 0u);
    t->EndRead();
    // Idle, the lock goes whoever waits.
    t->CheckUnlock(platform::GetTickCount() + 100);
    EXPECT_EQ(t->GetHeldLock(), tltNone);
  }
  o->GetLockFile()->UnmarkWaiting();
}

// A release drawn inside an outer write cannot give the write lock back;
// it flushes for a waiting session only. Alone, the changes stay in the
// cache until the write is over and idle, instead of being written in two
// halves with the pages they share written twice.
TEST_F(LockTest, AWriteEndedInsideAnOuterWriteFlushesOnlyForAWaiter) {
  TBmxTable* t = Make("fw", 2, kShared);
  TEngineSession other(Fs, Dir, 2);
  TBmxTable* o = other.Open("fw", kShared);
  ASSERT_NE(o, nullptr);
  TBmxStorage* data = t->GetDataFile()->GetClientStorage()->GetStorage();
  t->CheckUnlock(platform::GetTickCount() + 100);
  ASSERT_EQ(data->GetModifiedHead(), nullptr);
  t->SetEarlyReleaseOdds(1);
  for (const bool waiter : {false, true}) {
    SCOPED_TRACE(waiter);
    if (waiter) {
      ASSERT_TRUE(o->GetLockFile()->MarkWaiting());
    }
    ASSERT_EQ(t->WaitWrite(), 0);
    ASSERT_GT(Append(*t, 3), 0);
    EXPECT_EQ(t->GetHeldLock(), tltWrite);
    EXPECT_EQ(data->GetModifiedHead() == nullptr, waiter);
    t->EndWrite();
    t->CheckUnlock(platform::GetTickCount() + 100);
    EXPECT_EQ(t->GetHeldLock(), tltNone);
    EXPECT_EQ(data->GetModifiedHead(), nullptr);
  }
  o->GetLockFile()->UnmarkWaiting();
  // The other session sees both records the writes added.
  o->CheckUpdate();
  EXPECT_EQ(o->GetRecordCount(), 4);
}

// Runs a step of another session at every pause of the code under test,
// in the same thread, so that the other session acts while this one waits.
class TSteppingClock : public platform::Clock {
public:
  TSteppingClock(platform::Clock& inner, std::function<void()> step) : Inner(inner), Step(std::move(step)) {}
  uint32_t TickCount() override { return Inner.TickCount(); }
  void Sleep(uint32_t milliseconds) override {
    Inner.Sleep(milliseconds);
    if (Stepping) return;  // the step's own pauses
    Stepping = true;
    Step();
    Stepping = false;
  }
  TDateTime NowUtc() override { return Inner.NowUtc(); }
  TDateTime NowLocal() override { return Inner.NowLocal(); }

private:
  platform::Clock& Inner;
  std::function<void()> Step;
  bool Stepping = false;
};

// A record edit that finds another session's write lock on the table tries
// again, marked as a waiter meanwhile: a session reading on under a write
// lock it no longer needs gives it back at its next early-release draw and
// the edit gets in. A write lock still counted keeps the edit out until its
// wait runs out, and a record the other session edits is waited for
// without the mark (giving a lock back would not end that edit). Whatever
// ends the wait, the mark is gone, and a session never counts its own mark.
TEST_F(LockTest, ARecordEditWaitingForTheTableIsAWaiterUntilItsWaitEnds) {
  struct TCase {
    const char* Name;
    // What the other session holds when the edit starts.
    std::function<void(TBmxTable&)> Hold;
    std::function<void(TBmxTable&)> Release;
    int16_t Result;
    bool Marked;  // the edit counted as a waiter while it waited
  };
  const TCase cases[] = {
      {"a write lock held beyond a change, reading on",
       [](TBmxTable& o) {
         o.SetEarlyReleaseOdds(0);
         ASSERT_EQ(o.WaitWrite(), 0);
         o.EndWrite();
         ASSERT_EQ(o.GetHeldLock(), tltWrite);
         o.SetEarlyReleaseOdds(1);
       },
       [](TBmxTable&) {}, 0, true},
      {"a counted write lock",
       [](TBmxTable& o) {
         o.SetEarlyReleaseOdds(1);
         ASSERT_EQ(o.WaitWrite(), 0);
       },
       [](TBmxTable& o) { o.EndWrite(); }, -105, true},
      {"the record, edited",
       [](TBmxTable& o) {
         o.SetEarlyReleaseOdds(1);
         ASSERT_EQ(o.CheckEdit(2, nullptr), 0);
       },
       [](TBmxTable& o) { o.EndEdit(2); }, -105, false},
  };
  TBmxTable* t = Make("we", 4, kShared);
  TEngineSession other(Fs, Dir, 2);
  TBmxTable* o = other.Open("we", kShared);
  ASSERT_NE(o, nullptr);
  t->SetEarlyReleaseOdds(0);
  Session->Services->RecordLockWait = 1000;
  std::vector<uint8_t> record(std::size_t(o->GetRecordSize()), 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Hold(*o);
    if (HasFatalFailure()) return;
    const uint32_t pauses = o->GetEarlyReleasePauses();
    bool marked = false, ownSeen = false;
    // At every pause of the edit the other session reads a record.
    TSteppingClock stepping(Clock, [&] {
      marked = marked || o->GetLockFile()->HasWaiters();
      ownSeen = ownSeen || t->GetLockFile()->HasWaiters();
      EXPECT_EQ(o->ReadRecord(1, record), 0);
    });
    int16_t result = 0;
    {
      platform::ClockScope scope(stepping);
      result = t->CheckEdit(2, nullptr);
    }
    EXPECT_EQ(result, c.Result);
    EXPECT_EQ(marked, c.Marked);
    EXPECT_FALSE(ownSeen);
    EXPECT_EQ(o->GetEarlyReleasePauses() > pauses, c.Result == 0);
    if (result == 0) {
      EXPECT_NE(o->GetHeldLock(), tltWrite);
      EXPECT_EQ(t->EndEdit(2), 0);
    }
    EXPECT_FALSE(o->GetLockFile()->HasWaiters());
    c.Release(*o);
    o->CheckUnlock(platform::GetTickCount() + 100);
    t->CheckUnlock(platform::GetTickCount() + 100);
  }
}

// Counts the reads of the clock it passes on.
class TCountingClock : public platform::Clock {
public:
  explicit TCountingClock(platform::Clock& inner) : Inner(inner) {}
  uint32_t TickCount() override {
    ++Reads;
    return Inner.TickCount();
  }
  void Sleep(uint32_t milliseconds) override { Inner.Sleep(milliseconds); }
  TDateTime NowUtc() override { return Inner.NowUtc(); }
  TDateTime NowLocal() override { return Inner.NowLocal(); }
  platform::Clock& Inner;
  int Reads = 0;
};

// Reads ended inside an outer lock (every record and key read of a search)
// leave the clock alone, whatever lock the table holds; the lock is still
// given back ten idle milliseconds after the outer end, and never while
// the outer lock is counted.
TEST_F(LockTest, ReadsInsideAnOuterLockLeaveTheIdleTimeToItsEnd) {
  struct TCase {
    const char* Name;
    bool WriteFirst;  // the write lock is held from an earlier append
    bool Exclusive;
    bool OuterWrite;
  };
  const TCase cases[] = {
      {"outer read", false, false, false},
      {"outer write", false, false, true},
      {"outer read with the write lock held", true, false, false},
      {"outer read on an exclusive table", true, true, false},
  };
  int number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBmxTable* t = Make("nested" + std::to_string(++number), 2, kShared);
    t->SetEarlyReleaseOdds(0);
    if (c.Exclusive) {
      ASSERT_EQ(t->CheckExclusive(), 0);
    }
    if (c.WriteFirst) {
      ASSERT_EQ(Append(*t, 3), 3);
    }
    const TBmxTableLockType held = c.WriteFirst || c.OuterWrite ? tltWrite : tltRead;
    ASSERT_EQ(c.OuterWrite ? t->WaitWrite() : t->WaitRead(), 0);
    ASSERT_EQ(t->GetHeldLock(), held);
    // Searches going on keep the lock, even a write lock held beyond the
    // outer read; that one goes once they stop for ten idle milliseconds,
    // by the next unlock pass or the one after. The reads inside leave the
    // clock alone.
    TCountingClock counting(Clock);
    for (int step = 0; step < 5; ++step) {
      {
        platform::ClockScope scope(counting);
        for (int i = 0; i < 20; ++i) {
          ASSERT_EQ(t->WaitRead(), 0);
          t->EndRead();
        }
      }
      Clock.Advance(6);
      t->CheckUnlock(platform::GetTickCount());
      EXPECT_EQ(t->GetHeldLock(), held) << "step " << step;
    }
    EXPECT_EQ(counting.Reads, 0);
    const uint32_t now = platform::GetTickCount();
    t->CheckUnlock(now + 5);
    t->CheckUnlock(now + 20);
    const bool writeBeyondRead = c.WriteFirst && !c.Exclusive;
    EXPECT_EQ(t->GetHeldLock(), writeBeyondRead ? tltRead : held);
    Clock.Advance(50);
    if (c.OuterWrite) t->EndWrite();
    else t->EndRead();
    if (c.Exclusive) t->EndExclusive();
    const TBmxTableLockType after = t->GetHeldLock();
    EXPECT_NE(after, tltNone);
    t->CheckUnlock(platform::GetTickCount() + 9);
    EXPECT_EQ(t->GetHeldLock(), after);
    t->CheckUnlock(platform::GetTickCount() + 10);
    EXPECT_EQ(t->GetHeldLock(), tltNone);
    EXPECT_EQ(t->GetRecordCount(), c.WriteFirst ? 3 : 2);
    Session->Close(t);
  }
}

TEST_F(LockTest, TransactionsKeepTheirLocksUntilTheyEnd) {
  TBmxTable* t = Make("tl", 2, kShared);
  t->SetEarlyReleaseOdds(0);
  Session->Services->SetIsolationLevel(tilReadCommited);
  ASSERT_EQ(t->WaitWrite(), 0);
  t->EndWrite();
  EXPECT_EQ(t->CountWriteLocks(), 1);
  t->CheckUnlock(platform::GetTickCount() + 100);
  EXPECT_EQ(t->GetHeldLock(), tltWrite);
  ASSERT_EQ(t->CommitModifications(), 0);
  Session->Services->SetIsolationLevel(tilNone);
  t->EndWrite();
  EXPECT_EQ(t->CountWriteLocks(), 0);

  Session->Services->SetIsolationLevel(tilRepeatableRead);
  ASSERT_EQ(t->WaitRead(), 0);
  t->EndRead();
  EXPECT_EQ(t->CountReadLocks(), 1);
  Session->Services->SetIsolationLevel(tilNone);
  t->EndRead();
  EXPECT_EQ(t->CountReadLocks(), 0);
}

// Under its write lock a session edits without a record lock in the lock
// file, and still no other session edits beside it; a record another
// session was editing before stays refused.
TEST_F(LockTest, EditsUnderTheWriteLockKeepOtherSessionsOutWithoutRecordLocks) {
  TBmxTable* t = Make("rl", 4, kShared);
  t->SetEarlyReleaseOdds(0);
  TEngineSession other(Fs, Dir, 2);
  TBmxTable* o = other.Open("rl", kShared);
  ASSERT_NE(o, nullptr);
  o->SetEarlyReleaseOdds(0);
  Session->Services->RecordLockWait = 0;
  other.Services->RecordLockWait = 0;
  ASSERT_EQ(o->CheckEdit(3, nullptr), 0);
  o->CheckUnlock(platform::GetTickCount() + 100);

  ASSERT_EQ(t->WaitWrite(), 0);
  EXPECT_EQ(t->CheckEdit(3, nullptr), -105);
  ASSERT_EQ(t->CheckEdit(1, nullptr), 0);
  EXPECT_EQ(t->GetLockFile()->GetLockedRecord(), 0);
  o->EndEdit(3);
  for (int32_t record : {1, 2}) EXPECT_EQ(o->CheckEdit(record, nullptr), -105) << record;
  EXPECT_EQ(o->GetRecordLockCount(), 0);
  // The edit outlives the statement's write lock and keeps it until it ends.
  t->EndWrite();
  EXPECT_EQ(t->CountWriteLocks(), 1);
  t->CheckUnlock(platform::GetTickCount() + 100);
  EXPECT_EQ(t->GetHeldLock(), tltWrite);
  EXPECT_EQ(o->CheckEdit(1, nullptr), -105);
  t->EndEdit(1);
  EXPECT_EQ(t->CountWriteLocks(), 0);
  t->CheckUnlock(platform::GetTickCount() + 100);
  EXPECT_EQ(t->GetHeldLock(), tltNone);
  ASSERT_EQ(o->CheckEdit(1, nullptr), 0);
  EXPECT_EQ(o->GetLockFile()->GetLockedRecord(), 1);
  o->EndEdit(1);
  other.Close(o);
}

// Deletes under the write lock, each moving the last record into the gap,
// read the lock file for the other sessions' record locks once, not once
// per record; a record another session edits stays refused all along.
TEST_F(LockTest, DeletesUnderTheWriteLockReadTheLockFileOnce) {
  TBmxTable* t = Make("dl", 30, kShared);
  t->SetEarlyReleaseOdds(0);
  TEngineSession other(Fs, Dir, 2);
  TBmxTable* o = other.Open("dl", kShared);
  ASSERT_NE(o, nullptr);
  o->SetEarlyReleaseOdds(0);
  Session->Services->RecordLockWait = 0;
  other.Services->RecordLockWait = 0;
  ASSERT_EQ(o->CheckEdit(4, nullptr), 0);
  o->CheckUnlock(platform::GetTickCount() + 100);

  ASSERT_EQ(t->WaitWrite(), 0);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  ASSERT_EQ(t->DeleteRecord(record, 20), 0);
  const int64_t afterFirst = Fs.LockFileReads;
  for (int32_t n = 19; n >= 10; --n) ASSERT_EQ(t->DeleteRecord(record, n), 0) << n;
  EXPECT_EQ(Fs.LockFileReads, afterFirst);
  EXPECT_EQ(t->DeleteRecord(record, 4), -105);
  EXPECT_EQ(t->GetRecordCount(), 19);
  t->EndWrite();
  o->EndEdit(4);
  // The records that moved into the gaps are those from the end, in turn.
  std::vector<int32_t> codes;
  ASSERT_EQ(t->WaitRead(), 0);
  for (int32_t n = 1; n <= t->GetRecordCount(); ++n) {
    ASSERT_EQ(t->ReadRecord(n, record), 0);
    int32_t code = 0;
    t->GetInt32(record, 2, code);
    codes.push_back(code / 10);
  }
  t->EndRead();
  EXPECT_EQ(codes, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 30, 21, 22, 23, 24, 25, 26, 27, 28, 29}));
  other.Close(o);
}

// A table lock another session holds is waited for as long as the
// session's record-lock wait (a negative one counts as 0: one try), and
// for the lock file's default when the session gives none.
TEST_F(LockTest, ATableLockIsWaitedForAsLongAsTheSessionsRecordLockWait) {
  TBmxTable* t = Make("tw", 2, kShared);
  t->SetEarlyReleaseOdds(0);
  TEngineSession other(Fs, Dir, 2);
  TBmxTable* o = other.Open("tw", kShared);
  ASSERT_NE(o, nullptr);
  o->SetEarlyReleaseOdds(0);
  ASSERT_EQ(o->WaitWrite(), 0);
  struct TCase {
    const char* Name;
    std::optional<int32_t> Wait;
    uint64_t Waited;
  } cases[] = {
      {"not given", std::nullopt, TBmxLockFile::DefaultTableLockWait},
      {"short", 300, 300},
      {"none", 0, 0},
      {"negative", -5, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Session->Services->RecordLockWait = c.Wait;
    const uint64_t before = Clock.SleptMilliseconds();
    EXPECT_EQ(t->WaitRead(), -104);
    EXPECT_EQ(Clock.SleptMilliseconds() - before, c.Waited);
    EXPECT_EQ(t->WaitWrite(), -104);
    EXPECT_EQ(Clock.SleptMilliseconds() - before, 2 * c.Waited);
    EXPECT_EQ(t->CountReadLocks() + t->CountWriteLocks(), 0);
    EXPECT_EQ(t->GetHeldLock(), tltNone);
  }
  // Once the lock is free, a wait of 0 has it at the first try.
  o->EndWrite();
  o->CheckUnlock(platform::GetTickCount() + 100);
  Session->Services->RecordLockWait = 0;
  ASSERT_EQ(t->WaitWrite(), 0);
  t->EndWrite();
  other.Close(o);
}

TEST_F(LockTest, ExclusiveAccessIsRefusedWhileAnotherSessionHasTheTable) {
  TBmxTable* t = Make("x", 2, kShared);
  TEngineSession other(Fs, Dir, 2);
  TBmxTable* o = other.Open("x", kShared);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(t->NetUsers(), 2);
  EXPECT_EQ(t->CheckExclusive(), -104);
  EXPECT_EQ(t->CountExclusiveLocks(), 0);
  // What the other session writes is seen at the next lock.
  ASSERT_EQ(Append(*o, 9), 3);
  o->CheckUnlock(platform::GetTickCount() + 100);
  ASSERT_EQ(t->WaitRead(), 0);
  EXPECT_EQ(t->GetRecordCount(), 3);
  t->EndRead();
  EXPECT_EQ(MemoOf(*t, 3), Memo(9));
  other.Close(o);
  t->CheckUnlock(platform::GetTickCount() + 100);
  EXPECT_EQ(t->CheckExclusive(), 0);
  t->EndExclusive();
}

// Counts how often the table tells its accessors that it was refreshed.
class TRefreshCounter : public IRelationListener {
public:
  std::string GetTag() override { return "refreshes"; }
  void RowDeleted(int32_t, int32_t) override {}
  void RowModified(int32_t) override {}
  void RelationChanged() override { ++Refreshes; }
  void RelationEmptied() override {}
  void CanDeleteIndex(uint8_t, bool&) override {}
  void IndexDeleted(uint8_t) override {}
  bool IsEditingRecord(int32_t) override { return false; }
  int Refreshes = 0;
};

TEST_F(LockTest, ASessionsOwnWritesAreNoChangeByAnotherSession) {
  TBmxTable* t = Make("own", 2, kShared);
  t->SetEarlyReleaseOdds(0);
  TRefreshCounter counter;
  t->AddAccessor(&counter);
  std::vector<int32_t> expected = {1, 2};
  for (int32_t i = 3; i <= 5; ++i) {
    ASSERT_EQ(Append(*t, i), i);
    expected.push_back(i);
    t->CheckUnlock(platform::GetTickCount() + 100);
    ASSERT_EQ(t->GetHeldLock(), tltNone);
    EXPECT_FALSE(t->IsNetUpdateNeeded()) << "after writing record " << i;
    const int before = counter.Refreshes;
    ASSERT_EQ(t->WaitRead(), 0);
    EXPECT_EQ(counter.Refreshes, before) << "refreshed after writing record " << i;
    EXPECT_EQ(IndexOrder(*t, 1), expected);
    t->EndRead();
    t->CheckUnlock(platform::GetTickCount() + 100);
  }
  t->RemoveAccessor(&counter);
}

// Records and keys still in the cache under the write lock survive a
// refresh asked for meanwhile, and reach the files.
TEST_F(LockTest, ARefreshKeepsWhatThisSessionHasNotWrittenYet) {
  TBmxTable* t = Make("keep", 2, kShared);
  t->SetEarlyReleaseOdds(0);
  ASSERT_EQ(t->WaitWrite(), 0);
  for (int32_t i = 3; i <= 40; ++i) ASSERT_EQ(Append(*t, i), i);
  EXPECT_EQ(t->UpdateTable(t->GetLockFile()->GetTableChangeCount(), 0,
                           int16_t(t->GetLockFile()->GetTableIndexCount())),
            0);
  t->EndWrite();
  auto check = [&](TBmxTable& table) {
    ASSERT_EQ(table.GetRecordCount(), 40);
    EXPECT_EQ(IndexOrder(table, 1).size(), 40u);
    EXPECT_EQ(table.GetIndexFile(0)->GetItemCount(), 40);
    EXPECT_EQ(MemoOf(table, 40), Memo(40));
  };
  check(*t);
  t->CheckUnlock(platform::GetTickCount() + 100);
  Session->Close(t);
  t = Session->Open("keep", kShared);
  ASSERT_NE(t, nullptr);
  check(*t);
}

TEST_F(LockTest, AnotherSessionsChangeIsSeenAndThisSessionsRecordsStay) {
  TBmxTable* t = Make("two", 2, kShared);
  TEngineSession other(Fs, Dir, 2);
  TBmxTable* o = other.Open("two", kShared);
  ASSERT_NE(o, nullptr);
  t->SetEarlyReleaseOdds(0);
  o->SetEarlyReleaseOdds(0);
  TRefreshCounter counter;
  t->AddAccessor(&counter);
  // Each session in turn writes, gives its lock back and reads what both
  // wrote through the index; only the other's writes refresh it.
  int32_t next = 3;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(Append(*t, next), next) << Session->Services->GetLastErrorMsg();
    ++next;
    t->CheckUnlock(platform::GetTickCount() + 100);
    EXPECT_FALSE(t->IsNetUpdateNeeded());
    const int before = counter.Refreshes;
    ASSERT_EQ(Append(*o, next), next);
    ++next;
    o->CheckUnlock(platform::GetTickCount() + 100);
    ASSERT_EQ(t->WaitRead(), 0);
    EXPECT_EQ(counter.Refreshes, before + 1);
    std::vector<int32_t> order = IndexOrder(*t, 1);
    std::sort(order.begin(), order.end());
    std::vector<int32_t> expected(std::size_t(next - 1));
    for (int32_t i = 1; i < next; ++i) expected[std::size_t(i - 1)] = i;
    EXPECT_EQ(order, expected) << "round " << round;
    EXPECT_EQ(MemoOf(*t, next - 1), Memo(next - 1));
    EXPECT_EQ(MemoOf(*t, next - 2), Memo(next - 2));
    t->EndRead();
    t->CheckUnlock(platform::GetTickCount() + 100);
    ASSERT_EQ(o->WaitRead(), 0);
    EXPECT_EQ(o->GetRecordCount(), next - 1);
    EXPECT_EQ(MemoOf(*o, next - 2), Memo(next - 2));
    o->EndRead();
    o->CheckUnlock(platform::GetTickCount() + 100);
  }
  t->RemoveAccessor(&counter);
  other.Close(o);
}

// --- Names, renaming, deleting indexes --------------------------------------------------------------------

TEST_F(OpsTest, IndexNamesFollowTheirKindAndLevel) {
  TBmxTable* t = Make("n", 2);
  EXPECT_EQ(t->CreateIndex("tmpIdx", "Code", false, 0, nullptr), -176);
  EXPECT_EQ(t->CreateIndex("sys_Mine", "Code", false, 0, nullptr), -176);
  EXPECT_EQ(t->DecodeAccessName("nummer"), -1);
  EXPECT_EQ(t->DecodeAccessName("MARKIERUNG"), -2);
  EXPECT_EQ(t->DecodeAccessName("ByName"), 1);
  ASSERT_EQ(Session->Create("old", 3, {{"Id", 9, 1}, {"Code", 16}}), 0);
  TBmxTable* old = Session->Open("old", kExclusive);
  ASSERT_NE(old, nullptr);
  const int16_t n = old->CreateIndex("Idx", "Code", false, 0, nullptr);
  ASSERT_GT(n, 0) << Session->Services->GetLastErrorMsg();
  EXPECT_EQ(old->GetIndexFile(uint8_t(n))->GetIndexName(), "Idx.ind");
  EXPECT_TRUE(Fs.FileExists(Dir + "Idx.ind"));
  // The name is kept with ".ind" in the table's list too.
  Session->Close(old);
  old = Session->Open("old", kExclusive);
  EXPECT_GT(old->GetIndexNo("Idx"), 0);
}

TEST_F(OpsTest, DeletingAndRenamingIndexes) {
  TBmxTable* t = Make("ix", 3);
  ASSERT_EQ(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 2);
  ASSERT_EQ(t->RenameIndex(2, "Codes"), 0);
  EXPECT_TRUE(Fs.FileExists(Dir + "ix!Codes.ind"));
  EXPECT_FALSE(Fs.FileExists(Dir + "ix!ByCode.ind"));
  EXPECT_EQ(t->DelInd(0), -34);  // automatic
  EXPECT_EQ(t->CreateFastRelIndex(1, false), 13);  // not a relation table's
  EXPECT_EQ(t->DelInd(1), 0);
  EXPECT_FALSE(Fs.FileExists(Dir + "ix!ByName.ind"));
  Session->Close(t);
  t = Session->Open("ix", kExclusive);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetIndexNo("Codes"), 1);
  EXPECT_LT(t->GetIndexNo("ByName"), 0);
  EXPECT_EQ(IndexOrder(*t, 1).size(), 3u);
}

class FulltextTest : public OpsTest {
protected:
  FulltextTest() { TRecordingFulltextIndex::Install(); }
  ~FulltextTest() override { TRecordingFulltextIndex::Uninstall(); }
  void MakeDictionary() { ASSERT_EQ(Session->Create("words", 5, {{"Id", 9, 1}, {"Word", 1, 40}}), 0); }
  std::map<std::string, std::vector<int32_t>>& Words(const std::string& table, const std::string& index) {
    return TRecordingFulltextIndex::Applied()[Dir + table + "!" + index + ".ift"];
  }
  static bool Logged(const std::string& call) {
    const auto& log = TRecordingFulltextIndex::Log();
    return std::find(log.begin(), log.end(), call) != log.end();
  }
};

TEST_F(FulltextTest, CreatingFillsTheIndexWithProgressAndItFollowsTheRecords) {
  MakeDictionary();
  TBmxTable* t = Make("f", 2500);
  std::vector<std::pair<int32_t, int32_t>> progress;
  const int16_t n = t->NewFullTextIndex("Words", "Name,Note", "words", [&](int32_t done, int32_t total) {
    progress.emplace_back(done, total);
    return int16_t(0);
  });
  ASSERT_EQ(n, 1) << Session->Services->GetLastErrorMsg();
  EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{0, 2500}, {1000, 2500}, {2000, 2500}, {2500, 2500}}));
  EXPECT_TRUE(Fs.FileExists(Dir + "f!Words.ift"));
  EXPECT_EQ(Words("f", "Words")["n7"], std::vector<int32_t>{7});
  EXPECT_EQ(Words("f", "Words")["memo"].size(), 2500u);
  // Records added, changed and deleted keep their words up to date.
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  ASSERT_EQ(t->DeleteRecord(record, 7), 0);  // record 2500 moves into 7
  EXPECT_EQ(Words("f", "Words")["n2500"], std::vector<int32_t>{7});
  EXPECT_EQ(Words("f", "Words").count("n7"), 0u);
  std::vector<uint8_t> old(std::size_t(t->GetRecordSize()), 0);
  ASSERT_EQ(t->ReadRecord(3, old), 0);
  record = old;
  t->SetAnsiString(record, 3, false, "changed");
  TBmxBlobDataList blobs = {{4, "fresh words", u""}};
  ASSERT_EQ(t->ReplaceRecord(old, record, &blobs, 3), 0);
  EXPECT_EQ(Words("f", "Words")["changed"], std::vector<int32_t>{3});
  EXPECT_EQ(Words("f", "Words")["fresh"], std::vector<int32_t>{3});
  EXPECT_EQ(Words("f", "Words").count("n3"), 0u);
  // Searching without a name uses the first full-text index.
  TBmxFulltextResult* none = nullptr;
  EXPECT_EQ(t->SearchFullText(u"memo", "", none, 1, nullptr), 0);
  EXPECT_TRUE(Logged("Words: Search memo"));
  EXPECT_EQ(t->SearchFullText(u"memo", "Other", none, 1, nullptr), -6);
  // It is known again after reopening.
  Session->Close(t);
  t = Session->Open("f", kExclusive);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetFullTextIndexNo("WORDS"), 1);
  EXPECT_TRUE(t->CheckFullTextIndexOpen(1));
  EXPECT_EQ(t->GetFullTextIndex(1)->GetColumnList(), "Name,Note");
}

// What a record change may touch: the records, the key index and both
// full-text indexes.
struct TFulltextTableState {
  std::vector<std::string> Records;  // name and memo of each record
  std::vector<int32_t> KeyOrder;
  std::map<std::string, std::vector<int32_t>> WordsA, WordsB;
  bool operator==(const TFulltextTableState&) const = default;
};

struct TFailingUpkeepCase {
  const char* Name;
  std::function<int16_t(TBmxTable&)> Change;
};

void PrintTo(const TFailingUpkeepCase& c, std::ostream* os) { *os << c.Name; }

class FailingUpkeepTest : public FulltextTest, public ::testing::WithParamInterface<TFailingUpkeepCase> {
protected:
  TFulltextTableState State(TBmxTable& t, const std::string& table) {
    TFulltextTableState state;
    std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
    for (int32_t n = 1; n <= t.GetRecordCount(); ++n) {
      std::string name;
      EXPECT_EQ(t.ReadRecord(n, record), 0);
      t.GetAnsiString(record, 3, name);
      state.Records.push_back(name + "/" + MemoOf(t, n));
    }
    state.KeyOrder = IndexOrder(t, 1);
    state.WordsA = Words(table, "A");
    state.WordsB = Words(table, "B");
    return state;
  }
};

TEST_P(FailingUpkeepTest, TakesTheWholeChangeBackAndReportsTheFailure) {
  MakeDictionary();
  for (int32_t failAt = 0;; ++failAt) {
    SCOPED_TRACE("upkeep call " + std::to_string(failAt));
    const std::string table = "u" + std::to_string(failAt);
    TBmxTable* t = Make(table, 4);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->NewFullTextIndex("A", "Name", "words", nullptr), 1);
    ASSERT_EQ(t->NewFullTextIndex("B", "Name,Note", "words", nullptr), 2);
    const TFulltextTableState before = State(*t, table);
    TRecordingFulltextIndex::FailingCall() = failAt;
    int16_t result = 0;
    EXPECT_NO_THROW(result = GetParam().Change(*t));
    const bool failed = TRecordingFulltextIndex::FailingCall() < 0;
    TRecordingFulltextIndex::FailingCall() = -1;
    if (!failed) {
      // Every upkeep call went through: the change stands.
      EXPECT_GE(result, 0);
      EXPECT_NE(State(*t, table), before);
      Session->Close(t);
      break;
    }
    EXPECT_EQ(result, -3);
    EXPECT_EQ(Session->Services->GetLastErrorNumber(), -3);
    EXPECT_TRUE(State(*t, table) == before);
    ExpectNoLostBlocks(*t, *t->GetMemoFile(), 4);
    Session->Close(t);
    ASSERT_LT(failAt, 100);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingUpkeepTest,
    ::testing::Values(
        TFailingUpkeepCase{"Append",
                           [](TBmxTable& t) {
                             std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
                             t.InitRecord(record);
                             t.SetAnsiString(record, 3, false, "added");
                             TBmxBlobDataList blobs = {{4, "new memo words", u""}};
                             return t.AppendRecord(record, &blobs);
                           }},
        TFailingUpkeepCase{"Replace",
                           [](TBmxTable& t) {
                             std::vector<uint8_t> old(std::size_t(t.GetRecordSize()), 0);
                             if (t.ReadRecord(2, old) < 0) return int16_t(-1);
                             std::vector<uint8_t> record = old;
                             t.SetAnsiString(record, 3, false, "changed");
                             TBmxBlobDataList blobs = {{4, "other memo words", u""}};
                             return t.ReplaceRecord(old, record, &blobs, 2);
                           }},
        // The last record moves into the deleted one's place.
        TFailingUpkeepCase{"DeleteMoving",
                           [](TBmxTable& t) {
                             std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
                             return t.DeleteRecord(record, 2);
                           }},
        TFailingUpkeepCase{"DeleteLast",
                           [](TBmxTable& t) {
                             std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
                             return t.DeleteRecord(record, 4);
                           }}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(FulltextTest, CreatingRefusesTakenNamesAndUnknownColumnsLeavingNothing) {
  MakeDictionary();
  TBmxTable* t = Make("g", 3);
  TRecordingFulltextIndex::Log().clear();
  EXPECT_EQ(t->NewFullTextIndex("ByName", "Name", "words", nullptr), -23);
  EXPECT_TRUE(TRecordingFulltextIndex::Log().empty());
  EXPECT_EQ(t->NewFullTextIndex("W", "Name,Nonsense", "words", nullptr), -14);
  EXPECT_EQ(Session->Services->GetLastErrorDetail(), "Nonsense");
  EXPECT_EQ(t->GetFullTextIndexCount(), 0);
  EXPECT_FALSE(Fs.FileExists(Dir + "g!W.ift"));
  EXPECT_EQ(t->NewFullTextIndex("W", "Name", "nodictionary", nullptr), -88);
  EXPECT_EQ(t->CreateFullTextIndex("ByName", "Name", "words", nullptr), -18);
  EXPECT_EQ(Session->Services->GetLastErrorNumber(), -23);
  // A failing fill takes its file and entry away.
  TRecordingFulltextIndex::NewFileFailure() = 3;
  EXPECT_EQ(t->NewFullTextIndex("W", "Name", "words", nullptr), -3);
  EXPECT_EQ(t->GetFullTextIndexCount(), 0);
  TRecordingFulltextIndex::NewFileFailure() = 0;
  ASSERT_EQ(t->CreateFullTextIndex("W", "Name", "words", nullptr), 0);
  EXPECT_EQ(t->NewFullTextIndex("W", "Name", "words", nullptr), -22);
  ASSERT_EQ(t->DeleteFulltextIndex(1), 0);
  EXPECT_FALSE(Fs.FileExists(Dir + "g!W.ift"));
  EXPECT_EQ(t->GetFullTextIndexCount(), 0);
}

TEST_F(FulltextTest, RefreshingAllAnswersTheFirstFailure) {
  MakeDictionary();
  TBmxTable* t = Make("h", 3);
  ASSERT_EQ(t->NewFullTextIndex("A", "Name", "words", nullptr), 1);
  ASSERT_EQ(t->NewFullTextIndex("B", "Note", "words", nullptr), 2);
  EXPECT_EQ(t->RefreshAllFulltextIndexes(), 0);
  // A refresh that fails is answered, though the ones after it work.
  Session->Close(t);
  ASSERT_TRUE(Fs.DeleteFile(Dir + "h!A.ift"));
  t = Session->Open("h", kExclusive);
  ASSERT_NE(t, nullptr);
  TRecordingFulltextIndex::Log().clear();
  EXPECT_EQ(t->RefreshAllFulltextIndexes(), -6);
  EXPECT_TRUE(Logged("B: ApplyScan"));
}

TEST_F(FulltextTest, RenamingMovesEveryFileOrNone) {
  MakeDictionary();
  TBmxTable* t = Make("a", 3);
  ASSERT_EQ(t->NewFullTextIndex("Words", "Name", "words", nullptr), 1);
  // A file in the way stops the rename, and what moved goes back.
  const int32_t blocker = Fs.CreateFile(Dir + "b.mmo");
  Fs.CloseFile(blocker);
  EXPECT_LT(t->Rename("b"), 0);
  for (const char* f : {"a.dat", "a.mmo", "a.blb", "a!ByName.ind", "a!sys_Inr.ind", "a!Words.ift"})
    EXPECT_TRUE(Fs.FileExists(Dir + f)) << f;
  EXPECT_FALSE(Fs.FileExists(Dir + "b.dat"));
  ASSERT_TRUE(t->GetActive());
  EXPECT_EQ(t->GetName(), "a");
  EXPECT_EQ(MemoOf(*t, 2), Memo(2));
  ASSERT_TRUE(Fs.DeleteFile(Dir + "b.mmo"));
  ASSERT_EQ(t->Rename("b"), 0);
  for (const char* f : {"b.dat", "b.mmo", "b.blb", "b!ByName.ind", "b!sys_Inr.ind", "b!Words.ift"})
    EXPECT_TRUE(Fs.FileExists(Dir + f)) << f;
  EXPECT_FALSE(Fs.FileExists(Dir + "a.dat"));
  EXPECT_EQ(t->GetName(), "b");
  EXPECT_EQ(MemoOf(*t, 2), Memo(2));
  EXPECT_EQ(IndexOrder(*t, 1).size(), 3u);
}

TEST_F(FulltextTest, TablesOfTheClassicSchemeSearchThroughTheirRelationTables) {
  ASSERT_EQ(Session->Create("wl", 3, {{"Id", 9, 1}, {"Word", 1, 30}}), 0);
  ASSERT_EQ(Session->Create("doc", 3, {{"Id", 9, 1}, {"Text", 1, 40}, {"Words", 12, 0, 0, "wl"}}), 0);
  TBmxTable* words = Session->Open("wl", kExclusive);
  ASSERT_NE(words, nullptr);
  TBmxTable* t = Session->Open("doc", kExclusive);
  ASSERT_NE(t, nullptr);
  for (int32_t i = 0; i < 6; ++i) {
    std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
    ASSERT_EQ(t->InitRecord(record), 0);
    ASSERT_GT(t->AppendRecord(record, nullptr), 0);
  }
  auto* relation = dynamic_cast<TBmxAdlColumnDef*>(t->GetColumnDef(3));
  ASSERT_NE(relation, nullptr);
  relation->LinkedRltnIdx = words->GetRltnIdx();
  std::vector<std::string> calls;
  TBmxFulltextServices services;
  services.MarkRecordsBit = [&](int16_t, uint16_t wordSlot, std::u16string_view text, TBmxBitArray& bits, int16_t,
                                const std::vector<int16_t>&, std::string_view extra) {
    calls.push_back("mark " + std::to_string(wordSlot) + " " + std::string(text.begin(), text.end()) + " " +
                    std::string(extra));
    bits.SetBit(2);
    bits.SetBit(5);
    return int32_t(2);
  };
  services.ApplyBits = [&](TBmxFulltextResult&, const TBmxBitArray& bits, int16_t kind) {
    calls.push_back("apply " + std::to_string(kind) + " " + std::to_string(bits.TestBit(2)) +
                    std::to_string(bits.TestBit(3)) + std::to_string(bits.TestBit(5)));
  };
  SetBmxFulltextServices(services);
  auto* result = reinterpret_cast<TBmxFulltextResult*>(&calls);  // handed on, never read here
  EXPECT_EQ(t->SearchFullText(u"alpha", "", result, 6, nullptr), 2);
  EXPECT_EQ(t->SearchFullText(u"beta", "Words", result, 1, nullptr), 2);
  EXPECT_EQ(t->SearchFullText(u"beta", "Text", result, 1, nullptr), -6);
  const std::string slot = std::to_string(words->GetRltnIdx());
  EXPECT_EQ(calls, (std::vector<std::string>{"mark " + slot + " alpha _0123456789", "apply 6 101",
                                             "mark " + slot + " beta _0123456789", "apply 1 101"}));
}

TEST_F(LockTest, AnIndexAddedByAnotherSessionIsKnownAtTheNextLock) {
  TBmxTable* t = Make("ni", 3, kShared);
  t->SetEarlyReleaseOdds(0);
  TEngineSession other(Fs, Dir, 2);
  TBmxTable* o = other.Open("ni", kShared);
  ASSERT_NE(o, nullptr);
  o->SetEarlyReleaseOdds(0);
  ASSERT_EQ(o->CreateIndex("ByCode", "Code", true, 0, nullptr), 2);
  o->CheckUnlock(platform::GetTickCount() + 100);
  EXPECT_LT(t->GetIndexNo("ByCode"), 0);
  ASSERT_EQ(t->WaitRead(), 0);
  t->EndRead();
  EXPECT_EQ(t->GetIndexNo("ByCode"), 2);
  EXPECT_EQ(IndexOrder(*t, 2).size(), 3u);
}

}  // namespace
}  // namespace brenmox
