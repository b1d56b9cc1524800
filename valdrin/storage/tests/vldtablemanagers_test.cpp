// The index and constraint managers and the table data's own operations, on
// tables of the in-memory database: indexes that cannot be built, temporary
// indexes and when they are rebuilt, constraint names, links and checks,
// renames and the operations refused while other cursors are attached.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "valdrin/storage/tests/vldordersmodel.h"
#include "valdrin/storage/tests/vldtesttable.h"
#include "valdrin/storage/vldmemengine.h"
#include "valdrin/storage/vldtempengine.h"

namespace valdrin {
namespace {

using namespace testing;

// A table of the in-memory database made from the given definitions.
class Tables : public ::testing::Test {
protected:
  void SetUp() override { Database.ConnectSession(Session); }
  // Cursors are closed before the session is disconnected. The table is looked up again by each
  // cursor's name, so a cursor whose name has no table data is passed over.
  void TearDown() override {
    for (auto& cursor : Cursors)
      if (TVldTableData* table = Database.FindTableData(cursor->TableName)) table->CloseTable(*cursor);
    Database.DisconnectSession(Session);
  }
  // Makes a cursor that knows its session and table name but is neither open nor attached; Make or
  // Open does the rest. Each cursor is allocated on its own, so the reference handed out stays
  // valid when a later call makes the vector grow.
  TTestCursor& NewCursor(const std::string& Name) {
    Cursors.push_back(std::make_unique<TTestCursor>());
    TTestCursor& cursor = *Cursors.back();
    cursor.Session = &Session;
    cursor.TableName = Name;
    return cursor;
  }
  // Creates the table from the definitions, then opens it for the cursor and attaches the cursor
  // to it, in that order, so that the cursor can be used for rows as soon as this returns.
  TVldTableData& Make(TTestCursor& Cursor, TVldFieldDefs& Fields, TVldIndexDefs& Indexes,
                      TVldConstraintDefs& Constraints) {
    TVldTableData* table = Database.FindOrCreateTableData(&Cursor, Cursor.TableName);
    table->CreateTable(Cursor, Fields, Indexes, Constraints);
    table->OpenTable(Cursor);
    Cursor.Attach(*table);
    return *table;
  }
  // Puts a further cursor on a table that Make has already created under the same name. The
  // pointer found is used at once, so the table must exist by then.
  TVldTableData& Open(TTestCursor& Cursor) {
    TVldTableData* table = Database.FindTableData(Cursor.TableName);
    table->OpenTable(Cursor);
    Cursor.Attach(*table);
    return *table;
  }
  TVldTableData& MakeOrders(TTestCursor& Cursor) {
    TVldFieldDefs fields;
    TVldIndexDefs indexes;
    TVldConstraintDefs constraints;
    MakeOrdersDefs(Cursor.TableName, fields, indexes, constraints);
    return Make(Cursor, fields, indexes, constraints);
  }
  // The definition returned stays in Fields, so the pointer is good only as long as that list is.
  static TVldFieldDef* Field(TVldFieldDefs& Fields, const char* Name, TVldAdvancedFieldType Type, int32_t Size = 0) {
    TVldFieldDef* def = Fields.AddCreated();
    def->Name = Name;
    def->SetFieldDefDataType(Type, Size);
    return def;
  }

