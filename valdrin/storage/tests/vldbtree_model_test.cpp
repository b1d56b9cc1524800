// Randomized runs of inserts, deletes and searches on B-trees of several key
// layouts, each step checked against a std::multimap of the same entries and
// followed by the tree's own integrity check and a commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"

namespace valdrin {
namespace {

using testing::MemoryPageManager;
using testing::MemoryRecordSource;
using testing::WalkLeaves;

struct Value {
  bool Null = false;
  std::string Text;  // lower-case letters only, so collation and byte order agree
  int64_t Number = 0;
};

struct Layout {
  const char* Name;
  bool PageIndex;        // a page index key reference instead of a record one
  bool HasText;          // a leading text column, cut to MaxIndexed bytes
  int32_t MaxIndexed;    // of the text column
  bool Descending;       // of the number column
  bool Nulls;            // number values may be null
  uint16_t PageSize;
  int Steps;
  bool Wide = false;      // a 64-bit number column
};

class ModelOrder {
public:
  explicit ModelOrder(const Layout& layout) : L(&layout) {}
  bool operator()(const Value& a, const Value& b) const { return Compare(a, b) < 0; }
  int Compare(const Value& a, const Value& b) const {
    if (L->HasText && a.Text != b.Text) return a.Text < b.Text ? -1 : 1;
    int c = 0;
    if (a.Null != b.Null) {
      c = a.Null ? -1 : 1;
    } else if (!a.Null && a.Number != b.Number) {
      c = a.Number < b.Number ? -1 : 1;
    }
    return L->Descending ? -c : c;
  }

private:
  const Layout* L;
};

class BTreeModelTest : public ::testing::TestWithParam<Layout> {
protected:
  static constexpr int32_t kSession = 0;

  void SetUp() override {
    const Layout& layout = GetParam();
    Manager = std::make_unique<MemoryPageManager>(layout.PageSize);
    if (layout.PageIndex) {
      KeyRef = std::make_unique<TVldPageKeyRef>();
    } else {
      TVldFieldDefs& defs = *Source.FieldDefs;
      TVldIndexDef index;
      if (layout.HasText) {
        TVldFieldDef* text = defs.AddCreated();
        text->Name = "T";
        text->SetFieldDefDataType(bftVarchar, 12);
        TVldIndexColumn& column = *index.Columns.emplace_back(std::make_unique<TVldIndexColumn>());
        column.FieldName = "T";
        column.MaxIndexedSize = layout.MaxIndexed;
      }
      TVldFieldDef* number = defs.AddCreated();
      number->Name = "N";
      number->SetFieldDefDataType(layout.Wide ? bftSignedInt64 : bftSignedInt32, 0);
      defs.RecalcFieldOffsets();
      TVldIndexColumn& column = *index.Columns.emplace_back(std::make_unique<TVldIndexColumn>());
      column.FieldName = "N";
      column.Descending = layout.Descending;
      auto recordKeyRef = std::make_unique<TVldRecordKeyRef>();
      recordKeyRef->Assign(index, &Source);
      recordKeyRef->ReferenceSize = 6;
      RecordKeyRef = recordKeyRef.get();
      KeyRef = std::move(recordKeyRef);
    }
    View = std::make_unique<TVldBTreePage>(Manager.get(), KeyRef.get());
    TVldBTreePagePtr root = View->AddIndexPage(kSession);
    root->InitAsRoot();
    root->MarkModified();
    RootNo = root->GetPageNo();
    root.reset();
    Manager->ApplyChanges(kSession);
  }

  void TearDown() override { View.reset(); }

