/*
 * Drives table cursors through their interface: handles, moves, ranges, marks, filters, edits,
 * blobs, replacing, exporting and links between a master and a detail cursor. CursorTest opens an
 * empty items table in SetUp; a test adds records with Fill and gets an opened cursor from Cursor,
 * which registers it and notes its handle. CursorLinkTest builds customers and orders on top of
 * that. Registered cursors live in one table of limited size shared by the tests, so TearDown must
 * free the noted handles. Most expected numbers follow from Fill's rule that record i holds Code
 * 10 * i, and negative answers stand for failures.
 */
#include "brenmox/tables/bmxcursor.h"

#include <gtest/gtest.h>

#include <tuple>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxftindex.h"
#include "brenmox/tables/tests/bmxlocaltables.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;

constexpr uint16_t kExclusive = 15 | bmxtable::RightExclusive;

// A table "items" of n records: 1 Id (record id), 2 Code (10 i), 3 Name
// ("n<i>"), 4 Note (wide memo); index ByCode over Code.
class CursorTest : public ::testing::Test {
protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use Items
  // without checking it. The table is left empty here.
  void SetUp() override {
    L.UseLanguage();
    ASSERT_EQ(L.Create("items", 5, {{"Id", 9, 1}, {"Code", 16}, {"Name", 1, 20}, {"Note", uint8_t(bctWideMemo)}}), 0);
    Items = L.Open("items", kExclusive);
    ASSERT_NE(Items, nullptr);
    ASSERT_EQ(Items->CreateIndex("ByCode", "Code", false, 0, nullptr), 1);
  }
  // Runs before the member L is destroyed, and it has to: the cursors were built on L's session.
  void TearDown() override {
    for (const int16_t h : Handles) TBmxCursor::FreeCursor(h);
  }
  // The Id is passed as empty text and the Note is not given. A failed ASSERT leaves only this
  // helper, so the calling test goes on with fewer records.
  void Fill(int32_t n) {
    for (int32_t i = 1; i <= n; ++i)
      ASSERT_GE(L.AddRow(*Items, {u"", platform::AnsiToWide(std::to_string(10 * i)),
                                  platform::AnsiToWide("n" + std::to_string(i))}),
                0);
  }
  // Registering moves the cursor into the handle table, so it is fetched back by its handle. The
  // reference holds until that handle is freed. Only EXPECT is used because ASSERT needs a
  // function that returns void.
  TBmxCursor& Cursor() {
    auto cursor = std::make_unique<TBmxCursor>(L.Session, Items->GetRltnIdx(), "test");
    const int16_t handle = TBmxCursor::RegisterCursor(std::move(cursor));
    EXPECT_GT(handle, 0);
    Handles.push_back(handle);
    TBmxCursor& c = *TBmxCursor::GetCursor(handle);
    EXPECT_GE(c.Open(), 0);
    return c;
  }
  // The Code of each record, in record order.
  std::vector<int32_t> Codes() {
    // Reads the table by record number and not through a cursor, so filters, ranges and marks have
    // no influence.
    std::vector<int32_t> codes;
    for (int32_t r = 1; r <= Items->GetRecordCount(); ++r)
      codes.push_back(std::stoi(platform::WideToAnsi(L.Text(*Items, r, 2))));
    return codes;
  }
  // The marks come back in the order they were set, not sorted by record number; the expected
  // lists below rely on that.
  static std::vector<int32_t> Marked(const TBmxCursor& cursor) {
    std::vector<int32_t> marks;
    cursor.GetMarks(marks);
    return marks;
  }
  int32_t CurrentCode(TBmxCursor& c) {
    std::u16string text;
    c.GetAccessor().GetAsStringW(2, text);
    return std::stoi(platform::WideToAnsi(text));
  }

  testing::TLocalTables L;
  // Borrowed from L, which opened it.
  TBmxTable* Items = nullptr;
  // Handles that TearDown frees, also when the test has failed halfway.
  std::vector<int16_t> Handles;
};

TEST_F(CursorTest, TheHandleTableHolds255CursorsAndKnowsItsEntries) {
  // Handles run from 1 to 255, so 0, 256 and -1 lie just outside or below the range.
  EXPECT_FALSE(TBmxCursor::ValidTableHdl(0));
  EXPECT_FALSE(TBmxCursor::ValidTableHdl(256));
  EXPECT_FALSE(TBmxCursor::ValidTableHdl(-1));
  std::vector<int16_t> handles;
  // Needs the whole handle table free: a handle left behind by an earlier test would make this
  // loop fail before its end.
  for (int i = 0; i < TBmxCursor::MaxCursors; ++i) {
    const int16_t h = TBmxCursor::RegisterCursor(std::make_unique<TBmxCursor>(L.Session, Items->GetRltnIdx(), "t"));
    ASSERT_GT(h, 0);
    handles.push_back(h);
  }
  // The 256th cursor finds no entry and gets 0, which is no valid handle.
  EXPECT_EQ(TBmxCursor::RegisterCursor(std::make_unique<TBmxCursor>(L.Session, Items->GetRltnIdx(), "t")), 0);
  EXPECT_TRUE(TBmxCursor::ValidTableHdl(handles[7]));
  EXPECT_TRUE(TBmxCursor::FreeCursor(handles[7]));
  EXPECT_FALSE(TBmxCursor::ValidTableHdl(handles[7]));
  // Freeing twice is harmless and answers false the second time.
  EXPECT_FALSE(TBmxCursor::FreeCursor(handles[7]));
  // The freed entry is the first free one again.
  const int16_t again = TBmxCursor::RegisterCursor(std::make_unique<TBmxCursor>(L.Session, Items->GetRltnIdx(), "t"));
  EXPECT_EQ(again, handles[7]);
  EXPECT_EQ(TBmxCursor::GetCursor(again)->GetTableHandle(), again);
  // The reused entry has the same number as handles[7], so this loop frees it too.
  for (const int16_t h : handles) TBmxCursor::FreeCursor(h);
}