  // Members are destroyed from the last to the first: the cursors, then the session they point to,
  // then the database. Keep them in this order.
  TVldMemoryDatabaseData Database;
  TTestSession Session;
  std::vector<std::unique_ptr<TTestCursor>> Cursors;
};

// Two refusals are tried, a field the table does not have and the PHOTO field, each with its own
// code. In both cases the list of definitions must end as it began.
TEST_F(Tables, AnIndexThatCannotBeBuiltLeavesNoDefinition) {
  TTestCursor& cursor = NewCursor("Orders");
  TVldTableData& table = MakeOrders(cursor);
  ASSERT_EQ(InsertOrder(table, cursor, {1, "C1", "n", 1, {}}), 0);
  const struct {
    const char* Field;
    int32_t Code;
  } cases[] = {{"NOSUCH", 20043}, {"PHOTO", 20295}};
  for (const auto& c : cases) {
    // The count shows that nothing was added or lost, and the lookup by name below that BROKEN
    // itself did not stay.
    const int32_t count = table.GetIndexManager()->GetIndexDefs().GetCount();
    TVldIndexDef def;
    def.Name = "BROKEN";
    def.AssignByNames({c.Field}, {""}, {""});
    EXPECT_EQ(CodeOf([&] { table.AddIndex(def, cursor); }), c.Code) << c.Field;
    EXPECT_EQ(table.GetIndexManager()->GetIndexDefs().GetCount(), count);
    EXPECT_EQ(table.GetIndexManager()->GetIndexDefs().GetIndexDefByName("BROKEN"), nullptr);
  }
}

TEST_F(Tables, AddedIndexesAreBuiltFromTheRowsAndImplyTheirConstraints) {
  TTestCursor& cursor = NewCursor("Orders");
  TVldTableData& table = MakeOrders(cursor);
  // The amounts are 497, 499 and 498 for ids 3, 1 and 2. Descending by amount gives 1, 2, 3, which
  // is neither the order of insertion nor its reverse, so the walk below can only pass if the
  // index was sorted from the existing rows.
  for (int32_t id : {3, 1, 2}) ASSERT_EQ(InsertOrder(table, cursor, {id, "C" + std::to_string(id), "n", 500.0 - id, {}}), 0);
  TVldIndexDef def;
  def.Name = "UX_AMOUNT";
  def.Unique = true;
  def.AssignByNames({"AMOUNT"}, {"DESC"}, {""});
  table.AddIndex(def, cursor);
  // AddIndex has written the new index's id into def; the constraint check and DeleteIndex below
  // use the same id.
  cursor.CurrentIndexID = def.ObjectID;
  std::vector<int32_t> order;
  for (const auto& [id, row] : WalkOrders(table, cursor)) order.push_back(row.ID);
  EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3}));
  // This refers to the table's own list, not to a copy, so the lookup after DeleteIndex sees the
  // constraint gone.
  const TVldConstraintDefs& constraints = table.GetConstraintManager()->GetConstraintDefs();
  const auto* implied = dynamic_cast<const TVldConstraintDefUnique*>(constraints.GetDefByName("C_Unique$AMOUNT"));
  ASSERT_NE(implied, nullptr);
  EXPECT_EQ(implied->TargetID, def.ObjectID);
  // 499 is already the amount of id 1 (500 - 1), so the unique index refuses the row.
  EXPECT_EQ(InsertOrder(table, cursor, {4, "C4", "n", 499, {}}), 30320);
  // Dropping the index takes the constraint it implied with it. The very row that was refused a
  // moment ago is then accepted.
  table.DeleteIndex(def.ObjectID, &cursor);
  EXPECT_EQ(constraints.GetDefByName("C_Unique$AMOUNT"), nullptr);
  EXPECT_EQ(InsertOrder(table, cursor, {4, "C4", "n", 499, {}}), 0);
}

TEST_F(Tables, ATemporaryIndexIsRebuiltOnlyAfterChangesItDidNotSee) {
  TTestCursor& cursor = NewCursor("Orders");
  TVldTableData& table = MakeOrders(cursor);
  for (int32_t id : {1, 2}) ASSERT_EQ(InsertOrder(table, cursor, {id, "C" + std::to_string(id), "n", 700.0 - id, {}}), 0);
  bool created = false;
  const std::string name = table.FindOrCreateIndex(cursor, {"AMOUNT"}, {"ASC"}, {""}, created);
  EXPECT_TRUE(created);
  // A prefix test: rfind with start 0 can match only at the beginning. The rest of the name is not
  // fixed, so the test keeps the whole name for the later lookups.
  EXPECT_EQ(name.rfind("TEMPORARY_INDEX_{", 0), 0u);
  const TVldIndexDef& def = *table.GetIndexManager()->GetIndexDefs().GetIndexDefByName(name);
  EXPECT_TRUE(def.IsTemporary);
  EXPECT_EQ(def.SessionID, Session.SessionID);
  // A second request finds it.
  EXPECT_EQ(table.FindOrCreateIndex(cursor, {"AMOUNT"}, {"ASC"}, {""}, created), name);
  EXPECT_FALSE(created);

  // Rows inserted through the table keep it current.
  ASSERT_EQ(InsertOrder(table, cursor, {3, "C3", "n", 5, {}}), 0);
  // Starts as true so that the call has to write false itself; an untouched flag would fail the
  // check.
  bool rebuilt = true;
  table.GetIndexManager()->SynchronizeTemporaryIndexes(cursor, rebuilt);
  EXPECT_FALSE(rebuilt);
  // A row that reached the records without the indexes (as another
  // process's would) makes it outdated: rebuilt once, then current.
  std::memset(cursor.CurrentRecordBuffer, 0, static_cast<size_t>(cursor.RecordBufferSize));
  FillOrder(table, cursor, {4, "C4", "n", 1, {}});
  TVldPageItemID id;
  // AddRecord on the record manager stores the row without going through the table, so no index
  // gets an entry for it.
  ASSERT_TRUE(table.GetRecordManager()->AddRecord(Session.SessionID, cursor.CurrentRecordBuffer, id));
  table.GetIndexManager()->SynchronizeTemporaryIndexes(cursor, rebuilt);
  EXPECT_TRUE(rebuilt);
  table.GetIndexManager()->SynchronizeTemporaryIndexes(cursor, rebuilt);
  EXPECT_FALSE(rebuilt);
  // The amounts are 699, 698, 5 and 1 for ids 1 to 4, so ascending order is 4, 3, 2, 1. Id 4
  // leading the walk proves that the rebuild picked up the row the index had missed.
  cursor.CurrentIndexID = def.ObjectID;
  std::vector<int32_t> order;
  for (const auto& [rid, row] : WalkOrders(table, cursor)) order.push_back(row.ID);
  EXPECT_EQ(order, (std::vector<int32_t>{4, 3, 2, 1}));
}