  // The key of a value; for a record index also the record it is read
  // from, kept under its identifier while the entry exists.
  std::vector<uint8_t> MakeKey(const Value& v, int32_t id) {
    std::vector<uint8_t> key(static_cast<size_t>(KeyRef->ShortKeySize));
    if (GetParam().PageIndex) {
      StoreInt32LE(key.data(), static_cast<int32_t>(v.Number));
      return key;
    }
    const TVldFieldDefs& defs = *Source.FieldDefs;
    std::vector<uint8_t> record(static_cast<size_t>(defs.GetMemoryRecordBufferSize()));
    int32_t fieldNo = 0;
    if (GetParam().HasText) {
      const TVldFieldDef& text = *defs.GetFieldDef(fieldNo++);
      std::memcpy(record.data() + text.MemoryOffset, v.Text.data(), v.Text.size());
    }
    const TVldFieldDef& number = *defs.GetFieldDef(fieldNo);
    if (v.Null) {
      SetNullFlag(true, fieldNo, record.data());
    } else {
      if (GetParam().Wide) {
        StoreInt64LE(record.data() + number.MemoryOffset, v.Number);
      } else {
        StoreInt32LE(record.data() + number.MemoryOffset, static_cast<int32_t>(v.Number));
      }
    }
    std::vector<uint8_t>& stored = Source.Records[{id / 1000, static_cast<uint16_t>(id % 1000)}];
    stored = std::move(record);
    RecordKeyRef->MakeShortKeyFromRecordBuffer(stored.data(), key.data());
    return key;
  }

  std::vector<uint8_t> MakeReference(int32_t id) const {
    if (!GetParam().PageIndex) return testing::RecordID(id / 1000, static_cast<uint16_t>(id % 1000));
    std::vector<uint8_t> ref(2);
    StoreUInt16LE(ref.data(), static_cast<uint16_t>(id));
    return ref;
  }

  // The order of references among equal keys: page index references are
  // compared byte by byte, record identifiers as numbers.
  int64_t ReferenceRank(int32_t id) const {
    if (GetParam().PageIndex) return (id & 0xFF) << 8 | (id >> 8 & 0xFF);
    return id;
  }

  Value RandomValue(std::mt19937& rng) {
    Value v;
    const Layout& layout = GetParam();
    if (layout.HasText) {
      // A common stem longer than the cut makes many keys tie on their
      // stored prefix.
      static const char* const stems[] = {"ab", "abcd", "abcde", "b", "bbbb"};
      v.Text = stems[rng() % 5];
      const size_t extra = rng() % 4;
      for (size_t i = 0; i < extra; ++i) v.Text.push_back(static_cast<char>('a' + rng() % 3));
    }
    v.Null = layout.Nulls && rng() % 10 == 0;
    v.Number = static_cast<int32_t>(rng() % 60) - 30;
    // The low halves alone would order these values otherwise.
    if (layout.Wide) v.Number = v.Number * (int64_t{1} << 32) + static_cast<int64_t>(rng() % 3);
    return v;
  }

  using Model = std::multimap<Value, int32_t, ModelOrder>;

  // Entries of the model in tree order: by value, then by reference.
  std::vector<std::pair<Value, int32_t>> Sorted(const Model& model) const {
    std::vector<std::pair<Value, int32_t>> out(model.begin(), model.end());
    ModelOrder order(GetParam());
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
      const int c = order.Compare(a.first, b.first);
      if (c != 0) return c < 0;
      return ReferenceRank(a.second) < ReferenceRank(b.second);
    });
    return out;
  }

  bool Satisfies(const Value& entry, TVldSearchCondition condition, const Value& probe) const {
    const int c = ModelOrder(GetParam()).Compare(entry, probe);
    switch (condition) {
      case scNone:
        return true;
      case scEqual:
        return c == 0;
      case scLower:
        return c < 0;
      case scGreater:
        return c > 0;
      case scLowerEqual:
        return c <= 0;
      case scGreaterEqual:
        return c >= 0;
    }
    return false;
  }

