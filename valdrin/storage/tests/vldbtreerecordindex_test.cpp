// The table index on a B-tree, driven through its record-level operations
// and checked against a std::multimap of the same records: order, record
// numbers, range searches and range estimates, uniqueness, navigation with
// its position cache, DISTINCT and the errors of an index without a tree or
// with damaged pages.

#include "valdrin/storage/vldbtreerecordindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/tests/vldstatecursor.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"
#include "valdrin/storage/tests/vldtestsession.h"
#include "valdrin/storage/vldbytes.h"

namespace valdrin {
namespace {

using testing::MemoryPageManager;

constexpr int32_t kSession = 0;

int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

class TestCursor : public valdrin::testing::TVldStateCursor {
public:
};

// A table of records T varchar(12), N integer kept in memory by identifier.
class MemoryTable : public TVldIndexTableAccess {
public:
  explicit MemoryTable(uint16_t PageSize) : Pages(PageSize, 256) {
    TVldFieldDef* text = FieldDefs.AddCreated();
    text->Name = "T";
    text->SetFieldDefDataType(bftVarchar, 12);
    TVldFieldDef* number = FieldDefs.AddCreated();
    number->Name = "N";
    number->SetFieldDefDataType(bftSignedInt32, 0);
    FieldDefs.RecalcFieldOffsets();
  }

  const TVldFieldDefs* GetKeyFieldDefs() const override { return &FieldDefs; }
  bool HasFieldManager() const override { return true; }
  TVldGetRecordResult ReadRecordForKey(int32_t, const TVldPageItemID& id, void* buffer) override {
    auto it = Records.find(id.PageNo);
    if (it == Records.end()) return grrError;
    std::memcpy(buffer, it->second.data(), it->second.size());
    return grrOK;
  }
  TVldPageManager* GetIndexPageManager(bool) override { return &Pages; }
  void ReadRecord(int32_t session, TVldNavigationInfo& info) override {
    EXPECT_EQ(info.GetRecordMode, grmCurrent);
    ++RecordReads;
    if (!info.RecordBuffer) return;
    info.GetRecordResult = ReadRecordForKey(session, info.RecordID, info.RecordBuffer);
  }
  void ForEachTableRecord(TVldCursor&,
                          const std::function<void(const TVldPageItemID&, const void*)>& visit) override {
    for (const auto& [id, record] : Records) visit({id, 0}, record.data());
  }
  const void* GetRecordBufferBeforeEdit(TVldCursor&) override { return OldBuffer; }

  std::vector<uint8_t> MakeRecord(const std::string& text, std::optional<int32_t> number) const {
    std::vector<uint8_t> record(static_cast<size_t>(FieldDefs.GetMemoryRecordBufferSize()));
    std::memcpy(record.data() + FieldDefs.GetFieldDef(0)->MemoryOffset, text.data(), text.size());
    if (text.empty()) SetNullFlag(true, 0, record.data());
    if (number) {
      StoreInt32LE(record.data() + FieldDefs.GetFieldDef(1)->MemoryOffset, *number);
    } else {
      SetNullFlag(true, 1, record.data());
    }
    return record;
  }

  TVldFieldDefs FieldDefs;
  MemoryPageManager Pages;
  std::map<int32_t, std::vector<uint8_t>> Records;
  const void* OldBuffer = nullptr;
  int RecordReads = 0;
};

std::unique_ptr<TVldIndexDef> MakeIndexDef(std::vector<std::pair<std::string, int32_t>> columns, bool unique = false) {
  auto def = std::make_unique<TVldIndexDef>();
  def->Name = "IDX";
  def->ObjectID = 7;
  def->Unique = unique;
  for (const auto& [name, maxIndexed] : columns) {
    TVldIndexColumn& column = *def->Columns.emplace_back(std::make_unique<TVldIndexColumn>());
    column.FieldName = name;
    column.MaxIndexedSize = maxIndexed;
  }
  return def;
}

class BTreeRecordIndexTest : public ::testing::Test {
protected:
  explicit BTreeRecordIndexTest(uint16_t pageSize = 160) : Table(pageSize) {}

  void Create(const TVldIndexDef& def) {
    Index = std::make_unique<TVldBTreeRecordIndex>(nullptr, &Table);
    Index->CreateIndex(nullptr, def);
    Table.Pages.ApplyChanges(VldEngineSessionID);
  }

  TVldPageItemID Add(int32_t id, const std::string& text, std::optional<int32_t> number) {
    Table.Records[id] = Table.MakeRecord(text, number);
    Index->InsertEntry(kSession, {id, 0}, Table.Records[id].data());
    return {id, 0};
  }

  void Remove(int32_t id) {
    ASSERT_TRUE(Index->DeleteEntry(kSession, {id, 0}, Table.Records.at(id).data()));
    Table.Records.erase(id);
  }

  std::vector<int32_t> WalkForward() {
    std::vector<int32_t> out;
    vldbtree::TVldKeyPath path;
    if (!Index->GetFirstPosition(kSession, path)) return out;
    do {
      TVldPageItemID id;
      Index->GetRecordID(kSession, path, id);
      out.push_back(id.PageNo);
    } while (Index->GetNextPosition(kSession, path));
    return out;
  }

  std::vector<int32_t> WalkBackward() {
    std::vector<int32_t> out;
    vldbtree::TVldKeyPath path;
    if (!Index->GetLastPosition(kSession, path)) return out;
    do {
      TVldPageItemID id;
      Index->GetRecordID(kSession, path, id);
      out.push_back(id.PageNo);
    } while (Index->GetPriorPosition(kSession, path));
    return out;
  }

