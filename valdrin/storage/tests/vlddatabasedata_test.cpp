// The shared state of an open database: sessions, table data, commit and
// rollback, and the process-wide list of open databases.

#include "valdrin/storage/vlddatabasedata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "valdrin/storage/tests/vldtestsession.h"
#include "valdrin/storage/vldmemengine.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldtabledata.h"

namespace valdrin {
namespace {

using testing::TTestSession;

// Records which table data rolled back, in order, and which were freed.
struct Journal {
  std::vector<std::string> RolledBack;
  std::vector<std::string> Freed;
};

// The log is held by reference and written from the destructor, so it must outlive the table data.
// Each test declares it before the database, and locals are destroyed in reverse order.
class TTestTableData : public TVldMemoryTableData {
public:
  TTestTableData(TVldDatabaseData& Database, std::string_view Name, Journal& Log)
      : TVldMemoryTableData(Database, Name, 10), Log(Log) {}
  ~TTestTableData() override { Log.Freed.push_back(TableName); }
  // Records the call as name and session, such as "T1@3", and does not pass it to the base class,
  // so a test sees the order of the calls without their effect.
  void Rollback(int32_t SessionID) override {
    Log.RolledBack.push_back(TableName + "@" + std::to_string(SessionID));
  }
  Journal& Log;
};

// Pages kept in memory, as the in-memory database's tables keep theirs.
class TMemoryPages : public TVldPageManager {
public:
  TMemoryPages() : TVldPageManager(8) { SetPageSizes(256, 16); }
  // Numbers count up from 0 and are not handed out twice, since removing a page leaves the counter
  // alone.
  void InternalAddPage(TVldPage* Page) override {
    Page->PageNo = NextPageNo++;
    Page->AllocPageBuffer();
  }
  void InternalRemovePage(int32_t) override {}
  bool InternalReadPage(TVldPage* Page) override {
    if (!Page->PageBuffer) Page->AllocPageBuffer();
    return true;
  }
  // Only notes the page number and stores nothing, so an empty list means that no page reached the
  // point of being written.
  void InternalWritePage(TVldPage* Page) override { Written.push_back(Page->PageNo); }
  int32_t NextPageNo = 0;
  std::vector<int32_t> Written;
};

class TTestDatabaseData : public TVldDatabaseData {
public:
  TTestDatabaseData(Journal& Log, bool WithPages) : Log(Log) {
    if (WithPages) {
      auto pages = std::make_unique<TMemoryPages>();
      // The plain pointer must be taken before the move below empties the local one. PageManager
      // then owns the object, and Pages only gives tests the derived type, for its Written list.
      Pages = pages.get();
      PageManager = std::move(pages);
    }
    DBDataList().Add(this);
  }
  TVldTableData* CreateTableData(TVldCursor*, std::string_view TableName) override {
    ++Created;
    return new TTestTableData(*this, TableName, Log);
  }
  int32_t GetNewObjectId() override { return ++LastObjectId; }

