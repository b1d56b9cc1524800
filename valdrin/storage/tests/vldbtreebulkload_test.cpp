// The one-pass build of a table index, checked against the same index
// built by inserting the records one at a time: the same entries in the
// same order, walked both ways, on random keys with duplicates and nulls
// of every key type temporary indexes are made over, and a tree that the
// integrity check accepts and that later inserts and deletes keep in step.

#include "valdrin/storage/vldbtreebulkload.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "valdrin/foundation/tests/vldstatecursor.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"
#include "valdrin/storage/vldbtreerecordindex.h"
#include "valdrin/storage/vldbytes.h"

namespace valdrin {
namespace {

using testing::MemoryPageManager;

// A memory table is filled with random records, and two indexes over it share its field
// definitions, its records and its page manager, so a difference between their walks comes from
// the way they were built. CreateIndex fills an index from the records already in the table, and
// ApplyChanges follows before the pages are walked. Ties between cut keys go back to the table by
// record identifier, so a record has to be there while an index still has an entry for it. Some
// tests drive the loader directly: Add for the records, then one Build into an empty root leaf.
constexpr int32_t kSession = 0;

// Records of every key type, kept in memory by identifier (page, slot).
class Table : public TVldIndexTableAccess {
public:
  // RecalcFieldOffsets runs after the last Add because RandomRecord reaches the values through
  // MemoryOffset. The order of the Add calls fixes the field numbers that the switch in
  // RandomRecord relies on: T is 0 and B is 6.
  explicit Table(uint16_t PageSize) : Pages(PageSize, 512) {
    Add("T", bftVarchar, 40);
    Add("W", bftWideVarchar, 12);
    Add("I", bftSignedInt32, 0);
    Add("L", bftSignedInt64, 0);
    Add("D", bftDouble, 0);
    Add("DT", bftDateTime, 0);
    Add("B", bftLogical, 0);
    FieldDefs.RecalcFieldOffsets();
  }

  const TVldFieldDefs* GetKeyFieldDefs() const override { return &FieldDefs; }
  bool HasFieldManager() const override { return true; }
  // Failed reads are counted too, so a test can tell whether a build went back to the records. The
  // whole stored record is copied, so the buffer must have room for GetMemoryRecordBufferSize
  // bytes; an unknown identifier leaves it untouched.
  TVldGetRecordResult ReadRecordForKey(int32_t, const TVldPageItemID& id, void* buffer) override {
    ++RecordReads;
    auto it = Records.find({id.PageNo, id.ItemNo});
    if (it == Records.end()) return grrError;
    std::memcpy(buffer, it->second.data(), it->second.size());
    return grrOK;
  }
  TVldPageManager* GetIndexPageManager(bool) override { return &Pages; }
  void ReadRecord(int32_t session, TVldNavigationInfo& info) override {
    info.GetRecordResult = ReadRecordForKey(session, info.RecordID, info.RecordBuffer);
  }
  // The map gives the records by page and then slot, which has nothing to do with key order, so
  // sorting is left to the builder.
  void ForEachTableRecord(TVldCursor&, const std::function<void(const TVldPageItemID&, const void*)>& visit) override {
    for (const auto& [id, record] : Records) visit({id.first, id.second}, record.data());
  }
  const void* GetRecordBufferBeforeEdit(TVldCursor&) override { return nullptr; }
  int64_t RecordCountHint() override { return CountHint; }