  void CheckSearches(const Model& model, const Value& probe, int32_t probeId) {
    CheckSearches(Sorted(model), probe, probeId);
  }
  // The same, with the model already in tree order (Sorted).
  void CheckSearches(const std::vector<std::pair<Value, int32_t>>& sorted, const Value& probe, int32_t probeId) {
    for (TVldSearchCondition condition : {scNone, scEqual, scLower, scGreater, scLowerEqual, scGreaterEqual}) {
      for (bool first : {true, false}) {
        std::optional<int32_t> expected;
        for (const auto& [value, id] : sorted) {
          if (!Satisfies(value, condition, probe)) continue;
          expected = id;
          if (first) break;
        }
        const std::vector<uint8_t> key = MakeKey(probe, probeId);
        vldbtree::TVldKeyPath path;
        TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
        const bool found = root->FindByCondition(kSession, first, path, condition, key.data());
        root.reset();
        ASSERT_EQ(found, expected.has_value()) << "condition " << int(condition) << " first " << first;
        if (!found) continue;
        const auto& leaf = path.GetItem(path.GetCount() - 1);
        TVldBTreePagePtr page = View->GetIndexPage(kSession, leaf.PageNo);
        EXPECT_EQ(page->GetIsLeaf(), true);
        EXPECT_EQ(MakeReference(*expected),
                  std::vector<uint8_t>(page->GetPReference(leaf.Position),
                                       page->GetPReference(leaf.Position) + page->GetReferenceSize()))
            << "condition " << int(condition) << " first " << first;
      }
    }
    Source.Records.erase({probeId / 1000, static_cast<uint16_t>(probeId % 1000)});
  }

  void CheckTree(const Model& model, int32_t& depth) {
    {
      vldbtree::TVldKeyPath path;
      TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
      ASSERT_TRUE(root->GetIsRoot());
      root->CheckIntegrity(kSession, path);
    }
    const std::vector<testing::WalkedEntry> walked = WalkLeaves(*View, kSession, RootNo, depth);
    const std::vector<std::pair<Value, int32_t>> sorted = Sorted(model);
    ASSERT_EQ(walked.size(), sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(walked[i].Reference, MakeReference(sorted[i].second)) << i;
    Manager->ApplyChanges(kSession);
  }

  std::unique_ptr<MemoryPageManager> Manager;
  MemoryRecordSource Source;
  std::unique_ptr<TVldBTreeKeyRef> KeyRef;
  TVldRecordKeyRef* RecordKeyRef = nullptr;
  std::unique_ptr<TVldBTreePage> View;
  int32_t RootNo = -1;
};

TEST_P(BTreeModelTest, MatchesMultimapThroughInsertsDeletesAndSearches) {
  const Layout& layout = GetParam();
  std::mt19937 rng(20240611);
  Model model{ModelOrder(layout)};
  std::vector<std::pair<Value, int32_t>> live;
  int32_t nextId = 1;
  int32_t depth = 1, maxDepth = 1;
  for (int step = 0; step < layout.Steps; ++step) {
    // Grow for the first half, shrink in the second, so that both splits
    // and merges climb to the root.
    const bool growing = step < layout.Steps / 2;
    const unsigned roll = rng() % 100;
    vldbtree::TVldKeyPath path;
    if (live.empty() || (growing ? roll < 70 : roll < 25)) {
      const Value v = RandomValue(rng);
      const int32_t id = nextId++;
      const std::vector<uint8_t> key = MakeKey(v, id);
      const std::vector<uint8_t> ref = MakeReference(id);
      TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
      root->InsertLeafEntry(kSession, key.data(), path, ref.data());
      model.emplace(v, id);
      live.emplace_back(v, id);
    } else if (roll < 90 || !growing) {
      const size_t at = rng() % live.size();
      const auto [v, id] = live[at];
      const std::vector<uint8_t> key = MakeKey(v, id);
      const std::vector<uint8_t> ref = MakeReference(id);
      TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
      ASSERT_TRUE(root->DeleteLeafEntry(kSession, key.data(), path, ref.data())) << "step " << step;
      root.reset();
      auto range = model.equal_range(v);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id) {
          model.erase(it);
          break;
        }
      }
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      Source.Records.erase({id / 1000, static_cast<uint16_t>(id % 1000)});
    } else {
      // An entry that is not there: the key of a live entry with a
      // reference nobody has.
      // The record exists but has no entry.
      const Value v = live[rng() % live.size()].first;
      const int32_t absent = nextId + 5000;
      const std::vector<uint8_t> key = MakeKey(v, absent);
      const std::vector<uint8_t> ref = MakeReference(absent);
      TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
      EXPECT_FALSE(root->DeleteLeafEntry(kSession, key.data(), path, ref.data()));
      EXPECT_FALSE(root->FindEntry(kSession, key.data(), path, ref.data()));
      Source.Records.erase({absent / 1000, static_cast<uint16_t>(absent % 1000)});
    }
    ASSERT_NO_FATAL_FAILURE(CheckTree(model, depth)) << "step " << step;
    maxDepth = std::max(maxDepth, depth);
    if (step % 7 == 0) {
      ASSERT_NO_FATAL_FAILURE(CheckSearches(model, RandomValue(rng), 999999));
    }
    if (step % 11 == 0 && !live.empty()) {
      const auto& [v, id] = live[rng() % live.size()];
      const std::vector<uint8_t> key = MakeKey(v, id);
      const std::vector<uint8_t> ref = MakeReference(id);
      vldbtree::TVldKeyPath found;
      TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
      ASSERT_TRUE(root->FindEntry(kSession, key.data(), found, ref.data())) << "step " << step;
      ASSERT_TRUE(root->FindEntry(kSession, nullptr, found, ref.data())) << "step " << step;
    }
  }
  // Empty the tree: every page but the root goes back, and the root is a
  // leaf again.
  while (!live.empty()) {
    const auto [v, id] = live.back();
    live.pop_back();
    const std::vector<uint8_t> key = MakeKey(v, id);
    const std::vector<uint8_t> ref = MakeReference(id);
    vldbtree::TVldKeyPath path;
    TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
    ASSERT_TRUE(root->DeleteLeafEntry(kSession, key.data(), path, ref.data()));
    root.reset();
    model.erase(model.find(v));
    Manager->ApplyChanges(kSession);
  }
  EXPECT_GE(maxDepth, 3);
  ASSERT_NO_FATAL_FAILURE(CheckTree(model, depth));
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(Manager->Storage.size(), 1u);
  EXPECT_EQ(Manager->Storage.count(RootNo), 1u);
}

