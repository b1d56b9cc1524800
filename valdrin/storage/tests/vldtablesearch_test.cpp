// Searches under conditions and record bitmaps, on a table of the in-memory
// database whose record manager counts its reads: the merge table,
// duplicates, contradictions answered without reading, the heuristic and
// costed choice of a scan, the four scans against a brute-force model, and
// the bitmap of a restricted view.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "valdrin/storage/tests/vldordersmodel.h"
#include "valdrin/storage/tests/vldtesttable.h"
#include "valdrin/storage/vldkeypath.h"
#include "valdrin/storage/vldmemengine.h"
#include "valdrin/storage/vldrecordbitmap.h"

namespace valdrin {
namespace {

using namespace testing;

// Reads is the measure the tests use for how much work a search did. A record can reach the caller
// through GetRecordBuffer or through WalkRecords, and Walking keeps one that passes through both
// from being counted twice.
class CountingRecords : public TVldMemoryRecordManager {
public:
  using TVldMemoryRecordManager::TVldMemoryRecordManager;
  void GetRecordBuffer(int32_t Session, TVldNavigationInfo& Info) override {
    // A call without a buffer only moves the position and hands over no record, so it is not
    // counted. During a walk the record is counted by WalkRecords instead.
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
        // The flag is off while the visitor runs, so records it fetches itself are counted, and on
        // again before the store takes its next step.
        Walking = false;
        const bool more = Visit();
        Walking = true;
        return more;
      });
    } catch (...) {
      // If the walk throws, the flag must not stay set, or every later read through
      // GetRecordBuffer would go uncounted.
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
  // Every table of this kind gets the counting record manager here, which is what makes the
  // static_cast in Reads valid.
  void CreateRecordManager() override { RecordManager = std::make_unique<CountingRecords>(GetRecordBufferSize(), 1000); }
  // Returned by reference so that a test can set the counter back to 0 just before the search it
  // measures.
  int64_t& Reads() { return static_cast<CountingRecords&>(*RecordManager).Reads; }
};

class CountingDatabase : public TVldMemoryDatabaseData {
public:
  // Making the counting table here lets the fixture cast what FindOrCreateTableData returns to
  // CountingTable.
  TVldTableData* CreateTableData(TVldCursor*, std::string_view TableName) override {
    return new CountingTable(*this, TableName, 1000);
  }
};

// Field positions in the record, in the order in which SetUp adds the fields; changing one means
// changing the other.
enum : int32_t { kA, kB, kC };

// S (A int, B int, C text): IX_AB on (A, B), UX_C unique on C, IX_B on B.
class Search : public ::testing::Test {
protected:
  // The table has no constraints and no primary key. The index ids exist only once CreateTable has
  // run, so they are read from the table's definitions at the end.
  void SetUp() override {
    Database.ConnectSession(Session);
    Cursor.Session = &Session;
    Cursor.TableName = "S";
    TVldFieldDefs fields;
    for (const auto& [name, type, size] :
         std::vector<std::tuple<const char*, TVldAdvancedFieldType, int32_t>>{
             {"A", aftInteger, 0}, {"B", aftInteger, 0}, {"C", aftString, 10}}) {
      TVldFieldDef* def = fields.AddCreated();
      def->Name = name;
      def->SetFieldDefDataType(type, size);
    }
    TVldIndexDefs indexes;
    const auto index = [&](const char* Name, std::vector<std::string> Columns, bool Unique) {
      TVldIndexDef* def = indexes.AddCreated();
      def->Name = Name;
      def->Unique = Unique;
      // The three lists run in parallel, one entry for each column, so the other two are made as
      // long as Columns.
      def->AssignByNames(Columns, std::vector<std::string>(Columns.size()), std::vector<std::string>(Columns.size()));
    };
    index("IX_AB", {"A", "B"}, false);
    index("UX_C", {"C"}, true);
    index("IX_B", {"B"}, false);
    TVldConstraintDefs constraints;
    Table = static_cast<CountingTable*>(Database.FindOrCreateTableData(&Cursor, "S"));
    Table->CreateTable(Cursor, fields, indexes, constraints);
    Table->OpenTable(Cursor);
    Cursor.Attach(*Table);
    AB = IndexIDOf("IX_AB");
    UC = IndexIDOf("UX_C");
    IB = IndexIDOf("IX_B");
  }
  void TearDown() override {
    Table->CloseTable(Cursor);
    Database.DisconnectSession(Session);
  }
  int32_t IndexIDOf(const std::string& Name) {
    return Table->GetIndexManager()->GetIndexDefs().GetIndexDefByName(Name)->ObjectID;
  }
  // Inserts a row and enters it in the model under its slot. C must be unique for UX_C and is made
  // from the number of rows in the model, so Add must not be used after rows were erased from
  // Rows: with the count back at an earlier value, a text could repeat.
  void Add(int32_t A, int32_t B) {
    std::memset(Cursor.CurrentRecordBuffer, 0, static_cast<size_t>(Cursor.RecordBufferSize));
    SetInt(*Table, Cursor.Record(), kA, A);
    SetInt(*Table, Cursor.Record(), kB, B);
    SetText(*Table, Cursor.Record(), kC, "c" + std::to_string(Rows.size()));
    ASSERT_TRUE(Table->InsertRecord(Cursor));
    Rows[Cursor.CurrentRecordID.PageNo] = {A, B};
  }
  // A key record with A (and B when given).
  std::vector<uint8_t> Key(int32_t A, int32_t B = 0) {
    // A fresh vector is filled with zeros, so the fields that are not set are zero bytes.
    std::vector<uint8_t> key(static_cast<size_t>(Cursor.RecordBufferSize));
    SetInt(*Table, key.data(), kA, A);
    SetInt(*Table, key.data(), kB, B);
    return key;
  }
  // Adds a condition on the first Fields columns of an index. The condition keeps only a pointer
  // to the key, so the bytes are stored in the fixture for as long as the test runs. Index
  // defaults to -2, which stands for AB; -1 could not be used for that because it already means no
  // index.
  TVldScanSearchCondition& Condition(TVldScanSearchConditionArray& List, TVldSearchCondition Kind, int32_t Fields,
                                     std::vector<uint8_t> KeyBytes, int32_t Index = -2) {
    // When Keys grows, the inner vectors are moved and keep their memory, so pointers taken for
    // earlier conditions remain valid.
    Keys.push_back(std::move(KeyBytes));
    TVldScanSearchCondition condition(true);
    condition.SearchCondition = Kind;
    condition.KeyRecordBuffer = Keys.back().data();
    condition.KeyRecordBufferSize = static_cast<int32_t>(Keys.back().size());
    condition.KeyFieldCount = Fields;
    condition.IndexID = Index == -2 ? AB : Index;
    return *List.AddCondition(condition);
  }