  // A random record from small domains, so that keys repeat; about one
  // value in eight is null. Texts share long prefixes, so that keys cut
  // after 20 bytes tie and only the full values order them.
  std::vector<uint8_t> RandomRecord(std::mt19937& rng) const {
    // The buffer starts as zeros and texts are copied without a terminator, so the zeros left
    // behind end them. The longest text is a stem of 34 bytes and one digit, which fits the 40 of
    // T.
    std::vector<uint8_t> record(static_cast<size_t>(FieldDefs.GetMemoryRecordBufferSize()));
    auto at = [&](int32_t field) { return record.data() + FieldDefs.GetFieldDef(field)->MemoryOffset; };
    for (int32_t field = 0; field < FieldDefs.GetCount(); ++field) {
      // A null keeps its value bytes at zero and draws no pick, so the next field goes on from the
      // next random number.
      if (rng() % 8 == 0) {
        SetNullFlag(true, field, record.data());
        continue;
      }
      const uint32_t pick = rng() % 23;
      switch (field) {
        case 0: {
          static const char* const kStems[] = {"", "a", "B", "shared prefix of more than twenty ", "Shared Prefix Of More Than Twenty "};
          // No two picks share both remainders, so there are 23 different texts. Picks 3 and 8
          // give the lower-case stem with the digits 3 and 1: cut to 20 bytes both are "shared
          // prefix of mor", and they differ only at byte 35. The stem with capitals ties with them
          // as well once case is ignored.
          const std::string text = std::string(kStems[pick % 5]) + std::to_string(pick % 7);
          std::memcpy(at(field), text.data(), text.size());
          break;
        }
        case 1: {
          // Odd picks give four UTF-16 units that differ only in the last one. size() counts
          // units, hence the doubling in the copy.
          const std::u16string text = pick % 2 ? u"\u00e9t\u00e9" + std::u16string(1, u'a' + pick % 5) : u"Z";
          std::memcpy(at(field), text.data(), text.size() * 2);
          break;
        }
        case 2: StoreInt32LE(at(field), static_cast<int32_t>(pick) - 11); break;
        case 3: {
          // The factor spreads the value over both 32-bit halves: pick 13 gives 0x200000002, pick
          // 9 its negative and pick 11 zero.
          const int64_t value = (static_cast<int64_t>(pick) - 11) * 0x100000001LL;
          std::memcpy(at(field), &value, 8);
          break;
        }
        case 4: {
          const double value = (static_cast<double>(pick) - 11.0) / 4.0;
          std::memcpy(at(field), &value, 8);
          break;
        }
        case 5:
          // The day comes first and the milliseconds after it. Five days and three times make 15
          // moments for 23 picks, so moments repeat, and different moments share a day.
          StoreInt32LE(at(field), 730000 + static_cast<int32_t>(pick % 5));
          StoreInt32LE(at(field) + 4, static_cast<int32_t>(pick % 3) * 1000);
          break;
        case 6: StoreUInt16LE(at(field), static_cast<uint16_t>(pick % 2)); break;
      }
    }
    return record;
  }