// Leaves fill when entries pass to a neighbour before a leaf splits: a
// plain half-and-half split leaves random-order inserts at about 69% of
// the leaves' room on average and ascending ones at half. The tree must
// stay sound through the moves: every insert is checked against the
// model, then searches on the keys at every leaf's edges (where the moved
// entries and the updated separators meet), then deletes of all entries.
TEST_P(BTreeModelTest, InsertsFillLeavesAndTheTreeStaysSoundAcrossTheirEdges) {
  const Layout& layout = GetParam();
  struct Order {
    const char* Name;
    bool Ascending;
    double MinFill;
  };
  for (const Order order : {Order{"random", false, 0.78}, Order{"ascending", true, 0.9}}) {
    SCOPED_TRACE(order.Name);
    std::mt19937 rng(20261213);
    Model model{ModelOrder(layout)};
    std::vector<Value> values;
    for (int i = 0; i < layout.Steps; ++i) values.push_back(RandomValue(rng));
    if (order.Ascending) std::stable_sort(values.begin(), values.end(), ModelOrder(layout));
    int32_t nextId = 1;
    int32_t depth = 1;
    for (const Value& v : values) {
      const int32_t id = nextId++;
      const std::vector<uint8_t> key = MakeKey(v, id);
      const std::vector<uint8_t> ref = MakeReference(id);
      vldbtree::TVldKeyPath path;
      TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
      root->InsertLeafEntry(kSession, key.data(), path, ref.data());
      root.reset();
      model.emplace(v, id);
      if (id % 37 == 0) {
        ASSERT_NO_FATAL_FAILURE(CheckTree(model, depth)) << "entry " << id;
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckTree(model, depth));
    EXPECT_GE(depth, 3);

    // The leaves left to right, as the bench reads its page counts.
    std::vector<int32_t> counts;
    int64_t room = 0;
    {
      int32_t pageNo = RootNo;
      for (;;) {
        TVldBTreePagePtr page = View->GetIndexPage(kSession, pageNo);
        if (page->GetIsLeaf()) break;
        pageNo = LoadInt32LE(page->GetPReference(0));
      }
      while (pageNo != -1) {
        TVldBTreePagePtr page = View->GetIndexPage(kSession, pageNo);
        counts.push_back(page->GetEntryCount());
        room += (page->GetPageDataSize() - page->GetEntriesOffset()) / page->GetEntrySize();
        pageNo = page->GetRightPageNo();
      }
    }
    const double fill = static_cast<double>(model.size()) / static_cast<double>(room);
    EXPECT_GE(fill, order.MinFill) << counts.size() << " leaves";

    // Every leaf's first and last entry, and the keys just beyond them
    // towards the neighbouring leaf.
    const std::vector<std::pair<Value, int32_t>> sorted = Sorted(model);
    const int32_t outward = layout.Descending ? 1 : -1;
    size_t at = 0;
    for (const int32_t count : counts) {
      ASSERT_GT(count, 0);
      for (const size_t edge : {at, at + static_cast<size_t>(count) - 1}) {
        const int32_t beyond = edge == at ? outward : -outward;
        const auto& [v, id] = sorted[edge];
        const std::vector<uint8_t> key = MakeKey(v, id);
        const std::vector<uint8_t> ref = MakeReference(id);
        vldbtree::TVldKeyPath found;
        TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
        ASSERT_TRUE(root->FindEntry(kSession, key.data(), found, ref.data())) << "entry " << edge;
        root.reset();
        for (const int32_t delta : {0, beyond}) {
          Value probe = v;
          probe.Null = false;
          probe.Number = v.Null ? delta : v.Number + delta;
          ASSERT_NO_FATAL_FAILURE(CheckSearches(sorted, delta == 0 ? v : probe, 999999)) << "entry " << edge;
        }
      }
      at += static_cast<size_t>(count);
    }

    // Deleting everything in random order merges the full leaves back.
    std::vector<std::pair<Value, int32_t>> live(sorted.begin(), sorted.end());
    std::shuffle(live.begin(), live.end(), rng);
    for (const auto& [v, id] : live) {
      const std::vector<uint8_t> key = MakeKey(v, id);
      const std::vector<uint8_t> ref = MakeReference(id);
      vldbtree::TVldKeyPath path;
      TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
      ASSERT_TRUE(root->DeleteLeafEntry(kSession, key.data(), path, ref.data())) << "entry " << id;
      root.reset();
      auto range = model.equal_range(v);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id) {
          model.erase(it);
          break;
        }
      }
      if (id % 37 == 0) {
        ASSERT_NO_FATAL_FAILURE(CheckTree(model, depth)) << "entry " << id;
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckTree(model, depth));
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(Manager->Storage.size(), 1u);
  }
}