  // The cursor points to the session and the table belongs to the database, so the cursor is
  // declared last of the three and destroyed first.
  CountingDatabase Database;
  TTestSession Session;
  TTestCursor Cursor;
  CountingTable* Table = nullptr;
  int32_t AB = -1, UC = -1, IB = -1;
  // The model the searches are compared with. The map is sorted by slot, so going through it gives
  // the store order.
  std::map<int32_t, std::pair<int32_t, int32_t>> Rows;  // slot -> (A, B)
  std::vector<std::vector<uint8_t>> Keys;
};

// --- merging ---------------------------------------------------------------------------------

TEST_F(Search, MergeTableOfTwoConditionsOnOneIndex) {
  struct Case {
    TVldSearchCondition KindA;
    // FieldsA is how many key fields count; A and BofA are the first key's values for the fields A
    // and B.
    int32_t FieldsA, A, BofA;
    TVldSearchCondition KindB;
    // Here B is the second key's value for field A, and BofB its value for field B.
    int32_t FieldsB, B, BofB;
    // Expected: incompatible, merged, and the kept condition's kind,
    // key field count and key A.
    bool Incompatible, Merged;
    TVldSearchCondition Kind;
    int32_t Fields, Key;
  };
  // Two conditions merge when one implies the other: A < 5 and A < 7 leave A < 5. Bounds that meet
  // become an equality, as A >= 5 and A <= 5 do. A < 9 and A > 5 stay two ends of a range, and A <
  // 5 with A > 5 is incompatible. With different key lengths the narrower one wins: A < 5 beats
  // (A, B) < (5, 3), which also admits A = 5 with B below 3, while (A, B) <= (5, 1) beats A <= 5.
  const Case cases[] = {
      {scEqual, 1, 5, 0, scEqual, 1, 5, 0, false, true, scEqual, 1, 5},
      {scEqual, 1, 5, 0, scEqual, 1, 6, 0, true, false, scNone, 0, 0},
      {scEqual, 1, 5, 0, scLower, 1, 7, 0, false, true, scEqual, 1, 5},
      {scEqual, 1, 5, 0, scGreater, 1, 7, 0, true, false, scNone, 0, 0},
      {scEqual, 1, 5, 0, scLowerEqual, 1, 5, 0, false, true, scEqual, 1, 5},
      {scEqual, 1, 5, 0, scGreaterEqual, 2, 5, 3, false, false, scEqual, 1, 5},
      {scEqual, 2, 5, 3, scGreaterEqual, 1, 5, 0, false, true, scEqual, 2, 5},
      {scLower, 1, 5, 0, scLower, 1, 7, 0, false, true, scLower, 1, 5},
      {scLower, 1, 7, 0, scLower, 1, 5, 0, false, true, scLower, 1, 5},
      {scLower, 2, 5, 3, scLower, 1, 5, 0, false, true, scLower, 1, 5},
      {scLower, 1, 5, 0, scGreater, 1, 5, 0, true, false, scNone, 0, 0},
      {scLower, 1, 9, 0, scGreater, 1, 5, 0, false, false, scLower, 1, 9},
      {scLower, 1, 5, 0, scGreaterEqual, 1, 5, 0, true, false, scNone, 0, 0},
      {scLower, 1, 5, 0, scEqual, 1, 4, 0, false, true, scEqual, 1, 4},
      {scLower, 1, 5, 0, scLowerEqual, 1, 6, 0, false, true, scLower, 1, 5},
      {scLowerEqual, 1, 5, 0, scLower, 1, 5, 0, false, false, scLowerEqual, 1, 5},
      {scGreater, 1, 10, 0, scLower, 1, 5, 0, true, false, scNone, 0, 0},
      {scGreater, 1, 5, 0, scGreaterEqual, 1, 7, 0, false, true, scGreaterEqual, 1, 7},
      {scGreater, 1, 5, 0, scLowerEqual, 1, 5, 0, true, false, scNone, 0, 0},
      {scGreater, 2, 5, 1, scGreater, 1, 5, 0, false, true, scGreater, 1, 5},
      {scGreaterEqual, 1, 5, 0, scLowerEqual, 1, 5, 0, false, true, scEqual, 1, 5},
      {scLowerEqual, 1, 5, 0, scGreaterEqual, 1, 5, 0, false, true, scEqual, 1, 5},
      {scGreaterEqual, 1, 5, 0, scLowerEqual, 2, 5, 1, false, false, scGreaterEqual, 1, 5},
      {scGreaterEqual, 1, 8, 0, scLowerEqual, 1, 5, 0, true, false, scNone, 0, 0},
      {scLowerEqual, 2, 5, 1, scLowerEqual, 1, 5, 0, false, true, scLowerEqual, 2, 5},
      {scGreaterEqual, 1, 5, 0, scGreaterEqual, 2, 5, 1, false, true, scGreaterEqual, 2, 5},
      {scGreaterEqual, 1, 5, 0, scEqual, 1, 5, 0, false, true, scEqual, 1, 5},
      {scGreaterEqual, 1, 5, 0, scGreater, 1, 5, 0, false, true, scGreater, 1, 5},
      {scNone, 1, 5, 0, scEqual, 1, 5, 0, false, false, scNone, 1, 5},
  };
  for (const Case& c : cases) {
    TVldScanSearchConditionArray list;
    TVldScanSearchCondition& a = Condition(list, c.KindA, c.FieldsA, Key(c.A, c.BofA));
    TVldScanSearchCondition& b = Condition(list, c.KindB, c.FieldsB, Key(c.B, c.BofB));
    // Both start as true, so the call has to clear them itself in the cases that expect false.
    bool incompatible = true, merged = true;
    Table->MergeAndCheckSearchConditionsCompatibility(a, b, incompatible, merged);
    SCOPED_TRACE(::testing::Message() << c.KindA << "/" << c.FieldsA << " " << c.A << " vs " << c.KindB << "/"
                                    << c.FieldsB << " " << c.B);
    EXPECT_EQ(incompatible, c.Incompatible);
    EXPECT_EQ(merged, c.Merged);
    // After a contradiction the first condition is not looked at, so the last three values of
    // those cases are only fillers.
    if (!c.Incompatible) {
      EXPECT_EQ(a.SearchCondition, c.Kind);
      EXPECT_EQ(a.KeyFieldCount, c.Fields);
      EXPECT_EQ(GetInt(*Table, a.KeyRecordBuffer, kA), c.Key);
    }
  }
}

// Seven entries become five. On AB, >= 5 and <= 5 merge into = 5; on IB the two equalities become
// one; on UC both conditions stay; and the expression, added in the middle, ends up behind all
// conditions that have an index.
TEST_F(Search, OptimisingGroupsByIndexMergesAndDropsDuplicates) {
  TVldScanSearchConditionArray list;
  Condition(list, scGreaterEqual, 1, Key(5));
  Condition(list, scEqual, 1, Key(3), IB);
  Condition(list, scLowerEqual, 1, Key(5));
  TTestExpression expression;
  list.AddExpression(&expression);
  Condition(list, scEqual, 1, Key(3), IB);
  // An equality on one field beside a strict bound on two stays apart.
  Condition(list, scLower, 2, Key(9, 3), UC);
  Condition(list, scEqual, 1, Key(9), UC);
  // Starts as true, so the call has to clear it.
  bool incompatible = true;
  Table->OptimizeSearchConditions(list, incompatible);
  ASSERT_FALSE(incompatible);
  ASSERT_EQ(list.GetCount(), 5);
  EXPECT_EQ(list.GetItem(0)->IndexID, AB);
  EXPECT_EQ(list.GetItem(0)->SearchCondition, scEqual);
  EXPECT_EQ(list.GetItem(1)->IndexID, IB);
  EXPECT_EQ(list.GetItem(2)->IndexID, UC);
  EXPECT_EQ(list.GetItem(3)->IndexID, UC);
  EXPECT_EQ(list.GetItem(4)->Expression, &expression);

  // RemoveDuplicateConditions on its own drops exact repeats and merges nothing: the lower bound
  // and one of the two equal upper bounds' counterparts stay, so three conditions become two.
  TVldScanSearchConditionArray twins;
  Condition(twins, scLower, 1, Key(4), IB);
  Condition(twins, scGreater, 1, Key(1), IB);
  Condition(twins, scGreater, 1, Key(1), IB);
  Table->RemoveDuplicateConditions(twins);
  EXPECT_EQ(twins.GetCount(), 2);
}

// --- contradictions and the choice -------------------------------------------------------------

TEST_F(Search, ContradictoryConditionsAnswerWithoutReadingARecord) {
  for (int32_t i = 0; i < 50; ++i) Add(i, i % 7);
  TTestExpression expression;
  // No number is above 10 and below 5. The two proposals say the same as the predicate, so the
  // contradiction can be found from the conditions alone.
  expression.Predicate = [&](const uint8_t* R) {
    const int32_t a = GetInt(*Table, R, kA);
    return a > 10 && a < 5;
  };
  expression.OnlyProposals = true;
  expression.Proposals = {{AB, scGreater, 1, Key(10)}, {AB, scLower, 1, Key(5)}};
  // Cleared after the rows were added, so that only the search is measured.
  Table->Reads() = 0;
  Cursor.CurrentIndexID = -1;
  EXPECT_FALSE(Table->Locate(Cursor, &expression));
  EXPECT_EQ(Table->Reads(), 0);
  // The predicate was not called even once, and nothing that was taken out of the expression is
  // still missing from it.
  EXPECT_EQ(expression.Evaluations, 0);
  EXPECT_EQ(expression.Extracted, 0);
}

// The unique equality is placed second in the list, behind a range on AB, so choosing position 1
// shows that the kind of condition decides and not its place. A second condition is not needed,
// hence -1.
TEST_F(Search, AnEqualityOnAUniqueOneColumnIndexIsChosenAtOnce) {
  for (int32_t i = 0; i < 30; ++i) Add(i, 0);
  TVldScanSearchConditionArray list;
  Condition(list, scGreater, 1, Key(3));
  std::vector<uint8_t> key(static_cast<size_t>(Cursor.RecordBufferSize));
  SetText(*Table, key.data(), kC, "c7");
  Condition(list, scEqual, 1, key, UC);
  int32_t first = -1, second = -1;
  EXPECT_TRUE(Table->ChooseScanConditionsByHeuristics(list, -1, first, second));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, -1);
  // One condition on the current index is chosen too, but not two.
  TVldScanSearchConditionArray one;
  // A single range qualifies here only because it is on the index passed as current; the first
  // call passed -1.
  Condition(one, scGreater, 1, Key(3));
  EXPECT_TRUE(Table->ChooseScanConditionsByHeuristics(one, AB, first, second));
  EXPECT_EQ(first, 0);
  Condition(one, scLower, 1, Key(9));
  // Two conditions on the current index make the heuristic give up and answer false, which leaves
  // the choice to the costed method tried in the next test.
  EXPECT_FALSE(Table->ChooseScanConditionsByHeuristics(one, AB, first, second));
}