  Journal& Log;
  TMemoryPages* Pages = nullptr;
  int Created = 0;
  int32_t LastObjectId = 0;
};

TEST(DatabaseData, FindsTablesWhateverTheirLetterCase) {
  Journal log;
  TTestDatabaseData db(log, false);
  TVldTableData* customers = db.FindOrCreateTableData(nullptr, "Customers");
  EXPECT_EQ(db.FindOrCreateTableData(nullptr, "CUSTOMERS"), customers);
  EXPECT_EQ(db.FindTableData("customers"), customers);
  EXPECT_EQ(db.FindTableData("ORDERS"), nullptr);
  // One creation for all the lookups above: the second spelling found the first table, and
  // FindTableData for an absent name added none.
  EXPECT_EQ(db.Created, 1);
  EXPECT_TRUE(db.TableExists("cUsToMeRs"));
  EXPECT_FALSE(db.TableExists("Customer"));
  // Windows-1252 letters compare by their own upper case.
  db.FindOrCreateTableData(nullptr, "\xE9t\xE9");  // "été"
  EXPECT_TRUE(db.TableExists("\xC9T\xC9"));
}

TEST(DatabaseData, ListsTablesInTheOrderTheyOpened) {
  Journal log;
  TTestDatabaseData db(log, false);
  for (const char* name : {"B", "A", "C"}) db.FindOrCreateTableData(nullptr, name);
  // Starts with an entry to show that names are appended and that what the caller already had in
  // the list stays.
  std::vector<std::string> names{"already there"};
  db.GetTablesList(names);
  EXPECT_EQ(names, (std::vector<std::string>{"already there", "B", "A", "C"}));
}

TEST(DatabaseData, RollbackWithoutPageManagerStillRollsBackEveryTable) {
  Journal log;
  TTestDatabaseData db(log, false);
  db.FindOrCreateTableData(nullptr, "T1");
  db.FindOrCreateTableData(nullptr, "T2");
  db.Rollback(3);
  EXPECT_EQ(log.RolledBack, (std::vector<std::string>{"T1@3", "T2@3"}));
}

TEST(DatabaseData, CommitAppliesAndRollbackDropsTheSessionsPages) {
  Journal log;
  TTestDatabaseData db(log, true);
  db.FindOrCreateTableData(nullptr, "T1");
  TVldPageManager& pages = *db.GetPageManager();

  // Session 1 adds a page and gives it back at once. The page must still count as an uncommitted
  // change, since PutPage ends its use and not the transaction.
  pages.PutPage(pages.AddPage(1, 3));
  ASSERT_TRUE(pages.HasUncommittedChanges(1));
  db.Rollback(1);
  EXPECT_FALSE(pages.HasUncommittedChanges(1));
  EXPECT_TRUE(db.Pages->Written.empty());
  EXPECT_EQ(log.RolledBack, std::vector<std::string>{"T1@1"});

  TVldPage* page = pages.AddPage(2, 3);
  // Read while the page is still held; after PutPage the pointer is not used again.
  const int32_t pageNo = page->PageNo;
  pages.PutPage(page);
  db.Commit(2, false);
  EXPECT_FALSE(pages.HasUncommittedChanges(2));
  EXPECT_EQ(db.Pages->Written, std::vector<int32_t>{pageNo});
}

TEST(DatabaseData, SessionsConnectWithNumberZeroAndTheLastOneFreesTheDatabase) {
  Journal log;
  // Must be on the heap: the last FreeIfNoSessionsConnected below deletes it, and a local object
  // would then be destroyed twice.
  auto* db = new TTestDatabaseData(log, false);
  db->FindOrCreateTableData(nullptr, "T1");
  db->FindOrCreateTableData(nullptr, "T2");
  TTestSession first, second;
  db->ConnectSession(first);
  db->ConnectSession(second);
  EXPECT_EQ(first.SessionID, 0);
  EXPECT_EQ(db->GetSessions().size(), 2u);
  ASSERT_TRUE(DBDataList().Contains(db));

  db->DisconnectSession(first);
  EXPECT_FALSE(db->FreeIfNoSessionsConnected());
  db->DisconnectSession(second);
  EXPECT_TRUE(db->FreeIfNoSessionsConnected());
  // From here on db is only compared as an address and must not be dereferenced. The log belongs
  // to the test, so it can still be read.
  EXPECT_FALSE(DBDataList().Contains(db));
  EXPECT_EQ(log.Freed, (std::vector<std::string>{"T1", "T2"}));
}

TEST(DatabaseData, FreedTableDataLeavesItsList) {
  Journal log;
  TTestDatabaseData db(log, false);
  TVldTableData* t1 = db.FindOrCreateTableData(nullptr, "T1");
  db.FindOrCreateTableData(nullptr, "T2");
  // Deleted directly, not through the database. The table data has to take itself off the list, or
  // the lookup below and the database's own destructor would meet a dangling pointer.
  delete t1;
  EXPECT_EQ(db.FindTableData("T1"), nullptr);
  ASSERT_EQ(db.GetTableDataList().size(), 1u);
  EXPECT_EQ(db.GetTableDataList()[0]->GetTableName(), "T2");
}

}  // namespace
}  // namespace valdrin
