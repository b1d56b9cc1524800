// Tables of a database file: the Orders model with commits and reopens,
// creating, emptying, renaming and deleting tables, exclusive use, the
// stored forms of the metadata and most-updated files, refused row changes
// that leave nothing behind, and two processes writing one table in
// multi-user mode, one of them killed inside a transaction.

#include "valdrin/storage/vlddisktabledata.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/storage/tests/vldfilecutgate.h"
#include "valdrin/storage/tests/vldpowerlossdisk.h"
#include "valdrin/storage/tests/vldordersmodel.h"
#include "valdrin/storage/tests/vldtesttable.h"
#include "valdrin/storage/vldbtreepageindex.h"
#include "valdrin/storage/vldbtreerecordindex.h"
#include "valdrin/storage/vlddiskblobmanager.h"
#include "valdrin/storage/vlddiskdatabasedata.h"
#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vlddiskpagemanager.h"
#include "valdrin/storage/vldinternalfile.h"
#include "valdrin/storage/vldlockmanager.h"

namespace valdrin {
namespace {

using namespace testing;
using platform::testing::ScratchDir;

// A record store that refuses the next rewrite when told to.
class RefusingRecords : public TVldDiskRecordManager {
public:
  using TVldDiskRecordManager::TVldDiskRecordManager;
  bool UpdateRecord(int32_t Session, const void* RecordBuffer, const TVldPageItemID& RecordID) override {
    if (RefuseNextUpdate) {
      RefuseNextUpdate = false;
      return false;
    }
    return TVldDiskRecordManager::UpdateRecord(Session, RecordBuffer, RecordID);
  }
  static inline bool RefuseNextUpdate = false;
};

class RefusingTable : public TVldDiskTableData {
public:
  using TVldDiskTableData::TVldDiskTableData;

protected:
  std::unique_ptr<TVldDiskRecordManager> NewRecordManager() override {
    return std::make_unique<RefusingRecords>(PageManager, this, FieldManager.get());
  }
};

class RefusingDatabase : public TVldDiskDatabaseData {
public:
  TVldTableData* CreateTableData(TVldCursor*, std::string_view TableName) override {
    return new RefusingTable(*this, TableName);
  }
};

class DiskOrders : public TOrdersEngine {
public:
  DiskOrders(std::string File, bool MultiUser = false) : File(std::move(File)), MultiUser(MultiUser) {}
  ~DiskOrders() override { Disconnect(); }

  void Create() {
    TVldDiskDatabaseData database;
    database.FileName = File;
    database.CreateDatabase();
  }
  void Connect() {
    Database = std::make_unique<RefusingDatabase>();
    Database->FileName = File;
    Database->CacheCapacity = CachePages;
    Session.MultiUser = MultiUser;
    Database->ConnectSession(Session);
  }
  void Disconnect() {
    if (!Database) return;
    Database->DisconnectSession(Session);
    Database.reset();
  }
  TVldTableData& Open(TTestCursor& Cursor) override {
    if (!Database) Connect();
    Cursor.Session = &Session;
    Cursor.TableName = "Orders";
    TVldTableData* table = Database->FindOrCreateTableData(&Cursor, "Orders");
    if (!Made) {
      TVldFieldDefs fields;
      TVldIndexDefs indexes;
      TVldConstraintDefs constraints;
      MakeOrdersDefs("Orders", fields, indexes, constraints, Photos);
      table->CreateTable(Cursor, fields, indexes, constraints);
      Made = true;
    }
    table->OpenTable(Cursor);
    Cursor.Attach(*table);
    return *table;
  }
  void Close(TTestCursor& Cursor) override { Database->FindTableData("Orders")->CloseTable(Cursor); }
  bool Reopen() override {
    Disconnect();
    Connect();
    return true;
  }
  TVldDiskTableData& Table() { return *static_cast<TVldDiskTableData*>(Database->FindTableData("Orders")); }

  std::string File;
  bool MultiUser;
  int32_t CachePages = -1;  // -1: the default capacity
  bool Photos = true;       // false: a table made without its BLOB column
  std::unique_ptr<TVldDiskDatabaseData> Database;
  TTestSession Session;
  bool Made = false;
};

class DiskTable : public ::testing::Test {
protected:
  void SetUp() override {
    Orders = std::make_unique<DiskOrders>(Dir / "orders.vdb");
    Orders->Create();
  }
  void TearDown() override { Orders.reset(); }

