// Tables of the in-memory database through the table data: the randomized
// Orders model, BLOB values that belong to their records, and the record
// counts and neighbours of deletes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "valdrin/storage/tests/vldordersmodel.h"
#include "valdrin/storage/tests/vldtesttable.h"
#include "valdrin/storage/vldmemengine.h"

namespace valdrin {
namespace {

using namespace testing;

// Runs the in-memory tables through record buffers, with the helpers of the Orders model standing
// in for the cursor layer. MemoryOrders owns one database and one session and hands out its Orders
// table, both to the randomized model and to the fixture, which opens it before each test and
// closes it afterwards. The tests then insert, rewrite and delete through one cursor and compare
// rows, the number of stored BLOB values and the cursor's position. The compression test shares
// only the database and session and makes tables of its own.
class MemoryOrders : public TOrdersEngine {
public:
  MemoryOrders() { Database.ConnectSession(Session); }
  ~MemoryOrders() override { Database.DisconnectSession(Session); }

  TVldTableData& Open(TTestCursor& Cursor) override {
    Cursor.Session = &Session;
    Cursor.TableName = "Orders";
    TVldTableData* table = Database.FindOrCreateTableData(&Cursor, "Orders");
    // Only the first call creates the table. In the randomized test the fixture has already opened
    // Orders when the model opens it with a second cursor, so that call must go straight to
    // OpenTable.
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
  // The lookup result is used unchecked, so Open must have made the table before.
  void Close(TTestCursor& Cursor) override { Database.FindTableData("Orders")->CloseTable(Cursor); }

  TVldMemoryDatabaseData Database;
  TTestSession Session;
  bool Made = false;
};

class MemoryTable : public ::testing::Test {
protected:
  void SetUp() override { Table = static_cast<TVldMemoryTableData*>(&Orders.Open(Cursor)); }
  void TearDown() override { Orders.Close(Cursor); }

