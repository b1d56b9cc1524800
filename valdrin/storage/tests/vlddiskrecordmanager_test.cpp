// The disk record manager: records in slots of record pages found through
// the record-page index, navigation in storage order, record numbers, the
// stored counters, and what a failed insert leaves behind.

#include "valdrin/storage/vlddiskrecordmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"
#include "valdrin/storage/vldbtreepageindex.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldkeypath.h"
#include "valdrin/storage/vldsmallrecordpage.h"

namespace valdrin {
namespace {

// Rows in these tests are written under this session. A second session, where one is needed, is
// kSession + 1, and the record-page index of the fixture is set up under VldEngineSessionID.
constexpr int32_t kSession = 0;
constexpr int32_t kTableID = 77;

// Turns a thrown engine exception into its native code, so 0 means the call went through. An
// exception of another type is not caught here and fails the test.
int NativeError(const std::function<void()>& f) {
  try {
    f();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

// Page 0 stands for the file header, as in a database file, so the walk of
// a rebuild starts at page 1.
class FilePageManager : public testing::MemoryPageManager {
public:
  explicit FilePageManager(uint16_t pageSize, int32_t capacity = 64) : MemoryPageManager(pageSize, capacity) {
    // Page 0 is never handed out to a record or index page, yet it counts as a page of the file.
    // That is why NextPageNo can serve as the page count below.
    NextPageNo = 1;
  }
  int32_t GetPageCount() override { return NextPageNo; }
};

class TestOwner : public TVldRecordPageOwner {
public:
  int32_t GetTableObjectID() const override { return kTableID; }
  bool GetSuppressDBHeaderErrors() const override { return Suppress; }
  double GetFileVersion() const override { return Version; }
  // A page is in use unless a test puts its number into FreePages, so with the empty default set a
  // rebuild may look at the whole file.
  bool IsPageInUse(int32_t PageNo) override { return !FreePages.count(PageNo); }

  bool Suppress = false;
  double Version = 5.18;
  std::set<int32_t> FreePages;
};

// ID integer and NAME string(94): 100 bytes on disk, so a 4096-byte page
// (4056 data bytes) holds 40 records.
class DiskRecordManagerTest : public ::testing::Test {
protected:
  // The order matters: field offsets are computed before the record sizes are read from the
  // definitions, and Init sets those sizes before the index is created. CreateRecordPageIndex
  // takes no session, and its pages are written under the engine session, so a test starts with
  // nothing of that pending.
  explicit DiskRecordManagerTest(int32_t CacheCapacity = 64) : Manager(4096, CacheCapacity), Fields(nullptr) {
    AddField("ID", aftInteger);
    AddField("NAME", aftString, 94);
    Fields.RecalcFieldOffsets();
    Fields.InitLastAutoIncValues();
    MemSize = Fields.GetFieldDefs().GetMemoryRecordBufferSize();
    Records = std::make_unique<TVldDiskRecordManager>(&Manager, &Owner, &Fields);
    Records->Init(MemSize, Fields.GetFieldDefs().GetDiskRecordBufferSize(), 2);
    Records->CreateRecordPageIndex();
    Manager.ApplyChanges(VldEngineSessionID);
  }

  void AddField(const char* Name, TVldAdvancedFieldType Type, int32_t Size = 0) {
    TVldFieldDef& def = *Fields.GetFieldDefs().AddCreated();
    def.Name = Name;
    def.ObjectID = Fields.GetFieldDefs().GetCount() + 100;
    def.SetFieldDefDataType(Type, Size);
  }

  // Builds a row in the memory layout, not the disk layout. Only ID is filled in, at its memory
  // offset; the other bytes stay zero, which is enough because the tests tell rows apart by ID.
  std::vector<uint8_t> Row(int32_t Id) const {
    std::vector<uint8_t> row(MemSize, 0);
    std::memcpy(row.data() + Fields.GetFieldDefs().GetFieldDef(0)->MemoryOffset, &Id, 4);
    return row;
  }
  int32_t IdOf(const std::vector<uint8_t>& Row) const {
    int32_t id = 0;
    std::memcpy(&id, Row.data() + Fields.GetFieldDefs().GetFieldDef(0)->MemoryOffset, 4);
    return id;
  }

  // A refused insert is reported with the manager's own message but does not stop the test; the id
  // returned is then the default one.
  TVldPageItemID Add(int32_t Id) {
    TVldPageItemID id;
    const auto row = Row(Id);
    EXPECT_TRUE(Records->AddRecord(kSession, row.data(), id)) << Records->GetLastError().Message;
    return id;
  }

  // Steps from one end to the other; the ids of the records met.
  std::vector<int32_t> Walk(bool Forward, std::vector<TVldPageItemID>* IDs = nullptr) {
    std::vector<int32_t> out;
    std::vector<uint8_t> buffer(MemSize);
    // One info serves the whole walk: each call leaves the position it reached in RecordID and
    // clears the end marks, and the next call steps on from there. Resetting it inside the loop
    // would return the first record forever.
    TVldNavigationInfo info;
    info.BeforeFirst = Forward;
    info.AfterLast = !Forward;
    info.GetRecordMode = Forward ? grmNext : grmPrior;
    info.RecordBuffer = buffer.data();
    for (;;) {
      Records->GetRecordBuffer(kSession, info);
      // Whatever is not grrOK ends the walk, an error as well as the end of the table, so callers
      // compare the ids or their number with what they expect.
      if (info.GetRecordResult != grrOK) break;
      out.push_back(IdOf(buffer));
      if (IDs) IDs->push_back(info.RecordID);
    }
    return out;
  }

  // Records keeps pointers to the three objects declared before it. As the last member it is
  // destroyed first, while they still exist.
  FilePageManager Manager;
  TestOwner Owner;
  TVldBaseFieldManager Fields;
  int32_t MemSize = 0;
  std::unique_ptr<TVldDiskRecordManager> Records;
};

// Checks the slot count at the edges where one byte more of record size costs the last slot, and
// that the index is given the same count as the manager.
TEST(DiskRecordManagerInit, SlotsPerPageFollowPageAndRecordSize) {
  struct Case {
    uint16_t PageSize;
    int32_t DiskRecordSize;
    int32_t Slots;  // trunc((D - 1) / (R + 0.125)), D = page size - 40; 0 = refused
  };
  // For 4096 and 100, D is 4056 and 4055 / 100.125 is 40.4, so 40 slots. For 4054 the quotient is
  // 4055 / 4054.125, just above 1, so one slot; for 4055 it is 4055 / 4055.125, just below 1, and
  // the size is refused.
  const Case cases[] = {
      {4096, 100, 40}, {4096, 4056, 0}, {4096, 4055, 0}, {4096, 4054, 1},
      {4096, 1, 3604}, {512, 10, 46},   {1024, 982, 1},  {1024, 983, 0},
  };
  for (const Case& c : cases) {
    testing::MemoryPageManager manager(c.PageSize);
    TestOwner owner;
    TVldBaseFieldManager fields(nullptr);
    TVldDiskRecordManager records(&manager, &owner, &fields);
    // The memory size is 10 bytes above the disk size and does not enter the expected slot count.
    const int code = NativeError([&] { records.Init(c.DiskRecordSize + 10, c.DiskRecordSize, 1); });
    if (c.Slots == 0) {
      EXPECT_EQ(code, 20174) << c.PageSize << "/" << c.DiskRecordSize;
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(records.GetRecordsPerPage(), c.Slots) << c.PageSize << "/" << c.DiskRecordSize;
      EXPECT_EQ(records.GetRecordPageIndex().GetRecordsPerPage(), c.Slots);
    }
  }
}

// Uses 100 rows so that the third page is only partly filled (40, 40 and 20), then checks that
// both walking directions and both record-number calls agree on one order.
TEST_F(DiskRecordManagerTest, NavigationAndRecordNumbersRoundTrip) {
  ASSERT_EQ(Records->GetRecordsPerPage(), 40);
  for (int32_t i = 1; i <= 100; ++i) Add(i);
  EXPECT_EQ(Records->GetRecordCount(), 100);
  // Each insert moves the change counter by one; creating the index in the fixture did not move
  // it.
  EXPECT_EQ(Records->GetChangeCounter(), 100);

  std::vector<TVldPageItemID> ids;
  const auto forward = Walk(true, &ids);
  ASSERT_EQ(forward.size(), 100u);
  for (int32_t i = 0; i < 100; ++i) EXPECT_EQ(forward[i], i + 1);
  // 40 records per page over three pages, in page and slot order.
  std::set<int32_t> pages;
  // Strictly ascending neighbours also rule out the same id being handed out twice.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(Records->CompareRecordID(ids[i - 1], ids[i]), -1);
  for (const auto& id : ids) pages.insert(id.PageNo);
  EXPECT_EQ(pages.size(), 3u);

  auto backward = Walk(false);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, forward);

  // Record numbers start at 1 while the vector starts at 0: number 41 must give ids[40], the first
  // record of the second page, so the count of the page before it has to be added.
  for (int64_t n = 1; n <= 100; ++n) {
    int64_t recNo = 0;
    Records->GetRecNo(kSession, ids[n - 1], recNo);
    EXPECT_EQ(recNo, n);
    TVldPageItemID id;
    Records->SetRecNo(kSession, id, n);
    EXPECT_EQ(id, ids[n - 1]);
  }
  TVldPageItemID id;
  // A number one past the record count is refused with an exception instead of being moved to the
  // last record.
  EXPECT_EQ(NativeError([&] { Records->SetRecNo(kSession, id, 101); }), 20113);
  EXPECT_NO_THROW(Records->ValidateRecordPageIndex(kSession));
}

// With no records the answer is grrEOF even for a prior step from before the first record, which
// gives grrBOF as soon as the table holds one.
TEST_F(DiskRecordManagerTest, EmptyTableAnswersEndOfFileInEveryMode) {
  for (const auto mode : {grmCurrent, grmNext, grmPrior}) {
    for (const bool beforeFirst : {false, true}) {
      TVldNavigationInfo info;
      info.GetRecordMode = mode;
      info.BeforeFirst = beforeFirst;
      Records->GetRecordBuffer(kSession, info);
      EXPECT_EQ(info.GetRecordResult, grrEOF);
    }
  }
}

TEST_F(DiskRecordManagerTest, StepsFromTheEndsFollowTheRequestMode) {
  Add(1);
  struct Case {
    bool BeforeFirst;
    TVldGetRecordMode Mode;
    TVldGetRecordResult Result;
  };
  // The ends are positions without a record, so grmCurrent is an error there. A step away from the
  // table reports that end, and a step towards it reaches the single record.
  const Case cases[] = {
      {true, grmCurrent, grrError}, {true, grmPrior, grrBOF}, {true, grmNext, grrOK},
      {false, grmCurrent, grrError}, {false, grmNext, grrEOF}, {false, grmPrior, grrOK},
  };
  for (const Case& c : cases) {
    TVldNavigationInfo info;
    info.BeforeFirst = c.BeforeFirst;
    info.AfterLast = !c.BeforeFirst;
    info.GetRecordMode = c.Mode;
    Records->GetRecordBuffer(kSession, info);
    EXPECT_EQ(info.GetRecordResult, c.Result) << c.BeforeFirst << " " << int(c.Mode);
    if (c.Result == grrOK) {
      // A successful step takes the cursor off the end. Repeated steps depend on this, since a
      // mark left set would start them from the end again.
      EXPECT_FALSE(info.BeforeFirst || info.AfterLast);
    }
  }
}

TEST_F(DiskRecordManagerTest, DeletingTheLastRecordOfAPageRemovesItAndFreedSlotsAreReused) {
  std::vector<TVldPageItemID> ids;
  // Rows 1 to 40 fill the first page, so row 41 is alone on the second and deleting it empties
  // that page.
  for (int32_t i = 1; i <= 41; ++i) ids.push_back(Add(i));
  const int32_t secondPage = ids[40].PageNo;
  ASSERT_NE(secondPage, ids[0].PageNo);
  ASSERT_TRUE(Records->DeleteRecord(kSession, ids[40]));
  EXPECT_EQ(Records->GetRecordCount(), 40);
  int32_t last = -1;
  // The index must drop the page together with its last record; otherwise the last listed page
  // would have no record to land on.
  ASSERT_TRUE(Records->GetRecordPageIndex().GetLastRecordPage(kSession, last));
  EXPECT_EQ(last, ids[0].PageNo);
  // The removal is a pending change of the session, so Storage is examined only after it has been
  // applied.
  Manager.ApplyChanges(kSession);
  EXPECT_FALSE(Manager.Storage.count(secondPage)) << "the empty page stays in the file";

  // A slot freed in the middle is the next one taken.
  TVldPageItemID middle = ids[17];
  ASSERT_TRUE(Records->DeleteRecord(kSession, middle));
  // Deleting a slot that is already free answers false and throws nothing.
  EXPECT_FALSE(Records->DeleteRecord(kSession, middle));
  EXPECT_EQ(Add(500), ids[17]);
  const auto row = Row(501);
  // The page has slots 0 to 39, so 45 names no slot and the update is refused with false.
  EXPECT_FALSE(Records->UpdateRecord(kSession, row.data(), TVldPageItemID{ids[0].PageNo, 45}));
  EXPECT_TRUE(Records->UpdateRecord(kSession, row.data(), ids[0]));
  EXPECT_EQ(Walk(true).front(), 501);
}

TEST_F(DiskRecordManagerTest, FailedInsertOnANewPageReportsAndLeavesNoPage) {
  // A memory record size below the field layout makes the conversion fail
  // after the new page was added.
  TVldDiskRecordManager records(&Manager, &Owner, &Fields);
  // The second manager shares the page manager and the field definitions but gets an index of its
  // own, so the fixture's records are not involved.
  records.Init(4, Fields.GetFieldDefs().GetDiskRecordBufferSize(), 2);
  records.CreateRecordPageIndex();
  // Both sessions are written out first, so the copy of Storage taken next holds no half-finished
  // work and can be compared as a whole afterwards.
  Manager.ApplyChanges(kSession);
  Manager.ApplyChanges(VldEngineSessionID);
  const auto before = Manager.Storage;
  const auto row = Row(1);
  // A recognisable starting value shows that a failed insert does not touch the caller's id.
  TVldPageItemID id{123, 4};
  EXPECT_FALSE(records.AddRecord(kSession, row.data(), id));
  EXPECT_EQ(records.GetLastError().Code, 10003);
  EXPECT_FALSE(records.GetLastError().Message.empty());
  EXPECT_EQ(id, (TVldPageItemID{123, 4}));
  EXPECT_EQ(records.GetRecordCount(), 0);
  // Neither counter may move for a row that was not stored, as both are saved with the table.
  EXPECT_EQ(records.GetChangeCounter(), 0);
  Manager.ApplyChanges(kSession);
  EXPECT_EQ(Manager.Storage, before);
}

TEST_F(DiskRecordManagerTest, FailedInsertOnAnOfferedPageLeavesItUnchanged) {
  std::vector<TVldPageItemID> ids;
  for (int32_t i = 1; i <= 40; ++i) ids.push_back(Add(i));
  Manager.ApplyChanges(kSession);
  // The index believes the full page has room: a damaged count.
  vldbtree::TVldKeyPath path;
  auto& index = Records->GetRecordPageIndex();
  ASSERT_TRUE(index.GetPosition(kSession, ids[0].PageNo, path));
  // With 39 of 40 recorded, the insert is offered this page, finds no free slot in it and fails
  // with 20141 rather than going on to another page.
  index.SetPageValue(kSession, path, 39);
  Manager.ApplyChanges(kSession);
  const auto pageBefore = Manager.Storage.at(ids[0].PageNo);
  const int32_t counter = Records->GetChangeCounter();

  TVldPageItemID id;
  const auto row = Row(41);
  EXPECT_FALSE(Records->AddRecord(kSession, row.data(), id));
  EXPECT_EQ(Records->GetLastError().Code, 20141);
  EXPECT_EQ(Records->GetRecordCount(), 40);
  EXPECT_EQ(Records->GetChangeCounter(), counter);
  Manager.ApplyChanges(kSession);
  EXPECT_EQ(Manager.Storage.at(ids[0].PageNo), pageBefore);

  // A successful add clears the reported error.
  index.SetPageValue(kSession, path, 40);
  Add(41);
  EXPECT_EQ(Records->GetLastError().Code, 0);
}

TEST_F(DiskRecordManagerTest, CountsOfADamagedIndexGiveTheEnginesErrors) {
  std::vector<TVldPageItemID> ids;
  for (int32_t i = 1; i <= 10; ++i) ids.push_back(Add(i));
  vldbtree::TVldKeyPath path;
  auto& index = Records->GetRecordPageIndex();
  ASSERT_TRUE(index.GetPosition(kSession, ids[0].PageNo, path));
  index.SetPageValue(kSession, path, 15);  // the page holds 10
  TVldPageItemID id;
  // By the index, number 12 lies on this page because 12 is within 15, but the page has no twelfth
  // record. The mismatch shows only once the page is read, hence an error other than the one for a
  // number out of range.
  EXPECT_EQ(NativeError([&] { Records->SetRecNo(kSession, id, 12); }), 20146);
  EXPECT_EQ(NativeError([&] { Records->ValidateRecordPageIndex(kSession); }), 20292);
  int64_t recNo = 0;
  // The number of a row on the first page does not depend on that page's recorded count, so it
  // stays right: row 10 is still number 10.
  Records->GetRecNo(kSession, ids[9], recNo);
  EXPECT_EQ(recNo, 10);
}

TEST_F(DiskRecordManagerTest, RefusesARecordPastTheCountItsStoredFieldHolds) {
  // change counter 5, record count 2147483646
  uint8_t block[8] = {5, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0x7F};
  int32_t offset = 0;
  // Loading replaces the counters without comparing them with the pages, which lets an empty table
  // stand one row below the limit.
  Records->LoadMostUpdated(block, 8, offset);
  EXPECT_EQ(offset, 8);
  ASSERT_EQ(Records->GetRecordCount(), 2147483646);
  Add(1);
  EXPECT_EQ(Records->GetRecordCount(), 2147483647);

  TVldPageItemID id;
  const auto row = Row(2);
  // One more row would make the count 2147483648, which does not fit the signed four-byte field.
  // The insert has to be refused before anything is stored.
  EXPECT_FALSE(Records->AddRecord(kSession, row.data(), id));
  EXPECT_EQ(Records->GetLastError().Code, TVldDiskRecordManager::TableFullCode);
  EXPECT_EQ(Records->GetRecordCount(), 2147483647);

  offset = 0;
  Records->SaveMostUpdated(block, 8, offset);
  // Saving and loading both move the offset past the eight bytes, so it goes back to 0 before each
  // call.
  offset = 0;
  Records->LoadMostUpdated(block, 8, offset);
  EXPECT_EQ(Records->GetRecordCount(), 2147483647);
}

TEST_F(DiskRecordManagerTest, StoredCountersRoundTripAndShortBlocksAreRefused) {
  // The counters sit at offset 2 between bytes of other values, so reading from the wrong place
  // would show. The four bytes 1, 0, 0, 0 give change counter 1, and four bytes of 0xFF give
  // record count -1.
  const uint8_t block[12] = {0xAA, 0xBB, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xCC, 0xDD};
  int32_t offset = 2;
  Records->LoadMostUpdated(block, 12, offset);
  EXPECT_EQ(offset, 10);
  EXPECT_EQ(Records->GetChangeCounter(), 1);
  EXPECT_EQ(Records->GetRecordCount(), -1) << "the stored half is sign-extended";
  uint8_t out[12] = {};
  offset = 2;
  Records->SaveMostUpdated(out, 12, offset);
  EXPECT_EQ(0, std::memcmp(out + 2, block + 2, 8));
  // The eight bytes need a start from 0 to 4 in a block of 12. Start 5 would end at 13, and the
  // largest start would overflow if 8 were simply added to it. A refused load leaves the offset
  // where it was.
  for (const int32_t start : {5, -1, 12, 2147483647}) {
    int32_t at = start;
    EXPECT_EQ(NativeError([&] { Records->LoadMostUpdated(block, 12, at); }), 10008) << start;
    EXPECT_EQ(at, start);
  }
}

TEST_F(DiskRecordManagerTest, PageValidityDependsOnOwnerTypeCounterAndFileVersion) {
  const TVldPageItemID id = Add(1);
  TVldPage* page = Manager.GetPage(kSession, id.PageNo, true, VldAnyPageType);
  struct Case {
    const char* What;
    int32_t Owner;
    uint16_t Type;
    int32_t Counter;
    double Version;
    bool Suppress;
    bool Valid;
  };
  // The first five cases vary one property at a time from a valid page. The last two have both a
  // wrong owner and a wrong type, so only the file version or the suppress flag can make them
  // valid.
  const Case cases[] = {
      {"own page", kTableID, 10, 5, 5.18, false, true},
      {"other table", kTableID + 1, 10, 5, 5.18, false, false},
      {"other type", kTableID, 11, 5, 5.18, false, false},
      {"released counter", kTableID, 10, 0x7FFFFFFE, 5.18, false, false},
      {"highest counter", kTableID, 10, 0x7FFFFFFD, 5.18, false, true},
      {"old file", kTableID + 1, 11, 5, 2.98, false, true},
      {"errors suppressed", kTableID + 1, 11, 5, 5.18, true, true},
  };
  for (const Case& c : cases) {
    // All five values are set anew for each case, because the page and the owner keep what the
    // previous case left.
    page->SetTableObjectID(c.Owner);
    page->SetPageType(c.Type);
    page->SetChangeCounter(c.Counter);
    Owner.Version = c.Version;
    Owner.Suppress = c.Suppress;
    EXPECT_EQ(Records->IsRecordPageValid(*page), c.Valid) << c.What;
  }
  Manager.PutPage(page);
}

TEST_F(DiskRecordManagerTest, PriorStepFromAVanishedPageLandsOnTheLastRecord) {
  // Rows 1 to 40 share the first page and row 41 is alone on the second, so ids[40] is both the
  // last record and the only one on a page still belonging to the table.
  std::vector<TVldPageItemID> ids;
  for (int32_t i = 1; i <= 41; ++i) ids.push_back(Add(i));
  // The cursor stands on page P, which now belongs to another table.
  TVldPage* page = Manager.GetPage(kSession, ids[0].PageNo, true, VldAnyPageType);
  TVldNavigationInfo info;
  info.RecordID = ids[5];
  info.GetRecordMode = grmPrior;
  page->SetTableObjectID(kTableID + 1);
  page->IsDirty = true;
  Manager.PutPage(page);
  Records->GetRecordBuffer(kSession, info);
  EXPECT_EQ(info.GetRecordResult, grrOK);
  EXPECT_EQ(info.RecordID, ids[40]);

  // The prior step moved the position to ids[40], so the cursor is put back on the vanished page
  // before the next request.
  info.RecordID = ids[5];
  info.GetRecordMode = grmNext;
  Records->GetRecordBuffer(kSession, info);
  EXPECT_EQ(info.GetRecordResult, grrEOF);
  info.RecordID = ids[5];
  info.GetRecordMode = grmCurrent;
  Records->GetRecordBuffer(kSession, info);
  EXPECT_EQ(info.GetRecordResult, grrError);
  // An error leaves the position alone, so the caller can still tell which record was asked for.
  EXPECT_EQ(info.RecordID, ids[5]);
}

TEST_F(DiskRecordManagerTest, RebuildFindsTheTablesPagesInUse) {
  std::vector<TVldPageItemID> ids;
  // The rows take three pages with 40, 40 and 10 records. The third is declared free below, which
  // leaves the 80 the rebuild must count.
  for (int32_t i = 1; i <= 90; ++i) ids.push_back(Add(i));
  const int32_t counter = Records->GetChangeCounter();
  // A record page of another table, and one of ours that the free-space
  // map calls free, are left out.
  TVldPage* other = Manager.AddPage(kSession, VldRecordPageType);
  other->SetTableObjectID(kTableID + 1);
  // The page is filled directly, past the manager, with the slot count and record size the table
  // uses, so it differs from the table's own pages only by its owner. The appended id merely
  // receives the result.
  TVldSmallRecordPage(other, 40, 100).AddRecord(std::vector<uint8_t>(100).data(), ids.emplace_back());
  Manager.PutPage(other);
  Owner.FreePages.insert(ids[85].PageNo);
  Manager.ApplyChanges(kSession);

  Records->RebuildRecordPageIndex(kSession);
  EXPECT_EQ(Records->GetRecordCount(), 80);
  // A rebuild sets the record count from the pages it finds but leaves the change counter as it
  // was.
  EXPECT_EQ(Records->GetChangeCounter(), counter);
  EXPECT_NO_THROW(Records->ValidateRecordPageIndex(kSession));
  EXPECT_EQ(Walk(true).size(), 80u);
}

TEST_F(DiskRecordManagerTest, EmptyRemovesEveryPageAndKeepsTheCounterGrowing) {
  std::vector<TVldPageItemID> ids;
  for (int32_t i = 1; i <= 90; ++i) ids.push_back(Add(i));
  const int32_t before = Records->GetChangeCounter();
  Records->Empty(kSession);
  EXPECT_EQ(Records->GetRecordCount(), 0);
  // The counter must not restart with the table: a reader comparing it with an earlier value could
  // otherwise take the emptied table for the one it already knows.
  EXPECT_GT(Records->GetChangeCounter(), before);
  Manager.ApplyChanges(kSession);
  for (const auto& id : ids) EXPECT_FALSE(Manager.Storage.count(id.PageNo));
  EXPECT_TRUE(Walk(true).empty());
  EXPECT_EQ(Add(1).ItemNo, 0);
  // Empty leaves an index that takes rows again, whereas Delete removes the index itself, so there
  // is no root page any more.
  Records->Delete(kSession);
  EXPECT_EQ(Records->GetRecordPageIndex().GetRootPageNo(), -1);
}

// A row goes to the page the previous row went to while nothing changed in
// between; after each of these changes the next rows still land on listed
// pages with room, and the index keeps agreeing with the pages.
TEST_F(DiskRecordManagerTest, RowsAfterAChangeInBetweenLandWhereTheIndexAgrees) {
  struct Case {
    const char* Name;
    // Changes the table between two adds; answers the ids still in it.
    std::function<std::set<int32_t>(std::vector<TVldPageItemID>& IDs)> Change;
  };
  const auto ids1to = [](int32_t Last) {
    std::set<int32_t> out;
    for (int32_t i = 1; i <= Last; ++i) out.insert(i);
    return out;
  };
  const Case cases[] = {
      // First: a rebuild lists every page of the file the owner calls in use.
      {"the index is built again from the pages",
       [&](std::vector<TVldPageItemID>&) {
         Records->RebuildRecordPageIndex(kSession);
         return ids1to(45);
       }},
      {"own delete empties the page the last row went to",
       [&](std::vector<TVldPageItemID>& IDs) {
         // These are rows 41 to 45, all that the second page holds, so the last of the five
         // deletes removes the page that the next insert would otherwise go to.
         for (int32_t i = 40; i < 45; ++i) EXPECT_TRUE(Records->DeleteRecord(kSession, IDs[i]));
         return ids1to(40);
       }},
      {"another writer of the file empties that page and fills a new one",
       [&](std::vector<TVldPageItemID>& IDs) {
         // The counters travel through the stored block in both directions, as between two
         // managers sharing a file. Five deletes and one insert turn 45 rows into 41; without the
         // final load, Records would keep its old count and change counter.
         uint8_t block[TVldDiskRecordManager::MostUpdatedSize];
         int32_t at = 0;
         Records->SaveMostUpdated(block, sizeof block, at);
         TVldDiskRecordManager other(&Manager, &Owner, &Fields);
         other.Init(MemSize, Fields.GetFieldDefs().GetDiskRecordBufferSize(), 2);
         // The second manager opens the existing index by its root page instead of creating one,
         // so both work on the same list of pages.
         other.GetRecordPageIndex().OpenIndex(Records->GetRecordPageIndex().GetRootPageNo());
         at = 0;
         other.LoadMostUpdated(block, sizeof block, at);
         for (int32_t i = 40; i < 45; ++i) EXPECT_TRUE(other.DeleteRecord(kSession, IDs[i]));
         const auto row = Row(900);
         TVldPageItemID id;
         EXPECT_TRUE(other.AddRecord(kSession, row.data(), id));
         at = 0;
         other.SaveMostUpdated(block, sizeof block, at);
         at = 0;
         Records->LoadMostUpdated(block, sizeof block, at);
         std::set<int32_t> left = ids1to(40);
         left.insert(900);
         return left;
       }},
      {"the table is emptied",
       [&](std::vector<TVldPageItemID>&) {
         Records->Empty(kSession);
         return std::set<int32_t>{};
       }},
  };
  // Also with the rows in one append run, the change coming while the page
  // the rows go to is held.
  for (const bool run : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (run ? " (in a run)" : ""));
      // All cases share one fixture, so each starts from an emptied table.
      Records->Empty(kSession);
      // A rebuild finds the pages of the file: the ones emptied go first.
      Manager.ApplyChanges(kSession);
      if (run) {
        ASSERT_TRUE(Records->BeginAppendRun(kSession));
      }
      std::vector<TVldPageItemID> ids;
      for (int32_t i = 1; i <= 45; ++i) ids.push_back(Add(i));
      ASSERT_NE(ids[39].PageNo, ids[40].PageNo) << "rows 41 to 45 fill a second page";
      if (run) {
        // Rows of a run are added to the page first and to the index's count later; this makes
        // sure the change below really comes while some are outstanding.
        EXPECT_GT(Records->GetUncountedRows(), 0);
      }
      std::set<int32_t> expected = c.Change(ids);
      // Fifty rows are more than the 40 one page takes, so after each change the target page also
      // has to move on at least once.
      for (int32_t i = 100; i < 150; ++i) {
        const TVldPageItemID id = Add(i);
        expected.insert(i);
        vldbtree::TVldKeyPath path;
        // Even during a run, a page must be listed in the index as soon as a row is on it; only
        // its count may lag behind.
        ASSERT_TRUE(Records->GetRecordPageIndex().GetPosition(kSession, id.PageNo, path)) << i;
      }
      if (run) Records->EndAppendRun(kSession);
      EXPECT_EQ(Records->GetUncountedRows(), 0);
      EXPECT_NO_THROW(Records->ValidateRecordPageIndex(kSession));
      const std::vector<int32_t> walked = Walk(true);
      EXPECT_EQ(std::set<int32_t>(walked.begin(), walked.end()), expected);
      // The set hides repeated ids, so the number of rows walked is compared as well.
      EXPECT_EQ(walked.size(), expected.size());
      Manager.ApplyChanges(kSession);
    }
}

// Rows of a run land where rows added one by one land, and whatever reads
// counts in between (record numbers, a check of the index) sees them all.
TEST_F(DiskRecordManagerTest, RowsOfARunAreCountedForEveryReaderInBetween) {
  std::vector<TVldPageItemID> single;
  for (int32_t i = 1; i <= 100; ++i) single.push_back(Add(i));
  Records->Empty(kSession);
  ASSERT_TRUE(Records->BeginAppendRun(kSession));
  EXPECT_FALSE(Records->BeginAppendRun(kSession + 1)) << "one session's run at a time";
  std::vector<TVldPageItemID> inRun;
  for (int32_t i = 1; i <= 100; ++i) {
    inRun.push_back(Add(i));
    // Reading after every seventh row mixes counting with adding. The last reading is at row 98,
    // so rows 99 and 100 leave something uncounted for the check after the loop.
    if (i % 7 != 0) continue;
    int64_t recNo = 0;
    Records->GetRecNo(kSession, inRun.back(), recNo);
    EXPECT_EQ(recNo, i);
    EXPECT_NO_THROW(Records->ValidateRecordPageIndex(kSession)) << i;
  }
  EXPECT_GT(Records->GetUncountedRows(), 0);
  TVldPageItemID last;
  // Number 100 lies beyond the rows counted so far, so it can be found only if the outstanding
  // ones are included.
  Records->SetRecNo(kSession, last, 100);
  EXPECT_EQ(last, inRun.back());
  Records->EndAppendRun(kSession);
  EXPECT_EQ(Records->GetUncountedRows(), 0);
  for (size_t i = 0; i < single.size(); ++i) {
    EXPECT_EQ(inRun[i].ItemNo, single[i].ItemNo) << i;
    // The run may get other page numbers than the single inserts did, so pages are compared by
    // whether a row shares the page of row 1, and slots directly.
    EXPECT_EQ(inRun[i].PageNo == inRun[0].PageNo, single[i].PageNo == single[0].PageNo) << i;
  }
  EXPECT_NO_THROW(Records->ValidateRecordPageIndex(kSession));
  EXPECT_NO_THROW(Manager.ApplyChanges(kSession));
}

// Only the session's own changed copy of a page is held: once its changes
// are written the page is the one every session reads, and the next row
// must not keep it pinned; thrown-away changes let it go as well.
TEST_F(DiskRecordManagerTest, ARunHoldsNoPageOtherSessionsRead) {
  constexpr int32_t kOther = kSession + 1;
  ASSERT_TRUE(Records->BeginAppendRun(kSession));
  const TVldPageItemID first = Add(1);
  for (int32_t i = 2; i <= 4; ++i) Add(i);
  ASSERT_GT(Records->GetUncountedRows(), 0);
  // As a commit through the table: the rows counted, then written.
  Records->SettleHeldPage();
  ASSERT_NO_THROW(Manager.ApplyChanges(kSession));
  // Keeps the counters as they stood at the commit, with four rows, for the rollback at the end.
  std::vector<uint8_t> stored(TVldDiskRecordManager::MostUpdatedSize);
  int32_t at = 0;
  Records->SaveMostUpdated(stored.data(), static_cast<int32_t>(stored.size()), at);
  // Row 5 meets a page that has just been written and is no longer the session's own copy. It is
  // therefore counted at once and the page is not held, so the other session can fetch it.
  Add(5);
  EXPECT_EQ(Records->GetUncountedRows(), 0);
  TVldPage* seen = nullptr;
  EXPECT_NO_THROW(seen = Manager.GetPage(kOther, first.PageNo, true, VldRecordPageType));
  if (seen) Manager.PutPage(seen);
  Add(6);
  Add(7);
  EXPECT_GT(Records->GetUncountedRows(), 0) << "the session's own copy again";
  // As a rollback through the table.
  Records->DropHeldPage(kSession);
  EXPECT_EQ(Records->GetUncountedRows(), 0);
  EXPECT_NO_THROW(Manager.CancelChanges(kSession));
  Records->EndAppendRun(kSession);
  at = 0;
  // Cancelling restores pages, not the counters in the manager's memory. Loading the saved block
  // takes the count back from seven to four, matching the rows left.
  Records->LoadMostUpdated(stored.data(), static_cast<int32_t>(stored.size()), at);
  EXPECT_NO_THROW(Records->ValidateRecordPageIndex(kSession));
  EXPECT_EQ(Walk(true), (std::vector<int32_t>{1, 2, 3, 4}));
}

// A run over many pages while a small cache makes room again and again.
class SmallCacheDiskRecordManagerTest : public DiskRecordManagerTest {
protected:
  // Three cached pages instead of 64, fewer than a single round of the test below fills with
  // records.
  SmallCacheDiskRecordManagerTest() : DiskRecordManagerTest(3) {}
};

TEST_F(SmallCacheDiskRecordManagerTest, RunsAcrossPagesAndCommitsStayCounted) {
  std::set<int32_t> expected;
  for (int32_t round = 0; round < 3; ++round) {
    ASSERT_TRUE(Records->BeginAppendRun(kSession));
    // At 40 rows a page, 130 rows need at least four pages. The ids of the rounds start at 0, 1000
    // and 2000 and cannot overlap, so a lost or doubled row shows in the final comparison.
    for (int32_t i = 0; i < 130; ++i) {
      const int32_t id = round * 1000 + i;
      Add(id);
      expected.insert(id);
    }
    // Ending the run brings the outstanding rows into the index before the changes are written, so
    // that each commit stores pages and counts that agree.
    Records->EndAppendRun(kSession);
    ASSERT_NO_THROW(Manager.ApplyChanges(kSession));
    EXPECT_NO_THROW(Records->ValidateRecordPageIndex(kSession));
  }
  const std::vector<int32_t> walked = Walk(true);
  EXPECT_EQ(std::set<int32_t>(walked.begin(), walked.end()), expected);
  EXPECT_EQ(walked.size(), expected.size());
}

}  // namespace
}  // namespace valdrin