  ScratchDir Dir;
  std::unique_ptr<DiskOrders> Orders;
};

// The tests that write many pages run twice: with the cache's default
// capacity, and with a cache of a handful of pages, where changed pages
// leave memory before their commit and committed ones are read again and
// again.
class DiskTableWithCache : public DiskTable, public ::testing::WithParamInterface<int32_t> {
protected:
  void SetUp() override {
    DiskTable::SetUp();
    Orders->CachePages = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Caches, DiskTableWithCache, ::testing::Values(-1, 4),
                         [](const ::testing::TestParamInfo<int32_t>& Info) {
                           return Info.param < 0 ? std::string("default") : std::to_string(Info.param) + "_pages";
                         });

TEST_P(DiskTableWithCache, RandomizedRowsAgreeWithTheModelAcrossCommitsAndReopens) {
  TOrdersModel model(*Orders, 31);
  model.Run(ModelRounds(400), 100);
  EXPECT_GT(model.Reopens, 2);
  EXPECT_GT(model.Rows.size(), 50u);
}

// A statement inside a transaction, taken back after it inserted, deleted
// and rewrote rows with BLOBs of one and of many pages: the table holds
// exactly what the transaction's earlier changes left, by every index and
// in store order, its count included; the pages the statement took go
// back, so statements taken back again and again do not grow the file;
// the transaction goes on and its commit keeps what it holds. With a cache
// of a handful of pages the statement's pages leave memory before it is
// taken back.
TEST_P(DiskTableWithCache, AStatementTakenBackInsideATransactionLeavesTheTransactionsEarlierChanges) {
  const auto photo = [](int32_t Id, size_t Size) {
    std::vector<uint8_t> bytes(Size);
    uint32_t x = static_cast<uint32_t>(Id) * 2654435761u + 1;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    return bytes;
  };
  const auto row = [&](int32_t Id, const std::string& Name, size_t Size) {
    return TOrderRow{Id, "C" + std::to_string(Id), Name, double(Id % 900), Size == 0 ? std::vector<uint8_t>{} : photo(Id, Size)};
  };
  std::map<int32_t, TOrderRow> rows;
  TTestCursor cursor;
  TVldTableData& table = Orders->Open(cursor);
  const int32_t session = CursorSessionID(&cursor);
  for (int32_t id = 1; id <= 80; ++id) {
    rows[id] = row(id, "n" + std::to_string(id % 9), id % 4 == 0 ? 9000 : 30);
    ASSERT_EQ(InsertOrder(table, cursor, rows[id]), 0);
  }
  const auto verify = [&] {
    cursor.CurrentIndexID = -1;
    ASSERT_EQ(table.GetRecordCount(cursor), static_cast<int64_t>(rows.size()));
    std::map<int32_t, TOrderRow> stored;
    for (const auto& [rid, r] : WalkOrders(table, cursor)) stored[r.ID] = r;
    ASSERT_TRUE(stored == rows);
    for (const char* index : {"PK_ID", "UX_CODE", "IX_NAME"}) {
      cursor.CurrentIndexID = IndexIDOf(table, index);
      EXPECT_EQ(WalkOrders(table, cursor).size(), rows.size()) << index;
    }
    for (int32_t id = 1; id <= 260; ++id) {
      const auto it = rows.find(id);
      ASSERT_EQ(FindOrder(table, cursor, id), it != rows.end()) << id;
      if (it != rows.end()) {
        ASSERT_TRUE(ReadOrder(table, cursor) == it->second) << id;
      }
    }
  };
  auto& disk = static_cast<TVldDiskTableData&>(table);
  Orders->Session.StartTransaction();
  // The transaction's own changes before the statement.
  for (int32_t id = 81; id <= 100; ++id) {
    rows[id] = row(id, "t", id % 3 == 0 ? 7000 : 0);
    ASSERT_EQ(InsertOrder(table, cursor, rows[id]), 0);
  }
  for (int32_t id = 7; id <= 100; id += 7) {
    ASSERT_TRUE(DeleteOrder(table, cursor, id));
    rows.erase(id);
  }
  for (int32_t id = 5; id <= 100; id += 10) {
    if (rows.count(id) == 0) continue;
    rows[id] = row(id, "changed", 12000);
    ASSERT_EQ(UpdateOrder(table, cursor, id, rows[id]), 0);
  }
  uintmax_t bound = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    disk.BeginStatement(session);
    cursor.InBatchUpdate = true;
    for (int32_t id = 101; id <= 260; ++id)
      ASSERT_EQ(InsertOrder(table, cursor, row(id, "s", id % 2 == 0 ? 9500 : 40)), 0);
    for (int32_t id = 2; id <= 100; id += 3)
      if (rows.count(id) != 0) {
        ASSERT_TRUE(DeleteOrder(table, cursor, id));
      }
    for (int32_t id = 1; id <= 100; id += 3)
      if (rows.count(id) != 0) {
        ASSERT_EQ(UpdateOrder(table, cursor, id, row(id, "s" + std::to_string(id), 15000)), 0);
      }
    disk.UndoStatement(session);
    cursor.InBatchUpdate = false;
    verify();
    // The file's length moves with where the maps place the statement's
    // pages; a lost page would stay lost in every later round.
    const uintmax_t now = std::filesystem::file_size(Orders->File);
    if (round < 2) {
      bound = std::max(bound, now + now / 4);
    } else {
      EXPECT_LE(now, bound);
    }
  }
  // A statement that is kept, and the transaction's commit.
  disk.BeginStatement(session);
  cursor.InBatchUpdate = true;
  rows[300] = row(300, "kept", 9000);
  ASSERT_EQ(InsertOrder(table, cursor, rows[300]), 0);
  table.ApplyChanges(session, true);
  disk.EndStatement(session);
  cursor.InBatchUpdate = false;
  verify();
  Orders->Database->Commit(session, false);
  Orders->Session.Commit(false);
  verify();
  Orders->Close(cursor);
  ASSERT_TRUE(Orders->Reopen());
  TTestCursor again;
  TVldTableData& reopened = Orders->Open(again);
  again.CurrentIndexID = -1;
  EXPECT_EQ(reopened.GetRecordCount(again), static_cast<int64_t>(rows.size()));
  for (const auto& [id, r] : rows) {
    ASSERT_TRUE(FindOrder(reopened, again, id)) << id;
    EXPECT_TRUE(ReadOrder(reopened, again) == r) << id;
  }
  Orders->Close(again);
}

TEST_F(DiskTable, ATableWithoutFieldsLeavesNoTrace) {
  Orders->Connect();
  std::vector<std::string> before;
  Orders->Database->GetTablesList(before);
  const int32_t pages = Orders->Database->GetDiskPageManager()->GetDbHeader().PageCount;
  TTestCursor cursor;
  cursor.Session = &Orders->Session;
  cursor.TableName = "Empty";
  TVldFieldDefs none;
  TVldIndexDefs indexes;
  TVldConstraintDefs constraints;
  TVldTableData* table = Orders->Database->FindOrCreateTableData(&cursor, "Empty");
  EXPECT_EQ(CodeOf([&] { table->CreateTable(cursor, none, indexes, constraints); }), 20128);
  // A definition the table cannot take: nothing of it is stored either.
  TVldFieldDefs fields;
  TVldFieldDef* field = fields.AddCreated();
  field->Name = "A";
  field->SetFieldDefDataType(aftInteger, 0);
  constraints.AddNotNull()->SetNames("NOFIELD", "");
  EXPECT_EQ(CodeOf([&] { table->CreateTable(cursor, fields, indexes, constraints); }), 30027);
  std::vector<std::string> after;
  Orders->Database->GetTablesList(after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(Orders->Database->GetDiskPageManager()->GetDbHeader().PageCount, pages);
  EXPECT_FALSE(Orders->Database->GetDiskPageManager()->HasUncommittedChanges(VldEngineSessionID));
}

TEST_F(DiskTable, MetadataIsStoredCompressedAndTheHeaderDataIsNot) {
  TTestCursor cursor;
  TVldTableData& table = Orders->Open(cursor);
  ASSERT_EQ(InsertOrder(table, cursor, {1, "C1", "n", 1, {}}), 0);
  Orders->Close(cursor);
  Orders->Disconnect();
  Orders->Connect();
  int32_t objectID = 0, metadata = 0, mostUpdated = 0, locks = 0;
  Orders->Database->OpenTable("Orders", objectID, metadata, mostUpdated, locks);
  TVldPageManager& pages = *Orders->Database->GetPageManager();
  const struct {
    int32_t Page;
    uint16_t Type;
    uint8_t Compression;
  } files[] = {{metadata, dptTableMetaData, acaZLIB}, {mostUpdated, dptTableMostUpdated, acaNone}};
  for (const auto& f : files) {
    TVldInternalDBTransactedAccessFile file(pages, f.Type);
    file.OpenFile(f.Page);
    int32_t stored = 0, size = 0;
    uint8_t compression = 0;
    bool loaded = false;
    file.GetFileSize(Orders->Session.SessionID, stored, size, compression, loaded, true);
    EXPECT_EQ(compression, f.Compression) << f.Type;
    if (f.Compression == acaZLIB) {
      EXPECT_LT(stored, size);
    }
    if (f.Compression == acaNone) {
      // Five autoincrement values, then the change counter and record count.
      EXPECT_EQ(size, 4 + 5 * 8 + 8);
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      file.ReadFile(Orders->Session.SessionID, bytes.data(), size, true);
      EXPECT_EQ(LoadInt32LE(bytes.data()), 5);
      EXPECT_EQ(LoadInt32LE(bytes.data() + 48), 1);
    }
  }
}

TEST_F(DiskTable, DamagedHeaderDataIsRefusedAndRepairedOnRequest) {
  TTestCursor cursor;
  TVldTableData& table = Orders->Open(cursor);
  for (int32_t id : {1, 2, 3}) ASSERT_EQ(InsertOrder(table, cursor, {id, "C" + std::to_string(id), "n", 1, {}}), 0);
  Orders->Close(cursor);
  Orders->Disconnect();
  Orders->Connect();
  int32_t objectID = 0, metadata = 0, mostUpdated = 0, locks = 0;
  Orders->Database->OpenTable("Orders", objectID, metadata, mostUpdated, locks);
  {
    TVldInternalDBTransactedAccessFile file(*Orders->Database->GetPageManager(), dptTableMostUpdated);
    file.OpenFile(mostUpdated);
    std::vector<uint8_t> bytes(52, 0);
    StoreInt32LE(bytes.data(), 3);  // three values for five fields
    file.WriteFile(VldEngineSessionID, bytes.data(), 0, acaNone, 52);
    Orders->Database->GetPageManager()->ApplyChanges(VldEngineSessionID);
  }
  TTestCursor second;
  second.Session = &Orders->Session;
  second.TableName = "Orders";
  TVldTableData* stored = Orders->Database->FindOrCreateTableData(&second, "Orders");
  EXPECT_EQ(CodeOf([&] { stored->OpenTable(second); }), 20164);
  stored->RepairOnOpen = true;
  stored->OpenTable(second);
  second.Attach(*stored);
  EXPECT_EQ(stored->GetRecordCount(second), 3);
  second.CurrentIndexID = IndexIDOf(*stored, "PK_ID");
  EXPECT_EQ(WalkOrders(*stored, second).size(), 3u);
  stored->CloseTable(second);
}

// A repair made on opening, while the session is inside a transaction, must
// not write the session's other pending changes with it: they belong to the
// transaction, whose rollback has to take them back (and the repair with
// them), and whose commit keeps both.
class DiskTableRepairInTransaction : public DiskTable, public ::testing::WithParamInterface<bool> {};

TEST_P(DiskTableRepairInTransaction, LeavesTheTransactionsRowsToItsEnd) {
  const bool commit = GetParam();
  TTestCursor cursor;
  TVldTableData& orders = Orders->Open(cursor);
  for (int32_t id : {1, 2, 3}) ASSERT_EQ(InsertOrder(orders, cursor, {id, "C" + std::to_string(id), "n", 1, {}}), 0);
  Orders->Close(cursor);
  TTestCursor seq;
  seq.Session = &Orders->Session;
  seq.TableName = "Seq";
  {
    TVldFieldDefs fields;
    TVldFieldDef* id = fields.AddCreated();
    id->Name = "ID";
    id->SetFieldDefDataType(aftInteger, 0);
    TVldIndexDefs indexes;
    TVldConstraintDefs constraints;
    Orders->Database->FindOrCreateTableData(&seq, "Seq")->CreateTable(seq, fields, indexes, constraints);
  }
  Orders->Disconnect();
  Orders->Connect();
  int32_t objectID = 0, metadata = 0, mostUpdated = 0, locks = 0;
  Orders->Database->OpenTable("Orders", objectID, metadata, mostUpdated, locks);
  {
    TVldInternalDBTransactedAccessFile file(*Orders->Database->GetPageManager(), dptTableMostUpdated);
    file.OpenFile(mostUpdated);
    std::vector<uint8_t> bytes(52, 0);
    StoreInt32LE(bytes.data(), 3);  // three values for five fields: the repair must run
    file.WriteFile(VldEngineSessionID, bytes.data(), 0, acaNone, 52);
    Orders->Database->GetPageManager()->ApplyChanges(VldEngineSessionID);
  }

  Orders->Session.StartTransaction();
  TVldTableData* table = Orders->Database->FindOrCreateTableData(&seq, "Seq");
  table->OpenTable(seq);
  seq.Attach(*table);
  for (int32_t i = 1; i <= 3; ++i) {
    std::memset(seq.CurrentRecordBuffer, 0, static_cast<size_t>(seq.RecordBufferSize));
    SetInt(*table, seq.CurrentRecordBuffer, 0, i);
    ASSERT_TRUE(table->InsertRecord(seq));
  }
  TTestCursor second;
  second.Session = &Orders->Session;
  second.TableName = "Orders";
  TVldTableData* stored = Orders->Database->FindOrCreateTableData(&second, "Orders");
  stored->RepairOnOpen = true;
  stored->OpenTable(second);
  second.Attach(*stored);
  EXPECT_EQ(stored->GetRecordCount(second), 3);
  stored->CloseTable(second);
  if (commit) {
    Orders->Database->Commit(Orders->Session.SessionID, false);
    Orders->Session.Commit(false);
  } else {
    Orders->Session.Rollback();
    Orders->Database->Rollback(Orders->Session.SessionID);
  }
  const int64_t kept = commit ? 3 : 0;
  EXPECT_EQ(table->GetRecordCount(seq), kept);
  table->CloseTable(seq);

  Orders->Disconnect();
  Orders->Connect();
  table = Orders->Database->FindOrCreateTableData(&seq, "Seq");
  table->OpenTable(seq);
  seq.Attach(*table);
  EXPECT_EQ(table->GetRecordCount(seq), kept);
  table->CloseTable(seq);
  // Committed, the repair stays; rolled back, it went with the transaction
  // and the table still asks for one.
  TTestCursor third;
  third.Session = &Orders->Session;
  third.TableName = "Orders";
  TVldTableData* again = Orders->Database->FindOrCreateTableData(&third, "Orders");
  if (!commit) {
    EXPECT_EQ(CodeOf([&] { again->OpenTable(third); }), 20164);
    again->RepairOnOpen = true;
  }
  again->OpenTable(third);
  third.Attach(*again);
  EXPECT_EQ(again->GetRecordCount(third), 3);
  again->CloseTable(third);
}

INSTANTIATE_TEST_SUITE_P(RollbackOrCommit, DiskTableRepairInTransaction, ::testing::Bool());

// A temporary index is no part of what a transaction undoes: one made in
// the middle of a transaction takes every row written after it at once,
// as it took the rows before it when it was built, whether the transaction
// then commits or rolls back.
class DiskTableTemporaryIndexInTransaction : public DiskTable, public ::testing::WithParamInterface<bool> {};

TEST_P(DiskTableTemporaryIndexInTransaction, TakesTheRowsWrittenAfterIt) {
  const bool commit = GetParam();
  TTestCursor cursor;
  TVldTableData& orders = Orders->Open(cursor);
  ASSERT_EQ(InsertOrder(orders, cursor, {1, "C1", "n", 30, {}}), 0);
  Orders->Session.StartTransaction();
  // The rows before the index ask the table whether it has one.
  ASSERT_EQ(InsertOrder(orders, cursor, {2, "C2", "n", 20, {}}), 0);
  bool created = false;
  const std::string name = orders.FindOrCreateIndex(cursor, {"AMOUNT"}, {"ASC"}, {""}, created);
  ASSERT_TRUE(created);
  for (int32_t id : {3, 4}) ASSERT_EQ(InsertOrder(orders, cursor, {id, "C" + std::to_string(id), "n", 40.0 - 10 * id, {}}), 0);
  const auto byAmount = [&] {
    cursor.CurrentIndexID = IndexIDOf(orders, name);
    std::vector<int32_t> ids;
    for (const auto& [id, row] : WalkOrders(orders, cursor)) ids.push_back(row.ID);
    return ids;
  };
  EXPECT_EQ(byAmount(), (std::vector<int32_t>{4, 3, 2, 1}));
  if (commit) {
    Orders->Database->Commit(Orders->Session.SessionID, false);
    Orders->Session.Commit(false);
  } else {
    Orders->Session.Rollback();
    Orders->Database->Rollback(Orders->Session.SessionID);
  }
  EXPECT_EQ(byAmount(), commit ? (std::vector<int32_t>{4, 3, 2, 1}) : (std::vector<int32_t>{1}));
  ASSERT_EQ(InsertOrder(orders, cursor, {5, "C5", "n", 25, {}}), 0);
  EXPECT_EQ(byAmount(), commit ? (std::vector<int32_t>{4, 3, 2, 5, 1}) : (std::vector<int32_t>{5, 1}));
  Orders->Close(cursor);
}

INSTANTIATE_TEST_SUITE_P(RollbackOrCommit, DiskTableTemporaryIndexInTransaction, ::testing::Bool());

TEST_F(DiskTable, EmptyingRestartsAutoincrementsAndKeepsTheCounterGrowing) {
  Orders->Connect();
  TTestCursor cursor;
  cursor.Session = &Orders->Session;
  cursor.TableName = "Seq";
  TVldFieldDefs fields;
  TVldFieldDef* id = fields.AddCreated();
  id->Name = "ID";
  id->SetFieldDefDataType(aftAutoInc, 0);
  id->AutoincInitialValue = 100;
  TVldIndexDefs indexes;
  TVldConstraintDefs constraints;
  TVldTableData* table = Orders->Database->FindOrCreateTableData(&cursor, "Seq");
  table->CreateTable(cursor, fields, indexes, constraints);
  table->OpenTable(cursor);
  cursor.Attach(*table);
  std::vector<int32_t> drawn;
  for (int i = 0; i < 3; ++i) {
    std::memset(cursor.CurrentRecordBuffer, 0, static_cast<size_t>(cursor.RecordBufferSize));
    SetNullFlag(true, 0, cursor.CurrentRecordBuffer);
    table->GetFieldManager()->ApplyAutoincsToRecordBuffer(Orders->Session, cursor.CurrentRecordBuffer);
    drawn.push_back(GetInt(*table, cursor.Record(), 0));
    ASSERT_TRUE(table->InsertRecord(cursor));
  }
  const int32_t counter = table->GetRecordManager()->GetChangeCounter();
  table->CloseTable(cursor);
  table->EmptyTable(&cursor);
  table->OpenTable(cursor);
  EXPECT_EQ(table->GetRecordCount(cursor), 0);
  EXPECT_GT(table->GetRecordManager()->GetChangeCounter(), counter);
  std::memset(cursor.CurrentRecordBuffer, 0, static_cast<size_t>(cursor.RecordBufferSize));
  SetNullFlag(true, 0, cursor.CurrentRecordBuffer);
  table->GetFieldManager()->ApplyAutoincsToRecordBuffer(Orders->Session, cursor.CurrentRecordBuffer);
  EXPECT_EQ(GetInt(*table, cursor.Record(), 0), drawn.front());
  table->CloseTable(cursor);
}

TEST_F(DiskTable, RenamingAndDeletingChangeTheTableList) {
  TTestCursor cursor;
  TVldTableData& orders = Orders->Open(cursor);
  ASSERT_EQ(InsertOrder(orders, cursor, {1, "C1", "n", 1, std::vector<uint8_t>(9000, 1)}), 0);
  Orders->Close(cursor);
  TVldTableData& table = *Orders->Database->FindTableData("Orders");
  table.RenameTable("Sales", &cursor);
  std::vector<std::string> names;
  Orders->Database->GetTablesList(names);
  EXPECT_EQ(names, std::vector<std::string>{"Sales"});
  const int32_t pages = Orders->Database->GetDiskPageManager()->GetDbHeader().PageCount;
  cursor.TableName = "Sales";
  table.DeleteTable(&cursor, false);
  names.clear();
  Orders->Database->GetTablesList(names);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(Orders->Database->GetDiskPageManager()->HasUncommittedChanges(VldEngineSessionID));
  EXPECT_LE(Orders->Database->GetDiskPageManager()->GetDbHeader().PageCount, pages);
}

TEST_F(DiskTable, ExclusiveUseAndTheCursorsOfOneProcess) {
  TTestCursor shared;
  TVldTableData& table = Orders->Open(shared);
  TTestCursor exclusive;
  exclusive.Session = &Orders->Session;
  exclusive.TableName = "Orders";
  exclusive.Exclusive = true;
  EXPECT_EQ(CodeOf([&] { table.OpenTable(exclusive); }), 20242);
  Orders->Close(shared);
  table.OpenTable(exclusive);
  TTestCursor another;
  another.Session = &Orders->Session;
  another.TableName = "Orders";
  another.Exclusive = true;
  EXPECT_EQ(CodeOf([&] { table.OpenTable(another); }), 0);
  table.CloseTable(another);
  table.CloseTable(exclusive);
}

TEST_F(DiskTable, ARefusedInsertTakesBackItsBlobsAndARefusedRewriteKeepsTheOldRow) {
  TTestCursor cursor;
  TVldDiskTableData& table = static_cast<TVldDiskTableData&>(Orders->Open(cursor));
  const TOrderRow first{1, "C1", "n", 7, std::vector<uint8_t>(300, 1)};
  ASSERT_EQ(InsertOrder(table, cursor, first), 0);
  const auto blobPages = [&] {
    int pages = 0;
    table.GetBlobManager()->GetBlobPageIndex().ForEachEntry(Orders->Session.SessionID, [&](int32_t, int32_t) {
      ++pages;
      return true;
    });
    return pages;
  };
  const auto usedBytes = [&] {
    int64_t bytes = 0;
    table.GetBlobManager()->GetBlobPageIndex().ForEachEntry(Orders->Session.SessionID, [&](int32_t, int32_t Value) {
      bytes += Value;
      return true;
    });
    return bytes;
  };
  const int64_t before = usedBytes();
  // A store that is full refuses the row: the BLOB it stored goes again.
  uint8_t full[8];
  StoreInt32LE(full, table.GetRecordManager()->GetChangeCounter());
  StoreInt32LE(full + 4, static_cast<int32_t>(TVldDiskRecordManager::MaxRecordCount));
  int32_t offset = 0;
  table.GetDiskRecordManager()->LoadMostUpdated(full, 8, offset);
  EXPECT_EQ(InsertOrder(table, cursor, {2, "C2", "n", 7, std::vector<uint8_t>(500, 2)}), -1);
  EXPECT_EQ(usedBytes(), before);
  EXPECT_EQ(blobPages(), 1);
  table.LoadMostUpdated(Orders->Session.SessionID);
  EXPECT_EQ(table.GetRecordCount(cursor), 1);

  // A store that refuses the rewrite: the row, its index entries and its
  // BLOB stay as they were.
  RefusingRecords::RefuseNextUpdate = true;
  EXPECT_EQ(UpdateOrder(table, cursor, 1, {5, "C5", "m", 9, std::vector<uint8_t>(80, 5)}), -1);
  ASSERT_TRUE(FindOrder(table, cursor, 1));
  EXPECT_EQ(ReadOrder(table, cursor), first);
  EXPECT_FALSE(FindOrder(table, cursor, 5));
  cursor.CurrentIndexID = IndexIDOf(table, "IX_NAME");
  const auto byName = WalkOrders(table, cursor);
  ASSERT_EQ(byName.size(), 1u);
  EXPECT_EQ(byName[0].second, first);
  EXPECT_EQ(usedBytes(), before);
  Orders->Close(cursor);
}

TEST_F(DiskTable, RewritesThatKeepOrChangeKeysLeaveEveryIndexInStepWithTheRows) {
  TTestCursor cursor;
  TVldDiskTableData& table = static_cast<TVldDiskTableData&>(Orders->Open(cursor));
  std::map<int32_t, TOrderRow> rows;
  for (int32_t id = 1; id <= 6; ++id) {
    const TOrderRow row{id, "C" + std::to_string(id), "n" + std::to_string(id % 3), 10.0 * id, {}};
    ASSERT_EQ(InsertOrder(table, cursor, row), 0);
    rows[id] = row;
  }
  struct TCase {
    const char* What;
    int32_t ID;
    TOrderRow Row;
    bool Refused;   // the store refuses the rewrite
    int32_t Code;   // what the update answers
  };
  const TCase cases[] = {
      {"no key changes", 2, {2, "C2", "n2", 99, {}}, false, 0},
      {"no key changes, with a BLOB", 3, {3, "C3", "n0", 1, {1, 2, 3}}, false, 0},
      {"non-unique key only", 4, {4, "C4", "zz", 40, {}}, false, 0},
      {"unique key only", 5, {5, "C55", "n2", 50, {}}, false, 0},
      {"primary key only", 6, {16, "C6", "n0", 60, {}}, false, 0},
      {"every key", 1, {11, "C11", "aa", 1, {}}, false, 0},
      {"no key changes, refused", 2, {2, "C2", "n2", 7, {}}, true, -1},
      {"keys changed, refused", 4, {14, "C14", "bb", 4, {}}, true, -1},
      {"no key changes after a refusal", 4, {4, "C4", "zz", 41, {}}, false, 0},
      {"unique key taken by another row", 3, {3, "C4", "n0", 1, {}}, false, 30320},
  };
  const auto walk = [&](const char* Index) {
    cursor.CurrentIndexID = IndexIDOf(table, Index);
    std::vector<TOrderRow> seen;
    for (const auto& entry : WalkOrders(table, cursor)) seen.push_back(entry.second);
    cursor.CurrentIndexID = -1;
    return seen;
  };
  const auto ordered = [&](auto Less) {
    std::vector<TOrderRow> expected;
    for (const auto& entry : rows) expected.push_back(entry.second);
    std::stable_sort(expected.begin(), expected.end(), Less);
    return expected;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    RefusingRecords::RefuseNextUpdate = c.Refused;
    ASSERT_EQ(UpdateOrder(table, cursor, c.ID, c.Row), c.Code);
    RefusingRecords::RefuseNextUpdate = false;
    if (c.Code == 0) {
      rows.erase(c.ID);
      rows[c.Row.ID] = c.Row;
    }
    for (const auto& [id, row] : rows) {
      ASSERT_TRUE(FindOrder(table, cursor, id)) << id;
      EXPECT_EQ(ReadOrder(table, cursor), row);
    }
    EXPECT_EQ(walk("PK_ID"), ordered([](const TOrderRow& A, const TOrderRow& B) { return A.ID < B.ID; }));
    EXPECT_EQ(walk("UX_CODE"), ordered([](const TOrderRow& A, const TOrderRow& B) { return A.Code < B.Code; }));
    // Equal names keep the order of their records: compare as sets of rows
    // per name.
    auto byName = walk("IX_NAME");
    auto expected = ordered([](const TOrderRow& A, const TOrderRow& B) { return A.Name < B.Name; });
    const auto nameThenID = [](const TOrderRow& A, const TOrderRow& B) {
      return A.Name != B.Name ? A.Name < B.Name : A.ID < B.ID;
    };
    ASSERT_TRUE(std::is_sorted(byName.begin(), byName.end(),
                               [](const TOrderRow& A, const TOrderRow& B) { return A.Name < B.Name; }));
    std::sort(byName.begin(), byName.end(), nameThenID);
    std::sort(expected.begin(), expected.end(), nameThenID);
    EXPECT_EQ(byName, expected);
  }
  Orders->Close(cursor);
}

// --- two processes -------------------------------------------------------------------------------

// Runs Work in a child process that waits for a start byte first; the
// child's answer comes back through Result.
class Worker {
public:
  explicit Worker(const std::function<int()>& Work) {
    if (::pipe(Go) != 0 || ::pipe(Back) != 0) return;
    Pid = ::fork();
    if (Pid == 0) {
      ::close(Go[1]);
      ::close(Back[0]);
      char c;
      if (::read(Go[0], &c, 1) != 1) ::_exit(2);
      const auto answer = static_cast<unsigned char>(Work());
      (void)!::write(Back[1], &answer, 1);
      ::_exit(0);
    }
    ::close(Go[0]);
    ::close(Back[1]);
  }
  void Start() {
    const char c = 1;
    (void)!::write(Go[1], &c, 1);
  }
  int Result() {
    const int answer = platform::testing::ReadByteWithin(Back[0], platform::testing::kChildTimeoutMs);
    if (answer < 0) ::kill(Pid, SIGKILL);
    int status = 0;
    ::waitpid(Pid, &status, 0);
    ::close(Go[1]);
    ::close(Back[0]);
    return answer;
  }

private:
  int Go[2] = {-1, -1};
  int Back[2] = {-1, -1};
  pid_t Pid = -1;
};

// What a cursor of the other layers does around an insert in multi-user
// mode: the table's RW lock, the header data reloaded, the constraints
// checked, the row stored, the lock released.
int32_t InsertShared(TVldDiskTableData& Table, TTestCursor& Cursor, const TOrderRow& Row, bool InTransaction) {
  const int32_t session = CursorSessionID(&Cursor);
  const TVldLockType lock = InTransaction ? ltXIRW : ltRW;
  if (!Table.LockTable(session, lock, 2250, 40, false)) return -13;
  int32_t code = 0;
  try {
    Table.LoadMostUpdated(session);
    code = InsertOrder(Table, Cursor, Row);
  } catch (const EVldException& e) {
    code = e.GetNativeError();
  }
  if (!InTransaction) Table.UnlockTable(session, lock, false);
  return code;
}

TEST_P(DiskTableWithCache, TwoProcessesInsertIntoOneTableInMultiUserMode) {
  {
    TTestCursor cursor;
    Orders->Open(cursor);
    Orders->Close(cursor);
    Orders->Disconnect();
  }
  // Each writer reports its refusals through its exit status (below 200;
  // 200 and above name an error), so a longer run stays under that.
  const int rows = std::min(ModelRounds(40), 400);
  const auto writer = [&](int32_t First) {
    return [&, First]() -> int {
      DiskOrders mine(Orders->File, true);
      mine.CachePages = GetParam();
      mine.Made = true;
      TTestCursor cursor;
      TVldDiskTableData& table = static_cast<TVldDiskTableData&>(mine.Open(cursor));
      int refused = 0;
      for (int32_t i = 0; i < rows; ++i) {
        // Every fourth key is one that both writers try.
        const int32_t id = i % 4 == 0 ? 100000 + i : First + i;
        const int32_t code = InsertShared(table, cursor, {id, "C" + std::to_string(id) + "-" + std::to_string(First),
                                                          "n", 1, std::vector<uint8_t>(static_cast<size_t>(i * 13), 3)},
                                          false);
        if (code == 30319 || code == 30320) ++refused;
        else if (code != 0) return 200 + (code % 50);
      }
      mine.Close(cursor);
      return refused;
    };
  };
  Worker first(writer(0));
  Worker second(writer(10000));
  first.Start();
  second.Start();
  const int refusedFirst = first.Result();
  const int refusedSecond = second.Result();
  ASSERT_LT(refusedFirst, 200);
  ASSERT_LT(refusedSecond, 200);
  const int shared = (rows + 3) / 4;
  EXPECT_EQ(refusedFirst + refusedSecond, shared);

  TTestCursor cursor;
  Orders->Connect();
  TVldTableData& table = Orders->Open(cursor);
  cursor.CurrentIndexID = IndexIDOf(table, "PK_ID");
  std::set<int32_t> ids;
  for (const auto& [id, row] : WalkOrders(table, cursor)) {
    EXPECT_TRUE(ids.insert(row.ID).second) << row.ID;
    EXPECT_EQ(row.Photo.size(), static_cast<size_t>((row.ID % 10000) * 13)) << row.ID;
  }
  EXPECT_EQ(static_cast<int>(ids.size()), 2 * rows - shared);
  EXPECT_EQ(table.GetRecordCount(cursor), 2 * rows - shared);
  for (int32_t i = 0; i < rows; ++i) {
    if (i % 4 == 0) EXPECT_TRUE(ids.count(100000 + i)) << i;
    else EXPECT_TRUE(ids.count(i) && ids.count(10000 + i)) << i;
  }
  Orders->Close(cursor);
}

// The table's header data read when a table is opened is outdated as soon
// as another process commits: the first change made afterwards under the RW
// lock must see those commits (its key checks, its row count, its pages),
// not write over them.
TEST_P(DiskTableWithCache, TheFirstChangeAfterOpeningSeesWhatAnotherProcessCommittedMeanwhile) {
  {
    TTestCursor cursor;
    Orders->Open(cursor);
    Orders->Close(cursor);
    Orders->Disconnect();
  }
  DiskOrders late(Orders->File, true);
  late.CachePages = GetParam();
  late.Made = true;
  TTestCursor cursor;
  TVldDiskTableData& table = static_cast<TVldDiskTableData&>(late.Open(cursor));

  constexpr int32_t kCommitted = 30;
  platform::testing::HolderProcess writer;
  ASSERT_EQ(writer.Start([&]() -> int {
              DiskOrders mine(Orders->File, true);
              mine.CachePages = GetParam();
              mine.Made = true;
              TTestCursor other;
              TVldDiskTableData& held = static_cast<TVldDiskTableData&>(mine.Open(other));
              for (int32_t id = 1; id <= kCommitted; ++id)
                if (InsertShared(held, other, {id, "C" + std::to_string(id), "n", 1, std::vector<uint8_t>(300, 7)},
                                 false) != 0)
                  return 1;
              mine.Close(other);
              mine.Disconnect();
              return 0;
            }),
            0);
  writer.Kill();

  const int32_t duplicate = InsertShared(table, cursor, {7, "again", "n", 1, {}}, false);
  EXPECT_TRUE(duplicate == 30319 || duplicate == 30320) << duplicate;
  ASSERT_EQ(InsertShared(table, cursor, {kCommitted + 1, "late", "n", 1, {}}, false), 0);
  EXPECT_EQ(table.GetRecordCount(cursor), kCommitted + 1);
  cursor.CurrentIndexID = IndexIDOf(table, "PK_ID");
  const auto rows = WalkOrders(table, cursor);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kCommitted + 1));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].second.ID, static_cast<int32_t>(i + 1));
  EXPECT_EQ(rows[6].second.Code, "C7");
  late.Close(cursor);
}