TEST_F(Search, ARangeOnTheCurrentIndexStartsAtTheBoundOfTheDirection) {
  for (int32_t i = 0; i < 400; ++i) Add(i, i % 3);
  TVldScanSearchConditionArray list;
  // The upper bound is added first, so the forward direction has to exchange the two: going
  // forward the scan starts at A >= 30 and ends at A < 40, going backward it starts below 40 and
  // ends at 30.
  Condition(list, scLower, 1, Key(40));
  Condition(list, scGreaterEqual, 1, Key(30));
  for (const bool forward : {true, false}) {
    int32_t first = -1, second = -1;
    Table->ChooseScanConditions(0, list, AB, {}, forward, false, first, second);
    ASSERT_NE(second, -1);
    EXPECT_EQ(list.GetItem(first)->SearchCondition, forward ? scGreaterEqual : scLower);
    EXPECT_EQ(list.GetItem(second)->SearchCondition, forward ? scLower : scGreaterEqual);
  }
  // A condition that keeps most of the table, whose records must be read
  // for another condition anyway, loses to the scan.
  TVldScanSearchConditionArray wide;
  // IX_B compares field B, and Key(-1) sets only A to -1 and leaves B at 0. The condition is
  // therefore B > 0, true for 266 of the 400 rows, whose B runs through 0, 1 and 2.
  Condition(wide, scGreater, 1, Key(-1), IB);
  TTestExpression other;
  wide.AddExpression(&other);
  // Both start as 0, a valid position, so the -1 that stands for a plain scan has to be written by
  // the call.
  int32_t first = 0, second = 0;
  Table->ChooseScanConditions(0, wide, -1, {}, true, false, first, second);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, -1);
}

