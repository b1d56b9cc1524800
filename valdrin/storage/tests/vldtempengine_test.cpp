// The temporary engine: append-only tables against the Orders model, records
// and index pages that spill to temporary files under a small memory limit
// and read back unchanged, tables kept in memory that make no file, and
// BLOB values in the table's BLOB file.

#include "valdrin/storage/vldtempengine.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/storage/tests/vldordersmodel.h"
#include "valdrin/storage/tests/vldtesttable.h"

namespace valdrin {
namespace {

using namespace testing;

// Temporary files this process holds open (they have no name any more).
int OpenTemporaryFiles() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target).find("/VLD") != std::string::npos) ++count;
  }
  closedir(dir);
  return count;
}

class TemporaryOrders : public TOrdersEngine {
public:
  explicit TemporaryOrders(bool InMemory) : InMemory(InMemory) { Database.ConnectSession(Session); }
  ~TemporaryOrders() override { Database.DisconnectSession(Session); }

  TVldTableData& Open(TTestCursor& Cursor) override {
    Cursor.Session = &Session;
    Cursor.TableName = "Orders";
    Cursor.InMemoryTemporaryStorage = InMemory;
    TVldTableData* table = Database.FindOrCreateTableData(&Cursor, "Orders");
    if (!Made) {
      TVldFieldDefs fields;
      TVldIndexDefs indexes;
      TVldConstraintDefs constraints;
      MakeOrdersDefs("Orders", fields, indexes, constraints);
      table->CreateTable(Cursor, fields, indexes, constraints);
      Made = true;
    }
    table->OpenTable(Cursor);
    Cursor.Attach(*table);
    return *table;
  }
  void Close(TTestCursor& Cursor) override { Database.FindTableData("Orders")->CloseTable(Cursor); }
  bool AppendOnly() const override { return true; }

  TVldTemporaryTableData& Table() { return *static_cast<TVldTemporaryTableData*>(Database.FindTableData("Orders")); }

  TVldTemporaryDatabaseData Database;
  TTestSession Session;
  bool InMemory;
  bool Made = false;
};

class TemporaryTable : public ::testing::Test {
protected:
  void TearDown() override { VldTemporaryMemoryLimit = 0; }
};

TEST_F(TemporaryTable, AppendedRowsAgreeWithTheModel) {
  TemporaryOrders orders(false);
  TOrdersModel model(orders, 99);
  model.Run(ModelRounds(300), 0);
  EXPECT_GT(model.Rows.size(), 50u);
}

TEST_F(TemporaryTable, RecordsAndIndexPagesSpillUnderASmallLimitAndReadBackUnchanged) {
  // Room for about 16 records in memory and no index page at all.
  VldTemporaryMemoryLimit = 16 * 80;
  TemporaryOrders orders(false);
  TOrdersModel model(orders, 5);
  model.Run(ModelRounds(400), 0);
  TVldTemporaryTableData& table = orders.Table();
  EXPECT_TRUE(table.GetTemporaryRecordManager()->GetHasSpillFile());
  EXPECT_LT(table.GetTemporaryRecordManager()->GetMemoryLimit(), 30);
  EXPECT_EQ(table.GetTemporaryPageManager()->GetMemoryPageLimit(), 0);
  EXPECT_TRUE(table.GetTemporaryPageManager()->GetHasSpillFile());
  EXPECT_GT(model.Rows.size(), 100u);
}

TEST_F(TemporaryTable, ATableKeptInMemoryMakesNoFile) {
  VldTemporaryMemoryLimit = 16 * 80;
  const int before = OpenTemporaryFiles();
  TemporaryOrders orders(true);
  TOrdersModel model(orders, 6);
  model.Run(ModelRounds(300), 0);
  EXPECT_FALSE(orders.Table().GetTemporaryRecordManager()->GetHasSpillFile());
  EXPECT_FALSE(orders.Table().GetTemporaryPageManager()->GetHasSpillFile());
  EXPECT_EQ(OpenTemporaryFiles(), before);
}