TEST_P(DiskTableWithCache, AWriterKilledInsideATransactionLeavesOnlyWhatItCommitted) {
  {
    TTestCursor cursor;
    Orders->Open(cursor);
    Orders->Close(cursor);
    Orders->Disconnect();
  }
  platform::testing::HolderProcess writer;
  const int ready = writer.Start([&]() -> int {
    auto* mine = new DiskOrders(Orders->File, true);  // never freed: the process dies holding it
    mine->CachePages = GetParam();
    mine->Made = true;
    auto* cursor = new TTestCursor;
    TVldDiskTableData& table = static_cast<TVldDiskTableData&>(mine->Open(*cursor));
    for (int32_t id = 1; id <= 20; ++id)
      if (InsertShared(table, *cursor, {id, "C" + std::to_string(id), "n", 1, std::vector<uint8_t>(700, 1)}, false) != 0)
        return 1;
    mine->Session.StartTransaction();
    for (int32_t id = 21; id <= 30; ++id)
      if (InsertShared(table, *cursor, {id, "C" + std::to_string(id), "n", 1, std::vector<uint8_t>(700, 2)}, true) != 0)
        return 2;
    return 0;
  });
  ASSERT_EQ(ready, 0);
  writer.Kill();

  TTestCursor cursor;
  Orders->Connect();
  TVldTableData& table = Orders->Open(cursor);
  EXPECT_EQ(table.GetRecordCount(cursor), 20);
  cursor.CurrentIndexID = IndexIDOf(table, "PK_ID");
  const auto rows = WalkOrders(table, cursor);
  ASSERT_EQ(rows.size(), 20u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].second.ID, static_cast<int32_t>(i + 1));
    EXPECT_EQ(rows[i].second.Photo, std::vector<uint8_t>(700, 1));
  }
  // The file takes new rows after the dead writer.
  ASSERT_EQ(InsertOrder(table, cursor, {21, "C21", "n", 1, {}}), 0);
  Orders->Close(cursor);
}