// B equals 7 in 600 / 50 = 12 rows. Both expressions have the same predicate; only the first
// proposes an index condition, so the difference in reads comes from the proposal alone.
TEST_F(Search, AnIndexRangeReadsFewRecordsAndAScanReadsThemAll) {
  for (int32_t i = 0; i < 600; ++i) Add(i, i % 50);
  // Counts the matches by searching again from each one found. Only the first search restarts;
  // each later one continues from the cursor, so the record found must be made the current one
  // first.
  const auto count = [&](TTestExpression& Expression) {
    Table->Reads() = 0;
    Cursor.CurrentIndexID = -1;
    Cursor.FilterExpression.reset();
    TVldPageItemID found;
    int64_t matches = 0;
    bool restart = true;
    while (Table->FindRecord(Cursor, &Expression, nullptr, restart, true, &found, nullptr, false)) {
      ++matches;
      restart = false;
      Cursor.CurrentRecordID = found;
      Cursor.BeforeFirst = false;
    }
    return matches;
  };
  TTestExpression selective;
  selective.Predicate = [&](const uint8_t* R) { return GetInt(*Table, R, kB) == 7; };
  selective.Proposals = {{IB, scEqual, 1, Key(0, 7)}};
  selective.OnlyProposals = true;
  EXPECT_EQ(count(selective), 12);
  // Twelve matches may cost at most 30 reads, which leaves some room for extra reads per search
  // but none for going through the table.
  EXPECT_LE(Table->Reads(), 30);
  EXPECT_EQ(selective.Extracted, 0);
  TTestExpression opaque;
  opaque.Predicate = [&](const uint8_t* R) { return GetInt(*Table, R, kB) == 7; };
  EXPECT_EQ(count(opaque), 12);
  // Without a proposal every one of the 600 records has to be read at least once.
  EXPECT_GE(Table->Reads(), 600);
}

// --- the scans against a model ----------------------------------------------------------------------

TEST_F(Search, EveryScanFindsWhatABruteForceWalkFinds) {
  // The fixed seed makes every run use the same rows and rounds, so a failing round can be
  // repeated.
  std::mt19937 random(7);
  // 300 rows share 400 possible pairs of A and B, so equal keys are likely and the order among
  // equals is tested as well.
  for (int32_t i = 0; i < 300; ++i) Add(static_cast<int32_t>(random() % 40), static_cast<int32_t>(random() % 10));
  // Some freed slots, so that store order and numbers have gaps.
  for (int32_t slot : {3, 4, 100, 101, 299}) {
    // The cursor is placed by hand, so the record is read into its buffer with grmCurrent before
    // it is deleted.
    Cursor.CurrentRecordID = {slot, 0};
    Cursor.BeforeFirst = Cursor.AfterLast = false;
    ASSERT_EQ(Table->GetRecordBuffer(Cursor, grmCurrent), grrOK);
    ASSERT_TRUE(Table->DeleteRecord(Cursor));
    Rows.erase(slot);
  }
  // Walks every record in an order (store order: -1) and answers the
  // slots in it.
  const auto order = [&](int32_t Index) {
    std::vector<int32_t> slots;
    for (const auto& [slot, ab] : Rows) slots.push_back(slot);
    if (Index == AB)
      std::stable_sort(slots.begin(), slots.end(), [&](int32_t x, int32_t y) { return Rows[x] < Rows[y]; });
    if (Index == IB)
      std::stable_sort(slots.begin(), slots.end(),
                       [&](int32_t x, int32_t y) { return Rows[x].second < Rows[y].second; });
    return slots;
  };
  for (int round = 0; round < ModelRounds(400); ++round) {
    // Runs from -2 to 42 while A lies between 0 and 39, so ranges can begin before the first key
    // or miss every row. highA can equal lowA, which gives an empty range.
    const int32_t lowA = static_cast<int32_t>(random() % 45) - 2;
    const int32_t highA = lowA + static_cast<int32_t>(random() % 12);
    const int32_t b = static_cast<int32_t>(random() % 10);
    const int shape = static_cast<int>(random() % 4);
    TTestExpression expression;
    // The bounds are captured by value because the predicate is copied into the cursor's filter
    // further down.
    expression.Predicate = [&, lowA, highA, b, shape](const uint8_t* R) {
      const int32_t a = GetInt(*Table, R, kA);
      const int32_t bb = GetInt(*Table, R, kB);
      switch (shape) {
        case 0: return a >= lowA && a < highA;
        case 1: return bb == b;
        case 2: return a >= lowA && a < highA && bb != b;
        default: return a == lowA && bb >= b;
      }
    };
    switch (shape) {
      case 0:
        expression.Proposals = {{AB, scGreaterEqual, 1, Key(lowA)}, {AB, scLower, 1, Key(highA)}};
        expression.OnlyProposals = true;
        break;
      case 1:
        expression.Proposals = {{IB, scEqual, 1, Key(0, b)}};
        expression.OnlyProposals = true;
        break;
      case 2:
        // OnlyProposals stays off here: the part bb != b is in no proposal, so the predicate still
        // has to be applied to the rows of the range.
        expression.Proposals = {{AB, scGreaterEqual, 1, Key(lowA)}, {AB, scLower, 1, Key(highA)}};
        break;
      default:
        // An equality on A beside a bound on A and B is a pair that the merge table above leaves
        // unmerged, so this shape gives the choice two conditions on one index.
        expression.Proposals = {{AB, scEqual, 1, Key(lowA)}, {AB, scGreaterEqual, 2, Key(lowA, b)}};
        break;
    }
    const int32_t indexes[] = {-1, AB, IB};
    const int32_t current = indexes[random() % 3];
    const bool forward = random() % 2 == 0;
    // Two rounds out of three start from the beginning; the others continue from a random record.
    const bool restart = random() % 3 != 0;
    const std::vector<int32_t> walk = order(current);
    const int32_t from = walk[random() % walk.size()];
    // Expected: the first match in the cursor's order (from the start or
    // after / before the current record).
    std::vector<int32_t> path = walk;
    if (!forward) std::reverse(path.begin(), path.end());
    auto start = path.begin();
    // The current record itself is not a candidate, hence the + 1. If it is the last one in the
    // path, nothing is left to search and -1 stays the expected result.
    if (!restart) start = std::find(path.begin(), path.end(), from) + 1;
    int32_t expected = -1;
    for (auto it = start; it < path.end(); ++it) {
      // The predicate reads only A and B, so a record with just these two fields set is enough to
      // ask it about the model's rows.
      std::vector<uint8_t> record(static_cast<size_t>(Cursor.RecordBufferSize));
      SetInt(*Table, record.data(), kA, Rows[*it].first);
      SetInt(*Table, record.data(), kB, Rows[*it].second);
      if (expression.Predicate(record.data())) {
        expected = *it;
        break;
      }
    }
    Cursor.CurrentIndexID = current;
    Cursor.CurrentRecordID = {from, 0};
    Cursor.BeforeFirst = Cursor.AfterLast = false;
    TVldPageItemID found;
    const bool any = Table->FindRecord(Cursor, &expression, nullptr, restart, forward, &found, nullptr, false);
    SCOPED_TRACE(::testing::Message() << "round " << round << " shape " << shape << " index " << current << " forward "
                                    << forward << " restart " << restart << " from " << from);
    ASSERT_EQ(any, expected != -1);
    if (any) {
      ASSERT_EQ(found.PageNo, expected);
    }
    // Whatever the search took out of the expression must be back in it after each round, found or
    // not.
    ASSERT_EQ(expression.Extracted, 0);

    // The check of the whole view steps through all matches and is much slower, so it runs in
    // every eighth round only.
    if (round % 8 != 0) continue;
    // The same condition as the cursor's filter: its bitmap holds exactly
    // the matches, stepped in the cursor's order.
    std::vector<int32_t> matches;
    for (const int32_t slot : walk) {
      std::vector<uint8_t> record(static_cast<size_t>(Cursor.RecordBufferSize));
      SetInt(*Table, record.data(), kA, Rows[slot].first);
      SetInt(*Table, record.data(), kB, Rows[slot].second);
      if (expression.Predicate(record.data())) matches.push_back(slot);
    }
    // The cursor takes ownership of its filter, so it gets an expression of its own; the reference
    // kept below serves to read its counter afterwards.
    auto filter = std::make_unique<TTestExpression>();
    filter->Predicate = expression.Predicate;
    filter->Proposals = expression.Proposals;
    filter->OnlyProposals = expression.OnlyProposals;
    TTestExpression& view = *filter;
    Cursor.FilterExpression = std::move(filter);
    // Drops the bitmap of an earlier view, so that the count below is made from the new filter.
    Cursor.DisableRecordBitmap();
    ASSERT_EQ(Table->GetRecordCount(Cursor), static_cast<int64_t>(matches.size()));
    std::vector<int32_t> stepped;
    Cursor.BeforeFirst = true;
    while (Table->GetRecordBuffer(Cursor, grmNext) == grrOK) stepped.push_back(Cursor.CurrentRecordID.PageNo);
    ASSERT_EQ(stepped, matches);
    ASSERT_EQ(view.Extracted, 0);
    // The filter and its bitmap must be gone before the next round, whose search expects the
    // cursor to show all rows.
    Cursor.FilterExpression.reset();
    Cursor.DisableRecordBitmap();
  }
}