TEST_F(TemporaryTable, SpillFilesGoWithTheTable) {
  VldTemporaryMemoryLimit = 16 * 80;
  const int before = OpenTemporaryFiles();
  {
    TemporaryOrders orders(false);
    TOrdersModel model(orders, 8);
    model.Run(60, 0);
    EXPECT_GT(OpenTemporaryFiles(), before);
    orders.Table().EmptyTable(nullptr);
    EXPECT_FALSE(orders.Table().GetTemporaryRecordManager()->GetHasSpillFile());
  }
  EXPECT_EQ(OpenTemporaryFiles(), before);
}

TEST_F(TemporaryTable, RowsAreNeverRewrittenOrDeleted) {
  TemporaryOrders orders(false);
  TTestCursor cursor;
  TVldTableData& table = orders.Open(cursor);
  for (int32_t id : {1, 2, 3}) ASSERT_EQ(InsertOrder(table, cursor, {id, "C" + std::to_string(id), "n", 1, {}}), 0);
  ASSERT_TRUE(FindOrder(table, cursor, 2));
  EXPECT_FALSE(table.DeleteRecord(cursor));
  EXPECT_FALSE(table.UpdateRecord(cursor));
  EXPECT_EQ(table.GetRecordCount(cursor), 3);
  for (const int64_t recNo : {int64_t{0}, int64_t{1}}) {
    table.InternalSetRecNo(cursor, recNo);
    EXPECT_EQ(TVldTemporaryRecordManager::RecordNumber(cursor.CurrentRecordID), 0);
    EXPECT_EQ(table.InternalGetRecNo(cursor), 1);
  }
  // Appends move the change counter, so other views see them.
  const int32_t counter = table.GetRecordManager()->GetChangeCounter();
  ASSERT_EQ(InsertOrder(table, cursor, {4, "C4", "n", 1, {}}), 0);
  EXPECT_GT(table.GetRecordManager()->GetChangeCounter(), counter);
  orders.Close(cursor);
}

// Appends leave their index pages uncommitted; what each reader must see
// decides when they are committed.
TEST_F(TemporaryTable, AppendedRowsAreSeenByEveryReaderWithoutACommitPerRow) {
  TemporaryOrders orders(true);
  TTestCursor writer;
  TVldTableData& table = orders.Open(writer);
  TVldTemporaryTableData& temporary = orders.Table();
  const int32_t writerSession = CursorSessionID(&writer);
  int32_t next = 1;
  const auto append = [&](int32_t rows) {
    for (int32_t i = 0; i < rows; ++i, ++next)
      ASSERT_EQ(InsertOrder(table, writer, {next * 7 % 1009, "C" + std::to_string(next), "n", 1, {}}), 0);
  };
  const auto findAll = [&](TTestCursor& cursor) {
    for (int32_t i = 1; i < next; ++i)
      if (!FindOrder(table, cursor, i * 7 % 1009)) return i;
    return 0;
  };

  // The writer's own cursor reads its rows at once, before any commit.
  append(20);
  EXPECT_TRUE(temporary.GetHasPendingCommit());
  EXPECT_EQ(findAll(writer), 0);
  EXPECT_TRUE(temporary.GetHasPendingCommit());

  // Many rows in random key order: what waits stays bounded.
  append(900);
  const TVldSessionPageInfo* info = temporary.GetPageManager()->GetSessionInfo(writerSession);
  ASSERT_NE(info, nullptr);
  EXPECT_LE(info->PrivatePages->GetCount(), 64);

  // A reader under another session number (the temporary database numbers
  // its sessions alike; one that did not must still see every row).
  TTestSession otherSession;
  orders.Database.ConnectSession(otherSession);
  otherSession.SessionID = writerSession + 1;
  {
    TTestCursor reader;
    reader.Session = &otherSession;
    reader.TableName = "Orders";
    table.OpenTable(reader);
    reader.Attach(table);
    EXPECT_FALSE(temporary.GetHasPendingCommit());
    EXPECT_EQ(findAll(reader), 0);
    table.CloseTable(reader);
  }
  orders.Database.DisconnectSession(otherSession);

  // A rollback of the writer's session keeps what it appended outside a
  // transaction; rows appended inside one are read by it, uncommitted.
  append(30);
  EXPECT_TRUE(temporary.GetHasPendingCommit());
  table.CancelChanges(writerSession, false);
  EXPECT_FALSE(temporary.GetHasPendingCommit());
  EXPECT_EQ(findAll(writer), 0);
  orders.Session.StartTransaction();
  append(5);
  EXPECT_FALSE(temporary.GetHasPendingCommit());
  EXPECT_EQ(findAll(writer), 0);
  orders.Session.Commit(false);
  table.ApplyChanges(writerSession, false);
  EXPECT_EQ(table.GetRecordCount(writer), next - 1);
  orders.Close(writer);
}