// Counts the changes of the database file and its journal and notes which
// of them write the database header; kills its process before the change
// numbered KillAt.
class HeaderWatchingGate : public TVldFileWriteGate {
public:
  bool BeforeChange(const TVldDatabaseFile& File, TVldFileChange Change, int64_t Position, int64_t&,
                    const void*) override {
    if (++Seen == KillAt) ::raise(SIGKILL);
    if (Change == TVldFileChange::Write && Position == HeaderPosition && File.GetFileName() == DatabaseName)
      HeaderWrites.push_back(Seen);
    return true;
  }
  int64_t KillAt = 0;
  int64_t Seen = 0;
  int64_t HeaderPosition = -1;
  std::string DatabaseName;
  std::vector<int64_t> HeaderWrites;
};

// A writer killed after its commit overwrote pages but before the header
// says the commit is complete leaves a file that only its journal can put
// right; nobody else holds the header lock at that moment, so a reader in
// another process must not take those pages for committed ones.
TEST_P(DiskTableWithCache, AReaderNeverSeesTheCommitOfAWriterKilledBeforeItsEnd) {
  {
    TTestCursor cursor;
    TVldTableData& table = Orders->Open(cursor);
    for (int32_t id = 1; id <= 20; ++id)
      ASSERT_EQ(InsertOrder(table, cursor, {id, "C" + std::to_string(id), "n", 1, std::vector<uint8_t>(200, 1)}), 0);
    Orders->Close(cursor);
    Orders->Disconnect();
  }
  const TOrderRow late{99, "C99", "late", 1, std::vector<uint8_t>(9000, 2)};
  // Which change of that commit is its last header write, found on a copy.
  int64_t lastHeaderWrite = 0;
  {
    const std::string copy = Dir / "copy.vdb";
    std::filesystem::copy_file(Orders->File, copy);
    DiskOrders dry(copy, true);
    dry.CachePages = GetParam();
    dry.Made = true;
    TTestCursor cursor;
    TVldDiskTableData& table = static_cast<TVldDiskTableData&>(dry.Open(cursor));
    HeaderWatchingGate gate;
    gate.HeaderPosition = dry.Database->GetDiskPageManager()->GetHeaderPosition();
    gate.DatabaseName = copy;
    dry.Database->GetDiskPageManager()->SetWriteGate(&gate);
    ASSERT_EQ(InsertShared(table, cursor, late, false), 0);
    dry.Database->GetDiskPageManager()->SetWriteGate(nullptr);
    ASSERT_GE(gate.HeaderWrites.size(), 2u);
    lastHeaderWrite = gate.HeaderWrites.back();
    dry.Close(cursor);
  }

  DiskOrders reader(Orders->File, true);
  reader.CachePages = GetParam();
  reader.Made = true;
  TTestCursor cursor;
  TVldDiskTableData& table = static_cast<TVldDiskTableData&>(reader.Open(cursor));
  ASSERT_EQ(table.GetRecordCount(cursor), 20);

  platform::testing::HolderProcess writer;
  writer.Start([&]() -> int {
    auto* mine = new DiskOrders(Orders->File, true);  // never freed: the process dies holding it
    mine->CachePages = GetParam();
    mine->Made = true;
    auto* other = new TTestCursor;
    TVldDiskTableData& held = static_cast<TVldDiskTableData&>(mine->Open(*other));
    auto* gate = new HeaderWatchingGate;
    gate->KillAt = lastHeaderWrite;
    mine->Database->GetDiskPageManager()->SetWriteGate(gate);
    InsertShared(held, *other, late, false);
    return 1;  // not reached: the gate kills the process first
  });
  writer.Kill();

  EXPECT_EQ(table.GetRecordCount(cursor), 20);
  cursor.CurrentIndexID = IndexIDOf(table, "PK_ID");
  const auto rows = WalkOrders(table, cursor);
  ASSERT_EQ(rows.size(), 20u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].second.ID, static_cast<int32_t>(i + 1));
    EXPECT_EQ(rows[i].second.Photo, std::vector<uint8_t>(200, 1));
  }
  // And the file takes the row in a commit of its own afterwards.
  ASSERT_EQ(InsertShared(table, cursor, late, false), 0);
  EXPECT_EQ(table.GetRecordCount(cursor), 21);
  reader.Close(cursor);
}