TEST_F(Search, SteppingThroughARangeSeesWhatChangesOnTheWay) {
  // A takes each value from 0 to 59 five times, so the range from 10 up to but not including 20
  // holds 50 rows.
  for (int32_t i = 0; i < 300; ++i) Add(i % 60, i);
  Cursor.CurrentIndexID = AB;
  std::vector<uint8_t> low = Key(10), high = Key(20);
  // The cursor goes on reading these two buffers, as the rewriting of high below relies on. They
  // must outlive the range, which is reset at the end of the test.
  Cursor.ApplyRange(low.data(), high.data(), 1, 1, false, true);
  // What the range holds, in index order: (A, B) from the model.
  const auto expected = [&] {
    std::vector<std::pair<int32_t, int32_t>> keys;
    // The bounds are taken from the key buffers at each call, so the model follows when the test
    // changes them.
    const int32_t lo = GetInt(*Table, low.data(), kA), hi = GetInt(*Table, high.data(), kA);
    for (const auto& [slot, ab] : Rows)
      if (ab.first >= lo && ab.first < hi) keys.push_back(ab);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  // Returns fewer than Count rows when the range ends first; 1000 is more than it ever holds and
  // so means up to the end.
  const auto step = [&](bool Forward, size_t Count) {
    std::vector<std::pair<int32_t, int32_t>> keys;
    while (keys.size() < Count && Table->GetRecordBuffer(Cursor, Forward ? grmNext : grmPrior) == grrOK)
      keys.emplace_back(GetInt(*Table, Cursor.Record(), kA), GetInt(*Table, Cursor.Record(), kB));
    return keys;
  };
  Cursor.BeforeFirst = true;
  EXPECT_EQ(step(true, 1000), expected());
  Cursor.AfterLast = true;
  auto backward = step(false, 1000);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, expected());

  // Half-way, another cursor adds a row ahead: the walk sees it.
  Cursor.BeforeFirst = true;
  // Twenty rows cover A from 10 to 13, five rows each, so a new row with A = 19 lies ahead.
  auto walked = step(true, 20);
  TTestCursor other;
  other.Session = &Session;
  other.TableName = "S";
  Table->OpenTable(other);
  other.Attach(*Table);
  SetInt(*Table, other.Record(), kA, 19);
  // B = 9999 makes the new row the last one of the range, behind the other rows with A = 19.
  SetInt(*Table, other.Record(), kB, 9999);
  SetText(*Table, other.Record(), kC, "late");
  ASSERT_TRUE(Table->InsertRecord(other));
  Rows[other.CurrentRecordID.PageNo] = {19, 9999};
  Table->CloseTable(other);
  const auto rest = step(true, 1000);
  walked.insert(walked.end(), rest.begin(), rest.end());
  EXPECT_EQ(walked, expected());

  // The range keys rewritten in place half-way: the walk follows the new
  // range.
  Cursor.BeforeFirst = true;
  // The first five rows all have A = 10. With the upper bound moved to 12, only the five rows with
  // A = 11 may follow, ten in all.
  walked = step(true, 5);
  SetInt(*Table, high.data(), kA, 12);
  const auto narrowed = step(true, 1000);
  walked.insert(walked.end(), narrowed.begin(), narrowed.end());
  EXPECT_EQ(walked, expected());
  Cursor.ResetRange();
}