TEST_F(TemporaryTable, BlobValuesLiveInTheBlobFileAlsoAfterEmptying) {
  TemporaryOrders orders(false);
  TTestCursor cursor;
  TVldTableData& table = orders.Open(cursor);
  const TOrderRow row{1, "C1", "n", 1, std::vector<uint8_t>(5000, 9)};
  ASSERT_EQ(InsertOrder(table, cursor, row), 0);
  ASSERT_TRUE(FindOrder(table, cursor, 1));
  EXPECT_EQ(ReadOrder(table, cursor), row);
  TVldPartialTemporaryBLOBDescriptor header;
  std::vector<uint8_t> stored;
  table.GetDirectBlobData(cursor, kPhoto, cursor.CurrentRecordBuffer, header, stored);
  EXPECT_EQ(header.UncompressedSize, 5000);
  EXPECT_EQ(header.StoredSize, static_cast<int64_t>(stored.size()));
  table.EmptyTable(&cursor);
  ASSERT_EQ(InsertOrder(table, cursor, row), 0);
  ASSERT_TRUE(FindOrder(table, cursor, 1));
  EXPECT_EQ(ReadOrder(table, cursor), row);
  orders.Close(cursor);
}

// Records keep their bytes through every growth of the memory that holds
// them, and past the memory share into the spill file.
// Also with room reserved ahead of the records: before the first, among
// them, more than the limit allows, fewer than are held, and once records
// have spilled.
TEST_F(TemporaryTable, RecordsReadBackAfterTheirMemoryGrew) {
  struct TCase {
    bool InMemory;
    int64_t Limit;
    int32_t GrowthStep;
    int64_t ReserveAt = -1;  // after this many records
    int64_t Reserve = 0;
  } cases[] = {{true, 0, 1},
               {true, 0, 0},
               {false, 0, 7},
               {false, 24 * 100, 3},
               {true, 0, 1, 0, 2500},
               {true, 0, 5, 1000, 500},
               {true, 0, 5, 1000, 100000},
               {false, 0, 7, 10, 3000},
               {false, 24 * 100, 3, 0, 5000},
               {false, 24 * 100, 3, 150, 5000}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.InMemory << " " << c.Limit << " " << c.ReserveAt << " " << c.Reserve);
    VldTemporaryMemoryLimit = c.Limit;
    TVldTemporaryRecordManager records(24, 10, c.GrowthStep, c.InMemory);
    std::vector<uint8_t> record(24), read(24);
    for (int64_t n = 0; n < 3000; ++n) {
      if (n == c.ReserveAt) records.ReserveRecords(c.Reserve);
      for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(n * 31 + static_cast<int64_t>(i));
      TVldPageItemID id;
      ASSERT_TRUE(records.AddRecord(VldEngineSessionID, record.data(), id));
      ASSERT_EQ(TVldTemporaryRecordManager::RecordNumber(id), n);
    }
    for (int64_t n = 0; n < 3000; n += 7) {
      records.ReadRecord(read.data(), n);
      for (size_t i = 0; i < read.size(); ++i)
        ASSERT_EQ(read[i], static_cast<uint8_t>(n * 31 + static_cast<int64_t>(i))) << n << " " << c.GrowthStep;
    }
    EXPECT_EQ(records.GetHasSpillFile(), c.Limit > 0 && !c.InMemory);
  }
}