// The counters of a table (its row count among them) are written once by
// a transaction's commit, not after each of its rows: a writer killed
// before each change of that commit in turn leaves the rows and the count
// of before it, or those of after it, never the rows of one with the count
// of the other. A rollback takes back the counters it kept in memory.
TEST_F(DiskTable, ATransactionsCountersCommitWithItsRowsWhereverItsWriterDies) {
  {
    TTestCursor cursor;
    TVldTableData& table = Orders->Open(cursor);
    for (int32_t id = 1; id <= 20; ++id) ASSERT_EQ(InsertOrder(table, cursor, {id, "C" + std::to_string(id), "n", 1, {}}), 0);
    Orders->Close(cursor);
    Orders->Disconnect();
  }
  std::vector<TOrderRow> before, after;
  for (int32_t id = 1; id <= 20; ++id) before.push_back({id, "C" + std::to_string(id), "n", 1, {}});
  for (int32_t id = 1; id <= 60; ++id)
    if (id > 20 || (id > 10 || id % 2 == 0))
      after.push_back({id, "C" + std::to_string(id), id == 12 ? "changed" : "n", id > 20 ? 2.0 : 1.0, {}});
  // Inserts, deletes and a rewrite in one transaction of a multi-user
  // writer (whose row changes reload the counters first).
  const auto change = [](DiskOrders& Db, TTestCursor& Cursor) {
    auto& table = static_cast<TVldDiskTableData&>(Db.Open(Cursor));
    Db.Session.StartTransaction();
    if (!table.LockTable(CursorSessionID(&Cursor), ltXIRW, 2250, 40, false)) return false;
    for (int32_t id = 21; id <= 60; ++id)
      if (InsertOrder(table, Cursor, {id, "C" + std::to_string(id), "n", 2, {}}) != 0) return false;
    for (int32_t id = 1; id <= 10; id += 2)
      if (!DeleteOrder(table, Cursor, id)) return false;
    return UpdateOrder(table, Cursor, 12, {12, "C12", "changed", 1, {}}) == 0;
  };
  const auto commit = [](DiskOrders& Db) {
    Db.Database->Commit(Db.Session.SessionID, false);
    Db.Session.Commit(false);
  };
  const auto state = [](const std::string& File) {
    DiskOrders reader(File, true);
    reader.Made = true;
    TTestCursor cursor;
    TVldTableData& table = reader.Open(cursor);
    const int64_t count = table.GetRecordCount(cursor);
    cursor.CurrentIndexID = IndexIDOf(table, "PK_ID");
    std::vector<TOrderRow> rows;
    for (auto& [id, row] : WalkOrders(table, cursor)) rows.push_back(row);
    reader.Close(cursor);
    return std::make_pair(count, rows);
  };

  // The changes of that commit, counted on a copy.
  int64_t changes = 0;
  {
    const std::string copy = Dir / "count.vdb";
    std::filesystem::copy_file(Orders->File, copy);
    DiskOrders dry(copy, true);
    dry.Made = true;
    FileCutGate gate;
    gate.Counting = false;
    TTestCursor cursor;
    ASSERT_TRUE(change(dry, cursor));
    dry.Database->GetDiskPageManager()->SetWriteGate(&gate);
    gate.Counting = true;
    commit(dry);
    gate.Counting = false;
    dry.Database->GetDiskPageManager()->SetWriteGate(nullptr);
    changes = gate.Seen;
    dry.Close(cursor);
    const auto [count, rows] = state(copy);
    EXPECT_EQ(count, static_cast<int64_t>(after.size()));
    EXPECT_TRUE(rows == after);
  }
  ASSERT_GT(changes, 2);
  for (int64_t cut = 1; cut <= changes; ++cut) {
    SCOPED_TRACE("killed before change " + std::to_string(cut) + " of " + std::to_string(changes));
    const std::string file = Dir / ("cut" + std::to_string(cut) + ".vdb");
    std::filesystem::copy_file(Orders->File, file);
    const int answer = platform::testing::RunInChild([&]() -> int {
      auto* mine = new DiskOrders(file, true);  // never freed: the process dies holding it
      mine->Made = true;
      auto* gate = new FileCutGate;
      gate->How = FileCutGate::Kill;
      gate->Counting = false;
      auto* cursor = new TTestCursor;
      if (!change(*mine, *cursor)) return 1;
      mine->Database->GetDiskPageManager()->SetWriteGate(gate);
      gate->CutAt = cut;
      gate->Counting = true;
      commit(*mine);
      return 2;  // not reached: the gate kills the process first
    });
    ASSERT_EQ(answer, -1) << "the writer was not killed";
    const auto [count, rows] = state(file);
    EXPECT_EQ(count, static_cast<int64_t>(rows.size()));
    EXPECT_TRUE(rows == before || rows == after) << rows.size() << " rows";
  }

  // Rolled back, the counters are those of before; committed, those of
  // after, also once reopened.
  {
    DiskOrders writer(Orders->File, true);
    writer.Made = true;
    TTestCursor cursor;
    ASSERT_TRUE(change(writer, cursor));
    writer.Session.Rollback();
    writer.Database->Rollback(writer.Session.SessionID);
    EXPECT_EQ(writer.Table().GetRecordCount(cursor), static_cast<int64_t>(before.size()));
    writer.Close(cursor);
  }
  EXPECT_TRUE(state(Orders->File) == std::make_pair(static_cast<int64_t>(before.size()), before));
  {
    DiskOrders writer(Orders->File, true);
    writer.Made = true;
    TTestCursor cursor;
    ASSERT_TRUE(change(writer, cursor));
    EXPECT_EQ(writer.Table().GetRecordCount(cursor), static_cast<int64_t>(after.size()));
    commit(writer);
    writer.Close(cursor);
  }
  EXPECT_TRUE(state(Orders->File) == std::make_pair(static_cast<int64_t>(after.size()), after));
}