TEST_F(CursorTest, OperationsAnswerTheInterfaceResultCodes) {
  Fill(5);
  TBmxCursor& c = Cursor();
  std::vector<uint8_t> low(std::size_t(c.GetRecordSize()), 0), high = low, buffer = low;
  // One row of the table below: a name for the failure message, the call, and the answer it must
  // give.
  struct Case {
    const char* What;
    std::function<int32_t()> Run;
    int32_t Expected;
  };
  // The rows share one cursor and run from top to bottom, so their order matters. Record 3 is made
  // current before the move by 10, which then aims past the fifth record. A blob for column 4 is
  // refused until the edit row has run; after it the size 3 is refused, being no whole number of
  // two-byte characters. Column 0 is refused even without an edit.
  const std::vector<Case> cases = {
      {"first", [&] { return c.First(); }, 1},
      {"confirm an append never begun", [&] { return c.AppendConfirm(); }, bmxcur::NotEditing},
      {"cancel an append never begun", [&] { return c.AppendCancel(); }, bmxcur::NotEditing},
      {"confirm an edit never begun", [&] { return c.EditConfirm(); }, bmxcur::NotEditing},
      {"cancel any edit", [&] { return c.EditCancel(); }, 0},
      {"range in record order", [&] { return c.SetRange(low, high); }, bmxcur::InvalidAccess},
      {"marks not allowed", [&] { return c.SetAccess("Markierung", false); }, bmxcur::InvalidAccess},
      {"record order in any case", [&] { return c.SetAccess("nUMMER", false); }, 0},
      {"unknown access", [&] { return c.SetAccess("Nothing", true); }, bmxcur::InvalidAccess},
      {"unknown index", [&] { return c.SetIndex("Nothing"); }, bmxcur::NoIndex},
      {"negative record", [&] { return c.SetRecordNo(-1); }, bmxcur::NoRecord},
      {"record beyond the table", [&] { return c.SetRecordNo(99); }, bmxcur::NoRecord},
      {"record 3", [&] { return c.SetRecordNo(3); }, 3},
      {"move past the end", [&] { return c.MoveBy(10); }, bmxcur::NoRecord},
      {"blob outside an edit", [&] { return c.InitSetBlob(4, 4); }, bmxcur::NotEditing},
      {"blob column 0", [&] { return c.InitSetBlob(0, 4); }, bmxcur::UnknownColumn},
      {"inactive filter off", [&] { return c.ActivateFilter(false); }, bmxcur::InvalidAccess},
      {"no marks to go to", [&] { return c.GotoMark(1, true); }, bmxcur::NoRecord},
      {"unknown column by name", [&] { return c.SetFieldAsString(buffer, "Nothing", "x"); }, bmxcur::UnknownColumn},
      {"condition that does not compile", [&] { return c.Mark(u"Code >", nullptr, 1); }, bmxcur::InvalidCondition},
      {"static filter that does not compile", [&] { return c.SetStaticFilter(u"((", 1); },
       bmxcur::InvalidCondition},
      {"edit", [&] { return c.Edit(); }, 0},
      {"wide memo of an odd size", [&] { return c.InitSetBlob(4, 3); }, bmxcur::UnknownColumn},
      {"text column as a blob", [&] { return c.InitSetBlob(3, 4); }, bmxcur::UnknownColumn},
      {"confirm the edit", [&] { return c.EditConfirm(); }, 0},
      {"delete", [&] { return c.DeleteRecord(); }, 0},
  };
  for (const Case& k : cases) EXPECT_EQ(k.Run(), k.Expected) << k.What;
  // Five records were filled and the last row deleted one.
  EXPECT_EQ(Items->GetRecordCount(), 4);
}

TEST_F(CursorTest, ARefusedTextIsReportedNotSwallowed) {
  Fill(2);
  TBmxCursor& c = Cursor();
  std::vector<uint8_t> buffer(std::size_t(c.GetRecordSize()), 0);
  EXPECT_LT(c.SetFieldAsString(buffer, "Code", "twelve"), 0);
  EXPECT_LT(c.SetFieldAsStringW(buffer, "Code", u"x1"), 0);
  // The same call with a proper number succeeds, so the two refusals above are due to the text and
  // not to the column or buffer.
  EXPECT_EQ(c.SetFieldAsStringW(buffer, "Code", u"12"), 0);
  int32_t code = 0;
  // Read from the buffer, since setting a field there writes nothing to the table.
  Items->GetInt32(buffer, 2, code);
  EXPECT_EQ(code, 12);
  // An id text that gives no key: the failure, and no append left open.
  const int16_t r = c.AppendWithIdInfo(u"not a number");
  EXPECT_LT(r, 0);
  // The append was begun before the id text was turned into a key, so the failure has to leave the
  // accessor browsing again.
  EXPECT_EQ(c.GetAccessor().GetEditState(), esBrowse);
  EXPECT_EQ(c.AppendWithIdInfo(u"7"), 0);
  EXPECT_EQ(c.AppendConfirm(), 0);
  // Two filled records and the one confirmed append; the refused one added nothing.
  EXPECT_EQ(Items->GetRecordCount(), 3);
}