// The memory of a table that went (or was emptied) serves the tables made
// after it: each still reads back exactly its own records, tables alive at
// once never share their memory, and a table under a memory limit spills
// past its limit however large the memory it was handed.
TEST_F(TemporaryTable, TablesMadeOneAfterAnotherKeepTheirOwnRecordsAndLimits) {
  struct TCase {
    int32_t RecordSize;
    int64_t Rows;
    bool InMemory;
    int64_t LimitRows;  // 0: the default share of memory
    bool KeepAlive;     // stays while the later tables are made
    bool EmptyAndRefill;
  } cases[] = {
      {24, 40000, true, 0, false, false},   {24, 3000, false, 100, false, false}, {40, 5000, true, 0, true, false},
      {16, 20000, true, 0, false, true},    {24, 60000, true, 0, true, false},   {8, 500, false, 50, true, true},
      {24, 1000, true, 0, true, false},     {100, 9000, false, 0, false, false}, {24, 70000, true, 0, true, true},
  };
  const auto byteOf = [](size_t Table, int64_t Row, size_t I, int Round) {
    return static_cast<uint8_t>(Table * 101 + static_cast<size_t>(Row) * 31 + I * 7 + static_cast<size_t>(Round) * 13);
  };
  struct TAlive {
    std::unique_ptr<TVldTemporaryRecordManager> Records;
    size_t Table;
    int Round;
  };
  std::vector<TAlive> alive;
  const auto check = [&](const TAlive& Alive) {
    const TCase& c = cases[Alive.Table];
    std::vector<uint8_t> read(static_cast<size_t>(c.RecordSize));
    for (int64_t n = 0; n < c.Rows; n += 3) {
      Alive.Records->ReadRecord(read.data(), n);
      for (size_t i = 0; i < read.size(); ++i)
        ASSERT_EQ(read[i], byteOf(Alive.Table, n, i, Alive.Round)) << "table " << Alive.Table << " row " << n;
    }
    EXPECT_EQ(Alive.Records->GetHasSpillFile(), c.LimitRows > 0 && !c.InMemory) << "table " << Alive.Table;
  };
  for (size_t t = 0; t < std::size(cases); ++t) {
    const TCase& c = cases[t];
    VldTemporaryMemoryLimit = c.LimitRows * c.RecordSize;
    TAlive made{std::make_unique<TVldTemporaryRecordManager>(c.RecordSize, 10, 1, c.InMemory), t, 0};
    VldTemporaryMemoryLimit = 0;
    std::vector<uint8_t> record(static_cast<size_t>(c.RecordSize));
    for (int round = 0; round < (c.EmptyAndRefill ? 2 : 1); ++round) {
      if (round > 0) made.Records->Empty(VldEngineSessionID);
      made.Round = round;
      for (int64_t n = 0; n < c.Rows; ++n) {
        for (size_t i = 0; i < record.size(); ++i) record[i] = byteOf(t, n, i, round);
        TVldPageItemID id;
        ASSERT_TRUE(made.Records->AddRecord(VldEngineSessionID, record.data(), id));
        ASSERT_EQ(TVldTemporaryRecordManager::RecordNumber(id), n);
      }
    }
    check(made);
    if (c.KeepAlive) alive.push_back(std::move(made));
  }
  for (const TAlive& table : alive) check(table);
}