// A transaction that empties whole record and index pages and fills new
// ones takes its new pages from the maps in runs and gives back, at its
// commit, the pages it released and those of a run it did not use, each
// group under one header lock. A writer killed before each change of that
// commit in turn leaves the rows of before or of after, and the file then
// takes a commit of many more rows that all read back: no page is counted
// free while a row or index entry is on it, nor handed out twice.
TEST_F(DiskTable, PagesTakenAndGivenBackInRunsSurviveAWriterKilledAnywhereInItsCommit) {
  const auto rowOf = [](int32_t id) {
    return TOrderRow{id, "C" + std::to_string(id), "name" + std::to_string(id % 7), 1.0 * (id % 997), {}};
  };
  {
    TTestCursor cursor;
    TVldTableData& table = Orders->Open(cursor);
    for (int32_t id = 1; id <= 300; ++id) ASSERT_EQ(InsertOrder(table, cursor, rowOf(id)), 0);
    Orders->Close(cursor);
    Orders->Disconnect();
  }
  std::vector<TOrderRow> before, after;
  for (int32_t id = 1; id <= 300; ++id) before.push_back(rowOf(id));
  for (int32_t id = 251; id <= 600; ++id) after.push_back(rowOf(id));
  const auto change = [&](DiskOrders& Db, TTestCursor& Cursor) {
    auto& table = static_cast<TVldDiskTableData&>(Db.Open(Cursor));
    Db.Session.StartTransaction();
    if (!table.LockTable(CursorSessionID(&Cursor), ltXIRW, 2250, 40, false)) return false;
    for (int32_t id = 1; id <= 250; ++id)
      if (!DeleteOrder(table, Cursor, id)) return false;
    for (int32_t id = 301; id <= 600; ++id)
      if (InsertOrder(table, Cursor, rowOf(id)) != 0) return false;
    return true;
  };
  const auto commit = [](DiskOrders& Db) {
    Db.Database->Commit(Db.Session.SessionID, false);
    Db.Session.Commit(false);
  };
  const auto rowsOf = [](TVldTableData& table, TTestCursor& Cursor) {
    std::vector<TOrderRow> rows;
    for (const char* index : {"PK_ID", "UX_CODE"}) {
      Cursor.CurrentIndexID = IndexIDOf(table, index);
      std::vector<TOrderRow> walked;
      for (auto& [id, row] : WalkOrders(table, Cursor)) walked.push_back(row);
      std::sort(walked.begin(), walked.end(), [](const TOrderRow& a, const TOrderRow& b) { return a.ID < b.ID; });
      if (rows.empty()) rows = walked;
      EXPECT_TRUE(walked == rows) << index;
    }
    EXPECT_EQ(table.GetRecordCount(Cursor), static_cast<int64_t>(rows.size()));
    return rows;
  };

  int64_t changes = 0;
  {
    const std::string copy = Dir / "count.vdb";
    std::filesystem::copy_file(Orders->File, copy);
    DiskOrders dry(copy, true);
    dry.Made = true;
    FileCutGate gate;
    gate.Counting = false;
    TTestCursor cursor;
    ASSERT_TRUE(change(dry, cursor));
    dry.Database->GetDiskPageManager()->SetWriteGate(&gate);
    gate.Counting = true;
    commit(dry);
    gate.Counting = false;
    dry.Database->GetDiskPageManager()->SetWriteGate(nullptr);
    changes = gate.Seen;
    EXPECT_TRUE(rowsOf(dry.Table(), cursor) == after);
    dry.Close(cursor);
  }
  ASSERT_GT(changes, 2);
  for (int64_t cut = 1; cut <= changes; ++cut) {
    SCOPED_TRACE("killed before change " + std::to_string(cut) + " of " + std::to_string(changes));
    const std::string file = Dir / ("cut" + std::to_string(cut) + ".vdb");
    std::filesystem::copy_file(Orders->File, file);
    const int answer = platform::testing::RunInChild([&]() -> int {
      auto* mine = new DiskOrders(file, true);  // never freed: the process dies holding it
      mine->Made = true;
      auto* gate = new FileCutGate;
      gate->How = FileCutGate::Kill;
      gate->Counting = false;
      auto* cursor = new TTestCursor;
      if (!change(*mine, *cursor)) return 1;
      mine->Database->GetDiskPageManager()->SetWriteGate(gate);
      gate->CutAt = cut;
      gate->Counting = true;
      commit(*mine);
      return 2;  // not reached: the gate kills the process first
    });
    ASSERT_EQ(answer, -1) << "the writer was not killed";
    DiskOrders next(file, true);
    next.Made = true;
    TTestCursor cursor;
    TVldTableData& table = next.Open(cursor);
    std::vector<TOrderRow> rows = rowsOf(table, cursor);
    ASSERT_TRUE(rows == before || rows == after) << rows.size() << " rows";
    next.Session.StartTransaction();
    for (int32_t id = 1001; id <= 1300; ++id) {
      ASSERT_EQ(InsertOrder(table, cursor, rowOf(id)), 0) << id;
      rows.push_back(rowOf(id));
    }
    commit(next);
    next.Close(cursor);
    next.Disconnect();
    DiskOrders reader(file, true);
    reader.Made = true;
    TTestCursor readerCursor;
    EXPECT_TRUE(rowsOf(reader.Open(readerCursor), readerCursor) == rows);
    reader.Close(readerCursor);
  }
}

// A file double whose reads of the database file fail from the FailAt-th
// on (counted from 1 while Counting), or at that one alone.
class FailingReadGate : public TVldFileWriteGate {
public:
  bool BeforeChange(const TVldDatabaseFile&, TVldFileChange, int64_t, int64_t&, const void*) override { return true; }
  bool BeforeRead(const TVldDatabaseFile&, int64_t, int64_t) override {
    if (!Counting) return true;
    ++Seen;
    if (FailAt > 0 && (Seen == FailAt || (!Once && Seen > FailAt))) {
      Failed = true;
      return false;
    }
    return true;
  }
  int64_t FailAt = 0;
  bool Once = true;
  bool Counting = true;
  int64_t Seen = 0;
  bool Failed = false;
};

// A table with BLOBs, whose run keeps the records it deletes, and one
// without, whose run keeps only the index keys and reads the records a part
// at a time: as one part, and a few records a part with the keys handed to
// the tree a few at a time.
struct TDeleteTable {
  const char* Name;
  bool Photos;
  size_t PartBytes;
  size_t Window;
};

class DiskTableDeletes : public DiskTable, public ::testing::WithParamInterface<TDeleteTable> {
protected:
  void SetUp() override {
    DiskTable::SetUp();
    Orders->Photos = GetParam().Photos;
    TVldDiskTableData::DeletePartBytes = GetParam().PartBytes;
    TVldBTreeRecordIndex::DeleteWindow = GetParam().Window;
  }
  void TearDown() override {
    TVldDiskTableData::DeletePartBytes = PartBytes;
    TVldBTreeRecordIndex::DeleteWindow = Window;
    DiskTable::TearDown();
  }
  const size_t PartBytes = TVldDiskTableData::DeletePartBytes;
  const size_t Window = TVldBTreeRecordIndex::DeleteWindow;
};

INSTANTIATE_TEST_SUITE_P(Tables, DiskTableDeletes,
                         ::testing::Values(TDeleteTable{"with_blobs", true, TVldDiskTableData::DeletePartBytes,
                                                        TVldBTreeRecordIndex::DeleteWindow},
                                           TDeleteTable{"without_blobs", false, TVldDiskTableData::DeletePartBytes,
                                                        TVldBTreeRecordIndex::DeleteWindow},
                                           TDeleteTable{"without_blobs_in_parts", false, 700, 9}),
                         [](const ::testing::TestParamInfo<TDeleteTable>& Info) {
                           return std::string(Info.param.Name);
                         });