TEST_F(CursorTest, RangesAndOrderKeepThePositionWhereTheyCan) {
  Fill(6);
  TBmxCursor& c = Cursor();
  ASSERT_EQ(c.SetIndex("ByCode"), 0);
  EXPECT_EQ(c.GetAccessor().GetAccessType(), IndexZgr);
  // Stands on a record other than the first, so that naming the same index again would be noticed
  // if it rewound the cursor.
  ASSERT_EQ(c.SetRecordNo(4), 4);
  EXPECT_EQ(c.SetIndex("ByCode"), 0);  // unchanged
  EXPECT_EQ(c.GetRecordNo(), 4);
  std::vector<uint8_t> low(std::size_t(c.GetRecordSize()), 0), high = low;
  // Only column 2, the indexed Code, is set in the two bounds. Codes 20 to 40 cover records 2, 3
  // and 4.
  Items->SetInt32(low, 2, false, 20);
  Items->SetInt32(high, 2, false, 40);
  ASSERT_EQ(c.SetRange(low, high), 0);
  // Setting the range goes to its first record, although record 4 with Code 40 lies inside it as
  // well.
  EXPECT_EQ(c.GetRecordNo(), 2);
  // Record 5 exists but holds 50, outside the range. The refusal leaves the cursor on record 2.
  EXPECT_EQ(c.SetRecordNo(5), bmxcur::NoRecord);
  EXPECT_EQ(c.GetRecordNo(), 2);
  // Counting starts at 1 for record 2, on which the cursor already stands; two successful moves
  // reach 3 and 4.
  int32_t walked = 1;
  while (c.Next() == 0) ++walked;
  EXPECT_EQ(walked, 3);
  c.ClearRange();
  EXPECT_EQ(c.SetIndex(""), 0);
  EXPECT_EQ(c.GetAccessor().GetAccessType(), NummerZgr);
  // A second cursor starts in record order before the first record.
  TBmxCursor clone(c);
  EXPECT_EQ(clone.GetAccessor().GetAccessType(), NummerZgr);
  EXPECT_LE(clone.GetRecordNo(), 0);
}

// A record whose key left its index entry behind (a damaged index): a
// search through the index does not mark it by the entry's key.
TEST_F(CursorTest, ASearchThroughADamagedIndexMarksNoRecordByAKeyItDoesNotHave) {
  Fill(8);
  // Record 6 holds Code 5 in the data file; ByCode still says 60.
  std::vector<uint8_t> record(std::size_t(Items->GetRecordSize()), 0);
  ASSERT_EQ(Items->ReadRecord(6, record), 0);
  Items->SetInt32(record, 2, false, 5);
  // Written straight to the data file, beneath the table, so the index is not brought up to date.
  ASSERT_EQ(Items->GetDataFile()->WriteRecord(6, record.data()), 0);
  TBmxCursor& c = Cursor();
  // By its index entry 60 record 6 would match, by its stored Code 5 it does not. Only 70 and 80,
  // records 7 and 8, really match.
  const int32_t marked = c.Mark(u"Code > 50", nullptr, 1);
  // Either the search fails, or it marks what the records hold.
  if (marked >= 0) {
    EXPECT_EQ(Marked(c), (std::vector<int32_t>{7, 8}));
  }
}

