// The optimiser: AND trees merged, WHERE and HAVING parts handed to the
// lowest operator of a tree that can evaluate them (never through an outer
// join), equalities between two inputs turned into join fields, and the
// index scan conditions a table's search chooses from, checked on a table
// of the in-memory database whose record manager counts its reads: the
// index serves X = 5 and X IS NULL, a scan X <> 5 and LIKE, and every
// search finds what evaluating the condition on every record finds.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "valdrin/foundation/tests/vldtestcodes.h"
#include "valdrin/sql/expression/tests/vldexprshow.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/expression/vldexpressions.h"
#include "valdrin/sql/expression/vldselectlist.h"
#include "valdrin/storage/tests/vldtestsession.h"
#include "valdrin/storage/tests/vldtesttable.h"
#include "valdrin/storage/vldmemengine.h"

namespace valdrin {
namespace {

using vldexpressions::TVldExpression;

std::unique_ptr<TVldExpression> Parse(const std::string& Text, TVldCursor* Cursor = nullptr) {
  auto expression = std::make_unique<TVldExpression>();
  expression->ParseForFilter(Cursor, Text, false, false);
  return expression;
}

std::string Tree(const TVldExpression* Expression) {
  return Expression && Expression->RootNode ? testing::Dump(Expression->RootNode.get()) : "-";
}

// --- Merging ---------------------------------------------------------------------------------

void Collect(const TVldExprNode* Node, std::set<const TVldExprNode*>& Nodes) {
  if (!Node) return;
  Nodes.insert(Node);
  for (auto& operand : Node->Operands) Collect(operand.get(), Nodes);
}

TEST(VldExprOptimiser, MergingAndsTheOtherTreeInAndEmptiesIt) {
  const struct {
    const char* Into;
    const char* Other;
    const char* Merged;
  } cases[] = {
      {"", "A = 1", "=(A,int:1)"},
      {"A = 1", "", "=(A,int:1)"},
      {"A = 1", "B = 2", "AND(=(A,int:1),=(B,int:2))"},
      {"A = 1 OR B = 2", "C = 3", "AND(OR(=(A,int:1),=(B,int:2)),=(C,int:3))"},
      {"A = 1 AND B = 2", "C = 3 AND D = 4", "AND(=(A,int:1),=(B,int:2),=(C,int:3),=(D,int:4))"},
      {"A = 1", "B = 2 AND C = 3", "AND(=(A,int:1),=(B,int:2),=(C,int:3))"},
  };
  for (const auto& c : cases) {
    TVldExpression into, other;
    if (*c.Into) into.RootNode = std::move(Parse(c.Into)->RootNode);
    if (*c.Other) other.RootNode = std::move(Parse(c.Other)->RootNode);
    // The nodes themselves move: none is copied.
    std::set<const TVldExprNode*> before, after;
    for (TVldExpression* e : {&into, &other}) Collect(e->RootNode.get(), before);
    into.AddAndMoveNodesFromExpression(other);
    EXPECT_EQ(Tree(&into), c.Merged) << c.Into << " + " << c.Other;
    EXPECT_EQ(other.RootNode, nullptr);
    for (auto& operand : into.RootNode->Operands) Collect(operand.get(), after);
    for (const TVldExprNode* node : after) EXPECT_TRUE(before.count(node)) << c.Merged;
  }
}

// --- Operators of a statement -----------------------------------------------------------------

// An operator reduced to its columns: a table with named columns, a join
// of two operators, or a grouping of one. The filters it is handed are
// kept.
class TStandIn : public TVldRelationalOperator {
public:
  TStandIn(std::string Table, std::vector<std::string> Columns)
      : Table(std::move(Table)), Columns(std::move(Columns)) {}
  TStandIn(TStandIn* Left, TStandIn* Right, bool Outer) : Left(Left), Right(Right), Outer(Outer) {}
  explicit TStandIn(TStandIn* Input) : Left(Input), Grouping(true) {}