// Deleting a batch of entries a leaf at a time leaves what deleting them
// one by one leaves: a tree of random entries loses, round by round, a run
// of neighbouring keys, every third entry, a random third, entries in
// reverse order and finally all that is left, each batch checked against
// the model and the tree's integrity. A batch in key order descends once
// per leaf it touches; an entry that is not there deletes nothing.
TEST_P(BTreeModelTest, BatchDeletesLeaveWhatSingleDeletesLeave) {
  const Layout& layout = GetParam();
  // A cut key is told from its equals by the record of the key searched
  // for, which the key plan holds for one entry at a time.
  if (layout.HasText) GTEST_SKIP() << "cut keys are deleted one at a time";
  std::mt19937 rng(20261214);
  Model model{ModelOrder(layout)};
  int32_t depth = 1;
  for (int32_t id = 1; id <= layout.Steps; ++id) {
    const Value v = RandomValue(rng);
    const std::vector<uint8_t> key = MakeKey(v, id);
    const std::vector<uint8_t> ref = MakeReference(id);
    vldbtree::TVldKeyPath path;
    TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
    root->InsertLeafEntry(kSession, key.data(), path, ref.data());
    model.emplace(v, id);
  }
  ASSERT_NO_FATAL_FAILURE(CheckTree(model, depth));
  ASSERT_GE(depth, 3);
  const auto leafCount = [&] {
    int32_t pageNo = RootNo;
    for (;;) {
      TVldBTreePagePtr page = View->GetIndexPage(kSession, pageNo);
      if (page->GetIsLeaf()) break;
      pageNo = LoadInt32LE(page->GetPReference(0));
    }
    int32_t leaves = 0;
    for (; pageNo != -1; ++leaves) pageNo = View->GetIndexPage(kSession, pageNo)->GetRightPageNo();
    return leaves;
  };
  struct Round {
    const char* Name;
    bool InKeyOrder;
  };
  const Round rounds[] = {{"a run of neighbours", true}, {"every third", true}, {"a random third", true},
                          {"reversed", false},           {"all that is left", true}};
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.Name);
    const std::vector<std::pair<Value, int32_t>> sorted = Sorted(model);
    ASSERT_FALSE(sorted.empty());
    std::vector<std::pair<Value, int32_t>> batch;
    const std::string name = round.Name;
    for (size_t i = 0; i < sorted.size(); ++i) {
      const bool take = name == "a run of neighbours" ? i >= sorted.size() / 4 && i < sorted.size() / 2
                        : name == "every third"         ? i % 3 == 0
                        : name == "a random third"      ? rng() % 3 == 0
                        : name == "reversed"            ? i % 2 == 1
                                                        : true;
      if (take) batch.push_back(sorted[i]);
    }
    if (!round.InKeyOrder) std::reverse(batch.begin(), batch.end());
    std::vector<std::vector<uint8_t>> keys, refs;
    std::vector<TVldBTreeEntryRef> entries;
    for (const auto& [v, id] : batch) {
      keys.push_back(MakeKey(v, id));
      refs.push_back(MakeReference(id));
    }
    for (size_t i = 0; i < batch.size(); ++i) entries.push_back({keys[i].data(), refs[i].data()});
    const int32_t leavesBefore = leafCount();
    int32_t calls = 0;
    for (size_t done = 0; done < entries.size(); ++calls) {
      vldbtree::TVldKeyPath path;
      TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
      const int32_t deleted = root->DeleteLeafEntries(kSession, entries.data() + done,
                                                      static_cast<int32_t>(entries.size() - done), path);
      ASSERT_GE(deleted, 1) << "entry " << done;
      done += static_cast<size_t>(deleted);
    }
    for (const auto& [v, id] : batch) {
      auto range = model.equal_range(v);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id) {
          model.erase(it);
          break;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckTree(model, depth));
    if (round.InKeyOrder) {
      EXPECT_LE(calls, leavesBefore);
    }
    // Entries gone already, and one that never was, delete nothing.
    const auto& [v, id] = batch.front();
    const int32_t absent = 990000 + calls;
    for (const int32_t missing : {id, absent}) {
      const std::vector<uint8_t> key = MakeKey(v, missing);
      const std::vector<uint8_t> ref = MakeReference(missing);
      const TVldBTreeEntryRef entry{key.data(), ref.data()};
      vldbtree::TVldKeyPath path;
      TVldBTreePagePtr root = View->GetIndexPage(kSession, RootNo);
      EXPECT_EQ(root->DeleteLeafEntries(kSession, &entry, 1, path), 0);
      Source.Records.erase({missing / 1000, static_cast<uint16_t>(missing % 1000)});
    }
  }
  EXPECT_TRUE(model.empty());
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(Manager->Storage.size(), 1u);
}

const Layout kLayouts[] = {
    {"PageIndex", true, false, 0, false, false, 128, 1500},
    {"IntegerAscending", false, false, 0, false, true, 160, 1500},
    {"IntegerDescendingNullsLast", false, false, 0, true, true, 160, 1500},
    {"CutTextThenInteger", false, true, 3, false, false, 200, 1200},
    {"WideIntegerAscending", false, false, 0, false, true, 200, 1500, true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, BTreeModelTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace valdrin