// The constraints are read back by position, so the order in which they are added matters: the
// primary key is 0, the two not-null constraints are 1 and 2, the check is 3.
TEST_F(Tables, UnnamedConstraintsGetNamesOfTheirKindTableAndField) {
  TTestCursor& cursor = NewCursor("Orders");
  TVldFieldDefs fields;
  Field(fields, "Amount", aftInteger);
  Field(fields, "A", aftInteger);
  Field(fields, "B", aftInteger);
  TVldIndexDefs indexes;
  TVldIndexDef* pk = indexes.AddCreated();
  pk->Name = "PK";
  pk->Primary = true;
  pk->AssignByNames({"A", "B"}, {"", ""}, {"", ""});
  TVldConstraintDefs constraints;
  AddConstraintForIndex(*pk, constraints);
  constraints.AddNotNull()->SetNames("Amount", "");
  // The second constraint on the same field would get the same name as the first. It therefore has
  // to begin with $C_NotNull$Orders$Amount and be longer than it; what is appended is left open.
  constraints.AddNotNull()->SetNames("Amount", "");
  constraints.AddCheck()->SetNames("B", "");
  TVldTableData& table = Make(cursor, fields, indexes, constraints);
  const TVldConstraintDefs& made = table.GetConstraintManager()->GetConstraintDefs();
  EXPECT_EQ(made.GetDef(0)->Name, "C_PK$A$B");
  EXPECT_EQ(made.GetDef(1)->Name, "$C_NotNull$Orders$Amount");
  const std::string second = made.GetDef(2)->Name;
  EXPECT_EQ(second.rfind("$C_NotNull$Orders$Amount", 0), 0u);
  EXPECT_GT(second.size(), std::string("$C_NotNull$Orders$Amount").size());
  EXPECT_EQ(made.GetDef(3)->Name, "$C_Check$Orders$B");
  for (int32_t i = 0; i < made.GetCount(); ++i)
    EXPECT_EQ(made.GetConstraintDef(i)->TableName, "Orders");
}

// The index list stays empty and A is the only field, so none of the targets can be found. A
// missing index has one code for primary keys and another for unique constraints, while both kinds
// that target a field share 30027.
TEST_F(Tables, ConstraintsThatNameNothingAreRefused) {
  const struct {
    TVldConstraintType Kind;
    const char* Target;
    int32_t Code;
  } cases[] = {
      {ctPK, "NOINDEX", 30325}, {ctUnique, "NOINDEX", 30326}, {ctNotNull, "NOFIELD", 30027},
      {ctCheck, "NOFIELD", 30027},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case takes a new name, T0 to T3, so a refused creation cannot influence the next one.
    TTestCursor& cursor = NewCursor("T" + std::to_string(n++));
    TVldFieldDefs fields;
    Field(fields, "A", aftInteger);
    TVldIndexDefs indexes;
    TVldConstraintDefs constraints;
    TVldConstraintDef* def = nullptr;
    switch (c.Kind) {
      case ctPK: def = constraints.AddPK(); break;
      case ctUnique: def = constraints.AddUnique(); break;
      case ctNotNull: def = constraints.AddNotNull(); break;
      default: def = constraints.AddCheck(); break;
    }
    def->TargetName = c.Target;
    TVldTableData* table = Database.FindOrCreateTableData(&cursor, cursor.TableName);
    EXPECT_EQ(CodeOf([&] { table->CreateTable(cursor, fields, indexes, constraints); }), c.Code) << c.Target;
  }
}