// Without an index each step of a filtered view goes on from where the last
// one stopped; rows another cursor adds or deletes ahead meanwhile are seen
// as a fresh walk sees them.
TEST_F(Search, SteppingThroughAFilterInStoreOrderSeesWhatChangesOnTheWay) {
  for (int32_t i = 0; i < 200; ++i) Add(i % 60, i);
  auto filter = std::make_unique<TTestExpression>();
  filter->Predicate = [&](const uint8_t* R) { return GetInt(*Table, R, kB) % 3 == 0; };
  Cursor.FilterExpression = std::move(filter);
  Cursor.CurrentIndexID = -1;
  const auto step = [&](bool Forward, size_t Count) {
    std::vector<int32_t> slots;
    while (slots.size() < Count && Table->GetRecordBuffer(Cursor, Forward ? grmNext : grmPrior) == grrOK) {
      // Each step must deliver the record that belongs to the slot it reports, not just the right
      // slot.
      EXPECT_EQ(GetInt(*Table, Cursor.Record(), kB), Rows[Cursor.CurrentRecordID.PageNo].second);
      slots.push_back(Cursor.CurrentRecordID.PageNo);
    }
    return slots;
  };
  // Walks the whole view from one end without a bitmap left from before. This is the reference
  // that an interrupted walk is compared with.
  const auto fresh = [&](bool Forward) {
    Cursor.DisableRecordBitmap();
    Cursor.BeforeFirst = Forward;
    Cursor.AfterLast = !Forward;
    return step(Forward, 1000);
  };
  std::vector<int32_t> visible;
  for (const auto& [slot, ab] : Rows)
    if (ab.second % 3 == 0) visible.push_back(slot);
  std::vector<int32_t> all = fresh(true);
  // The sets are compared because the model does not prescribe the store's order; the equal sizes
  // then rule out a row met twice.
  EXPECT_EQ(std::set<int32_t>(all.begin(), all.end()), std::set<int32_t>(visible.begin(), visible.end()));
  EXPECT_EQ(all.size(), visible.size());
  std::vector<int32_t> backward = fresh(false);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, all);

  // Ten rows in, another cursor deletes a visible row ahead and adds one.
  Cursor.DisableRecordBitmap();
  Cursor.BeforeFirst = true;
  Cursor.AfterLast = false;
  // Stops on all[9], so all[15], which the other cursor deletes, is still ahead.
  std::vector<int32_t> walked = step(true, 10);
  ASSERT_EQ(walked.size(), 10u);
  const std::vector<int32_t> before = walked;
  const TVldPageItemID here = Cursor.CurrentRecordID;
  TTestCursor other;
  other.Session = &Session;
  other.TableName = "S";
  Table->OpenTable(other);
  other.Attach(*Table);
  other.CurrentRecordID = {all[15], 0};
  other.BeforeFirst = other.AfterLast = false;
  // The other cursor is placed by hand, so it must load the record before it can delete it.
  ASSERT_EQ(Table->GetRecordBuffer(other, grmCurrent), grrOK);
  ASSERT_TRUE(Table->DeleteRecord(other));
  Rows.erase(all[15]);
  std::memset(other.CurrentRecordBuffer, 0, static_cast<size_t>(other.RecordBufferSize));
  SetInt(*Table, other.Record(), kA, 1);
  // 3000 is divisible by 3, so the new row belongs to the view.
  SetInt(*Table, other.Record(), kB, 3000);
  SetText(*Table, other.Record(), kC, "late");
  ASSERT_TRUE(Table->InsertRecord(other));
  Rows[other.CurrentRecordID.PageNo] = {1, 3000};
  Table->CloseTable(other);
  // What the other cursor did must not have moved this one.
  ASSERT_EQ(Cursor.CurrentRecordID, here);
  const std::vector<int32_t> rest = step(true, 1000);
  walked.insert(walked.end(), rest.begin(), rest.end());

  all = fresh(true);
  // The new row's place in the store is not assumed. The expected rest is whatever a fresh walk
  // shows behind the current record, so the test holds whether the row landed before or after it.
  const auto after = std::find(all.begin(), all.end(), here.PageNo);
  ASSERT_NE(after, all.end());
  std::vector<int32_t> expected = before;
  expected.insert(expected.end(), after + 1, all.end());
  EXPECT_EQ(walked, expected);
  // Wherever it landed, the fresh walk shows the new row exactly once.
  EXPECT_EQ(std::count(all.begin(), all.end(), other.CurrentRecordID.PageNo), 1);
  Cursor.FilterExpression.reset();
}

TEST_F(Search, ExtractedNodesComeBackWhenTheScanFails) {
  for (int32_t i = 0; i < 20; ++i) Add(i, 1);
  TTestExpression expression;
  int calls = 0;
  // Throws on the third record, so the search is interrupted in the middle of its scan and not
  // before it.
  expression.Predicate = [&](const uint8_t*) -> bool {
    if (++calls == 3) throw EVldException(77777, "stop");
    return false;
  };
  expression.Proposals = {{AB, scGreaterEqual, 1, Key(2)}};
  Cursor.CurrentIndexID = AB;
  EXPECT_EQ(CodeOf([&] { Table->Locate(Cursor, &expression); }), 77777);
  // What was extracted for the scan has to be put back when an exception leaves the search, or the
  // expression would be incomplete the next time it is used.
  EXPECT_EQ(expression.Extracted, 0);
}

// --- record bitmaps ----------------------------------------------------------------------------------

TEST_F(Search, BitmapCountsNumbersAndSearches) {
  for (int32_t i = 0; i < 13; ++i) Add(i, 0);
  vldbaseengine::TVldRecordBitmap bitmap(Table);
  // The bitmap covers slots 0 to 9 while the table has 13 rows, so slot 12 is a real record
  // outside it.
  ASSERT_TRUE(bitmap.SetSize(10));
  for (int32_t slot : {2, 5, 7}) bitmap.ShowRecord({slot, 0});
  EXPECT_EQ(bitmap.GetRecordCount(), 3);
  // Record numbers start at 1 and count visible records only: slot 5 is number 2. Slot 6 is hidden
  // and gets the number of the next visible record, here slot 7 with number 3.
  EXPECT_EQ(bitmap.GetRecNoByRecordID({5, 0}), 2);
  EXPECT_EQ(bitmap.GetRecNoByRecordID({6, 0}), 3);
  EXPECT_EQ(bitmap.GetRecordIDByRecNo(3).PageNo, 7);
  // A slot beyond the size has no number and counts as hidden.
  EXPECT_EQ(bitmap.GetRecNoByRecordID({12, 0}), -1);
  EXPECT_FALSE(bitmap.IsRecordVisible({12, 0}));
  TVldPageItemID found;
  // The first argument asks for an end of the view and the second gives the direction: true and
  // false together mean the last visible record. With the first one false, the search starts
  // beside the given record and does not return that record itself.
  EXPECT_TRUE(bitmap.FindRecord(false, true, {5, 0}, found));
  EXPECT_EQ(found.PageNo, 7);
  EXPECT_TRUE(bitmap.FindRecord(false, false, {5, 0}, found));
  EXPECT_EQ(found.PageNo, 2);
  EXPECT_TRUE(bitmap.FindRecord(true, false, {}, found));
  EXPECT_EQ(found.PageNo, 7);
  EXPECT_FALSE(bitmap.FindRecord(false, true, {7, 0}, found));
  // Showing a slot beyond the end makes the bitmap grow just far enough, to 21 bits for slot 20.
  bitmap.ShowRecord({20, 0});
  EXPECT_EQ(bitmap.GetSize(), 21);
  EXPECT_EQ(bitmap.GetRecordCount(), 4);
  bitmap.HideRecord({5, 0});
  EXPECT_EQ(bitmap.GetRecordCount(), 3);

  vldbaseengine::TVldRecordBitmap only(Table);
  only.SetSize(10);
  // The only visible record sits in the very first bit, where a backward search must still find it
  // before it runs out of bits.
  only.ShowRecord({0, 0});
  EXPECT_TRUE(only.FindRecord(true, false, {}, found));
  EXPECT_EQ(found.PageNo, 0);
  EXPECT_FALSE(only.FindRecord(false, true, {0, 0}, found));

  vldbaseengine::TVldRecordBitmap inIndexOrder(Table);
  inIndexOrder.SetSize(10);
  inIndexOrder.InIndexOrder = true;
  inIndexOrder.Active = true;
  // In index order the bits stand for index entries and not for slots, so a record cannot be shown
  // by its id. The bitmap is switched off and emptied instead.
  inIndexOrder.ShowRecord({3, 0});
  EXPECT_FALSE(inIndexOrder.Active);
  EXPECT_EQ(inIndexOrder.GetSize(), 0);
  EXPECT_EQ(CodeOf([] { vldbaseengine::TVldRecordBitmap none(nullptr); }), 10425);
}