TEST_F(CursorTest, MarkModesAddFlipRemoveAndGoTo) {
  Fill(8);
  TBmxCursor& c = Cursor();
  EXPECT_EQ(c.Mark(u"Code > 50", nullptr, 1), 3);
  // The answer counts the matches, not the marks newly set: a repeat still says 3 and adds no
  // duplicates.
  EXPECT_EQ(c.Mark(u"Code > 50", nullptr, 1), 3);
  EXPECT_EQ(Marked(c), (std::vector<int32_t>{6, 7, 8}));
  // Mode 3 removes the matches from the marks: 7 and 8 go and 6 stays.
  EXPECT_EQ(c.Mark(u"Code >= 70", nullptr, 3), 2);
  EXPECT_EQ(Marked(c), std::vector<int32_t>{6});
  // Mode 2 flips the matches. Records 1 and 2 are marked by the first call, unmarked by the second
  // and marked again by the third, this time behind 6.
  EXPECT_EQ(c.Mark(u"Code < 30", nullptr, 2), 2);
  EXPECT_EQ(c.Mark(u"Code < 30", nullptr, 2), 2);
  EXPECT_EQ(Marked(c), std::vector<int32_t>{6});
  EXPECT_EQ(c.Mark(u"Code < 30", nullptr, 2), 2);
  EXPECT_EQ(Marked(c), (std::vector<int32_t>{6, 1, 2}));
  EXPECT_EQ(c.Mark(u"Code < 30", nullptr, 0), 2);  // only counts
  EXPECT_EQ(Marked(c).size(), 3u);
  // Mode 4 makes the first match current and stops.
  EXPECT_EQ(c.Mark(u"Code > 40", nullptr, 4), 1);
  EXPECT_EQ(c.GetRecordNo(), 5);
  // Texts compare with case unless bit 4 says otherwise.
  EXPECT_EQ(c.Mark(u"Name = 'N3'", nullptr, 0), 0);
  // Bit 4 has the value 16; added to mode 0 it counts without regard to case, so N3 meets n3.
  EXPECT_EQ(c.Mark(u"Name = 'N3'", nullptr, 16), 1);
  // Going from mark to mark.
  c.Unmark();
  ASSERT_EQ(c.Mark(u"Code = 20 or Code = 70", nullptr, 1), 2);
  // The first argument gives the direction and true starts from that end: 1 with true finds the
  // first mark, 2, and -1 with true the last, 7. With false the search goes on from the current
  // record, and running out of marks answers NoRecord.
  EXPECT_EQ(c.GotoMark(1, true), 1);
  EXPECT_EQ(c.GetRecordNo(), 2);
  EXPECT_EQ(c.GotoMark(1, false), 1);
  EXPECT_EQ(c.GetRecordNo(), 7);
  EXPECT_EQ(c.GotoMark(1, false), bmxcur::NoRecord);
  EXPECT_EQ(c.GotoMark(-1, true), 1);
  EXPECT_EQ(c.GetRecordNo(), 7);
  // Progress: the first record and every hundredth; an answer stops.
  std::vector<int32_t> calls;
  // Codes 10 to 80 would all match. The callback's answer 1 at the fourth record ends the search,
  // and the count so far is returned.
  EXPECT_EQ(c.Mark(u"Code > 0", [&](int32_t done, int32_t) {
    calls.push_back(done);
    return int16_t(done == 4 ? 1 : 0);
  }, 0), 4);
  EXPECT_EQ(calls, (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(CursorTest, DeletingMarkedRecordsFollowsTheRecordsThatMove) {
  struct Case {
    std::vector<int32_t> Marks;
    std::vector<int32_t> Left;  // codes of the records left, sorted
  };
  // A deletion can move another record into the freed number, and its mark must follow. With marks
  // 2, 7, 8 and 3, should record 8 move to number 2, the record with 80 still has to go, or the
  // codes left would not be 10, 40, 50 and 60.
  const std::vector<Case> cases = {
      {{2, 7, 8, 3}, {10, 40, 50, 60}},
      {{8, 7, 6}, {10, 20, 30, 40, 50}},
      {{1, 8}, {20, 30, 40, 50, 60, 70}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {{}, {10, 20, 30, 40, 50, 60, 70, 80}},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> record(std::size_t(Items->GetRecordSize()), 0);
    // Empties the table for the next case with the write right held over the whole loop. Deleting
    // number 1 again and again works because the remaining records keep filling the low numbers.
    ASSERT_EQ(Items->WaitWrite(), 0);
    while (Items->GetRecordCount() > 0) ASSERT_EQ(Items->DeleteRecord(record, 1), 0);
    Items->EndWrite();
    Fill(8);
    // A fresh cursor for the case, so no marks or position carry over from the one before.
    TBmxCursor c(L.Session, Items->GetRltnIdx(), "t");
    ASSERT_GE(c.Open(), 0);
    // Marks are appended directly, in the order given, to test orders that a search from the first
    // record would not produce.
    for (const int32_t r : k.Marks) c.GetMarkList().Append(r);
    EXPECT_EQ(c.DeleteMarkedRecords(nullptr), 0);
    std::vector<int32_t> left = Codes();
    // Sorted because moved records change the order in the table; only which records survive
    // matters.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, k.Left) << k.Marks.size() << " marks";
    EXPECT_TRUE(Marked(c).empty());
  }
  // An answer of 1 stops; other answers do not.
  TBmxCursor c(L.Session, Items->GetRltnIdx(), "t");
  ASSERT_GE(c.Open(), 0);
  // The last case had no marks, so the table still holds its eight records here.
  for (int32_t r = 1; r <= 8; ++r) c.GetMarkList().Append(r);
  std::vector<int32_t> calls;
  EXPECT_EQ(c.DeleteMarkedRecords([&](int32_t done, int32_t total) {
    calls.push_back(done);
    EXPECT_EQ(total, 8);
    // The answer 2 at the third call must be passed over; only the 1 given at 5 ends the run.
    return int16_t(done == 2 ? 2 : done == 5 ? 1 : 0);
  }), 0);
  EXPECT_EQ(calls, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  // The call with 0 comes before the work and the call with n before the n-th deletion. Stopping
  // at 5 therefore leaves four records deleted and four standing, and the result is still 0.
  EXPECT_EQ(Items->GetRecordCount(), 4);
}

TEST_F(CursorTest, StaticFilterIsWalkedWhileActiveAndFollowsEdits) {
  Fill(6);
  TBmxCursor& c = Cursor();
  ASSERT_EQ(c.SetStaticFilter(u"Code >= 30 and Code <= 50", 1), 0);
  // Until the filter is activated its hits are kept as ordinary marks.
  EXPECT_EQ(Marked(c), (std::vector<int32_t>{3, 4, 5}));
  ASSERT_EQ(c.ActivateFilter(true), 0);
  // Activation hands the hits over to the accessor, which walks them as its bookmarks, and the
  // cursor's own marks are empty.
  EXPECT_TRUE(Marked(c).empty());
  std::vector<int32_t> walked;
  // First answers the record number and Next answers 0, so both count as success while not
  // negative.
  for (int16_t r = c.First(); r >= 0; r = c.Next()) walked.push_back(c.GetRecordNo());
  EXPECT_EQ(walked, (std::vector<int32_t>{3, 4, 5}));
  // An edit that leaves the filter takes the record out; one that enters
  // it puts it in.
  ASSERT_EQ(c.SetRecordNo(4), 4);
  ASSERT_EQ(c.Edit(), 0);
  // Code 40 becomes 90, above the filter's upper limit of 50.
  ASSERT_EQ(c.GetAccessor().SetAsStringW(2, u"90", false), 0);
  ASSERT_EQ(c.EditConfirm(), 0);
  // Records 3 and 5 are left after the edit was confirmed.
  EXPECT_EQ(c.GetAccessor().GetBookmarks().GetCount(), 2);
  ASSERT_EQ(c.Append(), 0);
  ASSERT_EQ(c.GetAccessor().SetAsStringW(2, u"35", false), 0);
  ASSERT_EQ(c.AppendConfirm(), 0);
  walked.clear();
  for (int16_t r = c.First(); r >= 0; r = c.Next()) walked.push_back(c.GetRecordNo());
  // The appended record is number 7 and holds 35, inside the filter, so it joins the walk without
  // the filter being set again.
  EXPECT_EQ(walked, (std::vector<int32_t>{3, 5, 7}));
  ASSERT_EQ(c.ActivateFilter(false), 0);
  EXPECT_EQ(c.GetAccessor().GetAccessType(), NummerZgr);
  // Switching the filter off turns the three hits back into marks and returns the cursor to record
  // order.
  EXPECT_EQ(Marked(c).size(), 3u);
}

TEST_F(CursorTest, WordFilterAppliesFullTextHitsToTheMarks) {
  // The full-text index keeps its words in this second table, which gets an index over Word before
  // the full-text index is made.
  ASSERT_EQ(L.Create("words", 5, {{"Word", 1, 30}, {"Id", 9, 1}}), 0);
  TBmxTable* words = L.Open("words", kExclusive);
  ASSERT_NE(words, nullptr);
  ASSERT_EQ(words->CreateIndex("ByWord", "Word", false, 0, nullptr), 1);
  // Records 1 to 4 differ in their notes only; red occurs in records 1 and 3.
  for (const char16_t* note : {u"red apple", u"green pear", u"red cherry", u"blue plum"})
    ASSERT_GE(L.AddRow(*Items, {u"", u"1", u"x", note}), 0);
  ASSERT_EQ(Items->CreateFullTextIndex("Text", "Note", "words", nullptr), 0) << L.Services().GetLastErrorMsg();
  TBmxCursor& c = Cursor();
  EXPECT_EQ(c.SetWordFilter("Text", u"red", 1), 0);
  EXPECT_EQ(Marked(c), (std::vector<int32_t>{1, 3}));
  // The words hit records 3 and 4. Mode 2 flips them against the marks 1 and 3, so 3 goes, 4 comes
  // and 1 is left alone.
  EXPECT_EQ(c.SetWordFilter("Text", u"cherry+plum", 2), 0);
  EXPECT_EQ(Marked(c), (std::vector<int32_t>{1, 4}));
  // Recalculation keeps only the hits of the kept words.
  c.GetMarkList().Append(2);
  EXPECT_GE(c.Recalc(), 0);
  EXPECT_EQ(Marked(c), (std::vector<int32_t>{4}));
}

TEST_F(CursorTest, BlobsPendingInAnEditShowInTheRecordCopy) {
  Fill(1);
  TBmxCursor& c = Cursor();
  ASSERT_EQ(c.First(), 1);
  ASSERT_EQ(c.Edit(), 0);
  const std::u16string text = u"wide words";
  // The length is given in bytes: ten characters of two bytes make 20.
  ASSERT_EQ(c.SetBlob(4, text.data(), int32_t(text.size() * 2)), 0);
  std::vector<uint8_t> copy(std::size_t(c.GetRecordSize()), 0);
  ASSERT_EQ(c.GetRecord(copy), 0);
  int32_t block = 0;
  Items->GetBlockIdx(copy, 4, block);
  // While the edit is open the new text has no block in the file yet, and -1 in the copy tells
  // that a blob is pending.
  EXPECT_EQ(block, -1);
  // Handing the copy back must not put its -1 into the accessor's record, where it would pass for
  // a block number; the record shows 0.
  c.SetRecord(copy);
  Items->GetBlockIdx(c.GetAccessor().GetRecordSpan(), 4, block);
  EXPECT_EQ(block, 0);
  ASSERT_EQ(c.EditConfirm(), 0);
  EXPECT_EQ(L.Text(*Items, 1, 4), text);
  int32_t type = 0;
  // Reading takes two steps: InitGetBlob answers the length in bytes, and PerformGetBlob then
  // fills a buffer of that size.
  const int32_t length = c.InitGetBlob(4, 0, type);
  ASSERT_EQ(length, int32_t(text.size() * 2));
  std::u16string back(text.size(), u'\0');
  EXPECT_EQ(c.PerformGetBlob(back.data(), length), 0);
  EXPECT_EQ(back, text);
}

TEST_F(CursorTest, SearchAndReplaceAndExport) {
  Fill(5);
  TBmxCursor& c = Cursor();
  // Only records 4 and 5, with 40 and 50, lie above 30; the answer counts the records changed.
  EXPECT_EQ(c.SearchAndReplace(u"Code > 30", u"Name := 'big'", nullptr), 2);
  EXPECT_EQ(L.Text(*Items, 4, 3), u"big");
  EXPECT_EQ(L.Text(*Items, 3, 3), u"n3");
  // The two result codes tell which of the texts did not compile, the condition or the assignment.
  EXPECT_EQ(c.SearchAndReplace(u"((", u"Name := 'x'", nullptr), bmxcur::InvalidCondition);
  EXPECT_EQ(c.SearchAndReplace(u"Code > 0", u"((", nullptr), bmxcur::InvalidExpression);
  // Its columns stand in another order than in items, so the export has to go by the column list
  // and not by position.
  ASSERT_EQ(L.Create("copy", 5, {{"Name", 1, 20}, {"Code", 16}}), 0);
  TBmxTable* copy = L.Open("copy", kExclusive);
  ASSERT_NE(copy, nullptr);
  // An assignment to another table is refused, with the texts as the
  // error's detail.
  EXPECT_EQ(c.SearchAndReplace(u"Code > 0", u"copy.Name := 'x'", nullptr), bmxcur::InvalidExpression);
  EXPECT_EQ(L.Services().GetLastErrorNumber(), -25);
  EXPECT_NE(L.Services().GetLastErrorMsg().find("Code > 0->copy.Name := 'x'"), std::string::npos)
      << L.Services().GetLastErrorMsg();
  TBmxAccessor target(L.Handle, copy->GetRltnIdx(), "target");
  // Entry i of the list names the source column for target column i + 1: column 3, Name, goes to 1
  // and column 2, Code, goes to 2.
  EXPECT_EQ(c.ExportInto(target, {3, 2}, 1, nullptr), 5);
  EXPECT_EQ(copy->GetRecordCount(), 5);
  EXPECT_EQ(L.Text(*copy, 5, 1), u"big");
  EXPECT_EQ(L.Text(*copy, 2, 2), u"20");
  // Column number 0 names no source column, yet five records are still appended, which makes ten.
  EXPECT_EQ(c.ExportInto(target, {0, 0}, 1, nullptr), 5);
  EXPECT_EQ(copy->GetRecordCount(), 10);
  EXPECT_EQ(c.ExportInto(target, {3, 2}, 0, nullptr), 0);
  EXPECT_EQ(copy->GetRecordCount(), 10);
}

}  // namespace
}  // namespace brenmox

namespace brenmox {
namespace {

// Customers (1 Id, 2 Code, 3 Name) and their orders (1 Id, 2 Cust, 3 Item),
// linked by orders.Cust = customers.Code. The plan that finds the orders of
// a customer is the tests' two-relation stand-in: these tests run again
// when the SQL layer's plans land.
class CursorLinkTest : public CursorTest {
protected:
  void SetUp() override {
    // The base's SetUp comes first because it prepares L, in which the further tables are created.
    CursorTest::SetUp();
    testing::TLocalTables::UseTwoRelationPlans();
    ASSERT_EQ(L.Create("customers", 5, {{"Id", 9, 1}, {"Code", 16}, {"Name", 1, 20}}), 0);
    ASSERT_EQ(L.Create("orders", 5, {{"Id", 9, 1}, {"Cust", 16}, {"Item", 1, 20}}), 0);
    Customers = L.Open("customers", kExclusive);
    Orders = L.Open("orders", kExclusive);
    ASSERT_NE(Customers, nullptr);
    ASSERT_NE(Orders, nullptr);
    ASSERT_EQ(Orders->CreateIndex("ByCust", "Cust", false, 0, nullptr), 1);
    // The codes 7, 8 and 9 differ from the record numbers 1, 2 and 3, so a link that confused the
    // two would find no orders.
    for (const auto& [code, name] : std::vector<std::pair<const char16_t*, const char16_t*>>{
             {u"7", u"Ada"}, {u"8", u"Bo"}, {u"9", u"Cy"}})
      ASSERT_GE(L.AddRow(*Customers, {u"", code, name}), 0);
    // Customer 8 has pear, apple and kiwi in this order, which is not alphabetical, so record
    // order and order by Item can be told apart.
    for (const auto& [cust, item] : std::vector<std::pair<const char16_t*, const char16_t*>>{
             {u"8", u"pear"}, {u"7", u"plum"}, {u"8", u"apple"}, {u"9", u"fig"}, {u"8", u"kiwi"}})
      ASSERT_GE(L.AddRow(*Orders, {u"", cust, item}), 0);
  }
  // Does for a given table what Cursor does for items, and leaves the freeing to TearDown in the
  // same way.
  TBmxCursor& On(TBmxTable* table) {
    const int16_t handle =
        TBmxCursor::RegisterCursor(std::make_unique<TBmxCursor>(L.Session, table->GetRltnIdx(), "test"));
    EXPECT_GT(handle, 0);
    Handles.push_back(handle);
    TBmxCursor& c = *TBmxCursor::GetCursor(handle);
    EXPECT_GE(c.Open(), 0);
    return c;
  }
  // Hides the base's table pointer of the same name. It walks the cursor from its first record and
  // collects column 3, so it leaves the cursor at the end of its records.
  std::vector<std::u16string> Items(TBmxCursor& c) {
    std::vector<std::u16string> items;
    for (int16_t r = c.First(); r >= 0; r = c.Next()) {
      std::u16string item;
      c.GetAccessor().GetAsStringW(3, item);
      items.push_back(item);
    }
    return items;
  }

  TBmxTable* Customers = nullptr;
  TBmxTable* Orders = nullptr;
};

TEST_F(CursorLinkTest, ADetailCursorShowsTheMastersRecords) {
  TBmxCursor& master = On(Customers);
  TBmxCursor& detail = On(Orders);
  const std::u16string link = u"$orders[Cust]=$customers[Code]";
  // The second argument is the master's record number, not its code: record 2 is customer 8.
  ASSERT_EQ(detail.SetLink(master.GetTableHandle(), 2, "", link), 0) << L.Services().GetLastErrorMsg();
  EXPECT_EQ(Items(detail), (std::vector<std::u16string>{u"pear", u"apple", u"kiwi"}));
  // Naming a column of the detail sorts the linked records by it.
  ASSERT_EQ(detail.SetLink(master.GetTableHandle(), 2, "Item", link), 0) << L.Services().GetLastErrorMsg();
  EXPECT_EQ(Items(detail), (std::vector<std::u16string>{u"apple", u"kiwi", u"pear"}));
  // Record 1 is customer 7, who has a single order. Setting a link again replaces the one before.
  ASSERT_EQ(detail.SetLink(master.GetTableHandle(), 1, "", link), 0);
  EXPECT_EQ(Items(detail), std::vector<std::u16string>{u"plum"});
  // No master record: nothing.
  ASSERT_EQ(detail.SetLink(master.GetTableHandle(), 0, "", link), 0);
  EXPECT_TRUE(Items(detail).empty());
  // The temporary link is gone again.
  EXPECT_EQ(L.Session->GetAdlModel()->GetStaticLinkCount(), 0);
  // A master of another session is refused.
  testing::TLocalTables other;
  ASSERT_EQ(other.Create("x", 5, {{"A", 16}}), 0);
  TBmxTable* x = other.Open("x", kExclusive);
  ASSERT_NE(x, nullptr);
  const int16_t foreign = TBmxCursor::RegisterCursor(std::make_unique<TBmxCursor>(other.Session, x->GetRltnIdx(), "o"));
  // Refused before any linking is done, and the error's detail names both tables, detail first.
  EXPECT_EQ(detail.LinkTo(foreign, 1, "", link), -16);
  EXPECT_EQ(L.Services().GetLastErrorDetail(), "orders<->x");
  // Freed by hand and not noted in Handles, because its session belongs to other, which is gone
  // before TearDown runs.
  TBmxCursor::FreeCursor(foreign);
}

// Staff (1 Id, 2 Code, 3 Boss, 4 Name): a table linked to itself, each
// member's boss by code.
TEST_F(CursorLinkTest, ATableLinkedToItselfShowsTheMastersDetails) {
  ASSERT_EQ(L.Create("staff", 5, {{"Id", 9, 1}, {"Code", 16}, {"Boss", 16}, {"Name", 1, 20}}), 0);
  TBmxTable* staff = L.Open("staff", kExclusive);
  ASSERT_NE(staff, nullptr);
  ASSERT_EQ(staff->CreateIndex("ByBoss", "Boss", false, 0, nullptr), 1);
  for (const auto& [code, boss, name] : std::vector<std::tuple<const char16_t*, const char16_t*, const char16_t*>>{
           {u"1", u"0", u"Ann"}, {u"2", u"1", u"Ben"}, {u"3", u"1", u"Cat"}, {u"4", u"2", u"Dan"}})
    ASSERT_GE(L.AddRow(*staff, {u"", code, boss, name}), 0);
  TBmxCursor& bosses = On(staff);
  TBmxCursor& members = On(staff);
  // Taken with both cursors open, so anything above it later would be a slot the link left behind.
  const int32_t before = L.Session->GetMaxRltnIdx();
  // Both sides name the same table: the left one is the detail's column, the right one the
  // master's.
  const std::u16string link = u"$staff[Boss]=$staff[Code]";
  const auto names = [&]() {
    std::vector<std::u16string> out;
    for (int16_t r = members.First(); r >= 0; r = members.Next()) {
      std::u16string name;
      members.GetAccessor().GetAsStringW(4, name);
      out.push_back(name);
    }
    return out;
  };
  struct TCase {
    int32_t Boss;
    std::vector<std::u16string> Members;
  };
  // Boss is a record number of the master; here it equals the code. Ann, record 1, leads Ben and
  // Cat, Ben leads Dan, Dan leads nobody, and 0 stands for no master.
  for (const TCase& c : std::vector<TCase>{{1, {u"Ben", u"Cat"}}, {2, {u"Dan"}}, {4, {}}, {0, {}}}) {
    ASSERT_EQ(members.SetLink(bosses.GetTableHandle(), c.Boss, "", link), 0) << L.Services().GetLastErrorMsg();
    EXPECT_EQ(names(), c.Members) << "boss " << c.Boss;
  }
  // The second name was a temporary one: its slot is free again.
  EXPECT_LE(L.Session->GetMaxRltnIdx(), before);
  EXPECT_EQ(L.Session->GetAdlModel()->GetStaticLinkCount(), 0);
}

// The link model's primary relation follows the handle given, with a
// temporary static link when one is given.
TEST_F(CursorLinkTest, ThePrimaryRelationChangesAndIsResetThroughHandles) {
  // With this index both tables have one on their link column; further down each of them is the
  // parent of the other in turn.
  ASSERT_EQ(Customers->CreateIndex("ByCode", "Code", false, 0, nullptr), 1);
  TBmxAdlModel& model = *L.Session->GetAdlModel();
  // These calls take handles that combine the session's handle with a slot, while the model
  // answers plain slots.
  const int16_t orders = TRelationList::CalcRltnHdl(L.Handle, Orders->GetRltnIdx());
  const int16_t customers = TRelationList::CalcRltnHdl(L.Handle, Customers->GetRltnIdx());
  ASSERT_EQ(TBmxCursor::ChangePrimaryRltn(orders, u"$orders[Cust]=$customers[Code]"), 0)
      << L.Services().GetLastErrorMsg();
  EXPECT_EQ(model.GetPrimaryRltnIdx(), Orders->GetRltnIdx());
  EXPECT_EQ(model.GetStaticLinkCount(), 1);
  // With orders as primary the link is followed from orders to customers, so orders is the parent.
  EXPECT_EQ(model.GetParentRltnIdx(Customers->GetRltnIdx()), Orders->GetRltnIdx());
  // Without a link text only the primary changes.
  ASSERT_EQ(TBmxCursor::ChangePrimaryRltn(customers, u""), 0);
  EXPECT_EQ(model.GetPrimaryRltnIdx(), Customers->GetRltnIdx());
  // The same link now runs the other way: customers is primary and has become the parent of
  // orders.
  EXPECT_EQ(model.GetParentRltnIdx(Orders->GetRltnIdx()), Customers->GetRltnIdx());
  // The temporary link goes; the handle's relation is primary.
  ASSERT_EQ(TBmxCursor::ResetPrimaryRltn(orders), 0);
  EXPECT_EQ(model.GetStaticLinkCount(), 0);
  EXPECT_EQ(model.GetPrimaryRltnIdx(), Orders->GetRltnIdx());
  // Refusals: a text that is no link (its text kept as the error's
  // detail), a handle without a relation.
  EXPECT_EQ(TBmxCursor::ChangePrimaryRltn(orders, u"$orders[Nothing]=$nowhere[Code]"), -1);
  EXPECT_EQ(L.Services().GetLastErrorDetail(), "$orders[Nothing]=$nowhere[Code]");
  // A refused link text leaves the primary as it was.
  EXPECT_EQ(model.GetPrimaryRltnIdx(), Orders->GetRltnIdx());
  // Slot 200 holds no relation in this session, though a handle can be calculated for it.
  const int16_t unused = TRelationList::CalcRltnHdl(L.Handle, 200);
  EXPECT_EQ(TBmxCursor::ChangePrimaryRltn(unused, u""), -1);
  EXPECT_EQ(TBmxCursor::ResetPrimaryRltn(unused), -1);
}

TEST_F(CursorLinkTest, AppendingThroughALinkTakesTheMastersValues) {
  TBmxCursor& master = On(Customers);
  TBmxCursor& detail = On(Orders);
  const std::u16string link = u"$orders[Cust]=$customers[Code]";
  ASSERT_EQ(master.SetRecordNo(3), 3);
  ASSERT_EQ(detail.SetLink(master.GetTableHandle(), 3, "", link), 0);
  // The new order gets its Cust from the master's current record, number 3 with Code 9; only the
  // Item is set by hand.
  ASSERT_EQ(detail.AppendLinked(master.GetTableHandle()), 0);
  ASSERT_EQ(detail.GetAccessor().SetAsStringW(3, u"date", false), 0);
  ASSERT_EQ(detail.AppendConfirm(), 0);
  // Five orders existed, so the new one is record 6.
  EXPECT_EQ(L.Text(*Orders, 6, 2), u"9");
  // The linked records are worked out again before the list is read, and date then follows fig in
  // record order.
  EXPECT_GE(detail.Recalc(), 0);
  EXPECT_EQ(Items(detail), (std::vector<std::u16string>{u"fig", u"date"}));
}

}  // namespace
}  // namespace brenmox

namespace brenmox {
namespace {

// The SQL parser here is the tests' stand-in for comparisons joined by
// AND: this test runs again when the SQL layer lands.
TEST_F(CursorTest, AnSqlFilterBecomesTheStaticFilter) {
  // Chosen before the first SetSQLFilter, which relies on this parser.
  testing::TLocalTables::UseTestSqlParser();
  Fill(6);
  TBmxCursor& c = Cursor();
  ASSERT_EQ(c.SetSQLFilter(u"Code > 20 AND Code <= 50", 1), 0) << L.Services().GetLastErrorMsg();
  EXPECT_EQ(Marked(c), (std::vector<int32_t>{3, 4, 5}));
  // Mode 1 together with bit 4 ignores case, so N2 finds n2. The new filter replaces the marks 3,
  // 4 and 5 and does not add to them.
  ASSERT_EQ(c.SetSQLFilter(u"Name = 'N2'", 1 | 16), 0) << L.Services().GetLastErrorMsg();
  EXPECT_EQ(Marked(c), std::vector<int32_t>{2});
  // A syntax error answers its number with the place recorded.
  EXPECT_EQ(c.SetSQLFilter(u"Code >> 3", 1), -56);
  EXPECT_EQ(L.Services().GetLastErrorNumber(), -56);
  // Text left over after a complete comparison is a syntax error too.
  EXPECT_EQ(c.SetSQLFilter(u"Code > 3 extra", 1), -56);
}

}  // namespace
}  // namespace brenmox

namespace brenmox {
namespace {

TEST_F(CursorTest, LinkedRecordIdsNeedALinkColumnAndItsOpenTable) {
  Fill(2);
  // Buyer is a link column to a table called buyers, which this test never creates or opens.
  ASSERT_EQ(L.Create("orders", 5, {{"Id", 9, 1}, {"Item", 1, 20}, {"Buyer", 10, 0, 0, "buyers"}}), 0);
  TBmxTable* orders = L.Open("orders", kExclusive);
  ASSERT_NE(orders, nullptr) << L.Services().GetLastErrorMsg();
  const int16_t handle = TBmxCursor::RegisterCursor(std::make_unique<TBmxCursor>(L.Session, orders->GetRltnIdx(), "t"));
  Handles.push_back(handle);
  TBmxCursor& c = *TBmxCursor::GetCursor(handle);
  // Starts at 7 so that the reset to 0 on a refusal can be seen.
  int32_t id = 7;
  // Column 2 is a plain text column and links to nothing; the error's detail gives its number.
  EXPECT_EQ(c.FindLinkedRecordId(2, u"x", id), bmxcur::UnknownColumn);
  EXPECT_EQ(L.Services().GetLastErrorNumber(), -49);
  EXPECT_EQ(L.Services().GetLastErrorDetail(), "#2");
  EXPECT_EQ(id, 0);
  // The table has three columns, so 9 is refused like a column that is no link.
  EXPECT_EQ(c.FindLinkedRecordId(9, u"x", id), bmxcur::UnknownColumn);
  // Column 3 is a proper link column, but its table is not open, which is a different error from a
  // wrong column.
  EXPECT_EQ(c.FindLinkedRecordId(3, u"x", id), -1);
  EXPECT_EQ(L.Services().GetLastErrorNumber(), -88);
  TBmxFieldSpec spec;
  // Column numbers start at 1, so 0 has no description.
  EXPECT_EQ(c.GetFieldSpec(0, spec), bmxcur::UnknownColumn);
  EXPECT_EQ(c.GetFieldSpec(2, spec), 0);
}

// A copy of a record that cannot be read fails with the read's error and
// holds none of the caller's or another record's bytes; the next record,
// and the same one once it reads again, copy as before.
TEST(CursorRecordCopy, ARecordThatCannotBeReadFailsTheCopyWithItsError) {
  testing::TLocalTables L;
  auto owned = std::make_unique<testing::TTestRelation>(&L.Services(), &L.Manager, L.Handle, "numbers", 5,
                                                        std::vector<testing::TColumn>{{"N", bctLongInt}}, L.Directory);
  // The reference stays good after the pointer is moved into the session, since moving a
  // unique_ptr does not move the relation.
  testing::TTestRelation& numbers = *owned;
  for (const int32_t n : {10, 20, 30}) {
    std::vector<uint8_t> record = numbers.NewRecord();
    numbers.SetInt32(record, 1, false, n);
    numbers.Add(record);
  }
  const int16_t slot = L.Session->AddRelation(std::move(owned));
  ASSERT_GT(slot, 0);
  TBmxCursor c(L.Session, uint16_t(slot), "copy");
  ASSERT_GE(c.Open(), 0);
  std::vector<uint8_t> copy(std::size_t(c.GetRecordSize()), 0);
  // Starts from -1, which no record holds, so a value that was not read cannot pass for a stored
  // one.
  auto valueOf = [&] {
    int32_t value = -1;
    numbers.GetInt32(copy, 1, value);
    return value;
  };
  ASSERT_EQ(c.First(), 1);
  ASSERT_EQ(c.GetRecord(copy), 0);
  EXPECT_EQ(valueOf(), 10);

  // From here on reading record 2 fails. The move onto it still answers 0, and the failure comes
  // out when the copy is asked for.
  numbers.FailReadAt = 2;
  ASSERT_EQ(c.Next(), 0);
  // Cleared first, so that the number and detail checked below can come only from GetRecord.
  L.Services().ClearLastError();
  EXPECT_EQ(c.GetRecord(copy), bmxcur::ReadError);
  EXPECT_EQ(L.Services().GetLastErrorNumber(), -2);
  EXPECT_EQ(L.Services().GetLastErrorDetail(), "numbers");
  // The buffer still held record 1 with its 10 before the call; after the failure it must be zero
  // throughout.
  EXPECT_EQ(std::vector<uint8_t>(copy.size(), 0), copy);

  ASSERT_EQ(c.Next(), 0);
  ASSERT_EQ(c.GetRecord(copy), 0);
  EXPECT_EQ(valueOf(), 30);
  // Lets record 2 be read again. Moving back by one from record 3 then shows that the earlier
  // failure was not remembered.
  numbers.FailReadAt = 0;
  ASSERT_EQ(c.MoveBy(-1), 0);
  ASSERT_EQ(c.GetRecord(copy), 0);
  EXPECT_EQ(valueOf(), 20);
}

}  // namespace
}  // namespace brenmox