// Deletes inside a transaction, of the found rows of a DELETE with WHERE
// as one run or row by row, that fail half-way, at each read of the file
// in turn (the cache holds four pages, so most pages are read again from
// the file). When the disk fails once, the run reports the failure, and
// every record still stored keeps all of its index entries while every
// record gone has none; rolled back, every row is back; committed, the file
// holds the rows the failed run left. When the disk fails for good, the
// rollback takes the whole run back.
TEST_P(DiskTableDeletes, DeletesFailingHalfWayLeaveTheIndexesInStepWithTheRecords) {
  const bool photos = GetParam().Photos;
  const auto rowOf = [photos](int32_t id) {
    std::vector<uint8_t> photo;
    if (photos && id % 10 == 0) photo.assign(static_cast<size_t>(300 + id), static_cast<uint8_t>(id));
    return TOrderRow{id, "C" + std::to_string(id * 7919 % 1000), "name" + std::to_string(id % 13), 1.0 * (id % 997),
                     photo};
  };
  constexpr int32_t kRows = 400;
  {
    TTestCursor cursor;
    TVldTableData& table = Orders->Open(cursor);
    for (int32_t id = 1; id <= kRows; ++id) ASSERT_EQ(InsertOrder(table, cursor, rowOf(id)), 0);
    // Without BLOBs, every index here takes a run of keys alone.
    ASSERT_EQ(table.HasBlobFields(), photos);
    for (const char* name : {"PK_ID", "UX_CODE", "IX_NAME"}) {
      auto* index = dynamic_cast<TVldBTreeRecordIndex*>(table.GetIndexManager()->OpenIndex(IndexIDOf(table, name)));
      ASSERT_TRUE(index);
      if (!photos) ASSERT_TRUE(index->DeletesByKey()) << name;
    }
    Orders->Close(cursor);
    Orders->Disconnect();
  }
  // Every index walks to the records of the store walk, each once.
  const auto rowsInStep = [](TVldTableData& Table, TTestCursor& Cursor) {
    Cursor.CurrentIndexID = -1;
    std::map<int32_t, TOrderRow> rows;
    std::set<std::pair<int32_t, int32_t>> stored;
    for (const auto& [id, row] : WalkOrders(Table, Cursor)) {
      rows[row.ID] = row;
      stored.insert({id.PageNo, id.ItemNo});
    }
    for (const char* index : {"PK_ID", "UX_CODE", "IX_NAME"}) {
      SCOPED_TRACE(index);
      Cursor.CurrentIndexID = IndexIDOf(Table, index);
      std::set<std::pair<int32_t, int32_t>> named;
      size_t entries = 0;
      for (const auto& [id, row] : WalkOrders(Table, Cursor)) {
        named.insert({id.PageNo, id.ItemNo});
        ++entries;
        EXPECT_EQ(rows.count(row.ID), 1u) << row.ID;
      }
      EXPECT_EQ(entries, named.size());
      EXPECT_TRUE(named == stored) << named.size() << " entries for " << stored.size() << " records";
    }
    Cursor.CurrentIndexID = -1;
    EXPECT_EQ(Table.GetRecordCount(Cursor), static_cast<int64_t>(rows.size()));
    return rows;
  };
  std::map<int32_t, TOrderRow> all;
  for (int32_t id = 1; id <= kRows; ++id) all[id] = rowOf(id);
  // The run: two rows of every three, in store order.
  const auto start = [&](DiskOrders& Db, TTestCursor& Cursor, std::vector<TVldPageItemID>& Run) {
    auto& table = static_cast<TVldDiskTableData&>(Db.Open(Cursor));
    Db.Session.StartTransaction();
    if (!table.LockTable(CursorSessionID(&Cursor), ltXIRW, 2250, 40, false)) return false;
    Cursor.CurrentIndexID = -1;
    Run.clear();
    for (const auto& [id, row] : WalkOrders(table, Cursor))
      if (row.ID % 3 != 0) Run.push_back(id);
    return true;
  };

  // The found rows deleted as one run, or one row at a time as a cursor
  // deletes its current row.
  const auto erase = [](DiskOrders& Db, TTestCursor& Cursor, const std::vector<TVldPageItemID>& Run, bool RowByRow) {
    if (!RowByRow) return Db.Table().DeleteFoundRecords(Cursor, Run.data(), Run.size());
    for (const TVldPageItemID& id : Run) {
      Cursor.CurrentIndexID = -1;
      Cursor.CurrentRecordID = id;
      Cursor.BeforeFirst = false;
      Cursor.AfterLast = false;
      if (Db.Table().GetRecordBuffer(Cursor, grmCurrent) != grrOK || !Db.Table().DeleteRecord(Cursor)) return false;
    }
    return true;
  };
  // How many reads of the file each way makes when nothing fails.
  const auto countReads = [&](bool RowByRow) -> int64_t {
    const std::string copy = Dir / (RowByRow ? "count-rows.vdb" : "count-run.vdb");
    std::filesystem::copy_file(Orders->File, copy);
    DiskOrders dry(copy, true);
    dry.Made = true;
    dry.CachePages = 4;
    TTestCursor cursor;
    std::vector<TVldPageItemID> run;
    EXPECT_TRUE(start(dry, cursor, run));
    FailingReadGate gate;
    dry.Database->GetDiskPageManager()->SetWriteGate(&gate);
    EXPECT_TRUE(erase(dry, cursor, run, RowByRow));
    dry.Database->GetDiskPageManager()->SetWriteGate(nullptr);
    EXPECT_EQ(rowsInStep(dry.Table(), cursor).size(), static_cast<size_t>(kRows / 3));
    dry.Session.Rollback();
    dry.Database->Rollback(dry.Session.SessionID);
    dry.Close(cursor);
    return gate.Seen;
  };
  const int64_t reads[2] = {countReads(false), countReads(true)};
  ASSERT_GT(reads[0], 8) << "the run must read pages again into the small cache";
  ASSERT_GT(reads[1], 8);

  struct Ending {
    const char* Name;
    bool RowByRow;
    bool Once;
    bool Commit;
  };
  const std::vector<Ending> endings = {{"a run, one read fails, rolled back", false, true, false},
                                       {"a run, one read fails, committed", false, true, true},
                                       {"a run, every read fails from there, rolled back", false, false, false},
                                       {"row by row, one read fails, rolled back", true, true, false},
                                       {"row by row, one read fails, committed", true, true, true}};
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.Name);
    // The endings of one way share its reads: each read fails in one of
    // them, in turn (every few reads, when there are many).
    const int64_t total = reads[ending.RowByRow ? 1 : 0];
    int64_t ways = 0, first = 1;
    for (const Ending& other : endings) {
      if (other.RowByRow != ending.RowByRow) continue;
      if (&other == &ending) first = 1 + ways;
      ++ways;
    }
    const int64_t stride = std::max<int64_t>(ways, total / 80 * ways);
    int64_t failures = 0;
    for (int64_t cut = first; cut <= total; cut += stride) {
      SCOPED_TRACE("read " + std::to_string(cut) + " of " + std::to_string(total) + " fails");
      const std::string file = Dir / ("cut" + std::to_string(cut) + "-" + std::to_string(&ending - endings.data()) + ".vdb");
      std::filesystem::copy_file(Orders->File, file);
      std::map<int32_t, TOrderRow> left = all;
      {
        DiskOrders db(file, true);
        db.Made = true;
        db.CachePages = 4;
        TTestCursor cursor;
        std::vector<TVldPageItemID> run;
        ASSERT_TRUE(start(db, cursor, run));
        FailingReadGate gate;
        gate.FailAt = cut;
        gate.Once = ending.Once;
        db.Database->GetDiskPageManager()->SetWriteGate(&gate);
        bool deleted = false;
        int32_t code = 0;
        try {
          deleted = erase(db, cursor, run, ending.RowByRow);
        } catch (const EVldException& e) {
          code = e.GetNativeError();
        }
        db.Database->GetDiskPageManager()->SetWriteGate(nullptr);
        ASSERT_TRUE(gate.Failed);
        if (ending.Once) {
          left = rowsInStep(db.Table(), cursor);
          if (::testing::Test::HasFailure()) return;
          for (const auto& [id, row] : left) EXPECT_EQ(row, all.at(id));
          for (int32_t id = 3; id <= kRows; id += 3) EXPECT_EQ(left.count(id), 1u) << id;
          // A run that reports success in spite of the failed read must
          // have done all of its work.
          if (deleted && code == 0)
            EXPECT_EQ(left.size(), static_cast<size_t>(kRows / 3)) << "a run reported as done left rows";
          else
            ++failures;
        } else {
          // Nothing can be mended while the disk fails: the rollback takes
          // the whole run back.
          if (!deleted || code != 0) ++failures;
        }
        if (ending.Commit) {
          db.Database->Commit(db.Session.SessionID, false);
          db.Session.Commit(false);
        } else {
          db.Session.Rollback();
          db.Database->Rollback(db.Session.SessionID);
          EXPECT_TRUE(rowsInStep(db.Table(), cursor) == all);
        }
        db.Close(cursor);
      }
      DiskOrders reader(file, true);
      reader.Made = true;
      TTestCursor cursor;
      EXPECT_TRUE(rowsInStep(reader.Open(cursor), cursor) == (ending.Commit ? left : all));
      reader.Close(cursor);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(failures, 0);
  }
}

// A cursor moved to a record it read earlier (as a data set does when it
// goes back to a bookmark after reading ahead) steps on from that record,
// whatever its record buffer holds meanwhile, in every index order and
// with a cache too small to keep the index's pages.
TEST_P(DiskTableWithCache, AStepAfterAJumpGoesOnFromTheRecordJumpedTo) {
  TTestCursor cursor;
  TVldTableData& table = Orders->Open(cursor);
  constexpr int32_t kRows = 1500;
  for (int32_t id = 1; id <= kRows; ++id) {
    TOrderRow row;
    row.ID = (id * 7919) % 2000 + 1;
    row.Code = "C" + std::to_string(id);
    row.Name = "name" + std::to_string(id % 9);
    row.Amount = id % 100;
    ASSERT_EQ(InsertOrder(table, cursor, row), 0) << id;
  }
  for (const char* index : {"PK_ID", "UX_CODE", "IX_NAME"}) {
    cursor.CurrentIndexID = IndexIDOf(table, index);
    const auto rows = WalkOrders(table, cursor);
    ASSERT_EQ(rows.size(), size_t{kRows}) << index;
    const size_t jumps[] = {0, 1, 750, kRows - 2, kRows - 1, 7, 751, 750, 5, 1200};
    for (const size_t to : jumps) {
      for (const bool forward : {true, false}) {
        cursor.CurrentRecordID = rows[to].first;
        cursor.BeforeFirst = cursor.AfterLast = false;
        // The buffer holds another record's bytes, or none.
        if (to % 2 == 0)
          std::memset(cursor.CurrentRecordBuffer, 0, static_cast<size_t>(cursor.RecordBufferSize));
        const bool inside = forward ? to + 1 < rows.size() : to > 0;
        const TVldGetRecordResult step = table.GetRecordBuffer(cursor, forward ? grmNext : grmPrior);
        ASSERT_EQ(step, inside ? grrOK : (forward ? grrEOF : grrBOF)) << index << " " << to << " " << forward;
        if (!inside) continue;
        const auto& expected = rows[forward ? to + 1 : to - 1];
        EXPECT_EQ(cursor.CurrentRecordID, expected.first) << index << " " << to << " " << forward;
        EXPECT_EQ(ReadOrder(table, cursor), expected.second) << index << " " << to << " " << forward;
      }
    }
  }
  // Going back a few records and on from there costs fewer pages than a
  // search of the record's entry from the root.
  cursor.CurrentIndexID = IndexIDOf(table, "PK_ID");
  const auto rows = WalkOrders(table, cursor);
  const TVldPageStatistics& statistics = Orders->Database->GetDiskPageManager()->GetStatistics();
  const auto fetchesOfStepFrom = [&](size_t from) {
    cursor.CurrentRecordID = rows[from].first;
    cursor.BeforeFirst = cursor.AfterLast = false;
    const int64_t before = statistics.Fetches;
    EXPECT_EQ(table.GetRecordBuffer(cursor, grmNext), grrOK);
    EXPECT_EQ(cursor.CurrentRecordID, rows[from + 1].first);
    return statistics.Fetches - before;
  };
  fetchesOfStepFrom(20);
  const int64_t back = fetchesOfStepFrom(19);
  fetchesOfStepFrom(20);
  const int64_t far = fetchesOfStepFrom(rows.size() - 20);
  EXPECT_LT(back, far);
  Orders->Close(cursor);
}

TEST_F(DiskTable, ReadsThatCannotHaveTheirLockAnswerErrorOrRaise) {
  {
    TTestCursor cursor;
    TVldTableData& table = Orders->Open(cursor);
    ASSERT_EQ(InsertOrder(table, cursor, {1, "C1", "n", 1, {}}), 0);
    Orders->Close(cursor);
    Orders->Disconnect();
  }
  DiskOrders reader(Orders->File, true);
  reader.Made = true;
  TTestCursor cursor;
  TVldDiskTableData& table = static_cast<TVldDiskTableData&>(reader.Open(cursor));
  // Another process writes: its RW lock keeps every S lock out.
  platform::testing::HolderProcess writer;
  ASSERT_EQ(writer.Start([&]() -> int {
              auto* mine = new DiskOrders(Orders->File, true);
              mine->Made = true;
              auto* other = new TTestCursor;
              TVldDiskTableData& held = static_cast<TVldDiskTableData&>(mine->Open(*other));
              return held.LockTable(CursorSessionID(other), ltRW, 10, 10, false) ? 0 : 1;
            }),
            0);
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  cursor.CurrentIndexID = IndexIDOf(table, "PK_ID");
  cursor.KeyFieldCount = 1;
  cursor.BeforeFirst = false;
  TTestExpression expression;
  const struct {
    const char* Read;
    std::function<void()> Call;
    int32_t Code;
  } cases[] = {
      {"Locate", [&] { table.Locate(cursor, &expression); }, 20214},
      {"FindKey", [&] { table.FindKey(cursor, scEqual); }, 20215},
      {"SetRecNo", [&] { table.SetRecNo(cursor, 1); }, 20216},
      {"GetRecNo", [&] { table.GetRecNo(cursor); }, 20217},
      {"InternalGetRecordCount", [&] { table.InternalGetRecordCount(cursor); }, 20218},
      {"InternalSetRecNo", [&] { table.InternalSetRecNo(cursor, 1); }, 20219},
      {"InternalGetRecNo", [&] { table.InternalGetRecNo(cursor); }, 20220},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeOf(c.Call), c.Code) << c.Read;
  EXPECT_EQ(table.GetRecordBuffer(cursor, grmNext), grrError);
  writer.Kill();
  EXPECT_EQ(table.GetRecordCount(cursor), 1);
  reader.Close(cursor);
}