  TVldFieldDefs FieldDefs;
  MemoryPageManager Pages;
  std::map<std::pair<int32_t, uint16_t>, std::vector<uint8_t>> Records;
  // Stays at -1, which no real count can be, except in the test of hints.
  int64_t CountHint = -1;
  int RecordReads = 0;

private:
  void Add(const char* name, TVldBaseFieldType type, int32_t size) {
    TVldFieldDef* field = FieldDefs.AddCreated();
    field->Name = name;
    field->SetFieldDefDataType(type, size);
  }
};

struct Column {
  std::string Field;
  int32_t MaxIndexedSize = -1;
  bool Descending = false;
  bool CaseInsensitive = false;
};

// The object identifier also gives the name, so the two indexes of a test differ in both. A
// MaxIndexedSize left at -1 indexes the whole value.
std::unique_ptr<TVldIndexDef> MakeDef(const std::vector<Column>& columns, bool temporary, int32_t objectID) {
  auto def = std::make_unique<TVldIndexDef>();
  def->Name = "IDX" + std::to_string(objectID);
  def->ObjectID = objectID;
  def->IsTemporary = temporary;
  for (const Column& c : columns) {
    TVldIndexColumn& column = *def->Columns.emplace_back(std::make_unique<TVldIndexColumn>());
    column.FieldName = c.Field;
    column.MaxIndexedSize = c.MaxIndexedSize;
    column.Descending = c.Descending;
    column.CaseInsensitive = c.CaseInsensitive;
  }
  return def;
}

using Walk = std::vector<std::pair<int32_t, uint16_t>>;

// An empty index has no first or last position and gives an empty walk. Otherwise the entry is
// recorded before the step, so the starting one is included.
Walk WalkIndex(TVldBTreeRecordIndex& index, bool forward) {
  Walk out;
  vldbtree::TVldKeyPath path;
  if (!(forward ? index.GetFirstPosition(kSession, path) : index.GetLastPosition(kSession, path))) return out;
  do {
    TVldPageItemID id;
    index.GetRecordID(kSession, path, id);
    out.emplace_back(id.PageNo, id.ItemNo);
  } while (forward ? index.GetNextPosition(kSession, path) : index.GetPriorPosition(kSession, path));
  return out;
}

// The integrity check of the whole tree and its depth.
int32_t CheckTree(TVldBTreeRecordIndex& index) {
  // The view uses the index's own page manager and key reference, so the check orders keys by the
  // same rules as the index.
  TVldBTreePage view(index.GetPageManager(), index.GetKeyRef());
  TVldBTreePagePtr root = view.GetIndexPage(kSession, index.GetRootPageNo());
  vldbtree::TVldKeyPath path;
  root->CheckIntegrity(kSession, path);
  int32_t depth = 0;
  testing::WalkLeaves(view, kSession, index.GetRootPageNo(), depth);
  return depth;
}

struct Case {
  const char* Name;
  std::vector<Column> Columns;
};

const std::vector<Case> kCases = {
    {"integer", {{"I"}}},
    {"integer descending", {{"I", -1, true}}},
    {"int64 and double", {{"L"}, {"D", -1, true}}},
    {"date-time and logical", {{"DT"}, {"B"}}},
    {"date-time descending", {{"DT", -1, true}}},
    {"int64", {{"L"}}},
    {"logical", {{"B"}}},
    {"double", {{"D"}}},
    {"whole text", {{"T"}}},
    {"whole text without case", {{"T", -1, false, true}}},
    {"cut text without case", {{"T", 20, false, true}}},
    {"cut text descending, then integer", {{"T", 20, true}, {"I"}}},
    {"wide text", {{"W"}}},
    {"wide text cut, then double", {{"W", 4, false, true}, {"D"}}},
};

class BulkLoadTest : public ::testing::TestWithParam<size_t> {};

// Sizes: none, within the root leaf, two levels, three levels and more.
TEST_P(BulkLoadTest, GivesTheIndexThatInsertingOneByOneGives) {
  const Case& c = kCases[GetParam()];
  for (const size_t records : {size_t{0}, size_t{3}, size_t{40}, size_t{2500}}) {
    SCOPED_TRACE(std::string(c.Name) + ", records " + std::to_string(records));
    // Pages of 256 bytes hold few entries, so 2500 records are enough for the three levels that
    // the depth check asks for.
    Table table(256);
    // The seed is fixed by the case and the size, so a failure comes back with the same data.
    std::mt19937 rng(static_cast<uint32_t>(GetParam() * 1000 + records));
    // Identifiers out of key order, and several slots per page.
    for (size_t i = 0; i < records; ++i)
      table.Records[{static_cast<int32_t>(rng() % 100000), static_cast<uint16_t>(rng() % 4)}] =
          table.RandomRecord(rng);
    valdrin::testing::TVldStateCursor cursor;
    TVldBTreeRecordIndex bulk(nullptr, &table), inserted(nullptr, &table);
    // The temporary flag is what sends the first index through the one-pass build; the second is
    // the one it is measured against.
    bulk.CreateIndex(&cursor, *MakeDef(c.Columns, true, 1));
    inserted.CreateIndex(&cursor, *MakeDef(c.Columns, false, 2));
    table.Pages.ApplyChanges(VldEngineSessionID);

    const Walk expected = WalkIndex(inserted, true);
    // Random identifiers can collide and overwrite a record, so the count to match is the size of
    // the map and not the number asked for. Checking the reference walk first keeps two equally
    // short walks from passing as equal.
    ASSERT_EQ(expected.size(), table.Records.size());
    // Keys repeat, so this also requires entries with equal keys to stand in the same order.
    EXPECT_EQ(WalkIndex(bulk, true), expected);
    EXPECT_EQ(WalkIndex(bulk, false), WalkIndex(inserted, false));
    const int32_t depth = CheckTree(bulk);
    if (records == 2500) {
      EXPECT_GE(depth, 3);
    }

    // Upkeep descends the built tree: both indexes stay equal.
    std::vector<std::pair<int32_t, uint16_t>> ids;
    // The identifiers are copied out because the loop below erases from the map.
    for (const auto& [id, record] : table.Records) ids.push_back(id);
    for (size_t i = 0; i < ids.size(); i += 3) {
      const TVldPageItemID id{ids[i].first, ids[i].second};
      // Both deletes come before the erase: they take the record's buffer from the map, and after
      // an erase the subscript would put an empty record in its place.
      ASSERT_TRUE(bulk.DeleteEntry(kSession, id, table.Records[ids[i]].data()));
      ASSERT_TRUE(inserted.DeleteEntry(kSession, id, table.Records[ids[i]].data()));
      table.Records.erase(ids[i]);
    }
    for (int32_t i = 0; i < 300; ++i) {
      // Pages from 200000 up lie outside the 0 to 99999 of the first fill. A repeated draw is
      // skipped, since a second record under the same identifier would replace the first while the
      // first one's entries stayed in both indexes.
      const std::pair<int32_t, uint16_t> key{200000 + static_cast<int32_t>(rng() % 1000), 0};
      if (table.Records.count(key)) continue;
      table.Records[key] = table.RandomRecord(rng);
      bulk.InsertEntry(kSession, {key.first, key.second}, table.Records[key].data());
      inserted.InsertEntry(kSession, {key.first, key.second}, table.Records[key].data());
    }
    table.Pages.ApplyChanges(kSession);
    EXPECT_EQ(WalkIndex(bulk, true), WalkIndex(inserted, true));
    CheckTree(bulk);
  }
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, BulkLoadTest, ::testing::Range(size_t{0}, kCases.size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "date-time and logical" becomes date_time_and_logical.
                           std::string name = kCases[info.param].Name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Without the memory for full keys, ties of cut keys are settled from the
// records themselves, to the same order.
TEST(BulkLoad, SettlesTiesOfCutKeysFromTheRecordsWhenFullKeysAreNotKept) {
  Table table(256);
  std::mt19937 rng(99);
  // 601 is prime, so the 600 values of i give 600 different pages, out of order: 85 gives page 595
  // and 86 gives page 1.
  for (int32_t i = 0; i < 600; ++i) table.Records[{i * 7 % 601, 0}] = table.RandomRecord(rng);
  const std::vector<Column> columns{{"T", 20, false, true}, {"I"}};
  valdrin::testing::TVldStateCursor cursor;
  TVldBTreeRecordIndex inserted(nullptr, &table), bulk(nullptr, &table);
  inserted.CreateIndex(&cursor, *MakeDef(columns, false, 2));
  // Created without a cursor, the index has its root but no entries yet, which is the state Build
  // needs.
  bulk.CreateIndex(nullptr, *MakeDef(columns, true, 1));
  table.Pages.ApplyChanges(VldEngineSessionID);
  TVldBTreePage view(bulk.GetPageManager(), bulk.GetKeyRef());
  // The last argument is the memory allowed for full keys; zero forces the ties back to the
  // records.
  TVldBTreeBulkLoader loader(view, *bulk.GetKeyRef(), kSession, 0);
  for (const auto& [id, record] : table.Records) loader.Add({id.first, id.second}, record.data());
  // Reset after the Add calls and read before the walks, so the count covers Build and the apply
  // alone.
  table.RecordReads = 0;
  loader.Build(bulk.GetRootPageNo());
  table.Pages.ApplyChanges(kSession);
  EXPECT_GT(table.RecordReads, 0);
  EXPECT_EQ(WalkIndex(bulk, true), WalkIndex(inserted, true));
  CheckTree(bulk);
}

// Room made ahead from the table's count of records, whether the count is
// right, low, high or absurd, changes nothing in the index.
TEST(BulkLoad, GivesTheSameIndexWhateverTheRecordCountHintSays) {
  for (const std::vector<Column>& columns : {std::vector<Column>{{"I"}}, std::vector<Column>{{"T", 20, false, true}}}) {
    // The largest value cannot be met by any reservation, so the hint has to be bounded before
    // room is made from it.
    for (const int64_t hint : {int64_t{0}, int64_t{250}, int64_t{600}, INT64_MAX}) {
      SCOPED_TRACE(columns[0].Field + ", hint " + std::to_string(hint));
      Table table(256);
      std::mt19937 rng(17);
      for (int32_t i = 0; i < 600; ++i) table.Records[{i * 11 % 601, 0}] = table.RandomRecord(rng);
      table.CountHint = hint;
      valdrin::testing::TVldStateCursor cursor;
      TVldBTreeRecordIndex bulk(nullptr, &table), inserted(nullptr, &table);
      bulk.CreateIndex(&cursor, *MakeDef(columns, true, 1));
      inserted.CreateIndex(&cursor, *MakeDef(columns, false, 2));
      table.Pages.ApplyChanges(VldEngineSessionID);
      EXPECT_EQ(WalkIndex(bulk, true), WalkIndex(inserted, true));
      CheckTree(bulk);
    }
  }
}

// A root that already holds entries is not overwritten.
TEST(BulkLoad, RefusesARootThatIsNotAnEmptyLeaf) {
  Table table(256);
  std::mt19937 rng(5);
  table.Records[{1, 0}] = table.RandomRecord(rng);
  valdrin::testing::TVldStateCursor cursor;
  TVldBTreeRecordIndex index(nullptr, &table);
  // The index is filled from the one record in the table, so its root leaf holds an entry when the
  // loader reaches it.
  index.CreateIndex(&cursor, *MakeDef({{"I"}}, false, 1));
  table.Pages.ApplyChanges(VldEngineSessionID);
  TVldBTreePage view(index.GetPageManager(), index.GetKeyRef());
  TVldBTreeBulkLoader loader(view, *index.GetKeyRef(), kSession);
  // The buffer of record (1, 0) is lent to a second identifier. That entry must never reach the
  // tree, so the table needs no record for it.
  loader.Add({2, 0}, table.Records[{1, 0}].data());
  // Stays 0 when Build raises nothing, which fails the check below. The walk after it shows that
  // the refusal left the old entry in place.
  int code = 0;
  try {
    loader.Build(index.GetRootPageNo());
  } catch (const EVldException& e) {
    code = e.GetNativeError();
  }
  EXPECT_EQ(code, 20035);
  EXPECT_EQ(WalkIndex(index, true).size(), 1u);
}

}  // namespace
}  // namespace valdrin