// One table's records appended to another's in one copy: the target then
// holds its own records followed by the source's in their order, and
// takes further rows after them; where the copy is refused (another record
// size, a record of either in the spill file, the target's share passed)
// the target is left exactly as it was. A source about to go, offered to
// be taken, hands its block over to an empty target and is left empty,
// taking rows again afterwards; any other source keeps its records.
TEST_F(TemporaryTable, RecordsOfAnotherTableAreAppendedWholeOrNotAtAll) {
  struct TCase {
    int32_t TargetSize, SourceSize;
    int64_t TargetRows, SourceRows;
    bool InMemory;
    int64_t LimitRows;  // of both; 0: the default share of memory
    bool Appended;
  } cases[] = {
      {24, 24, 0, 5000, true, 0, true},    {24, 24, 1000, 3000, true, 0, true}, {24, 24, 100, 0, true, 0, true},
      {24, 24, 0, 0, false, 0, true},      {24, 24, 10, 50, false, 100, true},  {24, 24, 60, 40, false, 100, true},
      {24, 24, 80, 50, false, 100, false}, {24, 24, 10, 150, false, 100, false}, {24, 24, 150, 10, false, 100, false},
      {24, 16, 10, 50, true, 0, false},    {16, 24, 0, 50, true, 0, false},
  };
  const auto byteOf = [](int Table, int64_t Row, size_t I) {
    return static_cast<uint8_t>(Table * 101 + static_cast<size_t>(Row) * 31 + I * 7);
  };
  const auto fill = [&](TVldTemporaryRecordManager& Records, int Table, int32_t Size, int64_t Rows) {
    std::vector<uint8_t> record(static_cast<size_t>(Size));
    for (int64_t n = 0; n < Rows; ++n) {
      for (size_t i = 0; i < record.size(); ++i) record[i] = byteOf(Table, n, i);
      TVldPageItemID id;
      ASSERT_TRUE(Records.AddRecord(VldEngineSessionID, record.data(), id));
    }
  };
  for (const bool take : {false, true})
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.TargetRows) + " + " + std::to_string(c.SourceRows) + ", limit " +
                 std::to_string(c.LimitRows) + ", sizes " + std::to_string(c.TargetSize) + "/" +
                 std::to_string(c.SourceSize) + (take ? ", taken" : ""));
    VldTemporaryMemoryLimit = c.LimitRows * c.TargetSize;
    TVldTemporaryRecordManager target(c.TargetSize, 10, 7, c.InMemory);
    VldTemporaryMemoryLimit = c.LimitRows * c.SourceSize;
    TVldTemporaryRecordManager source(c.SourceSize, 10, 7, c.InMemory);
    VldTemporaryMemoryLimit = 0;
    fill(target, 1, c.TargetSize, c.TargetRows);
    fill(source, 2, c.SourceSize, c.SourceRows);
    EXPECT_EQ(target.AppendRecordsOf(source, take), c.Appended);
    const int64_t copied = c.Appended ? c.SourceRows : 0;
    ASSERT_EQ(target.GetRecordCount(), c.TargetRows + copied);
    // A further row goes after them.
    fill(target, 3, c.TargetSize, 1);
    std::vector<uint8_t> read(static_cast<size_t>(c.TargetSize));
    for (int64_t n = 0; n < c.TargetRows + copied + 1; ++n) {
      target.ReadRecord(read.data(), n);
      const int table = n < c.TargetRows ? 1 : (n < c.TargetRows + copied ? 2 : 3);
      const int64_t row = table == 1 ? n : (table == 2 ? n - c.TargetRows : 0);
      for (size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], byteOf(table, row, i)) << "row " << n;
    }
    if (take && c.Appended && c.TargetRows == 0) {
      ASSERT_EQ(source.GetRecordCount(), 0);
      fill(source, 4, c.SourceSize, 3);
      std::vector<uint8_t> again(static_cast<size_t>(c.SourceSize));
      for (int64_t n = 0; n < 3; ++n) {
        source.ReadRecord(again.data(), n);
        for (size_t i = 0; i < again.size(); ++i) ASSERT_EQ(again[i], byteOf(4, n, i)) << "row " << n;
      }
      continue;
    }
    // The source keeps its records.
    EXPECT_EQ(source.GetRecordCount(), c.SourceRows);
  }
}