  int32_t FieldExists(const std::string& FieldName, const std::string& TableName, bool, TVldIntegerArray* Found, bool,
                      bool) override {
    int32_t count = 0;
    if (!Left) {
      const bool tableMatches = TableName.empty() || UpperAnsiText(TableName) == UpperAnsiText(Table);
      for (size_t i = 0; tableMatches && i < Columns.size(); ++i) {
        if (UpperAnsiText(Columns[i]) != UpperAnsiText(FieldName)) continue;
        ++count;
        if (Found) Found->Append(static_cast<int32_t>(i));
      }
      return count;
    }
    for (TStandIn* input : {Left, Right})
      if (input) count += input->FieldExists(FieldName, TableName, false, Found, false, false);
    return count;
  }
  std::string GetFieldName(int32_t, bool) override { return {}; }
  TVldAdvancedFieldType GetFieldType(int32_t) override { return aftInteger; }
  int32_t GetFieldSize(int32_t) override { return 0; }
  int32_t GetFieldPrecision(int32_t) override { return 0; }
  void GetFieldValue(TVldVariant&, int32_t, bool, bool) override {}
  TVldRelationalOperator* GetLeftInput() override { return Left; }
  TVldRelationalOperator* GetRightInput() override { return Right; }
  bool IsOuterJoin() override { return Outer; }
  bool IsGrouping() override { return Grouping; }
  void SetFilter(std::unique_ptr<TVldExpression> NewFilter) override {
    ++Handed;
    if (Filter) Filter->AddAndMoveNodesFromExpression(*NewFilter);
    else Filter = std::move(NewFilter);
  }