// A unique index's rising keys go straight into the leaf the row before
// went to, without the root, while the table's change stamp shows that
// nothing but that row changed the table since. Each case changes the tree
// in the middle of such a run another way (through the same index, by a
// rollback, by another writer's commit) and then goes on appending: every
// row must stay in both unique indexes once, in key order, also reopened.
TEST_F(DiskTable, RisingAppendsNoticeEveryOtherChangeOfTheTreeUnderTheirRun) {
  const auto rowOf = [](int32_t id) {
    // Codes rise with the ids: the unique index on them appends as well.
    char code[16];
    std::snprintf(code, sizeof code, "C%08d", id);
    return TOrderRow{id, code, "name" + std::to_string(id % 7), 1.0 * (id % 997), {}};
  };
  // As the cursor layer adds a row: counters refreshed, then the keys
  // checked by the unique indexes' own inserts (Checked) or not at all.
  const auto append = [&](DiskOrders& Db, TTestCursor& Cursor, int32_t id, bool Checked = true) {
    TVldDiskTableData& table = Db.Table();
    table.RefreshMostUpdated(CursorSessionID(&Cursor));
    std::memset(Cursor.CurrentRecordBuffer, 0, static_cast<size_t>(Cursor.RecordBufferSize));
    FillOrder(table, Cursor, rowOf(id));
    if (!Checked) return table.InsertRecord(Cursor);
    const std::vector<int32_t> unique{IndexIDOf(table, "PK_ID"), IndexIDOf(table, "UX_CODE")};
    return table.InsertRecordCheckingUniqueness(Cursor, unique) == TVldDiskTableData::TInsertOutcome::Inserted;
  };
  const auto begin = [](DiskOrders& Db, TTestCursor& Cursor) {
    Db.Session.StartTransaction();
    return Db.Table().LockTable(CursorSessionID(&Cursor), ltXIRW, 2250, 40, false);
  };
  const auto commit = [](DiskOrders& Db) {
    Db.Database->Commit(Db.Session.SessionID, false);
    Db.Session.Commit(false);
  };
  const auto check = [&](DiskOrders& Db, TTestCursor& Cursor, const std::set<int32_t>& Ids) {
    TVldDiskTableData& table = Db.Table();
    table.RefreshMostUpdated(CursorSessionID(&Cursor));
    const std::vector<int32_t> expected(Ids.begin(), Ids.end());
    for (const char* index : {"PK_ID", "UX_CODE"}) {
      Cursor.CurrentIndexID = IndexIDOf(table, index);
      std::vector<int32_t> walked;
      for (const auto& [id, row] : WalkOrders(table, Cursor)) walked.push_back(row.ID);
      EXPECT_EQ(walked, expected) << index;
    }
    for (const int32_t id : Ids) ASSERT_TRUE(FindOrder(table, Cursor, id)) << id;
    EXPECT_EQ(table.GetRecordCount(Cursor), static_cast<int64_t>(Ids.size()));
  };
  enum Change { kMiddleInsert, kUncheckedSplit, kDeleteHighest, kRollback, kOtherWriter };
  const struct {
    const char* Name;
    Change What;
  } cases[] = {
      {"a key into the middle of the last leaf through the same index", kMiddleInsert},
      {"the last leaf split by inserts that do not check their keys", kUncheckedSplit},
      {"the highest rows deleted, their leaves merged away", kDeleteHighest},
      {"the rows since the commit rolled back, the leaves they split off with them", kRollback},
      {"another writer's rows committed on top", kOtherWriter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = Dir / ("run" + std::to_string(&c - cases) + ".vdb");
    DiskOrders own(file, true);
    own.Create();
    TTestCursor cursor;
    own.Open(cursor);
    std::set<int32_t> ids, committed;
    int32_t next = 10;  // ids step by 10: room for keys between them
    const auto appendRun = [&](int32_t Count) {
      for (int32_t i = 0; i < Count; ++i, next += 10) {
        ASSERT_TRUE(append(own, cursor, next)) << next;
        ids.insert(next);
      }
    };
    ASSERT_TRUE(begin(own, cursor));
    appendRun(900);
    commit(own);
    committed = ids;
    ASSERT_TRUE(begin(own, cursor));
    appendRun(400);  // leaves split off within the transaction
    switch (c.What) {
      case kMiddleInsert:
        ASSERT_TRUE(append(own, cursor, next - 155));
        ids.insert(next - 155);
        break;
      case kUncheckedSplit:
        for (int32_t id = next - 600; id < next; id += 10)
          for (int32_t k = 1; k <= 9; ++k) {
            ASSERT_TRUE(append(own, cursor, id + k, false)) << id + k;
            ids.insert(id + k);
          }
        break;
      case kDeleteHighest:
        for (int32_t i = 0; i < 600; ++i) {
          const int32_t highest = *ids.rbegin();
          ASSERT_TRUE(DeleteOrder(own.Table(), cursor, highest)) << highest;
          ids.erase(highest);
        }
        break;
      case kRollback:
        own.Session.Rollback();
        own.Database->Rollback(own.Session.SessionID);
        ids = committed;
        ASSERT_TRUE(begin(own, cursor));
        break;
      case kOtherWriter: {
        commit(own);
        DiskOrders other(file, true);
        other.Made = true;
        TTestCursor otherCursor;
        other.Open(otherCursor);
        ASSERT_TRUE(begin(other, otherCursor));
        for (int32_t i = 0; i < 400; ++i, next += 10) {
          ASSERT_TRUE(append(other, otherCursor, next)) << next;
          ids.insert(next);
        }
        commit(other);
        other.Close(otherCursor);
        ASSERT_TRUE(begin(own, cursor));
        break;
      }
    }
    appendRun(700);
    commit(own);
    check(own, cursor, ids);
    own.Close(cursor);
    own.Reopen();
    TTestCursor reopened;
    own.Open(reopened);
    check(own, reopened, ids);
    own.Close(reopened);
  }
}


// A table rebuilt beside the old one takes its place in a commit that is
// flushed although the commits before it (the new table's) were not, after
// a flush of what those left: after a power loss at any point of the swap,
// the table is the old one or the new one, whole, and once the swap
// returned, the new one.
TEST_F(DiskTable, ARebuiltTableIsTheOldOrTheNewOneAfterAPowerLoss) {
  const auto row = [](int32_t Id, size_t Size) {
    return TOrderRow{Id, "C" + std::to_string(Id), "n", double(Id), std::vector<uint8_t>(Size, uint8_t(Id))};
  };
  std::map<int32_t, TOrderRow> oldRows, newRows;
  {
    TTestCursor cursor;
    TVldTableData& table = Orders->Open(cursor);
    for (int32_t id = 1; id <= 20; ++id) {
      oldRows[id] = row(id, id % 5 == 0 ? 3000 : 40);
      ASSERT_EQ(InsertOrder(table, cursor, oldRows[id]), 0);
    }
    Orders->Close(cursor);
  }
  testing::PowerLossDisk disk;
  Orders->Database->GetDiskPageManager()->SetWriteGate(&disk);
  {
    TTestCursor cursor;
    cursor.Session = &Orders->Session;
    cursor.TableName = "Rebuilt";
    TVldTableData* table = Orders->Database->FindOrCreateTableData(&cursor, "Rebuilt");
    TVldFieldDefs fields;
    TVldIndexDefs indexes;
    TVldConstraintDefs constraints;
    MakeOrdersDefs("Rebuilt", fields, indexes, constraints);
    table->CreateTable(cursor, fields, indexes, constraints);
    table->OpenTable(cursor);
    cursor.Attach(*table);
    for (int32_t id = 101; id <= 130; ++id) {
      newRows[id] = row(id, id % 4 == 0 ? 2500 : 60);
      ASSERT_EQ(InsertOrder(*table, cursor, newRows[id]), 0);
    }
    table->CloseTable(cursor);
  }
  const size_t called = disk.Now();
  {
    TTestCursor cursor;
    cursor.Session = &Orders->Session;
    cursor.TableName = "Orders";
    Orders->Table().ReplaceTable("Rebuilt", &cursor);
  }
  const size_t returned = disk.Now();
  EXPECT_FALSE(Orders->Database->GetDiskPageManager()->GetFlushWrites()) << "the flush setting stays as it was";
  Orders->Disconnect();
  ASSERT_GT(returned, called + 10);

  std::mt19937 random(6302);
  std::vector<size_t> points;
  // The swap's first change is the flush of what the rebuilt table's
  // commits left.
  for (size_t p = called + 1; p <= returned; ++p) points.push_back(p);
  for (int32_t i = 0; i < 40; ++i) points.push_back(called + 1 + random() % (returned - called));
  const std::string image = Dir / "image";
  int32_t sawOld = 0, sawNew = 0;
  disk.ForEachImage(points, random, [&](size_t point, const testing::PowerLossDisk::Image& files) {
    SCOPED_TRACE(::testing::Message() << "power lost after change " << point << " (swap called at " << called
                                      << ", returned at " << returned << ")");
    std::error_code ignored;
    std::filesystem::remove_all(image, ignored);
    std::filesystem::create_directories(image);
    for (const auto& [file, bytes] : files)
      std::ofstream(image + "/" + file, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    try {
      DiskOrders opened(image + "/orders.vdb");
      opened.Made = true;
      TTestCursor cursor;
      TVldTableData& table = opened.Open(cursor);
      cursor.CurrentIndexID = IndexIDOf(table, "PK_ID");
      std::map<int32_t, TOrderRow> stored;
      for (const auto& [rid, r] : WalkOrders(table, cursor)) stored[r.ID] = r;
      opened.Close(cursor);
      const bool isNew = stored == newRows;
      EXPECT_TRUE(isNew || (stored == oldRows && point < returned)) << stored.size() << " rows";
      ++(isNew ? sawNew : sawOld);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the image does not open: " << e.what();
    }
  });
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

}  // namespace
}  // namespace valdrin