// A batch of a view's next records is what as many forward steps meet,
// from the start or any record, over sparse and dense stretches and the
// edges of bytes and words.
TEST_F(Search, ABitmapsNextRecordsAreItsForwardSteps) {
  std::mt19937 random(11);
  // The reference for a batch: single forward steps, each starting from the record found before,
  // until Max records are met or none is left.
  const auto steps = [](vldbaseengine::TVldRecordBitmap& Bitmap, bool First, TVldPageItemID From, size_t Max) {
    std::vector<int32_t> met;
    TVldPageItemID found;
    for (bool more = Bitmap.FindRecord(First, true, From, found); more && met.size() < Max;) {
      met.push_back(found.PageNo);
      From = found;
      more = Bitmap.FindRecord(false, true, From, found);
    }
    return met;
  };
  // 0 gives an empty bitmap and 100 a full one; the values near them give long runs of hidden or
  // visible records.
  for (const int32_t percent : {0, 1, 4, 50, 97, 100}) {
    SCOPED_TRACE(percent);
    vldbaseengine::TVldRecordBitmap bitmap(Table);
    ASSERT_TRUE(bitmap.SetSize(300));
    for (int32_t slot = 0; slot < 300; ++slot)
      if (static_cast<int32_t>(random() % 100) < percent) bitmap.ShowRecord({slot, 0});
    // The smallest batch, one that usually ends inside a stretch, and one that can never be filled
    // by 300 records.
    for (const size_t max : {size_t{1}, size_t{7}, size_t{1000}}) {
      std::vector<TVldPageItemID> ids(max);
      const auto batch = [&](bool First, TVldPageItemID From) {
        std::vector<int32_t> met;
        // The call returns how many ids it wrote, and only those are read; the rest of the array
        // may still hold the ids of an earlier batch.
        const size_t count = bitmap.NextRecords(First, From, ids.data(), max);
        for (size_t i = 0; i < count; ++i) met.push_back(ids[i].PageNo);
        return met;
      };
      EXPECT_EQ(batch(true, {}), steps(bitmap, true, {}, max));
      // Slots 300 and 301 lie behind the last bit, so starting from beyond the end is tested as
      // well as starting from hidden records.
      for (int32_t slot = 0; slot <= 301; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_EQ(batch(false, {slot, 0}), steps(bitmap, false, {slot, 0}, max));
      }
    }
  }
}

TEST_F(Search, AViewsBitmapIsRebuiltAfterAnotherCursorChangesTheTable) {
  for (int32_t i = 0; i < 40; ++i) Add(i, i % 4);
  auto filter = std::make_unique<TTestExpression>();
  filter->Predicate = [&](const uint8_t* R) { return GetInt(*Table, R, kB) == 1; };
  TTestExpression& seen = *filter;
  Cursor.FilterExpression = std::move(filter);
  Cursor.CurrentIndexID = -1;
  EXPECT_EQ(Table->GetRecordCount(Cursor), 10);
  // A reference to the table's bitmap for this cursor. It is used again after the rebuild, which
  // has to renew this same bitmap.
  auto& bitmap = Table->CursorBitmap(Cursor);
  EXPECT_TRUE(bitmap.Active);
  const int evaluations = seen.Evaluations;
  EXPECT_EQ(Table->GetRecordCount(Cursor), 10);
  // The second count comes from the bitmap, without asking the filter about any record again.
  EXPECT_EQ(seen.Evaluations, evaluations);

  TTestCursor other;
  other.Session = &Session;
  other.TableName = "S";
  Table->OpenTable(other);
  other.Attach(*Table);
  SetInt(*Table, other.Record(), kA, 99);
  SetInt(*Table, other.Record(), kB, 1);
  SetText(*Table, other.Record(), kC, "new");
  ASSERT_TRUE(Table->InsertRecord(other));
  // The insertion only marks the bitmap; it is rebuilt when the next count needs it, and the mark
  // is then gone.
  EXPECT_TRUE(bitmap.GetOutdated());
  EXPECT_EQ(Table->GetRecordCount(Cursor), 11);
  EXPECT_FALSE(bitmap.GetOutdated());
  Table->CloseTable(other);
  Cursor.FilterExpression.reset();
}