  std::string Table;
  std::vector<std::string> Columns;
  TStandIn* Left = nullptr;
  TStandIn* Right = nullptr;
  bool Outer = false;
  bool Grouping = false;
  std::unique_ptr<TVldExpression> Filter;
  int Handed = 0;
};

// Aggregates as the statement layer makes them; no nested query is run.
class WithAggregates : public ::testing::Test {
protected:
  WithAggregates() { SetVldExpressionServices(MakeVldExpressionServices(nullptr)); }
  ~WithAggregates() override { SetVldExpressionServices({}); }
};

using VldExprFilterParts = WithAggregates;

TEST_F(VldExprFilterParts, EachPartGoesToTheLowestOperatorThatCanEvaluateIt) {
  const struct {
    const char* Where;
    bool Outer, PushDown;
    const char *T1, *T2, *Join, *Rest;
  } cases[] = {
      {"T1.A = 5 AND T2.B = 3 AND T1.A = T2.B", false, true, "=(T1.A,int:5)", "=(T2.B,int:3)", "=(T1.A,T2.B)", "-"},
      // Below an outer join a part would drop the padded rows.
      {"T1.A = 5 AND T2.B = 3 AND T1.A = T2.B", true, true, "-", "-",
       "AND(=(T1.A,int:5),=(T2.B,int:3),=(T1.A,T2.B))", "-"},
      {"T1.A = 5 AND T2.B = 3", false, false, "-", "-", "AND(=(T1.A,int:5),=(T2.B,int:3))", "-"},
      // An AND left with parts stays an AND.
      {"A = 1 AND Z = 2 AND T1.A = 3", false, true, "AND(=(A,int:1),=(T1.A,int:3))", "-", "-", "AND(=(Z,int:2))"},
      {"T1.A = 1 OR T2.B = 2", false, true, "-", "-", "OR(=(T1.A,int:1),=(T2.B,int:2))", "-"},
      {"T2.B = 1", false, true, "-", "=(T2.B,int:1)", "-", "-"},
      // An unqualified column of both inputs is the left one's.
      {"C = 1", false, true, "=(C,int:1)", "-", "-", "-"},
      {"T1.A + T2.B > 0 AND T2.C IS NULL", false, true, "-", "ISNULL(T2.C)", ">(ADD(T1.A,T2.B),int:0)", "-"},
  };
  for (const auto& c : cases) {
    TStandIn t1("T1", {"A", "C"}), t2("T2", {"B", "C"});
    TStandIn join(&t1, &t2, c.Outer);
    auto where = Parse(c.Where);
    where->ApplyFilterParts(&join, nullptr, nullptr, c.PushDown, false);
    SCOPED_TRACE(c.Where);
    EXPECT_EQ(Tree(t1.Filter.get()), c.T1);
    EXPECT_EQ(Tree(t2.Filter.get()), c.T2);
    EXPECT_EQ(Tree(join.Filter.get()), c.Join);
    EXPECT_EQ(Tree(where.get()), c.Rest);
    // Every operator got its parts at once.
    for (TStandIn* op : {&t1, &t2, &join}) EXPECT_LE(op->Handed, 1);
  }
}

TEST_F(VldExprFilterParts, AggregatesStayAtTheGroupingAndOuterColumnsReachDown) {
  TStandIn t1("T1", {"A", "C"});
  TStandIn group(&t1);
  auto having = Parse("COUNT(*) > 2 AND A = 1 AND SUM(C) < A");
  having->ApplyFilterParts(&group, nullptr, nullptr, true, false);
  EXPECT_EQ(Tree(t1.Filter.get()), "=(A,int:1)");
  EXPECT_EQ(Tree(group.Filter.get()), "AND(>(COUNTALL,int:2),<(SUM(C),A))");
  EXPECT_EQ(Tree(having.get()), "-");

  // A column of the enclosing query's operator is a constant here: the
  // part goes down with the columns of this query it names.
  TStandIn outer("P", {"X"});
  TStandIn t2("T2", {"B"});
  TStandIn inner(&t2, nullptr, false);
  auto correlated = Parse("T2.B = X AND X = 3");
  correlated->ApplyFilterParts(&inner, &outer, nullptr, true, false);
  EXPECT_EQ(Tree(t2.Filter.get()), "AND(=(T2.B,X),=(X,int:3))");
  EXPECT_EQ(Tree(correlated.get()), "-");
}

TEST(VldExprJoinFields, EqualitiesBetweenTheTwoInputsBecomePairs) {
  const struct {
    const char* Where;
    const char* Pairs;
    const char* Rest;
  } cases[] = {
      {"T1.A = T2.B AND T1.C = 5", "T1.A=T2.B", "AND(=(T1.C,int:5))"},
      {"T2.B = T1.A", "T2.B=T1.A", "-"},
      {"A = B AND T1.C = T2.D AND T1.A < T2.B", "A=B;T1.C=T2.D", "AND(<(T1.A,T2.B))"},
      {"UPPER(T1.A) = T2.B", "", "=(UPPER(T1.A),T2.B)"},
      {"T1.A = T1.C", "", "=(T1.A,T1.C)"},
      {"T1.A = Z", "", "=(T1.A,Z)"},
      {"T1.A = 1 OR T1.A = T2.B", "", "OR(=(T1.A,int:1),=(T1.A,T2.B))"},
  };
  for (const auto& c : cases) {
    TStandIn t1("T1", {"A", "C"}), t2("T2", {"B", "D"});
    auto where = Parse(c.Where);
    TVldFields left, right;
    const int32_t pairs = where->ExtractJoinConditions(&t1, &t2, left, right);
    std::string shown;
    for (int32_t i = 0; i < pairs; ++i) {
      const auto name = [](const TVldSelectListItem& item) {
        return item.TableName.empty() ? item.FieldName : item.TableName + "." + item.FieldName;
      };
      shown += (i ? ";" : "") + name(left.Items[static_cast<size_t>(i)]) + "=" + name(right.Items[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(left.GetCount(), pairs);
    EXPECT_EQ(right.GetCount(), pairs);
    EXPECT_EQ(shown, c.Pairs) << c.Where;
    EXPECT_EQ(Tree(where.get()), c.Rest) << c.Where;
  }
  // A column both inputs have cannot be a join field.
  TStandIn t1("T1", {"A", "X"}), t2("T2", {"B", "X"});
  TVldFields left, right;
  EXPECT_EQ(CodeOf([&] { Parse("X = T2.B")->ExtractJoinConditions(&t1, &t2, left, right); }), 10404);
  EXPECT_EQ(CodeOf([&] { Parse("T1.A = X")->ExtractJoinConditions(&t1, &t2, left, right); }), 10405);
}

// --- Index scan conditions on a table ------------------------------------------------------------

class CountingRecords : public TVldMemoryRecordManager {
public:
  using TVldMemoryRecordManager::TVldMemoryRecordManager;
  void GetRecordBuffer(int32_t Session, TVldNavigationInfo& Info) override {
    if (Info.RecordBuffer && !Walking) ++Reads;
    TVldMemoryRecordManager::GetRecordBuffer(Session, Info);
  }
  // Every record a walk hands over is one read, however the store steps to
  // it; what the visit itself reads counts as well.
  void WalkRecords(int32_t Session, TVldNavigationInfo& Info, const std::function<bool()>& Visit) override {
    Walking = true;
    try {
      TVldMemoryRecordManager::WalkRecords(Session, Info, [&] {
        ++Reads;
        Walking = false;
        const bool more = Visit();
        Walking = true;
        return more;
      });
    } catch (...) {
      Walking = false;
      throw;
    }
    Walking = false;
  }
  int64_t Reads = 0;
  bool Walking = false;
};

class CountingTable : public TVldMemoryTableData {
public:
  using TVldMemoryTableData::TVldMemoryTableData;
  void CreateRecordManager() override { RecordManager = std::make_unique<CountingRecords>(GetRecordBufferSize(), 1000); }
  int64_t& Reads() { return static_cast<CountingRecords&>(*RecordManager).Reads; }
};

class CountingDatabase : public TVldMemoryDatabaseData {
public:
  TVldTableData* CreateTableData(TVldCursor*, std::string_view TableName) override {
    return new CountingTable(*this, TableName, 1000);
  }
};

enum : int32_t { kX, kY, kName, kW };
const char* const kColumns[] = {"X", "Y", "NAME", "W"};

// S (X int, Y int, NAME text(8), W int) with IX_X (X), IX_XY (X, Y),
// IX_NAME (NAME, case-insensitive) and IX_YD (Y descending); X is null in
// every 37th row.
class IndexConditions : public ::testing::Test {
protected:
  void SetUp() override {
    Database.ConnectSession(Session);
    Cursor.Session = &Session;
    Cursor.TableName = "S";
    TVldFieldDefs fields;
    const TVldAdvancedFieldType types[] = {aftInteger, aftInteger, aftString, aftInteger};
    for (int32_t i = 0; i < 4; ++i) {
      TVldFieldDef* def = fields.AddCreated();
      def->Name = kColumns[i];
      def->SetFieldDefDataType(types[i], types[i] == aftString ? 8 : 0);
    }
    TVldIndexDefs indexes;
    const auto index = [&](const char* Name, std::vector<std::string> Columns, std::vector<std::string> Directions,
                           std::vector<std::string> Cases) {
      TVldIndexDef* def = indexes.AddCreated();
      def->Name = Name;
      def->AssignByNames(Columns, Directions, Cases);
    };
    index("IX_X", {"X"}, {""}, {""});
    index("IX_XY", {"X", "Y"}, {"", ""}, {"", ""});
    index("IX_NAME", {"NAME"}, {""}, {"NO_CASE"});
    index("IX_YD", {"Y"}, {"DESC"}, {""});
    TVldConstraintDefs constraints;
    Table = static_cast<CountingTable*>(Database.FindOrCreateTableData(&Cursor, "S"));
    Table->CreateTable(Cursor, fields, indexes, constraints);
    Table->OpenTable(Cursor);
    Cursor.Attach(*Table);
    Cursor.ApplyProjection({kColumns, kColumns + 4}, std::vector<std::string>(4));
    const char* const names[] = {"smith", "Smith", "SMITH", "jones", "brown", "adams"};
    for (int32_t i = 0; i < 600; ++i) {
      std::memset(Cursor.CurrentRecordBuffer, 0, static_cast<size_t>(Cursor.RecordBufferSize));
      if (i % 37 == 0) testing::SetNull(*Table, Cursor.Record(), kX);
      else testing::SetInt(*Table, Cursor.Record(), kX, i % 100);
      testing::SetInt(*Table, Cursor.Record(), kY, i % 7);
      testing::SetText(*Table, Cursor.Record(), kName, names[i % 6]);
      testing::SetInt(*Table, Cursor.Record(), kW, i);
      ASSERT_TRUE(Table->InsertRecord(Cursor));
    }
  }
  void TearDown() override {
    Cursor.FilterExpression.reset();
    Table->CloseTable(Cursor);
    Database.DisconnectSession(Session);
  }

  TVldIndexDefs& Defs() { return Table->GetIndexManager()->GetIndexDefs(); }

  // "IX_XY =1,2": the index, the kind and the key values of a condition;
  // "kept" when the condition leaves its node to be tested on every record
  // it gives.
  std::string Show(const TVldIndexDefs& Indexes, const TVldScanSearchCondition& Condition) {
    static const char* const kinds[] = {"?", "=", "<", ">", "<=", ">="};
    std::string out = Indexes.GetIndexDefByObjectId(Condition.IndexID)->Name + " " + kinds[Condition.SearchCondition];
    const TVldIndexDef& def = *Indexes.GetIndexDefByObjectId(Condition.IndexID);
    for (int32_t i = 0; i < Condition.KeyFieldCount; ++i) {
      const int32_t field = Table->GetFieldManager()->GetFieldDefs().GetDefNumberByName(def.GetIndexColumn(i)->FieldName);
      std::string value;
      if (testing::IsNull(Condition.KeyRecordBuffer, field)) value = "NULL";
      else if (field == kName) value = testing::GetText(*Table, Condition.KeyRecordBuffer, field);
      else value = std::to_string(testing::GetInt(*Table, Condition.KeyRecordBuffer, field));
      out += (i ? "," : "") + value;
    }
    if (Condition.ExtractedNodes.size() != static_cast<size_t>(Condition.KeyFieldCount)) out += " kept";
    return out;
  }

  // The conditions the search would choose from, extensions over further
  // index columns included.
  std::string Conditions(const std::string& Text, TVldIndexDefs* Indexes = nullptr, int32_t SessionID = 0) {
    TVldIndexDefs& indexes = Indexes ? *Indexes : Defs();
    auto expression = Parse(Text, &Cursor);
    TVldScanSearchConditionArray list;
    list.AddExpression(expression.get());
    list.CreateIndexScanConditionsFromExpressions(indexes, SessionID);
    std::string out;
    for (int32_t i = 1; i < list.GetCount(); ++i) out += (i > 1 ? "; " : "") + Show(indexes, *list.GetItem(i));
    return out;
  }

  // The records a filter shows, and the reads it took to find them.
  std::set<int32_t> View(const std::string& Text, int64_t* Reads = nullptr) {
    Cursor.FilterExpression = Parse(Text, &Cursor);
    Cursor.CurrentIndexID = -1;
    Cursor.DisableRecordBitmap();
    // The scan's cost is counted from the cursor's record on, even for a
    // search from the start: a cursor on the last record would make any
    // scan look free.
    Cursor.CurrentRecordID = TVldPageItemID();
    Table->Reads() = 0;
    const int64_t count = Table->GetRecordCount(Cursor);
    if (Reads) *Reads = Table->Reads();
    std::set<int32_t> rows;
    Cursor.BeforeFirst = true;
    Cursor.AfterLast = false;
    while (Table->GetRecordBuffer(Cursor, grmNext) == grrOK) rows.insert(testing::GetInt(*Table, Cursor.Record(), kW));
    EXPECT_EQ(count, static_cast<int64_t>(rows.size())) << Text;
    Cursor.FilterExpression.reset();
    Cursor.DisableRecordBitmap();
    return rows;
  }

  // The same condition evaluated on every record, with no index at all.
  std::set<int32_t> EveryRecord(const std::string& Text) {
    auto expression = Parse(Text, &Cursor);
    std::set<int32_t> rows;
    Cursor.FilterExpression.reset();
    Cursor.DisableRecordBitmap();
    Cursor.CurrentIndexID = -1;
    Cursor.BeforeFirst = true;
    Cursor.AfterLast = false;
    while (Table->GetRecordBuffer(Cursor, grmNext) == grrOK) {
      expression->AssignCursorBuffer(Cursor.CurrentRecordBuffer, false);
      if (expression->GetResult()) rows.insert(testing::GetInt(*Table, Cursor.Record(), kW));
    }
    return rows;
  }

  CountingDatabase Database;
  testing::TTestSession Session;
  testing::TTestCursor Cursor;
  CountingTable* Table = nullptr;
};

TEST_F(IndexConditions, ComparisonsAndNullTestsGiveConditionsOnTheIndexesThatServeThem) {
  const struct {
    const char* Where;
    const char* Conditions;
  } cases[] = {
      {"X = 5", "IX_X =5; IX_XY =5"},
      {"X > 5", "IX_X >5; IX_XY >5"},
      {"5 < X", "IX_X >5; IX_XY >5"},
      {"5 <= X", "IX_X >=5; IX_XY >=5"},
      // Nulls sort first and fail the comparison: a bound above them
      // comes first, and both halves name the node.
      {"X < 5", "IX_X >NULL; IX_X <5; IX_XY >NULL; IX_XY <5"},
      {"X <= 5", "IX_X >NULL; IX_X <=5; IX_XY >NULL; IX_XY <=5"},
      {"5 > X", "IX_X >NULL; IX_X <5; IX_XY >NULL; IX_XY <5"},
      {"Y > 2", "IX_YD <2"},
      {"Y < 2", "IX_YD <NULL; IX_YD >2"},
      {"UPPER(NAME) < 'S'", "IX_NAME >NULL; IX_NAME <S"},
      {"X IS NULL", "IX_X =NULL; IX_XY =NULL"},
      {"X IS NOT NULL", "IX_X >NULL; IX_XY >NULL"},
      {"X = 1 AND Y = 2", "IX_X =1; IX_XY =1,2; IX_YD =2"},
      {"Y = 2 AND X = 1", "IX_YD =2; IX_X =1; IX_XY =1,2"},
      {"X = 1 AND Y IS NULL", "IX_X =1; IX_XY =1,NULL; IX_YD =NULL"},
      {"X = 1 AND Y > 2", "IX_X =1; IX_XY =1; IX_YD <2"},
      {"X > 1 AND Y = 2", "IX_X >1; IX_XY >1; IX_YD =2"},
      {"Y >= 3", "IX_YD <=3"},
      {"X <> 5", ""},
      {"NOT X = 5", ""},
      {"X = 5 OR X = 6", ""},
      {"X = W", ""},
      {"X + 0 = 5", ""},
      {"NAME LIKE 'sm%'", ""},
      {"NAME LIKE '%th'", ""},
      {"UPPER(NAME) = 'SMITH'", "IX_NAME =SMITH"},
      {"LOWER(NAME) = 'smith'", "IX_NAME =smith"},
      {"UPPER(NAME) = 'Smith'", ""},
      // The index ignores case; the comparison does not.
      {"NAME = 'smith'", ""},
      {"UPPER(NAME) = 'ABCDEFGH'", ""},
      {"X = 5.5", ""},
      {"X = 5.0", "IX_X =5; IX_XY =5"},
      {"X > '10'", ""},
      {"W = 3 AND X = 7", "IX_X =7; IX_XY =7"},
      // BETWEEN bounds a range from either end. With both bounds in the
      // key each half names the node, which leaves the expression only when
      // the two halves bound the range together; a half alone leaves it to
      // test every record of the range.
      {"X BETWEEN 3 AND 7", "IX_X >=3; IX_X <=7; IX_XY >=3; IX_XY <=7"},
      {"Y BETWEEN 2 AND 4", "IX_YD <=2; IX_YD >=4"},
      {"X BETWEEN 3 AND W", "IX_X >=3 kept; IX_XY >=3 kept"},
      {"X BETWEEN NULL AND 7", "IX_X <=7 kept; IX_XY <=7 kept"},
      {"X BETWEEN 5.5 AND 7", "IX_X <=7 kept; IX_XY <=7 kept"},
      {"X NOT BETWEEN 3 AND 7", ""},
      {"X + 0 BETWEEN 3 AND 7", ""},
      {"Y = 1 AND X BETWEEN 3 AND 7", "IX_YD =1; IX_X >=3; IX_X <=7; IX_XY >=3; IX_XY <=7"},
      // BETWEEN compares text ignoring case, as the index does.
      {"NAME BETWEEN 'b' AND 'k'", "IX_NAME >=b kept; IX_NAME <=k kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(Conditions(c.Where), c.Conditions) << c.Where;
}

TEST_F(IndexConditions, ATemporaryIndexServesOnlyItsOwnSession) {
  TVldIndexDefs indexes;
  indexes.Assign(Defs());
  TVldIndexDef* temporary = indexes.AddCreated();
  temporary->Name = "TEMPORARY_INDEX_W";
  temporary->ObjectID = 999;
  temporary->AssignByNames({"W"}, {""}, {""});
  temporary->IsTemporary = true;
  temporary->SessionID = 4;
  EXPECT_EQ(Conditions("W = 3", &indexes, 4), "TEMPORARY_INDEX_W =3");
  EXPECT_EQ(Conditions("W = 3", &indexes, 5), "");
  temporary->AssignByNames({"X", "W"}, {"", ""}, {"", ""});
  EXPECT_EQ(Conditions("X = 1 AND W = 3", &indexes, 4), "IX_X =1; IX_XY =1; TEMPORARY_INDEX_W =1,3");
  EXPECT_EQ(Conditions("X = 1 AND W = 3", &indexes, 5), "IX_X =1; IX_XY =1");
}

TEST_F(IndexConditions, TheIndexIsReadForEqualitiesAndNullTestsAndNotForTheRest) {
  const struct {
    const char* Where;
    bool Indexed;
  } cases[] = {
      {"X = 5", true},
      {"X IS NULL", true},
      {"X = 1 AND Y = 1", true},
      {"X BETWEEN 3 AND 4", true},
      // A comparison up to a key, on an index in either direction.
      {"X < 5", true},
      {"X <= 2", true},
      {"Y < 1", true},
      {"Y <= 0", true},
      {"X <> 5", false},
      {"NAME LIKE 'sm%'", false},
  };
  for (const auto& c : cases) {
    int64_t reads = 0;
    const std::set<int32_t> rows = View(c.Where, &reads);
    EXPECT_EQ(rows, EveryRecord(c.Where)) << c.Where;
    EXPECT_FALSE(rows.empty()) << c.Where;
    if (c.Indexed) EXPECT_LE(reads, 40) << c.Where;
    else EXPECT_GE(reads, 600) << c.Where;
  }
}

TEST_F(IndexConditions, SearchesThroughIndexesFindWhatEveryRecordSays) {
  const char* const texts[] = {
      "X < 5",        "X <= 3 AND Y = 1", "X > 95",       "X >= 90 AND X < 93", "X IS NOT NULL AND Y = 6",
      "Y > 4",        "Y <= 1 AND X = 8", "UPPER(NAME) = 'SMITH'", "LOWER(NAME) = 'jones' AND Y = 3",
      "X = 5.5",      "X = 5.0",          "X > '10'",     "X = NULL",           "X = 3 AND X > 4",
      "X >= 3 AND X <= 3",
      "X BETWEEN 3 AND 7", "X BETWEEN 7 AND 3", "X BETWEEN NULL AND 5", "X BETWEEN 5 AND NULL",
      "X BETWEEN 5.5 AND 9", "X BETWEEN 90 AND W", "Y BETWEEN 2 AND 4 AND X > 50", "NAME BETWEEN 'B' AND 'Jz'",
      // A half of the range merged away or narrowed by another bound: the
      // node stays to test the records.
      "X BETWEEN 3 AND 7 AND X > 5", "X BETWEEN 3 AND 7 AND X < 5", "X BETWEEN 3 AND 7 AND X BETWEEN 5 AND 9",
      "X BETWEEN 5 AND 5", "X BETWEEN 3 AND 7 AND X >= 7", "X BETWEEN 3 AND 7 AND W BETWEEN 10 AND 300",
      "X BETWEEN 3 AND 7 AND Y BETWEEN 2 AND 4", "Y BETWEEN 2 AND 4 AND Y < 3", "X BETWEEN -1 AND 0",
      // Comparisons up to a key, whose range begins above the nulls, alone,
      // merged with other bounds and against a null or out-of-range value.
      "X <= 0", "X < 0", "X < 100", "X < 5 AND X > 2", "X < 5 AND X < 3", "X <= 5 AND X >= 5", "X < 5 AND X IS NULL",
      "X < 5 AND X IS NOT NULL", "X < NULL", "X < 5.5", "Y < 3", "Y <= 3 AND Y > 1", "X < 5 AND Y < 3",
      "UPPER(NAME) < 'S'", "LOWER(NAME) <= 'jones'", "NOT X < 5", "X < 5 OR W < 10",
  };
  for (const char* text : texts) EXPECT_EQ(View(text), EveryRecord(text)) << text;
}

TEST_F(IndexConditions, BetweenFindsWhatItsPairOfComparisonsFinds) {
  const std::pair<const char*, const char*> ranges[] = {{"0", "0"}, {"3", "7"}, {"7", "3"}, {"-5", "2"},
                                                        {"95", "200"}, {"36", "38"}};
  for (const auto& [low, high] : ranges) {
    const std::string between = std::string("X BETWEEN ") + low + " AND " + high;
    const std::string pair = std::string("X >= ") + low + " AND X <= " + high;
    int64_t reads = 0;
    EXPECT_EQ(View(between, &reads), View(pair)) << between;
    EXPECT_LE(reads, 100) << between << ": read through the index";
  }
}

TEST_F(IndexConditions, NodesOfTheChosenConditionComeBackAfterTheSearch) {
  auto expression = Parse("X = 5 AND W < 100 AND Y = 5", &Cursor);
  const std::string before = Tree(expression.get());
  TVldPageItemID found;
  Cursor.CurrentIndexID = -1;
  ASSERT_TRUE(Table->FindRecord(Cursor, expression.get(), nullptr, true, true, &found, nullptr, false));
  const std::string after = Tree(expression.get());
  // Back among the root's operands, perhaps in another order.
  EXPECT_EQ(after.size(), before.size());
  for (const char* part : {"=(X,int:5)", "<(W,int:100)", "=(Y,int:5)"}) EXPECT_NE(after.find(part), std::string::npos);
}

TEST_F(IndexConditions, ANodeOfTwoHalvesComesBackOnceWhetherBothItsHalvesOrOneWereChosen) {
  // A BETWEEN or a comparison up to a key with the bound above the nulls:
  // both halves bound the range (the node leaves and comes back once), one
  // half narrowed by another bound (the node never leaves), and a search
  // without any index.
  for (const char* text : {"X BETWEEN 3 AND 7 AND W < 100", "X BETWEEN 3 AND 7 AND X > 5 AND W < 500",
                           "Y BETWEEN 2 AND 4 AND W < 100", "X BETWEEN 3 AND 7", "X < 5", "X < 5 AND W < 100",
                           "X < 5 AND X > 2 AND W < 500", "X < 7 AND X < 5"}) {
    auto expression = Parse(text, &Cursor);
    const std::string before = Tree(expression.get());
    for (const int32_t index : {-1, Defs().GetIndexDefByName("IX_X")->ObjectID}) {
      Cursor.CurrentIndexID = index;
      TVldPageItemID found;
      ASSERT_TRUE(Table->FindRecord(Cursor, expression.get(), nullptr, true, true, &found, nullptr, false)) << text;
      EXPECT_EQ(Tree(expression.get()).size(), before.size()) << text;
    }
    Cursor.CurrentIndexID = -1;
  }
}

TEST_F(IndexConditions, ConditionsWithoutTheirPartsAreRefused) {
  TVldIndexDef noColumns;
  noColumns.Name = "EMPTY";
  const TVldIndexDef& byX = *Defs().GetIndexDefByName("IX_X");
  const struct {
    const char* Where;
    bool Bound;
    bool Empty;
    int32_t Code;
  } cases[] = {
      {"X = Y", true, false, 20055},  {"X = 5", false, false, 20054}, {"X = 5", true, true, 20057},
      {"X IS NULL", false, false, 20254}, {"X IS NULL", true, true, 20255},
  };
  for (const auto& c : cases) {
    auto expression = Parse(c.Where, c.Bound ? &Cursor : nullptr);
    TVldScanSearchConditionArray list;
    EXPECT_EQ(CodeOf([&] {
                expression->RootNode->AddAsIndexScanCondition(list, c.Empty ? noColumns : byX, expression.get());
              }),
              c.Code)
        << c.Where;
  }
}

}  // namespace
}  // namespace valdrin