TEST_F(TemporaryTable, RecordsHeldInMemoryAreReorderedInPlaceOrNotAtAll) {
  enum TOrder { oIdentity, oReversed, oShuffled, oTwoCycles, oRepeated, oShort, oOutOfRange };
  struct TCase {
    int64_t Rows;
    int64_t LimitRows;  // 0: the default share of memory
    TOrder Order;
    bool Reordered;
  } cases[] = {
      {1000, 0, oShuffled, true}, {1000, 0, oReversed, true},   {1000, 0, oIdentity, true},
      {7, 0, oTwoCycles, true},   {1, 0, oIdentity, true},      {0, 0, oIdentity, true},
      {50, 100, oShuffled, true}, {150, 100, oShuffled, false}, {1000, 0, oRepeated, false},
      {1000, 0, oShort, false},   {1000, 0, oOutOfRange, false},
  };
  constexpr int32_t kSize = 12;
  const auto byteOf = [](int64_t Row, size_t I) { return static_cast<uint8_t>(Row * 31 + Row / 256 + I * 7); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Rows) + " rows, limit " + std::to_string(c.LimitRows) + ", order " +
                 std::to_string(c.Order));
    VldTemporaryMemoryLimit = c.LimitRows * kSize;
    TVldTemporaryRecordManager records(kSize, 10, 7, false);
    VldTemporaryMemoryLimit = 0;
    std::vector<uint8_t> record(kSize);
    for (int64_t n = 0; n < c.Rows; ++n) {
      for (size_t i = 0; i < record.size(); ++i) record[i] = byteOf(n, i);
      TVldPageItemID id;
      ASSERT_TRUE(records.AddRecord(VldEngineSessionID, record.data(), id));
    }
    EXPECT_EQ(records.HeldRecords() != nullptr, c.Rows > 0 && (c.LimitRows == 0 || c.Rows <= c.LimitRows));
    std::vector<uint32_t> order(static_cast<size_t>(c.Rows));
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    switch (c.Order) {
      case oIdentity: break;
      case oReversed: std::reverse(order.begin(), order.end()); break;
      case oShuffled:
        for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[(i * 7919 + 13) % i]);
        break;
      case oTwoCycles: order = {2, 0, 1, 4, 3, 5, 6}; break;
      case oRepeated: order[10] = order[11]; break;
      case oShort: order.pop_back(); break;
      case oOutOfRange: order[3] = static_cast<uint32_t>(c.Rows); break;
    }
    const int32_t changes = records.GetChangeCounter();
    EXPECT_EQ(records.ReorderRecords(order), c.Reordered);
    EXPECT_EQ(records.GetChangeCounter() != changes, c.Reordered && c.Rows > 0);
    ASSERT_EQ(records.GetRecordCount(), c.Rows);
    std::vector<uint8_t> read(kSize);
    for (int64_t n = 0; n < c.Rows; ++n) {
      records.ReadRecord(read.data(), n);
      const int64_t row = c.Reordered ? order[static_cast<size_t>(n)] : n;
      for (size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], byteOf(row, i)) << "place " << n;
    }
  }
}

TEST_F(TemporaryTable, ManagersRefuseWhatTheyCannotHold) {
  EXPECT_EQ(CodeOf([] { TVldTemporaryRecordManager records(0, 10, 10, false); }), 10124);
  TVldTemporaryPageManager pages(false);
  TVldPage page(&pages);
  page.PageNo = 5;
  EXPECT_EQ(CodeOf([&] { pages.InternalReadPage(&page); }), 10396);
  EXPECT_EQ(CodeOf([&] { pages.InternalWritePage(&page); }), 10397);
}

}  // namespace
}  // namespace valdrin