  MemoryTable Table;
  std::unique_ptr<TVldBTreeRecordIndex> Index;
};

// --- Against a model ------------------------------------------------------------------

// Keys of the index on N: null first, then numbers; equal keys by record.
using ModelKey = std::pair<bool, int32_t>;  // (not null, number)
ModelKey KeyOf(std::optional<int32_t> n) { return n ? ModelKey{true, *n} : ModelKey{false, 0}; }

class BTreeRecordIndexModelTest : public BTreeRecordIndexTest {
protected:
  void SetUp() override {
    Create(*MakeIndexDef({{"N", 20}}));
    std::mt19937 rng(4711);
    int32_t nextId = 1;
    std::vector<int32_t> live;
    for (int step = 0; step < 900; ++step) {
      if (live.empty() || rng() % 100 < 70) {
        const std::optional<int32_t> n =
            rng() % 12 == 0 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(rng() % 50) - 10);
        Add(nextId, "x", n);
        Model.emplace(KeyOf(n), nextId);
        live.push_back(nextId++);
      } else {
        const size_t at = rng() % live.size();
        const int32_t id = live[at];
        for (auto it = Model.begin(); it != Model.end(); ++it) {
          if (it->second == id) {
            Model.erase(it);
            break;
          }
        }
        Remove(id);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    Table.Pages.ApplyChanges(kSession);
  }

  // Model entries in index order.
  std::vector<std::pair<ModelKey, int32_t>> Sorted() const {
    std::vector<std::pair<ModelKey, int32_t>> out(Model.begin(), Model.end());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::multimap<ModelKey, int32_t> Model;
};

TEST_F(BTreeRecordIndexModelTest, StepsThroughEntriesInKeyOrderBothWays) {
  std::vector<int32_t> expected;
  for (const auto& [key, id] : Sorted()) expected.push_back(id);
  ASSERT_GT(expected.size(), 200u);
  EXPECT_EQ(WalkForward(), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(WalkBackward(), expected);
}

// A cursor's walk through its position cache, as a data set makes it: each
// step from where the last one ended, and now and then a few records back
// (a data set that read ahead) before stepping on. Steps inside a leaf and
// steps across leaves, both ways, meet the model's order.
TEST_F(BTreeRecordIndexModelTest, CachedWalksMeetTheModelOrderAlsoAfterMovingBack) {
  std::vector<int32_t> order;
  for (const auto& [key, id] : Sorted()) order.push_back(id);
  struct Case {
    TVldGetRecordMode Mode;
    int BackEvery;  // steps between moves back; 0 for none
    int Back;       // records moved back
  };
  const Case cases[] = {{grmNext, 0, 0}, {grmPrior, 0, 0}, {grmNext, 7, 3},
                        {grmPrior, 5, 4}, {grmNext, 90, 70}, {grmPrior, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << int(c.Mode) << " back " << c.Back << " every " << c.BackEvery);
    std::vector<int32_t> expected = order;
    if (c.Mode == grmPrior) std::reverse(expected.begin(), expected.end());
    TVldIndexPositionCache cache;
    std::vector<uint8_t> buffer(Table.Records.begin()->second.size());
    TVldNavigationInfo info;
    info.GetRecordMode = c.Mode;
    info.BeforeFirst = c.Mode == grmNext;
    info.AfterLast = c.Mode == grmPrior;
    info.RecordBuffer = buffer.data();
    std::vector<int32_t> seen;
    // Each round of BackEvery steps gains BackEvery - Back records.
    const int steps = static_cast<int>(expected.size()) * (c.BackEvery > 0 ? c.BackEvery : 1) /
                          (c.BackEvery > 0 ? c.BackEvery - c.Back : 1) + 2 * c.BackEvery + 2;
    for (int step = 1; step <= steps; ++step) {
      Index->GetRecordBuffer(kSession, info, &cache, 1);
      if (info.GetRecordResult != grrOK) break;
      seen.push_back(info.RecordID.PageNo);
      ASSERT_EQ(buffer, Table.Records.at(info.RecordID.PageNo));
      if (c.BackEvery > 0 && step % c.BackEvery == 0 && seen.size() > static_cast<size_t>(c.Back)) {
        seen.resize(seen.size() - static_cast<size_t>(c.Back));
        info.RecordID = {seen.back(), 0};
        buffer = Table.Records.at(seen.back());
      }
    }
    EXPECT_EQ(info.GetRecordResult, c.Mode == grmNext ? grrEOF : grrBOF);
    EXPECT_EQ(seen, expected);
  }
}

// A cursor's cached walk meets the model at every step when it turns
// round now and then, when the entry its next step would reach goes, and
// when an entry comes in right after the one it stands on (the table's
// change counter moving with each change, as the record store moves it).
TEST_F(BTreeRecordIndexModelTest, ACachedWalkMeetsTheModelWhenItTurnsOrTheTableChangesBetweenSteps) {
  enum class Change { Turn, RemoveNext, InsertNext };
  struct Case {
    Change What;
    int Every;  // steps between changes
  };
  const Case cases[] = {{Change::Turn, 12}, {Change::Turn, 45}, {Change::RemoveNext, 3},
                        {Change::RemoveNext, 17}, {Change::InsertNext, 4}, {Change::InsertNext, 29}};
  int32_t counter = 10;
  int32_t newId = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "change " << int(c.What) << " every " << c.Every);
    TVldIndexPositionCache cache;
    std::vector<uint8_t> buffer(Table.Records.begin()->second.size());
    TVldNavigationInfo info;
    info.GetRecordMode = grmNext;
    info.BeforeFirst = true;
    info.RecordBuffer = buffer.data();
    std::optional<std::pair<ModelKey, int32_t>> current;
    // The entry a step from the current one reaches in the model.
    auto neighbour = [&](bool Forward) -> std::optional<std::pair<ModelKey, int32_t>> {
      const auto sorted = Sorted();
      if (!current) return sorted.empty() ? std::nullopt : std::optional(sorted.front());
      const auto at = std::lower_bound(sorted.begin(), sorted.end(), *current);
      if (Forward) {
        const auto next = at == sorted.end() ? at : std::next(at);
        return next == sorted.end() ? std::nullopt : std::optional(*next);
      }
      return at == sorted.begin() ? std::nullopt : std::optional(*std::prev(at));
    };
    int inDirection = 0, steps = 0;
    for (;;) {
      ASSERT_LT(++steps, 5000);
      const bool forward = info.GetRecordMode == grmNext;
      const auto expected = neighbour(forward);
      Index->GetRecordBuffer(kSession, info, &cache, counter);
      if (!expected) {
        EXPECT_EQ(info.GetRecordResult, grrEOF);
        break;
      }
      ASSERT_EQ(info.GetRecordResult, grrOK);
      ASSERT_EQ(info.RecordID.PageNo, expected->second);
      ASSERT_EQ(buffer, Table.Records.at(expected->second));
      current = expected;
      ++inDirection;
      switch (c.What) {
        case Change::Turn:
          // Longer forward than back, so that the walk reaches the end.
          if (inDirection == (forward ? c.Every : c.Every / 3)) {
            info.GetRecordMode = forward ? grmPrior : grmNext;
            inDirection = 0;
          }
          break;
        case Change::RemoveNext:
          if (steps % c.Every == 0) {
            if (const auto next = neighbour(true)) {
              Remove(next->second);
              Model.erase(std::find_if(Model.begin(), Model.end(), [&](const auto& E) { return E.second == next->second; }));
              Table.Pages.ApplyChanges(kSession);
              ++counter;
            }
          }
          break;
        case Change::InsertNext:
          if (steps % c.Every == 0) {
            // The same key and a higher record: right after the current entry.
            const std::optional<int32_t> n = current->first.first ? std::optional(current->first.second) : std::nullopt;
            Add(newId, "y", n);
            Model.emplace(KeyOf(n), newId++);
            Table.Pages.ApplyChanges(kSession);
            ++counter;
          }
          break;
      }
    }
  }
}

TEST_F(BTreeRecordIndexModelTest, RecordNumbersAndIdentifiersConvertBothWays) {
  const auto sorted = Sorted();
  for (size_t i = 0; i < sorted.size(); ++i) {
    const int32_t id = sorted[i].second;
    ASSERT_EQ(Index->GetRecNoByRecordID(kSession, {id, 0}, Table.Records.at(id).data()), int64_t(i + 1));
    ASSERT_EQ(Index->GetRecordIDByRecNo(kSession, int64_t(i + 1)).PageNo, id);
  }
  // A record the index does not hold, by key and by scan.
  const std::vector<uint8_t> stray = Table.MakeRecord("x", 3);
  EXPECT_EQ(Index->GetRecNoByRecordID(kSession, {999999, 0}, stray.data()), -1);
  EXPECT_EQ(Index->GetRecNoByRecordID(kSession, {999999, 0}, nullptr), -1);
  EXPECT_EQ(CodeOf([&] { Index->GetRecordIDByRecNo(kSession, int64_t(sorted.size() + 1)); }), 20075);
  EXPECT_EQ(CodeOf([&] { Index->GetRecordIDByRecNo(kSession, 0); }), 20068);
}

// A position taken from the tree leads back to its record through every
// level; one that names no entry, or stops short of the leaves, is refused.
TEST_F(BTreeRecordIndexModelTest, IndexPositionsLeadBackToTheirRecords) {
  TVldBTreeIndexPosition position;
  for (const auto& [key, id] : Sorted()) {
    ASSERT_TRUE(Index->GetIndexPosition(kSession, {id, 0}, Table.Records.at(id).data(), position));
    TVldPageItemID found;
    Index->GetRecordIDByIndexPosition(kSession, position, found);
    ASSERT_EQ(found.PageNo, id);
  }
  ASSERT_GT(position.Path.GetCount(), 2) << "the tree should have inner levels";
  TVldBTreeIndexPosition beyond;
  beyond.Path.Assign(position.Path);
  beyond.Path.GetItem(beyond.Path.GetCount() - 1).Position = 100000;
  TVldBTreeIndexPosition shortened;
  shortened.Path.Assign(position.Path);
  shortened.Path.DeleteLastItem();
  TVldPageItemID found;
  EXPECT_EQ(CodeOf([&] { Index->GetRecordIDByIndexPosition(kSession, beyond, found); }), 20068);
  EXPECT_EQ(CodeOf([&] { Index->GetRecordIDByIndexPosition(kSession, shortened, found); }), 20068);
}

TEST_F(BTreeRecordIndexModelTest, UniqueIndexRefusesExactlyTheKeysTheModelHolds) {
  auto def = MakeIndexDef({{"N", 20}}, true);
  def->RootPageNo = Index->GetRootPageNo();
  TVldBTreeRecordIndex unique(nullptr, &Table);
  unique.OpenIndex(*def);
  std::vector<std::optional<int32_t>> probes = {std::nullopt};
  for (int32_t n = -12; n <= 42; ++n) probes.push_back(n);
  for (const std::optional<int32_t>& n : probes) {
    const std::vector<uint8_t> record = Table.MakeRecord("x", n);
    EXPECT_EQ(unique.CanInsertRecord(kSession, record.data()), Model.count(KeyOf(n)) == 0)
        << (n ? std::to_string(*n) : "null");
    // The same index without the unique flag takes every record.
    EXPECT_TRUE(Index->CanInsertRecord(kSession, record.data()));
  }
}

struct RangeCase {
  const char* Name;
  TVldSearchCondition Start;
  int32_t StartValue;
  TVldSearchCondition End;  // scNone: no end condition
  int32_t EndValue;
};

bool Holds(const ModelKey& key, TVldSearchCondition c, int32_t v) {
  const ModelKey probe{true, v};
  switch (c) {
    case scEqual: return key == probe;
    case scLower: return key < probe;
    case scGreater: return key > probe;
    case scLowerEqual: return key <= probe;
    case scGreaterEqual: return key >= probe;
    default: return true;
  }
}

TEST_F(BTreeRecordIndexModelTest, RangeSearchesFindExactlyTheModelsRecordsInBothDirections) {
  const RangeCase cases[] = {
      {"Equal", scEqual, 5, scNone, 0},
      {"EqualAbsent", scEqual, 1000, scNone, 0},
      {"Lower", scLower, 0, scNone, 0},
      {"Greater", scGreater, 30, scNone, 0},
      {"LowerEqual", scLowerEqual, -5, scNone, 0},
      {"GreaterEqual", scGreaterEqual, 38, scNone, 0},
      {"Between", scGreaterEqual, 3, scLowerEqual, 12},
      {"OpenInterval", scGreater, 3, scLower, 12},
      {"EmptyInterval", scGreater, 20, scLower, 21},
  };
  const auto sorted = Sorted();
  for (const RangeCase& rc : cases) {
    for (bool forward : {true, false}) {
      std::vector<int32_t> expected;
      for (const auto& [key, id] : sorted) {
        // Null keys order below every value, so lower bounds take them in.
        if (Holds(key, rc.Start, rc.StartValue) && (rc.End == scNone || Holds(key, rc.End, rc.EndValue)))
          expected.push_back(id);
      }
      if (!forward) std::reverse(expected.begin(), expected.end());
      // Backward scans start from the upper bound.
      const bool swap = !forward && rc.End != scNone;
      std::vector<uint8_t> startKey = Table.MakeRecord("x", swap ? rc.EndValue : rc.StartValue);
      std::vector<uint8_t> endKey = Table.MakeRecord("x", swap ? rc.StartValue : rc.EndValue);
      TVldScanSearchCondition start(true), end(true);
      start.SearchCondition = swap ? rc.End : rc.Start;
      start.KeyRecordBuffer = startKey.data();
      start.KeyFieldCount = 1;
      end.SearchCondition = swap ? rc.Start : rc.End;
      end.KeyRecordBuffer = endKey.data();
      end.KeyFieldCount = 1;
      std::unique_ptr<TVldIndexSearchInfo> info = Index->CreateSearchInfo();
      std::vector<int32_t> found;
      TVldPageItemID id;
      bool restart = true;
      while (Index->FindRecord(kSession, restart, forward, start, rc.End == scNone ? nullptr : &end,
                               restart ? nullptr : Table.Records.at(id.PageNo).data(), id, *info)) {
        found.push_back(id.PageNo);
        restart = false;
        ASSERT_LT(found.size(), sorted.size() + 1) << rc.Name;
      }
      EXPECT_EQ(found, expected) << rc.Name << (forward ? " forward" : " backward");
      Index->FreeSearchInfo(info);
      if (forward) {
        // The same records handed over a leaf at a time.
        std::vector<int32_t> collected;
        Index->CollectRange(kSession, start, rc.End == scNone ? nullptr : &end, nullptr,
                            [&](const TVldPageItemID& Record) { collected.push_back(Record.PageNo); });
        EXPECT_EQ(collected, expected) << rc.Name << " collected";
      }
    }
  }
}

TEST_F(BTreeRecordIndexModelTest, RangeEstimatesFollowTheModelInEitherBoundOrder) {
  const auto sorted = Sorted();
  const int64_t total = static_cast<int64_t>(sorted.size());
  const std::pair<int32_t, int32_t> ranges[] = {{0, 10}, {-10, 39}, {20, 25}, {5, 5}};
  for (const auto& [low, high] : ranges) {
    int64_t expected = 0;
    for (const auto& [key, id] : sorted)
      if (key.first && key.second >= low && key.second <= high) ++expected;
    std::vector<uint8_t> lowKey = Table.MakeRecord("x", low), highKey = Table.MakeRecord("x", high);
    TVldScanSearchCondition lower(true), upper(true);
    lower.SearchCondition = scGreaterEqual;
    lower.KeyRecordBuffer = lowKey.data();
    lower.KeyFieldCount = 1;
    upper.SearchCondition = scLowerEqual;
    upper.KeyRecordBuffer = highKey.data();
    upper.KeyFieldCount = 1;
    const int64_t a = Index->GetApproxRangeRecordCount(kSession, total, &lower, &upper);
    const int64_t b = Index->GetApproxRangeRecordCount(kSession, total, &upper, &lower);
    EXPECT_EQ(a, b) << low << ".." << high;
    EXPECT_NEAR(double(a), double(expected), 0.15 * double(total)) << low << ".." << high;
    EXPECT_GE(a, 0);
    EXPECT_LE(a, total);
  }
  // A lower bound that nothing reaches.
  std::vector<uint8_t> beyond = Table.MakeRecord("x", 1000);
  TVldScanSearchCondition lower(true);
  lower.SearchCondition = scGreater;
  lower.KeyRecordBuffer = beyond.data();
  lower.KeyFieldCount = 1;
  EXPECT_EQ(Index->GetApproxRangeRecordCount(kSession, total, &lower, nullptr), 0);
}

// --- Uniqueness ----------------------------------------------------------------------------

struct UniqueCase {
  const char* Name;
  bool Unique;
  std::string Text;
  std::optional<int32_t> Number;
  bool Allowed;
};

TEST_F(BTreeRecordIndexTest, UniqueIndexDecidesOnFullValuesAndTreatsNullsAsEqual) {
  // T is cut to 3 characters in the entries; "abcdef" is stored as "abc".
  const UniqueCase cases[] = {
      {"SharesCutPrefixOnly", true, "abcxyz", 1, true},
      {"SameValues", true, "abcdef", 1, false},
      {"OtherNumber", true, "abcdef", 2, true},
      {"AllNullLikeExisting", true, "", std::nullopt, false},
      {"NonUniqueAcceptsDuplicate", false, "abcdef", 1, true},
  };
  for (const UniqueCase& uc : cases) {
    Create(*MakeIndexDef({{"T", 3}, {"N", 20}}, uc.Unique));
    Add(1, "abcdef", 1);
    Add(2, "", std::nullopt);
    for (int32_t i = 3; i < 40; ++i) Add(i, "abc" + std::to_string(i), i);
    const std::vector<uint8_t> record = Table.MakeRecord(uc.Text, uc.Number);
    EXPECT_EQ(Index->CanInsertRecord(kSession, record.data()), uc.Allowed) << uc.Name;
    // Rewriting record 1 with these values: unchanged keys always pass.
    EXPECT_EQ(Index->CanUpdateRecord(kSession, Table.Records.at(1).data(), record.data()),
              uc.Allowed || (uc.Text == "abcdef" && uc.Number == 1))
        << uc.Name;
    Table.Records.clear();
    Table.Pages.CancelChanges(kSession);
  }
}

// A unique insert checked by CanInsertRecord first reuses the check's
// descent when the pages still confirm it, also for keys appended after
// the last. Whatever happens between check
// and insert (another insert that splits the leaf, a delete that merges
// it, a rollback, an insert of another key), the file must come out byte
// for byte as from plain inserts in the same order.
TEST(BTreeRecordIndexUniqueInsert, CheckedInsertsWriteTheSameTreeAsPlainInserts) {
  struct Side {
    MemoryTable Table{160};
    TVldBTreeRecordIndex Index{nullptr, &Table};
    int32_t KeyOf(int32_t id) const {
      return LoadInt32LE(Table.Records.at(id).data() + Table.FieldDefs.GetFieldDef(1)->MemoryOffset);
    }
    void Insert(int32_t id, int32_t n) { Insert(Index, id, n); }
    void Insert(TVldBTreeRecordIndex& Through, int32_t id, int32_t n) {
      Table.Records[id] = Table.MakeRecord("x", n);
      Through.InsertEntry(kSession, {id, 0}, Table.Records[id].data());
    }
    void Delete(int32_t id) {
      // The record stays: a rollback brings its entry back.
      ASSERT_TRUE(Index.DeleteEntry(kSession, {id, 0}, Table.Records.at(id).data()));
    }
    // The committed pages' data areas; the headers carry random change
    // counters.
    std::map<int32_t, std::vector<uint8_t>> Committed() {
      Table.Pages.ApplyChanges(kSession);
      std::map<int32_t, std::vector<uint8_t>> data;
      for (const auto& [pageNo, bytes] : Table.Pages.Storage)
        data[pageNo].assign(bytes.begin() + Table.Pages.GetPageHeaderSize(), bytes.end());
      return data;
    }
  };
  Side checked, plain;
  for (Side* side : {&checked, &plain}) {
    side->Index.CreateIndex(nullptr, *MakeIndexDef({{"N", 20}}, true));
    side->Table.Pages.ApplyChanges(VldEngineSessionID);
  }
  // A second index object on the checked side's tree: its inserts change
  // the pages behind the first object's back.
  TVldBTreeRecordIndex sameTree(nullptr, &checked.Table);
  {
    auto def = MakeIndexDef({{"N", 20}}, true);
    def->RootPageNo = checked.Index.GetRootPageNo();
    sameTree.OpenIndex(*def);
  }
  enum Between { kNothing, kInsertOther, kDeleteOther, kRollback, kInsertDifferentKey };
  std::mt19937 rng(90210);
  std::vector<int32_t> live, committed;
  std::set<int32_t> used;
  int32_t nextId = 1;
  auto freshKey = [&] {
    int32_t n;
    // A third of the keys come after every key so far, as rows appended in
    // key order do: their leaf is the last one.
    if (!used.empty() && rng() % 3 == 0) {
      n = *used.rbegin() + 1 + static_cast<int32_t>(rng() % 3);
      used.insert(n);
      return n;
    }
    do n = static_cast<int32_t>(rng() % 4000) - 2000;
    while (!used.insert(n).second);
    return n;
  };
  // An unused key next to N, so that the change lands in N's leaf.
  auto keyNear = [&](int32_t n) {
    for (int32_t d = 1;; ++d) {
      const int32_t candidate = rng() % 2 ? n + d : n - d;
      if (used.insert(candidate).second) return candidate;
    }
  };
  for (int step = 0; step < 1500; ++step) {
    const int32_t id = nextId++;
    const int32_t n = freshKey();
    const std::vector<uint8_t> record = checked.Table.MakeRecord("x", n);
    ASSERT_TRUE(checked.Index.CanInsertRecord(kSession, record.data()));
    const Between between = rng() % 10 < 6 ? kNothing : static_cast<Between>(rng() % 5);
    switch (between) {
      case kNothing:
        break;
      case kInsertOther:
        // Up to a leaf's worth, mostly below N: enough to split N's leaf
        // and to refill the part of it that stays left of N.
        for (uint32_t count = 1 + rng() % 12; count > 0; --count) {
          const int32_t other = nextId++, value = keyNear(n - static_cast<int32_t>(rng() % 30));
          checked.Insert(sameTree, other, value);
          plain.Insert(other, value);
          live.push_back(other);
        }
        break;
      case kDeleteOther:
        // The live entry of the key closest to N.
        if (!live.empty()) {
          auto closest = live.begin();
          for (auto it = live.begin(); it != live.end(); ++it)
            if (std::abs(checked.KeyOf(*it) - n) < std::abs(checked.KeyOf(*closest) - n)) closest = it;
          checked.Delete(*closest);
          plain.Delete(*closest);
          live.erase(closest);
        }
        break;
      case kRollback:
        for (Side* side : {&checked, &plain}) side->Table.Pages.CancelChanges(kSession);
        live = committed;
        break;
      case kInsertDifferentKey: {
        // The checked key never goes in; the hint must not be used for
        // this one.
        const int32_t other = nextId++, value = keyNear(n);
        checked.Insert(other, value);
        plain.Insert(other, value);
        live.push_back(other);
        continue;
      }
    }
    checked.Insert(id, n);
    plain.Insert(id, n);
    live.push_back(id);
    if (step % 5 == 0) {
      // The highest key is there: the check after an append must find it.
      int32_t highest = checked.KeyOf(live.front());
      for (int32_t other : live) highest = std::max(highest, checked.KeyOf(other));
      EXPECT_FALSE(checked.Index.CanInsertRecord(kSession, checked.Table.MakeRecord("y", highest).data()))
          << "step " << step;
    }
    if (step % 50 == 49) {
      ASSERT_EQ(checked.Committed(), plain.Committed()) << "step " << step;
      committed = live;
    }
  }
  EXPECT_EQ(checked.Committed(), plain.Committed());
  // Deep enough for splits to reach inner pages, and every entry in place.
  int32_t depth = 0;
  TVldBTreePage view(&checked.Table.Pages, checked.Index.GetKeyRef());
  EXPECT_EQ(testing::WalkLeaves(view, kSession, checked.Index.GetRootPageNo(), depth).size(), live.size());
  EXPECT_GE(depth, 3);
}

// The same for a unique index on a text cut to 3 characters and compared
// without case, then a number: the check's answer follows the full values
// (case variants and NULLs equal, a shared cut prefix not), and the
// checked inserts, through leaves that fill and split, write the pages
// plain inserts write.
TEST(BTreeRecordIndexUniqueInsert, CheckedInsertsOfCutCaselessKeysMatchPlainInserts) {
  struct Side {
    MemoryTable Table{160};
    TVldBTreeRecordIndex Index{nullptr, &Table};
    std::map<int32_t, std::vector<uint8_t>> Committed() {
      Table.Pages.ApplyChanges(kSession);
      std::map<int32_t, std::vector<uint8_t>> data;
      for (const auto& [pageNo, bytes] : Table.Pages.Storage)
        data[pageNo].assign(bytes.begin() + Table.Pages.GetPageHeaderSize(), bytes.end());
      return data;
    }
  };
  Side checked, plain;
  for (Side* side : {&checked, &plain}) {
    auto def = MakeIndexDef({{"T", 3}, {"N", 20}}, true);
    def->Columns[0]->CaseInsensitive = true;
    side->Index.CreateIndex(nullptr, *def);
    side->Table.Pages.ApplyChanges(VldEngineSessionID);
  }
  struct Row {
    std::string Text;  // "" for NULL
    std::optional<int32_t> Number;
  };
  std::vector<Row> rows;
  // Every step: a base key, then its neighbours in the ways a key can be
  // the same or not.
  for (int32_t i = 0; i < 150; ++i) {
    // Three characters, so that keys mostly differ within the cut.
    const std::string base = {static_cast<char>('a' + (i * 7) % 26), static_cast<char>('a' + (i / 26) % 26), 'q'};
    std::string upper = base;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    rows.push_back({base + "abc", i % 7});
    rows.push_back({base + "abc", i % 7});   // the same values
    rows.push_back({upper + "abc", i % 7});  // a case variant within the cut
    rows.push_back({base + "ABC", i % 7});   // a case variant beyond it
    rows.push_back({base + "xyz", i % 7});   // only the cut prefix shared
    rows.push_back({base + "abc", i % 7 + 1});
    if (i % 10 == 0) rows.push_back({"", std::nullopt});  // NULLs are equal
    if (i % 15 == 0) rows.push_back({"", i});
  }
  auto modelKey = [](const Row& row) {
    std::string text = row.Text;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::make_pair(text, row.Number);
  };
  std::set<std::pair<std::string, std::optional<int32_t>>> model;
  int32_t id = 0;
  for (const Row& row : rows) {
    ++id;
    checked.Table.Records[id] = checked.Table.MakeRecord(row.Text, row.Number);
    const bool allowed = model.insert(modelKey(row)).second;
    ASSERT_EQ(checked.Index.CanInsertRecord(kSession, checked.Table.Records[id].data()), allowed)
        << row.Text << " " << row.Number.value_or(-1);
    if (!allowed) {
      checked.Table.Records.erase(id);
      continue;
    }
    checked.Index.InsertEntry(kSession, {id, 0}, checked.Table.Records[id].data());
    plain.Table.Records[id] = plain.Table.MakeRecord(row.Text, row.Number);
    plain.Index.InsertEntry(kSession, {id, 0}, plain.Table.Records[id].data());
  }
  EXPECT_EQ(checked.Committed(), plain.Committed());
  int32_t depth = 0;
  TVldBTreePage view(&checked.Table.Pages, checked.Index.GetKeyRef());
  EXPECT_EQ(testing::WalkLeaves(view, kSession, checked.Index.GetRootPageNo(), depth).size(), model.size());
  EXPECT_GE(depth, 2);
}

// An insert that makes the uniqueness check in its own search answers as
// CanInsertRecord does and writes the pages a check and a plain insert
// write, for keys appended after the last (through leaves that fill and
// split), keys before the first, keys in random order with repeats, a key
// equal to the last, and a last key deleted and offered again. Inserts
// through a second index object on the same tree change its pages between
// calls.
TEST(BTreeRecordIndexUniqueInsert, InsertsThatCheckInTheirOwnSearchMatchCheckedInserts) {
  struct Side {
    MemoryTable Table{160};
    TVldBTreeRecordIndex Index{nullptr, &Table};
    std::map<int32_t, std::vector<uint8_t>> Committed() {
      Table.Pages.ApplyChanges(kSession);
      std::map<int32_t, std::vector<uint8_t>> data;
      for (const auto& [pageNo, bytes] : Table.Pages.Storage)
        data[pageNo].assign(bytes.begin() + Table.Pages.GetPageHeaderSize(), bytes.end());
      return data;
    }
  };
  enum Step { kOffer, kOfferThroughOther, kDeleteHighest, kCommit, kRollback };
  struct Case {
    const char* Name;
    std::function<std::vector<std::pair<Step, int32_t>>()> Steps;
  };
  const auto rising = [](int32_t From, int32_t Count, int32_t Every, Step Also, int32_t AlsoKey) {
    std::vector<std::pair<Step, int32_t>> steps;
    for (int32_t i = 0; i < Count; ++i) {
      steps.push_back({kOffer, From + i});
      if (Every > 0 && i % Every == Every - 1)
        steps.push_back({Also, AlsoKey == 0 ? From + i : AlsoKey < From ? AlsoKey - i : AlsoKey + i});
    }
    return steps;
  };
  const Case cases[] = {
      {"rising", [&] { return rising(0, 1200, 0, kOffer, 0); }},
      {"rising, each tenth key offered twice", [&] { return rising(0, 1200, 10, kOffer, 0); }},
      {"falling", [] {
         std::vector<std::pair<Step, int32_t>> steps;
         for (int32_t i = 1200; i > 0; --i) steps.push_back({kOffer, i});
         return steps;
       }},
      {"rising, lower keys through another object", [&] { return rising(5000, 1200, 7, kOfferThroughOther, 4000); }},
      {"rising, higher keys through another object", [&] { return rising(5000, 1200, 7, kOfferThroughOther, 90000); }},
      {"rising, the highest deleted and offered again", [&] {
         std::vector<std::pair<Step, int32_t>> steps;
         for (int32_t i = 0; i < 1200; ++i) {
           steps.push_back({kOffer, i});
           if (i % 9 == 8) {
             steps.push_back({kDeleteHighest, 0});
             steps.push_back({kOffer, i});
             steps.push_back({kOffer, i});
           }
         }
         return steps;
       }},
      {"rising, committed and rolled back in turn, the lost keys offered again", [] {
         // A rollback takes back the leaves that rows since the last
         // commit split off, and their numbers are handed out again.
         std::vector<std::pair<Step, int32_t>> steps;
         int32_t lost = 0;
         for (int32_t i = 0; i < 1200; ++i) {
           steps.push_back({kOffer, i});
           if (i % 45 == 44) steps.push_back({kCommit, 0});
           if (i % 70 == 69) {
             steps.push_back({kRollback, 0});
             for (int32_t k = lost; k <= i; k += 3) steps.push_back({kOffer, k});
             lost = i + 1;
           }
         }
         return steps;
       }},
      {"random with repeats", [] {
         std::mt19937 rng(4242);
         std::vector<std::pair<Step, int32_t>> steps;
         for (int32_t i = 0; i < 1500; ++i) steps.push_back({kOffer, static_cast<int32_t>(rng() % 900) - 450});
         return steps;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Side own, checked;
    for (Side* side : {&own, &checked}) {
      side->Index.CreateIndex(nullptr, *MakeIndexDef({{"N", 20}}, true));
      side->Table.Pages.ApplyChanges(VldEngineSessionID);
    }
    TVldBTreeRecordIndex ownOther(nullptr, &own.Table), checkedOther(nullptr, &checked.Table);
    {
      auto def = MakeIndexDef({{"N", 20}}, true);
      def->RootPageNo = own.Index.GetRootPageNo();
      ownOther.OpenIndex(*def);
      def->RootPageNo = checked.Index.GetRootPageNo();
      checkedOther.OpenIndex(*def);
    }
    std::map<int32_t, int32_t> byKey, committed;  // key -> record id
    int32_t nextId = 1;
    for (const auto& [step, key] : c.Steps()) {
      if (step == kCommit || step == kRollback) {
        for (Side* side : {&own, &checked}) {
          if (step == kCommit) side->Table.Pages.ApplyChanges(kSession);
          else side->Table.Pages.CancelChanges(kSession);
        }
        if (step == kCommit) committed = byKey;
        else byKey = committed;
        continue;
      }
      if (step == kDeleteHighest) {
        const auto highest = std::prev(byKey.end());
        for (Side* side : {&own, &checked})
          ASSERT_TRUE(side->Index.DeleteEntry(kSession, {highest->second, 0}, side->Table.Records.at(highest->second).data()));
        byKey.erase(highest);
        continue;
      }
      const int32_t id = nextId++;
      for (Side* side : {&own, &checked}) side->Table.Records[id] = side->Table.MakeRecord("x", key);
      const bool allowed = !byKey.count(key);
      ASSERT_EQ(checked.Index.CanInsertRecord(kSession, checked.Table.Records[id].data()), allowed) << key;
      if (step == kOfferThroughOther) {
        ASSERT_EQ(ownOther.InsertEntry(kSession, {id, 0}, own.Table.Records[id].data(), true), allowed) << key;
        if (allowed) checkedOther.InsertEntry(kSession, {id, 0}, checked.Table.Records[id].data());
      } else {
        ASSERT_EQ(own.Index.InsertEntry(kSession, {id, 0}, own.Table.Records[id].data(), true), allowed) << key;
        if (allowed) checked.Index.InsertEntry(kSession, {id, 0}, checked.Table.Records[id].data());
      }
      if (allowed) byKey[key] = id;
    }
    EXPECT_EQ(own.Committed(), checked.Committed());
    int32_t depth = 0;
    TVldBTreePage view(&own.Table.Pages, own.Index.GetKeyRef());
    const auto leaves = testing::WalkLeaves(view, kSession, own.Index.GetRootPageNo(), depth);
    // The records of the model's keys, in key order: an entry put into a
    // leaf that no longer was the tree's last, or lost with it, shows here.
    std::vector<int32_t> walked, expected;
    for (const auto& entry : leaves) walked.push_back(LoadInt32LE(entry.Reference.data()));
    for (const auto& [key, id] : byKey) expected.push_back(id);
    EXPECT_EQ(walked, expected);
    EXPECT_GE(depth, 2);
  }
}

// Rising keys of a unique index go straight onto the end of the last leaf
// while the table's change stamp shows one new record per row. Whatever
// the kind of number, its sign and its direction, and with NULLs offered
// in between, the run must leave the pages an index without a stamp (one
// descent per row) writes, and answer duplicates as it does.
TEST(BTreeRecordIndexRisingRun, RunsOfEveryNumberKindWriteWhatDescentsWrite) {
  // Numbers of several kinds, all made from one value per row.
  class NumberTable : public MemoryTable {
  public:
    explicit NumberTable(bool Stamped) : MemoryTable(160), Stamped(Stamped) {
      const std::pair<const char*, TVldBaseFieldType> fields[] = {
          {"I32", bftSignedInt32}, {"I64", bftSignedInt64}, {"D", bftDate}, {"S", bftSignedInt16}, {"F", bftDouble}};
      for (const auto& [name, type] : fields) {
        TVldFieldDef* field = FieldDefs.AddCreated();
        field->Name = name;
        field->SetFieldDefDataType(type, 0);
      }
      FieldDefs.RecalcFieldOffsets();
    }
    bool GetChangeStamp(int64_t& Epoch, int32_t& Counter) override {
      Epoch = 1;
      Counter = Added;
      return Stamped;
    }
    // A row of Value in every number field, or NULL in all of them.
    std::vector<uint8_t> Row(std::optional<int32_t> Value) const {
      std::vector<uint8_t> record = MakeRecord("x", 0);
      for (int32_t f = 2; f <= 6; ++f) {
        uint8_t* at = record.data() + FieldDefs.GetFieldDef(f)->MemoryOffset;
        if (!Value) {
          SetNullFlag(true, f, record.data());
          continue;
        }
        const int32_t v = *Value;
        const int64_t wide = static_cast<int64_t>(v) * 3000000000LL;
        const int16_t small = static_cast<int16_t>(v);
        const double real = v / 8.0;
        switch (f) {
          case 2: case 4: std::memcpy(at, &v, sizeof v); break;
          case 3: std::memcpy(at, &wide, sizeof wide); break;
          case 5: std::memcpy(at, &small, sizeof small); break;
          default: std::memcpy(at, &real, sizeof real); break;
        }
      }
      return record;
    }
    bool Stamped;
    int32_t Added = 0;
  };
  const struct {
    const char* Column;
    bool Descending;
  } cases[] = {{"I32", false}, {"I64", false}, {"D", false}, {"S", false}, {"F", false}, {"I32", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Column) + (c.Descending ? " descending" : ""));
    NumberTable run(true), plain(false);
    auto def = MakeIndexDef({{c.Column, -1}}, true);
    def->Columns[0]->Descending = c.Descending;
    TVldBTreeRecordIndex runIndex(nullptr, &run), plainIndex(nullptr, &plain);
    runIndex.CreateIndex(nullptr, *def);
    plainIndex.CreateIndex(nullptr, *def);
    for (NumberTable* table : {&run, &plain}) table->Pages.ApplyChanges(VldEngineSessionID);
    // Across zero, where the bytes of a signed number stop ordering as
    // its value; every 97th row NULL (which sorts last in a descending
    // index and would end every run there), every 31st a repeat of the
    // last key, every 53rd a key far before it (of the other sign, once
    // the keys are past zero).
    int32_t id = 0;
    for (int32_t i = -700; i <= 700; ++i) {
      const int32_t value = c.Descending ? -i : i;
      std::vector<std::optional<int32_t>> offers{value};
      if (i % 97 == 0 && !c.Descending) offers.push_back(std::nullopt);
      if (i % 31 == 0) offers.push_back(value);
      if (i % 53 == 0) offers.push_back(c.Descending ? value + 5000 : value - 5000);
      for (const std::optional<int32_t>& offer : offers) {
        ++id;
        for (NumberTable* table : {&run, &plain}) {
          table->Records[id] = table->Row(offer);
          ++table->Added;
        }
        const bool taken = plainIndex.InsertEntry(kSession, {id, 0}, plain.Records[id].data(), true);
        ASSERT_EQ(runIndex.InsertEntry(kSession, {id, 0}, run.Records[id].data(), true), taken) << i;
      }
    }
    std::map<int32_t, std::vector<uint8_t>> pages[2];
    for (NumberTable* table : {&run, &plain}) {
      table->Pages.ApplyChanges(kSession);
      for (const auto& [pageNo, bytes] : table->Pages.Storage)
        pages[table == &plain][pageNo].assign(bytes.begin() + table->Pages.GetPageHeaderSize(), bytes.end());
    }
    EXPECT_EQ(pages[0], pages[1]);
    // The run did take rows: it pins the last leaf alone where a descent
    // pins a page per level.
    EXPECT_LT(run.Pages.GetStatistics().Fetches, plain.Pages.GetStatistics().Fetches);
  }
}

// An equality lookup of a key that is one number finds the first of the
// key's entries and, step by step, every other, also when its run spans
// leaves and the separators above them hold the key itself; keys of both
// signs, absent ones between, below and above the others, and NULL.
TEST(BTreeRecordIndexLookup, EqualKeysOfEveryNumberKindAreFoundWhereverTheirRunsLie) {
  class NumberTable : public MemoryTable {
  public:
    NumberTable() : MemoryTable(160) {
      const std::pair<const char*, TVldBaseFieldType> fields[] = {
          {"I32", bftSignedInt32}, {"I64", bftSignedInt64}, {"D", bftDate}, {"S", bftSignedInt16}, {"F", bftDouble}};
      for (const auto& [name, type] : fields) {
        TVldFieldDef* field = FieldDefs.AddCreated();
        field->Name = name;
        field->SetFieldDefDataType(type, 0);
      }
      FieldDefs.RecalcFieldOffsets();
    }
    // Value in every number field (the wide one scaled past 32 bits), or
    // NULL in all of them.
    std::vector<uint8_t> Row(std::optional<int32_t> Value) const {
      std::vector<uint8_t> record = MakeRecord("x", 0);
      for (int32_t f = 2; f <= 6; ++f) {
        uint8_t* at = record.data() + FieldDefs.GetFieldDef(f)->MemoryOffset;
        if (!Value) {
          SetNullFlag(true, f, record.data());
          continue;
        }
        const int32_t v = *Value;
        const int64_t wide = static_cast<int64_t>(v) * 3000000000LL;
        const int16_t small = static_cast<int16_t>(v);
        const double real = v / 8.0;
        switch (f) {
          case 2: case 4: std::memcpy(at, &v, sizeof v); break;
          case 3: std::memcpy(at, &wide, sizeof wide); break;
          case 5: std::memcpy(at, &small, sizeof small); break;
          default: std::memcpy(at, &real, sizeof real); break;
        }
      }
      return record;
    }
  };
  const struct {
    const char* Column;
    bool Descending;
  } cases[] = {{"I32", false}, {"I64", false}, {"D", false}, {"S", false}, {"F", false}, {"I32", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Column) + (c.Descending ? " descending" : ""));
    NumberTable table;
    auto def = MakeIndexDef({{c.Column, -1}});
    def->Columns[0]->Descending = c.Descending;
    TVldBTreeRecordIndex index(nullptr, &table);
    index.CreateIndex(nullptr, *def);
    table.Pages.ApplyChanges(VldEngineSessionID);
    // Even numbers from -60 to 60, in shuffled order; 0 and 10 many times
    // over, so that their runs fill leaves; a few NULLs.
    std::map<std::optional<int32_t>, std::vector<int32_t>> ids;
    std::vector<std::optional<int32_t>> values;
    for (int32_t v = -60; v <= 60; v += 2) {
      for (int copy = 0, copies = v == 0 || v == 10 ? 40 : 1; copy < copies; ++copy) values.emplace_back(v);
    }
    for (int n = 0; n < 5; ++n) values.emplace_back(std::nullopt);
    std::shuffle(values.begin(), values.end(), std::mt19937(20261215));
    int32_t id = 0;
    for (const std::optional<int32_t>& value : values) {
      table.Records[++id] = table.Row(value);
      ids[value].push_back(id);
      ASSERT_TRUE(index.InsertEntry(kSession, {id, 0}, table.Records[id].data()));
    }
    table.Pages.ApplyChanges(kSession);
    std::vector<std::optional<int32_t>> probes{std::nullopt};
    for (int32_t v = -63; v <= 63; ++v) probes.emplace_back(v);
    for (const std::optional<int32_t>& probe : probes) {
      const auto known = ids.find(probe);
      const std::vector<int32_t> expected = known == ids.end() ? std::vector<int32_t>{} : known->second;
      std::vector<uint8_t> key = table.Row(probe);
      TVldScanSearchCondition equal(true);
      equal.SearchCondition = scEqual;
      equal.KeyRecordBuffer = key.data();
      equal.KeyFieldCount = 1;
      const std::string name = probe ? std::to_string(*probe) : "NULL";
      TVldPageItemID first;
      ASSERT_EQ(index.FindFirstRecord(kSession, equal, first), !expected.empty()) << name;
      if (!expected.empty()) {
        EXPECT_EQ(first.PageNo, expected.front()) << name;
      }
      for (bool forward : {true, false}) {
        auto info = index.CreateSearchInfo();
        std::vector<int32_t> found;
        TVldPageItemID at;
        for (bool restart = true; index.FindRecord(kSession, restart, forward, equal, &equal,
                                                   restart ? nullptr : table.Records.at(at.PageNo).data(), at, *info);
             restart = false) {
          found.push_back(at.PageNo);
          ASSERT_LE(found.size(), expected.size()) << name;
        }
        if (!forward) std::reverse(found.begin(), found.end());
        EXPECT_EQ(found, expected) << name << (forward ? " forward" : " backward");
        index.FreeSearchInfo(info);
      }
    }
    // The same lookups as one batch: with the probes in order, most are
    // found on the leaf of the one before; shuffled, each leaf has to be
    // left again. Every third probe is passed over.
    for (bool shuffled : {false, true}) {
      SCOPED_TRACE(shuffled ? "batch, shuffled" : "batch, in order");
      std::vector<std::optional<int32_t>> order = probes;
      if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
      std::vector<uint8_t> key(table.Row(0).size());
      TVldScanSearchCondition equal(true);
      equal.SearchCondition = scEqual;
      equal.KeyRecordBuffer = key.data();
      equal.KeyFieldCount = 1;
      size_t current = 0;
      std::vector<std::vector<int32_t>> found(order.size());
      index.FindFirstRecords(
          kSession, equal, order.size(),
          [&](size_t I) {
            if (I % 3 == 2) return false;
            const std::vector<uint8_t> row = table.Row(order[I]);
            std::copy(row.begin(), row.end(), key.begin());
            current = I;
            return true;
          },
          [&](const TVldPageItemID& Record) { found[current].push_back(Record.PageNo); });
      for (size_t i = 0; i < order.size(); ++i) {
        const auto known = ids.find(order[i]);
        std::vector<int32_t> expected;
        if (i % 3 != 2 && known != ids.end()) expected.push_back(known->second.front());
        EXPECT_EQ(found[i], expected) << (order[i] ? std::to_string(*order[i]) : "NULL");
      }
    }
  }
}

// --- Upkeep -------------------------------------------------------------------------------------

TEST_F(BTreeRecordIndexTest, UpkeepThroughCursorFollowsInsertRewriteAndDelete) {
  Create(*MakeIndexDef({{"N", 20}}));
  testing::TTestSession session;
  session.SessionID = kSession;
  TestCursor cursor;
  cursor.Session = &session;
  for (int32_t id = 1; id <= 30; ++id) {
    Table.Records[id] = Table.MakeRecord("x", 100 - id);
    cursor.CurrentRecordID = {id, 0};
    cursor.CurrentRecordBuffer = Table.Records[id].data();
    Index->InsertRecord(&cursor);
  }
  Table.Pages.ApplyChanges(kSession);
  const auto committed = Table.Pages.Storage;

  // An unchanged key leaves the tree untouched.
  std::vector<uint8_t> edited = Table.Records[5];
  const std::vector<uint8_t> original = Table.Records[5];
  cursor.CurrentRecordID = {5, 0};
  cursor.CurrentRecordBuffer = edited.data();
  Table.OldBuffer = original.data();
  Index->UpdateRecord(&cursor, true);
  Index->UpdateRecord(&cursor, false);
  Table.Pages.ApplyChanges(kSession);
  EXPECT_EQ(Table.Pages.Storage, committed);

  // Record 5 moves from 95 to the front.
  StoreInt32LE(edited.data() + Table.FieldDefs.GetFieldDef(1)->MemoryOffset, -1);
  Index->UpdateRecord(&cursor, true);
  Table.Records[5] = edited;
  Index->UpdateRecord(&cursor, false);
  const std::vector<int32_t> walked = WalkForward();
  ASSERT_EQ(walked.size(), 30u);
  EXPECT_EQ(walked.front(), 5);
  EXPECT_EQ(walked.back(), 1);

  cursor.CurrentRecordBuffer = Table.Records[5].data();
  Index->DeleteRecord(&cursor);
  EXPECT_EQ(WalkForward().size(), 29u);
  EXPECT_EQ(CodeOf([&] { Index->DeleteRecord(&cursor); }), 20027);
  Table.OldBuffer = Table.Records[5].data();
  std::vector<uint8_t> other = Table.MakeRecord("x", 7);
  cursor.CurrentRecordBuffer = other.data();
  EXPECT_EQ(CodeOf([&] { Index->UpdateRecord(&cursor, true); }), 20250);
  EXPECT_EQ(CodeOf([&] { Index->InsertRecord(nullptr); }), 20127);
}

TEST_F(BTreeRecordIndexTest, CreateWithCursorIndexesEveryRecordOfTheTable) {
  for (int32_t id = 1; id <= 50; ++id) Table.Records[id] = Table.MakeRecord("x", id % 7);
  TestCursor cursor;
  auto def = MakeIndexDef({{"N", 20}});
  Index = std::make_unique<TVldBTreeRecordIndex>(nullptr, &Table);
  Index->CreateIndex(&cursor, *def);
  // Without a session the cursor works as the engine's own.
  Table.Pages.ApplyChanges(VldEngineSessionID);
  EXPECT_NE(def->RootPageNo, -1);
  EXPECT_EQ(def->RootPageNo, Index->GetIndexDef()->RootPageNo);
  const std::vector<int32_t> walked = WalkForward();
  ASSERT_EQ(walked.size(), 50u);
  for (size_t i = 1; i < walked.size(); ++i) EXPECT_LE(walked[i - 1] % 7, walked[i] % 7);
}

// A unique (or primary) index made over rows that already repeat a key,
// nulls included, is refused and leaves no page behind; rows without
// repeats, or a plain index, get every row indexed.
TEST_F(BTreeRecordIndexTest, CreatingAUniqueIndexOverRepeatedKeysIsRefused) {
  struct Case {
    const char* Name;
    bool Unique, Primary;
    std::optional<int32_t> Repeated;  // the value rows 60 and 61 share
    int Code;
  };
  const Case cases[] = {
      {"UniqueOverRepeatedValue", true, false, 5, 30320},
      {"PrimaryOverRepeatedValue", false, true, 5, 30319},
      {"UniqueOverRepeatedNull", true, false, std::nullopt, 30320},
      {"UniqueWithoutRepeats", true, false, 1000, 0},
      {"PlainOverRepeatedValue", false, false, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Table.Records.clear();
    // Enough rows for several leaves, so that the repeat meets a split tree.
    for (int32_t id = 1; id <= 59; ++id) Table.Records[id] = Table.MakeRecord("x", id * 3 + 100);
    Table.Records[60] = Table.MakeRecord("x", c.Repeated);
    Table.Records[61] = Table.MakeRecord("x", c.Repeated == 1000 ? std::optional<int32_t>(1001) : c.Repeated);
    TestCursor cursor;
    auto def = MakeIndexDef({{"N", 20}}, c.Unique);
    def->Primary = c.Primary;
    Index = std::make_unique<TVldBTreeRecordIndex>(nullptr, &Table);
    EXPECT_EQ(CodeOf([&] { Index->CreateIndex(&cursor, *def); }), c.Code);
    Table.Pages.ApplyChanges(VldEngineSessionID);
    if (c.Code != 0) {
      EXPECT_TRUE(Table.Pages.Storage.empty());
    } else {
      EXPECT_EQ(WalkForward().size(), Table.Records.size());
      Index->DropIndex(kSession);
      Table.Pages.ApplyChanges(kSession);
    }
  }
}

TEST_F(BTreeRecordIndexTest, EmptyingKeepsRootAndChangeCounterAndDropFreesEveryPage) {
  auto def = MakeIndexDef({{"N", 20}});
  def->TableState = 41;
  Create(*def);
  for (int32_t id = 1; id <= 80; ++id) Add(id, "x", id);
  Table.Pages.ApplyChanges(kSession);
  ASSERT_GT(Table.Pages.Storage.size(), 3u);
  const int32_t root = Index->GetRootPageNo();
  Index->EmptyIndex(kSession);
  Table.Pages.ApplyChanges(kSession);
  EXPECT_EQ(Index->GetRootPageNo(), root);
  EXPECT_EQ(Index->GetIndexDef()->TableState, 41);
  EXPECT_EQ(Table.Pages.Storage.size(), 1u);
  EXPECT_TRUE(WalkForward().empty());
  Add(1, "x", 1);
  EXPECT_EQ(WalkForward(), std::vector<int32_t>{1});
  Index->DropIndex(kSession);
  Table.Pages.ApplyChanges(kSession);
  EXPECT_TRUE(Table.Pages.Storage.empty());
  EXPECT_EQ(Index->GetRootPageNo(), -1);
  EXPECT_EQ(CodeOf([&] { Index->DropIndex(kSession); }), 20119);
}

TEST_F(BTreeRecordIndexTest, IndexWithoutTreeAnswersEachOperationsOwnCode) {
  Index = std::make_unique<TVldBTreeRecordIndex>(nullptr, &Table);
  const std::vector<uint8_t> record = Table.MakeRecord("x", 1);
  vldbtree::TVldKeyPath path;
  TVldNavigationInfo info;
  info.GetRecordMode = grmNext;
  info.RecordBuffer = const_cast<uint8_t*>(record.data());
  TVldBTreeIndexPosition position;
  const std::pair<int, std::function<void()>> cases[] = {
      {20119, [&] { Index->DropIndex(kSession); }},
      {20120, [&] { Index->EmptyIndex(kSession); }},
      {20121, [&] { Index->GetFirstPosition(kSession, path); }},
      {20122, [&] { Index->GetLastPosition(kSession, path); }},
      {20123, [&] { Index->GetRecordBuffer(kSession, info, nullptr, 0); }},
      {20124, [&] { Index->GetIndexPosition(kSession, {1, 0}, record.data(), position); }},
      {20125, [&] { Index->GetApproxRangeRecordCount(kSession, 10, nullptr, nullptr); }},
      {20126, [&] { Index->CanInsertRecord(kSession, record.data()); }},
      {20127, [&] { Index->InsertEntry(kSession, {1, 0}, record.data()); }},
      {20293, [&] { Index->GetClosestRecordBuffer(kSession, info, nullptr, 0); }},
  };
  for (const auto& [code, call] : cases) EXPECT_EQ(CodeOf(call), code);
}

// --- Navigation ------------------------------------------------------------------------------

TEST_F(BTreeRecordIndexTest, NavigationFollowsTheStoresRulesAtBothEnds) {
  Create(*MakeIndexDef({{"N", 20}}));
  for (int32_t id = 1; id <= 40; ++id) Add(id, "x", 40 - id);  // id 40 first, id 1 last
  std::vector<uint8_t> buffer(Table.Records[1].size());
  struct Case {
    const char* Name;
    bool BeforeFirst, AfterLast;
    TVldGetRecordMode Mode;
    int32_t From;
    TVldGetRecordResult Result;
    int32_t To;  // record reached, or 0
    bool BeforeFirstAfter, AfterLastAfter;
  };
  const Case cases[] = {
      {"NextFromBeforeFirst", true, false, grmNext, 0, grrOK, 40, false, false},
      {"PriorFromBeforeFirst", true, false, grmPrior, 0, grrBOF, 0, true, false},
      {"PriorFromAfterLast", false, true, grmPrior, 0, grrOK, 1, false, false},
      {"NextFromAfterLast", false, true, grmNext, 0, grrEOF, 0, false, true},
      {"NextFromLast", false, false, grmNext, 1, grrEOF, 0, false, true},
      {"PriorFromFirst", false, false, grmPrior, 40, grrBOF, 0, true, false},
      {"NextInTheMiddle", false, false, grmNext, 20, grrOK, 19, false, false},
      {"PriorInTheMiddle", false, false, grmPrior, 20, grrOK, 21, false, false},
  };
  for (const Case& c : cases) {
    TVldNavigationInfo info;
    info.GetRecordMode = c.Mode;
    info.BeforeFirst = c.BeforeFirst;
    info.AfterLast = c.AfterLast;
    if (c.From) {
      info.RecordID = {c.From, 0};
      buffer = Table.Records[c.From];
    }
    info.RecordBuffer = buffer.data();
    Index->GetRecordBuffer(kSession, info, nullptr, 0);
    EXPECT_EQ(info.GetRecordResult, c.Result) << c.Name;
    EXPECT_EQ(info.BeforeFirst, c.BeforeFirstAfter) << c.Name;
    EXPECT_EQ(info.AfterLast, c.AfterLastAfter) << c.Name;
    EXPECT_EQ(info.GetRecordMode, c.Mode) << c.Name;
    if (c.To) {
      EXPECT_EQ(info.RecordID.PageNo, c.To) << c.Name;
      EXPECT_EQ(buffer, Table.Records[c.To]) << c.Name;
    }
  }
  TVldNavigationInfo info;
  info.GetRecordMode = grmCurrent;
  EXPECT_EQ(CodeOf([&] { Index->GetRecordBuffer(kSession, info, nullptr, 0); }), 20053);
  // A record the index does not hold.
  std::vector<uint8_t> stray = Table.MakeRecord("x", 5);
  info.GetRecordMode = grmNext;
  info.RecordID = {777, 0};
  info.RecordBuffer = stray.data();
  Index->GetRecordBuffer(kSession, info, nullptr, 0);
  EXPECT_EQ(info.GetRecordResult, grrError);
}

TEST_F(BTreeRecordIndexTest, EmptyIndexAnswersEndOfFile) {
  Create(*MakeIndexDef({{"N", 20}}));
  for (TVldGetRecordMode mode : {grmNext, grmPrior}) {
    TVldNavigationInfo info;
    info.GetRecordMode = mode;
    info.BeforeFirst = mode == grmNext;
    info.AfterLast = mode == grmPrior;
    Index->GetRecordBuffer(kSession, info, nullptr, 0);
    EXPECT_EQ(info.GetRecordResult, grrEOF);
  }
}

TEST_F(BTreeRecordIndexTest, PositionCacheIsUsedOnlyWhileIndexRecordAndCounterMatch) {
  Create(*MakeIndexDef({{"N", 20}}));
  for (int32_t id = 1; id <= 40; ++id) Add(id, "x", id);
  std::vector<uint8_t> buffer = Table.Records[10];
  TVldIndexPositionCache cache;
  TVldNavigationInfo info;
  info.GetRecordMode = grmNext;
  info.RecordID = {10, 0};
  info.RecordBuffer = buffer.data();
  Index->GetRecordBuffer(kSession, info, &cache, 3);
  ASSERT_EQ(info.RecordID.PageNo, 11);
  EXPECT_EQ(cache.IndexID, 7);
  EXPECT_EQ(cache.TableState, 3);
  EXPECT_EQ(cache.RecordID.PageNo, 11);
  // Point the cache at record 30's entry while it claims record 11: a
  // matching request steps from the cached entry, a stale one searches.
  TVldBTreeIndexPosition thirty;
  ASSERT_TRUE(Index->GetIndexPosition(kSession, {30, 0}, Table.Records[30].data(), thirty));
  static_cast<vldbtree::TVldKeyPath&>(*cache.KeyPath).Assign(thirty.Path);
  Index->GetRecordBuffer(kSession, info, &cache, 3);
  EXPECT_EQ(info.RecordID.PageNo, 31);
  info.RecordID = {11, 0};
  buffer = Table.Records[11];
  static_cast<vldbtree::TVldKeyPath&>(*cache.KeyPath).Assign(thirty.Path);
  cache.RecordID = {11, 0};
  Index->GetRecordBuffer(kSession, info, &cache, 4);
  EXPECT_EQ(info.RecordID.PageNo, 12);
}

TEST_F(BTreeRecordIndexTest, ClosestRecordIsTheNearestEntryBeyondTheKey) {
  Create(*MakeIndexDef({{"N", 20}}));
  for (int32_t id = 1; id <= 20; ++id) Add(id, "x", id * 10);
  const std::tuple<TVldGetRecordMode, int32_t, TVldGetRecordResult, int32_t> cases[] = {
      {grmNext, 55, grrOK, 6},   {grmNext, 60, grrOK, 7},    {grmPrior, 55, grrOK, 5},
      {grmPrior, 50, grrOK, 4},  {grmNext, 200, grrEOF, 0},  {grmPrior, 10, grrBOF, 0},
  };
  for (const auto& [mode, value, result, to] : cases) {
    std::vector<uint8_t> buffer = Table.MakeRecord("x", value);
    TVldNavigationInfo info;
    info.GetRecordMode = mode;
    info.RecordBuffer = buffer.data();
    Index->GetClosestRecordBuffer(kSession, info, nullptr, 0);
    EXPECT_EQ(info.GetRecordResult, result) << value;
    if (to) {
      EXPECT_EQ(info.RecordID.PageNo, to) << value;
    }
  }
}

// A range search that continues from a record before the range lands on the
// range's first entry, also when that is the index's first entry.
TEST_F(BTreeRecordIndexTest, ContinuedSearchFromOutsideTheRangeStartsAtItsFirstEntry) {
  Create(*MakeIndexDef({{"N", 20}}));
  for (int32_t id = 1; id <= 10; ++id) Add(id, "x", id);
  std::vector<uint8_t> key = Table.MakeRecord("x", 1);
  TVldScanSearchCondition start(true);
  start.SearchCondition = scGreaterEqual;
  start.KeyRecordBuffer = key.data();
  start.KeyFieldCount = 1;
  std::vector<uint8_t> outside = Table.MakeRecord("x", 0);
  Table.Records[99] = outside;
  auto info = Index->CreateSearchInfo();
  TVldPageItemID id{99, 0};
  // Record 99 is not in the index: the search cannot continue from it.
  EXPECT_FALSE(Index->FindRecord(kSession, false, true, start, nullptr, outside.data(), id, *info));
  Index->InsertEntry(kSession, {99, 0}, outside.data());
  info = Index->CreateSearchInfo();
  id = {99, 0};
  ASSERT_TRUE(Index->FindRecord(kSession, false, true, start, nullptr, outside.data(), id, *info));
  EXPECT_EQ(id.PageNo, 1);
  EXPECT_EQ(CodeOf([&] { Index->FindRecord(kSession, true, true, start, nullptr, nullptr, id, *info); }), 20078);
}

// Equality searches end at the last record of their key. Keys held once,
// runs of one key across several leaves, and text prefixes (a partial key
// on a column cut to 3 characters, so that ties are settled by the
// records) are each searched in both directions, and the records found
// are exactly those holding the key.
TEST_F(BTreeRecordIndexTest, EqualitySearchesFindEveryRecordOfTheirKeyAndNoOther) {
  Create(*MakeIndexDef({{"T", 3}, {"N", 20}}));
  std::map<std::pair<std::string, int32_t>, std::vector<int32_t>> byKey;
  int32_t id = 1;
  const std::string texts[] = {"a", "abc", "abcd", "abd", "b"};
  for (int32_t round = 0; round < 3; ++round) {
    for (const std::string& text : texts) {
      for (int32_t n = 0; n < 30; ++n) {
        // Number 7 of every text comes many times, so that it fills leaves.
        const int copies = n == 7 ? 12 : (round == 0 ? 1 : 0);
        for (int c = 0; c < copies; ++c) {
          Add(id, text, n);
          byKey[{text, n}].push_back(id++);
        }
      }
    }
  }
  struct Probe {
    std::string Text;
    int32_t Number;
    int32_t Fields;
    bool Partial;
  };
  const Probe probes[] = {
      {"abc", 5, 2, false}, {"abcd", 29, 2, false}, {"a", 0, 2, false}, {"b", 29, 2, false}, {"abc", 7, 2, false},
      {"abc", 30, 2, false}, {"abc", 0, 1, false}, {"ab", 0, 1, true}, {"abcd", 0, 1, true}, {"c", 0, 1, false},
  };
  for (const Probe& p : probes) {
    std::vector<int32_t> expected;
    for (const auto& [key, ids] : byKey) {
      const bool textMatches = p.Partial ? key.first.compare(0, p.Text.size(), p.Text) == 0 : key.first == p.Text;
      if (textMatches && (p.Fields == 1 || key.second == p.Number)) expected.insert(expected.end(), ids.begin(), ids.end());
    }
    std::sort(expected.begin(), expected.end());
    for (bool forward : {true, false}) {
      std::vector<uint8_t> record = Table.MakeRecord(p.Text, p.Number);
      TVldScanSearchCondition equal(true);
      equal.SearchCondition = scEqual;
      equal.KeyRecordBuffer = record.data();
      equal.KeyFieldCount = p.Fields;
      equal.PartialKey = p.Partial;
      auto info = Index->CreateSearchInfo();
      std::vector<int32_t> found;
      TVldPageItemID foundID;
      bool restart = true;
      while (Index->FindRecord(kSession, restart, forward, equal, &equal,
                               restart ? nullptr : Table.Records.at(foundID.PageNo).data(), foundID, *info)) {
        found.push_back(foundID.PageNo);
        restart = false;
        ASSERT_LE(found.size(), Table.Records.size());
      }
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, expected) << p.Text << " " << p.Number << " fields " << p.Fields << (p.Partial ? " partial" : "")
                                 << (forward ? " forward" : " backward");
    }
  }
}

TEST(BTreeRecordIndexConditions, LowerBoundsOrderBeforeUpperBounds) {
  MemoryTable table(160);
  TVldBTreeRecordIndex index(nullptr, &table);
  TVldScanSearchCondition a, b;
  const std::pair<TVldSearchCondition, int> cases[] = {
      {scGreater, -1}, {scGreaterEqual, -1}, {scLower, 1}, {scLowerEqual, 1}, {scEqual, 0}, {scNone, 0}};
  for (const auto& [condition, expected] : cases) {
    a.SearchCondition = condition;
    EXPECT_EQ(index.CompareConditions(a, b), expected) << int(condition);
  }
}

// --- DISTINCT -------------------------------------------------------------------------------------

class IndexOrderBitmap : public TVldRecordBitmap, public TVldIndexOrderVisibility {
public:
  explicit IndexOrderBitmap(int32_t maxEntries) : MaxEntries(maxEntries) {}
  void Clear() override { Hidden.clear(); }
  bool IsRecordVisible(int32_t, const vldbtree::TVldKeyPath& p) override {
    return !Hidden.count(p.GetBitmapRecNoByIndexPosition(MaxEntries)) &&
           !Filtered.count(p.GetBitmapRecNoByIndexPosition(MaxEntries));
  }
  void HideRecord(int32_t, const vldbtree::TVldKeyPath& p) override {
    Hidden.insert(p.GetBitmapRecNoByIndexPosition(MaxEntries));
  }
  int32_t MaxEntries;
  std::set<int64_t> Hidden, Filtered;
};

TEST_F(BTreeRecordIndexTest, DistinctKeepsTheFirstVisibleRecordOfEveryKeyPrefix) {
  Create(*MakeIndexDef({{"T", 3}, {"N", 20}}));
  // Texts share their cut prefix "abc" but differ after it.
  const char* texts[] = {"abcd", "abce", "b"};
  int32_t id = 1;
  for (int round = 0; round < 4; ++round)
    for (const char* t : texts)
      for (int32_t n = 0; n < 3; ++n) Add(id++, t, n);
  const std::vector<int32_t> order = WalkForward();
  IndexOrderBitmap bitmap(Index->GetMaxEntriesPerPage());
  // The first entry in index order is filtered away: the next of its key
  // survives in its place.
  TVldBTreeIndexPosition first;
  ASSERT_TRUE(Index->GetFirstPosition(kSession, first.Path));
  bitmap.Filtered.insert(first.Path.GetBitmapRecNoByIndexPosition(bitmap.MaxEntries));
  for (int32_t parts : {2, 1}) {
    bitmap.Hidden.clear();
    Index->ApplyDistinctToRecordBitmap(kSession, bitmap, parts);
    std::set<std::pair<std::string, int32_t>> keys;
    std::vector<int32_t> survivors;
    vldbtree::TVldKeyPath path;
    ASSERT_TRUE(Index->GetFirstPosition(kSession, path));
    do {
      if (!bitmap.IsRecordVisible(7, path)) continue;
      TVldPageItemID rid;
      Index->GetRecordID(kSession, path, rid);
      const std::vector<uint8_t>& record = Table.Records.at(rid.PageNo);
      const std::string text(reinterpret_cast<const char*>(record.data() + Table.FieldDefs.GetFieldDef(0)->MemoryOffset));
      const int32_t n = parts == 2 ? LoadInt32LE(record.data() + Table.FieldDefs.GetFieldDef(1)->MemoryOffset) : 0;
      EXPECT_TRUE(keys.insert({text, n}).second) << text << " " << n;
      survivors.push_back(rid.PageNo);
    } while (Index->GetNextPosition(kSession, path));
    EXPECT_EQ(keys.size(), parts == 2 ? 9u : 3u);
    // Each survivor is the first visible entry of its key in index order.
    EXPECT_EQ(survivors.front(), order[1]);
  }
  TVldRecordBitmap* plain = nullptr;
  struct PlainBitmap : TVldRecordBitmap {
    void Clear() override {}
  } other;
  plain = &other;
  EXPECT_EQ(CodeOf([&] { Index->ApplyDistinctToRecordBitmap(kSession, *plain, 1); }), 20076);
}

// --- Damaged pages ------------------------------------------------------------------------------

TEST_F(BTreeRecordIndexTest, DamagedPagesGiveErrorsNotEndlessWalksOrWildReads) {
  Create(*MakeIndexDef({{"N", 20}}));
  for (int32_t id = 1; id <= 60; ++id) Add(id, "x", id);
  Table.Pages.ApplyChanges(kSession);
  vldbtree::TVldKeyPath path;
  ASSERT_TRUE(Index->GetFirstPosition(kSession, path));
  ASSERT_GE(path.GetCount(), 2);
  const int32_t firstLeaf = path.GetItem(path.GetCount() - 1).PageNo;
  int32_t secondLeaf;
  {
    TVldBTreePage view(&Table.Pages, Index->GetKeyRef());
    secondLeaf = view.GetIndexPage(kSession, firstLeaf)->GetRightPageNo();
  }
  ASSERT_NE(secondLeaf, -1);
  const int32_t root = Index->GetRootPageNo();

  enum Walk { Forward, Backward, ByRecNo, FromRoot, Lookup };
  struct Case {
    const char* Name;
    std::function<void(MemoryPageManager&)> Damage;
    Walk How;
    int Code;
  };
  const Case cases[] = {
      {"RightLinkLoopsBack", [&](MemoryPageManager& m) { StoreInt32LE(m.StoredData(secondLeaf) + 6, firstLeaf); },
       ByRecNo, 20035},
      {"RightLinkCut", [&](MemoryPageManager& m) { StoreInt32LE(m.StoredData(firstLeaf) + 6, -1); }, Forward,
       20070},
      {"LeftLinkCut", [&](MemoryPageManager& m) { StoreInt32LE(m.StoredData(secondLeaf) + 2, -1); }, Backward,
       20071},
      {"RightLinkToInnerPage", [&](MemoryPageManager& m) { StoreInt32LE(m.StoredData(firstLeaf) + 6, root); },
       Forward, 20035},
      {"EntryCountBeyondPage", [&](MemoryPageManager& m) { StoreUInt16LE(m.StoredData(secondLeaf) + 14, 9999); },
       ByRecNo, 20035},
      {"RootIsNoRoot", [&](MemoryPageManager& m) { m.StoredData(root)[0] = 0; }, FromRoot, 20035},
      {"ChildLinksBackToRoot",
       [&](MemoryPageManager& m) {
         uint8_t* data = m.StoredData(root);
         const int32_t keySize = LoadUInt16LE(data + 12);
         const int32_t count = LoadUInt16LE(data + 14);
         for (int32_t i = 0; i < count; ++i) StoreInt32LE(data + 18 + i * (keySize + 4) + keySize, root);
       },
       Lookup, 20036},
  };
  for (const Case& c : cases) {
    MemoryTable damaged(160);
    damaged.Pages.Storage = Table.Pages.Storage;
    damaged.Pages.NextPageNo = Table.Pages.NextPageNo;
    damaged.Records = Table.Records;
    c.Damage(damaged.Pages);
    TVldBTreeRecordIndex index(nullptr, &damaged);
    auto def = MakeIndexDef({{"N", 20}});
    def->RootPageNo = root;
    index.OpenIndex(*def);
    const int code = CodeOf([&] {
      vldbtree::TVldKeyPath p;
      switch (c.How) {
        case Forward:
          if (index.GetFirstPosition(kSession, p))
            for (int i = 0; i < 1000 && index.GetNextPosition(kSession, p); ++i) {
            }
          break;
        case Backward:
          if (index.GetLastPosition(kSession, p))
            for (int i = 0; i < 1000 && index.GetPriorPosition(kSession, p); ++i) {
            }
          break;
        case ByRecNo:
          index.GetRecordIDByRecNo(kSession, 60);
          break;
        case FromRoot:
          index.GetFirstPosition(kSession, p);
          break;
        case Lookup: {
          std::vector<uint8_t> key = damaged.MakeRecord("x", 30);
          TVldScanSearchCondition equal(true);
          equal.SearchCondition = scEqual;
          equal.KeyRecordBuffer = key.data();
          equal.KeyFieldCount = 1;
          TVldPageItemID id;
          index.FindFirstRecord(kSession, equal, id);
          break;
        }
      }
    });
    EXPECT_EQ(code, c.Code) << c.Name;
  }
}

}  // namespace
}  // namespace valdrin
