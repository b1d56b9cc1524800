/*
 * Checks how an accessor moves through a relation and how it keeps its place while others change
 * the table. Most tests build a small table of known keys in a session fixture, put accessors on
 * its slot and compare the record numbers they reach with an order worked out by hand. The walks
 * run by record number, by index and by marks, narrowed by filters or ranges. The later tests add
 * a second accessor that writes, and check that those standing on the same relation follow its
 * appends, edits and deletions. Throughout, -19 is the answer when there is no record to go to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "brenmox/foundation/bmxstack.h"
#include "brenmox/tables/tests/bmxsessionfixture.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TModelRelation;
using testing::TSessionFixture;

// Reads through the accessor's record buffer, not from the stored table. The value starts at 0,
// which is what a test sees when the buffer holds nothing.
int32_t IntOf(TBmxAccessor& a, int32_t column) {
  int32_t value = 0;
  a.GetRelation()->GetInt32(a.GetRecordSpan(), column, value);
  return value;
}

// Changes the accessor's buffer only; the table does not see the value until Post.
void SetInt(TBmxAccessor& a, int32_t column, int32_t value) {
  a.GetRelation()->SetInt32(a.GetRecordSpan(), column, false, value);
}

// A table of (Id, K) records with an index "ByK" over K.
struct TKeyedTable {
  // Numbers the records from 1, so that record n has Id n and the nth key of the list. The index
  // is added after the records and therefore has to take up what is already there.
  explicit TKeyedTable(TSessionFixture& f, const std::vector<int32_t>& keys, const std::string& name = "T")
      : Relation(f.AddRelation(name, {{"Id", bctLongInt}, {"K", bctLongInt}})) {
    for (int32_t k : keys) Append(k);
    EXPECT_GE(Relation.AddIndex("ByK", "K", false, 1000, nullptr), 0);
    IndexNo = uint8_t(Relation.GetIndexNo("ByK"));
  }
  // While the constructor runs there is no index yet and the records go in through Add; a call
  // made later takes AppendRecord.
  void Append(int32_t k) {
    std::vector<uint8_t> record = Relation.NewRecord();
    Relation.SetInt32(record, 1, false, NextId++);
    Relation.SetInt32(record, 2, false, k);
    if (Relation.GetLastIndexNo() >= 0)
      Relation.AppendRecord(record, nullptr);
    else
      Relation.Add(record);
  }
  TModelRelation& Relation;
  uint8_t IndexNo = 0;
  // The Id the next record gets. The model test below goes on counting from it.
  int32_t NextId = 1;
};

// --- Walking ----------------------------------------------------------------------------------------------

TEST(Accessor, EmptyRelationHasNoRecords) {
  TSessionFixture f;
  TModelRelation& r = f.AddRelation("Empty", {{"Id", bctLongInt}});
  TBmxAccessor a(f.Handle, f.SlotOf(r), "probe");
  // All four moves are tried from a fresh accessor, so Next and Prior must cope with having no
  // current record as well.
  for (auto move : {&TBmxAccessor::First, &TBmxAccessor::Last, &TBmxAccessor::Next, &TBmxAccessor::Prior})
    EXPECT_EQ((a.*move)(), -19);
  EXPECT_EQ(a.GetRecordCount(), 0);
  EXPECT_EQ(a.GotoRecord(1), -19);
}

TEST(Accessor, WalksEveryOrderBothWays) {
  TSessionFixture f;
  TKeyedTable t(f, {5, 1, 4, 1, 3});
  TBmxAccessor a(f.Handle, f.SlotOf(t.Relation), "walk");
  // Collects the Ids in walking order until a move returns a negative code. Nothing is deleted
  // here, so Ids and record numbers are the same.
  auto walk = [&](bool forward) {
    std::vector<int32_t> ids;
    for (int16_t r = forward ? a.First() : a.Last(); r >= 0; r = forward ? a.Next() : a.Prior())
      ids.push_back(IntOf(a, 1));
    return ids;
  };
  EXPECT_EQ(walk(true), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(walk(false), (std::vector<int32_t>{5, 4, 3, 2, 1}));
  ASSERT_EQ(a.SetAccess(IndexZgr, t.IndexNo), 0);
  // Equal keys follow the record number.
  EXPECT_EQ(walk(true), (std::vector<int32_t>{2, 4, 5, 3, 1}));
  EXPECT_EQ(walk(false), (std::vector<int32_t>{1, 3, 5, 4, 2}));
  // Marks are walked in the order they were set, 4 before 2, not by record number, and the record
  // count becomes the number of marks.
  a.GetBookmarks().Append(4);
  a.GetBookmarks().Append(2);
  ASSERT_EQ(a.SetAccess(MarkZgr, 0), 0);
  EXPECT_EQ(walk(true), (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(a.GetRecordCount(), 2);
  EXPECT_EQ(a.SetAccess(IndexZgr, 9), -95);  // no such index: the order stays
  EXPECT_EQ(a.GetAccessType(), MarkZgr);
}

TEST(Accessor, FilterSkipsRejectedRecords) {
  // The condition reads the record of the very accessor it filters. It reaches it through a
  // reference to the local pointer, so that pointer has to stay in scope as long as the filter is
  // in use.
  struct TAbove : IBmxSearchCondition {
    TAbove(TBmxAccessor*& a, int32_t limit) : A(a), Limit(limit) {}
    bool Evaluate() override { return IntOf(*A, 2) > Limit; }
    TBmxAccessor*& A;
    int32_t Limit;
  };
  TSessionFixture f;
  // Only keys 7 and 9 lie above 5, which leaves records 3 and 5. The Next after them fails without
  // moving the accessor off record 5.
  TKeyedTable t(f, {1, 2, 7, 3, 9});
  TBmxAccessor a(f.Handle, f.SlotOf(t.Relation), "filtered");
  TBmxAccessor* self = &a;
  a.SetFilter(std::make_shared<TAbove>(self, 5));
  EXPECT_EQ(a.First(), 0);
  EXPECT_EQ(a.GetRecordNo(), 3);
  EXPECT_EQ(a.Next(), 0);
  EXPECT_EQ(a.GetRecordNo(), 5);
  EXPECT_EQ(a.Next(), -19);
  EXPECT_EQ(a.GetRecordCount(), 2);
  EXPECT_EQ(a.GetRecordNo(), 5);  // counting leaves the position
  a.SetFilter(std::make_shared<TAbove>(self, 100));
  EXPECT_EQ(a.First(), -19);
  EXPECT_EQ(a.Last(), -19);
}

TEST(Accessor, RangeOfOneKeyWalksThatKeyInRecordOrder) {
  TSessionFixture f;
  // In index order the records are 4 (key 1), 1, 3 and 5 (key 3), 2 (key 7) and 6 (key 9). The
  // expectations in this test follow from that line.
  TKeyedTable t(f, {3, 7, 3, 1, 3, 9});
  TBmxAccessor a(f.Handle, f.SlotOf(t.Relation), "range");
  ASSERT_EQ(a.SetAccess(IndexZgr, t.IndexNo), 0);
  a.SetRange(t.IndexNo, u"3", u"3", u';');
  std::vector<int32_t> records;
  for (int16_t r = a.First(); r >= 0; r = a.Next()) records.push_back(a.GetRecordNo());
  EXPECT_EQ(records, (std::vector<int32_t>{1, 3, 5}));
  EXPECT_EQ(a.GetRecordCount(), 3);
  EXPECT_EQ(a.Last(), 0);
  EXPECT_EQ(a.GetRecordNo(), 5);
  EXPECT_EQ(a.Prior(), 0);
  EXPECT_EQ(a.GetRecordNo(), 3);

  // An empty bound leaves its side open. First and Last are the expected record numbers or -19:
  // from 4 to 8 only key 7 remains, so both are record 2, while up to 3 the walk runs from record
  // 4 to record 5.
  struct Case {
    const char16_t* Lower;
    const char16_t* Upper;
    int16_t First, Last;
  } cases[] = {
      {u"10", u"", -19, -19},  // above every key
      {u"", u"0", -19, -19},   // below every key
      {u"4", u"8", 2, 2},
      {u"", u"3", 4, 5},
      {u"7", u"", 2, 6},
  };
  for (const Case& c : cases) {
    a.ClearRange();
    a.SetRange(t.IndexNo, c.Lower, c.Upper, u';');
    const int16_t first = a.First();
    // Folds the outcome into one number, either the error code or the record reached, so that one
    // table column can describe both.
    EXPECT_EQ(first < 0 ? first : int16_t(a.GetRecordNo()), c.First) << "first";
    const int16_t last = a.Last();
    EXPECT_EQ(last < 0 ? last : int16_t(a.GetRecordNo()), c.Last) << "last";
  }
}

TEST(Accessor, RecordNumberRangeBoundsTheWalk) {
  TSessionFixture f;
  TKeyedTable t(f, {1, 2, 3, 4, 5, 6});
  TBmxAccessor a(f.Handle, f.SlotOf(t.Relation), "numbers");
  // The accessor is still in its starting order by record number, and the walk must keep within 2
  // to 4.
  a.SetRange(0, u"2", u"4", u';');
  std::vector<int32_t> records;
  for (int16_t r = a.First(); r >= 0; r = a.Next()) records.push_back(a.GetRecordNo());
  EXPECT_EQ(records, (std::vector<int32_t>{2, 3, 4}));
  a.ClearRange();
  a.SetRange(0, u"", u"99", u';');
  EXPECT_EQ(a.Last(), 0);
  EXPECT_EQ(a.GetRecordNo(), 6);  // a bound past the end stops at the last record
}

TEST(Accessor, GotoRecordAndSequenceNumbers) {
  TSessionFixture f;
  TKeyedTable t(f, {50, 10, 40, 20, 30});
  TBmxAccessor a(f.Handle, f.SlotOf(t.Relation), "seq");
  EXPECT_EQ(a.GotoRecord(0), -19);  // no append in progress
  EXPECT_EQ(a.GotoRecord(6), -19);
  EXPECT_EQ(a.GotoRecord(-2), -19);
  ASSERT_EQ(a.SetAccess(IndexZgr, t.IndexNo), 0);
  // Index order: records 2, 4, 5, 3, 1.
  const int32_t byKey[] = {2, 4, 5, 3, 1};
  for (int32_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(a.GotoSequenceNo(n), byKey[n - 1]) << n;
    EXPECT_EQ(a.GetSequenceNo(), n);
  }
  // Sequence numbers outside 1 to 5 are clamped to the ends of the order: 0 gives its first
  // record, 2, and 99 its last, 1.
  EXPECT_EQ(a.GotoSequenceNo(0), 2);
  EXPECT_EQ(a.GotoSequenceNo(99), 1);
  // Record 3 has key 40, the fourth of the five keys in ascending order.
  a.GotoRecord(3);
  EXPECT_EQ(a.GetSequenceNo(), 4);  // from the key's place in the tree
  ASSERT_EQ(a.SetAccess(NummerZgr, -1), 0);
  EXPECT_EQ(a.GotoSequenceNo(4), 4);
  EXPECT_EQ(a.MoveBy(-2), 0);
  EXPECT_EQ(a.GetRecordNo(), 2);
  // A jump past the end answers -19 but still moves to the last record, 5.
  EXPECT_EQ(a.MoveBy(10), -19);
  EXPECT_EQ(a.GetRecordNo(), 5);
}

// A record that cannot be read is never shown with the bytes of the record
// read before it: its buffer holds no values, the read's error is told,
// and nothing is copied from it.
TEST(Accessor, ARecordThatCannotBeReadShowsNoOtherRecordsValues) {
  TSessionFixture f;
  TKeyedTable t(f, {10, 20, 30});
  TBmxAccessor a(f.Handle, f.SlotOf(t.Relation), "unreadable");
  ASSERT_EQ(a.GotoRecord(1), 0);
  ASSERT_EQ(IntOf(a, 2), 10);
  EXPECT_EQ(a.ReadFailure(), 0);
  // Makes the model relation refuse to read record 2. GotoRecord still answers 0, because the
  // failure comes up when the fields are wanted, and ReadFailure then keeps the code.
  t.Relation.FailReadAt = 2;
  ASSERT_EQ(a.GotoRecord(2), 0);
  EXPECT_EQ(IntOf(a, 2), 0);
  EXPECT_EQ(a.ReadFailure(), -2);
  // The duplicate would have to be filled from the unreadable record, so the read error comes back
  // and the count stays at 3.
  EXPECT_EQ(a.AppendDuplicate(), -2);
  EXPECT_EQ(t.Relation.GetRecordCount(), 3);
  // Readable again: the record's own values, no failure left over.
  t.Relation.FailReadAt = 0;
  EXPECT_EQ(IntOf(a, 2), 20);
  EXPECT_EQ(a.ReadFailure(), 0);
}

TEST(Accessor, LocateFindsKeysAndValidRecords) {
  TSessionFixture f;
  // Key 20 is stored twice, in records 3 and 4. LocateRecord answers 1 for a hit and lands on the
  // lower record number.
  TKeyedTable t(f, {30, 10, 20, 20});
  TBmxAccessor a(f.Handle, f.SlotOf(t.Relation), "locate");
  EXPECT_EQ(a.LocateRecord(t.IndexNo, u"20", u';'), 1);
  EXPECT_EQ(a.GetRecordNo(), 3);
  EXPECT_EQ(a.LocateRecord(t.IndexNo, u"25", u';'), 0);
  EXPECT_EQ(a.GetRecordNo(), 3);  // not found: the position stays
  EXPECT_EQ(a.LocateRecord(7, u"25", u';'), -95);

  // LocateRecord2 takes a key in its stored binary form, so the text 15 is first converted into a
  // buffer of the index's key size.
  TBmxIndexFile& index = *t.Relation.GetIndexFile(t.IndexNo);
  std::vector<uint8_t> key(std::size_t(index.GetStoredKeySize()), 0);
  t.Relation.StringToIndex(t.IndexNo, u"15", key.data(), u';', 0);
  bool exact = false;
  EXPECT_EQ(a.LocateRecord2(t.IndexNo, key.data(), exact), 3);  // the next key not below
  EXPECT_FALSE(exact);
  // The flag works both ways: set on entry it demands an equal key, and on return it tells whether
  // the key was equal. No record has 15, so the answer is 0 and the position stays.
  exact = true;
  EXPECT_EQ(a.LocateRecord2(t.IndexNo, key.data(), exact), 0);
  EXPECT_EQ(a.GetRecordNo(), 3);
  // Only records inside the accessor's range count.
  ASSERT_EQ(a.SetAccess(IndexZgr, t.IndexNo), 0);
  // From 25 upwards only record 1 with key 30 is left, so the search for 15 must pass over both
  // records with key 20.
  a.SetRange(t.IndexNo, u"25", u"", u';');
  exact = false;
  EXPECT_EQ(a.LocateRecord2(t.IndexNo, key.data(), exact), 1);
  EXPECT_EQ(t.Relation.ReadLocks, 0);
}

TEST(Accessor, LinkedWalkFollowsTheMasterKey) {
  TSessionFixture f;
  TKeyedTable master(f, {7, 8}, "Master");
  TKeyedTable detail(f, {8, 7, 8, 9, 8}, "Detail");
  TBmxAccessor m(f.Handle, f.SlotOf(master.Relation), "m");
  TBmxAccessor d(f.Handle, f.SlotOf(detail.Relation), "d");
  // Describes the link key as one column: column 2 of the master, 4 bytes, as a long integer.
  TLongIndexVector vector{};
  vector[0] = {2, 4, uint8_t(bctLongInt)};  // the master's K
  // The master's record 2 has key 8, which the detail table holds in records 1, 3 and 5.
  m.GotoRecord(2);
  std::vector<int32_t> records;
  for (int16_t r = d.FirstLinked(m, vector, detail.IndexNo); r >= 0; r = d.NextLinked(vector, detail.IndexNo))
    records.push_back(d.GetRecordNo());
  EXPECT_EQ(records, (std::vector<int32_t>{1, 3, 5}));
  // When a linked walk runs out, the accessor is left on no record, unlike a plain Next, which
  // stays on the last one.
  EXPECT_EQ(d.GetRecordNo(), -1);
  SetInt(m, 2, 4);  // a key no detail has (in the buffer only)
  EXPECT_EQ(d.FirstLinked(m, vector, detail.IndexNo), -19);
}

TEST(Accessor, PushAndPopRestoreTheState) {
  TSessionFixture f;
  // Between 3 and 7 lie keys 4 and 6, in records 1 and 3, so First and Next end on record 3, the
  // last of the range.
  TKeyedTable t(f, {4, 2, 6, 8});
  TBmxAccessor a(f.Handle, f.SlotOf(t.Relation), "push");
  ASSERT_EQ(a.SetAccess(IndexZgr, t.IndexNo), 0);
  a.SetRange(t.IndexNo, u"3", u"7", u';');
  ASSERT_EQ(a.First(), 0);
  ASSERT_EQ(a.Next(), 0);
  const int32_t recordNo = a.GetRecordNo();
  const int32_t sequence = a.GetSequenceNo();
  // The key is copied because the pointer leads into the accessor's own storage, which the moves
  // before Pop may change.
  const TBmxLongIndexInfo key(a.GetCurrentIndexInfoPtr(), a.GetCurrentIndexInfoPtr() + a.GetIndexInfoSize());
  a.Push();
  a.SetAccess(NummerZgr, -1);
  a.GotoRecord(2);
  a.Pop();
  EXPECT_EQ(a.GetAccessType(), IndexZgr);
  EXPECT_EQ(a.GetIndexNo(), t.IndexNo);
  EXPECT_EQ(a.GetRecordNo(), recordNo);
  EXPECT_EQ(a.GetSequenceNo(), sequence);
  EXPECT_TRUE(a.HasRange());
  // Pop does not bring the record's bytes back, only the position. The buffer counts as invalid
  // and the next access reads record 3 again.
  EXPECT_FALSE(a.GetRecBufValid());
  EXPECT_TRUE(std::equal(key.begin(), key.end(), a.GetCurrentIndexInfoPtr()));
  EXPECT_EQ(IntOf(a, 2), 6);
  EXPECT_EQ(a.Next(), -19);  // the range came back too
  EXPECT_TRUE(f.Services().GetStack().IsEmpty());
}

TEST(Accessor, TakeOverCopiesOrMovesTheMarks) {
  TSessionFixture f;
  TKeyedTable t(f, {1, 2, 3});
  TBmxAccessor source(f.Handle, f.SlotOf(t.Relation), "source");
  source.GetBookmarks().Append(3);
  source.GetBookmarks().Append(1);
  source.SetAccess(MarkZgr, 0);
  // One step after SetAccess the source stands on its second mark, record 1. Both takeovers below
  // must carry over this position as well as the marks.
  source.Next();
  TBmxAccessor copy(f.Handle, f.SlotOf(t.Relation), "copy");
  copy.TakeOver(source, tomCopy);
  EXPECT_EQ(copy.GetRecordNo(), 1);
  EXPECT_EQ(copy.GetAccessType(), MarkZgr);
  EXPECT_EQ(copy.GetBookmarks().GetCount(), 2);
  EXPECT_EQ(source.GetBookmarks().GetCount(), 2);
  TBmxAccessor moved(source);
  EXPECT_EQ(moved.GetRecordNo(), -1);  // a fresh accessor on the same slot
  moved.TakeOver(source, tomMove);
  EXPECT_EQ(moved.GetBookmarks().GetCount(), 2);
  // A move empties the source's marks, whereas the copy above left both accessors with two. The
  // Prior that follows shows that the moved marks still have their order.
  EXPECT_EQ(source.GetBookmarks().GetCount(), 0);
  EXPECT_EQ(moved.Prior(), 0);
  EXPECT_EQ(moved.GetRecordNo(), 3);
}

// A stand-in solver whose rating knows one thing: a condition names a
// column number and a value; an index whose first column it is gets that
// value as the range of the context's primary accessor and priority 5.
class TRatingSolver : public testing::TTestSolver {
public:
  // Hands back the previous context so that the caller can restore it, which the test checks at
  // its end.
  TBmxDbContext* SetContext(TBmxDbContext* context) override {
    TBmxDbContext* old = Context;
    Context = context;
    return old;
  }
  TBmxDbContext* GetContext() override { return Context; }
  void ActivateIndexRating(bool active) override { Rating = active; }
  void ClearPriority() override { Priority = 0; }
  int16_t GetPriority() override { return Priority; }
  // Reads a condition such as "2=4" as column 2 and value 4, so a column number can have only one
  // digit. The return value is 0 in each case; a match shows itself through the range set on the
  // accessor and through Priority.
  int16_t TestSelektion(uint16_t, const std::string& code, int16_t) override {
    TBmxAccessor* a = Context ? Context->GetPrimaryAccessor() : nullptr;
    if (!Rating || !a || a->GetAccessType() != IndexZgr) return 0;
    const int32_t column = code[0] - '0';
    TBmxIndexFile* index = a->GetRelation()->GetIndexFile(a->GetIndexNo());
    if (GetIndexFieldNo(index->GetIV(), 1) != column) return 0;
    const std::u16string value(code.begin() + 2, code.end());
    a->SetRange(a->GetIndexNo(), value, value, u';');
    Priority = 5;
    return 0;
  }
  TBmxDbContext* Context = nullptr;
  bool Rating = false;
  int16_t Priority = 0;
};

TEST(Accessor, BestAccessTakesTheIndexThatServesTheCondition) {
  TSessionFixture f;
  auto solver = std::make_unique<TRatingSolver>();
  // The reference is taken before the solver is moved into the services and must not be used once
  // another solver is set below.
  TRatingSolver& rating = *solver;
  f.Services().SetSolver(std::move(solver));
  TModelRelation& r = f.AddRelation("Best", {{"A", bctLongInt}, {"B", bctLongInt}});
  // Record n gets n - 1 in column B, while the values in A repeat. The condition "2=4" thus fits
  // index ByB and a single record, number 5.
  for (int32_t i = 0; i < 6; ++i) {
    std::vector<uint8_t> record = r.NewRecord();
    r.SetInt32(record, 1, false, i % 3);
    r.SetInt32(record, 2, false, i);
    r.Add(record);
  }
  ASSERT_GE(r.AddIndex("ByA", "A", false, 100, nullptr), 0);
  ASSERT_GE(r.AddIndex("ByB", "B", false, 100, nullptr), 0);
  TBmxAccessor a(f.Handle, f.SlotOf(r), "best");
  a.SetBestAccess("2=4");
  EXPECT_EQ(a.GetAccessType(), IndexZgr);
  EXPECT_EQ(a.GetIndexNo(), r.GetIndexNo("ByB"));
  ASSERT_EQ(a.First(), 0);
  EXPECT_EQ(a.GetRecordNo(), 5);
  EXPECT_EQ(a.Next(), -19);
  EXPECT_EQ(rating.Context, nullptr);  // the solver's context is back
  EXPECT_FALSE(rating.Rating);

  // A condition no index serves leaves the order as it was and no range.
  TBmxAccessor b(f.Handle, f.SlotOf(r), "plain");
  b.SetBestAccess("9=1");
  EXPECT_EQ(b.GetAccessType(), NummerZgr);
  EXPECT_FALSE(b.HasRange());
  // The stand-in of the language without rating does the same.
  f.Services().SetSolver(std::make_unique<testing::TTestSolver>());
  b.SetBestAccess("2=4");
  EXPECT_EQ(b.GetAccessType(), NummerZgr);
  EXPECT_FALSE(b.HasRange());
}

// --- Following the changes of others -----------------------------------------------------------------------

TEST(Accessor, DeletedCurrentRecordUnderRecordOrderTakesTheMovedRecord) {
  TSessionFixture f;
  TKeyedTable t(f, {1, 2, 3, 4});
  TBmxAccessor writer(f.Handle, f.SlotOf(t.Relation), "writer");
  TBmxAccessor a(f.Handle, f.SlotOf(t.Relation), "a");
  a.GotoRecord(2);
  writer.GotoRecord(2);
  ASSERT_EQ(writer.DeleteRecord(), 0);
  // The flag is how an accessor learns that its record is gone, although number 2 is valid again
  // with other contents. It stays up until the accessor is moved.
  EXPECT_TRUE(a.GetRecordDeleted());
  EXPECT_EQ(a.GetRecordNo(), 2);
  EXPECT_EQ(IntOf(a, 1), 4);  // the last record moved into number 2
  EXPECT_EQ(a.DeleteRecord(), -19);  // refused while the flag is up
  EXPECT_EQ(a.GotoRecord(3), 0);
  EXPECT_FALSE(a.GetRecordDeleted());
  // Three records are left and both accessors stand on the last. No record can move into the gap
  // this time, so the number itself has to go down to 2.
  writer.GotoRecord(3);
  ASSERT_EQ(writer.DeleteRecord(), 0);
  EXPECT_EQ(a.GetRecordNo(), 2);  // it was the last: now the new last record
  EXPECT_TRUE(a.GetRecordDeleted());
}

TEST(Accessor, MarksFollowDeletionsAndMoves) {
  TSessionFixture f;
  TKeyedTable t(f, {1, 2, 3, 4, 5});
  TBmxAccessor writer(f.Handle, f.SlotOf(t.Relation), "writer");
  TBmxAccessor a(f.Handle, f.SlotOf(t.Relation), "marks");
  // Of the marks 2, 5 and 3, deleting record 2 removes the first and renumbers the second, as
  // record 5 takes over number 2. Left are the records with Ids 5 and 3, in the order they were
  // marked.
  for (int32_t r : {2, 5, 3}) a.GetBookmarks().Append(r);
  a.SetAccess(MarkZgr, 0);
  ASSERT_EQ(a.First(), 0);
  ASSERT_EQ(a.Next(), 0);  // on record 5
  writer.GotoRecord(2);
  ASSERT_EQ(writer.DeleteRecord(), 0);  // record 5 moves to 2
  EXPECT_EQ(a.GetRecordNo(), 2);
  EXPECT_EQ(IntOf(a, 1), 5);
  std::vector<int32_t> walk;
  for (int16_t r = a.First(); r >= 0; r = a.Next()) walk.push_back(IntOf(a, 1));
  EXPECT_EQ(walk, (std::vector<int32_t>{5, 3}));
}

// Several accessors on one table follow appends, changes and deletions made
// through another accessor: each stays on its record, or reports that it
// is gone, and walks on from there in its own order.
TEST(Accessor, ObserversFollowChangesAgainstAModel) {
  TSessionFixture f;
  // The fixed seed makes each run the same, so a failing round can be repeated. Keys stay between
  // 0 and 9, which the range bounds below need.
  std::mt19937 random(20240611);
  std::vector<int32_t> keys;
  for (int i = 0; i < 30; ++i) keys.push_back(int32_t(random() % 10));
  TKeyedTable t(f, keys);
  TModelRelation& r = t.Relation;
  const int16_t slot = f.SlotOf(r);
  TBmxAccessor writer(f.Handle, slot, "writer");

  struct TObserver {
    std::unique_ptr<TBmxAccessor> A;
    bool ByKey;
    int32_t Lower, Upper;  // a key range; INT32_MIN/MAX for none
    // An observer is tracked by Id because record numbers change: a deletion moves the last record
    // into the freed number.
    int32_t Id = 0;        // the record it stands on, 0 for none
  };
  std::vector<TObserver> observers;
  auto add = [&](bool byKey, int32_t lower, int32_t upper) {
    TObserver o{std::make_unique<TBmxAccessor>(f.Handle, slot, "observer"), byKey, lower, upper};
    if (byKey) {
      EXPECT_EQ(o.A->SetAccess(IndexZgr, t.IndexNo), 0);
      // The bounds are built as a single digit each, so ranges outside 0 to 9 cannot be given.
      if (lower != INT32_MIN)
        o.A->SetRange(t.IndexNo, std::u16string(1, char16_t(u'0' + lower)), std::u16string(1, char16_t(u'0' + upper)),
                      u';');
    }
    o.A->First();
    o.Id = IntOf(*o.A, 1);
    observers.push_back(std::move(o));
  };
  // One observer goes by record number, one over the whole index, and two over key ranges that
  // overlap from 3 to 4.
  add(false, INT32_MIN, INT32_MAX);
  add(true, INT32_MIN, INT32_MAX);
  add(true, 3, 6);
  add(true, 0, 4);

  auto idAt = [&](int32_t recordNo) { return r.IntAt(recordNo, 1); };
  auto keyAt = [&](int32_t recordNo) { return r.IntAt(recordNo, 2); };
  auto recordOf = [&](int32_t id) {
    for (int32_t n = 1; n <= r.GetRecordCount(); ++n)
      if (idAt(n) == id) return n;
    return 0;
  };
  // The record after (or before) `recordNo` in an observer's order, 0 when
  // the walk ends there.
  auto neighbour = [&](const TObserver& o, int32_t recordNo, bool forward) {
    if (!o.ByKey) {
      const int32_t n = recordNo + (forward ? 1 : -1);
      return n >= 1 && n <= r.GetRecordCount() ? n : 0;
    }
    std::vector<std::pair<int32_t, int32_t>> order;
    for (int32_t n = 1; n <= r.GetRecordCount(); ++n) order.emplace_back(keyAt(n), n);
    std::sort(order.begin(), order.end());
    const auto here = std::find(order.begin(), order.end(), std::make_pair(keyAt(recordNo), recordNo));
    if (forward) {
      if (here + 1 == order.end() || (here + 1)->first > o.Upper) return 0;
      return (here + 1)->second;
    }
    if (here == order.begin() || (here - 1)->first < o.Lower) return 0;
    return (here - 1)->second;
  };

  int32_t nextId = t.NextId;
  for (int round = 0; round < 400; ++round) {
    const int32_t count = r.GetRecordCount();
    // With fewer than five records the round is always an append, so the table cannot run empty.
    const int op = count < 5 ? 0 : int(random() % 3);
    int32_t deletedId = 0;
    if (op == 0) {
      ASSERT_EQ(writer.Append(), 0);
      SetInt(writer, 1, nextId++);
      SetInt(writer, 2, int32_t(random() % 10));
      ASSERT_EQ(writer.Post(), 0);
    } else if (op == 1) {
      ASSERT_EQ(writer.GotoRecord(int32_t(1 + random() % count)), 0);
      ASSERT_EQ(writer.Edit(), 0);
      SetInt(writer, 2, int32_t(random() % 10));
      ASSERT_EQ(writer.Post(), 0);
    } else {
      ASSERT_EQ(writer.GotoRecord(int32_t(1 + random() % count)), 0);
      // The Id has to be read before the deletion; it tells below which observers have lost their
      // record.
      deletedId = IntOf(writer, 1);
      ASSERT_EQ(writer.DeleteRecord(), 0);
    }
    for (std::size_t i = 0; i < observers.size(); ++i) {
      TObserver& o = observers[i];
      TBmxAccessor& a = *o.A;
      SCOPED_TRACE("round " + std::to_string(round) + " observer " + std::to_string(i));
      ASSERT_GE(a.GetRecordNo(), -1);
      ASSERT_LE(a.GetRecordNo(), r.GetRecordCount());
      // An observer that lost its record adopts the one it now stands on. Going to its own number
      // again looks idle but takes the deleted flag down, which the next round expects.
      if (o.Id != 0 && o.Id == deletedId) {
        EXPECT_TRUE(a.GetRecordDeleted());
        o.Id = a.GetRecordNo() > 0 ? IntOf(a, 1) : 0;
        if (a.GetRecordNo() > 0) a.GotoRecord(a.GetRecordNo());
        continue;
      }
      EXPECT_FALSE(a.GetRecordDeleted());
      // An observer with no record, as when its range ran empty, tries again from the start, since
      // this round may have added a fitting key.
      if (o.Id == 0) {
        if (a.First() >= 0) o.Id = IntOf(a, 1);
        continue;
      }
      ASSERT_EQ(a.GetRecordNo(), recordOf(o.Id));
      if (o.ByKey) {
        // The key it walks on is its record's key, before anything reads
        // the record again.
        std::vector<uint8_t> key(std::size_t(a.GetIndexInfoSize()), 0);
        r.CalcIndexInfo(r.Records[std::size_t(a.GetRecordNo()) - 1], r.GetIndexFile(t.IndexNo)->GetIV(), key.data(),
                        a.GetRecordNo());
        EXPECT_TRUE(std::equal(key.begin(), key.end(), a.GetCurrentIndexInfoPtr()));
      }
      EXPECT_EQ(IntOf(a, 1), o.Id);
      // One time in three the observer takes a step, which shows that its place in the order is
      // right and not just its record number. The expected record is worked out before the move,
      // from the position it starts at.
      if (random() % 3 == 0) {
        const bool forward = random() % 2 == 0;
        const int32_t expected = neighbour(o, a.GetRecordNo(), forward);
        const int16_t moved = forward ? a.Next() : a.Prior();
        if (expected == 0) {
          EXPECT_EQ(moved, -19);
        } else {
          EXPECT_EQ(moved, 0);
          EXPECT_EQ(a.GetRecordNo(), expected);
        }
        o.Id = a.GetRecordNo() > 0 ? IntOf(a, 1) : 0;
      }
    }
  }
  // After 400 rounds each lock taken must have been given back.
  EXPECT_EQ(r.ReadLocks, 0);
  EXPECT_EQ(r.WriteLocks, 0);
}

TEST(Accessor, IndexDeletionFallsBackToRecordOrder) {
  TSessionFixture f;
  TKeyedTable t(f, {2, 1});
  ASSERT_GE(t.Relation.AddIndex("ById", "Id", false, 100, nullptr), 0);
  TBmxAccessor onK(f.Handle, f.SlotOf(t.Relation), "k");
  TBmxAccessor onId(f.Handle, f.SlotOf(t.Relation), "id");
  // Index 0 is ByK and index 1 is ById, in the order they were added.
  ASSERT_EQ(onK.SetAccess(IndexZgr, 0), 0);
  ASSERT_EQ(onId.SetAccess(IndexZgr, 1), 0);
  bool allowed = true;
  onK.CanDeleteIndex(0, allowed);
  EXPECT_FALSE(allowed);
  f.Session->GetAccessor(f.SlotOf(t.Relation))->SetAccess(IndexZgr, 1);
  allowed = true;
  f.Session->GetAccessor(f.SlotOf(t.Relation))->CanDeleteIndex(1, allowed);
  EXPECT_TRUE(allowed);  // the default accessor never holds an index
  // Both accessors hear that index 0 is gone. The one that used it falls back to record numbers,
  // while the other keeps its index under the number 0, because the indexes behind the deleted one
  // move up.
  onK.IndexDeleted(0);
  onId.IndexDeleted(0);
  EXPECT_EQ(onK.GetAccessType(), NummerZgr);
  EXPECT_EQ(onId.GetIndexNo(), 0);
}

}  // namespace
}  // namespace brenmox