// A view listed a part at a time gives the rows of one listing, each part
// no longer than asked; a part after a change of the table is refused
// rather than taken from a bitmap built again, which a new listing is.
TEST_F(Search, AViewListedInPartsIsListedOnceFromOneBitmap) {
  for (int32_t i = 0; i < 100; ++i) Add(i, i % 3);
  auto filter = std::make_unique<TTestExpression>();
  filter->Predicate = [&](const uint8_t* R) { return GetInt(*Table, R, kB) == 0; };
  Cursor.FilterExpression = std::move(filter);
  Cursor.CurrentIndexID = -1;
  std::vector<TVldPageItemID> whole;
  ASSERT_TRUE(Table->ListViewRecords(Cursor, whole));
  // The numbers from 0 to 99 that are divisible by 3: 34 rows.
  ASSERT_EQ(whole.size(), 34u);
  const auto pages = [](const std::vector<TVldPageItemID>& IDs) {
    std::vector<int32_t> numbers;
    for (const TVldPageItemID& id : IDs) numbers.push_back(id.PageNo);
    return numbers;
  };
  // 34 is the exact size of the view: its first part is full, so an empty second one has to
  // follow. 35 is one more, so the first part is already the last.
  for (const size_t max : {size_t{1}, size_t{7}, size_t{34}, size_t{35}, size_t{2000}}) {
    SCOPED_TRACE(max);
    std::vector<TVldPageItemID> listed, part;
    ASSERT_TRUE(Table->ListViewRecords(Cursor, part, max));
    for (;;) {
      ASSERT_LE(part.size(), max);
      listed.insert(listed.end(), part.begin(), part.end());
      // A part shorter than asked for means the view has ended; a full one does not tell, so the
      // listing goes on.
      if (part.size() < max) break;
      // Copied, because the next call writes its result into the vector that holds the id.
      const TVldPageItemID last = part.back();
      ASSERT_TRUE(Table->ListViewRecords(Cursor, part, max, &last));
    }
    EXPECT_EQ(pages(listed), pages(whole));
  }

  std::vector<TVldPageItemID> part;
  ASSERT_TRUE(Table->ListViewRecords(Cursor, part, 10));
  TTestCursor other;
  other.Session = &Session;
  other.TableName = "S";
  Table->OpenTable(other);
  other.Attach(*Table);
  SetInt(*Table, other.Record(), kA, 500);
  SetInt(*Table, other.Record(), kB, 0);
  SetText(*Table, other.Record(), kC, "new");
  ASSERT_TRUE(Table->InsertRecord(other));
  const TVldPageItemID last = part.back();
  // The new row has B = 0 and belongs to the view. Continuing after the last id is refused and
  // leaves the output empty, while the listing below, which passes no last id, starts over and
  // finds 35.
  EXPECT_FALSE(Table->ListViewRecords(Cursor, part, 10, &last));
  EXPECT_TRUE(part.empty());
  ASSERT_TRUE(Table->ListViewRecords(Cursor, part));
  EXPECT_EQ(part.size(), 35u);
  Table->CloseTable(other);
  Cursor.FilterExpression.reset();
}

// A cursor walks a range in index order (its bitmap numbers index
// entries), drops the range and walks a filter in another order: the
// bitmap follows the new order instead of naming index entries of none.
TEST_F(Search, AViewThatChangesItsOrderAfterARangeWalksTheNewView) {
  for (int32_t i = 0; i < 60; ++i) Add(i % 20, i);
  const auto walk = [&] {
    std::vector<int32_t> slots;
    Cursor.BeforeFirst = true;
    Cursor.AfterLast = false;
    while (Table->GetRecordBuffer(Cursor, grmNext) == grrOK) slots.push_back(Cursor.CurrentRecordID.PageNo);
    return slots;
  };
  Cursor.CurrentIndexID = AB;
  std::vector<uint8_t> low = Key(5), high = Key(8);
  Cursor.ApplyRange(low.data(), high.data(), 1, 1, false, true);
  // A is 5, 6 or 7 in three rows each.
  EXPECT_EQ(walk().size(), 9u);
  Cursor.ResetRange();
  auto filter = std::make_unique<TTestExpression>();
  // B runs from 0 to 59, and nine of these values are divisible by 7. The range held nine rows
  // too, so the count alone would not reveal a stale bitmap; the slots have to be compared.
  filter->Predicate = [&](const uint8_t* R) { return GetInt(*Table, R, kB) % 7 == 0; };
  Cursor.FilterExpression = std::move(filter);
  std::vector<int32_t> expected;
  for (const auto& [slot, ab] : Rows)
    if (ab.second % 7 == 0) expected.push_back(slot);
  for (const int32_t index : {-1, IB}) {
    SCOPED_TRACE(index);
    Cursor.CurrentIndexID = index;
    Cursor.DisableRecordBitmap();
    std::vector<int32_t> slots = walk();
    // The expected slots are ascending while a walk by an index need not be, so only the set of
    // rows is compared.
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, expected);
  }
  Cursor.FilterExpression.reset();
}

TEST_F(Search, AViewTooLargeForABitmapShowsTheSameRowsWithoutOne) {
  for (int32_t i = 0; i < 200; ++i) Add(i % 20, i);
  Cursor.CurrentIndexID = AB;
  std::vector<uint8_t> low = Key(5), high = Key(8);
  Cursor.ApplyRange(low.data(), high.data(), 1, 1, false, true);
  const auto walk = [&] {
    std::vector<int32_t> slots;
    Cursor.BeforeFirst = true;
    Cursor.AfterLast = false;
    while (Table->GetRecordBuffer(Cursor, grmNext) == grrOK) slots.push_back(Cursor.CurrentRecordID.PageNo);
    return slots;
  };
  // The rows and their order as a view with a bitmap shows them; everything below is measured
  // against this list.
  const std::vector<int32_t> withBitmap = walk();
  const int64_t count = Table->GetRecordCount(Cursor);
  ASSERT_EQ(count, 30);
  EXPECT_FALSE(Table->CursorBitmap(Cursor).GetTooLarge());

  // The limit is shared by all bitmaps of the program, so it is put back before the test ends.
  // Only EXPECT checks stand in between, because a failing ASSERT would return early and leave the
  // small limit in force.
  const int64_t saved = vldbaseengine::TVldRecordBitmap::MaxBitCount;
  vldbaseengine::TVldRecordBitmap::MaxBitCount = 100;
  // The existing bitmap would go on serving the view; only a new one meets the limit of 100 bits,
  // too few for 200 rows.
  Cursor.DisableRecordBitmap();
  EXPECT_EQ(Table->GetRecordCount(Cursor), count);
  EXPECT_TRUE(Table->CursorBitmap(Cursor).GetTooLarge());
  EXPECT_EQ(walk(), withBitmap);
  Cursor.BeforeFirst = false;
  Cursor.CurrentRecordID = {withBitmap[12], 0};
  // Numbers start at 1, so the element at position 12 is record 13, and record 20 below is the
  // element at position 19.
  EXPECT_EQ(Table->GetRecNo(Cursor), 13);
  Table->SetRecNo(Cursor, 20);
  EXPECT_EQ(Cursor.CurrentRecordID.PageNo, withBitmap[19]);
  vldbaseengine::TVldRecordBitmap::MaxBitCount = saved;
  Cursor.ResetRange();
}

// Seven levels of 400 entries make 400^7, about 1.6e18 combinations, which a signed 64-bit number
// can hold (its limit is about 9.2e18). Nine levels make about 2.6e23, and the answer must then be
// -1 and not a number that has wrapped around.
TEST(KeyPathNumbers, NumbersBeyond64BitsAreNone) {
  vldbtree::TVldKeyPath path;
  for (int32_t level = 0; level < 7; ++level) path.AddItem(level, 399, 400);
  EXPECT_GT(path.GetBitmapRecNoByIndexPosition(400), 0);
  for (int32_t level = 7; level < 9; ++level) path.AddItem(level, 399, 400);
  EXPECT_EQ(path.GetBitmapRecNoByIndexPosition(400), -1);
}

}  // namespace
}  // namespace valdrin