  // Declared before Cursor so that it is destroyed after it: the cursor points to the session in
  // here.
  MemoryOrders Orders;
  TTestCursor Cursor;
  TVldMemoryTableData* Table = nullptr;
};

TEST_F(MemoryTable, RandomizedRowsAgreeWithTheModel) {
  TOrdersModel model(Orders, 2024);
  model.Run(ModelRounds(600), 0);
  // A round adds at most one row, so this needs more than 50 rounds, and it fails if nearly every
  // insert was refused.
  EXPECT_GT(model.Rows.size(), 50u);
}

TEST_F(MemoryTable, BlobValuesGoWithTheirRecords) {
  const TOrderRow first{1, "C1", "a", 10, std::vector<uint8_t>(500, 1)};
  ASSERT_EQ(InsertOrder(*Table, Cursor, first), 0);
  EXPECT_EQ(Table->GetBlobValueCount(), 1u);
  // A rewrite with a new value drops the old one.
  TOrderRow second = first;
  second.Photo.assign(40, 2);
  ASSERT_EQ(UpdateOrder(*Table, Cursor, 1, second), 0);
  EXPECT_EQ(Table->GetBlobValueCount(), 1u);
  ASSERT_TRUE(FindOrder(*Table, Cursor, 1));
  EXPECT_EQ(ReadOrder(*Table, Cursor), second);
  // A refused rewrite keeps the stored value, and its new value is dropped.
  TOrderRow refused = second;
  refused.Amount = 5000;
  refused.Photo.assign(70, 3);
  // FillOrder writes the new photo before the constraints are checked, so UpdateOrder has to clear
  // it from the buffer once 5000 exceeds the maximum of 1000.
  EXPECT_EQ(UpdateOrder(*Table, Cursor, 1, refused), 30030);
  EXPECT_EQ(Table->GetBlobValueCount(), 1u);
  ASSERT_TRUE(FindOrder(*Table, Cursor, 1));
  EXPECT_EQ(ReadOrder(*Table, Cursor), second);
  // A refused insert leaves no value behind.
  TOrderRow duplicate{1, "C9", "b", 1, std::vector<uint8_t>(30, 4)};
  EXPECT_EQ(InsertOrder(*Table, Cursor, duplicate), 30319);
  EXPECT_EQ(Table->GetBlobValueCount(), 1u);
  // A record buffer copied into a second record gets a value of its own.
  ASSERT_TRUE(FindOrder(*Table, Cursor, 1));
  SetInt(*Table, Cursor.Record(), kID, 2);
  SetText(*Table, Cursor.Record(), kCode, "C2");
  // Called directly because InsertOrder zeroes the buffer first, which would lose the BLOB address
  // copied from record 1.
  ASSERT_TRUE(Table->InsertRecord(Cursor));
  EXPECT_EQ(Table->GetBlobValueCount(), 2u);
  ASSERT_TRUE(DeleteOrder(*Table, Cursor, 1));
  EXPECT_EQ(Table->GetBlobValueCount(), 1u);
  ASSERT_TRUE(FindOrder(*Table, Cursor, 2));
  // If both records shared one value, deleting record 1 would have taken this photo with it.
  EXPECT_EQ(ReadOrder(*Table, Cursor).Photo, second.Photo);
  // Emptying drops every value; the change counter goes on.
  const int32_t counter = Table->GetRecordManager()->GetChangeCounter();
  Table->EmptyTable(&Cursor);
  EXPECT_EQ(Table->GetBlobValueCount(), 0u);
  EXPECT_GT(Table->GetRecordManager()->GetChangeCounter(), counter);
  EXPECT_EQ(Table->GetRecordCount(Cursor), 0);
}

TEST_F(MemoryTable, DeletingPositionsOnTheNeighbour) {
  for (int32_t id : {1, 2, 3}) ASSERT_EQ(InsertOrder(*Table, Cursor, {id, "C" + std::to_string(id), "n", 1, {}}), 0);
  Cursor.CurrentIndexID = -1;
  // The middle row: its successor becomes current.
  ASSERT_TRUE(DeleteOrder(*Table, Cursor, 2));
  // DeleteOrder finds its row through PK_ID and leaves that index current, so store order is
  // selected again.
  Cursor.CurrentIndexID = -1;
  EXPECT_FALSE(Cursor.BeforeFirst);
  // The buffer still held row 2 from the search, so the row is read anew from the position the
  // delete left.
  ASSERT_EQ(Table->GetRecordBuffer(Cursor, grmCurrent), grrOK);
  EXPECT_EQ(GetInt(*Table, Cursor.Record(), kID), 3);
  // The last row: the prior one.
  ASSERT_TRUE(DeleteOrder(*Table, Cursor, 3));
  ASSERT_EQ(Table->GetRecordBuffer(Cursor, grmCurrent), grrOK);
  EXPECT_EQ(GetInt(*Table, Cursor.Record(), kID), 1);
  // The only row: before the first.
  ASSERT_TRUE(DeleteOrder(*Table, Cursor, 1));
  EXPECT_TRUE(Cursor.BeforeFirst);
  EXPECT_EQ(Table->GetRecordCount(Cursor), 0);
}

TEST_F(MemoryTable, EveryCompressionAtItsDefaultLevelStoresValues) {
  for (const TVldCompressionAlgorithm algorithm : {acaNone, acaZLIB, acaBZIP, acaPPM}) {
    TTestCursor cursor;
    cursor.Session = &Orders.Session;
    // The algorithm's number gives each pass a table name of its own in the shared database.
    cursor.TableName = "Blobs" + std::to_string(algorithm);
    TVldFieldDefs fields;
    TVldFieldDef* id = fields.AddCreated();
    id->Name = "ID";
    id->SetFieldDefDataType(aftInteger, 0);
    TVldFieldDef* blob = fields.AddCreated();
    blob->Name = "DATA";
    blob->SetFieldDefDataType(aftMemo, 0);
    blob->BLOBCompressionAlgorithm = algorithm;
    blob->BLOBCompressionLevel = 0;
    TVldIndexDefs indexes;
    TVldConstraintDefs constraints;
    TVldTableData* table = Orders.Database.FindOrCreateTableData(&cursor, cursor.TableName);
    table->CreateTable(cursor, fields, indexes, constraints);
    table->OpenTable(cursor);
    cursor.Attach(*table);
    std::vector<uint8_t> text(20000);
    // The i / 13 term shifts the letters, so they do not repeat every 26 bytes: byte 0 is 'a',
    // byte 26 is 'c' (184 % 26 = 2).
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + (i * 7 + i / 13) % 26);
    SetInt(*table, cursor.Record(), 0, 1);
    WriteBlobField(*table, cursor, 1, text);
    ASSERT_TRUE(table->InsertRecord(cursor)) << algorithm;
    // Reloads the stored record, so the comparison below does not rest on the buffer as it was
    // filled.
    ASSERT_EQ(table->GetRecordBuffer(cursor, grmCurrent), grrOK);
    EXPECT_EQ(ReadBlobField(*table, cursor, 1), text) << algorithm;
    table->CloseTable(cursor);
  }
}

}  // namespace
}  // namespace valdrin