// The cases run against an empty table, so only nulls and limits can fail in them; the duplicate
// test follows once a row is stored.
TEST_F(Tables, ChecksOfPrimaryKeyNotNullAndCheckConstraints) {
  TTestCursor& cursor = NewCursor("T");
  TVldFieldDefs fields;
  Field(fields, "A", aftInteger);
  Field(fields, "B", aftInteger);
  Field(fields, "V", aftInteger);
  Field(fields, "W", aftInteger);
  TVldIndexDefs indexes;
  TVldIndexDef* pk = indexes.AddCreated();
  pk->Name = "PK";
  pk->Primary = true;
  pk->AssignByNames({"A", "B"}, {"", ""}, {"", ""});
  TVldConstraintDefs constraints;
  AddConstraintForIndex(*pk, constraints);
  TVldConstraintDefCheck* max = constraints.AddCheck();
  max->SetNames("V", "");
  max->MaxValue.SetDataAsSignedInt32(100);
  TVldConstraintDefCheck* min = constraints.AddCheck();
  min->SetNames("W", "");
  // The lower limit is given as text although W is an integer. Values must still be compared as
  // numbers: as text, 9 would come after 10 and the last case would pass.
  min->MinValue.SetDataAsString("10");
  TVldTableData& table = Make(cursor, fields, indexes, constraints);
  struct Case {
    int32_t A, B, V, W;  // -1: null
    int32_t Code;
    const char* Text;  // part of the message
  };
  // One null among the key fields is accepted, and only a key that is null in both is refused.
  // Null also passes the checks on V and W. Both limits are inclusive: 100 and 10 pass, 101 and 9
  // do not. The all-null key comes with V 1 and W 20, which are within the limits, so its failure
  // can only come from the key.
  const Case cases[] = {
      {-1, 5, -1, -1, 0, ""},
      {-1, -1, 1, 20, 30330, "Value in field 'A,B' cannot be null"},
      {1, 1, -1, -1, 0, ""},
      {1, 1, 100, 10, 0, ""},
      {1, 1, 101, 10, 30030, "cannot be greater than '100'"},
      {1, 1, 5, 9, 30029, "cannot be lower than '10'"},
  };
  for (const Case& c : cases) {
    std::memset(cursor.CurrentRecordBuffer, 0, static_cast<size_t>(cursor.RecordBufferSize));
    const int32_t values[] = {c.A, c.B, c.V, c.W};
    for (int32_t f = 0; f < 4; ++f) {
      if (values[f] == -1)
        SetNull(table, cursor.Record(), f);
      else
        SetInt(table, cursor.Record(), f, values[f]);
    }
    std::string message;
    // Stays 0 when nothing is thrown, which is what the passing cases expect.
    int32_t code = 0;
    try {
      table.GetConstraintManager()->CheckConstraints(0, cursor.Record(), nullptr, true, {}, true);
    } catch (const EVldException& e) {
      code = e.GetNativeError();
      message = e.what();
    }
    EXPECT_EQ(code, c.Code) << c.A << " " << c.B << " " << c.V << " " << c.W;
    EXPECT_NE(message.find(c.Text), std::string::npos) << message;
    // The same check with the last argument false reports the outcome as its result instead of
    // throwing, and both forms must agree.
    EXPECT_EQ(table.GetConstraintManager()->CheckConstraints(0, cursor.Record(), nullptr, true, {}, false),
              c.Code == 0);
  }
  // The duplicate test runs only once the table has rows.
  SetInt(table, cursor.Record(), 0, 1);
  SetInt(table, cursor.Record(), 1, 1);
  SetNull(table, cursor.Record(), 2);
  SetNull(table, cursor.Record(), 3);
  ASSERT_TRUE(table.InsertRecord(cursor));
  // The key (1, 1) passed above while the table was empty; with the row stored, the same buffer is
  // now a duplicate.
  EXPECT_EQ(CodeOf([&] {
              table.GetConstraintManager()->CheckConstraints(0, cursor.Record(), nullptr, true, {}, true);
            }),
            30319);
}

TEST_F(Tables, DeletingARecordAnotherCursorRemovedChangesNoIndex) {
  TTestCursor& first = NewCursor("Orders");
  TVldTableData& table = MakeOrders(first);
  TTestCursor& second = NewCursor("Orders");
  Open(second);
  for (int32_t id : {1, 2}) ASSERT_EQ(InsertOrder(table, first, {id, "C" + std::to_string(id), "n", 1, {}}), 0);
  ASSERT_TRUE(FindOrder(table, first, 1));
  // Both cursors stand on id 1 before either deletes, so the second one's position is out of date
  // once the first has deleted.
  ASSERT_TRUE(FindOrder(table, second, 1));
  ASSERT_TRUE(table.DeleteRecord(first));
  // The late deletion answers false and does not throw.
  EXPECT_FALSE(table.DeleteRecord(second));
  EXPECT_EQ(table.GetRecordCount(second), 1);
  // Walking by the primary key reads the index instead of the store: it must still hold exactly
  // the entry of id 2.
  second.CurrentIndexID = IndexIDOf(table, "PK_ID");
  EXPECT_EQ(WalkOrders(table, second).size(), 1u);
}

TEST_F(Tables, RenamingFieldsAndTablesAndDeletingTables) {
  TTestCursor& cursor = NewCursor("Orders");
  TVldTableData& table = MakeOrders(cursor);
  EXPECT_EQ(CodeOf([&] { table.RenameField("NOSUCH", "X"); }), 30343);
  EXPECT_EQ(CodeOf([&] { table.RenameField("NAME", "code"); }), 30344);
  EXPECT_NE(table.GetFieldManager()->GetFieldDefs().GetFieldDefByName("NAME"), nullptr);
  table.RenameField("NAME", "TITLE");
  // The index keeps its own name, IX_NAME, but its column follows the renamed field.
  EXPECT_EQ(table.GetIndexManager()->GetIndexDefs().GetIndexDefByName("IX_NAME")->GetIndexColumn(0)->FieldName,
            "TITLE");
  // Another cursor attached: neither renamed nor deleted.
  TTestCursor& other = NewCursor("Orders");
  Open(other);
  EXPECT_EQ(CodeOf([&] { table.DeleteTable(&cursor, false); }), 20017);
  EXPECT_EQ(CodeOf([&] { table.RenameTable("Other", &cursor); }), 10150);
  // The refused rename must leave the old name in place.
  EXPECT_EQ(table.GetTableName(), "Orders");
}

TEST_F(Tables, TablesWithoutFieldsAndKeySearchesWithoutIndex) {
  TTestCursor& cursor = NewCursor("Empty");
  TVldFieldDefs none;
  TVldIndexDefs indexes;
  TVldConstraintDefs constraints;
  TVldTableData* table = Database.FindOrCreateTableData(&cursor, "Empty");
  EXPECT_EQ(CodeOf([&] { table->CreateTable(cursor, none, indexes, constraints); }), 10025);
  // IsDesignMode is shared by the whole program. It is on for this single creation and switched
  // off again directly after, so that later steps and tests see the normal rules.
  IsDesignMode = true;
  EXPECT_EQ(CodeOf([&] { table->CreateTable(cursor, none, indexes, constraints); }), 0);
  IsDesignMode = false;

  TVldTemporaryDatabaseData temporary;
  TVldTableData* scratch = temporary.FindOrCreateTableData(&cursor, "Empty");
  // The temporary database refuses a table without fields too, but with a code of its own.
  EXPECT_EQ(CodeOf([&] { scratch->CreateTable(cursor, none, indexes, constraints); }), 10132);

  TTestCursor& orders = NewCursor("Orders");
  TVldTableData& withRows = MakeOrders(orders);
  ASSERT_EQ(InsertOrder(withRows, orders, {1, "C1", "n", 1, {}}), 0);
  // With no current index there is nothing to look a key up in, so FindKey is refused even though
  // the table has a row.
  orders.CurrentIndexID = -1;
  orders.KeyFieldCount = 1;
  EXPECT_EQ(CodeOf([&] { withRows.FindKey(orders, scEqual); }), 20258);
}

}  // namespace
}  // namespace valdrin
